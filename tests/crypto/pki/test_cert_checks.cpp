// Certificate checks of the handle interface against the trust
// environment: paths, the verification time text, CRLs stored in the
// environment, fetched over HTTP (with and without Content-Length) and from
// slapd, and OCSP answered by `openssl ocsp`, alone and combined, for the
// certificate and for the CA certificates of its path.
#include <kesta/cert.h>
#include <kesta/device.h>
#include <kesta/platform.h>

#include <gtest/gtest.h>

#include "openssl_ca.h"
#include "support/local_server.h"
#include "support/peer.h"

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

using kesta_test::Bytes;
using openssl_ca::Node;
using openssl_ca::serial_of;

namespace {

struct CertFree {
    // Lets unique_ptr release engine certificates through kesta_cert_free.
    void operator()(KESTA_PKI_CERT *c) const { kesta_cert_free(c); }
};
using Cert = std::unique_ptr<KESTA_PKI_CERT, CertFree>;

// Converts a PEM CRL to DER with the openssl tool; run_ok returns the command's output, taken here
// as raw bytes.
Bytes crl_der(const std::string &pem)
{
    std::string out = kesta_test::run_ok({"openssl", "crl", "-in", pem, "-outform", "DER"});
    return Bytes(out.begin(), out.end());
}

// Root, issuing CA, end entities; the CA revoked good-bye, and another CA
// revoked by the root.
struct World {
    openssl_ca::Pki pki{openssl_ca::Alg::Ec};
    Node root, ca, ca2, good, bye, under_ca2, delegate;
    Bytes ca_crl, ca_crl_empty, ca2_crl, root_crl, root_crl_empty;
    Cert root_cert, ca_cert, ca2_cert, good_cert, bye_cert, under_ca2_cert, delegate_cert;
    std::string www, index;

