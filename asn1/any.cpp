// ANY values (type 23): one complete TLV kept exactly as read, indefinite
// forms included, and the conversions between ANY values and typed values.
#include "codec.h"

#include <initializer_list>

namespace {

// Module name passed to new_mem, so an allocation failure in this file is reported under it.
const char kModule[] = "KESTA_ASN1_Any";

// Universal identifiers an ANY may hold: bit t of kPrimitiveOk / kConstructedOk
// allows tag number t in that form (tag 0 only as the end-of-contents marker).
constexpr uint32_t bits(std::initializer_list<int> tags)
{
    // Folds a list of tag numbers into a 32-bit mask. Every tag listed below is at most 30, so
    // each shift stays inside the word.
    uint32_t b = 0;
    for (int t : tags) b |= 1u << t;
    return b;
}
// Tags accepted in both forms. Tag 4 is listed here, so a primitive and a constructed universal
// tag-4 identifier both pass identifier_allowed.
constexpr uint32_t kEither = bits({3, 4, 7, 12, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 30});
// Primitive-only tags added on top of kEither. Tag 16 is absent from this mask, so a primitive
// universal tag-16 identifier is refused.
constexpr uint32_t kPrimitiveOk = kEither | bits({1, 2, 5, 6, 9, 10, 13});
// Constructed-only tags. Tag 2 is absent from this mask, so a constructed universal tag 2 is
// refused, while a primitive one passes through kPrimitiveOk.
constexpr uint32_t kConstructedOk = kEither | bits({8, 11, 16, 17});

// Only the universal class (0) is screened; every other class passes in either form. The caller
// handles the end-of-contents identifier before calling this, so tag 0 here is refused like any
// other unlisted tag.
bool identifier_allowed(int cls, int primitive, int32_t tag)
{
    if (cls != 0) return true;
    // The range test runs before the mask is indexed, so the shift below is at most 31. Example:
    // tag 40 fails here, and tag 29 reaches the mask, finds no bit and is refused.
    if (tag <= 0 || tag > 31) return false;
    return ((primitive ? kPrimitiveOk : kConstructedOk) >> tag) & 1u;
}

// The record starts zeroed. owns_content, eoc, octets and content are all empty, and read_any
// relies on that for a record that refers to the caller's stream without owning it.
kesta_asn1_any *new_record()
{
    auto *any = static_cast<kesta_asn1_any *>(kesta_malloc(sizeof(kesta_asn1_any), __FILE__, __LINE__));
    if (any) std::memset(any, 0, sizeof *any);
    return any;
}

// Frees the held octets. The content stream is freed only when the record owns it, which means the
// lazily made view. A record built by read_any leaves the caller's stream to the caller. A null
// value is ignored.
void any_free(void *value)
{
    auto *any = static_cast<kesta_asn1_any *>(value);
    if (!any) return;
    kesta_free(any->octets);
    if (any->owns_content) kesta_stream_free(any->content);
    kesta_free(any);
}

// The stream the content is read from: the caller's where the content went
// to a stream of theirs, else a view over the held octets made on first
// need (NULL when memory runs out). Two threads asking at once agree on one.
kesta_stream *content_stream(kesta_asn1_any *any)
{
    // A record that does not own its content hands back the caller's stream as it stands, which
    // may be null.
    if (!any->owns_content) return any->content;
    // The acquire load pairs with the release side of the exchange below, so a view seen here was
    // fully built by whichever thread published it.
    kesta_stream *view = __atomic_load_n(&any->content, __ATOMIC_ACQUIRE);
    if (view) return view;
    // The content is the tail of the held buffer after the header. An end-of-contents record holds
    // neither, so n is 0 and the view reads nothing.
    const int32_t n = any->octets_length - any->header_length;
    view = kesta_stream_new_romem(n > 0 ? any->octets + any->header_length : nullptr, n, 0);
    if (!view) return nullptr;
    // The view is published only if the slot is still empty. A thread that loses the race frees
    // its own view and returns the winner's, which the failed exchange left in expected.
    kesta_stream *expected = nullptr;
    if (__atomic_compare_exchange_n(&any->content, &expected, view, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return view;
    kesta_stream_free(view);
    return expected;
}

// Takes the identifier and length octets written to a memory stream as the
// value's header (no content held yet).
bool take_header(kesta_asn1_any *any, kesta_stream *header)
{
    // Detaching hands the memory stream's buffer to the record, which frees it through any_free.
    // Both lengths are set to the whole buffer. A caller that appended content after the header in
    // the same stream must correct header_length afterwards, as kesta_asn1_any_new does.
    unsigned char *bytes = nullptr;
    int32_t length = 0;
    if (kesta_memstreamdeatch(header, &bytes, &length) != 1) return false;
    any->octets = bytes;
    any->header_length = length;
    any->octets_length = length;
    return true;
}

// Returns -1 for a null stream or a failed size query, so a failure is not mistaken for an empty
// stream.
int32_t stream_size(kesta_stream *s)
{
    int32_t size = 0;
    if (!s || kesta_stream_ctrl(s, KESTA_CTRL_GET_SIZE, &size, 0) != 1) return -1;
    return size;
}

// Copies exactly n octets from stream to out.
int copy_octets(kesta_stream *stream, kesta_stream *out, int32_t n)
{
    // At most 8192 octets move per round through the stack buffer. A short read or write returns
    // 0, and out keeps whatever was already copied. Example: n = 20000 goes in steps of 8192, 8192
    // and 3616.
    unsigned char piece[8192];
    while (n > 0) {
        int32_t step = n < int32_t(sizeof piece) ? n : int32_t(sizeof piece);
        if (!kesta_stream_readn(stream, piece, step) || !kesta_stream_writen(out, piece, step)) return 0;
        n -= step;
    }
    return 1;
}

// Reads the rest of a TLV whose identifier (id) has been read and copied:
// its length octets go to `header`, its content octets to `content`.
// *eoc tells an end-of-contents marker; *length the content length read.
int read_rest(kesta_stream *stream, const kesta::asn1::Identifier &id, kesta_stream *header,
              kesta_stream *content, int32_t *length, bool *eoc, int32_t *read, kesta_err_ctx *ctx);

// The first part of read_rest: everything before the content octets (the
// second octet of an end-of-contents marker, or the length octets), with the
// checks on identifier and length.
int read_up_to_content(kesta_stream *stream, const kesta::asn1::Identifier &id, kesta_stream *header,
                       int32_t *length, bool *eoc, int32_t *read, kesta_err_ctx *ctx);
// The second part: the content octets of a length read by the first.
int read_content(kesta_stream *stream, kesta_stream *content, int32_t length, int32_t *read, kesta_err_ctx *ctx);

// Reads the TLVs of an indefinite content up to and including the closing
// 00 00, copying every octet to content.
int read_nested(kesta_stream *stream, kesta_stream *content, int32_t *read, kesta_err_ctx *ctx)
{
    // Each indefinite level takes one depth step. Deeply stacked indefinite headers therefore stop
    // at KESTA_ASN1_MAX_DEPTH instead of recursing without bound through read_rest and
    // read_content.
    kesta::asn1::DepthGuard depth;
    if (!depth.ok()) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_TOO_DEEP);
        return 0;
    }
    int32_t total = 0;
    for (;;) {
        kesta::asn1::Identifier id;
        // The identifier octets are copied to content as well, so the held content reproduces the
        // input octet for octet.
        int rc = kesta_asn1_read_identifier(stream, &id.tag_class, &id.primitive, &id.tag, &id.size,
                                            content, ctx);
        if (rc != 1) {
            KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_DECODE_IDENTIFIER);
            return rc;
        }
        int32_t length = 0, n = 0;
        bool eoc = false;
        // content serves as both the header sink and the content sink, which keeps every octet in
        // input order. A nested indefinite TLV recurses through read_content back into this
        // function.
        rc = read_rest(stream, id, content, content, &length, &eoc, &n, ctx);
        if (rc != 1) return rc;
        // Adds this TLV's identifier octets and everything read_rest read after them. The closing
        // marker is counted like any other TLV: 1 identifier octet plus 1 from read_up_to_content.
        if (!kesta::asn1::add_count(&total, id.size) || !kesta::asn1::add_count(&total, n)) {
            KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_LENGTH_TOO_LARGE);
            return 0;
        }
        // The loop ends only after the marker has been read and copied, so the caller's content
        // ends with 00 00.
        if (eoc) break;
    }
    kesta::asn1::set_count(read, total);
    return 1;
}

