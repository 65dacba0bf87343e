// X.500 names and attributes: Name, RDN, AttributeTypeAndDistinguishedValue
// (and its RFC 5280 form), contexts, the valuesWithContext items and sets,
// the X.501 Attribute, and the DER SET OF sorts. A Name and an attribute
// type-and-value keep the octets of their first encoding (or of the input
// they came from) and write them back, so signatures over received names
// stay valid. The kept-encoding helpers of kept.h live here too.
#include "kept.h"

namespace {

// Codes X.500 names and their parts through table-driven sequence and list descriptors, plus a
// kept-octets layer for the two elements whose exact bytes matter. An AttrTypeDistVal and a Name
// each carry a Kept. Decoding through kept_decode stores the raw element next to the parsed
// record. Encoding through kept_encode writes those octets, building and keeping them first when
// none are kept. The PKIX attribute type-and-value reuses the same record and kept octets but
// refuses records with contexts or a false primary flag; exported constructors copy their
// arguments, getters hand back members in place, and the sorts order SET OF contents innermost
// first.
const char kModule[] = "KESTA_ASN1_X500Name";

}  // namespace

using namespace kesta::asn1;

// ---------------------------------------------------------------------------
// Kept encodings (shared with the certificate, CRL and request modules)
// ---------------------------------------------------------------------------

