/*
 * Fixed-width prime-field and elliptic-curve arithmetic behind the affine
 * big-integer interface of the EC functions.
 *
 * Field elements are N little-endian 64-bit limbs in Montgomery form and always
 * fully reduced. Every field operation runs in time independent of the values
 * (masks instead of branches), so the same code serves secret and public data.
 * Points are Jacobian (X, Y, Z) with Z = 0 for the point at infinity.
 */
#ifndef KESTA_CRYPTO_ECC_FIELD_H
#define KESTA_CRYPTO_ECC_FIELD_H

#include <cstdint>
#include <array>
#include <cstring>
#include <vector>

#include <kesta/util.h>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace kesta::ecc {

using u64 = uint64_t;
using u128 = unsigned __int128;

#define KESTA_ECC_INLINE inline __attribute__((always_inline))

/* Big-endian bytes (any length up to 8N) into N limbs; extra high bytes must be zero. */
template <int N>
inline bool limbs_from_be(u64 out[N], const unsigned char *be, size_t len) {
    std::memset(out, 0, sizeof(u64) * N);
    for (size_t i = 0; i < len; ++i) {
        size_t pos = len - 1 - i; /* byte i counted from the least significant end */
        if (i >= 8 * N) {
            if (be[pos] != 0) return false;
            continue;
        }
        out[i / 8] |= static_cast<u64>(be[pos]) << (8 * (i % 8));
    }
    return true;
}

/* N limbs into exactly len big-endian bytes; false when the value does not fit. */
template <int N>
inline bool limbs_to_be(const u64 in[N], unsigned char *be, size_t len) {
    for (size_t i = 0; i < 8 * static_cast<size_t>(N); ++i) {
        unsigned char byte = static_cast<unsigned char>(in[i / 8] >> (8 * (i % 8)));
        if (i < len)
            be[len - 1 - i] = byte;
        else if (byte != 0)
            return false;
    }
    for (size_t i = 8 * N; i < len; ++i) be[len - 1 - i] = 0;
    return true;
}

/* r = a - b over N limbs; returns the borrow (0 or 1). */
template <int N>
KESTA_ECC_INLINE u64 sub_n(u64 r[N], const u64 a[N], const u64 b[N]) {
#if defined(__x86_64__)
    unsigned char borrow = 0;
    for (int i = 0; i < N; ++i)
        borrow = _subborrow_u64(borrow, a[i], b[i], reinterpret_cast<unsigned long long *>(&r[i]));
    return borrow;
#else
    u64 borrow = 0;
    for (int i = 0; i < N; ++i) {
        u128 d = static_cast<u128>(a[i]) - b[i] - borrow;
        r[i] = static_cast<u64>(d);
        borrow = static_cast<u64>(d >> 64) & 1;
    }
    return borrow;
#endif
}

/* r = a + b over N limbs; returns the carry. */
template <int N>
KESTA_ECC_INLINE u64 add_n(u64 r[N], const u64 a[N], const u64 b[N]) {
#if defined(__x86_64__)
    unsigned char carry = 0;
    for (int i = 0; i < N; ++i)
        carry = _addcarry_u64(carry, a[i], b[i], reinterpret_cast<unsigned long long *>(&r[i]));
    return carry;
#else
    u64 carry = 0;
    for (int i = 0; i < N; ++i) {
        u128 s = static_cast<u128>(a[i]) + b[i] + carry;
        r[i] = static_cast<u64>(s);
        carry = static_cast<u64>(s >> 64);
    }
    return carry;
#endif
}

/* r = mask ? a : b, mask all ones or zero. */
template <int N>
KESTA_ECC_INLINE void select_n(u64 r[N], u64 mask, const u64 a[N], const u64 b[N]) {
    for (int i = 0; i < N; ++i) r[i] = (a[i] & mask) | (b[i] & ~mask);
}

/* r = a limb by limb. A memcpy of limbs just written one by one becomes
 * 16-byte loads that cannot take their data from the pending 8-byte stores
 * and wait for them to reach the cache, a stall on every point operation. */
template <int N>
KESTA_ECC_INLINE void copy_n(u64 r[N], const u64 a[N]) {
    for (int i = 0; i < N; ++i) r[i] = a[i];
}

template <int N>
KESTA_ECC_INLINE u64 is_zero_mask(const u64 a[N]) {
    u64 acc = 0;
    for (int i = 0; i < N; ++i) acc |= a[i];
    /* all ones when acc == 0 */
    return static_cast<u64>(0) - (((acc | (static_cast<u64>(0) - acc)) >> 63) ^ 1);
}

