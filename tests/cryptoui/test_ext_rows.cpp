// The viewer's extension rows of certificates and CRLs that the openssl tool
// makes from configurations carrying every standard extension and raw
// values for the private, national and Netscape ones. Expected texts are
// written from the rows' rules (labels are the resource module's texts) and
// compared with what `openssl x509 -text` and `openssl crl -text` print
// where both show the same value. Malformed values (wrong type, truncated,
// over-long) of every listed extension give the raw row, the hex row or no
// row, never a crash. Three extension-rich certificates are grabbed in the
// viewer.
#include "cert_viewer.h"
#include "field_builders.h"
#include "resources.h"
#include "ui_text.h"

#include "support/peer.h"
#include "support/qt_support.h"

#include <kesta/cert.h>
#include <kesta/device.h>

#include <QComboBox>
#include <QPlainTextEdit>
#include <QString>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <regex>

namespace {

using namespace kesta::ui;
using kesta_test::Bytes;

// The English (1033) resource text of an id; every label in the expected rows is built from these.
std::string S(int id) { return uitest::text_1033(id); }
// The rows hold UTF-16; expectations are UTF-8. QString converts both ways.
std::string U8(const std::u16string &text) { return QString::fromStdU16String(text).toStdString(); }
std::u16string U16(const std::string &utf8) { return QString::fromStdString(utf8).toStdU16String(); }
// The detail pane's lines of a text (the shared layout, tested on its own).
std::string laid_out(const std::string &text)
{
    // LayOutDetailText rewrites the detail text in place. Expected details are joined with plain
    // "\r\n" and passed through it, so these tests follow the shared layout without restating its
    // rules.
    std::u16string wide = U16(text);
    LayOutDetailText(wide);
    return U8(wide);
}

using RowsByOid = std::map<std::string, CertFieldRows>;

// Takes ownership of the list: frees each extension, its identifier and finally the list. Each
// identifier gets a key even when BuildExtensionRows adds nothing, which is how the NoRow cases
// are told apart from missing extensions.
RowsByOid rows_of_exts(kesta_cert_exts *exts)
{
    RowsByOid out;
    for (int32_t i = 0; i < kesta_cert_exts_getitemcount(exts); ++i) {
        kesta_cert_ext *ext = kesta_cert_exts_getitem(exts, i);
        char *oid = kesta_cert_ext_getextid(ext);
        // A repeated identifier would append to the same vector, and row() would then fail its
        // one-row check.
        BuildExtensionRows(out[oid], ext);
        KestaPKICryptoFreeMemory(oid);
        kesta_cert_ext_free(ext);
    }
    kesta_cert_exts_free(exts);
    return out;
}

// An identifier longer than any fixed buffer of a text: 1.2 and sixty arcs
// of 2^64 - 1 (1,262 characters).
#define ARC "18446744073709551615"
// Ten arcs of 2^64 - 1, each with its leading dot; LONG_OID repeats this six times after "1.2".
#define ARCS10 "." ARC "." ARC "." ARC "." ARC "." ARC "." ARC "." ARC "." ARC "." ARC "." ARC
#define LONG_OID "1.2" ARCS10 ARCS10 ARCS10 ARCS10 ARCS10 ARCS10

// The configurations: one section "ext" of extensions for req -x509.
const char *kHeader = "[req]\ndistinguished_name = dn\n[dn]\n";

// Used as the "ext" section of req -x509. The GUID otherName has 16 bytes and the one of type
// 1.2.3 is unlisted; the first distribution point has a full name, reasons and a CRL issuer, the
// second a name relative to the issuer.
const char *kEndEntity = R"([ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyCertSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always, issuer:always
subjectAltName = @san
issuerAltName = DNS:issuer.example
extendedKeyUsage = serverAuth, clientAuth, 1.2.3.4
authorityInfoAccess = OCSP;URI:http://ocsp.example/, caIssuers;URI:http://ca.example/ca.crt, 1.3.6.1.5.5.7.48.4;URI:http://x.example/
subjectInfoAccess = caRepository;URI:http://repo.example/
crlDistributionPoints = dp1, dp2
freshestCRL = URI:http://delta.example/d.crl
[san]
otherName.1 = 1.3.6.1.4.1.311.20.2.3;UTF8:user@example.com
otherName.2 = 1.3.6.1.4.1.311.25.1;FORMAT:HEX,OCT:000102030405060708090A0B0C0D0E0F
otherName.3 = 1.2.3;UTF8:x
DNS.1 = a.example
email.1 = a@example.com
URI.1 = http://a.example/
IP.1 = 192.0.2.1
IP.2 = 2001:db8::1
RID.1 = 1.2.3.4.5
dirName.1 = dir_sect
[dir_sect]
C = CN
O = Example Org
[dp1]
fullname = URI:http://crl.example/a.crl
reasons = keyCompromise, superseded
CRLissuer = dirName:issuer_sect
[dp2]
relativename = rel_sect
[rel_sect]
CN = part
[issuer_sect]
CN = CRL Issuer
)";

const char *kAuthority = R"([ext]
basicConstraints = critical, CA:TRUE, pathlen:10
certificatePolicies = @pol1, 2.5.29.32.0
policyMappings = 1.2.3.1:1.2.3.2, 1.2.3.3:1.2.3.4
policyConstraints = requireExplicitPolicy:0, inhibitPolicyMapping:3
inhibitAnyPolicy = 5
nameConstraints = critical, permitted;DNS:.example.com, permitted;IP:10.0.0.0/255.0.0.0, permitted;dirName:nc_dir, excluded;IP:2001:db8::/ffff:ffff::, excluded;email:.bad.example
2.5.29.16 = ASN1:SEQUENCE:pkup
[pkup]
notBefore = IMP:0,GENTIME:20260101000000Z
notAfter = IMP:1,GENTIME:20310630235959Z
[nc_dir]
O = Example Org
[pol1]
policyIdentifier = 1.2.3.5
CPS.1 = http://cps.example/cps.html
userNotice.1 = @notice
[notice]
explicitText = Explicit notice text
organization = Example Org
noticeNumbers = 1, 300
)";

const char *kPrivate = R"([ext]
subjectKeyIdentifier = none
nsCertType = client, server, objsign
nsComment = "Example comment"
nsBaseUrl = http://base.example/
nsRevocationUrl = http://rev.example/
nsCaRevocationUrl = http://carev.example/
nsRenewalUrl = http://renew.example/
nsCaPolicyUrl = http://policy.example/
nsSslServerName = server.example
1.3.6.1.4.1.32473.1.12.1 = ASN1:SEQUENCE:thumbs
1.3.6.1.4.1.32473.1.12.2 = ASN1:UTF8String:private two
1.3.6.1.4.1.32473.1.12.3 = critical, ASN1:UTF8String:private three
1.3.6.1.4.1.32473.1.12.4 = ASN1:UTF8String:private four
1.3.6.1.4.1.32473.1.12.6 = ASN1:UTF8String:private six
1.3.6.1.4.1.32473.1.12.5 = ASN1:FORMAT:HEX,OCTETSTRING:6F637465742074657874
1.3.6.1.4.1.32473.1.12.11 = ASN1:UTF8String:private eleven
1.3.6.1.4.1.32473.1.13.1 = ASN1:UTF8String:private 13.1
1.3.6.1.4.1.32473.1002.2 = ASN1:UTF8String:private 1002.2
2.16.156.190377 = ASN1:FORMAT:UTF8,UTF8String:国家扩展
1.2.86.11.7.3 = ASN1:UTF8String:national 2
1.2.86.21.1.1 = critical, ASN1:UTF8String:national 3
1.2.156.10260.4.1.1 = DER:8103616263
1.2.156.10260.4.1.2 = ASN1:PRINTABLESTRING:Insurance 1
1.2.156.10260.4.1.3 = ASN1:PRINTABLESTRING:Registration 2
1.2.156.10260.4.1.4 = ASN1:PRINTABLESTRING:Org 3
1.2.156.10260.4.1.5 = ASN1:PRINTABLESTRING:Tax 4
2.5.29.29 = ASN1:SEQUENCE:cert_issuer
1.2.3.4 = DER:0102
1.2.3.5 = critical, DER:0102
2.5.29.350 = DER:0102
2.5.29.3 = DER:0102
[cert_issuer]
n1 = IMP:2,IA5STRING:a.example
n2 = IMP:2,IA5STRING:b.example
[thumbs]
d1 = SEQUENCE:sha1_null
d2 = SEQUENCE:sha256_absent
d3 = SEQUENCE:other_hash
[sha1_null]
alg = SEQUENCE:sha1_alg
digest = FORMAT:HEX,OCTETSTRING:000102030405060708090A0B0C0D0E0F10111213
[sha1_alg]
oid = OID:1.3.14.3.2.26
params = NULL
[sha256_absent]
alg = SEQUENCE:sha256_alg
digest = FORMAT:HEX,OCTETSTRING:AABB
[sha256_alg]
oid = OID:2.16.840.1.101.3.4.2.1
[other_hash]
alg = SEQUENCE:other_alg
digest = FORMAT:HEX,OCTETSTRING:01
[other_alg]
oid = OID:)" LONG_OID R"(
)";

