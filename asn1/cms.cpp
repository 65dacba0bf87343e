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

KESTA_ASN1_GETTER(kesta_dhkeyspecinfo_getalgo, kesta_dhkeyspecinfo, algorithm)
KESTA_ASN1_GETTER(kesta_dhkeyspecinfo_getcount, kesta_dhkeyspecinfo, counter)
KESTA_ASN1_GETTER(kesta_dhotherinfo_getkeyspec, kesta_dhotherinfo, key_info)
KESTA_ASN1_GETTER_OPT(kesta_dhotherinfo_getpartyainfo, kesta_dhotherinfo, party_a_info, has_party_a_info)
KESTA_ASN1_HAS(kesta_dhotherinfo_haspartyainfo, kesta_dhotherinfo, has_party_a_info)
KESTA_ASN1_GETTER(kesta_dhotherinfo_getsupppubinfo, kesta_dhotherinfo, supp_pub_info)

// ---------------------------------------------------------------------------
// Signer structures
// ---------------------------------------------------------------------------

struct kesta_cmsencapsulatedcontentinfo {
    kesta_asn1_oid *type;
    kesta_asn1_octetstring *content;
    int32_t has_content;
};

struct kesta_cmsissuerandsn {
    kesta_x500name *issuer;
    kesta_asn1_integer *serial;
};

struct kesta_cmssignerid : ChoiceValue {};

struct kesta_cmssignerinfo {
    kesta_asn1_integer *version;
    kesta_cmssignerid *sid;
    kesta_x509algoid *digest_algorithm;
    kesta_asn1_list *signed_attrs;
    int32_t has_signed_attrs;
    kesta_x509algoid *signature_algorithm;
    kesta_asn1_octetstring *signature;
    kesta_asn1_list *unsigned_attrs;
    int32_t has_unsigned_attrs;
};

struct kesta_cmsothercertformat {
    kesta_asn1_oid *format;
    kesta_asn1_any *value;
};
struct kesta_cmsotherrevinfoformat : kesta_cmsothercertformat {};
struct kesta_cmscertchoice : ChoiceValue {};
struct kesta_cmsrevinfochoice : ChoiceValue {};

struct kesta_pkcs7signeddata {
    kesta_asn1_integer *version;
    kesta_asn1_list *digest_algorithms;
    kesta_pkcs7contentinfo *content_info;
    kesta_asn1_list *certificates;
    int32_t has_certificates;
    kesta_asn1_list *crls;
    int32_t has_crls;
    kesta_asn1_list *signer_infos;
};

namespace {

constexpr int32_t kAttributes = KESTA_ASN1_TYPE_PKCS10ATTRIBUTES;
constexpr int32_t kAttribute = KESTA_ASN1_TYPE_PKCS10ATTRIBUTE;

using EncapsulatedContentInfo = kesta_cmsencapsulatedcontentinfo;
constexpr Member kEncapsulatedContentInfoMembers[] = {
    member(KESTA_ASN1_TYPE_OID, offsetof(EncapsulatedContentInfo, type)),
    member(KESTA_ASN1_TYPE_OCTETSTRING, offsetof(EncapsulatedContentInfo, content))
        .explicit_tag(0)
        .optional(offsetof(EncapsulatedContentInfo, has_content)),
};
constexpr Sequence kEncapsulatedContentInfo =
    sequence(kModule, kEncapsulatedContentInfoMembers, sizeof(EncapsulatedContentInfo));

using IssuerAndSerial = kesta_cmsissuerandsn;
constexpr Member kIssuerAndSerialMembers[] = {
    member(KESTA_ASN1_TYPE_X500NAME, offsetof(IssuerAndSerial, issuer)),
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(IssuerAndSerial, serial)),
};
constexpr Sequence kIssuerAndSerial = sequence(kModule, kIssuerAndSerialMembers, sizeof(IssuerAndSerial));

constexpr Alternative kSignerIdAlternatives[] = {
    alternative(0, KESTA_ASN1_TYPE_CMSISSUERANDSN),
    alternative(1, KESTA_ASN1_TYPE_OCTETSTRING).implicit_tag(0),
};
constexpr Choice kSignerId = choice(kModule, kSignerIdAlternatives);

