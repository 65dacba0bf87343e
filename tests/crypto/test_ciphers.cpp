// The block and stream ciphers against published vectors (NIST CAVP, the
// SM4 examples of GB/T 32907, RFC 6229, RFC 2268) and against libcrypto.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "crypto/cipher_test_util.h"
#include "crypto/vector_file.h"

#include <openssl/des.h>
#include <openssl/rc2.h>

#include <filesystem>

using namespace kesta_test;

namespace {

struct KeyDeleter {
    const kesta_cipher_method *m;
    void operator()(void *k) const { m->free_key(k); }
};
using KeyPtr = std::unique_ptr<void, KeyDeleter>;

KeyPtr new_key(const kesta_cipher_method *m, const Bytes &key)
{
    return KeyPtr(m->new_key(key.data(), int32_t(key.size())), KeyDeleter{m});
}

std::vector<std::string> files(const std::string &dir, const std::string &prefix,
                               const std::string &suffix)
{
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(vectors_dir() + "/ciphers/" + dir)) {
        std::string name = e.path().filename().string();
        if (name.rfind(prefix, 0) == 0 && name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(e.path().string());
    }
    std::sort(out.begin(), out.end());
    EXPECT_FALSE(out.empty()) << dir << "/" << prefix;
    return out;
}

// Both directions of every record of a CAVP-style file, through a context.
void check_file(const kesta_cipher_method *m, const std::string &path, int32_t mode,
                Bytes (*key_of)(const VectorRecord &))
{
    for (const VectorRecord &r : read_vector_file(path)) {
        Bytes key = key_of(r), iv = r.bytes("IV");
        Bytes pt = r.bytes("PLAINTEXT"), ct = r.bytes("CIPHERTEXT");
        SCOPED_TRACE(path + ":" + std::to_string(r.line));
        EXPECT_EQ(to_hex(our_crypt(m, key, mode, KESTA_CIPHER_PAD_NONE, true, iv, pt)), to_hex(ct));
        EXPECT_EQ(to_hex(our_crypt(m, key, mode, KESTA_CIPHER_PAD_NONE, false, iv, ct)), to_hex(pt));
    }
}

Bytes plain_key(const VectorRecord &r) { return r.bytes("KEY"); }

// TDES files give one key (KEYs, all three equal) or KEY1..KEY3.
Bytes tdes_key(const VectorRecord &r)
{
    if (r.has("KEYs")) {
        Bytes k = r.bytes("KEYs");
        Bytes all = k;
        all.insert(all.end(), k.begin(), k.end());
        all.insert(all.end(), k.begin(), k.end());
        return all;
    }
    Bytes k = r.bytes("KEY1"), k2 = r.bytes("KEY2"), k3 = r.bytes("KEY3");
    k.insert(k.end(), k2.begin(), k2.end());
    k.insert(k.end(), k3.begin(), k3.end());
    return k;
}

TEST(Ciphers, PublishedVectorFilesInEveryMode)
{
    // AES: NIST CAVP KAT and MMT, RFC 3686 for CTR. Triple DES: the KAT files
    // (one key used three times) reach every S-box entry and permutation bit,
    // the MMT files use two- and three-key forms. SM4: the GB/T 32907 and
    // draft-ribose examples.
    struct Files {
        const kesta_cipher_method *(*table)();
        const char *dir, *prefix, *suffix;
        int32_t mode;
        Bytes (*key_of)(const VectorRecord &);
    };
    const Files table[] = {
        {kesta_crypto_aes_function, "AES/ECB", "ECB", ".rsp", KESTA_CIPHER_MODE_ECB, plain_key},
        {kesta_crypto_aes_function, "AES/CBC", "CBC", ".rsp", KESTA_CIPHER_MODE_CBC, plain_key},
        {kesta_crypto_aes_function, "AES/OFB", "OFB", ".rsp", KESTA_CIPHER_MODE_OFB, plain_key},
        {kesta_crypto_aes_function, "AES/CTR", "aes-", "-ctr.txt", KESTA_CIPHER_MODE_CTR, plain_key},
        {kesta_crypto_3des_function, "3DES/ECB", "TECB", ".rsp", KESTA_CIPHER_MODE_ECB, tdes_key},
        {kesta_crypto_3des_function, "3DES/CBC", "TCBC", ".rsp", KESTA_CIPHER_MODE_CBC, tdes_key},
        {kesta_crypto_3des_function, "3DES/OFB", "TOFB", ".rsp", KESTA_CIPHER_MODE_OFB, tdes_key},
        {kesta_crypto_sms4_function, "SM4", "draft-ribose-cfrg-sm4-10-ecb", ".txt", KESTA_CIPHER_MODE_ECB, plain_key},
        {kesta_crypto_sms4_function, "SM4", "draft-ribose-cfrg-sm4-10-cbc", ".txt", KESTA_CIPHER_MODE_CBC, plain_key},
        {kesta_crypto_sms4_function, "SM4", "draft-ribose-cfrg-sm4-10-ofb", ".txt", KESTA_CIPHER_MODE_OFB, plain_key},
        {kesta_crypto_sms4_function, "SM4", "draft-ribose-cfrg-sm4-10-ctr", ".txt", KESTA_CIPHER_MODE_CTR, plain_key},
    };
    for (const auto &t : table)
        for (const auto &f : files(t.dir, t.prefix, t.suffix)) {
            if (f.find("TCBCI") != std::string::npos || f.find("TOFBI") != std::string::npos)
                continue;  // interleaved variants: not a mode we offer
            check_file(t.table(), f, t.mode, t.key_of);
        }
}

TEST(Des, SingleKeyKnownAnswersMatchDesItself)
{
    // With one key three times, EDE is single DES: the same vectors hold for the DES table.
    for (const auto &f : files("3DES/ECB", "TECB", ".rsp")) {
        for (const VectorRecord &r : read_vector_file(f)) {
            if (!r.has("KEYs")) continue;
            SCOPED_TRACE(f + ":" + std::to_string(r.line));
            Bytes pt = r.bytes("PLAINTEXT"), ct = r.bytes("CIPHERTEXT");
            EXPECT_EQ(to_hex(our_crypt(kesta_crypto_des_function(), r.bytes("KEYs"),
                                       KESTA_CIPHER_MODE_ECB, KESTA_CIPHER_PAD_NONE, true, {}, pt)),
                      to_hex(ct));
        }
    }
}

TEST(Sm4, MillionEncryptionsOfGbT32907Example)
{
    // GB/T 32907-2016, example 2: the plaintext encrypted 1,000,000 times
    // with the same key.
    const kesta_cipher_method *m = kesta_crypto_sms4_function();
    Bytes key = from_hex("0123456789abcdeffedcba9876543210"), block = key;
    KeyPtr k = new_key(m, key);
    ASSERT_TRUE(k);
    for (int i = 0; i < 1000000; ++i) m->encrypt(k.get(), block.data(), 16, block.data());
    EXPECT_EQ(to_hex(block), "595298c7c6fd271f0402f804c33d3f66");
}

TEST(Rc4, Rfc6229KeystreamAtEveryOffset)
{
    const kesta_cipher_method *m = kesta_crypto_arc4_function();
    for (const auto &f : files("ARC4", "", ".txt")) {
        for (const VectorRecord &r : read_vector_file(f)) {
            SCOPED_TRACE(f + ":" + std::to_string(r.line));
            KeyPtr k = new_key(m, r.bytes("KEY"));
            ASSERT_TRUE(k);
            Bytes skip(size_t(r.number("OFFSET")));
            m->encrypt(k.get(), skip.data(), int32_t(skip.size()), skip.data());
            Bytes pt = r.bytes("PLAINTEXT"), out(pt.size());
            m->encrypt(k.get(), pt.data(), int32_t(pt.size()), out.data());
            EXPECT_EQ(to_hex(out), to_hex(r.bytes("CIPHERTEXT")));
        }
    }
}

TEST(Rc2, Rfc2268TestVectorsWithEffectiveBits)
{
    struct Case {
        int bits;
        const char *key, *plain, *cipher;
    };
    const Case cases[] = {
        {63, "0000000000000000", "0000000000000000", "ebb773f993278eff"},
        {64, "ffffffffffffffff", "ffffffffffffffff", "278b27e42e2f0d49"},
        {64, "3000000000000000", "1000000000000001", "30649edf9be7d2c2"},
        {64, "88", "0000000000000000", "61a8a244adacccf0"},
        {64, "88bca90e90875a", "0000000000000000", "6ccf4308974c267f"},
        {64, "88bca90e90875a7f0f79c384627bafb2", "0000000000000000", "1a807d272bbe5db1"},
        {128, "88bca90e90875a7f0f79c384627bafb2", "0000000000000000", "2269552ab0f85ca6"},
        {129, "88bca90e90875a7f0f79c384627bafb216f80a6f85920584c42fceb0be255daf1e",
         "0000000000000000", "5b78d3a43dfff1f1"},
    };
    const kesta_cipher_method *m = kesta_crypto_rc2_function();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        KeyPtr k = new_key(m, from_hex(c.key));
        ASSERT_TRUE(k);
        ASSERT_EQ(m->set_effective_bits(k.get(), c.bits), 1);
        Bytes pt = from_hex(c.plain), out(8), back(8);
        m->encrypt(k.get(), pt.data(), 8, out.data());
        EXPECT_EQ(to_hex(out), c.cipher);
        m->decrypt(k.get(), out.data(), 8, back.data());
        EXPECT_EQ(back, pt);
    }
}

