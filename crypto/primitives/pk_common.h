/*
 * Helpers shared by the RSA, EC and DSA code: owned big integers, hashing
 * through a method table, MGF1, the hash-code tables and the DER form of a
 * signature pair.
 */
#ifndef KESTA_CRYPTO_PK_COMMON_H
#define KESTA_CRYPTO_PK_COMMON_H

#include <kesta/crypto.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>

namespace kesta::pk {

/* An owned big integer, released (and wiped) on scope exit. */
class Bn {
public:
    Bn() = default;
    explicit Bn(kesta_biginteger *v) : v_(v) {}
    Bn(const Bn &) = delete;
    Bn &operator=(const Bn &) = delete;
    Bn(Bn &&o) noexcept : v_(std::exchange(o.v_, nullptr)) {}
    Bn &operator=(Bn &&o) noexcept {
        reset(std::exchange(o.v_, nullptr));
        return *this;
    }
    ~Bn() { kesta_biginteger_free(v_); }
    void reset(kesta_biginteger *v = nullptr) {
        kesta_biginteger_free(v_);
        v_ = v;
    }
    kesta_biginteger *release() { return std::exchange(v_, nullptr); }
    kesta_biginteger *get() const { return v_; }
    explicit operator bool() const { return v_ != nullptr; }

private:
    kesta_biginteger *v_ = nullptr;
};

struct Bytes {
    const unsigned char *data;
    size_t length;
};

/* 512 MD5 .. 1792 SHA-512; NULL for another code. */
const kesta_hash_method *hash_from_code(int32_t code);

/* Digest of the concatenated parts into out (digest_length bytes). */
bool hash_parts(const kesta_hash_method *method, std::initializer_list<Bytes> parts,
                unsigned char *out);

/* |a| as exactly n big-endian bytes; false when it does not fit. */
bool to_fixed(const kesta_biginteger *a, unsigned char *out, size_t n);

/* Strict DER SEQUENCE { INTEGER r, INTEGER s } taking up all length bytes;
 * r and s keep their sign. */
bool decode_signature_pair(const unsigned char *der, int32_t length, Bn &r, Bn &s);

/* Random bytes from the library's generator. */
bool random_bytes(unsigned char *out, size_t n);

/* Time-independent comparison of n bytes. */
bool equal_ct(const unsigned char *a, const unsigned char *b, size_t n);

} // namespace kesta::pk

#endif
