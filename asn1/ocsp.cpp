// OCSP (RFC 6960): requests and responses, the ResponderID and CertStatus
// choices and the CrlID, ServiceLocator and PreferredSignatureAlgorithms
// extension values. An OCSPRequest and a BasicOCSPResponse keep the octets
// of their signed part as read (or as first written) and write them back
// unchanged, so that a signature over received octets stays valid. Explicit
// members must have a definite length here.
#include "records.h"

namespace {

// The module name passed to every sequence, choice and list table in this file.
const char kModule[] = "KESTA_ASN1_OCSP";

}  // namespace

using namespace kesta::asn1;

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

struct kesta_ocsp_certid {
    // kCertIdMembers addresses each field through offsetof, so the order on the wire follows that
    // table and not the order of the fields here; a new field needs a new table entry as well.
    kesta_x509algoid *hash_algorithm;
    kesta_asn1_octetstring *issuer_name_hash;
    kesta_asn1_octetstring *issuer_key_hash;
    kesta_asn1_integer *serial;
};

// The cert is required, and kesta_ocsp_request_new returns NULL without it. The extensions sit
// under explicit [0] and may be left NULL.
struct kesta_ocsp_request {
    kesta_ocsp_certid *cert;
    kesta_asn1_list *extensions;
};

// The version has DEFAULT 0 in the table. The constructor always fills it through copy_version, so
// a built record never holds a NULL version, though a decoded one may.
struct kesta_ocsp_tbsrequest {
    kesta_asn1_integer *version;
    kesta_x509generalname *requestor;
    kesta_asn1_list *requests;
    kesta_asn1_list *extensions;
};

// Only certs is optional here. It is a SEQUENCE OF X509PUBKEYCERT under [0] with its own pair of
// codes, the same pair that BasicOCSPResponse's certs uses.
struct kesta_ocsp_signature {
    kesta_x509algoid *algorithm;
    kesta_asn1_bitstring *signature;
    kesta_asn1_list *certs;
};

// The kept octets and the to-be-signed member are those of the signed
// structures (kept.h): tbs holds the TBSRequest, the second slot the
// optionalSignature; the third slot and the whole-encoding octets stay unused.
struct kesta_ocsp_ocsprequest {
    // This must stay the first member. kOcspRequestMembers addresses it with offsetof(Signed,
    // ...), and that matches the record's layout only while s sits at offset zero.
    Signed s;
};

// Both members are required and untagged: an OBJECT IDENTIFIER naming the response type, then the
// response octets.
struct kesta_ocsp_responsebytes {
    kesta_asn1_oid *type;
    kesta_asn1_octetstring *response;
};

// The status field is declared as an INTEGER but read and written through the ENUM type. bytes
// sits under explicit [0] and may be absent.
struct kesta_ocsp_ocspresponse {
    kesta_asn1_integer *status;
    kesta_ocsp_responsebytes *bytes;
};

// time is a GeneralizedTime. reason is an ENUM under explicit [0] that may be absent.
struct kesta_ocsp_revokedinfo {
    kesta_asn1_time *time;
    kesta_asn1_integer *reason;
};

// The members go in table order: cert, status, thisUpdate, then the optional nextUpdate [0] and
// extensions [1].
struct kesta_ocsp_singleresponse {
    kesta_ocsp_certid *cert;
    // This holds a ChoiceValue from kCertStatus, not a typed record.
    // kesta_ocsp_singleresponse_getcertstatus hands it out by reinterpret_cast as the public
    // certstatus handle.
    ChoiceValue *status;
    kesta_asn1_time *this_update;
    kesta_asn1_time *next_update;
    kesta_asn1_list *extensions;
};

// The responder is a ChoiceValue from kResponderIdInData, stored by responder_in_data_decode. The
// other members follow the plain table rules.
struct kesta_ocsp_responsedata {
    kesta_asn1_integer *version;
    ChoiceValue *responder;
    kesta_asn1_time *produced_at;
    kesta_asn1_list *responses;
    kesta_asn1_list *extensions;
};

// tbs, algorithm and signature are the Signed members; certs follows.
struct kesta_ocsp_basicocspresponse {
    // As in kesta_ocsp_ocsprequest, s must stay first. kBasicResponseMembers reaches tbs,
    // algorithm and signature through offsetof(Signed, ...) but reaches certs through
    // offsetof(BasicResponse, certs).
    Signed s;
    kesta_asn1_list *certs;
};

// All three members are optional and carry distinct explicit tags 0, 1 and 2, so any subset, even
// none at all, can be encoded and told apart.
struct kesta_ocsp_crlid {
    kesta_asn1_string *url;
    kesta_asn1_integer *number;
    kesta_asn1_time *time;
};

