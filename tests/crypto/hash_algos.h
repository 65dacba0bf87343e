// The seven hash method tables with their libcrypto counterparts, for the
// table-driven hash, HMAC and KDF tests.
#pragma once

#include <kesta/crypto.h>

#include <openssl/evp.h>

#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace kesta_test {

struct HashAlgo {
    const char *name;
    const kesta_hash_method *(*table)();
    int (*one_shot)(const unsigned char *, int32_t, unsigned char *, int32_t *);
    const EVP_MD *(*peer)();
    int32_t number, digest, block;
};

inline const HashAlgo kHashAlgos[] = {
    {"MD5", kesta_crypto_md5_function, kesta_crypto_md5, EVP_md5, 3, 16, 64},
    {"SHA1", kesta_crypto_sha1_function, kesta_crypto_sha1, EVP_sha1, 4, 20, 64},
    {"SHA224", kesta_crypto_sha224_function, kesta_crypto_sha224, EVP_sha224, 5, 28, 64},
    {"SHA256", kesta_crypto_sha256_function, kesta_crypto_sha256, EVP_sha256, 6, 32, 64},
    {"SHA384", kesta_crypto_sha384_function, kesta_crypto_sha384, EVP_sha384, 7, 48, 128},
    {"SHA512", kesta_crypto_sha512_function, kesta_crypto_sha512, EVP_sha512, 8, 64, 128},
    {"SM3", kesta_crypto_sm3_function, kesta_crypto_sm3, EVP_sm3, 9, 32, 64},
};

inline std::string hash_algo_name(const testing::TestParamInfo<HashAlgo> &info) { return info.param.name; }
inline void PrintTo(const HashAlgo &a, std::ostream *os) { *os << a.name; }

}  // namespace kesta_test
