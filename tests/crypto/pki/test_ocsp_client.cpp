// The OCSP client against the openssl tool: requests compared byte for byte
// with `openssl ocsp -reqout`, openssl's requests decoded, and queries
// answered by a live `openssl ocsp` responder (good, revoked with and
// without reason, unknown; nonces; byName and byKey; the issuer, a
// delegated responder, a foreign one, one whose key cannot sign) and by
// answers made with python-cryptography for the time window.
#include <kesta/cert.h>
#include <kesta/platform.h>

#include <gtest/gtest.h>

#include <kesta/device.h>
#include "openssl_ca.h"
#include "support/local_server.h"
#include "support/peer.h"

#include <memory>
#include <string>

using kesta_test::Bytes;
using openssl_ca::Node;
using openssl_ca::serial_of;

namespace {

constexpr int32_t kSha1 = 0x2000, kSha256 = 0x4000;

struct CertFree {
    void operator()(KESTA_PKI_CERT *c) const { kesta_cert_free(c); }
};
using Cert = std::unique_ptr<KESTA_PKI_CERT, CertFree>;

Bytes blob_bytes(kesta_data_blob *blob)
{
    Bytes out = blob ? Bytes(blob->data, blob->data + blob->length) : Bytes();
    kesta_data_blob_free(blob);
    return out;
}

// One PKI for every test: a root, an issuing CA, its end entities and the
// responders, with an `openssl ca` index that says who is revoked.
struct World {
    openssl_ca::Pki pki{openssl_ca::Alg::Ec};
    Node root, ca, good, revoked, revoked_noreason, unknown, delegate, key_agreement_only, foreign;
    std::string dir, index;
    Cert ca_cert, good_cert, revoked_cert, revoked_noreason_cert, unknown_cert, delegate_cert, foreign_cert;

