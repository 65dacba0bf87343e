// Copies of ASN.1 values into the forms the certificate objects hand out,
// and the string conversions shared by names, general names and policies.
#include <cstring>

#include "cert_internal.h"

namespace kesta::cert {

bool same_algorithms(kesta_x509algoid *inner, kesta_x509algoid *outer)
{
    kesta_data_blob *a = der_of(KESTA_ASN1_TYPE_X509ALGOID, inner);
    kesta_data_blob *b = der_of(KESTA_ASN1_TYPE_X509ALGOID, outer);
    bool same = a && b && a->length == b->length && std::memcmp(a->data, b->data, size_t(a->length)) == 0;
    kesta_data_blob_free(a);
    kesta_data_blob_free(b);
    return same;
}

kesta_data_blob *bitstring_octets(kesta_asn1_bitstring *bits)
{
    int32_t n = kesta_asn1_bitstring_getlength(bits);
    if (n < 0) return nullptr;
    if (n == 0) return kesta_data_blob_new(nullptr, 0);
    auto *bytes = static_cast<unsigned char *>(KESTA_MALLOC(size_t(n)));
    if (!bytes) return nullptr;
    kesta_data_blob *blob = kesta_asn1_bitstring_getall(bits, bytes) == 1 ? kesta_data_blob_new(bytes, n) : nullptr;
    kesta_free(bytes);
    return blob;
}

char *dup_text(const char *text) { return text ? KESTA_STRDUP(text) : nullptr; }

char *oid_text(const kesta_asn1_oid *oid) { return dup_text(kesta_asn1_oid_getstring(oid)); }

kesta_biginteger *integer_value(const kesta_asn1_integer *value)
{
    return value ? kesta_asn1_integer_getbigintger(value) : nullptr;
}

kesta_time *time_value(const kesta_asn1_time *value) { return value ? kesta_asn1_time_getutctime(value) : nullptr; }

kesta_bitset *bits_value(kesta_asn1_bitstring *value) { return value ? kesta_asn1_bitstring_getbitset(value) : nullptr; }

kesta_data_blob *der_of(kesta_asn1_type type, void *value) { return value ? kesta_asn1_mem_encode(type, value) : nullptr; }

bool decode_exact(const unsigned char *bytes, int32_t length, kesta_asn1_type type, void **value)
{
    *value = nullptr;
    if (!bytes || length <= 0) return false;
    if (kesta_asn1_mem_decode(bytes, length, type, value) == length) return true;
    kesta_asn1_value_free(type, *value);
    *value = nullptr;
    return false;
}

kesta_data_blob *string_octets(kesta_asn1_string *value, kesta_err_ctx *ctx)
{
    if (!value) {
        KESTA_CERT_ERR(ctx, KESTA_ERR_ARG_MISSING);
        return nullptr;
    }
    if (kesta_asn1_string_getlength(value) < 0) {
        KESTA_CERT_ERR(ctx, KESTA_CERT_ERR_LENGTH);
        return nullptr;
    }
    kesta_data_blob *blob = kesta_asn1_octetstring_getblob(value);
    if (!blob) KESTA_CERT_ERR(ctx, KESTA_CERT_ERR_STRING_DATA);
    return blob;
}

bool all_ascii(const unsigned char *bytes, int32_t length)
{
    for (int32_t i = 0; i < length; ++i)
        if (bytes[i] >= 0x80) return false;
    return true;
}

bool printable_only(const unsigned char *bytes, int32_t length)
{
    for (int32_t i = 0; i < length; ++i) {
        unsigned char c = bytes[i];
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  (c != 0 && std::strchr(" '()+,-./:=?", c) != nullptr);
        if (!ok) return false;
    }
    return true;
}

namespace {

kesta_ustring *ascii_or_mbs(const kesta_data_blob *b, bool ascii)
{
    const char *text = reinterpret_cast<const char *>(b->data);
    return ascii ? kesta_ustring_newascii(text, b->length) : kesta_ustring_newmbs(nullptr, text, b->length);
}

} // namespace

kesta_ustring *string_text(uint32_t tag, kesta_asn1_string *string, bool display_text)
{
    kesta_data_blob *b = string_octets(string, nullptr);
    if (!b) return nullptr;
    const char *text = reinterpret_cast<const char *>(b->data);
    kesta_ustring *out = nullptr;
    switch (tag) {
    case 12: // UTF8String
        out = kesta_ustring_newutf8(text, b->length);
        break;
    case 30: // BMPString
        out = kesta_ustring_newbmp(b->data, b->length);
        break;
    case 19: // PrintableString
        if (!display_text) {
            out = ascii_or_mbs(b, printable_only(b->data, b->length));
        }
        break;
    case 20: // TeletexString
        if (!display_text) {
            out = kesta_ustring_newmbs(nullptr, text, b->length);
        }
        break;
    case 28: // UniversalString
        if (!display_text) {
            out = kesta_ustring_newutf32be(b->data, b->length);
        }
        break;
    case 22: // IA5String
    case 26: // VisibleString
        if (display_text) {
            out = ascii_or_mbs(b, all_ascii(b->data, b->length));
        }
        break;
    default: break;
    }
    kesta_data_blob_free(b);
    return out;
}

} // namespace kesta::cert

extern "C" KESTA_EXPORT char *kesta_cert_strdup(const char *text) { return kesta::cert::dup_text(text); }
