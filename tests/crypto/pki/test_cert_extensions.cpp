// Extension objects and the typed decoders: every decoder takes exactly one
// value (zero-length, truncated and over-long values give NULL), and the
// value families (general names with their IP texts and IDNA, policies,
// constraints, distribution points, access descriptions) read what
// `openssl asn1parse -genconf` encodes.
#include <functional>

#include "cert_test.h"

using namespace cert_test;
using asn1_test::openssl_genconf;
using asn1_test::openssl_genstr;

namespace {

// A one-extension list: the extension with this OID, flag and value.
Ext make_ext(const Bytes &value, const char *oid = "1.2.3.4", int critical = -1)
{
    // critical below 0 leaves the BOOLEAN out entirely; 0 and 1 write an explicit FALSE or TRUE.
    kesta_asn1_oid *id = kesta_asn1_oid_new(oid);
    kesta_asn1_octetstring *octets = kesta_asn1_octetstring_new(value.data(), int32_t(value.size()));
    kesta_asn1_boolean *flag = critical < 0 ? nullptr : critical ? kesta_asn1_boolean_true() : kesta_asn1_boolean_false();
    kesta_x509extension *ext = kesta_x509extension_new(id, flag, octets);
    kesta_asn1_list *list = kesta_asn1_list_new();
    kesta_asn1_list_put(list, ext);
    Exts exts(kesta_cert_exts_newfromasn1(list, nullptr));
    kesta_asn1_list_free(list, KESTA_ASN1_TYPE_X509EXTENSION);
    kesta_asn1_value_free(KESTA_ASN1_TYPE_OID, id);
    kesta_asn1_value_free(KESTA_ASN1_TYPE_OCTETSTRING, octets);
    kesta_asn1_value_free(KESTA_ASN1_TYPE_BOOLEAN, flag);
    // Returns the single extension, item 0 of the one-element list.
    return Ext(kesta_cert_exts_getitem(exts.get(), 0));
}

// Runs a decoder, frees what it made, and tells whether it made something.
using Decoder = std::function<bool(const kesta_cert_ext *)>;

// Adapts a typed decoder and its free function to a Decoder. The result is freed at once and only
// whether it was non-null is reported. T is deduced from the decoder's return type.
template <class T, class Free>
Decoder decoder(T *(*decode)(const kesta_cert_ext *), Free free_fn)
{
    return [=](const kesta_cert_ext *e) {
        T *v = decode(e);
        if (v) free_fn(v);
        return v != nullptr;
    };
}

// conf is a whole genconf text whose value becomes the extension value; the returned Names is null
// when the decoder refuses it.
Names names_of(const std::string &conf)
{
    Ext ext = make_ext(openssl_genconf(conf));
    return Names(kesta_cert_ext_togeneralnames(ext.get()));
}

// GeneralNames holding one name given in genconf syntax.
Names one_name(const std::string &item) { return names_of("asn1=SEQUENCE:s\n[s]\nn=" + item + "\n"); }

} // namespace

