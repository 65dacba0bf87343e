// SM4 (GB/T 32907-2016). Each round's S-box layer and linear transform L
// are one lookup per byte in four combined tables; runs of blocks are
// processed two at a time so that the two round chains overlap. Where the
// processor has AES-NI, runs of four blocks and more go through sm4_ni.cpp.
#include "cipher_common.h"
#include "sm4_field.h"
#include "sm4_ni.h"

#include <array>

namespace {

using namespace kesta::cipher;

// a^254, the inverse of a in SM4's field (0 for 0): seven squarings and
// multiplications, cheap enough for every compiler's constant-evaluation
// budget. The S-box of the standard is built from it (sm4_field.h).
constexpr uint8_t gf_inv(uint8_t a)
{
    uint8_t r = 1, square = a;
    for (int i = 1; i < 8; ++i) {
        square = gf256_mul(square, square, kSm4FieldPoly);
        r = gf256_mul(r, square, kSm4FieldPoly);
    }
    return r;
}

struct Tables {
    std::array<uint8_t, 256> sbox{};
    std::array<std::array<uint32_t, 256>, 4> t{};
};

constexpr uint32_t linear(uint32_t b)
{
    return b ^ rotl32(b, 2) ^ rotl32(b, 10) ^ rotl32(b, 18) ^ rotl32(b, 24);
}

constexpr Tables make_tables()
{
    Tables t;
    for (int x = 0; x < 256; ++x) {
        t.sbox[x] = sm4_affine(gf_inv(sm4_affine(uint8_t(x))));
        uint32_t w = linear(uint32_t(t.sbox[x]) << 24);
        for (int k = 0; k < 4; ++k) t.t[k][x] = rotr32(w, 8 * k);
    }
    return t;
}

alignas(64) constexpr Tables kT = make_tables();
constexpr auto &T0 = kT.t[0], &T1 = kT.t[1], &T2 = kT.t[2], &T3 = kT.t[3];

// Spot checks against the table printed in the standard.
static_assert(kT.sbox[0x00] == 0xd6 && kT.sbox[0x01] == 0x90 && kT.sbox[0x7f] == 0x9e &&
              kT.sbox[0xa5] == 0x66 && kT.sbox[0xff] == 0x48);

constexpr uint32_t kFK[4] = {0xa3b1bac6, 0x56aa3350, 0x677d9197, 0xb27022dc};

struct Sm4Key {
    uint32_t enc[32];
    uint32_t dec[32];
};

// x ^ T(a ^ b ^ c ^ rk), with c the word computed last: the XORs are
// grouped so that only one of them waits for c and two for the lookups.
inline uint32_t round_of(uint32_t x, uint32_t a, uint32_t b, uint32_t c, uint32_t rk)
{
    const uint32_t w = (a ^ b ^ rk) ^ c;
    return (T0[w >> 24] ^ T1[(w >> 16) & 0xff]) ^ (T2[(w >> 8) & 0xff] ^ T3[w & 0xff] ^ x);
}

uint32_t t_key(uint32_t x)
{
    uint32_t b = uint32_t(kT.sbox[x >> 24]) << 24 | uint32_t(kT.sbox[(x >> 16) & 0xff]) << 16 |
                 uint32_t(kT.sbox[(x >> 8) & 0xff]) << 8 | kT.sbox[x & 0xff];
    return b ^ rotl32(b, 13) ^ rotl32(b, 23);
}

void *sm4_new(const unsigned char *key, int32_t key_length)
{
    if (!key || key_length != 16) return nullptr;
    Sm4Key *k = new_key_object<Sm4Key>();
    if (!k) return nullptr;
    uint32_t w[4];
    for (int i = 0; i < 4; ++i) w[i] = load_be32(key + 4 * i) ^ kFK[i];
    for (int i = 0; i < 32; ++i) {
        uint32_t ck = 0;
        for (int j = 0; j < 4; ++j) ck = ck << 8 | uint8_t((4 * i + j) * 7);
        uint32_t rk = w[i & 3] ^ t_key(w[(i + 1) & 3] ^ w[(i + 2) & 3] ^ w[(i + 3) & 3] ^ ck);
        w[i & 3] = rk;
        k->enc[i] = rk;
        k->dec[31 - i] = rk;
    }
    kesta_cleanse(w, sizeof w);
    return k;
}

void sm4_free(void *key) { free_key_object<Sm4Key>(key); }

int32_t sm4_number() { return KESTA_CIPHER_NUMBER_SM4; }

int32_t sm4_block_bits(const void *) { return 128; }

// The final reverse transformation: the last four words in reverse order.
inline void store_reversed(unsigned char *out, uint32_t x0, uint32_t x1, uint32_t x2, uint32_t x3)
{
    store_be32(out, x3);
    store_be32(out + 4, x2);
    store_be32(out + 8, x1);
    store_be32(out + 12, x0);
}

// 32 rounds on four words in place.
inline void rounds(const uint32_t *rk, uint32_t &x0, uint32_t &x1, uint32_t &x2, uint32_t &x3)
{
    for (int i = 0; i < 32; i += 4) {
        x0 = round_of(x0, x1, x2, x3, rk[i]);
        x1 = round_of(x1, x2, x3, x0, rk[i + 1]);
        x2 = round_of(x2, x3, x0, x1, rk[i + 2]);
        x3 = round_of(x3, x0, x1, x2, rk[i + 3]);
    }
}

void crypt_one(const uint32_t *rk, const unsigned char *in, unsigned char *out)
{
    uint32_t x0 = load_be32(in), x1 = load_be32(in + 4), x2 = load_be32(in + 8),
             x3 = load_be32(in + 12);
    rounds(rk, x0, x1, x2, x3);
    store_reversed(out, x0, x1, x2, x3);
}

// Two independent blocks side by side: the round chain of one fills the
// load latency of the other.
void crypt_two(const uint32_t *rk, const unsigned char *in, unsigned char *out)
{
    uint32_t a0 = load_be32(in), a1 = load_be32(in + 4), a2 = load_be32(in + 8),
             a3 = load_be32(in + 12);
    uint32_t b0 = load_be32(in + 16), b1 = load_be32(in + 20), b2 = load_be32(in + 24),
             b3 = load_be32(in + 28);
    for (int i = 0; i < 32; i += 4) {
        a0 = round_of(a0, a1, a2, a3, rk[i]);
        b0 = round_of(b0, b1, b2, b3, rk[i]);
        a1 = round_of(a1, a2, a3, a0, rk[i + 1]);
        b1 = round_of(b1, b2, b3, b0, rk[i + 1]);
        a2 = round_of(a2, a3, a0, a1, rk[i + 2]);
        b2 = round_of(b2, b3, b0, b1, rk[i + 2]);
        a3 = round_of(a3, a0, a1, a2, rk[i + 3]);
        b3 = round_of(b3, b0, b1, b2, rk[i + 3]);
    }
    store_reversed(out, a0, a1, a2, a3);
    store_reversed(out + 16, b0, b1, b2, b3);
}

int crypt(const uint32_t *rk, const unsigned char *in, int32_t length, unsigned char *out)
{
    int32_t n = length / 16;
#if KESTA_X86_ACCEL
    // Runs of four blocks and more go through AES-NI; a lone block is
    // faster on the tables.
    if (n >= 4 && kesta::cpu::has_aes()) {
        const int32_t done = int32_t(sm4ni::crypt(rk, in, size_t(n), out));
        in += 16 * done;
        out += 16 * done;
        n -= done;
    }
#endif
    for (; n >= 2; n -= 2, in += 32, out += 32) crypt_two(rk, in, out);
    if (n == 1) crypt_one(rk, in, out);
    return 1;
}

int sm4_encrypt(void *key, const unsigned char *in, int32_t length, unsigned char *out)
{
    return crypt(static_cast<const Sm4Key *>(key)->enc, in, length, out);
}

int sm4_decrypt(void *key, const unsigned char *in, int32_t length, unsigned char *out)
{
    return crypt(static_cast<const Sm4Key *>(key)->dec, in, length, out);
}

constexpr kesta_cipher_method kSm4 = {sm4_new,     sm4_free,       sm4_number, sm4_encrypt,
                                      sm4_decrypt, sm4_block_bits, nullptr,    nullptr,
                                      nullptr,     nullptr};

}  // namespace

