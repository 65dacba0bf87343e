// Whole key pairs out of their device (two calls under the buffer rule, the
// driver's codes passed back, no log-in) and key agreement through the device
// layer: its checks in order and the driver's answer passed back unchanged.
#include "pubkey_fixture.h"

#include "crypto/devices/keypairs.h"
#include "crypto/devices/public_keys.h"

#include <map>

using namespace devtest;

namespace {

using kesta_test::Bytes;

class KeypairExportAgreement : public ::testing::Test {
protected:
    void SetUp() override
    {
        Prompter::get().reset();
        remove_token_log();
        full = copy_driver("full", "xa_full");
        noexport = copy_driver("noexport", "xa_noexport");
        s = script("full", {"T1"});
        ne = script("noexport", {"N1"});
        write_registry({entry("tok", full, "COM", 5), entry("bare", noexport, "COM", 6)});
        add_keypair(s, 0, 1, "enc", KESTA_PKI_KEY_EC, 256);
        add_keypair(ne, 0, 1, "enc", KESTA_PKI_KEY_EC, 256);
        d = open_device(5, "T1");
        kp = nullptr;
        ASSERT_EQ(KestaPKICryptoFindKeypair(d, 1, "enc", &kp), 1);
    }
    void TearDown() override
    {
        KestaPKICryptoFreeKeypair(kp);
        KestaPKICryptoFreeDevice(d);
        remove_registry();
    }

