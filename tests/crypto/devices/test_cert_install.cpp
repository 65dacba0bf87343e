// Installing certificates and CA-delivered encryption key pairs: deliveries
// hand-built with the openssl tool (pkeyutl for the RSA block, enc for the
// symmetric layer, asn1parse -genconf for the enveloped key pair) are
// installed on the software device, and the imported key pair is checked by
// decrypting what the openssl tool encrypted to the delivered key. On the
// scripted token the repackaged SCAENCKP blob is compared byte for byte with
// one assembled here from its fields. The encoder's output is opened with
// the openssl tool and installed again. SM2 deliveries and envelopes go to
// a scripted token that holds SM2 keys of the openssl tool and opens what it
// is given as a token does.
#include "pubkey_fixture.h"

#include <kesta/cert.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>

#include "capi_fixture.h"
#include "crypto/devices/keypairs.h"

using namespace devtest;

namespace {

std::string dir() { return kesta_test::temp_dir(); }

std::string hex(const Bytes &b) { return kesta_test::to_hex(b); }

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes word(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// An RSA key of the openssl tool with its DER forms and its modulus.
struct PeerKey {
    std::string pem;
    Bytes private_der;  // RSAPrivateKey
    Bytes public_der;   // RSAPublicKey
    std::string modulus;  // upper-case hexadecimal
};

PeerKey make_key(const std::string &name, int bits = 2048)
{
    PeerKey k;
    k.pem = dir() + "/" + name + ".pem";
    kesta_test::run_ok({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:" + std::to_string(bits),
                        "-out", k.pem});
    kesta_test::run_ok({"openssl", "rsa", "-in", k.pem, "-traditional", "-outform", "DER", "-out", k.pem + ".der"});
    kesta_test::run_ok({"openssl", "rsa", "-in", k.pem, "-RSAPublicKey_out", "-outform", "DER", "-out",
                        k.pem + ".pub"});
    k.private_der = kesta_test::read_file(k.pem + ".der");
    k.public_der = kesta_test::read_file(k.pem + ".pub");
    std::string text = kesta_test::run_ok({"openssl", "rsa", "-in", k.pem, "-noout", "-modulus"});
    k.modulus = text.substr(text.find('=') + 1);
    while (!k.modulus.empty() && (k.modulus.back() == '\n' || k.modulus.back() == '\r')) k.modulus.pop_back();
    return k;
}

// A self-signed certificate of the openssl tool for the key in the PEM file.
Bytes make_cert(const std::string &pem, const std::string &cn, const std::string &usage,
                const std::vector<std::string> &options = {})
{
    std::string out = pem + "." + cn + ".crt";
    std::vector<std::string> argv = {"openssl", "req", "-x509", "-new", "-key", pem, "-subj", "/CN=" + cn, "-days", "30",
                                     "-addext", "keyUsage=" + usage, "-outform", "DER", "-out", out};
    argv.insert(argv.end(), options.begin(), options.end());
    kesta_test::run_ok(argv);
    return kesta_test::read_file(out);
}
Bytes make_cert(const PeerKey &key, const std::string &cn, const std::string &usage)
{
    return make_cert(key.pem, cn, usage);
}

const std::regex kGuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");

// What an openssl command (its arguments without -in and -out) makes of the input.
Bytes openssl_filter(std::vector<std::string> argv, const Bytes &input)
{
    static int n = 0;
    std::string in = dir() + "/filter_in" + std::to_string(n), out = dir() + "/filter_out" + std::to_string(n++);
    kesta_test::write_file(in, input);
    argv.insert(argv.begin(), "openssl");
    argv.insert(argv.end(), {"-in", in, "-out", out});
    kesta_test::run_ok(argv);
    return kesta_test::read_file(out);
}

// Encryption to the key by the openssl tool (RSA PKCS #1 v1.5 or SM2), and
// decryption with it.
Bytes pkeyutl_encrypt(const std::string &pem, const Bytes &data)
{
    return openssl_filter({"pkeyutl", "-encrypt", "-inkey", pem}, data);
}
Bytes pkeyutl_encrypt(const PeerKey &key, const Bytes &data) { return pkeyutl_encrypt(key.pem, data); }
Bytes pkeyutl_decrypt(const std::string &pem, const Bytes &data)
{
    return openssl_filter({"pkeyutl", "-decrypt", "-inkey", pem}, data);
}

Bytes openssl_enc(const std::string &cipher, const Bytes &key, const Bytes &iv, const Bytes &data, bool decrypt = false,
                  bool pad = true)
{
    std::vector<std::string> argv = {"enc", decrypt ? "-d" : "-e", "-" + cipher, "-K", hex(key)};
    if (!iv.empty()) argv.insert(argv.end(), {"-iv", hex(iv)});
    if (!pad) argv.push_back("-nopad");
    return openssl_filter(argv, data);
}

// The DER an `openssl asn1parse -genconf` configuration describes.
Bytes genconf(const std::string &conf)
{
    static int n = 0;
    std::string in = dir() + "/gen" + std::to_string(n) + ".cnf", out = dir() + "/gen" + std::to_string(n++) + ".der";
    kesta_test::write_file(in, conf);
    kesta_test::run_ok({"openssl", "asn1parse", "-genconf", in, "-noout", "-out", out});
    return kesta_test::read_file(out);
}

// An enveloped key pair of the RSA alternative for the signing key.
Bytes rsa_envelope(const PeerKey &sign, const std::string &sym_alg_lines, const Bytes &wrapped_key,
                   const PeerKey &enc, const Bytes &sealed_private_key)
{
    std::ostringstream c;
    c << "asn1=SEQUENCE:ekp\n[ekp]\nsign=SEQUENCE:spki\ninner=EXPLICIT:1,SEQUENCE:rsa\n"
      << "[spki]\nalg=SEQUENCE:rsaalg\nkey=FORMAT:HEX,BITSTRING:" << hex(sign.public_der) << "\n"
      << "[rsaalg]\noid=OID:rsaEncryption\nnull=NULL\n"
      << "[rsa]\nsym=SEQUENCE:symalg\nkey=FORMAT:HEX,OCTETSTRING:" << hex(wrapped_key) << "\n"
      << "pub=SEQUENCE:encpub\npriv=FORMAT:HEX,OCTETSTRING:" << hex(sealed_private_key) << "\n"
      << "[symalg]\n" << sym_alg_lines << "[encpub]\nn=INTEGER:0x" << enc.modulus << "\ne=INTEGER:0x010001\n";
    return genconf(c.str());
}

const Bytes kZeroIv8(8, 0), kZeroIv16(16, 0);

struct Cert {
    KESTA_PKI_CERT *cert = nullptr;
    explicit Cert(const Bytes &der) : cert(KestaPKICertNewCert(der.data(), int32_t(der.size()))) {}
    ~Cert() { KestaPKICertFreeCert(cert); }
};

struct Pair {
    KESTA_PKI_KEYPAIR kp;
    explicit Pair(KESTA_PKI_KEYPAIR k) : kp(k) {}
    ~Pair() { KestaPKICryptoFreeKeypair(kp); }
};

Bytes public_blob(KESTA_PKI_KEYPAIR kp)
{
    KESTA_PKI_PUBLICKEY key = KestaPKICryptoGetPublicKeyFromKeypair(kp);
    Bytes out = key ? export_blob(key) : Bytes{};
    KestaPKICryptoFreePublicKey(key);
    return out;
}

int32_t import_software_key(const PeerKey &key, int32_t usage, const char *label, KESTA_PKI_KEYPAIR *out)
{
    Bytes blob = blob_of(KestaPKICryptoRSAPrivKeyFromDER, key.private_der);
    return KestaPKICryptoImportKeypair(KestaPKICryptoGetPseudoDevice(), blob.data(), int32_t(blob.size()), usage, label,
                                       out);
}

// The DER of the certificates a key pair holds.
std::vector<Bytes> certificates_of(KESTA_PKI_KEYPAIR kp)
{
    std::vector<Bytes> out;
    for (int32_t i = 0; i < KestaPKICryptoGetCertificateCount(kp); ++i) {
        KESTA_PKI_CERT *cert = nullptr;
        if (KestaPKICryptoGetCertificate(kp, i, &cert) != 1) continue;
        kesta_data_blob *der = kesta_cert_encode(cert);
        if (der) out.emplace_back(der->data, der->data + der->length);
        kesta_data_blob_free(der);
        KestaPKICertFreeCert(cert);
    }
    return out;
}

// What an installation must have left on the device: the delivered key
// pair at index (of count) with its public key, opening with the scheme
// what the openssl tool sealed to the delivered key, and holding the
// encryption certificate; the signing pair (index 0) its own certificate.
struct Delivered {
    int32_t index, count;
    Bytes public_key;
    int32_t scheme;
    Bytes message, sealed;
    Bytes enc_cert, sign_cert;
};

void expect_delivered(KESTA_PKI_DEVICE device, const Delivered &d)
{
    ASSERT_EQ(KestaPKICryptoGetKeypairCount(device), d.count);
    Pair delivered(KestaPKICryptoGetKeypair(device, d.index)), signer(KestaPKICryptoGetKeypair(device, 0));
    ASSERT_NE(delivered.kp, nullptr);
    EXPECT_EQ(public_blob(delivered.kp), d.public_key);
    unsigned char *plain = nullptr;
    int32_t length = 0;
    ASSERT_EQ(KestaPKICryptoPrivateKeyDecrypt(delivered.kp, d.scheme, nullptr, d.sealed.data(),
                                              int32_t(d.sealed.size()), &plain, &length),
              1);
    EXPECT_EQ(Bytes(plain, plain + length), d.message);
    KestaPKICryptoFreeMemory(plain);
    EXPECT_EQ(certificates_of(delivered.kp), std::vector<Bytes>{d.enc_cert});
    EXPECT_EQ(certificates_of(signer.kp), std::vector<Bytes>{d.sign_cert});
}

// The software device holds the signature key pair; the CA delivers the
// encryption key pair.
class SoftwareInstall : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (sign_key) return;  // made once for this suite and those built on it
        sign_key = new PeerKey(make_key("inst_sign"));
        enc_key = new PeerKey(make_key("inst_enc"));
        other_key = new PeerKey(make_key("inst_other"));
        sign_der = new Bytes(make_cert(*sign_key, "signer", "digitalSignature"));
        enc_der = new Bytes(make_cert(*enc_key, "encrypter", "keyEncipherment"));
        other_der = new Bytes(make_cert(*other_key, "other", "keyEncipherment"));
    }
    void SetUp() override
    {
        device = KestaPKICryptoGetPseudoDevice();
        KestaPKICryptoClearPseudoDevice(device);
        KESTA_PKI_KEYPAIR kp = nullptr;
        ASSERT_EQ(import_software_key(*sign_key, 2, "sign", &kp), 1);
        KestaPKICryptoFreeKeypair(kp);
    }
    void TearDown() override
    {
        KestaPKICryptoFreeKeypair(enc_pair);
        KestaPKICryptoFreePublicKey(recipient);
        KestaPKICryptoClearPseudoDevice(device);
    }

