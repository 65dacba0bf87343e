// What the verification object fetches by itself, from real servers on
// 127.0.0.1: issuers named by caIssuers over HTTP (DER, PEM, `openssl
// crl2pkcs7` bundles) and from slapd (cACertificate, crossCertificatePair),
// CRLs from distribution points over HTTP and LDAP, OCSP answers from
// `openssl ocsp` by POST and by GET, and the bounds on what a hostile
// network can make it do (schemes, sizes, issuers that never end).
#include <kesta/cert.h>
#include <kesta/platform.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "openssl_ca.h"
#include "support/local_server.h"
#include "support/peer.h"

#include <unistd.h>

#include <cctype>
#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

using kesta_test::Bytes;
using openssl_ca::Node;

namespace {

Bytes bytes_of(const std::string &text) { return Bytes(text.begin(), text.end()); }

Bytes crl_der(const std::string &pem)
{
    return bytes_of(kesta_test::run_ok({"openssl", "crl", "-in", pem, "-outform", "DER"}));
}

// Base64 with the characters that cannot stand in a URL path %-escaped, the
// GET form of an OCSP request (RFC 6960, appendix A.1).
std::string escaped_base64(const std::string &der_path)
{
    std::string text = kesta_test::run_ok({"openssl", "base64", "-A", "-in", der_path});
    std::string out;
    for (char c : text) {
        if (c == '+') out += "%2B";
        else if (c == '/') out += "%2F";
        else if (c == '=') out += "%3D";
        else if (c != '\n') out += c;
    }
    return out;
}

// A CertificatePair (X.509: issuedToThisCA [0] and issuedByThisCA [1],
// explicit tags) of the DER files given; an empty path leaves that side out.
Bytes cert_pair(const std::string &issued_to, const std::string &issued_by)
{
    static const std::string kScript = std::string(openssl_ca::kPyDer) + R"(
side = lambda tag, path: enc(tag, open(path, 'rb').read()) if path else b''
sys.stdout.buffer.write(enc(0x30, side(0xA0, sys.argv[1]) + side(0xA1, sys.argv[2])))
)";
    return bytes_of(kesta_test::run_ok({kesta_test::python(), "-c", kScript, issued_to, issued_by}));
}

