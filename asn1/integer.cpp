// INTEGER (type 2) and ENUMERATED (type 7): the content octets as read or
// minimal, with a big integer made from them.
#include "codec.h"

namespace {

// Holds INTEGER and ENUMERATED values as one block: a record followed by its two's-complement
// content octets. Values built from a 32-bit number, from signed or unsigned octets or from a big
// integer lose their redundant leading octets. Decoding keeps the octets as read and only flags
// them when they are not minimal. Both ops tables use the same free, length, encode and decode
// functions. Values are read back as a 32-bit number, as raw octets or as a big integer.
const char kModule[] = "KESTA_ASN1_Integer";

// Whether octets[0] adds nothing to the value of octets[0..1].
bool redundant(const unsigned char *octets)
{
    // Needs at least two octets, so callers check count > 1 first. For example, in 00 7F the 00 is
    // redundant, while in 00 80 it is needed because 80 alone is -128; in FF 80 the FF is
    // redundant.
    return (octets[0] == 0x00 && octets[1] < 0x80) || (octets[0] == 0xFF && octets[1] >= 0x80);
}

// A value with room for count octets after the record (wiped with it when
// freed: private-key numbers are INTEGERs too).
kesta_asn1_integer *make_room(int32_t count)
{
    // Refuses counts below 1 and any size whose sum with the record would wrap around size_t.
    if (count < 1 || size_t(count) > SIZE_MAX - sizeof(kesta_asn1_integer)) return nullptr;
    auto *v = static_cast<kesta_asn1_integer *>(
        kesta_malloc(sizeof(kesta_asn1_integer) + size_t(count), __FILE__, __LINE__));
    if (!v) return nullptr;
    // The octets sit just past the record in the same allocation, so a single free releases both.
    v->octets = reinterpret_cast<unsigned char *>(v + 1);
    v->length = count;
    return v;
}

// A value holding a copy of count octets, kept as they are.
kesta_asn1_integer *make(const unsigned char *octets, int32_t count)
{
    kesta_asn1_integer *v = make_room(count);
    if (v) std::memcpy(v->octets, octets, size_t(count));
    return v;
}

// A value from two's-complement octets without their redundant leading octets.
kesta_asn1_integer *make_minimal(const unsigned char *octets, int32_t count)
{
    // The loop stops at one octet, so zero stays as a single 00 and -1 as a single FF.
    while (count > 1 && redundant(octets)) {
        ++octets;
        --count;
    }
    return make(octets, count);
}

// One free is enough because make_room put the octets inside the value's own block.
void integer_free(void *value) { kesta_free(value); }

int32_t integer_content_length(void *value)
{
    return kesta_asn1_integer_getlength(static_cast<kesta_asn1_integer *>(value));
}

int integer_encode_content(kesta_stream *stream, void *value, int32_t content_length, int32_t *written,
                           kesta_err_ctx *ctx)
{
    auto *v = static_cast<kesta_asn1_integer *>(value);
    // A null value is passed on with null octets and a length of zero.
    return kesta::asn1::write_primitive_content(stream, v, v ? v->octets : nullptr, v ? v->length : 0,
                                                content_length, written, kModule, ctx);
}

int integer_decode_content(kesta_stream *stream, void **value, int primitive, int32_t content_length,
                           int32_t *read, kesta_err_ctx *ctx)
{
    if (!kesta::asn1::begin_decode(stream, value, read, kModule, ctx) ||
        !kesta::asn1::check_primitive(primitive, content_length, 1, INT32_MAX, kModule, ctx))
        return 0;
    kesta_asn1_integer *v = nullptr;
    // Short contents are read straight into a value sized in advance; longer ones go through
    // read_octets first.
    if (content_length <= kesta::asn1::kDirectRead) {
        // The octets go straight into the value.
        v = make_room(content_length);
        if (!v) {
            KESTA_ASN1_ERR(ctx, KESTA_ERR_MALLOC);
            return 0;
        }
        if (!kesta_stream_readn(stream, v->octets, content_length)) {
            integer_free(v);
            return 0;
        }
    } else {
        // A length this large is believed only as the octets arrive.
        unsigned char *octets = nullptr;
        int rc = kesta::asn1::read_octets(stream, content_length, &octets, ctx);
        // Any result other than 1 from read_octets is passed back unchanged.
        if (rc != 1) return rc;
        v = make(octets, content_length);
        // The temporary buffer is freed whether or not make succeeded.
        kesta_free(octets);
        if (!v) {
            KESTA_ASN1_ERR(ctx, KESTA_ERR_MALLOC);
            return 0;
        }
    }
    // Not DER, but the value is still clear: note it and go on.
    if (content_length > 1 && redundant(v->octets)) KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_BAD_INTEGER);
    *value = v;
    kesta::asn1::set_count(read, content_length);
    return 1;
}

kesta_asn1_integer *from_number(int32_t number)
{
    unsigned char octets[4];
    auto u = static_cast<uint32_t>(number);
    // Fills the octets big-endian. For example, 300 gives 00 00 01 2C, which make_minimal trims to
    // 01 2C, and -1 gives FF FF FF FF, trimmed to FF.
    for (int i = 3; i >= 0; --i, u >>= 8) octets[i] = static_cast<unsigned char>(u);
    return make_minimal(octets, 4);
}

