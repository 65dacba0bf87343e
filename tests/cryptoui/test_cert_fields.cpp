// The viewer's base fields and thumbprints of certificates made by the
// openssl tool: serial numbers, fingerprints, dates, public keys and
// signature values as the tool prints them, names as it lists them, and the
// labels and algorithm names of the resource module's tables.
#include "base_fields.h"
#include "field_builders.h"
#include "key_fields.h"
#include "name_fields.h"
#include "resources.h"
#include "thumbprint.h"

#include "cert_fixtures.h"
#include "ui_text.h"

#include <QString>

#include <cstdlib>
#include <ctime>
#include <sstream>

namespace {

using namespace kesta::ui;
using uitest::after;
using uitest::CertFixtures;
using uitest::text_1033;
using uitest::x509;

// Builders return UTF-16, while expectations are UTF-8 from text_1033 and openssl, so every row
// text passes through here before comparing.
std::string utf8(const std::u16string &text) { return QString::fromStdU16String(text).toStdString(); }

// Hex in detail lines: every pair followed by a blank, twenty pairs a line.
std::string hex_lines(const std::string &hex)
{
    // Example: 42 pairs give lines of 20, 20 and 2 pairs. Each pair is followed by a blank, so
    // every line ends with a blank before the CRLF, and the last line has no CRLF. Empty input
    // gives an empty string.
    std::string out;
    for (size_t pair = 0; pair * 2 < hex.size(); ++pair) {
        if (pair && pair % 20 == 0) out += "\r\n";
        out += hex.substr(pair * 2, 2) + " ";
    }
    return out;
}

// Pairs with a blank between them.
std::string spaced(const std::string &hex)
{
    // "A1B2C3" becomes "A1 B2 C3", with no blank at either end, unlike hex_lines.
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) out += (i ? " " : "") + hex.substr(i, 2);
    return out;
}

// The DER content octets of an INTEGER that openssl prints as (-)hex: the
// minimal two's-complement form of X.690 8.3.
std::string integer_content(std::string text)
{
    // Worked cases. "-05" becomes FA after the bit flip and FB after adding one; its top bit is
    // set, so the result is FB. "-FF" flips to 00, adds to 01, then gains FF for FF01. "-0100"
    // becomes FF00 through the carry. "A1B2" needs 00 in front so it does not read as negative.
    bool negative = !text.empty() && text[0] == '-';
    if (negative) text.erase(0, 1);
    // Odd-length hex such as "5" is padded to "05" so from_hex gets whole octets.
    if (text.size() % 2) text.insert(0, "0");
    kesta_test::Bytes magnitude = kesta_test::from_hex(text);
    while (magnitude.size() > 1 && magnitude[0] == 0) magnitude.erase(magnitude.begin());
    kesta_test::Bytes out = magnitude;
    if (!negative) {
        if (out[0] & 0x80) out.insert(out.begin(), 0);
    } else {
        // 2^(8n) - m with n the fewest octets that still read as negative.
        for (size_t i = out.size(); i-- > 0;) out[i] = uint8_t(~out[i]);
        for (size_t i = out.size(); i-- > 0;) {
            if (++out[i] != 0) break;
        }
        if (!(out[0] & 0x80)) out.insert(out.begin(), 0xFF);
        while (out.size() > 1 && out[0] == 0xFF && (out[1] & 0x80)) out.erase(out.begin());
    }
    std::string hex = kesta_test::to_hex(out);
    // Uppercased whatever case to_hex gives, because the viewer's row texts are compared in
    // uppercase.
    for (char &c : hex) c = char(std::toupper(static_cast<unsigned char>(c)));
    return hex;
}

