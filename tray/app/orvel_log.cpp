#include "orvel_log.h"

#include <kesta/log.h>
#include <kesta/platform.h>

#include <cstdio>
#include <ctime>

namespace orvel_log {
namespace {

bool g_configured = false;
std::string g_folder;
std::string g_today;

} // namespace

void SetUp(bool isWriteLog)
{
    if (!isWriteLog || g_configured) return;
    char *data = kesta_folder_get(KESTA_FOLDER_USER_DATA);
    if (!data) return;
    const std::string folder = std::string(data) + "/ORVEL/OrvelMainFrame/log";
    kesta_free(data);
    if (!kesta_folder_make(folder.c_str())) return;
    const std::string prefix = folder + "/OrvelMainFrame";
    g_folder = folder;
    g_configured = kesta_log_configure(prefix.c_str()) == 1;
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%04d_%02d_%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    g_today = prefix + suffix;
}

void Close()
{
    if (!g_configured) return;
    kesta_log_close();
    g_configured = false;
}

bool Configured() { return g_configured; }
const std::string &Folder() { return g_folder; }
const std::string &TodayPath() { return g_today; }

} // namespace orvel_log
