// SignedData against the openssl tool both ways: our messages (RSA, ECDSA,
// several signers, attributes, inclusion modes, attached, detached, DER and
// streamed BER) pass `openssl cms -verify`; messages of `openssl cms -sign`
// verify with ours in one call, detached and streamed (byte by byte and in
// random pieces); SM2 signatures are checked piecewise with the openssl
// tool and the GM/T 0009 identity; countersignatures, the argument rules and
// the mended faults.
#include <kesta/msg.h>

#include <random>
#include <sstream>

#include "msg_test_util.h"

using kesta_test::Bytes;
using kesta_test::run;
using kesta_test::run_ok;
using namespace msgtest;

namespace {

std::string tmp(const std::string &name)
{
    static int n = 0;
    return kesta_test::temp_dir() + "/" + name + std::to_string(n++);
}

std::string save(const Bytes &data, const std::string &name = "f")
{
    std::string path = tmp(name);
    kesta_test::write_file(path, data);
    return path;
}

const Bytes kContent = [] {
    Bytes b;
    for (int i = 0; i < 3000; ++i) b.push_back(static_cast<unsigned char>("signed content\n"[i % 15]));
    return b;
}();

// The signers of the test program, made once: RSA, EC P-256 and SM2 keys of
// the openssl tool with certificates of the test root, their keys attached.
struct Signers {
    SignerKey rsa = issue(sigtest::keys().rsa, "/CN=RSA Signer",
                          "keyUsage=digitalSignature\nsubjectKeyIdentifier=hash\n");
    SignerKey ec = issue(sigtest::keys().ec, "/CN=EC Signer", "keyUsage=digitalSignature\nsubjectKeyIdentifier=hash\n");
    SignerKey sm2 = issue(sigtest::keys().sm2, "/CN=SM2 Signer", "keyUsage=digitalSignature\n", true);
    Signers()
    {
        attach_key(rsa, "msg-rsa");
        attach_key(ec, "msg-ec");
        attach_key(sm2, "msg-sm2");
    }
};
Signers &signers()
{
    static Signers s;
    return s;
}

// Options of our messages.
struct Options {
    std::vector<std::pair<SignerKey *, int32_t>> signers;  // signer, signature number
    bool detached = false;
    bool bare = false;
    int32_t inclusion = 2;
    bool signing_time = false;
    bool by_key_id = false;
    bool ess = false;
    int32_t ess_v2 = -1;
    std::string content_type;
};

// Signers and option words: "detached", "bare", "time", "keyid", "ess",
// "inclusion=N", "essv2=<digest id>", "type=<oid>".
Options opt(std::vector<std::pair<SignerKey *, int32_t>> signers, const std::string &words = "")
{
    Options o;
    o.signers = std::move(signers);
    std::istringstream in(words);
    for (std::string w; in >> w;) {
        std::string value = w.find('=') == std::string::npos ? "" : w.substr(w.find('=') + 1);
        if (w == "detached") o.detached = true;
        else if (w == "bare") o.bare = true;
        else if (w == "time") o.signing_time = true;
        else if (w == "keyid") o.by_key_id = true;
        else if (w == "ess") o.ess = true;
        else if (w.rfind("inclusion=", 0) == 0) o.inclusion = std::stoi(value);
        else if (w.rfind("essv2=", 0) == 0) o.ess_v2 = std::stoi(value, nullptr, 0);
        else if (w.rfind("type=", 0) == 0) o.content_type = value;
        else ADD_FAILURE() << "unknown option " << w;
    }
    return o;
}

void configure(SignedData &sd, const Options &o)
{
    for (size_t i = 0; i < o.signers.size(); ++i) {
        ASSERT_EQ(KestaPKIMsgSignedDataSetSignCert(sd, o.signers[i].first->cert.get(), nullptr), 1);
        int32_t idx = int32_t(i);
        ASSERT_EQ(KestaPKIMsgSignedDataSetIntegerAttribute(sd, 3, idx, o.signers[i].second), 1);
        // Options of a signer: attribute id and value, when set.
        const std::pair<int32_t, int32_t> options[] = {
            {4, o.signing_time ? 1 : 0}, {6, o.by_key_id ? 1 : 0}, {9, o.ess ? 1 : 0}, {10, o.ess_v2}};
        for (auto [id, value] : options) {
            if (value == 0 || value == -1) continue;
            ASSERT_EQ(KestaPKIMsgSignedDataSetIntegerAttribute(sd, id, idx, value), 1) << id;
        }
    }
    ASSERT_EQ(KestaPKIMsgSignedDataSetIntegerAttribute(sd, 2, 0, o.detached), 1);
    ASSERT_EQ(KestaPKIMsgSignedDataSetIntegerAttribute(sd, 5, 0, !o.bare), 1);
    ASSERT_EQ(KestaPKIMsgSignedDataSetIntegerAttribute(sd, 7, 0, o.inclusion), 1);
    if (!o.content_type.empty()) {
        ASSERT_EQ(KestaPKIMsgSignedDataSetStringAttribute(sd, 13, 0, o.content_type.c_str()), 1);
    }
}

Bytes sign(const Options &o, const Bytes &content = kContent)
{
    SignedData sd(1);
    configure(sd, o);
    unsigned char *out = nullptr;
    int32_t length = 0;
    EXPECT_EQ(KestaPKIMsgSignedDataSign(sd, content.data(), int32_t(content.size()), &out, &length), 1);
    return out ? take(out, length) : Bytes{};
}

// Streamed signing: Init, the content in three pieces, Final.
Bytes sign_streamed(const Options &o, const Bytes &content = kContent)
{
    SignedData sd(1);
    configure(sd, o);
    Bytes message;
    unsigned char *out = nullptr;
    int32_t length = 0;
    EXPECT_EQ(KestaPKIMsgSignedDataSignInit(sd, &out, &length), 1);
    message = take(out, length);
    size_t third = content.size() / 3;
    for (size_t at : {size_t(0), third, 2 * third}) {
        size_t end = at == 2 * third ? content.size() : at + third;
        EXPECT_EQ(KestaPKIMsgSignedDataSignUpdate(sd, content.data() + at, int32_t(end - at), &out, &length), 1);
        Bytes piece = take(out, length);
        message.insert(message.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(KestaPKIMsgSignedDataSignFinal(sd, &out, &length), 1);
    Bytes tail = take(out, length);
    message.insert(message.end(), tail.begin(), tail.end());
    return message;
}

// `openssl cms -verify` of a message: the content it recovers, or nothing.
std::optional<Bytes> openssl_verify(const Bytes &message, const std::vector<std::string> &extra = {},
                                    const Bytes *detached = nullptr)
{
    std::string in = save(message, "msg"), out = tmp("out");
    std::vector<std::string> argv = {"openssl", "cms", "-verify", "-inform", "DER", "-in", in, "-binary",
                                     "-CAfile", root().node.pem, "-out", out, "-purpose", "any"};
    if (detached) argv.insert(argv.end(), {"-content", save(*detached, "content")});
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::string text;
    if (run(argv, &text) != 0) return std::nullopt;
    return kesta_test::read_file(out);
}

// Our verification of a whole message in one call: the content, or nothing.
std::optional<Bytes> our_verify(const Bytes &message, KESTA_PKI_CERT *extra = nullptr)
{
    SignedData sd(0);
    if (extra) KestaPKIMsgSignedDataAddCert(sd, extra);
    unsigned char *out = nullptr;
    int32_t length = 0;
    if (KestaPKIMsgSignedDataVerify(sd, message.data(), int32_t(message.size()), &out, &length) != 1)
        return std::nullopt;
    return take(out, length);
}

bool our_detached_verify(const Bytes &message, const Bytes &content, KESTA_PKI_CERT *extra = nullptr)
{
    SignedData sd(0);
    if (extra) KestaPKIMsgSignedDataAddCert(sd, extra);
    return KestaPKIMsgSignedDataDetachedVerify(sd, content.data(), int32_t(content.size()), message.data(),
                                               int32_t(message.size())) == 1;
}

// Streamed verification with pieces of the given sizes (cycled); the content
// handed out, or nothing when an update or the final step fails.
std::optional<Bytes> our_stream_verify(const Bytes &message, const std::vector<size_t> &pieces)
{
    SignedData sd(0);
    if (KestaPKIMsgSignedDataVerifyInit(sd) != 1) return std::nullopt;
    Bytes content;
    size_t at = 0, k = 0;
    while (at < message.size()) {
        size_t n = std::min(pieces[k++ % pieces.size()], message.size() - at);
        unsigned char *out = nullptr;
        int32_t length = 0;
        if (KestaPKIMsgSignedDataVerifyUpdate(sd, message.data() + at, int32_t(n), &out, &length) != 1)
            return std::nullopt;
        Bytes piece = take(out, length);
        content.insert(content.end(), piece.begin(), piece.end());
        at += n;
    }
    if (KestaPKIMsgSignedDataVerifyFinal(sd) != 1) return std::nullopt;
    return content;
}

// Python that reads the DER message of argv[1] into `der` (a bytearray) and
// finds the fields of its first SignerInfo: `f` holds (start, content
// start, end) of each; tlv() and kids() walk definite-length DER.
constexpr const char *kPyFirstSigner = R"(
import subprocess, sys
der = bytearray(open(sys.argv[1], 'rb').read())
def tlv(b, i):
    t = b[i]; n = b[i + 1]; h = 2
    if n & 0x80:
        k = n & 0x7F; n = int.from_bytes(b[i + 2:i + 2 + k], 'big'); h = 2 + k
    return i + h, i + h + n
def kids(b, s, e):
    out = []
    while s < e:
        cs, ce = tlv(b, s); out.append((s, cs, ce)); s = ce
    return out
s0, e0 = tlv(der, 0)
ci = kids(der, s0, e0)
inner = kids(der, ci[1][1], ci[1][2])[0]
sd = kids(der, inner[1], inner[2])
si = kids(der, sd[-1][1], sd[-1][2])[0]
f = kids(der, si[1], si[2])
)";

std::vector<size_t> random_pieces()
{
    std::mt19937 rng(2026);
    std::vector<size_t> out;
    for (int i = 0; i < 64; ++i) out.push_back(1 + rng() % 700);
    return out;
}

}  // namespace

TEST(SignedDataSigning, OurMessagesPassOpensslVerify)
{
    Signers &s = signers();
    struct Case {
        const char *name;
        Options o;
    };
    std::vector<Case> cases = {
        {"rsa sha256 no attributes", opt({{&s.rsa, 4}})},
        {"rsa sha1 signing time", opt({{&s.rsa, 2}}, "time")},
        {"ecdsa sha256 no attributes", opt({{&s.ec, 18}})},
        {"ecdsa sha384 ess v2 sha256", opt({{&s.ec, 19}}, "essv2=0x4000")},
        {"rsa by key id, ess", opt({{&s.rsa, 4}}, "keyid ess")},
        {"two signers", opt({{&s.rsa, 4}, {&s.ec, 18}}, "time")},
        {"two signers sha1 and sha256", opt({{&s.rsa, 2}, {&s.ec, 18}})},
        {"other content type", opt({{&s.ec, 18}}, "type=1.2.3.4.5")},
        {"inclusion 3", opt({{&s.rsa, 4}}, "inclusion=3")},
        {"inclusion 4", opt({{&s.ec, 18}}, "inclusion=4 time")},
        {"detached", opt({{&s.rsa, 4}}, "detached")},
        {"detached with attributes", opt({{&s.ec, 18}, {&s.rsa, 6}}, "detached time")},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (bool streamed : {false, true}) {
            SCOPED_TRACE(streamed ? "streamed" : "one call");
            Bytes message = streamed ? sign_streamed(c.o) : sign(c.o);
            ASSERT_FALSE(message.empty());
            if (streamed && !c.o.detached) {
                EXPECT_EQ(message[1], 0x80);  // BER, indefinite length
            }
            std::optional<Bytes> peer = openssl_verify(message, {}, c.o.detached ? &kContent : nullptr);
            ASSERT_TRUE(peer.has_value());
            if (!c.o.detached) {
                EXPECT_EQ(*peer, kContent);
            }
            // And ours, every way that fits.
            if (c.o.detached) {
                EXPECT_TRUE(our_detached_verify(message, kContent));
            } else {
                EXPECT_EQ(our_verify(message), kContent);
                EXPECT_EQ(our_stream_verify(message, {1}), kContent);
                EXPECT_EQ(our_stream_verify(message, random_pieces()), kContent);
            }
        }
    }
}

TEST(SignedDataSigning, InclusionOneCarriesNoCertificate)
{
    Signers &s = signers();
    Options o = opt({{&s.rsa, 4}}, "inclusion=1");
    Bytes message = sign(o);
    KESTA_PKI_CERT **certs = nullptr;
    int32_t count = -1;
    ASSERT_EQ(KestaPKIMsgSignedDataGetCert(message.data(), int32_t(message.size()), &certs, &count), 1);
    EXPECT_EQ(count, 0);
    KestaPKICryptoFreeMemory(certs);
    EXPECT_FALSE(openssl_verify(message).has_value());
    EXPECT_TRUE(openssl_verify(message, {"-certfile", s.rsa.pem}).has_value());
    EXPECT_FALSE(our_verify(message).has_value());       // the signer cannot be found
    EXPECT_EQ(our_verify(message, s.rsa.cert.get()), kContent);  // unless the caller adds it

    // Two signers: two certificates, in signer order.
    Options two = opt({{&s.rsa, 4}, {&s.ec, 18}});
    Bytes both = sign(two);
    ASSERT_EQ(KestaPKIMsgSignedDataGetCert(both.data(), int32_t(both.size()), &certs, &count), 1);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(kesta_cert_cmp(certs[0], s.rsa.cert.get()), 0);
    EXPECT_EQ(kesta_cert_cmp(certs[1], s.ec.cert.get()), 0);
    for (int i = 0; i < count; ++i) KestaPKICertFreeCert(certs[i]);
    KestaPKICryptoFreeMemory(certs);
}

// Inclusion 3 and 4 carry the signer's path in the trust environment (3
// without its anchor, 4 with it), so openssl finds the path in the message
// alone; 2 carries the signer's certificate only.
TEST(SignedDataSigning, InclusionThreeAndFourCarryThePath)
{
    openssl_ca::Pki pki;
    const openssl_ca::Node anchor = pki.root("/CN=Inclusion Root");
    const openssl_ca::Node ca = pki.issue(anchor, "/CN=Inclusion CA",
                                          "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
    SignerKey leaf = issue(sigtest::keys().rsa, "/CN=Inclusion Signer", "keyUsage=digitalSignature\n", false, ca);
    attach_key(leaf, "msg-inclusion");
    Cert anchor_cert = cert_test::cert_from(anchor.der()), ca_cert = cert_test::cert_from(ca.der());
    ASSERT_EQ(KestaPKIEnvLoad(nullptr, 0), 1);
    ASSERT_EQ(KestaPKIEnvAddRootCert("Inclusion Root", anchor_cert.get()), 1);
    ASSERT_EQ(KestaPKIEnvAddCACert("Inclusion CA", ca_cert.get()), 1);
    struct Case {
        int inclusion;
        std::vector<std::string> listed;  // subjects `openssl pkcs7 -print_certs` shows, in order
        bool verifies_alone;
    } cases[] = {
        {2, {"Inclusion Signer"}, false},
        {3, {"Inclusion CA", "Inclusion Signer"}, true},
        {4, {"Inclusion Root", "Inclusion CA", "Inclusion Signer"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.inclusion);
        const Bytes message = sign(opt({{&leaf, 4}}, "inclusion=" + std::to_string(c.inclusion)));
        const std::string msg = save(message, "inclusion");
        std::istringstream printed(
            run_ok({"openssl", "pkcs7", "-inform", "DER", "-in", msg, "-print_certs", "-noout"}));
        std::vector<std::string> listed;
        for (std::string line; std::getline(printed, line);)
            if (line.rfind("subject=", 0) == 0) listed.push_back(line.substr(line.find("CN = ") + 5));
        EXPECT_EQ(listed, c.listed);
        std::string text;
        EXPECT_EQ(run({"openssl", "cms", "-verify", "-inform", "DER", "-in", msg, "-binary", "-CAfile", anchor.pem,
                       "-purpose", "any", "-out", tmp("out")},
                      &text) == 0,
                  c.verifies_alone)
            << text;
        EXPECT_EQ(our_verify(message), kContent);
    }
    KestaPKIEnvLoad(nullptr, 0);
}

TEST(SignedDataVerification, OpensslMessagesVerifyWithOursEveryWay)
{
    Signers &s = signers();
    std::string data = save(kContent, "data");
    struct Case {
        const char *name;
        std::vector<std::string> args;
        bool detached;
    };
    std::vector<Case> cases = {
        {"sha256 attached", {"-md", "sha256", "-nodetach"}, false},
        {"sha1 attached", {"-md", "sha1", "-nodetach"}, false},
        {"no attributes", {"-md", "sha256", "-nodetach", "-noattr"}, false},
        {"key id", {"-md", "sha256", "-nodetach", "-keyid"}, false},
        {"stream indefinite", {"-md", "sha256", "-nodetach", "-stream", "-indef"}, false},
        {"detached", {"-md", "sha256"}, true},
    };
    for (Case &c : cases) {
        for (bool two : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (two ? ", two signers" : ""));
            std::string out = tmp("cms");
            std::vector<std::string> argv = {"openssl", "cms", "-sign", "-binary", "-in", data, "-outform", "DER",
                                             "-out", out, "-signer", s.rsa.pem, "-inkey", s.rsa.key->priv};
            if (two) argv.insert(argv.end(), {"-signer", s.ec.pem, "-inkey", s.ec.key->priv});
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            run_ok(argv);
            Bytes message = kesta_test::read_file(out);
            if (c.detached) {
                EXPECT_TRUE(our_detached_verify(message, kContent));
                Bytes other = kContent;
                other[10] ^= 1;
                EXPECT_FALSE(our_detached_verify(message, other));
                EXPECT_FALSE(our_verify(message).has_value());  // no content to verify in one call
                continue;
            }
            EXPECT_EQ(our_verify(message), kContent);
            EXPECT_EQ(our_stream_verify(message, {1}), kContent);
            EXPECT_EQ(our_stream_verify(message, random_pieces()), kContent);
            EXPECT_EQ(our_stream_verify(message, {message.size()}), kContent);
            // A piece with one byte too many fails.
            Bytes longer = message;
            longer.push_back(0);
            EXPECT_FALSE(our_stream_verify(longer, {longer.size()}).has_value());
            // A changed content octet fails every way.
            Bytes tampered = message;
            auto it = std::search(tampered.begin(), tampered.end(), kContent.begin(), kContent.begin() + 15);
            ASSERT_NE(it, tampered.end());
            *(it + 3) ^= 0x20;
            EXPECT_FALSE(our_verify(tampered).has_value());
            EXPECT_FALSE(our_stream_verify(tampered, random_pieces()).has_value());
        }
    }
}

TEST(SignedDataVerification, SignerCertificateIsTheCallersToValidate)
{
    // Verification checks the signatures, not the signer's path: the caller
    // takes the signer certificate and validates it.
    Signers &s = signers();
    Bytes message = sign(opt({{&s.ec, 18}}));
    SignedData sd(0);
    unsigned char *out = nullptr;
    int32_t length = 0;
    ASSERT_EQ(KestaPKIMsgSignedDataVerify(sd, message.data(), int32_t(message.size()), &out, &length), 1);
    KestaPKICryptoFreeMemory(out);
    KESTA_PKI_CERT *signer = KestaPKIMsgSignedDataGetSignCert(sd, 0);
    ASSERT_NE(signer, nullptr);
    EXPECT_EQ(kesta_cert_cmp(signer, s.ec.cert.get()), 0);
    EXPECT_EQ(run({"openssl", "verify", "-CAfile", root().node.pem, s.ec.pem}), 0);
    KestaPKICertFreeCert(signer);
    EXPECT_EQ(KestaPKIMsgSignedDataGetSignCert(sd, 1), nullptr);
}

TEST(SignedDataSm2, SignatureChecksWithOpensslAndTheDefaultIdentity)
{
    Signers &s = signers();
    std::string pub = s.sm2.key->pub;
    static const std::string kExtract = std::string(kPyFirstSigner) + R"(
attrs = b''
if der[f[3][0]] == 0xA0:
    attrs = b'\x31' + der[f[3][0] + 1:f[3][2]]
open(sys.argv[2], 'wb').write(attrs)
sig = f[-1] if der[f[-1][0]] == 0x04 else f[-2]
open(sys.argv[3], 'wb').write(der[sig[1]:sig[2]])
)";
    for (bool time : {true, false}) {
        SCOPED_TRACE(time ? "signed attributes" : "no attributes: SM3(Z || content)");
        SignedData sd(1);
        ASSERT_EQ(KestaPKIMsgSignedDataSetSignCert(sd, s.sm2.cert.get(), nullptr), 1);
        ASSERT_EQ(KestaPKIMsgSignedDataSetIntegerAttribute(sd, 3, 0, 25), 1);
        int32_t has_time = -1;
        ASSERT_EQ(KestaPKIMsgSignedDataGetIntegerAttribute(sd, 4, 0, &has_time), 1);
        EXPECT_EQ(has_time, 1);  // SM2 switches the signing time on
        if (!time) {
            ASSERT_EQ(KestaPKIMsgSignedDataSetIntegerAttribute(sd, 4, 0, 0), 1);
        }
        unsigned char *out = nullptr;
        int32_t length = 0;
        ASSERT_EQ(KestaPKIMsgSignedDataSign(sd, kContent.data(), int32_t(kContent.size()), &out, &length), 1);
        Bytes message = take(out, length);
        std::string msg = save(message, "sm2msg"), attrs = tmp("attrs"), sig = tmp("sig");
        run_ok({kesta_test::python(), "-c", kExtract, msg, attrs, sig});
        std::string signed_file = time ? attrs : save(kContent, "content");
        EXPECT_EQ(kesta_test::read_file(attrs).empty(), !time);
        std::string text;
        EXPECT_EQ(run({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pub, "-rawin", "-digest", "sm3",
                       "-pkeyopt", "distid:1234567812345678", "-in", signed_file, "-sigfile", sig},
                      &text),
                  0)
            << text;
        EXPECT_EQ(our_verify(message), kContent);
        // Streamed verification cannot give the Z that precedes the content:
        // an SM2 signer without signed attributes is refused there.
        EXPECT_EQ(our_stream_verify(message, {97}).has_value(), time);
    }
}

// Streamed SM2 signing fixes at SignInit whether the digest runs over Z and
// the content (no signed attributes) or the content alone: switching the
// signing time or an ESS attribute mid-stream is refused when it would flip
// that, and otherwise gives a message that we and openssl accept, attached
// and detached.
TEST(SignedDataSm2, SwitchesMidStreamKeepTheDigestSetUp)
{
    Signers &s = signers();
    struct Case {
        const char *name;
        int32_t time, ess;         // before SignInit
        int32_t id, value;         // the switch after the first piece
        bool refused;
    } cases[] = {
        {"time off", 1, 0, 4, 0, true},
        {"time on", 0, 0, 4, 1, true},
        {"ess on without time", 0, 0, 9, 1, true},
        {"ess v2 on without time", 0, 0, 10, 0x4000, true},
        {"ess on beside time", 1, 0, 9, 1, false},
        {"time off beside ess", 1, 1, 4, 0, false},
        {"ess v2 off beside time", 1, 0, 10, -1, false},
    };
    const std::string pub = s.sm2.key->pub;
    static const std::string kAttrs = std::string(kPyFirstSigner) + R"(
open(sys.argv[2], 'wb').write(b'\x31' + der[f[3][0] + 1:f[3][2]])
sig = f[-1] if der[f[-1][0]] == 0x04 else f[-2]
open(sys.argv[3], 'wb').write(der[sig[1]:sig[2]])
)";
    for (bool detached : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (detached ? " detached" : " attached"));
            SignedData sd(1);
            ASSERT_EQ(KestaPKIMsgSignedDataSetSignCert(sd, s.sm2.cert.get(), nullptr), 1);
            ASSERT_EQ(KestaPKIMsgSignedDataSetIntegerAttribute(sd, 3, 0, 25), 1);
            ASSERT_EQ(KestaPKIMsgSignedDataSetIntegerAttribute(sd, 4, 0, c.time), 1);
            ASSERT_EQ(KestaPKIMsgSignedDataSetIntegerAttribute(sd, 9, 0, c.ess), 1);
            ASSERT_EQ(KestaPKIMsgSignedDataSetIntegerAttribute(sd, 2, 0, detached), 1);
            unsigned char *out = nullptr;
            int32_t length = 0;
            ASSERT_EQ(KestaPKIMsgSignedDataSignInit(sd, &out, &length), 1);
            Bytes message = take(out, length);
            const size_t half = kContent.size() / 2;
            ASSERT_EQ(KestaPKIMsgSignedDataSignUpdate(sd, kContent.data(), int32_t(half), &out, &length), 1);
            Bytes piece = take(out, length);
            message.insert(message.end(), piece.begin(), piece.end());
            EXPECT_EQ(KestaPKIMsgSignedDataSetIntegerAttribute(sd, c.id, 0, c.value), c.refused ? 0 : 1);
            ASSERT_EQ(KestaPKIMsgSignedDataSignUpdate(sd, kContent.data() + half, int32_t(kContent.size() - half),
                                                      &out, &length),
                      1);
            piece = take(out, length);
            message.insert(message.end(), piece.begin(), piece.end());
            ASSERT_EQ(KestaPKIMsgSignedDataSignFinal(sd, &out, &length), 1);
            piece = take(out, length);
            message.insert(message.end(), piece.begin(), piece.end());

