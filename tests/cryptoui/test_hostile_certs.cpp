// Certificates made to hurt the one who looks at them: values of hundreds of
// kilobytes (the rows are built in a blink and the detail pane takes them at
// once), a subject of attribute types outside the label table (their texts,
// not hex), names with a NUL or a right-to-left override (shown whole, the
// hidden characters escaped) in the viewer and the chooser, list cells on
// one line with the whole value as tool tip.
#include "cert_chooser.h"
#include "cert_viewer.h"
#include "field_builders.h"
#include "resources.h"

#include "cert_fixtures.h"
#include "ui_text.h"
#include "user_script.h"
#include "support/cpu_time.h"

#include <QPlainTextEdit>
#include <QTreeWidget>

#include <sstream>

namespace {

using namespace kesta::ui;
using uitest::CertFixtures;
using uitest::GenCert;
using uitest::text_1033;

// What the rows of one certificate may take to be built, and the detail
// pane to show one. They take 0.05-0.1 s of processor time in the checked
// build (the hex spacing and the line layout inserted one piece at a time
// before and took minutes; encoding the certificate once per thumbprint and
// spacing the hex of a value through two copies took 0.25 s); the bound
// leaves room for a machine running the whole suite beside other builds.
constexpr double kQuick = 1.0;

std::string hex_of(const std::string &bytes)
{
    return kesta_test::to_hex(kesta_test::Bytes(bytes.begin(), bytes.end()));
}

// count bytes 00 01 .. FF 00 ..
std::string counting_bytes(size_t count)
{
    std::string out(count, '\0');
    for (size_t i = 0; i < count; ++i) out[i] = char(i & 0xFF);
    return out;
}

std::string utf8(const std::u16string &text) { return QString::fromStdU16String(text).toStdString(); }

class Hostile : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(LoadResourceModule(KESTA_UI_RES_DIR "/kesta_crypto_ui_res_1033.rcc")); }
    static void TearDownTestSuite() { UnloadResourceModule(); }

    static KESTA_PKI_CERT *der_cert(const kesta_test::Bytes &der)
    {
        return KestaPKICertNewCert(der.data(), int32_t(der.size()));
    }

    static const CertFieldRow *row(const CertFieldRows &rows, int name)
    {
        std::u16string wanted = ResourceString(name);
        for (const CertFieldRow &r : rows) {
            if (r.name == wanted) return &r;
        }
        return nullptr;
    }

    // A subjectAltName of one URI.
    static std::string uri_cert(const std::string &file, const std::string &uri)
    {
        GenCert spec;
        spec.tbs_more = "extensions = EXPLICIT:3,SEQUENCE:extensions\n[extensions]\nsan = SEQUENCE:san\n[san]\n"
                        "id = OID:subjectAltName\nvalue = OCTWRAP,SEQUENCE:names\n[names]\n"
                        "uri = IMPLICIT:6,FORMAT:HEX,OCTETSTRING:" +
                        hex_of(uri) + "\n";
        return genconf_cert(CertFixtures::dir(), file, spec);
    }
    // 600,000 letters without a blank: the detail layout keeps them one word.
    static std::string long_word_cert()
    {
        return uri_cert("long_word", "http://b.example/" + std::string(600000, 'a'));
    }
};

