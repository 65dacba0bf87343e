// Distinguished names: texts by string type, equality (symmetric, position
// by position, through RFC 4518 prepared forms), the RFC 4514 string with
// its escapes, matching a name against a string, display names. Names are
// encoded by `openssl asn1parse -genconf` and `openssl req`.
#include <map>

#include "cert_test.h"

using namespace cert_test;

namespace {

// A Name from a list of RDNs, each a list of "OID:TYPE:value" items in the
// genconf syntax ("2.5.4.3:UTF8:Test").
Bytes name_der(const std::vector<std::vector<std::string>> &rdns)
{
    std::string conf = "asn1=SEQUENCE:name\n[name]\n";
    for (size_t i = 0; i < rdns.size(); ++i) conf += "r" + std::to_string(i) + "=SET:rdn" + std::to_string(i) + "\n";
    for (size_t i = 0; i < rdns.size(); ++i) {
        conf += "[rdn" + std::to_string(i) + "]\n";
        for (size_t j = 0; j < rdns[i].size(); ++j)
            conf += "a" + std::to_string(j) + "=SEQUENCE:atv" + std::to_string(i) + "_" + std::to_string(j) + "\n";
        for (size_t j = 0; j < rdns[i].size(); ++j) {
            const std::string &item = rdns[i][j];
            size_t colon = item.find(':');
            conf += "[atv" + std::to_string(i) + "_" + std::to_string(j) + "]\n";
            conf += "t=OID:" + item.substr(0, colon) + "\nv=" + item.substr(colon + 1) + "\n";
        }
    }
    return asn1_test::openssl_genconf(conf);
}

Dn dn_of(const Bytes &der)
{
    void *name = nullptr;
    if (kesta_asn1_mem_decode(der.data(), int32_t(der.size()), KESTA_ASN1_TYPE_X500NAME, &name) !=
        int32_t(der.size()))
        return nullptr;
    Dn dn(kesta_cert_dn_new(static_cast<kesta_x500name *>(name)));
    kesta_asn1_value_free(KESTA_ASN1_TYPE_X500NAME, name);
    return dn;
}

Dn dn(const std::vector<std::vector<std::string>> &rdns) { return dn_of(name_der(rdns)); }

Atv first_atv(const kesta_cert_dn *name)
{
    Rdn rdn(kesta_cert_dn_getitem(name, 0));
    return Atv(kesta_cert_rdn_getitem(rdn.get(), 0));
}

} // namespace

TEST(CertNames, StringTypesGiveTextTheTagAndTheRfc4514Form)
{
    struct Case {
        std::string item;  // genconf value of a commonName
        int32_t tag;
        std::string text;  // the value's text
        std::string ldap;  // flags 1
    };
    const Case cases[] = {
        {"FORMAT:UTF8,UTF8:Caf\xc3\xa9", 12, "Caf\xc3\xa9", "CN=Caf\xc3\xa9"},
        {"PRINTABLESTRING:Test CA", 19, "Test CA", "CN=Test CA"},
        // BMPString and UniversalString are written as UTF-8, as RFC 4514 asks.
        {"IMPLICIT:30U,FORMAT:HEX,OCTETSTRING:00410042", 30, "AB", "CN=AB"},
        {"IMPLICIT:30U,FORMAT:HEX,OCTETSTRING:00E9", 30, "\xc3\xa9", "CN=\xc3\xa9"},
        {"IMPLICIT:28U,FORMAT:HEX,OCTETSTRING:0000004100010348", 28, "A\xf0\x90\x8d\x88", "CN=A\xf0\x90\x8d\x88"},
        // TeletexString has no character set RFC 4514 could name: hex form.
        {"T61STRING:abc", 20, "abc", "CN=#1403616263"},
        // An IA5String commonName keeps its text but is no DirectoryString.
        {"IA5STRING:ia5", 22, "ia5", "CN=#1603696135"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.item);
        Dn name = dn({{"2.5.4.3:" + c.item}});
        ASSERT_TRUE(name);
        Atv atv = first_atv(name.get());
        int32_t tag = 0;
        ASSERT_EQ(kesta_cert_attrtypeandvalue_getstrtype(atv.get(), &tag), 1);
        EXPECT_EQ(tag, c.tag);
        EXPECT_EQ(utf8(UString(kesta_cert_attrtypeandvalue_getstring(atv.get()))), c.text);
        EXPECT_EQ(ldap(name.get(), 1), c.ldap);
    }
}

