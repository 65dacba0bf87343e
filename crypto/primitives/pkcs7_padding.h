// The PKCS #7 padding check of every block-cipher decryption (the cipher
// context's final block, the device layer's cipher objects), in a header of
// its own so that a test can run it under valgrind's memcheck with the block
// marked secret.
#pragma once

#include <cstdint>

namespace kesta::cipher {

// All ones when x is not zero, else zero.
inline uint32_t MaskNonzero(uint32_t x) { return 0u - ((x | (0u - x)) >> 31); }
// All ones when a < b, for values below 2^31.
inline uint32_t MaskLess(uint32_t a, uint32_t b) { return 0u - ((a - b) >> 31); }

// The count of PKCS #7 padding bytes ending a block of size bytes (1 to
// size), or 0 when they do not check out. Every byte is looked at whatever
// the block holds and no branch or address depends on its bytes, and a last
// byte of 0 is refused like any other bad count, so neither the timing nor a
// silent success tells a padding oracle where the check failed.
inline int32_t Pkcs7PaddingLength(const unsigned char *block, int32_t size)
{
    const uint32_t n = block[size - 1];
    uint32_t bad = ~MaskNonzero(n) | MaskLess(uint32_t(size), n);
    for (int32_t i = 0; i < size; ++i) {
        uint32_t in_padding = MaskLess(uint32_t(size - 1 - i), n);
        bad |= in_padding & MaskNonzero(block[i] ^ n);
    }
    return int32_t(n & ~bad);
}

}  // namespace kesta::cipher
