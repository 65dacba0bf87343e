// The seed seam of the random generator. It exists only in the copy of
// random.cpp that the generator's tests compile with KESTA_PRNG_SEED_SEAM;
// the library itself has no way to make the generator deterministic.
#pragma once

#include <stdint.h>

extern "C" {

// Fills the whole seed block in place of the system sources (time, process
// id, getrandom) at every later seeding; with_pid is 1 for the initial seed.
typedef int (*kesta_prng_seed_source)(unsigned char *buffer, int32_t length, int with_pid);
// NULL: the system sources again.
void kesta_crypto_prng_set_seed_source(kesta_prng_seed_source source);

}
