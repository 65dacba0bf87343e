// Distinguished names: counted ATV, RDN and DN objects over decoded Names,
// their texts, prepared forms and equality, the RFC 4514 string and the
// matching of a name against such a string.
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>
#include <strings.h>

#include "cert_internal.h"

using namespace kesta::cert;

namespace {

// State bits of an ATV (whether a prepared form exists is known once it is made).
constexpr int32_t kNotDecoded = 1;
constexpr int32_t kConvertFailed = 2;
constexpr int32_t kWrongType = 4;

// How an attribute's value is prepared for comparison.
enum class Prep { Directory, LowerAscii, Email, UnstructuredName };

constexpr uint32_t bit(int tag) { return 1u << tag; }
constexpr uint32_t kDirectoryTags = bit(12) | bit(19) | bit(20) | bit(28) | bit(30);

struct KnownAttribute {
    const char *oid;
    uint32_t admitted; // bit per universal tag
    Prep prep;
};

// Sorted by byte-wise order of the dotted texts (binary search).
constexpr KnownAttribute kKnown[] = {
    {"0.9.2342.19200300.100.1.1", kDirectoryTags, Prep::Directory},        // uid
    {"0.9.2342.19200300.100.1.25", bit(22), Prep::LowerAscii},             // domainComponent
    {"1.2.840.113549.1.9.1", bit(22), Prep::Email},                        // emailAddress
    {"1.2.840.113549.1.9.2", kDirectoryTags | bit(22), Prep::UnstructuredName},
    {"1.2.840.113549.1.9.8", kDirectoryTags, Prep::Directory},             // unstructuredAddress
    {"1.3.6.1.5.5.7.9.3", bit(19), Prep::LowerAscii},                      // gender
    {"1.3.6.1.5.5.7.9.4", bit(19), Prep::LowerAscii},                      // countryOfCitizenship
    {"1.3.6.1.5.5.7.9.5", bit(19), Prep::LowerAscii},                      // countryOfResidence
    {"2.5.4.10", kDirectoryTags, Prep::Directory},                         // organizationName
    {"2.5.4.11", kDirectoryTags, Prep::Directory},                         // organizationalUnitName
    {"2.5.4.12", kDirectoryTags, Prep::Directory},                         // title
    {"2.5.4.3", kDirectoryTags, Prep::Directory},                          // commonName
    {"2.5.4.4", kDirectoryTags, Prep::Directory},                          // surname
    {"2.5.4.42", kDirectoryTags, Prep::Directory},                         // givenName
    {"2.5.4.43", kDirectoryTags, Prep::Directory},                         // initials
    {"2.5.4.44", kDirectoryTags, Prep::Directory},                         // generationQualifier
    {"2.5.4.46", bit(19), Prep::LowerAscii},                               // dnQualifier
    {"2.5.4.5", bit(19), Prep::LowerAscii},                                // serialNumber
    {"2.5.4.6", bit(19), Prep::LowerAscii},                                // countryName
    {"2.5.4.65", kDirectoryTags, Prep::Directory},                         // pseudonym
    {"2.5.4.7", kDirectoryTags, Prep::Directory},                          // localityName
    {"2.5.4.8", kDirectoryTags, Prep::Directory},                          // stateOrProvinceName
    {"2.5.4.9", kDirectoryTags, Prep::Directory},                          // streetAddress
};

const KnownAttribute *known_attribute(const char *oid)
{
    if (!oid) return nullptr;
    auto *end = std::end(kKnown);
    auto *it = std::lower_bound(std::begin(kKnown), end, oid,
                                [](const KnownAttribute &a, const char *key) { return std::strcmp(a.oid, key) < 0; });
    return it != end && std::strcmp(it->oid, oid) == 0 ? it : nullptr;
}

// The syntax an LDAP short name's value is written from.
enum class Syntax { Directory, Printable, Ia5 };

struct ShortName {
    const char *name;
    const char *oid;
    Syntax syntax;
};

constexpr ShortName kShortNames[] = {
    {"CN", "2.5.4.3", Syntax::Directory},  {"L", "2.5.4.7", Syntax::Directory},
    {"ST", "2.5.4.8", Syntax::Directory},  {"O", "2.5.4.10", Syntax::Directory},
    {"OU", "2.5.4.11", Syntax::Directory}, {"C", "2.5.4.6", Syntax::Printable},
    {"STREET", "2.5.4.9", Syntax::Directory}, {"DC", "0.9.2342.19200300.100.1.25", Syntax::Ia5},
    {"UID", "0.9.2342.19200300.100.1.1", Syntax::Directory}, {"E", "1.2.840.113549.1.9.1", Syntax::Ia5},
};

// Other spellings accepted when a string is read.
constexpr ShortName kReadAliases[] = {
    {"S", "2.5.4.8", Syntax::Directory},
    {"EMAILADDRESS", "1.2.840.113549.1.9.1", Syntax::Ia5},
};

const ShortName *short_name_of(const char *oid)
{
    for (const auto &s : kShortNames)
        if (std::strcmp(s.oid, oid) == 0) return &s;
    return nullptr;
}

// The ASN.1 string type number of a universal string tag, 0 for other tags.
kesta_asn1_type string_type_of_tag(int32_t tag)
{
    switch (tag) {
    case 12: return KESTA_ASN1_TYPE_UTF8STRING;
    case 18: return KESTA_ASN1_TYPE_NUMERICSTRING;
    case 19: return KESTA_ASN1_TYPE_PRINTABLESTRING;
    case 20: return KESTA_ASN1_TYPE_TELETEXSTRING;
    case 22: return KESTA_ASN1_TYPE_IA5STRING;
    case 26: return KESTA_ASN1_TYPE_VISIBLESTRING;
    case 28: return KESTA_ASN1_TYPE_UNIVERSALSTRING;
    case 30: return KESTA_ASN1_TYPE_BMPSTRING;
    default: return 0;
    }
}

kesta_ustring *lower_ascii(const kesta_ustring *text, size_t keep)
{
    char *utf8 = nullptr;
    int32_t n = 0;
    if (!kesta_ustring_toutf8(text, &utf8, &n)) return nullptr;
    for (int32_t i = int32_t(keep); i < n; ++i)
        if (utf8[i] >= 'A' && utf8[i] <= 'Z') utf8[i] = char(utf8[i] - 'A' + 'a');
    kesta_ustring *out = kesta_ustring_newutf8(utf8, n);
    kesta_free(utf8);
    return out;
}

// Local part kept as it is, the domain lower-cased; none without an inner '@'.
kesta_ustring *prepare_email(const kesta_ustring *text)
{
    char *utf8 = nullptr;
    int32_t n = 0;
    if (!kesta_ustring_toutf8(text, &utf8, &n)) return nullptr;
    const char *at = static_cast<const char *>(std::memchr(utf8, '@', size_t(n)));
    size_t pos = at ? size_t(at - utf8) : 0;
    kesta_free(utf8);
    if (!at || pos == 0 || pos + 1 == size_t(n)) return nullptr;
    return lower_ascii(text, pos + 1);
}

// The text of a value with the given tag (NULL without one); what went wrong
// is added to *state.
kesta_ustring *value_text(int32_t tag, kesta_asn1_any *value, int32_t *state, kesta_err_ctx *ctx)
{
    kesta_asn1_type type = string_type_of_tag(tag);
    if (!type) {
        *state = kNotDecoded;
        return nullptr;
    }
    kesta_ustring *text = nullptr;
    void *string = nullptr;
    if (kesta_asn1_any_getcontentlength(value) < 0) {
        KESTA_CERT_ERR(ctx, KESTA_CERT_ERR_LENGTH);
        *state |= kConvertFailed;
        return nullptr;
    }
    if (kesta_asn1_any_toobject(value, type, &string, nullptr) != 1) {
        KESTA_CERT_ERR(ctx, KESTA_CERT_ERR_STRING_DATA);
        *state |= kWrongType;
        return nullptr;
    }
    Asn1Value owner(type, string);
    kesta_data_blob *b = string_octets(static_cast<kesta_asn1_string *>(string), ctx);
    if (!b) {
        *state |= kWrongType;
        return nullptr;
    }
    const char *chars = reinterpret_cast<const char *>(b->data);
    switch (tag) {
    case 12:
        text = kesta_ustring_newutf8(chars, b->length);
        if (!text) KESTA_CERT_ERR(ctx, KESTA_CERT_ERR_UTF8STRING);
        break;
    case 18: text = kesta_ustring_newascii(chars, b->length); break;
    case 19:
        if (printable_only(b->data, b->length)) {
            text = kesta_ustring_newascii(chars, b->length);
        } else {
            *state |= kWrongType;
            text = kesta_ustring_newmbs(nullptr, chars, b->length);
        }
        break;
    case 20: text = kesta_ustring_newmbs(nullptr, chars, b->length); break;
    case 22:
    case 26:
        if (all_ascii(b->data, b->length))
            text = kesta_ustring_newascii(chars, b->length);
        else
            *state |= kWrongType;
        break;
    case 28: text = kesta_ustring_newutf32be(b->data, b->length); break;
    case 30: text = kesta_ustring_newbmp(b->data, b->length); break;
    default: break;
    }
    if (!text) *state |= kConvertFailed;
    kesta_data_blob_free(b);
    return text;
}

} // namespace

