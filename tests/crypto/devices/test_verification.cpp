// Verification with public-key handles. Signatures the openssl tool makes
// (SM2 over digests other than 32 bytes in libcrypto's arithmetic) verify
// for every signature number, streaming and one-shot, and a changed message,
// digest or signature never gives 1. On the scripted token the check runs on
// the token when it offers the scheme and DeviceVerify, else on a copy of the
// key on the software device.
#include "signature_fixture.h"

#include <gtest/gtest.h>

namespace {

using kesta_test::Bytes;
using namespace sigtest;

// The public key of a key pair of the software device.
KESTA_PKI_PUBLICKEY public_key_of(KESTA_PKI_KEYPAIR kp)
{
    KESTA_PKI_PUBLICKEY key = KestaPKICryptoGetPublicKeyFromKeypair(kp);
    EXPECT_NE(key, nullptr);
    return key;
}

// Streaming verification of a message fed in uneven pieces; -1000 when no context.
int32_t verify_stream(KESTA_PKI_PUBLICKEY key, int32_t number, const void *param, const Bytes &message,
                      const Bytes &sig)
{
    KESTA_PKI_VERIFY v = KestaPKICryptoNewVerify(key, number, param);
    if (!v) return -1000;
    size_t cut = (message.size() + 1) / 2;
    EXPECT_EQ(KestaPKICryptoVerifyUpdate(v, message.data(), int32_t(cut)), 1);
    EXPECT_EQ(KestaPKICryptoVerifyUpdate(v, nullptr, 0), 1);
    EXPECT_EQ(KestaPKICryptoVerifyUpdate(v, message.data() + cut, int32_t(message.size() - cut)), 1);
    int32_t rc = KestaPKICryptoVerifyFinal(v, sig.data(), int32_t(sig.size()));
    EXPECT_EQ(KestaPKICryptoFreeVerify(v), 1);
    return rc;
}

int32_t verify_hash(KESTA_PKI_PUBLICKEY key, int32_t number, const void *param, const Bytes &digest, const Bytes &sig)
{
    return KestaPKICryptoVerifyHash(key, number, param, digest.data(), int32_t(digest.size()), sig.data(),
                                    int32_t(sig.size()));
}

Bytes flipped(Bytes b, size_t at)
{
    b[at % b.size()] ^= 0x01;
    return b;
}

class SoftVerification : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        KestaPKICryptoClearPseudoDevice(KestaPKICryptoGetPseudoDevice());
        for (auto [name, peer] : {std::pair{"rsa", &keys().rsa}, {"dsa", &keys().dsa}, {"ec", &keys().ec},
                                  {"sm2", &keys().sm2}, {"rsa1024", &keys().rsa1024}}) {
            KESTA_PKI_KEYPAIR kp = import(*peer, name);
            pub[name] = public_key_of(kp);
            KestaPKICryptoFreeKeypair(kp);
        }
        KESTA_PKI_KEYPAIR pss_only = import(keys().rsa, "rsa-pss", 33);
        pub["rsa-pss"] = public_key_of(pss_only);
        KestaPKICryptoFreeKeypair(pss_only);
        data = dir() + "/message.bin";
        std::string text;
        for (int i = 0; i < 200; ++i) text += "message line " + std::to_string(i) + "\n";
        kesta_test::write_file(data, text);
    }
    static void TearDownTestSuite()
    {
        for (auto &[name, key] : pub) KestaPKICryptoFreePublicKey(key);
        pub.clear();
        KestaPKICryptoClearPseudoDevice(KestaPKICryptoGetPseudoDevice());
    }
    static const void *param_of(const Case &c) { return c.number == 22 ? &c.pss : nullptr; }

    static inline std::map<std::string, KESTA_PKI_PUBLICKEY> pub;
    static inline std::string data;
};

TEST_F(SoftVerification, EveryNumberStreamingAcceptsOpensslSignaturesOnly)
{
    Bytes message = kesta_test::read_file(data);
    for (const Case &c : streaming_cases()) {
        SCOPED_TRACE(trace(c));
        Bytes sig = peer_sign(c, data);
        ASSERT_FALSE(sig.empty());
        KESTA_PKI_PUBLICKEY key = pub[c.key];
        EXPECT_EQ(verify_stream(key, c.number, param_of(c), message, sig), 1);
        EXPECT_EQ(verify_stream(key, c.number, param_of(c), flipped(message, 77), sig), 0);
        EXPECT_EQ(verify_stream(key, c.number, param_of(c), message, flipped(sig, sig.size() - 3)), 0);
    }
}

