// CspTokenDev's RSA through the device API, checked by the openssl tool:
// PKCS #1 v1.5 and raw signatures, encryption both ways, key-pair import
// and generation with their container names, public-key import, and the
// SM1/SSF33 stand-in ciphers.
#include "csp_fixture.h"

#include <regex>

using namespace csptest;

namespace {

class CspRsa : public CspDriverTest {
protected:
    void SetUp() override
    {
        CspDriverTest::SetUp();
        d = first();
        login(d);
    }
    // The container parameter bits of a container, asked of the token.
    uint32_t param_of(const char *container, uint32_t *result = nullptr)
    {
        HSHANDLE card = nullptr;
        uint32_t param = 0;
        EXPECT_EQ(HSConnectDev("Reader 1", &card), HS_OK);
        uint32_t rv = HSGetContainerParam(card, container, &param);
        if (result) *result = rv;
        HSDisconnectDev(card);
        return param;
    }
    // The DER RSAPublicKey of a container's key, asked of the token.
    Bytes token_public_key(const char *container, uint32_t spec)
    {
        HSHANDLE card = nullptr;
        EXPECT_EQ(HSConnectDev("Reader 1", &card), HS_OK);
        uint32_t n = 0;
        EXPECT_EQ(HSExportRSAPubKey(card, container, spec, nullptr, &n), HS_OK);
        Bytes der(n);
        EXPECT_EQ(HSExportRSAPubKey(card, container, spec, der.data(), &n), HS_OK);
        HSDisconnectDev(card);
        return der;
    }
    // The containers on the token, asked of the token.
    std::vector<std::string> containers()
    {
        HSHANDLE card = nullptr;
        EXPECT_EQ(HSConnectDev("Reader 1", &card), HS_OK);
        char names[1024];
        uint32_t size = sizeof names - 1, count = 0;
        EXPECT_EQ(HSListContainers(card, names, &size, &count), HS_OK);
        HSDisconnectDev(card);
        std::vector<std::string> out;
        for (size_t i = 0; i < size; i += out.back().size() + 1) out.emplace_back(names + i);
        EXPECT_EQ(out.size(), count);
        return out;
    }
    // Imports the openssl key with the usage; the key pair reports its type.
    KESTA_PKI_KEYPAIR import(const csptest::RsaKey &key, int32_t usage, const char *label, int32_t type)
    {
        Bytes blob = keypair_blob(key.pem);
        KESTA_PKI_KEYPAIR kp = nullptr;
        EXPECT_EQ(KestaPKICryptoImportKeypair(d, blob.data(), int32_t(blob.size()), usage, label, &kp), 1);
        EXPECT_EQ(KestaPKICryptoGetKeypairType(kp), type);
        return kp;
    }
    KESTA_PKI_DEVICE d = nullptr;
};

TEST_F(CspRsa, SignaturesVerifyWithOpenssl)
{
    KESTA_PKI_KEYPAIR kp = nullptr;
    ASSERT_EQ(KestaPKICryptoGenerateKeypair(d, KESTA_PKI_KEY_RSA, 1024, nullptr, 2, "signer", &kp), 1);
    ASSERT_EQ(KestaPKICryptoGetKeypairType(kp), 2);
    ASSERT_EQ(KestaPKICryptoGetKeypairBits(kp), 1024);
    std::string pem = public_key_file(kp, "signer");
    std::string sigfile = kesta_test::temp_dir() + "/signer.sig";

    // PKCS #1 v1.5 with the DigestInfo of SHA-1 and of SHA-256.
    for (auto [number, digest] : {std::pair{KESTA_PKI_SIGNALG_SHA1_RSA, "sha1"},
                                  std::pair{KESTA_PKI_SIGNALG_SHA256_RSA, "sha256"}}) {
        std::string message = "signed on the token";
        KESTA_PKI_SIGN s = KestaPKICryptoNewSign(kp, number, nullptr);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(KestaPKICryptoSignUpdate(s, reinterpret_cast<const unsigned char *>(message.data()),
                                           int32_t(message.size())),
                  1);
        unsigned char *sig = nullptr;
        int32_t n = 0;
        ASSERT_EQ(KestaPKICryptoSignFinal(s, &sig, &n), 1);
        KestaPKICryptoFreeSign(s);
        ASSERT_EQ(n, 128);
        kesta_test::write_file(sigfile, Bytes(sig, sig + n));
        KestaPKICryptoFreeMemory(sig);
        std::string hash = kesta_test::run_ok({"openssl", "dgst", std::string("-") + digest, "-binary"}, message);
        int status = 1;
        pkeyutl({"-verify", "-pubin", "-inkey", pem, "-sigfile", sigfile, "-pkeyopt", std::string("digest:") + digest},
                Bytes(hash.begin(), hash.end()), &status);
        EXPECT_EQ(status, 0) << digest;
    }

    // Data signed as it is (PKCS #1 v1.5 without a DigestInfo): openssl's
    // public-key operation gives it back.
    Bytes data(36);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + 1);
    unsigned char *sig = nullptr;
    int32_t n = 0;
    ASSERT_EQ(KestaPKICryptoSignHash(kp, KESTA_PKI_SIGNALG_RSA_RAWDATA, nullptr, data.data(), 36, &sig, &n), 1);
    Bytes raw(sig, sig + n);
    KestaPKICryptoFreeMemory(sig);
    EXPECT_EQ(pkeyutl({"-verifyrecover", "-pubin", "-inkey", pem}, raw), data);

