// X.500 names and attributes: kept octets of Name and
// AttributeTypeAndDistinguishedValue, the RFC 5280 form, contexts and
// valuesWithContext, and the DER SET OF order of the sort exports (checked
// against the order the openssl tool writes a SET in).
#include "asn1_test.h"

using namespace asn1_test;

namespace {

Value any_of(const std::string &hex)
{
    Decoded d = decode(KESTA_ASN1_TYPE_ANY, from_hex(hex));
    EXPECT_EQ(d.rc, 1) << hex;
    return std::move(d.value);
}

Value oid(const char *text) { return Value(KESTA_ASN1_TYPE_OID, kesta_asn1_oid_new(text)); }

// cn=abc as an AttributeTypeAndValue
const char kCn[] = "300a0603550403" "0c03616263";

TEST(X500Name, BerNameIsWrittenBackUntilAnRdnIsAdded)
{
    const std::string ber = std::string("30803180") + kCn + "0000" + "0000";
    Decoded name = decode(KESTA_ASN1_TYPE_X500NAME, from_hex(ber));
    ASSERT_EQ(name.rc, 1);
    EXPECT_EQ(name.read, int32_t(ber.size() / 2));
    EXPECT_EQ(kesta_asn1_length(KESTA_ASN1_TYPE_X500NAME, name.value.get()), int32_t(ber.size() / 2));
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_X500NAME, name.value.get())), ber);
    Value copy(KESTA_ASN1_TYPE_X500NAME, kesta_asn1_dupobject(KESTA_ASN1_TYPE_X500NAME, name.value.get(), nullptr));
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_X500NAME, copy.get())), ber);

    // Appending an RDN drops the kept octets: DER from then on.
    auto *n = name.value.as<kesta_x500name>();
    void *rdn = nullptr;
    ASSERT_EQ(kesta_asn1_list_get(kesta_x500name_getdn(n), 0, &rdn), 1);
    ASSERT_EQ(kesta_x500name_addrdn(n, static_cast<kesta_asn1_list *>(rdn), 1), 1);
    Bytes der = openssl_genconf(R"(asn1=SEQUENCE:name
[name]
a=SET:rdn
b=SET:rdn
[rdn]
x=SEQUENCE:cn
[cn]
t=OID:commonName
v=UTF8:abc
)");
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_X500NAME, n)), to_hex(der));
}

TEST(X500Name, EmptyNameAndEmptyRdn)
{
    Value name(KESTA_ASN1_TYPE_X500NAME, kesta_x500name_new());
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_X500NAME, name.get())), "3000");
    EXPECT_EQ(kesta_x500name_sort(name.as<kesta_x500name>()), 1);
    Decoded d = decode(KESTA_ASN1_TYPE_X500NAME, from_hex("30023100"));
    ASSERT_EQ(d.rc, 1);
    EXPECT_EQ(kesta_asn1_list_getsize(kesta_x500name_getdn(d.value.as<kesta_x500name>())), 1);
    Errors errors;
    EXPECT_EQ(decode(KESTA_ASN1_TYPE_X500NAME, from_hex("31023100"), errors).rc, 0);
    EXPECT_TRUE(errors.has(KESTA_ASN1_ERR_INCORRECT_ITEM));
}

TEST(X500Name, PrimaryDistinguishedAndTheRfc5280Form)
{
    const std::string explicit_true = "300d0603550403" "0c03616263" "0101ff";
    Decoded d = decode(KESTA_ASN1_TYPE_X500ATTRTYPEDISTVAL, from_hex(explicit_true));
    ASSERT_EQ(d.rc, 1);
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_X500ATTRTYPEDISTVAL, d.value.get())), explicit_true);
    // As type 30: TRUE or absent is the RFC 5280 form, FALSE is not.
    EXPECT_EQ(decode(KESTA_ASN1_TYPE_PKIXATTRTYPEVAL, from_hex(explicit_true)).rc, 1);
    EXPECT_EQ(decode(KESTA_ASN1_TYPE_PKIXATTRTYPEVAL, from_hex(kCn)).rc, 1);
    Errors errors;
    EXPECT_EQ(decode(KESTA_ASN1_TYPE_PKIXATTRTYPEVAL, from_hex("300d0603550403" "0c03616263" "010100"), errors).rc, 0);
    EXPECT_TRUE(errors.has(KESTA_ASN1_ERR_NOT_PKIX_ATTRTYPEVAL));

    Value type = oid("2.5.4.3"), value = any_of("0c03616263");
    Value t(KESTA_ASN1_TYPE_BOOLEAN, kesta_asn1_boolean_true()), f(KESTA_ASN1_TYPE_BOOLEAN, kesta_asn1_boolean_false());
    Value with_true(KESTA_ASN1_TYPE_X500ATTRTYPEDISTVAL,
                    kesta_x500attrtypedistval_new(type.as<kesta_asn1_oid>(), value.as<kesta_asn1_any>(),
                                                  t.as<kesta_asn1_boolean>(), nullptr));
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_X500ATTRTYPEDISTVAL, with_true.get())), kCn);
    Value with_false(KESTA_ASN1_TYPE_X500ATTRTYPEDISTVAL,
                     kesta_x500attrtypedistval_new(type.as<kesta_asn1_oid>(), value.as<kesta_asn1_any>(),
                                                   f.as<kesta_asn1_boolean>(), nullptr));
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_X500ATTRTYPEDISTVAL, with_false.get())),
              "300d0603550403" "0c03616263" "010100");
    Errors refused;
    EXPECT_TRUE(encode(KESTA_ASN1_TYPE_PKIXATTRTYPEVAL, with_false.get(), refused).empty());
    EXPECT_TRUE(refused.has(KESTA_ASN1_ERR_NOT_PKIX_ATTRTYPEVAL));
    EXPECT_EQ(kesta_asn1_length(KESTA_ASN1_TYPE_PKIXATTRTYPEVAL, with_false.get()), KESTA_ASN1_LENGTH_ERROR);
    // An end-of-contents is no value.
    Errors eoc_errors;
    EXPECT_EQ(decode(KESTA_ASN1_TYPE_X500ATTRTYPEDISTVAL, from_hex("300706035504030000"), eoc_errors).rc, 0);
    EXPECT_TRUE(eoc_errors.has(0x10236));
    Value eoc = any_of("0000");
    EXPECT_EQ(kesta_x500attrtypedistval_new(type.as<kesta_asn1_oid>(), eoc.as<kesta_asn1_any>(), nullptr, nullptr),
              nullptr);
}

