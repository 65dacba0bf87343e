// Modular exponentiation with the AVX-512 52-bit multiply-add instructions.
//
// Numbers are held in 52-bit limbs, four to a 256-bit register: the 512-bit
// forms of these instructions issue at half the rate on some processors, and
// the 20 limbs of a 1024-bit prime fill five 256-bit registers exactly. The
// multiplication is Montgomery's in its "almost" form: inputs and results
// stay below 2m instead of m, which holds as long as 4m < 2^(52n) for n limbs,
// so no step needs the data-dependent final subtraction.
//
// Each step of the operand scan adds the low halves of a*b[i] and m*q, moves
// every lane down one limb and adds the high halves. The lowest limb, from
// which the next q is made, is kept in full in a general register: q then
// costs one scalar multiply instead of a round trip through the vector unit,
// and the vector lanes only feed it the limb that moves down. The lanes gather
// the carries, which are spread once at the end.
//
// With a secret exponent, the exponent is read in fixed 5-bit windows and
// every table lookup reads all 32 entries, so neither time nor memory access
// depends on the base or the exponent. With a public exponent (RSA's e) the
// square-and-multiply sequence follows the exponent's bits, while every
// multiplication still takes the same time whatever the base. The Montgomery
// constants come from doublings and squarings whose sequence depends only on
// the modulus length.
#include "rsa_ifma.h"

#include "cpu_features.h"

#if KESTA_X86_ACCEL

#include <immintrin.h>

#include <cstring>
#include <memory>
#include <vector>

#define KESTA_IFMA __attribute__((target("avx2,bmi2,avx512f,avx512vl,avx512ifma")))

