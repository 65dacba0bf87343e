// Hash and MAC objects of a token that lacks the algorithm run on the
// software device and still name the token's device; a token that claims
// the algorithm but makes no object gives none.
#include "driver_fixture.h"

#include <kesta/crypto.h>

using namespace devtest;

namespace {

class SoftwareFallback : public ::testing::Test {
protected:
    void SetUp() override
    {
        full = copy_driver("full", "fb_full");
        s = script("full", {"T1"});
        write_registry({entry("tok", full, "COM", 5)});
        ASSERT_EQ(KestaPKICryptoFindDevice(5, "T1", 0, &token), 1);
    }
    void TearDown() override
    {
        KestaPKICryptoFreeDevice(token);
        remove_registry();
    }

    std::string full;
    kesta_td_state *s = nullptr;
    KESTA_PKI_DEVICE token = nullptr;
};

TEST_F(SoftwareFallback, HashAndMacRunOnTheSoftwareDevice)
{
    s->unsupported = 1;
    KESTA_PKI_HASH hash = KestaPKICryptoNewHash(token, 0x4000);
    ASSERT_NE(hash, nullptr);
    KESTA_PKI_DEVICE owner = KestaPKICryptoGetDeviceHandleFromHash(hash);
    EXPECT_EQ(owner, token);
    KestaPKICryptoFreeDevice(owner);
    ASSERT_EQ(KestaPKICryptoHashUpdate(hash, reinterpret_cast<const unsigned char *>("abc"), 3), 1);
    unsigned char *digest = nullptr;
    int32_t length = 0;
    ASSERT_EQ(KestaPKICryptoHashFinal(hash, &digest, &length), 1);
    // SHA-256("abc"), FIPS 180-2 appendix B.1.
    EXPECT_EQ(kesta_test::to_hex(kesta_test::Bytes(digest, digest + length)),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    KestaPKICryptoFreeMemory(digest);
    KestaPKICryptoFreeHash(hash);

    const unsigned char key[] = "key";
    KESTA_PKI_MAC mac = KestaPKICryptoNewMac(token, 0x80000, key, 3, nullptr);
    ASSERT_NE(mac, nullptr);
    owner = KestaPKICryptoGetDeviceHandleFromMac(mac);
    EXPECT_EQ(owner, token);
    KestaPKICryptoFreeDevice(owner);
    const char *text = "The quick brown fox jumps over the lazy dog";
    ASSERT_EQ(KestaPKICryptoMacUpdate(mac, reinterpret_cast<const unsigned char *>(text), int32_t(strlen(text))), 1);
    ASSERT_EQ(KestaPKICryptoMacFinal(mac, &digest, &length), 1);
    std::string peer = kesta_test::run_ok({"openssl", "dgst", "-sha256", "-hmac", "key", "-r"}, text);
    EXPECT_EQ(kesta_test::to_hex(kesta_test::Bytes(digest, digest + length)), peer.substr(0, 64));
    KestaPKICryptoFreeMemory(digest);
    KestaPKICryptoFreeMac(mac);
}

TEST_F(SoftwareFallback, TokenThatClaimsTheAlgorithmMakesNoObject)
{
    s->unsupported = 0;
    EXPECT_EQ(KestaPKICryptoNewHash(token, 0x4000), nullptr);
    const unsigned char key[] = "key";
    EXPECT_EQ(KestaPKICryptoNewMac(token, 0x80000, key, 3, nullptr), nullptr);
}

}  // namespace
