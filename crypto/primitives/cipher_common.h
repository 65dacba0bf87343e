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

}  // namespace kesta::cipher
