// The path validator on chains made by the openssl tool: the error codes in
// their first-failure order, the parameter string, extension and name-form
// handlers, policies, name constraints and the key getters.
#include <gtest/gtest.h>
#include <kesta/device.h>

#include <cstring>
#include <functional>

#include "openssl_ca.h"
#include "pkits.h"

namespace {

using namespace openssl_ca;

struct Chain {
    std::vector<KESTA_PKI_CERT *> certs; // anchor first, target last
    ~Chain()
    {
        for (auto *c : certs) kesta_cert_free(c);
    }
    kesta_certpath *path() const
    {
        std::vector<KESTA_PKI_CERT *> below(certs.rbegin(), certs.rend() - 1);
        return kesta_certpath_new(certs.front(), below.data(), int32_t(below.size()));
    }
};

Chain chain_of(const std::vector<Node> &nodes)
{
    Chain c;
    for (const Node &n : nodes) {
        c.certs.push_back(openssl_ca::cert_of(n));
        EXPECT_NE(c.certs.back(), nullptr);
    }
    return c;
}

// Verifies the chain (anchor first) with params; returns the error code
// (0 valid) and hands the validator to inspect when asked.
int32_t verify(const std::vector<Node> &nodes, const std::string &params = "",
               const std::function<void(kesta_certpathvalidator *)> &setup = nullptr,
               const std::function<void(kesta_certpathvalidator *)> &inspect = nullptr)
{
    Chain c = chain_of(nodes);
    kesta_certpath *path = c.path();
    kesta_certpathvalidator *v = kesta_certpathvalidator_new();
    if (!params.empty()) {
        EXPECT_EQ(kesta_certpathvalidator_setparam(v, params.c_str()), 1) << params;
    }
    if (setup) setup(v);
    int ok = kesta_certpathvalidator_verify(v, path);
    int32_t code = kesta_certpathvalidator_geterrorcode(v);
    EXPECT_EQ(ok == 1, code == 0);
    if (inspect) inspect(v);
    kesta_certpathvalidator_free(v);
    kesta_certpath_free(path);
    return code;
}

// One EC root for the cases below; each case adds its own certificates.
class Validator : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        pki_ = new Pki(Alg::Ec);
        root_ = new Node(pki_->root("/O=Kesta Test/CN=Root", kCa));
    }
    static void TearDownTestSuite()
    {
        delete root_;
        delete pki_;
    }
    static Pki *pki_;
    static Node *root_;
    Node ca(const std::string &ext = "", const std::string &cn = "CA") const
    {
        return pki_->issue(*root_, "/O=Kesta Test/CN=" + cn, kCa + ext);
    }
    Node ee(const Node &issuer, const std::string &ext = "", const std::string &subject = "/O=Kesta Test/CN=EE") const
    {
        return pki_->issue(issuer, subject, kEe + ext);
    }
};
Pki *Validator::pki_ = nullptr;
Node *Validator::root_ = nullptr;

