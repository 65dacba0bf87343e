// The verification object: filling it (options, the CA tests, duplicates,
// JSON parameters), paths (no anchor, no path, paths that fail, exact
// chains, an anchor as the certificate, the chosen path, public-key
// purposes, policy sets, the path-count bound), revocation from CRLs made
// by `openssl ca` and OCSP answers made by python-cryptography (revoked
// certificates and CA certificates, missing evidence, cycles through CRL
// signers and delegated responders), the bounds of one verification, and
// the NIST PKITS suite through the object.
#include <gtest/gtest.h>
#include <kesta/cert.h>
#include <kesta/device.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "openssl_ca.h"
#include "pkits.h"
#include "support/peer.h"

namespace {

using kesta_test::Bytes;
using openssl_ca::Alg;
using openssl_ca::Node;
using openssl_ca::Pki;
using openssl_ca::kCa;
using openssl_ca::kEe;
using openssl_ca::kKeyIds;

struct VerifierFree {
    void operator()(KESTA_PKI_CERT_VERIFIER *v) const { KestaPKICertFreeVerify(v); }
};
using Verifier = std::unique_ptr<KESTA_PKI_CERT_VERIFIER, VerifierFree>;
struct CertFree {
    void operator()(KESTA_PKI_CERT *c) const { kesta_cert_free(c); }
};
using Cert = std::unique_ptr<KESTA_PKI_CERT, CertFree>;

Cert cert(const Node &n) { return Cert(openssl_ca::cert_of(n)); }

Bytes crl_der(const std::string &pem)
{
    std::string out = kesta_test::run_ok({"openssl", "crl", "-in", pem, "-outform", "DER"});
    return Bytes(out.begin(), out.end());
}

int32_t add_crl(KESTA_PKI_CERT_VERIFIER *v, const Bytes &der)
{
    return KestaPKICertVerifyAddCRL(v, der.data(), int32_t(der.size()));
}

// A UTC time text days from now.
std::string days_from_now(int days)
{
    time_t t = std::time(nullptr) + time_t(days) * 86400;
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", std::gmtime(&t));
    return buf;
}

struct Outcome {
    int32_t result = 99;
    int32_t status = 99;
    int32_t reason = 99;
    std::string time;
};

Outcome verify(KESTA_PKI_CERT_VERIFIER *v, KESTA_PKI_CERT *c)
{
    Outcome o;
    KESTA_PKI_REVOKED_CERT *record = reinterpret_cast<KESTA_PKI_REVOKED_CERT *>(1);
    o.result = KestaPKICertVerify(v, c, &o.status, &record);
    if (o.result == 1 && record) {
        o.reason = KestaPKICertGetRevokedCertRevokedReason(record);
        char *text = KestaPKICertGetRevokedCertRevokedTime(record);
        if (text) o.time = text;
        kesta_free(text);
        KestaPKICertFreeRevokedCert(record);
    } else if (o.result == 1) {
        o.reason = -100;  // no record
    }
    return o;
}

// The certificates of the kept path, anchor first, as subjects.
std::vector<Bytes> kept_path(KESTA_PKI_CERT_VERIFIER *v, int32_t *result)
{
    KESTA_PKI_CERT **certs = nullptr;
    int32_t count = -1;
    *result = KestaPKICertVerifyGetCertPath(v, &certs, &count);
    std::vector<Bytes> out;
    if (*result != 1) return out;
    for (int32_t i = 0; i < count; ++i) {
        kesta_data_blob *der = kesta_cert_encode(certs[i]);
        out.emplace_back(der->data, der->data + der->length);
        kesta_data_blob_free(der);
    }
    KestaPKICertFreeCertPath(certs, count);
    return out;
}

std::vector<std::string> policy_set(KESTA_PKI_CERT_VERIFIER *v, bool user, int32_t *result)
{
    char **oids = nullptr;
    int32_t count = -1;
    *result = user ? KestaPKICertVerifyGetUserPolicySet(v, &oids, &count)
                   : KestaPKICertVerifyGetAuthPolicySet(v, &oids, &count);
    std::vector<std::string> out;
    for (int32_t i = 0; *result == 1 && i < count; ++i) {
        out.emplace_back(oids[i]);
        kesta_free(oids[i]);
    }
    kesta_free(oids);
    return out;
}

// An object with the anchor, the CA certificates and the options.
Verifier make_verifier(KESTA_PKI_CERT *anchor, const std::vector<KESTA_PKI_CERT *> &cas, int32_t options = 0)
{
    Verifier v(KestaPKICertNewVerify());
    EXPECT_EQ(KestaPKICertVerifyAddRootCert(v.get(), anchor), 1);
    for (KESTA_PKI_CERT *c : cas) EXPECT_EQ(KestaPKICertVerifyAddCACert(v.get(), c), 1);
    EXPECT_EQ(KestaPKICertVerifySetOption(v.get(), options), 1);
    return v;
}

// One small PKI for the tests: a root, a CA under it, end entities.
struct World {
    Pki pki{Alg::Ec};
    Node root, ca, ee, v1, no_usage, agreement, other_root, other_ee, forger, forged, critical, ca2;
    World()
    {
        root = pki.root("/O=Kesta Test/CN=Verifier Root");
        ca = pki.issue(root, "/O=Kesta Test/CN=Verifier CA", kCa);
        ee = pki.issue(ca, "/O=Kesta Test/CN=Signer", kEe);
        v1 = pki.issue(root, "/O=Kesta Test/CN=Version 1 CA", "");
        no_usage = pki.issue(root, "/O=Kesta Test/CN=No Usage CA", "basicConstraints=critical,CA:TRUE\n" + kKeyIds);
        agreement = pki.issue(ca, "/O=Kesta Test/CN=Agreement",
                              "basicConstraints=CA:FALSE\nkeyUsage=critical,keyAgreement\n" + kKeyIds);
        other_root = pki.root("/O=Kesta Test/CN=Other Root");
        other_ee = pki.issue(other_root, "/O=Kesta Test/CN=Elsewhere", kEe);
        // A self-signed certificate under the CA's name: what it issues
        // names the CA as issuer but carries a signature the CA never made.
        forger = pki.root("/O=Kesta Test/CN=Verifier CA");
        forged = pki.issue(forger, "/O=Kesta Test/CN=Forged", kEe);
        critical = pki.issue(ca, "/O=Kesta Test/CN=Critical", kEe + "1.2.3.4.5.6=critical,ASN1:NULL\n");
        ca2 = pki.issue(root, "/O=Kesta Test/CN=Second CA", kCa);
    }
};

World *world;

class VerifierTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { world = new World(); }
    static void TearDownTestSuite()
    {
        delete world;
        world = nullptr;
    }
    // An object holding the root as anchor and the CA.
    static Verifier filled()
    {
        Cert root = cert(world->root), ca = cert(world->ca);
        return make_verifier(root.get(), {ca.get()});
    }
};

