// PKCS #12 structures against `openssl pkcs12 -export` files (default and
// legacy algorithms, with and without MAC, unencrypted) and the PKCS #12
// files of python3-cryptography-vectors, walked down to every bag.
#include "pkcs_test.h"

#include <dirent.h>

using namespace pkcs_test;
using kesta_test::run_ok;

namespace {

const char kData[] = "1.2.840.113549.1.7.1";
const char kKeyBag[] = "1.2.840.113549.1.12.10.1.1";
const char kShroudedBag[] = "1.2.840.113549.1.12.10.1.2";
const char kCertBag[] = "1.2.840.113549.1.12.10.1.3";
const char kX509Cert[] = "1.2.840.113549.1.9.22.1";

struct Export {
    std::string name;
    std::vector<std::string> options;
    Bytes der;
    std::string info;  // openssl pkcs12 -info
};

struct Fixtures {
    Bytes cert, key;
    std::vector<Export> exports;
};

// Made once: a key and certificate, exported five ways.
const Fixtures &fixtures()
{
    static Fixtures f = [] {
        Fixtures x;
        std::string d = kesta_test::temp_dir() + "/pkcs12";
        run_ok({"mkdir", "-p", d});
        run_ok({"openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-subj", "/CN=p12", "-keyout",
                d + "/k.pem", "-out", d + "/c.pem"});
        run_ok({"openssl", "x509", "-in", d + "/c.pem", "-outform", "DER", "-out", d + "/c.der"});
        run_ok({"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", d + "/k.pem", "-outform", "DER", "-out",
                d + "/k.der"});
        x.cert = kesta_test::read_file(d + "/c.der");
        x.key = kesta_test::read_file(d + "/k.der");
        x.exports = {
            {"default", {}, {}, {}},
            {"legacy", {"-legacy"}, {}, {}},
            {"mac-iteration-1", {"-nomaciter"}, {}, {}},
            {"no-mac", {"-nomac"}, {}, {}},
            {"plain", {"-keypbe", "NONE", "-certpbe", "NONE", "-nomac"}, {}, {}},
        };
        for (Export &e : x.exports) {
            std::string out = d + "/" + e.name + ".p12";
            std::vector<std::string> argv = {"openssl", "pkcs12", "-export", "-in", d + "/c.pem", "-inkey",
                                             d + "/k.pem", "-name", "friendly", "-passout", "pass:pw", "-out", out};
            argv.insert(argv.end(), e.options.begin(), e.options.end());
            run_ok(argv);
            e.der = kesta_test::read_file(out);
            // openssl writes the -info lines to its standard error.
            std::string info = "openssl pkcs12 -in '" + out + "' -info -noout -passin pass:pw" +
                               (e.name == "legacy" ? " -legacy" : "") + " 2>&1";
            kesta_test::run({"/bin/sh", "-c", info}, &e.info);
        }
        return x;
    }();
    return f;
}

// What a walk found.
struct Walk {
    int contents = 0, plain_safes = 0, bags = 0, key_bags = 0, shrouded_bags = 0, cert_bags = 0, with_attrs = 0;
    Bytes first_cert, first_key;
};

void expect_shorter(const Value &pfx, const Bytes &der, const std::string &what)
{
    ASSERT_TRUE(pfx) << what;
    Bytes again = encode(KESTA_ASN1_TYPE_PKCS12PFX, pfx.get());
    EXPECT_EQ(again.size() + 3, der.size()) << what;
    EXPECT_EQ(integer_long(kesta_pkcs12macdata_getitercount(kesta_pkcs12pfx_getmac(pfx.as<kesta_pkcs12pfx>()))), 1);
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_PKCS12PFX, decode(KESTA_ASN1_TYPE_PKCS12PFX, again).value.get())),
              to_hex(again))
        << what;
}

Bytes octets_of(kesta_asn1_any *any, const std::string &what)
{
    Value s = round_trip(KESTA_ASN1_TYPE_OCTETSTRING, any_bytes(any), what);
    return string_bytes(s.as<kesta_asn1_octetstring>());
}

