/*
 * The width-independent face of the fixed-width curve arithmetic: points go
 * in and out as big-endian coordinates of L bytes, scalars as big-endian bytes
 * already reduced below the group order.
 */
#ifndef KESTA_CRYPTO_ECC_OPS_H
#define KESTA_CRYPTO_ECC_OPS_H

#include <kesta/crypto.h>

#include <cstddef>
#include <vector>

namespace kesta::ecc {

/* Bytes of the widest coordinate or scalar (secp521r1, nine limbs). */
constexpr size_t kMaxOctets = 72;

class Ops {
public:
    virtual ~Ops() = default;
    size_t L = 0;      /* bytes of a coordinate */
    size_t nbytes = 0; /* bytes of a scalar */

    /* x, y of L bytes, both below p. */
    virtual bool on_curve(const unsigned char *x, const unsigned char *y) const = 0;
    /* Results: 1 a finite point written to ox/oy, 0 the point at infinity. An
     * absent input point (px NULL) is the point at infinity. */
    virtual int add(unsigned char *ox, unsigned char *oy, const unsigned char *px,
                    const unsigned char *py, const unsigned char *qx,
                    const unsigned char *qy) const = 0;
    virtual int dbl(unsigned char *ox, unsigned char *oy, const unsigned char *px,
                    const unsigned char *py) const = 0;
    /* k * P with k of nbytes below n; P finite. secret: constant-time ladder. */
    virtual int mul(unsigned char *ox, unsigned char *oy, const unsigned char *px,
                    const unsigned char *py, const unsigned char *k, bool secret) const = 0;
    /* 1 when u1 * G + u2 * Q is a finite point whose x modulo n equals v, 0
     * otherwise (public scalars and v of nbytes below n); -1 bad input. */
    virtual int mul2_x_equals(const unsigned char *u1, const unsigned char *qx,
                              const unsigned char *qy, const unsigned char *u2,
                              const unsigned char *v) const = 0;
    /* 16^m * G for m below count, as x || y pairs. */
    virtual bool fixed_base(std::vector<unsigned char> &out, int count) const = 0;
    /* Whether mul_fixed_base is prepared (curves with a fixed-base table). */
    virtual bool has_comb() const = 0;
    /* k * G from the precomputed multiples of G (k of nbytes below n);
     * secret: constant time. */
    virtual int mul_fixed_base(unsigned char *ox, unsigned char *oy, const unsigned char *k,
                               bool secret) const = 0;
};

/* Arithmetic for a curve given by big-endian p, a, b, Gx, Gy (L bytes) and n
 * (nbytes); with_table prepares mul_fixed_base. NULL when the sizes fit no width. */
Ops *make_ops(size_t L, const unsigned char *p, const unsigned char *a, const unsigned char *b,
              const unsigned char *gx, const unsigned char *gy, size_t nbytes,
              const unsigned char *n, bool with_table);

/* The arithmetic of a curve-table record (NULL for a record we did not make). */
const Ops *ops_of(const kesta_ecc_domainparameters *domain);

} // namespace kesta::ecc

#endif
