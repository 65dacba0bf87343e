// The dialog library as its callers see it, in a Chinese session: the prompt
// texts of the Chinese module, argument checks, a PIN check called from a
// worker thread while the GUI thread runs its event loop, a log-in without
// an application callback that kesta_crypto answers through the library it
// loads itself, and the viewer export.
#include <kesta/msglayer.h>
#include <kesta/ui.h>

#include "cert_fixtures.h"
#include "ui_text.h"
#include "user_script.h"

#include "crypto/devices/driver_fixture.h"

#include <QLabel>
#include <QTreeWidget>

#include <atomic>
#include <functional>
#include <thread>

namespace {

using uitest::made_cert;
using uitest::text_2052;
using uitest::UserScript;

// Copies a string the library allocated, frees it through KestaPKICryptoFreeMemory and returns
// "<null>" for a null result. A missing string then fails the comparison instead of crashing it.
std::string take(char *text)
{
    std::string out = text ? text : "<null>";
    KestaPKICryptoFreeMemory(text);
    return out;
}

// SetUp copies the "full" driver under the name "ui_exports", scripts the token T1, registers the
// entry "tok" with mustLogin 1, and opens the device. FindDevice's 5 and "T1" match that entry and
// token, and 1 means found.
class Exports : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string full = devtest::copy_driver("full", "ui_exports");
        s = devtest::script("full", {"T1"});
        devtest::write_registry({devtest::entry("tok", full, "COM", 5, {devtest::dword("mustLogin", 1)})});
        ASSERT_EQ(KestaPKICryptoFindDevice(5, "T1", 0, &device), 1);
    }
    void TearDown() override
    {
        // The device is freed before its registry entry is removed.
        KestaPKICryptoFreeDevice(device);
        devtest::remove_registry();
    }

    kesta_td_state *s = nullptr;
    KESTA_PKI_DEVICE device = nullptr;
};

TEST_F(Exports, PromptTextsOfTheChineseModule)
{
    // Valid prompt ids are 1 to 10; 0, 11 and -1 all give null.
    EXPECT_EQ(KestaPKIUIGetString(0), nullptr);
    EXPECT_EQ(KestaPKIUIGetString(11), nullptr);
    EXPECT_EQ(KestaPKIUIGetString(-1), nullptr);
    for (int id = 1; id <= 10; ++id) {
        // Prompt id n is the Chinese resource text 109 + n; for example, id 1 is text 110.
        std::string text = take(KestaPKIUIGetString(id));
        EXPECT_EQ(text, text_2052(109 + id)) << id;
        // More than 15 bytes shows the text arrives as multi-byte UTF-8.
        EXPECT_GT(text.size(), 3 * 5u) << "multi-byte UTF-8";
    }
}

TEST_F(Exports, ArgumentChecks)
{
    char *out = nullptr;
    EXPECT_EQ(KestaPKIUIVerifyPassword(nullptr, device, 1, "p", nullptr), -1);
    EXPECT_EQ(KestaPKIUIVerifyPassword(nullptr, nullptr, 1, "p", &out), -2);
    EXPECT_EQ(KestaPKIUIGetPassword(nullptr, "p", nullptr), -1);
    // DisplayCert with a null certificate fails with -2 before any dialog opens.
    EXPECT_EQ(KestaPKIUIDisplayCert(nullptr, nullptr), -2);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(s->verify_calls, 0);
}

TEST_F(Exports, PinCheckFromAWorkerThread)
{
    // Atomic because the worker writes it while the GUI thread polls it. rc and pin are plain,
    // since they are read only after join, which orders the worker's writes before the reads.
    std::atomic<bool> done{false};
    int32_t rc = 0;
    char *pin = nullptr;
    std::thread worker([&] {
        rc = KestaPKIUIVerifyPassword(nullptr, device, 1, "\xe7\x99\xbb\xe5\xbd\x95 T1", &pin);  // 登录 T1
        done = true;
    });
    UserScript user;
    std::string prompt;
    bool on_gui_thread = false;
    user.add([&] {
        // The PIN-check dialog is looked up by its object name; the step returns false until it
        // exists.
        QWidget *d = uitest::find_window("pin_check_102");
        if (!d) return false;
        prompt = d->findChild<QLabel *>("1005")->text().toStdString();
        // The dialog must live on the GUI thread even though the call came from the worker.
        on_gui_thread = d->thread() == QApplication::instance()->thread();
        return true;
    });
    // Types 1234 and presses "1" (OK) in the same dialog.
    user.add(uitest::type_and_press("pin_check_102", "1234", "1", "worker"));
    user.start();
    // QTRY processes events while it waits up to 30 s. Without that the GUI thread would not run
    // the dialog and the worker would block.
    QTRY_VERIFY_WITH_TIMEOUT(done, 30000);
    worker.join();
    EXPECT_EQ(rc, 1);
    // The verified PIN comes back in a string the caller frees, here through take.
    EXPECT_EQ(take(pin), "1234");
    EXPECT_EQ(prompt, "\xe7\x99\xbb\xe5\xbd\x95 T1");
    EXPECT_TRUE(on_gui_thread);
    EXPECT_EQ(s->tokens[0].logged_in, 1);
}

