#include "log.h"

#include "settings.h"

#include <kesta/log.h>
#include <kesta/platform.h>

#include <atomic>
#include <mutex>
#include <string>

namespace {

// Read by every thread of the plug-in; once may_log is false the log stays off.
// The plug-in's own sink: inside Orvel the process-wide sink is Orvel's log.
std::atomic<bool> may_log{true};
std::atomic<kesta_log_sink *> sink{nullptr};
std::mutex setup;

} // namespace

void configureLog()
{
    if (!may_log.load()) return;
    std::lock_guard<std::mutex> lock(setup);
    may_log = TokenWatchSettings::Instance().isWriteLog();
    if (!may_log.load() || sink.load()) return;
    char *data = kesta_folder_get(KESTA_FOLDER_USER_DATA);
    if (!data) return;
    std::string folder = std::string(data) + "/ORVEL/TokenWatch/log";
    kesta_free(data);
    if (!kesta_folder_make(folder.c_str())) return; // the next line tries again
    sink = kesta_log_open((folder + "/TokenWatch").c_str());
}

void closeLog()
{
    std::lock_guard<std::mutex> lock(setup);
    kesta_log_free(sink.exchange(nullptr));
}

void logLine(int level, const char *message, int line, const char *file, int32_t number)
{
    if (!sink.load()) configureLog();
    // Under the set-up lock, so that closeLog never frees a sink in use.
    std::lock_guard<std::mutex> lock(setup);
    if (kesta_log_sink *log = sink.load())
        kesta_log_sink_source_line(log, level, file, line, message ? message : "", number);
}
