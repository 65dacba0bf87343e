// PKCS #7 ContentInfo and DigestedData against `openssl cms -digest_create`
// output (DER and the streamed BER form) and hand-made edge cases.
#include "pkcs_test.h"

using namespace pkcs_test;
using kesta_test::run_ok;

namespace {

const std::string kDataOid = "06092a864886f70d010701";

struct Fixtures {
    Bytes der, ber, sha256;
};

const Fixtures &fixtures()
{
    static Fixtures f = [] {
        Fixtures x;
        std::string d = kesta_test::temp_dir() + "/pkcs7";
        run_ok({"mkdir", "-p", d});
        kesta_test::write_file(d + "/data", std::string("digested\n"));
        run_ok({"openssl", "cms", "-digest_create", "-md", "sha256", "-in", d + "/data", "-binary", "-outform", "DER",
                "-out", d + "/der"});
        run_ok({"openssl", "cms", "-digest_create", "-md", "sha256", "-in", d + "/data", "-binary", "-outform", "DER",
                "-stream", "-out", d + "/ber"});
        run_ok({"openssl", "dgst", "-sha256", "-binary", "-out", d + "/sha256", d + "/data"});
        x.der = kesta_test::read_file(d + "/der");
        x.ber = kesta_test::read_file(d + "/ber");
        x.sha256 = kesta_test::read_file(d + "/sha256");
        return x;
    }();
    return f;
}

}  // namespace

TEST(Pkcs7, DigestedDataOfOpensslInBothForms)
{
    for (const Bytes *input : {&fixtures().der, &fixtures().ber}) {
        bool ber = input == &fixtures().ber;
        SCOPED_TRACE(ber ? "BER" : "DER");
        EXPECT_EQ(is_der(*input), !ber);
        Value ci = round_trip(KESTA_ASN1_TYPE_PKCS7CONTENTINFO, *input, "ContentInfo");
        auto *c = ci.as<kesta_pkcs7contentinfo>();
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(oid_text(kesta_pkcs7contentinfo_getcontenttype(c)), "1.2.840.113549.1.7.5");
        ASSERT_EQ(kesta_pkcs7contentinfo_hascontent(c), 1);
        if (ber) {  // the streamed form is written back as it came
            EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_PKCS7CONTENTINFO, c)), to_hex(*input));
        }
        void *v = nullptr;
        ASSERT_EQ(kesta_asn1_any_toobject(kesta_pkcs7contentinfo_getcontent(c), KESTA_ASN1_TYPE_PKCS7DIGESTEDDATA, &v,
                                          nullptr),
                  1);
        Value dd(KESTA_ASN1_TYPE_PKCS7DIGESTEDDATA, v);
        auto *d = dd.as<kesta_pkcs7digesteddata>();
        EXPECT_EQ(integer_long(kesta_pkcs7digesteddata_getversion(d)), 0);
        EXPECT_EQ(algo_oid(kesta_pkcs7digesteddata_getdigestalgo(d)), "2.16.840.1.101.3.4.2.1");
        EXPECT_EQ(to_hex(string_bytes(kesta_pkcs7digesteddata_getdigest(d))), to_hex(fixtures().sha256));
        kesta_pkcs7contentinfo *inner = kesta_pkcs7digesteddata_getcontentinfo(d);
        EXPECT_EQ(oid_text(kesta_pkcs7contentinfo_getcontenttype(inner)), "1.2.840.113549.1.7.1");
        void *s = nullptr;
        ASSERT_EQ(kesta_asn1_any_toobject(kesta_pkcs7contentinfo_getcontent(inner), KESTA_ASN1_TYPE_OCTETSTRING, &s,
                                          nullptr),
                  1);
        Value text(KESTA_ASN1_TYPE_OCTETSTRING, s);
        Bytes octets = string_bytes(text.as<kesta_asn1_octetstring>());
        EXPECT_EQ(std::string(octets.begin(), octets.end()), "digested\n");
        // Rebuilt from its members, the DER form comes back.
        if (!ber) {
            Value rebuilt(KESTA_ASN1_TYPE_PKCS7DIGESTEDDATA,
                          kesta_pkcs7digesteddata_new(kesta_pkcs7digesteddata_getversion(d),
                                                      kesta_pkcs7digesteddata_getdigestalgo(d), inner,
                                                      kesta_pkcs7digesteddata_getdigest(d)));
            EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_PKCS7DIGESTEDDATA, rebuilt.get())),
                      to_hex(any_bytes(kesta_pkcs7contentinfo_getcontent(c))));
            EXPECT_EQ(kesta_pkcs7digesteddata_new(kesta_pkcs7digesteddata_getversion(d), nullptr, inner,
                                                  kesta_pkcs7digesteddata_getdigest(d)),
                      nullptr);
        }
    }
}