namespace {

// This type is file-local. It is reached only through the OCSP_SERVICELOCATOR ops; no constructor
// or getter is exported for it.
struct ServiceLocator {
    kesta_x500name *issuer;
    kesta_asn1_list *locator;
};

// A single member holding the algorithm list, exported only as the OCSP_PREFSIGALGS ops.
struct PreferredSignatureAlgorithms {
    kesta_asn1_list *algorithms;
};

// These two codes are passed to .codes() on the certs member of both kSignatureMembers and
// kBasicResponseMembers, so both structures report the same pair.
constexpr int32_t kCertsEncode = 0x1038B;
constexpr int32_t kCertsDecode = 0x1038C;

// ---------------------------------------------------------------------------
// ResponderID: [1] Name or [2] KeyHash. Inside a ResponseData a Name that
// fails to decode reports the Name's own code.
// ---------------------------------------------------------------------------

constexpr Alternative kResponderIdAlternatives[] = {
    alternative(1, KESTA_ASN1_TYPE_X500NAME).explicit_tag(1).constructed().codes(0x10284, 0x10285),
    alternative(2, KESTA_ASN1_TYPE_OCTETSTRING).explicit_tag(2).constructed(),
};
// This is the table behind the OCSP_RESPONDERID ops and the responderid constructors. Its
// alternative numbers 1 and 2 match the explicit tags. Both alternatives are marked constructed,
// because an explicit tag wraps the inner value.
constexpr Choice kResponderId = choice(kModule, kResponderIdAlternatives);

// This table differs from kResponderIdAlternatives only in the Name alternative's second code. It
// is used only by responder_in_data_decode, so a ResponderID decoded on its own keeps the other
// code.
constexpr Alternative kResponderIdInDataAlternatives[] = {
    alternative(1, KESTA_ASN1_TYPE_X500NAME).explicit_tag(1).constructed().codes(0x10284, 0x1024B),
    alternative(2, KESTA_ASN1_TYPE_OCTETSTRING).explicit_tag(2).constructed(),
};
constexpr Choice kResponderIdInData = choice(kModule, kResponderIdInDataAlternatives);

// This decodes after the member's identifier has been read; id carries that identifier, so
// choice_decode_after continues from it instead of reading it again.
int responder_in_data_decode(kesta_stream *stream, void *record, const Member &m, const Identifier &id,
                             int32_t *read, kesta_err_ctx *ctx)
{
    // The value is decoded into a local first, so a failed decode leaves the record's slot as it
    // was.
    void *v = nullptr;
    int rc = choice_decode_after(kResponderIdInData, stream, id, &v, read, ctx);
    // Only a result of exactly 1 stores the value. Any other return from choice_decode_after is
    // passed back unchanged.
    if (rc == 1) slot_set(record, m.offset, v);
    return rc;
}

// Only the third entry is filled, pointing at responder_in_data_decode. ResponseData's responder
// member attaches these hooks through with_hooks.
constexpr MemberHooks kResponderInDataHooks{nullptr, nullptr, responder_in_data_decode, nullptr,
                                            nullptr, nullptr, nullptr};

// ---------------------------------------------------------------------------
// CertStatus: good [0] IMPLICIT NULL, revoked [1] IMPLICIT RevokedInfo,
// unknown [2] IMPLICIT NULL. The content decoders judge the form.
// ---------------------------------------------------------------------------

constexpr int32_t kGood = 0, kRevoked = 1, kUnknown = 2;
// good and unknown both hold a NULL, whose content decoder stores no value. Once decoded, the
// alternative number (kGood or kUnknown), taken from implicit tag 0 or 2, is the only thing that
// tells them apart.
constexpr Alternative kCertStatusAlternatives[] = {
    alternative(kGood, KESTA_ASN1_TYPE_NULL).implicit_tag(0),
    alternative(kRevoked, KESTA_ASN1_TYPE_OCSP_REVOKEDINFO).implicit_tag(1),
    alternative(kUnknown, KESTA_ASN1_TYPE_NULL).implicit_tag(2),
};
// This is the table behind the OCSP_CERTSTATUS ops and the three certstatus constructors.
constexpr Choice kCertStatus = choice(kModule, kCertStatusAlternatives);

// ---------------------------------------------------------------------------
// Member tables
// ---------------------------------------------------------------------------

using CertID = kesta_ocsp_certid;
// All four members are untagged and required, so they are matched strictly by position.
constexpr Member kCertIdMembers[] = {
    member(KESTA_ASN1_TYPE_X509ALGOID, offsetof(CertID, hash_algorithm)),
    member(KESTA_ASN1_TYPE_OCTETSTRING, offsetof(CertID, issuer_name_hash)),
    member(KESTA_ASN1_TYPE_OCTETSTRING, offsetof(CertID, issuer_key_hash)),
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(CertID, serial)),
};
// This is the table behind the OCSP_CERTID ops and kesta_ocsp_certid_new.
constexpr Sequence kCertId = sequence(kModule, kCertIdMembers, sizeof(CertID), RULE_EXPLICIT_DEFINITE);

using Request = kesta_ocsp_request;
// Request, element of kRequestList: a CertID, then extensions that may be absent under explicit
// [0].
constexpr Member kRequestMembers[] = {
    member(KESTA_ASN1_TYPE_OCSP_CERTID, offsetof(Request, cert)),
    member(KESTA_ASN1_TYPE_X509EXTENSIONS, offsetof(Request, extensions)).explicit_tag(0).optional(),
};
constexpr Sequence kRequest = sequence(kModule, kRequestMembers, sizeof(Request), RULE_EXPLICIT_DEFINITE);

// A list whose elements are OCSP_REQUEST values. It is exported as OCSP_REQUESTLIST and is the
// untagged requests member of TBSRequest.
constexpr ListType kRequestList{kModule, KESTA_ASN1_TYPE_OCSP_REQUEST};

