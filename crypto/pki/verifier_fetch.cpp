// The network side of the verification object: issuers named by caIssuers
// locations, OCSP answers from id-ad-ocsp locations and CRLs from CRL
// distribution points, all handed to the object through its public Add
// functions. Every failure is silent: a location that gives nothing is
// skipped. Each transfer first takes one of the verification's fetches, so
// issuers that keep naming new issuers, or slow servers, end the fetching
// rather than the verification.
#include "cert_internal.h"
#include "cert_verifier.h"
#include "url_fetch.h"

#include <kesta/msg.h>
#include <kesta/platform.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

using kesta::cert::access_locations;
using kesta::cert::UrlKind;
using kesta::cert::uri_of;

constexpr const char *kCaIssuers = "1.3.6.1.5.5.7.48.2";
constexpr const char *kOcspMethod = "1.3.6.1.5.5.7.48.1";
constexpr const char *kCrlDistributionPoints = "2.5.29.31";
constexpr const char *kFreshestCrl = "2.5.29.46";
constexpr int32_t kSha1 = 0x2000;
constexpr int32_t kFullName = 0;
// Bodies announced without a length are read into a buffer of this size
// that doubles when full.
constexpr int32_t kInitialBuffer = 8192;

using kesta::cert::Owned;
void free_body(unsigned char *p) { kesta_free(p); }
void free_text(char *p) { kesta_free(p); }
using Body = Owned<unsigned char, free_body>;
using Text = Owned<char, free_text>;
using Cert = Owned<KESTA_PKI_CERT, kesta_cert_free>;
using Ext = Owned<kesta_cert_ext, kesta_cert_ext_free>;
using Name = Owned<kesta_cert_generalname, kesta_cert_generalname_free>;
using Names = Owned<kesta_cert_generalnames, kesta_cert_generalnames_free>;
using Points = Owned<kesta_cert_crldps, kesta_cert_crldps_free>;
using Point = Owned<kesta_cert_distpoint, kesta_cert_distpoint_free>;
using DpName = Owned<kesta_cert_dpname, kesta_cert_dpname_free>;
using Path = Owned<kesta_certpath, kesta_certpath_free>;
using Request = Owned<KESTA_OCSP_REQ, kesta_ocspreq_free>;
using Response = Owned<KESTA_OCSP_RESP, kesta_ocspresp_free>;
using CertId = Owned<KESTA_OCSP_CERTID, kesta_ocsp_certid_destory>;
using Blob = Owned<kesta_data_blob, kesta_data_blob_free>;

// One more transfer of this verification, or none when its fetches or its
// time are used up.
bool may_fetch(KESTA_PKI_CERT_VERIFIER *verifier) { return kesta_pki_verifier_takefetch(verifier) == 1; }

// The object keeps its own copy; ours goes.
void offer_ca(KESTA_PKI_CERT_VERIFIER *verifier, Cert cert)
{
    if (cert) KestaPKICertVerifyAddCACert(verifier, cert.get());
}

// Whether the next certificate of one answer, which has given `taken` so
// far, may still be offered (counting it against the verification).
bool may_offer(KESTA_PKI_CERT_VERIFIER *verifier, int32_t taken)
{
    return taken < KESTA_PKI_VERIFIER_MAX_ANSWER_CERTS && kesta_pki_verifier_takefetchedcert(verifier) == 1;
}

void issuers_from_web(KESTA_PKI_CERT_VERIFIER *verifier, const std::string &url)
{
    unsigned char *bytes = nullptr;
    int32_t length = 0;
    char *type = nullptr;
    if (!kesta::cert::http_get(url.c_str(), kInitialBuffer, kesta_url_getlimit(KESTA_URL_LIMIT_RESPONSE), &bytes,
                               &length, &type))
        return;
    Body body(bytes);
    Text content_type(type);
    // Only the bare media type marks a bundle; with parameters the body is
    // read as one certificate.
    if (content_type && std::strcmp(content_type.get(), "application/pkcs7-mime") == 0) {
        KESTA_PKI_CERT **certs = nullptr;
        int32_t count = 0;
        if (KestaPKIMsgSignedDataGetCert(body.get(), length, &certs, &count) != 1) return;
        for (int32_t i = 0; i < count; ++i) {
            Cert cert(certs[i]);
            if (may_offer(verifier, i)) offer_ca(verifier, std::move(cert));
        }
        KestaPKICryptoFreeMemory(certs);
        return;
    }
    if (may_offer(verifier, 0)) offer_ca(verifier, Cert(KestaPKICertNewCert(body.get(), length)));
}