void kesta::cipher::sm4_cbc_encrypt(void *key, unsigned char *iv, const unsigned char *in,
                                    int32_t blocks, unsigned char *out)
{
    // The chaining value stays in registers from one block to the next.
    const uint32_t *rk = static_cast<const Sm4Key *>(key)->enc;
    uint32_t c0 = load_be32(iv), c1 = load_be32(iv + 4), c2 = load_be32(iv + 8), c3 = load_be32(iv + 12);
    for (; blocks > 0; --blocks, in += 16, out += 16) {
        uint32_t x0 = load_be32(in) ^ c0, x1 = load_be32(in + 4) ^ c1, x2 = load_be32(in + 8) ^ c2,
                 x3 = load_be32(in + 12) ^ c3;
        rounds(rk, x0, x1, x2, x3);
        c0 = x3, c1 = x2, c2 = x1, c3 = x0;
        store_reversed(out, x0, x1, x2, x3);
    }
    store_reversed(iv, c3, c2, c1, c0);
}

void kesta::cipher::sm4_ctr(void *key, const unsigned char *counter, const unsigned char *in,
                            int32_t blocks, unsigned char *out)
{
    const uint32_t *rk = static_cast<const Sm4Key *>(key)->enc;
    ctr_loop<16>(counter, in, blocks, out,
                 [rk](const unsigned char *c, int32_t n, unsigned char *ks) { crypt(rk, c, 16 * n, ks); });
}

extern "C" KESTA_EXPORT const kesta_cipher_method *kesta_crypto_sms4_function(void) { return &kSm4; }
