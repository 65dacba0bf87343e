// BOOLEAN (type 1): one word, 0xFF for TRUE and 0 for FALSE.
#include "codec.h"

namespace {

const char kModule[] = "KESTA_ASN1_Boolean";

kesta_asn1_boolean *make(int32_t word)
{
    auto *b = static_cast<kesta_asn1_boolean *>(kesta_malloc(sizeof(kesta_asn1_boolean), __FILE__, __LINE__));
    if (b) b->word = word;
    return b;
}

// The values DEFAULT members take when they are absent: shared, read-only,
// never freed (every record with an absent "critical" points here).
const kesta_asn1_boolean kSharedFalse{0};
const kesta_asn1_boolean kSharedTrue{0xFF};

void boolean_free(void *value)
{
    if (value != &kSharedFalse && value != &kSharedTrue) kesta_free(value);
}

int32_t boolean_content_length(void *value) { return value ? 1 : KESTA_ASN1_LENGTH_ERROR; }

int boolean_encode_content(kesta_stream *stream, void *value, int32_t content_length, int32_t *written,
                           kesta_err_ctx *ctx)
{
    auto *b = static_cast<kesta_asn1_boolean *>(value);
    unsigned char octet = b && b->word ? 0xFF : 0x00;
    return kesta::asn1::write_primitive_content(stream, b, &octet, 1, content_length, written, kModule, ctx);
}

int boolean_decode_content(kesta_stream *stream, void **value, int primitive, int32_t content_length,
                           int32_t *read, kesta_err_ctx *ctx)
{
    if (!kesta::asn1::begin_decode(stream, value, read, kModule, ctx) ||
        !kesta::asn1::check_primitive(primitive, content_length, 1, 1, kModule, ctx))
        return 0;
    unsigned char octet = 0;
    if (!kesta_stream_readn(stream, &octet, 1)) return 0;
    kesta_asn1_boolean *b = make(octet ? 0xFF : 0);
    if (!b) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_MALLOC);
        return 0;
    }
    *value = b;
    kesta::asn1::set_count(read, 1);
    return 1;
}

}  // namespace

namespace kesta::asn1 {

kesta_asn1_boolean *shared_boolean(bool value)
{
    return const_cast<kesta_asn1_boolean *>(value ? &kSharedTrue : &kSharedFalse);
}

}  // namespace kesta::asn1

KESTA_ASN1_DEFINE_OPS(BOOLEAN) = {boolean_free, boolean_content_length, nullptr, boolean_encode_content,
                                  boolean_decode_content, nullptr, nullptr, nullptr};

extern "C" {

KESTA_EXPORT kesta_asn1_boolean *kesta_asn1_boolean_true(void) { return make(0xFF); }

KESTA_EXPORT kesta_asn1_boolean *kesta_asn1_boolean_false(void) { return make(0); }

KESTA_EXPORT int kesta_asn1_boolean_istrue(const kesta_asn1_boolean *value)
{
    return value && value->word ? 1 : 0;
}

KESTA_EXPORT int kesta_asn1_boolean_getvalue(const kesta_asn1_boolean *value, int32_t *word)
{
    if (!value || !word) return 0;
    *word = value->word;
    return 1;
}

}  // extern "C"