    // The token's own verification of its signature.
    KESTA_PKI_PUBLICKEY pub = KestaPKICryptoGetPublicKeyFromKeypair(kp);
    EXPECT_EQ(KestaPKICryptoVerifyHash(pub, KESTA_PKI_SIGNALG_RSA_RAWDATA, nullptr, data.data(), 36, raw.data(), 128),
              1);
    raw[5] ^= 1;
    EXPECT_EQ(KestaPKICryptoVerifyHash(pub, KESTA_PKI_SIGNALG_RSA_RAWDATA, nullptr, data.data(), 36, raw.data(), 128),
              0);
    KestaPKICryptoFreePublicKey(pub);
    KestaPKICryptoFreeKeypair(kp);
}

TEST_F(CspRsa, EncryptionBothWaysWithAnImportedKey)
{
    csptest::RsaKey key = openssl_rsa("enc");
    KESTA_PKI_KEYPAIR kp = import(key, 1, "enc", 1);
    ASSERT_NE(kp, nullptr);

    // The exported public key is openssl's, byte for byte.
    std::string pubout = kesta_test::temp_dir() + "/enc.pubout.der";
    kesta_test::run_ok({"openssl", "rsa", "-in", key.pem, "-pubout", "-outform", "DER", "-out", pubout});
    KESTA_PKI_PUBLICKEY pub = KestaPKICryptoGetPublicKeyFromKeypair(kp);
    unsigned char *der = nullptr;
    int32_t n = 0;
    ASSERT_EQ(KestaPKICryptoGetSubjectPublicKeyInfoEncode(pub, &der, &n), 1);
    EXPECT_EQ(Bytes(der, der + n), kesta_test::read_file(pubout));
    KestaPKICryptoFreeMemory(der);

    // PKCS #1 v1.5 and raw blocks, each way.
    Bytes secret = {'t', 'o', 'k', 'e', 'n', ' ', 's', 'e', 'c', 'r', 'e', 't'};
    Bytes block(128, 0x33);
    block[0] = 0;
    struct Case {
        int32_t id;
        const Bytes &data;
        std::vector<std::string> padding;
    } cases[] = {{KESTA_PKI_ENC_RSA_PKCS1, secret, {}},
                 {KESTA_PKI_ENC_RSA_RAW, block, {"-pkeyopt", "rsa_padding_mode:none"}}};
    for (const Case &c : cases) {
        std::vector<std::string> encrypt = {"-encrypt", "-pubin", "-inkey", key.public_pem};
        std::vector<std::string> decrypt = {"-decrypt", "-inkey", key.pem};
        encrypt.insert(encrypt.end(), c.padding.begin(), c.padding.end());
        decrypt.insert(decrypt.end(), c.padding.begin(), c.padding.end());
        Bytes cipher = pkeyutl(encrypt, c.data);
        unsigned char *out = nullptr;
        ASSERT_EQ(KestaPKICryptoPrivateKeyDecrypt(kp, c.id, nullptr, cipher.data(), int32_t(cipher.size()), &out, &n),
                  1);
        EXPECT_EQ(Bytes(out, out + n), c.data) << c.id;
        KestaPKICryptoFreeMemory(out);
        ASSERT_EQ(KestaPKICryptoPublicKeyEncrypt(pub, c.id, nullptr, c.data.data(), int32_t(c.data.size()), &out, &n),
                  1);
        EXPECT_EQ(pkeyutl(decrypt, Bytes(out, out + n)), c.data) << c.id;
        KestaPKICryptoFreeMemory(out);
    }
    KestaPKICryptoFreePublicKey(pub);
    KestaPKICryptoFreeKeypair(kp);
}

