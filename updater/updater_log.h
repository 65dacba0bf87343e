// The updater's own log: one text file per month,
// "<user data>/KESTA_UPDATER/logs/YYYY-MM.log", one line per event:
//   "YYYY-MM-DD HH:MM:SS " <level word> <message> " (line N)" LF
// with the level words "ERROR " (1), "WARNING " (2), "INFO " (3), "DEBUG " (4)
// and none for another level. Everything before the line feed is cut at
// 1,022 UTF-16 code units; the file is UTF-8, appended to and never trimmed.
// The month is the one in which the path was worked out, so a run that
// passes midnight at the end of a month stays in one file.
#pragma once

#include <ctime>
#include <functional>
#include <string>

namespace kesta::updater {

enum LogLevel { kLogError = 1, kLogWarning = 2, kLogInfo = 3, kLogDebug = 4 };

class UpdaterLog {
public:
    // The local time now; tests pass a fixed one.
    using Clock = std::function<std::tm()>;

    explicit UpdaterLog(Clock clock = {});

    // Works out the log path and makes its folders. When the user data folder
    // cannot be had, a folder cannot be made or the path is longer than 261
    // UTF-16 units, the path stays empty and the next write tries again.
    void initLogPath();

    // Appends one line: the message is the finished text (callers build it
    // themselves; no text is ever used as a format here). 1 when the line was
    // written and flushed; 0 when file or message is null or the file cannot
    // be opened or written. The source file name is required but not written.
    int writeLog(int level, const char16_t *file, int line, const char16_t *message);

    // The path worked out, empty until then.
    const std::string &path() const { return path_; }

private:
    Clock clock_;
    std::string path_;
};

// The one log of the updater process.
UpdaterLog &updater_log();

}  // namespace kesta::updater
