// The certificate object: input forms, getters against the openssl tool's
// view of the same certificate, the algorithm-mismatch flag, version
// reporting, ordering, validity, duplication and the attribute list.
#include <openssl/x509.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "cert_test.h"

using namespace cert_test;

namespace {

const Bytes &ec_cert()
{
    static Bytes der = openssl_cert("-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "/C=DE/O=Org/CN=Leaf",
                                    {"-set_serial", "0x123456789ABCDEF01", "-sha256"});
    return der;
}

// The last occurrence of `from` replaced by `to` (same length).
Bytes patch_last(Bytes der, const Bytes &from, const Bytes &to)
{
    auto it = std::find_end(der.begin(), der.end(), from.begin(), from.end());
    EXPECT_NE(it, der.end());
    if (it != der.end()) std::copy(to.begin(), to.end(), it);
    return der;
}

// YYYYMMDDhhmmss of a time value.
std::string stamp(const kesta_time *t)
{
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", kesta_time_getyear(t), kesta_time_getmonth(t),
                  kesta_time_getday(t), kesta_time_gethour(t), kesta_time_getminute(t), kesta_time_getsecond(t));
    return text;
}

} // namespace

TEST(CertObject, DerPemAndBase64GiveTheSameCertificate)
{
    const Bytes &der = ec_cert();
    std::string path = kesta_test::temp_dir() + "/forms.der";
    kesta_test::write_file(path, der);
    std::string pem = kesta_test::run_ok({"openssl", "x509", "-inform", "DER", "-in", path});
    std::string b64 = kesta_test::run_ok({"openssl", "base64", "-in", path});
    Cert a = cert_from(der);
    Cert b = cert_from(Bytes(pem.begin(), pem.end()));
    Cert c = cert_from(Bytes(b64.begin(), b64.end()));
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(kesta_cert_cmp(a.get(), b.get()), 0);
    EXPECT_EQ(kesta_cert_cmp(a.get(), c.get()), 0);
    EXPECT_EQ(hex(Blob(kesta_cert_encode(b.get()))), to_hex(der));
}

TEST(CertObject, GettersAgreeWithTheOpensslTool)
{
    const Bytes &der = ec_cert();
    Cert cert = cert_from(der);
    ASSERT_TRUE(cert);
    EXPECT_EQ(kesta_cert_getversion(cert.get()), 2);
    Big serial(kesta_cert_getserialnumber(cert.get()));
    EXPECT_EQ(dec(serial), "20988295479420645121"); // 0x123456789ABCDEF01
    kesta_asn1_integer *serial_ex = kesta_cert_getserialnumber_ex(cert.get());
    EXPECT_EQ(hex(Blob(kesta_asn1_mem_encode(KESTA_ASN1_TYPE_INTEGER, serial_ex))), "02090123456789abcdef01");
    kesta_asn1_value_free(KESTA_ASN1_TYPE_INTEGER, serial_ex);

    // Validity: libcrypto's own reading of the two times.
    const unsigned char *p = der.data();
    X509 *x = d2i_X509(nullptr, &p, long(der.size()));
    ASSERT_NE(x, nullptr);
    struct tm before{}, after{};
    ASN1_TIME_to_tm(X509_get0_notBefore(x), &before);
    ASN1_TIME_to_tm(X509_get0_notAfter(x), &after);
    char expected_before[32], expected_after[32];
    std::strftime(expected_before, sizeof expected_before, "%Y%m%d%H%M%S", &before);
    std::strftime(expected_after, sizeof expected_after, "%Y%m%d%H%M%S", &after);
    ASN1_BIT_STRING const *sig = nullptr;
    X509_get0_signature(&sig, nullptr, x);
    std::string expected_sig = to_hex(Bytes(sig->data, sig->data + sig->length));
    unsigned char *tbs = nullptr;
    int tbs_length = i2d_re_X509_tbs(x, &tbs);
    std::string expected_tbs = to_hex(Bytes(tbs, tbs + tbs_length));
    OPENSSL_free(tbs);
    X509_free(x);

    Owned<kesta_time, kesta_time_free> start(kesta_cert_getvaliditystart(cert.get()));
    Owned<kesta_time, kesta_time_free> end(kesta_cert_getvalidityend(cert.get()));
    ASSERT_TRUE(start && end);
    EXPECT_EQ(stamp(start.get()), expected_before);
    EXPECT_EQ(stamp(end.get()), expected_after);
    // Both ends count as inside.
    EXPECT_EQ(kesta_cert_isinvalidity(cert.get(), start.get()), 1);
    EXPECT_EQ(kesta_cert_isinvalidity(cert.get(), end.get()), 1);
    Owned<kesta_time, kesta_time_free> later(kesta_time_dup(end.get()));
    kesta_time_addsecond(later.get(), 1);
    EXPECT_EQ(kesta_cert_isinvalidity(cert.get(), later.get()), 0);
    EXPECT_EQ(kesta_cert_isinvalidity(cert.get(), nullptr), 0);

    EXPECT_EQ(hex(Blob(kesta_cert_getsignvalue(cert.get()))), expected_sig);
    EXPECT_EQ(kesta_cert_getsignvalueunusedbits(cert.get()), 0);
    EXPECT_EQ(hex(Blob(kesta_cert_gettbs(cert.get()))), expected_tbs);
    EXPECT_EQ(text(Text(kesta_cert_algorithmid_getoid(Alg(kesta_cert_getsignalgorithm(cert.get())).get()))),
              "1.2.840.10045.4.3.2");
    EXPECT_EQ(text(Text(kesta_cert_algorithmid_getoid(Alg(kesta_cert_getpubkeyalgorithm(cert.get())).get()))),
              "1.2.840.10045.2.1");
    Key key(kesta_cert_getpubkey(cert.get()));
    EXPECT_EQ(hex(Blob(kesta_cert_pubkey_getencode(key.get()))).substr(0, 2), "04"); // uncompressed point
    EXPECT_EQ(kesta_cert_hasissueruid(cert.get()), 0);
    EXPECT_EQ(kesta_cert_getissueruid(cert.get()), nullptr);
    Dn subject(kesta_cert_getsubject(cert.get()));
    EXPECT_EQ(ldap(subject.get()), "CN=Leaf,O=Org,C=DE");
}

