/* Affine points on big integers and the group operations, carried out by the
 * fixed-width arithmetic of the point's curve. */
#include "ecc_ops.h"
#include "pk_common.h"

#include <cstring>
#include <vector>

using kesta::pk::Bn;

namespace {

kesta_ecc_point *alloc_point() {
    auto *p = static_cast<kesta_ecc_point *>(KESTA_MALLOC(sizeof(kesta_ecc_point)));
    if (p) p->x = p->y = nullptr;
    return p;
}

/* One coordinate reduced into [0, p) as L bytes. */
bool coord(const kesta_ecc_domainparameters *d, const kesta_biginteger *v, unsigned char *out,
           size_t L) {
    if (kesta_biginteger_getsign(v) >= 0 && kesta_biginteger_cmp(v, d->p) < 0)
        return kesta::pk::to_fixed(v, out, L);
    Bn r(kesta_biginteger_mod(v, d->p));
    return r && kesta::pk::to_fixed(r.get(), out, L);
}

/* The arithmetic, L, and the point's coordinates (absent for infinity). */
struct Args {
    const kesta::ecc::Ops *ops = nullptr;
    size_t L = 0;
    std::vector<unsigned char> x, y;
    bool infinity = false;
};

bool load(const kesta_ecc_domainparameters *d, const kesta_ecc_point *p, Args &a) {
    a.ops = kesta::ecc::ops_of(d);
    if (!a.ops || !p) return false;
    a.L = a.ops->L;
    if (kesta_ecc_point_isinfinity(p)) {
        a.infinity = true;
        return true;
    }
    if (!p->x || !p->y) return false;
    a.x.resize(a.L);
    a.y.resize(a.L);
    return coord(d, p->x, a.x.data(), a.L) && coord(d, p->y, a.y.data(), a.L);
}

/* A point taking over both coordinates; NULL when either is missing. */
kesta_ecc_point *adopt_point(Bn x, Bn y) {
    if (!x || !y) return nullptr;
    kesta_ecc_point *p = alloc_point();
    if (!p) return nullptr;
    p->x = x.release();
    p->y = y.release();
    return p;
}

kesta_ecc_point *result(int rc, const unsigned char *x, const unsigned char *y, size_t L) {
    if (rc < 0) return nullptr;
    if (rc == 0) return kesta_ecc_newinfinitypoint();
    return adopt_point(Bn(kesta_biginteger_newunsigneddata(x, static_cast<int32_t>(L))),
                       Bn(kesta_biginteger_newunsigneddata(y, static_cast<int32_t>(L))));
}

/* k reduced modulo n as nbytes (k * P = (k mod n) * P on a group of order n). */
bool scalar(const kesta_ecc_domainparameters *d, const kesta_biginteger *k, size_t nbytes,
            std::vector<unsigned char> &out) {
    out.assign(nbytes, 0);
    if (kesta_biginteger_getsign(k) >= 0 && kesta_biginteger_cmp(k, d->n) < 0)
        return kesta::pk::to_fixed(k, out.data(), nbytes);
    Bn r(kesta_biginteger_mod(k, d->n));
    return r && kesta::pk::to_fixed(r.get(), out.data(), nbytes);
}

bool all_zero(const std::vector<unsigned char> &v) {
    unsigned char acc = 0;
    for (unsigned char c : v) acc |= c;
    return acc == 0;
}

kesta_ecc_point *multiply(const kesta_ecc_domainparameters *d, const kesta_ecc_point *p,
                          const kesta_biginteger *k, bool secret) {
    Args a;
    if (!d || !k || kesta_biginteger_getsign(k) < 0 || !load(d, p, a)) return nullptr;
    if (a.infinity) return kesta_ecc_newinfinitypoint();
    std::vector<unsigned char> kb;
    if (!scalar(d, k, a.ops->nbytes, kb)) return nullptr;
    std::vector<unsigned char> ox(a.L), oy(a.L);
    int rc;
    if (all_zero(kb)) {
        rc = 0;
    } else if (a.ops->has_comb() && kesta_biginteger_cmp(p->x, d->G->x) == 0 &&
               kesta_biginteger_cmp(p->y, d->G->y) == 0) {
        /* the generator, a public point: its precomputed multiples serve */
        rc = a.ops->mul_fixed_base(ox.data(), oy.data(), kb.data(), secret);
    } else {
        rc = a.ops->mul(ox.data(), oy.data(), a.x.data(), a.y.data(), kb.data(), secret);
    }
    kesta_cleanse(kb.data(), kb.size());
    return result(rc, ox.data(), oy.data(), a.L);
}

} // namespace

