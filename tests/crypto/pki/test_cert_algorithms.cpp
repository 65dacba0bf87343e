// Algorithm parameters in the engine's numbers and the public keys of
// certificates as the engine's RSA, DSA and EC keys, checked against the
// numbers the openssl tool prints for the same keys.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>

#include "cert_test.h"

using namespace cert_test;
using asn1_test::openssl_genconf;

namespace {

// The hex of one of libcrypto's BIGNUM parameters of the certificate's key.
std::string key_param(const Bytes &der, const char *name)
{
    // Parses the certificate with libcrypto, apart from the engine, so the two readings of the
    // same DER can be compared; the key from X509_get0_pubkey stays owned by x and is released
    // with it.
    const unsigned char *p = der.data();
    X509 *x = d2i_X509(nullptr, &p, long(der.size()));
    EVP_PKEY *key = X509_get0_pubkey(x);
    BIGNUM *bn = nullptr;
    // name is one of the OSSL_PKEY_PARAM_* names, such as the RSA modulus or the FFC p, q and g;
    // BN_bn2hex gives upper-case hex, which is why big_hex upper-cases its own result.
    EVP_PKEY_get_bn_param(key, name, &bn);
    char *hex = BN_bn2hex(bn);
    std::string out = hex;
    OPENSSL_free(hex);
    BN_free(bn);
    X509_free(x);
    return out;
}

// Hex of an engine big integer's unsigned bytes, in the same upper-case form as key_param so
// EXPECT_EQ can compare them; the byte buffer comes from the engine and goes back through
// kesta_free.
std::string big_hex(const kesta_biginteger *b)
{
    unsigned char *bytes = nullptr;
    int32_t n = 0;
    kesta_biginteger_unsigned_getdata(b, &bytes, &n);
    std::string out = to_hex(Bytes(bytes, bytes + n));
    kesta_free(bytes);
    for (auto &c : out) c = char(std::toupper(c));
    return out;
}

// Turns genconf text into a DER AlgorithmIdentifier with openssl, decodes it through the engine's
// ASN.1 layer and wraps it as the algorithm-id object the parameter decoders take; the decoded
// value is released here and only the wrapper, owned by Alg, is returned.
Alg alg_of(const std::string &conf)
{
    Bytes der = openssl_genconf(conf);
    void *value = nullptr;
    kesta_asn1_mem_decode(der.data(), int32_t(der.size()), KESTA_ASN1_TYPE_X509ALGOID, &value);
    Alg alg(kesta_cert_algorithmid_new(static_cast<kesta_x509algoid *>(value)));
    kesta_asn1_value_free(KESTA_ASN1_TYPE_X509ALGOID, value);
    return alg;
}

// RSAES-OAEP or RSASSA-PSS parameters: hash OID, MGF1 hash OID, then
// extra members in genconf syntax.
std::string params(const char *scheme, const char *hash, const char *mgf_hash, const std::string &extra = "")
{
    // Builds SEQUENCE { scheme OID, SEQUENCE { [0] hash AlgorithmIdentifier, [1] MGF1
    // AlgorithmIdentifier whose parameter names mgf_hash, extra } }. extra lands after the [1]
    // line and before the [h] section, so it must end with a newline and may open sections of its
    // own; for example "s=EXPLICIT:2,INTEGER:32\n" adds a [2] salt length of 32.
    return std::string("asn1=SEQUENCE:alg\n[alg]\noid=OID:") + scheme + "\np=SEQUENCE:p\n[p]\n" +
           "h=EXPLICIT:0,SEQUENCE:h\nm=EXPLICIT:1,SEQUENCE:m\n" + extra + "[h]\noid=OID:" + hash +
           "\n[m]\noid=OID:1.2.840.113549.1.1.8\nh=SEQUENCE:mh\n[mh]\noid=OID:" + mgf_hash + "\n";
}

} // namespace

