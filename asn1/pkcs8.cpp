// PKCS #8 (RFC 5208): PrivateKeyInfo and EncryptedPrivateKeyInfo. A
// PrivateKeyInfo holds a plain private key; its record and every member come
// from the wiping allocator, as do the streams that carry it through a copy.
#include "pkcs.h"

namespace {

const char kModule[] = "KESTA_ASN1_PKCS8";

}  // namespace

using namespace kesta::asn1;

struct kesta_pkcs8privatekeyinfo {
    kesta_asn1_integer *version;
    kesta_x509algoid *algorithm;
    kesta_asn1_octetstring *key;
    kesta_asn1_list *attributes;
    int32_t has_attributes;
};

struct kesta_pkcs8encprivatekeyinfo {
    kesta_x509algoid *algorithm;
    kesta_asn1_octetstring *data;
};

namespace {

using KeyInfo = kesta_pkcs8privatekeyinfo;
constexpr Member kKeyInfoMembers[] = {
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(KeyInfo, version)),
    member(KESTA_ASN1_TYPE_X509ALGOID, offsetof(KeyInfo, algorithm)),
    member(KESTA_ASN1_TYPE_OCTETSTRING, offsetof(KeyInfo, key)),
    member(KESTA_ASN1_TYPE_PKCS10ATTRIBUTES, offsetof(KeyInfo, attributes))
        .implicit_tag(0)
        .form_checked()
        .optional(offsetof(KeyInfo, has_attributes)),
};
constexpr Sequence kKeyInfo = sequence(kModule, kKeyInfoMembers, sizeof(KeyInfo));

using EncryptedKeyInfo = kesta_pkcs8encprivatekeyinfo;
constexpr Member kEncryptedKeyInfoMembers[] = {
    member(KESTA_ASN1_TYPE_X509ALGOID, offsetof(EncryptedKeyInfo, algorithm)),
    member(KESTA_ASN1_TYPE_OCTETSTRING, offsetof(EncryptedKeyInfo, data)),
};
constexpr Sequence kEncryptedKeyInfo = sequence(kModule, kEncryptedKeyInfoMembers, sizeof(EncryptedKeyInfo));

}  // namespace

KESTA_ASN1_DEFINE_OPS(PKCS8PRIVATEKEYINFO) = sequence_ops<kKeyInfo>();
KESTA_ASN1_DEFINE_OPS(PKCS8ENCPRIVATEKEYINFO) = sequence_ops<kEncryptedKeyInfo>();

extern "C" {

KESTA_EXPORT kesta_pkcs8privatekeyinfo *kesta_pkcs8privatekeyinfo_new(kesta_asn1_integer *version,
                                                                      kesta_x509algoid *algorithm,
                                                                      kesta_asn1_octetstring *key,
                                                                      kesta_asn1_list *attributes)
{
    if (!version || !algorithm || !key) return nullptr;
    return build<KeyInfo>(kKeyInfo, {{KESTA_ASN1_TYPE_INTEGER, offsetof(KeyInfo, version), version},
                                     {KESTA_ASN1_TYPE_X509ALGOID, offsetof(KeyInfo, algorithm), algorithm},
                                     {KESTA_ASN1_TYPE_OCTETSTRING, offsetof(KeyInfo, key), key},
                                     {KESTA_ASN1_TYPE_PKCS10ATTRIBUTES, offsetof(KeyInfo, attributes), attributes,
                                      offsetof(KeyInfo, has_attributes)}});
}

KESTA_EXPORT kesta_pkcs8encprivatekeyinfo *kesta_pkcs8encprivatekeyinfo_new(kesta_x509algoid *algorithm,
                                                                            kesta_asn1_octetstring *data)
{
    if (!algorithm || !data) return nullptr;
    return build<EncryptedKeyInfo>(
        kEncryptedKeyInfo, {{KESTA_ASN1_TYPE_X509ALGOID, offsetof(EncryptedKeyInfo, algorithm), algorithm},
                            {KESTA_ASN1_TYPE_OCTETSTRING, offsetof(EncryptedKeyInfo, data), data}});
}

}  // extern "C"

KESTA_ASN1_GETTER(kesta_pkcs8privatekeyinfo_getversion, kesta_pkcs8privatekeyinfo, version)
KESTA_ASN1_GETTER(kesta_pkcs8privatekeyinfo_getprivkeyalgo, kesta_pkcs8privatekeyinfo, algorithm)
KESTA_ASN1_GETTER(kesta_pkcs8privatekeyinfo_getprivkey, kesta_pkcs8privatekeyinfo, key)
KESTA_ASN1_GETTER_OPT(kesta_pkcs8privatekeyinfo_getattrs, kesta_pkcs8privatekeyinfo, attributes, has_attributes)
KESTA_ASN1_HAS(kesta_pkcs8privatekeyinfo_hasattrs, kesta_pkcs8privatekeyinfo, has_attributes)
KESTA_ASN1_GETTER(kesta_pkcs8encprivatekeyinfo_getencalgo, kesta_pkcs8encprivatekeyinfo, algorithm)
KESTA_ASN1_GETTER(kesta_pkcs8encprivatekeyinfo_getencdata, kesta_pkcs8encprivatekeyinfo, data)
