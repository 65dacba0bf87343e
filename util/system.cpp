// Loading libraries, atomic counters and recursive locks.
#include "internal.h"

#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <span>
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

// This library's own ELF header: what a library must match to be loaded
// into this process (class, byte order, machine).
extern "C" const ElfW(Ehdr) __ehdr_start;

// The most program headers a library may have; real ones have about a dozen.
constexpr uint16_t kMaxProgramHeaders = 256;

// Reads exactly n bytes at offset; false for a short file or a failed read.
bool read_at(int fd, void *buffer, size_t n, off_t offset)
{
    auto *p = static_cast<unsigned char *>(buffer);
    while (n > 0) {
        const ssize_t got = pread(fd, p, n, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= size_t(got);
        offset += got;
    }
    return true;
}

// 1 when the file behind fd is a shared library of this process's kind whose
// loadable segments all lie inside the file. The dynamic loader maps each
// segment and touches it: a segment that reaches past the end of a file cut
// short (an interrupted copy, a full disk) would end the process with
// SIGBUS instead of a refusal.
bool elf_fits(int fd, uint64_t size)
{
    ElfW(Ehdr) header;
    if (size < sizeof header || !read_at(fd, &header, sizeof header, 0)) return false;
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return false;
    const ElfW(Ehdr) &own = __ehdr_start;
    if (header.e_ident[EI_CLASS] != own.e_ident[EI_CLASS] || header.e_ident[EI_DATA] != own.e_ident[EI_DATA] ||
        header.e_ident[EI_VERSION] != EV_CURRENT || header.e_machine != own.e_machine || header.e_type != ET_DYN)
        return false;
    if (header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phnum == 0 || header.e_phnum > kMaxProgramHeaders)
        return false;
    const uint64_t table = uint64_t(header.e_phnum) * sizeof(ElfW(Phdr));
    if (header.e_phoff > size || table > size - header.e_phoff) return false;
    ElfW(Phdr) segments[kMaxProgramHeaders];
    if (!read_at(fd, segments, table, off_t(header.e_phoff))) return false;
    bool loadable = false;
    for (const ElfW(Phdr) &segment : std::span(segments, header.e_phnum)) {
        if (segment.p_type != PT_LOAD) continue;
        if (segment.p_offset > size || segment.p_filesz > size - segment.p_offset) return false;
        loadable = true;
    }
    return loadable;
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
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | (own_descriptor(path) ? 0 : O_NOFOLLOW));
    if (fd < 0) return nullptr;
    void *handle = nullptr;
    struct stat st;
    if (!trusted(fd) || fstat(fd, &st) != 0) {
        close(fd);
        return nullptr;
    }
    if (!elf_fits(fd, uint64_t(st.st_size))) {
        close(fd);
        errno = ENOEXEC;  // callers that log the cause name a damaged library
        return nullptr;
    }
    // Load the very file that was checked, not whatever the path names by
    // now, through its descriptor. "/proc/self/fd/N" names are reused as descriptors are, and dlopen
    // answers a name it has seen (also as an alias of a library loaded
    // by another path) with that library: a name that gives another
    // file is passed over for the next free descriptor number.
    std::vector<int> held{fd};
    char self[64];
    while (true) {
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", held.back());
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
        int next = fcntl(fd, F_DUPFD_CLOEXEC, held.back() + 1);
        if (next < 0) break;
        held.push_back(next);
    }
    for (size_t i = 1; i < held.size(); ++i) close(held[i]);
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
