// OCTET STRING (type 4) and the character strings (types 8-19): one byte
// container over a stream, whose tag comes from the type number the caller
// gives. Reading accepts BER (primitive, constructed, nested segments);
// writing is DER for known moderate sizes and indefinite-length segments
// otherwise. Also the byte helpers that BIT STRING shares.
#include <algorithm>
#include <cstring>

#include "strings.h"

using kesta::asn1::set_count;
namespace strings = kesta::asn1::strings;

namespace {

const char kModule[] = "KESTA_ASN1_OctetString";

constexpr int32_t kTagOctetString = 4;

kesta_asn1_octetstring *make(kesta_stream *bytes, int32_t owns)
{
    auto *v = static_cast<kesta_asn1_octetstring *>(KESTA_MALLOC(sizeof(kesta_asn1_octetstring)));
    if (!v) return nullptr;
    v->bytes = bytes;
    v->owns = owns;
    v->held = -1;
    return v;
}

const unsigned char *held_octets(const kesta_asn1_octetstring *v)
{
    return reinterpret_cast<const unsigned char *>(v + 1);
}

// A decoded primitive value of n octets that the input vouches for: the
// record and the octets in one block (wiped with it), read in place. Its
// stream, a read-only view of them, is made when something reads the value
// (most decoded strings are only written back or never looked at). NULL on
// failure, *rc then the result to give (0x10000 pushed when memory runs out;
// a short read pushes nothing).
kesta_asn1_octetstring *read_in_place(kesta_stream *in, int32_t n, int *rc, kesta_err_ctx *ctx)
{
    *rc = 0;
    auto *v = static_cast<kesta_asn1_octetstring *>(KESTA_MALLOC(sizeof(kesta_asn1_octetstring) + size_t(n)));
    if (!v) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_MALLOC);
        return nullptr;
    }
    auto *octets = reinterpret_cast<unsigned char *>(v + 1);
    if (n > 0 && (*rc = kesta_stream_readn(in, octets, n)) != 1) {
        kesta_free(v);
        return nullptr;
    }
    v->bytes = nullptr;
    v->owns = 1;
    v->held = n;
    *rc = 1;
    return v;
}

// The value's stream, made over held octets on first use; NULL for NULL or
// when memory runs out.
kesta_stream *bytes_of(kesta_asn1_octetstring *v)
{
    if (v && !v->bytes && v->held >= 0) v->bytes = kesta_stream_new_romem(held_octets(v), v->held, 0);
    return v ? v->bytes : nullptr;
}

// Every octet of the value into buffer: 1, or 0 for NULL arguments or a
// failed read. Octets held in place are copied without the stream, which
// has one position and is made on first use: threads that share a decoded
// value (a CRL, a certificate) read it at the same time.
int copy_all(kesta_asn1_octetstring *v, unsigned char *buffer)
{
    if (!v || !buffer) return 0;
    if (v->held < 0) return strings::getall(bytes_of(v), buffer);
    if (v->held > 0) std::memcpy(buffer, held_octets(v), size_t(v->held));
    return 1;
}

bool in_place(int primitive, int32_t length, kesta_stream *in)
{
    return primitive && length >= 0 && kesta::asn1::length_vouched(in, length);
}

kesta_asn1_octetstring *new_copy(const unsigned char *bytes, int32_t count)
{
    if (count < 0 || (count > 0 && !bytes)) return nullptr;
    kesta_stream *s = kesta_stream_new_mem(count);
    if (!s) return nullptr;
    kesta_asn1_octetstring *v = count > 0 && !kesta_stream_writen(s, bytes, count) ? nullptr : make(s, 1);
    if (!v) kesta_stream_free(s);
    return v;
}

void octetstring_free(void *value)
{
    auto *v = static_cast<kesta_asn1_octetstring *>(value);
    if (!v) return;
    if (v->owns) kesta_stream_free(v->bytes);
    kesta_free(v);
}