// The value as a 32-bit number; -2^31 is out of range (its magnitude does not fit).
int to_number(const kesta_asn1_integer *v, int32_t *number)
{
    if (!v || !number || v->length < 1) return 0;
    const unsigned char *octets = v->octets;
    int32_t count = v->length;
    while (count > 1 && redundant(octets)) {
        ++octets;
        --count;
    }
    // After trimming, more than four octets cannot fit in 32 bits.
    if (count > 4) return 0;
    // The first octet is sign-extended and the rest are added unsigned. For example, FF 38 gives
    // -1*256 + 0x38 = -200.
    int64_t n = static_cast<int8_t>(octets[0]);
    for (int32_t i = 1; i < count; ++i) n = n * 256 + octets[i];
    if (n < -int64_t(INT32_MAX) || n > INT32_MAX) return 0;
    *number = static_cast<int32_t>(n);
    return 1;
}

}  // namespace

// The nullptr slots leave those operations unset for both types.
KESTA_ASN1_DEFINE_OPS(INTEGER) = {integer_free, integer_content_length, nullptr, integer_encode_content,
                                  integer_decode_content, nullptr, nullptr, nullptr};
KESTA_ASN1_DEFINE_OPS(ENUM) = {integer_free, integer_content_length, nullptr, integer_encode_content,
                               integer_decode_content, nullptr, nullptr, nullptr};

extern "C" {

KESTA_EXPORT kesta_asn1_integer *kesta_asn1_integer_value(int32_t number) { return from_number(number); }

KESTA_EXPORT kesta_asn1_integer *kesta_asn1_enum_value(int32_t number) { return from_number(number); }

KESTA_EXPORT kesta_asn1_integer *kesta_asn1_integer_new(const unsigned char *octets, int32_t count)
{
    if (!octets || count < 1) return nullptr;
    return make_minimal(octets, count);
}

KESTA_EXPORT kesta_asn1_integer *kesta_asn1_unsigned_integer_new(const unsigned char *octets, int32_t count)
{
    if (!octets || count <= 0) return nullptr;
    // A top bit set would read as negative, so a 00 octet is put in front: 80 becomes 00 80, which
    // is 128. A count of INT32_MAX is refused because count + 1 would overflow.
    if (octets[0] >= 0x80) {
        if (count == INT32_MAX) return nullptr;
        auto *padded = static_cast<unsigned char *>(kesta_malloc(size_t(count) + 1, __FILE__, __LINE__));
        if (!padded) return nullptr;
        padded[0] = 0;
        std::memcpy(padded + 1, octets, size_t(count));
        kesta_asn1_integer *v = make(padded, count + 1);
        kesta_free(padded);
        return v;
    }
    // Only 00 octets are trimmed, and one is kept when the next octet has its top bit set: 00 00
    // 80 becomes 00 80.
    while (count > 1 && octets[0] == 0 && octets[1] < 0x80) {
        ++octets;
        --count;
    }
    return make(octets, count);
}

KESTA_EXPORT kesta_asn1_integer *kesta_asn1_integer_newbigint(const kesta_biginteger *number)
{
    if (!number) return nullptr;
    unsigned char *bytes = nullptr;
    int32_t length = 0;
    if (!kesta_biginteger_getdata(number, &bytes, &length)) return nullptr;
    // Zero-length data from the big integer gives a null value.
    kesta_asn1_integer *v = length > 0 ? make_minimal(bytes, length) : nullptr;
    kesta_free(bytes);
    return v;
}

KESTA_EXPORT int32_t kesta_asn1_integer_getlength(const kesta_asn1_integer *value)
{
    // A null value gives KESTA_ASN1_LENGTH_ERROR instead of a length.
    return value ? value->length : KESTA_ASN1_LENGTH_ERROR;
}

KESTA_EXPORT int kesta_asn1_integer_get(const kesta_asn1_integer *value, unsigned char *buffer)
{
    if (!value || !buffer) return 0;
    // No buffer size is passed, so the buffer must hold getlength octets.
    std::memcpy(buffer, value->octets, size_t(value->length));
    return 1;
}

KESTA_EXPORT int kesta_asn1_integer_getlong(const kesta_asn1_integer *value, int32_t *number)
{
    return to_number(value, number);
}

KESTA_EXPORT int kesta_asn1_enum_getlong(const kesta_asn1_integer *value, int32_t *number)
{
    return to_number(value, number);
}

KESTA_EXPORT kesta_biginteger *kesta_asn1_integer_getbigintger(const kesta_asn1_integer *value)
{
    return value ? kesta_biginteger_newdata(value->octets, value->length) : nullptr;
}

KESTA_EXPORT int kesta_asn1_integer_equals(const kesta_asn1_integer *a, const kesta_asn1_integer *b)
{
    // Two nulls are equal, and a null never equals a non-null value.
    if (!a || !b) return !a && !b;
    // Compares octet by octet, so a decoded, non-minimal 00 01 is not equal to 01 even though both
    // are the number 1.
    return a->length == b->length && std::memcmp(a->octets, b->octets, size_t(a->length)) == 0;
}

KESTA_EXPORT int kesta_asn1_integer_encodecmp(const kesta_asn1_integer *a, const kesta_asn1_integer *b)
{
    if (!a || !b) return !a && !b ? 0 : (!a ? -1 : 1);
    // Orders by length first, then by unsigned octets, so the order follows the encoding, not the
    // number. For example, FF (-1) sorts after 01.
    if (a->length != b->length) return a->length < b->length ? -1 : 1;
    int c = std::memcmp(a->octets, b->octets, size_t(a->length));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // extern "C"