template <int N>
inline int cmp_n(const u64 a[N], const u64 b[N]) { /* variable time, public data only */
    for (int i = N - 1; i >= 0; --i) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

template <int N>
inline int bitlen_n(const u64 a[N]) {
    for (int i = N - 1; i >= 0; --i)
        if (a[i]) return 64 * i + 64 - __builtin_clzll(a[i]);
    return 0;
}

/* Clears intermediate values that may derive from a secret. */
template <class... T>
inline void wipe(T &...arrays) {
    (kesta_cleanse(&arrays, sizeof arrays), ...);
}

/* Montgomery arithmetic modulo an odd m < 2^(64N). */
template <int N>
struct Field {
    u64 m[N];
    u64 n0;     /* -m^-1 mod 2^64 */
    u64 rr[N];  /* R^2 mod m, R = 2^(64N) */
    u64 one[N]; /* R mod m: 1 in Montgomery form */
    int bits;

    void init(const u64 modulus[N]) {
        std::memcpy(m, modulus, sizeof m);
        bits = bitlen_n<N>(m);
        u64 inv = 1;
        for (int i = 0; i < 7; ++i) inv *= 2 - m[0] * inv;
        n0 = static_cast<u64>(0) - inv;
        /* R mod m and R^2 mod m by repeated doubling of 1. */
        u64 x[N] = {1};
        for (int i = 0; i < 64 * N; ++i) add(x, x, x);
        std::memcpy(one, x, sizeof one);
        for (int i = 0; i < 64 * N; ++i) add(x, x, x);
        std::memcpy(rr, x, sizeof rr);
    }

    /* Operands in [0, m). */
    KESTA_ECC_INLINE void add(u64 r[N], const u64 a[N], const u64 b[N]) const {
        u64 s[N], t[N];
        u64 carry = add_n<N>(s, a, b);
        u64 borrow = sub_n<N>(t, s, m);
        /* keep t when the sum overflowed or did not borrow */
        u64 use_t = static_cast<u64>(0) - (carry | (borrow ^ 1));
        select_n<N>(r, use_t, t, s);
    }
    KESTA_ECC_INLINE void sub(u64 r[N], const u64 a[N], const u64 b[N]) const {
        u64 d[N], t[N];
        u64 borrow = sub_n<N>(d, a, b);
        add_n<N>(t, d, m);
        select_n<N>(r, static_cast<u64>(0) - borrow, t, d);
    }
    KESTA_ECC_INLINE void neg(u64 r[N], const u64 a[N]) const {
        u64 z[N] = {0};
        sub(r, z, a);
    }
    KESTA_ECC_INLINE void dbl(u64 r[N], const u64 a[N]) const { add(r, a, a); }

    /* r = a * b / R mod m: the whole product, then N word-by-word reductions. */
    KESTA_ECC_INLINE void mul(u64 r[N], const u64 a[N], const u64 b[N]) const {
        u64 t[2 * N];
        for (int j = 0; j < N; ++j) t[j] = 0;
        for (int i = 0; i < N; ++i) {
            u64 c = 0;
            for (int j = 0; j < N; ++j) {
                u128 v = static_cast<u128>(a[j]) * b[i] + t[i + j] + c;
                t[i + j] = static_cast<u64>(v);
                c = static_cast<u64>(v >> 64);
            }
            t[i + N] = c;
        }
        u64 top = 0;
        for (int i = 0; i < N; ++i) {
            const u64 q = t[i] * n0;
            u64 c = 0;
            for (int j = 0; j < N; ++j) {
                u128 v = static_cast<u128>(q) * m[j] + t[i + j] + c;
                t[i + j] = static_cast<u64>(v);
                c = static_cast<u64>(v >> 64);
            }
            u128 v = static_cast<u128>(t[i + N]) + c + top;
            t[i + N] = static_cast<u64>(v);
            top = static_cast<u64>(v >> 64);
        }
        /* the result t[N..2N) + top * R is below 2m: subtract m once when it fits */
        u64 s[N];
        u64 borrow = sub_n<N>(s, t + N, m);
        u64 keep_s = static_cast<u64>(0) - ((borrow ^ 1) | top);
        select_n<N>(r, keep_s, s, t + N);
    }
    KESTA_ECC_INLINE void sqr(u64 r[N], const u64 a[N]) const { mul(r, a, a); }

    void to_mont(u64 r[N], const u64 a[N]) const { mul(r, a, rr); }
    void from_mont(u64 r[N], const u64 a[N]) const {
        u64 o[N] = {1};
        mul(r, a, o);
    }

    /* r = a^e for a public exponent e (N limbs), 4-bit fixed window. */
    void pow(u64 r[N], const u64 a[N], const u64 e[N]) const {
        u64 tab[16][N];
        std::memcpy(tab[0], one, sizeof one);
        std::memcpy(tab[1], a, sizeof tab[1]);
        for (int i = 2; i < 16; ++i) mul(tab[i], tab[i - 1], a);
        u64 acc[N];
        std::memcpy(acc, one, sizeof acc);
        for (int i = 64 * N - 4; i >= 0; i -= 4) {
            for (int k = 0; k < 4; ++k) sqr(acc, acc);
            unsigned d = static_cast<unsigned>(e[i / 64] >> (i % 64)) & 15;
            mul(acc, acc, tab[d]);
        }
        std::memcpy(r, acc, sizeof acc);
    }
    /* Inverse through Fermat (m prime); 0 maps to 0. */
    void inv(u64 r[N], const u64 a[N]) const {
        u64 e[N], two[N] = {2};
        sub_n<N>(e, m, two);
        pow(r, a, e);
    }
    bool is_zero(const u64 a[N]) const { return is_zero_mask<N>(a) != 0; }
    bool eq(const u64 a[N], const u64 b[N]) const {
        u64 d[N];
        sub_n<N>(d, a, b);
        return is_zero_mask<N>(d) != 0;
    }
};

/* ------------------------------------------------------------------ */
/* The 256-bit primes of P-256 and SM2                                  */
/* ------------------------------------------------------------------ */

/* Both primes end in 64 one bits, so -p^-1 mod 2^64 is 1: each Montgomery
 * step takes the low word itself as its multiplier, and that word's product
 * with the low limb of p cancels to a plain carry. The other limbs are
 * compile-time constants (a zero limb drops out). Inversion runs a fixed
 * addition chain for p - 2: 255 squarings and a dozen multiplications, the
 * same sequence for every value. */
struct P256Prime {
    static constexpr u64 m[4] = {0xFFFFFFFFFFFFFFFFull, 0x00000000FFFFFFFFull, 0,
                                 0xFFFFFFFF00000001ull};
/* The assembly makes up for GCC's code from 128-bit sums; Clang makes good
 * code from the portable version (and cannot give these blocks the twelve
 * registers they ask for), so it takes that. */
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
    /* r = a b / 2^256 mod p for a, b below p; r may alias a or b. Four
     * rounds of "add a b_i, then fold the low word q in as q p": with
     * p = 2^256 - 2^224 + 2^192 + 2^96 - 1 the fold is q << 96 plus
     * q (2^64 - 2^32 + 1) << 192, one multiplication. Compilers turn the
     * same steps written with 128-bit sums into about twice the
     * instructions. */
    static void mont_mul(u64 r[4], const u64 a[4], const u64 b_in[4]) {
        u64 b = reinterpret_cast<u64>(b_in); /* the address, then the top limb */
        u64 t0, t1, t2, t3, t4, t5, x, y;
        __asm__ volatile(
            /* round 0: acc = a * b0 in t0..t4 */
            "movq 0(%[b]), %[x]\n\t"
            "movq 0(%[a]), %%rax\n\t" "mulq %[x]\n\t" "movq %%rax, %[t0]\n\t" "movq %%rdx, %[t1]\n\t"
            "movq 8(%[a]), %%rax\n\t" "mulq %[x]\n\t" "addq %%rax, %[t1]\n\t" "adcq $0, %%rdx\n\t" "movq %%rdx, %[t2]\n\t"
            "movq 16(%[a]), %%rax\n\t" "mulq %[x]\n\t" "addq %%rax, %[t2]\n\t" "adcq $0, %%rdx\n\t" "movq %%rdx, %[t3]\n\t"
            "movq 24(%[a]), %%rax\n\t" "mulq %[x]\n\t" "addq %%rax, %[t3]\n\t" "adcq $0, %%rdx\n\t" "movq %%rdx, %[t4]\n\t"
            "xorl %k[t5], %k[t5]\n\t"
            /* reduce with q = t0: t1 += q<<32, t2 += q>>32, t3:t4 += q * m3 */
            "movq %[t0], %%rax\n\t" "movabsq $0xFFFFFFFF00000001, %%rdx\n\t" "mulq %%rdx\n\t"
            "movq %[t0], %[x]\n\t" "shlq $32, %[x]\n\t" "movq %[t0], %[y]\n\t" "shrq $32, %[y]\n\t"
            "addq %[x], %[t1]\n\t" "adcq %[y], %[t2]\n\t" "adcq %%rax, %[t3]\n\t" "adcq %%rdx, %[t4]\n\t" "adcq $0, %[t5]\n\t"
            /* now acc = t1 t2 t3 t4 t5; t0 free */
#define KESTA_P256_ROUND(OFF, A0, A1, A2, A3, A4, A5) \
            "movq " OFF "(%[b]), %[x]\n\t" \
            "movq 0(%[a]), %%rax\n\t" "mulq %[x]\n\t" "addq %%rax, %[" A0 "]\n\t" "adcq $0, %%rdx\n\t" "movq %%rdx, %[y]\n\t" \
            "movq 8(%[a]), %%rax\n\t" "mulq %[x]\n\t" "addq %[y], %[" A1 "]\n\t" "adcq $0, %%rdx\n\t" "addq %%rax, %[" A1 "]\n\t" "adcq $0, %%rdx\n\t" "movq %%rdx, %[y]\n\t" \
            "movq 16(%[a]), %%rax\n\t" "mulq %[x]\n\t" "addq %[y], %[" A2 "]\n\t" "adcq $0, %%rdx\n\t" "addq %%rax, %[" A2 "]\n\t" "adcq $0, %%rdx\n\t" "movq %%rdx, %[y]\n\t" \
            "movq 24(%[a]), %%rax\n\t" "mulq %[x]\n\t" "addq %[y], %[" A3 "]\n\t" "adcq $0, %%rdx\n\t" "addq %%rax, %[" A3 "]\n\t" "adcq %%rdx, %[" A4 "]\n\t" \
            "movl $0, %k[" A5 "]\n\t" "adcq $0, %[" A5 "]\n\t" \
            "movq %[" A0 "], %%rax\n\t" "movabsq $0xFFFFFFFF00000001, %%rdx\n\t" "mulq %%rdx\n\t" \
            "movq %[" A0 "], %[x]\n\t" "shlq $32, %[x]\n\t" "movq %[" A0 "], %[y]\n\t" "shrq $32, %[y]\n\t" \
            "addq %[x], %[" A1 "]\n\t" "adcq %[y], %[" A2 "]\n\t" "adcq %%rax, %[" A3 "]\n\t" "adcq %%rdx, %[" A4 "]\n\t" "adcq $0, %[" A5 "]\n\t"
            KESTA_P256_ROUND("8", "t1", "t2", "t3", "t4", "t5", "t0")
            KESTA_P256_ROUND("16", "t2", "t3", "t4", "t5", "t0", "t1")
            KESTA_P256_ROUND("24", "t3", "t4", "t5", "t0", "t1", "t2")
#undef KESTA_P256_ROUND
            /* acc = t4 t5 t0 t1 (+ t2 top), below 2p: subtract p when it fits */
            "movq %[t4], %[x]\n\t" "movq %[t5], %[y]\n\t" "movq %[t0], %[t3]\n\t" "movq %[t1], %[b]\n\t"
            "subq $-1, %[x]\n\t"
            "movl $0xFFFFFFFF, %%eax\n\t" "sbbq %%rax, %[y]\n\t"
            "sbbq $0, %[t3]\n\t"
            "movabsq $0xFFFFFFFF00000001, %%rdx\n\t" "sbbq %%rdx, %[b]\n\t"
            "sbbq $0, %[t2]\n\t"
            /* borrow (CF) set: keep acc */
            "cmovcq %[t4], %[x]\n\t" "cmovcq %[t5], %[y]\n\t" "cmovcq %[t0], %[t3]\n\t" "cmovcq %[t1], %[b]\n\t"
            : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [t5] "=&r"(t5),
              [x] "=&r"(x), [y] "=&r"(y), [b] "+&r"(b)
            : [a] "r"(a)
            : "rax", "rdx", "cc", "memory");
        r[0] = x;
        r[1] = y;
        r[2] = t3;
        r[3] = b;
    }
    /* r = a^2 / 2^256 mod p: the six cross products once, doubled, plus the
     * squares, then the same four folds on the low half. */
    static void mont_sqr(u64 r[4], const u64 a_in[4]) {
        const u64 *a = a_in;
        u64 t0, t1, t2, t3, t4, t5, t6, t7, x, y;
        __asm__ volatile(
            /* cross products a_i a_j (i < j) into t1..t6 */
            "movq 0(%[a]), %[x]\n\t"
            "movq 8(%[a]), %%rax\n\t" "mulq %[x]\n\t" "movq %%rax, %[t1]\n\t" "movq %%rdx, %[t2]\n\t"
            "movq 16(%[a]), %%rax\n\t" "mulq %[x]\n\t" "addq %%rax, %[t2]\n\t" "adcq $0, %%rdx\n\t" "movq %%rdx, %[t3]\n\t"
            "movq 24(%[a]), %%rax\n\t" "mulq %[x]\n\t" "addq %%rax, %[t3]\n\t" "adcq $0, %%rdx\n\t" "movq %%rdx, %[t4]\n\t"
            "movq 8(%[a]), %[x]\n\t"
            "movq 16(%[a]), %%rax\n\t" "mulq %[x]\n\t" "addq %%rax, %[t3]\n\t" "adcq $0, %%rdx\n\t" "movq %%rdx, %[y]\n\t"
            "movq 24(%[a]), %%rax\n\t" "mulq %[x]\n\t" "addq %[y], %[t4]\n\t" "adcq $0, %%rdx\n\t" "addq %%rax, %[t4]\n\t" "adcq $0, %%rdx\n\t" "movq %%rdx, %[t5]\n\t"
            "movq 16(%[a]), %[x]\n\t"
            "movq 24(%[a]), %%rax\n\t" "mulq %[x]\n\t" "addq %%rax, %[t5]\n\t" "adcq $0, %%rdx\n\t" "movq %%rdx, %[t6]\n\t"
            /* doubled into t1..t7 */
            "xorl %k[t7], %k[t7]\n\t"
            "addq %[t1], %[t1]\n\t" "adcq %[t2], %[t2]\n\t" "adcq %[t3], %[t3]\n\t" "adcq %[t4], %[t4]\n\t"
            "adcq %[t5], %[t5]\n\t" "adcq %[t6], %[t6]\n\t" "adcq $0, %[t7]\n\t"
            /* plus the squares a_i^2 at 2i */
            "movq 0(%[a]), %%rax\n\t" "mulq %%rax\n\t" "movq %%rax, %[t0]\n\t" "movq %%rdx, %[y]\n\t"
            "movq 8(%[a]), %%rax\n\t" "mulq %%rax\n\t" "addq %[y], %[t1]\n\t" "adcq %%rax, %[t2]\n\t" "adcq $0, %%rdx\n\t" "movq %%rdx, %[y]\n\t"
            "movq 16(%[a]), %%rax\n\t" "mulq %%rax\n\t" "addq %[y], %[t3]\n\t" "adcq %%rax, %[t4]\n\t" "adcq $0, %%rdx\n\t" "movq %%rdx, %[y]\n\t"
            "movq 24(%[a]), %%rax\n\t" "mulq %%rax\n\t" "addq %[y], %[t5]\n\t" "adcq %%rax, %[t6]\n\t" "adcq %%rdx, %[t7]\n\t"
            /* four folds q = t_i; the pointer register now holds the carry above t7 */
            "xorl %k[a], %k[a]\n\t"
#define KESTA_P256_FOLD(Q, A1, A2, A3, A4, REST) \
            "movq %[" Q "], %%rax\n\t" "movabsq $0xFFFFFFFF00000001, %%rdx\n\t" "mulq %%rdx\n\t" \
            "movq %[" Q "], %[x]\n\t" "shlq $32, %[x]\n\t" "movq %[" Q "], %[y]\n\t" "shrq $32, %[y]\n\t" \
            "addq %[x], %[" A1 "]\n\t" "adcq %[y], %[" A2 "]\n\t" "adcq %%rax, %[" A3 "]\n\t" "adcq %%rdx, %[" A4 "]\n\t" REST
            KESTA_P256_FOLD("t0", "t1", "t2", "t3", "t4", "adcq $0, %[t5]\n\t" "adcq $0, %[t6]\n\t" "adcq $0, %[t7]\n\t" "adcq $0, %[a]\n\t")
            KESTA_P256_FOLD("t1", "t2", "t3", "t4", "t5", "adcq $0, %[t6]\n\t" "adcq $0, %[t7]\n\t" "adcq $0, %[a]\n\t")
            KESTA_P256_FOLD("t2", "t3", "t4", "t5", "t6", "adcq $0, %[t7]\n\t" "adcq $0, %[a]\n\t")
            KESTA_P256_FOLD("t3", "t4", "t5", "t6", "t7", "adcq $0, %[a]\n\t")
#undef KESTA_P256_FOLD
            /* t4..t7 (+ carry) is below 2p: subtract p when it fits */
            "movq %[t4], %[t0]\n\t" "movq %[t5], %[t1]\n\t" "movq %[t6], %[t2]\n\t" "movq %[t7], %[t3]\n\t"
            "subq $-1, %[t0]\n\t"
            "movl $0xFFFFFFFF, %k[x]\n\t" "sbbq %[x], %[t1]\n\t"
            "sbbq $0, %[t2]\n\t"
            "movabsq $0xFFFFFFFF00000001, %%rdx\n\t" "sbbq %%rdx, %[t3]\n\t"
            "sbbq $0, %[a]\n\t"
            "cmovcq %[t4], %[t0]\n\t" "cmovcq %[t5], %[t1]\n\t" "cmovcq %[t6], %[t2]\n\t" "cmovcq %[t7], %[t3]\n\t"
            : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [t5] "=&r"(t5),
              [t6] "=&r"(t6), [t7] "=&r"(t7), [x] "=&r"(x), [y] "=&r"(y), [a] "+&r"(a)
            :
            : "rax", "rdx", "cc", "memory");
        r[0] = t0;
        r[1] = t1;
        r[2] = t2;
        r[3] = t3;
    }
#endif
    /* p - 2 = 1^32 0^31 1 0^96 1^94 0 1 (bits from the top); x_k = a^(2^k - 1) */
    template <class F>
    static void inv_tail(const F &f, u64 t[4], const u64 a[4], const u64 x2[4], const u64 x4[4]) {
        u64 x8[4], x16[4], x32[4];
        std::memcpy(x8, x4, sizeof x8);
        f.sqr_mul(x8, 4, x4);
        std::memcpy(x16, x8, sizeof x16);
        f.sqr_mul(x16, 8, x8);
        std::memcpy(x32, x16, sizeof x32);
        f.sqr_mul(x32, 16, x16);
        std::memcpy(t, x32, sizeof x32);
        f.sqr_mul(t, 32, a);
        f.sqr_mul(t, 128, x32);
        f.sqr_mul(t, 32, x32);
        f.sqr_mul(t, 16, x16);
        f.sqr_mul(t, 8, x8);
        f.sqr_mul(t, 4, x4);
        f.sqr_mul(t, 2, x2);
        f.sqr_mul(t, 2, a);
        wipe(x8, x16, x32);
    }
};
struct Sm2Prime {
    static constexpr u64 m[4] = {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFF00000000ull,
                                 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFEFFFFFFFFull};
    /* p - 2 = 1^31 0 1^128 0^32 1^62 0 1 */
    template <class F>
    static void inv_tail(const F &f, u64 t[4], const u64 a[4], const u64 x2[4], const u64 x4[4]) {
        u64 x7[4], x15[4], x31[4];
        std::memcpy(x7, x4, sizeof x7);
        f.sqr_mul(x7, 2, x2); /* x6 */
        f.sqr_mul(x7, 1, a);
        std::memcpy(x15, x7, sizeof x15);
        f.sqr_mul(x15, 7, x7); /* x14 */
        f.sqr_mul(x15, 1, a);
        std::memcpy(x31, x15, sizeof x31);
        f.sqr_mul(x31, 15, x15); /* x30 */
        f.sqr_mul(x31, 1, a);
        std::memcpy(t, x31, sizeof x31);
        f.sqr_n(t, t, 1);
        for (int i = 0; i < 4; ++i) f.sqr_mul(t, 31, x31);
        f.sqr_mul(t, 4, x4);
        f.sqr_n(t, t, 32);
        f.sqr_mul(t, 31, x31);
        f.sqr_mul(t, 31, x31);
        f.sqr_mul(t, 2, a);
        wipe(x7, x15, x31);
    }
};

/* Add with carry in and out: the flag chains of the 256-bit code. */
KESTA_ECC_INLINE unsigned char adc(unsigned char c, u64 a, u64 b, u64 &out) {
#if defined(__x86_64__)
    return _addcarry_u64(c, a, b, reinterpret_cast<unsigned long long *>(&out));
#else
    u128 s = static_cast<u128>(a) + b + c;
    out = static_cast<u64>(s);
    return static_cast<unsigned char>(s >> 64);
#endif
}
KESTA_ECC_INLINE void mul_wide(u64 &hi, u64 &lo, u64 a, u64 b) {
    u128 p = static_cast<u128>(a) * b;
    lo = static_cast<u64>(p);
    hi = static_cast<u64>(p >> 64);
}

template <class P>
struct Field256 : Field<4> {
    /* r = t / 2^256 mod p for t < p * 2^256 (eight limbs, overwritten). */
    static KESTA_ECC_INLINE void reduce(u64 r[4], u64 t[8]) {
        static_assert(P::m[0] == ~static_cast<u64>(0), "the low limb of p must be all ones");
        u64 top = 0;
        for (int i = 0; i < 4; ++i) {
            /* t += q p with q = t[i]: q m[0] + t[i] = q 2^64, a carry of q */
            const u64 q = t[i];
            u64 h1, l1, h2, l2, h3, l3, s1, s2, s3, s4;
            mul_wide(h1, l1, q, P::m[1]);
            mul_wide(h2, l2, q, P::m[2]);
            mul_wide(h3, l3, q, P::m[3]);
            unsigned char c = adc(0, l1, q, s1);
            c = adc(c, l2, h1, s2);
            c = adc(c, l3, h2, s3);
            adc(c, h3, 0, s4);
            c = adc(0, t[i + 1], s1, t[i + 1]);
            c = adc(c, t[i + 2], s2, t[i + 2]);
            c = adc(c, t[i + 3], s3, t[i + 3]);
            c = adc(c, t[i + 4], s4, t[i + 4]);
            unsigned char c2 = adc(0, t[i + 4], top, t[i + 4]);
            top = static_cast<u64>(c) + c2;
        }
        /* t[4..8) + top * 2^256 is below 2p */
        u64 s[4];
        u64 borrow = sub_n<4>(s, t + 4, P::m);
        select_n<4>(r, static_cast<u64>(0) - ((borrow ^ 1) | top), s, t + 4);
    }
    /* Sums and differences against the constant p, on carry chains. */
    KESTA_ECC_INLINE void add(u64 r[4], const u64 a[4], const u64 b[4]) const {
        u64 s[4], t[4];
        unsigned char c = adc(0, a[0], b[0], s[0]);
        for (int i = 1; i < 4; ++i) c = adc(c, a[i], b[i], s[i]);
        const u64 carry = c;
        const u64 borrow = sub_n<4>(t, s, P::m);
        select_n<4>(r, static_cast<u64>(0) - (carry | (borrow ^ 1)), t, s);
    }
    KESTA_ECC_INLINE void sub(u64 r[4], const u64 a[4], const u64 b[4]) const {
        u64 d[4];
        const u64 mask = static_cast<u64>(0) - sub_n<4>(d, a, b);
        /* add p back when the difference borrowed */
        unsigned char c = adc(0, d[0], P::m[0] & mask, r[0]);
        for (int i = 1; i < 4; ++i) c = adc(c, d[i], P::m[i] & mask, r[i]);
    }
    KESTA_ECC_INLINE void dbl(u64 r[4], const u64 a[4]) const { add(r, a, a); }
    KESTA_ECC_INLINE void neg(u64 r[4], const u64 a[4]) const {
        const u64 z[4] = {0, 0, 0, 0};
        sub(r, z, a);
    }
    /* Row by row: each row's four products summed with one carry chain,
     * then added into the result with a second. */
    KESTA_ECC_INLINE void mul(u64 r[4], const u64 a[4], const u64 b[4]) const {
        if constexpr (requires { P::mont_mul(r, a, b); }) {
            P::mont_mul(r, a, b);
            return;
        }
        u64 t[8], l[4], h[4], s[4];
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) mul_wide(h[j], l[j], a[j], b[i]);
            unsigned char c = adc(0, l[1], h[0], s[0]);
            c = adc(c, l[2], h[1], s[1]);
            c = adc(c, l[3], h[2], s[2]);
            adc(c, h[3], 0, s[3]);
            if (i == 0) {
                t[0] = l[0];
                std::memcpy(t + 1, s, sizeof s);
                continue;
            }
            c = adc(0, t[i], l[0], t[i]);
            c = adc(c, t[i + 1], s[0], t[i + 1]);
            c = adc(c, t[i + 2], s[1], t[i + 2]);
            c = adc(c, t[i + 3], s[2], t[i + 3]);
            adc(c, 0, s[3], t[i + 4]);
        }
        reduce(r, t);
    }
    /* The six cross products once, doubled, plus the four squares. */
    KESTA_ECC_INLINE void sqr(u64 r[4], const u64 a[4]) const {
        if constexpr (requires { P::mont_sqr(r, a); }) {
            P::mont_sqr(r, a);
            return;
        }
        u64 h01, l01, h02, l02, h03, l03, h12, l12, h13, l13, h23, l23;
        mul_wide(h01, l01, a[0], a[1]);
        mul_wide(h02, l02, a[0], a[2]);
        mul_wide(h03, l03, a[0], a[3]);
        mul_wide(h12, l12, a[1], a[2]);
        mul_wide(h13, l13, a[1], a[3]);
        mul_wide(h23, l23, a[2], a[3]);
        u64 x[8]; /* the cross sum at x[1..7) */
        x[1] = l01;
        unsigned char c = adc(0, l02, h01, x[2]);
        c = adc(c, l03, h02, x[3]);
        adc(c, h03, 0, x[4]);
        u64 r4, r5;
        c = adc(0, l13, h12, r4);
        adc(c, h13, 0, r5);
        c = adc(0, x[3], l12, x[3]);
        c = adc(c, x[4], r4, x[4]);
        c = adc(c, r5, l23, x[5]);
        adc(c, h23, 0, x[6]);
        x[7] = x[6] >> 63;
        for (int i = 6; i > 1; --i) x[i] = (x[i] << 1) | (x[i - 1] >> 63);
        x[1] <<= 1;
        u64 sq[8], t[8];
        for (int i = 0; i < 4; ++i) mul_wide(sq[2 * i + 1], sq[2 * i], a[i], a[i]);
        t[0] = sq[0];
        c = 0;
        for (int i = 1; i < 8; ++i) c = adc(c, x[i], sq[i], t[i]);
        reduce(r, t);
    }
    KESTA_ECC_INLINE void sqr_n(u64 r[4], const u64 a[4], int n) const {
        sqr(r, a);
        for (int i = 1; i < n; ++i) sqr(r, r);
    }
    /* r = r^(2^n) * b */
    KESTA_ECC_INLINE void sqr_mul(u64 r[4], int n, const u64 b[4]) const {
        sqr_n(r, r, n);
        mul(r, r, b);
    }
    void to_mont(u64 r[4], const u64 a[4]) const { mul(r, a, rr); }
    void from_mont(u64 r[4], const u64 a[4]) const {
        u64 o[4] = {1};
        mul(r, a, o);
    }
    /* a^(p - 2); x_k below stands for a^(2^k - 1). 0 maps to 0. */
    void inv(u64 r[4], const u64 a[4]) const {
        u64 x2[4], x4[4], t[4];
        sqr(x2, a);
        mul(x2, x2, a);
        std::memcpy(x4, x2, sizeof x4);
        sqr_mul(x4, 2, x2);
        P::inv_tail(*this, t, a, x2, x4);
        std::memcpy(r, t, sizeof t);
        wipe(x2, x4, t);
    }
};