// The attribute sets of a SignerInfo hold at least one Attribute when they
// are present at all (an empty one is still built and written on request).
int nonempty_attributes(kesta_stream *stream, void *record, const Member &m, const Identifier &id, int32_t *read,
                        kesta_err_ctx *ctx)
{
    static constexpr Sequence kForEntries{kModule, nullptr, 0, 0};
    Member plain = m;
    plain.hooks = nullptr;
    int rc = member_decode(kForEntries, plain, stream, record, id, read, ctx);
    if (rc != 1) return rc;
    auto *list = static_cast<kesta_asn1_list *>(slot_get(record, m.offset));
    if (list && list->count > 0) return 1;
    kesta_asn1_list_free(list, kAttribute);
    slot_set(record, m.offset, nullptr);
    flag_set(record, m.flag, 0);
    KESTA_ASN1_DECODE_ERR(ctx, kAttributes);
    return 0;
}
constexpr MemberHooks kNonEmptyAttributes{nullptr, nullptr, nonempty_attributes, nullptr, nullptr, nullptr, nullptr};

constexpr Member attributes(size_t offset, int32_t tag, ptrdiff_t flag)
{
    return member(kAttributes, offset).implicit_tag(tag).optional(flag).form_checked();
}

using SignerInfo = kesta_cmssignerinfo;
constexpr Member kSignerInfoMembers[] = {
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(SignerInfo, version)),
    member(KESTA_ASN1_TYPE_CMSSIGNERID, offsetof(SignerInfo, sid)),
    member(KESTA_ASN1_TYPE_X509ALGOID, offsetof(SignerInfo, digest_algorithm)),
    attributes(offsetof(SignerInfo, signed_attrs), 0, offsetof(SignerInfo, has_signed_attrs))
        .with_hooks(&kNonEmptyAttributes),
    member(KESTA_ASN1_TYPE_X509ALGOID, offsetof(SignerInfo, signature_algorithm)),
    member(KESTA_ASN1_TYPE_OCTETSTRING, offsetof(SignerInfo, signature)),
    attributes(offsetof(SignerInfo, unsigned_attrs), 1, offsetof(SignerInfo, has_unsigned_attrs))
        .with_hooks(&kNonEmptyAttributes),
};
constexpr Sequence kSignerInfo = sequence(kModule, kSignerInfoMembers, sizeof(SignerInfo));

constexpr ListType kSignerInfos{kModule, KESTA_ASN1_TYPE_CMSSIGNERINFO};
constexpr ListType kDigestAlgorithms{kModule, KESTA_ASN1_TYPE_X509ALGOID};

// ---------------------------------------------------------------------------
// Certificate choices and SignedData
// ---------------------------------------------------------------------------

using OtherFormat = kesta_cmsothercertformat;
constexpr SequenceHooks kOtherFormatHooks{refuse_eoc_member<kModule, OtherFormat, &OtherFormat::value>, nullptr};
constexpr Member kOtherFormatMembers[] = {
    member(KESTA_ASN1_TYPE_OID, offsetof(OtherFormat, format)),
    member(KESTA_ASN1_TYPE_ANY, offsetof(OtherFormat, value)),
};
constexpr Sequence kOtherFormat = sequence(kModule, kOtherFormatMembers, sizeof(OtherFormat), 0, &kOtherFormatHooks);

constexpr int32_t kAnyList = KESTA_ASN1_TYPE_SEQUENCEOF_ANY_NONEMPTY;
constexpr Alternative kCertChoiceAlternatives[] = {
    alternative(0, KESTA_ASN1_TYPE_X509PUBKEYCERT),
    alternative(1, kAnyList).implicit_tag(0).constructed().codes(0x10343, 0x10344),  // extendedCertificate
    alternative(2, kAnyList).implicit_tag(1).constructed().codes(0x10345, 0x10346),  // v1AttrCert
    alternative(3, kAnyList).implicit_tag(2).constructed().codes(0x10347, 0x10348),  // v2AttrCert
    alternative(4, KESTA_ASN1_TYPE_CMSOTHERCERTFORMAT).implicit_tag(3).constructed(),
};
constexpr Choice kCertChoice = choice(kModule, kCertChoiceAlternatives);

