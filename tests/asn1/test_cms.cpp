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

const std::string kPartyA = "0123456789abcdeffedcba9876543201"
                            "0123456789abcdeffedcba9876543201"
                            "0123456789abcdeffedcba9876543201"
                            "0123456789abcdeffedcba9876543201";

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
        // suppPubInfo missing: the content ends where the required [2] must stand.
        {"300d" + ksi, 0, 0x1020A, 0},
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

// ---------------------------------------------------------------------------
// Messages made by the openssl tool
// ---------------------------------------------------------------------------

using kesta_test::read_file;
using kesta_test::run;
using kesta_test::run_ok;
using kesta_test::write_file;

const char kSecretKey[] = "000102030405060708090a0b0c0d0e0f";

// A small PKI, made once per test program: an RSA CA (also a signer and
// key-transport recipient), an EC P-256 leaf (signer and key-agreement
// recipient), a CRL, and the message text.
const std::string &pki()
{
    static const std::string dir = [] {
        std::string d = kesta_test::temp_dir() + "/pki";
        run_ok({"mkdir", "-p", d});
        write_file(d + "/msg.txt", std::string("CMS test message\n"));
        write_file(d + "/leaf.ext", std::string("subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n"
                                                "keyUsage=digitalSignature,keyAgreement\n"));
        write_file(d + "/index.txt", std::string());
        write_file(d + "/crlnumber", std::string("01\n"));
        write_file(d + "/ca.cnf", "[ca]\ndefault_ca=c\n[c]\ndatabase=" + d + "/index.txt\ncrlnumber=" + d +
                                      "/crlnumber\ncertificate=" + d + "/ca.crt\nprivate_key=" + d +
                                      "/ca.key\ndefault_md=sha256\ndefault_crl_days=30\n");
        run_ok({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/ca.key", "-out",
                d + "/ca.crt", "-subj", "/CN=CMS Test CA", "-days", "30", "-addext",
                "subjectKeyIdentifier=hash"});
        run_ok({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", d + "/ec.key", "-out", d + "/ec.csr", "-subj", "/CN=CMS EC Leaf"});
        run_ok({"openssl", "x509", "-req", "-in", d + "/ec.csr", "-CA", d + "/ca.crt", "-CAkey", d + "/ca.key",
                "-set_serial", "4660", "-days", "30", "-extfile", d + "/leaf.ext", "-out", d + "/ec.crt"});
        run_ok({"openssl", "ca", "-gencrl", "-config", d + "/ca.cnf", "-out", d + "/crl.pem"});
        return d;
    }();
    return dir;
}

std::string path(const std::string &name) { return pki() + "/" + name; }

Bytes tlv(unsigned char tag, const Bytes &content)
{
    Bytes out{tag};
    size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else {
        Bytes len;
        for (; n; n >>= 8) len.insert(len.begin(), static_cast<unsigned char>(n));
        out.push_back(static_cast<unsigned char>(0x80 | len.size()));
        out.insert(out.end(), len.begin(), len.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// A ContentInfo around inner (DER, definite lengths).
Bytes content_info(const std::string &oid_hex, const Bytes &inner)
{
    Bytes body = from_hex("06" + oid_hex);
    Bytes wrapped = tlv(0xA0, inner);
    body.insert(body.end(), wrapped.begin(), wrapped.end());
    return tlv(0x30, body);
}

// The content of a ContentInfo: its type and the inner TLV exactly as read.
struct Outer {
    std::string type;
    Bytes inner;
};

Outer open_content_info(const Bytes &der)
{
    Outer o;
    Decoded d = decode(KESTA_ASN1_TYPE_PKCS7CONTENTINFO, der);
    EXPECT_EQ(d.rc, 1);
    if (d.rc != 1) return o;
    auto *ci = d.value.as<kesta_pkcs7contentinfo>();
    o.type = kesta_asn1_oid_getstring(kesta_pkcs7contentinfo_getcontenttype(ci));
    o.inner = encode(KESTA_ASN1_TYPE_ANY, kesta_pkcs7contentinfo_getcontent(ci));
    return o;
}

const std::map<std::string, std::string> kOidHex = {
    {"1.2.840.113549.1.7.2", "092a864886f70d010702"},
    {"1.2.840.113549.1.7.3", "092a864886f70d010703"},
    {"1.2.840.113549.1.7.6", "092a864886f70d010706"},
};

int32_t type_for(const std::string &oid)
{
    if (oid == "1.2.840.113549.1.7.2") return KESTA_ASN1_TYPE_CMSSIGNEDDATA;
    if (oid == "1.2.840.113549.1.7.3") return KESTA_ASN1_TYPE_CMSENVELOPEDDATA;
    if (oid == "1.2.840.113549.1.7.6") return KESTA_ASN1_TYPE_CMSENCRYPTEDDATA;
    return -1;
}

void *element(kesta_asn1_list *l, int32_t i)
{
    void *v = nullptr;
    return kesta_asn1_list_get(l, i, &v) == 1 ? v : nullptr;
}

int32_t count(kesta_asn1_list *l) { return l ? kesta_asn1_list_getsize(l) : -1; }

struct OpensslMessage {
    const char *name;
    std::vector<std::string> make;   // openssl arguments after the input and output options
    bool ber;
    std::vector<std::string> check;  // openssl cms arguments that verify or decrypt the DER file
    std::function<void(void *value)> inspect;
};

kesta_pkcs7signeddata *sd(void *v) { return static_cast<kesta_pkcs7signeddata *>(v); }
kesta_cmsenvelopeddata *ed(void *v) { return static_cast<kesta_cmsenvelopeddata *>(v); }

kesta_cmssignerinfo *signer(void *v, int32_t i)
{
    return static_cast<kesta_cmssignerinfo *>(element(kesta_pkcs7signeddata_getsignerinfos(sd(v)), i));
}

kesta_cmsrecipientinfo *recipient(void *v, int32_t i)
{
    return static_cast<kesta_cmsrecipientinfo *>(element(kesta_cmsenvelopeddata_getrecipinfos(ed(v)), i));
}

std::vector<OpensslMessage> openssl_messages()
{
    const std::string ca = path("ca.crt"), cakey = path("ca.key"), ec = path("ec.crt"), eckey = path("ec.key");
    const std::string msg = path("msg.txt");
    std::vector<std::string> verify = {"-verify", "-CAfile", ca, "-purpose", "any"};
    auto verify_detached = verify;
    verify_detached.insert(verify_detached.end(), {"-content", msg});
    auto attached_content = [](void *v) {
        kesta_pkcs7contentinfo *ci = kesta_pkcs7signeddata_getcontentinfo(sd(v));
        EXPECT_NE(ci, nullptr);
        EXPECT_EQ(kesta_pkcs7signeddata_hascerts(sd(v)), 1);
        EXPECT_EQ(kesta_pkcs7signeddata_hascrls(sd(v)), 0);
    };
    return {
        {"sign_attached", {"cms", "-sign", "-nodetach", "-signer", ca, "-inkey", cakey}, false, verify,
         [&](void *v) {
             attached_content(v);
             EXPECT_EQ(count(kesta_pkcs7signeddata_getsignerinfos(sd(v))), 1);
             kesta_cmssignerinfo *si = signer(v, 0);
             EXPECT_EQ(kesta_cmssignerid_gettype(kesta_cmssignerinfo_getsid(si)), 0);
             EXPECT_NE(kesta_cmsissuerandsn_getissuer(kesta_cmssignerid_getissuersn(kesta_cmssignerinfo_getsid(si))),
                       nullptr);
             EXPECT_EQ(kesta_cmssignerinfo_hassignattrs(si), 1);
             EXPECT_GT(count(kesta_cmssignerinfo_getsignattrs(si)), 0);
             EXPECT_EQ(kesta_cmssignerinfo_getunsignattrs(si), nullptr);
         }},
        {"sign_detached", {"cms", "-sign", "-signer", ca, "-inkey", cakey}, false, verify_detached, attached_content},
        {"sign_keyid", {"cms", "-sign", "-nodetach", "-keyid", "-signer", ec, "-inkey", eckey, "-certfile", ca},
         false, verify,
         [](void *v) {
             kesta_cmssignerid *sid = kesta_cmssignerinfo_getsid(signer(v, 0));
             EXPECT_EQ(kesta_cmssignerid_gettype(sid), 1);
             EXPECT_EQ(kesta_cmssignerid_getissuersn(sid), nullptr);
             EXPECT_EQ(kesta_asn1_octetstring_getlength(kesta_cmssignerid_getkeyid(sid)), 20);
             EXPECT_EQ(count(kesta_pkcs7signeddata_getcerts(sd(v))), 2);
         }},
        {"sign_two_signers",
         {"cms", "-sign", "-nodetach", "-signer", ca, "-inkey", cakey, "-signer", ec, "-inkey", eckey}, false, verify,
         [](void *v) {
             EXPECT_EQ(count(kesta_pkcs7signeddata_getsignerinfos(sd(v))), 2);
             EXPECT_EQ(count(kesta_pkcs7signeddata_getdigestalgos(sd(v))), 1);
             auto *c = static_cast<kesta_cmscertchoice *>(element(kesta_pkcs7signeddata_getcerts(sd(v)), 0));
             EXPECT_EQ(kesta_cmscertchoice_gettype(c), 0);
             EXPECT_NE(kesta_cmscertchoice_getx509pubkeycert(c), nullptr);
             EXPECT_EQ(kesta_cmscertchoice_getothercert(c), nullptr);
         }},
        {"sign_stream", {"cms", "-sign", "-nodetach", "-stream", "-signer", ca, "-inkey", cakey}, true, verify,
         attached_content},
        {"crl2pkcs7", {"crl2pkcs7", "-in", path("crl.pem"), "-certfile", ca}, false, {},
         [](void *v) {
             EXPECT_EQ(kesta_pkcs7signeddata_hascerts(sd(v)), 1);
             EXPECT_EQ(kesta_pkcs7signeddata_hascrls(sd(v)), 1);
             auto *r = static_cast<kesta_cmsrevinfochoice *>(element(kesta_pkcs7signeddata_getcrls(sd(v)), 0));
             EXPECT_EQ(kesta_cmsrevinfochoice_gettype(r), 0);
             EXPECT_NE(kesta_cmsrevinfochoice_getcrl(r), nullptr);
             EXPECT_EQ(count(kesta_pkcs7signeddata_getsignerinfos(sd(v))), 0);
         }},
        {"encrypt_rsa_issuer_serial", {"cms", "-encrypt", "-aes256", ca}, false,
         {"-decrypt", "-recip", ca, "-inkey", cakey},
         [](void *v) {
             kesta_cmsrecipientinfo *ri = recipient(v, 0);
             EXPECT_EQ(kesta_cmsrecipientinfo_gettype(ri), 0);
             kesta_cmskeytransrecipientinfo *kt = kesta_cmsrecipientinfo_getktri(ri);
             EXPECT_EQ(kesta_cmssignerid_gettype(kesta_cmskeytransrecipientinfo_getrid(kt)), 0);
             EXPECT_EQ(kesta_asn1_octetstring_getlength(kesta_cmskeytransrecipientinfo_getenckey(kt)), 256);
             EXPECT_EQ(kesta_cmsenvelopeddata_hasoriginator(ed(v)), 0);
             EXPECT_EQ(kesta_cmsencryptedcontentinfo_hasenccontent(kesta_cmsenvelopeddata_getencinfo(ed(v))), 1);
         }},
        {"encrypt_rsa_keyid", {"cms", "-encrypt", "-aes128", "-keyid", ca}, false,
         {"-decrypt", "-recip", ca, "-inkey", cakey},
         [](void *v) {
             kesta_cmskeytransrecipientinfo *kt = kesta_cmsrecipientinfo_getktri(recipient(v, 0));
             EXPECT_EQ(kesta_cmssignerid_gettype(kesta_cmskeytransrecipientinfo_getrid(kt)), 1);
         }},
        {"encrypt_ec_key_agreement", {"cms", "-encrypt", "-aes128", ec}, false,
         {"-decrypt", "-recip", ec, "-inkey", eckey},
         [](void *v) {
             kesta_cmsrecipientinfo *ri = recipient(v, 0);
             EXPECT_EQ(kesta_cmsrecipientinfo_gettype(ri), 1);
             EXPECT_EQ(kesta_cmsrecipientinfo_getktri(ri), nullptr);
             kesta_cmskeyagreerecipientinfo *ka = kesta_cmsrecipientinfo_getkari(ri);
             kesta_cmsorgidorkey *orig = kesta_cmskeyagreerecipientinfo_getoriginator(ka);
             EXPECT_EQ(kesta_cmsorgidorkey_gettype(orig), 2);
             EXPECT_NE(kesta_cmsorgidorkey_getorgkey(orig), nullptr);
             kesta_asn1_list *keys = kesta_cmskeyagreerecipientinfo_getenckeys(ka);
             ASSERT_EQ(count(keys), 1);
             auto *rek = static_cast<kesta_cmsrecipientenckey *>(element(keys, 0));
             EXPECT_EQ(kesta_cmskeyagreerecipientid_gettype(kesta_cmsrecipientenckey_getid(rek)), 0);
         }},
        {"encrypt_kek", {"cms", "-encrypt", "-aes128", "-secretkey", kSecretKey, "-secretkeyid", "0102"}, false,
         {"-decrypt", "-secretkey", kSecretKey, "-secretkeyid", "0102"},
         [](void *v) {
             kesta_cmskekrecipientinfo *kek = kesta_cmsrecipientinfo_getkekri(recipient(v, 0));
             ASSERT_NE(kek, nullptr);
             kesta_cmsrecipientkeyid *id = kesta_cmskekrecipientinfo_getkekid(kek);
             EXPECT_EQ(to_hex(string_of(kesta_cmsrecipientkeyid_getsubkeyid(id))), "0102");
             EXPECT_EQ(kesta_cmsrecipientkeyid_hasdate(id), 0);
             EXPECT_EQ(kesta_cmsrecipientkeyid_hasotherattr(id), 0);
         }},
        {"encrypt_password", {"cms", "-encrypt", "-aes128", "-pwri_password", "secret"}, false,
         {"-decrypt", "-pwri_password", "secret"},
         [](void *v) {
             kesta_cmspwdrecipientinfo *pw = kesta_cmsrecipientinfo_getpwri(recipient(v, 0));
             ASSERT_NE(pw, nullptr);
             EXPECT_EQ(kesta_cmspwdrecipientinfo_hasderivalgo(pw), 1);
             EXPECT_STREQ(kesta_asn1_oid_getstring(kesta_x509algoid_getalgo(kesta_cmspwdrecipientinfo_getderivalgo(pw))),
                          "1.2.840.113549.1.5.12");
         }},
        {"encrypted_data", {"cms", "-EncryptedData_encrypt", "-aes128", "-secretkey", kSecretKey}, false,
         {"-EncryptedData_decrypt", "-secretkey", kSecretKey},
         [](void *v) {
             auto *e = static_cast<kesta_cmsencrypteddata *>(v);
             EXPECT_EQ(kesta_cmsencrypteddata_hasattrs(e), 0);
             kesta_cmsencryptedcontentinfo *info = kesta_cmsencrypteddata_getencinfo(e);
             EXPECT_STREQ(kesta_asn1_oid_getstring(kesta_cmsencryptedcontentinfo_gettype(info)),
                          "1.2.840.113549.1.7.1");
             EXPECT_STREQ(kesta_asn1_oid_getstring(kesta_x509algoid_getalgo(kesta_cmsencryptedcontentinfo_getalgo(info))),
                          "2.16.840.1.101.3.4.1.2");
         }},
        {"encrypt_stream", {"cms", "-encrypt", "-stream", "-aes128", ca}, true,
         {"-decrypt", "-recip", ca, "-inkey", cakey},
         [](void *v) { EXPECT_EQ(count(kesta_cmsenvelopeddata_getrecipinfos(ed(v))), 1); }},
    };
}

// Every certificate of a SignedData, as our values write it.
std::vector<Bytes> certificates_of(void *signed_data)
{
    std::vector<Bytes> out;
    kesta_asn1_list *certs = kesta_pkcs7signeddata_getcerts(sd(signed_data));
    for (int32_t i = 0; i < count(certs); ++i) out.push_back(encode(KESTA_ASN1_TYPE_CMSCERTCHOICE, element(certs, i)));
    return out;
}

TEST(CmsOpenssl, MessagesDecodeReencodeAndStillVerifyOrDecrypt)
{
    const std::string msg = kesta_test::read_text(path("msg.txt"));
    int index = 0;
    for (const OpensslMessage &m : openssl_messages()) {
        SCOPED_TRACE(m.name);
        std::string file = path(std::string(m.name) + ".der");
        std::vector<std::string> argv = {"openssl", m.make[0], "-outform", "DER", "-out", file};
        if (m.make[0] == "cms") argv.insert(argv.end(), {"-binary", "-in", path("msg.txt")});
        argv.insert(argv.end(), m.make.begin() + 1, m.make.end());
        run_ok(argv);
        Bytes der = read_file(file);
        Outer outer = open_content_info(der);
        int32_t type = type_for(outer.type);
        ASSERT_GE(type, 0) << outer.type;

        Errors err;
        Decoded d = decode(type, outer.inner, err);
        ASSERT_EQ(d.rc, 1) << std::hex << err.first();
        EXPECT_EQ(d.read, int32_t(outer.inner.size()));
        m.inspect(d.value.get());
        Bytes again = encode(type, d.value.get());
        ASSERT_FALSE(again.empty());
        if (!m.ber) {
            EXPECT_EQ(kesta_asn1_length(type, d.value.get()), int32_t(again.size()));
            EXPECT_EQ(to_hex(again), to_hex(outer.inner));
            // The PKCS #7 form writes the same octets.
            if (type == KESTA_ASN1_TYPE_CMSSIGNEDDATA) {
                EXPECT_EQ(encode(KESTA_ASN1_TYPE_PKCS7SIGNEDDATA, d.value.get()), outer.inner);
            }
        } else {
            // BER in: our encoding is read back to the same members, and every
            // certificate keeps the octets it was read from.
            Decoded back = decode(type, again);
            ASSERT_EQ(back.rc, 1);
            EXPECT_EQ(encode(type, back.value.get()), again);
            if (type == KESTA_ASN1_TYPE_CMSSIGNEDDATA) {
                std::vector<Bytes> certs = certificates_of(back.value.get());
                EXPECT_EQ(certs.size(), 1u);
                for (const Bytes &c : certs)
                    EXPECT_NE(std::search(outer.inner.begin(), outer.inner.end(), c.begin(), c.end()),
                              outer.inner.end());
            }
        }
        if (m.check.empty()) continue;
        std::string rebuilt = path("again" + std::to_string(index++) + ".der");
        write_file(rebuilt, content_info(kOidHex.at(outer.type), again));
        std::vector<std::string> check = {"openssl", "cms", "-binary", "-inform", "DER", "-in", rebuilt};
        check.insert(check.end(), m.check.begin(), m.check.end());
        std::string out;
        EXPECT_EQ(run(check, &out), 0);
        EXPECT_EQ(out, msg);
    }
}

// The signed messages of the PKITS test suite (S/MIME): the PKCS #7
// signatures are taken out of the MIME parts by Python's email package.
TEST(CmsVectors, PkitsSignedMessagesReencodeToTheSameOctets)
{
    std::string src = kesta_test::vectors_dir() + "/x509/PKITS_data/smime";
    std::string out = kesta_test::temp_dir() + "/pkits";
    run_ok({kesta_test::python(), "-c",
            "import email, os, sys\n"
            "src, out = sys.argv[1], sys.argv[2]\n"
            "os.makedirs(out, exist_ok=True)\n"
            "for name in sorted(os.listdir(src)):\n"
            "    msg = email.message_from_binary_file(open(os.path.join(src, name), 'rb'))\n"
            "    for part in msg.walk():\n"
            "        if part.get_content_type() in ('application/pkcs7-signature', 'application/pkcs7-mime',\n"
            "                                       'application/x-pkcs7-signature'):\n"
            "            open(os.path.join(out, name + '.der'), 'wb').write(part.get_payload(decode=True))\n"
            "print(len(os.listdir(out)))\n",
            src, out});
    std::string listing = run_ok({"ls", out});
    int files = 0, with_certs = 0;
    size_t pos = 0;
    while (pos < listing.size()) {
        size_t nl = listing.find('\n', pos);
        std::string name = listing.substr(pos, nl - pos);
        pos = nl == std::string::npos ? listing.size() : nl + 1;
        if (name.empty()) continue;
        SCOPED_TRACE(name);
        Bytes der = read_file(out + "/" + name);
        Outer outer = open_content_info(der);
        ASSERT_EQ(outer.type, "1.2.840.113549.1.7.2");
        Errors err;
        Decoded d = decode(KESTA_ASN1_TYPE_CMSSIGNEDDATA, outer.inner, err);
        ASSERT_EQ(d.rc, 1) << std::hex << err.first();
        EXPECT_EQ(d.read, int32_t(outer.inner.size()));
        EXPECT_GE(count(kesta_pkcs7signeddata_getsignerinfos(sd(d.value.get()))), 1);
        with_certs += kesta_pkcs7signeddata_hascerts(sd(d.value.get()));
        EXPECT_EQ(encode(KESTA_ASN1_TYPE_CMSSIGNEDDATA, d.value.get()), outer.inner);
        ++files;
    }
    EXPECT_EQ(files, 224);
    EXPECT_GT(with_certs, 0);
}

// ---------------------------------------------------------------------------
// Member rules, on encodings built here and by openssl genconf
// ---------------------------------------------------------------------------

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes hex(const std::string &h)
{
    std::string digits;
    for (char c : h)
        if (c != ' ') digits += c;
    return from_hex(digits);
}

const Bytes kOidData = hex("06092a864886f70d010701");
const Bytes kSha256 = hex("300d06096086480165030402010500");
const Bytes kAesWrap = hex("300b0609608648016503040105");
const Bytes kName = hex("30123110300e06035504030c0754657374204341");
const Bytes kIssuerSerial = tlv(0x30, cat({kName, hex("020101")}));
const Bytes kAttrs = hex("311a301806092a864886f70d010903310b06092a864886f70d010701");

// A SignerInfo with sid (whole TLV) and optional [0] / [1] attribute sets.
Bytes signer_info(const Bytes &sid, const Bytes &signed_attrs, const Bytes &unsigned_attrs, bool indefinite = false)
{
    Bytes body = cat({hex("020101"), sid, kSha256, signed_attrs, kSha256, hex("04020102"), unsigned_attrs});
    if (!indefinite) return tlv(0x30, body);
    return cat({hex("3080"), body, hex("0000")});
}

struct Refusal {
    const char *what;
    int32_t type;
    Bytes der;
    int32_t code;  // the innermost entry
};

TEST(CmsRules, DecodingRefusals)
{
    const Bytes eci = tlv(0x30, kOidData);
    const Bytes cert_set_entry = hex("810100");
    const Bytes keyid = hex("80020102");
    const Bytes ktri = tlv(0x30, cat({hex("020100"), kIssuerSerial, kSha256, hex("04020102")}));
    const Bytes kek = cat({hex("020104"), tlv(0x30, hex("04020102")), kAesWrap, hex("04020102")});
    const Bytes signed_data_start = cat({hex("020101"), hex("3100"), eci});
    const Bytes signer_infos = hex("3100");
    const Refusal cases[] = {
        {"SignerIdentifier [1]", KESTA_ASN1_TYPE_CMSSIGNERID, hex("a1020400"), 0x1020A},
        {"SignerInfo with empty signedAttrs", KESTA_ASN1_TYPE_CMSSIGNERINFO,
         signer_info(keyid, hex("a000"), {}), 0x10265},
        {"SignerInfo with a trailing [2]", KESTA_ASN1_TYPE_CMSSIGNERINFO,
         signer_info(keyid, {}, hex("a200")), 0x1020A},
        {"SignedData with crls before certificates", KESTA_ASN1_TYPE_PKCS7SIGNEDDATA,
         tlv(0x30, cat({signed_data_start, tlv(0xA1, tlv(0xA1, cat({kOidData, hex("0500")}))),
                        tlv(0xA0, tlv(0xA3, cat({kOidData, hex("0500")}))), signer_infos})),
         0x1020A},
        {"SignedData with certificates A0 00", KESTA_ASN1_TYPE_PKCS7SIGNEDDATA,
         tlv(0x30, cat({signed_data_start, hex("a000"), signer_infos})), 0x10001},
        // Empty in the indefinite form: it would be written back as A0 00 / A1 00.
        {"SignedData with certificates A0 80 00 00", KESTA_ASN1_TYPE_PKCS7SIGNEDDATA,
         tlv(0x30, cat({signed_data_start, hex("a0800000"), signer_infos})), 0x10001},
        {"SignedData with crls A1 80 00 00", KESTA_ASN1_TYPE_CMSSIGNEDDATA,
         tlv(0x30, cat({signed_data_start, hex("a1800000"), signer_infos})), 0x10001},
        {"OriginatorInfo with certs A0 80 00 00", KESTA_ASN1_TYPE_CMSORIGINATORINFO, hex("3004a0800000"), 0x10001},
        {"OriginatorInfo with crls A1 80 00 00", KESTA_ASN1_TYPE_CMSORIGINATORINFO, hex("3080a18000000000"),
         0x10001},
        {"CertificateSet 31 80 00 00", KESTA_ASN1_TYPE_CMSCERTSET, hex("31800000"), 0x10001},
        {"RevocationInfoChoices 31 80 00 00", KESTA_ASN1_TYPE_CMSREVINFOS, hex("31800000"), 0x10001},
        {"CertificateChoices 81", KESTA_ASN1_TYPE_CMSCERTCHOICE, cert_set_entry, 0x1020A},
        {"CertificateChoices A4", KESTA_ASN1_TYPE_CMSCERTCHOICE, hex("a4020500"), 0x1020A},
        {"OtherCertificateFormat of 00 00", KESTA_ASN1_TYPE_CMSOTHERCERTFORMAT, tlv(0x30, cat({kOidData, hex("0000")})),
         0x10236},
        {"OriginatorInfo with [0] after [1]", KESTA_ASN1_TYPE_CMSORIGINATORINFO,
         tlv(0x30, cat({tlv(0xA1, tlv(0xA1, cat({kOidData, hex("0500")}))),
                        tlv(0xA0, tlv(0xA3, cat({kOidData, hex("0500")})))})),
         0x1020A},
        {"RecipientInfos 31 00", KESTA_ASN1_TYPE_CMSRECIPIENTINFOS, hex("3100"), 0x10001},
        {"RecipientInfos 31 80 00 00", KESTA_ASN1_TYPE_CMSRECIPIENTINFOS, hex("31800000"), 0x1020C},
        {"RecipientInfo A0", KESTA_ASN1_TYPE_CMSRECIPIENTINFO, tlv(0xA0, kek), 0x1020A},
        {"RecipientInfo 81", KESTA_ASN1_TYPE_CMSRECIPIENTINFO, hex("810100"), 0x1020A},
        {"KeyAgreeRecipientInfo without originator", KESTA_ASN1_TYPE_CMSKEYAGREERECIPIENTINFO,
         tlv(0x30, cat({hex("020103"), kAesWrap, hex("3000")})), 0x1020A},
        {"RecipientEncryptedKey with rid 80", KESTA_ASN1_TYPE_CMSRECIPIENTENCKEY,
         tlv(0x30, cat({hex("80020102"), hex("04020102")})), 0x1020A},
        {"RecipientKeyIdentifier with a UTCTime", KESTA_ASN1_TYPE_CMSRECIPIENTKEYID,
         tlv(0x30, cat({hex("04020102"), hex("170d3236303130313030303030305a")})), 0x1020A},
        {"OtherRecipientInfo of 00 00", KESTA_ASN1_TYPE_CMSOTHERRECIPIENTINFO, tlv(0x30, cat({kOidData, hex("0000")})),
         0x10236},
        {"AuthenticatedData with digestAlgorithm before macAlgorithm", KESTA_ASN1_TYPE_CMSAUTHDATA,
         tlv(0x30, cat({hex("020100"), tlv(0x31, ktri), tlv(0xA1, hex("0609608648016503040201")), kSha256, eci,
                        hex("04020102")})),
         0x1020A},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.what);
        Errors err;
        Decoded d = decode(c.type, c.der, err);
        EXPECT_EQ(d.rc, 0) << to_hex(c.der);
        EXPECT_FALSE(d.value);
        EXPECT_EQ(err.first(), c.code) << std::hex << err.first();
        bool ours = false;
        for (int32_t i = 0; i < int32_t(err.codes().size()); ++i) ours = ours || err.module(i) == "KESTA_ASN1_CMS";
        EXPECT_TRUE(ours);
    }
}

TEST(CmsRules, EndOfContentsInsideDefiniteChoiceSetsIsAnIncorrectItem)
{
    const Bytes other = cat({kOidData, hex("0500")});
    const struct {
        int32_t type;
        Bytes der;
    } cases[] = {
        {KESTA_ASN1_TYPE_CMSCERTSET, tlv(0x31, cat({tlv(0xA3, other), hex("0000")}))},
        {KESTA_ASN1_TYPE_CMSREVINFOS, tlv(0x31, cat({tlv(0xA1, other), hex("0000")}))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        Errors err;
        Decoded d = decode(c.type, c.der, err);
        EXPECT_EQ(d.rc, 0);
        EXPECT_FALSE(d.value);
        EXPECT_TRUE(err.has(0x1020A));
        EXPECT_FALSE(err.has(0x10209));  // that code names lists of ANY
        // The same element closed by 00 00 in the indefinite form is read.
        Bytes indefinite = cat({hex("3180"), Bytes(c.der.begin() + 2, c.der.end())});
        EXPECT_EQ(decode(c.type, indefinite).rc, 1);
    }
}

TEST(CmsRules, BerFormsDecodeToTheirDerValues)
{
    struct Case {
        const char *what;
        int32_t type;
        Bytes ber, der;
    } cases[] = {
        {"eContent constructed", KESTA_ASN1_TYPE_CMSENCAPSULATEDCONTENTINFO,
         cat({hex("3017"), kOidData, hex("a00a24080402010204020304")}),
         cat({hex("3013"), kOidData, hex("a006040401020304")})},
        {"eContent in an indefinite [0]", KESTA_ASN1_TYPE_CMSENCAPSULATEDCONTENTINFO,
         cat({hex("3015"), kOidData, hex("a080040401020304 0000")}), cat({hex("3013"), kOidData, hex("a006040401020304")})},
        {"SignerIdentifier A0 with segments", KESTA_ASN1_TYPE_CMSSIGNERID, hex("a0800402010204020304 0000"),
         hex("800401020304")},
        {"SignerInfo indefinite without unsignedAttrs", KESTA_ASN1_TYPE_CMSSIGNERINFO,
         signer_info(hex("80020102"), {}, {}, true), signer_info(hex("80020102"), {}, {})},
        {"encryptedContent in segments", KESTA_ASN1_TYPE_CMSENCRYPTEDCONTENTINFO,
         cat({hex("3080"), kOidData, kSha256, hex("a0800402010204020304 0000 0000")}),
         tlv(0x30, cat({kOidData, kSha256, hex("800401020304")}))},
        {"mac constructed", KESTA_ASN1_TYPE_CMSAUTHDATA,
         tlv(0x30, cat({hex("020100"), tlv(0x31, tlv(0xA2, cat({hex("020104"), tlv(0x30, hex("04020102")), kAesWrap,
                                                               hex("04020102")}))),
                        kSha256, tlv(0x30, kOidData), hex("24080402010204020304")})),
         tlv(0x30, cat({hex("020100"), tlv(0x31, tlv(0xA2, cat({hex("020104"), tlv(0x30, hex("04020102")), kAesWrap,
                                                               hex("04020102")}))),
                        kSha256, tlv(0x30, kOidData), hex("040401020304")}))},
        {"RecipientKeyIdentifier indefinite with date and other", KESTA_ASN1_TYPE_CMSRECIPIENTKEYID,
         cat({hex("3080 04020102 180f32303236303130313030303030305a"), hex("3080"), kOidData, hex("0500 0000"),
              hex("0000")}),
         tlv(0x30, cat({hex("04020102 180f32303236303130313030303030305a"), tlv(0x30, cat({kOidData, hex("0500")}))}))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes &ber = c.ber;
        Errors err;
        Decoded d = decode(c.type, ber, err);
        ASSERT_EQ(d.rc, 1) << std::hex << err.first() << " " << to_hex(ber);
        EXPECT_EQ(d.read, int32_t(ber.size()));
        EXPECT_EQ(to_hex(encode(c.type, d.value.get())), to_hex(c.der));
        Decoded again = decode(c.type, c.der);
        ASSERT_EQ(again.rc, 1);
        EXPECT_EQ(encode(c.type, again.value.get()), c.der);
    }
}

TEST(CmsRules, CmsFormOfSignedData)
{
    auto signed_data = [](const Bytes &content_info) {
        return tlv(0x30, cat({hex("020101"), hex("3100"), content_info, hex("3100")}));
    };
    const Bytes octets_content = signed_data(tlv(0x30, cat({kOidData, tlv(0xA0, hex("0403010203"))})));
    const Bytes segmented = signed_data(tlv(0x30, cat({kOidData, tlv(0xA0, hex("2407040101040201 02"))})));
    const Bytes sequence_content = signed_data(tlv(0x30, cat({kOidData, tlv(0xA0, hex("3003020101"))})));
    const Bytes tagged_content = signed_data(tlv(0x30, cat({kOidData, tlv(0xA0, hex("a403020101"))})));
    const Bytes detached = signed_data(tlv(0x30, kOidData));
    for (const Bytes &der : {octets_content, segmented, detached}) {
        Decoded d = decode(KESTA_ASN1_TYPE_CMSSIGNEDDATA, der);
        ASSERT_EQ(d.rc, 1) << to_hex(der);
        EXPECT_EQ(encode(KESTA_ASN1_TYPE_CMSSIGNEDDATA, d.value.get()), der);
        EXPECT_EQ(encode(KESTA_ASN1_TYPE_PKCS7SIGNEDDATA, d.value.get()), der);
    }
    for (const Bytes &der : {sequence_content, tagged_content}) {
        SCOPED_TRACE(to_hex(der));
        Errors err;
        Decoded d = decode(KESTA_ASN1_TYPE_CMSSIGNEDDATA, der, err);
        EXPECT_EQ(d.rc, 0);
        EXPECT_FALSE(d.value);
        EXPECT_EQ(err.first(), KESTA_ASN1_ERR_NOT_CMS_SIGNEDDATA);
        // The PKCS #7 form takes any content; the CMS form refuses to write it.
        Decoded p7 = decode(KESTA_ASN1_TYPE_PKCS7SIGNEDDATA, der);
        ASSERT_EQ(p7.rc, 1);
        EXPECT_EQ(encode(KESTA_ASN1_TYPE_PKCS7SIGNEDDATA, p7.value.get()), der);
        Errors enc;
        EXPECT_TRUE(encode(KESTA_ASN1_TYPE_CMSSIGNEDDATA, p7.value.get(), enc).empty());
        EXPECT_TRUE(enc.has(KESTA_ASN1_ERR_NOT_CMS_SIGNEDDATA));
    }
}

TEST(CmsRules, CertificateSetWithAttributeCertificatesAndOtherFormats)
{
    // An X.509 certificate from the test PKI, a v1 [1] and a v2 [2]
    // attribute certificate held as their elements, and an other [3].
    Bytes cert = kesta_test::from_hex("");
    std::string pem_der = path("ca.der");
    run_ok({"openssl", "x509", "-in", path("ca.crt"), "-outform", "DER", "-out", pem_der});
    cert = read_file(pem_der);
    const Bytes v1 = tlv(0xA1, hex("020100 3000"));
    const Bytes v2 = tlv(0xA2, hex("3003020101 0500"));
    const Bytes other = tlv(0xA3, cat({kOidData, hex("0500")}));
    const Bytes set = tlv(0x31, cat({v1, cert, v2, other}));
    Decoded d = decode(KESTA_ASN1_TYPE_CMSCERTSET, set);
    ASSERT_EQ(d.rc, 1);
    auto *list = d.value.as<kesta_asn1_list>();
    ASSERT_EQ(count(list), 4);
    const int types[] = {2, 0, 3, 4};
    for (int32_t i = 0; i < 4; ++i) {
        auto *c = static_cast<kesta_cmscertchoice *>(element(list, i));
        EXPECT_EQ(kesta_cmscertchoice_gettype(c), types[i]);
        EXPECT_EQ(kesta_cmscertchoice_getx509pubkeycert(c) != nullptr, types[i] == 0);
        EXPECT_EQ(kesta_cmscertchoice_getothercert(c) != nullptr, types[i] == 4);
    }
    EXPECT_EQ(kesta_asn1_content_length(KESTA_ASN1_TYPE_CMSCERTSET, d.value.get()), int32_t(set.size()) - 4);
    EXPECT_EQ(encode(KESTA_ASN1_TYPE_CMSCERTSET, d.value.get()), set);
    auto *o = kesta_cmscertchoice_getothercert(static_cast<kesta_cmscertchoice *>(element(list, 3)));
    EXPECT_STREQ(kesta_asn1_oid_getstring(kesta_cmsothercertformat_getformat(o)), "1.2.840.113549.1.7.1");
    EXPECT_NE(kesta_cmsothercertformat_getothercert(o), nullptr);

    // Built from values: the certificate keeps its octets.
    Value x509(KESTA_ASN1_TYPE_X509PUBKEYCERT, kesta_x509pubkeycert_new(cert.data(), int32_t(cert.size()), nullptr));
    ASSERT_TRUE(x509);
    Value choice(KESTA_ASN1_TYPE_CMSCERTCHOICE, kesta_cmscertchoice_newx509pubkeycert(x509.as<kesta_x509pubkeycert>()));
    EXPECT_EQ(encode(KESTA_ASN1_TYPE_CMSCERTCHOICE, choice.get()), cert);
    EXPECT_EQ(kesta_cmscertchoice_newx509pubkeycert(nullptr), nullptr);
    EXPECT_EQ(kesta_cmscertchoice_gettype(nullptr), -1);
}

// Builds an EnvelopedData from the constructors with every recipient kind
// and compares it with the same structure described to openssl genconf.
TEST(CmsRules, EnvelopedDataFromConstructorsMatchesOpenssl)
{
    constexpr int32_t I = KESTA_ASN1_TYPE_INTEGER;
    auto integer = [](int32_t n) { return Value(I, kesta_asn1_integer_value(n)); };
    auto decoded = [](int32_t type, const Bytes &der) {
        Decoded d = decode(type, der);
        EXPECT_EQ(d.rc, 1) << to_hex(der);
        return std::move(d.value);
    };
    Value v0 = integer(0), v2 = integer(2), v3 = integer(3), v4 = integer(4);
    Value name = decoded(KESTA_ASN1_TYPE_X500NAME, kName);
    Value serial = integer(1);
    Value isn(KESTA_ASN1_TYPE_CMSISSUERANDSN,
              kesta_cmsissuerandsn_new(name.as<kesta_x500name>(), serial.as<kesta_asn1_integer>()));
    Value keyid = octets("0102");
    Value sid_isn(KESTA_ASN1_TYPE_CMSSIGNERID, kesta_cmssignerid_newissuersn(isn.as<kesta_cmsissuerandsn>()));
    Value sid_key(KESTA_ASN1_TYPE_CMSSIGNERID, kesta_cmssignerid_newsubkeyid(keyid.as<kesta_asn1_octetstring>()));
    Value rsa = decoded(KESTA_ASN1_TYPE_X509ALGOID, hex("300d06092a864886f70d0101010500"));
    Value wrap = decoded(KESTA_ASN1_TYPE_X509ALGOID, kAesWrap);
    Value pbkdf2 = decoded(KESTA_ASN1_TYPE_X509ALGOID, hex("300b06092a864886f70d01050c"));
    Value ek = octets("a1a2a3");
    Value kt1(KESTA_ASN1_TYPE_CMSKEYTRANSRECIPIENTINFO,
              kesta_cmskeytransrecipientinfo_new(v0.as<kesta_asn1_integer>(), sid_isn.as<kesta_cmssignerid>(),
                                                 rsa.as<kesta_x509algoid>(), ek.as<kesta_asn1_octetstring>()));
    Value kt2(KESTA_ASN1_TYPE_CMSKEYTRANSRECIPIENTINFO,
              kesta_cmskeytransrecipientinfo_new(v2.as<kesta_asn1_integer>(), sid_key.as<kesta_cmssignerid>(),
                                                 rsa.as<kesta_x509algoid>(), ek.as<kesta_asn1_octetstring>()));
    // Key agreement: originator public key, ukm, one encrypted key for an rKeyId with a date.
    Value spki = decoded(KESTA_ASN1_TYPE_X509SUBJPUBKEYINFO,
                         hex("3019301306072a8648ce3d020106082a8648ce3d03010703020000"));
    ASSERT_TRUE(spki);
    Value orig(KESTA_ASN1_TYPE_CMSORGIDORKEY, kesta_cmsorgidorkey_neworgkey(spki.as<kesta_x509subjpubkeyinfo>()));
    EXPECT_EQ(kesta_cmsorgidorkey_getissuersn(orig.as<kesta_cmsorgidorkey>()), nullptr);
    Value ukm = octets("abcd");
    Value date = decoded(KESTA_ASN1_TYPE_GENTIME, hex("180f32303236303130313030303030305a"));
    Value rkid(KESTA_ASN1_TYPE_CMSRECIPIENTKEYID,
               kesta_cmsrecipientkeyid_new(keyid.as<kesta_asn1_octetstring>(), date.as<kesta_asn1_time>(), nullptr));
    Value karid(KESTA_ASN1_TYPE_CMSKEYAGREERECIPIENTID,
                kesta_cmskeyagreerecipientid_newrkeyid(rkid.as<kesta_cmsrecipientkeyid>()));
    Value rek(KESTA_ASN1_TYPE_CMSRECIPIENTENCKEY,
              kesta_cmsrecipientenckey_new(karid.as<kesta_cmskeyagreerecipientid>(), ek.as<kesta_asn1_octetstring>()));
    Value reks(KESTA_ASN1_TYPE_CMSRECIPIENTENCKEYS, kesta_asn1_list_new());
    ASSERT_EQ(kesta_asn1_list_put(reks.as<kesta_asn1_list>(),
                                  kesta_asn1_dupobject(KESTA_ASN1_TYPE_CMSRECIPIENTENCKEY, rek.get(), nullptr)),
              1);
    Value kari(KESTA_ASN1_TYPE_CMSKEYAGREERECIPIENTINFO,
               kesta_cmskeyagreerecipientinfo_new(v3.as<kesta_asn1_integer>(), orig.as<kesta_cmsorgidorkey>(),
                                                  ukm.as<kesta_asn1_octetstring>(), wrap.as<kesta_x509algoid>(),
                                                  reks.as<kesta_asn1_list>()));
    Value attr_id = oid("1.2.3.4"), attr_value(KESTA_ASN1_TYPE_ANY, nullptr);
    Value oka(KESTA_ASN1_TYPE_CMSOTHERKEYATTR, kesta_cmsotherkeyattr_new(attr_id.as<kesta_asn1_oid>(), nullptr));
    EXPECT_EQ(kesta_cmsotherkeyattr_hasattrvalue(oka.as<kesta_cmsotherkeyattr>()), 0);
    Value kekid(KESTA_ASN1_TYPE_CMSRECIPIENTKEYID,
                kesta_cmsrecipientkeyid_new(keyid.as<kesta_asn1_octetstring>(), nullptr, oka.as<kesta_cmsotherkeyattr>()));
    Value kek(KESTA_ASN1_TYPE_CMSKEKRECIPIENTINFO,
              kesta_cmskekrecipientinfo_new(v4.as<kesta_asn1_integer>(), kekid.as<kesta_cmsrecipientkeyid>(),
                                            wrap.as<kesta_x509algoid>(), ek.as<kesta_asn1_octetstring>()));
    Value pw1(KESTA_ASN1_TYPE_CMSPWDRECIPIENTINFO,
              kesta_cmspwdrecipientinfo_new(v0.as<kesta_asn1_integer>(), pbkdf2.as<kesta_x509algoid>(),
                                            wrap.as<kesta_x509algoid>(), ek.as<kesta_asn1_octetstring>()));
    Value pw2(KESTA_ASN1_TYPE_CMSPWDRECIPIENTINFO,
              kesta_cmspwdrecipientinfo_new(v0.as<kesta_asn1_integer>(), nullptr, wrap.as<kesta_x509algoid>(),
                                            ek.as<kesta_asn1_octetstring>()));
    Value ori_type = oid("1.2.3.5"), ori_value = decoded(KESTA_ASN1_TYPE_ANY, hex("0500"));
    Value ori(KESTA_ASN1_TYPE_CMSOTHERRECIPIENTINFO,
              kesta_cmsotherrecipientinfo_new(ori_type.as<kesta_asn1_oid>(), ori_value.as<kesta_asn1_any>()));
    Value recipients(KESTA_ASN1_TYPE_CMSRECIPIENTINFOS, kesta_asn1_list_new());
    // In DER SET OF order, as openssl writes the set (the list order is what gets written).
    std::vector<kesta_cmsrecipientinfo *> infos = {
        kesta_cmsrecipientinfo_newktri(kt2.as<kesta_cmskeytransrecipientinfo>()),
        kesta_cmsrecipientinfo_newktri(kt1.as<kesta_cmskeytransrecipientinfo>()),
        kesta_cmsrecipientinfo_newkari(kari.as<kesta_cmskeyagreerecipientinfo>()),
        kesta_cmsrecipientinfo_newkekri(kek.as<kesta_cmskekrecipientinfo>()),
        kesta_cmsrecipientinfo_newpwri(pw2.as<kesta_cmspwdrecipientinfo>()),
        kesta_cmsrecipientinfo_newpwri(pw1.as<kesta_cmspwdrecipientinfo>()),
        kesta_cmsrecipientinfo_newori(ori.as<kesta_cmsotherrecipientinfo>()),
    };
    for (auto *ri : infos) {
        ASSERT_NE(ri, nullptr);
        ASSERT_EQ(kesta_asn1_list_put(recipients.as<kesta_asn1_list>(), ri), 1);
    }
    Value orig_info(KESTA_ASN1_TYPE_CMSORIGINATORINFO, kesta_cmsoriginatorinfo_new(nullptr, nullptr));
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_CMSORIGINATORINFO, orig_info.get())), "3000");
    Value data = oid("1.2.840.113549.1.7.1");
    Value eci(KESTA_ASN1_TYPE_CMSENCRYPTEDCONTENTINFO,
              kesta_cmsencryptedcontentinfo_new(data.as<kesta_asn1_oid>(), wrap.as<kesta_x509algoid>(), nullptr));
    Value attrs = decoded(KESTA_ASN1_TYPE_PKCS10ATTRIBUTES, kAttrs);
    Value env(KESTA_ASN1_TYPE_CMSENVELOPEDDATA,
              kesta_cmsenvelopeddata_new(v2.as<kesta_asn1_integer>(), orig_info.as<kesta_cmsoriginatorinfo>(),
                                         recipients.as<kesta_asn1_list>(),
                                         eci.as<kesta_cmsencryptedcontentinfo>(), attrs.as<kesta_asn1_list>()));
    ASSERT_TRUE(env);
    Bytes der = encode(KESTA_ASN1_TYPE_CMSENVELOPEDDATA, env.get());

    const std::string conf =
        "asn1=SEQUENCE:env\n"
        "[env]\nv=INTEGER:2\norig=IMPLICIT:0,SEQUENCE:none\nris=SET:ris\neci=SEQUENCE:eci\n"
        "attrs=IMPLICIT:1,SET:attrs\n"
        "[none]\n"
        "[ris]\nr1=SEQUENCE:kt1\nr2=SEQUENCE:kt2\nr3=IMPLICIT:1,SEQUENCE:kari\nr4=IMPLICIT:2,SEQUENCE:kek\n"
        "r5=IMPLICIT:3,SEQUENCE:pw1\nr6=IMPLICIT:3,SEQUENCE:pw2\nr7=IMPLICIT:4,SEQUENCE:ori\n"
        "[kt1]\nv=INTEGER:0\nrid=SEQUENCE:isn\nalg=SEQUENCE:rsa\nek=FORMAT:HEX,OCTETSTRING:a1a2a3\n"
        "[kt2]\nv=INTEGER:2\nrid=IMPLICIT:0,FORMAT:HEX,OCTETSTRING:0102\nalg=SEQUENCE:rsa\n"
        "ek=FORMAT:HEX,OCTETSTRING:a1a2a3\n"
        "[isn]\nissuer=SEQUENCE:name\nserial=INTEGER:1\n"
        "[name]\nrdn=SET:rdn\n[rdn]\natv=SEQUENCE:atv\n[atv]\nt=OID:2.5.4.3\nv=UTF8:Test CA\n"
        "[rsa]\no=OID:1.2.840.113549.1.1.1\np=NULL\n"
        "[wrap]\no=OID:2.16.840.1.101.3.4.1.5\n"
        "[pbkdf2]\no=OID:1.2.840.113549.1.5.12\n"
        "[kari]\nv=INTEGER:3\norig=EXPLICIT:0,IMPLICIT:1,SEQUENCE:spki\nukm=EXPLICIT:1,FORMAT:HEX,OCTETSTRING:abcd\n"
        "alg=SEQUENCE:wrap\nkeys=SEQUENCE:keys\n"
        "[spki]\nalg=SEQUENCE:ecalg\nkey=FORMAT:HEX,BITSTRING:00\n"
        "[ecalg]\no=OID:1.2.840.10045.2.1\nc=OID:1.2.840.10045.3.1.7\n"
        "[keys]\nk=SEQUENCE:rek\n[rek]\nrid=IMPLICIT:0,SEQUENCE:rkid\nek=FORMAT:HEX,OCTETSTRING:a1a2a3\n"
        "[rkid]\nk=FORMAT:HEX,OCTETSTRING:0102\nd=GENTIME:20260101000000Z\n"
        "[kek]\nv=INTEGER:4\nid=SEQUENCE:kekid\nalg=SEQUENCE:wrap\nek=FORMAT:HEX,OCTETSTRING:a1a2a3\n"
        "[kekid]\nk=FORMAT:HEX,OCTETSTRING:0102\no=SEQUENCE:oka\n[oka]\nid=OID:1.2.3.4\n"
        "[pw1]\nv=INTEGER:0\nd=IMPLICIT:0,SEQUENCE:pbkdf2\nalg=SEQUENCE:wrap\nek=FORMAT:HEX,OCTETSTRING:a1a2a3\n"
        "[pw2]\nv=INTEGER:0\nalg=SEQUENCE:wrap\nek=FORMAT:HEX,OCTETSTRING:a1a2a3\n"
        "[ori]\nt=OID:1.2.3.5\nv=NULL\n"
        "[eci]\nt=OID:1.2.840.113549.1.7.1\nalg=SEQUENCE:wrap\n"
        "[attrs]\na=SEQUENCE:attr\n[attr]\nt=OID:1.2.840.113549.1.9.3\nv=SET:ctype\n"
        "[ctype]\nc=OID:1.2.840.113549.1.7.1\n";
    EXPECT_EQ(to_hex(der), to_hex(openssl_genconf(conf)));

    // Read back: every kind in its place.
    Errors err;
    Decoded d = decode(KESTA_ASN1_TYPE_CMSENVELOPEDDATA, der, err);
    ASSERT_EQ(d.rc, 1) << std::hex << err.first();
    EXPECT_EQ(encode(KESTA_ASN1_TYPE_CMSENVELOPEDDATA, d.value.get()), der);
    auto *e = d.value.as<kesta_cmsenvelopeddata>();
    EXPECT_EQ(kesta_cmsenvelopeddata_hasoriginator(e), 1);
    EXPECT_EQ(kesta_cmsoriginatorinfo_hascerts(kesta_cmsenvelopeddata_getoriginator(e)), 0);
    EXPECT_EQ(kesta_cmsenvelopeddata_hasattrs(e), 1);
    EXPECT_EQ(kesta_cmsencryptedcontentinfo_hasenccontent(kesta_cmsenvelopeddata_getencinfo(e)), 0);
    kesta_asn1_list *ris = kesta_cmsenvelopeddata_getrecipinfos(e);
    const int kinds[] = {0, 0, 1, 2, 3, 3, 4};
    ASSERT_EQ(count(ris), 7);
    for (int32_t i = 0; i < 7; ++i)
        EXPECT_EQ(kesta_cmsrecipientinfo_gettype(static_cast<kesta_cmsrecipientinfo *>(element(ris, i))), kinds[i]);
    auto ri = [&](int32_t i) { return static_cast<kesta_cmsrecipientinfo *>(element(ris, i)); };
    EXPECT_EQ(kesta_cmssignerid_gettype(kesta_cmskeytransrecipientinfo_getrid(kesta_cmsrecipientinfo_getktri(ri(0)))),
              1);
    kesta_cmskeyagreerecipientinfo *ka = kesta_cmsrecipientinfo_getkari(ri(2));
    EXPECT_EQ(kesta_cmsorgidorkey_gettype(kesta_cmskeyagreerecipientinfo_getoriginator(ka)), 2);
    EXPECT_EQ(to_hex(string_of(kesta_cmskeyagreerecipientinfo_getukm(ka))), "abcd");
    auto *rek0 = static_cast<kesta_cmsrecipientenckey *>(element(kesta_cmskeyagreerecipientinfo_getenckeys(ka), 0));
    kesta_cmsrecipientkeyid *rk = kesta_cmskeyagreerecipientid_getrkeyid(kesta_cmsrecipientenckey_getid(rek0));
    EXPECT_EQ(kesta_cmsrecipientkeyid_hasdate(rk), 1);
    EXPECT_EQ(kesta_cmsrecipientkeyid_getotherattr(rk), nullptr);
    kesta_cmsrecipientkeyid *kid = kesta_cmskekrecipientinfo_getkekid(kesta_cmsrecipientinfo_getkekri(ri(3)));
    EXPECT_EQ(kesta_cmsrecipientkeyid_hasotherattr(kid), 1);
    EXPECT_STREQ(kesta_asn1_oid_getstring(kesta_cmsotherkeyattr_getattrid(kesta_cmsrecipientkeyid_getotherattr(kid))),
                 "1.2.3.4");
    EXPECT_EQ(kesta_cmspwdrecipientinfo_hasderivalgo(kesta_cmsrecipientinfo_getpwri(ri(5))), 1);
    EXPECT_EQ(kesta_cmspwdrecipientinfo_hasderivalgo(kesta_cmsrecipientinfo_getpwri(ri(4))), 0);
    EXPECT_EQ(kesta_cmspwdrecipientinfo_getderivalgo(kesta_cmsrecipientinfo_getpwri(ri(4))), nullptr);
    EXPECT_STREQ(kesta_asn1_oid_getstring(kesta_cmsotherrecipientinfo_gettype(kesta_cmsrecipientinfo_getori(ri(6)))),
                 "1.2.3.5");
    EXPECT_EQ(kesta_cmsrecipientinfo_getkari(ri(0)), nullptr);

    // Required arguments.
    EXPECT_EQ(kesta_cmsenvelopeddata_new(nullptr, nullptr, recipients.as<kesta_asn1_list>(),
                                         eci.as<kesta_cmsencryptedcontentinfo>(), nullptr),
              nullptr);
    EXPECT_EQ(kesta_cmskeytransrecipientinfo_new(v0.as<kesta_asn1_integer>(), nullptr, rsa.as<kesta_x509algoid>(),
                                                 ek.as<kesta_asn1_octetstring>()),
              nullptr);
    EXPECT_EQ(kesta_cmsrecipientinfo_newkari(nullptr), nullptr);
    EXPECT_EQ(kesta_cmsrecipientinfo_gettype(nullptr), -1);
    EXPECT_EQ(kesta_cmsenvelopeddata_getrecipinfos(nullptr), nullptr);
}

// SignedData and AuthenticatedData from the constructors against openssl
// genconf; an empty signedAttrs is built and written, never read.
TEST(CmsRules, SignedAndAuthenticatedDataFromConstructorsMatchOpenssl)
{
    auto decoded = [](int32_t type, const Bytes &der) {
        Decoded d = decode(type, der);
        EXPECT_EQ(d.rc, 1) << to_hex(der);
        return std::move(d.value);
    };
    Value v1(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_integer_value(1));
    Value v99(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_integer_value(99));
    Value keyid = octets("0102"), sig = octets("0102");
    Value sid(KESTA_ASN1_TYPE_CMSSIGNERID, kesta_cmssignerid_newsubkeyid(keyid.as<kesta_asn1_octetstring>()));
    Value sha = decoded(KESTA_ASN1_TYPE_X509ALGOID, kSha256);
    Value attrs = decoded(KESTA_ASN1_TYPE_PKCS10ATTRIBUTES, kAttrs);
    Value empty(KESTA_ASN1_TYPE_PKCS10ATTRIBUTES, kesta_asn1_list_new());
    Value si(KESTA_ASN1_TYPE_CMSSIGNERINFO,
             kesta_cmssignerinfo_new(v99.as<kesta_asn1_integer>(), sid.as<kesta_cmssignerid>(),
                                     sha.as<kesta_x509algoid>(), empty.as<kesta_asn1_list>(), sha.as<kesta_x509algoid>(),
                                     sig.as<kesta_asn1_octetstring>(), attrs.as<kesta_asn1_list>()));
    ASSERT_TRUE(si);
    Bytes si_der = encode(KESTA_ASN1_TYPE_CMSSIGNERINFO, si.get());
    EXPECT_EQ(to_hex(si_der),
              to_hex(tlv(0x30, cat({hex("020163 80020102"), kSha256, hex("a000"), kSha256, hex("04020102"),
                                    tlv(0xA1, Bytes(kAttrs.begin() + 2, kAttrs.end()))}))));
    {
        Errors err;
        Decoded back = decode(KESTA_ASN1_TYPE_CMSSIGNERINFO, si_der, err);
        EXPECT_EQ(back.rc, 0);
        EXPECT_TRUE(err.has(0x10265));
    }
    Value si2(KESTA_ASN1_TYPE_CMSSIGNERINFO,
              kesta_cmssignerinfo_new(v1.as<kesta_asn1_integer>(), sid.as<kesta_cmssignerid>(), sha.as<kesta_x509algoid>(),
                                      attrs.as<kesta_asn1_list>(), sha.as<kesta_x509algoid>(),
                                      sig.as<kesta_asn1_octetstring>(), nullptr));
    EXPECT_EQ(kesta_cmssignerinfo_new(v1.as<kesta_asn1_integer>(), nullptr, sha.as<kesta_x509algoid>(), nullptr,
                                      sha.as<kesta_x509algoid>(), sig.as<kesta_asn1_octetstring>(), nullptr),
              nullptr);
    // The signed attributes as the signature covers them: the SET form.
    EXPECT_EQ(encode(KESTA_ASN1_TYPE_PKCS10ATTRIBUTES, kesta_cmssignerinfo_getsignattrs(si2.as<kesta_cmssignerinfo>())),
              kAttrs);

    Value algs(KESTA_ASN1_TYPE_CMSDIGESTALGOS, kesta_asn1_list_new());
    kesta_asn1_list_put(algs.as<kesta_asn1_list>(), kesta_asn1_dupobject(KESTA_ASN1_TYPE_X509ALGOID, sha.get(), nullptr));
    Value infos(KESTA_ASN1_TYPE_CMSSIGNERINFOS, kesta_asn1_list_new());
    kesta_asn1_list_put(infos.as<kesta_asn1_list>(), kesta_asn1_dupobject(KESTA_ASN1_TYPE_CMSSIGNERINFO, si2.get(), nullptr));
    Value ci = decoded(KESTA_ASN1_TYPE_PKCS7CONTENTINFO, tlv(0x30, kOidData));
    Value other_rev_format = oid("1.2.3.6"), null_value = decoded(KESTA_ASN1_TYPE_ANY, hex("0500"));
    Value orf(KESTA_ASN1_TYPE_CMSOTHERREVINFOFORMAT,
              kesta_cmsotherrevinfoformat_new(other_rev_format.as<kesta_asn1_oid>(), null_value.as<kesta_asn1_any>()));
    Value rev(KESTA_ASN1_TYPE_CMSREVINFOCHOICE,
              kesta_cmsrevinfochoice_newotherrevinfo(orf.as<kesta_cmsotherrevinfoformat>()));
    EXPECT_EQ(kesta_cmsrevinfochoice_getcrl(rev.as<kesta_cmsrevinfochoice>()), nullptr);
    Value crls(KESTA_ASN1_TYPE_CMSREVINFOS, kesta_asn1_list_new());
    kesta_asn1_list_put(crls.as<kesta_asn1_list>(), kesta_asn1_dupobject(KESTA_ASN1_TYPE_CMSREVINFOCHOICE, rev.get(), nullptr));
    Value signed_data(KESTA_ASN1_TYPE_CMSSIGNEDDATA,
                      kesta_pkcs7signeddata_new(v1.as<kesta_asn1_integer>(), algs.as<kesta_asn1_list>(),
                                                ci.as<kesta_pkcs7contentinfo>(), nullptr, crls.as<kesta_asn1_list>(),
                                                infos.as<kesta_asn1_list>()));
    ASSERT_TRUE(signed_data);
    EXPECT_EQ(kesta_pkcs7signeddata_hascerts(signed_data.as<kesta_pkcs7signeddata>()), 0);
    const std::string common =
        "[sha]\no=OID:sha256\np=NULL\n"
        "[attrs]\na=SEQUENCE:attr\n[attr]\nt=OID:1.2.840.113549.1.9.3\nv=SET:ctype\n"
        "[ctype]\nc=OID:1.2.840.113549.1.7.1\n";
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_CMSSIGNEDDATA, signed_data.get())),
              to_hex(openssl_genconf(
                  "asn1=SEQUENCE:sd\n"
                  "[sd]\nv=INTEGER:1\nalgs=SET:algs\nci=SEQUENCE:ci\ncrls=IMPLICIT:1,SET:crls\ninfos=SET:infos\n"
                  "[algs]\na=SEQUENCE:sha\n[ci]\nt=OID:1.2.840.113549.1.7.1\n"
                  "[crls]\nc=IMPLICIT:1,SEQUENCE:orf\n[orf]\nf=OID:1.2.3.6\nv=NULL\n"
                  "[infos]\ns=SEQUENCE:si\n"
                  "[si]\nv=INTEGER:1\nsid=IMPLICIT:0,FORMAT:HEX,OCTETSTRING:0102\nd=SEQUENCE:sha\n"
                  "sa=IMPLICIT:0,SET:attrs\ns=SEQUENCE:sha\nsig=FORMAT:HEX,OCTETSTRING:0102\n" +
                  common)));

    // AuthenticatedData with all four optional members, then with none.
    Value kek = decoded(KESTA_ASN1_TYPE_CMSRECIPIENTINFO,
                        tlv(0xA2, cat({hex("020104"), tlv(0x30, hex("04020102")), kAesWrap, hex("04020102")})));
    ASSERT_TRUE(kek);
    Value recipients(KESTA_ASN1_TYPE_CMSRECIPIENTINFOS, kesta_asn1_list_new());
    kesta_asn1_list_put(recipients.as<kesta_asn1_list>(),
                        kesta_asn1_dupobject(KESTA_ASN1_TYPE_CMSRECIPIENTINFO, kek.get(), nullptr));
    Value hmac = decoded(KESTA_ASN1_TYPE_X509ALGOID, hex("300a06082a864886f70d0209"));
    Value data = oid("1.2.840.113549.1.7.1"), hello = octets("68656c6c6f");
    Value eci(KESTA_ASN1_TYPE_CMSENCAPSULATEDCONTENTINFO,
              kesta_cmsencapsulatedcontentinfo_new(data.as<kesta_asn1_oid>(), hello.as<kesta_asn1_octetstring>()));
    Value mac = octets("0011");
    Value orig(KESTA_ASN1_TYPE_CMSORIGINATORINFO, kesta_cmsoriginatorinfo_new(nullptr, crls.as<kesta_asn1_list>()));
    Value full(KESTA_ASN1_TYPE_CMSAUTHDATA,
               kesta_cmsauthdata_new(v1.as<kesta_asn1_integer>(), orig.as<kesta_cmsoriginatorinfo>(),
                                     recipients.as<kesta_asn1_list>(), hmac.as<kesta_x509algoid>(),
                                     sha.as<kesta_x509algoid>(), eci.as<kesta_cmsencapsulatedcontentinfo>(),
                                     attrs.as<kesta_asn1_list>(), mac.as<kesta_asn1_octetstring>(),
                                     attrs.as<kesta_asn1_list>()));
    Value bare(KESTA_ASN1_TYPE_CMSAUTHDATA,
               kesta_cmsauthdata_new(v1.as<kesta_asn1_integer>(), nullptr, recipients.as<kesta_asn1_list>(),
                                     hmac.as<kesta_x509algoid>(), nullptr, eci.as<kesta_cmsencapsulatedcontentinfo>(),
                                     nullptr, mac.as<kesta_asn1_octetstring>(), nullptr));
    ASSERT_TRUE(full);
    ASSERT_TRUE(bare);
    const std::string auth_common =
        "[ris]\nr=IMPLICIT:2,SEQUENCE:kek\n[kek]\nv=INTEGER:4\nid=SEQUENCE:kid\nalg=SEQUENCE:wrap\n"
        "ek=FORMAT:HEX,OCTETSTRING:0102\n[kid]\nk=FORMAT:HEX,OCTETSTRING:0102\n"
        "[wrap]\no=OID:2.16.840.1.101.3.4.1.5\n[hmac]\no=OID:1.2.840.113549.2.9\n"
        "[eci]\nt=OID:1.2.840.113549.1.7.1\nc=EXPLICIT:0,FORMAT:ASCII,OCTETSTRING:hello\n"
        "[orig]\ncrls=IMPLICIT:1,SET:crls\n[crls]\nc=IMPLICIT:1,SEQUENCE:orf\n[orf]\nf=OID:1.2.3.6\nv=NULL\n" + common;
    struct Case {
        Value *value;
        std::string conf;
        int flags;
    } cases[] = {
        {&full,
         "asn1=SEQUENCE:ad\n[ad]\nv=INTEGER:1\no=IMPLICIT:0,SEQUENCE:orig\nris=SET:ris\nmac=SEQUENCE:hmac\n"
         "d=IMPLICIT:1,SEQUENCE:sha\neci=SEQUENCE:eci\naa=IMPLICIT:2,SET:attrs\nm=FORMAT:HEX,OCTETSTRING:0011\n"
         "ua=IMPLICIT:3,SET:attrs\n" + auth_common,
         1},
        {&bare,
         "asn1=SEQUENCE:ad\n[ad]\nv=INTEGER:1\nris=SET:ris\nmac=SEQUENCE:hmac\neci=SEQUENCE:eci\n"
         "m=FORMAT:HEX,OCTETSTRING:0011\n" + auth_common,
         0},
    };
    for (const Case &c : cases) {
        Bytes der = encode(KESTA_ASN1_TYPE_CMSAUTHDATA, c.value->get());
        EXPECT_EQ(to_hex(der), to_hex(openssl_genconf(c.conf)));
        Decoded d = decode(KESTA_ASN1_TYPE_CMSAUTHDATA, der);
        ASSERT_EQ(d.rc, 1);
        auto *a = d.value.as<kesta_cmsauthdata>();
        EXPECT_EQ(kesta_cmsauthdata_hasoriginator(a), c.flags);
        EXPECT_EQ(kesta_cmsauthdata_hashashalgo(a), c.flags);
        EXPECT_EQ(kesta_cmsauthdata_hasauthatrrs(a), c.flags);
        EXPECT_EQ(kesta_cmsauthdata_hasunauthatrrs(a), c.flags);
        EXPECT_EQ(kesta_cmsauthdata_getunauthatrrs(a) != nullptr, c.flags == 1);
        EXPECT_EQ(to_hex(string_of(kesta_cmsauthdata_getmac(a))), "0011");
        EXPECT_EQ(to_hex(string_of(kesta_cmsencapsulatedcontentinfo_getcontent(kesta_cmsauthdata_getencapinfo(a)))),
                  "68656c6c6f");
        EXPECT_EQ(count(kesta_cmsauthdata_getrecipinfos(a)), 1);
        EXPECT_NE(kesta_cmsauthdata_getmacalgo(a), nullptr);
        EXPECT_EQ(encode(KESTA_ASN1_TYPE_CMSAUTHDATA, a), der);
    }
    EXPECT_EQ(kesta_cmsauthdata_new(v1.as<kesta_asn1_integer>(), nullptr, recipients.as<kesta_asn1_list>(),
                                    hmac.as<kesta_x509algoid>(), nullptr, eci.as<kesta_cmsencapsulatedcontentinfo>(),
                                    nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(kesta_cmsauthdata_getmac(nullptr), nullptr);
    EXPECT_EQ(kesta_cmsauthdata_hasauthatrrs(nullptr), 0);
}

// Damaged messages: every truncation and a spread of single-octet changes of
// an openssl signed and enveloped message are refused or read cleanly (the
// sanitizers watch memory), and whatever is read writes back.
TEST(CmsOpenssl, DamagedMessagesFailCleanly)
{
    run_ok({"openssl", "cms", "-sign", "-nodetach", "-binary", "-in", path("msg.txt"), "-signer", path("ec.crt"),
            "-inkey", path("ec.key"), "-outform", "DER", "-out", path("damage_signed.der")});
    run_ok({"openssl", "cms", "-encrypt", "-binary", "-in", path("msg.txt"), "-outform", "DER", "-out",
            path("damage_env.der"), "-aes128", "-pwri_password", "x", path("ec.crt")});
    struct Input {
        const char *file;
        int32_t type;
    } inputs[] = {{"damage_signed.der", KESTA_ASN1_TYPE_CMSSIGNEDDATA},
                  {"damage_env.der", KESTA_ASN1_TYPE_CMSENVELOPEDDATA}};
    for (const Input &in : inputs) {
        SCOPED_TRACE(in.file);
        Bytes inner = open_content_info(read_file(path(in.file))).inner;
        ASSERT_FALSE(inner.empty());
        for (size_t n = 0; n < inner.size(); ++n) {
            Bytes cut(inner.begin(), inner.begin() + long(n));
            Decoded d = decode(in.type, cut);
            EXPECT_EQ(d.rc, 0) << n;
            EXPECT_FALSE(d.value);
        }
        int read_back = 0;
        for (size_t i = 0; i < inner.size(); i += 7) {
            for (unsigned char flip : {0x01, 0x20, 0x80}) {
                Bytes bad = inner;
                bad[i] ^= flip;
                Decoded d = decode(in.type, bad);
                if (d.rc != 1) {
                    EXPECT_FALSE(d.value);
                    continue;
                }
                ++read_back;
                Bytes again = encode(in.type, d.value.get());
                Decoded twice = decode(in.type, again);
                EXPECT_EQ(twice.rc, 1) << i;
            }
        }
        EXPECT_GT(read_back, 0);
    }
}

}  // namespace