TEST(Rc2, MatchesLibcryptoForRandomKeysAndEffectiveLengths)
{
    const kesta_cipher_method *m = kesta_crypto_rc2_function();
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        size_t key_len = 1 + seed % 128;
        int bits = seed % 3 == 0 ? int(8 * key_len) : int(1 + (seed * 37) % 1024);
        Bytes key = random_bytes(key_len, seed), pt = random_bytes(64, seed + 1000);
        RC2_KEY ref;
        RC2_set_key(&ref, int(key_len), key.data(), bits);
        Bytes expect(64), out(64);
        for (int i = 0; i < 64; i += 8) RC2_ecb_encrypt(pt.data() + i, expect.data() + i, &ref, RC2_ENCRYPT);
        KeyPtr k = new_key(m, key);
        ASSERT_TRUE(k);
        ASSERT_EQ(m->set_effective_bits(k.get(), bits), 1);
        m->encrypt(k.get(), pt.data(), 64, out.data());
        EXPECT_EQ(to_hex(out), to_hex(expect)) << "key length " << key_len << ", bits " << bits;
    }
}

TEST(Ciphers, AgreeWithLibcryptoOnRandomMultiblockInput)
{
    struct Case {
        const kesta_cipher_method *(*table)();
        const char *evp_ecb, *evp_cbc;
        size_t key_length;
    };
    const Case cases[] = {
        {kesta_crypto_aes_function, "AES-128-ECB", "AES-128-CBC", 16},
        {kesta_crypto_aes_function, "AES-192-ECB", "AES-192-CBC", 24},
        {kesta_crypto_aes_function, "AES-256-ECB", "AES-256-CBC", 32},
        {kesta_crypto_des_function, "DES-ECB", "DES-CBC", 8},
        {kesta_crypto_3des_function, "DES-EDE-ECB", "DES-EDE-CBC", 16},
        {kesta_crypto_3des_function, "DES-EDE3-ECB", "DES-EDE3-CBC", 24},
        {kesta_crypto_rc2_function, "RC2-ECB", "RC2-CBC", 16},
        {kesta_crypto_sms4_function, "SM4-ECB", "SM4-CBC", 16},
    };
    for (const Case &c : cases) {
        for (uint32_t seed = 0; seed < 8; ++seed) {
            SCOPED_TRACE(std::string(c.evp_ecb) + " seed " + std::to_string(seed));
            const kesta_cipher_method *m = c.table();
            Bytes key = random_bytes(c.key_length, seed + 7), pt = random_bytes(256, seed + 99);
            Bytes iv = random_bytes(size_t(m->block_bits(nullptr) / 8), seed + 5);
            EXPECT_EQ(to_hex(our_crypt(m, key, KESTA_CIPHER_MODE_ECB, KESTA_CIPHER_PAD_NONE, true, {}, pt)),
                      to_hex(evp_crypt(c.evp_ecb, key, {}, pt, true, false)));
            EXPECT_EQ(to_hex(our_crypt(m, key, KESTA_CIPHER_MODE_CBC, KESTA_CIPHER_PAD_BLOCK, true, iv, pt)),
                      to_hex(evp_crypt(c.evp_cbc, key, iv, pt, true, true)));
        }
    }
    for (uint32_t seed = 0; seed < 8; ++seed) {
        Bytes key = random_bytes(1 + seed * 30, seed), pt = random_bytes(1000, seed + 3);
        EXPECT_EQ(to_hex(our_crypt(kesta_crypto_arc4_function(), key, KESTA_CIPHER_MODE_ECB,
                                   KESTA_CIPHER_PAD_NONE, true, {}, pt)),
                  to_hex(evp_crypt("RC4", key, {}, pt, true, false)));
    }
}

