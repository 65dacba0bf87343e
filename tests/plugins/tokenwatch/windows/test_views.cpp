// The token tree and its details, the commands on the selected item (PIN
// change on the token, a locked token told as such, a new PIN the PIN
// prompts could not take refused before the token is asked, PEM export read
// back by openssl, registration, the viewer), a token removed while its
// items are shown, and the main frame:
// toolbar states, the first detection, the notices at the end of a
// detection and the expiry notice, and the message boxes of a USB monitor
// or a detection thread that cannot start.
#include "win_fixture.h"

#include "cryptoui/cert_fixtures.h"

#include "ctrl_message_bar.h"
#include "frame_controls.h"
#include "list_ctrl_styled.h"
#include "registration.h"
#include "taskbar_notifier.h"
#include "usbkey_detect_dlg.h"
#include "usbkey_frame.h"
#include "usbkey_tab_view.h"
#include "usbkey_tree_view.h"

#include <kesta/qt_program.h>

#include <QAction>
#include <QClipboard>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextDocument>
#include <QToolButton>

#include <filesystem>
#include <system_error>

using namespace wintest;

namespace {

// The rows of the details list as "item=value".
QStringList rows(CUSBKeyTabView &info)
{
    QStringList out;
    CListCtrlStyled *list = info.list();
    for (int i = 0; i < list->topLevelItemCount(); ++i) out << list->GetItemText(i, 0) + "=" + list->GetItemText(i, 1);
    return out;
}

// What openssl prints of a DER certificate.
std::string openssl_field(const Bytes &der, const char *option)
{
    std::string path = kesta_test::temp_dir() + "/field.der";
    kesta_test::write_file(path, der);
    std::string out = kesta_test::run_ok({"openssl", "x509", "-inform", "DER", "-in", path, "-noout", option});
    out = out.substr(out.find('=') + 1);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// The PIN-change dialog's three fields typed and OK pressed.
UserScript::Step type_pins(const char *old, const char *fresh)
{
    return [=] {
        auto *d = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        if (!d || d->objectName() != "change_pin_1025") return false;
        uitest::type_text(d->findChild<QLineEdit *>("1009"), QString::fromUtf8(old));
        uitest::type_text(d->findChild<QLineEdit *>("1010"), QString::fromUtf8(fresh));
        uitest::type_text(d->findChild<QLineEdit *>("1011"), QString::fromUtf8(fresh));
        QTest::mouseClick(d->findChild<QPushButton *>("1"), Qt::LeftButton);
        return true;
    };
}

// The PIN-change dialog, still open after a refusal, cancelled.
bool cancel_pin_change()
{
    auto *d = qobject_cast<QDialog *>(QApplication::activeModalWidget());
    if (!d || d->objectName() != "change_pin_1025") return false;
    QTest::mouseClick(d->findChild<QPushButton *>("2"), Qt::LeftButton);
    return true;
}

// A certificate whose subject is one CN of any length (openssl's ASN.1
// generator writes what `openssl ca` refuses above 64 characters), with the
// key usage digitalSignature, valid until 2030.
Bytes named_cert(const QString &cn)
{
    static int made = 0;
    const std::string dir = kesta_test::temp_dir() + "/named";
    if (!made) {
        kesta_test::run_ok({"mkdir", "-p", dir});
        kesta_test::run_ok({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                            dir + "/p256.key"});
    }
    const QByteArray utf8 = cn.toUtf8();
    uitest::GenCert spec;
    spec.subject = "rdn = SET:rdn1\n[rdn1]\ncn = SEQUENCE:cn1\n[cn1]\ntype = OID:commonName\n"
                   "value = IMPLICIT:12U,FORMAT:HEX,OCTETSTRING:" +
                   kesta_test::to_hex(Bytes(utf8.begin(), utf8.end())) + "\n";
    spec.tbs_more = "extensions = EXPLICIT:3,SEQUENCE:extensions\n[extensions]\nku = SEQUENCE:ku\n[ku]\n"
                    "id = OID:keyUsage\ncritical = BOOLEAN:true\nvalue = OCTWRAP,FORMAT:BITLIST,BITSTRING:0\n";
    return kesta_test::read_file(uitest::genconf_cert(dir, "named" + std::to_string(++made), spec));
}

// The Save As dialog answered: the proposed path noted, the path that
// target makes of it chosen (a screenshot under shot when given).
UserScript::Step save_as(QString &proposed, std::function<QString(const QString &)> target, const char *shot = nullptr)
{
    return [&proposed, target, shot] {
        QFileDialog *d = uitest::file_dialog("save_cert");
        if (!d) return false;
        proposed = d->selectedFiles().value(0);
        if (shot) kesta_test::save_screenshot(d, shot);
        else kesta_test::save_screenshot(d);
        uitest::choose_file(d, target(proposed));
        return true;
    };
}

// The plain text of a tool tip (Qt guesses rich text, so tips are HTML).
QString tip_text(const QString &tip)
{
    QTextDocument doc;
    doc.setHtml(tip);
    return doc.toPlainText();
}

// "a" and 600 combining acute accents (1,201 bytes of UTF-8: a whole
// certificate still fits a token's certificate object).
QString combining_marks() { return "a" + QString(600, QChar(0x0301)); }

}  // namespace

class Views : public WindowTest {
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        tree = new CUSBKeyTreeView;
        info = new CUSBKeyTabView;
        tree->setInfoView(info);
        tree->resize(420, 260);
        info->resize(620, 260);
    }
    void TearDown() override
    {
        delete tree;
        delete info;
        WindowTest::TearDown();
    }
    // A signature certificate, an encryption one that expires in 10 days
    // and an expired one, on the signature and encryption key pairs.
    DevicePtr usual_token()
    {
        two_keypairs();
        const std::time_t now = std::time(nullptr);
        sign = ca->issue("Zhang San", "digitalSignature", now + 100 * kDay);
        soon = ca->issue("Li Si", "keyEncipherment", now + 10 * kDay);
        old = ca->issue("Wang Wu", "digitalSignature,keyEncipherment", now - 10 * kDay);
        put_cert(s, 0, sign);
        put_cert(s, 1, soon);
        put_cert(s, 0, old);
        return insert_token();
    }
    QTreeWidgetItem *item(int token, int cert = -1)
    {
        QTreeWidgetItem *t = tree->tree()->topLevelItem(token);
        return cert < 0 ? t : t->child(cert);
    }
    // The index of the item's picture among the tree's images, -1 when none.
    int image(QTreeWidgetItem *item)
    {
        const QImage shown = item->icon(0).pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32);
        const QList<QPixmap> &images = tree->tree()->Images();
        for (int i = 0; i < images.size(); ++i)
            if (images[i].toImage().convertToFormat(QImage::Format_ARGB32) == shown) return i;
        return -1;
    }

    CUSBKeyTreeView *tree = nullptr;
    CUSBKeyTabView *info = nullptr;
    Bytes sign, soon, old;
};