// Every level of a PFX is decoded and encoded again: the PFX, the
// AuthenticatedSafe in its authSafe, each plain SafeContents and each bag
// with the value its bagId names.
Walk walk(const Bytes &der, const std::string &what)
{
    Walk w;
    // Some writers put the MAC iteration count 1 in, which DER leaves out
    // as the default: such a file comes back three octets shorter.
    bool explicit_one = der.size() > 3 && to_hex(Bytes(der.end() - 3, der.end())) == "020101";
    Value pfx = explicit_one ? decode(KESTA_ASN1_TYPE_PKCS12PFX, der).value
                             : round_trip(KESTA_ASN1_TYPE_PKCS12PFX, der, what);
    if (explicit_one) {
        expect_shorter(pfx, der, what);
    }
    auto *p = pfx.as<kesta_pkcs12pfx>();
    if (!p) return w;
    kesta_pkcs7contentinfo *auth = kesta_pkcs12pfx_getauthsafe(p);
    EXPECT_EQ(oid_text(kesta_pkcs7contentinfo_getcontenttype(auth)), kData) << what;
    Bytes safe_der = octets_of(kesta_pkcs7contentinfo_getcontent(auth), what);
    Value safe = round_trip(KESTA_ASN1_TYPE_PKCS12AUTHSAFE, safe_der, what + " AuthenticatedSafe");
    if (is_der(safe_der)) {
        expect_indefinite_form_reads_alike(KESTA_ASN1_TYPE_PKCS12AUTHSAFE, safe_der, 1, what + " AuthenticatedSafe");
    }
    auto *list = safe.as<kesta_asn1_list>();
    for (int32_t i = 0; list && i < kesta_asn1_list_getsize(list); ++i) {
        void *e = nullptr;
        kesta_asn1_list_get(list, i, &e);
        auto *ci = static_cast<kesta_pkcs7contentinfo *>(e);
        ++w.contents;
        if (oid_text(kesta_pkcs7contentinfo_getcontenttype(ci)) != kData) continue;  // encrypted
        ++w.plain_safes;
        Bytes bags_der = octets_of(kesta_pkcs7contentinfo_getcontent(ci), what);
        Value bags = round_trip(KESTA_ASN1_TYPE_PKCS12SAFEBAGS, bags_der, what + " SafeContents");
        if (is_der(bags_der)) {
            expect_indefinite_form_reads_alike(KESTA_ASN1_TYPE_PKCS12SAFEBAGS, bags_der, 1, what + " SafeContents");
        }
        auto *bl = bags.as<kesta_asn1_list>();
        for (int32_t j = 0; bl && j < kesta_asn1_list_getsize(bl); ++j) {
            void *b = nullptr;
            kesta_asn1_list_get(bl, j, &b);
            auto *bag = static_cast<kesta_pkcs12safebag *>(b);
            ++w.bags;
            w.with_attrs += kesta_pkcs12safebag_hasattrs(bag);
            EXPECT_EQ(kesta_pkcs12safebag_getattrs(bag) != nullptr, kesta_pkcs12safebag_hasattrs(bag) == 1);
            std::string id = oid_text(kesta_pkcs12safebag_getid(bag));
            Bytes value = any_bytes(kesta_pkcs12safebag_getvalue(bag));
            if (id == kKeyBag) {
                ++w.key_bags;
                round_trip(KESTA_ASN1_TYPE_PKCS8PRIVATEKEYINFO, value, what + " keyBag");
                if (w.first_key.empty()) w.first_key = value;
            } else if (id == kShroudedBag) {
                ++w.shrouded_bags;
                round_trip(KESTA_ASN1_TYPE_PKCS8ENCPRIVATEKEYINFO, value, what + " shrouded keyBag");
            } else if (id == kCertBag) {
                ++w.cert_bags;
                Value cb = round_trip(KESTA_ASN1_TYPE_PKCS12CERTBAG, value, what + " certBag");
                auto *c = cb.as<kesta_pkcs12bag>();
                if (!c) continue;
                EXPECT_EQ(oid_text(kesta_pkcs12certbag_getid(c)), kX509Cert) << what;
                Bytes cert = octets_of(kesta_pkcs12certbag_getvalue(c), what);
                if (w.first_cert.empty()) w.first_cert = cert;
            }
        }
    }
    return w;
}

int count(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// "MAC: sha256, Iteration 2048" -> 2048.
int32_t mac_iterations(const std::string &info)
{
    size_t at = info.find("Iteration ");
    return at == std::string::npos ? -1 : std::stoi(info.substr(at + 10));
}

}  // namespace

