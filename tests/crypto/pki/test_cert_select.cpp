// Certificate selection: the configuration check, and selections from a
// store of the user's holding openssl-made certificates, with the dialog library's
// chooser played by a script.
#include <kesta/cert.h>
#include <kesta/device.h>

#include <nlohmann/json.hpp>

#include <string>

#include "cert_test.h"
#include "scripted_chooser.h"

namespace {

using cert_test::Bytes;
using cert_test::common_name;

std::string store_purpose(const std::string &extra)
{
    return R"({"Method": "store", "Value": {"Type": "current user", "Value": "work"})" + extra + "}";
}

TEST(CertSelectConfig, CheckOfTheStandardPurposes)
{
    const std::string store = R"({"Method": "store", "Value": {"Type": "current user", "Value": "my"}})";
    struct Case {
        std::string json;
        int32_t expected;
    } cases[] = {
        {R"({"Signature": )" + store + "}", 1},
        {R"({"Sign": )" + store + "}", 0},
        {R"({"Signature": )" + store + R"(, "Sign": 5})", 1},
        {R"({"Encrypt": )" + store + R"(, "Decrypt": 5})", 0},
        {R"({"Signature": )" + store_purpose(R"(, "Type": "siganture")") + "}", 1},
        {R"({"Signature": )" + store_purpose(R"(, "Type": "signature")") + "}", 0},
        {R"({"Encrypt": )" + store_purpose(R"(, "Type": "encrypt", "UIFlag": "always")") + "}", 1},
        {R"({"Encrypt": )" + store_purpose(R"(, "UIFlag": "sometimes")") + "}", 0},
        {R"({"Encrypt": )" + store_purpose(R"(, "UIFlag": 1)") + "}", 0},
        {R"({"Decrypt": )" + store_purpose(R"(, "HasPrivateKey": true, "InValidity": false)") + "}", 1},
        {R"({"Decrypt": )" + store_purpose(R"(, "HasPrivateKey": "true")") + "}", 0},
        {R"({"Decrypt": )" + store_purpose(R"(, "InValidity": 1)") + "}", 0},
        {R"({"Signature": )" + store_purpose(R"(, "InValidity": true, "TimeTolerance": 600)") + "}", 1},
        {R"({"Signature": )" + store_purpose(R"(, "InValidity": true, "TimeTolerance": 1.5)") + "}", 0},
        {R"({"Signature": )" + store_purpose(R"(, "InValidity": true, "TimeTolerance": -1)") + "}", 0},
        {R"({"Signature": {"Method": "store", "Value": {"Type": "local machine", "Value": "my"}}})", 1},
        {R"({"Signature": {"Method": "store", "Value": {"Type": "machine", "Value": "my"}}})", 0},
        {R"({"Signature": {"Method": "store", "Value": {"Type": "current user", "Value": 1}}})", 0},
        {R"({"Signature": {"Method": "store"}})", 0},
        {R"({"Signature": {"Value": {"Type": "current user", "Value": "my"}}})", 0},
        {R"({"Signature": {"Method": "ldap", "Value": "x"}})", 0},
        {R"({"Signature": {"Method": "device", "Value": "any"}})", 1},
        {R"({"Signature": {"Method": "device", "Value": "all"}})", 0},
        {R"({"Signature": {"Method": "device", "Value": [1, 3]}})", 1},
        {R"({"Signature": {"Method": "device", "Value": [0]}})", 0},
        {R"({"Signature": {"Method": "device", "Value": [2.5]}})", 0},
        {R"({"Signature": {"Method": "device", "Value": []}})", 0},
        {R"({"Signature": {"Method": "device", "Value": {"Type": 1, "SerialNumber": "A1"}}})", 1},
        {R"({"Signature": {"Method": "device", "Value": {"Type": 0, "SerialNumber": "A1"}}})", 0},
        {R"({"Signature": {"Method": "device", "Value": {"Type": 1, "SerialNumber": 7}}})", 0},
        {R"({"Signature": {"Method": "default", "Value": {"Type": "signature", "Location": "current user"}}})", 1},
        {R"({"Signature": {"Method": "default", "Value": {"Type": "encrypt", "Location": "local machine"}}})", 1},
        {R"({"Signature": {"Method": "default", "Value": {"Type": "siganture", "Location": "current user"}}})", 0},
        {R"({"Signature": {"Method": "default", "Value": {"Type": "encrypt", "Location": "somewhere"}}})", 0},
        {R"(["Signature"])", 0},
        {R"({"Signature": )", 0},
        {"", 0},
    };
    const std::string first = R"({"Decrypt": )" + store + R"(, "Mine": {"anything": [1, "x"]}})";
    ASSERT_EQ(KestaPKICertSetSelectCertConfig(first.c_str()), 1);
    for (const Case &c : cases) {
        ASSERT_EQ(KestaPKICertSetSelectCertConfig(first.c_str()), 1);
        EXPECT_EQ(KestaPKICertSetSelectCertConfig(c.json.c_str()), c.expected) << c.json;
        char *now = KestaPKICertGetSelectCertConfig();
        ASSERT_NE(now, nullptr);
        // a refused text leaves the configuration as it was
        EXPECT_EQ(nlohmann::json::parse(now), nlohmann::json::parse(c.expected ? c.json : first)) << c.json;
        KestaPKICryptoFreeMemory(now);
    }
    EXPECT_EQ(KestaPKICertSetSelectCertConfig(nullptr), 0);
}

class CertSelect : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Two signing certificates and one encryption certificate.
        KESTA_PKI_CERT_STORE *my = kesta_cert_store_open(0, "work");
        ASSERT_NE(my, nullptr);
        const struct {
            const char *cn, *usage;
        } certs[] = {{"SigA", "digitalSignature"}, {"SigB", "nonRepudiation"}, {"Enc", "keyEncipherment"}};
        for (const auto &c : certs) {
            Bytes der = cert_test::openssl_cert("-algorithm EC -pkeyopt ec_paramgen_curve:P-256",
                                                std::string("/CN=") + c.cn,
                                                {"-addext", std::string("keyUsage=critical,") + c.usage});
            KESTA_PKI_CERT *cert = KestaPKICertNewCert(der.data(), int32_t(der.size()));
            ASSERT_NE(cert, nullptr);
            ASSERT_EQ(kesta_cert_store_addcert(my, cert), 1);
            KestaPKICertFreeCert(cert);
        }
        ASSERT_EQ(kesta_cert_store_save(my), 1);
        kesta_cert_store_close(my);
    }
    void TearDown() override
    {
        KESTA_PKI_CERT_STORE *my = kesta_cert_store_open(0, "work");
        while (kesta_cert_store_getcertcount(my) > 0) {
            KESTA_PKI_CERT *cert = kesta_cert_store_getcert(my, 0);
            kesta_cert_store_delete(my, cert);
            KestaPKICertFreeCert(cert);
        }
        kesta_cert_store_save(my);
        kesta_cert_store_close(my);
    }
};