TEST_F(Views, NoTokenOffersOnlyRefresh)
{
    tree->refreshTree();
    EXPECT_EQ(tree->tree()->topLevelItemCount(), 0);
    EXPECT_EQ(tree->toolbarState(), (ToolbarState{1, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(tree->messageBar()->IsVisible());
    EXPECT_EQ(info->list()->topLevelItemCount(), 0);
    EXPECT_EQ(tree->getSelectedCertificate(), nullptr);
    EXPECT_EQ(tree->exportCertificate(), -1);
    EXPECT_EQ(tree->changePin(), -1);
    EXPECT_EQ(tree->registerSelected(), 0);
}

TEST_F(Views, TreeImagesDetailsAndToolbar)
{
    DevicePtr d = usual_token();
    ASSERT_TRUE(d);
    tree->refreshTree();
    ASSERT_EQ(tree->tree()->topLevelItemCount(), 1);
    QTreeWidgetItem *token = item(0);
    EXPECT_EQ(token->text(0), "tok");
    EXPECT_EQ(image(token), CUSBKeyTreeView::kToken);
    ASSERT_EQ(token->childCount(), 3);
    EXPECT_TRUE(token->isExpanded());
    // Certificates are read key pair by key pair: "sig" (Zhang San, Wang Wu), then "enc".
    EXPECT_EQ(item(0, 0)->text(0), "Zhang San - " + text("sign_cert"));
    EXPECT_EQ(item(0, 1)->text(0), "Wang Wu - " + text("other_cert"));
    EXPECT_EQ(item(0, 2)->text(0), "Li Si - " + text("enc_cert"));
    EXPECT_EQ(image(item(0, 0)), CUSBKeyTreeView::kSignCert);
    EXPECT_EQ(image(item(0, 1)), CUSBKeyTreeView::kExpired);
    EXPECT_EQ(image(item(0, 2)), CUSBKeyTreeView::kAboutToExpire);
    EXPECT_EQ(tree->tree()->Images().size(), 7);

    // The first token is selected: its details, refresh and change PIN.
    EXPECT_EQ(tree->tree()->currentItem(), token);
    EXPECT_EQ(tree->toolbarState(), (ToolbarState{1, 0, 0, 1, 0, 0}));
    EXPECT_EQ(rows(*info), (QStringList{text("usbkey_type") + "=tok", text("usbkey_sn") + "=T1",
                                        text("usbkey_volume") + "=label of T1"}));
    tree->show();
    kesta_test::save_screenshot(tree, "token");

    // A registered signature certificate: unregister, export, update.
    tree->tree()->setCurrentItem(item(0, 0));
    EXPECT_FALSE(tree->messageBar()->IsVisible());
    EXPECT_EQ(tree->toolbarState(), (ToolbarState{1, 0, 1, 0, 1, 1}));
    QStringList details = rows(*info);
    const QString sha1 = QString::fromStdString(openssl_field(sign, "-fingerprint")).remove(':');
    const QString serial = QString::fromStdString(openssl_field(sign, "-serial"));
    EXPECT_EQ(details, (QStringList{
                           text("cert_type") + "=" + text("sign_cert"),
                           text("validity") + "=" + QString::fromStdU16String(formatLocalDate(std::time(nullptr) - 400 * kDay)) +
                               "   " + text("to") + "   " +
                               QString::fromStdU16String(formatLocalDate(std::time(nullptr) + 100 * kDay)),
                           text("issuer") + "=TokenWatch Test CA",
                           text("cert_info_subject_cn") + "=Zhang San",
                           text("cert_info_serial_num") + "=" + serial,
                           text("cert_info_sha1") + "=" + sha1,
                       }));
    EXPECT_FALSE(info->list()->CellStyle(1, 1, false).font.has_value());

    // The expired certificate: the bar with image 0 and the validity row in the warning look.
    tree->tree()->setCurrentItem(item(0, 1));
    EXPECT_TRUE(tree->messageBar()->IsVisible());
    EXPECT_EQ(tree->messageBar()->GetText(), text("cert_expire_tipstring"));
    EXPECT_EQ(text("cert_expire_tipstring"), QString::fromUtf8("证书已过期！"));
    CellLook look = info->list()->CellStyle(1, 1, false);
    EXPECT_EQ(look.background, QColor(255, 192, 192));
    EXPECT_EQ(look.text, QColor(0, 0, 192));
    ASSERT_TRUE(look.font.has_value());
    EXPECT_TRUE(look.font->underline());
    // Registered although expired: it can encrypt.
    EXPECT_EQ(tree->toolbarState(), (ToolbarState{1, 0, 1, 0, 1, 1}));
    info->show();
    kesta_test::save_screenshot(tree, "expired");
    kesta_test::save_screenshot(info, "expired-details");

    // About to expire: the bar's other text.
    tree->tree()->setCurrentItem(item(0, 2));
    EXPECT_TRUE(tree->messageBar()->IsVisible());
    EXPECT_EQ(tree->messageBar()->GetText(), text("cert_remain_tipstring"));

    // Copy of the selected row's value.
    info->list()->setCurrentItem(info->list()->topLevelItem(2));
    info->copyValue();
    EXPECT_EQ(QApplication::clipboard()->text(), "TokenWatch Test CA");
}

TEST_F(Views, RegisterAndUnregisterTheSelectedCertificate)
{
    ASSERT_TRUE(usual_token());
    tree->refreshTree();
    tree->tree()->setCurrentItem(item(0, 0));
    Certificate *c = tree->getSelectedCertificate();
    ASSERT_TRUE(c && c->isRegistered());
    EXPECT_EQ(tree->unregisterSelected(), 1);
    EXPECT_FALSE(c->isRegistered());
    EXPECT_EQ(tree->toolbarState(), (ToolbarState{1, 1, 0, 0, 1, 1}));
    EXPECT_EQ(tree->registerSelected(), 1);
    EXPECT_TRUE(c->isRegistered());
    EXPECT_EQ(tree->toolbarState(), (ToolbarState{1, 0, 1, 0, 1, 1}));
}

// Registration by hand when the stores are in a bad way: a damaged system
// "MY" store is kept aside and the registration works; a registration that
// cannot be made (an expired signature-only certificate qualifies for no
// store) is told to the user instead of doing nothing visible.
TEST_F(Views, RegisteringByHandWorksOrSaysItFailed)
{
    two_keypairs();
    const std::time_t now = std::time(nullptr);
    sign = ca->issue("Zhang San", "digitalSignature", now + 100 * kDay);
    old = ca->issue("Zhao Liu", "digitalSignature", now - 10 * kDay);
    put_cert(s, 0, sign);
    put_cert(s, 0, old);
    ASSERT_TRUE(insert_token());
    tree->refreshTree();
    char *folder = kesta_folder_get(KESTA_FOLDER_USER_DATA);
    ASSERT_TRUE(folder);
    const std::string db = std::string(folder) + "/" + KESTA_SYSSTORE_FILE;
    kesta_free(folder);
    const auto kept = [&] {
        size_t n = 0;
        for (const auto &e : std::filesystem::directory_iterator(std::filesystem::path(db).parent_path()))
            n += e.path().filename().string().rfind(std::string(KESTA_SYSSTORE_FILE) + ".damaged-", 0) == 0 &&
                 !e.path().filename().string().ends_with("-wal");
        return n;
    };
    const size_t kept_before = kept();

    tree->tree()->setCurrentItem(item(0, 0));
    Certificate *c = tree->getSelectedCertificate();
    ASSERT_TRUE(c);
    ASSERT_EQ(tree->unregisterSelected(), 1);
    const std::string garbage(8192, '\x5a');
    kesta_test::write_file(db, garbage);
    for (const char *suffix : {"-wal", "-shm"}) std::filesystem::remove(db + suffix);  // not copied with it
    {
        // Answers a failure notice that must not come, so that it cannot hold the test.
        std::vector<QString> unexpected;
        UserScript guard;
        guard.add(answer_message(unexpected));
        guard.start();
        EXPECT_EQ(tree->registerSelected(), 1);
        EXPECT_TRUE(unexpected.empty());
    }
    EXPECT_TRUE(c->isRegistered());
    EXPECT_EQ(system_my().size(), 1u);
    EXPECT_EQ(kept(), kept_before + 1);

    tree->tree()->setCurrentItem(item(0, 1));
    Certificate *expired = tree->getSelectedCertificate();
    ASSERT_TRUE(expired && !expired->isRegistered());
    EXPECT_EQ(tree->toolbarState(), (ToolbarState{1, 1, 0, 0, 1, 1}));
    std::vector<QString> messages;
    UserScript script;
    script.add(answer_message(messages, "registration-failed"));
    play(script, [&] { EXPECT_EQ(tree->registerSelected(), 0); });
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], QString::fromUtf8("注册证书失败！"));
    EXPECT_FALSE(expired->isRegistered());
}

TEST_F(Views, ExportIsReadBackByOpenssl)
{
    ASSERT_TRUE(usual_token());
    tree->refreshTree();
    tree->tree()->setCurrentItem(item(0, 0));
    const std::string path = kesta_test::temp_dir() + "/exported.cer";
    std::vector<QString> messages;
    QString proposed;
    UserScript script;
    script.add(save_as(proposed, [&](const QString &) { return QString::fromStdString(path); }));
    script.add(answer_message(messages));
    play(script, [&] { EXPECT_EQ(tree->exportCertificate(), 0); });
    EXPECT_TRUE(proposed.endsWith("/Zhang San_sign.cer")) << proposed.toStdString();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], text("save_cert_success"));
    std::string subject = kesta_test::run_ok({"openssl", "x509", "-in", path, "-noout", "-subject"});
    EXPECT_EQ(subject, "subject=CN = Zhang San\n");
    std::string der = kesta_test::run_ok({"openssl", "x509", "-in", path, "-outform", "DER"});
    EXPECT_EQ(Bytes(der.begin(), der.end()), sign);
    // Nothing but the export in the user's folder: no lock or temporary file.
    std::vector<std::string> beside;
    for (const auto &e : std::filesystem::directory_iterator(kesta_test::temp_dir()))
        if (e.path().filename().string().rfind("exported.cer", 0) == 0) beside.push_back(e.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{"exported.cer"});
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0644));

    // A path that cannot be written: "save_cert_fail", and no folder made
    // for it; a cancelled dialog: nothing.
    messages.clear();
    UserScript failing;
    failing.add(save_as(proposed, [](const QString &) {
        return QString::fromStdString(kesta_test::temp_dir() + "/no/such/folder/x.cer");
    }, "missing_folder"));
    failing.add(answer_message(messages));
    failing.add([&] {
        QFileDialog *d = uitest::file_dialog("save_cert");
        if (!d) return false;
        d->reject();
        return true;
    });
    play(failing, [&] {
        EXPECT_EQ(tree->exportCertificate(), 0);
        EXPECT_EQ(tree->exportCertificate(), 0);
    });
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], text("save_cert_fail"));
    EXPECT_FALSE(std::filesystem::exists(kesta_test::temp_dir() + "/no"));
}