// The CA of the CRLs and its revocations.
const char *kCaConfig = R"([ca]
default_ca = myca
[myca]
dir = .
database = index.txt
new_certs_dir = .
certificate = ca.pem
private_key = key.pem
serial = serial
crlnumber = crlnumber
default_md = sha256
default_crl_days = 30
policy = pol_any
[pol_any]
commonName = supplied
[crl_ext]
issuingDistributionPoint = critical, @idp
[delta_ext]
deltaCRL = critical, ASN1:INTEGER:7
[idp]
fullname = URI:http://crl.example/a.crl
onlysomereasons = keyCompromise, CACompromise
onlyuser = TRUE
)";

// One certificate as DER bytes plus openssl's text dump of it.
struct Made {
    Bytes der;
    std::string text;  // openssl's -text
};

class ExtRows : public ::testing::Test {
protected:
    // Runs once for the suite: the English module and one EC P-256 key in a temporary folder that
    // every certificate and the CRL CA sign with.
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(LoadResourceModule(KESTA_UI_RES_DIR "/kesta_crypto_ui_res_1033.rcc"));
        dir_ = new std::string(kesta_test::temp_dir());
        kesta_test::run_ok({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                            *dir_ + "/key.pem"});
    }
    static void TearDownTestSuite()
    {
        UnloadResourceModule();
        delete dir_;
    }

    // A self-signed certificate with the extensions of the configuration.
    static Made make_cert(const std::string &name, const std::string &extensions, const std::string &serial = "0x1F")
    {
        // The files are named after name. make_cert with the same name (end_entity, good)
        // overwrites the earlier files, which is fine since each result is read before the next
        // call.
        const std::string base = *dir_ + "/" + name;
        kesta_test::write_file(base + ".cnf", std::string(kHeader) + extensions);
        // The default serial 0x1F shows up as "1F" in the authority key identifier row.
        kesta_test::run_ok({"openssl", "req", "-x509", "-new", "-key", *dir_ + "/key.pem", "-subj", "/CN=Ext test",
                            "-days", "30", "-set_serial", serial, "-config", base + ".cnf", "-extensions", "ext",
                            "-outform", "DER", "-out", base + ".der"});
        Made made{kesta_test::read_file(base + ".der"), {}};
        made.text = kesta_test::run_ok({"openssl", "x509", "-inform", "DER", "-in", base + ".der", "-noout", "-text"});
        return made;
    }

    static RowsByOid cert_rows(const Bytes &der)
    {
        // On a parse failure the failure is recorded and an empty map is returned, so each later
        // row() lookup reports its identifier.
        KESTA_PKI_CERT *cert = KestaPKICertNewCert(der.data(), int32_t(der.size()));
        EXPECT_NE(cert, nullptr);
        if (!cert) return {};
        RowsByOid rows = rows_of_exts(kesta_cert_getexts(cert));
        KestaPKICertFreeCert(cert);
        return rows;
    }

    // The only row of an extension.
    static const CertFieldRow &row(const RowsByOid &rows, const std::string &oid)
    {
        // A shared empty row lets expect_row still run and report its fields when the extension is
        // missing or has no row.
        static const CertFieldRow none{};
        auto it = rows.find(oid);
        EXPECT_TRUE(it != rows.end()) << oid;
        if (it == rows.end()) return none;
        // Every extension checked here must give exactly one row.
        EXPECT_EQ(it->second.size(), 1u) << oid;
        return it->second.empty() ? none : it->second.front();
    }

    // Compares all five fields of the row; what tags every failure message.
    static void expect_row(const CertFieldRow &r, uint32_t error, uint32_t category, const std::string &name,
                           const std::string &value, const std::string &detail, const std::string &what)
    {
        EXPECT_EQ(r.error, error) << what;
        EXPECT_EQ(r.category, category) << what;
        EXPECT_EQ(U8(r.name), name) << what;
        EXPECT_EQ(U8(r.value), value) << what;
        EXPECT_EQ(U8(r.detail), detail) << what;
    }

    // openssl's hex "AB:CD:.." as our spaced pairs "AB CD ..".
    static std::string openssl_hex(const std::string &text, const std::string &after)
    {
        std::smatch m;
        // The hex group is taken from the first match after the given prefix. With no match the
        // test fails and "" is returned.
        EXPECT_TRUE(std::regex_search(text, m, std::regex(after + "([0-9A-F:]+)"))) << after;
        std::string hex = m.size() > 1 ? m[1].str() : "";
        // Colons become spaces, so "AB:CD" turns into "AB CD", the rows' spacing.
        for (char &c : hex)
            if (c == ':') c = ' ';
        return hex;
    }

    static std::string *dir_;
};

std::string *ExtRows::dir_ = nullptr;

