// Certificate checks of the handle interface: does a certificate chain up
// to a trust anchor of the trust environment at a given time, is it (or a
// CA certificate of its path) revoked by a stored or fetched CRL or by an
// OCSP responder, and what is its certification path.
#include "cert_internal.h"
#include "certpath_internal.h"
#include "trust_env.h"
#include "url_fetch.h"

#include <kesta/cert.h>
#include <kesta/device.h>
#include <kesta/platform.h>
#include <kesta/sqlite.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int32_t kSha1 = 0x2000;
constexpr int32_t kValidatorExpired = -9;
constexpr int32_t kValidatorCrlTime = -24;

struct StoreClose {
    void operator()(KESTA_PKI_CERT_STORE *s) const { kesta_cert_store_close(s); }
};
using Store = std::unique_ptr<KESTA_PKI_CERT_STORE, StoreClose>;
struct CertFree {
    void operator()(KESTA_PKI_CERT *c) const { kesta_cert_free(c); }
};
using Cert = std::unique_ptr<KESTA_PKI_CERT, CertFree>;
struct PathFree {
    void operator()(kesta_certpath *p) const { kesta_certpath_free(p); }
};
using Path = std::unique_ptr<kesta_certpath, PathFree>;
struct TimeFree {
    void operator()(kesta_time *t) const { kesta_time_free(t); }
};
using Time = std::unique_ptr<kesta_time, TimeFree>;
struct BuilderFree {
    void operator()(kesta_certpathbuider *b) const { kesta_certpathbuider_free(b); }
};
using Builder = std::unique_ptr<kesta_certpathbuider, BuilderFree>;
struct ValidatorFree {
    void operator()(kesta_certpathvalidator *v) const { kesta_certpathvalidator_free(v); }
};
using Validator = std::unique_ptr<kesta_certpathvalidator, ValidatorFree>;
struct CryptoFree {
    void operator()(void *p) const { KestaPKICryptoFreeMemory(p); }
};
using EnvText = std::unique_ptr<char, CryptoFree>;
struct UtilFree {
    void operator()(void *p) const { kesta_free(p); }
};
using Text = std::unique_ptr<char, UtilFree>;

// The verification time text; NULL is now.
kesta_time *parse_time(const char *text) { return text ? kesta::cert::parse_verify_time(text) : kesta_time_nowutctime(); }

// A memory store's certificates as new objects.
std::vector<Cert> store_certs(KESTA_PKI_CERT_STORE *store)
{
    std::vector<Cert> out;
    int32_t n = kesta_cert_store_getcertcount(store);
    for (int32_t i = 0; i < n; ++i) {
        Cert c(kesta_cert_store_getcert(store, i));
        if (!c) return {};
        out.push_back(std::move(c));
    }
    return out;
}

// A builder over the environment's trust anchors with its CA certificates added.
Builder make_builder()
{
    Store anchors(KestaPKICertGetTrustAnchor());
    if (!anchors) return nullptr;
    std::vector<Cert> copies = store_certs(anchors.get());
    if (copies.empty()) return nullptr;
    std::vector<KESTA_PKI_CERT *> array;
    for (Cert &c : copies) array.push_back(c.get());
    Builder builder(kesta_certpathbuider_new(array.data(), int32_t(array.size())));
    if (!builder) return nullptr;
    Store cas(KestaPKICertGetCACert());
    for (Cert &c : store_certs(cas.get())) kesta_certpathbuider_addcacert(builder.get(), c.get());
    return builder;
}

Path first_path(kesta_certpaths *paths)
{
    Path path;
    if (paths && kesta_certpaths_getcount(paths) > 0) path.reset(kesta_certpaths_get(paths, 0));
    kesta_certpaths_free(paths);
    return path;
}

// The environment's builder, kept until the environment changes: making it
// reads and indexes every trust anchor and CA certificate. One search at a
// time uses it; the paths it gives hold their own certificates.
struct TrustBuilder {
    std::mutex lock;
    uint64_t generation = 0;
    kesta_certpathbuider *builder = nullptr;
};

TrustBuilder &trust_builder()
{
    static TrustBuilder *kept = new TrustBuilder();  // lives as long as the process
    return *kept;
}