constexpr Alternative kRevInfoChoiceAlternatives[] = {
    alternative(0, KESTA_ASN1_TYPE_X509CRL),
    alternative(1, KESTA_ASN1_TYPE_CMSOTHERREVINFOFORMAT).implicit_tag(1).constructed(),
};
constexpr Choice kRevInfoChoice = choice(kModule, kRevInfoChoiceAlternatives);

constexpr ListType kCertSet{kModule, KESTA_ASN1_TYPE_CMSCERTCHOICE};
constexpr ListType kRevInfos{kModule, KESTA_ASN1_TYPE_CMSREVINFOCHOICE};

using SignedData = kesta_pkcs7signeddata;
constexpr Member kSignedDataMembers[] = {
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(SignedData, version)),
    member(KESTA_ASN1_TYPE_CMSDIGESTALGOS, offsetof(SignedData, digest_algorithms)),
    member(KESTA_ASN1_TYPE_PKCS7CONTENTINFO, offsetof(SignedData, content_info)),
    member(KESTA_ASN1_TYPE_CMSCERTSET, offsetof(SignedData, certificates))
        .implicit_tag(0)
        .optional(offsetof(SignedData, has_certificates))
        .form_checked(),
    member(KESTA_ASN1_TYPE_CMSREVINFOS, offsetof(SignedData, crls))
        .implicit_tag(1)
        .optional(offsetof(SignedData, has_crls))
        .form_checked(),
    member(KESTA_ASN1_TYPE_CMSSIGNERINFOS, offsetof(SignedData, signer_infos)),
};
constexpr Sequence kSignedData = sequence(kModule, kSignedDataMembers, sizeof(SignedData));

// The CMS form: a present encapsulated content is a universal OCTET STRING
// (either form).
int cms_form_check(const SignedData *sd, kesta_err_ctx *ctx)
{
    kesta_asn1_any *content = kesta_pkcs7contentinfo_getcontent(sd->content_info);
    if (!content) return 1;
    int cls = -1;
    int32_t tag = -1;
    if (kesta_asn1_any_gettypeclass(content, &cls) == 1 && kesta_asn1_any_gettagnumber(content, &tag) == 1 &&
        cls == KESTA_ASN1_CLASS_UNIVERSAL && tag == 4)
        return 1;
    KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_NOT_CMS_SIGNEDDATA);
    return 0;
}

int cms_signed_data_encode_content(kesta_stream *stream, void *value, int32_t content_length, int32_t *written,
                                   kesta_err_ctx *ctx)
{
    set_count(written, 0);
    if (value && cms_form_check(static_cast<SignedData *>(value), ctx) != 1) return 0;
    return sequence_encode_content(kSignedData, stream, value, content_length, written, ctx);
}

int cms_signed_data_decode_content(kesta_stream *stream, void **value, int primitive, int32_t content_length,
                                   int32_t *read, kesta_err_ctx *ctx)
{
    int rc = sequence_decode_content(kSignedData, stream, value, primitive, content_length, read, ctx);
    if (rc != 1) return rc;
    if (cms_form_check(static_cast<SignedData *>(*value), ctx) == 1) return 1;
    sequence_free(kSignedData, *value);
    *value = nullptr;
    set_count(read, 0);
    return 0;
}

}  // namespace