/* ------------------------------------------------------------------ */
/* The prime 2^521 - 1 of P-521                                        */
/* ------------------------------------------------------------------ */

/* Elements are plain residues below p (their own "Montgomery form": R is 1),
 * since a product reduces by adding its bits above 2^521 to its low 521
 * bits, twice, and one final masked subtraction of p: half the
 * multiplications of a Montgomery reduction and no carry into a tenth limb.
 * Sums, differences, comparisons and the masks are the generic ones. */
struct Field521 : Field<9> {
    static constexpr u64 kTop = 0x1FF; /* the 9 bits of limb 8 */

    void init(const u64 modulus[9]) {
        Field<9>::init(modulus);
        u64 o[9] = {1};
        copy_n<9>(one, o);
        copy_n<9>(rr, o);
    }
    /* r = t mod p for t below 2^1042 (18 limbs). */
    static KESTA_ECC_INLINE void reduce(u64 r[9], const u64 t[18]) {
        u64 s[9];
        unsigned char c = 0;
        for (int i = 0; i < 9; ++i) {
            const u64 hi = (t[i + 8] >> 9) | (t[i + 9] << 55);
            c = adc(c, i == 8 ? (t[8] & kTop) : t[i], hi, s[i]);
        }
        /* s < 2^522: fold its bit 521 back in, giving s <= 2^521 */
        const u64 over = s[8] >> 9;
        s[8] &= kTop;
        c = adc(0, s[0], over, s[0]);
        for (int i = 1; i < 9; ++i) c = adc(c, s[i], 0, s[i]);
        /* Now s <= p, and s = p only for a product that is a nonzero
         * multiple of p, which factors below p cannot give; the masked
         * subtraction keeps the result canonical all the same. s >= p exactly
         * when s + 1 reaches 2^521; then s - p is s + 1 - 2^521. */
        u64 v[9];
        c = adc(0, s[0], 1, v[0]);
        for (int i = 1; i < 9; ++i) c = adc(c, s[i], 0, v[i]);
        const u64 use_v = static_cast<u64>(0) - (v[8] >> 9);
        v[8] &= kTop;
        select_n<9>(r, use_v, v, s);
    }
    void mul(u64 r[9], const u64 a[9], const u64 b[9]) const {
        u64 t[18];
        for (int j = 0; j < 9; ++j) t[j] = 0;
        for (int i = 0; i < 9; ++i) {
            u64 c = 0;
            for (int j = 0; j < 9; ++j) {
                u128 v = static_cast<u128>(a[j]) * b[i] + t[i + j] + c;
                t[i + j] = static_cast<u64>(v);
                c = static_cast<u64>(v >> 64);
            }
            t[i + 9] = c;
        }
        reduce(r, t);
    }
    /* The 36 cross products once, doubled, plus the nine squares. */
    void sqr(u64 r[9], const u64 a[9]) const {
        u64 t[18];
        for (int j = 0; j < 18; ++j) t[j] = 0;
        for (int i = 0; i < 8; ++i) {
            u64 c = 0;
            for (int j = i + 1; j < 9; ++j) {
                u128 v = static_cast<u128>(a[i]) * a[j] + t[i + j] + c;
                t[i + j] = static_cast<u64>(v);
                c = static_cast<u64>(v >> 64);
            }
            t[i + 9] = c;
        }
        t[17] = t[16] >> 63;
        for (int i = 16; i > 0; --i) t[i] = (t[i] << 1) | (t[i - 1] >> 63);
        t[0] <<= 1;
        unsigned char c = 0;
        for (int i = 0; i < 9; ++i) {
            u64 hi, lo;
            u128 sq = static_cast<u128>(a[i]) * a[i];
            lo = static_cast<u64>(sq);
            hi = static_cast<u64>(sq >> 64);
            c = adc(c, t[2 * i], lo, t[2 * i]);
            c = adc(c, t[2 * i + 1], hi, t[2 * i + 1]);
        }
        reduce(r, t);
    }
    void sqr_n(u64 r[9], int n) const {
        for (int i = 0; i < n; ++i) sqr(r, r);
    }
    void to_mont(u64 r[9], const u64 a[9]) const { copy_n<9>(r, a); }
    void from_mont(u64 r[9], const u64 a[9]) const { copy_n<9>(r, a); }
    /* a^(p - 2) = a^(4 (2^519 - 1) + 1) by a fixed chain; x_k stands for
     * a^(2^k - 1). 0 maps to 0. */
    void inv(u64 r[9], const u64 a[9]) const {
        u64 x[9], t[9], x3[9], x7[9];
        sqr(t, a);
        mul(x, t, a); /* x2 */
        sqr(t, x);
        mul(x3, t, a);
        copy_n<9>(t, x3);
        sqr_n(t, 1);
        mul(t, t, a); /* x4 */
        copy_n<9>(x, t);
        copy_n<9>(x7, x);
        sqr_n(x7, 3);
        mul(x7, x7, x3);
        for (int k = 4; k < 512; k *= 2) { /* x4 -> x512 */
            copy_n<9>(t, x);
            sqr_n(t, k);
            mul(x, t, x);
        }
        sqr_n(x, 7);
        mul(x, x, x7); /* x519 */
        sqr_n(x, 2);
        mul(r, x, a);
        wipe(x, t, x3, x7);
    }
};

