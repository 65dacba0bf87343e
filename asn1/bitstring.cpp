// BIT STRING (type 3): the octets after the unused-bits octet, in a stream,
// and the unused-bit count. Reading accepts BER (primitive, constructed,
// nested segments); writing is one primitive encoding unless the stream
// cannot tell its size, which selects indefinite-length segments.
#include <algorithm>
#include <vector>

#include "strings.h"

using kesta::asn1::set_count;
namespace strings = kesta::asn1::strings;

namespace {

const char kModule[] = "KESTA_ASN1_BitString";

constexpr int32_t kTagBitString = 3;
using strings::kEndOfContents;

kesta_asn1_bitstring *make(kesta_stream *bytes, int32_t unused, int32_t owns)
{
    auto *v = static_cast<kesta_asn1_bitstring *>(KESTA_MALLOC(sizeof(kesta_asn1_bitstring)));
    if (!v) return nullptr;
    v->bytes = bytes;
    v->unused = unused;
    v->owns = owns;
    return v;
}

// A value owning a new memory stream with count octets.
kesta_asn1_bitstring *make_owned(int32_t unused, const unsigned char *bytes, int32_t count, int32_t capacity)
{
    kesta_stream *s = kesta_stream_new_mem(capacity);
    if (!s) return nullptr;
    kesta_asn1_bitstring *v = count > 0 && !kesta_stream_writen(s, bytes, count) ? nullptr : make(s, unused, 1);
    if (!v) kesta_stream_free(s);
    return v;
}

void bitstring_free(void *value)
{
    auto *v = static_cast<kesta_asn1_bitstring *>(value);
    if (!v) return;
    if (v->owns) kesta_stream_free(v->bytes);
    kesta_free(v);
}

int32_t bitstring_content_length(void *value)
{
    auto *v = static_cast<kesta_asn1_bitstring *>(value);
    if (!v) return KESTA_ASN1_LENGTH_ERROR;
    int32_t n = strings::stream_size(v->bytes);
    if (n < 0 || n == INT32_MAX) return n < 0 ? n : KESTA_ASN1_LENGTH_INDEFINITE;
    return n + 1;
}

// One primitive segment: 03, length, the unused count, the piece.
int write_segment(kesta_stream *out, int32_t unused, const unsigned char *piece, int32_t n, int32_t *total,
                  kesta_err_ctx *ctx)
{
    const auto octet = static_cast<unsigned char>(unused);
    return strings::write_segment(out, kTagBitString, &octet, piece, n, total, kModule, ctx);
}

// Constructed content of a value of unknown size: every piece but the last
// as a segment with unused 0, the last (possibly empty) with the value's
// unused count, then 00 00. One piece is held back to know which is last.
int write_segments(kesta_stream *out, const kesta_asn1_bitstring *v, int32_t *written, kesta_err_ctx *ctx)
{
    long reset = kesta_stream_ctrl(v->bytes, KESTA_CTRL_RESET, nullptr, 0);
    if (reset != 1) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_STREAM_REWIND);
        return int(reset);
    }
    std::vector<unsigned char> held(static_cast<size_t>(strings::kPiece)), next(static_cast<size_t>(strings::kPiece));
    int32_t held_n = 0, total = 0;
    int rc = 1, read_rc = 1;
    for (;;) {
        int32_t got = 0;
        read_rc = strings::read_piece(v->bytes, next.data(), &got);
        if (read_rc != 1 || got == 0) break;
        if (held_n > 0) rc = write_segment(out, 0, held.data(), held_n, &total, ctx);
        if (rc != 1) break;
        held.swap(next);
        held_n = got;
    }
    if (rc == 1 && kesta_stream_ctrl(v->bytes, KESTA_CTRL_EOF, nullptr, 0) != 1) rc = read_rc != 1 ? read_rc : 0;
    if (rc == 1) rc = write_segment(out, v->unused, held.data(), held_n, &total, ctx);
    if (rc == 1) rc = kesta::asn1::write_eoc(out, &total, kModule, ctx);
    kesta_cleanse(held.data(), held.size());
    kesta_cleanse(next.data(), next.size());
    if (rc == 1) set_count(written, total);
    return rc;
}

