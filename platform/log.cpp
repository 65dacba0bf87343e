// Log sinks: one configured prefix, one file per local day, whole lines
// appended under the sink's lock. The process-wide sink serves the program;
// a plug-in with a log of its own opens a sink of its own, so that neither
// takes the other's file over or closes it.
#include "internal.h"
#include "kesta/log.h"
#include "kesta/platform.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

struct kesta_log_sink {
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

namespace {

using Sink = kesta_log_sink;

Sink &sink()
{
    static Sink s;
    return s;
}

// A prefix is an absolute path whose folder exists.
bool valid_prefix(const std::string &p)
{
    if (p.empty() || p[0] != '/') return false;
    size_t slash = p.rfind('/');
    if (slash + 1 == p.size()) return false;  // a folder, not a prefix
    std::string folder = slash == 0 ? "/" : p.substr(0, slash);
    struct stat st;
    return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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
try {
    if (!prefix || !valid_prefix(prefix)) return 0;
    // Copied before the lock: without memory the sink stays as it was.
    std::string copy = prefix;
    Sink &s = sink();
    std::lock_guard lock(s.mutex);
    s.close_file();
    s.prefix.swap(copy);
    return 1;
} KESTA_ON_NO_MEMORY(0)

kesta_log_sink *kesta_log_open(const char *prefix)
try {
    if (!prefix || !valid_prefix(prefix)) return nullptr;
    auto s = std::make_unique<Sink>();
    s->prefix = prefix;
    return s.release();
} KESTA_ON_NO_MEMORY(nullptr)

void kesta_log_free(kesta_log_sink *log)
{
    if (!log) return;
    log->close_file();
    delete log;
}

int kesta_log_is_configured(void)
{
    Sink &s = sink();
    std::lock_guard lock(s.mutex);
    return s.prefix.empty() ? 0 : 1;
}

int kesta_log_sink_write(kesta_log_sink *log, int level, const char *text)
try {
    if (!log) return 0;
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

    Sink &s = *log;
    std::lock_guard lock(s.mutex);
    if (s.prefix.empty()) return 0;
    if (s.fd < 0 || s.day != day) {
        std::string path = s.prefix + "." + day;
        s.close_file();
        s.fd = kesta_file_open_log(path.c_str());
        if (s.fd < 0) return 0;
        s.day = day;
    }
    return write_all(s.fd, line) ? 1 : 0;
} KESTA_ON_NO_MEMORY(0)

int kesta_log_write(int level, const char *text)
{
    return kesta_log_sink_write(&sink(), level, text);
}

int kesta_log_sink_source_line(kesta_log_sink *log, int level, const char *file, int line,
                               const char *message, int32_t number)
try {
    std::string text = "[";
    text += file ? file : ".\\log.cpp";
    text += "," + std::to_string(line) + "] ";
    text += message ? message : "";
    if (number != 0) text += std::to_string(number);
    return kesta_log_sink_write(log, level, text.c_str());
} KESTA_ON_NO_MEMORY(0)

int kesta_log_source_line(int level, const char *file, int line, const char *message, int32_t number)
{
    return kesta_log_sink_source_line(&sink(), level, file, line, message, number);
}

void kesta_log_close(void)
{
    Sink &s = sink();
    std::lock_guard lock(s.mutex);
    s.close_file();
    s.prefix.clear();
}

}  // extern "C"
