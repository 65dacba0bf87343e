// The change-PIN dialog's checks in their order, the detection dialog's
// messages and the certificate selector's page: filters by the keyUsage
// extension, the check boxes, and the handles it hands out.
#include "win_fixture.h"

#include "cert_select_page.h"
#include "change_pin_dialog.h"
#include "picture_ex.h"
#include "usbkey_detect_dlg.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <filesystem>

using namespace wintest;

namespace {

// One row of the change-PIN table: the three strings typed into the old, new and confirmation
// fields, and the language key of the single message a refusal must show.
struct PinCase {
    const char *old, *fresh, *again;
    const char *refusal;  // nullptr: accepted
};

// Types the three fields, presses OK; reads a refusal's box, then cancels.
void run_change_pin(const PinCase &c, std::vector<QString> &messages, int &result, std::u16string &oldPin,
                    std::u16string &newPin, const std::string &shot = {})
{
    // The dialog is exec'd modally further down, and the script's steps run while it is open; each
    // step returns false until this dialog is the active modal widget, so it waits instead of
    // acting on another window.
    CChangePinDlg dialog;
    UserScript script;
    script.add([&] {
        if (QApplication::activeModalWidget() != &dialog) return false;
        uitest::type_text(dialog.findChild<QLineEdit *>("1009"), QString::fromUtf8(c.old));
        uitest::type_text(dialog.findChild<QLineEdit *>("1010"), QString::fromUtf8(c.fresh));
        uitest::type_text(dialog.findChild<QLineEdit *>("1011"), QString::fromUtf8(c.again));
        // The screenshot is taken before OK, while the fields still hold what was typed; callers
        // pass an empty name for refused rows, which skips it.
        if (!shot.empty()) kesta_test::save_screenshot(&dialog, shot);
        QTest::mouseClick(dialog.findChild<QPushButton *>("1"), Qt::LeftButton);
        return true;
    });
    // A refusal queues two more steps: answer the message box into `messages`, then press Cancel
    // on the dialog that stays open, since exec would not return otherwise.
    if (c.refusal) {
        script.add(answer_message(messages));
        script.add([&] {
            if (QApplication::activeModalWidget() != &dialog) return false;
            // A refusal leaves the fields as typed.
            EXPECT_EQ(dialog.findChild<QLineEdit *>("1010")->text(), QString(c.fresh));
            QTest::mouseClick(dialog.findChild<QPushButton *>("2"), Qt::LeftButton);
            return true;
        });
    }
    script.start();
    // Accepted after OK on input that passes every check; Rejected when a refusal was followed by
    // Cancel.
    result = dialog.exec();
    // done() is true only if every queued step ran, so a message or dialog that never appeared
    // fails here.
    EXPECT_TRUE(script.done());
    // Both PINs are taken even after a refusal, so the caller can check that no new PIN was handed
    // out.
    oldPin = dialog.takeOldPin();
    newPin = dialog.takeNewPin();
}

}  // namespace

