// PBKDF1, PBKDF2, the PKCS #12 key derivation, MGF1 and the X9.42 derivation,
// checked against RFC 6070, RFC 2631, libcrypto and the openssl tool.
#include <kesta/crypto.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "crypto/hash_algos.h"
#include "crypto/vector_file.h"
#include "support/peer.h"

using namespace kesta_test;

namespace {

using Algo = HashAlgo;
const auto &kAlgos = kHashAlgos;

Bytes text_bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

constexpr const char *kDes3Wrap = "1.2.840.113549.1.9.16.3.6";

// An unsigned big integer released on scope exit.
class BigInt {
public:
    BigInt(const unsigned char *bytes, int32_t length) : n_(kesta_biginteger_newunsigneddata(bytes, length)) {}
    ~BigInt() { kesta_biginteger_free(n_); }
    BigInt(const BigInt &) = delete;
    BigInt &operator=(const BigInt &) = delete;
    const kesta_biginteger *get() const { return n_; }

private:
    kesta_biginteger *n_;
};

// RFC 6070 writes NUL bytes as "\0".
Bytes unescape(const std::string &s)
{
    Bytes out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '0') {
            out.push_back(0);
            ++i;
        } else {
            out.push_back(uint8_t(s[i]));
        }
    }
    return out;
}

Bytes peer_digest(const EVP_MD *md, const Bytes &msg)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(msg.data(), msg.size(), out.data(), &n, md, nullptr), 1);
    out.resize(n);
    return out;
}

class KdfAlgo : public testing::TestWithParam<Algo> {};

TEST(Pbkdf2, Rfc6070Vectors)
{
    int checked = 0;
    for (const auto &r : read_vector_file(vectors_dir() + "/KDF/rfc-6070-PBKDF2-SHA1.txt")) {
        long iterations = r.number("ITERATIONS");
        if (iterations > 100000) continue;  // the 16777216-round case is too slow for CI
        Bytes password = unescape(r.text("PASSWORD")), salt = unescape(r.text("SALT"));
        Bytes out(static_cast<size_t>(r.number("LENGTH")));
        ASSERT_EQ(kesta_crypto_pbkdf2_hmac(kesta_crypto_sha1_function(), password.data(),
                                           int32_t(password.size()), salt.data(), int32_t(salt.size()),
                                           int32_t(iterations), int32_t(out.size()), out.data()),
                  1);
        EXPECT_EQ(to_hex(out), r.text("DERIVED_KEY")) << "count " << r.text("COUNT");
        ++checked;
    }
    EXPECT_EQ(checked, 5);
}

TEST_P(KdfAlgo, Pbkdf2MatchesLibcrypto)
{
    const Algo &a = GetParam();
    Bytes salt = text_bytes("NaCl-and-pepper");
    int dl = EVP_MD_get_size(a.peer());
    // One byte, one digest, one digest and a byte, several blocks; empty password.
    for (int key_length : {1, dl, dl + 1, 3 * dl + 5}) {
        for (const std::string &pw : {std::string("correct horse"), std::string()}) {
            Bytes want(static_cast<size_t>(key_length)), got(want.size());
            ASSERT_EQ(PKCS5_PBKDF2_HMAC(pw.data(), int(pw.size()), salt.data(), int(salt.size()), 3,
                                        a.peer(), key_length, want.data()),
                      1);
            const unsigned char *p = pw.empty() ? nullptr : reinterpret_cast<const unsigned char *>(pw.data());
            ASSERT_EQ(kesta_crypto_pbkdf2_hmac(a.table(), p, int32_t(pw.size()), salt.data(),
                                               int32_t(salt.size()), 3, key_length, got.data()),
                      1);
            EXPECT_EQ(to_hex(got), to_hex(want)) << "key length " << key_length << " password '" << pw << "'";
        }
    }
}

