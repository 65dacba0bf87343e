// SHA-1 and SHA-256 compression with the SHA extensions. Only in x86-64
// builds; callers check kesta::cpu::has_sha() first.
#pragma once

#include "cpu_features.h"

#if KESTA_X86_ACCEL

#include <cstddef>
#include <cstdint>

namespace kesta::hash::shani {

void sha1_compress(uint32_t *state, const unsigned char *data, size_t blocks);
void sha256_compress(uint32_t *state, const unsigned char *data, size_t blocks);

}  // namespace kesta::hash::shani

#endif
