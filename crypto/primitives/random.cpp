// The process-wide random generator: AES-256 in counter mode. Every reseed
// replaces the key by a double SHA-256 of the key and the new material; the
// key is overwritten with fresh keystream after every mebibyte of output and
// at the end of every request. Seed material: the time, the process id and
// getrandom(2).
#include "cipher_common.h"
#ifdef KESTA_PRNG_SEED_SEAM
#include "random_seam.h"
#endif

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <sys/random.h>
#include <unistd.h>

namespace {

constexpr int32_t kChunk = 1 << 20;       // rekey after every mebibyte
constexpr int32_t kKeyLength = 32;        // AES-256; also the rekey length
constexpr int32_t kMaxRequests = 16;      // reseed after this many requests ...
constexpr int64_t kMaxBytes = 4096;       // ... or this many bytes
constexpr int32_t kInitialSeed = 256;     // with the process id
constexpr int32_t kReseedMaterial = 128;  // without it

struct State {
    unsigned char key[kKeyLength];
    unsigned char counter[16];  // starting counter block of the next generation
    int32_t seeded;
    kesta_lock *lock;
    int32_t requests;  // requests since the last reseed
    int64_t total;     // bytes since the last reseed, rekeyings included
    pid_t pid;         // the process the state was last seeded for
};

std::once_flag g_once;
std::atomic<State *> g_state{nullptr};
#ifdef KESTA_PRNG_SEED_SEAM
std::atomic<kesta_prng_seed_source> g_source{nullptr};
#endif

struct Locked {
    explicit Locked(kesta_lock *l) : lock(l) { kesta_lock_lock(lock); }
    ~Locked() { kesta_lock_unlock(lock); }
    kesta_lock *lock;
};

// Adds n to a 128-bit little-endian number.
void counter_add(unsigned char *c, uint64_t n)
{
    for (int i = 0; i < 16 && n; ++i) {
        n += c[i];
        c[i] = uint8_t(n);
        n >>= 8;
    }
}

bool gather(unsigned char *buffer, int32_t n, bool with_pid)
{
#ifdef KESTA_PRNG_SEED_SEAM
    if (kesta_prng_seed_source source = g_source.load()) return source(buffer, n, with_pid ? 1 : 0) == 1;
#endif
    int64_t now = int64_t(std::time(nullptr));
    for (int i = 0; i < 8; ++i) buffer[i] = uint8_t(uint64_t(now) >> (8 * i));
    int32_t pos = 8;
    if (with_pid) {
        uint32_t pid = uint32_t(getpid());
        for (int i = 0; i < 4; ++i) buffer[pos + i] = uint8_t(pid >> (8 * i));
        pos += 4;
    }
    while (pos < n) {
        ssize_t got = getrandom(buffer + pos, size_t(n - pos), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        pos += int32_t(got);
    }
    return true;
}

bool reseed(State *s, const unsigned char *data, int32_t length)
{
    Locked guard(s->lock);
    unsigned char first[32], second[32];
    int32_t n1 = 32, n2 = 32;
    kesta_crypto_hash_handle *h = kesta_crypto_hash_new(kesta_crypto_sha256_function());
    bool ok = h && kesta_crypto_hash_update(h, s->key, kKeyLength) &&
              kesta_crypto_hash_update(h, data, length) && kesta_crypto_hash_final(h, first) &&
              kesta_crypto_sha256(first, n1, second, &n2) && n2 == 32;
    kesta_crypto_hash_free(h);
    if (ok) {
        std::memcpy(s->key, second, sizeof second);
        counter_add(s->counter, 1);
        s->seeded = 1;
        s->requests = 0;
        s->total = 0;
    }
    kesta_cleanse(first, sizeof first);
    kesta_cleanse(second, sizeof second);
    return ok;
}

// XORs n bytes of keystream into buffer, starting at the stored counter,
// which then moves past every block used.
bool generate(State *s, unsigned char *buffer, int32_t n)
{
    Locked guard(s->lock);
    if (!s->seeded) return false;
    kesta_cipher_ctx *ctx = kesta_crypto_newcontext(kesta_crypto_aes_function(), s->key, kKeyLength,
                                                    KESTA_CIPHER_MODE_CTR, KESTA_CIPHER_PAD_NONE, 1);
    unsigned char param[4 + 16], piece[4096];
    const int32_t width = 128;
    std::memcpy(param, &width, 4);
    std::memcpy(param + 4, s->counter, 16);
    bool ok = ctx && kesta_crypto_setparam(ctx, KESTA_CIPHER_PARAM_COUNTER, param);
    // The context's input and output may not overlap: each piece is copied out first.
    for (int32_t pos = 0; ok && pos < n;) {
        int32_t len = std::min<int32_t>(n - pos, sizeof piece), out = len;
        std::memcpy(piece, buffer + pos, size_t(len));
        ok = kesta_crypto_update(ctx, piece, len, buffer + pos, &out);
        if (ok && out < len) {  // the tail short of a block comes from final
            int32_t rest = len - out;
            ok = kesta_crypto_final(ctx, buffer + pos + out, &rest);
        }
        pos += len;
    }
    kesta_crypto_freecontext(ctx);
    kesta_cleanse(piece, sizeof piece);
    if (!ok) return false;
    counter_add(s->counter, (uint64_t(n) + 15) / 16);
    s->total += n;
    return true;
}

bool generate_with_rekey(State *s, unsigned char *buffer, int32_t n)
{
    for (int32_t pos = 0; pos < n; pos += kChunk) {
        if (!generate(s, buffer + pos, std::min(kChunk, n - pos))) return false;
        if (!generate(s, s->key, kKeyLength)) return false;
    }
    return true;
}

void create()
{
    void *mem = KESTA_MALLOC(sizeof(State));
    if (!mem) throw std::bad_alloc();
    State *s = new (mem) State{};
    s->lock = kesta_lock_new();
    unsigned char seed[kInitialSeed];
    bool ok = s->lock && gather(seed, sizeof seed, true) && reseed(s, seed, sizeof seed);
    kesta_cleanse(seed, sizeof seed);
    s->pid = getpid();
    if (!ok) {
        if (s->lock) kesta_lock_free(s->lock);
        kesta_free(s);  // wipes key, counter and flags
        throw std::runtime_error("random generator not seeded");  // leaves the once-flag open
    }
    g_state.store(s, std::memory_order_release);
}

// A child of fork() starts with its parent's key and counter: without a
// reseed of its own both processes would hand out the same bytes (the same
// signing nonces among them). The first request in a new process reseeds as
// the generator's creation does.
bool reseed_after_fork(State *s)
{
    const pid_t now = getpid();
    {
        Locked guard(s->lock);
        if (s->pid == now) return true;
    }
    unsigned char seed[kInitialSeed];
    bool ok = gather(seed, sizeof seed, true) && reseed(s, seed, sizeof seed);
    kesta_cleanse(seed, sizeof seed);
    if (!ok) return false;
    Locked guard(s->lock);
    s->pid = now;
    return true;
}

}  // namespace

extern "C" {

KESTA_EXPORT int kesta_crypto_prng_init(void)
{
    // One generator per process, even when the first calls race.
    try {
        std::call_once(g_once, create);
    } catch (...) {
        return 0;
    }
    return g_state.load(std::memory_order_acquire) ? 1 : 0;
}

KESTA_EXPORT int kesta_crypto_prng_seed(const unsigned char *data, int32_t length)
{
    State *s = g_state.load(std::memory_order_acquire);
    if (!s || !data || length <= 0) return 0;
    return reseed(s, data, length) ? 1 : 0;
}

KESTA_EXPORT int kesta_crypto_prng_getrand(unsigned char *buffer, int32_t length)
{
    State *s = g_state.load(std::memory_order_acquire);
    if (!s) return 0;
    if (length == 0) return 1;
    if (length < 0 || !buffer) return 0;
    if (!reseed_after_fork(s) || !generate_with_rekey(s, buffer, length)) return 0;
    {
        Locked guard(s->lock);
        if (++s->requests < kMaxRequests && s->total < kMaxBytes) return 1;
    }
    unsigned char material[kReseedMaterial];
    bool ok = gather(material, sizeof material, false) && reseed(s, material, sizeof material);
    kesta_cleanse(material, sizeof material);
    return ok ? 1 : 0;
}

#ifdef KESTA_PRNG_SEED_SEAM
void kesta_crypto_prng_set_seed_source(kesta_prng_seed_source source) { g_source.store(source); }
#endif

}  // extern "C"