TEST(Pkcs12, OpensslExportsWalkDownToTheirBags)
{
    for (const Export &e : fixtures().exports) {
        SCOPED_TRACE(e.name);
        Walk w = walk(e.der, e.name);
        expect_indefinite_form_reads_alike(KESTA_ASN1_TYPE_PKCS12PFX, e.der, 1, e.name);
        Decoded d = decode(KESTA_ASN1_TYPE_PKCS12PFX, e.der);
        ASSERT_EQ(d.rc, 1);
        auto *pfx = d.value.as<kesta_pkcs12pfx>();
        EXPECT_EQ(integer_long(kesta_pkcs12pfx_getversion(pfx)), 3);
        bool mac = e.info.find("MAC is absent") == std::string::npos;
        EXPECT_EQ(kesta_pkcs12pfx_hasmac(pfx), mac ? 1 : 0);
        if (mac) {
            kesta_pkcs12macdata *m = kesta_pkcs12pfx_getmac(pfx);
            ASSERT_NE(m, nullptr);
            expect_indefinite_form_reads_alike(KESTA_ASN1_TYPE_PKCS12MACDATA, encode(KESTA_ASN1_TYPE_PKCS12MACDATA, m),
                                               2, e.name + " MacData");
            EXPECT_EQ(integer_long(kesta_pkcs12macdata_getitercount(m)), mac_iterations(e.info));
            EXPECT_EQ(kesta_asn1_octetstring_getlength(kesta_pkcs12macdata_getsalt(m)), 8);
            kesta_pkcsdigistinfo *digest = kesta_pkcs12macdata_getmac(m);
            bool sha1 = e.info.find("MAC: sha1") != std::string::npos;
            EXPECT_EQ(algo_oid(kesta_pkcsdigistinfo_getalgo(digest)), sha1 ? "1.3.14.3.2.26" : "2.16.840.1.101.3.4.2.1");
            EXPECT_EQ(kesta_asn1_octetstring_getlength(kesta_pkcsdigistinfo_getdigest(digest)), sha1 ? 20 : 32);
        } else {
            EXPECT_EQ(kesta_pkcs12pfx_getmac(pfx), nullptr);
        }
        EXPECT_EQ(w.contents, 2);
        EXPECT_EQ(w.bags, w.key_bags + w.shrouded_bags + w.cert_bags);
        EXPECT_EQ(w.with_attrs, w.bags);  // friendlyName and localKeyID on every bag
        EXPECT_EQ(w.plain_safes, count(e.info, "PKCS7 Data"));
        EXPECT_EQ(w.cert_bags, w.plain_safes == 2 ? 1 : 0);  // else the certificate is encrypted
        EXPECT_EQ(w.key_bags, count(e.info, "Key bag"));
        EXPECT_EQ(w.shrouded_bags, count(e.info, "Shrouded Keybag"));
        if (w.cert_bags) {
            EXPECT_EQ(to_hex(w.first_cert), to_hex(fixtures().cert));
        }
        if (w.key_bags) {
            EXPECT_EQ(to_hex(w.first_key), to_hex(fixtures().key));
        }
    }
}

TEST(Pkcs12, VectorFilesDecodeAndReencode)
{
    int files = 0, bags = 0;
    for (const std::string dir : {"/pkcs12/", "/x509/PKITS_data/pkcs12/"}) {
        std::string base = kesta_test::vectors_dir() + dir;
        DIR *d = opendir(base.c_str());
        ASSERT_NE(d, nullptr) << base;
        std::vector<std::string> names;
        while (dirent *e = readdir(d))
            if (std::string(e->d_name).find(".p12") != std::string::npos) names.push_back(e->d_name);
        closedir(d);
        for (const std::string &n : names) {
            Walk w = walk(kesta_test::read_file(base + n), n);
            EXPECT_GE(w.contents, 1) << n;
            bags += w.bags;
            ++files;
        }
    }
    EXPECT_GT(files, 60);
    EXPECT_GT(bags, 30);
}