namespace kesta::asn1 {

// Encodes value as type into a new memory stream and passes that stream to kept_take, which fills
// k with the complete element. Returns the encoder's code. A failed take is reported as a memory
// error and turns success into 0. k is not touched when encoding fails, and the scratch stream is
// freed on every path.
int kept_fill_value(Kept &k, int32_t type, void *value, int32_t initial_size, const char *module,
                    kesta_err_ctx *ctx)
{
    kesta_stream *mem = new_mem(initial_size, module, ctx);
    if (!mem) return 0;
    int rc = kesta_asn1_encode(mem, type, value, nullptr, ctx);
    if (rc == 1 && kept_take(k, mem) != 1) {
        put_error(ctx, module, __LINE__, KESTA_ERR_MALLOC);
        rc = 0;
    }
    kesta_stream_free(mem);
    return rc;
}

// Points at k's octets, filling them from value on first use, and stores their count in *length.
// No error context is passed to the fill, so a failure shows only as NULL. The pointer belongs to
// k and lasts until k is released or refilled.
const unsigned char *kept_ref(Kept &k, int32_t type, void *value, int32_t initial_size, const char *module,
                              int32_t *length)
{
    if (!value || !length) return nullptr;
    if (!k.valid && kept_fill_value(k, type, value, initial_size, module, nullptr) != 1) return nullptr;
    *length = k.length;
    return k.octets;
}

// Whole-element length: the kept count when octets are kept; otherwise kesta_asn1_tlv_length works
// it out for a tag-16 SEQUENCE from the type's content_length entry. A NULL value, or a type with
// no content_length entry, gives KESTA_ASN1_LENGTH_ERROR. k itself must not be NULL.
int32_t kept_length(int32_t type, void *value, const Kept *k)
{
    if (!value) return KESTA_ASN1_LENGTH_ERROR;
    if (k->valid) return k->length;
    const kesta_asn1_type_ops *ops = ops_of(type);
    if (!ops || !ops->content_length) return KESTA_ASN1_LENGTH_ERROR;
    return kesta_asn1_tlv_length(ops->content_length, 16, value);
}

// Writes the element from k's octets. When k is not valid it first builds them as a universal
// constructed SEQUENCE from the type's content encoder and keeps them, so later encodes and
// kept_ref reuse the same bytes. *written is zeroed first and set to the full length only after
// the write succeeds.
int kept_encode(kesta_stream *stream, int32_t type, void *value, Kept *k, int32_t initial_size,
                int32_t *written, const char *module, kesta_err_ctx *ctx)
{
    set_count(written, 0);
    if (!stream || !value) {
        put_error(ctx, module, __LINE__, KESTA_ERR_ARG_MISSING);
        return 0;
    }
    // Only the first encode of a record builds the octets. If the write below then fails, the
    // octets just built stay kept.
    if (!k->valid) {
        const kesta_asn1_type_ops *ops = ops_of(type);
        kesta_stream *mem = new_mem(initial_size, module, ctx);
        if (!mem) return 0;
        int rc = kesta_asn1_encode_tlv(mem, ops->encode_content, ops->content_length, value,
                                       KESTA_ASN1_CLASS_UNIVERSAL, KESTA_ASN1_FORM_CONSTRUCTED, 16,
                                       nullptr, ctx);
        if (rc == 1 && kept_take(*k, mem) != 1) {
            put_error(ctx, module, __LINE__, KESTA_ERR_MALLOC);
            rc = 0;
        }
        kesta_stream_free(mem);
        if (rc != 1) return rc;
    }
    if (!kesta_stream_writen(stream, k->octets, k->length)) {
        kesta_asn1_encode_puterr(ctx, type, module, __LINE__);
        return 0;
    }
    set_count(written, k->length);
    return 1;
}

// Reads one raw TLV, then parses it again from a read-only stream over those same bytes, so the
// record and its kept octets come from identical input. form_code chooses the error for a
// primitive-form SEQUENCE identifier: with it set, the PC-bit error; without it, the
// incorrect-item error. On success the bytes become the Kept found kept_offset bytes into the
// record, and *read is the raw length.
int kept_decode(kesta_stream *stream, int32_t type, void **value, size_t kept_offset, bool form_code,
                int32_t *read, const char *module, kesta_err_ctx *ctx)
{
    if (begin_decode(stream, value, read, module, ctx) != 1) return 0;
    unsigned char *bytes = nullptr;
    int32_t length = 0;
    // bytes is owned here until it is either stored in the record's Kept or freed on a failure
    // path.
    int rc = kesta_asn1_decode_rawtlv(stream, &bytes, &length, ctx);
    if (rc != 1) return rc;
    kesta_stream *in = kesta_stream_new_romem(bytes, length, 0);
    void *v = nullptr;
    Identifier id;
    int32_t content_length = 0, n = 0, m = 0;
    if (!in) {
        put_error(ctx, module, __LINE__, KESTA_ERR_MALLOC);
        rc = 0;
    } else if ((rc = read_identifier(in, &id, ctx)) != 1) {
        put_error(ctx, module, __LINE__, KESTA_ASN1_ERR_DECODE_IDENTIFIER);
    } else if (id.tag_class != KESTA_ASN1_CLASS_UNIVERSAL || id.tag != 16 || (id.primitive && !form_code)) {
        put_error(ctx, module, __LINE__, KESTA_ASN1_ERR_INCORRECT_ITEM);
        rc = 0;
    } else if (id.primitive) {
        put_error(ctx, module, __LINE__, KESTA_ASN1_ERR_PC_BIT);
        rc = 0;
    } else if ((rc = kesta_asn1_decode_length(in, &content_length, &n, ctx)) != 1) {
        put_error(ctx, module, __LINE__, KESTA_ASN1_ERR_DECODE_LENGTH);
    } else if ((rc = kesta_asn1_decode_content(in, type, &v, 0, content_length, &m, ctx)) != 1) {
        v = nullptr;
    } else if (int64_t(id.size) + n + m != length) {
        put_error(ctx, module, __LINE__, KESTA_ASN1_ERR_INCORRECT_LENGTH);
        rc = 0;
    }
    kesta_stream_free(in);
    // On failure the partly decoded value and the raw bytes are both freed, and the type's decode
    // error is added to the context.
    if (rc != 1) {
        kesta_asn1_value_free(type, v);
        kesta_free(bytes);
        kesta_asn1_decode_puterr(ctx, type, module, __LINE__);
        return rc ? rc : 0;
    }
    // The record's Kept is released before it is overwritten, so no earlier buffer is left without
    // an owner.
    Kept *k = kept_at(v, kept_offset);
    kept_release(*k);
    *k = Kept{bytes, length, 1, 0};
    *value = v;
    set_count(read, length);
    return 1;
}

// Decodes one element of type from a byte range and requires it to fill the range exactly. For
// example, 10 input octets holding an 8-octet element followed by 2 more octets free the value and
// fail with an incorrect-length error. *value is NULL after every failure.
int decode_exact(const unsigned char *bytes, int32_t length, int32_t type, void **value, const char *module,
                 kesta_err_ctx *ctx)
{
    *value = nullptr;
    kesta_stream *in = kesta_stream_new_romem(bytes, length, 0);
    if (!in) {
        put_error(ctx, module, __LINE__, KESTA_ERR_MALLOC);
        return 0;
    }
    int32_t n = 0;
    int rc = kesta_asn1_decode(in, type, value, &n, ctx);
    kesta_stream_free(in);
    if (rc != 1) {
        *value = nullptr;
        return rc;
    }
    if (n != length) {
        kesta_asn1_value_free(type, *value);
        *value = nullptr;
        put_error(ctx, module, __LINE__, KESTA_ASN1_ERR_INCORRECT_LENGTH);
        return 0;
    }
    return 1;
}

// Deep copy of a list, with each element duplicated through dup as element_type. A NULL list gives
// NULL and an empty list gives an empty copy. If a duplicate or a put fails, the element in hand
// and the partial copy are freed and NULL is returned.
kesta_asn1_list *list_copy(const kesta_asn1_list *list, int32_t element_type)
{
    if (!list) return nullptr;
    kesta_asn1_list *copy = kesta_asn1_list_new();
    if (!copy) return nullptr;
    for (int32_t i = 0; i < list->count; ++i) {
        void *e = dup(element_type, list->items[i]);
        if (!e || !kesta_asn1_list_put(copy, e)) {
            kesta_asn1_value_free(element_type, e);
            kesta_asn1_list_free(copy, element_type);
            return nullptr;
        }
    }
    return copy;
}

}  // namespace kesta::asn1

// ---------------------------------------------------------------------------
// Records and member tables
// ---------------------------------------------------------------------------

