// Incremental decoders: one TLV, or the value of one OCTET STRING, taken from
// bytes that the caller pushes in pieces of any size (as they arrive from a
// file or a connection); and the streaming writer of a segmented OCTET STRING.
//
// Both decoders run one walker over the identifier, length and contents
// octets. The walker keeps a stack of levels, one for every constructed
// element whose contents it is reading, and hands every octet it consumes to
// a sink: the TLV decoder keeps them all (header and contents buffers), the
// OCTET STRING decoder passes on only the contents of primitive segments.
// Nothing here takes an error context: results and states tell everything.
#include "codec.h"

#include <algorithm>
#include <new>

namespace {

enum : int8_t {
    S_IDENTIFIER = 0,       // expects an identifier octet
    S_IDENTIFIER_MORE = 1,  // further octets of a tag number of 31 or more
    S_LENGTH = 2,           // first length octet
    S_LENGTH_MORE = 3,      // further octets of a long-form length
    S_CONTENTS = 4,         // contents octets
    S_EOC = 5,              // second octet of an end-of-contents marker
    S_DONE = 6,
    S_FAILED = 7,
};

constexpr int64_t kUnbounded = INT64_MAX;

// The element being read: the TLV itself at the top, or the current element of a level.
struct Element {
    int8_t state = S_IDENTIFIER;
    int8_t primitive = 1;
    int32_t remaining = 0;      // contents octets still to come; -1 for an indefinite length
    int32_t length_octets = 0;  // long-form length octets still to read
    int32_t accumulator = 0;    // long-form length read so far
    int32_t tag = 0;
};

// A constructed element whose contents are being read.
struct Level {
    int64_t start;   // position of its first contents octet
    int32_t length;  // its contents length; -1 for an indefinite length
    // Position that no octet of it may reach: its own end or that of an
    // enclosing definite element, whichever comes first. An overrun fails at
    // the first octet beyond it, so that nothing is collected past it.
    int64_t end;
    Element current;
};

// Receives every octet the walker consumes, in order.
class Sink {
public:
    // Identifier, length and end-of-contents octets of the outermost TLV.
    virtual int header(const unsigned char *octets, int32_t n) = 0;
    // Identifier, length and end-of-contents octets of nested elements.
    virtual int nested(const unsigned char *octets, int32_t n) = 0;
    // Contents octets of a primitive encoding, at any depth.
    virtual int value(const unsigned char *octets, int32_t n) = 0;

protected:
    ~Sink() = default;
};

class Walker {
public:
    // strings_only: every identifier, the outer one and those of the
    // segments, must be that of an OCTET STRING (04 or 24).
    explicit Walker(bool strings_only) : strings_only_(strings_only) {}
    ~Walker() { kesta_free(levels_); }
    Walker(const Walker &) = delete;
    Walker &operator=(const Walker &) = delete;

    int state() const { return top_.state; }
    void fail() { top_.state = S_FAILED; }
    int64_t consumed() const { return pos_; }
    int tag_class() const { return tag_class_; }
    int primitive() const { return top_.primitive; }
    int32_t tag() const { return top_.tag; }
    int32_t declared_length() const { return declared_; }
    bool eoc() const { return eoc_; }

    // Runs steps over data[0, n) until the outermost TLV is complete, the
    // walker fails or the bytes are used up; with header_only it stops as
    // soon as the identifier and length octets are read. *used: the octets
    // consumed. 0 on failure (the walker is then failed for good).
    int push(const unsigned char *data, int32_t n, bool header_only, Sink &sink, int32_t *used)
    {
        int32_t done = 0;
        *used = 0;
        while (done < n) {
            const int8_t before = top_.state;
            if (before == S_FAILED) return 0;
            if (before == S_DONE || (header_only && before >= S_CONTENTS)) break;
            int32_t k = 0;
            if (!step(data + done, n - done, sink, &k)) {
                top_.state = S_FAILED;
                *used = done;
                return 0;
            }
            done += k;
            if (k == 0 && top_.state == before) break;  // no progress
        }
        *used = done;
        return 1;
    }

