// Records of the certificate-store file: the store (a SEQUENCE OF entries),
// an entry (a certificate with an optional attribute list), numbered
// attributes, the private-key attribute and its key id CHOICE.
#include "kept.h"

namespace {

const char kModule[] = "KESTA_ASN1_CertStore";

}  // namespace

using namespace kesta::asn1;

namespace {

struct PrivKeyAttr {
    kesta_asn1_string *provider;
    kesta_asn1_string *subprovider;
    kesta_asn1_integer *key_type;
    kesta_asn1_integer *flag;
    void *key_id;
};

// CertStoreKeyId ::= CHOICE { keyId UTF8String, algorithm [0] IMPLICIT AlgorithmIdentifier }
struct KeyId {
    int32_t alternative;  // 0 key id, 1 AlgorithmIdentifier
    void *value;
};

struct Attr {
    kesta_asn1_integer *type;
    kesta_asn1_any *value;
};

struct CertWithAttr {
    void *certificate;
    kesta_asn1_list *attributes;
};

constexpr Member kPrivKeyAttrMembers[] = {
    member(KESTA_ASN1_TYPE_UTF8STRING, offsetof(PrivKeyAttr, provider)),
    member(KESTA_ASN1_TYPE_UTF8STRING, offsetof(PrivKeyAttr, subprovider)).optional(),
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(PrivKeyAttr, key_type)).implicit_tag(0).form_checked().optional(),
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(PrivKeyAttr, flag)),
    member(KESTA_ASN1_TYPE_CERTSTORE_KEYID, offsetof(PrivKeyAttr, key_id))
        .explicit_tag(1)
        .optional(),
};
constexpr Sequence kPrivKeyAttr = sequence(kModule, kPrivKeyAttrMembers, sizeof(PrivKeyAttr));

constexpr Member kAttrMembers[] = {
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(Attr, type)),
    member(KESTA_ASN1_TYPE_ANY, offsetof(Attr, value)),
};
constexpr Sequence kAttr = sequence(kModule, kAttrMembers, sizeof(Attr));

constexpr Member kCertWithAttrMembers[] = {
    member(KESTA_ASN1_TYPE_X509PUBKEYCERT, offsetof(CertWithAttr, certificate)),
    member(KESTA_ASN1_TYPE_CERTSTORE_ATTRLIST, offsetof(CertWithAttr, attributes)).optional(),
};
constexpr Sequence kCertWithAttr = sequence(kModule, kCertWithAttrMembers, sizeof(CertWithAttr));

constexpr ListType kAttrList{kModule, KESTA_ASN1_TYPE_CERTSTORE_ATTR, true};
constexpr ListType kStore{kModule, KESTA_ASN1_TYPE_CERTSTORE_CERTWITHATTR, false};

// --- The key id CHOICE, which writes and reads its own identifier

int32_t alternative_type(const KeyId *k)
{
    return k->alternative == 0 ? KESTA_ASN1_TYPE_UTF8STRING : KESTA_ASN1_TYPE_X509ALGOID;
}

bool valid_key_id(const KeyId *k) { return k && k->value && (k->alternative == 0 || k->alternative == 1); }

void keyid_free(void *value)
{
    auto *k = static_cast<KeyId *>(value);
    if (!k) return;
    if (k->alternative == 0 || k->alternative == 1) kesta_asn1_value_free(alternative_type(k), k->value);
    kesta_free(k);
}

int32_t keyid_content_length(void *value)
{
    auto *k = static_cast<KeyId *>(value);
    return valid_key_id(k) ? kesta_asn1_content_length(alternative_type(k), k->value) : KESTA_ASN1_LENGTH_ERROR;
}

int32_t keyid_length(void *value)
{
    auto *k = static_cast<KeyId *>(value);
    if (!valid_key_id(k)) return KESTA_ASN1_LENGTH_ERROR;
    if (k->alternative == 0) return kesta_asn1_length(KESTA_ASN1_TYPE_UTF8STRING, k->value);
    return kesta_asn1_tlv_length(ops_of(KESTA_ASN1_TYPE_X509ALGOID)->content_length, 0, k->value);
}

int keyid_encode(kesta_stream *stream, void *value, int32_t *written, kesta_err_ctx *ctx)
{
    set_count(written, 0);
    auto *k = static_cast<KeyId *>(value);
    if (!valid_key_id(k) || keyid_content_length(k) < -1) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_CALC_LENGTH);
        return 0;
    }
    if (!stream) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_ARG_MISSING);
        return 0;
    }
    if (k->alternative == 0) {
        int rc = kesta_asn1_encode(stream, KESTA_ASN1_TYPE_UTF8STRING, k->value, written, ctx);
        if (rc != 1) KESTA_ASN1_ENCODE_ERR(ctx, KESTA_ASN1_TYPE_UTF8STRING);
        return rc;
    }
    const kesta_asn1_type_ops *ops = ops_of(KESTA_ASN1_TYPE_X509ALGOID);
    int rc = kesta_asn1_encode_tlv(stream, ops->encode_content, ops->content_length, k->value,
                                   KESTA_ASN1_CLASS_CONTEXT, KESTA_ASN1_FORM_CONSTRUCTED, 0, written, ctx);
    if (rc != 1) KESTA_ASN1_ENCODE_ERR(ctx, KESTA_ASN1_TYPE_X509ALGOID);
    return rc;
}