TEST(X500Name, ContextsAndValuesWithContext)
{
    // Context without fallback: FALSE, written again without it.
    const std::string context = "300a" "0603550403" "3103" "020101";
    Decoded c = decode(KESTA_ASN1_TYPE_X500CONTEXT, from_hex(context));
    ASSERT_EQ(c.rc, 1);
    EXPECT_EQ(kesta_asn1_boolean_istrue(kesta_x500context_getfallback(c.value.as<kesta_x500context>())), 0);
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_X500CONTEXT, c.value.get())), context);

    // An AttributeTypeAndDistinguishedValue with one DN item holding a
    // distingAttrValue: the item's length covers the [0].
    const std::string item = "3015" "a005" "0c03616263" "310c" + context;
    const std::string atdv = "3023" "0603550403" "0c03616263" "3117" + item;
    Decoded d = decode(KESTA_ASN1_TYPE_X500ATTRTYPEDISTVAL, from_hex(atdv));
    ASSERT_EQ(d.rc, 1);
    auto *v = d.value.as<kesta_x500attrtypedistval>();
    ASSERT_EQ(kesta_x500attrtypedistval_hascontext(v), 1);
    void *first = nullptr;
    ASSERT_EQ(kesta_asn1_list_get(kesta_x500attrtypedistval_getcontext(v), 0, &first), 1);
    auto *i = static_cast<kesta_x500dnvalueswithcontextitem *>(first);
    EXPECT_EQ(kesta_x500dnvalueswithcontextitem_hasdistvalue(i), 1);
    Value rebuilt(KESTA_ASN1_TYPE_X500DNVALUESWITHCONTEXTITEM,
                  kesta_x500dnvalueswithcontextitem_new(kesta_x500dnvalueswithcontextitem_getdistvalue(i),
                                                        kesta_x500dnvalueswithcontextitem_getcontexts(i)));
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_X500DNVALUESWITHCONTEXTITEM, rebuilt.get())), item);

    // Empty contextList inside an item, empty valuesWithContext: refused.
    Errors errors;
    EXPECT_EQ(decode(KESTA_ASN1_TYPE_X500DNVALUESWITHCONTEXTITEM, from_hex("30023100"), errors).rc, 0);
    EXPECT_TRUE(errors.has(KESTA_ASN1_ERR_INCORRECT_SIZE));
    kesta_asn1_list *empty = kesta_asn1_list_new();
    Value type = oid("2.5.4.3"), value = any_of("0c03616263");
    Value with_empty(KESTA_ASN1_TYPE_X500ATTRTYPEDISTVAL,
                     kesta_x500attrtypedistval_new(type.as<kesta_asn1_oid>(), value.as<kesta_asn1_any>(), nullptr, empty));
    kesta_asn1_list_free(empty, KESTA_ASN1_TYPE_X500DNVALUESWITHCONTEXTITEM);
    Bytes written = encode(KESTA_ASN1_TYPE_X500ATTRTYPEDISTVAL, with_empty.get());
    EXPECT_EQ(to_hex(written), "300c0603550403" "0c03616263" "3100");
    Errors refused;
    EXPECT_EQ(decode(KESTA_ASN1_TYPE_X500ATTRTYPEDISTVAL, written, refused).rc, 0);
    EXPECT_TRUE(refused.has(KESTA_ASN1_ERR_INCORRECT_SIZE));
}

