// The software device's key-pair table: the process-wide list of its key
// pairs with the one lock that guards them, the key-pair entries of the
// Device contract and the certificates kept with key pairs.
#include "softdevice.h"

#include <cstring>
#include <new>

namespace kesta::softdevice {

namespace {

constexpr int32_t kGrowth = 100;

struct Table {
    kesta_lock *lock = nullptr;
    Keypair **items = nullptr;
    int32_t count = 0;
    int32_t capacity = 0;
    uint64_t next_id = 1;
};
Table table;

void remove(Keypair *keypair)
{
    for (int32_t i = 0; i < table.count; ++i) {
        if (table.items[i] != keypair) continue;
        std::memmove(table.items + i, table.items + i + 1, size_t(table.count - i - 1) * sizeof(Keypair *));
        table.items[--table.count] = nullptr;
        return;
    }
}

// Leaves the table and is freed, whatever handles are still held.
void destroy(Keypair *keypair)
{
    remove(keypair);
    DestroyKeypair(keypair);
}

void destroy_all()
{
    while (table.count > 0) destroy(table.items[table.count - 1]);
}

// The buffer rule of the contract for bytes of this length.
int32_t hand_out(const void *bytes, int32_t size, unsigned char *buffer, int32_t capacity, int32_t *length)
{
    *length = size;
    if (!buffer) return KESTA_PKI_OK;
    if (capacity < size) return KESTA_PKI_E_BUFFER_TOO_SMALL;
    if (size) std::memcpy(buffer, bytes, size_t(size));
    return KESTA_PKI_OK;
}

}  // namespace

bool IsRsa(int32_t t) { return t == KESTA_PKI_KEY_RSA || t == KESTA_PKI_KEY_RSA_OAEP || t == KESTA_PKI_KEY_RSA_PSS; }
bool IsEc(int32_t t) { return t == KESTA_PKI_KEY_EC || t == KESTA_PKI_KEY_EC_DH || t == KESTA_PKI_KEY_EC_MQV; }

void FreeRsa(RsaMaterial *rsa)
{
    kesta_crypto_rsakey_free(rsa->pub);
    rsa->pub = nullptr;
    auto &k = rsa->crt;
    for (kesta_biginteger **n : {&k.n, &k.d, &k.p, &k.q, &k.dp, &k.dq, &k.qinv, &k.e}) {
        kesta_biginteger_free(*n);
        *n = nullptr;
    }
}

void FreeEc(EcMaterial *ec)
{
    kesta_ecc_freepubkey(ec->pub);
    kesta_biginteger_free(ec->d);
    ec->pub = nullptr;
    ec->d = nullptr;
}

void DestroyKeypair(Keypair *keypair)
{
    if (!keypair) return;
    kesta_free(keypair->label);
    FreeRsa(&keypair->rsa);
    FreeEc(&keypair->ec);
    kesta_crypto_dsakey_free(keypair->dsa);
    delete keypair;
}

TableLock::TableLock() : held_(LockTable()) {}
TableLock::~TableLock()
{
    if (held_) UnlockTable();
}

bool LockTable() { return table.lock && kesta_lock_lock(table.lock) == 1; }
bool UnlockTable() { return table.lock && kesta_lock_unlock(table.lock) == 1; }

// Handles are ids, never addresses: an id is given to one key pair only.
Keypair *FindKeypair(kesta_drv_keypair *handle)
{
    auto id = uint64_t(reinterpret_cast<uintptr_t>(handle));
    if (!id) return nullptr;
    for (int32_t i = 0; i < table.count; ++i)
        if (table.items[i]->id == id) return table.items[i];
    return nullptr;
}

kesta_drv_keypair *HandleOf(const Keypair *keypair)
{
    return reinterpret_cast<kesta_drv_keypair *>(uintptr_t(keypair->id));
}

bool LabelInUse(int32_t usage, const char *label)
{
    for (int32_t i = 0; i < table.count; ++i) {
        const Keypair *k = table.items[i];
        if (k->label && k->usage == usage && std::strcmp(k->label, label) == 0) return true;
    }
    return false;
}

int32_t AddKeypair(Keypair *keypair, kesta_drv_keypair **out)
{
    TableLock lock;
    if (!lock.held()) {
        DestroyKeypair(keypair);
        return KESTA_PKI_FAIL;
    }
    // Checked again here: another thread may have added the label since the
    // caller's check, which ran before the key was made outside the lock.
    if (keypair->label && LabelInUse(keypair->usage, keypair->label)) {
        DestroyKeypair(keypair);
        return KESTA_PKI_E_EXISTS;
    }
    if (table.count == table.capacity) {
        auto **items = static_cast<Keypair **>(KESTA_MALLOC(size_t(table.capacity + kGrowth) * sizeof(Keypair *)));
        if (!items) {
            DestroyKeypair(keypair);
            return KESTA_PKI_FAIL;
        }
        std::memset(items, 0, size_t(table.capacity + kGrowth) * sizeof(Keypair *));
        if (table.count) std::memcpy(items, table.items, size_t(table.count) * sizeof(Keypair *));
        kesta_free(table.items);
        table.items = items;
        table.capacity += kGrowth;
    }
    keypair->id = table.next_id++;
    table.items[table.count++] = keypair;
    kesta_atomic_inc(&keypair->references);
    *out = HandleOf(keypair);
    return KESTA_PKI_OK;
}

}  // namespace kesta::softdevice