TEST(Des, WeakKeyListParityAndNormalisation)
{
    const kesta_cipher_method *m = kesta_crypto_des_function();
    const char *weak[] = {"0101010101010101", "1F1F1F1F0E0E0E0E", "E0E0E0E0F1F1F1F1",
                          "FEFEFEFEFEFEFEFE", "01FE01FE01FE01FE", "E0FEFEE0F1FEFEF1",
                          "1F01E0FE0E01F1FE", "E0E0FEFEF1F1FEFE"};
    for (const char *hex : weak) {
        Bytes key = from_hex(hex);
        EXPECT_EQ(m->is_weak(new_key(m, key).get()), 1) << hex;
        for (auto &b : key) b ^= 1;  // the same key with every parity bit flipped
        EXPECT_EQ(m->is_weak(new_key(m, key).get()), 1) << hex << " without parity";
    }
    EXPECT_EQ(m->is_weak(new_key(m, Bytes(8, 0)).get()), 1);  // normalises to 0101...01
    EXPECT_EQ(m->is_weak(new_key(m, from_hex("133457799BBCDFF1")).get()), 0);
    EXPECT_EQ(m->is_weak(nullptr), -1);

    // Every weak and semi-weak key libcrypto knows is on our list.
    for (uint32_t seed = 0; seed < 2000; ++seed) {
        Bytes key = random_bytes(8, seed);
        kesta_crypto_des_normkey(key.data(), 8);
        DES_cblock cb;
        std::memcpy(cb, key.data(), 8);
        if (DES_is_weak_key(&cb)) {
            EXPECT_EQ(m->is_weak(new_key(m, key).get()), 1);
        }
    }

    Bytes key = from_hex("000102030405060708090a0b0c0d0e0f1011121314151617");
    EXPECT_EQ(kesta_crypto_des_normkey(key.data(), 24), 1);
    for (unsigned char b : key) EXPECT_EQ(__builtin_popcount(b) % 2, 1);
    EXPECT_EQ(to_hex(Bytes(key.begin(), key.begin() + 4)), "01010202");
    EXPECT_EQ(kesta_crypto_des_normkey(key.data(), 12), 0);
    EXPECT_EQ(kesta_crypto_des_normkey(nullptr, 16), 1);
}

