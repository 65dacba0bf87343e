// The verification object: a certificate validator the application fills
// with trust anchors, CA certificates, CRLs, OCSP answers and settings. A
// verification builds every path from the anchors to the certificate,
// validates them and, when asked, decides the revocation status from the
// CRLs and OCSP answers held, merging evidence from several sources.
#include "cert_verifier.h"

#include "cert_internal.h"
#include "certpath_internal.h"
#include "path_validator.h"

#include <kesta/crypto.h>
#include <kesta/device.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using kesta::cert::Owned;

using Cert = Owned<KESTA_PKI_CERT, kesta_cert_free>;
using Crl = Owned<KESTA_PKI_CRL, kesta_crl_free>;
using Path = Owned<kesta_certpath, kesta_certpath_free>;
using Paths = Owned<kesta_certpaths, kesta_certpaths_free>;
using Builder = Owned<kesta_certpathbuider, kesta_certpathbuider_free>;
using Validator = Owned<kesta_certpathvalidator, kesta_certpathvalidator_free>;
using Response = Owned<KESTA_OCSP_RESP, kesta_ocspresp_free>;
using Time = Owned<kesta_time, kesta_time_free>;
using Blob = Owned<kesta_data_blob, kesta_data_blob_free>;
using Json = Owned<kesta_json, kesta_json_free>;
using PolicySet = Owned<kesta_policyset, kesta_policyset_free>;
void free_record(KESTA_PKI_REVOKED_CERT *r) { KestaPKICertFreeRevokedCert(r); }
using Record = Owned<KESTA_PKI_REVOKED_CERT, free_record>;

constexpr int32_t kValidatorExpired = -9;
constexpr int32_t kReasonHold = 6;
constexpr const char *kOcspNoCheck = "1.3.6.1.5.5.7.48.1.5";

// Revocation checks nest through CRL signers and delegated responders. A
// certificate met again while its own check runs gives no information, and
// so does a check deeper than this or beyond the number of checks one
// verification may run: a hostile set of CRLs cannot make one verification
// loop or grow without end.
constexpr size_t kMaxCheckDepth = 8;
constexpr int32_t kMaxChecks = 4096;

// Key-usage bits (bit i of the BIT STRING is 1 << i).
constexpr int32_t kUsageEncryption = 1 << 2 | 1 << 3;
constexpr int32_t kUsageSignature = 1 << 0 | 1 << 1 | 1 << 5 | 1 << 6;
constexpr int32_t kUsageAgreement = 1 << 4;
constexpr int32_t kUsageCa = 1 << 5 | 1 << 6;

// What identifies a held or remembered certificate or CRL: the SHA-256 of
// its DER (equal DER is what kesta_cert_cmp calls equal), 32 bytes instead
// of a copy of every encoding.
using Identity = std::array<unsigned char, 32>;

Identity identity_of(const unsigned char *der, int32_t length)
{
    Identity id{};
    int32_t n = int32_t(id.size());
    if (!der || kesta_crypto_sha256(der, length, id.data(), &n) != 1) throw std::bad_alloc();
    return id;
}

// A certificate's identity, read from the octets it keeps without a copy.
Identity identity_of(KESTA_PKI_CERT *cert)
{
    int32_t length = 0;
    const unsigned char *der = cert ? kesta_x509pubkeycert_encodedref(cert->asn1, &length) : nullptr;
    return identity_of(der, length);
}

// A set of identities kept sorted in one array: 32 bytes a member where a
// tree node takes 72, found by binary search.
class Identities {
public:
    bool has(const Identity &id) const { return std::binary_search(ids_.begin(), ids_.end(), id); }
    // Adds id; true when it was not there. bad_alloc leaves the set as it was.
    bool insert(const Identity &id)
    {
        auto at = std::lower_bound(ids_.begin(), ids_.end(), id);
        if (at != ids_.end() && *at == id) return false;
        ids_.insert(at, id);
        return true;
    }
    void erase(const Identity &id)
    {
        auto at = std::lower_bound(ids_.begin(), ids_.end(), id);
        if (at != ids_.end() && *at == id) ids_.erase(at);
    }

private:
    std::vector<Identity> ids_;
};

// Certificates held in order, with their identities, so that a large list
// answers "is it held?" without encoding every member again.
struct CertList {
    std::vector<Cert> items;
    Identities identities;

    size_t size() const { return items.size(); }
    bool empty() const { return items.empty(); }
    KESTA_PKI_CERT *operator[](size_t i) const { return items[i].get(); }
    bool has(const Identity &der) const { return identities.has(der); }
    // The member that is a copy of cert (copies share the decoded value), or NULL.
    KESTA_PKI_CERT *holding(const KESTA_PKI_CERT *cert) const
    {
        for (const Cert &c : items)
            if (c->asn1 == cert->asn1) return c.get();
        return nullptr;
    }
    // Appends a copy; false when memory runs out (nothing changes).
    bool add(KESTA_PKI_CERT *cert, const Identity &der)
    {
        Cert copy(kesta_cert_dup(cert));
        if (!copy) return false;
        const bool inserted = identities.insert(der);
        try {
            items.push_back(std::move(copy));
        } catch (const std::bad_alloc &) {
            if (inserted) identities.erase(der);
            return false;
        }
        return true;
    }
};

struct CrlEntry {
    Crl crl;
    Identity id;                     // the CertificateList's, for the duplicate test
    std::vector<Path> signer_paths;  // the signer's paths that validated it
};