using TBSRequest = kesta_ocsp_tbsrequest;
// The explicit tags 0, 1 and 2 keep version, requestor and extensions apart around the untagged
// request list, whichever of them are present.
constexpr Member kTbsRequestMembers[] = {
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(TBSRequest, version)).explicit_tag(0).default_value(0),
    member(KESTA_ASN1_TYPE_X509GENERALNAME, offsetof(TBSRequest, requestor)).explicit_tag(1).optional(),
    member(KESTA_ASN1_TYPE_OCSP_REQUESTLIST, offsetof(TBSRequest, requests)),
    member(KESTA_ASN1_TYPE_X509EXTENSIONS, offsetof(TBSRequest, extensions)).explicit_tag(2).optional(),
};
constexpr Sequence kTbsRequest =
    sequence(kModule, kTbsRequestMembers, sizeof(TBSRequest), RULE_EXPLICIT_DEFINITE);

using Signature = kesta_ocsp_signature;
// algorithm and signature are required and untagged; only certs, under [0], may be missing.
constexpr Member kSignatureMembers[] = {
    member(KESTA_ASN1_TYPE_X509ALGOID, offsetof(Signature, algorithm)),
    member(KESTA_ASN1_TYPE_BITSTRING, offsetof(Signature, signature)),
    sequence_of(KESTA_ASN1_TYPE_X509PUBKEYCERT, offsetof(Signature, certs))
        .explicit_tag(0)
        .optional()
        .codes(kCertsEncode, kCertsDecode),
};
constexpr Sequence kSignature = sequence(kModule, kSignatureMembers, sizeof(Signature), RULE_EXPLICIT_DEFINITE);

// The whole Signature record goes in Signed's algorithm slot, under explicit [0] and optional. The
// tbs member takes kSignedTbsHooks, and the sequence takes kSignedHooks, the same pair that
// kBasicResponse uses.
constexpr Member kOcspRequestMembers[] = {
    member(KESTA_ASN1_TYPE_OCSP_TBSREQUEST, offsetof(Signed, tbs)).with_hooks(&kSignedTbsHooks),
    member(KESTA_ASN1_TYPE_OCSP_SIGNATURE, offsetof(Signed, algorithm)).explicit_tag(0).optional(),
};
// This passes the record size, which here is the size of the single Signed member.
constexpr Sequence kOcspRequest = sequence(kModule, kOcspRequestMembers, sizeof(kesta_ocsp_ocsprequest),
                                           RULE_EXPLICIT_DEFINITE, &kSignedHooks);

using ResponseBytes = kesta_ocsp_responsebytes;
// Two untagged members, both required, matched by position.
constexpr Member kResponseBytesMembers[] = {
    member(KESTA_ASN1_TYPE_OID, offsetof(ResponseBytes, type)),
    member(KESTA_ASN1_TYPE_OCTETSTRING, offsetof(ResponseBytes, response)),
};
// This is the table behind the OCSP_RESPONSEBYTES ops and its constructor.
constexpr Sequence kResponseBytes =
    sequence(kModule, kResponseBytesMembers, sizeof(ResponseBytes), RULE_EXPLICIT_DEFINITE);

using OCSPResponse = kesta_ocsp_ocspresponse;
// The status comes first and is untagged; the response bytes follow only under explicit [0].
constexpr Member kOcspResponseMembers[] = {
    member(KESTA_ASN1_TYPE_ENUM, offsetof(OCSPResponse, status)),
    member(KESTA_ASN1_TYPE_OCSP_RESPONSEBYTES, offsetof(OCSPResponse, bytes)).explicit_tag(0).optional(),
};
// This is the table behind the OCSP_OCSPRESPONSE ops and its constructor.
constexpr Sequence kOcspResponse =
    sequence(kModule, kOcspResponseMembers, sizeof(OCSPResponse), RULE_EXPLICIT_DEFINITE);

using RevokedInfo = kesta_ocsp_revokedinfo;
// The revocation time is required; the reason is optional under explicit [0].
constexpr Member kRevokedInfoMembers[] = {
    member(KESTA_ASN1_TYPE_GENTIME, offsetof(RevokedInfo, time)),
    member(KESTA_ASN1_TYPE_ENUM, offsetof(RevokedInfo, reason)).explicit_tag(0).optional(),
};
// This is the table used as CertStatus's revoked alternative, under implicit [1].
constexpr Sequence kRevokedInfo =
    sequence(kModule, kRevokedInfoMembers, sizeof(RevokedInfo), RULE_EXPLICIT_DEFINITE);

using SingleResponse = kesta_ocsp_singleresponse;
// Tag [0] occurs twice in this table, as CertStatus good (implicit) and as nextUpdate (explicit).
// The required thisUpdate between them keeps the two positions apart.
constexpr Member kSingleResponseMembers[] = {
    member(KESTA_ASN1_TYPE_OCSP_CERTID, offsetof(SingleResponse, cert)),
    member(KESTA_ASN1_TYPE_OCSP_CERTSTATUS, offsetof(SingleResponse, status)).codes(0x1039B, 0x1039A),
    member(KESTA_ASN1_TYPE_GENTIME, offsetof(SingleResponse, this_update)),
    member(KESTA_ASN1_TYPE_GENTIME, offsetof(SingleResponse, next_update)).explicit_tag(0).optional(),
    member(KESTA_ASN1_TYPE_X509EXTENSIONS, offsetof(SingleResponse, extensions)).explicit_tag(1).optional(),
};
// This is the table behind the OCSP_SINGLERESPONSE ops and its constructor.
constexpr Sequence kSingleResponse =
    sequence(kModule, kSingleResponseMembers, sizeof(SingleResponse), RULE_EXPLICIT_DEFINITE);

