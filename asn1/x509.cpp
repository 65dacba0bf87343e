// X.509: AlgorithmIdentifier (with SMIMECapability and PolicyQualifierInfo,
// which share its record and coding), Validity, SubjectPublicKeyInfo,
// Extension(s), the DSA/ECDSA signature values and DSA parameters,
// TBSCertificate, Certificate, CertificatePair, the revoked-certificate
// entries, TBSCertList and CertificateList, and the input functions for
// certificates, CRLs and requests (DER, Base64, PEM).
//
// Certificates and CRLs (and the certification requests of pkcs10.cpp) keep
// the octets they came from: the whole element and the to-be-signed element.
// They are written back unchanged, so a BER input stays BER and signatures
// are checked over exactly the octets that were signed.
#include "kept.h"

namespace {

// Describes the X.509 certificate and CRL structures as member tables bound to type ids, with one
// shared Signed record for every signed element. The to-be-signed member of Signed uses custom
// hooks. Decoding reads the raw element, keeps it and parses the value from those octets; encoding
// writes the kept octets, making them from the value first when absent. signed_create, the
// encodedref and tbsref getters and read_input all run through that kept state. Constructors build
// records from the given parts, and getters return members in place, with NULL for a NULL record
// or an unflagged optional member.
const char kModule[] = "KESTA_ASN1_X509";

}  // namespace

using namespace kesta::asn1;

// ---------------------------------------------------------------------------
// Signed structures (shared with pkcs10.cpp)
// ---------------------------------------------------------------------------

namespace {

// Entries about a request's parts carry the request module's name.
const char *signed_module(int32_t tbs_type)
{
    return tbs_type == KESTA_ASN1_TYPE_PKCS10CERTREQINFO ? "KESTA_ASN1_PKCS10" : kModule;
}

// Length of the to-be-signed member: the kept count when present, else the value's own length from
// its type.
int32_t signed_tbs_length(void *record, const Member &m)
{
    auto *s = static_cast<Signed *>(record);
    return s->tbs_octets.valid ? s->tbs_octets.length : kesta_asn1_length(m.type, s->tbs);
}

// Writes the kept to-be-signed octets, encoding them from s->tbs into a 2048-octet starting buffer
// the first time. Once kept, those octets are what is written, whatever the tbs record holds
// later. A fill or write failure adds the type's encode error and returns 0.
int signed_tbs_encode(kesta_stream *stream, void *record, const Member &m, int32_t *written, kesta_err_ctx *ctx)
{
    auto *s = static_cast<Signed *>(record);
    const char *module = signed_module(m.type);
    if ((!s->tbs_octets.valid && kept_fill_value(s->tbs_octets, m.type, s->tbs, 2048, module, ctx) != 1) ||
        !kesta_stream_writen(stream, s->tbs_octets.octets, s->tbs_octets.length)) {
        kesta_asn1_encode_puterr(ctx, m.type, module, __LINE__);
        return 0;
    }
    set_count(written, s->tbs_octets.length);
    return 1;
}

// The to-be-signed element is read as it stands and kept; its value is
// decoded from the kept octets.
int signed_tbs_decode(kesta_stream *stream, void *record, const Member &m, const Identifier &id, int32_t *read,
                      kesta_err_ctx *ctx)
{
    auto *s = static_cast<Signed *>(record);
    const char *module = signed_module(m.type);
    unsigned char *bytes = nullptr;
    int32_t length = 0, n = 0;
    // The sequence decoder has already read the identifier, so this reads the rest of the element.
    // bytes receives the whole element and n its count including the identifier.
    int rc = raw_tlv_after_identifier(stream, id, &bytes, &length, &n, ctx);
    if (rc == 1) {
        // Earlier kept octets are released before they are replaced.
        kept_release(s->tbs_octets);
        s->tbs_octets = Kept{bytes, length, 1, 0};
    }
    // The value is parsed from the kept copy and must use all of it. A failure leaves the kept
    // octets in the record for signed_release to free.
    if (rc == 1) rc = decode_exact(s->tbs_octets.octets, s->tbs_octets.length, m.type, &s->tbs, module, ctx);
    if (rc != 1) {
        kesta_asn1_decode_puterr(ctx, m.type, module, __LINE__);
        return rc ? rc : 0;
    }
    // The caller counts the identifier's octets, so they are taken off. For example, a 300-octet
    // element with a 1-octet identifier reports 299.
    set_count(read, n - id.size);
    return 1;
}

// Release hook of the signed descriptors: drops the to-be-signed and whole-element kept octets.
void signed_release(void *record)
{
    auto *s = static_cast<Signed *>(record);
    kept_release(s->tbs_octets);
    kept_release(s->encoding);
}

}  // namespace