TEST(ChangePinDialog, ChecksInOrder)
{
    // Each test loads table 2052 itself, because the last test of this file loads a different
    // table and only restores this one at its end.
    TokenWatchLanguage::Instance().loadLanguage("", 2052);
    // The rows trace the order of the checks: an empty old PIN wins over a good new pair; "567"
    // with an empty confirmation reports the confirmation before the length; "12é" is refused for
    // length before its non-ASCII letter; full-width digits confirmed by "1234" give invalid_pin,
    // not a mismatch, so ASCII is checked before equality; "abcd"/"ABCD" shows the comparison is
    // case-sensitive.
    const PinCase cases[] = {
        {"", "", "", "no_old_pin_error"},
        {"", "5678", "5678", "no_old_pin_error"},
        {"1234", "", "", "no_new_pin_error"},
        {"1234", "567", "", "no_new_pin2_error"},  // an empty confirmation before a short PIN
        {"1234", "567", "567", "password_length_too_short"},
        {"1234", "abcd", "ABCD", "two_new_pin_not_equal"},
        {"1234", "abcd", "abce", "two_new_pin_not_equal"},
        {"1234", "abcd", "abcd", nullptr},
        {"1 \xc3\xa9", "5678", "5678", nullptr},  // no restriction on the old PIN's characters
        // A new PIN must be one the PIN prompts take: ASCII only, checked
        // after its length and before the confirmation.
        {"1234", "\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94", "\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94",
         "invalid_pin"},  // full-width digits
        {"1234", "\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94", "1234", "invalid_pin"},
        {"1234", "12\xc3\xa9", "12\xc3\xa9", "password_length_too_short"},
    };
    for (const PinCase &c : cases) {
        // Failures are labelled with the three typed strings, since one loop covers every row.
        SCOPED_TRACE(std::string(c.old) + "/" + c.fresh + "/" + c.again);
        std::vector<QString> messages;
        int result = -1;
        std::u16string oldPin, newPin;
        run_change_pin(c, messages, result, oldPin, newPin, c.refusal ? "" : "accepted");
        if (c.refusal) {
            EXPECT_EQ(result, QDialog::Rejected);
            // Exactly one message: a single failed check ends the validation, and no later check
            // adds a second box.
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages[0], text(c.refusal));
            EXPECT_TRUE(newPin.empty());
        } else {
            EXPECT_EQ(result, QDialog::Accepted);
            EXPECT_TRUE(messages.empty());
            // Accepted PINs come back as the typed text in UTF-16, the old PIN's space and
            // accented letter included.
            EXPECT_EQ(oldPin, QString::fromUtf8(c.old).toStdU16String());
            EXPECT_EQ(newPin, QString::fromUtf8(c.fresh).toStdU16String());
        }
    }
}

TEST(ChangePinDialog, TextsCancelAndWipe)
{
    TokenWatchLanguage::Instance().loadLanguage("", 2052);
    CChangePinDlg dialog;
    EXPECT_EQ(dialog.windowTitle(), text("change_pin_dialog_title"));
    EXPECT_EQ(dialog.findChild<QLabel *>("1006")->text(), text("old_pin"));
    EXPECT_EQ(dialog.findChild<QLabel *>("1007")->text(), text("new_pin"));
    EXPECT_EQ(dialog.findChild<QLabel *>("1008")->text(), text("new_pin2"));
    EXPECT_EQ(dialog.findChild<QPushButton *>("1")->text(), text("ok"));
    EXPECT_EQ(dialog.findChild<QPushButton *>("2")->text(), text("cancle"));
    // All three fields mask what is typed.
    for (const char *id : {"1009", "1010", "1011"})
        EXPECT_EQ(dialog.findChild<QLineEdit *>(id)->echoMode(), QLineEdit::Password) << id;
    // Cancel with every field empty closes without a message.
    UserScript script;
    bool focused = false;
    script.add([&] {
        if (QApplication::activeModalWidget() != &dialog) return false;
        // Recorded inside the step because focus only means something while the dialog is shown;
        // the old-PIN field must hold it first.
        focused = dialog.focusWidget() == dialog.findChild<QLineEdit *>("1009");
        kesta_test::save_screenshot(&dialog);
        QTest::mouseClick(dialog.findChild<QPushButton *>("2"), Qt::LeftButton);
        return true;
    });
    script.start();
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
    EXPECT_TRUE(script.done());
    EXPECT_TRUE(focused);
    // After exec returns no modal widget is left over.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    // Accepted: the edits hold no PIN any more, and a taken PIN is gone from the dialog.
    CChangePinDlg second;
    UserScript typing;
    typing.add([&] {
        if (QApplication::activeModalWidget() != &second) return false;
        QTest::keyClicks(second.findChild<QLineEdit *>("1009"), "1234");
        QTest::keyClicks(second.findChild<QLineEdit *>("1010"), "5678");
        QTest::keyClicks(second.findChild<QLineEdit *>("1011"), "5678");
        QTest::mouseClick(second.findChild<QPushButton *>("1"), Qt::LeftButton);
        return true;
    });
    typing.start();
    EXPECT_EQ(second.exec(), QDialog::Accepted);
    // Once accepted, the line edits have been emptied, so the PINs are held only by the dialog
    // until taken.
    for (const char *id : {"1009", "1010", "1011"}) EXPECT_TRUE(second.findChild<QLineEdit *>(id)->text().isEmpty());
    // Each take returns the PIN once and an empty string afterwards; taking the new PIN first
    // shows that it does not clear the old one.
    EXPECT_EQ(second.takeNewPin(), u"5678");
    EXPECT_EQ(second.takeNewPin(), u"");
    EXPECT_EQ(second.takeOldPin(), u"1234");
    EXPECT_EQ(second.takeOldPin(), u"");
}