KESTA_ASN1_DEFINE_OPS(CMSENCAPSULATEDCONTENTINFO) = sequence_ops<kEncapsulatedContentInfo>();
KESTA_ASN1_DEFINE_OPS(CMSISSUERANDSN) = sequence_ops<kIssuerAndSerial>();
KESTA_ASN1_DEFINE_OPS(CMSSIGNERID) = ChoiceOps<kSignerId>::ops;
KESTA_ASN1_DEFINE_OPS(CMSSIGNERINFO) = sequence_ops<kSignerInfo>();
KESTA_ASN1_DEFINE_OPS(CMSSIGNERINFOS) = list_type_ops<kSignerInfos>();
KESTA_ASN1_DEFINE_OPS(CMSDIGESTALGOS) = list_type_ops<kDigestAlgorithms>();
KESTA_ASN1_DEFINE_OPS(CMSOTHERCERTFORMAT) = sequence_ops<kOtherFormat>();
KESTA_ASN1_DEFINE_OPS(CMSOTHERREVINFOFORMAT) = sequence_ops<kOtherFormat>();
KESTA_ASN1_DEFINE_OPS(CMSCERTCHOICE) = ChoiceOps<kCertChoice>::ops;
KESTA_ASN1_DEFINE_OPS(CMSREVINFOCHOICE) = ChoiceOps<kRevInfoChoice>::ops;
KESTA_ASN1_DEFINE_OPS(CMSCERTSET) = NonEmpty<kCertSet, false, true>::ops;
KESTA_ASN1_DEFINE_OPS(CMSREVINFOS) = NonEmpty<kRevInfos, false, true>::ops;
KESTA_ASN1_DEFINE_OPS(PKCS7SIGNEDDATA) = sequence_ops<kSignedData>();
KESTA_ASN1_DEFINE_OPS(CMSSIGNEDDATA) = {Described<kSignedData>::free_value,
                                        Described<kSignedData>::content_length,
                                        nullptr,
                                        cms_signed_data_encode_content,
                                        cms_signed_data_decode_content,
                                        nullptr,
                                        nullptr,
                                        nullptr};

extern "C" {

KESTA_EXPORT kesta_cmsencapsulatedcontentinfo *kesta_cmsencapsulatedcontentinfo_new(kesta_asn1_oid *type,
                                                                                    kesta_asn1_octetstring *content)
{
    if (!type) return nullptr;
    return build<EncapsulatedContentInfo>(
        kEncapsulatedContentInfo,
        {{KESTA_ASN1_TYPE_OID, offsetof(EncapsulatedContentInfo, type), type},
         {KESTA_ASN1_TYPE_OCTETSTRING, offsetof(EncapsulatedContentInfo, content), content,
          offsetof(EncapsulatedContentInfo, has_content)}});
}

KESTA_EXPORT kesta_cmsissuerandsn *kesta_cmsissuerandsn_new(kesta_x500name *issuer, kesta_asn1_integer *serial)
{
    if (!issuer || !serial) return nullptr;
    return build<IssuerAndSerial>(kIssuerAndSerial,
                                 {{KESTA_ASN1_TYPE_X500NAME, offsetof(IssuerAndSerial, issuer), issuer},
                                  {KESTA_ASN1_TYPE_INTEGER, offsetof(IssuerAndSerial, serial), serial}});
}

KESTA_EXPORT kesta_cmssignerinfo *kesta_cmssignerinfo_new(kesta_asn1_integer *version, kesta_cmssignerid *sid,
                                                          kesta_x509algoid *digest_algorithm,
                                                          kesta_asn1_list *signed_attrs,
                                                          kesta_x509algoid *signature_algorithm,
                                                          kesta_asn1_octetstring *signature,
                                                          kesta_asn1_list *unsigned_attrs)
{
    if (!version || !sid || !digest_algorithm || !signature_algorithm || !signature) return nullptr;
    constexpr int32_t A = KESTA_ASN1_TYPE_X509ALGOID;
    return build<SignerInfo>(
        kSignerInfo,
        {{KESTA_ASN1_TYPE_INTEGER, offsetof(SignerInfo, version), version},
         {KESTA_ASN1_TYPE_CMSSIGNERID, offsetof(SignerInfo, sid), sid},
         {A, offsetof(SignerInfo, digest_algorithm), digest_algorithm},
         {kAttributes, offsetof(SignerInfo, signed_attrs), signed_attrs, offsetof(SignerInfo, has_signed_attrs),
          kAttribute},
         {A, offsetof(SignerInfo, signature_algorithm), signature_algorithm},
         {KESTA_ASN1_TYPE_OCTETSTRING, offsetof(SignerInfo, signature), signature},
         {kAttributes, offsetof(SignerInfo, unsigned_attrs), unsigned_attrs,
          offsetof(SignerInfo, has_unsigned_attrs), kAttribute}});
}

KESTA_EXPORT kesta_cmsothercertformat *kesta_cmsothercertformat_new(kesta_asn1_oid *format, kesta_asn1_any *cert)
{
    if (!format || !cert) return nullptr;
    return build<OtherFormat>(kOtherFormat, {{KESTA_ASN1_TYPE_OID, offsetof(OtherFormat, format), format},
                                            {KESTA_ASN1_TYPE_ANY, offsetof(OtherFormat, value), cert}});
}

KESTA_EXPORT kesta_cmsotherrevinfoformat *kesta_cmsotherrevinfoformat_new(kesta_asn1_oid *format,
                                                                          kesta_asn1_any *info)
{
    return static_cast<kesta_cmsotherrevinfoformat *>(kesta_cmsothercertformat_new(format, info));
}

KESTA_EXPORT kesta_pkcs7signeddata *kesta_pkcs7signeddata_new(kesta_asn1_integer *version,
                                                              kesta_asn1_list *digest_algorithms,
                                                              kesta_pkcs7contentinfo *content_info,
                                                              kesta_asn1_list *certificates, kesta_asn1_list *crls,
                                                              kesta_asn1_list *signer_infos)
{
    if (!version || !digest_algorithms || !content_info || !signer_infos) return nullptr;
    return build<SignedData>(
        kSignedData,
        {{KESTA_ASN1_TYPE_INTEGER, offsetof(SignedData, version), version},
         {KESTA_ASN1_TYPE_CMSDIGESTALGOS, offsetof(SignedData, digest_algorithms), digest_algorithms, -1,
          KESTA_ASN1_TYPE_X509ALGOID},
         {KESTA_ASN1_TYPE_PKCS7CONTENTINFO, offsetof(SignedData, content_info), content_info},
         {KESTA_ASN1_TYPE_CMSCERTSET, offsetof(SignedData, certificates), certificates,
          offsetof(SignedData, has_certificates), KESTA_ASN1_TYPE_CMSCERTCHOICE},
         {KESTA_ASN1_TYPE_CMSREVINFOS, offsetof(SignedData, crls), crls, offsetof(SignedData, has_crls),
          KESTA_ASN1_TYPE_CMSREVINFOCHOICE},
         {KESTA_ASN1_TYPE_CMSSIGNERINFOS, offsetof(SignedData, signer_infos), signer_infos, -1,
          KESTA_ASN1_TYPE_CMSSIGNERINFO}});
}

}  // extern "C"