// The length rule: the byte count, or -1 when the size is unknown or a
// non-memory stream holds so much that it is better written in segments.
int32_t content_length_of(const kesta_asn1_octetstring *v)
{
    if (!v) return KESTA_ASN1_LENGTH_ERROR;
    if (!v->bytes && v->held >= 0) return v->held;
    int32_t n = strings::stream_size(v->bytes);
    if (n >= KESTA_ASN1_SEGMENT_THRESHOLD && kesta_stream_gettype(v->bytes) != KESTA_STREAM_TYPE_MEM)
        return KESTA_ASN1_LENGTH_INDEFINITE;
    return n;
}

int32_t octetstring_content_length(void *value)
{
    return content_length_of(static_cast<kesta_asn1_octetstring *>(value));
}

// Constructed content: the bytes in OCTET STRING segments, then 00 00. Only
// one piece is held at a time.
int write_segments(kesta_stream *out, kesta_stream *bytes, int32_t *written, kesta_err_ctx *ctx)
{
    if (kesta_stream_ctrl(bytes, KESTA_CTRL_RESET, nullptr, 0) != 1) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_STREAM_REWIND);
        return 0;
    }
    auto *piece = static_cast<unsigned char *>(KESTA_MALLOC(strings::kPiece));
    if (!piece) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_MALLOC);
        return 0;
    }
    int32_t total = 0;
    int rc = 1, read_rc = 1;
    for (;;) {
        int32_t got = 0;
        read_rc = strings::read_piece(bytes, piece, &got);
        if (read_rc != 1 || got == 0) break;
        rc = strings::write_segment(out, kTagOctetString, nullptr, piece, got, &total, kModule, ctx);
        if (rc != 1) break;
    }
    kesta_free(piece);
    if (rc != 1) return rc;
    if (kesta_stream_ctrl(bytes, KESTA_CTRL_EOF, nullptr, 0) != 1) return read_rc != 1 ? read_rc : 0;
    rc = kesta::asn1::write_eoc(out, &total, kModule, ctx);
    if (rc == 1) set_count(written, total);
    return rc;
}

int octetstring_encode_content(kesta_stream *out, void *value, int32_t content_length, int32_t *written,
                               kesta_err_ctx *ctx)
{
    set_count(written, 0);
    auto *v = static_cast<kesta_asn1_octetstring *>(value);
    if (!out || !v) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_ARG_MISSING);
        return 0;
    }
    if (content_length < -1) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_ARG_RANGE);
        return 0;
    }
    if (!v->bytes && v->held >= 0 && content_length >= 0) {  // held octets, written as they are
        if (content_length != v->held) {
            KESTA_ASN1_ERR(ctx, KESTA_ERR_LENGTH_MISMATCH);
            return 0;
        }
        if (!kesta_stream_writen(out, held_octets(v), v->held)) return 0;
        set_count(written, content_length);
        return 1;
    }
    kesta_stream *bytes = bytes_of(v);
    if (!bytes) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_MALLOC);
        return 0;
    }
    if (content_length == KESTA_ASN1_LENGTH_INDEFINITE) return write_segments(out, bytes, written, ctx);
    int rc = strings::write_all(out, bytes, content_length, kModule, ctx);
    if (rc == 1) set_count(written, content_length);
    return rc;
}

// Identifier (tag), length and content of types 4 and 9-19.
int encode_string(kesta_stream *out, int32_t tag, void *value, int32_t *written, kesta_err_ctx *ctx)
{
    set_count(written, 0);
    auto *v = static_cast<kesta_asn1_octetstring *>(value);
    if (!out || !v) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_ARG_MISSING);
        return 0;
    }
    const bool octets = tag == kTagOctetString;
    int32_t length = content_length_of(v);
    if (length < KESTA_ASN1_LENGTH_INDEFINITE) {
        KESTA_ASN1_ERR(ctx, octets ? KESTA_ASN1_ERR_BAD_LENGTH : KESTA_ASN1_ERR_CALC_LENGTH);
        return 0;
    }
    return strings::write_tlv(out, tag, length, octets ? 0 : KESTA_ASN1_ERR_ENCODE_IDENTIFIER,
                              octetstring_encode_content, v, written, kModule, ctx);
}