TEST(DetectDialog, BeginShowsAndEndForwardsToTheFrame)
{
    TokenWatchLanguage::Instance().loadLanguage("", 2052);
    // `top` is the window the dialog disables while shown; `frame` is its child, registered as a
    // message window so that it can receive kFrameEnd.
    QWidget top;
    top.resize(600, 400);
    top.show();
    QWidget frame(&top);
    std::vector<std::pair<uintptr_t, intptr_t>> ends;
    // The handler records the two parameters of each kFrameEnd and answers every message with 0.
    kesta::msg::Handle frameHandle = kesta::msg::create_window(&frame, [&](uint32_t m, uintptr_t w, intptr_t l) {
        if (m == CUSBKeyDetectDlg::kFrameEnd) ends.emplace_back(w, l);
        return intptr_t(0);
    });
    CUSBKeyDetectDlg dialog(&frame);
    // Ends are forwarded to this handle, which is what `ends` observes below.
    dialog.setOwnerFrame(frameHandle);
    // Construction leaves the dialog hidden; only kBegin shows it.
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.text(), text("detecting_usbkey"));
    EXPECT_EQ(dialog.textControl()->text(), QString::fromUtf8("正在检测USBKey........"));
    // The animation of resource 1017 plays from the start.
    EXPECT_TRUE(dialog.picture()->IsAnimated());
    EXPECT_TRUE(dialog.picture()->IsPlaying());
    EXPECT_EQ(dialog.picture()->Frames().size(), 8u);
    EXPECT_TRUE(dialog.windowFlags() & Qt::FramelessWindowHint);

    // Messages are posted rather than sent, so visibility is polled with QTRY_VERIFY until the
    // event loop delivers them.
    ASSERT_TRUE(kesta::msg::post(dialog.handle(), CUSBKeyDetectDlg::kBegin, 0, 0));
    QTRY_VERIFY(dialog.isVisible());
    // While the dialog is shown, the top-level window is disabled.
    EXPECT_FALSE(top.isEnabled());
    // Rounded corners: the corner pixel is outside the window's shape.
    EXPECT_FALSE(dialog.mask().contains(QPoint(0, 0)));
    EXPECT_TRUE(dialog.mask().contains(QPoint(dialog.width() / 2, dialog.height() / 2)));
    QImage shot = dialog.grab().toImage();
    // Two rows in from the top the dialog draws the band colour, while near the bottom-right
    // corner it is white.
    EXPECT_EQ(shot.pixelColor(dialog.width() / 2, 2), QColor(CUSBKeyDetectDlg::kBandColour));
    EXPECT_EQ(shot.pixelColor(dialog.width() - 10, dialog.height() - 10), QColor(Qt::white));
    kesta_test::save_screenshot(&dialog);

    // The parameters 3 and 1 reach the frame unchanged as one kFrameEnd.
    ASSERT_TRUE(kesta::msg::post(dialog.handle(), CUSBKeyDetectDlg::kEnd, 3, 1));
    QTRY_VERIFY(!dialog.isVisible());
    EXPECT_TRUE(top.isEnabled());
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0], (std::pair<uintptr_t, intptr_t>(3, 1)));

    // kHide only enables and hides.
    kesta::msg::post(dialog.handle(), CUSBKeyDetectDlg::kBegin, 0, 0);
    QTRY_VERIFY(dialog.isVisible());
    kesta::msg::post(dialog.handle(), CUSBKeyDetectDlg::kHide, 0, 0);
    QTRY_VERIFY(!dialog.isVisible());
    EXPECT_TRUE(top.isEnabled());
    // kHide forwards nothing, so the count stays at the one end recorded earlier.
    EXPECT_EQ(ends.size(), 1u);
    // The frame's handle is released before `frame` and `top` go out of scope.
    kesta::msg::release_window(frameHandle);
}

