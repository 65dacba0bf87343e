// Certificate selection from tokens and from the registered default
// certificates: a scripted token with two devices holds openssl-made
// certificates with its key pairs, the software device holds one more, and
// the dialog library's chooser is played by a script.
#include "login_fixture.h"

#include <kesta/cert.h>

#include "cert_test.h"
#include "scripted_chooser.h"

namespace {

using namespace devtest;
using cert_test::common_name;
using kesta_test::Bytes;

// A P-256 certificate of the openssl tool with this key usage.
Bytes make_cert(const std::string &cn, const std::string &usage)
{
    return cert_test::openssl_cert("-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "/CN=" + cn,
                                   {"-addext", "keyUsage=critical," + usage});
}

int32_t has_private_key(KESTA_PKI_CERT *cert)
{
    int32_t value = -1;
    return KestaPKICertGetCertIntegerAttribute(cert, KESTA_PKI_CERT_ATTR_HAS_PRIVKEY, &value) == 1 ? value : -1;
}

// The token (type 5) lists T1 and T2. T1 holds a signature key pair with
// "TokSig" and an encryption key pair with "TokEnc"; T2 a signature key
// pair with "Tok2Sig".
class TokenSelection : public ::testing::Test {
protected:
    void SetUp() override
    {
        Prompter::get().reset();
        driver = copy_driver("full", "select_full");
        s = script("full", {"T1", "T2"});
        add_keypair(s, 0, 2, "sig", KESTA_PKI_KEY_EC, 256);
        add_keypair(s, 0, 1, "enc", KESTA_PKI_KEY_EC, 256);
        add_keypair(s, 1, 2, "sig2", KESTA_PKI_KEY_EC, 256);
        const struct {
            int32_t keypair;
            const char *cn, *usage;
        } certs[] = {{0, "TokSig", "digitalSignature"}, {1, "TokEnc", "keyEncipherment"},
                     {2, "Tok2Sig", "nonRepudiation"}};
        for (const auto &c : certs) {
            Bytes der = make_cert(c.cn, c.usage);
            ASSERT_LE(der.size(), sizeof s->certs[0].der);
            kesta_td_cert &slot = s->certs[c.keypair];
            slot = kesta_td_cert{1, c.keypair, int32_t(der.size()), {}};
            std::memcpy(slot.der, der.data(), der.size());
        }
        write_registry({entry("tok", driver, "COM", 5)});
    }
    void TearDown() override
    {
        KestaPKICryptoClearPseudoDevice(KestaPKICryptoGetPseudoDevice());
        remove_registry();
    }

    // Selects for the purpose "Mine" configured with these members.
    int32_t select(const std::string &members, const char *query, int32_t pick, KESTA_PKI_CERT **out)
    {
        const std::string config = R"({"Decrypt": {"Method": "device", "Value": "any"}, "Mine": {)" + members + "}}";
        EXPECT_EQ(KestaPKICertSetSelectCertConfig(config.c_str()), 1) << config;
        kesta_test_chooser_script(pick);
        *out = reinterpret_cast<KESTA_PKI_CERT *>(1);
        return KestaPKISelectCert("Mine", query, out);
    }

    std::string driver;
    kesta_td_state *s = nullptr;
};

// The "device" method: one device by type and serial number, all present
// devices, or the devices of some types; candidates come in device and
// key-pair order and carry their key pairs.
TEST_F(TokenSelection, FromDevices)
{
    struct Case {
        const char *value, *extra, *query;
        int32_t pick;
        const char *selected;  // "" for none
        int32_t shown, shown_count;
    } cases[] = {
        {R"({"Type": 5, "SerialNumber": "T1"})", R"(, "Type": "siganture")", nullptr, 0, "TokSig", 0, -1},
        {R"({"Type": 5, "SerialNumber": "T1"})", "", nullptr, 1, "TokEnc", 1, 2},
        {R"({"Type": 5, "SerialNumber": "T2"})", R"(, "UIFlag": "no")", nullptr, 0, "Tok2Sig", 0, -1},
        {R"("any")", R"(, "Type": "siganture")", nullptr, 1, "Tok2Sig", 1, 2},
        {R"("any")", R"(, "Type": "siganture", "UIFlag": "always")", "CN='TokSig'", 0, "TokSig", 1, 1},
        {R"("any")", R"(, "Type": "encrypt", "UIFlag": "no", "HasPrivateKey": true)", nullptr, 0, "TokEnc", 0, -1},
        {R"("any")", R"(, "HasPrivateKey": false)", nullptr, 0, "", 0, -1},
        {R"("any")", R"(, "InValidity": true, "UIFlag": "always")", "!CN='TokEnc'", -1, "", 1, 2},
        {R"([5])", R"(, "UIFlag": "always")", nullptr, 2, "Tok2Sig", 1, 3},
        {R"([7, 5])", R"(, "Type": "siganture", "UIFlag": "no")", nullptr, 0, "", 0, -1},
        {R"([7])", "", nullptr, 0, "", 0, -1},  // no device of that type: nothing to choose from
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.value) + c.extra + " " + (c.query ? c.query : ""));
        KESTA_PKI_CERT *out = nullptr;
        const std::string members = std::string(R"("Method": "device", "Value": )") + c.value + c.extra;
        EXPECT_EQ(select(members, c.query, c.pick, &out), 1);
        EXPECT_EQ(common_name(out), c.selected);
        if (out) {
            EXPECT_EQ(has_private_key(out), 1);
        }
        int32_t count = -2;
        EXPECT_EQ(kesta_test_chooser_shown(&count), c.shown);
        EXPECT_EQ(count, c.shown_count);
        KestaPKICertFreeCert(out);
    }
    EXPECT_EQ(s->live_devices, 0);
    EXPECT_EQ(s->live_keypairs, 0);
}