// The content after a header that was read, appended to out; the bytes go
// out as they arrive. Segments are read with read_segment, which raises the
// nesting depth, so hostile nesting ends at the library's limit.
int content_into(kesta_stream *in, kesta_stream *out, int primitive, int32_t length, int32_t *read,
                 kesta_err_ctx *ctx);

// Reads one OCTET STRING segment (or an end-of-contents marker).
int read_segment(kesta_stream *in, kesta_stream *out, int32_t *read, kesta_err_ctx *ctx)
{
    set_count(read, 0);
    kesta::asn1::DepthGuard depth;
    if (!depth.ok()) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_TOO_DEEP);
        return 0;
    }
    strings::Header h;
    int rc = strings::read_header(in, &h, kTagOctetString, kTagOctetString, true, KESTA_ASN1_ERR_INCORRECT_ITEM,
                                  kModule, ctx);
    if (rc != 1) {
        if (rc == strings::kEndOfContents) set_count(read, h.size);
        return rc;
    }
    int32_t total = h.size;
    rc = kesta::asn1::tally(&total, 0, kModule, __LINE__, ctx,
                            [&](int32_t *n) { return content_into(in, out, h.primitive, h.length, n, ctx); });
    if (rc == 1) set_count(read, total);
    return rc;
}

int content_into(kesta_stream *in, kesta_stream *out, int primitive, int32_t length, int32_t *read,
                 kesta_err_ctx *ctx)
{
    set_count(read, 0);
    if (length == KESTA_ASN1_LENGTH_INDEFINITE && primitive) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_NEED_DEFINITE);
        return 0;
    }
    if (length < KESTA_ASN1_LENGTH_INDEFINITE) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_BAD_LENGTH);
        return 0;
    }
    if (primitive) {
        int rc = strings::copy_octets(in, out, length);
        if (rc == 1) set_count(read, length);
        return rc;
    }
    const bool definite = length != KESTA_ASN1_LENGTH_INDEFINITE;
    int32_t total = 0;
    while (!definite || total < length) {
        int32_t n = 0;
        int rc = read_segment(in, out, &n, ctx);
        if (rc == strings::kEndOfContents && !definite) {  // the marker's two octets count
            if (!kesta::asn1::add_count(&total, n)) {
                KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_INCORRECT_LENGTH);
                return 0;
            }
            break;
        }
        if (rc != 1) {
            KESTA_ASN1_DECODE_ERR(ctx, KESTA_ASN1_TYPE_OCTETSTRING);
            return rc == strings::kEndOfContents ? 0 : rc;
        }
        if (!kesta::asn1::add_count(&total, n) || (definite && total > length)) {
            KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_BAD_LENGTH);
            return 0;
        }
    }
    set_count(read, total);
    return 1;
}

int octetstring_decode_content(kesta_stream *in, void **value, int primitive, int32_t length, int32_t *read,
                               kesta_err_ctx *ctx)
{
    if (!kesta::asn1::begin_decode(in, value, read, kModule, ctx)) return 0;
    kesta_asn1_octetstring *v = nullptr;
    int rc = 0;
    if (in_place(primitive, length, in)) {
        v = read_in_place(in, length, &rc, ctx);
        if (!v) return rc;
        *value = v;
        set_count(read, length);
        return 1;
    }
    kesta_stream *mem = kesta::asn1::new_mem(kesta::asn1::kFittedStream, kModule, ctx);
    if (!mem) return 0;
    rc = kesta_asn1_decode_octetstring_content_ex(in, mem, &v, primitive, length, read, ctx);
    if (rc != 1) {
        kesta_stream_free(mem);
        return rc;
    }
    v->owns = 1;
    *value = v;
    return 1;
}