TEST_F(Exports, PasswordCancelledFromAWorkerThread)
{
    std::atomic<bool> done{false};
    int32_t rc = 0;
    char *password = nullptr;
    std::thread worker([&] {
        // A null prompt; pressing "2" (Cancel) must give -18 and leave the password pointer null.
        rc = KestaPKIUIGetPassword(nullptr, nullptr, &password);
        done = true;
    });
    UserScript user;
    user.add(uitest::type_and_press("pin_entry_101", "typed", "2"));
    user.start();
    QTRY_VERIFY_WITH_TIMEOUT(done, 30000);
    worker.join();
    EXPECT_EQ(rc, -18);
    EXPECT_EQ(password, nullptr);
}

TEST_F(Exports, LoginWithoutACallbackAsksThroughTheDialog)
{
    // No callback of the application: kesta_crypto loads this library from
    // its own folder and its PIN check asks; a wrong PIN first, then the
    // right one, and the generation goes on.
    s->tokens[0].must_login = 1;
    UserScript user;
    std::string prompt;
    std::vector<std::string> messages;
    user.add([&] {
        QWidget *d = uitest::find_window("pin_check_102");
        if (!d) return false;
        prompt = d->findChild<QLabel *>("1005")->text().toStdString();
        return true;
    });
    // A wrong PIN first; read_message collects the text of the message box that follows, then the
    // right PIN ends the loop.
    user.add(uitest::type_and_press("pin_check_102", "0000", "1"));
    user.add(uitest::read_message(messages, "wrong"));
    user.add(uitest::type_and_press("pin_check_102", "1234", "1"));
    user.start();
    KESTA_PKI_KEYPAIR kp = nullptr;
    // The generation blocks on the GUI thread. The scripted steps run inside the nested event
    // loops of the dialogs it opens.
    EXPECT_EQ(KestaPKICryptoGenerateKeypair(device, 1, 2048, nullptr, 2, "ui", &kp), 1);
    KestaPKICryptoFreeKeypair(kp);
    // All four steps ran, so both PIN dialogs and the message appeared.
    EXPECT_TRUE(user.done());
    EXPECT_EQ(prompt, text_2052(111));  // the generation prompt
    std::string wrong = text_2052(107);
    // The expected message is text 107 with its "%d" replaced by 2.
    EXPECT_EQ(messages, (std::vector<std::string>{wrong.replace(wrong.find("%d"), 2, "2")}));
}

// The viewer export returns 1 whether it closes with OK ("1") or Cancel ("2").
TEST_F(Exports, ViewerReturnsOneHoweverItCloses)
{
    KESTA_PKI_CERT *cert = made_cert("Viewer");
    ASSERT_NE(cert, nullptr);
    for (const char *button : {"1", "2"}) {
        UserScript user;
        user.add([&] {
            QWidget *d = uitest::find_window("cert_viewer_112");
            // The step waits until the viewer is the active modal widget before it grabs and
            // clicks.
            if (!d || QApplication::activeModalWidget() != d) return false;
            kesta_test::save_screenshot(d, button);
            QTest::mouseClick(d->findChild<QPushButton *>(button), Qt::LeftButton);
            return true;
        });
        user.start();
        EXPECT_EQ(KestaPKIUIDisplayCert(nullptr, cert), 1) << button;
    }
    KestaPKICertFreeCert(cert);
}

