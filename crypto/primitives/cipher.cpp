// The cipher context: one message through a cipher method table in one
// direction, with the mode of operation, block padding and the bytes that
// wait for a whole block. Whole blocks go straight from the caller's input
// to the caller's output; ECB and CBC decryption hand the table every whole
// block of a call at once, and this library's own tables run CBC and counter
// mode in their own loops.
#include "cipher_common.h"
#include "pkcs7_padding.h"

#include <climits>

namespace {

using namespace kesta::cipher;

constexpr int kMaxBlock = 32;  // 256 bits
constexpr int32_t kModeEcb = KESTA_CIPHER_MODE_ECB, kModeCbc = KESTA_CIPHER_MODE_CBC,
                  kModeOfb = KESTA_CIPHER_MODE_OFB, kModeCtr = KESTA_CIPHER_MODE_CTR;

struct Params {
    unsigned char initial[256];  // IV or initial counter block
    unsigned char running[256];  // chaining, feedback or current counter block
    int32_t width;               // counter width in bits (CTR)
};

// The runs a table of this library does in its own loop (see
// cipher_common.h); any of them may be null.
struct OwnRuns {
    CbcRun cbc_encrypt;
    CbcRun cbc_decrypt;
    CtrRun ctr;  // 16-byte blocks only
};

// Adds one to the rightmost `width` bits of a big-endian block, modulo
// 2^width; the bits to the left never change.
void increment_counter(unsigned char *block, int block_bytes, int width)
{
    for (int pos = block_bytes - 1; pos >= 0 && width > 0; --pos, width -= 8) {
        if (width >= 8) {
            if (++block[pos] != 0) return;
        } else {
            const uint8_t mask = uint8_t((1u << width) - 1);
            block[pos] = uint8_t((block[pos] & ~mask) | ((block[pos] + 1) & mask));
            return;
        }
    }
}

bool overlaps(const unsigned char *a, const unsigned char *b, size_t n)
{
    return a < b + n && b < a + n;
}

}  // namespace

struct kesta_cipher_ctx {
    void *key;
    int32_t encrypt;
    int32_t mode;
    const kesta_cipher_method *method;
    int32_t padding;
    unsigned char pending[256];
    int32_t pending_count;
    int32_t started;
    Params *params;
    int32_t block;  // block length in bytes; 0 for a stream cipher
    OwnRuns runs;   // the table's own loops, for this library's tables
};