// PBKDF1's T_c is the first block of EVP_BytesToKey with the same count.
TEST_P(KdfAlgo, Pbkdf1MatchesLibcrypto)
{
    const Algo &a = GetParam();
    Bytes password = text_bytes("password"), salt = from_hex("78578e5a5d63cb06");
    int dl = EVP_MD_get_size(a.peer());
    for (int iterations : {1, 2, 1000}) {
        unsigned char key[64], iv[16];
        ASSERT_GT(EVP_BytesToKey(EVP_aes_256_cbc(), a.peer(), salt.data(), password.data(),
                                 int(password.size()), iterations, key, iv),
                  0);
        Bytes want(key, key + std::min(dl, 32));
        Bytes got(want.size());
        ASSERT_EQ(kesta_crypto_pbkdf1(a.table(), password.data(), int32_t(password.size()), salt.data(),
                                      int32_t(salt.size()), iterations, int32_t(got.size()), got.data()),
                  1);
        EXPECT_EQ(to_hex(got), to_hex(want)) << "iterations " << iterations;
    }
    // The whole digest is allowed, one byte more is not.
    Bytes out(size_t(dl) + 1);
    EXPECT_EQ(kesta_crypto_pbkdf1(a.table(), password.data(), 8, salt.data(), 8, 1, dl, out.data()), 1);
    Bytes once = password;
    once.insert(once.end(), salt.begin(), salt.end());
    EXPECT_EQ(to_hex(Bytes(out.begin(), out.begin() + dl)), to_hex(peer_digest(a.peer(), once)));
    EXPECT_EQ(kesta_crypto_pbkdf1(a.table(), password.data(), 8, salt.data(), 8, 1, dl + 1, out.data()), 0);
}

// PKCS #12 derivation from a UTF-8 password; a null text is no password.
Bytes our_pkcs12(const Algo &a, const char *utf8, int purpose, const Bytes &salt, int iterations,
                 int flags, int key_length, int *result = nullptr)
{
    kesta_ustring *pw = utf8 ? kesta_ustring_newutf8(utf8, -1) : nullptr;
    if (utf8) {
        EXPECT_NE(pw, nullptr);
    }
    Bytes out(static_cast<size_t>(key_length));
    int rc = kesta_crypto_pkcs12_kdf(a.table(), pw, purpose, salt.empty() ? nullptr : salt.data(),
                                     int32_t(salt.size()), iterations, flags, key_length, out.data());
    kesta_ustring_free(pw);
    if (result)
        *result = rc;
    else
        EXPECT_EQ(rc, 1);
    return out;
}

Bytes peer_pkcs12(const Algo &a, const char *utf8, int purpose, const Bytes &salt, int iterations,
                  int key_length)
{
    Bytes out(static_cast<size_t>(key_length));
    unsigned char no_salt = 0;
    EXPECT_EQ(PKCS12_key_gen_utf8(utf8, utf8 ? int(strlen(utf8)) : 0,
                                  salt.empty() ? &no_salt : const_cast<unsigned char *>(salt.data()),
                                  int(salt.size()), purpose, iterations, key_length, out.data(), a.peer()),
              1);
    return out;
}

// The same from the raw BMPString bytes libcrypto is given directly.
Bytes peer_pkcs12_uni(const Algo &a, const Bytes &bmp, int purpose, const Bytes &salt, int iterations,
                      int key_length)
{
    Bytes out(static_cast<size_t>(key_length));
    EXPECT_EQ(PKCS12_key_gen_uni(const_cast<unsigned char *>(bmp.data()), int(bmp.size()),
                                 const_cast<unsigned char *>(salt.data()), int(salt.size()), purpose,
                                 iterations, key_length, out.data(), a.peer()),
              1);
    return out;
}

