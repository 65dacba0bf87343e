/* RSA public-key operations: PKCS #1 v1.5 and PSS signature verification,
 * PKCS #1 v1.5, OAEP and raw encryption (RFC 8017). */
#include "pk_common.h"
#include "rsa_ifma.h"
#include "rsa_internal.h"

#include <cstring>
#include <vector>

using kesta::pk::Bn;
using kesta::pk::Bytes;

// Context that ties a counted key reference to one scheme chosen by type. rsactx_new validates and
// stores the PSS or OAEP parameters. verify_init, verify_update and verify_final then build, feed
// and consume the digest stream. rsactx_free releases the stream, the label copy and the key
// reference.
struct kesta_crypto_rsactx {
    kesta_crypto_rsakey *key;
    // Scheme code. Types 1..12 come in pairs that share a hash: odd types up to 11 wrap the digest
    // in DigestInfo, and even types sign it bare. 13 signs MD5 and SHA-1 together, 16..20 are PSS,
    // 27 is SM3 with DigestInfo and 28 is bare SM3.
    int32_t type;
    kesta_stream *stream; /* digest chain of the streaming verification */
    kesta_pki_pss_param pss;
    kesta_pki_oaep_param oaep; /* label: our own copy */
};

namespace {

constexpr int32_t kPkcs1Md5Sha1 = 13, kSm3Info = 27, kSm3Bare = 28;

// Types whose streamed digest ends in a PKCS #1 v1.5 block.
bool is_pkcs1_stream_type(int32_t t) { return (t >= 1 && t <= 13) || t == kSm3Info || t == kSm3Bare; }
bool is_pss_stream_type(int32_t t) { return t >= 16 && t <= 20; }

/* Hash id of a streamed type (0 for 13 and types without a hash). */
int32_t stream_hash_id(int32_t t) {
    // Each pair of types maps to one id: t=5 gives (6/2)*0x1000 = 0x3000, and t=6 gives
    // (7/2)*0x1000, also 0x3000.
    if (t >= 1 && t <= 12) return ((t + 1) / 2) * 0x1000;
    if (t == kSm3Info || t == kSm3Bare) return KESTA_PKI_HASH_SM3;
    // PSS types reuse the ids of the PKCS #1 pairs: t=16 gives 0x2000, the same id as types 3 and
    // 4.
    if (is_pss_stream_type(t)) return (t - 14) * 0x1000;
    return 0;
}

// Modulus length in whole bytes, rounded up: both a 2047-bit and a 2048-bit n give 256.
size_t key_bytes(const kesta_crypto_rsakey *key) {
    return static_cast<size_t>(kesta_biginteger_getbitcount(key->n) + 7) / 8;
}

/* EM = s^e mod n as k bytes; false unless the signature has exactly k bytes
 * (RFC 8017: any other length is an invalid signature, even for the same
 * number) and 0 < s < n. */
bool open_signature(const kesta_crypto_rsakey *key, const unsigned char *sig, int32_t len,
                    std::vector<unsigned char> &em) {
    // The len < 0 test comes before the cast, so a negative length cannot wrap into a large size_t
    // that happens to match.
    if (len < 0 || static_cast<size_t>(len) != key_bytes(key)) return false;
    Bn s(kesta_biginteger_newunsigneddata(sig, len));
    // A zero or negative value, or one not below n, is rejected before exponentiation.
    if (!s || kesta_biginteger_getsign(s.get()) <= 0 || kesta_biginteger_cmp(s.get(), key->n) >= 0)
        return false;
    Bn m(kesta::rsa::expmod_public(s.get(), key->e, key->n));
    em.assign(key_bytes(key), 0);
    return m && kesta::pk::to_fixed(m.get(), em.data(), em.size());
}

/* The block must equal 00 01 FF..FF 00 T exactly, with at least eight FF
 * bytes, for one of the candidate payloads T (each given as prefix || tail). */
bool pkcs1_matches(const std::vector<unsigned char> &em, std::initializer_list<std::pair<Bytes, Bytes>> candidates) {
    // Each candidate's whole expected block is built and compared in constant time with equal_ct,
    // rather than parsing the padding out of em.
    std::vector<unsigned char> expect(em.size());
    bool any = false;
    for (const auto &[prefix, tail] : candidates) {
        size_t t = prefix.length + tail.length;
        // 11 is the three fixed bytes plus the minimum eight FF bytes. For example, k=256 and t=51
        // gives at=205, a zero at 204 and 202 FF bytes. Candidates too long for the block are
        // skipped.
        if (t + 11 > em.size()) continue;
        // The buffer is refilled for every candidate, because the previous candidate's prefix and
        // tail are still in it.
        std::memset(expect.data(), 0xff, em.size());
        expect[0] = 0x00;
        expect[1] = 0x01;
        size_t at = em.size() - t;
        expect[at - 1] = 0x00;
        if (prefix.length) std::memcpy(&expect[at], prefix.data, prefix.length);
        if (tail.length) std::memcpy(&expect[at + prefix.length], tail.data, tail.length);
        // |= does not short-circuit, so every candidate that fits is compared even after one has
        // matched.
        any |= kesta::pk::equal_ct(expect.data(), em.data(), em.size());
    }
    return any;
}

/* DigestInfo prefixes for a hash id: with NULL parameters, and (when allowed)
 * with the parameters absent. */
bool digestinfo_prefixes(int32_t hash_id, Bytes &with_null, std::vector<unsigned char> &absent) {
    const unsigned char *p = nullptr;
    int32_t len = 0;
    // The prefix must be at least 8 bytes, so the header bytes read below (p[0]..p[5]) exist.
    if (!kesta_crypto_digestinfo_prefix(hash_id, &p, &len) || len < 8) return false;
    with_null = Bytes{p, static_cast<size_t>(len)};
    absent.clear();
    /* 30 L1 30 L2 06 l OID 05 00 04 h: drop the NULL and shorten both SEQUENCEs */
    size_t oid_end = 4 + 2 + p[5];
    // A prefix that is not in the expected shape returns true with absent empty, so only the form
    // with NULL is accepted.
    if (p[0] != 0x30 || p[2] != 0x30 || p[4] != 0x06 || oid_end + 4 != static_cast<size_t>(len) ||
        p[oid_end] != 0x05 || p[oid_end + 1] != 0x00)
        return true;
    absent.assign(p, p + len);
    // With a 9-byte OID, oid_end is 15 and len must be 19. Removing 05 00 gives a 17-byte prefix,
    // and both SEQUENCE lengths drop by 2.
    absent.erase(absent.begin() + oid_end, absent.begin() + oid_end + 2);
    absent[1] = static_cast<unsigned char>(absent[1] - 2);
    absent[3] = static_cast<unsigned char>(absent[3] - 2);
    return true;
}

// After freeing the whole chain, stream is reset to null so that a later verify_init or
// rsactx_free does not free it again.
void free_stream(kesta_crypto_rsactx *ctx) {
    if (ctx->stream) kesta_stream_freeall(ctx->stream);
    ctx->stream = nullptr;
}

/* Finishes the digest filter md into out; returns its length or 0. */
int32_t finish_digest(kesta_stream *md, unsigned char *out) {
    int32_t len = 0;
    // The length is checked to be 1..64 before finalizing, so each digest fits in its 64-byte slot
    // of the caller's buffer.
    if (!md || kesta_stream_ctrl(md, KESTA_CTRL_MD_LENGTH, &len, 0) != 1 || len <= 0 || len > 64) return 0;
    return kesta_stream_ctrl(md, KESTA_CTRL_MD_FINAL, out, 0) == 1 ? len : 0;
}

} // namespace