TEST_F(SoftVerification, EveryNumberOneShotAcceptsOpensslSignaturesOnly)
{
    for (const Case &c : streaming_cases()) {
        SCOPED_TRACE(trace(c));
        Bytes digest = peer_digest(c.hash, data);
        Bytes sig = peer_sign_digest(c, digest);
        ASSERT_FALSE(sig.empty());
        KESTA_PKI_PUBLICKEY key = pub[c.key];
        EXPECT_EQ(verify_hash(key, c.number, param_of(c), digest, sig), 1);
        EXPECT_EQ(verify_hash(key, c.number, param_of(c), flipped(digest, 5), sig), 0);
    }
}

TEST_F(SoftVerification, RawDataAndTheCallersSm2Identity)
{
    Bytes bytes(117, 0x42);
    std::string in = dir() + "/raw.bin";
    kesta_test::write_file(in, bytes);
    Bytes sig = run_sign({"openssl", "rsautl", "-sign", "-inkey", keys().rsa1024.priv, "-in", in});
    EXPECT_EQ(verify_hash(pub["rsa1024"], 32, nullptr, bytes, sig), 1);
    EXPECT_EQ(verify_hash(pub["rsa1024"], 32, nullptr, Bytes(116, 0x42), sig), 0);
    EXPECT_EQ(KestaPKICryptoNewVerify(pub["rsa1024"], 32, nullptr), nullptr);

    const std::string id = "bob@example.org";
    kesta_pki_sm2_param param{reinterpret_cast<const unsigned char *>(id.data()), int32_t(id.size() * 8)};
    Bytes sm2_sig = run_sign({"openssl", "dgst", "-sm3", "-sigopt", "distid:" + id, "-sign", keys().sm2.priv, data});
    Bytes message = kesta_test::read_file(data);
    EXPECT_EQ(verify_stream(pub["sm2"], 25, &param, message, sm2_sig), 1);
    EXPECT_EQ(verify_stream(pub["sm2"], 25, nullptr, message, sm2_sig), 0);
    // Signature 33 checks SM3 of the data alone: openssl's signature with Z is not one.
    EXPECT_EQ(verify_stream(pub["sm2"], 33, nullptr, message, sm2_sig), 0);
}

TEST_F(SoftVerification, WrongKeyTypesNumbersAndParametersNeverVerify)
{
    const kesta_pki_pss_param pss{3, 32, 0x4000}, sm3_pss{3, 32, 0x7000};
    const unsigned char byte = 'x';
    const kesta_pki_sm2_param too_long{&byte, 65536}, missing{nullptr, 8};
    Bytes digest = peer_digest("sha256", data);
    Bytes rsa_sig = peer_sign_digest({4, "rsa", "sha256", Peer::kDgst, {}}, digest);
    const struct {
        const char *key;
        int32_t number;
        const void *param;
    } refused[] = {{"ec", 4, nullptr},     {"sm2", 10, nullptr},   {"rsa", 18, nullptr}, {"dsa", 18, nullptr},
                   {"rsa", 28, nullptr},   {"ec", 15, nullptr},    {"ec", 22, &pss},     {"rsa-pss", 4, nullptr},
                   {"rsa", 0, nullptr},    {"rsa", 34, nullptr},   {"rsa", 22, nullptr}, {"rsa", 22, &sm3_pss},
                   {"sm2", 25, &too_long}, {"sm2", 33, &missing}};
    for (const auto &r : refused) {
        SCOPED_TRACE(std::string(r.key) + " signature " + std::to_string(r.number));
        EXPECT_EQ(KestaPKICryptoNewVerify(pub[r.key], r.number, r.param), nullptr);
        EXPECT_EQ(verify_hash(pub[r.key], r.number, r.param, digest, rsa_sig), 0);
    }
    // A key for PSS only checks PSS.
    Case c{22, "rsa", "sha256", Peer::kPss, pss};
    EXPECT_EQ(verify_hash(pub["rsa-pss"], 22, &pss, digest, peer_sign_digest(c, digest)), 1);
    // Another key's signature.
    EXPECT_EQ(verify_hash(pub["rsa1024"], 4, nullptr, digest, rsa_sig), 0);
}