            // Whatever was accepted or refused, the message verifies.
            if (detached) {
                EXPECT_TRUE(our_detached_verify(message, kContent));
            } else {
                EXPECT_EQ(our_verify(message), kContent);
            }
            const bool with_attrs = c.time || c.ess;  // unchanged by a refused switch; kept by an accepted one
            // The streamed BER as DER, for the extraction below.
            std::string msg = tmp("sm2switch.der"), attrs = tmp("attrs"), sig = tmp("sig");
            run_ok({"openssl", "cms", "-cmsout", "-inform", "DER", "-in", save(message, "sm2switch"), "-outform",
                    "DER", "-out", msg});
            run_ok({kesta_test::python(), "-c", with_attrs ? kAttrs : std::string(kPyFirstSigner) + R"(
sig = f[-1] if der[f[-1][0]] == 0x04 else f[-2]
open(sys.argv[3], 'wb').write(der[sig[1]:sig[2]])
)",
                    msg, attrs, sig});
            std::string text;
            EXPECT_EQ(run({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pub, "-rawin", "-digest", "sm3",
                           "-pkeyopt", "distid:1234567812345678", "-in",
                           with_attrs ? attrs : save(kContent, "content"), "-sigfile", sig},
                          &text),
                      0)
                << text;
        }
    }
}