class CertPage : public WindowTest {
protected:
    // Certificates of the token in this order.
    void issue_set()
    {
        two_keypairs();
        // Every certificate stays valid for 100 days, so validity filters none of them out.
        const std::time_t later = std::time(nullptr) + 100 * kDay;
        // The first argument picks the key pair (0 or 1); the lists group rows by key pair, so the
        // insertion order here is not the display order.
        put_cert(s, 1, ca->issue("enc only", "keyEncipherment", later));
        put_cert(s, 0, ca->issue("sign and enc", "digitalSignature,keyEncipherment", later));
        put_cert(s, 1, ca->issue("data only", "dataEncipherment", later));
        put_cert(s, 0, ca->issue("no usage", "", later));
        put_cert(s, 0, ca->issue("sign only", "digitalSignature", later));
    }
    // Column 1 of each top-level row, in display order.
    static QStringList names(CUSBKeyCertSelDlg *d)
    {
        QStringList out;
        for (int i = 0; i < d->list()->topLevelItemCount(); ++i) out << d->list()->topLevelItem(i)->text(1);
        return out;
    }
    // Only Qt::Checked counts as true; a partly checked row would read false.
    static std::vector<bool> ticks(CUSBKeyCertSelDlg *d)
    {
        std::vector<bool> out;
        for (int i = 0; i < d->list()->topLevelItemCount(); ++i)
            out.push_back(d->list()->topLevelItem(i)->checkState(0) == Qt::Checked);
        return out;
    }
};

TEST_F(CertPage, FiltersByTheKeyUsageExtension)
{
    issue_set();
    ASSERT_TRUE(insert_token());
    QWidget host;
    host.resize(520, 360);
    // The host window answers every message with 0; it serves only as the parent given to Create.
    kesta::msg::Handle hostWindow = kesta::msg::create_window(&host, [](uint32_t, uintptr_t, intptr_t) { return intptr_t(0); });
    // Certificates are read key pair by key pair: "sig" first, then "enc".
    struct Case {
        int filter;
        QStringList listed;
    } cases[] = {
        {0, {"no usage", "enc only", "data only"}},
        {1, {"sign and enc", "no usage", "sign only", "enc only"}},
        {2, {"sign and enc", "no usage", "sign only", "enc only", "data only"}},
        {-1, {"sign and enc", "no usage", "sign only", "enc only", "data only"}},
    };
    // Filter 0 drops every certificate with digitalSignature, filter 1 drops only "data only", and
    // 2 and -1 list all five.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.filter);
        // A fresh page per case, released at the end of the loop body.
        IPluginCertSelectPage *page = new CUSBCertSelectPagePlugin;
        EXPECT_EQ(page->GetWindow(), nullptr);
        EXPECT_EQ(page->GetTitle(), nullptr);
        // Create returns 1 on success; only after it do GetWindow and GetTitle return anything.
        ASSERT_EQ(page->Create(hostWindow), 1);
        EXPECT_EQ(std::u16string(page->GetTitle()), u"USBKey");
        EXPECT_TRUE(kesta::msg::is_window(page->GetWindow()));
        page->SetFilter(c.filter);
        EXPECT_EQ(page->GetFilter(), c.filter);
        // The filter is set before Init, which fills the list from the token.
        EXPECT_EQ(page->Init(nullptr), 0);
        auto *dialog = static_cast<CUSBCertSelectPagePlugin *>(page)->dialog();
        EXPECT_EQ(names(dialog), c.listed);
        QTreeWidgetItem *first = dialog->list()->topLevelItem(0);
        // Column 0 numbers the rows from 1.
        EXPECT_EQ(first->text(0), "1");
        if (c.filter == 1) {
            host.show();
            kesta_test::save_screenshot(&host, "filter1");
            // Columns: sequence, name, kind (no key usage counts as a signature certificate), validity.
            EXPECT_EQ(dialog->list()->topLevelItem(1)->text(2), text("sign_cert"));
            EXPECT_EQ(dialog->list()->topLevelItem(3)->text(2), text("enc_cert"));
            std::u16string start, end;
            getValidityDates(dialog->rowCertificate(0), start, end);
            // The validity column joins start and end with two spaces on each side of the dash.
            EXPECT_EQ(first->text(3).toStdU16String(), start + u"  -  " + end);
        }
        page->Release();
    }
    kesta::msg::release_window(hostWindow);
}