    World()
    {
        using namespace openssl_ca;
        root = pki.root("/CN=OCSP Test Root");
        ca = pki.issue(root, "/CN=OCSP Test CA", kCa);
        good = pki.issue(ca, "/CN=good", kEe);
        revoked = pki.issue(ca, "/CN=revoked", kEe);
        revoked_noreason = pki.issue(ca, "/CN=revoked without reason", kEe);
        unknown = pki.issue(ca, "/CN=never listed", kEe);
        const std::string signing = "extendedKeyUsage=OCSPSigning\n" + kKeyIds;
        delegate = pki.issue(ca, "/CN=OCSP delegate", "keyUsage=critical,digitalSignature\n" + signing);
        key_agreement_only = pki.issue(ca, "/CN=OCSP key agreement", "keyUsage=critical,keyAgreement\n" + signing);
        foreign = pki.issue(root, "/CN=OCSP foreign", "keyUsage=critical,digitalSignature\n" + signing);
        dir = ca.dir;
        index = dir + "/ocsp-index.txt";
        kesta_test::write_file(index, "V\t301231000000Z\t\t" + serial_of(good) + "\tunknown\t/CN=good\n" +
                                          "R\t301231000000Z\t241201101010Z,keyCompromise\t" + serial_of(revoked) +
                                          "\tunknown\t/CN=revoked\n" + "R\t301231000000Z\t241202111111Z\t" +
                                          serial_of(revoked_noreason) + "\tunknown\t/CN=revoked without reason\n" +
                                          "V\t301231000000Z\t\t" + serial_of(delegate) + "\tunknown\t/CN=d\n");
        ca_cert.reset(cert_of(ca));
        good_cert.reset(cert_of(good));
        revoked_cert.reset(cert_of(revoked));
        revoked_noreason_cert.reset(cert_of(revoked_noreason));
        unknown_cert.reset(cert_of(unknown));
        delegate_cert.reset(cert_of(delegate));
        foreign_cert.reset(cert_of(foreign));
    }
};

World *world;

class OcspClient : public ::testing::Test {
protected:
    static void SetUpTestSuite() { world = new World; }
    static void TearDownTestSuite()
    {
        delete world;
        world = nullptr;
    }
    void SetUp() override { kesta_reg_deletekey(KESTA_HKEY_LOCAL_MACHINE, KESTA_OCSP_SETTINGS_KEY); }
};

// `openssl ocsp` as a request maker: the DER of its request for cert.
Bytes openssl_request(const Node &cert, const std::vector<std::string> &options)
{
    std::string out = world->dir + "/req-openssl.der";
    std::vector<std::string> argv = {"openssl", "ocsp", "-issuer", world->ca.pem};
    argv.insert(argv.end(), options.begin(), options.end());  // the hash must come before -cert
    argv.insert(argv.end(), {"-cert", cert.pem, "-reqout", out});
    kesta_test::run_ok(argv);
    return kesta_test::read_file(out);
}

// openssl writes a NULL parameter after every hash OID of a CertID; ours
// leave it out for the SHA family (RFC 5754). The request openssl would
// write without it: the 05 00 removed and the six enclosing short-form
// lengths shortened by two.
Bytes without_null_parameter(Bytes der)
{
    for (size_t at : {1, 3, 5, 7, 9, 11}) {
        EXPECT_LT(der[at], 0x80);
        der[at] = uint8_t(der[at] - 2);
    }
    size_t oid_end = 12 + 2 + der[13];  // the OID's TLV inside the AlgorithmIdentifier
    EXPECT_EQ(der[oid_end], 0x05);
    EXPECT_EQ(der[oid_end + 1], 0x00);
    der.erase(der.begin() + long(oid_end), der.begin() + long(oid_end) + 2);
    return der;
}

TEST_F(OcspClient, RequestsEqualOpensslsByteForByte)
{
    struct Case {
        int32_t hash;
        const char *option;
    } cases[] = {{kSha1, "-sha1"}, {kSha256, "-sha256"}};
    for (const Case &c : cases) {
        KESTA_OCSP_CERTID *id = kesta_ocsp_certid_create(c.hash, world->ca_cert.get(), world->good_cert.get());
        ASSERT_NE(id, nullptr);
        KESTA_OCSP_REQ *request = kesta_ocspreq_new();
        ASSERT_EQ(kesta_ocspreq_addcert(request, id), 1);
        Bytes ours = blob_bytes(kesta_ocspreq_encode(request));
        EXPECT_EQ(kesta_test::to_hex(ours),
                  kesta_test::to_hex(without_null_parameter(openssl_request(world->good, {c.option, "-no_nonce"}))))
            << c.option;
        kesta_ocspreq_free(request);
        kesta_ocsp_certid_destory(id);
    }
}

TEST_F(OcspClient, DecodesOpensslsRequests)
{
    Bytes der = openssl_request(world->good, {"-sha256"});  // with openssl's 16-byte nonce
    KESTA_OCSP_REQ *request = kesta_ocspreq_decode(der.data(), int32_t(der.size()));
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(kesta_ocspreq_getcertcount(request), 1);
    EXPECT_EQ(kesta_ocspreq_hasnonce(request), 1);
    Bytes nonce = blob_bytes(kesta_ocspreq_getnonce(request));
    ASSERT_EQ(nonce.size(), 18u);
    EXPECT_EQ(nonce[0], 0x04);
    EXPECT_EQ(nonce[1], 0x10);
    KESTA_OCSP_CERTID *decoded = kesta_ocspreq_getcertid(request, 0);
    EXPECT_EQ(kesta_ocspreq_getcertid(request, 1), nullptr);
    KESTA_OCSP_CERTID *sha256 = kesta_ocsp_certid_create(kSha256, world->ca_cert.get(), world->good_cert.get());
    KESTA_OCSP_CERTID *sha1 = kesta_ocsp_certid_create(kSha1, world->ca_cert.get(), world->good_cert.get());
    EXPECT_EQ(kesta_ocsp_certid_equals(decoded, sha256), 1);
    EXPECT_EQ(kesta_ocsp_certid_equals(decoded, sha1), 0);
    EXPECT_EQ(kesta_ocsp_certid_match(decoded, world->ca_cert.get(), world->good_cert.get()), 1);
    EXPECT_EQ(kesta_ocsp_certid_match(decoded, world->ca_cert.get(), world->revoked_cert.get()), 0);
    EXPECT_EQ(kesta_ocsp_certid_equals(nullptr, nullptr), 1);
    EXPECT_EQ(kesta_ocsp_certid_equals(sha1, nullptr), 0);
    // Encoding again gives openssl's bytes: a decoded CertID keeps its algorithm as it came.
    EXPECT_EQ(kesta_test::to_hex(blob_bytes(kesta_ocspreq_encode(request))), kesta_test::to_hex(der));
    // Trailing bytes are refused.
    Bytes longer = der;
    longer.push_back(0);
    EXPECT_EQ(kesta_ocspreq_decode(longer.data(), int32_t(longer.size())), nullptr);
    kesta_ocsp_certid_destory(decoded);
    kesta_ocsp_certid_destory(sha256);
    kesta_ocsp_certid_destory(sha1);
    kesta_ocspreq_free(request);
}

TEST_F(OcspClient, RequestRules)
{
    // No CertID when the supposed issuer did not issue the certificate.
    EXPECT_EQ(kesta_ocsp_certid_create(kSha1, world->good_cert.get(), world->good_cert.get()), nullptr);
    EXPECT_EQ(kesta_ocsp_certid_create(0x9000, world->ca_cert.get(), world->good_cert.get()), nullptr);
    KESTA_OCSP_REQ *request = kesta_ocspreq_new();
    EXPECT_EQ(kesta_ocspreq_encode(request), nullptr);  // no entry
    ASSERT_EQ(kesta_ocspreq_addnonce(request), 1);
    Bytes first = blob_bytes(kesta_ocspreq_getnonce(request));
    ASSERT_EQ(first.size(), 22u);
    EXPECT_EQ(first[0], 0x04);
    EXPECT_EQ(first[1], 0x14);
    EXPECT_EQ(kesta_ocspreq_addnonce(request), 0);  // one nonce only, the first kept
    EXPECT_EQ(blob_bytes(kesta_ocspreq_getnonce(request)), first);
    // Many entries: the list grows and keeps its order.
    std::vector<KESTA_OCSP_CERTID *> ids;
    for (int i = 0; i < 30; ++i) {
        ids.push_back(kesta_ocsp_certid_create(kSha1, world->ca_cert.get(),
                                               i % 2 ? world->good_cert.get() : world->revoked_cert.get()));
        ASSERT_EQ(kesta_ocspreq_addcert(request, ids.back()), 1);
    }
    EXPECT_EQ(kesta_ocspreq_getcertcount(request), 30);
    Bytes der = blob_bytes(kesta_ocspreq_encode(request));
    // openssl reads the request and sees the 30 CertIDs and the nonce.
    kesta_test::write_file(world->dir + "/req30.der", der);
    std::string text = kesta_test::run_ok({"openssl", "ocsp", "-reqin", world->dir + "/req30.der", "-req_text"});
    size_t count = 0;
    for (size_t at = text.find("Certificate ID:"); at != std::string::npos; at = text.find("Certificate ID:", at + 1))
        ++count;
    EXPECT_EQ(count, 30u);
    EXPECT_NE(text.find("OCSP Nonce"), std::string::npos);
    KESTA_OCSP_REQ *back = kesta_ocspreq_decode(der.data(), int32_t(der.size()));
    ASSERT_NE(back, nullptr);
    for (int i = 0; i < 30; ++i) {
        KESTA_OCSP_CERTID *id = kesta_ocspreq_getcertid(back, i);
        EXPECT_EQ(kesta_ocsp_certid_equals(id, ids[size_t(i)]), 1) << i;
        kesta_ocsp_certid_destory(id);
    }
    kesta_ocspreq_free(back);
    kesta_ocspreq_free(request);
    for (KESTA_OCSP_CERTID *id : ids) kesta_ocsp_certid_destory(id);
}

// A live `openssl ocsp` responder signing with signer.
class Responder {
public:
    Responder(const Node &signer, const std::vector<std::string> &options)
    {
        std::vector<std::string> argv = {"openssl", "ocsp", "-index", world->index, "-port", "0", "-rsigner",
                                         signer.pem, "-rkey", signer.key, "-CA", world->ca.pem};
        argv.insert(argv.end(), options.begin(), options.end());
        server_ = std::make_unique<kesta_test::LocalServer>(argv, "ACCEPT", ":");
    }
    bool started() const { return server_->started() && server_->port() > 0; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
    std::string log() const { return server_->log(); }

private:
    std::unique_ptr<kesta_test::LocalServer> server_;
};

struct Query {
    int result = -99;
    int32_t status = -99;
    int32_t reason = -99;
    std::string revoked_at;  // YYYYMMDDhhmmss, or "" when none was given
};

Query ask(const std::string &url, KESTA_PKI_CERT *cert, int nonce = 1, int32_t hash = kSha1,
          KESTA_PKI_CERT *responder = nullptr)
{
    Query q;
    kesta_time *when = nullptr;
    q.result = kesta_ocsp_getcertstatus(url.c_str(), hash, nonce, world->ca_cert.get(), cert, responder, &q.status,
                                        &q.reason, &when);
    if (when) {
        char text[32];
        std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", kesta_time_getyear(when),
                      kesta_time_getmonth(when), kesta_time_getday(when), kesta_time_gethour(when),
                      kesta_time_getminute(when), kesta_time_getsecond(when));
        q.revoked_at = text;
        kesta_time_free(when);
    }
    return q;
}

TEST_F(OcspClient, LiveResponderStatuses)
{
    Responder delegated(world->delegate, {"-ndays", "1"});
    if (!delegated.started()) GTEST_FAIL() << "openssl ocsp did not start: " << delegated.log();
    struct Case {
        const char *name;
        KESTA_PKI_CERT *cert;
        int32_t hash;
        int32_t status;
        int32_t reason;
        const char *revoked_at;
    } cases[] = {
        {"good", world->good_cert.get(), kSha1, 0, -99, ""},
        {"good by SHA-256 CertID", world->good_cert.get(), kSha256, 0, -99, ""},
        {"revoked, keyCompromise", world->revoked_cert.get(), kSha1, 1, 1, "20241201101010"},
        {"revoked without reason", world->revoked_noreason_cert.get(), kSha1, 1, -1, "20241202111111"},
        {"not in the index", world->unknown_cert.get(), kSha1, 2, -99, ""},
    };
    for (const Case &c : cases) {
        Query q = ask(delegated.url(), c.cert, 1, c.hash);
        EXPECT_EQ(q.result, 1) << c.name;
        EXPECT_EQ(q.status, c.status) << c.name;
        EXPECT_EQ(q.reason, c.reason) << c.name;
        EXPECT_EQ(q.revoked_at, c.revoked_at) << c.name;
    }
}

TEST_F(OcspClient, LiveResponderSignersAndNonces)
{
    struct Case {
        const char *name;
        const Node *signer;
        std::vector<std::string> options;
        int nonce;
        bool given_responder;  // the foreign signer named by the caller
        int result;
    } cases[] = {
        {"the issuer signs", &world->ca, {"-nmin", "5"}, 1, false, 1},
        {"delegated, byName", &world->delegate, {"-ndays", "1"}, 1, false, 1},
        {"delegated, byKey", &world->delegate, {"-ndays", "1", "-resp_key_id"}, 1, false, 1},
        {"no nextUpdate, fresh", &world->delegate, {}, 1, false, 1},
        {"no nonce asked", &world->delegate, {"-ndays", "1"}, 0, false, 1},
        {"a signer another CA made", &world->foreign, {"-ndays", "1"}, 1, false, 0},
        {"that signer named by the caller", &world->foreign, {"-ndays", "1"}, 1, true, 1},
        {"a key for key agreement only", &world->key_agreement_only, {"-ndays", "1"}, 1, false, 0},
    };
    for (const Case &c : cases) {
        Responder responder(*c.signer, c.options);
        if (!responder.started()) GTEST_FAIL() << "openssl ocsp did not start: " << responder.log();
        Query q = ask(responder.url(), world->good_cert.get(), c.nonce, kSha1,
                      c.given_responder ? world->foreign_cert.get() : nullptr);
        EXPECT_EQ(q.result, c.result) << c.name;
        if (c.result == 1) {
            EXPECT_EQ(q.status, 0) << c.name;
        }
    }
    // Nobody listening.
    EXPECT_EQ(ask("http://127.0.0.1:1", world->good_cert.get()).result, 0);
}

TEST_F(OcspClient, TimeWindow)
{
    std::string root = world->dir + "/answers";
    kesta_test::run_ok({"mkdir", "-p", root});
    kesta_test::LocalServer server({kesta_test::python(), KESTA_SOURCE_DIR "/tests/platform/http_peer.py", root},
                                   "PORT ", "PORT ");
    if (!server.started()) GTEST_FAIL() << "the Python HTTP server did not start: " << server.log();
    struct Case {
        const char *status;
        int this_update;       // minutes from now
        const char *next_update;
        int result;
        int nonce = 0;         // ask with a nonce, which these answers never echo
        bool allow_missing_nonce = false;
    } cases[] = {
        {"good", -1, "60", 0, 1},
        {"good", -1, "60", 1, 1, true},
        {"good", -60, "-5", 1},      // now - 10 min lies in the window
        {"good", -60, "-11", -15},   // no reference time does
        {"good", 5, "8", -15},
        {"good", 5, "12", 1},        // now + 10 min does
        {"good", 9, "none", 1},
        {"good", 11, "none", -15},
        {"good", -60 * 30, "none", -15},  // a day and more old, and no nextUpdate
        {"revoked", -60, "-11", -15},
        {"revoked", -60, "60", 1},
        {"revoked-noreason", -60, "60", 1},
        {"unknown", -1, "60", 1},
    };
    int n = 0;
    for (const Case &c : cases) {
        std::string name = "a" + std::to_string(n++) + ".der";
        const Node &cert = std::string(c.status) == "good"      ? world->good
                           : std::string(c.status) == "unknown" ? world->unknown
                                                                : world->revoked;
        kesta_test::run_ok({kesta_test::python(), KESTA_SOURCE_DIR "/tests/crypto/pki/ocsp_answer.py", world->ca.pem,
                            cert.pem, world->delegate.pem, world->delegate.key, c.status,
                            std::to_string(c.this_update), c.next_update, root + "/" + name});
        std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/file/" + name;
        KESTA_PKI_CERT *subject = std::string(c.status) == "good"      ? world->good_cert.get()
                                  : std::string(c.status) == "unknown" ? world->unknown_cert.get()
                                                                       : world->revoked_cert.get();
        kesta_reg_deletekey(KESTA_HKEY_LOCAL_MACHINE, KESTA_OCSP_SETTINGS_KEY);
        if (c.allow_missing_nonce) {
            kesta_regkey *key = nullptr;
            ASSERT_EQ(kesta_reg_openkey(KESTA_HKEY_LOCAL_MACHINE, KESTA_OCSP_SETTINGS_KEY, 1, &key), KESTA_REG_OK);
            const unsigned char one[4] = {1, 0, 0, 0};
            kesta_reg_setvalue(key, "AllowMissingNonce", KESTA_REG_DWORD, one, 4);
            kesta_reg_closekey(key);
        }
        Query q = ask(url, subject, c.nonce);
        EXPECT_EQ(q.result, c.result) << c.status << " " << c.this_update << " " << c.next_update << " nonce "
                                      << c.nonce;
        if (q.result == -15) {
            EXPECT_EQ(q.revoked_at, "") << "no revocation time outside the window";
        }
        if (q.result == 1 && std::string(c.status) == "revoked") {
            EXPECT_EQ(q.reason, 1);
        }
        if (q.result == 1 && std::string(c.status) == "revoked-noreason") {
            EXPECT_EQ(q.reason, -1);
        }
        if (q.result == 1 && std::string(c.status) == "unknown") {
            EXPECT_EQ(q.status, 2);
        }
    }
}

TEST_F(OcspClient, ResponsesDecodedAndRead)
{
    // One answer of openssl's offline responder for two certificates.
    std::string req = world->dir + "/two.req", resp = world->dir + "/two.resp";
    kesta_test::run_ok({"openssl", "ocsp", "-issuer", world->ca.pem, "-cert", world->good.pem, "-cert",
                        world->revoked.pem, "-no_nonce", "-reqout", req});
    kesta_test::run_ok({"openssl", "ocsp", "-index", world->index, "-rsigner", world->delegate.pem, "-rkey",
                        world->delegate.key, "-CA", world->ca.pem, "-reqin", req, "-respout", resp, "-ndays", "1"});
    Bytes der = kesta_test::read_file(resp);
    KESTA_OCSP_RESP *response = kesta_ocspresp_decode(der.data(), int32_t(der.size()));
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(kesta_ocspresp_getstatus(response), 0);
    EXPECT_EQ(kesta_ocspresp_getcertstatuscount(response), 2);
    EXPECT_EQ(kesta_ocspresp_hasnonce(response), 0);
    EXPECT_EQ(kesta_ocspresp_verify(response), 1);
    Cert signer(kesta_ocspresp_getsigncert(response));
    EXPECT_EQ(kesta_cert_cmp(signer.get(), world->delegate_cert.get()), 0);
    kesta_time *this_update = nullptr, *next_update = nullptr, *when = nullptr;
    int32_t status = -1, reason = -9;
    ASSERT_EQ(kesta_ocspresp_getcertstatus_ex(response, world->ca_cert.get(), world->revoked_cert.get(), &this_update,
                                              &next_update, &status, &reason, &when),
              1);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(reason, 1);
    ASSERT_NE(next_update, nullptr);
    EXPECT_EQ(kesta_time_getepoch(next_update) - kesta_time_getepoch(this_update), 86400);
    kesta_time_free(this_update);
    kesta_time_free(next_update);
    kesta_time_free(when);
    // The query refuses an answer with two single responses.
    std::string served = world->dir + "/two-served";
    kesta_test::run_ok({"mkdir", "-p", served});
    kesta_test::run_ok({"cp", resp, served + "/two.der"});
    kesta_test::LocalServer server({kesta_test::python(), KESTA_SOURCE_DIR "/tests/platform/http_peer.py", served},
                                   "PORT ", "PORT ");
    ASSERT_TRUE(server.started()) << server.log();
    EXPECT_EQ(ask("http://127.0.0.1:" + std::to_string(server.port()) + "/file/two.der", world->good_cert.get(), 0).result,
              0);
    // Trailing bytes are refused; a tryLater answer is an object with status 3 and nothing else.
    Bytes longer = der;
    longer.push_back(0);
    EXPECT_EQ(kesta_ocspresp_decode(longer.data(), int32_t(longer.size())), nullptr);
    const unsigned char try_later[] = {0x30, 0x03, 0x0A, 0x01, 0x03};
    KESTA_OCSP_RESP *later = kesta_ocspresp_decode(try_later, sizeof try_later);
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(kesta_ocspresp_getstatus(later), 3);
    EXPECT_EQ(kesta_ocspresp_verify(later), 0);
    EXPECT_EQ(kesta_ocspresp_getcertstatuscount(later), -1);
    EXPECT_EQ(kesta_ocspresp_getproducedat(later), nullptr);
    EXPECT_EQ(kesta_ocspresp_addcert(later, world->delegate_cert.get()), 0);
    kesta_ocspresp_free(later);
    kesta_ocspresp_free(response);
}

}  // namespace