TEST_F(VerifierTest, NullArguments)
{
    Verifier v(KestaPKICertNewVerify());
    ASSERT_TRUE(v);
    Cert c = cert(world->ee);
    int32_t status = 0;
    KESTA_PKI_REVOKED_CERT *record = nullptr;
    KESTA_PKI_CERT **certs = nullptr;
    int32_t count = 0;
    char **oids = nullptr;
    EXPECT_EQ(KestaPKICertFreeVerify(nullptr), 1);
    EXPECT_EQ(KestaPKICertVerifySetOption(nullptr, 8), -2);
    EXPECT_EQ(KestaPKICertVerifyAddRootCert(nullptr, c.get()), -2);
    EXPECT_EQ(KestaPKICertVerifyAddRootCert(v.get(), nullptr), -2);
    EXPECT_EQ(KestaPKICertVerifyAddCACert(v.get(), nullptr), -2);
    EXPECT_EQ(KestaPKICertVerifySetVerifyTime(nullptr, "20240101000000Z"), -2);
    EXPECT_EQ(KestaPKICertVerifySetVerifyTime(v.get(), nullptr), -1);
    EXPECT_EQ(KestaPKICertVerifyAddIgnoreExtension(v.get(), nullptr), -1);
    EXPECT_EQ(KestaPKICertVerifyAddCRL(v.get(), nullptr, 10), -1);
    EXPECT_EQ(KestaPKICertVerifyAddOCSP(v.get(), nullptr, nullptr, 10), -1);
    EXPECT_EQ(KestaPKICertVerify(nullptr, c.get(), &status, &record), -2);
    EXPECT_EQ(KestaPKICertVerify(v.get(), nullptr, &status, &record), -1);
    EXPECT_EQ(KestaPKICertVerify(v.get(), c.get(), nullptr, &record), -1);
    EXPECT_EQ(KestaPKICertVerify(v.get(), c.get(), &status, nullptr), -1);
    EXPECT_EQ(KestaPKICertVerifyGetCertPath(v.get(), nullptr, &count), -1);
    EXPECT_EQ(KestaPKICertVerifyGetCertPath(v.get(), &certs, nullptr), -1);
    EXPECT_EQ(KestaPKICertVerifyGetAuthPolicySet(v.get(), nullptr, &count), -1);
    EXPECT_EQ(KestaPKICertVerifyGetUserPolicySet(v.get(), &oids, nullptr), -1);
    EXPECT_EQ(KestaPKICertVerifySetParam(v.get(), nullptr), -1);
    EXPECT_EQ(KestaPKICertVerifySetParam(nullptr, "{}"), -2);
    EXPECT_EQ(KestaPKICertVerifyGetPublicKey(nullptr, 3), nullptr);
}

// Whether a verification checks revocation: with nothing to decide from,
// a valid path gives -29 when it does and 1 when it does not.
int32_t checks_revocation(KESTA_PKI_CERT_VERIFIER *v)
{
    Cert ee = cert(world->ee);
    return verify(v, ee.get()).result;
}

TEST_F(VerifierTest, OptionsNeedRevocationCheckingForTheWholeChain)
{
    Verifier v = filled();
    EXPECT_EQ(checks_revocation(v.get()), 1);
    EXPECT_EQ(KestaPKICertVerifySetOption(v.get(), 0x08), 1);
    EXPECT_EQ(checks_revocation(v.get()), -29);
    EXPECT_EQ(KestaPKICertVerifySetOption(v.get(), 0x10), -1);
    EXPECT_EQ(checks_revocation(v.get()), -29);  // unchanged
    EXPECT_EQ(KestaPKICertVerifySetOption(v.get(), 0x18), 1);
    EXPECT_EQ(checks_revocation(v.get()), -30);  // now the CA as well
    EXPECT_EQ(KestaPKICertVerifySetOption(v.get(), 0x1000), 1);
    EXPECT_EQ(checks_revocation(v.get()), 1);
}