// A list whose elements are OCSP_SINGLERESPONSE values, exported as OCSP_RESPONSES.
constexpr ListType kResponses{kModule, KESTA_ASN1_TYPE_OCSP_SINGLERESPONSE};

using ResponseData = kesta_ocsp_responsedata;
// version takes explicit [0] with DEFAULT 0 and extensions takes explicit [1]. The untagged
// responder, producedAt and responses lie between them.
constexpr Member kResponseDataMembers[] = {
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(ResponseData, version)).explicit_tag(0).default_value(0),
    member(KESTA_ASN1_TYPE_OCSP_RESPONDERID, offsetof(ResponseData, responder)).with_hooks(&kResponderInDataHooks),
    member(KESTA_ASN1_TYPE_GENTIME, offsetof(ResponseData, produced_at)),
    member(KESTA_ASN1_TYPE_OCSP_RESPONSES, offsetof(ResponseData, responses)),
    member(KESTA_ASN1_TYPE_X509EXTENSIONS, offsetof(ResponseData, extensions)).explicit_tag(1).optional(),
};
// This is the table behind the OCSP_RESPONSEDATA ops and the tbs member of kBasicResponse.
constexpr Sequence kResponseData =
    sequence(kModule, kResponseDataMembers, sizeof(ResponseData), RULE_EXPLICIT_DEFINITE);

using BasicResponse = kesta_ocsp_basicocspresponse;
// Unlike the request, the algorithm and signature here are two required untagged members, placed
// in Signed's own algorithm and signature slots.
constexpr Member kBasicResponseMembers[] = {
    member(KESTA_ASN1_TYPE_OCSP_RESPONSEDATA, offsetof(Signed, tbs)).with_hooks(&kSignedTbsHooks),
    member(KESTA_ASN1_TYPE_X509ALGOID, offsetof(Signed, algorithm)),
    member(KESTA_ASN1_TYPE_BITSTRING, offsetof(Signed, signature)),
    sequence_of(KESTA_ASN1_TYPE_X509PUBKEYCERT, offsetof(BasicResponse, certs))
        .explicit_tag(0)
        .optional()
        .codes(kCertsEncode, kCertsDecode),
};
// This is the table behind the OCSP_BASICOCSPRESPONSE ops; it carries the same hook pair as
// kOcspRequest.
constexpr Sequence kBasicResponse = sequence(kModule, kBasicResponseMembers, sizeof(BasicResponse),
                                             RULE_EXPLICIT_DEFINITE, &kSignedHooks);

using CrlID = kesta_ocsp_crlid;
// Every member is optional, and kesta_ocsp_crlid_new checks none of its arguments.
constexpr Member kCrlIdMembers[] = {
    member(KESTA_ASN1_TYPE_IA5STRING, offsetof(CrlID, url)).explicit_tag(0).optional(),
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(CrlID, number)).explicit_tag(1).optional(),
    member(KESTA_ASN1_TYPE_GENTIME, offsetof(CrlID, time)).explicit_tag(2).optional(),
};
// This is the only table in this file that adds RULE_STRAY_AFTER_LAST to RULE_EXPLICIT_DEFINITE.
constexpr Sequence kCrlId =
    sequence(kModule, kCrlIdMembers, sizeof(CrlID), RULE_EXPLICIT_DEFINITE | RULE_STRAY_AFTER_LAST);

// The issuer is required; the locator, an untagged PKIXINFOACCESS, may be absent.
constexpr Member kServiceLocatorMembers[] = {
    member(KESTA_ASN1_TYPE_X500NAME, offsetof(ServiceLocator, issuer)),
    member(KESTA_ASN1_TYPE_PKIXINFOACCESS, offsetof(ServiceLocator, locator)).optional(),
};
constexpr Sequence kServiceLocator =
    sequence(kModule, kServiceLocatorMembers, sizeof(ServiceLocator), RULE_EXPLICIT_DEFINITE);

// A single required member typed CMSDIGESTALGOS.
constexpr Member kPreferredSignatureAlgorithmsMembers[] = {
    member(KESTA_ASN1_TYPE_CMSDIGESTALGOS, offsetof(PreferredSignatureAlgorithms, algorithms)),
};
constexpr Sequence kPreferredSignatureAlgorithms =
    sequence(kModule, kPreferredSignatureAlgorithmsMembers, sizeof(PreferredSignatureAlgorithms),
             RULE_EXPLICIT_DEFINITE);

}  // namespace