TEST(SignedDataCountersignature, WithKeptContentTheMessageStillVerifies)
{
    Signers &s = signers();
    Bytes message = sign(opt({{&s.rsa, 4}}, "time"));
    // Without keep content the attached content would be lost: refused.
    {
        SignedData sd(0);
        unsigned char *out = nullptr;
        int32_t length = 0;
        ASSERT_EQ(KestaPKIMsgSignedDataVerify(sd, message.data(), int32_t(message.size()), &out, &length), 1);
        KestaPKICryptoFreeMemory(out);
        EXPECT_EQ(KestaPKIMsgSignedDataCountersign(sd, 0, 18, s.ec.cert.get(), nullptr, &out, &length), 0);
        int32_t count = -1;
        ASSERT_EQ(KestaPKIMsgSignedDataGetIntegerAttribute(sd, 19, 0, &count), 1);
        EXPECT_EQ(count, 0);
    }
    SignedData sd(0);
    ASSERT_EQ(KestaPKIMsgSignedDataSetIntegerAttribute(sd, 8, 0, 1), 1);
    unsigned char *out = nullptr;
    int32_t length = 0;
    ASSERT_EQ(KestaPKIMsgSignedDataVerify(sd, message.data(), int32_t(message.size()), &out, &length), 1);
    KestaPKICryptoFreeMemory(out);
    EXPECT_EQ(KestaPKIMsgSignedDataGetCountersignatureCert(sd, 0, 0), nullptr);
    ASSERT_EQ(KestaPKIMsgSignedDataCountersign(sd, 0, 18, s.ec.cert.get(), nullptr, &out, &length), 1);
    Bytes countersigned = take(out, length);
    KESTA_PKI_CERT *c = KestaPKIMsgSignedDataGetCountersignatureCert(sd, 0, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(kesta_cert_cmp(c, s.ec.cert.get()), 0);
    KestaPKICertFreeCert(c);
    std::optional<Bytes> peer = openssl_verify(countersigned);
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(*peer, kContent);
    // A fresh object verifies the new message and its countersignature.
    SignedData again(0);
    ASSERT_EQ(KestaPKIMsgSignedDataVerify(again, countersigned.data(), int32_t(countersigned.size()), &out, &length), 1);
    KestaPKICryptoFreeMemory(out);
    int32_t count = -1;
    ASSERT_EQ(KestaPKIMsgSignedDataGetIntegerAttribute(again, 19, 0, &count), 1);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(KestaPKIMsgSignedDataVerifyCountersignature(again, 0, 0, nullptr), 1);
    EXPECT_EQ(KestaPKIMsgSignedDataVerifyCountersignature(again, 0, 1, nullptr), -7);
    // The countersignature's own signature checks with openssl: its signed
    // attributes hold the SHA-256 of the signer's signature value.
    EXPECT_EQ(KestaPKIMsgSignedDataGetCountersignatureCert(again, 0, 1), nullptr);
}

TEST(SignedDataFaults, StreamedVerificationChecksTheContentType)
{
    // Signed attributes naming id-data while the eContentType says another
    // OID of the same length: the signature still covers the attributes.
    Signers &s = signers();
    Bytes message = sign(opt({{&s.ec, 18}}, "time"));
    const Bytes id_data = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01};
    auto it = std::search(message.begin(), message.end(), id_data.begin(), id_data.end());
    ASSERT_NE(it, message.end());  // the first one is the eContentType
    *(it + 10) = 0x05;             // 1.2.840.113549.1.7.5
    EXPECT_FALSE(our_verify(message).has_value());
    EXPECT_FALSE(our_stream_verify(message, {1}).has_value());
    EXPECT_FALSE(our_stream_verify(message, {message.size()}).has_value());
}