TEST_F(VerifierTest, CaCertificatesAreTestedAndNotRepeated)
{
    struct Row {
        const char *what;
        int32_t options;
        const Node *node;
        int32_t first, second;
    };
    const Row rows[] = {
        {"a v3 CA", 0, &world->ca, 1, 0},
        {"a v3 end entity passes the loose test", 0, &world->ee, 1, 0},
        {"a version 1 CA fails the loose test", 0, &world->v1, 0, 0},
        {"a v3 CA with the strict test", 0x01, &world->ca, 1, 0},
        {"a CA without keyUsage fails the strict test", 0x01, &world->no_usage, 0, 0},
        {"an end entity fails the strict test", 0x01, &world->ee, 0, 0},
        {"the anchor itself", 0, &world->root, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Verifier v(KestaPKICertNewVerify());
        Cert root = cert(world->root), c = cert(*row.node);
        ASSERT_EQ(KestaPKICertVerifySetOption(v.get(), row.options), 1);
        ASSERT_EQ(KestaPKICertVerifyAddRootCert(v.get(), root.get()), 1);
        EXPECT_EQ(KestaPKICertVerifyAddCACert(v.get(), c.get()), row.first);
        EXPECT_EQ(KestaPKICertVerifyAddCACert(v.get(), c.get()), row.second);
    }
    // Roots are not tested for duplicates.
    Verifier v(KestaPKICertNewVerify());
    Cert root = cert(world->root);
    EXPECT_EQ(KestaPKICertVerifyAddRootCert(v.get(), root.get()), 1);
    EXPECT_EQ(KestaPKICertVerifyAddRootCert(v.get(), root.get()), 1);
}

TEST_F(VerifierTest, CrlsAndOcspAnswersAreDecodedOnAdding)
{
    Verifier v(KestaPKICertNewVerify());
    Bytes crl = crl_der(world->pki.crl(world->ca));
    EXPECT_EQ(add_crl(v.get(), crl), 1);
    EXPECT_EQ(add_crl(v.get(), crl), 1);  // the same CRL again is no error
    Bytes junk = {0x30, 0x03, 0x02, 0x01, 0x01};
    EXPECT_EQ(add_crl(v.get(), junk), -1);
    EXPECT_EQ(KestaPKICertVerifyAddOCSP(v.get(), nullptr, junk.data(), int32_t(junk.size())), -1);
    // OCSPResponse with status tryLater (3) and no body: it decodes, but
    // it cannot take signer candidates.
    Bytes try_later = {0x30, 0x03, 0x0a, 0x01, 0x03};
    Cert ca = cert(world->ca);
    EXPECT_EQ(KestaPKICertVerifyAddOCSP(v.get(), nullptr, try_later.data(), int32_t(try_later.size())), 1);
    EXPECT_EQ(KestaPKICertVerifyAddOCSP(v.get(), ca.get(), try_later.data(), int32_t(try_later.size())), 0);
}

TEST_F(VerifierTest, VerificationTimeTexts)
{
    Verifier v(KestaPKICertNewVerify());
    struct Row {
        const char *text;
        int32_t result;
    } rows[] = {
        {"20240229123456Z", 1}, {"20240101000000.5Z", 1}, {"20240101000000.123456Z", 1},
        {"20230229000000Z", -1}, {"20241301000000Z", -1}, {"20240101240000Z", -1},
        {"20240101000000", -1},  {"2024010100000Z", -1},   {"20240101000000.Z", -1},
        {"20240101000000+0800", -1}, {"", -1},
    };
    for (const Row &r : rows) EXPECT_EQ(KestaPKICertVerifySetVerifyTime(v.get(), r.text), r.result) << r.text;
}

// JSON members are applied in a fixed order; the first bad one ends the
// call with 0 and what came before it stays. Whether "Option" took effect
// shows in a verification without revocation evidence (-29: checked).
TEST_F(VerifierTest, JsonParameters)
{
    struct Row {
        const char *json;
        int32_t result;
        int32_t verified;
    } rows[] = {
        {"{}", 1, 1},
        {"[]", 0, 1},
        {"{\"Option\": 8", 0, 1},
        {"\"Option\"", 0, 1},
        {"not json", 0, 1},
        {"{\"Option\": 8}", 1, -29},
        {"{\"Option\": 24}", 1, -30},
        {"{\"Option\": 16}", 0, 1},
        {"{\"Option\": 8.5}", 0, 1},
        {"{\"Option\": \"8\"}", 0, 1},
        {"{\"Option\": 0.8e1}", 1, -29},
        {"{\"option\": 8}", 1, 1},  // names are exact
        {"{\"OCSPTimeTolerance\": -1}", 0, 1},
        {"{\"OCSPTimeTolerance\": 1.5}", 0, 1},
        {"{\"OCSPTimeTolerance\": 0}", 1, 1},
        // "Option" is applied first wherever it stands.
        {"{\"OCSPTimeTolerance\": -1, \"Option\": 8}", 0, -29},
        {"{\"Option\": 8, \"VerifyTime\": \"20241301000000Z\"}", 0, -29},
        {"{\"VerifyTime\": 20240101000000}", 0, 1},
        {"{\"VerifyTime\": \"20000101000000Z\", \"Unknown\": [1, 2]}", 1, -14},
        {"{\"IgnoreExtensions\": [\"1.2.3\", 4]}", 0, 1},
        {"{\"IgnoreExtensions\": \"1.2.3\"}", 0, 1},
        {"{\"MaxCertPathCount\": -1}", 0, 1},
        {"{\"MaxCertPathCount\": 0}", 1, 1},
        {"{\"MaxCertPathCount\": 2.5}", 0, 1},
        {"{\"AllowPolicyMapping\": 1}", 0, 1},
        {"{\"AllowAnyPolicy\": false, \"RequestPolicy\": true}", 1, -13},  // the signer has no policy
        {"{\"RequestPolicy\": null}", 0, 1},
        {"{\"AcceptablePolicies\": [\"2.5.29.32.0\"]}", 1, 1},
        {"{\"AcceptablePolicies\": [null]}", 0, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.json);
        Verifier v = filled();
        EXPECT_EQ(KestaPKICertVerifySetParam(v.get(), r.json), r.result);
        EXPECT_EQ(checks_revocation(v.get()), r.verified);
    }
}

TEST_F(VerifierTest, PathResults)
{
    Cert root = cert(world->root), ca = cert(world->ca), ee = cert(world->ee);
    int32_t status = 0;
    KESTA_PKI_REVOKED_CERT *record = nullptr;
    {
        // No anchor comes before anything else, even an unreadable path.
        Verifier v(KestaPKICertNewVerify());
        EXPECT_EQ(KestaPKICertVerify(v.get(), ee.get(), &status, &record), -28);
    }
    struct Row {
        const char *what;
        const Node *target;
        std::string json;
        int32_t result;
    };
    const Row rows[] = {
        {"a valid path", &world->ee, "{}", 1},
        {"no issuer held", &world->other_ee, "{}", -12},
        {"a signature the CA never made", &world->forged, "{}", -13},
        {"every certificate expired", &world->ee, "{\"VerifyTime\": \"" + days_from_now(60) + "\"}", -14},
        {"not yet valid", &world->ee, "{\"VerifyTime\": \"" + days_from_now(-2) + "\"}", -14},
        {"an unknown critical extension", &world->critical, "{}", -13},
        {"the extension ignored", &world->critical, "{\"IgnoreExtensions\": [\"1.2.3.4.5.6\"]}", 1},
        {"every extension accepted", &world->critical, "{\"Option\": 4}", 1},
        {"another extension ignored", &world->critical, "{\"IgnoreExtensions\": [\"1.2.3.4.5\"]}", -13},
        {"exact chain with one CA held", &world->ee, "{\"Option\": 2}", 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        Verifier v = filled();
        ASSERT_EQ(KestaPKICertVerifySetParam(v.get(), r.json.c_str()), 1);
        Cert target = cert(*r.target);
        status = 99;
        EXPECT_EQ(KestaPKICertVerify(v.get(), target.get(), &status, &record), r.result);
        if (r.result == 1) {
            EXPECT_EQ(status, 1);
        }
        EXPECT_EQ(record, nullptr);
    }
}

// openssl agrees that the extension left unknown breaks the path.
TEST_F(VerifierTest, UnknownCriticalExtensionAlsoFailsForOpenssl)
{
    std::string out;
    int rc = kesta_test::run({"sh", "-c",
                              "openssl verify -CAfile " + world->root.pem + " -untrusted " + world->ca.pem + " " +
                                  world->critical.pem + " 2>&1"},
                             &out);
    EXPECT_NE(rc, 0);
    EXPECT_NE(out.find("unhandled critical extension"), std::string::npos) << out;
}

TEST_F(VerifierTest, IgnoredExtensionsAreReplacedByParameters)
{
    Verifier v = filled();
    Cert c = cert(world->critical);
    ASSERT_EQ(KestaPKICertVerifyAddIgnoreExtension(v.get(), "1.2.3.4.5.6"), 1);
    EXPECT_EQ(verify(v.get(), c.get()).result, 1);
    ASSERT_EQ(KestaPKICertVerifySetParam(v.get(), "{\"IgnoreExtensions\": []}"), 1);
    EXPECT_EQ(verify(v.get(), c.get()).result, -13);
}

TEST_F(VerifierTest, ExactChainSkipsPathsOfAnotherLength)
{
    Verifier v = filled();
    Cert ca2 = cert(world->ca2), ee = cert(world->ee);
    ASSERT_EQ(KestaPKICertVerifyAddCACert(v.get(), ca2.get()), 1);
    EXPECT_EQ(verify(v.get(), ee.get()).result, 1);
    ASSERT_EQ(KestaPKICertVerifySetOption(v.get(), 0x02), 1);
    // Two CA certificates held: only a path of three certificates counts.
    EXPECT_EQ(verify(v.get(), ee.get()).result, -13);
}

TEST_F(VerifierTest, KeptPath)
{
    Cert root = cert(world->root), ca = cert(world->ca), ee = cert(world->ee), other = cert(world->other_ee);
    auto der = [](const Node &n) { return n.der(); };
    int32_t result = 0;
    {
        Verifier v = filled();
        kept_path(v.get(), &result);
        EXPECT_EQ(result, 0);  // nothing verified yet
        EXPECT_EQ(verify(v.get(), other.get()).result, -12);
        kept_path(v.get(), &result);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(verify(v.get(), ee.get()).result, 1);
        std::vector<Bytes> path = kept_path(v.get(), &result);
        ASSERT_EQ(result, 1);
        EXPECT_EQ(path, (std::vector<Bytes>{der(world->root), der(world->ca), der(world->ee)}));
        // A later failure keeps the path chosen before.
        EXPECT_EQ(verify(v.get(), other.get()).result, -12);
        EXPECT_EQ(kept_path(v.get(), &result), path);
    }
    {
        // A certificate that is itself an anchor: a path without certificates.
        Verifier v(KestaPKICertNewVerify());
        ASSERT_EQ(KestaPKICertVerifyAddRootCert(v.get(), root.get()), 1);
        ASSERT_EQ(KestaPKICertVerifyAddRootCert(v.get(), ee.get()), 1);
        Outcome o = verify(v.get(), ee.get());
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(kept_path(v.get(), &result), std::vector<Bytes>{der(world->ee)});
    }
}

TEST_F(VerifierTest, PublicKeyByPurpose)
{
    struct Row {
        const Node *target;
        int32_t purposes;
        bool key;
    };
    // The signer's key usage is digitalSignature; the other's keyAgreement;
    // the CA (verified as a target) has keyCertSign and cRLSign.
    const Row rows[] = {
        {&world->ee, 1, false}, {&world->ee, 2, true},  {&world->ee, 3, true},   {&world->ee, 4, false},
        {&world->ee, 0, false}, {&world->agreement, 4, true}, {&world->agreement, 3, false},
        {&world->ca, 2, true},  {&world->ca, 5, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.target->pem + " " + std::to_string(r.purposes));
        Verifier v = filled();
        EXPECT_EQ(KestaPKICertVerifyGetPublicKey(v.get(), r.purposes), nullptr);  // nothing verified
        Cert c = cert(*r.target);
        ASSERT_EQ(verify(v.get(), c.get()).result, 1);
        struct kesta_pki_publickey *key = KestaPKICertVerifyGetPublicKey(v.get(), r.purposes);
        EXPECT_EQ(key != nullptr, r.key);
        KestaPKICryptoFreePublicKey(key);
    }
    // Without keyUsage every purpose is allowed.
    Verifier v(KestaPKICertNewVerify());
    Cert root = cert(world->root), usage_free = cert(world->no_usage);
    ASSERT_EQ(KestaPKICertVerifyAddRootCert(v.get(), root.get()), 1);
    ASSERT_EQ(verify(v.get(), usage_free.get()).result, 1);
    struct kesta_pki_publickey *key = KestaPKICertVerifyGetPublicKey(v.get(), 1);
    EXPECT_NE(key, nullptr);
    KestaPKICryptoFreePublicKey(key);
}

// The key handed out is the chosen path's target key: openssl's
// SubjectPublicKeyInfo of that certificate. A later failure keeps it, as it
// keeps the path; a later success replaces it; a later expired path
// replaces the path only.
TEST_F(VerifierTest, PublicKeyOfTheChosenPath)
{
    auto peer_key = [](const Node &n) {
        const std::string pem = n.pem + ".pub";
        kesta_test::run_ok({"openssl", "x509", "-in", n.pem, "-pubkey", "-noout", "-out", pem});
        std::string der = kesta_test::run_ok({"openssl", "pkey", "-pubin", "-in", pem, "-outform", "DER"});
        return Bytes(der.begin(), der.end());
    };
    auto kept_key = [](KESTA_PKI_CERT_VERIFIER *v) {
        Bytes out;
        struct kesta_pki_publickey *key = KestaPKICertVerifyGetPublicKey(v, 2);
        unsigned char *der = nullptr;
        int32_t length = 0;
        if (key && KestaPKICryptoGetSubjectPublicKeyInfoEncode(key, &der, &length) == 1) {
            out.assign(der, der + length);
            KestaPKICryptoFreeMemory(der);
        }
        KestaPKICryptoFreePublicKey(key);
        return out;
    };
    Cert ee = cert(world->ee), ca = cert(world->ca), other = cert(world->other_ee);
    Verifier v = filled();
    ASSERT_EQ(verify(v.get(), ee.get()).result, 1);
    const Bytes ee_key = peer_key(world->ee);
    ASSERT_FALSE(ee_key.empty());
    EXPECT_EQ(kept_key(v.get()), ee_key);
    EXPECT_EQ(verify(v.get(), other.get()).result, -12);
    EXPECT_EQ(kept_key(v.get()), ee_key);
    ASSERT_EQ(verify(v.get(), ca.get()).result, 1);
    const Bytes ca_key = peer_key(world->ca);
    EXPECT_EQ(kept_key(v.get()), ca_key);
    // An expired path becomes the chosen path, but the validator (and so
    // the key) stays the one kept before.
    ASSERT_EQ(KestaPKICertVerifySetVerifyTime(v.get(), days_from_now(60).c_str()), 1);
    EXPECT_EQ(verify(v.get(), ee.get()).result, -14);
    int32_t result = 0;
    EXPECT_EQ(kept_path(v.get(), &result),
              (std::vector<Bytes>{world->root.der(), world->ca.der(), world->ee.der()}));
    EXPECT_EQ(result, 1);
    EXPECT_EQ(kept_key(v.get()), ca_key);
}

// RFC 5280 section 6.1: the authorities-constrained set is the valid
// policy tree's leaves, the user-constrained set its intersection with
// the user-initial-policy-set.
TEST_F(VerifierTest, PolicySetsOfTheChosenPath)
{
    using openssl_ca::kP1;
    using openssl_ca::kP2;
    Pki &pki = world->pki;
    Node ca = pki.issue(world->root, "/O=Kesta Test/CN=Policy CA", kCa + "certificatePolicies=" + kP1 + "," + kP2 + "\n");
    Node ee = pki.issue(ca, "/O=Kesta Test/CN=Policy EE", kEe + "certificatePolicies=" + kP1 + "\n");
    Cert root = cert(world->root), ca_cert = cert(ca), ee_cert = cert(ee);
    struct Row {
        std::string json;
        int32_t result;
        std::vector<std::string> auth, user;
    };
    const Row rows[] = {
        {"{}", 1, {kP1}, {kP1}},
        {"{\"AcceptablePolicies\": [\"" + kP1 + "\"], \"RequestPolicy\": true}", 1, {kP1}, {kP1}},
        {"{\"AcceptablePolicies\": [\"" + kP2 + "\"]}", 1, {kP1}, {}},
        {"{\"AcceptablePolicies\": [\"" + kP2 + "\"], \"RequestPolicy\": true}", -13, {}, {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.json);
        Verifier v(KestaPKICertNewVerify());
        int32_t result = 0;
        policy_set(v.get(), true, &result);
        EXPECT_EQ(result, 0);  // no validator kept
        ASSERT_EQ(KestaPKICertVerifyAddRootCert(v.get(), root.get()), 1);
        ASSERT_EQ(KestaPKICertVerifyAddCACert(v.get(), ca_cert.get()), 1);
        ASSERT_EQ(KestaPKICertVerifySetParam(v.get(), r.json.c_str()), 1);
        ASSERT_EQ(verify(v.get(), ee_cert.get()).result, r.result);
        if (r.result != 1) continue;
        EXPECT_EQ(policy_set(v.get(), false, &result), r.auth);
        EXPECT_EQ(result, 1);
        EXPECT_EQ(policy_set(v.get(), true, &result), r.user);
        EXPECT_EQ(result, 1);
    }
}

// Hostile cross-certificates can make the number of paths explode, so the
// path count is always bounded: a count of 0 or less keeps the builder's
// bound of 10 paths, and only a positive count replaces it.
TEST_F(VerifierTest, PathCountIsAlwaysBounded)
{
    Pki &pki = world->pki;
    Node issuer_root = pki.root("/O=Kesta Test/CN=Bound Root");
    std::vector<Node> decoys;
    for (int i = 0; i < 10; ++i) decoys.push_back(pki.issue(issuer_root, "/O=Kesta Test/CN=Bound CA", kCa));
    Node real = pki.issue(issuer_root, "/O=Kesta Test/CN=Bound CA", kCa);
    Node ee = pki.issue(real, "/O=Kesta Test/CN=Bound EE", kEe);
    Cert root = cert(issuer_root), target = cert(ee);
    struct Row {
        const char *json;
        int32_t result;
    } rows[] = {
        {"{}", -13},                         // the default, -1
        {"{\"MaxCertPathCount\": 0}", -13},  // 0 is no unbounded search either
        {"{\"MaxCertPathCount\": 10}", -13},
        {"{\"MaxCertPathCount\": 11}", 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.json);
        Verifier v(KestaPKICertNewVerify());
        ASSERT_EQ(KestaPKICertVerifyAddRootCert(v.get(), root.get()), 1);
        // The ten impostors come first in the builder's order; the
        // issuer's own certificate makes the eleventh path.
        for (const Node &d : decoys) {
            Cert c = cert(d);
            ASSERT_EQ(KestaPKICertVerifyAddCACert(v.get(), c.get()), 1);
        }
        Cert c = cert(real);
        ASSERT_EQ(KestaPKICertVerifyAddCACert(v.get(), c.get()), 1);
        ASSERT_EQ(KestaPKICertVerifySetParam(v.get(), r.json), 1);
        EXPECT_EQ(verify(v.get(), target.get()).result, r.result);
    }
}

// The revocation date `openssl ca` wrote into its index for the certificate.
std::string index_revocation_time(const Node &issuer, const Node &cert)
{
    std::string serial = openssl_ca::serial_of(cert);
    std::string index = kesta_test::read_text(issuer.dir + "/index.txt");
    size_t at = index.find("\t" + serial + "\t");
    if (at == std::string::npos) return "";
    size_t line = index.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    // R <tab> expiry <tab> revocation[,reason] <tab> serial
    size_t first = index.find('\t', line), second = index.find('\t', first + 1);
    std::string field = index.substr(second + 1, index.find_first_of(",\t", second + 1) - second - 1);
    return "20" + field;  // UTCTime YYMMDDhhmmssZ of this century
}

TEST_F(VerifierTest, RevocationFromCrls)
{
    Pki pki(Alg::Ec);
    Node root = pki.root("/O=Kesta Test/CN=Revocation Root");
    Node ca = pki.issue(root, "/O=Kesta Test/CN=Revocation CA", kCa);
    Node bad_ca = pki.issue(root, "/O=Kesta Test/CN=Revoked CA", kCa);
    Node good = pki.issue(ca, "/O=Kesta Test/CN=Good", kEe);
    Node revoked = pki.issue(ca, "/O=Kesta Test/CN=Revoked", kEe);
    Node under_bad = pki.issue(bad_ca, "/O=Kesta Test/CN=Under Revoked CA", kEe);
    pki.revoke(ca, revoked, "keyCompromise");
    pki.revoke(root, bad_ca, "cACompromise");
    Bytes root_crl = crl_der(pki.crl(root)), ca_crl = crl_der(pki.crl(ca)), bad_crl = crl_der(pki.crl(bad_ca));
    std::string revoked_at = index_revocation_time(ca, revoked), bad_at = index_revocation_time(root, bad_ca);
    ASSERT_EQ(revoked_at.size(), 15u);
    struct Row {
        const char *what;
        int32_t options;
        const Node *target;
        std::vector<const Bytes *> crls;
        Outcome want;
        const std::string *time;
    };
    const Row rows[] = {
        {"no evidence at all", 0x08, &good, {}, {-29, 99, 99, ""}, nullptr},
        {"no CRL of its issuer", 0x08, &good, {&root_crl}, {-29, 99, 99, ""}, nullptr},
        {"not revoked", 0x08, &good, {&ca_crl}, {1, 1, -100, ""}, nullptr},
        {"revoked with keyCompromise", 0x08, &revoked, {&ca_crl}, {1, 0, 1, ""}, &revoked_at},
        {"the CA unchecked without the whole chain", 0x08, &under_bad, {&bad_crl}, {1, 1, -100, ""}, nullptr},
        // The CA is checked first; its certificate is then not looked at
        // (there is no evidence for it at all).
        {"the CA revoked with cACompromise", 0x18, &under_bad, {&root_crl}, {1, -2, 2, ""}, &bad_at},
        {"no evidence for the CA", 0x18, &good, {&ca_crl}, {-30, 99, 99, ""}, nullptr},
        {"the whole chain good", 0x18, &good, {&ca_crl, &root_crl}, {1, 1, -100, ""}, nullptr},
        {"the end entity revoked under a good CA", 0x18, &revoked, {&root_crl, &ca_crl}, {1, 0, 1, ""}, &revoked_at},
    };
    Cert root_cert = cert(root), ca_cert = cert(ca), bad_cert = cert(bad_ca);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        Verifier v = make_verifier(root_cert.get(), {ca_cert.get(), bad_cert.get()}, r.options);
        for (const Bytes *crl : r.crls) ASSERT_EQ(add_crl(v.get(), *crl), 1);
        Cert target = cert(*r.target);
        Outcome o = verify(v.get(), target.get());
        EXPECT_EQ(o.result, r.want.result);
        if (r.want.result != 1) continue;
        EXPECT_EQ(o.status, r.want.status);
        EXPECT_EQ(o.reason, r.want.reason);
        if (r.time) {
            EXPECT_EQ(o.time, *r.time);
        }
    }
}

// Certificates found good stay good for the object: a CRL added later that
// lists one does not change a later verification.
TEST_F(VerifierTest, GoodCertificatesAreRemembered)
{
    Pki pki(Alg::Ec);
    Node root = pki.root("/O=Kesta Test/CN=Memory Root");
    Node ca = pki.issue(root, "/O=Kesta Test/CN=Memory CA", kCa);
    Node ee = pki.issue(ca, "/O=Kesta Test/CN=Memory EE", kEe);
    Bytes before = crl_der(pki.crl(ca));
    pki.revoke(ca, ee);
    Bytes after = crl_der(pki.crl(ca));
    Cert root_cert = cert(root), ca_cert = cert(ca), target = cert(ee);
    Verifier v = make_verifier(root_cert.get(), {ca_cert.get()}, 0x08);
    ASSERT_EQ(add_crl(v.get(), before), 1);
    EXPECT_EQ(verify(v.get(), target.get()).status, 1);
    ASSERT_EQ(add_crl(v.get(), after), 1);
    EXPECT_EQ(verify(v.get(), target.get()).status, 1);
    // A new object decides from both CRLs: the listing wins.
    Verifier fresh = make_verifier(root_cert.get(), {ca_cert.get()}, 0x08);
    ASSERT_EQ(add_crl(fresh.get(), before), 1);
    ASSERT_EQ(add_crl(fresh.get(), after), 1);
    EXPECT_EQ(verify(fresh.get(), target.get()).status, 0);
}

// A complete CRL numbered 1 listing nothing and a delta CRL on it (RFC 5280
// section 5.2.4) listing the serial with keyCompromise, both signed by the
// CA's key with python-cryptography (DER files).
void complete_and_delta(const Node &ca, const Node &listed, const std::string &complete, const std::string &delta)
{
    static const char *kScript = R"(
import datetime, sys
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
ca = x509.load_pem_x509_certificate(open(sys.argv[1], 'rb').read())
key = serialization.load_pem_private_key(open(sys.argv[2], 'rb').read(), None)
serial = int(sys.argv[3], 16)
now = datetime.datetime.utcnow().replace(microsecond=0)
def crl(number, base, serials, out):
    b = (x509.CertificateRevocationListBuilder().issuer_name(ca.subject)
         .last_update(now - datetime.timedelta(minutes=5)).next_update(now + datetime.timedelta(days=1))
         .add_extension(x509.CRLNumber(number), critical=False))
    if base is not None:
        b = b.add_extension(x509.DeltaCRLIndicator(base), critical=True)
    for s in serials:
        b = b.add_revoked_certificate(x509.RevokedCertificateBuilder().serial_number(s)
            .revocation_date(now - datetime.timedelta(minutes=10))
            .add_extension(x509.CRLReason(x509.ReasonFlags.key_compromise), critical=False).build())
    open(out, 'wb').write(b.sign(key, hashes.SHA256()).public_bytes(serialization.Encoding.DER))
crl(1, None, [], sys.argv[4])
crl(2, 1, [serial], sys.argv[5])
)";
    kesta_test::run_ok({kesta_test::python(), "-c", kScript, ca.pem, ca.key, openssl_ca::serial_of(listed),
                        complete, delta});
}

// A delta CRL pairs with its complete CRL when both were validated by the
// same signer paths. The paths are those of the latest verification: a
// delta CRL added after an earlier verification still pairs with the
// complete CRL held since then.
TEST_F(VerifierTest, DeltaCrlAddedLaterPairsWithItsCompleteCrl)
{
    Pki pki(Alg::Ec);
    Node root = pki.root("/O=Kesta Test/CN=Delta Root");
    Node ca = pki.issue(root, "/O=Kesta Test/CN=Delta CA", kCa);
    Node first = pki.issue(ca, "/O=Kesta Test/CN=Delta First", kEe);
    Node listed = pki.issue(ca, "/O=Kesta Test/CN=Delta Listed", kEe);
    std::string complete = ca.dir + "/complete.der", delta = ca.dir + "/delta.der";
    complete_and_delta(ca, listed, complete, delta);
    Bytes complete_der = kesta_test::read_file(complete), delta_der = kesta_test::read_file(delta);
    Cert root_cert = cert(root), ca_cert = cert(ca), first_cert = cert(first), listed_cert = cert(listed);
    {
        Verifier v = make_verifier(root_cert.get(), {ca_cert.get()}, 0x08);
        ASSERT_EQ(add_crl(v.get(), complete_der), 1);
        Outcome o = verify(v.get(), first_cert.get());
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.status, 1);
        ASSERT_EQ(add_crl(v.get(), delta_der), 1);
        o = verify(v.get(), listed_cert.get());
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.reason, 1);
    }
    {
        // Without the delta the complete CRL alone finds it good.
        Verifier v = make_verifier(root_cert.get(), {ca_cert.get()}, 0x08);
        ASSERT_EQ(add_crl(v.get(), complete_der), 1);
        EXPECT_EQ(verify(v.get(), listed_cert.get()).status, 1);
    }
}

