// SkfTokenDev against a token library whose answers are malformed: lengths
// longer than the buffer it was given (or than its own first answer), name
// lists without terminators, empty answers. The simulator's malformed-answer
// switch spoils one function at a time; every such answer must end as a
// failure of that call, never as a read past a buffer (the tests run under
// AddressSanitizer), seen through the device API and, where the device layer
// has checks of its own, at the driver's entry points.
#include "drivers/skf/skf_fixture.h"

#include "drivers/malformed_answers.h"

#include <kesta/cert.h>
#include <kesta/log.h>


namespace {

using kesta_test::Bytes;

const char *kUserPin = "12345678";

// What the driver's user sees of the token, one step at a time.
struct Seen {
    std::vector<std::string> devices;
    int32_t keypairs = -1;
    int32_t certificates = -1;
    int32_t certificate_rc = 0;
    int32_t sign_rc = 0;
    int32_t hash_rc = 0;
    Bytes digest;
    // The driver's own answer (rc, length) to a signature into 256 bytes.
    int32_t driver_sign_rc = 0, driver_sign_length = 0;
    std::string log;  // what the process log got meanwhile
};

std::string log_prefix() { return kesta_test::temp_dir() + "/skf-malformed"; }

// The lines logged since the last call (the log file is removed).
std::string take_log()
{
    std::string text;
    for (const auto &e : std::filesystem::directory_iterator(kesta_test::temp_dir())) {
        if (e.path().string().rfind(log_prefix() + ".", 0) != 0) continue;
        text += kesta_test::read_text(e.path().string());
        std::filesystem::remove(e.path());
    }
    return text;
}

std::string g_driver;  // the installed copy of the driver

void look_at_driver(Seen &s)
{
    kesta_test::DriverEntryPoints driver(g_driver);
    ASSERT_NE(driver.library, nullptr);
    const kesta_device_functions &fn = driver.fn;
    ASSERT_EQ(fn.DeviceInit(), 1);
    kesta_drv_devices *list = fn.DeviceGetAllDevices();
    kesta_drv_device *d = list && fn.DeviceGetDeviceCount(list) > 0 ? fn.DeviceGetDevice(list, 0) : nullptr;
    if (list) fn.DeviceFreeDevices(list);
    kesta_drv_keypair *k = d ? fn.DeviceGetKeypair(d, 0) : nullptr;
    if (k) {
        int32_t tries = 0;
        fn.DeviceVerifyPwd(d, KESTA_PKI_PIN_USER, kUserPin, &tries);
        std::vector<unsigned char> out(512);
        const unsigned char data[51] = {0x30, 0x31};
        s.driver_sign_rc = fn.DeviceSign(k, KESTA_PKI_DEVSIGN_RSA_PKCS1, nullptr, data, sizeof data, out.data(), 256,
                                         &s.driver_sign_length);
        fn.DeviceFreeKeypair(k);
    }
    if (d) fn.DeviceFreeDevice(d);
    fn.DeviceEnd();
}

Seen look_at_token()
{
    Seen s;
    s.devices = skftest::device_names();
    KESTA_PKI_DEVICE d = skftest::find("SN0001::APP1");
    if (!d) return s;
    s.keypairs = KestaPKICryptoGetKeypairCount(d);
    int32_t tries = 0;
    EXPECT_EQ(KestaPKICryptoVerifyPwd(d, KESTA_PKI_PIN_USER, kUserPin, &tries), 1);
    if (s.keypairs >= 1) {
        KESTA_PKI_KEYPAIR k = KestaPKICryptoGetKeypair(d, 0);
        s.certificates = KestaPKICryptoGetCertificateCount(k);
        KESTA_PKI_CERT *cert = nullptr;
        s.certificate_rc = KestaPKICryptoGetCertificate(k, 0, &cert);
        KestaPKICertFreeCert(cert);
        unsigned char digest[32] = {9};
        unsigned char *sig = nullptr;
        int32_t n = 0;
        s.sign_rc = KestaPKICryptoSignHash(k, KESTA_PKI_SIGNALG_SHA256_RSA, nullptr, digest, 32, &sig, &n);
        KestaPKICryptoFreeMemory(sig);
        KestaPKICryptoFreeKeypair(k);
    }
    KESTA_PKI_HASH h = KestaPKICryptoNewHash(d, KESTA_PKI_HASH_SM3);
    if (h) {
        unsigned char *out = nullptr;
        int32_t n = 0;
        KestaPKICryptoHashUpdate(h, reinterpret_cast<const unsigned char *>("abc"), 3);
        s.hash_rc = KestaPKICryptoHashFinal(h, &out, &n);
        if (s.hash_rc == 1) s.digest.assign(out, out + n);
        KestaPKICryptoFreeMemory(out);
        KestaPKICryptoFreeHash(h);
    }
    KestaPKICryptoFreeDevice(d);
    look_at_driver(s);
    return s;
}

Seen look()
{
    Seen s = look_at_token();
    s.log = take_log();
    return s;
}

class Malformed : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::remove_all(devtest::root() + "/skf");
        token = std::make_unique<kesta_test::SkfToken>("token-one");
        token->set({{"serial", "SN0001"}, {"label", "malformed answers"}});
        token->add_app("APP1", "ADMIN-PIN", kUserPin, 10);
        token->add_container("APP1", "rsa");
        std::string pem = kesta_test::openssl_rsa_key(2048);
        token->put_key("APP1", "rsa", true, pem);
        token->put_cert("APP1", "rsa", true, kesta_test::openssl_self_signed(pem, "malformed answers"));
        g_driver = skftest::install(KESTA_SKF_SIM, {devtest::dword("HasSM3", 1)});
        ASSERT_EQ(kesta_log_configure(log_prefix().c_str()), 1);
    }
    void TearDown() override
    {
        kesta_test::spoil_answers("");
        kesta_log_close();
    }
    std::unique_ptr<kesta_test::SkfToken> token;
};