int read_rest(kesta_stream *stream, const kesta::asn1::Identifier &id, kesta_stream *header,
              kesta_stream *content, int32_t *length, bool *eoc, int32_t *read, kesta_err_ctx *ctx)
{
    // n counts the length octets (or the marker's second octet) and body counts the content
    // octets. The identifier is not counted here; callers add its size.
    int32_t n = 0, body = 0;
    int rc = read_up_to_content(stream, id, header, length, eoc, &n, ctx);
    // A marker has no content, so read_content is skipped and the count is 1.
    if (rc == 1 && !*eoc) rc = read_content(stream, content, *length, &body, ctx);
    if (rc != 1) return rc;
    if (!kesta::asn1::add_count(&n, body)) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_LENGTH_TOO_LARGE);
        return 0;
    }
    kesta::asn1::set_count(read, n);
    return 1;
}

int read_up_to_content(kesta_stream *stream, const kesta::asn1::Identifier &id, kesta_stream *header,
                       int32_t *length, bool *eoc, int32_t *read, kesta_err_ctx *ctx)
{
    *eoc = false;
    *length = 0;
    // The outputs are reset first, so any failure leaves length 0, no marker and a count of 0.
    kesta::asn1::set_count(read, 0);
    if (id.is_eoc()) {
        unsigned char octet = 0;
        // The marker's first 00 was the identifier. Its second octet must also be 00, or the input
        // is not an end-of-contents marker.
        if (!kesta_stream_readn(stream, &octet, 1)) return 0;
        if (octet != 0) {
            KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_DECODE_EOC);
            return 0;
        }
        if (!kesta_stream_writen(header, &octet, 1)) return 0;
        *eoc = true;
        kesta::asn1::set_count(read, 1);
        return 1;
    }
    // Only a non-marker identifier reaches this check. A refused universal tag stops the read
    // before any length octet is consumed.
    if (!identifier_allowed(id.tag_class, id.primitive, id.tag)) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_BAD_TAGNUMBER);
        return 0;
    }
    int32_t n = 0;
    // The length octets are copied to header as they are read. A length of -1 means the indefinite
    // form, which is allowed only for a constructed identifier, as checked next.
    int rc = kesta_asn1_read_length(stream, length, &n, header, ctx);
    if (rc != 1) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_DECODE_LENGTH);
        return rc;
    }
    // A primitive encoding has no nested TLVs to end it (X.690 8.1.3.2).
    if (id.primitive && *length == -1) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_NEED_DEFINITE);
        return 0;
    }
    // On success the count is the number of length octets only.
    kesta::asn1::set_count(read, n);
    return 1;
}

