// Key-pair handles on the scripted token: count and index (with the log-in of
// a token that refuses before it), search by usage and label, generation and
// import with their checks in order, deletion, attributes, references, and
// the search on a device named by type and serial number.
#include "login_fixture.h"

#include "crypto/devices/keypairs.h"

#include <cstddef>

using namespace devtest;

namespace {

class Keypairs : public ::testing::Test {
protected:
    void SetUp() override
    {
        Prompter::get().reset();
        remove_token_log();
        full = copy_driver("full", "kp_full");
        sparse = copy_driver("keysparse", "kp_sparse");
        s = script("full", {"T1", "T2", "1234::sign", "12::34::x"});
        sp = script("keysparse", {"S1"});
        write_registry({entry("tok", full, "COM", 5), entry("login", full, "PCI", 7, {dword("mustLogin", 1)}),
                        entry("multi", full, "COM", 8, {dword("MultiDevice", 1)}), entry("sparse", sparse, "COM", 6)});
    }
    void TearDown() override { remove_registry(); }

    std::string full, sparse;
    kesta_td_state *s = nullptr, *sp = nullptr;
};

std::string label_of(KESTA_PKI_KEYPAIR kp)
{
    char *label = nullptr;
    int32_t rc = KestaPKICryptoGetKeypairLabel(kp, &label);
    return rc == 1 ? take_text(label) : "<" + std::to_string(rc) + ">";
}

TEST_F(Keypairs, CountIndexAttributesAndReferences)
{
    add_keypair(s, 0, 2, "sign", KESTA_PKI_KEY_EC, 256);
    add_keypair(s, 1, 1, "other token");
    add_keypair(s, 0, 1, "enc", KESTA_PKI_KEY_RSA, 3072);
    KESTA_PKI_DEVICE d = open_device(5, "T1");
    EXPECT_EQ(KestaPKICryptoGetKeypairCount(d), 2);
    EXPECT_EQ(KestaPKICryptoGetKeypairCount(nullptr), -1);
    EXPECT_EQ(KestaPKICryptoGetKeypair(d, 2), nullptr);
    EXPECT_EQ(KestaPKICryptoGetKeypair(d, -1), nullptr);
    EXPECT_EQ(KestaPKICryptoGetKeypair(nullptr, 0), nullptr);

    KESTA_PKI_KEYPAIR enc = KestaPKICryptoGetKeypair(d, 1);
    ASSERT_NE(enc, nullptr);
    EXPECT_EQ(label_of(enc), "enc");
    EXPECT_EQ(KestaPKICryptoGetKeypairType(enc), 1);
    EXPECT_EQ(KestaPKICryptoGetKeypairAlgorithm(enc), 1);
    EXPECT_EQ(KestaPKICryptoGetKeypairBits(enc), 3072);
    EXPECT_EQ(enc->kind, 1);
    EXPECT_EQ(enc->permitted, -1);  // every operation is permitted on a device key pair
    EXPECT_EQ(enc->signature_number, -1);
    for (auto get : {KestaPKICryptoGetKeypairType, KestaPKICryptoGetKeypairAlgorithm, KestaPKICryptoGetKeypairBits})
        EXPECT_EQ(get(nullptr), -1);
    char *label = nullptr;
    EXPECT_EQ(KestaPKICryptoGetKeypairLabel(nullptr, &label), -2);
    EXPECT_EQ(KestaPKICryptoGetKeypairLabel(enc, nullptr), -1);
    std::strcpy(s->keypairs[2].label, "\xff\xfe");  // not UTF-8: cannot be converted
    EXPECT_EQ(label_of(enc), "<0>");
    std::strcpy(s->keypairs[2].label, "enc");

    KESTA_PKI_DEVICE back = KestaPKICryptoGetDeviceHandleFromKeypair(enc);
    EXPECT_EQ(back, d);
    KestaPKICryptoFreeDevice(back);
    EXPECT_EQ(KestaPKICryptoGetDeviceHandleFromKeypair(nullptr), nullptr);
    EXPECT_EQ(KestaPKICryptoDeviceMustLogin(d), 0);
    EXPECT_EQ(KestaPKICryptoDeviceMustLogin(nullptr), 0);

    // The key pair keeps its device (and driver) alive.
    EXPECT_EQ(KestaPKICryptoDupKeypair(enc), enc);
    EXPECT_EQ(KestaPKICryptoDupKeypair(nullptr), nullptr);
    KestaPKICryptoFreeDevice(d);
    EXPECT_EQ(KestaPKICryptoFreeKeypair(enc), 1);
    EXPECT_EQ(s->live_keypairs, 1);
    EXPECT_EQ(label_of(enc), "enc");
    EXPECT_EQ(KestaPKICryptoFreeKeypair(enc), 1);
    EXPECT_EQ(s->live_keypairs, 0);
    EXPECT_EQ(s->live_devices, 0);
    EXPECT_EQ(KestaPKICryptoFreeKeypair(nullptr), 1);
}

TEST_F(Keypairs, CountOnATokenThatRefusesBeforeLogIn)
{
    add_keypair(s, 0, 2, "a");
    s->tokens[0].count_needs_login = 1;
    KESTA_PKI_DEVICE quiet = open_device(7, "T1", KESTA_PKI_DEVFLAG_NO_UI);
    EXPECT_EQ(KestaPKICryptoGetKeypairCount(quiet), -1);
    EXPECT_EQ(KestaPKICryptoGetKeypairCount(quiet), -1);
    EXPECT_EQ(Prompter::get().calls, 0);

    KESTA_PKI_DEVICE d = open_device(7, "T1");
    EXPECT_EQ(KestaPKICryptoGetKeypairCount(d), -1);  // asks once, still -1
    EXPECT_EQ(Prompter::get().calls, 1);
    EXPECT_EQ(KestaPKICryptoGetKeypairCount(d), 1);
    EXPECT_EQ(Prompter::get().calls, 1);
    EXPECT_EQ(KestaPKICryptoGetKeypairCount(quiet), 1);  // somebody logged in
    KestaPKICryptoFreeDevice(quiet);
    KestaPKICryptoFreeDevice(d);
}

TEST_F(Keypairs, FindByUsageAndLabel)
{
    add_keypair(s, 0, 2, "sign");
    add_keypair(s, 0, 3, "both");
    add_keypair(sp, 0, 2, "sign");
    KESTA_PKI_DEVICE d = open_device(5, "T1");
    KESTA_PKI_KEYPAIR kp = nullptr;
    EXPECT_EQ(KestaPKICryptoFindKeypair(d, 2, "sign", &kp), 1);
    EXPECT_EQ(label_of(kp), "sign");
    KestaPKICryptoFreeKeypair(kp);
    EXPECT_EQ(KestaPKICryptoFindKeypair(d, 1, "sign", &kp), -7);  // the driver's answer
    EXPECT_EQ(kp, nullptr);
    EXPECT_EQ(KestaPKICryptoFindKeypair(nullptr, 2, "sign", &kp), -2);
    EXPECT_EQ(KestaPKICryptoFindKeypair(d, 2, "sign", nullptr), -1);

    // A driver that cannot search (-9 or -10) leaves it to the library,
    // which wants the usage exactly: 3 finds only key pairs of usage 3.
    for (int32_t refusal : {-9, -10}) {
        s->find_keypair_result = refusal;
        EXPECT_EQ(KestaPKICryptoFindKeypair(d, 2, "sign", &kp), 1);
        EXPECT_EQ(label_of(kp), "sign");
        KestaPKICryptoFreeKeypair(kp);
        EXPECT_EQ(KestaPKICryptoFindKeypair(d, 3, "sign", &kp), 0);
        EXPECT_EQ(KestaPKICryptoFindKeypair(d, 3, "both", &kp), 1);
        KestaPKICryptoFreeKeypair(kp);
        EXPECT_EQ(KestaPKICryptoFindKeypair(d, 2, "Sign", &kp), 0);  // byte for byte
    }
    s->find_keypair_result = -6;
    EXPECT_EQ(KestaPKICryptoFindKeypair(d, 2, "sign", &kp), -6);  // other codes pass through
    s->find_keypair_result = 0;

    // -8 from the driver's search: one log-in with prompt 1, one more search.
    s->tokens[0].must_login = 1;
    KestaPKICryptoSetLoginPromptMsg(d, 0, "login prompt");
    EXPECT_EQ(KestaPKICryptoFindKeypair(d, 2, "sign", &kp), 1);
    KestaPKICryptoFreeKeypair(kp);
    EXPECT_EQ(Prompter::get().prompts, std::vector<std::string>{"login prompt"});
    EXPECT_EQ(s->live_keypairs, 0);

    KESTA_PKI_DEVICE bare = open_device(6, "S1");  // no DeviceFindKeypair
    EXPECT_EQ(KestaPKICryptoFindKeypair(bare, 2, "sign", &kp), 1);
    KestaPKICryptoFreeKeypair(kp);
    EXPECT_EQ(sp->live_keypairs, 0);
    KestaPKICryptoFreeDevice(bare);
    KestaPKICryptoFreeDevice(d);
}

TEST_F(Keypairs, GenerationChecksInOrder)
{
    KESTA_PKI_DEVICE d = open_device(5, "T1");
    KESTA_PKI_KEYPAIR kp = nullptr;
    struct Case {
        const char *what;
        KESTA_PKI_DEVICE device;
        int32_t unsupported, bits, usage;
        const char *label;
        KESTA_PKI_KEYPAIR *out;
        int32_t want;
    } cases[] = {
        {"null device", nullptr, 0, 2048, 2, "k", &kp, -2},
        {"unsupported before bits", d, 1, 0, 0, nullptr, &kp, -9},
        {"bits 0", d, 0, 0, 0, "k", &kp, -1},
        {"bits -1", d, 0, -1, 2, "k", &kp, -1},
        {"no label", d, 0, 2048, 2, nullptr, &kp, -1},
        {"empty label", d, 0, 2048, 2, "", &kp, -1},
        {"null output", d, 0, 2048, 2, "k", nullptr, -1},
        {"usage 0", d, 0, 2048, 0, "k", &kp, -2},
        {"usage 4", d, 0, 2048, 4, "k", &kp, -2},
    };
    for (const auto &c : cases) {
        s->unsupported = c.unsupported;
        EXPECT_EQ(KestaPKICryptoGenerateKeypair(c.device, 1, c.bits, nullptr, c.usage, c.label, c.out), c.want)
            << c.what;
    }
    s->unsupported = 0;
    EXPECT_EQ(s->write_calls, 0);

    EXPECT_EQ(KestaPKICryptoGenerateKeypair(d, KESTA_PKI_KEY_EC, 256, nullptr, 3, "ec", &kp), 1);
    EXPECT_EQ(KestaPKICryptoGetKeypairAlgorithm(kp), 4);
    EXPECT_EQ(KestaPKICryptoGetKeypairBits(kp), 256);
    EXPECT_EQ(KestaPKICryptoGetKeypairType(kp), 3);
    EXPECT_EQ(label_of(kp), "ec");
    KestaPKICryptoFreeKeypair(kp);

    // Temporary key pairs need no label and have none; the flag sits in the
    // third word for RSA, the seventh for DSA and the second for EC.
    kesta_pki_rsa_genparam rsa{nullptr, 0, 1, 0};
    kesta_pki_dsa_genparam dsa{{0, 0, 0, 0, 0, 0}, 1};
    kesta_pki_ec_genparam ec{KESTA_PKI_CURVE_P256, 1};
    static_assert(offsetof(kesta_pki_ec_genparam, temporary) == 4);
    static_assert(offsetof(kesta_pki_dsa_genparam, temporary) == 24);
    for (auto [type, param] : {std::pair<int32_t, const void *>{1, &rsa}, {2, &dsa}, {4, &ec}}) {
        ASSERT_EQ(KestaPKICryptoGenerateKeypair(d, type, 1024, param, 2, nullptr, &kp), 1) << type;
        EXPECT_EQ(label_of(kp), "<-7>");
        KestaPKICryptoFreeKeypair(kp);
    }
    // Another key type reads no flag.
    EXPECT_EQ(KestaPKICryptoGenerateKeypair(d, KESTA_PKI_KEY_RSA_PSS, 1024, &rsa, 2, nullptr, &kp), -1);

    // -8: one log-in with prompt 2, one more call.
    s->tokens[0].must_login = 1;
    KestaPKICryptoSetGenKeyPairPromptMsg(d, 0, "generate");
    EXPECT_EQ(KestaPKICryptoGenerateKeypair(d, 1, 2048, nullptr, 2, "k", &kp), 1);
    EXPECT_EQ(Prompter::get().prompts, std::vector<std::string>{"generate"});
    KestaPKICryptoFreeKeypair(kp);

    KESTA_PKI_DEVICE bare = open_device(6, "S1");  // support through DeviceIsSupportedAlgorithm only
    EXPECT_EQ(KestaPKICryptoGenerateKeypair(bare, 1, 2048, nullptr, 2, "k", &kp), -10);
    sp->unsupported = 1;
    EXPECT_EQ(KestaPKICryptoGenerateKeypair(bare, 1, 2048, nullptr, 2, "k", &kp), -9);
    KestaPKICryptoFreeDevice(bare);

    // The software device generates through the same path.
    ASSERT_EQ(KestaPKICryptoGenerateKeypair(KestaPKICryptoGetPseudoDevice(), 1, 1024, nullptr, 2, "k", &kp), 1);
    EXPECT_EQ(KestaPKICryptoGetKeypairBits(kp), 1024);
    KestaPKICryptoFreeKeypair(kp);
    EXPECT_EQ(KestaPKICryptoClearPseudoDevice(KestaPKICryptoGetPseudoDevice()), 1);
    KestaPKICryptoFreeDevice(d);
}

TEST_F(Keypairs, ImportAndDelete)
{
    KESTA_PKI_DEVICE d = open_device(5, "T1");
    const unsigned char blob[] = "_KEYPAIR....";
    KESTA_PKI_KEYPAIR kp = nullptr;
    EXPECT_EQ(KestaPKICryptoImportKeypair(nullptr, blob, 12, 1, "x", &kp), -2);
    EXPECT_EQ(KestaPKICryptoImportKeypair(d, nullptr, 12, 1, "x", &kp), -1);
    EXPECT_EQ(KestaPKICryptoImportKeypair(d, blob, 0, 1, "x", &kp), -1);
    EXPECT_EQ(KestaPKICryptoImportKeypair(d, blob, 12, 1, nullptr, &kp), -2);
    EXPECT_EQ(KestaPKICryptoImportKeypair(d, blob, 12, 1, "x", nullptr), -2);
    EXPECT_EQ(KestaPKICryptoImportKeypair(d, blob, 12, 0, "x", &kp), -2);
    EXPECT_EQ(s->write_calls, 0);

    // An empty label reaches the driver as it is; so does the blob.
    std::strcpy(s->last_label, "unchanged");
    ASSERT_EQ(KestaPKICryptoImportKeypair(d, blob, 12, 1, "", &kp), 1);
    EXPECT_STREQ(s->last_label, "");
    EXPECT_EQ(s->last_blob_length, 12);
    EXPECT_EQ(label_of(kp), "");  // not temporary

    // Deleting with -8: one log-in with prompt 4; the handle stays an object.
    s->tokens[0].must_login = 1;
    KestaPKICryptoSetDeleteKeyPairPromptMsg(d, 0, "delete");
    EXPECT_EQ(KestaPKICryptoDeleteKeypair(kp), 1);
    EXPECT_EQ(KestaPKICryptoGetKeypairCount(d), 0);
    EXPECT_EQ(label_of(kp), "<-7>");  // later operations fail in the driver
    EXPECT_EQ(KestaPKICryptoDeleteKeypair(kp), -7);
    KestaPKICryptoFreeKeypair(kp);
    EXPECT_EQ(KestaPKICryptoDeleteKeypair(nullptr), -2);

    // Importing with -8 asks with prompt 3.
    s->tokens[0].logged_in = 0;
    KestaPKICryptoSetImportKeyPairPromptMsg(d, 0, "import");
    ASSERT_EQ(KestaPKICryptoImportKeypair(d, blob, 12, 2, "imp", &kp), 1);
    KestaPKICryptoFreeKeypair(kp);
    EXPECT_EQ(Prompter::get().prompts, (std::vector<std::string>{"delete", "import"}));

    KESTA_PKI_DEVICE bare = open_device(6, "S1");
    EXPECT_EQ(KestaPKICryptoImportKeypair(bare, blob, 12, 1, "x", &kp), -10);
    add_keypair(sp, 0, 2, "k");
    kp = KestaPKICryptoGetKeypair(bare, 0);
    EXPECT_EQ(KestaPKICryptoDeleteKeypair(kp), -10);
    KestaPKICryptoFreeKeypair(kp);
    KestaPKICryptoFreeDevice(bare);
    KestaPKICryptoFreeDevice(d);
    EXPECT_EQ(s->live_keypairs, 0);
}

TEST_F(Keypairs, FindOnANamedDevice)
{
    add_keypair(s, 2, 2, "sign");  // on "1234::sign"
    add_keypair(s, 3, 2, "x");     // on "12::34::x"
    add_keypair(s, 0, 2, "k");     // on T1
    KESTA_PKI_KEYPAIR kp = nullptr;
    // A multi-device type joins name and label ...
    EXPECT_EQ(KestaPKICryptoFindKeypairEx(8, "1234", 0, nullptr, 2, "sign", &kp), 1);
    EXPECT_EQ(label_of(kp), "sign");
    KestaPKICryptoFreeKeypair(kp);
    // ... unless the name holds "::" already; then it is taken as it is.
    EXPECT_EQ(KestaPKICryptoFindKeypairEx(8, "12::34::x", 0, nullptr, 2, "x", &kp), 1);
    KestaPKICryptoFreeKeypair(kp);
    EXPECT_EQ(KestaPKICryptoFindKeypairEx(8, "1234", 0, nullptr, 2, "", &kp), -1);
    EXPECT_EQ(KestaPKICryptoFindKeypairEx(8, "", 0, nullptr, 2, "sign", &kp), -1);
    EXPECT_EQ(KestaPKICryptoFindKeypairEx(8, "1234", 0, nullptr, 2, "nothing", &kp), -25);

    EXPECT_EQ(KestaPKICryptoFindKeypairEx(5, "T1", 0, nullptr, 2, "k", &kp), 1);
    KestaPKICryptoFreeKeypair(kp);
    EXPECT_EQ(KestaPKICryptoFindKeypairEx(5, "T9", 0, nullptr, 2, "k", &kp), -25);
    EXPECT_EQ(KestaPKICryptoFindKeypairEx(5, "T1", 0, nullptr, 2, "none", &kp), -26);
    EXPECT_EQ(kp, nullptr);
    EXPECT_EQ(KestaPKICryptoFindKeypairEx(0, nullptr, 0, nullptr, 2, "k", &kp), -26);  // the software device

    // A "mustLogin" device: without a PIN -8 before the token is asked; a
    // wrong PIN -8; the right one finds the key pair and is cached.
    log_event(false, 7, "T1");
    s->tokens[0].must_login = 1;
    s->write_calls = 0;
    EXPECT_EQ(KestaPKICryptoFindKeypairEx(7, "T1", 0, nullptr, 2, "k", &kp), -8);
    EXPECT_EQ(KestaPKICryptoFindKeypairEx(7, "T1", 0, "", 2, "k", &kp), -8);
    EXPECT_EQ(s->verify_calls, 0);
    EXPECT_EQ(s->write_calls, 0);
    EXPECT_EQ(KestaPKICryptoFindKeypairEx(7, "T1", 0, "0000", 2, "k", &kp), -8);
    EXPECT_EQ(s->write_calls, 0);
    EXPECT_EQ(KestaPKICryptoFindKeypairEx(7, "T1", 0, "1234", 2, "k", &kp), 1);
    KestaPKICryptoFreeKeypair(kp);
    KESTA_PKI_DEVICE d = open_device(7, "T1");
    s->tokens[0].logged_in = 0;
    KESTA_PKI_KEYPAIR again = nullptr;
    EXPECT_EQ(KestaPKICryptoFindKeypair(d, 2, "k", &again), 1);  // with the cached PIN
    EXPECT_EQ(Prompter::get().calls, 0);
    KestaPKICryptoFreeKeypair(again);
    KestaPKICryptoFreeDevice(d);
    EXPECT_EQ(s->live_devices, 0);
    EXPECT_EQ(s->live_keypairs, 0);
}

}  // namespace
