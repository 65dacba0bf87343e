// The "PKCS#11" key provider's entries over SoftHSM2: keys by CKA_ID and by
// public key, RSA PKCS #1 v1.5 over the library's digests, DSA and ECDSA,
// decryption, key generation, wrong PINs, and the module registry (one
// initialisation per process, finalised only when ours). Every signature
// and decryption is checked with the openssl tool.
#include "softhsm_fixture.h"

#include "crypto/devices/providers.h"
#include "drivers/malformed_answers.h"

#include <kesta/cert.h>

#include <cctype>
#include <cstring>
#include <thread>

using kesta_test::Bytes;
using namespace softhsm;

namespace {

const kesta_provider_methods &fn() { return kesta::providers::Pkcs11ProviderMethods(); }

kesta_provider_param by_id(const char *hex, const char *pin = kPin, const char *module = kModule)
{
    return {module, hex, pin, nullptr, 2, KESTA_PRIVKEY_KIND_BY_NAME | KESTA_PRIVKEY_ATTR_NEEDS_PASSWORD};
}

void *open_key(const kesta_provider_param &param) { return fn().getHandle(&param); }

// Streaming signature through signInit, signUpdate and signFinal (length
// query first, as callers do).
Bytes sign_stream(void *h, int32_t id, const Bytes &data)
{
    EXPECT_EQ(fn().signInit(h, id), 1) << id;
    EXPECT_EQ(fn().signUpdate(h, data.data(), int32_t(data.size() / 2)), 1);
    EXPECT_EQ(fn().signUpdate(h, data.data() + data.size() / 2, int32_t(data.size() - data.size() / 2)), 1);
    int32_t n = 0;
    EXPECT_EQ(fn().signFinal(h, nullptr, nullptr, &n), 1);
    EXPECT_EQ(n, 16384);
    Bytes sig(static_cast<size_t>(n));
    if (fn().signFinal(h, nullptr, sig.data(), &n) != 1) return {};
    sig.resize(size_t(n));
    return sig;
}

Bytes sign_hash(void *h, int32_t id, const Bytes &hash)
{
    int32_t n = 0;
    EXPECT_EQ(fn().signHash(h, id, nullptr, hash.data(), int32_t(hash.size()), nullptr, &n), 1);
    Bytes sig(static_cast<size_t>(n));
    if (fn().signHash(h, id, nullptr, hash.data(), int32_t(hash.size()), sig.data(), &n) != 1) return {};
    sig.resize(size_t(n));
    return sig;
}

const Bytes kData = {'s', 'i', 'g', 'n', ' ', 'm', 'e', ' ', 'p', 'l', 'e', 'a', 's', 'e'};

class Pkcs11Provider : public ::testing::Test {
protected:
    // One token for every suite of the program.
    static void SetUpTestSuite()
    {
        static bool made = false;
        if (!made) make_token();
        made = true;
    }
    void SetUp() override { ASSERT_EQ(fn().init(), 1); }
};

}  // namespace