// GCC 12 takes the "undefined vector" idiom inside its own AVX-512
// intrinsics for a use of an uninitialised value.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace kesta::rsa {
namespace {

constexpr int kLimbBits = 52;
constexpr uint64_t kLimbMask = (uint64_t(1) << kLimbBits) - 1;
constexpr int kWindowBits = 5;
constexpr int kTableSize = 1 << kWindowBits;
constexpr int kMaxRegisters = 10;  // 40 limbs: a 2048-bit modulus, or the primes of a 4096-bit key
constexpr int kMaxBits = kLimbBits * 4 * kMaxRegisters - 2;

// A number in 4 * R limbs of 52 bits, least significant first.
template <int R>
struct alignas(32) Num {
    uint64_t limb[4 * R];
};

template <int R>
struct Modulus {
    Num<R> m;
    uint64_t k0;  // -m^-1 mod 2^52
    int n;        // limbs in use: 4m < 2^(52n)
    int bits;     // m's length
};

// Big-endian bytes into limbs (limbs beyond the bytes are zero).
void limbs_from_bytes(uint64_t *limb, int count, const unsigned char *bytes, size_t length)
{
    std::memset(limb, 0, size_t(count) * sizeof(uint64_t));
    for (size_t i = 0; i < length; ++i) {
        const uint64_t byte = bytes[length - 1 - i];
        const size_t bit = 8 * i, j = bit / kLimbBits, offset = bit % kLimbBits;
        limb[j] |= (byte << offset) & kLimbMask;
        if (offset > kLimbBits - 8 && j + 1 < size_t(count)) limb[j + 1] |= byte >> (kLimbBits - offset);
    }
}

// Limbs (each below 2^52) into big-endian bytes.
void limbs_to_bytes(unsigned char *bytes, size_t length, const uint64_t *limb, int count)
{
    for (size_t i = 0; i < length; ++i) {
        const size_t bit = 8 * i, j = bit / kLimbBits, offset = bit % kLimbBits;
        uint64_t byte = limb[j] >> offset;
        if (offset > kLimbBits - 8 && j + 1 < size_t(count)) byte |= limb[j + 1] << (kLimbBits - offset);
        bytes[length - 1 - i] = static_cast<unsigned char>(byte);
    }
}

// The numbers of one exponentiation: the window table, then named slots.
// kOne holds the plain number 1 (a multiplication by it leaves the
// Montgomery form), kMont the Montgomery form of 1 and kSquare R^2 mod m;
// kHigh the part of an unreduced base from limb n up.
enum Slot { kOne = kTableSize, kAcc, kTmp, kSquare, kHigh, kSlots };
constexpr int kMont = 0;

template <int R>
struct Work {
    Modulus<R> mod;
    Num<R> v[kSlots];
};

KESTA_IFMA inline __m256i ld(const uint64_t *p) { return _mm256_load_si256(reinterpret_cast<const __m256i *>(p)); }

// Limbs below 2^62 into 52-bit limbs, in registers and without a branch: the
// bits above 52 move one limb up, after which a limb carries at most 1 more,
// and which limbs take such a carry follows from the limbs that overflow
// and those that pass a carry on (all 52 bits set), as in a carry-lookahead
// adder on one bit per limb.
template <int R>
KESTA_IFMA inline __attribute__((always_inline)) void normalize(__m256i (&v)[R])
{
    const __m256i mask = _mm256_set1_epi64x(static_cast<long long>(kLimbMask)), zero = _mm256_setzero_si256();
    __m256i c[R];
    for (int j = 0; j < R; ++j) {
        c[j] = _mm256_srli_epi64(v[j], kLimbBits);
        v[j] = _mm256_and_si256(v[j], mask);
    }
    for (int j = R - 1; j > 0; --j) v[j] = _mm256_add_epi64(v[j], _mm256_alignr_epi64(c[j], c[j - 1], 3));
    v[0] = _mm256_add_epi64(v[0], _mm256_alignr_epi64(c[0], zero, 3));
    uint64_t overflow = 0, passes = 0;
    for (int j = 0; j < R; ++j) {
        overflow |= uint64_t(_mm256_cmpgt_epu64_mask(v[j], mask)) << (4 * j);
        passes |= uint64_t(_mm256_cmpeq_epu64_mask(v[j], mask)) << (4 * j);
    }
    const uint64_t takes = ((overflow << 1) + passes) ^ passes;
    for (int j = 0; j < R; ++j) {
        // + 1 - 2^52 where a carry comes in; the mask drops the carry going out
        v[j] = _mm256_mask_sub_epi64(v[j], static_cast<__mmask8>((takes >> (4 * j)) & 0xF), v[j], mask);
        v[j] = _mm256_and_si256(v[j], mask);
    }
}

// v[out] = v[x] * v[y] / 2^(52n) mod m, below 2m for inputs below 2m, in each
// of K independent exponentiations at once: their steps interleave, so the
// processor overlaps one chain's latency with the other's work. The high
// halves of a step gather in lanes of their own (`hi`), added in at the
// start of the next step, so each step's chain of dependent multiply-adds
// on the accumulator is two long instead of four.
template <int R, int K>
KESTA_IFMA void mont_mul(Work<R> *const *w, int out, int x, int y)
{
    const __m256i zero = _mm256_setzero_si256();
    __m256i acc[K][R], hi[K][R];
    uint64_t low[K], k0[K];
    const uint64_t *a[K], *m[K], *b[K];
    for (int k = 0; k < K; ++k) {
        a[k] = w[k]->v[x].limb;
        m[k] = w[k]->mod.m.limb;
        b[k] = w[k]->v[y].limb;
        k0[k] = w[k]->mod.k0;
        low[k] = 0;
        for (int j = 0; j < R; ++j) acc[k][j] = hi[k][j] = zero;
    }
    const int n = w[0]->mod.n;
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < K; ++k) {
            // the lowest limb in full: t = low + a[0] * b[i], q = t * k0 mod
            // 2^52, and what t + m[0] * q carries into the next limb
            const uint64_t bi = b[k][i];
            unsigned __int128 t = static_cast<unsigned __int128>(a[k][0]) * bi + low[k];
            const uint64_t q = (static_cast<uint64_t>(t) * k0[k]) & kLimbMask;
            t += static_cast<unsigned __int128>(m[k][0]) * q;
            low[k] = static_cast<uint64_t>(t >> kLimbBits);
            const __m256i B = _mm256_set1_epi64x(static_cast<long long>(bi));
            const __m256i Q = _mm256_set1_epi64x(static_cast<long long>(q));
            for (int j = 0; j < R; ++j)
                acc[k][j] = _mm256_madd52lo_epu64(_mm256_add_epi64(acc[k][j], hi[k][j]), ld(a[k] + 4 * j), B);
            for (int j = 0; j < R; ++j) acc[k][j] = _mm256_madd52lo_epu64(acc[k][j], ld(m[k] + 4 * j), Q);
            // one limb down; lane 0 (the lowest limb, kept in `low`) falls out
            for (int j = 0; j < R - 1; ++j) acc[k][j] = _mm256_alignr_epi64(acc[k][j + 1], acc[k][j], 1);
            acc[k][R - 1] = _mm256_alignr_epi64(zero, acc[k][R - 1], 1);
            low[k] += static_cast<uint64_t>(_mm_cvtsi128_si64(_mm256_castsi256_si128(acc[k][0])));
            // the high halves of limb 0's products are in `low` already; lane
            // 0 takes them too but is dropped unread in the next step
            for (int j = 0; j < R; ++j) hi[k][j] = _mm256_madd52hi_epu64(zero, ld(a[k] + 4 * j), B);
            for (int j = 0; j < R; ++j) hi[k][j] = _mm256_madd52hi_epu64(hi[k][j], ld(m[k] + 4 * j), Q);
        }
    }
    for (int k = 0; k < K; ++k) {
        for (int j = 0; j < R; ++j) acc[k][j] = _mm256_add_epi64(acc[k][j], hi[k][j]);
        acc[k][0] = _mm256_mask_set1_epi64(acc[k][0], 1, static_cast<long long>(low[k]));
        normalize<R>(acc[k]);
        for (int j = 0; j < R; ++j) _mm256_store_si256(reinterpret_cast<__m256i *>(w[k]->v[out].limb + 4 * j), acc[k][j]);
    }
}

