// CMS (RFC 5652) recipient infos of every kind, EnvelopedData, EncryptedData
// and AuthenticatedData. Module KESTA_ASN1_CMS, with cms.cpp.
#include "cms.h"

using namespace kesta::asn1;
using namespace kesta::asn1::cms;

struct kesta_cmsorgidorkey : ChoiceValue {};
struct kesta_cmskeyagreerecipientid : ChoiceValue {};
struct kesta_cmsrecipientinfo : ChoiceValue {};

struct kesta_cmsotherkeyattr {
    kesta_asn1_oid *id;
    kesta_asn1_any *attr;
    int32_t has_attr;
};

struct kesta_cmsrecipientkeyid {
    kesta_asn1_octetstring *keyid;
    kesta_asn1_time *date;
    int32_t has_date;
    kesta_cmsotherkeyattr *other;
    int32_t has_other;
};

struct kesta_cmsrecipientenckey {
    kesta_cmskeyagreerecipientid *rid;
    kesta_asn1_octetstring *encrypted_key;
};

struct kesta_cmskeyagreerecipientinfo {
    kesta_asn1_integer *version;
    kesta_cmsorgidorkey *originator;
    kesta_asn1_octetstring *ukm;
    int32_t has_ukm;
    kesta_x509algoid *algorithm;
    kesta_asn1_list *encrypted_keys;
};

struct kesta_cmskekrecipientinfo {
    kesta_asn1_integer *version;
    kesta_cmsrecipientkeyid *kekid;
    kesta_x509algoid *algorithm;
    kesta_asn1_octetstring *encrypted_key;
};

struct kesta_cmspwdrecipientinfo {
    kesta_asn1_integer *version;
    kesta_x509algoid *derivation;
    int32_t has_derivation;
    kesta_x509algoid *algorithm;
    kesta_asn1_octetstring *encrypted_key;
};

struct kesta_cmsotherrecipientinfo {
    kesta_asn1_oid *type;
    kesta_asn1_any *value;
};

struct kesta_cmskeytransrecipientinfo {
    kesta_asn1_integer *version;
    kesta_cmssignerid *rid;
    kesta_x509algoid *algorithm;
    kesta_asn1_octetstring *encrypted_key;
};

struct kesta_cmsencryptedcontentinfo {
    kesta_asn1_oid *type;
    kesta_x509algoid *algorithm;
    kesta_asn1_octetstring *content;
    int32_t has_content;
};

struct kesta_cmsencrypteddata {
    kesta_asn1_integer *version;
    kesta_cmsencryptedcontentinfo *info;
    kesta_asn1_list *attrs;
    int32_t has_attrs;
};

struct kesta_cmsoriginatorinfo {
    kesta_asn1_list *certs;
    int32_t has_certs;
    kesta_asn1_list *crls;
    int32_t has_crls;
};

struct kesta_cmsenvelopeddata {
    kesta_asn1_integer *version;
    kesta_cmsoriginatorinfo *originator;
    int32_t has_originator;
    kesta_asn1_list *recipient_infos;
    kesta_cmsencryptedcontentinfo *info;
    kesta_asn1_list *attrs;
    int32_t has_attrs;
};

struct kesta_cmsauthdata {
    kesta_asn1_integer *version;
    kesta_cmsoriginatorinfo *originator;
    int32_t has_originator;
    kesta_asn1_list *recipient_infos;
    kesta_x509algoid *mac_algorithm;
    kesta_x509algoid *digest_algorithm;
    int32_t has_digest_algorithm;
    kesta_cmsencapsulatedcontentinfo *content;
    kesta_asn1_list *auth_attrs;
    int32_t has_auth_attrs;
    kesta_asn1_octetstring *mac;
    kesta_asn1_list *unauth_attrs;
    int32_t has_unauth_attrs;
};

