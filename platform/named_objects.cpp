// Named mutexes and named shared memory: files in the user's runtime folder.
//
// Every process of the user can open these files, so each one is treated
// as possibly damaged by another: opened without following a link and
// without blocking (a FIFO planted in its place must not hang the caller),
// used only when it is a regular file of the user that nobody else can
// read, and shared memory is read and written with pread/pwrite after its
// size was checked, never through a mapping, which would crash the process
// when another process cut the file. A file that fails the checks is kept
// aside as "<file>.damaged-<time>" by the process that creates the object,
// and a new one is started; nothing is ever shortened in place.
#include "internal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

using namespace kesta::platform;

namespace {

// How long the creator of an object waits for another process that keeps a
// damaged file aside at the same time.
constexpr int32_t kSetAsideTimeoutMs = 2000;

// The path of "<name><suffix>" in the runtime folder, or nothing.
std::optional<std::string> runtime_file(const char *name, const char *suffix)
{
    if (!kesta_platform_is_safe_name(name)) return std::nullopt;
    auto dir = folder(KESTA_FOLDER_RUNTIME);
    if (!dir) return std::nullopt;
    return *dir + "/" + name + suffix;
}

// A file another user could have made or could read is not ours to use.
bool private_file(int fd, struct stat &st)
{
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// Opens path (access: O_RDONLY or O_RDWR) as a private regular file, made
// with mode 0600 when create is set and it is missing; -1 when it is
// missing or is not such a file.
int open_private(const std::string &path, int access, bool create, struct stat &st, bool *made = nullptr)
{
    if (made) *made = false;
    int flags = access | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    int fd = open(path.c_str(), flags);
    if (fd < 0 && errno == ENOENT && create) {
        fd = open(path.c_str(), flags | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) {
            fchmod(fd, 0600);  // whatever the umask left of it
            if (made) *made = true;
        } else if (errno == EEXIST) {
            fd = open(path.c_str(), flags);  // another process made it first
        }
    }
    if (fd < 0) return -1;
    if (!private_file(fd, st)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Opens or creates a private file whose size must be size (or 0, a file
// just made, which is then given its size). Anything else found at the
// path (a link, a FIFO, a file of another user or of another size) is kept
// aside under the creators' lock and a new file is started.
int open_or_renew(const std::string &path, off_t size, bool *made)
{
    struct stat st;
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = open_private(path, O_RDWR, true, st, made);
        if (fd >= 0 && (st.st_size == size || st.st_size == 0)) {
            // Two processes may both find the file empty; both extend it to
            // the same size, which leaves whatever the first wrote in place.
            if (st.st_size == 0 && ftruncate(fd, size) != 0) {
                close(fd);
                return -1;
            }
            return fd;
        }
        if (fd >= 0) close(fd);
        // Looked at again under the lock: another creator may have renewed
        // it meanwhile, and a sound file is never set aside.
        FileLock lock(path, kSetAsideTimeoutMs);
        if (!lock.held()) return -1;
        fd = open_private(path, O_RDWR, false, st);
        const bool sound = fd >= 0 && (st.st_size == size || st.st_size == 0);
        if (fd >= 0) close(fd);
        if (!sound && keep_aside(path, true).empty() && errno != ENOENT) return -1;
    }
    return -1;
}

}  // namespace

struct kesta_named_mutex {
    std::string path;
    int fd = -1;
    // flock belongs to the open file description, which a forked child
    // shares: the child takes its own before it locks, or parent and child
    // would both "hold" the mutex at once, and a child killed while holding
    // it would leave it held for as long as the parent keeps the handle.
    pid_t owner = 0;
    // flock belongs to the open file, not to a thread: threads of this
    // process that share the handle are kept apart here first.
    std::timed_mutex local;
    bool held = false;  // written only by the thread that holds `local`
};

struct kesta_shm {
    std::string path;
    int fd = -1;
    int32_t size = 0;
    bool writable = false;
};

extern "C" {

KESTA_EXPORT kesta_named_mutex *kesta_named_mutex_open(const char *name)
try {
    auto path = runtime_file(name, ".lock");
    if (!path) return nullptr;
    // Only the lock of the file matters, never its contents or size.
    int fd = open_or_renew(*path, 0, nullptr);
    if (fd < 0) return nullptr;
    auto *m = new (std::nothrow) kesta_named_mutex;
    if (!m) {
        close(fd);
        return nullptr;
    }
    m->path = *path;
    m->fd = fd;
    m->owner = getpid();
    return m;
} KESTA_ON_NO_MEMORY(nullptr)

KESTA_EXPORT void kesta_named_mutex_close(kesta_named_mutex *mutex)
try {
    if (!mutex) return;
    close(mutex->fd);
    delete mutex;
} KESTA_ON_NO_MEMORY()

KESTA_EXPORT int kesta_named_mutex_lock(kesta_named_mutex *mutex, int32_t timeout_ms)
try {
    if (!mutex) return -1;
    using clock = std::chrono::steady_clock;
    auto start = clock::now();
    // Waited against the system clock: that wait is pthread_mutex_timedlock,
    // which ThreadSanitizer follows; the steady clock's pthread_mutex_clocklock
    // is invisible to the GCC 12 runtime, which then reports every unlock.
    if (!mutex->local.try_lock_until(std::chrono::system_clock::now() +
                                     std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms)))
        return 0;
    if (mutex->owner != getpid()) {
        const int fd = open_or_renew(mutex->path, 0, nullptr);
        if (fd < 0) {
            mutex->local.unlock();
            return -1;
        }
        close(mutex->fd);
        mutex->fd = fd;
        mutex->owner = getpid();
    }
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count();
    int32_t left = timeout_ms - int32_t(spent);
    int rc = flock_timed(mutex->fd, left < 0 ? 0 : left);
    if (rc != 1) {
        mutex->local.unlock();
        return rc;
    }
    mutex->held = true;
    return 1;
} KESTA_ON_NO_MEMORY(-1)

KESTA_EXPORT int kesta_named_mutex_unlock(kesta_named_mutex *mutex)
try {
    if (!mutex || !mutex->held) return 0;
    mutex->held = false;
    int rc = flock(mutex->fd, LOCK_UN) == 0 ? 1 : 0;
    mutex->local.unlock();
    return rc;
} KESTA_ON_NO_MEMORY(0)

KESTA_EXPORT kesta_shm *kesta_shm_open(const char *name, int32_t size, int mode, int *created)
try {
    if (created) *created = 0;
    if (size <= 0 || mode < KESTA_SHM_READ || mode > KESTA_SHM_CREATE) return nullptr;
    auto path = runtime_file(name, ".shm");
    if (!path) return nullptr;
    bool made = false;
    int fd = -1;
    if (mode == KESTA_SHM_CREATE) {
        fd = open_or_renew(*path, size, &made);
    } else {
        struct stat st;
        fd = open_private(*path, mode == KESTA_SHM_READ ? O_RDONLY : O_RDWR, false, st);
        if (fd >= 0 && st.st_size != size) {
            close(fd);
            fd = -1;
        }
    }
    if (fd < 0) return nullptr;
    auto *shm = new (std::nothrow) kesta_shm;
    if (!shm) {
        close(fd);
        return nullptr;
    }
    shm->path = *path;
    shm->fd = fd;
    shm->size = size;
    shm->writable = mode != KESTA_SHM_READ;
    if (created) *created = made ? 1 : 0;
    return shm;
} KESTA_ON_NO_MEMORY(nullptr)

KESTA_EXPORT void kesta_shm_close(kesta_shm *shm)
try {
    if (!shm) return;
    close(shm->fd);
    delete shm;
} KESTA_ON_NO_MEMORY()

KESTA_EXPORT int32_t kesta_shm_size(const kesta_shm *shm) { return shm ? shm->size : 0; }

KESTA_EXPORT int kesta_shm_check(const kesta_shm *shm)
try {
    if (!shm) return 0;
    struct stat mine, named;
    if (fstat(shm->fd, &mine) != 0 || mine.st_size != shm->size || mine.st_nlink == 0) return 0;
    if (lstat(shm->path.c_str(), &named) != 0) return 0;
    return mine.st_dev == named.st_dev && mine.st_ino == named.st_ino ? 1 : 0;
} KESTA_ON_NO_MEMORY(0)

KESTA_EXPORT int kesta_shm_read(const kesta_shm *shm, int32_t offset, unsigned char *data, int32_t length)
try {
    if (!shm || !data || offset < 0 || length < 0 || length > shm->size - offset) return 0;
    struct stat st;
    if (fstat(shm->fd, &st) != 0 || st.st_size != shm->size) return 0;
    for (int32_t done = 0; done < length;) {
        ssize_t n = pread(shm->fd, data + done, size_t(length - done), off_t(offset) + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;  // cut since the check
        done += int32_t(n);
    }
    return 1;
} KESTA_ON_NO_MEMORY(0)

KESTA_EXPORT int kesta_shm_write(kesta_shm *shm, int32_t offset, const unsigned char *data, int32_t length)
try {
    if (!shm || !shm->writable || !data || offset < 0 || length < 0 || length > shm->size - offset) return 0;
    struct stat st;
    if (fstat(shm->fd, &st) != 0 || st.st_size != shm->size) return 0;
    for (int32_t done = 0; done < length;) {
        ssize_t n = pwrite(shm->fd, data + done, size_t(length - done), off_t(offset) + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        done += int32_t(n);
    }
    return 1;
} KESTA_ON_NO_MEMORY(0)

KESTA_EXPORT int kesta_shm_replace(kesta_shm *shm, const unsigned char *data, int32_t length)
try {
    if (!shm || !shm->writable || length < 0 || length > shm->size || (length > 0 && !data)) return 0;
    // A handle to a file already replaced by another process must not put
    // its older view of the object back.
    if (!kesta_shm_check(shm)) return 0;
    remove_leftovers(shm->path);
    int fd = -1;
    const std::string_view bytes(length ? reinterpret_cast<const char *>(data) : "", size_t(length));
    if (!replace_file(shm->path, bytes, 0600, &fd, size_t(shm->size))) return 0;
    close(shm->fd);
    shm->fd = fd;
    return 1;
} KESTA_ON_NO_MEMORY(0)

// What pwrite wrote is seen by every process at once, and the object need
// not outlive the machine's start (as a paging-file mapping does not): there
// is nothing to wait for.
KESTA_EXPORT int kesta_shm_flush(kesta_shm *shm) { return shm && shm->writable ? 1 : 0; }

}  // extern "C"
