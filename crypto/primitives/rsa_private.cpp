/* The RSA private-key operation in its plain, CRT and multi-prime forms, and
 * the EMSA-PKCS1-v1_5 and EMSA-PSS encoders.
 *
 * The private exponentiations run through the IFMA code where the processor
 * has it (see rsa_ifma.h), else GMP's constant-time powm, and so do the
 * exponentiations by e (blinding factor and result check). The input is
 * blinded with a random r (c * r^e, unblinded by r^-1), and a result is
 * released only after m^e = c has been checked, so a fault in one CRT half
 * cannot hand out a value that factors n.
 *
 * A fresh blinding pair costs a random number, an inverse modulo n and an
 * exponentiation by e; instead each (n, e) keeps its pair in a small cache and
 * every use squares it for the next one (r^e and r^-1 become r^2e and r^-2),
 * as RSA blinding usually does, with a fresh random pair every kBlindingUses
 * uses. Each pair is handed to exactly one operation. */
#include "pk_common.h"
#include "rsa_ifma.h"

#include <array>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

using kesta::pk::Bn;

namespace {

size_t key_bytes(const kesta_biginteger *n) { return static_cast<size_t>(kesta_biginteger_getbitcount(n) + 7) / 8; }

const kesta_biginteger *modulus_of(const kesta_crypto_rsa_private_key *key) {
    switch (key->form) {
    case KESTA_RSA_PRIVATE_PLAIN: return static_cast<const kesta_crypto_rsa_plain_key *>(key->key)->n;
    case KESTA_RSA_PRIVATE_CRT: return static_cast<const kesta_crypto_rsa_crt_key *>(key->key)->n;
    case KESTA_RSA_PRIVATE_MULTIPRIME: return static_cast<const kesta_crypto_rsa_multiprime_key *>(key->key)->n;
    default: return nullptr;
    }
}

/* (a - b) * c mod m */
Bn sub_mul_mod(const kesta_biginteger *a, const kesta_biginteger *b, const kesta_biginteger *c,
               const kesta_biginteger *m) {
    Bn d(kesta_biginteger_submod(a, b, m));
    return d ? Bn(kesta_biginteger_mulmod(d.get(), c, m)) : Bn();
}

/* c^d mod prime for c of at most k bytes through a constant-time
 * exponentiation (which reduces c): the IFMA code where the processor has
 * it, else GMP's. */
Bn exp_prime(const kesta_biginteger *c, size_t k, const kesta_biginteger *d, const kesta_biginteger *prime) {
    if (kesta_biginteger *r = kesta::rsa::ifma_expmod(c, k, d, prime)) return Bn(r);
    return Bn(kesta_biginteger_expmod_sec(c, d, prime));
}

/* c^dp mod p and c^dq mod q: both at once where the IFMA code can. */
void exp_primes(const kesta_biginteger *c, size_t k, const kesta_biginteger *dp, const kesta_biginteger *p,
                const kesta_biginteger *dq, const kesta_biginteger *q, Bn &m1, Bn &m2) {
    kesta_biginteger *r1 = nullptr, *r2 = nullptr;
    if (kesta::rsa::ifma_expmod2(k, &r1, c, dp, p, &r2, c, dq, q)) {
        m1.reset(r1);
        m2.reset(r2);
        return;
    }
    m1 = exp_prime(c, k, dp, p);
    m2 = exp_prime(c, k, dq, q);
}

/* m = m2 + q * ((m1 - m2) * qinv mod p) */
Bn crt_combine(const kesta_biginteger *m1, const kesta_biginteger *m2, const kesta_biginteger *p,
               const kesta_biginteger *q, const kesta_biginteger *qinv) {
    Bn h = sub_mul_mod(m1, m2, qinv, p);
    if (!h) return Bn();
    Bn qh(kesta_biginteger_mul(q, h.get()));
    return qh ? Bn(kesta_biginteger_add(m2, qh.get())) : Bn();
}

/* c^d mod n for c < n */
Bn private_exp(const kesta_crypto_rsa_private_key *key, const kesta_biginteger *c) {
    const size_t bytes = key_bytes(modulus_of(key));
    switch (key->form) {
    case KESTA_RSA_PRIVATE_PLAIN: {
        auto *k = static_cast<const kesta_crypto_rsa_plain_key *>(key->key);
        return Bn(kesta_biginteger_expmod_sec(c, k->d, k->n));
    }
    case KESTA_RSA_PRIVATE_CRT: {
        auto *k = static_cast<const kesta_crypto_rsa_crt_key *>(key->key);
        Bn m1, m2;
        exp_primes(c, bytes, k->dp, k->p, k->dq, k->q, m1, m2);
        if (!m1 || !m2) return Bn();
        return crt_combine(m1.get(), m2.get(), k->p, k->q, k->qinv);
    }
    case KESTA_RSA_PRIVATE_MULTIPRIME: {
        auto *k = static_cast<const kesta_crypto_rsa_multiprime_key *>(key->key);
        if (k->u < 3 || !k->r || !k->d || !k->t) return Bn();
        Bn m1, m2;
        exp_primes(c, bytes, k->dp, k->p, k->dq, k->q, m1, m2);
        if (!m1 || !m2) return Bn();
        Bn m = crt_combine(m1.get(), m2.get(), k->p, k->q, k->qinv);
        Bn R(kesta_biginteger_dup(k->p));
        const kesta_biginteger *prev = k->q;
        for (int32_t i = 0; m && R && i < k->u - 2; ++i) {
            R.reset(kesta_biginteger_mul(R.get(), prev));
            Bn mi = exp_prime(c, bytes, k->d[i], k->r[i]);
            if (!R || !mi) return Bn();
            Bn h = sub_mul_mod(mi.get(), m.get(), k->t[i], k->r[i]);
            if (!h) return Bn();
            Bn Rh(kesta_biginteger_mul(R.get(), h.get()));
            if (!Rh) return Bn();
            m.reset(kesta_biginteger_add(m.get(), Rh.get()));
            prev = k->r[i];
        }
        return R ? std::move(m) : Bn();
    }
    default:
        return Bn();
    }
}

/* The public exponent: from the record; for the CRT forms the usual small
 * value that inverts dP and dQ; for the CRT form with d, d^-1 mod (p-1)(q-1),
 * which acts as e on every residue. Empty when none can be had. */
Bn public_exponent(const kesta_crypto_rsa_private_key *key) {
    const kesta_biginteger *e = nullptr, *d = nullptr, *p = nullptr, *q = nullptr, *dp = nullptr, *dq = nullptr;
    switch (key->form) {
    case KESTA_RSA_PRIVATE_PLAIN: e = static_cast<const kesta_crypto_rsa_plain_key *>(key->key)->e; break;
    case KESTA_RSA_PRIVATE_CRT: {
        auto *k = static_cast<const kesta_crypto_rsa_crt_key *>(key->key);
        e = k->e, d = k->d, p = k->p, q = k->q, dp = k->dp, dq = k->dq;
        break;
    }
    case KESTA_RSA_PRIVATE_MULTIPRIME: {
        auto *k = static_cast<const kesta_crypto_rsa_multiprime_key *>(key->key);
        e = k->e, p = k->p, q = k->q, dp = k->dp, dq = k->dq;
        break;
    }
    }
    if (e) return Bn(kesta_biginteger_dup(e));
    if (!p || !q || !dp || !dq) return Bn();
    Bn one(kesta_biginteger_new(1));
    Bn p1(kesta_biginteger_sub(p, one.get())), q1(kesta_biginteger_sub(q, one.get()));
    if (!p1 || !q1) return Bn();
    for (int64_t cand : {65537, 3, 5, 17, 257}) {
        Bn ce(kesta_biginteger_new(cand));
        Bn a(kesta_biginteger_mulmod(ce.get(), dp, p1.get())), b(kesta_biginteger_mulmod(ce.get(), dq, q1.get()));
        if (a && b && kesta_biginteger_cmp(a.get(), one.get()) == 0 && kesta_biginteger_cmp(b.get(), one.get()) == 0)
            return ce;
    }
    if (!d) return Bn();
    Bn phi(kesta_biginteger_mul(p1.get(), q1.get()));
    return phi ? Bn(kesta_biginteger_invmod(d, phi.get())) : Bn();
}

/* A random unit r modulo n with its inverse. */
bool blinding_pair(const kesta_biginteger *n, Bn &r, Bn &rinv) {
    std::vector<unsigned char> buf(key_bytes(n) + 8);
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (!kesta::pk::random_bytes(buf.data(), buf.size())) return false;
        Bn raw(kesta_biginteger_newunsigneddata(buf.data(), static_cast<int32_t>(buf.size())));
        if (!raw) return false;
        r.reset(kesta_biginteger_mod(raw.get(), n));
        if (!r || kesta_biginteger_getsign(r.get()) == 0) continue;
        rinv.reset(kesta_biginteger_invmod(r.get(), n));
        if (rinv) return true;
    }
    return false;
}