    std::string full, noexport;
    kesta_td_state *s = nullptr, *ne = nullptr;
    KESTA_PKI_DEVICE d = nullptr;
    KESTA_PKI_KEYPAIR kp = nullptr;
};

TEST_F(KeypairExportAgreement, ExportTakesTheDriversBlob)
{
    unsigned char *blob = nullptr;
    int32_t length = -1;
    ASSERT_EQ(KestaPKICryptoExportKeypair(kp, &blob, &length), 1);
    // The scripted driver's blob: "_KEYPAIR", the algorithm, the rest length, the label.
    EXPECT_EQ(kesta_test::to_hex(Bytes(blob, blob + length)), "5f4b4559504149520000000400000003656e63");
    KestaPKICryptoFreeMemory(blob);
}

TEST_F(KeypairExportAgreement, ExportChecksAndDriverCodes)
{
    unsigned char *blob = reinterpret_cast<unsigned char *>(this);
    int32_t length = 0;
    EXPECT_EQ(KestaPKICryptoExportKeypair(nullptr, &blob, &length), -2);
    EXPECT_EQ(KestaPKICryptoExportKeypair(kp, nullptr, &length), -1);
    EXPECT_EQ(KestaPKICryptoExportKeypair(kp, &blob, nullptr), -1);

    kesta_pki_keypair provider{};
    provider.kind = KESTA_PKI_KEYPAIR_PROVIDER;
    EXPECT_EQ(KestaPKICryptoExportKeypair(&provider, &blob, &length), -9);
    EXPECT_EQ(blob, nullptr);

    // The driver's refusals pass back as they are, with no log-in in between.
    s->export_result = -8;
    blob = reinterpret_cast<unsigned char *>(this);
    EXPECT_EQ(KestaPKICryptoExportKeypair(kp, &blob, &length), -8);
    EXPECT_EQ(blob, nullptr);
    EXPECT_EQ(Prompter::get().calls, 0);
    s->export_result = 0;
    s->export_second_result = -4;  // the key changed between the calls
    EXPECT_EQ(KestaPKICryptoExportKeypair(kp, &blob, &length), -4);
    EXPECT_EQ(blob, nullptr);
    s->export_second_result = 0;

    KESTA_PKI_DEVICE bare = open_device(6, "N1");
    KESTA_PKI_KEYPAIR other = nullptr;
    ASSERT_EQ(KestaPKICryptoFindKeypair(bare, 1, "enc", &other), 1);
    EXPECT_EQ(KestaPKICryptoExportKeypair(other, &blob, &length), -10);
    KestaPKICryptoFreeKeypair(other);
    KestaPKICryptoFreeDevice(bare);
}

// The token's key pairs of each type, and public keys of the same handle.
class KeyAgreement : public KeypairExportAgreement {
protected:
    KESTA_PKI_KEYPAIR keypair(const char *label, int32_t algorithm)
    {
        add_keypair(s, 0, 3, label, algorithm, 256);
        KESTA_PKI_KEYPAIR k = nullptr;
        EXPECT_EQ(KestaPKICryptoFindKeypair(d, 3, label, &k), 1);
        return k;
    }
    int32_t agree(KESTA_PKI_KEYPAIR own, KESTA_PKI_PUBLICKEY peer, int32_t id, KESTA_PKI_KEYPAIR temp = nullptr,
                  KESTA_PKI_PUBLICKEY peer_temp = nullptr)
    {
        out.assign(24, 0);
        return KestaPKICryptoKeyAgreement(own, peer, temp, peer_temp, id, nullptr, 24, out.data());
    }
    Bytes out;
};

TEST_F(KeyAgreement, TheDriversAnswerPassesBack)
{
    KESTA_PKI_PUBLICKEY peer = KestaPKICryptoGetPublicKeyFromKeypair(kp);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(agree(kp, peer, 0x30000000, kp, peer), 1);
    EXPECT_EQ(out, Bytes(24, 0x5A));
    EXPECT_EQ(s->last_agree_id, 0x30000000);
    s->agree_result = -8;  // no log-in here: the caller hears of it
    EXPECT_EQ(agree(kp, peer, 0x40000000), -8);
    EXPECT_EQ(Prompter::get().calls, 0);
    s->agree_result = -6;
    EXPECT_EQ(agree(kp, peer, 0x50000000), -6);
    EXPECT_EQ(s->agree_calls, 3);
    KestaPKICryptoFreePublicKey(peer);
}

TEST_F(KeyAgreement, ChecksInOrder)
{
    KESTA_PKI_PUBLICKEY peer = KestaPKICryptoGetPublicKeyFromKeypair(kp);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(agree(nullptr, peer, 0x30000000), -2);
    EXPECT_EQ(agree(kp, nullptr, 0x30000000), -2);
    EXPECT_EQ(KestaPKICryptoKeyAgreement(kp, peer, nullptr, nullptr, 0x30000000, nullptr, 0, out.data()), -1);
    EXPECT_EQ(KestaPKICryptoKeyAgreement(kp, peer, nullptr, nullptr, 0x30000000, nullptr, 16, nullptr), -1);

    // A key-provider key pair: -2 when its mask forbids agreement, else -9.
    kesta_pki_keypair provider{};
    provider.kind = KESTA_PKI_KEYPAIR_PROVIDER;
    provider.permitted = KESTA_PKI_KEYOP_SIGN | KESTA_PKI_KEYOP_DECRYPT;
    EXPECT_EQ(agree(&provider, peer, 0x30000000), -2);
    provider.permitted = KESTA_PKI_KEYOP_AGREE;
    EXPECT_EQ(agree(&provider, peer, 0x30000000), -9);
    EXPECT_EQ(agree(kp, peer, 0x30000000, &provider), -9);

    // Keys of another device handle, even of the same token.
    KESTA_PKI_DEVICE again = open_device(5, "T1");
    ASSERT_NE(again, d);
    KESTA_PKI_KEYPAIR other = nullptr;
    ASSERT_EQ(KestaPKICryptoFindKeypair(again, 1, "enc", &other), 1);
    KESTA_PKI_PUBLICKEY foreign = KestaPKICryptoGetPublicKeyFromKeypair(other);
    EXPECT_EQ(agree(kp, foreign, 0x30000000), 0);
    EXPECT_EQ(agree(kp, peer, 0x30000000, other), 0);
    EXPECT_EQ(agree(kp, peer, 0x30000000, kp, foreign), 0);
    EXPECT_EQ(s->agree_calls, 0);

    // Key types and the schemes they take (the key pair's type decides).
    struct Case {
        int32_t type, id, rc;
    } cases[] = {{4, 0x10000000, 0}, {4, 0x20000000, 0}, {4, 0x30000000, 1}, {4, 0x40000000, 1}, {4, 0x50000000, 1},
                 {20, 0x30000000, 1}, {20, 0x40000000, 0}, {20, 0x50000000, 0}, {36, 0x40000000, 1},
                 {36, 0x30000000, 0}, {3, 0x10000000, 1}, {3, 0x20000000, 1}, {3, 0x30000000, 0},
                 {1, 0x10000000, 0}, {2, 0x10000000, 0}, {4, 0x60000000, 0}};
    std::map<int32_t, KESTA_PKI_KEYPAIR> of_type;  // one key pair of each type (the token holds eight)
    for (int32_t type : {1, 2, 3, 4, 20, 36}) of_type[type] = keypair(("type" + std::to_string(type)).c_str(), type);
    for (const auto &c : cases) EXPECT_EQ(agree(of_type[c.type], peer, c.id), c.rc) << c.type << " " << std::hex << c.id;
    for (auto &[type, k] : of_type) KestaPKICryptoFreeKeypair(k);
    // The device's support query has the last word before the driver is asked.
    s->only_algorithms[0] = 0x50000000;
    EXPECT_EQ(agree(kp, peer, 0x30000000), -9);
    EXPECT_EQ(agree(kp, peer, 0x50000000), 1);
    s->only_algorithms[0] = 0;

    KestaPKICryptoFreePublicKey(foreign);
    KestaPKICryptoFreeKeypair(other);
    KestaPKICryptoFreeDevice(again);
    KestaPKICryptoFreePublicKey(peer);
}

TEST_F(KeyAgreement, NoEntryAndKeysTheSoftwareDeviceHoldsForAToken)
{
    KESTA_PKI_DEVICE bare = open_device(6, "N1");
    KESTA_PKI_KEYPAIR other = nullptr;
    ASSERT_EQ(KestaPKICryptoFindKeypair(bare, 1, "enc", &other), 1);
    KESTA_PKI_PUBLICKEY peer = KestaPKICryptoGetPublicKeyFromKeypair(other);
    EXPECT_EQ(agree(other, peer, 0x30000000), -10);
    KestaPKICryptoFreePublicKey(peer);
    KestaPKICryptoFreeKeypair(other);
    KestaPKICryptoFreeDevice(bare);

    // A token without public-key import: an imported key lives on the
    // software device though its handle names the token.
    std::string nopub = copy_driver("nopubkey", "xa_nopub");
    kesta_td_state *np = script("nopubkey", {"P1"});
    write_registry({entry("tok", full, "COM", 5), entry("nopub", nopub, "COM", 9)});
    add_keypair(np, 0, 1, "enc", KESTA_PKI_KEY_EC, 256);
    KESTA_PKI_DEVICE token = open_device(9, "P1");
    ASSERT_EQ(KestaPKICryptoFindKeypair(token, 1, "enc", &other), 1);
    KESTA_PKI_KEYPAIR soft = nullptr;
    kesta_pki_ec_genparam gen{KESTA_PKI_CURVE_P256, 1};
    ASSERT_EQ(KestaPKICryptoGenerateKeypair(KestaPKICryptoGetPseudoDevice(), 4, 256, &gen, 3, "x", &soft), 1);
    KESTA_PKI_PUBLICKEY soft_pub = KestaPKICryptoGetPublicKeyFromKeypair(soft);
    Bytes blob = export_blob(soft_pub);
    KESTA_PKI_PUBLICKEY imported = nullptr;
    ASSERT_EQ(KestaPKICryptoImportPublicKey(token, blob.data(), int32_t(blob.size()), &imported), 1);
    ASSERT_EQ(imported->on_software, 1);
    EXPECT_EQ(agree(other, imported, 0x30000000), 0);
    KESTA_PKI_PUBLICKEY own = KestaPKICryptoGetPublicKeyFromKeypair(other);
    EXPECT_EQ(agree(other, own, 0x30000000), 1);
    EXPECT_EQ(agree(other, own, 0x30000000, nullptr, imported), 0);
    for (auto *k : {imported, own, soft_pub}) KestaPKICryptoFreePublicKey(k);
    KestaPKICryptoDeleteKeypair(soft);
    KestaPKICryptoFreeKeypair(soft);
    KestaPKICryptoFreeKeypair(other);
    KestaPKICryptoFreeDevice(token);
}

// On the software device: SM2 between two parties; its support query
// refuses the token-only EC schemes, and its DH entry answers 0.
TEST(KeyAgreementSoftware, Sm2ExchangeThroughTheInterface)
{
    KESTA_PKI_DEVICE soft = KestaPKICryptoGetPseudoDevice();
    KESTA_PKI_KEYPAIR k[4] = {};
    KESTA_PKI_PUBLICKEY pub[4] = {};
    for (int i = 0; i < 4; ++i) {
        kesta_pki_ec_genparam gen{KESTA_PKI_CURVE_SM2, 1};
        ASSERT_EQ(KestaPKICryptoGenerateKeypair(soft, KESTA_PKI_KEY_EC, 256, &gen, 3, "t", &k[i]), 1);
        pub[i] = KestaPKICryptoGetPublicKeyFromKeypair(k[i]);
        ASSERT_NE(pub[i], nullptr);
    }
    const unsigned char ida[] = "alice", idb[] = "bob";
    kesta_pki_sm2_agree_param a{0x7000, ida, 40, idb, 24, 1, 0, nullptr, 0};
    kesta_pki_sm2_agree_param b{0x7000, idb, 24, ida, 40, 0, 0, nullptr, 0};
    Bytes ka(48), kb(48);
    // Party A holds k[0] and temporary k[1]; party B k[2] and k[3].
    EXPECT_EQ(KestaPKICryptoKeyAgreement(k[0], pub[2], k[1], pub[3], 0x50000000, &a, 48, ka.data()), 1);
    EXPECT_EQ(KestaPKICryptoKeyAgreement(k[2], pub[0], k[3], pub[1], 0x50000000, &b, 48, kb.data()), 1);
    EXPECT_EQ(ka, kb);
    EXPECT_NE(ka, Bytes(48, 0));
    EXPECT_EQ(KestaPKICryptoKeyAgreement(k[0], pub[2], nullptr, nullptr, 0x30000000, nullptr, 48, ka.data()), -9);
    EXPECT_EQ(KestaPKICryptoKeyAgreement(k[0], pub[2], k[1], pub[3], 0x50000000, nullptr, 48, ka.data()), -9);
    for (int i = 0; i < 4; ++i) {
        KestaPKICryptoFreePublicKey(pub[i]);
        KestaPKICryptoDeleteKeypair(k[i]);
        KestaPKICryptoFreeKeypair(k[i]);
    }
}

TEST(KeypairExport, SoftwareKeyPairComesOutWhole)
{
    KESTA_PKI_DEVICE soft = KestaPKICryptoGetPseudoDevice();
    kesta_pki_ec_genparam param{KESTA_PKI_CURVE_SM2, 1};
    KESTA_PKI_KEYPAIR kp = nullptr;
    ASSERT_EQ(KestaPKICryptoGenerateKeypair(soft, KESTA_PKI_KEY_EC, 256, &param, 3, "export", &kp), 1);
    unsigned char *blob = nullptr;
    int32_t length = 0;
    ASSERT_EQ(KestaPKICryptoExportKeypair(kp, &blob, &length), 1);
    EXPECT_EQ(length, 117);  // an SM2 key-pair blob: 16 + 4 + 1 + 3 x 32
    int32_t curve = 0, xl = 0, yl = 0, dl = 0;
    unsigned char *x = nullptr, *y = nullptr, *dd = nullptr;
    EXPECT_EQ(KestaPKICryptoDecodeECCKeyPair(blob, length, &curve, &x, &xl, &y, &yl, &dd, &dl), 1);
    EXPECT_EQ(curve, 7);
    for (auto *p : {x, y, dd}) KestaPKICryptoFreeMemory(p);
    KestaPKICryptoFreeMemory(blob);
    KestaPKICryptoDeleteKeypair(kp);
    KestaPKICryptoFreeKeypair(kp);
}

}  // namespace
