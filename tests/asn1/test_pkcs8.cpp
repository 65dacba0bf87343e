// PKCS #8 key containers and the PKCS #5 / PKCS #12 password-based
// parameters inside them, against `openssl pkcs8` output and the PKCS #8
// files of python3-cryptography-vectors.
#include "pkcs_test.h"

#include <dirent.h>

#include <map>

using namespace pkcs_test;
using kesta_test::run_ok;

namespace {

struct Encrypted {
    std::string name;
    std::vector<std::string> options;
    Bytes der;
};

struct Fixtures {
    Bytes plain, traditional;
    std::vector<Encrypted> encrypted;
};

const std::vector<std::string> kLegacy = {"-provider", "legacy", "-provider", "default"};

// Made once: one key as PKCS #1, as PrivateKeyInfo and encrypted six ways.
const Fixtures &fixtures()
{
    static Fixtures f = [] {
        Fixtures x;
        std::string d = kesta_test::temp_dir() + "/pkcs8";
        run_ok({"mkdir", "-p", d});
        run_ok({"openssl", "genrsa", "-out", d + "/k.pem", "1024"});
        run_ok({"openssl", "rsa", "-in", d + "/k.pem", "-traditional", "-outform", "DER", "-out", d + "/k1.der"});
        run_ok({"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", d + "/k.pem", "-outform", "DER", "-out",
                d + "/k8.der"});
        x.plain = kesta_test::read_file(d + "/k8.der");
        x.traditional = kesta_test::read_file(d + "/k1.der");
        x.encrypted = {
            {"pbes2-sha256-aes256", {"-v2", "aes-256-cbc", "-v2prf", "hmacWithSHA256"}, {}},
            {"pbes2-sha1-3des", {"-v2", "des-ede3-cbc", "-v2prf", "hmacWithSHA1"}, {}},
            {"pbes2-rc2", {"-v2", "rc2-cbc", "-v2prf", "hmacWithSHA1"}, {}},
            {"pbe-sha1-3des", {"-v1", "PBE-SHA1-3DES"}, {}},
            {"pbe-sha1-rc2-40", {"-v1", "PBE-SHA1-RC2-40"}, {}},
            {"pbe-md5-des", {"-v1", "PBE-MD5-DES"}, {}},
        };
        for (Encrypted &e : x.encrypted) {
            std::vector<std::string> argv = {"openssl", "pkcs8", "-topk8"};
            argv.insert(argv.end(), kLegacy.begin(), kLegacy.end());
            argv.insert(argv.end(), {"-in", d + "/k.pem", "-outform", "DER", "-passout", "pass:pw", "-iter", "1000",
                                     "-out", d + "/" + e.name + ".der"});
            argv.insert(argv.end(), e.options.begin(), e.options.end());
            run_ok(argv);
            e.der = kesta_test::read_file(d + "/" + e.name + ".der");
        }
        return x;
    }();
    return f;
}

std::vector<std::string> files(const std::string &dir, const std::string &suffix)
{
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
                out.push_back(n);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(Pkcs8, PrivateKeyInfoFromOpensslHoldsThePkcs1Key)
{
    Value v = round_trip(KESTA_ASN1_TYPE_PKCS8PRIVATEKEYINFO, fixtures().plain, "PrivateKeyInfo");
    auto *k = v.as<kesta_pkcs8privatekeyinfo>();
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(integer_long(kesta_pkcs8privatekeyinfo_getversion(k)), 0);
    EXPECT_EQ(algo_oid(kesta_pkcs8privatekeyinfo_getprivkeyalgo(k)), "1.2.840.113549.1.1.1");
    EXPECT_EQ(kesta_pkcs8privatekeyinfo_hasattrs(k), 0);
    EXPECT_EQ(kesta_pkcs8privatekeyinfo_getattrs(k), nullptr);
    Bytes key = string_bytes(kesta_pkcs8privatekeyinfo_getprivkey(k));
    EXPECT_EQ(to_hex(key), to_hex(fixtures().traditional));
    round_trip(KESTA_ASN1_TYPE_PKCS1RSAPRIVKEY, key, "inner RSAPrivateKey");
    expect_indefinite_form_reads_alike(KESTA_ASN1_TYPE_PKCS8PRIVATEKEYINFO, fixtures().plain, 1, "PrivateKeyInfo");

    Value built(KESTA_ASN1_TYPE_PKCS8PRIVATEKEYINFO,
                kesta_pkcs8privatekeyinfo_new(kesta_pkcs8privatekeyinfo_getversion(k),
                                              kesta_pkcs8privatekeyinfo_getprivkeyalgo(k),
                                              kesta_pkcs8privatekeyinfo_getprivkey(k), nullptr));
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_PKCS8PRIVATEKEYINFO, built.get())), to_hex(fixtures().plain));
    EXPECT_EQ(kesta_pkcs8privatekeyinfo_new(kesta_pkcs8privatekeyinfo_getversion(k), nullptr,
                                            kesta_pkcs8privatekeyinfo_getprivkey(k), nullptr),
              nullptr);
}

