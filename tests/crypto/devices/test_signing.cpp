// Signing with device key pairs. On the software device every signature
// number, streaming and one-shot, makes signatures the openssl tool accepts
// (RSA through the library's own PKCS #1 v1.5 and PSS blocks over raw RSA);
// on the scripted token the device signature ids 256, 512, 768, 1024, 2048
// and 4096 get what they expect, and a token that is not logged in gets
// exactly one log-in. Bad input is refused with the documented codes.
#include "login_fixture.h"
#include "signature_fixture.h"

#include "crypto/devices/keypairs.h"

#include <gtest/gtest.h>

namespace {

using kesta_test::Bytes;
using namespace sigtest;

class SoftSigning : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        KestaPKICryptoClearPseudoDevice(KestaPKICryptoGetPseudoDevice());
        rsa = import(keys().rsa, "rsa");
        dsa = import(keys().dsa, "dsa");
        ec = import(keys().ec, "ec");
        sm2 = import(keys().sm2, "sm2");
        rsa1024 = import(keys().rsa1024, "rsa1024");
        rsa_pss = import(keys().rsa, "rsa-pss", 33);
        data = dir() + "/data.bin";
        std::string text;
        for (int i = 0; i < 300; ++i) text += "signed data " + std::to_string(i) + "\n";
        kesta_test::write_file(data, text);
    }
    static void TearDownTestSuite()
    {
        for (KESTA_PKI_KEYPAIR kp : {rsa, dsa, ec, sm2, rsa1024, rsa_pss}) KestaPKICryptoFreeKeypair(kp);
        KestaPKICryptoClearPseudoDevice(KestaPKICryptoGetPseudoDevice());
    }
    static KESTA_PKI_KEYPAIR keypair_of(const Case &c)
    {
        std::string k = c.key;
        return k == "rsa" ? rsa : k == "dsa" ? dsa : k == "ec" ? ec : sm2;
    }
    static const void *param_of(const Case &c) { return c.number == 22 ? &c.pss : nullptr; }

    static inline KESTA_PKI_KEYPAIR rsa, dsa, ec, sm2, rsa1024, rsa_pss;
    static inline std::string data;
};

Bytes take(int32_t rc, unsigned char *sig, int32_t length)
{
    Bytes out;
    if (rc == 1 && sig) out.assign(sig, sig + length);
    KestaPKICryptoFreeMemory(sig);
    return out;
}

// Streaming signature of a file, fed in uneven pieces.
Bytes sign_stream(KESTA_PKI_KEYPAIR kp, int32_t number, const void *param, const Bytes &message, int32_t *rc)
{
    KESTA_PKI_SIGN sign = KestaPKICryptoNewSign(kp, number, param);
    if (!sign) {
        *rc = -1000;
        return {};
    }
    size_t cut = message.size() / 3;
    EXPECT_EQ(KestaPKICryptoSignUpdate(sign, message.data(), int32_t(cut)), 1);
    EXPECT_EQ(KestaPKICryptoSignUpdate(sign, message.data() + cut, 0), 1);
    EXPECT_EQ(KestaPKICryptoSignUpdate(sign, message.data() + cut, int32_t(message.size() - cut)), 1);
    unsigned char *sig = nullptr;
    int32_t length = 0;
    *rc = KestaPKICryptoSignFinal(sign, &sig, &length);
    EXPECT_EQ(KestaPKICryptoFreeSign(sign), 1);
    return take(*rc, sig, length);
}

Bytes sign_hash(KESTA_PKI_KEYPAIR kp, int32_t number, const void *param, const Bytes &digest, int32_t *rc)
{
    unsigned char *sig = nullptr;
    int32_t length = 0;
    *rc = KestaPKICryptoSignHash(kp, number, param, digest.data(), int32_t(digest.size()), &sig, &length);
    if (*rc != 1) {
        EXPECT_EQ(sig, nullptr);
    }
    return take(*rc, sig, length);
}