TEST(CertAlgorithms, RsaKeysMatchLibcrypto)
{
    // The key is generated by openssl and put in a self-signed certificate, so the engine and
    // libcrypto read the same DER.
    Bytes der = openssl_cert("-algorithm RSA -pkeyopt rsa_keygen_bits:2048", "/CN=rsa");
    Cert cert = cert_from(der);
    Key key(kesta_cert_getpubkey(cert.get()));
    kesta_crypto_rsakey *rsa = kesta_cert_pubkey_torsapubkey(key.get());
    ASSERT_NE(rsa, nullptr);
    Big n(kesta_crypto_rsakey_getmodulus(rsa)), e(kesta_crypto_rsakey_getpubexp(rsa));
    // The modulus must agree digit for digit with libcrypto's; the exponent is pinned to openssl's
    // default 65537, whose three bytes give "010001".
    EXPECT_EQ(big_hex(n.get()), key_param(der, OSSL_PKEY_PARAM_RSA_N));
    EXPECT_EQ(big_hex(e.get()), "010001");
    // dup hands back the same object, so the engine counts references; the two frees release the
    // duplicate's reference and the original one.
    EXPECT_EQ(kesta_crypto_rsakey_dup(rsa), rsa);
    kesta_crypto_rsakey_free(rsa);
    kesta_crypto_rsakey_free(rsa);
    Alg alg(kesta_cert_getpubkeyalgorithm(cert.get()));
    // An RSA key's AlgorithmIdentifier carries an explicit NULL parameter, kept by the engine as
    // its DER, the two bytes 05 00.
    EXPECT_NE(kesta_cert_algorithmid_hasnullparam(alg.get()), 0);
    EXPECT_EQ(hex(Blob(kesta_cert_algorithmid_getparamsencode(alg.get()))), "0500");

    // Trailing octets after the RSAPublicKey, or unused bits, refuse the key.
    Blob bytes(kesta_cert_pubkey_getencode(key.get()));
    // The same encoding plus one zero octet after the RSAPublicKey, wrapped in a hand-built
    // kesta_cert_pubkey.
    Bytes longer(bytes->data, bytes->data + bytes->length);
    longer.push_back(0);
    kesta_cert_pubkey trailing{longer.data(), int32_t(longer.size()), 0, 1, nullptr};
    EXPECT_EQ(kesta_cert_pubkey_torsapubkey(&trailing), nullptr);
    // Unchanged bytes; only the third member differs from a valid key, so the refusal comes from
    // that member alone.
    kesta_cert_pubkey unused{bytes->data, bytes->length, 1, 1, nullptr};
    EXPECT_EQ(kesta_cert_pubkey_torsapubkey(&unused), nullptr);
}

TEST(CertAlgorithms, DsaKeysAndDomainParametersMatchLibcrypto)
{
    std::string base = kesta_test::temp_dir() + "/dsa";
    // Domain parameters come first, with a 2048-bit p and a 256-bit q, written to a file that the
    // key generation in openssl_cert reads through -paramfile.
    kesta_test::run_ok({"openssl", "genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt", "dsa_paramgen_bits:2048",
                        "-pkeyopt", "dsa_paramgen_q_bits:256", "-out", base + ".param"});
    Bytes der = openssl_cert("-paramfile " + base + ".param", "/CN=dsa");
    Cert cert = cert_from(der);
    Key key(kesta_cert_getpubkey(cert.get()));
    // For DSA the key bits yield only the public value y; p, q and g are read from the algorithm's
    // parameters instead.
    Big y(kesta_cert_pubkey_todsapubkey(key.get()));
    ASSERT_TRUE(y);
    EXPECT_EQ(big_hex(y.get()), key_param(der, OSSL_PKEY_PARAM_PUB_KEY));
    Alg alg(kesta_cert_getpubkeyalgorithm(cert.get()));
    kesta_cert_dssparams *dss = kesta_cert_algorithmid_getdssparams(alg.get());
    ASSERT_NE(dss, nullptr);
    Big p(kesta_cert_dssparams_getp(dss)), q(kesta_cert_dssparams_getq(dss)), g(kesta_cert_dssparams_getg(dss));
    EXPECT_EQ(big_hex(p.get()), key_param(der, OSSL_PKEY_PARAM_FFC_P));
    EXPECT_EQ(big_hex(q.get()), key_param(der, OSSL_PKEY_PARAM_FFC_Q));
    EXPECT_EQ(big_hex(g.get()), key_param(der, OSSL_PKEY_PARAM_FFC_G));
    kesta_cert_dssparams_free(dss);
    // The engine takes the key made of the four numbers.
    kesta_crypto_dsakey *engine = kesta_crypto_dsakey_new(p.get(), q.get(), g.get(), y.get());
    // A non-NULL key shows the engine takes the four numbers read from the certificate as one DSA
    // key.
    EXPECT_NE(engine, nullptr);
    kesta_crypto_dsakey_free(engine);
}