TEST(Pkcs7, ContentInfoWithoutAndWithOpenContent)
{
    Value oid(KESTA_ASN1_TYPE_OID, kesta_asn1_oid_new("1.2.840.113549.1.7.1"));
    Value bare(KESTA_ASN1_TYPE_PKCS7CONTENTINFO, kesta_pkcs7contentinfo_new(oid.as<kesta_asn1_oid>(), nullptr));
    EXPECT_EQ(kesta_pkcs7contentinfo_hascontent(bare.as<kesta_pkcs7contentinfo>()), 0);
    EXPECT_EQ(kesta_pkcs7contentinfo_getcontent(bare.as<kesta_pkcs7contentinfo>()), nullptr);
    Bytes der = encode(KESTA_ASN1_TYPE_PKCS7CONTENTINFO, bare.get());
    EXPECT_EQ(to_hex(der), "300b" + kDataOid);
    Decoded back = decode(KESTA_ASN1_TYPE_PKCS7CONTENTINFO, der);
    ASSERT_EQ(back.rc, 1);
    EXPECT_EQ(kesta_pkcs7contentinfo_hascontent(back.value.as<kesta_pkcs7contentinfo>()), 0);
    EXPECT_EQ(kesta_pkcs7contentinfo_new(nullptr, nullptr), nullptr);
    EXPECT_EQ(kesta_pkcs7contentinfo_hascontent(nullptr), 0);

    // A content whose own length is open makes the [0] and the SEQUENCE open.
    Decoded any = decode(KESTA_ASN1_TYPE_ANY, from_hex("2480040101040102" "0000"));
    ASSERT_EQ(any.rc, 1);
    Value open(KESTA_ASN1_TYPE_PKCS7CONTENTINFO,
               kesta_pkcs7contentinfo_new(oid.as<kesta_asn1_oid>(), any.value.as<kesta_asn1_any>()));
    Bytes ber = encode(KESTA_ASN1_TYPE_PKCS7CONTENTINFO, open.get());
    EXPECT_EQ(to_hex(ber), "3080" + kDataOid + "a080" "2480040101040102" "0000" "0000" "0000");
    Value again = round_trip(KESTA_ASN1_TYPE_PKCS7CONTENTINFO, ber, "open content");
    EXPECT_EQ(to_hex(any_bytes(kesta_pkcs7contentinfo_getcontent(again.as<kesta_pkcs7contentinfo>()))),
              "2480040101040102" "0000");
    // The same bytes without the outer end-of-contents are cut short.
    EXPECT_NE(decode(KESTA_ASN1_TYPE_PKCS7CONTENTINFO, Bytes(ber.begin(), ber.end() - 2)).rc, 1);
}

TEST(Pkcs7, ContentInfoRefusals)
{
    struct Case {
        std::string hex;
        int32_t code;
    } cases[] = {
        {"300f" + kDataOid + "a1020400", KESTA_ASN1_ERR_INCORRECT_ITEM},
        {"300f" + kDataOid + "80020400", KESTA_ASN1_ERR_INCORRECT_ITEM},
        {"300f" + kDataOid + "a0020000", 0x10236},
        {"3011" + kDataOid + "a0040400" "0400", KESTA_ASN1_ERR_INCORRECT_LENGTH},
        {"310b" + kDataOid, KESTA_ASN1_ERR_INCORRECT_ITEM},
    };
    for (const Case &c : cases) {
        Errors e;
        EXPECT_NE(decode(KESTA_ASN1_TYPE_PKCS7CONTENTINFO, from_hex(c.hex), e).rc, 1) << c.hex;
        EXPECT_TRUE(e.has(c.code)) << c.hex << " first " << std::hex << e.first();
    }
    // A DigestedData without its digest.
    Errors e;
    const std::string body = "020100" "300b0609608648016503040201" "300b" + kDataOid;
    EXPECT_NE(decode(KESTA_ASN1_TYPE_PKCS7DIGESTEDDATA, from_hex("3080" + body + "0000"), e).rc, 1);
    EXPECT_TRUE(e.has(0x10219)) << std::hex << e.first();
}