void issuers_from_directory(KESTA_PKI_CERT_VERIFIER *verifier, const std::string &url)
{
    // Names 0 and 1 hold certificates, 2 and 3 certificate pairs.
    int32_t taken = 0;
    kesta::cert::ldap_values(
        url.c_str(), kesta_url_getlimit(KESTA_URL_LIMIT_RESPONSE),
        {"cACertificate;binary", "cACertificate", "crossCertificatePair;binary", "crossCertificatePair"},
        [&](size_t name, const unsigned char *value, int32_t length) {
            if (name < 2) {
                if (!may_offer(verifier, taken++)) return false;
                offer_ca(verifier, Cert(kesta_cert_new(value, length, nullptr)));
                return true;
            }
            void *decoded = nullptr;
            int32_t used = kesta_asn1_mem_decode(value, length, KESTA_ASN1_TYPE_X509CERTPAIR, &decoded);
            auto *pair = static_cast<kesta_x509certpair *>(decoded);
            if (pair && used == length) {
                for (kesta_x509pubkeycert *one :
                     {kesta_x509certpair_getissuedtothisca(pair), kesta_x509certpair_getissuedbythisca(pair)})
                    if (one && may_offer(verifier, taken++)) offer_ca(verifier, Cert(kesta_cert_newfromasn1(one)));
            }
            kesta_asn1_value_free(KESTA_ASN1_TYPE_X509CERTPAIR, decoded);
            return true;
        });
}

// A hexadecimal digit of either case, or -1.
int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The OCSP request carried by a location in the GET form: the part after
// the last "/" is the Base64 of the DER request with "%" escapes.
Request request_in_location(const std::string &url)
{
    size_t slash = url.rfind('/');
    std::string part = slash == std::string::npos ? std::string() : url.substr(slash + 1);
    if (part.empty()) return nullptr;
    std::string text;
    text.reserve(part.size());
    for (size_t i = 0; i < part.size(); ++i) {
        if (part[i] != '%') {
            text += part[i];
            continue;
        }
        int high = i + 1 < part.size() ? hex_value(part[i + 1]) : -1;
        int low = i + 2 < part.size() ? hex_value(part[i + 2]) : -1;
        if (high < 0 || low < 0) return nullptr;
        text += char(high * 16 + low);
        i += 2;
    }
    unsigned char *der = nullptr;
    int32_t length = 0;
    if (kesta_base64decode(KESTA_BASE64_LINES, text.data(), int32_t(text.size()), &der, &length) != 1) return nullptr;
    Body owned(der);
    return Request(kesta_ocspreq_decode(owned.get(), length));
}

// Whether both nonces are present and differ; a missing one on either
// side does not count against the answer.
bool nonce_mismatch(const KESTA_OCSP_REQ *request, const KESTA_OCSP_RESP *response)
{
    if (kesta_ocspreq_hasnonce(request) != 1 || kesta_ocspresp_hasnonce(response) != 1) return false;
    Blob sent(kesta_ocspreq_getnonce(request));
    Blob echoed(kesta_ocspresp_getnonce(response));
    return !sent || !echoed || sent->length != echoed->length ||
           (sent->length > 0 && std::memcmp(sent->data, echoed->data, size_t(sent->length)) != 0);
}

// Asks one location about cert, issued by issuer.
void ocsp_from(KESTA_PKI_CERT_VERIFIER *verifier, const std::string &url, KESTA_PKI_CERT *issuer,
               KESTA_PKI_CERT *cert)
{
    if (kesta::cert::url_kind(url.c_str()) != UrlKind::Web) return;
    unsigned char *bytes = nullptr;
    int32_t length = 0;
    // A ready request for this very certificate is fetched as it stands.
    Request request = request_in_location(url);
    if (request && kesta_ocspreq_getcertcount(request.get()) == 1) {
        CertId id(kesta_ocspreq_getcertid(request.get(), 0));
        if (kesta_ocsp_certid_match(id.get(), issuer, cert) != 1) request.reset();
    } else {
        request.reset();
    }
    if (request) {
        if (!may_fetch(verifier) || !kesta::cert::http_get(url.c_str(), kInitialBuffer,
                                                           kesta_url_getlimit(KESTA_URL_LIMIT_RESPONSE), &bytes,
                                                           &length))
            return;
    } else {
        request.reset(kesta_ocspreq_new());
        CertId id(kesta_ocsp_certid_create(kSha1, issuer, cert));
        if (!request || !id || kesta_ocspreq_addcert(request.get(), id.get()) != 1 ||
            kesta_ocspreq_addnonce(request.get()) != 1)
            return;
        Blob encoded(kesta_ocspreq_encode(request.get()));
        if (!encoded || !may_fetch(verifier) ||
            kesta_ocsp_httppost(url.c_str(), encoded.get(), "application/ocsp-request", &bytes, &length) != 1)
            return;
    }
    Body body(bytes);
    Response response(kesta_ocspresp_decode(body.get(), length));
    if (!response || kesta_ocspresp_getstatus(response.get()) != 0 || nonce_mismatch(request.get(), response.get()))
        return;
    KestaPKICertVerifyAddOCSP(verifier, nullptr, body.get(), length);
}