int bitstring_encode_content(kesta_stream *out, void *value, int32_t content_length, int32_t *written,
                             kesta_err_ctx *ctx)
{
    set_count(written, 0);
    auto *v = static_cast<kesta_asn1_bitstring *>(value);
    if (!out || !v) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_ARG_MISSING);
        return 0;
    }
    if (content_length == KESTA_ASN1_LENGTH_INDEFINITE) return write_segments(out, v, written, ctx);
    if (content_length <= 0) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_ARG_RANGE);
        return 0;
    }
    // The octets go out as stored: decoded padding bits stay as received.
    const auto octet = static_cast<unsigned char>(v->unused);
    int rc = kesta_stream_writen(out, &octet, 1);
    if (rc == 1) rc = strings::write_all(out, v->bytes, content_length - 1, kModule, ctx);
    if (rc == 1) set_count(written, content_length);
    return rc;
}

int bitstring_encode(kesta_stream *out, void *value, int32_t *written, kesta_err_ctx *ctx)
{
    set_count(written, 0);
    if (!out || !value) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_ARG_MISSING);
        return 0;
    }
    int32_t length = bitstring_content_length(value);
    if (length < KESTA_ASN1_LENGTH_INDEFINITE) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_BAD_LENGTH);
        return 0;
    }
    return strings::write_tlv(out, kTagBitString, length, 0, bitstring_encode_content, value, written, kModule, ctx);
}

// The content after a header that was read, appended to out; *unused is the
// count of the string's last octet. Segments are read through read_segment,
// which raises the nesting depth.
int content_into(kesta_stream *in, kesta_stream *out, int primitive, int32_t length, int32_t *unused,
                 int32_t *read, kesta_err_ctx *ctx);

// Reads one BIT STRING, or an end-of-contents marker (result kEndOfContents),
// at a level its caller counted.
int read_tlv(kesta_stream *in, kesta_stream *out, int32_t *unused, int32_t *read, kesta_err_ctx *ctx)
{
    set_count(read, 0);
    strings::Header h;
    int rc = strings::read_header(in, &h, kTagBitString, kTagBitString, true, KESTA_ASN1_ERR_INCORRECT_ITEM, kModule,
                                  ctx);
    if (rc != 1) {
        if (rc == kEndOfContents) set_count(read, h.size);
        return rc;
    }
    int32_t total = h.size;
    rc = kesta::asn1::tally(&total, 0, kModule, __LINE__, ctx, [&](int32_t *n) {
        return content_into(in, out, h.primitive, h.length, unused, n, ctx);
    });
    if (rc == 1) set_count(read, total);
    return rc;
}

// read_tlv one level deeper: a segment, or a whole value read by no generic entry.
int read_segment(kesta_stream *in, kesta_stream *out, int32_t *unused, int32_t *read, kesta_err_ctx *ctx)
{
    kesta::asn1::DepthGuard depth;
    if (!depth.ok()) {
        set_count(read, 0);
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_TOO_DEEP);
        return 0;
    }
    return read_tlv(in, out, unused, read, ctx);
}

int primitive_into(kesta_stream *in, kesta_stream *out, int32_t length, int32_t *unused, kesta_err_ctx *ctx)
{
    if (length == 0) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_BAD_LENGTH);
        return 0;
    }
    unsigned char first = 0;
    if (!kesta_stream_readn(in, &first, 1)) return 0;
    if (first > 7 || (length == 1 && first != 0)) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_BAD_UNUSED_BITS);
        return 0;
    }
    *unused = first;
    return strings::copy_octets(in, out, length - 1);
}

// Segments up to the definite length: every one but the last has unused 0.
int definite_into(kesta_stream *in, kesta_stream *out, int32_t length, int32_t *unused, kesta_err_ctx *ctx)
{
    *unused = 0;
    for (int32_t total = 0; total < length;) {
        int32_t n = 0, last = 0;
        int rc = read_segment(in, out, &last, &n, ctx);
        if (rc != 1) return rc == kEndOfContents ? 0 : rc;
        if (!kesta::asn1::add_count(&total, n) || total > length) {
            KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_BAD_LENGTH);
            return 0;
        }
        if (total < length && last != 0) {
            KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_BAD_UNUSED_BITS);
            return 0;
        }
        *unused = last;
    }
    return 1;
}

// Segments up to 00 00; *read includes the marker.
int indefinite_into(kesta_stream *in, kesta_stream *out, int32_t *unused, int32_t *read, kesta_err_ctx *ctx)
{
    *unused = 0;
    int32_t total = 0;
    bool first = true;
    for (;;) {
        int32_t n = 0, last = 0;
        int rc = read_segment(in, out, &last, &n, ctx);
        if (rc == kEndOfContents) {
            if (!kesta::asn1::add_count(&total, n)) break;
            *read = total;
            return 1;
        }
        if (rc != 1) return rc;
        if (!first && *unused != 0) {  // only the last segment may leave bits unused
            KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_BAD_UNUSED_BITS);
            return 0;
        }
        first = false;
        *unused = last;
        if (!kesta::asn1::add_count(&total, n)) break;
    }
    KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_INCORRECT_LENGTH);
    return 0;
}

