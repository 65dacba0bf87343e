// PKCS #10 certification requests: the PKCS #10 Attribute (the X.501
// Attribute without valuesWithContext), the Attributes set,
// CertificationRequestInfo and CertificationRequest. A request keeps the
// octets of its CertificationRequestInfo and of its whole encoding as read
// or as first written.
#include "kept.h"

namespace {

const char kModule[] = "KESTA_ASN1_PKCS10";

}  // namespace

using namespace kesta::asn1;

namespace {

struct RequestInfo {
    kesta_asn1_integer *version;
    void *subject;
    void *key;
    kesta_asn1_list *attributes;
    int32_t has_attributes;
};

// A PKCS #10 Attribute is an X.501 Attribute without valuesWithContext.
bool pkcs10_form(const void *value)
{
    return value && !kesta_x500attribute_hascontext(static_cast<const kesta_x500attribute *>(value));
}

const kesta_asn1_type_ops &attribute_ops() { return *ops_of(KESTA_ASN1_TYPE_X500ATTRIBUTE); }

void attribute_free(void *value) { kesta_asn1_value_free(KESTA_ASN1_TYPE_X500ATTRIBUTE, value); }

int32_t attribute_content_length(void *value)
{
    return pkcs10_form(value) ? attribute_ops().content_length(value) : KESTA_ASN1_LENGTH_ERROR;
}

int attribute_encode_content(kesta_stream *stream, void *value, int32_t content_length, int32_t *written,
                             kesta_err_ctx *ctx)
{
    set_count(written, 0);
    if (value && !pkcs10_form(value)) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_NOT_PKCS10_ATTRIBUTE);
        return 0;
    }
    return attribute_ops().encode_content(stream, value, content_length, written, ctx);
}

int attribute_decode_content(kesta_stream *stream, void **value, int primitive, int32_t content_length,
                             int32_t *read, kesta_err_ctx *ctx)
{
    int rc = attribute_ops().decode_content(stream, value, primitive, content_length, read, ctx);
    if (rc != 1 || pkcs10_form(*value)) return rc;
    attribute_free(*value);
    *value = nullptr;
    set_count(read, 0);
    KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_NOT_PKCS10_ATTRIBUTE);
    return 0;
}

constexpr ListType kAttributes{kModule, KESTA_ASN1_TYPE_PKCS10ATTRIBUTE, false};

// The [0] attributes are always written (A0 00 when empty); writing a
// non-empty set marks it present.
bool attributes_written(void *record, const Member &)
{
    auto *r = static_cast<RequestInfo *>(record);
    if (kesta_asn1_list_getsize(r->attributes) > 0) r->has_attributes = 1;
    return true;
}

// Without [0] the request has an empty attribute list, marked absent.
int info_after_decode(void *record, kesta_err_ctx *ctx)
{
    auto *r = static_cast<RequestInfo *>(record);
    if (r->attributes) return 1;
    r->attributes = kesta_asn1_list_new();
    if (r->attributes) return 1;
    KESTA_ASN1_ERR(ctx, KESTA_ERR_MALLOC);
    return 0;
}

constexpr MemberHooks kAttributesHooks{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, attributes_written};
constexpr SequenceHooks kInfoHooks{info_after_decode, nullptr};
constexpr Member kInfoMembers[] = {
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(RequestInfo, version)),
    member(KESTA_ASN1_TYPE_X500NAME, offsetof(RequestInfo, subject)),
    member(KESTA_ASN1_TYPE_X509SUBJPUBKEYINFO, offsetof(RequestInfo, key)),
    member(KESTA_ASN1_TYPE_PKCS10ATTRIBUTES, offsetof(RequestInfo, attributes))
        .implicit_tag(0)
        .optional(offsetof(RequestInfo, has_attributes))
        .with_hooks(&kAttributesHooks),
};
constexpr Sequence kInfo = sequence(kModule, kInfoMembers, sizeof(RequestInfo), 0, &kInfoHooks);

constexpr Member kRequestMembers[] = {
    member(KESTA_ASN1_TYPE_PKCS10CERTREQINFO, offsetof(Signed, tbs)).with_hooks(&kSignedTbsHooks),
    member(KESTA_ASN1_TYPE_X509ALGOID, offsetof(Signed, algorithm)),
    member(KESTA_ASN1_TYPE_BITSTRING, offsetof(Signed, signature)),
};
constexpr Sequence kRequest = sequence(kModule, kRequestMembers, sizeof(Signed), 0, &kSignedHooks);

const RequestInfo *info_of(const kesta_pkcs10certreq *r)
{
    return r ? static_cast<const RequestInfo *>(reinterpret_cast<const Signed *>(r)->tbs) : nullptr;
}

}  // namespace

KESTA_ASN1_DEFINE_OPS(PKCS10ATTRIBUTE) = {attribute_free,           attribute_content_length, nullptr,
                                          attribute_encode_content, attribute_decode_content, nullptr,
                                          nullptr,                  nullptr};