TEST(CertExtensions, EveryDecoderTakesExactlyOneWholeValue)
{
    struct Case {
        const char *name;
        Decoder decode;
        std::string value; // genconf of a valid value
    };
    // GeneralNames holding one dNSName, given as context tag 2 implicit.
    const std::string names = "SEQUENCE:s\n[s]\nn=IMPLICIT:2,IA5STRING:a.test";
    const Case cases[] = {
        {"octetstring", decoder(kesta_cert_ext_tooctetstring, kesta_data_blob_free), "FORMAT:HEX,OCTETSTRING:0102"},
        {"bitstring", decoder(kesta_cert_ext_tobitstring, kesta_bitset_free), "FORMAT:BITLIST,BITSTRING:0,5"},
        {"integer", decoder(kesta_cert_ext_tointeger, kesta_biginteger_free), "INTEGER:5"},
        {"enum", decoder(kesta_cert_ext_toenum, kesta_biginteger_free), "ENUMERATED:1"},
        {"null", [](const kesta_cert_ext *e) { return kesta_cert_ext_tonull(e) != 0; }, "NULL"},
        {"oid", decoder(kesta_cert_ext_tooid, kesta_free), "OID:1.2.3"},
        {"gentime", decoder(kesta_cert_ext_togeneralizedtime, kesta_time_free), "GENTIME:20240102030405Z"},
        {"utf8", decoder(kesta_cert_ext_toutf8string, kesta_ustring_free), "UTF8:abc"},
        {"ia5", decoder(kesta_cert_ext_toia5string, kesta_ustring_free), "IA5STRING:abc"},
        {"printable", decoder(kesta_cert_ext_toprintablestring, kesta_ustring_free), "PRINTABLESTRING:abc"},
        {"visible", decoder(kesta_cert_ext_tovisiblestring, kesta_ustring_free), "VISIBLESTRING:abc"},
        {"bmp", decoder(kesta_cert_ext_tobmpstring, kesta_ustring_free), "IMPLICIT:30U,FORMAT:HEX,OCTETSTRING:0061"},
        {"basicconstraints", decoder(kesta_cert_ext_tobasicconstraints, kesta_cert_basicconstraints_free),
         "SEQUENCE:s\n[s]\nca=BOOLEAN:TRUE\nlen=INTEGER:2"},
        {"extkeyusage", decoder(kesta_cert_ext_toextkeyusage, kesta_cert_extkeyusage_free), "SEQUENCE:s\n[s]\na=OID:1.3.6.1.5.5.7.3.1"},
        {"akid", decoder(kesta_cert_ext_toakid, kesta_cert_akid_free), "SEQUENCE:s\n[s]\nk=IMPLICIT:0,FORMAT:HEX,OCTETSTRING:01"},
        {"privkeyusageperiod", decoder(kesta_cert_ext_toprivkeyusageperiod, kesta_cert_privkeyusageperiod_free),
         "SEQUENCE:s\n[s]\nb=IMPLICIT:0,GENTIME:20240102030405Z"},
        {"generalnames", decoder(kesta_cert_ext_togeneralnames, kesta_cert_generalnames_free), names},
        {"certpolicies", decoder(kesta_cert_ext_tocertpolicies, kesta_cert_certpolicies_free),
         "SEQUENCE:s\n[s]\np=SEQUENCE:p\n[p]\nid=OID:2.5.29.32.0"},
        {"policymappings", decoder(kesta_cert_ext_topolicymappings, kesta_cert_policymaps_free),
         "SEQUENCE:s\n[s]\nm=SEQUENCE:m\n[m]\na=OID:1.2.3\nb=OID:1.2.4"},
        {"policyconstraints", decoder(kesta_cert_ext_topolicyconstraints, kesta_cert_policyconstraints_free),
         "SEQUENCE:s\n[s]\nr=IMPLICIT:0,INTEGER:1"},
        {"nameconstraints", decoder(kesta_cert_ext_tonameconstraints, kesta_cert_nameconstraints_free),
         "SEQUENCE:s\n[s]\np=IMPLICIT:0,SEQUENCE:t\n[t]\ns=SEQUENCE:u\n[u]\nb=IMPLICIT:2,IA5STRING:a.test"},
        {"crldp", decoder(kesta_cert_ext_tocrldp, kesta_cert_crldps_free),
         "SEQUENCE:s\n[s]\nd=SEQUENCE:d\n[d]\nn=EXPLICIT:0,IMPLICIT:0,SEQUENCE:f\n[f]\nu=IMPLICIT:6,IA5STRING:http://a/"},
        {"accessdescs", decoder(kesta_cert_ext_toaccessdescs, kesta_cert_accessdescs_free),
         "SEQUENCE:s\n[s]\na=SEQUENCE:a\n[a]\nm=OID:1.3.6.1.5.5.7.48.1\nl=IMPLICIT:6,IA5STRING:http://o/"},
        {"idp", decoder(kesta_cert_ext_toidp, kesta_cert_idp_free), "SEQUENCE:s\n[s]\nu=IMPLICIT:1,BOOLEAN:TRUE"},
        {"digestinfolist", decoder(kesta_cert_ext_todigestinfolist, kesta_cert_digestinfolist_free),
         "SEQUENCE:s\n[s]\nd=SEQUENCE:d\n[d]\na=SEQUENCE:a\no=FORMAT:HEX,OCTETSTRING:00\n[a]\noid=OID:1.3.14.3.2.26"},
        {"attrs", decoder(kesta_cert_ext_toattrs, kesta_cert_attributes_free),
         "SET:s\n[s]\na=SEQUENCE:a\n[a]\nt=OID:2.5.4.3\nv=SET:v\n[v]\nx=UTF8:x"},
    };
    // Keeps the table in step with the decoders: 26 cases.
    EXPECT_EQ(std::size(cases), 26u);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes der = openssl_genconf("asn1=" + c.value + "\n");
        EXPECT_TRUE(c.decode(make_ext(der).get()));
        // The same value with one extra 0x00 octet after it must be refused.
        Bytes longer = der;
        longer.push_back(0x00);
        EXPECT_FALSE(c.decode(make_ext(longer).get()));
        // Dropping the final octet truncates the value and must be refused, as must an empty value
        // and a null extension.
        EXPECT_FALSE(c.decode(make_ext(Bytes(der.begin(), der.end() - 1)).get()));
        EXPECT_FALSE(c.decode(make_ext({}).get()));
        EXPECT_FALSE(c.decode(nullptr));
    }
    // A decoder of another type refuses the value.
    EXPECT_EQ(kesta_cert_ext_tooid(make_ext(openssl_genstr("FORMAT:BITLIST,BITSTRING:0,5")).get()), nullptr);
}