// The hex after a heading line of `openssl x509 -text` up to the next
// line that is not indented hex.
std::string text_block_hex(const std::string &text, const std::string &heading)
{
    size_t at = text.find(heading);
    // A missing heading returns text that can never equal real hex, so the test fails with the
    // reason visible.
    if (at == std::string::npos) return "<no " + heading + ">";
    std::istringstream lines(text.substr(text.find('\n', at) + 1));
    std::string line, hex;
    while (std::getline(lines, line)) {
        std::string stripped;
        for (char c : line) {
            if (c != ' ' && c != ':') stripped.push_back(c);
        }
        // Collection stops at the first blank line or the first line holding a non-hex character
        // after blanks and colons are removed, such as the next heading.
        if (stripped.empty() || stripped.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) break;
        hex += stripped;
    }
    return uitest::strip_colons(hex);
}

class CertFields : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(LoadResourceModule(KESTA_UI_RES_DIR "/kesta_crypto_ui_res_1033.rcc")); }
    static void TearDownTestSuite() { UnloadResourceModule(); }

    // Called only for its effect; the returned path is discarded.
    void SetUp() override { CertFixtures::dir(); }
    void TearDown() override
    {
        for (KESTA_PKI_CERT *cert : certs_) KestaPKICertFreeCert(cert);
        // TZ is restored after every test so the zones set here cannot reach later tests.
        set_zone(nullptr);
    }

    KESTA_PKI_CERT *cert(const std::string &name)
    {
        // Each call loads a new object, so cert("rsa") called twice gives two objects, both freed
        // in TearDown.
        KESTA_PKI_CERT *c = uitest::load_cert(CertFixtures::pem(name));
        EXPECT_NE(c, nullptr) << name;
        certs_.push_back(c);
        return c;
    }

    static void set_zone(const char *zone)
    {
        if (zone)
            setenv("TZ", zone, 1);
        else
            unsetenv("TZ");
        // tzset makes the C library reread TZ, so later local-time conversions use the new zone;
        // nullptr unsets TZ and falls back to the system zone.
        tzset();
    }

    // The single row a builder appends.
    template <class Builder>
    static CertFieldRow one_row(Builder build, KESTA_PKI_CERT *c)
    {
        CertFieldRows rows;
        build(rows, c);
        EXPECT_EQ(rows.size(), 1u);
        // When the builder appends nothing, the expectation above fails and an empty row comes
        // back, so the caller's field checks fail instead of reading past the end.
        return rows.empty() ? CertFieldRow{} : rows[0];
    }

    std::vector<KESTA_PKI_CERT *> certs_;
};

TEST_F(CertFields, SerialNumbersAsEncoded)
{
    // -5, a leading zero octet (00 A1 B2), twenty octets, a small one.
    for (const char *name : {"rsa", "bmp", "long", "v1"}) {
        // openssl prints the serial as hex after "serial"; integer_content turns it into the DER
        // content octets the row must show.
        std::string hex = integer_content(after(x509(CertFixtures::pem(name), {"-serial"}), "serial"));
        CertFieldRow row = one_row(AddSerialNumberRow, cert(name));
        EXPECT_EQ(utf8(row.name), text_1033(154));
        EXPECT_EQ(utf8(row.value), spaced(hex)) << name;
        EXPECT_EQ(utf8(row.detail), hex_lines(hex)) << name;
        EXPECT_EQ(row.error, 0u);
        EXPECT_EQ(row.category, 1u);
    }
    // The two fixtures named in the comment above, checked directly against the encoder.
    EXPECT_EQ(integer_content("-05"), "FB");
    EXPECT_EQ(integer_content("A1B2"), "00A1B2");
}

