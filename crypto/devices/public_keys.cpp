// Public-key handles: taken from key pairs, imported from "_PUBKEY_" blobs,
// exported, counted, and moved to the software device for the operations a
// token cannot do with its own keys.
#include "public_keys.h"

#include "keypairs.h"

namespace kesta::devices {

namespace {

KESTA_PKI_PUBLICKEY new_handle(KESTA_PKI_DEVICE device, kesta_drv_publickey *key, int32_t on_software)
{
    auto *h = static_cast<kesta_pki_publickey *>(KESTA_MALLOC(sizeof(kesta_pki_publickey)));
    if (!h) return nullptr;
    *h = kesta_pki_publickey{};
    h->device = KestaPKICryptoDupDevice(device);
    h->key = key;
    h->on_software = on_software;
    kesta_atomic_set(&h->references, 1);
    return h;
}

void release_driver_key(const kesta_device_functions &f, kesta_drv_publickey *key)
{
    if (key && f.DeviceFreePublicKey) f.DeviceFreePublicKey(key);
}

}  // namespace

const kesta_device_functions &PublicKeyFunctions(KESTA_PKI_PUBLICKEY key)
{
    return key->on_software ? software_driver.fn : key->device->driver->fn;
}

KESTA_PKI_DEVICE PublicKeyOperationDevice(KESTA_PKI_PUBLICKEY key)
{
    return key->on_software ? KestaPKICryptoGetPseudoDevice() : key->device;
}

KESTA_PKI_PUBLICKEY PublicKeyToPseudoDevice(KESTA_PKI_PUBLICKEY key)
{
    if (!key) return nullptr;
    if (key->on_software) return KestaPKICryptoDupPublicKey(key);
    unsigned char *blob = nullptr;
    int32_t length = 0;
    if (KestaPKICryptoExportPublicKey(key, &blob, &length) != KESTA_PKI_OK) return nullptr;
    KESTA_PKI_PUBLICKEY copy = nullptr;
    int32_t rc = KestaPKICryptoImportPublicKey(KestaPKICryptoGetPseudoDevice(), blob, length, &copy);
    KestaPKICryptoFreeMemory(blob);
    return rc == KESTA_PKI_OK ? copy : nullptr;
}

}  // namespace kesta::devices

using namespace kesta::devices;

extern "C" {

KESTA_EXPORT KESTA_PKI_PUBLICKEY KestaPKICryptoGetPublicKeyFromKeypair(KESTA_PKI_KEYPAIR keypair)
{
    if (!keypair || keypair->kind != KESTA_PKI_KEYPAIR_DEVICE) return nullptr;
    const kesta_device_functions &f = keypair->device->driver->fn;
    if (!f.DeviceGetPublicKeyFromKeypair) return nullptr;
    kesta_drv_publickey *key = f.DeviceGetPublicKeyFromKeypair(keypair->keypair);
    if (!key) return nullptr;
    KESTA_PKI_PUBLICKEY h = new_handle(keypair->device, key, 0);
    if (!h) release_driver_key(f, key);
    return h;
}

KESTA_EXPORT int32_t KestaPKICryptoExportPublicKey(KESTA_PKI_PUBLICKEY publicKey, unsigned char **blob,
                                                   int32_t *length)
{
    if (!publicKey) return KESTA_PKI_E_NULL_HANDLE;
    if (!blob || !length) return KESTA_PKI_E_ARGUMENT;
    auto exporter = PublicKeyFunctions(publicKey).DeviceExportPublicKey;
    if (!exporter) return KESTA_PKI_E_NO_ENTRY_POINT;
    return ReadDriverBlob([&](unsigned char *buffer, int32_t capacity,
                              int32_t *n) { return exporter(publicKey->key, buffer, capacity, n); },
                          blob, length);
}

KESTA_EXPORT int32_t KestaPKICryptoImportPublicKey(KESTA_PKI_DEVICE device, const unsigned char *blob,
                                                   int32_t length, KESTA_PKI_PUBLICKEY *publicKey)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    if (!blob || length <= 0 || !publicKey) return KESTA_PKI_E_ARGUMENT;
    *publicKey = nullptr;
    const kesta_device_functions *f = &device->driver->fn;
    int32_t on_software = 0;
    kesta_drv_device *target = device->device;
    if (!f->DeviceImportPublicKey) {
        f = &software_driver.fn;
        on_software = 1;
        target = nullptr;  // the software device's import needs no device
    }
    if (!f->DeviceImportPublicKey) return KESTA_PKI_E_NO_ENTRY_POINT;
    kesta_drv_publickey *key = nullptr;
    int32_t rc = f->DeviceImportPublicKey(target, blob, length, &key);
    if (rc != KESTA_PKI_OK) return rc;
    if (!key) return KESTA_PKI_FAIL;
    *publicKey = new_handle(device, key, on_software);
    if (*publicKey) return KESTA_PKI_OK;
    release_driver_key(*f, key);
    return KESTA_PKI_E_NO_MEMORY;
}

KESTA_EXPORT int32_t KestaPKICryptoGetPublicKeyBits(KESTA_PKI_PUBLICKEY publicKey)
{
    if (!publicKey) return -1;
    auto bits = PublicKeyFunctions(publicKey).DeviceGetPublicKeyBits;
    return bits ? bits(publicKey->key) : -1;
}

KESTA_EXPORT int32_t KestaPKICryptoGetPublicKeyAlgorithm(KESTA_PKI_PUBLICKEY publicKey)
{
    if (!publicKey) return -1;
    auto algorithm = PublicKeyFunctions(publicKey).DeviceGetPublicKeyAlgorithm;
    return algorithm ? algorithm(publicKey->key) : -1;
}

KESTA_EXPORT KESTA_PKI_PUBLICKEY KestaPKICryptoDupPublicKey(KESTA_PKI_PUBLICKEY publicKey)
{
    if (publicKey) kesta_atomic_inc(&publicKey->references);
    return publicKey;
}

KESTA_EXPORT int32_t KestaPKICryptoFreePublicKey(KESTA_PKI_PUBLICKEY publicKey)
{
    if (!publicKey || !kesta_atomic_dec_and_test(&publicKey->references)) return KESTA_PKI_OK;
    release_driver_key(PublicKeyFunctions(publicKey), publicKey->key);
    KestaPKICryptoFreeDevice(publicKey->device);
    if (publicKey->encoding_cached) kesta_data_blob_free(publicKey->encoding);
    kesta_free(publicKey);
    return KESTA_PKI_OK;
}

}  // extern "C"
