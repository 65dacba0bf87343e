// Certificate and CRL extension structures: general names (the GeneralName
// CHOICE, GeneralNames, otherName, EDIPartyName), key identifiers, extended
// key usage, private-key usage periods, subject directory attributes, basic
// constraints, old-certificate thumbprints, policies with their qualifiers
// and notices, policy mappings and constraints, name constraints, distribution
// points, information access and issuing distribution points.
//
// Every SEQUENCE is a member table run by the codec's engine, the two CHOICE
// types (GeneralName, DistributionPointName) are alternative tables of the
// library's CHOICE coder, and
// the few rules the engine does not know (a structure that may not be empty,
// a NameConstraints value that must not carry requiredNameForms) are thin
// wrappers around the engine's operations.
#include <cstddef>
#include <initializer_list>

#include "choice.h"
#include "kept.h"

namespace {

const char kModule[] = "KESTA_ASN1_Extension";

// Codes of this module that are no type's own pair.
constexpr int32_t kNotPkixNameCons = 0x102CE;
constexpr int32_t kOtherNameFormsEncode = 0x102EE;
constexpr int32_t kOtherNameFormsDecode = 0x102EF;

}  // namespace

using namespace kesta::asn1;

// ---------------------------------------------------------------------------
// Records (opaque to callers; read through the getters below)
// ---------------------------------------------------------------------------

struct kesta_instanceoftypeid {
    kesta_asn1_oid *type_id;
    kesta_asn1_any *value;  // NULL when a decoded encoding had no [0] value
};

struct kesta_x509edipartyname {
    kesta_x500dirstring *name_assigner;
    int32_t has_name_assigner;
    kesta_x500dirstring *party_name;
};

// GeneralName and DistributionPointName: the alternative and its value.
struct kesta_x509generalname : kesta::asn1::ChoiceValue {};
struct kesta_x509distpointname : kesta::asn1::ChoiceValue {};

struct kesta_x509akid {
    kesta_asn1_octetstring *key_id;
    int32_t has_key_id;
    kesta_asn1_list *issuer;  // GeneralNames
    int32_t has_issuer;
    kesta_asn1_integer *serial;
    int32_t has_serial;
};

struct kesta_x509privkeyperiod {
    kesta_asn1_time *not_before;
    int32_t has_not_before;
    kesta_asn1_time *not_after;
    int32_t has_not_after;
};

struct kesta_x509basicconstraints {
    kesta_asn1_boolean *ca;
    kesta_asn1_integer *path_len;
    int32_t has_path_len;
};

struct kesta_x509policyinfo {
    kesta_asn1_oid *id;
    kesta_asn1_list *qualifiers;  // PolicyQualifierInfo (AlgorithmIdentifier records)
    int32_t has_qualifiers;
};

struct kesta_pkixnoticeref {
    kesta_x500dirstring *organization;  // DisplayText
    kesta_asn1_list *numbers;           // INTEGER
};

struct kesta_pkixusernotice {
    kesta_pkixnoticeref *ref;
    int32_t has_ref;
    kesta_x500dirstring *text;  // DisplayText
    int32_t has_text;
};

struct kesta_x509policymapping {
    kesta_asn1_oid *issuer_policy;
    kesta_asn1_oid *subject_policy;
};

struct kesta_x509gensubtree {
    kesta_x509generalname *base;
    kesta_asn1_integer *minimum;  // always present; 0 stands for the default
    kesta_asn1_integer *maximum;
    int32_t has_maximum;
};

struct kesta_x509nameforms {
    kesta_asn1_bitstring *basic;
    int32_t has_basic;
    kesta_asn1_list *other;  // OBJECT IDENTIFIER
    int32_t has_other;
};

struct kesta_x509namecons {
    kesta_asn1_list *permitted;  // GeneralSubtree
    int32_t has_permitted;
    kesta_asn1_list *excluded;
    int32_t has_excluded;
    kesta_x509nameforms *required;
    int32_t has_required;
};

struct kesta_x509polcons {
    kesta_asn1_integer *require_explicit;
    int32_t has_require_explicit;
    kesta_asn1_integer *inhibit_mapping;
    int32_t has_inhibit_mapping;
};

struct kesta_x509distpoint {
    kesta_x509distpointname *name;
    int32_t has_name;
    kesta_asn1_bitstring *reasons;
    int32_t has_reasons;
    kesta_asn1_list *crl_issuer;  // GeneralNames
    int32_t has_crl_issuer;
};

struct kesta_pkixaccessdesp {
    kesta_asn1_oid *method;
    kesta_x509generalname *location;
};

struct kesta_pkixidp {
    kesta_x509distpointname *name;
    int32_t has_name;
    kesta_asn1_boolean *only_user;
    kesta_asn1_boolean *only_ca;
    kesta_asn1_bitstring *reasons;
    int32_t has_reasons;
    kesta_asn1_boolean *indirect;
    kesta_asn1_boolean *only_attr;
};

struct kesta_x509aaidp {
    kesta_x509distpointname *name;
    int32_t has_name;
    kesta_asn1_bitstring *reasons;
    int32_t has_reasons;
    kesta_asn1_boolean *indirect;
    kesta_asn1_boolean *user_attr;
    kesta_asn1_boolean *aa;
    kesta_asn1_boolean *soa;
};

// ---------------------------------------------------------------------------
// CHOICE types (the library's CHOICE coder, choice.h)
// ---------------------------------------------------------------------------