extern "C" {

KESTA_EXPORT kesta_ecc_point *kesta_ecc_newpoint(const kesta_biginteger *x, const kesta_biginteger *y) {
    if (!x || !y) return nullptr;
    return adopt_point(Bn(kesta_biginteger_dup(x)), Bn(kesta_biginteger_dup(y)));
}

KESTA_EXPORT void kesta_ecc_freepoint(kesta_ecc_point *point) {
    if (!point) return;
    kesta_biginteger_free(point->x);
    kesta_biginteger_free(point->y);
    kesta_free(point);
}

KESTA_EXPORT int kesta_ecc_point_isinfinity(const kesta_ecc_point *p) {
    return p && !p->x && !p->y ? 1 : 0;
}

KESTA_EXPORT kesta_ecc_point *kesta_ecc_newinfinitypoint(void) { return alloc_point(); }

KESTA_EXPORT kesta_ecc_point *kesta_ecc_point_dup(const kesta_ecc_point *p) {
    if (!p) return nullptr;
    if (kesta_ecc_point_isinfinity(p)) return kesta_ecc_newinfinitypoint();
    return kesta_ecc_newpoint(p->x, p->y);
}

KESTA_EXPORT int kesta_ecc_point_oncurve(const kesta_ecc_domainparameters *domain,
                                         const kesta_ecc_point *p) {
    Args a;
    if (!domain || !load(domain, p, a)) return 0;
    if (a.infinity) return 1;
    return a.ops->on_curve(a.x.data(), a.y.data()) ? 1 : 0;
}

KESTA_EXPORT kesta_ecc_point *kesta_ecc_point_add(const kesta_ecc_domainparameters *domain,
                                                  const kesta_ecc_point *p, const kesta_ecc_point *q) {
    Args a, b;
    if (!domain || !load(domain, p, a) || !load(domain, q, b)) return nullptr;
    std::vector<unsigned char> ox(a.L), oy(a.L);
    int rc = a.ops->add(ox.data(), oy.data(), a.infinity ? nullptr : a.x.data(), a.y.data(),
                        b.infinity ? nullptr : b.x.data(), b.y.data());
    return result(rc, ox.data(), oy.data(), a.L);
}

KESTA_EXPORT kesta_ecc_point *kesta_ecc_point_double(const kesta_ecc_domainparameters *domain,
                                                     const kesta_ecc_point *p) {
    Args a;
    if (!domain || !load(domain, p, a)) return nullptr;
    if (a.infinity) return kesta_ecc_newinfinitypoint();
    std::vector<unsigned char> ox(a.L), oy(a.L);
    int rc = a.ops->dbl(ox.data(), oy.data(), a.x.data(), a.y.data());
    return result(rc, ox.data(), oy.data(), a.L);
}

KESTA_EXPORT kesta_ecc_point *kesta_ecc_point_mul(const kesta_ecc_domainparameters *domain,
                                                  const kesta_ecc_point *p, const kesta_biginteger *k) {
    return multiply(domain, p, k, true);
}

KESTA_EXPORT kesta_ecc_point *kesta_ecc_point_mul_public(const kesta_ecc_domainparameters *domain,
                                                         const kesta_ecc_point *p,
                                                         const kesta_biginteger *k) {
    return multiply(domain, p, k, false);
}

} // extern "C"
