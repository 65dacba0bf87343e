// ESS signing-certificate attributes (RFC 2634, RFC 5035): IssuerSerial,
// ESSCertID, ESSCertIDv2, SigningCertificate and SigningCertificateV2 with
// their SEQUENCE OF types. Hashing and comparing certificates is the
// caller's; these types only carry the results.
#include "records.h"

namespace {

const char kModule[] = "KESTA_ASN1_ESS";

constexpr char kSha256[] = "2.16.840.1.101.3.4.2.1";

}  // namespace

using namespace kesta::asn1;

struct kesta_ess_issuerserial {
    kesta_asn1_list *issuer;
    kesta_asn1_integer *serial;
};

struct kesta_ess_certid {
    kesta_asn1_octetstring *hash;
    kesta_ess_issuerserial *issuer_serial;
};

struct kesta_ess_certidv2 {
    kesta_x509algoid *algorithm;
    kesta_asn1_octetstring *hash;
    kesta_ess_issuerserial *issuer_serial;
};

// SigningCertificate and SigningCertificateV2 share this record; only the
// element type of certs differs.
struct kesta_ess_signingcertificate {
    kesta_asn1_list *certs;
    kesta_asn1_list *policies;
};

namespace {

// The DEFAULT hash algorithm of ESSCertIDv2: SHA-256. Any SHA-256
// identifier counts as the default, whatever its parameters.
void *make_sha256()
{
    kesta_asn1_oid *oid = kesta_asn1_oid_new(kSha256);
    if (!oid) return nullptr;
    kesta_x509algoid *a = kesta_x509algoid_new_without_param(oid);
    kesta_asn1_value_free(KESTA_ASN1_TYPE_OID, oid);
    return a;
}

bool is_sha256(void *value)
{
    const char *text = kesta_asn1_oid_getstring(kesta_x509algoid_getalgo(static_cast<kesta_x509algoid *>(value)));
    return text && std::strcmp(text, kSha256) == 0;
}

constexpr MemberHooks kSha256Default{nullptr, nullptr, nullptr, nullptr, make_sha256, is_sha256, nullptr};

using IssuerSerial = kesta_ess_issuerserial;
constexpr Member kIssuerSerialMembers[] = {
    member(KESTA_ASN1_TYPE_X509GENERALNAMES, offsetof(IssuerSerial, issuer)),
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(IssuerSerial, serial)),
};
constexpr Sequence kIssuerSerial = sequence(kModule, kIssuerSerialMembers, sizeof(IssuerSerial));

using CertID = kesta_ess_certid;
constexpr Member kCertIdMembers[] = {
    member(KESTA_ASN1_TYPE_OCTETSTRING, offsetof(CertID, hash)),
    member(KESTA_ASN1_TYPE_ESS_ISSUERSERIAL, offsetof(CertID, issuer_serial)).optional(),
};
constexpr Sequence kCertId = sequence(kModule, kCertIdMembers, sizeof(CertID));

using CertIDv2 = kesta_ess_certidv2;
constexpr Member kCertIdV2Members[] = {
    member(KESTA_ASN1_TYPE_X509ALGOID, offsetof(CertIDv2, algorithm)).default_value(0).with_hooks(&kSha256Default),
    member(KESTA_ASN1_TYPE_OCTETSTRING, offsetof(CertIDv2, hash)),
    member(KESTA_ASN1_TYPE_ESS_ISSUERSERIAL, offsetof(CertIDv2, issuer_serial)).optional(),
};
constexpr Sequence kCertIdV2 = sequence(kModule, kCertIdV2Members, sizeof(CertIDv2));

constexpr ListType kCertIds{kModule, KESTA_ASN1_TYPE_ESS_CERTID};
constexpr ListType kCertIdV2s{kModule, KESTA_ASN1_TYPE_ESS_CERTIDV2};

using SigningCertificate = kesta_ess_signingcertificate;
constexpr Member kSigningCertificateMembers[] = {
    member(KESTA_ASN1_TYPE_ESS_CERTIDS, offsetof(SigningCertificate, certs)),
    member(KESTA_ASN1_TYPE_ESS_POLICIES, offsetof(SigningCertificate, policies)).optional(),
};
constexpr Sequence kSigningCertificate =
    sequence(kModule, kSigningCertificateMembers, sizeof(SigningCertificate));

constexpr Member kSigningCertificateV2Members[] = {
    member(KESTA_ASN1_TYPE_ESS_CERTIDV2S, offsetof(SigningCertificate, certs)),
    member(KESTA_ASN1_TYPE_ESS_POLICIES, offsetof(SigningCertificate, policies)).optional(),
};
constexpr Sequence kSigningCertificateV2 =
    sequence(kModule, kSigningCertificateV2Members, sizeof(SigningCertificate));