TEST(CertObject, DifferingInnerAndOuterAlgorithmsAreFlagged)
{
    // ecdsa-with-SHA256 as the outer signatureAlgorithm becomes ...SHA384.
    Bytes der = patch_last(ec_cert(), {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02},
                           {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x03});
    Errors errors;
    Cert cert = cert_from(der, errors);
    ASSERT_TRUE(cert);
    EXPECT_EQ(errors.codes(), std::vector<int32_t>{0x10601});
    EXPECT_EQ(errors.message(0), "the inner signature algorithm in certificate differ with the outer's");
    EXPECT_EQ(kesta_cert_getsignalgorithm(cert.get()), nullptr);
    EXPECT_EQ(text(Text(kesta_cert_algorithmid_getoid(Alg(kesta_cert_getinnersignalgorithm(cert.get())).get()))),
              "1.2.840.10045.4.3.2");
    EXPECT_EQ(text(Text(kesta_cert_algorithmid_getoid(Alg(kesta_cert_getoutersignalgorithm(cert.get())).get()))),
              "1.2.840.10045.4.3.3");
}

TEST(CertObject, AnOddVersionIsReportedNotRefused)
{
    // [0] { INTEGER 2 } becomes INTEGER -2.
    Bytes der = ec_cert();
    const Bytes v3 = {0xA0, 0x03, 0x02, 0x01, 0x02};
    auto it = std::search(der.begin(), der.end(), v3.begin(), v3.end());
    ASSERT_NE(it, der.end());
    it[4] = 0xFE;
    Errors errors;
    Cert cert = cert_from(der, errors);
    ASSERT_TRUE(cert);
    EXPECT_EQ(kesta_cert_getversion(cert.get()), -2);
    EXPECT_EQ(errors.codes(), std::vector<int32_t>{0x10600});
    EXPECT_EQ(errors.message(0), "Invalid Certificate Version");
}

TEST(CertObject, BadArgumentsAndBadInputAreRefused)
{
    Errors errors;
    EXPECT_EQ(kesta_cert_new(nullptr, 10, errors), nullptr);
    EXPECT_EQ(errors.codes(), std::vector<int32_t>{0x10002});
    EXPECT_EQ(errors.module(0), "KESTA_Cert");
    errors.clear();
    const unsigned char byte = 0x30;
    EXPECT_EQ(kesta_cert_new(&byte, 0, errors), nullptr);
    EXPECT_EQ(errors.codes(), std::vector<int32_t>{0x10001});
    // Every truncation of a certificate is refused, with errors and no object.
    const Bytes &der = ec_cert();
    for (size_t n = 1; n < der.size(); n += 7) {
        errors.clear();
        EXPECT_EQ(kesta_cert_new(der.data(), int32_t(n), errors), nullptr) << n;
        EXPECT_GT(errors.codes().size(), 0u) << n;
    }
    EXPECT_EQ(kesta_cert_newfromasn1(nullptr), nullptr);
    EXPECT_EQ(kesta_cert_getversion(nullptr), -1);
    EXPECT_EQ(kesta_cert_getsignvalueunusedbits(nullptr), -1);
    EXPECT_EQ(kesta_cert_cmp(nullptr, nullptr), 0);
    kesta_cert_free(nullptr);
}

