/* The fixed-width arithmetic behind each curve of the table, one width per
 * limb count. */
#if defined(__GNUC__) && !defined(__clang__)
/* GCC's vectoriser moves the limb selects and copies of the point formulas
 * through vector registers, which more than doubles the time of a doubling. */
#pragma GCC optimize("no-tree-vectorize")
#endif
#include "ecc_field.h"
#include "ecc_ops.h"

#include <memory>

namespace kesta::ecc {
namespace {

template <int N, class FieldT>
class Impl final : public Ops {
public:
    Curve<N, FieldT> c;

    bool load(Affine<N> &out, const unsigned char *x, const unsigned char *y) const {
        u64 t[N];
        if (!limbs_from_be<N>(t, x, L)) return false;
        c.F.to_mont(out.x, t);
        if (!limbs_from_be<N>(t, y, L)) return false;
        c.F.to_mont(out.y, t);
        return true;
    }
    int store(unsigned char *ox, unsigned char *oy, const Jacobian<N> &p) const {
        Affine<N> a;
        if (!c.to_affine(a, p)) return 0;
        u64 t[N];
        c.F.from_mont(t, a.x);
        limbs_to_be<N>(t, ox, L);
        c.F.from_mont(t, a.y);
        limbs_to_be<N>(t, oy, L);
        wipe(a, t); /* a shared secret when the scalar was one */
        return 1;
    }
    bool load_jacobian(Jacobian<N> &out, const unsigned char *x, const unsigned char *y) const {
        if (!x) {
            c.set_infinity(out);
            return true;
        }
        Affine<N> a;
        if (!load(a, x, y)) return false;
        c.from_affine(out, a);
        return true;
    }
    bool scalar(u64 out[N], const unsigned char *k) const { return limbs_from_be<N>(out, k, nbytes); }

    bool on_curve(const unsigned char *x, const unsigned char *y) const override {
        Affine<N> a;
        return load(a, x, y) && c.on_curve(a);
    }
    int add(unsigned char *ox, unsigned char *oy, const unsigned char *px, const unsigned char *py,
            const unsigned char *qx, const unsigned char *qy) const override {
        Jacobian<N> p, q, r;
        if (!load_jacobian(p, px, py) || !load_jacobian(q, qx, qy)) return -1;
        c.add_vartime(r, p, q);
        return store(ox, oy, r);
    }
    int dbl(unsigned char *ox, unsigned char *oy, const unsigned char *px,
            const unsigned char *py) const override {
        Jacobian<N> p, r;
        if (!load_jacobian(p, px, py)) return -1;
        c.dbl(r, p);
        return store(ox, oy, r);
    }
    int mul(unsigned char *ox, unsigned char *oy, const unsigned char *px, const unsigned char *py,
            const unsigned char *k, bool secret) const override {
        Affine<N> p;
        u64 kk[N];
        if (!load(p, px, py) || !scalar(kk, k)) return -1;
        Jacobian<N> r;
        if (secret)
            c.mul_ct(r, p, kk);
        else
            c.mul_public(r, p, kk);
        int res = store(ox, oy, r);
        wipe(kk, r);
        return res;
    }
    int mul2_x_equals(const unsigned char *u1, const unsigned char *qx, const unsigned char *qy,
                      const unsigned char *u2, const unsigned char *v) const override {
        Affine<N> q;
        u64 a[N], b[N], vv[N];
        if (!load(q, qx, qy) || !scalar(a, u1) || !scalar(b, u2) || !scalar(vv, v)) return -1;
        Jacobian<N> r;
        c.mul2_public(r, a, q, b);
        return !c.is_infinity(r) && c.x_mod_n_equals(r, vv) ? 1 : 0;
    }
    bool fixed_base(std::vector<unsigned char> &out, int count) const override {
        std::vector<Jacobian<N>> j(count);
        c.from_affine(j[0], c.G);
        for (int m = 1; m < count; ++m) {
            c.dbl(j[m], j[m - 1]);
            for (int i = 0; i < 3; ++i) c.dbl(j[m], j[m]);
        }
        std::vector<Affine<N>> a(count);
        std::vector<std::array<u64, N>> acc(count);
        c.to_affine_batch(a.data(), j.data(), count, reinterpret_cast<u64 (*)[N]>(acc.data()));
        out.assign(2 * L * static_cast<size_t>(count), 0);
        for (int m = 0; m < count; ++m) {
            u64 t[N];
            unsigned char *x = out.data() + 2 * L * m;
            c.F.from_mont(t, a[m].x);
            limbs_to_be<N>(t, x, L);
            c.F.from_mont(t, a[m].y);
            limbs_to_be<N>(t, x + L, L);
        }
        return true;
    }
    bool has_comb() const override { return !c.comb.empty(); }
    int mul_fixed_base(unsigned char *ox, unsigned char *oy, const unsigned char *k,
                       bool secret) const override {
        u64 kk[N];
        if (c.comb.empty() || !scalar(kk, k)) return -1;
        Jacobian<N> r;
        if (secret)
            c.mul_comb_ct(r, kk);
        else
            c.mul_comb_public(r, kk);
        int res = store(ox, oy, r);
        wipe(kk, r);
        return res;
    }
};

template <int N, class FieldT = Field<N>>
Ops *build(size_t L, const unsigned char *p, const unsigned char *a, const unsigned char *b,
           const unsigned char *gx, const unsigned char *gy, size_t nbytes, const unsigned char *n,
           bool with_table) {
    auto impl = std::make_unique<Impl<N, FieldT>>();
    impl->L = L;
    impl->nbytes = nbytes;
    if (!impl->c.init(L, p, a, b, gx, gy, nbytes, n, with_table)) return nullptr;
    return impl.release();
}

/* Whether the L big-endian bytes of p are the prime of the field type. */
bool is_prime(const unsigned char *p, size_t L, const u64 (&m)[4]) {
    u64 t[4];
    return L == 32 && limbs_from_be<4>(t, p, L) && std::memcmp(t, m, sizeof t) == 0;
}

/* Whether the L big-endian bytes of p are 2^521 - 1. */
bool is_p521(const unsigned char *p, size_t L) {
    if (L != 66 || p[0] != 0x01) return false;
    for (size_t i = 1; i < L; ++i)
        if (p[i] != 0xFF) return false;
    return true;
}

} // namespace

Ops *make_ops(size_t L, const unsigned char *p, const unsigned char *a, const unsigned char *b,
              const unsigned char *gx, const unsigned char *gy, size_t nbytes,
              const unsigned char *n, bool with_table) {
    size_t bytes = L > nbytes ? L : nbytes;
    if (bytes <= 24) return build<3>(L, p, a, b, gx, gy, nbytes, n, with_table);
    if (bytes == 32 && is_prime(p, L, P256Prime::m))
        return build<4, Field256<P256Prime>>(L, p, a, b, gx, gy, nbytes, n, with_table);
    if (bytes == 32 && is_prime(p, L, Sm2Prime::m))
        return build<4, Field256<Sm2Prime>>(L, p, a, b, gx, gy, nbytes, n, with_table);
    if (bytes <= 32) return build<4>(L, p, a, b, gx, gy, nbytes, n, with_table);
    if (bytes <= 48) return build<6>(L, p, a, b, gx, gy, nbytes, n, with_table);
    if (bytes == 66 && is_p521(p, L)) return build<9, Field521>(L, p, a, b, gx, gy, nbytes, n, with_table);
    if (bytes <= 72) return build<9>(L, p, a, b, gx, gy, nbytes, n, with_table);
    return nullptr;
}

} // namespace kesta::ecc
