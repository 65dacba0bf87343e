// OBJECT IDENTIFIER (type 6) and RELATIVE-OID (type 90): content octets and
// the dotted text by which the system names algorithms, attributes and
// extensions.
#include "codec.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace {

const char kModule[] = "KESTA_ASN1_Oid";

// Upper bound for a parsed arc; from_text treats an arc equal to this value as out of range, so
// every accepted arc is below UINT64_MAX.
constexpr uint64_t kMax = UINT64_MAX;
// Caps the decimal digits of one arc in from_text, leading zeros included; the overflow test alone
// would let an arc with many leading zeros through.
constexpr size_t kMaxArcDigits = 30;

// The identifiers that certificates and CRLs repeat in every entry, name and
// signature are decoded into shared read-only records: no allocation, and
// free ignores them (a CRL of n entries with reason codes holds one record
// instead of n).
struct KnownOid {
    // Sixteen octets are enough for every dotted text in kKnown; known() writes past nothing only
    // because those entries stay short.
    unsigned char content[16] = {};
    int32_t length = 0;
    const char *text = nullptr;
};

// Appends one subidentifier in base 128, most significant group first, setting the high bit on
// every octet but the last; for example 113549 gives groups 6, 119, 13 and so the octets 0x86 0xF7
// 0x0D.
constexpr void put_arc(KnownOid &k, uint64_t arc)
{
    unsigned char digits[10] = {};
    int n = 0;
    // The do-while emits one zero octet for an arc of 0, so every subidentifier takes at least one
    // octet.
    do {
        digits[n++] = static_cast<unsigned char>(arc & 0x7F);
        arc >>= 7;
    } while (arc);
    while (n > 1) k.content[k.length++] = static_cast<unsigned char>(digits[--n] | 0x80);
    k.content[k.length++] = digits[0];
}

// The content octets of a dotted text (well-formed, absolute).
constexpr KnownOid known(const char *text)
{
    // Runs at compile time; the text must contain only digits and dots with at least two arcs,
    // since nothing here checks it.
    KnownOid k;
    k.text = text;
    uint64_t arcs[16] = {};
    int n = 0;
    for (const char *p = text;; ++p) {
        if (*p == '.' || *p == '\0') {
            // Each dot or the terminator closes one arc, so n ends as the arc count; arcs holds at
            // most 16.
            ++n;
            if (*p == '\0') break;
        } else {
            arcs[n] = arcs[n] * 10 + uint64_t(*p - '0');
        }
    }
    put_arc(k, arcs[0] * 40 + arcs[1]);
    for (int i = 2; i < n; ++i) put_arc(k, arcs[i]);
    return k;
}

// The order here does not matter: shared() scans the whole table and compares the content octets.
constexpr KnownOid kKnown[] = {
    // certificate and CRL extensions
    known("2.5.29.14"), known("2.5.29.15"), known("2.5.29.17"), known("2.5.29.18"), known("2.5.29.19"),
    known("2.5.29.20"), known("2.5.29.21"), known("2.5.29.24"), known("2.5.29.27"), known("2.5.29.28"),
    known("2.5.29.29"), known("2.5.29.31"), known("2.5.29.32"), known("2.5.29.35"), known("2.5.29.37"),
    known("1.3.6.1.5.5.7.1.1"), known("1.3.6.1.4.1.11129.2.4.2"),
    // name attributes
    known("2.5.4.3"), known("2.5.4.5"), known("2.5.4.6"), known("2.5.4.7"), known("2.5.4.8"), known("2.5.4.10"),
    known("2.5.4.11"), known("1.2.840.113549.1.9.1"),
    // keys and signatures
    known("1.2.840.113549.1.1.1"), known("1.2.840.113549.1.1.11"), known("1.2.840.113549.1.1.12"),
    known("1.2.840.10045.2.1"), known("1.2.840.10045.3.1.7"), known("1.3.132.0.34"), known("1.2.840.10045.4.3.2"),
    known("1.2.840.10045.4.3.3"), known("1.2.156.10197.1.301"), known("1.2.156.10197.1.501"),
    // key purposes and access methods
    known("1.3.6.1.5.5.7.3.1"), known("1.3.6.1.5.5.7.3.2"), known("1.3.6.1.5.5.7.48.1"),
    known("1.3.6.1.5.5.7.48.2"),
};