int content_into(kesta_stream *in, kesta_stream *out, int primitive, int32_t length, int32_t *unused,
                 int32_t *read, kesta_err_ctx *ctx)
{
    set_count(read, 0);
    *unused = 0;
    if (length == KESTA_ASN1_LENGTH_INDEFINITE && primitive) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_NEED_DEFINITE);
        return 0;
    }
    if (length < KESTA_ASN1_LENGTH_INDEFINITE) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_BAD_LENGTH);
        return 0;
    }
    int rc = 0;
    if (length == KESTA_ASN1_LENGTH_INDEFINITE) {
        int32_t n = 0;
        rc = indefinite_into(in, out, unused, &n, ctx);
        if (rc != 1) {
            KESTA_ASN1_DECODE_ERR(ctx, KESTA_ASN1_TYPE_BITSTRING);
            return rc;
        }
        set_count(read, n);
        return 1;
    }
    rc = primitive ? primitive_into(in, out, length, unused, ctx) : definite_into(in, out, length, unused, ctx);
    if (rc == 1) set_count(read, length);
    return rc;
}

// A whole value rather than a content: one that takes a nesting level of its
// own (the exported reader), or one whose level the generic entry counted.
constexpr int kWhole = -1;
constexpr int kWholeCounted = -2;

// The readers of whole values (primitive < 0) and of contents: the octets go
// to out, which the value refers to; owns says whether it is the value's.
int decode_into(kesta_stream *in, kesta_stream *out, int32_t owns, kesta_asn1_bitstring **value, int primitive,
                int32_t length, int32_t *read, kesta_err_ctx *ctx)
{
    set_count(read, 0);
    if (value) *value = nullptr;
    if (!in || !out || !value) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_ARG_MISSING);
        return 0;
    }
    kesta_asn1_bitstring *v = make(out, 0, owns);
    if (!v) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_MALLOC);
        return 0;
    }
    int rc = primitive == kWholeCounted ? read_tlv(in, out, &v->unused, read, ctx)
             : primitive == kWhole      ? read_segment(in, out, &v->unused, read, ctx)
                                        : content_into(in, out, primitive, length, &v->unused, read, ctx);
    if (rc != 1) {
        kesta_free(v);
        set_count(read, 0);
        return rc == kEndOfContents ? 0 : rc;
    }
    *value = v;
    return 1;
}

int bitstring_decode_content(kesta_stream *in, void **value, int primitive, int32_t length, int32_t *read,
                             kesta_err_ctx *ctx)
{
    if (!kesta::asn1::begin_decode(in, value, read, kModule, ctx)) return 0;
    kesta_stream *mem = kesta::asn1::new_mem(kesta::asn1::kFittedStream, kModule, ctx);
    if (!mem) return 0;
    int rc = decode_into(in, mem, 1, reinterpret_cast<kesta_asn1_bitstring **>(value), primitive != 0, length,
                         read, ctx);
    if (rc != 1) kesta_stream_free(mem);
    return rc;
}

int bitstring_decode(kesta_stream *in, void **value, int32_t *read, kesta_err_ctx *ctx)
{
    if (!kesta::asn1::begin_decode(in, value, read, kModule, ctx)) return 0;
    kesta_stream *mem = kesta::asn1::new_mem(kesta::asn1::kFittedStream, kModule, ctx);
    if (!mem) return 0;
    int rc =
        decode_into(in, mem, 1, reinterpret_cast<kesta_asn1_bitstring **>(value), kWholeCounted, 0, read, ctx);
    if (rc != 1) kesta_stream_free(mem);
    return rc;
}

}  // namespace

KESTA_ASN1_DEFINE_OPS(BITSTRING) = {bitstring_free,           bitstring_content_length, nullptr,
                                    bitstring_encode_content, bitstring_decode_content, bitstring_encode,
                                    bitstring_decode,         nullptr};

