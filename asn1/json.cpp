// JSON rendering of any encoded value and the DER encoding of such a
// rendering: every TLV becomes an object {"type": NAME, ...} whose value is
// readable where the universal tag allows it, and the hexadecimal text of
// its encoding ("hexencode") otherwise.
//
// The rendering shows values, not octets: BER input (indefinite lengths,
// constructed strings, a BOOLEAN of 01, non-minimal integers, time texts
// without seconds or with an offset, ...) is shown like its DER form, so
// encodejson(tojson(x)) gives the DER encoding of x. A "hexencode" fallback
// holds the value encoded again under its row's type number; only an "ANY"
// node keeps the octets as read.
//
// Both directions nest at most KESTA_ASN1_MAX_DEPTH nodes and report through
// their results alone (no error context).
#include "codec.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Owners of the utility library's objects, each released by its own function.
template <auto Release>
struct Releaser {
    // unique_ptr calls its deleter only for a non-null pointer, so Release is never reached with
    // NULL through these owners.
    template <typename T> void operator()(T *p) const { Release(p); }
};
using Json = std::unique_ptr<kesta_json, Releaser<kesta_json_free>>;
using Blob = std::unique_ptr<kesta_data_blob, Releaser<kesta_data_blob_free>>;
using Ustring = std::unique_ptr<kesta_ustring, Releaser<kesta_ustring_free>>;
using Time = std::unique_ptr<kesta_time, Releaser<kesta_time_free>>;
using Bitset = std::unique_ptr<kesta_bitset, Releaser<kesta_bitset_free>>;
// Owner for buffers the library hands out (converted strings, hex and Base64 results, detached
// stream memory), each released with kesta_free.
template <typename T>
using Owned = std::unique_ptr<T, Releaser<kesta_free>>;

// A decoded value together with its type number.
class Value {
public:
    // The type number must be the one v was decoded or made as, because the destructor frees v_ by
    // that number.
    explicit Value(int32_t type, void *v = nullptr) : type_(type), v_(v) {}
    ~Value() { kesta_asn1_value_free(type_, v_); }
    // Not copyable, so each decoded value is freed exactly once.
    Value(const Value &) = delete;
    Value &operator=(const Value &) = delete;
    // Handed to decode and convert calls as their output slot; whatever they store there becomes
    // owned by this Value.
    void **out() { return &v_; }
    void *get() const { return v_; }
    // Unchecked cast: the caller picks the T that matches the type number given at construction.
    template <typename T> T *as() const { return static_cast<T *>(v_); }

private:
    int32_t type_;
    void *v_;
};

// ---------------------------------------------------------------------------
// The vocabulary: one row per type name, read in both directions.
// ---------------------------------------------------------------------------

enum class Kind : uint8_t { Boolean, Integer, BitString, OctetString, Null, Oid, Text, Time, List, Tagged, Any };

// How a character string's octets become JSON text and back.
enum class Chars : uint8_t { None, Utf8, Numeric, Printable, Ia5, Visible, Universal, Bmp, Never };

struct Row {
    std::string_view name;
    int32_t tag;        // universal tag, -1 for none
    // TAGGEDTYPE's -1 is never used as a type, since write_node and render handle tagged values
    // before any row type is read.
    int32_t type;       // type number the TLV is decoded as and written with
    Kind kind;
    Chars chars;
    // row_by_tag skips these rows, so each universal tag renders under one name, while row_by_name
    // still accepts them; "SET" therefore writes tag 17 just as "SETOF" does.
    bool rendered;      // false: a name that is only read
};

// Among the rendered rows with a tag of 0 or more, each universal tag appears once, so row_by_tag
// has one answer per tag. SEQUENCE and SET are read as lists of ANY, so their elements of any type
// are kept. A universal tag with no row (7, 8, ...) is rendered as an "ANY" node.
constexpr Row kRows[] = {
    {"BOOLEAN", 1, KESTA_ASN1_TYPE_BOOLEAN, Kind::Boolean, Chars::None, true},
    {"INTEGER", 2, KESTA_ASN1_TYPE_INTEGER, Kind::Integer, Chars::None, true},
    {"BITSTRING", 3, KESTA_ASN1_TYPE_BITSTRING, Kind::BitString, Chars::None, true},
    {"OCTETSTRING", 4, KESTA_ASN1_TYPE_OCTETSTRING, Kind::OctetString, Chars::None, true},
    {"NULL", 5, KESTA_ASN1_TYPE_NULL, Kind::Null, Chars::None, true},
    {"OID", 6, KESTA_ASN1_TYPE_OID, Kind::Oid, Chars::None, true},
    {"ENUM", 10, KESTA_ASN1_TYPE_ENUM, Kind::Integer, Chars::None, true},
    {"UTF8STRING", 12, KESTA_ASN1_TYPE_UTF8STRING, Kind::Text, Chars::Utf8, true},
    {"SEQUENCE", 16, KESTA_ASN1_TYPE_SEQUENCEOF_ANY, Kind::List, Chars::None, true},
    {"SETOF", 17, KESTA_ASN1_TYPE_SETOF_ANY, Kind::List, Chars::None, true},
    {"NUMERICSTRING", 18, KESTA_ASN1_TYPE_NUMERICSTRING, Kind::Text, Chars::Numeric, true},
    {"PRINTABLESTRING", 19, KESTA_ASN1_TYPE_PRINTABLESTRING, Kind::Text, Chars::Printable, true},
    {"TELETEXSTRING", 20, KESTA_ASN1_TYPE_TELETEXSTRING, Kind::Text, Chars::Never, true},
    {"IA5STRING", 22, KESTA_ASN1_TYPE_IA5STRING, Kind::Text, Chars::Ia5, true},
    {"UTCTIME", 23, KESTA_ASN1_TYPE_UTCTIME, Kind::Time, Chars::None, true},
    {"GENTIME", 24, KESTA_ASN1_TYPE_GENTIME, Kind::Time, Chars::None, true},
    {"VISIBLESTRING", 26, KESTA_ASN1_TYPE_VISIBLESTRING, Kind::Text, Chars::Visible, true},
    {"UNIVERSALSTRING", 28, KESTA_ASN1_TYPE_UNIVERSALSTRING, Kind::Text, Chars::Universal, true},
    {"BMPSTRING", 30, KESTA_ASN1_TYPE_BMPSTRING, Kind::Text, Chars::Bmp, true},
    {"TAGGEDTYPE", -1, -1, Kind::Tagged, Chars::None, true},
    {"ANY", -1, KESTA_ASN1_TYPE_ANY, Kind::Any, Chars::None, true},
    {"SEQUENCEOF", 16, KESTA_ASN1_TYPE_SEQUENCEOF_ANY, Kind::List, Chars::None, false},
    {"SET", 17, KESTA_ASN1_TYPE_SETOF_ANY, Kind::List, Chars::None, false},
    {"T61STRING", 20, KESTA_ASN1_TYPE_TELETEXSTRING, Kind::Text, Chars::Never, false},
    {"ISO636STRING", 26, KESTA_ASN1_TYPE_VISIBLESTRING, Kind::Text, Chars::Visible, false},
};