namespace {

// GeneralName: the context tag is the alternative number; a failing value
// also reports the GeneralName's own encode code.
constexpr Alternative kGeneralNameAlternatives[] = {
    alternative(0, KESTA_ASN1_TYPE_INSTANCEOFTYPEID).implicit_tag(0),         // otherName
    alternative(1, KESTA_ASN1_TYPE_IA5STRING).implicit_tag(1),                // rfc822Name
    alternative(2, KESTA_ASN1_TYPE_IA5STRING).implicit_tag(2),                // dNSName
    alternative(3, KESTA_ASN1_TYPE_SEQUENCEOF_ANY_NONEMPTY).implicit_tag(3),  // x400Address
    alternative(4, KESTA_ASN1_TYPE_X500NAME).explicit_tag(4),                 // directoryName
    alternative(5, KESTA_ASN1_TYPE_X509EDIPARTYNAME).implicit_tag(5),         // ediPartyName
    alternative(6, KESTA_ASN1_TYPE_IA5STRING).implicit_tag(6),                // uniformResourceIdentifier
    alternative(7, KESTA_ASN1_TYPE_OCTETSTRING).implicit_tag(7),              // iPAddress
    alternative(8, KESTA_ASN1_TYPE_OID).implicit_tag(8),                      // registeredID
};
constexpr Choice kGeneralName = choice(kModule, kGeneralNameAlternatives, 0, 0x102A2);

// DistributionPointName: both alternatives are constructed, a primitive
// identifier is none of them.
constexpr Alternative kDistPointNameAlternatives[] = {
    alternative(0, KESTA_ASN1_TYPE_X509GENERALNAMES).implicit_tag(0).constructed(),  // fullName
    alternative(1, KESTA_ASN1_TYPE_X500RDN).implicit_tag(1).constructed(),           // nameRelativeToCRLIssuer
};
constexpr Choice kDistPointName = choice(kModule, kDistPointNameAlternatives, 0, 0x102D1);

// ---------------------------------------------------------------------------
// SEQUENCE types
// ---------------------------------------------------------------------------

// [n] IMPLICIT or EXPLICIT members with a present flag: most members here.
constexpr Member implicit_optional(int32_t type, size_t offset, int32_t tag, ptrdiff_t flag)
{
    return member(type, offset).implicit_tag(tag).optional(flag);
}
constexpr Member explicit_optional(int32_t type, size_t offset, int32_t tag, ptrdiff_t flag)
{
    return member(type, offset).explicit_tag(tag).optional(flag);
}

// INSTANCE OF TYPE-IDENTIFIER ----------------------------------------------

using InstanceOf = kesta_instanceoftypeid;
constexpr SequenceHooks kInstanceOfHooks{
    refuse_eoc_member<kModule, InstanceOf, &InstanceOf::value, KESTA_ASN1_ERR_EOC_NOT_VALUE>, nullptr};
constexpr Member kInstanceOfMembers[] = {
    member(KESTA_ASN1_TYPE_OID, offsetof(kesta_instanceoftypeid, type_id)),
    member(KESTA_ASN1_TYPE_ANY, offsetof(kesta_instanceoftypeid, value)).explicit_tag(0).optional(),
};
constexpr Sequence kInstanceOf =
    sequence(kModule, kInstanceOfMembers, sizeof(kesta_instanceoftypeid), 0, &kInstanceOfHooks);

// A value decoded without its [0] value has no encoding of its own.
int32_t instanceof_content_length(void *v)
{
    auto *r = static_cast<kesta_instanceoftypeid *>(v);
    if (!r || !r->value) return KESTA_ASN1_LENGTH_ERROR;
    return sequence_content_length(kInstanceOf, v);
}
int instanceof_encode_content(kesta_stream *stream, void *v, int32_t content, int32_t *written, kesta_err_ctx *ctx)
{
    auto *r = static_cast<kesta_instanceoftypeid *>(v);
    if (r && !r->value) {
        set_count(written, 0);
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_CALC_LENGTH);
        return 0;
    }
    return sequence_encode_content(kInstanceOf, stream, v, content, written, ctx);
}

// EDIPartyName ----------------------------------------------------------------

constexpr Member kEdiPartyNameMembers[] = {
    explicit_optional(KESTA_ASN1_TYPE_X500DIRSTRING, offsetof(kesta_x509edipartyname, name_assigner), 0,
                      offsetof(kesta_x509edipartyname, has_name_assigner)),
    member(KESTA_ASN1_TYPE_X500DIRSTRING, offsetof(kesta_x509edipartyname, party_name)).explicit_tag(1),
};
constexpr Sequence kEdiPartyName = sequence(kModule, kEdiPartyNameMembers, sizeof(kesta_x509edipartyname));

// AuthorityKeyIdentifier ----------------------------------------------------

constexpr Member kAkidMembers[] = {
    implicit_optional(KESTA_ASN1_TYPE_OCTETSTRING, offsetof(kesta_x509akid, key_id), 0,
                      offsetof(kesta_x509akid, has_key_id)),
    implicit_optional(KESTA_ASN1_TYPE_X509GENERALNAMES, offsetof(kesta_x509akid, issuer), 1,
                      offsetof(kesta_x509akid, has_issuer)),
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(kesta_x509akid, serial))
        .implicit_tag(2)
        .form_checked()
        .optional(offsetof(kesta_x509akid, has_serial)),
};
constexpr Sequence kAkid = sequence(kModule, kAkidMembers, sizeof(kesta_x509akid));

// PrivateKeyUsagePeriod -------------------------------------------------------

constexpr Member kPrivKeyPeriodMembers[] = {
    implicit_optional(KESTA_ASN1_TYPE_GENTIME, offsetof(kesta_x509privkeyperiod, not_before), 0,
                      offsetof(kesta_x509privkeyperiod, has_not_before)),
    implicit_optional(KESTA_ASN1_TYPE_GENTIME, offsetof(kesta_x509privkeyperiod, not_after), 1,
                      offsetof(kesta_x509privkeyperiod, has_not_after)),
};
constexpr Sequence kPrivKeyPeriod = sequence(kModule, kPrivKeyPeriodMembers, sizeof(kesta_x509privkeyperiod));

