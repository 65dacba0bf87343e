// X.509 records, certificates, CRLs and requests: the member rules (DEFAULT,
// OPTIONAL, order), the input functions' forms and refusals, the version and
// unique-identifier rules of TBSCertificate, certificate pairs, CRL fields,
// PKCS #10 attributes, and the TBS octet getters.
#include <algorithm>
#include <cstring>

#include "asn1_test.h"

using namespace asn1_test;

namespace {

struct RefusedCase {
    int32_t type;
    const char *der;
    int32_t code;
};

TEST(X509Records, RefusedEncodings)
{
    const RefusedCase cases[] = {
        // AlgorithmIdentifier with two elements after the OID
        {KESTA_ASN1_TYPE_X509ALGOID, "300f06092a864886f70d01010b05000500", KESTA_ASN1_ERR_INCORRECT_LENGTH},
        // Extension whose value is not an OCTET STRING
        {KESTA_ASN1_TYPE_X509EXTENSION, "3008060355 1d0f020100", KESTA_ASN1_ERR_INCORRECT_ITEM},
        // Dss-Sig-Value whose length is shorter than its two INTEGERs
        {KESTA_ASN1_TYPE_DSSSIGNVALUE, "30050201010201 02", KESTA_ASN1_ERR_INCORRECT_LENGTH},
        // CertificatePair without either certificate
        {KESTA_ASN1_TYPE_X509CERTPAIR, "3000", KESTA_ERR_ARG_RANGE},
    };
    for (const auto &c : cases) {
        std::string hex = c.der;
        hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
        Errors errors;
        Decoded d = decode(c.type, from_hex(hex), errors);
        EXPECT_EQ(d.rc, 0) << hex;
        EXPECT_TRUE(errors.has(c.code)) << hex << " first " << std::hex << errors.first();
    }
}

TEST(X509Records, AlgorithmIdentifierParameters)
{
    struct Case {
        const char *der;
        int has, is_null;
        const char *rewritten;
    } cases[] = {
        {"300d06092a864886f70d01010b0500", 1, 1, "300d06092a864886f70d01010b0500"},
        {"300b06092a864886f70d01010b", 0, 0, "300b06092a864886f70d01010b"},
        {"300e06092a864886f70d01010b050100", 1, 0, "300e06092a864886f70d01010b050100"},
        // indefinite without parameters: all octets read, written back in DER
        {"308006092a864886f70d01010b0000", 0, 0, "300b06092a864886f70d01010b"},
    };
    for (const auto &c : cases) {
        Decoded d = decode(KESTA_ASN1_TYPE_X509ALGOID, from_hex(c.der));
        ASSERT_EQ(d.rc, 1) << c.der;
        EXPECT_EQ(d.read, int32_t(std::strlen(c.der) / 2));
        auto *a = d.value.as<kesta_x509algoid>();
        EXPECT_EQ(kesta_x509algoid_hasparam(a), c.has) << c.der;
        EXPECT_EQ(kesta_x509algoid_isnullparam(a), c.is_null) << c.der;
        EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_X509ALGOID, a)), c.rewritten);
    }
    Value oid(KESTA_ASN1_TYPE_OID, kesta_asn1_oid_new("1.2.840.113549.1.1.11"));
    Value with_null(KESTA_ASN1_TYPE_X509ALGOID,
                    kesta_x509algoid_new(oid.as<kesta_asn1_oid>(), KESTA_ASN1_TYPE_NULL, nullptr));
    EXPECT_EQ(kesta_x509algoid_isnullparam(with_null.as<kesta_x509algoid>()), 1);
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_X509ALGOID, with_null.get())), "300d06092a864886f70d01010b0500");
    EXPECT_EQ(kesta_x509algoid_new_without_param(nullptr), nullptr);
}

