// Public-key encryption and private-key decryption, checked both ways with
// `openssl pkeyutl` (PKCS #1 v1.5 and OAEP with its hashes and label) on the
// software device, on a scripted token that offers only raw RSA (the library
// pads and unpads), on one that pads itself, and on one without encryption
// (the key moves to the software device); then the fallbacks' edge cases,
// malformed blocks, the log-in retry and the argument checks.
#include "pubkey_fixture.h"

#include "crypto/devices/keypairs.h"
#include "crypto/devices/public_keys.h"

#include <array>

using namespace devtest;

namespace {

const unsigned char kLabel[] = {'k', 'e', 's', 't', 'a', ' ', 'l', 'a', 'b', 'e', 'l'};

struct Scheme {
    const char *name;
    int32_t id;
    kesta_pki_oaep_param oaep;
    std::vector<std::string> peer_options;  // pkeyutl -pkeyopt values
    int32_t max_length;                      // for a 2048-bit key
};

const std::vector<Scheme> &schemes()
{
    static const std::vector<Scheme> all = {
        {"pkcs1", 16, {}, {"rsa_padding_mode:pkcs1"}, 256 - 11},
        {"oaep-sha1", 32, {0x2000, 1, nullptr, 0}, {"rsa_padding_mode:oaep", "rsa_oaep_md:sha1", "rsa_mgf1_md:sha1"},
         256 - 42},
        {"oaep-sha256-label",
         32,
         {0x4000, 1, kLabel, int32_t(sizeof kLabel)},
         {"rsa_padding_mode:oaep", "rsa_oaep_md:sha256", "rsa_mgf1_md:sha1", "rsa_oaep_label:6b65737461206c6162656c"},
         256 - 66},
        {"oaep-sha512-mgf256",
         32,
         {0x6000, 3, kLabel, 3},
         {"rsa_padding_mode:oaep", "rsa_oaep_md:sha512", "rsa_mgf1_md:sha256", "rsa_oaep_label:6b6573"},
         256 - 130},
        {"oaep-sha224-mgf384",
         32,
         {0x3000, 4, nullptr, 0},
         {"rsa_padding_mode:oaep", "rsa_oaep_md:sha224", "rsa_mgf1_md:sha384"},
         256 - 58},
        {"oaep-md5-mgf512",
         32,
         {0x1000, 5, kLabel, int32_t(sizeof kLabel)},
         {"rsa_padding_mode:oaep", "rsa_oaep_md:md5", "rsa_mgf1_md:sha512", "rsa_oaep_label:6b65737461206c6162656c"},
         256 - 34},
    };
    return all;
}

// `openssl pkeyutl` with the peer key: the output, or nothing when it fails.
Bytes pkeyutl(const char *mode, const Bytes &in, const std::vector<std::string> &options)
{
    static int serial = 0;
    std::string base = kesta_test::temp_dir() + "/pkeyutl" + std::to_string(serial++);
    kesta_test::write_file(base + ".in", in);
    std::vector<std::string> argv = {"openssl", "pkeyutl",        mode, "-inkey", peer_rsa_key().pem, "-in",
                                     base + ".in", "-out", base + ".out"};
    for (const auto &o : options) {
        argv.push_back("-pkeyopt");
        argv.push_back(o);
    }
    std::string ignored;
    if (kesta_test::run(argv, &ignored) != 0) return {};
    return kesta_test::read_file(base + ".out");
}

Bytes message(int32_t length)
{
    Bytes m(static_cast<size_t>(length));
    for (int32_t i = 0; i < length; ++i) m[size_t(i)] = static_cast<unsigned char>(i * 7 + 1);
    return m;
}

// One call of the encryption or decryption of the interface: the output,
// and the result code in *rc (no buffer is handed out unless it is 1).
template <class Handle>
Bytes call(int32_t (*operation)(Handle, int32_t, const void *, const unsigned char *, int32_t, unsigned char **,
                                int32_t *),
           Handle key, int32_t id, const void *param, const Bytes &data, int32_t *rc)
{
    unsigned char *out = nullptr;
    int32_t length = -1;
    *rc = operation(key, id, param, data.data(), int32_t(data.size()), &out, &length);
    if (*rc != 1) {
        EXPECT_EQ(out, nullptr);
        return {};
    }
    Bytes result(out, out + length);
    KestaPKICryptoFreeMemory(out);
    return result;
}

Bytes encrypt(KESTA_PKI_PUBLICKEY pk, int32_t id, const void *param, const Bytes &data, int32_t *rc)
{
    return call(KestaPKICryptoPublicKeyEncrypt, pk, id, param, data, rc);
}

Bytes decrypt(KESTA_PKI_KEYPAIR kp, int32_t id, const void *param, const Bytes &data, int32_t *rc)
{
    return call(KestaPKICryptoPrivateKeyDecrypt, kp, id, param, data, rc);
}

// A raw RSA block of the peer key: what a token's raw decryption gives back for it.
Bytes raw_ciphertext(const Bytes &block) { return pkeyutl("-encrypt", block, {"rsa_padding_mode:none"}); }

class PublicKeyEncryption : public ::testing::Test {
protected:
    void SetUp() override
    {
        Prompter::get().reset();
        targets.reserve(8);
        raw = script("full", {"R1"});
        native = script("noaddcert", {"P1"});
        bare = script("nopubkey", {"N1"});
        for (kesta_td_state *st : {raw, native, bare}) {
            give_token_rsa_key(st);
            add_keypair(st, 0, 1, "enc");
        }
        raw->only_algorithms[0] = 48;
        write_registry({entry("raw", copy_driver("full", "pke_raw"), "COM", 5),
                        entry("native", copy_driver("noaddcert", "pke_native"), "COM", 7),
                        entry("bare", copy_driver("nopubkey", "pke_bare"), "COM", 6)});
    }
    void TearDown() override
    {
        for (auto &t : targets) {
            KestaPKICryptoFreePublicKey(t.pk);
            if (t.soft) KestaPKICryptoDeleteKeypair(t.kp);
            KestaPKICryptoFreeKeypair(t.kp);
            KestaPKICryptoFreeDevice(t.device);
        }
        remove_registry();
    }

