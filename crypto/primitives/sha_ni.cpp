// SHA-1 and SHA-256 compression with the SHA extensions: four rounds per
// instruction, the message schedule with the schedule instructions. Each
// function carries its own target attribute, so the rest of the library
// stays built for the baseline processor.
#include "sha_ni.h"

#include "hash_impl.h"

#if KESTA_X86_ACCEL

#include <immintrin.h>

#define KESTA_SHANI __attribute__((target("sha,sse4.1")))

namespace kesta::hash::shani {

// Big-endian words of a block, loaded in the lane order each algorithm's
// instructions take.
#define KESTA_SHANI_LOAD(p, mask) \
    _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), mask)

// Rounds 4i .. 4i+3 of SHA-1; m[i % 4] holds their schedule words, and the
// schedule instructions build later words in the ring of four.
#define KESTA_SHA1_FOUR(i)                                                          \
    do {                                                                           \
        if ((i) == 0) {                                                            \
            e[0] = _mm_add_epi32(e[0], m[0]);                                      \
        } else {                                                                   \
            e[(i) & 1] = _mm_sha1nexte_epu32(e[(i) & 1], m[(i) & 3]);              \
        }                                                                          \
        e[((i) + 1) & 1] = abcd;                                                   \
        if ((i) >= 3 && (i) <= 18) m[((i) + 1) & 3] = _mm_sha1msg2_epu32(m[((i) + 1) & 3], m[(i) & 3]); \
        abcd = _mm_sha1rnds4_epu32(abcd, e[(i) & 1], (i) / 5);                     \
        if ((i) >= 1 && (i) <= 16) m[((i) - 1) & 3] = _mm_sha1msg1_epu32(m[((i) - 1) & 3], m[(i) & 3]); \
        if ((i) >= 2 && (i) <= 17) m[((i) - 2) & 3] = _mm_xor_si128(m[((i) - 2) & 3], m[(i) & 3]); \
    } while (0)

KESTA_SHANI void sha1_compress(uint32_t *state, const unsigned char *data, size_t blocks)
{
    const __m128i mask = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state)), 0x1b);
    __m128i e0 = _mm_set_epi32(int(state[4]), 0, 0, 0);
    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abcd_saved = abcd, e_saved = e0;
        __m128i m[4], e[2] = {e0, e0};
        for (int i = 0; i < 4; ++i) m[i] = KESTA_SHANI_LOAD(data + 16 * i, mask);
        KESTA_SHA1_FOUR(0);
        KESTA_SHA1_FOUR(1);
        KESTA_SHA1_FOUR(2);
        KESTA_SHA1_FOUR(3);
        KESTA_SHA1_FOUR(4);
        KESTA_SHA1_FOUR(5);
        KESTA_SHA1_FOUR(6);
        KESTA_SHA1_FOUR(7);
        KESTA_SHA1_FOUR(8);
        KESTA_SHA1_FOUR(9);
        KESTA_SHA1_FOUR(10);
        KESTA_SHA1_FOUR(11);
        KESTA_SHA1_FOUR(12);
        KESTA_SHA1_FOUR(13);
        KESTA_SHA1_FOUR(14);
        KESTA_SHA1_FOUR(15);
        KESTA_SHA1_FOUR(16);
        KESTA_SHA1_FOUR(17);
        KESTA_SHA1_FOUR(18);
        KESTA_SHA1_FOUR(19);
        // e[0] holds A from before the last four rounds: its rotation is
        // the new E.
        e0 = _mm_sha1nexte_epu32(e[0], e_saved);
        abcd = _mm_add_epi32(abcd, abcd_saved);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state), _mm_shuffle_epi32(abcd, 0x1b));
    state[4] = uint32_t(_mm_extract_epi32(e0, 3));
}

// Rounds 4i .. 4i+3 of SHA-256, in two instructions of two rounds each.
#define KESTA_SHA256_FOUR(i)                                                                   \
    do {                                                                                      \
        __m128i wk = _mm_add_epi32(m[(i) & 3],                                                \
                                   _mm_load_si128(reinterpret_cast<const __m128i *>(sha256_k + 4 * (i)))); \
        cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);                                         \
        if ((i) >= 3 && (i) <= 14)                                                            \
            m[((i) + 1) & 3] = _mm_sha256msg2_epu32(                                          \
                _mm_add_epi32(m[((i) + 1) & 3], _mm_alignr_epi8(m[(i) & 3], m[((i) - 1) & 3], 4)), \
                m[(i) & 3]);                                                                  \
        abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0e));                \
        if ((i) >= 1 && (i) <= 12) m[((i) - 1) & 3] = _mm_sha256msg1_epu32(m[((i) - 1) & 3], m[(i) & 3]); \
    } while (0)

KESTA_SHANI void sha256_compress(uint32_t *state, const unsigned char *data, size_t blocks)
{
    const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    // The instructions take the state as ABEF and CDGH.
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i *>(state));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i *>(state + 4));
    __m128i cdab = _mm_shuffle_epi32(dcba, 0xb1);
    __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1b);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xf0);
    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abef_saved = abef, cdgh_saved = cdgh;
        __m128i m[4];
        for (int i = 0; i < 4; ++i) m[i] = KESTA_SHANI_LOAD(data + 16 * i, mask);
        KESTA_SHA256_FOUR(0);
        KESTA_SHA256_FOUR(1);
        KESTA_SHA256_FOUR(2);
        KESTA_SHA256_FOUR(3);
        KESTA_SHA256_FOUR(4);
        KESTA_SHA256_FOUR(5);
        KESTA_SHA256_FOUR(6);
        KESTA_SHA256_FOUR(7);
        KESTA_SHA256_FOUR(8);
        KESTA_SHA256_FOUR(9);
        KESTA_SHA256_FOUR(10);
        KESTA_SHA256_FOUR(11);
        KESTA_SHA256_FOUR(12);
        KESTA_SHA256_FOUR(13);
        KESTA_SHA256_FOUR(14);
        KESTA_SHA256_FOUR(15);
        abef = _mm_add_epi32(abef, abef_saved);
        cdgh = _mm_add_epi32(cdgh, cdgh_saved);
    }
    __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
    __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state), _mm_blend_epi16(feba, dchg, 0xf0));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

}  // namespace kesta::hash::shani

#endif