TEST_P(KdfAlgo, Pkcs12MatchesLibcrypto)
{
    const Algo &a = GetParam();
    Bytes salt = from_hex("0a58cf64530d823f"), long_salt(150, 0x5A);
    int dl = EVP_MD_get_size(a.peer());
    for (int purpose : {KESTA_PKCS12_KDF_KEY, KESTA_PKCS12_KDF_IV, KESTA_PKCS12_KDF_MAC}) {
        for (int iterations : {1, 3, 2048}) {
            // Several output blocks exercise the update of I between blocks.
            for (int key_length : {1, dl, 2 * dl + 3}) {
                EXPECT_EQ(to_hex(our_pkcs12(a, "smeg", purpose, salt, iterations, 0, key_length)),
                          to_hex(peer_pkcs12(a, "smeg", purpose, salt, iterations, key_length)))
                    << purpose << "/" << iterations << "/" << key_length;
            }
        }
    }
    // Non-ASCII text, a salt longer than a block, an empty salt, an empty and no password.
    const char *texts[] = {"p\xC3\xA4ssw\xC3\xB6rd \xE4\xB8\xAD\xE6\x96\x87", "", nullptr};
    for (const char *text : texts) {
        for (const Bytes &s : {salt, long_salt, Bytes()}) {
            if (!text && s.empty()) continue;  // libcrypto cannot derive from an empty I
            EXPECT_EQ(to_hex(our_pkcs12(a, text, 1, s, 10, 0, 40)), to_hex(peer_pkcs12(a, text, 1, s, 10, 40)))
                << (text ? text : "(null)") << " salt " << s.size();
        }
    }
    // With neither password nor salt, I is empty: every block is H^c(D).
    Bytes a_block(static_cast<size_t>(EVP_MD_get_block_size(a.peer())), 1);
    for (int i = 0; i < 10; ++i) a_block = peer_digest(a.peer(), a_block);
    Bytes want;
    while (want.size() < 40) want.insert(want.end(), a_block.begin(), a_block.end());
    want.resize(40);
    EXPECT_EQ(to_hex(our_pkcs12(a, nullptr, 1, {}, 10, 0, 40)), to_hex(want));
    EXPECT_NE(to_hex(our_pkcs12(a, "", 1, salt, 1, 0, 20)), to_hex(our_pkcs12(a, nullptr, 1, salt, 1, 0, 20)));
}

TEST(Pkcs12Kdf, TruncationFlagKeepsTheFirst32CodeUnits)
{
    const Algo &a = kAlgos[1];
    Bytes salt = from_hex("0102030405060708");
    std::string p32(32, 'x'), p40 = p32 + "yyyyyyyy", p31(31, 'x');
    const int T = KESTA_PKCS12_KDF_TRUNCATE_32;
    // With the flag, 32 and 40 units agree and match the 64-byte BMPString without terminator.
    Bytes bmp32;
    for (char c : p32) bmp32.insert(bmp32.end(), {0, uint8_t(c)});
    std::string want = to_hex(peer_pkcs12_uni(a, bmp32, 1, salt, 5, 24));
    EXPECT_EQ(to_hex(our_pkcs12(a, p32.c_str(), 1, salt, 5, T, 24)), want);
    EXPECT_EQ(to_hex(our_pkcs12(a, p40.c_str(), 1, salt, 5, T, 24)), want);
    // Without it they are ordinary BMPStrings with their terminator, and differ.
    EXPECT_EQ(to_hex(our_pkcs12(a, p32.c_str(), 1, salt, 5, 0, 24)), to_hex(peer_pkcs12(a, p32.c_str(), 1, salt, 5, 24)));
    EXPECT_EQ(to_hex(our_pkcs12(a, p40.c_str(), 1, salt, 5, 0, 24)), to_hex(peer_pkcs12(a, p40.c_str(), 1, salt, 5, 24)));
    EXPECT_NE(to_hex(our_pkcs12(a, p32.c_str(), 1, salt, 5, 0, 24)), to_hex(our_pkcs12(a, p40.c_str(), 1, salt, 5, 0, 24)));
    // Below 32 units the flag changes nothing.
    EXPECT_EQ(to_hex(our_pkcs12(a, p31.c_str(), 1, salt, 5, T, 24)), to_hex(peer_pkcs12(a, p31.c_str(), 1, salt, 5, 24)));
}

