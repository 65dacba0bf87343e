// The certification path builder and its paths: trust anchors and a pool
// of CA certificates linked by names (an index of subject names kept
// current as CA certificates are added), searched breadth-first from a
// certificate or a CRL towards the anchors.
#include <algorithm>
#include <new>
#include <string_view>

#include "cert_internal.h"
#include "certpath_internal.h"

using namespace kesta::cert;

// Owns its paths and releases each with kesta_certpath_free when deleted.
struct kesta_certpaths {
    std::vector<kesta_certpath *> paths;
    ~kesta_certpaths()
    {
        for (kesta_certpath *p : paths) kesta_certpath_free(p);
    }
};

namespace {

// The key usage and basic constraints extension identifiers. Bits 5 and 6 are keyCertSign and
// cRLSign in X.509 key usage, and version value 2 encodes v3.
constexpr const char *kKeyUsage = "2.5.29.15";
constexpr const char *kBasicConstraints = "2.5.29.19";
constexpr int32_t kKeyCertSign = 5;
constexpr int32_t kCrlSign = 6;
constexpr int32_t kVersion3 = 2;

// v1 and v2 certificates are taken as they are; a v3 one must be allowed to
// sign certificates (then with cA set) or CRLs.
bool acceptable_ca(const KESTA_PKI_CERT *cert)
{
    // A v3 certificate without extensions is rejected. So is one without a key usage extension,
    // since no bits means neither sign flag is set.
    if (cert->version != kVersion3) return true;
    if (!cert->exts) return false;
    kesta_cert_ext *ku = kesta_cert_exts_find(cert->exts, kKeyUsage);
    kesta_bitset *bits = ku ? kesta_cert_ext_tobitstring(ku) : nullptr;
    kesta_cert_ext_free(ku);
    bool cert_sign = bits && kesta_bitset_isset(bits, kKeyCertSign) == 1;
    bool crl_sign = bits && kesta_bitset_isset(bits, kCrlSign) == 1;
    kesta_bitset_free(bits);
    // With only cRLSign set it is accepted without checking basic constraints. With keyCertSign
    // set, cA must be true.
    if (!cert_sign) return crl_sign;
    kesta_cert_ext *bc = kesta_cert_exts_find(cert->exts, kBasicConstraints);
    kesta_cert_basicconstraints *value = bc ? kesta_cert_ext_tobasicconstraints(bc) : nullptr;
    kesta_cert_ext_free(bc);
    bool is_ca = value && kesta_cert_basicconstraints_isca(value);
    kesta_cert_basicconstraints_free(value);
    return is_ca;
}

// The DER of a certificate; empty when it cannot be written.
std::vector<unsigned char> encoding_of(KESTA_PKI_CERT *cert)
{
    std::vector<unsigned char> out;
    kesta_data_blob *der = kesta_cert_encode(cert);
    // A failed or empty encoding gives an empty vector, which find and the builder functions treat
    // as no match or a failure.
    if (der && der->length > 0) out.assign(der->data, der->data + der->length);
    kesta_data_blob_free(der);
    return out;
}

uint64_t hash_of(const std::vector<unsigned char> &der)
{
    // Only a bucket key for by_encoding. Equality is always confirmed by comparing whole
    // encodings.
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char *>(der.data()), der.size()));
}

// The table position in [from, to) of a certificate equal to one of the DER
// encoding (kesta_cert_cmp's equality), or -1.
int32_t find(const kesta_certpathbuider *b, const std::vector<unsigned char> &der, int32_t from, int32_t to)
{
    if (der.empty()) return -1;
    auto range = b->by_encoding.equal_range(hash_of(der));
    int32_t found = -1;
    for (auto it = range.first; it != range.second; ++it) {
        const int32_t i = it->second;
        // Hash buckets come in no particular order, so the smallest matching position in [from,
        // to) is kept.
        if (i < from || i >= to || (found >= 0 && i > found)) continue;
        if (encoding_of(b->table[size_t(i)]) == der) found = i;
    }
    return found;
}

// Whether the issuer name of table[a] is the subject name of table[l].
bool issued_by(kesta_certpathbuider *b, int32_t a, int32_t l)
{
    // compared counts every name comparison, both here and in Search::names_issuer.
    ++b->compared;
    return kesta_cert_dn_equals(b->table[size_t(a)]->issuer, b->table[size_t(l)]->subject) != 0;
}

// The table positions whose subject may be the name of hash h, in
// increasing order (to be confirmed by comparing the names).
const std::vector<int32_t> &candidates(const kesta_certpathbuider *b, uint64_t h)
{
    // A miss returns this empty list by reference, so callers iterate without copying. Positions
    // are increasing because put appends them in table order.
    static const std::vector<int32_t> none;
    auto found = b->by_subject.find(h);
    return found == b->by_subject.end() ? none : found->second;
}