namespace kesta::asn1 {

// Lets the to-be-signed octets point into the whole encoding instead of holding a second copy. It
// acts only when both are kept, the to-be-signed octets are not yet borrowed, and they match the
// bytes right after the outer header; otherwise nothing changes. Afterwards the to-be-signed
// octets last only as long as the whole encoding's buffer.
void signed_share_tbs(Signed *s)
{
    if (!s) return;
    Kept &whole = s->encoding, &tbs = s->tbs_octets;
    if (!whole.valid || !tbs.valid || tbs.borrowed || whole.length < 2) return;
    // The outer SEQUENCE's identifier octet, then its length octets: one for
    // a short or the indefinite form, else one plus the count it gives.
    const unsigned char first = whole.octets[1];
    // For example, 30 82 01 2C has 0x82 above 0x80, so the header is 2 + 2 = 4 octets. 30 45 uses
    // the short form, header 2, and 0x80 (indefinite) also gives 2.
    const int32_t header = first > 0x80 ? 2 + (first & 0x7f) : 2;
    // Both size checks come before memcmp, so the compare stays inside the whole encoding.
    if (header > whole.length || tbs.length > whole.length - header ||
        std::memcmp(whole.octets + header, tbs.octets, size_t(tbs.length)) != 0)
        return;
    // The separate copy is freed and the flag set, so only the whole encoding's buffer holds the
    // octets.
    kesta_free(tbs.octets);
    tbs.octets = whole.octets + header;
    tbs.borrowed = 1;
}

// Hooks for the to-be-signed member: length, encode and decode go through the kept octets, and the
// other slots are unused.
const MemberHooks kSignedTbsHooks{signed_tbs_length, signed_tbs_encode, signed_tbs_decode, nullptr,
                                  nullptr,           nullptr,           nullptr};
const SequenceHooks kSignedHooks{nullptr, signed_release};

// Builds a signed record from its three required parts, then encodes it once into a scratch
// stream. That pass checks that the record can be written and, through signed_tbs_encode, fills
// the kept to-be-signed octets. If it fails, the record is freed and NULL returned; no error
// context is passed, so no entries are left.
void *signed_create(const Sequence &seq, int32_t type, int32_t tbs_type, void *tbs, void *algorithm,
                    void *signature)
{
    if (!tbs || !algorithm || !signature) return nullptr;
    auto *s = build<Signed>(seq, {{tbs_type, offsetof(Signed, tbs), tbs},
                                  {KESTA_ASN1_TYPE_X509ALGOID, offsetof(Signed, algorithm), algorithm},
                                  {KESTA_ASN1_TYPE_BITSTRING, offsetof(Signed, signature), signature}});
    if (!s) return nullptr;
    kesta_stream *mem = kesta_stream_new_mem(2048);
    int rc = mem ? kesta_asn1_encode(mem, type, s, nullptr, nullptr) : 0;
    kesta_stream_free(mem);
    if (rc != 1) {
        sequence_free(seq, s);
        return nullptr;
    }
    return s;
}

// The whole encoding in place (made and kept first when missing).
const unsigned char *signed_encodedref(void *value, int32_t type, int32_t *length)
{
    auto *s = static_cast<Signed *>(value);
    // The pointer belongs to the record's kept octets. Errors while making them are not reported.
    return s ? kept_ref(s->encoding, type, s, 2048, kModule, length) : nullptr;
}

// To-be-signed octets in place, made from s->tbs and kept on the first call, so later calls and
// encodes give the same bytes.
const unsigned char *signed_tbsref(void *value, int32_t tbs_type, int32_t *length)
{
    auto *s = static_cast<Signed *>(value);
    return s ? kept_ref(s->tbs_octets, tbs_type, s->tbs, 2048, kModule, length) : nullptr;
}

// Copies the to-be-signed octets into buffer. *length holds the buffer size on entry and is set to
// the needed size once the octets are found, so a NULL buffer asks for the size only. For example,
// *length 100 for 120 octets sets it to 120 and returns 0 without copying.
int signed_gettbsocts(void *value, int32_t tbs_type, unsigned char *buffer, int32_t *length)
{
    if (!length) return 0;
    int32_t have = *length, n = 0;
    const unsigned char *octets = signed_tbsref(value, tbs_type, &n);
    if (!octets) return 0;
    *length = n;
    if (!buffer) return 1;
    if (have < n) return 0;
    std::memcpy(buffer, octets, size_t(n));
    return 1;
}

// Decodes one element from DER, Base64 or PEM, chosen by the first byte. 0x30, a SEQUENCE
// identifier, goes straight to decode_exact; 'M' means Base64, since the top six bits of 0x30,
// 001100, are 'M'. '-' means PEM, and anything else fails with the type's decode error.
void *read_input(const unsigned char *bytes, int32_t length, int32_t type, const char *label1, const char *label2,
                 const char *module, kesta_err_ctx *ctx)
{
    if (!bytes) {
        put_error(ctx, module, __LINE__, KESTA_ERR_ARG_MISSING);
        return nullptr;
    }
    if (length <= 0) {
        put_error(ctx, module, __LINE__, KESTA_ERR_ARG_RANGE);
        return nullptr;
    }
    void *value = nullptr;
    if (bytes[0] == 0x30) {
        // decode_exact records its own errors and leaves value NULL on failure.
        decode_exact(bytes, length, type, &value, module, ctx);
        return value;
    }
    const char *text = reinterpret_cast<const char *>(bytes);
    unsigned char *der = nullptr;
    int32_t der_length = 0;
    if (bytes[0] == 'M') {
        if (kesta_base64decode(KESTA_BASE64_LINES, text, length, &der, &der_length) != 1) {
            put_error(ctx, module, __LINE__, KESTA_ERR_BASE64_DECODE);
            return nullptr;
        }
    } else if (bytes[0] == '-') {
        // label2 is tried only when label1 fails and a second label is given.
        if (kesta_pemdecode(label1, text, length, &der, &der_length) != 1 &&
            (!label2 || kesta_pemdecode(label2, text, length, &der, &der_length) != 1)) {
            put_error(ctx, module, __LINE__, KESTA_ERR_PEM_DECODE);
            return nullptr;
        }
    } else {
        kesta_asn1_decode_puterr(ctx, type, module, __LINE__);
        return nullptr;
    }
    // An empty decoding result counts as a decode failure. The temporary DER buffer is freed on
    // both branches.
    if (der_length > 0)
        decode_exact(der, der_length, type, &value, module, ctx);
    else
        kesta_asn1_decode_puterr(ctx, type, module, __LINE__);
    kesta_free(der);
    return value;
}

}  // namespace kesta::asn1

// ---------------------------------------------------------------------------
// Records and member tables
// ---------------------------------------------------------------------------

