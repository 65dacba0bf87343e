// CspTokenDev against a vendor library whose answers are malformed: lengths
// longer than the buffer it was given, text without its terminator, empty
// answers, sizes announced far beyond what such an answer can be. The simulator's malformed-answer switch spoils one function at a
// time; every such answer must end as a failure of the call (or a shorter,
// terminated text), never as a read past a buffer (the tests run under
// AddressSanitizer), seen through the device API and, where the device layer
// has checks of its own, at the driver's entry points.
#include "csp_fixture.h"

#include "drivers/malformed_answers.h"

#include <kesta/cert.h>


using namespace csptest;

namespace {

// The devices of the entry; the list may be absent when the readers cannot
// be listed.
std::vector<KESTA_PKI_DEVICE> listed()
{
    std::vector<KESTA_PKI_DEVICE> out;
    KESTA_PKI_DEVICE_LIST list =
        KestaPKICryptoGetAllDevices(kType, KESTA_PKI_DEVFLAG_NO_UI | KESTA_PKI_DEVFLAG_NO_PIN_CACHE);
    for (int32_t i = 0; list && i < KestaPKICryptoGetDeviceCount(list); ++i)
        out.push_back(KestaPKICryptoGetDevice(list, i));
    KestaPKICryptoFreeDevices(list);
    return out;
}

class Malformed : public CspDriverTest {
protected:
    void SetUp() override
    {
        CspDriverTest::SetUp();
        std::string dir = kesta_test::temp_dir();
        kesta_test::run_ok({"openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", dir + "/m.key",
                            "-subj", "/CN=malformed answers", "-days", "30", "-outform", "DER", "-out",
                            dir + "/m.der"});
        put_container("Reader 1", "keys", 0x30003, kesta_test::read_file(dir + "/m.der"));
        KESTA_PKI_DEVICE d = first();
        login(d);
        const unsigned char everyone[4] = {0x04, 0x07, 0x00, 0x00};
        ASSERT_EQ(KestaPKICryptoCreateData(d, "notes", everyone, 64), 1);
        Bytes text(64, 'n');
        ASSERT_EQ(KestaPKICryptoWriteData(d, "notes", text.data(), 64), 1);
        free_all(open);
    }
    void TearDown() override
    {
        kesta_test::spoil_answers("");
        CspDriverTest::TearDown();
    }
};

// What the driver's user sees of the token, one step at a time.
struct Seen {
    size_t devices = 0;
    int32_t label_rc = 0;
    std::string label;
    int32_t keypairs = 0;
    int32_t public_key_rc = 0;
    int32_t certificate_rc = 0;
    int32_t sign_rc = 0;
    int32_t decrypt_rc = 0;
    int32_t read_rc = 0;
    int32_t read_length = 0;
    // The size query of the data file (no buffer).
    int32_t read_query_rc = 0, read_query_length = 0;
    // The driver's own answers (rc, length) for 128-byte buffers.
    int32_t driver_sign_rc = 0, driver_sign_length = 0;
    int32_t driver_decrypt_rc = 0, driver_decrypt_length = 0;
    int32_t driver_cert_rc = 0, driver_cert_length = 0;
    int32_t driver_public_key_rc = 0;
};

// What the driver answers by itself: a signature, a raw decryption, the
// certificate into a buffer of its queried size, the public key.
void look_at_driver(Seen &s)
{
    kesta_test::DriverEntryPoints driver(KESTA_CSP_DRIVER);
    ASSERT_NE(driver.library, nullptr);
    const kesta_device_functions &fn = driver.fn;
    kesta_drv_devices *list = fn.DeviceGetAllDevices();
    kesta_drv_device *d = list && fn.DeviceGetDeviceCount(list) > 0 ? fn.DeviceGetDevice(list, 0) : nullptr;
    if (list) fn.DeviceFreeDevices(list);
    if (!d) return;
    int32_t tries = 0;
    fn.DeviceVerifyPwd(d, 1, kUserPin, &tries);
    if (fn.DeviceGetKeypairCount(d) == 2) {
        kesta_drv_keypair *exchange = fn.DeviceGetKeypair(d, 0), *signature = fn.DeviceGetKeypair(d, 1);
        std::vector<unsigned char> out(4096);
        const unsigned char data[35] = {0x30, 0x21};
        s.driver_sign_rc = fn.DeviceSign(signature, KESTA_PKI_DEVSIGN_RSA_PKCS1, nullptr, data, sizeof data, out.data(),
                                         128, &s.driver_sign_length);
        std::vector<unsigned char> block(128, 0x11);
        block[0] = 0;
        s.driver_decrypt_rc = fn.DevicePrivateKeyDecrypt(exchange, KESTA_PKI_ENC_RSA_RAW, nullptr, block.data(), 128,
                                                         out.data(), 128, &s.driver_decrypt_length);
        int32_t size = 0;
        if (fn.DeviceGetCertificate(signature, 0, nullptr, 0, &size) == 1 && size > 0 && size <= int32_t(out.size()))
            s.driver_cert_rc = fn.DeviceGetCertificate(signature, 0, out.data(), size, &s.driver_cert_length);
        kesta_drv_publickey *pub = fn.DeviceGetPublicKeyFromKeypair(signature);
        int32_t n = 0;
        s.driver_public_key_rc = fn.DeviceExportPublicKey(pub, out.data(), int32_t(out.size()), &n);
        fn.DeviceFreePublicKey(pub);
        fn.DeviceFreeKeypair(exchange);
        fn.DeviceFreeKeypair(signature);
    }
    fn.DeviceFreeDevice(d);
}

Seen look()
{
    Seen s;
    std::vector<KESTA_PKI_DEVICE> list = listed();
    s.devices = list.size();
    if (list.empty()) return s;
    KESTA_PKI_DEVICE d = list[0];
    char *label = nullptr;
    s.label_rc = KestaPKICryptoGetLabel(d, &label);
    if (s.label_rc == 1 && label) s.label = label;
    KestaPKICryptoFreeMemory(label);
    s.keypairs = KestaPKICryptoGetKeypairCount(d);
    int32_t tries = 0;
    EXPECT_EQ(KestaPKICryptoVerifyPwd(d, 1, kUserPin, &tries), 1);
    if (s.keypairs == 2) {
        KESTA_PKI_KEYPAIR exchange = KestaPKICryptoGetKeypair(d, 0), signature = KestaPKICryptoGetKeypair(d, 1);
        KESTA_PKI_PUBLICKEY pub = KestaPKICryptoGetPublicKeyFromKeypair(signature);
        unsigned char *der = nullptr;
        int32_t n = 0;
        s.public_key_rc = KestaPKICryptoGetSubjectPublicKeyInfoEncode(pub, &der, &n);
        KestaPKICryptoFreeMemory(der);
        KestaPKICryptoFreePublicKey(pub);
        KESTA_PKI_CERT *cert = nullptr;
        s.certificate_rc = KestaPKICryptoGetCertificate(signature, 0, &cert);
        KestaPKICertFreeCert(cert);
        unsigned char digest[20] = {7};
        unsigned char *sig = nullptr;
        s.sign_rc = KestaPKICryptoSignHash(signature, KESTA_PKI_SIGNALG_SHA1_RSA, nullptr, digest, 20, &sig, &n);
        KestaPKICryptoFreeMemory(sig);
        Bytes block(128, 0x11);
        block[0] = 0;  // below every 1,024-bit modulus
        unsigned char *plain = nullptr;
        s.decrypt_rc = KestaPKICryptoPrivateKeyDecrypt(exchange, KESTA_PKI_ENC_RSA_RAW, nullptr, block.data(), 128,
                                                       &plain, &n);
        KestaPKICryptoFreeMemory(plain);
        KestaPKICryptoFreeKeypair(exchange);
        KestaPKICryptoFreeKeypair(signature);
    }
    unsigned char buffer[64];
    s.read_rc = KestaPKICryptoReadData(d, "notes", buffer, sizeof buffer, &s.read_length);
    s.read_query_rc = KestaPKICryptoReadData(d, "notes", nullptr, 0, &s.read_query_length);
    for (auto *x : list) KestaPKICryptoFreeDevice(x);
    look_at_driver(s);
    return s;
}

using Case = kesta_test::MalformedCase<Seen>;

const Case kCases[] = {
    // The reader list: a longer second answer than the first is no list.
    {"HSListReaders longer 9", [](const Seen &s) { EXPECT_EQ(s.devices, 0u); }},
    {"HSListReaders unterminated", [](const Seen &s) { EXPECT_EQ(s.devices, 0u); }},
    {"HSListReaders zero", [](const Seen &s) { EXPECT_EQ(s.devices, 0u); }},
    // The label: read within the buffer given, or not at all.
    {"HSReadLabel unterminated",
     [](const Seen &s) {
         ASSERT_EQ(s.devices, 1u);
         EXPECT_LE(s.label.size(), 8u);
         EXPECT_EQ(s.label.substr(0, 7), "Token A");
     }},
    {"HSReadLabel longer 5",
     [](const Seen &s) {
         ASSERT_EQ(s.devices, 1u);
         EXPECT_NE(s.label_rc, 1);
     }},
    {"HSReadLabel zero", [](const Seen &s) { EXPECT_NE(s.label_rc, 1); }},
    // The container list: a size beyond its buffer leaves the table unread.
    {"HSListContainers longer 4095",
     [](const Seen &s) {
         ASSERT_EQ(s.devices, 1u);
         EXPECT_LE(s.keypairs, 0);
     }},
    {"HSExportRSAPubKey longer 8", [](const Seen &s) { EXPECT_NE(s.public_key_rc, 1); }},
    {"HSExportRSAPubKey zero",
     [](const Seen &s) {
         EXPECT_NE(s.public_key_rc, 1);
         EXPECT_NE(s.driver_public_key_rc, 1);
     }},
    {"HSReadCert longer 8",
     [](const Seen &s) {
         EXPECT_NE(s.certificate_rc, 1);
         EXPECT_NE(s.driver_cert_rc, 1);
     }},
    {"HSReadCert empty",
     [](const Seen &s) {
         EXPECT_NE(s.certificate_rc, 1);
         EXPECT_NE(s.driver_cert_rc, 1);
     }},
    {"HSRSASign longer 16",
     [](const Seen &s) {
         EXPECT_NE(s.sign_rc, 1);
         EXPECT_NE(s.driver_sign_rc, 1);
     }},
    {"HSRSASign empty", [](const Seen &s) { EXPECT_NE(s.sign_rc, 1); }},
    {"HSRSADecrypt longer 16",
     [](const Seen &s) {
         EXPECT_NE(s.decrypt_rc, 1);
         EXPECT_NE(s.driver_decrypt_rc, 1);
     }},
    {"HSReadFile longer 8",
     [](const Seen &s) {
         EXPECT_NE(s.read_rc, 1);
         EXPECT_LE(s.read_length, 64);
     }},
    // Announced sizes beyond what such an answer can be: the call fails
    // before anything of that size is allocated (4 GiB, 2 GiB, and sizes
    // small enough to be allocated, which must fail all the same).
    {"HSListReaders query 4294967295", [](const Seen &s) { EXPECT_EQ(s.devices, 0u); }},
    {"HSListReaders query 1048576", [](const Seen &s) { EXPECT_EQ(s.devices, 0u); }},
    {"HSReadLabel query 4294967295",
     [](const Seen &s) {
         ASSERT_EQ(s.devices, 1u);
         EXPECT_NE(s.label_rc, 1);
         EXPECT_EQ(s.sign_rc, 1);
     }},
    {"HSReadLabel query 65536",
     [](const Seen &s) {
         ASSERT_EQ(s.devices, 1u);
         EXPECT_NE(s.label_rc, 1);
     }},
    {"HSExportRSAPubKey query 4294967295",
     [](const Seen &s) {
         EXPECT_NE(s.public_key_rc, 1);
         EXPECT_NE(s.driver_public_key_rc, 1);
     }},
    {"HSExportRSAPubKey query 65536",
     [](const Seen &s) {
         EXPECT_NE(s.public_key_rc, 1);
         EXPECT_NE(s.driver_public_key_rc, 1);
     }},
    {"HSReadCert query 2147483647", [](const Seen &s) { EXPECT_NE(s.certificate_rc, 1); }},
    {"HSReadCert query 1048576", [](const Seen &s) { EXPECT_NE(s.certificate_rc, 1); }},
    {"HSGetFileSize query 4294967295",
     [](const Seen &s) {
         EXPECT_NE(s.read_query_rc, 1);
         EXPECT_NE(s.read_rc, 1);
     }},
    {"HSGetFileSize query 2147483648", [](const Seen &s) { EXPECT_NE(s.read_query_rc, 1); }},
};

TEST_F(Malformed, ASoundLibraryShowsTheWholeToken)
{
    // The token as the tests see it without the switch.
    Seen sound = look();
    ASSERT_EQ(sound.devices, 1u);
    ASSERT_EQ(sound.label, "Token A");
    ASSERT_EQ(sound.keypairs, 2);
    ASSERT_EQ(sound.public_key_rc, 1);
    ASSERT_EQ(sound.certificate_rc, 1);
    ASSERT_EQ(sound.sign_rc, 1);
    ASSERT_EQ(sound.decrypt_rc, 1);
    ASSERT_EQ(sound.read_rc, 1);
    ASSERT_EQ(sound.read_length, 64);
    ASSERT_EQ(sound.read_query_rc, 1);
    ASSERT_EQ(sound.read_query_length, 64);
    EXPECT_EQ(sound.driver_sign_rc, 1);
    EXPECT_EQ(sound.driver_sign_length, 128);
    EXPECT_EQ(sound.driver_decrypt_rc, 1);
    EXPECT_EQ(sound.driver_decrypt_length, 128);
    EXPECT_EQ(sound.driver_cert_rc, 1);
    EXPECT_EQ(sound.driver_public_key_rc, 1);
}

class MalformedAnswer : public Malformed, public ::testing::WithParamInterface<Case> {};

TEST_P(MalformedAnswer, FailsTheCallWithoutReadingPastABuffer)
{
    kesta_test::check_spoiled(GetParam(), look);
    // Healed, the same token reads as before.
    Seen again = look();
    EXPECT_EQ(again.label, "Token A");
    EXPECT_EQ(again.sign_rc, 1);
}

INSTANTIATE_TEST_SUITE_P(Answers, MalformedAnswer, ::testing::ValuesIn(kCases), kesta_test::MalformedCaseName());

}  // namespace