    // Puts a fresh walker into the contents of an encoding whose identifier
    // and length octets the caller has read. 0 leaves the walker unchanged.
    int start_contents(int primitive, int32_t length)
    {
        if (top_.state != S_IDENTIFIER || pos_ != 0) return 0;
        if (length < -1 || (primitive && length < 0)) return 0;
        if (!primitive && length != 0 && !open_level(length)) return 0;
        top_.primitive = primitive ? 1 : 0;
        top_.remaining = length;
        top_.state = S_CONTENTS;
        declared_ = length;
        // A length of 0 ends the encoding at the next step, which consumes nothing.
        return 1;
    }

private:
    Level *innermost() { return depth_ ? &levels_[depth_ - 1] : nullptr; }

    int step(const unsigned char *p, int32_t n, Sink &sink, int32_t *used)
    {
        *used = 0;
        Level *level = innermost();
        Element &e = level ? level->current : top_;
        const int64_t room = level ? level->end - pos_ : kUnbounded;
        if (e.state == S_CONTENTS) {
            // Only a primitive encoding reads its contents here (a
            // constructed one has its level open), or an empty one that a
            // caller set up and that ends now.
            if (e.remaining == 0) return element_complete();
            const int32_t k = std::min(e.remaining, n);
            if (k > room) return 0;
            if (!sink.value(p, k)) return 0;
            pos_ += k;
            e.remaining -= k;
            *used = k;
            return e.remaining == 0 ? element_complete() : 1;
        }
        if (room <= 0) return 0;
        if (!(level ? sink.nested(p, 1) : sink.header(p, 1))) return 0;
        pos_ += 1;
        *used = 1;
        const unsigned char octet = p[0];
        switch (e.state) {
        case S_IDENTIFIER: return identifier(e, level, octet);
        case S_IDENTIFIER_MORE: return identifier_more(e, octet);
        case S_LENGTH: return length_first(e, level, room, octet);
        case S_LENGTH_MORE: return length_more(e, level, room, octet);
        case S_EOC:
            if (octet != 0) return 0;
            if (!level) {
                eoc_ = true;
                top_.state = S_DONE;
                return 1;
            }
            --depth_;  // the level's own marker: the element that opened it is complete
            return element_complete();
        default: return 0;
        }
    }

    int identifier(Element &e, Level *level, unsigned char octet)
    {
        if (octet == 0 && level && level->length < 0) {
            e.state = S_EOC;  // the end of the indefinite level
            return 1;
        }
        if (strings_only_) {
            if (octet != 0x04 && octet != 0x24) return 0;
            e.primitive = octet == 0x04;
            e.tag = 4;
            e.state = S_LENGTH;
            return 1;
        }
        e.primitive = (octet & 0x20) == 0;
        if (!level) {
            tag_class_ = octet & 0xC0;
            if (octet == 0) {  // the TLV is an end-of-contents marker
                e.tag = 0;
                declared_ = 0;
                e.state = S_EOC;
                return 1;
            }
        }
        if ((octet & 0x1F) == 0x1F) {
            e.tag = 0;
            e.state = S_IDENTIFIER_MORE;
        } else {
            e.tag = octet & 0x1F;
            e.state = S_LENGTH;
        }
        return 1;
    }

    static int identifier_more(Element &e, unsigned char octet)
    {
        // The tag number stays below 2^24 while more octets follow, so the
        // last fold stays below 2^31.
        e.tag = e.tag * 128 + (octet & 0x7F);
        if (octet & 0x80) return e.tag < (1 << 24);
        if (e.tag < 31) return 0;  // a low tag number in the long form
        e.state = S_LENGTH;
        return 1;
    }

    int length_first(Element &e, Level *level, int64_t room, unsigned char octet)
    {
        if (octet == 0x80) {
            if (e.primitive) return 0;
            e.remaining = -1;
            return enter_contents(e, level);
        }
        if (octet < 0x80) {
            e.remaining = octet;
            return enter_contents(e, level);
        }
        if (octet == 0xFF) return 0;
        e.length_octets = octet & 0x7F;
        e.accumulator = 0;
        if (level && e.length_octets > room - 1) return 0;  // length octets past the end
        e.state = S_LENGTH_MORE;
        return 1;
    }

    int length_more(Element &e, Level *level, int64_t room, unsigned char octet)
    {
        // Below 2^23 before each fold, so that a length stays below 2^31.
        if (e.accumulator < 0 || e.accumulator >= (1 << 23)) return 0;
        e.accumulator = e.accumulator * 256 + octet;
        if (--e.length_octets > 0) return 1;
        e.remaining = e.accumulator;
        if (level && e.remaining > room - 1) return 0;  // contents past the end
        return enter_contents(e, level);
    }

