// AES with the AES-NI instructions. Independent blocks (ECB, CBC
// decryption, counter mode) go eight at a time so that the instructions'
// latency overlaps; CBC encryption is one chain, one block after another.
// Each function carries its own target attribute, so the rest of the
// library stays built for the baseline processor.
#include "aes_ni.h"

#if KESTA_X86_ACCEL

#include <immintrin.h>

#define KESTA_AESNI __attribute__((target("aes,sse4.1")))
#define KESTA_AESNI_INLINE inline __attribute__((always_inline, target("aes,sse4.1")))

namespace kesta::cipher::aesni {

namespace {

constexpr int kLanes = 8;

KESTA_AESNI_INLINE __m128i load(const unsigned char *p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

KESTA_AESNI_INLINE void store(unsigned char *p, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}

// Round keys are read from the key object where they are used, never
// copied to the stack, so no copy outlives the key object's wiping.
KESTA_AESNI_INLINE __m128i round_key(const unsigned char *rk, int i) { return load(rk + 16 * i); }

// Forward (Dec false) or inverse cipher on N independent blocks.
template <int R, bool Dec, int N> KESTA_AESNI_INLINE void cipher(const unsigned char *rk, __m128i *x)
{
    const __m128i first = round_key(rk, 0);
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) x[j] = _mm_xor_si128(x[j], first);
#pragma GCC unroll 13
    for (int i = 1; i < R; ++i) {
        const __m128i ki = round_key(rk, i);
#pragma GCC unroll 8
        for (int j = 0; j < N; ++j) x[j] = Dec ? _mm_aesdec_si128(x[j], ki) : _mm_aesenc_si128(x[j], ki);
    }
    const __m128i last = round_key(rk, R);
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) x[j] = Dec ? _mm_aesdeclast_si128(x[j], last) : _mm_aesenclast_si128(x[j], last);
}

template <int R, bool Dec>
KESTA_AESNI void ecb_run(const unsigned char *rk, const unsigned char *in, size_t blocks, unsigned char *out)
{
    for (; blocks >= kLanes; blocks -= kLanes, in += 16 * kLanes, out += 16 * kLanes) {
        __m128i x[kLanes];
#pragma GCC unroll 8
        for (int j = 0; j < kLanes; ++j) x[j] = load(in + 16 * j);
        cipher<R, Dec, kLanes>(rk, x);
#pragma GCC unroll 8
        for (int j = 0; j < kLanes; ++j) store(out + 16 * j, x[j]);
    }
    for (; blocks > 0; --blocks, in += 16, out += 16) {
        __m128i x = load(in);
        cipher<R, Dec, 1>(rk, &x);
        store(out, x);
    }
}

// The last round's key XOR is linear, so the next block's input and the
// first round key fold into it: the chain from one block to the next is the
// rounds alone.
template <int R>
KESTA_AESNI void cbc_encrypt_run(const unsigned char *rk, unsigned char *iv, const unsigned char *in,
                                 size_t blocks, unsigned char *out)
{
    __m128i c = load(iv);
    __m128i t = _mm_xor_si128(_mm_xor_si128(c, round_key(rk, 0)), load(in));
    for (; blocks > 0; --blocks, in += 16, out += 16) {
#pragma GCC unroll 13
        for (int i = 1; i < R; ++i) t = _mm_aesenc_si128(t, round_key(rk, i));
        const __m128i last = round_key(rk, R);
        c = _mm_aesenclast_si128(t, last);
        if (blocks > 1)
            t = _mm_aesenclast_si128(t, _mm_xor_si128(_mm_xor_si128(last, round_key(rk, 0)), load(in + 16)));
        store(out, c);
    }
    store(iv, c);
}

template <int R>
KESTA_AESNI void cbc_decrypt_run(const unsigned char *rk, unsigned char *iv, const unsigned char *in,
                                 size_t blocks, unsigned char *out)
{
    __m128i prev = load(iv);
    for (; blocks >= kLanes; blocks -= kLanes, in += 16 * kLanes, out += 16 * kLanes) {
        __m128i c[kLanes], x[kLanes];
#pragma GCC unroll 8
        for (int j = 0; j < kLanes; ++j) x[j] = c[j] = load(in + 16 * j);
        cipher<R, true, kLanes>(rk, x);
        store(out, _mm_xor_si128(x[0], prev));
#pragma GCC unroll 8
        for (int j = 1; j < kLanes; ++j) store(out + 16 * j, _mm_xor_si128(x[j], c[j - 1]));
        prev = c[kLanes - 1];
    }
    for (; blocks > 0; --blocks, in += 16, out += 16) {
        const __m128i c = load(in);
        __m128i x = c;
        cipher<R, true, 1>(rk, &x);
        store(out, _mm_xor_si128(x, prev));
        prev = c;
    }
    store(iv, prev);
}

// The counter is kept byte-reversed, as two little-endian 64-bit halves, so
// one addition steps it and one shuffle makes the block.
template <int R>
KESTA_AESNI void ctr_run(const unsigned char *rk, const unsigned char *counter, const unsigned char *in,
                         size_t blocks, unsigned char *out)
{
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i one = _mm_set_epi64x(0, 1);
    __m128i n = _mm_shuffle_epi8(load(counter), reverse);
    for (; blocks >= kLanes; blocks -= kLanes, in += 16 * kLanes, out += 16 * kLanes) {
        __m128i x[kLanes];
#pragma GCC unroll 8
        for (int j = 0; j < kLanes; ++j) {
            x[j] = _mm_shuffle_epi8(n, reverse);
            n = _mm_add_epi64(n, one);
        }
        cipher<R, false, kLanes>(rk, x);
#pragma GCC unroll 8
        for (int j = 0; j < kLanes; ++j) store(out + 16 * j, _mm_xor_si128(x[j], load(in + 16 * j)));
    }
    for (; blocks > 0; --blocks, in += 16, out += 16) {
        __m128i x = _mm_shuffle_epi8(n, reverse);
        n = _mm_add_epi64(n, one);
        cipher<R, false, 1>(rk, &x);
        store(out, _mm_xor_si128(x, load(in)));
    }
}

// Calls f.template operator()<R>() for the key's number of rounds.
template <class F> inline void by_rounds(int rounds, F &&f)
{
    if (rounds == 10)
        f.template operator()<10>();
    else if (rounds == 12)
        f.template operator()<12>();
    else
        f.template operator()<14>();
}

}  // namespace