// Room for one more element, growing geometrically (reserve alone would
// reallocate on every call).
template <class V>
void room_for_one(V &v)
{
    // A full vector doubles, with a minimum of 16; one at capacity 16 grows to 32. After this,
    // push_back cannot reallocate or throw.
    if (v.size() == v.capacity()) v.reserve(std::max<size_t>(16, v.capacity() * 2));
}

// Adds a reference to the table and its index entries; false when memory
// runs out (nothing changes).
bool put(kesta_certpathbuider *b, KESTA_PKI_CERT *cert, const std::vector<unsigned char> &der)
{
    KESTA_PKI_CERT *copy = kesta_cert_dup(cert);
    if (!copy) return false;
    const int32_t position = int32_t(b->table.size());
    const uint64_t subject = dn_match_hash(copy->subject);
    std::vector<int32_t> *bucket = nullptr;
    // Every step that can throw comes before any push_back. Once past the try block, table,
    // issuer_hash and the subject bucket grow together and stay parallel. Anchors fill positions
    // below anchor_count because kesta_certpathbuider_new puts them first.
    try {
        room_for_one(b->table);
        room_for_one(b->issuer_hash);
        bucket = &b->by_subject[subject];
        room_for_one(*bucket);
        b->by_encoding.emplace(hash_of(der), position);
    } catch (const std::bad_alloc &) {
        // Erasing a bucket that was created empty keeps by_subject free of entries with no
        // positions.
        if (bucket && bucket->empty()) b->by_subject.erase(subject);
        kesta_cert_free(copy);
        return false;
    }
    b->table.push_back(copy);
    b->issuer_hash.push_back(dn_match_hash(copy->issuer));
    bucket->push_back(position);
    return true;
}

// One partial path: a table position and the partial path it extends
// (-1 for none). The search keeps them in one array in the order queued, so
// the array is the breadth-first queue as well.
struct Partial {
    // An index into the table.
    int32_t position;
    // An index into the search's partial array, not the table.
    int32_t parent;
    // How many pool certificates the partial path holds. The first one queued has depth 1.
    int32_t depth;
};

class Search {
public:
    Search(kesta_certpathbuider *b, KESTA_PKI_CERT *target) : b_(b), target_(target) {}

    // Paths from a name (a certificate's or a CRL's issuer); false when
    // memory runs out.
    bool run(const kesta_cert_dn *issuer, kesta_certpaths *out)
    {
        out_ = out;
        // explored is reset each run, so it reports only this search's partials.
        b_->explored = 0;
        const std::vector<int32_t> &first = candidates(b_, dn_match_hash(issuer));
        // A direct anchor path holds no pool certificate. So it is offered only when no
        // certificate must be included.
        if (b_->must_include < 0) {
            for (int32_t a : first) {
                // Candidates are in increasing position and anchors come first, so the first
                // non-anchor ends the anchor part.
                if (a >= b_->anchor_count || full()) break;
                if (names_issuer(issuer, a) && !add_path(a, -1)) return false;
            }
        }
        for (int32_t k : first) {
            if (full()) break;
            if (k >= b_->anchor_count && names_issuer(issuer, k) && !queue(k, -1, 1)) return false;
        }
        // partials_ grows while head walks it, which gives breadth-first order. The search ends
        // when the queue is drained or max_count paths are found.
        for (size_t head = 0; head < partials_.size() && !full(); ++head) {
            const Partial p = partials_[head];
            for (int32_t l : candidates(b_, b_->issuer_hash[size_t(p.position)])) {
                if (full()) break;
                // A certificate already on this partial path is skipped, which keeps cycles of
                // cross-issued certificates from looping.
                if (occurs(int32_t(head), l) || !issued_by(b_, p.position, l)) continue;
                if (l < b_->anchor_count) {
                    if (b_->must_include >= 0 && !occurs(int32_t(head), b_->must_include)) continue;
                    if (!add_path(l, int32_t(head))) return false;
                } else if (p.depth < KESTA_CERTPATH_MAX_DEPTH) {
                    if (!queue(l, int32_t(head), p.depth + 1)) return false;
                }
            }
        }
        return true;
    }

private:
    bool full() const { return int32_t(out_->paths.size()) >= b_->max_count; }

    bool names_issuer(const kesta_cert_dn *issuer, int32_t position)
    {
        ++b_->compared;
        return kesta_cert_dn_equals(b_->table[size_t(position)]->subject, issuer) != 0;
    }

    bool occurs(int32_t partial, int32_t position) const
    {
        // Walks the parent links from the partial to its first certificate.
        for (int32_t i = partial; i >= 0; i = partials_[size_t(i)].parent)
            if (partials_[size_t(i)].position == position) return true;
        return false;
    }