// An attribute type and value holds the octets it was read from and makes its
// text and prepared form on first use: names are read by the thousand (every
// certificate and CRL of a trust store) and mostly compared octet by octet.
struct kesta_cert_attrtypeandvalue {
    // One block: the DER of the whole AttributeTypeAndValue, then the value's
    // own TLV, then the dotted type (when it is not a known attribute's).
    unsigned char *octets = nullptr;
    // Length of the AttributeTypeAndValue DER at the start of octets; value() begins right after
    // it, so this must be set before value() or the type pointer is used.
    int32_t encoding_length = 0;
    // Length of the value's TLV stored after the encoding; a dotted type kept in the block starts
    // at octets + encoding_length + value_length.
    int32_t value_length = 0;
    const char *type = nullptr; // dotted OID: the known table's text or in octets
    const KnownAttribute *known = nullptr; // a known attribute with a universal tag
    // Stays kNotDecoded unless the ATV is a known attribute with a universal tag; prepare()
    // refuses a prepared form whenever kWrongType is set here.
    int32_t state = kNotDecoded;           // found when the ATV was built
    // Universal tag number 1..31 of the value, or -1 when the value is not of universal class;
    // string_type_of_tag(-1) gives 0, so text() and getstrtype treat -1 as having no string.
    int32_t tag = -1;
    // kesta_cert_attrtypeandvalue_dup calls ref on this count and free calls unref, deleting the
    // object only when unref says so.
    volatile int32_t refs = 1;
    // Each lazy form is made once, even when several threads ask at the same time; the mutable
    // members below are written only inside these call_once calls.
    mutable std::once_flag text_once, prepare_once;
    // NULL both before first use and when no text could be made; text_once tells the two apart.
    mutable kesta_ustring *text_made = nullptr;
    // NULL before first use and for ATVs that have no prepared form; prepare_once tells the two
    // apart.
    mutable kesta_ustring *prepared = nullptr;

    // Octets, text and prepared form are owned here; type needs no free because it points either
    // into octets or into the static kKnown table.
    ~kesta_cert_attrtypeandvalue()
    {
        kesta_free(octets);
        kesta_ustring_free(text_made);
        kesta_ustring_free(prepared);
    }

    // The display text of a value of a string type, whatever the attribute
    // type (NULL when the value has none); a known attribute's faults were
    // reported when the ATV was built.
    const kesta_ustring *text() const
    {
        // Tested before call_once, so a value of a non-string type never runs the decode at all.
        if (!string_type_of_tag(tag)) return nullptr;
        // new_text decodes the stored value TLV again, so no decoded object is kept between calls.
        std::call_once(text_once, [this] { text_made = new_text(); });
        return text_made;
    }

    // Lazily made and cached; NULL for unknown attributes, for ATVs with kWrongType and when
    // preparation fails, in which case atv_equals can match only by equal octets.
    const kesta_ustring *prepared_form() const
    {
        std::call_once(prepare_once, [this] { prepared = prepare(); });
        return prepared;
    }

    // The whole AttributeTypeAndValue and the value's TLV, in place.
    kesta_data_blob encoding() const { return {octets, encoding_length}; }
    // Points into octets, so the blob is valid only while the ATV lives.
    kesta_data_blob value() const { return {octets + encoding_length, value_length}; }

    // The value decoded anew (an owner of an ANY; empty when it cannot be).
    Asn1Value value_any() const
    {
        const kesta_data_blob octets = value();
        void *any = nullptr;
        // A failed decode leaves any NULL; callers test the returned value before using it.
        decode_exact(octets.data, octets.length, KESTA_ASN1_TYPE_ANY, &any);
        return Asn1Value(KESTA_ASN1_TYPE_ANY, any);
    }

private:
    kesta_ustring *new_text() const
    {
        // The state from this second read is dropped: faults were already recorded in state when
        // the ATV was built.
        int32_t ignored = 0;
        Asn1Value any = value_any();
        return any ? value_text(tag, any.as<kesta_asn1_any>(), &ignored, nullptr) : nullptr;
    }

    // From a text of its own: names compared (a CRL's issuer looked up
    // among certificates) need not keep the display text too.
    kesta_ustring *prepare() const
    {
        // Only a known attribute without kWrongType gets a prepared form, so a value whose tag or
        // characters break its attribute's rules compares by octets only.
        if (!known || (state & kWrongType)) return nullptr;
        // A fresh text rather than text(), so ATVs that are only compared never cache a display
        // text.
        kesta_ustring *text = new_text();
        kesta_ustring *out = nullptr;
        if (text) {
            switch (known->prep) {
            // Directory-prepared attributes go through the LDAP internationalised string
            // preparation.
            case Prep::Directory: out = kesta_ustring_ldapi18nstringprep(text, 1); break;
            case Prep::LowerAscii: out = lower_ascii(text, 0); break;
            case Prep::Email: out = prepare_email(text); break;
            // UnstructuredName also admits IA5String, but only its DirectoryString tags are
            // prepared, so an IA5String value gets no form and matches by octets only.
            case Prep::UnstructuredName:
                if (kDirectoryTags & bit(tag)) out = kesta_ustring_ldapi18nstringprep(text, 1);
                break;
            }
        }
        kesta_ustring_free(text);
        return out;
    }
};

namespace {

// Used for every ATV reference this file gives up, so the delete happens only when unref reports
// the last reference gone.
void atv_release(kesta_cert_attrtypeandvalue *atv)
{
    if (unref(atv)) delete atv;
}

} // namespace

namespace kesta::cert {

// An ATV from a decoded AttributeTypeAndDistinguishedValue (copied).
kesta_cert_attrtypeandvalue *atv_build(kesta_x500attrtypedistval *value, kesta_err_ctx *ctx)
{
    // A null input is reported as a missing argument and yields no ATV.
    if (!value) {
        KESTA_CERT_ERR(ctx, KESTA_ERR_ARG_MISSING);
        return nullptr;
    }
    kesta_asn1_boolean *primary = kesta_x500attrtypedistval_getprimedist(value);
    // Only a plain distinguished value is accepted: a value with context, or whose getprimedist
    // boolean is present and false, is refused.
    if (kesta_x500attrtypedistval_hascontext(value) || (primary && !kesta_asn1_boolean_istrue(primary))) {
        KESTA_CERT_ERR(ctx, KESTA_CERT_ERR_DISTINGUISHED_VALUE);
        return nullptr;
    }
    auto *atv = make<kesta_cert_attrtypeandvalue>();
    if (!atv) {
        KESTA_CERT_ERR(ctx, KESTA_ERR_MALLOC);
        return nullptr;
    }
    // The value is read once as the plain two-member form (as every use
    // below sees it); the ATV keeps only its octets.
    int32_t length = 0;
    // The octets the decoded value refers to are decoded again and later copied into the ATV, so
    // the ATV does not depend on value once built.
    const unsigned char *octets = kesta_x500attrtypedistval_encodedref(value, &length);
    void *plain = nullptr;
    // A null reference or a failed decode ends the build; the new ATV is deleted directly because
    // nothing else holds it yet.
    if (!octets || !decode_exact(octets, length, KESTA_ASN1_TYPE_PKIXATTRTYPEVAL, &plain)) {
        KESTA_CERT_ERR(ctx, KESTA_ERR_MALLOC);
        delete atv;
        return nullptr;
    }
    Asn1Value read(KESTA_ASN1_TYPE_PKIXATTRTYPEVAL, plain);
    kesta_asn1_any *any = kesta_x500attrtypedistval_getvalue(read.as<kesta_x500attrtypedistval>());
    const char *oid = kesta_asn1_oid_getstring(kesta_x500attrtypedistval_gettype(read.as<kesta_x500attrtypedistval>()));
    // A dotted OID not in kKnown keeps its own copy of the text inside octets.
    const KnownAttribute *known = known_attribute(oid);
    kesta_data_blob *value_der = any ? der_of(KESTA_ASN1_TYPE_ANY, any) : nullptr;
    const size_t type_room = known || !oid ? 0 : std::strlen(oid) + 1;
    if (value_der)
        atv->octets = static_cast<unsigned char *>(KESTA_MALLOC(size_t(length) + size_t(value_der->length) + type_room));
    // Also reached when the value has no DER, because octets then stays NULL.
    if (!atv->octets) {
        kesta_data_blob_free(value_der);
        KESTA_CERT_ERR(ctx, KESTA_ERR_MALLOC);
        delete atv;
        return nullptr;
    }
    // Lengths are stored right after each copy, since value() and the type pointer are both
    // computed from encoding_length and value_length.
    std::memcpy(atv->octets, octets, size_t(length));
    atv->encoding_length = length;
    std::memcpy(atv->octets + length, value_der->data, size_t(value_der->length));
    atv->value_length = value_der->length;
    kesta_data_blob_free(value_der);
    if (type_room) {
        // The type text starts right after the value TLV, the last part of the block.
        char *type = reinterpret_cast<char *>(atv->octets + length + atv->value_length);
        std::memcpy(type, oid, type_room);
        atv->type = type;
    } else {
        // A NULL oid leaves type NULL, and such an ATV never matches another one by type.
        atv->type = known ? known->oid : nullptr;
    }
    int tag_class = 0;
    // A value not of universal class keeps tag -1, kNotDecoded and no known row, so it has no text
    // and no prepared form but is still returned.
    if (kesta_asn1_any_gettypeclass(any, &tag_class) != 1 || tag_class != KESTA_ASN1_CLASS_UNIVERSAL)
        return atv; // no text
    int32_t tag = 0;
    kesta_asn1_any_gettagnumber(any, &tag);
    // Universal tags outside 1..31 are refused outright, which also keeps bit(tag) below inside 32
    // bits.
    if (tag < 1 || tag > 31) {
        KESTA_CERT_ERR(ctx, KESTA_CERT_ERR_TAGNUMBER);
        delete atv;
        return nullptr;
    }
    atv->tag = tag;
    atv->known = known;
    // Unknown attributes stop here with state kNotDecoded; their display text is still made on
    // demand by text().
    if (!atv->known) return atv;
    // A known attribute starts with no fault bits, and the checks below add them.
    atv->state = 0;
    // A tag the row does not admit, such as a UTF8String countryName whose row admits only
    // bit(19), is reported and flagged, yet the ATV is still built.
    if (!(atv->known->admitted & bit(tag))) {
        atv->state = kWrongType;
        KESTA_CERT_ERR(ctx, KESTA_CERT_ERR_VALUE_ENCODING);
    }
    // Read once here for its faults; the text itself is made when asked for.
    kesta_ustring_free(value_text(tag, any, &atv->state, ctx));
    return atv;
}

} // namespace kesta::cert