TEST(TripleDes, WeakKeyRules)
{
    const kesta_cipher_method *m = kesta_crypto_3des_function();
    const std::string k1 = "0123456789abcdef", k2 = "23456789abcdef01", k3 = "456789abcdef0123";
    struct Case {
        std::string key;
        int weak;
    };
    const Case cases[] = {
        {k1 + k2 + k3, 0},
        {k1 + k2 + k1, 0},                   // K1 = K3 alone is not weak
        {k1 + k1, 1},                        // two equal halves
        {k1 + k2 + k2, 1},                   // K2 = K3
        {k1 + "0123456789abcdee" + k3, 1},   // K2 = K1 up to parity
        {k1 + "0101010101010101" + k3, 1},   // a weak DES part
    };
    for (const Case &c : cases) EXPECT_EQ(m->is_weak(new_key(m, from_hex(c.key)).get()), c.weak) << c.key;
}

TEST(Rc4, WeakFlagFromFirstTwoKeyBytes)
{
    const kesta_cipher_method *m = kesta_crypto_arc4_function();
    EXPECT_EQ(m->is_weak(new_key(m, from_hex("01ff33")).get()), 1);
    EXPECT_EQ(m->is_weak(new_key(m, from_hex("0000")).get()), 1);
    EXPECT_EQ(m->is_weak(new_key(m, from_hex("00")).get()), 0);
    EXPECT_EQ(m->is_weak(new_key(m, from_hex("0102")).get()), 0);
}

