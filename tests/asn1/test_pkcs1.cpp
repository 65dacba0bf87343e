// PKCS #1 structures against keys, signatures and parameters made by the
// openssl tool and read back by libcrypto, and against RFC 8017's defaults.
#include "pkcs_test.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

using namespace pkcs_test;
using kesta_test::run_ok;

namespace {

const Bytes kPssOid = from_hex("06092a864886f70d01010a");
const Bytes kOaepOid = from_hex("06092a864886f70d010107");
const char kSha256[] = "2.16.840.1.101.3.4.2.1";
const char kSha1[] = "1.3.14.3.2.26";
const char kMgf1[] = "1.2.840.113549.1.1.8";

struct Fixtures {
    std::string dir;
    Bytes key2, key3, pub, digest_info, data_sha256, pss_params, oaep_params;
};

// Made once: a two-prime and a three-prime key in PKCS #1 DER, the public
// key, a recovered PKCS #1 v1.5 signature block, and the parameters of a
// PSS-signed certificate and an OAEP CMS recipient.
const Fixtures &fixtures()
{
    static Fixtures f = [] {
        Fixtures x;
        x.dir = kesta_test::temp_dir() + "/pkcs1";
        std::string d = x.dir;
        run_ok({"mkdir", "-p", d});
        run_ok({"openssl", "genrsa", "-out", d + "/k2.pem", "1024"});
        run_ok({"openssl", "genrsa", "-primes", "3", "-out", d + "/k3.pem", "1024"});
        for (const char *k : {"k2", "k3"})
            run_ok({"openssl", "rsa", "-in", d + "/" + k + ".pem", "-traditional", "-outform", "DER", "-out",
                    d + "/" + k + ".der"});
        run_ok({"openssl", "rsa", "-in", d + "/k2.pem", "-RSAPublicKey_out", "-outform", "DER", "-out",
                d + "/pub.der"});
        kesta_test::write_file(d + "/data", std::string("signed data\n"));
        run_ok({"openssl", "dgst", "-sha256", "-sign", d + "/k2.pem", "-out", d + "/sig", d + "/data"});
        run_ok({"openssl", "pkeyutl", "-verifyrecover", "-inkey", d + "/k2.pem", "-in", d + "/sig", "-out",
                d + "/di.der"});
        run_ok({"openssl", "dgst", "-sha256", "-binary", "-out", d + "/data.sha256", d + "/data"});
        run_ok({"openssl", "req", "-x509", "-key", d + "/k2.pem", "-subj", "/CN=pss", "-sha256", "-sigopt",
                "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:32", "-outform", "DER", "-out",
                d + "/pss.der"});
        run_ok({"openssl", "req", "-x509", "-key", d + "/k2.pem", "-subj", "/CN=oaep", "-out", d + "/c.pem"});
        run_ok({"openssl", "cms", "-encrypt", "-in", d + "/data", "-recip", d + "/c.pem", "-keyopt",
                "rsa_padding_mode:oaep", "-keyopt", "rsa_oaep_md:sha256", "-outform", "DER", "-out",
                d + "/oaep.der"});
        x.key2 = kesta_test::read_file(d + "/k2.der");
        x.key3 = kesta_test::read_file(d + "/k3.der");
        x.pub = kesta_test::read_file(d + "/pub.der");
        x.digest_info = kesta_test::read_file(d + "/di.der");
        x.data_sha256 = kesta_test::read_file(d + "/data.sha256");
        x.pss_params = params_after(kesta_test::read_file(d + "/pss.der"), kPssOid);
        x.oaep_params = params_after(kesta_test::read_file(d + "/oaep.der"), kOaepOid);
        return x;
    }();
    return f;
}

// A number of the key as libcrypto reads it, big-endian without sign octet.
Bytes libcrypto_number(const Bytes &der, const char *name)
{
    const unsigned char *p = der.data();
    EVP_PKEY *key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, long(der.size()));
    EXPECT_NE(key, nullptr);
    BIGNUM *bn = nullptr;
    Bytes out;
    if (key && EVP_PKEY_get_bn_param(key, name, &bn) == 1) {
        out.resize(size_t(BN_num_bytes(bn)));
        BN_bn2bin(bn, out.data());
    }
    BN_free(bn);
    EVP_PKEY_free(key);
    return out;
}