// A definite length is copied exactly and counted as length. A length of -1 is handed to
// read_nested, which counts the nested TLVs and their closing marker.
int read_content(kesta_stream *stream, kesta_stream *content, int32_t length, int32_t *read, kesta_err_ctx *ctx)
{
    kesta::asn1::set_count(read, 0);
    if (length == -1) return read_nested(stream, content, read, ctx);
    if (!copy_octets(stream, content, length)) return 0;
    kesta::asn1::set_count(read, length);
    return 1;
}

// What read_raw learnt of the TLV it read.
struct RawTlv {
    // The identifier as read from the stream or as given by the caller.
    kesta::asn1::Identifier id;
    int32_t content_length;  // -1 indefinite
    int32_t header_length;   // identifier and length octets
    bool eoc;                // an end-of-contents marker
};

// One TLV with the ANY reader's rules, its header and content octets exactly
// as read, in a new kesta_malloc buffer. A definite length that the input can
// vouch for is read into a buffer of that size at once.
int read_raw(kesta_stream *stream, const kesta::asn1::Identifier *given, unsigned char **bytes, int32_t *length,
             int32_t *read, kesta_err_ctx *ctx, RawTlv *tlv = nullptr)
{
    *bytes = nullptr;
    *length = 0;
    kesta::asn1::set_count(read, 0);
    // The header is gathered in a stream of its own, because the size of the final buffer is only
    // known once the length octets have been read.
    kesta_stream *header = kesta::asn1::new_mem(16, kModule, ctx);
    if (!header) return 0;
    kesta::asn1::Identifier id;
    int rc = 1;
    // A given identifier was read by the caller. Its octets are written into the header so the
    // final buffer still holds the whole TLV.
    if (given) {
        id = *given;
        if (!kesta_stream_writen(header, id.octets, id.size)) rc = 0;
    } else {
        rc = kesta_asn1_read_identifier(stream, &id.tag_class, &id.primitive, &id.tag, &id.size, header, ctx);
        if (rc != 1) KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_DECODE_IDENTIFIER);
    }
    int32_t content_length = 0, n = 0, body = 0;
    bool eoc = false;
    if (rc == 1) rc = read_up_to_content(stream, id, header, &content_length, &eoc, &n, ctx);
    kesta_stream *out = nullptr;
    int32_t head = 0;
    if (rc == 1) {
        // head counts the identifier plus the length octets, or the two octets of a marker.
        head = stream_size(header);
        // One buffer of exact size is reserved only for a definite length that fits in int32
        // together with the header and that length_vouched accepts. Example: head 4 and length 100
        // reserve 104. Otherwise kFittedStream is used as the initial size instead of the claimed
        // length.
        bool exact = !eoc && content_length >= 0 && content_length <= INT32_MAX - head &&
                     kesta::asn1::length_vouched(stream, content_length);
        out = kesta::asn1::new_mem(exact ? head + content_length : kesta::asn1::kFittedStream, kModule, ctx);
        // The header octets go first into out, so the detached buffer begins with the identifier
        // and length octets.
        rc = out && kesta_stream_writefromstream(out, header, nullptr) == 1 ? 1 : 0;
    }
    // The header stream is released before the content is read; its octets already sit at the
    // front of out.
    kesta_stream_free(header);
    if (rc == 1 && !eoc) rc = read_content(stream, out, content_length, &body, ctx);
    // The count starts from the identifier size even when the identifier was given. A caller that
    // read the identifier itself, such as member_decode, subtracts it again.
    int32_t total = id.size;
    if (rc == 1 && (!kesta::asn1::add_count(&total, n) || !kesta::asn1::add_count(&total, body))) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_LENGTH_TOO_LARGE);
        rc = 0;
    }
    // Detaching hands out's buffer to *bytes, and the stream freed next no longer holds it.
    if (rc == 1 && kesta_memstreamdeatch(out, bytes, length) != 1) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_MALLOC);
        rc = 0;
    }
    kesta_stream_free(out);
    if (rc != 1) return rc;
    // tlv is filled only on success, so a caller's RawTlv keeps its old values after a failure.
    if (tlv) *tlv = RawTlv{id, content_length, head, eoc};
    kesta::asn1::set_count(read, total);
    return 1;
}

