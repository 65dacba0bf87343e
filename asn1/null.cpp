// NULL (type 5): a value without storage, always 05 00.
#include "codec.h"

namespace {

const char kModule[] = "KESTA_ASN1_Null";

void null_free(void *) {}

int32_t null_content_length(void *) { return 0; }

int null_encode_content(kesta_stream *, void *, int32_t content_length, int32_t *written,
                        kesta_err_ctx *ctx)
{
    kesta::asn1::set_count(written, 0);
    if (content_length == 0) return 1;
    KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_BAD_LENGTH);
    return 0;
}

// The out value is never touched: a NULL has nothing to hand over.
int null_decode_content(kesta_stream *, void **, int primitive, int32_t content_length, int32_t *read,
                        kesta_err_ctx *ctx)
{
    kesta::asn1::set_count(read, 0);
    return kesta::asn1::check_primitive(primitive, content_length, 0, 0, kModule, ctx);
}

int null_encode(kesta_stream *stream, void *, int32_t *written, kesta_err_ctx *ctx)
{
    kesta::asn1::set_count(written, 0);
    static const unsigned char kNull[2] = {0x05, 0x00};
    if (!stream) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_ARG_MISSING);
        return 0;
    }
    if (!kesta_stream_writen(stream, kNull, 2)) return 0;
    kesta::asn1::set_count(written, 2);
    return 1;
}

// Reading needs nothing of its own: the generic TLV reader with tag 5.
// The reader empties the out value it is given; the caller's stays as it was.
int null_decode(kesta_stream *stream, void **, int32_t *read, kesta_err_ctx *ctx)
{
    void *none = nullptr;
    return kesta_asn1_decode_tlv(stream, null_decode_content, &none, KESTA_ASN1_CLASS_UNIVERSAL,
                                 KESTA_ASN1_FORM_PRIMITIVE, 5, read, ctx);
}

}  // namespace

KESTA_ASN1_DEFINE_OPS(NULL) = {null_free,           null_content_length, nullptr,     null_encode_content,
                               null_decode_content, null_encode,         null_decode, nullptr};
