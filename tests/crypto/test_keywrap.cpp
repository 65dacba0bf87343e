// Key wraps: the AES key wrap against RFC 3394 and the NIST KW vectors, the
// CMS wraps of RFC 3217 against libcrypto (its id-smime-alg-CMS3DESwrap
// cipher, and the RFC 3217 construction built here from libcrypto's CBC
// ciphers and SHA-1).
#include "crypto/cipher_test_util.h"
#include "crypto/vector_file.h"

#include <openssl/sha.h>

#include <algorithm>

using namespace kesta_test;

namespace {

constexpr int32_t k3des = KESTA_CIPHER_NUMBER_3DES, kRc2 = KESTA_CIPHER_NUMBER_RC2,
                  kAes = KESTA_CIPHER_NUMBER_AES;

// One wrap or unwrap into a roomy buffer; out holds the result (empty on failure).
bool call(bool wrapping, int32_t number, int32_t variant, const Bytes &kek, int32_t bits, const Bytes &in,
          Bytes *out)
{
    out->assign(1024, 0);
    int32_t n = int32_t(out->size());
    auto fn = wrapping ? kesta_crypto_keywrap : kesta_crypto_keyunwrap;
    int ok = fn(number, variant, kek.data(), int32_t(kek.size()), bits, in.data(), int32_t(in.size()),
                out->data(), &n);
    out->resize(ok ? size_t(n) : 0);
    return ok == 1;
}

bool wrap(int32_t number, int32_t variant, const Bytes &kek, int32_t bits, const Bytes &key, Bytes *out)
{
    return call(true, number, variant, kek, bits, key, out);
}

bool unwrap(int32_t number, int32_t variant, const Bytes &kek, int32_t bits, const Bytes &in, Bytes *out)
{
    return call(false, number, variant, kek, bits, in, out);
}

// ---- RFC 3217 with libcrypto ----

const Bytes kWrapIv = from_hex("4adda22c79e82105");

Bytes icv(const Bytes &data)
{
    Bytes d(20);
    SHA1(data.data(), data.size(), d.data());
    return Bytes(d.begin(), d.begin() + 8);
}

// Wraps the key data (already padded) with the given IV.
Bytes peer_wrap(const char *cbc, const Bytes &kek, int bits, const Bytes &data, const Bytes &iv)
{
    Bytes inner = data, c = icv(data);
    inner.insert(inner.end(), c.begin(), c.end());
    Bytes temp = iv, t1 = evp_crypt(cbc, kek, iv, inner, true, false, bits);
    temp.insert(temp.end(), t1.begin(), t1.end());
    std::reverse(temp.begin(), temp.end());
    return evp_crypt(cbc, kek, kWrapIv, temp, true, false, bits);
}

// The key data of a wrapped key, or nothing when the checksum fails.
Bytes peer_unwrap(const char *cbc, const Bytes &kek, int bits, const Bytes &wrapped)
{
    Bytes temp = evp_crypt(cbc, kek, kWrapIv, wrapped, false, false, bits);
    std::reverse(temp.begin(), temp.end());
    Bytes iv(temp.begin(), temp.begin() + 8), rest(temp.begin() + 8, temp.end());
    Bytes inner = evp_crypt(cbc, kek, iv, rest, false, false, bits);
    Bytes data(inner.begin(), inner.end() - 8), c(inner.end() - 8, inner.end());
    return icv(data) == c ? data : Bytes();
}

TEST(AesKeyWrap, Rfc3394AndNistVectors)
{
    Bytes out;
    ASSERT_TRUE(wrap(kAes, 0, from_hex("000102030405060708090A0B0C0D0E0F"), 0,
                     from_hex("00112233445566778899AABBCCDDEEFF"), &out));
    EXPECT_EQ(to_hex(out), "1fa68b0a8112b447aef34bd8fb5a7b829d3e862371d2cfe5");
    for (const char *bits : {"128", "192", "256"}) {
        const std::string dir = vectors_dir() + "/keywrap/kwtestvectors/";
        for (const VectorRecord &r : read_vector_file(dir + "KW_AE_" + bits + ".txt")) {
            SCOPED_TRACE(std::string("KW_AE_") + bits + ":" + std::to_string(r.line));
            ASSERT_TRUE(wrap(kAes, 0, r.bytes("K"), 0, r.bytes("P"), &out));
            EXPECT_EQ(to_hex(out), to_hex(r.bytes("C")));
        }
        for (const VectorRecord &r : read_vector_file(dir + "KW_AD_" + bits + ".txt")) {
            SCOPED_TRACE(std::string("KW_AD_") + bits + ":" + std::to_string(r.line));
            bool ok = unwrap(kAes, 0, r.bytes("K"), 0, r.bytes("C"), &out);
            EXPECT_EQ(ok, r.has("P"));  // records without P are marked FAIL
            if (r.has("P")) {
                EXPECT_EQ(to_hex(out), to_hex(r.bytes("P")));
            }
        }
    }
}

TEST(AesKeyWrap, AnyChangedBitIsRefused)
{
    Bytes kek = from_hex("000102030405060708090A0B0C0D0E0F");
    Bytes wrapped = from_hex("1fa68b0a8112b447aef34bd8fb5a7b829d3e862371d2cfe5"), out;
    ASSERT_TRUE(unwrap(kAes, 0, kek, 0, wrapped, &out));
    EXPECT_EQ(to_hex(out), "00112233445566778899aabbccddeeff");
    for (size_t bit = 0; bit < wrapped.size() * 8; bit += 7) {
        Bytes bad = wrapped;
        bad[bit / 8] ^= uint8_t(1 << (bit % 8));
        EXPECT_FALSE(unwrap(kAes, 0, kek, 0, bad, &out)) << bit;
    }
}

TEST(AesKeyWrap, LengthPrefixedFormCarriesOddKeyLengths)
{
    Bytes kek = random_bytes(24, 1), key = random_bytes(12, 2), out, back;
    EXPECT_FALSE(wrap(kAes, 0, kek, 0, key, &out));  // not a multiple of 8
    ASSERT_TRUE(wrap(kAes, 1, kek, 0, key, &out));
    EXPECT_EQ(out.size(), 24u);
    ASSERT_TRUE(unwrap(kAes, 1, kek, 0, out, &back));
    EXPECT_EQ(back, key);
    // Inside is a plain RFC 3394 wrap of length octet || key || random pad.
    Bytes block = evp_crypt("id-aes192-wrap", kek, {}, out, false, false);
    ASSERT_EQ(block.size(), 16u);
    EXPECT_EQ(block[0], 12);
    EXPECT_EQ(Bytes(block.begin() + 1, block.begin() + 13), key);
    for (size_t n : {8u, 15u, 16u, 255u}) {
        key = random_bytes(n, uint32_t(n));
        ASSERT_TRUE(wrap(kAes, 1, kek, 0, key, &out)) << n;
        EXPECT_EQ(out.size(), (n + 1 + 7) / 8 * 8 + 8);
        ASSERT_TRUE(unwrap(kAes, 1, kek, 0, out, &back));
        EXPECT_EQ(back, key);
    }
    EXPECT_FALSE(wrap(kAes, 1, kek, 0, random_bytes(7, 3), &out));  // one block only
    EXPECT_FALSE(wrap(kAes, 1, kek, 0, random_bytes(256, 3), &out));
    EXPECT_FALSE(unwrap(kAes, 1, kek, 0, random_bytes(280, 3), &out));
}

TEST(TripleDesKeyWrap, InteroperatesWithLibcryptoCms3DesWrap)
{
    Bytes kek = random_bytes(24, 4), key = random_bytes(24, 5), out, back;
    kesta_crypto_des_normkey(key.data(), 24);
    for (int round = 0; round < 4; ++round) {
        ASSERT_TRUE(wrap(k3des, 0, kek, 0, key, &out));
        ASSERT_EQ(out.size(), 40u);
        EXPECT_EQ(to_hex(evp_crypt("id-smime-alg-CMS3DESwrap", kek, {}, out, false, false)), to_hex(key));
        Bytes theirs = evp_crypt("id-smime-alg-CMS3DESwrap", kek, {}, key, true, false);
        ASSERT_TRUE(unwrap(k3des, 0, kek, 0, theirs, &back));
        EXPECT_EQ(back, key);
    }
}

TEST(TripleDesKeyWrap, TwoKeyFormsParityAndSizes)
{
    Bytes kek24 = random_bytes(24, 6), kek16 = random_bytes(16, 7), out, back;
    Bytes key16 = random_bytes(16, 8);  // parity not yet set
    ASSERT_TRUE(wrap(k3des, 0, kek24, 0, key16, &out));
    ASSERT_TRUE(unwrap(k3des, 0, kek24, 0, out, &back));
    Bytes expect = key16;
    expect.insert(expect.end(), key16.begin(), key16.begin() + 8);  // K1 K2 K1
    kesta_crypto_des_normkey(expect.data(), 24);
    EXPECT_EQ(back, expect);
    // A 16-byte KEK: checked with the RFC 3217 construction over two-key Triple DES.
    ASSERT_TRUE(wrap(k3des, 0, kek16, 0, key16, &out));
    EXPECT_EQ(to_hex(peer_unwrap("DES-EDE-CBC", kek16, 0, out)), to_hex(expect));
    EXPECT_FALSE(wrap(k3des, 0, kek16, 0, random_bytes(24, 9), &out));
    // Unwrap refuses other lengths and keys without odd parity.
    EXPECT_FALSE(unwrap(k3des, 0, kek24, 0, random_bytes(32, 1), &out));
    EXPECT_FALSE(unwrap(k3des, 0, kek24, 0, random_bytes(48, 1), &out));
    Bytes no_parity = random_bytes(24, 10);
    no_parity[5] = 0x00;
    Bytes theirs = peer_wrap("DES-EDE3-CBC", kek24, 0, no_parity, random_bytes(8, 11));
    EXPECT_FALSE(unwrap(k3des, 0, kek24, 0, theirs, &out));
    Bytes tampered = theirs;
    kesta_crypto_des_normkey(no_parity.data(), 24);
    tampered = peer_wrap("DES-EDE3-CBC", kek24, 0, no_parity, random_bytes(8, 11));
    ASSERT_TRUE(unwrap(k3des, 0, kek24, 0, tampered, &out));
    tampered[20] ^= 0x10;
    EXPECT_FALSE(unwrap(k3des, 0, kek24, 0, tampered, &out));
}

TEST(CmsKeyWrap, LengthPrefixedWrapsMatchTheRfc3217Construction)
{
    struct Case {
        int32_t number, variant;
        const char *cbc;
        size_t kek_length;
        int bits;
    };
    const Case cases[] = {
        {kRc2, 0, "RC2-CBC", 16, 128},
        {kRc2, 0, "RC2-CBC", 5, 40},
        {kRc2, 3, "RC2-CBC", 16, 64},
        {k3des, 1, "DES-EDE3-CBC", 24, 0},
        {k3des, 1, "DES-EDE-CBC", 16, 0},
    };
    for (const Case &c : cases) {
        for (size_t n : {1u, 7u, 8u, 16u, 24u, 255u}) {
            SCOPED_TRACE(std::string(c.cbc) + " key of " + std::to_string(n));
            Bytes kek = random_bytes(c.kek_length, uint32_t(n)), key = random_bytes(n, 99), out, back;
            ASSERT_TRUE(wrap(c.number, c.variant, kek, c.bits, key, &out));
            EXPECT_EQ(out.size(), (n + 1 + 7) / 8 * 8 + 16);
            // Ours, undone by the peer: length octet, key, pad.
            Bytes lcekpad = peer_unwrap(c.cbc, kek, c.bits, out);
            ASSERT_EQ(lcekpad.size(), (n + 1 + 7) / 8 * 8);
            EXPECT_EQ(lcekpad[0], n);
            EXPECT_EQ(Bytes(lcekpad.begin() + 1, lcekpad.begin() + 1 + long(n)), key);
            // The peer's, undone by us.
            Bytes data = {uint8_t(n)};
            data.insert(data.end(), key.begin(), key.end());
            data.resize((n + 1 + 7) / 8 * 8, 0x5c);
            ASSERT_TRUE(unwrap(c.number, c.variant, kek, c.bits, peer_wrap(c.cbc, kek, c.bits, data, random_bytes(8, 3)), &back));
            EXPECT_EQ(back, key);
        }
    }
}

TEST(CmsKeyWrap, RefusalsAndSizeQueries)
{
    Bytes kek = random_bytes(16, 12), key16 = random_bytes(16, 13), out, back;
    EXPECT_FALSE(wrap(kRc2, 0, kek, 0, key16, &out));
    EXPECT_FALSE(wrap(kRc2, 0, kek, 1025, key16, &out));
    EXPECT_FALSE(wrap(kRc2, 0, kek, 128, random_bytes(256, 1), &out));
    EXPECT_FALSE(unwrap(kRc2, 0, kek, 128, random_bytes(280, 1), &out));
    EXPECT_FALSE(unwrap(kRc2, 0, kek, 128, random_bytes(8, 1), &out));
    EXPECT_FALSE(wrap(5, 0, kek, 0, key16, &out));  // no such method
    EXPECT_FALSE(wrap(kAes, 0, random_bytes(20, 1), 0, key16, &out));
    ASSERT_TRUE(wrap(kRc2, 0, kek, 128, random_bytes(255, 1), &out));
    EXPECT_EQ(out.size(), 272u);

    // Wrapping twice differs (random IV and pad); both unwrap to the key.
    Bytes again;
    ASSERT_TRUE(wrap(kRc2, 0, kek, 128, key16, &out));
    ASSERT_TRUE(wrap(kRc2, 0, kek, 128, key16, &again));
    EXPECT_NE(out, again);
    ASSERT_TRUE(unwrap(kRc2, 0, kek, 128, again, &back));
    EXPECT_EQ(back, key16);

    struct Query {
        bool wrap;
        int32_t number, variant, in_length, expect;
    };
    const Query queries[] = {
        {true, k3des, 0, 16, 40}, {true, kRc2, 0, 16, 40},     {true, kAes, 0, 32, 40},
        {true, kAes, 1, 12, 24},  {false, k3des, 0, 40, 24},   {false, kRc2, 0, 40, 40},
        {false, k3des, 1, 40, 40}, {false, kAes, 0, 40, 32},   {false, kAes, 1, 40, 24},
    };
    Bytes input(300, 1);
    for (const Query &q : queries) {
        int32_t n = -1;
        int ok = q.wrap ? kesta_crypto_keywrap(q.number, q.variant, kek.data(), 16, 128, input.data(),
                                               q.in_length, nullptr, &n)
                        : kesta_crypto_keyunwrap(q.number, q.variant, kek.data(), 16, 128, input.data(),
                                                 q.in_length, nullptr, &n);
        EXPECT_EQ(ok, 1) << q.number << "/" << q.variant;
        EXPECT_EQ(n, q.expect) << q.number << "/" << q.variant << (q.wrap ? " wrap" : " unwrap");
    }
    // A short capacity: the AES key wrap says how much it needs.
    int32_t n = 39;
    Bytes small(40);
    EXPECT_EQ(kesta_crypto_keywrap(kAes, 0, kek.data(), 16, 0, input.data(), 32, small.data(), &n), 0);
    EXPECT_EQ(n, 40);
    n = 39;
    EXPECT_EQ(kesta_crypto_keywrap(kRc2, 0, kek.data(), 16, 128, input.data(), 16, small.data(), &n), 0);
    EXPECT_EQ(kesta_crypto_keywrap(kAes, 0, nullptr, 16, 0, input.data(), 32, small.data(), &n), 0);
    EXPECT_EQ(kesta_crypto_keywrap(kAes, 0, kek.data(), 16, 0, nullptr, 32, small.data(), &n), 0);
    EXPECT_EQ(kesta_crypto_keywrap(kAes, 0, kek.data(), 16, 0, input.data(), 32, small.data(), nullptr), 0);
}

}  // namespace