TEST_F(ExtRows, KeyIdentifiersNamesAndKeyUsage)
{
    Made made = make_cert("end_entity", kEndEntity);
    RowsByOid rows = cert_rows(made.der);

    // Category 6 for extensions marked critical in the configuration, 2 otherwise. The value joins
    // parts with ", ", and the detail puts each part on its own CRLF-ended line.
    expect_row(row(rows, "2.5.29.19"), 0, 6, S(247), S(250) + ", " + S(248) + S(251),
               S(250) + "\r\n" + S(248) + S(251) + "\r\n", "basic constraints");
    // Two key usage bits; the value and the detail are identical.
    expect_row(row(rows, "2.5.29.15"), 0, 6, S(221), S(222) + ", " + S(227), S(222) + ", " + S(227), "key usage");

    // The key identifier as openssl prints it, in pairs.
    const std::string key_id = openssl_hex(made.text, "Subject Key Identifier: \n +");
    // A 20-byte identifier as spaced pairs: 20 × 2 digits + 19 spaces = 59.
    ASSERT_EQ(key_id.size(), 59u);
    // The detail is the value plus one trailing space.
    expect_row(row(rows, "2.5.29.14"), 0, 2, S(220), key_id, key_id + " ", "subject key identifier");

    // keyid, the issuer's directory name and its serial 1F.
    EXPECT_EQ(openssl_hex(made.text, "keyid:"), key_id);
    EXPECT_NE(made.text.find("DirName:/CN=Ext test"), std::string::npos);
    EXPECT_NE(made.text.find("serial:1F"), std::string::npos);
    // Label 214 for a directory name, then the CN label 171 with its text.
    const std::string issuer = S(214) + " " + S(171) + " = Ext test";
    // The value joins key id and issuer with "; " and the serial with ", ". The detail puts each
    // label on its own line with its data on the next, then lays the whole out.
    expect_row(row(rows, "2.5.29.35"), 0, 2, S(207),
               S(208) + key_id + "; " + S(209) + issuer + ", " + S(219) + "1F",
               laid_out(S(208) + key_id + "\r\n" + S(209) + "\r\n" + issuer + "\r\n" + S(219) + "\r\n1F\r\n"),
               "authority key identifier");

    // Every kind of name the configuration gives; the otherName of an
    // unlisted type shows the hex of its value's encoding (UTF8String x).
    const std::vector<std::string> names = {
        S(211) + S(396) + "=user@example.com\r\n",
        S(211) + S(397) + "={00010203-0405-0607-0809-0A0B0C0D0E0F}\r\n",
        S(211) + S(398) + "(1.2.3)=0C0178\r\n",
        S(213) + "a.example\r\n",
        S(212) + "a@example.com\r\n",
        S(216) + "http://a.example/\r\n",
        S(217) + "192.0.2.1\r\n",
        S(217) + "2001:0DB8:0000:0000:0000:0000:0000:0001\r\n",
        S(218) + "1.2.3.4.5\r\n",
        S(214) + " " + S(173) + " = CN, " + S(177) + " = Example Org",
    };
    std::string value, detail;
    for (const std::string &name : names) {
        // ", " between names in the value; in the detail every name gets a further CRLF, so names
        // that already end in CRLF are followed by an empty line.
        value += (value.empty() ? "" : ", ") + name;
        detail += name + "\r\n";
    }
    // Only the name forms both tools print alike are compared with openssl's text.
    for (const char *shown : {"UPN::user@example.com", "DNS:a.example", "email:a@example.com", "URI:http://a.example/",
                              "IP Address:192.0.2.1", "Registered ID:1.2.3.4.5", "DirName:/C=CN/O=Example Org"})
        EXPECT_NE(made.text.find(shown), std::string::npos) << shown;
    expect_row(row(rows, "2.5.29.17"), 0, 2, S(241), value, laid_out(detail), "subject alternative name");
    // A single DNS name: the value is the name with its CRLF, and the detail adds one more.
    expect_row(row(rows, "2.5.29.18"), 0, 2, S(242), S(213) + "issuer.example\r\n",
               S(213) + "issuer.example\r\n\r\n", "issuer alternative name");
}

TEST_F(ExtRows, KeyPurposesAccessAndDistributionPoints)
{
    Made made = make_cert("end_entity", kEndEntity);
    RowsByOid rows = cert_rows(made.der);

    // An unlisted purpose is shown in fixed English text, not a resource label.
    const std::string unknown_purpose = "Unknown Key Usage Purpose: 1.2.3.4\r\n";
    EXPECT_NE(made.text.find("TLS Web Server Authentication, TLS Web Client Authentication, 1.2.3.4"),
              std::string::npos);
    expect_row(row(rows, "2.5.29.37"), 0, 2, S(261), S(263) + ", " + S(264) + ", " + unknown_purpose,
               laid_out(S(263) + "\r\n" + S(264) + "\r\n" + unknown_purpose + "\r\n"), "extended key usage");

    // One access description: its number, method, location label and URI, indented by tabs. Some
    // lines end in "\r\n " and the entry ends in an empty line.
    auto access = [](size_t n, const std::string &method, const std::string &uri) {
        return "[" + std::to_string(n) + "]" + S(349) + " \r\n" + "\t" + S(289) + method + "\r\n " + "\t\t" + S(294) +
               "\r\n " + "\t\t\t" + S(216) + uri + "\r\n" + "\r\n ";
    };
    const std::vector<std::string> aia = {access(1, S(290), "http://ocsp.example/"),
                                          access(2, S(291), "http://ca.example/ca.crt"),
                                          access(3, "Unknown(1.3.6.1.5.5.7.48.4)\r\n", "http://x.example/")};
    expect_row(row(rows, "1.3.6.1.5.5.7.1.1"), 0, 2, S(287), aia[0] + ", " + aia[1] + ", " + aia[2],
               laid_out(aia[0] + "\r\n" + aia[1] + "\r\n" + aia[2] + "\r\n"), "authority information access");
    const std::string sia = access(1, S(292), "http://repo.example/");
    expect_row(row(rows, "1.3.6.1.5.5.7.1.11"), 0, 2, S(288), sia, laid_out(sia + "\r\n"),
               "subject information access");

    // A point with a full name, reasons and a CRL issuer; one with a name
    // relative to the issuer.
    const std::string point1 = "[1]" + S(347) + " \r\n" + "\t" + S(271) + " \r\n" + "\t\t" + S(274) + " \r\n" +
                               "\t\t\t" + S(216) + "http://crl.example/a.crl\r\n" + " \r\n" + "\t" + S(273) +
                               " \r\n" + "\t\t" + S(278) + ", " + S(281) + " \r\n\r\n" + "\t" + S(272) + " \r\n" +
                               "\t\t" + S(214) + " " + S(171) + " = CRL Issuer";
    const std::string point2 =
        "[2]" + S(347) + " \r\n" + "\t" + S(271) + " \r\n" + "\t\t" + S(275) + "\r\n" + "\t\t\t" + S(171) + " = part" + " \r\n";
    for (const char *shown : {"URI:http://crl.example/a.crl", "Key Compromise, Superseded", "DirName:CN = CRL Issuer",
                              "CN = part"})
        EXPECT_NE(made.text.find(shown), std::string::npos) << shown;
    // Points are joined with "; " in the value and by an empty line in the detail.
    expect_row(row(rows, "2.5.29.31"), 0, 2, S(269), point1 + "; " + point2,
               laid_out(point1 + "\r\n\r\n" + point2 + "\r\n\r\n"), "CRL distribution points");
    // Same shape as a distribution point, but headed by label 348.
    const std::string fresh = "[1]" + S(348) + " \r\n" + "\t" + S(271) + " \r\n" + "\t\t" + S(274) + " \r\n" +
                              "\t\t\t" + S(216) + "http://delta.example/d.crl\r\n" + " \r\n";
    expect_row(row(rows, "2.5.29.46"), 0, 2, S(270), fresh, laid_out(fresh + "\r\n\r\n"), "freshest CRL");
}

