// Big integers over GMP. The opaque object owns one mpz_t; its limbs are
// wiped before they go back to GMP because private keys live in them.
#include "kesta/util.h"

#include <gmp.h>

#include <climits>
#include <cstring>
#include <new>

struct kesta_biginteger {
    mpz_t z;
};

namespace {

// Hostile-size guards: no number we accept from bytes or text, and no prime
// we are asked to draw, needs more than this. It keeps every size in int32_t.
constexpr int32_t kMaxBytes = 1 << 20;
constexpr int32_t kMaxDecDigits = 3 * kMaxBytes;
constexpr int32_t kMaxPrimeBits = 1 << 16;
// Miller-Rabin rounds on top of GMP's Baillie-PSW test.
constexpr int kPrimeReps = 32;

void wipe(mpz_t z)
{
    if (z->_mp_d && z->_mp_alloc > 0)
        kesta_cleanse(z->_mp_d, static_cast<size_t>(z->_mp_alloc) * sizeof(mp_limb_t));
}

// A temporary that is wiped and cleared when it goes out of scope.
struct Tmp {
    mpz_t z;
    Tmp() { mpz_init(z); }
    ~Tmp()
    {
        wipe(z);
        mpz_clear(z);
    }
    Tmp(const Tmp &) = delete;
    Tmp &operator=(const Tmp &) = delete;
};

kesta_biginteger *make()
{
    void *p = KESTA_MALLOC(sizeof(kesta_biginteger));
    if (!p) return nullptr;
    auto *a = static_cast<kesta_biginteger *>(p);
    mpz_init(a->z);
    return a;
}

// Magnitude as big-endian bytes into a kesta_malloc buffer of exactly n bytes
// (n >= its byte size), zero-padded on the left.
void export_into(unsigned char *buf, size_t n, const mpz_t v)
{
    size_t count = 0;
    size_t need = mpz_sgn(v) == 0 ? 0 : (mpz_sizeinbase(v, 2) + 7) / 8;
    std::memset(buf, 0, n - need);
    if (need) mpz_export(buf + (n - need), &count, 1, 1, 1, 0, v);
}

size_t byte_size(const mpz_t v)
{
    return mpz_sgn(v) == 0 ? 0 : (mpz_sizeinbase(v, 2) + 7) / 8;
}

bool modulus_ok(const kesta_biginteger *m) { return m && mpz_sgn(m->z) > 0; }

// Applies op to a fresh result; NULL when the result cannot be made.
template <typename Op>
kesta_biginteger *result(Op op)
{
    kesta_biginteger *r = make();
    if (!r) return nullptr;
    if (!op(r->z)) {
        kesta_biginteger_free(r);
        return nullptr;
    }
    return r;
}

using BinaryOp = void (*)(mpz_ptr, mpz_srcptr, mpz_srcptr);

// a op b, reduced into [0, m) when m is given (m must then be positive).
kesta_biginteger *binary(const kesta_biginteger *a, const kesta_biginteger *b,
                         const kesta_biginteger *m, BinaryOp op)
{
    if (!a || !b || (m && !modulus_ok(m))) return nullptr;
    return result([=](mpz_t r) {
        op(r, a->z, b->z);
        if (m) mpz_mod(r, r, m->z);
        return true;
    });
}

}  // namespace