void set_limit(const char *name, uint32_t value)
{
    kesta_regkey *key = nullptr;
    ASSERT_EQ(kesta_reg_openkey(KESTA_HKEY_LOCAL_MACHINE, KESTA_URL_SETTINGS_KEY, 1, &key), KESTA_REG_OK);
    unsigned char data[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    EXPECT_EQ(kesta_reg_setvalue(key, name, KESTA_REG_DWORD, data, 4), KESTA_REG_OK);
    kesta_reg_closekey(key);
}

// Root, an intermediate CA that only the servers hand out, a version 1 CA,
// and end entities whose extensions point at the servers.
struct World {
    openssl_ca::Pki pki{openssl_ca::Alg::Ec};
    Node root, inter, v1ca, tls;
    std::map<std::string, Node> leaf;
    std::string www, web, directory, responder_url, index;
    std::unique_ptr<kesta_test::LocalServer> http, https, slapd, responder, root_responder;
    std::string missing;  // why a server did not start

    World()
    {
        using namespace openssl_ca;
        root = pki.root("/CN=Fetch Root", kCa);
        www = root.dir + "/www";
        kesta_test::run_ok({"mkdir", "-p", www});
        kesta_test::write_file(www + "/requests.log", "");
        http = std::make_unique<kesta_test::LocalServer>(
            std::vector<std::string>{kesta_test::python(), KESTA_SOURCE_DIR "/tests/platform/http_peer.py", www},
            "PORT ", "PORT ");
        if (!http->started()) {
            missing = "the HTTP server did not start: " + http->log();
            return;
        }
        web = "http://127.0.0.1:" + std::to_string(http->port());
        // The same files over TLS, with a server certificate from the root.
        tls = pki.issue(root, "/CN=Fetch TLS", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
        https = std::make_unique<kesta_test::LocalServer>(
            std::vector<std::string>{kesta_test::python(), KESTA_SOURCE_DIR "/tests/platform/http_peer.py", www,
                                     tls.pem, tls.key},
            "PORT ", "PORT ");
        if (!https->started()) {
            missing = "the HTTPS server did not start: " + https->log();
            return;
        }
        const int ldap_port = kesta_test::free_port(), ocsp_port = kesta_test::free_port(),
                  root_ocsp_port = kesta_test::free_port();
        directory = "ldap://127.0.0.1:" + std::to_string(ldap_port) + "/";
        responder_url = "http://127.0.0.1:" + std::to_string(ocsp_port);

        // The root's CRL does not list the intermediate; the root's OCSP
        // responder says it is revoked.
        inter = pki.issue(root, "/CN=Fetch Inter",
                          kCa + "crlDistributionPoints=URI:" + web + "/len/root.crl\n" +
                              "authorityInfoAccess=OCSP;URI:http://127.0.0.1:" + std::to_string(root_ocsp_port) + "\n");
        v1ca = pki.issue(root, "/CN=Fetch V1 CA", "");
        const std::string inter_entry = directory + "cn=Fetch%20Inter%2Co=test";
        auto issue = [&](const std::string &name, const std::string &ext, const Node &by,
                         const std::vector<std::string> &extra = {}) {
            // A version 1 issuer has no key identifier to point at.
            const std::string ee =
                &by == &v1ca ? "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n" : kEe;
            leaf[name] = pki.issue(by, "/CN=" + name, ee + ext, extra);
        };
        auto aia = [](const std::string &method, const std::vector<std::string> &uris) {
            std::string line = "authorityInfoAccess=";
            for (size_t i = 0; i < uris.size(); ++i) line += (i ? "," : "") + method + ";URI:" + uris[i];
            return line + "\n";
        };
        // One distribution point whose fullName lists the URIs in order.
        auto cdp = [](const std::string &ext, const std::vector<std::string> &uris) {
            std::string line = ext + "=point\n[point]\nfullname=";
            for (size_t i = 0; i < uris.size(); ++i) line += (i ? ",URI:" : "URI:") + uris[i];
            return line + "\n";
        };
        // Issuers.
        issue("der", aia("caIssuers", {web + "/len/inter.der"}), inter);
        issue("pem", aia("caIssuers", {web + "/len/inter.pem"}), inter);
        issue("chunked", aia("caIssuers", {web + "/chunked/inter.der"}), inter);
        issue("p7c", aia("caIssuers", {web + "/len/inter.p7c"}), inter);
        issue("p7c params", aia("caIssuers", {web + "/len/inter-params.p7c"}), inter);
        issue("other schemes",
              aia("caIssuers", {"ftp://127.0.0.1:" + std::to_string(http->port()) + "/len/inter.der",
                                "file://" + www + "/inter.der", "gopher://127.0.0.1/len/inter.der"}),
              inter);
        issue("https", aia("caIssuers", {"https://127.0.0.1:" + std::to_string(https->port()) + "/len/inter.der"}),
              inter);
        issue("HTTP capitals",
              aia("caIssuers", {"HTTP://127.0.0.1:" + std::to_string(http->port()) + "/len/inter.der"}),
              inter);
        issue("LDAP capitals",
              aia("caIssuers", {"LDAP://127.0.0.1:" + std::to_string(ldap_port) +
                                "/cn=Fetch%20Inter%2Co=test?cACertificate;binary"}),
              inter);
        issue("ldap ca", aia("caIssuers", {inter_entry + "?cACertificate;binary"}), inter);
        issue("pair by", aia("caIssuers", {directory + "cn=Pair%20By%2Co=test?crossCertificatePair;binary"}), inter);
        issue("pair to", aia("caIssuers", {directory + "cn=Pair%20To%2Co=test?crossCertificatePair;binary"}), inter);
        issue("under v1", aia("caIssuers", {web + "/len/v1ca.der"}), v1ca);
        issue("loop", aia("caIssuers", {web + "/loop/0"}), inter);
        // Bundles of filler CA certificates with the intermediate last: as
        // the 256th certificate of one bundle, as the 257th, and after four
        // full bundles.
        issue("bundle edge", aia("caIssuers", {web + "/len/edge.p7c"}), inter);
        issue("bundle over", aia("caIssuers", {web + "/len/over.p7c"}), inter);
        issue("bundles over",
              aia("caIssuers", {web + "/len/fill0.p7c", web + "/len/fill1.p7c", web + "/len/fill2.p7c",
                                web + "/len/fill3.p7c", web + "/len/inter.p7c"}),
              inter);
        // CRLs.
        issue("crl good", cdp("crlDistributionPoints", {web + "/len/inter.crl"}), inter);
        issue("crl revoked", cdp("crlDistributionPoints", {web + "/len/inter.crl"}), inter);
        issue("ldap then http",
              cdp("crlDistributionPoints",
                  {inter_entry + "?certificateRevocationList;binary", web + "/len/inter2.crl"}),
              inter);
        issue("ldap arl", cdp("crlDistributionPoints", {inter_entry + "?authorityRevocationList;binary"}), inter);
        issue("empty ldap then http", cdp("crlDistributionPoints", {inter_entry + "?cn", web + "/len/inter3.crl"}),
              inter);
        issue("not a crl then next", cdp("crlDistributionPoints", {web + "/len/inter.der", web + "/len/inter4.crl"}),
              inter);
        issue("freshest only", cdp("freshestCRL", {web + "/len/inter5.crl"}), inter);
        issue("freshest too",
              "freshestCRL=URI:" + web + "/len/inter6.crl\n" + cdp("crlDistributionPoints", {web + "/len/inter.crl"}),
              inter);
        // OCSP.
        issue("ocsp good", aia("OCSP", {responder_url}), inter);
        issue("ocsp revoked", aia("OCSP", {responder_url}), inter);
        issue("ocsp slash", aia("OCSP", {responder_url + "/"}), inter);
        // Locations holding a ready request, made by openssl for a serial
        // number the certificate is then given.
        auto request_for = [&](const std::string &serial) {
            const std::string path = root.dir + "/request-" + serial + ".der";
            kesta_test::run_ok({"openssl", "ocsp", "-sha256", "-issuer", inter.pem, "-serial", serial, "-no_nonce",
                                "-reqout", path});
            return responder_url + "/" + escaped_base64(path);
        };
        auto lower_escapes = [](std::string text) {
            for (size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at + 1))
                text[at + 2] = char(std::tolower(static_cast<unsigned char>(text[at + 2])));
            return text;
        };
        issue("ocsp get", aia("OCSP", {request_for("0x5A5A01")}), inter, {"-set_serial", "0x5A5A01"});
        issue("ocsp get lower case", aia("OCSP", {lower_escapes(request_for("0x5A5A04"))}), inter,
              {"-set_serial", "0x5A5A04"});
        // A "%" without two hexadecimal digits spoils a ready request: the
        // location is posted to, and the web server answers (openssl ocsp
        // refuses such a path).
        const std::string spoilt = request_for("0x5A5A05").substr(responder_url.size() + 1) + "%4";
        issue("ocsp bad escape", aia("OCSP", {web + "/file/" + spoilt}), inter, {"-set_serial", "0x5A5A05"});
        issue("ocsp other request", aia("OCSP", {request_for("0x5A5A02")}), inter, {"-set_serial", "0x5A5A03"});
        issue("ocsp no nonce", aia("OCSP", {web + "/file/no-nonce.resp"}), inter);
        issue("ocsp other nonce", aia("OCSP", {web + "/file/other-nonce.resp"}), inter);
        issue("ocsp try later", aia("OCSP", {web + "/file/try-later.resp"}), inter);

        for (const char *name : {"crl revoked", "ldap then http", "not a crl then next"})
            pki.revoke(inter, leaf[name], "keyCompromise");
        const Bytes inter_crl = crl_der(pki.crl(inter));
        const Bytes root_crl = crl_der(pki.crl(root));

        // The web server's files.
        kesta_test::write_file(www + "/inter.der", inter.der());
        kesta_test::run_ok({"cp", inter.pem, www + "/inter.pem"});
        kesta_test::write_file(www + "/v1ca.der", v1ca.der());
        const Bytes bundle = bytes_of(kesta_test::run_ok(
            {"openssl", "crl2pkcs7", "-nocrl", "-certfile", inter.pem, "-certfile", v1ca.pem, "-outform", "DER"}));
        kesta_test::write_file(www + "/inter.p7c", bundle);
        kesta_test::write_file(www + "/inter.p7c.type", "application/pkcs7-mime");
        kesta_test::write_file(www + "/inter-params.p7c", bundle);
        kesta_test::write_file(www + "/inter-params.p7c.type", "application/pkcs7-mime; smime-type=certs-only");
        write_bundles();
        for (const char *name : {"inter.crl", "inter2.crl", "inter3.crl", "inter4.crl", "inter5.crl", "inter6.crl"})
            kesta_test::write_file(www + "/" + name, inter_crl);
        kesta_test::write_file(www + "/root.crl", root_crl);

        // The responder's index: good and revoked certificates of inter.
        index = root.dir + "/ocsp-index.txt";
        std::string lines;
        for (auto &[name, node] : leaf) {
            bool revoked = name == "ocsp revoked" || name == "ocsp no nonce";
            lines += std::string(revoked ? "R" : "V") + "\t301231000000Z\t" +
                     (revoked ? "241201101010Z,keyCompromise" : "") + "\t" + openssl_ca::serial_of(node) +
                     "\tunknown\t/CN=" + name + "\n";
        }
        kesta_test::write_file(index, lines);
        // Answers made offline: to requests without a nonce, and to a
        // request with a nonce of its own (not the one the object sends).
        for (auto [name, file, nonce] : {std::tuple{"ocsp no nonce", std::string("no-nonce.resp"), false},
                                         std::tuple{"ocsp other nonce", std::string("other-nonce.resp"), true},
                                         std::tuple{"ocsp bad escape", spoilt, false}}) {
            std::vector<std::string> req = {"openssl", "ocsp", "-issuer", inter.pem, "-cert", leaf[name].pem,
                                            "-reqout", root.dir + "/answer.req"};
            if (!nonce) req.push_back("-no_nonce");
            kesta_test::run_ok(req);
            kesta_test::run_ok({"openssl", "ocsp", "-index", index, "-rsigner", inter.pem, "-rkey", inter.key, "-CA",
                                inter.pem, "-ndays", "1", "-reqin", root.dir + "/answer.req", "-respout",
                                www + "/" + file});
        }
        kesta_test::write_file(www + "/try-later.resp", Bytes{0x30, 0x03, 0x0A, 0x01, 0x03});

        start_slapd(inter_crl);
        if (!missing.empty()) return;
        responder = std::make_unique<kesta_test::LocalServer>(
            std::vector<std::string>{"openssl", "ocsp", "-index", index, "-port", std::to_string(ocsp_port),
                                     "-rsigner", inter.pem, "-rkey", inter.key, "-CA", inter.pem, "-ndays", "1"},
            "ACCEPT");
        if (!responder->started()) {
            missing = "openssl ocsp did not start: " + responder->log();
            return;
        }
        const std::string root_index = root.dir + "/root-ocsp-index.txt";
        kesta_test::write_file(root_index, "R\t301231000000Z\t241201101010Z,keyCompromise\t" +
                                               openssl_ca::serial_of(inter) + "\tunknown\t/CN=Fetch Inter\n");
        root_responder = std::make_unique<kesta_test::LocalServer>(
            std::vector<std::string>{"openssl", "ocsp", "-index", root_index, "-port", std::to_string(root_ocsp_port),
                                     "-rsigner", root.pem, "-rkey", root.key, "-CA", root.pem, "-ndays", "1"},
            "ACCEPT");
        if (!root_responder->started()) missing = "openssl ocsp did not start: " + root_responder->log();
    }

    // 1,024 filler CA certificates (made with libcrypto, one key) in PEM
    // files of 256, and the bundles `openssl crl2pkcs7` makes of them. One
    // answer gives at most 256 certificates, one verification 1,024.
    static constexpr int kAnswerCerts = 256;
    void write_bundles()
    {
        EVP_PKEY *key = EVP_EC_gen("P-256");
        for (int file = 0; file < 4; ++file) {
            std::string pem;
            for (int i = 0; i < kAnswerCerts; ++i)
                pem += filler_ca(key, file * kAnswerCerts + i);
            const std::string name = www + "/fill" + std::to_string(file);
            kesta_test::write_file(name + ".pem", pem);
            write_bundle("fill" + std::to_string(file), {name + ".pem"});
        }
        EVP_PKEY_free(key);
        // fill0 holds 256: less one, then the intermediate is the 256th.
        std::string first = kesta_test::read_text(www + "/fill0.pem");
        const std::string end = "-----END CERTIFICATE-----\n";
        kesta_test::write_file(www + "/fill0-less.pem", first.substr(0, first.rfind(end, first.size() - end.size() - 1) + end.size()));
        write_bundle("edge", {www + "/fill0-less.pem", inter.pem});
        write_bundle("over", {www + "/fill0.pem", inter.pem});
    }

    void write_bundle(const std::string &name, const std::vector<std::string> &pems)
    {
        std::vector<std::string> command = {"openssl", "crl2pkcs7", "-nocrl", "-outform", "DER"};
        for (const std::string &pem : pems) command.insert(command.end(), {"-certfile", pem});
        kesta_test::write_file(www + "/" + name + ".p7c", bytes_of(kesta_test::run_ok(command)));
        kesta_test::write_file(www + "/" + name + ".p7c.type", "application/pkcs7-mime");
    }

    static std::string filler_ca(EVP_PKEY *key, int n)
    {
        X509 *x = X509_new();
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1000 + n);
        X509_NAME *name = X509_NAME_new();
        const std::string cn = "Filler " + std::to_string(n);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(cn.c_str()), -1,
                                   -1, 0);
        X509_set_subject_name(x, name);
        X509_set_issuer_name(x, name);
        X509_NAME_free(name);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 86400);
        X509_set_pubkey(x, key);
        X509_sign(x, key, EVP_sha256());
        BIO *bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, x);
        char *data = nullptr;
        const long length = BIO_get_mem_data(bio, &data);
        std::string out(data, size_t(length));
        BIO_free(bio);
        X509_free(x);
        return out;
    }

    void start_slapd(const Bytes &inter_crl)
    {
        const std::string dir = root.dir + "/slapd";
        kesta_test::run_ok({"mkdir", "-p", dir + "/db"});
        auto file = [&](const std::string &name, const Bytes &bytes) {
            kesta_test::write_file(dir + "/" + name, bytes);
            return "< file://" + dir + "/" + name;
        };
        auto entry = [](const std::string &cn, const std::string &attributes) {
            return "dn: cn=" + cn + ",o=test\nobjectClass: applicationProcess\nobjectClass: certificationAuthority\n"
                   "cn: " + cn + "\n" + attributes + "\n";
        };
        const std::string inter_der = dir + "/inter.der";
        kesta_test::write_file(inter_der, inter.der());
        // Every certification authority entry must hold a certificate and both CRLs.
        const std::string root_ca = "cACertificate;binary:" + file("root.der", root.der()) + "\n";
        const std::string crls = "certificateRevocationList;binary:" + file("inter.crl", inter_crl) +
                                 "\nauthorityRevocationList;binary:" + file("inter.arl", inter_crl) + "\n";
        kesta_test::write_file(dir + "/slapd.conf", "include /etc/ldap/schema/core.schema\n"
                                                    "modulepath /usr/lib/ldap\nmoduleload back_mdb\n"
                                                    "pidfile " + dir + "/slapd.pid\n"
                                                    "database mdb\nmaxsize 104857600\nsuffix \"o=test\"\n"
                                                    "rootdn \"cn=admin,o=test\"\nrootpw secret\n"
                                                    "directory " + dir + "/db\n");
        kesta_test::write_file(
            dir + "/base.ldif",
            "dn: o=test\nobjectClass: organization\no: test\n\n" +
                entry("Fetch Inter", "cACertificate;binary:" + file("inter.der", inter.der()) + "\n" + crls) +
                entry("Pair By", root_ca + crls + "crossCertificatePair;binary:" +
                                     file("pair-by.der", cert_pair("", inter_der)) + "\n") +
                entry("Pair To", root_ca + crls + "crossCertificatePair;binary:" +
                                     file("pair-to.der", cert_pair(inter_der, "")) + "\n"));
        std::string out;
        if (kesta_test::run({"slapadd", "-f", dir + "/slapd.conf", "-l", dir + "/base.ldif"}, &out) != 0) {
            missing = "slapadd failed: " + out;
            return;
        }
        slapd = std::make_unique<kesta_test::LocalServer>(
            std::vector<std::string>{"slapd", "-f", dir + "/slapd.conf", "-h", directory, "-d", "256"},
            "slapd starting");
        if (!slapd->started()) missing = "slapd did not start: " + slapd->log();
    }

    // The HTTP server's requests since the last call, as "METHOD PATH" lines.
    std::string take_requests()
    {
        std::string log = kesta_test::read_text(www + "/requests.log");
        kesta_test::write_file(www + "/requests.log", "");
        return log;
    }
};