TEST_F(SoftSigning, EveryNumberStreamingVerifiesWithOpenssl)
{
    Bytes message = kesta_test::read_file(data);
    for (const Case &c : streaming_cases()) {
        SCOPED_TRACE(trace(c));
        int32_t rc = 0;
        Bytes sig = sign_stream(keypair_of(c), c.number, param_of(c), message, &rc);
        ASSERT_EQ(rc, 1);
        EXPECT_EQ(peer_verify(c, sig, data, signed_digest(c, data)), 0);
    }
}

TEST_F(SoftSigning, EveryNumberOneShotVerifiesWithOpenssl)
{
    for (const Case &c : streaming_cases()) {
        SCOPED_TRACE(trace(c));
        // One-shot signing never adds Z: SM2 numbers sign the caller's digest as it is.
        Bytes digest = peer_digest(c.hash, data);
        int32_t rc = 0;
        Bytes sig = sign_hash(keypair_of(c), c.number, param_of(c), digest, &rc);
        ASSERT_EQ(rc, 1);
        EXPECT_EQ(peer_verify_digest(c, sig, digest), 0);
    }
}

TEST_F(SoftSigning, RawDataSignsTheCallersBytesUpToTheModulusLessEleven)
{
    // 1024-bit key: 128 bytes of modulus, so 117 bytes sign and 118 do not.
    Bytes bytes(117, 0x5A);
    int32_t rc = 0;
    Bytes sig = sign_hash(rsa1024, 32, nullptr, bytes, &rc);
    ASSERT_EQ(rc, 1);
    std::string sig_file = dir() + "/raw.sig", out_file = dir() + "/raw.out";
    kesta_test::write_file(sig_file, sig);
    kesta_test::run_ok({"openssl", "pkeyutl", "-verifyrecover", "-pubin", "-inkey", keys().rsa1024.pub, "-in",
                        sig_file, "-out", out_file});
    EXPECT_EQ(kesta_test::read_file(out_file), bytes);
    bytes.push_back(0);
    sign_hash(rsa1024, 32, nullptr, bytes, &rc);
    EXPECT_EQ(rc, 0);
    // The streaming operations refuse raw data.
    EXPECT_EQ(KestaPKICryptoNewSign(rsa, 32, nullptr), nullptr);
}

TEST_F(SoftSigning, Sm2WithAnIdentityOfTheCaller)
{
    const std::string id = "alice@example.org";
    kesta_pki_sm2_param param{reinterpret_cast<const unsigned char *>(id.data()), int32_t(id.size() * 8)};
    Case c{25, "sm2", "sm3", Peer::kSm2, {}};
    int32_t rc = 0;
    Bytes sig = sign_stream(sm2, 25, &param, kesta_test::read_file(data), &rc);
    ASSERT_EQ(rc, 1);
    EXPECT_EQ(peer_verify(c, sig, data, signed_digest(c, data, id)), 0);
    EXPECT_NE(peer_verify(c, sig, data, signed_digest(c, data)), 0);
    // openssl's own SM2 signing with the same identity agrees on Z.
    std::string sig_file = dir() + "/sm2.sig";
    kesta_test::write_file(sig_file, sig);
    kesta_test::run_ok({"openssl", "dgst", "-sm3", "-sigopt", "distid:" + id, "-verify", keys().sm2.pub,
                        "-signature", sig_file, data});
}

