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

inline uint64_t load_be64(const unsigned char *p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

inline void store_be64(unsigned char *p, uint64_t v)
{
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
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

// dst = a XOR b over n bytes; dst may be a or b.
inline void xor_into(unsigned char *dst, const unsigned char *a, const unsigned char *b, int n)
{
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        x ^= y;
        std::memcpy(dst + i, &x, 8);
    }
    for (; i < n; ++i) dst[i] = uint8_t(a[i] ^ b[i]);
}

// Runs of whole blocks in a cipher's own loop, so that the block function
// inlines, the chaining value stays in registers and independent blocks can
// overlap. The cipher context uses them for the tables of this library.
// CBC: iv carries the chaining value in and out. Counter: XORs the
// encryptions of counter, counter + 1, ... onto in, adding to the last
// eight bytes of the block as a big-endian number; the caller keeps that
// addition from overflowing.
using CbcRun = void (*)(void *key, unsigned char *iv, const unsigned char *in, int32_t blocks,
                        unsigned char *out);
using CtrRun = void (*)(void *key, const unsigned char *counter, const unsigned char *in,
                        int32_t blocks, unsigned char *out);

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

// CBC decryption one block at a time; in and out may be the same buffer.
template <int B, typename DecryptBlock>
inline void cbc_decrypt_loop(unsigned char *iv, const unsigned char *in, int32_t blocks,
                             unsigned char *out, DecryptBlock &&decrypt_block)
{
    unsigned char saved[B], plain[B];
    for (; blocks > 0; --blocks, in += B, out += B) {
        std::memcpy(saved, in, B);
        decrypt_block(saved, plain);
        xor_into(out, plain, iv, B);
        std::memcpy(iv, saved, B);
    }
    kesta_cleanse(plain, sizeof plain);
}

// Counter mode with the counter blocks made in batches and encrypted by one
// call of encrypt_blocks(counters, count, keystream).
template <int B, typename EncryptBlocks>
inline void ctr_loop(const unsigned char *counter, const unsigned char *in, int32_t blocks,
                     unsigned char *out, EncryptBlocks &&encrypt_blocks)
{
    constexpr int32_t kBatch = 32;
    unsigned char ks[kBatch * B];
    uint64_t low = load_be64(counter + B - 8);
    while (blocks > 0) {
        const int32_t n = blocks < kBatch ? blocks : kBatch;
        for (int32_t i = 0; i < n; ++i) {
            std::memcpy(ks + i * B, counter, B - 8);
            store_be64(ks + i * B + B - 8, low++);
        }
        encrypt_blocks(ks, n, ks);
        xor_into(out, in, ks, n * B);
        in += n * B;
        out += n * B;
        blocks -= n;
    }
    kesta_cleanse(ks, sizeof ks);
}

void aes_cbc_encrypt(void *key, unsigned char *iv, const unsigned char *in, int32_t blocks,
                     unsigned char *out);
void aes_cbc_decrypt(void *key, unsigned char *iv, const unsigned char *in, int32_t blocks,
                     unsigned char *out);
void aes_ctr(void *key, const unsigned char *counter, const unsigned char *in, int32_t blocks,
             unsigned char *out);
void des_cbc_encrypt(void *key, unsigned char *iv, const unsigned char *in, int32_t blocks,
                     unsigned char *out);
void tdes_cbc_encrypt(void *key, unsigned char *iv, const unsigned char *in, int32_t blocks,
                      unsigned char *out);
void rc2_cbc_encrypt(void *key, unsigned char *iv, const unsigned char *in, int32_t blocks,
                     unsigned char *out);
void sm4_cbc_encrypt(void *key, unsigned char *iv, const unsigned char *in, int32_t blocks,
                     unsigned char *out);
void sm4_ctr(void *key, const unsigned char *counter, const unsigned char *in, int32_t blocks,
             unsigned char *out);

}  // namespace kesta::cipher
