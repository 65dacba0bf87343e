// Records of the certificate-store file: the store (a SEQUENCE OF entries),
// an entry (a certificate with an optional attribute list), numbered
// attributes, the private-key attribute and its key id CHOICE.
#include "choice.h"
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

// CertStoreKeyId ::= CHOICE { keyId UTF8String, algorithm [0] IMPLICIT AlgorithmIdentifier }
// (a ChoiceValue record; its content is that of the alternative it holds)
constexpr Alternative kKeyIdAlternatives[] = {
    alternative(0, KESTA_ASN1_TYPE_UTF8STRING),
    alternative(1, KESTA_ASN1_TYPE_X509ALGOID).implicit_tag(0).constructed(),
};
constexpr Choice kKeyId = choice(kModule, kKeyIdAlternatives, RULE_UNTAGGED_CONTENT);

}  // namespace

KESTA_ASN1_DEFINE_OPS(CERTSTORE_PRIVKEYATTR) = sequence_ops<kPrivKeyAttr>();
KESTA_ASN1_DEFINE_OPS(CERTSTORE_ATTR) = sequence_ops<kAttr>();
KESTA_ASN1_DEFINE_OPS(CERTSTORE_ATTRLIST) = list_type_ops<kAttrList>();
KESTA_ASN1_DEFINE_OPS(CERTSTORE_CERTWITHATTR) = sequence_ops<kCertWithAttr>();
KESTA_ASN1_DEFINE_OPS(CERTSTORE) = list_type_ops<kStore>();
KESTA_ASN1_DEFINE_OPS(CERTSTORE_KEYID) = ChoiceOps<kKeyId>::ops;

KESTA_ASN1_CHOICE_NEW(kesta_certstore_keyid_newkeyid, kesta_certstore_keyid, kKeyId, 0, kesta_asn1_string)
KESTA_ASN1_CHOICE_NEW(kesta_certstore_keyid_newalgoid, kesta_certstore_keyid, kKeyId, 1, kesta_x509algoid)
KESTA_ASN1_CHOICE_TYPE(kesta_certstore_keyid_gettype, kesta_certstore_keyid)
KESTA_ASN1_CHOICE_GET(kesta_certstore_keyid_getkeyid, kesta_certstore_keyid, 0, kesta_asn1_string)
KESTA_ASN1_CHOICE_GET(kesta_certstore_keyid_getalgoid, kesta_certstore_keyid, 1, kesta_x509algoid)

extern "C" {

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
                                      {KESTA_ASN1_TYPE_INTEGER, offsetof(R, flag), flag},
                                      {KESTA_ASN1_TYPE_CERTSTORE_KEYID, offsetof(R, key_id), key_id}});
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