    bool queue(int32_t position, int32_t parent, int32_t depth)
    {
        if (int32_t(partials_.size()) >= KESTA_CERTPATH_MAX_PARTIAL) return true; // bounded: dropped
        try {
            partials_.push_back(Partial{position, parent, depth});
        } catch (const std::bad_alloc &) {
            return false;
        }
        // explored equals the number of partials queued so far.
        b_->explored = int32_t(partials_.size());
        return true;
    }

    // The path (anchor; the target when there is one, then the partial
    // path from its first certificate on).
    bool add_path(int32_t anchor, int32_t partial)
    {
        std::vector<KESTA_PKI_CERT *> certs;
        if (target_) certs.push_back(target_);
        std::vector<KESTA_PKI_CERT *> chain;
        for (int32_t i = partial; i >= 0; i = partials_[size_t(i)].parent)
            chain.push_back(b_->table[size_t(partials_[size_t(i)].position)]);
        // chain runs from the last certificate back to the first
        certs.insert(certs.end(), chain.rbegin(), chain.rend());
        kesta_certpath *path =
            kesta_certpath_new(b_->table[size_t(anchor)], certs.empty() ? nullptr : certs.data(), int32_t(certs.size()));
        if (!path) return false;
        try {
            out_->paths.push_back(path);
        } catch (const std::bad_alloc &) {
            kesta_certpath_free(path);
            return false;
        }
        return true;
    }

    kesta_certpathbuider *b_;
    KESTA_PKI_CERT *target_;
    kesta_certpaths *out_ = nullptr;
    std::vector<Partial> partials_;
};

kesta_certpaths *search(kesta_certpathbuider *b, KESTA_PKI_CERT *target, const kesta_cert_dn *issuer)
{
    // run reports memory failure as false, and vector growth may also throw. Either way the
    // partial result is deleted and NULL returned.
    auto *paths = new (std::nothrow) kesta_certpaths();
    if (!paths) return nullptr;
    try {
        Search s(b, target);
        if (s.run(issuer, paths)) return paths;
    } catch (const std::bad_alloc &) {
    }
    delete paths;
    return nullptr;
}

} // namespace

