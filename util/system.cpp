// Loading libraries, atomic counters and recursive locks.
#include "elf_check.h"
#include "internal.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

struct kesta_dso {
    void *handle;
    bool origin;  // loaded under its folder's descriptor (see Origins)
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

// 1 when the loaded object h was mapped from the file st describes: the
// mapping that holds its dynamic section names that device and inode.
bool maps_file(void *h, const struct stat &st)
{
    struct link_map *map = nullptr;
    if (dlinfo(h, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_ld) return false;
    auto address = reinterpret_cast<unsigned long>(map->l_ld);
    FILE *maps = std::fopen("/proc/self/maps", "re");
    if (!maps) return false;
    bool same = false;
    char line[4096];
    while (std::fgets(line, sizeof line, maps)) {
        unsigned long from = 0, to = 0, inode = 0, offset = 0;
        unsigned dev_major = 0, dev_minor = 0;
        char perms[8];
        if (std::sscanf(line, "%lx-%lx %7s %lx %x:%x %lu", &from, &to, perms, &offset, &dev_major, &dev_minor,
                        &inode) != 7 ||
            address < from || address >= to)
            continue;
        same = dev_major == major(st.st_dev) && dev_minor == minor(st.st_dev) && inode == st.st_ino;
        break;
    }
    std::fclose(maps);
    return same;
}

// "/proc/self/fd/N": a descriptor this process holds open.
bool own_descriptor(const char *path)
{
    static const char kPrefix[] = "/proc/self/fd/";
    if (std::strncmp(path, kPrefix, sizeof kPrefix - 1) != 0) return false;
    const char *digits = path + sizeof kPrefix - 1;
    if (!*digits || std::strlen(digits) > 9) return false;
    for (const char *p = digits; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

// A folder nobody else can change: a real folder owned by root or by us,
// writable by neither group nor others, so that the names in it stay those
// of the files checked.
bool trusted_folder(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return false;
    return st.st_uid == 0 || st.st_uid == geteuid();
}

// The dynamic loader takes $ORIGIN from the name a library is loaded under,
// up to its last slash, without resolving links: under "/proc/self/fd/N"
// it is "/proc/self/fd". A library that finds its siblings through $ORIGIN
// is therefore loaded as "/proc/self/fd/D/<name>", where D is a descriptor
// of its folder: $ORIGIN is then D, which is the folder. Opens that folder
// (no link as its last part) for the file st describes, found by path (the
// name the caller's own descriptor has for it, for "/proc/self/fd/N"); -1
// unless the folder is trusted and its entry name is still that very file.
int open_origin(const char *path, bool own, const struct stat &st, char (&name)[NAME_MAX + 1])
{
    char full[PATH_MAX];
    if (own) {
        const ssize_t n = readlink(path, full, sizeof full - 1);
        if (n <= 0) return -1;
        full[n] = '\0';
    } else if (std::snprintf(full, sizeof full, "%s", path) >= int(sizeof full)) {
        return -1;
    }
    char *slash = std::strrchr(full, '/');
    if (full[0] != '/' || !slash || std::strlen(slash + 1) > NAME_MAX) return -1;
    std::strcpy(name, slash + 1);
    if (!name[0] || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return -1;
    slash[slash == full ? 1 : 0] = '\0';
    const int folder = open(full, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return -1;
    struct stat again;
    const int file = trusted_folder(folder) ? openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1;
    const bool same = file >= 0 && fstat(file, &again) == 0 && again.st_dev == st.st_dev && again.st_ino == st.st_ino;
    if (file >= 0) close(file);
    if (!same) {
        close(folder);
        return -1;
    }
    return folder;
}

// The folder descriptors that loaded libraries' $ORIGIN names: the one a
// library was first loaded under stays open while any handle of ours holds
// the library, so that its $ORIGIN (and the file name dladdr gives for it)
// still names its folder when it loads more later. Loads and releases of
// such libraries hold the lock around dlopen and dlclose, which the dynamic
// loader serialises anyway (it is recursive: a library's constructor or
// destructor may load or free another).
struct Origin {
    void *object;  // its link map
    int folder;
    size_t handles;
};
std::recursive_mutex g_origins_lock;
std::vector<Origin> g_origins;

Origin *origin_of(void *object)
{
    for (Origin &o : g_origins)
        if (o.object == object) return &o;
    return nullptr;
}

// The link map of a handle, which stands for the loaded object.
void *object_of(void *handle)
{
    struct link_map *map = nullptr;
    return dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 ? map : nullptr;
}

// Frees a handle of ours; the last one on a library loaded for its $ORIGIN
// closes the folder descriptor after it.
void release(void *handle, bool origin)
{
    if (!origin) {
        dlclose(handle);
        return;
    }
    std::lock_guard<std::recursive_mutex> hold(g_origins_lock);
    void *object = object_of(handle);
    Origin *o = object ? origin_of(object) : nullptr;
    int folder = -1;
    if (o && --o->handles == 0) {
        folder = o->folder;
        g_origins.erase(g_origins.begin() + (o - g_origins.data()));
    }
    dlclose(handle);
    if (folder >= 0) close(folder);
}

}  // namespace

extern "C" {

KESTA_EXPORT kesta_dso *kesta_dso_load(const char *path)
{
    if (!path || path[0] != '/') return nullptr;
    // The file named is the file loaded: a link there is refused, since its
    // target may sit in a folder nobody checked. The one exception is this
    // process's own descriptor, which a caller opened and checked itself.
    // Without O_NONBLOCK a FIFO in the library's place would hold the open
    // until some writer came; the type is checked once it is open.
    const bool own = own_descriptor(path);
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | (own ? 0 : O_NOFOLLOW));
    if (fd < 0) return nullptr;
    struct stat st;
    if (!trusted(fd) || fstat(fd, &st) != 0) {
        close(fd);
        return nullptr;
    }
    kesta::elf::Facts facts;
    if (const int fault = kesta::elf::check_library(fd, uint64_t(st.st_size), &facts); fault != 0) {
        close(fd);
        errno = fault;  // ENOEXEC: callers that log the cause name a damaged library
        return nullptr;
    }
    char name[NAME_MAX + 1] = "";
    const int folder = facts.uses_origin ? open_origin(path, own, st, name) : -1;
    if (facts.uses_origin && folder < 0) {
        close(fd);
        errno = EPERM;
        return nullptr;
    }
    std::unique_lock<std::recursive_mutex> origins(g_origins_lock, std::defer_lock);
    if (facts.uses_origin) origins.lock();
    // Load the very file that was checked, not whatever the path names by
    // now, through a descriptor: of the file itself, or of its folder for a
    // library that needs its $ORIGIN. "/proc/self/fd/N" names are reused as
    // descriptors are, and dlopen answers a name it has seen (also as an
    // alias of a library loaded by another path) with that library: a name
    // that gives another file is passed over for the next free number.
    void *handle = nullptr;
    std::vector<int> held{facts.uses_origin ? folder : fd};
    char self[64 + NAME_MAX];
    while (true) {
        if (facts.uses_origin) std::snprintf(self, sizeof self, "/proc/self/fd/%d/%s", held.back(), name);
        else std::snprintf(self, sizeof self, "/proc/self/fd/%d", held.back());
        void *known = dlopen(self, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
        if (!known) {
            handle = dlopen(self, RTLD_NOW | RTLD_LOCAL);
            if (handle && !maps_file(handle, st)) {
                dlclose(handle);
                handle = nullptr;
            }
            break;
        }
        if (maps_file(known, st)) {
            handle = known;
            break;
        }
        dlclose(known);
        int next = fcntl(held.front(), F_DUPFD_CLOEXEC, held.back() + 1);
        if (next < 0) break;
        held.push_back(next);
    }
    // The folder descriptor a newly loaded library was named under is kept
    // for its $ORIGIN; one loaded before keeps the one it has.
    int keep = -1;
    if (handle && facts.uses_origin) {
        void *object = object_of(handle);
        Origin *known = object ? origin_of(object) : nullptr;
        if (known) {
            ++known->handles;
        } else if (object) {
            try {
                g_origins.push_back({object, held.back(), 1});
                keep = held.back();
            } catch (const std::bad_alloc &) {
            }
        }
        if (!known && keep < 0) {
            dlclose(handle);
            handle = nullptr;
        }
    }
    for (int d : held)
        if (d != keep) close(d);
    if (facts.uses_origin) close(fd);
    kesta_dso *dso = handle ? kesta::make<kesta_dso>() : nullptr;
    if (!dso) {
        if (handle) release(handle, facts.uses_origin);
        return nullptr;
    }
    dso->handle = handle;
    dso->origin = facts.uses_origin;
    return dso;
}

KESTA_EXPORT void *kesta_dso_getfunction(kesta_dso *dso, const char *name)
{
    return dso && name ? dlsym(dso->handle, name) : nullptr;
}

KESTA_EXPORT void kesta_dso_free(kesta_dso *dso)
{
    if (!dso) return;
    release(dso->handle, dso->origin);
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