World *world;

struct CertFree {
    void operator()(KESTA_PKI_CERT *c) const { kesta_cert_free(c); }
};
using Cert = std::unique_ptr<KESTA_PKI_CERT, CertFree>;
struct VerifierFree {
    void operator()(KESTA_PKI_CERT_VERIFIER *v) const { KestaPKICertFreeVerify(v); }
};
using Verifier = std::unique_ptr<KESTA_PKI_CERT_VERIFIER, VerifierFree>;

struct Outcome {
    int32_t result = -99;
    int32_t status = -99;
    int32_t reason = -99;
    int32_t path_length = -1;  // certificates of the chosen path, anchor included
};

// A new object holding the root and `cas`, with these options.
Verifier new_verifier(int32_t options, const std::vector<const Node *> &cas = {})
{
    Verifier verifier(KestaPKICertNewVerify());
    EXPECT_NE(verifier, nullptr);
    if (!verifier) return verifier;
    Cert root(openssl_ca::cert_of(world->root));
    EXPECT_EQ(KestaPKICertVerifyAddRootCert(verifier.get(), root.get()), 1);
    for (const Node *ca : cas) {
        Cert c(openssl_ca::cert_of(*ca));
        EXPECT_EQ(KestaPKICertVerifyAddCACert(verifier.get(), c.get()), 1);
    }
    EXPECT_EQ(KestaPKICertVerifySetOption(verifier.get(), options), 1);
    return verifier;
}

