// Key wraps: the CMS wraps of RFC 3217 (Triple DES, and the length-prefixed
// form with RC2 or Triple DES), the AES key wrap of RFC 3394 with its default
// initial value, and a length-prefixed form of the AES key wrap.
#include "cipher_common.h"

#include <algorithm>
#include <memory>

namespace {

constexpr unsigned char kWrapIv[8] = {0x4a, 0xdd, 0xa2, 0x2c, 0x79, 0xe8, 0x21, 0x05};
constexpr unsigned char kDefaultIv[8] = {0xa6, 0xa6, 0xa6, 0xa6, 0xa6, 0xa6, 0xa6, 0xa6};
constexpr int32_t kMaxPrefixed = 272;  // a 255-byte key wrapped with its length octet

// Secret working bytes in wiping-allocator memory.
struct Buffer {
    explicit Buffer(size_t n) : p(static_cast<unsigned char *>(KESTA_MALLOC(n))), size(n) {}
    ~Buffer() { kesta_free(p); }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    unsigned char *p;
    size_t size;
};

struct Kek {
    const kesta_cipher_method *method;
    const unsigned char *key;
    int32_t length;
    int32_t rc2_bits;  // 0 when the cipher is not RC2
};

struct ContextDeleter {
    void operator()(kesta_cipher_ctx *c) const { kesta_crypto_freecontext(c); }
};
using Context = std::unique_ptr<kesta_cipher_ctx, ContextDeleter>;

Context make(const Kek &kek, int32_t mode, bool encrypt, const unsigned char *iv)
{
    Context c(kesta_crypto_newcontext(kek.method, kek.key, kek.length, mode, KESTA_CIPHER_PAD_NONE,
                                      encrypt));
    if (!c) return nullptr;
    if (kek.rc2_bits && !kesta_crypto_setparam(c.get(), KESTA_CIPHER_PARAM_EFFECTIVE_BITS, &kek.rc2_bits))
        return nullptr;
    if (iv && !kesta_crypto_setparam(c.get(), KESTA_CIPHER_PARAM_IV, iv)) return nullptr;
    return c;
}

// One whole message of n bytes (a multiple of the block) through CBC.
bool cbc(const Kek &kek, bool encrypt, const unsigned char *iv, const unsigned char *in, int32_t n,
         unsigned char *out)
{
    Context c = make(kek, KESTA_CIPHER_MODE_CBC, encrypt, iv);
    int32_t produced = n, rest = 0;
    return c && kesta_crypto_update(c.get(), in, n, out, &produced) && produced == n &&
           kesta_crypto_final(c.get(), out + n, &rest) && rest == 0;
}

// First 8 octets of SHA-1 over data.
bool checksum(const unsigned char *data, int32_t n, unsigned char icv[8])
{
    unsigned char digest[20];
    int32_t len = sizeof digest;
    bool ok = kesta_crypto_sha1(data, n, digest, &len) && len == 20;
    std::memcpy(icv, digest, 8);
    return ok;
}

bool random_octets(unsigned char *out, int32_t n)
{
    std::memset(out, 0, size_t(n));  // the generator XORs its keystream into the buffer
    return kesta_crypto_prng_init() && kesta_crypto_prng_getrand(out, n);
}

// RFC 3217: out = CBC(KEK, wrap IV, reverse(IV || CBC(KEK, IV, inner))),
// inner being the key data followed by its checksum.
bool cms_wrap(const Kek &kek, const unsigned char *data, int32_t n, const unsigned char iv[8],
              unsigned char *out)
{
    Buffer inner{size_t(n) + 8}, temp{size_t(n) + 16};
    if (!inner.p || !temp.p) return false;
    std::memcpy(inner.p, data, size_t(n));
    if (!checksum(data, n, inner.p + n)) return false;
    std::memcpy(temp.p, iv, 8);
    if (!cbc(kek, true, iv, inner.p, n + 8, temp.p + 8)) return false;
    std::reverse(temp.p, temp.p + n + 16);
    return cbc(kek, true, kWrapIv, temp.p, n + 16, out);
}

// The inverse: the key data (wrapped length - 16 bytes) into data, after
// checking its checksum.
bool cms_unwrap(const Kek &kek, const unsigned char *wrapped, int32_t n, unsigned char *data)
{
    if (n < 24 || n % 8) return false;
    Buffer temp{size_t(n)}, inner{size_t(n) - 8};
    if (!temp.p || !inner.p) return false;
    if (!cbc(kek, false, kWrapIv, wrapped, n, temp.p)) return false;
    std::reverse(temp.p, temp.p + n);
    if (!cbc(kek, false, temp.p, temp.p + 8, n - 8, inner.p)) return false;
    unsigned char icv[8];
    const int32_t length = n - 16;
    if (!checksum(inner.p, length, icv) || std::memcmp(icv, inner.p + length, 8) != 0) return false;
    std::memcpy(data, inner.p, size_t(length));
    return true;
}

bool odd_parity(const unsigned char *key, int32_t n)
{
    for (int32_t i = 0; i < n; ++i)
        if (__builtin_popcount(key[i]) % 2 == 0) return false;
    return true;
}

// Stores the length a call needs; true when out can hold it (a null out is a size query).
enum class Room { query, enough, short_of };

Room room(unsigned char *out, int32_t *out_length, int32_t need, bool store_when_short)
{
    if (!out) {
        *out_length = need;
        return Room::query;
    }
    if (*out_length < need) {
        if (store_when_short) *out_length = need;
        return Room::short_of;
    }
    return Room::enough;
}

int32_t round8(int32_t n) { return (n + 7) / 8 * 8; }

// The key inside length octet || key || pad (0 to 7 octets) of n octets.
bool take_prefixed(const unsigned char *block, int32_t n, unsigned char *out, int32_t *out_length)
{
    const int32_t length = block[0], pad = n - 1 - length;
    if (pad < 0 || pad > 7 || *out_length < length) return false;
    std::memcpy(out, block + 1, size_t(length));
    *out_length = length;
    return true;
}

// ---- RFC 3394 ----

bool aes_kw(const Kek &kek, const unsigned char *key, int32_t n, unsigned char *out)
{
    Context c = make(kek, KESTA_CIPHER_MODE_ECB, true, nullptr);
    Buffer r{size_t(n)};
    if (!c || !r.p) return false;
    const int32_t blocks = n / 8;
    unsigned char a[8], b[16];
    std::memcpy(a, kDefaultIv, 8);
    std::memcpy(r.p, key, size_t(n));
    bool ok = true;
    for (int j = 0; ok && j <= 5; ++j)
        for (int32_t i = 1; ok && i <= blocks; ++i) {
            std::memcpy(b, a, 8);
            std::memcpy(b + 8, r.p + 8 * (i - 1), 8);
            int32_t len = 16;
            ok = kesta_crypto_update(c.get(), b, 16, b, &len) && len == 16;
            uint64_t t = uint64_t(blocks) * uint64_t(j) + uint64_t(i);
            for (int k = 0; k < 8; ++k) a[k] = uint8_t(b[k] ^ (t >> (56 - 8 * k)));
            std::memcpy(r.p + 8 * (i - 1), b + 8, 8);
        }
    if (ok) {
        std::memcpy(out, a, 8);
        std::memcpy(out + 8, r.p, size_t(n));
    }
    kesta_cleanse(b, sizeof b);
    return ok;
}

// Unwraps n bytes into out (n - 8 bytes); false unless the integrity value is the default one.
bool aes_kw_unwrap(const Kek &kek, const unsigned char *wrapped, int32_t n, unsigned char *out)
{
    if (n % 8 || n < 24) return false;
    Context c = make(kek, KESTA_CIPHER_MODE_ECB, false, nullptr);
    Buffer r{size_t(n) - 8};
    if (!c || !r.p) return false;
    const int32_t blocks = n / 8 - 1;
    unsigned char a[8], b[16];
    std::memcpy(a, wrapped, 8);
    std::memcpy(r.p, wrapped + 8, size_t(n) - 8);
    bool ok = true;
    for (int j = 5; ok && j >= 0; --j)
        for (int32_t i = blocks; ok && i >= 1; --i) {
            uint64_t t = uint64_t(blocks) * uint64_t(j) + uint64_t(i);
            for (int k = 0; k < 8; ++k) b[k] = uint8_t(a[k] ^ (t >> (56 - 8 * k)));
            std::memcpy(b + 8, r.p + 8 * (i - 1), 8);
            int32_t len = 16;
            ok = kesta_crypto_update(c.get(), b, 16, b, &len) && len == 16;
            std::memcpy(a, b, 8);
            std::memcpy(r.p + 8 * (i - 1), b + 8, 8);
        }
    kesta_cleanse(b, sizeof b);
    if (!ok || std::memcmp(a, kDefaultIv, 8) != 0) return false;
    std::memcpy(out, r.p, size_t(n) - 8);
    return true;
}

// ---- the methods ----

int tdes_wrap(const Kek &kek, const unsigned char *key, int32_t n, unsigned char *out, int32_t *out_length)
{
    if ((n != 16 && n != 24) || (kek.length == 16 && n != 16)) return 0;
    Room room_for = room(out, out_length, 40, false);
    if (room_for != Room::enough) return room_for == Room::query;
    unsigned char cek[24], iv[8];
    std::memcpy(cek, key, 16);
    std::memcpy(cek + 16, n == 24 ? key + 16 : key, 8);  // K1 K2 K1 for a two-key CEK
    kesta_crypto_des_normkey(cek, 24);
    bool ok = random_octets(iv, 8) && cms_wrap(kek, cek, 24, iv, out);
    kesta_cleanse(cek, sizeof cek);
    if (ok) *out_length = 40;
    return ok;
}

int tdes_unwrap(const Kek &kek, const unsigned char *wrapped, int32_t n, unsigned char *out,
                int32_t *out_length)
{
    if (n != 40) return 0;
    Room room_for = room(out, out_length, 24, false);
    if (room_for != Room::enough) return room_for == Room::query;
    unsigned char cek[24];
    bool ok = cms_unwrap(kek, wrapped, n, cek) && odd_parity(cek, 24);
    if (ok) {
        std::memcpy(out, cek, 24);
        *out_length = 24;
    }
    kesta_cleanse(cek, sizeof cek);
    return ok;
}

int prefixed_wrap(const Kek &kek, const unsigned char *key, int32_t n, unsigned char *out,
                  int32_t *out_length)
{
    if (n < 1 || n > 255) return 0;
    const int32_t padded = round8(n + 1);
    Room room_for = room(out, out_length, padded + 16, false);
    if (room_for != Room::enough) return room_for == Room::query;
    unsigned char lcek[256], random[16];
    lcek[0] = uint8_t(n);
    std::memcpy(lcek + 1, key, size_t(n));
    bool ok = random_octets(random, 16);
    std::memcpy(lcek + 1 + n, random, size_t(padded - 1 - n));
    ok = ok && cms_wrap(kek, lcek, padded, random + 8, out);
    kesta_cleanse(lcek, sizeof lcek);
    if (ok) *out_length = padded + 16;
    return ok;
}

int prefixed_unwrap(const Kek &kek, const unsigned char *wrapped, int32_t n, unsigned char *out,
                    int32_t *out_length)
{
    if (n > kMaxPrefixed || n % 8) return 0;
    Room room_for = room(out, out_length, n, false);
    if (room_for != Room::enough) return room_for == Room::query;
    unsigned char lcek[kMaxPrefixed];
    bool ok = cms_unwrap(kek, wrapped, n, lcek) && take_prefixed(lcek, n - 16, out, out_length);
    kesta_cleanse(lcek, sizeof lcek);
    return ok;
}

int aes_wrap(const Kek &kek, const unsigned char *key, int32_t n, unsigned char *out, int32_t *out_length)
{
    if (n < 16 || n % 8 || n > INT32_MAX - 8) return 0;
    Room room_for = room(out, out_length, n + 8, true);
    if (room_for != Room::enough) return room_for == Room::query;
    if (!aes_kw(kek, key, n, out)) return 0;
    *out_length = n + 8;
    return 1;
}

int aes_unwrap(const Kek &kek, const unsigned char *wrapped, int32_t n, unsigned char *out,
               int32_t *out_length)
{
    if (n < 24 || n % 8) return 0;
    Room room_for = room(out, out_length, n - 8, true);
    if (room_for != Room::enough) return room_for == Room::query;
    if (!aes_kw_unwrap(kek, wrapped, n, out)) return 0;
    *out_length = n - 8;
    return 1;
}

int aes_prefixed_wrap(const Kek &kek, const unsigned char *key, int32_t n, unsigned char *out,
                      int32_t *out_length)
{
    if (n < 1 || n > 255) return 0;
    const int32_t padded = round8(n + 1);
    if (padded < 16) return 0;  // the AES key wrap takes two blocks at least
    Room room_for = room(out, out_length, padded + 8, true);
    if (room_for != Room::enough) return room_for == Room::query;
    unsigned char block[256];
    block[0] = uint8_t(n);
    std::memcpy(block + 1, key, size_t(n));
    bool ok = random_octets(block + 1 + n, padded - 1 - n) && aes_kw(kek, block, padded, out);
    kesta_cleanse(block, sizeof block);
    if (ok) *out_length = padded + 8;
    return ok;
}

int aes_prefixed_unwrap(const Kek &kek, const unsigned char *wrapped, int32_t n, unsigned char *out,
                        int32_t *out_length)
{
    if (n > 264 || n < 24 || n % 8) return 0;  // unwrapped, at most 256 bytes
    Room room_for = room(out, out_length, n - 16, false);
    if (room_for != Room::enough) return room_for == Room::query;
    unsigned char block[256];
    bool ok = aes_kw_unwrap(kek, wrapped, n, block) && take_prefixed(block, n - 8, out, out_length);
    kesta_cleanse(block, sizeof block);
    return ok;
}

using Operation = int (*)(const Kek &, const unsigned char *, int32_t, unsigned char *, int32_t *);

// The method for a cipher number and variant, with its key-encryption key
// checked; false for anything else.
bool choose(int32_t number, int32_t variant, const unsigned char *kek, int32_t kek_length,
            int32_t rc2_bits, bool wrap, Kek *k, Operation *op)
{
    *k = Kek{nullptr, kek, kek_length, 0};
    switch (number) {
    case KESTA_CIPHER_NUMBER_3DES:
        if (kek_length != 16 && kek_length != 24) return false;
        k->method = kesta_crypto_3des_function();
        if (variant == 0)
            *op = wrap ? tdes_wrap : tdes_unwrap;
        else
            *op = wrap ? prefixed_wrap : prefixed_unwrap;
        return true;
    case KESTA_CIPHER_NUMBER_RC2:
        if (kek_length <= 0 || rc2_bits < 1 || rc2_bits > 1024) return false;
        k->method = kesta_crypto_rc2_function();
        k->rc2_bits = rc2_bits;
        *op = wrap ? prefixed_wrap : prefixed_unwrap;
        return true;
    case KESTA_CIPHER_NUMBER_AES:
        if (kek_length != 16 && kek_length != 24 && kek_length != 32) return false;
        k->method = kesta_crypto_aes_function();
        if (variant == 0)
            *op = wrap ? aes_wrap : aes_unwrap;
        else
            *op = wrap ? aes_prefixed_wrap : aes_prefixed_unwrap;
        return true;
    default:
        return false;
    }
}

int run(bool wrap, int32_t number, int32_t variant, const unsigned char *kek, int32_t kek_length,
        int32_t rc2_bits, const unsigned char *in, int32_t in_length, unsigned char *out,
        int32_t *out_length)
{
    if (!kek || !in || !out_length) return 0;
    Kek k;
    Operation op;
    if (!choose(number, variant, kek, kek_length, rc2_bits, wrap, &k, &op)) return 0;
    return op(k, in, in_length, out, out_length) ? 1 : 0;
}

}  // namespace

extern "C" {

KESTA_EXPORT int kesta_crypto_keywrap(int32_t cipher_number, int32_t variant,
                                      const unsigned char *kek, int32_t kek_length, int32_t rc2_bits,
                                      const unsigned char *key, int32_t key_length,
                                      unsigned char *out, int32_t *out_length)
{
    return run(true, cipher_number, variant, kek, kek_length, rc2_bits, key, key_length, out,
               out_length);
}

KESTA_EXPORT int kesta_crypto_keyunwrap(int32_t cipher_number, int32_t variant,
                                        const unsigned char *kek, int32_t kek_length,
                                        int32_t rc2_bits, const unsigned char *wrapped,
                                        int32_t wrapped_length, unsigned char *out,
                                        int32_t *out_length)
{
    return run(false, cipher_number, variant, kek, kek_length, rc2_bits, wrapped, wrapped_length,
               out, out_length);
}

}  // extern "C"