TEST(X509Records, ExtensionCriticalFlag)
{
    // explicit FALSE is read as FALSE and not written again; TRUE stays
    const std::string explicit_false = "300c0603551d0f01010004020300";
    Decoded e = decode(KESTA_ASN1_TYPE_X509EXTENSION, from_hex(explicit_false));
    ASSERT_EQ(e.rc, 1);
    EXPECT_EQ(kesta_asn1_boolean_istrue(kesta_x509extension_getcritical(e.value.as<kesta_x509extension>())), 0);
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_X509EXTENSION, e.value.get())), "30090603551d0f04020300");
    const std::string critical = "300c0603551d0f0101ff04020300";
    Decoded t = decode(KESTA_ASN1_TYPE_X509EXTENSION, from_hex(critical));
    ASSERT_EQ(t.rc, 1);
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_X509EXTENSION, t.value.get())), critical);
    // a constructed extnValue is accepted
    EXPECT_EQ(decode(KESTA_ASN1_TYPE_X509EXTENSION, from_hex("30800603551d0f2480040203000000" "0000")).rc, 1);
    // an empty Extensions list
    Decoded empty = decode(KESTA_ASN1_TYPE_X509EXTENSIONS, from_hex("3000"));
    ASSERT_EQ(empty.rc, 1);
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_X509EXTENSIONS, empty.value.get())), "3000");
    // built: NULL critical is FALSE; _create encodes the value
    Value oid(KESTA_ASN1_TYPE_OID, kesta_asn1_oid_new("2.5.29.15"));
    Value five(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_integer_value(5));
    EXPECT_EQ(kesta_x509extension_create(oid.as<kesta_asn1_oid>(), nullptr, 0, five.get()), nullptr);
    Value made(KESTA_ASN1_TYPE_X509EXTENSION,
               kesta_x509extension_create(oid.as<kesta_asn1_oid>(), nullptr, KESTA_ASN1_TYPE_INTEGER, five.get()));
    ASSERT_TRUE(made);
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_X509EXTENSION, made.get())), "300a0603551d0f0403020105");
}

// A small certificate made by the openssl tool, once for the program.
class X509Certificates : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string dir = kesta_test::temp_dir();
        kesta_test::run_ok({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                            "-nodes", "-keyout", dir + "/k.pem", "-subj", "/CN=unit", "-days", "1", "-out",
                            dir + "/c.pem"});
        kesta_test::run_ok({"openssl", "x509", "-in", dir + "/c.pem", "-outform", "DER", "-out", dir + "/c.der"});
        kesta_test::run_ok({"openssl", "req", "-new", "-key", dir + "/k.pem", "-subj", "/CN=unit", "-out",
                            dir + "/r.pem"});
        kesta_test::run_ok({"openssl", "x509", "-in", kesta_test::vectors_dir() + "/x509/v1_cert.pem", "-outform",
                            "DER", "-out", dir + "/v1.der"});
        dir_ = new std::string(dir);
    }
    static void TearDownTestSuite() { delete dir_; }
    static Bytes file(const char *name) { return kesta_test::read_file(*dir_ + "/" + name); }
    static std::string *dir_;
};

std::string *X509Certificates::dir_ = nullptr;

TEST_F(X509Certificates, InputForms)
{
    Bytes der = file("c.der"), pem = file("c.pem");
    struct Case {
        Bytes input;
        int32_t code;  // 0: accepted
    } cases[] = {
        {der, 0},
        {pem, 0},
        {[&] { Bytes b = der; b.push_back(0); return b; }(), KESTA_ASN1_ERR_INCORRECT_LENGTH},
        {[&] { Bytes b = pem; b.insert(b.begin(), '\n'); return b; }(), 0x10259},
        {[&] { std::string t(pem.begin(), pem.end()); auto at = t.find("CERTIFICATE"); t.replace(at, 11, "CERTIFICAT");
               return Bytes(t.begin(), t.end()); }(), KESTA_ERR_PEM_DECODE},
    };
    for (const auto &c : cases) {
        Errors errors;
        Value v(KESTA_ASN1_TYPE_X509PUBKEYCERT,
                kesta_x509pubkeycert_new(c.input.data(), int32_t(c.input.size()), errors));
        if (c.code == 0) {
            ASSERT_TRUE(v);
            EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_X509PUBKEYCERT, v.get())), to_hex(der));
        } else {
            EXPECT_FALSE(v);
            EXPECT_TRUE(errors.has(c.code)) << std::hex << c.code << " first " << errors.first();
        }
    }
    Errors errors;
    EXPECT_EQ(kesta_x509pubkeycert_new(der.data(), 0, errors), nullptr);
    EXPECT_TRUE(errors.has(KESTA_ERR_ARG_RANGE));
    // Base64 text (first character M) of the DER.
    char *b64 = nullptr;
    int32_t n = 0;
    ASSERT_EQ(kesta_base64encode(KESTA_BASE64_LINES, der.data(), int32_t(der.size()), &b64, &n), 1);
    Value from_b64(KESTA_ASN1_TYPE_X509PUBKEYCERT,
                   kesta_x509pubkeycert_new(reinterpret_cast<unsigned char *>(b64), n, nullptr));
    kesta_free(b64);
    ASSERT_TRUE(from_b64);
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_X509PUBKEYCERT, from_b64.get())), to_hex(der));
    // A request under the old label.
    std::string req = kesta_test::read_text(*dir_ + "/r.pem");
    for (auto at = req.find("CERTIFICATE REQUEST"); at != std::string::npos; at = req.find("CERTIFICATE REQUEST", at + 30))
        req.replace(at, 19, "NEW CERTIFICATE REQUEST");
    Value r(KESTA_ASN1_TYPE_PKCS10CERTREQ,
            kesta_pkcs10certreq_new(reinterpret_cast<const unsigned char *>(req.data()), int32_t(req.size()), nullptr));
    EXPECT_TRUE(r);
}