extern "C" {

KESTA_EXPORT kesta_certpathbuider *kesta_certpathbuider_new(KESTA_PKI_CERT **anchors, int32_t count)
{
    // A null list, a non-positive count or any null anchor gives no builder.
    if (!anchors || count <= 0) return nullptr;
    for (int32_t i = 0; i < count; ++i)
        if (!anchors[i]) return nullptr;
    auto *b = new (std::nothrow) kesta_certpathbuider();
    if (!b) return nullptr;
    try {
        // The table is reserved at a multiple of 16 above count. A count of 20 gives 32, and a
        // count of 16 also gives 32.
        b->table.reserve(size_t(count / 16 + 1) * 16);
        for (int32_t i = 0; i < count; ++i) {
            std::vector<unsigned char> der = encoding_of(anchors[i]);
            // An anchor that cannot be encoded fails the whole builder through the same path as a
            // memory failure.
            if (der.empty() || !put(b, anchors[i], der)) throw std::bad_alloc();
            ++b->anchor_count;
        }
    } catch (const std::bad_alloc &) {
        kesta_certpathbuider_free(b);
        return nullptr;
    }
    return b;
}

KESTA_EXPORT void kesta_certpathbuider_free(kesta_certpathbuider *builder)
{
    if (!builder) return;
    // The table holds copies from kesta_cert_dup, so each one is freed here.
    for (KESTA_PKI_CERT *c : builder->table) kesta_cert_free(c);
    delete builder;
}

KESTA_EXPORT int kesta_certpathbuider_setmaxcount(kesta_certpathbuider *builder, int32_t count)
{
    // The count must be positive.
    if (!builder || count <= 0) return 0;
    builder->max_count = count;
    return 1;
}

KESTA_EXPORT int kesta_certpathbuider_setmustincludecert(kesta_certpathbuider *builder, KESTA_PKI_CERT *cert)
{
    if (!builder) return 0;
    // A null certificate returns 1 and leaves the setting as it was.
    if (!cert) return 1;
    std::vector<unsigned char> der = encoding_of(cert);
    // The certificate must already be in the pool, added through kesta_certpathbuider_addcacert.
    // An anchor or an unknown certificate gives 0.
    if (find(builder, der, 0, builder->anchor_count) >= 0) return 0;
    int32_t position = find(builder, der, builder->anchor_count, int32_t(builder->table.size()));
    if (position < 0) return 0;
    builder->must_include = position;
    return 1;
}

KESTA_EXPORT int kesta_certpathbuider_addcacert(kesta_certpathbuider *builder, KESTA_PKI_CERT *cert)
{
    if (!builder || !cert) return 0;
    const int32_t n = int32_t(builder->table.size());
    std::vector<unsigned char> der;
    try {
        der = encoding_of(cert);
        if (der.empty()) return 0;
        // An anchor is refused. A certificate already in the pool gives 1 without a second entry,
        // and only then is the CA test applied.
        if (find(builder, der, 0, builder->anchor_count) >= 0) return 0;
        if (find(builder, der, builder->anchor_count, n) >= 0) return 1;
    } catch (const std::bad_alloc &) {
        return 0;
    }
    if (!acceptable_ca(cert)) return 0;
    return put(builder, cert, der) ? 1 : 0;
}

KESTA_EXPORT kesta_certpaths *kesta_certpathbuider_getcertpath(kesta_certpathbuider *builder, KESTA_PKI_CERT *cert)
{
    if (!builder || !cert) return nullptr;
    int32_t anchor = find(builder, encoding_of(cert), 0, builder->anchor_count);
    // A certificate that is itself an anchor yields one path with no certificates, without
    // searching.
    if (anchor >= 0) {
        auto *paths = new (std::nothrow) kesta_certpaths();
        kesta_certpath *path = paths ? kesta_certpath_new(builder->table[size_t(anchor)], nullptr, 0) : nullptr;
        if (!path) {
            delete paths;
            return nullptr;
        }
        paths->paths.push_back(path);
        builder->explored = 0;
        return paths;
    }
    // The search starts from the certificate's issuer name, and the certificate leads each path
    // found.
    return search(builder, cert, cert->issuer);
}

KESTA_EXPORT kesta_certpaths *kesta_certpathbuider_getcrlpath(kesta_certpathbuider *builder, KESTA_PKI_CRL *crl)
{
    if (!builder || !crl) return nullptr;
    kesta_cert_dn *issuer = kesta_crl_getissuer(crl);
    if (!issuer) return nullptr;
    // With no target, each path holds only CA certificates leading from the CRL's issuer to an
    // anchor.
    kesta_certpaths *paths = search(builder, nullptr, issuer);
    kesta_cert_dn_free(issuer);
    return paths;
}

KESTA_EXPORT kesta_certpath *kesta_certpath_new(KESTA_PKI_CERT *anchor, KESTA_PKI_CERT **certs, int32_t count)
{
    // count must be zero when certs is NULL, and every entry must be non-null.
    if (!anchor || count < 0 || (!certs && count != 0)) return nullptr;
    for (int32_t i = 0; i < count; ++i)
        if (!certs[i]) return nullptr;
    auto *path = new (std::nothrow) kesta_certpath();
    if (!path) return nullptr;
    try {
        // The path holds its own copies, from kesta_cert_dup, of the anchor and each certificate.
        path->anchor = kesta_cert_dup(anchor);
        if (!path->anchor) throw std::bad_alloc();
        path->certs.reserve(size_t(count));
        for (int32_t i = 0; i < count; ++i) {
            KESTA_PKI_CERT *copy = kesta_cert_dup(certs[i]);
            if (!copy) throw std::bad_alloc();
            path->certs.push_back(copy);
        }
    } catch (const std::bad_alloc &) {
        delete path;
        return nullptr;
    }
    return path;
}

// Shares the path through ref instead of copying it. kesta_certpath_free deletes it only when
// unref reports the last reference.
KESTA_EXPORT kesta_certpath *kesta_certpath_dup(kesta_certpath *path) { return ref(path); }

KESTA_EXPORT void kesta_certpath_free(kesta_certpath *path)
{
    if (unref(path)) delete path;
}

KESTA_EXPORT KESTA_PKI_CERT *kesta_certpath_getta(const kesta_certpath *path)
{
    // The caller gets its own copy and frees it.
    return path ? kesta_cert_dup(path->anchor) : nullptr;
}

KESTA_EXPORT int32_t kesta_certpath_getcount(const kesta_certpath *path)
{
    // -1 for a null path. Otherwise the count excludes the anchor.
    return path ? int32_t(path->certs.size()) : -1;
}

KESTA_EXPORT KESTA_PKI_CERT *kesta_certpath_getcert(const kesta_certpath *path, int32_t index)
{
    if (!path || index < 0 || index >= int32_t(path->certs.size())) return nullptr;
    return kesta_cert_dup(path->certs[size_t(index)]);
}

KESTA_EXPORT int32_t kesta_certpaths_getcount(const kesta_certpaths *paths)
{
    return paths ? int32_t(paths->paths.size()) : -1;
}

KESTA_EXPORT kesta_certpath *kesta_certpaths_get(const kesta_certpaths *paths, int32_t index)
{
    if (!paths || index < 0 || index >= int32_t(paths->paths.size())) return nullptr;
    // The caller gets a reference through ref and releases it with kesta_certpath_free.
    return ref(paths->paths[size_t(index)]);
}

KESTA_EXPORT void kesta_certpaths_free(kesta_certpaths *paths) { delete paths; }

} // extern "C"
