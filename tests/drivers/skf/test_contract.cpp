// The driver's entry points called directly (not through the device API),
// over the simulator, for the answers the device layer hides: size queries,
// refused key pairs and algorithms, malformed envelopes, and the lifetime of
// devices taken from a list.
#include "drivers/skf/skf_fixture.h"

#include <dlfcn.h>

namespace {

using kesta_test::Bytes;

// The entry points of one opened copy of the driver, filled in by SetUp; any name the driver does
// not export stays null.
struct Driver {
    void *lib = nullptr;
#define DRIVER_FN(slot, set, result, name, args) kesta_##name##_fn name = nullptr;
    KESTA_DEVICE_ENTRY_POINTS(DRIVER_FN)
#undef DRIVER_FN
};

class SkfContract : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Removes tokens left by earlier tests, so the token built below is the only one and the
        // device count is exactly 1.
        std::filesystem::remove_all(devtest::root() + "/skf");
        token = std::make_unique<kesta_test::SkfToken>("contract", std::map<std::string, std::string>{{"serial", "C0001"}});
        token->add_app("APP", "ADMIN", "11111111", 5, 5);
        token->put_key("APP", "sm2", true, kesta_test::openssl_sm2_key());
        token->put_key("APP", "rsa", true, kesta_test::openssl_rsa_key(2048));  // a signature key only
        token->add_container("APP", "empty");
        // Each install gets a new folder, so dlopen loads a fresh image of the driver with its own
        // state.
        std::string path = skftest::install(KESTA_SKF_SIM);
        d.lib = devtest::open_driver(path);
        ASSERT_NE(d.lib, nullptr) << dlerror();
#define DRIVER_BIND(slot, set, result, name, args) d.name = reinterpret_cast<kesta_##name##_fn>(dlsym(d.lib, #name));
        KESTA_DEVICE_ENTRY_POINTS(DRIVER_BIND)
#undef DRIVER_BIND
        ASSERT_EQ(d.DeviceInit(), 1);
        kesta_drv_devices *list = d.DeviceGetAllDevices();
        ASSERT_EQ(d.DeviceGetDeviceCount(list), 1);
        device = d.DeviceGetDevice(list, 0);
        // The list is freed before the device is used: the device must stay valid on its own.
        d.DeviceFreeDevices(list);
        ASSERT_NE(device, nullptr);
        int32_t tries = 0;
        // Every test starts with the user PIN set by add_app already verified.
        ASSERT_EQ(d.DeviceVerifyPwd(device, 1, "11111111", &tries), 1);
    }
    void TearDown() override
    {
        // The device goes first, then DeviceEnd, then the library; each step is guarded because a
        // failed ASSERT in SetUp may have stopped before it was set.
        if (device) d.DeviceFreeDevice(device);
        if (d.DeviceEnd) d.DeviceEnd();
        if (d.lib) dlclose(d.lib);
    }
    // The key pair of a container and usage; NULL when there is none.
    kesta_drv_keypair *keypair(const std::string &label, int32_t usage)
    {
        // Returns the first key pair whose label and type both match and frees every other one, so
        // the caller owns only the one returned.
        for (int32_t i = 0; i < d.DeviceGetKeypairCount(device); ++i) {
            kesta_drv_keypair *k = d.DeviceGetKeypair(device, i);
            char name[64];
            int32_t length = 0;
            // Labels that do not fit the 64 bytes fail here and are skipped.
            if (d.DeviceGetKeypairLabel(k, name, sizeof name, &length) == 1 && label == name &&
                d.DeviceGetKeypairType(k) == usage)
                return k;
            d.DeviceFreeKeypair(k);
        }
        return nullptr;
    }

    std::unique_ptr<kesta_test::SkfToken> token;
    Driver d;
    kesta_drv_device *device = nullptr;
};