namespace {

// An item array grown to hold `wanted` items (a decoded name knows its size,
// so it is reserved exactly; appends double it). An array held in place
// (`inline_items`, most RDNs hold one ATV) is never freed.
template <typename T>
bool grow_items(T **&items, int32_t count, int32_t &capacity, int32_t wanted, T **inline_items = nullptr)
{
    // Never shrinks; when wanted already fits, nothing moves and stored pointers stay put.
    if (wanted <= capacity) return true;
    // nothrow turns an allocation failure into a false return, which callers report or pass on.
    auto **more = new (std::nothrow) T *[size_t(wanted)];
    if (!more) return false;
    // Only the first count entries are copied; the slots past count are left unset and are never
    // read.
    std::copy(items, items + count, more);
    // The inline array belongs to the owning object and must not be given to delete[].
    if (items != inline_items) delete[] items;
    items = more;
    capacity = wanted;
    return true;
}

} // namespace

// The ATVs in the order of the SET; the SET itself is made from them when a
// caller needs it (they carry their own octets).
struct kesta_cert_rdn {
    // One inline slot, so an RDN with a single ATV needs no heap array.
    kesta_cert_attrtypeandvalue *first[1] = {};
    // Starts at the inline slot; grow_items moves it to the heap when a second ATV arrives.
    kesta_cert_attrtypeandvalue **items = first;
    int32_t count = 0;
    // Matches the one inline slot; append doubles it, giving 1, 2, 4 and so on.
    int32_t capacity = 1;
    volatile int32_t refs = 1;
    // Each held ATV is one reference released here; only a heap array is deleted.
    ~kesta_cert_rdn()
    {
        for (int32_t i = 0; i < count; ++i) atv_release(items[i]);
        if (items != first) delete[] items;
    }
    bool reserve(int32_t n) { return grow_items(items, count, capacity, n, first); }
    bool append(kesta_cert_attrtypeandvalue *atv)
    {
        // Full only when count == capacity; doubling from the inline capacity of 1 gives room for
        // 2.
        if (count == capacity && !reserve(capacity * 2)) return false;
        items[count++] = atv;
        return true;
    }
};

// The Name's octets as received (equal octets, equal names) and its RDNs;
// the decoded Name is made from the octets when a caller needs it.
struct kesta_cert_dn {
    // Owned here: encode() replaces it and the destructor frees it.
    kesta_data_blob encoding{}; // held in place: comparing names reads it first
    // Heap array from the first reserve or append; it stays NULL for an empty name.
    kesta_cert_rdn **items = nullptr;
    int32_t count = 0;
    int32_t capacity = 0;
    volatile int32_t refs = 1;
    ~kesta_cert_dn()
    {
        for (int32_t i = 0; i < count; ++i) kesta_cert_rdn_free(items[i]);
        delete[] items;
        kesta_free(encoding.data);
    }
    // Replaces the held octets with the DER of name; on failure the old octets stay as they were.
    bool encode(kesta_x500name *name)
    {
        kesta_data_blob *der = der_of(KESTA_ASN1_TYPE_X500NAME, name);
        if (!der) return false;
        kesta_free(encoding.data);
        encoding = *der;
        // The data pointer is cleared before the blob is freed, so the octets now held in encoding
        // are not released with it.
        der->data = nullptr;
        kesta_data_blob_free(der);
        return true;
    }
    // A new decoded Name on each call, owned by the caller; NULL when the held octets do not
    // decode.
    kesta_x500name *decode() const
    {
        void *name = nullptr;
        decode_exact(encoding.data, encoding.length, KESTA_ASN1_TYPE_X500NAME, &name);
        return static_cast<kesta_x500name *>(name);
    }
    bool reserve(int32_t n) { return grow_items(items, count, capacity, n); }
    bool append(kesta_cert_rdn *rdn)
    {
        // The first append reserves 8 and later ones double; dn_build reserves the exact count
        // beforehand.
        if (count == capacity && !reserve(capacity ? capacity * 2 : 8)) return false;
        items[count++] = rdn;
        return true;
    }
};

namespace {

// Builds an RDN's ATVs (each with its own copy) from a decoded SET.
bool rdn_fill(kesta_cert_rdn *rdn, kesta_asn1_list *set, kesta_err_ctx *ctx)
{
    // Room for every member of the SET is reserved at once, so append does not regrow during the
    // loop.
    int32_t n = kesta_asn1_list_getsize(set);
    if (n > 0 && !rdn->reserve(rdn->count + n)) {
        KESTA_CERT_ERR(ctx, KESTA_ERR_MALLOC);
        return false;
    }
    for (int32_t i = 0; i < n; ++i) {
        void *element = nullptr;
        // A failed get or build stops the fill; ATVs already appended are released later along
        // with the RDN.
        if (kesta_asn1_list_get(set, i, &element) != 1) return false;
        kesta_cert_attrtypeandvalue *atv = atv_build(static_cast<kesta_x500attrtypedistval *>(element), ctx);
        if (!atv) return false;
        if (!rdn->append(atv)) {
            atv_release(atv);
            KESTA_CERT_ERR(ctx, KESTA_ERR_MALLOC);
            return false;
        }
    }
    return true;
}

// DER SET OF order: octet by octet, the shorter one padded with zeros.
bool der_less(const kesta_data_blob *a, const kesta_data_blob *b)
{
    // The shorter encoding is compared as if padded with zero octets: {0x30} is less than
    // {0x30,0x01}, while {0x31,0x05} and {0x31,0x05,0x00} compare equal.
    int32_t n = std::max(a->length, b->length);
    for (int32_t i = 0; i < n; ++i) {
        unsigned char x = i < a->length ? a->data[i] : 0;
        unsigned char y = i < b->length ? b->data[i] : 0;
        if (x != y) return x < y;
    }
    // Equal after padding gives false both ways, which stable_sort treats as equivalent and leaves
    // in insertion order.
    return false;
}

// A new SET of copies of the RDN's ATVs, in item order.
kesta_asn1_list *rdn_set(const kesta_cert_rdn *rdn)
{
    kesta_asn1_list *set = kesta_asn1_list_new();
    // The loop stops at once when the list could not be made, returning NULL.
    for (int32_t i = 0; set && i < rdn->count; ++i) {
        const kesta_data_blob octets = rdn->items[i]->encoding();
        void *copy = nullptr;
        // Each ATV's own encoding is decoded into a fresh copy; on any failure this copy and the
        // partial SET are freed and NULL is returned.
        if (!decode_exact(octets.data, octets.length, KESTA_ASN1_TYPE_PKIXATTRTYPEVAL, &copy) ||
            kesta_asn1_list_put(set, copy) != 1) {
            kesta_asn1_value_free(KESTA_ASN1_TYPE_PKIXATTRTYPEVAL, copy);
            kesta_asn1_list_free(set, KESTA_ASN1_TYPE_X500ATTRTYPEDISTVAL);
            return nullptr;
        }
    }
    return set;
}

bool atv_equals(const kesta_cert_attrtypeandvalue *a, const kesta_cert_attrtypeandvalue *b)
{
    // The same pointer, including two nulls, counts as equal.
    if (a == b) return true;
    if (!a || !b) return false;
    // Equal DER octets settle equality without making any prepared form.
    if (a->encoding_length == b->encoding_length &&
        std::memcmp(a->octets, b->octets, size_t(a->encoding_length)) == 0)
        return true;
    // Otherwise the dotted types must agree exactly, and a NULL type never matches.
    if (!a->type || !b->type || std::strcmp(a->type, b->type) != 0) return false;
    const kesta_ustring *pa = a->prepared_form();
    const kesta_ustring *pb = b->prepared_form();
    // Both prepared forms must exist; when either side has none, only the octet test above could
    // have matched. A CN encoded as UTF8String and the same CN as PrintableString differ in octets
    // but can still compare equal here.
    return pa && pb && kesta_ustring_cmp(pa, pb) == 0;
}

} // namespace