    struct Target {
        const char *name;
        KESTA_PKI_DEVICE device = nullptr;
        KESTA_PKI_KEYPAIR kp = nullptr;
        KESTA_PKI_PUBLICKEY pk = nullptr;
        kesta_td_state *state = nullptr;
        bool soft = false;
    };

    Target &token(const char *name, int32_t type, const char *serial, kesta_td_state *st)
    {
        Target t{name};
        t.device = open_device(type, serial);
        EXPECT_EQ(KestaPKICryptoFindKeypair(t.device, 1, "enc", &t.kp), 1);
        t.pk = KestaPKICryptoGetPublicKeyFromKeypair(t.kp);
        EXPECT_NE(t.pk, nullptr);
        t.state = st;
        targets.push_back(t);
        return targets.back();
    }

    Target &software()
    {
        Target t{"software"};
        Bytes pair = blob_of(KestaPKICryptoRSAPrivKeyFromDER, peer_rsa_key().private_der);
        EXPECT_EQ(KestaPKICryptoImportKeypair(KestaPKICryptoGetPseudoDevice(), pair.data(), int32_t(pair.size()), 1,
                                              "pke-soft", &t.kp),
                  1);
        t.pk = KestaPKICryptoGetPublicKeyFromKeypair(t.kp);
        t.soft = true;
        targets.push_back(t);
        return targets.back();
    }

