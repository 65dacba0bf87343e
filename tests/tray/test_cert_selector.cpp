// The certificate selector over test page factories: tabs from the
// factories, the filter of the first page, expired certificates dropped by
// the full notAfter instant, fresh copies from every GetResult, cancel.
// Certificates are made at test time by python3-cryptography.
#include "cert_selector.h"
#include "host.h"
#include "modal_helper.h"

#include "support/peer.h"
#include "support/qt_support.h"

#include <kesta/cert.h>

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTabBar>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// name -> DER of a self-signed certificate whose notAfter lies the given
// number of seconds from now (notBefore a day earlier than that or earlier).
std::map<std::string, kesta_test::Bytes> MakeCertificates(const std::map<std::string, int> &offsets)
{
    // Certificates go into a certs subfolder of the test's temporary folder, one <name>.der per
    // entry.
    const std::string dir = kesta_test::temp_dir() + "/certs";
    std::string spec;
    // The map is ordered by name, so the suite's spec reads
    // "ended_last_year=-34560000,ended_minute_ago=-60,ends_soon=120,valid=2592000,"; the script's
    // filter(None, ...) skips the empty item after the last comma.
    for (const auto &[name, seconds] : offsets) spec += name + "=" + std::to_string(seconds) + ",";
    // One P-256 key signs every certificate, each with its own name as issuer. The current time is
    // cut to whole seconds, so notAfter lies exactly the given offset from when the script ran,
    // and notBefore lies thirty days before notAfter.
    const char *script = R"(
import datetime, sys
from cryptography import x509
from cryptography.x509.oid import NameOID
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
out, spec = sys.argv[1], sys.argv[2]
now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
key = ec.generate_private_key(ec.SECP256R1())
for item in filter(None, spec.split(',')):
    name, seconds = item.split('=')
    end = now + datetime.timedelta(seconds=int(seconds))
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(end - datetime.timedelta(days=30)).not_valid_after(end)
            .sign(key, hashes.SHA256()))
    open(out + '/' + name + '.der', 'wb').write(cert.public_bytes(serialization.Encoding.DER))
)";
    kesta_test::run_ok({"/bin/mkdir", "-p", dir});
    // With -c, the script's sys.argv[1] and sys.argv[2] are the folder and the spec.
    kesta_test::run_ok({kesta_test::python(), "-c", script, dir, spec});
    std::map<std::string, kesta_test::Bytes> der;
    // Each file is read back under the name it was asked for, so the result has exactly the keys
    // of offsets.
    for (const auto &entry : offsets) der[entry.first] = kesta_test::read_file(dir + "/" + entry.first + ".der");
    return der;
}

// Returns the certificate's validity end as epoch seconds in text, or "0" when no end is read;
// tests compare results by this text.
std::string CommonName(KESTA_PKI_CERT *cert)
{
    // The test certificates differ in their subject only.
    kesta_time *end = kesta_cert_getvalidityend(cert);
    std::string text = std::to_string(end ? kesta_time_getepoch(end) : 0);
    kesta_time_free(end);
    return text;
}

// Points at the running test's events list from SetUp to TearDown, so pages made inside the
// selector can log the calls they get.
std::vector<std::string> *g_events = nullptr;