TEST(Pkcs12Kdf, SurrogatesNeedTheirFlag)
{
    const Algo &a = kAlgos[3];
    Bytes salt = from_hex("a1a2a3a4a5a6a7a8");
    const char *astral = "key \xF0\x9F\x94\x91";   // U+1F511: a surrogate pair in UTF-16
    const char *private_use = "\xEE\x80\x80\xEF\xBF\xBD";  // U+E000 U+FFFD: above the surrogates
    int rc = -1;
    our_pkcs12(a, astral, 1, salt, 7, 0, 32, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(to_hex(our_pkcs12(a, astral, 1, salt, 7, KESTA_PKCS12_KDF_ALLOW_SURROGATES, 32)),
              to_hex(peer_pkcs12(a, astral, 1, salt, 7, 32)));
    for (int flags : {0, KESTA_PKCS12_KDF_ALLOW_SURROGATES}) {
        EXPECT_EQ(to_hex(our_pkcs12(a, private_use, 1, salt, 7, flags, 32)),
                  to_hex(peer_pkcs12(a, private_use, 1, salt, 7, 32)));
    }
}

TEST_P(KdfAlgo, Mgf1MatchesADirectComputation)
{
    const Algo &a = GetParam();
    Bytes seed = from_hex("5e6f7a8b9c0d1e2f30415263");
    int dl = EVP_MD_get_size(a.peer());
    for (int n : {1, dl, dl + 1, 5 * dl - 3}) {
        Bytes want;
        for (uint32_t c = 0; int(want.size()) < n; ++c) {
            Bytes block = seed;
            block.insert(block.end(), {uint8_t(c >> 24), uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)});
            Bytes t = peer_digest(a.peer(), block);
            want.insert(want.end(), t.begin(), t.end());
        }
        want.resize(size_t(n));
        Bytes got(static_cast<size_t>(n));
        ASSERT_EQ(kesta_crypto_mgf1(a.table(), seed.data(), int32_t(seed.size()), got.data(), n), 1);
        EXPECT_EQ(to_hex(got), to_hex(want)) << n;
    }
    // An empty seed is allowed.
    Bytes got(static_cast<size_t>(dl));
    ASSERT_EQ(kesta_crypto_mgf1(a.table(), nullptr, 0, got.data(), dl), 1);
    EXPECT_EQ(to_hex(got), to_hex(peer_digest(a.peer(), {0, 0, 0, 0})));
}

TEST(Mgf1, ZeroLengthAndPartialBlock)
{
    unsigned char out[21], guard = 0xCC;
    EXPECT_EQ(kesta_crypto_mgf1(kesta_crypto_sha1_function(), nullptr, 0, &guard, 0), 1);
    EXPECT_EQ(guard, 0xCC);  // nothing written
    Bytes seed = text_bytes("seed");
    ASSERT_EQ(kesta_crypto_mgf1(kesta_crypto_sha1_function(), seed.data(), 4, out, 21), 1);
    Bytes s0 = seed, s1 = seed;
    s0.insert(s0.end(), {0, 0, 0, 0});
    s1.insert(s1.end(), {0, 0, 0, 1});
    Bytes want = peer_digest(EVP_sha1(), s0);
    want.push_back(peer_digest(EVP_sha1(), s1)[0]);
    EXPECT_EQ(to_hex(Bytes(out, out + 21)), to_hex(want));
}