// Names from the token's certificates are outside input: the tree and the
// details show the whole name on one line, markup as written and hidden
// characters escaped.
TEST_F(Views, CertificateNamesAreShownWholeAndLiterally)
{
    add_keypair(s, 0, KESTA_PKI_USAGE_SIGNATURE, "sig");
    const std::time_t now = std::time(nullptr);
    put_cert(s, 0, ca->issue("<h1>x<\\/h1><img src=a>", "digitalSignature", now + 100 * kDay));
    put_cert(s, 0, nul_in_name(ca->issue("www.bank.example#.evil\xE2\x80\xAE" "exe.pdf", "digitalSignature", now + 100 * kDay),
                               "example#.evil"));
    ASSERT_TRUE(insert_token());
    tree->refreshTree();
    const QString markup = QStringLiteral("<h1>x</h1><img src=a>");
    const QString nul = QStringLiteral("www.bank.example\\x00.evil\\u202Eexe.pdf");
    EXPECT_EQ(item(0, 0)->text(0), markup + " - " + text("sign_cert"));
    EXPECT_EQ(item(0, 1)->text(0), nul + " - " + text("sign_cert"));
    tree->tree()->setCurrentItem(item(0, 1));
    EXPECT_TRUE(rows(*info).contains(text("cert_info_subject_cn") + "=" + nul)) << rows(*info).join('|').toStdString();
    tree->tree()->setCurrentItem(item(0, 0));
    EXPECT_TRUE(rows(*info).contains(text("cert_info_subject_cn") + "=" + markup)) << rows(*info).join('|').toStdString();
    tree->show();
    info->show();
    kesta_test::save_screenshot(tree, "hostile_tree");
    kesta_test::save_screenshot(info, "hostile_details");
}

// A name Qt would lay out whole at every size query and repaint: the tree
// item and the details cell show one line of at most 256 units and "…",
// their tool tips the whole (bounded) text, and a copy of the value takes
// the whole name.
TEST_F(Views, LongNamesAreCutInTheTreeAndTheDetails)
{
    add_keypair(s, 0, KESTA_PKI_USAGE_SIGNATURE, "sig");
    const QString marks = combining_marks();
    const QString lines = "first line\n" + QString(300, 'x');
    put_cert(s, 0, named_cert(marks));
    put_cert(s, 0, named_cert(QString(400, 'W')));
    ASSERT_TRUE(insert_token());
    tree->refreshTree();
    const QString ellipsis(QChar(0x2026));
    const QString sign = " - " + text("sign_cert");
    const struct {
        int cert;
        QString whole;
    } cases[] = {{0, marks}, {1, QString(400, 'W')}};
    for (const auto &c : cases) {
        QTreeWidgetItem *shown = item(0, c.cert);
        const QString itemText = shown->text(0);
        EXPECT_EQ(itemText, c.whole.left(256) + ellipsis) << c.cert;
        EXPECT_FALSE(itemText.contains('\n')) << c.cert;
        EXPECT_EQ(CKeyTreeCtrl::WholeText(shown), c.whole + sign) << c.cert;

        tree->tree()->setCurrentItem(shown);
        CListCtrlStyled *list = info->list();
        int row = -1;
        for (int i = 0; i < list->topLevelItemCount(); ++i)
            if (list->GetItemText(i, 0) == text("cert_info_subject_cn")) row = i;
        ASSERT_GE(row, 0) << c.cert;
        QTreeWidgetItem *cell = list->topLevelItem(row);
        EXPECT_EQ(cell->text(1), c.whole.left(256) + ellipsis) << c.cert;
        EXPECT_EQ(tip_text(cell->toolTip(1)), c.whole) << c.cert;
        EXPECT_EQ(list->GetItemText(row, 1), c.whole) << c.cert;
        list->setCurrentItem(cell);
        info->copyValue();
        EXPECT_EQ(QGuiApplication::clipboard()->text(), c.whole) << c.cert;
    }
    // The details cell of a value with a line break shows its first line.
    {
        CListCtrlStyled *list = info->list();
        const int row = list->InsertItem(list->topLevelItemCount(), "lines");
        list->SetItemText(row, 1, lines);
        EXPECT_EQ(list->topLevelItem(row)->text(1), "first line" + ellipsis);
        EXPECT_EQ(list->GetItemText(row, 1), lines);
        // A tool tip holds at most 2,000 units of a longer value.
        list->SetItemText(row, 1, QString(5000, 'v'));
        EXPECT_EQ(tip_text(list->topLevelItem(row)->toolTip(1)), QString(2000, 'v') + ellipsis);
    }
    tree->tree()->setCurrentItem(item(0, 0));
    tree->show();
    info->show();
    kesta_test::save_screenshot(tree, "combining_marks_tree");
    kesta_test::save_screenshot(info, "combining_marks_details");
}