// Each OCSP type number gets its ops from a compile-time table above: sequences through
// sequence_ops, the two lists through list_type_ops, and the two choices through ChoiceOps.
KESTA_ASN1_DEFINE_OPS(OCSP_CERTID) = sequence_ops<kCertId>();
KESTA_ASN1_DEFINE_OPS(OCSP_REQUEST) = sequence_ops<kRequest>();
KESTA_ASN1_DEFINE_OPS(OCSP_REQUESTLIST) = list_type_ops<kRequestList>();
KESTA_ASN1_DEFINE_OPS(OCSP_TBSREQUEST) = sequence_ops<kTbsRequest>();
KESTA_ASN1_DEFINE_OPS(OCSP_SIGNATURE) = sequence_ops<kSignature>();
KESTA_ASN1_DEFINE_OPS(OCSP_OCSPREQUEST) = sequence_ops<kOcspRequest>();
KESTA_ASN1_DEFINE_OPS(OCSP_RESPONSEBYTES) = sequence_ops<kResponseBytes>();
KESTA_ASN1_DEFINE_OPS(OCSP_OCSPRESPONSE) = sequence_ops<kOcspResponse>();
// The standalone ResponderID uses kResponderId, not kResponderIdInData, so its Name failures
// report the code from that table.
KESTA_ASN1_DEFINE_OPS(OCSP_RESPONDERID) = ChoiceOps<kResponderId>::ops;
KESTA_ASN1_DEFINE_OPS(OCSP_REVOKEDINFO) = sequence_ops<kRevokedInfo>();
KESTA_ASN1_DEFINE_OPS(OCSP_CERTSTATUS) = ChoiceOps<kCertStatus>::ops;
KESTA_ASN1_DEFINE_OPS(OCSP_SINGLERESPONSE) = sequence_ops<kSingleResponse>();
KESTA_ASN1_DEFINE_OPS(OCSP_RESPONSES) = list_type_ops<kResponses>();
KESTA_ASN1_DEFINE_OPS(OCSP_RESPONSEDATA) = sequence_ops<kResponseData>();
KESTA_ASN1_DEFINE_OPS(OCSP_BASICOCSPRESPONSE) = sequence_ops<kBasicResponse>();
KESTA_ASN1_DEFINE_OPS(OCSP_CRLID) = sequence_ops<kCrlId>();
KESTA_ASN1_DEFINE_OPS(OCSP_SERVICELOCATOR) = sequence_ops<kServiceLocator>();
KESTA_ASN1_DEFINE_OPS(OCSP_PREFSIGALGS) = sequence_ops<kPreferredSignatureAlgorithms>();

// ---------------------------------------------------------------------------
// Constructors and getters
// ---------------------------------------------------------------------------

#define KESTA_OCSP_GET_SIGNED(name, R, type, field) \
    extern "C" KESTA_EXPORT type *name(const R *v) { return v ? static_cast<type *>(v->s.field) : nullptr; }

namespace {

// A version member: a copy of the given INTEGER, or a new INTEGER 0.
bool copy_version(kesta_asn1_integer **slot, kesta_asn1_integer *version)
{
    *slot = version ? static_cast<kesta_asn1_integer *>(dup(KESTA_ASN1_TYPE_INTEGER, version))
                    : kesta_asn1_integer_value(0);
    // A false result is what lets build_with fail the whole constructor. For example, a NULL
    // version yields a new INTEGER 0, the same as the table's default.
    return *slot != nullptr;
}

}  // namespace

