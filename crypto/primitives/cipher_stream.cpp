// The cipher filter stream: writes are encrypted into the stream below,
// reads are decrypted from it, each through a cipher context the stream owns.
#include "cipher_common.h"

#include <algorithm>
#include <climits>

namespace {

constexpr const char *kModule = "cipher_stream.cpp";

struct State {
    kesta_cipher_ctx *enc;
    kesta_cipher_ctx *dec;
    unsigned char plain[256];  // decrypted bytes not yet returned to the reader
    int32_t plain_count;
    int32_t written;  // the stream has been used for encryption
    int32_t read;     // the stream has been used for decryption
};

// Failures go to the error context of the call that failed: the stream keeps
// none, since a context given once need not outlive the stream.
void put(kesta_err_ctx *err, int line, int32_t code)
{
    const char *text = nullptr;
    switch (code) {
    case KESTA_ERR_CIPHER_NO_DECRYPT: text = "no decrypt context"; break;
    case KESTA_ERR_CIPHER_NO_ENCRYPT: text = "no encrypt context"; break;
    case KESTA_ERR_CIPHER_READ_ENCRYPT: text = "try decrypt in encrypt context"; break;
    case KESTA_ERR_CIPHER_WRITE_DECRYPT: text = "try encrypt in decrypt context"; break;
    case KESTA_ERR_CIPHER_DECRYPT: text = "decrypt fail"; break;
    case KESTA_ERR_CIPHER_ENCRYPT: text = "encrypt fail"; break;
    default:
        text = kesta_igetGeneralError(code);
        if (!text) text = kesta_igetStreamError(code);
    }
    kesta_err_ctx_put(err, kModule, line, code, text ? text : "");
}

#define FAIL(code)                \
    do {                          \
        put(err, __LINE__, code); \
        return 0;                 \
    } while (0)

// The stream's state, or null after reporting why there is none.
State *state_of(kesta_stream *s, kesta_err_ctx *err)
{
    if (!s) {
        put(err, __LINE__, KESTA_ERR_ARG_MISSING);
        return nullptr;
    }
    State *st = static_cast<State *>(kesta_stream_get_state(s));
    if (!st) put(err, __LINE__, KESTA_ERR_STREAM_NO_STATE);
    return st;
}

// Checks shared by the operations of one direction: the context for it must
// exist, the other direction must not have been used, and a stream must lie
// below. Fixes the direction; null when refused.
State *begin(kesta_stream *s, kesta_stream **next, bool encrypting, kesta_err_ctx *err)
{
    State *st = state_of(s, err);
    if (!st) return nullptr;
    *next = kesta_stream_next(s);
    int32_t code = 0;
    if (encrypting ? !st->enc : !st->dec)
        code = encrypting ? KESTA_ERR_CIPHER_NO_ENCRYPT : KESTA_ERR_CIPHER_NO_DECRYPT;
    else if (encrypting ? st->read : st->written)
        code = encrypting ? KESTA_ERR_CIPHER_WRITE_DECRYPT : KESTA_ERR_CIPHER_READ_ENCRYPT;
    else if (!*next)
        code = KESTA_ERR_STREAM_NO_NEXT;
    if (code) {
        put(err, __LINE__, code);
        return nullptr;
    }
    (encrypting ? st->written : st->read) = 1;
    return st;
}

// A scratch buffer in wiping-allocator memory.
struct Scratch {
    explicit Scratch(int64_t n) : size(n), p(n <= INT32_MAX ? static_cast<unsigned char *>(KESTA_MALLOC(size_t(n))) : nullptr) {}
    ~Scratch() { kesta_free(p); }
    int64_t size;
    unsigned char *p;
};

int cs_write(kesta_stream *s, const unsigned char *data, int32_t n, int32_t *written, kesta_err_ctx *err)
{
    kesta_stream *next = nullptr;
    State *st = begin(s, &next, true, err);
    if (!st) return 0;
    if (n > 0) {
        Scratch out(int64_t(n) + 256);
        if (!out.p) FAIL(KESTA_ERR_MALLOC);
        int32_t produced = int32_t(out.size);
        if (!kesta_crypto_update(st->enc, data, n, out.p, &produced)) FAIL(KESTA_ERR_CIPHER_ENCRYPT);
        if (!kesta_stream_writen(next, out.p, produced)) return 0;
    }
    *written = n;
    return 1;
}

int cs_read(kesta_stream *s, unsigned char *buffer, int32_t n, int32_t *count, kesta_err_ctx *err)
{
    kesta_stream *next = nullptr;
    State *st = begin(s, &next, false, err);
    if (!st) return 0;
    if (st->plain_count >= n) {
        std::memcpy(buffer, st->plain, size_t(n));
        st->plain_count -= n;
        std::memmove(st->plain, st->plain + n, size_t(st->plain_count));
        kesta_cleanse(st->plain + st->plain_count, size_t(n));
        *count = n;
        return 1;
    }
    int32_t got = st->plain_count;
    std::memcpy(buffer, st->plain, size_t(got));
    kesta_cleanse(st->plain, sizeof st->plain);
    st->plain_count = 0;
    const int32_t want = n - got;
    Scratch cipher(want);
    if (!cipher.p) FAIL(KESTA_ERR_MALLOC);
    int32_t r = 0;
    if (!kesta_stream_read(next, cipher.p, want, &r, err)) return 0;
    Scratch plain(int64_t(r) + 256);
    if (!plain.p) FAIL(KESTA_ERR_MALLOC);
    int32_t produced = int32_t(plain.size);
    if (!kesta_crypto_update(st->dec, cipher.p, r, plain.p, &produced)) FAIL(KESTA_ERR_CIPHER_DECRYPT);
    const int32_t take = std::min(produced, want);
    const int32_t excess = produced - take;
    if (excess > int32_t(sizeof st->plain)) FAIL(KESTA_ERR_CIPHER_DECRYPT);
    std::memcpy(buffer + got, plain.p, size_t(take));
    std::memcpy(st->plain, plain.p + take, size_t(excess));
    st->plain_count = excess;
    *count = got + take;
    return 1;
}

long end_encryption(kesta_stream *s, kesta_err_ctx *err)
{
    kesta_stream *next = nullptr;
    State *st = begin(s, &next, true, err);
    if (!st) return 0;
    unsigned char last[256];
    int32_t produced = sizeof last;
    int ok = kesta_crypto_final(st->enc, last, &produced);
    if (ok) ok = kesta_stream_writen(next, last, produced);
    else put(err, __LINE__, KESTA_ERR_CIPHER_ENCRYPT);
    kesta_cleanse(last, sizeof last);
    return ok;
}

long end_decryption(kesta_stream *s, void *arg, kesta_err_ctx *err)
{
    if (!arg) FAIL(KESTA_ERR_ARG_MISSING);
    kesta_stream *next = nullptr;
    State *st = begin(s, &next, false, err);
    if (!st) return 0;
    unsigned char rest[512];
    std::memcpy(rest, st->plain, size_t(st->plain_count));
    int32_t produced = 256;
    int ok = kesta_crypto_final(st->dec, rest + st->plain_count, &produced);
    kesta_data_blob *blob = nullptr;
    if (!ok) {
        put(err, __LINE__, KESTA_ERR_CIPHER_DECRYPT);
    } else {
        blob = kesta_data_blob_new(rest, st->plain_count + produced);
        if (!blob) {
            put(err, __LINE__, KESTA_ERR_MALLOC);
            ok = 0;
        }
    }
    *static_cast<kesta_data_blob **>(arg) = blob;
    kesta_cleanse(rest, sizeof rest);
    kesta_cleanse(st->plain, sizeof st->plain);
    st->plain_count = 0;
    return ok;
}

long cs_ctrl(kesta_stream *s, int op, void *arg, kesta_err_ctx *err)
{
    switch (op) {
    case KESTA_CTRL_CIPHER_END_ENCRYPT: return end_encryption(s, err);
    case KESTA_CTRL_CIPHER_END_DECRYPT: return end_decryption(s, arg, err);
    default: {
        kesta_stream *next = kesta_stream_next(s);
        return next ? kesta_stream_ctrl(next, op, arg, err) : -2;
    }
    }
}

void cs_destroy(void *state)
{
    State *st = static_cast<State *>(state);
    if (!st) return;
    kesta_crypto_freecontext(st->enc);
    kesta_crypto_freecontext(st->dec);
    kesta_free(st);
}

constexpr kesta_stream_method kMethod = {KESTA_STREAM_TYPE_CIPHER, cs_write, cs_read, cs_ctrl,
                                         cs_destroy};

}  // namespace

extern "C" KESTA_EXPORT kesta_stream *kesta_stream_new_cipher(kesta_cipher_ctx *enc,
                                                              kesta_cipher_ctx *dec,
                                                              kesta_err_ctx *ctx)
{
    if (!enc && !dec) {
        put(ctx, __LINE__, KESTA_ERR_ARG_MISSING);
        return nullptr;
    }
    void *mem = KESTA_MALLOC(sizeof(State));
    if (!mem) {
        put(ctx, __LINE__, KESTA_ERR_MALLOC);
        return nullptr;
    }
    State *st = new (mem) State{};
    st->enc = enc;
    st->dec = dec;
    kesta_stream *s = kesta_stream_new_custom(&kMethod, st);
    if (!s) {
        kesta_free(st);  // the contexts stay the caller's
        put(ctx, __LINE__, KESTA_ERR_MALLOC);
    }
    return s;
}
