// MD5 (RFC 1321).
#include <kesta/crypto.h>

#include "hash_impl.h"

namespace kesta::hash {
namespace {

// Each step is a = b + ((a + F(b,c,d) + X[x] + t) <<< s). The round
// functions are split into a part that does not need b, added first, and a
// part that does, so the chain through b is as short as possible:
// G(b,c,d) = (b & d) + (c & ~d) (the two terms never share a bit) and
// H(b,c,d) = b ^ (c ^ d).
#define MD5_STEP(a, b, c, d, x, s, t, early, late) \
    do {                                          \
        a += X[x] + (t) + (early);                \
        a += (late);                              \
        a = rotl32(a, s) + b;                     \
    } while (0)

#define MD5_F(a, b, c, d, x, s, t) MD5_STEP(a, b, c, d, x, s, t, 0u, d ^ (b & (c ^ d)))
#define MD5_G(a, b, c, d, x, s, t) MD5_STEP(a, b, c, d, x, s, t, c & ~d, b & d)
#define MD5_H(a, b, c, d, x, s, t) MD5_STEP(a, b, c, d, x, s, t, 0u, b ^ (c ^ d))
#define MD5_I(a, b, c, d, x, s, t) MD5_STEP(a, b, c, d, x, s, t, 0u, c ^ (b | ~d))

#define MD5_FOUR(F, x0, x1, x2, x3, s0, s1, s2, s3, t0, t1, t2, t3) \
    F(a, b, c, d, x0, s0, t0);                                     \
    F(d, a, b, c, x1, s1, t1);                                     \
    F(c, d, a, b, x2, s2, t2);                                     \
    F(b, c, d, a, x3, s3, t3)

void md5_compress(uint32_t *state, const unsigned char *data, size_t blocks)
{
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    while (blocks--) {
        uint32_t X[16];
        for (int i = 0; i < 16; ++i) X[i] = load_le32(data + 4 * i);

        MD5_FOUR(MD5_F, 0, 1, 2, 3, 7, 12, 17, 22, 0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee);
        MD5_FOUR(MD5_F, 4, 5, 6, 7, 7, 12, 17, 22, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501);
        MD5_FOUR(MD5_F, 8, 9, 10, 11, 7, 12, 17, 22, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be);
        MD5_FOUR(MD5_F, 12, 13, 14, 15, 7, 12, 17, 22, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821);

        MD5_FOUR(MD5_G, 1, 6, 11, 0, 5, 9, 14, 20, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa);
        MD5_FOUR(MD5_G, 5, 10, 15, 4, 5, 9, 14, 20, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8);
        MD5_FOUR(MD5_G, 9, 14, 3, 8, 5, 9, 14, 20, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed);
        MD5_FOUR(MD5_G, 13, 2, 7, 12, 5, 9, 14, 20, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a);

        MD5_FOUR(MD5_H, 5, 8, 11, 14, 4, 11, 16, 23, 0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c);
        MD5_FOUR(MD5_H, 1, 4, 7, 10, 4, 11, 16, 23, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70);
        MD5_FOUR(MD5_H, 13, 0, 3, 6, 4, 11, 16, 23, 0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05);
        MD5_FOUR(MD5_H, 9, 12, 15, 2, 4, 11, 16, 23, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665);

        MD5_FOUR(MD5_I, 0, 7, 14, 5, 6, 10, 15, 21, 0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039);
        MD5_FOUR(MD5_I, 12, 3, 10, 1, 6, 10, 15, 21, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1);
        MD5_FOUR(MD5_I, 8, 15, 6, 13, 6, 10, 15, 21, 0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1);
        MD5_FOUR(MD5_I, 4, 11, 2, 9, 6, 10, 15, 21, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391);

        feed_forward<'+'>(state, a, b, c, d);
        data += 64;
    }
}

struct Md5 {
    using Context = Ctx32<4>;
    using Length = Md5Length;
    static constexpr int block = 64, digest = 16, number = 3;
    static constexpr bool big_endian = false;
    static constexpr uint32_t iv[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    static constexpr auto compress = md5_compress;
};

}  // namespace
}  // namespace kesta::hash

KESTA_HASH_TABLE_GETTER(kesta_crypto_md5_function, Md5)