extern "C" {

// Returns NULL before building anything if any of the four arguments is NULL.
KESTA_EXPORT kesta_ocsp_certid *kesta_ocsp_certid_new(kesta_x509algoid *hash_algorithm,
                                                      kesta_asn1_octetstring *issuer_name_hash,
                                                      kesta_asn1_octetstring *issuer_key_hash,
                                                      kesta_asn1_integer *serial)
{
    if (!hash_algorithm || !issuer_name_hash || !issuer_key_hash || !serial) return nullptr;
    // Each entry names the member's type, its offset in the record and the value for that slot.
    return build<CertID>(kCertId, {{KESTA_ASN1_TYPE_X509ALGOID, offsetof(CertID, hash_algorithm), hash_algorithm},
                                   {KESTA_ASN1_TYPE_OCTETSTRING, offsetof(CertID, issuer_name_hash), issuer_name_hash},
                                   {KESTA_ASN1_TYPE_OCTETSTRING, offsetof(CertID, issuer_key_hash), issuer_key_hash},
                                   {KESTA_ASN1_TYPE_INTEGER, offsetof(CertID, serial), serial}});
}

// Only cert is checked; a NULL extensions list leaves that optional member empty.
KESTA_EXPORT kesta_ocsp_request *kesta_ocsp_request_new(kesta_ocsp_certid *cert, kesta_asn1_list *extensions)
{
    if (!cert) return nullptr;
    return build<Request>(kRequest, {{KESTA_ASN1_TYPE_OCSP_CERTID, offsetof(Request, cert), cert},
                                     {KESTA_ASN1_TYPE_X509EXTENSIONS, offsetof(Request, extensions), extensions}});
}

// Only requests is checked. requestor and extensions may be NULL, and version is handled outside
// the entry list.
KESTA_EXPORT kesta_ocsp_tbsrequest *kesta_ocsp_tbsrequest_new(kesta_asn1_integer *version,
                                                              kesta_x509generalname *requestor,
                                                              kesta_asn1_list *requests,
                                                              kesta_asn1_list *extensions)
{
    if (!requests) return nullptr;
    // The version is not an entry. The lambda fills it after the listed slots and turns a failed
    // copy_version into a failed build.
    return build_with<TBSRequest>(
        kTbsRequest,
        {{KESTA_ASN1_TYPE_X509GENERALNAME, offsetof(TBSRequest, requestor), requestor},
         {KESTA_ASN1_TYPE_OCSP_REQUESTLIST, offsetof(TBSRequest, requests), requests},
         {KESTA_ASN1_TYPE_X509EXTENSIONS, offsetof(TBSRequest, extensions), extensions}},
        [&](TBSRequest *r) { return copy_version(&r->version, version); });
}

// algorithm and signature are required; certs may be NULL.
KESTA_EXPORT kesta_ocsp_signature *kesta_ocsp_signature_new(kesta_x509algoid *algorithm,
                                                            kesta_asn1_bitstring *signature, kesta_asn1_list *certs)
{
    if (!algorithm || !signature) return nullptr;
    // The certs entry gives -1 in place of a type and names the element type last, matching the
    // sequence_of member in the table.
    return build<Signature>(kSignature,
                            {{KESTA_ASN1_TYPE_X509ALGOID, offsetof(Signature, algorithm), algorithm},
                             {KESTA_ASN1_TYPE_BITSTRING, offsetof(Signature, signature), signature},
                             {-1, offsetof(Signature, certs), certs, -1, KESTA_ASN1_TYPE_X509PUBKEYCERT}});
}

// Only tbs is required. A NULL signature leaves the optional [0] member empty.
KESTA_EXPORT kesta_ocsp_ocsprequest *kesta_ocsp_ocsprequest_new(kesta_ocsp_tbsrequest *tbs,
                                                                kesta_ocsp_signature *signature)
{
    if (!tbs) return nullptr;
    // The Signature record is placed in Signed's algorithm slot, where kOcspRequestMembers expects
    // it.
    return build<kesta_ocsp_ocsprequest>(
        kOcspRequest, {{KESTA_ASN1_TYPE_OCSP_TBSREQUEST, offsetof(Signed, tbs), tbs},
                       {KESTA_ASN1_TYPE_OCSP_SIGNATURE, offsetof(Signed, algorithm), signature}});
}

// Both the OBJECT IDENTIFIER and the response octets are required.
KESTA_EXPORT kesta_ocsp_responsebytes *kesta_ocsp_responsebytes_new(kesta_asn1_oid *type,
                                                                    kesta_asn1_octetstring *response)
{
    if (!type || !response) return nullptr;
    return build<ResponseBytes>(kResponseBytes,
                                {{KESTA_ASN1_TYPE_OID, offsetof(ResponseBytes, type), type},
                                 {KESTA_ASN1_TYPE_OCTETSTRING, offsetof(ResponseBytes, response), response}});
}

// A response with only a status is accepted; bytes may be NULL.
KESTA_EXPORT kesta_ocsp_ocspresponse *kesta_ocsp_ocspresponse_new(kesta_asn1_integer *status,
                                                                  kesta_ocsp_responsebytes *bytes)
{
    if (!status) return nullptr;
    // The status is entered as ENUM, matching the table, although the parameter is an INTEGER.
    return build<OCSPResponse>(kOcspResponse,
                               {{KESTA_ASN1_TYPE_ENUM, offsetof(OCSPResponse, status), status},
                                {KESTA_ASN1_TYPE_OCSP_RESPONSEBYTES, offsetof(OCSPResponse, bytes), bytes}});
}

// time is required; reason may be NULL, since it is optional in the table.
KESTA_EXPORT kesta_ocsp_revokedinfo *kesta_ocsp_revokedinfo_new(kesta_asn1_time *time, kesta_asn1_integer *reason)
{
    if (!time) return nullptr;
    return build<RevokedInfo>(kRevokedInfo, {{KESTA_ASN1_TYPE_GENTIME, offsetof(RevokedInfo, time), time},
                                             {KESTA_ASN1_TYPE_ENUM, offsetof(RevokedInfo, reason), reason}});
}

// good carries no value, so the choice gets NULL as its value.
KESTA_EXPORT kesta_ocsp_certstatus *kesta_ocsp_certstatus_newgood(void)
{
    return static_cast<kesta_ocsp_certstatus *>(choice_new(kCertStatus, kGood, nullptr));
}

// Like good but with alternative kUnknown; the two differ only in the number stored.
KESTA_EXPORT kesta_ocsp_certstatus *kesta_ocsp_certstatus_newunknown(void)
{
    return static_cast<kesta_ocsp_certstatus *>(choice_new(kCertStatus, kUnknown, nullptr));
}

// revoked needs its RevokedInfo; a NULL argument gives NULL rather than an empty revoked status.
KESTA_EXPORT kesta_ocsp_certstatus *kesta_ocsp_certstatus_newrevoked(kesta_ocsp_revokedinfo *revoked)
{
    if (!revoked) return nullptr;
    return static_cast<kesta_ocsp_certstatus *>(choice_new(kCertStatus, kRevoked, revoked));
}

// cert, status and thisUpdate are required; nextUpdate and extensions may be NULL.
KESTA_EXPORT kesta_ocsp_singleresponse *kesta_ocsp_singleresponse_new(kesta_ocsp_certid *cert,
                                                                      kesta_ocsp_certstatus *status,
                                                                      kesta_asn1_time *this_update,
                                                                      kesta_asn1_time *next_update,
                                                                      kesta_asn1_list *extensions)
{
    if (!cert || !status || !this_update) return nullptr;
    return build<SingleResponse>(
        kSingleResponse,
        {{KESTA_ASN1_TYPE_OCSP_CERTID, offsetof(SingleResponse, cert), cert},
         {KESTA_ASN1_TYPE_OCSP_CERTSTATUS, offsetof(SingleResponse, status), status},
         {KESTA_ASN1_TYPE_GENTIME, offsetof(SingleResponse, this_update), this_update},
         {KESTA_ASN1_TYPE_GENTIME, offsetof(SingleResponse, next_update), next_update},
         {KESTA_ASN1_TYPE_X509EXTENSIONS, offsetof(SingleResponse, extensions), extensions}});
}

// responder, producedAt and responses are required. version goes through copy_version, as in
// kesta_ocsp_tbsrequest_new.
KESTA_EXPORT kesta_ocsp_responsedata *kesta_ocsp_responsedata_new(kesta_asn1_integer *version,
                                                                  kesta_ocsp_responderid *responder,
                                                                  kesta_asn1_time *produced_at,
                                                                  kesta_asn1_list *responses,
                                                                  kesta_asn1_list *extensions)
{
    if (!responder || !produced_at || !responses) return nullptr;
    return build_with<ResponseData>(
        kResponseData,
        {{KESTA_ASN1_TYPE_OCSP_RESPONDERID, offsetof(ResponseData, responder), responder},
         {KESTA_ASN1_TYPE_GENTIME, offsetof(ResponseData, produced_at), produced_at},
         {KESTA_ASN1_TYPE_OCSP_RESPONSES, offsetof(ResponseData, responses), responses},
         {KESTA_ASN1_TYPE_X509EXTENSIONS, offsetof(ResponseData, extensions), extensions}},
        [&](ResponseData *r) { return copy_version(&r->version, version); });
}

// tbs, algorithm and signature are required; certs may be NULL.
KESTA_EXPORT kesta_ocsp_basicocspresponse *kesta_ocsp_basicocspresponse_new(kesta_ocsp_responsedata *tbs,
                                                                            kesta_x509algoid *algorithm,
                                                                            kesta_asn1_bitstring *signature,
                                                                            kesta_asn1_list *certs)
{
    if (!tbs || !algorithm || !signature) return nullptr;
    // The first three entries use Signed offsets and certs uses the record's own offset, mirroring
    // kBasicResponseMembers.
    return build<BasicResponse>(kBasicResponse,
                                {{KESTA_ASN1_TYPE_OCSP_RESPONSEDATA, offsetof(Signed, tbs), tbs},
                                 {KESTA_ASN1_TYPE_X509ALGOID, offsetof(Signed, algorithm), algorithm},
                                 {KESTA_ASN1_TYPE_BITSTRING, offsetof(Signed, signature), signature},
                                 {-1, offsetof(BasicResponse, certs), certs, -1, KESTA_ASN1_TYPE_X509PUBKEYCERT}});
}

// The shared signed helpers are told that the tbs slot holds an OCSP_RESPONSEDATA; this one fills
// the caller's buffer and length.
KESTA_EXPORT int kesta_ocsp_basicocspresponse_gettbsocts(kesta_ocsp_basicocspresponse *v, unsigned char *buffer,
                                                         int32_t *length)
{
    return signed_gettbsocts(v, KESTA_ASN1_TYPE_OCSP_RESPONSEDATA, buffer, length);
}

// The same helper family as above, returning a pointer and a length in place of a filled buffer.
KESTA_EXPORT const unsigned char *kesta_ocsp_basicocspresponse_tbsref(kesta_ocsp_basicocspresponse *v,
                                                                      int32_t *length)
{
    return signed_tbsref(v, KESTA_ASN1_TYPE_OCSP_RESPONSEDATA, length);
}

// No argument is checked, so all three may be NULL, as the table allows.
KESTA_EXPORT kesta_ocsp_crlid *kesta_ocsp_crlid_new(kesta_asn1_string *url, kesta_asn1_integer *number,
                                                    kesta_asn1_time *time)
{
    return build<CrlID>(kCrlId, {{KESTA_ASN1_TYPE_IA5STRING, offsetof(CrlID, url), url},
                                 {KESTA_ASN1_TYPE_INTEGER, offsetof(CrlID, number), number},
                                 {KESTA_ASN1_TYPE_GENTIME, offsetof(CrlID, time), time}});
}

}  // extern "C"

