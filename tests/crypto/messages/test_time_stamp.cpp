// The time-stamp client against `openssl ts -reply` behind a local HTTP
// server on 127.0.0.1: the request it sends (read back by `openssl ts
// -query -text`), refused and failed exchanges, granted answers and tokens
// checked with `openssl ts -verify`; time-stamp tokens of SignedData signers
// (messages of `openssl cms -sign`, tokens of `openssl ts -reply`).
#include <kesta/cert.h>
#include <kesta/msg.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "msg_test_util.h"

#include "support/local_server.h"
#include "support/peer.h"

namespace {

using kesta_test::Bytes;
using kesta_test::run_ok;

constexpr char kPolicy[] = "1.3.6.1.4.1.55555.2.1";
constexpr char kOtherPolicy[] = "1.3.6.1.4.1.55555.2.2";

struct Tsa {
    std::string dir = kesta_test::temp_dir() + "/tsa";
    std::string config = dir + "/tsa.cnf";
    std::unique_ptr<kesta_test::LocalServer> server;
    std::string url;

    Tsa()
    {
        run_ok({"mkdir", "-p", dir});
        kesta_test::write_file(dir + "/req.cnf", "[req]\ndistinguished_name=dn\n[dn]\n[root]\n"
                                                 "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n"
                                                 "[tsa]\nextendedKeyUsage=critical,timeStamping\n");
        run_ok({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/root.key", "-out",
                dir + "/root.crt", "-subj", "/CN=TSA Root", "-days", "5", "-config", dir + "/req.cnf", "-extensions",
                "root"});
        run_ok({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/tsa.key", "-out",
                dir + "/tsa.csr", "-subj", "/CN=Test TSA", "-config", dir + "/req.cnf"});
        run_ok({"openssl", "x509", "-req", "-in", dir + "/tsa.csr", "-CA", dir + "/root.crt", "-CAkey",
                dir + "/root.key", "-set_serial", "2", "-days", "5", "-extfile", dir + "/req.cnf", "-extensions",
                "tsa", "-out", dir + "/tsa.crt"});
        kesta_test::write_file(dir + "/serial", "FF\n");
        kesta_test::write_file(config, "[tsa]\ndefault_tsa = t\n[t]\ndir = " + dir +
                                           "\nserial = $dir/serial\ncrypto_device = builtin\n"
                                           "signer_cert = $dir/tsa.crt\ncerts = $dir/root.crt\n"
                                           "signer_key = $dir/tsa.key\nsigner_digest = sha256\n"
                                           "default_policy = " + kPolicy + "\nother_policies = " + kOtherPolicy +
                                           "\ndigests = sha1, sha256, sha384, sha512\naccuracy = secs:1\n"
                                           "ess_cert_id_alg = sha256\n");
        server = std::make_unique<kesta_test::LocalServer>(
            std::vector<std::string>{kesta_test::python(), std::string(KESTA_TSA_PEER), dir, config}, "PORT", "PORT ");
        url = "http://127.0.0.1:" + std::to_string(server->port());
    }
};

Tsa &tsa()
{
    static Tsa t;
    return t;
}

struct CertFree {
    void operator()(KESTA_PKI_CERT *c) const { kesta_cert_free(c); }
};
// Freed also when an assertion ends the test early.
using Cert = std::unique_ptr<KESTA_PKI_CERT, CertFree>;

// A client connected to the TSA that sent the start of a request without a
// line end and waits (as an LDAP client that reached the port of another
// test's server would); closed with the object.
struct StalledClient {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    explicit StalledClient(int port)
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(uint16_t(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const unsigned char start[] = {0x30, 0x0c, 0x02, 0x01, 0x01};
        connected = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
                    send(fd, start, sizeof start, 0) == ssize_t(sizeof start);
    }
    ~StalledClient() { close(fd); }
    bool connected = false;
};

struct Handle {
    KESTA_PKI_TIMESTAMP h = KestaPKIMsgNewTimeStamp();
    ~Handle() { KestaPKIMsgFreeTimeStamp(h); }
    operator KESTA_PKI_TIMESTAMP() const { return h; }
};

Bytes sha256_of(const std::string &text)
{
    const std::string path = kesta_test::temp_dir() + "/imprint.txt";
    kesta_test::write_file(path, text);
    std::string hex = run_ok({"openssl", "dgst", "-sha256", "-r", path});
    return kesta_test::from_hex(hex.substr(0, 64));
}

// A handle ready to ask: URL, SHA-256, the digest of text, optionally a policy.
void prepare(KESTA_PKI_TIMESTAMP h, const std::string &url, const std::string &text, const char *policy = nullptr)
{
    ASSERT_EQ(KestaPKIMsgTimeStampSetTSA(h, url.c_str()), 1);
    ASSERT_EQ(KestaPKIMsgTimeStampSetHashAlgorithm(h, 0x4000), 1);
    const Bytes digest = sha256_of(text);
    ASSERT_EQ(KestaPKIMsgTimeStampSetMessageImprint(h, digest.data(), int32_t(digest.size())), 1);
    if (policy) {
        ASSERT_EQ(KestaPKIMsgTimeStampSetPolicy(h, policy), 1);
    }
}

TEST(TimeStampClient, SettersFollowTheHashAndTheReadOnlyState)
{
    Handle h;
    unsigned char digest[64] = {};
    EXPECT_EQ(KestaPKIMsgTimeStampSetHashAlgorithm(h, 0x1000), -1);
    EXPECT_EQ(KestaPKIMsgTimeStampSetHashAlgorithm(h, 0x8000), -1);
    EXPECT_EQ(KestaPKIMsgTimeStampSetHashAlgorithm(nullptr, 0x4000), -2);
    // An "https://" URL the trust environment does not name leaves no hash.
    ASSERT_EQ(KestaPKIMsgTimeStampSetTSA(h, "HTTPS://tsa.invalid/"), 1);
    EXPECT_EQ(KestaPKIMsgTimeStampGetHashAlgorithm(h), -1);
    EXPECT_EQ(KestaPKIMsgTimeStampSetMessageImprint(h, digest, 32), 0);
    EXPECT_EQ(KestaPKIMsgTimeStampSetTSA(h, "ftp://tsa.invalid/"), 0);
    struct Case {
        int32_t hash;
        int32_t length;
        int32_t expected;
    };
    const Case cases[] = {
        {0x4000, 32, 1}, {0x2000, 32, 0}, {0x2000, 20, 1}, {0x3000, 28, 1},
        {0x5000, 48, 1}, {0x6000, 64, 1}, {0x6000, 63, 0}, {0x7000, 32, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hash);
        ASSERT_EQ(KestaPKIMsgTimeStampSetHashAlgorithm(h, c.hash), 1);
        EXPECT_EQ(KestaPKIMsgTimeStampSetMessageImprint(h, digest, c.length), c.expected);
    }
    EXPECT_EQ(KestaPKIMsgTimeStampSetMessageImprint(h, nullptr, 32), -1);
    EXPECT_EQ(KestaPKIMsgTimeStampSetPolicy(h, "not an oid"), 0);
    EXPECT_EQ(KestaPKIMsgTimeStampSetPolicy(h, kPolicy), 1);
    char *policy = KestaPKIMsgTimeStampGetPolicy(h);
    ASSERT_NE(policy, nullptr);
    EXPECT_STREQ(policy, kPolicy);
    KestaPKICryptoFreeMemory(policy);
    EXPECT_EQ(KestaPKIMsgTimeStampSetPolicy(h, nullptr), 1);
    EXPECT_EQ(KestaPKIMsgTimeStampGetPolicy(h), nullptr);
    int32_t status = 0;
    EXPECT_EQ(KestaPKIMsgTimeStampGetResponse(h, nullptr), 0);
    EXPECT_EQ(KestaPKIMsgTimeStampGetResponse(nullptr, &status), -2);
    EXPECT_EQ(KestaPKIMsgFreeTimeStamp(nullptr), 1);
    EXPECT_EQ(KestaPKIMsgVerifyTimeStampToken(nullptr, 10, nullptr), nullptr);
}

// What we send, as the openssl tool reads it (and matches its own answer
// against), and what a refusal gives.
TEST(TimeStampClient, RequestAndRefusal)
{
    Tsa &t = tsa();
    ASSERT_TRUE(t.server->started()) << t.server->log();
    // A connection that never finishes its request holds up no exchange.
    StalledClient stalled(t.server->port());
    ASSERT_TRUE(stalled.connected);
    struct Case {
        const char *name;
        const char *policy;
        bool granted_by_tsa;
    };
    const Case cases[] = {
        {"default policy", nullptr, true},
        {"other policy", kOtherPolicy, true},
        {"unaccepted policy", "1.2.3.4.5", false}, // rejection: status 2, no token
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Handle h;
        prepare(h, t.url + "/tsa", "message", c.policy);
        int32_t status = 99;
        ASSERT_EQ(KestaPKIMsgTimeStampGetResponse(h, &status), 1);
        if (!c.granted_by_tsa) {
            EXPECT_EQ(status, 2);
            unsigned char *token = nullptr;
            int32_t length = 0;
            EXPECT_EQ(KestaPKIMsgTimeStampGetTimeStampToken(h, &token, &length), 0);
        }
        // Read-only after an answer: setters and a second exchange refuse.
        EXPECT_EQ(KestaPKIMsgTimeStampSetPolicy(h, nullptr), 0);
        EXPECT_EQ(KestaPKIMsgTimeStampGetResponse(h, &status), 0);
        const std::string text = run_ok({"openssl", "ts", "-query", "-in", t.dir + "/last.tsq", "-text"});
        EXPECT_NE(text.find("Version: 1"), std::string::npos) << text;
        EXPECT_NE(text.find("Hash Algorithm: sha256"), std::string::npos) << text;
        EXPECT_NE(text.find(std::string("Policy OID: ") + (c.policy ? c.policy : "unspecified")), std::string::npos)
            << text;
        EXPECT_EQ(text.find("Nonce: unspecified"), std::string::npos) << text;
        EXPECT_NE(text.find("Certificate required: yes"), std::string::npos) << text;
        if (c.granted_by_tsa) {
            // The TSA's token carries our imprint and nonce.
            run_ok({"openssl", "ts", "-verify", "-queryfile", t.dir + "/last.tsq", "-in", t.dir + "/last.tsr",
                    "-CAfile", t.dir + "/root.crt", "-untrusted", t.dir + "/tsa.crt"});
        }
    }
    // An HTTP failure leaves the handle writable and reports no answer.
    Handle failed;
    prepare(failed, t.url + "/status/500", "message");
    int32_t status = 99;
    EXPECT_EQ(KestaPKIMsgTimeStampGetResponse(failed, &status), 0);
    EXPECT_EQ(KestaPKIMsgTimeStampSetPolicy(failed, kPolicy), 1);
}

TEST(TimeStampClient, GrantedAnswers)
{
    Tsa &t = tsa();
    ASSERT_TRUE(t.server->started()) << t.server->log();
    std::string der = run_ok({"openssl", "x509", "-in", t.dir + "/tsa.crt", "-outform", "DER"});
    Cert tsa_cert(kesta_cert_new(reinterpret_cast<const unsigned char *>(der.data()), int32_t(der.size()), nullptr));
    ASSERT_NE(tsa_cert, nullptr);
    ASSERT_EQ(KestaPKIEnvAddTSA("test-tsa", (t.url + "/tsa").c_str(), 0x4000, nullptr, tsa_cert.get()), 1);
    for (const char *policy : {static_cast<const char *>(nullptr), kOtherPolicy}) {
        SCOPED_TRACE(policy ? policy : "no policy");
        Handle h;
        ASSERT_EQ(KestaPKIMsgTimeStampSetTSA(h, "test-tsa"), 1);
        EXPECT_EQ(KestaPKIMsgTimeStampGetHashAlgorithm(h), 0x4000);
        const Bytes digest = sha256_of("granted");
        ASSERT_EQ(KestaPKIMsgTimeStampSetMessageImprint(h, digest.data(), int32_t(digest.size())), 1);
        if (policy) {
            ASSERT_EQ(KestaPKIMsgTimeStampSetPolicy(h, policy), 1);
        }
        int32_t status = -99;
        ASSERT_EQ(KestaPKIMsgTimeStampGetResponse(h, &status), 1);
        EXPECT_EQ(status, 0);
        char *got_policy = KestaPKIMsgTimeStampGetPolicy(h);
        ASSERT_NE(got_policy, nullptr);
        EXPECT_STREQ(got_policy, policy ? policy : kPolicy);
        KestaPKICryptoFreeMemory(got_policy);
        char *serial = KestaPKIMsgTimeStampGetSerialNumber(h);
        ASSERT_NE(serial, nullptr);
        KestaPKICryptoFreeMemory(serial);
        unsigned char *token = nullptr;
        int32_t length = 0;
        ASSERT_EQ(KestaPKIMsgTimeStampGetTimeStampToken(h, &token, &length), 1);
        const std::string path = t.dir + "/token.der", data = t.dir + "/granted.txt";
        kesta_test::write_file(path, Bytes(token, token + length));
        kesta_test::write_file(data, std::string("granted"));
        KestaPKICryptoFreeMemory(token);
        run_ok({"openssl", "ts", "-verify", "-token_in", "-in", path, "-data", data, "-CAfile", t.dir + "/root.crt",
                "-untrusted", t.dir + "/tsa.crt"});
    }
}

// Python over a DER SignedData message (argv[2]) of one signer:
// "signature" writes the signer's signature value to argv[3], "token" the
// value of its first unsigned attribute; "attach" gives a signer without
// unsigned attributes the token of argv[3] as its id-aa-timeStampToken
// attribute and writes the message to argv[4].
const std::string kPySignerToken = std::string(openssl_ca::kPyDer) + R"(
def kids(b):
    _, s, e = tlv(b, 0); out = []
    while s < e:
        _, _, end = tlv(b, s); out.append(b[s:end]); s = end
    return out
der = open(sys.argv[2], 'rb').read()
ci = kids(der); sd = kids(kids(ci[1])[0])
sis = kids(sd[-1]); si = kids(sis[0])
if sys.argv[1] == 'signature':
    sig = [f for f in si if f[0] == 0x04][-1]
    _, s, e = tlv(sig, 0)
    open(sys.argv[3], 'wb').write(sig[s:e])
elif sys.argv[1] == 'token':
    attr = kids(si[-1])
    open(sys.argv[3], 'wb').write(kids(kids(attr[0])[1])[0])
else:
    token = open(sys.argv[3], 'rb').read()
    oid = bytes.fromhex('2a864886f70d010910020e')
    si.append(enc(0xA1, enc(0x30, enc(0x06, oid) + enc(0x31, token))))
    sd[-1] = enc(0x31, enc(0x30, b''.join(si)) + b''.join(sis[1:]))
    out = enc(0x30, ci[0] + enc(0xA0, enc(0x30, b''.join(sd))))
    open(sys.argv[4], 'wb').write(out)
)";

struct SignedDataHandle {
    KESTA_PKI_MSG_SIGNEDDATA sd;
    explicit SignedDataHandle(int32_t signing = 0) : sd(KestaPKIMsgNewSignedData(signing)) {}
    ~SignedDataHandle() { KestaPKIMsgFreeSignedData(sd); }
    operator KESTA_PKI_MSG_SIGNEDDATA() const { return sd; }
};

KESTA_PKI_CERT *cert_of(const std::string &pem)
{
    std::string der = run_ok({"openssl", "x509", "-in", pem, "-outform", "DER"});
    return kesta_cert_new(reinterpret_cast<const unsigned char *>(der.data()), int32_t(der.size()), nullptr);
}

// The message dir/signer.msg with a token of `openssl ts -reply` (signed by
// the TSA key and certificate of the given name) over the given bytes.
Bytes stamped_message(const Tsa &t, const std::string &stamped_file, const std::string &tsa_name)
{
    const std::string d = t.dir;
    run_ok({"openssl", "ts", "-query", "-data", stamped_file, "-sha256", "-cert", "-out", d + "/signer.tsq"});
    run_ok({"openssl", "ts", "-reply", "-config", t.config, "-queryfile", d + "/signer.tsq", "-signer",
            d + "/" + tsa_name + ".crt", "-inkey", d + "/" + tsa_name + ".key", "-token_out", "-out",
            d + "/signer.tok"});
    run_ok({kesta_test::python(), "-c", kPySignerToken, "attach", d + "/signer.msg", d + "/signer.tok",
            d + "/stamped.msg"});
    return kesta_test::read_file(d + "/stamped.msg");
}

// A token made by `openssl ts -reply` over a signer's signature value
// verifies when the trust environment trusts its TSA: the TSA's own
// certificate is a trust anchor, or its path (through the critical
// timeStamping extended key usage RFC 3161 requires) leads to one. A token
// over other bytes, or from a TSA the environment does not trust, does not.
TEST(SignerTimeStamp, TokensOfOpensslOverTheSignatureValue)
{
    Tsa &t = tsa();
    const std::string d = t.dir;
    kesta_test::write_file(d + "/content.txt", std::string("content of the stamped message"));
    kesta_test::write_file(d + "/other.txt", std::string("some other bytes"));
    run_ok({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
            d + "/signer.key", "-out", d + "/signer.crt", "-subj", "/CN=Stamped Signer", "-days", "5"});
    run_ok({"openssl", "cms", "-sign", "-binary", "-nodetach", "-in", d + "/content.txt", "-signer",
            d + "/signer.crt", "-inkey", d + "/signer.key", "-outform", "DER", "-out", d + "/signer.msg"});
    run_ok({kesta_test::python(), "-c", kPySignerToken, "signature", d + "/signer.msg", d + "/sig.bin"});
    run_ok({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/anchor_tsa.key", "-out",
            d + "/anchor_tsa.crt", "-subj", "/CN=Anchor TSA", "-days", "5", "-config", d + "/req.cnf",
            "-extensions", "tsa"});
    const Bytes plain = kesta_test::read_file(d + "/signer.msg");
    Cert anchor_cert(cert_of(d + "/anchor_tsa.crt"));
    KESTA_PKI_CERT *anchor = anchor_cert.get();
    ASSERT_NE(anchor, nullptr);

    Cert root_cert(cert_of(d + "/root.crt")), issued_cert(cert_of(d + "/tsa.crt"));
    KESTA_PKI_CERT *root = root_cert.get();
    KESTA_PKI_CERT *issued = issued_cert.get();
    ASSERT_NE(root, nullptr);
    ASSERT_NE(issued, nullptr);

    struct Case {
        const char *name;
        std::string stamped;  // file the token's imprint is made over
        const char *tsa_name;
        bool trust_tsa_root;  // the root that issued the "tsa" certificate is a trust anchor
        int32_t expected;
        KESTA_PKI_CERT *tsa_cert;
    };
    const Case cases[] = {
        {"over the signature value", d + "/sig.bin", "anchor_tsa", false, 1, anchor},
        {"over other bytes", d + "/other.txt", "anchor_tsa", false, 0, nullptr},
        {"from a TSA outside the trust environment", d + "/sig.bin", "tsa", false, 0, nullptr},
        {"from a TSA whose root the environment trusts", d + "/sig.bin", "tsa", true, 1, issued},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(KestaPKIEnvLoad(nullptr, 0), 1);
        ASSERT_EQ(KestaPKIEnvAddRootCert("Anchor TSA", anchor), 1);
        if (c.trust_tsa_root) {
            ASSERT_EQ(KestaPKIEnvAddRootCert("TSA Root", root), 1);
        }
        const Bytes message = stamped_message(t, c.stamped, c.tsa_name);
        SignedDataHandle sd;
        unsigned char *content = nullptr;
        int32_t length = 0;
        ASSERT_EQ(KestaPKIMsgSignedDataVerify(sd, message.data(), int32_t(message.size()), &content, &length), 1);
        KestaPKICryptoFreeMemory(content);
        int32_t has = -1;
        ASSERT_EQ(KestaPKIMsgSignedDataGetIntegerAttribute(sd, 15, 0, &has), 1);
        EXPECT_EQ(has, 1);
        EXPECT_EQ(KestaPKIMsgSignedDataVerifyTimeStamp(sd, 0, nullptr), c.expected);
        // Once decided, the answer stands.
        EXPECT_EQ(KestaPKIMsgSignedDataVerifyTimeStamp(sd, 0, nullptr), c.expected);
        Cert got_cert(KestaPKIMsgSignedDataGetTSACert(sd, 0));
        KESTA_PKI_CERT *got = got_cert.get();
        char *serial = nullptr;
        const int32_t serial_rc = KestaPKIMsgSignedDataGetStringAttribute(sd, 16, 0, &serial);
        int32_t digest = -99;
        KestaPKIMsgSignedDataGetIntegerAttribute(sd, 18, 0, &digest);
        if (c.expected == 1) {
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(kesta_cert_cmp(got, c.tsa_cert), 0);
            EXPECT_EQ(serial_rc, 1);
            EXPECT_EQ(digest, 0x4000);  // SHA-256, as asked of openssl
            char *policy = nullptr;
            ASSERT_EQ(KestaPKIMsgSignedDataGetStringAttribute(sd, 17, 0, &policy), 1);
            EXPECT_STREQ(policy, kPolicy);
            KestaPKICryptoFreeMemory(policy);
        } else {
            EXPECT_EQ(got, nullptr);
            EXPECT_EQ(serial_rc, 0);
            EXPECT_EQ(digest, -1);
        }
        KestaPKICryptoFreeMemory(serial);
    }
    // A signer without a token.
    SignedDataHandle sd;
    unsigned char *content = nullptr;
    int32_t length = 0;
    ASSERT_EQ(KestaPKIMsgSignedDataVerify(sd, plain.data(), int32_t(plain.size()), &content, &length), 1);
    KestaPKICryptoFreeMemory(content);
    EXPECT_EQ(KestaPKIMsgSignedDataVerifyTimeStamp(sd, 0, nullptr), -7);
    EXPECT_EQ(KestaPKIMsgSignedDataGetTSACert(sd, 0), nullptr);
    KestaPKIEnvLoad(nullptr, 0);
}

// Signing with a time stamp: the token the TSA gives over the new signature
// value passes `openssl ts -verify` against that value; a TSA that cannot
// answer fails the signing.
TEST(SignerTimeStamp, SigningWithTheTsaStampsTheSignatureValue)
{
    Tsa &t = tsa();
    ASSERT_TRUE(t.server->started()) << t.server->log();
    const std::string d = t.dir;
    msgtest::SignerKey signer =
        msgtest::issue(sigtest::keys().ec, "/CN=Stamping Signer", "keyUsage=digitalSignature\n");
    msgtest::attach_key(signer, "msg-ts-ec");
    Cert tsa_cert(cert_of(d + "/tsa.crt"));
    ASSERT_NE(tsa_cert, nullptr);
    ASSERT_EQ(KestaPKIEnvAddTSA("signing-tsa", (t.url + "/tsa").c_str(), 0x4000, nullptr, tsa_cert.get()), 1);
    const Bytes content = {'s', 't', 'a', 'm', 'p'};
    struct Case {
        const char *name;
        std::string tsa;
        int32_t expected;
    };
    const Case cases[] = {
        {"granted by a configured TSA", "signing-tsa", 1},
        {"HTTP failure", t.url + "/status/500", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<SignedDataHandle> sd = std::make_unique<SignedDataHandle>(1);
        ASSERT_EQ(KestaPKIMsgSignedDataSetSignCert(*sd, signer.cert.get(), nullptr), 1);
        ASSERT_EQ(KestaPKIMsgSignedDataSetIntegerAttribute(*sd, 3, 0, 18), 1);  // ECDSA with SHA-256
        unsigned char *out = nullptr;
        int32_t length = 0;
        EXPECT_EQ(KestaPKIMsgSignedDataSignWithTimeStamp(*sd, c.tsa.c_str(), content.data(), int32_t(content.size()),
                                                         &out, &length),
                  c.expected);
        sd.reset();
        if (c.expected != 1) {
            EXPECT_EQ(out, nullptr);
            continue;
        }
        ASSERT_NE(out, nullptr);
        kesta_test::write_file(d + "/ours.msg", Bytes(out, out + length));
        KestaPKICryptoFreeMemory(out);
        run_ok({kesta_test::python(), "-c", kPySignerToken, "signature", d + "/ours.msg", d + "/ours.sig"});
        run_ok({kesta_test::python(), "-c", kPySignerToken, "token", d + "/ours.msg", d + "/ours.tok"});
        run_ok({"openssl", "ts", "-verify", "-token_in", "-in", d + "/ours.tok", "-data", d + "/ours.sig", "-CAfile",
                d + "/root.crt", "-untrusted", d + "/tsa.crt"});
    }
}

} // namespace