// Wraps each KnownOid as an ordinary kesta_asn1_oid so decoders can hand it out; the const_casts
// only satisfy the record's non-const fields, and nothing may write through them.
constexpr std::array<kesta_asn1_oid, std::size(kKnown)> shared_records()
{
    std::array<kesta_asn1_oid, std::size(kKnown)> r{};
    for (size_t i = 0; i < r.size(); ++i)
        r[i] = kesta_asn1_oid{const_cast<unsigned char *>(kKnown[i].content), kKnown[i].length,
                              const_cast<char *>(kKnown[i].text)};
    return r;
}

constexpr std::array<kesta_asn1_oid, std::size(kKnown)> kShared = shared_records();

// A record counts as shared when its address falls inside kShared; oid_free relies on this to skip
// records it never allocated.
bool is_shared(const kesta_asn1_oid *oid)
{
    auto p = reinterpret_cast<uintptr_t>(oid);
    return p >= reinterpret_cast<uintptr_t>(kShared.data()) &&
           p < reinterpret_cast<uintptr_t>(kShared.data() + kShared.size());
}

// The shared record holding exactly these content octets, or NULL.
kesta_asn1_oid *shared(const unsigned char *content, int32_t length)
{
    // A linear scan over a few dozen entries, comparing length first, then the exact octets.
    for (const kesta_asn1_oid &s : kShared)
        if (s.length == length && std::memcmp(s.content, content, size_t(length)) == 0)
            return const_cast<kesta_asn1_oid *>(&s);
    return nullptr;
}

// One block: the record, the content octets, the text (both point into it).
kesta_asn1_oid *make(const unsigned char *content, int32_t length, const std::string &text)
{
    // Rejects empty content and keeps each size under half of SIZE_MAX, so the sum passed to
    // kesta_malloc cannot wrap.
    if (length < 1 || text.size() > SIZE_MAX / 2 || size_t(length) > SIZE_MAX / 2) return nullptr;
    auto *oid = static_cast<kesta_asn1_oid *>(
        kesta_malloc(sizeof(kesta_asn1_oid) + size_t(length) + text.size() + 1, __FILE__, __LINE__));
    if (!oid) return nullptr;
    oid->length = length;
    // The content octets sit right after the record and the NUL-terminated text right after them,
    // so a single kesta_free releases all three.
    oid->content = reinterpret_cast<unsigned char *>(oid + 1);
    oid->text = reinterpret_cast<char *>(oid->content + length);
    std::memcpy(oid->content, content, size_t(length));
    std::memcpy(oid->text, text.c_str(), text.size() + 1);
    return oid;
}

void put_base128(std::vector<unsigned char> &out, uint64_t subid)
{
    unsigned char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<unsigned char>(subid & 0x7F);
        subid >>= 7;
    } while (subid);
    while (n > 1) out.push_back(static_cast<unsigned char>(digits[--n] | 0x80));
    out.push_back(digits[0]);
}