// Ids 1-13: the token signs with CKM_RSA_PKCS what the library hashed. The
// DigestInfo ids verify with openssl's own DigestInfo; the bare ids open to
// exactly the digest (13: MD5 then SHA-1 of the same data).
TEST_F(Pkcs11Provider, RsaByIdSignsEveryDigest)
{
    void *h = open_key(by_id("01"));
    ASSERT_NE(h, nullptr);
    struct Case {
        int32_t id;
        const char *hash;
    } cases[] = {{1, "md5"},     {2, "md5"},     {3, "sha1"},    {4, "sha1"},    {5, "sha224"},
                 {6, "sha224"},  {7, "sha256"},  {8, "sha256"},  {9, "sha384"},  {10, "sha384"},
                 {11, "sha512"}, {12, "sha512"}, {13, nullptr}};
    std::string pub = file("rsa.pub.pem");
    for (const Case &c : cases) {
        Bytes sig = sign_stream(h, c.id, kData);
        ASSERT_EQ(sig.size(), 256u) << c.id;
        if (c.id == 13) {
            Bytes both = openssl_digest("md5", kData), sha1 = openssl_digest("sha1", kData);
            both.insert(both.end(), sha1.begin(), sha1.end());
            EXPECT_EQ(openssl_recover(pub, sig), both);
        } else if (c.id % 2) {
            EXPECT_EQ(openssl_verify(pub, "PEM", openssl_digest(c.hash, kData), c.hash, sig), 0) << c.id;
        } else {
            EXPECT_EQ(openssl_recover(pub, sig), openssl_digest(c.hash, kData)) << c.id;
        }
    }
    // The caller's digest: the same signature as the streaming one.
    Bytes digest = openssl_digest("sha256", kData);
    EXPECT_EQ(sign_hash(h, 7, digest), sign_stream(h, 7, kData));
    int32_t n = 256;
    Bytes out(256);
    EXPECT_EQ(fn().signHash(h, 7, nullptr, digest.data(), 31, out.data(), &n), 0);  // wrong length
    EXPECT_EQ(fn().signHash(h, 18, nullptr, digest.data(), 32, out.data(), &n), 0); // PSS is not offered
    // A buffer one byte short fails and the key signs normally afterwards.
    ASSERT_EQ(fn().signInit(h, 7), 1);
    ASSERT_EQ(fn().signUpdate(h, kData.data(), int32_t(kData.size())), 1);
    n = 255;
    EXPECT_EQ(fn().signFinal(h, nullptr, out.data(), &n), 0);
    n = 256;
    EXPECT_EQ(fn().signFinal(h, nullptr, out.data(), &n), 1);
    EXPECT_EQ(openssl_verify(pub, "PEM", digest, "sha256", out), 0);
    fn().freeHandle(h);
}

// PKCS #1 v1.5 decryption of what openssl encrypted; OAEP is not offered.
TEST_F(Pkcs11Provider, RsaDecryptsOpensslCiphertext)
{
    void *h = open_key(by_id("01"));
    ASSERT_NE(h, nullptr);
    Bytes message = {'s', 'e', 'c', 'r', 'e', 't', 0, 1, 2};
    Bytes cipher = openssl_encrypt(file("rsa.pub.pem"), message);
    int32_t n = 0;
    EXPECT_EQ(fn().decrypt(h, 0x1000, nullptr, cipher.data(), int32_t(cipher.size()), nullptr, &n), 1);
    EXPECT_EQ(n, 256);
    Bytes out(static_cast<size_t>(n));
    ASSERT_EQ(fn().decrypt(h, 0x1000, nullptr, cipher.data(), int32_t(cipher.size()), out.data(), &n), 1);
    out.resize(size_t(n));
    EXPECT_EQ(out, message);
    // Too small a buffer: 0 with the length stored; the session stays usable.
    n = 4;
    EXPECT_EQ(fn().decrypt(h, 0x1000, nullptr, cipher.data(), int32_t(cipher.size()), out.data(), &n), 0);
    EXPECT_EQ(n, 9);
    n = 9;
    EXPECT_EQ(fn().decrypt(h, 0x1000, nullptr, cipher.data(), int32_t(cipher.size()), out.data(), &n), 1);
    n = 256;
    EXPECT_EQ(fn().decrypt(h, 0x2000, nullptr, cipher.data(), int32_t(cipher.size()), out.data(), &n), 0);
    fn().freeHandle(h);
}

