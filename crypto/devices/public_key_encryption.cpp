// Public-key encryption and private-key decryption of the KestaPKICrypto
// interface: on the device's own scheme when it has it, else as raw RSA with
// the PKCS #1 v1.5 or OAEP encoding done here; encryption may also move the
// key to the software device, and decryption with a key of a key provider
// goes to the provider.
#include "keypairs.h"
#include "login.h"
#include "public_keys.h"
#include "software/softdevice.h"

#include <cstring>

namespace kesta::devices {

bool KeyTypeAllowsEncryption(int32_t key_type, int32_t encryption_id)
{
    switch (key_type) {
    case KESTA_PKI_KEY_RSA:
        return encryption_id == KESTA_PKI_ENC_RSA_PKCS1 || encryption_id == KESTA_PKI_ENC_RSA_OAEP ||
               encryption_id == KESTA_PKI_ENC_RSA_RAW;
    case KESTA_PKI_KEY_RSA_OAEP:
        return encryption_id == KESTA_PKI_ENC_RSA_OAEP;
    case KESTA_PKI_KEY_EC:
        return encryption_id == KESTA_PKI_ENC_SM2 || encryption_id == KESTA_PKI_ENC_EC_DEVICE;
    default:
        return false;
    }
}

namespace {

constexpr int32_t kProviderPkcs1 = 0x1000;
constexpr int32_t kProviderOaep = 0x2000;
// The largest modulus the library encodes a block for (a driver's answer is not trusted further).
constexpr int32_t kMaxBits = 1 << 16;

// The SM3 hash id that stands for a missing SM2 parameter during one call.
const void *sm2_default(int32_t id, const void *param, const int32_t *sm3)
{
    return id == KESTA_PKI_ENC_SM2 && !param ? sm3 : param;
}

bool pads_in_library(int32_t id) { return id == KESTA_PKI_ENC_RSA_PKCS1 || id == KESTA_PKI_ENC_RSA_OAEP; }

// An OAEP record in the coded form the library's encoder and the key
// providers take (hash code in place of the hash id), with its own copy of
// the label.
class CodedOaep {
public:
    CodedOaep() = default;
    CodedOaep(const CodedOaep &) = delete;
    CodedOaep &operator=(const CodedOaep &) = delete;
    ~CodedOaep() { kesta_free(label_); }

