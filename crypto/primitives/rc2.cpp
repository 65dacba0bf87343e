// RC2 (RFC 2268) with a settable effective key length.
#include "cipher_common.h"

namespace {

using namespace kesta::cipher;

// PITABLE of RFC 2268, section 2: a permutation of 0-255 from the digits of pi.
constexpr uint8_t kPi[256] = {
    0xd9, 0x78, 0xf9, 0xc4, 0x19, 0xdd, 0xb5, 0xed, 0x28, 0xe9, 0xfd, 0x79, 0x4a, 0xa0, 0xd8, 0x9d,
    0xc6, 0x7e, 0x37, 0x83, 0x2b, 0x76, 0x53, 0x8e, 0x62, 0x4c, 0x64, 0x88, 0x44, 0x8b, 0xfb, 0xa2,
    0x17, 0x9a, 0x59, 0xf5, 0x87, 0xb3, 0x4f, 0x13, 0x61, 0x45, 0x6d, 0x8d, 0x09, 0x81, 0x7d, 0x32,
    0xbd, 0x8f, 0x40, 0xeb, 0x86, 0xb7, 0x7b, 0x0b, 0xf0, 0x95, 0x21, 0x22, 0x5c, 0x6b, 0x4e, 0x82,
    0x54, 0xd6, 0x65, 0x93, 0xce, 0x60, 0xb2, 0x1c, 0x73, 0x56, 0xc0, 0x14, 0xa7, 0x8c, 0xf1, 0xdc,
    0x12, 0x75, 0xca, 0x1f, 0x3b, 0xbe, 0xe4, 0xd1, 0x42, 0x3d, 0xd4, 0x30, 0xa3, 0x3c, 0xb6, 0x26,
    0x6f, 0xbf, 0x0e, 0xda, 0x46, 0x69, 0x07, 0x57, 0x27, 0xf2, 0x1d, 0x9b, 0xbc, 0x94, 0x43, 0x03,
    0xf8, 0x11, 0xc7, 0xf6, 0x90, 0xef, 0x3e, 0xe7, 0x06, 0xc3, 0xd5, 0x2f, 0xc8, 0x66, 0x1e, 0xd7,
    0x08, 0xe8, 0xea, 0xde, 0x80, 0x52, 0xee, 0xf7, 0x84, 0xaa, 0x72, 0xac, 0x35, 0x4d, 0x6a, 0x2a,
    0x96, 0x1a, 0xd2, 0x71, 0x5a, 0x15, 0x49, 0x74, 0x4b, 0x9f, 0xd0, 0x5e, 0x04, 0x18, 0xa4, 0xec,
    0xc2, 0xe0, 0x41, 0x6e, 0x0f, 0x51, 0xcb, 0xcc, 0x24, 0x91, 0xaf, 0x50, 0xa1, 0xf4, 0x70, 0x39,
    0x99, 0x7c, 0x3a, 0x85, 0x23, 0xb8, 0xb4, 0x7a, 0xfc, 0x02, 0x36, 0x5b, 0x25, 0x55, 0x97, 0x31,
    0x2d, 0x5d, 0xfa, 0x98, 0xe3, 0x8a, 0x92, 0xae, 0x05, 0xdf, 0x29, 0x10, 0x67, 0x6c, 0xba, 0xc9,
    0xd3, 0x00, 0xe6, 0xcf, 0xe1, 0x9e, 0xa8, 0x2c, 0x63, 0x16, 0x01, 0x3f, 0x58, 0xe2, 0x89, 0xa9,
    0x0d, 0x38, 0x34, 0x1b, 0xab, 0x33, 0xff, 0xb0, 0xbb, 0x48, 0x0c, 0x5f, 0xb9, 0xb1, 0xcd, 0x2e,
    0xc5, 0xf3, 0xdb, 0x47, 0xe5, 0xa5, 0x9c, 0x77, 0x0a, 0xa6, 0x20, 0x68, 0xfe, 0x7f, 0xc1, 0xad};

struct Rc2Key {
    uint16_t k[64];
    unsigned char raw[128];
    int32_t raw_length;
    int32_t effective_bits;
};

void expand(Rc2Key *key, int32_t bits)
{
    uint8_t l[128];
    const int t = key->raw_length;
    std::memcpy(l, key->raw, size_t(t));
    const int t8 = (bits + 7) / 8;
    const uint8_t tm = uint8_t(255 % (1u << (8 + bits - 8 * t8)));
    for (int i = t; i < 128; ++i) l[i] = kPi[uint8_t(l[i - 1] + l[i - t])];
    l[128 - t8] = kPi[l[128 - t8] & tm];
    for (int i = 127 - t8; i >= 0; --i) l[i] = kPi[l[i + 1] ^ l[i + t8]];
    for (int i = 0; i < 64; ++i) key->k[i] = uint16_t(l[2 * i] | l[2 * i + 1] << 8);
    key->effective_bits = bits;
    kesta_cleanse(l, sizeof l);
}

void *rc2_new(const unsigned char *key, int32_t key_length)
{
    if (!key || key_length < 1 || key_length > 128) return nullptr;
    Rc2Key *k = new_key_object<Rc2Key>();
    if (!k) return nullptr;
    std::memcpy(k->raw, key, size_t(key_length));
    k->raw_length = key_length;
    expand(k, 8 * key_length);
    return k;
}

void rc2_free(void *key) { free_key_object<Rc2Key>(key); }

int rc2_set_bits(void *key, int32_t bits)
{
    Rc2Key *k = static_cast<Rc2Key *>(key);
    if (!k || bits < 1 || bits > 1024) return 0;
    if (bits != k->effective_bits) expand(k, bits);
    return 1;
}

int32_t rc2_number() { return KESTA_CIPHER_NUMBER_RC2; }
int32_t rc2_block_bits(const void *) { return 64; }

inline uint16_t rol16(uint32_t x, int n) { return uint16_t((x << n) | ((x & 0xffff) >> (16 - n))); }
inline uint16_t ror16(uint32_t x, int n) { return uint16_t(((x & 0xffff) >> n) | (x << (16 - n))); }

int rc2_encrypt(void *key, const unsigned char *in, int32_t length, unsigned char *out)
{
    const uint16_t *k = static_cast<const Rc2Key *>(key)->k;
    for (int32_t n = length / 8; n > 0; --n, in += 8, out += 8) {
        uint16_t r0 = load_le16(in), r1 = load_le16(in + 2), r2 = load_le16(in + 4),
                 r3 = load_le16(in + 6);
        const uint16_t *kp = k;
        for (int round = 0; round < 16; ++round) {
            r0 = rol16(r0 + kp[0] + (r3 & r2) + (~r3 & r1), 1);
            r1 = rol16(r1 + kp[1] + (r0 & r3) + (~r0 & r2), 2);
            r2 = rol16(r2 + kp[2] + (r1 & r0) + (~r1 & r3), 3);
            r3 = rol16(r3 + kp[3] + (r2 & r1) + (~r2 & r0), 5);
            kp += 4;
            if (round == 4 || round == 10) {  // mashing after mixing rounds 5 and 11
                r0 = uint16_t(r0 + k[r3 & 63]);
                r1 = uint16_t(r1 + k[r0 & 63]);
                r2 = uint16_t(r2 + k[r1 & 63]);
                r3 = uint16_t(r3 + k[r2 & 63]);
            }
        }
        store_le16(out, r0);
        store_le16(out + 2, r1);
        store_le16(out + 4, r2);
        store_le16(out + 6, r3);
    }
    return 1;
}

int rc2_decrypt(void *key, const unsigned char *in, int32_t length, unsigned char *out)
{
    const uint16_t *k = static_cast<const Rc2Key *>(key)->k;
    for (int32_t n = length / 8; n > 0; --n, in += 8, out += 8) {
        uint16_t r0 = load_le16(in), r1 = load_le16(in + 2), r2 = load_le16(in + 4),
                 r3 = load_le16(in + 6);
        const uint16_t *kp = k + 60;
        for (int round = 0; round < 16; ++round) {
            r3 = uint16_t(ror16(r3, 5) - kp[3] - (r2 & r1) - (~r2 & r0));
            r2 = uint16_t(ror16(r2, 3) - kp[2] - (r1 & r0) - (~r1 & r3));
            r1 = uint16_t(ror16(r1, 2) - kp[1] - (r0 & r3) - (~r0 & r2));
            r0 = uint16_t(ror16(r0, 1) - kp[0] - (r3 & r2) - (~r3 & r1));
            kp -= 4;
            if (round == 4 || round == 10) {
                r3 = uint16_t(r3 - k[r2 & 63]);
                r2 = uint16_t(r2 - k[r1 & 63]);
                r1 = uint16_t(r1 - k[r0 & 63]);
                r0 = uint16_t(r0 - k[r3 & 63]);
            }
        }
        store_le16(out, r0);
        store_le16(out + 2, r1);
        store_le16(out + 4, r2);
        store_le16(out + 6, r3);
    }
    return 1;
}

constexpr kesta_cipher_method kRc2 = {rc2_new,     rc2_free,       rc2_number, rc2_encrypt,
                                      rc2_decrypt, rc2_block_bits, nullptr,    rc2_set_bits,
                                      nullptr,     nullptr};

}  // namespace

void kesta::cipher::rc2_cbc_encrypt(void *key, unsigned char *iv, const unsigned char *in,
                                    int32_t blocks, unsigned char *out)
{
    cbc_encrypt_loop<8>(iv, in, blocks, out, [key](const unsigned char *x, unsigned char *y) { rc2_encrypt(key, x, 8, y); });
}

extern "C" KESTA_EXPORT const kesta_cipher_method *kesta_crypto_rc2_function(void) { return &kRc2; }
