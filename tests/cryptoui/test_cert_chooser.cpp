// The certificate chooser driven as a user would: the five columns of four
// certificates made by the openssl tool (names, key usage classes, friendly
// names, UTC end dates), sorting by each column in 16-bit code-unit order,
// the chosen row's caller index through any order, the viewer on double
// click, and a dialog without certificates.
#include "cert_chooser.h"
#include "resources.h"

#include "cert_fixtures.h"
#include "ui_text.h"
#include "user_script.h"

#include <QHeaderView>
#include <QTreeWidget>

#include <algorithm>

namespace {

using namespace kesta::ui;
using uitest::text_1033;
using uitest::UserScript;

// One recipe for a fixture certificate. The CN serves as both subject and issuer. key_usage is the
// keyUsage extension value, usage_text is the resource string id the usage column should show,
// friendly is set on the loaded object, and days is the validity length passed to openssl.
struct Made {
    std::string name;       // subject and issuer CN
    const char *key_usage;  // nullptr: no extension
    int usage_text;         // the class the table gives
    const char *friendly;   // nullptr: none
    int days;
};

// Caller order is Bravo, alpha, Charlie, then a name starting outside ASCII. Mixed case plus a
// non-ASCII letter makes code-unit order differ from a case-insensitive one. Distinct day counts
// give distinct end dates, and the third entry has no friendly name, so its column shows string
// 126.
const Made kMade[] = {
    {"Bravo", nullptr, 129, "work", 10},
    {"alpha", "digitalSignature,nonRepudiation", 128, "Zeta", 40},
    {"Charlie", "keyEncipherment,dataEncipherment", 127, nullptr, 20},
    {"\xC3\x84rger", "digitalSignature", 125, "\xC3\xA9t\xC3\xA9", 30},
};

class Chooser : public ::testing::Test {
protected:
    // Every expected header, usage and placeholder text comes from text_1033, so the suite cannot
    // run without this module; it is loaded once for all tests and unloaded after the last.
    static void SetUpTestSuite() { ASSERT_TRUE(LoadResourceModule(KESTA_UI_RES_DIR "/kesta_crypto_ui_res_1033.rcc")); }
    static void TearDownTestSuite() { UnloadResourceModule(); }

    // Each test gets freshly made certificates and a matching rows table, both built in kMade
    // order, so rows[i] always describes certs[i].
    void SetUp() override
    {
        std::string dir = uitest::CertFixtures::dir();
        for (size_t i = 0; i < std::size(kMade); ++i) {
            const Made &m = kMade[i];
            std::string pem = dir + "/chooser" + std::to_string(i) + ".pem";
            // A self-signed certificate made with the shared P-256 key; -utf8 lets the non-ASCII
            // CN pass into the subject.
            std::vector<std::string> argv = {"openssl", "req", "-x509", "-key", dir + "/p256.key", "-utf8", "-subj",
                                             "/CN=" + m.name, "-days", std::to_string(m.days), "-out", pem};
            // Only entries with key_usage get the extension, so the first entry's usage text is
            // whatever the chooser shows without one.
            if (m.key_usage) argv.insert(argv.end(), {"-addext", std::string("keyUsage=") + m.key_usage});
            kesta_test::run_ok(argv);
            KESTA_PKI_CERT *cert = uitest::load_cert(pem);
            ASSERT_NE(cert, nullptr);
            if (m.friendly) {
                // The friendly name lives only on the loaded object, not in the PEM, so the
                // chooser can only get it through this attribute.
                ASSERT_EQ(KestaPKICertSetCertStringAttribute(cert, KESTA_PKI_CERT_ATTR_FRIENDLY_NAME, m.friendly), 1);
            }
            certs.push_back(cert);
            // The UTC date of the end of validity, as openssl gives it.
            std::string end = uitest::after(uitest::x509(pem, {"-enddate", "-dateopt", "iso_8601"}), "notAfter");
            // Expected columns: name twice (subject and issuer share the CN), usage text, friendly
            // name or string 126, end date.
            rows.push_back({m.name, m.name, text_1033(m.usage_text), m.friendly ? m.friendly : text_1033(126),
                            end.substr(0, 10)});
        }
    }
    void TearDown() override
    {
        // The dialog is a local of each test body, so it is already destroyed when these objects
        // are freed.
        for (KESTA_PKI_CERT *cert : certs) KestaPKICertFreeCert(cert);
    }

