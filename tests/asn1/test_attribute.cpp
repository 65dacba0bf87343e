// X.520 and PKCS #9 attribute values: the alternatives of the three string
// CHOICEs, UUIDPair, PostalAddress, TelexNumber, NameAndOptionalUID and
// SMIMECapabilities.
#include <cstring>

#include "asn1_test.h"

using namespace asn1_test;

namespace {

Value text(const char *t)
{
    return Value(KESTA_ASN1_TYPE_OCTETSTRING,
                 kesta_asn1_string_new(reinterpret_cast<const unsigned char *>(t), int32_t(std::strlen(t))));
}

TEST(AttributeValues, StringChoiceConstructorsByTag)
{
    Value s = text("ab");
    auto *str = s.as<kesta_asn1_string>();
    struct Case {
        kesta_x500dirstring *(*make)(uint32_t, kesta_asn1_string *);
        int32_t type;
        uint32_t tag;
        bool ok;
    } cases[] = {
        {kesta_x500dirstring_new, KESTA_ASN1_TYPE_X500DIRSTRING, 22, false},
        {kesta_x500dirstring_new, KESTA_ASN1_TYPE_X500DIRSTRING, 19, true},
        {kesta_pkcs9string_new, KESTA_ASN1_TYPE_PKCS9STRING, 22, true},
        {kesta_pkixdisplaytext_new, KESTA_ASN1_TYPE_PKIXDISPLAYTEXT, 19, false},
        {kesta_pkixdisplaytext_new, KESTA_ASN1_TYPE_PKIXDISPLAYTEXT, 26, true},
    };
    for (const auto &c : cases) {
        Value v(c.type, c.make(c.tag, str));
        EXPECT_EQ(bool(v), c.ok) << c.tag;
        if (!v) continue;
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02x", c.tag);
        EXPECT_EQ(to_hex(encode(c.type, v.get())), std::string(hex) + "026162");
    }
    EXPECT_EQ(kesta_x500dirstring_new(12, nullptr), nullptr);
}

TEST(AttributeValues, StringChoiceDecoding)
{
    struct Case {
        int32_t type;
        const char *der;
        uint32_t tag;  // 0: refused with 0x1020A
        const char *rewritten;
    } cases[] = {
        {KESTA_ASN1_TYPE_PKIXDISPLAYTEXT, "1a026162", 26, "1a026162"},
        {KESTA_ASN1_TYPE_PKIXDISPLAYTEXT, "13026162", 0, nullptr},
        {KESTA_ASN1_TYPE_X500DIRSTRING, "1603616263", 0, nullptr},
        {KESTA_ASN1_TYPE_PKCS9STRING, "1603616263", 22, "1603616263"},
        // a constructed UTF8String: reassembled, written primitive
        {KESTA_ASN1_TYPE_X500DIRSTRING, "2c80040161040162 0000", 12, "0c026162"},
    };
    for (const auto &c : cases) {
        std::string hex = c.der;
        hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
        Errors errors;
        Decoded d = decode(c.type, from_hex(hex), errors);
        if (!c.tag) {
            EXPECT_EQ(d.rc, 0) << hex;
            EXPECT_TRUE(errors.has(KESTA_ASN1_ERR_INCORRECT_ITEM)) << hex;
            continue;
        }
        ASSERT_EQ(d.rc, 1) << hex;
        uint32_t tag = 0;
        ASSERT_EQ(kesta_pkcs9string_gettype(d.value.as<kesta_x500dirstring>(), &tag), 1);
        EXPECT_EQ(tag, c.tag);
        EXPECT_EQ(to_hex(encode(c.type, d.value.get())), c.rewritten);
    }
    uint32_t tag = 0;
    EXPECT_EQ(kesta_x500dirstring_gettype(nullptr, &tag), 0);
}

TEST(AttributeValues, StructuredValues)
{
    const std::string uuid_issuer(32, '1'), uuid_subject(32, '2');
    struct Case {
        int32_t type;
        std::string der;
        int32_t code;  // 0: decodes and is written back
    } cases[] = {
        {KESTA_ASN1_TYPE_X500UUIDPAIR, "3024" "0410" + uuid_issuer + "0410" + uuid_subject, 0},
        {KESTA_ASN1_TYPE_X500UUIDPAIR, "3023" "040f" + uuid_issuer.substr(2) + "0410" + uuid_subject,
         KESTA_ERR_ARG_RANGE},
        {KESTA_ASN1_TYPE_X500UUIDPAIR, "3025" "0411" + uuid_issuer + "00" "0410" + uuid_subject,
         KESTA_ASN1_ERR_INCORRECT_LENGTH},
        {KESTA_ASN1_TYPE_X500POSTALADDRESS, "3000", KESTA_ERR_ARG_RANGE},
        {KESTA_ASN1_TYPE_X500POSTALADDRESS, "30800000", KESTA_ASN1_ERR_INCORRECT_SIZE},
        {KESTA_ASN1_TYPE_X500POSTALADDRESS, "3016" "0c0131" "0c0132" "0c0133" "130134" "1e020035" "0c0136" "0c0137", 0},
        {KESTA_ASN1_TYPE_X500POSTALADDRESS, "3003" "160131", KESTA_ASN1_ERR_INCORRECT_ITEM},
        {KESTA_ASN1_TYPE_X500TELEXNUM, "3009" "130131" "130132" "130133", 0},
        {KESTA_ASN1_TYPE_X500TELEXNUM, "3008" "130131" "130132" "1300", KESTA_ASN1_ERR_INCORRECT_SIZE},
        {KESTA_ASN1_TYPE_X500SMIMECAPABILITIES, "3000", 0},
        {KESTA_ASN1_TYPE_X500SMIMECAPABILITIES, "300f" "300d06092a864886f70d0103070500", 0},
        // NameAndOptionalUID, indefinite, without uid; then with a uid
        {KESTA_ASN1_TYPE_X500NAMEANDOPTUID, "3080" "3000" "0000", 0},
        {KESTA_ASN1_TYPE_X500NAMEANDOPTUID, "3006" "3000" "03020780", 0},
    };
    for (const auto &c : cases) {
        Errors errors;
        Decoded d = decode(c.type, from_hex(c.der), errors);
        if (c.code) {
            EXPECT_EQ(d.rc, 0) << c.der;
            EXPECT_TRUE(errors.has(c.code)) << c.der << " first " << std::hex << errors.first();
            continue;
        }
        ASSERT_EQ(d.rc, 1) << c.der << " first " << std::hex << errors.first();
        std::string want = c.der == "3080" "3000" "0000" ? "30023000" : c.der;
        EXPECT_EQ(to_hex(encode(c.type, d.value.get())), want);
    }
}

TEST(AttributeValues, Constructors)
{
    unsigned char a[16], b[16], out[16];
    std::memset(a, 0x11, 16);
    std::memset(b, 0x22, 16);
    Value pair(KESTA_ASN1_TYPE_X500UUIDPAIR, kesta_x500uuidpair_new(a, b));
    ASSERT_TRUE(pair);
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_X500UUIDPAIR, pair.get())),
              "3024" "0410" + std::string(32, '1') + "0410" + std::string(32, '2'));
    ASSERT_EQ(kesta_x500uuidpair_getsubjectuuid(pair.as<kesta_x500uuidpair>(), out), 1);
    EXPECT_EQ(std::memcmp(out, b, 16), 0);
    EXPECT_EQ(kesta_x500uuidpair_new(a, nullptr), nullptr);

    Value n = text("1"), c = text("2"), r = text("3");
    Value telex(KESTA_ASN1_TYPE_X500TELEXNUM, kesta_x500telexnum_new(n.as<kesta_asn1_string>(), c.as<kesta_asn1_string>(),
                                                                     r.as<kesta_asn1_string>()));
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_X500TELEXNUM, telex.get())), "3009130131130132130133");
    EXPECT_EQ(kesta_x500telexnum_new(n.as<kesta_asn1_string>(), nullptr, r.as<kesta_asn1_string>()), nullptr);

    Value name(KESTA_ASN1_TYPE_X500NAME, kesta_x500name_new());
    Value no_uid(KESTA_ASN1_TYPE_X500NAMEANDOPTUID, kesta_x500nameandoptuid_new(name.as<kesta_x500name>(), nullptr));
    EXPECT_EQ(kesta_x500nameandoptuid_getuid(no_uid.as<kesta_x500nameandoptuid>()), nullptr);
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_X500NAMEANDOPTUID, no_uid.get())), "30023000");
}

}  // namespace
