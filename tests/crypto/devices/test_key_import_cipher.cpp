// Ciphers opened on a session key wrapped for a token's RSA key pair: the
// openssl tool wraps the key (PKCS #1 v1.5) and encrypts the data; the
// scripted driver unwraps with libcrypto. Where the token can decrypt, the
// key is unwrapped into memory; where it can only unwrap into its own
// cipher, the key stays there, and the library chains CBC over the token's
// ECB cipher when the device entry permits it. (The driver's SM1 is AES-128
// and its SSF33 SM4, see test_driver.h.)
#include "login_fixture.h"

#include <kesta/crypto.h>

using namespace devtest;
using kesta_test::Bytes;

namespace {

constexpr int32_t kAesCbc = 0x2800000, kSm4Cbc = 0x4C00000, kSm1Cbc = 0x4000000;
constexpr int32_t kPkcs1 = 16;

const Bytes kSessionKey = kesta_test::from_hex("000102030405060708090a0b0c0d0e0f");
const Bytes kIv = kesta_test::from_hex("f0e0d0c0b0a090807060504030201000");

std::string str(const Bytes &b) { return std::string(b.begin(), b.end()); }
Bytes from_str(const std::string &s) { return Bytes(s.begin(), s.end()); }

// One RSA key for the whole program: DER RSAPrivateKey, and the session key
// wrapped for it by the openssl tool.
struct RsaKey {
    Bytes der;
    Bytes wrapped;
};

const RsaKey &rsa_key()
{
    static RsaKey key = [] {
        RsaKey k;
        std::string dir = kesta_test::temp_dir();
        std::string pem = dir + "/unwrap_key.pem", pub = dir + "/unwrap_pub.pem", der = dir + "/unwrap_key.der";
        kesta_test::run_ok({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", pem});
        kesta_test::run_ok({"openssl", "rsa", "-in", pem, "-traditional", "-outform", "DER", "-out", der});
        kesta_test::run_ok({"openssl", "pkey", "-in", pem, "-pubout", "-out", pub});
        k.der = kesta_test::read_file(der);
        k.wrapped = from_str(kesta_test::run_ok(
            {"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", pub, "-pkeyopt", "rsa_padding_mode:pkcs1"},
            str(kSessionKey)));
        return k;
    }();
    return key;
}

// The data and its encryption by openssl enc under the session key.
struct Sample {
    Bytes plain = Bytes(37, 0x42);
    Bytes cipher;
};

Sample sample(const char *openssl_cipher)
{
    Sample s;
    s.cipher = from_str(kesta_test::run_ok({"openssl", "enc", openssl_cipher, "-K", kesta_test::to_hex(kSessionKey),
                                            "-iv", kesta_test::to_hex(kIv)},
                                           str(s.plain)));
    return s;
}

Bytes decrypt(KESTA_PKI_CIPHER c, const Bytes &in)
{
    EXPECT_EQ(KestaPKICryptoCipherSetPadding(c, 2), 1);
    Bytes result;
    unsigned char *out = nullptr;
    int32_t n = 0;
    EXPECT_EQ(KestaPKICryptoCipherUpdate(c, in.data(), int32_t(in.size()), &out, &n), 1);
    result.assign(out, out + n);
    KestaPKICryptoFreeMemory(out);
    EXPECT_EQ(KestaPKICryptoCipherFinal(c, &out, &n), 1);
    result.insert(result.end(), out, out + n);
    KestaPKICryptoFreeMemory(out);
    return result;
}

class KeyImport : public ::testing::Test {
protected:
    // A token of this variant under type 7 with one RSA encryption key pair.
    KESTA_PKI_KEYPAIR token_keypair(const std::string &variant, std::vector<Value> values = {})
    {
        s = script(variant, {"K1"});
        const RsaKey &key = rsa_key();
        std::memcpy(s->rsa_key, key.der.data(), key.der.size());
        s->rsa_key_length = int32_t(key.der.size());
        s->keypairs[0] = kesta_td_keypair{1, 0, 1, 1, 1024, "enc", 0, {}, {}};
        write_registry({entry("tok", copy_driver(variant, "ki_" + variant), "COM", 7, values)});
        EXPECT_EQ(KestaPKICryptoFindDevice(7, "K1", 0, &device), 1);
        Prompter::get().reset();
        KestaPKICryptoSetVerifyPwdCallback(device, Prompter::callback);
        KESTA_PKI_KEYPAIR kp = KestaPKICryptoGetKeypair(device, 0);
        EXPECT_NE(kp, nullptr);
        return kp;
    }
    void TearDown() override
    {
        KestaPKICryptoFreeKeypair(keypair);
        KestaPKICryptoFreeDevice(device);
        if (s) {
            EXPECT_EQ(s->live_ciphers, 0);
        }
        remove_registry();
    }

    int32_t import(int32_t cipher_id, KESTA_PKI_CIPHER *out, int32_t id = kPkcs1)
    {
        const Bytes &w = rsa_key().wrapped;
        return KestaPKICryptoImportKeyAndNewCipher(keypair, id, nullptr, w.data(), int32_t(w.size()), 0, cipher_id,
                                                   kIv.data(), out);
    }

    kesta_td_state *s = nullptr;
    KESTA_PKI_DEVICE device = nullptr;
    KESTA_PKI_KEYPAIR keypair = nullptr;
};

// A token that decrypts: the key is unwrapped into memory, and the cipher
// runs on the token (also SM1, which it says it runs).
TEST_F(KeyImport, UnwrappedIntoMemory)
{
    keypair = token_keypair("full");
    for (auto [id, openssl] : {std::pair{kAesCbc, "-aes-128-cbc"}, std::pair{kSm1Cbc, "-aes-128-cbc"}}) {
        Sample x = sample(openssl);
        KESTA_PKI_CIPHER c = reinterpret_cast<KESTA_PKI_CIPHER>(1);
        ASSERT_EQ(import(id, &c), 1);
        EXPECT_EQ(s->last_cipher_id, id);
        EXPECT_EQ(KestaPKICryptoGetCipherAlgorithm(c), id);
        EXPECT_EQ(decrypt(c, x.cipher), x.plain);
        KestaPKICryptoFreeCipher(c);
    }
    EXPECT_EQ(s->import_calls, 0);
}

// A token without private-key decryption unwraps into its own cipher.
TEST_F(KeyImport, KeyStaysInTheToken)
{
    keypair = token_keypair("unwrapintoken");
    Sample x = sample("-aes-128-cbc");
    KESTA_PKI_CIPHER c = nullptr;
    ASSERT_EQ(import(kSm1Cbc, &c), 1);
    EXPECT_EQ(s->import_calls, 1);
    EXPECT_EQ(s->last_cipher_id, kSm1Cbc);
    EXPECT_EQ(decrypt(c, x.cipher), x.plain);
    KestaPKICryptoFreeCipher(c);

    // SM2 unwrapping without a parameter asks for SM3.
    EXPECT_EQ(import(kAesCbc, &c, 64), 0);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(s->last_import_hash, 0x7000);
}

// A token that unwraps only into ECB ciphers: with ECB2CBC the library chains
// CBC over the token's SM4-ECB; without it nothing can decrypt the key.
TEST_F(KeyImport, CbcOverTheTokensEcbCipher)
{
    keypair = token_keypair("ecbunwrap", {dword("ECB2CBC", 1)});
    Sample x = sample("-sm4-cbc");
    KESTA_PKI_CIPHER c = nullptr;
    ASSERT_EQ(import(kSm4Cbc, &c), 1);
    EXPECT_EQ(s->last_cipher_id, 0x4800000);  // SM4-ECB
    EXPECT_EQ(s->last_cipher_encrypt, 0);
    EXPECT_EQ(KestaPKICryptoGetCipherAlgorithm(c), kSm4Cbc);
    EXPECT_EQ(decrypt(c, x.cipher), x.plain);
    KestaPKICryptoFreeCipher(c);
    KestaPKICryptoFreeKeypair(keypair);
    KestaPKICryptoFreeDevice(device);

    keypair = token_keypair("ecbunwrap");
    EXPECT_EQ(import(kSm4Cbc, &c), -10);  // the token cannot decrypt the key into memory either
    EXPECT_EQ(c, nullptr);
}

// The token's -8 leads to one log-in with the decryption prompt.
TEST_F(KeyImport, LogInOnce)
{
    keypair = token_keypair("unwrapintoken", {dword("mustLogin", 1)});
    s->tokens[0].must_login = 1;
    KESTA_PKI_CIPHER c = nullptr;
    Prompter::get().answer = Prompter::kCancel;
    EXPECT_EQ(import(kSm1Cbc, &c), -18);
    Prompter::get().answer = Prompter::kEnterPin;
    Prompter::get().pin = "9999";
    EXPECT_EQ(import(kSm1Cbc, &c), -8);
    EXPECT_EQ(c, nullptr);
    Prompter::get().pin = "1234";
    const int calls = Prompter::get().calls;
    ASSERT_EQ(import(kSm1Cbc, &c), 1);
    EXPECT_EQ(Prompter::get().calls, calls + 1);
    KestaPKICryptoFreeCipher(c);
}

TEST_F(KeyImport, Arguments)
{
    keypair = token_keypair("full");
    const Bytes &w = rsa_key().wrapped;
    KESTA_PKI_CIPHER c = reinterpret_cast<KESTA_PKI_CIPHER>(1);
    EXPECT_EQ(KestaPKICryptoImportKeyAndNewCipher(nullptr, kPkcs1, nullptr, w.data(), int32_t(w.size()), 0, kAesCbc,
                                                  kIv.data(), &c),
              -2);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(KestaPKICryptoImportKeyAndNewCipher(keypair, kPkcs1, nullptr, nullptr, 5, 0, kAesCbc, kIv.data(), &c), -1);
    EXPECT_EQ(KestaPKICryptoImportKeyAndNewCipher(keypair, kPkcs1, nullptr, w.data(), 0, 0, kAesCbc, kIv.data(), &c), -1);
    EXPECT_EQ(KestaPKICryptoImportKeyAndNewCipher(keypair, kPkcs1, nullptr, w.data(), int32_t(w.size()), 0, kAesCbc,
                                                  kIv.data(), nullptr),
              -1);
    EXPECT_EQ(import(0, &c), 0);
    EXPECT_EQ(s->pk_calls, 0);  // nothing was unwrapped
}

}  // namespace
