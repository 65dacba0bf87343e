// Key-pair handles of devices: counting, taking, finding, generating,
// importing and deleting key pairs through the Device contract, their label,
// usage, algorithm and size, and the search for a key pair on a token named
// by type and serial number.
#include "keypairs.h"

#include "login.h"

#include <cstring>
#include <string>

// Until the key providers and the signing layer exist, a kind-0 handle owns
// nothing of theirs and no kind-1 handle holds a hash object.
extern "C" {
__attribute__((weak)) void kesta_provider_key_release(KESTA_PKI_KEYPAIR) {}
__attribute__((weak)) void kesta_keypair_hash_release(void *) {}
}

namespace kesta::devices {

namespace {

constexpr int32_t kLabelCapacity = 1023;

bool valid_usage(int32_t usage)
{
    return usage == KESTA_PKI_USAGE_ENCRYPTION || usage == KESTA_PKI_USAGE_SIGNATURE || usage == KESTA_PKI_USAGE_BOTH;
}

bool device_keypair(KESTA_PKI_KEYPAIR keypair) { return keypair && keypair->kind == KESTA_PKI_KEYPAIR_DEVICE; }

const kesta_device_functions &fn(KESTA_PKI_DEVICE device) { return device->driver->fn; }

// A driver's key-pair label of at most 1,023 bytes: 1 and the text, or the driver's code.
int32_t read_label(KESTA_PKI_DEVICE device, kesta_drv_keypair *keypair, std::string &out)
{
    auto get = fn(device).DeviceGetKeypairLabel;
    return get ? ReadDriverText(get, keypair, kLabelCapacity, out) : KESTA_PKI_E_NO_ENTRY_POINT;
}

// The count of the device's key pairs. A token that refuses before log-in is
// logged in (when it may prompt), and the call still gives -1.
int32_t count_keypairs(KESTA_PKI_DEVICE device)
{
    auto count = fn(device).DeviceGetKeypairCount;
    if (!count) return -1;
    int32_t n = count(device->device);
    if (n >= 0) return n;
    if (device->must_login && !(device->flags & KESTA_PKI_DEVFLAG_NO_UI))
        LoginDevice(device, KESTA_PKI_PROMPT_LOGIN);
    return -1;
}

// A handle for a driver key pair the driver just gave: 1 and *out, or -3
// (the driver key pair is then released).
int32_t hand_out(KESTA_PKI_DEVICE device, kesta_drv_keypair *keypair, int32_t temporary, KESTA_PKI_KEYPAIR *out)
{
    *out = NewKeypairHandle(device, keypair, temporary);
    if (*out) return KESTA_PKI_OK;
    ReleaseDriverKeypair(device, keypair);
    return KESTA_PKI_E_NO_MEMORY;
}

// The temporary flag of a generation parameter record.
int32_t temporary_flag(int32_t key_type, const void *param)
{
    if (!param) return 0;
    switch (key_type) {
    case KESTA_PKI_KEY_RSA:
        return static_cast<const kesta_pki_rsa_genparam *>(param)->temporary;
    case KESTA_PKI_KEY_DSA:
        return static_cast<const kesta_pki_dsa_genparam *>(param)->temporary;
    case KESTA_PKI_KEY_EC:
        return static_cast<const kesta_pki_ec_genparam *>(param)->temporary;
    default:
        return 0;
    }
}

// Walks the key pairs for the first of this usage and label.
int32_t search_by_index(KESTA_PKI_DEVICE device, int32_t usage, const char *label, KESTA_PKI_KEYPAIR *out)
{
    const auto &f = fn(device);
    int32_t count = count_keypairs(device);
    for (int32_t i = 0; i < count && f.DeviceGetKeypair; ++i) {
        kesta_drv_keypair *keypair = f.DeviceGetKeypair(device->device, i);
        if (!keypair) continue;
        std::string text;
        bool match = f.DeviceGetKeypairType && f.DeviceGetKeypairType(keypair) == usage &&
                     read_label(device, keypair, text) == KESTA_PKI_OK && text == label;
        if (match) return hand_out(device, keypair, 0, out);
        ReleaseDriverKeypair(device, keypair);
    }
    return KESTA_PKI_FAIL;
}

// "::" joins a device name and a label when it has something on both sides.
bool names_label(const std::string &name)
{
    size_t at = name.find("::");
    return name.size() > 4 && at != std::string::npos && at >= 1 && at <= name.size() - 3;
}

// The device of FindKeypairEx, or NULL (*rc then holds the answer).
KESTA_PKI_DEVICE find_named_device(int32_t type, const char *name, int32_t flags, const char *label, int32_t *rc)
{
    *rc = KESTA_PKI_E_NO_DEVICE;
    KESTA_PKI_DEVICE device = nullptr;
    std::string text = name ? name : "";
    if (KestaPKICryptoIsMultiDeviceType(type) == 1 && !names_label(text)) {
        if (text.empty() || !label || !*label) {
            *rc = KESTA_PKI_E_ARGUMENT;
            return nullptr;
        }
        text += "::";
        text += label;
        KestaPKICryptoFindDevice(type, text.c_str(), flags, &device);
    } else if (type == 0) {
        device = KestaPKICryptoGetPseudoDevice();
    } else {
        KestaPKICryptoFindDevice(type, name, flags, &device);
    }
    return device;
}

}  // namespace

KESTA_PKI_KEYPAIR NewKeypairHandle(KESTA_PKI_DEVICE device, kesta_drv_keypair *keypair, int32_t temporary)
{
    auto *h = static_cast<kesta_pki_keypair *>(KESTA_MALLOC(sizeof(kesta_pki_keypair)));
    if (!h) return nullptr;
    *h = kesta_pki_keypair{};
    h->kind = KESTA_PKI_KEYPAIR_DEVICE;
    h->permitted = -1;
    h->device = KestaPKICryptoDupDevice(device);
    h->keypair = keypair;
    h->signature_number = -1;
    h->temporary = temporary;
    kesta_atomic_set(&h->references, 1);
    return h;
}

void ReleaseDriverKeypair(KESTA_PKI_DEVICE device, kesta_drv_keypair *keypair)
{
    if (keypair && fn(device).DeviceFreeKeypair) fn(device).DeviceFreeKeypair(keypair);
}

}  // namespace kesta::devices