namespace kesta::rsa {

// EMSA-PSS check on the opened block of k bytes. The salt length is fixed by params and never
// inferred, so a signature with any other salt length fails the 0x01 test. mhash must be exactly
// one digest long.
bool pss_verify(const unsigned char *block, size_t k, int32_t mod_bits, const unsigned char *mhash,
                size_t mhash_length, const kesta_pki_pss_param &params) {
    const kesta_hash_method *hash = kesta::pk::hash_from_code(params.hash);
    const kesta_hash_method *mgf = kesta_crypto_mgf1_method(params.mgf1);
    if (!hash || !mgf || params.salt_length < 0) return false;
    const size_t hlen = static_cast<size_t>(hash->digest_length), slen = static_cast<size_t>(params.salt_length);
    if (hlen != mhash_length) return false;
    const int32_t em_bits = mod_bits - 1;
    size_t em_len = static_cast<size_t>(em_bits + 7) / 8;
    const unsigned char *em = block;
    // When em_bits is a multiple of 8, EM is one byte shorter than the block, so the extra leading
    // byte must be zero. For example, mod_bits=2049 gives em_len=256 and k=257.
    if (em_bits % 8 == 0) {
        if (block[0] != 0x00) return false;
        em = block + 1;
    }
    // Rejects any block whose length does not line up with em_len, such as k not matching the
    // modulus size.
    if (em + em_len != block + k) return false;
    if (em_len < hlen + slen + 2 || em[em_len - 1] != 0xbc) return false;
    // Covers the bits of em[0] above em_bits. For mod_bits=2048, em_bits=2047 and em_len=256, so
    // the shift is 7 and the mask is 0x80. When em_bits%8==0 the shift is 8 and the mask becomes
    // 0.
    const unsigned top_mask = 0xffu << (8 - (8 * em_len - em_bits)) & 0xff;
    if (em[0] & top_mask) return false;
    const size_t db_len = em_len - hlen - 1;
    std::vector<unsigned char> db(db_len);
    // EM is maskedDB || H || 0xbc, so H starts right after the db_len masked bytes.
    const unsigned char *h = em + db_len;
    if (kesta_crypto_mgf1(mgf, h, static_cast<int32_t>(hlen), db.data(), static_cast<int32_t>(db_len)) != 1)
        return false;
    // The MGF1 output is the mask, so XORing in maskedDB from em leaves DB itself in db.
    XorBytes(db.data(), static_cast<int32_t>(db_len), em);
    // The bits above em_bits were masked on signing and must be cleared before the zero-padding
    // test.
    db[0] &= static_cast<unsigned char>(~top_mask);
    // DB = PS || 01 || salt, so PS has em_len - hlen - slen - 2 zero bytes.
    const size_t zeros = em_len - hlen - slen - 2;
    for (size_t i = 0; i < zeros; ++i)
        if (db[i] != 0) return false;
    if (db[zeros] != 0x01) return false;
    static const unsigned char eight_zeros[8] = {0};
    std::vector<unsigned char> h2(hlen);
    // H' = Hash(eight zero bytes || mHash || salt), where the salt is the last slen bytes of DB.
    // H' is compared with H in constant time.
    if (!kesta::pk::hash_parts(hash, {{eight_zeros, 8}, {mhash, hlen}, {db.data() + db_len - slen, slen}},
                               h2.data()))
        return false;
    return kesta::pk::equal_ct(h2.data(), h, hlen);
}

} // namespace kesta::rsa