TEST_F(CertPage, CheckBoxesAndTheHandlesHandedOut)
{
    issue_set();
    ASSERT_TRUE(insert_token());
    QWidget host;
    kesta::msg::Handle hostWindow = kesta::msg::create_window(&host, [](uint32_t, uintptr_t, intptr_t) { return intptr_t(0); });
    // The concrete type is used so that dialog() is reachable without a cast.
    auto *page = new CUSBCertSelectPagePlugin;
    ASSERT_EQ(page->Create(hostWindow), 1);
    // Filter 2 lists all five rows, in the order noted below.
    page->SetFilter(2);
    page->Init(nullptr);
    CUSBKeyCertSelDlg *d = page->dialog();
    // Rows: "sign and enc", "no usage", "sign only", "enc only", "data only".
    ASSERT_EQ(d->list()->topLevelItemCount(), 5);
    EXPECT_FALSE(d->box(1004)->isVisibleTo(d));
    EXPECT_FALSE(d->box(1005)->isVisibleTo(d));

    // Nothing ticked: an empty container, not null.
    ICertHandle *none = page->GetSelected();
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->GetCount(), 0);
    none->Release();

    // 1005 ticks rows 0 to 2: both kinds, no usage and signature only.
    d->box(1005)->click();  // signature certificates
    EXPECT_EQ(ticks(d), (std::vector<bool>{true, true, true, false, false}));
    d->box(1004)->click();  // encryption certificates
    EXPECT_EQ(ticks(d), (std::vector<bool>{true, true, true, true, true}));
    // Unticking 1004 also clears row 1 ("no usage"), which 1005 had ticked; only "sign only"
    // stays.
    d->box(1004)->click();  // a row of both kinds follows the last box clicked
    EXPECT_EQ(ticks(d), (std::vector<bool>{false, false, true, false, false}));
    d->box(1003)->click();
    // 1003 ticks every row, whatever the kind boxes hold.
    EXPECT_EQ(ticks(d), (std::vector<bool>{true, true, true, true, true}));
    d->list()->topLevelItem(4)->setCheckState(0, Qt::Unchecked);
    // A second click on 1003 clears every row, even though row 4 had already been cleared by hand.
    d->box(1003)->click();  // cleared: every row and both kind boxes
    EXPECT_EQ(ticks(d), (std::vector<bool>{false, false, false, false, false}));
    EXPECT_FALSE(d->box(1004)->isChecked());
    EXPECT_FALSE(d->box(1005)->isChecked());

    // Double-clicking with no row selected opens nothing (a viewer would block here).
    emit d->list()->itemDoubleClicked(d->list()->topLevelItem(0), 0);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    // Row 3 is ticked before row 1, but the handed-out order further down is list order: "no
    // usage", then "enc only".
    d->list()->topLevelItem(3)->setCheckState(0, Qt::Checked);
    d->list()->topLevelItem(1)->setCheckState(0, Qt::Checked);
    KESTA_PKI_CERT *row1 = d->rowCertificate(1);
    std::vector<unsigned char> der1;
    {
        unsigned char *der = nullptr;
        int32_t n = 0;
        // The encoding is copied out and the library's buffer freed at once, for comparison after
        // the token has gone.
        ASSERT_EQ(KestaPKICertGetCertEncode(row1, 1, &der, &n), 1);
        der1.assign(der, der + n);
        KestaPKICryptoFreeMemory(der);
    }
    // Before the window goes, GetSelected gives the previous gathering (none).
    ICertHandle *early = page->GetSelected();
    EXPECT_EQ(early->GetCount(), 0);
    early->Release();
    // The token leaves while the selector is open: the rows keep their own copies.
    {
        // The device set is held locked while every device is removed.
        std::lock_guard<DeviceSet> hold(DeviceSet::theDeviceSet());
        DeviceSet::theDeviceSet().removeDevices(DeviceSet::theDeviceSet().devices());
    }
    delete d;  // the host's window goes: the ticks are gathered
    ICertHandle *got = page->GetSelected();
    ASSERT_EQ(got->GetCount(), 2);
    EXPECT_EQ(getCertStringAttribute(got->GetAt(0), KESTA_PKI_CERT_ATTR_SUBJECT_DISPLAY_NAME), u"no usage");
    EXPECT_EQ(getCertStringAttribute(got->GetAt(1), KESTA_PKI_CERT_ATTR_SUBJECT_DISPLAY_NAME), u"enc only");
    unsigned char *der = nullptr;
    int32_t n = 0;
    ASSERT_EQ(KestaPKICertGetCertEncode(got->GetAt(0), 1, &der, &n), 1);
    // The handed-out copy has the same encoding as the row's certificate did before the removal.
    EXPECT_EQ(std::vector<unsigned char>(der, der + n), der1);
    KestaPKICryptoFreeMemory(der);
    // A second call hands out further copies; all stay valid until the page goes.
    ICertHandle *again = page->GetSelected();
    // Each call hands out new handles, not the same pointers again.
    EXPECT_NE(again->GetAt(0), got->GetAt(0));
    // The duplicate is made before its container is released and is still read after the page has
    // gone.
    KESTA_PKI_CERT *kept = KestaPKICertDupCert(got->GetAt(1));  // what the host keeps
    got->Release();
    again->Release();
    page->Release();
    EXPECT_EQ(getCertStringAttribute(kept, KESTA_PKI_CERT_ATTR_SUBJECT_DISPLAY_NAME), u"enc only");
    KestaPKICertFreeCert(kept);
    kesta::msg::release_window(hostWindow);
}

