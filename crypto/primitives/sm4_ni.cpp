// SM4 with the AES-NI instructions. SM4's S-box is an inversion in GF(2^8)
// between two affine maps, as AES's is, only in another representation of
// the field. With a field isomorphism folded into the affine maps, the
// S-box becomes: an affine map (two nibble lookups with a byte shuffle),
// AES's last round with a zero key (its SubBytes), and a second affine map.
// Each 32-bit lane holds one word of one block, so four blocks share one
// register; four such groups go side by side so that the instructions'
// latency overlaps. The lookups are shuffles on constants, so no memory
// access depends on the data.
#include "sm4_ni.h"
#include "sm4_field.h"

#if KESTA_X86_ACCEL

#include <immintrin.h>

#include <array>

#define KESTA_SM4NI __attribute__((target("aes,sse4.1")))
#define KESTA_SM4NI_INLINE inline __attribute__((always_inline, target("aes,sse4.1")))

namespace kesta::cipher::sm4ni {

namespace {

constexpr uint8_t rotl8(uint8_t x, int n) { return uint8_t((x << n) | (x >> (8 - n))); }

constexpr uint8_t aes_mul(uint8_t a, uint8_t b) { return gf256_mul(a, b, 0x11b); }

// The isomorphism from SM4's field to AES's: x maps to a root beta of SM4's
// polynomial in AES's field, so a byte with bits b_i maps to sum b_i beta^i.
struct Isomorphism {
    std::array<uint8_t, 256> to_aes{}, from_aes{};
};

constexpr Isomorphism make_isomorphism()
{
    uint8_t beta = 0;
    for (unsigned b = 2; b < 256 && !beta; ++b) {
        uint8_t sum = 0, power = 1;
        for (int i = 0; i <= 8; ++i, power = aes_mul(power, uint8_t(b)))
            if ((kSm4FieldPoly >> i) & 1) sum ^= power;
        if (sum == 0) beta = uint8_t(b);
    }
    uint8_t basis[8] = {};
    basis[0] = 1;
    for (int i = 1; i < 8; ++i) basis[i] = aes_mul(basis[i - 1], beta);
    Isomorphism m;
    for (unsigned x = 0; x < 256; ++x) {
        uint8_t y = 0;
        for (int i = 0; i < 8; ++i)
            if ((x >> i) & 1) y ^= basis[i];
        m.to_aes[x] = y;
        m.from_aes[y] = uint8_t(x);
    }
    return m;
}

constexpr Isomorphism kIso = make_isomorphism();

// Before AES's SubBytes: into AES's field after SM4's first affine map.
constexpr uint8_t pre(uint8_t x) { return kIso.to_aes[sm4_affine(x)]; }

// After it: undo AES's affine map (its inverse without the constant is
// rotl 1 ^ rotl 3 ^ rotl 6), back to SM4's field, SM4's second affine map.
constexpr uint8_t post(uint8_t s)
{
    const uint8_t z = uint8_t(s ^ 0x63);
    return sm4_affine(kIso.from_aes[uint8_t(rotl8(z, 1) ^ rotl8(z, 3) ^ rotl8(z, 6))]);
}

// An affine byte map as two 16-entry tables, of the low and the high nibble.
struct NibbleTables {
    alignas(16) uint8_t low[16];
    alignas(16) uint8_t high[16];
};

template <uint8_t (*F)(uint8_t)> constexpr NibbleTables nibble_tables()
{
    NibbleTables t{};
    for (int n = 0; n < 16; ++n) {
        t.low[n] = F(uint8_t(n));
        t.high[n] = uint8_t(F(uint8_t(n << 4)) ^ F(0));
    }
    return t;
}

constexpr NibbleTables kPre = nibble_tables<pre>(), kPost = nibble_tables<post>();

// The whole S-box through AES's (computed here by its definition) against
// values printed in the standard.
constexpr uint8_t aes_sbox(uint8_t y)
{
    uint8_t inv = 0;
    for (unsigned c = 1; c < 256 && y; ++c)
        if (aes_mul(y, uint8_t(c)) == 1) {
            inv = uint8_t(c);
            break;
        }
    return uint8_t(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63);
}
constexpr uint8_t sbox_by_aes(uint8_t x) { return post(aes_sbox(pre(x))); }
static_assert(sbox_by_aes(0x00) == 0xd6 && sbox_by_aes(0x01) == 0x90 && sbox_by_aes(0x7f) == 0x9e &&
              sbox_by_aes(0xa5) == 0x66 && sbox_by_aes(0xff) == 0x48);

KESTA_SM4NI_INLINE __m128i load(const void *p) { return _mm_loadu_si128(static_cast<const __m128i *>(p)); }

KESTA_SM4NI_INLINE __m128i affine(__m128i x, const NibbleTables &t, __m128i mask)
{
    const __m128i lo = _mm_and_si128(x, mask), hi = _mm_and_si128(_mm_srli_epi16(x, 4), mask);
    return _mm_xor_si128(_mm_shuffle_epi8(load(t.low), lo), _mm_shuffle_epi8(load(t.high), hi));
}

struct Consts {
    __m128i nibble, inv_shift_rows, rot8, rot16, rot24;
};

// T(x) = L(S(x)) on every lane. AES's last round shifts rows after SubBytes;
// shuffling by the inverse first leaves every byte in its place.
KESTA_SM4NI_INLINE __m128i t_transform(__m128i x, const Consts &k)
{
    x = affine(x, kPre, k.nibble);
    x = _mm_aesenclast_si128(_mm_shuffle_epi8(x, k.inv_shift_rows), _mm_setzero_si128());
    x = affine(x, kPost, k.nibble);
    // L(B) = B ^ (B <<< 24) ^ ((B ^ (B <<< 8) ^ (B <<< 16)) <<< 2)
    const __m128i u = _mm_xor_si128(_mm_xor_si128(x, _mm_shuffle_epi8(x, k.rot8)), _mm_shuffle_epi8(x, k.rot16));
    const __m128i u2 = _mm_or_si128(_mm_slli_epi32(u, 2), _mm_srli_epi32(u, 30));
    return _mm_xor_si128(_mm_xor_si128(x, _mm_shuffle_epi8(x, k.rot24)), u2);
}

// Four blocks into four registers, register i holding word i of each block
// (big-endian words to lane values), and back.
KESTA_SM4NI_INLINE void load4(const unsigned char *in, __m128i bswap, __m128i *x)
{
    __m128i b0 = _mm_shuffle_epi8(load(in), bswap), b1 = _mm_shuffle_epi8(load(in + 16), bswap);
    __m128i b2 = _mm_shuffle_epi8(load(in + 32), bswap), b3 = _mm_shuffle_epi8(load(in + 48), bswap);
    const __m128i t0 = _mm_unpacklo_epi32(b0, b1), t1 = _mm_unpackhi_epi32(b0, b1);
    const __m128i t2 = _mm_unpacklo_epi32(b2, b3), t3 = _mm_unpackhi_epi32(b2, b3);
    x[0] = _mm_unpacklo_epi64(t0, t2);
    x[1] = _mm_unpackhi_epi64(t0, t2);
    x[2] = _mm_unpacklo_epi64(t1, t3);
    x[3] = _mm_unpackhi_epi64(t1, t3);
}

// The final reverse transformation: words 3, 2, 1, 0 of each block.
KESTA_SM4NI_INLINE void store4(unsigned char *out, __m128i bswap, const __m128i *x)
{
    const __m128i t0 = _mm_unpacklo_epi32(x[3], x[2]), t1 = _mm_unpackhi_epi32(x[3], x[2]);
    const __m128i t2 = _mm_unpacklo_epi32(x[1], x[0]), t3 = _mm_unpackhi_epi32(x[1], x[0]);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_shuffle_epi8(_mm_unpacklo_epi64(t0, t2), bswap));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16), _mm_shuffle_epi8(_mm_unpackhi_epi64(t0, t2), bswap));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 32), _mm_shuffle_epi8(_mm_unpacklo_epi64(t1, t3), bswap));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 48), _mm_shuffle_epi8(_mm_unpackhi_epi64(t1, t3), bswap));
}