Outcome verify_with(KESTA_PKI_CERT_VERIFIER *verifier, const Node &node)
{
    Outcome o;
    if (!verifier) return o;
    Cert cert(openssl_ca::cert_of(node));
    KESTA_PKI_REVOKED_CERT *record = nullptr;
    o.result = KestaPKICertVerify(verifier, cert.get(), &o.status, &record);
    if (record) o.reason = KestaPKICertGetRevokedCertRevokedReason(record);
    KestaPKICertFreeRevokedCert(record);
    KESTA_PKI_CERT **path = nullptr;
    int32_t count = 0;
    if (KestaPKICertVerifyGetCertPath(verifier, &path, &count) == 1) {
        o.path_length = count;
        KestaPKICertFreeCertPath(path, count);
    }
    return o;
}

// One verification of `node` by a new object.
Outcome verify(const Node &node, int32_t options, const std::vector<const Node *> &cas = {})
{
    Verifier verifier = new_verifier(options, cas);
    return verify_with(verifier.get(), node);
}

class VerifierFetch : public ::testing::Test {
protected:
    static void SetUpTestSuite() { world = new World; }
    static void TearDownTestSuite()
    {
        delete world;
        world = nullptr;
    }
    void SetUp() override
    {
        if (!world->missing.empty()) GTEST_FAIL() << world->missing;
        kesta_reg_deletekey(KESTA_HKEY_LOCAL_MACHINE, KESTA_URL_SETTINGS_KEY);
        world->take_requests();
    }
    void TearDown() override { kesta_reg_deletekey(KESTA_HKEY_LOCAL_MACHINE, KESTA_URL_SETTINGS_KEY); }
};