TEST_F(CertFields, Thumbprints)
{
    for (const char *name : {"rsa", "p384", "sm2"}) {
        std::string expected;
        const std::pair<const char *, int> digests[] = {{"-md5", 336}, {"-sha1", 337}, {"-sha256", 338}, {"-sha512", 339}};
        for (const auto &[option, label] : digests) {
            std::string out = x509(CertFixtures::pem(name), {"-fingerprint", option});
            // Takes the text between '=' and the end of the first line, for example "AB:CD:..."
            // becomes "ABCD...".
            std::string hex = uitest::strip_colons(out.substr(out.find('=') + 1, out.find('\n') - out.find('=') - 1));
            // The detail lists MD5, SHA-1, SHA-256 and SHA-512 in that order. Each entry is its
            // label, a colon and CRLF, its hex lines, then CRLF CRLF.
            expected += text_1033(label) + ":\r\n" + hex_lines(hex) + "\r\n\r\n";
        }
        CertFieldRow row = one_row(AppendThumbprintRow, cert(name));
        EXPECT_EQ(utf8(row.name), text_1033(334));
        EXPECT_EQ(utf8(row.value), text_1033(335));
        EXPECT_EQ(utf8(row.detail), expected) << name;
        EXPECT_EQ(row.category, 16u);
        EXPECT_EQ(row.error, 0u);
    }
}

TEST_F(CertFields, ValidityInLocalTime)
{
    std::string pem = CertFixtures::pem("p256");
    std::string dates = x509(pem, {"-dates"});
    // Asia/Shanghai is UTC+8, so its local dates differ from UTC; UTC checks the conversion when
    // no shift applies.
    for (const char *zone : {"Asia/Shanghai", "UTC"}) {
        set_zone(zone);
        CertFieldRows rows;
        // The certificate is loaded after set_zone in each pass, so nothing from the previous zone
        // can carry over.
        AddValidityRows(rows, cert("p256"));
        ASSERT_EQ(rows.size(), 2u);
        const std::pair<const char *, int> fields[] = {{"notBefore", 187}, {"notAfter", 188}};
        for (size_t i = 0; i < 2; ++i) {
            // date(1) turns openssl's GMT time into the zone's local time.
            std::string local = kesta_test::run_ok({"date", "-d", after(dates, fields[i].first), "+%Y %m %d %H:%M:%S"});
            // Output such as "2030 07 01 07:59:59" is split at offsets 0, 5, 8 and 11. The year,
            // month and day are each followed by strings 374, 375 and 376, then a blank and the
            // time. Value and detail carry the same text.
            std::string expected = local.substr(0, 4) + text_1033(374) + local.substr(5, 2) + text_1033(375) +
                                   local.substr(8, 2) + text_1033(376) + " " + local.substr(11, 8);
            EXPECT_EQ(utf8(rows[i].name), text_1033(fields[i].second));
            EXPECT_EQ(utf8(rows[i].value), expected) << zone;
            EXPECT_EQ(utf8(rows[i].detail), expected) << zone;
        }
    }
}

TEST_F(CertFields, FormatCertTimeAcrossTheDateLine)
{
    // 2030-06-30 23:59:59 UTC is 2030-07-01 07:59:59 at UTC+8, so the date moves to the next day
    // and month.
    kesta_time *end = kesta_time_newutctime(2030, 6, 30, 23, 59, 59, 0);
    struct Case {
        const char *zone;
        std::string expected;
    } cases[] = {
        {"Asia/Shanghai", "2030" + text_1033(374) + "07" + text_1033(375) + "01" + text_1033(376) + " 07:59:59"},
        {"UTC", "2030" + text_1033(374) + "06" + text_1033(375) + "30" + text_1033(376) + " 23:59:59"},
    };
    for (const Case &c : cases) {
        set_zone(c.zone);
        std::u16string text;
        // FormatCertTime returns 1 on success.
        EXPECT_EQ(FormatCertTime(end, text), 1);
        EXPECT_EQ(utf8(text), c.expected) << c.zone;
    }
    kesta_time_free(end);

    // The last second of year 9999 has no local time east of UTC: the UTC
    // time is shown and says so.
    set_zone("Asia/Shanghai");
    // At UTC+8 this instant falls in year 10000, beyond four digits.
    kesta_time *last = kesta_time_newutctime(9999, 12, 31, 23, 59, 59, 0);
    std::u16string text;
    EXPECT_EQ(FormatCertTime(last, text), 1);
    EXPECT_EQ(utf8(text), "9999" + text_1033(374) + "12" + text_1033(375) + "31" + text_1033(376) + " 23:59:59 UTC");
    kesta_time_free(last);
}