TEST_F(SkfContract, ContainersGiveTheirKeyPairsAndTheDeviceOutlivesItsList)
{
    char name[64];
    int32_t length = 0;
    ASSERT_EQ(d.DeviceGetSerialNumber(device, name, sizeof name, &length), 1);
    EXPECT_STREQ(name, "C0001::APP");
    // "C0001::APP" has 10 characters; the length of 11 includes the terminating NUL.
    EXPECT_EQ(length, 11);
    // Five bytes are too small for the name, so the answer is -4.
    EXPECT_EQ(d.DeviceGetSerialNumber(device, name, 5, &length), -4);
    // Signature key pairs of the SM2 and RSA containers; the empty container has none.
    EXPECT_EQ(d.DeviceGetKeypairCount(device), 2);
    kesta_drv_keypair *sm2 = keypair("sm2", 2), *rsa = keypair("rsa", 2);
    ASSERT_NE(sm2, nullptr);
    ASSERT_NE(rsa, nullptr);
    EXPECT_EQ(d.DeviceGetKeypairAlgorithm(sm2), 4);
    EXPECT_EQ(d.DeviceGetKeypairAlgorithm(rsa), 1);
    EXPECT_EQ(d.DeviceGetKeypairBits(rsa), 2048);
    EXPECT_EQ(keypair("rsa", 1), nullptr);
    EXPECT_EQ(keypair("empty", 2), nullptr);
    // Index 2 is past the two key pairs, so there is none.
    EXPECT_EQ(d.DeviceGetKeypair(device, 2), nullptr);
    d.DeviceFreeKeypair(sm2);
    d.DeviceFreeKeypair(rsa);
}

TEST_F(SkfContract, SigningAnswersSizesAndRefusesOtherAlgorithms)
{
    kesta_drv_keypair *sm2 = keypair("sm2", 2), *rsa = keypair("rsa", 2);
    ASSERT_NE(sm2, nullptr);
    ASSERT_NE(rsa, nullptr);
    unsigned char e[32] = {1, 2, 3};
    int32_t length = 0;
    // A null output buffer asks only for the signature's size.
    EXPECT_EQ(d.DeviceSign(sm2, 4096, nullptr, e, 32, nullptr, 0, &length), 1);
    EXPECT_EQ(length, 80);
    EXPECT_EQ(d.DeviceSign(rsa, 256, nullptr, e, 32, nullptr, 0, &length), 1);
    EXPECT_EQ(length, 256);
    unsigned char sig[256];
    // The algorithm values are swapped between the two keys here, so each call is refused with 0.
    EXPECT_EQ(d.DeviceSign(rsa, 4096, nullptr, e, 32, sig, sizeof sig, &length), 0);
    EXPECT_EQ(d.DeviceSign(sm2, 256, nullptr, e, 32, sig, sizeof sig, &length), 0);
    // A buffer given with a size of 0 is a bad argument (-1); eight bytes are too small (-4), and
    // length then says how many are needed.
    EXPECT_EQ(d.DeviceSign(sm2, 4096, nullptr, e, 32, sig, 0, &length), -1);
    EXPECT_EQ(d.DeviceSign(sm2, 4096, nullptr, e, 32, sig, 8, &length), -4);
    EXPECT_GT(length, 8);
    EXPECT_EQ(d.DeviceSign(sm2, 4096, nullptr, e, 32, sig, sizeof sig, &length), 1);
    EXPECT_EQ(sig[0], 0x30);  // DER SEQUENCE of r and s
    d.DeviceFreeKeypair(sm2);
    d.DeviceFreeKeypair(rsa);
}

