// PKCS #12 (RFC 7292): PFX, MacData, AuthenticatedSafe, SafeContents,
// SafeBag, the certificate, CRL and secret bags and pkcs-12PbeParams. The
// library only codes them: bag identifiers pass unchecked and bag values are
// kept as ANY; encryption, key derivation and the MAC live elsewhere.
#include "pkcs.h"

namespace {

const char kModule[] = "KESTA_ASN1_PKCS12";

}  // namespace

using namespace kesta::asn1;

struct kesta_pkcs12macdata {
    kesta_pkcsdigistinfo *mac;
    kesta_asn1_octetstring *salt;
    kesta_asn1_integer *iterations;
};

struct kesta_pkcs12pfx {
    kesta_asn1_integer *version;
    kesta_pkcs7contentinfo *auth_safe;
    kesta_pkcs12macdata *mac;
    int32_t has_mac;
};

struct kesta_pkcs12safebag {
    kesta_asn1_oid *id;
    kesta_asn1_any *value;
    kesta_asn1_list *attributes;
    int32_t has_attributes;
};

struct kesta_pkcs12bag {
    kesta_asn1_oid *id;
    kesta_asn1_any *value;
};

namespace {

using MacData = kesta_pkcs12macdata;
constexpr Member kMacDataMembers[] = {
    member(KESTA_ASN1_TYPE_PKCSDIGISTINFO, offsetof(MacData, mac)),
    member(KESTA_ASN1_TYPE_OCTETSTRING, offsetof(MacData, salt)),
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(MacData, iterations)).default_value(1),
};
constexpr Sequence kMacData = sequence(kModule, kMacDataMembers, sizeof(MacData));

using Pfx = kesta_pkcs12pfx;
constexpr Member kPfxMembers[] = {
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(Pfx, version)),
    member(KESTA_ASN1_TYPE_PKCS7CONTENTINFO, offsetof(Pfx, auth_safe)),
    member(KESTA_ASN1_TYPE_PKCS12MACDATA, offsetof(Pfx, mac)).optional(offsetof(Pfx, has_mac)),
};
constexpr Sequence kPfx = sequence(kModule, kPfxMembers, sizeof(Pfx));

using SafeBag = kesta_pkcs12safebag;

constexpr SequenceHooks kSafeBagHooks{refuse_eoc_member<kModule, SafeBag, &SafeBag::value>, nullptr};
constexpr Member kSafeBagMembers[] = {
    member(KESTA_ASN1_TYPE_OID, offsetof(SafeBag, id)),
    member(KESTA_ASN1_TYPE_ANY, offsetof(SafeBag, value)).explicit_tag(0),
    member(KESTA_ASN1_TYPE_PKCS10ATTRIBUTES, offsetof(SafeBag, attributes))
        .optional(offsetof(SafeBag, has_attributes)),
};
constexpr Sequence kSafeBag = sequence(kModule, kSafeBagMembers, sizeof(SafeBag), 0, &kSafeBagHooks);

using Bag = kesta_pkcs12bag;

constexpr SequenceHooks kBagHooks{refuse_eoc_member<kModule, Bag, &Bag::value>, nullptr};
constexpr Member kBagMembers[] = {
    member(KESTA_ASN1_TYPE_OID, offsetof(Bag, id)),
    member(KESTA_ASN1_TYPE_ANY, offsetof(Bag, value)).explicit_tag(0),
};
constexpr Sequence kBag = sequence(kModule, kBagMembers, sizeof(Bag), 0, &kBagHooks);

// pkcs-12PbeParams: the record of PBEParameter, any salt length.
using PbeParams = kesta_pkcs5pbeparam;
constexpr Member kPbeParamsMembers[] = {
    member(KESTA_ASN1_TYPE_OCTETSTRING, offsetof(PbeParams, salt)),
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(PbeParams, iterations)),
};
constexpr Sequence kPbeParams = sequence(kModule, kPbeParamsMembers, sizeof(PbeParams));