// One round on G groups of four blocks: word P of each block takes the
// round's output (X[i+4] = X[i] ^ T(X[i+1] ^ X[i+2] ^ X[i+3] ^ rk[i])).
template <int G, int P>
KESTA_SM4NI_INLINE void round(uint32_t rk, const Consts &k, __m128i (*x)[4])
{
    const __m128i key = _mm_set1_epi32(int(rk));
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
        __m128i *v = x[g];
        const __m128i t = _mm_xor_si128(_mm_xor_si128(v[(P + 1) & 3], v[(P + 2) & 3]), _mm_xor_si128(v[(P + 3) & 3], key));
        v[P] = _mm_xor_si128(v[P], t_transform(t, k));
    }
}

// 32 rounds; the round keys are read from the key object where they are used.
template <int G> KESTA_SM4NI_INLINE void rounds(const uint32_t *rk, const Consts &k, __m128i (*x)[4])
{
#pragma GCC unroll 1
    for (int i = 0; i < 32; i += 4) {
        round<G, 0>(rk[i], k, x);
        round<G, 1>(rk[i + 1], k, x);
        round<G, 2>(rk[i + 2], k, x);
        round<G, 3>(rk[i + 3], k, x);
    }
}

}  // namespace

KESTA_SM4NI size_t crypt(const uint32_t *rk, const unsigned char *in, size_t blocks, unsigned char *out)
{
    const Consts k = {
        _mm_set1_epi8(0x0f),
        _mm_set_epi8(3, 6, 9, 12, 15, 2, 5, 8, 11, 14, 1, 4, 7, 10, 13, 0),
        _mm_set_epi8(14, 13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3),
        _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2),
        _mm_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1),
    };
    const __m128i bswap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    size_t done = 0;
    for (; blocks - done >= 16; done += 16, in += 256, out += 256) {
        __m128i x[4][4];
        for (int g = 0; g < 4; ++g) load4(in + 64 * g, bswap, x[g]);
        rounds<4>(rk, k, x);
        for (int g = 0; g < 4; ++g) store4(out + 64 * g, bswap, x[g]);
    }
    for (; blocks - done >= 4; done += 4, in += 64, out += 64) {
        __m128i x[1][4];
        load4(in, bswap, x[0]);
        rounds<1>(rk, k, x);
        store4(out, bswap, x[0]);
    }
    return done;
}

}  // namespace kesta::cipher::sm4ni

#endif