    std::vector<Target> targets;
    kesta_td_state *raw = nullptr, *native = nullptr, *bare = nullptr;
};

TEST_F(PublicKeyEncryption, BothWaysWithOpensslOnEveryPath)
{
    software();
    token("raw RSA only", 5, "R1", raw);
    token("own padding", 7, "P1", native);
    token("no encryption", 6, "N1", bare);
    for (auto &t : targets) {
        for (const Scheme &sc : schemes()) {
            for (int32_t length : {1, 24, sc.max_length}) {
                SCOPED_TRACE(std::string(t.name) + " " + sc.name + " " + std::to_string(length));
                const void *param = sc.id == 32 ? &sc.oaep : nullptr;
                Bytes m = message(length);
                int32_t rc = 0;
                Bytes ct = encrypt(t.pk, sc.id, param, m, &rc);
                ASSERT_EQ(rc, 1);
                EXPECT_EQ(ct.size(), 256u);
                EXPECT_EQ(pkeyutl("-decrypt", ct, sc.peer_options), m);
                if (t.state == raw) {
                    EXPECT_EQ(raw->last_pk_algorithm, 48);  // the token never sees 16 or 32
                }
                if (t.state == native) {
                    EXPECT_EQ(native->last_pk_algorithm, sc.id);
                }
                if (t.state == bare) {
                    EXPECT_EQ(bare->pk_calls, 0);  // ran on the software device
                }

                if (t.state == bare) continue;  // that token cannot decrypt
                Bytes peer = pkeyutl("-encrypt", m, sc.peer_options);
                ASSERT_EQ(peer.size(), 256u);
                EXPECT_EQ(decrypt(t.kp, sc.id, param, peer, &rc), m);
                EXPECT_EQ(rc, 1);
                if (t.state == raw) {
                    EXPECT_EQ(raw->last_pk_algorithm, 48);
                }
            }
            // One byte more than the scheme takes is refused.
            int32_t rc = 1;
            encrypt(t.pk, sc.id, sc.id == 32 ? &sc.oaep : nullptr, message(sc.max_length + 1), &rc);
            EXPECT_EQ(rc, 0) << t.name << " " << sc.name;
        }
    }
}

TEST_F(PublicKeyEncryption, LibraryBlockIsType2WithNonzeroFiller)
{
    Target &t = token("raw RSA only", 5, "R1", raw);
    const Bytes m = message(5);
    for (int i = 0; i < 8; ++i) {
        int32_t rc = 0;
        Bytes block = pkeyutl("-decrypt", encrypt(t.pk, 16, nullptr, m, &rc), {"rsa_padding_mode:none"});
        ASSERT_EQ(block.size(), 256u);
        EXPECT_EQ(block[0], 0x00);
        EXPECT_EQ(block[1], 0x02);
        for (size_t j = 2; j < 256 - 6; ++j) ASSERT_NE(block[j], 0) << j;
        EXPECT_EQ(block[256 - 6], 0x00);
        EXPECT_EQ(Bytes(block.end() - 5, block.end()), m);
    }
}

TEST_F(PublicKeyEncryption, MalformedBlocksAllGiveZero)
{
    Target &t = token("raw RSA only", 5, "R1", raw);
    auto block = [](std::initializer_list<unsigned char> head, size_t filler, std::initializer_list<unsigned char> tail) {
        Bytes b(head);
        b.insert(b.end(), filler, 0x5A);
        b.insert(b.end(), tail);
        return b;
    };
    struct Case {
        const char *name;
        Bytes block;
        int32_t expect;
        size_t message_length;
    };
    const Case cases[] = {
        {"eight filler bytes", block({0x00, 0x02}, 8, {0x00}), 1, 256 - 11},
        {"seven filler bytes", block({0x00, 0x02}, 7, {0x00}), 0, 0},
        {"empty message", block({0x00, 0x02}, 253, {0x00}), 1, 0},
        {"type 1", block({0x00, 0x01}, 200, {0x00}), 0, 0},
        {"first byte not zero", block({0x01, 0x02}, 200, {0x00}), 0, 0},
        {"no separator", block({0x00, 0x02}, 254, {}), 0, 0},
        {"zero right after 02", block({0x00, 0x02, 0x00}, 200, {}), 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = c.block;
        b.resize(256, 0x33);  // the rest is the message
        Bytes ct = raw_ciphertext(b);
        ASSERT_EQ(ct.size(), 256u);
        int32_t rc = -99;
        Bytes pt = decrypt(t.kp, 16, nullptr, ct, &rc);
        EXPECT_EQ(rc, c.expect);
        if (rc == 1) {
            EXPECT_EQ(pt, Bytes(b.end() - long(c.message_length), b.end()));
        }
    }
    // OAEP: another label, a changed byte, no record.
    const Scheme &sc = schemes()[2];
    Bytes ct = pkeyutl("-encrypt", message(20), sc.peer_options);
    kesta_pki_oaep_param other = sc.oaep;
    other.label_length = 3;
    int32_t rc = -99;
    decrypt(t.kp, 32, &other, ct, &rc);
    EXPECT_EQ(rc, 0);
    Bytes flipped = ct;
    flipped[100] ^= 0x10;
    decrypt(t.kp, 32, &sc.oaep, flipped, &rc);
    EXPECT_EQ(rc, 0);
    decrypt(t.kp, 32, nullptr, ct, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(decrypt(t.kp, 32, &sc.oaep, ct, &rc), message(20));
}

TEST_F(PublicKeyEncryption, PadPkcs1Type2FillerIsUniformAndNeverZero)
{
    std::array<int, 256> seen{};
    const int32_t k = 4096;
    Bytes out(static_cast<size_t>(k));
    for (int round = 0; round < 10; ++round) {
        ASSERT_EQ(PadPkcs1Type2(out.data(), k, nullptr, 0), 1);
        ASSERT_EQ(out[0], 0x00);
        ASSERT_EQ(out[1], 0x02);
        ASSERT_EQ(out[size_t(k - 1)], 0x00);
        for (int32_t i = 2; i < k - 1; ++i) seen[out[size_t(i)]]++;
    }
    EXPECT_EQ(seen[0], 0);
    // 40,930 draws over 255 values: about 160 each. A filler that maps zero
    // to one value would show that value about twice as often.
    for (int v = 1; v < 256; ++v) EXPECT_LT(seen[size_t(v)], 240) << v;

    const Bytes m = message(5);
    ASSERT_EQ(PadPkcs1Type2(out.data(), 16, m.data(), 5), 1);
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0x02);
    for (int i = 2; i < 10; ++i) EXPECT_NE(out[size_t(i)], 0);
    EXPECT_EQ(out[10], 0x00);
    EXPECT_EQ(Bytes(out.begin() + 11, out.begin() + 16), m);
    EXPECT_EQ(PadPkcs1Type2(out.data(), 15, m.data(), 5), 0);
}

TEST_F(PublicKeyEncryption, KeyMovesToTheSoftwareDeviceWhenTheTokenCannotEncrypt)
{
    // SM2 without a parameter runs with SM3 on the software device.
    KESTA_PKI_DEVICE soft = KestaPKICryptoGetPseudoDevice();
    KESTA_PKI_KEYPAIR sm2 = nullptr;
    kesta_pki_ec_genparam ec{KESTA_PKI_CURVE_SM2, 0};
    ASSERT_EQ(KestaPKICryptoGenerateKeypair(soft, KESTA_PKI_KEY_EC, 256, &ec, 1, "pke-sm2", &sm2), 1);
    KESTA_PKI_PUBLICKEY sm2_soft = KestaPKICryptoGetPublicKeyFromKeypair(sm2);
    Bytes blob = export_blob(sm2_soft);
    KESTA_PKI_DEVICE d = open_device(6, "N1");
    KESTA_PKI_PUBLICKEY on_token = nullptr;
    ASSERT_EQ(KestaPKICryptoImportPublicKey(d, blob.data(), int32_t(blob.size()), &on_token), 1);
    int32_t rc = 0;
    Bytes ct = encrypt(on_token, 64, nullptr, message(40), &rc);
    ASSERT_EQ(rc, 1);
    const int32_t sm3 = KESTA_PKI_HASH_SM3, sha256 = KESTA_PKI_HASH_SHA256;
    EXPECT_EQ(decrypt(sm2, 64, &sm3, ct, &rc), message(40));
    EXPECT_EQ(decrypt(sm2, 64, nullptr, ct, &rc), message(40));
    decrypt(sm2, 64, &sha256, ct, &rc);
    EXPECT_EQ(rc, 0);
    // 80 exists only on tokens: the software device cannot do it either.
    encrypt(on_token, 80, nullptr, message(16), &rc);
    EXPECT_EQ(rc, -9);
    EXPECT_EQ(bare->pk_calls, 0);
    KestaPKICryptoFreePublicKey(on_token);
    KestaPKICryptoFreePublicKey(sm2_soft);
    KestaPKICryptoFreeDevice(d);
    EXPECT_EQ(bare->live_devices, 0);
    EXPECT_EQ(KestaPKICryptoDeleteKeypair(sm2), 1);
    KestaPKICryptoFreeKeypair(sm2);
}

TEST_F(PublicKeyEncryption, DecryptionLogsInOnceWithItsPrompt)
{
    Target &t = token("raw RSA only", 5, "R1", raw);
    ASSERT_EQ(KestaPKICryptoSetPrivKeyDecryptPromptMsg(t.device, 0, "PIN to decrypt"), 1);
    Bytes ct = pkeyutl("-encrypt", message(16), {"rsa_padding_mode:pkcs1"});
    struct Case {
        Prompter::Answer answer;
        const char *pin;
        int32_t expect;
    };
    for (const Case &c : {Case{Prompter::kCancel, "1234", -18}, Case{Prompter::kEnterPin, "9999", -8},
                          Case{Prompter::kEnterPin, "1234", 1}}) {
        SCOPED_TRACE(c.expect);
        Prompter::get().reset();
        Prompter::get().answer = c.answer;
        Prompter::get().pin = c.pin;
        raw->tokens[0].must_login = 1;
        raw->tokens[0].logged_in = 0;
        raw->tokens[0].failures = 0;
        KestaPKICryptoSetVerifyPwdCallback(t.device, Prompter::callback);
        int32_t rc = 0;
        Bytes pt = decrypt(t.kp, 16, nullptr, ct, &rc);
        EXPECT_EQ(rc, c.expect);
        EXPECT_EQ(Prompter::get().calls, 1);
        ASSERT_EQ(Prompter::get().prompts.size(), 1u);
        EXPECT_EQ(Prompter::get().prompts[0], "PIN to decrypt");
        if (rc == 1) {
            EXPECT_EQ(pt, message(16));
        }
    }
}

TEST_F(PublicKeyEncryption, ArgumentChecksAndRefusals)
{
    Target &t = token("raw RSA only", 5, "R1", raw);
    const Bytes m = message(8);
    unsigned char *out = nullptr;
    int32_t length = 0;
    EXPECT_EQ(KestaPKICryptoPublicKeyEncrypt(nullptr, 16, nullptr, m.data(), 8, &out, &length), -2);
    EXPECT_EQ(KestaPKICryptoPublicKeyEncrypt(t.pk, 16, nullptr, m.data(), -1, &out, &length), -1);
    EXPECT_EQ(KestaPKICryptoPublicKeyEncrypt(t.pk, 16, nullptr, nullptr, 8, &out, &length), -1);
    EXPECT_EQ(KestaPKICryptoPublicKeyEncrypt(t.pk, 16, nullptr, m.data(), 8, nullptr, &length), -1);
    EXPECT_EQ(KestaPKICryptoPublicKeyEncrypt(t.pk, 16, nullptr, m.data(), 8, &out, nullptr), -1);
    for (int32_t id : {64, 80, 0, 17})  // schemes an RSA key does not take
        EXPECT_EQ(KestaPKICryptoPublicKeyEncrypt(t.pk, id, nullptr, m.data(), 8, &out, &length), 0) << id;
    EXPECT_EQ(KestaPKICryptoPublicKeyEncrypt(t.pk, 32, nullptr, m.data(), 8, &out, &length), 0);  // no OAEP record

    EXPECT_EQ(KestaPKICryptoPrivateKeyDecrypt(nullptr, 16, nullptr, m.data(), 8, &out, &length), -2);
    EXPECT_EQ(KestaPKICryptoPrivateKeyDecrypt(t.kp, 16, nullptr, m.data(), -1, &out, &length), -1);
    EXPECT_EQ(KestaPKICryptoPrivateKeyDecrypt(t.kp, 16, nullptr, nullptr, 8, &out, &length), -1);
    EXPECT_EQ(KestaPKICryptoPrivateKeyDecrypt(t.kp, 16, nullptr, m.data(), 8, nullptr, &length), -1);
    EXPECT_EQ(KestaPKICryptoPrivateKeyDecrypt(t.kp, 64, nullptr, m.data(), 8, &out, &length), 0);
    // Neither the token nor the raw fallback does the scheme.
    raw->only_algorithms[0] = 16;
    EXPECT_EQ(KestaPKICryptoPrivateKeyDecrypt(t.kp, 32, &schemes()[1].oaep, m.data(), 8, &out, &length), -9);
    EXPECT_EQ(KestaPKICryptoPrivateKeyDecrypt(t.kp, 48, nullptr, m.data(), 8, &out, &length), -9);
    raw->only_algorithms[0] = 48;
    // A key pair that may not decrypt is refused before anything else.
    const int32_t calls = raw->pk_calls;
    t.kp->permitted = KESTA_PKI_KEYOP_SIGN;
    EXPECT_EQ(KestaPKICryptoPrivateKeyDecrypt(t.kp, 16, nullptr, m.data(), 8, &out, &length), -2);
    t.kp->permitted = -1;
    EXPECT_EQ(raw->pk_calls, calls);

    // A driver without DevicePrivateKeyDecrypt.
    KESTA_PKI_DEVICE d = open_device(6, "N1");
    KESTA_PKI_KEYPAIR kp = nullptr;
    ASSERT_EQ(KestaPKICryptoFindKeypair(d, 1, "enc", &kp), 1);
    EXPECT_EQ(KestaPKICryptoPrivateKeyDecrypt(kp, 16, nullptr, m.data(), 8, &out, &length), -10);
    KestaPKICryptoFreeKeypair(kp);
    KestaPKICryptoFreeDevice(d);

    // A key of a key provider: the provider's answer (it refuses here), and 0 for other schemes.
    kesta_pki_keypair provider{};
    provider.kind = KESTA_PKI_KEYPAIR_PROVIDER;
    provider.permitted = KESTA_PKI_KEYOP_DECRYPT;
    provider.references = 1;
    for (int32_t id : {16, 32, 48, 64})
        EXPECT_EQ(KestaPKICryptoPrivateKeyDecrypt(&provider, id, &schemes()[1].oaep, m.data(), 8, &out, &length), 0)
            << id;
    EXPECT_EQ(out, nullptr);
}

}  // namespace