/* Blinding pairs by modulus and public exponent. */
class BlindingCache {
public:
    /* The pair for the next operation under (n, e): r^e into re, r^-1 into rinv. */
    bool take(const kesta_biginteger *n, const kesta_biginteger *e, Bn &re, Bn &rinv) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Entry *entry = find(n, e);
            if (entry && entry->uses < kBlindingUses && next_pair(*entry, n, re, rinv)) return true;
        }
        /* a fresh pair, made outside the lock; its square waits for the next use */
        Bn r;
        if (!blinding_pair(n, r, rinv)) return false;
        re.reset(kesta::rsa::expmod_public(r.get(), e, n));
        if (!re) return false;
        Bn re2(kesta_biginteger_sqrmod(re.get(), n)), rinv2(kesta_biginteger_sqrmod(rinv.get(), n));
        Bn n_copy(kesta_biginteger_dup(n)), e_copy(kesta_biginteger_dup(e));
        if (!re2 || !rinv2 || !n_copy || !e_copy) return true; /* this use is served; nothing kept */
        std::lock_guard<std::mutex> lock(mutex_);
        Entry *entry = find(n, e);
        if (!entry) {
            entry = &entries_[victim_];
            victim_ = (victim_ + 1) % entries_.size();
            entry->n = std::move(n_copy);
            entry->e = std::move(e_copy);
        }
        entry->re = std::move(re2);
        entry->rinv = std::move(rinv2);
        entry->uses = 1;
        return true;
    }

