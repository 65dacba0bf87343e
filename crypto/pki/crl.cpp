// The CRL object: a decoded CertificateList with its issuer ready, a serial
// index sorted once at construction, what every revocation check reads of
// its own extensions, and the one question callers ask of a CRL: is this
// certificate revoked by it (with its scope, its issuing distribution
// point, an indirect CRL's certificateIssuer entries and an optional delta
// CRL)? The extension and revoked-entry lists are made on first use.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "cert_internal.h"

using namespace kesta::cert;

namespace {

constexpr const char *kModule = "KESTA_CRL";
#define KESTA_CRL_ERR(ctx, code) ::kesta::cert::put_error_from((ctx), kModule, __LINE__, (code))

constexpr const char *kAuthorityKeyId = "2.5.29.35";
constexpr const char *kIssuerAltName = "2.5.29.18";
constexpr const char *kFreshestCrl = "2.5.29.46";
constexpr const char *kCrlNumber = "2.5.29.20";
constexpr const char *kIssuingDistPoint = "2.5.29.28";
constexpr const char *kDeltaCrlIndicator = "2.5.29.27";
constexpr const char *kAuthorityInfoAccess = "1.3.6.1.5.5.7.1.1";
constexpr const char *kReasonCode = "2.5.29.21";
constexpr const char *kCertificateIssuer = "2.5.29.29";
constexpr const char *kHoldInstruction = "2.5.29.23";
constexpr const char *kInvalidityDate = "2.5.29.24";
constexpr const char *kBasicConstraints = "2.5.29.19";
constexpr const char *kCrlDistPoints = "2.5.29.31";

constexpr int32_t kReasonHold = 6;
constexpr int32_t kReasonUnused7 = 7;
constexpr int32_t kReasonRemove = 8;
constexpr int32_t kDirectoryName = 4;

void entry_release(kesta_crl_revokedcert *entry);

// The decoded CertificateList, shared by the CRL object and its revoked
// entries: an entry handed out may outlive the CRL, and borrowing from one
// counted value spares a copy of every entry of a long CRL.
struct CrlValue {
    kesta_x509crl *value = nullptr;
    volatile int32_t refs = 1;
    ~CrlValue() { kesta_asn1_value_free(KESTA_ASN1_TYPE_X509CRL, value); }
};

void value_release(CrlValue *value)
{
    if (unref(value)) delete value;
}

} // namespace

struct kesta_crl_revokedcert {
    CrlValue *owner = nullptr;              // keeps value alive
    kesta_x509revcertinfo *value = nullptr; // borrowed from owner
    // The extension list, made on first use: most entries of a long CRL are
    // never looked at. Entries are shared between threads; the first list
    // made is kept.
    mutable std::atomic<kesta_cert_exts *> exts{nullptr};
    // The reason read from the extensions, kept once read (kReasonUnread
    // until then): every revocation check of the certificate asks again.
    static constexpr int32_t kReasonUnread = INT32_MIN;
    mutable std::atomic<int32_t> reason{kReasonUnread};
    volatile int32_t refs = 1;
    ~kesta_crl_revokedcert()
    {
        kesta_cert_exts_free(exts.load());
        value_release(owner);
    }
};

struct kesta_crl_revokedcertlist : ItemList<kesta_crl_revokedcert, entry_release> {};

namespace {

// A serial number as the index compares it: the order of
// kesta_asn1_integer_encodecmp (shorter encodings first, then octet by
// octet), with the content octets of serials up to 20 octets (RFC 5280's
// limit) kept in place so that sorting and searching stay in one array.
struct SerialKey {
    static constexpr int32_t kInline = 20;
    const kesta_asn1_integer *serial = nullptr; // borrowed
    int32_t length = 0;
    unsigned char octets[kInline] = {};

    bool set(const kesta_asn1_integer *value)
    {
        serial = value;
        length = kesta_asn1_integer_getlength(value);
        if (length < 0) return false;
        return length > kInline || kesta_asn1_integer_get(value, octets) == 1;
    }
    int compare(const SerialKey &other) const
    {
        if (length != other.length) return length < other.length ? -1 : 1;
        if (length > kInline) return kesta_asn1_integer_encodecmp(serial, other.serial);
        static_assert(kInline == 8 + 8 + 4);
        // Equal lengths, zeros after them: the three big-endian words of
        // the octets compare as the octets do, without a call per step of
        // a search through a long CRL.
        for (size_t at : {size_t(0), size_t(8)}) {
            const uint64_t a = word64(octets + at), b = word64(other.octets + at);
            if (a != b) return a < b ? -1 : 1;
        }
        const uint32_t a = word32(octets + 16), b = word32(other.octets + 16);
        return a == b ? 0 : a < b ? -1 : 1;
    }

private:
    static uint64_t word64(const unsigned char *p)
    {
        uint64_t w;
        std::memcpy(&w, p, sizeof w);
        return __builtin_bswap64(w);
    }
    static uint32_t word32(const unsigned char *p)
    {
        uint32_t w;
        std::memcpy(&w, p, sizeof w);
        return __builtin_bswap32(w);
    }
};

// One revoked entry: its serial (borrowed from the entry), its position in
// the revoked list and the certificateIssuer that governs it (-1: the CRL
// issuer).
struct IndexEntry {
    SerialKey key;
    int32_t position;
    int32_t issuer;
};

} // namespace

struct KESTA_PKI_CRL {
    CrlValue *shared = nullptr;
    kesta_x509crl *value = nullptr; // shared->value
    int32_t version = -1;
    kesta_cert_dn *issuer = nullptr;
    // The revoked list and the extension list, made on first use: lookups
    // go through the index and read the decoded entries in place, and what
    // a revocation check reads of the extensions is read at construction
    // (below). Shared between threads; the first list made is kept.
    mutable std::atomic<kesta_crl_revokedcertlist *> revoked{nullptr};
    mutable std::atomic<kesta_cert_exts *> exts{nullptr};
    IndexEntry *index = nullptr;
    int32_t index_count = 0;
    kesta_cert_generalnames **issuer_names = nullptr; // certificateIssuer values in CRL order
    int32_t issuer_name_count = 0;
    volatile int32_t refs = 1;
    int32_t sign_unused_bits = 0;
    int32_t alg_mismatch = 0;
    // Read once from the decoded extensions, since every verification asks.
    bool unknown_critical = false;
    bool delta_indicator = false;
    bool delta = false; // a delta CRL (kesta_crl_isdcrl)
    kesta_cert_idp *idp = nullptr; // decoded issuingDistributionPoint
    bool idp_unreadable = false;
    VerifiedSigners verified;
    ~KESTA_PKI_CRL()
    {
        kesta_cert_idp_free(idp);
        kesta_cert_dn_free(issuer);
        kesta_crl_revokedcertlist_free(revoked.load());
        kesta_cert_exts_free(exts.load());
        delete[] index;
        for (int32_t i = 0; i < issuer_name_count; ++i) kesta_cert_generalnames_free(issuer_names[i]);
        delete[] issuer_names;
        value_release(shared);
    }
};