// Linear search over rendered rows only; tag 16 always gives "SEQUENCE", never "SEQUENCEOF".
const Row *row_by_tag(int32_t tag)
{
    for (const Row &r : kRows)
        if (r.rendered && r.tag == tag) return &r;
    return nullptr;
}

// Exact, case-sensitive match that also finds the read-only names.
const Row *row_by_name(std::string_view name)
{
    for (const Row &r : kRows)
        if (r.name == name) return &r;
    return nullptr;
}

// Dereferenced without a check: relies on the "ANY" row being in kRows.
const Row &any_row() { return *row_by_name("ANY"); }

struct TagClass {
    std::string_view name;
    int bits;
    // UNIVERSAL is accepted as a "class" when writing but never shown, since only non-universal
    // TLVs reach render_tagged.
    bool rendered;
};

constexpr TagClass kClasses[] = {
    {"UNIVERSAL", KESTA_ASN1_CLASS_UNIVERSAL, false},
    {"APPLICATION", KESTA_ASN1_CLASS_APPLICATION, true},
    {"CONTEXT", KESTA_ASN1_CLASS_CONTEXT, true},
    {"PRIVATE", KESTA_ASN1_CLASS_PRIVATE, true},
};

// Octet sets of the restricted string types.
bool numeric_octet(unsigned char c) { return (c >= '0' && c <= '9') || c == ' '; }
bool printable_octet(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::strchr(" '()+,-./:=?", c) != nullptr;
}
// Any 7-bit octet, controls included.
bool ia5_octet(unsigned char c) { return c <= 0x7F; }
// Printable ASCII only: space through tilde, no controls and no DEL.
bool visible_octet(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

// NULL for the types whose octets are not checked one by one (UTF-8, Universal, BMP, Teletex,
// none); callers take NULL as "convert or refuse instead".
bool (*octet_rule(Chars chars))(unsigned char)
{
    switch (chars) {
    case Chars::Numeric: return numeric_octet;
    case Chars::Printable: return printable_octet;
    case Chars::Ia5: return ia5_octet;
    case Chars::Visible: return visible_octet;
    default: return nullptr;
    }
}

// An empty run passes, so empty restricted strings are accepted both ways.
bool all_octets(const unsigned char *p, size_t n, bool (*rule)(unsigned char))
{
    for (size_t i = 0; i < n; ++i)
        if (!rule(p[i])) return false;
    return true;
}

// Takes ownership of buffer on every path, so the library's allocation is freed whether or not it
// is copied. Succeeds only when rc is 1, buffer is non-null and length is non-negative; a length
// of 0 gives empty octets.
template <typename Out>
bool take(int rc, Out *buffer, int32_t length, Bytes *out)
{
    Owned<Out> hold(buffer);
    if (rc != 1 || !buffer || length < 0) return false;
    auto *p = reinterpret_cast<const unsigned char *>(buffer);
    out->assign(p, p + length);
    return true;
}

// The octets of a character string as UTF-8 text, when its type shows them so.
bool octets_to_text(Chars chars, const Bytes &octets, Bytes *text)
{
    static const unsigned char kNothing = 0;  // never hand NULL to the converters
    const auto *p = octets.empty() ? &kNothing : octets.data();
    auto n = int32_t(octets.size());
    // The restricted sets are all within ASCII, so octets that pass the rule are already valid
    // UTF-8 and are copied unchanged.
    if (auto rule = octet_rule(chars)) {
        if (!all_octets(p, octets.size(), rule)) return false;
        *text = octets;
        return true;
    }
    Ustring s;
    switch (chars) {
    case Chars::Utf8:
        // The converted string is made only to check the octets as UTF-8 and is dropped at once;
        // the shown text is the octets themselves.
        if (!Ustring(kesta_ustring_newutf8(reinterpret_cast<const char *>(p), n))) return false;
        *text = octets;
        return true;
    case Chars::Universal:
        s.reset(kesta_ustring_newutf32be(p, n));
        break;
    case Chars::Bmp:
        s.reset(kesta_ustring_newbmp(p, n));
        // BMP is two octets per character, so 6 octets must yield exactly 3 characters; any other
        // count sends the value to the "hexencode" fallback in render_leaf.
        if (s && kesta_ustring_getcharcount(s.get()) != n / 2) return false;
        break;
    default:
        // TeletexString (Never) and non-text kinds are never shown as text.
        return false;
    }
    if (!s) return false;
    char *utf8 = nullptr;
    int32_t length = 0;
    int rc = kesta_ustring_toutf8(s.get(), &utf8, &length);
    // take frees utf8 whether or not the conversion succeeded.
    return take(rc, utf8, length, text);
}

// The reverse: the octets of a character string from UTF-8 text.
bool text_to_octets(Chars chars, const char *text, int32_t n, Bytes *octets)
{
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    if (auto rule = octet_rule(chars)) {
        // The same octet rules as reading, so a text refused here is one that could not have been
        // rendered from these types.
        if (!all_octets(p, size_t(n), rule)) return false;
        octets->assign(p, p + n);
        return true;
    }
    // The JSON string's octets are taken as the UTF-8 content as they stand.
    if (chars == Chars::Utf8) {
        octets->assign(p, p + n);
        return true;
    }
    // TeletexString has no text form, so it can only be written through "hexencode" or
    // "base64encode".
    if (chars != Chars::Universal && chars != Chars::Bmp) return false;
    // UniversalString and BMPString go through a decoded string and are re-encoded as UTF-32BE or
    // BMP octets.
    Ustring s(kesta_ustring_newutf8(text, n));
    if (!s) return false;
    unsigned char *out = nullptr;
    int32_t length = 0;
    int rc = chars == Chars::Universal ? kesta_ustring_toutf32be(s.get(), &out, &length)
                                       : kesta_ustring_tobmp(s.get(), &out, &length);
    return take(rc, out, length, octets);
}

// ---------------------------------------------------------------------------
// Octet helpers
// ---------------------------------------------------------------------------

// The whole encoding of a value appended to out, through a memory stream
// sized to it (most values here are a few octets long).
bool append_encoding(int32_t type, void *value, Bytes *out)
{
    // The expected length serves only as the stream's first capacity; a non-positive answer falls
    // back to 64 octets.
    int32_t size = kesta_asn1_length(type, value);
    kesta_stream *mem = kesta_stream_new_mem(size > 0 ? size : 64);
    if (!mem) return false;
    unsigned char *bytes = nullptr;
    int32_t n = 0;
    // The octets are detached before the stream is freed, then released by hold after they are
    // copied; nothing is appended unless both steps return 1.
    bool ok = kesta_asn1_encode(mem, type, value, nullptr, nullptr) == 1 && kesta_memstreamdeatch(mem, &bytes, &n) == 1;
    kesta_stream_free(mem);
    Owned<unsigned char> hold(bytes);
    if (ok) out->insert(out->end(), bytes, bytes + n);
    return ok;
}

// The same for a value made here, which is freed.
bool put_value(int32_t type, void *value, Bytes *out)
{
    // Takes ownership of value in every case: a NULL value (a failed constructor) gives false, and
    // a made value is freed after encoding, success or not.
    Value hold(type, value);
    return value && append_encoding(type, value, out);
}

// Identifier and definite length octets appended to out.
bool put_header(int tag_class, bool primitive, int64_t tag, size_t length, Bytes *out)
{
    // Tag and length must fit the library's int32_t parameters; anything larger is refused before
    // encoding.
    if (tag < 0 || tag > INT32_MAX || length > size_t(INT32_MAX)) return false;
    kesta_stream *mem = kesta_stream_new_mem(16);
    if (!mem) return false;
    unsigned char *bytes = nullptr;
    int32_t n = 0;
    // Short-circuit order: the length is written only after the identifier, and detaching only
    // after both.
    bool ok = kesta_asn1_encode_identifier(mem, tag_class, primitive ? 1 : 0, int32_t(tag), nullptr, nullptr) == 1 &&
              kesta_asn1_encode_length(mem, int32_t(length), nullptr, nullptr) == 1 &&
              kesta_memstreamdeatch(mem, &bytes, &n) == 1;
    kesta_stream_free(mem);
    Owned<unsigned char> hold(bytes);
    if (!ok) return false;
    out->insert(out->end(), bytes, bytes + n);
    return true;
}

// Whether bytes hold exactly one TLV.
bool one_tlv(const unsigned char *bytes, int32_t n)
{
    Value any(KESTA_ASN1_TYPE_ANY);
    // The decode must consume exactly n octets, so trailing octets or a cut-off TLV fail; for 02
    // 01 05 00 only 3 of 4 octets are read and the answer is false. An empty run is refused.
    return n > 0 && kesta_asn1_mem_decode(bytes, n, KESTA_ASN1_TYPE_ANY, any.out()) == n;
}

bool whole(double d, int64_t low, int64_t high, int64_t *out)
{
    // Rejects NaN, infinities, fractions and values outside [low, high]: 7.0 gives 7, 2.5 fails.
    if (!std::isfinite(d) || std::floor(d) != d || d < double(low) || d > double(high)) return false;
    *out = int64_t(d);
    return true;
}

bool whole_number(const kesta_json *v, int64_t low, int64_t high, int64_t *out)
{
    // A missing member (NULL) or a non-number fails like an out-of-range one.
    return v && kesta_json_gettype(v) == KESTA_JSON_NUMBER && whole(kesta_json_getnumber(v), low, high, out);
}

const kesta_json *member(const kesta_json *object, std::string_view name)
{
    return kesta_json_getobjectvalue(object, name.data(), int32_t(name.size()));
}

const kesta_json *member_of_kind(const kesta_json *object, std::string_view name, int kind)
{
    const kesta_json *v = member(object, name);
    return v && kesta_json_gettype(v) == kind ? v : nullptr;
}

// Hex text of a JSON string (the empty text gives no octets).
bool hex_of(const kesta_json *string, Bytes *out)
{
    if (!string || kesta_json_gettype(string) != KESTA_JSON_STRING) return false;
    out->clear();
    // The empty string gives no octets without calling the decoder.
    if (kesta_json_getstringlength(string) == 0) return true;
    unsigned char *bytes = nullptr;
    int32_t n = 0;
    int rc = kesta_hexdecode(0, kesta_json_getstring(string), -1, &bytes, &n);
    return take(rc, bytes, n, out);
}

// ---------------------------------------------------------------------------
// DER from JSON
// ---------------------------------------------------------------------------

bool write_node(const kesta_json *node, int depth, Bytes *out);

// A node given as its whole TLV, in hexadecimal or Base64 text.
bool write_encoded(const kesta_json *node, Bytes *out)
{
    // When both members are present, "hexencode" wins and "base64encode" is ignored.
    const kesta_json *hex = member(node, "hexencode");
    const kesta_json *text = hex ? hex : member(node, "base64encode");
    // A member that is present but not a string fails here.
    if (kesta_json_gettype(text) != KESTA_JSON_STRING) return false;
    unsigned char *p = nullptr;
    int32_t n = 0;
    int rc = hex ? kesta_hexdecode(0, kesta_json_getstring(text), -1, &p, &n)
                 : kesta_base64decode(KESTA_BASE64_LINES, kesta_json_getstring(text), kesta_json_getstringlength(text),
                                      &p, &n);
    Bytes bytes;
    if (!take(rc, p, n, &bytes)) return false;
    // Exactly one whole TLV is required, so two TLVs or a cut-off one are refused rather than
    // written. The accepted octets are copied as given, not re-encoded.
    if (bytes.size() > size_t(INT32_MAX) || !one_tlv(bytes.data(), int32_t(bytes.size()))) return false;
    out->insert(out->end(), bytes.begin(), bytes.end());
    return true;
}

bool write_tagged(const kesta_json *node, int depth, Bytes *out)
{
    // CONTEXT is the class when "class" is absent.
    int tag_class = KESTA_ASN1_CLASS_CONTEXT;
    if (const kesta_json *cls = member(node, "class")) {
        if (kesta_json_gettype(cls) != KESTA_JSON_STRING) return false;
        const TagClass *found = nullptr;
        // Matches all four class names, UNIVERSAL included, since the rendered flag is not checked
        // here.
        for (const TagClass &c : kClasses)
            if (c.name == std::string_view(kesta_json_getstring(cls), size_t(kesta_json_getstringlength(cls))))
                found = &c;
        if (!found) return false;
        tag_class = found->bits;
    }
    // Tagging is explicit unless "explicit" is given as false.
    bool is_explicit = true;
    if (const kesta_json *e = member(node, "explicit")) {
        if (kesta_json_gettype(e) != KESTA_JSON_BOOLEAN) return false;
        is_explicit = kesta_json_istrue(e) != 0;
    }
    int64_t number = 0;
    if (!whole_number(member(node, "number"), 0, INT32_MAX, &number)) return false;
    // Universal tag 0 belongs to the end-of-contents marker: as a tagged value
    // it would write 00 00 or a [UNIVERSAL 0] that no reader (ours included) takes.
    if (tag_class == KESTA_ASN1_CLASS_UNIVERSAL && number == 0) return false;
    const kesta_json *value = member(node, "value");
    Bytes inner;
    // The inner value is written first so its length is known for the outer header.
    if (!value || !write_node(value, depth + 1, &inner)) return false;
    if (is_explicit) {
        // Explicit tagging always gives a constructed wrapper: [CONTEXT 0] around INTEGER 02 01 05
        // gives A0 03 02 01 05.
        if (!put_header(tag_class, false, number, inner.size(), out)) return false;
        out->insert(out->end(), inner.begin(), inner.end());
        return true;
    }
    // IMPLICIT: the inner identifier gives way to ours; its form, length and
    // content octets stay as they are.
    kesta_stream *in = kesta_stream_new_romem(inner.data(), int32_t(inner.size()), 0);
    if (!in) return false;
    int cls = 0, primitive = 1;
    int32_t tag = 0, count = 0;
    int rc = kesta_asn1_decode_identifier(in, &cls, &primitive, &tag, &count, nullptr);
    kesta_stream_free(in);
    // count must lie within the inner octets, or the slice below would run past them.
    if (rc != 1 || count <= 0 || size_t(count) > inner.size()) return false;
    Bytes id;
    // A header with length 0 gives our identifier followed by the single length octet 00. Example:
    // [CONTEXT 1] IMPLICIT around 02 01 05 gives 81 then 01 05, so 81 01 05; around a SEQUENCE the
    // constructed form is kept.
    if (!put_header(tag_class, primitive != 0, number, 0, &id)) return false;
    id.pop_back();  // the length octet 00 of the scratch header
    out->insert(out->end(), id.begin(), id.end());
    out->insert(out->end(), inner.begin() + count, inner.end());
    return true;
}

bool write_bitstring(const kesta_json *value, Bytes *out)
{
    // Array form: item i is bit i, true sets it and false clears it; any non-boolean item fails.
    if (kesta_json_gettype(value) == KESTA_JSON_ARRAY) {
        Bitset set(kesta_bitset_empty());
        if (!set) return false;
        int32_t n = kesta_json_getarraysize(value);
        for (int32_t i = 0; i < n; ++i) {
            const kesta_json *bit = kesta_json_getarrayitem(value, i);
            if (kesta_json_gettype(bit) != KESTA_JSON_BOOLEAN) return false;
            int ok = kesta_json_istrue(bit) ? kesta_bitset_set(set.get(), i) : kesta_bitset_clear(set.get(), i);
            if (ok != 1) return false;
        }
        return put_value(KESTA_ASN1_TYPE_BITSTRING, kesta_asn1_bitstring_newbitset(set.get()), out);
    }
    // Object form: {"unusedbits": 0..7, "value": hex}, such as {"unusedbits": 4, "value": "F0"}.
    if (kesta_json_gettype(value) != KESTA_JSON_OBJECT) return false;
    int64_t unused = 0;
    Bytes bits;
    if (!whole_number(member(value, "unusedbits"), 0, 7, &unused) || !hex_of(member(value, "value"), &bits))
        return false;
    // No octets with a non-zero unused-bit count is refused.
    if (bits.empty() && unused != 0) return false;
    return put_value(KESTA_ASN1_TYPE_BITSTRING,
                     kesta_asn1_bitstring_new(int32_t(unused), bits.data(), int32_t(bits.size())), out);
}

// A time object as a UTC time; NULL when a field is missing, not a whole
// number, out of the calendar, or the time is not marked UTC.
Time time_of(const kesta_json *object)
{
    if (kesta_json_gettype(object) != KESTA_JSON_OBJECT) return nullptr;
    struct Field {
        std::string_view name;
        bool required;
        int64_t value;
    } fields[] = {{"year", true, 0},    {"month", true, 0},   {"day", true, 0},
                  {"hour", false, 0},   {"minute", false, 0}, {"second", false, 0}};
    for (Field &f : fields) {
        const kesta_json *v = member(object, f.name);
        if (!v) {
            if (f.required) return nullptr;
        } else if (!whole_number(v, INT32_MIN, INT32_MAX, &f.value)) {
            return nullptr;
        }
    }
    int64_t ns = 0;
    // "ns" takes precedence over "ms"; milliseconds are scaled to nanoseconds and must come out
    // whole, so 1.5 gives 1500000 ns while 0.0000001 fails.
    if (const kesta_json *v = member(object, "ns")) {
        if (!whole_number(v, INT32_MIN, INT32_MAX, &ns)) return nullptr;
    } else if (const kesta_json *ms = member(object, "ms")) {
        if (kesta_json_gettype(ms) != KESTA_JSON_NUMBER) return nullptr;
        if (!whole(kesta_json_getnumber(ms) * 1e6, INT32_MIN, INT32_MAX, &ns)) return nullptr;
    }
    bool utc = false;
    // Both flags must be booleans when present; "isdst" is checked for its type only and otherwise
    // ignored.
    for (std::string_view flag : {"utc", "isdst"}) {
        const kesta_json *v = member(object, flag);
        if (!v) continue;
        if (kesta_json_gettype(v) != KESTA_JSON_BOOLEAN) return nullptr;
        if (flag == "utc") utc = kesta_json_istrue(v) != 0;
    }
    // Only UTC times have a DER form; a local time fails here.
    if (!utc) return nullptr;
    return Time(kesta_time_newutctime(int32_t(fields[0].value), int32_t(fields[1].value), int32_t(fields[2].value),
                                      int32_t(fields[3].value), int32_t(fields[4].value), int32_t(fields[5].value),
                                      int32_t(ns)));
}

bool write_value(const Row &row, const kesta_json *value, int depth, Bytes *out)
{
    int kind = kesta_json_gettype(value);
    switch (row.kind) {
    case Kind::Boolean:
        if (kind != KESTA_JSON_BOOLEAN) return false;
        return put_value(row.type, kesta_json_istrue(value) ? kesta_asn1_boolean_true() : kesta_asn1_boolean_false(),
                         out);
    case Kind::Integer: {
        Bytes octets;
        // An integer needs at least one content octet, so "" is refused.
        if (!hex_of(value, &octets) || octets.empty()) return false;
        return put_value(row.type, kesta_asn1_integer_new(octets.data(), int32_t(octets.size())), out);
    }
    case Kind::BitString:
        return write_bitstring(value, out);
    case Kind::OctetString: {
        Bytes octets;
        // Unlike INTEGER, an empty octet string is allowed and writes 04 00.
        if (!hex_of(value, &octets)) return false;
        return put_value(row.type, kesta_asn1_octetstring_new(octets.data(), int32_t(octets.size())), out);
    }
    case Kind::Oid: {
        if (kind != KESTA_JSON_STRING) return false;
        const char *text = kesta_json_getstring(value);
        // A length that differs from strlen means an embedded NUL, which the NUL-terminated OID
        // text would cut short, so such strings are refused.
        if (std::strlen(text) != size_t(kesta_json_getstringlength(value))) return false;
        return put_value(row.type, kesta_asn1_oid_new(text), out);
    }
    case Kind::Text: {
        Bytes octets;
        if (kind != KESTA_JSON_STRING ||
            !text_to_octets(row.chars, kesta_json_getstring(value), kesta_json_getstringlength(value), &octets))
            return false;
        // The converted octets are written under the row's type, so the tag comes from the name
        // given.
        return put_value(row.type, kesta_asn1_string_new(octets.data(), int32_t(octets.size())), out);
    }
    case Kind::Time: {
        Time t = time_of(value);
        if (!t) return false;
        // GeneralizedTime keeps nanoseconds; UTCTime is written without them.
        int32_t flags = row.type == KESTA_ASN1_TYPE_UTCTIME ? KESTA_ASN1_TIME_UTCTIME
                                                            : KESTA_ASN1_TIME_GENTIME | KESTA_ASN1_TIME_KEEP_NS;
        return put_value(row.type, kesta_asn1_time_newutctime(t.get(), flags), out);
    }
    case Kind::List: {
        if (kind != KESTA_JSON_ARRAY) return false;
        Bytes items;
        int32_t n = kesta_json_getarraysize(value);
        // Elements are written in array order, each one level deeper; an empty array gives 30 00
        // or 31 00.
        for (int32_t i = 0; i < n; ++i)
            if (!write_node(kesta_json_getarrayitem(value, i), depth + 1, &items)) return false;
        // Always a definite-length constructed header, under tag 16 or 17 from the row.
        if (!put_header(KESTA_ASN1_CLASS_UNIVERSAL, false, row.tag, items.size(), out)) return false;
        out->insert(out->end(), items.begin(), items.end());
        return true;
    }
    default:
        // TeletexString, ANY: only through "hexencode" or "base64encode".
        return false;
    }
}

bool write_node(const kesta_json *node, int depth, Bytes *out)
{
    // The top node is depth 1 and each tagged value or list item adds one; deeper input fails.
    if (depth > KESTA_ASN1_MAX_DEPTH || kesta_json_gettype(node) != KESTA_JSON_OBJECT) return false;
    // Either encoded member decides the node regardless of what "type" says.
    if (member(node, "hexencode") || member(node, "base64encode")) return write_encoded(node, out);
    const kesta_json *type = member_of_kind(node, "type", KESTA_JSON_STRING);
    if (!type) return false;
    const Row *row = row_by_name(std::string_view(kesta_json_getstring(type), size_t(kesta_json_getstringlength(type))));
    if (!row) return false;
    // NULL is written directly; any "value" member is ignored.
    if (row->kind == Kind::Null) {
        out->push_back(0x05);
        out->push_back(0x00);
        return true;
    }
    // Tagged rows carry no type number and take their own path.
    if (row->kind == Kind::Tagged) return write_tagged(node, depth, out);
    const kesta_json *value = member(node, "value");
    return value && write_value(*row, value, depth, out);
}

// ---------------------------------------------------------------------------
// JSON from DER
// ---------------------------------------------------------------------------

Json string(std::string_view s)
{
    if (s.size() > size_t(INT32_MAX)) return nullptr;
    // An empty view may hold a NULL pointer, so the literal "" is passed instead.
    return Json(kesta_json_newstring(s.empty() ? "" : s.data(), int32_t(s.size())));
}

// An object under construction.
class Node {
public:
    // ok_ is false when the object could not be made and then stays false, so every later add does
    // nothing.
    Node() : json_(kesta_json_newobject()), ok_(json_ != nullptr) {}
    explicit Node(std::string_view type) : Node() { add("type", string(type)); }
    // A NULL value (a failed creation) marks the node failed, so done() returns NULL and the
    // failure travels up to the caller.
    Node &add(std::string_view name, Json value)
    {
        if (!ok_ || !value) {
            ok_ = false;
            return *this;
        }
        // The object stores a copy; value frees our own on leaving.
        ok_ = kesta_json_addobjectitem(json_.get(), name.data(), int32_t(name.size()), value.get()) == 1;
        return *this;
    }
    Node &add_number(std::string_view name, double v) { return add(name, Json(kesta_json_newnumber(v))); }
    Node &add_bool(std::string_view name, bool v) { return add(name, Json(kesta_json_newboolean(v ? 1 : 0))); }
    // Moves the object out; the Node is spent afterwards.
    Json done() { return ok_ ? std::move(json_) : nullptr; }

private:
    Json json_;
    bool ok_ = false;
};

Json hex(const unsigned char *p, size_t n)
{
    // No octets give the empty string without calling the encoder.
    if (n == 0) return string("");
    if (n > size_t(INT32_MAX)) return nullptr;
    char *digits = nullptr;
    int32_t length = 0;
    int rc = kesta_hexencode(1, p, int32_t(n), &digits, &length);
    // hold frees the digits after they are copied into the JSON string or when encoding failed.
    Owned<char> hold(digits);
    if (rc != 1 || !digits) return nullptr;
    return Json(kesta_json_newstring(digits, length));
}

Json hex(const Bytes &b) { return hex(b.data(), b.size()); }

// A TLV as read, with the facts the renderer needs.
struct Tlv {
    kesta_asn1_any *any = nullptr;
    int tag_class = 0;
    int primitive = 1;
    int32_t tag = 0;
};

bool describe(kesta_asn1_any *any, Tlv *t)
{
    t->any = any;
    // An end-of-contents marker is refused as a value, so render fails on it.
    return any && !kesta_asn1_any_iseoc(any) && kesta_asn1_any_gettypeclass(any, &t->tag_class) == 1 &&
           kesta_asn1_any_isprimitive(any, &t->primitive) == 1 && kesta_asn1_any_gettagnumber(any, &t->tag) == 1;
}

// {"type": name, "hexencode": the whole encoding of value under type}.
Json encoded_node(std::string_view name, int32_t type, void *value)
{
    Bytes encoding;
    // value is not freed here; the caller's Value still owns it.
    if (!append_encoding(type, value, &encoding)) return nullptr;
    return Node(name).add("hexencode", hex(encoding)).done();
}

// An "ANY" node: the octets as read.
Json any_node(const Tlv &t) { return encoded_node(any_row().name, KESTA_ASN1_TYPE_ANY, t.any); }

Json time_object(const kesta_time *time)
{
    constexpr struct {
        std::string_view name;
        int32_t (*get)(const kesta_time *);
    } kFields[] = {{"year", kesta_time_getyear},     {"month", kesta_time_getmonth},
                   {"day", kesta_time_getday},       {"hour", kesta_time_gethour},
                   {"minute", kesta_time_getminute}, {"second", kesta_time_getsecond}};
    Node object;
    for (const auto &f : kFields) object.add_number(f.name, f.get(time));
    int32_t ns = kesta_time_getns(time);
    // A sub-millisecond part is given as "ns", a whole number of milliseconds as "ms", zero as
    // neither: 1500000 ns stays "ns": 1500000, while 2000000 ns becomes "ms": 2.
    if (ns % 1000000 != 0)
        object.add_number("ns", ns);
    else if (ns != 0)
        object.add_number("ms", ns / 1000000);
    // "utc" is always true, which time_of requires when writing.
    return object.add_bool("utc", true).done();
}

Json render(kesta_asn1_any *any, int depth);

Json render_leaf(const Row &row, const Value &v)
{
    Node node(row.name);
    switch (row.kind) {
    case Kind::Boolean:
        node.add_bool("value", kesta_asn1_boolean_istrue(v.as<kesta_asn1_boolean>()) != 0);
        break;
    case Kind::Integer: {
        int32_t n = kesta_asn1_integer_getlength(v.as<kesta_asn1_integer>());
        // An integer always has at least one content octet; a non-positive length fails the
        // render.
        if (n <= 0) return nullptr;
        Bytes octets(size_t(n), 0);
        if (kesta_asn1_integer_get(v.as<kesta_asn1_integer>(), octets.data()) != 1) return nullptr;
        node.add("value", hex(octets));
        break;
    }
    case Kind::BitString: {
        auto *bits = v.as<kesta_asn1_bitstring>();
        int32_t unused = 0, n = kesta_asn1_bitstring_getlength(bits);
        if (n < 0 || kesta_asn1_bitstring_getunusedbits(bits, &unused) != 1) return nullptr;
        Bytes octets(size_t(n) + 1, 0);  // room for getall even when empty
        if (n > 0 && kesta_asn1_bitstring_getall(bits, octets.data()) != 1) return nullptr;
        // BIT STRING is always shown in its object form, never as an array of booleans.
        node.add("value", Node().add_number("unusedbits", unused).add("value", hex(octets.data(), size_t(n))).done());
        break;
    }
    case Kind::OctetString: {
        Blob blob(kesta_asn1_octetstring_getblob(v.as<kesta_asn1_octetstring>()));
        if (!blob) return nullptr;
        node.add("value", hex(blob->data, size_t(blob->length)));
        break;
    }
    case Kind::Null:
        break;
    case Kind::Oid: {
        const char *dotted = kesta_asn1_oid_getstring(v.as<kesta_asn1_oid>());
        if (!dotted) return nullptr;
        node.add("value", string(dotted));
        break;
    }
    case Kind::Text: {
        Blob blob(kesta_asn1_octetstring_getblob(v.as<kesta_asn1_octetstring>()));
        if (!blob) return nullptr;
        Bytes octets(blob->data, blob->data + blob->length), shown;
        // Octets with no text form keep the type name but fall back to "hexencode".
        if (!octets_to_text(row.chars, octets, &shown)) return encoded_node(row.name, row.type, v.get());
        node.add("value", string(std::string_view(reinterpret_cast<const char *>(shown.data()), shown.size())));
        break;
    }
    case Kind::Time: {
        Time time(kesta_asn1_time_getutctime(v.as<kesta_asn1_time>()));
        if (!time) return nullptr;
        int32_t year = kesta_time_getyear(time.get());
        // UTCTime is shown only for years 1950 to 2049 with no fraction, GeneralizedTime only for
        // years 0 to 9999; any other time falls back to "hexencode".
        bool shown = row.type == KESTA_ASN1_TYPE_UTCTIME
                         ? year >= 1950 && year <= 2049 && kesta_time_getns(time.get()) == 0
                         : year >= 0 && year <= 9999;
        if (!shown) return encoded_node(row.name, row.type, v.get());
        node.add("value", time_object(time.get()));
        break;
    }
    default:
        // Lists, tagged values and ANY are not leaves and fail if they reach here.
        return nullptr;
    }
    return node.done();
}

Json render_list(const Row &row, const Value &v, int depth)
{
    auto *list = v.as<kesta_asn1_list>();
    Json array(kesta_json_newarray());
    if (!array) return nullptr;
    int32_t n = kesta_asn1_list_getsize(list);
    for (int32_t i = 0; i < n; ++i) {
        void *element = nullptr;
        if (kesta_asn1_list_get(list, i, &element) != 1) return nullptr;
        // Each element is an ANY and is rendered one level deeper; any failed element fails the
        // whole list.
        Json item = render(static_cast<kesta_asn1_any *>(element), depth + 1);
        if (!item || kesta_json_addarrayitem(array.get(), item.get()) != 1) return nullptr;
    }
    return Node(row.name).add("value", std::move(array)).done();
}

// The one TLV that the contents of a constructed tagged value hold. An ANY
// read with an indefinite length keeps the closing 00 00 among its content
// octets (so getobject refuses it); they end the contents and are not a
// second value.
bool inner_tlv(kesta_asn1_any *any, Value *inner)
{
    // A content length of -1 marks an indefinite length; otherwise the library decodes the
    // contents directly.
    if (kesta_asn1_any_getcontentlength(any) != -1)
        return kesta_asn1_any_getobject(any, KESTA_ASN1_TYPE_ANY, inner->out(), nullptr) == 1;
    Bytes content;
    unsigned char piece[4096];
    // The first piece is read with mode 1 and later ones with mode 2, until a call yields no
    // octets.
    for (int mode = 1;; mode = 2) {
        int32_t got = 0;
        if (kesta_asn1_any_getcontent(any, mode, piece, sizeof piece, &got, nullptr) != 1) return false;
        if (got == 0) break;
        content.insert(content.end(), piece, piece + got);
    }
    size_t n = content.size();
    // The contents must end in 00 00; for 02 01 05 00 00 the first 3 octets are decoded.
    if (n < 2 || n - 2 > size_t(INT32_MAX) || content[n - 2] != 0 || content[n - 1] != 0) return false;
    auto size = int32_t(n - 2);
    // The decode must use every remaining octet, so contents of two TLVs or of none fall back to
    // "ANY".
    return size > 0 && kesta_asn1_mem_decode(content.data(), size, KESTA_ASN1_TYPE_ANY, inner->out()) == size;
}

Json render_tagged(const Tlv &t, int depth)
{
    const TagClass *cls = nullptr;
    for (const TagClass &c : kClasses)
        if (c.rendered && c.bits == t.tag_class) cls = &c;
    Value inner(KESTA_ASN1_TYPE_ANY);
    // Primitive tagged values, contents that are not exactly one TLV, and a lone end-of-contents
    // marker are shown as "ANY" with their octets as read.
    if (!cls || t.primitive || !inner_tlv(t.any, &inner) || kesta_asn1_any_iseoc(inner.as<kesta_asn1_any>()))
        return any_node(t);
    Json value = render(inner.as<kesta_asn1_any>(), depth + 1);
    if (!value) return nullptr;
    // Shown as explicit even when the tag was implicit over a one-element constructed value; the
    // wrapped TLV encodes back to the same octets either way.
    return Node("TAGGEDTYPE")
        .add("class", string(cls->name))
        .add_bool("explicit", true)
        .add_number("number", t.tag)
        .add("value", std::move(value))
        .done();
}

Json render(kesta_asn1_any *any, int depth)
{
    Tlv t;
    // Depth is checked before anything is read, so deep nesting stops at KESTA_ASN1_MAX_DEPTH.
    if (depth > KESTA_ASN1_MAX_DEPTH || !describe(any, &t)) return nullptr;
    if (t.tag_class != KESTA_ASN1_CLASS_UNIVERSAL) return render_tagged(t, depth);
    const Row *row = row_by_tag(t.tag);
    // A universal tag with no rendered row keeps its octets as an "ANY" node.
    if (!row) return any_node(t);
    Value v(row->type);
    // A TLV that does not convert to its row's type fails the whole render rather than falling
    // back.
    if (kesta_asn1_any_toobject(any, row->type, v.out(), nullptr) != 1) return nullptr;
    if (row->kind == Kind::List) return render_list(*row, v, depth);
    return render_leaf(*row, v);
}

}  // namespace

extern "C" {

KESTA_EXPORT kesta_json *kesta_asn1_tojson(const unsigned char *data, int32_t length)
{
    try {
        Value any(KESTA_ASN1_TYPE_ANY);
        // The input must be exactly one TLV: trailing octets, a cut-off TLV or a non-positive
        // length give NULL.
        if (!data || length <= 0 || kesta_asn1_mem_decode(data, length, KESTA_ASN1_TYPE_ANY, any.out()) != length)
            return nullptr;
        // The top level is depth 1; release passes ownership of the JSON to the caller.
        return render(any.as<kesta_asn1_any>(), 1).release();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

KESTA_EXPORT kesta_data_blob *kesta_asn1_encodejson(const kesta_json *node)
{
    try {
        Bytes out;
        out.reserve(64);
        // The top node is depth 1; the result must fit the blob's int32_t length.
        if (!node || !write_node(node, 1, &out) || out.size() > size_t(INT32_MAX)) return nullptr;
        return kesta_data_blob_new(out.data(), int32_t(out.size()));
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

}  // extern "C"
