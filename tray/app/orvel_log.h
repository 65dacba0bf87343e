// The tray program's log set-up: when the settings allow it, the process's
// log sink writes "<user data>/ORVEL/OrvelMainFrame/log/OrvelMainFrame.<YYYY_MM_DD>".
// The same folder receives crash reports.
#ifndef KESTA_TRAY_ORVEL_LOG_H
#define KESTA_TRAY_ORVEL_LOG_H

#include <string>

namespace orvel_log {

// Makes the folder and configures the log sink unless isWriteLog is false or
// it is configured already; the day's file path is known afterwards (also
// when configuring failed, not when the folder could not be made).
void SetUp(bool isWriteLog);
// Closes the log when this module configured it.
void Close();
bool Configured();
// The log folder and today's log file, empty when the log was not set up.
const std::string &Folder();
const std::string &TodayPath();
// Installs the crash handler (again) with the program's texts: reports go to
// the log folder once the log is set up, before that to the folder the log
// would use when it exists already, and always to standard error.
void InstallCrashHandler(const std::string &program, const std::string &version);

} // namespace orvel_log

#endif