    // Order matters: the empty CRLs of CA and the root are taken before the two revocations and
    // ca_crl and root_crl after them, so each of those CAs has one CRL that lists nothing and one
    // that lists its revoked certificate.
    World()
    {
        using namespace openssl_ca;
        root = pki.root("/CN=Checks Root", kCa);
        ca = pki.issue(root, "/CN=Checks CA", kCa);
        ca2 = pki.issue(root, "/CN=Checks CA 2", kCa);
        good = pki.issue(ca, "/CN=good", kEe);
        bye = pki.issue(ca, "/CN=good-bye", kEe);
        under_ca2 = pki.issue(ca2, "/CN=under CA 2", kEe);
        // Issued by CA with OCSPSigning so the responder can sign for CA; it is left out of the
        // index below, so OCSP answers unknown for it.
        delegate = pki.issue(ca, "/CN=Checks OCSP",
                             "keyUsage=critical,digitalSignature\nextendedKeyUsage=OCSPSigning\n" + kKeyIds);
        ca_crl_empty = crl_der(pki.crl(ca));
        ca2_crl = crl_der(pki.crl(ca2));
        root_crl_empty = crl_der(pki.crl(root));
        pki.revoke(ca, bye, "keyCompromise");
        pki.revoke(root, ca2, "cACompromise");
        ca_crl = crl_der(pki.crl(ca));
        root_crl = crl_der(pki.crl(root));
        root_cert.reset(cert_of(root));
        ca_cert.reset(cert_of(ca));
        ca2_cert.reset(cert_of(ca2));
        good_cert.reset(cert_of(good));
        bye_cert.reset(cert_of(bye));
        under_ca2_cert.reset(cert_of(under_ca2));
        delegate_cert.reset(cert_of(delegate));
        // www is the directory the HTTP peer serves; the CA's CRL with good-bye revoked is placed
        // there as ca.crl.
        www = ca.dir + "/www";
        kesta_test::run_ok({"mkdir", "-p", www});
        kesta_test::write_file(www + "/ca.crl", ca_crl);
        index = ca.dir + "/ocsp-index.txt";
        // Index in the openssl ca format read by openssl ocsp: status, expiry, revocation time and
        // reason, serial, file name and subject, tab-separated; good is V, good-bye is R for
        // keyCompromise.
        kesta_test::write_file(index, "V\t301231000000Z\t\t" + serial_of(good) + "\tunknown\t/CN=good\n" +
                                          "R\t301231000000Z\t241201101010Z,keyCompromise\t" + serial_of(bye) +
                                          "\tunknown\t/CN=good-bye\n");
    }
};

// Built once in SetUpTestSuite and shared by every test of the suite.
World *world;

class CertChecks : public ::testing::Test {
protected:
    static void SetUpTestSuite() { world = new World; }
    static void TearDownTestSuite()
    {
        delete world;
        world = nullptr;
    }
    // A fresh environment with the root and both CAs.
    void SetUp() override
    {
        // Loading with no data empties the environment, and the trust-anchor and CA stores a
        // previous test set are dropped, so each test starts from the same three certificates.
        ASSERT_EQ(KestaPKIEnvLoad(nullptr, 0), 1);
        KestaPKICertSetTrustAnchor(2, nullptr);
        KestaPKICertSetCACert(2, nullptr);
        ASSERT_EQ(KestaPKIEnvAddRootCert("Root", world->root_cert.get()), 1);
        ASSERT_EQ(KestaPKIEnvAddCACert("CA", world->ca_cert.get()), 1);
        ASSERT_EQ(KestaPKIEnvAddCACert("CA2", world->ca2_cert.get()), 1);
        // Removes responder settings a previous test stored, so OCSP is asked only where a test
        // adds a responder.
        kesta_reg_deletekey(KESTA_HKEY_LOCAL_MACHINE, KESTA_OCSP_SETTINGS_KEY);
    }
    // Leaves an empty environment behind for whatever runs next.
    void TearDown() override { KestaPKIEnvLoad(nullptr, 0); }
};

struct Outcome {
    // -99 marks a value the call never wrote.
    int32_t result = -99;
    int32_t status = -99;
    int32_t reason = -99;
};

Outcome verify(KESTA_PKI_CERT *cert, int32_t flags, const char *time = nullptr)
{
    Outcome o;
    KESTA_PKI_REVOKED_CERT *record = nullptr;
    // In these tests status 1 means good, 0 revoked and -1 unknown; reason is the CRL reason code,
    // 1 for keyCompromise and 2 for cACompromise.
    o.result = KestaPKICertVerifyCert(cert, time, flags, &o.status, &record);
    if (record) o.reason = KestaPKICertGetRevokedCertRevokedReason(record);
    EXPECT_EQ(record != nullptr, o.result == 1 && o.status == 0) << "a record exactly for a revoked status";
    KestaPKICertFreeRevokedCert(record);
    return o;
}

struct Expected {
    const char *name;
    KESTA_PKI_CERT *cert;
    int32_t flags;
    // -99 in status or reason expects that field untouched, as for an undecided result.
    int32_t result, status, reason;  // -99: not written
};

// Flags used in this suite: 0x01 turns revocation checking on, 0x20 asks CRLs, 0x10 asks OCSP,
// 0x02 allows downloads and 0x04 extends the check to the CA certificates of the path; 0x21 is
// therefore a check against stored CRLs only.
void expect_all(const std::vector<Expected> &cases)
{
    for (const Expected &c : cases) {
        Outcome o = verify(c.cert, c.flags);
        EXPECT_EQ(o.result, c.result) << c.name;
        EXPECT_EQ(o.status, c.status) << c.name;
        EXPECT_EQ(o.reason, c.reason) << c.name;
    }
}

std::string now_text(int64_t offset_seconds)
{
    // UTC time offset_seconds from now as fourteen digits YYYYMMDDHHMMSS, the form the
    // verification time text has before its optional fraction and Z.
    time_t t = time(nullptr) + offset_seconds;
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", std::gmtime(&t));
    return buf;
}

TEST_F(CertChecks, TimeTexts)
{
    // year feeds the cases that change only month, day or time, so they stay near the present.
    std::string now = now_text(60);
    std::string year = now.substr(0, 4);
    struct Case {
        std::string text;
        int32_t result;
    } cases[] = {
        {now + "Z", 1},
        {now + ".5Z", 1},
        {now + ".123456Z", 1},
        {now, -1},                              // no Z
        {now.substr(0, 13) + "Z", -1},          // thirteen digits
        {now + ".Z", -1},                       // a point without digits
        {now + ".5", -1},
        {year + "1301000000Z", -1},             // month 13
        {year + "0001000000Z", -1},             // month 0
        {year + "0431000000Z", -1},             // 31 April
        {"20250229000000Z", -1},                // not a leap year
        {year + "0101240000Z", -1},             // hour 24
        {year + "0101006000Z", -1},             // minute 60
        {now_text(-86400 * 400) + "Z", -14},    // before the certificates were made
    };
    // Malformed texts give -1; a well-formed time 400 days back, before the certificates were
    // issued, gives -14.
    for (const Case &c : cases) EXPECT_EQ(verify(world->good_cert.get(), 0, c.text.c_str()).result, c.result) << c.text;
    // A trust anchor is good whatever the flags and the time.
    Outcome anchor = verify(world->root_cert.get(), 1, "garbage");
    EXPECT_EQ(anchor.result, 1);
    EXPECT_EQ(anchor.status, 1);
    // Flag 1 needs a method.
    EXPECT_EQ(verify(world->good_cert.get(), 1).result, -1);
    int32_t status = 0;
    // A NULL certificate gives -2.
    EXPECT_EQ(KestaPKICertVerifyCert(nullptr, nullptr, 0, &status, nullptr), -2);
    // The same call with a record pointer succeeds (see verify), so this -1 comes from the NULL
    // record pointer.
    EXPECT_EQ(KestaPKICertVerifyCert(world->good_cert.get(), nullptr, 0, &status, nullptr), -1);
}

TEST_F(CertChecks, PathsFromTheEnvironment)
{
    KESTA_PKI_CERT **certs = nullptr;
    int32_t count = 0;
    // The path runs from the trust anchor to the certificate itself: root, CA, good.
    ASSERT_EQ(KestaPKICertGetCertPath(world->good_cert.get(), &certs, &count), 1);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(kesta_cert_cmp(certs[0], world->root_cert.get()), 0);
    EXPECT_EQ(kesta_cert_cmp(certs[1], world->ca_cert.get()), 0);
    EXPECT_EQ(kesta_cert_cmp(certs[2], world->good_cert.get()), 0);
    EXPECT_EQ(KestaPKICertFreeCertPath(certs, count), 1);
    ASSERT_EQ(KestaPKICertGetCertPath(world->ca_cert.get(), &certs, &count), 1);
    EXPECT_EQ(count, 2);  // issued directly by the trust anchor
    KestaPKICertFreeCertPath(certs, count);
    // Freeing a NULL path gives 0 for a negative count and 1 for a positive one.
    EXPECT_EQ(KestaPKICertFreeCertPath(nullptr, -1), 0);
    EXPECT_EQ(KestaPKICertFreeCertPath(nullptr, 3), 1);
    // Without the CA in the environment there is no path; the paths follow
    // every change of the environment (its kept builder is made again).
    ASSERT_EQ(KestaPKIEnvDeleteCA("CA"), 1);
    EXPECT_EQ(KestaPKICertGetCertPath(world->good_cert.get(), &certs, &count), 0);
    EXPECT_EQ(verify(world->good_cert.get(), 0).result, -12);
    // A memory store holding CA, set with mode 1, stands in for the deleted environment entry
    // until mode 2 with no store drops it again.
    KESTA_PKI_CERT_STORE *slot = kesta_cert_store_open(KESTA_CERT_STORE_MEMORY, nullptr);
    ASSERT_EQ(kesta_cert_store_addcert(slot, world->ca_cert.get()), 1);
    ASSERT_EQ(KestaPKICertSetCACert(1, slot), 1);
    EXPECT_EQ(verify(world->good_cert.get(), 0).result, 1);
    ASSERT_EQ(KestaPKICertSetCACert(2, nullptr), 1);
    EXPECT_EQ(verify(world->good_cert.get(), 0).result, -12);
    // Putting CA back in the environment restores the path, and the reload below clears it once
    // more.
    ASSERT_EQ(KestaPKIEnvAddCACert("CA", world->ca_cert.get()), 1);
    EXPECT_EQ(verify(world->good_cert.get(), 0).result, 1);
    ASSERT_EQ(KestaPKIEnvLoad(nullptr, 0), 1);
    EXPECT_EQ(verify(world->good_cert.get(), 0).result, -12);
    kesta_cert_store_close(slot);
}

TEST_F(CertChecks, StoredCrls)
{
    // No stored CRL and no download: nothing decides.
    EXPECT_EQ(verify(world->good_cert.get(), 0x21).result, 0);
    ASSERT_EQ(KestaPKIEnvUpdateCRL("CA", world->ca_crl.data(), int32_t(world->ca_crl.size())), 1);
    expect_all({
        {"good", world->good_cert.get(), 0x21, 1, 1, -99},
        {"revoked", world->bye_cert.get(), 0x21, 1, 0, 1},
        {"revoked, OCSP not asked without download", world->bye_cert.get(), 0x31, 1, 0, 1},
        {"without the revocation flag", world->bye_cert.get(), 0x20, 1, 1, -99},
    });
    // The same CRL given directly, and its record.
    KESTA_PKI_REVOKED_CERT *record = nullptr;
    int32_t status = -9;
    // The direct form takes the CRL bytes and a time text; a NULL time works, while an invalid
    // month gives -1 below.
    ASSERT_EQ(KestaPKICertCRLVerifyCert(world->bye_cert.get(), world->ca_crl.data(), int32_t(world->ca_crl.size()),
                                        nullptr, &status, &record),
              1);
    EXPECT_EQ(status, 0);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(KestaPKICertGetRevokedCertRevokedReason(record), 1);
    // The revocation time comes as a 15-character generalized time ending in Z.
    char *when = KestaPKICertGetRevokedCertRevokedTime(record);
    ASSERT_NE(when, nullptr);
    EXPECT_EQ(std::strlen(when), 15u);
    EXPECT_EQ(when[14], 'Z');
    kesta_free(when);
    KestaPKICertFreeRevokedCert(record);
    EXPECT_EQ(KestaPKICertCRLVerifyCert(world->bye_cert.get(), world->ca_crl.data(), int32_t(world->ca_crl.size()),
                                        "20261301000000Z", &status, &record),
              -1);
    // The root's CRL does not speak for what the CA issued.
    EXPECT_NE(KestaPKICertCRLVerifyCert(world->bye_cert.get(), world->root_crl.data(),
                                        int32_t(world->root_crl.size()), nullptr, &status, &record),
              1);
}

TEST_F(CertChecks, WholeChain)
{
    ASSERT_EQ(KestaPKIEnvUpdateCRL("CA2", world->ca2_crl.data(), int32_t(world->ca2_crl.size())), 1);
    // The root's CRL missing: the check of CA 2 decides nothing.
    EXPECT_EQ(verify(world->under_ca2_cert.get(), 0x25).result, 0);
    ASSERT_EQ(KestaPKIEnvUpdateCRL("Root", world->root_crl.data(), int32_t(world->root_crl.size())), 1);
    // Under the revoked CA 2: good alone, revoked with the whole chain.
    Outcome alone = verify(world->under_ca2_cert.get(), 0x21);
    EXPECT_EQ(alone.result, 1);
    EXPECT_EQ(alone.status, 1);
    Outcome chain = verify(world->under_ca2_cert.get(), 0x25);
    EXPECT_EQ(chain.result, 1);
    EXPECT_EQ(chain.status, 0);
    EXPECT_EQ(chain.reason, 2);  // cACompromise
    // Under CA, which the root did not revoke.
    ASSERT_EQ(KestaPKIEnvUpdateCRL("CA", world->ca_crl.data(), int32_t(world->ca_crl.size())), 1);
    // CA's CRL must be stored too, since 0x25 checks good against CA's CRL and CA against the
    // root's.
    Outcome fine = verify(world->good_cert.get(), 0x25);
    EXPECT_EQ(fine.result, 1);
    EXPECT_EQ(fine.status, 1);
}

TEST_F(CertChecks, CrlsFetchedOverHttp)
{
    // The Python peer serves the www directory on a port it reports in its output.
    kesta_test::LocalServer server({kesta_test::python(), KESTA_SOURCE_DIR "/tests/platform/http_peer.py", world->www},
                                   "PORT ", "PORT ");
    if (!server.started()) GTEST_FAIL() << "the Python HTTP server did not start: " << server.log();
    std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    // /len answers with a Content-Length and /chunked without one; both must give the same
    // outcomes.
    for (const char *path : {"/len/ca.crl", "/chunked/ca.crl"}) {
        ASSERT_EQ(KestaPKIEnvUpdateCRLURL("CA", (base + path).c_str()), 1);
        // 0x23 lets the engine download CA's CRL from the URL just set.
        Outcome bye = verify(world->bye_cert.get(), 0x23);
        EXPECT_EQ(bye.result, 1) << path;
        EXPECT_EQ(bye.status, 0) << path;
        EXPECT_EQ(bye.reason, 1) << path;
        Outcome good = verify(world->good_cert.get(), 0x23);
        EXPECT_EQ(good.result, 1) << path;
        EXPECT_EQ(good.status, 1) << path;
    }
    // A failed download with nothing stored decides nothing; with a stored CRL, that one speaks.
    ASSERT_EQ(KestaPKIEnvUpdateCRLURL("CA", (base + "/len/missing.crl").c_str()), 1);
    EXPECT_EQ(verify(world->bye_cert.get(), 0x23).result, 0);
    // With the download still failing, the stored CRL decides and good-bye shows as revoked.
    ASSERT_EQ(KestaPKIEnvUpdateCRL("CA", world->ca_crl.data(), int32_t(world->ca_crl.size())), 1);
    EXPECT_EQ(verify(world->bye_cert.get(), 0x23).status, 0);
    // Only web and directory URLs are fetched.
    unsigned char *bytes = nullptr;
    int32_t length = 0;
    EXPECT_EQ(kesta_pki_fetchcrl(("file://" + world->www + "/ca.crl").c_str(), &bytes, &length), 0);
    EXPECT_EQ(kesta_pki_fetchcrl("ftp://127.0.0.1/ca.crl", &bytes, &length), 0);
    // A 3 MiB CRL without Content-Length is read whole.
    Bytes big(3u << 20);
    // The bytes vary with position and the i >> 11 term shifts the pattern every 2048 bytes, so a
    // dropped, repeated or truncated chunk would break the comparison; they need not form a CRL
    // since fetchcrl returns them raw.
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7 + (i >> 11));
    kesta_test::write_file(world->www + "/big.crl", big);
    // Fetched through the path without Content-Length; all 3 MiB must come back unchanged.
    ASSERT_EQ(kesta_pki_fetchcrl((base + "/chunked/big.crl").c_str(), &bytes, &length), 1);
    EXPECT_TRUE(Bytes(bytes, bytes + length) == big);
    kesta_free(bytes);
}