// UIFlag, filters and the chooser over the store's candidates.
TEST_F(CertSelect, FromTheStore)
{
    struct Case {
        const char *purpose, *type, *ui, *query;
        int32_t pick;  // the scripted user's choice, -1 cancels
        int32_t result;
        const char *selected;  // "" for none
        int32_t shown, shown_count;
    } cases[] = {
        {"Signature", "siganture", "no", nullptr, 0, 1, "", 0, -1},  // two candidates, no chooser
        {"Signature", "siganture", "no", "CN='SigB'", 0, 1, "SigB", 0, -1},
        {"Signature", "siganture", "default", nullptr, 1, 1, "SigB", 1, 2},
        {"Signature", "siganture", "default", "", 0, 1, "SigA", 1, 2},
        {"Signature", "siganture", "default", nullptr, -1, 1, "", 1, 2},
        {"Signature", "siganture", "default", "CN='Nobody'", 0, 1, "", 0, -1},
        {"Signature", "siganture", "default", "!CN='SigA'", 0, 1, "SigB", 0, -1},
        {"Signature", "siganture", "always", "CN='SigA'", 0, 1, "SigA", 1, 1},
        {"Signature", "siganture", "always", "CN='SigA'", -1, 1, "", 1, 1},
        {"Signature", "siganture", "always", "CN='Nobody'", 0, 1, "", 1, 0},
        {"Signature", nullptr, "default", nullptr, 2, 1, "Enc", 1, 3},
        {"Signature", "siganture", "default", "CN=", 0, -27, "", 0, -1},
        {"Signature", "siganture", "default", "CN='a' &&", 0, -27, "", 0, -1},
        {"Encrypt", "encrypt", "default", nullptr, 0, 1, "Enc", 0, -1},
        {"Encrypt", "encrypt", "no", "InValidity='True' && Algorithm='ECC'", 0, 1, "Enc", 0, -1},
        {"Encrypt", "encrypt", "no", "Algorithm='RSA'", 0, 1, "", 0, -1},
    };
    for (const Case &c : cases) {
        std::string purpose = store_purpose(std::string(R"(, "UIFlag": ")") + c.ui + "\"" +
                                            (c.type ? std::string(R"(, "Type": ")") + c.type + "\"" : ""));
        std::string config = std::string("{\"") + c.purpose + "\": " + purpose + "}";
        ASSERT_EQ(KestaPKICertSetSelectCertConfig(config.c_str()), 1) << config;
        kesta_test_chooser_script(c.pick);
        KESTA_PKI_CERT *out = reinterpret_cast<KESTA_PKI_CERT *>(1);
        EXPECT_EQ(KestaPKISelectCert(c.purpose, c.query, &out), c.result) << config << " " << (c.query ? c.query : "");
        EXPECT_EQ(common_name(out), c.selected) << config << " " << (c.query ? c.query : "");
        int32_t count = -2;
        EXPECT_EQ(kesta_test_chooser_shown(&count), c.shown) << config;
        EXPECT_EQ(count, c.shown_count) << config;
        KestaPKICertFreeCert(out);
    }
}