// The first failing check names the error; each row breaks one rule.
TEST_F(Validator, ErrorCodesOfTheFirstFailingCheck)
{
    const Node &root = *root_;
    Node good = ca();
    struct Row {
        const char *what;
        std::function<std::vector<Node>()> chain;
        std::string params;
        int32_t code;
    };
    std::vector<Row> rows = {
        {"valid", [&] { return std::vector<Node>{root, good, ee(good)}; }, "", 0},
        {"version 1 intermediate",
         [&] {
             Node v1 = pki_->issue(root, "/O=Kesta Test/CN=V1", "");
             return std::vector<Node>{root, v1, pki_->issue(v1, "/O=Kesta Test/CN=EE", "basicConstraints=CA:FALSE\n")};
         },
         "", -13},
        {"cA false",
         [&] {
             Node n = pki_->issue(root, "/O=Kesta Test/CN=NotCA",
                                  "basicConstraints=critical,CA:FALSE\nkeyUsage=keyCertSign\n" + kKeyIds);
             return std::vector<Node>{root, n, ee(n)};
         },
         "", -14},
        {"path length exceeded",
         [&] {
             Node p0b = pki_->issue(root, "/O=Kesta Test/CN=P0", "basicConstraints=critical,CA:TRUE,pathlen:0\n" + kCaUsage);
             Node sub = pki_->issue(p0b, "/O=Kesta Test/CN=Sub", kCa);
             return std::vector<Node>{root, p0b, sub, ee(sub)};
         },
         "", -15},
        {"keyUsage without keyCertSign",
         [&] {
             Node n = pki_->issue(root, "/O=Kesta Test/CN=NoSign",
                                  "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,cRLSign\n" + kKeyIds);
             return std::vector<Node>{root, n, ee(n)};
         },
         "", -16},
        {"critical extendedKeyUsage in an intermediate",
         [&] {
             Node n = ca("extendedKeyUsage=critical,serverAuth\n", "EKU");
             return std::vector<Node>{root, n, ee(n)};
         },
         "", -18},
        {"critical extendedKeyUsage accepted everywhere",
         [&] {
             Node n = ca("extendedKeyUsage=critical,serverAuth\n", "EKU");
             return std::vector<Node>{root, n, ee(n, "extendedKeyUsage=critical,serverAuth\n")};
         },
         "2.5.29.37:all,ignore", 0},
        {"critical extendedKeyUsage accepted in the target only",
         [&] {
             Node n = ca("extendedKeyUsage=critical,serverAuth\n", "EKU");
             return std::vector<Node>{root, n, ee(n, "extendedKeyUsage=critical,serverAuth\n")};
         },
         "2.5.29.37:0,ignore", -17},
        {"unknown critical extension in the target",
         [&] { return std::vector<Node>{root, good, ee(good, "1.2.3.4=critical,DER:0500\n")}; }, "", -18},
        {"extension twice",
         [&] { return std::vector<Node>{root, good, pki_->with_repeated_extension(good, ee(good))}; },
         "", -23},
        {"outside validity", [&] { return std::vector<Node>{root, good, ee(good)}; }, "checktime:20990101000000Z",
         -9},
        {"issuer name does not chain",
         [&] {
             // signed with the intermediate's key under another issuer name
             Node renamed = good;
             renamed.pem = good.dir + "/renamed.pem";
             kesta_test::run_ok({"openssl", "req", "-new", "-x509", "-key", good.key, "-subj",
                                 "/O=Kesta Test/CN=Renamed", "-days", "30", "-out", renamed.pem});
             return std::vector<Node>{root, good, ee(renamed)};
         },
         "", -10},
        {"signature by another key of the same name",
         [&] {
             Node twin = ca("", "CA");
             return std::vector<Node>{root, good, ee(twin)};
         },
         "", -7},
        {"explicit policy required, none asserted", [&] { return std::vector<Node>{root, good, ee(good)}; },
         "requestpolicy:true", -11},
        {"mapping to anyPolicy",
         [&] {
             Node n = ca("certificatePolicies=2.5.29.32.0\n2.5.29.33=DER:300C300A06022A030604551D2000\n", "Map");
             return std::vector<Node>{root, n, ee(n)};
         },
         "", -12},
        {"target key of an unsupported algorithm",
         [&] {
             Node n = pki_->issue(good, "/O=Kesta Test/CN=Ed", kEe, {}, Alg::Ed25519);
             return std::vector<Node>{root, good, n};
         },
         "", -5},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(verify(row.chain(), row.params), row.code);
    }
}