    int enter_contents(Element &e, Level *level)
    {
        if (!level) declared_ = e.remaining;
        e.state = S_CONTENTS;
        if (e.remaining == 0) return element_complete();
        if (!e.primitive) return open_level(e.remaining);
        return 1;
    }

    // One more level; the outermost TLV counts as the first level of
    // nesting, as in the one-shot decoders.
    int open_level(int32_t length)
    {
        if (depth_ + 1 >= KESTA_ASN1_MAX_DEPTH) return 0;
        if (depth_ == capacity_) {
            const int32_t grown = std::min<int32_t>(capacity_ ? capacity_ * 2 : 4, KESTA_ASN1_MAX_DEPTH);
            auto *levels = static_cast<Level *>(kesta_malloc(sizeof(Level) * size_t(grown), __FILE__, __LINE__));
            if (!levels) return 0;
            if (depth_) std::memcpy(levels, levels_, sizeof(Level) * size_t(depth_));
            kesta_free(levels_);
            levels_ = levels;
            capacity_ = grown;
        }
        const int64_t outer_end = depth_ ? levels_[depth_ - 1].end : kUnbounded;
        Level &l = levels_[depth_];
        l.start = pos_;
        l.length = length;
        l.end = length < 0 ? outer_end : std::min(outer_end, pos_ + length);
        l.current = Element{};
        ++depth_;
        return 1;
    }

    // The element being read at the current depth is complete.
    int element_complete()
    {
        for (;;) {
            Level *level = innermost();
            if (!level) {
                top_.state = S_DONE;
                return 1;
            }
            const int64_t count = pos_ - level->start;
            if (level->length < 0 || count < level->length) {
                level->current = Element{};  // the next element of the level
                return 1;
            }
            if (count > level->length) return 0;
            --depth_;  // a definite level is full: the element that opened it is complete
        }
    }

    const bool strings_only_;
    Element top_;
    int tag_class_ = 0;
    int32_t declared_ = 0;
    bool eoc_ = false;
    int64_t pos_ = 0;  // octets consumed
    Level *levels_ = nullptr;
    int32_t depth_ = 0;
    int32_t capacity_ = 0;
};

// Checks shared by every push entry point.
bool push_arguments_ok(const void *ctx, const unsigned char *data, int32_t length, const int32_t *left)
{
    return ctx && left && length >= 0 && (data || length == 0);
}

template <typename T>
T *new_object()
{
    void *block = kesta_malloc(sizeof(T), __FILE__, __LINE__);
    return block ? new (block) T() : nullptr;
}

template <typename T>
void delete_object(T *object)
{
    if (!object) return;
    object->~T();
    kesta_free(object);
}

}  // namespace

// ---------------------------------------------------------------------------
// Incremental BER decoder
// ---------------------------------------------------------------------------

struct kesta_asn1_decode_any_ctx final : private Sink {
    Walker walker{false};
    kesta_stream *header_octets = nullptr;
    kesta_stream *contents = nullptr;

    kesta_asn1_decode_any_ctx() = default;
    ~kesta_asn1_decode_any_ctx()
    {
        kesta_stream_free(header_octets);
        kesta_stream_free(contents);
    }

    // One push: the octets go to the two buffers in runs, one write per
    // buffer (the header octets of a push all come before its contents octets).
    int push(const unsigned char *data, int32_t length, bool header_only, int32_t *used)
    {
        pending_header_ = Run{};
        pending_contents_ = Run{};
        int rc = walker.push(data, length, header_only, *this, used);
        if (!flush(header_octets, pending_header_) || !flush(contents, pending_contents_)) {
            walker.fail();
            return 0;
        }
        return rc;
    }

    bool failed() const { return walker.state() == S_FAILED; }
    bool finished() const { return walker.state() == S_DONE; }

private:
    struct Run {
        const unsigned char *start = nullptr;
        int32_t n = 0;
    };

    static int add(Run &run, const unsigned char *octets, int32_t n)
    {
        if (run.n == 0) run.start = octets;
        else if (run.start + run.n != octets) return 0;  // a push is one contiguous block
        run.n += n;
        return 1;
    }
    static bool flush(kesta_stream *to, const Run &run)
    {
        return run.n == 0 || kesta_stream_writen(to, run.start, run.n) == 1;
    }