struct OcspEntry {
    Response response;
    Cert responder;  // given with the answer, or none
    // How many anchors and CA certificates were handed to the answer as
    // signer candidates: the lists only grow, so each is added once.
    size_t anchors_given = 0, cas_given = 0;
};

Record make_record(int32_t reason, kesta_time *when)
{
    auto *r = static_cast<KESTA_PKI_REVOKED_CERT *>(KESTA_MALLOC(sizeof(KESTA_PKI_REVOKED_CERT)));
    if (!r) {
        kesta_time_free(when);
        return nullptr;
    }
    r->reason = reason;
    r->revocationTime = when;
    return Record(r);
}

bool is_hold(const Record &r) { return r && r->reason == kReasonHold; }

// Later (or earlier) of two times, NULL counting as unknown.
bool later(const kesta_time *a, const kesta_time *b) { return a && b && kesta_time_cmp(a, b) > 0; }
bool earlier(const kesta_time *a, const kesta_time *b) { return a && b && kesta_time_cmp(a, b) < 0; }

// Evidence about one certificate and its merge. States: 1 no information,
// 2 inconclusive, 3 good, 4 revoked (with a record).
enum State { kNone = 1, kInconclusive = 2, kGood = 3, kRevoked = 4 };

struct Evidence {
    int state = kNone;
    Time time;
    Record record;
    int32_t mask = 0;
    bool final = false;  // revoked for a reason other than certificateHold

    void good(Time u)
    {
        if (final) return;
        if (state == kRevoked) {
            if (is_hold(record) && later(u.get(), time.get())) {
                state = kGood;
                time = std::move(u);
                record.reset();
            }
        } else if (state == kGood) {
            if (later(u.get(), time.get())) time = std::move(u);
        } else {
            state = kGood;
            time = std::move(u);
        }
    }

    // A CRL piece covering the reasons of mask.
    void partial(Time u, int32_t m)
    {
        if (final) return;
        if (state == kNone) {
            state = kInconclusive;
            time = std::move(u);
            mask = m;
        } else if (state == kInconclusive) {
            if (earlier(u.get(), time.get()) || !time) time = std::move(u);
            mask |= m;
            if ((mask & KESTA_CRL_ALL_REASONS) == KESTA_CRL_ALL_REASONS) state = kGood;
        }
    }

    // A piece that cannot be used: it covers no reasons and undoes the
    // coverage collected so far.
    void unusable(Time u)
    {
        if (final) return;
        mask = 0;
        if (state == kNone) {
            state = kInconclusive;
            time = std::move(u);
        }
    }

    // An OCSP answer "unknown": no time, no reasons.
    void unknown()
    {
        if (!final && state == kNone) state = kInconclusive;
    }

    void revoked(Record r, Time u)
    {
        if (final) return;
        if (state == kGood && is_hold(r) && earlier(u.get(), time.get())) return;
        if (state == kRevoked && is_hold(record) && is_hold(r) && earlier(u.get(), time.get())) return;
        record = std::move(r);
        time = std::move(u);
        state = kRevoked;
        final = !is_hold(record);
    }

    // A whole group's result as one piece.
    void merge(Evidence &&group)
    {
        switch (group.state) {
        case kGood: good(std::move(group.time)); break;
        case kRevoked: revoked(std::move(group.record), std::move(group.time)); break;
        case kInconclusive: partial(std::move(group.time), group.mask); break;
        default: break;
        }
    }
};

// The outcome of one revocation check: result 1 with a status and, for a
// revoked certificate, a record; or -29 (no information), 0 (failure).
struct Check {
    int32_t result = 1;
    int32_t status = KESTA_PKI_CERT_STATUS_GOOD;
    Record record;
    // Good, whether or not it could be remembered as good.
    bool passed() const { return result == 1 && (status == KESTA_PKI_CERT_STATUS_GOOD || status == 2); }
};

int accept_extension(kesta_certpath *, int32_t, kesta_cert_ext *, void *) { return 1; }

bool same_path(kesta_certpath *a, kesta_certpath *b)
{
    int32_t n = kesta_certpath_getcount(a);
    if (n != kesta_certpath_getcount(b) || kesta_cert_cmp(a->anchor, b->anchor) != 0) return false;
    for (int32_t i = 0; i < n; ++i)
        if (kesta_cert_cmp(a->certs[size_t(i)], b->certs[size_t(i)]) != 0) return false;
    return true;
}

bool same_paths(const std::vector<Path> &a, const std::vector<Path> &b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!same_path(a[i].get(), b[i].get())) return false;
    return true;
}

bool has_extension(const KESTA_PKI_CERT *cert, const char *oid)
{
    kesta_cert_ext *ext = kesta_cert_exts_find(cert->exts, oid);
    kesta_cert_ext_free(ext);
    return ext != nullptr;
}

// The test of the strict option: basicConstraints cA and a key usage that
// signs certificates or CRLs.
bool strict_ca(KESTA_PKI_CERT *cert)
{
    kesta_cert_ext *ext = kesta_cert_exts_find(cert->exts, "2.5.29.19");
    kesta_cert_basicconstraints *bc = ext ? kesta_cert_ext_tobasicconstraints(ext) : nullptr;
    kesta_cert_ext_free(ext);
    bool ca = bc && kesta_cert_basicconstraints_isca(bc) == 1;
    kesta_cert_basicconstraints_free(bc);
    int32_t usage = -1;
    return ca && KestaPKICertGetCertIntegerAttribute(cert, KESTA_PKI_CERT_ATTR_KEY_USAGE, &usage) == 1 &&
           usage != -1 && (usage & kUsageCa);
}

