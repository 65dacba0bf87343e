// The driver loader: binds the Device contract of a driver library, checks
// its set of entry points, initialises it, and keeps it in a process-wide
// cache by path so that every device handle of the process shares it.
#include "devices.h"

#include <cstddef>
#include <cstdio>

namespace kesta::devices {

namespace {

struct EntryPoint {
    const char *name;
    size_t offset;  // of the member in kesta_device_functions
    int set;
};

const EntryPoint kEntryPoints[KESTA_DEVICE_ENTRY_COUNT] = {
#define KESTA_ENTRY_ROW_(slot, set, result, name, args) {#name, offsetof(kesta_device_functions, name), set},
    KESTA_DEVICE_ENTRY_POINTS(KESTA_ENTRY_ROW_)
#undef KESTA_ENTRY_ROW_
};

// The process-wide cache, guarded by the driver-cache lock. It lives to the
// very end of the process (drivers are not ended at exit), so it is never
// destroyed.
std::vector<kesta_device_driver *> &cache = *new std::vector<kesta_device_driver *>;

void *&slot(kesta_device_functions &fn, const EntryPoint &e)
{
    return *reinterpret_cast<void **>(reinterpret_cast<unsigned char *>(&fn) + e.offset);
}

// The rules on which entry points a driver must have.
bool complete(const kesta_device_functions &f)
{
    for (const auto &e : kEntryPoints)
        if (e.set == KESTA_DEVICE_REQUIRED && !slot(const_cast<kesta_device_functions &>(f), e)) return false;
    if (!f.DeviceIsSupportedAlgorithm && !f.DeviceIsSupportedAlgorithm2) return false;
    auto all_or_none = [](std::initializer_list<const void *> group) {
        size_t present = 0;
        for (const void *p : group) present += p != nullptr;
        return present == 0 || present == group.size();
    };
    if (!all_or_none({(void *)f.DeviceNewHash, (void *)f.DeviceHashUpdate, (void *)f.DeviceHashFinal,
                      (void *)f.DeviceFreeHash}))
        return false;
    if (!all_or_none({(void *)f.DeviceNewMac, (void *)f.DeviceMacUpdate, (void *)f.DeviceMacFinal,
                      (void *)f.DeviceFreeMac}))
        return false;
    bool no_cipher = !f.DeviceNewCipher && !f.DeviceCipherUpdate && !f.DeviceFreeCipher;
    bool cipher = f.DeviceCipherUpdate && f.DeviceFreeCipher && (f.DeviceNewCipher || f.DeviceImportKeyAndNewCipher);
    return no_cipher || cipher;
}

void free_record(kesta_device_driver *d)
{
    kesta_ustring_free(d->path);
    kesta_dso_free(d->library);
    kesta_free(d);
}

struct CacheLock {
    kesta_lock *lock;
    bool held;
    explicit CacheLock(const Library *lib) : lock(lib ? lib->driver_cache : nullptr), held(kesta_lock_lock(lock) == 1) {}
    ~CacheLock()
    {
        if (held) kesta_lock_unlock(lock);
    }
};

}  // namespace

kesta_device_driver *LoadDriver(const std::string &path, int32_t may_unload, int fd)
{
    CacheLock guard(library());
    if (!guard.held) return nullptr;
    kesta_ustring *key = kesta_ustring_newutf8(path.c_str(), int32_t(path.size()));
    if (!key) return nullptr;
    for (kesta_device_driver *d : cache) {
        if (kesta_ustring_cmp(d->path, key) == 0) {
            kesta_ustring_free(key);
            kesta_atomic_inc(&d->references);
            return d;
        }
    }
    auto *d = static_cast<kesta_device_driver *>(kesta_malloc(sizeof(kesta_device_driver), __FILE__, __LINE__));
    if (!d) {
        kesta_ustring_free(key);
        return nullptr;
    }
    *d = kesta_device_driver{};
    d->path = key;
    // The descriptor the signature was checked on is what gets loaded.
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    d->library = fd >= 0 ? kesta_dso_load(self) : nullptr;
    kesta_atomic_set(&d->references, 1);
    d->may_unload = may_unload ? 1 : 0;
    if (d->library)
        for (const auto &e : kEntryPoints) slot(d->fn, e) = kesta_dso_getfunction(d->library, e.name);
    bool ok = d->library && complete(d->fn) && d->fn.DeviceInit() == 1;
    if (ok) {
        try {
            cache.push_back(d);
        } catch (const std::bad_alloc &) {
            ok = false;
        }
    }
    if (!ok) {
        free_record(d);  // DeviceEnd is not called on these paths
        return nullptr;
    }
    return d;
}

void ReleaseDriver(kesta_device_driver *driver)
{
    if (!driver) return;
    // The last decrement and the removal happen under the lock that guards
    // the lookup, so a lookup never hands out a driver being unloaded.
    CacheLock guard(library());
    if (!guard.held) return;
    if (!kesta_atomic_dec_and_test(&driver->references) || !driver->may_unload) return;
    for (auto it = cache.begin(); it != cache.end(); ++it) {
        if (*it != driver) continue;
        cache.erase(it);
        driver->fn.DeviceEnd();
        free_record(driver);
        return;
    }
}

}  // namespace kesta::devices