TEST(Pkcs12, MacDataIterationsDefaultToOne)
{
    Decoded mac = decode(KESTA_ASN1_TYPE_PKCSDIGISTINFO, from_hex("3021300906052b0e03021a05000414" + std::string(40, '1')));
    ASSERT_EQ(mac.rc, 1);
    Value salt(KESTA_ASN1_TYPE_OCTETSTRING, kesta_asn1_octetstring_new(from_hex("0102030405060708").data(), 8));
    Value m(KESTA_ASN1_TYPE_PKCS12MACDATA,
            kesta_pkcs12macdata_new(mac.value.as<kesta_pkcsdigistinfo>(), salt.as<kesta_asn1_octetstring>(), nullptr));
    ASSERT_TRUE(m);
    Bytes der = encode(KESTA_ASN1_TYPE_PKCS12MACDATA, m.get());
    const std::string body = "3021300906052b0e03021a05000414" + std::string(40, '1') + "04080102030405060708";
    EXPECT_EQ(to_hex(der), "302d" + body);
    Decoded back = decode(KESTA_ASN1_TYPE_PKCS12MACDATA, der);
    ASSERT_EQ(back.rc, 1);
    EXPECT_EQ(integer_long(kesta_pkcs12macdata_getitercount(back.value.as<kesta_pkcs12macdata>())), 1);
    // An explicit 1 is read and left out again; 2000 is written.
    Decoded one = decode(KESTA_ASN1_TYPE_PKCS12MACDATA, from_hex("3030" + body + "020101"));
    ASSERT_EQ(one.rc, 1);
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_PKCS12MACDATA, one.value.get())), "302d" + body);
    Value iter(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_integer_value(2000));
    Value m2(KESTA_ASN1_TYPE_PKCS12MACDATA,
             kesta_pkcs12macdata_new(mac.value.as<kesta_pkcsdigistinfo>(), salt.as<kesta_asn1_octetstring>(),
                                     iter.as<kesta_asn1_integer>()));
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_PKCS12MACDATA, m2.get())), "3031" + body + "020207d0");
}

TEST(Pkcs12, PfxAndBagsRefuseWhatDoesNotFit)
{
    const std::string auth = "300f06092a864886f70d010701a0020400";  // data, empty OCTET STRING
    const std::string oid = "060b2a864886f70d010c0a0103";           // certBag
    struct Case {
        int32_t type;
        std::string hex;
        int32_t code;  // 0: decodes
    } cases[] = {
        {KESTA_ASN1_TYPE_PKCS12PFX, "3014020103" + auth, 0},
        {KESTA_ASN1_TYPE_PKCS12PFX, "3014020105" + auth, 0},  // any version
        {KESTA_ASN1_TYPE_PKCS12PFX, "3016020103" + auth + "3100", KESTA_ASN1_ERR_INCORRECT_ITEM},
        {KESTA_ASN1_TYPE_PKCS12SAFEBAG, "3011" + oid + "a0020500", 0},
        {KESTA_ASN1_TYPE_PKCS12SAFEBAG, "3011" + oid + "80020500", KESTA_ASN1_ERR_INCORRECT_ITEM},
        {KESTA_ASN1_TYPE_PKCS12SAFEBAG, "3011" + oid + "a1020500", KESTA_ASN1_ERR_INCORRECT_ITEM},
        {KESTA_ASN1_TYPE_PKCS12SAFEBAG, "3011" + oid + "a0020000", 0x10236},
        // A wrapper length that contradicts its value is malformed, even when the bag's total fits.
        {KESTA_ASN1_TYPE_PKCS12SAFEBAG, "3011" + oid + "a0030500", KESTA_ASN1_ERR_INCORRECT_LENGTH},
        {KESTA_ASN1_TYPE_PKCS12CERTBAG, "3011" + oid + "a0020000", 0x10236},
        {KESTA_ASN1_TYPE_PKCS12CERTBAG, "3013" + oid + "a00205000500", KESTA_ASN1_ERR_INCORRECT_LENGTH},
        {KESTA_ASN1_TYPE_PKCS12CERTBAG, "3080" + oid + "a00205000500" "0000", KESTA_ASN1_ERR_INCORRECT_ITEM},
        // Indefinite bag, wrapper and attribute set.
        {KESTA_ASN1_TYPE_PKCS12SAFEBAG,
         "3080" + oid + "a080050000003180300a060355040331031301610000" "0000", 0},
        {KESTA_ASN1_TYPE_PKCS12SAFEBAGS, "3000", 0},
        {KESTA_ASN1_TYPE_PKCS12SAFEBAGS, "30020500", KESTA_ASN1_ERR_INCORRECT_ITEM},
        {KESTA_ASN1_TYPE_PKCS12AUTHSAFE, "3000", 0},
        {KESTA_ASN1_TYPE_PKCS12PBEPARAMS, "301a0414" + std::string(40, '0') + "020207d0", 0},  // 20-octet salt
    };
    for (const Case &c : cases) {
        Errors e;
        Decoded d = decode(c.type, from_hex(c.hex), e);
        if (c.code == 0) {
            EXPECT_EQ(d.rc, 1) << c.hex << " first " << std::hex << e.first();
            continue;
        }
        EXPECT_NE(d.rc, 1) << c.hex;
        EXPECT_TRUE(e.has(c.code)) << c.hex << " first " << std::hex << e.first();
    }
    Decoded bag = decode(KESTA_ASN1_TYPE_PKCS12SAFEBAG,
                         from_hex("3080" + oid + "a080050000003180300a060355040331031301610000" "0000"));
    ASSERT_EQ(bag.rc, 1);
    EXPECT_EQ(kesta_pkcs12safebag_hasattrs(bag.value.as<kesta_pkcs12safebag>()), 1);
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_PKCS12SAFEBAG, bag.value.get())),
              "301f" + oid + "a0020500" "310c300a06035504033103130161");
    Decoded empty = decode(KESTA_ASN1_TYPE_PKCS12SAFEBAGS, from_hex("3000"));
    EXPECT_EQ(kesta_asn1_list_getsize(empty.value.as<kesta_asn1_list>()), 0);
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_PKCS12SAFEBAGS, empty.value.get())), "3000");
}