// A number member that must hold an integral value.
bool integral(const kesta_json *value, int32_t *out)
{
    if (kesta_json_gettype(value) != KESTA_JSON_NUMBER) return false;
    double d = kesta_json_getnumber(value);
    if (!std::isfinite(d) || d != std::trunc(d) || d < INT32_MIN || d > INT32_MAX) return false;
    *out = int32_t(d);
    return true;
}

bool boolean(const kesta_json *value, int32_t *out)
{
    if (kesta_json_gettype(value) != KESTA_JSON_BOOLEAN) return false;
    *out = kesta_json_istrue(value) ? 1 : 0;
    return true;
}

bool strings(const kesta_json *value, std::vector<std::string> *out, size_t room)
{
    if (kesta_json_gettype(value) != KESTA_JSON_ARRAY) return false;
    int32_t n = kesta_json_getarraysize(value);
    out->clear();
    out->reserve(size_t(std::max(n, 0)) + room);
    for (int32_t i = 0; i < n; ++i) {
        const char *text = kesta_json_getstring(kesta_json_getarrayitem(value, i));
        if (!text) return false;
        out->emplace_back(text);
    }
    return true;
}

}  // namespace

struct KESTA_PKI_CERT_VERIFIER {
    CertList anchors, cas;
    // Certificates whose revocation check found them good, by encoding.
    Identities good;
    std::vector<std::string> ignored, policies;
    std::vector<CrlEntry> crls;
    std::vector<OcspEntry> ocsps;
    Time verify_time;
    int32_t tolerance = 300;
    int32_t options = 0;
    int32_t max_paths = -1;
    int32_t allow_mapping = -1, allow_any = -1, request_policy = -1;
    int32_t key_usage = -1;
    KESTA_PKI_CERT *target = nullptr;  // the running verification's certificate (not a copy)
    Identity target_id;
    // What the getters hand out of the last chosen path, kept without the
    // path and its validator: the path's certificates, anchor first (the
    // object's own anchors and CA certificates, held for its life, are
    // borrowed; the target is a copy, and so would be any other), and the
    // working key and policy sets of the validator that passed it.
    std::vector<KESTA_PKI_CERT *> chosen;
    Cert chosen_target;
    std::vector<Cert> chosen_copies;
    bool validated = false;  // a validator passed a chosen path
    kesta::cert::WorkingKey chosen_key;
    PolicySet authority_set, user_set;

    // Bounds of the running verification.
    int32_t fetches = 0;
    int32_t fetched_certs = 0;  // certificates fetches offered
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::vector<Identity> checking;  // certificates whose revocation check is running
    int32_t checks = 0;

    bool option(int32_t bit) const { return (options & bit) != 0; }

    // A validator set up with the check time and the extension handlers.
    Validator base_validator() const
    {
        Validator v(kesta_certpathvalidator_new());
        if (!v || kesta_certpathvalidator_setchecktime(v.get(), verify_time.get()) != 1) return nullptr;
        if (option(KESTA_PKI_VERIFIER_ACCEPT_ALL_EXTENSIONS)) {
            if (kesta_certpathvalidator_addexthandler(v.get(), nullptr, nullptr, accept_extension) != 1) return nullptr;
        } else {
            for (const std::string &oid : ignored)
                if (kesta_certpathvalidator_addexthandler(v.get(), oid.c_str(), nullptr, accept_extension) != 1)
                    return nullptr;
        }
        return v;
    }

    Validator path_validator() const
    {
        Validator v = base_validator();
        if (!v) return nullptr;
        if (allow_mapping == 0 || allow_mapping == 1) kesta_certpathvalidator_setallowpolicymapping(v.get(), allow_mapping);
        if (allow_any == 0 || allow_any == 1) kesta_certpathvalidator_setallowanypolicy(v.get(), allow_any);
        if ((request_policy == 0 || request_policy == 1) &&
            kesta_certpathvalidator_setrequestpolicy(v.get(), request_policy) != 1)
            return nullptr;
        if (!policies.empty()) {
            std::vector<const char *> oids;
            for (const std::string &p : policies) oids.push_back(p.c_str());
            if (kesta_certpathvalidator_setacceptablepolicy(v.get(), oids.data(), int32_t(oids.size())) != 1)
                return nullptr;
        }
        return v;
    }

    Builder builder() const
    {
        std::vector<KESTA_PKI_CERT *> array;
        for (const Cert &c : anchors.items) array.push_back(c.get());
        Builder b(kesta_certpathbuider_new(array.data(), int32_t(array.size())));
        if (!b) return nullptr;
        for (const Cert &c : cas.items) kesta_certpathbuider_addcacert(b.get(), c.get());
        // Only a positive count replaces the builder's own bound.
        if (max_paths > 0) kesta_certpathbuider_setmaxcount(b.get(), max_paths);
        return b;
    }

    // --- pruning ---

