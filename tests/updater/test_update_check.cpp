// The update check against a local Python HTTP(S) server that records the
// POST and answers fixed server.xml files; client.xml read by xmllint, the
// posted form decoded by Python's urllib.
#include "updater/update_check.h"

#include "updater_test.h"

#include "support/local_server.h"

#include <gtest/gtest.h>

#include <filesystem>

using kesta::updater::GetUpdateInfo;
using kesta::updater::UpdaterSettings;

namespace {

// One offered product with a two-character hash value. RequestPostedAndAnswerRead compares the
// stored answer with it byte for byte, and AnswerSizeLimit pads it with spaces.
const char kServerXml[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<updateinfo><updateversion>2.0</updateversion><softwares>"
    "<software><name>Sign</name><uid>kesta-sign</uid><version>3.0</version>"
    "<url>http://127.0.0.1/len/sign.exe</url><descript>http://127.0.0.1/sign.html</descript>"
    "<hash><algorithm>sha256</algorithm><value>ab</value></hash></software>"
    "</softwares></updateinfo>\n";

// Both servers run the same script over the shared folder dir_. The tests read what the script
// leaves there (posted.body, posted.type, requests.log) after each check.
class UpdateCheck : public ::testing::Test {
protected:
    // The TLS files are made before the servers because the HTTPS server's arguments name
    // server.pem and server.key in that folder. The objects sit behind static pointers so they
    // live exactly from this hook to TearDownTestSuite.
    static void SetUpTestSuite()
    {
        dir_ = new std::string(kesta_test::temp_dir() + "/peer");
        std::filesystem::create_directories(*dir_);
        kesta_test::make_local_tls(*dir_);
        kesta_test::write_file(*dir_ + "/server.xml", std::string(kServerXml));
        http_ = new kesta_test::LocalServer(
            {kesta_test::python(), KESTA_SOURCE_DIR "/tests/platform/http_peer.py", *dir_}, "PORT ", "PORT ");
        https_ = new kesta_test::LocalServer({kesta_test::python(), KESTA_SOURCE_DIR "/tests/platform/http_peer.py",
                                              *dir_, *dir_ + "/server.pem", *dir_ + "/server.key"},
                                             "PORT ", "PORT ");
    }
    static void TearDownTestSuite()
    {
        delete http_;
        delete https_;
        delete dir_;
    }

    // Every test fails at once, with both servers' logs, if either server did not start.
    void SetUp() override
    {
        if (!http_->started() || !https_->started())
            GTEST_FAIL() << "the Python HTTP(S) server did not start: " << http_->log() << https_->log();
        updater_test::clear_products();
        // The updateversion set here is the 1.5 that client.xml must carry;
        // MissingUpdaterVersionSendsNothing deletes it.
        updater_test::set_text("Software\\KESTA\\updater", "updateversion", "1.5");
        // The CAFile entry makes the local CA trusted for HTTPS. HttpsAnswerIsVerified deletes it
        // to get an untrusted server.
        updater_test::set_text("SOFTWARE\\KESTA\\URL", "CAFile", *dir_ + "/ca.pem");
        // Removed before each test so that a check that posts nothing can be told apart by these
        // files' absence.
        std::filesystem::remove(*dir_ + "/posted.body");
        std::filesystem::remove(*dir_ + "/requests.log");
    }

    // Settings naming the server: "http" or "https" and the path on it.
    static UpdaterSettings settings(const std::string &scheme, const std::string &path)
    {
        // Any scheme other than "https" gets the plain server's port.
        int port = scheme == "https" ? https_->port() : http_->port();
        return ini(scheme + "://127.0.0.1:" + std::to_string(port) + path);
    }
    static UpdaterSettings ini(const std::string &url)
    {
        // Each call overwrites the same updater.ini. Setting second=0 keeps the check from
        // sleeping first (the dialog's SleepBeforeTheCheck waits a second with 1).
        std::string path = kesta_test::temp_dir() + "/updater.ini";
        kesta_test::write_file(path, "[SLEEP]\nsecond=0\n[SERVER]\nurl = " + url + "\n");
        return UpdaterSettings(path);
    }

    // The posted form's "xml" field as Python decodes it.
    static std::string posted_xml()
    {
        // strict_parsing makes Python raise on any malformed pair, and the assert demands exactly
        // one field, xml, with one value. The decoded value is written as UTF-8 so it can be
        // compared with client.xml's bytes.
        return kesta_test::run_ok({kesta_test::python(), "-c",
                                   "import sys, urllib.parse\n"
                                   "body = open(sys.argv[1], 'rb').read().decode('ascii')\n"
                                   "fields = urllib.parse.parse_qs(body, keep_blank_values=True, strict_parsing=True)\n"
                                   "assert list(fields) == ['xml'] and len(fields['xml']) == 1\n"
                                   "sys.stdout.buffer.write(fields['xml'][0].encode('utf-8'))\n",
                                   *dir_ + "/posted.body"});
    }

    static std::string *dir_;
    static kesta_test::LocalServer *http_;
    static kesta_test::LocalServer *https_;
};

std::string *UpdateCheck::dir_;
kesta_test::LocalServer *UpdateCheck::http_;
kesta_test::LocalServer *UpdateCheck::https_;

}  // namespace

TEST(UpdateSystemCode, WindowsVersions)
{
    // Codes do not follow version order: for platform 2, 6.0 gives 8, 6.1 gives 7, and 10.0 gives
    // 5. Platform 0 gives 0.
    const struct {
        int platform, major, minor, build, code;
    } cases[] = {
        {1, 4, 10, 1998, 1}, {1, 4, 10, 2222, 2}, {1, 4, 90, 3000, 3}, {1, 4, 0, 950, 0},
        {1, 4, 10, 0x10000 | 1998, 1},  // only the low 16 bits of the build count
        {2, 4, 0, 1381, 4}, {2, 3, 51, 0, 4}, {2, 6, 0, 6000, 8}, {2, 6, 1, 7601, 7}, {2, 6, 2, 9200, 0},
        {2, 5, 0, 2195, 5}, {2, 5, 1, 2600, 6}, {2, 5, 2, 3790, 6}, {2, 10, 0, 19045, 5}, {0, 0, 0, 0, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kesta::updater::SystemCode(c.platform, c.major, c.minor, c.build), c.code)
            << c.platform << " " << c.major << "." << c.minor << "." << c.build;
}

TEST_F(UpdateCheck, RequestPostedAndAnswerRead)
{
    // Only products whose supportupdate begins with '0' take part.
    updater_test::add_product("A", "Cert & Sign +plus", "kesta-sign", "1.0", "0");
    // B takes part because its text begins with '0'; C ("1") and D ("10") do not. A, B and F make
    // the three installed products.
    updater_test::add_product("B", "Zero one", "zero-one", "", "01");
    updater_test::add_product("C", "One", "one", "1", "1");
    updater_test::add_product("D", "Ten", "ten", "1", "10");
    // E's supportupdate is a DWORD of four zero bytes, not text, and the count of 3 below shows it
    // stays out.
    updater_test::set_value("Software\\KESTA\\E", "supportupdate", KESTA_REG_DWORD, std::string(4, '\0'));
    updater_test::set_text("Software\\KESTA\\E", "uid", "dword");
    updater_test::add_product("F", std::string(200, 'n'), "too-long-name", "2", "0");

    GetUpdateInfo check(settings("http", "/file/server.xml"));
    // runUpdateCheck gives 0 on success and -1 on every failure in this suite.
    ASSERT_EQ(check.runUpdateCheck(), 0);
    ASSERT_EQ(check.installed().size(), 3u);
    EXPECT_EQ(std::u16string(check.installed()[0].uid), u"kesta-sign");
    EXPECT_EQ(std::u16string(check.installed()[1].version), u"");
    EXPECT_EQ(std::u16string(check.installed()[2].name), u"");  // 201 bytes do not fit in 128

    // client.xml is software[1] A, software[2] B, software[3] F; B's empty version becomes an
    // element with no child node.
    std::string client = check.requestPath();
    EXPECT_EQ(kesta_test::run({"xmllint", "--noout", client}), 0);
    EXPECT_EQ(updater_test::xpath(client, "string(/updateinfo/system)"), "0");
    EXPECT_EQ(updater_test::xpath(client, "string(/updateinfo/updateversion)"), "1.5");
    EXPECT_EQ(updater_test::xpath(client, "count(/updateinfo/softwares/software)"), "3");
    EXPECT_EQ(updater_test::xpath(client, "string(/updateinfo/softwares/software[1]/name)"), "Cert & Sign +plus");
    EXPECT_EQ(updater_test::xpath(client, "string(/updateinfo/softwares/software[2]/uid)"), "zero-one");
    EXPECT_EQ(updater_test::xpath(client, "count(/updateinfo/softwares/software[2]/version/node())"), "0");

    // The body is the form field "xml" holding the file's bytes exactly.
    std::string body = kesta_test::read_text(*dir_ + "/posted.body");
    EXPECT_EQ(body.substr(0, 4), "xml=");
    // A's name "Cert & Sign +plus" puts '&', '+' and spaces in the XML. None survive unencoded
    // after "xml=", so a space is not sent as '+'.
    EXPECT_EQ(body.find_first_of("&+<> ", 4), std::string::npos);
    EXPECT_EQ(posted_xml(), kesta_test::read_text(client));
    EXPECT_EQ(kesta_test::read_text(*dir_ + "/posted.type"), "application/x-www-form-urlencoded");

    // The answer is stored as it came and read into the offered products.
    EXPECT_EQ(kesta_test::read_text(check.answerPath()), kServerXml);
    ASSERT_EQ(check.offered().size(), 1u);
    EXPECT_EQ(std::u16string(check.offered()[0].uid), u"kesta-sign");
    // The answer came over plain http, so it is not verified.
    EXPECT_FALSE(check.answerVerified());
    EXPECT_NE(updater_test::log_text().find("INFO PostRequest finished (line "), std::string::npos);
}

TEST_F(UpdateCheck, NoProductStillPosts)
{
    GetUpdateInfo check(settings("http", "/file/server.xml"));
    ASSERT_EQ(check.runUpdateCheck(), 0);
    EXPECT_TRUE(check.installed().empty());
    // With no product, an empty softwares element is still written and posted.
    EXPECT_EQ(updater_test::xpath(check.requestPath(), "count(/updateinfo/softwares)"), "1");
    EXPECT_EQ(updater_test::xpath(check.requestPath(), "count(/updateinfo/softwares/node())"), "0");
    EXPECT_EQ(posted_xml(), kesta_test::read_text(check.requestPath()));
}

TEST_F(UpdateCheck, HttpsAnswerIsVerified)
{
    GetUpdateInfo check(settings("https", "/file/server.xml"));
    ASSERT_EQ(check.runUpdateCheck(), 0);
    EXPECT_TRUE(check.answerVerified());
    EXPECT_EQ(check.offered().size(), 1u);

    // A server whose CA is not trusted gets nothing and gives nothing.
    kesta_reg_deletekey(KESTA_HKEY_LOCAL_MACHINE, "SOFTWARE\\KESTA\\URL");
    GetUpdateInfo untrusted(settings("https", "/file/server.xml"));
    // Without CAFile the TLS handshake to the local server fails: -1, not verified, nothing
    // offered.
    EXPECT_EQ(untrusted.runUpdateCheck(), -1);
    EXPECT_FALSE(untrusted.answerVerified());
    EXPECT_TRUE(untrusted.offered().empty());
}

TEST_F(UpdateCheck, StatusOtherThan200)
{
    GetUpdateInfo check(settings("http", "/no-such-path"));
    EXPECT_EQ(check.runUpdateCheck(), -1);
    // The missing path answers 404, logged in hex as 0X194.
    EXPECT_NE(updater_test::log_text().find("ERROR response code error, code = 0X194 (line "), std::string::npos);
}

TEST_F(UpdateCheck, AnswerSizeLimit)
{
    // 81,920 bytes are read; one more fails the check instead of being cut.
    std::string padded = kServerXml;
    // kServerXml must be shorter than kMaxAnswerBytes, or this size_t subtraction would wrap.
    std::string exact = padded + std::string(kesta::updater::kMaxAnswerBytes - padded.size(), ' ');
    kesta_test::write_file(*dir_ + "/exact.xml", exact);
    kesta_test::write_file(*dir_ + "/over.xml", exact + " ");
    GetUpdateInfo fits(settings("http", "/file/exact.xml"));
    EXPECT_EQ(fits.runUpdateCheck(), 0);
    EXPECT_EQ(kesta_test::read_file(fits.answerPath()).size(), size_t(kesta::updater::kMaxAnswerBytes));
    GetUpdateInfo over(settings("http", "/file/over.xml"));
    EXPECT_EQ(over.runUpdateCheck(), -1);
    EXPECT_TRUE(over.offered().empty());
}

TEST_F(UpdateCheck, RefusedServerAddresses)
{
    const char *cases[] = {"", "127.0.0.1/file/server.xml", "ftp://127.0.0.1/server.xml",
                           "file:///etc/passwd", "ldap://127.0.0.1/o=x"};
    for (const char *url : cases) {
        SCOPED_TRACE(url);
        GetUpdateInfo check(ini(url));
        EXPECT_EQ(check.runUpdateCheck(), -1);
    }
    // The log is searched as a whole, so this shows only that some refused address logged the
    // parse error.
    EXPECT_NE(updater_test::log_text().find("ERROR AfxParseURL error"), std::string::npos);
    // A missing settings file gives an empty address.
    GetUpdateInfo missing(UpdaterSettings(kesta_test::temp_dir() + "/none.ini"));
    EXPECT_EQ(missing.runUpdateCheck(), -1);
}

TEST_F(UpdateCheck, MissingUpdaterVersionSendsNothing)
{
    kesta_reg_deletekey(KESTA_HKEY_LOCAL_MACHINE, "Software\\KESTA\\updater");
    GetUpdateInfo check(settings("http", "/file/server.xml"));
    // With no updater version nothing is requested: requests.log, removed in SetUp, stays absent.
    EXPECT_EQ(check.runUpdateCheck(), -1);
    EXPECT_FALSE(std::filesystem::exists(*dir_ + "/requests.log"));
    EXPECT_NE(updater_test::log_text().find("ERROR getUpdateVersion failed"), std::string::npos);
    // A version longer than 31 characters is refused, not cut.
    updater_test::set_text("Software\\KESTA\\updater", "updateversion", std::string(32, '9'));
    EXPECT_EQ(check.runUpdateCheck(), -1);
    EXPECT_FALSE(std::filesystem::exists(*dir_ + "/requests.log"));
}
