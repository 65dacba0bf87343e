/*
 * Keeps the log sink's set-up in file-level state. SetUp creates the folder, configures the sink
 * and records the folder and the day's file name, and Close undoes it so SetUp may run again.
 * InstallCrashHandler reads the same state to pick the report folder.
 */
#include "orvel_log.h"

#include <kesta/log.h>
#include <kesta/platform.h>

#include <cstdio>
#include <ctime>
#include <sys/stat.h>

namespace orvel_log {
namespace {

bool g_configured = false;
std::string g_folder;
std::string g_today;

// "<user data>/ORVEL/OrvelMainFrame/log", empty when the user's data folder is unknown.
std::string LogFolder()
{
    char *data = kesta_folder_get(KESTA_FOLDER_USER_DATA);
    if (!data) return {};
    std::string folder = std::string(data) + "/ORVEL/OrvelMainFrame/log";
    kesta_free(data);
    return folder;
}

} // namespace

void SetUp(bool isWriteLog)
{
    if (!isWriteLog || g_configured) return;
    const std::string folder = LogFolder();
    if (folder.empty() || !kesta_folder_make(folder.c_str())) return;
    const std::string prefix = folder + "/OrvelMainFrame";
    // Recorded before configuring, so Folder and TodayPath are set even when configuring fails.
    g_folder = folder;
    g_configured = kesta_log_configure(prefix.c_str()) == 1;
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char suffix[32];
    // tm_year counts from 1900 and tm_mon from 0.
    std::snprintf(suffix, sizeof suffix, ".%04d_%02d_%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    g_today = prefix + suffix;
}

void Close()
{
    if (!g_configured) return;
    kesta_log_close();
    g_configured = false;
}

void InstallCrashHandler(const std::string &program, const std::string &version)
{
    std::string folder = g_folder;
    if (folder.empty()) {
        folder = LogFolder();
        struct stat st;
        // Before SetUp the folder is used only if it already exists as a directory; otherwise the
        // handler gets null.
        if (folder.empty() || stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) folder.clear();
    }
    kesta_crash_install(folder.empty() ? nullptr : folder.c_str(), program.c_str(), version.c_str(), g_today.c_str());
}

bool Configured() { return g_configured; }
const std::string &Folder() { return g_folder; }
const std::string &TodayPath() { return g_today; }

} // namespace orvel_log
