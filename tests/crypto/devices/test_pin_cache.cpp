// The PIN cache: which store each set of enumeration flags uses, reuse only
// while the token event log (written here by a second process) shows the
// token stayed, forgetting on removal, on an unreadable log, on the token's
// refusal and after the maximum age from the registry.
#include "crypto/devices/devices.h"
#include "login_fixture.h"

using namespace devtest;

namespace {

class PinCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        Prompter::get().reset();
        remove_token_log();
        full = copy_driver("full", "cache_full");
        s = script("full", {"T1", "T2"});
        registry();
    }
    void TearDown() override
    {
        remove_registry();
        remove_token_log();
    }

    // The driver entry, and the PIN cache's maximum age when given.
    void registry(int64_t max_age = -1)
    {
        write_registry({entry("tok", full, "COM", 5, {dword("mustLogin", 1)})});
        if (max_age < 0) return;
        char line[64];
        std::snprintf(line, sizeof line, "\"PinCacheMaxAge\"=dword:%08x\n", unsigned(max_age));
        std::string hive = kesta_test::read_text(root() + "/HKLM.reg");
        hive += "[HKEY_LOCAL_MACHINE\\Software\\KESTA\\PKI]\n" + std::string(line);
        kesta_test::write_file(root() + "/HKLM.reg", hive);
    }

    // An operation that needs the token logged in; the token logs itself out first.
    int32_t operate(KESTA_PKI_DEVICE d, int token = 0)
    {
        s->tokens[token].must_login = 1;
        s->tokens[token].logged_in = 0;
        KESTA_PKI_KEYPAIR kp = nullptr;
        int32_t rc = KestaPKICryptoGenerateKeypair(d, 1, 1024, nullptr, 2, "k", &kp);
        KestaPKICryptoFreeKeypair(kp);
        return rc;
    }

    int prompts() const { return Prompter::get().calls; }

    std::string full;
    kesta_td_state *s = nullptr;
};

TEST_F(PinCache, ProcessWidePinServesLaterHandlesWhileTheTokenStays)
{
    log_event(false, 5, "T1");
    KESTA_PKI_DEVICE first = open_device(5, "T1");
    ASSERT_EQ(KestaPKICryptoVerifyPwd(first, 1, "1234", nullptr), 1);
    KestaPKICryptoFreeDevice(first);

    // A new handle of the same token finds the PIN: no prompt.
    KESTA_PKI_DEVICE second = open_device(5, "T1");
    int verifies = s->verify_calls;
    EXPECT_EQ(operate(second), 1);
    EXPECT_EQ(prompts(), 0);
    EXPECT_EQ(s->verify_calls, verifies + 1);

    // Events of other tokens leave it alone: another serial number, and the
    // same serial number under another type.
    log_event(true, 5, "T2");
    log_event(true, 6, "T1");
    EXPECT_EQ(operate(second), 1);
    EXPECT_EQ(prompts(), 0);
    KestaPKICryptoFreeDevice(second);
}

TEST_F(PinCache, RemovalRecordOfASecondProcessForgetsThePin)
{
    log_event(false, 5, "T1");
    KESTA_PKI_DEVICE d = open_device(5, "T1");
    ASSERT_EQ(KestaPKICryptoVerifyPwd(d, 1, "1234", nullptr), 1);
    EXPECT_EQ(operate(d), 1);
    EXPECT_EQ(prompts(), 0);

    log_event(true, 5, "T1");   // pulled out ...
    log_event(false, 5, "T1");  // ... and plugged in again
    int verifies = s->verify_calls;
    EXPECT_EQ(operate(d), 1);
    EXPECT_EQ(prompts(), 1);  // asked again, the old PIN was not tried
    EXPECT_EQ(s->verify_calls, verifies + 1);
    EXPECT_EQ(operate(d), 1);  // the PIN just entered is reused
    EXPECT_EQ(prompts(), 1);
    KestaPKICryptoFreeDevice(d);
}

