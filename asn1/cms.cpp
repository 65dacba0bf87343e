// CMS (RFC 5652) signer structures, certificate choices and SignedData, and
// the RFC 2631 KeySpecificInfo and OtherInfo records whose DER is the input
// of the X9.42 key derivation. The recipient side lives in cms_recipient.cpp.
#include "cms.h"

using namespace kesta::asn1;
using namespace kesta::asn1::cms;

// ---------------------------------------------------------------------------
// RFC 2631 KeySpecificInfo and OtherInfo
// ---------------------------------------------------------------------------

struct kesta_dhkeyspecinfo {
    kesta_asn1_oid *algorithm;
    kesta_asn1_octetstring *counter;
};

struct kesta_dhotherinfo {
    kesta_dhkeyspecinfo *key_info;
    kesta_asn1_octetstring *party_a_info;
    int32_t has_party_a_info;
    kesta_asn1_octetstring *supp_pub_info;
};

namespace {

using KeySpecificInfo = kesta_dhkeyspecinfo;
constexpr Member kKeySpecificInfoMembers[] = {
    member(KESTA_ASN1_TYPE_OID, offsetof(KeySpecificInfo, algorithm)),
    member(KESTA_ASN1_TYPE_OCTETSTRING, offsetof(KeySpecificInfo, counter)),
};
constexpr Sequence kKeySpecificInfo = sequence(kModule, kKeySpecificInfoMembers, sizeof(KeySpecificInfo));

using OtherInfo = kesta_dhotherinfo;
constexpr Member kOtherInfoMembers[] = {
    member(KESTA_ASN1_TYPE_DHKEYSPECINFO, offsetof(OtherInfo, key_info)),
    member(KESTA_ASN1_TYPE_OCTETSTRING, offsetof(OtherInfo, party_a_info))
        .explicit_tag(0)
        .optional(offsetof(OtherInfo, has_party_a_info)),
    member(KESTA_ASN1_TYPE_OCTETSTRING, offsetof(OtherInfo, supp_pub_info)).explicit_tag(2),
};
constexpr Sequence kOtherInfo = sequence(kModule, kOtherInfoMembers, sizeof(OtherInfo));

}  // namespace

KESTA_ASN1_DEFINE_OPS(DHKEYSPECINFO) = sequence_ops<kKeySpecificInfo>();
KESTA_ASN1_DEFINE_OPS(DHOTHERINFO) = sequence_ops<kOtherInfo>();

extern "C" {

KESTA_EXPORT kesta_dhkeyspecinfo *kesta_dhkeyspecinfo_new(kesta_asn1_oid *algorithm, kesta_asn1_octetstring *counter)
{
    if (!algorithm || !counter) return nullptr;
    return build<KeySpecificInfo>(
        kKeySpecificInfo, {{KESTA_ASN1_TYPE_OID, offsetof(KeySpecificInfo, algorithm), algorithm},
                           {KESTA_ASN1_TYPE_OCTETSTRING, offsetof(KeySpecificInfo, counter), counter}});
}

KESTA_EXPORT kesta_dhotherinfo *kesta_dhotherinfo_new(kesta_dhkeyspecinfo *key_info,
                                                      kesta_asn1_octetstring *party_a_info,
                                                      kesta_asn1_octetstring *supp_pub_info)
{
    if (!key_info || !supp_pub_info) return nullptr;
    return build<OtherInfo>(
        kOtherInfo, {{KESTA_ASN1_TYPE_DHKEYSPECINFO, offsetof(OtherInfo, key_info), key_info},
                     {KESTA_ASN1_TYPE_OCTETSTRING, offsetof(OtherInfo, party_a_info), party_a_info,
                      offsetof(OtherInfo, has_party_a_info)},
                     {KESTA_ASN1_TYPE_OCTETSTRING, offsetof(OtherInfo, supp_pub_info), supp_pub_info}});
}

}  // extern "C"

KESTA_CMS_GET(kesta_dhkeyspecinfo_getalgo, kesta_dhkeyspecinfo, algorithm)
KESTA_CMS_GET(kesta_dhkeyspecinfo_getcount, kesta_dhkeyspecinfo, counter)
KESTA_CMS_GET(kesta_dhotherinfo_getkeyspec, kesta_dhotherinfo, key_info)
KESTA_CMS_GET_OPT(kesta_dhotherinfo_getpartyainfo, kesta_dhotherinfo, party_a_info, has_party_a_info)
KESTA_CMS_HAS(kesta_dhotherinfo_haspartyainfo, kesta_dhotherinfo, has_party_a_info)
KESTA_CMS_GET(kesta_dhotherinfo_getsupppubinfo, kesta_dhotherinfo, supp_pub_info)