TEST_F(CertFields, VersionAndSignatureAlgorithm)
{
    // Algorithm names as openssl prints them, with the display string of
    // the table and whether the identifier carries NULL parameters.
    struct Case {
        const char *cert;
        int version;
        const char *openssl_name;
        int name;
        bool null_params;
    } cases[] = {
        {"rsa", 151, "sha256WithRSAEncryption", 162, true}, {"v1", 149, "sha256WithRSAEncryption", 162, true},
        {"dsa", 151, "dsa_with_SHA256", 382, false},        {"p256", 151, "ecdsa-with-SHA256", 384, false},
        {"p384", 151, "ecdsa-with-SHA384", 385, false},     {"sm2", 151, "SM2-with-SM3", 378, false},
    };
    for (const Case &c : cases) {
        KESTA_PKI_CERT *certificate = cert(c.cert);
        std::string text = x509(CertFixtures::pem(c.cert), {"-text"});
        // Confirms each fixture really uses the algorithm openssl names, so the expected table
        // string c.name belongs to that certificate.
        EXPECT_NE(text.find(std::string("Signature Algorithm: ") + c.openssl_name), std::string::npos) << c.cert;
        // Only the v1 case uses id 149; every other case is a version 3 certificate.
        EXPECT_NE(text.find(c.version == 149 ? "Version: 1 (0x0)" : "Version: 3 (0x2)"), std::string::npos);

        CertFieldRow version = one_row(AddVersionRow, certificate);
        EXPECT_EQ(utf8(version.name), text_1033(148));
        EXPECT_EQ(utf8(version.value), text_1033(c.version)) << c.cert;
        EXPECT_EQ(utf8(version.detail), text_1033(c.version));

        CertFieldRow alg = one_row(AddSignatureAlgorithmRow, certificate);
        EXPECT_EQ(utf8(alg.name), text_1033(156));
        EXPECT_EQ(utf8(alg.value), text_1033(c.name)) << c.cert;
        // Only the RSA identifiers carry NULL parameters, shown as strings 168 and 169. For the
        // others the detail ends right after the name line's CRLF.
        std::string params = c.null_params ? text_1033(168) + ":" + text_1033(169) : "";
        EXPECT_EQ(utf8(alg.detail), text_1033(156) + ":" + text_1033(c.name) + "\r\n" + params) << c.cert;
        EXPECT_EQ(alg.error, 0u);
    }
    std::u16string name;
    // An OID missing from the table shows string 157 followed by the dotted OID. The 25-arc case
    // checks that a long OID appears in full.
    SignatureAlgorithmName("1.2.3.4", name);
    EXPECT_EQ(utf8(name), text_1033(157) + "1.2.3.4");
    PublicKeyAlgorithmName("1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17.18.19.20.21.22.23.24.25", name);
    EXPECT_EQ(utf8(name), text_1033(157) + "1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17.18.19.20.21.22.23.24.25");
}