TEST(Pkcs12, ConstructorsCopyAndRequireTheirMembers)
{
    Value oid(KESTA_ASN1_TYPE_OID, kesta_asn1_oid_new(kCertBag));
    Decoded any = decode(KESTA_ASN1_TYPE_ANY, from_hex("0500"));
    auto *o = oid.as<kesta_asn1_oid>();
    auto *a = any.value.as<kesta_asn1_any>();
    using BagNew = kesta_pkcs12bag *(*)(kesta_asn1_oid *, kesta_asn1_any *);
    using BagGet = kesta_asn1_any *(*)(const kesta_pkcs12bag *);
    const std::pair<BagNew, BagGet> kinds[] = {{kesta_pkcs12certbag_new, kesta_pkcs12certbag_getvalue},
                                               {kesta_pkcs12crlbag_new, kesta_pkcs12crlbag_getvalue},
                                               {kesta_pkcs12secretbag_new, kesta_pkcs12secretbag_getvalue}};
    for (auto &[make, get] : kinds) {
        Value bag(KESTA_ASN1_TYPE_PKCS12CERTBAG, make(o, a));
        ASSERT_TRUE(bag);
        EXPECT_NE(get(bag.as<kesta_pkcs12bag>()), a);  // a copy
        EXPECT_EQ(to_hex(any_bytes(get(bag.as<kesta_pkcs12bag>()))), "0500");
        EXPECT_EQ(make(o, nullptr), nullptr);
        EXPECT_EQ(get(nullptr), nullptr);
    }
    Value sb(KESTA_ASN1_TYPE_PKCS12SAFEBAG, kesta_pkcs12safebag_new(o, a, nullptr));
    EXPECT_EQ(kesta_pkcs12safebag_hasattrs(sb.as<kesta_pkcs12safebag>()), 0);
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_PKCS12SAFEBAG, sb.get())), "3011060b2a864886f70d010c0a0103a0020500");
    Value data(KESTA_ASN1_TYPE_OID, kesta_asn1_oid_new(kData));
    Value ci(KESTA_ASN1_TYPE_PKCS7CONTENTINFO, kesta_pkcs7contentinfo_new(data.as<kesta_asn1_oid>(), a));
    Value version(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_integer_value(3));
    Value pfx(KESTA_ASN1_TYPE_PKCS12PFX,
              kesta_pkcs12pfx_new(version.as<kesta_asn1_integer>(), ci.as<kesta_pkcs7contentinfo>(), nullptr));
    EXPECT_EQ(kesta_pkcs12pfx_hasmac(pfx.as<kesta_pkcs12pfx>()), 0);
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_PKCS12PFX, pfx.get())), "3014020103300f06092a864886f70d010701a0020500");
    EXPECT_EQ(kesta_pkcs12pfx_new(nullptr, ci.as<kesta_pkcs7contentinfo>(), nullptr), nullptr);
    Value salt(KESTA_ASN1_TYPE_OCTETSTRING, kesta_asn1_octetstring_new(from_hex("01020304").data(), 4));
    Value pbe(KESTA_ASN1_TYPE_PKCS12PBEPARAMS,
              kesta_pkcs12pbeparams_new(salt.as<kesta_asn1_octetstring>(), version.as<kesta_asn1_integer>()));
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_PKCS12PBEPARAMS, pbe.get())), "30090404010203040201" "03");
    kesta_asn1_oidany_free(nullptr);
    // The {OID, ANY} release frees a bag record whole (the sanitizers watch).
    kesta_asn1_oidany_free(kesta_pkcs12secretbag_new(o, a));
}
