// The HTTP client against a Python http.server on 127.0.0.1: bodies with
// and without Content-Length, the byte limits, redirects, POST, and HTTPS
// with peer and host-name verification.
#include <kesta/platform.h>

#include <gtest/gtest.h>

#include "platform/url_test.h"
#include "support/local_server.h"
#include "support/peer.h"
#include "support/tls_ca.h"

#include <memory>
#include <string>

using kesta_test::Bytes;

namespace {

// What one exchange saw. finished is whether kesta_http_requestdata_finish returned 1, and the
// other fields are filled only then, so an unfinished exchange keeps status 0, length -1 and an
// empty body. length_known is whether kesta_http_getresponselength returned 1.
struct Answer {
    bool finished = false;
    int32_t status = 0;
    bool length_known = false;
    int32_t length = -1;
    Bytes body;
    std::string header;  // the value asked for, or "<none>"
};

// One whole exchange through the client's steps, reading the body in small pieces.
Answer exchange(const std::string &url, int method = KESTA_HTTP_GET, const std::string &body = "",
                int64_t limit = 0, const char *header = "Content-Type")
{
    // The URI is freed as soon as the client is made; every later step uses only http.
    Answer a;
    kesta_uri *uri = kesta_uri_new(url.c_str());
    EXPECT_NE(uri, nullptr) << url;
    // A URL that does not parse returns an unfinished Answer instead of aborting, so the caller's
    // own expectations still run and report the path.
    if (!uri) return a;
    kesta_http *http = kesta_http_newfromurl(uri);
    kesta_uri_free(uri);
    EXPECT_NE(http, nullptr);
    if (!http) return a;
    EXPECT_EQ(kesta_http_setmethod(http, method), 1);
    // A limit of 0 leaves the client's own limit in place. The BodiesWithAndWithoutLength cases
    // show this is 1 MiB: 1048576 bytes are accepted and 1048577 are not.
    if (limit) {
        EXPECT_EQ(kesta_http_setmaxresponselength(http, limit), 1);
    }
    // The type and length are announced before connecting. PostSendsBodyAndType shows that a body
    // longer than the announced length makes update and finish return 0.
    if (method == KESTA_HTTP_POST) {
        EXPECT_EQ(kesta_http_setrequestheader(http, "Content-Type", "application/ocsp-request"), 1);
        EXPECT_EQ(kesta_http_setrequestlength(http, int32_t(body.size())), 1);
    }
    // The steps must run in this order: connect, requestdata_init, any updates, then finish. Only
    // a finish that returns 1 lets the response calls below run.
    EXPECT_EQ(kesta_http_connect(http, 0), 1);
    EXPECT_EQ(kesta_http_requestdata_init(http), 1);
    if (method == KESTA_HTTP_POST) {
        EXPECT_EQ(kesta_http_requestdata_update(http, reinterpret_cast<const unsigned char *>(body.data()),
                                                int32_t(body.size())),
                  1);
    }
    a.finished = kesta_http_requestdata_finish(http) == 1;
    if (a.finished) {
        EXPECT_EQ(kesta_http_getresponsestatus(http, &a.status), 1);
        a.length_known = kesta_http_getresponselength(http, &a.length) == 1;
        char *value = kesta_http_findresponseheadervalue(http, header);
        a.header = value ? value : "<none>";
        kesta_free(value);
        // An odd piece size makes reads end at arbitrary offsets. The 3 MiB body (3145728 bytes)
        // takes 4048 full pieces of 777 bytes plus a last one of 432 bytes.
        unsigned char piece[777];
        for (;;) {
            int32_t got = -1;
            EXPECT_EQ(kesta_http_getresponse(http, piece, sizeof piece, &got), 1);
            // got starts at -1, so a call that reports nothing also ends the loop rather than
            // appending garbage.
            if (got <= 0) break;
            a.body.insert(a.body.end(), piece, piece + got);
        }
    }
    // Disconnect and free run for finished and unfinished exchanges alike.
    kesta_http_disconnect(http);
    kesta_http_free(http);
    return a;
}

// One server and one document folder are shared by every UrlHttp test. They are held through raw
// static pointers made in SetUpTestSuite and deleted in TearDownTestSuite.
class UrlHttp : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        root_ = new std::string(kesta_test::temp_dir() + "/www");
        kesta_test::run_ok({"mkdir", "-p", *root_});
        // 3 MiB of varied bytes, as a large CRL would be.
        Bytes big(3u << 20);
        // Each byte is bits 13 and up of a product of its index, truncated to 8 bits. Neighbouring
        // bytes therefore differ, and a body that is cut short or shifted compares unequal.
        for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t((i * 2654435761u) >> 13);
        kesta_test::write_file(*root_ + "/big.bin", big);
        kesta_test::write_file(*root_ + "/small.bin", std::string("certificate revocation list"));
        // The server is started once for the suite. A failed start is not reported here; SetUp
        // reports it, with the server's log, at each test.
        server_ = new kesta_test::LocalServer({kesta_test::python(), KESTA_SOURCE_DIR "/tests/platform/http_peer.py",
                                               *root_},
                                              "PORT ", "PORT ");
    }
    static void TearDownTestSuite()
    {
        delete server_;
        delete root_;
    }
    void SetUp() override
    {
        // A fatal failure in SetUp stops the test body from running, so no test talks to a server
        // that is not there.
        if (!server_->started()) GTEST_FAIL() << "the Python HTTP server did not start: " << server_->log();
        // Settings left by an earlier test would change limits or trust.
        // LimitsComeFromTheSettingsWithSafeDefaults, for one, sets MaxResponseSize to 700.
        url_test::clear_settings();
    }
    std::string url(const std::string &path) const
    {
        return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
    }
    static std::string *root_;
    static kesta_test::LocalServer *server_;
};
std::string *UrlHttp::root_;
kesta_test::LocalServer *UrlHttp::server_;