// v[out] = v[index], reading every table entry whole (in 512-bit pieces, as
// the entry's length allows: fewer instructions, the same bytes read).
template <int R>
KESTA_IFMA void table_select(Work<R> &w, int out, uint64_t index)
{
    constexpr int Z = R / 2;             // 512-bit pieces of an entry
    constexpr uint8_t kOrAnd = 0xF8;     // a | (b & c)
    const __m512i wanted = _mm512_set1_epi64(static_cast<long long>(index)), ones = _mm512_set1_epi64(-1);
    __m512i r[Z + 1];
    for (int j = 0; j <= Z; ++j) r[j] = _mm512_setzero_si512();
    const __m256i wanted_tail = _mm256_set1_epi64x(static_cast<long long>(index));
    __m256i tail = _mm256_setzero_si256();
    for (int t = 0; t < kTableSize; ++t) {
        const __m512i hit = _mm512_maskz_mov_epi64(_mm512_cmpeq_epi64_mask(_mm512_set1_epi64(t), wanted), ones);
        const uint64_t *entry = w.v[t].limb;
        for (int j = 0; j < Z; ++j) r[j] = _mm512_ternarylogic_epi64(r[j], hit, _mm512_loadu_si512(entry + 8 * j), kOrAnd);
        if constexpr (R % 2 != 0)
            tail = _mm256_ternarylogic_epi64(tail, _mm256_cmpeq_epi64(_mm256_set1_epi64x(t), wanted_tail),
                                              _mm256_load_si256(reinterpret_cast<const __m256i *>(entry + 8 * Z)), kOrAnd);
    }
    uint64_t *dst = w.v[out].limb;
    for (int j = 0; j < Z; ++j) _mm512_storeu_si512(dst + 8 * j, r[j]);
    if constexpr (R % 2 != 0) _mm256_store_si256(reinterpret_cast<__m256i *>(dst + 8 * Z), tail);
}

// r - m when r >= m, else r (for r < 2m), without a branch.
template <int R>
void reduce_once(Num<R> &r, const Num<R> &m)
{
    Num<R> d;
    uint64_t borrow = 0;
    for (int j = 0; j < 4 * R; ++j) {
        const uint64_t v = r.limb[j] - m.limb[j] - borrow;
        d.limb[j] = v & kLimbMask;
        borrow = v >> 63;
    }
    const uint64_t keep_r = uint64_t(0) - borrow;  // all ones when r < m
    for (int j = 0; j < 4 * R; ++j) r.limb[j] = (r.limb[j] & keep_r) | (d.limb[j] & ~keep_r);
    kesta_cleanse(&d, sizeof d);
}

