/* ECDSA (FIPS 186-4, SEC 1) and SM2 (GM/T 0003.2) signature verification. */
#include "ecc_ops.h"
#include "pk_common.h"

#include <cstring>
#include <vector>

using kesta::pk::Bn;

namespace {

/* 0 < v < n */
bool in_range(const kesta_biginteger *v, const kesta_biginteger *n) {
    return v && kesta_biginteger_getsign(v) > 0 && kesta_biginteger_cmp(v, n) < 0;
}

/* The hash as a number of at most the bit length of n: its leftmost bits. */
Bn hash_to_number(const kesta_ecc_domainparameters *d, const unsigned char *hash, int32_t length) {
    if (std::strcmp(d->name, "WAPI") == 0) /* the WAPI scheme takes the whole digest */
        return Bn(kesta_biginteger_newunsigneddata(hash, length));
    const int32_t nbits = kesta_biginteger_getbitcount(d->n);
    if (static_cast<int64_t>(length) * 8 <= nbits) return Bn(kesta_biginteger_newunsigneddata(hash, length));
    const int32_t take = (nbits + 7) / 8;
    std::vector<unsigned char> t(hash, hash + take);
    const int shift = take * 8 - nbits;
    if (shift) {
        for (int32_t i = take - 1; i >= 0; --i) {
            unsigned v = t[i] >> shift;
            if (i > 0) v |= (t[i - 1] << (8 - shift)) & 0xff;
            t[i] = static_cast<unsigned char>(v);
        }
    }
    return Bn(kesta_biginteger_newunsigneddata(t.data(), take));
}

/* Whether x(u1 * G + u2 * Q) mod n equals v (0 <= v < n); false for the point
 * at infinity. The point stays in the fixed-width arithmetic: x is compared
 * in projective form and never made a number. */
bool x_mod_n_is(const kesta_ecc_pubkey *key, const kesta_biginteger *u1, const kesta_biginteger *u2,
                const kesta_biginteger *v) {
    const kesta::ecc::Ops *ops = kesta::ecc::ops_of(key->domain);
    if (!ops || !key->point || !key->point->x || !key->point->y) return false;
    const size_t L = ops->L, nb = ops->nbytes;
    unsigned char a[kesta::ecc::kMaxOctets], b[kesta::ecc::kMaxOctets], vb[kesta::ecc::kMaxOctets],
        qx[kesta::ecc::kMaxOctets], qy[kesta::ecc::kMaxOctets];
    if (L > kesta::ecc::kMaxOctets || nb > kesta::ecc::kMaxOctets) return false;
    return kesta::pk::to_fixed(u1, a, nb) && kesta::pk::to_fixed(u2, b, nb) &&
           kesta::pk::to_fixed(v, vb, nb) && kesta::pk::to_fixed(key->point->x, qx, L) &&
           kesta::pk::to_fixed(key->point->y, qy, L) && ops->mul2_x_equals(a, qx, qy, b, vb) == 1;
}

template <class Verify>
int verify_der(const kesta_ecc_pubkey *key, const unsigned char *hash, int32_t hash_length,
               const unsigned char *signature, int32_t signature_length, Verify verify) {
    if (!key || !hash || hash_length <= 0 || !signature || signature_length <= 0) return 0;
    Bn r, s;
    if (!kesta::pk::decode_signature_pair(signature, signature_length, r, s)) return 0;
    return verify(key, hash, hash_length, r.get(), s.get());
}

} // namespace

extern "C" {

KESTA_EXPORT int kesta_ecc_ecdsa_verifyhash(const kesta_ecc_pubkey *pubkey, const unsigned char *hash,
                                            int32_t hash_length, const kesta_biginteger *r,
                                            const kesta_biginteger *s) {
    if (!pubkey || !pubkey->domain || !hash || hash_length < 1 || !r || !s) return 0;
    const kesta_ecc_domainparameters *d = pubkey->domain;
    if (!in_range(r, d->n) || !in_range(s, d->n)) return 0;
    Bn e = hash_to_number(d, hash, hash_length);
    Bn w(kesta_biginteger_invmod(s, d->n));
    if (!e || !w) return 0;
    Bn u1(kesta_biginteger_mulmod(e.get(), w.get(), d->n));
    Bn u2(kesta_biginteger_mulmod(r, w.get(), d->n));
    if (!u1 || !u2) return 0;
    return x_mod_n_is(pubkey, u1.get(), u2.get(), r) ? 1 : 0;
}

KESTA_EXPORT int kesta_ecc_ecdsa_verifyhashex(const kesta_ecc_pubkey *pubkey,
                                              const unsigned char *hash, int32_t hash_length,
                                              const unsigned char *signature,
                                              int32_t signature_length) {
    return verify_der(pubkey, hash, hash_length, signature, signature_length,
                      kesta_ecc_ecdsa_verifyhash);
}

KESTA_EXPORT int kesta_ecc_sm2_verifyhash(const kesta_ecc_pubkey *pubkey, const unsigned char *e,
                                          int32_t e_length, const kesta_biginteger *r,
                                          const kesta_biginteger *s) {
    if (!pubkey || !pubkey->domain || !e || e_length < 1 || !r || !s) return 0;
    const kesta_ecc_domainparameters *d = pubkey->domain;
    if (!in_range(r, d->n) || !in_range(s, d->n)) return 0;
    Bn t(kesta_biginteger_addmod(r, s, d->n));
    if (!t || kesta_biginteger_getsign(t.get()) == 0) return 0;
    /* (e + x) mod n = r exactly when x mod n = (r - e) mod n */
    Bn ev(kesta_biginteger_newunsigneddata(e, e_length));
    Bn target(ev ? kesta_biginteger_submod(r, ev.get(), d->n) : nullptr);
    return target && x_mod_n_is(pubkey, s, t.get(), target.get()) ? 1 : 0;
}

KESTA_EXPORT int kesta_ecc_sm2_verifyhashex(const kesta_ecc_pubkey *pubkey, const unsigned char *e,
                                            int32_t e_length, const unsigned char *signature,
                                            int32_t signature_length) {
    return verify_der(pubkey, e, e_length, signature, signature_length, kesta_ecc_sm2_verifyhash);
}

} // extern "C"
