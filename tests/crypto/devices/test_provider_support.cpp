// The helpers the key providers share: signature-id table, streaming digest,
// DigestInfo and the RSA public-key record. Digests come from libcrypto.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "crypto/devices/providers.h"
#include "support/peer.h"

using kesta_test::Bytes;
using namespace kesta::providers;

namespace {

Bytes evp_digest(const char *name, const Bytes &data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &n, EVP_get_digestbyname(name), nullptr), 1);
    return Bytes(out, out + n);
}

}  // namespace

// Digest length, signature number and hash of every id, as the provider
// signature-id table gives them.
TEST(ProviderSupport, SignatureIdTable)
{
    struct Row {
        int32_t id, length, number, hash;
    } rows[] = {{1, 16, 1, 0x1000},  {2, 16, 7, 0x1000},  {3, 20, 2, 0x2000},  {4, 20, 8, 0x2000},
                {5, 28, 3, 0x3000},  {6, 28, 9, 0x3000},  {7, 32, 4, 0x4000},  {8, 32, 10, 0x4000},
                {9, 48, 5, 0x5000},  {10, 48, 11, 0x5000}, {11, 64, 6, 0x6000}, {12, 64, 12, 0x6000},
                {13, 36, 21, 0},     {14, 20, 13, 0x2000}, {15, 20, 16, 0x2000}, {16, 20, -1, 0x2000},
                {17, 28, -1, 0x3000}, {18, 32, -1, 0x4000}, {19, 48, -1, 0x5000}, {20, 64, -1, 0x6000},
                {21, 28, 14, 0x3000}, {22, 32, 15, 0x4000}, {23, 28, 17, 0x3000}, {24, 32, 18, 0x4000},
                {25, 48, 19, 0x5000}, {26, 64, 20, 0x6000}};
    for (const Row &r : rows) {
        const SignatureId *id = LookUpSignatureId(r.id);
        ASSERT_NE(id, nullptr) << r.id;
        EXPECT_EQ(id->digest_length, r.length) << r.id;
        EXPECT_EQ(id->signature_number, r.number) << r.id;
        EXPECT_EQ(id->hash_id, r.hash) << r.id;
        EXPECT_EQ(id->digest_info, r.id <= 11 && r.id % 2 == 1) << r.id;
        // The library's own signature table names the same provider id.
        if (r.number > 0) {
            kesta_pki_signalg_info info{};
            ASSERT_EQ(kesta_crypto_signalg_info(r.number, nullptr, &info), 1) << r.id;
            EXPECT_EQ(info.provider_id, r.id);
        }
    }
    EXPECT_EQ(LookUpSignatureId(0), nullptr);
    EXPECT_EQ(LookUpSignatureId(27), nullptr);
}

// Id 13 collects MD5 then SHA-1 of the same data; a final restarts the
// digest, a repeated take reuses it, and an update after it starts afresh.
TEST(ProviderSupport, StreamingDigest)
{
    Bytes a = {'a', 'b', 'c'}, b(1000, 0x5A);
    ProviderDigest d;
    ASSERT_EQ(DigestStart(d, 13), 1);
    EXPECT_EQ(d.length, 36);
    ASSERT_EQ(DigestUpdate(d, a.data(), int32_t(a.size())), 1);
    ASSERT_EQ(DigestTake(d), 1);
    Bytes expect = evp_digest("MD5", a), sha1 = evp_digest("SHA1", a);
    expect.insert(expect.end(), sha1.begin(), sha1.end());
    EXPECT_EQ(Bytes(d.digest, d.digest + 36), expect);
    ASSERT_EQ(DigestTake(d), 1);  // done: the same digest again
    EXPECT_EQ(Bytes(d.digest, d.digest + 36), expect);
    ASSERT_EQ(DigestUpdate(d, b.data(), int32_t(b.size())), 1);
    ASSERT_EQ(DigestTake(d), 1);
    expect = evp_digest("MD5", b), sha1 = evp_digest("SHA1", b);
    expect.insert(expect.end(), sha1.begin(), sha1.end());
    EXPECT_EQ(Bytes(d.digest, d.digest + 36), expect);

    const struct {
        int32_t id;
        const char *name;
    } single[] = {{1, "MD5"}, {4, "SHA1"}, {5, "SHA224"}, {8, "SHA256"}, {19, "SHA384"}, {26, "SHA512"}};
    for (const auto &s : single) {
        ASSERT_EQ(DigestStart(d, s.id), 1);
        EXPECT_EQ(DigestUpdate(d, nullptr, 0), 1);
        EXPECT_EQ(DigestUpdate(d, a.data(), -1), 0);
        ASSERT_EQ(DigestUpdate(d, b.data(), int32_t(b.size())), 1);
        ASSERT_EQ(DigestTake(d), 1);
        EXPECT_EQ(Bytes(d.digest, d.digest + d.length), evp_digest(s.name, b)) << s.id;
    }
    DigestFree(d);
    EXPECT_EQ(DigestUpdate(d, a.data(), 3), 0);
    EXPECT_EQ(DigestTake(d), 0);
    EXPECT_EQ(DigestStart(d, 27), 0);
}

// DigestInfo of RFC 8017 section 9.2 note 1 for the odd ids.
TEST(ProviderSupport, DigestInfo)
{
    Bytes digest(32, 0x11);
    kesta_data_blob *der = DigestInfoEncode(7, digest.data(), 32);
    ASSERT_NE(der, nullptr);
    Bytes expect = kesta_test::from_hex("3031300d060960864801650304020105000420");
    expect.insert(expect.end(), digest.begin(), digest.end());
    EXPECT_EQ(Bytes(der->data, der->data + der->length), expect);
    kesta_data_blob_free(der);
    Bytes md5(16, 0x22);
    der = DigestInfoEncode(1, md5.data(), 16);
    ASSERT_NE(der, nullptr);
    expect = kesta_test::from_hex("3020300c06082a864886f70d020505000410");
    expect.insert(expect.end(), md5.begin(), md5.end());
    EXPECT_EQ(Bytes(der->data, der->data + der->length), expect);
    kesta_data_blob_free(der);
    EXPECT_EQ(DigestInfoEncode(8, digest.data(), 32), nullptr);   // bare digest id
    EXPECT_EQ(DigestInfoEncode(7, digest.data(), 31), nullptr);   // wrong length
    EXPECT_EQ(DigestInfoEncode(13, digest.data(), 36), nullptr);
}

// Leading zero bytes are dropped and the bit count comes from the first byte.
TEST(ProviderSupport, RsaPubkeyRecord)
{
    Bytes n = {0x00, 0x03, 0xFF, 0x01}, e = {0x00, 0x01, 0x00, 0x01};
    kesta_rsa_pubkey_record *r = NewRsaPubkeyRecord(n.data(), 4, e.data(), 4);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->bits, 18);
    EXPECT_EQ(r->exponent_length, 3);
    EXPECT_EQ(Bytes(KESTA_RSA_PUBKEY_MODULUS(r), KESTA_RSA_PUBKEY_MODULUS(r) + 3), Bytes({0x03, 0xFF, 0x01}));
    EXPECT_EQ(Bytes(KESTA_RSA_PUBKEY_EXPONENT(r), KESTA_RSA_PUBKEY_EXPONENT(r) + 3), Bytes({0x01, 0x00, 0x01}));
    kesta_free(r);
    Bytes zero = {0, 0};
    EXPECT_EQ(NewRsaPubkeyRecord(zero.data(), 2, e.data(), 4), nullptr);
    EXPECT_EQ(NewRsaPubkeyRecord(n.data(), 4, zero.data(), 2), nullptr);
}