TEST(UrlNames, OnlyWebAndDirectorySchemesAreUrls)
{
    struct Case {
        const char *text;
        const char *scheme;  // nullptr: refused
    } cases[] = {
        {"http://127.0.0.1/x.crl", "http"},
        {"HTTPS://ca.example.test:8443/a?b=c", "https"},
        {"ldap://127.0.0.1:389/cn=CA,dc=example,dc=test?certificateRevocationList;binary", "ldap"},
        {"ldaps://dir.example.test/cn=CA", "ldaps"},
        {"ftp://127.0.0.1/x.crl", nullptr},
        {"file:///etc/passwd", nullptr},
        {"gopher://127.0.0.1/", nullptr},
        {"javascript:alert(1)", nullptr},
        {"127.0.0.1/x.crl", nullptr},
        {"http://127.0.0.1/a b", nullptr},
        {"http://127.0.0.1/a\r\nHost: evil", nullptr},
        {"", nullptr},
    };
    for (const Case &c : cases) {
        kesta_uri *uri = kesta_uri_new(c.text);
        if (!c.scheme) {
            EXPECT_EQ(uri, nullptr) << c.text;
        } else {
            ASSERT_NE(uri, nullptr) << c.text;
            EXPECT_STREQ(kesta_uri_getscheme(uri), c.scheme);
        }
        kesta_uri_free(uri);
    }
    // An HTTP client is made only for web URLs, an LDAP client only for directory ones.
    kesta_uri *ldap = kesta_uri_new("ldap://127.0.0.1/cn=x");
    // The client constructors check the scheme: an ldap URI yields no HTTP client, and an http URI
    // no LDAP client.
    EXPECT_EQ(kesta_http_newfromurl(ldap), nullptr);
    kesta_uri_free(ldap);
    kesta_uri *web = kesta_uri_new("http://127.0.0.1/");
    kesta_http *http = kesta_http_newfromurl(web);
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(kesta_ldap_newfromurl(web), nullptr);
    // A CR or LF in either the name or the value makes setrequestheader return 0. A plain pair
    // returns 1.
    EXPECT_EQ(kesta_http_setrequestheader(http, "X-A", "b\r\nX-Injected: 1"), 0);
    EXPECT_EQ(kesta_http_setrequestheader(http, "X-A\nB", "b"), 0);
    EXPECT_EQ(kesta_http_setrequestheader(http, "X-A", "b"), 1);
    kesta_http_free(http);
    kesta_uri_free(web);
}

