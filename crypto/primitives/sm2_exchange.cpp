/* The shared point of the SM2 key exchange (GM/T 0003.3 section 6.1, steps
 * A4-A8 for the initiator and B3-B5 for the responder, which compute it the
 * same way from their own point of view). */
#include "sm2_exchange.h"

#include "pk_common.h"

#include <cstring>

using kesta::pk::Bn;

namespace kesta::ecc {

namespace {

/* x̄ = 2^w + (x mod 2^w) of an L-byte x, as nbytes big-endian bytes. */
void x_bar(const unsigned char *x, size_t L, int w, unsigned char *out, size_t nbytes) {
    std::memset(out, 0, nbytes);
    const size_t whole = static_cast<size_t>(w) / 8;
    const int rest = w % 8;
    for (size_t j = 0; j < whole; ++j) out[nbytes - 1 - j] = x[L - 1 - j];
    out[nbytes - 1 - whole] = static_cast<unsigned char>((x[L - 1 - whole] & ((1u << rest) - 1)) | (1u << rest));
}

} // namespace

int sm2_exchange_point(const Ops &ops, const unsigned char *n, int field_bits, const Sm2ExchangeSide &side,
                       unsigned char *ux, unsigned char *uy) {
    const size_t L = ops.L, nb = ops.nbytes;
    const int w = (field_bits + 1) / 2 - 1;
    if (L > kMaxOctets || nb > kMaxOctets || w < 1 || static_cast<size_t>(w) / 8 >= nb ||
        static_cast<size_t>(w) / 8 >= L)
        return -1;
    unsigned char own_bar[kMaxOctets], peer_bar[kMaxOctets], t[kMaxOctets];
    unsigned char sx[kMaxOctets], sy[kMaxOctets], tx[kMaxOctets], ty[kMaxOctets];
    x_bar(side.rx, L, w, own_bar, nb);
    x_bar(side.peer_rx, L, w, peer_bar, nb);

    /* t = (d + x̄(R_X) r) mod n */
    const int32_t nlen = static_cast<int32_t>(nb);
    Bn order(kesta_biginteger_newunsigneddata(n, nlen));
    Bn d(kesta_biginteger_newunsigneddata(side.d, nlen));
    Bn r(kesta_biginteger_newunsigneddata(side.r, nlen));
    Bn bar(kesta_biginteger_newunsigneddata(own_bar, nlen));
    if (!order || !d || !r || !bar) return -1;
    Bn product(kesta_biginteger_mulmod(bar.get(), r.get(), order.get()));
    Bn sum(product ? kesta_biginteger_addmod(d.get(), product.get(), order.get()) : nullptr);
    if (!sum || !kesta::pk::to_fixed(sum.get(), t, nb)) return -1;
    if (kesta_biginteger_getsign(sum.get()) == 0) return 0;

    /* P_Y + x̄(R_Y) R_Y: public values only */
    int rc = ops.mul(tx, ty, side.peer_rx, side.peer_ry, peer_bar, false);
    if (rc == 1) rc = ops.add(sx, sy, side.peer_px, side.peer_py, tx, ty);
    if (rc == 1) rc = ops.mul(ux, uy, sx, sy, t, true);
    kesta_cleanse(t, sizeof t);
    return rc < 0 ? -1 : rc;
}

} // namespace kesta::ecc