namespace {

bool is_stream(const kesta_cipher_method *m) { return (m->cipher_number() & 1) != 0; }

OwnRuns own_runs(const kesta_cipher_method *m)
{
    static const struct {
        const kesta_cipher_method *(*table)();
        OwnRuns runs;
    } kOwn[] = {{kesta_crypto_aes_function, {aes_cbc_encrypt, aes_cbc_decrypt, aes_ctr}},
                {kesta_crypto_des_function, {des_cbc_encrypt, nullptr, nullptr}},
                {kesta_crypto_3des_function, {tdes_cbc_encrypt, nullptr, nullptr}},
                {kesta_crypto_rc2_function, {rc2_cbc_encrypt, nullptr, nullptr}},
                {kesta_crypto_sms4_function, {sm4_cbc_encrypt, nullptr, sm4_ctr}}};
    for (const auto &own : kOwn)
        if (own.table() == m) return own.runs;
    return {};
}

using u128 = unsigned __int128;

u128 load_be128(const unsigned char *p) { return u128(load_be64(p)) << 64 | load_be64(p + 8); }

void store_be128(unsigned char *p, u128 v)
{
    store_be64(p, uint64_t(v >> 64));
    store_be64(p + 8, uint64_t(v));
}

// Counter mode through the table's own run. A run only adds to the last
// eight bytes, so each call stops where the counter would carry out of them
// or wrap within its width, and at the block that brings the counter back to
// its initial value (then false, as in the batched loop below).
bool ctr_by_runs(kesta_cipher_ctx *c, const unsigned char *in, unsigned char *out, int32_t count)
{
    Params *p = c->params;
    const int width = p->width;  // 1 to 128
    const u128 mask = width == 128 ? ~u128(0) : (u128(1) << width) - 1;
    const u128 initial = load_be128(p->initial) & mask;
    while (count > 0) {
        const u128 r = load_be128(p->running), v = r & mask;
        // Counter values left before a carry; then blocks until the initial
        // value comes back (0: not within 2^128 blocks).
        const u128 plain = (width <= 64 ? mask - v : u128(~uint64_t(r))) + 1;
        u128 until = (initial - v) & mask;
        if (until == 0) until = mask + 1;
        u128 n = u128(count) < plain ? u128(count) : plain;
        const bool wraps = until != 0 && until <= n;
        if (wraps) n = until;
        c->runs.ctr(c->key, p->running, in, int32_t(n), out);
        store_be128(p->running, (r & ~mask) | ((v + n) & mask));
        if (wraps) return false;
        in += 16 * size_t(n);
        out += 16 * size_t(n);
        count -= int32_t(n);
    }
    return true;
}

inline void ecb(kesta_cipher_ctx *c, const unsigned char *in, int32_t n, unsigned char *out)
{
    if (c->encrypt)
        c->method->encrypt(c->key, in, n, out);
    else
        c->method->decrypt(c->key, in, n, out);
}

// Transforms `count` whole blocks. False only when a counter comes back to
// its initial value (the blocks up to that one are written).
bool transform(kesta_cipher_ctx *c, const unsigned char *in, unsigned char *out, int32_t count)
{
    const int b = c->block;
    const kesta_cipher_method *m = c->method;
    unsigned char *r = c->params ? c->params->running : nullptr;
    switch (c->mode) {
    case kModeEcb:
        ecb(c, in, count * b, out);
        return true;
    case kModeCbc:
        if (c->encrypt && c->runs.cbc_encrypt) {
            c->runs.cbc_encrypt(c->key, r, in, count, out);
        } else if (c->encrypt) {
            unsigned char t[kMaxBlock];
            for (int32_t i = 0; i < count; ++i, in += b, out += b) {
                xor_into(t, in, r, b);
                m->encrypt(c->key, t, b, out);
                std::memcpy(r, out, size_t(b));
            }
        } else if (!overlaps(in, out, size_t(count) * size_t(b)) && c->runs.cbc_decrypt) {
            c->runs.cbc_decrypt(c->key, r, in, count, out);
        } else if (!overlaps(in, out, size_t(count) * size_t(b))) {
            m->decrypt(c->key, in, count * b, out);
            xor_into(out, out, r, b);
            for (int32_t i = 1; i < count; ++i) xor_into(out + i * b, out + i * b, in + (i - 1) * b, b);
            std::memcpy(r, in + (count - 1) * b, size_t(b));
        } else {
            unsigned char saved[kMaxBlock], t[kMaxBlock];
            for (int32_t i = 0; i < count; ++i, in += b, out += b) {
                std::memcpy(saved, in, size_t(b));
                m->decrypt(c->key, saved, b, t);
                xor_into(out, t, r, b);
                std::memcpy(r, saved, size_t(b));
            }
        }
        return true;
    case kModeOfb:
        for (int32_t i = 0; i < count; ++i, in += b, out += b) {
            m->encrypt(c->key, r, b, r);
            xor_into(out, in, r, b);
        }
        return true;
    case kModeCtr: {
        if (c->runs.ctr && b == 16) return ctr_by_runs(c, in, out, count);
        // Counter blocks are made in batches and encrypted with one call.
        constexpr int kBatch = 512;
        unsigned char ks[kBatch];
        const int per = kBatch / b;
        while (count > 0) {
            int n = 0;
            bool wrapped = false;
            while (n < per && n < count && !wrapped) {
                std::memcpy(ks + n * b, r, size_t(b));
                increment_counter(r, b, c->params->width);
                wrapped = std::memcmp(r, c->params->initial, size_t(b)) == 0;
                ++n;
            }
            m->encrypt(c->key, ks, n * b, ks);
            xor_into(out, in, ks, n * b);
            in += n * b;
            out += n * b;
            count -= n;
            if (wrapped) {
                kesta_cleanse(ks, sizeof ks);
                return false;
            }
        }
        kesta_cleanse(ks, sizeof ks);
        return true;
    }
    default:
        return false;
    }
}

int stream_update(kesta_cipher_ctx *c, const unsigned char *in, int32_t length, unsigned char *out,
                  int32_t *out_length)
{
    if (length == 0) {
        *out_length = 0;
        return 1;
    }
    if (!out) {
        *out_length = length;
        return 1;
    }
    if (!in) return 0;
    if (*out_length < length) {
        *out_length = length;
        return 0;
    }
    if (c->encrypt)
        c->method->encrypt(c->key, in, length, out);
    else
        c->method->decrypt(c->key, in, length, out);
    *out_length = length;
    return 1;
}

bool holds_back(const kesta_cipher_ctx *c)
{
    return !c->encrypt && (c->mode == kModeEcb || c->mode == kModeCbc) &&
           c->padding == KESTA_CIPHER_PAD_BLOCK;
}

int block_update(kesta_cipher_ctx *c, const unsigned char *in, int32_t length, unsigned char *out,
                 int32_t *out_length)
{
    const int32_t b = c->block;
    if (c->mode != kModeEcb && c->mode != kModeCbc && c->mode != kModeOfb && c->mode != kModeCtr)
        return 0;
    if (!out) {
        if (length > INT32_MAX - 2 * b) return 0;
        *out_length = length + 2 * b;
        return 1;
    }
    if (length > 0 && !in) return 0;
    if (c->mode != kModeEcb && !c->params) return 0;
    const bool hold = holds_back(c);
    const int64_t total = int64_t(c->pending_count) + length;
    int64_t needed = total / b * b;
    if (hold && total % b == 0) needed = total ? total - b : 0;
    if (needed > INT32_MAX) return 0;
    if (*out_length < needed) {
        *out_length = int32_t(needed);
        return 0;
    }
    if (total < b || (hold && total <= b)) {
        if (length > 0) std::memcpy(c->pending + c->pending_count, in, size_t(length));
        c->pending_count += length;
        *out_length = 0;
        return 1;
    }
    int32_t written = 0, used = 0;
    if (c->pending_count > 0) {
        unsigned char first[kMaxBlock];
        used = b - c->pending_count;
        std::memcpy(first, c->pending, size_t(c->pending_count));
        std::memcpy(first + c->pending_count, in, size_t(used));
        bool ok = transform(c, first, out, 1);
        kesta_cleanse(first, sizeof first);
        written = b;
        if (!ok) {
            *out_length = written;
            return 0;
        }
    }
    const int32_t rest = length - used;
    const int32_t count = hold ? (rest > 0 ? (rest - 1) / b : 0) : rest / b;
    if (count > 0 && !transform(c, in + used, out + written, count)) {
        *out_length = written + count * b;
        return 0;
    }
    written += count * b;
    const int32_t left = rest - count * b;
    if (left > 0) std::memcpy(c->pending, in + used + count * b, size_t(left));
    c->pending_count = left;
    *out_length = written;
    return 1;
}

int padded_final(kesta_cipher_ctx *c, unsigned char *out, int32_t *out_length)
{
    const int32_t b = c->block, p = c->pending_count;
    if (c->encrypt) {
        unsigned char block[kMaxBlock];
        std::memcpy(block, c->pending, size_t(p));
        int32_t filled = p;
        if (c->padding == KESTA_CIPHER_PAD_BLOCK) {
            std::memset(block + p, b - p, size_t(b - p));
            filled = b;
        }
        if (filled == 0) {
            *out_length = 0;
            return 1;
        }
        if (filled != b || *out_length < b) {
            *out_length = b;
            return 0;
        }
        bool ok = transform(c, block, out, 1);
        kesta_cleanse(block, sizeof block);
        *out_length = b;
        if (!ok) return 0;
        c->pending_count = 0;
        return 1;
    }
    if (c->padding == KESTA_CIPHER_PAD_NONE) {
        if (p == 0) {
            *out_length = 0;
            return 1;
        }
        *out_length = b;
        return 0;
    }
    if (p != b) {
        *out_length = b;
        return 0;
    }
    // The held-back last block is decrypted into scratch; R moves only once
    // the padding is accepted and the output fits.
    unsigned char plain[kMaxBlock], saved_r[kMaxBlock];
    if (c->mode == kModeCbc) std::memcpy(saved_r, c->params->running, size_t(b));
    transform(c, c->pending, plain, 1);
    // The check reads the whole block without a branch on its bytes; only
    // its verdict (which the caller learns anyway) steers what follows.
    const int32_t n = Pkcs7PaddingLength(plain, b);
    int result = 0;
    if (n == 0) {
        *out_length = b;
    } else if (*out_length < b - n) {
        *out_length = b - n;
    } else {
        std::memcpy(out, plain, size_t(b - n));
        *out_length = b - n;
        c->pending_count = 0;
        result = 1;
    }
    if (!result && c->mode == kModeCbc) std::memcpy(c->params->running, saved_r, size_t(b));
    kesta_cleanse(plain, sizeof plain);
    return result;
}

int feedback_final(kesta_cipher_ctx *c, unsigned char *out, int32_t *out_length)
{
    const int32_t b = c->block, p = c->pending_count;
    if (!c->params) return 0;
    if (p == 0) {
        *out_length = 0;
        return 1;
    }
    if (*out_length < p) {
        *out_length = p;
        return 0;
    }
    unsigned char ks[kMaxBlock];
    c->method->encrypt(c->key, c->params->running, b, ks);
    xor_into(out, c->pending, ks, p);
    kesta_cleanse(ks, sizeof ks);
    *out_length = p;
    c->pending_count = 0;
    return 1;
}

}  // namespace

