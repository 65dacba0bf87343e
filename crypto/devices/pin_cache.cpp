// The PIN cache: verified user PINs kept so that the next operation on the
// same token need not ask again. By the handle's enumeration flags a PIN is
// kept process-wide (keyed by device type and serial number), in the handle,
// or not at all.
//
// PINs live only in kesta_malloc memory, which is wiped when freed. Every
// kept PIN, process-wide or in a handle, lives at most the configured maximum
// age after it was last verified (each log-in that uses it stores it again);
// expired PINs are wiped by the first use of the cache from any handle after
// they expire (the library runs no thread of its own to do it sooner). The
// handles' PINs are read and written only under the PIN-cache lock, so that
// such a sweep may wipe the PIN of another handle.
#include "login.h"

#include <cstring>
#include <new>
#include <vector>

namespace kesta::devices {

namespace {

constexpr int32_t kStoreMask = KESTA_PKI_DEVFLAG_PIN_IN_HANDLE | KESTA_PKI_DEVFLAG_NO_PIN_CACHE;

struct Entry {
    int32_t type;
    char *serial;
    char *pin;
    kesta_time *stored_at;
};

// The process-wide cache, guarded by the library's PIN-cache lock. It lives
// for the process; its memory is never handed out.
std::vector<Entry> *entries = nullptr;
// The handles that keep a PIN of their own (flag 0x2), under the same lock.
std::vector<KESTA_PKI_DEVICE> *pin_holders = nullptr;

void free_entry(Entry &e)
{
    kesta_free(e.serial);
    kesta_free(e.pin);
    kesta_time_free(e.stored_at);
    e = Entry{};
}

bool same_token(const Entry &e, KESTA_PKI_DEVICE device)
{
    return e.type == device->type && std::strcmp(e.serial, device->serial) == 0;
}

// Holds the PIN-cache lock for its scope; ok() is false when it could not be taken.
class CacheLock {
public:
    CacheLock()
    {
        const Library *lib = library();
        lock_ = lib ? lib->pin_cache : nullptr;
        held_ = lock_ && kesta_lock_lock(lock_) == 1;
    }
    ~CacheLock()
    {
        if (held_) kesta_lock_unlock(lock_);
    }
    CacheLock(const CacheLock &) = delete;
    CacheLock &operator=(const CacheLock &) = delete;
    bool ok() const { return held_; }

private:
    kesta_lock *lock_ = nullptr;
    bool held_ = false;
};

// The maximum age in seconds of a process-wide PIN, from the machine hive.
int64_t max_age_seconds()
{
    int64_t seconds = KESTA_PIN_CACHE_DEFAULT_MAX_AGE;
    kesta_regkey *key = nullptr;
    if (kesta_reg_openkey(KESTA_HKEY_LOCAL_MACHINE, KESTA_PIN_CACHE_KEY, 0, &key) != KESTA_REG_OK) return seconds;
    int type = 0;
    unsigned char data[4];
    int32_t length = 0;
    if (kesta_reg_queryvalue(key, KESTA_PIN_CACHE_MAX_AGE, &type, data, sizeof data, &length) == KESTA_REG_OK &&
        type == KESTA_REG_DWORD && length == 4)
        seconds = int64_t(uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 |
                          uint32_t(data[3]) << 24);
    kesta_reg_closekey(key);
    return seconds;
}

int64_t milliseconds(const kesta_time *t) { return kesta_time_getepoch(t) * 1000 + kesta_time_getns(t) / 1000000; }

// Removes (and wipes) the entries for which drop is true, keeping the order
// of the rest; the caller holds the lock.
template <class Drop>
void remove_if(Drop drop)
{
    if (!entries) return;
    size_t kept = 0;
    for (Entry &e : *entries) {
        if (drop(e))
            free_entry(e);
        else
            (*entries)[kept++] = e;
    }
    entries->resize(kept);
}

void remove_token(KESTA_PKI_DEVICE device)
{
    remove_if([&](const Entry &e) { return same_token(e, device); });
}

// Wipes the PIN a handle keeps and drops the handle from the holders; the
// caller holds the lock.
void wipe_handle_pin(KESTA_PKI_DEVICE device)
{
    kesta_free(device->pin);
    device->pin = nullptr;
    kesta_time_free(device->pin_time);
    device->pin_time = nullptr;
    if (!pin_holders) return;
    for (size_t i = 0; i < pin_holders->size(); ++i) {
        if ((*pin_holders)[i] != device) continue;
        (*pin_holders)[i] = pin_holders->back();
        pin_holders->pop_back();
        return;
    }
}

// PINs past the maximum age are wiped whenever the cache is used, whichever
// token or handle they belong to. A PIN stored in the future (the clock was
// set back) counts as expired too, and so does every PIN when the time is
// unknown. The caller holds the lock.
void remove_expired(int64_t max_age)
{
    kesta_time *now = kesta_time_nowutctime();
    bool known = now != nullptr;
    int64_t now_ms = known ? milliseconds(now) : 0;
    kesta_time_free(now);
    auto expired = [&](const kesta_time *stored_at) {
        int64_t age_ms = now_ms - milliseconds(stored_at);
        return !known || age_ms < 0 || age_ms >= max_age * 1000;
    };
    remove_if([&](const Entry &e) { return expired(e.stored_at); });
    for (size_t i = pin_holders ? pin_holders->size() : 0; i-- > 0;) {
        KESTA_PKI_DEVICE holder = (*pin_holders)[i];
        if (!holder->pin_time || expired(holder->pin_time)) wipe_handle_pin(holder);
    }
}

int cache_in_handle(KESTA_PKI_DEVICE device, const char *pin)
{
    const int64_t max_age = max_age_seconds();
    kesta_time *now = kesta_time_nowutctime();
    char *copy = now ? KESTA_STRDUP(pin) : nullptr;
    CacheLock lock;
    bool ok = copy && lock.ok();
    if (ok) {
        wipe_handle_pin(device);
        remove_expired(max_age);
        if (!pin_holders) pin_holders = new (std::nothrow) std::vector<KESTA_PKI_DEVICE>;
        if (max_age <= 0) {  // configured to keep no PIN
            kesta_free(copy);
            kesta_time_free(now);
            return 1;
        }
        try {
            ok = pin_holders != nullptr;
            if (ok) pin_holders->push_back(device);
        } catch (const std::bad_alloc &) {
            ok = false;
        }
    }
    if (!ok) {
        kesta_free(copy);
        kesta_time_free(now);
        return 0;
    }
    device->pin = copy;
    device->pin_time = now;
    return 1;
}

int cache_process_wide(KESTA_PKI_DEVICE device, const char *pin)
{
    int64_t max_age = max_age_seconds();
    Entry fresh{device->type, nullptr, KESTA_STRDUP(pin), kesta_time_nowutctime()};
    if (!fresh.pin || !fresh.stored_at) {
        free_entry(fresh);
        return 0;
    }
    CacheLock lock;
    if (!lock.ok()) {
        free_entry(fresh);
        return 0;
    }
    remove_expired(max_age);
    if (max_age <= 0) {  // configured to keep no PIN
        free_entry(fresh);
        return 1;
    }
    if (!entries) {
        entries = new (std::nothrow) std::vector<Entry>;
        if (!entries) {
            free_entry(fresh);
            return 0;
        }
    }
    for (Entry &e : *entries) {
        if (!same_token(e, device)) continue;
        std::swap(e.pin, fresh.pin);
        std::swap(e.stored_at, fresh.stored_at);
        free_entry(fresh);  // the old PIN and time
        return 1;
    }
    fresh.serial = KESTA_STRDUP(device->serial);
    if (!fresh.serial) {
        free_entry(fresh);
        return 0;
    }
    try {
        if (entries->size() == entries->capacity()) entries->reserve(entries->empty() ? 64 : entries->size() + 32);
        entries->push_back(fresh);
    } catch (const std::bad_alloc &) {
        free_entry(fresh);
        return 0;
    }
    return 1;
}

}  // namespace

int CachePin(KESTA_PKI_DEVICE device, const char *pin)
{
    if (!device || !pin) return 0;
    switch (device->flags & kStoreMask) {
    case KESTA_PKI_DEVFLAG_PIN_IN_HANDLE:
        return cache_in_handle(device, pin);
    case 0:
        return cache_process_wide(device, pin);
    default:
        return 1;  // this handle keeps no PIN
    }
}

char *LookUpCachedPin(KESTA_PKI_DEVICE device, kesta_time **stored_at)
{
    *stored_at = nullptr;
    int32_t store = device->flags & kStoreMask;
    if (store == KESTA_PKI_DEVFLAG_NO_PIN_CACHE) return nullptr;
    if (store == KESTA_PKI_DEVFLAG_PIN_IN_HANDLE) {
        int64_t max_age = max_age_seconds();
        CacheLock lock;
        if (!lock.ok()) return nullptr;
        remove_expired(max_age);
        if (!device->pin || !device->pin_time) return nullptr;
        char *pin = KESTA_STRDUP(device->pin);
        *stored_at = kesta_time_dup(device->pin_time);
        if (pin && *stored_at) return pin;
        kesta_free(pin);
        kesta_time_free(*stored_at);
        *stored_at = nullptr;
        return nullptr;
    }
    int64_t max_age = max_age_seconds();
    CacheLock lock;
    if (!lock.ok() || !entries) return nullptr;
    remove_expired(max_age);
    for (Entry &e : *entries) {
        if (!same_token(e, device)) continue;
        char *pin = KESTA_STRDUP(e.pin);
        *stored_at = kesta_time_dup(e.stored_at);
        if (pin && *stored_at) return pin;
        kesta_free(pin);
        kesta_time_free(*stored_at);
        *stored_at = nullptr;
        return nullptr;
    }
    return nullptr;
}

int ForgetCachedPin(KESTA_PKI_DEVICE device)
{
    switch (device->flags & kStoreMask) {
    case KESTA_PKI_DEVFLAG_PIN_IN_HANDLE: {
        device->logged_in = 0;
        CacheLock lock;
        if (!lock.ok()) return 0;
        wipe_handle_pin(device);
        return 1;
    }
    case 0: {
        CacheLock lock;
        if (!lock.ok()) return 0;
        remove_token(device);
        return 1;
    }
    default:
        return 1;
    }
}

int ForgetStalePin(KESTA_PKI_DEVICE device)
{
    if ((device->flags & kStoreMask) == KESTA_PKI_DEVFLAG_PIN_IN_HANDLE) return ForgetCachedPin(device);
    if ((device->flags & kStoreMask) == KESTA_PKI_DEVFLAG_NO_PIN_CACHE) return 1;
    CacheLock lock;
    if (!lock.ok()) return 0;
    remove_token(device);
    return 1;
}

void ReleaseHandlePin(KESTA_PKI_DEVICE device)
{
    CacheLock lock;
    // Without the lock no sweep can reach the handle either: the holders
    // list is only read under it, so the PIN is wiped all the same.
    wipe_handle_pin(device);
}

void ForgetPinsOfLeftTokens()
{
    // The log is read without the cache's lock held: the entries are looked
    // at through copies, and an entry stored again meanwhile is kept.
    std::vector<Entry> copies;
    {
        CacheLock lock;
        if (!lock.ok() || !entries) return;
        try {
            copies.reserve(entries->size());
        } catch (const std::bad_alloc &) {
            return;
        }
        for (const Entry &e : *entries) {
            Entry copy{e.type, KESTA_STRDUP(e.serial), nullptr, kesta_time_dup(e.stored_at)};
            if (copy.serial && copy.stored_at)
                copies.push_back(copy);
            else
                free_entry(copy);
        }
    }
    std::vector<Entry> left;
    for (Entry &copy : copies) {
        if (kesta_tokenlog_should_forget_pin(copy.type, copy.serial, copy.stored_at) != 0)
            left.push_back(copy);
        else
            free_entry(copy);
    }
    if (!left.empty()) {
        CacheLock lock;
        if (lock.ok()) {
            remove_if([&](const Entry &e) {
                for (const Entry &l : left)
                    if (e.type == l.type && std::strcmp(e.serial, l.serial) == 0 &&
                        kesta_time_cmp(e.stored_at, l.stored_at) == 0)
                        return true;
                return false;
            });
        }
    }
    for (Entry &l : left) free_entry(l);
}

}  // namespace kesta::devices