KESTA_ASN1_CHOICE_NEW(kesta_cmssignerid_newissuersn, kesta_cmssignerid, kSignerId, 0, kesta_cmsissuerandsn)
KESTA_ASN1_CHOICE_NEW(kesta_cmssignerid_newsubkeyid, kesta_cmssignerid, kSignerId, 1, kesta_asn1_octetstring)
KESTA_ASN1_CHOICE_TYPE(kesta_cmssignerid_gettype, kesta_cmssignerid)
KESTA_ASN1_CHOICE_GET(kesta_cmssignerid_getissuersn, kesta_cmssignerid, 0, kesta_cmsissuerandsn)
KESTA_ASN1_CHOICE_GET(kesta_cmssignerid_getkeyid, kesta_cmssignerid, 1, kesta_asn1_octetstring)
KESTA_ASN1_CHOICE_NEW(kesta_cmscertchoice_newx509pubkeycert, kesta_cmscertchoice, kCertChoice, 0, kesta_x509pubkeycert)
KESTA_ASN1_CHOICE_NEW(kesta_cmscertchoice_newothercert, kesta_cmscertchoice, kCertChoice, 4, kesta_cmsothercertformat)
KESTA_ASN1_CHOICE_TYPE(kesta_cmscertchoice_gettype, kesta_cmscertchoice)
KESTA_ASN1_CHOICE_GET(kesta_cmscertchoice_getx509pubkeycert, kesta_cmscertchoice, 0, kesta_x509pubkeycert)
KESTA_ASN1_CHOICE_GET(kesta_cmscertchoice_getothercert, kesta_cmscertchoice, 4, kesta_cmsothercertformat)
KESTA_ASN1_CHOICE_NEW(kesta_cmsrevinfochoice_newcrl, kesta_cmsrevinfochoice, kRevInfoChoice, 0, kesta_x509crl)
KESTA_ASN1_CHOICE_NEW(kesta_cmsrevinfochoice_newotherrevinfo, kesta_cmsrevinfochoice, kRevInfoChoice, 1,
                     kesta_cmsotherrevinfoformat)