// 2r mod m for r < m, without a branch (2r < 2^(52n) as 4m is).
template <int R>
void double_mod(Num<R> &r, const Num<R> &m)
{
    uint64_t carry = 0;
    for (int j = 0; j < 4 * R; ++j) {
        const uint64_t v = (r.limb[j] << 1) | carry;
        r.limb[j] = v & kLimbMask;
        carry = v >> kLimbBits;
    }
    reduce_once(r, m);
}

// One exponentiation: its numbers as big-endian bytes of m's length (the
// base below m), and the exponent as little-endian words.
struct Job {
    int n = 0;     // limbs: 4m < 2^(52n)
    int bits = 0;  // m's length
    std::vector<unsigned char> m, base, out;
    std::vector<unsigned char> square;  // R^2 mod m when m is public, else empty
    bool split = false;                 // base not reduced: below 2^(52n) m / 2 instead
    std::vector<uint64_t> exponent;
    ~Job()
    {
        // a prime of the key, the base and the result are secret, and so is
        // the exponent of the private operation
        kesta_cleanse(m.data(), m.size());
        kesta_cleanse(base.data(), base.size());
        kesta_cleanse(out.data(), out.size());
        kesta_cleanse(exponent.data(), exponent.size() * sizeof(uint64_t));
    }
};

// The exponent's 5 bits from bit position `bit`.
uint64_t window_at(const std::vector<uint64_t> &words, size_t bit)
{
    const size_t w = bit / 64, offset = bit % 64;
    uint64_t v = words[w] >> offset;
    if (offset > 64 - kWindowBits && w + 1 < words.size()) v |= words[w + 1] << (64 - offset);
    return v & (kTableSize - 1);
}

// Loads K jobs' moduli and bases (into kAcc) and makes the Montgomery
// constants: kMont = 2^(52n) mod m by doubling 2^(bits-1) < m, then kSquare =
// 2^(104n) mod m as the Montgomery form of 2^(52n), by squaring and doubling
// along the bits of 52n. Every step depends on m's length only. A public
// modulus brings kSquare with it (a plain division is cheaper).
template <int R, int K>
KESTA_IFMA void load(Work<R> *const *w, Job *const *jobs)
{
    for (int k = 0; k < K; ++k) {
        const Job &job = *jobs[k];
        Work<R> &work = *w[k];
        Modulus<R> &mod = work.mod;
        mod.n = job.n;
        mod.bits = job.bits;
        limbs_from_bytes(mod.m.limb, 4 * R, job.m.data(), job.m.size());
        // -m^-1 mod 2^64 by Newton's iteration (m odd: m * m = 1 mod 8 to start)
        const uint64_t m0 = mod.m.limb[0] | (mod.m.limb[1] << kLimbBits);
        uint64_t inv = m0;
        for (int i = 0; i < 5; ++i) inv *= 2 - m0 * inv;
        mod.k0 = (uint64_t(0) - inv) & kLimbMask;
        limbs_from_bytes(work.v[kOne].limb, 4 * R, nullptr, 0);
        work.v[kOne].limb[0] = 1;
        if (job.split) {
            uint64_t both[8 * R];
            limbs_from_bytes(both, 8 * R, job.base.data(), job.base.size());
            limbs_from_bytes(work.v[kAcc].limb, 4 * R, nullptr, 0);
            limbs_from_bytes(work.v[kHigh].limb, 4 * R, nullptr, 0);
            std::memcpy(work.v[kAcc].limb, both, size_t(job.n) * sizeof(uint64_t));
            std::memcpy(work.v[kHigh].limb, both + job.n, size_t(job.n) * sizeof(uint64_t));
            kesta_cleanse(both, sizeof both);
        } else {
            limbs_from_bytes(work.v[kAcc].limb, 4 * R, job.base.data(), job.base.size());
        }
        if (!job.square.empty()) {
            limbs_from_bytes(work.v[kSquare].limb, 4 * R, job.square.data(), job.square.size());
            continue;
        }
        Num<R> &one = work.v[kMont];
        limbs_from_bytes(one.limb, 4 * R, nullptr, 0);
        one.limb[(job.bits - 1) / kLimbBits] = uint64_t(1) << ((job.bits - 1) % kLimbBits);
        for (int i = job.bits - 1; i < kLimbBits * job.n; ++i) double_mod(one, mod.m);
        work.v[kSquare] = one;
    }
    if (!jobs[0]->square.empty()) {
        mont_mul<R, K>(w, kMont, kSquare, kOne);
        return;
    }
    const int shift = kLimbBits * jobs[0]->n;
    for (int bit = 31 - __builtin_clz(unsigned(shift)); bit >= 0; --bit) {
        mont_mul<R, K>(w, kSquare, kSquare, kSquare);
        for (int k = 0; k < K; ++k) {
            reduce_once(w[k]->v[kSquare], w[k]->mod.m);
            if ((shift >> bit) & 1) double_mod(w[k]->v[kSquare], w[k]->mod.m);
        }
    }
}