TEST_F(CertFields, IssuerAndSubjectNames)
{
    // The labels of the table by OID; any other type names its OID.
    const std::map<std::string, int> labels = {
        {"2.5.4.3", 171},  {"2.5.4.5", 172},  {"2.5.4.6", 173},  {"2.5.4.7", 174},
        {"2.5.4.8", 175},  {"2.5.4.9", 176},  {"2.5.4.10", 177}, {"2.5.4.11", 178},
        {"1.2.840.113549.1.9.1", 179},      {"1.2.840.113549.1.9.2", 180},
        {"1.2.840.113549.1.9.8", 181},      {"0.9.2342.19200300.100.1.25", 182},
        {"0.9.2342.19200300.100.1.1", 183}, {"2.5.4.46", 392},
        {"2.5.4.12", 395},
    };
    for (const char *name : {"rsa", "bmp", "long"}) {
        struct NameRow {
            const char *option;
            int row_name;
            void (*builder)(CertFieldRows &, KESTA_PKI_CERT *);
        };
        for (const auto &[option, row_name, builder] :
             {NameRow{"-subject", 189, AddSubjectRow}, NameRow{"-issuer", 170, AddIssuerRow}}) {
            // One line per RDN in stored order, "type=value" joined by " + ".
            std::string out = x509(CertFixtures::pem(name), {option, "-nameopt", "sep_multiline,utf8,oid"});
            // Skips the first line, the subject= or issuer= heading, and keeps the per-RDN lines.
            std::istringstream lines(out.substr(out.find('\n') + 1));
            std::string line, value, detail;
            while (std::getline(lines, line)) {
                line = line.substr(line.find_first_not_of(' '));
                // Splits a multi-valued RDN at " + ". For the last attribute, end is line.size(),
                // so start passes the end and the loop stops.
                for (size_t start = 0; start < line.size();) {
                    size_t end = line.find(" + ", start);
                    if (end == std::string::npos) end = line.size();
                    std::string attribute = line.substr(start, end - start);
                    std::string type = attribute.substr(0, attribute.find('='));
                    std::string text = attribute.substr(attribute.find('=') + 1);
                    auto known = labels.find(type);
                    std::string label = known != labels.end() ? text_1033(known->second) : text_1033(184) + "(" + type + ")";
                    // The value joins every attribute text across all RDNs with ", ". The detail
                    // gives each attribute its own "label = text" line with CRLF.
                    value += (value.empty() ? "" : ", ") + text;
                    detail += label + " = " + text + "\r\n";
                    start = end + 3;
                }
            }
            CertFieldRow row = one_row(builder, cert(name));
            EXPECT_EQ(utf8(row.name), text_1033(row_name));
            EXPECT_EQ(utf8(row.value), value) << name << option;
            EXPECT_EQ(utf8(row.detail), detail) << name << option;
            EXPECT_EQ(row.error, 0u);
        }
    }
    // The multi-valued RDN and the pseudonym as the table wants them.
    CertFieldRow row = one_row(AddSubjectRow, cert("rsa"));
    // The multi-valued RDN's values appear one after another in the flat value list, exactly as
    // stored.
    EXPECT_EQ(utf8(row.value), "CN, Test Org, Alice, alice, Al");
    EXPECT_NE(utf8(row.detail).find(text_1033(184) + "(2.5.4.65) = Al\r\n"), std::string::npos);
    EXPECT_EQ(utf8(one_row(AddSubjectRow, cert("bmp")).value), "Bmp Zh\xC5\x8Dng, \xE4\xB8\xAD\xE6\x96\x87\xE7\xBB\x84\xE7\xBB\x87");
}

TEST_F(CertFields, RsaPublicKey)
{
    std::string pem = CertFixtures::pem("rsa");
    std::string modulus = after(x509(pem, {"-modulus"}), "Modulus");
    std::string pub = x509(pem, {"-pubkey"});
    // PKCS#1 RSAPublicKey DER, the SEQUENCE of modulus and exponent, which the detail shows in
    // full as uppercase hex.
    std::string key_der = kesta_test::run_ok({"openssl", "rsa", "-pubin", "-RSAPublicKey_out", "-outform", "DER"}, pub);
    std::string key_hex = kesta_test::to_hex(kesta_test::Bytes(key_der.begin(), key_der.end()));
    for (char &c : key_hex) c = char(std::toupper(static_cast<unsigned char>(c)));
    std::string value = text_1033(191) + "(2048 bits)";
    EXPECT_NE(x509(pem, {"-text"}).find("Public-Key: (2048 bit)"), std::string::npos);
    // The modulus's top bit is set, so its two's-complement form starts with 00.
    std::string expected = text_1033(198) + value + "\r\n" + text_1033(168) + ":" + text_1033(169) + "\r\n" +
                           hex_lines(key_hex) + "\r\n\r\n" + text_1033(199) + "\r\n" + hex_lines("00" + modulus) +
                           "\r\n" + text_1033(200) + "\r\n" + hex_lines("010001") + "\r\n";
    // Expected detail: the header line, the NULL parameters line, the key's DER lines, a blank
    // line, then the modulus and exponent (010001, that is 65537) under labels 199 and 200.
    CertFieldRow row = one_row(AddPublicKeyRow, cert("rsa"));
    EXPECT_EQ(utf8(row.name), text_1033(190));
    EXPECT_EQ(utf8(row.value), value);
    EXPECT_EQ(utf8(row.detail), expected);
    EXPECT_EQ(row.error, 0u);
}