    // false for a NULL record, a hash id without a hash code, an MGF1
    // selector outside 1-5, a bad label or no memory.
    bool From(const kesta_pki_oaep_param *record)
    {
        if (!record || record->hash < KESTA_PKI_HASH_MD5 || record->hash > KESTA_PKI_HASH_SHA512 ||
            record->hash % 0x1000 || record->mgf1 < KESTA_PKI_MGF1_SHA1 || record->mgf1 > KESTA_PKI_MGF1_SHA512 ||
            record->label_length < 0 || (!record->label && record->label_length))
            return false;
        if (record->label_length) {
            label_ = static_cast<unsigned char *>(KESTA_MALLOC(size_t(record->label_length)));
            if (!label_) return false;
            std::memcpy(label_, record->label, size_t(record->label_length));
        }
        coded_ = {(record->hash / 0x1000 + 1) * 256, record->mgf1, label_, record->label_length};
        return true;
    }
    const kesta_pki_oaep_param *get() const { return &coded_; }

private:
    unsigned char *label_ = nullptr;
    kesta_pki_oaep_param coded_{};
};

// A result buffer of the interface: at least one byte, so an empty result is still memory.
unsigned char *result_buffer(int32_t n) { return static_cast<unsigned char *>(KestaPKICryptoAllocMemory(n > 0 ? n : 1)); }

// Encryption on the chosen device with the key held there (steps 3 and 4).
int32_t encrypt_on(KESTA_PKI_DEVICE device, KESTA_PKI_PUBLICKEY key, int32_t bits, int32_t id, const void *param,
                   const unsigned char *data, int32_t length, unsigned char **out, int32_t *out_length)
{
    auto encrypt = PublicKeyFunctions(key).DevicePublicKeyEncrypt;
    if (!encrypt) return KESTA_PKI_E_NOT_SUPPORTED;
    if (IsAlgorithmSupported(device, id, bits, KESTA_PKI_OP_ENCRYPT, param)) {
        return ReadDriverBlob(
            [&](unsigned char *buffer, int32_t capacity, int32_t *n) {
                return encrypt(key->key, id, param, data, length, buffer, capacity, n);
            },
            out, out_length);
    }
    if (!pads_in_library(id) || !IsAlgorithmSupported(device, KESTA_PKI_ENC_RSA_RAW, bits, KESTA_PKI_OP_ENCRYPT, param))
        return KESTA_PKI_E_NOT_SUPPORTED;
    if (bits <= 0 || bits > kMaxBits) return KESTA_PKI_FAIL;
    const int32_t k = (bits + 7) / 8;
    unsigned char *block = result_buffer(k);
    if (!block) return KESTA_PKI_E_NO_MEMORY;
    CodedOaep coded;
    bool encoded = id == KESTA_PKI_ENC_RSA_PKCS1
                       ? PadPkcs1Type2(block, k, data, length) == 1
                       : coded.From(static_cast<const kesta_pki_oaep_param *>(param)) &&
                             EncodeEmeOaep(block, k, coded.get(), data, length) == 1;
    int32_t rc = KESTA_PKI_FAIL;
    if (encoded) {
        rc = ReadDriverBlob(
            [&](unsigned char *buffer, int32_t capacity, int32_t *n) {
                // The raw operation gives exactly k bytes; the length call is answered here.
                *n = k;
                return buffer ? encrypt(key->key, KESTA_PKI_ENC_RSA_RAW, param, block, k, buffer, capacity, n)
                              : KESTA_PKI_OK;
            },
            out, out_length);
    }
    KestaPKICryptoFreeMemory(block);
    return rc;
}

// A call of DevicePrivateKeyDecrypt after which a -8 logs in once (prompt 8)
// and repeats it.
int32_t decrypt_two_calls(KESTA_PKI_KEYPAIR keypair, int32_t id, const void *param, const unsigned char *data,
                          int32_t length, unsigned char **out, int32_t *out_length)
{
    auto decrypt = keypair->device->driver->fn.DevicePrivateKeyDecrypt;
    return ReadDriverBlob(
        [&](unsigned char *buffer, int32_t capacity, int32_t *n) {
            return RetryAfterLogin(keypair->device, KESTA_PKI_PROMPT_PRIVKEY_DECRYPT, [&] {
                *n = capacity;
                return decrypt(keypair->keypair, id, param, data, length, buffer, capacity, n);
            });
        },
        out, out_length);
}

// Raw RSA on the token, then the library's decoding of the block. Both
// decoders are constant time and fail in one way (0), whatever was wrong.
int32_t decrypt_raw(KESTA_PKI_KEYPAIR keypair, int32_t id, const void *param, const unsigned char *data,
                    int32_t length, unsigned char **out, int32_t *out_length)
{
    unsigned char *block = nullptr;
    int32_t n = 0;
    int32_t rc = decrypt_two_calls(keypair, KESTA_PKI_ENC_RSA_RAW, param, data, length, &block, &n);
    if (rc != KESTA_PKI_OK) return rc;
    int32_t message = -1;
    if (id == KESTA_PKI_ENC_RSA_PKCS1) {
        message = kesta::softdevice::Pkcs1Type2Decode(block, n);
        if (message >= 0) {
            *out = block;  // the message now starts the block
            *out_length = message;
            return KESTA_PKI_OK;
        }
    } else if (unsigned char *plain = result_buffer(n)) {
        message = kesta::softdevice::OaepDecode(block, static_cast<const kesta_pki_oaep_param *>(param), n, plain);
        if (message >= 0) {
            *out = plain;
            *out_length = message;
        } else {
            KestaPKICryptoFreeMemory(plain);
        }
    }
    KestaPKICryptoFreeMemory(block);  // the allocator wipes it
    return message >= 0 ? KESTA_PKI_OK : KESTA_PKI_FAIL;
}

// Decryption by a key provider (id 0x1000 or 0x2000 with the coded record).
int32_t decrypt_by_provider(KESTA_PKI_KEYPAIR keypair, int32_t id, const void *param, const unsigned char *data,
                            int32_t length, unsigned char **out, int32_t *out_length)
{
    CodedOaep coded;
    int32_t provider_id;
    if (id == KESTA_PKI_ENC_RSA_PKCS1) {
        provider_id = kProviderPkcs1;
    } else if (id == KESTA_PKI_ENC_RSA_OAEP) {
        if (!coded.From(static_cast<const kesta_pki_oaep_param *>(param))) return KESTA_PKI_FAIL;
        provider_id = kProviderOaep;
        param = coded.get();
    } else {
        return KESTA_PKI_FAIL;
    }
    int32_t rc = ReadDriverBlob(
        [&](unsigned char *buffer, int32_t capacity, int32_t *n) {
            *n = capacity;
            return kesta_crypto_privkey_decrypt(keypair, provider_id, param, data, length, buffer, n);
        },
        out, out_length);
    return rc == KESTA_PKI_OK || rc == KESTA_PKI_E_NO_MEMORY ? rc : KESTA_PKI_FAIL;
}

}  // namespace

}  // namespace kesta::devices