TEST_F(CspRsa, ImportUsagesLabelsAndRefusals)
{
    csptest::RsaKey key = openssl_rsa("imp"), big = openssl_rsa("big", 2048);
    KESTA_PKI_KEYPAIR kp = import(key, 3, "both", 2);
    ASSERT_NE(kp, nullptr);
    EXPECT_EQ(param_of("both"), 0x10000u);
    EXPECT_EQ(token_public_key("both", 2), key.public_der);
    KestaPKICryptoFreeKeypair(kp);
    EXPECT_EQ(KestaPKICryptoGetKeypairCount(d), 1);

    // An envelope is not a key pair; a failed import hands out nothing and
    // leaves no container of its own behind.
    Bytes envelope = {'S', 'C', 'A', 'E', 'N', 'C', 'K', 'P', 0, 0, 0, 1, 0, 0, 0, 0};
    kp = nullptr;
    EXPECT_EQ(KestaPKICryptoImportKeypair(d, envelope.data(), int32_t(envelope.size()), 1, "env", &kp), 0);
    EXPECT_EQ(kp, nullptr);
    uint32_t rv = 0;
    param_of("env", &rv);
    EXPECT_EQ(rv, HS_E_CONTAINER_MISSING);
    Bytes blob = keypair_blob(key.pem);
    break_function("tokA", "HSImportRSA");
    EXPECT_EQ(KestaPKICryptoImportKeypair(d, blob.data(), int32_t(blob.size()), 1, "broken", &kp), 0);
    EXPECT_EQ(kp, nullptr);
    break_function("tokA", "");
    param_of("broken", &rv);
    EXPECT_EQ(rv, HS_E_CONTAINER_MISSING);
    Bytes big_blob = keypair_blob(big.pem);
    EXPECT_EQ(KestaPKICryptoImportKeypair(d, big_blob.data(), int32_t(big_blob.size()), 1, "big", &kp), 0);
    EXPECT_EQ(kp, nullptr);
    EXPECT_EQ(KestaPKICryptoGetKeypairCount(d), 1);
}