TEST_F(CertPage, InitialCheckModes)
{
    issue_set();
    ASSERT_TRUE(insert_token());
    for (int mode : {1, 2}) {
        CertHandles ticked;
        // Built without a page: no parent, `ticked` as the output, and the initial mode.
        CUSBKeyCertSelDlg d(nullptr, &ticked, mode);
        EXPECT_EQ(d.box(1004)->isChecked(), mode == 1);
        EXPECT_EQ(d.box(1005)->isChecked(), mode == 2);
        d.fill(2);
        // "no usage" (row 1) and "sign and enc" (row 0) are ticked by either mode; mode 1 adds the
        // encryption rows 3 and 4, mode 2 adds "sign only".
        d.tickByKind(mode, true);
        EXPECT_EQ(ticks(&d), mode == 1 ? (std::vector<bool>{true, true, false, true, true})
                                       : (std::vector<bool>{true, true, true, false, false}));
    }
}

// The host's dialog closes (hides) before it asks the page for the ticks.
TEST_F(CertPage, TicksAreGatheredWhenTheHostsDialogCloses)
{
    issue_set();
    ASSERT_TRUE(insert_token());
    // A QDialog host, so that exec gives the modal loop the script waits on.
    QDialog host;
    host.resize(520, 360);
    kesta::msg::Handle hostWindow = kesta::msg::create_window(&host, [](uint32_t, uintptr_t, intptr_t) { return intptr_t(0); });
    auto *page = new CUSBCertSelectPagePlugin;
    ASSERT_EQ(page->Create(hostWindow), 1);
    // Filter 0 lists "no usage", "enc only" and "data only".
    page->SetFilter(0);
    page->Init(nullptr);
    UserScript script;
    script.add([&] {
        if (QApplication::activeModalWidget() != &host) return false;
        page->dialog()->box(1003)->click();
        kesta_test::save_screenshot(&host);
        // Accepting hides the host's dialog while the page's dialog lives on.
        host.accept();
        return true;
    });
    script.start();
    EXPECT_EQ(host.exec(), QDialog::Accepted);
    EXPECT_TRUE(script.done());
    ASSERT_TRUE(page->dialog());  // still there, as after a Qt dialog's exec
    ICertHandle *got = page->GetSelected();
    // All three rows were ticked; the third handed out is the list's last row.
    ASSERT_EQ(got->GetCount(), 3);
    EXPECT_EQ(getCertStringAttribute(got->GetAt(2), KESTA_PKI_CERT_ATTR_SUBJECT_DISPLAY_NAME), u"data only");
    got->Release();
    page->Release();
    kesta::msg::release_window(hostWindow);
}

