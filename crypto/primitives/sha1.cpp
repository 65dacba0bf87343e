// SHA-1 (FIPS 180-4). The SHA extensions compress where the processor has
// them; the portable compression below is the fallback.
#include <kesta/crypto.h>

#include "hash_impl.h"
#include "sha_ni.h"

namespace kesta::hash {
namespace {

// Picks each bit from c where b is 1 and from d where b is 0.
KESTA_HASH_INLINE uint32_t f_ch(uint32_t b, uint32_t c, uint32_t d) { return d ^ (b & (c ^ d)); }
KESTA_HASH_INLINE uint32_t f_parity(uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; }
// Each output bit is the majority of the three input bits.
KESTA_HASH_INLINE uint32_t f_maj(uint32_t b, uint32_t c, uint32_t d) { return (b & c) | (d & (b | c)); }

// One round; the five working variables rotate by renaming at the call site.
// Rounds from 16 on extend the schedule in a ring of sixteen words.
#define SHA1_ROUND(a, b, c, d, e, F, K, j)                              \
    do {                                                               \
        if ((j) >= 16)                                                 \
            W[(j) & 15] = rotl32(W[((j) + 13) & 15] ^ W[((j) + 8) & 15] ^ \
                                 W[((j) + 2) & 15] ^ W[(j) & 15], 1);  \
        e += rotl32(a, 5) + F(b, c, d) + K + W[(j) & 15];              \
        b = rotl32(b, 30);                                             \
    } while (0)

// Five rounds that rename the variables round by round, so after five rounds a..e are back in
// their starting roles. Each round adds into the variable in e's position and rotates the one in
// b's.
#define SHA1_FIVE(F, K, j)                    \
    SHA1_ROUND(a, b, c, d, e, F, K, j + 0);   \
    SHA1_ROUND(e, a, b, c, d, F, K, j + 1);   \
    SHA1_ROUND(d, e, a, b, c, F, K, j + 2);   \
    SHA1_ROUND(c, d, e, a, b, F, K, j + 3);   \
    SHA1_ROUND(b, c, d, e, a, F, K, j + 4)

// Twenty rounds with one function and constant, starting at round j.
#define SHA1_TWENTY(F, K, j)  \
    SHA1_FIVE(F, K, j + 0);   \
    SHA1_FIVE(F, K, j + 5);   \
    SHA1_FIVE(F, K, j + 10);  \
    SHA1_FIVE(F, K, j + 15)

// Compresses the given number of consecutive 64-byte blocks into the five-word state in place.
void sha1_compress(uint32_t *state, const unsigned char *data, size_t blocks)
{
#if KESTA_X86_ACCEL
    // Where the processor has the SHA extensions, the whole call goes to that path.
    if (cpu::has_sha()) return shani::sha1_compress(state, data, blocks);
#endif
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    while (blocks--) {
        uint32_t W[16];
        // Message words are read big-endian, filling the ring for rounds 0..15.
        for (int i = 0; i < 16; ++i) W[i] = load_be32(data + 4 * i);
        SHA1_TWENTY(f_ch, 0x5a827999u, 0);
        SHA1_TWENTY(f_parity, 0x6ed9eba1u, 20);
        SHA1_TWENTY(f_maj, 0x8f1bbcdcu, 40);
        SHA1_TWENTY(f_parity, 0xca62c1d6u, 60);
        feed_forward<'+'>(state, a, b, c, d, e);
        data += 64;
    }
}

// Hash parameters: 64-byte blocks, a 20-byte digest, a big-endian 64-bit length and five 32-bit
// state words starting from iv.
struct Sha1 {
    using Context = Ctx32<5>;
    using Length = Be64Length;
    static constexpr int block = 64, digest = 20, number = 4;
    static constexpr bool big_endian = true;
    static constexpr uint32_t iv[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    static constexpr auto compress = sha1_compress;
};

}  // namespace
}  // namespace kesta::hash

KESTA_HASH_TABLE_GETTER(kesta_crypto_sha1_function, Sha1)