TEST_F(PinCache, RemovalRecordForgetsThePinAtAnyLogIn)
{
    log_event(false, 5, "T1");
    log_event(false, 5, "T2");
    KESTA_PKI_DEVICE one = open_device(5, "T1");
    KESTA_PKI_DEVICE two = open_device(5, "T2");
    ASSERT_EQ(KestaPKICryptoVerifyPwd(one, 1, "1234", nullptr), 1);
    ASSERT_EQ(KestaPKICryptoVerifyPwd(two, 1, "1234", nullptr), 1);
    std::vector<unsigned char> before_removal = kesta_test::read_file(token_log_path());

    // T2 is pulled out; the next log-in of T1 already wipes T2's PIN: even a
    // log that no longer shows the removal cannot bring it back.
    log_event(true, 5, "T2");
    EXPECT_EQ(operate(one), 1);
    EXPECT_EQ(prompts(), 0);
    kesta_test::write_file(token_log_path(), before_removal);
    Prompter::get().answer = Prompter::kCancel;
    EXPECT_EQ(operate(two, 1), -18);
    EXPECT_EQ(prompts(), 1);
    KestaPKICryptoFreeDevice(one);
    KestaPKICryptoFreeDevice(two);
}

TEST_F(PinCache, MissingOrUnparsableLogForgetsThePin)
{
    KESTA_PKI_DEVICE d = open_device(5, "T1");
    ASSERT_EQ(KestaPKICryptoVerifyPwd(d, 1, "1234", nullptr), 1);
    EXPECT_EQ(operate(d), 1);  // no log at all: asked
    EXPECT_EQ(prompts(), 1);

    log_event(false, 5, "T1");
    ASSERT_EQ(KestaPKICryptoVerifyPwd(d, 1, "1234", nullptr), 1);
    // A count word above 65,536 makes the log unparsable: the PIN is
    // forgotten (the user cancels this time), and stays forgotten once the
    // log is sound again.
    std::vector<unsigned char> log = kesta_test::read_file(token_log_path());
    std::vector<unsigned char> good = log;
    log[0] = 0x00, log[1] = 0x01, log[2] = 0x00, log[3] = 0x01;
    kesta_test::write_file(token_log_path(), log);
    Prompter::get().answer = Prompter::kCancel;
    EXPECT_EQ(operate(d), -18);
    EXPECT_EQ(prompts(), 2);
    kesta_test::write_file(token_log_path(), good);
    EXPECT_EQ(operate(d), -18);
    EXPECT_EQ(prompts(), 3);
    KestaPKICryptoFreeDevice(d);
}

TEST_F(PinCache, RejectedPinIsForgottenWithoutAPrompt)
{
    log_event(false, 5, "T1");
    KESTA_PKI_DEVICE d = open_device(5, "T1");
    ASSERT_EQ(KestaPKICryptoVerifyPwd(d, 1, "1234", nullptr), 1);
    std::strcpy(s->tokens[0].user_pin, "7777");  // changed elsewhere
    EXPECT_EQ(operate(d), -8);
    EXPECT_EQ(prompts(), 0);
    Prompter::get().pin = "7777";
    EXPECT_EQ(operate(d), 1);
    EXPECT_EQ(prompts(), 1);
    KestaPKICryptoFreeDevice(d);
}

TEST_F(PinCache, ChangedAndUnlockedPinsAreCached)
{
    log_event(false, 5, "T1");
    KESTA_PKI_DEVICE d = open_device(5, "T1");
    ASSERT_EQ(KestaPKICryptoChangePwd(d, 1, "1234", "2468", nullptr), 1);
    EXPECT_EQ(operate(d), 1);
    EXPECT_EQ(prompts(), 0);
    ASSERT_EQ(KestaPKICryptoUnlockPwd(d, 1, "12345678", "1357", nullptr), 1);
    EXPECT_EQ(operate(d), 1);
    EXPECT_EQ(prompts(), 0);
    EXPECT_STREQ(s->tokens[0].user_pin, "1357");
    KestaPKICryptoFreeDevice(d);
}