extern "C" {

KESTA_EXPORT kesta_asn1_bitstring *kesta_asn1_bitstring_new(int32_t unused, const unsigned char *bytes,
                                                            int32_t count)
{
    if (count < 0 || uint32_t(unused) > 7 || (count > 0 && !bytes) || (unused > 0 && count == 0)) return nullptr;
    std::vector<unsigned char> copy(bytes, bytes + count);
    if (count > 0) copy.back() &= static_cast<unsigned char>(0xFF << unused);  // unused bits are zero
    kesta_asn1_bitstring *v = make_owned(unused, copy.data(), count, count);
    kesta_cleanse(copy.data(), copy.size());
    return v;
}

KESTA_EXPORT kesta_asn1_bitstring *kesta_asn1_bitstring_newbits(const int32_t *bits, int32_t count)
{
    if (count < 0) return nullptr;
    if (!bits || count == 0) return make_owned(0, nullptr, 0, 8);
    int32_t high = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (bits[i] < 0) return nullptr;
        high = std::max(high, bits[i]);
    }
    std::vector<unsigned char> octets(size_t(high / 8 + 1));
    for (int32_t i = 0; i < count; ++i) octets[size_t(bits[i] / 8)] |= static_cast<unsigned char>(0x80 >> (bits[i] % 8));
    return make_owned(7 - high % 8, octets.data(), int32_t(octets.size()), int32_t(octets.size()));
}

KESTA_EXPORT kesta_asn1_bitstring *kesta_asn1_bitstring_newbitset(const kesta_bitset *set)
{
    if (!set) return nullptr;
    int32_t unused = 0;
    kesta_data_blob *data = kesta_bitset_getdata(set, &unused);
    if (!data) return nullptr;
    kesta_asn1_bitstring *v = kesta_asn1_bitstring_new(unused, data->data, data->length);
    kesta_data_blob_free(data);
    return v;
}

KESTA_EXPORT int32_t kesta_asn1_bitstring_getlength(const kesta_asn1_bitstring *value)
{
    return value ? strings::stream_size(value->bytes) : KESTA_ASN1_LENGTH_ERROR;
}

KESTA_EXPORT int kesta_asn1_bitstring_getunusedbits(const kesta_asn1_bitstring *value, int32_t *unused)
{
    if (!value || !unused) return 0;
    *unused = value->unused;
    return 1;
}

KESTA_EXPORT int kesta_asn1_bitstring_getall(kesta_asn1_bitstring *value, unsigned char *buffer)
{
    return value ? strings::getall(value->bytes, buffer) : 0;
}

KESTA_EXPORT int kesta_asn1_bitstring_get(kesta_asn1_bitstring *value, int mode, unsigned char *buffer,
                                          int32_t size, int32_t *count, kesta_err_ctx *ctx)
{
    return strings::get(value ? value->bytes : nullptr, mode, buffer, size, count, kModule, ctx);
}

KESTA_EXPORT int kesta_asn1_bitstring_getbit(kesta_asn1_bitstring *value, int32_t n)
{
    int32_t bytes = kesta_asn1_bitstring_getlength(value);
    if (bytes < 0 || n < 0 || int64_t(n) >= int64_t(bytes) * 8 - value->unused) return 0;
    unsigned char octet = 0;
    int32_t offset = n / 8;
    if (kesta_stream_ctrl(value->bytes, KESTA_CTRL_SEEK, &offset, nullptr) != 1 ||
        kesta_stream_readn(value->bytes, &octet, 1) != 1)
        return 0;
    return (octet & (0x80 >> (n % 8))) != 0;
}

KESTA_EXPORT kesta_bitset *kesta_asn1_bitstring_getbitset(kesta_asn1_bitstring *value)
{
    int32_t n = kesta_asn1_bitstring_getlength(value);
    if (n < 0) return nullptr;
    if (n == 0) return value->unused == 0 ? kesta_bitset_empty() : nullptr;
    std::vector<unsigned char> scratch(static_cast<size_t>(n));
    kesta_bitset *set = nullptr;
    if (strings::getall(value->bytes, scratch.data()) == 1) set = kesta_bitset_new(value->unused, scratch.data(), n);
    kesta_cleanse(scratch.data(), scratch.size());
    return set;
}

KESTA_EXPORT int kesta_asn1_bitstring_getobject(kesta_asn1_bitstring *value, kesta_asn1_type type, void **out,
                                                kesta_err_ctx *ctx)
{
    return strings::getobject(value ? value->bytes : nullptr, type, out, kModule, ctx);
}

KESTA_EXPORT int kesta_asn1_decode_bitstring_ex(kesta_stream *in, kesta_stream *out, kesta_asn1_bitstring **value,
                                                int32_t *read, kesta_err_ctx *ctx)
{
    return decode_into(in, out, 0, value, kWhole, 0, read, ctx);
}

KESTA_EXPORT int kesta_asn1_decode_bitstring_content_ex(kesta_stream *in, kesta_stream *out,
                                                        kesta_asn1_bitstring **value, int primitive,
                                                        int32_t length, int32_t *read, kesta_err_ctx *ctx)
{
    return decode_into(in, out, 0, value, primitive != 0, length, read, ctx);
}

}  // extern "C"