// Two CRL-signing certificates of one CA, each certificate's status on the
// CRL the other signs: with the whole chain checked, each check of a
// signer reaches the other and back. The cycle gives no information, so
// the certificate's status is inconclusive, and the verification ends.
TEST_F(VerifierTest, CrlSignersInACycleGiveAnInconclusiveStatus)
{
    Pki pki(Alg::Ec);
    Node root = pki.root("/O=Kesta Test/CN=Cycle Root");
    Node ca = pki.issue(root, "/O=Kesta Test/CN=Cycle CA", kCa);
    const std::string crl_signer = "basicConstraints=CA:FALSE\nkeyUsage=critical,cRLSign\n" + kKeyIds;
    Node s1 = pki.issue(ca, "/O=Kesta Test/CN=Cycle CA", crl_signer);
    Node s2 = pki.issue(ca, "/O=Kesta Test/CN=Cycle CA", crl_signer);
    Node ee = pki.issue(ca, "/O=Kesta Test/CN=Cycle EE", kEe);
    Bytes root_crl = crl_der(pki.crl(root)), l1 = crl_der(pki.crl(s1)), l2 = crl_der(pki.crl(s2));
    Cert root_cert = cert(root), ca_cert = cert(ca), s1_cert = cert(s1), s2_cert = cert(s2), target = cert(ee);
    struct Row {
        int32_t options;
        std::vector<const Bytes *> crls;
        int32_t status;
    } rows[] = {
        // Without the whole chain the signers are taken as good.
        {0x08, {&l1, &l2}, 1},
        {0x18, {&root_crl, &l1, &l2}, -1},
        {0x18, {&root_crl, &l1}, -1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.options);
        Verifier v = make_verifier(root_cert.get(), {ca_cert.get(), s1_cert.get(), s2_cert.get()}, r.options);
        for (const Bytes *crl : r.crls) ASSERT_EQ(add_crl(v.get(), *crl), 1);
        Outcome o = verify(v.get(), target.get());
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.status, r.status);
    }
}