TEST_F(CspRsa, GenerationNeverOverwritesAKey)
{
    csptest::RsaKey key = openssl_rsa("keep");
    KESTA_PKI_KEYPAIR kp = import(key, 1, "keep", 1);
    KestaPKICryptoFreeKeypair(kp);
    ASSERT_EQ(param_of("keep"), 0x1u);

    // A key of the same spec stays as it was.
    kp = nullptr;
    EXPECT_EQ(KestaPKICryptoGenerateKeypair(d, KESTA_PKI_KEY_RSA, 1024, nullptr, 1, "keep", &kp), -6);
    EXPECT_EQ(kp, nullptr);
    EXPECT_EQ(token_public_key("keep", 1), key.public_der);

    // A failed generation of the other spec keeps the container and its key.
    break_function("tokA", "HSGenRSA");
    EXPECT_EQ(KestaPKICryptoGenerateKeypair(d, KESTA_PKI_KEY_RSA, 1024, nullptr, 2, "keep", &kp), 0);
    EXPECT_EQ(param_of("keep"), 0x1u);
    EXPECT_EQ(token_public_key("keep", 1), key.public_der);
    // ... and removes a container it made itself.
    EXPECT_EQ(KestaPKICryptoGenerateKeypair(d, KESTA_PKI_KEY_RSA, 1024, nullptr, 2, "fresh", &kp), 0);
    uint32_t rv = 0;
    param_of("fresh", &rv);
    EXPECT_EQ(rv, HS_E_CONTAINER_MISSING);
    break_function("tokA", "");

    // The other spec into the same container works, and a temporary key
    // pair, which has no label, gets a container named by the time.
    ASSERT_EQ(KestaPKICryptoGenerateKeypair(d, KESTA_PKI_KEY_RSA, 1024, nullptr, 2, "keep", &kp), 1);
    KestaPKICryptoFreeKeypair(kp);
    EXPECT_EQ(param_of("keep"), 0x10001u);
    EXPECT_EQ(token_public_key("keep", 1), key.public_der);
    kesta_pki_rsa_genparam temporary{nullptr, 0, 1, 0};
    ASSERT_EQ(KestaPKICryptoGenerateKeypair(d, KESTA_PKI_KEY_RSA, 1024, &temporary, 2, nullptr, &kp), 1);
    KestaPKICryptoFreeKeypair(kp);
    std::vector<std::string> names = containers();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(std::regex_match(names[0], std::regex("[0-9]{14}SIGN"))) << names[0];
    EXPECT_EQ(names[1], "keep");
    EXPECT_EQ(KestaPKICryptoGenerateKeypair(d, KESTA_PKI_KEY_RSA, 2048, nullptr, 2, "big", &kp), 0);
    EXPECT_EQ(KestaPKICryptoGetKeypairCount(d), 3);

    // Another program's enumeration sees the same table.
    std::vector<KESTA_PKI_DEVICE> list = devices(0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(KestaPKICryptoGetKeypairCount(list[0]), 3);
    free_all(list);
}

TEST_F(CspRsa, PublicKeyImportKeepsTheBlob)
{
    csptest::RsaKey key = openssl_rsa("pubimp");
    unsigned char *blob = nullptr;
    int32_t n = 0;
    ASSERT_EQ(KestaPKICryptoRSAPubKeyFromDER(key.public_der.data(), int32_t(key.public_der.size()), &blob, &n), 1);
    KESTA_PKI_PUBLICKEY pub = nullptr;
    ASSERT_EQ(KestaPKICryptoImportPublicKey(d, blob, n, &pub), 1);
    unsigned char *back = nullptr;
    int32_t m = 0;
    ASSERT_EQ(KestaPKICryptoExportPublicKey(pub, &back, &m), 1);
    EXPECT_EQ(Bytes(back, back + m), Bytes(blob, blob + n));
    KestaPKICryptoFreeMemory(back);
    KestaPKICryptoFreeMemory(blob);
    KestaPKICryptoFreePublicKey(pub);
    // The token got a container named by the time holding the public key.
    std::vector<std::string> names = containers();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], std::regex("[0-9]{14}ENC"))) << names[0];
    EXPECT_EQ(param_of(names[0].c_str()), 0x1u);
}

// SM1 and SSF33 are not public: their stand-ins are checked for round trips only.
TEST_F(CspRsa, EcbCiphersRoundTrip)
{
    Bytes plain(64);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<unsigned char>(i);
    unsigned char key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(0xA0 + i);
    for (auto [id, length] : {std::pair{KESTA_PKI_CIPHER_SSF33_ECB, 16}, std::pair{KESTA_PKI_CIPHER_SM1_ECB, 16},
                              std::pair{KESTA_PKI_CIPHER_SM1_ECB, 32}}) {
        Bytes result[2];
        for (int encrypt : {1, 0}) {
            KESTA_PKI_CIPHER c = KestaPKICryptoNewCipher(d, encrypt, id, key, length, nullptr);
            ASSERT_NE(c, nullptr) << id;
            const Bytes &in = encrypt ? plain : result[1];
            unsigned char *out = nullptr;
            int32_t n = 0;
            ASSERT_EQ(KestaPKICryptoCipherUpdate(c, in.data(), int32_t(in.size()), &out, &n), 1);
            result[encrypt].assign(out, out + n);
            KestaPKICryptoFreeMemory(out);
            ASSERT_EQ(KestaPKICryptoCipherFinal(c, &out, &n), 1);
            result[encrypt].insert(result[encrypt].end(), out, out + n);
            KestaPKICryptoFreeMemory(out);
            KestaPKICryptoFreeCipher(c);
        }
        EXPECT_NE(result[1], plain);
        EXPECT_EQ(result[1].size(), plain.size());
        EXPECT_EQ(result[0], plain) << id << " " << length;
    }
}

}  // namespace