TEST(CertExtensions, ListFindsTheFirstOfAnOidAndReadsTheCriticalFlag)
{
    kesta_asn1_list *list = kesta_asn1_list_new();
    const std::tuple<const char *, int, unsigned char> items[] = {
        {"2.5.29.15", 1, 1}, {"2.5.29.19", 0, 2}, {"2.5.29.15", -1, 3}};
    for (auto [oid, critical, byte] : items) {
        kesta_asn1_oid *id = kesta_asn1_oid_new(oid);
        kesta_asn1_octetstring *octets = kesta_asn1_octetstring_new(&byte, 1);
        kesta_asn1_boolean *flag = critical < 0 ? nullptr : critical ? kesta_asn1_boolean_true() : kesta_asn1_boolean_false();
        kesta_asn1_list_put(list, kesta_x509extension_new(id, flag, octets));
        kesta_asn1_value_free(KESTA_ASN1_TYPE_OID, id);
        kesta_asn1_value_free(KESTA_ASN1_TYPE_OCTETSTRING, octets);
        kesta_asn1_value_free(KESTA_ASN1_TYPE_BOOLEAN, flag);
    }
    Exts exts(kesta_cert_exts_newfromasn1(list, nullptr));
    kesta_asn1_list_free(list, KESTA_ASN1_TYPE_X509EXTENSION);
    ASSERT_EQ(kesta_cert_exts_getitemcount(exts.get()), 3);
    Ext first(kesta_cert_exts_find(exts.get(), "2.5.29.15"));
    EXPECT_EQ(hex(Blob(kesta_cert_ext_getvalue(first.get()))), "01");
    EXPECT_EQ(kesta_cert_ext_iscrical(first.get()), 1);
    Ext bc(kesta_cert_exts_find(exts.get(), "2.5.29.19"));
    EXPECT_EQ(kesta_cert_ext_iscrical(bc.get()), 0); // present and FALSE
    EXPECT_EQ(kesta_cert_exts_find(exts.get(), "2.5.29.1"), nullptr);
    EXPECT_EQ(kesta_cert_exts_find(exts.get(), nullptr), nullptr);
    // Index 3 is one past the end and -1 is negative; both give null.
    EXPECT_EQ(kesta_cert_exts_getitem(exts.get(), 3), nullptr);
    EXPECT_EQ(kesta_cert_exts_getitem(exts.get(), -1), nullptr);
    EXPECT_EQ(text(Text(kesta_cert_ext_getextid(bc.get()))), "2.5.29.19");
}

TEST(CertExtensions, BasicConstraintsAndKeyIdentifiers)
{
    // An empty SEQUENCE: cA takes its default and reads as 0, and pathLenConstraint is absent, so
    // the result is null.
    Ext empty = make_ext(openssl_genstr("SEQUENCE"));
    Owned<kesta_cert_basicconstraints, kesta_cert_basicconstraints_free> bc(kesta_cert_ext_tobasicconstraints(empty.get()));
    ASSERT_TRUE(bc);
    EXPECT_EQ(kesta_cert_basicconstraints_isca(bc.get()), 0);
    EXPECT_EQ(kesta_cert_basicconstraints_getpathlen(bc.get()), nullptr);

    // keyIdentifier [0] A1B2, authorityCertIssuer [1] holding one dNSName, and serial [2] 0x1234,
    // which is 4660 in decimal.
    Ext full = make_ext(openssl_genconf("asn1=SEQUENCE:s\n[s]\nk=IMPLICIT:0,FORMAT:HEX,OCTETSTRING:A1B2\n"
                                        "i=IMPLICIT:1,SEQUENCE:n\nsn=IMPLICIT:2,INTEGER:0x1234\n[n]\nd=IMPLICIT:2,IA5STRING:ca.test\n"));
    // The same value is decoded twice so that equals compares two separate objects.
    Owned<kesta_cert_akid, kesta_cert_akid_free> a(kesta_cert_ext_toakid(full.get())), b(kesta_cert_ext_toakid(full.get()));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(hex(Blob(kesta_cert_akid_getkeyid(a.get()))), "a1b2");
    EXPECT_EQ(dec(Big(kesta_cert_akid_getissuercertsn(a.get()))), "4660");
    Names issuer(kesta_cert_akid_getissuerissuername(a.get()));
    EXPECT_EQ(kesta_cert_generalnames_getitemcount(issuer.get()), 1);
    EXPECT_EQ(kesta_cert_akid_equals(a.get(), b.get()), 1);
    Ext key_only = make_ext(openssl_genconf("asn1=SEQUENCE:s\n[s]\nk=IMPLICIT:0,FORMAT:HEX,OCTETSTRING:A1B2\n"));
    Owned<kesta_cert_akid, kesta_cert_akid_free> c(kesta_cert_ext_toakid(key_only.get()));
    // Two key identifiers with the same octets are still unequal when only one of them has an
    // issuer and serial.
    EXPECT_EQ(kesta_cert_akid_equals(a.get(), c.get()), 0);
    EXPECT_EQ(kesta_cert_akid_getissuerissuername(c.get()), nullptr);
}