using namespace kesta::devices;

extern "C" {

KESTA_EXPORT void *kesta_crypto_privkey_dup(void *keypair)
{
    if (keypair) kesta_atomic_inc(&static_cast<KESTA_PKI_KEYPAIR>(keypair)->references);
    return keypair;
}

KESTA_EXPORT void kesta_crypto_privkey_free(void *key)
{
    auto keypair = static_cast<KESTA_PKI_KEYPAIR>(key);
    if (!keypair || !kesta_atomic_dec_and_test(&keypair->references)) return;
    if (keypair->kind == KESTA_PKI_KEYPAIR_DEVICE) {
        ReleaseDriverKeypair(keypair->device, keypair->keypair);
        KestaPKICryptoFreeDevice(keypair->device);
        if (keypair->hash) kesta_keypair_hash_release(keypair->hash);
    } else {
        kesta_provider_key_release(keypair);
    }
    kesta_free(keypair);
}

KESTA_EXPORT KESTA_PKI_KEYPAIR KestaPKICryptoDupKeypair(KESTA_PKI_KEYPAIR keypair)
{
    return static_cast<KESTA_PKI_KEYPAIR>(kesta_crypto_privkey_dup(keypair));
}

KESTA_EXPORT int32_t KestaPKICryptoFreeKeypair(KESTA_PKI_KEYPAIR keypair)
{
    kesta_crypto_privkey_free(keypair);
    return KESTA_PKI_OK;
}

KESTA_EXPORT int32_t KestaPKICryptoGetKeypairCount(KESTA_PKI_DEVICE device)
{
    return device ? count_keypairs(device) : -1;
}

KESTA_EXPORT KESTA_PKI_KEYPAIR KestaPKICryptoGetKeypair(KESTA_PKI_DEVICE device, int32_t index)
{
    if (!device || index < 0 || index >= count_keypairs(device)) return nullptr;
    auto get = fn(device).DeviceGetKeypair;
    kesta_drv_keypair *keypair = get ? get(device->device, index) : nullptr;
    if (!keypair) return nullptr;
    KESTA_PKI_KEYPAIR out = nullptr;
    hand_out(device, keypair, 0, &out);
    return out;
}

KESTA_EXPORT int32_t KestaPKICryptoFindKeypair(KESTA_PKI_DEVICE device, int32_t usage, const char *label,
                                               KESTA_PKI_KEYPAIR *out)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    if (!out || !label) return KESTA_PKI_E_ARGUMENT;
    *out = nullptr;
    if (auto find = fn(device).DeviceFindKeypair) {
        kesta_drv_keypair *keypair = nullptr;
        int32_t rc = RetryAfterLogin(device, KESTA_PKI_PROMPT_LOGIN, [&] {
            keypair = nullptr;
            return find(device->device, usage, label, &keypair);
        });
        if (rc == KESTA_PKI_OK) return keypair ? hand_out(device, keypair, 0, out) : KESTA_PKI_FAIL;
        if (rc != KESTA_PKI_E_NOT_SUPPORTED && rc != KESTA_PKI_E_NO_ENTRY_POINT) return rc;
    }
    return search_by_index(device, usage, label, out);
}