TEST_F(CertChecks, CrlsFromSlapd)
{
    // The slapd directory is removed and made again so no earlier database is left in it.
    std::string dir = world->ca.dir + "/slapd";
    kesta_test::run_ok({"rm", "-rf", dir});
    kesta_test::run_ok({"mkdir", "-p", dir + "/db"});
    kesta_test::write_file(dir + "/ca.der", world->ca_crl);
    std::string ca_der = world->ca.dir + "/ca-cert.der";
    kesta_test::write_file(ca_der, world->ca.der());
    // An mdb database under dc=example,dc=test; only core.schema is included, which defines the
    // certificationAuthority class and its attributes.
    kesta_test::write_file(dir + "/slapd.conf",
                           "include /etc/ldap/schema/core.schema\n"
                           "modulepath /usr/lib/ldap\nmoduleload back_mdb\n"
                           "pidfile " + dir + "/slapd.pid\n"
                           "database mdb\nmaxsize 104857600\nsuffix \"dc=example,dc=test\"\n"
                           "rootdn \"cn=admin,dc=example,dc=test\"\nrootpw secret\n"
                           "directory " + dir + "/db\n");
    kesta_test::write_file(dir + "/base.ldif",
                           "dn: dc=example,dc=test\nobjectClass: dcObject\nobjectClass: organization\n"
                           "o: Example\ndc: example\n\n"
                           "dn: cn=Checks CA,dc=example,dc=test\nobjectClass: applicationProcess\n"
                           "objectClass: certificationAuthority\ncn: Checks CA\n"
                           "cACertificate;binary:< file://" + ca_der + "\n"
                           "authorityRevocationList;binary:< file://" + dir + "/ca.der\n"
                           "certificateRevocationList;binary:< file://" + dir + "/ca.der\n");
    std::string out;
    // slapadd loads the LDIF offline, before slapd is started on the same configuration.
    if (kesta_test::run({"slapadd", "-f", dir + "/slapd.conf", "-l", dir + "/base.ldif"}, &out) != 0)
        GTEST_FAIL() << "slapadd failed: " << out;
    int port = kesta_test::free_port();
    std::string url = "ldap://127.0.0.1:" + std::to_string(port) + "/";
    kesta_test::LocalServer slapd({"slapd", "-f", dir + "/slapd.conf", "-h", url, "-d", "256"}, "slapd starting");
    if (!slapd.started()) GTEST_FAIL() << "slapd did not start: " << slapd.log();
    // LDAP URL: the entry's DN with its space escaped as %20, then after ? the one attribute to
    // read.
    std::string crl_url = url + "cn=Checks%20CA,dc=example,dc=test?certificateRevocationList;binary";
    unsigned char *bytes = nullptr;
    int32_t length = 0;
    ASSERT_EQ(kesta_pki_fetchcrl(crl_url.c_str(), &bytes, &length), 1) << slapd.log();
    // The CRL must come back byte for byte as stored.
    EXPECT_TRUE(Bytes(bytes, bytes + length) == world->ca_crl);
    kesta_free(bytes);
    // Asked for the CA certificate only, the entry holds no CRL.
    EXPECT_EQ(kesta_pki_fetchcrl((url + "cn=Checks%20CA,dc=example,dc=test?cACertificate;binary").c_str(), &bytes,
                                 &length),
              0);
    // The same LDAP URL also works as the environment's CRL source under 0x23.
    ASSERT_EQ(KestaPKIEnvUpdateCRLURL("CA", crl_url.c_str()), 1);
    Outcome bye = verify(world->bye_cert.get(), 0x23);
    EXPECT_EQ(bye.result, 1);
    EXPECT_EQ(bye.status, 0);
    // The directory client reads the certificate too.
    kesta_uri *uri = kesta_uri_new((url + "cn=Checks%20CA,dc=example,dc=test?cACertificate;binary").c_str());
    kesta_ldap *ldap = kesta_ldap_newfromurl(uri);
    kesta_uri_free(uri);
    ASSERT_NE(ldap, nullptr);
    ASSERT_EQ(kesta_ldap_connect(ldap, nullptr, nullptr, 0), 1);
    kesta_ldap_result *result = nullptr;
    ASSERT_EQ(kesta_ldap_getresult(ldap, &result), 1);
    ASSERT_EQ(kesta_ldap_result_count(result), 1);
    kesta_ldap_resultitem *item = kesta_ldap_result_getitem(result, 0);
    ASSERT_EQ(kesta_ldap_resultitem_getattrcount(item), 1);
    kesta_ldap_attribute *attr = kesta_ldap_resultitem_getattr(item, 0);
    int32_t n = 0;
    // The first call with a NULL buffer reports the value's size in n; the second fills a buffer
    // of that size.
    ASSERT_EQ(kesta_ldap_attribute_getvalue(attr, nullptr, &n), 1);
    Bytes value(static_cast<size_t>(n));
    ASSERT_EQ(kesta_ldap_attribute_getvalue(attr, value.data(), &n), 1);
    EXPECT_TRUE(value == world->ca.der());
    kesta_ldap_attribute_free(attr);
    kesta_ldap_resultitem_free(item);
    kesta_ldap_result_free(result);
    kesta_ldap_free(ldap);
}

