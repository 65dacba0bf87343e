// AES (FIPS 197) on 32-bit lookup tables: four round tables per direction,
// the last encryption round reusing the byte positions of those tables and
// the last decryption round using the inverse S-box. The tables are computed
// at compile time from the field arithmetic, so no hand-copied constant can
// be wrong. Where the processor has AES-NI, every operation (the key
// expansion included) runs on it instead, and the table code is not used.
#include "aes_ni.h"
#include "cipher_common.h"

#include <array>

namespace {

using namespace kesta::cipher;

constexpr uint8_t xtime(uint8_t a) { return uint8_t((a << 1) ^ ((a & 0x80) ? 0x1b : 0)); }

constexpr uint8_t gmul(uint8_t a, uint8_t b)
{
    uint8_t r = 0;
    while (b) {
        if (b & 1) r ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return r;
}

struct Tables {
    std::array<uint8_t, 256> sbox{};
    std::array<uint8_t, 256> inv_sbox{};
    std::array<std::array<uint32_t, 256>, 4> te{};
    std::array<std::array<uint32_t, 256>, 4> td{};
};

constexpr Tables make_tables()
{
    Tables t;
    // Multiplicative inverses through the generator 3: exp/log tables.
    std::array<uint8_t, 256> exp{}, log{};
    uint8_t x = 1;
    for (int i = 0; i < 255; ++i) {
        exp[i] = x;
        log[x] = uint8_t(i);
        x = gmul(x, 3);
    }
    for (int a = 0; a < 256; ++a) {
        uint8_t inv = a ? exp[(255 - log[a]) % 255] : 0;
        uint8_t s = inv;
        for (int k = 1; k <= 4; ++k) s ^= uint8_t((inv << k) | (inv >> (8 - k)));
        s ^= 0x63;
        t.sbox[a] = s;
        t.inv_sbox[s] = uint8_t(a);
    }
    for (int a = 0; a < 256; ++a) {
        uint8_t s = t.sbox[a];
        uint32_t e = uint32_t(gmul(s, 2)) << 24 | uint32_t(s) << 16 | uint32_t(s) << 8 | gmul(s, 3);
        uint8_t i = t.inv_sbox[a];
        uint32_t d = uint32_t(gmul(i, 14)) << 24 | uint32_t(gmul(i, 9)) << 16 |
                     uint32_t(gmul(i, 13)) << 8 | gmul(i, 11);
        for (int k = 0; k < 4; ++k) {
            t.te[k][a] = rotr32(e, 8 * k);
            t.td[k][a] = rotr32(d, 8 * k);
        }
    }
    return t;
}

alignas(64) constexpr Tables kT = make_tables();
constexpr auto &Te0 = kT.te[0], &Te1 = kT.te[1], &Te2 = kT.te[2], &Te3 = kT.te[3];
constexpr auto &Td0 = kT.td[0], &Td1 = kT.td[1], &Td2 = kT.td[2], &Td3 = kT.td[3];

static_assert(kT.sbox[0x00] == 0x63 && kT.sbox[0x53] == 0xed && kT.inv_sbox[0x63] == 0x00);

struct AesKey {
    uint32_t enc[60];
    uint32_t dec[60];
    int32_t rounds;
    // With AES-NI: the same round keys in the byte order of the instructions.
    unsigned char hw_enc[240];
    unsigned char hw_dec[240];
};

inline bool hardware() { return KESTA_X86_ACCEL && kesta::cpu::has_aes(); }

uint32_t sub_word(uint32_t w)
{
#if KESTA_X86_ACCEL
    if (hardware()) return aesni::sub_word(w);
#endif
    return uint32_t(kT.sbox[w >> 24]) << 24 | uint32_t(kT.sbox[(w >> 16) & 0xff]) << 16 |
           uint32_t(kT.sbox[(w >> 8) & 0xff]) << 8 | kT.sbox[w & 0xff];
}

void *aes_new(const unsigned char *key, int32_t key_length)
{
    if (!key || (key_length != 16 && key_length != 24 && key_length != 32)) return nullptr;
    AesKey *k = new_key_object<AesKey>();
    if (!k) return nullptr;
    const int nk = key_length / 4;
    k->rounds = nk + 6;
    const int words = 4 * (k->rounds + 1);
    for (int i = 0; i < nk; ++i) k->enc[i] = load_be32(key + 4 * i);
    uint32_t rcon = 1;
    for (int i = nk; i < words; ++i) {
        uint32_t w = k->enc[i - 1];
        if (i % nk == 0) {
            w = sub_word(rotl32(w, 8)) ^ (rcon << 24);
            rcon = xtime(uint8_t(rcon));
        } else if (nk > 6 && i % nk == 4) {
            w = sub_word(w);
        }
        k->enc[i] = k->enc[i - nk] ^ w;
    }
#if KESTA_X86_ACCEL
    if (hardware()) {
        for (int i = 0; i < words; ++i) store_be32(k->hw_enc + 4 * i, k->enc[i]);
        aesni::inverse_keys(k->hw_enc, k->rounds, k->hw_dec);
        for (int i = 0; i < words; ++i) k->dec[i] = load_be32(k->hw_dec + 4 * i);
        return k;
    }
#endif
    // Equivalent inverse cipher: round keys in reverse order, InvMixColumns
    // applied to every one but the first and the last.
    for (int r = 0; r <= k->rounds; ++r)
        for (int c = 0; c < 4; ++c) k->dec[4 * r + c] = k->enc[4 * (k->rounds - r) + c];
    for (int i = 4; i < 4 * k->rounds; ++i) {
        uint32_t w = k->dec[i];
        k->dec[i] = Td0[kT.sbox[w >> 24]] ^ Td1[kT.sbox[(w >> 16) & 0xff]] ^
                    Td2[kT.sbox[(w >> 8) & 0xff]] ^ Td3[kT.sbox[w & 0xff]];
    }
    return k;
}

void aes_free(void *key) { free_key_object<AesKey>(key); }

int32_t aes_number() { return KESTA_CIPHER_NUMBER_AES; }

int32_t aes_block_bits(const void *) { return 128; }

inline uint32_t b0(uint32_t x) { return x >> 24; }
inline uint32_t b1(uint32_t x) { return (x >> 16) & 0xff; }
inline uint32_t b2(uint32_t x) { return (x >> 8) & 0xff; }
inline uint32_t b3(uint32_t x) { return x & 0xff; }

// One full round; the XORs form a tree so that a round's latency is one
// load and two XORs after the last byte is extracted.
#define AES_ENC_ROUND(d0, d1, d2, d3, a0, a1, a2, a3, rk)                                          \
    d0 = (Te0[b0(a0)] ^ Te1[b1(a1)]) ^ (Te2[b2(a2)] ^ Te3[b3(a3)] ^ (rk)[0]);                     \
    d1 = (Te0[b0(a1)] ^ Te1[b1(a2)]) ^ (Te2[b2(a3)] ^ Te3[b3(a0)] ^ (rk)[1]);                     \
    d2 = (Te0[b0(a2)] ^ Te1[b1(a3)]) ^ (Te2[b2(a0)] ^ Te3[b3(a1)] ^ (rk)[2]);                     \
    d3 = (Te0[b0(a3)] ^ Te1[b1(a0)]) ^ (Te2[b2(a1)] ^ Te3[b3(a2)] ^ (rk)[3])

// The cipher on a state held in four big-endian words, in place.
template <int Rounds>
inline void encrypt_words(const uint32_t *rk, uint32_t &s0, uint32_t &s1, uint32_t &s2, uint32_t &s3)
{
    s0 ^= rk[0];
    s1 ^= rk[1];
    s2 ^= rk[2];
    s3 ^= rk[3];
    uint32_t t0, t1, t2, t3;
#pragma GCC unroll 8
    for (int r = 1; r < Rounds - 1; r += 2) {
        AES_ENC_ROUND(t0, t1, t2, t3, s0, s1, s2, s3, rk + 4 * r);
        AES_ENC_ROUND(s0, s1, s2, s3, t0, t1, t2, t3, rk + 4 * r + 4);
    }
    AES_ENC_ROUND(t0, t1, t2, t3, s0, s1, s2, s3, rk + 4 * (Rounds - 1));
    rk += 4 * Rounds;
    // Last round: SubBytes and ShiftRows only; each table holds the plain
    // S-box value in one byte position.
    s0 = (Te2[b0(t0)] & 0xff000000) ^ (Te3[b1(t1)] & 0x00ff0000) ^ (Te0[b2(t2)] & 0x0000ff00) ^
         (Te1[b3(t3)] & 0x000000ff) ^ rk[0];
    s1 = (Te2[b0(t1)] & 0xff000000) ^ (Te3[b1(t2)] & 0x00ff0000) ^ (Te0[b2(t3)] & 0x0000ff00) ^
         (Te1[b3(t0)] & 0x000000ff) ^ rk[1];
    s2 = (Te2[b0(t2)] & 0xff000000) ^ (Te3[b1(t3)] & 0x00ff0000) ^ (Te0[b2(t0)] & 0x0000ff00) ^
         (Te1[b3(t1)] & 0x000000ff) ^ rk[2];
    s3 = (Te2[b0(t3)] & 0xff000000) ^ (Te3[b1(t0)] & 0x00ff0000) ^ (Te0[b2(t1)] & 0x0000ff00) ^
         (Te1[b3(t2)] & 0x000000ff) ^ rk[3];
}

// ECB (chain false) or CBC encryption of whole blocks; in CBC the chaining
// value stays in registers from one block to the next.
template <int Rounds>
void encrypt_run(const uint32_t *rk, uint32_t *chain, const unsigned char *in, int32_t blocks,
                 unsigned char *out)
{
    uint32_t c0 = 0, c1 = 0, c2 = 0, c3 = 0;
    if (chain) c0 = chain[0], c1 = chain[1], c2 = chain[2], c3 = chain[3];
    for (; blocks > 0; --blocks, in += 16, out += 16) {
        uint32_t s0 = load_be32(in) ^ c0, s1 = load_be32(in + 4) ^ c1;
        uint32_t s2 = load_be32(in + 8) ^ c2, s3 = load_be32(in + 12) ^ c3;
        encrypt_words<Rounds>(rk, s0, s1, s2, s3);
        store_be32(out, s0);
        store_be32(out + 4, s1);
        store_be32(out + 8, s2);
        store_be32(out + 12, s3);
        if (chain) c0 = s0, c1 = s1, c2 = s2, c3 = s3;
    }
    if (chain) chain[0] = c0, chain[1] = c1, chain[2] = c2, chain[3] = c3;
}

void encrypt_any(const AesKey *k, uint32_t *chain, const unsigned char *in, int32_t blocks,
                 unsigned char *out)
{
    switch (k->rounds) {
    case 10: encrypt_run<10>(k->enc, chain, in, blocks, out); break;
    case 12: encrypt_run<12>(k->enc, chain, in, blocks, out); break;
    default: encrypt_run<14>(k->enc, chain, in, blocks, out); break;
    }
}

void decrypt_block(const AesKey *k, const unsigned char *in, unsigned char *out)
{
    const uint32_t *rk = k->dec;
    const uint8_t *isb = kT.inv_sbox.data();
    uint32_t s0 = load_be32(in) ^ rk[0], s1 = load_be32(in + 4) ^ rk[1];
    uint32_t s2 = load_be32(in + 8) ^ rk[2], s3 = load_be32(in + 12) ^ rk[3];
    uint32_t t0, t1, t2, t3;
    for (int r = k->rounds >> 1;;) {
        t0 = Td0[b0(s0)] ^ Td1[b1(s3)] ^ Td2[b2(s2)] ^ Td3[b3(s1)] ^ rk[4];
        t1 = Td0[b0(s1)] ^ Td1[b1(s0)] ^ Td2[b2(s3)] ^ Td3[b3(s2)] ^ rk[5];
        t2 = Td0[b0(s2)] ^ Td1[b1(s1)] ^ Td2[b2(s0)] ^ Td3[b3(s3)] ^ rk[6];
        t3 = Td0[b0(s3)] ^ Td1[b1(s2)] ^ Td2[b2(s1)] ^ Td3[b3(s0)] ^ rk[7];
        rk += 8;
        if (--r == 0) break;
        s0 = Td0[b0(t0)] ^ Td1[b1(t3)] ^ Td2[b2(t2)] ^ Td3[b3(t1)] ^ rk[0];
        s1 = Td0[b0(t1)] ^ Td1[b1(t0)] ^ Td2[b2(t3)] ^ Td3[b3(t2)] ^ rk[1];
        s2 = Td0[b0(t2)] ^ Td1[b1(t1)] ^ Td2[b2(t0)] ^ Td3[b3(t3)] ^ rk[2];
        s3 = Td0[b0(t3)] ^ Td1[b1(t2)] ^ Td2[b2(t1)] ^ Td3[b3(t0)] ^ rk[3];
    }
    s0 = uint32_t(isb[b0(t0)]) << 24 ^ uint32_t(isb[b1(t3)]) << 16 ^ uint32_t(isb[b2(t2)]) << 8 ^
         isb[b3(t1)] ^ rk[0];
    s1 = uint32_t(isb[b0(t1)]) << 24 ^ uint32_t(isb[b1(t0)]) << 16 ^ uint32_t(isb[b2(t3)]) << 8 ^
         isb[b3(t2)] ^ rk[1];
    s2 = uint32_t(isb[b0(t2)]) << 24 ^ uint32_t(isb[b1(t1)]) << 16 ^ uint32_t(isb[b2(t0)]) << 8 ^
         isb[b3(t3)] ^ rk[2];
    s3 = uint32_t(isb[b0(t3)]) << 24 ^ uint32_t(isb[b1(t2)]) << 16 ^ uint32_t(isb[b2(t1)]) << 8 ^
         isb[b3(t0)] ^ rk[3];
    store_be32(out, s0);
    store_be32(out + 4, s1);
    store_be32(out + 8, s2);
    store_be32(out + 12, s3);
}

int aes_encrypt(void *key, const unsigned char *in, int32_t length, unsigned char *out)
{
    if (length < 16) return 1;
    const AesKey *k = static_cast<const AesKey *>(key);
#if KESTA_X86_ACCEL
    if (hardware()) {
        aesni::ecb_encrypt(k->hw_enc, k->rounds, in, size_t(length / 16), out);
        return 1;
    }
#endif
    encrypt_any(k, nullptr, in, length / 16, out);
    return 1;
}

int aes_decrypt(void *key, const unsigned char *in, int32_t length, unsigned char *out)
{
    if (length < 16) return 1;
    const AesKey *k = static_cast<const AesKey *>(key);
#if KESTA_X86_ACCEL
    if (hardware()) {
        aesni::ecb_decrypt(k->hw_dec, k->rounds, in, size_t(length / 16), out);
        return 1;
    }
#endif
    for (int32_t n = length / 16; n > 0; --n, in += 16, out += 16) decrypt_block(k, in, out);
    return 1;
}

constexpr kesta_cipher_method kAes = {aes_new,         aes_free, aes_number, aes_encrypt,
                                      aes_decrypt,     aes_block_bits, nullptr, nullptr,
                                      nullptr,         nullptr};

}  // namespace

void kesta::cipher::aes_cbc_encrypt(void *key, unsigned char *iv, const unsigned char *in,
                                    int32_t blocks, unsigned char *out)
{
    const AesKey *k = static_cast<const AesKey *>(key);
#if KESTA_X86_ACCEL
    if (hardware()) {
        aesni::cbc_encrypt(k->hw_enc, k->rounds, iv, in, size_t(blocks), out);
        return;
    }
#endif
    uint32_t chain[4];
    for (int i = 0; i < 4; ++i) chain[i] = load_be32(iv + 4 * i);
    encrypt_any(k, chain, in, blocks, out);
    for (int i = 0; i < 4; ++i) store_be32(iv + 4 * i, chain[i]);
}

void kesta::cipher::aes_cbc_decrypt(void *key, unsigned char *iv, const unsigned char *in,
                                    int32_t blocks, unsigned char *out)
{
    const AesKey *k = static_cast<const AesKey *>(key);
#if KESTA_X86_ACCEL
    if (hardware()) {
        aesni::cbc_decrypt(k->hw_dec, k->rounds, iv, in, size_t(blocks), out);
        return;
    }
#endif
    cbc_decrypt_loop<16>(iv, in, blocks, out, [k](const unsigned char *c, unsigned char *p) { decrypt_block(k, c, p); });
}

void kesta::cipher::aes_ctr(void *key, const unsigned char *counter, const unsigned char *in,
                            int32_t blocks, unsigned char *out)
{
    const AesKey *k = static_cast<const AesKey *>(key);
#if KESTA_X86_ACCEL
    if (hardware()) {
        aesni::ctr(k->hw_enc, k->rounds, counter, in, size_t(blocks), out);
        return;
    }
#endif
    ctr_loop<16>(counter, in, blocks, out,
                 [k](const unsigned char *c, int32_t n, unsigned char *ks) { encrypt_any(k, nullptr, c, n, ks); });
}

extern "C" KESTA_EXPORT const kesta_cipher_method *kesta_crypto_aes_function(void) { return &kAes; }