/* ------------------------------------------------------------------ */
/* Curves                                                               */
/* ------------------------------------------------------------------ */

enum class AKind { General, MinusThree, Zero };

template <int N>
struct Affine {
    u64 x[N], y[N]; /* Montgomery form */
};

template <int N>
struct Jacobian {
    u64 X[N], Y[N], Z[N];
};

template <int N, class FieldT = Field<N>>
struct Curve {
    FieldT F;        /* field of coordinates */
    Field<N> S;      /* scalars modulo the group order n */
    u64 a[N], b[N];  /* Montgomery form */
    AKind akind;
    Affine<N> G;
    int nbits;
    /* Odd multiples G, 3G, ..., (2^(W-1) - 1)G for the public interleaved method. */
    static constexpr int GW = 7;
    Affine<N> gtab[1 << (GW - 2)];
    /* Signed CW-bit comb for k * G (curves with a fixed-base table): entry
     * CE m + j - 1 is j * 2^(CW m) * G for j = 1..CE, m below comb_windows. */
    static constexpr int CW = 6, CE = 1 << (CW - 1);
    std::vector<Affine<N>> comb;
    int comb_windows = 0;

    /* The curve from big-endian p, a, b, Gx, Gy (L bytes each) and n
     * (nbytes); with_table also builds the comb for k * G where it applies.
     * False when a value does not fit N limbs. */
    bool init(size_t L, const unsigned char *p, const unsigned char *a_be, const unsigned char *b_be,
              const unsigned char *gx, const unsigned char *gy, size_t nbytes,
              const unsigned char *n, bool with_table) {
        u64 t[N];
        if (!limbs_from_be<N>(t, p, L)) return false;
        F.init(t);
        if (!limbs_from_be<N>(t, n, nbytes)) return false;
        S.init(t);
        nbits = S.bits;
        auto mont = [&](u64 out[N], const unsigned char *be) {
            if (!limbs_from_be<N>(t, be, L)) return false;
            F.to_mont(out, t);
            return true;
        };
        if (!mont(a, a_be) || !mont(b, b_be) || !mont(G.x, gx) || !mont(G.y, gy)) return false;
        u64 three[N] = {3}, m3[N], am3[N];
        F.to_mont(m3, three);
        F.neg(am3, m3);
        if (F.is_zero(a))
            akind = AKind::Zero;
        else if (F.eq(a, am3))
            akind = AKind::MinusThree;
        else
            akind = AKind::General;
        init_gtab();
        if (with_table && comb_applies()) init_comb();
        return true;
    }

