// PKCS #7 (RFC 2315): ContentInfo, the outer wrapper of every PKCS #7 and CMS
// message, whose content is kept as an undecoded ANY, and DigestedData.
#include "pkcs.h"

namespace {

const char kModule[] = "KESTA_ASN1_PKCS7";

}  // namespace

using namespace kesta::asn1;

struct kesta_pkcs7contentinfo {
    kesta_asn1_oid *type;
    kesta_asn1_any *content;
    int32_t has_content;
};

struct kesta_pkcs7digesteddata {
    kesta_asn1_integer *version;
    kesta_x509algoid *algorithm;
    kesta_pkcs7contentinfo *content;
    kesta_asn1_octetstring *digest;
};

namespace {

using ContentInfo = kesta_pkcs7contentinfo;

constexpr SequenceHooks kContentInfoHooks{refuse_eoc_member<kModule, ContentInfo, &ContentInfo::content>, nullptr};
constexpr Member kContentInfoMembers[] = {
    member(KESTA_ASN1_TYPE_OID, offsetof(ContentInfo, type)),
    member(KESTA_ASN1_TYPE_ANY, offsetof(ContentInfo, content))
        .explicit_tag(0)
        .optional(offsetof(ContentInfo, has_content)),
};
constexpr Sequence kContentInfo =
    sequence(kModule, kContentInfoMembers, sizeof(ContentInfo), 0, &kContentInfoHooks);

using DigestedData = kesta_pkcs7digesteddata;
constexpr Member kDigestedDataMembers[] = {
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(DigestedData, version)),
    member(KESTA_ASN1_TYPE_X509ALGOID, offsetof(DigestedData, algorithm)),
    member(KESTA_ASN1_TYPE_PKCS7CONTENTINFO, offsetof(DigestedData, content)),
    member(KESTA_ASN1_TYPE_OCTETSTRING, offsetof(DigestedData, digest)),
};
constexpr Sequence kDigestedData = sequence(kModule, kDigestedDataMembers, sizeof(DigestedData));

}  // namespace

KESTA_ASN1_DEFINE_OPS(PKCS7CONTENTINFO) = sequence_ops<kContentInfo>();
KESTA_ASN1_DEFINE_OPS(PKCS7DIGESTEDDATA) = sequence_ops<kDigestedData>();

extern "C" {

KESTA_EXPORT kesta_pkcs7contentinfo *kesta_pkcs7contentinfo_new(kesta_asn1_oid *type, kesta_asn1_any *content)
{
    if (!type) return nullptr;
    return build<ContentInfo>(kContentInfo, {{KESTA_ASN1_TYPE_OID, offsetof(ContentInfo, type), type},
                                             {KESTA_ASN1_TYPE_ANY, offsetof(ContentInfo, content), content,
                                              offsetof(ContentInfo, has_content)}});
}

KESTA_EXPORT kesta_pkcs7digesteddata *kesta_pkcs7digesteddata_new(kesta_asn1_integer *version,
                                                                  kesta_x509algoid *algorithm,
                                                                  kesta_pkcs7contentinfo *content,
                                                                  kesta_asn1_octetstring *digest)
{
    if (!version || !algorithm || !content || !digest) return nullptr;
    return build<DigestedData>(
        kDigestedData, {{KESTA_ASN1_TYPE_INTEGER, offsetof(DigestedData, version), version},
                        {KESTA_ASN1_TYPE_X509ALGOID, offsetof(DigestedData, algorithm), algorithm},
                        {KESTA_ASN1_TYPE_PKCS7CONTENTINFO, offsetof(DigestedData, content), content},
                        {KESTA_ASN1_TYPE_OCTETSTRING, offsetof(DigestedData, digest), digest}});
}

}  // extern "C"

KESTA_ASN1_GETTER(kesta_pkcs7contentinfo_getcontenttype, kesta_pkcs7contentinfo, type)
KESTA_ASN1_GETTER_OPT(kesta_pkcs7contentinfo_getcontent, kesta_pkcs7contentinfo, content, has_content)
KESTA_ASN1_HAS(kesta_pkcs7contentinfo_hascontent, kesta_pkcs7contentinfo, has_content)
KESTA_ASN1_GETTER(kesta_pkcs7digesteddata_getversion, kesta_pkcs7digesteddata, version)
KESTA_ASN1_GETTER(kesta_pkcs7digesteddata_getdigestalgo, kesta_pkcs7digesteddata, algorithm)
KESTA_ASN1_GETTER(kesta_pkcs7digesteddata_getcontentinfo, kesta_pkcs7digesteddata, content)
KESTA_ASN1_GETTER(kesta_pkcs7digesteddata_getdigest, kesta_pkcs7digesteddata, digest)