namespace {

// One context: its type, a non-empty set of values, and the fallback flag, which the member table
// defaults to false.
struct Context {
    kesta_asn1_oid *type;
    kesta_asn1_list *values;  // SET SIZE (1..MAX) OF ANY
    kesta_asn1_boolean *fallback;
};

// One member of an RDN; primary defaults to true and contexts count only while has_contexts is
// set. kept holds the element's octets as received or as first encoded, and the same record serves
// the PKIX form.
struct AttrTypeDistVal {
    kesta_asn1_oid *type;
    kesta_asn1_any *value;
    kesta_asn1_boolean *primary;
    kesta_asn1_list *contexts;  // DN ValuesWithContext items
    int32_t has_contexts;
    Kept kept;
};

// Item of the distinguished-value contexts set: an optional [0]-tagged distinguished value,
// flagged by has_dist_value, and its required context list.
struct DnValuesItem {
    kesta_asn1_any *dist_value;
    int32_t has_dist_value;
    kesta_asn1_list *contexts;  // Context values
};

// X.501 attribute: a type, a SET OF values, and optional values-with-context items flagged by
// has_contexts.
struct Attribute {
    kesta_asn1_oid *type;
    kesta_asn1_list *values;  // SET OF ANY
    kesta_asn1_list *contexts;  // attribute ValuesWithContext items
    int32_t has_contexts;
};

// Item of an attribute's values-with-context set: a value that must not be an end-of-contents, and
// its context list.
struct AttrValuesItem {
    kesta_asn1_any *value;
    kesta_asn1_list *contexts;
};

// A Name is its RDN sequence plus kept octets; name_encode writes the kept octets whenever they
// are valid.
struct Name {
    kesta_asn1_list *rdns;
    Kept kept;
};

// True only for an ANY holding an end-of-contents marker. NULL gives false, so callers that need a
// value must check for NULL themselves.
bool is_eoc_any(const kesta_asn1_any *any) { return any && any->eoc; }

// Release hook of the atdv descriptor: frees the kept octets along with the record.
void release_kept_atdv(void *record) { kept_release(static_cast<AttrTypeDistVal *>(record)->kept); }

constexpr Member kContextMembers[] = {
    member(KESTA_ASN1_TYPE_OID, offsetof(Context, type)),
    member(KESTA_ASN1_TYPE_SETOF_ANY_NONEMPTY, offsetof(Context, values)),
    member(KESTA_ASN1_TYPE_BOOLEAN, offsetof(Context, fallback)).default_value(0),
};
constexpr Sequence kContext = sequence(kModule, kContextMembers, sizeof(Context));

// A value, a distinguished value or an attribute value is never an end-of-contents.
constexpr SequenceHooks kAtdvHooks{refuse_eoc_member<kModule, AttrTypeDistVal, &AttrTypeDistVal::value>,
                                   release_kept_atdv};
constexpr Member kAtdvMembers[] = {
    member(KESTA_ASN1_TYPE_OID, offsetof(AttrTypeDistVal, type)),
    member(KESTA_ASN1_TYPE_ANY, offsetof(AttrTypeDistVal, value)),
    member(KESTA_ASN1_TYPE_BOOLEAN, offsetof(AttrTypeDistVal, primary)).default_value(1),
    member(KESTA_ASN1_TYPE_X500DNVALUESWITHCONTEXT, offsetof(AttrTypeDistVal, contexts))
        .optional(offsetof(AttrTypeDistVal, has_contexts)),
};
constexpr Sequence kAtdv = sequence(kModule, kAtdvMembers, sizeof(AttrTypeDistVal), 0, &kAtdvHooks);

// A decoded distinguished value that is an end-of-contents is refused with the not-a-value error.
constexpr SequenceHooks kDnItemHooks{
    refuse_eoc_member<kModule, DnValuesItem, &DnValuesItem::dist_value, KESTA_ASN1_ERR_EOC_NOT_VALUE>, nullptr};
constexpr Member kDnItemMembers[] = {
    member(KESTA_ASN1_TYPE_ANY, offsetof(DnValuesItem, dist_value))
        .explicit_tag(0)
        .optional(offsetof(DnValuesItem, has_dist_value)),
    member(KESTA_ASN1_TYPE_X500CONTEXTLIST, offsetof(DnValuesItem, contexts)),
};
constexpr Sequence kDnItem = sequence(kModule, kDnItemMembers, sizeof(DnValuesItem), 0, &kDnItemHooks);

constexpr SequenceHooks kAttrItemHooks{
    refuse_eoc_member<kModule, AttrValuesItem, &AttrValuesItem::value, KESTA_ASN1_ERR_EOC_NOT_VALUE>, nullptr};
constexpr Member kAttrItemMembers[] = {
    member(KESTA_ASN1_TYPE_ANY, offsetof(AttrValuesItem, value)),
    member(KESTA_ASN1_TYPE_X500CONTEXTLIST, offsetof(AttrValuesItem, contexts)),
};
constexpr Sequence kAttrItem = sequence(kModule, kAttrItemMembers, sizeof(AttrValuesItem), 0, &kAttrItemHooks);

constexpr Member kAttributeMembers[] = {
    member(KESTA_ASN1_TYPE_OID, offsetof(Attribute, type)),
    member(KESTA_ASN1_TYPE_SETOF_ANY, offsetof(Attribute, values)),
    member(KESTA_ASN1_TYPE_X500ATTRVALUESWITHCONTEXT, offsetof(Attribute, contexts))
        .optional(offsetof(Attribute, has_contexts)),
};
constexpr Sequence kAttribute = sequence(kModule, kAttributeMembers, sizeof(Attribute));

constexpr ListType kContextList{kModule, KESTA_ASN1_TYPE_X500CONTEXT, true};
constexpr ListType kDnValuesWithContext{kModule, KESTA_ASN1_TYPE_X500DNVALUESWITHCONTEXTITEM, true};
constexpr ListType kAttrValuesWithContext{kModule, KESTA_ASN1_TYPE_X500ATTRVALUESWITHCONTEXTITEM, true};
constexpr ListType kRdn{kModule, KESTA_ASN1_TYPE_X500ATTRTYPEDISTVAL, false};

// --- AttributeTypeAndDistinguishedValue: whole-element coding with kept octets

int32_t atdv_length(void *value)
{
    // The length comes from kept_length, so a record with kept octets reports their count, not the
    // size of its current fields.
    return value ? kept_length(KESTA_ASN1_TYPE_X500ATTRTYPEDISTVAL, value, &static_cast<AttrTypeDistVal *>(value)->kept)
                 : KESTA_ASN1_LENGTH_ERROR;
}

int atdv_encode(kesta_stream *stream, void *value, int32_t *written, kesta_err_ctx *ctx)
{
    // With a NULL value an empty local Kept is passed, and kept_encode rejects the missing value
    // before using it.
    Kept *k = value ? &static_cast<AttrTypeDistVal *>(value)->kept : nullptr;
    Kept none{};
    return kept_encode(stream, KESTA_ASN1_TYPE_X500ATTRTYPEDISTVAL, value, k ? k : &none, 256, written, kModule,
                       ctx);
}

int atdv_decode(kesta_stream *stream, void **value, int32_t *read, kesta_err_ctx *ctx)
{
    // The raw element is kept in the record. Because form_code is true, a primitive-form
    // identifier is reported as a PC-bit error.
    return kept_decode(stream, KESTA_ASN1_TYPE_X500ATTRTYPEDISTVAL, value, offsetof(AttrTypeDistVal, kept), true,
                       read, kModule, ctx);
}

// --- AttributeTypeAndValue: the same record in the RFC 5280 form only

bool pkix_form(const AttrTypeDistVal *v)
{
    // The RFC 5280 form holds only when there are no contexts and the primary flag is absent or
    // true. For example, a record decoded with primary FALSE fails here.
    return !v->has_contexts && (!v->primary || kesta_asn1_boolean_istrue(v->primary));
}

int32_t pkix_content_length(void *value)
{
    auto *v = static_cast<AttrTypeDistVal *>(value);
    // Records outside the PKIX form get the length error instead of a length, matching the refusal
    // in the PKIX encoders.
    if (!v || !pkix_form(v)) return KESTA_ASN1_LENGTH_ERROR;
    return sequence_content_length(kAtdv, value);
}

int32_t pkix_length(void *value)
{
    auto *v = static_cast<AttrTypeDistVal *>(value);
    if (!v || !pkix_form(v)) return KESTA_ASN1_LENGTH_ERROR;
    // Both forms of one record share the same kept octets, so they report and write the same
    // bytes.
    return atdv_length(value);
}

int pkix_encode_content(kesta_stream *stream, void *value, int32_t content_length, int32_t *written,
                        kesta_err_ctx *ctx)
{
    set_count(written, 0);
    auto *v = static_cast<AttrTypeDistVal *>(value);
    // Only records in PKIX form reach the generic sequence encoder. Others fail with the not-PKIX
    // error before anything is written.
    if (v && !pkix_form(v)) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_NOT_PKIX_ATTRTYPEVAL);
        return 0;
    }
    return sequence_encode_content(kAtdv, stream, value, content_length, written, ctx);
}

