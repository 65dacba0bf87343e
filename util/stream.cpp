// Stream chains: the public entry points that every kind of stream shares,
// the null sink and filters supplied by other libraries.
#include "stream.h"

#include <cstring>

using kesta::kModule;
using kesta::report;

namespace {

// Swallows what is written; there is never anything to read.
class NullStream final : public kesta_stream {
public:
    NullStream() : kesta_stream(KESTA_STREAM_TYPE_NULL) {}
    int write(const unsigned char *, int32_t n, int32_t *written, kesta_err_ctx *) override
    {
        *written = n;
        return 1;
    }
    int read(unsigned char *, int32_t, int32_t *count, kesta_err_ctx *) override
    {
        *count = 0;
        return 1;
    }
    long ctrl(int op, void *arg, kesta_err_ctx *) override
    {
        int64_t offset = 0;
        switch (op) {
        case KESTA_CTRL_RESET:
        case KESTA_CTRL_FLUSH:
        case KESTA_CTRL_EOF: return 1;
        case KESTA_CTRL_GET_SIZE:
        case KESTA_CTRL_GET_POS:
        case KESTA_CTRL_PENDING: return kesta::answer(arg, 0);
        case KESTA_CTRL_SEEK: return kesta::seek_offset(arg, &offset) && offset == 0 ? 1 : 0;
        default: return -2;
        }
    }
};

// A filter of another library, driven through its method table.
class CustomStream final : public kesta_stream {
public:
    CustomStream(const kesta_stream_method &m, void *state)
        : kesta_stream(m.type), method_(m), state_(state)
    {
    }
    ~CustomStream() override
    {
        if (method_.destroy) method_.destroy(state_);
    }
    int write(const unsigned char *data, int32_t n, int32_t *written, kesta_err_ctx *ctx) override
    {
        return method_.write ? method_.write(this, data, n, written, ctx) : 0;
    }
    int read(unsigned char *buffer, int32_t n, int32_t *count, kesta_err_ctx *ctx) override
    {
        return method_.read ? method_.read(this, buffer, n, count, ctx) : 0;
    }
    long ctrl(int op, void *arg, kesta_err_ctx *ctx) override
    {
        return method_.ctrl ? method_.ctrl(this, op, arg, ctx) : pass_down(op, arg, ctx);
    }
    void *state() const override { return state_; }

private:
    kesta_stream_method method_;  // copied: the caller's table need not outlive the stream
    void *state_;
};

bool in_chain(const kesta_stream *top, const kesta_stream *s)
{
    for (; top; top = top->next)
        if (top == s) return true;
    return false;
}

}  // namespace