// A proposed file name fits the 255 bytes of a file name in UTF-8 with room
// for the 11 bytes of the writer's temporary name (235 bytes before
// "_sign.cer"), ends after a whole character and is a name the export can
// write.
TEST_F(Views, ExportFileNamesFitAFileName)
{
    const QString cjk = QString(90, QChar(0x4E2D));
    QString straddling = QString(234, 'p');  // a pair over byte 235
    straddling += QString::fromUcs4(U"\U0001F511\U0001F511");
    QString marks = QString(233, 'm') + "e" + QString(20, QChar(0x0301));
    const struct {
        const char *what;
        QString cn;
        QString name;  // the expected name without "_sign.cer"
    } cases[] = {
        {"300 ASCII letters", QString(300, 'A'), QString(235, 'A')},
        {"90 CJK characters", cjk, QString(78, QChar(0x4E2D))},
        {"1 MB of one letter", QString(1000000, 'A'), QString(235, 'A')},  // openssl reads names up to 1 MiB
        {"a surrogate pair over the cut", straddling, QString(234, 'p')},
        {"combining marks over the cut", marks, QString(233, 'm')},
        {"a short name", "short", "short"},
    };
    for (const auto &c : cases) {
        const Bytes der = named_cert(c.cn);
        KESTA_PKI_CERT *handle = KestaPKICertNewCert(der.data(), int32_t(der.size()));
        ASSERT_TRUE(handle) << c.what;
        Certificate cert(nullptr, handle, nullptr);
        KestaPKICertFreeCert(handle);
        ASSERT_EQ(cert.getKind(), kSignCert) << c.what;
        const QString name = CUSBKeyTreeView::exportFileName(cert);
        EXPECT_LE(name.toUtf8().size(), 244) << c.what;
        EXPECT_TRUE(QStringView(name).isValidUtf16()) << c.what;
        EXPECT_EQ(name, c.name + "_sign.cer") << c.what;
        // The export's own writer takes the name in a folder.
        const std::string path = kesta_test::temp_dir() + "/" + name.toStdString();
        EXPECT_TRUE(saveCertPem(cert.handle(), path)) << c.what;
        std::string back = kesta_test::run_ok({"openssl", "x509", "-in", path, "-outform", "DER"});
        EXPECT_EQ(Bytes(back.begin(), back.end()), der) << c.what;
        std::filesystem::remove(path);
    }

    // Through the Save As dialog: the proposal is taken as it stands.
    add_keypair(s, 0, KESTA_PKI_USAGE_SIGNATURE, "sig");
    const Bytes der = named_cert(cjk);
    put_cert(s, 0, der);
    ASSERT_TRUE(insert_token());
    tree->refreshTree();
    tree->tree()->setCurrentItem(item(0, 0));
    const std::string folder = kesta_test::temp_dir() + "/export_cjk";
    std::filesystem::create_directories(folder);
    std::vector<QString> messages;
    QString proposed;
    UserScript script;
    script.add(save_as(
        proposed,
        [&](const QString &path) { return QString::fromStdString(folder) + "/" + QFileInfo(path).fileName(); },
        "cjk_name"));
    script.add(answer_message(messages));
    play(script, [&] { EXPECT_EQ(tree->exportCertificate(), 0); });
    proposed = QFileInfo(proposed).fileName();
    EXPECT_EQ(proposed, QString(78, QChar(0x4E2D)) + "_sign.cer");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], text("save_cert_success"));
    std::string back = kesta_test::run_ok({"openssl", "x509", "-in", folder + "/" + proposed.toStdString(), "-outform", "DER"});
    EXPECT_EQ(Bytes(back.begin(), back.end()), der);
}

TEST_F(Views, ExportFileNamesLoseSeparatorsAndControls)
{
    add_keypair(s, 0, KESTA_PKI_USAGE_ENCRYPTION, "enc");
    const std::time_t later = std::time(nullptr) + 100 * kDay;
    put_cert(s, 0, ca->issue("..\\/..\\/etc\\/x", "keyEncipherment", later));
    put_cert(s, 0, ca->issue("a\\\\b..c", "digitalSignature", later));
    put_cert(s, 0, ca->issue("plain", "", later));
    DevicePtr d = insert_token();
    ASSERT_TRUE(d);
    ASSERT_EQ(d->getCertificates().size(), 3u);
    EXPECT_EQ(d->getCertificates()[0]->getDisplayName(), u"../../etc/x");
    EXPECT_EQ(CUSBKeyTreeView::exportFileName(*d->getCertificates()[0]), "etcx_enc.cer");
    EXPECT_EQ(CUSBKeyTreeView::exportFileName(*d->getCertificates()[1]), "abc_sign.cer");
    EXPECT_EQ(CUSBKeyTreeView::exportFileName(*d->getCertificates()[2]), "plain.cer");
}

// A name the tree shows with its hidden characters escaped is not offered
// with them: the Save As dialog would read "invoice\u202Egnp.exe" as
// "invoiceexe.png". Format characters (Unicode category Cf: U+200B, U+200F,
// U+202E, U+2066, U+2069, the tag character U+E0041) leave the proposal, a
// name of nothing else still gets a usable one, and the file the export
// writes under the proposal holds none of their bytes.
TEST_F(Views, ExportFileNamesLoseHiddenCharacters)
{
    const struct {
        const char *what;
        QString cn;
        QString name;  // the expected proposal without "_sign.cer"
    } cases[] = {
        {"right-to-left override", QString::fromUtf8("invoice\u202Egnp.exe"), "invoicegnp.exe"},
        {"zero width space", QString::fromUtf8("Zhang\u200BSan"), "ZhangSan"},
        {"right-to-left mark", QString::fromUtf8("\u200FLi Si"), "Li Si"},
        {"an isolate and its end", QString::fromUtf8("Wang \u2066Wu\u2069"), "Wang Wu"},
        {"a tag character outside the BMP", QString::fromUcs4(U"A\U000E0041B"), "AB"},
        {"dots around a hidden character", QString::fromUtf8(".\u202E./x"), "x"},
        {"nothing but hidden characters", QString::fromUtf8("\u202E\u200B\u200F\u2066"), ""},
    };
    add_keypair(s, 0, KESTA_PKI_USAGE_SIGNATURE, "sig");
    for (const auto &c : cases) put_cert(s, 0, named_cert(c.cn));
    ASSERT_TRUE(insert_token());
    tree->refreshTree();
    tree->show();
    ASSERT_EQ(item(0)->childCount(), int(std::size(cases)));
    const std::string folder = kesta_test::temp_dir() + "/export_hidden";
    std::filesystem::create_directories(folder);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto &c = cases[i];
        tree->tree()->setCurrentItem(item(0, int(i)));
        Certificate *cert = tree->getSelectedCertificate();
        ASSERT_TRUE(cert) << c.what;
        EXPECT_EQ(CUSBKeyTreeView::exportFileName(*cert).toStdString(), (c.name + "_sign.cer").toStdString()) << c.what;
        if (i == 0) kesta_test::save_screenshot(tree, "hidden_names_tree");
        // Through the Save As dialog, the proposal taken as it stands.
        std::vector<QString> messages;
        QString proposed;
        UserScript script;
        const std::string shot = "hidden_name_" + std::to_string(i);
        script.add(save_as(
            proposed,
            [&](const QString &path) { return QString::fromStdString(folder) + "/" + QFileInfo(path).fileName(); },
            shot.c_str()));
        script.add(answer_message(messages));
        play(script, [&] { EXPECT_EQ(tree->exportCertificate(), 0); });
        ASSERT_EQ(messages.size(), 1u) << c.what;
        EXPECT_EQ(messages[0], text("save_cert_success")) << c.what;
        EXPECT_EQ(QFileInfo(proposed).fileName().toStdString(), (c.name + "_sign.cer").toStdString()) << c.what;
    }
    // The names on disk, byte for byte: none of the UTF-8 forms of the
    // hidden characters (E2 80 8B, E2 80 8F, E2 80 AE, E2 81 A6, E2 81 A9,
    // F3 A0 81 81).
    std::vector<std::string> written;
    for (const auto &e : std::filesystem::directory_iterator(folder)) written.push_back(e.path().filename().string());
    std::sort(written.begin(), written.end());
    std::vector<std::string> expected;
    for (const auto &c : cases) expected.push_back((c.name + "_sign.cer").toStdString());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(written, expected);
    for (const std::string &name : written)
        for (const char *bytes : {"\xE2\x80\x8B", "\xE2\x80\x8F", "\xE2\x80\xAE", "\xE2\x81\xA6", "\xE2\x81\xA9",
                                  "\xF3\xA0\x81\x81"})
            EXPECT_EQ(name.find(bytes), std::string::npos) << kesta_test::to_hex(Bytes(name.begin(), name.end()));
}