TEST_F(CertFields, EllipticCurveAndDsaPublicKeys)
{
    // Curve names of SEC 2 (RFC 5480) and GM/T 0006.
    struct Case {
        const char *cert;
        int bits;
        const char *curve;
    } cases[] = {{"p256", 256, "secp256r1"}, {"p384", 384, "secp384r1"}, {"sm2", 256, "SM2"}};
    for (const Case &c : cases) {
        std::string pem = CertFixtures::pem(c.cert);
        EXPECT_NE(x509(pem, {"-text"}).find("Public-Key: (" + std::to_string(c.bits) + " bit)"), std::string::npos);
        // The point is the end of the SubjectPublicKeyInfo: 04, X, Y.
        std::string spki = kesta_test::run_ok({"openssl", "pkey", "-pubin", "-outform", "DER"}, x509(pem, {"-pubkey"}));
        // Octets per coordinate: 256 bits gives 32 and 384 gives 48. The point is 2n+1 octets (04,
        // X, Y), so 65 octets for P-256 and SM2.
        size_t n = size_t(c.bits + 7) / 8;
        std::string point = uitest::strip_colons(kesta_test::to_hex(kesta_test::Bytes(spki.end() - long(2 * n + 1), spki.end())));
        std::string value = text_1033(195) + "(" + std::to_string(c.bits) + " bits)";
        // X is the 2n hex digits after the leading 04, and Y is everything after X. For P-256, X
        // is characters 2 to 65 and Y starts at 66.
        std::string expected = text_1033(198) + value + "\r\n" + text_1033(387) + ":" + c.curve + "\r\n" +
                               hex_lines(point) + "\r\n\r\n" + text_1033(388) + "\r\n" +
                               hex_lines(point.substr(2, 2 * n)) + "\r\n" + text_1033(389) + "\r\n" +
                               hex_lines(point.substr(2 + 2 * n)) + "\r\n";
        CertFieldRow row = one_row(AddPublicKeyRow, cert(c.cert));
        EXPECT_EQ(utf8(row.value), value) << c.cert;
        EXPECT_EQ(utf8(row.detail), expected) << c.cert;
        EXPECT_EQ(row.error, 0u);
    }
    // DSA: the size of p and the parameters' encoding.
    EXPECT_NE(x509(CertFixtures::pem("dsa"), {"-text"}).find("Public-Key: (2048 bit)"), std::string::npos);
    CertFieldRow row = one_row(AddPublicKeyRow, cert("dsa"));
    std::string value = text_1033(192) + "(2048 bits)";
    EXPECT_EQ(utf8(row.value), value);
    // rfind with position 0 tests for a prefix: the header line, then parameters whose hex starts
    // with 30, the DER SEQUENCE tag.
    EXPECT_EQ(utf8(row.detail).rfind(text_1033(198) + value + "\r\n" + text_1033(168) + ":30", 0), 0u);
    EXPECT_EQ(row.error, 0u);
}