namespace {

struct AlgorithmId {
    kesta_asn1_oid *algorithm;
    kesta_asn1_any *parameters;
    int32_t has_parameters;
    int32_t parameters_null;
};

struct Validity {
    kesta_asn1_time *not_before;
    kesta_asn1_time *not_after;
};

struct PublicKeyInfo {
    AlgorithmId *algorithm;
    kesta_asn1_bitstring *key;
};

// critical decodes to false when absent.
struct Extension {
    kesta_asn1_oid *id;
    kesta_asn1_boolean *critical;
    kesta_asn1_octetstring *value;
};

// The r and s integers of a signature value; both the DSS and ECDSA type ids use this record.
struct SignValue {
    kesta_asn1_integer *r;
    kesta_asn1_integer *s;
};

struct DssParam {
    kesta_asn1_integer *p;
    kesta_asn1_integer *q;
    kesta_asn1_integer *g;
};

// Certificate to-be-signed record. issuer and subject are Name records held as untyped pointers,
// and each has_ flag tells whether its optional member is present.
struct TbsCertificate {
    kesta_asn1_integer *version;
    kesta_asn1_integer *serial;
    AlgorithmId *signature;
    void *issuer;
    Validity *validity;
    void *subject;
    PublicKeyInfo *key;
    kesta_asn1_bitstring *issuer_uid;
    kesta_asn1_bitstring *subject_uid;
    kesta_asn1_list *extensions;
    int32_t has_issuer_uid;
    int32_t has_subject_uid;
    int32_t has_extensions;
};

// Two optional certificates; at least one must be present after decoding.
struct CertPair {
    void *issued_to;
    void *issued_by;
    int32_t has_issued_to;
    int32_t has_issued_by;
};

struct RevokedEntry {
    kesta_asn1_integer *serial;
    kesta_asn1_time *date;
    kesta_asn1_list *extensions;
    int32_t has_extensions;
};

// CRL to-be-signed record. Version, next update, the revoked list and extensions are optional,
// each with its has_ flag.
struct TbsCertList {
    kesta_asn1_integer *version;
    AlgorithmId *signature;
    void *issuer;
    kesta_asn1_time *this_update;
    kesta_asn1_time *next_update;
    kesta_asn1_list *revoked;
    kesta_asn1_list *extensions;
    int32_t has_version;
    int32_t has_next_update;
    int32_t has_revoked;
    int32_t has_extensions;
};

// True for a universal, primitive tag 5 with no content, the two octets 05 00. An end-of-contents
// marker never counts.
bool is_null_any(const kesta_asn1_any *a)
{
    return a && !a->eoc && a->tag_class == KESTA_ASN1_CLASS_UNIVERSAL && a->primitive && a->tag == 5 &&
           a->content_length == 0;
}

// After-decode hook: derives parameters_null from what was read, and never fails.
int algorithm_after_decode(void *record, kesta_err_ctx *)
{
    auto *a = static_cast<AlgorithmId *>(record);
    a->parameters_null = a->has_parameters && is_null_any(a->parameters) ? 1 : 0;
    return 1;
}

constexpr SequenceHooks kAlgorithmHooks{algorithm_after_decode, nullptr};
constexpr Member kAlgorithmMembers[] = {
    member(KESTA_ASN1_TYPE_OID, offsetof(AlgorithmId, algorithm)),
    member(KESTA_ASN1_TYPE_ANY, offsetof(AlgorithmId, parameters)).optional(offsetof(AlgorithmId, has_parameters)),
};
constexpr Sequence kAlgorithm = sequence(kModule, kAlgorithmMembers, sizeof(AlgorithmId), 0, &kAlgorithmHooks);

constexpr Member kValidityMembers[] = {
    member(KESTA_ASN1_TYPE_TIME, offsetof(Validity, not_before)),
    member(KESTA_ASN1_TYPE_TIME, offsetof(Validity, not_after)),
};
constexpr Sequence kValidity = sequence(kModule, kValidityMembers, sizeof(Validity));

constexpr Member kPublicKeyMembers[] = {
    member(KESTA_ASN1_TYPE_X509ALGOID, offsetof(PublicKeyInfo, algorithm)),
    member(KESTA_ASN1_TYPE_BITSTRING, offsetof(PublicKeyInfo, key)),
};
constexpr Sequence kPublicKey = sequence(kModule, kPublicKeyMembers, sizeof(PublicKeyInfo));

constexpr Member kExtensionMembers[] = {
    member(KESTA_ASN1_TYPE_OID, offsetof(Extension, id)),
    member(KESTA_ASN1_TYPE_BOOLEAN, offsetof(Extension, critical)).default_value(0),
    member(KESTA_ASN1_TYPE_OCTETSTRING, offsetof(Extension, value)),
};
constexpr Sequence kExtension = sequence(kModule, kExtensionMembers, sizeof(Extension));

constexpr ListType kExtensions{kModule, KESTA_ASN1_TYPE_X509EXTENSION, false};

constexpr Member kSignValueMembers[] = {
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(SignValue, r)),
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(SignValue, s)),
};
constexpr Sequence kSignValue = sequence(kModule, kSignValueMembers, sizeof(SignValue));

constexpr Member kDssParamMembers[] = {
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(DssParam, p)),
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(DssParam, q)),
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(DssParam, g)),
};
constexpr Sequence kDssParam = sequence(kModule, kDssParamMembers, sizeof(DssParam));

// Version is explicit [0] with default 0. The unique IDs are implicit [1] and [2], and extensions
// are explicit [3]; all three are optional.
constexpr Member kTbsCertificateMembers[] = {
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(TbsCertificate, version)).explicit_tag(0).default_value(0),
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(TbsCertificate, serial)),
    member(KESTA_ASN1_TYPE_X509ALGOID, offsetof(TbsCertificate, signature)),
    member(KESTA_ASN1_TYPE_X500NAME, offsetof(TbsCertificate, issuer)),
    member(KESTA_ASN1_TYPE_X509VALIDITY, offsetof(TbsCertificate, validity)),
    member(KESTA_ASN1_TYPE_X500NAME, offsetof(TbsCertificate, subject)),
    member(KESTA_ASN1_TYPE_X509SUBJPUBKEYINFO, offsetof(TbsCertificate, key)),
    member(KESTA_ASN1_TYPE_BITSTRING, offsetof(TbsCertificate, issuer_uid))
        .implicit_tag(1)
        .optional(offsetof(TbsCertificate, has_issuer_uid)),
    member(KESTA_ASN1_TYPE_BITSTRING, offsetof(TbsCertificate, subject_uid))
        .implicit_tag(2)
        .optional(offsetof(TbsCertificate, has_subject_uid)),
    member(KESTA_ASN1_TYPE_X509EXTENSIONS, offsetof(TbsCertificate, extensions))
        .explicit_tag(3)
        .optional(offsetof(TbsCertificate, has_extensions)),
};
constexpr Sequence kTbsCertificate = sequence(kModule, kTbsCertificateMembers, sizeof(TbsCertificate));

// The to-be-signed member goes through the kept-octet hooks; the algorithm and signature are
// ordinary members.
constexpr Member kCertificateMembers[] = {
    member(KESTA_ASN1_TYPE_X509TBSCERTIFICATE, offsetof(Signed, tbs)).with_hooks(&kSignedTbsHooks),
    member(KESTA_ASN1_TYPE_X509ALGOID, offsetof(Signed, algorithm)),
    member(KESTA_ASN1_TYPE_BITSTRING, offsetof(Signed, signature)),
};
constexpr Sequence kCertificate = sequence(kModule, kCertificateMembers, sizeof(Signed), 0, &kSignedHooks);

// Refuses a pair in which neither certificate was present.
int pair_after_decode(void *record, kesta_err_ctx *ctx)
{
    auto *p = static_cast<CertPair *>(record);
    if (p->has_issued_to || p->has_issued_by) return 1;
    KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_INCORRECT_ITEM);
    return 0;
}

constexpr SequenceHooks kCertPairHooks{pair_after_decode, nullptr};
constexpr Member kCertPairMembers[] = {
    member(KESTA_ASN1_TYPE_X509PUBKEYCERT, offsetof(CertPair, issued_to))
        .explicit_tag(0)
        .optional(offsetof(CertPair, has_issued_to)),
    member(KESTA_ASN1_TYPE_X509PUBKEYCERT, offsetof(CertPair, issued_by))
        .explicit_tag(1)
        .optional(offsetof(CertPair, has_issued_by)),
};
constexpr Sequence kCertPair = sequence(kModule, kCertPairMembers, sizeof(CertPair), 0, &kCertPairHooks);

// A pair holds at least one certificate, so an empty content is out of range.
int pair_decode_content(kesta_stream *stream, void **value, int primitive, int32_t content_length, int32_t *read,
                        kesta_err_ctx *ctx)
{
    // A content length of exactly zero is refused before decoding. A negative length is passed on
    // to the sequence decoder unchanged.
    if (content_length >= 0 && content_length < 1) {
        if (value) *value = nullptr;
        set_count(read, 0);
        KESTA_ASN1_ERR(ctx, KESTA_ERR_ARG_RANGE);
        return 0;
    }
    return sequence_decode_content(kCertPair, stream, value, primitive, content_length, read, ctx);
}