// DSA and ECDSA: the signature comes back as a DER Dss-Sig-Value. Id 14
// runs on the token's CKM_DSA_SHA1; SoftHSM2 has no CKM_ECDSA_SHA1, so 15
// falls back to the library's digest, as the other ids and every signHash
// do (CKM_DSA, CKM_ECDSA).
TEST_F(Pkcs11Provider, DsaAndEcdsaSignDigests)
{
    void *ec = open_key(by_id("02")), *dsa = open_key(by_id("03"));
    ASSERT_TRUE(ec && dsa);
    struct Case {
        void *key;
        const char *pub, *form;
        int32_t id;
        const char *hash;
    } cases[] = {{dsa, "dsa.pub.pem", "PEM", 14, "sha1"},   {dsa, "dsa.pub.pem", "PEM", 21, "sha224"},
                 {dsa, "dsa.pub.pem", "PEM", 22, "sha256"}, {ec, "ec.pub.der", "DER", 15, "sha1"},
                 {ec, "ec.pub.der", "DER", 23, "sha224"},   {ec, "ec.pub.der", "DER", 24, "sha256"},
                 {ec, "ec.pub.der", "DER", 25, "sha384"},   {ec, "ec.pub.der", "DER", 26, "sha512"}};
    for (const Case &c : cases) {
        Bytes digest = openssl_digest(c.hash, kData);
        Bytes sig = sign_stream(c.key, c.id, kData);
        ASSERT_FALSE(sig.empty()) << c.id;
        EXPECT_EQ(sig[0], 0x30) << c.id;
        EXPECT_EQ(openssl_verify(file(c.pub), c.form, digest, "", sig), 0) << c.id;
        EXPECT_EQ(openssl_verify(file(c.pub), c.form, digest, "", sign_hash(c.key, c.id, digest)), 0) << c.id;
    }
    fn().freeHandle(ec);
    void *h = dsa;
    // A signature the token still holds is dropped by the next signInit.
    ASSERT_EQ(fn().signInit(h, 14), 1);
    ASSERT_EQ(fn().signUpdate(h, kData.data(), 3), 1);
    Bytes sig = sign_stream(h, 14, kData);
    EXPECT_EQ(openssl_verify(file("dsa.pub.pem"), "PEM", openssl_digest("sha1", kData), "", sig), 0);
    fn().freeHandle(h);
}

// Kind 1: the key whose modulus and exponent are the certificate's; its
// public key exported from the token is the certificate's.
TEST_F(Pkcs11Provider, RsaByPublicKeyOfCertificate)
{
    Bytes der = kesta_test::read_file(file("rsa.crt"));
    KESTA_PKI_CERT *cert = kesta_cert_new(der.data(), int32_t(der.size()), nullptr);
    ASSERT_NE(cert, nullptr);
    kesta_ustring *path = kesta_ustring_newutf8(kModule, -1);
    kesta_privkey_attr *attr = kesta_pkcs11privkeyattr_newbypubkey(path, cert, nullptr);
    ASSERT_NE(attr, nullptr);
    EXPECT_EQ(attr->flags, 0x10021u);
    EXPECT_EQ(attr->key_spec, 2);  // digitalSignature only
    kesta_provider_param param{attr->location, attr->key_name, kPin, attr->key_record, attr->key_spec, attr->flags};
    void *h = fn().getHandle(&param);
    ASSERT_NE(h, nullptr);
    Bytes sig = sign_stream(h, 11, kData);
    EXPECT_EQ(openssl_verify(file("rsa.pub.pem"), "PEM", openssl_digest("sha512", kData), "sha512", sig), 0);
    kesta_rsa_pubkey_record *record = nullptr;
    ASSERT_EQ(fn().exportPublickey(h, &record), 1);
    auto *wanted = static_cast<kesta_rsa_pubkey_record *>(attr->key_record);
    EXPECT_EQ(record->bits, 2048);
    ASSERT_EQ(record->exponent_length, wanted->exponent_length);
    EXPECT_EQ(std::memcmp(KESTA_RSA_PUBKEY_MODULUS(record), KESTA_RSA_PUBKEY_MODULUS(wanted),
                          256 + size_t(record->exponent_length)),
              0);
    kesta_free(record);
    fn().freeHandle(h);
    // Another algorithm in the flag word is refused.
    param.flags = 0x20021;
    EXPECT_EQ(fn().getHandle(&param), nullptr);
    kesta_crypto_privkey_attr_free(attr);
    kesta_ustring_free(path);
    kesta_cert_free(cert);
}

// A 1,026-bit modulus (first byte 2 or 3) is exported with its exact size.
TEST_F(Pkcs11Provider, ExportsModulusOfOddSize)
{
    void *h = open_key(by_id("06"));
    ASSERT_NE(h, nullptr);
    kesta_rsa_pubkey_record *record = nullptr;
    ASSERT_EQ(fn().exportPublickey(h, &record), 1);
    EXPECT_EQ(record->bits, 1026);
    std::string text = kesta_test::run_ok({"openssl", "pkey", "-in", file("odd.pem"), "-noout", "-text"});
    Bytes modulus(KESTA_RSA_PUBKEY_MODULUS(record), KESTA_RSA_PUBKEY_MODULUS(record) + 129);
    std::string hex = kesta_test::to_hex(modulus), flat;
    for (char ch : text.substr(text.find("modulus:"), text.find("publicExponent") - text.find("modulus:")))
        if (std::isxdigit(static_cast<unsigned char>(ch))) flat += ch;
    EXPECT_NE(flat.find(hex), std::string::npos);  // openssl prints 00 before the 129 bytes
    EXPECT_EQ(record->exponent_length, 3);
    kesta_free(record);
    fn().freeHandle(h);
}