extern "C" {

KESTA_EXPORT kesta_biginteger *kesta_biginteger_new(int64_t value)
{
    return result([value](mpz_t r) {
        // mpz_set_si takes a long, which is 64 bits on this platform.
        static_assert(sizeof(long) == sizeof(int64_t));
        mpz_set_si(r, static_cast<long>(value));
        return true;
    });
}

KESTA_EXPORT kesta_biginteger *kesta_biginteger_newunsigneddata(const unsigned char *bytes,
                                                                int32_t length)
{
    if (length < 0 || length > kMaxBytes || (length > 0 && !bytes)) return nullptr;
    return result([&](mpz_t r) {
        if (length > 0) mpz_import(r, static_cast<size_t>(length), 1, 1, 1, 0, bytes);
        return true;
    });
}

KESTA_EXPORT kesta_biginteger *kesta_biginteger_newdata(const unsigned char *bytes, int32_t length)
{
    kesta_biginteger *r = kesta_biginteger_newunsigneddata(bytes, length);
    if (r && length > 0 && (bytes[0] & 0x80)) {
        // Two's complement: subtract 2^(8*length).
        Tmp power;
        mpz_setbit(power.z, static_cast<mp_bitcnt_t>(length) * 8);
        mpz_sub(r->z, r->z, power.z);
    }
    return r;
}

KESTA_EXPORT kesta_biginteger *kesta_biginteger_newdec(const char *text)
{
    if (!text) return nullptr;
    const char *digits = text[0] == '-' ? text + 1 : text;
    size_t n = strnlen(digits, static_cast<size_t>(kMaxDecDigits) + 1);
    if (n == 0 || n > static_cast<size_t>(kMaxDecDigits)) return nullptr;
    // GMP would skip white space inside the text; we accept digits only.
    for (size_t i = 0; i < n; ++i)
        if (digits[i] < '0' || digits[i] > '9') return nullptr;
    return result([&](mpz_t r) {
        if (mpz_set_str(r, digits, 10) != 0) return false;
        if (digits != text) mpz_neg(r, r);
        return true;
    });
}

KESTA_EXPORT kesta_biginteger *kesta_biginteger_dup(const kesta_biginteger *a)
{
    if (!a) return nullptr;
    return result([a](mpz_t r) {
        mpz_set(r, a->z);
        return true;
    });
}

KESTA_EXPORT void kesta_biginteger_free(kesta_biginteger *a)
{
    if (!a) return;
    wipe(a->z);
    mpz_clear(a->z);
    kesta_free(a);
}

KESTA_EXPORT int kesta_biginteger_getdata(const kesta_biginteger *a, unsigned char **bytes,
                                          int32_t *length)
{
    if (bytes) *bytes = nullptr;
    if (!a || !bytes || !length) return 0;
    Tmp v;
    size_t n;
    if (mpz_sgn(a->z) >= 0) {
        mpz_set(v.z, a->z);
        n = byte_size(v.z);
        // A sign byte when the top bit is set; zero is one byte 00.
        if (n == 0 || mpz_tstbit(v.z, n * 8 - 1)) ++n;
    } else {
        // The smallest k with -2^(8k-1) <= a, then a + 2^(8k).
        mpz_neg(v.z, a->z);
        mpz_sub_ui(v.z, v.z, 1);
        n = byte_size(v.z);
        if (n == 0 || mpz_tstbit(v.z, n * 8 - 1)) ++n;
        Tmp power;
        mpz_setbit(power.z, n * 8);
        mpz_add(v.z, power.z, a->z);
    }
    if (n > static_cast<size_t>(INT32_MAX - 1)) return 0;
    auto *buf = static_cast<unsigned char *>(KESTA_MALLOC(n));
    if (!buf) return 0;
    export_into(buf, n, v.z);
    *bytes = buf;
    *length = static_cast<int32_t>(n);
    return 1;
}

KESTA_EXPORT int kesta_biginteger_unsigned_tonbuf(const kesta_biginteger *a, unsigned char *buffer,
                                                  int32_t n)
{
    if (!a || n < 0 || (n > 0 && !buffer)) return 0;
    if (byte_size(a->z) > static_cast<size_t>(n)) return 0;
    if (n > 0) export_into(buffer, static_cast<size_t>(n), a->z);
    return 1;
}

KESTA_EXPORT int kesta_biginteger_unsigned_getdata(const kesta_biginteger *a, unsigned char **bytes,
                                                   int32_t *length)
{
    if (bytes) *bytes = nullptr;
    if (!a || !bytes || !length) return 0;
    size_t n = byte_size(a->z);
    if (n == 0) n = 1;
    if (n > static_cast<size_t>(INT32_MAX - 1)) return 0;
    auto *buf = static_cast<unsigned char *>(KESTA_MALLOC(n));
    if (!buf) return 0;
    export_into(buf, n, a->z);
    *bytes = buf;
    *length = static_cast<int32_t>(n);
    return 1;
}

KESTA_EXPORT int kesta_biginteger_unsigned_todec(const kesta_biginteger *a, char **text,
                                                 int32_t *count)
{
    if (text) *text = nullptr;
    if (!a || !text || !count) return 0;
    Tmp v;
    mpz_abs(v.z, a->z);
    size_t cap = mpz_sizeinbase(v.z, 10) + 2;
    if (cap > static_cast<size_t>(INT32_MAX)) return 0;
    auto *buf = static_cast<char *>(KESTA_MALLOC(cap));
    if (!buf) return 0;
    mpz_get_str(buf, 10, v.z);
    *text = buf;
    *count = static_cast<int32_t>(std::strlen(buf));
    return 1;
}

KESTA_EXPORT int kesta_biginteger_getvalue(const kesta_biginteger *a, int64_t *value)
{
    if (!a || !value) return 0;
    if (mpz_sizeinbase(a->z, 2) > 64) return 0;
    unsigned char buf[8];
    export_into(buf, sizeof buf, a->z);
    uint64_t mag = 0;
    for (unsigned char b : buf) mag = (mag << 8) | b;
    kesta_cleanse(buf, sizeof buf);
    if (mpz_sgn(a->z) >= 0) {
        if (mag > static_cast<uint64_t>(INT64_MAX)) return 0;
        *value = static_cast<int64_t>(mag);
    } else {
        if (mag > static_cast<uint64_t>(INT64_MAX) + 1) return 0;
        *value = static_cast<int64_t>(0 - mag);  // well defined: wraps to the negative value
    }
    return 1;
}

KESTA_EXPORT int kesta_biginteger_getsign(const kesta_biginteger *a)
{
    return a ? mpz_sgn(a->z) : 0;
}

KESTA_EXPORT int32_t kesta_biginteger_getbitcount(const kesta_biginteger *a)
{
    if (!a || mpz_sgn(a->z) == 0) return 0;
    size_t bits = mpz_sizeinbase(a->z, 2);
    return bits > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(bits);
}

KESTA_EXPORT int kesta_biginteger_isodd(const kesta_biginteger *a)
{
    return a && mpz_odd_p(a->z) ? 1 : 0;
}

KESTA_EXPORT int kesta_biginteger_testbit(const kesta_biginteger *a, int32_t n)
{
    if (!a || n < 0) return 0;
    Tmp v;
    mpz_abs(v.z, a->z);
    return mpz_tstbit(v.z, static_cast<mp_bitcnt_t>(n));
}

KESTA_EXPORT int kesta_biginteger_cmp(const kesta_biginteger *a, const kesta_biginteger *b)
{
    if (!a || !b) return a ? 1 : (b ? -1 : 0);
    int c = mpz_cmp(a->z, b->z);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

KESTA_EXPORT kesta_biginteger *kesta_biginteger_neg(const kesta_biginteger *a)
{
    if (!a) return nullptr;
    return result([a](mpz_t r) {
        mpz_neg(r, a->z);
        return true;
    });
}

KESTA_EXPORT kesta_biginteger *kesta_biginteger_add(const kesta_biginteger *a, const kesta_biginteger *b)
{
    return binary(a, b, nullptr, mpz_add);
}

KESTA_EXPORT kesta_biginteger *kesta_biginteger_sub(const kesta_biginteger *a, const kesta_biginteger *b)
{
    return binary(a, b, nullptr, mpz_sub);
}

KESTA_EXPORT kesta_biginteger *kesta_biginteger_mul(const kesta_biginteger *a, const kesta_biginteger *b)
{
    return binary(a, b, nullptr, mpz_mul);
}

KESTA_EXPORT kesta_biginteger *kesta_biginteger_div(const kesta_biginteger *a, const kesta_biginteger *b,
                                                    kesta_biginteger **rem)
{
    if (rem) *rem = nullptr;
    if (!a || !b || mpz_sgn(b->z) == 0) return nullptr;
    kesta_biginteger *q = make();
    kesta_biginteger *r = make();
    if (!q || !r) {
        kesta_biginteger_free(q);
        kesta_biginteger_free(r);
        return nullptr;
    }
    mpz_tdiv_qr(q->z, r->z, a->z, b->z);
    if (rem)
        *rem = r;
    else
        kesta_biginteger_free(r);
    return q;
}

KESTA_EXPORT kesta_biginteger *kesta_biginteger_div_2(const kesta_biginteger *a)
{
    if (!a) return nullptr;
    return result([a](mpz_t r) {
        mpz_fdiv_q_2exp(r, a->z, 1);
        return true;
    });
}

KESTA_EXPORT kesta_biginteger *kesta_biginteger_mod(const kesta_biginteger *a, const kesta_biginteger *m)
{
    if (!a || !modulus_ok(m)) return nullptr;
    return result([=](mpz_t r) {
        mpz_mod(r, a->z, m->z);
        return true;
    });
}

KESTA_EXPORT kesta_biginteger *kesta_biginteger_mod_sec(const kesta_biginteger *a, const kesta_biginteger *m)
{
    if (!a || mpz_sgn(a->z) < 0 || !modulus_ok(m)) return nullptr;
    return result([=](mpz_t r) {
        const mp_size_t an = static_cast<mp_size_t>(mpz_size(a->z)), mn = static_cast<mp_size_t>(mpz_size(m->z));
        if (an < mn) {  // already reduced: a < m
            mpz_set(r, a->z);
            return true;
        }
        // mpn_sec_div_r leaves the remainder in the numerator's low limbs
        Tmp num;
        mp_limb_t *np = mpz_limbs_write(num.z, an);
        std::memcpy(np, mpz_limbs_read(a->z), static_cast<size_t>(an) * sizeof(mp_limb_t));
        const size_t itch = static_cast<size_t>(mpn_sec_div_r_itch(an, mn));
        auto *scratch = static_cast<mp_limb_t *>(KESTA_MALLOC(itch * sizeof(mp_limb_t)));
        if (!scratch) return false;
        mpn_sec_div_r(np, an, mpz_limbs_read(m->z), mn, scratch);
        kesta_cleanse(scratch, itch * sizeof(mp_limb_t));
        kesta_free(scratch);
        mp_limb_t *rp = mpz_limbs_write(r, mn);
        std::memcpy(rp, np, static_cast<size_t>(mn) * sizeof(mp_limb_t));
        mpz_limbs_finish(r, mn);
        mpz_limbs_finish(num.z, an);
        return true;
    });
}

KESTA_EXPORT kesta_biginteger *kesta_biginteger_addmod(const kesta_biginteger *a, const kesta_biginteger *b,
                                                       const kesta_biginteger *m)
{
    return binary(a, b, m, mpz_add);
}

KESTA_EXPORT kesta_biginteger *kesta_biginteger_submod(const kesta_biginteger *a, const kesta_biginteger *b,
                                                       const kesta_biginteger *m)
{
    return binary(a, b, m, mpz_sub);
}

KESTA_EXPORT kesta_biginteger *kesta_biginteger_mulmod(const kesta_biginteger *a, const kesta_biginteger *b,
                                                       const kesta_biginteger *m)
{
    return binary(a, b, m, mpz_mul);
}

KESTA_EXPORT kesta_biginteger *kesta_biginteger_sqrmod(const kesta_biginteger *a, const kesta_biginteger *m)
{
    return kesta_biginteger_mulmod(a, a, m);
}

KESTA_EXPORT kesta_biginteger *kesta_biginteger_invmod(const kesta_biginteger *a, const kesta_biginteger *m)
{
    if (!a || !modulus_ok(m)) return nullptr;
    return result([=](mpz_t r) {
        if (mpz_cmp_ui(m->z, 1) == 0) {  // everything is 0 modulo 1, and 0 is its own inverse
            mpz_set_ui(r, 0);
            return true;
        }
        return mpz_invert(r, a->z, m->z) != 0;
    });
}

KESTA_EXPORT kesta_biginteger *kesta_biginteger_expmod(const kesta_biginteger *base,
                                                       const kesta_biginteger *exponent,
                                                       const kesta_biginteger *m)
{
    if (!base || !exponent || mpz_sgn(exponent->z) < 0 || !modulus_ok(m)) return nullptr;
    return result([=](mpz_t r) {
        mpz_powm(r, base->z, exponent->z, m->z);
        return true;
    });
}

KESTA_EXPORT kesta_biginteger *kesta_biginteger_expmod_sec(const kesta_biginteger *base,
                                                           const kesta_biginteger *exponent,
                                                           const kesta_biginteger *m)
{
    if (!base || !exponent || mpz_sgn(exponent->z) < 0 || !modulus_ok(m) || !mpz_odd_p(m->z))
        return nullptr;
    return result([=](mpz_t r) {
        if (mpz_sgn(exponent->z) == 0) {  // mpz_powm_sec needs a positive exponent
            mpz_set_ui(r, 1);
            mpz_mod(r, r, m->z);
            return true;
        }
        Tmp b;
        mpz_mod(b.z, base->z, m->z);
        mpz_powm_sec(r, b.z, exponent->z, m->z);
        return true;
    });
}

KESTA_EXPORT int kesta_biginteger_isprime_fasttest(const kesta_biginteger *a)
{
    if (!a || mpz_cmp_ui(a->z, 2) < 0) return 0;
    return mpz_probab_prime_p(a->z, kPrimeReps) > 0 ? 1 : 0;
}

KESTA_EXPORT kesta_biginteger *kesta_biginteger_newprime(int32_t bits, int options,
                                                         kesta_random_cb random, void *arg)
{
    if (!random || bits < 2 || bits > kMaxPrimeBits) return nullptr;
    const size_t nbytes = (static_cast<size_t>(bits) + 7) / 8;
    auto *buf = static_cast<unsigned char *>(KESTA_MALLOC(nbytes));
    if (!buf) return nullptr;
    kesta_biginteger *p = make();
    if (!p) {
        kesta_free(buf);
        return nullptr;
    }
    // Each attempt is a fresh draw (no bias toward primes after long gaps).
    // The prime density near 2^bits is about 2/(bits ln 2) among odd numbers,
    // so this bound is only reached when the random source is broken.
    const long attempts = 200L * bits + 1000;
    bool found = false;
    for (long i = 0; i < attempts && !found; ++i) {
        if (random(arg, buf, static_cast<int32_t>(nbytes)) != 1) break;
        mpz_import(p->z, nbytes, 1, 1, 1, 0, buf);
        // Keep exactly `bits` bits: drop the excess, set the top bit(s), make it odd.
        mpz_fdiv_r_2exp(p->z, p->z, static_cast<mp_bitcnt_t>(bits));
        mpz_setbit(p->z, static_cast<mp_bitcnt_t>(bits - 1));
        if (options & 2) mpz_setbit(p->z, static_cast<mp_bitcnt_t>(bits - 2));
        mpz_setbit(p->z, 0);
        found = mpz_probab_prime_p(p->z, kPrimeReps) > 0;
    }
    kesta_free(buf);
    if (!found) {
        kesta_biginteger_free(p);
        return nullptr;
    }
    return p;
}

}  // extern "C"