// Dotted (or blank-separated) text to a value; NULL for a text that breaks a rule.
kesta_asn1_oid *from_text(const char *text, bool relative)
{
    if (!text) return nullptr;
    size_t size = std::strlen(text);
    // An absolute text needs at least two arcs and a separator, so "1.2" is the shortest; a
    // relative one may be a single digit.
    if (size < (relative ? 1u : 3u) || size > INT32_MAX) return nullptr;
    // A trailing separator is refused here; a leading or doubled one is caught below as an empty
    // arc.
    if (text[size - 1] < '0' || text[size - 1] > '9') return nullptr;
    try {
        std::vector<uint64_t> arcs;
        uint64_t value = 0;
        size_t digits = 0;
        // The loop also visits the terminating NUL so that the last arc is closed like the others.
        for (size_t i = 0; i <= size; ++i) {
            char c = text[i];
            if (c >= '0' && c <= '9') {
                unsigned d = unsigned(c - '0');
                // The test runs before the multiply, so value * 10 + d never wraps.
                if (++digits > kMaxArcDigits || value > (kMax - d) / 10) return nullptr;
                value = value * 10 + d;
                continue;
            }
            if (c != '.' && c != ' ' && c != '\0') return nullptr;
            if (digits == 0 || value == kMax) return nullptr;  // an empty arc, or an arc out of range
            arcs.push_back(value);
            value = 0;
            digits = 0;
        }
        std::vector<unsigned char> content;
        size_t first = 0;
        if (!relative) {
            // The first arc must be 0, 1 or 2, and under 0 or 1 the second must be below 40, so
            // the combined subidentifier decodes back to the same pair; "2.999" is allowed and
            // gives 1079, encoded 0x88 0x37.
            if (arcs.size() < 2 || arcs[0] > 2) return nullptr;
            if (arcs[0] < 2 && arcs[1] > 39) return nullptr;
            // Keeps arcs[0] * 40 + arcs[1] within 64 bits.
            if (arcs[1] > kMax - arcs[0] * 40) return nullptr;
            put_base128(content, arcs[0] * 40 + arcs[1]);
            first = 2;
        }
        for (size_t i = first; i < arcs.size(); ++i) put_base128(content, arcs[i]);
        if (content.size() > INT32_MAX) return nullptr;
        // The stored text is the input with blanks turned into dots, so "1 2 3" is kept as
        // "1.2.3".
        std::string dotted(text, size);
        for (char &c : dotted)
            if (c == ' ') c = '.';
        return make(content.data(), int32_t(content.size()), dotted);
    } catch (...) {
        return nullptr;
    }
}

// The dotted text of content octets; false for content that is no sequence
// of whole, minimally encoded subidentifiers of at most 64 bits.
bool to_text(const unsigned char *content, int32_t length, bool relative, std::string *text)
{
    bool first = true;
    int32_t i = 0;
    while (i < length) {
        // 0x80 opening a subidentifier is a zero base-128 digit with more to follow, which is not
        // the minimal form.
        if (content[i] == 0x80) return false;  // a subidentifier with a leading zero digit
        uint64_t value = 0;
        for (;;) {
            if (i == length) return false;  // the last subidentifier never ends
            // Checked before the shift: a value below 2^57 still fits in 64 bits after seven more
            // bits are added.
            if (value >= (uint64_t(1) << 57)) return false;
            unsigned char octet = content[i++];
            value = (value << 7) | (octet & 0x7F);
            if (!(octet & 0x80)) break;
        }
        // Only an absolute identifier splits its first subidentifier; 85 becomes "2.5" and 45
        // becomes "1.5", while any value of 80 or more goes to arc 2.
        if (first && !relative) {
            if (value < 40)
                *text += "0." + std::to_string(value);
            else if (value < 80)
                *text += "1." + std::to_string(value - 40);
            else
                *text += "2." + std::to_string(value - 80);
        } else {
            if (!first) *text += '.';
            *text += std::to_string(value);
        }
        first = false;
    }
    return true;
}

void oid_free(void *value)
{
    auto *oid = static_cast<kesta_asn1_oid *>(value);
    // Shared records live in static storage and are never released.
    if (!oid || is_shared(oid)) return;
    kesta_free(oid);
}

int32_t oid_content_length(void *value)
{
    auto *oid = static_cast<kesta_asn1_oid *>(value);
    return oid ? oid->length : KESTA_ASN1_LENGTH_ERROR;
}