TEST_F(Exports, DialogsTakeTheCallersWindowAsParent)
{
    QWidget owner;
    owner.show();
    // Wraps the owner as a message-layer handle; the handler ignores every message and returns 0.
    kesta::msg::Handle handle = kesta::msg::create_window(&owner, [](uint32_t, uintptr_t, intptr_t) -> intptr_t { return 0; });
    ASSERT_NE(handle, nullptr);
    QWidget active;
    active.show();

    // The parent the dialog had, after which the user cancels it.
    auto parent_of = [&](const char *dialog, const std::function<void()> &call) {
        // A non-null sentinel, so a dialog without a parent (null) is told apart from a step that
        // never ran (1).
        QWidget *parent = reinterpret_cast<QWidget *>(1);
        UserScript user;
        user.add([&] {
            QWidget *d = uitest::find_window(dialog);
            if (!d || QApplication::activeModalWidget() != d) return false;
            // Read before the click; the cancelled dialog is gone afterwards.
            parent = d->parentWidget();
            QTest::mouseClick(d->findChild<QPushButton *>("2"), Qt::LeftButton);
            return true;
        });
        user.start();
        call();
        EXPECT_TRUE(user.done());
        return parent;
    };
    char *password = nullptr;
    // With a live handle, the dialog's parent is the widget the handle wraps.
    EXPECT_EQ(parent_of("pin_entry_101", [&] { EXPECT_EQ(KestaPKIUIGetPassword(handle, "p", &password), -18); }),
              &owner);
    KESTA_PKI_CERT *cert = made_cert("Parent");
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(parent_of("cert_viewer_112", [&] { EXPECT_EQ(KestaPKIUIDisplayCert(handle, cert), 1); }), &owner);

    // A handle that no longer names a window: the active window, as with none.
    kesta::msg::release_window(handle);
    // The active window is set again before each call and confirmed through QTRY, so the expected
    // parent is the active window at that moment.
    active.activateWindow();
    QTRY_VERIFY_WITH_TIMEOUT(QApplication::activeWindow() == &active, 5000);
    EXPECT_EQ(parent_of("pin_entry_101", [&] { EXPECT_EQ(KestaPKIUIGetPassword(handle, "p", &password), -18); }),
              &active);
    active.activateWindow();
    QTRY_VERIFY_WITH_TIMEOUT(QApplication::activeWindow() == &active, 5000);
    EXPECT_EQ(parent_of("pin_entry_101", [&] { EXPECT_EQ(KestaPKIUIGetPassword(nullptr, "p", &password), -18); }),
              &active);
    // Every password dialog was cancelled, so the output was never set.
    EXPECT_EQ(password, nullptr);
    KestaPKICertFreeCert(cert);
}

TEST_F(Exports, ChooserReturnsACopyOfTheChosenCertificate)
{
    KESTA_PKI_CERT *certs[2] = {};
    for (int i = 0; i < 2; ++i) {
        certs[i] = made_cert("Choice" + std::to_string(i));
        ASSERT_NE(certs[i], nullptr);
    }
    // A count of -1 returns null at once, and no script is started.
    EXPECT_EQ(KestaPKIUISelectCert(nullptr, nullptr, nullptr, certs, -1), nullptr);  // no dialog

    // press: the button that ends the dialog; row: the row chosen first, or -1.
    auto choose = [&](int32_t count, int row, const char *press, std::string shot) {
        UserScript user;
        user.add([&] {
            QWidget *d = uitest::find_window("cert_chooser_105");
            if (!d || QApplication::activeModalWidget() != d) return false;
            auto *list = d->findChild<QTreeWidget *>("1007");
            if (row >= 0) QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                                            list->visualItemRect(list->topLevelItem(row)).center());
            EXPECT_EQ(d->findChild<QPushButton *>("1")->isEnabled(), count > 0);
            kesta_test::save_screenshot(d, shot);
            QTest::mouseClick(d->findChild<QPushButton *>(press), Qt::LeftButton);
            return true;
        });
        user.start();
        // The certificates and count come from the caller; u"" is passed as the second argument.
        KESTA_PKI_CERT *chosen = KestaPKIUISelectCert(nullptr, u"", nullptr, certs, count);
        EXPECT_TRUE(user.done());
        return chosen;
    };
    KESTA_PKI_CERT *chosen = choose(2, 1, "1", "ok");
    ASSERT_NE(chosen, nullptr);
    // The chooser returns a new certificate equal to the chosen one rather than one of the
    // caller's pointers.
    EXPECT_NE(chosen, certs[1]);  // a copy of its own, for the caller to free
    EXPECT_EQ(KestaPKICertEqual(chosen, certs[1]), 1);
    KestaPKICertFreeCert(chosen);
    EXPECT_EQ(choose(2, 0, "2", "cancel"), nullptr);
    // OK before any row was chosen still returns null.
    EXPECT_EQ(choose(2, -1, "1", "nothing_chosen"), nullptr);  // OK before any row was chosen
    EXPECT_EQ(choose(0, -1, "2", "empty"), nullptr);
    for (KESTA_PKI_CERT *cert : certs) KestaPKICertFreeCert(cert);
}

}  // namespace