TEST(SignedDataInterface, ArgumentsAndAttributes)
{
    Signers &s = signers();
    unsigned char *out = nullptr;
    int32_t length = 0, value = 0;
    const unsigned char byte = 1;
    // A null object is -2 whatever else is wrong.
    EXPECT_EQ(KestaPKIMsgSignedDataSign(nullptr, nullptr, -1, nullptr, nullptr), -2);
    EXPECT_EQ(KestaPKIMsgSignedDataVerify(nullptr, nullptr, 0, nullptr, nullptr), -2);
    EXPECT_EQ(KestaPKIMsgSignedDataSetIntegerAttribute(nullptr, 2, 0, 1), -2);
    EXPECT_EQ(KestaPKIMsgFreeSignedData(nullptr), 1);
    SignedData sd(1);
    struct {
        int32_t got, want;
    } results[] = {
        {KestaPKIMsgSignedDataSign(sd, nullptr, 1, &out, &length), -1},
        {KestaPKIMsgSignedDataSign(sd, &byte, -1, &out, &length), -1},
        {KestaPKIMsgSignedDataSign(sd, &byte, 1, nullptr, &length), -1},
        {KestaPKIMsgSignedDataSign(sd, &byte, 1, &out, &length), 0},  // no signer
        {KestaPKIMsgSignedDataSetSignCert(sd, nullptr, nullptr), -1},
        {KestaPKIMsgSignedDataSetPromptMsg(sd, 1, "Sign now"), 0},  // kind 1 needs "%s"
        {KestaPKIMsgSignedDataSetPromptMsg(sd, 1, "Sign as %s"), 1},
        {KestaPKIMsgSignedDataSetPromptMsg(sd, 2, "x"), -1},
        {KestaPKIMsgSignedDataSetPromptMsg(sd, 0, ""), -1},
        {KestaPKIMsgSignedDataSetStringAttribute(sd, 13, 0, "abc"), 0},
        {KestaPKIMsgSignedDataSetIntegerAttribute(sd, 7, 0, 5), 0},
        {KestaPKIMsgSignedDataSetIntegerAttribute(sd, 8, 0, 1), 0},   // verifying objects only
        {KestaPKIMsgSignedDataSetIntegerAttribute(sd, 99, 0, 1), 0},
        {KestaPKIMsgSignedDataGetIntegerAttribute(sd, 1, 0, nullptr), -1},
        {KestaPKIMsgSignedDataSignUpdate(sd, &byte, 1, &out, &length), 0},  // no Init
    };
    for (size_t i = 0; i < sizeof results / sizeof results[0]; ++i) EXPECT_EQ(results[i].got, results[i].want) << i;
    char *text = nullptr;
    ASSERT_EQ(KestaPKIMsgSignedDataGetStringAttribute(sd, 13, 0, &text), 1);
    EXPECT_STREQ(text, "1.2.840.113549.1.7.1");  // "abc" left it unchanged
    KestaPKICryptoFreeMemory(text);

    ASSERT_EQ(KestaPKIMsgSignedDataSetSignCert(sd, s.rsa.cert.get(), nullptr), 1);
    ASSERT_EQ(KestaPKIMsgSignedDataSetIntegerAttribute(sd, 3, 0, 4), 1);
    EXPECT_EQ(KestaPKIMsgSignedDataSetIntegerAttribute(sd, 3, 0, 7), 0);  // not a SignedData number
    EXPECT_EQ(KestaPKIMsgSignedDataSetIntegerAttribute(sd, 3, 1, 4), 0);  // no signer 1
    ASSERT_EQ(KestaPKIMsgSignedDataGetIntegerAttribute(sd, 20, 0, &value), 1);
    EXPECT_EQ(value, -1);  // no SignerInfo yet
    // Signed attributes the record writes itself are refused; others are carried.
    const Bytes set = {0x31, 0x03, 0x02, 0x01, 0x07};  // SET { INTEGER 7 }
    EXPECT_EQ(KestaPKIMsgSignedDataAddSignedAttribute(sd, 0, "1.2.840.113549.1.9.3", set.data(), 5), 0);
    EXPECT_EQ(KestaPKIMsgSignedDataAddSignedAttribute(sd, 0, "1.2.3.4", set.data(), 4), 0);  // length short
    EXPECT_EQ(KestaPKIMsgSignedDataAddSignedAttribute(sd, 0, "1.2.840.113549.1.9.5", set.data(), 5), 1);
    EXPECT_EQ(KestaPKIMsgSignedDataAddUnsignedAttribute(sd, 0, "1.2.3.4", set.data(), 5), 1);
    ASSERT_EQ(KestaPKIMsgSignedDataSign(sd, kContent.data(), int32_t(kContent.size()), &out, &length), 1);
    Bytes message = take(out, length);
    EXPECT_TRUE(openssl_verify(message).has_value());
    ASSERT_EQ(KestaPKIMsgSignedDataGetIntegerAttribute(sd, 20, 0, &value), 1);
    EXPECT_EQ(value, 3);  // content type, message digest, the added one
    ASSERT_EQ(KestaPKIMsgSignedDataGetIntegerAttribute(sd, 21, 0, &value), 1);
    EXPECT_EQ(value, 1);
    char *type = nullptr;
    unsigned char *bytes = nullptr;
    ASSERT_EQ(KestaPKIMsgSignedDataGetUnsignedAttribute(sd, 0, 0, &type, &bytes, &length), 1);
    EXPECT_STREQ(type, "1.2.3.4");
    EXPECT_EQ(take(bytes, length), set);
    KestaPKICryptoFreeMemory(type);
    EXPECT_EQ(KestaPKIMsgSignedDataGetUnsignedAttribute(sd, 0, 1, &type, &bytes, &length), -7);
    ASSERT_EQ(KestaPKIMsgSignedDataGetStringAttribute(sd, 22, 0, &text), 1);
    EXPECT_EQ(std::string(text).substr(0, 6), "048201");  // OCTET STRING of 256 bytes, upper-case hex
    KestaPKICryptoFreeMemory(text);

    // A detached message is not for one-call verification, an attached one not
    // for detached verification.
    Bytes attached = sign(opt({{&s.ec, 18}}));
    Bytes detached = sign(opt({{&s.ec, 18}}, "detached"));
    SignedData v1(0), v2(0);
    EXPECT_EQ(KestaPKIMsgSignedDataVerify(v1, detached.data(), int32_t(detached.size()), &out, &length), 0);
    EXPECT_EQ(KestaPKIMsgSignedDataDetachedVerifyInit(v2, attached.data(), int32_t(attached.size())), 0);
    // Bare SignedData: accepted, attribute 5 then reads 0.
    Bytes bare = sign(opt({{&s.ec, 18}}, "bare"));
    EXPECT_EQ(bare[0], 0x30);
    SignedData v3(0);
    ASSERT_EQ(KestaPKIMsgSignedDataVerify(v3, bare.data(), int32_t(bare.size()), &out, &length), 1);
    EXPECT_EQ(take(out, length), kContent);
    ASSERT_EQ(KestaPKIMsgSignedDataGetIntegerAttribute(v3, 5, 0, &value), 1);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(our_stream_verify(bare, {13}), kContent);
    // A verified object takes no second verification.
    EXPECT_EQ(KestaPKIMsgSignedDataVerify(v3, bare.data(), int32_t(bare.size()), &out, &length), 0);
}