TEST(CertAlgorithms, NamedCurveKeysOnlyAndUncompressedPointsOnly)
{
    // One generated key per case; curve is the name the engine must report.
    struct Case {
        std::string keyopts;
        const char *curve; // NULL: refused
    };
    // The last case writes the curve's full parameters instead of naming it, so only that key must
    // give NULL.
    const Case cases[] = {
        {"-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "secp256r1"},
        {"-algorithm EC -pkeyopt ec_paramgen_curve:P-384", "secp384r1"},
        {"-algorithm EC -pkeyopt ec_paramgen_curve:secp256k1", "secp256k1"},
        {"-algorithm SM2", "SM2"},
        {"-algorithm EC -pkeyopt ec_paramgen_curve:P-256 -pkeyopt ec_param_enc:explicit", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keyopts);
        Bytes der = openssl_cert(c.keyopts, "/CN=ec");
        Cert cert = cert_from(der);
        ASSERT_TRUE(cert);
        Key key(kesta_cert_getpubkey(cert.get()));
        Alg alg(kesta_cert_getpubkeyalgorithm(cert.get()));
        // The curve comes from the algorithm's parameters and the point from the key bits, so both
        // objects are passed.
        kesta_ecc_pubkey *ec = kesta_cert_pubkey_toeccpubkey(alg.get(), key.get());
        if (!c.curve) {
            EXPECT_EQ(ec, nullptr);
            continue;
        }
        ASSERT_NE(ec, nullptr);
        Text name(kesta_ecc_domainparameters_getname(kesta_ecc_getdomainparametersfrompubkey(ec)));
        EXPECT_EQ(text(name), c.curve);
        kesta_ecc_point *point = kesta_ecc_getpubkeypoint(ec);
        // Only the x coordinate is checked against libcrypto's value.
        EXPECT_EQ(big_hex(point->x), key_param(der, OSSL_PKEY_PARAM_EC_PUB_X));
        kesta_ecc_freepoint(point);
        kesta_ecc_freepubkey(ec);
        // Without the algorithm the curve is unknown, so even valid key bits give NULL.
        EXPECT_EQ(kesta_cert_pubkey_toeccpubkey(nullptr, key.get()), nullptr);
    }
    // A compressed point (the key written with -conv_form compressed).
    std::string base = kesta_test::temp_dir() + "/compressed";
    kesta_test::run_ok({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                        base + ".key"});
    // openssl ec rewrites the same P-256 key with its point compressed, and the certificate made
    // from it carries that form.
    kesta_test::run_ok({"openssl", "ec", "-in", base + ".key", "-conv_form", "compressed", "-out", base + "2.key"});
    kesta_test::run_ok({"openssl", "req", "-x509", "-new", "-key", base + "2.key", "-subj", "/CN=c", "-outform", "DER",
                        "-out", base + ".der"});
    Cert cert = cert_from(kesta_test::read_file(base + ".der"));
    ASSERT_TRUE(cert);
    Key key(kesta_cert_getpubkey(cert.get()));
    Alg alg(kesta_cert_getpubkeyalgorithm(cert.get()));
    // A compressed P-256 point is one prefix byte plus the 32-byte x, 33 in all against 65
    // uncompressed, which shows the certificate really holds the compressed form before its
    // refusal is checked.
    EXPECT_EQ(key->length, 33);
    EXPECT_EQ(kesta_cert_pubkey_toeccpubkey(alg.get(), key.get()), nullptr);
}

TEST(CertAlgorithms, OaepAndPssParametersInTheEngineNumbers)
{
    const char *sha1 = "1.3.14.3.2.26", *sha256 = "2.16.840.1.101.3.4.2.1", *sm3 = "1.2.156.10197.1.401",
               *md5 = "1.2.840.113549.2.5", *oaep = "1.2.840.113549.1.1.7", *pss = "1.2.840.113549.1.1.10";
    Alg o1 = alg_of(params(oaep, sha256, sha1));
    kesta_pki_oaep_param *p = kesta_cert_algorithmid_getoaepparams(o1.get());
    ASSERT_NE(p, nullptr);
    // The engine reports hashes as its own numbers; these pin the numbers it gives for the OIDs
    // passed in.
    EXPECT_EQ(p->hash, 1280);
    EXPECT_EQ(p->mgf1, 1);
    // Without a [2] member there is no label, reported as NULL and length 0.
    EXPECT_EQ(p->label, nullptr);
    EXPECT_EQ(p->label_length, 0);
    kesta_free(p);

    // Here [2] is pSource: the pSpecified OID with the two-byte label AA BB.
    Alg o2 = alg_of(params(oaep, sm3, sha256, "l=EXPLICIT:2,SEQUENCE:l\n[l]\noid=OID:1.2.840.113549.1.1.9\nv=FORMAT:HEX,OCTETSTRING:AABB\n"));
    p = kesta_cert_algorithmid_getoaepparams(o2.get());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->hash, 2048);
    EXPECT_EQ(p->mgf1, 3);
    ASSERT_EQ(p->label_length, 2);
    EXPECT_EQ(to_hex(Bytes(p->label, p->label + 2)), "aabb");
    // The label is an engine allocation apart from the record, so both are freed.
    kesta_free(const_cast<unsigned char *>(p->label));
    kesta_free(p);

    // A pSource other than pSpecified, an MGF1 hash outside SHA, SM3 or MD5
    // for PSS, and a trailer field other than 1 refuse the record.
    Alg bad_source = alg_of(params(oaep, sha1, sha1, "l=EXPLICIT:2,SEQUENCE:l\n[l]\noid=OID:1.2.3.4\nv=FORMAT:HEX,OCTETSTRING:00\n"));
    EXPECT_EQ(kesta_cert_algorithmid_getoaepparams(bad_source.get()), nullptr);
    // MD5 as the MGF1 hash is refused for OAEP as well.
    Alg bad_mgf = alg_of(params(oaep, sha1, md5));
    EXPECT_EQ(kesta_cert_algorithmid_getoaepparams(bad_mgf.get()), nullptr);

    // A [2] salt length of 32 must come back as 32.
    Alg ps = alg_of(params(pss, sha256, sha256, "s=EXPLICIT:2,INTEGER:32\n"));
    kesta_pki_pss_param *q = kesta_cert_algorithmid_getpssparams(ps.get());
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->hash, 1280);
    EXPECT_EQ(q->mgf1, 3);
    EXPECT_EQ(q->salt_length, 32);
    kesta_free(q);
    // SM3 and MD5 as the PSS message hash are refused even with a SHA-1 MGF1.
    for (const char *refused : {sm3, md5}) {
        Alg a = alg_of(params(pss, refused, sha1));
        EXPECT_EQ(kesta_cert_algorithmid_getpssparams(a.get()), nullptr) << refused;
    }
    // [3] is the trailer field, here set to 2.
    Alg trailer = alg_of(params(pss, sha1, sha1, "t=EXPLICIT:3,INTEGER:2\n"));
    EXPECT_EQ(kesta_cert_algorithmid_getpssparams(trailer.get()), nullptr);

    // The PSS parameters openssl writes into a certificate.
    Bytes der = openssl_cert("-algorithm RSA -pkeyopt rsa_keygen_bits:2048", "/CN=pss",
                             {"-sha384", "-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:20"});
    Cert cert = cert_from(der);
    Alg sig(kesta_cert_getsignalgorithm(cert.get()));
    q = kesta_cert_algorithmid_getpssparams(sig.get());
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->hash, 1536);
    EXPECT_EQ(q->mgf1, 4);
    EXPECT_EQ(q->salt_length, 20);
    kesta_free(q);

    // Without parameters every decoder gives NULL.
    Alg bare = alg_of("asn1=SEQUENCE:a\n[a]\noid=OID:1.2.840.10045.4.3.2\n");
    EXPECT_EQ(kesta_cert_algorithmid_hasparams(bare.get()), 0);
    EXPECT_EQ(kesta_cert_algorithmid_getparamsencode(bare.get()), nullptr);
    EXPECT_EQ(kesta_cert_algorithmid_getdssparams(bare.get()), nullptr);
    EXPECT_EQ(kesta_cert_algorithmid_getoaepparams(bare.get()), nullptr);
    EXPECT_EQ(kesta_cert_algorithmid_getpssparams(bare.get()), nullptr);
}