// Negative skip counts and path lengths are malformed input (-3), however
// many octets the INTEGER has; a value too large for 64 bits only never
// lowers a counter.
TEST_F(Validator, NegativeCountsAreInvalid)
{
    const Node &root = *root_;
    struct Row {
        const char *what;
        std::string ext;
        int32_t code;
    };
    const std::string huge_negative = "FF7F0000000000000000";   // -(2^79 - ...) in 10 octets
    const std::string huge_positive = "01000000000000000000";   // 2^72
    std::vector<Row> rows = {
        {"pathLenConstraint -1", "2.5.29.19=critical,DER:30060101FF0201FF\n", -3},
        {"pathLenConstraint huge negative", "2.5.29.19=critical,DER:300F0101FF020A" + huge_negative + "\n", -3},
        {"pathLenConstraint huge", "2.5.29.19=critical,DER:300F0101FF020A" + huge_positive + "\n", 0},
        {"requireExplicitPolicy -1", "2.5.29.36=DER:30038001FF\n", -3},
        {"requireExplicitPolicy huge negative", "2.5.29.36=DER:300C800A" + huge_negative + "\n", -3},
        {"inhibitPolicyMapping -1", "2.5.29.36=DER:30038101FF\n", -3},
        {"inhibitPolicyMapping huge negative", "2.5.29.36=DER:300C810A" + huge_negative + "\n", -3},
        {"inhibitAnyPolicy -1", "2.5.29.54=DER:0201FF\n", -3},
        {"inhibitAnyPolicy huge negative", "2.5.29.54=DER:020A" + huge_negative + "\n", -3},
        {"inhibitAnyPolicy huge", "2.5.29.54=DER:020A" + huge_positive + "\n", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        bool own_bc = row.ext.rfind("2.5.29.19", 0) == 0;
        Node n = pki_->issue(root, "/O=Kesta Test/CN=Counts", (own_bc ? kCaUsage : kCa) + row.ext);
        EXPECT_EQ(verify({root, n, ee(n)}), row.code);
    }
}

TEST_F(Validator, ParameterString)
{
    const Node &root = *root_;
    Node n = ca();
    Node e = ee(n);
    kesta_certpathvalidator *v = kesta_certpathvalidator_new();
    // fourteen digits and Z; the same digits without Z, or a separator at
    // either end, are refused as a whole
    EXPECT_EQ(kesta_certpathvalidator_setparam(v, "checktime:20200101000000Z"), 1);
    EXPECT_EQ(kesta_certpathvalidator_setparam(v, "checktime:20200101000000"), 0);
    EXPECT_EQ(kesta_certpathvalidator_setparam(v, "requestpolicy:true;"), 0);
    EXPECT_EQ(kesta_certpathvalidator_setparam(v, ";requestpolicy:true"), 0);
    EXPECT_EQ(kesta_certpathvalidator_setparam(v, "acceptablepolicy:1.2.3,"), 0);
    EXPECT_EQ(kesta_certpathvalidator_setparam(v, "allowanypolicy:yes"), 0);
    EXPECT_EQ(kesta_certpathvalidator_setparam(v, "x:"), 0);
    EXPECT_EQ(kesta_certpathvalidator_setparam(v, "1.2.3:2,ignore"), 1);
    EXPECT_EQ(kesta_certpathvalidator_setparam(v, "1.2.3:,ignore"), 1);
    EXPECT_EQ(kesta_certpathvalidator_setparam(v, "1.2.3:x,ignore"), 0);
    kesta_certpathvalidator_free(v);

    // a refused trailing separator applies nothing; an item that fails
    // later keeps the ones before it
    EXPECT_EQ(verify({root, n, e}, "", [](kesta_certpathvalidator *v) {
                  EXPECT_EQ(kesta_certpathvalidator_setparam(v, "requestpolicy:true;"), 0);
              }),
              0);
    EXPECT_EQ(verify({root, n, e}, "", [](kesta_certpathvalidator *v) {
                  EXPECT_EQ(kesta_certpathvalidator_setparam(v, "requestpolicy:true;bogus:1"), 0);
              }),
              -11);
}

TEST_F(Validator, ValidityIncludesBothEnds)
{
    const Node &root = *root_;
    Node n = ca();
    Node e = pki_->issue(n, "/O=Kesta Test/CN=Short", kEe, {"-days", "10"}); // ends before its issuer
    KESTA_PKI_CERT *cert = openssl_ca::cert_of(e);
    kesta_time *end = kesta_cert_getvalidityend(cert);
    char text[32];
    std::snprintf(text, sizeof text, "checktime:%04d%02d%02d%02d%02d%02dZ", kesta_time_getyear(end),
                  kesta_time_getmonth(end), kesta_time_getday(end), kesta_time_gethour(end),
                  kesta_time_getminute(end), kesta_time_getsecond(end));
    EXPECT_EQ(verify({root, n, e}, text), 0);
    kesta_time_addsecond(end, 1);
    EXPECT_EQ(verify({root, n, e}, "", [&](kesta_certpathvalidator *v) {
                  EXPECT_EQ(kesta_certpathvalidator_setchecktime(v, end), 1);
              }),
              -9);
    kesta_time_free(end);
    kesta_cert_free(cert);
}

TEST_F(Validator, PathsWithoutCertificatesAndNoPath)
{
    KESTA_PKI_CERT *anchor = openssl_ca::cert_of(*root_);
    kesta_certpath *empty = kesta_certpath_new(anchor, nullptr, 0);
    kesta_certpathvalidator *v = kesta_certpathvalidator_new();
    EXPECT_EQ(kesta_certpathvalidator_getpubkeyalgo(v), 0);
    EXPECT_EQ(kesta_certpathvalidator_verify(v, empty), 1);
    EXPECT_EQ(kesta_certpathvalidator_getpubkeyalgo(v), 4);
    EXPECT_EQ(kesta_certpathvalidator_verify(v, nullptr), 0);
    EXPECT_EQ(kesta_certpathvalidator_geterrorcode(v), -1);
    EXPECT_EQ(kesta_certpathvalidator_verify(nullptr, empty), 0);
    EXPECT_EQ(kesta_certpathvalidator_geterrorcode(nullptr), 0);
    EXPECT_EQ(kesta_certpathvalidator_getpubkeyalgo(nullptr), -1);
    kesta_certpathvalidator_free(v);
    kesta_certpath_free(empty);
    kesta_cert_free(anchor);
}

// The "_PUBKEY_" blob of the validator's public-key handle.
std::string pubkey_blob_hex(kesta_certpathvalidator *v)
{
    KESTA_PKI_PUBLICKEY key = kesta_certpathvalidator_getpubkey(v);
    EXPECT_NE(key, nullptr);
    unsigned char *blob = nullptr;
    int32_t length = 0;
    std::string hex;
    if (key && KestaPKICryptoExportPublicKey(key, &blob, &length) == 1)
        hex = kesta_test::to_hex(kesta_test::Bytes(blob, blob + length));
    KestaPKICryptoFreeMemory(blob);
    KestaPKICryptoFreePublicKey(key);
    return hex;
}

TEST_F(Validator, KeyGettersGiveTheTargetKey)
{
    const Node &root = *root_;
    Node n = ca();
    Node ec = ee(n);
    Node rsa = pki_->issue(n, "/O=Kesta Test/CN=RSA", kEe, {}, Alg::Rsa);
    // the point as openssl writes it: the last 65 octets of the SPKI
    std::string spki = kesta_test::run_ok({"openssl", "pkey", "-in", ec.key, "-pubout", "-outform", "DER"});
    std::string point = kesta_test::to_hex(kesta_test::Bytes(spki.end() - 65, spki.end()));
    std::string modulus = kesta_test::run_ok({"openssl", "x509", "-in", rsa.pem, "-noout", "-modulus"});
    modulus = modulus.substr(modulus.find('=') + 1, 512);
    for (char &c : modulus) c = char(std::tolower(c));
    verify({root, n, ec}, "", nullptr, [&](kesta_certpathvalidator *v) {
        // "_PUBKEY_", type 4, 4 + 65 octets, curve 3 (P-256), the point
        EXPECT_EQ(pubkey_blob_hex(v), "5f5055424b45595f" "00000004" "00000045" "00000003" + point);
        EXPECT_EQ(kesta_certpathvalidator_getpubkeyalgo(v), 4);
        kesta_ecc_pubkey *key = kesta_certpathvalidator_getecc(v);
        EXPECT_NE(key, nullptr);
        kesta_ecc_freepubkey(key);
        EXPECT_EQ(kesta_certpathvalidator_getrsa(v), nullptr);
        EXPECT_EQ(kesta_certpathvalidator_getdsa(v), nullptr);
        EXPECT_EQ(kesta_certpathvalidator_getpubkeyprarm(v), nullptr);
    });
    verify({root, n, rsa}, "", nullptr, [&](kesta_certpathvalidator *v) {
        // "_PUBKEY_", type 1, 4 + 256 + 4 + 3 octets, n, e = 65537
        EXPECT_EQ(pubkey_blob_hex(v), "5f5055424b45595f" "00000001" "0000010b" "00000100" + modulus + "00000003010001");
        EXPECT_EQ(kesta_certpathvalidator_getpubkeyalgo(v), 1);
        kesta_crypto_rsakey *key = kesta_certpathvalidator_getrsa(v);
        ASSERT_NE(key, nullptr);
        kesta_biginteger *modulus = kesta_crypto_rsakey_getmodulus(key);
        EXPECT_EQ(kesta_biginteger_getbitcount(modulus), 2048);
        kesta_biginteger_free(modulus);
        kesta_crypto_rsakey_free(key);
        EXPECT_EQ(kesta_certpathvalidator_getecc(v), nullptr);
    });
}

TEST_F(Validator, CrlSignerChecks)
{
    const Node &root = *root_;
    Node signer = ca();
    Node no_crl_sign = pki_->issue(*root_, "/O=Kesta Test/CN=NoCrlSign",
                                   "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,digitalSignature\n" +
                                       kKeyIds);
    struct Row {
        const char *what;
        std::vector<Node> path;
        std::string crl;
        int32_t code;
    };
    std::vector<Row> rows = {
        {"CRL of the anchor, no check time set", {root}, pki_->crl(root), 0},
        {"CRL of an intermediate", {root, signer}, pki_->crl(signer), 0},
        {"signer without cRLSign", {root, no_crl_sign}, pki_->crl(no_crl_sign), -22},
        {"CRL issued by another", {root, signer}, pki_->crl(no_crl_sign), -10},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Chain c = chain_of(row.path);
        kesta_certpath *path = c.path();
        KESTA_PKI_CRL *crl = openssl_ca::crl_of(row.crl);
        kesta_certpathvalidator *v = kesta_certpathvalidator_new();
        EXPECT_EQ(kesta_certpathvalidator_verifycrl(v, path, crl), row.code == 0);
        EXPECT_EQ(kesta_certpathvalidator_geterrorcode(v), row.code);
        EXPECT_EQ(kesta_certpathvalidator_verifycrl(v, path, nullptr), 0);
        EXPECT_EQ(kesta_certpathvalidator_geterrorcode(v), -1);
        kesta_certpathvalidator_free(v);
        kesta_crl_free(crl);
        kesta_certpath_free(path);
    }
}

// A CRL remembers the key its signature verified with, and that key only:
// a signer of the same name with another key is still refused (-7), before
// and after the CRL verified, and the remembered key still verifies.
TEST_F(Validator, CrlVerifiedOnceStaysBoundToItsKey)
{
    const Node &root = *root_;
    Node signer = ca("", "Twin"), twin = ca("", "Twin");
    Chain right = chain_of({root, signer}), wrong = chain_of({root, twin});
    kesta_certpath *right_path = right.path(), *wrong_path = wrong.path();
    KESTA_PKI_CRL *crl = openssl_ca::crl_of(pki_->crl(signer));
    for (kesta_certpath *path : {wrong_path, right_path, wrong_path, right_path, wrong_path}) {
        const bool expected = path == right_path;
        kesta_certpathvalidator *v = kesta_certpathvalidator_new();
        EXPECT_EQ(kesta_certpathvalidator_verifycrl(v, path, crl), expected ? 1 : 0);
        EXPECT_EQ(kesta_certpathvalidator_geterrorcode(v), expected ? 0 : -7);
        kesta_certpathvalidator_free(v);
    }
    kesta_crl_free(crl);
    kesta_certpath_free(right_path);
    kesta_certpath_free(wrong_path);
}

// A certificate remembers the key its signature verified with, for every
// copy sharing its decoded value, and that key only: below a CA of the
// same name with another key it is refused (-7) before and after it
// verified, the original and a copy alike.
TEST_F(Validator, CertificateVerifiedOnceStaysBoundToItsKey)
{
    const Node &root = *root_;
    Node signer = ca("", "Twin"), twin = ca("", "Twin");
    Chain above = chain_of({root, signer, twin});
    KESTA_PKI_CERT *target = openssl_ca::cert_of(ee(signer));
    ASSERT_NE(target, nullptr);
    KESTA_PKI_CERT *copy = kesta_cert_dup(target);
    ASSERT_NE(copy, nullptr);
    struct Step {
        KESTA_PKI_CERT *issuer, *cert;
        int32_t code;
    };
    KESTA_PKI_CERT *right = above.certs[1], *wrong = above.certs[2];
    const Step steps[] = {{wrong, target, -7}, {right, target, 0}, {wrong, target, -7},
                          {wrong, copy, -7},   {right, copy, 0},   {wrong, target, -7}};
    for (const Step &step : steps) {
        KESTA_PKI_CERT *below[] = {step.cert, step.issuer};
        kesta_certpath *path = kesta_certpath_new(above.certs[0], below, 2);
        kesta_certpathvalidator *v = kesta_certpathvalidator_new();
        EXPECT_EQ(kesta_certpathvalidator_verify(v, path), step.code == 0 ? 1 : 0);
        EXPECT_EQ(kesta_certpathvalidator_geterrorcode(v), step.code);
        kesta_certpathvalidator_free(v);
        kesta_certpath_free(path);
    }
    kesta_cert_free(target);
    // the copy still holds the shared value and its memory
    KESTA_PKI_CERT *below[] = {copy, wrong};
    kesta_certpath *path = kesta_certpath_new(above.certs[0], below, 2);
    kesta_certpathvalidator *v = kesta_certpathvalidator_new();
    EXPECT_EQ(kesta_certpathvalidator_verify(v, path), 0);
    EXPECT_EQ(kesta_certpathvalidator_geterrorcode(v), -7);
    kesta_certpathvalidator_free(v);
    kesta_certpath_free(path);
    kesta_cert_free(copy);
}

// Name constraints by form: the intermediate's constraint, the target's
// names, the code.
TEST_F(Validator, NameConstraintForms)
{
    const Node &root = *root_;
    struct Row {
        const char *constraint, *names, *subject;
        int32_t code;
    };
    const char *plain = "/O=Kesta Test/CN=EE";
    const Row rows[] = {
        {"permitted;DNS:example.com", "DNS:example.com", plain, 0},
        {"permitted;DNS:example.com", "DNS:a.b.example.com", plain, 0},
        {"permitted;DNS:example.com", "DNS:badexample.com", plain, -20},
        {"permitted;DNS:example.com", "DNS:EXAMPLE.com", plain, 0},
        {"permitted;URI:.example.com", "URI:http://www.example.com/x", plain, 0},
        {"permitted;URI:.example.com", "URI:http://example.com/", plain, -20},
        {"permitted;URI:host.example.com", "URI:ldap://user@host.example.com:389/o=x", plain, 0},
        {"permitted;email:example.com", "email:a@example.com", plain, 0},
        {"permitted;email:example.com", "email:a@sub.example.com", plain, -20},
        {"permitted;email:.example.com", "email:a@sub.example.com", plain, 0},
        {"permitted;email:a@example.com", "email:b@example.com", plain, -20},
        {"excluded;IP:10.0.0.0/255.0.0.0", "IP:10.1.2.3", plain, -20},
        {"excluded;IP:10.0.0.0/255.0.0.0", "IP:11.1.2.3", plain, 0},
        {"permitted;IP:FE80:0:0:0:0:0:0:0/FFFF:0:0:0:0:0:0:0", "IP:fe80::1", plain, 0},
        {"permitted;IP:FE80:0:0:0:0:0:0:0/FFFF:0:0:0:0:0:0:0", "IP:2001:db8::1", plain, -20},
        // the subject's emailAddress counts as a mail name unless the
        // alternative names carry one
        {"permitted;email:example.com", "DNS:x.test", "/O=Kesta Test/CN=EE/emailAddress=a@other.com", -20},
        {"permitted;email:example.com", "email:a@example.com", "/O=Kesta Test/CN=EE/emailAddress=a@other.com", 0},
        {"permitted;dirName:dn_ok\n[dn_ok]\nO=Kesta Test", "DNS:x.test", plain, 0},
        {"permitted;dirName:dn_ok\n[dn_ok]\nO=Other", "DNS:x.test", plain, -20},
        {"permitted;otherName:1.2.3.4;UTF8:a", "otherName:1.2.3.4;UTF8:a", plain, -21},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.constraint) + " / " + row.names);
        std::string constraint = row.constraint;
        std::string section;
        size_t at = constraint.find('\n');
        if (at != std::string::npos) {
            section = constraint.substr(at);
            constraint.erase(at);
        }
        Node n = pki_->issue(root, "/O=Kesta Test/CN=NC", kCa + "nameConstraints=critical," + constraint + section + "\n");
        Node e = pki_->issue(n, row.subject, kEe + "subjectAltName=" + row.names + "\n");
        EXPECT_EQ(verify({root, n, e}), row.code);
    }

    // two CAs permitting different DNS subtrees leave no DNS name
    Node a = pki_->issue(root, "/O=Kesta Test/CN=A", kCa + "nameConstraints=critical,permitted;DNS:a.example\n");
    Node b = pki_->issue(a, "/O=Kesta Test/CN=B", kCa + "nameConstraints=critical,permitted;DNS:b.example\n");
    EXPECT_EQ(verify({root, a, b, ee(b, "subjectAltName=DNS:x.a.example\n")}), -20);
    EXPECT_EQ(verify({root, a, b, ee(b, "subjectAltName=DNS:x.b.example\n")}), -20);
}

