// RC4 (ARCFOUR). One key object is one keystream: i and j carry over
// between calls, and encryption and decryption are the same operation.
#include "cipher_common.h"

namespace {

using namespace kesta::cipher;

struct Rc4Key {
    uint32_t s[256];  // byte values, held in words for faster indexed access
    uint32_t i, j;
    int32_t weak;
};

void *rc4_new(const unsigned char *key, int32_t key_length)
{
    if (!key || key_length < 1 || key_length > 256) return nullptr;
    Rc4Key *k = new_key_object<Rc4Key>();
    if (!k) return nullptr;
    for (uint32_t i = 0; i < 256; ++i) k->s[i] = i;
    uint32_t j = 0;
    for (int i = 0, n = 0; i < 256; ++i) {
        uint32_t t = k->s[i];
        j = (j + t + key[n]) & 0xff;
        k->s[i] = k->s[j];
        k->s[j] = t;
        if (++n == key_length) n = 0;
    }
    k->i = k->j = 0;
    k->weak = key_length >= 2 && uint8_t(key[0] + key[1]) == 0;
    return k;
}

void rc4_free(void *key) { free_key_object<Rc4Key>(key); }

// One keystream byte; i and j advance.
inline uint32_t next_byte(uint32_t *s, uint32_t &i, uint32_t &j)
{
    i = (i + 1) & 0xff;
    uint32_t ti = s[i];
    j = (j + ti) & 0xff;
    uint32_t tj = s[j];
    s[i] = tj;
    s[j] = ti;
    return s[(ti + tj) & 0xff];
}

int rc4_crypt(void *key, const unsigned char *in, int32_t length, unsigned char *out)
{
    Rc4Key *k = static_cast<Rc4Key *>(key);
    uint32_t *s = k->s;
    uint32_t i = k->i, j = k->j;
    int32_t n = 0;
    // Eight keystream bytes gathered into one word, XORed in with one load and store.
    for (; n + 8 <= length; n += 8) {
        uint64_t ks = 0;
        for (int b = 0; b < 8; ++b) ks |= uint64_t(next_byte(s, i, j)) << (8 * b);
        uint64_t x;
        std::memcpy(&x, in + n, 8);
        x ^= ks;
        std::memcpy(out + n, &x, 8);
    }
    for (; n < length; ++n) out[n] = uint8_t(in[n] ^ next_byte(s, i, j));
    k->i = i;
    k->j = j;
    return 1;
}

int32_t rc4_number() { return KESTA_CIPHER_NUMBER_RC4; }

int rc4_is_weak(const void *key) { return key ? static_cast<const Rc4Key *>(key)->weak : -1; }

constexpr kesta_cipher_method kRc4 = {rc4_new,   rc4_free, rc4_number, rc4_crypt, rc4_crypt,
                                      nullptr,   rc4_is_weak, nullptr,  nullptr,   nullptr};

}  // namespace

extern "C" KESTA_EXPORT const kesta_cipher_method *kesta_crypto_arc4_function(void) { return &kRc4; }