// Whether the URI gave a CRL the object took.
bool crl_from(KESTA_PKI_CERT_VERIFIER *verifier, const std::string &url)
{
    const int64_t limit = kesta_url_getlimit(KESTA_URL_LIMIT_CRL);
    switch (kesta::cert::url_kind(url.c_str())) {
    case UrlKind::Web: {
        unsigned char *bytes = nullptr;
        int32_t length = 0;
        if (!may_fetch(verifier) || !kesta::cert::http_get(url.c_str(), kInitialBuffer, limit, &bytes, &length))
            return false;
        Body body(bytes);
        return KestaPKICertVerifyAddCRL(verifier, body.get(), length) == 1;
    }
    case UrlKind::Directory: {
        if (!may_fetch(verifier)) return false;
        // The last CRL value of the entry decides.
        int32_t last = 0;
        kesta::cert::ldap_values(url.c_str(), limit,
                                 {"certificateRevocationList;binary", "certificateRevocationList",
                                  "authorityRevocationList;binary", "authorityRevocationList"},
                                 [&](size_t, const unsigned char *value, int32_t length) {
                                     last = KestaPKICertVerifyAddCRL(verifier, value, length);
                                     return true;
                                 });
        return last == 1;
    }
    case UrlKind::Other:
        break;
    }
    return false;
}

// The full-name distribution points of one extension, each until one of
// its URIs yields a CRL. False when the extension is absent or unreadable.
bool crls_of_points(KESTA_PKI_CERT_VERIFIER *verifier, const KESTA_PKI_CERT *cert, const char *oid)
{
    Ext ext(kesta_cert_exts_find(cert->exts, oid));
    Points points(ext ? kesta_cert_ext_tocrldp(ext.get()) : nullptr);
    if (!points) return false;
    for (int32_t i = 0; i < kesta_cert_crldps_getitemcount(points.get()); ++i) {
        Point point(kesta_cert_crldps_getitem(points.get(), i));
        DpName name(point ? kesta_cert_distpoint_getdpname(point.get()) : nullptr);
        if (!name || kesta_cert_dpname_gettype(name.get()) != kFullName) continue;
        Names full(kesta_cert_dpname_getfullname(name.get()));
        for (int32_t j = 0; full && j < kesta_cert_generalnames_getitemcount(full.get()); ++j) {
            Name general(kesta_cert_generalnames_getitem(full.get(), j));
            std::string uri = general ? uri_of(general.get()) : std::string();
            if (!uri.empty() && crl_from(verifier, uri)) break;
        }
    }
    return true;
}

}  // namespace

void kesta_pki_verifier_fetchissuers(KESTA_PKI_CERT *cert, KESTA_PKI_CERT_VERIFIER *verifier)
{
    if (!cert || !verifier) return;
    try {
        for (const std::string &url : access_locations(cert, kCaIssuers)) {
            UrlKind kind = kesta::cert::url_kind(url.c_str());
            if (kind == UrlKind::Other || !may_fetch(verifier)) continue;
            if (kind == UrlKind::Web)
                issuers_from_web(verifier, url);
            else
                issuers_from_directory(verifier, url);
        }
    } catch (const std::bad_alloc &) {
    }
}

void kesta_pki_verifier_fetchocsp(KESTA_PKI_CERT *cert, KESTA_PKI_CERT_VERIFIER *verifier, kesta_certpaths *paths)
{
    if (!cert || !verifier || kesta_certpaths_getcount(paths) < 1) return;
    try {
        for (const std::string &url : access_locations(cert, kOcspMethod)) {
            for (int32_t p = 0; p < kesta_certpaths_getcount(paths); ++p) {
                Path path(kesta_certpaths_get(paths, p));
                const int32_t n = kesta_certpath_getcount(path.get());
                for (int32_t i = 0; i < n; ++i) {
                    Cert held(kesta_certpath_getcert(path.get(), i));
                    if (!held || kesta_cert_cmp(held.get(), cert) != 0) continue;
                    Cert issuer(i + 1 < n ? kesta_certpath_getcert(path.get(), i + 1)
                                          : kesta_certpath_getta(path.get()));
                    if (issuer) ocsp_from(verifier, url, issuer.get(), cert);
                    break;
                }
            }
        }
    } catch (const std::bad_alloc &) {
    }
}

void kesta_pki_verifier_fetchcrls(KESTA_PKI_CERT *cert, KESTA_PKI_CERT_VERIFIER *verifier)
{
    if (!cert || !verifier) return;
    try {
        // Without distribution points the freshest-CRL points are not looked at either.
        if (crls_of_points(verifier, cert, kCrlDistributionPoints)) crls_of_points(verifier, cert, kFreshestCrl);
    } catch (const std::bad_alloc &) {
    }
}

void kesta_pki_verifier_fetchrevocation(KESTA_PKI_CERT *cert, KESTA_PKI_CERT_VERIFIER *verifier,
                                        kesta_certpaths *paths)
{
    if (!cert || !verifier) return;
    kesta_pki_verifier_fetchocsp(cert, verifier, paths);
    kesta_pki_verifier_fetchcrls(cert, verifier);
    if (!(kesta_pki_verifier_getoptions(verifier) & KESTA_PKI_VERIFIER_WHOLE_CHAIN)) return;
    for (int32_t i = 0; i < kesta_pki_verifier_getcacount(verifier); ++i) {
        KESTA_PKI_CERT *ca = kesta_pki_verifier_getcacert(verifier, i);
        if (!ca) break;
        kesta_pki_verifier_fetchocsp(ca, verifier, paths);
        kesta_pki_verifier_fetchcrls(ca, verifier);
    }
}