constexpr ListType kAuthSafe{kModule, KESTA_ASN1_TYPE_PKCS7CONTENTINFO};
constexpr ListType kSafeContents{kModule, KESTA_ASN1_TYPE_PKCS12SAFEBAG};

Bag *bag_new(kesta_asn1_oid *id, kesta_asn1_any *value)
{
    if (!id || !value) return nullptr;
    return build<Bag>(kBag, {{KESTA_ASN1_TYPE_OID, offsetof(Bag, id), id},
                             {KESTA_ASN1_TYPE_ANY, offsetof(Bag, value), value}});
}

}  // namespace

KESTA_ASN1_DEFINE_OPS(PKCS12MACDATA) = sequence_ops<kMacData>();
KESTA_ASN1_DEFINE_OPS(PKCS12PFX) = sequence_ops<kPfx>();
KESTA_ASN1_DEFINE_OPS(PKCS12AUTHSAFE) = list_type_ops<kAuthSafe>();
KESTA_ASN1_DEFINE_OPS(PKCS12SAFEBAG) = sequence_ops<kSafeBag>();
KESTA_ASN1_DEFINE_OPS(PKCS12SAFEBAGS) = list_type_ops<kSafeContents>();
KESTA_ASN1_DEFINE_OPS(PKCS12CERTBAG) = sequence_ops<kBag>();
KESTA_ASN1_DEFINE_OPS(PKCS12CRLBAG) = sequence_ops<kBag>();
KESTA_ASN1_DEFINE_OPS(PKCS12SECRETBAG) = sequence_ops<kBag>();
KESTA_ASN1_DEFINE_OPS(PKCS12PBEPARAMS) = sequence_ops<kPbeParams>();

extern "C" {

KESTA_EXPORT kesta_pkcs12macdata *kesta_pkcs12macdata_new(kesta_pkcsdigistinfo *mac, kesta_asn1_octetstring *salt,
                                                          kesta_asn1_integer *iterations)
{
    if (!mac || !salt) return nullptr;
    kesta_asn1_integer *one = iterations ? nullptr : kesta_asn1_integer_value(1);
    if (!iterations && !one) return nullptr;
    auto *m = build<MacData>(kMacData, {{KESTA_ASN1_TYPE_PKCSDIGISTINFO, offsetof(MacData, mac), mac},
                                        {KESTA_ASN1_TYPE_OCTETSTRING, offsetof(MacData, salt), salt},
                                        {KESTA_ASN1_TYPE_INTEGER, offsetof(MacData, iterations),
                                         iterations ? iterations : one}});
    kesta_asn1_value_free(KESTA_ASN1_TYPE_INTEGER, one);
    return m;
}

KESTA_EXPORT kesta_pkcs12pfx *kesta_pkcs12pfx_new(kesta_asn1_integer *version, kesta_pkcs7contentinfo *auth_safe,
                                                  kesta_pkcs12macdata *mac)
{
    if (!version || !auth_safe) return nullptr;
    return build<Pfx>(kPfx, {{KESTA_ASN1_TYPE_INTEGER, offsetof(Pfx, version), version},
                             {KESTA_ASN1_TYPE_PKCS7CONTENTINFO, offsetof(Pfx, auth_safe), auth_safe},
                             {KESTA_ASN1_TYPE_PKCS12MACDATA, offsetof(Pfx, mac), mac, offsetof(Pfx, has_mac)}});
}

KESTA_EXPORT kesta_pkcs12safebag *kesta_pkcs12safebag_new(kesta_asn1_oid *id, kesta_asn1_any *value,
                                                          kesta_asn1_list *attributes)
{
    if (!id || !value) return nullptr;
    return build<SafeBag>(kSafeBag, {{KESTA_ASN1_TYPE_OID, offsetof(SafeBag, id), id},
                                     {KESTA_ASN1_TYPE_ANY, offsetof(SafeBag, value), value},
                                     {KESTA_ASN1_TYPE_PKCS10ATTRIBUTES, offsetof(SafeBag, attributes), attributes,
                                      offsetof(SafeBag, has_attributes)}});
}

KESTA_EXPORT kesta_pkcs12bag *kesta_pkcs12certbag_new(kesta_asn1_oid *id, kesta_asn1_any *value)
{
    return bag_new(id, value);
}

KESTA_EXPORT kesta_pkcs12bag *kesta_pkcs12crlbag_new(kesta_asn1_oid *id, kesta_asn1_any *value)
{
    return bag_new(id, value);
}

KESTA_EXPORT kesta_pkcs12bag *kesta_pkcs12secretbag_new(kesta_asn1_oid *id, kesta_asn1_any *value)
{
    return bag_new(id, value);
}

KESTA_EXPORT kesta_pkcs5pbeparam *kesta_pkcs12pbeparams_new(kesta_asn1_octetstring *salt,
                                                            kesta_asn1_integer *iterations)
{
    if (!salt || !iterations) return nullptr;
    return build<PbeParams>(kPbeParams, {{KESTA_ASN1_TYPE_OCTETSTRING, offsetof(PbeParams, salt), salt},
                                         {KESTA_ASN1_TYPE_INTEGER, offsetof(PbeParams, iterations), iterations}});
}

KESTA_EXPORT void kesta_asn1_oidany_free(void *record)
{
    auto *r = static_cast<Bag *>(record);
    if (!r) return;
    kesta_asn1_value_free(KESTA_ASN1_TYPE_OID, r->id);
    kesta_asn1_value_free(KESTA_ASN1_TYPE_ANY, r->value);
    kesta_free(r);
}

}  // extern "C"

