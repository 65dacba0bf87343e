// The slot-event module: SoftHSM2's own answers come through it (pkcs11-tool
// lists the token and signs through it, openssl checks the signature), and
// C_WaitForSlotEvent answers the events the test queues, in order, with and
// without blocking.
#include "p11_events_fixture.h"


#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

// SoftHSM2's own library, loaded straight from this path in SoftHsmAloneHasNoEvents so that its
// answers can be set beside the module's for the same queued event.
constexpr const char *kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";

// Each test gets a fresh Module in m, so the module is dlopen'd once per test, initialised by
// SetUp and finalised by TearDown.
class P11Events : public ::testing::Test {
protected:
    // One SoftHSM2 configuration and token for the program.
    static void SetUpTestSuite()
    {
        // Runs once, before any test's SetUp, so SOFTHSM2_CONF is already set when the module's
        // first C_Initialize runs. The token label and user PIN given here are the ones
        // pkcs11-tool later uses.
        p11events::configure_softhsm();
        kesta_test::run_ok({"softhsm2-util", "--init-token", "--free", "--label", "events-token", "--so-pin",
                            "12345678", "--pin", "1234"});
    }
    void SetUp() override
    {
        // A null f or queue means the module did not load or lacks one of its two exports.
        // Checking here keeps every test from calling through a null pointer.
        ASSERT_TRUE(m.f && m.queue);
        ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
    }
    void TearDown() override
    {
        // Its return is ignored. BlockingWaitEndsWithAnEventOrFinalize initialises again at its
        // end, so this finalise still has an initialise to match.
        if (m.f) m.f->C_Finalize(nullptr);
    }

    p11events::Module m;
};

TEST_F(P11Events, SoftHsmAnswersThroughTheModule)
{
    // The token SoftHSM2 made is the one the module lists.
    CK_SLOT_ID slots[4];
    CK_ULONG n = 4;
    // n goes in as the capacity of slots (4) and comes back as the number of ids written.
    ASSERT_EQ(m.f->C_GetSlotList(CK_TRUE, slots, &n), CKR_OK);
    std::vector<std::string> labels;
    for (CK_ULONG i = 0; i < n; ++i) {
        CK_TOKEN_INFO info;
        ASSERT_EQ(m.f->C_GetTokenInfo(slots[i], &info), CKR_OK);
        // Only initialised tokens are counted. The label field is blank-padded, and 12 is the
        // length of "events-token", so exactly that prefix is compared.
        if (info.flags & CKF_TOKEN_INITIALIZED) labels.emplace_back(reinterpret_cast<char *>(info.label), 12);
    }
    EXPECT_EQ(labels, std::vector<std::string>{"events-token"});

    // pkcs11-tool signs through the module, openssl verifies.
    std::string dir = kesta_test::temp_dir();
    std::vector<std::string> tool{"pkcs11-tool", "--module", P11_EVENTS_MODULE, "--token-label", "events-token",
                                  "--login", "--pin", "1234"};
    // Copies the shared login prefix and appends the subcommand, so each call starts from the same
    // prefix.
    auto with = [&](std::vector<std::string> args) {
        auto argv = tool;
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    };
    // Id 01 ties the generated key pair, the signature and the exported public key together.
    kesta_test::run_ok(with({"--keypairgen", "--key-type", "rsa:2048", "--id", "01"}));
    kesta_test::write_file(dir + "/data", std::string("slot events"));
    kesta_test::run_ok(with({"--sign", "--id", "01", "-m", "SHA256-RSA-PKCS", "-i", dir + "/data", "-o",
                             dir + "/sig"}));
    kesta_test::run_ok(with({"--read-object", "--type", "pubkey", "--id", "01", "-o", dir + "/pub.der"}));
    std::string out = kesta_test::run_ok({"openssl", "dgst", "-sha256", "-verify", dir + "/pub.der", "-keyform",
                                          "DER", "-signature", dir + "/sig", dir + "/data"});
    EXPECT_NE(out.find("Verified OK"), std::string::npos);
}

TEST_F(P11Events, QueuedEventsComeInOrder)
{
    CK_SLOT_ID slot = 99;
    // The queue starts empty, so a non-blocking wait answers CKR_NO_EVENT.
    EXPECT_EQ(m.f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
    ASSERT_EQ(m.queue(7), 1);
    // A slot id above the 32-bit signed range checks that the full unsigned long value travels
    // through the queue.
    ASSERT_EQ(m.queue(4000000000ul), 1);
    EXPECT_EQ(m.f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
    EXPECT_EQ(slot, 7u);
    EXPECT_EQ(m.f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
    EXPECT_EQ(slot, 4000000000ul);
    EXPECT_EQ(m.f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
    EXPECT_EQ(m.f->C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(P11Events, BlockingWaitEndsWithAnEventOrFinalize)
{
    CK_SLOT_ID slot = 0;
    // The event is queued about 50 ms after the wait below starts, so that wait has to block and
    // then wake on it.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        m.queue(3);
    });
    EXPECT_EQ(m.f->C_WaitForSlotEvent(0, &slot, nullptr), CKR_OK);
    EXPECT_EQ(slot, 3u);
    later.join();

    std::atomic<CK_RV> rv{CKR_OK};
    // Nothing is queued this time, so only the C_Finalize on the main thread can end this wait.
    std::thread waiter([&] { rv = m.f->C_WaitForSlotEvent(0, &slot, nullptr); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(m.f->C_Finalize(nullptr), CKR_OK);
    waiter.join();
    EXPECT_EQ(rv.load(), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(m.f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    // Initialises again so the C_Finalize in TearDown still matches an initialise.
    ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
}

// SoftHSM2 itself has no slot events (what the module adds): it answers
// "no event" even with one queued, and refuses to block.
TEST_F(P11Events, SoftHsmAloneHasNoEvents)
{
    void *library = dlopen(kSoftHsm, RTLD_NOW);
    ASSERT_TRUE(library);
    CK_FUNCTION_LIST *f = nullptr;
    reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"))(&f);
    // The event goes into the module's queue. SoftHSM2, called directly below, still answers as if
    // nothing were queued.
    ASSERT_EQ(m.queue(5), 1);
    CK_SLOT_ID slot = 0;
    EXPECT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
    EXPECT_EQ(f->C_WaitForSlotEvent(0, &slot, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    // The event queued before SoftHSM2 was asked is still there for the module, and it is taken
    // exactly once.
    EXPECT_EQ(m.f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
    EXPECT_EQ(slot, 5u);
    dlclose(library);
}

}  // namespace
