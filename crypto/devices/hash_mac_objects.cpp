// Hash and MAC objects of the KestaPKICrypto interface: they run on the
// caller's device when it supports the algorithm and otherwise, silently, on
// the software device; the object keeps the caller's device either way.
#include "hash_ids.h"
#include "objects.h"

#include <cstring>

namespace {

using namespace kesta::devices;

constexpr int32_t kResultCapacity = 128;

// The fields hash and MAC objects share; the device comes first in both.
template <class DriverObject>
struct Object {
    KESTA_PKI_DEVICE device;  // one reference
    DriverObject *object;
    int32_t on_software;
    int32_t algorithm;
};

}  // namespace

struct kesta_pki_hash : Object<kesta_drv_hash> {};
struct kesta_pki_mac : Object<kesta_drv_mac> {};

namespace {

// Makes the driver object on the device, after one log-in when a token that
// must log in refuses, or on the software device when the device lacks the
// algorithm.
template <class Handle, class DriverObject, class Make, class Release>
Handle *new_object(KESTA_PKI_DEVICE device, int32_t algorithm, int32_t bits, int32_t operation,
                                 const void *param, Make make, Release release)
{
    if (!device) return nullptr;
    KESTA_PKI_DEVICE soft = KestaPKICryptoGetPseudoDevice();
    int32_t on_software = IsAlgorithmSupported(device, algorithm, bits, operation, param) ? 0 : 1;
    const kesta_device_functions &f = ObjectFunctions(device, on_software);
    kesta_drv_device *target = on_software ? (soft ? soft->device : nullptr) : device->device;
    DriverObject *object = nullptr;
    if (!make(f, target, &object)) return nullptr;
    if (!object && !on_software && LoggedInForRetry(device)) make(f, target, &object);
    if (!object) return nullptr;
    auto *h = static_cast<Handle *>(KESTA_MALLOC(sizeof(Handle)));
    if (!h) {
        if (f.*release) (f.*release)(object);
        return nullptr;
    }
    h->device = KestaPKICryptoDupDevice(device);
    h->object = object;
    h->on_software = on_software;
    h->algorithm = algorithm;
    return h;
}

template <class DriverObject, class Update>
int32_t update(Object<DriverObject> *h, const unsigned char *data, int32_t length, Update entry)
{
    if (!h) return KESTA_PKI_E_NULL_HANDLE;
    if (length < 0) return KESTA_PKI_E_ARGUMENT;
    if (length == 0) return KESTA_PKI_OK;
    auto update = ObjectFunctions(h->device, h->on_software).*entry;
    return update ? update(h->object, data, length) : KESTA_PKI_E_NO_ENTRY_POINT;
}

template <class DriverObject, class Final>
int32_t finish(Object<DriverObject> *h, unsigned char **out, int32_t *length, Final entry)
{
    if (!h) return KESTA_PKI_E_NULL_HANDLE;
    if (!out || !length) return KESTA_PKI_E_ARGUMENT;
    auto final = ObjectFunctions(h->device, h->on_software).*entry;
    if (!final) return KESTA_PKI_E_NO_ENTRY_POINT;
    unsigned char buffer[kResultCapacity];
    int32_t n = 0;
    int32_t rc = final(h->object, buffer, kResultCapacity, &n);
    if (rc != KESTA_PKI_OK) return rc;
    if (n < 0 || n > kResultCapacity) return KESTA_PKI_FAIL;
    *length = n;
    *out = static_cast<unsigned char *>(KestaPKICryptoAllocMemory(n));
    if (!*out) return KESTA_PKI_E_NO_MEMORY;
    std::memcpy(*out, buffer, size_t(n));
    return KESTA_PKI_OK;
}

template <class DriverObject, class Free>
int32_t release(Object<DriverObject> *h, Free entry)
{
    if (!h) return KESTA_PKI_OK;
    auto free_entry = ObjectFunctions(h->device, h->on_software).*entry;
    if (free_entry) free_entry(h->object);
    KestaPKICryptoFreeDevice(h->device);
    kesta_free(h);
    return KESTA_PKI_OK;
}

int32_t mac_length(int32_t mac_id)
{
    switch (mac_id) {
    case KESTA_PKI_MAC_HMAC_MD5: return 16;
    case KESTA_PKI_MAC_HMAC_SHA1: return 20;
    case KESTA_PKI_MAC_HMAC_SHA224: return 28;
    case KESTA_PKI_MAC_HMAC_SHA256: return 32;
    case KESTA_PKI_MAC_HMAC_SHA384: return 48;
    case KESTA_PKI_MAC_HMAC_SHA512: return 64;
    case KESTA_PKI_MAC_SSL3_MD5: return 16;
    case KESTA_PKI_MAC_HMAC_SM3: return 32;
    case KESTA_PKI_MAC_SSL3_SHA1: return 20;
    default: return -1;
    }
}

}  // namespace


namespace kesta::devices {

bool IsAlgorithmSupported(KESTA_PKI_DEVICE device, int32_t algorithm, int32_t bits, int32_t operation,
                          const void *param)
{
    return KestaPKICryptoIsSupportedAlgorithm(device, algorithm, bits, operation, param) != 0;
}

}  // namespace kesta::devices