    void prune(kesta_certpathbuider *b)
    {
        for (size_t i = 0; i < crls.size();) {
            CrlEntry &e = crls[i];
            // The paths of this verification only: a delta CRL pairs with a
            // complete CRL by equal path lists, which lists that grew with
            // every earlier verification would never give.
            e.signer_paths.clear();
            Paths paths(kesta_certpathbuider_getcrlpath(b, e.crl.get()));
            for (int32_t k = 0; k < kesta_certpaths_getcount(paths.get()); ++k) {
                Path path(kesta_certpaths_get(paths.get(), k));
                Validator v = base_validator();
                if (v && path && kesta_certpathvalidator_verifycrl(v.get(), path.get(), e.crl.get()) == 1)
                    e.signer_paths.push_back(std::move(path));
            }
            if (e.signer_paths.empty()) crls.erase(crls.begin() + std::ptrdiff_t(i));
            else ++i;
        }
        Time limit(kesta_time_dup(verify_time.get()));
        if (!limit || kesta_time_addsecond(limit.get(), tolerance) != 1) throw std::bad_alloc();
        for (size_t i = 0; i < ocsps.size();) {
            if (ocsp_usable(ocsps[i], limit.get())) ++i;
            else ocsps.erase(ocsps.begin() + std::ptrdiff_t(i));
        }
    }

    bool ocsp_usable(OcspEntry &e, const kesta_time *limit)
    {
        KESTA_OCSP_RESP *r = e.response.get();
        if (kesta_ocspresp_getstatus(r) != 0) return false;
        Time produced(kesta_ocspresp_getproducedat(r));
        if (!produced || kesta_time_cmp(produced.get(), limit) > 0) return false;
        for (; e.cas_given < cas.size(); ++e.cas_given)
            if (kesta_ocspresp_addcert(r, cas[e.cas_given]) != 1) return false;
        for (; e.anchors_given < anchors.size(); ++e.anchors_given)
            if (kesta_ocspresp_addcert(r, anchors[e.anchors_given]) != 1) return false;
        return kesta_ocspresp_verify(r) == 1;
    }

    // --- revocation ---

    // The revocation check of one certificate with its issuer.
    Check check(KESTA_PKI_CERT *issuer, KESTA_PKI_CERT *cert)
    {
        Check out;
        Identity der = identity_of(cert);
        if ((!option(KESTA_PKI_VERIFIER_WHOLE_CHAIN) && der != target_id) || anchors.has(der) || good.has(der))
            return out;
        bool again = std::find(checking.begin(), checking.end(), der) != checking.end();
        if (again || checking.size() >= kMaxCheckDepth || ++checks > kMaxChecks) {
            out.result = -29;
            return out;
        }
        checking.push_back(std::move(der));
        struct Pop {
            std::vector<Identity> &list;
            ~Pop() { list.pop_back(); }
        } pop{checking};

        Evidence ocsp = ocsp_evidence(issuer, cert);
        if (ocsp.state == kRevoked && !is_hold(ocsp.record)) {
            out.status = KESTA_PKI_CERT_STATUS_REVOKED;
            out.record = std::move(ocsp.record);
            return out;
        }
        Evidence crl = crl_evidence(cert);
        bool crl_revoked = crl.state == kRevoked, ocsp_revoked = ocsp.state == kRevoked;
        if (crl_revoked || ocsp_revoked) {
            out.status = KESTA_PKI_CERT_STATUS_REVOKED;
            // Only holds can be left on the OCSP side here: the CRL's record
            // wins unless both are holds and the OCSP evidence is later.
            bool take_ocsp =
                ocsp_revoked && (!crl_revoked || (is_hold(crl.record) && later(ocsp.time.get(), crl.time.get())));
            out.record = std::move(take_ocsp ? ocsp.record : crl.record);
            return out;
        }
        switch (std::max(ocsp.state, crl.state)) {
        case kGood:
            out.status = remember_good(checking.back()) ? KESTA_PKI_CERT_STATUS_GOOD : 2;
            break;
        case kInconclusive: out.status = KESTA_PKI_CERT_STATUS_UNKNOWN; break;
        default: out.result = -29; break;
        }
        return out;
    }

    bool remember_good(const Identity &der)
    {
        try {
            good.insert(der);
            return true;
        } catch (const std::bad_alloc &) {
            return false;
        }
    }

    // Every certificate of a path, from the one under the anchor down to
    // the first, passes its own revocation check.
    bool path_good(kesta_certpath *path)
    {
        for (int32_t i = kesta_certpath_getcount(path) - 1; i >= 0; --i) {
            KESTA_PKI_CERT *issuer = i + 1 < kesta_certpath_getcount(path) ? path->certs[size_t(i) + 1] : path->anchor;
            if (!check(issuer, path->certs[size_t(i)]).passed()) return false;
        }
        return true;
    }

    Evidence ocsp_evidence(KESTA_PKI_CERT *issuer, KESTA_PKI_CERT *cert)
    {
        Evidence merged;
        for (size_t i = 0; i < ocsps.size() && !merged.final; ++i) ocsp_piece(ocsps[i], issuer, cert, merged);
        return merged;
    }