Bytes magnitude(const kesta_asn1_integer *v)
{
    Bytes b = integer_bytes(v);
    while (b.size() > 1 && b[0] == 0) b.erase(b.begin());
    return b;
}

using Getter = kesta_asn1_integer *(*)(const kesta_pkcs1rsaprivkey *);

}  // namespace

TEST(Pkcs1, PrivateKeysFromOpensslMatchLibcryptoAndReencode)
{
    const std::pair<Getter, const char *> numbers[] = {
        {kesta_pkcs1rsaprivkey_getmodulus, OSSL_PKEY_PARAM_RSA_N},
        {kesta_pkcs1rsaprivkey_getpublicexponent, OSSL_PKEY_PARAM_RSA_E},
        {kesta_pkcs1rsaprivkey_getprivateexponent, OSSL_PKEY_PARAM_RSA_D},
        {kesta_pkcs1rsaprivkey_getprime1, OSSL_PKEY_PARAM_RSA_FACTOR1},
        {kesta_pkcs1rsaprivkey_getprime2, OSSL_PKEY_PARAM_RSA_FACTOR2},
        {kesta_pkcs1rsaprivkey_getexponent1, OSSL_PKEY_PARAM_RSA_EXPONENT1},
        {kesta_pkcs1rsaprivkey_getexponent2, OSSL_PKEY_PARAM_RSA_EXPONENT2},
        {kesta_pkcs1rsaprivkey_getcoefficient, OSSL_PKEY_PARAM_RSA_COEFFICIENT1},
    };
    for (const Bytes *der : {&fixtures().key2, &fixtures().key3}) {
        bool multi = der == &fixtures().key3;
        Value v = round_trip(KESTA_ASN1_TYPE_PKCS1RSAPRIVKEY, *der, multi ? "three primes" : "two primes");
        auto *k = v.as<kesta_pkcs1rsaprivkey>();
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(integer_long(kesta_pkcs1rsaprivkey_getversion(k)), multi ? 1 : 0);
        for (auto &[get, name] : numbers)
            EXPECT_EQ(to_hex(magnitude(get(k))), to_hex(libcrypto_number(*der, name))) << name;
        EXPECT_EQ(kesta_pkcs1rsaprivkey_hasotherprimeinfos(k), multi ? 1 : 0);
        kesta_asn1_list *others = kesta_pkcs1rsaprivkey_getotherprimeinfos(k);
        if (!multi) {
            EXPECT_EQ(others, nullptr);
            continue;
        }
        ASSERT_EQ(kesta_asn1_list_getsize(others), 1);
        void *e = nullptr;
        ASSERT_EQ(kesta_asn1_list_get(others, 0, &e), 1);
        auto *info = static_cast<kesta_pkcs1otherprimeinfo *>(e);
        EXPECT_EQ(to_hex(magnitude(kesta_pkcs1otherprimeinfo_getprime(info))),
                  to_hex(libcrypto_number(*der, OSSL_PKEY_PARAM_RSA_FACTOR3)));
        EXPECT_EQ(to_hex(magnitude(kesta_pkcs1otherprimeinfo_getexponent(info))),
                  to_hex(libcrypto_number(*der, OSSL_PKEY_PARAM_RSA_EXPONENT3)));
        EXPECT_EQ(to_hex(magnitude(kesta_pkcs1otherprimeinfo_getcoefficient(info))),
                  to_hex(libcrypto_number(*der, OSSL_PKEY_PARAM_RSA_COEFFICIENT2)));
        // A copy, and a key rebuilt from the members, write the same DER.
        Value copy(KESTA_ASN1_TYPE_PKCS1RSAPRIVKEY, kesta_asn1_dupobject(KESTA_ASN1_TYPE_PKCS1RSAPRIVKEY, k, nullptr));
        EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_PKCS1RSAPRIVKEY, copy.get())), to_hex(*der));
        Value rebuilt(KESTA_ASN1_TYPE_PKCS1RSAPRIVKEY,
                      kesta_pkcs1rsaprivkey_new(kesta_pkcs1rsaprivkey_getmodulus(k),
                                                kesta_pkcs1rsaprivkey_getpublicexponent(k),
                                                kesta_pkcs1rsaprivkey_getprivateexponent(k),
                                                kesta_pkcs1rsaprivkey_getprime1(k), kesta_pkcs1rsaprivkey_getprime2(k),
                                                kesta_pkcs1rsaprivkey_getexponent1(k),
                                                kesta_pkcs1rsaprivkey_getexponent2(k),
                                                kesta_pkcs1rsaprivkey_getcoefficient(k), others));
        EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_PKCS1RSAPRIVKEY, rebuilt.get())), to_hex(*der));
    }
}

