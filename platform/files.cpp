// Reading whole files, replacing them atomically, and advisory file locks.
#include "internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <thread>

namespace kesta::platform {

namespace {

bool write_all(int fd, std::string_view bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += size_t(n);
    }
    return true;
}

}  // namespace

std::optional<std::string> read_file(const std::string &path, size_t limit, struct stat *seen, int flags)
{
    // O_NONBLOCK: a FIFO put in a file's place opens at once and is refused
    // below instead of holding the reader until some writer comes.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags);
    if (fd < 0) return std::nullopt;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > limit) {
        close(fd);
        return std::nullopt;
    }
    std::string out;
    out.reserve(size_t(st.st_size));  // large files are read without copying them over and over
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || out.size() + size_t(n) > limit) {  // an error, or a file that grew past the limit
            close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, size_t(n));
    }
    close(fd);
    if (seen) *seen = st;
    return out;
}

// Lock and temporary files sit beside their file under names that no plain
// file name can take ('~' is not a name character), so a store called
// "x~lock" or "x~tmp.ab12cd" cannot exist and cannot be mistaken for them.
std::string lock_file_of(const std::string &path) { return path + "~lock"; }

namespace {

const char kTempMark[] = "~tmp.";

std::string folder_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

// Removes the temporary files of saves that were killed before their rename.
// Runs under the file's lock, and every save writes its temporary file under
// that lock, so whatever is there now belongs to no living save.
void remove_leftovers(const std::string &path)
{
    const std::string dir = folder_of(path);
    const std::string prefix = path.substr(path.rfind('/') + 1) + kTempMark;
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    while (struct dirent *e = readdir(d)) {
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
}

namespace {

void sync_folder(const std::string &dir)
{
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
}

}  // namespace

std::string keep_aside(const std::string &path, bool move)
{
    char stamp[32];
    std::time_t now = std::time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    const std::string base = path + ".damaged-" + stamp;
    for (int n = 0; n < 1000; ++n) {
        std::string aside = n ? base + "-" + std::to_string(n) : base;
        // A link keeps the thing itself, never what a symbolic link points to.
        const int rc = move ? renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE)
                            : linkat(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), 0);
        if (rc == 0) return aside;
        if (errno != EEXIST) return {};
    }
    return {};
}

bool replace_file(const std::string &path, std::string_view bytes, unsigned mode, int *kept, size_t size)
{
    if (path.rfind('/') == std::string::npos) return false;
    std::string tmp = path + kTempMark + "XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    // A file kept open is a runtime object, which need not outlive the
    // machine's start: it is not flushed to the disk.
    bool ok = fchmod(fd, mode) == 0 && write_all(fd, bytes) &&
              (size <= bytes.size() || ftruncate(fd, off_t(size)) == 0) && (kept || fsync(fd) == 0);
    if (!kept) ok = close(fd) == 0 && ok;
    if (ok) ok = rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        if (kept) close(fd);
        unlink(tmp.c_str());
        return false;
    }
    if (kept) {
        *kept = fd;
        return true;
    }
    // The rename itself must reach the disk before the change counts as saved.
    sync_folder(folder_of(path));
    return true;
}

SaveResult save_file(const std::string &path, unsigned mode, const std::function<Edit(const std::optional<std::string> &)> &edit,
                     size_t limit)
{
    if (path.empty() || path[0] != '/') return SaveResult::failed;
    FileLock lock(path, KESTA_FILE_LOCK_TIMEOUT_MS);
    if (!lock.held()) return SaveResult::no_lock;
    remove_leftovers(path);
    std::optional<std::string> current;
    bool odd = false;  // a folder, link, FIFO, socket, device or oversized file where the file should be
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        odd = !S_ISREG(st.st_mode) || uint64_t(st.st_size) > limit;
        if (!odd) {
            current = read_file(path, limit, nullptr, O_NOFOLLOW);
            if (!current) return SaveResult::unreadable;
        }
    } else if (errno != ENOENT) {
        return SaveResult::unreadable;
    }
    // Something other than a file in the file's place is never followed or
    // read (a FIFO would hold us), nor is a file larger than any sound one
    // (read whole it could take all the memory there is): it is damage,
    // kept aside and replaced, and the edit sees no file. A folder cannot
    // be linked, so it is moved aside.
    Edit change = edit(current);
    if (!change.write) return SaveResult::stopped;
    if ((change.damaged && current) || odd)
        if (keep_aside(path, S_ISDIR(st.st_mode)).empty()) return SaveResult::failed;
    return replace_file(path, change.view.data() ? change.view : change.bytes, mode) ? SaveResult::saved
                                                                                : SaveResult::failed;
}

int flock_timed(int fd, int32_t timeout_ms)
{
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    auto pause = std::chrono::microseconds(200);
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 1;
        if (errno != EWOULDBLOCK && errno != EINTR) return -1;
        if (clock::now() >= deadline) return 0;
        std::this_thread::sleep_for(pause);
        if (pause < std::chrono::milliseconds(10)) pause *= 2;
    }
}

namespace {

// Whether a file found at the name of a lock or log file may be used and
// its mode mended. One with another name as well (a hard link) is refused:
// in a folder others may write to, another user can link any file of ours
// there under the name we are about to open, and we would change its mode
// and use it as ours. Our own lock and log files are never linked.
bool own_single_file(const struct stat &st)
{
    return st.st_nlink <= 1;
}

// Sets the mode of the regular file of ours at path without opening it for
// reading or writing (its mode may allow neither) and without following a link.
bool repair_mode(const std::string &path, unsigned mode)
{
    const int fd = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;  // gone meanwhile: made anew by the caller
    struct stat st;
    const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && own_single_file(st) &&
                    chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), mode) == 0;
    close(fd);
    return ok;
}

}  // namespace