// The first path the environment's builder finds for a certificate, or
// for a CRL when crl is given.
Path environment_path(KESTA_PKI_CERT *cert, KESTA_PKI_CRL *crl = nullptr)
{
    TrustBuilder &t = trust_builder();
    std::lock_guard<std::mutex> held(t.lock);
    const uint64_t now = kesta::trust::generation();  // before the environment is read
    if (!t.builder || t.generation != now) {
        kesta_certpathbuider_free(t.builder);
        t.builder = make_builder().release();
        t.generation = now;
    }
    if (!t.builder) return nullptr;
    return first_path(crl ? kesta_certpathbuider_getcrlpath(t.builder, crl)
                          : kesta_certpathbuider_getcertpath(t.builder, cert));
}

Path build_path(KESTA_PKI_CERT *cert) { return environment_path(cert); }

// A trust anchor's own path holds no certificates.
bool is_anchor_path(kesta_certpath *path) { return path && kesta_certpath_getcount(path) == 0; }

// The issuer of path certificate i: certificate i+1, or the trust anchor.
Cert issuer_in_path(kesta_certpath *path, int32_t i)
{
    return Cert(i + 1 < kesta_certpath_getcount(path) ? kesta_certpath_getcert(path, i + 1)
                                                      : kesta_certpath_getta(path));
}

int32_t make_record(KESTA_PKI_REVOKED_CERT **revoked, int32_t reason, kesta_time *when)
{
    auto *record = static_cast<KESTA_PKI_REVOKED_CERT *>(KESTA_MALLOC(sizeof(KESTA_PKI_REVOKED_CERT)));
    if (!record) {
        kesta_time_free(when);
        return -3;
    }
    record->reason = reason;
    record->revocationTime = when;
    *revoked = record;
    return 1;
}

// The CRL check with bytes.
int32_t check_with_crl(const unsigned char *bytes, int32_t length, KESTA_PKI_CERT *cert, const kesta_time *time,
                       int32_t *status, KESTA_PKI_REVOKED_CERT **revoked)
{
    if (!cert) return -2;
    if (!bytes || length <= 0 || !status || !revoked) return -1;
    std::unique_ptr<KESTA_PKI_CRL, void (*)(KESTA_PKI_CRL *)> crl(kesta_crl_new(bytes, length, nullptr),
                                                                  kesta_crl_free);
    if (!crl) return 0;
    // The CRL's own path from the trust anchors.
    Path path = environment_path(nullptr, crl.get());
    if (!path) return 0;
    Validator validator(kesta_certpathvalidator_new());
    if (!validator || kesta_certpathvalidator_setchecktime(validator.get(), time) != 1) return 0;
    if (kesta_certpathvalidator_verifycrl(validator.get(), path.get(), crl.get()) != 1) {
        int32_t code = kesta_certpathvalidator_geterrorcode(validator.get());
        return code == kValidatorExpired ? -14 : code == kValidatorCrlTime ? -15 : 0;
    }
    kesta_time *when = nullptr;
    int32_t reason = -1;
    int32_t r = kesta_crl_verifycert(crl.get(), nullptr, cert, &when, &reason, nullptr);
    switch (r) {
    case KESTA_CRL_NOT_REVOKED:
        kesta_time_free(when);
        *status = KESTA_PKI_CERT_STATUS_GOOD;
        return 1;
    case KESTA_CRL_REVOKED:
        *status = KESTA_PKI_CERT_STATUS_REVOKED;
        return make_record(revoked, reason, when);
    case KESTA_CRL_NOT_REVOKED_PARTIAL:
        kesta_time_free(when);
        *status = KESTA_PKI_CERT_STATUS_UNKNOWN;
        return 1;
    default:
        kesta_time_free(when);
        return 0;
    }
}

std::string ca_name(KESTA_PKI_CERT *issuer)
{
    char *name = nullptr;
    if (KestaPKICertGetCertStringAttribute(issuer, KESTA_PKI_CERT_ATTR_ENTRY_NAME, &name) != 1 || !name) return {};
    std::string out = name;
    KestaPKICryptoFreeMemory(name);
    return out;
}