    /* ---------------- point formulas ---------------- */

    void set_infinity(Jacobian<N> &p) const {
        copy_n<N>(p.X, F.one);
        copy_n<N>(p.Y, F.one);
        std::memset(p.Z, 0, sizeof p.Z);
    }
    void from_affine(Jacobian<N> &p, const Affine<N> &q) const {
        copy_n<N>(p.X, q.x);
        copy_n<N>(p.Y, q.y);
        copy_n<N>(p.Z, F.one);
    }
    bool is_infinity(const Jacobian<N> &p) const { return F.is_zero(p.Z); }

    /* r = 2p (dbl-2007-bl and its a = -3 / a = 0 forms); infinity stays infinity. */
    void dbl(Jacobian<N> &r, const Jacobian<N> &p) const {
        u64 XX[N], YY[N], YYYY[N], ZZ[N], S_[N], M[N], t[N];
        F.sqr(YY, p.Y);
        F.sqr(YYYY, YY);
        F.sqr(ZZ, p.Z);
        if (akind == AKind::MinusThree) {
            /* S = 4 X Y^2, M = 3 (X - Z^2)(X + Z^2) (dbl-2001-b) */
            F.mul(S_, p.X, YY);
            F.dbl(S_, S_);
            F.dbl(S_, S_);
            u64 u[N], v[N];
            F.sub(u, p.X, ZZ);
            F.add(v, p.X, ZZ);
            F.mul(M, u, v);
            F.add(t, M, M);
            F.add(M, t, M);
        } else {
            /* S = 2 ((X + Y^2)^2 - X^2 - Y^4), M = 3 X^2 + a Z^4 */
            F.sqr(XX, p.X);
            F.add(t, p.X, YY);
            F.sqr(S_, t);
            F.sub(S_, S_, XX);
            F.sub(S_, S_, YYYY);
            F.dbl(S_, S_);
            F.add(M, XX, XX);
            F.add(M, M, XX);
            if (akind == AKind::General) {
                F.sqr(t, ZZ);
                F.mul(t, t, a);
                F.add(M, M, t);
            }
        }
        /* The results go straight into r (copies through temporaries cost
         * more than the additions here). Z3 is the last use of p, so r may
         * alias p. */
        F.add(t, p.Y, p.Z);
        F.sqr(r.Z, t);
        F.sub(r.Z, r.Z, YY);
        F.sub(r.Z, r.Z, ZZ);
        F.sqr(r.X, M);
        F.sub(r.X, r.X, S_);
        F.sub(r.X, r.X, S_);
        F.sub(t, S_, r.X);
        F.mul(r.Y, M, t);
        F.dbl(YYYY, YYYY);
        F.dbl(YYYY, YYYY);
        F.dbl(YYYY, YYYY);
        F.sub(r.Y, r.Y, YYYY);
    }