// BasicConstraints --------------------------------------------------------------

constexpr Member kBasicConstraintsMembers[] = {
    member(KESTA_ASN1_TYPE_BOOLEAN, offsetof(kesta_x509basicconstraints, ca)).default_value(0),
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(kesta_x509basicconstraints, path_len))
        .optional(offsetof(kesta_x509basicconstraints, has_path_len))
        .takes_rest(),
};
constexpr Sequence kBasicConstraints = sequence(kModule, kBasicConstraintsMembers, sizeof(kesta_x509basicconstraints));

// PolicyInformation, NoticeReference, UserNotice, PolicyMapping ---------------

constexpr Member kPolicyInfoMembers[] = {
    member(KESTA_ASN1_TYPE_OID, offsetof(kesta_x509policyinfo, id)),
    member(KESTA_ASN1_TYPE_X509POLQUALIFIERINFOS, offsetof(kesta_x509policyinfo, qualifiers))
        .optional(offsetof(kesta_x509policyinfo, has_qualifiers)),
};
constexpr Sequence kPolicyInfo = sequence(kModule, kPolicyInfoMembers, sizeof(kesta_x509policyinfo));

constexpr Member kNoticeRefMembers[] = {
    member(KESTA_ASN1_TYPE_PKIXDISPLAYTEXT, offsetof(kesta_pkixnoticeref, organization)),
    member(KESTA_ASN1_TYPE_PKIXNOTICENUMBERS, offsetof(kesta_pkixnoticeref, numbers)),
};
constexpr Sequence kNoticeRef = sequence(kModule, kNoticeRefMembers, sizeof(kesta_pkixnoticeref));

// explicitText is one of the four DisplayText strings, in either form.
bool is_display_text(const Member &, const Identifier &id)
{
    return id.tag_class == KESTA_ASN1_CLASS_UNIVERSAL && (id.tag == 12 || id.tag == 22 || id.tag == 26 || id.tag == 30);
}
constexpr MemberHooks kDisplayTextHooks{nullptr, nullptr, nullptr, is_display_text, nullptr, nullptr, nullptr};
constexpr Member kUserNoticeMembers[] = {
    member(KESTA_ASN1_TYPE_PKIXNOTICEREF, offsetof(kesta_pkixusernotice, ref))
        .optional(offsetof(kesta_pkixusernotice, has_ref)),
    member(KESTA_ASN1_TYPE_PKIXDISPLAYTEXT, offsetof(kesta_pkixusernotice, text))
        .optional(offsetof(kesta_pkixusernotice, has_text))
        .with_hooks(&kDisplayTextHooks),
};
constexpr Sequence kUserNotice = sequence(kModule, kUserNoticeMembers, sizeof(kesta_pkixusernotice));

constexpr Member kPolicyMappingMembers[] = {
    member(KESTA_ASN1_TYPE_OID, offsetof(kesta_x509policymapping, issuer_policy)),
    member(KESTA_ASN1_TYPE_OID, offsetof(kesta_x509policymapping, subject_policy)),
};
constexpr Sequence kPolicyMapping = sequence(kModule, kPolicyMappingMembers, sizeof(kesta_x509policymapping));

// GeneralSubtree, NameForms, NameConstraints, PolicyConstraints ---------------

constexpr Member kGenSubtreeMembers[] = {
    member(KESTA_ASN1_TYPE_X509GENERALNAME, offsetof(kesta_x509gensubtree, base)),
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(kesta_x509gensubtree, minimum))
        .implicit_tag(0)
        .form_checked()
        .default_value(0),
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(kesta_x509gensubtree, maximum))
        .implicit_tag(1)
        .form_checked()
        .optional(offsetof(kesta_x509gensubtree, has_maximum)),
};
constexpr Sequence kGenSubtree = sequence(kModule, kGenSubtreeMembers, sizeof(kesta_x509gensubtree));

// NameForms needs at least one of its members.
int require_a_name_form(void *record, kesta_err_ctx *ctx)
{
    auto *r = static_cast<kesta_x509nameforms *>(record);
    if (!r->has_basic && !r->has_other) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_INCORRECT_ITEM);
        return 0;
    }
    return 1;
}
constexpr SequenceHooks kNameFormsHooks{require_a_name_form, nullptr};
constexpr Member kNameFormsMembers[] = {
    implicit_optional(KESTA_ASN1_TYPE_BITSTRING, offsetof(kesta_x509nameforms, basic), 0,
                      offsetof(kesta_x509nameforms, has_basic)),
    member(KESTA_ASN1_TYPE_X509EXTKEYUSAGE, offsetof(kesta_x509nameforms, other))
        .implicit_tag(1)
        .codes(kOtherNameFormsEncode, kOtherNameFormsDecode)
        .optional(offsetof(kesta_x509nameforms, has_other)),
};
constexpr Sequence kNameForms = sequence(kModule, kNameFormsMembers, sizeof(kesta_x509nameforms), 0, &kNameFormsHooks);

constexpr Member kNameConsMembers[] = {
    implicit_optional(KESTA_ASN1_TYPE_X509GENSUBTREES, offsetof(kesta_x509namecons, permitted), 0,
                      offsetof(kesta_x509namecons, has_permitted)),
    implicit_optional(KESTA_ASN1_TYPE_X509GENSUBTREES, offsetof(kesta_x509namecons, excluded), 1,
                      offsetof(kesta_x509namecons, has_excluded)),
    implicit_optional(KESTA_ASN1_TYPE_X509NAMEFORMS, offsetof(kesta_x509namecons, required), 2,
                      offsetof(kesta_x509namecons, has_required)),
};
constexpr Sequence kNameCons = sequence(kModule, kNameConsMembers, sizeof(kesta_x509namecons));