TEST_F(SoftVerification, DigestsAndSignaturesOfTheWrongLength)
{
    const kesta_pki_pss_param pss{3, 32, 0x4000};
    const struct {
        Case c;
        const void *param;
    } schemes[] = {{{4, "rsa", "sha256", Peer::kDgst, {}}, nullptr}, {{22, "rsa", "sha256", Peer::kPss, pss}, &pss},
                   {{15, "dsa", "sha256", Peer::kDgst, {}}, nullptr}, {{18, "ec", "sha256", Peer::kDgst, {}}, nullptr},
                   {{25, "sm2", "sm3", Peer::kSm2, {}}, nullptr},     {{21, "rsa", "md5-sha1", Peer::kMd5Sha1, {}}, nullptr}};
    for (const auto &scheme : schemes) {
        const Case &c = scheme.c;
        SCOPED_TRACE(trace(c));
        KESTA_PKI_PUBLICKEY key = pub[c.key];
        Bytes digest = peer_digest(c.hash, data);
        Bytes sig = peer_sign_digest(c, digest);
        ASSERT_EQ(verify_hash(key, c.number, scheme.param, digest, sig), 1);
        // Digests one byte short or long, and a 20-byte digest: 0 without a check.
        for (size_t length : {digest.size() - 1, digest.size() + 1, size_t(20)}) {
            if (length == digest.size()) continue;
            Bytes other = digest;
            other.resize(length, 0);
            EXPECT_EQ(verify_hash(key, c.number, scheme.param, other, sig), 0) << length;
        }
        // Signatures cut, extended, of one byte, or bytes of no meaning.
        Bytes cut(sig.begin(), sig.end() - 1), extended = sig, garbage(sig.size(), 0xA5);
        extended.push_back(0);
        for (const Bytes &bad : {cut, extended, Bytes{0x30}, garbage, Bytes(sig.size(), 0)}) {
            EXPECT_EQ(verify_hash(key, c.number, scheme.param, digest, bad), 0) << bad.size();
            EXPECT_EQ(verify_stream(key, c.number, scheme.param, Bytes(), bad), 0) << bad.size();
        }
    }
}

TEST_F(SoftVerification, ArgumentChecks)
{
    Bytes digest(32, 1), sig(256, 2);
    KESTA_PKI_PUBLICKEY key = pub["rsa"];
    EXPECT_EQ(KestaPKICryptoNewVerify(nullptr, 4, nullptr), nullptr);
    EXPECT_EQ(KestaPKICryptoVerifyHash(nullptr, 4, nullptr, digest.data(), 32, sig.data(), 256), -2);
    EXPECT_EQ(KestaPKICryptoVerifyHash(key, 4, nullptr, nullptr, 32, sig.data(), 256), -1);
    EXPECT_EQ(KestaPKICryptoVerifyHash(key, 4, nullptr, digest.data(), 0, sig.data(), 256), -1);
    EXPECT_EQ(KestaPKICryptoVerifyHash(key, 4, nullptr, digest.data(), 32, nullptr, 256), -1);
    EXPECT_EQ(KestaPKICryptoVerifyHash(key, 4, nullptr, digest.data(), 32, sig.data(), 0), -1);
    KESTA_PKI_VERIFY v = KestaPKICryptoNewVerify(key, 4, nullptr);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(KestaPKICryptoVerifyUpdate(nullptr, digest.data(), 1), -2);
    EXPECT_EQ(KestaPKICryptoVerifyUpdate(v, digest.data(), -1), -1);
    EXPECT_EQ(KestaPKICryptoVerifyUpdate(v, nullptr, 1), -1);
    EXPECT_EQ(KestaPKICryptoVerifyFinal(nullptr, sig.data(), 256), -2);
    EXPECT_EQ(KestaPKICryptoVerifyFinal(v, nullptr, 256), -1);
    EXPECT_EQ(KestaPKICryptoVerifyFinal(v, sig.data(), 0), -1);
    EXPECT_EQ(KestaPKICryptoFreeVerify(v), 1);
    EXPECT_EQ(KestaPKICryptoFreeVerify(nullptr), 1);
}