int octetstring_encode(kesta_stream *out, void *value, int32_t *written, kesta_err_ctx *ctx)
{
    return encode_string(out, kTagOctetString, value, written, ctx);
}

// Type 4's decode once its header (size octets) is read: the value in place
// or in a growable stream of its own; 0x10219 pushed on failure, as the
// general reader kesta_asn1_decode_octetstring_ex does.
int decode_after_header(kesta_stream *in, int primitive, int32_t length, int32_t size, void **value, int32_t *read,
                        kesta_err_ctx *ctx)
{
    kesta_asn1_octetstring *v = nullptr;
    int32_t n = 0;
    int rc = 0;
    if (in_place(primitive, length, in)) {
        v = read_in_place(in, length, &rc, ctx);
        n = length;
    } else {
        kesta_stream *mem = kesta_stream_new_mem(kesta::asn1::kFittedStream);
        v = mem ? make(mem, 1) : nullptr;
        if (!v) {
            kesta_stream_free(mem);
            KESTA_ASN1_ERR(ctx, KESTA_ERR_MALLOC);
        } else {
            rc = content_into(in, mem, primitive, length, &n, ctx);
        }
    }
    if (rc == 1 && !kesta::asn1::add_count(&size, n)) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_INCORRECT_LENGTH);
        rc = 0;
    }
    if (rc != 1) {
        octetstring_free(v);
        KESTA_ASN1_DECODE_ERR(ctx, KESTA_ASN1_TYPE_OCTETSTRING);
        return rc;
    }
    *value = v;
    set_count(read, size);
    return 1;
}

int octetstring_decode(kesta_stream *in, void **value, int32_t *read, kesta_err_ctx *ctx)
{
    set_count(read, 0);
    if (!value) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_ARG_MISSING);
        return 0;
    }
    *value = nullptr;
    // No depth step of its own: the generic entry that called it counted
    // this string's level, and each segment inside counts one more.
    strings::Header h;
    int rc = strings::read_header(in, &h, kTagOctetString, kTagOctetString, true, KESTA_ASN1_ERR_INCORRECT_ITEM,
                                  kModule, ctx);
    if (rc != 1) {  // an end-of-contents marker included: no value stands there
        KESTA_ASN1_DECODE_ERR(ctx, KESTA_ASN1_TYPE_OCTETSTRING);
        return rc == strings::kEndOfContents ? 0 : rc;
    }
    return decode_after_header(in, h.primitive, h.length, h.size, value, read, ctx);
}

}  // namespace

// Type 4's decode continued after an identifier (universal, tag 4) that was
// already read: the same steps and entries as octetstring_decode.
int kesta::asn1::octetstring_decode_after_identifier(kesta_stream *in, const Identifier &id, void **value,
                                                      int32_t *read, kesta_err_ctx *ctx)
{
    set_count(read, 0);
    *value = nullptr;
    int32_t length = 0, size = id.size;  // the level was counted by the caller, as for octetstring_decode
    int rc = kesta::asn1::read_length(in, &length, &size, kModule, ctx);
    if (rc != 1) {
        KESTA_ASN1_DECODE_ERR(ctx, KESTA_ASN1_TYPE_OCTETSTRING);
        return rc;
    }
    return decode_after_header(in, id.primitive, length, size, value, read, ctx);
}

namespace {

}  // namespace

