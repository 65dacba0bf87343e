// Key derivation by KDF id against the openssl tool's KDFs (X963KDF, PBKDF2,
// PKCS12KDF, X942KDF-ASN1) and PBKDF1 against Python's hashlib, with the
// argument checks and the answers for unknown hash ids.
#include <kesta/crypto.h>
#include <kesta/device.h>

#include "support/peer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kesta_test::Bytes;
using kesta_test::from_hex;
using kesta_test::to_hex;

// The bytes the openssl tool prints as "AB:CD:...".
std::string openssl_kdf(std::vector<std::string> args)
{
    args.insert(args.begin(), {"openssl", "kdf"});
    std::string text = kesta_test::run_ok(args), hex;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c))) hex.push_back(char(std::tolower(c)));
    return hex;
}

std::string derive(int32_t id, const void *param, const Bytes &secret, int32_t length, int32_t *rc)
{
    Bytes out(size_t(length), 0xEE);
    *rc = KestaPKIKDF(id, param, secret.empty() ? nullptr : secret.data(), int32_t(secret.size()), length, out.data());
    return to_hex(out);
}

Bytes sample(size_t n, unsigned seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 97 + seed);
    return b;
}

// Id 5 is the ANSI X9.63 KDF: Hash(Z || counter || SharedInfo) over counters 1, 2, ...
TEST(KeyDerivation, CounterKdfAgreesWithOpensslX963)
{
    struct Case {
        int32_t hash;
        const char *digest;
        int32_t length;
        size_t secret, info;
    } cases[] = {
        {0x4000, "SHA256", 33, 32, 16},  // two blocks: 32 bytes and 1
        {0x4000, "SHA256", 32, 20, 0},   // exactly one block, no shared information
        {0x2000, "SHA1", 1, 24, 5},      {0x3000, "SHA224", 57, 28, 9},  {0x5000, "SHA384", 100, 48, 1},
        {0x6000, "SHA512", 129, 66, 33}, {0x7000, "SM3", 16, 64, 0},     {0x1000, "MD5", 40, 16, 7},
    };
    for (const auto &c : cases) {
        Bytes secret = sample(c.secret, 3), info = sample(c.info, 101);
        kesta_pki_counter_kdf_param param{c.hash, c.info ? info.data() : nullptr, int32_t(c.info)};
        int32_t rc = 0;
        std::string ours = derive(5, &param, secret, c.length, &rc);
        EXPECT_EQ(rc, 1) << c.digest;
        std::vector<std::string> args{"-keylen", std::to_string(c.length), "-kdfopt", std::string("digest:") + c.digest,
                                      "-kdfopt", "hexsecret:" + to_hex(secret)};
        if (c.info) args.insert(args.end(), {"-kdfopt", "hexinfo:" + to_hex(info)});
        args.push_back("X963KDF");
        EXPECT_EQ(ours, openssl_kdf(args)) << c.digest << " " << c.length;
    }
}

TEST(KeyDerivation, PasswordKdfsAgreeWithPeers)
{
    const std::string password = "p\xC3\xA4ssw\xC3\xB6rd";  // UTF-8, two non-ASCII letters
    Bytes secret(password.begin(), password.end());
    Bytes salt = from_hex("a1b2c3d4e5f60718");
    int32_t rc = 0;

    kesta_pki_pbkdf_param pbkdf2{0x4000, salt.data(), int32_t(salt.size()), 1000};
    EXPECT_EQ(derive(2, &pbkdf2, secret, 45, &rc),
              openssl_kdf({"-keylen", "45", "-kdfopt", "digest:SHA256", "-kdfopt", "hexpass:" + to_hex(secret),
                           "-kdfopt", "hexsalt:" + to_hex(salt), "-kdfopt", "iter:1000", "PBKDF2"}));
    EXPECT_EQ(rc, 1);

    // PKCS #12 (RFC 7292 B.2): openssl takes the password as the BMPString
    // with its terminator, which ours makes from the UTF-8 secret.
    std::string bmp = kesta_test::run_ok(
        {kesta_test::python(), "-c", "import sys\nprint(sys.argv[1].encode('utf-16-be').hex() + '0000', end='')",
         password});
    for (int32_t diversifier : {1, 2, 3}) {
        kesta_pki_pkcs12_kdf_param p12{0x2000, 0, diversifier, salt.data(), int32_t(salt.size()), 2048};
        EXPECT_EQ(derive(3, &p12, secret, 24, &rc),
                  openssl_kdf({"-keylen", "24", "-kdfopt", "digest:SHA1", "-kdfopt", "hexpass:" + bmp, "-kdfopt",
                               "hexsalt:" + to_hex(salt), "-kdfopt", "iter:2048", "-kdfopt",
                               "id:" + std::to_string(diversifier), "PKCS12KDF"}))
            << diversifier;
        EXPECT_EQ(rc, 1);
    }

    // PBKDF1 (RFC 8018 5.1): T = Hash^c(P || S).
    kesta_pki_pbkdf_param pbkdf1{0x2000, salt.data(), int32_t(salt.size()), 7};
    std::string model = kesta_test::run_ok(
        {kesta_test::python(), "-c",
         "import hashlib,sys\nt=bytes.fromhex(sys.argv[1])+bytes.fromhex(sys.argv[2])\n"
         "for i in range(7): t=hashlib.sha1(t).digest()\nprint(t[:16].hex())",
         to_hex(secret), to_hex(salt)});
    EXPECT_EQ(derive(1, &pbkdf1, secret, 16, &rc) + "\n", model);
    EXPECT_EQ(rc, 1);
}