TEST_F(Views, ChangePinOnTheTokenThenLogInWithTheNewPin)
{
    DevicePtr d = usual_token();
    ASSERT_TRUE(d);
    tree->refreshTree();
    std::vector<QString> messages;
    UserScript script;
    script.add(type_pins("1234", "5678"));
    script.add(answer_message(messages, "success"));
    play(script, [&] { EXPECT_EQ(tree->changePin(), 0); });
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], text("change_pin_success"));
    EXPECT_STREQ(s->tokens[0].user_pin, "5678");
    // A log-in on a new handle of the token takes the new PIN and refuses the old one.
    KESTA_PKI_DEVICE h = nullptr;
    ASSERT_EQ(KestaPKICryptoFindDevice(kType, "T1", 0, &h), 1);
    int32_t tries = -1;
    EXPECT_NE(KestaPKICryptoVerifyPwd(h, 1, "1234", &tries), 1);
    EXPECT_EQ(KestaPKICryptoVerifyPwd(h, 1, "5678", &tries), 1);
    KestaPKICryptoFreeDevice(h);
}

TEST_F(Views, ChangePinOnACertificateItemUsesItsToken)
{
    ASSERT_TRUE(usual_token());
    tree->refreshTree();
    tree->tree()->setCurrentItem(item(0, 2));
    std::vector<QString> messages;
    UserScript script;
    script.add(type_pins("1234", "abcd"));
    script.add(answer_message(messages));
    play(script, [&] { EXPECT_EQ(tree->changePin(), 0); });
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], text("change_pin_success"));
    EXPECT_STREQ(s->tokens[0].user_pin, "abcd");
}

TEST_F(Views, WrongPinsUntilTheTokenLocks)
{
    ASSERT_TRUE(usual_token());
    tree->refreshTree();
    std::vector<QString> messages;
    UserScript script;
    for (int i = 0; i < 3; ++i) {
        script.add(type_pins("9999", "5678"));
        script.add(answer_message(messages, i == 2 ? "locked" : ""));
    }
    play(script, [&] {
        for (int i = 0; i < 3; ++i) EXPECT_EQ(tree->changePin(), -1);
    });
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], QString::fromStdU16String(u"修改密码失败，还剩2次重试机会！"));
    EXPECT_EQ(messages[1], QString::fromStdU16String(u"修改密码失败，还剩1次重试机会！"));
    // The last try spent: the token is locked, and the user is told so.
    EXPECT_EQ(messages[2], text("lock_pin_error"));
    EXPECT_STRNE(s->tokens[0].user_pin, "5678");
    // The last wrong PIN rebuilt the tree with the locked token's image.
    EXPECT_EQ(image(item(0)), CUSBKeyTreeView::kLockedToken);
    tree->show();
    kesta_test::save_screenshot(tree);
}

// A token with one try left: a wrong old PIN spends it, and the message
// says the token is locked; a later change, even with the right PIN, is
// told the same, and the PIN stays.
TEST_F(Views, LockedByTheLastTry)
{
    ASSERT_TRUE(usual_token());
    s->tokens[0].failures = 2;
    const std::string pin = s->tokens[0].user_pin;  // empty: the driver's default "1234"
    tree->refreshTree();
    std::vector<QString> messages;
    UserScript script;
    script.add(type_pins("9999", "5678"));
    script.add(answer_message(messages, "locked_by_the_last_try"));
    script.add(type_pins("1234", "5678"));
    script.add(answer_message(messages));
    play(script, [&] {
        EXPECT_EQ(tree->changePin(), -1);
        EXPECT_EQ(tree->changePin(), -1);
    });
    EXPECT_EQ(messages, (std::vector<QString>(2, text("lock_pin_error"))));
    EXPECT_EQ(s->tokens[0].failures, 3);
    EXPECT_EQ(s->tokens[0].user_pin, pin);
    EXPECT_EQ(image(item(0)), CUSBKeyTreeView::kLockedToken);
}

// A new PIN that the suite's PIN prompts could never take (full-width
// digits as a Chinese input method types them, an accented letter) is
// refused in the dialog: the token is not asked, so its PIN and its tries
// stay, also when the old PIN typed was wrong.
TEST_F(Views, NewPinThePromptsCannotTakeIsRefused)
{
    ASSERT_TRUE(usual_token());
    const std::string pin = s->tokens[0].user_pin;  // empty: the driver's default "1234"
    tree->refreshTree();
    const struct {
        const char *old, *fresh;
    } cases[] = {
        {"1234", "\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94\xef\xbc\x95\xef\xbc\x96"},  // １２３４５６
        {"9999", "\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94\xef\xbc\x95\xef\xbc\x96"},
        {"1234", "pass\xc3\xa9"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.old) + " " + c.fresh);
        std::vector<QString> messages;
        UserScript script;
        script.add(type_pins(c.old, c.fresh));
        script.add(answer_message(messages, "new_pin_refused"));
        script.add(cancel_pin_change);
        play(script, [&] { EXPECT_EQ(tree->changePin(), -1); });
        EXPECT_EQ(messages, std::vector<QString>{text("invalid_pin")});
        EXPECT_EQ(s->tokens[0].user_pin, pin);
        EXPECT_EQ(s->tokens[0].failures, 0);
    }
}

// Items keep their token readable after the detection dropped it (checked
// under AddressSanitizer); commands on it tell the user the token is gone.
TEST_F(Views, TokenRemovedWhileItsItemsAreShown)
{
    DevicePtr d = usual_token();
    ASSERT_TRUE(d);
    tree->refreshTree();
    tree->tree()->setCurrentItem(item(0, 0));
    Certificate *c = tree->getSelectedCertificate();
    ASSERT_TRUE(c);
    {
        std::lock_guard<DeviceSet> hold(DeviceSet::theDeviceSet());
        DeviceSet::theDeviceSet().removeDevice(d);
    }
    d.reset();  // the set's and the test's references are gone
    EXPECT_FALSE(c->isRegistered());  // the removal unregistered it
    tree->tree()->setCurrentItem(item(0, 1));
    tree->tree()->setCurrentItem(item(0, 0));
    EXPECT_EQ(rows(*info).value(3), text("cert_info_subject_cn") + "=Zhang San");

    std::vector<QString> messages;
    UserScript script;
    script.add(answer_message(messages));  // register
    script.add(answer_message(messages));  // unregister
    script.add(type_pins("1234", "5678"));
    script.add(answer_message(messages));  // change PIN
    play(script, [&] {
        EXPECT_EQ(tree->registerSelected(), 0);
        EXPECT_EQ(tree->unregisterSelected(), 0);
        tree->tree()->setCurrentItem(item(0));
        EXPECT_EQ(tree->changePin(), -1);
    });
    ASSERT_EQ(messages.size(), 3u);
    for (const QString &m : messages) EXPECT_EQ(m, text("usbkey_handle_invalid"));
    EXPECT_FALSE(c->isRegistered());
    EXPECT_STRNE(s->tokens[0].user_pin, "5678");  // no PIN operation was tried
    EXPECT_EQ(s->tokens[0].failures, 0);
    // The next rebuild shows the set as it is.
    tree->refreshTree();
    EXPECT_EQ(tree->tree()->topLevelItemCount(), 0);
}