extern "C" {

// XORs other into buffer in place, one byte at a time, for length bytes.
KESTA_EXPORT void XorBytes(unsigned char *buffer, int32_t length, const unsigned char *other) {
    for (int32_t i = 0; i < length; ++i) buffer[i] ^= other[i];
}

// Requires n > 0, e > 0 and n > e. It stores duplicates of n and e and starts with one reference,
// owned by the caller.
KESTA_EXPORT kesta_crypto_rsakey *kesta_crypto_rsakey_new(const kesta_biginteger *n, const kesta_biginteger *e) {
    if (!n || !e || kesta_biginteger_getsign(n) <= 0 || kesta_biginteger_getsign(e) <= 0 ||
        kesta_biginteger_cmp(n, e) <= 0)
        return nullptr;
    Bn nn(kesta_biginteger_dup(n)), ee(kesta_biginteger_dup(e));
    if (!nn || !ee) return nullptr;
    auto *key = static_cast<kesta_crypto_rsakey *>(KESTA_MALLOC(sizeof(kesta_crypto_rsakey)));
    if (!key) return nullptr;
    key->n = nn.release();
    key->e = ee.release();
    // Each context adds a reference in rsactx_new. rsakey_free drops one and frees n, e and the
    // key only when the count reaches zero.
    kesta_atomic_set(&key->references, 1);
    return key;
}

KESTA_EXPORT void kesta_crypto_rsakey_free(kesta_crypto_rsakey *key) {
    if (!key || !kesta_atomic_dec_and_test(&key->references)) return;
    kesta_biginteger_free(key->n);
    kesta_biginteger_free(key->e);
    kesta_free(key);
}

KESTA_EXPORT kesta_crypto_rsactx *kesta_crypto_rsactx_new(kesta_crypto_rsakey *key, int32_t type,
                                                          const void *params) {
    if (!key) return nullptr;
    auto *ctx = static_cast<kesta_crypto_rsactx *>(KESTA_MALLOC(sizeof(kesta_crypto_rsactx)));
    if (!ctx) return nullptr;
    // Zeroing first leaves stream and the OAEP label null for any type that doesn't set them.
    std::memset(ctx, 0, sizeof *ctx);
    ctx->type = type;
    if (is_pss_stream_type(type) || type == KESTA_RSACTX_VERIFY_PSS_HASH) {
        // Stream PSS types derive their hash code from the type: 16 gives 768 and 20 gives 1792.
        const int32_t own_code = type == KESTA_RSACTX_VERIFY_PSS_HASH ? 768 : (type - 13) * 256;
        ctx->pss = kesta_pki_pss_param{1, 20, own_code};
        if (params) {
            ctx->pss = *static_cast<const kesta_pki_pss_param *>(params);
            // For streamed PSS the digest is fixed by the type, so a caller's hash must equal
            // own_code. Only VERIFY_PSS_HASH may choose any hash.
            if (ctx->pss.salt_length < 0 || !kesta_crypto_mgf1_method(ctx->pss.mgf1) ||
                !kesta::pk::hash_from_code(ctx->pss.hash) ||
                (type != KESTA_RSACTX_VERIFY_PSS_HASH && ctx->pss.hash != own_code)) {
                kesta_free(ctx);
                return nullptr;
            }
        }
    } else if (type == KESTA_RSACTX_ENCRYPT_OAEP) {
        ctx->oaep = kesta_pki_oaep_param{768, 1, nullptr, 0};
        if (params) {
            const auto *p = static_cast<const kesta_pki_oaep_param *>(params);
            if (p->label_length < 0 || (!p->label && p->label_length) || !kesta::pk::hash_from_code(p->hash) ||
                !kesta_crypto_mgf1_method(p->mgf1)) {
                kesta_free(ctx);
                return nullptr;
            }
            ctx->oaep = *p;
            // The label pointer is cleared before copying, so the caller's buffer is never kept
            // and a zero-length label stays null.
            ctx->oaep.label = nullptr;
            if (p->label_length) {
                auto *copy = static_cast<unsigned char *>(KESTA_MALLOC(static_cast<size_t>(p->label_length)));
                if (!copy) {
                    kesta_free(ctx);
                    return nullptr;
                }
                std::memcpy(copy, p->label, static_cast<size_t>(p->label_length));
                ctx->oaep.label = copy;
            }
        }
    }
    // The context holds its own key reference, which rsactx_free releases.
    kesta_atomic_inc(&key->references);
    ctx->key = key;
    return ctx;
}

KESTA_EXPORT void kesta_crypto_rsactx_free(kesta_crypto_rsactx *ctx) {
    if (!ctx) return;
    free_stream(ctx);
    kesta_free(const_cast<unsigned char *>(ctx->oaep.label));
    kesta_crypto_rsakey_free(ctx->key);
    kesta_free(ctx);
}

// For types 1..12, a nonzero flag selects the odd DigestInfo form of the pair and zero selects the
// even bare form: type 4 with flag 1 becomes 3, and type 3 with flag 0 becomes 4. Type 13 only
// accepts 0, and other types return 0 unchanged.
KESTA_EXPORT int kesta_crypto_rsactx_sethashoid(kesta_crypto_rsactx *ctx, int flag) {
    if (!ctx) return 0;
    if (ctx->type >= 1 && ctx->type <= 12) {
        const int32_t odd = ctx->type % 2 ? ctx->type : ctx->type - 1;
        ctx->type = flag ? odd : odd + 1;
        return 1;
    }
    if (ctx->type == kPkcs1Md5Sha1) return flag == 0 ? 1 : 0;
    return 0;
}

KESTA_EXPORT int kesta_crypto_rsa_verify_init(kesta_crypto_rsactx *ctx) {
    if (!ctx) return 0;
    // Each call starts a fresh chain, discarding any digest already fed.
    free_stream(ctx);
    std::vector<int32_t> ids;
    if (ctx->type == kPkcs1Md5Sha1)
        ids = {KESTA_PKI_HASH_SHA1, KESTA_PKI_HASH_MD5}; /* built bottom-up: MD5 on top */
    else if (int32_t id = stream_hash_id(ctx->type); id && ctx->type != KESTA_RSACTX_VERIFY_PSS_HASH)
        ids = {id};
    else
        return 0;
    // A null sink sits at the bottom of the chain, under the digest filters.
    kesta_stream *chain = kesta_stream_new_null(nullptr);
    if (!chain) return 0;
    for (int32_t id : ids) {
        kesta_stream *md = kesta_stream_new_md(kesta_crypto_hash_method_byid(id), nullptr);
        // On any failure the whole partial chain is freed, so ctx->stream stays null.
        if (!md || kesta_stream_push(md, chain) != 1) {
            if (md) kesta_stream_free(md);
            kesta_stream_freeall(chain);
            return 0;
        }
        // The newest filter becomes the top of the chain, so ctx->stream ends up as the last id
        // pushed.
        chain = md;
    }
    ctx->stream = chain;
    return 1;
}

// Fails when verify_init has not built a stream, because digest_update rejects a null stream.
KESTA_EXPORT int kesta_crypto_rsa_verify_update(kesta_crypto_rsactx *ctx, const unsigned char *data,
                                                int32_t length) {
    return ctx ? kesta::rsa::digest_update(ctx->stream, data, length) : 0;
}

KESTA_EXPORT int kesta_crypto_rsa_verify_final(kesta_crypto_rsactx *ctx, const unsigned char *signature,
                                               int32_t length) {
    if (!ctx || !ctx->stream || !signature || length <= 0) return 0;
    const int32_t t = ctx->type;
    if (!is_pkcs1_stream_type(t) && !is_pss_stream_type(t)) return 0;
    // Room for two digests of up to 64 bytes each, as type 13 needs.
    unsigned char d[64 + 64];
    int32_t dlen = finish_digest(ctx->stream, d);
    if (!dlen) return 0;
    if (t == kPkcs1Md5Sha1) {
        // For type 13, the SHA-1 filter below the top MD5 filter is found and its digest appended:
        // 16 + 20 = 36 bytes, signed bare.
        kesta_stream *lower = kesta_stream_find_type(kesta_stream_next(ctx->stream), 1, KESTA_STREAM_TYPE_MD);
        int32_t l2 = finish_digest(lower, d + dlen);
        if (l2 != 20 || dlen != 16) return 0;
        dlen += l2;
    }
    std::vector<unsigned char> em;
    // Signature length and range are checked only after both digests are finalized.
    if (!open_signature(ctx->key, signature, length, em)) return 0;
    if (is_pss_stream_type(t)) {
        int32_t bits = kesta_biginteger_getbitcount(ctx->key->n);
        return kesta::rsa::pss_verify(em.data(), em.size(), bits, d, static_cast<size_t>(dlen), ctx->pss) ? 1 : 0;
    }
    const Bytes digest{d, static_cast<size_t>(dlen)};
    // Type 7 uses DigestInfo, while types 8, 13 and 28 sign the digest bare.
    const bool with_info = t == kSm3Info || (t <= 11 && t % 2 == 1);
    if (!with_info) return pkcs1_matches(em, {{Bytes{nullptr, 0}, digest}}) ? 1 : 0;
    Bytes with_null{nullptr, 0};
    std::vector<unsigned char> absent;
    const int32_t id = stream_hash_id(t);
    if (!digestinfo_prefixes(id, with_null, absent)) return 0;
    /* MD5 requires its NULL parameters; the others may leave them out */
    if (id == KESTA_PKI_HASH_MD5 || absent.empty()) return pkcs1_matches(em, {{with_null, digest}}) ? 1 : 0;
    // Both DigestInfo encodings are accepted, with and without NULL parameters.
    return pkcs1_matches(em, {{with_null, digest}, {Bytes{absent.data(), absent.size()}, digest}}) ? 1 : 0;
}

// One-shot check. For PKCS1_PAYLOAD, data is the exact payload T of the block. For PSS_HASH, data
// is the message hash, whose length pss_verify requires to equal the digest length.
KESTA_EXPORT int kesta_crypto_rsa_verifyex(kesta_crypto_rsactx *ctx, const unsigned char *data,
                                           int32_t data_length, const unsigned char *signature,
                                           int32_t signature_length) {
    if (!ctx || !data || data_length < 0 || !signature || signature_length <= 0) return 0;
    if (ctx->type != KESTA_RSACTX_VERIFY_PKCS1_PAYLOAD && ctx->type != KESTA_RSACTX_VERIFY_PSS_HASH) return 0;
    std::vector<unsigned char> em;
    if (!open_signature(ctx->key, signature, signature_length, em)) return 0;
    if (ctx->type == KESTA_RSACTX_VERIFY_PSS_HASH)
        return kesta::rsa::pss_verify(em.data(), em.size(), kesta_biginteger_getbitcount(ctx->key->n), data,
                                      static_cast<size_t>(data_length), ctx->pss)
                   ? 1
                   : 0;
    return pkcs1_matches(em, {{Bytes{nullptr, 0}, Bytes{data, static_cast<size_t>(data_length)}}}) ? 1 : 0;
}

// Builds 00 02 PS 00 D with PS at least 8 nonzero bytes. For k=256 and length=32, ps=221, the
// separator sits at out[223] and the data fills 224..255.
KESTA_EXPORT int PadPkcs1Type2(unsigned char *out, int32_t k, const unsigned char *data, int32_t length) {
    if (!out || length < 0 || (!data && length) || k < 11 || length > k - 11) return 0;
    const size_t ps = static_cast<size_t>(k - length - 3);
    out[0] = 0x00;
    out[1] = 0x02;
    /* Every filler byte is drawn until it is not zero, so the filler stays
     * uniform over 1..255 and the 0x00 that ends it is unambiguous. */
    unsigned char *filler = out + 2;
    if (!kesta::pk::random_bytes(filler, ps)) return 0;
    for (size_t i = 0; i < ps; ++i)
        while (filler[i] == 0)
            if (!kesta::pk::random_bytes(&filler[i], 1)) return 0;
    out[k - length - 1] = 0x00;
    if (length) std::memcpy(out + k - length, data, static_cast<size_t>(length));
    return 1;
}

// Builds 00 || maskedSeed || maskedDB with DB = lHash || zero PS || 01 || M. A null coded falls
// back to SHA-1 for both hash and MGF1.
KESTA_EXPORT int EncodeEmeOaep(unsigned char *out, int32_t k, const kesta_pki_oaep_param *coded,
                               const unsigned char *data, int32_t length) {
    static const kesta_pki_oaep_param defaults{KESTA_PKI_HASHCODE_SHA1, KESTA_PKI_MGF1_SHA1, nullptr, 0};
    const kesta_pki_oaep_param &p = coded ? *coded : defaults;
    if (!out || length < 0 || (!data && length) || p.label_length < 0 || (!p.label && p.label_length)) return 0;
    const kesta_hash_method *hash = kesta::pk::hash_from_code(p.hash);
    const kesta_hash_method *mgf = kesta_crypto_mgf1_method(p.mgf1);
    if (!hash || !mgf) return 0;
    const size_t h = static_cast<size_t>(hash->digest_length), K = static_cast<size_t>(k),
                 L = static_cast<size_t>(length);
    // For k=256 and h=32, db_len is 223 and the message can be at most 190 bytes. The 01 then
    // lands at db[32], right after lHash.
    if (k < 0 || K < 2 * h + 2 || L > K - 2 * h - 2) return 0;
    // Zeroing supplies the leading 00 byte and the zero PS in one step.
    std::memset(out, 0, K);
    unsigned char *seed = out + 1, *db = out + 1 + h;
    const size_t db_len = K - h - 1;
    // lHash fills the first h bytes of DB.
    if (!kesta::pk::hash_parts(hash, {{p.label, static_cast<size_t>(p.label_length)}}, db)) return 0;
    db[db_len - L - 1] = 0x01;
    if (L) std::memcpy(&db[db_len - L], data, L);
    if (!kesta::pk::random_bytes(seed, h)) return 0;
    std::vector<unsigned char> mask(db_len);
    // The DB mask is drawn from the seed first. The seed mask below is then drawn from the already
    // masked DB, so these steps cannot be swapped.
    if (kesta_crypto_mgf1(mgf, seed, static_cast<int32_t>(h), mask.data(), static_cast<int32_t>(db_len)) != 1)
        return 0;
    XorBytes(db, static_cast<int32_t>(db_len), mask.data());
    // The mask buffer is reused. h is below db_len because K >= 2h+2, so it is large enough.
    if (kesta_crypto_mgf1(mgf, db, static_cast<int32_t>(db_len), mask.data(), static_cast<int32_t>(h)) != 1)
        return 0;
    XorBytes(seed, static_cast<int32_t>(h), mask.data());
    return 1;
}

KESTA_EXPORT int kesta_crypto_rsa_encrypt(kesta_crypto_rsactx *ctx, const unsigned char *data, int32_t length,
                                          unsigned char *out, int32_t *out_length) {
    if (!ctx || length < 0 || (!data && length > 0) || !out_length) return 0;
    const size_t k = key_bytes(ctx->key), L = static_cast<size_t>(length);
    // With a null out, only the required size k is reported.
    if (!out) {
        *out_length = static_cast<int32_t>(k);
        return 1;
    }
    if (*out_length < static_cast<int32_t>(k)) return 0;
    std::vector<unsigned char> em(k, 0);
    switch (ctx->type) {
    case KESTA_RSACTX_ENCRYPT_PKCS1:
        if (!PadPkcs1Type2(em.data(), static_cast<int32_t>(k), data, length)) return 0;
        break;
    case KESTA_RSACTX_ENCRYPT_OAEP:
        if (!EncodeEmeOaep(em.data(), static_cast<int32_t>(k), &ctx->oaep, data, length)) return 0;
        break;
    case KESTA_RSACTX_ENCRYPT_RAW:
        // A raw block must be exactly k bytes long.
        if (L != k) return 0;
        std::memcpy(em.data(), data, k);
        break;
    default:
        return 0;
    }
    Bn m(kesta_biginteger_newunsigneddata(em.data(), static_cast<int32_t>(k)));
    // The padded plaintext is wiped once it has been converted to a number.
    kesta_cleanse(em.data(), em.size());
    /* a raw block at or above n would be reduced and could not come back */
    if (!m || kesta_biginteger_cmp(m.get(), ctx->key->n) >= 0) return 0;
    Bn c(kesta::rsa::expmod_public(m.get(), ctx->key->e, ctx->key->n));
    return c && kesta::pk::to_fixed(c.get(), out, k) ? 1 : 0;
}

} // extern "C"

namespace kesta::rsa {

// A zero length succeeds without touching data, but a stream must still exist.
int digest_update(kesta_stream *stream, const unsigned char *data, int32_t length) {
    if (!stream || length < 0) return 0;
    if (length == 0) return 1;
    if (!data) return 0;
    return kesta_stream_writen(stream, data, length) == 1 ? 1 : 0;
}

} // namespace kesta::rsa