// The ANY reader whose content octets go to the caller's stream.
int read_any(kesta_stream *stream, kesta_stream *content, kesta_asn1_any **out, int32_t *read, kesta_err_ctx *ctx)
{
    kesta::asn1::set_count(read, 0);
    // The caller's content stream is required because the content octets are copied into it rather
    // than kept in the record.
    if (!content || !out) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_ARG_MISSING);
        return 0;
    }
    *out = nullptr;
    kesta_stream *header = kesta::asn1::new_mem(8, kModule, ctx);  // most headers take 2-4 octets
    if (!header) return 0;
    kesta::asn1::Identifier id;
    int rc = kesta_asn1_read_identifier(stream, &id.tag_class, &id.primitive, &id.tag, &id.size, header, ctx);
    if (rc != 1) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_DECODE_IDENTIFIER);
        kesta_stream_free(header);
        return rc;
    }
    kesta_asn1_any *any = new_record();
    if (!any) {
        kesta_stream_free(header);
        KESTA_ASN1_ERR(ctx, KESTA_ERR_MALLOC);
        return 0;
    }
    int32_t length = 0, n = 0;
    bool eoc = false;
    // header receives the length octets after the identifier already in it. The content octets go
    // straight to the caller's stream.
    rc = read_rest(stream, id, header, content, &length, &eoc, &n, ctx);
    if (rc != 1) {
        kesta_stream_free(header);
        kesta_free(any);
        return rc;
    }
    // A marker consumed exactly 2 octets: the identifier 00 and the second 00 checked in
    // read_up_to_content.
    if (eoc) {
        // A marker keeps neither header nor content.
        kesta_stream_free(header);
        any->eoc = 1;
        any->primitive = 1;
        kesta::asn1::set_count(read, 2);
        *out = any;
        return 1;
    }
    any->tag_class = id.tag_class;
    any->primitive = id.primitive;
    any->tag = id.tag;
    any->content_length = length;
    // owns_content stays 0 from new_record, so any_free and content_stream leave this stream to
    // the caller.
    any->content = content;
    // Only the header is held here: header_length equals octets_length. write_content therefore
    // copies the content from the caller's stream.
    const bool taken = take_header(any, header);
    kesta_stream_free(header);
    if (!taken) {
        any_free(any);
        KESTA_ASN1_ERR(ctx, KESTA_ERR_MALLOC);
        return 0;
    }
    // The count is identifier, length octets and content. n already includes the content that was
    // sent to the caller's stream.
    int32_t total = id.size;
    if (!kesta::asn1::add_count(&total, n)) {
        any_free(any);
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_LENGTH_TOO_LARGE);
        return 0;
    }
    kesta::asn1::set_count(read, total);
    *out = any;
    return 1;
}