TEST_F(SkfContract, DecryptionAndCiphersCheckTheirInput)
{
    kesta_drv_keypair *sm2 = keypair("sm2", 2), *rsa = keypair("rsa", 2);
    const int32_t sm3 = KESTA_PKI_HASH_SM3;
    Bytes c(96, 0x04);
    unsigned char out[256];
    int32_t length = 0;
    EXPECT_EQ(d.DevicePrivateKeyDecrypt(sm2, 64, &sm3, c.data(), 96, out, sizeof out, &length), 0);  // shorter than C1 and C3
    // The size query answers the input length without looking at the ciphertext.
    EXPECT_EQ(d.DevicePrivateKeyDecrypt(sm2, 64, &sm3, c.data(), 96, nullptr, 0, &length), 1);
    EXPECT_EQ(length, 96);
    // Raw RSA needs an encryption key pair.
    Bytes block(256, 0x01);
    EXPECT_EQ(d.DevicePrivateKeyDecrypt(rsa, 48, nullptr, block.data(), 256, out, sizeof out, &length), 0);

    Bytes key(16, 0x11);
    kesta_drv_cipher *cipher = d.DeviceNewCipher(device, 1, KESTA_PKI_CIPHER_SM4_ECB, key.data(), 16, nullptr);
    ASSERT_NE(cipher, nullptr);
    // An empty update succeeds and writes nothing.
    EXPECT_EQ(d.DeviceCipherUpdate(cipher, nullptr, 0, out, 0, &length), 1);
    EXPECT_EQ(length, 0);
    // 32 bytes of input need 32 bytes of output; with room for 16 the answer is -4 and length 32.
    EXPECT_EQ(d.DeviceCipherUpdate(cipher, block.data(), 32, out, 16, &length), -4);
    EXPECT_EQ(length, 32);
    d.DeviceFreeCipher(cipher);
    EXPECT_EQ(d.DeviceNewCipher(device, 1, KESTA_PKI_CIPHER_SM4_CBC, key.data(), 16, nullptr), nullptr);  // CBC needs an IV
    // Neither AES nor SHA-256 is a token algorithm, so neither object is made.
    EXPECT_EQ(d.DeviceNewCipher(device, 1, KESTA_PKI_CIPHER_AES_ECB, key.data(), 16, nullptr), nullptr);
    EXPECT_EQ(d.DeviceNewHash(device, KESTA_PKI_HASH_SHA256), nullptr);
    d.DeviceFreeKeypair(sm2);
    d.DeviceFreeKeypair(rsa);
}

TEST_F(SkfContract, MalformedEnvelopesWriteNothing)
{
    // An envelope whose body length field is one less than the body.
    Bytes env = {'S', 'C', 'A', 'E', 'N', 'C', 'K', 'P', 0, 0, 0, 1, 0, 0, 0, 4};
    Bytes body(80, 0x04);
    uint32_t wrong = uint32_t(body.size() - 1);
    // Writes the body length big-endian after the header: 79 becomes 00 00 00 4F.
    for (int shift : {24, 16, 8, 0}) env.push_back(uint8_t(wrong >> shift));
    env.insert(env.end(), body.begin(), body.end());
    kesta_drv_keypair *out = nullptr;
    EXPECT_EQ(d.DeviceImportKeypair(device, env.data(), int32_t(env.size()), 1, "sm2", &out), 0);
    // A plain key pair for a container without signature key pair.
    Bytes plain = {'_', 'K', 'E', 'Y', 'P', 'A', 'I', 'R', 0, 0, 0, 4, 0, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(d.DeviceImportKeypair(device, plain.data(), int32_t(plain.size()), 1, "empty", &out), 0);
    EXPECT_EQ(d.DeviceImportKeypair(device, plain.data(), int32_t(plain.size()), 2, "sm2", &out), 0);
    // Eight bytes hold only the header, so the call is a bad argument (-1).
    EXPECT_EQ(d.DeviceImportKeypair(device, plain.data(), 8, 1, "sm2", &out), -1);
    // None of the refused imports gave a key pair, and the count is still the two from SetUp.
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(d.DeviceGetKeypairCount(device), 2);
    // Key generation refuses encryption key pairs.
    const int32_t curve[2] = {KESTA_PKI_CURVE_SM2, 0};
    EXPECT_EQ(d.DeviceGenerateKeypair(device, 4, 256, curve, 1, "new", &out), 0);
    // No container folder appears for the refused key pair.
    EXPECT_FALSE(std::filesystem::exists(token->dir() + "/apps/APP/containers/new"));
}

}  // namespace