namespace {

// The DER element at `at`: where its contents begin and where it ends.
std::pair<size_t, size_t> element(const Bytes &der, size_t at)
{
    size_t n = der[at + 1], head = 2;
    if (n & 0x80) {
        size_t k = n & 0x7f;
        n = 0;
        for (size_t i = 0; i < k; ++i) n = n << 8 | der[at + 2 + i];
        head += k;
    }
    return {at + head, at + head + n};
}

TEST_F(OcspClient, SignedRequestsVerifyWithOpenssl)
{
    // A P-256 key pair of the software device, certified by openssl for its public key.
    KESTA_PKI_KEYPAIR keypair = nullptr;
    kesta_pki_ec_genparam curve{KESTA_PKI_CURVE_P256, 1};
    ASSERT_EQ(KestaPKICryptoGenerateKeypair(KestaPKICryptoGetPseudoDevice(), KESTA_PKI_KEY_EC, 256, &curve, 2,
                                            "ocsp-requestor", &keypair),
              1);
    KESTA_PKI_PUBLICKEY pub = KestaPKICryptoGetPublicKeyFromKeypair(keypair);
    unsigned char *spki = nullptr;
    int32_t spki_length = 0;
    ASSERT_EQ(KestaPKICryptoGetSubjectPublicKeyInfoEncode(pub, &spki, &spki_length), 1);
    std::string dir = world->dir + "/requestor";
    kesta_test::run_ok({"mkdir", "-p", dir});
    kesta_test::write_file(dir + "/pub.der", Bytes(spki, spki + spki_length));
    KestaPKICryptoFreeMemory(spki);
    KestaPKICryptoFreePublicKey(pub);
    kesta_test::run_ok({"openssl", "pkey", "-pubin", "-inform", "DER", "-in", dir + "/pub.der", "-out",
                        dir + "/pub.pem"});
    kesta_test::run_ok({"openssl", "req", "-new", "-key", world->ca.key, "-subj", "/CN=OCSP requestor/O=Test",
                        "-out", dir + "/req.csr"});
    kesta_test::run_ok({"openssl", "x509", "-req", "-in", dir + "/req.csr", "-force_pubkey", dir + "/pub.pem", "-CA",
                        world->ca.pem, "-CAkey", world->ca.key, "-set_serial", "77", "-days", "2", "-out",
                        dir + "/cert.pem"});
    Node requestor;
    requestor.pem = dir + "/cert.pem";
    Cert signer(openssl_ca::cert_of(requestor));
    ASSERT_NE(signer, nullptr);

    KESTA_OCSP_CERTID *id = kesta_ocsp_certid_create(kSha1, world->ca_cert.get(), world->good_cert.get());
    KESTA_OCSP_REQ *request = kesta_ocspreq_new();
    ASSERT_EQ(kesta_ocspreq_addcert(request, id), 1);
    ASSERT_EQ(kesta_ocspreq_addnonce(request), 1);
    EXPECT_EQ(kesta_ocspreq_sign(request, signer.get(), keypair, 7, nullptr), nullptr);  // not a signature number
    Bytes der = blob_bytes(kesta_ocspreq_sign(request, signer.get(), keypair, 18, nullptr));
    ASSERT_FALSE(der.empty());
    kesta_test::write_file(dir + "/req.der", der);
    std::string text = kesta_test::run_ok({"openssl", "ocsp", "-reqin", dir + "/req.der", "-req_text"});
    EXPECT_NE(text.find("Requestor Name: DirName:CN = OCSP requestor, O = Test"), std::string::npos) << text;
    EXPECT_NE(text.find("ecdsa-with-SHA256"), std::string::npos) << text;
    EXPECT_NE(text.find("OCSP Nonce"), std::string::npos);
    // The signature covers the TBSRequest: openssl checks it with the public key.
    auto [outer, outer_end] = element(der, 0);
    auto [tbs_body, tbs_end] = element(der, outer);
    Bytes tbs(der.begin() + long(outer), der.begin() + long(tbs_end));
    auto [explicit_body, explicit_end] = element(der, tbs_end);  // [0] EXPLICIT Signature
    auto [sig_seq, sig_seq_end] = element(der, explicit_body);
    auto [alg_body, alg_end] = element(der, sig_seq);
    auto [bits_body, bits_end] = element(der, alg_end);
    ASSERT_EQ(der[bits_body], 0);  // no unused bits
    kesta_test::write_file(dir + "/tbs.der", tbs);
    kesta_test::write_file(dir + "/sig.der", Bytes(der.begin() + long(bits_body) + 1, der.begin() + long(bits_end)));
    std::string out;
    EXPECT_EQ(kesta_test::run({"openssl", "dgst", "-sha256", "-verify", dir + "/pub.pem", "-signature",
                               dir + "/sig.der", dir + "/tbs.der"},
                              &out),
              0)
        << out;
    // The signed request decodes back with its signature and nonce.
    KESTA_OCSP_REQ *back = kesta_ocspreq_decode(der.data(), int32_t(der.size()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(kesta_test::to_hex(blob_bytes(kesta_ocspreq_encode(back))), kesta_test::to_hex(der));
    kesta_ocspreq_free(back);
    kesta_ocspreq_free(request);
    kesta_ocsp_certid_destory(id);
    KestaPKICryptoFreeKeypair(keypair);
    (void)tbs_body;
    (void)outer_end;
    (void)sig_seq_end;
    (void)alg_body;
    (void)explicit_end;
}

}  // namespace
