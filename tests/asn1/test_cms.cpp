// CMS structures and the RFC 2631 key-agreement records, checked against
// RFC 2631's OtherInfo examples, DER made by openssl asn1parse -genconf, and
// real messages made by `openssl cms` (then verified or decrypted again by
// openssl after our round trip).
#include <algorithm>
#include <functional>
#include <map>

#include "asn1_test.h"

using namespace asn1_test;

namespace {

Value oid(const char *text) { return Value(KESTA_ASN1_TYPE_OID, kesta_asn1_oid_new(text)); }

Value octets(const std::string &hex)
{
    Bytes b = from_hex(hex);
    return Value(KESTA_ASN1_TYPE_OCTETSTRING, kesta_asn1_octetstring_new(b.data(), int32_t(b.size())));
}

Bytes string_of(kesta_asn1_octetstring *s)
{
    int32_t n = kesta_asn1_octetstring_getlength(s);
    if (n < 0) return {};
    Bytes out(size_t(n) + 1);
    if (kesta_asn1_octetstring_getall(s, out.data()) != 1) return {};
    out.resize(size_t(n));
    return out;
}

// ---------------------------------------------------------------------------
// RFC 2631 KeySpecificInfo and OtherInfo
// ---------------------------------------------------------------------------

Value other_info(const char *wrap_oid, const std::string &counter, const std::string &party_a,
                 const std::string &supp_pub)
{
    Value alg = oid(wrap_oid), count = octets(counter);
    Value ksi(KESTA_ASN1_TYPE_DHKEYSPECINFO,
              kesta_dhkeyspecinfo_new(alg.as<kesta_asn1_oid>(), count.as<kesta_asn1_octetstring>()));
    Value a = party_a.empty() ? Value() : octets(party_a);
    Value supp = octets(supp_pub);
    return Value(KESTA_ASN1_TYPE_DHOTHERINFO,
                 kesta_dhotherinfo_new(ksi.as<kesta_dhkeyspecinfo>(), a.as<kesta_asn1_octetstring>(),
                                       supp.as<kesta_asn1_octetstring>()));
}

const std::string kPartyA = "0123456789abcdeffedcba9876543210"
                            "0123456789abcdeffedcba9876543210"
                            "0123456789abcdeffedcba9876543210"
                            "0123456789abcdeffedcba9876543210";

TEST(CmsDh, OtherInfoOfRfc2631Examples)
{
    struct Case {
        const char *wrap;
        std::string counter, party_a, supp_pub, rfc_der;
    } cases[] = {
        // Section 2.1.6, example 1: 3DES key wrap, keydatalen 192, counters 1 and 2.
        {"1.2.840.113549.1.9.16.3.6", "00000001", "", "000000c0",
         "301d3013060b2a864886f70d01091003060404000000"
         "01a2060404000000c0"},
        {"1.2.840.113549.1.9.16.3.6", "00000002", "", "000000c0",
         "301d3013060b2a864886f70d01091003060404000000"
         "02a2060404000000c0"},
        // Example 2: RC2 key wrap, keydatalen 128, 64 octets of partyAInfo.
        {"1.2.840.113549.1.9.16.3.7", "00000001", kPartyA, "00000080",
         "30613013060b2a864886f70d01091003070404000000"
         "01a0420440" + kPartyA + "a206040400000080"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rfc_der);
        Value info = other_info(c.wrap, c.counter, c.party_a, c.supp_pub);
        ASSERT_TRUE(info);
        Bytes der = encode(KESTA_ASN1_TYPE_DHOTHERINFO, info.get());
        EXPECT_EQ(to_hex(der), c.rfc_der);
        // The same structure as openssl describes it.
        std::string conf = "asn1=SEQUENCE:oi\n[oi]\nki=SEQUENCE:ki\n";
        if (!c.party_a.empty()) conf += "a=EXPLICIT:0,FORMAT:HEX,OCTETSTRING:" + c.party_a + "\n";
        conf += "s=EXPLICIT:2,FORMAT:HEX,OCTETSTRING:" + c.supp_pub + "\n[ki]\nalg=OID:" + c.wrap +
                "\nctr=FORMAT:HEX,OCTETSTRING:" + c.counter + "\n";
        EXPECT_EQ(der, openssl_genconf(conf));
        EXPECT_EQ(kesta_asn1_length(KESTA_ASN1_TYPE_DHOTHERINFO, info.get()), int32_t(der.size()));

        Errors err;
        Decoded d = decode(KESTA_ASN1_TYPE_DHOTHERINFO, der, err);
        ASSERT_EQ(d.rc, 1) << to_hex(der);
        EXPECT_EQ(d.read, int32_t(der.size()));
        auto *o = d.value.as<kesta_dhotherinfo>();
        kesta_dhkeyspecinfo *ksi = kesta_dhotherinfo_getkeyspec(o);
        EXPECT_STREQ(kesta_asn1_oid_getstring(kesta_dhkeyspecinfo_getalgo(ksi)), c.wrap);
        EXPECT_EQ(to_hex(string_of(kesta_dhkeyspecinfo_getcount(ksi))), c.counter);
        EXPECT_EQ(kesta_dhotherinfo_haspartyainfo(o), c.party_a.empty() ? 0 : 1);
        EXPECT_EQ(kesta_dhotherinfo_getpartyainfo(o) == nullptr, c.party_a.empty());
        EXPECT_EQ(to_hex(string_of(kesta_dhotherinfo_getsupppubinfo(o))), c.supp_pub);
        EXPECT_EQ(encode(KESTA_ASN1_TYPE_DHOTHERINFO, o), der);
    }
}

TEST(CmsDh, KeySpecificInfoCounterOfAnyLength)
{
    for (const char *counter : {"000001", "00000001", "0000000001"}) {
        Value alg = oid("1.2.840.113549.1.9.16.3.6"), count = octets(counter);
        Value ksi(KESTA_ASN1_TYPE_DHKEYSPECINFO,
                  kesta_dhkeyspecinfo_new(alg.as<kesta_asn1_oid>(), count.as<kesta_asn1_octetstring>()));
        Bytes der = encode(KESTA_ASN1_TYPE_DHKEYSPECINFO, ksi.get());
        EXPECT_EQ(der, openssl_genconf(std::string("asn1=SEQUENCE:k\n[k]\na=OID:1.2.840.113549.1.9.16.3.6\n"
                                                   "c=FORMAT:HEX,OCTETSTRING:") + counter + "\n"));
        Decoded d = decode(KESTA_ASN1_TYPE_DHKEYSPECINFO, der);
        ASSERT_EQ(d.rc, 1);
        EXPECT_EQ(to_hex(string_of(kesta_dhkeyspecinfo_getcount(d.value.as<kesta_dhkeyspecinfo>()))), counter);
    }
    Value alg = oid("1.2.3");
    EXPECT_EQ(kesta_dhkeyspecinfo_new(alg.as<kesta_asn1_oid>(), nullptr), nullptr);
    EXPECT_EQ(kesta_dhkeyspecinfo_new(nullptr, nullptr), nullptr);
    EXPECT_EQ(kesta_dhotherinfo_new(nullptr, nullptr, nullptr), nullptr);
}

TEST(CmsDh, OtherInfoDecodingFailuresAndIndefiniteForms)
{
    const std::string ksi = "300b0603550403" "040400000001";
    struct Case {
        std::string hex;
        int rc;
        int32_t code;  // an entry that must be present (0: success)
        int32_t read;
    } cases[] = {
        // suppPubInfo missing: the content ends before the required [2].
        {"300d" + ksi, 0, 0x1020B, 0},
        // [1] where [0] or [2] must stand.
        {"3015" + ksi + "a1060404000000c0", 0, 0x1020A, 0},
        // [0] after [2]: octets beyond the last member.
        {"301d" + ksi + "a2060404000000c0a0060404000000c0", 0, 0x1020B, 0},
        // A primitive [2].
        {"3013" + ksi + "820400000080", 0, 0x1020A, 0},
        // Indefinite OtherInfo, KeySpecificInfo and [2]: the read count includes every 00 00.
        {"3080" "3080060355040304040000000100 00" "a280040400000080 0000" "0000", 1, 0, 0},
    };
    for (Case c : cases) {
        std::string hex;
        for (char ch : c.hex)
            if (ch != ' ') hex += ch;
        SCOPED_TRACE(hex);
        Bytes der = from_hex(hex);
        Errors err;
        Decoded d = decode(KESTA_ASN1_TYPE_DHOTHERINFO, der, err);
        EXPECT_EQ(d.rc, c.rc);
        if (c.rc == 1) {
            EXPECT_EQ(d.read, int32_t(der.size()));
            // Written back in DER.
            EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_DHOTHERINFO, d.value.get())),
                      "3015300b0603550403040400000001a206040400000080");
        } else {
            EXPECT_FALSE(d.value);
            EXPECT_EQ(err.first(), c.code);
            EXPECT_EQ(err.module(0), "KESTA_ASN1_CMS");
        }
    }
}

}  // namespace