int keyid_decode(kesta_stream *stream, void **value, int32_t *read, kesta_err_ctx *ctx)
{
    if (begin_decode(stream, value, read, kModule, ctx) != 1) return 0;
    auto *k = static_cast<KeyId *>(kesta_malloc(sizeof(KeyId), __FILE__, __LINE__));
    if (!k) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_MALLOC);
        return 0;
    }
    *k = KeyId{-1, nullptr};
    Identifier id;
    int32_t length = 0, n = 0, m = 0;
    int rc = read_identifier(stream, &id, ctx);
    if (rc != 1) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_DECODE_IDENTIFIER);
    } else if ((rc = kesta_asn1_decode_length(stream, &length, &n, ctx)) != 1) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_DECODE_LENGTH);
    } else if (id.tag_class == KESTA_ASN1_CLASS_UNIVERSAL && id.tag == 12) {
        k->alternative = 0;
    } else if (id.tag_class == KESTA_ASN1_CLASS_CONTEXT && id.tag == 0 && !id.primitive) {
        k->alternative = 1;
    } else {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_INCORRECT_ITEM);
        rc = 0;
    }
    if (rc == 1) {
        rc = kesta_asn1_decode_content(stream, alternative_type(k), &k->value, id.primitive, length, &m, ctx);
        if (rc != 1) {
            k->value = nullptr;
            KESTA_ASN1_DECODE_ERR(ctx, alternative_type(k));
        }
    }
    if (rc != 1) {
        keyid_free(k);
        return rc ? rc : 0;
    }
    *value = k;
    set_count(read, id.size + n + m);
    return 1;
}

int keyid_accepts(int tag_class, int primitive, int32_t tag)
{
    return (tag_class == KESTA_ASN1_CLASS_UNIVERSAL && tag == 12) ||
           (tag_class == KESTA_ASN1_CLASS_CONTEXT && tag == 0 && !primitive);
}

KeyId *new_key_id(int32_t alternative, int32_t type, void *value)
{
    if (!value) return nullptr;
    auto *k = static_cast<KeyId *>(kesta_malloc(sizeof(KeyId), __FILE__, __LINE__));
    if (!k) return nullptr;
    *k = KeyId{alternative, dup(type, value)};
    if (!k->value) {
        kesta_free(k);
        return nullptr;
    }
    return k;
}

}  // namespace

KESTA_ASN1_DEFINE_OPS(CERTSTORE_PRIVKEYATTR) = sequence_ops<kPrivKeyAttr>();
KESTA_ASN1_DEFINE_OPS(CERTSTORE_ATTR) = sequence_ops<kAttr>();
KESTA_ASN1_DEFINE_OPS(CERTSTORE_ATTRLIST) = list_type_ops<kAttrList>();
KESTA_ASN1_DEFINE_OPS(CERTSTORE_CERTWITHATTR) = sequence_ops<kCertWithAttr>();
KESTA_ASN1_DEFINE_OPS(CERTSTORE) = list_type_ops<kStore>();
KESTA_ASN1_DEFINE_OPS(CERTSTORE_KEYID) = {keyid_free,   keyid_content_length, keyid_length,
                                          nullptr,      nullptr,              keyid_encode,
                                          keyid_decode, keyid_accepts};

