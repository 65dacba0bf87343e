/*
 * The point arithmetic of the SM2 key exchange (GM/T 0003.3 section 6.1):
 * the shared point one side computes from its own static and temporary
 * private keys and the peer's static and temporary public keys.
 */
#ifndef KESTA_CRYPTO_SM2_EXCHANGE_H
#define KESTA_CRYPTO_SM2_EXCHANGE_H

#include "ecc_ops.h"

namespace kesta::ecc {

/* The inputs of one side X, all big-endian: d_X and r_X of ops.nbytes bytes
 * below n; coordinates of ops.L bytes, of points known to lie on the curve
 * (as a kesta_ecc_pubkey's do). n is the group order (ops.nbytes bytes),
 * field_bits the bit length of p. The curve's cofactor must be 1, as it is
 * for every curve of the table. */
struct Sm2ExchangeSide {
    const unsigned char *d;                   /* own static private key */
    const unsigned char *r;                   /* own temporary private key */
    const unsigned char *rx;                  /* x of the own temporary public key R_X */
    const unsigned char *peer_px, *peer_py;   /* the peer's static public key P_Y */
    const unsigned char *peer_rx, *peer_ry;   /* the peer's temporary public key R_Y */
};

/* U = t (P_Y + x̄(R_Y) R_Y) with t = (d_X + x̄(R_X) r_X) mod n, where
 * x̄(x) = 2^w + (x mod 2^w), w = (field_bits + 1) / 2 - 1. The secret t goes
 * through the constant-time ladder. 1 with U in ux, uy (ops.L bytes each);
 * 0 when U is the point at infinity or t is 0; -1 when the arithmetic
 * fails. */
int sm2_exchange_point(const Ops &ops, const unsigned char *n, int field_bits, const Sm2ExchangeSide &side,
                       unsigned char *ux, unsigned char *uy);

} // namespace kesta::ecc

#endif