TEST_F(Views, DoubleClickShowsTheViewerOfACertificateOnly)
{
    ASSERT_TRUE(usual_token());
    tree->refreshTree();
    tree->show();
    bool viewed = false;
    UserScript script;
    script.add([&] {
        QWidget *w = QApplication::activeModalWidget();
        if (!w || w->objectName() != "cert_viewer_112") return false;
        viewed = true;
        kesta_test::save_screenshot(w);
        QMetaObject::invokeMethod(w, "reject", Qt::QueuedConnection);
        return true;
    });
    // A token item opens nothing (a viewer would block here).
    emit tree->tree()->itemDoubleClicked(item(0), 0);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    tree->tree()->setCurrentItem(item(0, 0));
    play(script, [&] { emit tree->tree()->itemDoubleClicked(item(0, 0), 0); });
    EXPECT_TRUE(viewed);
}

class Frame : public WindowTest {
protected:
    void TearDown() override
    {
        Detector::setStarters(nullptr, nullptr);
        WindowTest::TearDown();
    }
    // A frame of 700 by 520 in a shown top-level window.
    CUSBKeyFrame *shown_frame(QWidget &top)
    {
        top.resize(700, 520);
        auto *frame = new CUSBKeyFrame(&top);
        frame->resize(700, 520);
        top.show();
        return frame;
    }
    // The one box shown: an application-modal, plain-text box captioned
    // "title" with this text and icon.
    static void expect_box(const std::vector<ShownBox> &boxes, const char *utf8, QMessageBox::Icon icon)
    {
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, QString::fromUtf8(utf8));
        EXPECT_EQ(boxes[0].title, text("title"));
        EXPECT_EQ(boxes[0].icon, icon);
        EXPECT_EQ(boxes[0].format, Qt::PlainText);
        EXPECT_FALSE(boxes[0].owned);
    }
    // A token of its own, alone in the set, with a signature certificate
    // expired five days ago for each name of `expired` and an encryption
    // certificate expiring tomorrow for each of `soon`.
    DevicePtr expiring_token(const std::string &serial, const std::vector<std::string> &expired,
                             const std::vector<std::string> &soon)
    {
        {
            std::lock_guard<DeviceSet> hold(DeviceSet::theDeviceSet());
            DeviceSet::theDeviceSet().removeDevices(DeviceSet::theDeviceSet().devices());
        }
        script("full", {serial});
        two_keypairs();
        const std::time_t now = std::time(nullptr);
        if (!expired.empty())
            for (const Bytes &der : ca->issue_many(expired, "digitalSignature", now - 5 * kDay)) put_cert(s, 0, der);
        if (!soon.empty())
            for (const Bytes &der : ca->issue_many(soon, "keyEncipherment", now + 1 * kDay)) put_cert(s, 1, der);
        return insert_token(serial.c_str());
    }
};