    int header(const unsigned char *octets, int32_t n) override { return add(pending_header_, octets, n); }
    int nested(const unsigned char *octets, int32_t n) override { return add(pending_contents_, octets, n); }
    int value(const unsigned char *octets, int32_t n) override { return add(pending_contents_, octets, n); }

    Run pending_header_;
    Run pending_contents_;
};

extern "C" {

KESTA_EXPORT kesta_asn1_decode_any_ctx *kesta_asn1_decode_any_ctx_new(void)
{
    auto *ctx = new_object<kesta_asn1_decode_any_ctx>();
    if (!ctx) return nullptr;
    ctx->header_octets = kesta_stream_new_mem(32);
    ctx->contents = kesta_stream_new_mem(512);
    if (!ctx->header_octets || !ctx->contents) {
        delete_object(ctx);
        return nullptr;
    }
    return ctx;
}

KESTA_EXPORT void kesta_asn1_decode_any_ctx_free(kesta_asn1_decode_any_ctx *ctx)
{
    delete_object(ctx);
}

KESTA_EXPORT int kesta_asn1_decode_any_update(kesta_asn1_decode_any_ctx *ctx, const unsigned char *data,
                                              int32_t length, int32_t *left)
{
    if (!push_arguments_ok(ctx, data, length, left)) return 0;
    *left = 0;
    if (length == 0) return 1;
    if (ctx->failed()) return 0;
    int32_t used = 0;
    if (!ctx->push(data, length, false, &used)) return 0;
    *left = length - used;
    return 1;
}

KESTA_EXPORT int kesta_asn1_decode_any_identifier_length(kesta_asn1_decode_any_ctx *ctx, int first,
                                                         const unsigned char *data, int32_t length,
                                                         int *tag_class, int *primitive, int32_t *tag,
                                                         int32_t *contents_length, int32_t *left)
{
    if (!push_arguments_ok(ctx, data, length, left) || !tag_class || !primitive || !tag ||
        !contents_length)
        return 0;
    if (ctx->failed()) return 0;
    const int state = ctx->walker.state();
    if (first ? state != S_IDENTIFIER : state >= S_CONTENTS) return 0;
    int32_t used = 0;
    if (!ctx->push(data, length, true, &used)) return 0;
    *left = length - used;
    if (ctx->walker.state() < S_CONTENTS) return KESTA_ASN1_INCOMPLETE;
    *tag_class = ctx->walker.tag_class();
    *primitive = ctx->walker.primitive();
    *tag = ctx->walker.tag();
    *contents_length = ctx->walker.declared_length();
    return 1;
}

KESTA_EXPORT int kesta_asn1_decode_any_isfinish(const kesta_asn1_decode_any_ctx *ctx)
{
    return ctx && ctx->finished() ? 1 : 0;
}

KESTA_EXPORT int kesta_asn1_decode_any_ctx_iseoc(const kesta_asn1_decode_any_ctx *ctx)
{
    return ctx && ctx->finished() && ctx->walker.eoc() ? 1 : 0;
}

KESTA_EXPORT int kesta_asn1_decode_any_ctx_toobject(kesta_asn1_decode_any_ctx *ctx, kesta_asn1_type type,
                                                    void **value)
{
    // The out value is never left holding something the caller cannot use:
    // it is NULL unless the call succeeds.
    if (value) *value = nullptr;
    if (!ctx || !value || ctx->failed()) return 0;
    if (!ctx->finished()) return KESTA_ASN1_INCOMPLETE;
    kesta_stream *tlv = kesta_stream_new_mem(128);
    if (!tlv) return 0;
    int rc = 0;
    void *decoded = nullptr;
    if (kesta_stream_writefromstream(tlv, ctx->header_octets, nullptr) == 1 &&
        kesta_stream_writefromstream(tlv, ctx->contents, nullptr) == 1 &&
        kesta_stream_ctrl(tlv, KESTA_CTRL_RESET, nullptr, 0) == 1 &&
        kesta_asn1_decode(tlv, type, &decoded, nullptr, nullptr) == 1) {
        if (kesta::asn1::stream_at_end(tlv)) {
            *value = decoded;
            rc = 1;
        } else {
            kesta_asn1_value_free(type, decoded);
        }
    }
    kesta_stream_free(tlv);
    return rc;
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Incremental OCTET STRING decoder
// ---------------------------------------------------------------------------

struct kesta_asn1_decode_octetstring_ctx final : private Sink {
    Walker walker{true};

    int push(kesta_stream *to, const unsigned char *data, int32_t length, int32_t *used)
    {
        out_ = to;
        int rc = walker.push(data, length, false, *this, used);
        out_ = nullptr;
        return rc;
    }

private:
    int header(const unsigned char *, int32_t) override { return 1; }
    int nested(const unsigned char *, int32_t) override { return 1; }
    int value(const unsigned char *octets, int32_t n) override { return kesta_stream_writen(out_, octets, n); }

    kesta_stream *out_ = nullptr;
};

extern "C" {

KESTA_EXPORT kesta_asn1_decode_octetstring_ctx *kesta_asn1_decode_octetstring_ctx_new(void)
{
    return new_object<kesta_asn1_decode_octetstring_ctx>();
}

KESTA_EXPORT void kesta_asn1_decode_octetstring_ctx_free(kesta_asn1_decode_octetstring_ctx *ctx)
{
    delete_object(ctx);
}

KESTA_EXPORT int kesta_asn1_decode_octetstring_update(kesta_asn1_decode_octetstring_ctx *ctx, kesta_stream *out,
                                                      const unsigned char *data, int32_t length, int32_t *left)
{
    if (!out || !push_arguments_ok(ctx, data, length, left)) return 0;
    *left = 0;
    if (length == 0) return 1;
    int32_t used = 0;
    if (!ctx->push(out, data, length, &used)) return 0;
    *left = length - used;
    return 1;
}

KESTA_EXPORT int kesta_asn1_decode_octetstring_content_update(kesta_asn1_decode_octetstring_ctx *ctx,
                                                              kesta_stream *out, const unsigned char *data,
                                                              int32_t length, int32_t *left)
{
    if (!ctx || ctx->walker.state() != S_CONTENTS) return 0;
    return kesta_asn1_decode_octetstring_update(ctx, out, data, length, left);
}

KESTA_EXPORT int kesta_asn1_decode_octetstring_ctx_setstate(kesta_asn1_decode_octetstring_ctx *ctx, int primitive,
                                                            int32_t length)
{
    return ctx ? ctx->walker.start_contents(primitive, length) : 0;
}

KESTA_EXPORT int kesta_asn1_decode_octetstring_isfinish(const kesta_asn1_decode_octetstring_ctx *ctx)
{
    return ctx && ctx->walker.state() == S_DONE ? 1 : 0;
}

KESTA_EXPORT int32_t kesta_asn1_decode_octetstring_ctx_getencodelength(const kesta_asn1_decode_octetstring_ctx *ctx)
{
    if (!ctx || ctx->walker.state() != S_DONE || ctx->walker.consumed() > INT32_MAX) return -1;
    return int32_t(ctx->walker.consumed());
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Streaming OCTET STRING writer: 24 80, one segment per chunk, 00 00.
// ---------------------------------------------------------------------------

extern "C" {

KESTA_EXPORT int kesta_asn1_encode_octetstring_init(kesta_stream *out)
{
    static const unsigned char kHeader[] = {0x24, 0x80};
    return out && kesta_stream_writen(out, kHeader, sizeof kHeader) == 1 ? 1 : 0;
}

KESTA_EXPORT int kesta_asn1_encode_octetstring_update(kesta_stream *out, const unsigned char *data, int32_t length)
{
    if (!out || length < 0 || (!data && length > 0)) return 0;
    // The chunk is wrapped, not copied, and written as an OCTET STRING of its own.
    static const unsigned char kNothing = 0;
    kesta_stream *bytes = kesta_stream_new_romem(length ? data : &kNothing, length, 0);
    if (!bytes) return 0;
    kesta_asn1_octetstring *segment = kesta_asn1_octetstring_newstream(bytes);
    const int rc = segment && kesta_asn1_encode(out, KESTA_ASN1_TYPE_OCTETSTRING, segment, nullptr, nullptr) == 1;
    kesta_asn1_value_free(KESTA_ASN1_TYPE_OCTETSTRING, segment);
    kesta_stream_free(bytes);
    return rc;
}

KESTA_EXPORT int kesta_asn1_encode_octetstring_end(kesta_stream *out)
{
    return out && kesta_asn1_encode(out, KESTA_ASN1_TYPE_EOC, nullptr, nullptr, nullptr) == 1 ? 1 : 0;
}

}  // extern "C"