namespace {

constexpr int32_t kInteger = KESTA_ASN1_TYPE_INTEGER;
constexpr int32_t kOctets = KESTA_ASN1_TYPE_OCTETSTRING;
constexpr int32_t kAlgorithm = KESTA_ASN1_TYPE_X509ALGOID;
constexpr int32_t kAttributes = KESTA_ASN1_TYPE_PKCS10ATTRIBUTES;
constexpr int32_t kAttribute = KESTA_ASN1_TYPE_PKCS10ATTRIBUTE;

// An optional [tag] IMPLICIT member whose identifier must be constructed.
constexpr Member tagged(int32_t type, size_t offset, int32_t tag, ptrdiff_t flag)
{
    return member(type, offset).implicit_tag(tag).optional(flag).form_checked();
}

// ---------------------------------------------------------------------------
// Key agreement, KEK, password and other recipient infos
// ---------------------------------------------------------------------------

constexpr Alternative kOriginatorAlternatives[] = {
    alternative(0, KESTA_ASN1_TYPE_CMSISSUERANDSN),
    alternative(1, kOctets).implicit_tag(0),
    alternative(2, KESTA_ASN1_TYPE_X509SUBJPUBKEYINFO).implicit_tag(1).constructed(),
};
constexpr Choice kOriginator = choice(kModule, kOriginatorAlternatives);

using OtherKeyAttribute = kesta_cmsotherkeyattr;
constexpr Member kOtherKeyAttributeMembers[] = {
    member(KESTA_ASN1_TYPE_OID, offsetof(OtherKeyAttribute, id)),
    member(KESTA_ASN1_TYPE_ANY, offsetof(OtherKeyAttribute, attr)).optional(offsetof(OtherKeyAttribute, has_attr)),
};
constexpr Sequence kOtherKeyAttribute = sequence(kModule, kOtherKeyAttributeMembers, sizeof(OtherKeyAttribute));

using RecipientKeyId = kesta_cmsrecipientkeyid;
constexpr Member kRecipientKeyIdMembers[] = {
    member(kOctets, offsetof(RecipientKeyId, keyid)),
    member(KESTA_ASN1_TYPE_GENTIME, offsetof(RecipientKeyId, date)).optional(offsetof(RecipientKeyId, has_date)),
    member(KESTA_ASN1_TYPE_CMSOTHERKEYATTR, offsetof(RecipientKeyId, other))
        .optional(offsetof(RecipientKeyId, has_other)),
};
constexpr Sequence kRecipientKeyId = sequence(kModule, kRecipientKeyIdMembers, sizeof(RecipientKeyId));

constexpr Alternative kKeyAgreeRecipientIdAlternatives[] = {
    alternative(0, KESTA_ASN1_TYPE_CMSISSUERANDSN),
    alternative(1, KESTA_ASN1_TYPE_CMSRECIPIENTKEYID).implicit_tag(0).constructed(),
};
constexpr Choice kKeyAgreeRecipientId = choice(kModule, kKeyAgreeRecipientIdAlternatives);

using RecipientEncryptedKey = kesta_cmsrecipientenckey;
constexpr Member kRecipientEncryptedKeyMembers[] = {
    member(KESTA_ASN1_TYPE_CMSKEYAGREERECIPIENTID, offsetof(RecipientEncryptedKey, rid)),
    member(kOctets, offsetof(RecipientEncryptedKey, encrypted_key)),
};
constexpr Sequence kRecipientEncryptedKey =
    sequence(kModule, kRecipientEncryptedKeyMembers, sizeof(RecipientEncryptedKey));

constexpr ListType kRecipientEncryptedKeys{kModule, KESTA_ASN1_TYPE_CMSRECIPIENTENCKEY};

using KeyAgree = kesta_cmskeyagreerecipientinfo;
constexpr Member kKeyAgreeMembers[] = {
    member(kInteger, offsetof(KeyAgree, version)),
    member(KESTA_ASN1_TYPE_CMSORGIDORKEY, offsetof(KeyAgree, originator)).explicit_tag(0).codes(0x10361, 0x10362),
    member(kOctets, offsetof(KeyAgree, ukm)).explicit_tag(1).optional(offsetof(KeyAgree, has_ukm)),
    member(kAlgorithm, offsetof(KeyAgree, algorithm)),
    member(KESTA_ASN1_TYPE_CMSRECIPIENTENCKEYS, offsetof(KeyAgree, encrypted_keys)),
};
constexpr Sequence kKeyAgree = sequence(kModule, kKeyAgreeMembers, sizeof(KeyAgree));

using Kek = kesta_cmskekrecipientinfo;
constexpr Member kKekMembers[] = {
    member(kInteger, offsetof(Kek, version)),
    member(KESTA_ASN1_TYPE_CMSRECIPIENTKEYID, offsetof(Kek, kekid)).codes(0x1036F, 0x10370),
    member(kAlgorithm, offsetof(Kek, algorithm)),
    member(kOctets, offsetof(Kek, encrypted_key)),
};
constexpr Sequence kKek = sequence(kModule, kKekMembers, sizeof(Kek));

using Password = kesta_cmspwdrecipientinfo;
constexpr Member kPasswordMembers[] = {
    member(kInteger, offsetof(Password, version)),
    tagged(kAlgorithm, offsetof(Password, derivation), 0, offsetof(Password, has_derivation)),
    member(kAlgorithm, offsetof(Password, algorithm)),
    member(kOctets, offsetof(Password, encrypted_key)),
};
constexpr Sequence kPassword = sequence(kModule, kPasswordMembers, sizeof(Password));

using OtherRecipient = kesta_cmsotherrecipientinfo;
constexpr SequenceHooks kOtherRecipientHooks{refuse_eoc_member<kModule, OtherRecipient, &OtherRecipient::value>,
                                             nullptr};
constexpr Member kOtherRecipientMembers[] = {
    member(KESTA_ASN1_TYPE_OID, offsetof(OtherRecipient, type)),
    member(KESTA_ASN1_TYPE_ANY, offsetof(OtherRecipient, value)),
};
constexpr Sequence kOtherRecipient =
    sequence(kModule, kOtherRecipientMembers, sizeof(OtherRecipient), 0, &kOtherRecipientHooks);

// ---------------------------------------------------------------------------
// Key transport, the RecipientInfo CHOICE, enveloped and encrypted data
// ---------------------------------------------------------------------------

using KeyTrans = kesta_cmskeytransrecipientinfo;
constexpr Member kKeyTransMembers[] = {
    member(kInteger, offsetof(KeyTrans, version)),
    member(KESTA_ASN1_TYPE_CMSSIGNERID, offsetof(KeyTrans, rid)).codes(0x1035E, 0x1035F),
    member(kAlgorithm, offsetof(KeyTrans, algorithm)),
    member(kOctets, offsetof(KeyTrans, encrypted_key)),
};
constexpr Sequence kKeyTrans = sequence(kModule, kKeyTransMembers, sizeof(KeyTrans));

constexpr Alternative kRecipientInfoAlternatives[] = {
    alternative(0, KESTA_ASN1_TYPE_CMSKEYTRANSRECIPIENTINFO),
    alternative(1, KESTA_ASN1_TYPE_CMSKEYAGREERECIPIENTINFO).implicit_tag(1).constructed(),
    alternative(2, KESTA_ASN1_TYPE_CMSKEKRECIPIENTINFO).implicit_tag(2).constructed(),
    alternative(3, KESTA_ASN1_TYPE_CMSPWDRECIPIENTINFO).implicit_tag(3).constructed(),
    alternative(4, KESTA_ASN1_TYPE_CMSOTHERRECIPIENTINFO).implicit_tag(4).constructed(),
};
constexpr Choice kRecipientInfo = choice(kModule, kRecipientInfoAlternatives);

constexpr ListType kRecipientInfos{kModule, KESTA_ASN1_TYPE_CMSRECIPIENTINFO, true};

using EncryptedContentInfo = kesta_cmsencryptedcontentinfo;
constexpr Member kEncryptedContentInfoMembers[] = {
    member(KESTA_ASN1_TYPE_OID, offsetof(EncryptedContentInfo, type)),
    member(kAlgorithm, offsetof(EncryptedContentInfo, algorithm)),
    member(kOctets, offsetof(EncryptedContentInfo, content))
        .implicit_tag(0)
        .optional(offsetof(EncryptedContentInfo, has_content)),
};
constexpr Sequence kEncryptedContentInfo =
    sequence(kModule, kEncryptedContentInfoMembers, sizeof(EncryptedContentInfo));

using EncryptedData = kesta_cmsencrypteddata;
constexpr Member kEncryptedDataMembers[] = {
    member(kInteger, offsetof(EncryptedData, version)),
    member(KESTA_ASN1_TYPE_CMSENCRYPTEDCONTENTINFO, offsetof(EncryptedData, info)),
    tagged(kAttributes, offsetof(EncryptedData, attrs), 1, offsetof(EncryptedData, has_attrs)),
};
constexpr Sequence kEncryptedData = sequence(kModule, kEncryptedDataMembers, sizeof(EncryptedData));

using OriginatorInfo = kesta_cmsoriginatorinfo;
constexpr Member kOriginatorInfoMembers[] = {
    tagged(KESTA_ASN1_TYPE_CMSCERTSET, offsetof(OriginatorInfo, certs), 0, offsetof(OriginatorInfo, has_certs)),
    tagged(KESTA_ASN1_TYPE_CMSREVINFOS, offsetof(OriginatorInfo, crls), 1, offsetof(OriginatorInfo, has_crls)),
};
constexpr Sequence kOriginatorInfo =
    sequence(kModule, kOriginatorInfoMembers, sizeof(OriginatorInfo), RULE_STRAY_AFTER_LAST);

using EnvelopedData = kesta_cmsenvelopeddata;
constexpr Member kEnvelopedDataMembers[] = {
    member(kInteger, offsetof(EnvelopedData, version)),
    tagged(KESTA_ASN1_TYPE_CMSORIGINATORINFO, offsetof(EnvelopedData, originator), 0,
           offsetof(EnvelopedData, has_originator)),
    member(KESTA_ASN1_TYPE_CMSRECIPIENTINFOS, offsetof(EnvelopedData, recipient_infos)),
    member(KESTA_ASN1_TYPE_CMSENCRYPTEDCONTENTINFO, offsetof(EnvelopedData, info)),
    tagged(kAttributes, offsetof(EnvelopedData, attrs), 1, offsetof(EnvelopedData, has_attrs)),
};
constexpr Sequence kEnvelopedData = sequence(kModule, kEnvelopedDataMembers, sizeof(EnvelopedData));

// ---------------------------------------------------------------------------
// Authenticated data
// ---------------------------------------------------------------------------

using AuthData = kesta_cmsauthdata;
constexpr Member kAuthDataMembers[] = {
    member(kInteger, offsetof(AuthData, version)),
    tagged(KESTA_ASN1_TYPE_CMSORIGINATORINFO, offsetof(AuthData, originator), 0, offsetof(AuthData, has_originator)),
    member(KESTA_ASN1_TYPE_CMSRECIPIENTINFOS, offsetof(AuthData, recipient_infos)),
    member(kAlgorithm, offsetof(AuthData, mac_algorithm)),
    tagged(kAlgorithm, offsetof(AuthData, digest_algorithm), 1, offsetof(AuthData, has_digest_algorithm)),
    member(KESTA_ASN1_TYPE_CMSENCAPSULATEDCONTENTINFO, offsetof(AuthData, content)),
    tagged(kAttributes, offsetof(AuthData, auth_attrs), 2, offsetof(AuthData, has_auth_attrs)),
    member(kOctets, offsetof(AuthData, mac)),
    tagged(kAttributes, offsetof(AuthData, unauth_attrs), 3, offsetof(AuthData, has_unauth_attrs)),
};
constexpr Sequence kAuthData = sequence(kModule, kAuthDataMembers, sizeof(AuthData));

}  // namespace

