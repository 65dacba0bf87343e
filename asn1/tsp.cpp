// Time-stamp protocol structures (RFC 3161): TimeStampReq, MessageImprint,
// TimeStampResp, PKIStatusInfo, PKIFreeText, Accuracy and TSTInfo. Nothing
// here checks signatures, nonces, policies or versions.
#include "records.h"

namespace {

const char kModule[] = "KESTA_ASN1_TSP";

}  // namespace

using namespace kesta::asn1;

struct kesta_tsp_timestampreq {
    kesta_asn1_integer *version;
    kesta_pkcsdigistinfo *imprint;
    kesta_asn1_oid *policy;
    kesta_asn1_integer *nonce;
    kesta_asn1_boolean *cert_req;
    kesta_asn1_list *extensions;
};

struct kesta_tsp_pkistatusinfo {
    kesta_asn1_integer *status;
    kesta_asn1_list *status_string;
    kesta_asn1_bitstring *fail_info;
};

struct kesta_tsp_timestampresp {
    kesta_tsp_pkistatusinfo *status;
    kesta_pkcs7contentinfo *token;
};

struct kesta_tsp_accuracy {
    kesta_asn1_integer *seconds;
    kesta_asn1_integer *millis;
    kesta_asn1_integer *micros;
};

struct kesta_tsp_tstinfo {
    kesta_asn1_integer *version;
    kesta_asn1_oid *policy;
    kesta_pkcsdigistinfo *imprint;
    kesta_asn1_integer *serial;
    kesta_asn1_time *gen_time;
    kesta_tsp_accuracy *accuracy;
    kesta_asn1_boolean *ordering;
    kesta_asn1_integer *nonce;
    kesta_x509generalname *tsa;
    kesta_asn1_list *extensions;
};

namespace {

// ---------------------------------------------------------------------------
// MessageImprint is a DigestInfo under its own codes: its operations are
// DigestInfo's, so values are built and read with the DigestInfo functions.
// ---------------------------------------------------------------------------

void imprint_free(void *v) { kesta_asn1_value_free(KESTA_ASN1_TYPE_PKCSDIGISTINFO, v); }

int32_t imprint_content_length(void *v) { return kesta_asn1_content_length(KESTA_ASN1_TYPE_PKCSDIGISTINFO, v); }

int imprint_encode_content(kesta_stream *stream, void *v, int32_t length, int32_t *written, kesta_err_ctx *ctx)
{
    return kesta_asn1_encode_content(stream, KESTA_ASN1_TYPE_PKCSDIGISTINFO, v, length, written, ctx);
}

int imprint_decode_content(kesta_stream *stream, void **v, int primitive, int32_t length, int32_t *read,
                           kesta_err_ctx *ctx)
{
    return kesta_asn1_decode_content(stream, KESTA_ASN1_TYPE_PKCSDIGISTINFO, v, primitive, length, read, ctx);
}

// The [0] IMPLICIT extensions of a request are written only with a definite length.
int request_extensions_encode(kesta_stream *stream, void *record, const Member &m, int32_t *written,
                              kesta_err_ctx *ctx)
{
    void *v = slot_get(record, m.offset);
    const kesta_asn1_type_ops *ops = ops_of(m.type);
    if (!ops || kesta_asn1_content_length(m.type, v) < 0) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_CALC_LENGTH);
        return 0;
    }
    int rc = kesta_asn1_encode_tlv(stream, ops->encode_content, ops->content_length, v, m.tag_class,
                                   KESTA_ASN1_FORM_CONSTRUCTED, m.tag, written, ctx);
    if (rc != 1) KESTA_ASN1_ENCODE_ERR(ctx, m.type);
    return rc;
}

constexpr MemberHooks kRequestExtensionsHooks{nullptr, request_extensions_encode, nullptr, nullptr,
                                              nullptr, nullptr,                   nullptr};

using TimeStampReq = kesta_tsp_timestampreq;
constexpr Member kTimeStampReqMembers[] = {
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(TimeStampReq, version)),
    member(KESTA_ASN1_TYPE_TSP_MESSAGEIMPRINT, offsetof(TimeStampReq, imprint)),
    member(KESTA_ASN1_TYPE_OID, offsetof(TimeStampReq, policy)).optional(),
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(TimeStampReq, nonce)).optional(),
    member(KESTA_ASN1_TYPE_BOOLEAN, offsetof(TimeStampReq, cert_req)).default_value(0),
    member(KESTA_ASN1_TYPE_X509EXTENSIONS, offsetof(TimeStampReq, extensions))
        .implicit_tag(0)
        .form_checked()
        .optional()
        .with_hooks(&kRequestExtensionsHooks),
};
constexpr Sequence kTimeStampReq = sequence(kModule, kTimeStampReqMembers, sizeof(TimeStampReq));