TEST_F(ExtRows, PoliciesConstraintsAndUsagePeriod)
{
    Made made = make_cert("authority", kAuthority);
    RowsByOid rows = cert_rows(made.der);

    // pathlen 10 shown as the hex byte "0A".
    expect_row(row(rows, "2.5.29.19"), 0, 6, S(247), S(249) + ", " + S(248) + "0A",
               S(249) + "\r\n" + S(248) + "0A\r\n", "basic constraints with path length 10");

    // The notice numbers 1 and 300 as hex text: 01 and 012C.
    EXPECT_NE(made.text.find("Numbers: 1, 300"), std::string::npos);
    // A CPS qualifier: its type label and then the URI on a line of its own.
    const std::string cps = "\t\t" + S(345) + S(232) + " \r\n\t\t" + S(346) + "\r\nhttp://cps.example/cps.html\r\n";
    const std::string notice = "\t\t" + S(345) + S(233) + " \r\n\t\t" + S(346) + S(234) + "\r\n" + S(235) +
                               "Example Org\r\n" + S(236) + "01\r\n012C\r\n" + S(237) + "\r\nExplicit notice text\r\n";
    const std::string policy1 = "\t" + S(343) + "1.2.3.5 \r\n" + "\t[1]" + S(344) + " \r\n" + cps + "\r\n" + "\t[2]" +
                                S(344) + " \r\n" + notice + "\r\n";
    // The identifier 2.5.29.32.0 is shown as text 238, not as digits.
    const std::string policy2 = "\t" + S(343) + S(238) + " \r\n";
    // The value runs each policy's label straight into its lines; the detail puts " \r\n" after
    // it. Policies are joined with "; ".
    expect_row(row(rows, "2.5.29.32"), 0, 2, S(239), "[1]" + S(342) + policy1 + "; [2]" + S(342) + policy2,
               laid_out("[1]" + S(342) + " \r\n" + policy1 + "\r\n" + "[2]" + S(342) + "\r\n" + policy2 + "\r\n"),
               "certificate policies");

    EXPECT_NE(made.text.find("1.2.3.1:1.2.3.2, 1.2.3.3:1.2.3.4"), std::string::npos);
    const std::string map1 = "IssuerDomainPolicy: 1.2.3.1\r\nSubjectDomainPolicy: 1.2.3.2\r\n";
    const std::string map2 = "IssuerDomainPolicy: 1.2.3.3\r\nSubjectDomainPolicy: 1.2.3.4\r\n";
    expect_row(row(rows, "2.5.29.33"), 0, 2, S(240), map1 + ", " + map2, map1 + "\r\n" + map2 + "\r\n",
               "policy mappings");

    EXPECT_NE(made.text.find("Require Explicit Policy:0, Inhibit Policy Mapping:3"), std::string::npos);
    // requireExplicitPolicy 0 and inhibitPolicyMapping 3 become the hex bytes "00" and "03".
    expect_row(row(rows, "2.5.29.36"), 0, 2, S(258), S(259) + "00, " + S(260) + "03",
               S(259) + "00\r\n" + S(260) + "03\r\n", "policy constraints");
    // The count 5 becomes "05"; the detail adds a trailing space.
    expect_row(row(rows, "2.5.29.54"), 0, 2, S(286), "05", "05 ", "inhibit any-policy");

    // Three permitted and two excluded subtrees without minimum or maximum.
    auto subtree = [](size_t n, const std::string &name) {
        return "\r\n\t[" + std::to_string(n) + "]" + S(367) + "(" + S(256) + ".." + S(257) + ")\r\n\t" + S(255) + name;
    };
    const std::string permitted = S(253) + subtree(1, S(213) + ".example.com\r\n") +
                                  subtree(2, S(217) + "10.0.0.0/8\r\n") +
                                  subtree(3, S(214) + " " + S(177) + " = Example Org") + "\r\n";
    const std::string constraints = permitted + S(254) +
                                    subtree(1, S(217) + "2001:0DB8:0000:0000:0000:0000:0000:0000/32\r\n") +
                                    subtree(2, S(212) + ".bad.example\r\n");
    for (const char *shown : {"DNS:.example.com", "IP:10.0.0.0/255.0.0.0", "IP:2001:DB8:0:0:0:0:0:0/FFFF:FFFF:0:0:0:0:0:0",
                              "email:.bad.example"})
        EXPECT_NE(made.text.find(shown), std::string::npos) << shown;
    expect_row(row(rows, "2.5.29.30"), 0, 6, S(252), constraints, laid_out(constraints), "name constraints");

    // 2026-01-01 00:00:00 and 2031-06-30 23:59:59 UTC in the zone UTC+8.
    EXPECT_NE(made.text.find("Not Before: Jan  1 00:00:00 2026 GMT, Not After: Jun 30 23:59:59 2031 GMT"),
              std::string::npos);
    // Eight hours later rolls the end date into the next month: 2031-06-30 23:59:59 becomes
    // 2031-07-01 07:59:59.
    const std::string before = S(340) + "2026" + S(374) + "01" + S(375) + "01" + S(376) + " 08:00:00";
    const std::string after = S(341) + "2031" + S(374) + "07" + S(375) + "01" + S(376) + " 07:59:59";
    expect_row(row(rows, "2.5.29.16"), 0, 2, S(231), before + ", " + after, before + "\r\n" + after + "\r\n",
               "private-key usage period");
}

TEST_F(ExtRows, PrivateNationalAndNetscape)
{
    Made made = make_cert("private", kPrivate);
    RowsByOid rows = cert_rows(made.der);

    EXPECT_NE(made.text.find("SSL Client, SSL Server, Object Signing"), std::string::npos);
    // client, server and objsign map to labels 359, 360 and 362; 361 is not set.
    const std::string types = S(359) + ", " + S(360) + ", " + S(362);
    expect_row(row(rows, "2.16.840.1.113730.1.1"), 0, 2, S(351), types, laid_out(types), "Netscape certificate type");
    // IA5String extensions: value and detail are the string itself, and each must also appear in
    // openssl's text.
    const std::pair<const char *, std::pair<int, const char *>> ia5[] = {
        {"2.16.840.1.113730.1.2", {352, "http://base.example/"}},
        {"2.16.840.1.113730.1.3", {353, "http://rev.example/"}},
        {"2.16.840.1.113730.1.4", {354, "http://carev.example/"}},
        {"2.16.840.1.113730.1.7", {355, "http://renew.example/"}},
        {"2.16.840.1.113730.1.8", {356, "http://policy.example/"}},
        {"2.16.840.1.113730.1.12", {357, "server.example"}},
        {"2.16.840.1.113730.1.13", {358, "Example comment"}},
    };
    for (const auto &[oid, expected] : ia5) {
        EXPECT_NE(made.text.find(expected.second), std::string::npos) << oid;
        expect_row(row(rows, oid), 0, 2, S(expected.first), expected.second, expected.second, oid);
    }

    // UTF-8 texts: the maker's with category 10 (14 when critical), the
    // national ones with 2 (6); .1.12.5 also as an OCTET STRING of UTF-8.
    const std::tuple<const char *, uint32_t, int, const char *> texts[] = {
        {"1.3.6.1.4.1.32473.1.12.2", 10, 328, "private two"},
        {"1.3.6.1.4.1.32473.1.12.3", 14, 329, "private three"},
        {"1.3.6.1.4.1.32473.1.12.4", 10, 330, "private four"},
        {"1.3.6.1.4.1.32473.1.12.6", 10, 331, "private six"},
        {"1.3.6.1.4.1.32473.1.12.5", 10, 332, "octet text"},
        {"1.3.6.1.4.1.32473.1.12.11", 10, 408, "private eleven"},
        {"1.3.6.1.4.1.32473.1.13.1", 10, 393, "private 13.1"},
        {"1.3.6.1.4.1.32473.1002.2", 10, 407, "private 1002.2"},
        {"2.16.156.190377", 2, 369, "国家扩展"},
        {"1.2.86.11.7.3", 2, 370, "national 2"},
        {"1.2.86.21.1.1", 6, 371, "national 3"},
        {"1.2.156.10260.4.1.2", 2, 399, "Insurance 1"},
        {"1.2.156.10260.4.1.3", 2, 400, "Registration 2"},
        {"1.2.156.10260.4.1.4", 2, 401, "Org 3"},
        {"1.2.156.10260.4.1.5", 2, 402, "Tax 4"},
    };
    for (const auto &[oid, category, name, text] : texts) expect_row(row(rows, oid), 0, category, S(name), text, text, oid);
    // A [1]-tagged string shows as label 405, a colon and the string.
    expect_row(row(rows, "1.2.156.10260.4.1.1"), 0, 2, S(403), S(405) + ":abc", S(405) + ":abc", "tagged string [1]");

    // Thumbprints: SHA-1 with NULL parameters, SHA-256 without, an unlisted
    // algorithm with a long identifier, shown whole.
    const std::string sha1 = S(320) + S(323) + ", " + S(168) + ":" + S(169) + "\r\n " + S(319) +
                             "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13";
    const std::string sha256 = S(320) + S(325) + "\r\n " + S(319) + "AA BB";
    // The 1,263-character identifier is shown whole, inside the unknown-algorithm text.
    const std::string other = S(320) + "Unknown Hash Algorithm(" LONG_OID ")\r\n " + S(319) + "01";
    // Category 10 like the other maker's extensions. Entries are joined with "; " in the value and
    // by an empty line in the detail.
    expect_row(row(rows, "1.3.6.1.4.1.32473.1.12.1"), 0, 10, S(318), sha1 + "; " + sha256 + "; " + other,
               laid_out(sha1 + "\r\n\r\n" + sha256 + "\r\n\r\n" + other + "\r\n\r\n"), "old certificate thumbprints");

    EXPECT_NE(made.text.find("DNS:a.example, DNS:b.example"), std::string::npos);
    // Two DNS names; each ends in CRLF, and the detail adds one more.
    const std::string a = S(213) + "a.example\r\n", b = S(213) + "b.example\r\n";
    expect_row(row(rows, "2.5.29.29"), 0, 2, S(317), a + ", " + b, a + "\r\n" + b + "\r\n", "certificate issuer");

    // Unlisted identifiers, also those that only begin or end like a listed one.
    for (const char *oid : {"1.2.3.4", "1.2.3.5", "2.5.29.350", "2.5.29.3"}) {
        uint32_t category = std::string(oid) == "1.2.3.5" ? 6 : 2;
        expect_row(row(rows, oid), 0, category, S(333) + "(" + oid + ")", "0102\r\n", "0102\r\n", oid);
    }
}

