// Modular exponentiation with the AVX-512 52-bit multiply-add instructions.
//
// Numbers are held in 52-bit limbs, eight to a 512-bit register. The
// multiplication is Montgomery's in its "almost" form: inputs and results
// stay below 2m instead of m, which holds as long as 4m < 2^(52n) for n limbs,
// so no step needs the data-dependent final subtraction. Each step of the
// operand scan adds the low halves of a*b[i] and m*q, drops the lowest limb
// (a multiple of 2^52 by the choice of q) with a lane shift, and adds the high
// halves one limb lower; the lanes gather the carries, which are spread once
// at the end. The exponent is read in fixed 5-bit windows and every table
// lookup reads all 32 entries, so neither time nor memory access depends on
// the base or the exponent.
#include "rsa_ifma.h"

#include "cpu_features.h"

#if KESTA_X86_ACCEL

#include <immintrin.h>

#include <cstring>
#include <memory>
#include <vector>

#define KESTA_IFMA __attribute__((target("avx512f,avx512ifma")))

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
constexpr int kMaxRegisters = 5;  // 40 limbs: the primes of RSA keys up to 4096 bits
constexpr int kMaxBits = kLimbBits * 8 * kMaxRegisters - 2;

// A number in 8 * R limbs of 52 bits, least significant first.
template <int R>
struct alignas(64) Num {
    uint64_t limb[8 * R];
};

