// Shared machinery of the hash method tables: context layout, buffering,
// padding and the table entries, parameterised by each algorithm's traits.
// Each algorithm's .cpp supplies only its initial value, its compression
// function and its output byte order.
#pragma once

#include <kesta/util.h>

#include <bit>
#include <cstdint>
#include <cstring>

namespace kesta::hash {

// The helpers of the round functions are forced inline so that even an
// unoptimised (sanitizer) build runs the rounds without calls. Rotation
// counts are always constants in 1..63.
#define KESTA_HASH_INLINE inline __attribute__((always_inline))

KESTA_HASH_INLINE uint32_t rotl32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
KESTA_HASH_INLINE uint32_t rotr32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
KESTA_HASH_INLINE uint64_t rotr64(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

KESTA_HASH_INLINE uint32_t load_be32(const unsigned char *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
    return v;
}
KESTA_HASH_INLINE uint64_t load_be64(const unsigned char *p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}
KESTA_HASH_INLINE uint32_t load_le32(const unsigned char *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}
KESTA_HASH_INLINE void store_be32(unsigned char *p, uint32_t v)
{
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}
KESTA_HASH_INLINE void store_be64(unsigned char *p, uint64_t v)
{
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}
KESTA_HASH_INLINE void store_le32(unsigned char *p, uint32_t v)
{
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}
KESTA_HASH_INLINE void store_le64(unsigned char *p, uint64_t v)
{
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

// Context of the 64-byte-block hashes. The buffer holds two blocks so that
// padding can spill into the second one. `length` counts bits for MD5 and
// bytes for the others.
template <int Words> struct Ctx32 {
    uint32_t h[Words];
    unsigned char buffer[128];
    int32_t buffered;
    uint64_t length;
};

// Context of SHA-384/512: 128-byte blocks and a 128-bit byte count.
struct Ctx64 {
    uint64_t h[8];
    unsigned char buffer[256];
    int32_t buffered;
    uint64_t length_high;
    uint64_t length_low;
};

// Length bookkeeping of the three families.

// MD5: a 64-bit bit count that wraps, written little-endian.
struct Md5Length {
    static constexpr int field = 8;
    template <class C> static bool add(C &c, uint32_t n)
    {
        c.length += uint64_t(n) << 3;
        return true;
    }
    template <class C> static void put(const C &c, unsigned char *p) { store_le64(p, c.length); }
};

// SHA-1, SHA-224/256, SM3: bytes below 2^61, written as a big-endian bit count.
struct Be64Length {
    static constexpr int field = 8;
    template <class C> static bool add(C &c, uint32_t n)
    {
        if (c.length + n >= (uint64_t(1) << 61)) return false;
        c.length += n;
        return true;
    }
    template <class C> static void put(const C &c, unsigned char *p) { store_be64(p, c.length << 3); }
};

// SHA-384/512: bytes below 2^125 in two halves, written as a 128-bit bit count.
struct Be128Length {
    static constexpr int field = 16;
    static bool add(Ctx64 &c, uint32_t n)
    {
        uint64_t low = c.length_low + n;
        uint64_t high = c.length_high + (low < n ? 1 : 0);
        if (high >= (uint64_t(1) << 61)) return false;
        c.length_low = low;
        c.length_high = high;
        return true;
    }
    static void put(const Ctx64 &c, unsigned char *p)
    {
        store_be64(p, (c.length_high << 3) | (c.length_low >> 61));
        store_be64(p + 8, c.length_low << 3);
    }
};

// Adds (op '+') or XORs (op '^') the working variables back into the
// chaining words at the end of a block, and reloads them from the result.
template <char op, class W, class... V> KESTA_HASH_INLINE void feed_forward(W *state, V &...v)
{
    int i = 0;
    if constexpr (op == '+')
        ((v = state[i] += v, ++i), ...);
    else
        ((v = state[i] ^= v, ++i), ...);
}

// The table entries for one algorithm. Alg provides:
//   using Context; using Length; static constexpr int block, digest, number;
//   static constexpr bool big_endian (output byte order);
//   static constexpr word iv[] (the initial chaining value);
//   static void compress(state words *, const unsigned char *, size_t blocks).
// The digest is the first digest/word-size chaining words.
template <class Alg> struct Method {
    using C = typename Alg::Context;
    static constexpr int32_t B = Alg::block;
    static_assert(sizeof Alg::iv == sizeof C::h, "one initial word per chaining word");

    static void init(void *ctx)
    {
        if (!ctx) return;
        C *c = static_cast<C *>(ctx);
        std::memset(c, 0, sizeof *c);
        std::memcpy(c->h, Alg::iv, sizeof c->h);
    }

    static void output(const C &c, unsigned char *out)
    {
        constexpr size_t w = sizeof c.h[0];
        for (size_t i = 0; i < size_t(Alg::digest) / w; ++i) {
            if constexpr (w == 8)
                store_be64(out + w * i, c.h[i]);
            else if constexpr (Alg::big_endian)
                store_be32(out + w * i, c.h[i]);
            else
                store_le32(out + w * i, c.h[i]);
        }
    }

    static void *new_ctx()
    {
        void *ctx = kesta_malloc(sizeof(C), __FILE__, __LINE__);
        init(ctx);
        return ctx;
    }

    static void free_ctx(void *ctx) { kesta_free(ctx); }

    static void *dup(const void *ctx)
    {
        if (!ctx) return nullptr;
        void *copy = kesta_malloc(sizeof(C), __FILE__, __LINE__);
        if (copy) std::memcpy(copy, ctx, sizeof(C));
        return copy;
    }

    static int update(void *ctx, const unsigned char *data, int32_t count)
    {
        if (!ctx || !data || count <= 0) return 0;
        C *c = static_cast<C *>(ctx);
        if (!Alg::Length::add(*c, uint32_t(count))) return 0;
        size_t n = size_t(count);
        size_t held = size_t(c->buffered);
        if (held + n <= size_t(B)) {
            std::memcpy(c->buffer + held, data, n);
            c->buffered = int32_t(held + n);
            return 1;
        }
        if (held) {
            size_t fill = size_t(B) - held;
            std::memcpy(c->buffer + held, data, fill);
            Alg::compress(c->h, c->buffer, 1);
            std::memset(c->buffer, 0, sizeof c->buffer);
            data += fill;
            n -= fill;
        }
        // Whole blocks go straight from the caller's memory, a final exact
        // block included, so the buffer ends with 0 to B-1 bytes here.
        size_t blocks = n / size_t(B);
        if (blocks) {
            Alg::compress(c->h, data, blocks);
            data += blocks * size_t(B);
            n -= blocks * size_t(B);
        }
        if (n) std::memcpy(c->buffer, data, n);
        c->buffered = int32_t(n);
        return 1;
    }

    static int final(void *ctx, unsigned char *out)
    {
        if (!ctx || !out) return 0;
        C *c = static_cast<C *>(ctx);
        constexpr int32_t L = Alg::Length::field;
        int32_t held = c->buffered;
        c->buffer[held] = 0x80;
        size_t blocks = held <= B - L - 1 ? 1 : 2;
        size_t end = blocks * size_t(B) - size_t(L);
        std::memset(c->buffer + held + 1, 0, end - size_t(held) - 1);
        Alg::Length::put(*c, c->buffer + end);
        Alg::compress(c->h, c->buffer, blocks);
        output(*c, out);
        return 1;
    }

    static constexpr kesta_hash_method table = {
        new_ctx, free_ctx, Alg::digest, Alg::number, init, update, final, Alg::block, dup,
    };
};

// The SHA-224/256 round constants, for the portable and the SHA-extension
// compression alike.
alignas(16) inline constexpr uint32_t sha256_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The SHA-2 compression, shared by the 32-bit (SHA-224/256) and the 64-bit
// (SHA-384/512) family. Sigma provides the word type, the round count, the
// round constants K, the four sigma functions and the big-endian load.
// Sixteen rounds are written out so the schedule indices are constants; the
// working variables rotate by renaming. Maj(a,b,c) is ((a^b) & (b^c)) ^ b,
// and a^b becomes the next round's b^c.
#define KESTA_SHA2_ROUND(a, b, c, d, e, f, g, h, j)                               \
    do {                                                                         \
        Word t1 = h + S::S1(e) + (((f ^ g) & e) ^ g) + k[j] + W[j];              \
        Word ab = a ^ b;                                                         \
        Word t2 = S::S0(a) + ((ab & bc) ^ b);                                    \
        bc = ab;                                                                 \
        d += t1;                                                                 \
        h = t1 + t2;                                                             \
    } while (0)
#define KESTA_SHA2_EXPAND(j) \
    W[j] += S::s1(W[((j) + 14) & 15]) + W[((j) + 9) & 15] + S::s0(W[((j) + 1) & 15])
#define KESTA_SHA2_EIGHT(j, X)                                      \
    X(j + 0); KESTA_SHA2_ROUND(a, b, c, d, e, f, g, h, j + 0);       \
    X(j + 1); KESTA_SHA2_ROUND(h, a, b, c, d, e, f, g, j + 1);       \
    X(j + 2); KESTA_SHA2_ROUND(g, h, a, b, c, d, e, f, j + 2);       \
    X(j + 3); KESTA_SHA2_ROUND(f, g, h, a, b, c, d, e, j + 3);       \
    X(j + 4); KESTA_SHA2_ROUND(e, f, g, h, a, b, c, d, j + 4);       \
    X(j + 5); KESTA_SHA2_ROUND(d, e, f, g, h, a, b, c, j + 5);       \
    X(j + 6); KESTA_SHA2_ROUND(c, d, e, f, g, h, a, b, j + 6);       \
    X(j + 7); KESTA_SHA2_ROUND(b, c, d, e, f, g, h, a, j + 7)
#define KESTA_SHA2_NOEXPAND(j) (void)0

// The body is forced inline so that a caller compiled for more instructions
// (see sha512.cpp) gets its own copy of the rounds.
template <class S>
KESTA_HASH_INLINE void sha2_blocks(typename S::Word *state, const unsigned char *data, size_t blocks)
{
    using Word = typename S::Word;
    Word a = state[0], b = state[1], c = state[2], d = state[3];
    Word e = state[4], f = state[5], g = state[6], h = state[7];
    while (blocks--) {
        Word W[16];
        for (int i = 0; i < 16; ++i) W[i] = S::load(data + sizeof(Word) * i);
        Word bc = b ^ c;
        const Word *k = S::K;
        KESTA_SHA2_EIGHT(0, KESTA_SHA2_NOEXPAND);
        KESTA_SHA2_EIGHT(8, KESTA_SHA2_NOEXPAND);
        for (int r = 16; r < S::rounds; r += 16) {
            k += 16;
            KESTA_SHA2_EIGHT(0, KESTA_SHA2_EXPAND);
            KESTA_SHA2_EIGHT(8, KESTA_SHA2_EXPAND);
        }
        feed_forward<'+'>(state, a, b, c, d, e, f, g, h);
        data += 16 * sizeof(Word);
    }
}

template <class S> void sha2_compress(typename S::Word *state, const unsigned char *data, size_t blocks)
{
    sha2_blocks<S>(state, data, blocks);
}

}  // namespace kesta::hash

// Defines the exported getter of an algorithm's constant table.
#define KESTA_HASH_TABLE_GETTER(getter, Alg)                       \
    extern "C" KESTA_EXPORT const kesta_hash_method *getter(void)  \
    {                                                              \
        return &kesta::hash::Method<kesta::hash::Alg>::table;      \
    }