// v[out] = the Montgomery form of the base, below 2m. A split base c = h *
// 2^(52n) + l (l < 2^(52n), h < m) is reduced on the way: l R^2 / R and
// h R^3 / R are each below 2m, and their reduced sum is c R mod m.
template <int R, int K>
KESTA_IFMA void base_to_montgomery(Work<R> *const *w, Job *const *jobs, int out)
{
    mont_mul<R, K>(w, out, kAcc, kSquare);
    if (!jobs[0]->split) return;
    mont_mul<R, K>(w, kTmp, kSquare, kSquare);
    for (int k = 0; k < K; ++k) reduce_once(w[k]->v[kTmp], w[k]->mod.m);
    mont_mul<R, K>(w, kTmp, kHigh, kTmp);
    for (int k = 0; k < K; ++k) {
        Num<R> &r = w[k]->v[out];
        const Num<R> &h = w[k]->v[kTmp];
        reduce_once(r, w[k]->mod.m);
        reduce_once(w[k]->v[kTmp], w[k]->mod.m);
        uint64_t carry = 0;
        for (int j = 0; j < 4 * R; ++j) {
            const uint64_t v = r.limb[j] + h.limb[j] + carry;
            r.limb[j] = v & kLimbMask;
            carry = v >> kLimbBits;
        }
    }
}

// Leaves the Montgomery form of v[kAcc] and stores the result (below m).
template <int R, int K>
KESTA_IFMA void finish(Work<R> *const *w, Job *const *jobs)
{
    mont_mul<R, K>(w, kTmp, kAcc, kOne);
    for (int k = 0; k < K; ++k) {
        reduce_once(w[k]->v[kTmp], w[k]->mod.m);
        limbs_to_bytes(jobs[k]->out.data(), jobs[k]->out.size(), w[k]->v[kTmp].limb, 4 * R);
    }
}

// K jobs with the same limb count and lengths, in lockstep, with secret
// exponents.
template <int R, int K>
KESTA_IFMA void exponentiate(Job *const *jobs)
{
    alignas(32) Work<R> work[K];
    Work<R> *w[K];
    for (int k = 0; k < K; ++k) w[k] = &work[k];
    load<R, K>(w, jobs);
    base_to_montgomery<R, K>(w, jobs, 1);
    for (int i = 2; i < kTableSize; ++i) mont_mul<R, K>(w, i, i - 1, 1);

    const size_t windows = (jobs[0]->m.size() * 8 + kWindowBits - 1) / kWindowBits;
    for (int k = 0; k < K; ++k) table_select(work[k], kAcc, window_at(jobs[k]->exponent, (windows - 1) * kWindowBits));
    for (size_t i = windows - 1; i-- > 0;) {
        for (int s = 0; s < kWindowBits; ++s) mont_mul<R, K>(w, kAcc, kAcc, kAcc);
        for (int k = 0; k < K; ++k) table_select(work[k], kTmp, window_at(jobs[k]->exponent, i * kWindowBits));
        mont_mul<R, K>(w, kAcc, kAcc, kTmp);
    }
    finish<R, K>(w, jobs);
    kesta_cleanse(work, sizeof work);
}

