// SM3 (GB/T 32905-2016). Shares SHA-256's context layout, buffering and
// padding; only the initial value and the compression are its own.
#include <kesta/crypto.h>

#include <array>

#include "hash_impl.h"

namespace kesta::hash {
namespace {

// Round constants T_j rotated left by j, as the compression uses them.
constexpr std::array<uint32_t, 64> make_t()
{
    std::array<uint32_t, 64> t{};
    for (int j = 0; j < 64; ++j) t[j] = std::rotl(j < 16 ? 0x79cc4519u : 0x7a879d8au, j % 32);
    return t;
}
constexpr std::array<uint32_t, 64> T = make_t();

KESTA_HASH_INLINE uint32_t p0(uint32_t x) { return x ^ rotl32(x, 9) ^ rotl32(x, 17); }
KESTA_HASH_INLINE uint32_t p1(uint32_t x) { return x ^ rotl32(x, 15) ^ rotl32(x, 23); }
KESTA_HASH_INLINE uint32_t ff0(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
KESTA_HASH_INLINE uint32_t ff1(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (z & (x ^ y)); }
KESTA_HASH_INLINE uint32_t gg1(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }

// Extends the schedule by W[j+4] in a ring of sixteen words; the slot it
// takes held W[j-12], whose last use is this very step.
#define SM3_EXPAND(j)                                                                    \
    W[((j) + 4) & 15] = p1(W[((j) + 4) & 15] ^ W[((j) + 11) & 15] ^                     \
                           rotl32(W[((j) + 1) & 15], 15)) ^                              \
                        rotl32(W[((j) + 7) & 15], 7) ^ W[((j) + 14) & 15]

// One round, in place: D becomes TT1, H becomes P0(TT2), B and F are rotated;
// the next round then takes its variables renamed (D, A, B, C, H, E, F, G).
// The sums are ordered so that the late values (SS1 and SS2, which wait for
// the new A and E) are added last: the chain from E to the next E is the
// bound on speed.
#define SM3_ROUND(A, B, C, D, E, F, G, H, j, FF, GG, X)                 \
    do {                                                               \
        X(j);                                                          \
        uint32_t a12 = rotl32(A, 12);                                  \
        uint32_t ss1 = rotl32(a12 + (E + t[j]), 7);                    \
        uint32_t ss2 = ss1 ^ a12;                                      \
        D = ((D + (W[(j) & 15] ^ W[((j) + 4) & 15])) + FF(A, B, C)) + ss2; \
        H = ((H + W[(j) & 15]) + GG(E, F, G)) + ss1;                   \
        B = rotl32(B, 9);                                              \
        F = rotl32(F, 19);                                             \
        H = p0(H);                                                     \
    } while (0)

#define SM3_FOUR(j, FF, GG, X)                                 \
    SM3_ROUND(a, b, c, d, e, f, g, h, (j) + 0, FF, GG, X);     \
    SM3_ROUND(d, a, b, c, h, e, f, g, (j) + 1, FF, GG, X);     \
    SM3_ROUND(c, d, a, b, g, h, e, f, (j) + 2, FF, GG, X);     \
    SM3_ROUND(b, c, d, a, f, g, h, e, (j) + 3, FF, GG, X)

#define SM3_NOEXPAND(j) (void)0

void sm3_compress(uint32_t *state, const unsigned char *data, size_t blocks)
{
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    while (blocks--) {
        uint32_t W[16];
        for (int i = 0; i < 16; ++i) W[i] = load_be32(data + 4 * i);
        const uint32_t *t = T.data();
        SM3_FOUR(0, ff0, ff0, SM3_NOEXPAND);
        SM3_FOUR(4, ff0, ff0, SM3_NOEXPAND);
        SM3_FOUR(8, ff0, ff0, SM3_NOEXPAND);
        SM3_FOUR(12, ff0, ff0, SM3_EXPAND);
        for (int r = 16; r < 64; r += 16) {
            t += 16;
            SM3_FOUR(0, ff1, gg1, SM3_EXPAND);
            SM3_FOUR(4, ff1, gg1, SM3_EXPAND);
            SM3_FOUR(8, ff1, gg1, SM3_EXPAND);
            SM3_FOUR(12, ff1, gg1, SM3_EXPAND);
        }
        feed_forward<'^'>(state, a, b, c, d, e, f, g, h);
        data += 64;
    }
}

struct Sm3 {
    using Context = Ctx32<8>;
    using Length = Be64Length;
    static constexpr int block = 64, digest = 32, number = 9;
    static constexpr bool big_endian = true;
    static constexpr uint32_t iv[8] = {0x7380166f, 0x4914b2b9, 0x172442d7, 0xda8a0600,
                                       0xa96f30bc, 0x163138aa, 0xe38dee4d, 0xb0fb0e4e};
    static constexpr auto compress = sm3_compress;
};

}  // namespace
}  // namespace kesta::hash

KESTA_HASH_TABLE_GETTER(kesta_crypto_sm3_function, Sm3)
