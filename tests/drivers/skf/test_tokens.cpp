// SkfTokenDev over the GM/T 0016 simulator, through the device API, with the
// openssl tool as the independent peer: SM2 and RSA signatures, SM2 and RSA
// decryption, SM4 and SM3 on the token, key generation and import, PINs, and
// a token pulled out between calls.
#include "crypto/devices/pubkey_fixture.h"
#include "drivers/skf/skf_fixture.h"

#include <kesta/cert.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

namespace {

using kesta_test::Bytes;
using kesta_test::from_hex;
using kesta_test::to_hex;

// Tests a token driver against a file-backed token simulator, using the openssl command-line tool
// as an independent peer. Helpers near the top produce keys and files with openssl and convert
// between openssl's formats and the device API's formats: SM2 ciphertext DER versus C1 || C2 ||
// C3, and openssl keys versus "_KEYPAIR" blobs. The SkfToken fixture rebuilds the simulated token
// on each start(), installs the driver with the given settings, enumerates the SM2 and RSA
// application devices and logs both in. Enumeration logs every application out, so a test that
// enumerates again must log in again before doing anything that needs the user PIN.
const char *kUserPin = "12345678";

// Gives the path of a scratch file in the shared test directory, so openssl and the device API can
// exchange data through the same files.
std::string file(const std::string &name) { return kesta_test::temp_dir() + "/" + name; }

Bytes bytes(const std::string &text) { return Bytes(text.begin(), text.end()); }

// Builds a deterministic test buffer in which byte i is (i * 7 + 3) mod 256, for example 3, 10, 17
// and so on; at i = 37 the value 262 wraps to 6. The data is varied, which keeps block-order and
// chaining errors from cancelling out.
Bytes pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + 3);
    return b;
}

// The PEM public key openssl reads, from a device public key's SubjectPublicKeyInfo.
std::string public_pem(KESTA_PKI_PUBLICKEY key, const std::string &name)
{
    // Exports the key as DER through the device API and has openssl convert it to PEM. The DER is
    // written beside the PEM under the same name plus ".der", and the function returns the PEM's
    // path.
    unsigned char *der = nullptr;
    int32_t length = 0;
    EXPECT_EQ(KestaPKICryptoGetSubjectPublicKeyInfoEncode(key, &der, &length), 1);
    kesta_test::write_file(file(name + ".der"), Bytes(der, der + length));
    KestaPKICryptoFreeMemory(der);
    kesta_test::run_ok({"openssl", "pkey", "-pubin", "-inform", "DER", "-in", file(name + ".der"), "-out", file(name)});
    return file(name);
}

// A key made by openssl, with its numbers read back from openssl's text.
struct PeerKey {
    // Path of the PEM private key that openssl generated.
    std::string pem;
    // Hex numbers from openssl's text dump, keyed by their heading ("priv", "pub", "modulus", …).
    // The bytes of each heading's indented lines are concatenated in order.
    std::map<std::string, Bytes> numbers;
};

// Appends the caller's genpkey options to "openssl genpkey", then reads the key back with "pkey
// -text". The parser is a small state machine. A line such as "pub:" opens a heading; the entry is
// created at once, so a heading with no hex lines still exists. Indented lines of hex and colons
// are appended to the open heading. Any other line closes it, including "Private-Key: (256 bit)",
// whose hyphen fails the heading pattern. For SM2, "pub" comes out as 65 bytes: 04 || x || y.
PeerKey peer_key(const std::vector<std::string> &genpkey, const std::string &name)
{
    PeerKey k{file(name), {}};
    std::vector<std::string> argv{"openssl", "genpkey"};
    argv.insert(argv.end(), genpkey.begin(), genpkey.end());
    argv.insert(argv.end(), {"-out", k.pem});
    kesta_test::run_ok(argv);
    std::string text = kesta_test::run_ok({"openssl", "pkey", "-in", k.pem, "-text", "-noout"});
    std::string current;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        // When the last line has no newline, find returns npos; substr then takes the rest of the
        // text, and at jumps to the end so the loop stops.
        at = end == std::string::npos ? text.size() : end + 1;
        std::smatch m;
        if (std::regex_match(line, m, std::regex("^([A-Za-z0-9]+):.*"))) {
            current = m[1];
            k.numbers[current];
        } else if (!current.empty() && std::regex_match(line, std::regex("^ +[0-9a-f:]+$"))) {
            std::string hex;
            for (char c : line)
                if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
            Bytes part = from_hex(hex);
            k.numbers[current].insert(k.numbers[current].end(), part.begin(), part.end());
        } else {
            current.clear();
        }
    }
    return k;
}

// Fixed length big-endian: drops the DER sign byte or pads with zeros.
// Signs data with a key pair through the device API; the signature is in *sig.
void sign_on_token(KESTA_PKI_KEYPAIR keypair, int32_t algorithm, const Bytes &data, Bytes *sig)
{
    // The ASSERTs return from this helper only, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop the test. The output buffer belongs to the device API and is copied before it is freed.
    KESTA_PKI_SIGN s = KestaPKICryptoNewSign(keypair, algorithm, nullptr);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(KestaPKICryptoSignUpdate(s, data.data(), int32_t(data.size())), 1);
    unsigned char *out = nullptr;
    int32_t length = 0;
    ASSERT_EQ(KestaPKICryptoSignFinal(s, &out, &length), 1);
    KestaPKICryptoFreeSign(s);
    sig->assign(out, out + length);
    KestaPKICryptoFreeMemory(out);
}

// Normalises a big-endian number to exactly n bytes. Leading zero bytes are stripped only while
// the value is longer than n, and zeros are then prepended up to n. For example, a 33-byte DER
// integer 00 9A … becomes 32 bytes 9A …, and a 31-byte value gains one leading 00.
Bytes fixed(Bytes b, size_t n)
{
    while (b.size() > n && b[0] == 0) b.erase(b.begin());
    while (b.size() < n) b.insert(b.begin(), 0);
    return b;
}