    /* X3 = r^2 - J - 2V, Y3 = r (V - X3) - 2 S1 J: the tail of both
     * additions. S1 is read before X3 and Y3 are written, so it may be one
     * of them. */
    void finish_xy(u64 X3[N], u64 Y3[N], const u64 r[N], const u64 J[N], const u64 V[N],
                   const u64 S1[N]) const {
        u64 t[N], u[N];
        F.mul(u, S1, J);
        F.dbl(u, u);
        F.sqr(X3, r);
        F.sub(X3, X3, J);
        F.sub(X3, X3, V);
        F.sub(X3, X3, V);
        F.sub(t, V, X3);
        F.mul(Y3, r, t);
        F.sub(Y3, Y3, u);
    }

    /* r = p + q (add-2007-bl) without any special case: the caller rules out
     * infinity inputs and p == q. Sets *h_zero / *r_zero for callers that
     * need to detect p == +-q. */
    void add_raw(Jacobian<N> &r, const Jacobian<N> &p, const Jacobian<N> &q, u64 *h_zero,
                 u64 *r_zero) const {
        u64 Z1Z1[N], Z2Z2[N], U1[N], U2[N], S1[N], S2[N], H[N], I[N], J[N], rr_[N], V[N], t[N];
        F.sqr(Z1Z1, p.Z);
        F.sqr(Z2Z2, q.Z);
        F.mul(U1, p.X, Z2Z2);
        F.mul(U2, q.X, Z1Z1);
        F.mul(S1, p.Y, q.Z);
        F.mul(S1, S1, Z2Z2);
        F.mul(S2, q.Y, p.Z);
        F.mul(S2, S2, Z1Z1);
        F.sub(H, U2, U1);
        F.sub(rr_, S2, S1);
        if (h_zero) *h_zero = is_zero_mask<N>(H);
        if (r_zero) *r_zero = is_zero_mask<N>(rr_);
        F.dbl(I, H);
        F.sqr(I, I);
        F.mul(J, H, I);
        F.dbl(rr_, rr_);
        F.mul(V, U1, I);
        u64 X3[N], Y3[N], Z3[N];
        finish_xy(X3, Y3, rr_, J, V, S1);
        F.add(t, p.Z, q.Z);
        F.sqr(Z3, t);
        F.sub(Z3, Z3, Z1Z1);
        F.sub(Z3, Z3, Z2Z2);
        F.mul(Z3, Z3, H);
        copy_n<N>(r.X, X3);
        copy_n<N>(r.Y, Y3);
        copy_n<N>(r.Z, Z3);
    }

    /* r = p + q (madd-2007-bl), q affine, p not infinity, p != +-q. */
    void madd_raw(Jacobian<N> &r, const Jacobian<N> &p, const Affine<N> &q, u64 *h_zero,
                  u64 *r_zero) const {
        u64 Z1Z1[N], U2[N], S2[N], H[N], HH[N], I[N], J[N], rr_[N], V[N], t[N];
        F.sqr(Z1Z1, p.Z);
        F.mul(U2, q.x, Z1Z1);
        F.mul(S2, q.y, p.Z);
        F.mul(S2, S2, Z1Z1);
        F.sub(H, U2, p.X);
        F.sub(rr_, S2, p.Y);
        if (h_zero) *h_zero = is_zero_mask<N>(H);
        if (r_zero) *r_zero = is_zero_mask<N>(rr_);
        F.sqr(HH, H);
        F.dbl(I, HH);
        F.dbl(I, I);
        F.mul(J, H, I);
        F.dbl(rr_, rr_);
        F.mul(V, p.X, I);
        /* straight into r: Z3 reads the last of p.Z, finish_xy the last of
         * p.Y before it writes, so r may alias p */
        F.add(t, p.Z, H);
        F.sqr(r.Z, t);
        F.sub(r.Z, r.Z, Z1Z1);
        F.sub(r.Z, r.Z, HH);
        finish_xy(r.X, r.Y, rr_, J, V, p.Y);
    }

    /* Complete addition for public data (branches on the inputs). */
    void add_vartime(Jacobian<N> &r, const Jacobian<N> &p, const Jacobian<N> &q) const {
        if (is_infinity(p)) {
            r = q;
            return;
        }
        if (is_infinity(q)) {
            r = p;
            return;
        }
        u64 hz, rz;
        Jacobian<N> out;
        add_raw(out, p, q, &hz, &rz);
        if (hz) {
            if (rz)
                dbl(r, p);
            else
                set_infinity(r);
            return;
        }
        r = out;
    }
    void madd_vartime(Jacobian<N> &r, const Jacobian<N> &p, const Affine<N> &q) const {
        if (is_infinity(p)) {
            from_affine(r, q);
            return;
        }
        /* r may be p: the formula reads p before it writes r, and the
         * special cases need only q */
        u64 hz, rz;
        madd_raw(r, p, q, &hz, &rz);
        if (hz) {
            if (rz) {
                Jacobian<N> qq;
                from_affine(qq, q);
                dbl(r, qq);
            } else {
                set_infinity(r);
            }
        }
    }

    /* Affine form; false for the point at infinity. Constant time in the point. */
    bool to_affine(Affine<N> &out, const Jacobian<N> &p) const {
        if (is_infinity(p)) return false;
        u64 zi[N], zi2[N], zi3[N];
        F.inv(zi, p.Z);
        F.sqr(zi2, zi);
        F.mul(zi3, zi2, zi);
        F.mul(out.x, p.X, zi2);
        F.mul(out.y, p.Y, zi3);
        return true;
    }

    bool on_curve(const Affine<N> &q) const {
        u64 l[N], r[N], t[N];
        F.sqr(l, q.y);
        F.sqr(r, q.x);
        F.mul(r, r, q.x);
        F.mul(t, a, q.x);
        F.add(r, r, t);
        F.add(r, r, b);
        return F.eq(l, r);
    }

    /* ---------------- scalar multiplication ---------------- */

    static void cswap(Jacobian<N> &p, Jacobian<N> &q, u64 mask) {
        for (int i = 0; i < N; ++i) {
            u64 t = (p.X[i] ^ q.X[i]) & mask;
            p.X[i] ^= t;
            q.X[i] ^= t;
            t = (p.Y[i] ^ q.Y[i]) & mask;
            p.Y[i] ^= t;
            q.Y[i] ^= t;
            t = (p.Z[i] ^ q.Z[i]) & mask;
            p.Z[i] ^= t;
            q.Z[i] ^= t;
        }
    }
    static void cmov(Jacobian<N> &r, const Jacobian<N> &a, u64 mask) {
        select_n<N>(r.X, mask, a.X, r.X);
        select_n<N>(r.Y, mask, a.Y, r.Y);
        select_n<N>(r.Z, mask, a.Z, r.Z);
    }

    /* k + n or k + 2n, whichever has exactly nbits + 1 bits (N + 1 limbs):
     * the ladder then runs over the same number of bits for every k < n. */
    void fixed_length_scalar(u64 kk[N + 1], const u64 k[N]) const {
        u64 k1[N + 1], k2[N + 1], nn[N + 1];
        std::memcpy(nn, S.m, sizeof(u64) * N);
        nn[N] = 0;
        std::memcpy(kk, k, sizeof(u64) * N);
        kk[N] = 0;
        add_n<N + 1>(k1, kk, nn);
        add_n<N + 1>(k2, k1, nn);
        u64 top1 = (k1[nbits / 64] >> (nbits % 64)) & 1;
        select_n<N + 1>(kk, static_cast<u64>(0) - top1, k1, k2);
    }

    /* k * P for a secret 0 < k < n (N limbs) and P of order n, not infinity.
     * The co-Z Montgomery ladder (Goundar, Joye, Miyaji, Rivain, Venelli 2011)
     * meets the point at infinity or equal x coordinates only for k = 1, n - 2
     * and n - 1; those take the complete Jacobian ladder below. The choice is
     * made by a mask, so only membership in that set shows. */
    void mul_ct(Jacobian<N> &out, const Affine<N> &P, const u64 k[N]) const {
        u64 one[N] = {1}, t[N], special = 0;
        u64 nm[N];
        copy_n<N>(nm, S.m);
        for (int d = 0; d < 3; ++d) {
            if (d == 0) copy_n<N>(t, one);
            else {
                sub_n<N>(nm, nm, one); /* n - 1, then n - 2 */
                copy_n<N>(t, nm);
            }
            u64 diff[N];
            sub_n<N>(diff, k, t);
            special |= is_zero_mask<N>(diff);
        }
        if (special)
            mul_ct_complete(out, P, k);
        else
            mul_ct_coz(out, P, k);
    }