    void ocsp_piece(OcspEntry &e, KESTA_PKI_CERT *issuer, KESTA_PKI_CERT *cert, Evidence &merged)
    {
        KESTA_OCSP_RESP *r = e.response.get();
        Cert signer(kesta_ocspresp_getsigncert(r));
        auto role = kesta::cert::ocsp_signer_role(signer.get(), issuer, e.responder.get(), verify_time.get());
        if (role == kesta::cert::OcspSigner::Refused) return;
        KESTA_PKI_CERT *pending = nullptr;
        if (role == kesta::cert::OcspSigner::Delegated) {
            Time produced(kesta_ocspresp_getproducedat(r));
            Time from(kesta_cert_getvaliditystart(signer.get())), to(kesta_cert_getvalidityend(signer.get()));
            if (!produced || !from || !to || kesta_time_cmp(from.get(), produced.get()) > 0 ||
                kesta_time_cmp(produced.get(), to.get()) > 0)
                return;
            if (!has_extension(signer.get(), kOcspNoCheck)) pending = signer.get();
        }
        kesta_time *this_update = nullptr, *next_update = nullptr, *revoked_at = nullptr;
        int32_t state = -1, reason = -1;
        if (kesta_ocspresp_getcertstatus_ex(r, issuer, cert, &this_update, &next_update, &state, &reason,
                                            &revoked_at) != 1)
            return;
        Time u(this_update), next(next_update), when(revoked_at);
        // thisUpdate - T must not lie after V, nextUpdate + T not before V.
        Time v_late(kesta_time_dup(verify_time.get())), v_early(kesta_time_dup(verify_time.get()));
        if (!v_late || !v_early || kesta_time_addsecond(v_late.get(), tolerance) != 1 ||
            kesta_time_addsecond(v_early.get(), -tolerance) != 1)
            throw std::bad_alloc();
        if (!u || kesta_time_cmp(u.get(), v_late.get()) > 0 || (next && kesta_time_cmp(next.get(), v_early.get()) < 0))
            return;
        if (pending) {
            if (!check(issuer, pending).passed()) {
                merged.unknown();
                return;
            }
        }
        switch (state) {
        case KESTA_OCSP_STATUS_GOOD: merged.good(std::move(u)); break;
        case KESTA_OCSP_STATUS_REVOKED:
            if (Record rec = make_record(reason, when.release())) merged.revoked(std::move(rec), std::move(u));
            else merged.unknown();
            break;
        default: merged.unknown(); break;
        }
    }

    Evidence crl_evidence(KESTA_PKI_CERT *cert)
    {
        Evidence merged;
        std::vector<CrlEntry *> complete, deltas;
        for (CrlEntry &e : crls) (kesta_crl_isdcrl(e.crl.get()) == 1 ? deltas : complete).push_back(&e);
        for (CrlEntry *c : complete) {
            if (merged.final) break;
            Evidence group;
            for (CrlEntry *d : deltas)
                if (!group.final && same_paths(c->signer_paths, d->signer_paths)) crl_piece(*c, d, cert, group);
            if (!group.final) crl_piece(*c, nullptr, cert, group);
            merged.merge(std::move(group));
        }
        return merged;
    }

    // A usable signer path: signed by the anchor, or by a certificate other
    // than the one under check whose path passes the revocation check.
    bool signer_trusted(CrlEntry &e, KESTA_PKI_CERT *cert)
    {
        for (size_t k = 0; k < e.signer_paths.size(); ++k) {
            kesta_certpath *p = e.signer_paths[k].get();
            if (p->certs.empty()) return true;
            if (kesta_cert_cmp(p->certs[0], cert) != 0 && path_good(p)) return true;
        }
        return false;
    }

    void crl_piece(CrlEntry &complete, CrlEntry *delta, KESTA_PKI_CERT *cert, Evidence &group)
    {
        kesta_time *when = nullptr;
        int32_t reason = -1, mask = 0;
        int32_t code = kesta_crl_verifycert(complete.crl.get(), delta ? delta->crl.get() : nullptr, cert, &when,
                                            &reason, &mask);
        Time revoked_at(when);
        if (code != KESTA_CRL_NOT_REVOKED && code != KESTA_CRL_NOT_REVOKED_PARTIAL && code != KESTA_CRL_REVOKED) return;
        CrlEntry &signed_by = delta ? *delta : complete;
        Time u(kesta_crl_getthisupdate(signed_by.crl.get()));
        if (!u || !signer_trusted(signed_by, cert)) {
            group.unusable(std::move(u));
            return;
        }
        if (code == KESTA_CRL_NOT_REVOKED) {
            group.good(std::move(u));
        } else if (code == KESTA_CRL_NOT_REVOKED_PARTIAL) {
            group.partial(std::move(u), mask);
        } else if (Record rec = make_record(reason, revoked_at.release())) {
            group.revoked(std::move(rec), std::move(u));
        } else {
            group.unusable(std::move(u));
        }
    }

    // --- paths ---

    // Validates one path and checks its certificates' revocation: 1 with
    // the status (and record), or -29, -30, -13, -14, 0.
    int32_t check_path(kesta_certpath *path, Validator *kept, int32_t *status, Record *record)
    {
        Validator v = path_validator();
        if (!v) return 0;
        if (kesta_certpathvalidator_verify(v.get(), path) != 1)
            return kesta_certpathvalidator_geterrorcode(v.get()) == kValidatorExpired ? -14 : -13;
        *kept = std::move(v);
        *status = KESTA_PKI_CERT_STATUS_GOOD;
        if (!option(KESTA_PKI_VERIFIER_CHECK_REVOCATION)) return 1;
        int32_t n = kesta_certpath_getcount(path);
        int32_t last = option(KESTA_PKI_VERIFIER_WHOLE_CHAIN) ? n - 1 : std::min(0, n - 1);
        bool unremembered = false;
        for (int32_t i = last; i >= 0; --i) {
            KESTA_PKI_CERT *issuer = i + 1 < n ? path->certs[size_t(i) + 1] : path->anchor;
            Check c = check(issuer, path->certs[size_t(i)]);
            if (c.result == -29) return i == 0 ? -29 : -30;
            if (c.result != 1) return c.result;
            // A good certificate that could not be remembered is still good:
            // the rest of the path is checked, and the status tells.
            if (c.status == 2) unremembered = true;
            if (c.status == KESTA_PKI_CERT_STATUS_GOOD || c.status == 2) continue;
            *status = c.status == KESTA_PKI_CERT_STATUS_REVOKED && i != 0 ? KESTA_PKI_CERT_STATUS_CA_UNKNOWN : c.status;
            *record = std::move(c.record);
            return 1;
        }
        if (unremembered) *status = 2;
        return 1;
    }