TEST(Pkcs8, EncryptedKeysFromOpensslWithTheirPasswordParameters)
{
    for (const Encrypted &e : fixtures().encrypted) {
        Value v = round_trip(KESTA_ASN1_TYPE_PKCS8ENCPRIVATEKEYINFO, e.der, e.name);
        expect_indefinite_form_reads_alike(KESTA_ASN1_TYPE_PKCS8ENCPRIVATEKEYINFO, e.der, 1, e.name);
        auto *k = v.as<kesta_pkcs8encprivatekeyinfo>();
        ASSERT_NE(k, nullptr) << e.name;
        kesta_x509algoid *alg = kesta_pkcs8encprivatekeyinfo_getencalgo(k);
        EXPECT_GT(kesta_asn1_octetstring_getlength(kesta_pkcs8encprivatekeyinfo_getencdata(k)), 600) << e.name;
        Bytes params = any_bytes(kesta_x509algoid_getparam(alg));
        std::string oid = algo_oid(alg);
        if (e.options[0] == "-v1") {
            bool pkcs12 = e.name.find("sha1") != std::string::npos;
            EXPECT_EQ(oid, pkcs12 ? (e.name.find("3des") != std::string::npos ? "1.2.840.113549.1.12.1.3"
                                                                                : "1.2.840.113549.1.12.1.6")
                                  : "1.2.840.113549.1.5.3")
                << e.name;
            int32_t type = pkcs12 ? KESTA_ASN1_TYPE_PKCS12PBEPARAMS : KESTA_ASN1_TYPE_PKCS5PBEPARAM;
            Value p = round_trip(type, params, e.name + " parameters");
            expect_indefinite_form_reads_alike(type, params, 9, e.name + " parameters");
            auto *pbe = p.as<kesta_pkcs5pbeparam>();
            ASSERT_NE(pbe, nullptr);
            kesta_asn1_octetstring *salt = pkcs12 ? kesta_pkcs12pbeparams_getsalt(pbe) : kesta_pkcs5pbeparam_getsalt(pbe);
            EXPECT_EQ(kesta_asn1_octetstring_getlength(salt), 8) << e.name;
            EXPECT_EQ(integer_long(pkcs12 ? kesta_pkcs12pbeparams_getitercount(pbe) : kesta_pkcs5pbeparam_getitercount(pbe)),
                      1000);
            continue;
        }
        EXPECT_EQ(oid, "1.2.840.113549.1.5.13") << e.name;
        Value p = round_trip(KESTA_ASN1_TYPE_PKCS5PBES2PARAMS, params, e.name + " PBES2-params");
        expect_indefinite_form_reads_alike(KESTA_ASN1_TYPE_PKCS5PBES2PARAMS, params, 1, e.name + " PBES2-params");
        auto *pbes2 = p.as<kesta_pkcs5pbes2params>();
        ASSERT_NE(pbes2, nullptr);
        kesta_x509algoid *kdf = kesta_pkcs5pbes2params_getkeyderivfunc(pbes2);
        EXPECT_EQ(algo_oid(kdf), "1.2.840.113549.1.5.12");
        Bytes kdf_params = any_bytes(kesta_x509algoid_getparam(kdf));
        Value k2 = round_trip(KESTA_ASN1_TYPE_PKCS5PBKDF2PARAMS, kdf_params, e.name + " PBKDF2-params");
        expect_indefinite_form_reads_alike(KESTA_ASN1_TYPE_PKCS5PBKDF2PARAMS, kdf_params, 1, e.name + " PBKDF2");
        auto *pbkdf2 = k2.as<kesta_pkcs5pbkdf2params>();
        ASSERT_NE(pbkdf2, nullptr);
        kesta_pkcs5pbkdf2paramssalt *salt = kesta_pkcs5pbkdf2params_getsalt(pbkdf2);
        EXPECT_EQ(kesta_pkcs5pbkdf2paramssalt_gettype(salt), 0);
        EXPECT_EQ(kesta_pkcs5pbkdf2paramssalt_getother(salt), nullptr);
        EXPECT_GE(kesta_asn1_octetstring_getlength(kesta_pkcs5pbkdf2paramssalt_getvalue(salt)), 8);
        EXPECT_EQ(integer_long(kesta_pkcs5pbkdf2params_getitercount(pbkdf2)), 1000);
        kesta_x509algoid *prf = kesta_pkcs5pbkdf2params_getprf(pbkdf2);
        bool sha256 = e.name.find("sha256") != std::string::npos;
        EXPECT_EQ(algo_oid(prf), sha256 ? "1.2.840.113549.2.9" : "1.2.840.113549.2.7") << e.name;
        EXPECT_EQ(kesta_x509algoid_isnullparam(prf), 1) << e.name;
        kesta_x509algoid *scheme = kesta_pkcs5pbes2params_getencscheme(pbes2);
        if (e.name == "pbes2-rc2") {
            EXPECT_EQ(algo_oid(scheme), "1.2.840.113549.3.2");
            EXPECT_EQ(kesta_pkcs5pbkdf2params_haskeylen(pbkdf2), 1);
            EXPECT_EQ(integer_long(kesta_pkcs5pbkdf2params_getkeylen(pbkdf2)), 16);
            Value rc2 = round_trip(KESTA_ASN1_TYPE_PKCS5RC2CBCPARAMETER, any_bytes(kesta_x509algoid_getparam(scheme)),
                                   "RC2-CBC-Parameter");
            auto *r = rc2.as<kesta_pkcs5rc2cbcparameter>();
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(kesta_pkcs5rc2cbcparameter_hasversion(r), 1);
            EXPECT_EQ(integer_long(kesta_pkcs5rc2cbcparameter_getversion(r)), 58);  // 128-bit keys (RFC 8018)
            EXPECT_EQ(kesta_asn1_octetstring_getlength(kesta_pkcs5rc2cbcparameter_getiv(r)), 8);
        } else {
            EXPECT_EQ(kesta_pkcs5pbkdf2params_haskeylen(pbkdf2), 0) << e.name;
            EXPECT_EQ(kesta_pkcs5pbkdf2params_getkeylen(pbkdf2), nullptr) << e.name;
            EXPECT_EQ(algo_oid(scheme), sha256 ? "2.16.840.1.101.3.4.1.42" : "1.2.840.113549.3.7") << e.name;
        }
    }
}

