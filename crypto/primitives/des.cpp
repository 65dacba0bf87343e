// DES (FIPS 46-3) and Triple DES in EDE form (SP 800-67), the DES weak-key
// list and the odd-parity helpers.
//
// Layout of the round: the right half is kept rotated right by 3 bits, so
// that the expansion E of every S-box input is a plain 6-bit field: the
// inputs of S1, S3, S5, S7 are bits 24, 16, 8, 0 of the rotated half, those
// of S8, S2, S4, S6 bits 24, 16, 8, 0 of the half rotated by 4 more. Each
// round key is stored the same way (two words, one 6-bit field per byte),
// and the eight S-box tables already hold the P-permuted output rotated by
// 3, so a round is two XORs, one rotation and eight lookups.
#include "cipher_common.h"

#include <array>
#include <utility>

namespace {

using namespace kesta::cipher;

constexpr uint8_t kSbox[8][4][16] = {
    {{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
     {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
     {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
     {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
    {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
     {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
     {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
     {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
    {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
     {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
     {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
     {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
    {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
     {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
     {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
     {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
    {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
     {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
     {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
     {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
    {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
     {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
     {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
     {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
    {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
     {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
     {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
     {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
    {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
     {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
     {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
     {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}}};

constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

constexpr uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                              10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                              63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                              14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
                              23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
                              41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
                              44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// Combined S-box and P tables, output rotated right by 3 (see above).
constexpr std::array<std::array<uint32_t, 64>, 8> make_sp()
{
    std::array<std::array<uint32_t, 64>, 8> sp{};
    for (int box = 0; box < 8; ++box)
        for (int v = 0; v < 64; ++v) {
            int row = ((v >> 4) & 2) | (v & 1), col = (v >> 1) & 15;
            uint32_t s = uint32_t(kSbox[box][row][col]) << (28 - 4 * box);
            uint32_t p = 0;
            for (int i = 0; i < 32; ++i)
                if (s & (0x80000000u >> (kP[i] - 1))) p |= 0x80000000u >> i;
            sp[box][v] = rotr32(p, 3);
        }
    return sp;
}

alignas(64) constexpr auto kSP = make_sp();

constexpr std::array<uint8_t, 256> make_parity()
{
    std::array<uint8_t, 256> t{};
    for (int b = 0; b < 256; ++b) {
        int ones = __builtin_popcount(unsigned(b & 0xfe));
        t[b] = uint8_t((b & 0xfe) | ((ones & 1) ? 0 : 1));
    }
    return t;
}

constexpr auto kOddParity = make_parity();
static_assert(kOddParity[0] == 1 && kOddParity[1] == 1 && kOddParity[2] == 2 && kOddParity[3] == 2);

// The 4 weak, 12 semi-weak and 48 possibly weak keys, in odd-parity form.
constexpr uint64_t kWeakKeys[64] = {
    0x0101010101010101, 0x1F1F1F1F0E0E0E0E, 0xE0E0E0E0F1F1F1F1, 0xFEFEFEFEFEFEFEFE,
    0x01FE01FE01FE01FE, 0xFE01FE01FE01FE01, 0x1FE01FE00EF10EF1, 0xE01FE01FF10EF10E,
    0x01E001E001F101F1, 0xE001E001F101F101, 0x1FFE1FFE0EFE0EFE, 0xFE1FFE1FFE0EFE0E,
    0x011F011F010E010E, 0x1F011F010E010E01, 0xE0FEE0FEF1FEF1FE, 0xFEE0FEE0FEF1FEF1,
    0x1F1F01010E0E0101, 0x011F1F01010E0E01, 0x1F01011F0E01010E, 0x01011F1F01010E0E,
    0xE0E00101F1F10101, 0xFEFE0101FEFE0101, 0xFEE01F01FEF10E01, 0xE0FE1F01F1FE0E01,
    0xFEE0011FFEF1010E, 0xE0FE011FF1FE010E, 0xE0E01F1FF1F10E0E, 0xFEFE1F1FFEFE0E0E,
    0xFE1FE001FE0EF101, 0xE01FFE01F10EFE01, 0xFE01E01FFE01F10E, 0xE001FE1FF101FE0E,
    0x01E0E00101F1F101, 0x1FFEE0010EFEF101, 0x1FE0FE010EF1FE01, 0x01FEFE0101FEFE01,
    0x1FE0E01F0EF1F10E, 0x01FEE01F01FEF10E, 0x01E0FE1F01F1FE0E, 0x1FFEFE1F0EFEFE0E,
    0xE00101E0F10101F1, 0xFE1F01E0FE0E01F1, 0xFE011FE0FE010EF1, 0xE01F1FE0F10E0EF1,
    0xFE0101FEFE0101FE, 0xE01F01FEF10E01FE, 0xE0011FFEF1010EFE, 0xFE1F1FFEFE0E0EFE,
    0x1FFE01E00EFE01F1, 0x01FE1FE001FE0EF1, 0x1FE001FE0EF101FE, 0x01E01FFE01F10EFE,
    0x0101E0E00101F1F1, 0x1F1FE0E00E0EF1F1, 0x1F01FEE00E01FEF1, 0x011FFEE0010EFEF1,
    0x1F01E0FE0E01F1FE, 0x011FE0FE010EF1FE, 0x0101FEFE0101FEFE, 0x1F1FFEFE0E0EFEFE,
    0xFEFEE0E0FEFEF1F1, 0xE0FEFEE0F1FEFEF1, 0xFEE0E0FEFEF1F1FE, 0xE0E0FEFEF1F1FEFE};

uint64_t load_be64(const unsigned char *p) { return uint64_t(load_be32(p)) << 32 | load_be32(p + 4); }

struct DesKey {
    uint32_t enc[32];
    uint32_t dec[32];
    int32_t weak;
};

struct TdesKey {
    DesKey *k1, *k2, *k3;  // k3 is null for a 16-byte key (K3 = K1)
    int32_t weak;
};

void des_schedule(uint64_t key, DesKey *k)
{
    uint64_t cd = 0;
    for (int i = 0; i < 56; ++i) cd = cd << 1 | ((key >> (64 - kPC1[i])) & 1);
    uint32_t c = uint32_t(cd >> 28), d = uint32_t(cd & 0x0fffffff);
    for (int round = 0; round < 16; ++round) {
        for (int s = 0; s < kShifts[round]; ++s) {
            c = ((c << 1) | (c >> 27)) & 0x0fffffff;
            d = ((d << 1) | (d >> 27)) & 0x0fffffff;
        }
        uint64_t both = uint64_t(c) << 28 | d, sub = 0;
        for (int i = 0; i < 48; ++i) sub = sub << 1 | ((both >> (56 - kPC2[i])) & 1);
        uint32_t g[8];
        for (int j = 0; j < 8; ++j) g[j] = uint32_t(sub >> (42 - 6 * j)) & 0x3f;
        uint32_t odd = g[0] << 24 | g[2] << 16 | g[4] << 8 | g[6];
        uint32_t even = g[7] << 24 | g[1] << 16 | g[3] << 8 | g[5];
        k->enc[2 * round] = odd;
        k->enc[2 * round + 1] = even;
        k->dec[30 - 2 * round] = odd;
        k->dec[31 - 2 * round] = even;
    }
}

DesKey *des_make(const unsigned char *key)
{
    DesKey *k = new_key_object<DesKey>();
    if (!k) return nullptr;
    unsigned char parity[8];
    for (int i = 0; i < 8; ++i) parity[i] = kOddParity[key[i]];
    uint64_t v = load_be64(parity);
    des_schedule(v, k);
    k->weak = 0;
    for (uint64_t w : kWeakKeys)
        if (w == v) k->weak = 1;
    kesta_cleanse(parity, sizeof parity);
    v = 0;
    return k;
}

void *des_new(const unsigned char *key, int32_t key_length)
{
    if (!key || key_length != 8) return nullptr;
    return des_make(key);
}

void des_free(void *key) { free_key_object<DesKey>(key); }

#define DES_PERM(a, b, n, m)                          \
    do {                                              \
        uint32_t t_ = (((a) >> (n)) ^ (b)) & (m);     \
        (b) ^= t_;                                    \
        (a) ^= t_ << (n);                             \
    } while (0)

inline void initial_perm(uint32_t &l, uint32_t &r)
{
    DES_PERM(l, r, 4, 0x0f0f0f0fu);
    DES_PERM(l, r, 16, 0x0000ffffu);
    DES_PERM(r, l, 2, 0x33333333u);
    DES_PERM(r, l, 8, 0x00ff00ffu);
    DES_PERM(l, r, 1, 0x55555555u);
    l = rotr32(l, 3);
    r = rotr32(r, 3);
}

inline void final_perm(uint32_t &l, uint32_t &r)
{
    l = rotl32(l, 3);
    r = rotl32(r, 3);
    DES_PERM(l, r, 1, 0x55555555u);
    DES_PERM(r, l, 8, 0x00ff00ffu);
    DES_PERM(r, l, 2, 0x33333333u);
    DES_PERM(l, r, 16, 0x0000ffffu);
    DES_PERM(l, r, 4, 0x0f0f0f0fu);
}

inline uint32_t feistel(uint32_t r, const uint32_t *ks)
{
    uint32_t x = r ^ ks[0], y = rotr32(r, 4) ^ ks[1];
    return kSP[0][(x >> 24) & 0x3f] ^ kSP[2][(x >> 16) & 0x3f] ^ kSP[4][(x >> 8) & 0x3f] ^
           kSP[6][x & 0x3f] ^ kSP[7][(y >> 24) & 0x3f] ^ kSP[1][(y >> 16) & 0x3f] ^
           kSP[3][(y >> 8) & 0x3f] ^ kSP[5][y & 0x3f];
}

// Sixteen rounds on halves in the rotated form; ends with the halves swapped,
// so that the result feeds the next DES of a Triple DES directly.
inline void rounds16(const uint32_t *ks, uint32_t &l, uint32_t &r)
{
    for (int i = 0; i < 32; i += 4) {
        l ^= feistel(r, ks + i);
        r ^= feistel(l, ks + i + 2);
    }
    std::swap(l, r);
}

int des_crypt(const uint32_t *ks, const unsigned char *in, int32_t length, unsigned char *out)
{
    for (int32_t n = length / 8; n > 0; --n, in += 8, out += 8) {
        uint32_t l = load_be32(in), r = load_be32(in + 4);
        initial_perm(l, r);
        rounds16(ks, l, r);
        final_perm(l, r);
        store_be32(out, l);
        store_be32(out + 4, r);
    }
    return 1;
}

int des_encrypt(void *key, const unsigned char *in, int32_t length, unsigned char *out)
{
    return des_crypt(static_cast<const DesKey *>(key)->enc, in, length, out);
}

int des_decrypt(void *key, const unsigned char *in, int32_t length, unsigned char *out)
{
    return des_crypt(static_cast<const DesKey *>(key)->dec, in, length, out);
}

int32_t des_number() { return KESTA_CIPHER_NUMBER_DES; }
int32_t block64(const void *) { return 64; }

int des_is_weak(const void *key) { return key ? static_cast<const DesKey *>(key)->weak : -1; }

// Triple DES: the permutations between the three DES cancel, so a block is
// one initial permutation, 48 rounds and one final permutation.
int tdes_crypt(const uint32_t *ka, const uint32_t *kb, const uint32_t *kc, const unsigned char *in,
               int32_t length, unsigned char *out)
{
    for (int32_t n = length / 8; n > 0; --n, in += 8, out += 8) {
        uint32_t l = load_be32(in), r = load_be32(in + 4);
        initial_perm(l, r);
        rounds16(ka, l, r);
        rounds16(kb, l, r);
        rounds16(kc, l, r);
        final_perm(l, r);
        store_be32(out, l);
        store_be32(out + 4, r);
    }
    return 1;
}

void tdes_free(void *key)
{
    if (!key) return;
    TdesKey *k = static_cast<TdesKey *>(key);
    des_free(k->k1);
    des_free(k->k2);
    des_free(k->k3);
    free_key_object<TdesKey>(key);
}

void *tdes_new(const unsigned char *key, int32_t key_length)
{
    if (!key || (key_length != 16 && key_length != 24)) return nullptr;
    TdesKey *k = new_key_object<TdesKey>();
    if (!k) return nullptr;
    k->k1 = des_make(key);
    k->k2 = k->k1 ? des_make(key + 8) : nullptr;
    k->k3 = k->k2 && key_length == 24 ? des_make(key + 16) : nullptr;
    if (!k->k1 || !k->k2 || (key_length == 24 && !k->k3)) {
        tdes_free(k);
        return nullptr;
    }
    if (k->k1->weak || k->k2->weak || (k->k3 && k->k3->weak)) {
        k->weak = 1;
    } else {
        unsigned char norm[24];
        for (int i = 0; i < key_length; ++i) norm[i] = kOddParity[key[i]];
        k->weak = std::memcmp(norm, norm + 8, 8) == 0 ||
                  (key_length == 24 && std::memcmp(norm + 8, norm + 16, 8) == 0);
        kesta_cleanse(norm, sizeof norm);
    }
    return k;
}

int tdes_encrypt(void *key, const unsigned char *in, int32_t length, unsigned char *out)
{
    const TdesKey *k = static_cast<const TdesKey *>(key);
    const DesKey *k3 = k->k3 ? k->k3 : k->k1;
    return tdes_crypt(k->k1->enc, k->k2->dec, k3->enc, in, length, out);
}

int tdes_decrypt(void *key, const unsigned char *in, int32_t length, unsigned char *out)
{
    const TdesKey *k = static_cast<const TdesKey *>(key);
    const DesKey *k3 = k->k3 ? k->k3 : k->k1;
    return tdes_crypt(k3->dec, k->k2->enc, k->k1->dec, in, length, out);
}

int32_t tdes_number() { return KESTA_CIPHER_NUMBER_3DES; }

int tdes_is_weak(const void *key) { return key ? static_cast<const TdesKey *>(key)->weak : -1; }

constexpr kesta_cipher_method kDes = {des_new,     des_free, des_number, des_encrypt,
                                      des_decrypt, block64,  des_is_weak, nullptr,
                                      nullptr,     nullptr};
constexpr kesta_cipher_method kTdes = {tdes_new,     tdes_free, tdes_number, tdes_encrypt,
                                       tdes_decrypt, block64,   tdes_is_weak, nullptr,
                                       nullptr,      nullptr};

}  // namespace

void kesta::cipher::des_cbc_encrypt(void *key, unsigned char *iv, const unsigned char *in,
                                    int32_t blocks, unsigned char *out)
{
    const uint32_t *ks = static_cast<const DesKey *>(key)->enc;
    cbc_encrypt_loop<8>(iv, in, blocks, out, [ks](const unsigned char *x, unsigned char *y) { des_crypt(ks, x, 8, y); });
}

void kesta::cipher::tdes_cbc_encrypt(void *key, unsigned char *iv, const unsigned char *in,
                                     int32_t blocks, unsigned char *out)
{
    const TdesKey *k = static_cast<const TdesKey *>(key);
    const uint32_t *ka = k->k1->enc, *kb = k->k2->dec, *kc = (k->k3 ? k->k3 : k->k1)->enc;
    cbc_encrypt_loop<8>(iv, in, blocks, out,
                        [=](const unsigned char *x, unsigned char *y) { tdes_crypt(ka, kb, kc, x, 8, y); });
}

extern "C" {

KESTA_EXPORT const kesta_cipher_method *kesta_crypto_des_function(void) { return &kDes; }
KESTA_EXPORT const kesta_cipher_method *kesta_crypto_3des_function(void) { return &kTdes; }

KESTA_EXPORT int kesta_crypto_des_normkey(unsigned char *key, int32_t length)
{
    if (length != 8 && length != 16 && length != 24) return 0;
    if (key)
        for (int32_t i = 0; i < length; ++i) key[i] = kOddParity[key[i]];
    return 1;
}

}  // extern "C"