// One job whose exponent is public: left-to-right square and multiply.
template <int R>
KESTA_IFMA void exponentiate_public(Job *job)
{
    alignas(32) Work<R> work;
    Work<R> *w[] = {&work};
    Job *jobs[] = {job};
    load<R, 1>(w, jobs);
    const std::vector<uint64_t> &e = job->exponent;
    size_t top = e.size() * 64;
    while (top > 0 && !((e[(top - 1) / 64] >> ((top - 1) % 64)) & 1)) --top;
    if (top == 0) {
        work.v[kAcc] = work.v[kMont];
    } else {
        base_to_montgomery<R, 1>(w, jobs, kTmp);
        work.v[kAcc] = work.v[kTmp];
        for (size_t bit = top - 1; bit-- > 0;) {
            mont_mul<R, 1>(w, kAcc, kAcc, kAcc);
            if ((e[bit / 64] >> (bit % 64)) & 1) mont_mul<R, 1>(w, kAcc, kAcc, kTmp);
        }
    }
    finish<R, 1>(w, jobs);
    kesta_cleanse(&work, sizeof work);
}

template <int K>
bool run(Job *const *jobs)
{
    switch ((jobs[0]->n + 3) / 4) {
    case 1: exponentiate<1, K>(jobs); return true;
    case 2: exponentiate<2, K>(jobs); return true;
    case 3: exponentiate<3, K>(jobs); return true;
    case 4: exponentiate<4, K>(jobs); return true;
    case 5: exponentiate<5, K>(jobs); return true;
    case 6: exponentiate<6, K>(jobs); return true;
    case 7: exponentiate<7, K>(jobs); return true;
    case 8: exponentiate<8, K>(jobs); return true;
    case 9: exponentiate<9, K>(jobs); return true;
    case 10: exponentiate<10, K>(jobs); return true;
    default: return false;
    }
}

bool run_public(Job *job)
{
    switch ((job->n + 3) / 4) {
    case 1: exponentiate_public<1>(job); return true;
    case 2: exponentiate_public<2>(job); return true;
    case 3: exponentiate_public<3>(job); return true;
    case 4: exponentiate_public<4>(job); return true;
    case 5: exponentiate_public<5>(job); return true;
    case 6: exponentiate_public<6>(job); return true;
    case 7: exponentiate_public<7>(job); return true;
    case 8: exponentiate_public<8>(job); return true;
    case 9: exponentiate_public<9>(job); return true;
    case 10: exponentiate_public<10>(job); return true;
    default: return false;
    }
}

bool bytes_of(const kesta_biginteger *a, std::vector<unsigned char> &out, size_t length)
{
    out.assign(length, 0);
    return kesta_biginteger_unsigned_tonbuf(a, out.data(), static_cast<int32_t>(length)) == 1;
}

struct BigFree {
    void operator()(kesta_biginteger *a) const { kesta_biginteger_free(a); }
};
using Big = std::unique_ptr<kesta_biginteger, BigFree>;

// Checks the modulus and exponent and brings them into the job's form; the
// exponent as `length` bytes (false when it is longer).
bool prepare_common(Job &job, const kesta_biginteger *exponent, const kesta_biginteger *m, size_t exponent_length)
{
    if (!cpu::has_ifma() || !cpu::has_bmi2() || !exponent || !m) return false;
    const int32_t bits = kesta_biginteger_getbitcount(m);
    if (bits < 4 || bits > kMaxBits || !kesta_biginteger_isodd(m) || kesta_biginteger_getsign(exponent) < 0)
        return false;
    job.n = (bits + 2 + kLimbBits - 1) / kLimbBits;
    job.bits = bits;
    const size_t length = (size_t(bits) + 7) / 8;
    std::vector<unsigned char> e;
    if (!bytes_of(m, job.m, length) || !bytes_of(exponent, e, exponent_length)) return false;
    job.exponent.assign((exponent_length + 7) / 8, 0);
    for (size_t i = 0; i < exponent_length; ++i) job.exponent[i / 8] |= uint64_t(e[exponent_length - 1 - i]) << (8 * (i % 8));
    kesta_cleanse(e.data(), e.size());
    job.out.assign(length, 0);
    return true;
}