Bytes ocsp_answer(const Node &issuer, const Node &cert, const Node &signer, const std::string &status)
{
    std::string out = cert.dir + "/answer-" + status + std::to_string(std::rand()) + ".der";
    kesta_test::run_ok({kesta_test::python(), KESTA_SOURCE_DIR "/tests/crypto/pki/ocsp_answer.py", issuer.pem,
                        cert.pem, signer.pem, signer.key, status, "-1", "60", out});
    return kesta_test::read_file(out);
}

// A delegated responder's own status is asked of the responder itself:
// with the whole chain checked that check reaches itself, gives no
// information, and leaves the certificate inconclusive; a responder with
// id-pkix-ocsp-nocheck is not checked.
TEST_F(VerifierTest, DelegatedResponderAnsweringForItselfGivesAnInconclusiveStatus)
{
    Pki pki(Alg::Ec);
    Node root = pki.root("/O=Kesta Test/CN=Responder Root");
    Node ca = pki.issue(root, "/O=Kesta Test/CN=Responder CA", kCa);
    const std::string signing = "keyUsage=critical,digitalSignature\nextendedKeyUsage=OCSPSigning\n" + kKeyIds;
    Node responder = pki.issue(ca, "/O=Kesta Test/CN=Responder", signing);
    Node unchecked = pki.issue(ca, "/O=Kesta Test/CN=Unchecked Responder",
                               signing + "1.3.6.1.5.5.7.48.1.5=ASN1:NULL\n");
    Node ee = pki.issue(ca, "/O=Kesta Test/CN=Responder EE", kEe);
    Bytes root_crl = crl_der(pki.crl(root));
    Bytes by_responder = ocsp_answer(ca, ee, responder, "good");
    Bytes about_itself = ocsp_answer(ca, responder, responder, "good");
    Bytes by_unchecked = ocsp_answer(ca, ee, unchecked, "good");
    Cert root_cert = cert(root), ca_cert = cert(ca), target = cert(ee);
    struct Row {
        const char *what;
        int32_t options;
        std::vector<const Bytes *> answers;
        Outcome want;
    } rows[] = {
        {"the responder taken as good", 0x08, {&by_responder, &about_itself}, {1, 1, -100, ""}},
        {"the responder answers for itself", 0x18, {&by_responder, &about_itself}, {1, -1, -100, ""}},
        {"no answer about the responder", 0x18, {&by_responder}, {1, -1, -100, ""}},
        {"a responder with nocheck", 0x18, {&by_unchecked}, {1, 1, -100, ""}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        Verifier v = make_verifier(root_cert.get(), {ca_cert.get()}, r.options);
        ASSERT_EQ(add_crl(v.get(), root_crl), 1);
        for (const Bytes *a : r.answers)
            ASSERT_EQ(KestaPKICertVerifyAddOCSP(v.get(), nullptr, a->data(), int32_t(a->size())), 1);
        Outcome o = verify(v.get(), target.get());
        EXPECT_EQ(o.result, r.want.result);
        EXPECT_EQ(o.status, r.want.status);
        EXPECT_EQ(o.reason, r.want.reason);
    }
}

// The PKITS suite through the object, with the whole chain checked for
// revocation: the published result for every test, and the published
// user-constrained policy set where the suite gives one. One test differs
// on purpose: in 4.14.30 the CRL issuer's own certificate is covered only
// by the indirect CRL it signs itself. A key cannot vouch for itself (were
// it compromised, so would be the CRL), so the object finds the CRL
// issuer's status, and with it the certificate's, inconclusive.
TEST(VerifierPkits, EveryTestGivesThePublishedResult)
{
    std::vector<pkits::Case> all = pkits::cases();
    ASSERT_EQ(all.size(), 247u);
    Cert anchor(pkits::load_cert("TrustAnchorRootCertificate"));
    ASSERT_TRUE(anchor);
    for (const pkits::Case &c : all) {
        SCOPED_TRACE(c.number);
        Verifier v(KestaPKICertNewVerify());
        ASSERT_EQ(KestaPKICertVerifyAddRootCert(v.get(), anchor.get()), 1);
        std::vector<Cert> certs;
        for (const std::string &name : c.certs) {
            certs.emplace_back(pkits::load_cert(name));
            ASSERT_TRUE(certs.back()) << name;
        }
        for (size_t i = 0; i + 1 < certs.size(); ++i) KestaPKICertVerifyAddCACert(v.get(), certs[i].get());
        std::vector<std::string> crls = c.crls;
        crls.insert(crls.begin(), "TrustAnchorRootCRL");
        for (const std::string &name : crls)
            ASSERT_EQ(add_crl(v.get(), kesta_test::read_file(pkits::data_dir() + "crls/" + name + ".crl")), 1) << name;
        std::string json = "{\"Option\": 24, \"VerifyTime\": \"20200601000000Z\"";
        if (c.explicit_policy) json += ", \"RequestPolicy\": true";
        if (c.inhibit_mapping) json += ", \"AllowPolicyMapping\": false";
        if (c.inhibit_any) json += ", \"AllowAnyPolicy\": false";
        if (!c.initial_policies.empty()) {
            json += ", \"AcceptablePolicies\": [";
            for (size_t k = 0; k < c.initial_policies.size(); ++k) json += (k ? ", \"" : "\"") + c.initial_policies[k] + "\"";
            json += "]";
        }
        json += "}";
        ASSERT_EQ(KestaPKICertVerifySetParam(v.get(), json.c_str()), 1) << json;
        Outcome o = verify(v.get(), certs.back().get());
        if (c.number == "4.14.30") {
            EXPECT_EQ(o.result, 1);
            EXPECT_EQ(o.status, -1);
            continue;
        }
        EXPECT_EQ(o.result == 1 && o.status == 1, c.valid) << "result " << o.result << " status " << o.status;
        if (c.check_user_set && o.result == 1 && o.status == 1) {
            int32_t result = 0;
            std::vector<std::string> got = policy_set(v.get(), true, &result), want = c.user_set;
            std::sort(got.begin(), got.end());
            std::sort(want.begin(), want.end());
            EXPECT_EQ(got, want);
        }
    }
}

}  // namespace