using namespace kesta::devices;

extern "C" {

KESTA_EXPORT int32_t KestaPKICryptoPublicKeyEncrypt(KESTA_PKI_PUBLICKEY publicKey, int32_t encryptionId,
                                                    const void *parameter, const unsigned char *data, int32_t length,
                                                    unsigned char **out, int32_t *outLength)
{
    if (!publicKey) return KESTA_PKI_E_NULL_HANDLE;
    if (length < 0 || (!data && length) || !out || !outLength) return KESTA_PKI_E_ARGUMENT;
    *out = nullptr;
    const int32_t bits = KestaPKICryptoGetPublicKeyBits(publicKey);
    if (!KeyTypeAllowsEncryption(KestaPKICryptoGetPublicKeyAlgorithm(publicKey), encryptionId)) return KESTA_PKI_FAIL;
    const int32_t sm3 = KESTA_PKI_HASH_SM3;
    parameter = sm2_default(encryptionId, parameter, &sm3);

    KESTA_PKI_DEVICE device = PublicKeyOperationDevice(publicKey);
    KESTA_PKI_PUBLICKEY key = publicKey, copy = nullptr;
    const bool has_entry = PublicKeyFunctions(publicKey).DevicePublicKeyEncrypt != nullptr;
    if (!has_entry || !IsAlgorithmSupported(device, encryptionId, bits, KESTA_PKI_OP_ENCRYPT, parameter)) {
        bool raw_here = has_entry && (pads_in_library(encryptionId) || encryptionId == KESTA_PKI_ENC_RSA_RAW) &&
                        IsAlgorithmSupported(device, KESTA_PKI_ENC_RSA_RAW, bits, KESTA_PKI_OP_ENCRYPT, parameter);
        if (!raw_here) {
            copy = PublicKeyToPseudoDevice(publicKey);
            if (!copy) return KESTA_PKI_FAIL;
            key = copy;
            device = KestaPKICryptoGetPseudoDevice();
        }
    }
    int32_t rc = encrypt_on(device, key, bits, encryptionId, parameter, data, length, out, outLength);
    KestaPKICryptoFreePublicKey(copy);
    if (rc != KESTA_PKI_OK) *out = nullptr;
    return rc;
}

KESTA_EXPORT int32_t KestaPKICryptoPrivateKeyDecrypt(KESTA_PKI_KEYPAIR keypair, int32_t encryptionId,
                                                     const void *parameter, const unsigned char *data, int32_t length,
                                                     unsigned char **out, int32_t *outLength)
{
    if (!keypair) return KESTA_PKI_E_NULL_HANDLE;
    if (length < 0 || (!data && length) || !out || !outLength) return KESTA_PKI_E_ARGUMENT;
    if (!(keypair->permitted & KESTA_PKI_KEYOP_DECRYPT)) return KESTA_PKI_E_NULL_HANDLE;
    *out = nullptr;
    if (keypair->kind != KESTA_PKI_KEYPAIR_DEVICE)
        return decrypt_by_provider(keypair, encryptionId, parameter, data, length, out, outLength);

    KESTA_PKI_DEVICE device = keypair->device;
    if (!device->driver->fn.DevicePrivateKeyDecrypt) return KESTA_PKI_E_NO_ENTRY_POINT;
    const int32_t bits = KestaPKICryptoGetKeypairBits(keypair);
    if (!KeyTypeAllowsEncryption(KestaPKICryptoGetKeypairAlgorithm(keypair), encryptionId)) return KESTA_PKI_FAIL;
    const int32_t sm3 = KESTA_PKI_HASH_SM3;
    parameter = sm2_default(encryptionId, parameter, &sm3);

    if (IsAlgorithmSupported(device, encryptionId, bits, KESTA_PKI_OP_DECRYPT, parameter))
        return decrypt_two_calls(keypair, encryptionId, parameter, data, length, out, outLength);
    if (!pads_in_library(encryptionId) ||
        !IsAlgorithmSupported(device, KESTA_PKI_ENC_RSA_RAW, bits, KESTA_PKI_OP_DECRYPT, nullptr))
        return KESTA_PKI_E_NOT_SUPPORTED;
    if (encryptionId == KESTA_PKI_ENC_RSA_OAEP && !parameter) return KESTA_PKI_FAIL;
    return decrypt_raw(keypair, encryptionId, parameter, data, length, out, outLength);
}

}  // extern "C"
