// Digest and HMAC filters. Bytes pass through unchanged to the stream below
// and feed a hash driven by the caller's kesta_hash_method table.
#include "stream.h"

#include <cstring>

namespace {

constexpr int32_t kMaxDigest = 128;
constexpr int32_t kMaxBlock = 512;

class DigestStream : public kesta_stream {
public:
    DigestStream(int32_t kind, const kesta_hash_method *m, void *ctx) : kesta_stream(kind), m_(m), ctx_(ctx) {}
    ~DigestStream() override { m_->free_ctx(ctx_); }

    int write(const unsigned char *data, int32_t n, int32_t *written, kesta_err_ctx *) override
    {
        if (!next || finished_ || !kesta_stream_writen(next, data, n) || !m_->update(ctx_, data, n)) return 0;
        *written = n;
        return 1;
    }

    int read(unsigned char *buffer, int32_t n, int32_t *count, kesta_err_ctx *ctx) override
    {
        int32_t got = 0;
        if (!next || finished_ || !kesta_stream_read(next, buffer, n, &got, ctx)) return 0;
        if (got > 0 && !m_->update(ctx_, buffer, got)) return 0;
        *count = got;
        return 1;
    }

    long ctrl(int op, void *arg, kesta_err_ctx *ctx) override
    {
        if (op == final_control()) {
            if (!arg || finished_) return 0;
            finished_ = true;  // a second final needs KESTA_CTRL_MD_RESET first
            return finish(static_cast<unsigned char *>(arg)) ? 1 : 0;
        }
        switch (op) {
        case KESTA_CTRL_MD_LENGTH: return kesta::answer(arg, m_->digest_length);
        case KESTA_CTRL_MD_METHOD:
            if (!arg) return 0;
            *static_cast<const kesta_hash_method **>(arg) = m_;
            return 1;
        case KESTA_CTRL_MD_RESET:
            finished_ = false;
            return restart() ? 1 : 0;
        default: return pass_down(op, arg, ctx);
        }
    }

    kesta_stream *copy() const override
    {
        if (!m_->dup) return nullptr;
        void *ctx = m_->dup(ctx_);
        if (!ctx) return nullptr;
        DigestStream *c = clone(ctx);
        if (!c) {
            m_->free_ctx(ctx);
            return nullptr;
        }
        c->finished_ = finished_;
        return c;
    }

protected:
    virtual int final_control() const { return KESTA_CTRL_MD_FINAL; }
    virtual bool restart()
    {
        m_->init(ctx_);
        return true;
    }
    virtual bool finish(unsigned char *out) { return m_->final(ctx_, out) == 1; }
    virtual DigestStream *clone(void *ctx) const { return kesta::make<DigestStream>(type, m_, ctx); }

    const kesta_hash_method *m_;
    void *ctx_;
    bool finished_ = false;
};

// RFC 2104: H((K0 ^ opad) || H((K0 ^ ipad) || text)), K0 the key padded with
// zeros to the block length (a key longer than a block is hashed first).
class HmacStream final : public DigestStream {
public:
    // key0: block_length bytes of kesta_malloc memory, owned from here on.
    HmacStream(const kesta_hash_method *m, void *ctx, unsigned char *key0)
        : DigestStream(KESTA_STREAM_TYPE_HMAC, m, ctx), key0_(key0)
    {
    }
    ~HmacStream() override { kesta_free(key0_); }

    bool restart() override
    {
        m_->init(ctx_);
        return absorb_key(ctx_, 0x36);
    }

private:
    int final_control() const override { return KESTA_CTRL_HMAC_FINAL; }

    bool absorb_key(void *ctx, unsigned char pad) const
    {
        unsigned char block[kMaxBlock];
        for (int32_t i = 0; i < m_->block_length; ++i) block[i] = key0_[i] ^ pad;
        bool ok = m_->update(ctx, block, m_->block_length) == 1;
        kesta_cleanse(block, sizeof block);
        return ok;
    }