TEST_F(ExtRows, CrlAndEntryExtensions)
{
    const std::string &dir = *dir_;
    kesta_test::write_file(dir + "/ca.cnf", std::string(kCaConfig));
    kesta_test::write_file(dir + "/index.txt", std::string());
    // The first CRL gets number 5 and the second 6.
    kesta_test::write_file(dir + "/crlnumber", std::string("05\n"));
    kesta_test::write_file(dir + "/serial", std::string("01\n"));
    kesta_test::run_ok({"openssl", "req", "-x509", "-new", "-key", dir + "/key.pem", "-subj", "/CN=Ext CA", "-days",
                        "30", "-out", dir + "/ca.pem"});
    const std::vector<std::vector<std::string>> revocations = {
        {"-crl_reason", "keyCompromise"},
        {"-crl_hold", "holdInstructionReject"},
        {"-crl_compromise", "20260101000000Z"},
    };
    for (size_t i = 0; i < revocations.size(); ++i) {
        const std::string cert = dir + "/revoked" + std::to_string(i) + ".pem";
        // Serials 0x101, 0x102 and 0x103, so the CRL's serial order matches the order of the
        // revocations.
        kesta_test::run_ok({"openssl", "req", "-x509", "-new", "-key", dir + "/key.pem", "-subj", "/CN=r",
                            "-set_serial", std::to_string(0x101 + i), "-days", "10", "-out", cert});
        // The paths go in as $0 to $3 arguments rather than being pasted into the command. cd is
        // needed because the CA configuration names its files relative to "dir = .".
        std::vector<std::string> argv = {"sh", "-c", "cd \"$0\" && openssl ca -config ca.cnf -batch -revoke \"$1\" \"$2\" \"$3\"",
                                         dir, cert, revocations[i][0], revocations[i][1]};
        kesta_test::run_ok(argv);
    }
    // Returns the CRL as PEM bytes, which kesta_crl_new parses directly, with openssl's text of
    // it.
    auto gencrl = [&](const std::string &section, const std::string &out) {
        kesta_test::run_ok({"sh", "-c", "cd \"$0\" && openssl ca -config ca.cnf -batch -gencrl -crlexts \"$1\" -out \"$2\"",
                            dir, section, out});
        std::string text = kesta_test::run_ok({"openssl", "crl", "-in", dir + "/" + out, "-noout", "-text"});
        Bytes pem = kesta_test::read_file(dir + "/" + out);
        return std::make_pair(pem, text);
    };
    auto [full, full_text] = gencrl("crl_ext", "full.pem");
    auto [delta, delta_text] = gencrl("delta_ext", "delta.pem");

    KESTA_PKI_CRL *crl = kesta_crl_new(full.data(), int32_t(full.size()), nullptr);
    ASSERT_NE(crl, nullptr);
    RowsByOid rows = rows_of_exts(kesta_crl_getexts(crl));
    // The full name of the distribution point, two tabs in; it follows label 299 in both value and
    // detail.
    const std::string name = "\t\t" + S(274) + " \r\n" + "\t\t\t" + S(216) + "http://crl.example/a.crl\r\n";
    const std::string reasons = S(278) + ", " + S(279);
    EXPECT_NE(full_text.find("Only User Certificates"), std::string::npos);
    EXPECT_NE(full_text.find("Key Compromise, CA Compromise"), std::string::npos);
    // The detail adds English lines for the flags the value leaves out: user certificates YES, CA
    // certificates NO, attribute certificates NO, indirect NO.
    expect_row(row(rows, "2.5.29.28"), 0, 6, S(298), S(299) + name + ", " + reasons,
               laid_out(S(299) + name + "\r\n" + "Only Contains UserCerts: YES\r\nOnly Contains CACerts: NO\r\n" +
                        reasons + "\r\nOnly Contains AttributeCerts: NO\r\nIndirectCRL: NO\r\n"),
               "issuing distribution point");
    EXPECT_NE(full_text.find("CRL Number: \n                5"), std::string::npos);
    // CRL number 5 is "05"; the detail adds a space.
    expect_row(row(rows, "2.5.29.20"), 0, 2, S(295), "05", "05 ", "CRL number");

    // The entries in serial order: key compromise; hold with the
    // instruction reject; key compromise with an invalidity date.
    std::vector<RowsByOid> entries;
    kesta_crl_revokedcertlist *list = kesta_crl_getrevokedcertlist(crl);
    // Each entry's extensions become a map of their own; the entry is freed after its rows are
    // built.
    for (int32_t i = 0; i < kesta_crl_revokedcertlist_getitemcount(list); ++i) {
        kesta_crl_revokedcert *entry = kesta_crl_revokedcertlist_getitem(list, i);
        entries.push_back(rows_of_exts(kesta_crl_revokedcert_getexts(entry)));
        kesta_crl_revokedcert_free(entry);
    }
    kesta_crl_revokedcertlist_free(list);
    kesta_crl_free(crl);
    ASSERT_EQ(entries.size(), 3u);
    expect_row(row(entries[0], "2.5.29.21"), 0, 2, S(300), S(302), S(302), "reason key compromise");
    expect_row(row(entries[1], "2.5.29.21"), 0, 2, S(300), S(307), S(307), "reason certificate hold");
    EXPECT_NE(full_text.find("Hold Instruction Reject"), std::string::npos);
    expect_row(row(entries[1], "2.5.29.23"), 0, 2, S(313), S(315), S(315), "hold instruction");
    EXPECT_NE(full_text.find("Jan  1 00:00:00 2026 GMT"), std::string::npos);
    // The compromise date 2026-01-01 00:00:00 GMT, eight hours later, as with the usage period.
    const std::string date = "2026" + S(374) + "01" + S(375) + "01" + S(376) + " 08:00:00";
    expect_row(row(entries[2], "2.5.29.24"), 0, 2, S(312), date, date, "invalidity date");

    crl = kesta_crl_new(delta.data(), int32_t(delta.size()), nullptr);
    ASSERT_NE(crl, nullptr);
    rows = rows_of_exts(kesta_crl_getexts(crl));
    kesta_crl_free(crl);
    // A critical indicator, so category 6; base CRL 7 becomes "07".
    EXPECT_NE(delta_text.find("Delta CRL Indicator: critical\n                7"), std::string::npos);
    expect_row(row(rows, "2.5.29.27"), 0, 6, S(296), S(297) + "07", S(297) + "07", "delta CRL indicator");
    // The second -gencrl advanced the CRL number from 5 to 6.
    expect_row(row(rows, "2.5.29.20"), 0, 2, S(295), "06", "06 ", "CRL number of the delta");
}

