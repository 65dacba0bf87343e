// X.520 and PKCS #9 attribute values: the string CHOICEs DirectoryString,
// the PKCS #9 string and DisplayText (one record: the universal tag of the
// chosen alternative and its string), UUIDPair, PostalAddress, TelexNumber,
// NameAndOptionalUID and SMIMECapabilities.
#include "kept.h"

namespace {

const char kModule[] = "KESTA_ASN1_Attribute";

}  // namespace

using namespace kesta::asn1;

namespace {

struct DirString {
    uint32_t tag;
    kesta_asn1_string *string;
};

struct UuidPair {
    kesta_asn1_octetstring *issuer;
    kesta_asn1_octetstring *subject;
};

struct TelexNumber {
    kesta_asn1_string *number;
    kesta_asn1_string *country;
    kesta_asn1_string *answerback;
};

struct NameAndUid {
    void *name;
    kesta_asn1_bitstring *uid;
    int32_t has_uid;
};

constexpr int32_t kUuidSize = 16;

constexpr uint32_t bit(uint32_t tag) { return 1u << tag; }

// Alternatives by universal tag.
constexpr uint32_t kDirectoryTags = bit(12) | bit(19) | bit(20) | bit(28) | bit(30);
constexpr uint32_t kPkcs9Tags = kDirectoryTags | bit(22);
constexpr uint32_t kDisplayTextTags = bit(12) | bit(22) | bit(26) | bit(30);

bool allowed(uint32_t mask, uint32_t tag) { return tag < 32 && (mask & bit(tag)) != 0; }

// The string type of a universal string tag (all share the string record).
int32_t string_type(uint32_t tag)
{
    switch (tag) {
    case 12: return KESTA_ASN1_TYPE_UTF8STRING;
    case 19: return KESTA_ASN1_TYPE_PRINTABLESTRING;
    case 20: return KESTA_ASN1_TYPE_TELETEXSTRING;
    case 22: return KESTA_ASN1_TYPE_IA5STRING;
    case 26: return KESTA_ASN1_TYPE_VISIBLESTRING;
    case 28: return KESTA_ASN1_TYPE_UNIVERSALSTRING;
    case 30: return KESTA_ASN1_TYPE_BMPSTRING;
    default: return KESTA_ASN1_TYPE_OCTETSTRING;
    }
}

// --- The string CHOICEs: one record, one set of content functions

void dirstring_free(void *value)
{
    auto *d = static_cast<DirString *>(value);
    if (!d) return;
    kesta_asn1_value_free(KESTA_ASN1_TYPE_OCTETSTRING, d->string);
    kesta_free(d);
}

int32_t dirstring_content_length(void *value)
{
    auto *d = static_cast<DirString *>(value);
    return d ? kesta_asn1_content_length(KESTA_ASN1_TYPE_OCTETSTRING, d->string) : KESTA_ASN1_LENGTH_ERROR;
}

int dirstring_encode_content(kesta_stream *stream, void *value, int32_t content_length, int32_t *written,
                             kesta_err_ctx *ctx)
{
    set_count(written, 0);
    auto *d = static_cast<DirString *>(value);
    if (!d) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_ARG_MISSING);
        return 0;
    }
    int rc = kesta_asn1_encode_content(stream, KESTA_ASN1_TYPE_OCTETSTRING, d->string, content_length, written, ctx);
    if (rc != 1) KESTA_ASN1_ENCODE_ERR(ctx, KESTA_ASN1_TYPE_OCTETSTRING);
    return rc;
}

DirString *dirstring_record()
{
    auto *d = static_cast<DirString *>(kesta_malloc(sizeof(DirString), __FILE__, __LINE__));
    if (d) *d = DirString{0, nullptr};
    return d;
}

