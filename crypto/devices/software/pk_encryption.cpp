// Public-key encryption and private-key decryption on the software device:
// raw RSA, and SM2 encryption with the ciphertext C1 || C2 || C3.
#include "softdevice.h"

#include "../hash_ids.h"

#include <cstring>
#include <vector>

namespace kesta::softdevice {

namespace {

// Hash of the parts in order through a hash handle of the device layer.
bool digest(int32_t hash_id, std::initializer_list<std::pair<const unsigned char *, int32_t>> parts, unsigned char *out)
{
    KESTA_PKI_HASH h = KestaPKICryptoGetHashHandle(hash_id);
    bool ok = h != nullptr;
    for (const auto &[data, length] : parts) ok = ok && KestaPKICryptoHashUpdate(h, data, length) == 1;
    unsigned char *value = nullptr;
    int32_t length = 0;
    ok = ok && KestaPKICryptoHashFinal(h, &value, &length) == 1;
    if (ok) std::memcpy(out, value, size_t(length));
    KestaPKICryptoFreeMemory(value);
    KestaPKICryptoFreeHash(h);
    return ok;
}

// The SM2 key derivation of z into klen bytes of out.
bool sm2_kdf(int32_t hash_id, const unsigned char *z, int32_t z_length, unsigned char *out, int32_t klen)
{
    return kesta::devices::CounterKdf(hash_id, z, z_length, nullptr, 0, out, klen);
}

bool all_zero(const unsigned char *t, int32_t length)
{
    unsigned char acc = 0;
    for (int32_t i = 0; i < length; ++i) acc |= t[i];
    return acc == 0;
}

// x || y of a point in c bytes each.
bool coordinates(const kesta_ecc_point *p, int32_t c, unsigned char *out)
{
    return kesta_biginteger_unsigned_tonbuf(p->x, out, c) == 1 && kesta_biginteger_unsigned_tonbuf(p->y, out + c, c) == 1;
}

struct PointFree {
    void operator()(kesta_ecc_point *p) const { kesta_ecc_freepoint(p); }
};
using Point = std::unique_ptr<kesta_ecc_point, PointFree>;

// One SM2 encryption into out (2c + 1 + mlen + L bytes); -1 asks for another k.
int sm2_encrypt_once(const kesta_ecc_pubkey *key, int32_t hash_id, const unsigned char *m, int32_t mlen,
                     unsigned char *out)
{
    const kesta_ecc_domainparameters *domain = key->domain;
    int32_t c = CurveBytes(domain);
    Big k(RandomScalar(domain->n));
    if (!k) return 0;
    Point c1(kesta_ecc_point_mul(domain, domain->G, k.get()));
    if (!c1) return 0;
    if (kesta_ecc_point_isinfinity(c1.get())) return -1;
    int64_t h = 1;
    if (domain->h && kesta_biginteger_getvalue(domain->h, &h) && h != 1) {
        Point s(kesta_ecc_point_mul_public(domain, key->point, domain->h));
        if (!s || kesta_ecc_point_isinfinity(s.get())) return 0;
    }
    Point kp(kesta_ecc_point_mul(domain, key->point, k.get()));
    if (!kp) return 0;
    if (kesta_ecc_point_isinfinity(kp.get())) return -1;
    std::vector<unsigned char> xy(size_t(2 * c));
    if (!coordinates(kp.get(), c, xy.data())) return 0;
    unsigned char *c2 = out + 2 * c + 1;
    if (!sm2_kdf(hash_id, xy.data(), 2 * c, c2, mlen)) return 0;
    if (all_zero(c2, mlen)) return -1;
    for (int32_t i = 0; i < mlen; ++i) c2[i] ^= m[i];
    out[0] = 0x04;
    if (!coordinates(c1.get(), c, out + 1)) return 0;
    bool ok = digest(hash_id, {{xy.data(), c}, {m, mlen}, {xy.data() + c, c}}, c2 + mlen);
    std::memset(xy.data(), 0, xy.size());
    return ok ? 1 : 0;
}

int32_t sm2_decrypt(const EcMaterial &key, int32_t hash_id, const unsigned char *in, int32_t inlen, unsigned char *out,
                    int32_t capacity, int32_t *out_length)
{
    const kesta_ecc_domainparameters *domain = key.pub->domain;
    int32_t c = CurveBytes(domain);
    if (in[0] != 0x04) return KESTA_PKI_FAIL;
    int32_t L = kesta::devices::HashLengthFromId(hash_id);
    if (L < 0 || inlen < L + 2 * c + 1) return KESTA_PKI_FAIL;
    int32_t mlen = inlen - L - 2 * c - 1;
    *out_length = mlen;
    if (capacity < mlen) return KESTA_PKI_E_BUFFER_TOO_SMALL;
    kesta_ecc_pubkey *c1 = kesta_ecc_newpubkeyfromocts(domain, in, 2 * c + 1);
    if (!c1) return KESTA_PKI_FAIL;
    Point shared(kesta_ecc_point_mul(domain, c1->point, key.d));
    kesta_ecc_freepubkey(c1);
    if (!shared || kesta_ecc_point_isinfinity(shared.get())) return KESTA_PKI_FAIL;
    std::vector<unsigned char> xy(size_t(2 * c));
    unsigned char u[64];
    bool ok = coordinates(shared.get(), c, xy.data()) && sm2_kdf(hash_id, xy.data(), 2 * c, out, mlen) &&
              !(mlen > 0 && all_zero(out, mlen));
    if (ok) {
        for (int32_t i = 0; i < mlen; ++i) out[i] ^= in[2 * c + 1 + i];
        ok = digest(hash_id, {{xy.data(), c}, {out, mlen}, {xy.data() + c, c}}, u);
        unsigned char diff = 0;
        for (int32_t i = 0; ok && i < L; ++i) diff |= u[i] ^ in[2 * c + 1 + mlen + i];
        ok = ok && diff == 0;
    }
    std::memset(xy.data(), 0, xy.size());
    if (!ok && mlen > 0) std::memset(out, 0, size_t(mlen));
    return ok ? KESTA_PKI_OK : KESTA_PKI_FAIL;
}

}  // namespace

int32_t DevicePublicKeyEncrypt(kesta_drv_publickey *handle, int32_t id, const void *param, const unsigned char *in,
                               int32_t inlen, unsigned char *out, int32_t capacity, int32_t *out_length)
{
    auto *key = reinterpret_cast<PublicKey *>(handle);
    if (!key) return KESTA_PKI_E_NULL_HANDLE;
    if (inlen < 0 || (!in && inlen > 0) || !out_length) return KESTA_PKI_FAIL;
    if (key->key_type == KESTA_PKI_KEY_RSA || key->key_type == KESTA_PKI_KEY_RSA_OAEP) {
        if (id != KESTA_PKI_ENC_RSA_RAW) return KESTA_PKI_E_NOT_SUPPORTED;
        int32_t k = (kesta_biginteger_getbitcount(key->rsa->n) + 7) / 8;
        *out_length = k;
        if (inlen != k) return KESTA_PKI_FAIL;
        if (!out) return KESTA_PKI_OK;
        if (capacity < k) return KESTA_PKI_E_BUFFER_TOO_SMALL;
        kesta_crypto_rsactx *ctx = kesta_crypto_rsactx_new(key->rsa, KESTA_RSACTX_ENCRYPT_RAW, nullptr);
        int32_t length = k;
        int ok = ctx ? kesta_crypto_rsa_encrypt(ctx, in, inlen, out, &length) : 0;
        kesta_crypto_rsactx_free(ctx);
        return ok == 1 ? KESTA_PKI_OK : KESTA_PKI_FAIL;
    }
    if (key->key_type == KESTA_PKI_KEY_EC) {
        if (id == KESTA_PKI_ENC_EC_DEVICE) return KESTA_PKI_E_NOT_SUPPORTED;
        if (id != KESTA_PKI_ENC_SM2 || !param) return KESTA_PKI_FAIL;
        int32_t hash_id = *static_cast<const int32_t *>(param);
        int32_t L = kesta::devices::HashLengthFromId(hash_id);
        if (L < 0) return KESTA_PKI_FAIL;
        int32_t c = CurveBytes(key->ec->domain);
        *out_length = L + 2 * c + inlen + 1;
        if (!out) return KESTA_PKI_OK;
        if (capacity < *out_length) return KESTA_PKI_E_BUFFER_TOO_SMALL;
        if (!in || inlen == 0) return KESTA_PKI_FAIL;
        int step;
        while ((step = sm2_encrypt_once(key->ec, hash_id, in, inlen, out)) < 0) {}
        return step == 1 ? KESTA_PKI_OK : KESTA_PKI_FAIL;
    }
    return KESTA_PKI_FAIL;
}

int32_t DevicePrivateKeyDecrypt(kesta_drv_keypair *handle, int32_t id, const void *param, const unsigned char *in,
                                int32_t inlen, unsigned char *out, int32_t capacity, int32_t *out_length)
{
    if (!handle) return KESTA_PKI_E_NULL_HANDLE;
    if (!in || inlen <= 0 || !out_length) return KESTA_PKI_E_ARGUMENT;
    return WithKeypair(handle, [&](const Keypair &k) -> int32_t {
        if (k.key_type == KESTA_PKI_KEY_RSA || k.key_type == KESTA_PKI_KEY_RSA_OAEP) {
            if (id != KESTA_PKI_ENC_RSA_RAW) return KESTA_PKI_E_NOT_SUPPORTED;
            int32_t size = (k.bits + 7) / 8;
            *out_length = size;
            if (!out) return KESTA_PKI_OK;
            if (inlen != size || (kesta_biginteger_getbitcount(k.rsa.crt.n) + 7) / 8 != size) return KESTA_PKI_FAIL;
            if (capacity < size) return KESTA_PKI_E_BUFFER_TOO_SMALL;
            return RsaPrivateOperation(&k.rsa.priv, in, out) == 1 ? KESTA_PKI_OK : KESTA_PKI_FAIL;
        }
        if (k.key_type == KESTA_PKI_KEY_EC) {
            if (id == KESTA_PKI_ENC_EC_DEVICE) return KESTA_PKI_E_NOT_SUPPORTED;
            if (id != KESTA_PKI_ENC_SM2 || !param) return KESTA_PKI_FAIL;
            if (!out) {
                *out_length = inlen;
                return KESTA_PKI_OK;
            }
            return sm2_decrypt(k.ec, *static_cast<const int32_t *>(param), in, inlen, out, capacity, out_length);
        }
        return KESTA_PKI_E_NOT_SUPPORTED;
    });
}

}  // namespace kesta::softdevice