TEST_F(Frame, CreationToolbarAndTheFirstDetection)
{
    two_keypairs();
    put_cert(s, 0, ca->issue("Zhang San", "digitalSignature", std::time(nullptr) + 100 * kDay));
    QWidget top;
    top.resize(700, 520);
    auto *frame = new CUSBKeyFrame(&top);
    frame->resize(700, 520);
    top.show();
    for (int id : kToolbarCommands) EXPECT_FALSE(frame->command(id)->isEnabled()) << id;
    EXPECT_FALSE(frame->command(CUSBKeyFrame::kUpdate)->isVisible());
    EXPECT_EQ(frame->command(CUSBKeyFrame::kRefresh)->text(), text("refresh"));
    EXPECT_EQ(frame->command(CUSBKeyFrame::kExport)->text(), text("export_cert"));
    auto *button = qobject_cast<QToolButton *>(frame->toolBar()->widgetForAction(frame->command(CUSBKeyFrame::kRefresh)));
    ASSERT_TRUE(button);
    EXPECT_EQ(button->size(), QSize(56, 55));
    EXPECT_EQ(frame->toolBar()->ImageList(CTrueColorToolBar::kDisabled).size(), 6);
    EXPECT_TRUE(frame->firstDetectionTimer().isActive());
    EXPECT_EQ(frame->firstDetectionTimer().interval(), 500);
    EXPECT_EQ(frame->treeView()->tree()->topLevelItemCount(), 0);
    // The first full detection finds the token; its end rebuilds the tree
    // and announces the registration.
    QTRY_COMPARE_WITH_TIMEOUT(frame->treeView()->tree()->topLevelItemCount(), 1, 10000);
    EXPECT_FALSE(frame->firstDetectionTimer().isActive());
    EXPECT_EQ(frame->treeView()->tree()->topLevelItem(0)->child(0)->text(0), "Zhang San - " + text("sign_cert"));
    EXPECT_EQ(frame->notifier()->Text(), text("cert_reg_tipstring"));
    EXPECT_TRUE(frame->command(CUSBKeyFrame::kRefresh)->isEnabled());
    EXPECT_TRUE(frame->command(CUSBKeyFrame::kChangePin)->isEnabled());
    EXPECT_FALSE(frame->detectDialog()->isVisible());
    EXPECT_TRUE(top.isEnabled());
    kesta_test::save_screenshot(&top, "detected");
    // The token is pulled; the toolbar's refresh command detects it gone.
    __atomic_store_n(&s->devices[0].present, 0, __ATOMIC_SEQ_CST);
    QTest::mouseClick(button, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(frame->treeView()->tree()->topLevelItemCount(), 0, 10000);
    EXPECT_FALSE(frame->command(CUSBKeyFrame::kChangePin)->isEnabled());
    // The refresh message of the frame's window.
    __atomic_store_n(&s->devices[0].present, 1, __ATOMIC_SEQ_CST);
    kesta::msg::post(frame->handle(), CUSBKeyFrame::kMsgRefresh, 0, 0);
    QTRY_COMPARE_WITH_TIMEOUT(frame->treeView()->tree()->topLevelItemCount(), 1, 10000);
    delete frame;
}

TEST_F(Frame, NoticesAtTheEndOfADetection)
{
    // The test plays the detection's messages itself: the frame's own first
    // detection never runs, as one that ended among them would rebuild the
    // set with the token as it was when it read it.
    Detector::setStarters(nullptr, [](std::function<void()>) { return std::thread(); });
    QWidget top;
    top.resize(700, 520);
    auto *frame = new CUSBKeyFrame(&top);
    frame->resize(700, 520);
    top.show();
    // A detection that leaves the set empty shows no notice.
    frame->detectDialog()->setOwnerFrame(frame->handle());
    kesta::msg::post(frame->detectDialog()->handle(), CUSBKeyDetectDlg::kBegin, 0, 0);
    kesta::msg::post(frame->detectDialog()->handle(), CUSBKeyDetectDlg::kEnd, 0, 1);
    QCoreApplication::sendPostedEvents();  // both handled, the end's notice included
    EXPECT_FALSE(frame->detectDialog()->isVisible());
    EXPECT_EQ(frame->notifier()->AnimationState(), CTaskbarNotifier::kHidden);

    two_keypairs();
    const std::time_t now = std::time(nullptr);
    put_cert(s, 0, ca->issue("Valid", "digitalSignature", now + 100 * kDay));
    ASSERT_TRUE(insert_token());
    kesta::msg::post(frame->detectDialog()->handle(), CUSBKeyDetectDlg::kEnd, 0, 1);
    QTRY_COMPARE(frame->treeView()->tree()->topLevelItemCount(), 1);
    EXPECT_EQ(frame->notifier()->Text(), text("cert_reg_tipstring"));
    EXPECT_NE(frame->notifier()->AnimationState(), CTaskbarNotifier::kHidden);
    EXPECT_TRUE(frame->command(CUSBKeyFrame::kChangePin)->isEnabled());
    frame->OnDetectionEnd(0, 0);
    EXPECT_EQ(frame->notifier()->Text(), text("cert_unreg_tipstring"));
    frame->treeView()->tree()->setCurrentItem(frame->treeView()->tree()->topLevelItem(0)->child(0));
    EXPECT_TRUE(frame->command(CUSBKeyFrame::kUnregister)->isEnabled());
    EXPECT_FALSE(frame->command(CUSBKeyFrame::kChangePin)->isEnabled());
    kesta_test::save_screenshot(&top, "token");
    kesta_test::save_screenshot(frame->notifier(), "notifier");
    delete frame;
}

TEST_F(Frame, ExpiryNotice)
{
    two_keypairs();
    const std::time_t now = std::time(nullptr);
    put_cert(s, 0, ca->issue("A", "digitalSignature", now - 5 * kDay));
    put_cert(s, 0, ca->issue("B", "keyEncipherment", now - 5 * kDay));
    put_cert(s, 0, ca->issue("A", "digitalSignature", now - 9 * kDay));         // the same name once
    put_cert(s, 1, ca->issue("C", "keyEncipherment", now + 1 * kDay));          // expires tomorrow
    put_cert(s, 0, ca->issue("D", "digitalSignature", now + 1 * kDay));         // a signature one is not announced
    put_cert(s, 1, ca->issue("E", "keyEncipherment", now + 100 * kDay));
    ASSERT_TRUE(insert_token());
    QWidget top;
    auto *frame = new CUSBKeyFrame(&top);
    EXPECT_EQ(frame->expiryNotice(), "A; B; " + text("cert_expire_tipstring") + "\nC; " + text("cert_remain_tipstring"));
    frame->OnDetectionEnd(0, 1);
    EXPECT_EQ(frame->notifier()->Text(), frame->expiryNotice());
    EXPECT_EQ(frame->notifier()->AppearStepDelay() > 0, true);
    // The whole notice shows on the skin, its second line on a line of its own.
    const FittedText shown = frame->notifier()->TextLayout();
    EXPECT_FALSE(shown.cut);
    EXPECT_TRUE(std::any_of(shown.lines.begin(), shown.lines.end(), [](const QString &l) { return l.startsWith("C;"); }));
    EXPECT_FALSE(frame->notifier()->toolTip().isEmpty());
    while (frame->notifier()->AnimationState() == CTaskbarNotifier::kAppearing) frame->notifier()->Tick();
    kesta_test::save_screenshot(frame->notifier(), "expiry_notice");
    delete frame;

    // Only soon-expiring: no line break before it.
    {
        std::lock_guard<DeviceSet> hold(DeviceSet::theDeviceSet());
        DeviceSet::theDeviceSet().removeDevices(DeviceSet::theDeviceSet().devices());
    }
    script("full", {"T2"});
    for (auto &k : s->keypairs) k.used = 0;
    for (auto &c : s->certs) c.used = 0;
    add_keypair(s, 0, KESTA_PKI_USAGE_ENCRYPTION, "enc");
    put_cert(s, 0, ca->issue("C", "keyEncipherment", now + 1 * kDay));
    ASSERT_TRUE(insert_token("T2"));
    QWidget top2;
    auto *second = new CUSBKeyFrame(&top2);
    EXPECT_EQ(second->expiryNotice(), "C; " + text("cert_remain_tipstring"));
    delete second;
}

// While the whole notice fits the notifier at its smallest font every name
// is shown whole, as its escaped text: control and bidirectional characters
// of a name cannot reorder or hide what is shown around it.
TEST_F(Frame, ExpiryNoticeNamesEveryCertificateWhileItFits)
{
    const struct {
        const char *what;
        std::vector<std::string> expired, soon;
        QString names;  // the expected names of the notice, with a "|" between the two lists
    } cases[] = {
        {"one long name", {"Beijing Example Technology Co Ltd"}, {}, "Beijing Example Technology Co Ltd; |"},
        {"three short names", {}, {"Zhang Wei A", "Zhang Wei B", "Zhang Wei C"},
         "|Zhang Wei A; Zhang Wei B; Zhang Wei C; "},
        {"a name in each list", {"Beijing Example Technology"}, {"Shanghai Example Bank Co"},
         "Beijing Example Technology; |Shanghai Example Bank Co; "},
        {"names with control and bidirectional characters",
         {"invoice\u202Egnp.exe", "bell\x07 tab\t end\u2067"}, {},
         "invoice\\u202Egnp.exe; bell\\x07 tab\\x09 end\\u2067; |"},
    };
    int token = 0;
    for (const auto &c : cases) {
        ASSERT_TRUE(expiring_token("W" + std::to_string(++token), c.expired, c.soon)) << c.what;
        const QStringList names = c.names.split('|');
        QString expected;
        if (!names[0].isEmpty()) expected = names[0] + text("cert_expire_tipstring") + "\n";
        if (!names[1].isEmpty()) expected += names[1] + text("cert_remain_tipstring");
        QWidget top;
        auto *frame = new CUSBKeyFrame(&top);
        EXPECT_EQ(frame->expiryNotice().toStdString(), expected.toStdString()) << c.what;
        frame->OnDetectionEnd(0, 1);
        EXPECT_EQ(frame->notifier()->Text().toStdString(), expected.toStdString()) << c.what;
        const FittedText shown = frame->notifier()->TextLayout();
        EXPECT_FALSE(shown.cut) << c.what << ": " << shown.lines.join("|").toStdString();
        while (frame->notifier()->AnimationState() == CTaskbarNotifier::kAppearing) frame->notifier()->Tick();
        kesta_test::save_screenshot(frame->notifier(), "whole_names_" + std::to_string(token));
        delete frame;
    }
}

// However many certificates the notice announces and however long their
// names, the sentence that says why (the language table's own text) stays
// in the shown text: when the names do not all fit, the notice names as
// many certificates as fit, each cut short if need be (escapes counted),
// and "…" for the rest.
TEST_F(Frame, ExpiryNoticeKeepsItsReason)
{
    const QString wide = QString(56, QChar(0x4E2D));                                  // 中 x 56
    const QString hidden = QString(40, QChar(0x200B));                                // each shown as "\u200B"
    const struct {
        const char *what;
        int expired, soon;
        QString name;  // the names are "<number> " and this
    } cases[] = {
        {"20 soon-expiring certificates", 0, 20, "Zhang San"},
        {"200 soon-expiring certificates with long names", 0, 200, wide},
        {"100 expired and 100 soon-expiring certificates with long names", 100, 100, wide},
        {"20 soon-expiring certificates named with hidden characters", 0, 20, hidden},
        {"one expired certificate with a name longer than the notifier holds", 1, 0, QString("Example ").repeated(25)},
    };
    int token = 0;
    for (const auto &c : cases) {
        std::vector<std::string> expired, soon;
        for (int i = 0; i < c.expired + c.soon; ++i)
            (i < c.expired ? expired : soon).push_back((QString::number(i) + " " + c.name).toStdString());
        DevicePtr d = expiring_token("E" + std::to_string(++token), expired, soon);
        ASSERT_TRUE(d) << c.what;
        ASSERT_EQ(int(d->getCertificates().size()), c.expired + c.soon) << c.what;
        QWidget top;
        auto *frame = new CUSBKeyFrame(&top);
        frame->OnDetectionEnd(0, 1);
        const FittedText shown = frame->notifier()->TextLayout();
        const QString text_shown = shown.lines.join("");
        EXPECT_FALSE(shown.cut) << c.what << ": " << text_shown.toStdString();
        if (c.soon) {
            EXPECT_TRUE(text_shown.contains(text("cert_remain_tipstring"))) << c.what << ": " << text_shown.toStdString();
        }
        if (c.expired) {
            EXPECT_TRUE(text_shown.contains(text("cert_expire_tipstring"))) << c.what << ": " << text_shown.toStdString();
        }
        // The first certificate is still named, and the rest left to "…".
        EXPECT_TRUE(text_shown.startsWith("0 ")) << c.what << ": " << text_shown.toStdString();
        EXPECT_TRUE(text_shown.contains(QChar(0x2026))) << c.what;
        while (frame->notifier()->AnimationState() == CTaskbarNotifier::kAppearing) frame->notifier()->Tick();
        kesta_test::save_screenshot(frame->notifier(), "certificates_" + std::to_string(c.expired + c.soon) + "_" +
                                                          std::to_string(token));
        delete frame;
    }
}

// The details pane gets a third of the height and leaves a blank band of 30
// pixels below its list: at every size the list's last row can be scrolled
// fully into the part of the list the user sees (nothing covers or clips it).
TEST_F(Frame, DetailsLastRowCanBeScrolledIntoView)
{
    two_keypairs();
    put_cert(s, 0, ca->issue("Zhang San", "digitalSignature", std::time(nullptr) + 100 * kDay));
    ASSERT_TRUE(insert_token());
    QWidget top;
    CUSBKeyFrame *frame = shown_frame(top);
    QTRY_COMPARE_WITH_TIMEOUT(frame->treeView()->tree()->topLevelItemCount(), 1, 10000);
    frame->treeView()->tree()->setCurrentItem(frame->treeView()->tree()->topLevelItem(0)->child(0));
    CListCtrlStyled *list = frame->infoView()->list();
    ASSERT_GT(list->topLevelItemCount(), 5);
    bool scrolled = false;
    for (QSize size : {QSize(700, 520), QSize(700, 400), QSize(400, 330), QSize(1200, 900)}) {
        top.resize(size);
        frame->resize(size);
        QApplication::processEvents();
        QTreeWidgetItem *last = list->topLevelItem(list->topLevelItemCount() - 1);
        list->scrollToItem(last);
        QApplication::processEvents();
        const QRect row = list->visualItemRect(last);
        EXPECT_FALSE(row.isEmpty()) << size.height();
        const QRegion seen = list->viewport()->visibleRegion();
        EXPECT_EQ(seen, QRegion(list->viewport()->rect())) << size.width() << "x" << size.height();
        EXPECT_TRUE(seen.contains(row)) << size.width() << "x" << size.height();
        scrolled = scrolled || list->verticalScrollBar()->value() > 0;
        kesta_test::save_screenshot(&top, "last_row_" + std::to_string(size.width()) + "x" + std::to_string(size.height()));
    }
    EXPECT_TRUE(scrolled);  // at least one size is too small for all rows
    delete frame;
}

// The USB monitor cannot be registered: a message box without owner says
// so, and the watcher goes on (the first detection still finds the token).
TEST_F(Frame, FailedUsbMonitorIsShown)
{
    Detector::setStarters([](kesta_usb_event_fn, void *) -> kesta_usb_monitor * { return nullptr; }, nullptr);
    QWidget top;
    CUSBKeyFrame *frame = shown_frame(top);
    std::vector<ShownBox> boxes;
    UserScript script;
    script.add(answer_box(boxes, "usb_monitor_failed"));
    bool registered = true;
    play(script, [&] { registered = frame->RegisterMonitor(); });
    EXPECT_FALSE(registered);
    expect_box(boxes, "注册设备事件失败", QMessageBox::Critical);
    QTRY_COMPARE_WITH_TIMEOUT(frame->treeView()->tree()->topLevelItemCount(), 1, 10000);
    delete frame;
}

// The detection thread cannot be started: the first detection's request
// shows a message box; once threads can start again, the refresh command
// detects the token.
TEST_F(Frame, DetectionThreadThatCannotStartIsShown)
{
    Detector::setStarters(nullptr, [](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    QWidget top;
    CUSBKeyFrame *frame = shown_frame(top);
    std::vector<ShownBox> boxes;
    UserScript script;
    script.add(answer_box(boxes, "thread_failed"));
    play(script, [&] { EXPECT_TRUE(wait_until([&] { return boxes.size() == 1; })); });
    expect_box(boxes, "创建USBKey刷新线程出错", QMessageBox::Warning);
    EXPECT_EQ(frame->treeView()->tree()->topLevelItemCount(), 0);
    EXPECT_FALSE(frame->detector().isRunning());

    Detector::setStarters(nullptr, nullptr);
    frame->command(CUSBKeyFrame::kRefresh)->setEnabled(true);
    frame->command(CUSBKeyFrame::kRefresh)->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(frame->treeView()->tree()->topLevelItemCount(), 1, 10000);
    EXPECT_EQ(boxes.size(), 1u);
    delete frame;
}

// Texts shown in message boxes are plain: markup is shown as written, and
// characters that would reorder or hide text are escaped.
TEST(MessageBoxText, PlainAndEscaped)
{
    std::vector<ShownBox> boxes;
    UserScript script;
    script.add(answer_box(boxes, "plain"));
    const QString shown = QString::fromUtf8("<b>x</b>\n") + QChar(0x202E) + "cer.exe" + QChar(0x07) + QChar(0x2067);
    script.start();
    twMessageBox(nullptr, shown, QMessageBox::Information);
    EXPECT_TRUE(script.done());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].format, Qt::PlainText);
    EXPECT_EQ(boxes[0].text, QString::fromUtf8("<b>x</b>\n\\u202Ecer.exe\\x07\\u2067"));
}

// The token watcher runs in Orvel's process: its boxes take the standard
// buttons from the translation Orvel loaded for the user's language (OK as
// Qt's translation file says it, read by lconvert), and English again
// without one.
TEST(MessageBoxText, OkFollowsTheProgramsTranslation)
{
    const std::string qm = kesta_test::qt_translations_dir() + "/qtbase_zh_CN.qm";
    const struct {
        const char *name;
        int32_t language;
        std::string ok;
    } cases[] = {
        {"chinese", KESTA_LANGID_ZH_CN, kesta_test::qt_translation(qm, "QPlatformTheme", "OK")},
        {"english", KESTA_LANGID_EN_US, "OK"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kesta::LoadQtTranslation(c.language);
        std::string ok;
        UserScript script;
        script.add([&] {
            QMessageBox *box = uitest::message_box();
            if (!box) return false;
            ok = box->button(QMessageBox::Ok)->text().toStdString();
            kesta_test::save_screenshot(box, c.name);
            QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
            return true;
        });
        script.start();
        twMessageBox(nullptr, twText("save_cert_success"), QMessageBox::Information);
        EXPECT_TRUE(script.done());
        EXPECT_EQ(ok, c.ok);
    }
}

TEST_F(Frame, CreationClearsOurEntriesOfTheSystemStore)
{
    two_keypairs();
    put_cert(s, 0, ca->issue("Left over", "digitalSignature", std::time(nullptr) + 100 * kDay));
    ASSERT_TRUE(insert_token());  // registers it, as an earlier run did
    kesta_sysstore_cert *certs = nullptr;
    int32_t count = 0;
    ASSERT_EQ(kesta_sysstore_read(KESTA_SYSSTORE_USER, &certs, &count), 1);
    kesta_sysstore_certs_free(certs, count);
    ASSERT_GE(count, 1);
    QWidget top;
    auto *frame = new CUSBKeyFrame(&top);
    ASSERT_EQ(kesta_sysstore_read(KESTA_SYSSTORE_USER, &certs, &count), 1);
    kesta_sysstore_certs_free(certs, count);
    EXPECT_EQ(count, 0);
    delete frame;
}