TEST(CertExtensions, IpAddressTexts)
{
    // Four octets are an address; eight are an IPv4 address with a mask written as a prefix length
    // (FFFFFF00 gives /24). IPv6 is written as eight full four-digit uppercase groups with no "::"
    // shortening, and thirty-two octets add a mask (63 one-bits give /63).
    const std::pair<const char *, const char *> cases[] = {
        {"C0A80101", "192.168.1.1"},
        {"C0A80100FFFFFF00", "192.168.1.0/24"},
        {"0A000000FF000000", "10.0.0.0/8"},
        {"0A000000FFFFFFFF", "10.0.0.0/32"},
        {"0A00000000000000", "10.0.0.0/0"},
        {"00000000000000000000000000000000", "0000:0000:0000:0000:0000:0000:0000:0000"},
        {"20010DB8000000000000000000000001", "2001:0DB8:0000:0000:0000:0000:0000:0001"},
        {"20010DB8000000000000000000000000FFFFFFFFFFFFFFFE0000000000000000", "2001:0DB8:0000:0000:0000:0000:0000:0000/63"},
    };
    for (auto [octets, expected] : cases) {
        Names names = one_name(std::string("IMPLICIT:7,FORMAT:HEX,OCTETSTRING:") + octets);
        Name name(kesta_cert_generalnames_getitem(names.get(), 0));
        EXPECT_EQ(text(Text(kesta_cert_generalname_getip(name.get()))), expected) << octets;
    }
    // Other lengths and masks that are not contiguous refuse the whole list.
    for (const char *bad : {"C0A8010001", "C0A80100FF00FF00", "C0A80100FFFFFF01", "00"})
        EXPECT_FALSE(one_name(std::string("IMPLICIT:7,FORMAT:HEX,OCTETSTRING:") + bad)) << bad;
}

TEST(CertExtensions, MailDnsAndUriNames)
{
    // A dNSName written with an "xn--" label is returned as Unicode text, not in its ASCII form.
    Names ace = one_name("IMPLICIT:2,IA5STRING:xn--80ato2c.test");
    Name dns(kesta_cert_generalnames_getitem(ace.get(), 0));
    EXPECT_EQ(utf8(UString(kesta_cert_generalname_getdnsname(dns.get()))), "\xd0\xbf\xd1\x8b\xd0\xba\xd0\xb0.test");
    EXPECT_EQ(kesta_cert_generalname_gettype(dns.get()), 2);
    // Asking a dNSName for its rfc822Name gives null rather than the text.
    EXPECT_EQ(kesta_cert_generalname_getrfc822name(dns.get()), nullptr);
    // Octets outside IA5 refuse mail and DNS names.
    EXPECT_FALSE(one_name("IMPLICIT:2,FORMAT:HEX,OCTETSTRING:C3A92E74657374"));
    EXPECT_FALSE(one_name("IMPLICIT:1,FORMAT:HEX,OCTETSTRING:61C3A940622E74657374"));
    Names uri = one_name("IMPLICIT:6,IA5STRING:https://a.test/x");
    Name u(kesta_cert_generalnames_getitem(uri.get(), 0));
    EXPECT_EQ(utf8(UString(kesta_cert_generalname_geturi(u.get()))), "https://a.test/x");
    // A null name reports type 3, the same number the x400Address location at the end of the next
    // extension test reports.
    EXPECT_EQ(kesta_cert_generalname_gettype(nullptr), 3);
}