// The content alone (inside a list): the caller knows the tag.
int dirstring_decode_content(kesta_stream *stream, void **value, int primitive, int32_t content_length, int32_t *read,
                             kesta_err_ctx *ctx)
{
    if (begin_decode(stream, value, read, kModule, ctx) != 1) return 0;
    DirString *d = dirstring_record();
    if (!d) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_MALLOC);
        return 0;
    }
    void *s = nullptr;
    int rc = kesta_asn1_decode_content(stream, KESTA_ASN1_TYPE_OCTETSTRING, &s, primitive, content_length, read, ctx);
    if (rc != 1) {
        dirstring_free(d);
        KESTA_ASN1_DECODE_ERR(ctx, KESTA_ASN1_TYPE_OCTETSTRING);
        return rc;
    }
    d->string = static_cast<kesta_asn1_string *>(s);
    *value = d;
    return 1;
}

int32_t dirstring_length(void *value)
{
    auto *d = static_cast<DirString *>(value);
    if (!d) return KESTA_ASN1_LENGTH_ERROR;
    return kesta_asn1_tlv_length(ops_of(KESTA_ASN1_TYPE_OCTETSTRING)->content_length, int32_t(d->tag), d->string);
}

template <int32_t Type>
int dirstring_encode(kesta_stream *stream, void *value, int32_t *written, kesta_err_ctx *ctx)
{
    set_count(written, 0);
    auto *d = static_cast<DirString *>(value);
    if (!stream || !d || !d->string) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_ARG_MISSING);
        return 0;
    }
    const kesta_asn1_type_ops *ops = ops_of(KESTA_ASN1_TYPE_OCTETSTRING);
    int rc = kesta_asn1_encode_tlv(stream, ops->encode_content, ops->content_length, d->string,
                                   KESTA_ASN1_CLASS_UNIVERSAL, KESTA_ASN1_FORM_EITHER, int32_t(d->tag), written, ctx);
    if (rc != 1) KESTA_ASN1_ENCODE_ERR(ctx, Type);
    return rc;
}

template <int32_t Type, uint32_t Mask>
int dirstring_decode(kesta_stream *stream, void **value, int32_t *read, kesta_err_ctx *ctx)
{
    if (begin_decode(stream, value, read, kModule, ctx) != 1) return 0;
    Identifier id;
    int rc = read_identifier(stream, &id, ctx);
    if (rc != 1) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_DECODE_IDENTIFIER);
        return rc;
    }
    if (id.tag_class != KESTA_ASN1_CLASS_UNIVERSAL || !allowed(Mask, uint32_t(id.tag))) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_INCORRECT_ITEM);
        return 0;
    }
    DirString *d = dirstring_record();
    if (!d) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_MALLOC);
        return 0;
    }
    void *s = nullptr;
    rc = decode_after_identifier(stream, string_type(uint32_t(id.tag)), id, &s, read, ctx);
    if (rc != 1) {
        dirstring_free(d);
        set_count(read, 0);
        KESTA_ASN1_DECODE_ERR(ctx, Type);
        return rc;
    }
    d->tag = uint32_t(id.tag);
    d->string = static_cast<kesta_asn1_string *>(s);
    *value = d;
    return 1;
}

template <uint32_t Mask>
int dirstring_accepts(int tag_class, int, int32_t tag)
{
    return tag_class == KESTA_ASN1_CLASS_UNIVERSAL && tag >= 0 && allowed(Mask, uint32_t(tag));
}

template <int32_t Type, uint32_t Mask>
constexpr kesta_asn1_type_ops dirstring_ops()
{
    return {dirstring_free,           dirstring_content_length, dirstring_length,
            dirstring_encode_content, dirstring_decode_content, dirstring_encode<Type>,
            dirstring_decode<Type, Mask>, dirstring_accepts<Mask>};
}

kesta_x500dirstring *dirstring_new(uint32_t mask, uint32_t tag, kesta_asn1_string *string)
{
    if (!string || !allowed(mask, tag)) return nullptr;
    DirString *d = dirstring_record();
    if (!d) return nullptr;
    d->tag = tag;
    d->string = static_cast<kesta_asn1_string *>(dup(KESTA_ASN1_TYPE_OCTETSTRING, string));
    if (!d->string) {
        dirstring_free(d);
        return nullptr;
    }
    return reinterpret_cast<kesta_x500dirstring *>(d);
}