TEST(CertNames, CertificateNamesReportWrongAttributeEncodings)
{
    // The certificate's names report into its error context; a bad value
    // leaves an ATV without text but does not refuse the certificate.
    Bytes der = openssl_cert("-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "/CN=ok/O=Org");
    Errors errors;
    Cert cert = cert_from(der, errors);
    ASSERT_TRUE(cert);
    EXPECT_EQ(errors.codes().size(), 0u);

    void *name = nullptr;
    Bytes bad = name_der({{"2.5.4.3:IA5STRING:x"}, {"2.5.4.6:UTF8:DE"}});
    ASSERT_GT(kesta_asn1_mem_decode(bad.data(), int32_t(bad.size()), KESTA_ASN1_TYPE_X500NAME, &name), 0);
    Dn with_errors(kesta_cert_dn_new_ex(errors, static_cast<kesta_x500name *>(name)));
    kesta_asn1_value_free(KESTA_ASN1_TYPE_X500NAME, name);
    ASSERT_TRUE(with_errors);
    EXPECT_EQ(errors.codes(), (std::vector<int32_t>{0x10604, 0x10604}));
    EXPECT_EQ(errors.module(0), "KESTA_Cert");
    EXPECT_EQ(errors.message(0), "the encode of the value in AttributeTypeAndValue encode is wrong");
}

TEST(CertNames, EqualityIsSymmetricAndNeedsEqualAtvCounts)
{
    Dn single = dn({{"2.5.4.3:UTF8:x"}});
    Dn multi = dn({{"2.5.4.3:UTF8:x", "2.5.4.11:UTF8:y"}});
    Dn twice = dn({{"2.5.4.3:UTF8:x", "2.5.4.3:UTF8:x"}});
    Dn pair = dn({{"2.5.4.3:UTF8:x", "2.5.4.3:UTF8:z"}});
    ASSERT_TRUE(single && multi && twice && pair);
    // One ATV more on either side makes the names differ.
    EXPECT_EQ(kesta_cert_dn_equals(single.get(), multi.get()), 0);
    EXPECT_EQ(kesta_cert_dn_equals(multi.get(), single.get()), 0);
    // Equal counts, but each ATV pairs with one ATV only.
    EXPECT_EQ(kesta_cert_dn_equals(twice.get(), pair.get()), 0);
    EXPECT_EQ(kesta_cert_dn_equals(pair.get(), twice.get()), 0);

    // Order inside an RDN does not matter; order of RDNs does.
    Dn ab = dn({{"2.5.4.3:UTF8:Test", "2.5.4.11:UTF8:Unit"}});
    Dn ba = dn({{"2.5.4.11:UTF8:Unit", "2.5.4.3:UTF8:Test"}});
    EXPECT_EQ(kesta_cert_dn_equals(ab.get(), ba.get()), 1);
    Dn seq1 = dn({{"2.5.4.10:UTF8:Org"}, {"2.5.4.3:UTF8:Test"}});
    Dn seq2 = dn({{"2.5.4.3:UTF8:Test"}, {"2.5.4.10:UTF8:Org"}});
    EXPECT_EQ(kesta_cert_dn_equals(seq1.get(), seq2.get()), 0);
}

TEST(CertNames, PreparedFormsDecideEqualityOfDifferentEncodings)
{
    struct Case {
        std::string a, b;
        int equal;
    };
    const Case cases[] = {
        // RFC 4518: case folded, spaces and string types do not matter.
        {"2.5.4.3:UTF8:Test  CA", "2.5.4.3:PRINTABLESTRING:test ca", 1},
        {"2.5.4.3:IMPLICIT:30U,FORMAT:HEX,OCTETSTRING:00410042", "2.5.4.3:UTF8:ab", 1},
        {"2.5.4.6:PRINTABLESTRING:CN", "2.5.4.6:PRINTABLESTRING:cn", 1},
        {"1.2.840.113549.1.9.1:IA5STRING:a@EXAMPLE.test", "1.2.840.113549.1.9.1:IA5STRING:a@example.TEST", 1},
        {"1.2.840.113549.1.9.1:IA5STRING:A@example.test", "1.2.840.113549.1.9.1:IA5STRING:a@example.test", 0},
        // No '@': no prepared form, equal only by identical encoding.
        {"1.2.840.113549.1.9.1:IA5STRING:Nobody", "1.2.840.113549.1.9.1:IA5STRING:nobody", 0},
        {"1.2.840.113549.1.9.1:IA5STRING:nobody", "1.2.840.113549.1.9.1:IA5STRING:nobody", 1},
        // A commonName in IA5String has no prepared form either.
        {"2.5.4.3:IA5STRING:Test", "2.5.4.3:UTF8:test", 0},
        {"2.5.4.3:IA5STRING:Test", "2.5.4.3:IA5STRING:Test", 1},
        {"2.5.4.3:UTF8:Test", "2.5.4.4:UTF8:Test", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.a + " / " + c.b);
        Dn a = dn({{c.a}}), b = dn({{c.b}});
        ASSERT_TRUE(a && b);
        EXPECT_EQ(kesta_cert_dn_equals(a.get(), b.get()), c.equal);
        EXPECT_EQ(kesta_cert_dn_equals(b.get(), a.get()), c.equal);
    }
}

TEST(CertNames, LdapStringEscapesAsRfc4514)
{
    struct Case {
        std::string item;
        std::string flags0, flags1;
    };
    const Case cases[] = {
        {"2.5.4.3:IMPLICIT:12U,FORMAT:HEX,OCTETSTRING:20612C6220", "CN=\\ a\\,b ", "CN=\\ a\\,b\\20"},
        {"2.5.4.3:IMPLICIT:12U,FORMAT:HEX,OCTETSTRING:2378", "CN=\\#x", "CN=\\#x"},
        {"2.5.4.3:IMPLICIT:12U,FORMAT:HEX,OCTETSTRING:612B623D633B223C3E5C", "CN=a\\+b\\=c\\;\\\"\\<\\>\\\\", "CN=a\\+b\\=c\\;\\\"\\<\\>\\\\"},
        {"2.5.4.3:IMPLICIT:12U,FORMAT:HEX,OCTETSTRING:610162", "CN=a\x01" "b", "CN=a\\01b"},
        {"2.5.4.3:IMPLICIT:12U,FORMAT:HEX,OCTETSTRING:610062", "CN=a\\00b", "CN=a\\00b"},
        {"1.2.3.4:UTF8:x", "1.2.3.4=#0C0178", "1.2.3.4=#0C0178"},
        {"2.5.4.6:UTF8:DE", "C=#0C024445", "C=#0C024445"},
        {"0.9.2342.19200300.100.1.25:IA5STRING:example", "DC=example", "DC=example"},
        {"1.2.840.113549.1.9.1:IA5STRING:a@b.test", "E=a@b.test", "E=a@b.test"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.item);
        Dn name = dn({{c.item}});
        ASSERT_TRUE(name);
        EXPECT_EQ(ldap(name.get(), 0), c.flags0);
        EXPECT_EQ(ldap(name.get(), 1), c.flags1);
    }
    // genconf writes the SET in DER order: the commonName first.
    Dn multi = dn({{"2.5.4.10:UTF8:Org"}, {"2.5.4.11:UTF8:Unit", "2.5.4.3:UTF8:Test"}});
    EXPECT_EQ(ldap(multi.get()), "CN=Test+OU=Unit,O=Org");
    Dn empty(kesta_cert_dn_empty());
    EXPECT_EQ(ldap(empty.get()), "");
}

TEST(CertNames, MultiValuedRdnsOfOpensslReqMatchLibcryptoText)
{
    Bytes der = openssl_cert("-algorithm EC -pkeyopt ec_paramgen_curve:P-256",
                             "/C=DE/O=Kesta Test+OU=Leaf/CN=leaf/emailAddress=leaf@example.test", {"-multivalue-rdn"});
    Cert cert = cert_from(der);
    ASSERT_TRUE(cert);
    Dn subject(kesta_cert_getsubject(cert.get()));
    std::string path = kesta_test::temp_dir() + "/multi.der";
    kesta_test::write_file(path, der);
    std::string text = kesta_test::run_ok(
        {"openssl", "x509", "-inform", "DER", "-in", path, "-noout", "-subject", "-nameopt", "RFC2253"});
    // "subject=..." with libcrypto's short name of emailAddress; libcrypto
    // writes the ATVs of a multi-valued RDN last first, we in SET order.
    std::string expected = text.substr(8, text.size() - 9);
    expected.replace(0, 13, "E=");
    EXPECT_EQ(expected, "E=leaf@example.test,CN=leaf,O=Kesta Test+OU=Leaf,C=DE");
    EXPECT_EQ(ldap(subject.get(), 1), "E=leaf@example.test,CN=leaf,OU=Leaf+O=Kesta Test,C=DE");
    EXPECT_EQ(kesta_cert_dn_getitemcount(subject.get()), 4);
}

TEST(CertNames, MatchingAgainstLdapStrings)
{
    Dn name = dn({{"2.5.4.10:UTF8:Org"}, {"2.5.4.3:UTF8:Test"}});
    const std::pair<const char *, int> cases[] = {
        {"CN=Test,O=Org", 1},     {"cn=Test,o=Org", 1},       {"CN=Test, O=Org", 1},
        {"2.5.4.3=Test,O=Org", 1}, {"CN=#0C0454657374,O=Org", 1}, {"CN=T\\65st,O=Org", 1},
        {"CN=Test ,O=Org", 0},    {"O=Org,CN=Test", 0},       {"CN=Test", 0},
        {"CN=test,O=Org", 0},     {"CN=Test,O=Org\\", 0},     {"", 0},
    };
    for (auto [text, expected] : cases) EXPECT_EQ(kesta_cert_dn_matchldapstring(name.get(), text), expected) << text;
    Dn st = dn({{"2.5.4.8:UTF8:Bayern"}, {"1.2.840.113549.1.9.1:IA5STRING:a@b.test"}});
    EXPECT_EQ(kesta_cert_dn_matchldapstring(st.get(), "EMAILADDRESS=a@b.test,S=Bayern"), 1);
    Dn empty(kesta_cert_dn_empty());
    EXPECT_EQ(kesta_cert_dn_matchldapstring(empty.get(), ""), 1);
    EXPECT_EQ(kesta_cert_dn_matchldapstring(empty.get(), "CN=x"), 0);
}

TEST(CertNames, BuiltNamesEncodeAsTheirParts)
{
    UString test(kesta_ustring_newutf8("Test", -1)), unit(kesta_ustring_newutf8("Unit", -1));
    UString de(kesta_ustring_newutf8("DE", -1)), bad(kesta_ustring_newutf8("a\xc3\xa9", -1));
    Atv cn(kesta_cert_attrtypeandvalue_newstring("2.5.4.3", 8, test.get()));
    Atv ou(kesta_cert_attrtypeandvalue_newstring("2.5.4.11", 4, unit.get()));
    // countryName is a PrintableString whatever the caller asks.
    Atv c(kesta_cert_attrtypeandvalue_newstring("2.5.4.6", 8, de.get()));
    ASSERT_TRUE(cn && ou && c);
    EXPECT_EQ(hex(Blob(kesta_cert_attrtypeandvalue_getvalencode(c.get()))), "13024445");
    EXPECT_EQ(kesta_cert_attrtypeandvalue_newstring("2.5.4.6", 0, bad.get()), nullptr);
    EXPECT_EQ(kesta_cert_attrtypeandvalue_newstring("2.5.4.3", 2, bad.get()), nullptr);
    EXPECT_EQ(kesta_cert_attrtypeandvalue_newstring("2.5.4.3", 0, test.get()), nullptr);
    EXPECT_EQ(kesta_cert_attrtypeandvalue_newstring("not an oid", 8, test.get()), nullptr);

    Rdn rdn(kesta_cert_rdn_new(ou.get()));
    ASSERT_EQ(kesta_cert_rdn_add(rdn.get(), cn.get()), 1);
    Rdn other_order(kesta_cert_rdn_new(cn.get()));
    ASSERT_EQ(kesta_cert_rdn_add(other_order.get(), ou.get()), 1);
    EXPECT_EQ(kesta_cert_rdn_equals(rdn.get(), other_order.get()), 1);
    EXPECT_EQ(kesta_cert_rdn_equals(rdn.get(), Rdn(kesta_cert_rdn_new(cn.get())).get()), 0);
    Rdn country(kesta_cert_rdn_new(c.get()));
    Dn built(kesta_cert_dn_empty());
    ASSERT_EQ(kesta_cert_dn_add(built.get(), country.get()), 1);
    ASSERT_EQ(kesta_cert_dn_add(built.get(), rdn.get()), 1);
    // The SET is in DER order (the UTF8String commonName first) in the
    // encoding and in the item order alike.
    Bytes expected = name_der({{"2.5.4.6:PRINTABLESTRING:DE"},
                               {"2.5.4.3:UTF8:Test", "2.5.4.11:IMPLICIT:30U,FORMAT:HEX,OCTETSTRING:0055006E00690074"}});
    kesta_x500name *asn1 = kesta_cert_dn_getasn1(built.get());
    Blob der(kesta_asn1_mem_encode(KESTA_ASN1_TYPE_X500NAME, asn1));
    kesta_asn1_value_free(KESTA_ASN1_TYPE_X500NAME, asn1);
    EXPECT_EQ(hex(der), to_hex(expected));
    EXPECT_EQ(ldap(built.get()), "CN=Test+OU=Unit,C=DE");
    Dn parsed = dn_of(expected);
    EXPECT_EQ(kesta_cert_dn_equals(built.get(), parsed.get()), 1);
}

TEST(CertNames, DisplayNamePrefersCommonNameThenUnitThenOrganization)
{
    struct Case {
        std::vector<std::vector<std::string>> rdns;
        std::string shown;
    };
    const Case cases[] = {
        {{{"2.5.4.10:UTF8:Org"}, {"2.5.4.11:UTF8:Unit"}, {"2.5.4.3:UTF8:Name"}}, "Name"},
        {{{"2.5.4.10:UTF8:Org"}, {"2.5.4.11:UTF8:Unit"}}, "Unit"},
        {{{"2.5.4.6:PRINTABLESTRING:DE"}, {"2.5.4.10:UTF8:Org"}}, "Org"},
        {{{"2.5.4.6:PRINTABLESTRING:DE"}, {"2.5.4.7:UTF8:Berlin"}}, "Berlin"},
        {{{"2.5.4.3:UTF8:Old"}, {"2.5.4.3:UTF8:New"}}, "New"},
    };
    for (const Case &c : cases) {
        Dn name = dn(c.rdns);
        EXPECT_EQ(utf8(UString(kesta_cert_dn_getdisplayname(name.get()))), c.shown);
    }
}