kesta_ess_signingcertificate *signing_certificate_new(const Sequence &s, int32_t certs_type, kesta_asn1_list *certs,
                                                      kesta_asn1_list *policies)
{
    if (!certs) return nullptr;
    return build<SigningCertificate>(
        s, {{certs_type, offsetof(SigningCertificate, certs), certs},
            {KESTA_ASN1_TYPE_ESS_POLICIES, offsetof(SigningCertificate, policies), policies}});
}

}  // namespace

KESTA_ASN1_DEFINE_OPS(ESS_ISSUERSERIAL) = sequence_ops<kIssuerSerial>();
KESTA_ASN1_DEFINE_OPS(ESS_CERTID) = sequence_ops<kCertId>();
KESTA_ASN1_DEFINE_OPS(ESS_CERTIDV2) = sequence_ops<kCertIdV2>();
KESTA_ASN1_DEFINE_OPS(ESS_CERTIDS) = list_type_ops<kCertIds>();
KESTA_ASN1_DEFINE_OPS(ESS_CERTIDV2S) = list_type_ops<kCertIdV2s>();
KESTA_ASN1_DEFINE_OPS(ESS_SIGNINGCERTIFICATE) = sequence_ops<kSigningCertificate>();
KESTA_ASN1_DEFINE_OPS(ESS_SIGNINGCERTIFICATEV2) = sequence_ops<kSigningCertificateV2>();

extern "C" {

KESTA_EXPORT kesta_ess_issuerserial *kesta_ess_issuerserial_new(kesta_asn1_list *issuer, kesta_asn1_integer *serial)
{
    if (!issuer || !serial) return nullptr;
    return build<IssuerSerial>(kIssuerSerial,
                               {{KESTA_ASN1_TYPE_X509GENERALNAMES, offsetof(IssuerSerial, issuer), issuer},
                                {KESTA_ASN1_TYPE_INTEGER, offsetof(IssuerSerial, serial), serial}});
}

KESTA_EXPORT kesta_ess_certid *kesta_ess_certid_new(kesta_asn1_octetstring *hash,
                                                    kesta_ess_issuerserial *issuer_serial)
{
    if (!hash) return nullptr;
    return build<CertID>(kCertId,
                         {{KESTA_ASN1_TYPE_OCTETSTRING, offsetof(CertID, hash), hash},
                          {KESTA_ASN1_TYPE_ESS_ISSUERSERIAL, offsetof(CertID, issuer_serial), issuer_serial}});
}

KESTA_EXPORT kesta_ess_certidv2 *kesta_ess_certidv2_new(kesta_x509algoid *algorithm, kesta_asn1_octetstring *hash,
                                                        kesta_ess_issuerserial *issuer_serial)
{
    if (!hash) return nullptr;
    return build_with<CertIDv2>(
        kCertIdV2,
        {{KESTA_ASN1_TYPE_X509ALGOID, offsetof(CertIDv2, algorithm), algorithm},
         {KESTA_ASN1_TYPE_OCTETSTRING, offsetof(CertIDv2, hash), hash},
         {KESTA_ASN1_TYPE_ESS_ISSUERSERIAL, offsetof(CertIDv2, issuer_serial), issuer_serial}},
        [](CertIDv2 *r) { return r->algorithm || (r->algorithm = static_cast<kesta_x509algoid *>(make_sha256())); });
}

KESTA_EXPORT kesta_ess_signingcertificate *kesta_ess_signingcertificate_new(kesta_asn1_list *certs,
                                                                            kesta_asn1_list *policies)
{
    return signing_certificate_new(kSigningCertificate, KESTA_ASN1_TYPE_ESS_CERTIDS, certs, policies);
}

KESTA_EXPORT kesta_ess_signingcertificate *kesta_ess_signingcertificatev2_new(kesta_asn1_list *certs,
                                                                              kesta_asn1_list *policies)
{
    return signing_certificate_new(kSigningCertificateV2, KESTA_ASN1_TYPE_ESS_CERTIDV2S, certs, policies);
}

}  // extern "C"

KESTA_ASN1_GETTER(kesta_ess_issuerserial_getissuer, kesta_ess_issuerserial, issuer)
KESTA_ASN1_GETTER(kesta_ess_issuerserial_getsn, kesta_ess_issuerserial, serial)
KESTA_ASN1_GETTER(kesta_ess_certid_getcerthash, kesta_ess_certid, hash)
KESTA_ASN1_GETTER(kesta_ess_certid_getissuersn, kesta_ess_certid, issuer_serial)
KESTA_ASN1_GETTER(kesta_ess_certidv2_getcerthashalgo, kesta_ess_certidv2, algorithm)
KESTA_ASN1_GETTER(kesta_ess_certidv2_getcerthash, kesta_ess_certidv2, hash)
KESTA_ASN1_GETTER(kesta_ess_certidv2_getissuersn, kesta_ess_certidv2, issuer_serial)
KESTA_ASN1_GETTER(kesta_ess_signingcertificate_getcerts, kesta_ess_signingcertificate, certs)
KESTA_ASN1_GETTER(kesta_ess_signingcertificate_getpolicies, kesta_ess_signingcertificate, policies)