namespace kesta::cert {

kesta_cert_rdn *rdn_build(kesta_asn1_list *value, kesta_err_ctx *ctx)
{
    // A null SET is reported as a missing argument.
    if (!value) {
        KESTA_CERT_ERR(ctx, KESTA_ERR_ARG_MISSING);
        return nullptr;
    }
    auto *rdn = make<kesta_cert_rdn>();
    if (!rdn) {
        KESTA_CERT_ERR(ctx, KESTA_ERR_MALLOC);
        return nullptr;
    }
    if (!rdn_fill(rdn, value, ctx)) {
        delete rdn;
        return nullptr;
    }
    return rdn;
}

kesta_cert_dn *dn_build(kesta_x500name *name, kesta_err_ctx *ctx)
{
    if (!name) {
        KESTA_CERT_ERR(ctx, KESTA_ERR_ARG_MISSING);
        return nullptr;
    }
    auto *dn = make<kesta_cert_dn>();
    if (!dn) {
        KESTA_CERT_ERR(ctx, KESTA_ERR_MALLOC);
        return nullptr;
    }
    // The octets are made first; any later failure deletes the whole DN, so a half-built name is
    // never returned.
    if (!dn->encode(name)) {
        KESTA_CERT_ERR(ctx, KESTA_ERR_MALLOC);
        delete dn;
        return nullptr;
    }
    // RDNs are taken in the Name's own order, so index 0 is the first RDN of the sequence.
    kesta_asn1_list *rdns = kesta_x500name_getdn(name);
    int32_t n = kesta_asn1_list_getsize(rdns);
    if (n > 0 && !dn->reserve(n)) {
        KESTA_CERT_ERR(ctx, KESTA_ERR_MALLOC);
        delete dn;
        return nullptr;
    }
    for (int32_t i = 0; i < n; ++i) {
        void *element = nullptr;
        // A NULL element makes rdn_build report a missing argument, which fails the whole build.
        kesta_asn1_list_get(rdns, i, &element);
        kesta_cert_rdn *rdn = rdn_build(static_cast<kesta_asn1_list *>(element), ctx);
        // An RDN that was built but could not be appended is freed here; delete dn releases those
        // already appended.
        if (!rdn || !dn->append(rdn)) {
            if (rdn) kesta_cert_rdn_free(rdn);
            delete dn;
            return nullptr;
        }
    }
    return dn;
}

} // namespace kesta::cert

namespace {

// 64-bit FNV-1a over bytes, continuing from h.
uint64_t fnv(uint64_t h, const void *bytes, size_t length)
{
    const auto *p = static_cast<const unsigned char *>(bytes);
    for (size_t i = 0; i < length; ++i) h = (h ^ p[i]) * 0x100000001b3ULL;
    return h;
}

// A final mix, so that sums of item hashes stay spread.
uint64_t mix(uint64_t h)
{
    // Two xor-shifts around one multiply, so high input bits reach the low bits of the result.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
}

// What atv_equals compares: the type and the prepared form where there is
// one, else the encoding (without a prepared form only equal octets match).
uint64_t atv_hash(const kesta_cert_attrtypeandvalue *atv)
{
    uint64_t h = 0xcbf29ce484222325ULL;
    // Uses the same prepared form as atv_equals, so ATVs it finds equal through their prepared
    // forms also hash alike.
    const kesta_ustring *prepared = atv->prepared_form();
    const char *type = prepared ? atv->type : nullptr;
    if (prepared && type) {
        const std::string text = utf8_text(prepared);
        // The tags "p" and "e" keep a prepared-form hash from being built from the same bytes as
        // an encoding hash.
        h = fnv(h, "p", 1);
        h = fnv(h, type, std::strlen(type) + 1);
        h = fnv(h, text.data(), text.size());
    } else {
        h = fnv(h, "e", 1);
        // Without a prepared form only equal octets are equal, so hashing the whole encoding
        // agrees with atv_equals.
        h = fnv(h, atv->octets, size_t(atv->encoding_length));
    }
    return mix(h);
}

} // namespace

namespace kesta::cert {

uint64_t dn_match_hash(const kesta_cert_dn *dn)
{
    // A null DN hashes to 0.
    if (!dn) return 0;
    // The RDN count starts the hash, so names of different lengths separate early.
    uint64_t h = fnv(0xcbf29ce484222325ULL, &dn->count, sizeof dn->count);
    for (int32_t i = 0; i < dn->count; ++i) {
        const kesta_cert_rdn *rdn = dn->items[i];
        // An RDN is a set: its items combine in any order.
        uint64_t set = uint64_t(rdn->count);
        for (int32_t j = 0; j < rdn->count; ++j) set += atv_hash(rdn->items[j]);
        // RDN order does count: the per-RDN sums enter FNV in sequence, matching
        // kesta_cert_dn_equals comparing position by position.
        h = fnv(h, &set, sizeof set);
    }
    return mix(h);
}

} // namespace kesta::cert

/* ---------------------------------------------------------------------- */
/* LDAP strings                                                            */
/* ---------------------------------------------------------------------- */