// The defaults are 32 << 20 = 33554432 bytes for CRLs and 1 << 20 = 1048576 for other responses.
// The MaxCRLSize and MaxResponseSize values replace them, and the settings are cleared again so
// later tests see the defaults.
TEST(UrlNames, LimitsComeFromTheSettingsWithSafeDefaults)
{
    url_test::clear_settings();
    EXPECT_EQ(kesta_url_getlimit(KESTA_URL_LIMIT_CRL), 32 << 20);
    EXPECT_EQ(kesta_url_getlimit(KESTA_URL_LIMIT_RESPONSE), 1 << 20);
    url_test::set_dword("MaxCRLSize", 5000);
    url_test::set_dword("MaxResponseSize", 700);
    EXPECT_EQ(kesta_url_getlimit(KESTA_URL_LIMIT_CRL), 5000);
    EXPECT_EQ(kesta_url_getlimit(KESTA_URL_LIMIT_RESPONSE), 700);
    url_test::clear_settings();
}

// The path's first segment chooses how the peer sends the body. Per the case comments, /len/ sends
// it with Content-Length and /chunked/ without. A limit of 0 means the 1 MiB default.
TEST_F(UrlHttp, BodiesWithAndWithoutLength)
{
    Bytes big = kesta_test::read_file(*root_ + "/big.bin");
    Bytes small = kesta_test::read_file(*root_ + "/small.bin");
    struct Case {
        const char *path;
        int64_t limit;
        bool finished;
        bool length_known;
        const Bytes *body;
    } cases[] = {
        {"/len/small.bin", 0, true, true, &small},
        {"/chunked/small.bin", 0, true, false, &small},
        // A 3 MiB body without Content-Length under the CRL limit.
        {"/chunked/big.bin", 32 << 20, true, false, &big},
        {"/len/big.bin", 32 << 20, true, true, &big},
        // The same bodies under the 1 MiB default: refused.
        {"/chunked/big.bin", 0, false, false, nullptr},
        {"/len/big.bin", 0, false, false, nullptr},
        // Exactly the limit is allowed, one byte more is not.
        {"/declared/1048576", 0, true, true, nullptr},
        {"/declared/1048577", 0, false, false, nullptr},
        // A chunked body that never ends stops at the limit.
        {"/endless", 0, false, false, nullptr},
        // A body shorter than announced is not an answer.
        {"/short", 0, false, false, nullptr},
    };
    for (const Case &c : cases) {
        Answer a = exchange(url(c.path), KESTA_HTTP_GET, "", c.limit);
        EXPECT_EQ(a.finished, c.finished) << c.path;
        // A case that is expected or found unfinished has been judged by the line above, so its
        // other fields are not compared.
        if (!c.finished || !a.finished) continue;
        EXPECT_EQ(a.status, 200) << c.path;
        EXPECT_EQ(a.length_known, c.length_known) << c.path;
        if (c.body) {
            EXPECT_TRUE(a.body == *c.body) << c.path << ": " << a.body.size() << " bytes";
            if (c.length_known) {
                EXPECT_EQ(a.length, int32_t(c.body->size()));
            }
        } else {
            // The only finished case with no expected body is /declared/1048576, which must
            // deliver exactly the 1048576 bytes the limit allows.
            EXPECT_EQ(a.body.size(), 1048576u) << c.path;
        }
    }
    Answer typed = exchange(url("/len/small.bin"));
    EXPECT_EQ(typed.header, "application/pkix-crl");
    EXPECT_EQ(exchange(url("/len/small.bin"), KESTA_HTTP_GET, "", 0, "X-Absent").header, "<none>");
}

// An error status is still a finished exchange: the client reports 404 or 500 rather than failing.
TEST_F(UrlHttp, StatusAndRedirects)
{
    Answer missing = exchange(url("/status/404"));
    ASSERT_TRUE(missing.finished);
    EXPECT_EQ(missing.status, 404);
    Answer failed = exchange(url("/status/500"));
    ASSERT_TRUE(failed.finished);
    EXPECT_EQ(failed.status, 500);

    // A redirect within the scheme is followed ...
    Answer same = exchange(url("/redirect?to=" + url("/len/small.bin")));
    ASSERT_TRUE(same.finished);
    EXPECT_EQ(same.status, 200);
    EXPECT_EQ(std::string(same.body.begin(), same.body.end()), "certificate revocation list");
    // ... one to another scheme is not.
    for (const char *to : {"file:///etc/passwd", "ftp://127.0.0.1/x", "ldap://127.0.0.1/cn=x"})
        EXPECT_FALSE(exchange(url(std::string("/redirect?to=") + to)).finished) << to;
}

