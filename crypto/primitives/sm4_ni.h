// SM4 on four and eight blocks at once with the AES-NI instructions. Only
// in x86-64 builds; callers check kesta::cpu::has_aes() first.
#pragma once

#include "cpu_features.h"

#if KESTA_X86_ACCEL

#include <cstddef>
#include <cstdint>

namespace kesta::cipher::sm4ni {

// Runs the 32 rounds with the round keys rk (either direction) over the
// leading multiple of four of the blocks; returns how many blocks it did.
// in and out may be the same buffer.
size_t crypt(const uint32_t *rk, const unsigned char *in, size_t blocks, unsigned char *out);

}  // namespace kesta::cipher::sm4ni

#endif