namespace {

// Types 9-19: the identifier must carry the type's universal tag, in either form.
int decode_string(kesta_stream *in, int32_t tag, void **value, int32_t *read, kesta_err_ctx *ctx)
{
    return strings::read_value(in, value, read, tag, tag, KESTA_ASN1_ERR_INCORRECT_ITEM, octetstring_free, kModule, ctx,
                               [&](const strings::Header &h, void **v, int32_t *n) {
                                   return octetstring_decode_content(in, v, h.primitive, h.length, n, ctx);
                               });
}

// One encoder and decoder per character string type, told apart by the tag.
template <int32_t Tag>
struct CharacterString {
    static int encode(kesta_stream *out, void *value, int32_t *written, kesta_err_ctx *ctx)
    {
        return encode_string(out, Tag, value, written, ctx);
    }
    static int decode(kesta_stream *in, void **value, int32_t *read, kesta_err_ctx *ctx)
    {
        return decode_string(in, Tag, value, read, ctx);
    }
    static constexpr kesta_asn1_type_ops ops{octetstring_free, octetstring_content_length, nullptr,
                                             octetstring_encode_content, octetstring_decode_content,
                                             encode, decode, nullptr};
};

}  // namespace

KESTA_ASN1_DEFINE_OPS(OCTETSTRING) = {octetstring_free,           octetstring_content_length, nullptr,
                                      octetstring_encode_content, octetstring_decode_content, octetstring_encode,
                                      octetstring_decode,         nullptr};
// Written and read only through the content operations, under a tag the
// enclosing structure gives.
KESTA_ASN1_DEFINE_OPS(STRING) = {octetstring_free,           octetstring_content_length, nullptr,
                                 octetstring_encode_content, octetstring_decode_content, nullptr,
                                 nullptr,                    nullptr};
KESTA_ASN1_DEFINE_OPS(UTF8STRING) = CharacterString<12>::ops;
KESTA_ASN1_DEFINE_OPS(NUMERICSTRING) = CharacterString<18>::ops;
KESTA_ASN1_DEFINE_OPS(PRINTABLESTRING) = CharacterString<19>::ops;
KESTA_ASN1_DEFINE_OPS(TELETEXSTRING) = CharacterString<20>::ops;
KESTA_ASN1_DEFINE_OPS(VIDEOTEXSTRING) = CharacterString<21>::ops;
KESTA_ASN1_DEFINE_OPS(IA5STRING) = CharacterString<22>::ops;
KESTA_ASN1_DEFINE_OPS(GRAPHICSTRING) = CharacterString<25>::ops;
KESTA_ASN1_DEFINE_OPS(VISIBLESTRING) = CharacterString<26>::ops;
KESTA_ASN1_DEFINE_OPS(GENERALSTRING) = CharacterString<27>::ops;
KESTA_ASN1_DEFINE_OPS(UNIVERSALSTRING) = CharacterString<28>::ops;
KESTA_ASN1_DEFINE_OPS(BMPSTRING) = CharacterString<30>::ops;

// ---------------------------------------------------------------------------
// Byte helpers shared with BIT STRING
// ---------------------------------------------------------------------------

