// A program that leaves while its download runs: main returns as soon as the
// partial file holds bytes, so the process exits with the worker inside its
// transfer. An exit handler registered before the download (so it runs after
// the library's own) reports whether a worker still holds the partial file.
//
// usage: downloader_exit_child URL TARGET
// Exit status: 0 every worker had ended, 3 a worker still ran, 2 no bytes
// arrived in time, 1 the download did not start.
#include <kesta/downloader.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

std::string g_partial;

// The worker holds an exclusive lock on the partial file while it runs.
void check_no_worker()
{
    int fd = open(g_partial.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    if (!free) _exit(3);
}

std::u16string u16(const std::string &ascii) { return std::u16string(ascii.begin(), ascii.end()); }

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) return 1;
    std::string target = argv[2];
    g_partial = target + DOWNLOAD_PARTIAL_SUFFIX;
    std::atexit(check_no_worker);
    if (!StartDownloadFile(u16(argv[1]).c_str(), u16(target).c_str(), nullptr, 1125)) return 1;
    for (int i = 0; i < 2000; ++i) {
        struct stat st {};
        if (stat(g_partial.c_str(), &st) == 0 && st.st_size > 0) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 2;
}