// Edge cases of the rows, each in a configuration of its own identifiers.
const char *kEdgesA = R"([ext]
subjectKeyIdentifier = none
2.5.29.35 = ASN1:SEQUENCE:akid
2.5.29.15 = DER:0303060040
2.5.29.16 = ASN1:SEQUENCE:period
2.5.29.32 = ASN1:SEQUENCE:policies
2.5.29.33 = ASN1:SEQUENCE:mappings
2.5.29.30 = DER:3000
2.5.29.36 = DER:3000
2.5.29.37 = ASN1:SEQUENCE:purposes
2.5.29.31 = DER:3000
2.5.29.21 = ASN1:ENUMERATED:7
2.5.29.23 = ASN1:OID:1.2.840.10040.2.9
2.5.29.17 = ASN1:SEQUENCE:names
2.5.29.18 = ASN1:SEQUENCE:bad_names
1.2.156.10260.4.1.1 = DER:0403616263
1.3.6.1.4.1.32473.1.12.2 = ASN1:FORMAT:HEX,OCTETSTRING:616263
2.16.840.1.113730.1.13 = ASN1:UTF8String:abc
[akid]
keyid = IMP:0,FORMAT:HEX,OCTETSTRING:01A2
serial = IMP:2,INTEGER:0x1F
[period]
notAfter = IMP:1,GENTIME:20310630235959Z
[policies]
p1 = SEQUENCE:policy
[policy]
id = OID:1.2.3
qualifiers = SEQUENCE:qualifiers
[qualifiers]
q1 = SEQUENCE:cps_without_uri
[cps_without_uri]
id = OID:1.3.6.1.5.5.7.2.1
value = INTEGER:5
[mappings]
m1 = SEQUENCE:mapping
[mapping]
issuer = OID:)" LONG_OID R"(
subject = OID:1.2.4
[purposes]
p1 = OID:)" LONG_OID R"(
[names]
edi = IMP:5,SEQUENCE:edi
guid15 = IMP:0,SEQUENCE:guid15
x400 = IMP:3,SEQUENCE:or_address
[edi]
party = EXP:1,UTF8String:abc
[guid15]
type = OID:1.3.6.1.4.1.311.25.1
value = EXP:0,FORMAT:HEX,OCTETSTRING:000102030405060708090A0B0C0D0E
[or_address]
standard = SEQUENCE:empty
[empty]
[bad_names]
principal = IMP:0,SEQUENCE:principal_ia5
[principal_ia5]
type = OID:1.3.6.1.4.1.311.20.2.3
value = EXP:0,IA5STRING:a@b
)";

// Edge cases: a policy qualifier of an unlisted type, a subtree with minimum 0 and maximum 3, an
// empty key-purpose list, reason 11, a second hold instruction and a [0]-tagged string.
const char *kEdgesB = R"([ext]
subjectKeyIdentifier = none
2.5.29.32 = ASN1:SEQUENCE:policies
2.5.29.30 = ASN1:SEQUENCE:constraints
2.5.29.37 = DER:3000
2.5.29.21 = ASN1:ENUMERATED:11
2.5.29.23 = ASN1:OID:1.2.840.10040.2.1
1.2.156.10260.4.1.1 = DER:8003616263
[policies]
p1 = SEQUENCE:policy
[policy]
id = OID:1.2.3
qualifiers = SEQUENCE:qualifiers
[qualifiers]
q1 = SEQUENCE:other_qualifier
[other_qualifier]
id = OID:1.2.3.4
value = INTEGER:5
[constraints]
permitted = IMP:0,SEQUENCE:subtrees
[subtrees]
s1 = SEQUENCE:subtree
[subtree]
base = IMP:2,IA5STRING:a.example
minimum = IMP:0,INTEGER:0
maximum = IMP:1,INTEGER:3
)";

// Edge cases: a key identifier with nothing else, an empty policy list and a negative reason.
const char *kEdgesC = R"([ext]
subjectKeyIdentifier = none
2.5.29.35 = ASN1:SEQUENCE:akid
2.5.29.32 = DER:3000
2.5.29.21 = ASN1:ENUMERATED:-1
[akid]
keyid = IMP:0,FORMAT:HEX,OCTETSTRING:01A2
)";

TEST_F(ExtRows, EdgeCases)
{
    RowsByOid a = cert_rows(make_cert("edges_a", kEdgesA).der);
    // A key identifier and a serial without issuer names: no separator.
    expect_row(row(a, "2.5.29.35"), 0, 2, S(207), S(208) + "01 A2" + S(219) + "1F",
               S(208) + "01 A2\r\n" + S(219) + "\r\n1F\r\n", "key identifier and serial");
    // Empty value and detail, with error 0.
    expect_row(row(a, "2.5.29.15"), 0, 2, S(221), "", "", "key usage bit 9 only");
    const std::string after = S(341) + "2031" + S(374) + "07" + S(375) + "01" + S(376) + " 07:59:59";
    // With only notAfter, the value is that one date; the detail adds CRLF.
    expect_row(row(a, "2.5.29.16"), 0, 2, S(231), after, after + "\r\n", "usage period without notBefore");
    // A CPS qualifier without a URI: the whole extension as hex, no error.
    const std::string policies_hex = "3017301506022A03300F300D06082B06010505070201020105\r\n";
    // The value and the detail are the same unspaced hex plus CRLF.
    expect_row(row(a, "2.5.29.32"), 0, 2, S(239), policies_hex, policies_hex, "policies fall back");
    const std::string mapping = "IssuerDomainPolicy: " LONG_OID "\r\nSubjectDomainPolicy: 1.2.4\r\n";
    expect_row(row(a, "2.5.29.33"), 0, 2, S(240), mapping, laid_out(mapping + "\r\n"), "long mapped identifier");
    // Both lists are absent: the value is only the permitted label, and the detail gives both
    // labels "=" text 251.
    expect_row(row(a, "2.5.29.30"), 0, 2, S(252), S(253),
               S(253) + "=" + S(251) + "\r\n" + S(254) + "=" + S(251) + "\r\n", "name constraints without lists");
    // An empty SEQUENCE gives empty strings and no error.
    expect_row(row(a, "2.5.29.36"), 0, 2, S(258), "", "", "empty policy constraints");
    const std::string purpose = "Unknown Key Usage Purpose: " LONG_OID "\r\n";
    expect_row(row(a, "2.5.29.37"), 0, 2, S(261), purpose, laid_out(purpose + "\r\n"), "long unknown purpose");
    // Lists of SIZE (1..MAX) that are empty do not decode.
    expect_row(row(a, "2.5.29.31"), 1, 2, S(269), "3000", S(147) + ":\r\n30 00 ", "no distribution point");
    // An unlisted reason is label 311 followed by its decimal number.
    expect_row(row(a, "2.5.29.21"), 0, 2, S(300), S(311) + "7", S(311) + "7", "reason 7");
    expect_row(row(a, "2.5.29.23"), 0, 2, S(313), S(316) + "(1.2.840.10040.2.9)", S(316) + "(1.2.840.10040.2.9)",
               "unlisted hold instruction");
    // An ediPartyName, a GUID of 15 bytes (the hex of the value's encoding)
    // and an x400Address.
    const std::string edi = S(215) + "\r\n";
    // A 15-byte GUID is not braced; it shows "Hex:" and the whole encoding of the value, tag and
    // length included.
    const std::string guid = S(211) + S(397) + "=Hex:040F000102030405060708090A0B0C0D0E\r\n";
    expect_row(row(a, "2.5.29.17"), 0, 2, S(241), edi + ", " + guid + ", " + S(210),
               laid_out(edi + "\r\n" + guid + "\r\n" + S(210) + "\r\n"), "edi, short GUID, x400");
    // A principal name that is no UTF8String fails the list.
    expect_row(row(a, "2.5.29.18"), 1, 2, S(242), "", S(147), "principal name as IA5String");
    // Without the tag, the value's whole encoding is shown as hex.
    expect_row(row(a, "1.2.156.10260.4.1.1"), 0, 2, S(403), "0403616263", "0403616263", "untagged OCTET STRING");
    // Both exist as keys of the map but give no row.
    EXPECT_TRUE(a.count("1.3.6.1.4.1.32473.1.12.2") && a["1.3.6.1.4.1.32473.1.12.2"].empty()) << ".1.12.2 OCTET STRING";
    EXPECT_TRUE(a.count("2.16.840.1.113730.1.13") && a["2.16.840.1.113730.1.13"].empty()) << "UTF-8 Netscape comment";

    RowsByOid b = cert_rows(make_cert("edges_b", kEdgesB).der);
    // An unlisted qualifier type is followed by a colon, CRLF and the spaced hex of its value.
    const std::string policy = "\t" + S(343) + "1.2.3 \r\n" + "\t[1]" + S(344) + " \r\n" + "\t\t" + S(345) +
                               "1.2.3.4:\r\n02 01 05" + "\r\n";
    expect_row(row(b, "2.5.29.32"), 0, 2, S(239), "[1]" + S(342) + policy,
               laid_out("[1]" + S(342) + " \r\n" + policy + "\r\n"), "unlisted qualifier");
    // The bounds 0 and 3 replace the labels in the range.
    const std::string constraints = S(253) + "\r\n\t[1]" + S(367) + "(0..3)\r\n\t" + S(255) + S(213) + "a.example\r\n" +
                                    "\r\n";
    // The detail also names the absent excluded list (254 "=" 251), ending in "\r\n ".
    expect_row(row(b, "2.5.29.30"), 0, 2, S(252), constraints,
               laid_out(constraints + S(254) + "=" + S(251) + "\r\n "), "subtree 0..3");
    expect_row(row(b, "2.5.29.37"), 1, 2, S(261), "3000", S(147) + ":\r\n30 00 ", "no purposes");
    expect_row(row(b, "2.5.29.21"), 0, 2, S(300), S(311) + "11", S(311) + "11", "reason 11");
    // This hold instruction shows text 251.
    expect_row(row(b, "2.5.29.23"), 0, 2, S(313), S(251), S(251), "hold instruction none");
    // A [0] tag uses label 404; [1] used 405.
    expect_row(row(b, "1.2.156.10260.4.1.1"), 0, 2, S(403), S(404) + ":abc", S(404) + ":abc", "tagged string [0]");

    RowsByOid c = cert_rows(make_cert("edges_c", kEdgesC).der);
    // Without the serial, neither its label nor its line appears.
    expect_row(row(c, "2.5.29.35"), 0, 2, S(207), S(208) + "01 A2", S(208) + "01 A2\r\n", "key identifier only");
    // An empty policy list is the hex row, with error 0.
    expect_row(row(c, "2.5.29.32"), 0, 2, S(239), "3000\r\n", "3000\r\n", "no policies: the hex row");
    // A negative reason gives error 1 and only the notice in the detail.
    expect_row(row(c, "2.5.29.21"), 1, 2, S(300), "", S(147), "reason -1");
}

