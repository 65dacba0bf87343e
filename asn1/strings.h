// Records of BIT STRING, the string types (OCTET STRING and the character
// strings) and the time types, and the byte helpers they share. For the
// modules that look inside these values (incremental decoders, JSON).
#pragma once

#include "codec.h"

// OCTET STRING and every character string (types 4, 8-19).
struct kesta_asn1_octetstring {
    kesta_stream *bytes;  // the octets
    int32_t owns;         // 1: freeing the value frees the stream
    int32_t held;         // -1, or a decoded value's count of octets kept right
                          // after the record; its stream is made on first use
};

// BIT STRING (type 3). Begins like a string value, so the byte accessors
// serve both.
struct kesta_asn1_bitstring {
    kesta_stream *bytes;  // the octets after the unused-bits octet
    int32_t unused;       // unused low-order bits of the last octet, 0-7
    int32_t owns;
};

// Time, UTCTime and GeneralizedTime (types 20-22).
struct kesta_asn1_time {
    int32_t tag;          // 23 UTCTime, 24 GeneralizedTime
    char *text;           // the content octets, NUL-terminated
    int32_t length;       // of text
    kesta_time *time;     // UTC, or local for a GeneralizedTime without a zone;
                          // NULL in a decoded value: its text is parsed when asked
};

namespace kesta::asn1::strings {

// Largest piece moved between streams at once.
constexpr int32_t kPiece = 8192;

// Size of a value's stream: the byte count, -1 when the stream cannot tell
// it, -2 when the query fails.
int32_t stream_size(kesta_stream *s);

// Reads up to kPiece octets, as many as the stream gives before it runs
// dry: short reads of a filter or pipe do not make short pieces.
int read_piece(kesta_stream *s, unsigned char *piece, int32_t *got);

// Result of read_header when an end-of-contents marker stood where a value
// could (its two octets were read).
constexpr int kEndOfContents = 2;

struct Header {
    int primitive = 1;
    int32_t tag = 0;
    int32_t length = 0;   // -1 indefinite
    int32_t size = 0;     // identifier and length octets read
};

// Reads the identifier and length of a universal value whose tag is
// tag_a or tag_b (else mismatch_code is pushed). With eoc_allowed an
// end-of-contents marker gives kEndOfContents (its second octet must be 00,
// else 0x102E9). Entries under module.
int read_header(kesta_stream *in, Header *h, int32_t tag_a, int32_t tag_b, bool eoc_allowed,
                int32_t mismatch_code, const char *module, kesta_err_ctx *ctx);

// A whole value of its own coding: read_header (no end-of-contents allowed),
// then content(header, value, &n) reads the content into *value. The read
// count is the sum; the out value is NULL unless the call succeeds
// (release frees a value read in vain).
template <typename Content>
int read_value(kesta_stream *in, void **value, int32_t *read, int32_t tag_a, int32_t tag_b, int32_t mismatch_code,
               kesta_asn1_free_fn release, const char *module, kesta_err_ctx *ctx, Content content)
{
    if (!begin_decode(in, value, read, module, ctx)) return 0;
    Header h;
    int rc = read_header(in, &h, tag_a, tag_b, false, mismatch_code, module, ctx);
    if (rc != 1) return rc;
    int32_t n = 0;
    rc = content(h, value, &n);
    if (rc != 1) return rc;
    if (!add_count(&h.size, n)) {
        release(*value);
        *value = nullptr;
        put_error(ctx, module, __LINE__, KESTA_ASN1_ERR_LENGTH_TOO_LARGE);
        return 0;
    }
    set_count(read, h.size);
    return 1;
}

// Identifier (universal, tag; primitive unless length is -1), length
// octets and content(out, value, length): the whole value. A failing
// identifier write pushes identifier_code (0: nothing), length octets 0x102E6.
int write_tlv(kesta_stream *out, int32_t tag, int32_t length, int32_t identifier_code,
              kesta_asn1_encode_content_fn content, void *value, int32_t *written, const char *module,
              kesta_err_ctx *ctx);

// One primitive segment of a string value (universal tag): identifier,
// length, the lead octet when given (BIT STRING's unused-bit count), then n
// octets of piece; *total grows by all of it. Entries under module.
int write_segment(kesta_stream *out, int32_t tag, const unsigned char *lead, const unsigned char *piece, int32_t n,
                  int32_t *total, const char *module, kesta_err_ctx *ctx);

// Copies n octets from in to out in pieces; the stream's result on failure.
int copy_octets(kesta_stream *in, kesta_stream *out, int32_t n);

// Writes all of a value's bytes (from their start) to out; the count written
// must be n (else 0x10004 under module).
int write_all(kesta_stream *out, kesta_stream *bytes, int32_t n, const char *module,
              kesta_err_ctx *ctx);

// The getters that BIT STRING and the string types share.
int getall(kesta_stream *bytes, unsigned char *buffer);
int get(kesta_stream *bytes, int mode, unsigned char *buffer, int32_t size, int32_t *count,
        const char *module, kesta_err_ctx *ctx);
int getobject(kesta_stream *bytes, int32_t type, void **value, const char *module,
              kesta_err_ctx *ctx);

}  // namespace kesta::asn1::strings