// The CRL check of one certificate with its issuer.
int32_t crl_check(KESTA_PKI_CERT *cert, KESTA_PKI_CERT *issuer, const kesta_time *time, bool download,
                  int32_t *status, KESTA_PKI_REVOKED_CERT **revoked)
{
    std::string name = ca_name(issuer);
    if (name.empty()) return 0;
    unsigned char *stored = nullptr;
    int32_t stored_length = 0;
    int32_t stored_result = KestaPKIEnvGetCRL(name.c_str(), &stored, &stored_length);
    int32_t stored_status = KESTA_PKI_CERT_STATUS_UNKNOWN;
    bool have_stored = stored_result == 1;
    if (have_stored) {
        stored_result = check_with_crl(stored, stored_length, cert, time, &stored_status, revoked);
        KestaPKICryptoFreeMemory(stored);
        if (stored_result == 1 && stored_status == KESTA_PKI_CERT_STATUS_REVOKED) {
            *status = stored_status;
            return 1;
        }
        if (stored_result == -14) stored_result = -15;
    }
    int32_t last_result = stored_result, last_status = stored_status;
    if (download) {
        EnvText env_url(KestaPKIEnvGetCRLURL(name.c_str()));
        Text own_url(env_url ? nullptr : kesta_pki_cert_getcrlurl(cert));
        const char *url = env_url ? env_url.get() : own_url.get();
        unsigned char *fetched = nullptr;
        int32_t fetched_length = 0;
        if (url && kesta_pki_fetchcrl(url, &fetched, &fetched_length) == 1) {
            int32_t fetched_status = KESTA_PKI_CERT_STATUS_UNKNOWN;
            last_result = check_with_crl(fetched, fetched_length, cert, time, &fetched_status, revoked);
            kesta_free(fetched);
            last_status = fetched_status;
            if (last_result == 1 && fetched_status == KESTA_PKI_CERT_STATUS_REVOKED) {
                *status = fetched_status;
                return 1;
            }
        } else if (!have_stored) {
            return stored_result == -15 ? -15 : 0;
        } else {
            last_result = stored_result;
            last_status = stored_status;
        }
    }
    bool stored_good = stored_result == 1 && stored_status == KESTA_PKI_CERT_STATUS_GOOD;
    if (last_result == 1) {
        *status = last_status == KESTA_PKI_CERT_STATUS_GOOD || stored_good ? KESTA_PKI_CERT_STATUS_GOOD
                                                                           : KESTA_PKI_CERT_STATUS_UNKNOWN;
        return 1;
    }
    if (stored_result == 1) {
        *status = stored_good ? KESTA_PKI_CERT_STATUS_GOOD : KESTA_PKI_CERT_STATUS_UNKNOWN;
        return 1;
    }
    return last_result == -15 || stored_result == -15 ? -15 : 0;
}

struct Responder {
    std::string url;
    int32_t hash = kSha1;
    int nonce = 1;
    Cert cert;
};

