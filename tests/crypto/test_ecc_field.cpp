// The fixed-width field arithmetic of the EC code against libcrypto's BIGNUM:
// Montgomery products, squares, sums, differences and inverses at the edges
// of the field (0, 1, p - 1, values whose reduction carries through every
// limb) and on random values.
#include <gtest/gtest.h>

#include <openssl/bn.h>

#include <memory>
#include <string>
#include <vector>

#include "primitives/ecc_field.h"

using namespace kesta::ecc;

namespace {

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
BnPtr bn() { return BnPtr(BN_new(), BN_free); }

template <int N = 4>
BnPtr from_limbs(const u64 a[N]) {
    unsigned char be[8 * N];
    limbs_to_be<N>(a, be, 8 * N);
    return BnPtr(BN_bin2bn(be, 8 * N, nullptr), BN_free);
}
template <int N = 4>
void to_limbs(const BIGNUM *b, u64 out[N]) {
    unsigned char be[8 * N];
    ASSERT_EQ(BN_bn2binpad(b, be, 8 * N), 8 * N);
    ASSERT_TRUE(limbs_from_be<N>(out, be, 8 * N));
}
std::string hex(const BIGNUM *b) {
    char *h = BN_bn2hex(b);
    std::string s(h);
    OPENSSL_free(h);
    return s;
}

// Edge values below p: small numbers, p minus small numbers, powers of two,
// numbers with whole limbs of ones or zeros, and random values.
std::vector<BnPtr> edge_values(const BIGNUM *p) {
    std::vector<BnPtr> v;
    BN_CTX *ctx = BN_CTX_new();
    auto add = [&](const char *hexval) {
        BIGNUM *b = nullptr;
        BN_hex2bn(&b, hexval);
        BN_nnmod(b, b, p, ctx);
        v.emplace_back(b, BN_free);
    };
    auto p_minus = [&](const char *hexval) {
        BIGNUM *b = nullptr;
        BN_hex2bn(&b, hexval);
        BN_sub(b, p, b);
        v.emplace_back(b, BN_free);
    };
    for (const char *s : {"0", "1", "2", "3", "FFFFFFFFFFFFFFFF", "10000000000000000",
                          "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "1000000000000000000000000000000000000000000000000",
                          "8000000000000000000000000000000000000000000000000000000000000000",
                          "FFFFFFFFFFFFFFFF0000000000000000FFFFFFFFFFFFFFFF0000000000000000",
                          "0000000000000000FFFFFFFFFFFFFFFF0000000000000000FFFFFFFFFFFFFFFF",
                          "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
                          // 2^512 - 1 and 2^520, reduced below the smaller primes
                          "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
                          "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
                          "1000000000000000000000000000000000000000000000000000000000000000"
                          "000000000000000000000000000000000000000000000000000000000000000000"})
        add(s);
    for (const char *s : {"1", "2", "3", "FFFFFFFFFFFFFFFF", "10000000000000000",
                          "1000000000000000000000000000000000000000000000000",
                          "100000000000000000000000000000000000000000000000000000000"})
        p_minus(s);
    BnPtr half = bn();
    BN_rshift1(half.get(), p);  // (p - 1) / 2
    v.emplace_back(BN_dup(half.get()), BN_free);
    BN_add_word(half.get(), 1);
    v.emplace_back(BN_dup(half.get()), BN_free);
    for (int i = 0; i < 24; ++i) {
        BIGNUM *r = BN_new();
        BN_rand_range(r, p);
        v.emplace_back(r, BN_free);
    }
    BN_CTX_free(ctx);
    return v;
}

// r_bits: the field's Montgomery R is 2^r_bits (0 for plain residues).
template <int N = 4, class F>
void check_field(F &f, const u64 prime[N], int r_bits = 64 * N) {
    f.init(prime);
    BN_CTX *ctx = BN_CTX_new();
    BnPtr p = from_limbs<N>(prime), rinv = bn(), r = bn(), expect = bn(), t = bn();
    BN_one(r.get());
    BN_lshift(r.get(), r.get(), r_bits);
    ASSERT_TRUE(BN_mod_inverse(rinv.get(), r.get(), p.get(), ctx));
    auto values = edge_values(p.get());
    std::vector<std::array<u64, N>> limbs(values.size());
    for (size_t i = 0; i < values.size(); ++i) to_limbs<N>(values[i].get(), limbs[i].data());
    for (size_t i = 0; i < values.size(); ++i) {
        const BIGNUM *a = values[i].get();
        u64 out[N];
        for (size_t j = 0; j < values.size(); ++j) {
            const BIGNUM *b = values[j].get();
            SCOPED_TRACE(hex(a) + " , " + hex(b));
            // the Montgomery product a b / R
            f.mul(out, limbs[i].data(), limbs[j].data());
            BN_mod_mul(t.get(), a, b, p.get(), ctx);
            BN_mod_mul(expect.get(), t.get(), rinv.get(), p.get(), ctx);
            ASSERT_EQ(hex(from_limbs<N>(out).get()), hex(expect.get()));
            f.add(out, limbs[i].data(), limbs[j].data());
            BN_mod_add(expect.get(), a, b, p.get(), ctx);
            ASSERT_EQ(hex(from_limbs<N>(out).get()), hex(expect.get()));
            f.sub(out, limbs[i].data(), limbs[j].data());
            BN_mod_sub(expect.get(), a, b, p.get(), ctx);
            ASSERT_EQ(hex(from_limbs<N>(out).get()), hex(expect.get()));
        }
        SCOPED_TRACE(hex(a));
        f.sqr(out, limbs[i].data());
        BN_mod_sqr(t.get(), a, p.get(), ctx);
        BN_mod_mul(expect.get(), t.get(), rinv.get(), p.get(), ctx);
        EXPECT_EQ(hex(from_limbs<N>(out).get()), hex(expect.get()));
        // into Montgomery form and back, and the inverse (0 maps to 0)
        u64 m[N], back[N];
        f.to_mont(m, limbs[i].data());
        f.from_mont(back, m);
        EXPECT_EQ(hex(from_limbs<N>(back).get()), hex(a));
        f.inv(out, m);
        f.from_mont(back, out);
        if (BN_is_zero(a))
            BN_zero(expect.get());
        else
            ASSERT_TRUE(BN_mod_inverse(expect.get(), a, p.get(), ctx));
        EXPECT_EQ(hex(from_limbs<N>(back).get()), hex(expect.get()));
    }
    BN_CTX_free(ctx);
}

}  // namespace