constexpr Member kRevokedEntryMembers[] = {
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(RevokedEntry, serial)),
    member(KESTA_ASN1_TYPE_TIME, offsetof(RevokedEntry, date)),
    member(KESTA_ASN1_TYPE_X509EXTENSIONS, offsetof(RevokedEntry, extensions))
        .optional(offsetof(RevokedEntry, has_extensions)),
};
constexpr Sequence kRevokedEntry = sequence(kModule, kRevokedEntryMembers, sizeof(RevokedEntry));

constexpr ListType kRevokedList{kModule, KESTA_ASN1_TYPE_X509REVCERTINFO, false};

// Unlike the certificate's version, the CRL version has no tag, and its extensions are explicit
// [0].
constexpr Member kTbsCertListMembers[] = {
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(TbsCertList, version)).optional(offsetof(TbsCertList, has_version)),
    member(KESTA_ASN1_TYPE_X509ALGOID, offsetof(TbsCertList, signature)),
    member(KESTA_ASN1_TYPE_X500NAME, offsetof(TbsCertList, issuer)),
    member(KESTA_ASN1_TYPE_TIME, offsetof(TbsCertList, this_update)),
    member(KESTA_ASN1_TYPE_TIME, offsetof(TbsCertList, next_update)).optional(offsetof(TbsCertList, has_next_update)),
    member(KESTA_ASN1_TYPE_X509REVCERTLIST, offsetof(TbsCertList, revoked)).optional(offsetof(TbsCertList, has_revoked)),
    member(KESTA_ASN1_TYPE_X509EXTENSIONS, offsetof(TbsCertList, extensions))
        .explicit_tag(0)
        .optional(offsetof(TbsCertList, has_extensions)),
};
constexpr Sequence kTbsCertList = sequence(kModule, kTbsCertListMembers, sizeof(TbsCertList));

constexpr Member kCrlMembers[] = {
    member(KESTA_ASN1_TYPE_X509TBSCERTLIST, offsetof(Signed, tbs)).with_hooks(&kSignedTbsHooks),
    member(KESTA_ASN1_TYPE_X509ALGOID, offsetof(Signed, algorithm)),
    member(KESTA_ASN1_TYPE_BITSTRING, offsetof(Signed, signature)),
};
constexpr Sequence kCrl = sequence(kModule, kCrlMembers, sizeof(Signed), 0, &kSignedHooks);

}  // namespace

// The AlgorithmIdentifier descriptor also serves SMIMECapability and PolicyQualifierInfo, and the
// signature-value descriptor serves both DSS and ECDSA.
KESTA_ASN1_DEFINE_OPS(X509ALGOID) = sequence_ops<kAlgorithm>();
KESTA_ASN1_DEFINE_OPS(X500SMIMECAPABILITY) = sequence_ops<kAlgorithm>();
KESTA_ASN1_DEFINE_OPS(X509POLQUALIFIERINFO) = sequence_ops<kAlgorithm>();
KESTA_ASN1_DEFINE_OPS(X509VALIDITY) = sequence_ops<kValidity>();
KESTA_ASN1_DEFINE_OPS(X509SUBJPUBKEYINFO) = sequence_ops<kPublicKey>();
KESTA_ASN1_DEFINE_OPS(X509EXTENSION) = sequence_ops<kExtension>();
KESTA_ASN1_DEFINE_OPS(X509EXTENSIONS) = list_type_ops<kExtensions>();
KESTA_ASN1_DEFINE_OPS(DSSSIGNVALUE) = sequence_ops<kSignValue>();
KESTA_ASN1_DEFINE_OPS(ECDSASIGNVALUE) = sequence_ops<kSignValue>();
KESTA_ASN1_DEFINE_OPS(DSSPARAM) = sequence_ops<kDssParam>();
KESTA_ASN1_DEFINE_OPS(X509TBSCERTIFICATE) = sequence_ops<kTbsCertificate>();
// Certificates and CRLs use SignedOps, set up with their descriptor and type id.
KESTA_ASN1_DEFINE_OPS(X509PUBKEYCERT) = SignedOps<kCertificate, KESTA_ASN1_TYPE_X509PUBKEYCERT>::ops;
// The pair's table sets only free, content length, content encode and the range-checking content
// decode.
KESTA_ASN1_DEFINE_OPS(X509CERTPAIR) = {Described<kCertPair>::free_value,     Described<kCertPair>::content_length,
                                       nullptr,                              Described<kCertPair>::encode_content,
                                       pair_decode_content,                  nullptr,
                                       nullptr,                              nullptr};
KESTA_ASN1_DEFINE_OPS(X509REVCERTINFO) = sequence_ops<kRevokedEntry>();
KESTA_ASN1_DEFINE_OPS(X509REVCERTLIST) = list_type_ops<kRevokedList>();
KESTA_ASN1_DEFINE_OPS(X509TBSCERTLIST) = sequence_ops<kTbsCertList>();
KESTA_ASN1_DEFINE_OPS(X509CRL) = SignedOps<kCrl, KESTA_ASN1_TYPE_X509CRL>::ops;

// ---------------------------------------------------------------------------
// Constructors and getters
// ---------------------------------------------------------------------------

namespace {

// out and in only reinterpret a pointer between a record and its public type; nothing is copied or
// checked.
template <typename Public, typename R>
Public *out(R *r)
{
    return reinterpret_cast<Public *>(r);
}

template <typename R, typename Public>
const R *in(const Public *p)
{
    return reinterpret_cast<const R *>(p);
}

// The certificate's to-be-signed record, or NULL for a NULL certificate.
const TbsCertificate *cert_tbs(const kesta_x509pubkeycert *c)
{
    return c ? static_cast<const TbsCertificate *>(in<Signed>(c)->tbs) : nullptr;
}

const TbsCertList *crl_tbs(const kesta_x509crl *c)
{
    return c ? static_cast<const TbsCertList *>(in<Signed>(c)->tbs) : nullptr;
}

// The member of a record that may be NULL, or NULL.
template <typename R, typename T>
T member_of(const R *r, T R::*field)
{
    return r ? r->*field : T{};
}

// An optional member: the value when its flag is set.
template <typename R, typename T>
T optional_of(const R *r, T R::*field, int32_t R::*flag)
{
    return r && r->*flag ? r->*field : T{};
}

// Returns 1 when the record exists and the flag is set, else 0.
template <typename R>
int flag_of(const R *r, int32_t R::*flag)
{
    return r && r->*flag ? 1 : 0;
}

// An ANY holding the encoding of value as type, or NULL.
kesta_asn1_any *encoded_any(int32_t type, void *value)
{
    // Encodes value into a memory stream, rewinds it and decodes the bytes back as an ANY. If any
    // step fails the result is NULL, and no error context is passed.
    kesta_stream *mem = kesta_stream_new_mem(128);
    if (!mem) return nullptr;
    void *any = nullptr;
    if (kesta_asn1_encode(mem, type, value, nullptr, nullptr) != 1 ||
        kesta_stream_ctrl(mem, KESTA_CTRL_RESET, nullptr, 0) != 1 ||
        kesta_asn1_decode(mem, KESTA_ASN1_TYPE_ANY, &any, nullptr, nullptr) != 1)
        any = nullptr;
    kesta_stream_free(mem);
    return static_cast<kesta_asn1_any *>(any);
}

}  // namespace