    // Collects the five column texts of every top-level item in display order, so one comparison
    // checks both contents and row order.
    static std::vector<std::vector<std::string>> shown(QTreeWidget *list)
    {
        std::vector<std::vector<std::string>> out;
        for (int i = 0; i < list->topLevelItemCount(); ++i) {
            std::vector<std::string> row;
            for (int c = 0; c < 5; ++c) row.push_back(list->topLevelItem(i)->text(c).toStdString());
            out.push_back(row);
        }
        return out;
    }

    static void click_heading(QTreeWidget *list, int column)
    {
        QHeaderView *header = list->header();
        // Five pixels into the section and halfway down the header; sectionViewportPosition
        // follows any horizontal scroll.
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                          QPoint(header->sectionViewportPosition(column) + 5, header->height() / 2));
    }

    static QPoint row_point(QTreeWidget *list, int row)
    {
        // Viewport coordinates of the row's centre, which is what the mouse events on
        // list->viewport() expect.
        return list->visualItemRect(list->topLevelItem(row)).center();
    }

    std::vector<KESTA_PKI_CERT *> certs;
    std::vector<std::vector<std::string>> rows;  // expected texts in the caller's order
};

// UTF-16 code units compared as unsigned numbers.
bool code_unit_less(const std::string &a, const std::string &b)
{
    // std::u16string compares char16_t values, which are unsigned. "Bravo" (0x42) sorts before
    // "alpha" (0x61), and both sort before any letter above 0x7F.
    return QString::fromStdString(a).toStdU16String() < QString::fromStdString(b).toStdU16String();
}

TEST_F(Chooser, ColumnsAndSortingByEachColumn)
{
    // Null title and prompt select the dialog's defaults; the array is shown in caller order until
    // a heading is clicked.
    CertChooserDialog dialog(nullptr, nullptr, nullptr, certs.data(), int32_t(certs.size()));
    dialog.show();
    auto *list = dialog.findChild<QTreeWidget *>("1007");
    ASSERT_NE(list, nullptr);
    for (int c = 0; c < 5; ++c) {
        EXPECT_EQ(list->headerItem()->text(c).toStdString(), text_1033(120 + c));
        EXPECT_EQ(list->columnWidth(c), 80);
    }
    EXPECT_EQ(shown(list), rows);  // the caller's order
    // With certificates present, both buttons named 1 and 9 are enabled.
    EXPECT_TRUE(dialog.findChild<QPushButton *>("1")->isEnabled());
    EXPECT_TRUE(dialog.findChild<QPushButton *>("9")->isEnabled());
    kesta_test::save_screenshot(&dialog, "unsorted");

    for (int column = 0; column < 5; ++column) {
        // Expected orders come from the caller's rows. Reversing a stable sort means rows with
        // equal keys would appear in reverse caller order in the descending expectation.
        std::vector<std::vector<std::string>> ascending = rows;
        std::stable_sort(ascending.begin(), ascending.end(),
                         [&](const auto &a, const auto &b) { return code_unit_less(a[size_t(column)], b[size_t(column)]); });
        std::vector<std::vector<std::string>> descending(ascending.rbegin(), ascending.rend());
        // The first click on a new column sorts descending, and a second click on the same column
        // sorts ascending.
        click_heading(list, column);
        EXPECT_EQ(shown(list), descending) << "first click on column " << column;
        click_heading(list, column);
        EXPECT_EQ(shown(list), ascending) << "second click on column " << column;
        kesta_test::save_screenshot(&dialog, "sorted" + std::to_string(column));
    }
    // Upper case before lower case, and both before a letter outside ASCII.
    click_heading(list, 0);
    // Column 0 ascending by code units gives Bravo, Charlie, alpha, then the non-ASCII name at
    // index 3.
    click_heading(list, 0);
    EXPECT_EQ(list->topLevelItem(0)->text(0), "Bravo");
    EXPECT_EQ(list->topLevelItem(2)->text(0), "alpha");
    EXPECT_EQ(list->topLevelItem(3)->text(0), QString::fromUtf8("\xC3\x84rger"));
}