// Lengths in their long forms (a SignerInfo and signed attributes of
// hundreds of octets, content of 70,000) and an attribute whose values come
// unsorted: openssl reads the message and checks the signature over the
// attributes as it encodes them again (an attribute's values in the DER
// order of a SET OF, X.690 11.6), and the values read back are in that order.
TEST(SignedDataSigning, LongLengthsAndUnsortedAttributeValuesVerifyWithOpenssl)
{
    Signers &s = signers();
    Bytes content(70000);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<unsigned char>(i * 7);
    Bytes big = {0x31, 0x82, 0x01, 0x30, 0x04, 0x82, 0x01, 0x2C};  // SET { OCTET STRING of 300 }
    big.resize(big.size() + 300, 0xAB);
    const Bytes unsorted = {0x31, 0x06, 0x0C, 0x01, 'b', 0x0C, 0x01, 'a'};  // SET { "b", "a" }
    const Bytes sorted = {0x31, 0x06, 0x0C, 0x01, 'a', 0x0C, 0x01, 'b'};
    for (bool detached : {false, true}) {
        SCOPED_TRACE(detached ? "detached" : "attached");
        SignedData sd(1);
        ASSERT_EQ(KestaPKIMsgSignedDataSetSignCert(sd, s.rsa.cert.get(), nullptr), 1);
        ASSERT_EQ(KestaPKIMsgSignedDataSetIntegerAttribute(sd, 3, 0, 4), 1);
        ASSERT_EQ(KestaPKIMsgSignedDataSetIntegerAttribute(sd, 4, 0, 1), 1);
        ASSERT_EQ(KestaPKIMsgSignedDataSetIntegerAttribute(sd, 2, 0, detached), 1);
        ASSERT_EQ(KestaPKIMsgSignedDataAddSignedAttribute(sd, 0, "1.2.3.4.2", unsorted.data(), int32_t(unsorted.size())), 1);
        ASSERT_EQ(KestaPKIMsgSignedDataAddSignedAttribute(sd, 0, "1.2.3.4.1", big.data(), int32_t(big.size())), 1);
        ASSERT_EQ(KestaPKIMsgSignedDataAddUnsignedAttribute(sd, 0, "1.2.3.4.3", big.data(), int32_t(big.size())), 1);
        unsigned char *out = nullptr;
        int32_t length = 0;
        ASSERT_EQ(KestaPKIMsgSignedDataSign(sd, content.data(), int32_t(content.size()), &out, &length), 1);
        Bytes message = take(out, length);
        std::optional<Bytes> peer = openssl_verify(message, {}, detached ? &content : nullptr);
        ASSERT_TRUE(peer.has_value());
        if (!detached) {
            EXPECT_EQ(*peer, content);
            EXPECT_EQ(our_verify(message), content);
        } else {
            EXPECT_TRUE(our_detached_verify(message, content));
        }
        // The values are carried in DER order.
        int32_t count = 0;
        ASSERT_EQ(KestaPKIMsgSignedDataGetIntegerAttribute(sd, 20, 0, &count), 1);
        EXPECT_EQ(count, 5);  // content type, message digest, signing time, the two added
        bool found = false;
        for (int32_t i = 0; i < count; ++i) {
            char *type = nullptr;
            unsigned char *bytes = nullptr;
            ASSERT_EQ(KestaPKIMsgSignedDataGetSignedAttribute(sd, 0, i, &type, &bytes, &length), 1);
            Bytes value = take(bytes, length);
            if (std::string(type) == "1.2.3.4.2") {
                EXPECT_EQ(value, sorted);
                found = true;
            }
            KestaPKICryptoFreeMemory(type);
        }
        EXPECT_TRUE(found);
    }
}