KESTA_EXPORT int32_t KestaPKICryptoGetKeypairLabel(KESTA_PKI_KEYPAIR keypair, char **label)
{
    if (!keypair) return KESTA_PKI_E_NULL_HANDLE;
    if (!label) return KESTA_PKI_E_ARGUMENT;
    *label = nullptr;
    if (keypair->kind != KESTA_PKI_KEYPAIR_DEVICE) return KESTA_PKI_E_NOT_SUPPORTED;
    if (keypair->temporary) return KESTA_PKI_E_NOT_FOUND;
    std::string text;
    int32_t rc = read_label(keypair->device, keypair->keypair, text);
    return rc == KESTA_PKI_OK ? CopyLabel(text, label) : rc;
}

KESTA_EXPORT int32_t KestaPKICryptoGetKeypairType(KESTA_PKI_KEYPAIR keypair)
{
    if (!device_keypair(keypair) || !fn(keypair->device).DeviceGetKeypairType) return -1;
    return fn(keypair->device).DeviceGetKeypairType(keypair->keypair);
}

KESTA_EXPORT int32_t KestaPKICryptoGetKeypairAlgorithm(KESTA_PKI_KEYPAIR keypair)
{
    if (!device_keypair(keypair) || !fn(keypair->device).DeviceGetKeypairAlgorithm) return -1;
    return fn(keypair->device).DeviceGetKeypairAlgorithm(keypair->keypair);
}

KESTA_EXPORT int32_t KestaPKICryptoGetKeypairBits(KESTA_PKI_KEYPAIR keypair)
{
    if (!device_keypair(keypair) || !fn(keypair->device).DeviceGetKeypairBits) return -1;
    return fn(keypair->device).DeviceGetKeypairBits(keypair->keypair);
}

KESTA_EXPORT int32_t KestaPKICryptoGenerateKeypair(KESTA_PKI_DEVICE device, int32_t keyType, int32_t bits,
                                                   const void *param, int32_t usage, const char *label,
                                                   KESTA_PKI_KEYPAIR *out)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    if (!IsAlgorithmSupported(device, keyType, bits, KESTA_PKI_OP_GENKEY, param)) return KESTA_PKI_E_NOT_SUPPORTED;
    if (bits <= 0) return KESTA_PKI_E_ARGUMENT;
    int32_t temporary = temporary_flag(keyType, param);
    if (!temporary && (!label || !*label)) return KESTA_PKI_E_ARGUMENT;
    if (!out) return KESTA_PKI_E_ARGUMENT;
    *out = nullptr;
    if (!valid_usage(usage)) return KESTA_PKI_E_NULL_HANDLE;
    auto generate = fn(device).DeviceGenerateKeypair;
    if (!generate) return KESTA_PKI_E_NO_ENTRY_POINT;
    kesta_drv_keypair *keypair = nullptr;
    int32_t rc = RetryAfterLogin(device, KESTA_PKI_PROMPT_GEN_KEYPAIR, [&] {
        keypair = nullptr;
        return generate(device->device, keyType, bits, param, usage, label, &keypair);
    });
    if (rc != KESTA_PKI_OK) return rc;
    return keypair ? hand_out(device, keypair, temporary, out) : KESTA_PKI_FAIL;
}

