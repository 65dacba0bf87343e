// The token watcher's log: one line per event through the process-wide log
// sink, "[<source file>,<line>] <message><number>", switched off by the
// setting IsWriteLog=false. Files: <user data>/ORVEL/TokenWatch/log/TokenWatch.<day>.
//
//   TW_LOG(TW_LOG_ERROR, "cannot open the device, code ", rc);
#ifndef KESTA_TOKENWATCH_LOG_H
#define KESTA_TOKENWATCH_LOG_H

#include <cstdint>

#define TW_LOG_TRACE   2
#define TW_LOG_WARNING 3
#define TW_LOG_ERROR   4

// A non-zero number is appended to the message in decimal; a null file is
// written as ".\log.cpp". The line is dropped while the log cannot be set up.
void logLine(int level, const char *message, int line, const char *file, int32_t number);
// Sets the log up unless IsWriteLog switched it off (then for good).
void configureLog();
void closeLog();

#define TW_LOG(level, message, number) logLine((level), (message), __LINE__, __FILE_NAME__, (number))

#endif