// The to-be-signed octets are the ones read, wherever the decoded value
// keeps them: the certificate as the openssl tool wrote it (long-form
// lengths), the same octets inside an outer SEQUENCE of indefinite length,
// and a TBSCertificate whose length octets are not minimal (not DER, so
// only a copy read as it stands can give them back). A copy of the value
// gives the same octets after the original is gone.
TEST_F(X509Certificates, TbsOctetsAreTheOctetsRead)
{
    const Bytes der = file("c.der");
    const size_t outer = der[1] & 0x80 ? 2 + (der[1] & 0x7F) : 2;
    const size_t tbs_header = der[outer + 1] & 0x80 ? 2 + (der[outer + 1] & 0x7F) : 2;
    size_t tbs_content = 0;
    for (size_t i = 2; i < tbs_header; ++i) tbs_content = tbs_content << 8 | der[outer + i];
    if (tbs_header == 2) tbs_content = der[outer + 1];
    const Bytes tbs(der.begin() + long(outer), der.begin() + long(outer + tbs_header + tbs_content));
    const Bytes rest(der.begin() + long(outer + tbs.size()), der.end());

    Bytes indefinite = {0x30, 0x80};
    indefinite.insert(indefinite.end(), der.begin() + long(outer), der.end());
    indefinite.insert(indefinite.end(), {0x00, 0x00});
    // the TBSCertificate's length in four octets where two would do
    Bytes wide_tbs = {0x30, 0x84, 0x00, 0x00, uint8_t(tbs_content >> 8), uint8_t(tbs_content)};
    wide_tbs.insert(wide_tbs.end(), tbs.begin() + long(tbs_header), tbs.end());
    Bytes wide = {0x30, 0x80};
    wide.insert(wide.end(), wide_tbs.begin(), wide_tbs.end());
    wide.insert(wide.end(), rest.begin(), rest.end());
    wide.insert(wide.end(), {0x00, 0x00});
    ASSERT_GE(tbs_content, 0x100u);

    struct Row {
        const char *what;
        Bytes input, expected;
    } rows[] = {{"as written", der, tbs}, {"indefinite outer length", indefinite, tbs}, {"wide TBS length", wide, wide_tbs}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        auto *first = kesta_x509pubkeycert_new(row.input.data(), int32_t(row.input.size()), nullptr);
        ASSERT_NE(first, nullptr);
        Value copy(KESTA_ASN1_TYPE_X509PUBKEYCERT, kesta_asn1_dupobject(KESTA_ASN1_TYPE_X509PUBKEYCERT, first, nullptr));
        int32_t n = 0;
        const unsigned char *in_place = kesta_x509pubkeycert_tbsref(first, &n);
        ASSERT_NE(in_place, nullptr);
        EXPECT_EQ(to_hex(Bytes(in_place, in_place + n)), to_hex(row.expected));
        EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_X509PUBKEYCERT, first)), to_hex(row.input));
        kesta_asn1_value_free(KESTA_ASN1_TYPE_X509PUBKEYCERT, first);
        ASSERT_TRUE(copy);
        in_place = kesta_x509pubkeycert_tbsref(copy.as<kesta_x509pubkeycert>(), &n);
        ASSERT_NE(in_place, nullptr);
        EXPECT_EQ(to_hex(Bytes(in_place, in_place + n)), to_hex(row.expected));
    }
}