extern "C" {

KESTA_EXPORT KESTA_PKI_HASH KestaPKICryptoNewHash(KESTA_PKI_DEVICE device, int32_t hashId)
{
    auto make = [hashId](const kesta_device_functions &f, kesta_drv_device *target, kesta_drv_hash **out) {
        if (!f.DeviceNewHash) return false;
        *out = f.DeviceNewHash(target, hashId);
        return true;
    };
    return new_object<kesta_pki_hash, kesta_drv_hash>(device, hashId, 0, KESTA_PKI_OP_HASH, nullptr, make,
                                                      &kesta_device_functions::DeviceFreeHash);
}

KESTA_EXPORT int32_t KestaPKICryptoHashUpdate(KESTA_PKI_HASH hash, const unsigned char *data, int32_t length)
{
    return update<kesta_drv_hash>(hash, data, length, &kesta_device_functions::DeviceHashUpdate);
}

KESTA_EXPORT int32_t KestaPKICryptoHashFinal(KESTA_PKI_HASH hash, unsigned char **digest, int32_t *length)
{
    return finish<kesta_drv_hash>(hash, digest, length, &kesta_device_functions::DeviceHashFinal);
}

KESTA_EXPORT int32_t KestaPKICryptoFreeHash(KESTA_PKI_HASH hash)
{
    return release<kesta_drv_hash>(hash, &kesta_device_functions::DeviceFreeHash);
}

KESTA_EXPORT int32_t KestaPKICryptoDuplicateHash(KESTA_PKI_HASH hash, KESTA_PKI_HASH *copy)
{
    if (!copy) return KESTA_PKI_E_ARGUMENT;
    if (!hash) return KESTA_PKI_E_NULL_HANDLE;
    auto duplicate = ObjectFunctions(hash->device, hash->on_software).DeviceDuplicateHash;
    if (!duplicate) return KESTA_PKI_E_NOT_SUPPORTED;
    auto *h = static_cast<KESTA_PKI_HASH>(KESTA_MALLOC(sizeof(kesta_pki_hash)));
    if (!h) return KESTA_PKI_FAIL;
    *h = *hash;
    int32_t rc = duplicate(hash->object, &h->object);
    if (rc != KESTA_PKI_OK) {
        kesta_free(h);
        return rc;
    }
    h->device = KestaPKICryptoDupDevice(hash->device);
    *copy = h;
    return KESTA_PKI_OK;
}

KESTA_EXPORT int32_t KestaPKICryptoGetHashLength(KESTA_PKI_HASH hash) { return hash ? HashLengthFromId(hash->algorithm) : -1; }
KESTA_EXPORT int32_t KestaPKICryptoGetHashAlgorithm(KESTA_PKI_HASH hash) { return hash ? hash->algorithm : -1; }
KESTA_EXPORT KESTA_PKI_DEVICE KestaPKICryptoGetDeviceHandleFromHash(KESTA_PKI_HASH hash)
{
    return hash ? KestaPKICryptoDupDevice(hash->device) : nullptr;
}

KESTA_EXPORT KESTA_PKI_HASH KestaPKICryptoGetHashHandle(int32_t hashId)
{
    return FirstSupporting(hashId, 0, KESTA_PKI_OP_HASH, nullptr,
                            [hashId](KESTA_PKI_DEVICE device) { return KestaPKICryptoNewHash(device, hashId); });
}

KESTA_EXPORT KESTA_PKI_MAC KestaPKICryptoNewMac(KESTA_PKI_DEVICE device, int32_t macId, const unsigned char *key,
                                                int32_t keyLength, const void *parameter)
{
    if (!KeyLengthFits(key, keyLength)) return nullptr;
    auto make = [=](const kesta_device_functions &f, kesta_drv_device *target, kesta_drv_mac **out) {
        if (!f.DeviceNewMac) return false;
        *out = f.DeviceNewMac(target, macId, key, keyLength, parameter);
        return true;
    };
    return new_object<kesta_pki_mac, kesta_drv_mac>(device, macId, keyLength * 8, KESTA_PKI_OP_MAC, parameter, make,
                                                    &kesta_device_functions::DeviceFreeMac);
}

KESTA_EXPORT int32_t KestaPKICryptoMacUpdate(KESTA_PKI_MAC mac, const unsigned char *data, int32_t length)
{
    return update<kesta_drv_mac>(mac, data, length, &kesta_device_functions::DeviceMacUpdate);
}

KESTA_EXPORT int32_t KestaPKICryptoMacFinal(KESTA_PKI_MAC mac, unsigned char **value, int32_t *length)
{
    return finish<kesta_drv_mac>(mac, value, length, &kesta_device_functions::DeviceMacFinal);
}

KESTA_EXPORT int32_t KestaPKICryptoFreeMac(KESTA_PKI_MAC mac)
{
    return release<kesta_drv_mac>(mac, &kesta_device_functions::DeviceFreeMac);
}

KESTA_EXPORT int32_t KestaPKICryptoGetMacLength(KESTA_PKI_MAC mac) { return mac ? mac_length(mac->algorithm) : -1; }
KESTA_EXPORT int32_t KestaPKICryptoGetMacAlgorithm(KESTA_PKI_MAC mac) { return mac ? mac->algorithm : -1; }
KESTA_EXPORT KESTA_PKI_DEVICE KestaPKICryptoGetDeviceHandleFromMac(KESTA_PKI_MAC mac)
{
    return mac ? KestaPKICryptoDupDevice(mac->device) : nullptr;
}

KESTA_EXPORT KESTA_PKI_MAC KestaPKICryptoGetMacHandle(int32_t macId, const unsigned char *key, int32_t keyLength,
                                                      const void *parameter)
{
    if (!KeyLengthFits(key, keyLength)) return nullptr;
    return FirstSupporting(macId, keyLength * 8, KESTA_PKI_OP_MAC, parameter, [=](KESTA_PKI_DEVICE device) {
        return KestaPKICryptoNewMac(device, macId, key, keyLength, parameter);
    });
}

}  // extern "C"