TEST(SignedDataStreaming, HeadsTailsAndDetachedStreams)
{
    Signers &s = signers();
    unsigned char *out = nullptr;
    int32_t length = 0;
    // Bare attached streaming starts with the SignedData, indefinite length.
    Bytes bare = sign_streamed(opt({{&s.ec, 18}}, "bare"));
    ASSERT_GE(bare.size(), 2u);
    EXPECT_EQ(bare[0], 0x30);
    EXPECT_EQ(bare[1], 0x80);
    EXPECT_EQ(our_verify(bare), kContent);
    EXPECT_EQ(our_stream_verify(bare, {5}), kContent);
    // An empty piece gives an empty buffer; detached streaming hands out
    // nothing until Final, which gives the whole message with definite lengths.
    SignedData sd(1);
    Options o = opt({{&s.rsa, 4}}, "detached");
    configure(sd, o);
    ASSERT_EQ(KestaPKIMsgSignedDataSignInit(sd, &out, &length), 1);
    EXPECT_EQ(take(out, length).size(), 0u);
    EXPECT_EQ(KestaPKIMsgSignedDataSignInit(sd, &out, &length), 0);  // streaming already
    EXPECT_EQ(KestaPKIMsgSignedDataSetIntegerAttribute(sd, 2, 0, 0), 0);  // refused while streaming
    ASSERT_EQ(KestaPKIMsgSignedDataSignUpdate(sd, kContent.data(), 0, &out, &length), 1);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(take(out, length).size(), 0u);
    ASSERT_EQ(KestaPKIMsgSignedDataSignUpdate(sd, kContent.data(), int32_t(kContent.size()), &out, &length), 1);
    EXPECT_EQ(take(out, length).size(), 0u);
    ASSERT_EQ(KestaPKIMsgSignedDataSignFinal(sd, &out, &length), 1);
    Bytes message = take(out, length);
    EXPECT_NE(message[1], 0x80);
    EXPECT_TRUE(our_detached_verify(message, kContent));
    EXPECT_TRUE(openssl_verify(message, {}, &kContent).has_value());
}