KESTA_ASN1_DEFINE_OPS(CMSORGIDORKEY) = ChoiceOps<kOriginator>::ops;
KESTA_ASN1_DEFINE_OPS(CMSOTHERKEYATTR) = sequence_ops<kOtherKeyAttribute>();
KESTA_ASN1_DEFINE_OPS(CMSRECIPIENTKEYID) = sequence_ops<kRecipientKeyId>();
KESTA_ASN1_DEFINE_OPS(CMSKEYAGREERECIPIENTID) = ChoiceOps<kKeyAgreeRecipientId>::ops;
KESTA_ASN1_DEFINE_OPS(CMSRECIPIENTENCKEY) = sequence_ops<kRecipientEncryptedKey>();
KESTA_ASN1_DEFINE_OPS(CMSRECIPIENTENCKEYS) = list_type_ops<kRecipientEncryptedKeys>();
KESTA_ASN1_DEFINE_OPS(CMSKEYAGREERECIPIENTINFO) = sequence_ops<kKeyAgree>();
KESTA_ASN1_DEFINE_OPS(CMSKEKRECIPIENTINFO) = sequence_ops<kKek>();
KESTA_ASN1_DEFINE_OPS(CMSPWDRECIPIENTINFO) = sequence_ops<kPassword>();
KESTA_ASN1_DEFINE_OPS(CMSOTHERRECIPIENTINFO) = sequence_ops<kOtherRecipient>();
KESTA_ASN1_DEFINE_OPS(CMSKEYTRANSRECIPIENTINFO) = sequence_ops<kKeyTrans>();
KESTA_ASN1_DEFINE_OPS(CMSRECIPIENTINFO) = ChoiceOps<kRecipientInfo>::ops;
KESTA_ASN1_DEFINE_OPS(CMSRECIPIENTINFOS) = NonEmpty<kRecipientInfos, false, true>::ops;
KESTA_ASN1_DEFINE_OPS(CMSENCRYPTEDCONTENTINFO) = sequence_ops<kEncryptedContentInfo>();
KESTA_ASN1_DEFINE_OPS(CMSENCRYPTEDDATA) = sequence_ops<kEncryptedData>();
KESTA_ASN1_DEFINE_OPS(CMSORIGINATORINFO) = sequence_ops<kOriginatorInfo>();
KESTA_ASN1_DEFINE_OPS(CMSENVELOPEDDATA) = sequence_ops<kEnvelopedData>();
KESTA_ASN1_DEFINE_OPS(CMSAUTHDATA) = sequence_ops<kAuthData>();