int open_own_file(const std::string &path, int flags, unsigned mode)
{
    flags |= O_NOFOLLOW | O_CLOEXEC;
    for (int tries = 0; tries < 4; ++tries) {
        int fd = open(path.c_str(), flags | O_CREAT | O_EXCL, mode);
        if (fd >= 0) {
            if (fchmod(fd, mode) == 0) return fd;  // the umask must not narrow it
            close(fd);
            return -1;
        }
        if (errno != EEXIST) return -1;
        fd = open(path.c_str(), flags);
        if (fd < 0 && errno == ENOENT) continue;  // removed meanwhile
        if (fd < 0 && errno == EACCES && repair_mode(path, mode)) continue;
        if (fd < 0) return -1;
        struct stat st;
        if (fstat(fd, &st) != 0 || !own_single_file(st)) {
            close(fd);
            return -1;
        }
        if (S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) != mode) fchmod(fd, mode);
        return fd;
    }
    return -1;
}

FileLock::FileLock(const std::string &path, int32_t timeout_ms)
{
    int fd = open_own_file(lock_file_of(path), O_RDWR, 0600);
    if (fd < 0) return;
    if (flock_timed(fd, timeout_ms) != 1) {
        close(fd);
        return;
    }
    fd_ = fd;
}

FileLock::~FileLock()
{
    if (fd_ >= 0) close(fd_);  // closing the descriptor releases the lock
}

}  // namespace kesta::platform

using namespace kesta::platform;

extern "C" {

KESTA_EXPORT int kesta_file_read(const char *path, unsigned char **bytes, int32_t *length)
try {
    if (bytes) *bytes = nullptr;
    if (length) *length = 0;
    if (!path || !bytes || !length) return 0;
    auto data = read_file(path);
    if (!data || data->size() > size_t(INT32_MAX)) return 0;
    auto *buf = static_cast<unsigned char *>(KESTA_MALLOC(data->empty() ? 1 : data->size()));
    if (!buf) return 0;
    std::memcpy(buf, data->data(), data->size());
    *bytes = buf;
    *length = static_cast<int32_t>(data->size());
    return 1;
} KESTA_ON_NO_MEMORY(0)

KESTA_EXPORT int kesta_file_open_log(const char *path)
try {
    if (!path) return -1;
    const int fd = open_own_file(path, O_WRONLY | O_APPEND | O_NONBLOCK, 0600);
    struct stat st;
    if (fd < 0 || (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fcntl(fd, F_SETFL, O_APPEND) == 0)) return fd;
    close(fd);
    return -1;
} KESTA_ON_NO_MEMORY(-1)

KESTA_EXPORT int kesta_file_open_lock(const char *path)
try {
    return path ? open_own_file(path, O_RDWR, 0600) : -1;
} KESTA_ON_NO_MEMORY(-1)

KESTA_EXPORT int kesta_file_replace(const char *path, const unsigned char *bytes, int32_t length, unsigned mode)
try {
    if (!path || path[0] != '/' || length < 0 || (length && !bytes)) return 0;
    Edit change;
    change.view = std::string_view(length ? reinterpret_cast<const char *>(bytes) : "", size_t(length));
    if (mode & KESTA_FILE_UNSHARED) return replace_file(path, change.view, mode & 07777) ? 1 : 0;
    return save_file(path, mode, [&](const std::optional<std::string> &) { return change; }) == SaveResult::saved ? 1
                                                                                                                 : 0;
} KESTA_ON_NO_MEMORY(0)

KESTA_EXPORT int kesta_file_update(const char *path, unsigned mode, kesta_file_edit edit, void *context, size_t limit)
try {
    if (!path || path[0] != '/' || !edit) return 0;
    unsigned char *out = nullptr;
    SaveResult result = save_file(path, mode, [&](const std::optional<std::string> &current) {
        int32_t out_length = 0;
        const auto *old = current ? reinterpret_cast<const unsigned char *>(current->data()) : nullptr;
        const int answer = edit(context, old, current ? int32_t(std::min<size_t>(current->size(), INT32_MAX)) : -1,
                                &out, &out_length);
        Edit change;
        change.write = answer == KESTA_FILE_EDIT_WRITE || answer == KESTA_FILE_EDIT_DAMAGED;
        change.damaged = answer == KESTA_FILE_EDIT_DAMAGED;
        if (out_length < 0 || (out_length > 0 && !out)) change.write = false;
        else change.view = std::string_view(out ? reinterpret_cast<const char *>(out) : "", size_t(out_length));
        return change;
    }, limit);
    kesta_free(out);
    switch (result) {
    case SaveResult::saved: return 1;
    case SaveResult::no_lock: return KESTA_FILE_E_LOCK;
    case SaveResult::stopped: return KESTA_FILE_E_STOPPED;
    default: return 0;
    }
} KESTA_ON_NO_MEMORY(0)

KESTA_EXPORT int kesta_folder_make(const char *path)
try {
    return path && make_folders(path, data_folder_mode(path)) ? 1 : 0;
} KESTA_ON_NO_MEMORY(0)

}  // extern "C"