// Type 23's decode: the ANY holds its header and content octets in one
// buffer of their size.
int decode_owned(kesta_stream *stream, const kesta::asn1::Identifier *given, kesta_asn1_any **out,
                 int32_t *read, kesta_err_ctx *ctx)
{
    // Unlike read_any, no caller stream is involved. The returned record owns a buffer holding the
    // whole TLV.
    kesta::asn1::set_count(read, 0);
    if (!out) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_ARG_MISSING);
        return 0;
    }
    *out = nullptr;
    unsigned char *bytes = nullptr;
    int32_t length = 0, n = 0;
    RawTlv tlv{};
    // read_raw leaves header and content in one buffer, and tlv reports where the header ends.
    int rc = read_raw(stream, given, &bytes, &length, &n, ctx, &tlv);
    if (rc != 1) return rc;
    kesta_asn1_any *any = new_record();
    if (!any) {
        kesta_free(bytes);
        KESTA_ASN1_ERR(ctx, KESTA_ERR_MALLOC);
        return 0;
    }
    // A marker record is marked as owning too. rewound_content and kesta_asn1_any_getcontent test
    // eoc before asking for its content stream.
    any->owns_content = 1;
    if (tlv.eoc) {
        // A marker keeps neither header nor content.
        kesta_free(bytes);
        any->eoc = 1;
        any->primitive = 1;
    } else {
        any->tag_class = tlv.id.tag_class;
        any->primitive = tlv.id.primitive;
        any->tag = tlv.id.tag;
        // content_length may be -1. The held content then holds every nested TLV, including the
        // closing 00 00, so it can be written back unchanged.
        any->content_length = tlv.content_length;
        any->octets = bytes;
        any->header_length = tlv.header_length;
        any->octets_length = length;
    }
    // n includes the identifier octets even when the identifier was given.
    kesta::asn1::set_count(read, n);
    *out = any;
    return 1;
}

int any_decode(kesta_stream *stream, void **value, int32_t *read, kesta_err_ctx *ctx)
{
    // This is the decode slot of the ANY row: the identifier is read here, not supplied.
    return decode_owned(stream, nullptr, reinterpret_cast<kesta_asn1_any **>(value), read, ctx);
}

int32_t any_content_length(void *value)
{
    auto *any = static_cast<kesta_asn1_any *>(value);
    // The value is returned as recorded, so -1 is returned for an indefinite record and 0 for a
    // marker.
    return any ? any->content_length : KESTA_ASN1_LENGTH_ERROR;
}

// A marker is 2 octets. An indefinite record reports -1, and anything below -1 is an error.
// Example: header_length 2 and content_length 5 give 7.
int32_t any_length(void *value)
{
    auto *any = static_cast<kesta_asn1_any *>(value);
    if (!any) return KESTA_ASN1_LENGTH_ERROR;
    if (any->eoc) return 2;
    if (any->content_length < 0) return any->content_length < -1 ? KESTA_ASN1_LENGTH_ERROR : -1;
    // The sum is taken in 64 bits, so a large header plus a large content cannot wrap before the
    // limit check.
    int64_t sum = int64_t(any->header_length) + any->content_length;
    return sum >= INT32_MAX ? KESTA_ASN1_LENGTH_ERROR : int32_t(sum);
}

// Writes the content octets; *written is their count.
int write_content(kesta_stream *stream, kesta_asn1_any *any, int32_t *written)
{
    *written = 0;
    // The caller's stream is copied from wherever it stands. A null stream writes nothing and
    // succeeds with a count of 0.
    if (!any->owns_content) return any->content ? kesta_stream_writefromstream(stream, any->content, written) : 1;
    // For an owning record the content is the tail after the header. For an indefinite record that
    // tail already ends with the closing 00 00.
    const int32_t n = any->octets_length - any->header_length;
    if (n > 0 && !kesta_stream_writen(stream, any->octets + any->header_length, n)) return 0;
    *written = n;
    return 1;
}

