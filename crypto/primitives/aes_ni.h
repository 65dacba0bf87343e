// AES with the AES-NI instructions. Round keys are in the byte order the
// instructions take: rounds + 1 blocks of 16 bytes, the decryption keys
// those of the equivalent inverse cipher. Only in x86-64 builds; callers
// check kesta::cpu::has_aes() first.
#pragma once

#include "cpu_features.h"

#if KESTA_X86_ACCEL

#include <cstddef>
#include <cstdint>

namespace kesta::cipher::aesni {

// SubWord of the key expansion, without table lookups.
uint32_t sub_word(uint32_t w);

// The decryption keys from the encryption keys: reversed, InvMixColumns on
// all but the first and the last.
void inverse_keys(const unsigned char *enc, int rounds, unsigned char *dec);

// Whole blocks; in and out may be the same buffer.
void ecb_encrypt(const unsigned char *enc, int rounds, const unsigned char *in, size_t blocks,
                 unsigned char *out);
void ecb_decrypt(const unsigned char *dec, int rounds, const unsigned char *in, size_t blocks,
                 unsigned char *out);
// iv carries the chaining value in and out.
void cbc_encrypt(const unsigned char *enc, int rounds, unsigned char *iv, const unsigned char *in,
                 size_t blocks, unsigned char *out);
void cbc_decrypt(const unsigned char *dec, int rounds, unsigned char *iv, const unsigned char *in,
                 size_t blocks, unsigned char *out);
// XORs the encryptions of counter, counter + 1, ... onto in; the additions
// go to the last eight bytes as a big-endian number, which the caller keeps
// from overflowing.
void ctr(const unsigned char *enc, int rounds, const unsigned char *counter, const unsigned char *in,
         size_t blocks, unsigned char *out);

}  // namespace kesta::cipher::aesni

#endif
