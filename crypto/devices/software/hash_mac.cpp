// Hash and MAC objects of the software device, and its support query: HMAC
// through the library's HMAC objects, the SSL 3.0 MAC as two hash objects.
#include "softdevice.h"

#include <cstring>
#include <new>

namespace kesta::softdevice {

namespace {

struct HashObject {
    int32_t hash_id;
    kesta_crypto_hash_handle *hash;
};

// An SSL 3.0 MAC keeps the inner and outer hashes; an HMAC its HMAC object.
struct MacObject {
    int32_t mac_id;
    kesta_crypto_hash_handle *hmac = nullptr;
    kesta_crypto_hash_handle *inner = nullptr;
    kesta_crypto_hash_handle *outer = nullptr;
};

struct MacAlgorithm {
    int32_t mac_id;
    int32_t hash_id;
    int32_t ssl3_pad;  // 0 for HMAC
};

constexpr MacAlgorithm kMacs[] = {
    {KESTA_PKI_MAC_HMAC_MD5, KESTA_PKI_HASH_MD5, 0},       {KESTA_PKI_MAC_HMAC_SHA1, KESTA_PKI_HASH_SHA1, 0},
    {KESTA_PKI_MAC_HMAC_SHA224, KESTA_PKI_HASH_SHA224, 0}, {KESTA_PKI_MAC_HMAC_SHA256, KESTA_PKI_HASH_SHA256, 0},
    {KESTA_PKI_MAC_HMAC_SHA384, KESTA_PKI_HASH_SHA384, 0}, {KESTA_PKI_MAC_HMAC_SHA512, KESTA_PKI_HASH_SHA512, 0},
    {KESTA_PKI_MAC_SSL3_MD5, KESTA_PKI_HASH_MD5, 48},      {KESTA_PKI_MAC_HMAC_SM3, KESTA_PKI_HASH_SM3, 0},
    {KESTA_PKI_MAC_SSL3_SHA1, KESTA_PKI_HASH_SHA1, 40},
};

const MacAlgorithm *mac_algorithm(int32_t mac_id)
{
    for (const auto &m : kMacs)
        if (m.mac_id == mac_id) return &m;
    return nullptr;
}

bool hash_id_known(int32_t id) { return kesta_crypto_hash_method_byid(id) != nullptr; }

// A hash object fed key || pad.
kesta_crypto_hash_handle *padded_hash(const kesta_hash_method *method, const unsigned char *key, int32_t key_length,
                                      unsigned char pad_byte, int32_t pad_length)
{
    unsigned char pad[48];
    std::memset(pad, pad_byte, sizeof pad);
    kesta_crypto_hash_handle *h = kesta_crypto_hash_new(method);
    if (h && (kesta_crypto_hash_update(h, key, key_length) != 1 || kesta_crypto_hash_update(h, pad, pad_length) != 1)) {
        kesta_crypto_hash_free(h);
        return nullptr;
    }
    return h;
}

int32_t update(kesta_crypto_hash_handle *h, const unsigned char *data, int32_t length, bool hmac)
{
    if (length < 0) return KESTA_PKI_E_ARGUMENT;
    if (length == 0) return KESTA_PKI_OK;
    if (!data) return KESTA_PKI_E_ARGUMENT;
    int ok = hmac ? kesta_crypto_hmac_update(h, data, length) : kesta_crypto_hash_update(h, data, length);
    return ok == 1 ? KESTA_PKI_OK : KESTA_PKI_FAIL;
}

// The buffer rule before the object is finished into buffer.
int32_t check_room(int32_t size, unsigned char *buffer, int32_t capacity, int32_t *length)
{
    *length = size;
    if (!buffer) return KESTA_PKI_OK;
    return capacity < size ? KESTA_PKI_E_BUFFER_TOO_SMALL : 2;  // 2: go on and write
}

}  // namespace

int32_t DeviceIsSupportedAlgorithm2(kesta_drv_device *, int32_t algorithm, int32_t bits, int32_t operation,
                                    const void *param)
{
    switch (operation) {
    case KESTA_PKI_OP_HASH:
        return hash_id_known(algorithm) ? 1 : 0;
    case KESTA_PKI_OP_MAC:
        return mac_algorithm(algorithm) ? 1 : 0;
    case KESTA_PKI_OP_ENCRYPT:
    case KESTA_PKI_OP_DECRYPT:
        if (algorithm == KESTA_PKI_ENC_RSA_RAW || CipherSupported(algorithm)) return 1;
        if (algorithm == KESTA_PKI_ENC_SM2 && param) {
            int32_t hash_id = *static_cast<const int32_t *>(param);
            return hash_id >= KESTA_PKI_HASH_MD5 && hash_id <= KESTA_PKI_HASH_SM3 ? 1 : 0;
        }
        return 0;
    case KESTA_PKI_OP_SIGN:
        return algorithm == KESTA_PKI_DEVSIGN_RSA_RAW || algorithm == KESTA_PKI_DEVSIGN_DSA ||
                       algorithm == KESTA_PKI_DEVSIGN_ECDSA || algorithm == KESTA_PKI_DEVSIGN_SM2
                   ? 1
                   : 0;
    case KESTA_PKI_OP_VERIFY:
        if (algorithm == KESTA_PKI_DEVSIGN_RSA_PSS) {
            auto *pss = static_cast<const kesta_pki_pss_param *>(param);
            return pss && pss->hash >= KESTA_PKI_HASH_SHA1 && pss->hash <= KESTA_PKI_HASH_SHA512 && pss->mgf1 >= 1 &&
                           pss->mgf1 <= 5
                       ? 1
                       : 0;
        }
        return algorithm == KESTA_PKI_DEVSIGN_RSA_PKCS1 || algorithm == KESTA_PKI_DEVSIGN_DSA ||
                       algorithm == KESTA_PKI_DEVSIGN_ECDSA || algorithm == KESTA_PKI_DEVSIGN_SM2
                   ? 1
                   : 0;
    case KESTA_PKI_OP_GENKEY:
        if (algorithm == KESTA_PKI_KEY_RSA) return bits >= 512 ? 1 : 0;
        if (algorithm == KESTA_PKI_KEY_EC && param) {
            int32_t curve = static_cast<const kesta_pki_ec_genparam *>(param)->curve;
            return curve >= 1 && curve <= 7 ? 1 : 0;
        }
        return 0;
    case KESTA_PKI_OP_AGREE:
        if (algorithm == KESTA_PKI_AGREE_DH) return 1;  // the entry itself then answers 0
        return algorithm == KESTA_PKI_AGREE_SM2 && param && hash_id_known(*static_cast<const int32_t *>(param)) ? 1
                                                                                                              : 0;
    default:
        return 0;
    }
}

kesta_drv_hash *DeviceNewHash(kesta_drv_device *, int32_t hash_id)
{
    const kesta_hash_method *method = kesta_crypto_hash_method_byid(hash_id);
    if (!method) return nullptr;
    auto *h = new (std::nothrow) HashObject{hash_id, kesta_crypto_hash_new(method)};
    if (h && !h->hash) {
        delete h;
        return nullptr;
    }
    return reinterpret_cast<kesta_drv_hash *>(h);
}

int32_t DeviceHashUpdate(kesta_drv_hash *hash, const unsigned char *data, int32_t length)
{
    if (!hash) return KESTA_PKI_E_NULL_HANDLE;
    return update(reinterpret_cast<HashObject *>(hash)->hash, data, length, false);
}

int32_t DeviceHashFinal(kesta_drv_hash *hash, unsigned char *buffer, int32_t capacity, int32_t *length)
{
    if (!hash) return KESTA_PKI_E_NULL_HANDLE;
    if (!length) return KESTA_PKI_E_ARGUMENT;
    auto *h = reinterpret_cast<HashObject *>(hash);
    int32_t rc = check_room(kesta_crypto_hash_gethashlength(h->hash), buffer, capacity, length);
    if (rc != 2) return rc;
    return kesta_crypto_hash_final(h->hash, buffer) == 1 ? KESTA_PKI_OK : KESTA_PKI_FAIL;
}

int32_t DeviceFreeHash(kesta_drv_hash *hash)
{
    auto *h = reinterpret_cast<HashObject *>(hash);
    if (h) kesta_crypto_hash_free(h->hash);
    delete h;
    return KESTA_PKI_OK;
}

int32_t DeviceDuplicateHash(kesta_drv_hash *hash, kesta_drv_hash **out)
{
    if (!out) return KESTA_PKI_E_ARGUMENT;
    if (!hash) return KESTA_PKI_E_NULL_HANDLE;
    auto *h = reinterpret_cast<HashObject *>(hash);
    auto *copy = new (std::nothrow) HashObject{h->hash_id, kesta_crypto_hash_dup(h->hash)};
    if (!copy || !copy->hash) {
        delete copy;
        return KESTA_PKI_FAIL;
    }
    *out = reinterpret_cast<kesta_drv_hash *>(copy);
    return KESTA_PKI_OK;
}

kesta_drv_mac *DeviceNewMac(kesta_drv_device *, int32_t mac_id, const unsigned char *key, int32_t key_length,
                            const void *)
{
    const MacAlgorithm *algorithm = mac_algorithm(mac_id);
    if (!key || key_length <= 0 || !algorithm) return nullptr;
    const kesta_hash_method *method = kesta_crypto_hash_method_byid(algorithm->hash_id);
    auto *m = new (std::nothrow) MacObject{mac_id};
    if (!m) return nullptr;
    if (algorithm->ssl3_pad) {
        m->inner = padded_hash(method, key, key_length, 0x36, algorithm->ssl3_pad);
        m->outer = padded_hash(method, key, key_length, 0x5C, algorithm->ssl3_pad);
    } else {
        m->hmac = kesta_crypto_hmac_new(method, key, key_length);
    }
    if (!m->hmac && (!m->inner || !m->outer)) {
        DeviceFreeMac(reinterpret_cast<kesta_drv_mac *>(m));
        return nullptr;
    }
    return reinterpret_cast<kesta_drv_mac *>(m);
}

int32_t DeviceMacUpdate(kesta_drv_mac *mac, const unsigned char *data, int32_t length)
{
    if (!mac) return KESTA_PKI_E_NULL_HANDLE;
    auto *m = reinterpret_cast<MacObject *>(mac);
    return m->hmac ? update(m->hmac, data, length, true) : update(m->inner, data, length, false);
}

int32_t DeviceMacFinal(kesta_drv_mac *mac, unsigned char *buffer, int32_t capacity, int32_t *length)
{
    if (!mac) return KESTA_PKI_E_NULL_HANDLE;
    if (!length) return KESTA_PKI_E_ARGUMENT;
    auto *m = reinterpret_cast<MacObject *>(mac);
    if (m->hmac) {
        int32_t rc = check_room(kesta_crypto_hmac_gethmaclength(m->hmac), buffer, capacity, length);
        if (rc != 2) return rc;
        return kesta_crypto_hmac_final(m->hmac, buffer) == 1 ? KESTA_PKI_OK : KESTA_PKI_FAIL;
    }
    int32_t size = kesta_crypto_hash_gethashlength(m->outer);
    int32_t rc = check_room(size, buffer, capacity, length);
    if (rc != 2) return rc;
    unsigned char inner[64];
    bool ok = kesta_crypto_hash_final(m->inner, inner) == 1 && kesta_crypto_hash_update(m->outer, inner, size) == 1 &&
              kesta_crypto_hash_final(m->outer, buffer) == 1;
    return ok ? KESTA_PKI_OK : KESTA_PKI_FAIL;
}

int32_t DeviceFreeMac(kesta_drv_mac *mac)
{
    auto *m = reinterpret_cast<MacObject *>(mac);
    if (!m) return KESTA_PKI_OK;
    kesta_crypto_hmac_free(m->hmac);
    kesta_crypto_hash_free(m->inner);
    kesta_crypto_hash_free(m->outer);
    delete m;
    return KESTA_PKI_OK;
}

}  // namespace kesta::softdevice