extern "C" {

KESTA_EXPORT kesta_certstore_keyid *kesta_certstore_keyid_newkeyid(kesta_asn1_string *key_id)
{
    return reinterpret_cast<kesta_certstore_keyid *>(new_key_id(0, KESTA_ASN1_TYPE_UTF8STRING, key_id));
}

KESTA_EXPORT kesta_certstore_keyid *kesta_certstore_keyid_newalgoid(kesta_x509algoid *algorithm)
{
    return reinterpret_cast<kesta_certstore_keyid *>(new_key_id(1, KESTA_ASN1_TYPE_X509ALGOID, algorithm));
}

KESTA_EXPORT int kesta_certstore_keyid_gettype(const kesta_certstore_keyid *k)
{
    return k ? reinterpret_cast<const KeyId *>(k)->alternative : -1;
}

KESTA_EXPORT kesta_asn1_string *kesta_certstore_keyid_getkeyid(const kesta_certstore_keyid *k)
{
    return kesta_certstore_keyid_gettype(k) == 0 ? static_cast<kesta_asn1_string *>(reinterpret_cast<const KeyId *>(k)->value)
                                                 : nullptr;
}

KESTA_EXPORT kesta_x509algoid *kesta_certstore_keyid_getalgoid(const kesta_certstore_keyid *k)
{
    return kesta_certstore_keyid_gettype(k) == 1 ? static_cast<kesta_x509algoid *>(reinterpret_cast<const KeyId *>(k)->value)
                                                 : nullptr;
}

KESTA_EXPORT kesta_certstore_privkeyattr *kesta_certstore_privkeyattr_new(kesta_asn1_string *provider,
                                                                          kesta_asn1_string *subprovider,
                                                                          kesta_asn1_integer *key_type,
                                                                          kesta_asn1_integer *flag,
                                                                          kesta_certstore_keyid *key_id)
{
    if (!provider || !flag) return nullptr;
    using R = PrivKeyAttr;
    auto *r = build<R>(kPrivKeyAttr, {{KESTA_ASN1_TYPE_UTF8STRING, offsetof(R, provider), provider},
                                      {KESTA_ASN1_TYPE_UTF8STRING, offsetof(R, subprovider), subprovider},
                                      {KESTA_ASN1_TYPE_INTEGER, offsetof(R, key_type), key_type},
                                      {KESTA_ASN1_TYPE_INTEGER, offsetof(R, flag), flag}});
    if (r && key_id) {
        auto *k = reinterpret_cast<KeyId *>(key_id);
        if (k->alternative == 0)
            r->key_id = kesta_certstore_keyid_newkeyid(static_cast<kesta_asn1_string *>(k->value));
        else if (k->alternative == 1)
            r->key_id = kesta_certstore_keyid_newalgoid(static_cast<kesta_x509algoid *>(k->value));
        if (!r->key_id) {
            sequence_free(kPrivKeyAttr, r);
            r = nullptr;
        }
    }
    return reinterpret_cast<kesta_certstore_privkeyattr *>(r);
}

KESTA_EXPORT kesta_asn1_string *kesta_certstore_privkeyattr_getprovider(const kesta_certstore_privkeyattr *a)
{
    return a ? reinterpret_cast<const PrivKeyAttr *>(a)->provider : nullptr;
}

KESTA_EXPORT kesta_asn1_string *kesta_certstore_privkeyattr_getsubprovider(const kesta_certstore_privkeyattr *a)
{
    return a ? reinterpret_cast<const PrivKeyAttr *>(a)->subprovider : nullptr;
}

KESTA_EXPORT kesta_asn1_integer *kesta_certstore_privkeyattr_getkeytype(const kesta_certstore_privkeyattr *a)
{
    return a ? reinterpret_cast<const PrivKeyAttr *>(a)->key_type : nullptr;
}

KESTA_EXPORT kesta_asn1_integer *kesta_certstore_privkeyattr_getflag(const kesta_certstore_privkeyattr *a)
{
    return a ? reinterpret_cast<const PrivKeyAttr *>(a)->flag : nullptr;
}

KESTA_EXPORT kesta_certstore_keyid *kesta_certstore_privkeyattr_getkeyid(const kesta_certstore_privkeyattr *a)
{
    return a ? static_cast<kesta_certstore_keyid *>(reinterpret_cast<const PrivKeyAttr *>(a)->key_id) : nullptr;
}

KESTA_EXPORT kesta_certstore_attr *kesta_certstore_attr_new(kesta_asn1_integer *type, kesta_asn1_any *value)
{
    if (!type || !value) return nullptr;
    return reinterpret_cast<kesta_certstore_attr *>(build<Attr>(
        kAttr, {{KESTA_ASN1_TYPE_INTEGER, offsetof(Attr, type), type}, {KESTA_ASN1_TYPE_ANY, offsetof(Attr, value), value}}));
}

KESTA_EXPORT kesta_asn1_integer *kesta_certstore_attr_gettype(const kesta_certstore_attr *a)
{
    return a ? reinterpret_cast<const Attr *>(a)->type : nullptr;
}

KESTA_EXPORT kesta_asn1_any *kesta_certstore_attr_getvalue(const kesta_certstore_attr *a)
{
    return a ? reinterpret_cast<const Attr *>(a)->value : nullptr;
}

KESTA_EXPORT kesta_certstore_certwithattr *kesta_certstore_certwithattr_new(kesta_x509pubkeycert *cert,
                                                                            kesta_asn1_list *attributes)
{
    if (!cert) return nullptr;
    using R = CertWithAttr;
    return reinterpret_cast<kesta_certstore_certwithattr *>(
        build<R>(kCertWithAttr, {{KESTA_ASN1_TYPE_X509PUBKEYCERT, offsetof(R, certificate), cert},
                                 {KESTA_ASN1_TYPE_CERTSTORE_ATTRLIST, offsetof(R, attributes), attributes}}));
}

KESTA_EXPORT kesta_x509pubkeycert *kesta_certstore_certwithattr_getcert(const kesta_certstore_certwithattr *e)
{
    return e ? static_cast<kesta_x509pubkeycert *>(reinterpret_cast<const CertWithAttr *>(e)->certificate) : nullptr;
}

KESTA_EXPORT kesta_asn1_list *kesta_certstore_certwithattr_getattrlist(const kesta_certstore_certwithattr *e)
{
    return e ? reinterpret_cast<const CertWithAttr *>(e)->attributes : nullptr;
}

}  // extern "C"