int dirstring_gettype(const kesta_x500dirstring *v, uint32_t *tag)
{
    if (!v || !tag) return 0;
    *tag = reinterpret_cast<const DirString *>(v)->tag;
    return 1;
}

kesta_asn1_string *dirstring_getstring(const kesta_x500dirstring *v)
{
    return v ? reinterpret_cast<const DirString *>(v)->string : nullptr;
}

// --- UUIDPair: two OCTET STRINGs of exactly 16 octets

int uuids_exact(void *record, kesta_err_ctx *ctx)
{
    auto *u = static_cast<UuidPair *>(record);
    if (kesta_asn1_octetstring_getlength(u->issuer) == kUuidSize &&
        kesta_asn1_octetstring_getlength(u->subject) == kUuidSize)
        return 1;
    KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_INCORRECT_LENGTH);
    return 0;
}

constexpr SequenceHooks kUuidPairHooks{uuids_exact, nullptr};
constexpr Member kUuidPairMembers[] = {
    member(KESTA_ASN1_TYPE_OCTETSTRING, offsetof(UuidPair, issuer)),
    member(KESTA_ASN1_TYPE_OCTETSTRING, offsetof(UuidPair, subject)),
};
constexpr Sequence kUuidPair = sequence(kModule, kUuidPairMembers, sizeof(UuidPair), 0, &kUuidPairHooks);

// A pair is 36 octets of content: a definite length below that cannot hold it.
int uuidpair_decode_content(kesta_stream *stream, void **value, int primitive, int32_t content_length,
                            int32_t *read, kesta_err_ctx *ctx)
{
    if (!primitive && content_length >= 0 && content_length < 2 * (kUuidSize + 2)) {
        if (value) *value = nullptr;
        set_count(read, 0);
        KESTA_ASN1_ERR(ctx, KESTA_ERR_ARG_RANGE);
        return 0;
    }
    return sequence_decode_content(kUuidPair, stream, value, primitive, content_length, read, ctx);
}

// --- PostalAddress: at least one line

constexpr ListType kPostalAddress{kModule, KESTA_ASN1_TYPE_X500DIRSTRING, true};

int postal_decode_content(kesta_stream *stream, void **value, int primitive, int32_t content_length, int32_t *read,
                          kesta_err_ctx *ctx)
{
    if (content_length == 0) {
        if (value) *value = nullptr;
        set_count(read, 0);
        KESTA_ASN1_ERR(ctx, KESTA_ERR_ARG_RANGE);
        return 0;
    }
    return list_type_decode_content(kPostalAddress, stream, value, primitive, content_length, read, ctx);
}

// --- TelexNumber: three PrintableStrings, none empty

int telex_not_empty(void *record, kesta_err_ctx *ctx)
{
    auto *t = static_cast<TelexNumber *>(record);
    for (kesta_asn1_string *s : {t->number, t->country, t->answerback}) {
        if (kesta_asn1_string_getlength(s) == 0) {
            KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_INCORRECT_SIZE);
            return 0;
        }
    }
    return 1;
}

constexpr SequenceHooks kTelexHooks{telex_not_empty, nullptr};
constexpr Member kTelexMembers[] = {
    member(KESTA_ASN1_TYPE_PRINTABLESTRING, offsetof(TelexNumber, number)),
    member(KESTA_ASN1_TYPE_PRINTABLESTRING, offsetof(TelexNumber, country)),
    member(KESTA_ASN1_TYPE_PRINTABLESTRING, offsetof(TelexNumber, answerback)),
};
constexpr Sequence kTelex = sequence(kModule, kTelexMembers, sizeof(TelexNumber), 0, &kTelexHooks);