// The OCSP check of one certificate with its issuer.
int32_t ocsp_check(KESTA_PKI_CERT *cert, KESTA_PKI_CERT *issuer, int32_t *status, KESTA_PKI_REVOKED_CERT **revoked,
                   const char *responder_text, KESTA_PKI_CERT *responder_cert)
{
    if (!cert) return -2;
    if (!status || !revoked) return -1;
    Responder chosen;
    auto from_environment = [&chosen](const char *name, EnvText url) {
        chosen.hash = KestaPKIEnvGetOCSPHashAlgo(name);
        chosen.nonce = KestaPKIEnvIsOCSPUseNonce(name) > 0;
        chosen.cert.reset(KestaPKIEnvGetOCSPCert(name));
        if (url) chosen.url = url.get();
        return chosen.hash > 0;
    };
    if (responder_text) {
        if (EnvText url{KestaPKIEnvGetOCSPURL(responder_text)}) {
            if (!from_environment(responder_text, std::move(url))) return 0;
        } else {
            chosen.url = responder_text;
            if (responder_cert) chosen.cert.reset(kesta_cert_dup(responder_cert));
        }
    } else {
        std::string name = ca_name(issuer);
        EnvText entry(name.empty() ? nullptr : KestaPKIEnvGetDefaultOCSP(name.c_str()));
        if (!entry) return 0;
        EnvText url(KestaPKIEnvGetOCSPURL(entry.get()));
        if (url) {
            if (!from_environment(entry.get(), std::move(url))) return 0;
        } else {
            Text own(kesta_pki_cert_getocspurl(cert));
            if (!own) return 0;
            chosen.url = own.get();
            if (responder_cert) chosen.cert.reset(kesta_cert_dup(responder_cert));
        }
    }
    int32_t state = -1, reason = -1;
    kesta_time *when = nullptr;
    int r = kesta_ocsp_getcertstatus(chosen.url.c_str(), chosen.hash, chosen.nonce, issuer, cert, chosen.cert.get(),
                                     &state, &reason, &when);
    if (r != 1) return r == -15 ? -15 : 0;
    switch (state) {
    case KESTA_OCSP_STATUS_GOOD:
        *status = KESTA_PKI_CERT_STATUS_GOOD;
        return 1;
    case KESTA_OCSP_STATUS_REVOKED:
        *status = KESTA_PKI_CERT_STATUS_REVOKED;
        return make_record(revoked, reason, when);
    case KESTA_OCSP_STATUS_UNKNOWN:
        *status = KESTA_PKI_CERT_STATUS_UNKNOWN;
        return 1;
    default:
        kesta_time_free(when);
        return 0;
    }
}

// The revocation check of path certificate i by the methods of the flags.
int32_t check_path_cert(kesta_certpath *path, int32_t i, int32_t flags, const kesta_time *time, int32_t *status,
                        KESTA_PKI_REVOKED_CERT **revoked)
{
    bool ocsp = flags & KESTA_PKI_CERT_VERIFY_OCSP, crl = flags & KESTA_PKI_CERT_VERIFY_CRL;
    bool download = flags & KESTA_PKI_CERT_VERIFY_DOWNLOAD;
    if (!ocsp && !crl) return 0;
    Cert cert(kesta_certpath_getcert(path, i));
    Cert issuer = issuer_in_path(path, i);
    if (!cert || !issuer) return 0;
    int32_t crl_result = 0, crl_status = KESTA_PKI_CERT_STATUS_UNKNOWN;
    if (crl) {
        crl_result = crl_check(cert.get(), issuer.get(), time, download, &crl_status, revoked);
        // Without fetching, only the stored CRL speaks.
        if (!download || !ocsp) {
            if (crl_result == 1) *status = crl_status;
            return crl_result;
        }
        if (crl_result == 1 && crl_status == KESTA_PKI_CERT_STATUS_REVOKED) {
            *status = crl_status;
            return 1;
        }
        if (crl_result == -14) crl_result = -15;
    }
    int32_t ocsp_status = KESTA_PKI_CERT_STATUS_UNKNOWN;
    int32_t ocsp_result = ocsp_check(cert.get(), issuer.get(), &ocsp_status, revoked, nullptr, nullptr);
    if (!crl) {
        if (ocsp_result == 1) *status = ocsp_status;
        return ocsp_result;
    }
    bool crl_good = crl_result == 1 && crl_status == KESTA_PKI_CERT_STATUS_GOOD;
    if (ocsp_result == 1) {
        if (ocsp_status == KESTA_PKI_CERT_STATUS_UNKNOWN)
            *status = crl_good ? KESTA_PKI_CERT_STATUS_GOOD : KESTA_PKI_CERT_STATUS_UNKNOWN;
        else
            *status = ocsp_status;
        return 1;
    }
    if (ocsp_result == -14) ocsp_result = -15;
    if (crl_result == 1) {
        *status = crl_good ? KESTA_PKI_CERT_STATUS_GOOD : KESTA_PKI_CERT_STATUS_UNKNOWN;
        return 1;
    }
    return ocsp_result == -15 || crl_result == -15 ? -15 : 0;
}