constexpr int32_t kFetchIssuers = 0x20, kStrictCa = 0x01, kExactChain = 0x02, kRevocation = 0x48,
                  kWholeChain = 0x10;

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST_F(VerifierFetch, IssuersFromCaIssuersLocations)
{
    struct Case {
        const char *leaf;
        int32_t options;
        int32_t result;
        const char *requests;  // what the web server saw
    } cases[] = {
        {"der", kFetchIssuers, 1, "GET /len/inter.der\n"},
        {"der", 0, -12, ""},
        {"pem", kFetchIssuers, 1, "GET /len/inter.pem\n"},
        {"chunked", kFetchIssuers, 1, "GET /chunked/inter.der\n"},
        // A bundle by its bare media type; with parameters it is read as
        // one certificate, which it is not.
        {"p7c", kFetchIssuers, 1, "GET /len/inter.p7c\n"},
        {"p7c params", kFetchIssuers, -12, "GET /len/inter-params.p7c\n"},
        // Only http, https, ldap and ldaps are fetched, in any case.
        {"other schemes", kFetchIssuers, -12, ""},
        {"HTTP capitals", kFetchIssuers, 1, "GET /len/inter.der\n"},
        {"LDAP capitals", kFetchIssuers, 1, ""},
        {"ldap ca", kFetchIssuers, 1, ""},
        // A version 1 issuer never passes the CA test.
        {"under v1", kFetchIssuers, -12, "GET /len/v1ca.der\n"},
        {"under v1", kFetchIssuers | kStrictCa, -12, "GET /len/v1ca.der\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.leaf) + " with options " + std::to_string(c.options));
        Outcome o = verify(world->leaf.at(c.leaf), c.options);
        EXPECT_EQ(o.result, c.result);
        if (c.result == 1) {
            EXPECT_EQ(o.path_length, 3);
        }
        EXPECT_EQ(world->take_requests(), c.requests);
    }
}

TEST_F(VerifierFetch, IssuersOverTlsOnlyFromAServerTheSettingsTrust)
{
    EXPECT_EQ(verify(world->leaf.at("https"), kFetchIssuers).result, -12);
    kesta_regkey *key = nullptr;
    ASSERT_EQ(kesta_reg_openkey(KESTA_HKEY_LOCAL_MACHINE, KESTA_URL_SETTINGS_KEY, 1, &key), KESTA_REG_OK);
    const std::string ca_file = world->root.pem;
    EXPECT_EQ(kesta_reg_setvalue(key, "CAFile", KESTA_REG_SZ, reinterpret_cast<const unsigned char *>(ca_file.c_str()),
                                 int32_t(ca_file.size() + 1)),
              KESTA_REG_OK);
    kesta_reg_closekey(key);
    EXPECT_EQ(verify(world->leaf.at("https"), kFetchIssuers).result, 1);
    EXPECT_EQ(world->take_requests(), "GET /len/inter.der\n");
}

TEST_F(VerifierFetch, CertificatePairsAddEachCertificateTheyHold)
{
    // With the chain held exactly, a path counts only when the object holds
    // one CA certificate: the pair gave the intermediate and nothing else.
    for (const char *name : {"pair by", "pair to"}) {
        SCOPED_TRACE(name);
        Outcome o = verify(world->leaf.at(name), kFetchIssuers | kExactChain);
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.path_length, 3);
    }
}

