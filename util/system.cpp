// Loading libraries, atomic counters and recursive locks.
#include "internal.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

struct kesta_dso {
    void *handle;
};

struct kesta_lock {
    pthread_mutex_t mutex;
};

namespace {

// A library may be loaded only when nobody else could have changed it: a
// regular file owned by root or by us, writable by neither group nor others.
bool trusted(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return false;
    return st.st_uid == 0 || st.st_uid == geteuid();
}

// 1 when a loaded object carries this name. dlopen hands out such an object
// instead of reading the file, and descriptor names are reused as
// descriptors are: "/proc/self/fd/N" may still name a library loaded
// earlier through another file.
bool loaded_under(const char *name)
{
    struct Search {
        const char *name;
        bool found;
    } search{name, false};
    dl_iterate_phdr(
        [](struct dl_phdr_info *info, size_t, void *data) {
            auto *s = static_cast<Search *>(data);
            s->found = info->dlpi_name && std::strcmp(info->dlpi_name, s->name) == 0;
            return s->found ? 1 : 0;
        },
        &search);
    return search.found;
}

}  // namespace

extern "C" {

KESTA_EXPORT kesta_dso *kesta_dso_load(const char *path)
{
    if (!path || path[0] != '/') return nullptr;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    void *handle = nullptr;
    if (trusted(fd)) {
        // Load the very file that was checked, not whatever the path names by
        // now, through a descriptor number no loaded object is named after.
        std::vector<int> held{fd};
        char self[64];
        for (;;) {
            std::snprintf(self, sizeof self, "/proc/self/fd/%d", held.back());
            if (!loaded_under(self)) {
                handle = dlopen(self, RTLD_NOW | RTLD_LOCAL);
                break;
            }
            int next = fcntl(fd, F_DUPFD_CLOEXEC, held.back() + 1);
            if (next < 0) break;
            held.push_back(next);
        }
        for (size_t i = 1; i < held.size(); ++i) close(held[i]);
    }
    close(fd);
    if (!handle) return nullptr;
    kesta_dso *dso = kesta::make<kesta_dso>();
    if (!dso) {
        dlclose(handle);
        return nullptr;
    }
    dso->handle = handle;
    return dso;
}

KESTA_EXPORT void *kesta_dso_getfunction(kesta_dso *dso, const char *name)
{
    return dso && name ? dlsym(dso->handle, name) : nullptr;
}

KESTA_EXPORT void kesta_dso_free(kesta_dso *dso)
{
    if (!dso) return;
    dlclose(dso->handle);
    kesta::destroy(dso);
}

KESTA_EXPORT int32_t kesta_atomic_inc(volatile int32_t *counter)
{
    return counter ? __atomic_add_fetch(counter, 1, __ATOMIC_SEQ_CST) : 0;
}

KESTA_EXPORT int32_t kesta_atomic_dec(volatile int32_t *counter)
{
    return counter ? __atomic_sub_fetch(counter, 1, __ATOMIC_SEQ_CST) : 0;
}

KESTA_EXPORT int kesta_atomic_dec_and_test(volatile int32_t *counter)
{
    return counter && __atomic_sub_fetch(counter, 1, __ATOMIC_SEQ_CST) == 0;
}

KESTA_EXPORT void kesta_atomic_set(volatile int32_t *counter, int32_t value)
{
    if (counter) __atomic_store_n(counter, value, __ATOMIC_SEQ_CST);
}

KESTA_EXPORT int32_t kesta_atomic_get(const volatile int32_t *counter)
{
    return counter ? __atomic_load_n(counter, __ATOMIC_SEQ_CST) : 0;
}

KESTA_EXPORT kesta_lock *kesta_lock_new(void)
{
    kesta_lock *lock = kesta::make<kesta_lock>();
    if (!lock) return nullptr;
    pthread_mutexattr_t attr;
    bool ok = pthread_mutexattr_init(&attr) == 0;
    ok = ok && pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
         pthread_mutex_init(&lock->mutex, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    if (!ok) {
        kesta::destroy(lock);
        return nullptr;
    }
    return lock;
}

KESTA_EXPORT void kesta_lock_free(kesta_lock *lock)
{
    if (!lock) return;
    pthread_mutex_destroy(&lock->mutex);
    kesta::destroy(lock);
}

KESTA_EXPORT int kesta_lock_lock(kesta_lock *lock)
{
    return lock && pthread_mutex_lock(&lock->mutex) == 0 ? 1 : 0;
}

// A recursive mutex refuses (EPERM) an unlock by a thread that does not hold it.
KESTA_EXPORT int kesta_lock_unlock(kesta_lock *lock)
{
    return lock && pthread_mutex_unlock(&lock->mutex) == 0 ? 1 : 0;
}

}  // extern "C"