// ---------------------------------------------------------------------------
// Constructors, CHOICE getters
// ---------------------------------------------------------------------------

KESTA_ASN1_CHOICE_NEW(kesta_cmsorgidorkey_newissuersn, kesta_cmsorgidorkey, kOriginator, 0, kesta_cmsissuerandsn)
KESTA_ASN1_CHOICE_NEW(kesta_cmsorgidorkey_newsubkeyid, kesta_cmsorgidorkey, kOriginator, 1, kesta_asn1_octetstring)
KESTA_ASN1_CHOICE_NEW(kesta_cmsorgidorkey_neworgkey, kesta_cmsorgidorkey, kOriginator, 2, kesta_x509subjpubkeyinfo)
KESTA_ASN1_CHOICE_TYPE(kesta_cmsorgidorkey_gettype, kesta_cmsorgidorkey)
KESTA_ASN1_CHOICE_GET(kesta_cmsorgidorkey_getissuersn, kesta_cmsorgidorkey, 0, kesta_cmsissuerandsn)
KESTA_ASN1_CHOICE_GET(kesta_cmsorgidorkey_getsubkeyid, kesta_cmsorgidorkey, 1, kesta_asn1_octetstring)
KESTA_ASN1_CHOICE_GET(kesta_cmsorgidorkey_getorgkey, kesta_cmsorgidorkey, 2, kesta_x509subjpubkeyinfo)

KESTA_ASN1_CHOICE_NEW(kesta_cmskeyagreerecipientid_newissuersn, kesta_cmskeyagreerecipientid, kKeyAgreeRecipientId, 0,
                     kesta_cmsissuerandsn)
KESTA_ASN1_CHOICE_NEW(kesta_cmskeyagreerecipientid_newrkeyid, kesta_cmskeyagreerecipientid, kKeyAgreeRecipientId, 1,
                     kesta_cmsrecipientkeyid)
KESTA_ASN1_CHOICE_TYPE(kesta_cmskeyagreerecipientid_gettype, kesta_cmskeyagreerecipientid)
KESTA_ASN1_CHOICE_GET(kesta_cmskeyagreerecipientid_getissuersn, kesta_cmskeyagreerecipientid, 0, kesta_cmsissuerandsn)
KESTA_ASN1_CHOICE_GET(kesta_cmskeyagreerecipientid_getrkeyid, kesta_cmskeyagreerecipientid, 1, kesta_cmsrecipientkeyid)

KESTA_ASN1_CHOICE_NEW(kesta_cmsrecipientinfo_newktri, kesta_cmsrecipientinfo, kRecipientInfo, 0,
                     kesta_cmskeytransrecipientinfo)
KESTA_ASN1_CHOICE_NEW(kesta_cmsrecipientinfo_newkari, kesta_cmsrecipientinfo, kRecipientInfo, 1,
                     kesta_cmskeyagreerecipientinfo)
KESTA_ASN1_CHOICE_NEW(kesta_cmsrecipientinfo_newkekri, kesta_cmsrecipientinfo, kRecipientInfo, 2,
                     kesta_cmskekrecipientinfo)
KESTA_ASN1_CHOICE_NEW(kesta_cmsrecipientinfo_newpwri, kesta_cmsrecipientinfo, kRecipientInfo, 3,
                     kesta_cmspwdrecipientinfo)
KESTA_ASN1_CHOICE_NEW(kesta_cmsrecipientinfo_newori, kesta_cmsrecipientinfo, kRecipientInfo, 4,
                     kesta_cmsotherrecipientinfo)