int any_encode(kesta_stream *stream, void *value, int32_t *written, kesta_err_ctx *ctx)
{
    kesta::asn1::set_count(written, 0);
    auto *any = static_cast<kesta_asn1_any *>(value);
    if (!stream || !any) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_ARG_MISSING);
        return 0;
    }
    // A marker holds no octets, so it is written through the EOC type instead.
    if (any->eoc) return kesta_asn1_encode(stream, KESTA_ASN1_TYPE_EOC, nullptr, written, ctx);
    int32_t header = any->header_length, content = 0;
    // The held header octets are written as they were read or built, ahead of the content.
    if (!any->octets || (header > 0 && !kesta_stream_writen(stream, any->octets, header))) return 0;
    int rc = 1;
    // A length below -1 is refused, but only after the header has already gone to the stream.
    if (any->content_length < -1) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_ARG_RANGE);
        return 0;
    }
    rc = write_content(stream, any, &content);
    if (rc != 1) return rc;
    // A definite record must yield exactly content_length octets, because the length octets
    // already written promise that many. Example: a caller stream giving 4 octets for a length of
    // 5 fails here.
    if (any->content_length >= 0 && content != any->content_length) {
        KESTA_ASN1_ENCODE_ERR(ctx, KESTA_ASN1_TYPE_ANY);
        return 0;
    }
    // The count is header plus content, with an overflow check.
    int32_t total = header;
    if (!kesta::asn1::add_count(&total, content)) {
        KESTA_ASN1_ENCODE_ERR(ctx, KESTA_ASN1_TYPE_ANY);
        return 0;
    }
    kesta::asn1::set_count(written, total);
    return 1;
}

int any_encode_content(kesta_stream *stream, void *value, int32_t content_length, int32_t *written,
                       kesta_err_ctx *ctx)
{
    kesta::asn1::set_count(written, 0);
    auto *any = static_cast<kesta_asn1_any *>(value);
    if (!stream || !any) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_ARG_MISSING);
        return 0;
    }
    // The caller's length must equal the record's own, because the length octets the caller wrote
    // must describe this content.
    if (content_length < -1 || content_length != any->content_length) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_ARG_RANGE);
        return 0;
    }
    // A marker has no content, so success comes with 0 written.
    if (any->eoc) return 1;
    int32_t content = 0;
    int rc = write_content(stream, any, &content);
    if (rc != 1) return rc;
    if (content_length >= 0 && content != content_length) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_LENGTH_MISMATCH);
        return 0;
    }
    kesta::asn1::set_count(written, content);
    return 1;
}

// The content rewound for a conversion, or NULL; a marker has none.
kesta_stream *rewound_content(kesta_asn1_any *any, kesta_err_ctx *ctx)
{
    // The reported error separates two cases. A marker, or a non-owning record without a stream,
    // has no content. For an owning record, no view means creating it failed.
    kesta_stream *content = any->eoc ? nullptr : content_stream(any);
    if (!content) {
        KESTA_ASN1_ERR(ctx, any->eoc || !any->owns_content ? KESTA_ASN1_ERR_EOC_NOT_VALUE : KESTA_ERR_MALLOC);
        return nullptr;
    }
    // The stream is rewound so that an earlier conversion, or a read with
    // kesta_asn1_any_getcontent in mode 2, does not leave it part-read.
    if (kesta_stream_ctrl(content, KESTA_CTRL_RESET, nullptr, 0) != 1) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_STREAM_REWIND);
        return nullptr;
    }
    return content;
}

// After a conversion: the input must be used up.
int finish_conversion(kesta_stream *input, int32_t type, void **value, kesta_err_ctx *ctx)
{
    // The decoder must use up the whole input. A value decoded from only a prefix is freed and
    // *value cleared, so the caller gets nothing rather than a partial result.
    if (kesta::asn1::stream_at_end(input)) return 1;
    kesta_asn1_value_free(type, *value);
    *value = nullptr;
    KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_BYTES_LEFT);
    return 0;
}

}  // namespace

// The ANY row's operations, which the generic dispatch reaches through type 23. Two slots are left
// null.
KESTA_ASN1_DEFINE_OPS(ANY) = {any_free,     any_content_length, any_length, any_encode_content,
                              nullptr,      any_encode,         any_decode, nullptr};

namespace kesta::asn1 {

int any_decode_after_identifier(kesta_stream *stream, const Identifier &id, kesta_asn1_any **any,
                                int32_t *read, kesta_err_ctx *ctx)
{
    // For a caller that already read the identifier. The count still includes the identifier's
    // octets.
    return decode_owned(stream, &id, any, read, ctx);
}

int raw_tlv_after_identifier(kesta_stream *stream, const Identifier &id, unsigned char **bytes, int32_t *length,
                             int32_t *read, kesta_err_ctx *ctx)
{
    // Like the function above, but returns the raw TLV octets instead of a record, without the
    // RawTlv details.
    return read_raw(stream, &id, bytes, length, read, ctx);
}

}  // namespace kesta::asn1