using namespace kesta::softdevice;

extern "C" {

int kesta_softdevice_table_setup(void)
{
    table.lock = kesta_lock_new();
    if (!table.lock) return 0;
    table.items = static_cast<Keypair **>(KESTA_MALLOC(size_t(kGrowth) * sizeof(Keypair *)));
    if (!table.items) {
        kesta_lock_free(table.lock);
        table.lock = nullptr;
        return 0;
    }
    std::memset(table.items, 0, size_t(kGrowth) * sizeof(Keypair *));
    table.capacity = kGrowth;
    table.count = 0;
    return 1;
}

void kesta_softdevice_table_teardown(void)
{
    if (!table.lock) return;
    destroy_all();
    kesta_free(table.items);
    table.items = nullptr;
    table.capacity = 0;
    kesta_lock_free(table.lock);
    table.lock = nullptr;
}

KESTA_EXPORT int32_t KestaPKICryptoClearPseudoDevice(KESTA_PKI_DEVICE device)
{
    if (!device || device != KestaPKICryptoGetPseudoDevice()) return KESTA_PKI_FAIL;
    TableLock lock;
    if (!lock.held()) return KESTA_PKI_FAIL;
    destroy_all();
    return KESTA_PKI_OK;
}

}  // extern "C"

namespace kesta::softdevice {

int32_t DeviceLockDevice(kesta_drv_device *) { return LockTable() ? 1 : 0; }
int32_t DeviceUnlockDevice(kesta_drv_device *) { return UnlockTable() ? 1 : 0; }

int32_t DeviceGetKeypairCount(kesta_drv_device *)
{
    TableLock lock;
    if (!lock.held()) return -1;
    int32_t n = 0;
    for (int32_t i = 0; i < table.count; ++i) n += table.items[i]->temporary ? 0 : 1;
    return n;
}

kesta_drv_keypair *DeviceGetKeypair(kesta_drv_device *, int32_t index)
{
    TableLock lock;
    if (!lock.held() || index < 0 || index >= table.count) return nullptr;
    for (int32_t i = 0; i < table.count; ++i) {
        Keypair *k = table.items[i];
        if (k->temporary) continue;
        if (index-- == 0) {
            kesta_atomic_inc(&k->references);
            return HandleOf(k);
        }
    }
    return nullptr;
}

int32_t DeviceFindKeypair(kesta_drv_device *, int32_t usage, const char *label, kesta_drv_keypair **out)
{
    if (!label || !out) return KESTA_PKI_E_ARGUMENT;
    TableLock lock;
    if (!lock.held()) return KESTA_PKI_FAIL;
    for (int32_t i = 0; i < table.count; ++i) {
        Keypair *k = table.items[i];
        if (k->temporary || k->usage != usage || !k->label || std::strcmp(k->label, label) != 0) continue;
        kesta_atomic_inc(&k->references);
        *out = HandleOf(k);
        return KESTA_PKI_OK;
    }
    return KESTA_PKI_FAIL;
}

int32_t DeviceFreeKeypair(kesta_drv_keypair *handle)
{
    if (!handle) return KESTA_PKI_E_NULL_HANDLE;
    TableLock lock;
    if (!lock.held()) return KESTA_PKI_FAIL;
    Keypair *k = FindKeypair(handle);
    if (k && kesta_atomic_dec_and_test(&k->references)) destroy(k);
    return KESTA_PKI_OK;
}

int32_t DeviceDeleteKeypair(kesta_drv_keypair *handle)
{
    return WithKeypair(handle, [](Keypair &k) {
        destroy(&k);
        return KESTA_PKI_OK;
    });
}

int32_t DeviceGetKeypairLabel(kesta_drv_keypair *handle, char *buffer, int32_t capacity, int32_t *length)
{
    if (handle && !length) return KESTA_PKI_E_ARGUMENT;
    return WithKeypair(handle, [&](Keypair &k) {
        if (k.temporary || !k.label) return KESTA_PKI_E_NOT_FOUND;
        return hand_out(k.label, int32_t(std::strlen(k.label) + 1), reinterpret_cast<unsigned char *>(buffer),
                        capacity, length);
    });
}

// A field of a key pair in the table, or -1.
template <class Get> int32_t query(kesta_drv_keypair *handle, Get get)
{
    if (!handle) return -1;
    TableLock lock;
    if (!lock.held()) return -1;
    Keypair *k = FindKeypair(handle);
    return k ? get(*k) : -1;
}

int32_t DeviceGetKeypairType(kesta_drv_keypair *h)
{
    return query(h, [](const Keypair &k) { return k.usage; });
}
int32_t DeviceGetKeypairAlgorithm(kesta_drv_keypair *h)
{
    return query(h, [](const Keypair &k) { return k.key_type; });
}
int32_t DeviceGetKeypairBits(kesta_drv_keypair *h)
{
    return query(h, [](const Keypair &k) { return k.bits; });
}
int32_t DeviceGetCertificateCount(kesta_drv_keypair *h)
{
    return query(h, [](const Keypair &k) { return int32_t(k.certificates.size()); });
}

int32_t DeviceGetCertificate(kesta_drv_keypair *handle, int32_t index, unsigned char *buffer, int32_t capacity,
                                 int32_t *length)
{
    if (handle && !length) return KESTA_PKI_E_ARGUMENT;
    return WithKeypair(handle, [&](Keypair &k) {
        if (index < 0 || size_t(index) >= k.certificates.size()) return KESTA_PKI_FAIL;
        const auto &cert = k.certificates[size_t(index)];
        return hand_out(cert.data(), int32_t(cert.size()), buffer, capacity, length);
    });
}

int32_t DeviceDeleteCertificate(kesta_drv_keypair *handle, int32_t index)
{
    return WithKeypair(handle, [&](Keypair &k) {
        if (index < 0 || size_t(index) >= k.certificates.size()) return KESTA_PKI_FAIL;
        k.certificates.erase(k.certificates.begin() + index);
        return KESTA_PKI_OK;
    });
}

int32_t DeviceAddCertificate(kesta_drv_keypair *handle, const unsigned char *der, int32_t length)
{
    if (handle && (!der || length < 1)) return KESTA_PKI_E_ARGUMENT;
    return WithKeypair(handle, [&](Keypair &k) {
        try {
            k.certificates.emplace_back(der, der + length);
        } catch (const std::bad_alloc &) {
            return KESTA_PKI_FAIL;
        }
        return KESTA_PKI_OK;
    });
}

}  // namespace kesta::softdevice