// Every structure level read in the indefinite form gives the same value
// (the parameters of an AlgorithmIdentifier are an ANY kept as read, so
// the conversion stops above them).
TEST(Pkcs1, IndefiniteFormsReadAlike)
{
    expect_indefinite_form_reads_alike(KESTA_ASN1_TYPE_PKCS1RSAPRIVKEY, fixtures().key2, 9, "two primes");
    expect_indefinite_form_reads_alike(KESTA_ASN1_TYPE_PKCS1RSAPRIVKEY, fixtures().key3, 9, "three primes");
    expect_indefinite_form_reads_alike(KESTA_ASN1_TYPE_RSAPUBKEY, fixtures().pub, 9, "public key");
    expect_indefinite_form_reads_alike(KESTA_ASN1_TYPE_PKCSDIGISTINFO, fixtures().digest_info, 1, "DigestInfo");
    expect_indefinite_form_reads_alike(KESTA_ASN1_TYPE_PKCS1RSASSAPSSPRARAMS, fixtures().pss_params, 2, "PSS");
    expect_indefinite_form_reads_alike(KESTA_ASN1_TYPE_PKCS1RSAESOAEPPRARAMS, fixtures().oaep_params, 2, "OAEP");
}

TEST(Pkcs1, PrivateKeyConstructorSetsVersionAndRefusesMissingNumbers)
{
    Value n(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_integer_value(3233));
    auto *i = n.as<kesta_asn1_integer>();
    Value k(KESTA_ASN1_TYPE_PKCS1RSAPRIVKEY, kesta_pkcs1rsaprivkey_new(i, i, i, i, i, i, i, i, nullptr));
    ASSERT_TRUE(k);
    EXPECT_EQ(integer_long(kesta_pkcs1rsaprivkey_getversion(k.as<kesta_pkcs1rsaprivkey>())), 0);
    EXPECT_EQ(kesta_pkcs1rsaprivkey_hasotherprimeinfos(k.as<kesta_pkcs1rsaprivkey>()), 0);
    EXPECT_EQ(kesta_pkcs1rsaprivkey_new(i, i, i, i, i, i, nullptr, i, nullptr), nullptr);
    EXPECT_EQ(kesta_pkcs1rsaprivkey_hasotherprimeinfos(nullptr), 0);
    EXPECT_EQ(kesta_pkcs1rsaprivkey_getmodulus(nullptr), nullptr);
}