    // The encoder's inputs: the signature key's public key as recipient, and
    // the encryption key on the software device.
    void prepare_encoder()
    {
        Pair signer(KestaPKICryptoGetKeypair(device, 0));
        recipient = KestaPKICryptoGetPublicKeyFromKeypair(signer.kp);
        ASSERT_NE(recipient, nullptr);
        ASSERT_EQ(import_software_key(*enc_key, 1, "to-send", &enc_pair), 1);
    }

    // Kind 1: the RSA block of 3 and the 3DES key, then the 3DES-CBC private key.
    static Bytes kind1()
    {
        Bytes key = kesta_test::from_hex("0123456789ABCDEFFEDCBA9876543210A1B2C3D4E5F60718");
        Bytes block = cat({{3}, key});
        return cat({pkeyutl_encrypt(*sign_key, block), openssl_enc("des-ede3-cbc", key, kZeroIv8, enc_key->private_der)});
    }
    // Kind 2: four digits, the AES-128-CBC private key, the RSA block of the key.
    static Bytes kind2(std::string digits = "")
    {
        Bytes key = kesta_test::from_hex("000102030405060708090A0B0C0D0E0F");
        Bytes sealed = openssl_enc("aes-128-cbc", key, kZeroIv16, enc_key->private_der);
        char text[16];
        std::snprintf(text, sizeof text, "%04zu", sealed.size());
        if (digits.empty()) digits = text;
        return cat({Bytes(digits.begin(), digits.end()), sealed, pkeyutl_encrypt(*sign_key, key)});
    }
    // Kind 3: an enveloped key pair with AES-128-CBC.
    static Bytes kind3(const PeerKey &signer)
    {
        Bytes key = kesta_test::from_hex("2B7E151628AED2A6ABF7158809CF4F3C");
        Bytes iv = kesta_test::from_hex("000102030405060708090A0B0C0D0E0F");
        return rsa_envelope(signer, "oid=OID:2.16.840.1.101.3.4.1.2\niv=FORMAT:HEX,OCTETSTRING:" + hex(iv) + "\n",
                            pkeyutl_encrypt(signer, key), *enc_key,
                            openssl_enc("aes-128-cbc", key, iv, enc_key->private_der));
    }

    // The delivered key pair is the second of the device: it carries the
    // encryption key, opens what the openssl tool encrypted to that key,
    // and holds the encryption certificate.
    void expect_delivered_pair()
    {
        Bytes message = {'d', 'e', 'l', 'i', 'v', 'e', 'r', 'e', 'd'};
        ASSERT_NO_FATAL_FAILURE(expect_delivered(
            device, {1, 2, blob_of(KestaPKICryptoRSAPubKeyFromDER, enc_key->public_der), 16, message,
                     pkeyutl_encrypt(*enc_key, message), *enc_der, *sign_der}));
    }

    static PeerKey *sign_key, *enc_key, *other_key;
    static Bytes *sign_der, *enc_der, *other_der;
    KESTA_PKI_DEVICE device = nullptr;
    KESTA_PKI_PUBLICKEY recipient = nullptr;
    KESTA_PKI_KEYPAIR enc_pair = nullptr;
};

PeerKey *SoftwareInstall::sign_key, *SoftwareInstall::enc_key, *SoftwareInstall::other_key;
Bytes *SoftwareInstall::sign_der, *SoftwareInstall::enc_der, *SoftwareInstall::other_der;