namespace {

void entry_release(kesta_crl_revokedcert *entry)
{
    if (unref(entry)) delete entry;
}

// Walks a decoded extension list in order, handing each extension with its
// OID text to visit (which returns false to stop). 0 when every extension
// is readable as an extension-list item, else what building the list would
// push: KESTA_ERR_MALLOC for an OID without text, KESTA_CERT_ERR_LENGTH for
// an extnValue without a length, -1 (nothing) for an unreadable element.
template <class Visit>
int32_t walk_exts(kesta_asn1_list *list, Visit visit)
{
    const int32_t n = kesta_asn1_list_getsize(list);
    for (int32_t i = 0; i < n; ++i) {
        void *element = nullptr;
        if (kesta_asn1_list_get(list, i, &element) != 1 || !element) return -1;
        auto *ext = static_cast<kesta_x509extension *>(element);
        const char *oid = kesta_asn1_oid_getstring(kesta_x509extension_getid(ext));
        if (!oid) return KESTA_ERR_MALLOC;
        if (kesta_asn1_octetstring_getlength(kesta_x509extension_getvalue(ext)) < 0) return KESTA_CERT_ERR_LENGTH;
        if (!visit(ext, oid)) return 0;
    }
    return 0;
}

// The extension's value decoded as type, the way the extension objects'
// decoders read it (NULL when it is not exactly one such value).
void *ext_value(kesta_x509extension *ext, kesta_asn1_type type)
{
    kesta_data_blob *octets = kesta_asn1_octetstring_getblob(kesta_x509extension_getvalue(ext));
    void *value = nullptr;
    bool read = octets && decode_exact(octets->data, octets->length, type, &value);
    kesta_data_blob_free(octets);
    return read ? value : nullptr;
}

// The entry's extensions are readable as an extension list (every OID has
// its text, every extnValue its length); the first certificateIssuer, if
// any, is handed back.
bool scan_entry_exts(kesta_x509revcertinfo *value, kesta_x509extension **issuer)
{
    *issuer = nullptr;
    if (!kesta_x509revcertinfo_hasexts(value)) return true;
    return walk_exts(kesta_x509revcertinfo_getexts(value), [issuer](kesta_x509extension *ext, const char *oid) {
               if (!*issuer && std::strcmp(oid, kCertificateIssuer) == 0) *issuer = ext;
               return true;
           }) == 0;
}

kesta_crl_revokedcert *entry_build(CrlValue *owner, kesta_x509revcertinfo *value)
{
    auto *entry = make<kesta_crl_revokedcert>();
    if (!entry) return nullptr;
    entry->owner = ref(owner);
    entry->value = value;
    return entry;
}

// The value kept in slot, made on the first call: CRLs and their entries are
// shared between threads, so the first value published is kept and a later
// maker's is released. NULL when make gives NULL (memory).
template <typename T, typename Make>
T *made_once(std::atomic<T *> &slot, Make make, void (*release)(T *))
{
    T *kept = slot.load(std::memory_order_acquire);
    if (kept) return kept;
    T *made = make();
    if (!made) return nullptr;
    if (slot.compare_exchange_strong(kept, made, std::memory_order_acq_rel)) return made;
    release(made);
    return kept;
}

// The entry's extension list (NULL without extensions or when memory ran out).
const kesta_cert_exts *entry_exts(const kesta_crl_revokedcert *entry)
{
    if (!kesta_x509revcertinfo_hasexts(entry->value)) return nullptr;
    return made_once(
        entry->exts,
        [entry] { return kesta_cert_exts_newfromasn1(kesta_x509revcertinfo_getexts(entry->value), nullptr); },
        kesta_cert_exts_free);
}

// The revoked list, one entry per element of revokedCertificates.
kesta_crl_revokedcertlist *list_build(CrlValue *owner, kesta_asn1_list *revoked)
{
    auto *list = make<kesta_crl_revokedcertlist>();
    int32_t n = kesta_asn1_list_getsize(revoked);
    if (!list || n < 0) {
        delete list;
        return nullptr;
    }
    list->items = new (std::nothrow) kesta_crl_revokedcert *[size_t(n) + 1]();
    bool ok = list->items != nullptr;
    for (int32_t i = 0; ok && i < n; ++i) {
        void *element = nullptr;
        kesta_crl_revokedcert *entry = nullptr;
        ok = kesta_asn1_list_get(revoked, i, &element) == 1 &&
             (entry = entry_build(owner, static_cast<kesta_x509revcertinfo *>(element))) != nullptr;
        if (ok) list->items[list->count++] = entry;
    }
    if (!ok) {
        kesta_crl_revokedcertlist_free(list);
        return nullptr;
    }
    return list;
}

// The CRL's extension list, made on the first call (NULL without
// extensions or when memory runs out).
kesta_cert_exts *crl_exts(const KESTA_PKI_CRL *crl)
{
    if (!kesta_x509crl_hasexts(crl->value)) return nullptr;
    return made_once(
        crl->exts, [crl] { return kesta_cert_exts_newfromasn1(kesta_x509crl_getexts(crl->value), nullptr); },
        kesta_cert_exts_free);
}

// The CRL's revoked list, made on the first call (NULL without
// revokedCertificates or when memory runs out).
kesta_crl_revokedcertlist *revoked_list(const KESTA_PKI_CRL *crl)
{
    if (!kesta_x509crl_hasrevcerts(crl->value)) return nullptr;
    return made_once(
        crl->revoked, [crl] { return list_build(crl->shared, kesta_x509crl_getrevcerts(crl->value)); },
        kesta_crl_revokedcertlist_free);
}

int index_order(const IndexEntry &a, const IndexEntry &b) { return a.key.compare(b.key); }

// The serial index and the certificateIssuer list, in CRL order, then
// sorted by serial (stable, so entries sharing a serial keep CRL order).
bool build_index(KESTA_PKI_CRL *crl, kesta_asn1_list *revoked)
{
    int32_t n = kesta_asn1_list_getsize(revoked);
    crl->index = new (std::nothrow) IndexEntry[size_t(n)];
    if (!crl->index) return false;
    int32_t governing = -1;
    for (int32_t i = 0; i < n; ++i) {
        void *element = nullptr;
        if (kesta_asn1_list_get(revoked, i, &element) != 1) return false;
        auto *value = static_cast<kesta_x509revcertinfo *>(element);
        kesta_x509extension *issuer = nullptr;
        if (!scan_entry_exts(value, &issuer)) return false;
        if (issuer) {
            // Room for one per entry at the first: most CRLs have none.
            if (!crl->issuer_names && !(crl->issuer_names = new (std::nothrow) kesta_cert_generalnames *[size_t(n)]))
                return false;
            void *names_value = ext_value(issuer, KESTA_ASN1_TYPE_X509GENERALNAMES);
            if (!names_value) return false;
            Asn1Value owner(KESTA_ASN1_TYPE_X509GENERALNAMES, names_value);
            kesta_cert_generalnames *names =
                kesta_cert_generalnames_newfromasn1(static_cast<kesta_asn1_list *>(names_value));
            if (!names) return false;
            crl->issuer_names[crl->issuer_name_count++] = names;
            governing = crl->issuer_name_count - 1;
        }
        crl->index[i].position = i;
        crl->index[i].issuer = governing;
        if (!crl->index[i].key.set(kesta_x509revcertinfo_getserilano(value))) return false;
    }
    crl->index_count = n;
    std::stable_sort(crl->index, crl->index + n,
                     [](const IndexEntry &a, const IndexEntry &b) { return index_order(a, b) < 0; });
    return true;
}

// What verifications read of the CRL's own extensions (below); 0, or the
// code of an extension that is not readable as an extension-list item.
int32_t read_crl_exts(KESTA_PKI_CRL *crl);

bool fill(KESTA_PKI_CRL *crl, kesta_err_ctx *ctx)
{
    kesta_x509crl *c = crl->value;
    if (!kesta_x509crl_hasversion(c)) {
        crl->version = 0; // v1: the field is absent
    } else if (kesta_asn1_integer_getlong(kesta_x509crl_getversion(c), &crl->version) != 1) {
        crl->version = -1;
        KESTA_CRL_ERR(ctx, KESTA_CERT_ERR_CRL_VERSION);
    } else if (crl->version < 0) {
        KESTA_CRL_ERR(ctx, KESTA_CERT_ERR_CRL_VERSION);
    }
    if (!same_algorithms(kesta_x509crl_getinnersignalgo(c), kesta_x509crl_getsignalgo(c))) {
        KESTA_CRL_ERR(ctx, KESTA_CERT_ERR_CRL_ALG_MISMATCH);
        crl->alg_mismatch = 1;
    }
    if (!kesta_x509crl_getsignalgo(c)) {
        KESTA_CRL_ERR(ctx, KESTA_ERR_ARG_MISSING);
        return false;
    }
    crl->issuer = dn_build(kesta_x509crl_getissuer(c), ctx);
    if (!crl->issuer) return false;
    // Extensions the extension list could not hold fail here, as they did
    // when the list was made at construction (under the certificate source).
    if (int32_t code = read_crl_exts(crl)) {
        if (code > 0) KESTA_CERT_ERR(ctx, code);
        return false;
    }
    if (kesta_asn1_bitstring_getunusedbits(kesta_x509crl_getsignvalue(c), &crl->sign_unused_bits) != 1) {
        KESTA_CRL_ERR(ctx, KESTA_CERT_ERR_UNUSED_BITS);
        return false;
    }
    kesta_asn1_list *revoked = kesta_x509crl_hasrevcerts(c) ? kesta_x509crl_getrevcerts(c) : nullptr;
    if (kesta_asn1_list_getsize(revoked) > 0 && !build_index(crl, revoked)) {
        KESTA_CRL_ERR(ctx, KESTA_ERR_MALLOC);
        return false;
    }
    return true;
}

/* ---------------------------------------------------------------------- */
/* Extension helpers                                                        */
/* ---------------------------------------------------------------------- */

using Ext = std::unique_ptr<kesta_cert_ext, void (*)(kesta_cert_ext *)>;
Ext find_ext(const kesta_cert_exts *exts, const char *oid) { return Ext(kesta_cert_exts_find(exts, oid), kesta_cert_ext_free); }

template <class T, void (*Free)(T *)>
struct Own {
    T *p;
    explicit Own(T *value = nullptr) : p(value) {}
    ~Own() { Free(p); }
    Own(const Own &) = delete;
    Own &operator=(const Own &) = delete;
    T *get() const { return p; }
    T *release()
    {
        T *q = p;
        p = nullptr;
        return q;
    }
    explicit operator bool() const { return p != nullptr; }
};
using Big = Own<kesta_biginteger, kesta_biginteger_free>;
using Names = Own<kesta_cert_generalnames, kesta_cert_generalnames_free>;
using Name = Own<kesta_cert_generalname, kesta_cert_generalname_free>;
using Dn = Own<kesta_cert_dn, kesta_cert_dn_free>;
using Rdn = Own<kesta_cert_rdn, kesta_cert_rdn_free>;
using DpName = Own<kesta_cert_dpname, kesta_cert_dpname_free>;
using Idp = Own<kesta_cert_idp, kesta_cert_idp_free>;
using Dps = Own<kesta_cert_crldps, kesta_cert_crldps_free>;
using Dp = Own<kesta_cert_distpoint, kesta_cert_distpoint_free>;
using Bits = Own<kesta_bitset, kesta_bitset_free>;
using Time = Own<kesta_time, kesta_time_free>;
using Akid = Own<kesta_cert_akid, kesta_cert_akid_free>;
using Blob = Own<kesta_data_blob, kesta_data_blob_free>;

struct TextFree {
    void operator()(char *p) const { kesta_free(p); }
};
using Text = std::unique_ptr<char, TextFree>;

// The value of an INTEGER extension such as cRLNumber; NULL when absent or
// unreadable.
kesta_biginteger *integer_ext(const kesta_cert_exts *exts, const char *oid)
{
    Ext ext = find_ext(exts, oid);
    return ext ? kesta_cert_ext_tointeger(ext.get()) : nullptr;
}

bool nonnegative(const kesta_biginteger *value) { return kesta_biginteger_getsign(value) >= 0; }

bool is_complete(const KESTA_PKI_CRL *crl)
{
    const kesta_cert_exts *exts = crl_exts(crl);
    if (!exts || find_ext(exts, kDeltaCrlIndicator)) return false;
    Big number(integer_ext(exts, kCrlNumber));
    return number && nonnegative(number.get());
}

bool same_bits(const kesta_bitset *a, const kesta_bitset *b)
{
    if (!a || !b) return a == b;
    if (kesta_bitset_getbitcount(a) != kesta_bitset_getbitcount(b)) return false;
    int32_t ua = 0, ub = 0;
    Blob x(kesta_bitset_getdata(a, &ua)), y(kesta_bitset_getdata(b, &ub));
    return x && y && x.get()->length == y.get()->length &&
           (x.get()->length == 0 || std::memcmp(x.get()->data, y.get()->data, size_t(x.get()->length)) == 0);
}

// The issuing distribution points of two CRLs agree (both absent, or the
// same flags, names and reasons). An unreadable one agrees with nothing.
bool same_idp(const kesta_cert_exts *a, const kesta_cert_exts *b)
{
    Ext ea = find_ext(a, kIssuingDistPoint), eb = find_ext(b, kIssuingDistPoint);
    if (!ea || !eb) return !ea && !eb;
    Idp x(kesta_cert_ext_toidp(ea.get())), y(kesta_cert_ext_toidp(eb.get()));
    if (!x || !y) return false;
    if (kesta_cert_idp_isonlycontainsusercerts(x.get()) != kesta_cert_idp_isonlycontainsusercerts(y.get()) ||
        kesta_cert_idp_isonlycontainscacerts(x.get()) != kesta_cert_idp_isonlycontainscacerts(y.get()) ||
        kesta_cert_idp_isindirectcrl(x.get()) != kesta_cert_idp_isindirectcrl(y.get()) ||
        kesta_cert_idp_isonlycontainsattrcerts(x.get()) != kesta_cert_idp_isonlycontainsattrcerts(y.get()))
        return false;
    DpName nx(kesta_cert_idp_getdpname(x.get())), ny(kesta_cert_idp_getdpname(y.get()));
    if ((nx || ny) && !kesta_cert_dpname_equals(nx.get(), ny.get())) return false;
    Bits rx(kesta_cert_idp_getconverreasons(x.get())), ry(kesta_cert_idp_getconverreasons(y.get()));
    return same_bits(rx.get(), ry.get());
}

bool same_ext(const kesta_cert_ext *a, const kesta_cert_ext *b)
{
    Blob x(kesta_cert_ext_getvalue(a)), y(kesta_cert_ext_getvalue(b));
    return x && y && x.get()->length == y.get()->length &&
           (x.get()->length == 0 || std::memcmp(x.get()->data, y.get()->data, size_t(x.get()->length)) == 0);
}

bool oid_in(const char *oid, std::initializer_list<const char *> set)
{
    for (const char *s : set)
        if (std::strcmp(oid, s) == 0) return true;
    return false;
}

// A critical extension whose OID is not one of known.
bool has_critical_outside(const kesta_cert_exts *exts, std::initializer_list<const char *> known)
{
    for (int32_t i = 0; i < kesta_cert_exts_getitemcount(exts); ++i) {
        Ext ext(kesta_cert_exts_getitem(exts, i), kesta_cert_ext_free);
        if (!kesta_cert_ext_iscrical(ext.get())) continue;
        Text oid(kesta_cert_ext_getextid(ext.get()));
        if (!oid || !oid_in(oid.get(), known)) return true;
    }
    return false;
}

// Every critical extension of the complete CRL (other than its IDP and
// number) occurs, with the same value, among the delta's critical ones, and
// both have as many.
bool same_critical_exts(const kesta_cert_exts *complete, const kesta_cert_exts *delta)
{
    auto critical_count = [](const kesta_cert_exts *exts, std::initializer_list<const char *> skip) {
        int32_t count = 0;
        for (int32_t i = 0; i < kesta_cert_exts_getitemcount(exts); ++i) {
            Ext ext(kesta_cert_exts_getitem(exts, i), kesta_cert_ext_free);
            Text oid(kesta_cert_ext_getextid(ext.get()));
            if (kesta_cert_ext_iscrical(ext.get()) && oid && !oid_in(oid.get(), skip)) ++count;
        }
        return count;
    };
    int32_t n = critical_count(complete, {kIssuingDistPoint, kCrlNumber});
    if (n != critical_count(delta, {kIssuingDistPoint, kCrlNumber, kDeltaCrlIndicator})) return false;
    for (int32_t i = 0; i < kesta_cert_exts_getitemcount(complete); ++i) {
        Ext ext(kesta_cert_exts_getitem(complete, i), kesta_cert_ext_free);
        Text oid(kesta_cert_ext_getextid(ext.get()));
        if (!kesta_cert_ext_iscrical(ext.get()) || !oid || oid_in(oid.get(), {kIssuingDistPoint, kCrlNumber}))
            continue;
        bool found = false;
        for (int32_t j = 0; j < kesta_cert_exts_getitemcount(delta) && !found; ++j) {
            Ext other(kesta_cert_exts_getitem(delta, j), kesta_cert_ext_free);
            Text other_oid(kesta_cert_ext_getextid(other.get()));
            found = kesta_cert_ext_iscrical(other.get()) && other_oid && std::strcmp(oid.get(), other_oid.get()) == 0 &&
                    same_ext(ext.get(), other.get());
        }
        if (!found) return false;
    }
    return true;
}

// Authority key identifiers agree: both absent, or both readable and equal.
bool same_akid(const KESTA_PKI_CRL *a, const KESTA_PKI_CRL *b)
{
    Ext ea = find_ext(crl_exts(a), kAuthorityKeyId), eb = find_ext(crl_exts(b), kAuthorityKeyId);
    if (!ea || !eb) return !ea && !eb;
    Akid x(kesta_cert_ext_toakid(ea.get())), y(kesta_cert_ext_toakid(eb.get()));
    return x && y && kesta_cert_akid_equals(x.get(), y.get());
}

/* ---------------------------------------------------------------------- */
/* Scope                                                                    */
/* ---------------------------------------------------------------------- */

// True when one of the directoryName forms of names equals dn.
bool lists_dn(const kesta_cert_generalnames *names, const kesta_cert_dn *dn)
{
    for (int32_t i = 0; i < kesta_cert_generalnames_getitemcount(names); ++i) {
        Name name(kesta_cert_generalnames_getitem(names, i));
        if (kesta_cert_generalname_gettype(name.get()) != kDirectoryName) continue;
        Dn entry(kesta_cert_generalname_getdirname(name.get()));
        if (entry && kesta_cert_dn_equals(entry.get(), dn)) return true;
    }
    return false;
}

// True when some directoryName of a equals some directoryName of b.
bool share_dn(const kesta_cert_generalnames *a, const kesta_cert_generalnames *b)
{
    for (int32_t i = 0; i < kesta_cert_generalnames_getitemcount(a); ++i) {
        Name name(kesta_cert_generalnames_getitem(a, i));
        if (kesta_cert_generalname_gettype(name.get()) != kDirectoryName) continue;
        Dn entry(kesta_cert_generalname_getdirname(name.get()));
        if (entry && lists_dn(b, entry.get())) return true;
    }
    return false;
}

// True when some name of a equals some name of b, in any form: points are
// mostly named by URI.
bool share_name(const kesta_cert_generalnames *a, const kesta_cert_generalnames *b)
{
    for (int32_t i = 0; i < kesta_cert_generalnames_getitemcount(a); ++i) {
        Name x(kesta_cert_generalnames_getitem(a, i));
        for (int32_t j = 0; x && j < kesta_cert_generalnames_getitemcount(b); ++j) {
            Name y(kesta_cert_generalnames_getitem(b, j));
            if (y && kesta_cert_generalname_equals(x.get(), y.get()) == 1) return true;
        }
    }
    return false;
}

// base followed by rdn: a new name sharing base's RDNs.
kesta_cert_dn *append_rdn(const kesta_cert_dn *base, kesta_cert_rdn *rdn)
{
    Dn dn(kesta_cert_dn_empty());
    if (!dn) return nullptr;
    for (int32_t i = 0; i < kesta_cert_dn_getitemcount(base); ++i) {
        Rdn item(kesta_cert_dn_getitem(base, i));
        if (!item || kesta_cert_dn_add(dn.get(), item.get()) != 1) return nullptr;
    }
    if (kesta_cert_dn_add(dn.get(), rdn) != 1) return nullptr;
    return dn.release();
}

// The full name of one distribution point name lists base + the relative
// name of the other.
bool full_lists_relative(const kesta_cert_dpname *full, const kesta_cert_dpname *relative, const kesta_cert_dn *base)
{
    Names names(kesta_cert_dpname_getfullname(full));
    Rdn rdn(kesta_cert_dpname_getrelname(relative));
    if (!names || !rdn) return false;
    Dn name(append_rdn(base, rdn.get()));
    return name && lists_dn(names.get(), name.get());
}

// Name match of the IDP's name p and a certificate point's name q.
bool dpnames_match(const kesta_cert_dpname *p, const kesta_cert_dpname *q, const kesta_cert_dn *base)
{
    if (p == q) return true;
    int32_t tp = kesta_cert_dpname_gettype(p), tq = kesta_cert_dpname_gettype(q);
    if (tp == 0 && tq == 0) {
        Names a(kesta_cert_dpname_getfullname(p)), b(kesta_cert_dpname_getfullname(q));
        return a && b && share_name(b.get(), a.get());
    }
    if (tp == 0 && tq == 1) return full_lists_relative(p, q, base);
    if (tp == 1 && tq == 1) {
        Rdn a(kesta_cert_dpname_getrelname(p)), b(kesta_cert_dpname_getrelname(q));
        return a && b && kesta_cert_rdn_equals(a.get(), b.get());
    }
    if (tp == 1 && tq == 0) return full_lists_relative(q, p, base);
    return false;
}

// The IDP's name is a fullName that lists dn, or one of the directory
// names of names.
bool idp_full_lists(const kesta_cert_dpname *idp_name, const kesta_cert_dn *dn, const kesta_cert_generalnames *names)
{
    Names full(kesta_cert_dpname_getfullname(idp_name));
    if (!full) return false;
    return dn ? lists_dn(full.get(), dn) : share_dn(names, full.get());
}

// ReasonFlags bits 0-8 as a mask; every reason for no flags.
int32_t reasons_mask(const kesta_bitset *flags)
{
    if (!flags) return KESTA_CRL_ALL_REASONS;
    int32_t mask = 0;
    for (int32_t i = 0; i < 9; ++i)
        if (kesta_bitset_isset(flags, i) == 1) mask |= 1 << i;
    return mask;
}

// Does the CRL (with its IDP) cover the certificate through the point (or
// with no point)? 0 with the covered reasons, 2 or 4.
int32_t scope_check(const KESTA_PKI_CRL *crl, const KESTA_PKI_CERT *cert, const kesta_cert_distpoint *dp,
                    const kesta_cert_idp *idp, int32_t *mask)
{
    if (kesta_cert_idp_isonlycontainsattrcerts(idp)) return KESTA_CRL_OUT_OF_SCOPE;
    Names crl_issuers(dp ? kesta_cert_distpoint_getcrlissuer(dp) : nullptr);
    if (crl_issuers) {
        if (!kesta_cert_idp_isindirectcrl(idp) || !lists_dn(crl_issuers.get(), crl->issuer))
            return KESTA_CRL_OUT_OF_SCOPE;
    } else if (!kesta_cert_dn_equals(crl->issuer, cert->issuer)) {
        return KESTA_CRL_OUT_OF_SCOPE;
    }
    DpName idp_name(kesta_cert_idp_getdpname(idp));
    if (idp_name) {
        DpName dp_name(dp ? kesta_cert_distpoint_getdpname(dp) : nullptr);
        bool match = false;
        if (!dp)
            match = idp_full_lists(idp_name.get(), crl->issuer, nullptr);
        else if (dp_name)
            match = dpnames_match(idp_name.get(), dp_name.get(), crl->issuer);
        else if (crl_issuers)
            match = idp_full_lists(idp_name.get(), nullptr, crl_issuers.get());
        if (!match) return KESTA_CRL_OUT_OF_SCOPE;
    }
    if (kesta_cert_idp_isonlycontainsusercerts(idp) || kesta_cert_idp_isonlycontainscacerts(idp)) {
        bool is_ca = false;
        Ext ext = find_ext(cert->exts, kBasicConstraints);
        if (ext) {
            kesta_cert_basicconstraints *bc = kesta_cert_ext_tobasicconstraints(ext.get());
            if (!bc) return KESTA_CRL_BAD_CERT;
            is_ca = kesta_cert_basicconstraints_isca(bc) != 0;
            kesta_cert_basicconstraints_free(bc);
        }
        if (kesta_cert_idp_isonlycontainsusercerts(idp) && is_ca) return KESTA_CRL_OUT_OF_SCOPE;
        if (kesta_cert_idp_isonlycontainscacerts(idp) && !is_ca) return KESTA_CRL_OUT_OF_SCOPE;
    }
    Bits point_reasons(dp ? kesta_cert_distpoint_getreasons(dp) : nullptr);
    Bits idp_reasons(kesta_cert_idp_getconverreasons(idp));
    *mask = reasons_mask(point_reasons.get()) & reasons_mask(idp_reasons.get());
    return 0;
}

/* ---------------------------------------------------------------------- */
/* Entry lookup                                                             */
/* ---------------------------------------------------------------------- */

// What one CRL says of a certificate.
struct Listing {
    int32_t code = 0; // 1 listed, 6 unknown critical entry extension, 0 not listed
    kesta_time *time = nullptr;
    int32_t reason = KESTA_CRL_REASON_NONE;
    ~Listing() { kesta_time_free(time); }
    // A listed entry with a readable date and a reason other than the
    // excluded ones.
    bool usable(bool allow_remove) const
    {
        return time && reason >= -1 && reason <= 10 && reason != kReasonUnused7 &&
               (allow_remove || reason != kReasonRemove);
    }
};

int32_t read_reason(const kesta_crl_revokedcert *entry)
{
    Ext ext = find_ext(entry_exts(entry), kReasonCode);
    if (!ext) return KESTA_CRL_REASON_NONE;
    void *value = kesta_cert_ext_decode(ext.get(), KESTA_ASN1_TYPE_ENUM);
    if (!value) return KESTA_CRL_REASON_UNREADABLE;
    Asn1Value owner(KESTA_ASN1_TYPE_ENUM, value);
    int32_t reason = 0;
    if (kesta_asn1_enum_getlong(static_cast<kesta_asn1_integer *>(value), &reason) != 1 || reason < 0)
        return KESTA_CRL_REASON_RANGE;
    return reason;
}

int32_t entry_reason(const kesta_crl_revokedcert *entry)
{
    int32_t reason = entry->reason.load(std::memory_order_relaxed);
    if (reason != kesta_crl_revokedcert::kReasonUnread) return reason;
    // Extensions that could not be listed (memory) are read again next time.
    const bool listed = !kesta_x509revcertinfo_hasexts(entry->value) || entry_exts(entry);
    reason = read_reason(entry);
    if (listed) entry->reason.store(reason, std::memory_order_relaxed);
    return reason;
}

bool unknown_critical_entry_ext(const kesta_crl_revokedcert *entry)
{
    return has_critical_outside(entry_exts(entry), {kReasonCode, kCertificateIssuer, kHoldInstruction, kInvalidityDate});
}

// Does the entry at index position belong to the certificate's issuer?
bool entry_matches(const KESTA_PKI_CRL *crl, const IndexEntry &entry, const KESTA_PKI_CERT *cert, bool indirect)
{
    if (!indirect) return entry.issuer < 0;
    if (entry.issuer < 0) return kesta_cert_dn_equals(cert->issuer, crl->issuer) != 0;
    return lists_dn(crl->issuer_names[entry.issuer], cert->issuer);
}

void look_up(const KESTA_PKI_CRL *crl, const KESTA_PKI_CERT *cert, bool indirect, Listing *out)
{
    if (!crl->index) return;
    SerialKey serial;
    if (!serial.set(kesta_x509pubkeycert_getserialno(cert->asn1))) return;
    const IndexEntry *begin = crl->index, *end = begin + crl->index_count;
    // The first entry of the run sharing the serial, if any.
    const IndexEntry *first = std::lower_bound(
        begin, end, serial, [](const IndexEntry &e, const SerialKey &key) { return e.key.compare(key) < 0; });
    for (const IndexEntry *e = first; e < end && e->key.compare(serial) == 0; ++e) {
        if (!entry_matches(crl, *e, cert, indirect)) continue;
        const kesta_crl_revokedcertlist *list = revoked_list(crl);
        const kesta_crl_revokedcert *entry = list ? list->items[e->position] : nullptr;
        if (!entry || (kesta_x509revcertinfo_hasexts(entry->value) && !entry_exts(entry))) {
            out->code = KESTA_CRL_REVOKED; // listed, but unreadable without memory: no time, so code 8
            return;
        }
        if (unknown_critical_entry_ext(entry)) {
            out->code = KESTA_CRL_UNKNOWN_ENTRY_EXT;
            return;
        }
        out->code = KESTA_CRL_REVOKED;
        out->time = time_value(kesta_x509revcertinfo_getrevdate(entry->value));
        out->reason = entry_reason(entry);
        return;
    }
}

// The outputs of a revoked answer; the time passes to the caller.
int32_t revoked(Listing &from, kesta_time **time, int32_t *reason)
{
    if (time) {
        *time = from.time;
        from.time = nullptr;
    }
    if (reason) *reason = from.reason;
    return KESTA_CRL_REVOKED;
}

// The value of an INTEGER extension as a number (NULL: absent or unreadable).
kesta_biginteger *integer_of(kesta_x509extension *ext)
{
    void *value = ext ? ext_value(ext, KESTA_ASN1_TYPE_INTEGER) : nullptr;
    if (!value) return nullptr;
    Asn1Value owner(KESTA_ASN1_TYPE_INTEGER, value);
    return integer_value(static_cast<kesta_asn1_integer *>(value));
}

int32_t read_crl_exts(KESTA_PKI_CRL *crl)
{
    if (!kesta_x509crl_hasexts(crl->value)) return 0;
    // The first extension of each type counts, as in the extension list.
    kesta_x509extension *delta_indicator = nullptr, *number = nullptr, *idp = nullptr;
    int32_t code = walk_exts(kesta_x509crl_getexts(crl->value), [&](kesta_x509extension *ext, const char *oid) {
        if (kesta_asn1_boolean_istrue(kesta_x509extension_getcritical(ext)) &&
            !oid_in(oid, {kAuthorityKeyId, kIssuerAltName, kFreshestCrl, kCrlNumber, kIssuingDistPoint,
                          kDeltaCrlIndicator, kAuthorityInfoAccess}))
            crl->unknown_critical = true;
        if (!delta_indicator && std::strcmp(oid, kDeltaCrlIndicator) == 0) delta_indicator = ext;
        if (!number && std::strcmp(oid, kCrlNumber) == 0) number = ext;
        if (!idp && std::strcmp(oid, kIssuingDistPoint) == 0) idp = ext;
        return true;
    });
    if (code != 0) return code;
    crl->delta_indicator = delta_indicator != nullptr;
    if (delta_indicator) {
        // A delta CRL: a base CRL number below its own, both non-negative.
        Big base(integer_of(delta_indicator)), own(integer_of(number));
        crl->delta = base && own && nonnegative(base.get()) && nonnegative(own.get()) &&
                     kesta_biginteger_cmp(base.get(), own.get()) < 0;
    }
    if (idp) {
        if (void *value = ext_value(idp, KESTA_ASN1_TYPE_PKIXIDP)) {
            Asn1Value owner(KESTA_ASN1_TYPE_PKIXIDP, value);
            crl->idp = kesta_cert_idp_newfromasn1(static_cast<kesta_pkixidp *>(value));
        }
        crl->idp_unreadable = crl->idp == nullptr;
    }
    return 0;
}

} // namespace