// Every PKCS #8 file of the vectors: the PEM ones through openssl's own
// PEM reader, the DER ones directly.
TEST(Pkcs8, VectorFilesDecodeAndReencode)
{
    std::string base = kesta_test::vectors_dir() + "/asymmetric/";
    int count = 0;
    for (const std::string &name : files(base + "PKCS8", ".pem")) {
        std::string text = kesta_test::read_text(base + "PKCS8/" + name);
        int32_t type = text.find("BEGIN ENCRYPTED PRIVATE KEY") != std::string::npos
                           ? KESTA_ASN1_TYPE_PKCS8ENCPRIVATEKEYINFO
                           : text.find("BEGIN PRIVATE KEY") != std::string::npos ? KESTA_ASN1_TYPE_PKCS8PRIVATEKEYINFO
                                                                                : -1;
        if (type < 0) continue;
        std::string der = kesta_test::temp_dir() + "/" + name + ".der";
        // Some .pem files are text dumps, not PEM: openssl refuses them too.
        if (kesta_test::run({"openssl", "asn1parse", "-in", base + "PKCS8/" + name, "-out", der, "-noout"}) != 0)
            continue;
        Value v = round_trip(type, kesta_test::read_file(der), name);
        EXPECT_TRUE(v) << name;
        ++count;
    }
    const std::pair<const char *, int32_t> ders[] = {
        {"unenc-rsa-pkcs8.der", KESTA_ASN1_TYPE_PKCS8PRIVATEKEYINFO},
        {"unenc-dsa-pkcs8.der", KESTA_ASN1_TYPE_PKCS8PRIVATEKEYINFO},
        {"enc-rsa-pkcs8.der", KESTA_ASN1_TYPE_PKCS8ENCPRIVATEKEYINFO},
        {"enc2-rsa-pkcs8.der", KESTA_ASN1_TYPE_PKCS8ENCPRIVATEKEYINFO},
        {"ec_private_key_encrypted.der", KESTA_ASN1_TYPE_PKCS8ENCPRIVATEKEYINFO},
        {"testrsa.der", KESTA_ASN1_TYPE_PKCS1RSAPRIVKEY},
    };
    for (auto &[name, type] : ders) {
        Value v = round_trip(type, kesta_test::read_file(base + "DER_Serialization/" + name), name);
        EXPECT_TRUE(v) << name;
        ++count;
    }
    EXPECT_GE(count, 30);
}