TEST(EccField, P256PrimeAgainstBignum) {
    Field256<P256Prime> f;
    check_field(f, P256Prime::m);
}

// The portable code of the P-256 field, which builds without the assembly use.
struct P256Portable {
    static constexpr u64 m[4] = {P256Prime::m[0], P256Prime::m[1], P256Prime::m[2], P256Prime::m[3]};
    template <class F>
    static void inv_tail(const F &f, u64 t[4], const u64 a[4], const u64 x2[4], const u64 x4[4]) {
        P256Prime::inv_tail(f, t, a, x2, x4);
    }
};

TEST(EccField, P256PortableAgainstBignum) {
    Field256<P256Portable> f;
    check_field(f, P256Portable::m);
}

TEST(EccField, Sm2PrimeAgainstBignum) {
    Field256<Sm2Prime> f;
    check_field(f, Sm2Prime::m);
}

// The generic Montgomery code of the other curves, on the P-256 and secp256k1 primes.
TEST(EccField, GenericMontgomeryAgainstBignum) {
    Field<4> f;
    check_field(f, P256Prime::m);
    const u64 k1[4] = {0xFFFFFFFEFFFFFC2Full, ~0ull, ~0ull, ~0ull};
    Field<4> g;
    check_field(g, k1);
}

// The P-521 field keeps plain residues and reduces by folding at bit 521.
TEST(EccField, P521MersenneAgainstBignum) {
    u64 p521[9];
    for (int i = 0; i < 8; ++i) p521[i] = ~0ull;
    p521[8] = 0x1FF;
    Field521 f;
    check_field<9>(f, p521, 0);
}