    int32_t verify(KESTA_PKI_CERT *cert, int32_t *status, KESTA_PKI_REVOKED_CERT **revoked)
    {
        // The CRL signers' paths serve this verification only (the next one
        // finds them again); the object does not hold them in between.
        struct ForgetSignerPaths {
            std::vector<CrlEntry> &crls;
            ~ForgetSignerPaths()
            {
                for (CrlEntry &e : crls) std::vector<Path>().swap(e.signer_paths);
            }
        } forget{crls};
        *revoked = nullptr;
        target = cert;
        target_id = identity_of(cert);
        fetches = 0;
        fetched_certs = 0;
        started = std::chrono::steady_clock::now();
        checking.clear();
        checks = 0;
        if (anchors.empty()) return -28;
        if (KestaPKICertGetCertIntegerAttribute(cert, KESTA_PKI_CERT_ATTR_KEY_USAGE, &key_usage) != 1) return 0;
        if (option(KESTA_PKI_VERIFIER_FETCH_ISSUERS)) {
            kesta_pki_verifier_fetchissuers(cert, this);
            // The list may grow while it is walked; the fetch bound ends it.
            for (size_t i = 0; i < cas.size(); ++i) {
                Cert ca(kesta_cert_dup(cas[i]));
                if (ca) kesta_pki_verifier_fetchissuers(ca.get(), this);
            }
        }
        Builder b = builder();
        if (!b) return 0;
        Paths paths(kesta_certpathbuider_getcertpath(b.get(), cert));
        int32_t count = kesta_certpaths_getcount(paths.get());
        if (count <= 0) return -12;
        if (option(KESTA_PKI_VERIFIER_CHECK_REVOCATION)) {
            if (option(KESTA_PKI_VERIFIER_FETCH_REVOCATION)) {
                kesta_pki_verifier_fetchrevocation(cert, this, paths.get());
            }
            prune(b.get());
        }
        bool inconclusive = false, ca_missing = false, cert_missing = false, expired = false;
        for (int32_t k = 0; k < count; ++k) {
            Path path(kesta_certpaths_get(paths.get(), k));
            if (!path) return 0;
            if (option(KESTA_PKI_VERIFIER_EXACT_CHAIN) && size_t(kesta_certpath_getcount(path.get())) != cas.size() + 1)
                continue;
            Validator v;
            int32_t path_status = KESTA_PKI_CERT_STATUS_GOOD;
            Record record;
            int32_t r = check_path(path.get(), &v, &path_status, &record);
            if (r == 1 && path_status != KESTA_PKI_CERT_STATUS_UNKNOWN) {
                choose(std::move(path), std::move(v));
                *status = path_status;
                *revoked = record.release();
                return 1;
            }
            if (r == 1) {
                choose(std::move(path), std::move(v));
                inconclusive = true;
            } else if (r == -30) {
                if (!inconclusive) choose(std::move(path), std::move(v));
                ca_missing = true;
            } else if (r == -29) {
                if (!inconclusive && !ca_missing) choose(std::move(path), std::move(v));
                cert_missing = true;
            } else if (r == -14) {
                if (!inconclusive && !ca_missing && !cert_missing) keep_path(path.get());
                expired = true;
            }
        }
        *revoked = nullptr;
        if (inconclusive) {
            *status = KESTA_PKI_CERT_STATUS_UNKNOWN;
            return 1;
        }
        return ca_missing ? -30 : cert_missing ? -29 : expired ? -14 : -13;
    }

    // Keeps the path's certificates for the getter. When memory runs out
    // (bad_alloc) no path is kept.
    void keep_path(kesta_certpath *path)
    {
        // The lists keep their room: a kept object verifies again and again.
        chosen.clear();
        chosen_copies.clear();
        chosen_target.reset();
        try {
            chosen.reserve(path->certs.size() + 1);
            auto held_or_copy = [this](KESTA_PKI_CERT *cert, const CertList &held) {
                KESTA_PKI_CERT *own = held.holding(cert);
                if (!own) {
                    Cert copy(kesta_cert_dup(cert));
                    if (!copy) throw std::bad_alloc();
                    chosen_copies.push_back(std::move(copy));
                    own = chosen_copies.back().get();
                }
                chosen.push_back(own);
            };
            held_or_copy(path->anchor, anchors);
            for (size_t i = path->certs.size(); i-- > 1;) held_or_copy(path->certs[i], cas);
            // The target is always a copy: the caller's certificate may
            // differ from a held one in its attributes.
            if (!path->certs.empty()) {
                chosen_target.reset(kesta_cert_dup(path->certs[0]));
                if (!chosen_target) throw std::bad_alloc();
                chosen.push_back(chosen_target.get());
            }
        } catch (const std::bad_alloc &) {
            chosen.clear();
            chosen_copies.clear();
            chosen_target.reset();
            throw;
        }
    }