constexpr Member kPolConsMembers[] = {
    implicit_optional(KESTA_ASN1_TYPE_INTEGER, offsetof(kesta_x509polcons, require_explicit), 0,
                      offsetof(kesta_x509polcons, has_require_explicit)),
    implicit_optional(KESTA_ASN1_TYPE_INTEGER, offsetof(kesta_x509polcons, inhibit_mapping), 1,
                      offsetof(kesta_x509polcons, has_inhibit_mapping)),
};
constexpr Sequence kPolCons = sequence(kModule, kPolConsMembers, sizeof(kesta_x509polcons));

// DistributionPoint, AccessDescription, issuing distribution points ----------

constexpr Member kDistPointMembers[] = {
    explicit_optional(KESTA_ASN1_TYPE_X509DISTPOINTNAME, offsetof(kesta_x509distpoint, name), 0,
                      offsetof(kesta_x509distpoint, has_name)),
    implicit_optional(KESTA_ASN1_TYPE_BITSTRING, offsetof(kesta_x509distpoint, reasons), 1,
                      offsetof(kesta_x509distpoint, has_reasons)),
    implicit_optional(KESTA_ASN1_TYPE_X509GENERALNAMES, offsetof(kesta_x509distpoint, crl_issuer), 2,
                      offsetof(kesta_x509distpoint, has_crl_issuer)),
};
constexpr Sequence kDistPoint = sequence(kModule, kDistPointMembers, sizeof(kesta_x509distpoint));

constexpr Member kAccessDescMembers[] = {
    member(KESTA_ASN1_TYPE_OID, offsetof(kesta_pkixaccessdesp, method)),
    member(KESTA_ASN1_TYPE_X509GENERALNAME, offsetof(kesta_pkixaccessdesp, location)),
};
constexpr Sequence kAccessDesc = sequence(kModule, kAccessDescMembers, sizeof(kesta_pkixaccessdesp));

// A BOOLEAN flag [n] IMPLICIT DEFAULT d, primitive only.
constexpr Member flag_member(size_t offset, int32_t tag, int32_t default_value)
{
    return member(KESTA_ASN1_TYPE_BOOLEAN, offset).implicit_tag(tag).form_checked().default_value(default_value);
}

constexpr Member kIdpMembers[] = {
    explicit_optional(KESTA_ASN1_TYPE_X509DISTPOINTNAME, offsetof(kesta_pkixidp, name), 0,
                      offsetof(kesta_pkixidp, has_name)),
    flag_member(offsetof(kesta_pkixidp, only_user), 1, 0),
    flag_member(offsetof(kesta_pkixidp, only_ca), 2, 0),
    implicit_optional(KESTA_ASN1_TYPE_BITSTRING, offsetof(kesta_pkixidp, reasons), 3,
                      offsetof(kesta_pkixidp, has_reasons)),
    flag_member(offsetof(kesta_pkixidp, indirect), 4, 0),
    flag_member(offsetof(kesta_pkixidp, only_attr), 5, 0),
};
constexpr Sequence kIdp = sequence(kModule, kIdpMembers, sizeof(kesta_pkixidp));

constexpr Member kAaIdpMembers[] = {
    explicit_optional(KESTA_ASN1_TYPE_X509DISTPOINTNAME, offsetof(kesta_x509aaidp, name), 0,
                      offsetof(kesta_x509aaidp, has_name)),
    implicit_optional(KESTA_ASN1_TYPE_BITSTRING, offsetof(kesta_x509aaidp, reasons), 1,
                      offsetof(kesta_x509aaidp, has_reasons)),
    flag_member(offsetof(kesta_x509aaidp, indirect), 2, 0),
    flag_member(offsetof(kesta_x509aaidp, user_attr), 3, 1),
    flag_member(offsetof(kesta_x509aaidp, aa), 4, 1),
    flag_member(offsetof(kesta_x509aaidp, soa), 5, 1),
};
constexpr Sequence kAaIdp = sequence(kModule, kAaIdpMembers, sizeof(kesta_x509aaidp));

// ---------------------------------------------------------------------------
// SEQUENCE OF types
// ---------------------------------------------------------------------------

constexpr ListType kGeneralNames{kModule, KESTA_ASN1_TYPE_X509GENERALNAME, true};
constexpr ListType kExtKeyUsage{kModule, KESTA_ASN1_TYPE_OID, true};
constexpr ListType kSubjDirAttrs{kModule, KESTA_ASN1_TYPE_X500ATTRIBUTE, true};
constexpr ListType kThumbprints{kModule, KESTA_ASN1_TYPE_PKCSDIGISTINFO, true};
constexpr ListType kQualifierInfos{kModule, KESTA_ASN1_TYPE_X509POLQUALIFIERINFO, true};
constexpr ListType kCertPolicies{kModule, KESTA_ASN1_TYPE_X509POLICYINFO, true};
constexpr ListType kEssPolicies{kModule, KESTA_ASN1_TYPE_X509POLICYINFO, false};
constexpr ListType kNoticeNumbers{kModule, KESTA_ASN1_TYPE_INTEGER, false};
constexpr ListType kPolicyMappings{kModule, KESTA_ASN1_TYPE_X509POLICYMAPPING, true};
constexpr ListType kGenSubtrees{kModule, KESTA_ASN1_TYPE_X509GENSUBTREE, true};
constexpr ListType kCrlDistPoints{kModule, KESTA_ASN1_TYPE_X509DISTPOINT, true};
constexpr ListType kInfoAccess{kModule, KESTA_ASN1_TYPE_PKIXACCESSDESP, true};

// ---------------------------------------------------------------------------
// Departures from the engine's operations
// ---------------------------------------------------------------------------

// GeneralNames of definite length 0 is refused as a bad length before the
// list is read (an empty indefinite list fails as too small).
using GeneralNamesOps = NonEmpty<kGeneralNames, false, true>;

