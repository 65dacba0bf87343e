// The LDAP client against a hostile server on 127.0.0.1 (ldap_peer.py) that
// sends entries, references or nothing without end: the answer is read one
// message at a time, and the byte limit, the entry limit and the time-out
// each end the search, with libldap's own memory staying near the limit.
#include <kesta/platform.h>

#include <gtest/gtest.h>

#include "platform/url_test.h"
#include "support/local_server.h"
#include "support/peer.h"

#include <lber.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// libldap's heap, counted through its memory hooks: the bytes it holds now
// and the most it held since the last reset.
std::atomic<int64_t> ber_now{0}, ber_peak{0};
constexpr size_t kHeader = 16;

void *counted(void *block, size_t size)
{
    if (!block) return nullptr;
    std::memcpy(block, &size, sizeof size);
    const int64_t now = ber_now += int64_t(size);
    int64_t peak = ber_peak.load();
    while (now > peak && !ber_peak.compare_exchange_weak(peak, now)) {
    }
    return static_cast<char *>(block) + kHeader;
}
size_t size_of(void *p)
{
    size_t size = 0;
    std::memcpy(&size, static_cast<char *>(p) - kHeader, sizeof size);
    return size;
}
void *ber_alloc_hook(ber_len_t size, void *) { return counted(std::malloc(kHeader + size), size); }
void *ber_calloc_hook(ber_len_t n, ber_len_t size, void *)
{
    return counted(std::calloc(1, kHeader + n * size), n * size);
}
void ber_free_hook(void *p, void *)
{
    if (!p) return;
    ber_now -= int64_t(size_of(p));
    std::free(static_cast<char *>(p) - kHeader);
}
void *ber_realloc_hook(void *p, ber_len_t size, void *)
{
    if (!p) return ber_alloc_hook(size, nullptr);
    ber_now -= int64_t(size_of(p));
    return counted(std::realloc(static_cast<char *>(p) - kHeader, kHeader + size), size);
}
// Set before libldap allocates anything.
const bool hooks_set = [] {
    BerMemoryFunctions functions{ber_alloc_hook, ber_calloc_hook, ber_realloc_hook, ber_free_hook};
    return ber_set_option(nullptr, LBER_OPT_MEMORY_FNS, &functions) == LBER_OPT_SUCCESS;
}();

struct Search {
    int connected = 0;
    int found = 0;
    int32_t entries = -1;
    std::string first_value;
    std::chrono::milliseconds took{0};
};

Search search(const std::string &url, int64_t limit)
{
    Search s;
    kesta_uri *uri = kesta_uri_new(url.c_str());
    kesta_ldap *ldap = uri ? kesta_ldap_newfromurl(uri) : nullptr;
    kesta_uri_free(uri);
    EXPECT_NE(ldap, nullptr) << url;
    if (!ldap) return s;
    if (limit) {
        EXPECT_EQ(kesta_ldap_setmaxresponselength(ldap, limit), 1);
    }
    ber_peak = ber_now.load();
    const auto start = std::chrono::steady_clock::now();
    s.connected = kesta_ldap_connect(ldap, nullptr, nullptr, 0);
    kesta_ldap_result *result = nullptr;
    if (s.connected == 1) s.found = kesta_ldap_getresult(ldap, &result);
    s.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (s.found == 1) {
        s.entries = kesta_ldap_result_count(result);
        kesta_ldap_resultitem *item = kesta_ldap_result_getitem(result, 0);
        kesta_ldap_attribute *attr = kesta_ldap_resultitem_getattr(item, 0);
        int32_t n = 0;
        if (kesta_ldap_attribute_getvalue(attr, nullptr, &n) == 1) {
            s.first_value.resize(size_t(n));
            EXPECT_EQ(kesta_ldap_attribute_getvalue(attr, reinterpret_cast<unsigned char *>(s.first_value.data()), &n),
                      1);
        }
        kesta_ldap_attribute_free(attr);
        kesta_ldap_resultitem_free(item);
    }
    kesta_ldap_result_free(result);
    kesta_ldap_free(ldap);
    return s;
}

class UrlLdap : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        log_ = new std::string(kesta_test::temp_dir() + "/ldap_peer.log");
        server_ = new kesta_test::LocalServer(
            {kesta_test::python(), KESTA_SOURCE_DIR "/tests/platform/ldap_peer.py", *log_}, "PORT ", "PORT ");
    }
    static void TearDownTestSuite()
    {
        delete server_;
        delete log_;
    }
    void SetUp() override
    {
        ASSERT_TRUE(hooks_set);
        if (!server_->started()) GTEST_FAIL() << "the fake LDAP server did not start: " << server_->log();
        url_test::clear_settings();
    }
    void TearDown() override { url_test::clear_settings(); }
    std::string url(const std::string &base) const
    {
        return "ldap://127.0.0.1:" + std::to_string(server_->port()) + "/" + base + "?cACertificate;binary";
    }
    static std::string *log_;
    static kesta_test::LocalServer *server_;
};
std::string *UrlLdap::log_;
kesta_test::LocalServer *UrlLdap::server_;

TEST_F(UrlLdap, AFiniteAnswerIsReadWhole)
{
    Search s = search(url("cn=two"), 0);
    ASSERT_EQ(s.found, 1);
    EXPECT_EQ(s.entries, 2);
    EXPECT_EQ(s.first_value, std::string(1000, '0'));
    // The same answer is refused whole when its values pass the limit.
    EXPECT_EQ(search(url("cn=two"), 1500).found, 0);
}

TEST_F(UrlLdap, EndlessAnswersStopAtTheLimitsNotTheTimeout)
{
    // A long time-out, so that only the limits can end these searches soon.
    url_test::set_dword("Timeout", 20000);
    const int64_t MiB = 1 << 20;
    struct Case {
        const char *base;
        int64_t limit;  // 0: "MaxResponseSize"
    } cases[] = {
        {"cn=big", 0},           // 900,000-byte entries against 1 MiB
        {"cn=big", 4 * MiB},     // the same against a larger limit
        {"cn=many", 32 * MiB},   // tiny entries: the entry limit
        {"cn=refs", 32 * MiB},   // references: the message limit
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.base) + " " + std::to_string(c.limit));
        Search s = search(url(c.base), c.limit);
        EXPECT_EQ(s.connected, 1);
        EXPECT_EQ(s.found, 0);
        EXPECT_LT(s.took.count(), 10000);
        // libldap never held much more than the bytes allowed: one message
        // at most the limit plus its framing, besides its own small state.
        const int64_t limit = c.limit ? c.limit : MiB;
        EXPECT_LT(ber_peak.load(), std::min<int64_t>(limit, 2 * MiB) + 256 * 1024);
    }
}

TEST_F(UrlLdap, ASilentServerEndsAtTheTimeout)
{
    url_test::set_dword("Timeout", 1500);
    Search s = search(url("cn=silent"), 0);
    EXPECT_EQ(s.connected, 1);
    EXPECT_EQ(s.found, 0);
    EXPECT_GE(s.took.count(), 1400);
    EXPECT_LT(s.took.count(), 10000);
}

}  // namespace