TEST_F(VerifierFetch, IssuersThatNameEverNewIssuersEndTheFetching)
{
    // Every issuer the server hands out names a further new one; each is a
    // CA certificate the object keeps and then fetches the issuer of. A
    // verification that does not end fails the test instead of hanging it.
    std::signal(SIGALRM, [](int) {
        static const char kText[] = "the verification did not end within 60 s\n";
        (void)!write(2, kText, sizeof kText - 1);
        _exit(1);
    });
    // The bound holds per verification: the same object fetches again.
    Verifier verifier = new_verifier(kFetchIssuers);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        alarm(60);
        Outcome o = verify_with(verifier.get(), world->leaf.at("loop"));
        alarm(0);
        EXPECT_EQ(o.result, -12);
        const size_t requests = count_of(world->take_requests(), "GET /loop/");
        EXPECT_GT(requests, 2u) << "issuers added during the loop are reached";
        EXPECT_LE(requests, 64u);
    }
}

TEST_F(VerifierFetch, FetchedBundlesAddABoundedNumberOfCertificates)
{
    // The intermediate as the last certificate a bundle may give is found;
    // one further on, or after four full bundles, it is never added and no
    // path is built. Every location is still asked.
    struct Case {
        const char *leaf;
        int32_t result;
        size_t requests;
    } cases[] = {
        {"bundle edge", 1, 1},
        {"bundle over", -12, 1},
        {"bundles over", -12, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.leaf);
        Outcome o = verify(world->leaf.at(c.leaf), kFetchIssuers);
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(count_of(world->take_requests(), "GET /len/"), c.requests);
    }
    // The bound is per verification: an object that holds the intermediate
    // already verifies whatever the fetches gave.
    Outcome held = verify(world->leaf.at("bundles over"), kFetchIssuers, {&world->inter});
    EXPECT_EQ(held.result, 1);
}