TEST_F(Hostile, LargeValuesBuildTheirRowsAtOnce)
{
    struct Case {
        const char *file;
        GenCert spec;
        int row;                 // the row that carries the value
        std::string value_head;  // how that row's value begins
    };
    GenCert signature;
    signature.signature_hex = hex_of(counting_bytes(256 * 1024));
    GenCert policy;
    policy.tbs_more = "extensions = EXPLICIT:3,SEQUENCE:extensions\n[extensions]\ncp = SEQUENCE:cp\n[cp]\n"
                      "id = OID:certificatePolicies\nvalue = OCTWRAP,SEQUENCE:policies\n[policies]\n"
                      "policy = SEQUENCE:policy\n[policy]\nid = OID:1.2.3.4\nqualifiers = SEQUENCE:qualifiers\n"
                      "[qualifiers]\nq = SEQUENCE:qualifier\n[qualifier]\nid = OID:1.3.6.1.5.5.7.2.99\n"
                      "content = FORMAT:HEX,OCTETSTRING:" +
                      hex_of(counting_bytes(483 * 1024)) + "\n";
    const Case cases[] = {
        {"large_signature", signature, 202, "00 01 02 03"},
        {"large_policy", policy, 239, ""},
    };
    for (const Case &c : cases) {
        std::string der = genconf_cert(CertFixtures::dir(), c.file, c.spec);
        KESTA_PKI_CERT *cert = der_cert(kesta_test::read_file(der));
        ASSERT_NE(cert, nullptr) << c.file;
        CertFieldRows rows;
        double took = kesta_test::thread_cpu_seconds([&] { rows = BuildCertFieldRows(cert); });
        EXPECT_LT(took, kQuick) << c.file;
        const CertFieldRow *r = row(rows, c.row);
        ASSERT_NE(r, nullptr) << c.file;
        EXPECT_EQ(r->error, 0u) << c.file;
        EXPECT_EQ(utf8(r->value).rfind(c.value_head, 0), 0u) << c.file;
        KestaPKICertFreeCert(cert);
    }

    // 256 KiB of signature: every byte a spaced pair in the value, twenty
    // pairs a line in the detail.
    std::string der = genconf_cert(CertFixtures::dir(), "large_signature", signature);
    KESTA_PKI_CERT *cert = der_cert(kesta_test::read_file(der));
    CertFieldRows rows = BuildCertFieldRows(cert);
    const CertFieldRow *sig = row(rows, 202);
    ASSERT_NE(sig, nullptr);
    EXPECT_EQ(sig->value.size(), 256u * 1024 * 3 - 1);
    EXPECT_EQ(sig->detail.size(), 256u * 1024 * 3 + (256u * 1024 / 20) * 2);
    KestaPKICertFreeCert(cert);

    // A URI with CR LF and 600,000 blanks: the line break shown escaped,
    // the blanks never begin a line.
    cert = der_cert(kesta_test::read_file(uri_cert("blanks", "http://a.example/\r\n" + std::string(600000, ' ') + "end")));
    ASSERT_NE(cert, nullptr);
    double took = kesta_test::thread_cpu_seconds([&] { rows = BuildCertFieldRows(cert); });
    EXPECT_LT(took, kQuick);
    const CertFieldRow *san = row(rows, 241);
    ASSERT_NE(san, nullptr);
    EXPECT_EQ(san->error, 0u);
    std::string detail = utf8(san->detail);
    EXPECT_NE(detail.find("http://a.example/\\x0D\\x0A"), std::string::npos);
    EXPECT_NE(detail.find("\r\nend"), std::string::npos);
    EXPECT_LT(detail.size(), 200u);  // the blanks went with the line breaks
    KestaPKICertFreeCert(cert);

    cert = der_cert(kesta_test::read_file(long_word_cert()));
    ASSERT_NE(cert, nullptr);
    took = kesta_test::thread_cpu_seconds([&] { rows = BuildCertFieldRows(cert); });
    EXPECT_LT(took, kQuick);
    san = row(rows, 241);
    ASSERT_NE(san, nullptr);
    EXPECT_NE(utf8(san->detail).find("http://b.example/" + std::string(600000, 'a') + "\r\n"), std::string::npos);
    KestaPKICertFreeCert(cert);
}