extern "C" {

KESTA_EXPORT kesta_asn1_any *kesta_asn1_any_new(int tag_class, int primitive, int32_t tag,
                                                int32_t content_length,
                                                const unsigned char *content, int32_t count)
{
    // count and content must agree: a positive count needs content, and only -1 is allowed among
    // negative lengths.
    if (count < 0 || (count > 0 && !content) || content_length < -1) return nullptr;
    // Indefinite content must end with the closing 00 00 to form a complete encoding. Example:
    // count 1 is refused, as is content ending 00 05.
    if (content_length == -1 && (count < 2 || content[count - 1] != 0 || content[count - 2] != 0))
        return nullptr;
    kesta_asn1_any *any = new_record();
    if (!any) return nullptr;
    any->tag_class = tag_class;
    any->primitive = primitive ? 1 : 0;
    any->tag = tag;
    any->content_length = content_length;
    any->owns_content = 1;
    // Identifier, length and content are built in one stream sized for 16 header octets plus the
    // content.
    kesta_stream *tlv = kesta_stream_new_mem(16 + count);
    bool ok = tlv && kesta_asn1_encode_identifier(tlv, tag_class, primitive, tag, nullptr, nullptr) == 1 &&
              kesta_asn1_encode_length(tlv, content_length, nullptr, nullptr) == 1;
    int32_t header = 0;
    // The header size is measured before the content is appended. take_header sets both lengths to
    // the whole buffer, so header_length is corrected below.
    ok = ok && kesta_stream_ctrl(tlv, KESTA_CTRL_GET_SIZE, &header, 0) == 1 &&
         (count == 0 || kesta_stream_writen(tlv, content, count)) && take_header(any, tlv);
    kesta_stream_free(tlv);
    if (!ok) {
        any_free(any);
        return nullptr;
    }
    any->header_length = header;
    return any;
}

KESTA_EXPORT int kesta_asn1_any_isprimitive(const kesta_asn1_any *any, int *primitive)
{
    if (!any || !primitive) return 0;
    *primitive = any->primitive;
    return 1;
}

KESTA_EXPORT int kesta_asn1_any_gettagnumber(const kesta_asn1_any *any, int32_t *tag)
{
    if (!any || !tag) return 0;
    *tag = any->tag;
    return 1;
}

KESTA_EXPORT int kesta_asn1_any_gettypeclass(const kesta_asn1_any *any, int *tag_class)
{
    if (!any || !tag_class) return 0;
    *tag_class = any->tag_class;
    return 1;
}

KESTA_EXPORT int32_t kesta_asn1_any_getcontentlength(const kesta_asn1_any *any)
{
    return any ? any->content_length : KESTA_ASN1_LENGTH_ERROR;
}

KESTA_EXPORT int kesta_asn1_any_iseoc(const kesta_asn1_any *any) { return any && any->eoc ? 1 : 0; }

KESTA_EXPORT int kesta_asn1_any_getcontent(kesta_asn1_any *any, int mode, unsigned char *buffer,
                                           int32_t size, int32_t *count, kesta_err_ctx *ctx)
{
    // Mode 1 rewinds and reads from the start; mode 2 continues where the last read stopped. The
    // count is reset first.
    kesta::asn1::set_count(count, 0);
    if (!any || !buffer) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_ARG_MISSING);
        return 0;
    }
    if (size < 0) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_ARG_RANGE);
        return 0;
    }
    if (mode != 1 && mode != 2) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_STREAM_READ_MODE);
        return 0;
    }
    // A marker or a zero size gives success with a count of 0.
    if (any->eoc || size == 0) return 1;
    kesta_stream *content = content_stream(any);
    if (!content) {
        // A non-owning record with no stream has nothing to read and succeeds with a count of 0.
        // An owning one without a view ran out of memory.
        if (!any->owns_content) return 1;
        KESTA_ASN1_ERR(ctx, KESTA_ERR_MALLOC);
        return 0;
    }
    if (mode == 1 && kesta_stream_ctrl(content, KESTA_CTRL_RESET, nullptr, 0) != 1) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_STREAM_REWIND);
        return 0;
    }
    // The read may return fewer octets than size, and *count reports how many arrived.
    return kesta_stream_read(content, buffer, size, count, ctx);
}

// Decodes the content octets as one complete encoding of type, identifier included, as for a value
// carried inside an explicit wrapper.
KESTA_EXPORT int kesta_asn1_any_getobject(kesta_asn1_any *any, kesta_asn1_type type, void **value,
                                          kesta_err_ctx *ctx)
{
    if (!any || !value) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_ARG_MISSING);
        return 0;
    }
    *value = nullptr;
    kesta_stream *content = rewound_content(any, ctx);
    if (!content) return 0;
    // The decode starts at the rewound content, and finish_conversion then requires that nothing
    // is left after the value.
    int rc = kesta_asn1_decode(content, type, value, nullptr, ctx);
    if (rc != 1) {
        *value = nullptr;
        KESTA_ASN1_DECODE_ERR(ctx, type);
        return rc;
    }
    return finish_conversion(content, type, value, ctx);
}