extern "C" {

KESTA_EXPORT kesta_cipher_ctx *kesta_crypto_newcontext(const kesta_cipher_method *method,
                                                       const unsigned char *key, int32_t key_length,
                                                       int32_t mode, int32_t padding, int encrypt)
{
    if (!method || !key || key_length <= 0 || mode < 1 || mode > 5) return nullptr;
    if (!method->new_key || !method->free_key || !method->cipher_number || !method->encrypt ||
        !method->decrypt)
        return nullptr;
    const bool stream = is_stream(method);
    if (!stream && !method->block_bits) return nullptr;
    if (!stream && (mode == kModeEcb || mode == kModeCbc) && padding != KESTA_CIPHER_PAD_NONE &&
        padding != KESTA_CIPHER_PAD_BLOCK)
        return nullptr;
    void *mem = KESTA_MALLOC(sizeof(kesta_cipher_ctx));
    if (!mem) return nullptr;
    kesta_cipher_ctx *c = new (mem) kesta_cipher_ctx{};
    c->encrypt = encrypt ? 1 : 0;
    c->mode = mode;
    c->method = method;
    c->padding = padding;
    c->key = method->new_key(key, key_length);
    if (!c->key) {
        kesta_free(c);
        return nullptr;
    }
    if (!stream) {
        // Only whole bytes of at most 256 bits make a usable block.
        const int32_t bits = method->block_bits(c->key);
        if (bits <= 0 || bits > 256 || bits % 8 != 0) {
            kesta_crypto_freecontext(c);
            return nullptr;
        }
        c->block = bits / 8;
        c->runs = own_runs(method);
    }
    return c;
}

KESTA_EXPORT void kesta_crypto_freecontext(kesta_cipher_ctx *ctx)
{
    if (!ctx) return;
    kesta_cleanse(ctx->pending, sizeof ctx->pending);
    ctx->method->free_key(ctx->key);
    if (ctx->params) kesta_free(ctx->params);  // the allocator wipes the block
    kesta_free(ctx);
}

KESTA_EXPORT int32_t kesta_crypto_getalgo(const kesta_cipher_ctx *ctx)
{
    return ctx ? ctx->method->cipher_number() : -1;
}

KESTA_EXPORT int32_t kesta_crypto_getblocklen(const kesta_cipher_ctx *ctx)
{
    if (!ctx) return -1;
    if (ctx->method->block_bits) return ctx->method->block_bits(ctx->key);
    return is_stream(ctx->method) ? 1 : -1;
}

KESTA_EXPORT int32_t kesta_crypto_getremdatalength(const kesta_cipher_ctx *ctx)
{
    return ctx ? ctx->pending_count : -1;
}

KESTA_EXPORT int kesta_crypto_isweakkey(const kesta_cipher_ctx *ctx)
{
    if (!ctx || !ctx->method->is_weak) return 0;
    return ctx->method->is_weak(ctx->key) == 1 ? 1 : 0;
}

KESTA_EXPORT int kesta_crypto_setparam(kesta_cipher_ctx *ctx, int32_t id, const void *value)
{
    if (!ctx || ctx->started || !value) return 0;
    const bool block = ctx->block > 0;
    const unsigned char *v = static_cast<const unsigned char *>(value);
    int32_t number;
    std::memcpy(&number, v, sizeof number);
    switch (id) {
    case KESTA_CIPHER_PARAM_IV:
    case KESTA_CIPHER_PARAM_COUNTER: {
        const unsigned char *initial = v;
        int32_t width = 0;
        if (id == KESTA_CIPHER_PARAM_IV) {
            if (!block || (ctx->mode != kModeCbc && ctx->mode != kModeOfb)) return 0;
        } else {
            if (!block || ctx->mode != kModeCtr || number < 1 || number > 8 * ctx->block) return 0;
            width = number;
            initial = v + sizeof(int32_t);
        }
        void *mem = KESTA_MALLOC(sizeof(Params));
        if (!mem) return 0;
        Params *p = new (mem) Params{};
        std::memcpy(p->initial, initial, size_t(ctx->block));
        std::memcpy(p->running, initial, size_t(ctx->block));
        p->width = width;
        if (ctx->params) kesta_free(ctx->params);
        ctx->params = p;
        return 1;
    }
    case KESTA_CIPHER_PARAM_EFFECTIVE_BITS:
        if (!ctx->method->set_effective_bits || number <= 0) return 0;
        return ctx->method->set_effective_bits(ctx->key, number);
    case KESTA_CIPHER_PARAM_5:
        if (!block || !ctx->method->set_param5 || number <= 0) return 0;
        return ctx->method->set_param5(ctx->key, number);
    case KESTA_CIPHER_PARAM_6:
        if (!block || !ctx->method->set_param6 || number <= 0) return 0;
        return ctx->method->set_param6(ctx->key, number);
    default:
        return 0;
    }
}

KESTA_EXPORT int kesta_crypto_update(kesta_cipher_ctx *ctx, const unsigned char *in, int32_t length,
                                     unsigned char *out, int32_t *out_length)
{
    if (!ctx) return 0;
    ctx->started = 1;
    if (!out_length || length < 0) return 0;
    return ctx->block ? block_update(ctx, in, length, out, out_length)
                      : stream_update(ctx, in, length, out, out_length);
}

KESTA_EXPORT int kesta_crypto_final(kesta_cipher_ctx *ctx, unsigned char *out, int32_t *out_length)
{
    if (!ctx || !out_length) return 0;
    if (!ctx->block) {
        *out_length = 0;
        ctx->started = 0;
        return 1;
    }
    if (!out) {
        *out_length = 2 * ctx->block;
        return 1;
    }
    switch (ctx->mode) {
    case kModeEcb:
    case kModeCbc:
        ctx->started = 0;
        if (ctx->mode == kModeCbc && !ctx->params) return 0;
        return padded_final(ctx, out, out_length);
    case kModeOfb:
    case kModeCtr:
        ctx->started = 0;
        return feedback_final(ctx, out, out_length);
    default:
        return 0;
    }
}

}  // extern "C"