int32_t check_path(kesta_certpath *path, int32_t flags, const kesta_time *time, int32_t *status,
                   KESTA_PKI_REVOKED_CERT **revoked)
{
    int32_t r = check_path_cert(path, 0, flags, time, status, revoked);
    if (r != 1 || *status != KESTA_PKI_CERT_STATUS_GOOD) return r;
    if (!(flags & KESTA_PKI_CERT_VERIFY_WHOLE_CHAIN)) return 1;
    for (int32_t i = 1; i < kesta_certpath_getcount(path); ++i) {
        int32_t ca_status = KESTA_PKI_CERT_STATUS_UNKNOWN;
        KESTA_PKI_REVOKED_CERT *ca_record = nullptr;
        r = check_path_cert(path, i, flags, time, &ca_status, &ca_record);
        if (r != 1) {
            KestaPKICertFreeRevokedCert(ca_record);
            return r;
        }
        if (ca_status == KESTA_PKI_CERT_STATUS_REVOKED) {
            *status = KESTA_PKI_CERT_STATUS_REVOKED;
            *revoked = ca_record;
            return 1;
        }
        KestaPKICertFreeRevokedCert(ca_record);
        if (ca_status != KESTA_PKI_CERT_STATUS_GOOD) {
            *status = KESTA_PKI_CERT_STATUS_CA_UNKNOWN;
            return 1;
        }
    }
    return 1;
}

// The first URI general name of a list, as a new text.
char *first_uri(kesta_cert_generalnames *names)
{
    for (int32_t i = 0; names && i < kesta_cert_generalnames_getitemcount(names); ++i) {
        kesta_cert_generalname *name = kesta_cert_generalnames_getitem(names, i);
        std::string uri;
        try {
            uri = kesta::cert::uri_of(name);
        } catch (const std::bad_alloc &) {
        }
        kesta_cert_generalname_free(name);
        if (!uri.empty()) return kesta_str_dup(uri.c_str());
    }
    return nullptr;
}

}  // namespace

