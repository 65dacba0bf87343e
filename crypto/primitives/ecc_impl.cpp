/* The fixed-width arithmetic behind each curve of the table, one width per
 * limb count. */
#include "ecc_field.h"
#include "ecc_ops.h"

#include <memory>

namespace kesta::ecc {
namespace {

template <int N>
class Impl final : public Ops {
public:
    Curve<N> c;
    std::vector<Affine<N>> ftab; /* 16^m * G */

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
        for (auto &w : kk) w = 0;
        return res;
    }
    int mul2(unsigned char *ox, unsigned char *oy, const unsigned char *u1, const unsigned char *qx,
             const unsigned char *qy, const unsigned char *u2) const override {
        Affine<N> q;
        u64 a[N], b[N];
        if (!load(q, qx, qy) || !scalar(a, u1) || !scalar(b, u2)) return -1;
        Jacobian<N> r;
        c.mul2_public(r, a, &q, b);
        return store(ox, oy, r);
    }
    bool fixed_base(std::vector<unsigned char> &out, int count) const override {
        out.assign(2 * L * static_cast<size_t>(count), 0);
        Jacobian<N> g;
        c.from_affine(g, c.G);
        for (int m = 0; m < count; ++m) {
            unsigned char *x = out.data() + 2 * L * m;
            if (store(x, x + L, g) != 1) return false;
            for (int i = 0; i < 4; ++i) c.dbl(g, g);
        }
        return true;
    }
    /* Entry m counts digit d_m times: B collects the entries of digits >= i. */
    int mul_fixed_base(unsigned char *ox, unsigned char *oy, const unsigned char *k) const override {
        Jacobian<N> A, B;
        c.set_infinity(A);
        c.set_infinity(B);
        const int count = static_cast<int>(ftab.size());
        for (int i = 15; i >= 1; --i) {
            for (size_t j = 0; j < nbytes; ++j) {
                int hi = k[j] >> 4, lo = k[j] & 15;
                int mhi = 2 * static_cast<int>(nbytes - 1 - j) + 1, mlo = mhi - 1;
                if (hi == i && mhi < count) c.madd_vartime(B, B, ftab[mhi]);
                if (lo == i && mlo < count) c.madd_vartime(B, B, ftab[mlo]);
            }
            c.add_vartime(A, A, B);
        }
        return store(ox, oy, A);
    }
};

template <int N>
Ops *build(size_t L, const unsigned char *p, const unsigned char *a, const unsigned char *b,
           const unsigned char *gx, const unsigned char *gy, size_t nbytes, const unsigned char *n,
           bool with_table) {
    auto impl = std::make_unique<Impl<N>>();
    impl->L = L;
    impl->nbytes = nbytes;
    Curve<N> &c = impl->c;
    u64 t[N];
    if (!limbs_from_be<N>(t, p, L)) return nullptr;
    c.F.init(t);
    if (!limbs_from_be<N>(t, n, nbytes)) return nullptr;
    c.S.init(t);
    c.nbits = c.S.bits;
    if (!limbs_from_be<N>(t, a, L)) return nullptr;
    c.F.to_mont(c.a, t);
    if (!limbs_from_be<N>(t, b, L)) return nullptr;
    c.F.to_mont(c.b, t);
    u64 three[N] = {3}, m3[N], am3[N];
    c.F.to_mont(m3, three);
    c.F.neg(am3, m3);
    if (c.F.is_zero(c.a))
        c.akind = AKind::Zero;
    else if (c.F.eq(c.a, am3))
        c.akind = AKind::MinusThree;
    else
        c.akind = AKind::General;
    if (!impl->load(c.G, gx, gy)) return nullptr;
    c.init_gtab();
    if (!with_table) return impl.release();
    /* the fixed-base entries, kept in Montgomery form for the public method */
    std::vector<unsigned char> fb;
    int count = static_cast<int>((c.F.bits + 3) / 4);
    if (!impl->fixed_base(fb, count)) return nullptr;
    impl->ftab.resize(count);
    for (int m = 0; m < count; ++m)
        if (!impl->load(impl->ftab[m], fb.data() + 2 * L * m, fb.data() + 2 * L * m + L))
            return nullptr;
    return impl.release();
}

} // namespace

Ops *make_ops(size_t L, const unsigned char *p, const unsigned char *a, const unsigned char *b,
              const unsigned char *gx, const unsigned char *gy, size_t nbytes,
              const unsigned char *n, bool with_table) {
    size_t bytes = L > nbytes ? L : nbytes;
    if (bytes <= 24) return build<3>(L, p, a, b, gx, gy, nbytes, n, with_table);
    if (bytes <= 32) return build<4>(L, p, a, b, gx, gy, nbytes, n, with_table);
    if (bytes <= 48) return build<6>(L, p, a, b, gx, gy, nbytes, n, with_table);
    if (bytes <= 72) return build<9>(L, p, a, b, gx, gy, nbytes, n, with_table);
    return nullptr;
}

} // namespace kesta::ecc