// Names from a token's certificates are outside input: markup shows as
// written, and a NUL, a line break or a character that reorders text is
// shown escaped with the whole name after it.
TEST_F(CertPage, NamesAreShownWholeAndLiterally)
{
    two_keypairs();
    const std::time_t later = std::time(nullptr) + 100 * kDay;
    // The backslash escapes the slash in the subject given to issue; the name read back has a
    // plain "/", as the expected list shows.
    put_cert(s, 0, ca->issue("<h1>x<\\/h1><img src=a>", "digitalSignature", later));  // "/" ends an RDN
    // The literal is split because \x reads on through every hex digit, and "f" and "d" would
    // otherwise join the escape.
    put_cert(s, 0, ca->issue("invoice\xE2\x80\xAE" "fdp.exe\nline two", "digitalSignature", later));
    // The expected list shows this name with \x00 in place of its "#".
    put_cert(s, 0, nul_in_name(ca->issue("www.bank.example#.evil.example", "digitalSignature", later), "example#.evil"));
    ASSERT_TRUE(insert_token());
    QWidget host;
    host.resize(520, 360);
    kesta::msg::Handle hostWindow = kesta::msg::create_window(&host, [](uint32_t, uintptr_t, intptr_t) { return intptr_t(0); });
    auto *page = new CUSBCertSelectPagePlugin;
    ASSERT_EQ(page->Create(hostWindow), 1);
    page->SetFilter(2);
    page->Init(nullptr);
    // The expected strings hold literal backslash escapes, so the row shows text, and the part
    // after the line break stays on the same line.
    EXPECT_EQ(names(page->dialog()), (QStringList{"<h1>x</h1><img src=a>", "invoice\\u202Efdp.exe\\x0Aline two",
                                                  "www.bank.example\\x00.evil.example"}));
    host.show();
    kesta_test::save_screenshot(&host, "hostile_names");
    page->Release();
    kesta::msg::release_window(hostWindow);
}

// The dialog's labels come from the language file and show it literally.
TEST(ChangePinDialog, LanguageFileLabelsArePlain)
{
    const std::string folder = kesta_test::temp_dir() + "/hostile_lang";
    std::filesystem::create_directories(folder + "/USBKey/lang");
    // Two key=value lines: one with markup, one with a character that reorders text.
    kesta_test::write_file(folder + "/USBKey/lang/2052.lng", "\xEF\xBB\xBFold_pin=<h1>x</h1><img src=a>\n"
                                                             "new_pin=new\xE2\x80\xAEnip\n");
    TokenWatchLanguage::Instance().loadLanguage(folder, 2052);
    {
        CChangePinDlg dialog;
        auto *old = dialog.findChild<QLabel *>("1006");
        auto *fresh = dialog.findChild<QLabel *>("1007");
        // PlainText keeps the label from rendering the markup it was given.
        EXPECT_EQ(old->textFormat(), Qt::PlainText);
        EXPECT_EQ(old->text(), QStringLiteral("<h1>x</h1><img src=a>"));
        EXPECT_EQ(fresh->textFormat(), Qt::PlainText);
        EXPECT_EQ(fresh->text(), QStringLiteral("new\\u202Enip"));
        dialog.show();
        kesta_test::save_screenshot(&dialog, "hostile_labels");
    }
    // The usual table is loaded again, so tests that run later see the texts they expect.
    TokenWatchLanguage::Instance().loadLanguage("", 2052);
}