KESTA_EXPORT int32_t KestaPKICryptoImportKeypair(KESTA_PKI_DEVICE device, const unsigned char *blob,
                                                 int32_t blobLength, int32_t usage, const char *label,
                                                 KESTA_PKI_KEYPAIR *out)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    if (!blob || blobLength < 1) return KESTA_PKI_E_ARGUMENT;
    if (!label || !out) return KESTA_PKI_E_NULL_HANDLE;
    *out = nullptr;
    if (!valid_usage(usage)) return KESTA_PKI_E_NULL_HANDLE;
    auto import = fn(device).DeviceImportKeypair;
    if (!import) return KESTA_PKI_E_NO_ENTRY_POINT;
    kesta_drv_keypair *keypair = nullptr;
    int32_t rc = RetryAfterLogin(device, KESTA_PKI_PROMPT_IMPORT_KEYPAIR, [&] {
        keypair = nullptr;
        return import(device->device, blob, blobLength, usage, label, &keypair);
    });
    if (rc != KESTA_PKI_OK) return rc;
    return keypair ? hand_out(device, keypair, 0, out) : KESTA_PKI_FAIL;
}

KESTA_EXPORT int32_t KestaPKICryptoDeleteKeypair(KESTA_PKI_KEYPAIR keypair)
{
    if (!keypair) return KESTA_PKI_E_NULL_HANDLE;
    if (keypair->kind != KESTA_PKI_KEYPAIR_DEVICE) return KESTA_PKI_E_NOT_SUPPORTED;
    auto remove = fn(keypair->device).DeviceDeleteKeypair;
    if (!remove) return KESTA_PKI_E_NO_ENTRY_POINT;
    return RetryAfterLogin(keypair->device, KESTA_PKI_PROMPT_DELETE_KEYPAIR, [&] { return remove(keypair->keypair); });
}

// No log-in is tried: a token that wants one answers -8 to the caller.
KESTA_EXPORT int32_t KestaPKICryptoExportKeypair(KESTA_PKI_KEYPAIR keypair, unsigned char **blob, int32_t *length)
{
    if (!keypair) return KESTA_PKI_E_NULL_HANDLE;
    if (!blob || !length) return KESTA_PKI_E_ARGUMENT;
    *blob = nullptr;
    if (keypair->kind != KESTA_PKI_KEYPAIR_DEVICE) return KESTA_PKI_E_NOT_SUPPORTED;
    auto out = fn(keypair->device).DeviceExportKeypair;
    if (!out) return KESTA_PKI_E_NO_ENTRY_POINT;
    return ReadDriverBlob([&](unsigned char *buffer, int32_t capacity,
                              int32_t *n) { return out(keypair->keypair, buffer, capacity, n); },
                          blob, length);
}

KESTA_EXPORT KESTA_PKI_DEVICE KestaPKICryptoGetDeviceHandleFromKeypair(KESTA_PKI_KEYPAIR keypair)
{
    return device_keypair(keypair) ? KestaPKICryptoDupDevice(keypair->device) : nullptr;
}

KESTA_EXPORT int32_t KestaPKICryptoDeviceMustLogin(KESTA_PKI_DEVICE device) { return device ? device->must_login : 0; }

KESTA_EXPORT int32_t KestaPKICryptoFindKeypairEx(int32_t type, const char *name, int32_t flags, const char *pin,
                                                 int32_t usage, const char *label, KESTA_PKI_KEYPAIR *out)
{
    if (!out) return KESTA_PKI_E_ARGUMENT;
    *out = nullptr;
    int32_t rc = KESTA_PKI_E_NO_DEVICE;
    KESTA_PKI_DEVICE device = find_named_device(type, name, flags, label, &rc);
    if (!device) return rc;
    bool logged_in = pin && *pin ? VerifyUserPin(device, pin, nullptr) == KESTA_PKI_OK : !device->must_login;
    if (!logged_in) {
        KestaPKICryptoFreeDevice(device);
        return KESTA_PKI_E_NOT_LOGGED_IN;
    }
    rc = KestaPKICryptoFindKeypair(device, usage, label, out);
    KestaPKICryptoFreeDevice(device);
    return rc == KESTA_PKI_OK ? KESTA_PKI_OK : KESTA_PKI_E_NO_KEYPAIR;
}

}  // extern "C"
