// The PIN entry and PIN check dialogs driven as a user would, against the
// scripted test driver (right PIN, wrong PINs down to a locked token) and
// the software device (no count): the messages, the remaining tries shown,
// the field emptied after each refusal and the PIN handed out only when the
// token took it.
#include "pin_dialogs.h"
#include "resources.h"
#include "ui_text.h"
#include "user_script.h"

#include "crypto/devices/driver_fixture.h"

#include <QLabel>
#include <QLineEdit>

namespace {

using namespace kesta::ui;
using uitest::text_1033;
using uitest::UserScript;

std::string wrong_pin(int tries)
{
    std::string text = text_1033(107);
    return text.replace(text.find("%d"), 2, std::to_string(tries));
}

class PinDialogs : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(LoadResourceModule(KESTA_UI_RES_DIR "/kesta_crypto_ui_res_1033.rcc")); }
    static void TearDownTestSuite() { UnloadResourceModule(); }

    void SetUp() override
    {
        std::string full = devtest::copy_driver("full", "ui_full");
        s = devtest::script("full", {"T1"});
        devtest::write_registry({devtest::entry("tok", full, "COM", 5)});
        ASSERT_EQ(KestaPKICryptoFindDevice(5, "T1", 0, &device), 1);
    }
    void TearDown() override
    {
        KestaPKICryptoFreeDevice(device);
        devtest::remove_registry();
    }

    std::string pin_of(PinDialog &d)
    {
        char *pin = d.CopyPin();
        std::string out = pin ? pin : "<null>";
        KestaPKICryptoFreeMemory(pin);
        return out;
    }

    kesta_td_state *s = nullptr;
    KESTA_PKI_DEVICE device = nullptr;
    std::vector<std::string> messages;
};

TEST_F(PinDialogs, PromptShowsACertificateNameLiterally)
{
    // Prompts 9 and 10 carry a signer's or recipient's name: HTML in it is
    // text, hidden characters are escaped, the prompt's own line breaks stay.
    const std::string name = "<h1>Mallory</h1><img src=\"x\"> invoice\xE2\x80\xAE" "fdp.exe";
    PinEntryDialog dialog(nullptr, QString::fromStdString("Sign with\n" + name));
    dialog.show();
    auto *prompt = dialog.findChild<QLabel *>("1005");
    EXPECT_EQ(prompt->textFormat(), Qt::PlainText);
    EXPECT_EQ(prompt->text().toStdString(), "Sign with\n<h1>Mallory</h1><img src=\"x\"> invoice\\u202Efdp.exe");
    kesta_test::save_screenshot(&dialog, "html_name");
}

// A signer's name of thousands of combining marks would be laid out whole
// before the dialog shows: the prompt keeps its first 2,000 units (its line
// breaks among them, never half a surrogate pair) and "…".
TEST_F(PinDialogs, PromptOfALongNameIsBounded)
{
    const QString ellipsis(QChar(0x2026));
    const QString key = QString::fromUcs4(U"\U0001F511");
    const struct {
        const char *what;
        QString prompt, shown;
    } cases[] = {
        {"combining marks", "Sign with\na" + QString(5000, QChar(0x0301)),
         "Sign with\na" + QString(1989, QChar(0x0301)) + ellipsis},
        {"a pair over the bound", QString(1999, 'x') + key + "tail", QString(1999, 'x') + ellipsis},
        {"a prompt within the bound", "Sign with\n" + QString(1990, 'y'), "Sign with\n" + QString(1990, 'y')},
    };
    for (const auto &c : cases) {
        PinEntryDialog dialog(nullptr, c.prompt);
        auto *prompt = dialog.findChild<QLabel *>("1005");
        EXPECT_EQ(prompt->text(), c.shown) << c.what;
        EXPECT_TRUE(QStringView(prompt->text()).isValidUtf16()) << c.what;
        if (c.prompt.size() > 4000) {
            dialog.show();
            kesta_test::save_screenshot(&dialog, "combining_marks");
        }
    }
}

TEST_F(PinDialogs, CheckAcceptsTheRightPin)
{
    PinCheckDialog dialog(nullptr, "Log in to T1", device, 1);
    UserScript user;
    std::string tries_shown;
    user.add([&] {
        if (!dialog.isVisible()) return false;
        auto *number = dialog.findChild<QLabel *>("1004");
        tries_shown = number->isVisible() ? number->text().toStdString() : "<hidden>";
        return true;
    });
    user.add(uitest::type_and_press("pin_check_102", "1234", "1", "typed"));
    user.start();
    ASSERT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_EQ(tries_shown, "3");
    EXPECT_EQ(dialog.findChild<QLabel *>("1005")->text(), "Log in to T1");
    EXPECT_EQ(s->verify_calls, 1);
    EXPECT_EQ(s->last_pin_type, 1);
    EXPECT_EQ(pin_of(dialog), "1234");
    EXPECT_EQ(pin_of(dialog), "1234");  // a copy leaves the field as it is
    dialog.ClearPin();
    EXPECT_TRUE(dialog.findChild<QLineEdit *>("1001")->text().isEmpty());
}