// Id 4 keeps the secret's leading zero bytes (ZZ is written in exactly its
// length). RFC 2631 always carries the key bits as suppPubInfo; openssl leaves
// them out when partyAInfo (its "ukm") is given unless told to put them in.
TEST(KeyDerivation, X942AgreesWithOpenssl)
{
    Bytes zz = sample(20, 0);
    ASSERT_EQ(zz[0], 0);
    Bytes party = from_hex("0102030405");
    kesta_pki_x942_kdf_param with{0x2000, "2.16.840.1.101.3.4.1.5", party.data(), int32_t(party.size())};
    kesta_pki_x942_kdf_param without{0x4000, "2.16.840.1.101.3.4.1.45", nullptr, 0};
    int32_t rc = 0;
    EXPECT_EQ(derive(4, &with, zz, 24, &rc),
              openssl_kdf({"-keylen", "24", "-kdfopt", "digest:SHA1", "-kdfopt", "hexsecret:" + to_hex(zz), "-kdfopt",
                           "cekalg:id-aes128-wrap", "-kdfopt", "hexukm:" + to_hex(party), "-kdfopt", "use-keybits:0",
                           "-kdfopt", "hexsupp-pubinfo:000000c0", "X942KDF-ASN1"}));
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(derive(4, &without, zz, 32, &rc),
              openssl_kdf({"-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt", "hexsecret:" + to_hex(zz),
                           "-kdfopt", "cekalg:id-aes256-wrap", "X942KDF-ASN1"}));
    EXPECT_EQ(rc, 1);
}

TEST(KeyDerivation, ArgumentChecksAndUnknownHashes)
{
    Bytes secret = sample(16, 9), salt = sample(8, 1), out(32);
    kesta_pki_counter_kdf_param counter{0x4000, nullptr, 0};
    const unsigned char *s = secret.data();
    EXPECT_EQ(KestaPKIKDF(5, &counter, s, -1, 32, out.data()), -1);
    EXPECT_EQ(KestaPKIKDF(5, &counter, nullptr, 16, 32, out.data()), -1);
    EXPECT_EQ(KestaPKIKDF(5, &counter, s, 16, 0, out.data()), -1);
    EXPECT_EQ(KestaPKIKDF(5, &counter, s, 16, 32, nullptr), -1);
    EXPECT_EQ(KestaPKIKDF(5, nullptr, s, 16, 32, out.data()), -1);
    EXPECT_EQ(KestaPKIKDF(0, &counter, s, 16, 32, out.data()), -1);
    EXPECT_EQ(KestaPKIKDF(6, &counter, s, 16, 32, out.data()), -1);
    // An empty secret is a secret.
    EXPECT_EQ(KestaPKIKDF(5, &counter, nullptr, 0, 32, out.data()), 1);

    // An unknown hash id: the counter KDF fails (0); ids 1-4 refuse it (-1).
    for (int32_t hash : {0, 0x8000, 0x4001, -1}) {
        kesta_pki_counter_kdf_param c{hash, nullptr, 0};
        kesta_pki_pbkdf_param p{hash, salt.data(), 8, 1};
        kesta_pki_pkcs12_kdf_param p12{hash, 0, 1, salt.data(), 8, 1};
        kesta_pki_x942_kdf_param x{hash, "2.16.840.1.101.3.4.1.5", nullptr, 0};
        EXPECT_EQ(KestaPKIKDF(5, &c, s, 16, 32, out.data()), 0) << hash;
        EXPECT_EQ(KestaPKIKDF(1, &p, s, 16, 16, out.data()), -1) << hash;
        EXPECT_EQ(KestaPKIKDF(2, &p, s, 16, 16, out.data()), -1) << hash;
        EXPECT_EQ(KestaPKIKDF(3, &p12, s, 16, 16, out.data()), -1) << hash;
        EXPECT_EQ(KestaPKIKDF(4, &x, s, 16, 16, out.data()), -1) << hash;
    }
    // Failures of the derivation itself: PBKDF1 longer than its digest, no iterations.
    kesta_pki_pbkdf_param sha1{0x2000, salt.data(), 8, 1}, none{0x2000, salt.data(), 8, 0};
    EXPECT_EQ(KestaPKIKDF(1, &sha1, s, 16, 21, out.data()), 0);
    EXPECT_EQ(KestaPKIKDF(2, &none, s, 16, 16, out.data()), 0);
}

}  // namespace