// The KESTA_OCSP_GET_SIGNED getters read through the embedded Signed and return NULL for a NULL
// record. Note that kesta_ocsp_ocsprequest_getsignature returns the Signature record kept in the
// algorithm slot.
KESTA_ASN1_GETTER(kesta_ocsp_certid_gethashalgo, kesta_ocsp_certid, hash_algorithm)
KESTA_ASN1_GETTER(kesta_ocsp_certid_getissuernamehash, kesta_ocsp_certid, issuer_name_hash)
KESTA_ASN1_GETTER(kesta_ocsp_certid_getissuerkeyhash, kesta_ocsp_certid, issuer_key_hash)
KESTA_ASN1_GETTER(kesta_ocsp_certid_getsn, kesta_ocsp_certid, serial)
KESTA_ASN1_GETTER(kesta_ocsp_request_getcertid, kesta_ocsp_request, cert)
KESTA_ASN1_GETTER(kesta_ocsp_request_getexts, kesta_ocsp_request, extensions)
KESTA_ASN1_GETTER(kesta_ocsp_tbsrequest_getversion, kesta_ocsp_tbsrequest, version)
KESTA_ASN1_GETTER(kesta_ocsp_tbsrequest_getname, kesta_ocsp_tbsrequest, requestor)
KESTA_ASN1_GETTER(kesta_ocsp_tbsrequest_getreqlist, kesta_ocsp_tbsrequest, requests)
KESTA_ASN1_GETTER(kesta_ocsp_tbsrequest_getexts, kesta_ocsp_tbsrequest, extensions)
KESTA_ASN1_GETTER(kesta_ocsp_signature_getsignalgo, kesta_ocsp_signature, algorithm)
KESTA_ASN1_GETTER(kesta_ocsp_signature_getsignature, kesta_ocsp_signature, signature)
KESTA_ASN1_GETTER(kesta_ocsp_signature_getcerts, kesta_ocsp_signature, certs)
KESTA_OCSP_GET_SIGNED(kesta_ocsp_ocsprequest_gettbs, kesta_ocsp_ocsprequest, kesta_ocsp_tbsrequest, tbs)
KESTA_OCSP_GET_SIGNED(kesta_ocsp_ocsprequest_getsignature, kesta_ocsp_ocsprequest, kesta_ocsp_signature, algorithm)
KESTA_ASN1_GETTER(kesta_ocsp_responsebytes_gettype, kesta_ocsp_responsebytes, type)
KESTA_ASN1_GETTER(kesta_ocsp_responsebytes_getresponse, kesta_ocsp_responsebytes, response)
KESTA_ASN1_GETTER(kesta_ocsp_ocspresponse_getstatus, kesta_ocsp_ocspresponse, status)
KESTA_ASN1_GETTER(kesta_ocsp_ocspresponse_getresponse, kesta_ocsp_ocspresponse, bytes)
KESTA_ASN1_GETTER(kesta_ocsp_revokedinfo_gettime, kesta_ocsp_revokedinfo, time)
KESTA_ASN1_GETTER(kesta_ocsp_revokedinfo_getreason, kesta_ocsp_revokedinfo, reason)
KESTA_ASN1_GETTER(kesta_ocsp_singleresponse_getcertid, kesta_ocsp_singleresponse, cert)
KESTA_ASN1_GETTER(kesta_ocsp_singleresponse_getthisupdate, kesta_ocsp_singleresponse, this_update)
KESTA_ASN1_GETTER(kesta_ocsp_singleresponse_getnextupdate, kesta_ocsp_singleresponse, next_update)
KESTA_ASN1_GETTER(kesta_ocsp_singleresponse_getexts, kesta_ocsp_singleresponse, extensions)
KESTA_ASN1_GETTER(kesta_ocsp_responsedata_getversion, kesta_ocsp_responsedata, version)
KESTA_ASN1_GETTER(kesta_ocsp_responsedata_getproducedat, kesta_ocsp_responsedata, produced_at)
KESTA_ASN1_GETTER(kesta_ocsp_responsedata_getresponses, kesta_ocsp_responsedata, responses)
KESTA_ASN1_GETTER(kesta_ocsp_responsedata_getexts, kesta_ocsp_responsedata, extensions)
KESTA_OCSP_GET_SIGNED(kesta_ocsp_basicocspresponse_gettbs, kesta_ocsp_basicocspresponse, kesta_ocsp_responsedata,
                      tbs)