TEST(KdfArguments, RefusalsBeforeAnythingIsComputed)
{
    const kesta_hash_method *t = kesta_crypto_sha1_function();
    unsigned char pw[4] = {1, 2, 3, 4}, salt[8] = {0}, out[64];
    kesta_ustring *u = kesta_ustring_newutf8("pw", -1);
    ASSERT_NE(u, nullptr);
    const unsigned char zz_bytes[2] = {0x12, 0x34};
    BigInt zz_holder(zz_bytes, 2);
    const kesta_biginteger *zz = zz_holder.get();
    struct Case {
        const char *what;
        int rc;
    } cases[] = {
        // PBKDF1
        {"pbkdf1 null table", kesta_crypto_pbkdf1(nullptr, pw, 4, salt, 8, 1, 16, out)},
        {"pbkdf1 null salt", kesta_crypto_pbkdf1(t, pw, 4, nullptr, 8, 1, 16, out)},
        {"pbkdf1 empty salt", kesta_crypto_pbkdf1(t, pw, 4, salt, 0, 1, 16, out)},
        {"pbkdf1 null out", kesta_crypto_pbkdf1(t, pw, 4, salt, 8, 1, 16, nullptr)},
        {"pbkdf1 negative password", kesta_crypto_pbkdf1(t, pw, -1, salt, 8, 1, 16, out)},
        {"pbkdf1 null password", kesta_crypto_pbkdf1(t, nullptr, 4, salt, 8, 1, 16, out)},
        {"pbkdf1 zero iterations", kesta_crypto_pbkdf1(t, pw, 4, salt, 8, 0, 16, out)},
        {"pbkdf1 zero key", kesta_crypto_pbkdf1(t, pw, 4, salt, 8, 1, 0, out)},
        {"pbkdf1 key above digest", kesta_crypto_pbkdf1(t, pw, 4, salt, 8, 1, 21, out)},
        // PBKDF2
        {"pbkdf2 null table", kesta_crypto_pbkdf2_hmac(nullptr, pw, 4, salt, 8, 1, 16, out)},
        {"pbkdf2 null salt", kesta_crypto_pbkdf2_hmac(t, pw, 4, nullptr, 8, 1, 16, out)},
        {"pbkdf2 empty salt", kesta_crypto_pbkdf2_hmac(t, pw, 4, salt, 0, 1, 16, out)},
        {"pbkdf2 null out", kesta_crypto_pbkdf2_hmac(t, pw, 4, salt, 8, 1, 16, nullptr)},
        {"pbkdf2 negative password", kesta_crypto_pbkdf2_hmac(t, pw, -1, salt, 8, 1, 16, out)},
        {"pbkdf2 null password", kesta_crypto_pbkdf2_hmac(t, nullptr, 4, salt, 8, 1, 16, out)},
        {"pbkdf2 zero iterations", kesta_crypto_pbkdf2_hmac(t, pw, 4, salt, 8, 0, 16, out)},
        {"pbkdf2 negative key", kesta_crypto_pbkdf2_hmac(t, pw, 4, salt, 8, 1, -1, out)},
        // PKCS #12
        {"pkcs12 null table", kesta_crypto_pkcs12_kdf(nullptr, u, 1, salt, 8, 1, 0, 16, out)},
        {"pkcs12 null out", kesta_crypto_pkcs12_kdf(t, u, 1, salt, 8, 1, 0, 16, nullptr)},
        {"pkcs12 negative salt", kesta_crypto_pkcs12_kdf(t, u, 1, salt, -1, 1, 0, 16, out)},
        {"pkcs12 null salt", kesta_crypto_pkcs12_kdf(t, u, 1, nullptr, 8, 1, 0, 16, out)},
        {"pkcs12 zero iterations", kesta_crypto_pkcs12_kdf(t, u, 1, salt, 8, 0, 0, 16, out)},
        {"pkcs12 zero key", kesta_crypto_pkcs12_kdf(t, u, 1, salt, 8, 1, 0, 0, out)},
        // MGF1
        {"mgf1 null table", kesta_crypto_mgf1(nullptr, salt, 8, out, 16)},
        {"mgf1 null out", kesta_crypto_mgf1(t, salt, 8, nullptr, 16)},
        {"mgf1 negative seed", kesta_crypto_mgf1(t, salt, -1, out, 16)},
        {"mgf1 null seed", kesta_crypto_mgf1(t, nullptr, 8, out, 16)},
        {"mgf1 negative out", kesta_crypto_mgf1(t, salt, 8, out, -1)},
        // X9.42
        {"x942 null table", kesta_crypto_dh_kdf(nullptr, zz, 8, kDes3Wrap, pw, 4, 16, out)},
        {"x942 null secret", kesta_crypto_dh_kdf(t, nullptr, 8, kDes3Wrap, pw, 4, 16, out)},
        {"x942 zero secret length", kesta_crypto_dh_kdf(t, zz, 0, kDes3Wrap, pw, 4, 16, out)},
        {"x942 secret longer than its length", kesta_crypto_dh_kdf(t, zz, 1, kDes3Wrap, pw, 4, 16, out)},
        {"x942 null oid", kesta_crypto_dh_kdf(t, zz, 8, nullptr, pw, 4, 16, out)},
        {"x942 bad oid", kesta_crypto_dh_kdf(t, zz, 8, "not an oid", pw, 4, 16, out)},
        {"x942 null partyA", kesta_crypto_dh_kdf(t, zz, 8, kDes3Wrap, nullptr, 4, 16, out)},
        {"x942 negative partyA", kesta_crypto_dh_kdf(t, zz, 8, kDes3Wrap, pw, -1, 16, out)},
        {"x942 zero key", kesta_crypto_dh_kdf(t, zz, 8, kDes3Wrap, pw, 4, 0, out)},
        {"x942 key bits beyond 32 bits", kesta_crypto_dh_kdf(t, zz, 8, kDes3Wrap, pw, 4, 1 << 29, out)},
        {"x942 null out", kesta_crypto_dh_kdf(t, zz, 8, kDes3Wrap, pw, 4, 16, nullptr)},
    };
    for (const auto &c : cases) EXPECT_EQ(c.rc, 0) << c.what;
    // Empty passwords and, for PKCS #12, an empty salt are fine.
    EXPECT_EQ(kesta_crypto_pbkdf1(t, nullptr, 0, salt, 8, 1, 16, out), 1);
    EXPECT_EQ(kesta_crypto_pbkdf2_hmac(t, nullptr, 0, salt, 8, 1, 16, out), 1);
    EXPECT_EQ(kesta_crypto_pkcs12_kdf(t, nullptr, 1, nullptr, 0, 1, 0, 16, out), 1);
    EXPECT_EQ(kesta_crypto_dh_kdf(t, zz, 2, kDes3Wrap, nullptr, 0, 16, out), 1);
    kesta_ustring_free(u);
}

