// Helpers shared by the modules of kesta_platform; not part of the public API.
#pragma once

#include "kesta/platform.h"

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Every exported function with a body that can allocate ends in
// KESTA_ON_NO_MEMORY(failure), the handler of a function try block:
//     KESTA_EXPORT int kesta_x(...)
//     try {
//         ...
//     } KESTA_ON_NO_MEMORY(0)
// An allocation that fails anywhere below then answers the function's
// failure result (nothing for a void function) instead of unwinding into a
// C caller, where it would end the caller's process.
#define KESTA_ON_NO_MEMORY(...) \
    catch (const std::bad_alloc &) { return __VA_ARGS__; }

namespace kesta::platform {

// The folder's path, or nothing. The runtime folder is made and checked.
std::optional<std::string> folder(int which);

// The file of a registry hive, or nothing.
std::optional<std::string> hive_file(int hive);

// A copy of text in kesta_malloc memory, or NULL.
char *copy_text(const std::string &text);

// Reads a whole regular file: nothing when it is missing, unreadable, not a
// regular file or larger than limit. seen gets the file's status as opened;
// flags are added to the open (O_NOFOLLOW).
std::optional<std::string> read_file(const std::string &path, size_t limit = SIZE_MAX, struct stat *seen = nullptr,
                                     int flags = 0);

// Replaces path by a new file with these bytes and mode: written to a
// temporary file "<path>~tmp.XXXXXX", flushed and renamed over the old one.
// The old file stays intact when anything fails. Callers hold the file's lock.
// With kept, the new file is not flushed to the disk (a runtime object) and
// *kept gets a read-write descriptor of it. A size beyond the bytes extends
// the new file with zeros (not written, so it costs nothing).
bool replace_file(const std::string &path, std::string_view bytes, unsigned mode, int *kept = nullptr,
                  size_t size = 0);

// Removes the temporary files "<path>~tmp.*" of replacements that were killed
// before their rename. Callers hold the lock every replacement of path is made under.
void remove_leftovers(const std::string &path);

// What a save writes, decided from the file's current content.
struct Edit {
    bool write = true;     // false: leave the file as it is
    bool damaged = false;  // the current file cannot be decoded: keep it aside first
    std::string bytes;
    std::string_view view;  // when it has data: written instead of bytes (the caller keeps it alive)
};
enum class SaveResult { saved, no_lock, unreadable, stopped, failed };

// The one way the system rewrites a file: under the file's lock, the
// temporary files of killed saves are removed, the current content (nothing
// when the file is missing) is read afresh and handed to edit, a damaged file
// is kept as "<path>.damaged-<time>", and the new content replaces the file
// atomically. Read-modify-write in edit therefore loses no concurrent update.
// A file larger than limit is damaged and is never read: edit sees none.
SaveResult save_file(const std::string &path, unsigned mode,
                     const std::function<Edit(const std::optional<std::string> &)> &edit, size_t limit = SIZE_MAX);

// Keeps whatever is at path as "<path>.damaged-<UTC time>" (with "-<n>" when
// that name is taken): linked there (the path still holds it, for a save
// that replaces it next) or moved there (the path is then free; the only
// way for a folder). Our data is never thrown away. The name it got, or ""
// when it could not be kept (errno tells why).
std::string keep_aside(const std::string &path, bool move);

// The lock file of path: "<path>~lock".
std::string lock_file_of(const std::string &path);

// An exclusive advisory lock on lock_file_of(path), polled until timeout_ms ran
// out; released by the destructor.
class FileLock {
public:
    FileLock(const std::string &path, int32_t timeout_ms);
    ~FileLock();
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Opens path with flags (O_RDWR, O_WRONLY, ...), never through a link,
// making it with exactly mode when it is missing, whatever the umask. A file
// of ours found with another mode gets mode again, also one an odd umask
// once left unreadable or unwritable for us, which could not be opened
// otherwise: our lock and log files must never refuse us for good. A file
// found with more than one link is neither mended nor opened (-1).
int open_own_file(const std::string &path, int flags, unsigned mode);

// Takes an flock on fd, polling until timeout_ms ran out: 1 taken, 0 time-out, -1 error.
int flock_timed(int fd, int32_t timeout_ms);

// Makes the folder and its missing parents with exactly this mode (whatever
// the umask); folders that exist keep theirs, but one of the suite's own
// folders (its data, configuration and runtime folders and what is below
// them) that is ours and that an odd umask left without the owner's read,
// write or search bit gets them. A folder above them (the home folder) is
// only passed through, never changed.
bool make_folders(const std::string &path, unsigned mode);

// The mode of folders made at path: 0755 inside the common data folder, whose
// files every user reads, else 0700.
unsigned data_folder_mode(const std::string &path);

// The settings of the URL client (HKLM KESTA_URL_SETTINGS_KEY), read afresh
// by each client.
struct UrlSettings {
    int64_t max_response = 1 << 20;
    int64_t max_crl = 32 << 20;
    int32_t connect_timeout_ms = 10000;
    int32_t timeout_ms = 60000;
    int32_t low_speed_limit = 1024;     // bytes per second
    int32_t low_speed_time_ms = 60000;
    std::string ca_file;  // empty: the system's trusted certificates
};
UrlSettings url_settings();
// The network rules of every libcurl transfer (kesta_url_curl_setup).
bool curl_setup(void *curl, const char *protocols, bool whole, const UrlSettings &settings);

}  // namespace kesta::platform

// A parsed URL: the text as given, and its parts.
struct kesta_uri {
    std::string text;
    std::string scheme;  // lower case
    std::string host;
    int32_t port = 0;    // 0: the scheme's default
};