// Checks a freshly decoded record. On failure it frees the record itself, so the caller only
// clears its pointer.
int pkix_check(void *value, kesta_err_ctx *ctx)
{
    if (pkix_form(static_cast<AttrTypeDistVal *>(value))) return 1;
    kesta_asn1_value_free(KESTA_ASN1_TYPE_X500ATTRTYPEDISTVAL, value);
    KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_NOT_PKIX_ATTRTYPEVAL);
    return 0;
}

int pkix_decode_content(kesta_stream *stream, void **value, int primitive, int32_t content_length, int32_t *read,
                        kesta_err_ctx *ctx)
{
    int rc = sequence_decode_content(kAtdv, stream, value, primitive, content_length, read, ctx);
    if (rc != 1) return rc;
    if (pkix_check(*value, ctx) == 1) return 1;
    *value = nullptr;
    set_count(read, 0);
    return 0;
}

// Whole-element encoding through the kept octets, after the form check. Any failure also adds the
// PKIX type's encode error to the context.
int pkix_encode(kesta_stream *stream, void *value, int32_t *written, kesta_err_ctx *ctx)
{
    set_count(written, 0);
    auto *v = static_cast<AttrTypeDistVal *>(value);
    int rc = 0;
    if (v && !pkix_form(v))
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_NOT_PKIX_ATTRTYPEVAL);
    else
        rc = atdv_encode(stream, value, written, ctx);
    if (rc != 1) KESTA_ASN1_ENCODE_ERR(ctx, KESTA_ASN1_TYPE_PKIXATTRTYPEVAL);
    return rc;
}

