// The driver's contract with the device layer and with the token library,
// checked with small stub token libraries: which entry points it exports,
// which SKF names it needs, its settings and the device without application.
#include "drivers/skf/skf_fixture.h"

#include "support/elf_image.h"

#include <kesta/log.h>

#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace {

std::string stub(const std::string &variant) { return std::string(KESTA_SKF_STUB_DIR) + "/skf_stub_" + variant + ".so"; }

// The contract's entry points the driver leaves to the library.
const std::set<std::string> kAbsent = {
    "DeviceCreateData",        "DeviceReadData",          "DeviceWriteData",
    "DeviceDeleteData",        "DeviceFindKeypair",       "DeviceGetKeypairMSProvInfo",
    "DeviceDeleteKeypair",     "DeviceImportPublicKey",   "DeviceDeleteCertificate",
    "DeviceAddCertificate",    "DeviceIsSupportedAlgorithm", "DeviceNewMac",
    "DeviceMacUpdate",         "DeviceMacFinal",          "DeviceFreeMac",
    "DeviceVerify",            "DevicePublicKeyEncrypt",  "DeviceExportKeypair",
    "DeviceKeyAgreement",      "DeviceDuplicateHash"};

TEST(SkfBinding, ExportsTheFortyFiveEntryPointsAndNoOther)
{
    void *driver = devtest::open_driver(KESTA_SKF_DRIVER);
    ASSERT_NE(driver, nullptr) << dlerror();
    int present = 0;
#define CHECK_ENTRY(slot, set, result, name, args)                           \
    {                                                                        \
        bool exported = dlsym(driver, #name) != nullptr;                     \
        EXPECT_EQ(exported, !kAbsent.count(#name)) << #name;                 \
        present += exported;                                                 \
    }
    KESTA_DEVICE_ENTRY_POINTS(CHECK_ENTRY)
#undef CHECK_ENTRY
    EXPECT_EQ(present, 45);
    dlclose(driver);
}

TEST(SkfBinding, AMissingRequiredNameMakesTheDriverInvisible)
{
    struct Case {
        const char *variant;
        std::vector<std::string> devices;
    } cases[] = {
        {"full", {"STUB0001"}},      // a token without applications: named by its serial number
        {"nosign", {}},              // SKF_ECCSignData is required
        {"optional", {"STUB0001"}},  // SKF_Transmit and the agreement functions are not
    };
    for (const auto &c : cases) {
        skftest::install(stub(c.variant));
        EXPECT_EQ(skftest::device_names(), c.devices) << c.variant;
    }
}

// A token library cut short (an interrupted update, a full disk), damaged
// inside or of zeros leaves the driver without tokens, with a log line
// naming it, instead of ending the process. (A FIFO in its place is refused by the
// library loader without waiting, which its own tests check with a bound.)
TEST(SkfBinding, ADamagedTokenLibraryIsRefusedWithALogLine)
{
    std::ifstream in(stub("full"), std::ios::binary);
    const std::string library((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<kesta_test::FileSpan> segments = kesta_test::loadable_spans(library);
    ASSERT_GE(segments.size(), 2u);
    const kesta_test::FileSpan last = segments.back();
    // Damaged inside: the dynamic section said to lie far past the segments
    // (the dynamic loader would read it there and end the process).
    std::string moved = library;
    const size_t dynamic = kesta_test::program_header_at(library, PT_DYNAMIC);
    ASSERT_NE(dynamic, kesta_test::kNowhere);
    const uint64_t outside = 0x40000000;
    std::memcpy(moved.data() + dynamic + offsetof(ElfW(Phdr), p_vaddr), &outside, sizeof outside);
    const struct {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"cut inside its last loadable segment", library.substr(0, last.offset + last.size / 2)},
        {"cut inside its first loadable segment", library.substr(0, segments[0].size / 2)},
        {"zeros", std::string(library.size(), '\0')},
        {"its dynamic section outside its segments", moved},
    };
    const std::string logs = kesta_test::temp_dir() + "/skf-logs";
    std::filesystem::create_directories(logs);
    ASSERT_EQ(kesta_log_configure((logs + "/driver").c_str()), 1);
    std::vector<std::string> paths;
    for (const auto &c : cases) {
        const std::string driver = skftest::install(stub("full"));
        const std::string token = driver.substr(0, driver.rfind('/')) + "/libSKFAPI20524.so";
        std::filesystem::remove(token);
        kesta_test::write_file(token, c.bytes);
        std::filesystem::permissions(token, std::filesystem::perms(0755));
        paths.push_back(token);
        EXPECT_EQ(skftest::device_names(), std::vector<std::string>{}) << c.what;
    }
    kesta_log_close();
    std::string log;
    for (const auto &entry : std::filesystem::directory_iterator(logs)) log += kesta_test::read_text(entry.path());
    for (size_t i = 0; i < paths.size(); ++i)
        EXPECT_NE(log.find("token library " + paths[i] + " refused"), std::string::npos) << cases[i].what << "\n" << log;
}

TEST(SkfBinding, ATokenWithoutApplicationHasNoPinsAndNoPublicKeyAlgorithms)
{
    skftest::install(stub("full"));
    KESTA_PKI_DEVICE device = skftest::find("STUB0001");
    ASSERT_NE(device, nullptr);
    char *label = nullptr;
    ASSERT_EQ(KestaPKICryptoGetLabel(device, &label), 1);
    EXPECT_STREQ(label, "stub label");
    KestaPKICryptoFreeMemory(label);

    int32_t tries = 7;
    EXPECT_EQ(KestaPKICryptoVerifyPwd(device, KESTA_PKI_PIN_USER, "1234", &tries), 0);
    EXPECT_EQ(KestaPKICryptoGetPwdRetryNum(device, KESTA_PKI_PIN_USER, &tries), 0);
    EXPECT_EQ(KestaPKICryptoGetKeypairCount(device), 0);

    const int32_t sm3 = KESTA_PKI_HASH_SM3;
    const kesta_pki_ec_genparam sm2{KESTA_PKI_CURVE_SM2, 0};
    struct Query {
        int32_t algorithm, operation;
        const void *param;
    } refused[] = {{KESTA_PKI_DEVSIGN_RSA_PKCS1, KESTA_PKI_OP_SIGN, nullptr},
                   {KESTA_PKI_DEVSIGN_SM2, KESTA_PKI_OP_SIGN, nullptr},
                   {KESTA_PKI_ENC_SM2, KESTA_PKI_OP_DECRYPT, &sm3},
                   {KESTA_PKI_ENC_RSA_RAW, KESTA_PKI_OP_DECRYPT, nullptr},
                   {KESTA_PKI_KEY_RSA, KESTA_PKI_OP_GENKEY, nullptr},
                   {KESTA_PKI_KEY_EC, KESTA_PKI_OP_GENKEY, &sm2}};
    for (const auto &q : refused)
        EXPECT_EQ(KestaPKICryptoIsSupportedAlgorithm(device, q.algorithm, 256, q.operation, q.param), 0) << q.algorithm;
    // The token's own ciphers stay: SM4 in ECB and CBC, never SSF33 CBC.
    EXPECT_NE(KestaPKICryptoIsSupportedAlgorithm(device, KESTA_PKI_CIPHER_SM4_ECB, 128, KESTA_PKI_OP_ENCRYPT, nullptr), 0);
    EXPECT_NE(KestaPKICryptoIsSupportedAlgorithm(device, KESTA_PKI_CIPHER_SM4_CBC, 128, KESTA_PKI_OP_DECRYPT, nullptr), 0);
    EXPECT_EQ(KestaPKICryptoIsSupportedAlgorithm(device, KESTA_PKI_CIPHER_SSF33_CBC, 128, KESTA_PKI_OP_ENCRYPT, nullptr), 0);
    EXPECT_EQ(KestaPKICryptoIsSupportedAlgorithm(device, KESTA_PKI_CIPHER_SM1_ECB, 128, KESTA_PKI_OP_ENCRYPT, nullptr), 0);
    KestaPKICryptoFreeDevice(device);
}

TEST(SkfBinding, HasSm3DecidesWhetherTheTokenHashes)
{
    for (uint32_t has : {0u, 1u}) {
        skftest::install(stub("full"), {devtest::dword("HasSM3", has)});
        KESTA_PKI_DEVICE device = skftest::find("STUB0001");
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(KestaPKICryptoIsSupportedAlgorithm(device, KESTA_PKI_HASH_SM3, 0, KESTA_PKI_OP_HASH, nullptr) != 0,
                  has != 0);
        KestaPKICryptoFreeDevice(device);
    }
}

// The driver's own search, called directly: names are "serial::application".
TEST(SkfBinding, FindDeviceNeedsSerialAndApplication)
{
    std::string driver = skftest::install(stub("full"));
    void *lib = devtest::open_driver(driver);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto init = reinterpret_cast<kesta_DeviceInit_fn>(dlsym(lib, "DeviceInit"));
    auto find = reinterpret_cast<kesta_DeviceFindDevice_fn>(dlsym(lib, "DeviceFindDevice"));
    auto end = reinterpret_cast<kesta_DeviceEnd_fn>(dlsym(lib, "DeviceEnd"));
    ASSERT_EQ(init(), 1);
    kesta_drv_device *device = nullptr;
    EXPECT_EQ(find("ABC", &device), 0);
    EXPECT_EQ(find("ABC::", &device), 0);
    EXPECT_EQ(find((std::string(32, 'S') + "::APP").c_str(), &device), 0);
    EXPECT_EQ(find((std::string(31, 'S') + "::APP").c_str(), &device), -7);
    EXPECT_EQ(find("STUB0001::APP", &device), -7);  // the stub's token has no application
    EXPECT_EQ(find(nullptr, &device), -1);
    EXPECT_EQ(device, nullptr);
    end();
    dlclose(lib);
}

}  // namespace