// NameConstraints (RFC 5280) is NameConstraintsSyntax without requiredNameForms.
int32_t pkix_namecons_content_length(void *v)
{
    auto *r = static_cast<kesta_x509namecons *>(v);
    if (!r || r->has_required) return KESTA_ASN1_LENGTH_ERROR;
    return sequence_content_length(kNameCons, v);
}
int pkix_namecons_encode_content(kesta_stream *stream, void *v, int32_t content, int32_t *written, kesta_err_ctx *ctx)
{
    auto *r = static_cast<kesta_x509namecons *>(v);
    set_count(written, 0);
    if (!r) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_ARG_MISSING);
        return 0;
    }
    if (r->has_required) {
        KESTA_ASN1_ERR(ctx, kNotPkixNameCons);
        return 0;
    }
    return sequence_encode_content(kNameCons, stream, v, content, written, ctx);
}
int pkix_namecons_decode_content(kesta_stream *stream, void **out, int primitive, int32_t content, int32_t *read,
                                 kesta_err_ctx *ctx)
{
    int rc = sequence_decode_content(kNameCons, stream, out, primitive, content, read, ctx);
    if (rc != 1) return rc;
    auto *r = static_cast<kesta_x509namecons *>(*out);
    if (r->has_required) {
        sequence_free(kNameCons, r);
        *out = nullptr;
        set_count(read, 0);
        KESTA_ASN1_ERR(ctx, kNotPkixNameCons);
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Constructor helpers
// ---------------------------------------------------------------------------

// A record of structure S built from copies of the given member values, in
// member order: a value is copied by encoding and decoding it as its
// member's type (so a list of a SIZE (1..MAX) type must not be empty) and
// sets the member's present flag; a NULL value leaves an OPTIONAL member
// absent and gives a DEFAULT member a new value of its default. NULL when a
// copy or allocation fails, after releasing what was built.
template <typename R>
R *build(const Sequence &s, std::initializer_list<const void *> values)
{
    void *record = sequence_new(s);
    if (!record) return nullptr;
    size_t i = 0;
    for (const void *value : values) {
        const Member &m = s.members[i++];
        void *copy = nullptr;
        if (value) {
            copy = kesta_asn1_dupobject(m.type, const_cast<void *>(value), nullptr);
        } else if (m.presence == DEFAULT) {
            copy = m.type == KESTA_ASN1_TYPE_BOOLEAN
                       ? static_cast<void *>(m.default_number ? kesta_asn1_boolean_true() : kesta_asn1_boolean_false())
                       : static_cast<void *>(kesta_asn1_integer_value(m.default_number));
        } else {
            continue;
        }
        if (!copy) {
            sequence_free(s, record);
            return nullptr;
        }
        slot_set(record, m.offset, copy);
        if (value && m.flag >= 0) flag_set(record, m.flag, 1);
    }
    return static_cast<R *>(record);
}


}  // namespace

// ---------------------------------------------------------------------------
// Operations in the type table
// ---------------------------------------------------------------------------

KESTA_ASN1_DEFINE_OPS(INSTANCEOFTYPEID) = {Described<kInstanceOf>::free_value,
                                           instanceof_content_length,
                                           nullptr,
                                           instanceof_encode_content,
                                           Described<kInstanceOf>::decode_content,
                                           nullptr,
                                           nullptr,
                                           nullptr};
KESTA_ASN1_DEFINE_OPS(X509EDIPARTYNAME) = sequence_ops<kEdiPartyName>();
KESTA_ASN1_DEFINE_OPS(X509GENERALNAME) = ChoiceOps<kGeneralName>::ops;
KESTA_ASN1_DEFINE_OPS(X509GENERALNAMES) = GeneralNamesOps::ops;
KESTA_ASN1_DEFINE_OPS(X509AKID) = sequence_ops<kAkid>();
KESTA_ASN1_DEFINE_OPS(X509EXTKEYUSAGE) = list_type_ops<kExtKeyUsage>();
KESTA_ASN1_DEFINE_OPS(X509PRIVKEYPERIOD) = NonEmpty<kPrivKeyPeriod, true, false>::ops;
KESTA_ASN1_DEFINE_OPS(X509SUBJDIRATTRS) = list_type_ops<kSubjDirAttrs>();
KESTA_ASN1_DEFINE_OPS(X509BASICCONSTRAINTS) = sequence_ops<kBasicConstraints>();
KESTA_ASN1_DEFINE_OPS(OLDCERTTHUMBPRINTS) = list_type_ops<kThumbprints>();
KESTA_ASN1_DEFINE_OPS(X509POLQUALIFIERINFOS) = list_type_ops<kQualifierInfos>();
KESTA_ASN1_DEFINE_OPS(X509POLICYINFO) = NonEmpty<kPolicyInfo, true, false>::ops;
KESTA_ASN1_DEFINE_OPS(X509CERTPOLICIES) = list_type_ops<kCertPolicies>();
KESTA_ASN1_DEFINE_OPS(ESS_POLICIES) = list_type_ops<kEssPolicies>();
KESTA_ASN1_DEFINE_OPS(PKIXNOTICENUMBERS) = list_type_ops<kNoticeNumbers>();
KESTA_ASN1_DEFINE_OPS(PKIXNOTICEREF) = sequence_ops<kNoticeRef>();
KESTA_ASN1_DEFINE_OPS(PKIXUSERNOTICE) = sequence_ops<kUserNotice>();
KESTA_ASN1_DEFINE_OPS(X509POLICYMAPPING) = sequence_ops<kPolicyMapping>();
KESTA_ASN1_DEFINE_OPS(X509POLICYMAPPINGS) = list_type_ops<kPolicyMappings>();
KESTA_ASN1_DEFINE_OPS(X509GENSUBTREE) = sequence_ops<kGenSubtree>();
KESTA_ASN1_DEFINE_OPS(X509GENSUBTREES) = list_type_ops<kGenSubtrees>();
KESTA_ASN1_DEFINE_OPS(X509NAMEFORMS) = NonEmpty<kNameForms, true, true>::ops;
KESTA_ASN1_DEFINE_OPS(X509NAMECONS) = sequence_ops<kNameCons>();
KESTA_ASN1_DEFINE_OPS(PKIXNAMECONS) = {Described<kNameCons>::free_value,
                                       pkix_namecons_content_length,
                                       nullptr,
                                       pkix_namecons_encode_content,
                                       pkix_namecons_decode_content,
                                       nullptr,
                                       nullptr,
                                       nullptr};
KESTA_ASN1_DEFINE_OPS(X509POLCONS) = sequence_ops<kPolCons>();
KESTA_ASN1_DEFINE_OPS(X509DISTPOINTNAME) = ChoiceOps<kDistPointName>::ops;
KESTA_ASN1_DEFINE_OPS(X509DISTPOINT) = sequence_ops<kDistPoint>();
KESTA_ASN1_DEFINE_OPS(X509CRLDISTPOINTS) = list_type_ops<kCrlDistPoints>();
KESTA_ASN1_DEFINE_OPS(PKIXACCESSDESP) = sequence_ops<kAccessDesc>();
KESTA_ASN1_DEFINE_OPS(PKIXINFOACCESS) = list_type_ops<kInfoAccess>();
KESTA_ASN1_DEFINE_OPS(PKIXIDP) = sequence_ops<kIdp>();
KESTA_ASN1_DEFINE_OPS(X509AAIDP) = sequence_ops<kAaIdp>();

// ---------------------------------------------------------------------------
// Constructors and getters
// ---------------------------------------------------------------------------

extern "C" {

// General names --------------------------------------------------------------

KESTA_EXPORT kesta_instanceoftypeid *kesta_instanceoftypeid_new(kesta_asn1_oid *type_id, kesta_asn1_any *value)
{
    if (!type_id || !value || kesta_asn1_any_iseoc(value) == 1) return nullptr;
    return build<kesta_instanceoftypeid>(kInstanceOf, {type_id, value});
}

KESTA_ASN1_GETTER(kesta_instanceoftypeid_getid, kesta_instanceoftypeid, type_id)

KESTA_ASN1_GETTER(kesta_instanceoftypeid_gettype, kesta_instanceoftypeid, value)

KESTA_EXPORT kesta_x509edipartyname *kesta_x509edipartyname_new(kesta_x500dirstring *name_assigner,
                                                                kesta_x500dirstring *party_name)
{
    if (!party_name) return nullptr;
    return build<kesta_x509edipartyname>(kEdiPartyName, {name_assigner, party_name});
}

KESTA_ASN1_GETTER_OPT(kesta_x509edipartyname_getnameassigner, kesta_x509edipartyname, name_assigner, has_name_assigner)

KESTA_ASN1_GETTER(kesta_x509edipartyname_getpartyname, kesta_x509edipartyname, party_name)

// One constructor and one getter per alternative (the x400Address has neither).
#define KESTA_GENERALNAME_ALTERNATIVE(suffix, number, ctype)                                                       \
    KESTA_ASN1_CHOICE_NEW(kesta_x509generalname_new_##suffix, kesta_x509generalname, kGeneralName, number, ctype) \
    KESTA_ASN1_CHOICE_GET(kesta_x509generalname_get##suffix, kesta_x509generalname, number, ctype)

KESTA_GENERALNAME_ALTERNATIVE(othername, 0, kesta_instanceoftypeid)
KESTA_GENERALNAME_ALTERNATIVE(rfc822name, 1, kesta_asn1_string)
KESTA_GENERALNAME_ALTERNATIVE(dnsname, 2, kesta_asn1_string)
KESTA_GENERALNAME_ALTERNATIVE(dirname, 4, kesta_x500name)
KESTA_GENERALNAME_ALTERNATIVE(ediname, 5, kesta_x509edipartyname)
KESTA_GENERALNAME_ALTERNATIVE(uri, 6, kesta_asn1_string)
KESTA_GENERALNAME_ALTERNATIVE(ip, 7, kesta_asn1_octetstring)
KESTA_GENERALNAME_ALTERNATIVE(regid, 8, kesta_asn1_oid)

KESTA_EXPORT int kesta_x509generalname_gettype(const kesta_x509generalname *name, uint32_t *alternative)
{
    if (!name || !alternative) return 0;
    *alternative = name->alternative;
    return 1;
}

// Key identifiers, key usage periods, basic constraints ----------------------

KESTA_EXPORT kesta_x509akid *kesta_x509akid_new(kesta_asn1_octetstring *key_id, kesta_asn1_list *issuer,
                                                kesta_asn1_integer *serial)
{
    // The issuer and serial number come together or not at all, and an
    // identifier names at least a key or a certificate.
    if ((issuer == nullptr) != (serial == nullptr)) return nullptr;
    if (!key_id && !serial) return nullptr;
    return build<kesta_x509akid>(kAkid, {key_id, issuer, serial});
}

KESTA_ASN1_GETTER_OPT(kesta_x509akid_getkeyid, kesta_x509akid, key_id, has_key_id)

KESTA_ASN1_GETTER_OPT(kesta_x509akid_getissuerissuer, kesta_x509akid, issuer, has_issuer)

KESTA_ASN1_GETTER_OPT(kesta_x509akid_getissuercertsn, kesta_x509akid, serial, has_serial)

KESTA_EXPORT kesta_x509privkeyperiod *kesta_x509privkeyperiod_new(kesta_asn1_time *not_before,
                                                                  kesta_asn1_time *not_after)
{
    if (!not_before && !not_after) return nullptr;
    return build<kesta_x509privkeyperiod>(kPrivKeyPeriod, {not_before, not_after});
}

KESTA_ASN1_GETTER_OPT(kesta_x509privkeyperiod_getnotbefore, kesta_x509privkeyperiod, not_before, has_not_before)

KESTA_ASN1_GETTER_OPT(kesta_x509privkeyperiod_getnotafter, kesta_x509privkeyperiod, not_after, has_not_after)

KESTA_EXPORT kesta_x509basicconstraints *kesta_x509basicconstraints_new(kesta_asn1_boolean *ca,
                                                                        kesta_asn1_integer *path_len)
{
    return build<kesta_x509basicconstraints>(kBasicConstraints, {ca, path_len});
}

KESTA_ASN1_GETTER(kesta_x509basicconstraints_getisca, kesta_x509basicconstraints, ca)

KESTA_ASN1_GETTER_OPT(kesta_x509basicconstraints_getlen, kesta_x509basicconstraints, path_len, has_path_len)

// Policies --------------------------------------------------------------------

KESTA_EXPORT kesta_x509algoid *kesta_x509polqualifierinfo_new(kesta_asn1_oid *id, kesta_asn1_any *qualifier)
{
    if (!id) return nullptr;
    return qualifier ? kesta_x509algoid_new(id, KESTA_ASN1_TYPE_ANY, qualifier)
                     : kesta_x509algoid_new_without_param(id);
}

KESTA_EXPORT kesta_asn1_oid *kesta_x509polqualifierinfo_getid(const kesta_x509algoid *v)
{
    return v ? kesta_x509algoid_getalgo(v) : nullptr;
}

KESTA_EXPORT kesta_asn1_any *kesta_x509polqualifierinfo_getqualifier(const kesta_x509algoid *v)
{
    return v && kesta_x509algoid_hasparam(v) == 1 ? kesta_x509algoid_getparam(v) : nullptr;
}

KESTA_EXPORT kesta_x509policyinfo *kesta_x509policyinfo_new(kesta_asn1_oid *id, kesta_asn1_list *qualifiers)
{
    if (!id) return nullptr;
    return build<kesta_x509policyinfo>(kPolicyInfo, {id, qualifiers});
}

KESTA_ASN1_GETTER(kesta_x509policyinfo_getid, kesta_x509policyinfo, id)

KESTA_ASN1_GETTER_OPT(kesta_x509policyinfo_getqualifiers, kesta_x509policyinfo, qualifiers, has_qualifiers)

KESTA_EXPORT kesta_pkixnoticeref *kesta_pkixnoticeref_new(kesta_x500dirstring *organization, kesta_asn1_list *numbers)
{
    if (!organization || !numbers) return nullptr;
    return build<kesta_pkixnoticeref>(kNoticeRef, {organization, numbers});
}

KESTA_ASN1_GETTER(kesta_pkixnoticeref_getorg, kesta_pkixnoticeref, organization)

KESTA_ASN1_GETTER(kesta_pkixnoticeref_getnums, kesta_pkixnoticeref, numbers)

KESTA_EXPORT kesta_pkixusernotice *kesta_pkixusernotice_new(kesta_pkixnoticeref *ref, kesta_x500dirstring *text)
{
    return build<kesta_pkixusernotice>(kUserNotice, {ref, text});
}

KESTA_ASN1_GETTER_OPT(kesta_pkixusernotice_getref, kesta_pkixusernotice, ref, has_ref)

KESTA_ASN1_GETTER_OPT(kesta_pkixusernotice_gettext, kesta_pkixusernotice, text, has_text)

KESTA_EXPORT kesta_x509policymapping *kesta_x509policymapping_new(kesta_asn1_oid *issuer_policy,
                                                                  kesta_asn1_oid *subject_policy)
{
    if (!issuer_policy || !subject_policy) return nullptr;
    return build<kesta_x509policymapping>(kPolicyMapping, {issuer_policy, subject_policy});
}

KESTA_ASN1_GETTER(kesta_x509policymapping_getissuerpolicy, kesta_x509policymapping, issuer_policy)

KESTA_ASN1_GETTER(kesta_x509policymapping_getsubjectpolicy, kesta_x509policymapping, subject_policy)

// Name constraints and policy constraints --------------------------------------

KESTA_EXPORT kesta_x509gensubtree *kesta_x509gensubtree_new(kesta_x509generalname *base, kesta_asn1_integer *minimum,
                                                            kesta_asn1_integer *maximum)
{
    if (!base) return nullptr;
    return build<kesta_x509gensubtree>(kGenSubtree, {base, minimum, maximum});
}

KESTA_ASN1_GETTER(kesta_x509gensubtree_getbase, kesta_x509gensubtree, base)

KESTA_ASN1_GETTER(kesta_x509gensubtree_getmin, kesta_x509gensubtree, minimum)

KESTA_ASN1_GETTER_OPT(kesta_x509gensubtree_getmax, kesta_x509gensubtree, maximum, has_maximum)

KESTA_EXPORT kesta_x509nameforms *kesta_x509nameforms_new(kesta_asn1_bitstring *basic, kesta_asn1_list *other)
{
    if (!basic && !other) return nullptr;
    return build<kesta_x509nameforms>(kNameForms, {basic, other});
}

KESTA_ASN1_GETTER_OPT(kesta_x509nameforms_getbasic, kesta_x509nameforms, basic, has_basic)

KESTA_ASN1_GETTER_OPT(kesta_x509nameforms_getother, kesta_x509nameforms, other, has_other)

KESTA_EXPORT kesta_x509namecons *kesta_x509namecons_new(kesta_asn1_list *permitted, kesta_asn1_list *excluded,
                                                        kesta_x509nameforms *required)
{
    return build<kesta_x509namecons>(kNameCons, {permitted, excluded, required});
}

KESTA_ASN1_GETTER_OPT(kesta_x509namecons_getpermit, kesta_x509namecons, permitted, has_permitted)

KESTA_ASN1_GETTER_OPT(kesta_x509namecons_getexclude, kesta_x509namecons, excluded, has_excluded)

KESTA_ASN1_GETTER_OPT(kesta_x509namecons_getreqforms, kesta_x509namecons, required, has_required)

KESTA_EXPORT kesta_x509polcons *kesta_x509polcons_new(kesta_asn1_integer *require_explicit,
                                                      kesta_asn1_integer *inhibit_mapping)
{
    return build<kesta_x509polcons>(kPolCons, {require_explicit, inhibit_mapping});
}

KESTA_ASN1_GETTER_OPT(kesta_x509polcons_getreqexppol, kesta_x509polcons, require_explicit, has_require_explicit)

KESTA_ASN1_GETTER_OPT(kesta_x509polcons_getinhibitpolmap, kesta_x509polcons, inhibit_mapping, has_inhibit_mapping)

// Distribution points, information access, issuing distribution points --------

KESTA_ASN1_CHOICE_NEW(kesta_x509distpointname_new_fullname, kesta_x509distpointname, kDistPointName, 0, kesta_asn1_list)
KESTA_ASN1_CHOICE_NEW(kesta_x509distpointname_new_relname, kesta_x509distpointname, kDistPointName, 1, kesta_asn1_list)

KESTA_EXPORT int kesta_x509distpointname_gettype(const kesta_x509distpointname *name, uint32_t *alternative)
{
    if (!name || !alternative) return 0;
    *alternative = name->alternative;
    return 1;
}

KESTA_ASN1_CHOICE_GET(kesta_x509distpointname_getfullname, kesta_x509distpointname, 0, kesta_asn1_list)
KESTA_ASN1_CHOICE_GET(kesta_x509distpointname_getrelname, kesta_x509distpointname, 1, kesta_asn1_list)

KESTA_EXPORT kesta_x509distpoint *kesta_x509distpoint_new(kesta_x509distpointname *name, kesta_asn1_bitstring *reasons,
                                                          kesta_asn1_list *crl_issuer)
{
    return build<kesta_x509distpoint>(kDistPoint, {name, reasons, crl_issuer});
}

KESTA_ASN1_GETTER_OPT(kesta_x509distpoint_getname, kesta_x509distpoint, name, has_name)

KESTA_ASN1_GETTER_OPT(kesta_x509distpoint_getreason, kesta_x509distpoint, reasons, has_reasons)

KESTA_ASN1_GETTER_OPT(kesta_x509distpoint_getcrlissuer, kesta_x509distpoint, crl_issuer, has_crl_issuer)

KESTA_EXPORT kesta_pkixaccessdesp *kesta_pkixaccessdesp_new(kesta_asn1_oid *method, kesta_x509generalname *location)
{
    if (!method || !location) return nullptr;
    return build<kesta_pkixaccessdesp>(kAccessDesc, {method, location});
}

KESTA_ASN1_GETTER(kesta_pkixaccessdesp_getmethod, kesta_pkixaccessdesp, method)

KESTA_ASN1_GETTER(kesta_pkixaccessdesp_getlocate, kesta_pkixaccessdesp, location)

KESTA_EXPORT kesta_pkixidp *kesta_pkixidp_new(kesta_x509distpointname *name, kesta_asn1_boolean *only_ca,
                                              kesta_asn1_boolean *only_user, kesta_asn1_bitstring *reasons,
                                              kesta_asn1_boolean *indirect)
{
    if (kesta_asn1_boolean_istrue(only_ca) && kesta_asn1_boolean_istrue(only_user)) return nullptr;
    return build<kesta_pkixidp>(kIdp, {name, only_user, only_ca, reasons, indirect, nullptr});
}

KESTA_ASN1_GETTER_OPT(kesta_pkixidp_getdpname, kesta_pkixidp, name, has_name)

KESTA_ASN1_GETTER_OPT(kesta_pkixidp_getonlysomereason, kesta_pkixidp, reasons, has_reasons)

KESTA_ASN1_GETTER(kesta_pkixidp_getonlyusercert, kesta_pkixidp, only_user)

KESTA_ASN1_GETTER(kesta_pkixidp_getonlycacert, kesta_pkixidp, only_ca)

KESTA_ASN1_GETTER(kesta_pkixidp_getindirectCRL, kesta_pkixidp, indirect)

KESTA_ASN1_GETTER(kesta_pkixidp_getonlyattrcert, kesta_pkixidp, only_attr)

KESTA_EXPORT kesta_x509aaidp *kesta_x509aaidp_new(kesta_x509distpointname *name, kesta_asn1_boolean *aa,
                                                  kesta_asn1_boolean *user_attr, kesta_asn1_boolean *soa,
                                                  kesta_asn1_bitstring *reasons, kesta_asn1_boolean *indirect)
{
    return build<kesta_x509aaidp>(kAaIdp, {name, reasons, indirect, user_attr, aa, soa});
}

KESTA_ASN1_GETTER_OPT(kesta_x509aaidp_getdpname, kesta_x509aaidp, name, has_name)

KESTA_ASN1_GETTER_OPT(kesta_x509aaidp_getonlysomereason, kesta_x509aaidp, reasons, has_reasons)

KESTA_ASN1_GETTER(kesta_x509aaidp_getindirectCRL, kesta_x509aaidp, indirect)

KESTA_ASN1_GETTER(kesta_x509aaidp_getcontuserattrcert, kesta_x509aaidp, user_attr)

KESTA_ASN1_GETTER(kesta_x509aaidp_getcontaacert, kesta_x509aaidp, aa)

KESTA_ASN1_GETTER(kesta_x509aaidp_getcontsoacert, kesta_x509aaidp, soa)

}  // extern "C"
