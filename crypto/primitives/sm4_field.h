// The field arithmetic that defines SM4's S-box (GB/T 32907: A(inverse(A(x)))),
// shared by the table code and the AES-NI code, which maps the same field
// into AES's.
#pragma once

#include <cstdint>

namespace kesta::cipher {

// SM4's field polynomial x^8 + x^7 + x^6 + x^5 + x^4 + x^2 + 1; AES's is 0x11b.
constexpr unsigned kSm4FieldPoly = 0x1f5;

// Multiplication in GF(2^8) modulo `poly` (given with its x^8 bit).
constexpr uint8_t gf256_mul(uint8_t a, uint8_t b, unsigned poly)
{
    unsigned r = 0, x = a;
    for (; b; b >>= 1) {
        if (b & 1) r ^= x;
        x <<= 1;
        if (x & 0x100) x ^= poly;
    }
    return uint8_t(r);
}

// SM4's affine map, applied before and after the inversion.
constexpr uint8_t sm4_affine(uint8_t x)
{
    constexpr uint8_t cols[8] = {0xe5, 0xf2, 0x79, 0xbc, 0x5e, 0x2f, 0x97, 0xcb};
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        if (x & (0x80 >> i)) r ^= cols[i];
    return uint8_t(r ^ 0xd3);
}

}  // namespace kesta::cipher
