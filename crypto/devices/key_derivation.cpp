// Key derivation by KDF id: PBKDF1, PBKDF2, the PKCS #12 derivation and the
// X9.42 derivation over the library's hash methods, and the X9.63 counter KDF
// over the device layer's hash handles (which the software device's SM2
// operations share).
#include "devices.h"
#include "hash_ids.h"

#include <cstring>

namespace kesta::devices {

namespace {

// One block: Hash(secret || counter || info) into block.
bool counter_block(int32_t hash_id, const unsigned char *secret, int32_t secret_length, uint32_t counter,
                   const unsigned char *info, int32_t info_length, unsigned char *block, int32_t size)
{
    const unsigned char ct[4] = {static_cast<unsigned char>(counter >> 24), static_cast<unsigned char>(counter >> 16),
                                 static_cast<unsigned char>(counter >> 8), static_cast<unsigned char>(counter)};
    KESTA_PKI_HASH h = KestaPKICryptoGetHashHandle(hash_id);
    unsigned char *digest = nullptr;
    int32_t length = 0;
    bool ok = h && KestaPKICryptoHashUpdate(h, secret, secret_length) == KESTA_PKI_OK &&
              KestaPKICryptoHashUpdate(h, ct, 4) == KESTA_PKI_OK &&
              (info_length == 0 || KestaPKICryptoHashUpdate(h, info, info_length) == KESTA_PKI_OK) &&
              KestaPKICryptoHashFinal(h, &digest, &length) == KESTA_PKI_OK && length == size;
    if (ok) std::memcpy(block, digest, size_t(size));
    if (digest) kesta_cleanse(digest, size_t(length));
    KestaPKICryptoFreeMemory(digest);
    KestaPKICryptoFreeHash(h);
    return ok;
}

bool derive(int32_t id, const void *param, const unsigned char *secret, int32_t secret_length, int32_t length,
            unsigned char *out)
{
    const int32_t hash_id = *static_cast<const int32_t *>(param);
    const kesta_hash_method *method = HashMethodFromId(hash_id);
    switch (id) {
    case KESTA_PKI_KDF_PBKDF1:
    case KESTA_PKI_KDF_PBKDF2: {
        auto *p = static_cast<const kesta_pki_pbkdf_param *>(param);
        auto kdf = id == KESTA_PKI_KDF_PBKDF1 ? kesta_crypto_pbkdf1 : kesta_crypto_pbkdf2_hmac;
        return kdf(method, secret, secret_length, p->salt, p->salt_length, p->iterations, length, out) == 1;
    }
    case KESTA_PKI_KDF_PKCS12: {
        auto *p = static_cast<const kesta_pki_pkcs12_kdf_param *>(param);
        kesta_ustring *password = nullptr;
        if (secret_length > 0) {
            password = kesta_ustring_newutf8(reinterpret_cast<const char *>(secret), secret_length);
            if (!password) return false;
        }
        bool ok = kesta_crypto_pkcs12_kdf(method, password, p->diversifier, p->salt, p->salt_length, p->iterations,
                                          p->flags, length, out) == 1;
        kesta_ustring_free(password);
        return ok;
    }
    case KESTA_PKI_KDF_X942: {
        auto *p = static_cast<const kesta_pki_x942_kdf_param *>(param);
        kesta_biginteger *zz = kesta_biginteger_newunsigneddata(secret, secret_length);
        bool ok = zz && kesta_crypto_dh_kdf(method, zz, secret_length, p->key_wrap_oid, p->party_a_info,
                                            p->party_a_length, length, out) == 1;
        kesta_biginteger_free(zz);
        return ok;
    }
    default: {
        auto *p = static_cast<const kesta_pki_counter_kdf_param *>(param);
        if (p->shared_info_length < 0 || (!p->shared_info && p->shared_info_length != 0)) return false;
        return CounterKdf(hash_id, secret, secret_length, p->shared_info, p->shared_info_length, out, length);
    }
    }
}

}  // namespace

bool CounterKdf(int32_t hash_id, const unsigned char *secret, int32_t secret_length, const unsigned char *info,
                int32_t info_length, unsigned char *out, int32_t length)
{
    int32_t size = HashLengthFromId(hash_id);
    if (size <= 0 || size > 64) return false;
    unsigned char block[64];
    bool ok = true;
    for (uint32_t counter = 1; ok && length > 0; ++counter) {
        ok = counter_block(hash_id, secret, secret_length, counter, info, info_length, block, size);
        int32_t n = length < size ? length : size;
        if (ok) std::memcpy(out, block, size_t(n));
        out += n;
        length -= n;
    }
    kesta_cleanse(block, sizeof block);
    return ok;
}

}  // namespace kesta::devices

extern "C" KESTA_EXPORT int32_t KestaPKIKDF(int32_t kdfId, const void *param, const unsigned char *secret,
                                            int32_t secretLength, int32_t outLength, unsigned char *out)
{
    if (secretLength < 0 || (!secret && secretLength != 0) || outLength <= 0 || !out || !param ||
        kdfId < KESTA_PKI_KDF_PBKDF1 || kdfId > KESTA_PKI_KDF_COUNTER)
        return KESTA_PKI_E_ARGUMENT;
    if (kdfId != KESTA_PKI_KDF_COUNTER && !kesta::devices::HashMethodFromId(*static_cast<const int32_t *>(param)))
        return KESTA_PKI_E_ARGUMENT;
    return kesta::devices::derive(kdfId, param, secret, secretLength, outLength, out) ? KESTA_PKI_OK
                                                                                      : KESTA_PKI_FAIL;
}