TEST_F(VerifierFetch, BodiesAreBoundedByTheLimitOfTheirKind)
{
    const Node &crl_revoked = world->leaf.at("crl revoked");
    // Certificates, bundles and OCSP answers by "MaxResponseSize".
    set_limit("MaxResponseSize", 100);
    EXPECT_EQ(verify(world->leaf.at("der"), kFetchIssuers).result, -12);
    EXPECT_EQ(verify(world->leaf.at("p7c"), kFetchIssuers).result, -12);
    EXPECT_EQ(verify(world->leaf.at("ldap ca"), kFetchIssuers).result, -12);
    EXPECT_EQ(verify(world->leaf.at("ocsp good"), kRevocation, {&world->inter}).result, -29);
    // CRLs by "MaxCRLSize", whatever the other limit says, over HTTP and LDAP.
    for (const char *name : {"crl revoked", "ldap arl"}) {
        SCOPED_TRACE(name);
        Outcome bigger = verify(world->leaf.at(name), kRevocation, {&world->inter});
        EXPECT_EQ(bigger.result, 1);
        EXPECT_EQ(bigger.status, std::string(name) == "ldap arl" ? 1 : 0);
    }
    set_limit("MaxResponseSize", 0);
    set_limit("MaxCRLSize", 100);
    EXPECT_EQ(verify(crl_revoked, kRevocation, {&world->inter}).result, -29);
    EXPECT_EQ(verify(world->leaf.at("ldap arl"), kRevocation, {&world->inter}).result, -29);
    EXPECT_EQ(verify(world->leaf.at("der"), kFetchIssuers).result, 1);
}