TEST_F(X509Certificates, VersionAndTbsOctets)
{
    Bytes v1 = file("v1.der");
    Value c(KESTA_ASN1_TYPE_X509PUBKEYCERT, kesta_x509pubkeycert_new(v1.data(), int32_t(v1.size()), nullptr));
    ASSERT_TRUE(c);
    auto *cert = c.as<kesta_x509pubkeycert>();
    int32_t version = -1;
    ASSERT_EQ(kesta_asn1_integer_getlong(kesta_x509pubkeycert_getversion(cert), &version), 1);
    EXPECT_EQ(version, 0);
    EXPECT_EQ(kesta_x509pubkeycert_hasexts(cert), 0);
    int32_t n = 0;
    ASSERT_EQ(kesta_x509pubkeycert_gettbsocts(cert, nullptr, &n), 1);
    Bytes tbs(static_cast<size_t>(n));
    int32_t short_n = n - 1;
    EXPECT_EQ(kesta_x509pubkeycert_gettbsocts(cert, tbs.data(), &short_n), 0);
    EXPECT_EQ(short_n, n);
    ASSERT_EQ(kesta_x509pubkeycert_gettbsocts(cert, tbs.data(), &n), 1);
    EXPECT_EQ(tbs[0], 0x30);
    EXPECT_EQ(tbs[tbs[1] & 0x80 ? 2 + (tbs[1] & 0x7F) : 2], 0x02);  // no [0]: the serial comes first

    // The same certificate with an explicit [0] holding 0 (A0 03 02 01 00) in
    // front of the serial: version 0, its octets kept when re-encoded as
    // decoded, and the [0] dropped by a certificate made from its TBSCertificate,
    // whose TBSCertificate is then the file's own octet for octet.
    auto header = [](const Bytes &b) { return size_t(b[1] & 0x80 ? 2 + (b[1] & 0x7F) : 2); };
    auto sequence = [](const Bytes &contents) {
        Bytes out = {0x30};
        size_t n = contents.size();
        if (n < 0x80) {
            out.push_back(uint8_t(n));
        } else {
            Bytes len;
            for (; n; n >>= 8) len.insert(len.begin(), uint8_t(n));
            out.push_back(uint8_t(0x80 | len.size()));
            out.insert(out.end(), len.begin(), len.end());
        }
        out.insert(out.end(), contents.begin(), contents.end());
        return out;
    };
    Bytes tbs_contents = from_hex("a003020100");
    tbs_contents.insert(tbs_contents.end(), tbs.begin() + long(header(tbs)), tbs.end());
    Bytes tbs0 = sequence(tbs_contents);
    Bytes cert_contents = tbs0;
    cert_contents.insert(cert_contents.end(), v1.begin() + long(header(v1) + tbs.size()), v1.end());
    Bytes v1_with_zero = sequence(cert_contents);
    Value c0(KESTA_ASN1_TYPE_X509PUBKEYCERT,
             kesta_x509pubkeycert_new(v1_with_zero.data(), int32_t(v1_with_zero.size()), nullptr));
    ASSERT_TRUE(c0);
    version = -1;
    ASSERT_EQ(kesta_asn1_integer_getlong(kesta_x509pubkeycert_getversion(c0.as<kesta_x509pubkeycert>()), &version), 1);
    EXPECT_EQ(version, 0);
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_X509PUBKEYCERT, c0.get())), to_hex(v1_with_zero));
    Decoded tbs0_value = decode(KESTA_ASN1_TYPE_X509TBSCERTIFICATE, tbs0);
    ASSERT_EQ(tbs0_value.rc, 1);
    Value made(KESTA_ASN1_TYPE_X509PUBKEYCERT,
               kesta_x509pubkeycert_create(tbs0_value.value.as<kesta_x509tbscertificate>(),
                                           kesta_x509pubkeycert_getsignvalue(c0.as<kesta_x509pubkeycert>())));
    ASSERT_TRUE(made);
    Bytes made_tbs(static_cast<size_t>(n = 4096));
    ASSERT_EQ(kesta_x509pubkeycert_gettbsocts(made.as<kesta_x509pubkeycert>(), made_tbs.data(), &n), 1);
    made_tbs.resize(size_t(n));
    EXPECT_EQ(to_hex(made_tbs), to_hex(tbs));

    // A version-3 certificate: the [0] holds 2.
    Bytes der = file("c.der");
    Value full(KESTA_ASN1_TYPE_X509PUBKEYCERT, kesta_x509pubkeycert_new(der.data(), int32_t(der.size()), nullptr));
    ASSERT_TRUE(full);
    Bytes tbs_full(static_cast<size_t>(n = 4096));
    ASSERT_EQ(kesta_x509pubkeycert_gettbsocts(full.as<kesta_x509pubkeycert>(), tbs_full.data(), &n), 1);
    tbs_full.resize(size_t(n));
    Decoded tbs_value = decode(KESTA_ASN1_TYPE_X509TBSCERTIFICATE, tbs_full);
    ASSERT_EQ(tbs_value.rc, 1);
    auto *version_int = kesta_x509pubkeycert_getversion(full.as<kesta_x509pubkeycert>());
    ASSERT_EQ(kesta_asn1_integer_getlong(version_int, &version), 1);
    EXPECT_EQ(version, 2);
    // a primitive [0] in front of the serial is refused
    Bytes bad = tbs_full;
    size_t at = tbs_full[1] & 0x80 ? 2 + (tbs_full[1] & 0x7F) : 2;
    ASSERT_EQ(bad[at], 0xA0);
    bad[at] = 0x80;
    bad[at + 1] = 0x01;
    bad[at + 2] = 0x02;
    bad.erase(bad.begin() + long(at) + 3, bad.begin() + long(at) + 5);
    bad[at - 1] = uint8_t(bad[at - 1] - 2);
    Errors errors;
    EXPECT_EQ(decode(KESTA_ASN1_TYPE_X509TBSCERTIFICATE, bad, errors).rc, 0);
    EXPECT_TRUE(errors.has(KESTA_ASN1_ERR_INCORRECT_ITEM));
}

