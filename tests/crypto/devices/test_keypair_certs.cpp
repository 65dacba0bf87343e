// Certificates stored with device key pairs: reading them back as
// certificate objects that carry the key location and the key pair,
// counting, deleting, replacing and adding with the log-in of prompts 5 and
// 6, and the fallbacks between the two writers. The certificates are made by
// the openssl tool.
#include "login_fixture.h"

#include <kesta/cert.h>

using namespace devtest;

namespace {

// A self-signed certificate in DER made by the openssl tool.
kesta_test::Bytes openssl_certificate(const std::string &cn)
{
    std::string dir = kesta_test::temp_dir();
    std::string key = dir + "/" + cn + ".key", der = dir + "/" + cn + ".der";
    kesta_test::run_ok({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-subj", "/CN=" + cn, "-days", "30", "-keyout", key, "-outform", "DER", "-out", der});
    return kesta_test::read_file(der);
}

class KeypairCerts : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        first = new kesta_test::Bytes(openssl_certificate("first"));
        second = new kesta_test::Bytes(openssl_certificate("second"));
    }
    static void TearDownTestSuite()
    {
        delete first;
        delete second;
    }
    void SetUp() override
    {
        Prompter::get().reset();
        remove_token_log();
        full = copy_driver("full", "certs_full");
        std::string sparse = copy_driver("keysparse", "certs_sparse");
        std::string noadd = copy_driver("noaddcert", "certs_noadd");
        s = script("full", {"T1"});
        script("keysparse", {"S1"});
        script("noaddcert", {"N1"});
        write_registry({entry("tok", full, "PCI", 7, {dword("mustLogin", 1)}), entry("sparse", sparse, "COM", 6),
                        entry("noadd", noadd, "COM", 9)});
    }
    void TearDown() override { remove_registry(); }

    // The first key pair of the token of that type, with the key pairs given.
    KESTA_PKI_KEYPAIR keypair(int32_t type, const char *serial, const char *variant, int32_t usage = 2)
    {
        add_keypair(state(variant), 0, usage, "mine");
        device = open_device(type, serial);
        return KestaPKICryptoGetKeypair(device, 0);
    }
    void TearDownKeypair(KESTA_PKI_KEYPAIR kp)
    {
        KestaPKICryptoFreeKeypair(kp);
        KestaPKICryptoFreeDevice(device);
    }

    static void put(kesta_td_state *st, int32_t keypair, const kesta_test::Bytes &der) { put_cert(st, keypair, der); }
    static kesta_test::Bytes stored(const kesta_td_state *st, int index)
    {
        for (const auto &c : st->certs)
            if (c.used && index-- == 0) return kesta_test::Bytes(c.der, c.der + c.length);
        return {};
    }
    static KESTA_PKI_CERT *object(const kesta_test::Bytes &der)
    {
        return kesta_cert_new(der.data(), int32_t(der.size()), nullptr);
    }

    static kesta_test::Bytes *first, *second;
    std::string full;
    kesta_td_state *s = nullptr;
    KESTA_PKI_DEVICE device = nullptr;
};

kesta_test::Bytes *KeypairCerts::first = nullptr;
kesta_test::Bytes *KeypairCerts::second = nullptr;

kesta_test::Bytes encoded(KESTA_PKI_CERT *cert)
{
    kesta_data_blob *blob = kesta_cert_encode(cert);
    kesta_test::Bytes out(blob->data, blob->data + blob->length);
    kesta_data_blob_free(blob);
    return out;
}

TEST_F(KeypairCerts, ReadCertificatesKnowTheirKeyPair)
{
    KESTA_PKI_KEYPAIR kp = keypair(7, "T1", "full");
    put(s, 0, *first);
    put(s, 0, *second);
    EXPECT_EQ(KestaPKICryptoGetCertificateCount(kp), 2);
    KESTA_PKI_CERT *a = nullptr, *b = nullptr;
    ASSERT_EQ(KestaPKICryptoGetCertificate(kp, 1, &a), 1);
    ASSERT_EQ(KestaPKICryptoGetCertificate(kp, 1, &b), 1);
    EXPECT_EQ(encoded(a), *second);

    // Attribute 1: where the private key lives.
    void *value = nullptr;
    ASSERT_EQ(kesta_cert_getattribute(a, KESTA_PKI_CERT_ATTR_PRIVKEY_INFO, &value), 1);
    auto *location = static_cast<kesta_privkey_attr *>(value);
    char *provider = nullptr;
    int32_t n = 0;
    ASSERT_EQ(kesta_ustring_toutf8(location->provider, &provider, &n), 1);
    EXPECT_STREQ(provider, "KESTACryptoDevice");
    kesta_free(provider);
    EXPECT_STREQ(location->location, "7#T1");
    EXPECT_STREQ(location->key_name, "mine");
    EXPECT_EQ(location->key_record, nullptr);
    EXPECT_EQ(location->key_spec, 2);
    EXPECT_EQ(location->flags, 0x20u);  // "mustLogin": opening the key needs the PIN
    EXPECT_EQ(kesta_crypto_privkey_attr_needpwd(location), 1);
    kesta_crypto_privkey_attr_free(location);

    // Attribute 28: the key pair itself, one reference per certificate.
    ASSERT_EQ(kesta_cert_getattribute(a, KESTA_PKI_CERT_ATTR_KEYPAIR, &value), 1);
    EXPECT_EQ(value, kp);
    KestaPKICryptoFreeKeypair(static_cast<KESTA_PKI_KEYPAIR>(value));
    TearDownKeypair(kp);  // the certificates keep the key pair and its device alive
    EXPECT_EQ(s->live_keypairs, 1);
    ASSERT_EQ(kesta_cert_getattribute(b, KESTA_PKI_CERT_ATTR_KEYPAIR, &value), 1);
    char *label = nullptr;
    EXPECT_EQ(KestaPKICryptoGetKeypairLabel(static_cast<KESTA_PKI_KEYPAIR>(value), &label), 1);
    EXPECT_EQ(take_text(label), "mine");
    KestaPKICryptoFreeKeypair(static_cast<KESTA_PKI_KEYPAIR>(value));
    kesta_cert_free(a);
    EXPECT_EQ(s->live_keypairs, 1);
    kesta_cert_free(b);
    EXPECT_EQ(s->live_keypairs, 0);
    EXPECT_EQ(s->live_devices, 0);
}

TEST_F(KeypairCerts, ReadingRefusesBadIndexesAndBadBytes)
{
    KESTA_PKI_KEYPAIR kp = keypair(7, "T1", "full");
    put(s, 0, *first);
    KESTA_PKI_CERT *cert = reinterpret_cast<KESTA_PKI_CERT *>(1);
    EXPECT_EQ(KestaPKICryptoGetCertificate(nullptr, 0, &cert), -2);
    EXPECT_EQ(KestaPKICryptoGetCertificate(kp, 0, nullptr), -1);
    EXPECT_EQ(KestaPKICryptoGetCertificate(kp, 1, &cert), 0);
    EXPECT_EQ(cert, nullptr);
    EXPECT_EQ(KestaPKICryptoGetCertificate(kp, -1, &cert), 0);
    EXPECT_EQ(KestaPKICryptoGetCertificateCount(nullptr), -1);
    EXPECT_EQ(KestaPKICryptoDeleteCertificate(kp, 1), 0);
    EXPECT_EQ(KestaPKICryptoDeleteCertificate(nullptr, 0), -2);

    // Bytes that are no certificate, and a certificate cut short.
    s->certs[0].length = 3;
    std::memcpy(s->certs[0].der, "\x30\x01\x00", 3);
    EXPECT_EQ(KestaPKICryptoGetCertificate(kp, 0, &cert), 0);
    s->certs[0].length = int32_t(first->size()) - 1;
    std::memcpy(s->certs[0].der, first->data(), first->size());
    EXPECT_EQ(KestaPKICryptoGetCertificate(kp, 0, &cert), 0);
    EXPECT_EQ(cert, nullptr);

    // A key pair of usage 3 has no key location of a single usage.
    KESTA_PKI_KEYPAIR both = nullptr;
    add_keypair(s, 0, 3, "both");
    ASSERT_EQ(KestaPKICryptoFindKeypair(device, 3, "both", &both), 1);
    put(s, 1, *first);
    EXPECT_EQ(KestaPKICryptoGetCertificate(both, 0, &cert), 0);
    KestaPKICryptoFreeKeypair(both);
    TearDownKeypair(kp);
    EXPECT_EQ(s->live_keypairs, 0);
}

TEST_F(KeypairCerts, WritersLogInWithTheirPrompts)
{
    KESTA_PKI_KEYPAIR kp = keypair(7, "T1", "full");
    ASSERT_EQ(KestaPKICryptoSetWriteCertPromptMsg(device, 0, "write"), 1);
    ASSERT_EQ(KestaPKICryptoSetDeleteCertPromptMsg(device, 0, "delete"), 1);
    KESTA_PKI_CERT *one = object(*first), *two = object(*second);
    ASSERT_TRUE(one && two);
    s->tokens[0].must_login = 1;

    // Add: the DER written is the certificate's own, as openssl made it.
    EXPECT_EQ(KestaPKICryptoAddCertificate(kp, one), 1);
    EXPECT_EQ(stored(s, 0), *first);
    // Update replaces it.
    s->tokens[0].logged_in = 0;
    EXPECT_EQ(KestaPKICryptoUpdateCertificate(kp, two), 1);
    EXPECT_EQ(KestaPKICryptoGetCertificateCount(kp), 1);
    EXPECT_EQ(stored(s, 0), *second);

    // A cancelled prompt while deleting: -18 and the certificate stays.
    s->tokens[0].logged_in = 0;
    Prompter::get().answer = Prompter::kCancel;
    EXPECT_EQ(KestaPKICryptoDeleteCertificate(kp, 0), -18);
    EXPECT_EQ(KestaPKICryptoGetCertificateCount(kp), 1);
    Prompter::get().answer = Prompter::kEnterPin;
    EXPECT_EQ(KestaPKICryptoDeleteCertificate(kp, 0), 1);
    EXPECT_EQ(KestaPKICryptoGetCertificateCount(kp), 0);
    EXPECT_EQ(Prompter::get().prompts, (std::vector<std::string>{"write", "write", "delete", "delete"}));

    // A driver that answers -8 twice: -8 after one log-in and two calls.
    s->write_calls = 0;
    s->tokens[0].not_logged_in = 2;
    EXPECT_EQ(KestaPKICryptoAddCertificate(kp, one), -8);
    EXPECT_EQ(s->write_calls, 2);

    EXPECT_EQ(KestaPKICryptoAddCertificate(nullptr, one), -2);
    EXPECT_EQ(KestaPKICryptoAddCertificate(kp, nullptr), -1);
    EXPECT_EQ(KestaPKICryptoUpdateCertificate(nullptr, one), -2);
    EXPECT_EQ(KestaPKICryptoUpdateCertificate(kp, nullptr), -1);
    kesta_cert_free(one);
    kesta_cert_free(two);
    TearDownKeypair(kp);
}

TEST_F(KeypairCerts, OneWriterStandsInForTheOtherOnAnEmptyKeyPair)
{
    KESTA_PKI_CERT *one = object(*first), *two = object(*second);
    ASSERT_TRUE(one && two);

    // Only DeviceUpdateCertificate: adding works while the key pair has none.
    KESTA_PKI_KEYPAIR kp = keypair(9, "N1", "noaddcert");
    kesta_td_state *noadd = state("noaddcert");
    EXPECT_EQ(KestaPKICryptoAddCertificate(kp, one), 1);
    EXPECT_EQ(stored(noadd, 0), *first);
    EXPECT_EQ(KestaPKICryptoAddCertificate(kp, two), -10);
    EXPECT_EQ(stored(noadd, 0), *first);
    TearDownKeypair(kp);

    // Only DeviceAddCertificate and no count (so never a certificate): update
    // adds, reading finds nothing and DeviceGetCertificate is never asked.
    kp = keypair(6, "S1", "keysparse");
    kesta_td_state *sparse = state("keysparse");
    EXPECT_EQ(KestaPKICryptoGetCertificateCount(kp), 0);
    EXPECT_EQ(KestaPKICryptoUpdateCertificate(kp, one), 1);
    EXPECT_EQ(stored(sparse, 0), *first);
    KESTA_PKI_CERT *cert = nullptr;
    EXPECT_EQ(KestaPKICryptoGetCertificate(kp, 0, &cert), 0);
    EXPECT_EQ(KestaPKICryptoDeleteCertificate(kp, 0), 0);
    TearDownKeypair(kp);
    kesta_cert_free(one);
    kesta_cert_free(two);
}

}  // namespace