// otherName subtrees are judged by the caller's handler. Excluded subtrees
// are a union: a name inside any one of them is refused. Permitted
// subtrees of one certificate are a union too.
int same_other_name(kesta_cert_generalsubtree *subtree, kesta_cert_generalname *name, void *calls)
{
    ++*static_cast<int *>(calls);
    kesta_cert_generalname *base = kesta_cert_generalsubtree_getbase(subtree);
    kesta_cert_othername *a = kesta_cert_generalname_getothername(base);
    kesta_cert_othername *b = kesta_cert_generalname_getothername(name);
    kesta_data_blob *x = kesta_cert_othername_getvalue(a);
    kesta_data_blob *y = kesta_cert_othername_getvalue(b);
    int same = x && y && x->length == y->length && std::memcmp(x->data, y->data, size_t(x->length)) == 0;
    kesta_data_blob_free(x);
    kesta_data_blob_free(y);
    kesta_cert_othername_free(a);
    kesta_cert_othername_free(b);
    kesta_cert_generalname_free(base);
    return same;
}

TEST_F(Validator, OtherNameSubtreesAreUnions)
{
    const Node &root = *root_;
    struct Row {
        const char *constraint, *name;
        int32_t code;
    };
    const Row rows[] = {
        {"excluded;otherName:1.2.3.4;UTF8:a,excluded;otherName:1.2.3.4;UTF8:b", "UTF8:a", -20},
        {"excluded;otherName:1.2.3.4;UTF8:a,excluded;otherName:1.2.3.4;UTF8:b", "UTF8:c", 0},
        {"permitted;otherName:1.2.3.4;UTF8:a,permitted;otherName:1.2.3.4;UTF8:b", "UTF8:b", 0},
        {"permitted;otherName:1.2.3.4;UTF8:a,permitted;otherName:1.2.3.4;UTF8:b", "UTF8:c", -20},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.constraint) + " / " + row.name);
        Node n = pki_->issue(root, "/O=Kesta Test/CN=NC", kCa + "nameConstraints=critical," + row.constraint + "\n");
        Node e = pki_->issue(n, "/O=Kesta Test/CN=EE", kEe + "subjectAltName=otherName:1.2.3.4;" + row.name + "\n");
        int calls = 0;
        EXPECT_EQ(verify({root, n, e}, "",
                         [&](kesta_certpathvalidator *v) {
                             EXPECT_EQ(kesta_certpathvalidator_addnameconstrainthandler(v, 0, "1.2.3.4", &calls,
                                                                                        same_other_name),
                                       1);
                         }),
                  row.code);
        EXPECT_GT(calls, 0);
    }
    kesta_certpathvalidator *v = kesta_certpathvalidator_new();
    EXPECT_EQ(kesta_certpathvalidator_addnameconstrainthandler(v, 2, nullptr, nullptr, same_other_name), 0);
    EXPECT_EQ(kesta_certpathvalidator_addnameconstrainthandler(v, 0, "not an oid", nullptr, same_other_name), 0);
    EXPECT_EQ(kesta_certpathvalidator_addnameconstrainthandler(v, 8, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(kesta_certpathvalidator_addnameconstrainthandler(v, 8, nullptr, nullptr, same_other_name), 1);
    kesta_certpathvalidator_free(v);
}

TEST_F(Validator, CallerSubtrees)
{
    const Node &root = *root_;
    Node n = ca();
    Node e = ee(n, "subjectAltName=DNS:www.example.com,IP:192.168.1.7\n");
    auto with = [&](bool permitted, int32_t form, const void *value) {
        return verify({root, n, e}, "", [&](kesta_certpathvalidator *v) {
            EXPECT_EQ(kesta_certpathvalidator_addnameconstraint(v, permitted, form, nullptr, value), 1);
        });
    };
    kesta_ustring *good = kesta_ustring_newascii("example.com", -1);
    kesta_ustring *other = kesta_ustring_newascii("example.org", -1);
    EXPECT_EQ(with(true, 2, good), 0);
    EXPECT_EQ(with(true, 2, other), -20);
    EXPECT_EQ(with(false, 2, good), -20);
    EXPECT_EQ(with(true, 2, nullptr), -20); // a null subtree matches no name
    EXPECT_EQ(with(false, 7, "192.168.0.0/16"), -20);
    EXPECT_EQ(with(false, 7, "192.169.0.0/16"), 0);
    // host names compare by their IDNA ASCII forms
    Node idn = ee(n, "subjectAltName=DNS:www.xn--bcher-kva.example\n");
    kesta_ustring *unicode = kesta_ustring_newutf8("b\xc3\xbc" "cher.example", -1);
    EXPECT_EQ(verify({root, n, idn}, "", [&](kesta_certpathvalidator *v) {
                  EXPECT_EQ(kesta_certpathvalidator_addnameconstraint(v, 1, 2, nullptr, unicode), 1);
              }),
              0);
    kesta_ustring_free(unicode);
    kesta_ustring_free(good);
    kesta_ustring_free(other);
    kesta_certpathvalidator *v = kesta_certpathvalidator_new();
    EXPECT_EQ(kesta_certpathvalidator_addnameconstraint(v, 1, 0, "x", nullptr), 0);
    EXPECT_EQ(kesta_certpathvalidator_addnameconstraint(v, 1, 9, nullptr, nullptr), 0);
    kesta_certpathvalidator_free(v);
}

std::vector<std::string> policies_of(kesta_policyset *set)
{
    std::vector<std::string> out;
    for (int32_t k = 0; k < kesta_policyset_count(set); ++k) {
        char *p = kesta_policyset_getpolicy(set, k);
        out.push_back(p);
        kesta_free(p);
    }
    EXPECT_EQ(kesta_policyset_getpolicy(set, kesta_policyset_count(set)), nullptr);
    kesta_policyset_free(set);
    return out;
}

TEST_F(Validator, PolicySetsAndTree)
{
    const Node &root = *root_;
    const std::string any = "certificatePolicies=2.5.29.32.0\n";
    Node n = ca(any, "Any");
    Node e = ee(n, any);
    // a user set {P} against a tree ending in anyPolicy
    verify({root, n, e}, "acceptablepolicy:" + kP1, nullptr, [&](kesta_certpathvalidator *v) {
        EXPECT_EQ(policies_of(kesta_certpathvalidator_getauthpolicyset(v)), std::vector<std::string>{"2.5.29.32.0"});
        EXPECT_EQ(policies_of(kesta_certpathvalidator_getuserpolicyset(v)), std::vector<std::string>{kP1});
        EXPECT_EQ(kesta_certpathvalidator_getpolicynodecount(v, 0), 1);
        kesta_cert_policyinfo *info = kesta_certpathvalidator_getpolicynodeinfo(v, 0, 0);
        ASSERT_NE(info, nullptr);
        char *id = kesta_cert_policyinfo_getid(info);
        EXPECT_STREQ(id, "2.5.29.32.0"); // the anyPolicy leaf's PolicyInformation
        kesta_free(id);
        kesta_cert_policyinfo_free(info);
        EXPECT_EQ(kesta_certpathvalidator_getpolicynodeinfo(v, 0, 1), nullptr);
        EXPECT_EQ(kesta_certpathvalidator_getpolicynodecount(v, 2), 0);
    });
    // the same policy asserted twice under anyPolicy counts once; a
    // mapping of P1 to two policies makes both acceptable
    Node twice = ca("certificatePolicies=" + kP1 + ",2.5.29.32.0\npolicyMappings=" + kP1 + ":" + kP2 + "," + kP1 +
                        ":1.2.3.4\n",
                    "Twice");
    verify({root, twice, ee(twice, "certificatePolicies=" + kP2 + ",1.2.3.4\n")}, "", nullptr,
           [&](kesta_certpathvalidator *v) {
               EXPECT_EQ(policies_of(kesta_certpathvalidator_getauthpolicyset(v)),
                         (std::vector<std::string>{kP1}));
               EXPECT_EQ(kesta_certpathvalidator_getpolicynodecount(v, 0), 2);
           });
    // anyPolicy before P1 in one extension under a P1 node adds one P1
    // node, not two: explicit policies are taken first, as RFC 5280 does
    Node p1 = ca("certificatePolicies=" + kP1 + "\n", "P1");
    Node any_first = pki_->issue(p1, "/O=Kesta Test/CN=AnyFirst", kCa + "certificatePolicies=2.5.29.32.0," + kP1 + "\n");
    verify({root, p1, any_first, ee(any_first, "certificatePolicies=" + kP1 + "\n")}, "", nullptr,
           [&](kesta_certpathvalidator *v) { EXPECT_EQ(kesta_certpathvalidator_getpolicynodecount(v, 1), 1); });
    // no certificatePolicies: the tree goes, the path stays valid unless an
    // explicit policy is required
    Node none = ca("", "None");
    Node plain = ee(none);
    verify({root, none, plain}, "", nullptr, [](kesta_certpathvalidator *v) {
        EXPECT_EQ(kesta_certpathvalidator_getauthpolicyset(v), nullptr);
        EXPECT_EQ(kesta_certpathvalidator_getuserpolicyset(v), nullptr);
    });
    EXPECT_EQ(verify({root, none, plain}, "requestpolicy:true"), -11);
    EXPECT_EQ(kesta_policyset_count(nullptr), -1);
    const char *bad[] = {"1.2.3", "x"};
    kesta_certpathvalidator *v = kesta_certpathvalidator_new();
    EXPECT_EQ(kesta_certpathvalidator_setacceptablepolicy(v, bad, 2), 0);
    EXPECT_EQ(kesta_certpathvalidator_setacceptablepolicy(v, bad, 1), 1);
    EXPECT_EQ(kesta_certpathvalidator_setacceptablepolicy(v, bad, 0), 0);
    kesta_certpathvalidator_free(v);
}

} // namespace