template <int R>
struct Modulus {
    Num<R> m;
    uint64_t k0;  // -m^-1 mod 2^52
    int n;        // limbs in use: 4m < 2^(52n)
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
enum Slot { kOne = kTableSize, kAcc, kTmp, kSlots };

template <int R>
struct Work {
    Modulus<R> mod;
    Num<R> v[kSlots];
};

// v[out] = v[x] * v[y] / 2^(52n) mod m, below 2m for inputs below 2m, in each
// of K independent exponentiations at once: their steps interleave, so the
// processor overlaps the latency of one chain's lowest limb with the other's.
template <int R, int K>
KESTA_IFMA void mont_mul(Work<R> *const *w, int out, int x, int y)
{
    const __m512i zero = _mm512_setzero_si512();
    __m512i A[K][R], M[K][R], acc[K][R], k0[K];
    for (int k = 0; k < K; ++k) {
        k0[k] = _mm512_set1_epi64(static_cast<long long>(w[k]->mod.k0));
        for (int j = 0; j < R; ++j) {
            A[k][j] = _mm512_load_si512(w[k]->v[x].limb + 8 * j);
            M[k][j] = _mm512_load_si512(w[k]->mod.m.limb + 8 * j);
            acc[k][j] = zero;
        }
    }
    const int n = w[0]->mod.n;
    for (int i = 0; i < n; ++i) {
        __m512i b[K], q[K];
        for (int k = 0; k < K; ++k) {
            b[k] = _mm512_set1_epi64(static_cast<long long>(w[k]->v[y].limb[i]));
            for (int j = 0; j < R; ++j) acc[k][j] = _mm512_madd52lo_epu64(acc[k][j], A[k][j], b[k]);
            // q = acc * k0 mod 2^52 from the lowest limb, in every lane (the
            // instruction reads 52 bits of each operand)
            q[k] = _mm512_madd52lo_epu64(zero, _mm512_broadcastq_epi64(_mm512_castsi512_si128(acc[k][0])), k0[k]);
        }
        for (int k = 0; k < K; ++k) {
            for (int j = 0; j < R; ++j) acc[k][j] = _mm512_madd52lo_epu64(acc[k][j], M[k][j], q[k]);
            // the lowest limb is now a multiple of 2^52: drop it, keeping its carry
            const __m512i carry = _mm512_maskz_srli_epi64(1, acc[k][0], kLimbBits);
            for (int j = 0; j < R - 1; ++j) acc[k][j] = _mm512_alignr_epi64(acc[k][j + 1], acc[k][j], 1);
            acc[k][R - 1] = _mm512_alignr_epi64(zero, acc[k][R - 1], 1);
            acc[k][0] = _mm512_add_epi64(acc[k][0], carry);
            for (int j = 0; j < R; ++j) acc[k][j] = _mm512_madd52hi_epu64(acc[k][j], A[k][j], b[k]);
            for (int j = 0; j < R; ++j) acc[k][j] = _mm512_madd52hi_epu64(acc[k][j], M[k][j], q[k]);
        }
    }
    for (int k = 0; k < K; ++k) {
        uint64_t *r = w[k]->v[out].limb;
        for (int j = 0; j < R; ++j) _mm512_store_si512(r + 8 * j, acc[k][j]);
        uint64_t carry = 0;
        for (int j = 0; j < 8 * R; ++j) {
            const uint64_t v = r[j] + carry;
            r[j] = v & kLimbMask;
            carry = v >> kLimbBits;
        }
    }
}

// v[out] = v[index], reading every table entry.
template <int R>
KESTA_IFMA void table_select(Work<R> &w, int out, uint64_t index)
{
    const __m512i wanted = _mm512_set1_epi64(static_cast<long long>(index));
    __m512i r[R];
    for (int j = 0; j < R; ++j) r[j] = _mm512_setzero_si512();
    for (int t = 0; t < kTableSize; ++t) {
        const __mmask8 hit = _mm512_cmpeq_epi64_mask(_mm512_set1_epi64(t), wanted);
        for (int j = 0; j < R; ++j) r[j] = _mm512_mask_load_epi64(r[j], hit, w.v[t].limb + 8 * j);
    }
    for (int j = 0; j < R; ++j) _mm512_store_si512(w.v[out].limb + 8 * j, r[j]);
}

// r - m when r >= m, else r (for r < 2m), without a branch.
template <int R>
void reduce_once(Num<R> &r, const Num<R> &m)
{
    Num<R> d;
    uint64_t borrow = 0;
    for (int j = 0; j < 8 * R; ++j) {
        const uint64_t v = r.limb[j] - m.limb[j] - borrow;
        d.limb[j] = v & kLimbMask;
        borrow = v >> 63;
    }
    const uint64_t keep_r = uint64_t(0) - borrow;  // all ones when r < m
    for (int j = 0; j < 8 * R; ++j) r.limb[j] = (r.limb[j] & keep_r) | (d.limb[j] & ~keep_r);
}

// One exponentiation: its numbers as big-endian bytes of m's length, and the
// exponent as little-endian words.
struct Job {
    int n = 0;  // limbs: 4m < 2^(52n)
    std::vector<unsigned char> m, rr, base, out;
    std::vector<uint64_t> exponent;
    ~Job()
    {
        // every number here is secret: m is a prime of the key
        kesta_cleanse(m.data(), m.size());
        kesta_cleanse(rr.data(), rr.size());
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

// K jobs with the same limb count and lengths, in lockstep.
template <int R, int K>
KESTA_IFMA void exponentiate(Job *const *jobs)
{
    alignas(64) Work<R> work[K];
    Work<R> *w[K];
    for (int k = 0; k < K; ++k) {
        const Job &job = *jobs[k];
        w[k] = &work[k];
        Modulus<R> &mod = work[k].mod;
        mod.n = job.n;
        limbs_from_bytes(mod.m.limb, 8 * R, job.m.data(), job.m.size());
        // -m^-1 mod 2^64 by Newton's iteration (m odd: m * m = 1 mod 8 to start)
        const uint64_t m0 = mod.m.limb[0] | (mod.m.limb[1] << kLimbBits);
        uint64_t inv = m0;
        for (int i = 0; i < 5; ++i) inv *= 2 - m0 * inv;
        mod.k0 = (uint64_t(0) - inv) & kLimbMask;
        limbs_from_bytes(work[k].v[kOne].limb, 8 * R, nullptr, 0);
        work[k].v[kOne].limb[0] = 1;
        limbs_from_bytes(work[k].v[kTmp].limb, 8 * R, job.rr.data(), job.rr.size());
        limbs_from_bytes(work[k].v[kAcc].limb, 8 * R, job.base.data(), job.base.size());
    }
    mont_mul<R, K>(w, 0, kTmp, kOne);  // 2^(52n) mod m: one in Montgomery form
    mont_mul<R, K>(w, 1, kAcc, kTmp);  // the base in Montgomery form
    for (int i = 2; i < kTableSize; ++i) mont_mul<R, K>(w, i, i - 1, 1);

    const size_t windows = (jobs[0]->m.size() * 8 + kWindowBits - 1) / kWindowBits;
    for (int k = 0; k < K; ++k) table_select(work[k], kAcc, window_at(jobs[k]->exponent, (windows - 1) * kWindowBits));
    for (size_t i = windows - 1; i-- > 0;) {
        for (int s = 0; s < kWindowBits; ++s) mont_mul<R, K>(w, kAcc, kAcc, kAcc);
        for (int k = 0; k < K; ++k) table_select(work[k], kTmp, window_at(jobs[k]->exponent, i * kWindowBits));
        mont_mul<R, K>(w, kAcc, kAcc, kTmp);
    }
    mont_mul<R, K>(w, kTmp, kAcc, kOne);
    for (int k = 0; k < K; ++k) {
        reduce_once(work[k].v[kTmp], work[k].mod.m);
        limbs_to_bytes(jobs[k]->out.data(), jobs[k]->out.size(), work[k].v[kTmp].limb, 8 * R);
    }
    kesta_cleanse(work, sizeof work);
}

template <int K>
bool run(Job *const *jobs)
{
    switch ((jobs[0]->n + 7) / 8) {
    case 1: exponentiate<1, K>(jobs); return true;
    case 2: exponentiate<2, K>(jobs); return true;
    case 3: exponentiate<3, K>(jobs); return true;
    case 4: exponentiate<4, K>(jobs); return true;
    case 5: exponentiate<5, K>(jobs); return true;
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

// Checks the numbers and brings them into the job's form.
bool prepare(Job &job, const kesta_biginteger *base, const kesta_biginteger *exponent, const kesta_biginteger *m)
{
    if (!cpu::has_ifma() || !base || !exponent || !m) return false;
    const int32_t bits = kesta_biginteger_getbitcount(m);
    if (bits < 4 || bits > kMaxBits || !kesta_biginteger_isodd(m) || kesta_biginteger_getsign(base) < 0 ||
        kesta_biginteger_getsign(exponent) < 0)
        return false;
    job.n = (bits + 2 + kLimbBits - 1) / kLimbBits;
    const size_t length = (size_t(bits) + 7) / 8;
    // R^2 mod m with R = 2^(52n): a one followed by 104n zero bits
    std::vector<unsigned char> r2(size_t(13 * job.n) + 1, 0);
    r2[0] = 1;
    Big r2_number(kesta_biginteger_newunsigneddata(r2.data(), static_cast<int32_t>(r2.size())));
    Big rr(r2_number ? kesta_biginteger_mod_sec(r2_number.get(), m) : nullptr);
    Big reduced(kesta_biginteger_mod_sec(base, m));
    std::vector<unsigned char> e;
    if (!rr || !reduced || !bytes_of(m, job.m, length) || !bytes_of(rr.get(), job.rr, length) ||
        !bytes_of(reduced.get(), job.base, length) || !bytes_of(exponent, e, length))
        return false;
    job.exponent.assign((length + 7) / 8, 0);
    for (size_t i = 0; i < length; ++i) job.exponent[i / 8] |= uint64_t(e[length - 1 - i]) << (8 * (i % 8));
    kesta_cleanse(e.data(), e.size());
    job.out.assign(length, 0);
    return true;
}

kesta_biginteger *result_of(const Job &job)
{
    return kesta_biginteger_newunsigneddata(job.out.data(), static_cast<int32_t>(job.out.size()));
}

}  // namespace

kesta_biginteger *ifma_expmod(const kesta_biginteger *base, const kesta_biginteger *exponent,
                              const kesta_biginteger *m)
{
    Job job;
    Job *jobs[] = {&job};
    return prepare(job, base, exponent, m) && run<1>(jobs) ? result_of(job) : nullptr;
}

bool ifma_expmod2(kesta_biginteger **r1, const kesta_biginteger *base1, const kesta_biginteger *exponent1,
                  const kesta_biginteger *m1, kesta_biginteger **r2, const kesta_biginteger *base2,
                  const kesta_biginteger *exponent2, const kesta_biginteger *m2)
{
    Job a, b;
    Job *jobs[] = {&a, &b};
    if (!prepare(a, base1, exponent1, m1) || !prepare(b, base2, exponent2, m2) || a.n != b.n ||
        a.m.size() != b.m.size() || !run<2>(jobs))
        return false;
    Big x(result_of(a)), y(result_of(b));
    if (!x || !y) return false;
    *r1 = x.release();
    *r2 = y.release();
    return true;
}

}  // namespace kesta::rsa

#else

namespace kesta::rsa {

kesta_biginteger *ifma_expmod(const kesta_biginteger *, const kesta_biginteger *, const kesta_biginteger *)
{
    return nullptr;
}

bool ifma_expmod2(kesta_biginteger **, const kesta_biginteger *, const kesta_biginteger *, const kesta_biginteger *,
                  kesta_biginteger **, const kesta_biginteger *, const kesta_biginteger *, const kesta_biginteger *)
{
    return false;
}

}  // namespace kesta::rsa

#endif