namespace {

// Writes value octets with RFC 4514 escapes; bit 1 of flags asks for hex escapes of a trailing
// space and of control octets, which are otherwise written raw.
void append_escaped(std::string *out, const unsigned char *v, int32_t n, int32_t flags)
{
    for (int32_t i = 0; i < n; ++i) {
        unsigned char c = v[i];
        if (c == '#' && i == 0) {
            *out += "\\#";
        } else if (std::strchr("\"+,;<=>\\", c) && c != 0) {
            *out += '\\';
            *out += char(c);
        } else if (c == ' ' && i == n - 1 && (flags & 1)) {
            *out += "\\20";
        } else if (c == ' ' && i == 0) {
            *out += "\\ ";
        } else if (c == 0) {
            *out += "\\00";
        } else if (c < 0x20 && (flags & 1)) {
            // A control octet becomes a backslash and two uppercase hex digits, so 0x0A is written
            // as \0A.
            static const char kHex[] = "0123456789ABCDEF";
            *out += '\\';
            *out += kHex[c >> 4];
            *out += kHex[c & 15];
        } else {
            *out += char(c);
        }
    }
}

// The UTF-8 octets of a value written as its short name's syntax, or false
// when the value does not have that syntax (it is then written in hex).
bool syntax_octets(kesta_asn1_any *value, Syntax syntax, std::string *out)
{
    // A DirectoryString short name takes any alternative that can be turned into UTF-8.
    if (syntax == Syntax::Directory) {
        void *dir = nullptr;
        if (kesta_asn1_any_toobject(value, KESTA_ASN1_TYPE_X500DIRSTRING, &dir, nullptr) != 1) return false;
        Asn1Value owner(KESTA_ASN1_TYPE_X500DIRSTRING, dir);
        uint32_t tag = 0;
        auto *ds = static_cast<kesta_x500dirstring *>(dir);
        // The alternative's tag picks the conversion below.
        kesta_x500dirstring_gettype(ds, &tag);
        kesta_data_blob *b = string_octets(kesta_x500dirstring_getstring(ds), nullptr);
        if (!b) return false;
        kesta_ustring *text = nullptr;
        switch (tag) {
        case 12: text = kesta_ustring_newutf8(reinterpret_cast<const char *>(b->data), b->length); break;
        case 19:
            // A PrintableString with characters outside its set gets no text, so the caller falls
            // back to the hex form.
            if (printable_only(b->data, b->length))
                text = kesta_ustring_newascii(reinterpret_cast<const char *>(b->data), b->length);
            break;
        // RFC 4514 writes the UTF-8 form of every string type it can read.
        case 28: text = kesta_ustring_newutf32be(b->data, b->length); break;
        case 30: text = kesta_ustring_newbmp(b->data, b->length); break;
        default: break; // TeletexString has no defined character set: hex form
        }
        kesta_data_blob_free(b);
        // A value without a UTF-8 form is written in hex by append_atv.
        if (!text) return false;
        char *utf8 = nullptr;
        int32_t n = 0;
        bool ok = kesta_ustring_toutf8(text, &utf8, &n) == 1;
        kesta_ustring_free(text);
        if (ok) out->assign(utf8, size_t(n));
        kesta_free(utf8);
        return ok;
    }
    // C must be a PrintableString and DC or E an IA5String; any other encoding of these is written
    // in hex.
    kesta_asn1_type type = syntax == Syntax::Printable ? KESTA_ASN1_TYPE_PRINTABLESTRING : KESTA_ASN1_TYPE_IA5STRING;
    void *s = nullptr;
    if (kesta_asn1_any_toobject(value, type, &s, nullptr) != 1) return false;
    Asn1Value owner(type, s);
    kesta_data_blob *b = string_octets(static_cast<kesta_asn1_string *>(s), nullptr);
    if (!b) return false;
    // The characters are checked too, so a PrintableString carrying '@' is refused.
    bool ok = syntax == Syntax::Printable ? printable_only(b->data, b->length) : all_ascii(b->data, b->length);
    if (ok) out->assign(reinterpret_cast<const char *>(b->data), size_t(b->length));
    kesta_data_blob_free(b);
    return ok;
}

bool append_atv(std::string *out, const kesta_cert_attrtypeandvalue *atv, int32_t flags)
{
    const char *oid = atv->type;
    // An ATV without a dotted type cannot be written, and that fails the whole string.
    if (!oid) return false;
    const ShortName *sn = short_name_of(oid);
    std::string octets;
    // Only values of a short-named type are decoded; all other types go straight to the hex form.
    Asn1Value decoded = sn ? atv->value_any() : Asn1Value(KESTA_ASN1_TYPE_ANY, nullptr);
    if (sn && decoded && syntax_octets(decoded.as<kesta_asn1_any>(), sn->syntax, &octets)) {
        *out += sn->name;
        *out += '=';
        append_escaped(out, reinterpret_cast<const unsigned char *>(octets.data()), int32_t(octets.size()), flags);
        return true;
    }
    *out += sn ? sn->name : oid;
    *out += "=#";
    char *hex = nullptr;
    int32_t n = 0;
    const kesta_data_blob value = atv->value();
    // The whole stored value TLV, tag and length included, is hex-encoded.
    bool ok = kesta_hexencode(1, value.data, value.length, &hex, &n) == 1;
    if (ok) out->append(hex, size_t(n));
    kesta_free(hex);
    return ok;
}

// Cuts text at every separator that is not its first character and not
// preceded by a backslash.
std::vector<std::string> split_unescaped(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    // Starting at 1 means a separator in the first character is never cut and text[i - 1] is
    // always valid.
    for (size_t i = 1; i < text.size(); ++i) {
        // Only the one preceding character is looked at, so "a\,b" stays a single part.
        if (text[i] == separator && text[i - 1] != '\\') {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    // The last part is always pushed: an empty text gives one empty part and a trailing separator
    // gives an empty last part.
    parts.push_back(text.substr(start));
    return parts;
}

// Value of one hex digit in either case, or -1 for any other character.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool unescape(const std::string &value, std::string *out)
{
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c != '\\') {
            *out += c;
            continue;
        }
        // A backslash as the very last character is refused.
        if (++i == value.size()) return false;
        char next = value[i];
        // Escaped specials, space and '#' included, stand for themselves; next != 0 keeps strchr's
        // own NUL from matching an embedded zero.
        if (std::strchr(" \"#+,;<=>\\", next) && next != 0) {
            *out += next;
        } else if (i + 1 < value.size() && hex_digit(next) >= 0 && hex_digit(value[i + 1]) >= 0) {
            *out += char(hex_digit(next) * 16 + hex_digit(value[i + 1]));
            // Skips the second hex digit: "\41" gives 'A', and UTF-8 written as "\C3\A9" is
            // rebuilt octet by octet.
            ++i;
        } else {
            // Any other escape, such as "\x" or a single hex digit at the end, makes the whole
            // value fail.
            return false;
        }
    }
    return true;
}

bool type_matches(const std::string &type, const char *oid)
{
    // A dotted OID written out must match exactly.
    if (type == oid) return true;
    auto same = [&](const ShortName &s) { return strcasecmp(type.c_str(), s.name) == 0 && std::strcmp(s.oid, oid) == 0; };
    return std::any_of(std::begin(kShortNames), std::end(kShortNames), same) ||
           std::any_of(std::begin(kReadAliases), std::end(kReadAliases), same);
}

bool part_matches(const std::string &part, const kesta_cert_attrtypeandvalue *atv)
{
    // Leading spaces before the type are skipped, and a part made only of spaces matches nothing.
    size_t start = part.find_first_not_of(' ');
    if (start == std::string::npos) return false;
    size_t eq = part.find('=', start);
    if (eq == std::string::npos) return false;
    const char *oid = atv->type;
    // The type runs up to the first '=' after the spaces; spaces before the '=' stay in it and
    // then fail the name match.
    if (!oid || !type_matches(part.substr(start, eq - start), oid)) return false;
    std::string value = part.substr(eq + 1);
    // The '#' form compares the decoded octets with the whole stored value TLV.
    if (!value.empty() && value[0] == '#') {
        unsigned char *bytes = nullptr;
        int32_t n = 0;
        // Hex that does not decode is simply no match.
        if (kesta_hexdecode(0, value.c_str() + 1, int32_t(value.size() - 1), &bytes, &n) != 1) return false;
        const kesta_data_blob value = atv->value();
        bool same = value.length == n && std::memcmp(value.data, bytes, size_t(n)) == 0;
        kesta_free(bytes);
        return same;
    }
    // Otherwise the value is compared with the display text, so an ATV without one, such as a
    // non-string value, never matches a text value.
    const kesta_ustring *text = atv->text();
    if (!text) return false;
    std::string plain;
    if (!unescape(value, &plain)) return false;
    kesta_ustring *u = kesta_ustring_newutf8(plain.data(), int32_t(plain.size()));
    // Unescaped text is compared with the display text as it is, not through the prepared forms
    // used by atv_equals.
    bool same = u && kesta_ustring_cmp(text, u) == 0;
    kesta_ustring_free(u);
    return same;
}

const kesta_cert_attrtypeandvalue *find_in_dn(const kesta_cert_dn *dn, const char *oid)
{
    // Searches from the last RDN back, the order of the string form, and returns the first ATV of
    // that type met.
    for (int32_t i = dn->count - 1; i >= 0; --i) {
        const kesta_cert_rdn *rdn = dn->items[i];
        for (int32_t j = 0; j < rdn->count; ++j) {
            const char *t = rdn->items[j]->type;
            if (t && std::strcmp(t, oid) == 0) return rdn->items[j];
        }
    }
    return nullptr;
}

} // namespace