KESTA_AESNI uint32_t sub_word(uint32_t w)
{
    // With four equal columns ShiftRows changes nothing: the last round with
    // a zero key is SubBytes on every byte.
    return uint32_t(_mm_cvtsi128_si32(_mm_aesenclast_si128(_mm_set1_epi32(int(w)), _mm_setzero_si128())));
}

KESTA_AESNI void inverse_keys(const unsigned char *enc, int rounds, unsigned char *dec)
{
    store(dec, load(enc + 16 * rounds));
    for (int i = 1; i < rounds; ++i) store(dec + 16 * i, _mm_aesimc_si128(load(enc + 16 * (rounds - i))));
    store(dec + 16 * rounds, load(enc));
}

void ecb_encrypt(const unsigned char *enc, int rounds, const unsigned char *in, size_t blocks,
                 unsigned char *out)
{
    by_rounds(rounds, [&]<int R>() { ecb_run<R, false>(enc, in, blocks, out); });
}

void ecb_decrypt(const unsigned char *dec, int rounds, const unsigned char *in, size_t blocks,
                 unsigned char *out)
{
    by_rounds(rounds, [&]<int R>() { ecb_run<R, true>(dec, in, blocks, out); });
}

void cbc_encrypt(const unsigned char *enc, int rounds, unsigned char *iv, const unsigned char *in,
                 size_t blocks, unsigned char *out)
{
    if (blocks) by_rounds(rounds, [&]<int R>() { cbc_encrypt_run<R>(enc, iv, in, blocks, out); });
}

void cbc_decrypt(const unsigned char *dec, int rounds, unsigned char *iv, const unsigned char *in,
                 size_t blocks, unsigned char *out)
{
    by_rounds(rounds, [&]<int R>() { cbc_decrypt_run<R>(dec, iv, in, blocks, out); });
}

void ctr(const unsigned char *enc, int rounds, const unsigned char *counter, const unsigned char *in,
         size_t blocks, unsigned char *out)
{
    by_rounds(rounds, [&]<int R>() { ctr_run<R>(enc, counter, in, blocks, out); });
}

}  // namespace kesta::cipher::aesni

#endif
