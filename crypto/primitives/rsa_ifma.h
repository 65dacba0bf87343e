// Modular exponentiation on the AVX-512 IFMA instructions (with their 256-bit
// forms), for the prime moduli of RSA private keys and for RSA's public
// exponent.
#pragma once

#include "kesta/util.h"

#include <cstddef>

namespace kesta::rsa {

// base^exponent mod m for an odd m of 4 to 2078 bits, an exponent no longer
// than m in bytes and any base >= 0 of at most base_length bytes (a public
// length, such as the RSA modulus's), in time and memory access independent
// of base, exponent and m's value (their lengths are public). NULL when the
// processor lacks IFMA or the numbers do not fit: the caller then uses the
// general code.
kesta_biginteger *ifma_expmod(const kesta_biginteger *base, size_t base_length, const kesta_biginteger *exponent,
                              const kesta_biginteger *m);

// Two such exponentiations at once (the halves of a CRT operation), faster
// than one after the other; the moduli must have the same length. false,
// with nothing stored, where ifma_expmod would give NULL for either.
bool ifma_expmod2(size_t base_length, kesta_biginteger **r1, const kesta_biginteger *base1,
                  const kesta_biginteger *exponent1, const kesta_biginteger *m1, kesta_biginteger **r2,
                  const kesta_biginteger *base2, const kesta_biginteger *exponent2, const kesta_biginteger *m2);

// base^exponent mod m for an odd m of 4 to 2078 bits, a base below m and a
// public exponent: the sequence of operations follows the exponent's bits,
// but time and memory access do not depend on the base or m's value. NULL
// when the processor lacks IFMA or the numbers do not fit.
kesta_biginteger *ifma_expmod_public(const kesta_biginteger *base, const kesta_biginteger *exponent,
                                     const kesta_biginteger *m);

// base^exponent mod m for a public exponent: ifma_expmod_public where it
// applies, else GMP's general exponentiation.
kesta_biginteger *expmod_public(const kesta_biginteger *base, const kesta_biginteger *exponent,
                                const kesta_biginteger *m);

}  // namespace kesta::rsa