// A page with ticked certificates (handles it owns).
class Page final : public IPluginCertSelectPage {
public:
    // The title is kept as UTF-16 for GetTitle, which returns a pointer into title_. It is also
    // kept as plain text in tag_ for event entries and the label's object name.
    Page(std::string title, std::vector<KESTA_PKI_CERT *> ticked, bool creatable)
        : title_(QString::fromStdString(title).toStdU16String()), tag_(title), ticked_(std::move(ticked)),
          creatable_(creatable)
    {
    }
    // window_ stays null for a page whose Create never made a window.
    ~Page() { kesta::msg::release_window(window_); }
    int32_t Init(IApplicationModule *module) override
    {
        // Logs whether a module was passed and the filter held at that moment, which shows whether
        // SetFilter came before Init.
        g_events->push_back(tag_ + " init " + (module ? "module" : "null") + " filter " + std::to_string(filter_));
        return 0;
    }
    // Release ends the page: it deletes its label and then itself, so nothing may touch the page
    // afterwards.
    void Release() override
    {
        g_events->push_back(tag_ + " release");
        delete label_;
        delete this;
    }
    PluginWindow GetWindow() override { return window_; }
    intptr_t GetPageValue3() override { return 0; }
    PluginText GetTitle() override { return title_.c_str(); }
    int32_t Create(PluginWindow parent) override
    {
        g_events->push_back(tag_ + " create");
        // A page built with creatable false answers 0 here; the test expects the selector to
        // release it at once and give it no tab.
        if (!creatable_) return 0;
        auto *widget = qobject_cast<QWidget *>(kesta::msg::window_object(parent));
        if (!widget) return 0;
        // The label is a child of the window the selector passes in, named by the tag so tests can
        // find it, and its text counts the ticked certificates.
        label_ = new QLabel(QString::fromStdU16String(title_) + QStringLiteral(": %1 ticked").arg(ticked_.size()), widget);
        label_->setObjectName(QString::fromStdString(tag_));
        // The label is wrapped as the plugin window that GetWindow returns; its message handler
        // answers every message with 0.
        window_ = kesta::msg::create_window(label_, [](uint32_t, uintptr_t, intptr_t) { return intptr_t(0); });
        return 1;
    }
    ICertHandle *GetSelected() override
    {
        // With no ticked certificates the page returns nullptr rather than an empty list.
        if (ticked_.empty()) return nullptr;
        // Each call builds a new list holding the page's own handles.
        auto *list = new CCertHandle;
        for (KESTA_PKI_CERT *cert : ticked_) list->Add(cert);
        return list;
    }
    void SetFilter(int32_t filter) override
    {
        filter_ = filter;
        g_events->push_back(tag_ + " filter " + std::to_string(filter));
    }
    int32_t GetFilter() override { return filter_; }
    QLabel *Label() const { return label_; }

private:
    std::u16string title_;
    std::string tag_;
    std::vector<KESTA_PKI_CERT *> ticked_;
    bool creatable_;
    QLabel *label_ = nullptr;
    PluginWindow window_ = nullptr;
    // 7 is a value no test passes as a filter, so an event showing 7 means SetFilter had not run.
    int32_t filter_ = 7;
};

// Each Create makes a new Page with the same title, ticks and creatability; Release does nothing,
// because the tests own their factories on the stack.
class Factory final : public ICertSelectPageFactory {
public:
    Factory(std::string title, std::vector<KESTA_PKI_CERT *> ticked, bool creatable = true)
        : title_(std::move(title)), ticked_(std::move(ticked)), creatable_(creatable)
    {
    }
    int32_t Init(IApplicationModule *) override { return 0; }
    void Release() override {}
    IPluginObject *Create() override { return new Page(title_, ticked_, creatable_); }

private:
    std::string title_;
    std::vector<KESTA_PKI_CERT *> ticked_;
    bool creatable_;
};

// A factory that makes nothing.
class NullFactory final : public ICertSelectPageFactory {
public:
    int32_t Init(IApplicationModule *) override { return 0; }
    void Release() override {}
    // The test expects this factory to leave no tab and no event.
    IPluginObject *Create() override { return nullptr; }
};