TEST(CertObject, ComparisonOrdersByEncodingLengthThenOctets)
{
    Cert a = cert_from(ec_cert());
    Cert longer = cert_from(openssl_cert("-algorithm RSA -pkeyopt rsa_keygen_bits:1024", "/CN=Longer"));
    ASSERT_TRUE(a && longer);
    EXPECT_EQ(kesta_cert_cmp(a.get(), longer.get()), -1);
    EXPECT_EQ(kesta_cert_cmp(longer.get(), a.get()), 1);
    EXPECT_EQ(kesta_cert_cmp(nullptr, a.get()), -1);
    EXPECT_EQ(kesta_cert_cmp(a.get(), nullptr), 1);
    // Same length: the first differing octet decides (the last signature octet).
    Bytes other = ec_cert();
    other.back() ^= 0x01;
    Cert b = cert_from(other);
    ASSERT_TRUE(b);
    EXPECT_EQ(kesta_cert_cmp(a.get(), b.get()), ec_cert().back() < other.back() ? -1 : 1);
    Cert from_value(kesta_cert_newfromasn1(a->asn1));
    EXPECT_EQ(kesta_cert_cmp(a.get(), from_value.get()), 0);
}

TEST(CertObject, ExtensionsAreAbsentOnVersionOneCertificates)
{
    Cert cert = cert_from(kesta_test::read_file(kesta_test::vectors_dir() + "/x509/v1_cert.pem"));
    ASSERT_TRUE(cert);
    EXPECT_EQ(kesta_cert_getversion(cert.get()), 0);
    EXPECT_EQ(kesta_cert_hasexts(cert.get()), 0);
    EXPECT_EQ(kesta_cert_getexts(cert.get()), nullptr);
}

TEST(CertObject, DuplicatesShareTheirPartsAndOutliveTheOriginal)
{
    Cert cert = cert_from(ec_cert());
    ASSERT_EQ(kesta_cert_setattribute(cert.get(), 22, (void *)"Mine"), 1);
    ASSERT_EQ(kesta_cert_setattribute(cert.get(), 26, (void *)"a@b.test"), 1);
    Cert copy(kesta_cert_dup(cert.get()));
    ASSERT_TRUE(copy);
    Dn a(kesta_cert_getsubject(cert.get())), b(kesta_cert_getsubject(copy.get()));
    EXPECT_EQ(a.get(), b.get());
    Exts ea(kesta_cert_getexts(cert.get())), eb(kesta_cert_getexts(copy.get()));
    EXPECT_EQ(ea.get(), eb.get());
    cert.reset();
    a.reset();
    ea.reset();
    EXPECT_EQ(ldap(b.get()), "CN=Leaf,O=Org,C=DE");
    EXPECT_EQ(kesta_cert_exts_getitemcount(eb.get()), 3); // SKI, AKI, basic constraints of openssl req
    void *name = nullptr;
    ASSERT_EQ(kesta_cert_getattribute(copy.get(), 22, &name), 1);
    EXPECT_STREQ(static_cast<char *>(name), "Mine");
    kesta_free(name);
    EXPECT_EQ(kesta_cert_getattribute(copy.get(), 26, nullptr), 1);
}

// The decoded value is shared by copies made from copies, on several
// threads at once; it lives until the last of them is freed.
TEST(CertObject, CopiesOfCopiesShareTheDecodedValue)
{
    const Bytes der = ec_cert();
    Cert cert = cert_from(der);
    std::vector<std::thread> threads;
    std::vector<Cert> copies(8);
    for (size_t t = 0; t < copies.size(); ++t)
        threads.emplace_back([&, t] {
            Cert mine(kesta_cert_dup(cert.get()));
            for (int i = 0; i < 100 && mine; ++i) mine.reset(kesta_cert_dup(mine.get()));
            copies[t] = std::move(mine);
        });
    for (std::thread &t : threads) t.join();
    cert.reset();
    for (Cert &c : copies) {
        ASSERT_TRUE(c);
        kesta_data_blob *encoded = kesta_cert_encode(c.get());
        ASSERT_NE(encoded, nullptr);
        EXPECT_EQ(Bytes(encoded->data, encoded->data + encoded->length), der);
        kesta_data_blob_free(encoded);
        EXPECT_EQ(kesta_cert_cmp(c.get(), copies.back().get()), 0);
        // the algorithm identifiers go with the decoded value
        Alg sign(kesta_cert_getsignalgorithm(c.get())), key(kesta_cert_getpubkeyalgorithm(c.get()));
        EXPECT_EQ(text(Text(kesta_cert_algorithmid_getoid(sign.get()))), "1.2.840.10045.4.3.2");
        EXPECT_EQ(text(Text(kesta_cert_algorithmid_getoid(key.get()))), "1.2.840.10045.2.1");
    }
    for (Cert &c : copies) c.reset();
}

