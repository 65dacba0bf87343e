/*
 * Downloader: fetches one file per download task on a worker thread of its
 * own and reports the progress by posting a window message of the message
 * layer (kesta/msglayer.h) to the caller's window.
 *
 * Addresses: "file:" (a local file), "ftp:" (passive, with REST to resume),
 * "http:" and "https:" (a Range request to resume; HTTPS verifies the peer
 * and its host name; redirects stay within http and https). An address
 * without a scheme, or of another scheme, posts no more than the start
 * message and writes no file.
 *
 * Partial file: the bytes arrive in "<target>.df!" beside the target; a
 * later task for the same target continues from its length; one that a
 * failed or stopped task made and that received nothing is removed. The
 * task holds the partial file locked until it is renamed onto the target
 * (replacing it); a second task for the same target meanwhile fails. Then
 * DOWNLOAD_MSG_FINISHED is posted.
 *
 * Progress message: posted under the caller's message number with
 *   wparam = (task id in use << 16) | code,  lparam as in the list below
 * (every number is 32 bits; sizes and offsets are their low 32 bits).
 * Every task that starts its transfer ends with exactly one of FINISHED,
 * FAILED or STOPPED.
 */
#ifndef KESTA_DOWNLOADER_H
#define KESTA_DOWNLOADER_H

#include <kesta/util.h>

#define DOWNLOAD_MSG_START      0x01 /* lparam: the task id in use */
#define DOWNLOAD_MSG_TOTAL_SIZE 0x10 /* lparam: total size in bytes */
#define DOWNLOAD_MSG_RESUME_POS 0x20 /* lparam: bytes already in the partial file */
#define DOWNLOAD_MSG_RECEIVED   0x30 /* lparam: bytes received in this run (file, FTP) */
#define DOWNLOAD_MSG_SPEED      0x40 /* lparam: KB/s, truncated */
#define DOWNLOAD_MSG_PERCENT    0x50 /* lparam: 0 to 100, truncated */
#define DOWNLOAD_MSG_FINISHED   0x60 /* lparam 0: the target file is in place */
#define DOWNLOAD_MSG_FAILED     0x70 /* lparam 0 */
#define DOWNLOAD_MSG_STOPPED    0x80 /* lparam 0: the transfer saw the stop request */

/* The suffix of the partial file. */
#define DOWNLOAD_PARTIAL_SUFFIX ".df!"

#ifdef __cplusplus
extern "C" {
#endif

/* Starts a download of url (UTF-16, NUL-terminated) into target_path
 * (UTF-16 path) and returns the task handle at once, or NULL when the task
 * or its worker cannot be made. window is a handle of the message layer
 * (NULL: nothing is posted); message is the caller's message number. The
 * task id in the high word of wparam is drawn from 0 to 32,767. */
KESTA_EXPORT void *StartDownloadFile(const char16_t *url, const char16_t *target_path, void *window,
                                     uint32_t message);
/* As StartDownloadFile with the caller's task id (0: drawn as there). */
KESTA_EXPORT void *StartDownloadFileEx(const char16_t *url, const char16_t *target_path, void *window,
                                       uint32_t message, uint16_t task_id);
/* Stops the task, waits for its worker (at most 60 s) and releases the task:
 * 1; -1 when the handle is NULL; -2 when stopping failed. A handle is never
 * reused: one whose task has already ended (its worker released it after
 * the last message) or was stopped before gives 1 and changes nothing.
 * Local-file and FTP transfers also end at the next block once stopped,
 * posting DOWNLOAD_MSG_STOPPED. */
KESTA_EXPORT int32_t StopDownload(void *task);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif
