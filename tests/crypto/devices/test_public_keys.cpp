// Public-key handles: taken from key pairs of the software device and of the
// scripted token, exported (checked against the openssl tool's RSAPublicKey),
// imported on a token with and without its own import, counted, released.
#include "pubkey_fixture.h"

#include "crypto/devices/keypairs.h"
#include "crypto/devices/public_keys.h"

using namespace devtest;

namespace {

class PublicKeys : public ::testing::Test {
protected:
    void SetUp() override
    {
        Prompter::get().reset();
        full = copy_driver("full", "pk_full");
        bare = copy_driver("nopubkey", "pk_bare");
        s = script("full", {"T1"});
        nb = script("nopubkey", {"N1"});
        give_token_rsa_key(s);
        give_token_rsa_key(nb);
        write_registry({entry("tok", full, "COM", 5), entry("bare", bare, "COM", 6)});
    }
    void TearDown() override { remove_registry(); }

    // The public key of a new key pair of token T1 (device and key pair are kept for the test to free).
    KESTA_PKI_PUBLICKEY token_key(int32_t usage, const char *label)
    {
        add_keypair(s, 0, usage, label);
        d = open_device(5, "T1");
        EXPECT_EQ(KestaPKICryptoFindKeypair(d, usage, label, &kp), 1);
        return KestaPKICryptoGetPublicKeyFromKeypair(kp);
    }

    std::string full, bare;
    kesta_td_state *s = nullptr, *nb = nullptr;
    KESTA_PKI_DEVICE d = nullptr;
    KESTA_PKI_KEYPAIR kp = nullptr;
};

// The DER RSAPublicKey of an exported blob.
Bytes rsa_public_der(const Bytes &blob)
{
    unsigned char *der = nullptr;
    int32_t length = 0;
    if (KestaPKICryptoRSAPubKeyToDER(blob.data(), int32_t(blob.size()), &der, &length) != 1) return {};
    Bytes out(der, der + length);
    kesta_free(der);
    return out;
}

TEST_F(PublicKeys, SoftwareKeyPairGivesTheKeyTheToolMade)
{
    KESTA_PKI_DEVICE soft = KestaPKICryptoGetPseudoDevice();
    Bytes pair = blob_of(KestaPKICryptoRSAPrivKeyFromDER, peer_rsa_key().private_der);
    KESTA_PKI_KEYPAIR kp = nullptr;
    ASSERT_EQ(KestaPKICryptoImportKeypair(soft, pair.data(), int32_t(pair.size()), 1, "pk-soft", &kp), 1);
    KESTA_PKI_PUBLICKEY pk = KestaPKICryptoGetPublicKeyFromKeypair(kp);
    ASSERT_NE(pk, nullptr);
    EXPECT_EQ(pk->device, soft);
    EXPECT_EQ(pk->on_software, 0);
    EXPECT_EQ(KestaPKICryptoGetPublicKeyBits(pk), 2048);
    EXPECT_EQ(KestaPKICryptoGetPublicKeyAlgorithm(pk), 1);
    Bytes blob = export_blob(pk);
    ASSERT_GT(blob.size(), 16u);
    EXPECT_EQ(std::string(blob.begin(), blob.begin() + 8), "_PUBKEY_");
    EXPECT_EQ(rsa_public_der(blob), peer_rsa_key().public_der);

    // An imported copy on the same device is the same key.
    KESTA_PKI_PUBLICKEY copy = nullptr;
    ASSERT_EQ(KestaPKICryptoImportPublicKey(soft, blob.data(), int32_t(blob.size()), &copy), 1);
    EXPECT_EQ(export_blob(copy), blob);
    EXPECT_EQ(KestaPKICryptoFreePublicKey(copy), 1);
    EXPECT_EQ(KestaPKICryptoFreePublicKey(pk), 1);
    EXPECT_EQ(KestaPKICryptoDeleteKeypair(kp), 1);
    KestaPKICryptoFreeKeypair(kp);
}

TEST_F(PublicKeys, ArgumentChecks)
{
    KESTA_PKI_DEVICE soft = KestaPKICryptoGetPseudoDevice();
    Bytes blob = blob_of(KestaPKICryptoRSAPubKeyFromDER, peer_rsa_key().public_der);
    KESTA_PKI_PUBLICKEY pk = nullptr;
    ASSERT_EQ(KestaPKICryptoImportPublicKey(soft, blob.data(), int32_t(blob.size()), &pk), 1);

    unsigned char *out = nullptr;
    int32_t length = 0;
    EXPECT_EQ(KestaPKICryptoExportPublicKey(nullptr, &out, &length), -2);
    EXPECT_EQ(KestaPKICryptoExportPublicKey(pk, nullptr, &length), -1);
    EXPECT_EQ(KestaPKICryptoExportPublicKey(pk, &out, nullptr), -1);

    KESTA_PKI_PUBLICKEY got = pk;
    EXPECT_EQ(KestaPKICryptoImportPublicKey(nullptr, blob.data(), int32_t(blob.size()), &got), -2);
    EXPECT_EQ(KestaPKICryptoImportPublicKey(soft, nullptr, int32_t(blob.size()), &got), -1);
    EXPECT_EQ(KestaPKICryptoImportPublicKey(soft, blob.data(), 0, &got), -1);
    EXPECT_EQ(KestaPKICryptoImportPublicKey(soft, blob.data(), -5, &got), -1);
    EXPECT_EQ(KestaPKICryptoImportPublicKey(soft, blob.data(), int32_t(blob.size()), nullptr), -1);
    // The driver's refusal of a damaged blob comes back unchanged, with no handle.
    Bytes damaged = blob;
    damaged[12] ^= 1;  // the rest length
    EXPECT_EQ(KestaPKICryptoImportPublicKey(soft, damaged.data(), int32_t(damaged.size()), &got), 0);
    EXPECT_EQ(got, nullptr);

    EXPECT_EQ(KestaPKICryptoGetPublicKeyBits(nullptr), -1);
    EXPECT_EQ(KestaPKICryptoGetPublicKeyAlgorithm(nullptr), -1);
    EXPECT_EQ(KestaPKICryptoDupPublicKey(nullptr), nullptr);
    EXPECT_EQ(KestaPKICryptoFreePublicKey(nullptr), 1);
    EXPECT_EQ(KestaPKICryptoGetPublicKeyFromKeypair(nullptr), nullptr);
    // A key of a key provider (kind 0) has no device public key.
    kesta_pki_keypair provider{};
    provider.kind = KESTA_PKI_KEYPAIR_PROVIDER;
    provider.references = 1;
    EXPECT_EQ(KestaPKICryptoGetPublicKeyFromKeypair(&provider), nullptr);
    KestaPKICryptoFreePublicKey(pk);
}

TEST_F(PublicKeys, TokenKeyIsReleasedOnceAtTheLastReference)
{
    KESTA_PKI_PUBLICKEY pk = token_key(1, "enc");
    ASSERT_NE(pk, nullptr);
    EXPECT_EQ(pk->device, d);
    EXPECT_EQ(s->live_publickeys, 1);
    EXPECT_EQ(KestaPKICryptoGetPublicKeyBits(pk), 2048);
    EXPECT_EQ(KestaPKICryptoGetPublicKeyAlgorithm(pk), 1);
    EXPECT_EQ(rsa_public_der(export_blob(pk)), peer_rsa_key().public_der);

    // The handle keeps the device alive after the caller let go of it.
    KestaPKICryptoFreeKeypair(kp);
    KestaPKICryptoFreeDevice(d);
    EXPECT_EQ(s->live_devices, 1);
    EXPECT_EQ(KestaPKICryptoDupPublicKey(pk), pk);
    EXPECT_EQ(KestaPKICryptoFreePublicKey(pk), 1);
    EXPECT_EQ(s->live_publickeys, 1);  // DeviceFreePublicKey waits for the second release
    EXPECT_EQ(KestaPKICryptoFreePublicKey(pk), 1);
    EXPECT_EQ(s->live_publickeys, 0);
    EXPECT_EQ(s->live_devices, 0);
}

TEST_F(PublicKeys, ExportPassesTheDriversRefusalOn)
{
    KESTA_PKI_PUBLICKEY pk = token_key(2, "sig");
    ASSERT_NE(pk, nullptr);
    s->export_buffer_result = -4;  // the length call succeeds, the second call finds the buffer too small
    unsigned char *blob = reinterpret_cast<unsigned char *>(&blob);
    int32_t length = 77;
    EXPECT_EQ(KestaPKICryptoExportPublicKey(pk, &blob, &length), -4);
    EXPECT_EQ(blob, nullptr);
    EXPECT_EQ(length, 77);
    KestaPKICryptoFreePublicKey(pk);

    // A driver that gives no public key gives no handle.
    s->rsa_key_length = 0;
    EXPECT_EQ(KestaPKICryptoGetPublicKeyFromKeypair(kp), nullptr);
    KestaPKICryptoFreeKeypair(kp);
    KestaPKICryptoFreeDevice(d);
    EXPECT_EQ(s->live_publickeys, 0);
    EXPECT_EQ(s->live_devices, 0);
}

TEST_F(PublicKeys, ImportLandsOnTheSoftwareDeviceWhenTheTokenCannotImport)
{
    Bytes blob = blob_of(KestaPKICryptoRSAPubKeyFromDER, peer_rsa_key().public_der);
    struct Case {
        int32_t type;
        const char *serial;
        int32_t on_software;
    };
    for (const Case &c : {Case{5, "T1", 0}, Case{6, "N1", 1}}) {
        SCOPED_TRACE(c.serial);
        kesta_td_state *st = c.on_software ? nb : s;
        KESTA_PKI_DEVICE d = open_device(c.type, c.serial);
        KESTA_PKI_PUBLICKEY pk = nullptr;
        ASSERT_EQ(KestaPKICryptoImportPublicKey(d, blob.data(), int32_t(blob.size()), &pk), 1);
        EXPECT_EQ(pk->device, d);  // the caller's device even when the key is held elsewhere
        EXPECT_EQ(pk->on_software, c.on_software);
        EXPECT_EQ(st->live_publickeys, c.on_software ? 0 : 1);
        EXPECT_EQ(KestaPKICryptoGetPublicKeyBits(pk), 2048);
        EXPECT_EQ(KestaPKICryptoGetPublicKeyAlgorithm(pk), 1);
        EXPECT_EQ(export_blob(pk), blob);
        KestaPKICryptoFreeDevice(d);
        EXPECT_EQ(st->live_devices, 1);
        KestaPKICryptoFreePublicKey(pk);
        EXPECT_EQ(st->live_devices, 0);
        EXPECT_EQ(st->live_publickeys, 0);
    }
}

}  // namespace