    /* (X1, Y1), (X2, Y2) sharing Z: S = P + Q, and with conj P - Q into (Xd, Yd);
     * P is left as its co-Z copy in (X1, Y1) when conj is false (ZADDU). */
    void zadd(u64 X1[N], u64 Y1[N], u64 X2[N], u64 Y2[N], u64 Z[N], bool conj) const {
        u64 C[N], W1[N], W2[N], A1[N], dx[N], t[N];
        F.sub(dx, X1, X2);
        F.sqr(C, dx);
        F.mul(W1, X1, C);
        F.mul(W2, X2, C);
        F.sub(t, W1, W2);
        F.mul(A1, Y1, t);
        F.mul(Z, Z, dx);
        /* x = s^2 - W1 - W2, y = s (W1 - x) - A1 for s = Y1 - Y2 (sum) or Y1 + Y2 (difference) */
        auto point = [&](u64 X[N], u64 Y[N], const u64 s[N]) {
            u64 u[N];
            F.sqr(X, s);
            F.sub(X, X, W1);
            F.sub(X, X, W2);
            F.sub(u, W1, X);
            F.mul(Y, s, u);
            F.sub(Y, Y, A1);
        };
        u64 dy[N], X3[N], Y3[N];
        F.sub(dy, Y1, Y2);
        point(X3, Y3, dy);
        if (conj) {
            F.add(dy, Y1, Y2);
            point(X2, Y2, dy);
        } else {
            copy_n<N>(X2, W1);
            copy_n<N>(Y2, A1);
        }
        copy_n<N>(X1, X3);
        copy_n<N>(Y1, Y3);
    }

    void mul_ct_coz(Jacobian<N> &out, const Affine<N> &P, const u64 k[N]) const {
        u64 kk[N + 1];
        fixed_length_scalar(kk, k);
        /* R1 = 2P and R0 = P on the common Z = 2y */
        Jacobian<N> p, d;
        from_affine(p, P);
        dbl(d, p);
        u64 X0[N], Y0[N], X1[N], Y1[N], Z[N], z2[N], z3[N];
        copy_n<N>(Z, d.Z);
        F.sqr(z2, Z);
        F.mul(z3, z2, Z);
        F.mul(X0, P.x, z2);
        F.mul(Y0, P.y, z3);
        copy_n<N>(X1, d.X);
        copy_n<N>(Y1, d.Y);
        u64 prev = 0;
        for (int i = nbits - 1; i >= 0; --i) {
            u64 bit = (kk[i / 64] >> (i % 64)) & 1;
            u64 mask = static_cast<u64>(0) - (bit ^ prev);
            prev = bit;
            /* (X0, Y0) = R_b, (X1, Y1) = R_(1-b) */
            for (int j = 0; j < N; ++j) {
                u64 tx = (X0[j] ^ X1[j]) & mask, ty = (Y0[j] ^ Y1[j]) & mask;
                X0[j] ^= tx;
                X1[j] ^= tx;
                Y0[j] ^= ty;
                Y1[j] ^= ty;
            }
            /* (sum, difference) = (R_b + R_(1-b), R_b - R_(1-b)); then
             * R_b = sum + difference = 2 R_b, R_(1-b) = sum */
            zadd(X0, Y0, X1, Y1, Z, true);
            zadd(X0, Y0, X1, Y1, Z, false);
        }
        u64 mask = static_cast<u64>(0) - prev;
        for (int j = 0; j < N; ++j) {
            u64 tx = (X0[j] ^ X1[j]) & mask, ty = (Y0[j] ^ Y1[j]) & mask;
            X0[j] ^= tx;
            X1[j] ^= tx;
            Y0[j] ^= ty;
            Y1[j] ^= ty;
        }
        copy_n<N>(out.X, X0);
        copy_n<N>(out.Y, Y0);
        copy_n<N>(out.Z, Z);
    }

    /* The ladder on complete Jacobian additions, for the scalars the co-Z
     * ladder cannot take. */
    void mul_ct_complete(Jacobian<N> &out, const Affine<N> &P, const u64 k[N]) const {
        u64 kk[N + 1];
        fixed_length_scalar(kk, k);
        Jacobian<N> R0, R1;
        from_affine(R0, P);
        dbl(R1, R0);
        u64 prev = 0;
        for (int i = nbits - 1; i >= 0; --i) {
            u64 bit = (kk[i / 64] >> (i % 64)) & 1;
            cswap(R0, R1, static_cast<u64>(0) - (bit ^ prev));
            prev = bit;
            /* R1 = R0 + R1 with the cases R0 = O or R1 = O selected in, R0 = 2 R0 */
            Jacobian<N> sum;
            add_raw(sum, R0, R1, nullptr, nullptr);
            u64 z0 = is_zero_mask<N>(R0.Z), z1 = is_zero_mask<N>(R1.Z);
            cmov(sum, R1, z0);
            cmov(sum, R0, z1 & ~z0);
            R1 = sum;
            dbl(R0, R0);
        }
        cswap(R0, R1, static_cast<u64>(0) - prev);
        out = R0;
    }

    /* Width-w NAF digits of a public scalar (N + 1 limbs of room); returns the count. */
    static int wnaf(int8_t *digits, int maxlen, const u64 k_in[N], int w) {
        u64 k[N + 1];
        std::memcpy(k, k_in, sizeof(u64) * N);
        k[N] = 0;
        int len = 0;
        const int64_t full = 1 << w, half = 1 << (w - 1);
        while (true) {
            bool zero = true;
            for (int i = 0; i <= N; ++i)
                if (k[i]) zero = false;
            if (zero || len >= maxlen) break;
            int64_t d = 0;
            if (k[0] & 1) {
                d = static_cast<int64_t>(k[0] & (full - 1));
                if (d >= half) d -= full;
                /* k -= d */
                u64 dv[N + 1] = {0};
                if (d > 0) {
                    dv[0] = static_cast<u64>(d);
                    sub_n<N + 1>(k, k, dv);
                } else {
                    dv[0] = static_cast<u64>(-d);
                    add_n<N + 1>(k, k, dv);
                }
            }
            digits[len++] = static_cast<int8_t>(d);
            for (int i = 0; i < N; ++i) k[i] = (k[i] >> 1) | (k[i + 1] << 63);
            k[N] >>= 1;
        }
        return len;
    }

    void neg_affine(Affine<N> &r, const Affine<N> &q) const {
        copy_n<N>(r.x, q.x);
        F.neg(r.y, q.y);
    }

    /* Affine forms of count finite points with one inversion (Montgomery's
     * trick); acc holds count field elements of scratch. Public data only. */
    void to_affine_batch(Affine<N> *out, const Jacobian<N> *in, int count, u64 (*acc)[N]) const {
        u64 run[N];
        copy_n<N>(run, F.one);
        for (int i = 0; i < count; ++i) {
            copy_n<N>(acc[i], run);
            F.mul(run, run, in[i].Z);
        }
        u64 inv[N];
        F.inv(inv, run);
        for (int i = count - 1; i >= 0; --i) {
            u64 zi[N], zi2[N], zi3[N];
            F.mul(zi, inv, acc[i]);
            F.mul(inv, inv, in[i].Z);
            F.sqr(zi2, zi);
            F.mul(zi3, zi2, zi);
            F.mul(out[i].x, in[i].X, zi2);
            F.mul(out[i].y, in[i].Y, zi3);
        }
    }

    /* Odd multiples P, 3P, ..., (2 count - 1)P, affine; P of large order. */
    template <int count>
    void odd_multiples(Affine<N> (&out)[count], const Jacobian<N> &P) const {
        Jacobian<N> j[count], P2;
        j[0] = P;
        dbl(P2, P);
        for (int i = 1; i < count; ++i) add_vartime(j[i], j[i - 1], P2);
        u64 acc[count][N];
        to_affine_batch(out, j, count, acc);
    }

    /* R += d * P for an odd wNAF digit d, from the table of odd multiples of P. */
    void add_digit(Jacobian<N> &R, const Affine<N> *tab, int d) const {
        if (d > 0) {
            madd_vartime(R, R, tab[(d - 1) / 2]);
        } else {
            Affine<N> t;
            neg_affine(t, tab[(-d - 1) / 2]);
            madd_vartime(R, R, t);
        }
    }

    static constexpr int QW = 5; /* wNAF width for a point other than G */
    static constexpr int kMaxDigits = 64 * N + 2;

    /* u1 * G + u2 * Q for public scalars (interleaved wNAF). Either scalar may be 0. */
    void mul2_public(Jacobian<N> &out, const u64 u1[N], const Affine<N> &Q, const u64 u2[N]) const {
        int8_t d1[kMaxDigits], d2[kMaxDigits];
        const int l1 = wnaf(d1, kMaxDigits, u1, GW), l2 = wnaf(d2, kMaxDigits, u2, QW);
        Affine<N> qtab[1 << (QW - 2)];
        Jacobian<N> qj;
        from_affine(qj, Q);
        odd_multiples(qtab, qj);
        Jacobian<N> R;
        set_infinity(R);
        for (int i = (l1 > l2 ? l1 : l2) - 1; i >= 0; --i) {
            if (!is_infinity(R)) dbl(R, R);
            if (i < l1 && d1[i]) add_digit(R, gtab, d1[i]);
            if (i < l2 && d2[i]) add_digit(R, qtab, d2[i]);
        }
        out = R;
    }