// RFC 2631 section 2.1.6: both worked examples, ZZ = 00 01 .. 13, SHA-1.
TEST(X942Kdf, Rfc2631Examples)
{
    const Bytes zz = from_hex("000102030405060708090a0b0c0d0e0f10111213");
    std::string party_a;
    for (int i = 0; i < 4; ++i) party_a += "0123456789abcdeffedcba9876543201";
    struct Case {
        const char *oid;
        std::string party_a;
        const char *kek;
    } cases[] = {
        {kDes3Wrap, "", "a09661392376f7044d9052a397883246b67f5f1ef63eb5fb"},
        {"1.2.840.113549.1.9.16.3.7", party_a, "48950c46e0530075403cce72889604e0"},
    };
    BigInt secret(zz.data(), int32_t(zz.size()));
    for (const Case &c : cases) {
        Bytes a = from_hex(c.party_a), out(strlen(c.kek) / 2);
        ASSERT_EQ(kesta_crypto_dh_kdf(kesta_crypto_sha1_function(), secret.get(), int32_t(zz.size()), c.oid,
                                      a.empty() ? nullptr : a.data(), int32_t(a.size()), int32_t(out.size()),
                                      out.data()),
                  1);
        EXPECT_EQ(to_hex(out), c.kek) << c.oid;
    }
}