// For a secret exponent no longer than m and a base of at most base_length
// bytes. Where that length allows no more than 52n + bits(m) - 1 bits (as
// for an RSA input and the primes of a balanced key), the base is reduced on
// the way into Montgomery form, else by a constant-time division: the choice
// depends on the lengths only.
bool prepare(Job &job, const kesta_biginteger *base, size_t base_length, const kesta_biginteger *exponent,
             const kesta_biginteger *m)
{
    if (!base || kesta_biginteger_getsign(base) < 0 || !m) return false;
    const size_t length = (size_t(kesta_biginteger_getbitcount(m)) + 7) / 8;
    if (!prepare_common(job, exponent, m, length)) return false;
    const size_t split_length = (size_t(kLimbBits) * size_t(job.n) + size_t(job.bits) - 1) / 8;
    if (base_length <= split_length) {
        job.split = true;
        return bytes_of(base, job.base, split_length);
    }
    Big reduced(kesta_biginteger_mod_sec(base, m));
    return reduced && bytes_of(reduced.get(), job.base, length);
}

kesta_biginteger *result_of(const Job &job)
{
    return kesta_biginteger_newunsigneddata(job.out.data(), static_cast<int32_t>(job.out.size()));
}

}  // namespace

kesta_biginteger *ifma_expmod(const kesta_biginteger *base, size_t base_length, const kesta_biginteger *exponent,
                              const kesta_biginteger *m)
{
    Job job;
    Job *jobs[] = {&job};
    return prepare(job, base, base_length, exponent, m) && run<1>(jobs) ? result_of(job) : nullptr;
}

bool ifma_expmod2(size_t base_length, kesta_biginteger **r1, const kesta_biginteger *base1,
                  const kesta_biginteger *exponent1, const kesta_biginteger *m1, kesta_biginteger **r2,
                  const kesta_biginteger *base2, const kesta_biginteger *exponent2, const kesta_biginteger *m2)
{
    Job a, b;
    Job *jobs[] = {&a, &b};
    if (!prepare(a, base1, base_length, exponent1, m1) || !prepare(b, base2, base_length, exponent2, m2) || a.n != b.n ||
        a.m.size() != b.m.size() || a.split != b.split || !run<2>(jobs))
        return false;
    Big x(result_of(a)), y(result_of(b));
    if (!x || !y) return false;
    *r1 = x.release();
    *r2 = y.release();
    return true;
}

kesta_biginteger *ifma_expmod_public(const kesta_biginteger *base, const kesta_biginteger *exponent,
                                     const kesta_biginteger *m)
{
    if (!base || !exponent || !m || kesta_biginteger_getsign(base) < 0 || kesta_biginteger_cmp(base, m) >= 0)
        return nullptr;
    Job job;
    const size_t exponent_length = (size_t(kesta_biginteger_getbitcount(exponent)) + 7) / 8;
    if (!prepare_common(job, exponent, m, exponent_length) || !bytes_of(base, job.base, job.out.size()))
        return nullptr;
    // R^2 mod m: a one followed by 104n zero bits
    std::vector<unsigned char> r2(size_t(13 * job.n) + 1, 0);
    r2[0] = 1;
    Big r2_number(kesta_biginteger_newunsigneddata(r2.data(), static_cast<int32_t>(r2.size())));
    Big square(r2_number ? kesta_biginteger_mod(r2_number.get(), m) : nullptr);
    if (!square || !bytes_of(square.get(), job.square, job.out.size()) || !run_public(&job)) return nullptr;
    return result_of(job);
}

}  // namespace kesta::rsa

#else

namespace kesta::rsa {

kesta_biginteger *ifma_expmod(const kesta_biginteger *, size_t, const kesta_biginteger *, const kesta_biginteger *)
{
    return nullptr;
}

bool ifma_expmod2(size_t, kesta_biginteger **, const kesta_biginteger *, const kesta_biginteger *,
                  const kesta_biginteger *, kesta_biginteger **, const kesta_biginteger *, const kesta_biginteger *,
                  const kesta_biginteger *)
{
    return false;
}

kesta_biginteger *ifma_expmod_public(const kesta_biginteger *, const kesta_biginteger *, const kesta_biginteger *)
{
    return nullptr;
}

}  // namespace kesta::rsa

#endif

namespace kesta::rsa {

kesta_biginteger *expmod_public(const kesta_biginteger *base, const kesta_biginteger *exponent,
                                const kesta_biginteger *m)
{
    if (kesta_biginteger *r = ifma_expmod_public(base, exponent, m)) return r;
    return kesta_biginteger_expmod(base, exponent, m);
}

}  // namespace kesta::rsa