extern "C" {

KESTA_EXPORT kesta_x509algoid *kesta_x509algoid_new_without_param(kesta_asn1_oid *algorithm)
{
    // Record with the algorithm only. has_parameters stays clear, so getparam gives NULL.
    if (!algorithm) return nullptr;
    return out<kesta_x509algoid>(
        build<AlgorithmId>(kAlgorithm, {{KESTA_ASN1_TYPE_OID, offsetof(AlgorithmId, algorithm), algorithm}}));
}

KESTA_EXPORT kesta_x509algoid *kesta_x509algoid_new(kesta_asn1_oid *algorithm, kesta_asn1_type param_type, void *value)
{
    auto *a = reinterpret_cast<AlgorithmId *>(kesta_x509algoid_new_without_param(algorithm));
    if (!a) return nullptr;
    a->parameters = encoded_any(param_type, value);
    if (!a->parameters) {
        sequence_free(kAlgorithm, a);
        return nullptr;
    }
    a->has_parameters = 1;
    a->parameters_null = is_null_any(a->parameters) ? 1 : 0;
    return out<kesta_x509algoid>(a);
}

KESTA_EXPORT kesta_asn1_oid *kesta_x509algoid_getalgo(const kesta_x509algoid *v)
{
    return member_of(in<AlgorithmId>(v), &AlgorithmId::algorithm);
}

KESTA_EXPORT kesta_asn1_any *kesta_x509algoid_getparam(const kesta_x509algoid *v)
{
    return optional_of(in<AlgorithmId>(v), &AlgorithmId::parameters, &AlgorithmId::has_parameters);
}

KESTA_EXPORT int kesta_x509algoid_hasparam(const kesta_x509algoid *v)
{
    return flag_of(in<AlgorithmId>(v), &AlgorithmId::has_parameters);
}

KESTA_EXPORT int kesta_x509algoid_isnullparam(const kesta_x509algoid *v)
{
    // Returns 1 only for NULL parameters that are present; absent parameters give 0.
    const AlgorithmId *a = in<AlgorithmId>(v);
    return a && a->has_parameters && a->parameters_null ? 1 : 0;
}

KESTA_EXPORT kesta_x509validity *kesta_x509validity_new(kesta_asn1_time *not_before, kesta_asn1_time *not_after)
{
    if (!not_before || !not_after) return nullptr;
    return out<kesta_x509validity>(
        build<Validity>(kValidity, {{KESTA_ASN1_TYPE_TIME, offsetof(Validity, not_before), not_before},
                                    {KESTA_ASN1_TYPE_TIME, offsetof(Validity, not_after), not_after}}));
}

KESTA_EXPORT kesta_asn1_time *kesta_x509validity_getnotbefore(const kesta_x509validity *v)
{
    return member_of(in<Validity>(v), &Validity::not_before);
}

KESTA_EXPORT kesta_asn1_time *kesta_x509validity_getnotafter(const kesta_x509validity *v)
{
    return member_of(in<Validity>(v), &Validity::not_after);
}

KESTA_EXPORT kesta_x509subjpubkeyinfo *kesta_x509subjpubkeyinfo_new(kesta_x509algoid *algorithm,
                                                                    kesta_asn1_bitstring *key)
{
    if (!algorithm || !key) return nullptr;
    return out<kesta_x509subjpubkeyinfo>(build<PublicKeyInfo>(
        kPublicKey, {{KESTA_ASN1_TYPE_X509ALGOID, offsetof(PublicKeyInfo, algorithm), algorithm},
                     {KESTA_ASN1_TYPE_BITSTRING, offsetof(PublicKeyInfo, key), key}}));
}

KESTA_EXPORT kesta_x509algoid *kesta_x509subjpubkeyinfo_getalgo(const kesta_x509subjpubkeyinfo *v)
{
    return out<kesta_x509algoid>(member_of(in<PublicKeyInfo>(v), &PublicKeyInfo::algorithm));
}

KESTA_EXPORT kesta_asn1_bitstring *kesta_x509subjpubkeyinfo_getpubkey(const kesta_x509subjpubkeyinfo *v)
{
    return member_of(in<PublicKeyInfo>(v), &PublicKeyInfo::key);
}

KESTA_EXPORT kesta_x509extension *kesta_x509extension_new(kesta_asn1_oid *id, kesta_asn1_boolean *critical,
                                                          kesta_asn1_octetstring *value)
{
    // id and value are required. A missing critical flag becomes a new false boolean, and if that
    // allocation fails the record is freed.
    if (!id || !value) return nullptr;
    auto *e = build<Extension>(kExtension, {{KESTA_ASN1_TYPE_OID, offsetof(Extension, id), id},
                                            {KESTA_ASN1_TYPE_BOOLEAN, offsetof(Extension, critical), critical},
                                            {KESTA_ASN1_TYPE_OCTETSTRING, offsetof(Extension, value), value}});
    if (e && !e->critical && !(e->critical = kesta_asn1_boolean_false())) {
        sequence_free(kExtension, e);
        return nullptr;
    }
    return out<kesta_x509extension>(e);
}

KESTA_EXPORT kesta_x509extension *kesta_x509extension_create(kesta_asn1_oid *id, kesta_asn1_boolean *critical,
                                                             kesta_asn1_type value_type, void *value)
{
    // Encodes value as value_type into a memory stream and wraps the octets in an OCTET STRING
    // used as the extension value. The local octet string is freed whether or not the extension
    // was made. A zero value_type or an encode failure gives NULL.
    if (value_type == 0) return nullptr;
    kesta_stream *mem = kesta_stream_new_mem(1024);
    if (!mem) return nullptr;
    kesta_x509extension *e = nullptr;
    if (kesta_asn1_encode(mem, value_type, value, nullptr, nullptr) == 1) {
        kesta_asn1_octetstring *octets = kesta_asn1_octetstring_newstream(mem);
        if (octets) e = kesta_x509extension_new(id, critical, octets);
        kesta_asn1_value_free(KESTA_ASN1_TYPE_OCTETSTRING, octets);
    }
    kesta_stream_free(mem);
    return e;
}

KESTA_EXPORT kesta_asn1_oid *kesta_x509extension_getid(const kesta_x509extension *v)
{
    return member_of(in<Extension>(v), &Extension::id);
}

KESTA_EXPORT kesta_asn1_boolean *kesta_x509extension_getcritical(const kesta_x509extension *v)
{
    return member_of(in<Extension>(v), &Extension::critical);
}

KESTA_EXPORT kesta_asn1_octetstring *kesta_x509extension_getvalue(const kesta_x509extension *v)
{
    return member_of(in<Extension>(v), &Extension::value);
}

KESTA_EXPORT kesta_dsssignvalue *kesta_dsssignvalue_new(kesta_asn1_integer *r, kesta_asn1_integer *s)
{
    if (!r || !s) return nullptr;
    return out<kesta_dsssignvalue>(
        build<SignValue>(kSignValue, {{KESTA_ASN1_TYPE_INTEGER, offsetof(SignValue, r), r},
                                      {KESTA_ASN1_TYPE_INTEGER, offsetof(SignValue, s), s}}));
}

KESTA_EXPORT kesta_asn1_integer *kesta_dsssignvalue_getr(const kesta_dsssignvalue *v)
{
    return member_of(in<SignValue>(v), &SignValue::r);
}

KESTA_EXPORT kesta_asn1_integer *kesta_dsssignvalue_gets(const kesta_dsssignvalue *v)
{
    return member_of(in<SignValue>(v), &SignValue::s);
}

KESTA_EXPORT kesta_dssparam *kesta_dssparam_new(kesta_asn1_integer *p, kesta_asn1_integer *q, kesta_asn1_integer *g)
{
    if (!p || !q || !g) return nullptr;
    return out<kesta_dssparam>(build<DssParam>(kDssParam, {{KESTA_ASN1_TYPE_INTEGER, offsetof(DssParam, p), p},
                                                           {KESTA_ASN1_TYPE_INTEGER, offsetof(DssParam, q), q},
                                                           {KESTA_ASN1_TYPE_INTEGER, offsetof(DssParam, g), g}}));
}

KESTA_EXPORT kesta_asn1_integer *kesta_dssparam_getp(const kesta_dssparam *v)
{
    return member_of(in<DssParam>(v), &DssParam::p);
}

KESTA_EXPORT kesta_asn1_integer *kesta_dssparam_getq(const kesta_dssparam *v)
{
    return member_of(in<DssParam>(v), &DssParam::q);
}

KESTA_EXPORT kesta_asn1_integer *kesta_dssparam_getg(const kesta_dssparam *v)
{
    return member_of(in<DssParam>(v), &DssParam::g);
}

// --- Certificates

KESTA_EXPORT kesta_x509tbscertificate *kesta_x509TBSCertificate_new(
    kesta_asn1_integer *version, kesta_asn1_integer *serial, kesta_x509algoid *signature, kesta_x500name *issuer,
    kesta_x509validity *validity, kesta_x500name *subject, kesta_x509subjpubkeyinfo *key,
    kesta_asn1_bitstring *issuer_uid, kesta_asn1_bitstring *subject_uid, kesta_asn1_list *extensions)
{
    // The six parts checked here are required. The unique IDs and extensions are optional and
    // flagged when given.
    if (!serial || !signature || !issuer || !validity || !subject || !key) return nullptr;
    using T = TbsCertificate;
    auto *t = build<T>(kTbsCertificate,
                       {{KESTA_ASN1_TYPE_INTEGER, offsetof(T, version), version},
                        {KESTA_ASN1_TYPE_INTEGER, offsetof(T, serial), serial},
                        {KESTA_ASN1_TYPE_X509ALGOID, offsetof(T, signature), signature},
                        {KESTA_ASN1_TYPE_X500NAME, offsetof(T, issuer), issuer},
                        {KESTA_ASN1_TYPE_X509VALIDITY, offsetof(T, validity), validity},
                        {KESTA_ASN1_TYPE_X500NAME, offsetof(T, subject), subject},
                        {KESTA_ASN1_TYPE_X509SUBJPUBKEYINFO, offsetof(T, key), key},
                        {KESTA_ASN1_TYPE_BITSTRING, offsetof(T, issuer_uid), issuer_uid, offsetof(T, has_issuer_uid)},
                        {KESTA_ASN1_TYPE_BITSTRING, offsetof(T, subject_uid), subject_uid, offsetof(T, has_subject_uid)},
                        {KESTA_ASN1_TYPE_X509EXTENSIONS, offsetof(T, extensions), extensions, offsetof(T, has_extensions)}});
    // A missing version becomes the integer 0, the member's default.
    if (t && !t->version && !(t->version = kesta_asn1_integer_value(0))) {
        sequence_free(kTbsCertificate, t);
        return nullptr;
    }
    return out<kesta_x509tbscertificate>(t);
}

KESTA_EXPORT kesta_x509pubkeycert *kesta_x509pubkeycert_create(kesta_x509tbscertificate *tbs,
                                                               kesta_asn1_bitstring *signature)
{
    // The outer signature algorithm is taken from the to-be-signed record's own signature member,
    // so the two agree.
    if (!tbs) return nullptr;
    return static_cast<kesta_x509pubkeycert *>(
        signed_create(kCertificate, KESTA_ASN1_TYPE_X509PUBKEYCERT, KESTA_ASN1_TYPE_X509TBSCERTIFICATE, tbs,
                      reinterpret_cast<TbsCertificate *>(tbs)->signature, signature));
}

KESTA_EXPORT kesta_x509pubkeycert *kesta_x509pubkeycert_new(const unsigned char *bytes, int32_t length,
                                                            kesta_err_ctx *ctx)
{
    // Accepts DER, Base64, or PEM labelled CERTIFICATE.
    return static_cast<kesta_x509pubkeycert *>(
        read_input(bytes, length, KESTA_ASN1_TYPE_X509PUBKEYCERT, "CERTIFICATE", nullptr, kModule, ctx));
}

KESTA_EXPORT kesta_asn1_integer *kesta_x509pubkeycert_getversion(const kesta_x509pubkeycert *c)
{
    return member_of(cert_tbs(c), &TbsCertificate::version);
}

KESTA_EXPORT kesta_asn1_integer *kesta_x509pubkeycert_getserialno(const kesta_x509pubkeycert *c)
{
    return member_of(cert_tbs(c), &TbsCertificate::serial);
}

KESTA_EXPORT kesta_x509algoid *kesta_x509pubkeycert_getinnersignalgo(const kesta_x509pubkeycert *c)
{
    // The algorithm inside the to-be-signed part; getsignalgo gives the outer one.
    return out<kesta_x509algoid>(member_of(cert_tbs(c), &TbsCertificate::signature));
}

KESTA_EXPORT kesta_x500name *kesta_x509pubkeycert_getissuer(const kesta_x509pubkeycert *c)
{
    return static_cast<kesta_x500name *>(member_of(cert_tbs(c), &TbsCertificate::issuer));
}

KESTA_EXPORT kesta_x500name *kesta_x509pubkeycert_getsubject(const kesta_x509pubkeycert *c)
{
    return static_cast<kesta_x500name *>(member_of(cert_tbs(c), &TbsCertificate::subject));
}

KESTA_EXPORT kesta_x509validity *kesta_x509pubkeycert_getvalidity(const kesta_x509pubkeycert *c)
{
    return out<kesta_x509validity>(member_of(cert_tbs(c), &TbsCertificate::validity));
}

KESTA_EXPORT kesta_x509subjpubkeyinfo *kesta_x509pubkeycert_getpubkey(const kesta_x509pubkeycert *c)
{
    return out<kesta_x509subjpubkeyinfo>(member_of(cert_tbs(c), &TbsCertificate::key));
}

KESTA_EXPORT int kesta_x509pubkeycert_hasissueruid(const kesta_x509pubkeycert *c)
{
    return flag_of(cert_tbs(c), &TbsCertificate::has_issuer_uid);
}

KESTA_EXPORT int kesta_x509pubkeycert_hassubjectuid(const kesta_x509pubkeycert *c)
{
    return flag_of(cert_tbs(c), &TbsCertificate::has_subject_uid);
}

KESTA_EXPORT int kesta_x509pubkeycert_hasexts(const kesta_x509pubkeycert *c)
{
    return flag_of(cert_tbs(c), &TbsCertificate::has_extensions);
}

KESTA_EXPORT kesta_asn1_bitstring *kesta_x509pubkeycert_getissueruid(const kesta_x509pubkeycert *c)
{
    return optional_of(cert_tbs(c), &TbsCertificate::issuer_uid, &TbsCertificate::has_issuer_uid);
}

KESTA_EXPORT kesta_asn1_bitstring *kesta_x509pubkeycert_getsubjectuid(const kesta_x509pubkeycert *c)
{
    return optional_of(cert_tbs(c), &TbsCertificate::subject_uid, &TbsCertificate::has_subject_uid);
}

KESTA_EXPORT kesta_asn1_list *kesta_x509pubkeycert_getexts(const kesta_x509pubkeycert *c)
{
    return optional_of(cert_tbs(c), &TbsCertificate::extensions, &TbsCertificate::has_extensions);
}

KESTA_EXPORT kesta_x509algoid *kesta_x509pubkeycert_getsignalgo(const kesta_x509pubkeycert *c)
{
    return static_cast<kesta_x509algoid *>(member_of(in<Signed>(c), &Signed::algorithm));
}

KESTA_EXPORT kesta_asn1_bitstring *kesta_x509pubkeycert_getsignvalue(const kesta_x509pubkeycert *c)
{
    return static_cast<kesta_asn1_bitstring *>(member_of(in<Signed>(c), &Signed::signature));
}

KESTA_EXPORT int kesta_x509pubkeycert_gettbsocts(kesta_x509pubkeycert *c, unsigned char *buffer, int32_t *length)
{
    // Same size-query rules as signed_gettbsocts.
    return signed_gettbsocts(c, KESTA_ASN1_TYPE_X509TBSCERTIFICATE, buffer, length);
}

KESTA_EXPORT const unsigned char *kesta_x509pubkeycert_encodedref(kesta_x509pubkeycert *c, int32_t *length)
{
    // Whole certificate octets in place, owned by the certificate and made on first use.
    return signed_encodedref(c, KESTA_ASN1_TYPE_X509PUBKEYCERT, length);
}

KESTA_EXPORT const unsigned char *kesta_x509pubkeycert_tbsref(kesta_x509pubkeycert *c, int32_t *length)
{
    return signed_tbsref(c, KESTA_ASN1_TYPE_X509TBSCERTIFICATE, length);
}

KESTA_EXPORT kesta_x509certpair *kesta_x509certpair_new(kesta_x509pubkeycert *issued_to,
                                                        kesta_x509pubkeycert *issued_by)
{
    // At least one certificate is required. Each one given is stored with its has_ flag set.
    if (!issued_to && !issued_by) return nullptr;
    return out<kesta_x509certpair>(build<CertPair>(
        kCertPair, {{KESTA_ASN1_TYPE_X509PUBKEYCERT, offsetof(CertPair, issued_to), issued_to,
                     offsetof(CertPair, has_issued_to)},
                    {KESTA_ASN1_TYPE_X509PUBKEYCERT, offsetof(CertPair, issued_by), issued_by,
                     offsetof(CertPair, has_issued_by)}}));
}

KESTA_EXPORT kesta_x509pubkeycert *kesta_x509certpair_getissuedtothisca(const kesta_x509certpair *p)
{
    return static_cast<kesta_x509pubkeycert *>(
        optional_of(in<CertPair>(p), &CertPair::issued_to, &CertPair::has_issued_to));
}

KESTA_EXPORT kesta_x509pubkeycert *kesta_x509certpair_getissuedbythisca(const kesta_x509certpair *p)
{
    return static_cast<kesta_x509pubkeycert *>(
        optional_of(in<CertPair>(p), &CertPair::issued_by, &CertPair::has_issued_by));
}

// --- CRLs

KESTA_EXPORT kesta_x509revcertinfo *kesta_x509revcertinfo_new(kesta_asn1_integer *serial, kesta_asn1_time *date,
                                                              kesta_asn1_list *extensions)
{
    // Serial and date are required. Extensions are optional and flagged when given.
    if (!serial || !date) return nullptr;
    using E = RevokedEntry;
    return out<kesta_x509revcertinfo>(build<E>(
        kRevokedEntry, {{KESTA_ASN1_TYPE_INTEGER, offsetof(E, serial), serial},
                        {KESTA_ASN1_TYPE_TIME, offsetof(E, date), date},
                        {KESTA_ASN1_TYPE_X509EXTENSIONS, offsetof(E, extensions), extensions, offsetof(E, has_extensions)}}));
}

KESTA_EXPORT kesta_asn1_integer *kesta_x509revcertinfo_getserilano(const kesta_x509revcertinfo *e)
{
    return member_of(in<RevokedEntry>(e), &RevokedEntry::serial);
}

KESTA_EXPORT kesta_asn1_time *kesta_x509revcertinfo_getrevdate(const kesta_x509revcertinfo *e)
{
    return member_of(in<RevokedEntry>(e), &RevokedEntry::date);
}

KESTA_EXPORT int kesta_x509revcertinfo_hasexts(const kesta_x509revcertinfo *e)
{
    return flag_of(in<RevokedEntry>(e), &RevokedEntry::has_extensions);
}

KESTA_EXPORT kesta_asn1_list *kesta_x509revcertinfo_getexts(const kesta_x509revcertinfo *e)
{
    return optional_of(in<RevokedEntry>(e), &RevokedEntry::extensions, &RevokedEntry::has_extensions);
}

KESTA_EXPORT kesta_x509tbscertlist *kesta_x509TBSCertList_new(kesta_asn1_integer *version, kesta_x509algoid *signature,
                                                              kesta_x500name *issuer, kesta_asn1_time *this_update,
                                                              kesta_asn1_time *next_update, kesta_asn1_list *revoked,
                                                              int copy, kesta_asn1_list *extensions)
{
    // Builds the record, then adds the revoked list and the extensions. With copy set, the revoked
    // list is duplicated; otherwise the record takes it and frees it with itself. A failure at any
    // step frees the partial record.
    if (!signature || !issuer || !this_update) return nullptr;
    using T = TbsCertList;
    auto *t = build<T>(kTbsCertList,
                       {{KESTA_ASN1_TYPE_INTEGER, offsetof(T, version), version, offsetof(T, has_version)},
                        {KESTA_ASN1_TYPE_X509ALGOID, offsetof(T, signature), signature},
                        {KESTA_ASN1_TYPE_X500NAME, offsetof(T, issuer), issuer},
                        {KESTA_ASN1_TYPE_TIME, offsetof(T, this_update), this_update},
                        {KESTA_ASN1_TYPE_TIME, offsetof(T, next_update), next_update, offsetof(T, has_next_update)}});
    if (!t) return nullptr;
    if (revoked) {
        t->revoked = copy ? static_cast<kesta_asn1_list *>(dup(KESTA_ASN1_TYPE_X509REVCERTLIST, revoked)) : revoked;
        if (!t->revoked) {
            sequence_free(kTbsCertList, t);
            return nullptr;
        }
        t->has_revoked = 1;
    }
    // Extensions are filled after the revoked list. A failed fill frees the record with the
    // revoked list already in it, so an uncopied list passed in is freed too.
    if (!fill(t, {{KESTA_ASN1_TYPE_X509EXTENSIONS, offsetof(T, extensions), extensions, offsetof(T, has_extensions)}})) {
        sequence_free(kTbsCertList, t);
        return nullptr;
    }
    return out<kesta_x509tbscertlist>(t);
}

KESTA_EXPORT kesta_x509crl *kesta_x509crl_create(kesta_x509tbscertlist *tbs, kesta_asn1_bitstring *signature)
{
    if (!tbs) return nullptr;
    // As for certificates, the outer algorithm comes from the TBSCertList's signature member.
    return static_cast<kesta_x509crl *>(signed_create(kCrl, KESTA_ASN1_TYPE_X509CRL, KESTA_ASN1_TYPE_X509TBSCERTLIST,
                                                      tbs, reinterpret_cast<TbsCertList *>(tbs)->signature,
                                                      signature));
}

KESTA_EXPORT kesta_x509crl *kesta_x509crl_new(const unsigned char *bytes, int32_t length, kesta_err_ctx *ctx)
{
    // PEM input is tried under "X509 CRL" first, then "CRL".
    return static_cast<kesta_x509crl *>(
        read_input(bytes, length, KESTA_ASN1_TYPE_X509CRL, "X509 CRL", "CRL", kModule, ctx));
}

// Returns 1 only when the CRL carries a version.
KESTA_EXPORT int kesta_x509crl_hasversion(const kesta_x509crl *c) { return flag_of(crl_tbs(c), &TbsCertList::has_version); }

KESTA_EXPORT kesta_asn1_integer *kesta_x509crl_getversion(const kesta_x509crl *c)
{
    return optional_of(crl_tbs(c), &TbsCertList::version, &TbsCertList::has_version);
}

KESTA_EXPORT kesta_x509algoid *kesta_x509crl_getinnersignalgo(const kesta_x509crl *c)
{
    return out<kesta_x509algoid>(member_of(crl_tbs(c), &TbsCertList::signature));
}

KESTA_EXPORT kesta_x500name *kesta_x509crl_getissuer(const kesta_x509crl *c)
{
    return static_cast<kesta_x500name *>(member_of(crl_tbs(c), &TbsCertList::issuer));
}

KESTA_EXPORT kesta_asn1_time *kesta_x509crl_getthisupdate(const kesta_x509crl *c)
{
    return member_of(crl_tbs(c), &TbsCertList::this_update);
}

KESTA_EXPORT int kesta_x509crl_hasnextupdate(const kesta_x509crl *c)
{
    return flag_of(crl_tbs(c), &TbsCertList::has_next_update);
}

KESTA_EXPORT kesta_asn1_time *kesta_x509crl_getnextupdate(const kesta_x509crl *c)
{
    return optional_of(crl_tbs(c), &TbsCertList::next_update, &TbsCertList::has_next_update);
}

KESTA_EXPORT int kesta_x509crl_hasrevcerts(const kesta_x509crl *c) { return flag_of(crl_tbs(c), &TbsCertList::has_revoked); }

KESTA_EXPORT kesta_asn1_list *kesta_x509crl_getrevcerts(const kesta_x509crl *c)
{
    return optional_of(crl_tbs(c), &TbsCertList::revoked, &TbsCertList::has_revoked);
}

KESTA_EXPORT int kesta_x509crl_hasexts(const kesta_x509crl *c) { return flag_of(crl_tbs(c), &TbsCertList::has_extensions); }

KESTA_EXPORT kesta_asn1_list *kesta_x509crl_getexts(const kesta_x509crl *c)
{
    return optional_of(crl_tbs(c), &TbsCertList::extensions, &TbsCertList::has_extensions);
}

KESTA_EXPORT kesta_x509algoid *kesta_x509crl_getsignalgo(const kesta_x509crl *c)
{
    return static_cast<kesta_x509algoid *>(member_of(in<Signed>(c), &Signed::algorithm));
}

KESTA_EXPORT kesta_asn1_bitstring *kesta_x509crl_getsignvalue(const kesta_x509crl *c)
{
    return static_cast<kesta_asn1_bitstring *>(member_of(in<Signed>(c), &Signed::signature));
}

KESTA_EXPORT int kesta_x509crl_gettbsocts(kesta_x509crl *c, unsigned char *buffer, int32_t *length)
{
    // Same size-query rules as signed_gettbsocts.
    return signed_gettbsocts(c, KESTA_ASN1_TYPE_X509TBSCERTLIST, buffer, length);
}

KESTA_EXPORT const unsigned char *kesta_x509crl_encodedref(kesta_x509crl *c, int32_t *length)
{
    // Whole CRL octets in place, made and kept on the first call.
    return signed_encodedref(c, KESTA_ASN1_TYPE_X509CRL, length);
}

KESTA_EXPORT const unsigned char *kesta_x509crl_tbsref(kesta_x509crl *c, int32_t *length)
{
    return signed_tbsref(c, KESTA_ASN1_TYPE_X509TBSCERTLIST, length);
}

}  // extern "C"
