// Cipher objects: on a token that runs the cipher, on the software device,
// and chained or counted by the library over a token that offers only ECB
// (the scripted driver's "ecbonly" variant). The library emulates only what
// the software device lacks, SM1 and SSF33; the scripted driver's SM1 is
// libcrypto's AES-128 and its SSF33 libcrypto's SM4, so the emulated modes
// are checked against the openssl tool's AES and SM4.
#include "login_fixture.h"

#include <kesta/crypto.h>

#include <openssl/evp.h>

using namespace devtest;
using kesta_test::Bytes;

namespace {

constexpr int32_t kAesEcb = 0x2400000, kAesCbc = 0x2800000, kAesCtr = 0x2C00000;
constexpr int32_t kSm4Cbc = 0x4C00000, kSm4Ctr = 0x5000000;
constexpr int32_t kSm1Cbc = 0x4000000, kSm1Ctr = 0x4400000;
constexpr int32_t kNoPadding = 1, kPkcs7 = 2;

const Bytes kKey = kesta_test::from_hex("2b7e151628aed2a6abf7158809cf4f3c");
const Bytes kIv = kesta_test::from_hex("000102030405060708090a0b0c0d0e0f");

Bytes bytes(int n, int seed = 1)
{
    Bytes b(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) b[size_t(i)] = static_cast<unsigned char>(i * 37 + seed * 11 + 5);
    return b;
}

std::string str(const Bytes &b) { return std::string(b.begin(), b.end()); }
Bytes from_str(const std::string &s) { return Bytes(s.begin(), s.end()); }

kesta_pki_ctr_param counter(const Bytes &block, int32_t bits)
{
    kesta_pki_ctr_param p{};
    p.counter_bits = bits;
    std::memcpy(p.counter, block.data(), block.size());
    return p;
}

// The result of a run of pieces and a final through one object.
struct Outcome {
    int32_t rc = 1;      // 1, or the first result other than 1
    int32_t failed_at = -1;  // index of the failing call (pieces.size() for the final)
    Bytes out;
    std::vector<int32_t> lengths;  // output length of each update
};

Outcome run(KESTA_PKI_CIPHER c, const std::vector<Bytes> &pieces, bool final = true)
{
    Outcome o;
    for (size_t i = 0; i <= pieces.size(); ++i) {
        if (i == pieces.size() && !final) break;
        unsigned char *out = nullptr;
        int32_t n = -1;
        int32_t rc = i < pieces.size()
                         ? KestaPKICryptoCipherUpdate(c, pieces[i].data(), int32_t(pieces[i].size()), &out, &n)
                         : KestaPKICryptoCipherFinal(c, &out, &n);
        if (rc != 1) {
            EXPECT_EQ(out, nullptr);
            o.rc = rc;
            o.failed_at = int32_t(i);
            return o;
        }
        EXPECT_NE(out, nullptr);
        o.out.insert(o.out.end(), out, out + n);
        if (i < pieces.size()) o.lengths.push_back(n);
        KestaPKICryptoFreeMemory(out);
    }
    return o;
}

std::vector<Bytes> split(const Bytes &data, std::vector<size_t> at)
{
    std::vector<Bytes> pieces;
    size_t from = 0;
    at.push_back(data.size());
    for (size_t to : at) {
        pieces.emplace_back(data.begin() + long(from), data.begin() + long(to));
        from = to;
    }
    return pieces;
}

class CipherObjects : public ::testing::Test {
protected:
    void SetUp() override
    {
        ecb = script("ecbonly", {"E1"});
        full = script("full", {"F1"});
        write_registry({entry("ecb", copy_driver("ecbonly", "co_ecb"), "COM", 7,
                              {dword("ECB2CBC", 1), dword("ECB2CTR", 1)}),
                        entry("ecbplain", copy_driver("ecbonly", "co_ecbplain"), "COM", 8),
                        entry("full", copy_driver("full", "co_full"), "COM", 9)});
        ASSERT_EQ(KestaPKICryptoFindDevice(7, "E1", 0, &emulating), 1);
        ASSERT_EQ(KestaPKICryptoFindDevice(8, "E1", 0, &plain), 1);
        ASSERT_EQ(KestaPKICryptoFindDevice(9, "F1", 0, &token), 1);
        soft = KestaPKICryptoGetPseudoDevice();
        ASSERT_NE(soft, nullptr);
    }
    void TearDown() override
    {
        KestaPKICryptoFreeDevice(emulating);
        KestaPKICryptoFreeDevice(plain);
        KestaPKICryptoFreeDevice(token);
        EXPECT_EQ(ecb->live_ciphers, 0);
        EXPECT_EQ(full->live_ciphers, 0);
        remove_registry();
    }