TEST_F(SoftSigning, WrongKeyTypesAndUnknownNumbersAreRefused)
{
    const kesta_pki_pss_param pss{3, 32, 0x4000};
    const struct {
        KESTA_PKI_KEYPAIR keypair;
        int32_t number;
        const void *param;
    } refused[] = {
        {ec, 4, nullptr},       {sm2, 1, nullptr},   {rsa, 18, nullptr}, {dsa, 18, nullptr}, {rsa, 25, nullptr},
        {ec, 13, nullptr},      {rsa, 13, nullptr},  {ec, 22, &pss},     {rsa_pss, 4, nullptr}, {rsa_pss, 21, nullptr},
        {rsa, 0, nullptr},      {rsa, 34, nullptr},  {rsa, -1, nullptr}, {rsa, 22, nullptr},
    };
    Bytes digest(32, 1);
    for (const auto &r : refused) {
        SCOPED_TRACE("signature " + std::to_string(r.number));
        EXPECT_EQ(KestaPKICryptoNewSign(r.keypair, r.number, r.param), nullptr);
        int32_t rc = -1000;
        sign_hash(r.keypair, r.number, r.param, digest, &rc);
        EXPECT_EQ(rc, 0);
    }
    // An RSA key for PSS only signs PSS.
    int32_t rc = 0;
    Case c{22, "rsa", "sha256", Peer::kPss, pss};
    Bytes sig = sign_stream(rsa_pss, 22, &pss, kesta_test::read_file(data), &rc);
    ASSERT_EQ(rc, 1);
    EXPECT_EQ(peer_verify(c, sig, data, signed_digest(c, data)), 0);
}

TEST_F(SoftSigning, DigestsOfTheWrongLengthAreRefused)
{
    const kesta_pki_pss_param pss{3, 32, 0x4000};
    const struct {
        KESTA_PKI_KEYPAIR keypair;
        int32_t number;
        const void *param;
        size_t length;
    } wrong[] = {{rsa, 4, nullptr, 20},  {rsa, 1, nullptr, 20},  {rsa, 21, nullptr, 35}, {rsa, 22, &pss, 20},
                 {rsa, 31, nullptr, 20}, {ec, 18, nullptr, 33},  {ec, 16, nullptr, 0},   {sm2, 25, nullptr, 31},
                 {dsa, 15, nullptr, 20}, {sm2, 33, nullptr, 64}, {rsa, 10, nullptr, 0}};
    for (const auto &w : wrong) {
        SCOPED_TRACE("signature " + std::to_string(w.number) + " digest " + std::to_string(w.length));
        int32_t rc = -1000;
        sign_hash(w.keypair, w.number, w.param, Bytes(w.length, 7), &rc);
        EXPECT_EQ(rc, 0);
    }
}

TEST_F(SoftSigning, BadParametersAndArguments)
{
    // PSS records: SM3 has no hash code, a selector must be 1-5, a salt not negative.
    const kesta_pki_pss_param sm3{3, 32, 0x7000}, bad_mgf{6, 32, 0x4000}, negative_salt{3, -1, 0x4000},
        huge_salt{3, 300, 0x4000};
    EXPECT_EQ(KestaPKICryptoNewSign(rsa, 22, &sm3), nullptr);
    Bytes digest(32, 3);
    int32_t rc = 0;
    sign_hash(rsa, 22, &sm3, digest, &rc);
    EXPECT_EQ(rc, 0);
    for (const kesta_pki_pss_param *p : {&bad_mgf, &negative_salt, &huge_salt}) {
        sign_stream(rsa, 22, p, Bytes(10, 1), &rc);
        EXPECT_EQ(rc, 0);
        sign_hash(rsa, 22, p, digest, &rc);
        EXPECT_EQ(rc, 0);
    }
    // SM2 identities: at most 65535 bits, bytes unless empty.
    const unsigned char byte = 'a';
    const kesta_pki_sm2_param too_long{&byte, 65536}, negative{&byte, -8}, missing{nullptr, 8}, empty{nullptr, 0};
    for (const kesta_pki_sm2_param *p : {&too_long, &negative, &missing}) {
        EXPECT_EQ(KestaPKICryptoNewSign(sm2, 25, p), nullptr);
        EXPECT_EQ(KestaPKICryptoNewSign(sm2, 33, p), nullptr);
    }
    KESTA_PKI_SIGN ok = KestaPKICryptoNewSign(sm2, 25, &empty);
    EXPECT_NE(ok, nullptr);

    // Argument checks of the streaming and one-shot calls.
    unsigned char *sig = nullptr;
    int32_t length = 0;
    EXPECT_EQ(KestaPKICryptoSignUpdate(nullptr, digest.data(), 1), -2);
    EXPECT_EQ(KestaPKICryptoSignUpdate(ok, digest.data(), -1), -1);
    EXPECT_EQ(KestaPKICryptoSignUpdate(ok, nullptr, 0), 1);
    EXPECT_EQ(KestaPKICryptoSignUpdate(ok, nullptr, 1), -1);
    EXPECT_EQ(KestaPKICryptoSignFinal(nullptr, &sig, &length), -2);
    EXPECT_EQ(KestaPKICryptoSignFinal(ok, nullptr, &length), -1);
    EXPECT_EQ(KestaPKICryptoSignFinal(ok, &sig, nullptr), -1);
    EXPECT_EQ(KestaPKICryptoFreeSign(ok), 1);
    EXPECT_EQ(KestaPKICryptoFreeSign(nullptr), 1);
    EXPECT_EQ(KestaPKICryptoNewSign(nullptr, 4, nullptr), nullptr);
    EXPECT_EQ(KestaPKICryptoSignHash(nullptr, 4, nullptr, digest.data(), 32, &sig, &length), -2);
    EXPECT_EQ(KestaPKICryptoSignHash(rsa, 4, nullptr, digest.data(), 32, nullptr, &length), -1);
    EXPECT_EQ(KestaPKICryptoSignHash(rsa, 4, nullptr, digest.data(), 32, &sig, nullptr), -1);
    EXPECT_EQ(KestaPKICryptoSignHash(rsa, 4, nullptr, digest.data(), -1, &sig, &length), -1);
    EXPECT_EQ(KestaPKICryptoSignHash(rsa, 4, nullptr, nullptr, 32, &sig, &length), -1);
}