// The RSA key of a certificate is read once and shared by its copies:
// threads racing for the first read all get the modulus the openssl tool
// prints, and the keys they did not publish are given back (LeakSanitizer).
TEST(CertObject, RsaKeyReadOnceForAllCopies)
{
    const Bytes der = openssl_cert("-algorithm RSA -pkeyopt rsa_keygen_bits:1024", "/CN=Shared Key");
    const std::string file = kesta_test::temp_dir() + "/shared-key.der";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(der.data()), std::streamsize(der.size()));
    std::string modulus = kesta_test::run_ok({"openssl", "x509", "-inform", "DER", "-in", file, "-noout", "-modulus"});
    modulus = modulus.substr(modulus.find('=') + 1, 256);
    for (int round = 0; round < 3; ++round) {
        Cert cert = cert_from(der);
        std::vector<std::thread> threads;
        std::vector<std::string> seen(8);
        for (size_t t = 0; t < seen.size(); ++t)
            threads.emplace_back([&, t] {
                Cert mine(kesta_cert_dup(cert.get()));
                kesta_cert_pubkey *pub = kesta_cert_getpubkey(mine.get());
                kesta_crypto_rsakey *key = kesta_cert_pubkey_torsapubkey(pub);
                kesta_biginteger *n = kesta_crypto_rsakey_getmodulus(key);
                unsigned char *bytes = nullptr;
                int32_t length = 0;
                if (n && kesta_biginteger_unsigned_getdata(n, &bytes, &length) == 1)
                    seen[t] = to_hex(Bytes(bytes, bytes + length));
                kesta_free(bytes);
                kesta_biginteger_free(n);
                kesta_crypto_rsakey_free(key);
                kesta_cert_pubkey_free(pub);
            });
        for (std::thread &t : threads) t.join();
        for (std::string &m : seen) {
            for (char &c : m) c = char(std::toupper(static_cast<unsigned char>(c)));
            EXPECT_EQ(m, modulus);
        }
    }
}

TEST(CertObject, AttributeListKeepsOneEntryPerTypeInSettingOrder)
{
    Cert cert = cert_from(ec_cert());
    EXPECT_EQ(kesta_cert_getattribute(cert.get(), 22, nullptr), 0);
    EXPECT_EQ(kesta_cert_setattribute(cert.get(), 22, (void *)"bad \xC3"), 0); // not UTF-8
    EXPECT_EQ(kesta_cert_setattribute(cert.get(), 27, (void *)"x"), 0);
    EXPECT_EQ(kesta_cert_setattribute(cert.get(), 22, nullptr), 0);
    ASSERT_EQ(kesta_cert_setattribute(cert.get(), 22, (void *)"first"), 1);
    ASSERT_EQ(kesta_cert_setattribute(cert.get(), 24, (void *)"Org"), 1);
    ASSERT_EQ(kesta_cert_setattribute(cert.get(), 22, (void *)"second"), 1);
    ASSERT_EQ(kesta_arraylist_count(cert->attributes), 2);
    auto *last = static_cast<kesta_cert_attr *>(kesta_arraylist_getitemref(cert->attributes, 1));
    EXPECT_EQ(last->type, 22);
    EXPECT_STREQ(static_cast<char *>(last->value), "second");

    // Putting an entry of a present type fails unless asked to replace.
    auto *entry = static_cast<kesta_cert_attr *>(kesta_malloc(sizeof(kesta_cert_attr), __FILE__, __LINE__));
    entry->type = 24;
    entry->value = kesta_strdup("Other", __FILE__, __LINE__);
    EXPECT_EQ(kesta_cert_attrlist_put(cert->attributes, entry, 0), 0);
    EXPECT_EQ(kesta_cert_attrlist_put(cert->attributes, entry, 1), 1);
    void *org = nullptr;
    ASSERT_EQ(kesta_cert_getattribute(cert.get(), 24, &org), 1);
    EXPECT_STREQ(static_cast<char *>(org), "Other");
    kesta_free(org);
}

TEST(CertObject, ErrorTableWordsEveryCode)
{
    const std::pair<int32_t, const char *> cases[] = {
        {0x10600, "Invalid Certificate Version"},
        {0x10605, "get asn1 object length fail,maybe the indefinite form"},
        {0x1060D, "wrong ipaddress encode"},
        {0x10614, "attritube has context"},
        {0x1061A, "bad private key attribute"},
    };
    for (auto [code, message] : cases) EXPECT_STREQ(kesta_igetCertError(code), message);
    for (int32_t code = 0x10600; code <= 0x1061A; ++code) EXPECT_STRNE(kesta_igetCertError(code), "") << code;
    EXPECT_STREQ(kesta_igetCertError(0x1061B), "");
    EXPECT_STREQ(kesta_igetCertError(0x10000), "");
}
