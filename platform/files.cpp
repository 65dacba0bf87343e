// Reading whole files, replacing them atomically, and advisory file locks.
#include "internal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

namespace kesta::platform {

namespace {

bool write_all(int fd, const std::string &bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += size_t(n);
    }
    return true;
}

}  // namespace

std::optional<std::string> read_file(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return std::nullopt;
    }
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, size_t(n));
    }
    close(fd);
    return out;
}

bool replace_file(const std::string &path, const std::string &bytes, unsigned mode)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    std::string dir = slash == 0 ? std::string("/") : path.substr(0, slash);
    std::string tmp = path + ".XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fchmod(fd, mode) == 0 && write_all(fd, bytes) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok) ok = rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        unlink(tmp.c_str());
        return false;
    }
    // The rename itself must reach the disk before the change counts as saved.
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}

int flock_timed(int fd, int32_t timeout_ms)
{
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    auto pause = std::chrono::microseconds(200);
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 1;
        if (errno != EWOULDBLOCK && errno != EINTR) return -1;
        if (clock::now() >= deadline) return 0;
        std::this_thread::sleep_for(pause);
        if (pause < std::chrono::milliseconds(10)) pause *= 2;
    }
}

FileLock::FileLock(const std::string &path, int32_t timeout_ms)
{
    std::string lock = path + ".lock";
    int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    if (flock_timed(fd, timeout_ms) != 1) {
        close(fd);
        return;
    }
    fd_ = fd;
}

FileLock::~FileLock()
{
    if (fd_ >= 0) close(fd_);  // closing the descriptor releases the lock
}

}  // namespace kesta::platform

using namespace kesta::platform;

extern "C" {

KESTA_EXPORT int kesta_file_read(const char *path, unsigned char **bytes, int32_t *length)
{
    if (bytes) *bytes = nullptr;
    if (length) *length = 0;
    if (!path || !bytes || !length) return 0;
    auto data = read_file(path);
    if (!data || data->size() > size_t(INT32_MAX)) return 0;
    auto *buf = static_cast<unsigned char *>(KESTA_MALLOC(data->empty() ? 1 : data->size()));
    if (!buf) return 0;
    std::memcpy(buf, data->data(), data->size());
    *bytes = buf;
    *length = static_cast<int32_t>(data->size());
    return 1;
}

KESTA_EXPORT int kesta_file_replace(const char *path, const unsigned char *bytes, int32_t length, unsigned mode)
{
    if (!path || path[0] != '/' || length < 0 || (length && !bytes)) return 0;
    FileLock lock(path, KESTA_FILE_LOCK_TIMEOUT_MS);
    if (!lock.held()) return 0;
    return replace_file(path, std::string(reinterpret_cast<const char *>(bytes), size_t(length)), mode) ? 1 : 0;
}

KESTA_EXPORT int kesta_folder_make(const char *path)
{
    return path && make_folders(path, 0700) ? 1 : 0;
}

}  // extern "C"