// Selections that cannot run, and the built-in settings.
TEST_F(CertSelect, RefusalsAndBuiltInSettings)
{
    KESTA_PKI_CERT *out = nullptr;
    EXPECT_EQ(KestaPKISelectCert("Signature", nullptr, nullptr), -1);
    EXPECT_EQ(KestaPKISelectCert("", nullptr, &out), -1);
    EXPECT_EQ(KestaPKISelectCert(nullptr, nullptr, &out), -1);

    const std::string config = std::string(R"({"Signature": )") + store_purpose("") +
                               R"(, "Machine": {"Method": "store", "Value": {"Type": "local machine", "Value": "my"}},)"
                               R"( "Bad": {"Method": "store", "Value": {"Type": "current user", "Value": "../my"}},)"
                               R"( "Mistyped": {"Method": "store", "HasPrivateKey": 1,)"
                               R"( "Value": {"Type": "current user", "Value": "my"}},)"
                               R"( "NoDevice": {"Method": "device", "Value": {"Type": 999, "SerialNumber": "none"}},)"
                               R"( "NoDefault": {"Method": "default",)"
                               R"( "Value": {"Type": "signature", "Location": "current user"}}})";
    ASSERT_EQ(KestaPKICertSetSelectCertConfig(config.c_str()), 1);
    struct Case {
        const char *purpose;
        int32_t result;
        const char *selected;
    } cases[] = {
        {"Unknown", 0, ""},
        {"signature", 0, ""},  // purpose names are exact
        {"Machine", 0, ""},
        {"Bad", 0, ""},
        {"Mistyped", 0, ""},
        {"NoDevice", 0, ""},
        {"NoDefault", 0, ""},
        // built in: "my" with a private key (none of these has one)
        {"Decrypt", 1, ""},
        // built in: the "others" store, which is empty here
        {"Encrypt", 1, ""},
    };
    for (const Case &c : cases) {
        kesta_test_chooser_script(0);
        out = reinterpret_cast<KESTA_PKI_CERT *>(1);
        EXPECT_EQ(KestaPKISelectCert(c.purpose, nullptr, &out), c.result) << c.purpose;
        EXPECT_EQ(common_name(out), c.selected) << c.purpose;
        EXPECT_EQ(kesta_test_chooser_shown(nullptr), 0) << c.purpose;
        KestaPKICertFreeCert(out);
    }
}

}  // namespace

