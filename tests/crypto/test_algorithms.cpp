// Lookups that go with the algorithm numbering.
#include <kesta/crypto.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "support/peer.h"

using namespace kesta_test;

namespace {

TEST(CipherIds, BlockSizeAndEcbBase)
{
    struct Case {
        int32_t id, block, base, mode;
    } cases[] = {
        {KESTA_PKI_CIPHER_DES_ECB, 8, -1, 0},
        {KESTA_PKI_CIPHER_DES_CBC, 8, KESTA_PKI_CIPHER_DES_ECB, 2},
        {KESTA_PKI_CIPHER_3DES_ECB, 8, -1, 0},
        {KESTA_PKI_CIPHER_3DES_CBC, 8, KESTA_PKI_CIPHER_3DES_ECB, 2},
        {KESTA_PKI_CIPHER_3DES_CTR, 8, KESTA_PKI_CIPHER_3DES_ECB, 5},
        {KESTA_PKI_CIPHER_RC4, 1, -1, 0},
        {KESTA_PKI_CIPHER_RC2_ECB, 8, -1, 0},
        {KESTA_PKI_CIPHER_RC2_CBC, 8, -1, 0},
        {KESTA_PKI_CIPHER_AES_ECB, 16, -1, 0},
        {KESTA_PKI_CIPHER_AES_CBC, 16, KESTA_PKI_CIPHER_AES_ECB, 2},
        {KESTA_PKI_CIPHER_AES_CTR, 16, KESTA_PKI_CIPHER_AES_ECB, 5},
        {KESTA_PKI_CIPHER_SSF33_ECB, 16, -1, 0},
        {KESTA_PKI_CIPHER_SSF33_CBC, 16, KESTA_PKI_CIPHER_SSF33_ECB, 2},
        {KESTA_PKI_CIPHER_SSF33_CTR, 16, KESTA_PKI_CIPHER_SSF33_ECB, 5},
        {KESTA_PKI_CIPHER_SM1_ECB, 16, -1, 0},
        {KESTA_PKI_CIPHER_SM1_CBC, 16, KESTA_PKI_CIPHER_SM1_ECB, 2},
        {KESTA_PKI_CIPHER_SM1_CTR, 16, KESTA_PKI_CIPHER_SM1_ECB, 5},
        {KESTA_PKI_CIPHER_SM4_ECB, 16, -1, 0},
        {KESTA_PKI_CIPHER_SM4_CBC, 16, KESTA_PKI_CIPHER_SM4_ECB, 2},
        {KESTA_PKI_CIPHER_SM4_CTR, 16, KESTA_PKI_CIPHER_SM4_ECB, 5},
        // Values that are no cipher id.
        {KESTA_PKI_CIPHER_SM1_ECB_LUMO, -1, -1, 0},
        {0, -1, -1, 0},
        {-KESTA_PKI_CIPHER_AES_ECB, -1, -1, 0},
        {KESTA_PKI_CIPHER_AES_ECB + 1, -1, -1, 0},
        {KESTA_PKI_HASH_SHA256, -1, -1, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(kesta_crypto_cipher_blocksize(c.id), c.block) << std::hex << c.id;
        int32_t mode = 0;
        EXPECT_EQ(kesta_crypto_cipher_ecbbase(c.id, &mode), c.base) << std::hex << c.id;
        EXPECT_EQ(mode, c.mode) << std::hex << c.id;
    }
    EXPECT_EQ(kesta_crypto_cipher_ecbbase(KESTA_PKI_CIPHER_AES_CBC, nullptr), KESTA_PKI_CIPHER_AES_ECB);
}

struct HashCase {
    int32_t id;
    const kesta_hash_method *(*table)();
    int32_t code;
    int nid;  // libcrypto's name for the algorithm, for the DigestInfo check
};

const HashCase kHashes[] = {
    {KESTA_PKI_HASH_MD5, kesta_crypto_md5_function, 512, NID_md5},
    {KESTA_PKI_HASH_SHA1, kesta_crypto_sha1_function, 768, NID_sha1},
    {KESTA_PKI_HASH_SHA224, kesta_crypto_sha224_function, 1024, NID_sha224},
    {KESTA_PKI_HASH_SHA256, kesta_crypto_sha256_function, 1280, NID_sha256},
    {KESTA_PKI_HASH_SHA384, kesta_crypto_sha384_function, 1536, NID_sha384},
    {KESTA_PKI_HASH_SHA512, kesta_crypto_sha512_function, 1792, NID_sha512},
    {KESTA_PKI_HASH_SM3, kesta_crypto_sm3_function, -1, NID_sm3},
};

// The DER of DigestInfo { algorithm with NULL parameters, digest } made by
// libcrypto, less the digest itself.
Bytes peer_digestinfo_prefix(int nid, int digest_length)
{
    X509_SIG *sig = X509_SIG_new();
    X509_ALGOR *alg = nullptr;
    ASN1_OCTET_STRING *digest = nullptr;
    X509_SIG_getm(sig, &alg, &digest);
    EXPECT_EQ(X509_ALGOR_set0(alg, OBJ_nid2obj(nid), V_ASN1_NULL, nullptr), 1);
    Bytes zeros(static_cast<size_t>(digest_length), 0);
    EXPECT_EQ(ASN1_OCTET_STRING_set(digest, zeros.data(), digest_length), 1);
    unsigned char *der = nullptr;
    int n = i2d_X509_SIG(sig, &der);
    EXPECT_GT(n, digest_length);
    Bytes prefix(der, der + n - digest_length);
    OPENSSL_free(der);
    X509_SIG_free(sig);
    return prefix;
}

TEST(HashIds, TablesCodesAndDigestInfoPrefixes)
{
    for (const auto &h : kHashes) {
        EXPECT_EQ(kesta_crypto_hash_method_byid(h.id), h.table()) << std::hex << h.id;
        EXPECT_EQ(kesta_crypto_hash_code(h.id), h.code) << std::hex << h.id;
        const unsigned char *prefix = nullptr;
        int32_t length = 0;
        ASSERT_EQ(kesta_crypto_digestinfo_prefix(h.id, &prefix, &length), 1);
        EXPECT_EQ(to_hex(Bytes(prefix, prefix + length)),
                  to_hex(peer_digestinfo_prefix(h.nid, h.table()->digest_length)))
            << std::hex << h.id;
    }
    for (int32_t bad : {0, 0x800, 0x1001, 0x8000, -0x1000, KESTA_PKI_MAC_HMAC_SHA1}) {
        EXPECT_EQ(kesta_crypto_hash_method_byid(bad), nullptr) << bad;
        EXPECT_EQ(kesta_crypto_hash_code(bad), -1) << bad;
        const unsigned char *prefix = nullptr;
        int32_t length = 0;
        EXPECT_EQ(kesta_crypto_digestinfo_prefix(bad, &prefix, &length), 0) << bad;
    }
}

TEST(HashIds, Mgf1Selectors)
{
    const kesta_hash_method *(*want[])() = {kesta_crypto_sha1_function, kesta_crypto_sha224_function,
                                             kesta_crypto_sha256_function, kesta_crypto_sha384_function,
                                             kesta_crypto_sha512_function};
    for (int32_t s = 1; s <= 5; ++s) EXPECT_EQ(kesta_crypto_mgf1_method(s), want[s - 1]()) << s;
    for (int32_t s : {0, 6, -1}) EXPECT_EQ(kesta_crypto_mgf1_method(s), nullptr) << s;
}

TEST(SignatureNumbers, WhatEachStandsFor)
{
    kesta_pki_signalg_info info;
    struct Case {
        int32_t alg, key, hash, encoding, devsign, fallback, length, provider;
    } cases[] = {
        {KESTA_PKI_SIGNALG_MD5_RSA, 1, 0x1000, KESTA_PKI_ENCODING_DIGESTINFO, 256, 768, 16, 1},
        {KESTA_PKI_SIGNALG_SHA512_RSA_RAWHASH, 1, 0x6000, KESTA_PKI_ENCODING_BARE, 256, 768, 64, 12},
        {KESTA_PKI_SIGNALG_SHA224_DSA, 2, 0x3000, KESTA_PKI_ENCODING_NONE, 1024, 0, 28, 21},
        {KESTA_PKI_SIGNALG_SHA384_ECDSA, 4, 0x5000, KESTA_PKI_ENCODING_NONE, 2048, 0, 48, 25},
        {KESTA_PKI_SIGNALG_SM3_ECDSA, 4, 0x7000, KESTA_PKI_ENCODING_NONE, 2048, 0, 32, -1},
        {KESTA_PKI_SIGNALG_SM3_SM2, 4, 0x7000, KESTA_PKI_ENCODING_NONE, 4096, 0, 32, -1},
        {KESTA_PKI_SIGNALG_SHA512_SM2, 4, 0x6000, KESTA_PKI_ENCODING_NONE, 4096, 0, 64, -1},
        {KESTA_PKI_SIGNALG_SM3_RSA, 1, 0x7000, KESTA_PKI_ENCODING_DIGESTINFO, 256, 768, 32, -1},
        {KESTA_PKI_SIGNALG_RSA_RAWDATA, 1, 0, KESTA_PKI_ENCODING_RAWDATA, 256, 768, 0, -1},
        {KESTA_PKI_SIGNALG_SM3_SM2_NOZ, 4, 0x7000, KESTA_PKI_ENCODING_NONE, 4096, 0, 32, -1},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(kesta_crypto_signalg_info(c.alg, nullptr, &info), 1) << c.alg;
        EXPECT_EQ(info.key_type, c.key) << c.alg;
        EXPECT_EQ(info.hash_id, c.hash) << c.alg;
        EXPECT_EQ(info.encoding, c.encoding) << c.alg;
        EXPECT_EQ(info.devsign, c.devsign) << c.alg;
        EXPECT_EQ(info.devsign_fallback, c.fallback) << c.alg;
        EXPECT_EQ(info.digest_length, c.length) << c.alg;
        EXPECT_EQ(info.provider_id, c.provider) << c.alg;
    }
    // Z is hashed for 25-30 only.
    for (int32_t alg = 1; alg <= 33; ++alg) {
        if (alg == KESTA_PKI_SIGNALG_RSA_PSS) continue;
        ASSERT_EQ(kesta_crypto_signalg_info(alg, nullptr, &info), 1) << alg;
        EXPECT_EQ(info.uses_z, alg >= 25 && alg <= 30 ? 1 : 0) << alg;
        if (alg >= 23) {
            EXPECT_EQ(info.provider_id, -1) << alg;
        }
    }
    // 21: MD5 then SHA-1, 36 bytes.
    ASSERT_EQ(kesta_crypto_signalg_info(KESTA_PKI_SIGNALG_MD5SHA1_RSA, nullptr, &info), 1);
    EXPECT_EQ(info.hash_id, KESTA_PKI_HASH_MD5);
    EXPECT_EQ(info.second_hash_id, KESTA_PKI_HASH_SHA1);
    EXPECT_EQ(info.digest_length, 36);
    EXPECT_EQ(info.provider_id, 13);
    for (int32_t bad : {0, 34, -1})
        EXPECT_EQ(kesta_crypto_signalg_info(bad, nullptr, &info), 0) << bad;
}

TEST(SignatureNumbers, PssFollowsItsRecord)
{
    kesta_pki_signalg_info info;
    struct Case {
        int32_t hash, length, provider;
    } cases[] = {
        {KESTA_PKI_HASH_MD5, 16, -1},     // a device key pair takes it, a provider does not
        {KESTA_PKI_HASH_SHA1, 20, 16},    {KESTA_PKI_HASH_SHA224, 28, 17},
        {KESTA_PKI_HASH_SHA256, 32, 18},  {KESTA_PKI_HASH_SHA384, 48, 19},
        {KESTA_PKI_HASH_SHA512, 64, 20},
    };
    for (const auto &c : cases) {
        kesta_pki_pss_param pss = {KESTA_PKI_MGF1_SHA1, 20, c.hash};
        ASSERT_EQ(kesta_crypto_signalg_info(KESTA_PKI_SIGNALG_RSA_PSS, &pss, &info), 1) << c.hash;
        EXPECT_EQ(info.hash_id, c.hash);
        EXPECT_EQ(info.digest_length, c.length);
        EXPECT_EQ(info.provider_id, c.provider);
        EXPECT_EQ(info.encoding, KESTA_PKI_ENCODING_PSS);
        EXPECT_EQ(info.devsign, KESTA_PKI_DEVSIGN_RSA_PSS);
        EXPECT_EQ(info.devsign_fallback, KESTA_PKI_DEVSIGN_RSA_RAW);
    }
    // SM3 has no hash code, so PSS refuses it; so does a missing record.
    kesta_pki_pss_param sm3 = {KESTA_PKI_MGF1_SHA256, 32, KESTA_PKI_HASH_SM3};
    EXPECT_EQ(kesta_crypto_signalg_info(KESTA_PKI_SIGNALG_RSA_PSS, &sm3, &info), 0);
    EXPECT_EQ(kesta_crypto_signalg_info(KESTA_PKI_SIGNALG_RSA_PSS, nullptr, &info), 0);
    EXPECT_EQ(kesta_crypto_signalg_info(KESTA_PKI_SIGNALG_SHA1_RSA, nullptr, nullptr), 0);
}

}  // namespace