    void choose(Path path, Validator v)
    {
        keep_path(path.get());
        chosen_key.swap(v->key);
        authority_set.reset(kesta_certpathvalidator_getauthpolicyset(v.get()));
        user_set.reset(kesta_certpathvalidator_getuserpolicyset(v.get()));
        validated = true;
    }

    int32_t policy_set(bool authorities, char ***oids, int32_t *count) const
    {
        if (!validated) return 0;
        const kesta_policyset *set = authorities ? authority_set.get() : user_set.get();
        int32_t n = std::max(kesta_policyset_count(set), 0);
        if (n == 0) {
            *oids = nullptr;
            *count = 0;
            return 1;
        }
        auto **array = static_cast<char **>(KESTA_MALLOC(sizeof(char *) * size_t(n)));
        if (!array) return 0;
        for (int32_t i = 0; i < n; ++i) {
            array[i] = kesta_policyset_getpolicy(set, i);
            if (!array[i]) {
                for (int32_t j = 0; j < i; ++j) kesta_free(array[j]);
                kesta_free(array);
                return 0;
            }
        }
        *oids = array;
        *count = n;
        return 1;
    }
};

int32_t kesta_pki_verifier_getoptions(const KESTA_PKI_CERT_VERIFIER *verifier)
{
    return verifier ? verifier->options : 0;
}

int32_t kesta_pki_verifier_getcacount(const KESTA_PKI_CERT_VERIFIER *verifier)
{
    return verifier ? int32_t(verifier->cas.size()) : 0;
}

KESTA_PKI_CERT *kesta_pki_verifier_getcacert(const KESTA_PKI_CERT_VERIFIER *verifier, int32_t index)
{
    if (!verifier || index < 0 || size_t(index) >= verifier->cas.size()) return nullptr;
    return verifier->cas[size_t(index)];
}

int kesta_pki_verifier_takefetch(KESTA_PKI_CERT_VERIFIER *verifier)
{
    if (!verifier || verifier->fetches >= KESTA_PKI_VERIFIER_MAX_FETCHES) return 0;
    if (std::chrono::steady_clock::now() - verifier->started >= std::chrono::seconds(KESTA_PKI_VERIFIER_FETCH_SECONDS))
        return 0;
    ++verifier->fetches;
    return 1;
}

int kesta_pki_verifier_takefetchedcert(KESTA_PKI_CERT_VERIFIER *verifier)
{
    if (!verifier || verifier->fetched_certs >= KESTA_PKI_VERIFIER_MAX_FETCHED_CERTS) return 0;
    ++verifier->fetched_certs;
    return 1;
}

