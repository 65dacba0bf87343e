// Signing and verification on the software device: raw RSA through the
// blinded CRT operation; DSA, ECDSA and SM2 with nonces drawn without bias,
// k*G through the constant-time ladder and inverses of secrets by Fermat's
// little theorem in constant-time exponentiation.
#include "softdevice.h"

#include <cstring>
#include <vector>

namespace kesta::softdevice {

namespace {

struct Signature {
    Big r, s;
};

// a^-1 mod the prime p for a secret a.
Big secret_inverse(const kesta_biginteger *a, const kesta_biginteger *p)
{
    Big two(kesta_biginteger_new(2));
    Big exponent(two ? kesta_biginteger_sub(p, two.get()) : nullptr);
    return Big(exponent ? kesta_biginteger_expmod_sec(a, exponent.get(), p) : nullptr);
}

Big leading_bytes(const unsigned char *data, int32_t length, int32_t limit)
{
    return Big(kesta_biginteger_newunsigneddata(data, length < limit ? length : limit));
}

bool is_zero(const kesta_biginteger *a) { return kesta_biginteger_getsign(a) == 0; }

// One ECDSA or SM2 signature; 0 fails, -1 asks for another nonce.
int ec_sign_once(const EcMaterial &key, bool sm2, const unsigned char *data, int32_t length, Signature *out)
{
    const kesta_ecc_domainparameters *domain = key.pub->domain;
    const kesta_biginteger *n = domain->n;
    Big k(RandomScalar(n));
    if (!k) return 0;
    kesta_ecc_point *R = kesta_ecc_point_mul(domain, domain->G, k.get());
    if (!R) return 0;
    bool infinity = kesta_ecc_point_isinfinity(R);
    Big x(infinity ? nullptr : kesta_biginteger_dup(R->x));
    kesta_ecc_freepoint(R);
    if (infinity) return -1;
    if (!x) return 0;
    if (!sm2) {
        bool wapi = std::strcmp(domain->name, "WAPI") == 0;
        Big e = leading_bytes(data, length, wapi ? length : CurveBytes(domain));
        Big r(e ? kesta_biginteger_mod(x.get(), n) : nullptr);
        if (!r) return 0;
        if (is_zero(r.get())) return -1;
        Big k_inv = secret_inverse(k.get(), n);
        Big dr(k_inv ? kesta_biginteger_mulmod(key.d, r.get(), n) : nullptr);
        Big sum(dr ? kesta_biginteger_addmod(e.get(), dr.get(), n) : nullptr);
        Big s(sum ? kesta_biginteger_mulmod(k_inv.get(), sum.get(), n) : nullptr);
        if (!s) return 0;
        if (is_zero(s.get())) return -1;
        *out = {std::move(r), std::move(s)};
        return 1;
    }
    Big e(kesta_biginteger_newunsigneddata(data, length));
    Big r(e ? kesta_biginteger_addmod(e.get(), x.get(), n) : nullptr);
    Big rk(r ? kesta_biginteger_add(r.get(), k.get()) : nullptr);
    if (!rk) return 0;
    if (is_zero(r.get()) || kesta_biginteger_cmp(rk.get(), n) == 0) return -1;
    Big one(kesta_biginteger_new(1));
    Big d1(one ? kesta_biginteger_addmod(key.d, one.get(), n) : nullptr);
    if (!d1 || is_zero(d1.get())) return 0;
    Big d1_inv = secret_inverse(d1.get(), n);
    Big rd(d1_inv ? kesta_biginteger_mulmod(r.get(), key.d, n) : nullptr);
    Big diff(rd ? kesta_biginteger_submod(k.get(), rd.get(), n) : nullptr);
    Big s(diff ? kesta_biginteger_mulmod(d1_inv.get(), diff.get(), n) : nullptr);
    if (!s) return 0;
    if (is_zero(s.get())) return -1;
    *out = {std::move(r), std::move(s)};
    return 1;
}

// One DSA signature; 0 fails, -1 asks for another nonce.
int dsa_sign_once(const kesta_crypto_dsakey &key, const unsigned char *data, int32_t length, Signature *out)
{
    Big k(RandomScalar(key.q));
    if (!k) return 0;
    Big gk(kesta_biginteger_expmod_sec(key.g, k.get(), key.p));
    Big r(gk ? kesta_biginteger_mod(gk.get(), key.q) : nullptr);
    if (!r) return 0;
    if (is_zero(r.get())) return -1;
    Big e = leading_bytes(data, length, (kesta_biginteger_getbitcount(key.q) + 7) / 8);
    Big xr(e ? kesta_biginteger_mulmod(key.x, r.get(), key.q) : nullptr);
    Big sum(xr ? kesta_biginteger_addmod(e.get(), xr.get(), key.q) : nullptr);
    Big k_inv(sum ? secret_inverse(k.get(), key.q) : nullptr);
    Big s(k_inv ? kesta_biginteger_mulmod(k_inv.get(), sum.get(), key.q) : nullptr);
    if (!s) return 0;
    if (is_zero(s.get())) return -1;
    *out = {std::move(r), std::move(s)};
    return 1;
}

// The DER Dss-Sig-Value of r and s under the buffer rule.
int32_t encode_signature(const Signature &sig, unsigned char *buffer, int32_t capacity, int32_t *length)
{
    unsigned char *r = nullptr, *s = nullptr, *der = nullptr;
    int32_t r_length = 0, s_length = 0, der_length = 0;
    int32_t rc = KESTA_PKI_FAIL;
    if (kesta_biginteger_unsigned_getdata(sig.r.get(), &r, &r_length) == 1 &&
        kesta_biginteger_unsigned_getdata(sig.s.get(), &s, &s_length) == 1 &&
        KestaPKICryptoEncodeECCSignature(r, r_length, s, s_length, &der, &der_length) == 1) {
        *length = der_length;
        rc = KESTA_PKI_E_BUFFER_TOO_SMALL;
        if (capacity >= der_length) {
            std::memcpy(buffer, der, size_t(der_length));
            rc = KESTA_PKI_OK;
        }
    }
    kesta_free(r);
    kesta_free(s);
    kesta_free(der);
    return rc;
}

int32_t sign_rsa(const Keypair &k, int32_t id, const unsigned char *data, int32_t length, unsigned char *buffer,
                 int32_t capacity, int32_t *out_length)
{
    if (id != KESTA_PKI_DEVSIGN_RSA_RAW) return KESTA_PKI_E_NOT_SUPPORTED;
    int32_t size = (k.bits + 7) / 8;
    if (length != size) return KESTA_PKI_FAIL;
    *out_length = size;
    if (!buffer) return KESTA_PKI_OK;
    if (capacity < size) return KESTA_PKI_E_BUFFER_TOO_SMALL;
    // The modulus may have fewer bits than the key records; the operation works in its own length.
    int32_t modulus = (kesta_biginteger_getbitcount(k.rsa.crt.n) + 7) / 8;
    if (modulus != size) return KESTA_PKI_FAIL;
    return RsaPrivateOperation(&k.rsa.priv, data, buffer) == 1 ? KESTA_PKI_OK : KESTA_PKI_FAIL;
}

}  // namespace

int32_t DeviceSign(kesta_drv_keypair *handle, int32_t id, const void *, const unsigned char *data, int32_t length,
                   unsigned char *buffer, int32_t capacity, int32_t *out_length)
{
    if (!handle) return KESTA_PKI_E_NULL_HANDLE;
    if (length < 0 || (!data && length > 0) || !out_length) return KESTA_PKI_E_ARGUMENT;
    Signature sig;
    int32_t rc = WithKeypair(handle, [&](const Keypair &k) -> int32_t {
        if (k.key_type == KESTA_PKI_KEY_RSA || k.key_type == KESTA_PKI_KEY_RSA_PSS)
            return sign_rsa(k, id, data, length, buffer, capacity, out_length);
        int step;
        if (k.key_type == KESTA_PKI_KEY_DSA) {
            if (id != KESTA_PKI_DEVSIGN_DSA) return KESTA_PKI_FAIL;
            if (!buffer) {
                *out_length = 2 * ((kesta_biginteger_getbitcount(k.dsa->q) + 7) / 8) + 32;
                return KESTA_PKI_OK;
            }
            while ((step = dsa_sign_once(*k.dsa, data, length, &sig)) < 0) {}
        } else if (k.key_type == KESTA_PKI_KEY_EC) {
            if (id != KESTA_PKI_DEVSIGN_ECDSA && id != KESTA_PKI_DEVSIGN_SM2) return KESTA_PKI_FAIL;
            if (!buffer) {
                *out_length = 2 * CurveBytes(k.ec.pub->domain) + 32;
                return KESTA_PKI_OK;
            }
            bool sm2 = id == KESTA_PKI_DEVSIGN_SM2;
            while ((step = ec_sign_once(k.ec, sm2, data, length, &sig)) < 0) {}
        } else {
            return KESTA_PKI_E_NOT_SUPPORTED;
        }
        return step == 1 ? 2 : KESTA_PKI_FAIL;  // 2: encode after the lock is released
    });
    return rc == 2 ? encode_signature(sig, buffer, capacity, out_length) : rc;
}

int32_t DeviceVerify(kesta_drv_publickey *handle, int32_t id, const void *param, const unsigned char *data,
                     int32_t length, const unsigned char *signature, int32_t signature_length)
{
    auto *key = reinterpret_cast<PublicKey *>(handle);
    if (!key) return KESTA_PKI_E_NULL_HANDLE;
    if (length < 0 || (!data && length > 0) || !signature || signature_length < 0) return KESTA_PKI_FAIL;
    switch (key->key_type) {
    case KESTA_PKI_KEY_RSA:
    case KESTA_PKI_KEY_RSA_PSS: {
        if (key->key_type == KESTA_PKI_KEY_RSA && id == KESTA_PKI_DEVSIGN_RSA_RAW) return KESTA_PKI_E_NOT_SUPPORTED;
        bool pss = id == KESTA_PKI_DEVSIGN_RSA_PSS;
        if (!pss && (id != KESTA_PKI_DEVSIGN_RSA_PKCS1 || key->key_type != KESTA_PKI_KEY_RSA)) return KESTA_PKI_FAIL;
        if (signature_length != (DeviceGetPublicKeyBits(handle) + 7) / 8) return KESTA_PKI_FAIL;
        kesta_pki_pss_param coded{};
        const void *context_param = param;
        if (pss && param) {
            auto *record = static_cast<const kesta_pki_pss_param *>(param);
            int32_t code = kesta_crypto_hash_code(record->hash);
            if (code < 0 || record->mgf1 < 1 || record->mgf1 > 5) return KESTA_PKI_FAIL;
            coded = {record->mgf1, record->salt_length, code};
            context_param = &coded;
        }
        kesta_crypto_rsactx *ctx = kesta_crypto_rsactx_new(
            key->rsa, pss ? KESTA_RSACTX_VERIFY_PSS_HASH : KESTA_RSACTX_VERIFY_PKCS1_PAYLOAD, context_param);
        int ok = ctx ? kesta_crypto_rsa_verifyex(ctx, data, length, signature, signature_length) : 0;
        kesta_crypto_rsactx_free(ctx);
        return ok == 1 ? KESTA_PKI_OK : KESTA_PKI_FAIL;
    }
    case KESTA_PKI_KEY_DSA: {
        if (id != KESTA_PKI_DEVSIGN_DSA) return KESTA_PKI_FAIL;
        const kesta_hash_method *hash = length == 20   ? kesta_crypto_hash_method_byid(KESTA_PKI_HASH_SHA1)
                                        : length == 28 ? kesta_crypto_hash_method_byid(KESTA_PKI_HASH_SHA224)
                                        : length == 32 ? kesta_crypto_hash_method_byid(KESTA_PKI_HASH_SHA256)
                                                       : nullptr;
        kesta_crypto_dsactx *ctx = hash ? kesta_crypto_dsactx_new(key->dsa, hash) : nullptr;
        int ok = ctx ? kesta_crypto_dsa_verifyhash(ctx, data, length, signature, signature_length) : 0;
        kesta_crypto_dsactx_free(ctx);
        return ok == 1 ? KESTA_PKI_OK : KESTA_PKI_FAIL;
    }
    case KESTA_PKI_KEY_EC:
        if (id == KESTA_PKI_DEVSIGN_ECDSA)
            return kesta_ecc_ecdsa_verifyhashex(key->ec, data, length, signature, signature_length) == 1 ? 1 : 0;
        if (id == KESTA_PKI_DEVSIGN_SM2)
            return kesta_ecc_sm2_verifyhashex(key->ec, data, length, signature, signature_length) == 1 ? 1 : 0;
        return KESTA_PKI_FAIL;
    default:
        return KESTA_PKI_FAIL;
    }
}

}  // namespace kesta::softdevice