// GM/T 0009 SM2Cipher DER (x, y, hash, ciphertext) to C1 || C2 || C3 and back.
size_t der_length(const Bytes &d, size_t &at)
{
    // Reads a DER length at `at` and advances past it. Below 0x80 the byte is the length.
    // Otherwise the low seven bits count the big-endian length bytes that follow: 81 9A gives 154,
    // and 82 01 00 gives 256. d.at throws if the input ends early.
    size_t n = d.at(at++);
    if (n < 0x80) return n;
    size_t count = n & 0x7F, v = 0;
    while (count--) v = v << 8 | d.at(at++);
    return v;
}
// Checks the tag as a non-fatal expectation, reads the length, and returns a copy of the contents,
// leaving `at` just past the item.
Bytes der_item(const Bytes &d, size_t &at, uint8_t tag)
{
    EXPECT_EQ(d.at(at), tag);
    ++at;
    size_t n = der_length(d, at);
    Bytes v(d.begin() + long(at), d.begin() + long(at + n));
    at += n;
    return v;
}
// Produces 04 || x || y || C2 || C3 from openssl's DER. x and y are forced to 32 bytes because DER
// may add a sign byte or drop leading zeros.
Bytes c1c2c3_from_der(const Bytes &der)
{
    size_t at = 0;
    // This call only checks the outer SEQUENCE tag. It is then undone, and `at` is stepped past
    // the tag and the length by hand, so parsing continues inside the SEQUENCE rather than after
    // it.
    der_item(der, at, 0x30);
    at = 0;
    ++at;
    der_length(der, at);
    Bytes x = fixed(der_item(der, at, 0x02), 32), y = fixed(der_item(der, at, 0x02), 32);
    Bytes hash = der_item(der, at, 0x04), c2 = der_item(der, at, 0x04);
    Bytes out{0x04};
    for (const Bytes *p : {&x, &y, &c2, &hash}) out.insert(out.end(), p->begin(), p->end());
    return out;
}
// Writes tag, length and value. Lengths of 0x80 and above get the 0x81 one-byte long form; the
// short form covers anything below 0x80. For example, a 154-byte body is written as 30 81 9A
// followed by the body.
void der_put(Bytes &out, uint8_t tag, const Bytes &v)
{
    out.push_back(tag);
    if (v.size() >= 0x80) {
        out.push_back(0x81);
    }
    out.push_back(uint8_t(v.size()));
    out.insert(out.end(), v.begin(), v.end());
}
// Makes a minimal DER INTEGER from an unsigned big-endian value. A leading zero is dropped while
// the next byte has its top bit clear, and a 00 is prepended when the top bit is set so the value
// stays positive. For example, 00 12 … becomes 12 …, and 9A … becomes 00 9A ….
Bytes der_integer(Bytes v)
{
    while (v.size() > 1 && v[0] == 0 && !(v[1] & 0x80)) v.erase(v.begin());
    if (v[0] & 0x80) v.insert(v.begin(), 0);
    return v;
}
// Inverts c1c2c3_from_der under the layout 04 || x(32) || y(32) || C2 || C3(32): C3 is the last 32
// bytes and C2 is everything between. For a 16-byte message the input is 113 bytes, and C2 spans
// offsets 65 to 81.
Bytes der_from_c1c2c3(const Bytes &c)
{
    Bytes x(c.begin() + 1, c.begin() + 33), y(c.begin() + 33, c.begin() + 65);
    Bytes c2(c.begin() + 65, c.end() - 32), hash(c.end() - 32, c.end());
    Bytes body;
    der_put(body, 0x02, der_integer(x));
    der_put(body, 0x02, der_integer(y));
    der_put(body, 0x04, hash);
    der_put(body, 0x04, c2);
    Bytes out;
    der_put(out, 0x30, body);
    return out;
}

// The "_KEYPAIR" blob of an openssl SM2 key.
Bytes sm2_blob(const PeerKey &key)
{
    // "pub" is 04 || x || y, so x starts at offset 1 and y at offset 33. openssl may print the
    // private scalar with a leading 00, or shorter than 32 bytes, so it is normalised to 32. at()
    // throws if openssl's dump lacked either heading.
    Bytes pub = key.numbers.at("pub"), d = fixed(key.numbers.at("priv"), 32);
    unsigned char *blob = nullptr;
    int32_t length = 0;
    EXPECT_EQ(KestaPKICryptoEncodeECCKeyPair(KESTA_PKI_CURVE_SM2, pub.data() + 1, 32, pub.data() + 33, 32, d.data(), 32,
                                             &blob, &length),
              1);
    Bytes out(blob, blob + length);
    KestaPKICryptoFreeMemory(blob);
    return out;
}

// The "_KEYPAIR" blob of an openssl RSA key.
Bytes rsa_blob(const PeerKey &key)
{
    // openssl is asked for the traditional PKCS #1 RSAPrivateKey DER, the input format
    // KestaPKICryptoRSAPrivKeyFromDER is given here, and the blob is built from that file.
    std::string der_file = key.pem + ".der";
    kesta_test::run_ok({"openssl", "rsa", "-in", key.pem, "-traditional", "-outform", "DER", "-out", der_file});
    return devtest::blob_of(KestaPKICryptoRSAPrivKeyFromDER, kesta_test::read_file(der_file));
}

// Fixture that owns the simulated token, the two application devices and up to four key pairs.
// Tests store key pairs in the members so close() releases them on restart and at teardown.
class SkfToken : public ::testing::Test {
protected:
    // Every test starts with SM3 reported on the token; tests that need other driver settings call
    // start() again.
    void SetUp() override { start({devtest::dword("HasSM3", 1)}); }
    void TearDown() override { close(); }

    // Rebuilds everything from nothing. Old handles are released first, the simulator directory is
    // wiped, and one token is created with three applications, each having an admin PIN, the user
    // PIN and a retry count of 3. Driver settings only take effect through this install step, so
    // each case that varies a setting calls start() again.
    void start(std::vector<devtest::Value> settings, const std::map<std::string, std::string> &conf = {})
    {
        close();
        std::filesystem::remove_all(devtest::root() + "/skf");
        token = std::make_unique<kesta_test::SkfToken>("token-one", conf);
        token->set({{"serial", "SN0001"}, {"label", "label of SN0001"}});
        for (const char *app : {"KESTA SM2", "KESTA RSA", "APP2"})
            skftest::add_app(*token, app, "ADMIN-PIN", kUserPin, 3);
        skftest::install(KESTA_SKF_SIM, settings);
        // Every enumeration logs the token's applications out, so both
        // devices are found before either logs in.
        sm2 = skftest::find("SN0001::KESTA SM2");
        rsa = skftest::find("SN0001::KESTA RSA");
        login(sm2);
        login(rsa);
    }
    // Logs in with the user PIN. The ASSERT only returns from this helper, and a failed login is
    // reported without stopping the caller.
    void login(KESTA_PKI_DEVICE d)
    {
        ASSERT_NE(d, nullptr);
        int32_t tries = 0;
        EXPECT_EQ(KestaPKICryptoVerifyPwd(d, KESTA_PKI_PIN_USER, kUserPin, &tries), 1);
    }
    // Frees the key pairs before the devices and resets every member to null, so a later start()
    // or TearDown does not release the same handle again.
    void close()
    {
        for (auto *k : {&sign_sm2, &enc_sm2, &sign_rsa, &enc_rsa}) {
            KestaPKICryptoFreeKeypair(*k);
            *k = nullptr;
        }
        KestaPKICryptoFreeDevice(sm2);
        KestaPKICryptoFreeDevice(rsa);
        sm2 = rsa = nullptr;
    }

    // Generates an SM2 signature key pair in a new container named by the label, on the SM2
    // application.
    KESTA_PKI_KEYPAIR generate_sm2(const char *label)
    {
        kesta_pki_ec_genparam param{KESTA_PKI_CURVE_SM2, 0};
        KESTA_PKI_KEYPAIR k = nullptr;
        EXPECT_EQ(KestaPKICryptoGenerateKeypair(sm2, KESTA_PKI_KEY_EC, 256, &param, KESTA_PKI_USAGE_SIGNATURE, label, &k), 1);
        return k;
    }
    // Generates a 2048-bit RSA signature key pair on the RSA application; 2048 is a size the
    // simulated token accepts, while 1536 is refused (see
    // KeyGenerationRefusesWhatTheTokenCannotHold).
    KESTA_PKI_KEYPAIR generate_rsa(const char *label)
    {
        KESTA_PKI_KEYPAIR k = nullptr;
        EXPECT_EQ(KestaPKICryptoGenerateKeypair(rsa, KESTA_PKI_KEY_RSA, 2048, nullptr, KESTA_PKI_USAGE_SIGNATURE, label, &k),
                  1);
        return k;
    }
    // Imports an openssl SM2 key as the encryption key pair of the container.
    int32_t import_sm2(const PeerKey &key, const char *label, KESTA_PKI_KEYPAIR *out)
    {
        // Goes through the "_KEYPAIR" blob, and returns the API's status so tests can expect
        // refusals as well as success. Callers first generate a signature key pair under the same
        // label, which puts the import into that container.
        Bytes blob = sm2_blob(key);
        return KestaPKICryptoImportKeypair(sm2, blob.data(), int32_t(blob.size()), KESTA_PKI_USAGE_ENCRYPTION, label, out);
    }