TEST_F(CertFields, SignatureValueWithRAndS)
{
    struct Case {
        const char *cert;
        bool r_and_s;
    } cases[] = {{"rsa", false}, {"v1", false}, {"dsa", true}, {"p256", true}, {"p384", true}, {"sm2", true}};
    for (const Case &c : cases) {
        std::string pem = CertFixtures::pem(c.cert);
        std::string signature;
        std::string expected;
        if (!c.r_and_s) {
            signature = text_block_hex(x509(pem, {"-text"}), "Signature Value:");
            expected = hex_lines(signature);
        } else {
            // openssl's own reading of the signature BIT STRING (the last at
            // depth 1) as a SEQUENCE of two INTEGERs, and its bytes.
            std::string dir = kesta_test::temp_dir() + "/";
            kesta_test::run_ok({"openssl", "x509", "-in", pem, "-outform", "DER", "-out", dir + c.cert + ".der"});
            std::string outer = kesta_test::run_ok({"openssl", "asn1parse", "-inform", "DER", "-in", dir + c.cert + ".der"});
            // In asn1parse output each line starts with the element's offset before ':'. The last
            // depth-1 element is taken as the signature, and -strparse at that offset writes its
            // contents to the .sig file.
            size_t line = outer.rfind("d=1");
            line = outer.rfind('\n', line) + 1;
            std::string offset = outer.substr(line, outer.find(':', line) - line);
            offset.erase(0, offset.find_first_not_of(' '));
            std::string parsed = kesta_test::run_ok({"openssl", "asn1parse", "-inform", "DER", "-in", dir + c.cert + ".der",
                                                     "-strparse", offset, "-out", dir + c.cert + ".sig"});
            signature = uitest::strip_colons(kesta_test::to_hex(kesta_test::read_file(dir + c.cert + ".sig")));
            std::vector<std::string> integers;
            // Every INTEGER line's text after ':' is the value as hex; exactly two are expected, r
            // then s.
            for (size_t at = parsed.find("INTEGER"); at != std::string::npos; at = parsed.find("INTEGER", at + 1))
                integers.push_back(parsed.substr(parsed.find(':', at) + 1, parsed.find('\n', at) - parsed.find(':', at) - 1));
            ASSERT_EQ(integers.size(), 2u) << parsed;
            // Expected detail: all signature octets, a blank line, then r under label 390 and s
            // under label 391.
            expected = hex_lines(signature) + "\r\n\r\n" + text_1033(390) + "\r\n" + hex_lines(integers[0]) + "\r\n" +
                       text_1033(391) + "\r\n" + hex_lines(integers[1]) + "\r\n";
        }
        CertFieldRow row = one_row(AddSignatureValueRow, cert(c.cert));
        EXPECT_EQ(utf8(row.name), text_1033(202));
        // In both branches the short value is the whole signature, space-separated.
        EXPECT_EQ(utf8(row.value), spaced(signature)) << c.cert;
        EXPECT_EQ(utf8(row.detail), expected) << c.cert;
        EXPECT_EQ(row.error, 0u);
    }
}