TEST(X500Name, SortGivesTheOrderOpensslWritesASetIn)
{
    // A three-valued RDN given in reverse DER order.
    const char *members[] = {"300a0603550403" "0c03786978", "30090603550406" "13024445",
                             "300a060355040a" "0c03616263"};
    kesta_asn1_list *rdn = kesta_asn1_list_new();
    for (const char *m : members) {
        Decoded d = decode(KESTA_ASN1_TYPE_X500ATTRTYPEDISTVAL, from_hex(m));
        ASSERT_EQ(d.rc, 1);
        ASSERT_EQ(kesta_asn1_list_put(rdn, kesta_asn1_dupobject(KESTA_ASN1_TYPE_X500ATTRTYPEDISTVAL, d.value.get(),
                                                                nullptr)),
                  1);
    }
    Value name(KESTA_ASN1_TYPE_X500NAME, kesta_x500name_new());
    ASSERT_EQ(kesta_x500name_addrdn(name.as<kesta_x500name>(), rdn, 0), 1);
    Value first_copy(KESTA_ASN1_TYPE_X500NAME, kesta_asn1_dupobject(KESTA_ASN1_TYPE_X500NAME, name.get(), nullptr));
    // Encoded once (by the copy above) and then sorted: still the first encoding.
    Bytes unsorted = encode(KESTA_ASN1_TYPE_X500NAME, name.get());
    ASSERT_EQ(kesta_x500name_sort(name.as<kesta_x500name>()), 1);
    EXPECT_EQ(encode(KESTA_ASN1_TYPE_X500NAME, name.get()), unsorted);
    // A fresh name over the sorted RDN: the openssl tool's SET order.
    Value sorted(KESTA_ASN1_TYPE_X500NAME, kesta_x500name_new());
    ASSERT_EQ(kesta_x500name_addrdn(sorted.as<kesta_x500name>(), rdn, 1), 1);
    Bytes expected = openssl_genconf(R"(asn1=SEQUENCE:name
[name]
r=SET:rdn
[rdn]
a=SEQUENCE:cn
b=SEQUENCE:c
c=SEQUENCE:o
[cn]
t=OID:commonName
v=UTF8:xix
[c]
t=OID:countryName
v=PRINTABLESTRING:DE
[o]
t=OID:organizationName
v=UTF8:abc
)");
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_X500NAME, sorted.get())), to_hex(expected));
    EXPECT_NE(to_hex(unsorted), to_hex(expected));
}

TEST(X500Name, AttributeSortOrdersValuesAndItems)
{
    // Values 30 03 02 01 05 and 30 03 02 01 04: the second sorts first.
    const std::string ctx = "300a" "0603550403" "3103" "020101";
    const std::string item_b = "3013" "0c03626262" "310c" + ctx;
    const std::string item_a = "3013" "0c03616161" "310c" + ctx;
    const std::string attr = "303d" "0603550403" "310a" "3003020105" "3003020104" "312a" + item_b + item_a;
    Decoded d = decode(KESTA_ASN1_TYPE_X500ATTRIBUTE, from_hex(attr));
    ASSERT_EQ(d.rc, 1) << attr;
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_X500ATTRIBUTE, d.value.get())), attr);
    ASSERT_EQ(kesta_x500attribute_sort(d.value.as<kesta_x500attribute>()), 1);
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_X500ATTRIBUTE, d.value.get())),
              "303d" "0603550403" "310a" "3003020104" "3003020105" "312a" + item_a + item_b);
    // Not a PKCS #10 attribute.
    Errors errors;
    EXPECT_EQ(decode(KESTA_ASN1_TYPE_PKCS10ATTRIBUTE, from_hex(attr), errors).rc, 0);
    EXPECT_TRUE(errors.has(KESTA_ASN1_ERR_NOT_PKCS10_ATTRIBUTE));
}

TEST(X500Name, AttributeConstructorCopies)
{
    Value type = oid("1.2.840.113549.1.9.7");
    kesta_asn1_list *values = kesta_asn1_list_new();
    Value p = any_of("0c0170");
    ASSERT_EQ(kesta_asn1_list_put(values, kesta_asn1_dupobject(KESTA_ASN1_TYPE_ANY, p.get(), nullptr)), 1);
    Value list(KESTA_ASN1_TYPE_SETOF_ANY, values);
    Value attr(KESTA_ASN1_TYPE_X500ATTRIBUTE, kesta_x500attribute_new(type.as<kesta_asn1_oid>(), values));
    ASSERT_TRUE(attr);
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_X500ATTRIBUTE, attr.get())), "301006092a864886f70d010907" "31030c0170");
    EXPECT_EQ(kesta_x500attribute_hascontext(attr.as<kesta_x500attribute>()), 0);
    EXPECT_NE(kesta_x500attribute_getvalue(attr.as<kesta_x500attribute>()), values);
    EXPECT_EQ(kesta_x500attribute_new(nullptr, values), nullptr);
}

}  // namespace