namespace kesta::cert {

namespace {
bool leap(int32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
}  // namespace

kesta_time *parse_verify_time(const char *text)
{
    if (!text) return nullptr;
    size_t n = std::strlen(text);
    if (n < 15) return nullptr;
    for (size_t i = 0; i < 14; ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return nullptr;
    int32_t ms = 0;
    if (text[14] == 'Z') {
        if (n != 15) return nullptr;
    } else if (text[14] == '.') {
        size_t i = 15;
        for (; i < n && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
            if (i < 18) ms = ms * 10 + (text[i] - '0');
        if (i == 15 || i != n - 1 || text[i] != 'Z') return nullptr;
    } else {
        return nullptr;
    }
    auto field = [text](int at, int width) {
        int32_t v = 0;
        for (int i = 0; i < width; ++i) v = v * 10 + (text[at + i] - '0');
        return v;
    };
    int32_t year = field(0, 4), month = field(4, 2), day = field(6, 2);
    int32_t hour = field(8, 2), minute = field(10, 2), second = field(12, 2);
    // Every field within its range: month 13 or 31 April is no time.
    static const int32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1 ||
        day > kDays[month - 1] + (month == 2 && leap(year) ? 1 : 0) || hour > 23 || minute > 59 || second > 60)
        return nullptr;
    return kesta_time_newutctime(year, month, day, hour, minute, second, ms * 1000000);
}


int32_t path_to_array(kesta_certpath *path, KESTA_PKI_CERT ***certs, int32_t *count)
{
    int32_t n = kesta_certpath_getcount(path) + 1;
    if (n < 1) return 0;
    std::vector<KESTA_PKI_CERT *> order;
    try {
        order.reserve(size_t(n));
    } catch (const std::bad_alloc &) {
        return -3;
    }
    order.push_back(path->anchor);
    for (int32_t k = n - 2; k >= 0; --k) order.push_back(path->certs[size_t(k)]);
    return certs_to_array(order.data(), n, certs, count);
}

int32_t certs_to_array(KESTA_PKI_CERT *const *order, int32_t n, KESTA_PKI_CERT ***certs, int32_t *count)
{
    if (n < 1) return 0;
    auto **array = static_cast<KESTA_PKI_CERT **>(KestaPKICryptoAllocMemory(int32_t(sizeof(KESTA_PKI_CERT *)) * n));
    if (!array) return -3;
    for (int32_t k = 0; k < n; ++k) {
        array[k] = kesta_cert_dup(order[k]);
        if (!array[k]) {
            KestaPKICertFreeCertPath(array, k);
            return 0;
        }
    }
    *certs = array;
    *count = n;
    return 1;
}

void forget_trust_builder()
{
    TrustBuilder &t = trust_builder();
    std::lock_guard<std::mutex> held(t.lock);
    kesta_certpathbuider_free(t.builder);
    t.builder = nullptr;
}

}  // namespace kesta::cert

extern "C" {

KESTA_EXPORT char *kesta_pki_cert_getcrlurl(KESTA_PKI_CERT *cert)
{
    if (!cert) return nullptr;
    kesta_cert_ext *ext = kesta_cert_exts_find(cert->exts, "2.5.29.31");
    kesta_cert_crldps *points = ext ? kesta_cert_ext_tocrldp(ext) : nullptr;
    kesta_cert_ext_free(ext);
    char *out = nullptr;
    for (int32_t i = 0; points && !out && i < kesta_cert_crldps_getitemcount(points); ++i) {
        kesta_cert_distpoint *point = kesta_cert_crldps_getitem(points, i);
        kesta_cert_dpname *name = kesta_cert_distpoint_getdpname(point);
        if (kesta_cert_dpname_gettype(name) == 0) {
            kesta_cert_generalnames *full = kesta_cert_dpname_getfullname(name);
            out = first_uri(full);
            kesta_cert_generalnames_free(full);
            // The first full-name point decides.
            kesta_cert_dpname_free(name);
            kesta_cert_distpoint_free(point);
            break;
        }
        kesta_cert_dpname_free(name);
        kesta_cert_distpoint_free(point);
    }
    kesta_cert_crldps_free(points);
    return out;
}

KESTA_EXPORT char *kesta_pki_cert_getocspurl(KESTA_PKI_CERT *cert)
{
    if (!cert) return nullptr;
    try {
        const std::vector<std::string> urls = kesta::cert::access_locations(cert, "1.3.6.1.5.5.7.48.1");
        return urls.empty() ? nullptr : kesta_str_dup(urls.front().c_str());
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

KESTA_EXPORT int kesta_pki_fetchcrl(const char *url, unsigned char **bytes, int32_t *length)
{
    if (!url || !bytes || !length) return 0;
    *bytes = nullptr;
    *length = 0;
    using kesta::cert::UrlKind;
    const int64_t limit = kesta_url_getlimit(KESTA_URL_LIMIT_CRL);
    switch (kesta::cert::url_kind(url)) {
    case UrlKind::Web:
        // Without a length the buffer starts at 1 MiB and doubles.
        return kesta::cert::http_get(url, 0x100000, limit, bytes, length) ? 1 : 0;
    case UrlKind::Directory: {
        // The first CRL value of the entry.
        int ok = 0;
        kesta::cert::ldap_values(url, limit, {"certificateRevocationList", "certificateRevocationList;binary"},
                                 [&](size_t, const unsigned char *value, int32_t n) {
                                     *bytes = static_cast<unsigned char *>(KESTA_MALLOC(size_t(n)));
                                     if (!*bytes) return false;
                                     std::memcpy(*bytes, value, size_t(n));
                                     *length = n;
                                     ok = 1;
                                     return false;
                                 });
        return ok;
    }
    case UrlKind::Other:
        break;
    }
    return 0;
}

KESTA_EXPORT int32_t KestaPKICertVerifyCert(KESTA_PKI_CERT *cert, const char *time, int32_t flags, int32_t *status,
                                            KESTA_PKI_REVOKED_CERT **revoked)
{
    if (!cert) return -2;
    if (!status || !revoked) return -1;
    try {
        Path path = build_path(cert);
        if (is_anchor_path(path.get())) {
            *status = KESTA_PKI_CERT_STATUS_GOOD;
            return 1;
        }
        if ((flags & KESTA_PKI_CERT_VERIFY_REVOCATION) &&
            !(flags & (KESTA_PKI_CERT_VERIFY_OCSP | KESTA_PKI_CERT_VERIFY_CRL)))
            return -1;
        Time when(parse_time(time));
        if (!when) return -1;
        if (!path) return -12;
        Validator validator(kesta_certpathvalidator_new());
        if (!validator || kesta_certpathvalidator_setchecktime(validator.get(), when.get()) != 1) return 0;
        if (kesta_certpathvalidator_verify(validator.get(), path.get()) != 1)
            return kesta_certpathvalidator_geterrorcode(validator.get()) == kValidatorExpired ? -14 : -13;
        if (!(flags & KESTA_PKI_CERT_VERIFY_REVOCATION)) {
            *status = KESTA_PKI_CERT_STATUS_GOOD;
            return 1;
        }
        return check_path(path.get(), flags, when.get(), status, revoked);
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

KESTA_EXPORT int32_t KestaPKICertGetCertPath(KESTA_PKI_CERT *cert, KESTA_PKI_CERT ***certs, int32_t *count)
{
    if (!cert) return -2;
    if (!certs || !count) return -1;
    try {
        Path path = build_path(cert);
        return path ? kesta::cert::path_to_array(path.get(), certs, count) : 0;
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

KESTA_EXPORT int32_t KestaPKICertFreeCertPath(KESTA_PKI_CERT **certs, int32_t count)
{
    if (count < 0) return 0;
    if (!certs) return 1;
    for (int32_t i = 0; i < count; ++i) kesta_cert_free(certs[i]);
    KestaPKICryptoFreeMemory(certs);
    return 1;
}

KESTA_EXPORT int32_t KestaPKICertCRLVerifyCert(KESTA_PKI_CERT *cert, const unsigned char *crl, int32_t crlLength,
                                               const char *time, int32_t *status, KESTA_PKI_REVOKED_CERT **revoked)
{
    if (!cert) return -2;
    try {
        Time when(parse_time(time));
        if (!when) return -1;
        return check_with_crl(crl, crlLength, cert, when.get(), status, revoked);
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

KESTA_EXPORT int32_t KestaPKICertOCSPVerifyCert(KESTA_PKI_CERT *cert, const char *responder,
                                                KESTA_PKI_CERT *responderCert, int32_t *status,
                                                KESTA_PKI_REVOKED_CERT **revoked)
{
    if (!cert) return -2;
    if (!status || !revoked) return -1;
    try {
        // The issuer from the certificate's validated path.
        Path path = build_path(cert);
        if (!path) return 0;
        Validator validator(kesta_certpathvalidator_new());
        if (!validator || kesta_certpathvalidator_verify(validator.get(), path.get()) != 1) return 0;
        Cert issuer = issuer_in_path(path.get(), 0);
        if (!issuer) return 0;
        return ocsp_check(cert, issuer.get(), status, revoked, responder, responderCert);
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

KESTA_EXPORT char *KestaPKICertGetRevokedCertRevokedTime(const KESTA_PKI_REVOKED_CERT *revoked)
{
    if (!revoked || !revoked->revocationTime) return nullptr;
    const kesta_time *t = revoked->revocationTime;
    char text[64];
    int32_t ms = kesta_time_getns(t) / 1000000;
    if (ms == 0)
        std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", kesta_time_getyear(t), kesta_time_getmonth(t),
                      kesta_time_getday(t), kesta_time_gethour(t), kesta_time_getminute(t), kesta_time_getsecond(t));
    else
        std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d.%dZ", kesta_time_getyear(t),
                      kesta_time_getmonth(t), kesta_time_getday(t), kesta_time_gethour(t), kesta_time_getminute(t),
                      kesta_time_getsecond(t), ms);
    return KESTA_STRDUP(text);
}

KESTA_EXPORT int32_t KestaPKICertGetRevokedCertRevokedReason(const KESTA_PKI_REVOKED_CERT *revoked)
{
    return revoked ? revoked->reason : -1;
}

KESTA_EXPORT int32_t KestaPKICertFreeRevokedCert(KESTA_PKI_REVOKED_CERT *revoked)
{
    if (revoked) {
        kesta_time_free(revoked->revocationTime);
        kesta_free(revoked);
    }
    return 1;
}

}  // extern "C"