KESTA_OCSP_GET_SIGNED(kesta_ocsp_basicocspresponse_getsignalgo, kesta_ocsp_basicocspresponse, kesta_x509algoid,
                      algorithm)
KESTA_OCSP_GET_SIGNED(kesta_ocsp_basicocspresponse_getsignature, kesta_ocsp_basicocspresponse, kesta_asn1_bitstring,
                      signature)
KESTA_ASN1_GETTER(kesta_ocsp_basicocspresponse_getcerts, kesta_ocsp_basicocspresponse, certs)
KESTA_ASN1_GETTER(kesta_ocsp_crlid_geturl, kesta_ocsp_crlid, url)
KESTA_ASN1_GETTER(kesta_ocsp_crlid_getnum, kesta_ocsp_crlid, number)
KESTA_ASN1_GETTER(kesta_ocsp_crlid_gettime, kesta_ocsp_crlid, time)
KESTA_ASN1_CHOICE_NEW(kesta_ocsp_responderid_newname, kesta_ocsp_responderid, kResponderId, 1, kesta_x500name)
KESTA_ASN1_CHOICE_NEW(kesta_ocsp_responderid_newkeyhash, kesta_ocsp_responderid, kResponderId, 2,
                      kesta_asn1_octetstring)
KESTA_ASN1_CHOICE_TYPE(kesta_ocsp_responderid_gettype, kesta_ocsp_responderid)
KESTA_ASN1_CHOICE_GET(kesta_ocsp_responderid_getname, kesta_ocsp_responderid, 1, kesta_x500name)
KESTA_ASN1_CHOICE_GET(kesta_ocsp_responderid_getkeyhash, kesta_ocsp_responderid, 2, kesta_asn1_octetstring)
KESTA_ASN1_CHOICE_TYPE(kesta_ocsp_certstatus_gettype, kesta_ocsp_certstatus)
KESTA_ASN1_CHOICE_GET(kesta_ocsp_certstatus_getrevoked, kesta_ocsp_certstatus, kRevoked, kesta_ocsp_revokedinfo)

extern "C" KESTA_EXPORT kesta_ocsp_certstatus *kesta_ocsp_singleresponse_getcertstatus(
    const kesta_ocsp_singleresponse *v)
{
    // The stored ChoiceValue is returned under the public certstatus type, for use with
    // kesta_ocsp_certstatus_gettype and kesta_ocsp_certstatus_getrevoked. A NULL record gives
    // NULL.
    return v ? reinterpret_cast<kesta_ocsp_certstatus *>(v->status) : nullptr;
}

extern "C" KESTA_EXPORT kesta_ocsp_responderid *kesta_ocsp_responsedata_getrespid(const kesta_ocsp_responsedata *v)
{
    // The same cast for the responder ChoiceValue, which the responderid getters accept. A NULL
    // record gives NULL.
    return v ? reinterpret_cast<kesta_ocsp_responderid *>(v->responder) : nullptr;
}