TEST_F(VerifierFetch, CrlsFromDistributionPoints)
{
    struct Case {
        const char *leaf;
        int32_t result;
        int32_t status;
        const char *requests;
    } cases[] = {
        {"crl good", 1, 1, "GET /len/inter.crl\n"},
        {"crl revoked", 1, 0, "GET /len/inter.crl\n"},
        // The LDAP URI yields the CRL: the HTTP URI after it is not asked.
        {"ldap then http", 1, 0, ""},
        {"ldap arl", 1, 1, ""},
        {"empty ldap then http", 1, 1, "GET /len/inter3.crl\n"},
        // A body that is no CRL: the next URI of the point is tried.
        {"not a crl then next", 1, 0, "GET /len/inter.der\nGET /len/inter4.crl\n"},
        // freshestCRL is looked at after the distribution points, never alone.
        {"freshest too", 1, 1, "GET /len/inter.crl\nGET /len/inter6.crl\n"},
        {"freshest only", -29, -99, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.leaf);
        Outcome o = verify(world->leaf.at(c.leaf), kRevocation, {&world->inter});
        EXPECT_EQ(o.result, c.result);
        if (c.result == 1) {
            EXPECT_EQ(o.status, c.status);
        }
        if (o.status == 0) {
            EXPECT_EQ(o.reason, 1);  // keyCompromise
        }
        EXPECT_EQ(world->take_requests(), c.requests);
    }
    // Without the fetch option nothing is asked.
    EXPECT_EQ(verify(world->leaf.at("crl good"), 0x08, {&world->inter}).result, -29);
    EXPECT_EQ(world->take_requests(), "");
}

TEST_F(VerifierFetch, WholeChainFetchesForTheCaCertificatesToo)
{
    // The intermediate's OCSP request names the root, its issuer and the
    // path's trust anchor; the root's responder finds it revoked.
    const std::string before = world->root_responder->log();
    Outcome o = verify(world->leaf.at("crl good"), kRevocation | kWholeChain, {&world->inter});
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.status, -2);
    EXPECT_EQ(o.reason, 1);
    EXPECT_EQ(count_of(world->root_responder->log().substr(before.size()), "1st line: POST /"), 1u);
    EXPECT_EQ(world->take_requests(), "GET /len/inter.crl\nGET /len/root.crl\n");
    // Without the whole chain only the certificate's own locations are asked.
    Outcome alone = verify(world->leaf.at("crl good"), kRevocation, {&world->inter});
    EXPECT_EQ(alone.result, 1);
    EXPECT_EQ(alone.status, 1);
    EXPECT_EQ(world->take_requests(), "GET /len/inter.crl\n");
}


TEST_F(VerifierFetch, OcspAnswers)
{
    // The responder logs the first line of every request it gets: only a
    // location that holds a request for this very certificate is asked by
    // GET. The answers on the web server were made offline by the
    // responder for requests of their own.
    enum Asked { kResponderPost, kResponderGet, kWebPost };
    struct Case {
        const char *leaf;
        int32_t result;
        int32_t status;
        Asked asked;
    } cases[] = {
        {"ocsp good", 1, 1, kResponderPost},
        {"ocsp revoked", 1, 0, kResponderPost},
        {"ocsp slash", 1, 1, kResponderPost},
        {"ocsp other request", 1, 1, kResponderPost},
        {"ocsp get", 1, 1, kResponderGet},
        {"ocsp get lower case", 1, 1, kResponderGet},
        {"ocsp bad escape", 1, 1, kWebPost},
        // No nonce in the answer to a request with one: taken.
        {"ocsp no nonce", 1, 0, kWebPost},
        // A nonce that is not the one sent: dropped.
        {"ocsp other nonce", -29, -99, kWebPost},
        // tryLater: dropped.
        {"ocsp try later", -29, -99, kWebPost},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.leaf);
        const std::string before = world->responder->log();
        Outcome o = verify(world->leaf.at(c.leaf), kRevocation, {&world->inter});
        EXPECT_EQ(o.result, c.result);
        if (c.result == 1) {
            EXPECT_EQ(o.status, c.status);
        }
        if (o.status == 0) {
            EXPECT_EQ(o.reason, 1);
        }
        const std::string seen = world->responder->log().substr(before.size());
        EXPECT_EQ(count_of(seen, "1st line: GET /"), c.asked == kResponderGet ? 1u : 0u) << seen;
        EXPECT_EQ(count_of(seen, "1st line: POST /"), c.asked == kResponderPost ? 1u : 0u) << seen;
        EXPECT_EQ(count_of(world->take_requests(), "POST /file/"), c.asked == kWebPost ? 1u : 0u);
    }
}

}  // namespace
