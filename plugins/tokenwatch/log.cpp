#include "log.h"

#include "settings.h"

#include <kesta/log.h>
#include <kesta/platform.h>

#include <atomic>
#include <mutex>
#include <string>

namespace {

// Read by every thread of the plug-in; once may_log is false the log stays off.
std::atomic<bool> may_log{true};
std::atomic<bool> configured{false};
std::mutex setup;

} // namespace

void configureLog()
{
    if (!may_log.load()) return;
    std::lock_guard<std::mutex> lock(setup);
    may_log = TokenWatchSettings::Instance().isWriteLog();
    if (!may_log.load() || configured.load()) return;
    char *data = kesta_folder_get(KESTA_FOLDER_USER_DATA);
    if (!data) return;
    std::string folder = std::string(data) + "/ORVEL/TokenWatch/log";
    kesta_free(data);
    if (!kesta_folder_make(folder.c_str())) return; // the next line tries again
    if (kesta_log_configure((folder + "/TokenWatch").c_str()) == 1) configured = true;
}

void closeLog()
{
    std::lock_guard<std::mutex> lock(setup);
    if (!configured.load()) return;
    kesta_log_close();
    configured = false;
}

void logLine(int level, const char *message, int line, const char *file, int32_t number)
{
    if (!configured.load()) configureLog();
    if (!configured.load()) return;
    kesta_log_source_line(level, file, line, message ? message : "", number);
}