namespace {

// A certificate that python-cryptography made to expire five minutes ago.
Bytes expired_certificate()
{
    const std::string path = kesta_test::temp_dir() + "/expired.der";
    kesta_test::run_ok({kesta_test::python(), "-c",
                        "import datetime, sys\n"
                        "from cryptography import x509\n"
                        "from cryptography.hazmat.primitives import hashes, serialization\n"
                        "from cryptography.hazmat.primitives.asymmetric import ec\n"
                        "from cryptography.x509.oid import NameOID\n"
                        "key = ec.generate_private_key(ec.SECP256R1())\n"
                        "now = datetime.datetime.now(datetime.timezone.utc)\n"
                        "name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, 'Expired')])\n"
                        "cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)\n"
                        "        .public_key(key.public_key()).serial_number(5)\n"
                        "        .not_valid_before(now - datetime.timedelta(days=1))\n"
                        "        .not_valid_after(now - datetime.timedelta(seconds=300))\n"
                        "        .sign(key, hashes.SHA256()))\n"
                        "open(sys.argv[1], 'wb').write(cert.public_bytes(serialization.Encoding.DER))\n",
                        path});
    return kesta_test::read_file(path);
}

// The validity filter with a tolerance in seconds.
TEST_F(CertSelect, ValidityTolerance)
{
    KESTA_PKI_CERT_STORE *work = kesta_cert_store_open(0, "work");
    ASSERT_NE(work, nullptr);
    Bytes der = expired_certificate();
    KESTA_PKI_CERT *expired = KestaPKICertNewCert(der.data(), int32_t(der.size()));
    ASSERT_NE(expired, nullptr);
    ASSERT_EQ(kesta_cert_store_addcert(work, expired), 1);
    KestaPKICertFreeCert(expired);
    ASSERT_EQ(kesta_cert_store_save(work), 1);
    kesta_cert_store_close(work);

    struct Case {
        const char *validity;
        const char *query;
        const char *selected;
    } cases[] = {
        {R"("InValidity": true, "TimeTolerance": 600)", "CN='Expired'", "Expired"},
        {R"("InValidity": true, "TimeTolerance": 120)", "CN='Expired'", ""},
        {R"("InValidity": true)", "CN='Expired'", ""},
        {R"("InValidity": true, "TimeTolerance": 0)", "CN='Expired'", ""},
        {R"("InValidity": false)", "CN='Expired'", "Expired"},
        {R"("InValidity": false, "TimeTolerance": 600)", "CN='Expired'", ""},
        {R"("InValidity": false)", "CN='SigA'", ""},
        {R"("InValidity": true, "TimeTolerance": 600)", "CN='SigA'", "SigA"},
        {R"("TimeTolerance": 600)", "CN='Expired'", "Expired"},  // no validity filter
    };
    for (const Case &c : cases) {
        std::string config =
            R"({"Signature": )" + store_purpose(std::string(R"(, "UIFlag": "no", )") + c.validity) + "}";
        ASSERT_EQ(KestaPKICertSetSelectCertConfig(config.c_str()), 1) << config;
        KESTA_PKI_CERT *out = nullptr;
        EXPECT_EQ(KestaPKISelectCert("Signature", c.query, &out), 1) << config;
        EXPECT_EQ(common_name(out), c.selected) << config << " " << c.query;
        KestaPKICertFreeCert(out);
    }
}

}  // namespace