TEST_F(Hostile, DetailPaneTakesA600KBValueAtOnce)
{
    KESTA_PKI_CERT *cert = der_cert(kesta_test::read_file(long_word_cert()));
    ASSERT_NE(cert, nullptr);
    CertViewerDialog dialog(nullptr, BuildCertFieldRows(cert));
    KestaPKICertFreeCert(cert);
    dialog.show();
    auto *list = dialog.findChild<QTreeWidget *>("1019");
    auto *pane = dialog.findChild<QPlainTextEdit *>("1020");
    QTreeWidgetItem *san = nullptr;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        if (list->topLevelItem(i)->text(0).toStdU16String() == ResourceString(241)) san = list->topLevelItem(i);
    }
    ASSERT_NE(san, nullptr);

    double took = kesta_test::thread_cpu_seconds([&] {
        list->setCurrentItem(san);
        QApplication::processEvents();
        pane->repaint();
    });
    EXPECT_LT(took, kQuick);
    // The long word is shown whole, in lines of at most 4,096 characters.
    QString shown = pane->toPlainText();
    int longest = 0;
    for (const QString &line : shown.split('\n')) longest = std::max(longest, int(line.size()));
    EXPECT_EQ(longest, 4096);
    EXPECT_TRUE(shown.remove('\n').contains(QString("http://b.example/") + QString(600000, 'a')));

    // The list cell: one line, as tall as every other row, the value whole
    // in the tool tip.
    QString cell = san->text(1);
    EXPECT_FALSE(cell.contains('\n'));
    EXPECT_FALSE(cell.contains('\r'));
    EXPECT_TRUE(cell.endsWith(QChar(0x2026)));
    EXPECT_EQ(list->visualItemRect(san).height(), list->visualItemRect(list->topLevelItem(0)).height());
    EXPECT_TRUE(san->toolTip(1).contains("http://b.example/aaaa"));
    kesta_test::save_screenshot(&dialog, "large");
}

TEST_F(Hostile, EvSubjectShowsTheTextsOfEveryAttribute)
{
    std::string pem = CertFixtures::dir() + "/ev.pem";
    kesta_test::run_ok({"openssl", "req", "-x509", "-key", CertFixtures::dir() + "/p256.key", "-utf8", "-days", "30",
                        "-subj",
                        "/businessCategory=Private Organization/jurisdictionC=DE/jurisdictionST=Bayern/"
                        "jurisdictionL=M\xC3\xBCnchen/serialNumber=HRB 12345/postalCode=80331/"
                        "organizationIdentifier=VATDE-123456789/C=DE/O=Example AG/CN=www.example.de",
                        "-out", pem});
    // openssl's reading of the subject: "    <dotted type>=<value>" a line.
    std::string listed = uitest::x509(pem, {"-subject", "-nameopt", "oid,sep_multiline,utf8"});
    std::vector<std::pair<std::string, std::string>> attributes;
    std::istringstream lines(listed);
    for (std::string line; std::getline(lines, line);) {
        size_t eq = line.find('=');
        if (line.rfind("    ", 0) != 0 || eq == std::string::npos) continue;
        attributes.emplace_back(line.substr(4, eq - 4), line.substr(eq + 1));
    }
    ASSERT_EQ(attributes.size(), 10u) << listed;

    KESTA_PKI_CERT *cert = uitest::load_cert(pem);
    ASSERT_NE(cert, nullptr);
    CertFieldRows rows = BuildCertFieldRows(cert);
    const CertFieldRow *subject = row(rows, 189);
    ASSERT_NE(subject, nullptr);
    EXPECT_EQ(subject->error, 0u);
    std::string value, detail = utf8(subject->detail);
    const std::map<std::string, int> labels = {{"2.5.4.3", 171}, {"2.5.4.5", 172}, {"2.5.4.6", 173}, {"2.5.4.10", 177}};
    for (const auto &[type, text] : attributes) {
        value += (value.empty() ? "" : ", ") + text;
        auto known = labels.find(type);
        std::string label = known != labels.end() ? text_1033(known->second) : text_1033(184) + "(" + type + ")";
        EXPECT_NE(detail.find(label + " = " + text + "\r\n"), std::string::npos) << type;
    }
    EXPECT_EQ(utf8(subject->value), value);
    EXPECT_EQ(detail.find(text_1033(186)), std::string::npos) << "no value shown as hex";

    CertViewerDialog dialog(nullptr, std::move(rows));
    dialog.show();
    auto *list = dialog.findChild<QTreeWidget *>("1019");
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        if (list->topLevelItem(i)->text(0).toStdU16String() == ResourceString(189))
            list->setCurrentItem(list->topLevelItem(i));
    }
    kesta_test::save_screenshot(&dialog, "ev");
    KestaPKICertFreeCert(cert);
}

