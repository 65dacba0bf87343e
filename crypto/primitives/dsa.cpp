/* DSA keys and signature verification (FIPS 186-3). */
#include "pk_common.h"
#include "rsa_internal.h"

#include <cstring>

using kesta::pk::Bn;

struct kesta_crypto_dsactx {
    kesta_crypto_dsakey *key;
    const kesta_hash_method *hash;
    kesta_stream *stream; /* digest filter over a null sink */
};

namespace {

bool positive(const kesta_biginteger *v) { return v && kesta_biginteger_getsign(v) > 0; }

int32_t q_bits(const kesta_crypto_dsakey *key) { return kesta_biginteger_getbitcount(key->q); }

/* r, s against h (the leftmost N bits of the digest, taken as whole bytes). */
int check(const kesta_crypto_dsakey *key, const kesta_biginteger *r, const kesta_biginteger *s,
          const unsigned char *digest, int32_t digest_length) {
    if (!positive(r) || !positive(s)) return 0;
    if (kesta_biginteger_cmp(r, key->q) >= 0 || kesta_biginteger_cmp(s, key->q) >= 0) return 0;
    int32_t take = q_bits(key) / 8;
    if (take > digest_length) take = digest_length;
    Bn h(kesta_biginteger_newunsigneddata(digest, take));
    if (!positive(h.get())) return 0;
    Bn w(kesta_biginteger_invmod(s, key->q));
    if (!w) return 0;
    Bn u1(kesta_biginteger_mulmod(h.get(), w.get(), key->q)), u2(kesta_biginteger_mulmod(r, w.get(), key->q));
    if (!u1 || !u2) return 0;
    Bn a(kesta_biginteger_expmod(key->g, u1.get(), key->p)), b(kesta_biginteger_expmod(key->y, u2.get(), key->p));
    if (!a || !b) return 0;
    Bn ab(kesta_biginteger_mulmod(a.get(), b.get(), key->p));
    if (!ab) return 0;
    Bn v(kesta_biginteger_mod(ab.get(), key->q));
    return v && kesta_biginteger_cmp(v.get(), r) == 0 ? 1 : 0;
}

void free_key(kesta_crypto_dsakey *key) {
    if (!key) return;
    kesta_biginteger_free(key->p);
    kesta_biginteger_free(key->q);
    kesta_biginteger_free(key->g);
    kesta_biginteger_free(key->x);
    kesta_biginteger_free(key->y);
    kesta_free(key);
}

kesta_crypto_dsakey *make_key(const kesta_biginteger *p, const kesta_biginteger *q, const kesta_biginteger *g,
                              const kesta_biginteger *x, const kesta_biginteger *y) {
    auto *key = static_cast<kesta_crypto_dsakey *>(KESTA_MALLOC(sizeof(kesta_crypto_dsakey)));
    if (!key) return nullptr;
    key->p = kesta_biginteger_dup(p);
    key->q = kesta_biginteger_dup(q);
    key->g = kesta_biginteger_dup(g);
    key->x = x ? kesta_biginteger_dup(x) : nullptr;
    key->y = kesta_biginteger_dup(y);
    if (!key->p || !key->q || !key->g || !key->y || (x && !key->x)) {
        free_key(key);
        return nullptr;
    }
    return key;
}

/* Finishes the context's digest into out (128 bytes); its length or 0. */
int32_t finish(kesta_crypto_dsactx *ctx, unsigned char *out) {
    if (!ctx || !ctx->stream) return 0;
    if (kesta_stream_ctrl(ctx->stream, KESTA_CTRL_MD_FINAL, out, 0) != 1) return 0;
    return ctx->hash->digest_length;
}

} // namespace