    std::unique_ptr<kesta_test::SkfToken> token;
    KESTA_PKI_DEVICE sm2 = nullptr, rsa = nullptr;
    KESTA_PKI_KEYPAIR sign_sm2 = nullptr, enc_sm2 = nullptr, sign_rsa = nullptr, enc_rsa = nullptr;
};

// Each application of the token is enumerated as its own device named serial::application. The two
// KESTA applications each offer one signature family, APP2 offers both, and the device label is
// the token's label.
TEST_F(SkfToken, ApplicationsAreDevicesWithTheirOwnAlgorithms)
{
    auto names = skftest::device_names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"SN0001::APP2", "SN0001::KESTA RSA", "SN0001::KESTA SM2"}));
    KESTA_PKI_DEVICE app2 = skftest::find("SN0001::APP2");
    ASSERT_NE(app2, nullptr);
    auto can = [](KESTA_PKI_DEVICE d, int32_t id) {
        return KestaPKICryptoIsSupportedAlgorithm(d, id, 256, KESTA_PKI_OP_SIGN, nullptr) != 0;
    };
    EXPECT_TRUE(can(sm2, KESTA_PKI_DEVSIGN_SM2));
    EXPECT_FALSE(can(sm2, KESTA_PKI_DEVSIGN_RSA_PKCS1));
    EXPECT_FALSE(can(rsa, KESTA_PKI_DEVSIGN_SM2));
    EXPECT_TRUE(can(rsa, KESTA_PKI_DEVSIGN_RSA_PKCS1));
    EXPECT_TRUE(can(app2, KESTA_PKI_DEVSIGN_SM2));
    EXPECT_TRUE(can(app2, KESTA_PKI_DEVSIGN_RSA_PKCS1));
    char *label = nullptr;
    ASSERT_EQ(KestaPKICryptoGetLabel(sm2, &label), 1);
    EXPECT_STREQ(label, "label of SN0001");
    KestaPKICryptoFreeMemory(label);
    KestaPKICryptoFreeDevice(app2);
}

// Round trip of a signature made on the token and checked by openssl, including a negative check
// on altered data.
TEST_F(SkfToken, Sm2SignaturesVerifyWithOpenssl)
{
    sign_sm2 = generate_sm2("sm2 container");
    ASSERT_NE(sign_sm2, nullptr);
    EXPECT_EQ(KestaPKICryptoGetKeypairType(sign_sm2), KESTA_PKI_USAGE_SIGNATURE);
    EXPECT_EQ(KestaPKICryptoGetKeypairBits(sign_sm2), 256);
    Bytes data = bytes("message signed on the token");
    Bytes sig;
    ASSERT_NO_FATAL_FAILURE(sign_on_token(sign_sm2, KESTA_PKI_SIGNALG_SM3_SM2, data, &sig));
    kesta_test::write_file(file("sm2.sig"), sig);
    kesta_test::write_file(file("sm2.data"), data);

    KESTA_PKI_PUBLICKEY pub = KestaPKICryptoGetPublicKeyFromKeypair(sign_sm2);
    std::string pem = public_pem(pub, "sm2-sign.pem");
    KestaPKICryptoFreePublicKey(pub);
    std::string out;
    // openssl's SM2 verification hashes with a distinguishing ID, and the test passes it
    // explicitly so both sides compute the same Z value; run returns the exit status and collects
    // output for the failure message.
    EXPECT_EQ(kesta_test::run({"openssl", "pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", pem, "-in", file("sm2.data"),
                               "-sigfile", file("sm2.sig"), "-pkeyopt", "distid:1234567812345678"},
                              &out),
              0)
        << out;
    // A different message does not verify.
    kesta_test::write_file(file("sm2.data"), bytes("another message"));
    EXPECT_NE(kesta_test::run({"openssl", "pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", pem, "-in", file("sm2.data"),
                               "-sigfile", file("sm2.sig"), "-pkeyopt", "distid:1234567812345678"}),
              0);
}

// The reverse direction: openssl signs over SM3 with the same ID, and the device API imports only
// the public point.
TEST_F(SkfToken, OpensslSm2SignaturesVerifyWithTheDeviceApi)
{
    PeerKey key = peer_key({"-algorithm", "SM2"}, "peer-sm2.pem");
    kesta_test::write_file(file("peer.data"), bytes("signed by openssl"));
    kesta_test::run_ok({"openssl", "dgst", "-sm3", "-sign", key.pem, "-sigopt", "distid:1234567812345678", "-out",
                        file("peer.sig"), file("peer.data")});
    Bytes pub = key.numbers.at("pub");
    unsigned char *blob = nullptr;
    int32_t length = 0;
    ASSERT_EQ(KestaPKICryptoEncodeECCPubKey(KESTA_PKI_CURVE_SM2, pub.data() + 1, 32, pub.data() + 33, 32, &blob, &length), 1);
    KESTA_PKI_PUBLICKEY pk = nullptr;
    ASSERT_EQ(KestaPKICryptoImportPublicKey(sm2, blob, length, &pk), 1);
    KestaPKICryptoFreeMemory(blob);
    Bytes data = kesta_test::read_file(file("peer.data")), sig = kesta_test::read_file(file("peer.sig"));
    // The first pass checks the real data. The second appends '!' so the same signature must be
    // rejected with 0, which is a failure verdict rather than an error code.
    for (bool good : {true, false}) {
        if (!good) data.push_back('!');
        KESTA_PKI_VERIFY v = KestaPKICryptoNewVerify(pk, KESTA_PKI_SIGNALG_SM3_SM2, nullptr);
        ASSERT_NE(v, nullptr);
        ASSERT_EQ(KestaPKICryptoVerifyUpdate(v, data.data(), int32_t(data.size())), 1);
        EXPECT_EQ(KestaPKICryptoVerifyFinal(v, sig.data(), int32_t(sig.size())), good ? 1 : 0);
        KestaPKICryptoFreeVerify(v);
    }
    KestaPKICryptoFreePublicKey(pk);
}