TEST(CertExtensions, GeneralNameEquality)
{
    struct Case {
        std::string a, b;
        int equal;
    };
    // Mail addresses match with the domain in any case but the local part only in the same case. A
    // leading dot is significant. DNS names, including "xn--" labels, ignore case. These URIs
    // compare by case, IP addresses by octets, registered IDs by OID, and names of different types
    // never match.
    const Case cases[] = {
        {"IMPLICIT:1,IA5STRING:john@Example.COM", "IMPLICIT:1,IA5STRING:john@example.com", 1},
        {"IMPLICIT:1,IA5STRING:John@example.com", "IMPLICIT:1,IA5STRING:john@example.com", 0},
        {"IMPLICIT:1,IA5STRING:@example.com", "IMPLICIT:1,IA5STRING:@example.com", 1}, // same text
        {"IMPLICIT:1,IA5STRING:.Example.com", "IMPLICIT:1,IA5STRING:.example.com", 1},
        {"IMPLICIT:1,IA5STRING:.example.com", "IMPLICIT:1,IA5STRING:example.com", 0},
        {"IMPLICIT:2,IA5STRING:WWW.Example.com", "IMPLICIT:2,IA5STRING:www.example.com", 1},
        {"IMPLICIT:2,IA5STRING:xn--80ato2c.test", "IMPLICIT:2,IA5STRING:XN--80ATO2C.test", 1},
        {"IMPLICIT:6,IA5STRING:http://A/", "IMPLICIT:6,IA5STRING:http://a/", 0},
        {"IMPLICIT:7,FORMAT:HEX,OCTETSTRING:C0A80101", "IMPLICIT:7,FORMAT:HEX,OCTETSTRING:C0A80101", 1},
        {"IMPLICIT:8,OID:1.2.3", "IMPLICIT:8,OID:1.2.4", 0},
        {"IMPLICIT:2,IA5STRING:a.test", "IMPLICIT:6,IA5STRING:a.test", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.a + " / " + c.b);
        Names a = one_name(c.a), b = one_name(c.b);
        ASSERT_TRUE(a && b);
        Name x(kesta_cert_generalnames_getitem(a.get(), 0)), y(kesta_cert_generalnames_getitem(b.get(), 0));
        EXPECT_EQ(kesta_cert_generalname_equals(x.get(), y.get()), c.equal);
    }
    std::string two = "asn1=SEQUENCE:s\n[s]\na=IMPLICIT:2,IA5STRING:a.test\nb=IMPLICIT:2,IA5STRING:b.test\n";
    std::string swapped = "asn1=SEQUENCE:s\n[s]\na=IMPLICIT:2,IA5STRING:b.test\nb=IMPLICIT:2,IA5STRING:a.test\n";
    Names ab = names_of(two), ab2 = names_of(two), ba = names_of(swapped);
    // The same two names in swapped order are unequal, so GeneralNames compare in order.
    EXPECT_EQ(kesta_cert_generalnames_equals(ab.get(), ab2.get()), 1);
    EXPECT_EQ(kesta_cert_generalnames_equals(ab.get(), ba.get()), 0);
}