extern "C" {

KESTA_EXPORT kesta_crypto_dsakey *kesta_crypto_dsakey_new(const kesta_biginteger *p, const kesta_biginteger *q,
                                                          const kesta_biginteger *g, const kesta_biginteger *y) {
    if (!positive(p) || !positive(q) || !positive(g) || !positive(y)) return nullptr;
    int32_t L = kesta_biginteger_getbitcount(p), N = kesta_biginteger_getbitcount(q);
    if (L < 512) return nullptr;
    if (L <= 1024) {
        if (L % 64) return nullptr;
        L = 1024;
    }
    if (!((L == 1024 && N == 160) || (L == 2048 && (N == 224 || N == 256)) || (L == 3072 && N == 256)))
        return nullptr;
    if (!kesta_biginteger_isprime_fasttest(p) || !kesta_biginteger_isprime_fasttest(q)) return nullptr;
    if (kesta_biginteger_cmp(y, p) >= 0) return nullptr;
    Bn one(kesta_biginteger_new(1));
    if (kesta_biginteger_cmp(g, one.get()) <= 0) return nullptr;
    Bn p1(kesta_biginteger_sub(p, one.get()));
    kesta_biginteger *rem = nullptr;
    Bn quot(p1 ? kesta_biginteger_div(p1.get(), q, &rem) : nullptr);
    Bn remainder(rem);
    if (!quot || !remainder || kesta_biginteger_getsign(remainder.get()) != 0) return nullptr;
    Bn gq(kesta_biginteger_expmod(g, q, p));
    if (!gq || kesta_biginteger_cmp(gq.get(), one.get()) != 0) return nullptr;
    return make_key(p, q, g, nullptr, y);
}

KESTA_EXPORT void kesta_crypto_dsakey_free(kesta_crypto_dsakey *key) { free_key(key); }

KESTA_EXPORT kesta_crypto_dsakey *kesta_crypto_dsakey_dup(const kesta_crypto_dsakey *key) {
    return key ? make_key(key->p, key->q, key->g, key->x, key->y) : nullptr;
}

KESTA_EXPORT kesta_biginteger *kesta_crypto_dsakey_getp(const kesta_crypto_dsakey *key) {
    return key ? kesta_biginteger_dup(key->p) : nullptr;
}
KESTA_EXPORT kesta_biginteger *kesta_crypto_dsakey_getq(const kesta_crypto_dsakey *key) {
    return key ? kesta_biginteger_dup(key->q) : nullptr;
}
KESTA_EXPORT kesta_biginteger *kesta_crypto_dsakey_getg(const kesta_crypto_dsakey *key) {
    return key ? kesta_biginteger_dup(key->g) : nullptr;
}
KESTA_EXPORT kesta_biginteger *kesta_crypto_dsakey_gety(const kesta_crypto_dsakey *key) {
    return key ? kesta_biginteger_dup(key->y) : nullptr;
}

KESTA_EXPORT kesta_crypto_dsactx *kesta_crypto_dsactx_new(const kesta_crypto_dsakey *key,
                                                          const kesta_hash_method *hash) {
    if (!key || !hash) return nullptr;
    /* FIPS 186-3 takes the leftmost min(N, outlen) bits, so a digest shorter
     * than q (SHA-1 with a 224-bit q) is allowed */
    if (hash->digest_length < 20) return nullptr;
    auto *ctx = static_cast<kesta_crypto_dsactx *>(KESTA_MALLOC(sizeof(kesta_crypto_dsactx)));
    if (!ctx) return nullptr;
    ctx->key = kesta_crypto_dsakey_dup(key);
    ctx->hash = hash;
    ctx->stream = nullptr;
    if (!ctx->key) {
        kesta_free(ctx);
        return nullptr;
    }
    return ctx;
}

KESTA_EXPORT void kesta_crypto_dsactx_free(kesta_crypto_dsactx *ctx) {
    if (!ctx) return;
    if (ctx->stream) kesta_stream_freeall(ctx->stream);
    free_key(ctx->key);
    kesta_free(ctx);
}

KESTA_EXPORT int kesta_crypto_dsa_verify_init(kesta_crypto_dsactx *ctx) {
    if (!ctx) return 0;
    if (ctx->stream) kesta_stream_freeall(ctx->stream);
    ctx->stream = nullptr;
    kesta_stream *sink = kesta_stream_new_null(nullptr);
    kesta_stream *md = sink ? kesta_stream_new_md(ctx->hash, nullptr) : nullptr;
    if (!md || kesta_stream_push(md, sink) != 1) {
        if (md) kesta_stream_free(md);
        if (sink) kesta_stream_free(sink);
        return 0;
    }
    ctx->stream = md;
    return 1;
}

KESTA_EXPORT int kesta_crypto_dsa_verify_update(kesta_crypto_dsactx *ctx, const unsigned char *data,
                                                int32_t length) {
    return ctx ? kesta::rsa::digest_update(ctx->stream, data, length) : 0;
}

KESTA_EXPORT int kesta_crypto_dsa_verify_finalex(kesta_crypto_dsactx *ctx, const kesta_biginteger *r,
                                                 const kesta_biginteger *s) {
    unsigned char digest[128];
    int32_t len = finish(ctx, digest);
    if (!len) return 0;
    /* the digest is consumed: a further final needs a new init */
    kesta_stream_freeall(ctx->stream);
    ctx->stream = nullptr;
    return check(ctx->key, r, s, digest, len);
}

KESTA_EXPORT int kesta_crypto_dsa_verify_final(kesta_crypto_dsactx *ctx, const unsigned char *signature,
                                               int32_t length) {
    if (!ctx || !ctx->stream || !signature || length <= 0) return 0;
    Bn r, s;
    if (!kesta::pk::decode_signature_pair(signature, length, r, s)) return 0;
    return kesta_crypto_dsa_verify_finalex(ctx, r.get(), s.get());
}

KESTA_EXPORT int kesta_crypto_dsa_verifyhash(kesta_crypto_dsactx *ctx, const unsigned char *hash,
                                             int32_t hash_length, const unsigned char *signature,
                                             int32_t signature_length) {
    if (!ctx || !hash || hash_length <= 0 || !signature || signature_length <= 0) return 0;
    if (hash_length != ctx->hash->digest_length) return 0;
    Bn r, s;
    if (!kesta::pk::decode_signature_pair(signature, signature_length, r, s)) return 0;
    return check(ctx->key, r.get(), s.get(), hash, hash_length);
}

} // extern "C"
