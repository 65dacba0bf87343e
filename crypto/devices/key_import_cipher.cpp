// A cipher opened on a session key that arrives wrapped for a key pair: the
// key is unwrapped into memory when the token (or key provider) can decrypt
// it, or unwrapped inside the token when its driver can open the cipher
// there, so that the key never leaves it. A session key in memory is wiped
// on every path.
#include "cipher_objects.h"
#include "keypairs.h"
#include "objects.h"

namespace {

using namespace kesta::devices;

// Ids whose cipher exists only on tokens (SSF33 and SM1 in every mode).
bool token_only(int32_t cipher_id)
{
    return cipher_id >= KESTA_PKI_CIPHER_SSF33_ECB && cipher_id <= KESTA_PKI_CIPHER_SM1_CTR;
}

// The session key, unwrapped into memory, wiped and freed when it goes.
struct SessionKey {
    unsigned char *data = nullptr;
    int32_t length = 0;
    ~SessionKey() { KestaPKICryptoFreeMemory(data); }  // library memory is wiped when freed
    int32_t unwrap(KESTA_PKI_KEYPAIR keypair, int32_t id, const void *param, const unsigned char *wrapped,
                   int32_t wrapped_length)
    {
        return KestaPKICryptoPrivateKeyDecrypt(keypair, id, param, wrapped, wrapped_length, &data, &length);
    }
};

int32_t give(KESTA_PKI_CIPHER cipher, KESTA_PKI_CIPHER *out)
{
    *out = cipher;
    return cipher ? KESTA_PKI_OK : KESTA_PKI_FAIL;
}

// The driver's unwrap-and-open of cipher_id, after one log-in (prompt 8)
// when the token answers -8; the driver cipher goes into a handle.
int32_t open_in_token(KESTA_PKI_KEYPAIR keypair, int32_t id, const void *param, const unsigned char *wrapped,
                      int32_t wrapped_length, int32_t encrypt, int32_t mode, int32_t cipher_id,
                      int32_t driver_cipher_id, const void *cipher_param, KESTA_PKI_CIPHER *out)
{
    KESTA_PKI_DEVICE device = keypair->device;
    const kesta_device_functions &f = device->driver->fn;
    const int32_t driver_encrypt = mode == kEmulatedCtr ? 1 : encrypt;
    const void *driver_param = mode == kDriverMode ? cipher_param : nullptr;
    kesta_drv_cipher *cipher = nullptr;
    int32_t rc = RetryAfterLogin(device, KESTA_PKI_PROMPT_PRIVKEY_DECRYPT, [&] {
        return f.DeviceImportKeyAndNewCipher(keypair->keypair, id, param, wrapped, wrapped_length, driver_encrypt,
                                             driver_cipher_id, driver_param, &cipher);
    });
    if (rc != KESTA_PKI_OK) return rc;
    // The key stays in the token, so its length is what the id fixes, if anything.
    KESTA_PKI_CIPHER handle =
        NewCipherHandle(mode, device, cipher, kesta_crypto_cipher_blocksize(cipher_id),
                        mode == kDriverMode ? nullptr : cipher_param, cipher_id, CipherKeyLengthFromId(cipher_id),
                        encrypt);
    if (!handle) ReleaseDriverCipher(f, cipher);
    return give(handle, out);
}

// The cipher on a key in memory: on the key pair's device (which falls back
// to the software device itself), else on any device that runs it.
KESTA_PKI_CIPHER open_in_memory(KESTA_PKI_DEVICE device, int32_t encrypt, int32_t cipher_id, const SessionKey &key,
                                const void *cipher_param)
{
    KESTA_PKI_CIPHER c =
        device ? KestaPKICryptoNewCipher(device, encrypt, cipher_id, key.data, key.length, cipher_param) : nullptr;
    return c ? c : KestaPKICryptoGetCipherHandle(encrypt, cipher_id, key.data, key.length, cipher_param);
}

}  // namespace

namespace kesta::devices {

int32_t CipherKeyLengthFromId(int32_t cipher_id)
{
    switch (cipher_id) {
    case KESTA_PKI_CIPHER_DES_ECB:
    case KESTA_PKI_CIPHER_DES_CBC: return 8;
    case KESTA_PKI_CIPHER_SSF33_ECB:
    case KESTA_PKI_CIPHER_SSF33_CBC:
    case KESTA_PKI_CIPHER_SSF33_CTR:
    case KESTA_PKI_CIPHER_SM1_ECB:
    case KESTA_PKI_CIPHER_SM1_CBC:
    case KESTA_PKI_CIPHER_SM1_CTR:
    case KESTA_PKI_CIPHER_SM4_ECB:
    case KESTA_PKI_CIPHER_SM4_CBC:
    case KESTA_PKI_CIPHER_SM4_CTR: return 16;
    default: return -1;
    }
}

}  // namespace kesta::devices