    // On the emulating token, AES and SM4 ids become their stand-ins SM1 and
    // SSF33, which the software device cannot take over.
    static int32_t stand_in(int32_t id)
    {
        switch (id) {
        case kAesCbc: return kSm1Cbc;
        case kAesCtr: return kSm1Ctr;
        case kSm4Cbc: return 0x3400000;  // SSF33-CBC
        case kSm4Ctr: return 0x3800000;  // SSF33-CTR
        default: return id;
        }
    }

    KESTA_PKI_CIPHER make(KESTA_PKI_DEVICE d, int32_t encrypt, int32_t id, const void *param, int32_t padding,
                          const Bytes &key = kKey)
    {
        if (d == emulating) id = stand_in(id);
        KESTA_PKI_CIPHER c = KestaPKICryptoNewCipher(d, encrypt, id, key.data(), int32_t(key.size()), param);
        if (c) {
            EXPECT_EQ(KestaPKICryptoCipherSetPadding(c, padding), 1);
        }
        return c;
    }

    kesta_td_state *ecb = nullptr, *full = nullptr;
    KESTA_PKI_DEVICE emulating = nullptr, plain = nullptr, token = nullptr, soft = nullptr;
};

// Every mode, on the software device and emulated over the ECB-only token,
// equals openssl enc for the input split into two pieces at every position,
// and decrypts back from the ciphertext split the same way.
TEST_F(CipherObjects, SplitsAtEveryPositionEqualOpensslEnc)
{
    struct Case {
        const char *name;
        int32_t id;
        const char *openssl;
        int32_t padding;
        int length;
    };
    const Case cases[] = {
        {"AES-128-CBC PKCS #7", kAesCbc, "-aes-128-cbc", kPkcs7, 53},
        {"AES-128-CBC PKCS #7 aligned", kAesCbc, "-aes-128-cbc", kPkcs7, 48},
        {"AES-128-CBC none", kAesCbc, "-aes-128-cbc", kNoPadding, 64},
        {"AES-128-CTR", kAesCtr, "-aes-128-ctr", kNoPadding, 53},
        {"SM4-CBC PKCS #7", kSm4Cbc, "-sm4-cbc", kPkcs7, 45},
        {"SM4-CBC none", kSm4Cbc, "-sm4-cbc", kNoPadding, 48},
        {"SM4-CTR", kSm4Ctr, "-sm4-ctr", kNoPadding, 61},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const Bytes plaintext = bytes(k.length);
        std::vector<std::string> argv = {"openssl", "enc", k.openssl, "-K", kesta_test::to_hex(kKey), "-iv",
                                         kesta_test::to_hex(kIv)};
        if (k.padding == kNoPadding) argv.push_back("-nopad");
        const Bytes expected = from_str(kesta_test::run_ok(argv, str(plaintext)));
        int32_t mode = 0;
        kesta_crypto_cipher_ecbbase(k.id, &mode);
        kesta_pki_ctr_param ctr = counter(kIv, 128);
        const void *param = mode == 5 ? static_cast<const void *>(&ctr) : kIv.data();
        for (KESTA_PKI_DEVICE d : {emulating, soft}) {
            SCOPED_TRACE(d == soft ? "software device" : "emulated");
            for (int32_t encrypt : {1, 0}) {
                const Bytes &in = encrypt ? plaintext : expected, &want = encrypt ? expected : plaintext;
                for (size_t at = 0; at <= in.size(); ++at) {
                    KESTA_PKI_CIPHER c = make(d, encrypt, k.id, param, k.padding);
                    ASSERT_NE(c, nullptr);
                    Outcome o = run(c, split(in, {at}));
                    KestaPKICryptoFreeCipher(c);
                    ASSERT_EQ(o.rc, 1) << "encrypt " << encrypt << ", split at " << at;
                    ASSERT_EQ(kesta_test::to_hex(o.out), kesta_test::to_hex(want))
                        << "encrypt " << encrypt << ", split at " << at;
                }
            }
        }
    }
    EXPECT_GT(ecb->cipher_updates, 0);
    EXPECT_EQ(ecb->last_cipher_id, 0x3000000);  // SSF33-ECB under SSF33-CTR came last
}

// Three pieces at every pair of positions, PKCS #7 padding in CTR mode too:
// the emulated object and the software device agree byte for byte, and CBC
// runs the token's ECB once per block while CTR hands it whole runs.
TEST_F(CipherObjects, ThreePiecesAgreeWithTheSoftwareDevice)
{
    const Bytes plaintext = bytes(41, 3);
    kesta_pki_ctr_param ctr = counter(kesta_test::from_hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"), 128);
    for (int32_t id : {kAesCbc, kAesCtr}) {
        const void *param = id == kAesCtr ? static_cast<const void *>(&ctr) : kIv.data();
        for (int32_t padding : {kNoPadding, kPkcs7}) {
            if (id == kAesCbc && padding == kNoPadding) continue;
            SCOPED_TRACE(testing::Message() << std::hex << id << " padding " << padding);
            KESTA_PKI_CIPHER reference = make(soft, 1, id, param, padding);
            Bytes expected = run(reference, {plaintext}).out;
            KestaPKICryptoFreeCipher(reference);
            for (size_t i = 0; i <= plaintext.size(); ++i)
                for (size_t j = i; j <= plaintext.size(); ++j) {
                    KESTA_PKI_CIPHER c = make(emulating, 1, id, param, padding);
                    Outcome e = run(c, split(plaintext, {i, j}));
                    KestaPKICryptoFreeCipher(c);
                    ASSERT_EQ(e.out, expected) << i << "," << j;
                    c = make(emulating, 0, id, param, padding);
                    Outcome d = run(c, split(expected, {i, std::min(j, expected.size())}));
                    KestaPKICryptoFreeCipher(c);
                    ASSERT_EQ(d.out, plaintext) << i << "," << j;
                }
        }
    }
    // 64 bytes in one piece: CBC makes four one-block calls, CTR one call of 64.
    for (int32_t id : {kAesCbc, kAesCtr}) {
        const void *param = id == kAesCtr ? static_cast<const void *>(&ctr) : kIv.data();
        KESTA_PKI_CIPHER c = make(emulating, 1, id, param, kNoPadding);
        ecb->cipher_updates = 0;
        ecb->cipher_largest = 0;
        EXPECT_EQ(run(c, {bytes(64)}, false).rc, 1);
        EXPECT_EQ(ecb->cipher_updates, id == kAesCbc ? 4 : 1);
        EXPECT_EQ(ecb->cipher_largest, id == kAesCbc ? 16 : 64);
        KestaPKICryptoFreeCipher(c);
    }
}

// Decryption with padding keeps the last block back until the final.
TEST_F(CipherObjects, DecryptionHoldsTheLastBlockBack)
{
    const Bytes plaintext = bytes(20);
    const Bytes ciphertext = from_str(kesta_test::run_ok(
        {"openssl", "enc", "-aes-128-cbc", "-K", kesta_test::to_hex(kKey), "-iv", kesta_test::to_hex(kIv)},
        str(plaintext)));
    ASSERT_EQ(ciphertext.size(), 32u);
    for (KESTA_PKI_DEVICE d : {token, soft, emulating}) {
        SCOPED_TRACE(d == token ? "token" : d == soft ? "software device" : "emulated");
        KESTA_PKI_CIPHER c = make(d, 0, kAesCbc, kIv.data(), kPkcs7);
        Outcome one = run(c, {ciphertext});
        EXPECT_EQ(one.lengths, std::vector<int32_t>{16});
        EXPECT_EQ(one.out, plaintext);
        KestaPKICryptoFreeCipher(c);

        c = make(d, 0, kAesCbc, kIv.data(), kPkcs7);
        Outcome three = run(c, split(ciphertext, {10, 16}));
        EXPECT_EQ(three.lengths, (std::vector<int32_t>{0, 0, 16}));
        EXPECT_EQ(three.out, plaintext);
        KestaPKICryptoFreeCipher(c);
    }
    // On the token the first block is decrypted when its sixteenth byte arrives.
    KESTA_PKI_CIPHER c = make(token, 0, kAesCbc, kIv.data(), kPkcs7);
    full->cipher_updates = 0;
    run(c, split(Bytes(ciphertext.begin(), ciphertext.begin() + 16), {10}), false);
    EXPECT_EQ(full->cipher_updates, 1);
    KestaPKICryptoFreeCipher(c);

    // Emulated CTR without padding: 16 bytes stay pending until the final.
    kesta_pki_ctr_param ctr = counter(kIv, 128);
    c = make(emulating, 0, kAesCtr, &ctr, kNoPadding);
    Outcome o = run(c, {bytes(16)});
    EXPECT_EQ(o.lengths, std::vector<int32_t>{0});
    EXPECT_EQ(o.out.size(), 16u);
    KestaPKICryptoFreeCipher(c);
}

// Bad padding fails the final with 0 and one answer, a last byte of 0
// included; the object is left as it was.
TEST_F(CipherObjects, PaddingErrors)
{
    const Bytes key = kKey;
    struct Case {
        const char *name;
        const char *last_block;  // plaintext of the last block, hex
        int32_t rc;
        size_t kept;  // bytes of that block in the output
    };
    const Case cases[] = {
        {"one byte", "000102030405060708090a0b0c0d0e01", 1, 15},
        {"whole block", "10101010101010101010101010101010", 1, 0},
        {"last byte 0", "000102030405060708090a0b0c0d0e00", 0, 0},
        {"last byte 17", "11111111111111111111111111111111", 0, 0},
        {"last byte 255", "000102030405060708090a0b0c0d0eff", 0, 0},
        {"one wrong padding byte", "00010203040506070809040404030404", 0, 0},
        {"three bytes", "000102030405060708090a0b0c030303", 1, 13},
        {"first of sixteen wrong", "0f101010101010101010101010101010", 0, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const Bytes block = kesta_test::from_hex(k.last_block);
        const Bytes plaintext = [&] {
            Bytes p = bytes(16);
            p.insert(p.end(), block.begin(), block.end());
            return p;
        }();
        const Bytes ciphertext = from_str(kesta_test::run_ok({"openssl", "enc", "-aes-128-cbc", "-nopad", "-K",
                                                              kesta_test::to_hex(key), "-iv", kesta_test::to_hex(kIv)},
                                                             str(plaintext)));
        kesta_pki_ctr_param ctr = counter(kIv, 128);
        const Bytes ctr_ciphertext = from_str(kesta_test::run_ok(
            {"openssl", "enc", "-aes-128-ctr", "-K", kesta_test::to_hex(key), "-iv", kesta_test::to_hex(kIv)},
            str(plaintext)));
        struct Place {
            KESTA_PKI_DEVICE device;
            int32_t id;
            const Bytes *input;
        };
        for (const Place &p : {Place{token, kAesCbc, &ciphertext}, Place{soft, kAesCbc, &ciphertext},
                               Place{emulating, kAesCbc, &ciphertext}, Place{soft, kAesCtr, &ctr_ciphertext},
                               Place{emulating, kAesCtr, &ctr_ciphertext}}) {
            const void *param = p.id == kAesCtr ? static_cast<const void *>(&ctr) : kIv.data();
            KESTA_PKI_CIPHER c = make(p.device, 0, p.id, param, kPkcs7);
            Outcome o = run(c, {*p.input});
            EXPECT_EQ(o.rc, k.rc);
            if (k.rc == 1) {
                EXPECT_EQ(o.out, Bytes(plaintext.begin(), plaintext.begin() + 16 + long(k.kept)));
            } else {
                EXPECT_EQ(o.failed_at, 1);
                // Nothing was lost: without padding the final gives the held-back block.
                ASSERT_EQ(KestaPKICryptoCipherSetPadding(c, kNoPadding), 1);
                unsigned char *out = nullptr;
                int32_t n = 0;
                ASSERT_EQ(KestaPKICryptoCipherFinal(c, &out, &n), 1);
                EXPECT_EQ(Bytes(out, out + n), block);
                KestaPKICryptoFreeMemory(out);
            }
            KestaPKICryptoFreeCipher(c);
        }
    }
    // Whole blocks are needed where the mode has no padding to remove.
    KESTA_PKI_CIPHER c = make(soft, 1, kAesCbc, kIv.data(), kNoPadding);
    EXPECT_EQ(run(c, {bytes(17)}).rc, 0);
    KestaPKICryptoFreeCipher(c);
    c = make(emulating, 0, kAesCbc, kIv.data(), kPkcs7);
    EXPECT_EQ(run(c, {bytes(17)}).rc, 0);
    KestaPKICryptoFreeCipher(c);
    c = make(emulating, 0, kAesCbc, kIv.data(), kPkcs7);
    EXPECT_EQ(run(c, {}).rc, 0);  // nothing at all has no padding either
    KestaPKICryptoFreeCipher(c);
}

// Emulated counter mode counts only the low-order width bits and refuses to
// let the counter come back to where it started.
TEST_F(CipherObjects, NarrowCounters)
{
    // Width 12: ...3f ff steps to ...30 00, the high half of the partial byte kept.
    const Bytes start = kesta_test::from_hex("00112233445566778899aabbccdd3fff");
    const Bytes second = kesta_test::from_hex("00112233445566778899aabbccdd3000");
    kesta_pki_ctr_param ctr = counter(start, 12);
    KESTA_PKI_CIPHER c = make(emulating, 1, kAesCtr, &ctr, kNoPadding);
    Bytes keystream = run(c, {Bytes(32)}).out;
    KestaPKICryptoFreeCipher(c);
    Bytes counters = start;
    counters.insert(counters.end(), second.begin(), second.end());
    EXPECT_EQ(keystream, from_str(kesta_test::run_ok({"openssl", "enc", "-aes-128-ecb", "-nopad", "-K",
                                                      kesta_test::to_hex(kKey)},
                                                     str(counters))));

    // Width 8 from ...fe: 255 blocks pass, with the low byte wrapping and
    // the byte above it left alone; the 256th fails and changes nothing.
    const Bytes first = kesta_test::from_hex("0102030405060708090a0b0c0d0e0ffe");
    Bytes expected_counters;
    for (int i = 0; i < 255; ++i) {
        Bytes b = first;
        b[15] = static_cast<unsigned char>(0xfe + i);
        expected_counters.insert(expected_counters.end(), b.begin(), b.end());
    }
    const Bytes expected = from_str(kesta_test::run_ok(
        {"openssl", "enc", "-aes-128-ecb", "-nopad", "-K", kesta_test::to_hex(kKey)}, str(expected_counters)));
    ctr = counter(first, 8);
    c = make(emulating, 1, kAesCtr, &ctr, kNoPadding);
    Outcome o = run(c, {Bytes(16 * 200), Bytes(16 * 54 + 7), Bytes(9)}, false);
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(kesta_test::to_hex(o.out), kesta_test::to_hex(expected));
    EXPECT_EQ(run(c, {Bytes(16)}, false).rc, 0);
    EXPECT_EQ(run(c, {Bytes(16)}, false).rc, 0);
    Outcome rest = run(c, {});  // the final of nothing pending is still fine
    EXPECT_EQ(rest.rc, 1);
    EXPECT_TRUE(rest.out.empty());
    KestaPKICryptoFreeCipher(c);

    // Widths outside 1 to 128 bits give no object, and the ECB cipher is given back.
    for (int32_t bits : {0, 129, -1}) {
        ctr = counter(first, bits);
        EXPECT_EQ(make(emulating, 1, kAesCtr, &ctr, kNoPadding), nullptr);
    }
    EXPECT_EQ(ecb->live_ciphers, 0);
}

// A final that used a keystream block moves the counter past it, as a
// driver's own counter mode does, so an object that goes on after its final
// never reuses keystream.
TEST_F(CipherObjects, CounterMovesOnAfterFinal)
{
    kesta_pki_ctr_param ctr = counter(kIv, 128);
    Bytes outputs[2];
    int i = 0;
    for (KESTA_PKI_DEVICE d : {soft, emulating}) {
        KESTA_PKI_CIPHER c = make(d, 1, kAesCtr, &ctr, kNoPadding);
        Outcome a = run(c, {Bytes(20)});
        Outcome b = run(c, {Bytes(16)});
        ASSERT_EQ(a.rc, 1);
        ASSERT_EQ(b.rc, 1);
        outputs[i] = a.out;
        outputs[i].insert(outputs[i].end(), b.out.begin(), b.out.end());
        ++i;
        KestaPKICryptoFreeCipher(c);
    }
    EXPECT_EQ(outputs[0], outputs[1]);
    // Keystream of counters iv, iv+1 (20 bytes) and iv+2 (16 bytes).
    Bytes ks = from_str(kesta_test::run_ok(
        {"openssl", "enc", "-aes-128-ctr", "-K", kesta_test::to_hex(kKey), "-iv", kesta_test::to_hex(kIv)},
        std::string(48, '\0')));
    ks.erase(ks.begin() + 20, ks.begin() + 32);
    EXPECT_EQ(outputs[1], ks);
}

// Where a cipher runs: the token, the software device, emulation only when
// the entry allows it; the object names the caller's device throughout.
TEST_F(CipherObjects, PlacesAndAccessors)
{
    // SM1 exists only on tokens: emulated CBC over the ECB-only token gives
    // what a token running SM1-CBC itself gives; without ECB2CBC, nothing.
    const Bytes data = bytes(40);
    KESTA_PKI_CIPHER direct = make(token, 1, kSm1Cbc, kIv.data(), kPkcs7);
    KESTA_PKI_CIPHER emulated = make(emulating, 1, kSm1Cbc, kIv.data(), kPkcs7);
    ASSERT_NE(direct, nullptr);
    ASSERT_NE(emulated, nullptr);
    EXPECT_EQ(full->last_cipher_id, kSm1Cbc);
    EXPECT_EQ(ecb->last_cipher_id, 0x3C00000);  // SM1-ECB
    EXPECT_EQ(run(direct, {data}).out, run(emulated, {data}).out);
    KestaPKICryptoFreeCipher(direct);
    KestaPKICryptoFreeCipher(emulated);
    EXPECT_EQ(make(plain, 1, kSm1Cbc, kIv.data(), kPkcs7), nullptr);
    kesta_pki_ctr_param ctr = counter(kIv, 128);
    EXPECT_EQ(make(plain, 1, kSm1Ctr, &ctr, kNoPadding), nullptr);
    // CTR decryption runs the token's ECB forwards.
    KESTA_PKI_CIPHER c = make(emulating, 0, kSm1Ctr, &ctr, kNoPadding);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(ecb->last_cipher_encrypt, 1);
    KestaPKICryptoFreeCipher(c);
    // Ids without an ECB base, or none at all.
    EXPECT_EQ(make(emulating, 1, 0x5400000, nullptr, kNoPadding), nullptr);
    EXPECT_EQ(make(emulating, 1, 0, nullptr, kNoPadding), nullptr);

    // AES-CBC: the token runs it itself; the ECB-only token hands it to the
    // software device (which needs no emulation), keeping its own handle.
    for (KESTA_PKI_DEVICE d : {token, plain}) {
        full->last_cipher_id = 0;
        c = make(d, 1, kAesCbc, kIv.data(), kPkcs7);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(full->last_cipher_id, d == token ? kAesCbc : 0);
        EXPECT_EQ(KestaPKICryptoGetCipherAlgorithm(c), kAesCbc);
        KESTA_PKI_DEVICE owner = KestaPKICryptoGetDeviceHandleFromCipher(c);
        EXPECT_EQ(owner, d);
        KestaPKICryptoFreeDevice(owner);
        KestaPKICryptoFreeCipher(c);
    }
    EXPECT_EQ(KestaPKICryptoGetCipherAlgorithm(nullptr), -1);
    EXPECT_EQ(KestaPKICryptoGetDeviceHandleFromCipher(nullptr), nullptr);

    // With no device at hand: the software device when it runs the id, else
    // the first token that does (SM1 on the token that runs it itself).
    c = KestaPKICryptoGetCipherHandle(1, kAesEcb, kKey.data(), 16, nullptr);
    ASSERT_NE(c, nullptr);
    KESTA_PKI_DEVICE owner = KestaPKICryptoGetDeviceHandleFromCipher(c);
    EXPECT_EQ(owner, soft);
    KestaPKICryptoFreeDevice(owner);
    KestaPKICryptoFreeCipher(c);
    c = KestaPKICryptoGetCipherHandle(1, kSm1Cbc, kKey.data(), 16, kIv.data());
    ASSERT_NE(c, nullptr);
    owner = KestaPKICryptoGetDeviceHandleFromCipher(c);
    char *serial = nullptr;
    ASSERT_EQ(KestaPKICryptoGetSerialNumber(owner, &serial), 1);
    EXPECT_STREQ(serial, "F1");  // the ECB-only tokens come first but do not run SM1-CBC
    KestaPKICryptoFreeMemory(serial);
    KestaPKICryptoFreeDevice(owner);
    KestaPKICryptoFreeCipher(c);
}

// A token that must log in and refuses to make the cipher is asked once
// more after the log-in; a token that cannot log in gives no cipher.
TEST_F(CipherObjects, OneLogInBeforeASecondTry)
{
    write_registry({entry("full", copy_driver("full", "co_login"), "COM", 9, {dword("mustLogin", 1)})});
    KESTA_PKI_DEVICE d = nullptr;
    ASSERT_EQ(KestaPKICryptoFindDevice(9, "F1", 0, &d), 1);
    Prompter::get().reset();
    ASSERT_EQ(KestaPKICryptoSetVerifyPwdCallback(d, Prompter::callback), 1);
    full->cipher_refusals = 1;
    KESTA_PKI_CIPHER c = make(d, 1, kAesCbc, kIv.data(), kPkcs7);
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(Prompter::get().calls, 1);
    KestaPKICryptoFreeCipher(c);
    full->cipher_refusals = 2;
    EXPECT_EQ(make(d, 1, kAesCbc, kIv.data(), kPkcs7), nullptr);
    full->cipher_refusals = 1;
    Prompter::get().answer = Prompter::kCancel;
    EXPECT_EQ(make(d, 1, kAesCbc, kIv.data(), kPkcs7), nullptr);
    KestaPKICryptoFreeDevice(d);
}

TEST_F(CipherObjects, Arguments)
{
    KESTA_PKI_CIPHER c = make(soft, 1, kAesCbc, kIv.data(), kNoPadding);
    unsigned char *out = reinterpret_cast<unsigned char *>(1);
    int32_t n = -1;
    const unsigned char byte = 0;
    EXPECT_EQ(KestaPKICryptoCipherUpdate(nullptr, &byte, 1, &out, &n), -2);
    EXPECT_EQ(KestaPKICryptoCipherUpdate(c, &byte, -1, &out, &n), -1);
    EXPECT_EQ(KestaPKICryptoCipherUpdate(c, &byte, 1, nullptr, &n), -1);
    EXPECT_EQ(KestaPKICryptoCipherUpdate(c, &byte, 1, &out, nullptr), -1);
    EXPECT_EQ(KestaPKICryptoCipherUpdate(c, nullptr, 1, &out, &n), -1);
    ASSERT_EQ(KestaPKICryptoCipherUpdate(c, nullptr, 0, &out, &n), 1);
    EXPECT_NE(out, nullptr);
    EXPECT_EQ(n, 0);
    KestaPKICryptoFreeMemory(out);
    EXPECT_EQ(KestaPKICryptoCipherFinal(nullptr, &out, &n), -2);
    EXPECT_EQ(KestaPKICryptoCipherFinal(c, nullptr, &n), -1);
    EXPECT_EQ(KestaPKICryptoCipherFinal(c, &out, nullptr), -1);
    // Padding 3 is refused and the setting stays: 5 bytes without padding cannot end.
    EXPECT_EQ(KestaPKICryptoCipherSetPadding(c, 3), -1);
    EXPECT_EQ(KestaPKICryptoCipherSetPadding(nullptr, 2), -2);
    EXPECT_EQ(run(c, {bytes(5)}).rc, 0);
    KestaPKICryptoFreeCipher(c);
    EXPECT_EQ(KestaPKICryptoFreeCipher(nullptr), 1);

    EXPECT_EQ(KestaPKICryptoNewCipher(nullptr, 1, kAesEcb, kKey.data(), 16, nullptr), nullptr);
    EXPECT_EQ(KestaPKICryptoNewCipher(soft, 1, kAesEcb, kKey.data(), -1, nullptr), nullptr);
    EXPECT_EQ(KestaPKICryptoNewCipher(soft, 1, kAesEcb, nullptr, 16, nullptr), nullptr);
    EXPECT_EQ(KestaPKICryptoNewCipher(soft, 1, kAesCbc, kKey.data(), 16, nullptr), nullptr);  // no IV
    EXPECT_EQ(KestaPKICryptoNewCipher(emulating, 1, kSm1Cbc, kKey.data(), 16, nullptr), nullptr);
    EXPECT_EQ(ecb->live_ciphers, 0);
}

// RC4 has no blocks: every piece goes through at once, and the final is empty.
TEST_F(CipherObjects, StreamCipher)
{
    const Bytes key = kesta_test::from_hex("0102030405");
    // RFC 6229, key 0x0102030405: the first 16 bytes of keystream.
    KESTA_PKI_CIPHER c = make(soft, 1, 0x1800000, nullptr, kPkcs7, key);
    ASSERT_NE(c, nullptr);
    Outcome o = run(c, split(Bytes(16), {3, 3, 10}));
    EXPECT_EQ(o.lengths, (std::vector<int32_t>{3, 0, 7, 6}));
    EXPECT_EQ(kesta_test::to_hex(o.out), "b2396305f03dc027ccc3524a0a1118a8");
    KestaPKICryptoFreeCipher(c);
}

}  // namespace