// Re-encodes the whole record, header included, and decodes it as type. type must therefore accept
// the ANY's own identifier.
KESTA_EXPORT int kesta_asn1_any_toobject(kesta_asn1_any *any, kesta_asn1_type type, void **value,
                                         kesta_err_ctx *ctx)
{
    if (!any || !value) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_ARG_MISSING);
        return 0;
    }
    *value = nullptr;
    kesta_stream *mem = kesta::asn1::new_mem(128, kModule, ctx);
    if (!mem) return 0;
    // The record is serialized into a memory stream so the decoder reads the header and content in
    // one pass.
    int rc = any_encode(mem, any, nullptr, ctx);
    if (rc != 1) {
        KESTA_ASN1_ENCODE_ERR(ctx, KESTA_ASN1_TYPE_ANY);
    } else if (kesta_stream_ctrl(mem, KESTA_CTRL_RESET, nullptr, 0) != 1) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_STREAM_REWIND);
        rc = 0;
    } else {
        rc = kesta_asn1_decode(mem, type, value, nullptr, ctx);
        if (rc != 1) {
            *value = nullptr;
            KESTA_ASN1_DECODE_ERR(ctx, type);
        } else {
            rc = finish_conversion(mem, type, value, ctx);
        }
    }
    kesta_stream_free(mem);
    return rc;
}

// Decodes the content as if the ANY's identifier were an implicit tag for type, passing the
// record's primitive bit and content_length.
KESTA_EXPORT int kesta_asn1_any_contenttoobject(kesta_asn1_any *any, kesta_asn1_type type,
                                                void **value, kesta_err_ctx *ctx)
{
    if (!any || !value) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_ARG_MISSING);
        return 0;
    }
    *value = nullptr;
    kesta_stream *content = rewound_content(any, ctx);
    if (!content) return 0;
    int rc = kesta_asn1_decode_content(content, type, value, any->primitive, any->content_length, nullptr, ctx);
    if (rc != 1) {
        *value = nullptr;
        KESTA_ASN1_DECODE_ERR(ctx, type);
        return rc;
    }
    return finish_conversion(content, type, value, ctx);
}

// Round trip through a memory stream: the type's encoding is read back as an owning ANY with its
// own copy of the octets. Errors are not reported, because both calls get a null context.
KESTA_EXPORT kesta_asn1_any *kesta_asn1_objecttoany(kesta_asn1_type type, void *value)
{
    if (!value) return nullptr;
    kesta_stream *mem = kesta_stream_new_mem(1024);
    if (!mem) return nullptr;
    kesta_asn1_any *any = nullptr;
    if (kesta_asn1_encode(mem, type, value, nullptr, nullptr) != 1 ||
        kesta_stream_ctrl(mem, KESTA_CTRL_RESET, nullptr, 0) != 1 ||
        any_decode(mem, reinterpret_cast<void **>(&any), nullptr, nullptr) != 1)
        any = nullptr;
    kesta_stream_free(mem);
    return any;
}

KESTA_EXPORT int kesta_asn1_any_read(kesta_stream *stream, kesta_stream *content, kesta_asn1_any **any,
                                     int32_t *read, kesta_err_ctx *ctx)
{
    // Same as kesta_asn1_decode_any_ex: content goes to the caller's stream.
    return read_any(stream, content, any, read, ctx);
}

KESTA_EXPORT int kesta_asn1_decode_any_ex(kesta_stream *stream, kesta_stream *content,
                                          kesta_asn1_any **any, int32_t *read, kesta_err_ctx *ctx)
{
    // Same as kesta_asn1_any_read.
    return read_any(stream, content, any, read, ctx);
}

KESTA_EXPORT int kesta_asn1_decode_rawtlv(kesta_stream *stream, unsigned char **bytes,
                                          int32_t *length, kesta_err_ctx *ctx)
{
    if (!stream || !bytes || !length) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_ARG_MISSING);
        return 0;
    }
    // The whole TLV, nested indefinite content included, is returned in one buffer that the caller
    // then owns.
    int rc = read_raw(stream, nullptr, bytes, length, nullptr, ctx);
    if (rc != 1) KESTA_ASN1_DECODE_ERR(ctx, KESTA_ASN1_TYPE_ANY);
    return rc;
}

}  // extern "C"