// The viewer on three extension-rich certificates: every extension row is
// listed under the extension filter, the critical and private filters show
// only theirs, and the detail of a selected row is its laid-out text.
TEST_F(ExtRows, ViewerGrabs)
{
    // Per certificate: the name label of the row to select and the filter entry to grab it under.
    const std::tuple<const char *, const char *, int, int> certs[] = {
        // name, configuration, row shown, filter entry to grab with
        {"end_entity", kEndEntity, 241, 2},
        {"authority", kAuthority, 252, 3},
        {"private", kPrivate, 318, 4},
    };
    for (const auto &[name, config, shown, filter_entry] : certs) {
        Made made = make_cert(name, config);
        KESTA_PKI_CERT *cert = KestaPKICertNewCert(made.der.data(), int32_t(made.der.size()));
        ASSERT_NE(cert, nullptr);
        // BuildCertFieldRows gives every row of the certificate, not only the extension rows.
        CertFieldRows rows = BuildCertFieldRows(cert);
        KestaPKICertFreeCert(cert);
        size_t extension_rows = 0, critical_rows = 0, private_rows = 0;
        for (const CertFieldRow &r : rows) {
            // The expected count for each filter is the number of rows carrying its bit.
            extension_rows += (r.category & kFieldExtension) != 0;
            critical_rows += (r.category & kFieldCritical) != 0;
            private_rows += (r.category & kFieldPrivate) != 0;
        }

        CertViewerDialog dialog(nullptr, rows);
        dialog.resize(640, 480);
        dialog.show();
        auto *filter = dialog.findChild<QComboBox *>("1018");
        auto *list = dialog.findChild<QTreeWidget *>("1019");
        auto *detail = dialog.findChild<QPlainTextEdit *>("1020");
        const std::pair<int, size_t> counts[] = {{2, extension_rows}, {3, critical_rows}, {4, private_rows}};
        for (const auto &[entry, count] : counts) {
            filter->setCurrentIndex(entry);
            EXPECT_EQ(size_t(list->topLevelItemCount()), count) << name << " filter " << entry;
        }
        filter->setCurrentIndex(filter_entry);
        QTreeWidgetItem *item = nullptr;
        // The row is looked up by its displayed name, the resource text of shown.
        for (int i = 0; i < list->topLevelItemCount(); ++i) {
            if (list->topLevelItem(i)->text(0).toStdString() == S(shown)) item = list->topLevelItem(i);
        }
        ASSERT_NE(item, nullptr) << name;
        list->setCurrentItem(item);
        // Each item's column-0 UserRole data is its index into the rows, which is how the detail
        // finds its row through a filter.
        const CertFieldRow &selected = rows[size_t(item->data(0, Qt::UserRole).toULongLong())];
        EXPECT_EQ(U8(selected.name), S(shown));
        std::string expected = U8(selected.detail);
        // The pane shows LF where the stored detail has CRLF.
        for (size_t at; (at = expected.find("\r\n")) != std::string::npos;) expected.replace(at, 2, "\n");
        EXPECT_EQ(detail->toPlainText().toStdString(), expected) << name;
        // save_screenshot must give a non-empty result.
        EXPECT_FALSE(kesta_test::save_screenshot(&dialog, name).empty());
    }
}

// How an extension that does not decode is shown.
enum class Bad { Raw, PolicyHex, NoRow, Hex };

// oid: the extension; name: the resource id of its row name; shown: how a spoiled value appears;
// category: the expected bits (0 where no row is expected).
struct Listed {
    const char *oid;
    int name;
    Bad shown;
    uint32_t category;
};