// The first octet-aligned place of a hex pattern in a hex text.
size_t find_octets(const std::string &hex, const std::string &pattern)
{
    size_t at = hex.find(pattern);
    while (at != std::string::npos && at % 2) at = hex.find(pattern, at + 1);
    return at;
}

// One failure deep inside leaves a chain of entries from the innermost outward.
TEST_F(X509Certificates, FailureChains)
{
    Bytes der = file("c.der");
    std::string hex = to_hex(der);
    auto at = find_octets(hex, "170d");  // notBefore, a UTCTime
    ASSERT_NE(at, std::string::npos);
    hex.replace(at, 2, "02");  // now an INTEGER
    Errors errors;
    Bytes bad = from_hex(hex);
    EXPECT_EQ(kesta_x509pubkeycert_new(bad.data(), int32_t(bad.size()), errors), nullptr);
    auto codes = errors.codes();
    auto pos = [&](int32_t code) { return std::find(codes.begin(), codes.end(), code) - codes.begin(); };
    ASSERT_TRUE(errors.has(0x1024F));  // validity
    ASSERT_TRUE(errors.has(0x10257));  // TBSCertificate
    ASSERT_TRUE(errors.has(0x10259));  // Certificate
    EXPECT_LT(pos(0x1024F), pos(0x10257));
    EXPECT_LT(pos(0x10257), pos(0x10259));
    EXPECT_EQ(errors.module(int32_t(pos(0x10257))), "KESTA_ASN1_X509");

    // A request whose subject is damaged: the request module names its part.
    std::string req = kesta_test::read_text(*dir_ + "/r.pem");
    Value r(KESTA_ASN1_TYPE_PKCS10CERTREQ,
            kesta_pkcs10certreq_new(reinterpret_cast<const unsigned char *>(req.data()), int32_t(req.size()), nullptr));
    ASSERT_TRUE(r);
    Bytes req_der = encode(KESTA_ASN1_TYPE_PKCS10CERTREQ, r.get());
    std::string req_hex = to_hex(req_der);
    auto subject = find_octets(req_hex, "0603550403");  // commonName inside the subject
    ASSERT_NE(subject, std::string::npos);
    req_hex.replace(subject, 2, "04");  // the OID becomes an OCTET STRING
    Bytes bad_req = from_hex(req_hex);
    Errors req_errors;
    EXPECT_EQ(kesta_pkcs10certreq_new(bad_req.data(), int32_t(bad_req.size()), req_errors), nullptr);
    auto req_codes = req_errors.codes();
    auto info = std::find(req_codes.begin(), req_codes.end(), 0x10267);
    ASSERT_NE(info, req_codes.end());
    EXPECT_EQ(req_errors.module(int32_t(info - req_codes.begin())), "KESTA_ASN1_PKCS10");
    EXPECT_TRUE(req_errors.has(0x1024B));  // the Name
}