KESTA_ASN1_DEFINE_OPS(PKCS10ATTRIBUTES) = list_type_ops<kAttributes>();
KESTA_ASN1_DEFINE_OPS(PKCS10CERTREQINFO) = sequence_ops<kInfo>();
KESTA_ASN1_DEFINE_OPS(PKCS10CERTREQ) = SignedOps<kRequest, KESTA_ASN1_TYPE_PKCS10CERTREQ>::ops;

extern "C" {

KESTA_EXPORT kesta_pkcs10certreqinfo *kesta_pkcs10certreqinfo_new(kesta_asn1_integer *version,
                                                                  kesta_x500name *subject,
                                                                  kesta_x509subjpubkeyinfo *key,
                                                                  kesta_asn1_list *attributes)
{
    if (!version || !subject || !key || !attributes) return nullptr;
    using R = RequestInfo;
    return reinterpret_cast<kesta_pkcs10certreqinfo *>(build<R>(
        kInfo, {{KESTA_ASN1_TYPE_INTEGER, offsetof(R, version), version},
                {KESTA_ASN1_TYPE_X500NAME, offsetof(R, subject), subject},
                {KESTA_ASN1_TYPE_X509SUBJPUBKEYINFO, offsetof(R, key), key},
                {KESTA_ASN1_TYPE_PKCS10ATTRIBUTES, offsetof(R, attributes), attributes, offsetof(R, has_attributes)}}));
}

KESTA_EXPORT kesta_pkcs10certreq *kesta_pkcs10certreq_create(kesta_pkcs10certreqinfo *info,
                                                             kesta_x509algoid *algorithm,
                                                             kesta_asn1_bitstring *signature)
{
    return static_cast<kesta_pkcs10certreq *>(signed_create(kRequest, KESTA_ASN1_TYPE_PKCS10CERTREQ,
                                                            KESTA_ASN1_TYPE_PKCS10CERTREQINFO, info, algorithm,
                                                            signature));
}

KESTA_EXPORT kesta_pkcs10certreq *kesta_pkcs10certreq_new(const unsigned char *bytes, int32_t length,
                                                          kesta_err_ctx *ctx)
{
    return static_cast<kesta_pkcs10certreq *>(read_input(bytes, length, KESTA_ASN1_TYPE_PKCS10CERTREQ,
                                                         "CERTIFICATE REQUEST", "NEW CERTIFICATE REQUEST",
                                                         kModule, ctx));
}

KESTA_EXPORT kesta_asn1_integer *kesta_pkcs10certreq_getversion(const kesta_pkcs10certreq *r)
{
    const RequestInfo *i = info_of(r);
    return i ? i->version : nullptr;
}

KESTA_EXPORT kesta_x500name *kesta_pkcs10certreq_getsubject(const kesta_pkcs10certreq *r)
{
    const RequestInfo *i = info_of(r);
    return i ? static_cast<kesta_x500name *>(i->subject) : nullptr;
}

KESTA_EXPORT kesta_x509subjpubkeyinfo *kesta_pkcs10certreq_getpubkey(const kesta_pkcs10certreq *r)
{
    const RequestInfo *i = info_of(r);
    return i ? static_cast<kesta_x509subjpubkeyinfo *>(i->key) : nullptr;
}

KESTA_EXPORT kesta_asn1_list *kesta_pkcs10certreq_getattrs(const kesta_pkcs10certreq *r)
{
    const RequestInfo *i = info_of(r);
    return i ? i->attributes : nullptr;
}

KESTA_EXPORT int kesta_pkcs10certreq_hasattrs(const kesta_pkcs10certreq *r)
{
    const RequestInfo *i = info_of(r);
    return i && i->has_attributes ? 1 : 0;
}

KESTA_EXPORT kesta_x509algoid *kesta_pkcs10certreq_getsignalgo(const kesta_pkcs10certreq *r)
{
    return r ? static_cast<kesta_x509algoid *>(reinterpret_cast<const Signed *>(r)->algorithm) : nullptr;
}

KESTA_EXPORT kesta_asn1_bitstring *kesta_pkcs10certreq_getsignvalue(const kesta_pkcs10certreq *r)
{
    return r ? static_cast<kesta_asn1_bitstring *>(reinterpret_cast<const Signed *>(r)->signature) : nullptr;
}

KESTA_EXPORT int kesta_pkcs10certreq_gettbsocts(kesta_pkcs10certreq *r, unsigned char *buffer, int32_t *length)
{
    return signed_gettbsocts(r, KESTA_ASN1_TYPE_PKCS10CERTREQINFO, buffer, length);
}

KESTA_EXPORT int kesta_asn1_pkcs10attributes_sort(kesta_asn1_list *attributes)
{
    if (!attributes) return 0;
    for (int32_t i = 0; i < kesta_asn1_list_getsize(attributes); ++i) {
        void *a = nullptr;
        kesta_asn1_list_get(attributes, i, &a);
        if (!pkcs10_form(a) || kesta_x500attribute_sort(static_cast<kesta_x500attribute *>(a)) != 1) return 0;
    }
    return kesta_asn1_list_sort(attributes, KESTA_ASN1_TYPE_PKCS10ATTRIBUTE);
}

}  // extern "C"