namespace kesta::asn1::strings {

int write_segment(kesta_stream *out, int32_t tag, const unsigned char *lead, const unsigned char *piece, int32_t n,
                  int32_t *total, const char *module, kesta_err_ctx *ctx)
{
    int32_t size = n + (lead ? 1 : 0);
    int rc = write_header(out, KESTA_ASN1_CLASS_UNIVERSAL, 1, tag, size, total, module, ctx);
    if (rc == 1 && lead) rc = kesta_stream_writen(out, lead, 1);
    if (rc == 1 && n > 0) rc = kesta_stream_writen(out, piece, n);
    if (rc == 1 && !add_count(total, size)) {
        put_error(ctx, module, __LINE__, KESTA_ASN1_ERR_INCORRECT_LENGTH);
        rc = 0;
    }
    return rc;
}

int32_t stream_size(kesta_stream *s)
{
    if (!s) return KESTA_ASN1_LENGTH_ERROR;
    int32_t n = 0;
    long rc = kesta_stream_ctrl(s, KESTA_CTRL_GET_SIZE, &n, 0);
    if (rc == 1) return n;
    return rc == -2 ? KESTA_ASN1_LENGTH_INDEFINITE : KESTA_ASN1_LENGTH_ERROR;  // -2: no stream knows sizes
}

int write_tlv(kesta_stream *out, int32_t tag, int32_t length, int32_t identifier_code,
              kesta_asn1_encode_content_fn content, void *value, int32_t *written, const char *module,
              kesta_err_ctx *ctx)
{
    int32_t total = 0;
    int rc = tally(&total, identifier_code, module, __LINE__, ctx, [&](int32_t *n) {
        return kesta_asn1_encode_identifier(out, KESTA_ASN1_CLASS_UNIVERSAL, length != -1, tag, n, ctx);
    });
    if (rc == 1)
        rc = tally(&total, KESTA_ASN1_ERR_ENCODE_LENGTH, module, __LINE__, ctx,
                   [&](int32_t *n) { return kesta_asn1_encode_length(out, length, n, ctx); });
    if (rc == 1)
        rc = tally(&total, 0, module, __LINE__, ctx, [&](int32_t *n) { return content(out, value, length, n, ctx); });
    if (rc == 1) set_count(written, total);
    return rc;
}

int read_header(kesta_stream *in, Header *h, int32_t tag_a, int32_t tag_b, bool eoc_allowed, int32_t mismatch_code,
                const char *module, kesta_err_ctx *ctx)
{
    int cls = 0;
    int rc = tally(&h->size, KESTA_ASN1_ERR_DECODE_IDENTIFIER, module, __LINE__, ctx, [&](int32_t *n) {
        return kesta_asn1_decode_identifier(in, &cls, &h->primitive, &h->tag, n, ctx);
    });
    if (rc != 1) return rc;
    if (eoc_allowed && cls == KESTA_ASN1_CLASS_UNIVERSAL && h->primitive && h->tag == 0) {
        unsigned char second = 0;
        if (!kesta_stream_readn(in, &second, 1) || second != 0) {
            put_error(ctx, module, __LINE__, KESTA_ASN1_ERR_DECODE_EOC_OCTETS);
            return 0;
        }
        h->size = 2;
        return kEndOfContents;
    }
    if (cls != KESTA_ASN1_CLASS_UNIVERSAL || (h->tag != tag_a && h->tag != tag_b)) {
        put_error(ctx, module, __LINE__, mismatch_code);
        return 0;
    }
    return tally(&h->size, KESTA_ASN1_ERR_DECODE_LENGTH, module, __LINE__, ctx,
                 [&](int32_t *n) { return kesta_asn1_decode_length(in, &h->length, n, ctx); });
}

int read_piece(kesta_stream *s, unsigned char *piece, int32_t *got)
{
    *got = 0;
    while (*got < kPiece) {
        int32_t n = 0;
        int rc = kesta_stream_read(s, piece + *got, kPiece - *got, &n, nullptr);
        if (rc != 1) return rc;
        if (n == 0) break;
        *got += n;
    }
    return 1;
}

int copy_octets(kesta_stream *in, kesta_stream *out, int32_t n)
{
    unsigned char piece[kPiece];
    int rc = 1;
    for (int32_t left = n; left > 0 && rc == 1;) {
        int32_t step = std::min(left, kPiece);
        rc = kesta_stream_readn(in, piece, step) == 1 && kesta_stream_writen(out, piece, step) == 1;
        left -= step;
    }
    // Only the part of the piece that held octets needs wiping.
    kesta_cleanse(piece, size_t(std::min(n, kPiece)));
    return rc;
}

int write_all(kesta_stream *out, kesta_stream *bytes, int32_t n, const char *module, kesta_err_ctx *ctx)
{
    // A memory stream is copied whole wherever its position is; any other
    // stream from where it stands, so it is rewound first.
    if (kesta_stream_gettype(bytes) != KESTA_STREAM_TYPE_MEM &&
        kesta_stream_ctrl(bytes, KESTA_CTRL_RESET, nullptr, 0) != 1) {
        put_error(ctx, module, __LINE__, KESTA_ERR_STREAM_REWIND);
        return 0;
    }
    int32_t copied = 0;
    int rc = kesta_stream_writefromstream(out, bytes, &copied);
    if (rc != 1) return rc;
    if (copied != n) {
        put_error(ctx, module, __LINE__, KESTA_ERR_LENGTH_MISMATCH);
        return 0;
    }
    return 1;
}

int getall(kesta_stream *bytes, unsigned char *buffer)
{
    if (!bytes || !buffer) return 0;
    // Octets in memory are copied without the stream's one position: threads
    // that share a decoded value (a CRL, a certificate) read it at once.
    const unsigned char *held = nullptr;
    int32_t n = 0;
    if (kesta_stream_heldbytes(bytes, &held, &n) == 1) {
        if (n > 0) std::memcpy(buffer, held, size_t(n));
        return 1;
    }
    n = stream_size(bytes);
    if (n < 0 || kesta_stream_ctrl(bytes, KESTA_CTRL_RESET, nullptr, 0) != 1) return 0;
    return kesta_stream_readn(bytes, buffer, n) == 1 ? 1 : 0;
}

int get(kesta_stream *bytes, int mode, unsigned char *buffer, int32_t size, int32_t *count, const char *module,
        kesta_err_ctx *ctx)
{
    set_count(count, 0);
    if (!bytes || !buffer) {
        put_error(ctx, module, __LINE__, KESTA_ERR_ARG_MISSING);
        return 0;
    }
    if (size < 0) {
        put_error(ctx, module, __LINE__, KESTA_ERR_ARG_RANGE);
        return 0;
    }
    if (mode != 1 && mode != 2) {
        put_error(ctx, module, __LINE__, KESTA_ERR_STREAM_READ_MODE);
        return 0;
    }
    if (size == 0) return 1;
    if (mode == 1) {
        long rc = kesta_stream_ctrl(bytes, KESTA_CTRL_RESET, nullptr, 0);
        if (rc != 1) {
            put_error(ctx, module, __LINE__, KESTA_ERR_STREAM_REWIND);
            return int(rc);
        }
    }
    return kesta_stream_read(bytes, buffer, size, count, ctx);
}

int getobject(kesta_stream *bytes, int32_t type, void **value, const char *module, kesta_err_ctx *ctx)
{
    if (value) *value = nullptr;
    if (!bytes || !value) {
        put_error(ctx, module, __LINE__, KESTA_ERR_ARG_MISSING);
        return 0;
    }
    long rc = kesta_stream_ctrl(bytes, KESTA_CTRL_RESET, nullptr, 0);
    if (rc != 1) {
        put_error(ctx, module, __LINE__, KESTA_ERR_STREAM_REWIND);
        return int(rc);
    }
    void *v = nullptr;
    if (kesta_asn1_decode(bytes, type, &v, nullptr, ctx) != 1) {
        kesta_asn1_decode_puterr(ctx, type, module, __LINE__);
        return 0;
    }
    if (!stream_at_end(bytes)) {
        kesta_asn1_value_free(type, v);
        put_error(ctx, module, __LINE__, KESTA_ASN1_ERR_BYTES_LEFT);
        return 0;
    }
    *value = v;
    return 1;
}

}  // namespace kesta::asn1::strings