TEST(KeyProviderSigning, PermissionAndProviderIds)
{
    // A provider key pair whose permitted operations lack signing, and one
    // with signing that asks for numbers without a provider id.
    kesta_pki_keypair decrypt_only{};
    decrypt_only.kind = KESTA_PKI_KEYPAIR_PROVIDER;
    decrypt_only.permitted = KESTA_PKI_KEYOP_DECRYPT;
    decrypt_only.references = 1;
    kesta_pki_keypair signer = decrypt_only;
    signer.permitted = KESTA_PKI_KEYOP_SIGN;
    Bytes digest(32, 0);
    unsigned char *sig = nullptr;
    int32_t length = 0;
    EXPECT_EQ(KestaPKICryptoNewSign(&decrypt_only, 4, nullptr), nullptr);
    EXPECT_EQ(KestaPKICryptoSignHash(&decrypt_only, 4, nullptr, digest.data(), 32, &sig, &length), -2);
    const kesta_pki_pss_param md5_pss{1, 16, 0x1000};
    for (int32_t number : {23, 24, 25, 31, 32, 33}) {
        EXPECT_EQ(KestaPKICryptoNewSign(&signer, number, nullptr), nullptr) << number;
        EXPECT_EQ(KestaPKICryptoSignHash(&signer, number, nullptr, digest.data(), 32, &sig, &length), 0) << number;
    }
    EXPECT_EQ(KestaPKICryptoNewSign(&signer, 22, &md5_pss), nullptr);
    EXPECT_EQ(KestaPKICryptoSignHash(&signer, 22, &md5_pss, digest.data(), 16, &sig, &length), 0);
}

// --- The scripted token -----------------------------------------------------------

