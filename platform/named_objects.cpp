// Named mutexes and named shared memory: files in the user's runtime folder.
#include "internal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>

using namespace kesta::platform;

namespace {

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

}  // namespace

struct kesta_named_mutex {
    int fd = -1;
    // flock belongs to the open file, not to a thread: threads of this
    // process that share the handle are kept apart here first.
    std::timed_mutex local;
    bool held = false;  // written only by the thread that holds `local`
};

struct kesta_shm {
    std::string path;
    int fd = -1;
    unsigned char *data = nullptr;
    int32_t size = 0;
};

extern "C" {

KESTA_EXPORT kesta_named_mutex *kesta_named_mutex_open(const char *name)
{
    auto path = runtime_file(name, ".lock");
    if (!path) return nullptr;
    int fd = open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return nullptr;
    struct stat st;
    if (!private_file(fd, st)) {
        close(fd);
        return nullptr;
    }
    auto *m = new (std::nothrow) kesta_named_mutex;
    if (!m) {
        close(fd);
        return nullptr;
    }
    m->fd = fd;
    return m;
}

KESTA_EXPORT void kesta_named_mutex_close(kesta_named_mutex *mutex)
{
    if (!mutex) return;
    close(mutex->fd);
    delete mutex;
}

KESTA_EXPORT int kesta_named_mutex_lock(kesta_named_mutex *mutex, int32_t timeout_ms)
{
    if (!mutex) return -1;
    using clock = std::chrono::steady_clock;
    auto start = clock::now();
    // Waited against the system clock: that wait is pthread_mutex_timedlock,
    // which ThreadSanitizer follows; the steady clock's pthread_mutex_clocklock
    // is invisible to the GCC 12 runtime, which then reports every unlock.
    if (!mutex->local.try_lock_until(std::chrono::system_clock::now() +
                                     std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms)))
        return 0;
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count();
    int32_t left = timeout_ms - int32_t(spent);
    int rc = flock_timed(mutex->fd, left < 0 ? 0 : left);
    if (rc != 1) {
        mutex->local.unlock();
        return rc;
    }
    mutex->held = true;
    return 1;
}

KESTA_EXPORT int kesta_named_mutex_unlock(kesta_named_mutex *mutex)
{
    if (!mutex || !mutex->held) return 0;
    mutex->held = false;
    int rc = flock(mutex->fd, LOCK_UN) == 0 ? 1 : 0;
    mutex->local.unlock();
    return rc;
}

KESTA_EXPORT kesta_shm *kesta_shm_open(const char *name, int32_t size, int mode, int *created)
{
    if (created) *created = 0;
    if (size <= 0 || mode < KESTA_SHM_READ || mode > KESTA_SHM_CREATE) return nullptr;
    auto path = runtime_file(name, ".shm");
    if (!path) return nullptr;
    int flags = (mode == KESTA_SHM_READ ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NOFOLLOW;
    if (mode == KESTA_SHM_CREATE) flags |= O_CREAT;
    int fd = open(path->c_str(), flags, 0600);
    if (fd < 0) return nullptr;
    struct stat st;
    bool ok = private_file(fd, st);
    bool made = false;
    if (ok && st.st_size == 0 && mode == KESTA_SHM_CREATE) {
        // Two processes may both find the file empty; both extend it to the
        // same size, which leaves whatever the first already wrote in place.
        ok = ftruncate(fd, size) == 0;
        made = ok;
    } else if (ok) {
        ok = st.st_size == size;
    }
    void *p = MAP_FAILED;
    if (ok) {
        int prot = mode == KESTA_SHM_READ ? PROT_READ : PROT_READ | PROT_WRITE;
        p = mmap(nullptr, size_t(size), prot, MAP_SHARED, fd, 0);
    }
    if (p == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    auto *shm = new (std::nothrow) kesta_shm;
    if (!shm) {
        munmap(p, size_t(size));
        close(fd);
        return nullptr;
    }
    shm->path = *path;
    shm->fd = fd;
    shm->data = static_cast<unsigned char *>(p);
    shm->size = size;
    if (created) *created = made ? 1 : 0;
    return shm;
}

KESTA_EXPORT void kesta_shm_close(kesta_shm *shm)
{
    if (!shm) return;
    munmap(shm->data, size_t(shm->size));
    close(shm->fd);
    delete shm;
}

KESTA_EXPORT unsigned char *kesta_shm_data(const kesta_shm *shm) { return shm ? shm->data : nullptr; }

KESTA_EXPORT int32_t kesta_shm_size(const kesta_shm *shm) { return shm ? shm->size : 0; }

KESTA_EXPORT int kesta_shm_check(const kesta_shm *shm)
{
    if (!shm) return 0;
    struct stat mine, named;
    if (fstat(shm->fd, &mine) != 0 || mine.st_size != shm->size || mine.st_nlink == 0) return 0;
    if (lstat(shm->path.c_str(), &named) != 0) return 0;
    return mine.st_dev == named.st_dev && mine.st_ino == named.st_ino ? 1 : 0;
}

KESTA_EXPORT int kesta_shm_flush(kesta_shm *shm)
{
    return shm && msync(shm->data, size_t(shm->size), MS_SYNC) == 0 ? 1 : 0;
}

}  // extern "C"