TEST_F(X509Certificates, PairsAndCreatedCertificates)
{
    Bytes der = file("c.der");
    Value c(KESTA_ASN1_TYPE_X509PUBKEYCERT, kesta_x509pubkeycert_new(der.data(), int32_t(der.size()), nullptr));
    ASSERT_TRUE(c);
    auto *cert = c.as<kesta_x509pubkeycert>();
    // Rebuilt from its parts with unique identifiers: 81 and 82 after the key.
    Value uid(KESTA_ASN1_TYPE_BITSTRING, kesta_asn1_bitstring_new(0, reinterpret_cast<const unsigned char *>("\x01\x02"), 2));
    Value tbs(KESTA_ASN1_TYPE_X509TBSCERTIFICATE,
              kesta_x509TBSCertificate_new(kesta_x509pubkeycert_getversion(cert), kesta_x509pubkeycert_getserialno(cert),
                                           kesta_x509pubkeycert_getinnersignalgo(cert),
                                           kesta_x509pubkeycert_getissuer(cert), kesta_x509pubkeycert_getvalidity(cert),
                                           kesta_x509pubkeycert_getsubject(cert), kesta_x509pubkeycert_getpubkey(cert),
                                           uid.as<kesta_asn1_bitstring>(), uid.as<kesta_asn1_bitstring>(),
                                           kesta_x509pubkeycert_getexts(cert)));
    ASSERT_TRUE(tbs);
    Value made(KESTA_ASN1_TYPE_X509PUBKEYCERT,
               kesta_x509pubkeycert_create(tbs.as<kesta_x509tbscertificate>(), kesta_x509pubkeycert_getsignvalue(cert)));
    ASSERT_TRUE(made);
    int32_t n = 0;
    ASSERT_EQ(kesta_x509pubkeycert_gettbsocts(made.as<kesta_x509pubkeycert>(), nullptr, &n), 1);
    Bytes octets(static_cast<size_t>(n));
    ASSERT_EQ(kesta_x509pubkeycert_gettbsocts(made.as<kesta_x509pubkeycert>(), octets.data(), &n), 1);
    Bytes key = encode(KESTA_ASN1_TYPE_X509SUBJPUBKEYINFO, kesta_x509pubkeycert_getpubkey(cert));
    std::string hex = to_hex(octets);
    auto at = hex.find(to_hex(key));
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(hex.substr(at + to_hex(key).size(), 16), "8103000102" "820300");
    EXPECT_EQ(kesta_x509pubkeycert_hasissueruid(made.as<kesta_x509pubkeycert>()), 1);

    // A pair holding only issuedByThisCA; an indefinite pair.
    Bytes only_by = {0x30, 0x82, 0, 0, 0xA1, 0x82, 0, 0};
    only_by.insert(only_by.end(), der.begin(), der.end());
    only_by[6] = uint8_t(der.size() >> 8), only_by[7] = uint8_t(der.size());
    only_by[2] = uint8_t((der.size() + 4) >> 8), only_by[3] = uint8_t(der.size() + 4);
    Decoded pair = decode(KESTA_ASN1_TYPE_X509CERTPAIR, only_by);
    ASSERT_EQ(pair.rc, 1);
    EXPECT_EQ(kesta_x509certpair_getissuedtothisca(pair.value.as<kesta_x509certpair>()), nullptr);
    EXPECT_NE(kesta_x509certpair_getissuedbythisca(pair.value.as<kesta_x509certpair>()), nullptr);
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_X509CERTPAIR, pair.value.get())), to_hex(only_by));
    Bytes indefinite = {0x30, 0x80, 0xA0, 0x80};
    indefinite.insert(indefinite.end(), der.begin(), der.end());
    indefinite.insert(indefinite.end(), {0, 0, 0, 0});
    EXPECT_EQ(decode(KESTA_ASN1_TYPE_X509CERTPAIR, indefinite).rc, 1);
}

