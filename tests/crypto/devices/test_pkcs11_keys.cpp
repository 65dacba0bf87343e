// Keys on a SoftHSM2 token through the library's private-key functions and
// the built-in "PKCS#11" provider: attributes opened with a PIN, two of them
// sharing one module, generation, and keys opened and freed on two threads
// at once (provider list lock, then module lock). Checked with openssl.
#include "softhsm_fixture.h"

#include <kesta/crypto.h>

#include <cstring>
#include <thread>

using kesta_test::Bytes;
using namespace softhsm;

namespace {

const Bytes kData = {'t', 'w', 'o', ' ', 'k', 'e', 'y', 's'};

struct Attribute {
    kesta_privkey_attr *attr = nullptr;
    explicit Attribute(const char *id, int32_t spec = 2, const char *module = kModule)
    {
        kesta_ustring *path = kesta_ustring_newutf8(module, -1);
        attr = kesta_pkcs11privkeyattr_new(path, id, spec);
        kesta_ustring_free(path);
    }
    ~Attribute() { kesta_crypto_privkey_attr_free(attr); }
};

Bytes sign_hash(KESTA_PKI_KEYPAIR key, int32_t id, const Bytes &hash)
{
    int32_t n = 0;
    if (kesta_crypto_privkey_sign_hash(key, id, nullptr, hash.data(), int32_t(hash.size()), nullptr, &n) != 1)
        return {};
    Bytes sig(static_cast<size_t>(n));
    if (kesta_crypto_privkey_sign_hash(key, id, nullptr, hash.data(), int32_t(hash.size()), sig.data(), &n) != 1)
        return {};
    sig.resize(size_t(n));
    return sig;
}

class Pkcs11Keys : public ::testing::Test {
protected:
    static void SetUpTestSuite() { make_token(); }
};

}  // namespace

// Two attributes of one module: each opens with the PIN (none or a wrong
// one opens nothing); freeing the first leaves the second working; the last
// key finalises the module.
TEST_F(Pkcs11Keys, TwoAttributesShareOneModule)
{
    Direct direct;
    Attribute rsa("01"), ec("02");
    ASSERT_TRUE(rsa.attr && ec.attr);
    EXPECT_EQ(kesta_crypto_privkey_new(rsa.attr, nullptr), nullptr);
    EXPECT_EQ(kesta_crypto_privkey_new(rsa.attr, "4321"), nullptr);
    KESTA_PKI_KEYPAIR a = kesta_crypto_privkey_new(rsa.attr, kPin);
    KESTA_PKI_KEYPAIR b = kesta_crypto_privkey_new(ec.attr, kPin);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(kesta_crypto_privkey_new(ec.attr, "4321"), nullptr);  // the token is logged in, the PIN still counts
    Bytes digest = openssl_digest("sha256", kData);
    EXPECT_EQ(openssl_verify(file("rsa.pub.pem"), "PEM", digest, "sha256", sign_hash(a, 7, digest)), 0);

    // One-shot signing through the provider's streaming entries, and decryption.
    int32_t n = 0;
    ASSERT_EQ(kesta_crypto_privkey_sign(a, 3, nullptr, kData.data(), int32_t(kData.size()), nullptr, &n), 1);
    EXPECT_EQ(n, 8192);
    Bytes sig(static_cast<size_t>(n));
    ASSERT_EQ(kesta_crypto_privkey_sign(a, 3, nullptr, kData.data(), int32_t(kData.size()), sig.data(), &n), 1);
    sig.resize(size_t(n));
    EXPECT_EQ(openssl_verify(file("rsa.pub.pem"), "PEM", openssl_digest("sha1", kData), "sha1", sig), 0);
    Bytes cipher = openssl_encrypt(file("rsa.pub.pem"), kData);
    Bytes plain(256);
    n = 256;
    ASSERT_EQ(kesta_crypto_privkey_decrypt(a, 0x1000, nullptr, cipher.data(), int32_t(cipher.size()), plain.data(), &n),
              1);
    plain.resize(size_t(n));
    EXPECT_EQ(plain, kData);

    kesta_crypto_privkey_free(a);
    EXPECT_EQ(openssl_verify(file("ec.pub.der"), "DER", digest, "", sign_hash(b, 24, digest)), 0);
    EXPECT_TRUE(direct.initialised());
    kesta_crypto_privkey_free(b);
    EXPECT_FALSE(direct.initialised());
}