extern "C" {

KESTA_EXPORT int32_t KestaPKICryptoImportKeyAndNewCipher(KESTA_PKI_KEYPAIR keypair, int32_t encryptionId,
                                                         const void *encryptionParameter,
                                                         const unsigned char *wrappedKey, int32_t wrappedLength,
                                                         int32_t encrypt, int32_t cipherId,
                                                         const void *cipherParameter, KESTA_PKI_CIPHER *out)
{
    if (out) *out = nullptr;
    if (!keypair) return KESTA_PKI_E_NULL_HANDLE;
    if (!wrappedKey || wrappedLength <= 0 || !out) return KESTA_PKI_E_ARGUMENT;
    if (kesta_crypto_cipher_blocksize(cipherId) < 1) return KESTA_PKI_FAIL;
    if (!(keypair->permitted & KESTA_PKI_KEYOP_DECRYPT)) return KESTA_PKI_E_NULL_HANDLE;

    if (keypair->kind != KESTA_PKI_KEYPAIR_DEVICE) {
        SessionKey key;
        int32_t rc = key.unwrap(keypair, encryptionId, encryptionParameter, wrappedKey, wrappedLength);
        if (rc != KESTA_PKI_OK) return rc;
        return give(open_in_memory(nullptr, encrypt, cipherId, key, cipherParameter), out);
    }

    KESTA_PKI_DEVICE device = keypair->device;
    const kesta_device_functions &f = device->driver->fn;
    const int32_t sm3 = KESTA_PKI_HASH_SM3;
    if (encryptionId == KESTA_PKI_ENC_SM2 && !encryptionParameter) encryptionParameter = &sm3;

    // Into memory first, when the token can decrypt; a token-only cipher
    // then needs the token to take the key back for that cipher.
    if (f.DevicePrivateKeyDecrypt) {
        SessionKey key;
        int32_t rc = key.unwrap(keypair, encryptionId, encryptionParameter, wrappedKey, wrappedLength);
        if (rc == KESTA_PKI_E_NOT_LOGGED_IN || rc == KESTA_PKI_E_CANCELLED) return rc;
        if (rc == KESTA_PKI_OK) {
            if (!token_only(cipherId))
                return give(KestaPKICryptoNewCipher(device, encrypt, cipherId, key.data, key.length, cipherParameter),
                            out);
            if (f.DeviceIsSupportedAlgorithm2 &&
                f.DeviceIsSupportedAlgorithm2(device->device, cipherId, key.length * 8, KESTA_PKI_OP_DECRYPT,
                                              cipherParameter))
                return give(KestaPKICryptoNewCipher(device, encrypt, cipherId, key.data, key.length, cipherParameter),
                            out);
        }
    }

    // Inside the token: the cipher id itself, or the ECB base of a mode the
    // library may chain over it.
    if (f.DeviceImportKeyAndNewCipher && f.DeviceIsSupportedAlgorithm2) {
        const int32_t operation = encrypt ? KESTA_PKI_OP_IMPORTKEY_ENCRYPT : KESTA_PKI_OP_IMPORTKEY_DECRYPT;
        kesta_pki_unwrap_param unwrap{encryptionId, encryptionParameter, cipherParameter};
        if (f.DeviceIsSupportedAlgorithm2(device->device, cipherId, 0, operation, &unwrap))
            return open_in_token(keypair, encryptionId, encryptionParameter, wrappedKey, wrappedLength, encrypt,
                                 kDriverMode, cipherId, cipherId, cipherParameter, out);
        int32_t mode = 0;
        const int32_t base = kesta_crypto_cipher_ecbbase(cipherId, &mode);
        const bool permitted = (mode == kEmulatedCbc && device->ecb2cbc) || (mode == kEmulatedCtr && device->ecb2ctr);
        unwrap.cipher_param = nullptr;
        if (base >= 0 && permitted &&
            f.DeviceIsSupportedAlgorithm2(device->device, base, 0,
                                          mode == kEmulatedCtr ? KESTA_PKI_OP_IMPORTKEY_ENCRYPT : operation, &unwrap))
            return open_in_token(keypair, encryptionId, encryptionParameter, wrappedKey, wrappedLength, encrypt, mode,
                                 cipherId, base, cipherParameter, out);
    }

    SessionKey key;
    int32_t rc = key.unwrap(keypair, encryptionId, encryptionParameter, wrappedKey, wrappedLength);
    if (rc != KESTA_PKI_OK) return rc;
    return give(open_in_memory(device, encrypt, cipherId, key, cipherParameter), out);
}

}  // extern "C"