// Decodes as the X.500 form, keeping the octets, then refuses records outside the PKIX form.
// Errors from the first decode are returned without the extra PKIX entry.
int pkix_decode(kesta_stream *stream, void **value, int32_t *read, kesta_err_ctx *ctx)
{
    int rc = atdv_decode(stream, value, read, ctx);
    if (rc != 1) return rc;
    if (pkix_check(*value, ctx) == 1) return 1;
    *value = nullptr;
    set_count(read, 0);
    KESTA_ASN1_DECODE_ERR(ctx, KESTA_ASN1_TYPE_PKIXATTRTYPEVAL);
    return 0;
}

// --- Name: the RDNs, written through the kept octets

void name_free(void *value)
{
    // Frees the RDN lists and their members, then the kept octets, then the record itself. NULL is
    // ignored.
    auto *n = static_cast<Name *>(value);
    if (!n) return;
    kesta_asn1_list_free(n->rdns, KESTA_ASN1_TYPE_X500RDN);
    kept_release(n->kept);
    kesta_free(n);
}

int32_t name_content_length(void *value)
{
    auto *n = static_cast<Name *>(value);
    // Counts the current RDN list, not the kept octets.
    return n ? kesta_asn1_list_content_length(n->rdns, KESTA_ASN1_TYPE_X500RDN) : KESTA_ASN1_LENGTH_ERROR;
}

int32_t name_length(void *value)
{
    return value ? kept_length(KESTA_ASN1_TYPE_X500NAME, value, &static_cast<Name *>(value)->kept)
                 : KESTA_ASN1_LENGTH_ERROR;
}

// Writes the RDN list as content. Unlike name_encode, this path neither reads nor fills the kept
// octets.
int name_encode_content(kesta_stream *stream, void *value, int32_t content_length, int32_t *written,
                        kesta_err_ctx *ctx)
{
    set_count(written, 0);
    auto *n = static_cast<Name *>(value);
    if (!stream || !n) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_ARG_MISSING);
        return 0;
    }
    return kesta_asn1_list_encode_content(stream, n->rdns, KESTA_ASN1_TYPE_X500RDN, content_length, written, ctx);
}

// Returns a zeroed Name, so rdns is NULL and kept is not valid until something fills it.
Name *name_record()
{
    auto *n = static_cast<Name *>(kesta_malloc(sizeof(Name), __FILE__, __LINE__));
    if (n) std::memset(n, 0, sizeof *n);
    return n;
}

// Decodes the content as a list of RDNs into a new record, leaving its kept octets empty; only
// kept_decode fills them. On failure the half-built record is freed, along with whatever list was
// read.
int name_decode_content(kesta_stream *stream, void **value, int primitive, int32_t content_length, int32_t *read,
                        kesta_err_ctx *ctx)
{
    if (begin_decode(stream, value, read, kModule, ctx) != 1) return 0;
    Name *n = name_record();
    if (!n) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_MALLOC);
        return 0;
    }
    int rc = list_decode_elements(stream, &n->rdns, KESTA_ASN1_TYPE_X500RDN, primitive, content_length, read,
                                  KESTA_ERR_ARG_RANGE, ctx);
    if (rc != 1) {
        name_free(n);
        return rc;
    }
    *value = n;
    return 1;
}

// Writes the kept octets. The first time, it builds them from the RDNs, starting from a 1024-octet
// buffer.
int name_encode(kesta_stream *stream, void *value, int32_t *written, kesta_err_ctx *ctx)
{
    Kept none{};
    Kept *k = value ? &static_cast<Name *>(value)->kept : &none;
    return kept_encode(stream, KESTA_ASN1_TYPE_X500NAME, value, k, 1024, written, kModule, ctx);
}

int name_decode(kesta_stream *stream, void **value, int32_t *read, kesta_err_ctx *ctx)
{
    // Because form_code is false, a primitive-form identifier is reported as an incorrect item.
    return kept_decode(stream, KESTA_ASN1_TYPE_X500NAME, value, offsetof(Name, kept), false, read, kModule, ctx);
}

// The remaining atdv entries call the generic sequence code directly and do not use the kept
// octets.
void atdv_free(void *v) { sequence_free(kAtdv, v); }
int32_t atdv_content_length(void *v) { return sequence_content_length(kAtdv, v); }
int atdv_encode_content(kesta_stream *s, void *v, int32_t l, int32_t *w, kesta_err_ctx *c)
{
    return sequence_encode_content(kAtdv, s, v, l, w, c);
}
int atdv_decode_content(kesta_stream *s, void **v, int p, int32_t l, int32_t *r, kesta_err_ctx *c)
{
    return sequence_decode_content(kAtdv, s, v, p, l, r, c);
}

}  // namespace

// Binds each type id to its ops table. The three kept-octet types have hand-written tables whose
// whole-element entries route through the kept helpers, while their content entries use the
// descriptors.
KESTA_ASN1_DEFINE_OPS(X500CONTEXT) = sequence_ops<kContext>();
KESTA_ASN1_DEFINE_OPS(X500DNVALUESWITHCONTEXTITEM) = sequence_ops<kDnItem>();
KESTA_ASN1_DEFINE_OPS(X500ATTRVALUESWITHCONTEXTITEM) = sequence_ops<kAttrItem>();
KESTA_ASN1_DEFINE_OPS(X500ATTRIBUTE) = sequence_ops<kAttribute>();
KESTA_ASN1_DEFINE_OPS(X500CONTEXTLIST) = list_type_ops<kContextList>();
KESTA_ASN1_DEFINE_OPS(X500DNVALUESWITHCONTEXT) = list_type_ops<kDnValuesWithContext>();
KESTA_ASN1_DEFINE_OPS(X500ATTRVALUESWITHCONTEXT) = list_type_ops<kAttrValuesWithContext>();
KESTA_ASN1_DEFINE_OPS(X500RDN) = list_type_ops<kRdn>();
KESTA_ASN1_DEFINE_OPS(X500ATTRTYPEDISTVAL) = {atdv_free,           atdv_content_length, atdv_length,
                                              atdv_encode_content, atdv_decode_content, atdv_encode,
                                              atdv_decode,         nullptr};