// --- NameAndOptionalUID

constexpr Member kNameAndUidMembers[] = {
    member(KESTA_ASN1_TYPE_X500NAME, offsetof(NameAndUid, name)),
    member(KESTA_ASN1_TYPE_BITSTRING, offsetof(NameAndUid, uid)).optional(offsetof(NameAndUid, has_uid)),
};
constexpr Sequence kNameAndUid = sequence(kModule, kNameAndUidMembers, sizeof(NameAndUid));

// --- SMIMECapabilities

constexpr ListType kSmimeCapabilities{kModule, KESTA_ASN1_TYPE_X500SMIMECAPABILITY, false};

}  // namespace

KESTA_ASN1_DEFINE_OPS(X500DIRSTRING) = dirstring_ops<KESTA_ASN1_TYPE_X500DIRSTRING, kDirectoryTags>();
KESTA_ASN1_DEFINE_OPS(PKCS9STRING) = dirstring_ops<KESTA_ASN1_TYPE_PKCS9STRING, kPkcs9Tags>();
KESTA_ASN1_DEFINE_OPS(PKIXDISPLAYTEXT) = dirstring_ops<KESTA_ASN1_TYPE_PKIXDISPLAYTEXT, kDisplayTextTags>();
KESTA_ASN1_DEFINE_OPS(X500UUIDPAIR) = {Described<kUuidPair>::free_value,     Described<kUuidPair>::content_length,
                                       nullptr,                              Described<kUuidPair>::encode_content,
                                       uuidpair_decode_content,              nullptr,
                                       nullptr,                              nullptr};
KESTA_ASN1_DEFINE_OPS(X500POSTALADDRESS) = {Described<kPostalAddress>::free_value,
                                            Described<kPostalAddress>::content_length,
                                            nullptr,
                                            Described<kPostalAddress>::encode_content,
                                            postal_decode_content,
                                            nullptr,
                                            nullptr,
                                            nullptr};
KESTA_ASN1_DEFINE_OPS(X500TELEXNUM) = sequence_ops<kTelex>();
KESTA_ASN1_DEFINE_OPS(X500NAMEANDOPTUID) = sequence_ops<kNameAndUid>();
KESTA_ASN1_DEFINE_OPS(X500SMIMECAPABILITIES) = list_type_ops<kSmimeCapabilities>();