TEST_F(CertFields, UniqueIdentifiersAndOtherVersions)
{
    std::string dir = CertFixtures::dir();
    struct Case {
        int version;
        std::string value, detail;
    } cases[] = {
        {1, text_1033(150), text_1033(150)},
        {2, text_1033(151), text_1033(151)},
        {4, text_1033(152), text_1033(153) + "4"},
    };
    for (const Case &c : cases) {
        std::string der_path = uitest::generated_cert(dir, c.version);
        // Confirms the generated DER holds an INTEGER printed as 0 followed by the requested
        // number, the version field value the row is checked against.
        EXPECT_NE(kesta_test::run_ok({"openssl", "asn1parse", "-inform", "DER", "-in", der_path}).find(
                      "INTEGER           :0" + std::to_string(c.version)),
                  std::string::npos);
        kesta_test::Bytes der = kesta_test::read_file(der_path);
        // Parsed from DER bytes, then kept in certs_ so TearDown frees it with the others.
        KESTA_PKI_CERT *certificate = KestaPKICertNewCert(der.data(), int32_t(der.size()));
        ASSERT_NE(certificate, nullptr) << c.version;
        certs_.push_back(certificate);
        CertFieldRow version = one_row(AddVersionRow, certificate);
        EXPECT_EQ(utf8(version.value), c.value);
        EXPECT_EQ(utf8(version.detail), c.detail);
        EXPECT_EQ(version.error, 0u);
    }
    // The certificate generated last, for version 4.
    KESTA_PKI_CERT *certificate = certs_.back();
    // openssl reads the identifiers as A1 B2 and 0F F0.
    std::string text = kesta_test::run_ok({"openssl", "x509", "-inform", "DER", "-in", dir + "/uid4.der", "-noout",
                                           "-text"});
    EXPECT_NE(text.find("Issuer Unique ID:             a1:b2"), std::string::npos) << text;
    EXPECT_NE(text.find("Subject Unique ID:             0f:f0"), std::string::npos);
    CertFieldRow issuer = one_row(AddIssuerUniqueIdRow, certificate);
    EXPECT_EQ(utf8(issuer.name), text_1033(203));
    // The value has two lines: string 206 with a number, then string 205 with the identifier
    // octets in uppercase hex.
    EXPECT_EQ(utf8(issuer.value), text_1033(206) + "0\r\n" + text_1033(205) + "A1B2");
    CertFieldRow subject = one_row(AddSubjectUniqueIdRow, certificate);
    EXPECT_EQ(utf8(subject.name), text_1033(204));
    EXPECT_EQ(utf8(subject.value), text_1033(206) + "4\r\n" + text_1033(205) + "0FF0");
    EXPECT_EQ(utf8(subject.detail), text_1033(206) + "4\r\n" + text_1033(205) + "0FF0");
    EXPECT_EQ(subject.error, 0u);

    // The end of validity across the date line, as the viewer shows it.
    set_zone("Asia/Shanghai");
    CertFieldRows rows;
    AddValidityRows(rows, certificate);
    ASSERT_EQ(rows.size(), 2u);
    // The expected end date matches the 2030 case in FormatCertTime above as shown at UTC+8, a day
    // later than in UTC.
    EXPECT_EQ(utf8(rows[1].value), "2030" + text_1033(374) + "07" + text_1033(375) + "01" + text_1033(376) + " 07:59:59");

    // Certificates made by openssl's req carry neither identifier.
    rows.clear();
    AddIssuerUniqueIdRow(rows, cert("rsa"));
    AddSubjectUniqueIdRow(rows, cert("rsa"));
    // Both builders append nothing when the identifier is absent, so the row list stays empty.
    EXPECT_TRUE(rows.empty());
}

TEST_F(CertFields, AllRowsInViewerOrder)
{
    for (const char *name : {"rsa", "v1"}) {
        // The full row list. Only rows in kFieldBase are collected, in order, while every row must
        // carry error 0.
        CertFieldRows rows = BuildCertFieldRows(cert(name));
        std::vector<std::string> base;
        for (const CertFieldRow &row : rows) {
            if (row.category == kFieldBase) base.push_back(utf8(row.name));
            EXPECT_EQ(row.error, 0u) << utf8(row.name);
        }
        std::vector<std::string> expected;
        // The nine base rows in viewer order: version, serial, signature algorithm, issuer, both
        // validity dates, subject, public key and signature value. The v1 certificate has the same
        // nine.
        for (int id : {148, 154, 156, 170, 187, 188, 189, 190, 202}) expected.push_back(text_1033(id));
        EXPECT_EQ(base, expected) << name;
        ASSERT_FALSE(rows.empty());
        // The thumbprint row comes last, after the base rows and any others.
        EXPECT_EQ(utf8(rows.back().name), text_1033(334));
    }
}

}  // namespace