TEST(CertExtensions, PoliciesQualifiersMappingsAndConstraints)
{
    // p1 has no qualifiers. p2 has a CPS URI and a user notice whose explicit text is a BMPString.
    // p3 has a CPS tagged IA5String (22U) holding octets outside IA5, and a notice reference to
    // organization "Org" with numbers 1 and 7.
    Ext ext = make_ext(openssl_genconf(
        "asn1=SEQUENCE:s\n[s]\np1=SEQUENCE:p1\np2=SEQUENCE:p2\np3=SEQUENCE:p3\n"
        "[p1]\nid=OID:1.2.3.1\n"
        "[p2]\nid=OID:1.2.3.2\nq=SEQUENCE:q2\n[q2]\nc=SEQUENCE:cps\nn=SEQUENCE:un\n"
        "[cps]\nid=OID:1.3.6.1.5.5.7.2.1\nv=IA5STRING:http://cps.test/\n"
        "[un]\nid=OID:1.3.6.1.5.5.7.2.2\nv=SEQUENCE:notice\n"
        "[notice]\nt=IMPLICIT:30U,FORMAT:HEX,OCTETSTRING:00480069\n"
        "[p3]\nid=OID:1.2.3.3\nq=SEQUENCE:q3\n[q3]\nb=SEQUENCE:badcps\nr=SEQUENCE:ref\n"
        "[badcps]\nid=OID:1.3.6.1.5.5.7.2.1\nv=IMPLICIT:22U,FORMAT:HEX,OCTETSTRING:C3A9\n"
        "[ref]\nid=OID:1.3.6.1.5.5.7.2.2\nv=SEQUENCE:refnotice\n"
        "[refnotice]\nr=SEQUENCE:noticeref\n[noticeref]\no=UTF8:Org\nn=SEQUENCE:nums\n[nums]\na=INTEGER:1\nb=INTEGER:7\n"));
    Owned<kesta_cert_certpolicies, kesta_cert_certpolicies_free> list(kesta_cert_ext_tocertpolicies(ext.get()));
    ASSERT_EQ(kesta_cert_certpolicies_getitemcount(list.get()), 3);
    using Info = Owned<kesta_cert_policyinfo, kesta_cert_policyinfo_free>;
    using Qualifier = Owned<kesta_cert_polqualifierinfo, kesta_cert_polqualifierinfo_free>;
    using Notice = Owned<kesta_cert_usernotice, kesta_cert_usernotice_free>;
    Info p1(kesta_cert_certpolicies_getitem(list.get(), 0));
    EXPECT_EQ(text(Text(kesta_cert_policyinfo_getid(p1.get()))), "1.2.3.1");
    EXPECT_EQ(kesta_cert_policyinfo_hasqualifier(p1.get()), 0);
    EXPECT_EQ(kesta_cert_policyinfo_getqualifiercount(p1.get()), 0);

    Info p2(kesta_cert_certpolicies_getitem(list.get(), 1));
    Qualifier cps(kesta_cert_policyinfo_getqualifier(p2.get(), 0)), un(kesta_cert_policyinfo_getqualifier(p2.get(), 1));
    // p2 has two qualifiers, so index 2 gives null.
    EXPECT_EQ(kesta_cert_policyinfo_getqualifier(p2.get(), 2), nullptr);
    EXPECT_EQ(utf8(UString(kesta_cert_polqualifierinfo_getcpsuri(cps.get()))), "http://cps.test/");
    EXPECT_EQ(kesta_cert_polqualifierinfo_getusernotice(cps.get()), nullptr);
    EXPECT_EQ(kesta_cert_polqualifierinfo_getcpsuri(un.get()), nullptr);
    Notice only_text(kesta_cert_polqualifierinfo_getusernotice(un.get()));
    EXPECT_EQ(utf8(UString(kesta_cert_usernotice_getexplicittext(only_text.get()))), "Hi");
    EXPECT_EQ(kesta_cert_usernotice_getreforg(only_text.get()), nullptr);
    EXPECT_EQ(kesta_cert_usernotice_getrefnumberscount(only_text.get()), 0);

    Info p3(kesta_cert_certpolicies_getitem(list.get(), 2));
    Qualifier bad(kesta_cert_policyinfo_getqualifier(p3.get(), 0)), ref(kesta_cert_policyinfo_getqualifier(p3.get(), 1));
    EXPECT_EQ(kesta_cert_polqualifierinfo_getcpsuri(bad.get()), nullptr); // octet 0x80 or above
    Notice with_ref(kesta_cert_polqualifierinfo_getusernotice(ref.get()));
    EXPECT_EQ(utf8(UString(kesta_cert_usernotice_getreforg(with_ref.get()))), "Org");
    ASSERT_EQ(kesta_cert_usernotice_getrefnumberscount(with_ref.get()), 2);
    EXPECT_EQ(dec(Big(kesta_cert_usernotice_getrefnumber(with_ref.get(), 1))), "7");
    // Index 2 is past the two notice numbers, and this notice has no explicit text.
    EXPECT_EQ(kesta_cert_usernotice_getrefnumber(with_ref.get(), 2), nullptr);
    EXPECT_EQ(kesta_cert_usernotice_getexplicittext(with_ref.get()), nullptr);

    Ext maps = make_ext(openssl_genconf("asn1=SEQUENCE:s\n[s]\nm=SEQUENCE:m\n[m]\na=OID:1.2.3\nb=OID:1.2.4\n"));
    Owned<kesta_cert_policymaps, kesta_cert_policymaps_free> m(kesta_cert_ext_topolicymappings(maps.get()));
    Owned<kesta_cert_policymap, kesta_cert_policymap_free> map(kesta_cert_policymaps_getitem(m.get(), 0));
    // The first OID of a mapping is the issuer policy and the second is the subject policy.
    EXPECT_EQ(text(Text(kesta_cert_policymap_getissuerpolicy(map.get()))), "1.2.3");
    EXPECT_EQ(text(Text(kesta_cert_policymap_getsubjectpolicy(map.get()))), "1.2.4");

    // Only inhibitPolicyMapping [1] = 3 is present, so requireExplicitPolicy reads as null.
    Ext pc = make_ext(openssl_genconf("asn1=SEQUENCE:s\n[s]\ni=IMPLICIT:1,INTEGER:3\n"));
    Owned<kesta_cert_policyconstraints, kesta_cert_policyconstraints_free> c(kesta_cert_ext_topolicyconstraints(pc.get()));
    EXPECT_EQ(kesta_cert_policyconstraints_getreqexppolicy(c.get()), nullptr);
    EXPECT_EQ(dec(Big(kesta_cert_policyconstraints_getinhibtpolicymapping(c.get()))), "3");
}