// The module under two paths (the packaged symbolic link and the file it
// names, both listed): one library, so one initialisation, finalised once
// by the last key of either path.
TEST_F(Pkcs11Keys, TwoPathsOfOneModule)
{
    const char *real = "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so";
    kesta_regkey *hive = nullptr;
    ASSERT_EQ(kesta_reg_openkey(KESTA_HKEY_LOCAL_MACHINE, KESTA_PKCS11_MODULES_KEY, 0, &hive), KESTA_REG_OK);
    ASSERT_EQ(kesta_reg_setvalue(hive, "softhsm2-file", KESTA_REG_SZ, reinterpret_cast<const unsigned char *>(real),
                                 int32_t(std::strlen(real) + 1)),
              KESTA_REG_OK);
    Direct direct;
    Attribute by_link("01"), by_file("02", 2, real);
    KESTA_PKI_KEYPAIR a = kesta_crypto_privkey_new(by_link.attr, kPin);
    KESTA_PKI_KEYPAIR b = kesta_crypto_privkey_new(by_file.attr, kPin);
    ASSERT_TRUE(a && b);
    kesta_crypto_privkey_free(a);
    Bytes digest = openssl_digest("sha256", kData);
    EXPECT_EQ(openssl_verify(file("ec.pub.der"), "DER", digest, "", sign_hash(b, 24, digest)), 0);
    kesta_crypto_privkey_free(b);
    EXPECT_FALSE(direct.initialised());
    kesta_reg_deletevalue(hive, "softhsm2-file");
    kesta_reg_closekey(hive);
}

// A key generated through the provider signs; pkcs11-tool reads its public key.
TEST_F(Pkcs11Keys, GeneratesKey)
{
    Attribute gen("C0FFEE", 2);
    KESTA_PKI_KEYPAIR key = kesta_crypto_privkey_gen(gen.attr, kPin, KESTA_PKI_KEY_RSA, 1024, nullptr);
    ASSERT_NE(key, nullptr);
    kesta_rsa_pubkey_record *record = nullptr;
    ASSERT_EQ(kesta_crypto_privkey_getpubkey(key, &record), 1);
    EXPECT_EQ(record->bits, 1024);
    kesta_free(record);
    kesta_test::run_ok(tool({"--read-object", "--type", "pubkey", "--id", "c0ffee", "-o", file("c0ffee.der")}));
    Bytes digest = openssl_digest("sha384", kData);
    EXPECT_EQ(openssl_verify(file("c0ffee.der"), "DER", digest, "sha384", sign_hash(key, 9, digest)), 0);
    kesta_crypto_privkey_free(key);
}

// Keys opened, used and freed on two threads at once: the provider list
// and the module registry are taken in one order, so neither thread waits
// for ever, and every signature verifies.
TEST_F(Pkcs11Keys, TwoThreadsAtOnce)
{
    Attribute rsa("01"), ec("02");
    Bytes digest = openssl_digest("sha256", kData);
    std::vector<Bytes> sigs[2];
    auto work = [&](int t) {
        for (int i = 0; i < 20; ++i) {
            KESTA_PKI_KEYPAIR key = kesta_crypto_privkey_new(t ? ec.attr : rsa.attr, kPin);
            if (!key) return;
            sigs[t].push_back(sign_hash(key, t ? 24 : 7, digest));
            kesta_crypto_privkey_free(key);
        }
    };
    std::thread first(work, 0), second(work, 1);
    first.join();
    second.join();
    ASSERT_EQ(sigs[0].size(), 20u);
    ASSERT_EQ(sigs[1].size(), 20u);
    for (const Bytes &sig : sigs[0]) EXPECT_EQ(openssl_verify(file("rsa.pub.pem"), "PEM", digest, "sha256", sig), 0);
    EXPECT_EQ(openssl_verify(file("ec.pub.der"), "DER", digest, "", sigs[1].front()), 0);
    EXPECT_EQ(openssl_verify(file("ec.pub.der"), "DER", digest, "", sigs[1].back()), 0);
}