TEST_F(UrlHttp, PostSendsBodyAndType)
{
    // The length is given explicitly, so the NUL bytes stay in the string instead of ending it.
    std::string request("\x30\x03\x02\x01\x00\x00\xff", 7);
    for (const char *path : {"/echo", "/echo-chunked"}) {
        Answer a = exchange(url(path), KESTA_HTTP_POST, request, 0, "X-Got-Type");
        ASSERT_TRUE(a.finished) << path;
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(std::string(a.body.begin(), a.body.end()), request) << path;
        // Only /echo is checked for X-Got-Type; the chunked echo is checked for the body alone.
        if (std::string(path) == "/echo") {
            EXPECT_EQ(a.header, "application/ocsp-request");
        }
    }
    // The body sent must have the announced length.
    kesta_uri *uri = kesta_uri_new(url("/echo").c_str());
    kesta_http *http = kesta_http_newfromurl(uri);
    kesta_uri_free(uri);
    ASSERT_NE(http, nullptr);
    ASSERT_EQ(kesta_http_setmethod(http, KESTA_HTTP_POST), 1);
    // Announced 5 bytes: the first update of 3 fits, the second would make 6 and is refused with
    // 0. Finish then returns 0, because the sent body never matched the announced length.
    ASSERT_EQ(kesta_http_setrequestlength(http, 5), 1);
    ASSERT_EQ(kesta_http_connect(http, 0), 1);
    ASSERT_EQ(kesta_http_requestdata_init(http), 1);
    EXPECT_EQ(kesta_http_requestdata_update(http, reinterpret_cast<const unsigned char *>("abc"), 3), 1);
    EXPECT_EQ(kesta_http_requestdata_update(http, reinterpret_cast<const unsigned char *>("def"), 3), 0);
    EXPECT_EQ(kesta_http_requestdata_finish(http), 0);
    kesta_http_free(http);
}

TEST(UrlHttps, PeerAndHostAreVerified)
{
    std::string dir = kesta_test::temp_dir() + "/tls";
    kesta_test::run_ok({"mkdir", "-p", dir});
    // A CA, and server certificates for 127.0.0.1 and for another name only.
    kesta_test::make_tls_ca(dir, "Test TLS CA");
    kesta_test::issue_tls_cert(dir, "good", "good", "IP:127.0.0.1", 2);
    kesta_test::issue_tls_cert(dir, "other", "other", "DNS:other.example.test", 3);
    kesta_test::write_file(dir + "/small.bin", std::string("over tls"));
    kesta_test::LocalServer good({kesta_test::python(), KESTA_SOURCE_DIR "/tests/platform/http_peer.py", dir,
                                  dir + "/good.pem", dir + "/good.key"},
                                 "PORT ", "PORT ");
    kesta_test::LocalServer other({kesta_test::python(), KESTA_SOURCE_DIR "/tests/platform/http_peer.py", dir,
                                   dir + "/other.pem", dir + "/other.key"},
                                  "PORT ", "PORT ");
    if (!good.started() || !other.started())
        GTEST_FAIL() << "the Python HTTPS server did not start: " << good.log() << other.log();
    auto at = [](const kesta_test::LocalServer &s) {
        return "https://127.0.0.1:" + std::to_string(s.port()) + "/len/small.bin";
    };
    url_test::clear_settings();
    // A CA the system does not know: refused.
    EXPECT_FALSE(exchange(at(good)).finished);
    url_test::set_text("CAFile", dir + "/ca.pem");
    Answer a = exchange(at(good));
    ASSERT_TRUE(a.finished);
    EXPECT_EQ(std::string(a.body.begin(), a.body.end()), "over tls");
    // A trusted certificate for another host: refused.
    EXPECT_FALSE(exchange(at(other)).finished);
    // Plain HTTP to a TLS port gets no answer.
    EXPECT_FALSE(exchange("http://127.0.0.1:" + std::to_string(good.port()) + "/len/small.bin").finished);
    // CAFile is cleared so no later test trusts this CA.
    url_test::clear_settings();
}

}  // namespace