extern "C" {

KESTA_EXPORT KESTA_PKI_CERT_VERIFIER *KestaPKICertNewVerify(void)
{
    try {
        auto *v = new KESTA_PKI_CERT_VERIFIER();
        v->verify_time.reset(kesta_time_nowutctime());
        if (!v->verify_time) {
            delete v;
            return nullptr;
        }
        return v;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

KESTA_EXPORT int32_t KestaPKICertFreeVerify(KESTA_PKI_CERT_VERIFIER *verifier)
{
    delete verifier;
    return 1;
}

KESTA_EXPORT int32_t KestaPKICertVerifySetOption(KESTA_PKI_CERT_VERIFIER *verifier, int32_t options)
{
    if (!verifier) return -2;
    if ((options & KESTA_PKI_VERIFIER_WHOLE_CHAIN) && !(options & KESTA_PKI_VERIFIER_CHECK_REVOCATION)) return -1;
    verifier->options = options;
    return 1;
}

KESTA_EXPORT int32_t KestaPKICertVerifyAddRootCert(KESTA_PKI_CERT_VERIFIER *verifier, KESTA_PKI_CERT *cert)
{
    if (!verifier || !cert) return -2;
    try {
        return verifier->anchors.add(cert, identity_of(cert)) ? 1 : 0;
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

KESTA_EXPORT int32_t KestaPKICertVerifyAddCACert(KESTA_PKI_CERT_VERIFIER *verifier, KESTA_PKI_CERT *cert)
{
    if (!verifier || !cert) return -2;
    bool ca = verifier->option(KESTA_PKI_VERIFIER_STRICT_CA) ? strict_ca(cert) : kesta_cert_getversion(cert) == 2;
    if (!ca) return 0;
    try {
        Identity der = identity_of(cert);
        if (verifier->anchors.has(der) || verifier->cas.has(der)) return 0;
        return verifier->cas.add(cert, der) ? 1 : 0;
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

KESTA_EXPORT int32_t KestaPKICertVerifySetVerifyTime(KESTA_PKI_CERT_VERIFIER *verifier, const char *time)
{
    if (!verifier) return -2;
    Time when(kesta::cert::parse_verify_time(time));
    if (!when) return -1;
    verifier->verify_time = std::move(when);
    return 1;
}

KESTA_EXPORT int32_t KestaPKICertVerifyAddIgnoreExtension(KESTA_PKI_CERT_VERIFIER *verifier, const char *oid)
{
    if (!verifier) return -2;
    if (!oid) return -1;
    try {
        verifier->ignored.emplace_back(oid);
        return 1;
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

KESTA_EXPORT int32_t KestaPKICertVerifyAddCRL(KESTA_PKI_CERT_VERIFIER *verifier, const unsigned char *crl,
                                              int32_t length)
{
    if (!verifier) return -2;
    if (!crl || length <= 0) return -1;
    try {
        Crl object(kesta_crl_new(crl, length, nullptr));
        if (!object) return -1;
        int32_t length = 0;
        const unsigned char *der = kesta::cert::crl_der(object.get(), &length);
        if (!der) return 0;
        const Identity id = identity_of(der, length);
        for (const CrlEntry &e : verifier->crls)
            if (e.id == id) return 1;
        verifier->crls.push_back(CrlEntry{std::move(object), id, {}});
        return 1;
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

KESTA_EXPORT int32_t KestaPKICertVerifyAddOCSP(KESTA_PKI_CERT_VERIFIER *verifier, KESTA_PKI_CERT *responderCert,
                                               const unsigned char *response, int32_t length)
{
    if (!verifier) return -2;
    if (!response || length <= 0) return -1;
    try {
        Response answer(kesta_ocspresp_decode(response, length));
        if (!answer) return -1;
        Cert responder;
        if (responderCert) {
            responder.reset(kesta_cert_dup(responderCert));
            if (!responder || kesta_ocspresp_addcert(answer.get(), responderCert) != 1) return 0;
        }
        verifier->ocsps.push_back(OcspEntry{std::move(answer), std::move(responder)});
        return 1;
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

KESTA_EXPORT int32_t KestaPKICertVerify(KESTA_PKI_CERT_VERIFIER *verifier, KESTA_PKI_CERT *cert, int32_t *status,
                                        KESTA_PKI_REVOKED_CERT **revoked)
{
    if (!verifier) return -2;
    if (!cert || !status || !revoked) return -1;
    int32_t r = 0;
    try {
        r = verifier->verify(cert, status, revoked);
    } catch (const std::bad_alloc &) {
        r = 0;
    }
    verifier->target = nullptr;
    // Room for the next verification's checks is made by that verification.
    std::vector<Identity>().swap(verifier->checking);
    return r;
}

KESTA_EXPORT int32_t KestaPKICertVerifyGetCertPath(KESTA_PKI_CERT_VERIFIER *verifier, KESTA_PKI_CERT ***certs,
                                                   int32_t *count)
{
    if (!verifier) return -2;
    if (!certs || !count) return -1;
    if (verifier->chosen.empty()) return 0;
    return kesta::cert::certs_to_array(verifier->chosen.data(), int32_t(verifier->chosen.size()), certs, count);
}

KESTA_EXPORT struct kesta_pki_publickey *KestaPKICertVerifyGetPublicKey(KESTA_PKI_CERT_VERIFIER *verifier,
                                                                       int32_t purposes)
{
    if (!verifier || !verifier->validated) return nullptr;
    int32_t usage = verifier->key_usage;
    bool allowed = ((purposes & 1) && (usage == -1 || (usage & kUsageEncryption))) ||
                   ((purposes & 2) && (usage == -1 || (usage & kUsageSignature))) ||
                   ((purposes & 4) && (usage == -1 || (usage & kUsageAgreement)));
    return allowed ? kesta::cert::working_key_handle(verifier->chosen_key) : nullptr;
}

KESTA_EXPORT int32_t KestaPKICertVerifyGetAuthPolicySet(KESTA_PKI_CERT_VERIFIER *verifier, char ***oids,
                                                        int32_t *count)
{
    if (!verifier) return -2;
    if (!oids || !count) return -1;
    try {
        return verifier->policy_set(true, oids, count);
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

KESTA_EXPORT int32_t KestaPKICertVerifyGetUserPolicySet(KESTA_PKI_CERT_VERIFIER *verifier, char ***oids,
                                                        int32_t *count)
{
    if (!verifier) return -2;
    if (!oids || !count) return -1;
    try {
        return verifier->policy_set(false, oids, count);
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

KESTA_EXPORT int32_t KestaPKICertVerifySetParam(KESTA_PKI_CERT_VERIFIER *verifier, const char *json)
{
    if (!verifier) return -2;
    if (!json) return -1;
    try {
        Json doc(kesta_json_decode(json, -1));
        if (!doc || kesta_json_gettype(doc.get()) != KESTA_JSON_OBJECT) return 0;
        auto member = [&doc](const char *name) { return kesta_json_getobjectvalue(doc.get(), name, -1); };
        int32_t n = 0;
        if (const kesta_json *m = member("Option"))
            if (!integral(m, &n) || KestaPKICertVerifySetOption(verifier, n) != 1) return 0;
        if (const kesta_json *m = member("OCSPTimeTolerance")) {
            if (!integral(m, &n) || n < 0) return 0;
            verifier->tolerance = n;
        }
        if (const kesta_json *m = member("VerifyTime"))
            if (KestaPKICertVerifySetVerifyTime(verifier, kesta_json_getstring(m)) != 1) return 0;
        if (const kesta_json *m = member("IgnoreExtensions"))
            if (!strings(m, &verifier->ignored, 0)) return 0;
        if (const kesta_json *m = member("MaxCertPathCount")) {
            if (!integral(m, &n) || n < 0) return 0;
            verifier->max_paths = n;
        }
        if (const kesta_json *m = member("AllowPolicyMapping"))
            if (!boolean(m, &verifier->allow_mapping)) return 0;
        if (const kesta_json *m = member("AllowAnyPolicy"))
            if (!boolean(m, &verifier->allow_any)) return 0;
        if (const kesta_json *m = member("RequestPolicy"))
            if (!boolean(m, &verifier->request_policy)) return 0;
        if (const kesta_json *m = member("AcceptablePolicies"))
            if (!strings(m, &verifier->policies, 32)) return 0;
        return 1;
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

}  // extern "C"