TEST(CertExtensions, NameConstraintsDistributionPointsAndAccessDescriptions)
{
    // Only excludedSubtrees [1] is present, so permitted is null, and the single subtree has no
    // maximum.
    Ext nc_ext = make_ext(openssl_genconf(
        "asn1=SEQUENCE:s\n[s]\ne=IMPLICIT:1,SEQUENCE:t\n[t]\ns=SEQUENCE:u\n[u]\nb=IMPLICIT:2,IA5STRING:bad.test\n"));
    Owned<kesta_cert_nameconstraints, kesta_cert_nameconstraints_free> nc(kesta_cert_ext_tonameconstraints(nc_ext.get()));
    ASSERT_TRUE(nc);
    EXPECT_EQ(kesta_cert_nameconstraints_getpremit(nc.get()), nullptr);
    Owned<kesta_cert_generalsubtrees, kesta_cert_generalsubtrees_free> ex(kesta_cert_nameconstraints_getexclude(nc.get()));
    EXPECT_EQ(kesta_cert_generalsubtrees_getitemcount(ex.get()), 1);
    Owned<kesta_cert_generalsubtree, kesta_cert_generalsubtree_free> tree(kesta_cert_generalsubtrees_getitem(ex.get(), 0));
    EXPECT_EQ(kesta_cert_generalsubtree_getmax(tree.get()), nullptr);

    // d1 has only a cRLIssuer [2]. d2 has a relative name [1] with a single CN. d3 has a full name
    // of two URIs and reasons [1] with bits 1 and 2 set.
    Ext dp_ext = make_ext(openssl_genconf(
        "asn1=SEQUENCE:s\n[s]\nd1=SEQUENCE:d1\nd2=SEQUENCE:d2\nd3=SEQUENCE:d3\n"
        "[d1]\ni=IMPLICIT:2,SEQUENCE:iss\n[iss]\nu=IMPLICIT:6,IA5STRING:http://issuer/\n"
        "[d2]\nn=EXPLICIT:0,IMPLICIT:1,SET:rdn\n[rdn]\na=SEQUENCE:atv\n[atv]\nt=OID:2.5.4.3\nv=UTF8:CRL1\n"
        "[d3]\nn=EXPLICIT:0,IMPLICIT:0,SEQUENCE:full\nr=IMPLICIT:1,FORMAT:BITLIST,BITSTRING:1,2\n"
        "[full]\na=IMPLICIT:6,IA5STRING:http://a/\nb=IMPLICIT:6,IA5STRING:http://b/\n"));
    Owned<kesta_cert_crldps, kesta_cert_crldps_free> dps(kesta_cert_ext_tocrldp(dp_ext.get()));
    ASSERT_EQ(kesta_cert_crldps_getitemcount(dps.get()), 3);
    using Dp = Owned<kesta_cert_distpoint, kesta_cert_distpoint_free>;
    using DpName = Owned<kesta_cert_dpname, kesta_cert_dpname_free>;
    Dp d1(kesta_cert_crldps_getitem(dps.get(), 0)), d2(kesta_cert_crldps_getitem(dps.get(), 1)),
        d3(kesta_cert_crldps_getitem(dps.get(), 2));
    EXPECT_EQ(kesta_cert_distpoint_getdpname(d1.get()), nullptr);
    EXPECT_EQ(kesta_cert_distpoint_getreasons(d1.get()), nullptr);
    EXPECT_EQ(kesta_cert_generalnames_getitemcount(Names(kesta_cert_distpoint_getcrlissuer(d1.get())).get()), 1);
    DpName relative(kesta_cert_distpoint_getdpname(d2.get()));
    // The point name type is 1 for a relative name and 0 for a full name.
    EXPECT_EQ(kesta_cert_dpname_gettype(relative.get()), 1);
    EXPECT_EQ(kesta_cert_dpname_getfullname(relative.get()), nullptr);
    EXPECT_EQ(kesta_cert_rdn_getitemcount(Rdn(kesta_cert_dpname_getrelname(relative.get())).get()), 1);
    DpName full(kesta_cert_distpoint_getdpname(d3.get()));
    EXPECT_EQ(kesta_cert_dpname_gettype(full.get()), 0);
    Bits reasons(kesta_cert_distpoint_getreasons(d3.get()));
    EXPECT_TRUE(kesta_bitset_isset(reasons.get(), 1) && kesta_bitset_isset(reasons.get(), 2));
    EXPECT_EQ(kesta_cert_dpname_equals(full.get(), full.get()), 1);
    EXPECT_EQ(kesta_cert_dpname_equals(full.get(), relative.get()), 0);

    // Full names compare in order.
    Ext swapped_ext = make_ext(openssl_genconf(
        "asn1=SEQUENCE:s\n[s]\nd=SEQUENCE:d\n[d]\nn=EXPLICIT:0,IMPLICIT:0,SEQUENCE:full\n"
        "[full]\na=IMPLICIT:6,IA5STRING:http://b/\nb=IMPLICIT:6,IA5STRING:http://a/\n"));
    Owned<kesta_cert_crldps, kesta_cert_crldps_free> swapped(kesta_cert_ext_tocrldp(swapped_ext.get()));
    Dp s(kesta_cert_crldps_getitem(swapped.get(), 0));
    DpName swapped_name(kesta_cert_distpoint_getdpname(s.get()));
    EXPECT_EQ(kesta_cert_dpname_equals(full.get(), swapped_name.get()), 0);

    // onlyContainsUserCerts [1] FALSE, onlyContainsCACerts [2] TRUE, indirectCRL [4] TRUE;
    // onlyContainsAttributeCerts is absent and reads 0, and there is no distribution point name.
    Ext idp_ext = make_ext(openssl_genconf("asn1=SEQUENCE:s\n[s]\nu=IMPLICIT:1,BOOLEAN:FALSE\nc=IMPLICIT:2,BOOLEAN:TRUE\n"
                                           "i=IMPLICIT:4,BOOLEAN:TRUE\n"));
    Owned<kesta_cert_idp, kesta_cert_idp_free> idp(kesta_cert_ext_toidp(idp_ext.get()));
    ASSERT_TRUE(idp);
    EXPECT_EQ(kesta_cert_idp_isonlycontainsusercerts(idp.get()), 0);
    EXPECT_EQ(kesta_cert_idp_isonlycontainscacerts(idp.get()), 1);
    EXPECT_EQ(kesta_cert_idp_isindirectcrl(idp.get()), 1);
    EXPECT_EQ(kesta_cert_idp_isonlycontainsattrcerts(idp.get()), 0);
    EXPECT_EQ(kesta_cert_idp_getdpname(idp.get()), nullptr);

    // An x400Address location still builds (a general name without value).
    Ext aia = make_ext(openssl_genconf("asn1=SEQUENCE:s\n[s]\na=SEQUENCE:a\n[a]\nm=OID:1.3.6.1.5.5.7.48.2\n"
                                       "l=IMPLICIT:3,SEQUENCE:x\n[x]\na=INTEGER:1\n"));
    Owned<kesta_cert_accessdescs, kesta_cert_accessdescs_free> ads(kesta_cert_ext_toaccessdescs(aia.get()));
    ASSERT_EQ(kesta_cert_accessdescs_getitemcount(ads.get()), 1);
    Owned<kesta_cert_accessdesc, kesta_cert_accessdesc_free> ad(kesta_cert_accessdescs_getitem(ads.get(), 0));
    EXPECT_EQ(text(Text(kesta_cert_accessdesc_getmethod(ad.get()))), "1.3.6.1.5.5.7.48.2");
    EXPECT_EQ(kesta_cert_generalname_gettype(Name(kesta_cert_accessdesc_getlocation(ad.get())).get()), 3);
}

TEST(CertExtensions, SubjectDisplayNameFallsBackToAlternativeNames)
{
    // An empty subject is shown by its first usable alternative name.
    Bytes der = openssl_cert("-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "/",
                             {"-addext", "subjectAltName=IP:10.1.2.3,DNS:host.test", "-addext", "issuerAltName=email:ca@x.test"});
    Cert cert = cert_from(der);
    ASSERT_TRUE(cert);
    EXPECT_EQ(utf8(UString(kesta_cert_getsubjectdisplayname(cert.get()))), "10.1.2.3");
    EXPECT_EQ(utf8(UString(kesta_cert_getissuerdisplayname(cert.get()))), "ca@x.test");
    // With O and CN both present, the expected display name is the CN value.
    Cert named = cert_from(openssl_cert("-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "/O=Org/CN=Name"));
    EXPECT_EQ(utf8(UString(kesta_cert_getsubjectdisplayname(named.get()))), "Name");
}