constexpr ListType kPkiFreeText{kModule, KESTA_ASN1_TYPE_UTF8STRING, true};

using PKIStatusInfo = kesta_tsp_pkistatusinfo;
constexpr Member kPkiStatusInfoMembers[] = {
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(PKIStatusInfo, status)),
    member(KESTA_ASN1_TYPE_PKIFREETEXT, offsetof(PKIStatusInfo, status_string)).optional(),
    member(KESTA_ASN1_TYPE_BITSTRING, offsetof(PKIStatusInfo, fail_info)).optional(),
};
constexpr Sequence kPkiStatusInfo = sequence(kModule, kPkiStatusInfoMembers, sizeof(PKIStatusInfo));

using TimeStampResp = kesta_tsp_timestampresp;
constexpr Member kTimeStampRespMembers[] = {
    member(KESTA_ASN1_TYPE_TSP_PKISTATUSINFO, offsetof(TimeStampResp, status)),
    member(KESTA_ASN1_TYPE_PKCS7CONTENTINFO, offsetof(TimeStampResp, token)).optional(),
};
constexpr Sequence kTimeStampResp = sequence(kModule, kTimeStampRespMembers, sizeof(TimeStampResp));

using Accuracy = kesta_tsp_accuracy;
constexpr Member kAccuracyMembers[] = {
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(Accuracy, seconds)).optional(),
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(Accuracy, millis)).implicit_tag(0).form_checked().optional(),
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(Accuracy, micros)).implicit_tag(1).form_checked().optional(),
};
constexpr Sequence kAccuracy = sequence(kModule, kAccuracyMembers, sizeof(Accuracy));

using TSTInfo = kesta_tsp_tstinfo;
constexpr Member kTstInfoMembers[] = {
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(TSTInfo, version)),
    member(KESTA_ASN1_TYPE_OID, offsetof(TSTInfo, policy)),
    member(KESTA_ASN1_TYPE_TSP_MESSAGEIMPRINT, offsetof(TSTInfo, imprint)),
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(TSTInfo, serial)),
    member(KESTA_ASN1_TYPE_GENTIME, offsetof(TSTInfo, gen_time)),
    member(KESTA_ASN1_TYPE_TSP_ACCURACY, offsetof(TSTInfo, accuracy)).optional(),
    member(KESTA_ASN1_TYPE_BOOLEAN, offsetof(TSTInfo, ordering)).default_value(0),
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(TSTInfo, nonce)).optional(),
    member(KESTA_ASN1_TYPE_X509GENERALNAME, offsetof(TSTInfo, tsa)).explicit_tag(0).optional(),
    member(KESTA_ASN1_TYPE_X509EXTENSIONS, offsetof(TSTInfo, extensions)).implicit_tag(1).form_checked().optional(),
};
constexpr Sequence kTstInfo = sequence(kModule, kTstInfoMembers, sizeof(TSTInfo));

// A DEFAULT FALSE member left NULL by its constructor gets a new FALSE.
bool false_if_absent(kesta_asn1_boolean **slot)
{
    if (!*slot) *slot = kesta_asn1_boolean_false();
    return *slot != nullptr;
}

}  // namespace

KESTA_ASN1_DEFINE_OPS(TSP_MESSAGEIMPRINT) = {imprint_free,           imprint_content_length, nullptr, imprint_encode_content,
                                             imprint_decode_content, nullptr,                nullptr, nullptr};
KESTA_ASN1_DEFINE_OPS(TSP_TIMESTAMPREQ) = sequence_ops<kTimeStampReq>();
KESTA_ASN1_DEFINE_OPS(PKIFREETEXT) = list_type_ops<kPkiFreeText>();
KESTA_ASN1_DEFINE_OPS(TSP_PKISTATUSINFO) = sequence_ops<kPkiStatusInfo>();
KESTA_ASN1_DEFINE_OPS(TSP_TIMESTAMPRESP) = sequence_ops<kTimeStampResp>();
KESTA_ASN1_DEFINE_OPS(TSP_ACCURACY) = sequence_ops<kAccuracy>();
KESTA_ASN1_DEFINE_OPS(TSP_TSTINFO) = sequence_ops<kTstInfo>();

