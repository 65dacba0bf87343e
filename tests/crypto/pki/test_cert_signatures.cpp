// Signature verification of certificates and CRLs: certificates signed by
// the openssl tool with RSA (PKCS #1 v1.5 with each digest, and PSS with
// rsaEncryption and RSASSA-PSS keys), DSA, ECDSA and SM2 (Z over the
// GM/T 0009 default identifier) verify, and altered ones do not. The
// verifier's error codes are checked on the library's own internal copy
// (compiled into this program), since they surface only through the path
// validator.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>

#include "cert_test.h"
#include "pki/certpath_internal.h"

using namespace cert_test;
namespace kc = kesta::cert;

namespace {

// A self-signed certificate of a key made from DSA parameters.
Bytes dsa_cert()
{
    std::string base = kesta_test::temp_dir() + "/dsa";
    kesta_test::run_ok({"openssl", "genpkey", "-quiet", "-genparam", "-algorithm", "DSA", "-pkeyopt", "dsa_paramgen_bits:2048",
                        "-out", base + ".param"});
    kesta_test::run_ok({"openssl", "genpkey", "-paramfile", base + ".param", "-out", base + ".key"});
    kesta_test::run_ok({"openssl", "req", "-x509", "-new", "-key", base + ".key", "-subj", "/CN=dsa", "-days", "30",
                        "-sha256", "-outform", "DER", "-out", base + ".der"});
    return kesta_test::read_file(base + ".der");
}

struct Signed {
    const char *label;
    std::string signature_oid;
    Bytes der;
};

const std::vector<Signed> &signed_certs()
{
    static std::vector<Signed> certs = [] {
        const std::string rsa = "-algorithm RSA -pkeyopt rsa_keygen_bits:2048";
        const std::string pss_key = "-algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048 -pkeyopt rsa_pss_keygen_md:sha256 "
                                    "-pkeyopt rsa_pss_keygen_mgf1_md:sha256 -pkeyopt rsa_pss_keygen_saltlen:32";
        std::vector<Signed> v;
        v.push_back({"rsa-md5", "1.2.840.113549.1.1.4", openssl_cert(rsa, "/CN=rsa", {"-md5"})});
        v.push_back({"rsa-sha1", "1.2.840.113549.1.1.5", openssl_cert(rsa, "/CN=rsa", {"-sha1"})});
        v.push_back({"rsa-sha224", "1.2.840.113549.1.1.14", openssl_cert(rsa, "/CN=rsa", {"-sha224"})});
        v.push_back({"rsa-sha256", "1.2.840.113549.1.1.11", openssl_cert(rsa, "/CN=rsa", {"-sha256"})});
        v.push_back({"rsa-sha384", "1.2.840.113549.1.1.12", openssl_cert(rsa, "/CN=rsa", {"-sha384"})});
        v.push_back({"rsa-sha512", "1.2.840.113549.1.1.13", openssl_cert(rsa, "/CN=rsa", {"-sha512"})});
        v.push_back({"rsa-pss-sha256", "1.2.840.113549.1.1.10",
                     openssl_cert(rsa, "/CN=pss",
                                  {"-sha256", "-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:32"})});
        v.push_back({"rsa-pss-sha512", "1.2.840.113549.1.1.10",
                     openssl_cert(rsa, "/CN=pss",
                                  {"-sha512", "-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:64"})});
        v.push_back({"rsassa-pss-key", "1.2.840.113549.1.1.10", openssl_cert(pss_key, "/CN=psskey", {"-sha256"})});
        v.push_back({"dsa-sha256", "2.16.840.1.101.3.4.3.2", dsa_cert()});
        v.push_back({"ecdsa-p256-sha256", "1.2.840.10045.4.3.2",
                     openssl_cert("-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "/CN=ec", {"-sha256"})});
        v.push_back({"ecdsa-p256-sha1", "1.2.840.10045.4.1",
                     openssl_cert("-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "/CN=ec", {"-sha1"})});
        v.push_back({"ecdsa-p384-sha384", "1.2.840.10045.4.3.3",
                     openssl_cert("-algorithm EC -pkeyopt ec_paramgen_curve:P-384", "/CN=ec", {"-sha384"})});
        v.push_back({"ecdsa-p521-sha512", "1.2.840.10045.4.3.4",
                     openssl_cert("-algorithm EC -pkeyopt ec_paramgen_curve:P-521", "/CN=ec", {"-sha512"})});
        v.push_back({"sm2-sm3", "1.2.156.10197.1.501",
                     openssl_cert("-algorithm SM2", "/CN=sm2", {"-sm3", "-sigopt", "distid:1234567812345678"})});
        return v;
    }();
    return certs;
}

// The octets of the certificate's signature BIT STRING start here.
size_t signature_offset(const Bytes &der)
{
    const unsigned char *p = der.data();
    X509 *x = d2i_X509(nullptr, &p, long(der.size()));
    const ASN1_BIT_STRING *sig = nullptr;
    X509_get0_signature(&sig, nullptr, x);
    size_t offset = der.size() - size_t(sig->length);
    X509_free(x);
    return offset;
}

Alg alg_from(const Bytes &der)
{
    void *value = nullptr;
    kesta_asn1_mem_decode(der.data(), int32_t(der.size()), KESTA_ASN1_TYPE_X509ALGOID, &value);
    Alg alg(kesta_cert_algorithmid_new(static_cast<kesta_x509algoid *>(value)));
    kesta_asn1_value_free(KESTA_ASN1_TYPE_X509ALGOID, value);
    return alg;
}

} // namespace

TEST(CertSignatures, OpensslSignedCertificatesVerify)
{
    for (const Signed &s : signed_certs()) {
        Cert cert = cert_from(s.der);
        ASSERT_NE(cert, nullptr) << s.label;
        Text oid(kesta_cert_algorithmid_getoid(Alg(kesta_cert_getsignalgorithm(cert.get())).get()));
        EXPECT_EQ(text(oid), s.signature_oid) << s.label;
        EXPECT_EQ(KestaPKICertVerifySelfSignCertSignature(cert.get()), 1) << s.label;

        // A changed signature octet, and a changed subject octet.
        Bytes bad_sig = s.der;
        bad_sig[signature_offset(bad_sig) + 8] ^= 0x01;
        Cert c1 = cert_from(bad_sig);
        EXPECT_EQ(KestaPKICertVerifySelfSignCertSignature(c1.get()), 0) << s.label;
        Bytes bad_tbs = s.der;
        // The subject's commonName (OID 2.5.4.3, the last in the TBS): the
        // case of its first letter, after the OID and the string header.
        const Bytes cn_oid = {0x55, 0x04, 0x03};
        auto end = bad_tbs.begin() + long(signature_offset(bad_tbs));
        auto at = std::find_end(bad_tbs.begin(), end, cn_oid.begin(), cn_oid.end());
        ASSERT_NE(at, end);
        at[5] ^= 0x20;
        Cert c2 = cert_from(bad_tbs);
        ASSERT_NE(c2, nullptr) << s.label;
        EXPECT_EQ(KestaPKICertVerifySelfSignCertSignature(c2.get()), 0) << s.label;
    }
    EXPECT_EQ(KestaPKICertVerifySelfSignCertSignature(nullptr), 0);
}

// Z is computed over the GM/T 0009 default identifier: a certificate signed
// with another identifier, or with none (OpenSSL's default), fails.
TEST(CertSignatures, Sm2UsesTheDefaultIdentifier)
{
    for (const char *id : {"distid:ALICE123@YAHOO.COM", "distid:"}) {
        Bytes der = openssl_cert("-algorithm SM2", "/CN=sm2", {"-sm3", "-sigopt", id});
        Cert cert = cert_from(der);
        ASSERT_NE(cert, nullptr);
        EXPECT_EQ(KestaPKICertVerifySelfSignCertSignature(cert.get()), 0) << id;
    }
}

TEST(CertSignatures, InnerAndOuterAlgorithmsMustAgree)
{
    const Signed &s = signed_certs()[3]; // rsa-sha256
    Bytes der = s.der;
    // sha256WithRSAEncryption appears first inside the TBS: make it SHA-384.
    const Bytes oid = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
    auto at = std::search(der.begin(), der.end(), oid.begin(), oid.end());
    ASSERT_NE(at, der.end());
    at[8] = 0x0C;
    Cert cert = cert_from(der);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(KestaPKICertVerifySelfSignCertSignature(cert.get()), 0);
}

// The verifier's codes: -2 missing data, -3 PSS without parameters, -5 an
// unknown algorithm, -6 a key of another kind, -7 a bad signature, -8 PSS
// parameters the key does not allow.
TEST(CertSignatures, VerifierCodes)
{
    Cert rsa = cert_from(signed_certs()[3].der);
    Cert pss_key = cert_from(signed_certs()[8].der);
    Cert ec = cert_from(signed_certs()[10].der);
    kc::WorkingKey key;
    ASSERT_EQ(kc::load_anchor_key(key, rsa.get()), 0);
    EXPECT_EQ(key.kind, 1);
    const unsigned char tbs[] = {1, 2, 3};
    const unsigned char sig[256] = {1};
    struct Case {
        Bytes alg;
        int32_t code;
    } cases[] = {
        {{0x30, 0x05, 0x06, 0x03, 0x2A, 0x03, 0x04}, -5},                                           // 1.2.3.4
        {{0x30, 0x0A, 0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02}, -6},             // ECDSA
        {{0x30, 0x0B, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0A}, -3},       // PSS, no params
        {{0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B, 0x05, 0x00}, -7}, // RSA SHA-256
    };
    for (const Case &c : cases) {
        Alg alg = alg_from(c.alg);
        ASSERT_NE(alg, nullptr);
        EXPECT_EQ(kc::verify_signature(key, alg.get(), tbs, 3, sig, 256), c.code) << to_hex(c.alg);
    }
    EXPECT_EQ(kc::verify_signature(key, nullptr, tbs, 3, sig, 256), -2);

    // The RSASSA-PSS key (SHA-256, MGF1 SHA-256, salt 32) refuses PSS with
    // the default parameters (SHA-1).
    ASSERT_EQ(kc::load_anchor_key(key, pss_key.get()), 0);
    EXPECT_EQ(key.kind, 6);
    Alg pss_default = alg_from({0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0A, 0x30, 0x00});
    EXPECT_EQ(kc::verify_signature(key, pss_default.get(), tbs, 3, sig, 256), -8);

    // An EC key with an RSA algorithm; EC keys as a later certificate.
    ASSERT_EQ(kc::load_cert_key(key, ec.get()), 0);
    EXPECT_EQ(key.kind, 4);
    Alg rsa_alg = alg_from({0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B, 0x05, 0x00});
    EXPECT_EQ(kc::verify_signature(key, rsa_alg.get(), tbs, 3, sig, 256), -6);
}

// A DSA certificate without parameters takes them from the previous DSA key.
TEST(CertSignatures, DsaParametersAreInherited)
{
    Cert dsa = cert_from(signed_certs()[9].der);
    Cert rsa = cert_from(signed_certs()[3].der);
    kc::WorkingKey key;
    ASSERT_EQ(kc::load_anchor_key(key, dsa.get()), 0);
    EXPECT_EQ(key.kind, 2);
    ASSERT_EQ(kc::load_cert_key(key, dsa.get()), 0);
    ASSERT_EQ(kc::load_cert_key(key, rsa.get()), 0);
    EXPECT_EQ(key.kind, 1);
}

// CRL signatures verify with the issuer's key through the same verifier.
TEST(CertSignatures, CrlSignature)
{
    std::string dir = kesta_test::temp_dir() + "/crl-sig";
    kesta_test::run_ok({"sh", std::string(KESTA_SOURCE_DIR) + "/tests/crypto/pki/make_ca_crls.sh", dir});
    Cert ca = cert_from(kesta_test::read_file(dir + "/ca.der"));
    Bytes der = kesta_test::read_file(dir + "/ca.crl");
    KESTA_PKI_CRL *crl = kesta_crl_new(der.data(), int32_t(der.size()), nullptr);
    ASSERT_NE(crl, nullptr);
    kc::WorkingKey key;
    ASSERT_EQ(kc::load_anchor_key(key, ca.get()), 0);
    Alg alg(kesta_crl_getsignalgorithm(crl));
    Blob tbs(kesta_crl_gettbs(crl)), sig(kesta_crl_getsignvalue(crl));
    EXPECT_EQ(kc::verify_signature(key, alg.get(), tbs->data, tbs->length, sig->data, sig->length), 0);
    tbs->data[tbs->length - 1] ^= 1;
    EXPECT_EQ(kc::verify_signature(key, alg.get(), tbs->data, tbs->length, sig->data, sig->length), -7);
    kesta_crl_free(crl);
}
