// Key-provider information of token key pairs: the container name with its
// escaping of "#" and "\", the letter and key spec by usage, the provider
// record's fixed fields, and the cases that give no record.
#include "login_fixture.h"

#include "crypto/devices/keypairs.h"

using namespace devtest;

namespace {

class KeyProvInfo : public ::testing::Test {
protected:
    void SetUp() override
    {
        Prompter::get().reset();
        full = copy_driver("full", "kpi_full");
        s = script("full");
        write_registry({entry("tok", full, "COM", 12)});
    }
    void TearDown() override { remove_registry(); }

    // The record of the token's key pair, or the result code as text.
    std::u16string container_of(const char *serial, int32_t usage, const char *label, uint32_t *key_spec)
    {
        s = script("full", {serial});
        add_keypair(s, 0, usage, label);
        KESTA_PKI_DEVICE d = open_device(12, serial);
        KESTA_PKI_KEYPAIR kp = nullptr;
        EXPECT_EQ(KestaPKICryptoFindKeypair(d, usage, label, &kp), 1);
        kesta_crypt_key_prov_info info{};
        int32_t rc = KestaPKIGetKeypairMSProvInfo(kp, &info);
        KestaPKICryptoFreeKeypair(kp);
        KestaPKICryptoFreeDevice(d);
        EXPECT_EQ(s->live_devices, 0);
        if (rc != 1) return u"<" + std::u16string(1, char16_t(u'0' - rc)) + u">";
        EXPECT_EQ(std::u16string(info.provider_name), u"KESTA CRYPTO RSA Cryptographic Provider");
        EXPECT_EQ(info.provider_type, 1u);
        EXPECT_EQ(info.flags, 0u);
        EXPECT_EQ(info.param_count, 0u);
        EXPECT_EQ(info.params, nullptr);
        *key_spec = info.key_spec;
        std::u16string name = info.container_name;
        KestaPKICryptoFreeMemory(info.container_name);
        KestaPKICryptoFreeMemory(info.provider_name);
        return name;
    }

    std::string full;
    kesta_td_state *s = nullptr;
};

TEST_F(KeyProvInfo, ContainerNameAndKeySpec)
{
    struct Case {
        const char *serial;
        int32_t usage;
        const char *label;
        const char16_t *container;
        uint32_t key_spec;
    };
    const Case cases[] = {
        {"A#1", 2, "x\\y", u"12#A\\#1#x\\\\y#S", 2},
        {"A#1", 3, "x\\y", u"12#A\\#1#x\\\\y#E", 1},
        {"SN", 1, "enc", u"12#SN#enc#E", 1},
        {"\\#\\", 2, "##", u"12#\\\\\\#\\\\#\\#\\##S", 2},
        {"SN", 2, "cl\xc3\xa9 \xe4\xb8\xad", u"12#SN#cl\u00e9 \u4e2d#S", 2},  // UTF-8 label, UTF-16 text
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        uint32_t key_spec = 0;
        EXPECT_EQ(container_of(c.serial, c.usage, c.label, &key_spec), c.container);
        EXPECT_EQ(key_spec, c.key_spec);
    }
}

TEST_F(KeyProvInfo, NoRecord)
{
    kesta_crypt_key_prov_info info{};
    EXPECT_EQ(KestaPKIGetKeypairMSProvInfo(nullptr, &info), -2);
    kesta_pki_keypair provider{};
    provider.kind = KESTA_PKI_KEYPAIR_PROVIDER;
    EXPECT_EQ(KestaPKIGetKeypairMSProvInfo(&provider, nullptr), -1);
    EXPECT_EQ(KestaPKIGetKeypairMSProvInfo(&provider, &info), -9);

    // The software device (type 0) has no container.
    KESTA_PKI_DEVICE soft = KestaPKICryptoGetPseudoDevice();
    KESTA_PKI_KEYPAIR kp = nullptr;
    kesta_pki_ec_genparam ec{KESTA_PKI_CURVE_P256, 0};
    ASSERT_EQ(KestaPKICryptoGenerateKeypair(soft, KESTA_PKI_KEY_EC, 256, &ec, 2, "kpi-soft", &kp), 1);
    EXPECT_EQ(KestaPKIGetKeypairMSProvInfo(kp, &info), 0);
    EXPECT_EQ(KestaPKICryptoDeleteKeypair(kp), 1);
    KestaPKICryptoFreeKeypair(kp);

    // A key pair whose label cannot be read (gone from the token), or is not UTF-8.
    uint32_t key_spec = 0;
    s = script("full", {"T1"});
    add_keypair(s, 0, 2, "sig");
    KESTA_PKI_DEVICE d = open_device(12, "T1");
    ASSERT_EQ(KestaPKICryptoFindKeypair(d, 2, "sig", &kp), 1);
    s->keypairs[0].used = 0;
    EXPECT_EQ(KestaPKIGetKeypairMSProvInfo(kp, &info), 0);
    EXPECT_EQ(info.container_name, nullptr);
    KestaPKICryptoFreeKeypair(kp);
    KestaPKICryptoFreeDevice(d);
    EXPECT_EQ(container_of("T1", 2, "\xff\xfe", &key_spec), u"<0>");
}

}  // namespace