extern "C" {

/* ---------------------------------------------------------------------- */
/* ATV                                                                      */
/* ---------------------------------------------------------------------- */

KESTA_EXPORT kesta_cert_attrtypeandvalue *kesta_cert_attrtypeandvalue_newstring(const char *oid, int32_t choice,
                                                                                const kesta_ustring *text)
{
    // Both an OID and a text are required.
    if (!oid || !text) return nullptr;
    kesta_asn1_oid *type = kesta_asn1_oid_new(oid);
    // An OID text that kesta_asn1_oid_new refuses gives NULL.
    if (!type) return nullptr;
    Asn1Value type_owner(KESTA_ASN1_TYPE_OID, type);
    const KnownAttribute *known = known_attribute(kesta_asn1_oid_getstring(type));
    // For known attributes with LowerAscii or Email preparation the caller's choice is replaced:
    // PrintableString where the row admits tag 19, else IA5String. So countryName always becomes a
    // PrintableString and emailAddress an IA5String.
    if (known && known->prep != Prep::Directory && known->prep != Prep::UnstructuredName)
        choice = (known->admitted & bit(19)) ? KESTA_CERT_STRING_PRINTABLE : KESTA_CERT_STRING_IA5;
    // Only the low four bits count, and a choice that masks to 0 gives NULL.
    choice &= 0xF;
    if (!choice) return nullptr;
    unsigned char *bytes = nullptr;
    int32_t n = 0;
    kesta_asn1_type string_type = 0;
    bool ok = false;
    // When several bits are set, UTF8 wins over BMP, which wins over IA5, then Printable.
    if (choice & KESTA_CERT_STRING_UTF8) {
        string_type = KESTA_ASN1_TYPE_UTF8STRING;
        ok = kesta_ustring_toutf8(text, reinterpret_cast<char **>(&bytes), &n) == 1;
    } else if (choice & KESTA_CERT_STRING_BMP) {
        string_type = KESTA_ASN1_TYPE_BMPSTRING;
        ok = kesta_ustring_tobmp(text, &bytes, &n) == 1;
    } else {
        string_type = (choice & KESTA_CERT_STRING_IA5) ? KESTA_ASN1_TYPE_IA5STRING : KESTA_ASN1_TYPE_PRINTABLESTRING;
        ok = kesta_ustring_toutf8(text, reinterpret_cast<char **>(&bytes), &n) == 1;
        // The characters are checked against the chosen type, so a countryName text with a
        // character outside the printable set gives NULL.
        if (ok) ok = string_type == KESTA_ASN1_TYPE_IA5STRING ? all_ascii(bytes, n) : printable_only(bytes, n);
    }
    kesta_x500attrtypedistval *value =
        ok ? string_atv(kesta_asn1_oid_getstring(type), string_type,
                        std::string(reinterpret_cast<const char *>(bytes), size_t(n)))
           : nullptr;
    kesta_free(bytes);
    if (!value) return nullptr;
    Asn1Value value_owner(KESTA_ASN1_TYPE_PKIXATTRTYPEVAL, value);
    // The built value goes through atv_build like a decoded one, so octets, tag and state are
    // derived the same way; no error context is passed.
    return atv_build(value, nullptr);
}

KESTA_EXPORT void kesta_cert_attrtypeandvalue_free(kesta_cert_attrtypeandvalue *atv) { atv_release(atv); }

KESTA_EXPORT kesta_cert_attrtypeandvalue *kesta_cert_attrtypeandvalue_dup(kesta_cert_attrtypeandvalue *atv)
{
    // A dup is another reference to the same object, and each reference needs its own free.
    return ref(atv);
}

KESTA_EXPORT char *kesta_cert_attrtypeandvalue_gettype(const kesta_cert_attrtypeandvalue *atv)
{
    // A new copy of the dotted text, or NULL when the ATV has no type.
    return atv ? dup_text(atv->type) : nullptr;
}

KESTA_EXPORT kesta_ustring *kesta_cert_attrtypeandvalue_getstring(const kesta_cert_attrtypeandvalue *atv)
{
    // Returns kesta_ustring_dup of the cached text; NULL for values that have no text.
    const kesta_ustring *text = atv ? atv->text() : nullptr;
    return text ? kesta_ustring_dup(text) : nullptr;
}

KESTA_EXPORT kesta_data_blob *kesta_cert_attrtypeandvalue_getvalencode(const kesta_cert_attrtypeandvalue *atv)
{
    if (!atv) return nullptr;
    const kesta_data_blob value = atv->value();
    // A new blob of the value TLV as stored.
    return kesta_data_blob_new(value.data, value.length);
}

KESTA_EXPORT int kesta_cert_attrtypeandvalue_getstrtype(const kesta_cert_attrtypeandvalue *atv, int32_t *tag)
{
    // Fails for values not of universal class (tag -1); any universal tag 1..31 is reported,
    // whether or not it is a string.
    if (!atv || !tag || atv->tag < 0) return 0;
    *tag = atv->tag;
    return 1;
}

/* ---------------------------------------------------------------------- */
/* RDN                                                                      */
/* ---------------------------------------------------------------------- */

KESTA_EXPORT kesta_cert_rdn *kesta_cert_rdn_new(kesta_cert_attrtypeandvalue *atv)
{
    // The RDN takes its own reference to atv; the caller keeps its own.
    if (!atv) return nullptr;
    auto *rdn = make<kesta_cert_rdn>();
    if (!rdn) return nullptr;
    // On failure the reference just taken is dropped again before the RDN is deleted.
    if (!rdn->append(ref(atv))) {
        atv_release(atv);
        delete rdn;
        return nullptr;
    }
    return rdn;
}

// The ATVs stay in DER SET OF order, the order the SET made from them has.
KESTA_EXPORT int kesta_cert_rdn_add(kesta_cert_rdn *rdn, kesta_cert_attrtypeandvalue *atv)
{
    if (!rdn || !atv) return 0;
    // On failure the reference just taken is released, leaving the caller's own.
    if (!rdn->append(ref(atv))) {
        atv_release(atv);
        return 0;
    }
    // After each add the whole array is re-sorted by der_less on each ATV's encoding; stable_sort
    // keeps equal encodings in the order they were added.
    std::stable_sort(rdn->items, rdn->items + rdn->count,
                     [](const kesta_cert_attrtypeandvalue *a, const kesta_cert_attrtypeandvalue *b) {
                         const kesta_data_blob x = a->encoding(), y = b->encoding();
                         return der_less(&x, &y);
                     });
    return 1;
}

KESTA_EXPORT void kesta_cert_rdn_free(kesta_cert_rdn *rdn)
{
    if (unref(rdn)) delete rdn;
}

KESTA_EXPORT kesta_cert_rdn *kesta_cert_rdn_dup(kesta_cert_rdn *rdn) { return ref(rdn); }

KESTA_EXPORT int32_t kesta_cert_rdn_getitemcount(const kesta_cert_rdn *rdn) { return rdn ? rdn->count : 0; }

KESTA_EXPORT kesta_cert_attrtypeandvalue *kesta_cert_rdn_getitem(const kesta_cert_rdn *rdn, int32_t index)
{
    if (!rdn || index < 0 || index >= rdn->count) return nullptr;
    // Returns a new reference that the caller must free with kesta_cert_attrtypeandvalue_free.
    return ref(rdn->items[index]);
}

// Equal counts and a one-to-one pairing of equal ATVs: the pairing keeps
// {x, x} from equalling {x, y}. ATV equality is an equivalence (equal
// encodings give equal prepared forms), so a greedy pairing finds one when
// one exists.
KESTA_EXPORT int kesta_cert_rdn_equals(const kesta_cert_rdn *a, const kesta_cert_rdn *b)
{
    if (a == b) return 1;
    // RDNs with different ATV counts are never equal.
    if (!a || !b || a->count != b->count) return 0;
    bool small[16] = {};
    // Up to 16 ATVs the used flags live on the stack; larger RDNs allocate them, and an allocation
    // failure reads as not equal.
    bool *used = a->count <= 16 ? small : new (std::nothrow) bool[size_t(a->count)]();
    if (!used) return 0;
    int result = 1;
    // Each ATV of b claims the first unused equal ATV of a, and one that finds none ends the loop
    // with result 0. With a = {x, x} and b = {x, y}, y finds no unused equal item, so the RDNs
    // differ.
    for (int32_t j = 0; j < b->count && result; ++j) {
        result = 0;
        for (int32_t i = 0; i < a->count; ++i) {
            if (!used[i] && atv_equals(a->items[i], b->items[j])) {
                used[i] = true;
                result = 1;
                break;
            }
        }
    }
    if (used != small) delete[] used;
    return result;
}

/* ---------------------------------------------------------------------- */
/* DN                                                                       */
/* ---------------------------------------------------------------------- */

KESTA_EXPORT kesta_cert_dn *kesta_cert_dn_new(kesta_x500name *name) { return dn_build(name, nullptr); }

KESTA_EXPORT kesta_cert_dn *kesta_cert_dn_new_ex(kesta_err_ctx *ctx, kesta_x500name *name) { return dn_build(name, ctx); }

KESTA_EXPORT kesta_cert_dn *kesta_cert_dn_empty(void)
{
    // An empty Name is encoded only to get its octets; the DN holds count 0 and no RDN array.
    kesta_x500name *name = kesta_x500name_new();
    kesta_cert_dn *dn = name ? make<kesta_cert_dn>() : nullptr;
    if (dn && !dn->encode(name)) {
        delete dn;
        dn = nullptr;
    }
    kesta_asn1_value_free(KESTA_ASN1_TYPE_X500NAME, name);
    return dn;
}

KESTA_EXPORT int kesta_cert_dn_add(kesta_cert_dn *dn, kesta_cert_rdn *rdn)
{
    if (!dn || !rdn) return 0;
    // The Name is decoded from the held octets, extended and re-encoded, so the octets remain the
    // source of the Name.
    kesta_x500name *name = dn->decode();
    kesta_asn1_list *set = name ? rdn_set(rdn) : nullptr;
    // The RDN's SET is rebuilt from its ATVs' encodings and added to the decoded Name; the list is
    // freed right after, whatever the outcome.
    bool ok = set && kesta_x500name_addrdn(name, set, 1) == 1;
    kesta_asn1_list_free(set, KESTA_ASN1_TYPE_X500ATTRTYPEDISTVAL);
    // The RDN is appended, with a new reference, only after the Name has accepted its SET.
    ok = ok && dn->append(ref(rdn));
    if (ok && !dn->encode(name)) {
        // the RDN stays appended only with the octets that show it
        kesta_cert_rdn_free(dn->items[--dn->count]);
        ok = false;
    }
    kesta_asn1_value_free(KESTA_ASN1_TYPE_X500NAME, name);
    return ok ? 1 : 0;
}

KESTA_EXPORT void kesta_cert_dn_free(kesta_cert_dn *dn)
{
    if (unref(dn)) delete dn;
}

KESTA_EXPORT kesta_cert_dn *kesta_cert_dn_dup(kesta_cert_dn *dn) { return ref(dn); }

KESTA_EXPORT int32_t kesta_cert_dn_getitemcount(const kesta_cert_dn *dn) { return dn ? dn->count : 0; }

KESTA_EXPORT kesta_cert_rdn *kesta_cert_dn_getitem(const kesta_cert_dn *dn, int32_t index)
{
    if (!dn || index < 0 || index >= dn->count) return nullptr;
    // Returns a new reference that the caller must free with kesta_cert_rdn_free.
    return ref(dn->items[index]);
}

// A new decoded Name on each call, owned by the caller.
KESTA_EXPORT kesta_x500name *kesta_cert_dn_getasn1(const kesta_cert_dn *dn) { return dn ? dn->decode() : nullptr; }

// Position by position, each pair of RDNs equal as sets: names that differ
// in an RDN's extra ATV are never equal, whichever side holds it.
KESTA_EXPORT int kesta_cert_dn_equals(const kesta_cert_dn *a, const kesta_cert_dn *b)
{
    if (a == b) return 1;
    if (!a || !b) return 0;
    // Equal octets mean equal names without looking at any RDN.
    if (a->encoding.length == b->encoding.length &&
        std::memcmp(a->encoding.data, b->encoding.data, size_t(a->encoding.length)) == 0)
        return 1;
    // Different RDN counts are never equal; otherwise each position must be equal as a set.
    if (a->count != b->count) return 0;
    for (int32_t i = 0; i < a->count; ++i)
        if (!kesta_cert_rdn_equals(a->items[i], b->items[i])) return 0;
    return 1;
}

KESTA_EXPORT char *kesta_cert_dn_getldapstring(int32_t flags, const kesta_cert_dn *dn)
try {
    // A null DN gives NULL.
    if (!dn) return nullptr;
    std::string out;
    out.reserve(256);
    // RDNs are written last to first and joined by ',', so a Name whose RDNs are C=US, O=Org,
    // CN=Ann in that order gives "CN=Ann,O=Org,C=US".
    for (int32_t i = dn->count - 1; i >= 0; --i) {
        if (i != dn->count - 1) out += ',';
        const kesta_cert_rdn *rdn = dn->items[i];
        for (int32_t j = 0; j < rdn->count; ++j) {
            // ATVs of one RDN are joined by '+' in their stored order.
            if (j) out += '+';
            // One unwritable ATV, such as one without a type or whose hex encoding fails, fails
            // the whole string.
            if (!append_atv(&out, rdn->items[j], flags)) return nullptr;
        }
    }
    // The result is a KESTA_STRDUP copy of the built string.
    return KESTA_STRDUP(out.c_str());
} catch (const std::bad_alloc &) {
    return nullptr;
}

KESTA_EXPORT int kesta_cert_dn_matchldapstring(const kesta_cert_dn *dn, const char *text)
try {
    if (!dn || !text) return 0;
    // An empty name matches only the empty string.
    if (dn->count == 0) return *text == 0;
    // Pieces are split on unescaped ',', and their count must equal the RDN count.
    std::vector<std::string> pieces = split_unescaped(text, ',');
    if (int32_t(pieces.size()) != dn->count) return 0;
    for (int32_t p = 0; p < dn->count; ++p) {
        // Piece p is read against RDN count-1-p, so the string's first piece meets the Name's last
        // RDN, the order getldapstring writes.
        const kesta_cert_rdn *rdn = dn->items[dn->count - 1 - p];
        for (const std::string &part : split_unescaped(pieces[size_t(p)], '+')) {
            // A part of zero or one character cannot hold type=value and fails the match.
            if (part.size() <= 1) return 0;
            bool found = false;
            // Each '+' part must match some ATV of the RDN; parts are not paired one-to-one with
            // ATVs.
            for (int32_t j = 0; j < rdn->count && !found; ++j) found = part_matches(part, rdn->items[j]);
            if (!found) return 0;
        }
    }
    return 1;
} catch (const std::bad_alloc &) {
    // bad_alloc while splitting reads as no match.
    return 0;
}

KESTA_EXPORT kesta_ustring *kesta_cert_dn_getdisplayname(const kesta_cert_dn *dn)
{
    if (!dn) return nullptr;
    // An empty name gives an empty text, not NULL.
    if (dn->count == 0) return kesta_ustring_newascii("", 0);
    // CN first, then OU, then O; each is searched from the last RDN back, and the first one found
    // decides, giving NULL when it has no text.
    for (const char *oid : {"2.5.4.3", "2.5.4.11", "2.5.4.10"}) {
        if (const kesta_cert_attrtypeandvalue *atv = find_in_dn(dn, oid)) {
            const kesta_ustring *text = atv->text();
            return text ? kesta_ustring_dup(text) : nullptr;
        }
    }
    // Without any of these, the first ATV of the last RDN is used.
    const kesta_cert_rdn *last = dn->items[dn->count - 1];
    const kesta_ustring *text = last->count ? last->items[0]->text() : nullptr;
    return text ? kesta_ustring_dup(text) : nullptr;
}

} // extern "C"