TEST_F(CertChecks, OcspThroughTheEnvironment)
{
    // openssl ocsp answers from the index and signs with the delegate's key on behalf of CA; -port
    // 0 lets the system pick the port, which is read from the responder's output.
    kesta_test::LocalServer responder({"openssl", "ocsp", "-index", world->index, "-port", "0", "-rsigner",
                                       world->delegate.pem, "-rkey", world->delegate.key, "-CA", world->ca.pem,
                                       "-ndays", "1"},
                                      "ACCEPT", ":");
    // A port of 0 means none was found in the responder's output.
    if (!responder.started() || !responder.port()) GTEST_FAIL() << "openssl ocsp did not start: " << responder.log();
    std::string url = "http://127.0.0.1:" + std::to_string(responder.port());
    // Registers the responder in the environment and links it to CA, so certificates CA issued are
    // asked there.
    ASSERT_EQ(KestaPKIEnvAddOCSP("Checks OCSP", url.c_str(), 0x4000, 1, nullptr), 1);
    ASSERT_EQ(KestaPKIEnvAddOCSPToCA("CA", "Checks OCSP", 1), 1);
    // 0x11 asks OCSP only; 0x31 without 0x02 asks no responder and finds no stored CRL, so it
    // decides nothing; 0x33 allows both, and OCSP decides when no CRL can be had.
    expect_all({
        {"good by OCSP", world->good_cert.get(), 0x11, 1, 1, -99},
        {"revoked by OCSP", world->bye_cert.get(), 0x11, 1, 0, 1},
        {"CRL flags without download: OCSP not asked, no CRL", world->bye_cert.get(), 0x31, 0, -99, -99},
        {"both with download, CRL missing: OCSP decides", world->bye_cert.get(), 0x33, 1, 0, 1},
    });
    // A stored CRL that does not list the certificate and an OCSP "unknown": good.
    KESTA_PKI_CERT *unknown_cert = world->delegate_cert.get();  // not in the responder's index
    ASSERT_EQ(KestaPKIEnvUpdateCRL("CA", world->ca_crl.data(), int32_t(world->ca_crl.size())), 1);
    // The delegate is absent from the responder's index, so OCSP alone answers unknown, status -1.
    Outcome unknown_alone = verify(unknown_cert, 0x11);
    EXPECT_EQ(unknown_alone.status, -1);
    // With both methods the stored CRL, which does not list the delegate, answers good despite the
    // OCSP unknown.
    Outcome combined = verify(unknown_cert, 0x33);
    EXPECT_EQ(combined.result, 1);
    EXPECT_EQ(combined.status, 1);
    // By name, by URL and with the default responder of the issuer.
    for (const char *responder_text : {"Checks OCSP", url.c_str(), static_cast<const char *>(nullptr)}) {
        int32_t status = -9;
        KESTA_PKI_REVOKED_CERT *record = nullptr;
        EXPECT_EQ(KestaPKICertOCSPVerifyCert(world->bye_cert.get(), responder_text, nullptr, &status, &record), 1);
        EXPECT_EQ(status, 0);
        ASSERT_NE(record, nullptr);
        char *when = KestaPKICertGetRevokedCertRevokedTime(record);
        // The revocation time written in the index comes back with a four-digit year.
        EXPECT_STREQ(when, "20241201101010Z");
        kesta_free(when);
        KestaPKICertFreeRevokedCert(record);
    }
}

}  // namespace