extern "C" {

KESTA_EXPORT kesta_x500dirstring *kesta_x500dirstring_new(uint32_t tag, kesta_asn1_string *string)
{
    return dirstring_new(kDirectoryTags, tag, string);
}

KESTA_EXPORT kesta_x500dirstring *kesta_pkcs9string_new(uint32_t tag, kesta_asn1_string *string)
{
    return dirstring_new(kPkcs9Tags, tag, string);
}

KESTA_EXPORT kesta_x500dirstring *kesta_pkixdisplaytext_new(uint32_t tag, kesta_asn1_string *string)
{
    return dirstring_new(kDisplayTextTags, tag, string);
}

KESTA_EXPORT int kesta_x500dirstring_gettype(const kesta_x500dirstring *v, uint32_t *tag)
{
    return dirstring_gettype(v, tag);
}

KESTA_EXPORT int kesta_pkcs9string_gettype(const kesta_x500dirstring *v, uint32_t *tag)
{
    return dirstring_gettype(v, tag);
}

KESTA_EXPORT int kesta_pkixdisplaytext_gettype(const kesta_x500dirstring *v, uint32_t *tag)
{
    return dirstring_gettype(v, tag);
}

KESTA_EXPORT kesta_asn1_string *kesta_x500dirstring_getstring(const kesta_x500dirstring *v)
{
    return dirstring_getstring(v);
}

KESTA_EXPORT kesta_asn1_string *kesta_pkcs9string_getstring(const kesta_x500dirstring *v)
{
    return dirstring_getstring(v);
}

KESTA_EXPORT kesta_asn1_string *kesta_pkixdisplaytext_getstring(const kesta_x500dirstring *v)
{
    return dirstring_getstring(v);
}

KESTA_EXPORT kesta_x500uuidpair *kesta_x500uuidpair_new(const unsigned char *issuer, const unsigned char *subject)
{
    if (!issuer || !subject) return nullptr;
    auto *u = static_cast<UuidPair *>(sequence_new(kUuidPair));
    if (!u) return nullptr;
    u->issuer = kesta_asn1_octetstring_new(issuer, kUuidSize);
    u->subject = kesta_asn1_octetstring_new(subject, kUuidSize);
    if (!u->issuer || !u->subject) {
        sequence_free(kUuidPair, u);
        return nullptr;
    }
    return reinterpret_cast<kesta_x500uuidpair *>(u);
}

KESTA_EXPORT int kesta_x500uuidpair_getissueruuid(const kesta_x500uuidpair *v, unsigned char *out)
{
    return v && out ? kesta_asn1_octetstring_getall(reinterpret_cast<const UuidPair *>(v)->issuer, out) : 0;
}

KESTA_EXPORT int kesta_x500uuidpair_getsubjectuuid(const kesta_x500uuidpair *v, unsigned char *out)
{
    return v && out ? kesta_asn1_octetstring_getall(reinterpret_cast<const UuidPair *>(v)->subject, out) : 0;
}

KESTA_EXPORT kesta_x500telexnum *kesta_x500telexnum_new(kesta_asn1_string *number, kesta_asn1_string *country,
                                                        kesta_asn1_string *answerback)
{
    if (!number || !country || !answerback) return nullptr;
    using T = TelexNumber;
    return reinterpret_cast<kesta_x500telexnum *>(
        build<T>(kTelex, {{KESTA_ASN1_TYPE_PRINTABLESTRING, offsetof(T, number), number},
                          {KESTA_ASN1_TYPE_PRINTABLESTRING, offsetof(T, country), country},
                          {KESTA_ASN1_TYPE_PRINTABLESTRING, offsetof(T, answerback), answerback}}));
}

KESTA_EXPORT kesta_asn1_string *kesta_x500telexnum_gettelexnum(const kesta_x500telexnum *v)
{
    return v ? reinterpret_cast<const TelexNumber *>(v)->number : nullptr;
}

KESTA_EXPORT kesta_asn1_string *kesta_x500telexnum_getcoutrycode(const kesta_x500telexnum *v)
{
    return v ? reinterpret_cast<const TelexNumber *>(v)->country : nullptr;
}

KESTA_EXPORT kesta_asn1_string *kesta_x500telexnum_getanswerback(const kesta_x500telexnum *v)
{
    return v ? reinterpret_cast<const TelexNumber *>(v)->answerback : nullptr;
}

KESTA_EXPORT kesta_x500nameandoptuid *kesta_x500nameandoptuid_new(kesta_x500name *name, kesta_asn1_bitstring *uid)
{
    if (!name) return nullptr;
    using N = NameAndUid;
    return reinterpret_cast<kesta_x500nameandoptuid *>(
        build<N>(kNameAndUid, {{KESTA_ASN1_TYPE_X500NAME, offsetof(N, name), name},
                               {KESTA_ASN1_TYPE_BITSTRING, offsetof(N, uid), uid, offsetof(N, has_uid)}}));
}

KESTA_EXPORT kesta_x500name *kesta_x500nameandoptuid_getname(const kesta_x500nameandoptuid *v)
{
    return v ? static_cast<kesta_x500name *>(reinterpret_cast<const NameAndUid *>(v)->name) : nullptr;
}

KESTA_EXPORT kesta_asn1_bitstring *kesta_x500nameandoptuid_getuid(const kesta_x500nameandoptuid *v)
{
    const auto *n = reinterpret_cast<const NameAndUid *>(v);
    return n && n->has_uid ? n->uid : nullptr;
}

}  // extern "C"