/* ---------------------------------------------------------------------- */
/* Plain name texts: names from typed-in texts, and the texts of names    */
/* ---------------------------------------------------------------------- */

namespace {

// A name text also takes this spelling of emailAddress.
constexpr ShortName kTextAlias{"EMAIL", "1.2.840.113549.1.9.1", Syntax::Ia5};

// A dotted OID of at least two arcs: digits and single dots only.
bool dotted_oid(const std::string &text)
{
    // An empty text or one with a dot at either end is refused first; since position 0 is then
    // never a dot, text[i - 1] below is always valid.
    if (text.empty() || text.front() == '.' || text.back() == '.') return false;
    size_t dots = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '.') {
            if (text[i - 1] == '.') return false;
            ++dots;
        } else if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    // At least one dot is needed: "2.5" passes and "25" does not.
    return dots >= 1;
}

// One piece "type=value" of a name text: its OID and value syntax (a short
// name's, also when written as its dotted OID; DirectoryString for any other
// OID).
bool text_type(const std::string &type, std::string *oid, Syntax *syntax)
{
    // Short names, then the read aliases, then "EMAIL" are tried case-insensitively.
    auto named = [&](const ShortName &s) { return strcasecmp(type.c_str(), s.name) == 0; };
    const ShortName *found = std::find_if(std::begin(kShortNames), std::end(kShortNames), named);
    if (found == std::end(kShortNames)) {
        found = std::find_if(std::begin(kReadAliases), std::end(kReadAliases), named);
        if (found == std::end(kReadAliases)) found = named(kTextAlias) ? &kTextAlias : nullptr;
    }
    if (!found && dotted_oid(type)) found = short_name_of(type.c_str());
    if (found) {
        *oid = found->oid;
        *syntax = found->syntax;
        return true;
    }
    // Anything else must be a dotted OID, whose value is then read as a DirectoryString.
    if (!dotted_oid(type)) return false;
    *oid = type;
    *syntax = Syntax::Directory;
    return true;
}

// The ATV value of a typed-in piece: "#" and the hexadecimal DER of one
// element taken as it is, else the unescaped text in the type's string form.
kesta_x500attrtypedistval *text_atv(const std::string &oid, Syntax syntax, const std::string &value)
{
    if (!value.empty() && value[0] == '#') {
        unsigned char *der = nullptr;
        int32_t n = 0;
        // An odd number of hex digits is refused before decoding.
        if ((value.size() - 1) % 2 != 0 ||
            kesta_hexdecode(0, value.c_str() + 1, int32_t(value.size() - 1), &der, &n) != 1)
            return nullptr;
        void *any = nullptr;
        // The octets must be non-empty and decode exactly as one ANY element; the element is kept
        // as given, whatever its type.
        bool ok = n > 0 && decode_exact(der, n, KESTA_ASN1_TYPE_ANY, &any);
        kesta_free(der);
        if (!ok) return nullptr;
        Asn1Value any_owner(KESTA_ASN1_TYPE_ANY, any);
        Asn1Value type(KESTA_ASN1_TYPE_OID, kesta_asn1_oid_new(oid.c_str()));
        // NULL if the OID object cannot be made.
        return type ? kesta_pkixattrtypeval_new(type.as<kesta_asn1_oid>(), any_owner.as<kesta_asn1_any>()) : nullptr;
    }
    std::string plain;
    // Otherwise the text is unescaped first, so "\2C" and "\," both give ','.
    if (!unescape(value, &plain)) return nullptr;
    auto *bytes = reinterpret_cast<const unsigned char *>(plain.data());
    int32_t n = int32_t(plain.size());
    kesta_asn1_type string_type = KESTA_ASN1_TYPE_UTF8STRING;
    switch (syntax) {
    case Syntax::Printable:
        if (!printable_only(bytes, n)) return nullptr;
        string_type = KESTA_ASN1_TYPE_PRINTABLESTRING;
        break;
    case Syntax::Ia5:
        if (!all_ascii(bytes, n)) return nullptr;
        string_type = KESTA_ASN1_TYPE_IA5STRING;
        break;
    case Syntax::Directory:
        // A DirectoryString value uses PrintableString when every character allows it and
        // UTF8String otherwise: "Ann" becomes a PrintableString, "Ann@x" a UTF8String.
        if (printable_only(bytes, n)) string_type = KESTA_ASN1_TYPE_PRINTABLESTRING;
        break;
    }
    return string_atv(oid.c_str(), string_type, plain);
}