TEST(Pkcs1, PrivateKeyVersionsAndOtherPrimeInfosAreChecked)
{
    const std::string nine = "020101020101020101020101020101020101020101020101";  // eight INTEGER 1
    const std::string info = "3009020101020101020101";
    struct Case {
        const char *what;
        std::string hex;
        int32_t code;  // 0: decodes
    } cases[] = {
        {"version 2", "301b020102" + nine, KESTA_ASN1_ERR_BAD_RSA_PRIVKEY_VERSION},
        {"version 1 without other primes", "301b020101" + nine, 0x10304},
        {"version 0 with other primes", "3028020100" + nine + "300b" + info, KESTA_ASN1_ERR_INCORRECT_LENGTH},
        {"empty OtherPrimeInfos", "301d020101" + nine + "3000", KESTA_ASN1_ERR_INCORRECT_SIZE},
        {"element not a SEQUENCE", "3020020101" + nine + "3003020105", KESTA_ASN1_ERR_INCORRECT_ITEM},
        {"trailing member", "301e020100" + nine + "020101", KESTA_ASN1_ERR_INCORRECT_ITEM},
        {"multi-prime", "3028020101" + nine + "300b" + info, 0},
        {"indefinite", "3080020100" + nine + "0000", 0},
    };
    for (const Case &c : cases) {
        Errors e;
        Decoded d = decode(KESTA_ASN1_TYPE_PKCS1RSAPRIVKEY, from_hex(c.hex), e);
        if (c.code == 0) {
            EXPECT_EQ(d.rc, 1) << c.what;
            continue;
        }
        EXPECT_NE(d.rc, 1) << c.what;
        EXPECT_FALSE(d.value) << c.what;
        EXPECT_TRUE(e.has(c.code)) << c.what << " first " << std::hex << e.first();
    }
}

TEST(Pkcs1, PublicKeyMatchesTheModulusOfThePrivateKey)
{
    Value pub = round_trip(KESTA_ASN1_TYPE_RSAPUBKEY, fixtures().pub, "public key");
    ASSERT_TRUE(pub);
    auto *p = pub.as<kesta_rsapubkey>();
    EXPECT_EQ(to_hex(magnitude(kesta_rsapubkey_getmodulus(p))),
              to_hex(libcrypto_number(fixtures().key2, OSSL_PKEY_PARAM_RSA_N)));
    EXPECT_EQ(integer_long(kesta_rsapubkey_getpubexponent(p)), 65537);
    Value built(KESTA_ASN1_TYPE_RSAPUBKEY,
                kesta_rsapubkey_new(kesta_rsapubkey_getmodulus(p), kesta_rsapubkey_getpubexponent(p)));
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_RSAPUBKEY, built.get())), to_hex(fixtures().pub));
    EXPECT_EQ(kesta_rsapubkey_new(kesta_rsapubkey_getmodulus(p), nullptr), nullptr);
}

TEST(Pkcs1, DigestInfoRecoveredFromASignature)
{
    Value di = round_trip(KESTA_ASN1_TYPE_PKCSDIGISTINFO, fixtures().digest_info, "DigestInfo");
    ASSERT_TRUE(di);
    auto *d = di.as<kesta_pkcsdigistinfo>();
    EXPECT_EQ(algo_oid(kesta_pkcsdigistinfo_getalgo(d)), kSha256);
    EXPECT_EQ(to_hex(string_bytes(kesta_pkcsdigistinfo_getdigest(d))), to_hex(fixtures().data_sha256));
    Value built(KESTA_ASN1_TYPE_PKCSDIGISTINFO,
                kesta_pkcsdigistinfo_new(kesta_pkcsdigistinfo_getalgo(d), kesta_pkcsdigistinfo_getdigest(d)));
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_PKCSDIGISTINFO, built.get())), to_hex(fixtures().digest_info));
    Errors e;
    EXPECT_NE(decode(KESTA_ASN1_TYPE_PKCSDIGISTINFO, from_hex("3009300706052b0e03021a"), e).rc, 1);
    EXPECT_TRUE(e.has(KESTA_ASN1_ERR_INCORRECT_LENGTH));
}

TEST(Pkcs1, PssParametersOfAnOpensslCertificate)
{
    Value v = round_trip(KESTA_ASN1_TYPE_PKCS1RSASSAPSSPRARAMS, fixtures().pss_params, "PSS");
    auto *p = v.as<kesta_pkcs1rsassapssprarams>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(algo_oid(kesta_pkcs1rsassapssprarams_gethashalgorithm(p)), kSha256);
    kesta_x509algoid *mask = kesta_pkcs1rsassapssprarams_getmaskgenalgorithm(p);
    EXPECT_EQ(algo_oid(mask), kMgf1);
    Value inner = algo_params(mask, KESTA_ASN1_TYPE_X509ALGOID);
    EXPECT_EQ(algo_oid(inner.as<kesta_x509algoid>()), kSha256);
    EXPECT_EQ(integer_long(kesta_pkcs1rsassapssprarams_getsaltlen(p)), 32);
    EXPECT_EQ(integer_long(kesta_pkcs1rsassapssprarams_gettrailerfield(p)), 1);  // the default, left out
}