    /* k * P for a public scalar (wNAF); P affine. */
    void mul_public(Jacobian<N> &out, const Affine<N> &P, const u64 k[N]) const {
        int8_t d[kMaxDigits];
        const int l = wnaf(d, kMaxDigits, k, QW);
        Affine<N> tab[1 << (QW - 2)];
        Jacobian<N> pj;
        from_affine(pj, P);
        odd_multiples(tab, pj);
        Jacobian<N> R;
        set_infinity(R);
        for (int i = l - 1; i >= 0; --i) {
            if (!is_infinity(R)) dbl(R, R);
            if (d[i]) add_digit(R, tab, d[i]);
        }
        out = R;
    }

    /* True when the affine x of the finite point R, reduced modulo n, equals
     * v < n: x is v or v + n (x < p < 2n), compared as X = x * Z^2 without
     * an inversion. Public data only. */
    bool x_mod_n_equals(const Jacobian<N> &R, const u64 v[N]) const {
        u64 z2[N];
        F.sqr(z2, R.Z);
        u64 cand[N + 1], nn[N + 1], pp[N + 1];
        std::memcpy(cand, v, sizeof(u64) * N);
        cand[N] = 0;
        std::memcpy(nn, S.m, sizeof(u64) * N);
        nn[N] = 0;
        std::memcpy(pp, F.m, sizeof(u64) * N);
        pp[N] = 0;
        for (int round = 0; round < 2; ++round) {
            if (round) add_n<N + 1>(cand, cand, nn);
            if (cmp_n<N + 1>(cand, pp) >= 0) return false;
            u64 c[N], t[N];
            F.to_mont(c, cand);
            F.mul(t, c, z2);
            if (F.eq(t, R.X)) return true;
        }
        return false;
    }

    void init_gtab() {
        Jacobian<N> g;
        from_affine(g, G);
        odd_multiples(gtab, g);
    }

    /* ---------------- the signed comb for k * G ---------------- */

    /* k = sum of d_m 2^(CW m) with d_m in [-CE, CE]: digit m is read from
     * bits CW m - 1 .. CW m + CW - 1 of k (bit -1 is 0). Branch-free; sets
     * the digit's magnitude and its sign (1 negative). */
    static KESTA_ECC_INLINE void comb_digit(const u64 k[N], int m, u64 &mag, u64 &neg) {
        const int pos = CW * m - 1;
        constexpr u64 mask = (static_cast<u64>(1) << (CW + 1)) - 1;
        u64 v;
        if (pos < 0) {
            v = (k[0] << 1) & mask;
        } else {
            const int w = pos / 64, b = pos % 64;
            v = k[w] >> b;
            if (b > 63 - CW && w + 1 < N) v |= k[w + 1] << (64 - b);
            v &= mask;
        }
        const u64 top = v >> CW, t = (v + 1) >> 1; /* digit = t - 2 CE top */
        mag = t ^ ((t ^ (2 * CE - t)) & (static_cast<u64>(0) - top));
        neg = top; /* a negated zero entry is still zero */
    }

    /* out = row[want - 1] (zero for want 0), reading every one of the CE
     * entries and keeping the wanted one by mask. */
    static KESTA_ECC_INLINE void ct_pick(Affine<N> &out, const Affine<N> *row, u64 want) {
        static_assert(sizeof(Affine<N>) == 16 * N, "an entry is N pairs of limbs");
#if defined(__x86_64__)
        __m128i acc[N];
        for (int i = 0; i < N; ++i) acc[i] = _mm_setzero_si128();
        for (u64 j = 1; j <= CE; ++j) {
            const __m128i hit = _mm_set1_epi64x(static_cast<long long>(static_cast<u64>(0) - (((j ^ want) - 1) >> 63)));
            const auto *e = reinterpret_cast<const __m128i *>(&row[j - 1]);
            for (int i = 0; i < N; ++i) acc[i] = _mm_or_si128(acc[i], _mm_and_si128(hit, _mm_loadu_si128(e + i)));
        }
        std::memcpy(&out, acc, sizeof out);
        wipe(acc);
#else
        std::memset(&out, 0, sizeof out);
        for (u64 j = 1; j <= CE; ++j) {
            const u64 hit = static_cast<u64>(0) - (((j ^ want) - 1) >> 63);
            select_n<N>(out.x, hit, row[j - 1].x, out.x);
            select_n<N>(out.y, hit, row[j - 1].y, out.y);
        }
#endif
    }

    /* The comb applies to curves of a 256-bit order above 31 * 2^251: then
     * no partial sum ever meets the entry being added (see mul_comb_ct). */
    bool comb_applies() const {
        return nbits == 256 && (S.m[N - 1] >> 59) == 31;
    }

    void init_comb() {
        comb_windows = nbits / CW + 1;
        const int count = CE * comb_windows;
        std::vector<Jacobian<N>> j(count);
        Jacobian<N> base;
        from_affine(base, G);
        for (int m = 0; m < comb_windows; ++m) {
            Jacobian<N> *e = &j[CE * m];
            e[0] = base;
            dbl(e[1], base);
            for (int i = 2; i < CE; ++i) add_vartime(e[i], e[i - 1], base);
            dbl(base, e[CE - 1]); /* 2^(CW (m+1)) G */
        }
        comb.resize(count);
        std::vector<std::array<u64, N>> acc(count);
        to_affine_batch(comb.data(), j.data(), count, reinterpret_cast<u64 (*)[N]>(acc.data()));
    }

    /* k * G for a secret k < n, constant time: every window reads all CE
     * entries and keeps the wanted one by mask, negates by mask, and adds
     * with the mixed formula; the cases "nothing added yet" and "digit 0"
     * are selected in by mask. The formula never meets equal or opposite
     * points: before window m the sum is P_m G with P_m = (k mod 2^(6m)) -
     * 2^(6m) b (b bit 6m - 1 of k), |P_m| <= 2^(6m-1). Adding d 2^(6m) G
     * (d != 0) meets -R only if P_(m+1) = 0 mod n and R only if
     * D = d 2^(6m) - P_m = P_(m+1) - 2 P_m = 0 mod n; neither is 0 as an
     * integer. Below the top window |P_(m+1)| <= 2^251 and |D| <= 2^251 +
     * 2^246. In the top window (2^252, digit 0..16) P_43 = k < n, and with
     * k = 2^252 q + r (q <= 15) D is 2^252 q - r for r < 2^251, at most
     * 15 2^252, or lies in (2^252 (q + 1), 2^252 (q + 1.5)], at most
     * 15.5 2^252 for q <= 14 and above 2^256 for q = 15, but below 2n.
     * With 31 2^251 < n < 2^256 none of these is a multiple of n. */
    static_assert(CW == 6, "the argument above is made for 6-bit windows");
    void mul_comb_ct(Jacobian<N> &out, const u64 k[N]) const {
        Jacobian<N> R, sum, e;
        set_infinity(R);
        u64 none_yet = ~static_cast<u64>(0);
        Affine<N> pick;
        for (int m = 0; m < comb_windows; ++m) {
            u64 mag, neg;
            comb_digit(k, m, mag, neg);
            ct_pick(pick, &comb[CE * static_cast<size_t>(m)], mag);
            u64 ny[N];
            F.neg(ny, pick.y);
            select_n<N>(pick.y, static_cast<u64>(0) - neg, ny, pick.y);
            madd_raw(sum, R, pick, nullptr, nullptr);
            from_affine(e, pick);
            cmov(sum, e, none_yet);
            const u64 zero = static_cast<u64>(0) - ((mag - 1) >> 63);
            cmov(sum, R, zero);
            R = sum;
            none_yet &= zero;
            wipe(ny);
        }
        out = R;
        wipe(R, sum, e, pick);
    }

    /* The same sum for a public k, skipping zero digits. */
    void mul_comb_public(Jacobian<N> &out, const u64 k[N]) const {
        Jacobian<N> R;
        set_infinity(R);
        for (int m = 0; m < comb_windows; ++m) {
            u64 mag, neg;
            comb_digit(k, m, mag, neg);
            if (!mag) continue;
            const Affine<N> &entry = comb[CE * static_cast<size_t>(m) + mag - 1];
            if (neg) {
                Affine<N> t;
                neg_affine(t, entry);
                madd_vartime(R, R, t);
            } else {
                madd_vartime(R, R, entry);
            }
        }
        out = R;
    }
};

} // namespace kesta::ecc

#endif
