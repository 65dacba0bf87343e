/*
 * Takes an exclusive flock on a file opened or made at the path, polling until a deadline; closing
 * the descriptor gives it back.
 */
#include "file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace kesta_sim {

FileLock::FileLock(const std::string &path, int wait_ms)
{
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        // A held lock or EINTR is retried each millisecond; another error or the deadline closes
        // the file, so held() is false. wait_ms 0 makes one try.
        if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= until) {
            release();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

FileLock::~FileLock() { release(); }

void FileLock::release()
{
    if (fd_ >= 0) ::close(fd_);  // closing the only descriptor gives the lock back
    fd_ = -1;
}

}  // namespace kesta_sim