class TokenSigning : public ::testing::Test {
protected:
    void SetUp() override
    {
        devtest::Prompter::get().reset();
        driver = devtest::copy_driver("full", "signer");
        devtest::write_registry({devtest::entry("Signer", driver, "OTHER", 40)});
        s = devtest::script("full", {"S1"});
        devtest::add_keypair(s, 0, 2, "rsa", 1, 2048);
        devtest::add_keypair(s, 0, 2, "ec", 4, 256);
        use_key(keys().rsa);
        device = devtest::open_device(40, "S1");
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(KestaPKICryptoFindKeypair(device, 2, "rsa", &rsa), 1);
        ASSERT_EQ(KestaPKICryptoFindKeypair(device, 2, "ec", &ec), 1);
    }
    void TearDown() override
    {
        KestaPKICryptoFreeKeypair(rsa);
        KestaPKICryptoFreeKeypair(ec);
        KestaPKICryptoFreeDevice(device);
        devtest::remove_registry();
    }
    void use_key(const PeerKey &key)
    {
        ASSERT_LE(key.pkcs8.size(), sizeof s->sign_key);
        std::memcpy(s->sign_key, key.pkcs8.data(), key.pkcs8.size());
        s->sign_key_length = int32_t(key.pkcs8.size());
    }
    void offer(std::initializer_list<int32_t> ids)
    {
        std::memset(s->sign_ids, 0, sizeof s->sign_ids);
        int i = 0;
        for (int32_t id : ids) s->sign_ids[i++] = id;
    }
    std::string driver;
    kesta_td_state *s = nullptr;
    KESTA_PKI_DEVICE device = nullptr;
    KESTA_PKI_KEYPAIR rsa = nullptr, ec = nullptr;
};