// A CRL made field by field in DER (openssl genconf), then decoded.
TEST(X509Crl, FieldsAndOrder)
{
    const std::string head = R"(asn1=SEQUENCE:crl
[crl]
tbs=SEQUENCE:tbs
alg=SEQUENCE:alg
sig=FORMAT:HEX,BITSTRING:00
[alg]
o=OID:ecdsa-with-SHA256
[name]
r=SET:rdn
[rdn]
a=SEQUENCE:cn
[cn]
t=OID:commonName
v=UTF8:ca
)";
    struct Case {
        const char *tbs;
        int version, next, revoked, exts;
        bool ok;
    } cases[] = {
        {"[tbs]\na=SEQUENCE:alg\nb=SEQUENCE:name\nc=UTCTIME:240101000000Z\n", 0, 0, 0, 0, true},
        {"[tbs]\nv=INTEGER:1\na=SEQUENCE:alg\nb=SEQUENCE:name\nc=UTCTIME:240101000000Z\n"
         "d=GENTIME:20240201000000Z\ne=SEQUENCE:empty\n[empty]\n",
         1, 1, 1, 0, true},
        // nextUpdate after the revoked list
        {"[tbs]\na=SEQUENCE:alg\nb=SEQUENCE:name\nc=UTCTIME:240101000000Z\ne=SEQUENCE:empty\n"
         "d=UTCTIME:240201000000Z\n[empty]\n",
         0, 0, 0, 0, false},
    };
    for (const auto &c : cases) {
        Bytes der = openssl_genconf(head + c.tbs);
        Errors errors;
        Value crl(KESTA_ASN1_TYPE_X509CRL, kesta_x509crl_new(der.data(), int32_t(der.size()), errors));
        if (!c.ok) {
            EXPECT_FALSE(crl);
            EXPECT_TRUE(errors.has(KESTA_ASN1_ERR_INCORRECT_ITEM));
            continue;
        }
        ASSERT_TRUE(crl) << c.tbs;
        auto *l = crl.as<kesta_x509crl>();
        EXPECT_EQ(kesta_x509crl_hasversion(l), c.version);
        EXPECT_EQ(kesta_x509crl_getversion(l) != nullptr, c.version == 1);
        EXPECT_EQ(kesta_x509crl_hasnextupdate(l), c.next);
        EXPECT_EQ(kesta_x509crl_hasrevcerts(l), c.revoked);
        EXPECT_EQ(kesta_asn1_list_getsize(kesta_x509crl_getrevcerts(l)), 0);
        EXPECT_EQ(kesta_x509crl_hasexts(l), c.exts);
        EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_X509CRL, l)), to_hex(der));
        // A TBSCertList rebuilt from the parts writes the same octets.
        Value tbs(KESTA_ASN1_TYPE_X509TBSCERTLIST,
                  kesta_x509TBSCertList_new(kesta_x509crl_getversion(l), kesta_x509crl_getinnersignalgo(l),
                                            kesta_x509crl_getissuer(l), kesta_x509crl_getthisupdate(l),
                                            kesta_x509crl_getnextupdate(l), kesta_x509crl_getrevcerts(l), 1,
                                            kesta_x509crl_getexts(l)));
        ASSERT_TRUE(tbs);
        int32_t n = 0;
        ASSERT_EQ(kesta_x509crl_gettbsocts(l, nullptr, &n), 1);
        Bytes octets(static_cast<size_t>(n));
        ASSERT_EQ(kesta_x509crl_gettbsocts(l, octets.data(), &n), 1);
        EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_X509TBSCERTLIST, tbs.get())), to_hex(octets));
    }
    // A CRL under the PEM label "CRL"; a TBSCertList adopting a list of two entries.
    Bytes der = openssl_genconf(head + cases[0].tbs);
    char *pem = nullptr;
    int32_t pem_length = 0;
    ASSERT_EQ(kesta_pemencode("CRL", der.data(), int32_t(der.size()), &pem, &pem_length), 1);
    Value from_pem(KESTA_ASN1_TYPE_X509CRL,
                   kesta_x509crl_new(reinterpret_cast<unsigned char *>(pem), pem_length, nullptr));
    kesta_free(pem);
    ASSERT_TRUE(from_pem);
    auto *l = from_pem.as<kesta_x509crl>();
    const std::string entry_der = "3012020101170d3234303130313030303030305a";
    kesta_asn1_list *entries = kesta_asn1_list_new();
    for (int i = 0; i < 2; ++i) {
        Decoded e = decode(KESTA_ASN1_TYPE_X509REVCERTINFO, from_hex(entry_der));
        ASSERT_EQ(e.rc, 1);
        ASSERT_EQ(kesta_asn1_list_put(entries, kesta_asn1_dupobject(KESTA_ASN1_TYPE_X509REVCERTINFO, e.value.get(),
                                                                    nullptr)),
                  1);
    }
    Value copied(KESTA_ASN1_TYPE_X509TBSCERTLIST,
                 kesta_x509TBSCertList_new(nullptr, kesta_x509crl_getinnersignalgo(l), kesta_x509crl_getissuer(l),
                                           kesta_x509crl_getthisupdate(l), nullptr, entries, 1, nullptr));
    Value adopted(KESTA_ASN1_TYPE_X509TBSCERTLIST,
                  kesta_x509TBSCertList_new(nullptr, kesta_x509crl_getinnersignalgo(l), kesta_x509crl_getissuer(l),
                                            kesta_x509crl_getthisupdate(l), nullptr, entries, 0, nullptr));
    ASSERT_TRUE(copied);
    ASSERT_TRUE(adopted);  // owns entries from here on
    Bytes written = encode(KESTA_ASN1_TYPE_X509TBSCERTLIST, adopted.get());
    EXPECT_EQ(encode(KESTA_ASN1_TYPE_X509TBSCERTLIST, copied.get()), written);
    EXPECT_NE(to_hex(written).find("3028" + entry_der + entry_der), std::string::npos);

    // A revoked entry of indefinite length, with extensions.
    Decoded entry = decode(KESTA_ASN1_TYPE_X509REVCERTINFO,
                           from_hex("3080020101170d3234303130313030303030305a" "300d300b0603551d1504040a020101" "0000"));
    ASSERT_EQ(entry.rc, 1);
    EXPECT_EQ(kesta_x509revcertinfo_hasexts(entry.value.as<kesta_x509revcertinfo>()), 1);
}