private:
    static constexpr int kBlindingUses = 32;

    struct Entry {
        Bn n, e, re, rinv;
        int uses = 0;
    };

    Entry *find(const kesta_biginteger *n, const kesta_biginteger *e) {
        for (Entry &entry : entries_)
            if (entry.n && kesta_biginteger_cmp(entry.n.get(), n) == 0 && kesta_biginteger_cmp(entry.e.get(), e) == 0)
                return &entry;
        return nullptr;
    }

    /* Hands out the stored pair and keeps its square. */
    static bool next_pair(Entry &entry, const kesta_biginteger *n, Bn &re, Bn &rinv) {
        Bn re2(kesta_biginteger_sqrmod(entry.re.get(), n)), rinv2(kesta_biginteger_sqrmod(entry.rinv.get(), n));
        if (!re2 || !rinv2) return false;
        re = std::exchange(entry.re, std::move(re2));
        rinv = std::exchange(entry.rinv, std::move(rinv2));
        ++entry.uses;
        return true;
    }

    std::mutex mutex_;
    std::array<Entry, 8> entries_;
    size_t victim_ = 0;
};

BlindingCache &blinding_cache() {
    static BlindingCache cache;
    return cache;
}

} // namespace

extern "C" {

KESTA_EXPORT int RsaPrivateOperation(const kesta_crypto_rsa_private_key *key, const unsigned char *in,
                                     unsigned char *out) {
    if (!key || !key->key || !in || !out) return 0;
    const kesta_biginteger *n = modulus_of(key);
    if (!n || kesta_biginteger_getsign(n) <= 0) return 0;
    const size_t k = key_bytes(n);
    Bn c(kesta_biginteger_newunsigneddata(in, static_cast<int32_t>(k)));
    if (!c || kesta_biginteger_cmp(c.get(), n) >= 0) return 0;

    Bn e = public_exponent(key);
    /* a CRT result is never released unchecked: a fault in one half would
     * give away a factor of n */
    if (!e && key->form != KESTA_RSA_PRIVATE_PLAIN) return 0;
    Bn blinded, unblind;
    if (e) {
        /* (c r^e)^d = c^d r */
        Bn re;
        if (!blinding_cache().take(n, e.get(), re, unblind)) return 0;
        blinded.reset(kesta_biginteger_mulmod(c.get(), re.get(), n));
    } else {
        /* no public exponent (plain form without e): (c r)^d (r^-1)^d = c^d */
        Bn r, rinv;
        if (!blinding_pair(n, r, rinv)) return 0;
        blinded.reset(kesta_biginteger_mulmod(c.get(), r.get(), n));
        unblind = private_exp(key, rinv.get());
    }
    if (!blinded || !unblind) return 0;
    Bn mb = private_exp(key, blinded.get());
    if (!mb) return 0;
    Bn m(kesta_biginteger_mulmod(mb.get(), unblind.get(), n));
    if (!m) return 0;
    if (e) {
        Bn check(kesta::rsa::expmod_public(m.get(), e.get(), n));
        if (!check || kesta_biginteger_cmp(check.get(), c.get()) != 0) return 0;
    }
    return kesta::pk::to_fixed(m.get(), out, k) ? 1 : 0;
}

KESTA_EXPORT int EncodeEmsaPkcs1(unsigned char *out, int32_t k, const unsigned char *data, int32_t length) {
    if (!out || k <= 0 || length < 0 || (!data && length) || length > k - 11) return 0;
    out[0] = 0x00;
    out[1] = 0x01;
    std::memset(out + 2, 0xff, static_cast<size_t>(k - length - 3));
    out[k - length - 1] = 0x00;
    if (length) std::memcpy(out + k - length, data, static_cast<size_t>(length));
    return 1;
}

KESTA_EXPORT int EncodeEmsaPss(unsigned char *out, int32_t hash_length, const kesta_pki_pss_param *params,
                               const kesta_hash_method *hash, const unsigned char *mhash, int32_t em_bits) {
    if (!out || !params || !hash || !mhash || em_bits <= 0 || hash_length != hash->digest_length) return 0;
    const kesta_hash_method *mgf = kesta_crypto_mgf1_method(params->mgf1);
    if (!mgf || params->salt_length < 0) return 0;
    unsigned char *em = out;
    if (em_bits % 8 == 0) *em++ = 0x00;
    const size_t em_len = static_cast<size_t>(em_bits + 7) / 8, h = static_cast<size_t>(hash_length),
                 s = static_cast<size_t>(params->salt_length);
    if (em_len < h + s + 2) return 0;
    const size_t db_len = em_len - h - 1;
    std::vector<unsigned char> salt(s), db(db_len, 0), mask(db_len);
    if (!kesta::pk::random_bytes(salt.data(), s)) return 0;
    static const unsigned char eight_zeros[8] = {0};
    unsigned char *H = em + db_len;
    if (!kesta::pk::hash_parts(hash, {{eight_zeros, 8}, {mhash, h}, {salt.data(), s}}, H)) return 0;
    db[db_len - s - 1] = 0x01;
    if (s) std::memcpy(&db[db_len - s], salt.data(), s);
    if (kesta_crypto_mgf1(mgf, H, static_cast<int32_t>(h), mask.data(), static_cast<int32_t>(db_len)) != 1) return 0;
    for (size_t i = 0; i < db_len; ++i) em[i] = db[i] ^ mask[i];
    em[0] &= static_cast<unsigned char>(0xff >> (8 * em_len - static_cast<size_t>(em_bits)));
    em[em_len - 1] = 0xbc;
    return 1;
}

} // extern "C"
