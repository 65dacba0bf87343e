// The driver loader: signatures checked on the file that is loaded, the
// rules on entry points, DeviceInit/DeviceEnd, the shared cache and "NoUnload".
#include "driver_fixture.h"

#include <atomic>
#include <fstream>
#include <thread>

using namespace devtest;

namespace {

size_t count(KESTA_PKI_DEVICE_LIST list)
{
    size_t n = size_t(KestaPKICryptoGetDeviceCount(list));
    KestaPKICryptoFreeDevices(list);
    return n;
}

class Loader : public ::testing::Test {
protected:
    void SetUp() override { unplug_all_usb(); }
    void TearDown() override { remove_registry(); }
};

// Which sets of entry points a driver may have.
TEST_F(Loader, EntryPointRules)
{
    struct Case {
        const char *variant;
        bool accepted;
    } cases[] = {
        {"full", true},
        {"nosign", false},        // no DeviceSign, though it could serve hashes
        {"hashpartial", false},   // DeviceNewHash without DeviceFreeHash
        {"nohash", true},         // none of the four hash entry points
        {"importcipher", true},   // DeviceImportKeyAndNewCipher, Update and Free, no DeviceNewCipher
        {"ciphernofree", false},  // DeviceNewCipher and DeviceCipherUpdate without DeviceFreeCipher
        {"nosupport", false},     // neither support query
        {"nomac", true},          // no MAC and no cipher entry points at all
    };
    for (const auto &c : cases) {
        kesta_td_state *s = script(c.variant, {std::string("SN-") + c.variant});
        std::string lib = copy_driver(c.variant, std::string("rules_") + c.variant);
        write_registry({entry("tok", lib, "COM", 5)});
        EXPECT_EQ(count(KestaPKICryptoGetAllDevices(5, 0)), c.accepted ? 1u : 0u) << c.variant;
        // A refused library is never initialised (and so never ended).
        EXPECT_EQ(s->init_calls, c.accepted ? 1 : 0) << c.variant;
        EXPECT_EQ(s->end_calls, c.accepted ? 1 : 0) << c.variant;
        EXPECT_EQ(s->live_devices, 0) << c.variant;
    }
}

// The signature must be over exactly this file by the build's key; the build
// signs its own drivers too.
TEST_F(Loader, SignatureGuardsTheEntry)
{
    script("full", {"S1"});
    std::string lib = copy_driver("full", "sig_full");
    std::string built = std::string(KESTA_TEST_DRIVER_DIR) + "/kesta_test_driver_full.so";
    std::string build_signature = kesta_test::read_text(built + ".sig.b64");

    std::string other_key = kesta_test::temp_dir() + "/other-key.pem";
    kesta_test::run_ok({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:3072", "-out", other_key});

    struct Case {
        const char *what;
        std::string library, signature;
        size_t found;
    } cases[] = {
        {"signed by openssl with the build's key", lib, sign(lib), 1},
        {"the build's own signature", built, build_signature, 1},
        {"signed by another key", lib, sign(lib, other_key), 0},
        {"signature of another file", lib, sign(built + ".sig.b64"), 0},
        {"empty signature", lib, "", 0},
        {"signature cut short", lib, sign(lib).substr(0, 100), 0},
        {"relative path", "drivers/sig_full.so", sign(lib), 0},
    };
    for (const auto &c : cases) {
        write_registry({Entry{"tok", {sz("dllpath", c.library), sz("signature", c.signature), sz("class", "COM"),
                                      dword("type", 5)}}});
        EXPECT_EQ(count(KestaPKICryptoGetAllDevices(5, 0)), c.found) << c.what;
    }
}

// The build's signing certificate, as the openssl tool reads it.
TEST_F(Loader, BuildMadeAnRsa3072SigningCertificate)
{
    std::string text = kesta_test::run_ok(
        {"openssl", "x509", "-inform", "DER", "-in", KESTA_DRIVER_SIGNING_CERT, "-noout", "-text"});
    EXPECT_NE(text.find("Public-Key: (3072 bit)"), std::string::npos) << text;
    EXPECT_NE(text.find("Digital Signature"), std::string::npos) << text;
    struct stat st;
    ASSERT_EQ(stat(KESTA_DRIVER_SIGNING_KEY, &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);  // the private key is the builder's alone
}

// A library others may write to is not loaded, whatever its signature.
TEST_F(Loader, LibraryWritableByOthersIsRefused)
{
    script("full", {"W1"});
    std::string lib = copy_driver("full", "writable_full");
    write_registry({entry("tok", lib, "COM", 5)});
    chmod(lib.c_str(), 0775);
    EXPECT_EQ(count(KestaPKICryptoGetAllDevices(5, 0)), 0u);
    chmod(lib.c_str(), 0755);
    EXPECT_EQ(count(KestaPKICryptoGetAllDevices(5, 0)), 1u);
}

// One changed byte hides the entry at the next enumeration; handles made
// before keep working with the copy already loaded.
TEST_F(Loader, ChangedLibraryIsHiddenButLoadedCopyServes)
{
    kesta_td_state *s = script("full", {"C1"});
    std::string lib = copy_driver("full", "changed_full");
    write_registry({entry("tok", lib, "COM", 5)});
    KESTA_PKI_DEVICE_LIST list = KestaPKICryptoGetAllDevices(5, 0);
    ASSERT_EQ(KestaPKICryptoGetDeviceCount(list), 1);
    KESTA_PKI_DEVICE held = KestaPKICryptoGetDevice(list, 0);
    KestaPKICryptoFreeDevices(list);

    // The file is replaced the way an update would: a new file renamed over it.
    kesta_test::Bytes bytes = kesta_test::read_file(lib);
    bytes.back() ^= 0x01;
    kesta_test::write_file(lib + ".new", bytes);
    chmod((lib + ".new").c_str(), 0755);
    ASSERT_EQ(rename((lib + ".new").c_str(), lib.c_str()), 0);

    EXPECT_EQ(count(KestaPKICryptoGetAllDevices(5, 0)), 0u);
    EXPECT_EQ(KestaPKICryptoLockDevice(held), 1);
    EXPECT_EQ(s->lock_calls, 1);
    EXPECT_EQ(s->end_calls, 0);
    KestaPKICryptoFreeDevice(held);
    EXPECT_EQ(s->end_calls, 1);  // the last handle took the driver with it
    EXPECT_EQ(s->live_devices, 0);
}

TEST_F(Loader, InitOtherThanOneHidesTheEntry)
{
    kesta_td_state *s = script("full", {"I1"});
    s->init_result = 2;
    write_registry({entry("tok", copy_driver("full", "init_full"), "COM", 5)});
    EXPECT_EQ(count(KestaPKICryptoGetAllDevices(5, 0)), 0u);
    EXPECT_EQ(s->init_calls, 1);
    EXPECT_EQ(s->end_calls, 0);  // not ended: it never started
    s->init_result = 0;
    EXPECT_EQ(count(KestaPKICryptoGetAllDevices(5, 0)), 1u);
}

// Two entries with one library path share one loaded driver.
TEST_F(Loader, EntriesOfOneLibraryShareOneDriver)
{
    kesta_td_state *s = script("full", {"D1"});
    std::string lib = copy_driver("full", "shared_full");
    write_registry({entry("first", lib, "COM", 5), entry("second", lib, "PCI", 6)});
    KESTA_PKI_DEVICE_LIST list = KestaPKICryptoGetAllDevices(-1, 0);
    EXPECT_EQ(KestaPKICryptoGetDeviceCount(list), 2);
    EXPECT_EQ(s->init_calls, 1);
    KestaPKICryptoFreeDevices(list);
    EXPECT_EQ(s->end_calls, 1);
}

// By default a driver lives as long as one of its handles; an enumeration
// that finds no device loads, initialises, ends and unloads it again.
// With "NoUnload" it is never ended and is found again in the cache.
TEST_F(Loader, NoUnloadKeepsTheDriver)
{
    struct Case {
        const char *what;
        std::vector<Value> values;
        int inits, ends;
    } cases[] = {
        {"default", {}, 2, 2},
        {"NoUnload 0", {dword("NoUnload", 0)}, 2, 2},
        {"NoUnload as text", {sz("NoUnload", "1")}, 2, 2},
        {"NoUnload 1", {dword("NoUnload", 1)}, 1, 0},
        {"NoUnload 0x80000000", {dword("NoUnload", 0x80000000u)}, 1, 0},
    };
    int n = 0;
    for (const auto &c : cases) {
        kesta_td_state *s = script("full");  // no device at all
        write_registry({entry("tok", copy_driver("full", "nounload_" + std::to_string(n++)), "COM", 5, c.values)});
        EXPECT_EQ(count(KestaPKICryptoGetAllDevices(5, 0)), 0u) << c.what;
        EXPECT_EQ(count(KestaPKICryptoGetAllDevices(5, 0)), 0u) << c.what;
        EXPECT_EQ(s->init_calls, c.inits) << c.what;
        EXPECT_EQ(s->end_calls, c.ends) << c.what;
        EXPECT_EQ(s->get_all_calls, 2) << c.what;
    }
}

// Two different libraries loaded one after the other (their descriptors
// get the same number) each keep their own code.
TEST_F(Loader, DifferentLibrariesStayApart)
{
    kesta_td_state *a = script("full", {"A"});
    kesta_td_state *b = script("nohash", {"B"});
    std::string la = copy_driver("full", "apart_a"), lb = copy_driver("nohash", "apart_b");
    write_registry({entry("a", la, "COM", 1, {dword("NoUnload", 1)}), entry("b", lb, "COM", 2, {dword("NoUnload", 1)})});
    EXPECT_EQ(serials(KestaPKICryptoGetAllDevices(1, 0)), std::vector<std::string>{"A"});
    EXPECT_EQ(serials(KestaPKICryptoGetAllDevices(2, 0)), std::vector<std::string>{"B"});
    EXPECT_EQ(a->init_calls, 1);
    EXPECT_EQ(b->init_calls, 1);
}

// Enumerations of several threads meet only in the driver cache.
TEST_F(Loader, ParallelEnumerations)
{
    kesta_td_state *s = script("full", {"P1", "P2"});
    write_registry({entry("tok", copy_driver("full", "parallel_full"), "COM", 5)});
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i)
                if (serials(KestaPKICryptoGetAllDevices(5, 0)) != std::vector<std::string>{"P1", "P2"}) ++wrong;
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(s->init_calls, s->end_calls);
    EXPECT_EQ(s->live_devices, 0);
    EXPECT_EQ(s->live_lists, 0);
}

}  // namespace