// Every identifier of the dispatch table with its row name.
const Listed kListed[] = {
    {"2.5.29.35", 207, Bad::Raw, 2},
    {"2.5.29.14", 220, Bad::Raw, 2},
    {"2.5.29.15", 221, Bad::Raw, 2},
    {"2.5.29.16", 231, Bad::Raw, 2},
    {"2.5.29.32", 239, Bad::PolicyHex, 2},
    {"2.5.29.33", 240, Bad::Raw, 2},
    {"2.5.29.17", 241, Bad::Raw, 2},
    {"2.5.29.18", 242, Bad::Raw, 2},
    {"2.5.29.19", 247, Bad::Raw, 2},
    {"2.5.29.30", 252, Bad::Raw, 2},
    {"2.5.29.36", 258, Bad::Raw, 2},
    {"2.5.29.37", 261, Bad::Raw, 2},
    {"2.5.29.31", 269, Bad::Raw, 2},
    {"2.5.29.54", 286, Bad::Raw, 2},
    {"2.5.29.46", 270, Bad::Raw, 2},
    {"1.3.6.1.5.5.7.1.1", 287, Bad::Raw, 2},
    {"1.3.6.1.5.5.7.1.11", 288, Bad::Raw, 2},
    {"2.5.29.20", 295, Bad::Raw, 2},
    {"2.5.29.27", 296, Bad::Raw, 2},
    {"2.5.29.28", 298, Bad::Raw, 2},
    {"2.5.29.21", 300, Bad::Raw, 2},
    {"2.5.29.24", 312, Bad::Raw, 2},
    {"2.5.29.23", 313, Bad::Raw, 2},
    {"2.5.29.29", 317, Bad::Raw, 2},
    {"1.3.6.1.4.1.32473.1.12.1", 318, Bad::Raw, 10},
    {"1.3.6.1.4.1.32473.1.12.2", 328, Bad::NoRow, 0},
    {"1.3.6.1.4.1.32473.1.12.3", 329, Bad::NoRow, 0},
    {"1.3.6.1.4.1.32473.1.12.4", 330, Bad::NoRow, 0},
    {"1.3.6.1.4.1.32473.1.12.6", 331, Bad::NoRow, 0},
    {"1.3.6.1.4.1.32473.1.12.5", 332, Bad::NoRow, 0},
    {"1.3.6.1.4.1.32473.1.12.11", 408, Bad::NoRow, 0},
    {"2.16.156.190377", 369, Bad::NoRow, 0},
    {"1.2.86.11.7.3", 370, Bad::NoRow, 0},
    {"1.2.86.21.1.1", 371, Bad::NoRow, 0},
    {"1.3.6.1.4.1.32473.1.13.1", 393, Bad::NoRow, 0},
    {"1.3.6.1.4.1.32473.1002.2", 407, Bad::NoRow, 0},
    {"2.16.840.1.113730.1.1", 351, Bad::Raw, 2},
    {"2.16.840.1.113730.1.2", 352, Bad::NoRow, 0},
    {"2.16.840.1.113730.1.3", 353, Bad::NoRow, 0},
    {"2.16.840.1.113730.1.4", 354, Bad::NoRow, 0},
    {"2.16.840.1.113730.1.7", 355, Bad::NoRow, 0},
    {"2.16.840.1.113730.1.8", 356, Bad::NoRow, 0},
    {"2.16.840.1.113730.1.12", 357, Bad::NoRow, 0},
    {"2.16.840.1.113730.1.13", 358, Bad::NoRow, 0},
    {"1.2.156.10260.4.1.2", 399, Bad::NoRow, 0},
    {"1.2.156.10260.4.1.3", 400, Bad::NoRow, 0},
    {"1.2.156.10260.4.1.4", 401, Bad::NoRow, 0},
    {"1.2.156.10260.4.1.5", 402, Bad::NoRow, 0},
    {"1.2.156.10260.4.1.1", 403, Bad::Hex, 2},
};

// to_hex made upper-case, the form both the "DER:" lines and the rows' hex use.
std::string upper_hex(const Bytes &bytes)
{
    std::string hex = kesta_test::to_hex(bytes);
    for (char &c : hex) c = char(std::toupper(static_cast<unsigned char>(c)));
    return hex;
}

TEST_F(ExtRows, MalformedValuesOfEveryListedExtension)
{
    // Well-formed values: those of the three certificates, and the CRL
    // extensions written out (CRL number 5, delta indicator 7, an issuing
    // distribution point of user certificates only, reason 1, invalidity
    // date 2026-01-01, hold instruction reject).
    std::map<std::string, Bytes> good = {
        {"2.5.29.20", kesta_test::from_hex("020105")},
        {"2.5.29.27", kesta_test::from_hex("020107")},
        {"2.5.29.28", kesta_test::from_hex("30038101ff")},
        {"2.5.29.21", kesta_test::from_hex("0a0101")},
        {"2.5.29.24", kesta_test::from_hex("180f32303236303130313030303030305a")},
        {"2.5.29.23", kesta_test::from_hex("06072a8648ce380203")},
    };
    // Each extension's DER value is collected from the three certificates. A later certificate
    // replaces the value of an identifier an earlier one also had, such as basic constraints.
    for (const char *config : {kEndEntity, kAuthority, kPrivate}) {
        Made made = make_cert("good", config);
        KESTA_PKI_CERT *cert = KestaPKICertNewCert(made.der.data(), int32_t(made.der.size()));
        ASSERT_NE(cert, nullptr);
        kesta_cert_exts *exts = kesta_cert_getexts(cert);
        for (int32_t i = 0; i < kesta_cert_exts_getitemcount(exts); ++i) {
            kesta_cert_ext *ext = kesta_cert_exts_getitem(exts, i);
            char *oid = kesta_cert_ext_getextid(ext);
            kesta_data_blob *value = kesta_cert_ext_getvalue(ext);
            good[oid] = Bytes(value->data, value->data + value->length);
            kesta_data_blob_free(value);
            KestaPKICryptoFreeMemory(oid);
            kesta_cert_ext_free(ext);
        }
        kesta_cert_exts_free(exts);
        KestaPKICertFreeCert(cert);
    }

    // Every value is replaced by a BOOLEAN, cut by its last byte, or given an extra zero byte.
    const std::pair<const char *, Bytes (*)(const Bytes &)> variants[] = {
        {"another type (BOOLEAN)", [](const Bytes &) { return kesta_test::from_hex("0101ff"); }},
        {"truncated", [](const Bytes &v) { return Bytes(v.begin(), v.end() - 1); }},
        {"over-long", [](const Bytes &v) {
             Bytes longer = v;
             longer.push_back(0);
             return longer;
         }},
    };
    for (const auto &[variant, spoil] : variants) {
        std::string config = "[ext]\nsubjectKeyIdentifier = none\n";
        std::map<std::string, std::string> bad;
        for (const Listed &listed : kListed) {
            // Every table entry needs a well-formed value, or it has nothing to spoil.
            ASSERT_TRUE(good.count(listed.oid)) << listed.oid;
            bad[listed.oid] = upper_hex(spoil(good[listed.oid]));
            if (std::string(listed.oid) != "2.5.29.14") config += std::string(listed.oid) + " = DER:" + bad[listed.oid] + "\n";
        }
        // "subjectKeyIdentifier = none" is 20 + 3 + 4 = 27 characters, the length replaced.
        config.replace(config.find("subjectKeyIdentifier = none"), 27, "2.5.29.14 = DER:" + bad["2.5.29.14"]);
        // One certificate carries all spoiled values, so each kind is checked for every identifier
        // in one pass.
        RowsByOid rows = cert_rows(make_cert("bad", config).der);
        for (const Listed &listed : kListed) {
            const std::string what = std::string(variant) + " " + listed.oid;
            const std::string &hex = bad[listed.oid];
            switch (listed.shown) {
            // Error 1: the value is the spoiled DER as unspaced hex, and the detail is the notice,
            // colon and CRLF before the laid-out hex.
            case Bad::Raw:
                expect_row(row(rows, listed.oid), 1, listed.category, S(listed.name), hex,
                           S(147) + ":\r\n" + laid_out(hex), what);
                break;
            // Policies fall back to the hex row with error 0, laid out in the value as well as the
            // detail.
            case Bad::PolicyHex:
                expect_row(row(rows, listed.oid), 0, listed.category, S(listed.name), laid_out(hex + "\r\n"),
                           laid_out(hex + "\r\n"), what);
                break;
            case Bad::NoRow:
                // The identifier is present in the map with no row.
                EXPECT_TRUE(rows.count(listed.oid) && rows[listed.oid].empty()) << what;
                break;
            // Error 0, with the same hex as both the value and the detail.
            case Bad::Hex: expect_row(row(rows, listed.oid), 0, listed.category, S(listed.name), hex, hex, what); break;
            }
        }
    }
}

}  // namespace