// The PKIX table shares atdv_free, so both forms free the same record layout, kept octets
// included.
KESTA_ASN1_DEFINE_OPS(PKIXATTRTYPEVAL) = {atdv_free,           pkix_content_length, pkix_length,
                                          pkix_encode_content, pkix_decode_content, pkix_encode,
                                          pkix_decode,         nullptr};
KESTA_ASN1_DEFINE_OPS(X500NAME) = {name_free,           name_content_length, name_length, name_encode_content,
                                   name_decode_content, name_encode,         name_decode, nullptr};

// ---------------------------------------------------------------------------
// Constructors, getters, sorts
// ---------------------------------------------------------------------------

namespace {

// New empty record from a sequence descriptor, cast to its record type.
template <typename R>
R *fresh(const Sequence &s)
{
    return static_cast<R *>(sequence_new(s));
}

// Frees a half-built record and gives NULL.
template <typename R>
R *discard(const Sequence &s, R *r)
{
    sequence_free(s, r);
    return nullptr;
}

// Sorts the contextList of every item of a valuesWithContext set, then the items.
template <typename Item>
int sort_items(kesta_asn1_list *items, int32_t item_type)
{
    // A NULL items list skips the loop and is passed to the list sort as it is. The first failing
    // sort returns 0, leaving the sets already sorted in their new order.
    for (int32_t i = 0; items && i < items->count; ++i)
        if (kesta_asn1_list_sort(static_cast<Item *>(items->items[i])->contexts, KESTA_ASN1_TYPE_X500CONTEXT) != 1)
            return 0;
    return kesta_asn1_list_sort(items, item_type);
}

}  // namespace