// The "default" method: the user's signature default is T1's certificate,
// the machine's encryption default one of a software-device key pair. The
// default must pass the filter; "always" shows it alone in the chooser.
TEST_F(TokenSelection, FromDefaultCertificates)
{
    KESTA_PKI_DEVICE token = open_device(5, "T1", KESTA_PKI_DEVFLAG_NO_UI);
    ASSERT_NE(token, nullptr);
    KESTA_PKI_KEYPAIR signing = KestaPKICryptoGetKeypair(token, 0);
    KESTA_PKI_CERT *tok_sig = nullptr;
    ASSERT_EQ(KestaPKICryptoGetCertificate(signing, 0, &tok_sig), 1);
    EXPECT_EQ(KestaPKICertSetDefaultCert(2, tok_sig), 1);
    KestaPKICertFreeCert(tok_sig);
    KestaPKICryptoFreeKeypair(signing);
    KestaPKICryptoFreeDevice(token);

    KESTA_PKI_DEVICE soft = KestaPKICryptoGetPseudoDevice();
    kesta_pki_ec_genparam p256{KESTA_PKI_CURVE_P256, 0};
    KESTA_PKI_KEYPAIR pair = nullptr;
    ASSERT_EQ(KestaPKICryptoGenerateKeypair(soft, KESTA_PKI_KEY_EC, 256, &p256, 1, "soft-enc", &pair), 1);
    Bytes der = make_cert("SoftEnc", "keyEncipherment");
    KESTA_PKI_CERT *soft_enc = KestaPKICertNewCert(der.data(), int32_t(der.size()));
    ASSERT_EQ(KestaPKICryptoAddCertificate(pair, soft_enc), 1);
    KestaPKICertFreeCert(soft_enc);
    ASSERT_EQ(KestaPKICryptoGetCertificate(pair, 0, &soft_enc), 1);
    EXPECT_EQ(KestaPKICertSetDefaultCert(1 | 0x8000, soft_enc), 1);
    KestaPKICertFreeCert(soft_enc);
    KestaPKICryptoFreeKeypair(pair);

    struct Case {
        const char *type, *location, *extra, *query;
        int32_t pick;
        int32_t result;
        const char *selected;
        int32_t shown;
    } cases[] = {
        {"signature", "current user", "", nullptr, 0, 1, "TokSig", 0},
        {"signature", "current user", R"(, "UIFlag": "no", "HasPrivateKey": true)", "CN='TokSig'", 0, 1, "TokSig", 0},
        {"signature", "current user", R"(, "UIFlag": "always")", nullptr, 0, 1, "TokSig", 1},
        {"signature", "current user", R"(, "UIFlag": "always")", nullptr, -1, 1, "", 1},
        {"encrypt", "local machine", R"(, "Type": "encrypt", "InValidity": true)", nullptr, 0, 1, "SoftEnc", 0},
        // a default that fails the filter, and defaults that are not set
        {"encrypt", "local machine", R"(, "Type": "siganture")", nullptr, 0, 0, "", 0},
        {"signature", "current user", R"(, "HasPrivateKey": false)", nullptr, 0, 0, "", 0},
        {"signature", "current user", "", "CN='SoftEnc'", 0, 0, "", 0},
        {"encrypt", "current user", "", nullptr, 0, 0, "", 0},
        {"signature", "local machine", "", nullptr, 0, 0, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.type) + ", " + c.location + c.extra);
        const std::string members = std::string(R"("Method": "default", "Value": {"Type": ")") + c.type +
                                    R"(", "Location": ")" + c.location + "\"}" + c.extra;
        KESTA_PKI_CERT *out = nullptr;
        EXPECT_EQ(select(members, c.query, c.pick, &out), c.result);
        EXPECT_EQ(common_name(out), c.selected);
        if (out) {
            EXPECT_EQ(has_private_key(out), 1);
        }
        int32_t count = -2;
        EXPECT_EQ(kesta_test_chooser_shown(&count), c.shown);
        EXPECT_EQ(count, c.shown ? 1 : -1);
        KestaPKICertFreeCert(out);
    }
}

}  // namespace