TEST_F(Hostile, HiddenCharactersInNamesAreShownEscaped)
{
    // A NUL inside a UTF8String common name: openssl's generator writes the
    // name with a marker octet that is then set to zero.
    GenCert spec;
    spec.subject = "rdn = SET:subject_rdn\n[subject_rdn]\ncn = SEQUENCE:subject_cn\n[subject_cn]\n"
                   "type = OID:commonName\nvalue = UTF8:www.bank.example~.evil.example\n";
    kesta_test::Bytes der = kesta_test::read_file(genconf_cert(CertFixtures::dir(), "nul_name", spec));
    const std::string marked = "www.bank.example~";
    auto at = std::search(der.begin(), der.end(), marked.begin(), marked.end());
    ASSERT_NE(at, der.end());
    *(at + long(marked.size()) - 1) = 0;
    KESTA_PKI_CERT *nul = der_cert(der);
    ASSERT_NE(nul, nullptr);

    std::string pem = CertFixtures::dir() + "/bidi.pem";
    kesta_test::run_ok({"openssl", "req", "-x509", "-key", CertFixtures::dir() + "/p256.key", "-utf8", "-days", "30",
                        "-subj", "/O=Isolate \xE2\x81\xA6x\xE2\x81\xA9/CN=invoice\xE2\x80\xAE" "fdp.exe", "-out", pem});
    KESTA_PKI_CERT *bidi = uitest::load_cert(pem);
    ASSERT_NE(bidi, nullptr);

    const std::string nul_text = "www.bank.example\\x00.evil.example";
    const std::string bidi_text = "invoice\\u202Efdp.exe";
    CertFieldRows rows = BuildCertFieldRows(nul);
    const CertFieldRow *subject = row(rows, 189);
    ASSERT_NE(subject, nullptr);
    EXPECT_EQ(subject->error, 0u);
    EXPECT_EQ(utf8(subject->value), nul_text);
    EXPECT_NE(utf8(subject->detail).find(text_1033(171) + " = " + nul_text + "\r\n"), std::string::npos);
    {
        CertViewerDialog dialog(nullptr, rows);
        dialog.show();
        auto *list = dialog.findChild<QTreeWidget *>("1019");
        list->setCurrentItem(list->topLevelItem(3));  // the subject
        kesta_test::save_screenshot(&dialog, "nul");
    }
    rows = BuildCertFieldRows(bidi);
    subject = row(rows, 189);
    ASSERT_NE(subject, nullptr);
    EXPECT_EQ(utf8(subject->value), "Isolate \\u2066x\\u2069, " + bidi_text);

    // The chooser's name columns: the whole subject, escaped.
    KESTA_PKI_CERT *both[] = {nul, bidi};
    CertChooserDialog chooser(nullptr, u"Choose \u202Ereversed", u"<b>Prompt</b>", both, 2);
    chooser.show();
    auto *list = chooser.findChild<QTreeWidget *>("1007");
    ASSERT_EQ(list->topLevelItemCount(), 2);
    EXPECT_EQ(list->topLevelItem(0)->text(0).toStdString(), nul_text);
    EXPECT_EQ(list->topLevelItem(1)->text(0).toStdString(), bidi_text);
    EXPECT_EQ(chooser.windowTitle().toStdString(), "Choose \\u202Ereversed");
    auto *prompt = chooser.findChild<QLabel *>("1011");
    EXPECT_EQ(prompt->text().toStdString(), "<b>Prompt</b>");
    EXPECT_EQ(prompt->textFormat(), Qt::PlainText);
    kesta_test::save_screenshot(&chooser, "names");
    KestaPKICertFreeCert(nul);
    KestaPKICertFreeCert(bidi);
}

}  // namespace