extern "C" {

KESTA_EXPORT KESTA_PKI_CRL *kesta_crl_new(const unsigned char *bytes, int32_t length, kesta_err_ctx *ctx)
{
    if (!bytes) {
        KESTA_CRL_ERR(ctx, KESTA_ERR_ARG_MISSING);
        return nullptr;
    }
    if (length <= 0) {
        KESTA_CRL_ERR(ctx, KESTA_ERR_ARG_RANGE);
        return nullptr;
    }
    auto *crl = make<KESTA_PKI_CRL>();
    if (!crl) {
        KESTA_CRL_ERR(ctx, KESTA_ERR_MALLOC);
        return nullptr;
    }
    crl->shared = make<CrlValue>();
    if (!crl->shared) {
        KESTA_CRL_ERR(ctx, KESTA_ERR_MALLOC);
        delete crl;
        return nullptr;
    }
    crl->value = crl->shared->value = kesta_x509crl_new(bytes, length, ctx);
    if (!crl->value || !fill(crl, ctx)) {
        delete crl;
        return nullptr;
    }
    return crl;
}

KESTA_EXPORT KESTA_PKI_CRL *kesta_crl_dup(KESTA_PKI_CRL *crl) { return ref(crl); }

KESTA_EXPORT void kesta_crl_free(KESTA_PKI_CRL *crl)
{
    if (unref(crl)) delete crl;
}

KESTA_EXPORT int32_t kesta_crl_getversion(const KESTA_PKI_CRL *crl) { return crl ? crl->version : -1; }

KESTA_EXPORT kesta_cert_dn *kesta_crl_getissuer(const KESTA_PKI_CRL *crl)
{
    return crl ? kesta_cert_dn_dup(crl->issuer) : nullptr;
}

KESTA_EXPORT kesta_time *kesta_crl_getthisupdate(const KESTA_PKI_CRL *crl)
{
    return crl ? time_value(kesta_x509crl_getthisupdate(crl->value)) : nullptr;
}

KESTA_EXPORT kesta_time *kesta_crl_getnextupdate(const KESTA_PKI_CRL *crl)
{
    return crl && kesta_x509crl_hasnextupdate(crl->value) ? time_value(kesta_x509crl_getnextupdate(crl->value))
                                                           : nullptr;
}

KESTA_EXPORT int kesta_crl_hasnextupdate(const KESTA_PKI_CRL *crl)
{
    return crl && kesta_x509crl_hasnextupdate(crl->value) ? 1 : 0;
}

KESTA_EXPORT int kesta_crl_hasexts(const KESTA_PKI_CRL *crl)
{
    return crl && kesta_x509crl_hasexts(crl->value) ? 1 : 0;
}

KESTA_EXPORT int kesta_crl_hasrevokedcertlist(const KESTA_PKI_CRL *crl) {
    return crl && kesta_x509crl_hasrevcerts(crl->value) ? 1 : 0;
}

KESTA_EXPORT kesta_cert_exts *kesta_crl_getexts(const KESTA_PKI_CRL *crl)
{
    return crl ? kesta_cert_exts_dup(crl_exts(crl)) : nullptr;
}

KESTA_EXPORT kesta_cert_algorithmid *kesta_crl_getsignalgorithm(const KESTA_PKI_CRL *crl)
{
    return crl && !crl->alg_mismatch ? kesta_crl_getoutersignalgorithm(crl) : nullptr;
}

KESTA_EXPORT kesta_cert_algorithmid *kesta_crl_getoutersignalgorithm(const KESTA_PKI_CRL *crl)
{
    return crl ? kesta_cert_algorithmid_new(kesta_x509crl_getsignalgo(crl->value)) : nullptr;
}

KESTA_EXPORT kesta_cert_algorithmid *kesta_crl_getinnersignalgorithm(const KESTA_PKI_CRL *crl)
{
    return crl ? kesta_cert_algorithmid_new(kesta_x509crl_getinnersignalgo(crl->value)) : nullptr;
}

KESTA_EXPORT kesta_data_blob *kesta_crl_getsignvalue(const KESTA_PKI_CRL *crl)
{
    return crl ? bitstring_octets(kesta_x509crl_getsignvalue(crl->value)) : nullptr;
}

KESTA_EXPORT int32_t kesta_crl_getsignvalueunusedbits(const KESTA_PKI_CRL *crl)
{
    return crl ? crl->sign_unused_bits : -1;
}

KESTA_EXPORT kesta_data_blob *kesta_crl_gettbs(KESTA_PKI_CRL *crl)
{
    return crl ? tbs_octets(crl->value, kesta_x509crl_gettbsocts) : nullptr;
}

KESTA_EXPORT kesta_data_blob *kesta_crl_encode(KESTA_PKI_CRL *crl)
{
    return crl ? der_of(KESTA_ASN1_TYPE_X509CRL, crl->value) : nullptr;
}

KESTA_EXPORT kesta_x509crl *kesta_crl_getasn1(KESTA_PKI_CRL *crl)
{
    return crl ? static_cast<kesta_x509crl *>(kesta_asn1_dupobject(KESTA_ASN1_TYPE_X509CRL, crl->value, nullptr))
               : nullptr;
}

KESTA_EXPORT kesta_crl_revokedcertlist *kesta_crl_getrevokedcertlist(const KESTA_PKI_CRL *crl)
{
    return crl ? ref(revoked_list(crl)) : nullptr;
}

KESTA_EXPORT int32_t kesta_crl_revokedcertlist_getitemcount(const kesta_crl_revokedcertlist *list)
{
    return list_count(list);
}

KESTA_EXPORT kesta_crl_revokedcert *kesta_crl_revokedcertlist_getitem(const kesta_crl_revokedcertlist *list,
                                                                      int32_t index)
{
    return list_item(list, index);
}

KESTA_EXPORT kesta_crl_revokedcertlist *kesta_crl_revokedcertlist_dup(kesta_crl_revokedcertlist *list)
{
    return ref(list);
}

KESTA_EXPORT void kesta_crl_revokedcertlist_free(kesta_crl_revokedcertlist *list)
{
    if (unref(list)) delete list;
}

KESTA_EXPORT kesta_crl_revokedcert *kesta_crl_revokedcert_dup(kesta_crl_revokedcert *entry) { return ref(entry); }

KESTA_EXPORT void kesta_crl_revokedcert_free(kesta_crl_revokedcert *entry) { entry_release(entry); }

KESTA_EXPORT kesta_biginteger *kesta_crl_revokedcert_getserialnumber(const kesta_crl_revokedcert *entry)
{
    return entry ? integer_value(kesta_x509revcertinfo_getserilano(entry->value)) : nullptr;
}

KESTA_EXPORT kesta_asn1_integer *kesta_crl_revokedcert_getserialnumber_ex(const kesta_crl_revokedcert *entry)
{
    return entry ? static_cast<kesta_asn1_integer *>(kesta_asn1_dupobject(
                       KESTA_ASN1_TYPE_INTEGER, kesta_x509revcertinfo_getserilano(entry->value), nullptr))
                 : nullptr;
}

KESTA_EXPORT kesta_time *kesta_crl_revokedcert_getrevdate(const kesta_crl_revokedcert *entry)
{
    return entry ? time_value(kesta_x509revcertinfo_getrevdate(entry->value)) : nullptr;
}

KESTA_EXPORT int kesta_crl_revokedcert_hasexts(const kesta_crl_revokedcert *entry)
{
    return entry && kesta_x509revcertinfo_hasexts(entry->value) ? 1 : 0;
}

KESTA_EXPORT kesta_cert_exts *kesta_crl_revokedcert_getexts(const kesta_crl_revokedcert *entry)
{
    return entry ? kesta_cert_exts_dup(const_cast<kesta_cert_exts *>(entry_exts(entry))) : nullptr;
}

KESTA_EXPORT int kesta_crl_isinvalidity(const KESTA_PKI_CRL *crl, const kesta_time *time)
{
    if (!crl || !time) return 0;
    Time start(kesta_crl_getthisupdate(crl));
    if (!start || kesta_time_cmp(start.get(), time) > 0) return 0;
    if (!kesta_crl_hasnextupdate(crl)) return 1;
    Time end(kesta_crl_getnextupdate(crl));
    return end && kesta_time_cmp(time, end.get()) <= 0 ? 1 : 0;
}

KESTA_EXPORT int kesta_crl_isdcrl(const KESTA_PKI_CRL *crl) { return crl && crl->delta ? 1 : 0; }

KESTA_EXPORT int kesta_crl_ismatchdcrl(const KESTA_PKI_CRL *crl, const KESTA_PKI_CRL *delta)
{
    if (!crl || !delta || !is_complete(crl) || !kesta_crl_isdcrl(delta)) return 0;
    if (!kesta_cert_dn_equals(crl->issuer, delta->issuer)) return 0;
    const kesta_cert_exts *complete_exts = crl_exts(crl), *delta_exts = crl_exts(delta);
    if (!same_idp(complete_exts, delta_exts)) return 0;
    if (!same_critical_exts(complete_exts, delta_exts)) return 0;
    Big number(integer_ext(complete_exts, kCrlNumber));
    Big base(integer_ext(delta_exts, kDeltaCrlIndicator));
    Big delta_number(integer_ext(delta_exts, kCrlNumber));
    return number && base && delta_number && kesta_biginteger_cmp(number.get(), base.get()) >= 0 &&
                   kesta_biginteger_cmp(number.get(), delta_number.get()) < 0
               ? 1
               : 0;
}

KESTA_EXPORT int32_t kesta_crl_verifycert(const KESTA_PKI_CRL *crl, const KESTA_PKI_CRL *delta,
                                          const KESTA_PKI_CERT *cert, kesta_time **time, int32_t *reason,
                                          int32_t *mask)
{
    if (!cert) return KESTA_CRL_BAD_CERT;
    if (!crl) return KESTA_CRL_BAD_CRL;
    if (crl->unknown_critical) return KESTA_CRL_UNKNOWN_CRITICAL;
    if (crl->delta_indicator) return KESTA_CRL_BAD_CRL;
    if (delta && (!kesta_crl_ismatchdcrl(crl, delta) || !same_akid(crl, delta))) return KESTA_CRL_DELTA_MISMATCH;

    Dps points;
    if (Ext ext = find_ext(cert->exts, kCrlDistPoints)) {
        points.p = kesta_cert_ext_tocrldp(ext.get());
        if (!points || kesta_cert_crldps_getitemcount(points.get()) == 0) return KESTA_CRL_BAD_CERT;
    }
    if (crl->idp_unreadable) return KESTA_CRL_BAD_CRL;
    const kesta_cert_idp *idp = crl->idp;

    int32_t covered = 0;
    int32_t scope = 0;
    if (!points) {
        scope = scope_check(crl, cert, nullptr, idp, &covered);
    } else {
        for (int32_t i = 0; i < kesta_cert_crldps_getitemcount(points.get()); ++i) {
            Dp point(kesta_cert_crldps_getitem(points.get(), i));
            scope = scope_check(crl, cert, point.get(), idp, &covered);
            if (scope == 0) break;
        }
    }
    if (scope != 0) return scope;
    if ((covered & KESTA_CRL_ALL_REASONS) == KESTA_CRL_ALL_REASONS) covered = KESTA_CRL_ALL_REASONS;
    if (mask) *mask = covered;
    const int32_t not_listed =
        covered == KESTA_CRL_ALL_REASONS ? KESTA_CRL_NOT_REVOKED : KESTA_CRL_NOT_REVOKED_PARTIAL;
    const bool indirect = kesta_cert_idp_isindirectcrl(idp) != 0;

    Listing base;
    look_up(crl, cert, indirect, &base);
    if (base.code == KESTA_CRL_UNKNOWN_ENTRY_EXT) return KESTA_CRL_UNKNOWN_ENTRY_EXT;
    if (base.code == KESTA_CRL_REVOKED && !base.usable(false)) return KESTA_CRL_BAD_ENTRY;
    if (!delta) return base.code == KESTA_CRL_REVOKED ? revoked(base, time, reason) : not_listed;

    // A faulty delta entry is reported whatever the complete CRL says.
    Listing change;
    look_up(delta, cert, indirect, &change);
    if (change.code == KESTA_CRL_UNKNOWN_ENTRY_EXT) return KESTA_CRL_UNKNOWN_ENTRY_EXT;
    if (change.code == KESTA_CRL_REVOKED && !change.usable(true)) return KESTA_CRL_BAD_ENTRY;
    const bool in_delta = change.code == KESTA_CRL_REVOKED;

    if (base.code != KESTA_CRL_REVOKED) {
        if (!in_delta) return not_listed;
        if (change.reason == kReasonRemove) {
            if (reason) *reason = kReasonRemove;
            if (time) *time = nullptr;
            return not_listed;
        }
        return revoked(change, time, reason);
    }
    if (base.reason != kReasonHold) {
        bool delta_says = in_delta && change.reason != kReasonRemove && change.reason != kReasonHold;
        return revoked(delta_says ? change : base, time, reason);
    }
    // On hold in the complete CRL: the hold stays in force until a delta
    // releases it with removeFromCRL; a delta that lists it otherwise
    // gives the newer time and reason.
    if (in_delta && change.reason == kReasonRemove) return KESTA_CRL_NOT_REVOKED;
    return revoked(in_delta ? change : base, time, reason);
}

} // extern "C"

namespace kesta::cert {

const unsigned char *crl_tbs(KESTA_PKI_CRL *crl, int32_t *length)
{
    return crl ? kesta_x509crl_tbsref(crl->value, length) : nullptr;
}

const unsigned char *crl_der(KESTA_PKI_CRL *crl, int32_t *length)
{
    return crl ? kesta_x509crl_encodedref(crl->value, length) : nullptr;
}

VerifiedSigners &crl_verified_signers(KESTA_PKI_CRL *crl) { return crl->verified; }

} // namespace kesta::cert