using Case = kesta_test::MalformedCase<Seen>;

const Case kCases[] = {
    // Name lists: a size beyond the buffer given is never read; the list
    // is asked for again into a buffer of that size, and only what the
    // library wrote there is read.
    {"SKF_EnumDev longer 1024",
     [](const Seen &s) { EXPECT_EQ(s.devices, std::vector<std::string>{"SN0001::APP1"}); }},
    {"SKF_EnumDev unterminated", [](const Seen &s) { EXPECT_TRUE(s.devices.empty()); }},
    {"SKF_EnumDev empty", [](const Seen &s) { EXPECT_TRUE(s.devices.empty()); }},
    {"SKF_EnumApplication longer 1024",
     [](const Seen &s) { EXPECT_EQ(s.devices, std::vector<std::string>{"SN0001::APP1"}); }},
    {"SKF_EnumContainer longer 4096",
     [](const Seen &s) {
         EXPECT_EQ(s.keypairs, 1);
         EXPECT_EQ(s.certificate_rc, 1);
     }},
    // A list beyond 64 KiB is not asked for again: no names (a failed
    // application list is a token without applications), and a warning in
    // the log says which list.
    {"SKF_EnumDev longer 70000",
     [](const Seen &s) {
         EXPECT_TRUE(s.devices.empty());
         EXPECT_NE(s.log.find("WARNING"), std::string::npos) << s.log;
         EXPECT_NE(s.log.find("token list"), std::string::npos) << s.log;
     }},
    {"SKF_EnumApplication longer 70000",
     [](const Seen &s) {
         EXPECT_EQ(s.devices, std::vector<std::string>{"SN0001"});
         EXPECT_NE(s.log.find("application list"), std::string::npos) << s.log;
     }},
    {"SKF_EnumContainer longer 4294900000",
     [](const Seen &s) {
         EXPECT_EQ(s.keypairs, 0);
         EXPECT_NE(s.log.find("container list"), std::string::npos) << s.log;
     }},
    {"SKF_ExportPublicKey longer 4", [](const Seen &s) { EXPECT_EQ(s.keypairs, 0); }},
    // The certificate: the second answer may not be longer than the
    // first, nor empty.
    {"SKF_ExportCertificate longer 66007",
     [](const Seen &s) {
         EXPECT_EQ(s.certificates, 0);
         EXPECT_NE(s.certificate_rc, 1);
     }},
    {"SKF_ExportCertificate empty",
     [](const Seen &s) {
         EXPECT_EQ(s.certificates, 0);
         EXPECT_NE(s.certificate_rc, 1);
     }},
    {"SKF_ExportCertificate zero", [](const Seen &s) { EXPECT_NE(s.certificate_rc, 1); }},
    {"SKF_RSASignData longer 16",
     [](const Seen &s) {
         EXPECT_NE(s.sign_rc, 1);
         EXPECT_NE(s.driver_sign_rc, 1);
     }},
    {"SKF_RSASignData empty",
     [](const Seen &s) {
         EXPECT_NE(s.sign_rc, 1);
         EXPECT_NE(s.driver_sign_rc, 1);
     }},
    {"SKF_DigestFinal longer 4", [](const Seen &s) { EXPECT_NE(s.hash_rc, 1); }},
    {"SKF_DigestFinal empty", [](const Seen &s) { EXPECT_NE(s.hash_rc, 1); }},
};

TEST_F(Malformed, ASoundLibraryShowsTheWholeToken)
{
    // The token as the tests see it without the switch; SM3("abc") of GB/T 32905 A.1.
    Seen sound = look();
    ASSERT_EQ(sound.devices, std::vector<std::string>{"SN0001::APP1"});
    ASSERT_EQ(sound.keypairs, 1);
    ASSERT_EQ(sound.certificates, 1);
    ASSERT_EQ(sound.certificate_rc, 1);
    ASSERT_EQ(sound.sign_rc, 1);
    ASSERT_EQ(sound.hash_rc, 1);
    ASSERT_EQ(kesta_test::to_hex(sound.digest), "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
    EXPECT_EQ(sound.driver_sign_rc, 1);
    EXPECT_EQ(sound.driver_sign_length, 256);
    EXPECT_EQ(sound.log, "");
}

class MalformedAnswer : public Malformed, public ::testing::WithParamInterface<Case> {};

TEST_P(MalformedAnswer, FailsTheCallWithoutReadingPastABuffer)
{
    kesta_test::check_spoiled(GetParam(), look);
    // Healed, the same token reads as before.
    Seen again = look();
    EXPECT_EQ(again.certificate_rc, 1);
    EXPECT_EQ(again.sign_rc, 1);
}

INSTANTIATE_TEST_SUITE_P(Answers, MalformedAnswer, ::testing::ValuesIn(kCases), kesta_test::MalformedCaseName());

}  // namespace