TEST(Ciphers, TablesRefuseBadKeysAndHandleEmptyAndInPlaceCalls)
{
    struct Case {
        const kesta_cipher_method *(*table)();
        int32_t number;
        std::vector<int> good, bad;
    };
    const Case cases[] = {
        {kesta_crypto_aes_function, 8, {16, 24, 32}, {0, 15, 20, 33}},
        {kesta_crypto_des_function, 2, {8}, {0, 7, 16}},
        {kesta_crypto_3des_function, 4, {16, 24}, {8, 20, 32}},
        {kesta_crypto_rc2_function, 6, {1, 128}, {0, 129}},
        {kesta_crypto_arc4_function, 3, {1, 256}, {0, 257}},
        {kesta_crypto_sms4_function, 14, {16}, {8, 24}},
    };
    for (const Case &c : cases) {
        const kesta_cipher_method *m = c.table();
        EXPECT_EQ(m->cipher_number(), c.number);
        Bytes big(300, 0x5a);
        for (int n : c.bad) EXPECT_EQ(m->new_key(big.data(), n), nullptr) << c.number << "/" << n;
        EXPECT_EQ(m->new_key(nullptr, c.good[0]), nullptr);
        for (int n : c.good) {
            KeyPtr k = new_key(m, Bytes(big.begin(), big.begin() + n));
            ASSERT_TRUE(k) << c.number << "/" << n;
            Bytes data = random_bytes(64, uint32_t(n)), copy = data, out(64);
            EXPECT_EQ(m->encrypt(k.get(), data.data(), 0, data.data()), 1);
            EXPECT_EQ(data, copy);
            if (c.number & 1) continue;  // the stream cipher's state moves on
            m->encrypt(k.get(), data.data(), 64, out.data());
            m->encrypt(k.get(), data.data(), 64, data.data());  // in place
            EXPECT_EQ(data, out);
            m->decrypt(k.get(), data.data(), 64, data.data());
            EXPECT_EQ(data, copy);
        }
        m->free_key(nullptr);
    }
}

TEST(Rc2, EffectiveBitsOutOfRangeLeaveTheKeyAlone)
{
    const kesta_cipher_method *m = kesta_crypto_rc2_function();
    KeyPtr k = new_key(m, from_hex("88bca90e90875a7f0f79c384627bafb2"));
    Bytes pt(8, 0), out(8);
    EXPECT_EQ(m->set_effective_bits(k.get(), 0), 0);
    EXPECT_EQ(m->set_effective_bits(k.get(), 1025), 0);
    EXPECT_EQ(m->set_effective_bits(nullptr, 64), 0);
    m->encrypt(k.get(), pt.data(), 8, out.data());
    EXPECT_EQ(to_hex(out), "2269552ab0f85ca6");  // still 128 effective bits
    EXPECT_EQ(m->set_effective_bits(k.get(), 128), 1);
}

}  // namespace