extern "C" {

KESTA_EXPORT kesta_tsp_timestampreq *kesta_tsp_timestampreq_new(kesta_asn1_integer *version,
                                                                kesta_pkcsdigistinfo *imprint,
                                                                kesta_asn1_oid *policy, kesta_asn1_integer *nonce,
                                                                kesta_asn1_boolean *cert_req,
                                                                kesta_asn1_list *extensions)
{
    if (!version || !imprint) return nullptr;
    return build_with<TimeStampReq>(
        kTimeStampReq,
        {{KESTA_ASN1_TYPE_INTEGER, offsetof(TimeStampReq, version), version},
         {KESTA_ASN1_TYPE_TSP_MESSAGEIMPRINT, offsetof(TimeStampReq, imprint), imprint},
         {KESTA_ASN1_TYPE_OID, offsetof(TimeStampReq, policy), policy},
         {KESTA_ASN1_TYPE_INTEGER, offsetof(TimeStampReq, nonce), nonce},
         {KESTA_ASN1_TYPE_BOOLEAN, offsetof(TimeStampReq, cert_req), cert_req},
         {KESTA_ASN1_TYPE_X509EXTENSIONS, offsetof(TimeStampReq, extensions), extensions}},
        [](TimeStampReq *r) { return false_if_absent(&r->cert_req); });
}

KESTA_EXPORT kesta_tsp_pkistatusinfo *kesta_tsp_pkistatusinfo_new(kesta_asn1_integer *status,
                                                                  kesta_asn1_list *status_string,
                                                                  kesta_asn1_bitstring *fail_info)
{
    if (!status) return nullptr;
    return build<PKIStatusInfo>(
        kPkiStatusInfo, {{KESTA_ASN1_TYPE_INTEGER, offsetof(PKIStatusInfo, status), status},
                         {KESTA_ASN1_TYPE_PKIFREETEXT, offsetof(PKIStatusInfo, status_string), status_string},
                         {KESTA_ASN1_TYPE_BITSTRING, offsetof(PKIStatusInfo, fail_info), fail_info}});
}

KESTA_EXPORT kesta_tsp_timestampresp *kesta_tsp_timestampresp_new(kesta_tsp_pkistatusinfo *status,
                                                                  kesta_pkcs7contentinfo *token)
{
    if (!status) return nullptr;
    return build<TimeStampResp>(kTimeStampResp,
                                {{KESTA_ASN1_TYPE_TSP_PKISTATUSINFO, offsetof(TimeStampResp, status), status},
                                 {KESTA_ASN1_TYPE_PKCS7CONTENTINFO, offsetof(TimeStampResp, token), token}});
}

KESTA_EXPORT kesta_tsp_accuracy *kesta_tsp_accuracy_new(kesta_asn1_integer *seconds, kesta_asn1_integer *millis,
                                                        kesta_asn1_integer *micros)
{
    return build<Accuracy>(kAccuracy, {{KESTA_ASN1_TYPE_INTEGER, offsetof(Accuracy, seconds), seconds},
                                       {KESTA_ASN1_TYPE_INTEGER, offsetof(Accuracy, millis), millis},
                                       {KESTA_ASN1_TYPE_INTEGER, offsetof(Accuracy, micros), micros}});
}

KESTA_EXPORT kesta_tsp_tstinfo *kesta_tsp_tstinfo_new(kesta_asn1_integer *version, kesta_asn1_oid *policy,
                                                      kesta_pkcsdigistinfo *imprint, kesta_asn1_integer *serial,
                                                      kesta_asn1_time *gen_time, kesta_tsp_accuracy *accuracy,
                                                      kesta_asn1_boolean *ordering, kesta_asn1_integer *nonce,
                                                      kesta_x509generalname *tsa, kesta_asn1_list *extensions)
{
    if (!version || !policy || !imprint || !serial || !gen_time) return nullptr;
    return build_with<TSTInfo>(kTstInfo,
                               {{KESTA_ASN1_TYPE_INTEGER, offsetof(TSTInfo, version), version},
                                {KESTA_ASN1_TYPE_OID, offsetof(TSTInfo, policy), policy},
                                {KESTA_ASN1_TYPE_TSP_MESSAGEIMPRINT, offsetof(TSTInfo, imprint), imprint},
                                {KESTA_ASN1_TYPE_INTEGER, offsetof(TSTInfo, serial), serial},
                                {KESTA_ASN1_TYPE_GENTIME, offsetof(TSTInfo, gen_time), gen_time},
                                {KESTA_ASN1_TYPE_TSP_ACCURACY, offsetof(TSTInfo, accuracy), accuracy},
                                {KESTA_ASN1_TYPE_BOOLEAN, offsetof(TSTInfo, ordering), ordering},
                                {KESTA_ASN1_TYPE_INTEGER, offsetof(TSTInfo, nonce), nonce},
                                {KESTA_ASN1_TYPE_X509GENERALNAME, offsetof(TSTInfo, tsa), tsa},
                                {KESTA_ASN1_TYPE_X509EXTENSIONS, offsetof(TSTInfo, extensions), extensions}},
                               [](TSTInfo *r) { return false_if_absent(&r->ordering); });
}

}  // extern "C"

