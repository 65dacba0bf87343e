// Whole key pairs out of their device (two calls under the buffer rule, the
// driver's codes passed back, no log-in) and key agreement through the device
// layer: its checks in order and the driver's answer passed back unchanged.
#include "login_fixture.h"

#include "crypto/devices/keypairs.h"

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