KESTA_ASN1_CHOICE_TYPE(kesta_cmsrevinfochoice_gettype, kesta_cmsrevinfochoice)
KESTA_ASN1_CHOICE_GET(kesta_cmsrevinfochoice_getcrl, kesta_cmsrevinfochoice, 0, kesta_x509crl)
KESTA_ASN1_CHOICE_GET(kesta_cmsrevinfochoice_getotherrevinfo, kesta_cmsrevinfochoice, 1, kesta_cmsotherrevinfoformat)
KESTA_ASN1_GETTER(kesta_cmsencapsulatedcontentinfo_getcontenttype, kesta_cmsencapsulatedcontentinfo, type)
KESTA_ASN1_GETTER_OPT(kesta_cmsencapsulatedcontentinfo_getcontent, kesta_cmsencapsulatedcontentinfo, content,
                      has_content)
KESTA_ASN1_GETTER(kesta_cmsissuerandsn_getissuer, kesta_cmsissuerandsn, issuer)
KESTA_ASN1_GETTER(kesta_cmsissuerandsn_getsn, kesta_cmsissuerandsn, serial)
KESTA_ASN1_GETTER(kesta_cmssignerinfo_getversion, kesta_cmssignerinfo, version)
KESTA_ASN1_GETTER(kesta_cmssignerinfo_getsid, kesta_cmssignerinfo, sid)
KESTA_ASN1_GETTER(kesta_cmssignerinfo_getdigestalgo, kesta_cmssignerinfo, digest_algorithm)
KESTA_ASN1_GETTER_OPT(kesta_cmssignerinfo_getsignattrs, kesta_cmssignerinfo, signed_attrs, has_signed_attrs)
KESTA_ASN1_HAS(kesta_cmssignerinfo_hassignattrs, kesta_cmssignerinfo, has_signed_attrs)
KESTA_ASN1_GETTER(kesta_cmssignerinfo_getsignalgo, kesta_cmssignerinfo, signature_algorithm)
KESTA_ASN1_GETTER(kesta_cmssignerinfo_getsignature, kesta_cmssignerinfo, signature)
KESTA_ASN1_GETTER_OPT(kesta_cmssignerinfo_getunsignattrs, kesta_cmssignerinfo, unsigned_attrs, has_unsigned_attrs)
KESTA_ASN1_HAS(kesta_cmssignerinfo_hasunsignattrs, kesta_cmssignerinfo, has_unsigned_attrs)
KESTA_ASN1_GETTER(kesta_cmsothercertformat_getformat, kesta_cmsothercertformat, format)
KESTA_ASN1_GETTER(kesta_cmsothercertformat_getothercert, kesta_cmsothercertformat, value)
KESTA_ASN1_GETTER(kesta_cmsotherrevinfoformat_getformat, kesta_cmsotherrevinfoformat, format)
KESTA_ASN1_GETTER(kesta_cmsotherrevinfoformat_getotherrevinfo, kesta_cmsotherrevinfoformat, value)
KESTA_ASN1_GETTER(kesta_pkcs7signeddata_getversion, kesta_pkcs7signeddata, version)
KESTA_ASN1_GETTER(kesta_pkcs7signeddata_getdigestalgos, kesta_pkcs7signeddata, digest_algorithms)
KESTA_ASN1_GETTER(kesta_pkcs7signeddata_getcontentinfo, kesta_pkcs7signeddata, content_info)
KESTA_ASN1_GETTER_OPT(kesta_pkcs7signeddata_getcerts, kesta_pkcs7signeddata, certificates, has_certificates)
KESTA_ASN1_HAS(kesta_pkcs7signeddata_hascerts, kesta_pkcs7signeddata, has_certificates)
KESTA_ASN1_GETTER_OPT(kesta_pkcs7signeddata_getcrls, kesta_pkcs7signeddata, crls, has_crls)
KESTA_ASN1_HAS(kesta_pkcs7signeddata_hascrls, kesta_pkcs7signeddata, has_crls)
KESTA_ASN1_GETTER(kesta_pkcs7signeddata_getsignerinfos, kesta_pkcs7signeddata, signer_infos)