TEST_F(PinCache, StoresByEnumerationFlags)
{
    log_event(false, 5, "T1");
    // 0x2: each handle keeps its own PIN.
    KESTA_PKI_DEVICE a = open_device(5, "T1", KESTA_PKI_DEVFLAG_PIN_IN_HANDLE);
    KESTA_PKI_DEVICE b = open_device(5, "T1", KESTA_PKI_DEVFLAG_PIN_IN_HANDLE);
    ASSERT_EQ(KestaPKICryptoVerifyPwd(a, 1, "1234", nullptr), 1);
    EXPECT_EQ(operate(a), 1);
    EXPECT_EQ(prompts(), 0);
    EXPECT_EQ(operate(b), 1);
    EXPECT_EQ(prompts(), 1);
    EXPECT_EQ(operate(b), 1);
    EXPECT_EQ(prompts(), 1);
    // ... and nothing reached the process-wide cache.
    KESTA_PKI_DEVICE shared = open_device(5, "T1");
    EXPECT_EQ(operate(shared), 1);
    EXPECT_EQ(prompts(), 2);

    // 0x104 (the token watcher's): never kept, every log-in asks.
    KESTA_PKI_DEVICE watcher = open_device(5, "T1", 0x104);
    EXPECT_EQ(operate(watcher), 1);
    EXPECT_EQ(operate(watcher), 1);
    EXPECT_EQ(prompts(), 4);

    // 0x6: reads the process-wide cache (filled by the shared handle above)
    // but stores nothing of its own.
    KESTA_PKI_DEVICE reader = open_device(5, "T1", 0x6);
    EXPECT_EQ(operate(reader), 1);
    EXPECT_EQ(prompts(), 4);
    for (KESTA_PKI_DEVICE h : {a, b, shared, watcher, reader}) KestaPKICryptoFreeDevice(h);
}

// The age binds the process-wide PINs and those a handle keeps itself
// (flag 0x2) alike: age 0 keeps none, and an expired PIN is wiped by the next
// use of the cache from any handle, not only when its own handle looks it up.
TEST_F(PinCache, MaximumAgeFromTheRegistry)
{
    log_event(false, 5, "T1");
    log_event(false, 5, "T2");
    for (int32_t flags : {0, KESTA_PKI_DEVFLAG_PIN_IN_HANDLE}) {
        SCOPED_TRACE(flags);
        const int before = prompts();
        registry(0);  // keep no PIN
        KESTA_PKI_DEVICE d = open_device(5, "T1", flags);
        ASSERT_EQ(KestaPKICryptoVerifyPwd(d, 1, "1234", nullptr), 1);
        EXPECT_EQ(d->pin, nullptr);
        EXPECT_EQ(operate(d), 1);
        EXPECT_EQ(prompts(), before + 1);

        registry(1);
        ASSERT_EQ(KestaPKICryptoVerifyPwd(d, 1, "1234", nullptr), 1);
        EXPECT_EQ(operate(d), 1);  // still young
        EXPECT_EQ(prompts(), before + 1);
        sleep_ms(2100);
        // A log-in on another token's handle sweeps the expired PIN away.
        KESTA_PKI_DEVICE other = open_device(5, "T2", flags);
        ASSERT_EQ(KestaPKICryptoVerifyPwd(other, 1, "1234", nullptr), 1);
        EXPECT_EQ(d->pin, nullptr);
        if (flags) {
            EXPECT_NE(other->pin, nullptr);
        }
        EXPECT_EQ(operate(d), 1);
        EXPECT_EQ(prompts(), before + 2);
        KestaPKICryptoFreeDevice(other);
        KestaPKICryptoFreeDevice(d);
    }
}

}  // namespace