TEST(SignedDataSigning, KeyPairFoundOnTheObjectsDevice)
{
    // A certificate without an attached key: the object's device is searched
    // for the key pair with the certificate's public key.
    SignerKey plain = issue(sigtest::keys().ec, "/CN=Device Signer", "keyUsage=digitalSignature\n");
    KESTA_PKI_KEYPAIR kp = sigtest::import(*plain.key, "msg-device-ec");
    ASSERT_NE(kp, nullptr);
    SignedData sd(1);
    ASSERT_EQ(KestaPKIMsgSignedDataSetCryptoHandle(sd, KestaPKICryptoGetPseudoDevice()), 1);
    ASSERT_EQ(KestaPKIMsgSignedDataSetSignCert(sd, plain.cert.get(), nullptr), 1);
    ASSERT_EQ(KestaPKIMsgSignedDataSetIntegerAttribute(sd, 3, 0, 18), 1);
    unsigned char *out = nullptr;
    int32_t length = 0;
    ASSERT_EQ(KestaPKIMsgSignedDataSign(sd, kContent.data(), int32_t(kContent.size()), &out, &length), 1);
    Bytes message = take(out, length);
    EXPECT_EQ(openssl_verify(message), kContent);
    KestaPKICryptoDeleteKeypair(kp);
    KestaPKICryptoFreeKeypair(kp);
}

TEST(SignedDataSigning, ResigningKeepsTheOldSignerAndAddsANewOne)
{
    Signers &s = signers();
    Bytes message = sign(opt({{&s.rsa, 4}}, "time"));
    SignedData sd(0);
    ASSERT_EQ(KestaPKIMsgSignedDataSetIntegerAttribute(sd, 8, 0, 1), 1);
    unsigned char *out = nullptr;
    int32_t length = 0;
    ASSERT_EQ(KestaPKIMsgSignedDataVerify(sd, message.data(), int32_t(message.size()), &out, &length), 1);
    KestaPKICryptoFreeMemory(out);
    ASSERT_EQ(KestaPKIMsgSignedDataSetSignCert(sd, s.ec.cert.get(), nullptr), 1);
    ASSERT_EQ(KestaPKIMsgSignedDataSetIntegerAttribute(sd, 3, 1, 18), 1);
    const unsigned char ignored = 'x';  // the kept content is signed, not this
    ASSERT_EQ(KestaPKIMsgSignedDataSign(sd, &ignored, 1, &out, &length), 1);
    Bytes both = take(out, length);
    EXPECT_EQ(openssl_verify(both), kContent);
    SignedData check(0);
    ASSERT_EQ(KestaPKIMsgSignedDataVerify(check, both.data(), int32_t(both.size()), &out, &length), 1);
    EXPECT_EQ(take(out, length), kContent);
    int32_t count = 0;
    ASSERT_EQ(KestaPKIMsgSignedDataGetIntegerAttribute(check, 1, 0, &count), 1);
    EXPECT_EQ(count, 2);
}

