// CspTokenDev's entry points called directly, for what the device layer
// filters before it reaches the driver: the exported set, the limits of the
// entry points, and the key-provider record the library never asks for.
#include "csp_fixture.h"

#include <dlfcn.h>

#include <set>

using namespace csptest;

namespace {

// The contract's entry points the driver leaves out: hashes, MACs, device
// search, key-pair deletion and export, key agreement, certificate deletion
// and addition, the second support query, key import into a cipher and hash
// duplication.
const std::set<std::string> kAbsent = {
    "DeviceFindDevice",          "DeviceDeleteKeypair",         "DeviceExportKeypair",     "DeviceKeyAgreement",
    "DeviceDeleteCertificate",   "DeviceAddCertificate",        "DeviceIsSupportedAlgorithm2",
    "DeviceImportKeyAndNewCipher", "DeviceDuplicateHash",       "DeviceNewHash",           "DeviceHashUpdate",
    "DeviceHashFinal",           "DeviceFreeHash",              "DeviceNewMac",            "DeviceMacUpdate",
    "DeviceMacFinal",            "DeviceFreeMac"};

// Calls the driver library's entry points directly through dlsym, bypassing the device layer, on
// the tokA token of CspDriverTest. Each test starts with fn bound, DeviceInit done and dev as the
// sole device of a fresh list.
class CspContract : public CspDriverTest {
protected:
    void SetUp() override
    {
        CspDriverTest::SetUp();
        lib = devtest::open_driver(KESTA_CSP_DRIVER);
        ASSERT_NE(lib, nullptr) << dlerror();
// Each entry point of KESTA_DEVICE_ENTRY_POINTS is looked up under its own name. A name the
// library does not export leaves its slot null, since fn is value-initialised, and
// ExportsExactlyTheDriversEntryPoints counts on that.
#define KESTA_BIND_(slot, set, result, name, args) fn.name = reinterpret_cast<kesta_##name##_fn>(dlsym(lib, #name));
        KESTA_DEVICE_ENTRY_POINTS(KESTA_BIND_)
#undef KESTA_BIND_
        ASSERT_EQ(fn.DeviceInit(), 1);
        list = fn.DeviceGetAllDevices();
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(fn.DeviceGetDeviceCount(list), 1);  // the empty reader gives none
        dev = fn.DeviceGetDevice(list, 0);
    }
    void TearDown() override
    {
        // The driver's objects are freed and DeviceEnd is called before dlclose, because fn points
        // into the library. The base TearDown runs last, once the library is gone.
        if (dev) fn.DeviceFreeDevice(dev);
        if (list) fn.DeviceFreeDevices(list);
        fn.DeviceEnd();
        dlclose(lib);
        CspDriverTest::TearDown();
    }
    // A container with the keys given by its parameter bits; the devices are read afresh.
    void provision(const char *container, uint32_t param)
    {
        // The container is written through the vendor library, outside the driver, so the old dev
        // and list are let go and the devices are listed again. The count is not checked here and
        // the new dev is again index 0. Each certificate the bits ask for is written as the two
        // bytes {0x30, 0x00}.
        put_container("Reader 1", container, param, Bytes{0x30, 0x00});
        fn.DeviceFreeDevice(dev);
        fn.DeviceFreeDevices(list);
        list = fn.DeviceGetAllDevices();
        dev = fn.DeviceGetDevice(list, 0);
    }
    void* lib = nullptr;
    kesta_device_functions fn{};
    kesta_drv_devices *list = nullptr;
    kesta_drv_device *dev = nullptr;
};

TEST_F(CspContract, ExportsExactlyTheDriversEntryPoints)
{
    // Together with the 17 names of kAbsent, these expectations all hold only when
    // KESTA_DEVICE_ENTRY_POINTS has 65 names, 48 of them bound.
    int present = 0;
#define KESTA_CHECK_(slot, set, result, name, args)                                          \
    EXPECT_EQ(fn.name != nullptr, !kAbsent.count(#name)) << #name;                           \
    present += fn.name != nullptr;
    KESTA_DEVICE_ENTRY_POINTS(KESTA_CHECK_)
#undef KESTA_CHECK_
    EXPECT_EQ(present, 48);
    // No other name of the driver's own reaches the outside.
    std::string out = kesta_test::run_ok({"nm", "-D", "--defined-only", KESTA_CSP_DRIVER});
    // nm prints each defined dynamic symbol after a space, so each " Device" found is one exported
    // name starting with Device. pos steps one past each match so the search goes on. 48 matches
    // mean the library exports no Device name beyond the bound entry points.
    size_t device_names = 0, pos = 0;
    while ((pos = out.find(" Device", pos)) != std::string::npos) ++device_names, ++pos;
    EXPECT_EQ(device_names, 48u);
    // No exported name begins with HS, the prefix of the vendor library's functions that the
    // fixture calls.
    EXPECT_EQ(out.find(" HS"), std::string::npos);
}

TEST_F(CspContract, SerialNumberBuffer)
{
    // kSerialA's 8 bytes print as 16 upper-case hex digits, so the size query with no buffer gives
    // 17, counting the terminator. A 16-byte buffer is refused with -4, and the needed size is
    // still reported.
    char buf[32];
    int32_t n = 0;
    EXPECT_EQ(fn.DeviceGetSerialNumber(dev, nullptr, 0, &n), 1);
    EXPECT_EQ(n, 17);
    EXPECT_EQ(fn.DeviceGetSerialNumber(dev, buf, 16, &n), -4);
    EXPECT_EQ(n, 17);
    ASSERT_EQ(fn.DeviceGetSerialNumber(dev, buf, 17, &n), 1);
    EXPECT_STREQ(buf, "01020A0B0C0D0E0F");
    EXPECT_EQ(fn.DeviceGetSerialNumber(nullptr, buf, 17, &n), -2);
}

TEST_F(CspContract, PinTypesAndArguments)
{
    // Type 3 is refused with 0, and so is a null PIN on verify, while unlock gives -1 for a null
    // PIN and -9 for type 2. A null device gives -2, as in the serial test.
    int32_t tries = 7;
    EXPECT_EQ(fn.DeviceVerifyPwd(dev, 3, kUserPin, &tries), 0);
    EXPECT_EQ(fn.DeviceVerifyPwd(dev, 1, nullptr, &tries), 0);
    EXPECT_EQ(fn.DeviceVerifyPwd(nullptr, 1, kUserPin, &tries), -2);
    EXPECT_EQ(fn.DeviceUnlockPwd(dev, 2, kSoPin, "1111", &tries), -9);
    EXPECT_EQ(fn.DeviceUnlockPwd(dev, 1, nullptr, "1111", &tries), -1);
    EXPECT_EQ(fn.DeviceGetPwdRetryNum(dev, 3, &tries), 0);
    // The 3 equals the last argument make_token got in SetUp. After one wrong PIN,
    // GateDecidesBeforeTheToken sees 2.
    ASSERT_EQ(fn.DeviceGetPwdRetryNum(dev, 2, &tries), 1);
    EXPECT_EQ(tries, 3);
}

// The driver itself turns away private-key work after a wrong PIN or the
// officer's log-in, before the token is asked (a token call would fail
// here as a broken transport, 0).
TEST_F(CspContract, GateDecidesBeforeTheToken)
{
    // Only a signature key (0x10000) is made, so index 0 is that key. With HSRSASign broken in the
    // simulator, a result of 0 means the driver passed the call on to the token, and -8 means it
    // stopped the call itself.
    provision("g", 0x10000);
    kesta_drv_keypair *kp = fn.DeviceGetKeypair(dev, 0);
    ASSERT_NE(kp, nullptr);
    unsigned char data[20] = {}, out[128];
    int32_t n = 0, tries = 0;
    break_function("tokA", "HSRSASign");
    ASSERT_EQ(fn.DeviceVerifyPwd(dev, 1, kUserPin, &tries), 1);
    EXPECT_EQ(fn.DeviceSign(kp, 256, nullptr, data, 20, out, 128, &n), 0);  // reached the token
    // A wrong user PIN gives -5 and leaves 2 of 3 tries. The earlier successful log-in no longer
    // lets signing through.
    EXPECT_EQ(fn.DeviceVerifyPwd(dev, 1, "0000", &tries), -5);
    EXPECT_EQ(tries, 2);
    EXPECT_EQ(fn.DeviceSign(kp, 256, nullptr, data, 20, out, 128, &n), -8);
    ASSERT_EQ(fn.DeviceVerifyPwd(dev, 1, kUserPin, &tries), 1);
    // A user log-in followed by the officer's still gates signing, key generation and certificate
    // update with -8.
    ASSERT_EQ(fn.DeviceVerifyPwd(dev, 2, kSoPin, &tries), 1);
    EXPECT_EQ(fn.DeviceSign(kp, 256, nullptr, data, 20, out, 128, &n), -8);
    kesta_drv_keypair *gen = nullptr;
    EXPECT_EQ(fn.DeviceGenerateKeypair(dev, 1, 1024, nullptr, 1, "g", &gen), -8);
    EXPECT_EQ(fn.DeviceUpdateCertificate(kp, data, 20), -8);
    // An empty name ends the break on tokA.
    break_function("tokA", "");
    fn.DeviceFreeKeypair(kp);
}

TEST_F(CspContract, KeyPairTableFromContainerBits)
{
    // 0x30003 gives both keys and both certificates, 0x10001 both keys without certificates, and
    // 0x1 the exchange key alone: 2 + 2 + 1 = 5 key pairs.
    provision("both", 0x30003);
    provision("nocerts", 0x10001);
    provision("exonly", 0x1);
    ASSERT_EQ(fn.DeviceGetKeypairCount(dev), 5);
    struct Row {
        const char *label;
        int32_t type;
        int32_t certificates;
    } rows[] = {{"both", 1, 1}, {"both", 2, 1}, {"exonly", 1, 0}, {"nocerts", 1, 0}, {"nocerts", 2, 0}};
    for (int32_t i = 0; i < 5; ++i) {
        kesta_drv_keypair *kp = fn.DeviceGetKeypair(dev, i);
        ASSERT_NE(kp, nullptr);
        char label[64];
        int32_t n = 0;
        ASSERT_EQ(fn.DeviceGetKeypairLabel(kp, label, sizeof label, &n), 1);
        EXPECT_STREQ(label, rows[i].label);
        // The length counts the terminator, so "both" gives 5.
        EXPECT_EQ(n, int32_t(std::strlen(rows[i].label) + 1));
        EXPECT_EQ(fn.DeviceGetKeypairType(kp), rows[i].type) << i;
        EXPECT_EQ(fn.DeviceGetCertificateCount(kp), rows[i].certificates) << i;
        EXPECT_EQ(fn.DeviceGetKeypairBits(kp), 1024);
        EXPECT_EQ(fn.DeviceGetKeypairAlgorithm(kp), 1);
        fn.DeviceFreeKeypair(kp);
    }
    // Index 5, one past the last, gives null.
    EXPECT_EQ(fn.DeviceGetKeypair(dev, 5), nullptr);
    // The lookup asks the container only: a signature key pair of a
    // container with an exchange key alone is still handed out.
    kesta_drv_keypair *kp = nullptr;
    ASSERT_EQ(fn.DeviceFindKeypair(dev, 2, "exonly", &kp), 1);
    EXPECT_EQ(fn.DeviceGetKeypairType(kp), 2);
    fn.DeviceFreeKeypair(kp);
    EXPECT_EQ(fn.DeviceFindKeypair(dev, 1, "missing", &kp), 0);
    EXPECT_EQ(kp, nullptr);
}

TEST_F(CspContract, RsaLimits)
{
    provision("k", 0x10001);
    // With 0x10001, index 0 is the exchange key and index 1 the signature key.
    kesta_drv_keypair *sig = fn.DeviceGetKeypair(dev, 1), *ex = fn.DeviceGetKeypair(dev, 0);
    ASSERT_NE(sig, nullptr);
    unsigned char data[128] = {1}, out[128];
    int32_t n = 0;
    // Before log-in a signature is refused with -8, yet the size query with no buffer is answered
    // with 128, the size for the 1024-bit key.
    EXPECT_EQ(fn.DeviceSign(sig, 256, nullptr, data, 20, out, 128, &n), -8);
    ASSERT_EQ(fn.DeviceSign(sig, 256, nullptr, data, 20, nullptr, 0, &n), 1);
    EXPECT_EQ(n, 128);
    int32_t tries;
    ASSERT_EQ(fn.DeviceVerifyPwd(dev, 1, kUserPin, &tries), 1);
    struct Case {
        int32_t algorithm, length, capacity, result;
    } cases[] = {{256, 118, 128, 0}, {256, 117, 127, -4}, {512, 20, 128, -9}, {768, 127, 128, 0}, {256, 20, 128, 1}};
    for (const Case &c : cases)
        EXPECT_EQ(fn.DeviceSign(sig, c.algorithm, nullptr, data, c.length, out, c.capacity, &n), c.result)
            << c.algorithm << " " << c.length;
    kesta_drv_publickey *pub = fn.DeviceGetPublicKeyFromKeypair(sig);
    // A signature length of 127 fails, the full 128 verifies, and one flipped bit in the data
    // fails again.
    EXPECT_EQ(fn.DeviceVerify(pub, 256, nullptr, data, 20, out, 127), 0);
    EXPECT_EQ(fn.DeviceVerify(pub, 256, nullptr, data, 20, out, 128), 1);
    data[0] ^= 1;
    EXPECT_EQ(fn.DeviceVerify(pub, 256, nullptr, data, 20, out, 128), 0);
    fn.DeviceFreePublicKey(pub);
    EXPECT_EQ(fn.DevicePrivateKeyDecrypt(ex, 16, nullptr, data, 64, out, 128, &n), -4);
    EXPECT_EQ(fn.DevicePrivateKeyDecrypt(ex, 32, nullptr, data, 128, out, 128, &n), -9);
    kesta_drv_keypair *gen = nullptr;
    // After log-in a 2048-bit request fails with 0, not the gate's -8, and hands out no key pair.
    EXPECT_EQ(fn.DeviceGenerateKeypair(dev, 1, 2048, nullptr, 2, "g", &gen), 0);
    EXPECT_EQ(gen, nullptr);
    fn.DeviceFreeKeypair(sig);
    fn.DeviceFreeKeypair(ex);
}

// Raw signatures (the token's mode 3, which the library uses only on tokens
// without PKCS #1 signing) and key pairs imported without a label.
TEST_F(CspContract, RawSignatureAndUnlabelledImport)
{
    int32_t tries;
    ASSERT_EQ(fn.DeviceVerifyPwd(dev, 1, kUserPin, &tries), 1);
    RsaKey key = openssl_rsa("unlabelled");
    Bytes blob = keypair_blob(key.pem);
    kesta_drv_keypair *kp = nullptr;
    // The fixture's token has no containers, so this import makes the only key pair. Import mode 3
    // yields a key pair of type 2.
    ASSERT_EQ(fn.DeviceImportKeypair(dev, blob.data(), int32_t(blob.size()), 3, nullptr, &kp), 1);
    EXPECT_EQ(fn.DeviceGetKeypairType(kp), 2);
    char label[64];
    int32_t n = 0;
    ASSERT_EQ(fn.DeviceGetKeypairLabel(kp, label, sizeof label, &n), 1);
    // With no label given, the driver makes one of 18 characters, 19 with the terminator, whose
    // last four from offset 14 are SIGN.
    EXPECT_EQ(n, 19);
    EXPECT_EQ(std::string(label + 14), "SIGN");
    EXPECT_EQ(fn.DeviceGetKeypairCount(dev), 1);

    Bytes block(128);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i * 5 + 3);
    // A first byte of 0 keeps the 128-byte block below any 1,024-bit modulus, whose top bit is
    // set, so the raw operation takes the block whole.
    block[0] = 0;
    unsigned char sig[128];
    ASSERT_EQ(fn.DeviceSign(kp, 768, nullptr, block.data(), 128, sig, 128, &n), 1);
    ASSERT_EQ(n, 128);
    // openssl recovers without padding, so getting block back shows that algorithm 768 is the bare
    // private-key operation on all 128 bytes.
    EXPECT_EQ(pkeyutl({"-verifyrecover", "-pubin", "-inkey", key.public_pem, "-pkeyopt", "rsa_padding_mode:none"},
                      Bytes(sig, sig + 128)),
              block);
    kesta_drv_publickey *pub = fn.DeviceGetPublicKeyFromKeypair(kp);
    EXPECT_EQ(fn.DeviceVerify(pub, 768, nullptr, block.data(), 128, sig, 128), 1);
    fn.DeviceFreePublicKey(pub);
    fn.DeviceFreeKeypair(kp);
}

TEST_F(CspContract, CipherLimits)
{
    unsigned char key[32] = {}, in[32] = {}, out[32];
    // Only the 16-byte SM1 key makes a cipher. SM1 with 24 bytes, AES with 16 and SSF33 with 32
    // all give null.
    EXPECT_EQ(fn.DeviceNewCipher(dev, 1, KESTA_PKI_CIPHER_SM1_ECB, key, 24, nullptr), nullptr);
    EXPECT_EQ(fn.DeviceNewCipher(dev, 1, KESTA_PKI_CIPHER_AES_ECB, key, 16, nullptr), nullptr);
    EXPECT_EQ(fn.DeviceNewCipher(dev, 1, KESTA_PKI_CIPHER_SSF33_ECB, key, 32, nullptr), nullptr);
    kesta_drv_cipher *c = fn.DeviceNewCipher(dev, 1, KESTA_PKI_CIPHER_SM1_ECB, key, 16, nullptr);
    ASSERT_NE(c, nullptr);
    int32_t n = 0;
    // Twenty bytes, not a multiple of 16, give -1, and so does a 16-byte output buffer for 32
    // bytes of input.
    EXPECT_EQ(fn.DeviceCipherUpdate(c, in, 20, out, 32, &n), -1);
    EXPECT_EQ(fn.DeviceCipherUpdate(c, in, 32, out, 16, &n), -1);
    ASSERT_EQ(fn.DeviceCipherUpdate(c, in, 32, out, 32, &n), 1);
    EXPECT_EQ(n, 32);
    fn.DeviceFreeCipher(c);
    EXPECT_EQ(fn.DeviceIsSupportedAlgorithm(dev, KESTA_PKI_CIPHER_SM1_ECB), 1);
    EXPECT_EQ(fn.DeviceIsSupportedAlgorithm(dev, KESTA_PKI_CIPHER_SM4_ECB), 0);
}

// The key-provider record of the driver itself: the container name and the
// vendor's provider name, both in memory the caller frees with
// KestaPKICryptoFreeMemory (AddressSanitizer checks the pairing).
TEST_F(CspContract, KeyProviderInformation)
{
    // A non-ASCII container name tests its conversion to the record's UTF-16 name. Only the
    // signature key is made, so key_spec is 2, the same number as its key-pair type.
    provision("Zürich", 0x10000);
    kesta_drv_keypair *kp = fn.DeviceGetKeypair(dev, 0);
    ASSERT_NE(kp, nullptr);
    kesta_crypt_key_prov_info info{};
    // A null record gives -1 and a null key pair -2, the codes other entry points here give for a
    // null PIN and a null device.
    EXPECT_EQ(fn.DeviceGetKeypairMSProvInfo(kp, nullptr), -1);
    EXPECT_EQ(fn.DeviceGetKeypairMSProvInfo(nullptr, &info), -2);
    ASSERT_EQ(fn.DeviceGetKeypairMSProvInfo(kp, &info), 1);
    EXPECT_EQ(std::u16string(info.container_name), u"Zürich");
    EXPECT_EQ(std::u16string(info.provider_name), u"Token Vendor Cryptographic Service Provider");
    EXPECT_EQ(info.provider_type, 1u);
    EXPECT_EQ(info.flags, 0u);
    EXPECT_EQ(info.param_count, 0u);
    EXPECT_EQ(info.key_spec, 2u);
    KestaPKICryptoFreeMemory(info.container_name);
    KestaPKICryptoFreeMemory(info.provider_name);
    fn.DeviceFreeKeypair(kp);
}

}  // namespace