// RSA-PSS keys carry RSASSA-PSS-params in their algorithm; openssl's text
// rendering of each key says which hash, mask hash and salt length.
TEST(Pkcs8, RsaPssKeysOfTheVectorsCarryTheirParameters)
{
    std::string base = kesta_test::vectors_dir() + "/asymmetric/PKCS8/";
    const std::map<std::string, std::string> hashes = {{"SHA1", "1.3.14.3.2.26"},
                                                       {"SHA2-256", "2.16.840.1.101.3.4.2.1"},
                                                       {"SHA2-512", "2.16.840.1.101.3.4.2.3"}};
    auto field = [](const std::string &text, const std::string &label) {
        size_t at = text.find(label);
        if (at == std::string::npos) return std::string();
        at += label.size();
        return text.substr(at, text.find_first_of(" \n", at) - at);
    };
    for (const char *file : {"rsa_pss_2048.pem", "rsa_pss_2048_hash.pem", "rsa_pss_2048_hash_mask.pem",
                             "rsa_pss_2048_hash_mask_salt.pem", "rsa_pss_2048_hash_mask_diff.pem"}) {
        std::string der = kesta_test::temp_dir() + "/pss-" + file + ".der";
        run_ok({"openssl", "asn1parse", "-in", base + file, "-out", der, "-noout"});
        std::string text = run_ok({"openssl", "pkey", "-in", base + file, "-text", "-noout"});
        bool restricted = text.find("No PSS parameter restrictions") == std::string::npos;
        Decoded d = decode(KESTA_ASN1_TYPE_PKCS8PRIVATEKEYINFO, kesta_test::read_file(der));
        ASSERT_EQ(d.rc, 1) << file;
        kesta_x509algoid *alg = kesta_pkcs8privatekeyinfo_getprivkeyalgo(d.value.as<kesta_pkcs8privatekeyinfo>());
        EXPECT_EQ(algo_oid(alg), "1.2.840.113549.1.1.10");
        EXPECT_EQ(kesta_x509algoid_hasparam(alg), restricted ? 1 : 0) << file;
        if (!restricted) continue;
        Value p = round_trip(KESTA_ASN1_TYPE_PKCS1RSASSAPSSPRARAMS, any_bytes(kesta_x509algoid_getparam(alg)), file);
        auto *pss = p.as<kesta_pkcs1rsassapssprarams>();
        ASSERT_NE(pss, nullptr);
        EXPECT_EQ(algo_oid(kesta_pkcs1rsassapssprarams_gethashalgorithm(pss)),
                  hashes.at(field(text, "Hash Algorithm: ")))
            << file;
        Value mask = algo_params(kesta_pkcs1rsassapssprarams_getmaskgenalgorithm(pss), KESTA_ASN1_TYPE_X509ALGOID);
        EXPECT_EQ(algo_oid(mask.as<kesta_x509algoid>()), hashes.at(field(text, "MGF1 with "))) << file;
        EXPECT_EQ(std::to_string(integer_long(kesta_pkcs1rsassapssprarams_getsaltlen(pss))),
                  field(text, "Salt Length: "))
            << file;
    }
}

TEST(Pkcs8, AttributesAreAnImplicitSetAndMalformedContentFails)
{
    // version 0, rsaEncryption with NULL, privateKey 01 02, [0] { { 2.5.4.3, SET { "a" } } }
    const std::string fixed = "020100300d06092a864886f70d010101050004020102";
    const std::string attrs = "0c300a06035504033103130161";  // after the [0] identifier octet
    Bytes with = from_hex("3024" + fixed + "a0" + attrs);
    Value v = round_trip(KESTA_ASN1_TYPE_PKCS8PRIVATEKEYINFO, with, "with attributes");
    auto *k = v.as<kesta_pkcs8privatekeyinfo>();
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(kesta_pkcs8privatekeyinfo_hasattrs(k), 1);
    EXPECT_EQ(kesta_asn1_list_getsize(kesta_pkcs8privatekeyinfo_getattrs(k)), 1);
    struct Case {
        std::string hex;
        int32_t code;
    } cases[] = {
        {"3024" + fixed + "a1" + attrs, KESTA_ASN1_ERR_INCORRECT_ITEM},        // [1]
        {"3024" + fixed + "80" + attrs, KESTA_ASN1_ERR_INCORRECT_ITEM},        // primitive [0]
        {"3015020100300d06092a864886f70d0101010500040302", 0x10219},         // truncated key
        {"3017" + fixed + "02", KESTA_ASN1_ERR_INCORRECT_ITEM},                // an INTEGER after the key
    };
    for (const Case &c : cases) {
        Errors e;
        EXPECT_NE(decode(KESTA_ASN1_TYPE_PKCS8PRIVATEKEYINFO, from_hex(c.hex), e).rc, 1) << c.hex;
        EXPECT_TRUE(e.has(c.code)) << c.hex << " first " << std::hex << e.first();
    }
    // Indefinite EncryptedPrivateKeyInfo decodes to the definite value.
    const std::string alg = "300d06092a864886f70d0101010500";
    Decoded d = decode(KESTA_ASN1_TYPE_PKCS8ENCPRIVATEKEYINFO, from_hex("3080" + alg + "0403010203" "0000"));
    ASSERT_EQ(d.rc, 1);
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_PKCS8ENCPRIVATEKEYINFO, d.value.get())), "3014" + alg + "0403010203");
}