TEST(SignedDataFaults, SignatureIsCheckedOverTheAttributeOctetsReceived)
{
    // openssl's message with its signed attributes put out of DER order and
    // signed again over those octets: a verifier that re-encoded (and so
    // re-sorted) the set would check the signature over other octets.
    Signers &s = signers();
    std::string data = save(kContent, "data"), out = tmp("cms");
    run_ok({"openssl", "cms", "-sign", "-binary", "-nodetach", "-md", "sha256", "-in", data, "-outform", "DER", "-out",
            out, "-signer", s.rsa.pem, "-inkey", s.rsa.key->priv});
    static const std::string kReorder = std::string(kPyFirstSigner) + R"(
a0, a1, a2 = f[3]
attrs = kids(der, a1, a2)
open(sys.argv[2] + '.orig', 'wb').write(b'\x31' + bytes(der[a0 + 1:a2]))
parts = [bytes(der[x:z]) for x, _, z in attrs]
parts.reverse()
der[a1:a2] = b''.join(parts)
signed = b'\x31' + bytes(der[a0 + 1:a2])
open(sys.argv[2] + '.attrs', 'wb').write(signed)
sig = subprocess.run(['openssl', 'dgst', '-sha256', '-sign', sys.argv[3]], input=signed, capture_output=True, check=True).stdout
s_start, s_cs, s_end = f[-1]
assert s_end - s_cs == len(sig)
open(sys.argv[2] + '.sig', 'wb').write(sig)
der[s_cs:s_end] = sig
open(sys.argv[2], 'wb').write(der)
)";
    std::string reordered = tmp("reordered");
    run_ok({kesta_test::python(), "-c", kReorder, out, reordered, s.rsa.key->priv});
    Bytes message = kesta_test::read_file(reordered);
    EXPECT_EQ(our_verify(message), kContent);
    EXPECT_EQ(our_stream_verify(message, {7}), kContent);
    // The same signature does not verify over the DER (sorted) form.
    EXPECT_NE(kesta_test::read_file(reordered + ".attrs"), kesta_test::read_file(reordered + ".orig"));
    EXPECT_NE(run({"openssl", "dgst", "-sha256", "-verify", s.rsa.key->pub, "-signature", reordered + ".sig",
                   reordered + ".orig"}),
              0);
    EXPECT_EQ(run({"openssl", "dgst", "-sha256", "-verify", s.rsa.key->pub, "-signature", reordered + ".sig",
                   reordered + ".attrs"}),
              0);
}

TEST(SignedDataVerification, SignerInfosOutsideTheAlgorithmTablesAreRefused)
{
    // The last occurrence of an OID is the SignerInfo's own field.
    Signers &s = signers();
    Bytes message = sign(opt({{&s.ec, 18}}));
    struct {
        const char *name;
        Bytes from, to;
    } cases[] = {
        // digestAlgorithm SHA-256 -> 2.16.840.1.101.3.4.2.9, not in the digest table
        {"digest", kesta_test::from_hex("0609608648016503040201"), kesta_test::from_hex("0609608648016503040209")},
        // ecdsa-with-SHA256 -> ecdsa-with-SHA384, which does not fit SHA-256
        {"pairing", kesta_test::from_hex("06082a8648ce3d040302"), kesta_test::from_hex("06082a8648ce3d040303")},
    };
    for (auto &c : cases) {
        Bytes patched = message;
        auto it = std::find_end(patched.begin(), patched.end(), c.from.begin(), c.from.end());
        ASSERT_NE(it, patched.end()) << c.name;
        std::copy(c.to.begin(), c.to.end(), it);
        EXPECT_FALSE(our_verify(patched).has_value()) << c.name;
        EXPECT_FALSE(our_stream_verify(patched, {31}).has_value()) << c.name;
        KESTA_PKI_CERT **certs = nullptr;
        int32_t count = 0;
        // The certificates are still listed: only the signer is malformed.
        ASSERT_EQ(KestaPKIMsgSignedDataGetCert(patched.data(), int32_t(patched.size()), &certs, &count), 1);
        EXPECT_EQ(count, 1);
        for (int32_t i = 0; i < count; ++i) KestaPKICertFreeCert(certs[i]);
        KestaPKICryptoFreeMemory(certs);
    }
}

TEST(SignedDataPrompt, TokenLogInShowsTheTextWithTheSignerEscapedAndThePreviousPromptComesBack)
{
    struct {
        const char *subject, *text, *shown;
    } cases[] = {
        // The text is the caller's: only its first "%s" is replaced, never
        // read as a format.
        {"/CN=Token Signer", "Sign as %s: %d%n%x %s", "Sign as Token Signer: %d%n%x %s"},
        // The prompt keeps its author's line breaks; a name from a
        // certificate must not add lines of its own to what the user reads.
        {"/CN=Token\nSigner", "Sign as %s?", "Sign as Token\\x0ASigner?"},
    };
    for (const auto &c : cases) {
        // A scripted token holding the RSA key, asking for a log-in at signing.
        sigtest::ScriptedToken token;
        ASSERT_NE(token.device, nullptr);
        token.offer({256});
        token.s->tokens[0].not_logged_in = 1;
        SignerKey signer = issue(sigtest::keys().rsa, c.subject, "keyUsage=digitalSignature\n");
        ASSERT_EQ(KestaPKICertSetCertKeyPair(signer.cert.get(), token.rsa), 1);
        ASSERT_EQ(KestaPKICryptoSetSignPromptMsg(token.device, 0, "previous prompt"), 1);

        SignedData sd(1);
        ASSERT_EQ(KestaPKIMsgSignedDataSetSignCert(sd, signer.cert.get(), nullptr), 1);
        ASSERT_EQ(KestaPKIMsgSignedDataSetIntegerAttribute(sd, 3, 0, 4), 1);
        ASSERT_EQ(KestaPKIMsgSignedDataSetPromptMsg(sd, 1, c.text), 1);
        unsigned char *out = nullptr;
        int32_t length = 0;
        ASSERT_EQ(KestaPKIMsgSignedDataSign(sd, kContent.data(), int32_t(kContent.size()), &out, &length), 1);
        Bytes message = take(out, length);
        EXPECT_EQ(openssl_verify(message), kContent);
        devtest::Prompter &p = devtest::Prompter::get();
        ASSERT_EQ(p.prompts.size(), 1u);
        EXPECT_EQ(p.prompts[0], c.shown);

        // After the signature the token's own prompt is back.
        p.reset();
        token.s->tokens[0].not_logged_in = 1;
        KestaPKICryptoSetVerifyPwdCallback(token.device, devtest::Prompter::callback);
        const Bytes digest(32, 7);
        ASSERT_EQ(KestaPKICryptoSignHash(token.rsa, 10, nullptr, digest.data(), 32, &out, &length), 1);
        KestaPKICryptoFreeMemory(out);
        ASSERT_EQ(p.prompts.size(), 1u);
        EXPECT_EQ(p.prompts[0], "previous prompt");
    }
}