TEST(Pkcs1, OaepParametersOfAnOpensslCmsRecipient)
{
    Value v = round_trip(KESTA_ASN1_TYPE_PKCS1RSAESOAEPPRARAMS, fixtures().oaep_params, "OAEP");
    auto *p = v.as<kesta_pkcs1rsaesoaepprarams>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(algo_oid(kesta_pkcs1rsaesoaepprarams_gethashalgorithm(p)), kSha256);
    EXPECT_EQ(algo_oid(kesta_pkcs1rsaesoaepprarams_getmaskgenalgorithm(p)), kMgf1);
    kesta_x509algoid *source = kesta_pkcs1rsaesoaepprarams_getpsourcealgorithm(p);
    EXPECT_EQ(algo_oid(source), "1.2.840.113549.1.1.9");
    Value label = algo_params(source, KESTA_ASN1_TYPE_OCTETSTRING);
    EXPECT_EQ(kesta_asn1_octetstring_getlength(label.as<kesta_asn1_octetstring>()), 0);
}

TEST(Pkcs1, DefaultsAreLeftOutAndPutBack)
{
    // All defaults: the empty SEQUENCE both ways.
    Value pss(KESTA_ASN1_TYPE_PKCS1RSASSAPSSPRARAMS, kesta_pkcs1rsassapssprarams_new(nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_PKCS1RSASSAPSSPRARAMS, pss.get())), "3000");
    Value oaep(KESTA_ASN1_TYPE_PKCS1RSAESOAEPPRARAMS, kesta_pkcs1rsaesoaepprarams_new(nullptr, nullptr, nullptr));
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_PKCS1RSAESOAEPPRARAMS, oaep.get())), "3000");

    Decoded d = decode(KESTA_ASN1_TYPE_PKCS1RSASSAPSSPRARAMS, from_hex("3000"));
    ASSERT_EQ(d.rc, 1);
    auto *p = d.value.as<kesta_pkcs1rsassapssprarams>();
    kesta_x509algoid *hash = kesta_pkcs1rsassapssprarams_gethashalgorithm(p);
    EXPECT_EQ(algo_oid(hash), kSha1);
    EXPECT_EQ(kesta_x509algoid_isnullparam(hash), 1);
    Value mask_hash = algo_params(kesta_pkcs1rsassapssprarams_getmaskgenalgorithm(p), KESTA_ASN1_TYPE_X509ALGOID);
    EXPECT_EQ(algo_oid(mask_hash.as<kesta_x509algoid>()), kSha1);
    EXPECT_EQ(integer_long(kesta_pkcs1rsassapssprarams_getsaltlen(p)), 20);
    EXPECT_EQ(integer_long(kesta_pkcs1rsassapssprarams_gettrailerfield(p)), 1);

    Decoded o = decode(KESTA_ASN1_TYPE_PKCS1RSAESOAEPPRARAMS, from_hex("3000"));
    ASSERT_EQ(o.rc, 1);
    kesta_x509algoid *source = kesta_pkcs1rsaesoaepprarams_getpsourcealgorithm(o.value.as<kesta_pkcs1rsaesoaepprarams>());
    EXPECT_EQ(algo_oid(source), "1.2.840.113549.1.1.9");
    EXPECT_EQ(to_hex(any_bytes(kesta_x509algoid_getparam(source))), "0400");
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_PKCS1RSAESOAEPPRARAMS, o.value.get())), "3000");

    // saltLength 32 alone; explicit defaults are read and then left out.
    Value salt(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_integer_value(32));
    Value pss32(KESTA_ASN1_TYPE_PKCS1RSASSAPSSPRARAMS,
                kesta_pkcs1rsassapssprarams_new(nullptr, nullptr, salt.as<kesta_asn1_integer>(), nullptr));
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_PKCS1RSASSAPSSPRARAMS, pss32.get())), "3005a203020120");
    const char *explicit_defaults[] = {
        "300ba009300706052b0e03021a",                          // sha1 without parameters
        "300da00b300906052b0e03021a0500",                      // sha1 with NULL
        "3005a203020114", "3005a303020101",                  // 20 and 1
        "3018a116301406092a864886f70d010108300706052b0e03021a",  // mgf1SHA1, inner sha1 without NULL
    };
    for (const char *hex : explicit_defaults) {
        Decoded e = decode(KESTA_ASN1_TYPE_PKCS1RSASSAPSSPRARAMS, from_hex(hex));
        ASSERT_EQ(e.rc, 1) << hex;
        EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_PKCS1RSASSAPSSPRARAMS, e.value.get())), "3000") << hex;
    }
    // SHA-256 is not a default.
    Value oid(KESTA_ASN1_TYPE_OID, kesta_asn1_oid_new(kSha256));
    Value sha256(KESTA_ASN1_TYPE_X509ALGOID,
                 kesta_x509algoid_new(oid.as<kesta_asn1_oid>(), KESTA_ASN1_TYPE_NULL, nullptr));
    Value oaep256(KESTA_ASN1_TYPE_PKCS1RSAESOAEPPRARAMS,
                  kesta_pkcs1rsaesoaepprarams_new(sha256.as<kesta_x509algoid>(), nullptr, nullptr));
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_PKCS1RSAESOAEPPRARAMS, oaep256.get())),
              "3011a00f300d06096086480165030402010500");
}