// SM2 encryption in both directions between openssl and the token, plus refusal of a malformed C1.
TEST_F(SkfToken, Sm2CiphertextsOfOpensslDecryptOnTheTokenAndTheReverse)
{
    // The signature key pair creates the container "sm2 pair"; the import that follows places
    // openssl's key in that same container as its encryption pair.
    sign_sm2 = generate_sm2("sm2 pair");
    PeerKey key = peer_key({"-algorithm", "SM2"}, "peer-enc.pem");
    ASSERT_EQ(import_sm2(key, "sm2 pair", &enc_sm2), 1);
    ASSERT_NE(enc_sm2, nullptr);
    EXPECT_EQ(KestaPKICryptoGetKeypairType(enc_sm2), KESTA_PKI_USAGE_ENCRYPTION);
    std::string pub_pem = file("peer-enc.pub.pem");
    kesta_test::run_ok({"openssl", "pkey", "-in", key.pem, "-pubout", "-out", pub_pem});

    // openssl encrypts (GM/T 0009 DER); the token decrypts C1 C2 C3.
    Bytes message = bytes("session key 0123");
    kesta_test::write_file(file("m"), message);
    kesta_test::run_ok({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", pub_pem, "-in", file("m"), "-out", file("c.der")});
    Bytes c = c1c2c3_from_der(kesta_test::read_file(file("c.der")));
    unsigned char *plain = nullptr;
    int32_t plain_length = 0;
    ASSERT_EQ(KestaPKICryptoPrivateKeyDecrypt(enc_sm2, KESTA_PKI_ENC_SM2, nullptr, c.data(), int32_t(c.size()), &plain,
                                              &plain_length),
              1);
    EXPECT_EQ(Bytes(plain, plain + plain_length), message);
    KestaPKICryptoFreeMemory(plain);

    // The key pair's public key as the token reports it encrypts for openssl's private key.
    KESTA_PKI_PUBLICKEY pub = KestaPKICryptoGetPublicKeyFromKeypair(enc_sm2);
    unsigned char *ours = nullptr;
    int32_t ours_length = 0;
    ASSERT_EQ(KestaPKICryptoPublicKeyEncrypt(pub, KESTA_PKI_ENC_SM2, nullptr, message.data(), int32_t(message.size()), &ours,
                                             &ours_length),
              1);
    KestaPKICryptoFreePublicKey(pub);
    kesta_test::write_file(file("ours.der"), der_from_c1c2c3(Bytes(ours, ours + ours_length)));
    KestaPKICryptoFreeMemory(ours);
    EXPECT_EQ(kesta_test::run_ok({"openssl", "pkeyutl", "-decrypt", "-inkey", key.pem, "-in", file("ours.der")}),
              std::string(message.begin(), message.end()));

    // A ciphertext whose C1 is not an uncompressed point is refused.
    c[0] = 0x02;
    EXPECT_EQ(KestaPKICryptoPrivateKeyDecrypt(enc_sm2, KESTA_PKI_ENC_SM2, nullptr, c.data(), int32_t(c.size()), &plain,
                                              &plain_length),
              0);
}

// RSA signature made on the token and checked by openssl, then an imported RSA key decrypting
// openssl's PKCS #1 v1.5 ciphertext.
TEST_F(SkfToken, RsaSignaturesVerifyWithOpensslAndImportedKeysDecrypt)
{
    sign_rsa = generate_rsa("rsa pair");
    ASSERT_NE(sign_rsa, nullptr);
    EXPECT_EQ(KestaPKICryptoGetKeypairBits(sign_rsa), 2048);
    Bytes data = bytes("signed with RSA on the token");
    Bytes sig;
    ASSERT_NO_FATAL_FAILURE(sign_on_token(sign_rsa, KESTA_PKI_SIGNALG_SHA256_RSA, data, &sig));
    // A 2048-bit RSA signature is always 2048 / 8 = 256 bytes.
    EXPECT_EQ(sig.size(), 256u);
    kesta_test::write_file(file("rsa.sig"), sig);
    kesta_test::write_file(file("rsa.data"), data);
    KESTA_PKI_PUBLICKEY pub = KestaPKICryptoGetPublicKeyFromKeypair(sign_rsa);
    std::string pem = public_pem(pub, "rsa-sign.pem");
    KestaPKICryptoFreePublicKey(pub);
    std::string out;
    EXPECT_EQ(kesta_test::run({"openssl", "pkeyutl", "-verify", "-rawin", "-digest", "sha256", "-pubin", "-inkey", pem, "-in",
                               file("rsa.data"), "-sigfile", file("rsa.sig")},
                              &out),
              0)
        << out;

    // An openssl RSA key imported as the container's encryption key pair
    // decrypts what openssl encrypts with PKCS #1 v1.5.
    PeerKey key = peer_key({"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}, "peer-rsa.pem");
    Bytes blob = rsa_blob(key);
    ASSERT_EQ(KestaPKICryptoImportKeypair(rsa, blob.data(), int32_t(blob.size()), KESTA_PKI_USAGE_ENCRYPTION, "rsa pair",
                                          &enc_rsa),
              1);
    EXPECT_EQ(KestaPKICryptoGetKeypairType(enc_rsa), KESTA_PKI_USAGE_ENCRYPTION);
    kesta_test::run_ok({"openssl", "pkey", "-in", key.pem, "-pubout", "-out", file("peer-rsa.pub.pem")});
    Bytes message = bytes("a 16-byte secret");
    kesta_test::write_file(file("rm"), message);
    kesta_test::run_ok({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", file("peer-rsa.pub.pem"), "-pkeyopt",
                        "rsa_padding_mode:pkcs1", "-in", file("rm"), "-out", file("rc")});
    Bytes c = kesta_test::read_file(file("rc"));
    unsigned char *plain = nullptr;
    int32_t plain_length = 0;
    ASSERT_EQ(KestaPKICryptoPrivateKeyDecrypt(enc_rsa, KESTA_PKI_ENC_RSA_PKCS1, nullptr, c.data(), int32_t(c.size()), &plain,
                                              &plain_length),
              1);
    EXPECT_EQ(Bytes(plain, plain + plain_length), message);
    KestaPKICryptoFreeMemory(plain);
}

// One cipher object of the device API over all the data; the token gets
// pieces of MaxOperationLen bytes.
Bytes run_cipher(KESTA_PKI_DEVICE d, int32_t encrypt, int32_t id, const Bytes &key, const Bytes *iv, const Bytes &in)
{
    // The key length is fixed at 16 bytes (SM4). All input goes through one Update call, so any
    // splitting into transfers happens inside the driver. On any failure an empty buffer is
    // returned, which callers detect by comparing against openssl's output.
    KESTA_PKI_CIPHER c = KestaPKICryptoNewCipher(d, encrypt, id, key.data(), 16, iv ? iv->data() : nullptr);
    if (!c) return {};
    Bytes out;
    unsigned char *piece = nullptr;
    int32_t length = 0;
    bool ok = KestaPKICryptoCipherUpdate(c, in.data(), int32_t(in.size()), &piece, &length) == 1;
    if (ok) out.insert(out.end(), piece, piece + length);
    KestaPKICryptoFreeMemory(piece);
    piece = nullptr;
    ok = ok && KestaPKICryptoCipherFinal(c, &piece, &length) == 1;
    if (ok) out.insert(out.end(), piece, piece + length);
    KestaPKICryptoFreeMemory(piece);
    KestaPKICryptoFreeCipher(c);
    return ok ? out : Bytes{};
}

// SM4 in ECB and CBC on the token, compared byte for byte with openssl in both directions.
TEST_F(SkfToken, Sm4OnTheTokenEqualsOpenssl)
{
    Bytes key = from_hex("0123456789abcdeffedcba9876543210"), iv = from_hex("000102030405060708090a0b0c0d0e0f");
    // 2,512 bytes is 157 SM4 blocks, as -nopad and the token require. Cut at 1,024 bytes this
    // gives pieces of 1,024, 1,024 and 464, and the CBC chaining has to carry over between them.
    Bytes data = pattern(2500 + 12);  // several pieces of 1,024 bytes, whole blocks
    kesta_test::write_file(file("sm4.in"), data);
    struct Case {
        int32_t id;
        const char *openssl;
        const Bytes *iv;
    } cases[] = {{KESTA_PKI_CIPHER_SM4_ECB, "-sm4-ecb", nullptr}, {KESTA_PKI_CIPHER_SM4_CBC, "-sm4-cbc", &iv}};
    for (const auto &c : cases) {
        ASSERT_NE(KestaPKICryptoIsSupportedAlgorithm(sm2, c.id, 128, KESTA_PKI_OP_ENCRYPT, c.iv ? c.iv->data() : nullptr), 0);
        std::vector<std::string> argv{"openssl", "enc", c.openssl, "-nopad", "-K", to_hex(key), "-in", file("sm4.in"),
                                      "-out", file("sm4.out")};
        if (c.iv) argv.insert(argv.end(), {"-iv", to_hex(iv)});
        kesta_test::run_ok(argv);
        Bytes expected = kesta_test::read_file(file("sm4.out"));
        Bytes ours = run_cipher(sm2, 1, c.id, key, c.iv, data);
        EXPECT_EQ(ours, expected) << c.openssl;
        EXPECT_EQ(run_cipher(sm2, 0, c.id, key, c.iv, expected), data) << c.openssl;
    }
}

// Each case restarts the token with a different MaxOperationLen and encrypts 4,096 bytes, which is
// four full transfers of 1,024.
TEST_F(SkfToken, MaxOperationLenCutsTransfersToWhatTheTokenTakes)
{
    // The simulated token takes at most 1,024 bytes in one transfer.
    Bytes key = from_hex("00112233445566778899aabbccddeeff");
    Bytes data = pattern(4096);
    kesta_test::write_file(file("sm4.in"), data);
    kesta_test::run_ok({"openssl", "enc", "-sm4-ecb", "-nopad", "-K", to_hex(key), "-in", file("sm4.in"), "-out",
                        file("sm4.out")});
    Bytes expected = kesta_test::read_file(file("sm4.out"));
    struct Case {
        int32_t setting;
        bool works;
    } cases[] = {{2048, false}, {1000, true} /* 1,008 */, {-5, true} /* 1,024 */, {1040, false} /* stays 1,040 */};
    for (const auto &c : cases) {
        start({devtest::dword("MaxOperationLen", uint32_t(c.setting))});
        Bytes ours = run_cipher(sm2, 1, KESTA_PKI_CIPHER_SM4_ECB, key, nullptr, data);
        EXPECT_EQ(ours == expected, c.works) << c.setting;
    }
}

// SM3 through the device, with the hash done on the token or in software, must equal openssl's
// digest.
TEST_F(SkfToken, Sm3OnTheTokenEqualsOpenssl)
{
    Bytes data = pattern(5000);
    kesta_test::write_file(file("sm3.in"), data);
    std::string out = kesta_test::run_ok({"openssl", "dgst", "-sm3", "-r", file("sm3.in")});
    // With -r, openssl prints the digest as 64 hex characters, then the file name; the first 64
    // characters give the 32-byte digest.
    Bytes expected = from_hex(out.substr(0, 64));
    for (uint32_t has : {1u, 0u}) {  // on the token, then in software
        start({devtest::dword("HasSM3", has)});
        EXPECT_EQ(KestaPKICryptoIsSupportedAlgorithm(sm2, KESTA_PKI_HASH_SM3, 0, KESTA_PKI_OP_HASH, nullptr) != 0, has != 0);
        KESTA_PKI_HASH h = KestaPKICryptoNewHash(sm2, KESTA_PKI_HASH_SM3);
        ASSERT_NE(h, nullptr);
        // A one-byte update followed by the rest checks that state carries across updates of
        // uneven sizes.
        ASSERT_EQ(KestaPKICryptoHashUpdate(h, data.data(), 1), 1);
        ASSERT_EQ(KestaPKICryptoHashUpdate(h, data.data() + 1, int32_t(data.size() - 1)), 1);
        unsigned char *digest = nullptr;
        int32_t length = 0;
        ASSERT_EQ(KestaPKICryptoHashFinal(h, &digest, &length), 1);
        EXPECT_EQ(Bytes(digest, digest + length), expected) << has;
        KestaPKICryptoFreeMemory(digest);
        KestaPKICryptoFreeHash(h);
    }
}

// Three wrong PINs use up the three retries. After that even the right PIN is refused with 0
// tries, until the admin (SO) PIN resets the user PIN.
TEST_F(SkfToken, WrongPinsCountDownToLockAndTheSoPinUnblocks)
{
    struct Step {
        const char *pin;
        int32_t result, tries;
    } steps[] = {{"wrong-1", -5, 2}, {"wrong-2", -5, 1}, {"wrong-3", -5, 0}, {kUserPin, 0, 0}};
    for (const auto &s : steps) {
        // 99 is a sentinel, so a call that leaves tries unwritten fails the count check.
        int32_t tries = 99;
        EXPECT_EQ(KestaPKICryptoVerifyPwd(sm2, KESTA_PKI_PIN_USER, s.pin, &tries), s.result) << s.pin;
        EXPECT_EQ(tries, s.tries) << s.pin;
    }
    int32_t tries = 99;
    EXPECT_EQ(KestaPKICryptoGetPwdRetryNum(sm2, KESTA_PKI_PIN_USER, &tries), 1);
    EXPECT_EQ(tries, 0);
    // A wrong SO PIN answers -5 like a wrong user PIN does, and leaves the user PIN locked.
    EXPECT_EQ(KestaPKICryptoUnlockPwd(sm2, KESTA_PKI_PIN_USER, "not the SO PIN", "new-pin-1", &tries), -5);
    EXPECT_EQ(tries, 4);
    EXPECT_EQ(KestaPKICryptoUnlockPwd(sm2, KESTA_PKI_PIN_USER, "ADMIN-PIN", "new-pin-1", &tries), 1);
    EXPECT_EQ(KestaPKICryptoVerifyPwd(sm2, KESTA_PKI_PIN_USER, "new-pin-1", &tries), 1);
    EXPECT_EQ(KestaPKICryptoChangePwd(sm2, KESTA_PKI_PIN_USER, "new-pin-1", "new-pin-2", &tries), 1);
    // After the change the old PIN is wrong, so it returns -5.
    EXPECT_EQ(KestaPKICryptoVerifyPwd(sm2, KESTA_PKI_PIN_USER, "new-pin-1", &tries), -5);
    EXPECT_EQ(KestaPKICryptoVerifyPwd(sm2, KESTA_PKI_PIN_USER, "new-pin-2", &tries), 1);
}

// Each refusal leaves the container's single key pair intact, and the key pair survives a fresh
// enumeration.
TEST_F(SkfToken, KeyGenerationRefusesWhatTheTokenCannotHold)
{
    sign_sm2 = generate_sm2("taken");
    ASSERT_NE(sign_sm2, nullptr);
    kesta_pki_ec_genparam param{KESTA_PKI_CURVE_SM2, 0};
    KESTA_PKI_KEYPAIR k = nullptr;
    // A container that already holds a key, an encryption key pair, an RSA size the token does not make.
    EXPECT_EQ(KestaPKICryptoGenerateKeypair(sm2, KESTA_PKI_KEY_EC, 256, &param, KESTA_PKI_USAGE_SIGNATURE, "taken", &k), -6);
    EXPECT_EQ(KestaPKICryptoGenerateKeypair(sm2, KESTA_PKI_KEY_EC, 256, &param, KESTA_PKI_USAGE_ENCRYPTION, "other", &k), 0);
    EXPECT_EQ(KestaPKICryptoGenerateKeypair(rsa, KESTA_PKI_KEY_RSA, 1536, nullptr, KESTA_PKI_USAGE_SIGNATURE, "r", &k), 0);
    EXPECT_EQ(k, nullptr);
    // A new enumeration reads the generated key pair back from the token.
    KESTA_PKI_DEVICE again = skftest::find("SN0001::KESTA SM2");
    ASSERT_NE(again, nullptr);
    // Only the first generated key pair exists; the refused attempts left nothing behind on the
    // token.
    ASSERT_EQ(KestaPKICryptoGetKeypairCount(again), 1);
    KESTA_PKI_KEYPAIR read = KestaPKICryptoGetKeypair(again, 0);
    KESTA_PKI_PUBLICKEY a = KestaPKICryptoGetPublicKeyFromKeypair(read), b = KestaPKICryptoGetPublicKeyFromKeypair(sign_sm2);
    EXPECT_EQ(KestaPKICryptoPublicKeyEqual(a, b), 1);
    KestaPKICryptoFreePublicKey(a);
    KestaPKICryptoFreePublicKey(b);
    KestaPKICryptoFreeKeypair(read);
    KestaPKICryptoFreeDevice(again);
}

// Pulling the token makes calls fail with 0 instead of a PIN error, and a re-plugged token shows
// up again in enumeration.
TEST_F(SkfToken, ATokenPulledOutFailsCleanlyAndIsNotAWrongPin)
{
    sign_sm2 = generate_sm2("pulled");
    ASSERT_NE(sign_sm2, nullptr);
    Bytes key = from_hex("00112233445566778899aabbccddeeff");
    KESTA_PKI_CIPHER cipher = KestaPKICryptoNewCipher(sm2, 1, KESTA_PKI_CIPHER_SM4_ECB, key.data(), 16, nullptr);
    ASSERT_NE(cipher, nullptr);
    token->pull();

    int32_t tries = 99;
    // Both the right and the wrong PIN give 0, so a missing token is never counted as a wrong PIN.
    EXPECT_EQ(KestaPKICryptoVerifyPwd(sm2, KESTA_PKI_PIN_USER, kUserPin, &tries), 0);
    EXPECT_EQ(KestaPKICryptoVerifyPwd(sm2, KESTA_PKI_PIN_USER, "wrong", &tries), 0);
    // Only the first byte is 1 and the other 31 are zero; any 32-byte value serves as a prehashed
    // SM3 digest here.
    unsigned char digest[32] = {1};
    unsigned char *sig = nullptr;
    int32_t sig_length = 0;
    EXPECT_EQ(KestaPKICryptoSignHash(sign_sm2, KESTA_PKI_SIGNALG_SM3_SM2_NOZ, nullptr, digest, 32, &sig, &sig_length), 0);
    Bytes block(32, 0x5A);
    unsigned char *out = nullptr;
    int32_t out_length = 0;
    EXPECT_EQ(KestaPKICryptoCipherUpdate(cipher, block.data(), int32_t(block.size()), &out, &out_length), 0);
    KestaPKICryptoFreeMemory(out);
    // What the records hold stays readable; releasing them closes nothing twice.
    EXPECT_EQ(KestaPKICryptoGetKeypairCount(sm2), 1);
    EXPECT_TRUE(skftest::device_names().empty());
    KestaPKICryptoFreeCipher(cipher);
    // Frees the key pairs and devices whose token is gone, before the token returns.
    close();
    // A token plugged in again is a new token to the enumeration.
    token->plug();
    EXPECT_EQ(skftest::device_names().size(), 3u);
}

// The delivered key pair is imported as a "_KEYPAIR" blob into the software
// device, enveloped for the token's signature key by the certificate layer
// (its SM1-ECB runs on the token), and installed with its certificate.
struct Delivery {
    // Case label used in SCOPED_TRACE.
    const char *name;
    // Key type and size of the delivered key; the type decides which application and which
    // ciphertext format are used.
    int32_t key_type, bits;
    // Algorithm name passed to openssl genpkey.
    const char *genpkey_alg;
};

// For SM2 and RSA in turn, an openssl key is delivered to the token as an envelope together with
// an openssl-issued encryption certificate. It is read back after re-enumeration, and it then
// decrypts.
TEST_F(SkfToken, ADeliveryOfTheCertificateLayerInstallsAndItsKeyDecrypts)
{
    const Delivery cases[] = {{"SM2", KESTA_PKI_KEY_EC, 256, "SM2"}, {"RSA", KESTA_PKI_KEY_RSA, 1024, "RSA"}};
    // The token takes delivered key pairs only as envelopes for the container
    // of the signature key pair.
    start({devtest::dword("ImportOnlyEncKeypair", 1)});
    // The issuing authority: an openssl root that certifies the delivered keys.
    kesta_test::run_ok({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", file("ca.key"), "-out",
                        file("ca.crt"), "-subj", "/CN=Delivery CA", "-days", "30"});
    kesta_test::write_file(file("enc.ext"), std::string("keyUsage=critical,keyEncipherment,dataEncipherment\n"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bool sm2_case = c.key_type == KESTA_PKI_KEY_EC;
        KESTA_PKI_DEVICE device = sm2_case ? sm2 : rsa;
        login(device);  // an enumeration of the case before logged the applications out
        // The signature key pair is stored in the fixture member so TearDown frees it. Its public
        // key is also the recipient the envelope is made for.
        KESTA_PKI_KEYPAIR sign = sm2_case ? (sign_sm2 = generate_sm2("installed")) : (sign_rsa = generate_rsa("installed"));
        ASSERT_NE(sign, nullptr);

        std::vector<std::string> gen{"-algorithm", c.genpkey_alg};
        if (!sm2_case) gen.insert(gen.end(), {"-pkeyopt", "rsa_keygen_bits:1024"});
        PeerKey key = peer_key(gen, std::string("delivered-") + c.name + ".pem");
        Bytes blob = sm2_case ? sm2_blob(key) : rsa_blob(key);
        // The delivered key pair only exists in the pseudo device long enough to be enveloped. It
        // is cleared right after, so only the envelope carries it to the token.
        KESTA_PKI_DEVICE software = KestaPKICryptoGetPseudoDevice();
        KESTA_PKI_KEYPAIR delivered = nullptr;
        ASSERT_EQ(KestaPKICryptoImportKeypair(software, blob.data(), int32_t(blob.size()), KESTA_PKI_USAGE_ENCRYPTION,
                                              "delivered", &delivered),
                  1);
        KESTA_PKI_PUBLICKEY recipient = KestaPKICryptoGetPublicKeyFromKeypair(sign);
        unsigned char *envelope = nullptr;
        int32_t envelope_length = 0;
        ASSERT_EQ(KestaPKICryptoEncodeEncryptKeyPair(device, KESTA_PKI_ENCKP_FORMAT_ENVELOPED, -1, recipient, delivered,
                                                     &envelope, &envelope_length),
                  1);
        KestaPKICryptoFreePublicKey(recipient);
        KestaPKICryptoFreeKeypair(delivered);
        KestaPKICryptoClearPseudoDevice(software);

        // The encryption certificate for the delivered key, issued by openssl.
        std::string pub_pem = file(std::string("delivered-") + c.name + ".pub.pem");
        kesta_test::run_ok({"openssl", "pkey", "-in", key.pem, "-pubout", "-out", pub_pem});
        kesta_test::run_ok({"openssl", "req", "-new", "-key", file("ca.key"), "-subj", "/CN=encryption", "-out", file("enc.csr")});
        // The CSR is made with the CA's own key, but -force_pubkey puts the delivered public key
        // into the certificate. That binds the certificate to the key that was enveloped.
        kesta_test::run_ok({"openssl", "x509", "-req", "-in", file("enc.csr"), "-CA", file("ca.crt"), "-CAkey", file("ca.key"),
                            "-CAcreateserial", "-force_pubkey", pub_pem, "-extfile", file("enc.ext"), "-days", "30",
                            "-outform", "DER", "-out", file("enc.cer")});
        Bytes cert_der = kesta_test::read_file(file("enc.cer"));
        KESTA_PKI_CERT *cert = KestaPKICertNewCert(cert_der.data(), int32_t(cert_der.size()));
        ASSERT_NE(cert, nullptr);
        EXPECT_EQ(KestaPKICryptoInstallCertificate(device, KESTA_PKI_INSTALL_ENVELOPED, envelope, envelope_length, cert,
                                                   nullptr),
                  1);
        KestaPKICryptoFreeMemory(envelope);
        KestaPKICertFreeCert(cert);

        // A new enumeration reads both key pairs and the certificate from the token.
        KESTA_PKI_DEVICE again = skftest::find(sm2_case ? "SN0001::KESTA SM2" : "SN0001::KESTA RSA");
        ASSERT_NE(again, nullptr);
        login(again);
        KESTA_PKI_KEYPAIR enc = nullptr;
        ASSERT_EQ(KestaPKICryptoFindKeypair(again, KESTA_PKI_USAGE_ENCRYPTION, "installed", &enc), 1);
        EXPECT_EQ(KestaPKICryptoGetCertificateCount(enc), 1);
        EXPECT_EQ(devtest::certificate_der(enc), cert_der);

        // What openssl encrypts for the delivered key decrypts on the token.
        Bytes message = bytes("installed secret");
        kesta_test::write_file(file("im"), message);
        std::vector<std::string> enc_argv{"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", pub_pem, "-in", file("im"),
                                          "-out", file("ic")};
        kesta_test::run_ok(enc_argv);
        Bytes ciphertext = kesta_test::read_file(file("ic"));
        // openssl writes SM2 ciphertext as DER, while the token takes C1 || C2 || C3. The RSA
        // ciphertext is used as openssl wrote it (openssl's default RSA padding, PKCS #1 v1.5).
        if (sm2_case) ciphertext = c1c2c3_from_der(ciphertext);
        unsigned char *plain = nullptr;
        int32_t plain_length = 0;
        EXPECT_EQ(KestaPKICryptoPrivateKeyDecrypt(enc, sm2_case ? KESTA_PKI_ENC_SM2 : KESTA_PKI_ENC_RSA_PKCS1, nullptr,
                                                  ciphertext.data(), int32_t(ciphertext.size()), &plain, &plain_length),
                  1);
        EXPECT_EQ(Bytes(plain, plain + plain_length), message);
        KestaPKICryptoFreeMemory(plain);

        // The signature key pair still signs.
        KESTA_PKI_KEYPAIR signer = nullptr;
        ASSERT_EQ(KestaPKICryptoFindKeypair(again, KESTA_PKI_USAGE_SIGNATURE, "installed", &signer), 1);
        // A fixed 32-byte value serves as the digest; only success matters here, not the signature
        // itself.
        unsigned char digest[32] = {7};
        unsigned char *sig = nullptr;
        int32_t sig_length = 0;
        EXPECT_EQ(KestaPKICryptoSignHash(signer, sm2_case ? KESTA_PKI_SIGNALG_SM3_SM2_NOZ : KESTA_PKI_SIGNALG_SHA256_RSA,
                                         nullptr, digest, 32, &sig, &sig_length),
                  1);
        KestaPKICryptoFreeMemory(sig);
        KestaPKICryptoFreeKeypair(signer);
        KestaPKICryptoFreeKeypair(enc);
        KestaPKICryptoFreeDevice(again);
    }
}

// With SupportLumoSM2Import the driver sends the private key in the 48-byte
// form, which a token configured for it takes and another token refuses.
TEST_F(SkfToken, TheLumoFormOfAnSm2ImportMatchesTheToken)
{
    // One openssl key is imported under all four combinations of the driver setting and the
    // simulator's token option "ecc_import_prefixed". A matching pair imports (1), and a
    // mismatched pair is refused (0).
    PeerKey key = peer_key({"-algorithm", "SM2"}, "lumo.pem");
    struct Case {
        uint32_t lumo;
        const char *prefixed;
        int32_t result;
    } cases[] = {{0, "0", 1}, {1, "1", 1}, {1, "0", 0}, {0, "1", 0}};
    for (const auto &c : cases) {
        // start() frees the previous case's key pairs and wipes the token, so the label "lumo" is
        // free to reuse.
        start({devtest::dword("SupportLumoSM2Import", c.lumo)}, {{"ecc_import_prefixed", c.prefixed}});
        sign_sm2 = generate_sm2("lumo");
        EXPECT_EQ(import_sm2(key, "lumo", &enc_sm2), c.result) << c.lumo << " " << c.prefixed;
    }
}

// A certificate write needs a logged-in user, is kept on the key pair, and lands in the
// simulator's file for the container.
TEST_F(SkfToken, CertificatesAreWrittenOnceLoggedInAndReadFromTheToken)
{
    sign_sm2 = generate_sm2("with-cert");
    EXPECT_EQ(KestaPKICryptoGetCertificateCount(sign_sm2), 0);
    std::string pem = kesta_test::openssl_sm2_key();
    Bytes der = kesta_test::openssl_self_signed(pem, "token certificate");
    KESTA_PKI_CERT *cert = KestaPKICertNewCert(der.data(), int32_t(der.size()));
    ASSERT_NE(cert, nullptr);
    // Logged out (a new enumeration does that), the write answers -8.
    KESTA_PKI_DEVICE again = skftest::find("SN0001::KESTA SM2");
    ASSERT_NE(again, nullptr);
    KESTA_PKI_KEYPAIR k = nullptr;
    ASSERT_EQ(KestaPKICryptoFindKeypair(again, KESTA_PKI_USAGE_SIGNATURE, "with-cert", &k), 1);
    // -8 is the answer for a write without the user being logged in.
    EXPECT_EQ(KestaPKICryptoUpdateCertificate(k, cert), -8);
    login(again);
    EXPECT_EQ(KestaPKICryptoUpdateCertificate(k, cert), 1);
    EXPECT_EQ(KestaPKICryptoGetCertificateCount(k), 1);
    KestaPKICryptoFreeKeypair(k);
    KestaPKICryptoFreeDevice(again);
    // The certificate is on the token: the simulator keeps it beside the key.
    Bytes stored = kesta_test::read_file(token->dir() + "/apps/" + skftest::sim_name("KESTA SM2") + "/containers/with-cert/sign.cer");
    EXPECT_EQ(stored, der);
    KestaPKICertFreeCert(cert);
}

TEST_F(SkfToken, RandomBytesComeFromTheToken)
{
    // Two 200-byte draws are compared with each other and with all zeros. A correct generator
    // matches either only with negligible chance.
    Bytes a(200), b(200);
    EXPECT_EQ(KestaPKICryptoGenerateRandom(sm2, int32_t(a.size()), a.data()), 1);
    EXPECT_EQ(KestaPKICryptoGenerateRandom(sm2, int32_t(b.size()), b.data()), 1);
    EXPECT_NE(a, b);
    EXPECT_NE(a, Bytes(200, 0));
}

// A session key wrapped by openssl for the token's SM2 encryption key opens
// an SM4-CBC cipher inside the token; openssl decrypts what it encrypts.
TEST_F(SkfToken, AWrappedSessionKeyOpensACipherOnTheToken)
{
    // Builds the same signature-plus-imported-encryption container as the SM2 decryption test,
    // then wraps a 16-byte SM4 key with openssl.
    sign_sm2 = generate_sm2("session");
    PeerKey key = peer_key({"-algorithm", "SM2"}, "session.pem");
    ASSERT_EQ(import_sm2(key, "session", &enc_sm2), 1);
    ASSERT_NE(enc_sm2, nullptr);
    kesta_test::run_ok({"openssl", "pkey", "-in", key.pem, "-pubout", "-out", file("session.pub.pem")});
    Bytes session = from_hex("8899aabbccddeeff0011223344556677"), iv = from_hex("0f0e0d0c0b0a09080706050403020100");
    kesta_test::write_file(file("sk"), session);
    kesta_test::run_ok({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", file("session.pub.pem"), "-in", file("sk"),
                        "-out", file("sk.der")});
    Bytes wrapped = c1c2c3_from_der(kesta_test::read_file(file("sk.der")));
    KESTA_PKI_CIPHER cipher = nullptr;
    ASSERT_EQ(KestaPKICryptoImportKeyAndNewCipher(enc_sm2, KESTA_PKI_ENC_SM2, nullptr, wrapped.data(), int32_t(wrapped.size()),
                                                  1, KESTA_PKI_CIPHER_SM4_CBC, iv.data(), &cipher),
              1);
    // 64 bytes is four whole SM4 blocks, which matches the -nopad decryption by openssl.
    Bytes data = pattern(64);
    unsigned char *out = nullptr;
    int32_t out_length = 0;
    ASSERT_EQ(KestaPKICryptoCipherUpdate(cipher, data.data(), int32_t(data.size()), &out, &out_length), 1);
    Bytes ours(out, out + out_length);
    KestaPKICryptoFreeMemory(out);
    ASSERT_EQ(KestaPKICryptoCipherFinal(cipher, &out, &out_length), 1);
    ours.insert(ours.end(), out, out + out_length);
    KestaPKICryptoFreeMemory(out);
    KestaPKICryptoFreeCipher(cipher);
    kesta_test::write_file(file("sc"), ours);
    kesta_test::run_ok({"openssl", "enc", "-d", "-sm4-cbc", "-nopad", "-K", to_hex(session), "-iv", to_hex(iv), "-in",
                        file("sc"), "-out", file("sp")});
    EXPECT_EQ(kesta_test::read_file(file("sp")), data);
}

// Threads take and give back key-pair and device handles of one device at
// once; every count ends where it started and nothing is released twice.
TEST_F(SkfToken, ReferenceCountsHoldUnderThreads)
{
    // Four threads each run 300 rounds of take and release on the same device and its first key
    // pair, 1,200 rounds in all. Afterwards the fixture's own key pair must still sign, so none of
    // the releases freed the handles the fixture holds.
    sign_sm2 = generate_sm2("shared");
    ASSERT_NE(sign_sm2, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this] {
            for (int i = 0; i < 300; ++i) {
                KESTA_PKI_KEYPAIR k = KestaPKICryptoGetKeypair(sm2, 0);
                KESTA_PKI_DEVICE d = KestaPKICryptoDupDevice(sm2);
                KESTA_PKI_PUBLICKEY p = KestaPKICryptoGetPublicKeyFromKeypair(k);
                KestaPKICryptoFreePublicKey(p);
                KestaPKICryptoFreeDevice(d);
                KestaPKICryptoFreeKeypair(k);
            }
        });
    for (auto &t : threads) t.join();
    unsigned char digest[32] = {3};
    unsigned char *sig = nullptr;
    int32_t sig_length = 0;
    EXPECT_EQ(KestaPKICryptoSignHash(sign_sm2, KESTA_PKI_SIGNALG_SM3_SM2_NOZ, nullptr, digest, 32, &sig, &sig_length), 1);
    KestaPKICryptoFreeMemory(sig);
}

// Name lists longer than the first buffer the driver offers (1,024 bytes
// for tokens and applications, 4,096 for containers) are asked for again
// with the size the library answers, so every name is seen: plugging in one
// more token must not hide the ones already there.
TEST(SkfNameLists, LongListsAreReadWhole)
{
    // Each case sizes one list past the driver's first buffer. Counting one terminator per name:
    // 11 × 101 = 1,111 and 119 × 9 = 1,071 bytes of token names, and 32 × 33 = 1,056 bytes of
    // application names, all exceed 1,024. The containers reach 100 × 41 = 4,100 bytes, over
    // 4,096.
    struct Case {
        const char *what;
        int tokens;
        size_t token_name;
        int apps;  // applications of each token, named to app_name characters
        size_t app_name;
        int containers;  // containers of the first application
        size_t container_name;
    } cases[] = {
        {"11 tokens of 100-character names", 11, 100, 1, 4, 0, 0},
        {"119 tokens of 8-character names", 119, 8, 1, 4, 0, 0},
        {"32 applications of 32-character names", 1, 8, 32, 32, 0, 0},
        {"100 containers of 40-character names", 1, 8, 1, 4, 100, 40},
    };
    // name (n characters) of the i-th of something, ending in its number
    auto name = [](char fill, size_t n, int i) {
        // The number is three digits: 1000 + i is cut to its last three characters, so i = 7 gives
        // "007", and the fill pads the name to n characters, for example 97 't' then "007". n must
        // be at least 3.
        std::string number = std::to_string(1000 + i).substr(1);
        return std::string(n - number.size(), fill) + number;
    };
    // One RSA key and its self-signed certificate are shared by every case, and they go into the
    // last container only.
    std::string pem = kesta_test::openssl_rsa_key(1024);
    Bytes cert = kesta_test::openssl_self_signed(pem, "the last container");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(devtest::root() + "/skf");
        std::vector<std::string> wanted;
        std::string last_container;
        for (int t = 0; t < c.tokens; ++t) {
            // The token name alone makes the token list long. Serial numbers are SN1000, SN1001
            // and so on, which keeps the device names unique.
            kesta_test::SkfToken token(name('t', c.token_name, t));
            std::string serial = "SN" + std::to_string(1000 + t);
            token.set({{"serial", serial}});
            for (int a = 0; a < c.apps; ++a) {
                std::string app = name('a', c.app_name, a);
                token.add_app(app, "ADMIN-PIN", kUserPin, 3);
                wanted.push_back(serial + "::" + app);
            }
            for (int k = 0; k < c.containers; ++k)
                token.add_container(name('a', c.app_name, 0), last_container = name('c', c.container_name, k));
            if (c.containers) {
                token.put_key(name('a', c.app_name, 0), last_container, true, pem);
                token.put_cert(name('a', c.app_name, 0), last_container, true, cert);
            }
        }
        skftest::install(KESTA_SKF_SIM);
        std::vector<std::string> names = skftest::device_names();
        std::sort(names.begin(), names.end());
        std::sort(wanted.begin(), wanted.end());
        EXPECT_EQ(names, wanted);
        if (!c.containers) continue;
        // The key pair and certificate of the container listed last.
        KESTA_PKI_DEVICE d = skftest::find(wanted.front());
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(KestaPKICryptoGetKeypairCount(d), 1);
        KESTA_PKI_KEYPAIR k = KestaPKICryptoGetKeypair(d, 0);
        char *label = nullptr;
        ASSERT_EQ(KestaPKICryptoGetKeypairLabel(k, &label), 1);
        EXPECT_EQ(label, last_container);
        KestaPKICryptoFreeMemory(label);
        EXPECT_EQ(devtest::certificate_der(k), cert);
        KestaPKICryptoFreeKeypair(k);
        KestaPKICryptoFreeDevice(d);
    }
}

}  // namespace