KESTA_ASN1_GETTER(kesta_pkcs12macdata_getmac, kesta_pkcs12macdata, mac)
KESTA_ASN1_GETTER(kesta_pkcs12macdata_getsalt, kesta_pkcs12macdata, salt)
KESTA_ASN1_GETTER(kesta_pkcs12macdata_getitercount, kesta_pkcs12macdata, iterations)
KESTA_ASN1_GETTER(kesta_pkcs12pfx_getversion, kesta_pkcs12pfx, version)
KESTA_ASN1_GETTER(kesta_pkcs12pfx_getauthsafe, kesta_pkcs12pfx, auth_safe)
KESTA_ASN1_HAS(kesta_pkcs12pfx_hasmac, kesta_pkcs12pfx, has_mac)
KESTA_ASN1_GETTER_OPT(kesta_pkcs12pfx_getmac, kesta_pkcs12pfx, mac, has_mac)
KESTA_ASN1_GETTER(kesta_pkcs12safebag_getid, kesta_pkcs12safebag, id)
KESTA_ASN1_GETTER(kesta_pkcs12safebag_getvalue, kesta_pkcs12safebag, value)
KESTA_ASN1_HAS(kesta_pkcs12safebag_hasattrs, kesta_pkcs12safebag, has_attributes)
KESTA_ASN1_GETTER_OPT(kesta_pkcs12safebag_getattrs, kesta_pkcs12safebag, attributes, has_attributes)
KESTA_ASN1_GETTER(kesta_pkcs12certbag_getid, kesta_pkcs12bag, id)
KESTA_ASN1_GETTER(kesta_pkcs12certbag_getvalue, kesta_pkcs12bag, value)
KESTA_ASN1_GETTER(kesta_pkcs12crlbag_getid, kesta_pkcs12bag, id)
KESTA_ASN1_GETTER(kesta_pkcs12crlbag_getvalue, kesta_pkcs12bag, value)
KESTA_ASN1_GETTER(kesta_pkcs12secretbag_getid, kesta_pkcs12bag, id)
KESTA_ASN1_GETTER(kesta_pkcs12secretbag_getvalue, kesta_pkcs12bag, value)
KESTA_ASN1_GETTER(kesta_pkcs12pbeparams_getsalt, kesta_pkcs5pbeparam, salt)
KESTA_ASN1_GETTER(kesta_pkcs12pbeparams_getitercount, kesta_pkcs5pbeparam, iterations)