TEST(Pkcs1, ParameterTagsInOrderAndLengthsExact)
{
    const std::string sha256 = "300d06096086480165030402010500";
    struct Case {
        int32_t type;
        std::string hex;
        int32_t code;
    } cases[] = {
        {KESTA_ASN1_TYPE_PKCS1RSASSAPSSPRARAMS, "3016a109300706052b0e03021aa009300706052b0e03021a", KESTA_ASN1_ERR_INCORRECT_ITEM},
        {KESTA_ASN1_TYPE_PKCS1RSASSAPSSPRARAMS, "3005a403020101", KESTA_ASN1_ERR_INCORRECT_ITEM},
        {KESTA_ASN1_TYPE_PKCS1RSAESOAEPPRARAMS, "3011a30f" + sha256, KESTA_ASN1_ERR_INCORRECT_ITEM},
        {KESTA_ASN1_TYPE_PKCS1RSAESOAEPPRARAMS, "3022a00f" + sha256 + "a00f" + sha256, KESTA_ASN1_ERR_INCORRECT_ITEM},
        {KESTA_ASN1_TYPE_PKCS1RSAESOAEPPRARAMS, "3012a010" + sha256 + "00", KESTA_ASN1_ERR_INCORRECT_LENGTH},
        {KESTA_ASN1_TYPE_PKCS1RSAESOAEPPRARAMS, "3111a00f" + sha256, KESTA_ASN1_ERR_INCORRECT_ITEM},
    };
    for (const Case &c : cases) {
        Errors e;
        Decoded d = decode(c.type, from_hex(c.hex), e);
        EXPECT_NE(d.rc, 1) << c.hex;
        EXPECT_TRUE(e.has(c.code)) << c.hex << " first " << std::hex << e.first();
    }
    // Indefinite lengths outside and inside decode to the definite form's value.
    Decoded d = decode(KESTA_ASN1_TYPE_PKCS1RSAESOAEPPRARAMS, from_hex("3080a080" + sha256 + "00000000"));
    ASSERT_EQ(d.rc, 1);
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_PKCS1RSAESOAEPPRARAMS, d.value.get())), "3011a00f" + sha256);
    Decoded p = decode(KESTA_ASN1_TYPE_PKCS1RSASSAPSSPRARAMS, from_hex("3080a28002012000000000"));
    ASSERT_EQ(p.rc, 1);
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_PKCS1RSASSAPSSPRARAMS, p.value.get())), "3005a203020120");
}