extern "C" {

KESTA_EXPORT kesta_stream *kesta_stream_new_null(kesta_err_ctx *ctx)
{
    kesta_stream *s = kesta::make<NullStream>();
    if (!s) report(ctx, kModule, __LINE__, KESTA_ERR_MALLOC);
    return s;
}

KESTA_EXPORT kesta_stream *kesta_stream_new_custom(const kesta_stream_method *method, void *state)
{
    if (!method) return nullptr;
    return kesta::make<CustomStream>(*method, state);
}

KESTA_EXPORT void *kesta_stream_get_state(const kesta_stream *s) { return s ? s->state() : nullptr; }

KESTA_EXPORT int kesta_stream_push(kesta_stream *filter, kesta_stream *sink)
{
    if (!filter || !sink || filter == sink) return 0;
    if ((filter->type & kesta::kStreamClassMask) != kesta::kFilterClass) return 0;
    // One owner per stream and no loops: freeall must visit each stream once.
    if (filter->next || sink->prev || in_chain(sink, filter)) return 0;
    filter->next = sink;
    sink->prev = filter;
    return 1;
}

KESTA_EXPORT kesta_stream *kesta_stream_next(const kesta_stream *s) { return s ? s->next : nullptr; }

KESTA_EXPORT kesta_stream *kesta_stream_find_type(kesta_stream *s, int search_down, int32_t type)
{
    for (; s; s = search_down == 1 ? s->next : nullptr)
        if (s->type == type) return s;
    return nullptr;
}

KESTA_EXPORT int32_t kesta_stream_gettype(const kesta_stream *s) { return s ? s->type : 0; }

KESTA_EXPORT void kesta_stream_free(kesta_stream *s)
{
    if (!s) return;
    // Keep the chain whole: the filter above now writes to the stream below.
    if (s->prev) s->prev->next = s->next;
    if (s->next) s->next->prev = s->prev;
    void *whole = dynamic_cast<void *>(s);
    s->~kesta_stream();
    kesta_free(whole);
}

KESTA_EXPORT void kesta_stream_freeall(kesta_stream *s)
{
    while (s) {
        kesta_stream *below = s->next;
        kesta_stream_free(s);
        s = below;
    }
}

KESTA_EXPORT kesta_stream *kesta_stream_md_dup(const kesta_stream *filter)
{
    return filter ? filter->copy() : nullptr;
}

KESTA_EXPORT int kesta_stream_write(kesta_stream *s, const void *data, int32_t n, int32_t *written,
                                    kesta_err_ctx *ctx)
{
    if (written) *written = 0;
    if (!s || (!data && n > 0)) {
        report(ctx, kModule, __LINE__, KESTA_ERR_ARG_MISSING);
        return 0;
    }
    if (n < 0) {
        report(ctx, kModule, __LINE__, KESTA_ERR_ARG_RANGE);
        return 0;
    }
    if (n == 0) return 1;
    int32_t done = 0;
    if (!s->write(static_cast<const unsigned char *>(data), n, &done, ctx) || done < 0 || done > n) return 0;
    if (written) *written = done;
    return 1;
}

KESTA_EXPORT int kesta_stream_writen(kesta_stream *s, const void *bytes, int32_t n)
{
    if (!s || n < 0 || (!bytes && n > 0)) return 0;
    const auto *p = static_cast<const unsigned char *>(bytes);
    while (n > 0) {
        int32_t done = 0;
        if (!kesta_stream_write(s, p, n, &done, nullptr) || done == 0) return 0;
        p += done;
        n -= done;
    }
    return 1;
}

KESTA_EXPORT int kesta_stream_read(kesta_stream *s, void *buffer, int32_t n, int32_t *count, kesta_err_ctx *ctx)
{
    if (count) *count = 0;
    if (!s || n < 0 || (!buffer && n > 0)) return 0;
    if (n == 0) return 1;
    int32_t got = 0;
    if (!s->read(static_cast<unsigned char *>(buffer), n, &got, ctx) || got < 0 || got > n) return 0;
    if (count) *count = got;
    return 1;
}

KESTA_EXPORT int kesta_stream_readn(kesta_stream *s, void *buffer, int32_t n)
{
    if (!s || n < 0 || (!buffer && n > 0)) return 0;
    auto *p = static_cast<unsigned char *>(buffer);
    while (n > 0) {
        int32_t got = 0;
        if (!kesta_stream_read(s, p, n, &got, nullptr) || got == 0) return 0;
        p += got;
        n -= got;
    }
    return 1;
}

KESTA_EXPORT int kesta_stream_heldbytes(const kesta_stream *s, const unsigned char **bytes, int32_t *length)
{
    if (!s || !bytes || !length) return 0;
    return s->held_bytes(bytes, length) ? 1 : 0;
}

KESTA_EXPORT int kesta_stream_writefromstream(kesta_stream *target, kesta_stream *source,
                                              int32_t *count)
{
    if (count) *count = 0;
    // Writing into the source while copying from it would never end (and
    // would move a memory source's buffer under our feet).
    if (!target || !source || in_chain(target, source)) return 0;
    const unsigned char *held = nullptr;
    int32_t length = 0;
    if (source->held_bytes(&held, &length)) {
        if (!kesta_stream_writen(target, held, length)) return 0;
        if (count) *count = length;
        return 1;
    }
    unsigned char piece[8192];
    int64_t total = 0;
    int ok = 1;
    for (;;) {
        int32_t got = 0;
        if (!kesta_stream_read(source, piece, sizeof piece, &got, nullptr)) ok = 0;
        if (!ok || got == 0) break;
        total += got;
        if (total > INT32_MAX || !kesta_stream_writen(target, piece, got)) ok = 0;
        if (!ok) break;
    }
    kesta_cleanse(piece, sizeof piece);
    if (ok && count) *count = static_cast<int32_t>(total);
    return ok;
}

KESTA_EXPORT long kesta_stream_ctrl(kesta_stream *s, int op, void *arg, kesta_err_ctx *ctx)
{
    return s ? s->ctrl(op, arg, ctx) : 0;
}

KESTA_EXPORT int kesta_memstreamdeatch(kesta_stream *s, unsigned char **bytes, int32_t *length)
{
    if (bytes) *bytes = nullptr;
    if (length) *length = 0;
    if (!s || !bytes || !length) return 0;
    return s->detach(bytes, length);
}

}  // extern "C"