// Cuts a name text at its unescaped "," and "+" (a backslash escapes the
// character after it): the pieces and, for each piece after the first, the
// separator before it. A separator at the start is refused.
bool cut_name_text(const std::string &text, std::vector<std::string> *pieces, std::vector<char> *separators)
{
    std::string piece;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // The backslash and the escaped character both stay in the piece, to be unescaped later by
        // text_atv; a backslash as the last character is kept as it is.
        if (c == '\\' && i + 1 < text.size()) {
            piece += c;
            piece += text[++i];
        } else if (c == ',' || c == '+') {
            // Only a separator at the very start is refused; two separators in a row give an empty
            // piece, which is refused later for lacking '='.
            if (i == 0) return false;
            pieces->push_back(std::move(piece));
            piece.clear();
            // separators[k] is the separator before pieces[k + 1].
            separators->push_back(c);
        } else {
            piece += c;
        }
    }
    pieces->push_back(std::move(piece));
    return true;
}

// The value of an ATV as UTF-8 text: the text of a known attribute, else
// the characters of a string value of any type; false for other values.
bool atv_text(const kesta_cert_attrtypeandvalue *atv, std::string *out)
{
    if (!atv) return false;
    // The cached display text serves first; it exists for values with a string tag whose
    // conversion succeeded.
    if (const kesta_ustring *text = atv->text()) {
        *out = utf8_text(text);
        return true;
    }
    Asn1Value value = atv->value_any();
    kesta_asn1_any *any = value.as<kesta_asn1_any>();
    int tag_class = 0;
    int32_t tag = 0;
    // Otherwise the value is decoded anew, and non-universal values have no text.
    if (!any || kesta_asn1_any_gettypeclass(any, &tag_class) != 1 || tag_class != KESTA_ASN1_CLASS_UNIVERSAL ||
        kesta_asn1_any_gettagnumber(any, &tag) != 1)
        return false;
    kesta_asn1_type type = string_type_of_tag(tag);
    void *string = nullptr;
    // A tag without a string type, such as INTEGER, gives false.
    if (!type || kesta_asn1_any_toobject(any, type, &string, nullptr) != 1) return false;
    Asn1Value owner(type, string);
    // IA5String and VisibleString are read as the DisplayText alternatives they also are
    kesta_ustring *text = string_text(uint32_t(tag), static_cast<kesta_asn1_string *>(string), tag == 22 || tag == 26);
    if (!text) return false;
    *out = utf8_text(text);
    kesta_ustring_free(text);
    return true;
}

std::string atv_type(const kesta_cert_attrtypeandvalue *atv)
{
    // An empty string stands for a missing type, which dn_name_string refuses.
    return atv->type ? atv->type : "";
}

} // namespace

namespace kesta::cert {

kesta_x500attrtypedistval *string_atv(const char *oid, kesta_asn1_type string_type, const std::string &text)
{
    Asn1Value type(KESTA_ASN1_TYPE_OID, kesta_asn1_oid_new(oid));
    if (!type) return nullptr;
    // A UTF8String value is checked by building a ustring from it first, so invalid UTF-8 gives
    // NULL.
    if (string_type == KESTA_ASN1_TYPE_UTF8STRING) {
        kesta_ustring *valid = kesta_ustring_newutf8(text.data(), int32_t(text.size()));
        if (!valid) return nullptr;
        kesta_ustring_free(valid);
    }
    // The octets become a plain string and then an ANY of string_type.
    Asn1Value string(KESTA_ASN1_TYPE_STRING,
                     kesta_asn1_string_new(reinterpret_cast<const unsigned char *>(text.data()), int32_t(text.size())));
    if (!string) return nullptr;
    Asn1Value any(KESTA_ASN1_TYPE_ANY, kesta_asn1_objecttoany(string_type, string.as()));
    return any ? kesta_pkixattrtypeval_new(type.as<kesta_asn1_oid>(), any.as<kesta_asn1_any>()) : nullptr;
}

kesta_x500name *name_from_rdns(const std::vector<kesta_asn1_list *> &rdns)
{
    kesta_x500name *name = kesta_x500name_new();
    for (size_t i = 0; name && i < rdns.size(); ++i) {
        // On the first failed addrdn the partial Name is freed and the loop condition stops; the
        // RDN lists stay with the caller.
        if (kesta_x500name_addrdn(name, rdns[i], 1) != 1) {
            kesta_asn1_value_free(KESTA_ASN1_TYPE_X500NAME, name);
            name = nullptr;
        }
    }
    return name;
}

kesta_cert_dn *dn_from_text(const char *text, bool reversed)
try {
    if (!text) return nullptr;
    std::vector<std::string> pieces;
    std::vector<char> separators;
    std::vector<kesta_asn1_list *> rdns;
    // Frees every RDN list still held on any return from dn_from_text, success included.
    struct Release {
        std::vector<kesta_asn1_list *> &rdns;
        ~Release()
        {
            for (kesta_asn1_list *rdn : rdns) kesta_asn1_list_free(rdn, KESTA_ASN1_TYPE_PKIXATTRTYPEVAL);
        }
    } release{rdns};
    // An empty text skips the cut and gives an empty name; a non-empty text that the cut refuses
    // gives NULL.
    if (*text && !cut_name_text(text, &pieces, &separators)) return nullptr;
    for (size_t i = 0; i < pieces.size(); ++i) {
        const std::string &piece = pieces[i];
        size_t eq = piece.find('=');
        // Each piece needs a '=' after at least one type character, while the value after it may
        // be empty.
        if (eq == std::string::npos || eq == 0) return nullptr;
        std::string oid;
        Syntax syntax;
        if (!text_type(piece.substr(0, eq), &oid, &syntax)) return nullptr;
        kesta_x500attrtypedistval *atv = text_atv(oid, syntax, piece.substr(eq + 1));
        if (!atv) return nullptr;
        // The first piece and any piece after ',' open a new RDN, and one after '+' joins the
        // current RDN, so "CN=a+UID=b,O=c" gives two RDNs, the first with two ATVs.
        if (i == 0 || separators[i - 1] == ',') {
            kesta_asn1_list *rdn = kesta_asn1_list_new();
            if (!rdn) {
                kesta_asn1_value_free(KESTA_ASN1_TYPE_PKIXATTRTYPEVAL, atv);
                return nullptr;
            }
            rdns.push_back(rdn);
        }
        if (kesta_asn1_list_put(rdns.back(), atv) != 1) {
            kesta_asn1_value_free(KESTA_ASN1_TYPE_PKIXATTRTYPEVAL, atv);
            return nullptr;
        }
    }
    for (kesta_asn1_list *rdn : rdns)
        if (kesta_asn1_list_getsize(rdn) > 1 && kesta_x500RDN_sort(rdn) != 1) return nullptr;
    // With reversed the first piece becomes the last RDN, as in RFC 4514 text; without it, pieces
    // are taken in Name order.
    if (reversed) std::reverse(rdns.begin(), rdns.end());
    Asn1Value name(KESTA_ASN1_TYPE_X500NAME, name_from_rdns(rdns));
    // The Name is encoded and rebuilt as a DN just like any decoded Name.
    return name ? dn_build(name.as<kesta_x500name>(), nullptr) : nullptr;
} catch (const std::bad_alloc &) {
    return nullptr;
}

bool dn_name_string(const kesta_cert_dn *dn, bool reversed, std::string *out)
{
    if (!dn || !out) return false;
    std::string text;
    for (int32_t i = 0; i < dn->count; ++i) {
        // reversed writes the last RDN first, mirroring dn_from_text.
        const kesta_cert_rdn *rdn = dn->items[reversed ? dn->count - 1 - i : i];
        if (i) text += ',';
        for (int32_t a = 0; a < rdn->count; ++a) {
            const kesta_cert_attrtypeandvalue *atv = rdn->items[a];
            std::string type = atv_type(atv), value;
            // Any ATV without a type or a text fails the whole string; values are written without
            // escaping.
            if (type.empty() || !atv_text(atv, &value)) return false;
            if (a) text += '+';
            // the LDAP short names, but the e-mail type spelt out
            const ShortName *row = short_name_of(type.c_str());
            // E is written as "EmailAddress", other short-named types use their short name, and
            // unnamed ones their dotted OID.
            text += !row ? type : std::strcmp(row->name, "E") ? row->name : "EmailAddress";
            text += '=';
            text += value;
        }
    }
    *out = std::move(text);
    return true;
}

bool dn_part_text(const kesta_cert_dn *dn, const char *oid, std::string *out)
{
    if (!dn || !oid || !out) return false;
    // Searches from the last RDN back; the first ATV of that type decides, so if it has no text
    // the result is false even when a later-checked ATV of that type has one.
    for (int32_t r = dn->count - 1; r >= 0; --r) {
        const kesta_cert_rdn *rdn = dn->items[r];
        for (int32_t a = 0; a < rdn->count; ++a)
            if (atv_type(rdn->items[a]) == oid) return atv_text(rdn->items[a], out);
    }
    return false;
}

} // namespace kesta::cert