TEST_F(SoftwareInstall, DeliveriesOfTheOpensslToolInstallAndBind)
{
    struct Case {
        const char *name;
        int32_t kind;
        Bytes data;
        bool with_sign_cert;
    } cases[] = {
        {"3DES, signature certificate given", 1, kind1(), true},
        {"3DES, every key pair tried", 1, kind1(), false},
        {"AES", 2, kind2(), true},
        {"enveloped, AES-128-CBC", 3, kind3(*sign_key), true},
        {"enveloped, every key pair tried", 3, kind3(*sign_key), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Cert enc(*enc_der), sign(*sign_der);
        EXPECT_EQ(KestaPKICryptoInstallCertificate(device, c.kind, c.data.data(), int32_t(c.data.size()), enc.cert,
                                                   c.with_sign_cert ? sign.cert : nullptr),
                  1);
        if (c.with_sign_cert) {
            expect_delivered_pair();
        } else {
            ASSERT_EQ(KestaPKICryptoGetKeypairCount(device), 2);
        }
    }
}

// Deliveries that must import nothing; the device keeps its one key pair.
TEST_F(SoftwareInstall, MalformedDeliveriesImportNothing)
{
    Bytes good2 = kind2();
    Bytes short2(good2.begin(), good2.end() - 1), long2 = cat({good2, {0}});
    Bytes good3 = kind3(*sign_key), trailing3 = cat({good3, {0}});
    Bytes foreign3 = kind3(*other_key);  // made for another signing key
    Bytes good1 = kind1();
    Bytes cut1(good1.begin(), good1.begin() + 256);  // the RSA block alone
    Bytes digits = kind2();
    std::string count(digits.begin(), digits.begin() + 4);
    struct Case {
        const char *name;
        int32_t kind;
        Bytes data;
    } cases[] = {
        {"length with a sign", 2, kind2("+" + count.substr(1))},
        {"length with a blank", 2, kind2(" " + count.substr(1))},
        {"length with a letter", 2, kind2(count.substr(0, 2) + "x" + count.substr(3))},
        {"AES data one byte short", 2, short2},
        {"AES data one byte long", 2, long2},
        {"3DES data of the RSA block alone", 1, cut1},
        {"enveloped key pair with a trailing byte", 3, trailing3},
        {"enveloped key pair for another signing key", 3, foreign3},
        {"a lone SEQUENCE tag", 3, {0x30}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Cert enc(*enc_der), sign(*sign_der);
        EXPECT_EQ(KestaPKICryptoInstallCertificate(device, c.kind, c.data.data(), int32_t(c.data.size()), enc.cert,
                                                   sign.cert),
                  0);
        EXPECT_EQ(KestaPKICryptoGetKeypairCount(device), 1);
    }
}

// A delivered key pair that is not the certificate's is refused and taken
// off the device again; nothing is written.
TEST_F(SoftwareInstall, KeyPairOfAnotherCertificateIsRemoved)
{
    Bytes data = kind1();
    Cert wrong(*other_der), sign(*sign_der);
    EXPECT_EQ(KestaPKICryptoInstallCertificate(device, 1, data.data(), int32_t(data.size()), wrong.cert, sign.cert), -23);
    ASSERT_EQ(KestaPKICryptoGetKeypairCount(device), 1);
    Pair signer(KestaPKICryptoGetKeypair(device, 0));
    EXPECT_EQ(KestaPKICryptoGetCertificateCount(signer.kp), 0);
}

TEST_F(SoftwareInstall, CertificatesOfHeldKeyPairs)
{
    Cert enc(*enc_der), sign(*sign_der), other(*other_der);
    EXPECT_EQ(KestaPKICryptoInstallCertificate(device, 0, nullptr, 0, nullptr, sign.cert), 1);
    Pair signer(KestaPKICryptoGetKeypair(device, 0));
    EXPECT_EQ(KestaPKICryptoGetCertificateCount(signer.kp), 1);
    EXPECT_EQ(KestaPKICryptoInstallCertificate(device, 0, nullptr, 0, enc.cert, sign.cert), -23);
    EXPECT_EQ(KestaPKICryptoInstallCertificate(device, 0, nullptr, 0, nullptr, other.cert), -24);
    Bytes data = kind1();
    EXPECT_EQ(KestaPKICryptoInstallCertificate(device, 1, data.data(), int32_t(data.size()), enc.cert, other.cert), -24);
    EXPECT_EQ(KestaPKICryptoGetKeypairCount(device), 1);
}

TEST_F(SoftwareInstall, Arguments)
{
    Cert enc(*enc_der), sign(*sign_der);
    const unsigned char byte = 0;
    struct Case {
        KESTA_PKI_DEVICE device;
        int32_t kind;
        const unsigned char *data;
        int32_t length;
        KESTA_PKI_CERT *enc, *sign;
        int32_t expected;
    } cases[] = {
        {nullptr, 0, nullptr, 0, enc.cert, sign.cert, -2},
        {device, 5, &byte, 1, enc.cert, sign.cert, -1},
        {device, -1, &byte, 1, enc.cert, sign.cert, -1},
        {device, 0, nullptr, 0, nullptr, nullptr, -1},
        {device, 1, nullptr, 1, enc.cert, sign.cert, -1},
        {device, 2, &byte, -1, enc.cert, sign.cert, -1},
        {device, 3, &byte, 1, nullptr, sign.cert, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(KestaPKICryptoInstallCertificate(c.device, c.kind, c.data, c.length, c.enc, c.sign), c.expected)
            << c.kind;
}

// The encoder's output opened with the openssl tool: the session key with
// the recipient's private key, then the private key with AES-128-CBC under
// the IV of the algorithm identifier; and installed again.
TEST_F(SoftwareInstall, EncodedKeyPairOpensWithOpensslAndInstalls)
{
    ASSERT_NO_FATAL_FAILURE(prepare_encoder());
    unsigned char *der = nullptr;
    int32_t length = 0;
    ASSERT_EQ(KestaPKICryptoEncodeEncryptKeyPair(device, 3, 0x2800000, recipient, enc_pair, &der, &length), 1);
    Bytes envelope(der, der + length);
    KestaPKICryptoFreeMemory(der);

    std::string file = dir() + "/encoded.der";
    kesta_test::write_file(file, envelope);
    std::string dump = kesta_test::run_ok({"openssl", "asn1parse", "-inform", "DER", "-in", file});
    EXPECT_NE(dump.find("aes-128-cbc"), std::string::npos) << dump;
    std::vector<Bytes> octet_strings;
    std::regex hexdump("OCTET STRING +\\[HEX DUMP\\]:([0-9A-F]+)");
    for (std::sregex_iterator i(dump.begin(), dump.end(), hexdump), end; i != end; ++i)
        octet_strings.push_back(kesta_test::from_hex((*i)[1]));
    ASSERT_EQ(octet_strings.size(), 3u) << dump;  // IV, session key, private key
    ASSERT_EQ(octet_strings[0].size(), 16u);
    Bytes key = pkeyutl_decrypt(sign_key->pem, octet_strings[1]);
    ASSERT_EQ(key.size(), 16u);
    EXPECT_EQ(openssl_enc("aes-128-cbc", key, octet_strings[0], octet_strings[2], true), enc_key->private_der);

    ASSERT_EQ(KestaPKICryptoDeleteKeypair(enc_pair), 1);
    Cert enc(*enc_der), sign(*sign_der);
    EXPECT_EQ(KestaPKICryptoInstallCertificate(device, 3, envelope.data(), int32_t(envelope.size()), enc.cert, sign.cert),
              1);
    expect_delivered_pair();
}

TEST_F(SoftwareInstall, EncoderRefusals)
{
    ASSERT_NO_FATAL_FAILURE(prepare_encoder());
    unsigned char *der = nullptr;
    int32_t length = 0;
    struct Case {
        const char *name;
        KESTA_PKI_DEVICE device;
        int32_t format, cipher;
        KESTA_PKI_PUBLICKEY recipient;
        KESTA_PKI_KEYPAIR keypair;
        unsigned char **out;
        int32_t expected;
    } cases[] = {
        {"no device", nullptr, 3, 0x2800000, recipient, enc_pair, &der, -2},
        {"no recipient", device, 3, 0x2800000, nullptr, enc_pair, &der, -2},
        {"no key pair", device, 3, 0x2800000, recipient, nullptr, &der, -2},
        {"no output", device, 3, 0x2800000, recipient, enc_pair, nullptr, -1},
        {"format 1", device, 1, 0x2800000, recipient, enc_pair, &der, -9},
        {"3DES", device, 3, 0x1000000, recipient, enc_pair, &der, -9},
        // SM1 runs on tokens only
        {"SM1 on the software device", device, 3, -1, recipient, enc_pair, &der, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(KestaPKICryptoEncodeEncryptKeyPair(c.device, c.format, c.cipher, c.recipient, c.keypair, c.out, &length),
                  c.expected)
            << c.name;
        EXPECT_EQ(der, nullptr) << c.name;
    }
}

// The user PIN check: the software device needs none; a token's PIN is
// checked through its driver, also when the key is opened from its location.
TEST_F(SoftwareInstall, SoftwareKeyNeedsNoPin)
{
    Cert sign(*sign_der);
    Pair signer(KestaPKICryptoGetKeypair(device, 0));
    ASSERT_EQ(KestaPKICertSetCertKeyPair(sign.cert, signer.kp), 1);
    int32_t tries = 7;
    EXPECT_EQ(KestaPKICertVerifyUserPIN(sign.cert, nullptr, &tries), 1);
    EXPECT_EQ(tries, -1);
    EXPECT_EQ(KestaPKICertVerifyUserPIN(sign.cert, "x", nullptr), -1);
    EXPECT_EQ(KestaPKICertVerifyUserPIN(nullptr, "x", &tries), -2);
    Cert bare(*enc_der);
    EXPECT_EQ(KestaPKICertVerifyUserPIN(bare.cert, "x", &tries), 0);
}

// --- CryptoAPI certificate contexts and PINs ----------------------------------
// The test CSP of sim/ stands behind a system software CSP's name and behind
// a card CSP's name (registered with type 5, so the type in a context can
// only have come from the registry); what a context carries is read back
// through the stand-in's own property calls.

const char *kEnhancedCsp = "Microsoft Enhanced Cryptographic Provider v1.0";
const char *kCardCsp = "Test Card CSP";

struct MsContext {
    KESTA_PCCERT_CONTEXT context;
    explicit MsContext(void *c) : context(static_cast<KESTA_PCCERT_CONTEXT>(c)) {}
    ~MsContext() { kesta_capi_free_cert_context(context); }
};

// A property's bytes, or nothing when it is not set.
std::optional<Bytes> property(KESTA_PCCERT_CONTEXT context, uint32_t id)
{
    uint32_t n = 0;
    if (kesta_capi_get_cert_property(context, id, nullptr, &n) != 1) return std::nullopt;
    Bytes out(n);
    uint32_t small = n - 1;
    if (n > 0) {
        EXPECT_EQ(kesta_capi_get_cert_property(context, id, out.data(), &small), 0);
    }
    EXPECT_EQ(small, n);
    EXPECT_EQ(kesta_capi_get_cert_property(context, id, out.data(), &n), 1);
    return out;
}

// The key-provider information of a context, its texts in UTF-8.
struct ProvInfo {
    std::string container, provider;
    uint32_t type, flags, param_count, key_spec;
    bool operator==(const ProvInfo &) const = default;
};

std::string utf8_of(const char16_t *text)
{
    kesta_ustring *u = kesta_ustring_newwcs(text, -1);
    char *bytes = nullptr;
    int32_t n = 0;
    std::string out = u && kesta_ustring_toutf8(u, &bytes, &n) == 1 ? std::string(bytes, size_t(n)) : "?";
    kesta_free(bytes);
    kesta_ustring_free(u);
    return out;
}

std::optional<ProvInfo> prov_info(KESTA_PCCERT_CONTEXT context)
{
    uint32_t n = 0;
    if (kesta_capi_get_cert_property(context, KESTA_CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n) != 1) return std::nullopt;
    std::vector<uint64_t> block((n + 7) / 8);  // aligned as an allocation is
    EXPECT_EQ(kesta_capi_get_cert_property(context, KESTA_CERT_KEY_PROV_INFO_PROP_ID, block.data(), &n), 1);
    const auto *info = reinterpret_cast<const kesta_crypt_key_prov_info *>(block.data());
    return ProvInfo{utf8_of(info->container_name), utf8_of(info->provider_name), info->provider_type, info->flags,
                    info->param_count, info->key_spec};
}

Bytes utf16le_z(const std::u16string &text)
{
    Bytes out;
    for (char16_t c : text + u'\0') {
        out.push_back(uint8_t(c));
        out.push_back(uint8_t(c >> 8));
    }
    return out;
}

class CapiCertificate : public SoftwareInstall {
protected:
    void SetUp() override
    {
        SoftwareInstall::SetUp();
        ASSERT_NO_FATAL_FAILURE(capitest::register_csp(kEnhancedCsp, KESTA_PROV_RSA_FULL));
        ASSERT_NO_FATAL_FAILURE(capitest::register_csp(kCardCsp, KESTA_PROV_MS_EXCHANGE));
        ASSERT_NO_FATAL_FAILURE(capitest::store_key(sign_key->pem, kEnhancedCsp, "soft-box", 2, false, "1234"));
        ASSERT_NO_FATAL_FAILURE(capitest::store_key(sign_key->pem, kCardCsp, "card-box", 1, true, "1234"));
    }

    // A certificate whose only key information is an "MSCAPI" location, as
    // the certificate layer makes it from key-provider information.
    static void bind_capi(const Cert &cert, const char *csp, const char *container, int32_t spec, uint32_t flags)
    {
        kesta_crypt_key_prov_info info{wide(container), wide(csp), 0,
                                       (flags & KESTA_PRIVKEY_ATTR_MACHINE) ? uint32_t(KESTA_CRYPT_MACHINE_KEYSET) : 0u,
                                       0, nullptr, uint32_t(spec)};
        kesta_privkey_attr *attr = kesta_mskeyprovinfo2privkeyattr(&info);
        kesta_free(info.container_name);
        kesta_free(info.provider_name);
        ASSERT_NE(attr, nullptr);
        ASSERT_EQ(kesta_cert_setattribute(cert.cert, KESTA_PKI_CERT_ATTR_PRIVKEY_INFO, attr), 1);
        kesta_crypto_privkey_attr_free(attr);
    }
    static char16_t *wide(const char *text)
    {
        kesta_ustring *u = kesta_ustring_newutf8(text, -1);
        char16_t *out = kesta_ustring_towcs(u);
        kesta_ustring_free(u);
        return out;
    }
    static bool attached(const Cert &cert) { return kesta_cert_getattribute(cert.cert, KESTA_PKI_CERT_ATTR_KEYPAIR, nullptr) == 1; }
};

// What a context carries for each holder of the key: the certificate's DER,
// the friendly name as wide text when one is stored, and key-provider
// information only for keys in CryptoAPI containers, with the type the
// registry gives for the CSP.
TEST_F(CapiCertificate, ContextCarriesNameAndKeyProviderInformation)
{
    enum Holder { kSoftwareDevice, kCardMachine, kEnhancedUser, kNone };
    struct Case {
        const char *name;
        Holder holder;
        const char *friendly;
        const char16_t *friendly16;  // the same as wide text
        std::optional<ProvInfo> info;
    } cases[] = {
        {"software device key, named", kSoftwareDevice, "签名证书 one", u"签名证书 one", std::nullopt},
        {"software device key, unnamed", kSoftwareDevice, nullptr, nullptr, std::nullopt},
        {"card CSP, machine key set", kCardMachine, nullptr, nullptr, ProvInfo{"card-box", kCardCsp, 5, 0x20, 0, 1}},
        {"software CSP, user key set, named", kEnhancedUser, "mine", u"mine",
         ProvInfo{"soft-box", kEnhancedCsp, 1, 0, 0, 2}},
        {"no key", kNone, "bare", u"bare", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Cert cert(*sign_der);
        if (c.holder == kSoftwareDevice) {
            Pair signer(KestaPKICryptoGetKeypair(device, 0));
            ASSERT_EQ(KestaPKICertSetCertKeyPair(cert.cert, signer.kp), 1);
        } else if (c.holder == kCardMachine) {
            ASSERT_NO_FATAL_FAILURE(bind_capi(cert, kCardCsp, "card-box", 1, KESTA_PRIVKEY_ATTR_MACHINE));
        } else if (c.holder == kEnhancedUser) {
            ASSERT_NO_FATAL_FAILURE(bind_capi(cert, kEnhancedCsp, "soft-box", 2, 0));
        }
        if (c.friendly) {
            ASSERT_EQ(kesta_cert_setattribute(cert.cert, KESTA_PKI_CERT_ATTR_FRIENDLY_NAME, const_cast<char *>(c.friendly)),
                      1);
        }
        MsContext ms(KestaPKICertToMsCertContext(cert.cert));
        ASSERT_NE(ms.context, nullptr);
        EXPECT_EQ(ms.context->encoding_type, uint32_t(KESTA_X509_ASN_ENCODING));
        EXPECT_EQ(Bytes(ms.context->encoded, ms.context->encoded + ms.context->encoded_length), *sign_der);
        std::optional<Bytes> name = property(ms.context, KESTA_CERT_FRIENDLY_NAME_PROP_ID);
        if (c.friendly16)
            EXPECT_EQ(name, utf16le_z(c.friendly16));
        else
            EXPECT_FALSE(name);
        EXPECT_EQ(prov_info(ms.context), c.info);
    }
    EXPECT_EQ(KestaPKICertToMsCertContext(nullptr), nullptr);
}

// A key in a CSP that the registry does not list gives no context at all.
TEST_F(CapiCertificate, UnregisteredCspGivesNoContext)
{
    Cert cert(*sign_der);
    ASSERT_NO_FATAL_FAILURE(bind_capi(cert, "Unlisted Token CSP", "card-box", 1, 0));
    EXPECT_EQ(KestaPKICertToMsCertContext(cert.cert), nullptr);
}

// The stand-in makes contexts only of certificates: the outer DER of one
// (three elements in a SEQUENCE, nothing after it) in an X.509 encoding.
TEST_F(CapiCertificate, StandInTakesOnlyCertificates)
{
    const Bytes &der = *sign_der;
    Bytes trailing = der, truncated(der.begin(), der.end() - 1), inner_only;
    trailing.push_back(0);
    inner_only = Bytes(der.begin() + 4, der.end());  // the tbsCertificate and what follows it
    struct Case {
        const char *name;
        uint32_t encoding;
        Bytes bytes;
        bool made;
    } cases[] = {
        {"certificate", KESTA_X509_ASN_ENCODING, der, true},
        {"with PKCS #7 encoding bit", KESTA_X509_ASN_ENCODING | KESTA_PKCS_7_ASN_ENCODING, der, true},
        {"PKCS #7 encoding only", KESTA_PKCS_7_ASN_ENCODING, der, false},
        {"one byte after it", KESTA_X509_ASN_ENCODING, trailing, false},
        {"last byte missing", KESTA_X509_ASN_ENCODING, truncated, false},
        {"not wrapped", KESTA_X509_ASN_ENCODING, inner_only, false},
        {"empty", KESTA_X509_ASN_ENCODING, Bytes{}, false},
    };
    for (const Case &c : cases) {
        KESTA_PCCERT_CONTEXT context = kesta_capi_create_cert_context(c.encoding, c.bytes.data(), uint32_t(c.bytes.size()));
        EXPECT_EQ(context != nullptr, c.made) << c.name;
        kesta_capi_free_cert_context(context);
    }
}

// The PIN of a key in a CryptoAPI container: the system's software CSPs
// take none (the test CSP refuses any PIN given to them), another CSP
// checks it; a key that passes stays attached to the certificate.
TEST_F(CapiCertificate, PinOfCspKeys)
{
    struct Case {
        const char *csp, *container;
        int32_t spec;
        uint32_t flags;
        const char *pin;
        int32_t expected;
    } cases[] = {
        {kEnhancedCsp, "soft-box", 2, 0, "1234", 1},
        {kEnhancedCsp, "soft-box", 2, 0, "anything", 1},
        {kEnhancedCsp, "soft-box", 2, 0, nullptr, 1},
        {kCardCsp, "card-box", 1, KESTA_PRIVKEY_ATTR_MACHINE, "1234", 1},
        {kCardCsp, "card-box", 1, KESTA_PRIVKEY_ATTR_MACHINE, "4321", 0},
        {kCardCsp, "card-box", 1, KESTA_PRIVKEY_ATTR_MACHINE, nullptr, 0},
        {kCardCsp, "card-box", 1, 0, "1234", 0},  // not in the user's key sets
        {"Unlisted Token CSP", "card-box", 1, 0, "1234", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.csp) + " " + (c.pin ? c.pin : "NULL"));
        Cert cert(*sign_der);
        ASSERT_NO_FATAL_FAILURE(bind_capi(cert, c.csp, c.container, c.spec, c.flags));
        int32_t tries = 5;
        EXPECT_EQ(KestaPKICertVerifyUserPIN(cert.cert, c.pin, &tries), c.expected);
        EXPECT_EQ(tries, -1);
        EXPECT_EQ(attached(cert), c.expected == 1);
    }
}

// The first right PIN attaches the key pair; later checks go through it,
// which the key's container being gone since shows (opening it afresh now
// fails), and still refuse a wrong PIN.
TEST_F(CapiCertificate, SecondCheckUsesTheAttachedKeyPair)
{
    Cert cert(*sign_der);
    ASSERT_NO_FATAL_FAILURE(bind_capi(cert, kCardCsp, "card-box", 1, KESTA_PRIVKEY_ATTR_MACHINE));
    int32_t tries = 0;
    ASSERT_EQ(KestaPKICertVerifyUserPIN(cert.cert, "1234", &tries), 1);
    ASSERT_TRUE(attached(cert));
    std::filesystem::remove(capitest::container_folder(kCardCsp, "card-box", true) + "/1.pem");
    Cert fresh(*sign_der);
    ASSERT_NO_FATAL_FAILURE(bind_capi(fresh, kCardCsp, "card-box", 1, KESTA_PRIVKEY_ATTR_MACHINE));
    EXPECT_EQ(KestaPKICertVerifyUserPIN(fresh.cert, "1234", &tries), 0);

    EXPECT_EQ(KestaPKICertVerifyUserPIN(cert.cert, "1234", &tries), 1);
    EXPECT_EQ(KestaPKICertVerifyUserPIN(cert.cert, "4321", &tries), 0);
    EXPECT_EQ(tries, -1);
}

// A scripted token that unwraps deliveries itself: its RSA key pair signs,
// and the envelope it receives is checked field by field.
class TokenInstall : public ::testing::Test {
protected:
    void SetUp() override
    {
        Prompter::get().reset();
        driver = copy_driver("full", "inst_full");
        s = script("full", {"T1"});
        give_token_rsa_key(s);
        add_keypair(s, 0, 2, "sign-key");
        write_registry({entry("tok", driver, "COM", 5, {})});
        device = open_device(5, "T1", KESTA_PKI_DEVFLAG_NO_UI);
        token_key.pem = peer_rsa_key().pem;
        token_key.public_der = peer_rsa_key().public_der;
        std::string text = kesta_test::run_ok({"openssl", "rsa", "-in", token_key.pem, "-noout", "-modulus"});
        token_key.modulus = text.substr(text.find('=') + 1, 512);
        cert_der = make_cert(token_key, "token", "digitalSignature,keyEncipherment");
    }
    void TearDown() override
    {
        KestaPKICryptoFreeDevice(device);
        remove_registry();
    }

    // The token again, listed with these device options.
    void reopen(const std::vector<Value> &options)
    {
        KestaPKICryptoFreeDevice(device);
        write_registry({entry("tok", driver, "COM", 5, options)});
        device = open_device(5, "T1", KESTA_PKI_DEVFLAG_NO_UI);
        ASSERT_NE(device, nullptr);
    }

    Bytes envelope_body_key()
    {
        Bytes n = kesta_test::from_hex(token_key.modulus), e = {0x01, 0x00, 0x01};
        return cat({word(uint32_t(n.size())), n, word(3), e});
    }

    Bytes sm1_envelope(const Bytes &wrapped, const Bytes &sealed)
    {
        return rsa_envelope(token_key, "oid=OID:1.3.6.1.4.1.32473.1.8.5\n", wrapped, token_key, sealed);
    }

    std::string driver;
    kesta_td_state *s = nullptr;
    KESTA_PKI_DEVICE device = nullptr;
    PeerKey token_key;
    Bytes cert_der;
};

TEST_F(TokenInstall, Sm1EnvelopeIsRepackagedByteForByte)
{
    ASSERT_NE(device, nullptr);
    Bytes wrapped(256, 0xA5), sealed(1200, 0x3C);
    Bytes data = sm1_envelope(wrapped, sealed);
    Cert enc(cert_der), sign(cert_der);
    ASSERT_EQ(KestaPKICryptoInstallCertificate(device, 3, data.data(), int32_t(data.size()), enc.cert, sign.cert), 1);

    Bytes body = cat({envelope_body_key(), word(0x03C00000), word(256), wrapped, word(1200), sealed});
    Bytes expected = cat({{'S', 'C', 'A', 'E', 'N', 'C', 'K', 'P'}, word(1), word(1), word(uint32_t(body.size())), body});
    ASSERT_EQ(s->last_blob_length, int32_t(expected.size()));
    EXPECT_EQ(Bytes(s->last_blob, s->last_blob + s->last_blob_length), expected);
    EXPECT_EQ(s->last_usage, 1);
    EXPECT_TRUE(std::regex_match(std::string(s->last_label), kGuid)) << s->last_label;
    // the delivered pair holds the encryption certificate, the signing pair its own
    EXPECT_EQ(s->certs[0].used + s->certs[1].used, 2);
}

TEST_F(TokenInstall, EnvelopeRefusals)
{
    ASSERT_NE(device, nullptr);
    Cert enc(cert_der), sign(cert_der);
    struct Case {
        const char *name;
        int32_t sealed_length;
        int32_t usage;
    } cases[] = {
        // 20 + 267 (n and e with their lengths) + 8 + 256 + 4 + 7,637 = 8,192
        // bytes fit; one more does not
        {"longest envelope", 7637, 2},
        {"one byte too long", 7638, 2},
        {"decrypting pair not a signature pair", 16, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        s->keypairs[0].usage = c.usage;
        s->last_blob_length = 0;
        Bytes data = sm1_envelope(Bytes(256, 1), Bytes(size_t(c.sealed_length), 2));
        const bool fits = c.usage == 2 && c.sealed_length <= 7637;
        int32_t rc = KestaPKICryptoInstallCertificate(device, 3, data.data(), int32_t(data.size()), enc.cert, sign.cert);
        EXPECT_EQ(rc, fits ? 1 : 0);
        EXPECT_EQ(s->last_blob_length, fits ? 8192 : 0);
        for (int i = 1; i < KESTA_TD_MAX_KEYPAIRS; ++i) s->keypairs[i].used = 0;
        for (auto &cert : s->certs) cert.used = 0;
    }
}

// Raw RSA deliveries: a token taking deliveries only as envelopes gets the
// SSF33 form under the signing pair's own label; another token opens the
// session key and the SSF33-ECB layer itself (SM4 stands in for SSF33 in the
// scripted token, so the openssl tool's sm4-ecb builds the delivery).
TEST_F(TokenInstall, RawRsaDeliveries)
{
    ASSERT_NE(device, nullptr);
    Bytes session = kesta_test::from_hex("F0E1D2C3B4A5968778695A4B3C2D1E0F");
    Bytes block = pkeyutl_encrypt(token_key, session);
    Bytes sealed = openssl_enc("sm4-ecb", session, {}, peer_rsa_key().private_der);
    Bytes data = cat({block, sealed});
    Cert enc(cert_der), sign(cert_der);

    ASSERT_NO_FATAL_FAILURE(reopen({dword("ImportOnlyEncKeypair", 1)}));
    ASSERT_EQ(KestaPKICryptoInstallCertificate(device, 4, data.data(), int32_t(data.size()), enc.cert, sign.cert), 1);
    Bytes body = cat({envelope_body_key(), word(0x03000000), word(256), block, word(uint32_t(sealed.size())), sealed});
    Bytes expected = cat({{'S', 'C', 'A', 'E', 'N', 'C', 'K', 'P'}, word(1), word(1), word(uint32_t(body.size())), body});
    EXPECT_EQ(Bytes(s->last_blob, s->last_blob + s->last_blob_length), expected);
    EXPECT_STREQ(s->last_label, "sign-key");

    ASSERT_NO_FATAL_FAILURE(reopen({}));
    ASSERT_EQ(KestaPKICryptoInstallCertificate(device, 4, data.data(), int32_t(data.size()), enc.cert, sign.cert), 1);
    EXPECT_EQ(Bytes(s->last_blob, s->last_blob + s->last_blob_length),
              blob_of(KestaPKICryptoRSAPrivKeyFromDER, peer_rsa_key().private_der));
}

// The SM1 form of the encoder, with SM1 on the token (AES-128 stands in for
// it there): the envelope installs as an SCAENCKP blob whose session key
// the openssl tool opens with the token's key, and whose private key it then
// opens with aes-128-ecb.
TEST_F(TokenInstall, Sm1EncodingRoundTrip)
{
    ASSERT_NE(device, nullptr);
    KESTA_PKI_KEYPAIR signer = KestaPKICryptoGetKeypair(device, 0);
    KESTA_PKI_PUBLICKEY recipient = KestaPKICryptoGetPublicKeyFromKeypair(signer);
    KestaPKICryptoFreeKeypair(signer);
    PeerKey delivered = make_key("inst_sm1");
    KESTA_PKI_KEYPAIR pair = nullptr;
    ASSERT_EQ(import_software_key(delivered, 1, "to-send", &pair), 1);
    unsigned char *der = nullptr;
    int32_t length = 0;
    ASSERT_EQ(KestaPKICryptoEncodeEncryptKeyPair(device, 3, -1, recipient, pair, &der, &length), 1);
    Bytes envelope(der, der + length);
    KestaPKICryptoFreeMemory(der);
    KestaPKICryptoFreeKeypair(pair);
    KestaPKICryptoFreePublicKey(recipient);
    KestaPKICryptoClearPseudoDevice(KestaPKICryptoGetPseudoDevice());

    Cert enc(cert_der), sign(cert_der);
    ASSERT_EQ(KestaPKICryptoInstallCertificate(device, 3, envelope.data(), int32_t(envelope.size()), enc.cert, sign.cert),
              1);
    Bytes blob(s->last_blob, s->last_blob + s->last_blob_length);
    const size_t at = 20 + envelope_body_key().size();
    ASSERT_GT(blob.size(), at + 8 + 256 + 4);
    EXPECT_EQ(Bytes(blob.begin() + long(at), blob.begin() + long(at) + 8), cat({word(0x03C00000), word(256)}));
    Bytes key = pkeyutl_decrypt(token_key.pem, Bytes(blob.begin() + long(at) + 8, blob.begin() + long(at) + 264));
    ASSERT_EQ(key.size(), 16u);
    Bytes sealed(blob.begin() + long(at) + 268, blob.end());
    EXPECT_EQ(openssl_enc("aes-128-ecb", key, {}, sealed, true), delivered.private_der);
}

// A token key opened from its location: the PIN goes to the driver even
// though opening the key pair needed none.
TEST_F(TokenInstall, PinIsCheckedWhenTheKeyIsOpenedFromItsLocation)
{
    ASSERT_NE(device, nullptr);
    struct Case {
        const char *pin;
        int32_t expected;
        int32_t tries;
    } cases[] = {{"0000", -5, 2}, {nullptr, -1, -1}, {"1234", 1, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pin ? c.pin : "NULL");
        Cert cert(cert_der);
        KESTA_PKI_KEYPAIR kp = KestaPKICryptoGetKeypair(device, 0);
        ASSERT_EQ(KestaPKICertSetCertKeyPair(cert.cert, kp), 1);
        KestaPKICryptoFreeKeypair(kp);
        // keep the location only
        Bytes der;
        void *location = nullptr;
        ASSERT_EQ(kesta_cert_getattribute(cert.cert, KESTA_PKI_CERT_ATTR_PRIVKEY_INFO, &location), 1);
        Cert fresh(cert_der);
        ASSERT_EQ(kesta_cert_setattribute(fresh.cert, KESTA_PKI_CERT_ATTR_PRIVKEY_INFO, location), 1);
        kesta_crypto_privkey_attr_free(location);
        const int32_t before = s->verify_calls;
        int32_t tries = 0;
        EXPECT_EQ(KestaPKICertVerifyUserPIN(fresh.cert, c.pin, &tries), c.expected);
        EXPECT_EQ(tries, c.tries);
        EXPECT_EQ(s->verify_calls - before, c.pin ? 1 : 0);
        EXPECT_EQ(kesta_cert_getattribute(fresh.cert, KESTA_PKI_CERT_ATTR_KEYPAIR, nullptr) == 1, c.expected == 1);
    }
}

// --- SM2 deliveries on a scripted token ---------------------------------------
// The token's SM2 key pairs hold keys of the openssl tool; the deliveries are
// the openssl tool's SM2 encryption (pkeyutl, the DER SM2Cipher of GM/T 0009),
// AES-128-ECB standing in for SM1 on the scripted token, and enveloped key
// pairs written with asn1parse -genconf. The token opens what it is given as
// a token does, so a delivered key pair is checked by decrypting with it what
// the openssl tool encrypted to the delivered key.

// An EC key of the openssl tool: its PEM file, its point 0x04 X Y and its scalar.
struct PeerEcKey {
    std::string pem;
    Bytes point;
    Bytes d;
};

// The hexadecimal block after a label of `openssl pkey -text`.
Bytes text_block(const std::string &text, const std::string &label, size_t size)
{
    size_t at = text.find(label + ":\n");
    EXPECT_NE(at, std::string::npos) << text;
    std::string digits;
    for (size_t i = at + label.size() + 2; i < text.size() && (text[i] == ' ' || text[i] == ':' || text[i] == '\n' ||
                                                                std::isxdigit(static_cast<unsigned char>(text[i])));
         ++i) {
        if (text[i] == '\n' && i + 1 < text.size() && text[i + 1] != ' ') break;
        if (std::isxdigit(static_cast<unsigned char>(text[i]))) digits += text[i];
    }
    Bytes b = kesta_test::from_hex(digits);
    while (b.size() > size && b[0] == 0) b.erase(b.begin());
    while (b.size() < size) b.insert(b.begin(), 0);
    return b;
}

PeerEcKey make_ec_key(const std::string &name, const std::vector<std::string> &algorithm = {"-algorithm", "SM2"})
{
    PeerEcKey k;
    k.pem = dir() + "/" + name + ".pem";
    std::vector<std::string> argv = {"openssl", "genpkey"};
    argv.insert(argv.end(), algorithm.begin(), algorithm.end());
    argv.insert(argv.end(), {"-out", k.pem});
    kesta_test::run_ok(argv);
    std::string text = kesta_test::run_ok({"openssl", "pkey", "-in", k.pem, "-noout", "-text"});
    k.d = text_block(text, "priv", 32);
    k.point = text_block(text, "pub", 65);
    return k;
}

// An SM2 certificate signed with SM3 and the default identity.
Bytes make_sm2_cert(const PeerEcKey &key, const std::string &cn, const std::string &usage)
{
    return make_cert(key.pem, cn, usage, {"-sm3", "-sigopt", "distid:1234567812345678"});
}

// One element of `openssl asn1parse`: where it starts, its depth, header and
// content lengths, and the rest of the line (its type and value).
struct Element {
    size_t offset;
    int depth;
    size_t header, length;
    std::string what;
};

std::vector<Element> asn1parse(const Bytes &der)
{
    static int n = 0;
    std::string file = dir() + "/parse" + std::to_string(n++) + ".der";
    kesta_test::write_file(file, der);
    std::string dump = kesta_test::run_ok({"openssl", "asn1parse", "-inform", "DER", "-in", file});
    std::vector<Element> out;
    std::regex line(R"( *(\d+):d=(\d+) +hl=(\d+) +l= *(\d+) (?:prim|cons): +([^\n]*))");
    for (std::sregex_iterator i(dump.begin(), dump.end(), line), end; i != end; ++i)
        out.push_back({std::stoul((*i)[1]), std::stoi((*i)[2]), std::stoul((*i)[3]), std::stoul((*i)[4]), (*i)[5]});
    return out;
}

Bytes whole(const Bytes &der, const Element &e)
{
    return Bytes(der.begin() + long(e.offset), der.begin() + long(e.offset + e.header + e.length));
}
Bytes content(const Bytes &der, const Element &e)
{
    return Bytes(der.begin() + long(e.offset + e.header), der.begin() + long(e.offset + e.header + e.length));
}

// An SM2 ciphertext of the openssl tool: the DER SM2Cipher and its fields.
struct PeerSm2Cipher {
    Bytes der, x, y, hash, text;
    // the device layer's form: 0x04, X, Y, the ciphertext, the hash
    Bytes raw() const { return cat({{0x04}, x, y, text, hash}); }
};

PeerSm2Cipher sm2_encrypt(const PeerEcKey &to, const Bytes &data)
{
    PeerSm2Cipher c;
    c.der = pkeyutl_encrypt(to.pem, data);
    std::vector<Element> parts = asn1parse(c.der);
    EXPECT_EQ(parts.size(), 5u);
    if (parts.size() != 5) return c;
    auto coordinate = [&](const Element &e) {
        Bytes b = content(c.der, e);
        while (b.size() > 32 && b[0] == 0) b.erase(b.begin());
        while (b.size() < 32) b.insert(b.begin(), 0);
        return b;
    };
    c.x = coordinate(parts[1]);
    c.y = coordinate(parts[2]);
    c.hash = content(c.der, parts[3]);
    c.text = content(c.der, parts[4]);
    return c;
}

const char *const kSm2CurveOid = "1.2.156.10197.1.301";
const char *const kSm2StandardOid = "1.3.6.1.4.1.32473.1.8.4";
const char *const kSm2LumoOid = "1.3.6.1.4.1.32473.11.2.1";

// An enveloped key pair of the SM2 alternative (under [0]).
Bytes sm2_envelope(const Bytes &sign_point, const std::string &curve_oid, const std::string &sym_oid,
                   const PeerSm2Cipher &c, const Bytes &enc_point, const Bytes &sealed)
{
    std::ostringstream conf;
    conf << "asn1=SEQUENCE:ekp\n[ekp]\nsign=SEQUENCE:spki\ninner=EXPLICIT:0,SEQUENCE:sm2\n"
         << "[spki]\nalg=SEQUENCE:ecalg\nkey=FORMAT:HEX,BITSTRING:" << hex(sign_point) << "\n"
         << "[ecalg]\noid=OID:1.2.840.10045.2.1\ncurve=OID:" << curve_oid << "\n"
         << "[sm2]\nsym=SEQUENCE:symalg\ncipher=SEQUENCE:sm2cipher\npub=FORMAT:HEX,BITSTRING:" << hex(enc_point)
         << "\npriv=FORMAT:HEX,BITSTRING:" << hex(sealed) << "\n"
         << "[symalg]\noid=OID:" << sym_oid << "\n"
         << "[sm2cipher]\nx=INTEGER:0x" << hex(c.x) << "\ny=INTEGER:0x" << hex(c.y)
         << "\nhash=FORMAT:HEX,OCTETSTRING:" << hex(c.hash) << "\ntext=FORMAT:HEX,OCTETSTRING:" << hex(c.text) << "\n";
    return genconf(conf.str());
}

// The private key as the authority seals it, with AES-128-ECB standing in
// for SM1: the scalar alone or the Lumo form 00 01 00 00 and the scalar.
Bytes seal_scalar(const Bytes &session, const Bytes &d, bool lumo, bool pad)
{
    return openssl_enc("aes-128-ecb", session, {}, lumo ? cat({{0x00, 0x01, 0x00, 0x00}, d}) : d, false, pad);
}

// The "_PUBKEY_" blob of an SM2 point: key type 4, rest 69, curve 7, the point.
Bytes sm2_public_blob(const Bytes &point)
{
    return cat({{'_', 'P', 'U', 'B', 'K', 'E', 'Y', '_'}, word(4), word(69), word(7), point});
}

const Bytes kSession = kesta_test::from_hex("00112233445566778899AABBCCDDEEFF");

class TokenSm2Install : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sign_key = new PeerEcKey(make_ec_key("sm2_sign"));
        enc_key = new PeerEcKey(make_ec_key("sm2_enc"));
        other_key = new PeerEcKey(make_ec_key("sm2_other"));
        p256_key = new PeerEcKey(make_ec_key("p256", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}));
        sign_der = new Bytes(make_sm2_cert(*sign_key, "sm2-signer", "digitalSignature"));
        enc_der = new Bytes(make_sm2_cert(*enc_key, "sm2-encrypter", "keyEncipherment"));
        other_der = new Bytes(make_sm2_cert(*other_key, "sm2-other", "keyEncipherment"));
        p256_der = new Bytes(make_cert(p256_key->pem, "p256", "keyEncipherment"));
    }
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(fresh());
    }
    // A new script: the token (of the driver variant) holds its SM2
    // signature key pair "sign-key" and is listed with these device options;
    // the software device is empty.
    void fresh(const std::vector<Value> &options = {}, int32_t flags = KESTA_PKI_DEVFLAG_NO_UI,
               const std::string &variant = "full")
    {
        KestaPKICryptoFreeDevice(device);
        device = nullptr;
        KestaPKICryptoClearPseudoDevice(KestaPKICryptoGetPseudoDevice());
        Prompter::get().reset();
        // one copy of each variant: a copy made again would overwrite a loaded library
        static std::map<std::string, std::string> copies;
        std::string &copy = copies[variant];
        if (copy.empty()) copy = copy_driver(variant, "inst_sm2_" + variant);
        driver = copy;
        s = script(variant, {"T1"});
        add_keypair(s, 0, 2, "sign-key", KESTA_PKI_KEY_EC, 256);
        give_key(&s->keypairs[0], *sign_key);
        ASSERT_NO_FATAL_FAILURE(reopen(options, flags));
    }
    void TearDown() override
    {
        KestaPKICryptoFreeDevice(device);
        KestaPKICryptoClearPseudoDevice(KestaPKICryptoGetPseudoDevice());
        remove_registry();
    }

    static void give_key(kesta_td_keypair *k, const PeerEcKey &key, int32_t curve = 7)
    {
        k->curve = curve;
        std::memcpy(k->ec_point, key.point.data(), 65);
        std::memcpy(k->ec_d, key.d.data(), 32);
    }

    // The token again, listed with these device options.
    void reopen(const std::vector<Value> &options, int32_t flags = KESTA_PKI_DEVFLAG_NO_UI)
    {
        KestaPKICryptoFreeDevice(device);
        write_registry({entry("tok", driver, "COM", 5, options)});
        device = open_device(5, "T1", flags);
        ASSERT_NE(device, nullptr);
    }

    int32_t install(int32_t kind, const Bytes &data, const Bytes &enc_cert, const Bytes *sign_cert)
    {
        Cert enc(enc_cert), sign(sign_cert ? *sign_cert : enc_cert);
        return KestaPKICryptoInstallCertificate(device, kind, data.data(), int32_t(data.size()), enc.cert,
                                                sign_cert ? sign.cert : nullptr);
    }

    // The envelope of the encryption key for the token's signature key.
    static Bytes envelope(bool lumo, const Bytes &sealed, const PeerSm2Cipher &wrapped)
    {
        return sm2_envelope(sign_key->point, kSm2CurveOid, lumo ? kSm2LumoOid : kSm2StandardOid, wrapped,
                            enc_key->point, sealed);
    }

    // The SCAENCKP blob, SM2 form, the token was given, from its fields.
    static Bytes scaenckp(const Bytes &session, const Bytes &point, const Bytes &sealed)
    {
        Bytes body = cat({word(7), sign_key->point, word(0x03C00000), word(uint32_t(session.size())), session, point,
                          word(uint32_t(sealed.size())), sealed});
        return cat({{'S', 'C', 'A', 'E', 'N', 'C', 'K', 'P'}, word(1), word(4), word(uint32_t(body.size())), body});
    }

    Bytes last_blob() const { return Bytes(s->last_blob, s->last_blob + s->last_blob_length); }

    // The delivered key pair is the second: it carries the encryption key.
    void expect_delivered()
    {
        Bytes message = {'s', 'e', 'a', 'l', 'e', 'd', ' ', 'f', 'o', 'r', ' ', 'y', 'o', 'u'};
        ASSERT_NO_FATAL_FAILURE(::expect_delivered(device, {1, 2, sm2_public_blob(enc_key->point), 64, message,
                                                            sm2_encrypt(*enc_key, message).raw(), *enc_der, *sign_der}));
        Pair signer(KestaPKICryptoGetKeypair(device, 0));
        EXPECT_EQ(public_blob(signer.kp), sm2_public_blob(sign_key->point));
    }

    static PeerEcKey *sign_key, *enc_key, *other_key, *p256_key;
    static Bytes *sign_der, *enc_der, *other_der, *p256_der;
    std::string driver;
    kesta_td_state *s = nullptr;
    KESTA_PKI_DEVICE device = nullptr;
};

PeerEcKey *TokenSm2Install::sign_key, *TokenSm2Install::enc_key, *TokenSm2Install::other_key,
    *TokenSm2Install::p256_key;
Bytes *TokenSm2Install::sign_der, *TokenSm2Install::enc_der, *TokenSm2Install::other_der, *TokenSm2Install::p256_der;

// Kind 3: the token gets the envelope as an SCAENCKP blob under the signing
// pair's label and opens it; without a signature certificate a foreign SM2
// key pair listed first is tried and passed over.
TEST_F(TokenSm2Install, EnvelopesOfTheOpensslToolInstallAndBind)
{
    PeerSm2Cipher wrapped = sm2_encrypt(*sign_key, kSession);
    struct Case {
        const char *name;
        bool lumo, with_sign_cert;
    } cases[] = {
        {"standard form", false, true},
        {"Lumo form", true, true},
        {"standard form, every key pair tried", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(fresh(c.lumo ? std::vector<Value>{dword("SupportLumoSM2Import", 1)}
                                             : std::vector<Value>{}));
        if (!c.with_sign_cert) {
            // a foreign key pair first: the signing pair moves to index 1
            s->keypairs[1] = s->keypairs[0];
            std::snprintf(s->keypairs[0].label, sizeof s->keypairs[0].label, "foreign");
            give_key(&s->keypairs[0], *other_key);
        }
        Bytes sealed = seal_scalar(kSession, enc_key->d, c.lumo, c.lumo);
        Bytes data = envelope(c.lumo, sealed, wrapped);
        ASSERT_EQ(install(3, data, *enc_der, c.with_sign_cert ? sign_der : nullptr), 1);
        EXPECT_EQ(last_blob(), scaenckp(wrapped.raw(), enc_key->point, sealed));
        EXPECT_STREQ(s->last_label, "sign-key");
        EXPECT_EQ(s->last_usage, 1);
        if (c.with_sign_cert) {
            ASSERT_NO_FATAL_FAILURE(expect_delivered());
        } else {
            EXPECT_EQ(KestaPKICryptoGetKeypairCount(device), 3);
            Pair delivered(KestaPKICryptoGetKeypair(device, 2));
            EXPECT_EQ(public_blob(delivered.kp), sm2_public_blob(enc_key->point));
        }
    }
}

// Envelopes that must import nothing: the token keeps its one key pair.
TEST_F(TokenSm2Install, EnvelopeRefusals)
{
    PeerSm2Cipher wrapped = sm2_encrypt(*sign_key, kSession);
    PeerSm2Cipher tampered = wrapped;
    tampered.hash[0] ^= 1;
    Bytes sealed = seal_scalar(kSession, enc_key->d, false, false);
    Bytes good = envelope(false, sealed, wrapped);
    struct Case {
        const char *name;
        Bytes data;
        bool lumo_token;
        int32_t usage;
    } cases[] = {
        {"standard form on a token with the Lumo import", good, true, 2},
        {"Lumo form on a token without it", envelope(true, seal_scalar(kSession, enc_key->d, true, true), wrapped),
         false, 2},
        {"signing key named on another curve",
         sm2_envelope(sign_key->point, "1.2.840.10045.3.1.7", kSm2StandardOid, wrapped, enc_key->point, sealed), false,
         2},
        {"envelope for another signing key",
         sm2_envelope(other_key->point, kSm2CurveOid, kSm2StandardOid, wrapped, enc_key->point, sealed), false, 2},
        {"session key ciphertext with a changed hash", envelope(false, sealed, tampered), false, 2},
        {"public key of 64 bytes",
         sm2_envelope(sign_key->point, kSm2CurveOid, kSm2StandardOid, wrapped,
                      Bytes(enc_key->point.begin(), enc_key->point.end() - 1), sealed),
         false, 2},
        {"AES for an SM2 key", sm2_envelope(sign_key->point, kSm2CurveOid, "2.16.840.1.101.3.4.1.2", wrapped,
                                            enc_key->point, sealed),
         false, 2},
        {"decrypting pair not a signature pair", good, false, 3},
        {"a trailing byte", cat({good, {0}}), false, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(fresh(c.lumo_token ? std::vector<Value>{dword("SupportLumoSM2Import", 1)}
                                                   : std::vector<Value>{}));
        s->keypairs[0].usage = c.usage;
        EXPECT_EQ(install(3, c.data, *enc_der, sign_der), 0);
        EXPECT_EQ(KestaPKICryptoGetKeypairCount(device), 1);
        EXPECT_EQ(s->certs[0].used, 0);
    }
}

// The SM2 form counts the delivered point too: 20 + 69 (curve and point) +
// 8 + 113 + 65 + 4 + 7,913 = 8,192 bytes are built (the token then refuses a
// private key that long); one more byte is not built at all.
TEST_F(TokenSm2Install, LongestEnvelope)
{
    PeerSm2Cipher wrapped = sm2_encrypt(*sign_key, kSession);
    for (size_t sealed : {7913u, 7914u}) {
        SCOPED_TRACE(sealed);
        s->last_blob_length = 0;
        EXPECT_EQ(install(3, envelope(false, Bytes(sealed, 0x5A), wrapped), *enc_der, sign_der), 0);
        EXPECT_EQ(s->last_blob_length, sealed == 7913 ? 8192 : 0);
        EXPECT_EQ(KestaPKICryptoGetKeypairCount(device), 1);
    }
}

// A delivered key pair that cannot be completed is taken off the token:
// one of another certificate's key, and one whose certificate write fails.
TEST_F(TokenSm2Install, KeyPairIsRemovedWhenALaterStepFails)
{
    PeerSm2Cipher wrapped = sm2_encrypt(*sign_key, kSession);
    Bytes data = envelope(false, seal_scalar(kSession, enc_key->d, false, false), wrapped);
    EXPECT_EQ(install(3, data, *other_der, sign_der), -23);
    EXPECT_GT(s->last_blob_length, 0);
    EXPECT_EQ(KestaPKICryptoGetKeypairCount(device), 1);
    for (const auto &c : s->certs) EXPECT_EQ(c.used, 0);

    // the token's certificate table is full
    for (auto &c : s->certs) c = kesta_td_cert{1, 7, 1, {0x30}};
    // the token's certificate table is full: its answer (-3, no room) is the result
    EXPECT_EQ(install(3, data, *enc_der, sign_der), -3);
    EXPECT_EQ(KestaPKICryptoGetKeypairCount(device), 1);
}

// The token's SM2 key pairs sign as SM2 with SM3 and the default identity:
// the scripted one and one the token generates; the openssl tool checks
// both signatures with the public keys the library encodes.
TEST_F(TokenSm2Install, TokenKeyPairsSign)
{
    kesta_pki_ec_genparam sm2{KESTA_PKI_CURVE_SM2, 0};
    KESTA_PKI_KEYPAIR generated = nullptr;
    ASSERT_EQ(KestaPKICryptoGenerateKeypair(device, KESTA_PKI_KEY_EC, 256, &sm2, 2, "generated", &generated), 1);
    Pair scripted(KestaPKICryptoGetKeypair(device, 0)), made(generated);
    EXPECT_EQ(KestaPKICryptoGetKeypairECCCurve(made.kp), 7);
    EXPECT_EQ(KestaPKICryptoGetKeypairBits(made.kp), 256);
    const Bytes message = {'t', 'o', ' ', 'b', 'e', ' ', 's', 'i', 'g', 'n', 'e', 'd'};
    const std::string data = dir() + "/sm2_signed.txt";
    kesta_test::write_file(data, message);
    for (KESTA_PKI_KEYPAIR kp : {scripted.kp, made.kp}) {
        KESTA_PKI_SIGN sign = KestaPKICryptoNewSign(kp, 25, nullptr);
        ASSERT_NE(sign, nullptr);
        unsigned char *signature = nullptr;
        int32_t length = 0;
        EXPECT_EQ(KestaPKICryptoSignUpdate(sign, message.data(), int32_t(message.size())), 1);
        ASSERT_EQ(KestaPKICryptoSignFinal(sign, &signature, &length), 1);
        KestaPKICryptoFreeSign(sign);
        kesta_test::write_file(data + ".sig", Bytes(signature, signature + length));
        KestaPKICryptoFreeMemory(signature);
        KESTA_PKI_PUBLICKEY key = KestaPKICryptoGetPublicKeyFromKeypair(kp);
        unsigned char *spki = nullptr;
        ASSERT_EQ(KestaPKICryptoGetSubjectPublicKeyInfoEncode(key, &spki, &length), 1);
        kesta_test::write_file(data + ".pub", Bytes(spki, spki + length));
        KestaPKICryptoFreeMemory(spki);
        KestaPKICryptoFreePublicKey(key);
        kesta_test::run_ok({"openssl", "dgst", "-sm3", "-sigopt", "distid:1234567812345678", "-keyform", "DER",
                            "-verify", data + ".pub", "-signature", data + ".sig", data});
    }
    EXPECT_EQ(s->last_sign_id, 4096);  // signed on the token
}

// Kind 4: 112 bytes of SM2 ciphertext without its 0x04, then the
// SM1-ECB sealed private key (the scalar, or the Lumo form, padded). A token
// with the Lumo import takes it as an SCAENCKP blob; another token decrypts
// the session key itself (with SM3 named) and gets a plain key-pair blob.
TEST_F(TokenSm2Install, RawDeliveries)
{
    PeerSm2Cipher wrapped = sm2_encrypt(*sign_key, kSession);
    const Bytes raw = wrapped.raw();
    const Bytes ciphertext(raw.begin() + 1, raw.end());
    ASSERT_EQ(ciphertext.size(), 112u);
    const Bytes keypair_blob =
        cat({{'_', 'K', 'E', 'Y', 'P', 'A', 'I', 'R'}, word(4), word(101), word(7), enc_key->point, enc_key->d});
    struct Case {
        const char *name;
        bool lumo_token, lumo_form;
        int32_t usage;
    } cases[] = {
        {"token with the Lumo import", true, true, 2},
        {"token decrypting, the scalar alone", false, false, 1},
        {"token decrypting, the Lumo form", false, true, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(
            fresh(c.lumo_token ? std::vector<Value>{dword("SupportLumoSM2Import", 1), dword("ImportOnlyEncKeypair", 1)}
                               : std::vector<Value>{}));
        s->keypairs[0].usage = c.usage;
        Bytes sealed = seal_scalar(kSession, enc_key->d, c.lumo_form, true);
        Bytes data = cat({ciphertext, sealed});
        ASSERT_EQ(install(4, data, *enc_der, sign_der), 1);
        if (c.lumo_token) {
            EXPECT_EQ(last_blob(), scaenckp(raw, enc_key->point, sealed));
            EXPECT_STREQ(s->last_label, "sign-key");
        } else {
            EXPECT_EQ(last_blob(), keypair_blob);
            EXPECT_TRUE(std::regex_match(std::string(s->last_label), kGuid)) << s->last_label;
            EXPECT_EQ(s->last_sm2_hash, 0x7000);
        }
        ASSERT_NO_FATAL_FAILURE(expect_delivered());
    }
}

// A token decrypting a raw delivery asks for its PIN with the key-pair
// import text in place of its own decryption text, and gets that back.
TEST_F(TokenSm2Install, RawDeliveryLogInShowsTheImportText)
{
    ASSERT_NO_FATAL_FAILURE(fresh({}, KESTA_PKI_DEVFLAG_NO_PIN_CACHE));
    s->keypairs[0].usage = 3;
    ASSERT_EQ(KestaPKICryptoSetPrivKeyDecryptPromptMsg(device, 0, "decryption text"), 1);
    const Bytes raw = sm2_encrypt(*sign_key, kSession).raw();
    const Bytes data = cat({Bytes(raw.begin() + 1, raw.end()), seal_scalar(kSession, enc_key->d, false, true)});
    s->tokens[0].not_logged_in = 1;
    ASSERT_EQ(install(4, data, *enc_der, sign_der), 1);
    ASSERT_EQ(Prompter::get().prompts.size(), 1u);
    EXPECT_NE(Prompter::get().prompts[0], "decryption text");
    EXPECT_EQ(Prompter::get().pin_types, std::vector<int32_t>{1});

    Pair delivered(KestaPKICryptoGetKeypair(device, 1));
    unsigned char *plain = nullptr;
    int32_t length = 0;
    const Bytes sealed = sm2_encrypt(*enc_key, kSession).raw();
    s->tokens[0].not_logged_in = 1;
    ASSERT_EQ(KestaPKICryptoPrivateKeyDecrypt(delivered.kp, 64, nullptr, sealed.data(), int32_t(sealed.size()), &plain,
                                              &length),
              1);
    EXPECT_EQ(Bytes(plain, plain + length), kSession);
    KestaPKICryptoFreeMemory(plain);
    ASSERT_EQ(Prompter::get().prompts.size(), 2u);
    EXPECT_EQ(Prompter::get().prompts[1], "decryption text");
}

TEST_F(TokenSm2Install, RawDeliveryRefusals)
{
    PeerSm2Cipher wrapped = sm2_encrypt(*sign_key, kSession);
    const Bytes raw = wrapped.raw();
    const Bytes ciphertext(raw.begin() + 1, raw.end());
    Bytes changed = ciphertext;
    changed[100] ^= 1;  // in the hash
    const Bytes good = cat({ciphertext, seal_scalar(kSession, enc_key->d, false, true)});
    struct Case {
        const char *name;
        Bytes data;
        const Bytes *enc_cert;
        int32_t usage;
        int32_t only_algorithm;  // nonzero: the token offers just this (and SM1)
        const char *variant = "full";
    } cases[] = {
        {"decrypting pair without the encryption usage", good, enc_der, 2, 0},
        {"encryption certificate on another curve", good, p256_der, 3, 0},
        {"ciphertext with a changed hash", cat({changed, seal_scalar(kSession, enc_key->d, false, true)}), enc_der, 3,
         0},
        {"the SM2 ciphertext alone", ciphertext, enc_der, 3, 0},
        {"33 bytes of private key", cat({ciphertext, seal_scalar(kSession, cat({{0}, enc_key->d}), false, true)}),
         enc_der, 3, 0},
        // the token refuses a key pair whose scalar does not give the certificate's point
        {"scalar of another key", cat({ciphertext, seal_scalar(kSession, other_key->d, false, true)}), enc_der, 3, 0},
        {"token without SM2 decryption", good, enc_der, 3, 0x3C00000},
        {"driver without private-key decryption", good, enc_der, 3, 0, "nopubkey"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(fresh({}, KESTA_PKI_DEVFLAG_NO_UI, c.variant));
        s->keypairs[0].usage = c.usage;
        s->only_algorithms[0] = c.only_algorithm;
        EXPECT_EQ(install(4, c.data, *c.enc_cert, sign_der), 0);
        EXPECT_EQ(KestaPKICryptoGetKeypairCount(device), 1);
    }
}

// The encoder's SM2 forms: the recipient is the token's signature key,
// whose SM2 encryption runs on the token or, when the token does not offer
// it, on the software device. The openssl tool opens the session key with
// the recipient's private key and the sealed scalar with it; then the
// envelope installs on the token.
TEST_F(TokenSm2Install, EncodedKeyPairOpensWithOpensslAndInstalls)
{
    struct Case {
        const char *name;
        int32_t cipher;
        bool lumo;
        bool token_encrypts;
    } cases[] = {
        {"standard form, cipher -1", -1, false, true},
        {"standard form, SM2 in software", 0x3C00000, false, false},
        {"Lumo form", 0x5400000, true, true},
    };
    const Bytes keypair_blob =
        cat({{'_', 'K', 'E', 'Y', 'P', 'A', 'I', 'R'}, word(4), word(101), word(7), enc_key->point, enc_key->d});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(fresh(c.lumo ? std::vector<Value>{dword("SupportLumoSM2Import", 1)}
                                             : std::vector<Value>{}));
        KESTA_PKI_KEYPAIR pair = nullptr;
        ASSERT_EQ(KestaPKICryptoImportKeypair(KestaPKICryptoGetPseudoDevice(), keypair_blob.data(),
                                              int32_t(keypair_blob.size()), 1, "to-send", &pair),
                  1);
        Pair signer(KestaPKICryptoGetKeypair(device, 0));
        KESTA_PKI_PUBLICKEY recipient = KestaPKICryptoGetPublicKeyFromKeypair(signer.kp);
        ASSERT_NE(recipient, nullptr);
        if (!c.token_encrypts) s->only_algorithms[0] = 0x3C00000;
        const int32_t pk_calls = s->pk_calls;
        unsigned char *out = nullptr;
        int32_t length = 0;
        ASSERT_EQ(KestaPKICryptoEncodeEncryptKeyPair(device, 3, c.cipher, recipient, pair, &out, &length), 1);
        Bytes der(out, out + length);
        KestaPKICryptoFreeMemory(out);
        KestaPKICryptoFreeKeypair(pair);
        KestaPKICryptoFreePublicKey(recipient);
        EXPECT_EQ(s->pk_calls > pk_calls, c.token_encrypts);
        s->only_algorithms[0] = 0;

        std::vector<Element> e = asn1parse(der);
        std::vector<std::string> shape;
        for (const Element &x : e) shape.push_back(std::to_string(x.depth) + " " + x.what.substr(0, x.what.find(' ')));
        std::vector<std::string> expected = {"0 SEQUENCE", "1 SEQUENCE", "2 SEQUENCE", "3 OBJECT", "3 OBJECT",
                                             "2 BIT",      "1 cont",     "2 SEQUENCE", "3 SEQUENCE", "4 OBJECT",
                                             "3 SEQUENCE", "4 INTEGER",  "4 INTEGER",  "4 OCTET",    "4 OCTET",
                                             "3 BIT",      "3 BIT"};
        ASSERT_EQ(shape, expected);
        EXPECT_NE(e[3].what.find(":id-ecPublicKey"), std::string::npos);
        EXPECT_NE(e[4].what.find(":sm2"), std::string::npos) << e[4].what;
        EXPECT_NE(e[6].what.find("[ 0 ]"), std::string::npos);
        EXPECT_NE(e[9].what.find(c.lumo ? kSm2LumoOid : kSm2StandardOid), std::string::npos) << e[9].what;
        EXPECT_EQ(content(der, e[5]), cat({{0}, sign_key->point}));
        EXPECT_EQ(content(der, e[15]), cat({{0}, enc_key->point}));
        EXPECT_EQ(e[14].length, 16u);
        Bytes session = pkeyutl_decrypt(sign_key->pem, whole(der, e[10]));
        ASSERT_EQ(session.size(), 16u);
        Bytes sealed = content(der, e[16]);
        ASSERT_EQ(sealed[0], 0);  // no unused bits
        sealed.erase(sealed.begin());
        EXPECT_EQ(sealed.size(), c.lumo ? 48u : 32u);
        Bytes plain = openssl_enc("aes-128-ecb", session, {}, sealed, true, c.lumo);
        EXPECT_EQ(plain, c.lumo ? cat({{0x00, 0x01, 0x00, 0x00}, enc_key->d}) : enc_key->d);

        ASSERT_EQ(install(3, der, *enc_der, sign_der), 1);
        ASSERT_NO_FATAL_FAILURE(expect_delivered());
    }
}

TEST_F(TokenSm2Install, EncoderRefusals)
{
    const Bytes keypair_blob =
        cat({{'_', 'K', 'E', 'Y', 'P', 'A', 'I', 'R'}, word(4), word(101), word(7), enc_key->point, enc_key->d});
    KESTA_PKI_KEYPAIR pair = nullptr;
    ASSERT_EQ(KestaPKICryptoImportKeypair(KestaPKICryptoGetPseudoDevice(), keypair_blob.data(),
                                          int32_t(keypair_blob.size()), 1, "to-send", &pair),
              1);
    // the token's second key pair is a P-256 key
    add_keypair(s, 0, 2, "p256", KESTA_PKI_KEY_EC, 256);
    std::memcpy(s->keypairs[1].ec_point, p256_key->point.data(), 65);
    std::memcpy(s->keypairs[1].ec_d, p256_key->d.data(), 32);
    s->keypairs[1].curve = 3;
    Pair sm2(KestaPKICryptoGetKeypair(device, 0)), p256(KestaPKICryptoGetKeypair(device, 1));
    KESTA_PKI_PUBLICKEY sm2_recipient = KestaPKICryptoGetPublicKeyFromKeypair(sm2.kp);
    KESTA_PKI_PUBLICKEY p256_recipient = KestaPKICryptoGetPublicKeyFromKeypair(p256.kp);
    ASSERT_NE(p256_recipient, nullptr);
    PeerKey rsa = make_key("sm2_rsa_recipient", 1024);
    Bytes rsa_blob = blob_of(KestaPKICryptoRSAPubKeyFromDER, rsa.public_der);
    KESTA_PKI_PUBLICKEY rsa_recipient = nullptr;
    ASSERT_EQ(KestaPKICryptoImportPublicKey(KestaPKICryptoGetPseudoDevice(), rsa_blob.data(), int32_t(rsa_blob.size()),
                                            &rsa_recipient),
              1);
    struct Case {
        const char *name;
        int32_t cipher;
        KESTA_PKI_PUBLICKEY recipient;
        int32_t expected;
    } cases[] = {
        {"SM2 with AES", 0x2800000, sm2_recipient, -9},
        {"recipient on another curve", -1, p256_recipient, 0},
        {"RSA recipient", -1, rsa_recipient, 0},
    };
    for (const Case &c : cases) {
        unsigned char *out = nullptr;
        int32_t length = 0;
        EXPECT_EQ(KestaPKICryptoEncodeEncryptKeyPair(device, 3, c.cipher, c.recipient, pair, &out, &length), c.expected)
            << c.name;
        EXPECT_EQ(out, nullptr) << c.name;
    }
    for (KESTA_PKI_PUBLICKEY k : {sm2_recipient, p256_recipient, rsa_recipient}) KestaPKICryptoFreePublicKey(k);
    KestaPKICryptoFreeKeypair(pair);
}

}  // namespace
