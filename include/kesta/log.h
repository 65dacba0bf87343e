/*
 * The process-wide log sink of the programs (part of kesta_platform).
 *
 * One configuration per process, the last one wins: lines go to the file
 * "<prefix>.<YYYY_MM_DD>" of the local day on which they are written (for 7
 * March 2024 "<prefix>.2024_03_07"), created with mode 0600 and appended to.
 * Each call writes one whole line:
 *   "YYYY-MM-DD HH:MM:SS.mmm <level word> [<thread id>] <text>\n"
 * with the level words DEBUG (1), TRACE (2), WARNING (3), ERROR (4) and LOG
 * for any other level. Line breaks inside the text become blanks, so one call
 * is always one line. Texts are written as they are, never used as a format.
 * Every call may come from any thread.
 */
#ifndef KESTA_LOG_H
#define KESTA_LOG_H

#include <kesta/util.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KESTA_LOG_DEBUG   1
#define KESTA_LOG_TRACE   2
#define KESTA_LOG_WARNING 3
#define KESTA_LOG_ERROR   4

/* Sets the file prefix: an absolute path whose folder exists. 1, or 0 (the
 * previous configuration then stays). */
KESTA_EXPORT int kesta_log_configure(const char *prefix);
/* 1 while a prefix is configured. */
KESTA_EXPORT int kesta_log_is_configured(void);
/* Writes one line; 1 when it was written, 0 when not configured or failed. */
KESTA_EXPORT int kesta_log_write(int level, const char *text);
/* The token watcher's line: "[<file>,<line>] <message><number>", where the
 * number is appended in decimal only when it is not 0 and a missing file
 * name is written as ".\log.cpp". Result as kesta_log_write. */
KESTA_EXPORT int kesta_log_source_line(int level, const char *file, int line, const char *message,
                                       int32_t number);
/* Ends the configuration; later lines are dropped until the next one. */
KESTA_EXPORT void kesta_log_close(void);

/* A sink of its own, for a plug-in whose log lives beside the program's:
 * the same files and lines as above, but neither sink changes the other.
 * NULL when the prefix is not an absolute path in an existing folder. */
typedef struct kesta_log_sink kesta_log_sink;
KESTA_EXPORT kesta_log_sink *kesta_log_open(const char *prefix);
KESTA_EXPORT int kesta_log_sink_write(kesta_log_sink *log, int level, const char *text);
KESTA_EXPORT int kesta_log_sink_source_line(kesta_log_sink *log, int level, const char *file, int line,
                                            const char *message, int32_t number);
/* Closes the file and frees the sink; NULL is harmless. */
KESTA_EXPORT void kesta_log_free(kesta_log_sink *log);

#ifdef __cplusplus
}
#endif

#endif