// The DER bytes are made once for the whole suite, while each test parses its own handles from
// them in SetUp and frees them in TearDown.
class CertSelector : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The offsets are thirty days ahead, two minutes ahead, one minute ago and four hundred
        // days ago, so expiry is checked close to the current time and far from it.
        der = new std::map<std::string, kesta_test::Bytes>(MakeCertificates(
            {{"valid", 86400 * 30}, {"ends_soon", 120}, {"ended_minute_ago", -60}, {"ended_last_year", -86400 * 400}}));
    }
    static void TearDownTestSuite() { delete der; }
    void SetUp() override
    {
        // Set before any page exists, so every event of this test lands in this fixture's list.
        g_events = &events;
        for (const auto &[name, bytes] : *der) {
            certs[name] = KestaPKICertNewCert(bytes.data(), int32_t(bytes.size()));
            ASSERT_NE(certs[name], nullptr) << name;
        }
    }
    void TearDown() override
    {
        for (auto &[name, cert] : certs) KestaPKICertFreeCert(cert);
        g_events = nullptr;
    }
    // Runs Select and answers with the button (object name "1" OK, "2" Cancel).
    void SelectAndPress(IPluginCertSelector *selector, int32_t filter, const char *button, const std::string &shot = {})
    {
        // The step waits until the modal dialog named "129" is open and has the button, optionally
        // saves its picture, then clicks it; it runs inside the event loop that Select starts.
        uitest::UserScript user;
        user.add([&] {
            QWidget *dialog = OpenModal("129");
            auto *press = dialog ? dialog->findChild<QPushButton *>(button) : nullptr;
            if (!press) return false;
            if (!shot.empty()) kesta_test::save_screenshot(dialog, shot);
            QTest::mouseClick(press, Qt::LeftButton);
            return true;
        });
        user.start();
        // Select returns 0 for both OK and Cancel here, so only GetResult shows which button was
        // pressed.
        EXPECT_EQ(selector->Select(nullptr, filter), 0);
        EXPECT_TRUE(user.done());
    }
    // The validity ends of a result (as texts), freeing it as a caller does.
    std::vector<std::string> Take(ICertHandle *result)
    {
        // Each handle from GetAt is read and then freed, since the caller owns it, and then the
        // list itself is released.
        std::vector<std::string> ends;
        for (int32_t i = 0; i < result->GetCount(); ++i) {
            ends.push_back(CommonName(result->GetAt(i)));
            KestaPKICertFreeCert(result->GetAt(i));
        }
        result->Release();
        return ends;
    }
    // The expected text for a fixture certificate, in the same form that Take returns.
    std::string End(const char *name) { return CommonName(certs[name]); }

    // Held on the heap so that it lives from SetUpTestSuite to TearDownTestSuite, across every
    // test of the suite.
    static std::map<std::string, kesta_test::Bytes> *der;
    std::map<std::string, KESTA_PKI_CERT *> certs;
    std::vector<std::string> events;
    COrvelModule module;
    COrvelCertSelPageFacCollection collection;
};

std::map<std::string, kesta_test::Bytes> *CertSelector::der = nullptr;

} // namespace

TEST_F(CertSelector, ExpiredCertificatesAreDroppedByTheirInstant)
{
    // A null certificate counts as not expired. ends_soon, two minutes ahead, is not expired,
    // while ended_minute_ago is, so expiry is decided by the exact instant and not by the day.
    EXPECT_FALSE(CertificateExpired(nullptr));
    EXPECT_FALSE(CertificateExpired(certs["valid"]));
    EXPECT_FALSE(CertificateExpired(certs["ends_soon"]));
    EXPECT_TRUE(CertificateExpired(certs["ended_minute_ago"]));
    EXPECT_TRUE(CertificateExpired(certs["ended_last_year"]));
}