// Names that find no key: odd or empty ids, an id of two objects in one
// slot, an absent id; a module the machine hive does not list, a relative
// path; and a wrong PIN, also while the token is logged in for another key.
TEST_F(Pkcs11Provider, RefusedNamesAndPins)
{
    const char *unlisted = "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so";
    kesta_provider_param refused[] = {by_id("ABC"),         by_id(""),           by_id("05"),
                                      by_id("7F"),          by_id("01", "9999"), by_id("01", nullptr),
                                      by_id("01", kPin, unlisted), by_id("01", kPin, "libsofthsm2.so")};
    for (const kesta_provider_param &p : refused) EXPECT_EQ(fn().getHandle(&p), nullptr) << p.key_name;

    void *open = open_key(by_id("01"));
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open_key(by_id("02", "9999")), nullptr);
    void *second = open_key(by_id("02"));
    EXPECT_NE(second, nullptr);
    fn().freeHandle(second);
    fn().freeHandle(open);
}

// Generation of an RSA signature key with a new CKA_ID; pkcs11-tool reads
// its public key for openssl, and the key refuses to decrypt.
TEST_F(Pkcs11Provider, GeneratesRsaKey)
{
    kesta_provider_param param = by_id("A1B2");
    EXPECT_EQ(fn().generateKeypair(&param, KESTA_PKI_KEY_EC, 256, nullptr), nullptr);
    void *h = fn().generateKeypair(&param, KESTA_PKI_KEY_RSA, 1024, nullptr);
    ASSERT_NE(h, nullptr);
    kesta_test::run_ok(tool({"--read-object", "--type", "pubkey", "--id", "a1b2", "-o", file("gen.pub.der")}));
    Bytes sig = sign_stream(h, 7, kData);
    EXPECT_EQ(openssl_verify(file("gen.pub.der"), "DER", openssl_digest("sha256", kData), "sha256", sig), 0);
    kesta_rsa_pubkey_record *record = nullptr;
    ASSERT_EQ(fn().exportPublickey(h, &record), 1);
    EXPECT_EQ(record->bits, 1024);
    kesta_free(record);
    Bytes cipher = openssl_encrypt(file("gen.pub.der"), {1, 2, 3});
    Bytes out(128);
    int32_t n = 128;
    EXPECT_EQ(fn().decrypt(h, 0x1000, nullptr, cipher.data(), int32_t(cipher.size()), out.data(), &n), 0);
    fn().freeHandle(h);
}

// Two keys share the module and its log-in: freeing one neither finalises
// the module nor logs the token out under the other; the last key finalises
// the module the registry initialised.
TEST_F(Pkcs11Provider, KeysShareOneModule)
{
    Direct direct;
    ASSERT_NE(direct.f, nullptr);
    void *a = open_key(by_id("01"));
    void *b = open_key(by_id("02"));
    ASSERT_TRUE(a && b);
    fn().freeHandle(a);
    Bytes digest = openssl_digest("sha256", kData);
    EXPECT_EQ(openssl_verify(file("ec.pub.der"), "DER", digest, "", sign_hash(b, 24, digest)), 0);
    EXPECT_TRUE(direct.initialised());
    fn().freeHandle(b);
    EXPECT_FALSE(direct.initialised());
}