TEST(Pkcs10, AttributesListOrderAndSort)
{
    // Two attributes in reverse DER order inside a request info without
    // signature; the set is written in list order until sorted.
    const std::string attr_z = "301006092a864886f70d010907" "31030c017a";
    const std::string attr_a = "301006092a864886f70d010902" "31030c0161";
    const std::string info = "3037" "020100" "3000" "300a3005060" "32a0304030100" "a024" + attr_z + attr_a;
    Decoded d = decode(KESTA_ASN1_TYPE_PKCS10CERTREQINFO, from_hex(info));
    ASSERT_EQ(d.rc, 1) << info;
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_PKCS10CERTREQINFO, d.value.get())), info);
    // the attributes as a type-44 value: list order, then DER order after the sort
    Decoded set = decode(KESTA_ASN1_TYPE_PKCS10ATTRIBUTES, from_hex("3124" + attr_z + attr_a));
    ASSERT_EQ(set.rc, 1);
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_PKCS10ATTRIBUTES, set.value.get())), "3124" + attr_z + attr_a);
    ASSERT_EQ(kesta_asn1_pkcs10attributes_sort(set.value.as<kesta_asn1_list>()), 1);
    Bytes expected = openssl_genconf(R"(asn1=SET:attrs
[attrs]
z=SEQUENCE:z
a=SEQUENCE:a
[z]
t=OID:challengePassword
v=SET:zv
[zv]
x=UTF8:z
[a]
t=OID:unstructuredName
v=SET:av
[av]
x=UTF8:a
)");
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_PKCS10ATTRIBUTES, set.value.get())), to_hex(expected));

    // An attribute with valuesWithContext makes the request info fail.
    const std::string ctx = "300a" "0603550403" "3103" "020101";
    const std::string vwc_attr = "301e" "0603550403" "3100" "3115" "3013" "0c03616161" "310c" + ctx;
    ASSERT_EQ(decode(KESTA_ASN1_TYPE_X500ATTRIBUTE, from_hex(vwc_attr)).rc, 1);
    const std::string bad_info = "3033" "020100" "3000" "300a3005060" "32a0304030100" "a020" + vwc_attr;
    Errors errors;
    EXPECT_EQ(decode(KESTA_ASN1_TYPE_PKCS10CERTREQINFO, from_hex(bad_info), errors).rc, 0);
    EXPECT_TRUE(errors.has(KESTA_ASN1_ERR_NOT_PKCS10_ATTRIBUTE));

    // Without [0]: an empty list, not present, written back with A0 00.
    const std::string bare = "3011" "020105" "3000" "300a3005060" "32a0304030100";
    Decoded b = decode(KESTA_ASN1_TYPE_PKCS10CERTREQINFO, from_hex(bare));
    ASSERT_EQ(b.rc, 1);
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_PKCS10CERTREQINFO, b.value.get())),
              "3013" "020105" "3000" "300a3005060" "32a0304030100" "a000");
}

}  // namespace