TEST_F(TokenSigning, RawRsaTokenGetsTheSameBlockAsAPkcs1Token)
{
    Bytes message(1000, 'm');
    int32_t rc = 0;
    offer({256});
    Bytes by_token = sign_stream(rsa, 4, nullptr, message, &rc);
    ASSERT_EQ(rc, 1);
    EXPECT_EQ(s->last_sign_id, 256);
    EXPECT_EQ(s->last_sign_length, 51);  // the DigestInfo of SHA-256
    offer({768});
    Bytes by_library = sign_stream(rsa, 4, nullptr, message, &rc);
    ASSERT_EQ(rc, 1);
    EXPECT_EQ(s->last_sign_id, 768);
    EXPECT_EQ(s->last_sign_length, 256);
    EXPECT_EQ(s->last_sign_data[0], 0x00);
    EXPECT_EQ(s->last_sign_data[1], 0x01);
    EXPECT_EQ(by_library, by_token);
    // Bare digests and MD5+SHA-1 go to 256 as they are.
    offer({256});
    sign_stream(rsa, 21, nullptr, message, &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(s->last_sign_length, 36);
    // Neither scheme: no context, and the one-shot call gives 0 without signing.
    offer({1024});
    s->sign_calls = 0;
    EXPECT_EQ(KestaPKICryptoNewSign(rsa, 4, nullptr), nullptr);
    sign_hash(rsa, 4, nullptr, Bytes(32, 1), &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(s->sign_calls, 0);
}

TEST_F(TokenSigning, PssGoesToTheTokenWithTheCallersRecordOrIsEncodedForRawRsa)
{
    const kesta_pki_pss_param pss{3, 20, 0x4000};
    Case c{22, "rsa", "sha256", Peer::kPss, pss};
    std::string file = dir() + "/token-data.bin";
    kesta_test::write_file(file, std::string(777, 'p'));
    for (int32_t device_id : {512, 768}) {
        SCOPED_TRACE(device_id);
        offer({device_id});
        int32_t rc = 0;
        Bytes sig = sign_stream(rsa, 22, &pss, kesta_test::read_file(file), &rc);
        ASSERT_EQ(rc, 1);
        EXPECT_EQ(s->last_sign_id, device_id);
        if (device_id == 512) {
            EXPECT_EQ(s->last_sign_param[0], 3);
            EXPECT_EQ(s->last_sign_param[1], 20);
            EXPECT_EQ(s->last_sign_param[2], 0x4000);
            EXPECT_EQ(s->last_sign_length, 32);
        } else {
            EXPECT_EQ(s->last_sign_param_null, 1);
            EXPECT_EQ(s->last_sign_length, 256);
        }
        EXPECT_EQ(peer_verify(c, sig, file, peer_digest("sha256", file)), 0);
    }
}

TEST_F(TokenSigning, EcdsaAndSm2HandTheDigestToTheToken)
{
    use_key(keys().ec);
    offer({2048});
    Case c{18, "ec", "sha256", Peer::kDgst, {}};
    std::string file = dir() + "/token-ec.bin";
    kesta_test::write_file(file, std::string(100, 'e'));
    int32_t rc = 0;
    Bytes sig = sign_stream(ec, 18, nullptr, kesta_test::read_file(file), &rc);
    ASSERT_EQ(rc, 1);
    EXPECT_EQ(s->last_sign_id, 2048);
    EXPECT_EQ(s->last_sign_length, 32);
    EXPECT_EQ(peer_verify(c, sig, file, {}), 0);
    // SM2 without Z on a token that signs 4096.
    use_key(keys().sm2);
    offer({4096});
    Case n{33, "sm2", "sm3", Peer::kRawDigest, {}};
    sig = sign_stream(ec, 33, nullptr, kesta_test::read_file(file), &rc);
    ASSERT_EQ(rc, 1);
    EXPECT_EQ(s->last_sign_id, 4096);
    EXPECT_EQ(peer_verify(n, sig, file, peer_digest("sm3", file)), 0);
    // The token does not do ECDSA: no context.
    EXPECT_EQ(KestaPKICryptoNewSign(ec, 18, nullptr), nullptr);
}

TEST_F(TokenSigning, NotLoggedInMeansOnePromptAndOneRetry)
{
    offer({256});
    s->tokens[0].not_logged_in = 1;
    int32_t rc = 0;
    Bytes sig = sign_hash(rsa, 10, nullptr, Bytes(32, 9), &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_FALSE(sig.empty());
    EXPECT_EQ(devtest::Prompter::get().calls, 1);
    EXPECT_EQ(s->sign_calls, 3);  // -8, the length, the signature

    // A -8 on the signature call itself also gets one log-in.
    devtest::Prompter::get().reset();
    s->sign_calls = 0;
    s->sign_fail_call = 2;
    s->sign_fail_result = -8;
    KESTA_PKI_SIGN sign = KestaPKICryptoNewSign(rsa, 4, nullptr);
    ASSERT_NE(sign, nullptr);
    ASSERT_EQ(KestaPKICryptoSignUpdate(sign, sig.data(), int32_t(sig.size())), 1);
    unsigned char *out = nullptr;
    int32_t length = 0;
    EXPECT_EQ(KestaPKICryptoSignFinal(sign, &out, &length), 1);
    EXPECT_EQ(length, 256);
    KestaPKICryptoFreeMemory(out);
    KestaPKICryptoFreeSign(sign);
    EXPECT_EQ(devtest::Prompter::get().calls, 1);
    EXPECT_EQ(s->sign_calls, 3);

    // Other answers of the token pass through, with no log-in.
    devtest::Prompter::get().reset();
    s->sign_calls = 0;
    s->sign_fail_call = 2;
    s->sign_fail_result = -4;
    EXPECT_EQ(KestaPKICryptoSignHash(rsa, 10, nullptr, sig.data(), 32, &out, &length), -4);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(devtest::Prompter::get().calls, 0);
    s->sign_fail_call = 0;

    // A user who cancels gets -18 and no buffer; a failed log-in gives -8.
    for (auto answer : {devtest::Prompter::kCancel, devtest::Prompter::kFail}) {
        devtest::Prompter::get().reset();
        devtest::Prompter::get().answer = answer;
        s->tokens[0].not_logged_in = 1;
        s->sign_calls = 0;
        unsigned char *none = reinterpret_cast<unsigned char *>(1);
        EXPECT_EQ(KestaPKICryptoSignHash(rsa, 10, nullptr, sig.data(), 32, &none, &length),
                  answer == devtest::Prompter::kCancel ? -18 : -8);
        EXPECT_EQ(none, nullptr);
        EXPECT_EQ(devtest::Prompter::get().calls, 1);
        EXPECT_EQ(s->sign_calls, 1);
    }
}

}  // namespace
