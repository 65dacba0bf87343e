// Helpers shared by the block and stream ciphers: word loads and stores,
// rotations and the key-object allocation every cipher uses.
#pragma once

#include <kesta/crypto.h>

#include <cstdint>
#include <cstring>
#include <new>

namespace kesta::cipher {

inline uint32_t load_be32(const unsigned char *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

inline void store_be32(unsigned char *p, uint32_t v)
{
    v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

inline uint16_t load_le16(const unsigned char *p) { return uint16_t(p[0] | (p[1] << 8)); }

inline void store_le16(unsigned char *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

constexpr uint32_t rotl32(uint32_t x, int n) { return (x << (n & 31)) | (x >> ((32 - n) & 31)); }
constexpr uint32_t rotr32(uint32_t x, int n) { return (x >> (n & 31)) | (x << ((32 - n) & 31)); }

// Key objects live in wiping-allocator memory so that no schedule survives a free.
template <typename T>
T *new_key_object()
{
    void *p = KESTA_MALLOC(sizeof(T));
    return p ? new (p) T{} : nullptr;
}

template <typename T>
void free_key_object(void *key)
{
    if (!key) return;
    kesta_cleanse(key, sizeof(T));
    kesta_free(key);
}

// CBC encryption over whole blocks inside a cipher's own loop, so that the
// block function inlines; iv carries the chaining value in and out. The
// cipher context uses these for the tables of this library.
using CbcEncrypt = void (*)(void *key, unsigned char *iv, const unsigned char *in, int32_t blocks,
                            unsigned char *out);

template <int B, typename EncryptBlock>
inline void cbc_encrypt_loop(unsigned char *iv, const unsigned char *in, int32_t blocks,
                             unsigned char *out, EncryptBlock &&encrypt_block)
{
    unsigned char x[B];
    const unsigned char *chain = iv;
    for (; blocks > 0; --blocks, in += B, out += B) {
        for (int i = 0; i < B; i += 8) {
            uint64_t a, b;
            std::memcpy(&a, in + i, 8);
            std::memcpy(&b, chain + i, 8);
            a ^= b;
            std::memcpy(x + i, &a, 8);
        }
        encrypt_block(x, out);
        chain = out;
    }
    std::memmove(iv, chain, B);
}

void aes_cbc_encrypt(void *key, unsigned char *iv, const unsigned char *in, int32_t blocks,
                     unsigned char *out);
void des_cbc_encrypt(void *key, unsigned char *iv, const unsigned char *in, int32_t blocks,
                     unsigned char *out);
void tdes_cbc_encrypt(void *key, unsigned char *iv, const unsigned char *in, int32_t blocks,
                      unsigned char *out);
void rc2_cbc_encrypt(void *key, unsigned char *iv, const unsigned char *in, int32_t blocks,
                     unsigned char *out);
void sm4_cbc_encrypt(void *key, unsigned char *iv, const unsigned char *in, int32_t blocks,
                     unsigned char *out);

}  // namespace kesta::cipher