    bool finish(unsigned char *out) override
    {
        unsigned char inner[kMaxDigest];
        bool ok = m_->final(ctx_, inner) == 1;
        void *outer = ok ? m_->new_ctx() : nullptr;
        ok = outer && absorb_key(outer, 0x5c) && m_->update(outer, inner, m_->digest_length) == 1 &&
             m_->final(outer, out) == 1;
        if (outer) m_->free_ctx(outer);
        kesta_cleanse(inner, sizeof inner);
        return ok;
    }

    DigestStream *clone(void *ctx) const override
    {
        auto *key0 = static_cast<unsigned char *>(KESTA_MALLOC(size_t(m_->block_length)));
        if (!key0) return nullptr;
        std::memcpy(key0, key0_, size_t(m_->block_length));
        HmacStream *c = kesta::make<HmacStream>(m_, ctx, key0);
        if (!c) kesta_free(key0);
        return c;
    }

    unsigned char *key0_;
};

bool usable(const kesta_hash_method *m)
{
    return m->new_ctx && m->free_ctx && m->init && m->update && m->final && m->digest_length > 0 &&
           m->digest_length <= kMaxDigest;
}

// K0 of RFC 2104, or NULL when out of memory or the key cannot be hashed.
unsigned char *block_key(const kesta_hash_method *m, const unsigned char *key, int32_t key_length)
{
    auto *key0 = static_cast<unsigned char *>(KESTA_MALLOC(size_t(m->block_length)));
    if (!key0) return nullptr;
    std::memset(key0, 0, size_t(m->block_length));
    if (key_length <= m->block_length) {
        if (key_length) std::memcpy(key0, key, size_t(key_length));
        return key0;
    }
    void *h = m->new_ctx();
    bool ok = h && m->update(h, key, key_length) == 1 && m->final(h, key0) == 1;
    if (h) m->free_ctx(h);
    if (ok) return key0;
    kesta_free(key0);
    return nullptr;
}

}  // namespace

extern "C" {

KESTA_EXPORT kesta_stream *kesta_stream_new_md(const kesta_hash_method *method, kesta_err_ctx *ctx)
{
    if (!method || !usable(method)) {
        kesta::report(ctx, kesta::kModule, __LINE__, method ? KESTA_ERR_ARG_RANGE : KESTA_ERR_ARG_MISSING);
        return nullptr;
    }
    void *c = method->new_ctx();
    kesta_stream *s = c ? kesta::make<DigestStream>(KESTA_STREAM_TYPE_MD, method, c) : nullptr;
    if (!s) {
        if (c) method->free_ctx(c);
        kesta::report(ctx, kesta::kModule, __LINE__, KESTA_ERR_MALLOC);
    }
    return s;
}

KESTA_EXPORT kesta_stream *kesta_stream_new_hmac(const kesta_hash_method *method, const unsigned char *key,
                                                 int32_t key_length, kesta_err_ctx *ctx)
{
    if (!method || (!key && key_length > 0)) {
        kesta::report(ctx, kesta::kModule, __LINE__, KESTA_ERR_ARG_MISSING);
        return nullptr;
    }
    if (!usable(method) || key_length < 0 || method->block_length < method->digest_length ||
        method->block_length > kMaxBlock) {
        kesta::report(ctx, kesta::kModule, __LINE__, KESTA_ERR_ARG_RANGE);
        return nullptr;
    }
    unsigned char *key0 = block_key(method, key, key_length);
    void *c = key0 ? method->new_ctx() : nullptr;
    HmacStream *s = c ? kesta::make<HmacStream>(method, c, key0) : nullptr;
    if (!s) {
        if (c) method->free_ctx(c);
        kesta_free(key0);
        kesta::report(ctx, kesta::kModule, __LINE__, KESTA_ERR_MALLOC);
        return nullptr;
    }
    if (!s->restart()) {
        kesta_stream_free(s);
        kesta::report(ctx, kesta::kModule, __LINE__, KESTA_ERR_ARG_RANGE);
        return nullptr;
    }
    return s;
}

}  // extern "C"