extern "C" {

// Makes an empty name with an empty RDN list. If the list cannot be made, the record is freed and
// NULL is returned.
KESTA_EXPORT kesta_x500name *kesta_x500name_new(void)
{
    Name *n = name_record();
    if (!n) return nullptr;
    n->rdns = kesta_asn1_list_new();
    if (!n->rdns) {
        kesta_free(n);
        return nullptr;
    }
    return reinterpret_cast<kesta_x500name *>(n);
}

// Appends rdn as the last RDN. With copy set, the RDN is deep-copied and the caller keeps its own;
// with copy clear, the name takes rdn itself and frees it with the name. On failure a copy is
// freed, while an uncopied rdn stays with the caller.
KESTA_EXPORT int kesta_x500name_addrdn(kesta_x500name *name, kesta_asn1_list *rdn, int copy)
{
    auto *n = reinterpret_cast<Name *>(name);
    if (!n || !rdn) return 0;
    // A record without a list gets one on its first add.
    if (!n->rdns && !(n->rdns = kesta_asn1_list_new())) return 0;
    kesta_asn1_list *item = copy ? list_copy(rdn, KESTA_ASN1_TYPE_X500ATTRTYPEDISTVAL) : rdn;
    if (!item) return 0;
    if (!kesta_asn1_list_put(n->rdns, item)) {
        if (copy) kesta_asn1_list_free(item, KESTA_ASN1_TYPE_X500ATTRTYPEDISTVAL);
        return 0;
    }
    // Dropping the kept octets makes the next encode build them from the RDNs, including the new
    // one.
    kept_release(n->kept);
    return 1;
}

// Returns the name's own list. Changes made through it leave any kept octets in place, and
// name_encode writes those while they are valid.
KESTA_EXPORT kesta_asn1_list *kesta_x500name_getdn(const kesta_x500name *name)
{
    return name ? reinterpret_cast<const Name *>(name)->rdns : nullptr;
}

// Builds a record from copies of type, value and primary; a missing primary becomes a new true
// boolean. Contexts, when given, are deep-copied and flagged. NULL type or value, or an
// end-of-contents value, gives NULL, and any failed copy frees the half-built record.
KESTA_EXPORT kesta_x500attrtypedistval *kesta_x500attrtypedistval_new(kesta_asn1_oid *type, kesta_asn1_any *value,
                                                                      kesta_asn1_boolean *primary,
                                                                      kesta_asn1_list *contexts)
{
    if (!type || !value || is_eoc_any(value)) return nullptr;
    auto *r = fresh<AttrTypeDistVal>(kAtdv);
    if (!r) return nullptr;
    r->type = static_cast<kesta_asn1_oid *>(dup(KESTA_ASN1_TYPE_OID, type));
    r->value = static_cast<kesta_asn1_any *>(dup(KESTA_ASN1_TYPE_ANY, value));
    r->primary = primary ? static_cast<kesta_asn1_boolean *>(dup(KESTA_ASN1_TYPE_BOOLEAN, primary))
                         : kesta_asn1_boolean_true();
    if (!r->type || !r->value || !r->primary) return reinterpret_cast<kesta_x500attrtypedistval *>(discard(kAtdv, r));
    if (contexts) {
        r->contexts = list_copy(contexts, KESTA_ASN1_TYPE_X500DNVALUESWITHCONTEXTITEM);
        if (!r->contexts) return reinterpret_cast<kesta_x500attrtypedistval *>(discard(kAtdv, r));
        r->has_contexts = 1;
    }
    return reinterpret_cast<kesta_x500attrtypedistval *>(r);
}

// With no primary and no contexts, the result is in PKIX form.
KESTA_EXPORT kesta_x500attrtypedistval *kesta_pkixattrtypeval_new(kesta_asn1_oid *type, kesta_asn1_any *value)
{
    return kesta_x500attrtypedistval_new(type, value, nullptr, nullptr);
}

// The encoded element in place: the kept octets, made and kept on the first call and owned by the
// record.
KESTA_EXPORT const unsigned char *kesta_x500attrtypedistval_encodedref(kesta_x500attrtypedistval *v, int32_t *length)
{
    return v ? kept_ref(reinterpret_cast<AttrTypeDistVal *>(v)->kept, KESTA_ASN1_TYPE_X500ATTRTYPEDISTVAL, v, 256,
                        kModule, length)
             : nullptr;
}

KESTA_EXPORT kesta_asn1_oid *kesta_x500attrtypedistval_gettype(const kesta_x500attrtypedistval *v)
{
    return v ? reinterpret_cast<const AttrTypeDistVal *>(v)->type : nullptr;
}

KESTA_EXPORT kesta_asn1_any *kesta_x500attrtypedistval_getvalue(const kesta_x500attrtypedistval *v)
{
    return v ? reinterpret_cast<const AttrTypeDistVal *>(v)->value : nullptr;
}

KESTA_EXPORT kesta_asn1_boolean *kesta_x500attrtypedistval_getprimedist(const kesta_x500attrtypedistval *v)
{
    return v ? reinterpret_cast<const AttrTypeDistVal *>(v)->primary : nullptr;
}

KESTA_EXPORT int kesta_x500attrtypedistval_hascontext(const kesta_x500attrtypedistval *v)
{
    return v && reinterpret_cast<const AttrTypeDistVal *>(v)->has_contexts ? 1 : 0;
}

KESTA_EXPORT kesta_asn1_list *kesta_x500attrtypedistval_getcontext(const kesta_x500attrtypedistval *v)
{
    // Gives NULL unless has_contexts is set.
    return kesta_x500attrtypedistval_hascontext(v) ? reinterpret_cast<const AttrTypeDistVal *>(v)->contexts
                                                   : nullptr;
}

// contexts is required and deep-copied. dist_value is optional; it is copied and flagged only when
// given, and refused when it is an end-of-contents.
KESTA_EXPORT kesta_x500dnvalueswithcontextitem *kesta_x500dnvalueswithcontextitem_new(kesta_asn1_any *dist_value,
                                                                                      kesta_asn1_list *contexts)
{
    if (!contexts || is_eoc_any(dist_value)) return nullptr;
    auto *r = fresh<DnValuesItem>(kDnItem);
    if (!r) return nullptr;
    r->contexts = list_copy(contexts, KESTA_ASN1_TYPE_X500CONTEXT);
    if (!r->contexts) return reinterpret_cast<kesta_x500dnvalueswithcontextitem *>(discard(kDnItem, r));
    if (dist_value) {
        r->dist_value = static_cast<kesta_asn1_any *>(dup(KESTA_ASN1_TYPE_ANY, dist_value));
        if (!r->dist_value) return reinterpret_cast<kesta_x500dnvalueswithcontextitem *>(discard(kDnItem, r));
        r->has_dist_value = 1;
    }
    return reinterpret_cast<kesta_x500dnvalueswithcontextitem *>(r);
}

KESTA_EXPORT int kesta_x500dnvalueswithcontextitem_hasdistvalue(const kesta_x500dnvalueswithcontextitem *v)
{
    return v && reinterpret_cast<const DnValuesItem *>(v)->has_dist_value ? 1 : 0;
}

KESTA_EXPORT kesta_asn1_any *kesta_x500dnvalueswithcontextitem_getdistvalue(const kesta_x500dnvalueswithcontextitem *v)
{
    return kesta_x500dnvalueswithcontextitem_hasdistvalue(v) ? reinterpret_cast<const DnValuesItem *>(v)->dist_value
                                                             : nullptr;
}

KESTA_EXPORT kesta_asn1_list *kesta_x500dnvalueswithcontextitem_getcontexts(const kesta_x500dnvalueswithcontextitem *v)
{
    return v ? reinterpret_cast<const DnValuesItem *>(v)->contexts : nullptr;
}

// Copies type and values, the values through the non-empty SET OF ANY duplicator. A missing
// fallback becomes a new false boolean, matching the member table's default.
KESTA_EXPORT kesta_x500context *kesta_x500context_new(kesta_asn1_oid *type, kesta_asn1_list *values,
                                                      kesta_asn1_boolean *fallback)
{
    if (!type || !values) return nullptr;
    auto *r = fresh<Context>(kContext);
    if (!r) return nullptr;
    r->type = static_cast<kesta_asn1_oid *>(dup(KESTA_ASN1_TYPE_OID, type));
    r->values = static_cast<kesta_asn1_list *>(dup(KESTA_ASN1_TYPE_SETOF_ANY_NONEMPTY, values));
    r->fallback = fallback ? static_cast<kesta_asn1_boolean *>(dup(KESTA_ASN1_TYPE_BOOLEAN, fallback))
                           : kesta_asn1_boolean_false();
    if (!r->type || !r->values || !r->fallback) return reinterpret_cast<kesta_x500context *>(discard(kContext, r));
    return reinterpret_cast<kesta_x500context *>(r);
}

KESTA_EXPORT kesta_asn1_oid *kesta_x500context_gettype(const kesta_x500context *v)
{
    return v ? reinterpret_cast<const Context *>(v)->type : nullptr;
}

KESTA_EXPORT kesta_asn1_list *kesta_x500context_getvalues(const kesta_x500context *v)
{
    return v ? reinterpret_cast<const Context *>(v)->values : nullptr;
}

KESTA_EXPORT kesta_asn1_boolean *kesta_x500context_getfallback(const kesta_x500context *v)
{
    return v ? reinterpret_cast<const Context *>(v)->fallback : nullptr;
}

// Copies the type and each value. Contexts are not set here, so has_contexts stays clear.
KESTA_EXPORT kesta_x500attribute *kesta_x500attribute_new(kesta_asn1_oid *type, kesta_asn1_list *values)
{
    if (!type || !values) return nullptr;
    auto *r = fresh<Attribute>(kAttribute);
    if (!r) return nullptr;
    r->type = static_cast<kesta_asn1_oid *>(dup(KESTA_ASN1_TYPE_OID, type));
    r->values = list_copy(values, KESTA_ASN1_TYPE_ANY);
    if (!r->type || !r->values) return reinterpret_cast<kesta_x500attribute *>(discard(kAttribute, r));
    return reinterpret_cast<kesta_x500attribute *>(r);
}

KESTA_EXPORT kesta_asn1_oid *kesta_x500attribute_gettype(const kesta_x500attribute *v)
{
    return v ? reinterpret_cast<const Attribute *>(v)->type : nullptr;
}

KESTA_EXPORT kesta_asn1_list *kesta_x500attribute_getvalue(const kesta_x500attribute *v)
{
    return v ? reinterpret_cast<const Attribute *>(v)->values : nullptr;
}

KESTA_EXPORT int kesta_x500attribute_hascontext(const kesta_x500attribute *v)
{
    return v && reinterpret_cast<const Attribute *>(v)->has_contexts ? 1 : 0;
}

KESTA_EXPORT kesta_asn1_list *kesta_x500attribute_getcontext(const kesta_x500attribute *v)
{
    return kesta_x500attribute_hascontext(v) ? reinterpret_cast<const Attribute *>(v)->contexts : nullptr;
}

KESTA_EXPORT kesta_asn1_any *kesta_x500attrvalueswithcontextitem_getvalue(const kesta_x500attrvalueswithcontextitem *v)
{
    return v ? reinterpret_cast<const AttrValuesItem *>(v)->value : nullptr;
}

KESTA_EXPORT kesta_asn1_list *kesta_x500attrvalueswithcontextitem_getcontexts(
    const kesta_x500attrvalueswithcontextitem *v)
{
    return v ? reinterpret_cast<const AttrValuesItem *>(v)->contexts : nullptr;
}

// Sorts innermost sets first. For each member with contexts, it sorts the context lists inside its
// items and then the items; last, it sorts the RDN's members. Returns 0 for a NULL list or at the
// first failed sort.
KESTA_EXPORT int kesta_x500RDN_sort(kesta_asn1_list *rdn)
{
    if (!rdn) return 0;
    for (int32_t i = 0; i < rdn->count; ++i) {
        auto *m = static_cast<AttrTypeDistVal *>(rdn->items[i]);
        if (m->has_contexts && sort_items<DnValuesItem>(m->contexts, KESTA_ASN1_TYPE_X500DNVALUESWITHCONTEXTITEM) != 1)
            return 0;
    }
    return kesta_asn1_list_sort(rdn, KESTA_ASN1_TYPE_X500ATTRTYPEDISTVAL);
}

// Sorts inside each RDN only; the RDN sequence itself keeps its order. A name with no RDNs, or
// with no list, gives 1.
KESTA_EXPORT int kesta_x500name_sort(kesta_x500name *name)
{
    auto *n = reinterpret_cast<Name *>(name);
    if (!n) return 0;
    for (int32_t i = 0; n->rdns && i < n->rdns->count; ++i)
        if (kesta_x500RDN_sort(static_cast<kesta_asn1_list *>(n->rdns->items[i])) != 1) return 0;
    return 1;
}

// Sorts the flagged context items first, then the SET OF values.
KESTA_EXPORT int kesta_x500attribute_sort(kesta_x500attribute *attribute)
{
    auto *a = reinterpret_cast<Attribute *>(attribute);
    if (!a) return 0;
    if (a->has_contexts && sort_items<AttrValuesItem>(a->contexts, KESTA_ASN1_TYPE_X500ATTRVALUESWITHCONTEXTITEM) != 1)
        return 0;
    return kesta_asn1_list_sort(a->values, KESTA_ASN1_TYPE_ANY);
}

}  // extern "C"