TEST_F(Chooser, ChosenRowKeepsItsCallerIndexAndDoubleClickShowsIt)
{
    // Title and prompt passed as UTF-16 literals replace the defaults that test one and test three
    // see.
    CertChooserDialog dialog(nullptr, u"Pick one", u"Which certificate?", certs.data(), int32_t(certs.size()));
    EXPECT_EQ(dialog.windowTitle(), "Pick one");
    EXPECT_EQ(dialog.findChild<QLabel *>("1011")->text(), "Which certificate?");
    auto *list = dialog.findChild<QTreeWidget *>("1007");
    std::string viewer_subject;
    // Each step returns false while the window it needs is not yet active and true once it has
    // acted. done() after exec() confirms every step ran.
    UserScript user;
    user.add([&] {
        if (QApplication::activeModalWidget() != &dialog) return false;
        // Nothing is chosen before any click.
        EXPECT_EQ(dialog.Chosen(), -1);
        click_heading(list, 0);  // descending: Ärger, alpha, Charlie, Bravo
        // A double click: the first press selects, the second opens.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row_point(list, 2));
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, row_point(list, 2));
        return true;
    });
    user.add([&] {
        // The viewer opened by the double click must be modal and parented to the chooser.
        QWidget *viewer = uitest::find_window("cert_viewer_112");
        if (!viewer) return false;
        EXPECT_EQ(QApplication::activeModalWidget(), viewer);
        EXPECT_EQ(viewer->parentWidget(), &dialog);
        auto *fields = viewer->findChild<QTreeWidget *>("1019");
        for (int i = 0; i < fields->topLevelItemCount(); ++i) {
            // String 189 is the subject row's label, the same one AddSubjectRow uses, so this
            // reads the subject shown for the chosen certificate.
            if (fields->topLevelItem(i)->text(0).toStdString() == text_1033(189))
                viewer_subject = fields->topLevelItem(i)->text(1).toStdString();
        }
        kesta_test::save_screenshot(viewer, "viewer");
        // Closing the viewer returns to the chooser, which the next step waits for.
        QTest::mouseClick(viewer->findChild<QPushButton *>("1"), Qt::LeftButton);
        return true;
    });
    user.add([&] {
        if (QApplication::activeModalWidget() != &dialog) return false;
        kesta_test::save_screenshot(&dialog, "chosen");
        QTest::mouseClick(dialog.findChild<QPushButton *>("1"), Qt::LeftButton);
        return true;
    });
    user.start();
    // exec() runs the modal loop in which the steps act, and returns Accepted because the last
    // step clicked button 1.
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_TRUE(user.done());
    EXPECT_EQ(dialog.Chosen(), 2);  // Charlie, third in the caller's array
    EXPECT_EQ(viewer_subject, "Charlie");
}

TEST_F(Chooser, WithoutCertificatesOkAndViewAreDisabled)
{
    // A count of zero with a non-null array: nothing is listed and neither button can act.
    CertChooserDialog dialog(nullptr, nullptr, nullptr, certs.data(), 0);
    dialog.show();
    EXPECT_FALSE(dialog.findChild<QPushButton *>("1")->isEnabled());
    EXPECT_FALSE(dialog.findChild<QPushButton *>("9")->isEnabled());
    EXPECT_EQ(dialog.findChild<QTreeWidget *>("1007")->topLevelItemCount(), 0);
    // Without a caller title and prompt, the default texts 5105 and 5106 are used.
    EXPECT_EQ(dialog.windowTitle().toStdString(), text_1033(5105));
    EXPECT_EQ(dialog.findChild<QLabel *>("1011")->text().toStdString(), text_1033(5106));
    kesta_test::save_screenshot(&dialog);
}

}  // namespace