TEST_F(PinDialogs, CheckCountsDownToALockedTokenAndCancels)
{
    PinCheckDialog dialog(nullptr, "PIN", device, 1);
    UserScript user;
    std::vector<std::string> tries, fields;
    auto note = [&] {
        auto *number = dialog.findChild<QLabel *>("1004");
        tries.push_back(number->isVisible() ? number->text().toStdString() : "<hidden>");
        fields.push_back(dialog.findChild<QLineEdit *>("1001")->text().toStdString());
        return true;
    };
    for (const char *pin : {"0000", "1111", "2222", "1234"}) {
        user.add(uitest::type_and_press("pin_check_102", pin, "1"));
        user.add(uitest::read_message(messages, std::string("message-") + pin));
        user.add(note);
    }
    user.add(uitest::type_and_press("pin_check_102", "", "2", "locked"));
    user.start();
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
    // 2 and 1 tries left, then none; the right PIN cannot open a locked token.
    EXPECT_EQ(messages, (std::vector<std::string>{wrong_pin(2), wrong_pin(1), text_1033(108), text_1033(108)}));
    EXPECT_EQ(tries, (std::vector<std::string>{"2", "1", "1", "1"}));
    EXPECT_EQ(fields, (std::vector<std::string>{"", "", "", ""}));
    EXPECT_EQ(s->tokens[0].failures, 3);
    EXPECT_EQ(s->tokens[0].logged_in, 0);
}

TEST_F(PinDialogs, CheckShowsTheCountThatAppearsAfterAWrongPin)
{
    // One wrong PIN before: 2 tries at the start, 1 after another wrong one.
    s->tokens[0].failures = 1;
    PinCheckDialog dialog(nullptr, "PIN", device, 1);
    EXPECT_EQ(dialog.Tries(), 2);
    UserScript user;
    user.add(uitest::type_and_press("pin_check_102", "9", "1"));
    user.add(uitest::read_message(messages));
    user.add(uitest::type_and_press("pin_check_102", "1234", "1"));
    user.start();
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_EQ(messages, (std::vector<std::string>{wrong_pin(1)}));
    EXPECT_EQ(dialog.Tries(), 1);
    EXPECT_EQ(s->tokens[0].logged_in, 1);
}

TEST_F(PinDialogs, CheckRefusesEmptyAndNonAsciiPinsBeforeTheToken)
{
    std::strcpy(s->tokens[0].user_pin, "a~b");
    PinCheckDialog dialog(nullptr, "PIN", device, 1);
    UserScript user;
    std::string field_after;
    user.add(uitest::type_and_press("pin_check_102", "", "1"));
    user.add(uitest::read_message(messages, "empty"));
    user.add(uitest::type_and_press("pin_check_102", "caf\xc3\xa9", "1"));
    user.add(uitest::read_message(messages, "not-ascii"));
    user.add([&] {
        field_after = dialog.findChild<QLineEdit *>("1001")->text().toStdString();
        return true;
    });
    user.add(uitest::type_and_press("pin_check_102", "a~b", "1"));
    user.start();
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_EQ(messages, (std::vector<std::string>{text_1033(394), text_1033(104)}));
    EXPECT_EQ(field_after, "");
    EXPECT_EQ(s->verify_calls, 1);  // only the tilde PIN reached the token
    EXPECT_EQ(pin_of(dialog), "a~b");
}

TEST_F(PinDialogs, SoftwareDeviceGivesNoCount)
{
    // The software device has no PIN and no count: the count stays hidden
    // and a refused PIN tells that the token gave none.
    PinCheckDialog dialog(nullptr, "PIN", KestaPKICryptoGetPseudoDevice(), 1);
    EXPECT_EQ(dialog.Tries(), -1);
    UserScript user;
    bool hidden = false;
    user.add(uitest::type_and_press("pin_check_102", "1234", "1", "no-count"));
    user.add(uitest::read_message(messages));
    user.add([&] {
        hidden = !dialog.findChild<QLabel *>("1003")->isVisible() && !dialog.findChild<QLabel *>("1004")->isVisible();
        return true;
    });
    user.add(uitest::type_and_press("pin_check_102", "", "2"));
    user.start();
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
    EXPECT_EQ(messages, (std::vector<std::string>{text_1033(106)}));
    EXPECT_TRUE(hidden);
    EXPECT_EQ(dialog.Tries(), -1);
}

TEST_F(PinDialogs, EntryTakesAnAsciiPassword)
{
    PinEntryDialog dialog(nullptr, "Password of the file");
    UserScript user;
    user.add(uitest::type_and_press("pin_entry_101", "", "1"));
    user.add(uitest::read_message(messages));
    user.add(uitest::type_and_press("pin_entry_101", "\xc3\xa9t\xc3\xa9", "1"));
    user.add(uitest::read_message(messages));
    user.add(uitest::type_and_press("pin_entry_101", "pass~word", "1", "typed"));
    user.start();
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_EQ(messages, (std::vector<std::string>{text_1033(394), text_1033(104)}));
    EXPECT_EQ(dialog.windowTitle().toStdString(), text_1033(5101));
    EXPECT_EQ(pin_of(dialog), "pass~word");
    EXPECT_EQ(s->verify_calls, 0);
}

TEST_F(PinDialogs, EntryCancelled)
{
    PinEntryDialog dialog(nullptr, "");
    UserScript user;
    user.add(uitest::type_and_press("pin_entry_101", "secret", "2"));
    user.start();
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
}

}  // namespace