// `openssl kdf ... X942KDF-ASN1`; the key length in bits goes in as
// suppPubInfo, as ours always does, so that any length can be compared.
Bytes openssl_x942(const Algo &a, const char *cek, const std::string &secret_hex, const std::string &ukm_hex,
                   int key_length)
{
    char bits[9];
    std::snprintf(bits, sizeof bits, "%08x", unsigned(key_length) * 8);
    std::vector<std::string> argv = {"openssl", "kdf", "-keylen", std::to_string(key_length),
                                     "-kdfopt", std::string("digest:") + a.name,
                                     "-kdfopt", "hexsecret:" + secret_hex,
                                     "-kdfopt", std::string("cekalg:") + cek,
                                     "-kdfopt", "use-keybits:0",
                                     "-kdfopt", std::string("hexsupp-pubinfo:") + bits};
    if (!ukm_hex.empty()) {
        argv.push_back("-kdfopt");
        argv.push_back("hexukm:" + ukm_hex);
    }
    argv.push_back("X942KDF-ASN1");
    std::string hex;
    for (char ch : run_ok(argv))
        if (std::isxdigit(static_cast<unsigned char>(ch))) hex += char(std::tolower(ch));
    return from_hex(hex);
}

TEST_P(KdfAlgo, X942MatchesOpensslKdf)
{
    const Algo &a = GetParam();
    const int dl = a.digest;
    struct Case {
        const char *cek, *oid;
        std::string secret;  // as the peer sees it: exactly secret-length bytes
        std::string ukm;
        int key_length;
    } cases[] = {
        {"DES3-WRAP", kDes3Wrap, "00ff0102030405060708090a0b0c0d0e0f101112", "", 24},
        {"AES-128-WRAP", "2.16.840.1.101.3.4.1.5", "0000a5", "0a0b0c0d0e", 1},
        {"AES-192-WRAP", "2.16.840.1.101.3.4.1.25", "7f", "", dl},
        {"AES-256-WRAP", "2.16.840.1.101.3.4.1.45",
         "c0ffee0000000000000000000000000000000000000000000000000000000001", std::string(200, 'e'), 3 * dl + 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.cek) + " key length " + std::to_string(c.key_length));
        Bytes secret = from_hex(c.secret), ukm = from_hex(c.ukm), out(size_t(c.key_length));
        BigInt zz(secret.data(), int32_t(secret.size()));  // leading zero bytes come back as padding
        ASSERT_EQ(kesta_crypto_dh_kdf(a.table(), zz.get(), int32_t(secret.size()), c.oid,
                                      ukm.empty() ? nullptr : ukm.data(), int32_t(ukm.size()), c.key_length,
                                      out.data()),
                  1);
        EXPECT_EQ(to_hex(out), to_hex(openssl_x942(a, c.cek, c.secret, c.ukm, c.key_length)));
    }
}

TEST(X942Kdf, EmptyPartyAInfoIsLeftOut)
{
    const unsigned char secret[3] = {1, 2, 3}, empty[1] = {0};
    BigInt zz(secret, 3);
    unsigned char with_pointer[20], without[20];
    ASSERT_EQ(kesta_crypto_dh_kdf(kesta_crypto_sha1_function(), zz.get(), 3, kDes3Wrap, empty, 0, 20, with_pointer),
              1);
    ASSERT_EQ(kesta_crypto_dh_kdf(kesta_crypto_sha1_function(), zz.get(), 3, kDes3Wrap, nullptr, 0, 20, without), 1);
    EXPECT_EQ(to_hex(Bytes(with_pointer, with_pointer + 20)), to_hex(Bytes(without, without + 20)));
}

INSTANTIATE_TEST_SUITE_P(All, KdfAlgo, testing::ValuesIn(kHashAlgos), hash_algo_name);

}  // namespace