// --- The scripted token -----------------------------------------------------------

class TokenVerification : public ::testing::Test {
protected:
    void SetUp() override
    {
        file = dir() + "/token-message.bin";
        kesta_test::write_file(file, std::string(500, 't'));
        message = kesta_test::read_file(file);
    }
    std::string file;
    Bytes message;
};

TEST_F(TokenVerification, OnTheTokenWhenItOffersTheScheme)
{
    ScriptedToken token;
    ASSERT_NE(token.device, nullptr);
    KESTA_PKI_PUBLICKEY key = KestaPKICryptoGetPublicKeyFromKeypair(token.rsa);
    ASSERT_NE(key, nullptr);
    Case pkcs1{4, "rsa", "sha256", Peer::kDgst, {}};
    Bytes sig = peer_sign(pkcs1, file);
    const kesta_pki_pss_param pss{1, 20, 0x4000};
    Case c22{22, "rsa", "sha256", Peer::kPss, pss};
    Bytes pss_sig = peer_sign(c22, file);
    const struct {
        int32_t offered;
        int32_t number;
        const void *param;
        const Bytes &sig;
    } runs[] = {{256, 4, nullptr, sig}, {768, 4, nullptr, sig}, {512, 22, &pss, pss_sig}};
    for (const auto &run : runs) {
        SCOPED_TRACE(run.offered);
        token.offer({run.offered});
        token.s->signature_checks = 0;
        EXPECT_EQ(verify_stream(key, run.number, run.param, message, run.sig), 1);
        EXPECT_EQ(token.s->last_check_id, run.offered);
        EXPECT_EQ(token.s->last_check_param_null, run.offered == 512 ? 0 : 1);
        EXPECT_EQ(verify_stream(key, run.number, run.param, flipped(message, 3), run.sig), 0);
        EXPECT_EQ(verify_hash(key, run.number, run.param, peer_digest("sha256", file), run.sig), 1);
        EXPECT_EQ(token.s->signature_checks, 3);
    }
    // A token that offers none of them: the software copy checks.
    token.offer({1024});
    token.s->signature_checks = 0;
    EXPECT_EQ(verify_stream(key, 4, nullptr, message, sig), 1);
    EXPECT_EQ(verify_stream(key, 22, &pss, message, pss_sig), 1);
    EXPECT_EQ(verify_hash(key, 4, nullptr, peer_digest("sha256", file), flipped(sig, 9)), 0);
    EXPECT_EQ(token.s->signature_checks, 0);
    KestaPKICryptoFreePublicKey(key);
}

TEST_F(TokenVerification, WithoutDeviceVerifyTheSoftwareCopyChecks)
{
    ScriptedToken token("noverify");
    ASSERT_NE(token.device, nullptr);
    KESTA_PKI_PUBLICKEY key = KestaPKICryptoGetPublicKeyFromKeypair(token.rsa);
    ASSERT_NE(key, nullptr);
    for (const Case &c : streaming_cases()) {
        if (std::string(c.key) != "rsa") continue;
        SCOPED_TRACE(trace(c));
        const void *param = c.number == 22 ? &c.pss : nullptr;
        Bytes sig = peer_sign(c, file);
        EXPECT_EQ(verify_stream(key, c.number, param, message, sig), 1);
        EXPECT_EQ(verify_stream(key, c.number, param, flipped(message, 1), sig), 0);
        EXPECT_EQ(verify_hash(key, c.number, param, peer_digest(c.hash, file), sig), 1);
    }
    // A key that cannot be exported cannot be copied: nothing can check it.
    token.s->export_buffer_result = -9;
    Bytes sig = peer_sign({4, "rsa", "sha256", Peer::kDgst, {}}, file);
    EXPECT_EQ(KestaPKICryptoNewVerify(key, 4, nullptr), nullptr);
    EXPECT_EQ(verify_hash(key, 4, nullptr, peer_digest("sha256", file), sig), 0);
    KestaPKICryptoFreePublicKey(key);
}

}  // namespace
