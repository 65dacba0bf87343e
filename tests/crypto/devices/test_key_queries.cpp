// Public keys compared across the key types of one family, their
// SubjectPublicKeyInfo against `openssl pkey -pubout -outform DER` (RSA, EC
// on every curve openssl knows, SM2) and kept in the handle, the curve
// queries, and the queries on devices and key pairs.
#include "pubkey_fixture.h"

#include "crypto/devices/keypairs.h"
#include "crypto/devices/public_keys.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>

using namespace devtest;

namespace {

using kesta_test::to_hex;

KESTA_PKI_DEVICE soft() { return KestaPKICryptoGetPseudoDevice(); }

// The DER SubjectPublicKeyInfo of a handle, or "<code>".
std::string spki(KESTA_PKI_PUBLICKEY key)
{
    unsigned char *der = nullptr;
    int32_t length = 0;
    int32_t rc = KestaPKICryptoGetSubjectPublicKeyInfoEncode(key, &der, &length);
    if (rc != 1) return "<" + std::to_string(rc) + ">";
    std::string out = to_hex(Bytes(der, der + length));
    KestaPKICryptoFreeMemory(der);
    return out;
}

// A public key imported into the software device from a blob.
KESTA_PKI_PUBLICKEY import(const Bytes &blob)
{
    KESTA_PKI_PUBLICKEY key = nullptr;
    EXPECT_EQ(KestaPKICryptoImportPublicKey(soft(), blob.data(), int32_t(blob.size()), &key), 1);
    return key;
}

// A software key pair from a key-pair blob given another key type of its family.
KESTA_PKI_KEYPAIR with_type(const Bytes &keypair_blob, int32_t type, int32_t usage, const std::string &label)
{
    Bytes blob = keypair_blob;
    blob[11] = static_cast<unsigned char>(type);
    KESTA_PKI_KEYPAIR kp = nullptr;
    EXPECT_EQ(KestaPKICryptoImportKeypair(soft(), blob.data(), int32_t(blob.size()), usage, label.c_str(), &kp), 1)
        << label;
    return kp;
}

Bytes exported(KESTA_PKI_KEYPAIR kp)
{
    unsigned char *blob = nullptr;
    int32_t length = 0;
    EXPECT_EQ(KestaPKICryptoExportKeypair(kp, &blob, &length), 1);
    Bytes out(blob, blob + length);
    KestaPKICryptoFreeMemory(blob);
    return out;
}

KESTA_PKI_KEYPAIR generate(int32_t type, int32_t bits, const void *param, int32_t usage, const char *label)
{
    KESTA_PKI_KEYPAIR kp = nullptr;
    EXPECT_EQ(KestaPKICryptoGenerateKeypair(soft(), type, bits, param, usage, label, &kp), 1) << label;
    return kp;
}

class KeyQueries : public ::testing::Test {
protected:
    void TearDown() override { KestaPKICryptoClearPseudoDevice(soft()); }
};

TEST_F(KeyQueries, SubjectPublicKeyInfoEqualsOpenssl)
{
    std::string dir = kesta_test::temp_dir();
    struct Case {
        int32_t curve;
        std::vector<std::string> genpkey;
    } cases[] = {
        {1, {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-192"}},
        {2, {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-224"}},
        {3, {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}},
        {4, {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"}},
        {5, {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-521"}},
        {7, {"-algorithm", "SM2"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.curve);
        std::string pem = dir + "/ec" + std::to_string(c.curve) + ".pem", der = pem + ".spki";
        std::vector<std::string> argv{"openssl", "genpkey"};
        argv.insert(argv.end(), c.genpkey.begin(), c.genpkey.end());
        argv.insert(argv.end(), {"-out", pem});
        kesta_test::run_ok(argv);
        kesta_test::run_ok({"openssl", "pkey", "-in", pem, "-pubout", "-outform", "DER", "-out", der});
        // The point as libcrypto holds it, into a library blob.
        FILE *f = std::fopen(pem.c_str(), "r");
        ASSERT_NE(f, nullptr);
        EVP_PKEY *peer = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        ASSERT_NE(peer, nullptr);
        unsigned char point[200];
        size_t length = 0;
        ASSERT_EQ(EVP_PKEY_get_octet_string_param(peer, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point,
                                                  &length),
                  1);
        EVP_PKEY_free(peer);
        int32_t c_len = int32_t(length - 1) / 2;
        unsigned char *blob = nullptr;
        int32_t blob_length = 0;
        ASSERT_EQ(KestaPKICryptoEncodeECCPubKey(c.curve, point + 1, c_len, point + 1 + c_len, c_len, &blob,
                                                &blob_length),
                  1);
        KESTA_PKI_PUBLICKEY key = import(Bytes(blob, blob + blob_length));
        KestaPKICryptoFreeMemory(blob);
        std::string expected = to_hex(kesta_test::read_file(der));
        EXPECT_EQ(spki(key), expected);
        EXPECT_EQ(key->encoding_cached, 1);
        EXPECT_EQ(spki(key), expected);  // from the handle
        EXPECT_EQ(KestaPKICryptoGetPublicKeyECCCurve(key), c.curve);
        KestaPKICryptoFreePublicKey(key);
    }

    // RSA: the openssl tool's key through its DER RSAPublicKey.
    const PeerRsaKey &rsa = peer_rsa_key();
    KESTA_PKI_PUBLICKEY key = import(blob_of(KestaPKICryptoRSAPubKeyFromDER, rsa.public_der));
    std::string der = dir + "/rsa.spki";
    kesta_test::run_ok({"openssl", "pkey", "-in", rsa.pem, "-pubout", "-outform", "DER", "-out", der});
    EXPECT_EQ(spki(key), to_hex(kesta_test::read_file(der)));
    EXPECT_EQ(KestaPKICryptoGetPublicKeyECCCurve(key), -1);
    KestaPKICryptoFreePublicKey(key);
}

TEST_F(KeyQueries, KeysWithoutSubjectPublicKeyInfo)
{
    // RSA for OAEP or PSS only, and the WAPI curve, have no SubjectPublicKeyInfo.
    kesta_pki_rsa_genparam rsa{nullptr, 0, 1, 0};
    KESTA_PKI_KEYPAIR plain = generate(KESTA_PKI_KEY_RSA, 1024, &rsa, 1, nullptr);
    Bytes blob = exported(plain);
    kesta_pki_ec_genparam wapi{KESTA_PKI_CURVE_WAPI, 1};
    KESTA_PKI_KEYPAIR w = generate(KESTA_PKI_KEY_EC, 192, &wapi, 3, nullptr);
    EXPECT_EQ(KestaPKICryptoGetKeypairECCCurve(w), 6);
    KESTA_PKI_KEYPAIR kps[] = {with_type(blob, 17, 1, "oaep"), with_type(blob, 33, 1, "pss"), w};
    for (KESTA_PKI_KEYPAIR kp : kps) {
        KESTA_PKI_PUBLICKEY key = KestaPKICryptoGetPublicKeyFromKeypair(kp);
        EXPECT_EQ(spki(key), "<0>");
        EXPECT_EQ(key->encoding_cached, 0);
        KestaPKICryptoFreePublicKey(key);
        KestaPKICryptoFreeKeypair(kp);
    }
    KestaPKICryptoFreeKeypair(plain);

    unsigned char *der = nullptr;
    int32_t length = 0;
    EXPECT_EQ(KestaPKICryptoGetSubjectPublicKeyInfoEncode(nullptr, &der, &length), -2);
}

// A token's key: the first encoding is kept, so a later call does not ask
// the token again; a failing export gives the export's code and keeps nothing.
TEST_F(KeyQueries, SubjectPublicKeyInfoIsKeptInTheHandle)
{
    remove_token_log();
    std::string full = copy_driver("full", "kq_full");
    kesta_td_state *s = script("full", {"T1"});
    give_token_rsa_key(s);
    write_registry({entry("tok", full, "COM", 5)});
    add_keypair(s, 0, 1, "rsa", KESTA_PKI_KEY_RSA, 2048);
    KESTA_PKI_DEVICE d = open_device(5, "T1");
    KESTA_PKI_KEYPAIR kp = nullptr;
    ASSERT_EQ(KestaPKICryptoFindKeypair(d, 1, "rsa", &kp), 1);
    KESTA_PKI_PUBLICKEY key = KestaPKICryptoGetPublicKeyFromKeypair(kp), other = KestaPKICryptoGetPublicKeyFromKeypair(kp);
    std::string first = spki(key);
    EXPECT_EQ(first.substr(0, 8), "30820122");  // a 2048-bit RSA key
    s->export_buffer_result = -6;
    EXPECT_EQ(spki(key), first);
    EXPECT_EQ(spki(other), "<-6>");
    EXPECT_EQ(other->encoding_cached, 0);
    s->export_buffer_result = 0;
    EXPECT_EQ(spki(other), first);
    unsigned char *der = nullptr;
    int32_t length = 0;
    EXPECT_EQ(KestaPKICryptoGetSubjectPublicKeyInfoEncode(key, nullptr, &length), -1);
    EXPECT_EQ(KestaPKICryptoGetSubjectPublicKeyInfoEncode(key, &der, nullptr), -1);
    KestaPKICryptoFreePublicKey(key);
    KestaPKICryptoFreePublicKey(other);
    KestaPKICryptoFreeKeypair(kp);
    KestaPKICryptoFreeDevice(d);
    remove_registry();
}

TEST_F(KeyQueries, PublicKeysEqualAcrossOneFamily)
{
    kesta_pki_rsa_genparam rsa{nullptr, 0, 1, 0};
    kesta_pki_ec_genparam ec{KESTA_PKI_CURVE_P256, 1};
    KESTA_PKI_KEYPAIR r1 = generate(KESTA_PKI_KEY_RSA, 1024, &rsa, 1, nullptr);
    KESTA_PKI_KEYPAIR r2 = generate(KESTA_PKI_KEY_RSA, 1024, &rsa, 1, nullptr);
    KESTA_PKI_KEYPAIR e1 = generate(KESTA_PKI_KEY_EC, 256, &ec, 3, nullptr);
    KESTA_PKI_KEYPAIR e2 = generate(KESTA_PKI_KEY_EC, 256, &ec, 3, nullptr);
    Bytes rb = exported(r1), eb = exported(e1);
    KESTA_PKI_KEYPAIR r17 = with_type(rb, 17, 1, "r17"), r33 = with_type(rb, 33, 1, "r33");
    KESTA_PKI_KEYPAIR e20 = with_type(eb, 20, 3, "e20"), e36 = with_type(eb, 36, 3, "e36");
    auto pub = [](KESTA_PKI_KEYPAIR kp) { return KestaPKICryptoGetPublicKeyFromKeypair(kp); };
    KESTA_PKI_PUBLICKEY R1 = pub(r1), R1b = pub(r1), R2 = pub(r2), R17 = pub(r17), R33 = pub(r33);
    KESTA_PKI_PUBLICKEY E1 = pub(e1), E2 = pub(e2), E20 = pub(e20), E36 = pub(e36);
    struct Case {
        KESTA_PKI_PUBLICKEY a, b;
        int32_t equal;
        const char *what;
    } cases[] = {
        {R1, R1, 1, "same handle"},     {R1, R1b, 1, "two handles"}, {R1, R17, 1, "RSA 1 and 17"},
        {R33, R1, 1, "RSA 33 and 1"},   {R17, R33, 0, "RSA 17 and 33"}, {R1, R2, 0, "other RSA key"},
        {E1, E20, 1, "EC 4 and 20"},    {E36, E1, 1, "EC 36 and 4"},  {E20, E36, 0, "EC 20 and 36"},
        {E1, E2, 0, "other EC key"},    {R1, E1, 0, "RSA and EC"},    {R1, nullptr, 0, "null"},
        {nullptr, nullptr, 0, "nulls"},
    };
    for (const auto &c : cases) EXPECT_EQ(KestaPKICryptoPublicKeyEqual(c.a, c.b), c.equal) << c.what;
    EXPECT_EQ(KestaPKICryptoGetPublicKeyECCCurve(E20), 3);
    EXPECT_EQ(KestaPKICryptoGetPublicKeyECCCurve(E36), 3);
    for (auto *k : {R1, R1b, R2, R17, R33, E1, E2, E20, E36}) KestaPKICryptoFreePublicKey(k);
    for (auto *k : {r1, r2, e1, e2, r17, r33, e20, e36}) KestaPKICryptoFreeKeypair(k);
}

TEST_F(KeyQueries, DeviceAndKeypairQueries)
{
    remove_token_log();
    std::string full = copy_driver("full", "kq_full2"), sparse = copy_driver("keysparse", "kq_sparse");
    kesta_td_state *s = script("full", {"AB::one", "AB::two", "ab::three", "AB"});
    script("keysparse", {"AB::one"});
    write_registry({entry("tok", full, "COM", 5, {dword("ImportOnlyEncKeypair", 1), dword("SupportLumoSM2Import", 1)}),
                    entry("usb", full, "PCI", 7), entry("sparse", sparse, "COM", 6)});
    KESTA_PKI_DEVICE one = open_device(5, "AB::one"), two = open_device(5, "AB::two"), lower = open_device(5, "ab::three"),
                     bare = open_device(5, "AB"), other_type = open_device(7, "AB::one"),
                     no_query2 = open_device(6, "AB::one");

    EXPECT_EQ(KestaPKICryptoIsSamePhysicalDevice(one, one), 1);
    EXPECT_EQ(KestaPKICryptoIsSamePhysicalDevice(one, two), 1);   // the same token up to "::"
    EXPECT_EQ(KestaPKICryptoIsSamePhysicalDevice(bare, two), 1);
    EXPECT_EQ(KestaPKICryptoIsSamePhysicalDevice(one, lower), 0); // letter case counts
    EXPECT_EQ(KestaPKICryptoIsSamePhysicalDevice(one, other_type), 0);
    EXPECT_EQ(KestaPKICryptoIsSamePhysicalDevice(one, nullptr), 0);
    EXPECT_EQ(KestaPKICryptoIsSamePhysicalDevice(nullptr, nullptr), 0);

    EXPECT_EQ(KestaPKICryptoIsImportOnlyEncryptKeyPair(one), 1);
    EXPECT_EQ(KestaPKICryptoIsSupportLumoSM2Import(one), 1);
    EXPECT_EQ(KestaPKICryptoIsImportOnlyEncryptKeyPair(other_type), 0);
    EXPECT_EQ(KestaPKICryptoIsSupportLumoSM2Import(other_type), 0);
    EXPECT_EQ(KestaPKICryptoIsImportOnlyEncryptKeyPair(nullptr), 0);
    EXPECT_EQ(KestaPKICryptoIsSupportLumoSM2Import(nullptr), 0);

    EXPECT_EQ(KestaPKICryptoGetClass(one), 4);
    EXPECT_EQ(KestaPKICryptoGetClass(other_type), 2);
    EXPECT_EQ(KestaPKICryptoGetClass(soft()), 5);
    EXPECT_EQ(KestaPKICryptoGetClass(nullptr), -1);

    // The driver's answer: DeviceIsSupportedAlgorithm2, else DeviceIsSupportedAlgorithm.
    s->only_algorithms[0] = 0x2400000;
    EXPECT_EQ(KestaPKICryptoIsSupportedAlgorithm(one, 0x2400000, 128, 1, nullptr), 1);
    EXPECT_EQ(KestaPKICryptoIsSupportedAlgorithm(one, 0x2800000, 128, 1, nullptr), 0);
    EXPECT_EQ(KestaPKICryptoIsSupportedAlgorithm(no_query2, 0x2800000, 128, 1, nullptr), 1);
    EXPECT_EQ(KestaPKICryptoIsSupportedAlgorithm(soft(), 0x7000, 0, 3, nullptr), 1);
    EXPECT_EQ(KestaPKICryptoIsSupportedAlgorithm(soft(), 0x7000, 0, 4, nullptr), 0);
    EXPECT_EQ(KestaPKICryptoIsSupportedAlgorithm(nullptr, 0x7000, 0, 3, nullptr), 0);

    // Temporary key pairs: the software device's unlabelled ones; a null
    // handle and a key-provider key pair count as temporary.
    add_keypair(s, 0, 1, "enc", KESTA_PKI_KEY_EC, 256);
    KESTA_PKI_KEYPAIR token = nullptr;
    ASSERT_EQ(KestaPKICryptoFindKeypair(one, 1, "enc", &token), 1);
    kesta_pki_ec_genparam temp{KESTA_PKI_CURVE_SM2, 1}, kept{KESTA_PKI_CURVE_SM2, 0};
    KESTA_PKI_KEYPAIR t = generate(KESTA_PKI_KEY_EC, 256, &temp, 3, nullptr);
    KESTA_PKI_KEYPAIR k = generate(KESTA_PKI_KEY_EC, 256, &kept, 3, "kept");
    kesta_pki_keypair provider{};
    provider.kind = KESTA_PKI_KEYPAIR_PROVIDER;
    EXPECT_EQ(KestaPKICryptoIsTemporaryKeypair(t), 1);
    EXPECT_EQ(KestaPKICryptoIsTemporaryKeypair(k), 0);
    EXPECT_EQ(KestaPKICryptoIsTemporaryKeypair(token), 0);
    EXPECT_EQ(KestaPKICryptoIsTemporaryKeypair(&provider), 1);
    EXPECT_EQ(KestaPKICryptoIsTemporaryKeypair(nullptr), 1);
    EXPECT_EQ(KestaPKICryptoGetKeypairECCCurve(k), 7);
    EXPECT_EQ(KestaPKICryptoGetKeypairECCCurve(&provider), -1);
    EXPECT_EQ(KestaPKICryptoGetKeypairECCCurve(nullptr), -1);
    EXPECT_EQ(KestaPKICryptoGetPublicKeyECCCurve(nullptr), -1);

    for (auto *kp : {token, t, k}) KestaPKICryptoFreeKeypair(kp);
    for (auto *dev : {one, two, lower, bare, other_type, no_query2}) KestaPKICryptoFreeDevice(dev);
    remove_registry();
}

}  // namespace