TEST_F(CertSelector, PagesFromFactoriesAndTheirResults)
{
    // Tokens ticks an expired certificate between two valid ones, and Files ticks an expired one
    // before a valid one, so the result checks both dropping and order.
    Factory tokens("Tokens", {certs["valid"], certs["ended_minute_ago"], certs["ends_soon"]});
    NullFactory none;
    Factory broken("Broken", {certs["valid"]}, false);
    Factory files("Files", {certs["ended_last_year"], certs["valid"]});
    // Factories are added in this order; the null factory and the uncreatable one are expected to
    // leave no tab, so two tabs remain.
    collection.AddFactory(&tokens);
    collection.AddFactory(&none);
    collection.AddFactory(&broken);
    collection.AddFactory(&files);
    collection.Init(&module);
    // The selector is installed into the module and its factory initialised before the module is
    // asked for the selector factory by GUID.
    InstallCertSelector(&module);
    COrvelSelecotrFactory::Instance().Init(&module);
    IPluginObject *object = nullptr;
    // QueryObject reports success with 1.
    ASSERT_EQ(module.QueryObject(GUID_CertSelectorFactory, &object), 1);
    auto *selector = static_cast<IPluginCertSelector *>(static_cast<ICertSelectorFactory *>(object)->Create());
    ASSERT_NE(selector, nullptr);

    uitest::UserScript user;
    user.add([&] {
        auto *dialog = qobject_cast<CCertSelectorDlg *>(OpenModal("129"));
        if (!dialog) return false;
        EXPECT_EQ(dialog->windowTitle(), QString::fromUtf8("证书选择器"));
        EXPECT_EQ(dialog->Tabs()->count(), 2);
        EXPECT_EQ(dialog->Tabs()->tabText(0), "Tokens");
        EXPECT_EQ(dialog->Tabs()->tabText(1), "Files");
        auto *first = dialog->findChild<QLabel *>("Tokens");
        auto *second = dialog->findChild<QLabel *>("Files");
        EXPECT_TRUE(first && second);
        kesta_test::save_screenshot(dialog);
        if (first && second) {
            EXPECT_TRUE(first->isVisible());
            EXPECT_FALSE(second->isVisible());
            // The page fills the tab control inside a 4-pixel margin on three sides and 25 pixels
            // at the top.
            EXPECT_EQ(first->geometry(), dialog->TabControl()->rect().adjusted(4, 25, -4, -4));
            // Switching tabs hides the first page, shows the second and moves CurrentPage to 1.
            dialog->Tabs()->setCurrentIndex(1);
            EXPECT_FALSE(first->isVisible());
            EXPECT_TRUE(second->isVisible());
            EXPECT_EQ(dialog->CurrentPage(), 1);
        }
        QTest::mouseClick(dialog->findChild<QPushButton *>("1"), Qt::LeftButton);
        return true;
    });
    user.start();
    EXPECT_EQ(selector->Select(nullptr, 0), 0);
    EXPECT_TRUE(user.done());
    // The first page gets the filter before it fills itself; the page that
    // could not be created is ended at once, the others with the dialog.
    EXPECT_EQ(events, (std::vector<std::string>{"Tokens create", "Broken create", "Broken release", "Files create",
                                                "Tokens filter 0", "Tokens init null filter 0", "Tokens release",
                                                "Files release"}));

    // Expired certificates are dropped: Tokens keeps valid and ends_soon, Files keeps valid, in
    // page order.
    const std::vector<std::string> expected = {End("valid"), End("ends_soon"), End("valid")};
    EXPECT_EQ(Take(selector->GetResult()), expected);
    // Each call hands out copies of its own: freeing the first ones left these intact.
    EXPECT_EQ(Take(selector->GetResult()), expected);

    // A second confirmed call adds to the result; a cancelled one adds nothing.
    SelectAndPress(selector, 2, "1");
    SelectAndPress(selector, 2, "2");
    // The first confirmed Select gave 3 entries and the second confirmed one 3 more, while the
    // cancelled one adds none, so there are 6.
    EXPECT_EQ(Take(selector->GetResult()).size(), 6u);
    selector->Release();  // frees the selector's own copies
}

TEST_F(CertSelector, CancelAndEmptyCollection)
{
    // No collection registered: an empty tab control, OK yields nothing.
    CCertSelector *selector = nullptr;
    {
        // No factory collection has been added yet, so the selector is made directly from the
        // factory singleton.
        InstallCertSelector(&module);
        selector = static_cast<CCertSelector *>(COrvelSelecotrFactory::Instance().Create());
    }
    ASSERT_NE(selector, nullptr);
    // OK on the empty dialog, with its picture saved under the name "empty".
    SelectAndPress(selector, 2, "1", "empty");
    EXPECT_TRUE(Take(selector->GetResult()).empty());

    Factory tokens("Tokens", {certs["valid"]});
    // A factory added after the selector exists still gives later Select calls a Tokens page.
    collection.AddFactory(&tokens);
    collection.Init(&module);
    // Cancel with filter 5, so the ticked valid certificate is not returned.
    SelectAndPress(selector, 5, "2");
    EXPECT_TRUE(Take(selector->GetResult()).empty());
    // events[0] is "Tokens create", so the filter comes right after creation and before Init.
    EXPECT_EQ(events.at(1), "Tokens filter 5");
    selector->Release();
}