// ---------------------------------------------------------------------------
// Exports
// ---------------------------------------------------------------------------

extern "C" {

KESTA_EXPORT kesta_asn1_octetstring *kesta_asn1_octetstring_new(const unsigned char *bytes, int32_t count)
{
    return new_copy(count == 0 ? nullptr : bytes, count);
}

KESTA_EXPORT kesta_asn1_string *kesta_asn1_string_new(const unsigned char *bytes, int32_t count)
{
    return kesta_asn1_octetstring_new(bytes, count);
}

KESTA_EXPORT kesta_asn1_octetstring *kesta_asn1_octetstring_newstream(kesta_stream *stream)
{
    return stream ? make(stream, 0) : nullptr;
}

KESTA_EXPORT int32_t kesta_asn1_octetstring_getlength(const kesta_asn1_octetstring *value)
{
    return content_length_of(value);
}

KESTA_EXPORT int32_t kesta_asn1_string_getlength(const kesta_asn1_string *value)
{
    return content_length_of(value);
}

KESTA_EXPORT int kesta_asn1_octetstring_getall(kesta_asn1_octetstring *value, unsigned char *buffer)
{
    return copy_all(value, buffer);
}

KESTA_EXPORT int kesta_asn1_string_get(kesta_asn1_string *value, unsigned char *buffer)
{
    return kesta_asn1_octetstring_getall(value, buffer);
}

KESTA_EXPORT int kesta_asn1_octetstring_get(kesta_asn1_octetstring *value, int mode, unsigned char *buffer,
                                            int32_t size, int32_t *count, kesta_err_ctx *ctx)
{
    return strings::get(bytes_of(value), mode, buffer, size, count, kModule, ctx);
}

KESTA_EXPORT kesta_data_blob *kesta_asn1_octetstring_getblob(kesta_asn1_octetstring *value)
{
    int32_t n = content_length_of(value);
    if (n < 0) return nullptr;
    kesta_data_blob *blob = kesta_data_blob_new(nullptr, 0);
    if (!blob || n == 0) return blob;
    auto *data = static_cast<unsigned char *>(kesta_realloc(blob->data, size_t(n), __FILE__, __LINE__));
    if (!data) {
        kesta_data_blob_free(blob);
        return nullptr;
    }
    blob->data = data;
    blob->length = n;
    if (copy_all(value, data) != 1) {
        kesta_data_blob_free(blob);
        return nullptr;
    }
    return blob;
}

KESTA_EXPORT int kesta_asn1_octetstring_getobject(kesta_asn1_octetstring *value, kesta_asn1_type type,
                                                  void **out, kesta_err_ctx *ctx)
{
    return strings::getobject(bytes_of(value), type, out, kModule, ctx);
}

KESTA_EXPORT int kesta_asn1_decode_octetstring_ex(kesta_stream *in, kesta_stream *out,
                                                  kesta_asn1_octetstring **value, int32_t *read,
                                                  kesta_err_ctx *ctx)
{
    set_count(read, 0);
    if (value) *value = nullptr;
    if (!in || !out || !value) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_ARG_MISSING);
        KESTA_ASN1_DECODE_ERR(ctx, KESTA_ASN1_TYPE_OCTETSTRING);
        return 0;
    }
    kesta_asn1_octetstring *v = make(out, 0);
    if (!v) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_MALLOC);
        KESTA_ASN1_DECODE_ERR(ctx, KESTA_ASN1_TYPE_OCTETSTRING);
        return 0;
    }
    int32_t n = 0;
    int rc = read_segment(in, out, &n, ctx);
    if (rc != 1) {
        kesta_free(v);
        KESTA_ASN1_DECODE_ERR(ctx, KESTA_ASN1_TYPE_OCTETSTRING);
        return rc == strings::kEndOfContents ? 0 : rc;
    }
    *value = v;
    set_count(read, n);
    return 1;
}

KESTA_EXPORT int kesta_asn1_decode_octetstring_content_ex(kesta_stream *in, kesta_stream *out,
                                                          kesta_asn1_octetstring **value, int primitive,
                                                          int32_t length, int32_t *read, kesta_err_ctx *ctx)
{
    set_count(read, 0);
    if (value) *value = nullptr;
    if (!in || !out || !value) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_ARG_MISSING);
        return 0;
    }
    kesta_asn1_octetstring *v = make(out, 0);
    if (!v) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_MALLOC);
        return 0;
    }
    int32_t n = 0;
    int rc = content_into(in, out, primitive, length, &n, ctx);
    if (rc != 1) {
        kesta_free(v);
        return rc;
    }
    *value = v;
    set_count(read, n);
    return 1;
}

}  // extern "C"