TEST(CertAlgorithms, AttributesAndDigestInfos)
{
    Bytes attrs = openssl_genconf(
        "asn1=SET:s\n[s]\na=SEQUENCE:a\n[a]\nt=OID:2.5.4.3\nv=SET:v\n[v]\nx=UTF8:x\ny=UTF8:yy\n");
    void *value = nullptr;
    ASSERT_GT(kesta_asn1_mem_decode(attrs.data(), int32_t(attrs.size()), KESTA_ASN1_TYPE_PKCS10ATTRIBUTES, &value), 0);
    Owned<kesta_cert_attributes, kesta_cert_attributes_free> list(kesta_cert_attributes_new(static_cast<kesta_asn1_list *>(value)));
    // The decoded list is released right after the attribute list is built from it.
    kesta_asn1_value_free(KESTA_ASN1_TYPE_PKCS10ATTRIBUTES, value);
    ASSERT_EQ(kesta_cert_attributes_getitemcount(list.get()), 1);
    Owned<kesta_cert_attribute, kesta_cert_attribute_free> attr(kesta_cert_attributes_getitem(list.get(), 0));
    EXPECT_EQ(text(Text(kesta_cert_attribute_gettype(attr.get()))), "2.5.4.3");
    ASSERT_EQ(kesta_cert_attribute_getvaluescount(attr.get()), 2);
    // Each value comes back as its full DER: tag 0c (UTF8String), length 01, then 78, the byte of
    // "x".
    EXPECT_EQ(hex(Blob(kesta_cert_attribute_getvalue(attr.get(), 0))), "0c0178");
    // An index below 0 or at the value count gives NULL.
    EXPECT_EQ(kesta_cert_attribute_getvalue(attr.get(), -1), nullptr);
    EXPECT_EQ(kesta_cert_attribute_getvalue(attr.get(), 2), nullptr);
}
