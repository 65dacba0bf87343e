// The process-wide log sink: one configured prefix, one file per local day,
// whole lines appended under one lock.
#include "kesta/log.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

struct Sink {
    std::mutex mutex;
    std::string prefix;   // empty: not configured
    std::string day;      // "YYYY_MM_DD" of the open file
    int fd = -1;

    void close_file()
    {
        if (fd >= 0) ::close(fd);
        fd = -1;
        day.clear();
    }
};

Sink &sink()
{
    static Sink s;
    return s;
}

const char *level_word(int level)
{
    switch (level) {
    case KESTA_LOG_DEBUG: return "DEBUG";
    case KESTA_LOG_TRACE: return "TRACE";
    case KESTA_LOG_WARNING: return "WARNING";
    case KESTA_LOG_ERROR: return "ERROR";
    default: return "LOG";
    }
}

bool write_all(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

extern "C" {

int kesta_log_configure(const char *prefix)
{
    if (!prefix || prefix[0] != '/') return 0;
    std::string p(prefix);
    size_t slash = p.rfind('/');
    if (slash + 1 == p.size()) return 0;  // a folder, not a prefix
    std::string folder = slash == 0 ? "/" : p.substr(0, slash);
    struct stat st;
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
    Sink &s = sink();
    std::lock_guard lock(s.mutex);
    s.close_file();
    s.prefix = p;
    return 1;
}

int kesta_log_is_configured(void)
{
    Sink &s = sink();
    std::lock_guard lock(s.mutex);
    return s.prefix.empty() ? 0 : 1;
}

int kesta_log_write(int level, const char *text)
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tm local;
    if (!localtime_r(&now.tv_sec, &local)) return 0;
    char stamp[64];
    char day[48];
    // Fixed formats of our own; the caller's text is appended as it is.
    snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03ld ", local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
             now.tv_nsec / 1000000);
    snprintf(day, sizeof day, "%04d_%02d_%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    std::string line = std::string(stamp) + level_word(level) + " [" +
                       std::to_string(syscall(SYS_gettid)) + "] ";
    for (const char *c = text ? text : ""; *c; ++c) line += (*c == '\n' || *c == '\r') ? ' ' : *c;
    line += '\n';

    Sink &s = sink();
    std::lock_guard lock(s.mutex);
    if (s.prefix.empty()) return 0;
    if (s.fd < 0 || s.day != day) {
        s.close_file();
        std::string path = s.prefix + "." + day;
        s.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (s.fd < 0) return 0;
        s.day = day;
    }
    return write_all(s.fd, line) ? 1 : 0;
}

int kesta_log_source_line(int level, const char *file, int line, const char *message, int32_t number)
{
    std::string text = "[";
    text += file ? file : ".\\log.cpp";
    text += "," + std::to_string(line) + "] ";
    text += message ? message : "";
    if (number != 0) text += std::to_string(number);
    return kesta_log_write(level, text.c_str());
}

void kesta_log_close(void)
{
    Sink &s = sink();
    std::lock_guard lock(s.mutex);
    s.close_file();
    s.prefix.clear();
}

}  // extern "C"