KESTA_ASN1_GETTER(kesta_tsp_timestampreq_getversion, kesta_tsp_timestampreq, version)
KESTA_ASN1_GETTER(kesta_tsp_timestampreq_getmessageimprint, kesta_tsp_timestampreq, imprint)
KESTA_ASN1_GETTER(kesta_tsp_timestampreq_getpolicy, kesta_tsp_timestampreq, policy)
KESTA_ASN1_GETTER(kesta_tsp_timestampreq_getnonce, kesta_tsp_timestampreq, nonce)
KESTA_ASN1_GETTER(kesta_tsp_timestampreq_getcertreq, kesta_tsp_timestampreq, cert_req)
KESTA_ASN1_GETTER(kesta_tsp_timestampreq_getexts, kesta_tsp_timestampreq, extensions)
KESTA_ASN1_GETTER(kesta_tsp_pkistatusinfo_getstatus, kesta_tsp_pkistatusinfo, status)
KESTA_ASN1_GETTER(kesta_tsp_pkistatusinfo_getstatusstring, kesta_tsp_pkistatusinfo, status_string)
KESTA_ASN1_GETTER(kesta_tsp_pkistatusinfo_getfailinfo, kesta_tsp_pkistatusinfo, fail_info)
KESTA_ASN1_GETTER(kesta_tsp_timestampresp_getstatus, kesta_tsp_timestampresp, status)
KESTA_ASN1_GETTER(kesta_tsp_timestampresp_gettoken, kesta_tsp_timestampresp, token)
KESTA_ASN1_GETTER(kesta_tsp_accuracy_getseconds, kesta_tsp_accuracy, seconds)
KESTA_ASN1_GETTER(kesta_tsp_accuracy_getmillis, kesta_tsp_accuracy, millis)
KESTA_ASN1_GETTER(kesta_tsp_accuracy_getmicros, kesta_tsp_accuracy, micros)
KESTA_ASN1_GETTER(kesta_tsp_tstinfo_getversion, kesta_tsp_tstinfo, version)
KESTA_ASN1_GETTER(kesta_tsp_tstinfo_getpolicy, kesta_tsp_tstinfo, policy)
KESTA_ASN1_GETTER(kesta_tsp_tstinfo_getmessageimprint, kesta_tsp_tstinfo, imprint)
KESTA_ASN1_GETTER(kesta_tsp_tstinfo_getsn, kesta_tsp_tstinfo, serial)
KESTA_ASN1_GETTER(kesta_tsp_tstinfo_getgentime, kesta_tsp_tstinfo, gen_time)
KESTA_ASN1_GETTER(kesta_tsp_tstinfo_getaccuracy, kesta_tsp_tstinfo, accuracy)
KESTA_ASN1_GETTER(kesta_tsp_tstinfo_getordering, kesta_tsp_tstinfo, ordering)
KESTA_ASN1_GETTER(kesta_tsp_tstinfo_getnonce, kesta_tsp_tstinfo, nonce)
KESTA_ASN1_GETTER(kesta_tsp_tstinfo_gettsaname, kesta_tsp_tstinfo, tsa)
KESTA_ASN1_GETTER(kesta_tsp_tstinfo_getexts, kesta_tsp_tstinfo, extensions)