KESTA_ASN1_CHOICE_TYPE(kesta_cmsrecipientinfo_gettype, kesta_cmsrecipientinfo)
KESTA_ASN1_CHOICE_GET(kesta_cmsrecipientinfo_getktri, kesta_cmsrecipientinfo, 0, kesta_cmskeytransrecipientinfo)
KESTA_ASN1_CHOICE_GET(kesta_cmsrecipientinfo_getkari, kesta_cmsrecipientinfo, 1, kesta_cmskeyagreerecipientinfo)
KESTA_ASN1_CHOICE_GET(kesta_cmsrecipientinfo_getkekri, kesta_cmsrecipientinfo, 2, kesta_cmskekrecipientinfo)
KESTA_ASN1_CHOICE_GET(kesta_cmsrecipientinfo_getpwri, kesta_cmsrecipientinfo, 3, kesta_cmspwdrecipientinfo)
KESTA_ASN1_CHOICE_GET(kesta_cmsrecipientinfo_getori, kesta_cmsrecipientinfo, 4, kesta_cmsotherrecipientinfo)

extern "C" {

KESTA_EXPORT kesta_cmsotherkeyattr *kesta_cmsotherkeyattr_new(kesta_asn1_oid *id, kesta_asn1_any *attr)
{
    if (!id) return nullptr;
    return build<OtherKeyAttribute>(
        kOtherKeyAttribute, {{KESTA_ASN1_TYPE_OID, offsetof(OtherKeyAttribute, id), id},
                             {KESTA_ASN1_TYPE_ANY, offsetof(OtherKeyAttribute, attr), attr,
                              offsetof(OtherKeyAttribute, has_attr)}});
}

KESTA_EXPORT kesta_cmsrecipientkeyid *kesta_cmsrecipientkeyid_new(kesta_asn1_octetstring *keyid, kesta_asn1_time *date,
                                                                  kesta_cmsotherkeyattr *other)
{
    if (!keyid) return nullptr;
    return build<RecipientKeyId>(
        kRecipientKeyId,
        {{kOctets, offsetof(RecipientKeyId, keyid), keyid},
         {KESTA_ASN1_TYPE_GENTIME, offsetof(RecipientKeyId, date), date, offsetof(RecipientKeyId, has_date)},
         {KESTA_ASN1_TYPE_CMSOTHERKEYATTR, offsetof(RecipientKeyId, other), other,
          offsetof(RecipientKeyId, has_other)}});
}

KESTA_EXPORT kesta_cmsrecipientenckey *kesta_cmsrecipientenckey_new(kesta_cmskeyagreerecipientid *rid,
                                                                    kesta_asn1_octetstring *encrypted_key)
{
    if (!rid || !encrypted_key) return nullptr;
    return build<RecipientEncryptedKey>(
        kRecipientEncryptedKey,
        {{KESTA_ASN1_TYPE_CMSKEYAGREERECIPIENTID, offsetof(RecipientEncryptedKey, rid), rid},
         {kOctets, offsetof(RecipientEncryptedKey, encrypted_key), encrypted_key}});
}

KESTA_EXPORT kesta_cmskeyagreerecipientinfo *kesta_cmskeyagreerecipientinfo_new(
    kesta_asn1_integer *version, kesta_cmsorgidorkey *originator, kesta_asn1_octetstring *ukm,
    kesta_x509algoid *key_encryption_algorithm, kesta_asn1_list *encrypted_keys)
{
    if (!version || !originator || !key_encryption_algorithm || !encrypted_keys) return nullptr;
    return build<KeyAgree>(kKeyAgree, {{kInteger, offsetof(KeyAgree, version), version},
                                      {KESTA_ASN1_TYPE_CMSORGIDORKEY, offsetof(KeyAgree, originator), originator},
                                      {kOctets, offsetof(KeyAgree, ukm), ukm, offsetof(KeyAgree, has_ukm)},
                                      {kAlgorithm, offsetof(KeyAgree, algorithm), key_encryption_algorithm},
                                      {KESTA_ASN1_TYPE_CMSRECIPIENTENCKEYS, offsetof(KeyAgree, encrypted_keys),
                                       encrypted_keys, -1, KESTA_ASN1_TYPE_CMSRECIPIENTENCKEY}});
}

KESTA_EXPORT kesta_cmskekrecipientinfo *kesta_cmskekrecipientinfo_new(kesta_asn1_integer *version,
                                                                      kesta_cmsrecipientkeyid *kekid,
                                                                      kesta_x509algoid *key_encryption_algorithm,
                                                                      kesta_asn1_octetstring *encrypted_key)
{
    if (!version || !kekid || !key_encryption_algorithm || !encrypted_key) return nullptr;
    return build<Kek>(kKek, {{kInteger, offsetof(Kek, version), version},
                            {KESTA_ASN1_TYPE_CMSRECIPIENTKEYID, offsetof(Kek, kekid), kekid},
                            {kAlgorithm, offsetof(Kek, algorithm), key_encryption_algorithm},
                            {kOctets, offsetof(Kek, encrypted_key), encrypted_key}});
}

KESTA_EXPORT kesta_cmspwdrecipientinfo *kesta_cmspwdrecipientinfo_new(kesta_asn1_integer *version,
                                                                      kesta_x509algoid *key_derivation_algorithm,
                                                                      kesta_x509algoid *key_encryption_algorithm,
                                                                      kesta_asn1_octetstring *encrypted_key)
{
    if (!version || !key_encryption_algorithm || !encrypted_key) return nullptr;
    return build<Password>(kPassword, {{kInteger, offsetof(Password, version), version},
                                      {kAlgorithm, offsetof(Password, derivation), key_derivation_algorithm,
                                       offsetof(Password, has_derivation)},
                                      {kAlgorithm, offsetof(Password, algorithm), key_encryption_algorithm},
                                      {kOctets, offsetof(Password, encrypted_key), encrypted_key}});
}

KESTA_EXPORT kesta_cmsotherrecipientinfo *kesta_cmsotherrecipientinfo_new(kesta_asn1_oid *type, kesta_asn1_any *value)
{
    if (!type || !value) return nullptr;
    return build<OtherRecipient>(kOtherRecipient, {{KESTA_ASN1_TYPE_OID, offsetof(OtherRecipient, type), type},
                                                  {KESTA_ASN1_TYPE_ANY, offsetof(OtherRecipient, value), value}});
}

KESTA_EXPORT kesta_cmskeytransrecipientinfo *kesta_cmskeytransrecipientinfo_new(
    kesta_asn1_integer *version, kesta_cmssignerid *rid, kesta_x509algoid *key_encryption_algorithm,
    kesta_asn1_octetstring *encrypted_key)
{
    if (!version || !rid || !key_encryption_algorithm || !encrypted_key) return nullptr;
    return build<KeyTrans>(kKeyTrans, {{kInteger, offsetof(KeyTrans, version), version},
                                      {KESTA_ASN1_TYPE_CMSSIGNERID, offsetof(KeyTrans, rid), rid},
                                      {kAlgorithm, offsetof(KeyTrans, algorithm), key_encryption_algorithm},
                                      {kOctets, offsetof(KeyTrans, encrypted_key), encrypted_key}});
}

KESTA_EXPORT kesta_cmsencryptedcontentinfo *kesta_cmsencryptedcontentinfo_new(kesta_asn1_oid *type,
                                                                              kesta_x509algoid *algorithm,
                                                                              kesta_asn1_octetstring *content)
{
    if (!type || !algorithm) return nullptr;
    return build<EncryptedContentInfo>(
        kEncryptedContentInfo,
        {{KESTA_ASN1_TYPE_OID, offsetof(EncryptedContentInfo, type), type},
         {kAlgorithm, offsetof(EncryptedContentInfo, algorithm), algorithm},
         {kOctets, offsetof(EncryptedContentInfo, content), content, offsetof(EncryptedContentInfo, has_content)}});
}

KESTA_EXPORT kesta_cmsencrypteddata *kesta_cmsencrypteddata_new(kesta_asn1_integer *version,
                                                                kesta_cmsencryptedcontentinfo *info,
                                                                kesta_asn1_list *attrs)
{
    if (!version || !info) return nullptr;
    return build<EncryptedData>(
        kEncryptedData,
        {{kInteger, offsetof(EncryptedData, version), version},
         {KESTA_ASN1_TYPE_CMSENCRYPTEDCONTENTINFO, offsetof(EncryptedData, info), info},
         {kAttributes, offsetof(EncryptedData, attrs), attrs, offsetof(EncryptedData, has_attrs), kAttribute}});
}

KESTA_EXPORT kesta_cmsoriginatorinfo *kesta_cmsoriginatorinfo_new(kesta_asn1_list *certs, kesta_asn1_list *crls)
{
    return build<OriginatorInfo>(kOriginatorInfo,
                                {{KESTA_ASN1_TYPE_CMSCERTSET, offsetof(OriginatorInfo, certs), certs,
                                  offsetof(OriginatorInfo, has_certs), KESTA_ASN1_TYPE_CMSCERTCHOICE},
                                 {KESTA_ASN1_TYPE_CMSREVINFOS, offsetof(OriginatorInfo, crls), crls,
                                  offsetof(OriginatorInfo, has_crls), KESTA_ASN1_TYPE_CMSREVINFOCHOICE}});
}

KESTA_EXPORT kesta_cmsenvelopeddata *kesta_cmsenvelopeddata_new(kesta_asn1_integer *version,
                                                                kesta_cmsoriginatorinfo *originator,
                                                                kesta_asn1_list *recipient_infos,
                                                                kesta_cmsencryptedcontentinfo *info,
                                                                kesta_asn1_list *attrs)
{
    if (!version || !recipient_infos || !info) return nullptr;
    return build<EnvelopedData>(
        kEnvelopedData,
        {{kInteger, offsetof(EnvelopedData, version), version},
         {KESTA_ASN1_TYPE_CMSORIGINATORINFO, offsetof(EnvelopedData, originator), originator,
          offsetof(EnvelopedData, has_originator)},
         {KESTA_ASN1_TYPE_CMSRECIPIENTINFOS, offsetof(EnvelopedData, recipient_infos), recipient_infos, -1,
          KESTA_ASN1_TYPE_CMSRECIPIENTINFO},
         {KESTA_ASN1_TYPE_CMSENCRYPTEDCONTENTINFO, offsetof(EnvelopedData, info), info},
         {kAttributes, offsetof(EnvelopedData, attrs), attrs, offsetof(EnvelopedData, has_attrs), kAttribute}});
}

KESTA_EXPORT kesta_cmsauthdata *kesta_cmsauthdata_new(kesta_asn1_integer *version, kesta_cmsoriginatorinfo *originator,
                                                      kesta_asn1_list *recipient_infos, kesta_x509algoid *mac_algorithm,
                                                      kesta_x509algoid *digest_algorithm,
                                                      kesta_cmsencapsulatedcontentinfo *content,
                                                      kesta_asn1_list *auth_attrs, kesta_asn1_octetstring *mac,
                                                      kesta_asn1_list *unauth_attrs)
{
    if (!version || !recipient_infos || !mac_algorithm || !content || !mac) return nullptr;
    return build<AuthData>(
        kAuthData,
        {{kInteger, offsetof(AuthData, version), version},
         {KESTA_ASN1_TYPE_CMSORIGINATORINFO, offsetof(AuthData, originator), originator,
          offsetof(AuthData, has_originator)},
         {KESTA_ASN1_TYPE_CMSRECIPIENTINFOS, offsetof(AuthData, recipient_infos), recipient_infos, -1,
          KESTA_ASN1_TYPE_CMSRECIPIENTINFO},
         {kAlgorithm, offsetof(AuthData, mac_algorithm), mac_algorithm},
         {kAlgorithm, offsetof(AuthData, digest_algorithm), digest_algorithm, offsetof(AuthData, has_digest_algorithm)},
         {KESTA_ASN1_TYPE_CMSENCAPSULATEDCONTENTINFO, offsetof(AuthData, content), content},
         {kAttributes, offsetof(AuthData, auth_attrs), auth_attrs, offsetof(AuthData, has_auth_attrs), kAttribute},
         {kOctets, offsetof(AuthData, mac), mac},
         {kAttributes, offsetof(AuthData, unauth_attrs), unauth_attrs, offsetof(AuthData, has_unauth_attrs),
          kAttribute}});
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Getters
// ---------------------------------------------------------------------------

KESTA_ASN1_GETTER(kesta_cmsotherkeyattr_getattrid, kesta_cmsotherkeyattr, id)
KESTA_ASN1_GETTER_OPT(kesta_cmsotherkeyattr_getattrvalue, kesta_cmsotherkeyattr, attr, has_attr)
KESTA_ASN1_HAS(kesta_cmsotherkeyattr_hasattrvalue, kesta_cmsotherkeyattr, has_attr)
KESTA_ASN1_GETTER(kesta_cmsrecipientkeyid_getsubkeyid, kesta_cmsrecipientkeyid, keyid)
KESTA_ASN1_GETTER_OPT(kesta_cmsrecipientkeyid_getdate, kesta_cmsrecipientkeyid, date, has_date)
KESTA_ASN1_HAS(kesta_cmsrecipientkeyid_hasdate, kesta_cmsrecipientkeyid, has_date)
KESTA_ASN1_GETTER_OPT(kesta_cmsrecipientkeyid_getotherattr, kesta_cmsrecipientkeyid, other, has_other)
KESTA_ASN1_HAS(kesta_cmsrecipientkeyid_hasotherattr, kesta_cmsrecipientkeyid, has_other)
KESTA_ASN1_GETTER(kesta_cmsrecipientenckey_getid, kesta_cmsrecipientenckey, rid)
KESTA_ASN1_GETTER(kesta_cmsrecipientenckey_getenckey, kesta_cmsrecipientenckey, encrypted_key)
KESTA_ASN1_GETTER(kesta_cmskeyagreerecipientinfo_getversion, kesta_cmskeyagreerecipientinfo, version)
KESTA_ASN1_GETTER(kesta_cmskeyagreerecipientinfo_getoriginator, kesta_cmskeyagreerecipientinfo, originator)
KESTA_ASN1_GETTER_OPT(kesta_cmskeyagreerecipientinfo_getukm, kesta_cmskeyagreerecipientinfo, ukm, has_ukm)
KESTA_ASN1_HAS(kesta_cmskeyagreerecipientinfo_hasukm, kesta_cmskeyagreerecipientinfo, has_ukm)
KESTA_ASN1_GETTER(kesta_cmskeyagreerecipientinfo_getencalgo, kesta_cmskeyagreerecipientinfo, algorithm)
KESTA_ASN1_GETTER(kesta_cmskeyagreerecipientinfo_getenckeys, kesta_cmskeyagreerecipientinfo, encrypted_keys)
KESTA_ASN1_GETTER(kesta_cmskekrecipientinfo_getversion, kesta_cmskekrecipientinfo, version)
KESTA_ASN1_GETTER(kesta_cmskekrecipientinfo_getkekid, kesta_cmskekrecipientinfo, kekid)
KESTA_ASN1_GETTER(kesta_cmskekrecipientinfo_getencalgo, kesta_cmskekrecipientinfo, algorithm)
KESTA_ASN1_GETTER(kesta_cmskekrecipientinfo_getenckey, kesta_cmskekrecipientinfo, encrypted_key)
KESTA_ASN1_GETTER(kesta_cmspwdrecipientinfo_getversion, kesta_cmspwdrecipientinfo, version)
KESTA_ASN1_GETTER_OPT(kesta_cmspwdrecipientinfo_getderivalgo, kesta_cmspwdrecipientinfo, derivation, has_derivation)
KESTA_ASN1_HAS(kesta_cmspwdrecipientinfo_hasderivalgo, kesta_cmspwdrecipientinfo, has_derivation)
KESTA_ASN1_GETTER(kesta_cmspwdrecipientinfo_getencalgo, kesta_cmspwdrecipientinfo, algorithm)
KESTA_ASN1_GETTER(kesta_cmspwdrecipientinfo_getenckey, kesta_cmspwdrecipientinfo, encrypted_key)
KESTA_ASN1_GETTER(kesta_cmsotherrecipientinfo_gettype, kesta_cmsotherrecipientinfo, type)
KESTA_ASN1_GETTER(kesta_cmsotherrecipientinfo_getvalue, kesta_cmsotherrecipientinfo, value)
KESTA_ASN1_GETTER(kesta_cmskeytransrecipientinfo_getversion, kesta_cmskeytransrecipientinfo, version)
KESTA_ASN1_GETTER(kesta_cmskeytransrecipientinfo_getrid, kesta_cmskeytransrecipientinfo, rid)
KESTA_ASN1_GETTER(kesta_cmskeytransrecipientinfo_getencalgo, kesta_cmskeytransrecipientinfo, algorithm)
KESTA_ASN1_GETTER(kesta_cmskeytransrecipientinfo_getenckey, kesta_cmskeytransrecipientinfo, encrypted_key)
KESTA_ASN1_GETTER(kesta_cmsencryptedcontentinfo_gettype, kesta_cmsencryptedcontentinfo, type)
KESTA_ASN1_GETTER(kesta_cmsencryptedcontentinfo_getalgo, kesta_cmsencryptedcontentinfo, algorithm)
KESTA_ASN1_GETTER_OPT(kesta_cmsencryptedcontentinfo_getenccontent, kesta_cmsencryptedcontentinfo, content, has_content)
KESTA_ASN1_HAS(kesta_cmsencryptedcontentinfo_hasenccontent, kesta_cmsencryptedcontentinfo, has_content)
KESTA_ASN1_GETTER(kesta_cmsencrypteddata_getversion, kesta_cmsencrypteddata, version)
KESTA_ASN1_GETTER(kesta_cmsencrypteddata_getencinfo, kesta_cmsencrypteddata, info)
KESTA_ASN1_GETTER_OPT(kesta_cmsencrypteddata_getattrs, kesta_cmsencrypteddata, attrs, has_attrs)
KESTA_ASN1_HAS(kesta_cmsencrypteddata_hasattrs, kesta_cmsencrypteddata, has_attrs)
KESTA_ASN1_GETTER_OPT(kesta_cmsoriginatorinfo_getcerts, kesta_cmsoriginatorinfo, certs, has_certs)
KESTA_ASN1_HAS(kesta_cmsoriginatorinfo_hascerts, kesta_cmsoriginatorinfo, has_certs)
KESTA_ASN1_GETTER_OPT(kesta_cmsoriginatorinfo_getcrls, kesta_cmsoriginatorinfo, crls, has_crls)
KESTA_ASN1_HAS(kesta_cmsoriginatorinfo_hascrls, kesta_cmsoriginatorinfo, has_crls)
KESTA_ASN1_GETTER(kesta_cmsenvelopeddata_getversion, kesta_cmsenvelopeddata, version)
KESTA_ASN1_GETTER_OPT(kesta_cmsenvelopeddata_getoriginator, kesta_cmsenvelopeddata, originator, has_originator)
KESTA_ASN1_HAS(kesta_cmsenvelopeddata_hasoriginator, kesta_cmsenvelopeddata, has_originator)
KESTA_ASN1_GETTER(kesta_cmsenvelopeddata_getrecipinfos, kesta_cmsenvelopeddata, recipient_infos)
KESTA_ASN1_GETTER(kesta_cmsenvelopeddata_getencinfo, kesta_cmsenvelopeddata, info)
KESTA_ASN1_GETTER_OPT(kesta_cmsenvelopeddata_getattrs, kesta_cmsenvelopeddata, attrs, has_attrs)
KESTA_ASN1_HAS(kesta_cmsenvelopeddata_hasattrs, kesta_cmsenvelopeddata, has_attrs)
KESTA_ASN1_GETTER(kesta_cmsauthdata_getversion, kesta_cmsauthdata, version)
KESTA_ASN1_GETTER_OPT(kesta_cmsauthdata_getoriginator, kesta_cmsauthdata, originator, has_originator)
KESTA_ASN1_HAS(kesta_cmsauthdata_hasoriginator, kesta_cmsauthdata, has_originator)
KESTA_ASN1_GETTER(kesta_cmsauthdata_getrecipinfos, kesta_cmsauthdata, recipient_infos)
KESTA_ASN1_GETTER(kesta_cmsauthdata_getmacalgo, kesta_cmsauthdata, mac_algorithm)
KESTA_ASN1_GETTER_OPT(kesta_cmsauthdata_gethashalgo, kesta_cmsauthdata, digest_algorithm, has_digest_algorithm)
KESTA_ASN1_HAS(kesta_cmsauthdata_hashashalgo, kesta_cmsauthdata, has_digest_algorithm)
KESTA_ASN1_GETTER(kesta_cmsauthdata_getencapinfo, kesta_cmsauthdata, content)
KESTA_ASN1_GETTER_OPT(kesta_cmsauthdata_getauthatrrs, kesta_cmsauthdata, auth_attrs, has_auth_attrs)
KESTA_ASN1_HAS(kesta_cmsauthdata_hasauthatrrs, kesta_cmsauthdata, has_auth_attrs)
KESTA_ASN1_GETTER(kesta_cmsauthdata_getmac, kesta_cmsauthdata, mac)
KESTA_ASN1_GETTER_OPT(kesta_cmsauthdata_getunauthatrrs, kesta_cmsauthdata, unauth_attrs, has_unauth_attrs)
KESTA_ASN1_HAS(kesta_cmsauthdata_hasunauthatrrs, kesta_cmsauthdata, has_unauth_attrs)
