// PIN operations and the log-in after a driver's -8: verify, change, unlock
// and tries left, exactly one log-in and one repetition, cancel and failure
// codes, prompt texts and their setters, the window handle, the default PIN
// dialog of the dialog library where no display is, and the device flag word.
#include "login_fixture.h"

using namespace devtest;

namespace {

class Login : public ::testing::Test {
protected:
    void SetUp() override
    {
        Prompter::get().reset();
        remove_token_log();
        full = copy_driver("full", "login_full");
        sparse = copy_driver("keysparse", "login_sparse");
        s = script("full", {"T1", "T2"});
        script("keysparse", {"S1"});
        write_registry({entry("tok", full, "COM", 5, {dword("mustLogin", 1)}), entry("sparse", sparse, "COM", 6)});
    }
    void TearDown() override { remove_registry(); }

    // A key-pair generation on T1, the operation most tests drive.
    int32_t generate(KESTA_PKI_DEVICE d, const char *label = "k")
    {
        KESTA_PKI_KEYPAIR kp = nullptr;
        int32_t rc = KestaPKICryptoGenerateKeypair(d, 1, 2048, nullptr, 2, label, &kp);
        KestaPKICryptoFreeKeypair(kp);
        return rc;
    }

    std::string full, sparse;
    kesta_td_state *s = nullptr;
};

TEST_F(Login, VerifyChangeUnlockAndTriesLeft)
{
    KESTA_PKI_DEVICE d = open_device(5, "T1");
    int32_t tries = -1;
    EXPECT_EQ(KestaPKICryptoVerifyPwd(d, 1, "0000", &tries), -5);
    EXPECT_EQ(tries, 2);
    EXPECT_EQ(KestaPKICryptoVerifyPwd(d, 1, "0000", &tries), -5);
    EXPECT_EQ(tries, 1);
    EXPECT_EQ(KestaPKICryptoGetPwdRetryNum(d, 1, &tries), 1);
    EXPECT_EQ(tries, 1);
    EXPECT_EQ(KestaPKICryptoVerifyPwd(d, 1, "1234", nullptr), 1);  // tries output is optional
    EXPECT_EQ(KestaPKICryptoGetPwdRetryNum(d, 1, &tries), 1);
    EXPECT_EQ(tries, 3);

    EXPECT_EQ(KestaPKICryptoChangePwd(d, 1, "9999", "4321", &tries), -5);
    EXPECT_EQ(tries, 2);
    EXPECT_EQ(KestaPKICryptoChangePwd(d, 1, "1234", "4321", &tries), 1);
    EXPECT_EQ(KestaPKICryptoVerifyPwd(d, 1, "1234", &tries), -5);
    EXPECT_EQ(KestaPKICryptoVerifyPwd(d, 1, "4321", &tries), 1);

    // Three wrong PINs lock the user PIN; the SO PIN unlocks it with a new one.
    for (int i = 0; i < 3; ++i) KestaPKICryptoVerifyPwd(d, 1, "0000", &tries);
    EXPECT_EQ(tries, 0);
    EXPECT_EQ(KestaPKICryptoVerifyPwd(d, 1, "4321", &tries), -5);
    EXPECT_EQ(KestaPKICryptoUnlockPwd(d, 1, "00000000", "5555", &tries), -5);
    EXPECT_EQ(KestaPKICryptoUnlockPwd(d, 1, "12345678", "5555", &tries), 1);
    EXPECT_EQ(tries, 3);
    EXPECT_EQ(KestaPKICryptoVerifyPwd(d, 1, "5555", &tries), 1);
    EXPECT_EQ(KestaPKICryptoVerifyPwd(d, 2, "12345678", &tries), 1);
    KestaPKICryptoFreeDevice(d);
}

TEST_F(Login, PinArgumentsAndTypes)
{
    KESTA_PKI_DEVICE d = open_device(5, "T1");
    KESTA_PKI_DEVICE bare = open_device(6, "S1");
    int32_t tries = 0;
    struct Case {
        const char *what;
        int32_t got, want;
    } cases[] = {
        {"verify null device", KestaPKICryptoVerifyPwd(nullptr, 1, "1234", &tries), -2},
        {"verify null PIN", KestaPKICryptoVerifyPwd(d, 1, nullptr, &tries), -1},
        {"verify type 3", KestaPKICryptoVerifyPwd(d, 3, "1234", &tries), -1},
        {"verify type 0", KestaPKICryptoVerifyPwd(d, 0, "1234", &tries), -1},
        {"change null device", KestaPKICryptoChangePwd(nullptr, 1, "1", "2", &tries), -2},
        {"change null old", KestaPKICryptoChangePwd(d, 1, nullptr, "2", &tries), -1},
        {"change null new", KestaPKICryptoChangePwd(d, 1, "1", nullptr, &tries), -1},
        {"change type 3", KestaPKICryptoChangePwd(d, 3, "1", "2", &tries), -1},
        {"change without entry", KestaPKICryptoChangePwd(bare, 1, "1234", "2", &tries), -10},
        {"unlock null device", KestaPKICryptoUnlockPwd(nullptr, 1, "1", "2", &tries), -2},
        {"unlock null SO PIN", KestaPKICryptoUnlockPwd(d, 1, nullptr, "2", &tries), -1},
        {"unlock without entry", KestaPKICryptoUnlockPwd(bare, 1, "12345678", "2", &tries), -10},
        {"retries null device", KestaPKICryptoGetPwdRetryNum(nullptr, 1, &tries), -2},
        {"retries null output", KestaPKICryptoGetPwdRetryNum(d, 1, nullptr), -1},
        {"retries type 3", KestaPKICryptoGetPwdRetryNum(d, 3, &tries), -1},
        {"retries without entry", KestaPKICryptoGetPwdRetryNum(bare, 1, &tries), -10},
        {"window null device", KestaPKICryptoSetWindowHandle(nullptr, nullptr), -2},
        {"callback null device", KestaPKICryptoSetVerifyPwdCallback(nullptr, Prompter::callback), -2},
        {"callback null", KestaPKICryptoSetVerifyPwdCallback(d, nullptr), -1},
    };
    for (const auto &c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_EQ(s->verify_calls, 0);  // none of them reached the driver

    // A vendor PIN type (bit 0x10000) reaches the driver, and nothing is cached.
    log_event(false, 5, "T1");
    EXPECT_EQ(KestaPKICryptoVerifyPwd(d, 0x10001, "1234", &tries), 1);
    EXPECT_EQ(s->last_pin_type, 0x10001);
    s->tokens[0].must_login = 1;
    EXPECT_EQ(generate(d), 1);
    EXPECT_EQ(Prompter::get().calls, 1);  // the PIN had to be asked for
    KestaPKICryptoFreeDevice(bare);
    KestaPKICryptoFreeDevice(d);
}

TEST_F(Login, OneLogInAndOneRepetitionAfterMinus8)
{
    KESTA_PKI_DEVICE d = open_device(5, "T1");
    s->tokens[0].must_login = 1;
    ASSERT_EQ(KestaPKICryptoSetWindowHandle(d, reinterpret_cast<void *>(0x1234)), 1);
    EXPECT_EQ(generate(d), 1);
    EXPECT_EQ(s->write_calls, 2);  // -8, then success
    auto &p = Prompter::get();
    EXPECT_EQ(p.calls, 1);
    EXPECT_EQ(p.pin_types, std::vector<int32_t>{1});  // the log-in asks for the user PIN
    EXPECT_EQ(p.windows, std::vector<void *>{reinterpret_cast<void *>(0x1234)});
    // No text of the handle: the dialog library's generation prompt.
    EXPECT_EQ(p.prompts, std::vector<std::string>{dialog_text(KESTA_PKI_PROMPT_GEN_KEYPAIR)});
    EXPECT_NE(p.prompts[0], "<null>");

    // A driver that answers -8 twice: one log-in, two calls, -8.
    s->write_calls = 0;
    s->tokens[0].not_logged_in = 2;
    EXPECT_EQ(generate(d), -8);
    EXPECT_EQ(s->write_calls, 2);
    KestaPKICryptoFreeDevice(d);
}

TEST_F(Login, CancelledFailedAndWrongPinLogIns)
{
    KESTA_PKI_DEVICE d = open_device(5, "T1");
    s->tokens[0].must_login = 1;
    auto &p = Prompter::get();

    p.answer = Prompter::kCancel;
    EXPECT_EQ(generate(d), -18);
    EXPECT_EQ(s->write_calls, 1);  // no repetition

    p.answer = Prompter::kFail;
    EXPECT_EQ(generate(d), -8);
    EXPECT_EQ(s->write_calls, 2);

    // A wrong PIN: the dialog's verification gives -5 with the tries left,
    // and the operation fails with -8.
    p.answer = Prompter::kEnterPin;
    p.pin = "0000";
    EXPECT_EQ(generate(d), -8);
    EXPECT_EQ(p.last_verify, -5);
    EXPECT_EQ(p.last_tries, 2);
    EXPECT_EQ(generate(d), -8);
    EXPECT_EQ(p.last_tries, 1);
    EXPECT_EQ(s->write_calls, 4);
    EXPECT_EQ(p.calls, 4);
    KestaPKICryptoFreeDevice(d);
}

TEST_F(Login, NoUiNeverPromptsAndDefaultDialogCancels)
{
    s->tokens[0].must_login = 1;
    KESTA_PKI_DEVICE quiet = open_device(5, "T1", KESTA_PKI_DEVFLAG_NO_UI);
    EXPECT_EQ(generate(quiet), -8);
    EXPECT_EQ(Prompter::get().calls, 0);
    KestaPKICryptoFreeDevice(quiet);

    // Without a callback of its own a handle uses the dialog library, which
    // in a process without a display answers "cancelled" at once.
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) unsetenv(name);
    KESTA_PKI_DEVICE d = nullptr;
    ASSERT_EQ(KestaPKICryptoFindDevice(5, "T1", 0, &d), 1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(generate(d), -18);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    KestaPKICryptoFreeDevice(d);
}

using Setter = int32_t (*)(KESTA_PKI_DEVICE, int32_t, const char *);

TEST_F(Login, PromptSetters)
{
    KESTA_PKI_DEVICE d = open_device(5, "T1");
    const Setter setters[] = {KestaPKICryptoSetLoginPromptMsg,         KestaPKICryptoSetGenKeyPairPromptMsg,
                              KestaPKICryptoSetImportKeyPairPromptMsg, KestaPKICryptoSetDeleteKeyPairPromptMsg,
                              KestaPKICryptoSetWriteCertPromptMsg,     KestaPKICryptoSetDeleteCertPromptMsg,
                              KestaPKICryptoSetSignPromptMsg,          KestaPKICryptoSetPrivKeyDecryptPromptMsg};
    for (Setter set : setters) {
        EXPECT_EQ(set(nullptr, 0, "x"), -2);
        EXPECT_EQ(set(d, 1, "x"), -1);
        EXPECT_EQ(set(d, 0, "x"), 1);
        EXPECT_EQ(set(d, 0, nullptr), 1);
    }

    // The generation prompt reaches the dialog byte for byte; a refused
    // setter keeps it; clearing it leaves the dialog library's.
    s->tokens[0].must_login = 1;
    auto &p = Prompter::get();
    const char *text = "Kl\xc3\xa9 g\xc3\xa9n\xc3\xa9r\xc3\xa9" "e \xe2\x80\x94 PIN?";
    ASSERT_EQ(KestaPKICryptoSetGenKeyPairPromptMsg(d, 0, text), 1);
    ASSERT_EQ(KestaPKICryptoSetLoginPromptMsg(d, 0, "log in"), 1);
    EXPECT_EQ(KestaPKICryptoSetGenKeyPairPromptMsg(d, 1, "other"), -1);
    EXPECT_EQ(generate(d, "a"), 1);
    s->tokens[0].logged_in = 0;
    ASSERT_EQ(KestaPKICryptoSetGenKeyPairPromptMsg(d, 0, nullptr), 1);
    remove_token_log();  // so the cached PIN is not reused
    EXPECT_EQ(generate(d, "b"), 1);
    EXPECT_EQ(p.prompts, (std::vector<std::string>{text, dialog_text(KESTA_PKI_PROMPT_GEN_KEYPAIR)}));
    KestaPKICryptoFreeDevice(d);
}

TEST_F(Login, DeviceFlagWord)
{
    int32_t before = KestaPKICryptoGetDeviceFlag();
    EXPECT_EQ(KestaPKICryptoSetDeviceFlag(0x70000104), 1);
    EXPECT_EQ(KestaPKICryptoGetDeviceFlag(), 0x70000104);
    EXPECT_EQ(KestaPKICryptoSetDeviceFlag(before), 1);
    EXPECT_EQ(KestaPKICryptoGetDeviceFlag(), before);
}

}  // namespace