int oid_encode_content(kesta_stream *stream, void *value, int32_t content_length, int32_t *written,
                       kesta_err_ctx *ctx)
{
    auto *oid = static_cast<kesta_asn1_oid *>(value);
    return kesta::asn1::write_primitive_content(stream, oid, oid ? oid->content : nullptr,
                                                oid ? oid->length : 0, content_length, written, kModule, ctx);
}

int decode_content(kesta_stream *stream, void **value, int primitive, int32_t content_length,
                   int32_t *read, kesta_err_ctx *ctx, bool relative)
{
    if (!kesta::asn1::begin_decode(stream, value, read, kModule, ctx) ||
        !kesta::asn1::check_primitive(primitive, content_length, 1, INT32_MAX, kModule, ctx))
        return 0;
    // Almost every identifier is short enough for the stack.
    unsigned char small[64];
    unsigned char *content = small;
    int rc = content_length <= int32_t(sizeof small) ? kesta_stream_readn(stream, small, content_length)
                                                     : kesta::asn1::read_octets(stream, content_length, &content, ctx);
    if (rc != 1) return rc;
    // Only absolute identifiers are looked up; a relative one is always given its own block, even
    // when its octets match a shared entry.
    kesta_asn1_oid *oid = relative ? nullptr : shared(content, content_length);
    if (oid) {
        // A shared hit needs no text, so a heap buffer from read_octets is released at once.
        if (content != small) kesta_free(content);
        *value = oid;
        kesta::asn1::set_count(read, content_length);
        return 1;
    }
    bool well_formed = false;
    try {
        std::string text;
        well_formed = to_text(content, content_length, relative, &text);
        if (well_formed) oid = make(content, content_length, text);
    } catch (...) {
        // Marking the content as well formed, with oid still NULL, makes the code below report a
        // memory error instead of a format error.
        well_formed = true;  // memory, not the content, failed
    }
    if (content != small) kesta_free(content);
    if (!well_formed) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_OID_FORMAT);
        return 0;
    }
    // Also reached when make refuses the sizes or kesta_malloc fails.
    if (!oid) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_MALLOC);
        return 0;
    }
    *value = oid;
    kesta::asn1::set_count(read, content_length);
    return 1;
}

int oid_decode_content(kesta_stream *stream, void **value, int primitive, int32_t content_length,
                       int32_t *read, kesta_err_ctx *ctx)
{
    return decode_content(stream, value, primitive, content_length, read, ctx, false);
}

int relative_oid_decode_content(kesta_stream *stream, void **value, int primitive, int32_t content_length,
                                int32_t *read, kesta_err_ctx *ctx)
{
    return decode_content(stream, value, primitive, content_length, read, ctx, true);
}

}  // namespace

// The OID and RELATIVE-OID tables differ only in the decoder, which chooses whether the first
// subidentifier stands for two arcs.
KESTA_ASN1_DEFINE_OPS(OID) = {oid_free, oid_content_length, nullptr, oid_encode_content,
                              oid_decode_content, nullptr, nullptr, nullptr};
KESTA_ASN1_DEFINE_OPS(RELATIVE_OID) = {oid_free, oid_content_length, nullptr, oid_encode_content,
                                       relative_oid_decode_content, nullptr, nullptr, nullptr};

extern "C" {

KESTA_EXPORT kesta_asn1_oid *kesta_asn1_oid_new(const char *text) { return from_text(text, false); }

KESTA_EXPORT kesta_asn1_oid *kesta_asn1_relative_oid_new(const char *text) { return from_text(text, true); }

// The text belongs to the record: it lasts until oid_free releases that record, and for a shared
// record for the whole run.
KESTA_EXPORT const char *kesta_asn1_oid_getstring(const kesta_asn1_oid *oid) { return oid ? oid->text : nullptr; }

KESTA_EXPORT const char *kesta_asn1_relative_oid_getstring(const kesta_asn1_oid *oid)
{
    // Both kinds keep their dotted text in the same field, so the absolute getter serves relative
    // identifiers as well.
    return kesta_asn1_oid_getstring(oid);
}

}  // extern "C"