// A module that another part of the process initialised (0x191 to our
// C_Initialize) is used, and left initialised and logged in for its owner.
TEST_F(Pkcs11Provider, ModuleInitialisedElsewhereStaysSo)
{
    Direct direct;
    ASSERT_EQ(direct.f->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE own;
    ASSERT_EQ(direct.f->C_OpenSession(first_slot(direct.f), CKF_SERIAL_SESSION, nullptr, nullptr, &own), CKR_OK);
    ASSERT_EQ(direct.f->C_Login(own, CKU_USER, (CK_UTF8CHAR_PTR)kPin, 4), CKR_OK);
    void *h = open_key(by_id("01"));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(openssl_verify(file("rsa.pub.pem"), "PEM", openssl_digest("sha1", kData), "sha1",
                             sign_stream(h, 3, kData)),
              0);
    fn().freeHandle(h);
    CK_SESSION_INFO info;
    ASSERT_EQ(direct.f->C_GetSessionInfo(own, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RO_USER_FUNCTIONS);
    direct.f->C_CloseSession(own);
    EXPECT_EQ(direct.f->C_Finalize(nullptr), CKR_OK);
}

// Keys opened, used and freed on two threads at once share the module
// without losing it under each other.
TEST_F(Pkcs11Provider, TwoThreads)
{
    Bytes digest = openssl_digest("sha256", kData);
    std::vector<Bytes> sigs[2];
    auto work = [&](int t) {
        for (int i = 0; i < 10; ++i) {
            void *h = open_key(by_id(t ? "02" : "01"));
            if (!h) return;
            sigs[t].push_back(sign_hash(h, t ? 24 : 7, digest));
            fn().freeHandle(h);
        }
    };
    std::thread first(work, 0), second(work, 1);
    first.join();
    second.join();
    ASSERT_EQ(sigs[0].size(), 10u);
    ASSERT_EQ(sigs[1].size(), 10u);
    EXPECT_EQ(openssl_verify(file("rsa.pub.pem"), "PEM", digest, "sha256", sigs[0].back()), 0);
    EXPECT_EQ(openssl_verify(file("ec.pub.der"), "DER", digest, "", sigs[1].back()), 0);
}

// Attributes: by CKA_ID (hexadecimal text, kept as given) and by the RSA key
// of a certificate, whose key usage gives the key spec: encipherment 1,
// signing only 2, neither 0, no extension 1. Other keys and texts refused.
TEST_F(Pkcs11Provider, Attributes)
{
    kesta_ustring *path = kesta_ustring_newutf8(kModule, -1);
    kesta_privkey_attr *attr = kesta_pkcs11privkeyattr_new(path, "0aB1", 1);
    ASSERT_NE(attr, nullptr);
    char *provider = nullptr;
    int32_t length = 0;
    ASSERT_EQ(kesta_ustring_toutf8(attr->provider, &provider, &length), 1);
    EXPECT_STREQ(provider, "PKCS#11");
    kesta_free(provider);
    EXPECT_STREQ(attr->location, kModule);
    EXPECT_STREQ(attr->key_name, "0aB1");
    EXPECT_EQ(attr->key_spec, 1);
    EXPECT_EQ(attr->flags, 0x20u);
    EXPECT_EQ(attr->key_record, nullptr);
    EXPECT_EQ(kesta_crypto_privkey_attr_needpwd(attr), 1);
    kesta_crypto_privkey_attr_free(attr);
    for (const char *bad : {"XYZ", "", "ABC"}) EXPECT_EQ(kesta_pkcs11privkeyattr_new(path, bad, 1), nullptr) << bad;
    EXPECT_EQ(kesta_pkcs11privkeyattr_new(nullptr, "01", 1), nullptr);

    std::string cnf = file("bare.cnf");
    kesta_test::write_file(cnf, std::string("[req]\ndistinguished_name = dn\n[dn]\n"));
    kesta_test::run_ok({"openssl", "genpkey", "-quiet", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-out", file("ec-cert.pem")});
    struct Case {
        const char *key, *usage;
        int32_t spec;  // -1: refused
    } cases[] = {{"rsa.pem", nullptr, 1},
                 {"rsa.pem", "keyUsage=digitalSignature,keyEncipherment", 1},
                 {"rsa.pem", "keyUsage=dataEncipherment", 1},
                 {"rsa.pem", "keyUsage=nonRepudiation", 2},
                 {"rsa.pem", "keyUsage=cRLSign", 2},
                 {"rsa.pem", "keyUsage=keyAgreement", 0},
                 {"ec-cert.pem", "keyUsage=digitalSignature", -1}};
    int n = 0;
    for (const Case &c : cases) {
        std::string crt = file("ku" + std::to_string(++n) + ".der");
        std::vector<std::string> argv{"openssl", "req", "-x509", "-config", cnf, "-key", file(c.key), "-subj", "/CN=ku",
                                      "-days", "1", "-outform", "DER", "-out", crt};
        if (c.usage) argv.insert(argv.end(), {"-addext", c.usage});
        kesta_test::run_ok(argv);
        Bytes der = kesta_test::read_file(crt);
        KESTA_PKI_CERT *cert = kesta_cert_new(der.data(), int32_t(der.size()), nullptr);
        ASSERT_NE(cert, nullptr);
        attr = kesta_pkcs11privkeyattr_newbypubkey(path, cert, nullptr);
        if (c.spec < 0) {
            EXPECT_EQ(attr, nullptr) << n;
        } else {
            ASSERT_NE(attr, nullptr) << n;
            EXPECT_EQ(attr->key_spec, c.spec) << n;
            EXPECT_EQ(static_cast<kesta_rsa_pubkey_record *>(attr->key_record)->bits, 2048);
        }
        kesta_crypto_privkey_attr_free(attr);
        kesta_cert_free(cert);
    }
    kesta_ustring_free(path);
}

namespace {

// What the provider's user sees of the keys when SoftHSM2 is reached
// through a module that answers the lengths a test switch tells it to: an
// RSA-2048 signature of the library's digest (C_Sign), a DSA signature made
// on the token (C_SignFinal) and the RSA public key (C_GetAttributeValue).
struct Seen {
    int32_t rsa_rc = 0, dsa_rc = 0, export_rc = 0;
    Bytes rsa, dsa;
    std::string modulus;  // of the exported key, upper-case hexadecimal
    int32_t bits = 0;
};

Seen look()
{
    Seen s;
    void *rsa = open_key(by_id("01", kPin, P11_EVENTS_MODULE)), *dsa = open_key(by_id("03", kPin, P11_EVENTS_MODULE));
    EXPECT_TRUE(rsa && dsa);
    if (!rsa || !dsa) return s;
    Bytes digest = openssl_digest("sha256", kData), out(16384);
    int32_t n = int32_t(out.size());
    s.rsa_rc = fn().signHash(rsa, 7, nullptr, digest.data(), 32, out.data(), &n);
    if (s.rsa_rc == 1) s.rsa.assign(out.begin(), out.begin() + n);
    EXPECT_EQ(fn().signInit(dsa, 14), 1);
    EXPECT_EQ(fn().signUpdate(dsa, kData.data(), int32_t(kData.size())), 1);
    n = int32_t(out.size());
    s.dsa_rc = fn().signFinal(dsa, nullptr, out.data(), &n);
    if (s.dsa_rc == 1) s.dsa.assign(out.begin(), out.begin() + n);
    kesta_rsa_pubkey_record *record = nullptr;
    s.export_rc = fn().exportPublickey(rsa, &record);
    if (s.export_rc == 1 && record) {
        s.bits = record->bits;
        const unsigned char *m = KESTA_RSA_PUBKEY_MODULUS(record);
        s.modulus = kesta_test::to_hex(Bytes(m, m + (record->bits + 7) / 8));
        for (char &c : s.modulus) c = char(std::toupper(static_cast<unsigned char>(c)));
    }
    kesta_free(record);
    fn().freeHandle(rsa);
    fn().freeHandle(dsa);
    return s;
}

// The signatures verify with openssl against the keys' public halves.
void expect_verified_rsa(const Seen &s)
{
    EXPECT_EQ(openssl_verify(file("rsa.pub.pem"), "PEM", openssl_digest("sha256", kData), "sha256", s.rsa), 0);
}
void expect_verified_dsa(const Seen &s)
{
    EXPECT_EQ(openssl_verify(file("dsa.pub.pem"), "PEM", openssl_digest("sha1", kData), "", s.dsa), 0);
}

using Case = kesta_test::MalformedCase<Seen>;

const Case kCases[] = {
    // Signatures: a length beyond the buffer the module was given, none,
    // or another size than the key's fails the signature.
    {"C_Sign answer 1", [](const Seen &s) { EXPECT_EQ(s.rsa_rc, 0); }},
    {"C_Sign answer 255", [](const Seen &s) { EXPECT_EQ(s.rsa_rc, 0); }},
    {"C_Sign longer 64", [](const Seen &s) { EXPECT_EQ(s.rsa_rc, 0); }},
    {"C_Sign empty", [](const Seen &s) { EXPECT_EQ(s.rsa_rc, 0); }},
    {"C_Sign answer 1073741824", [](const Seen &s) { EXPECT_EQ(s.rsa_rc, 0); }},
    {"C_Sign answer 18446744073709551615", [](const Seen &s) { EXPECT_EQ(s.rsa_rc, 0); }},
    {"C_SignFinal answer 2", [](const Seen &s) { EXPECT_EQ(s.dsa_rc, 0); }},
    {"C_SignFinal longer 64", [](const Seen &s) { EXPECT_EQ(s.dsa_rc, 0); }},
    {"C_SignFinal empty", [](const Seen &s) { EXPECT_EQ(s.dsa_rc, 0); }},
    {"C_SignFinal answer 18446744073709551615", [](const Seen &s) { EXPECT_EQ(s.dsa_rc, 0); }},
    // The public key: an attribute answered with another length than
    // announced is no public key (the signature does not depend on it).
    {"C_GetAttributeValue:CKA_MODULUS longer 4096",
     [](const Seen &s) {
         EXPECT_EQ(s.export_rc, 0);
         expect_verified_rsa(s);
     }},
    {"C_GetAttributeValue:CKA_MODULUS answer 1073741824", [](const Seen &s) { EXPECT_EQ(s.export_rc, 0); }},
    {"C_GetAttributeValue:CKA_MODULUS answer 1", [](const Seen &s) { EXPECT_EQ(s.export_rc, 0); }},
    {"C_GetAttributeValue:CKA_MODULUS query 4294967296", [](const Seen &s) { EXPECT_EQ(s.export_rc, 0); }},
    {"C_GetAttributeValue:CKA_PUBLIC_EXPONENT empty", [](const Seen &s) { EXPECT_EQ(s.export_rc, 0); }},
    {"C_GetAttributeValue:CKA_KEY_TYPE answer 4", [](const Seen &s) { EXPECT_EQ(s.export_rc, 0); }},
};

class Pkcs11Answers : public Pkcs11Provider, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override
    {
        Pkcs11Provider::SetUp();
        list_module("answers", P11_EVENTS_MODULE);
    }
    void TearDown() override { kesta_test::spoil_answers(""); }
};

}  // namespace

// Through the module without spoiled answers, the keys sign as openssl
// verifies and the public key is openssl's.
TEST_F(Pkcs11Provider, ASoundModuleBehindTheSwitchSignsAndExports)
{
    list_module("answers", P11_EVENTS_MODULE);
    Seen s = look();
    ASSERT_EQ(s.rsa_rc, 1);
    EXPECT_EQ(s.rsa.size(), 256u);
    expect_verified_rsa(s);
    ASSERT_EQ(s.dsa_rc, 1);
    expect_verified_dsa(s);
    ASSERT_EQ(s.export_rc, 1);
    EXPECT_EQ(s.bits, 2048);
    std::string text = kesta_test::run_ok({"openssl", "rsa", "-pubin", "-in", file("rsa.pub.pem"), "-modulus", "-noout"});
    EXPECT_NE(text.find("Modulus=" + s.modulus + "\n"), std::string::npos) << text;
}

TEST_P(Pkcs11Answers, WrongLengthsFailTheCall)
{
    kesta_test::check_spoiled(GetParam(), look);
    // Healed, the same keys sign again.
    Seen again = look();
    ASSERT_EQ(again.rsa_rc, 1);
    expect_verified_rsa(again);
    ASSERT_EQ(again.dsa_rc, 1);
    expect_verified_dsa(again);
}

INSTANTIATE_TEST_SUITE_P(Answers, Pkcs11Answers, ::testing::ValuesIn(kCases), kesta_test::MalformedCaseName());
