// The simulated token's cryptography, all of it done by libcrypto.
#pragma once

#include "skf_store.h"
#include <gmt0016/skfapi.h>

#include <memory>
#include <openssl/evp.h>

namespace skfsim {

struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct MdCtxFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

bool is_sm2(EVP_PKEY *k);
bool is_rsa(EVP_PKEY *k);

// Private keys are kept as PKCS #8 PEM, the form the openssl tool writes.
Pkey load_private_pem(const Bytes &pem);
Bytes save_private_pem(EVP_PKEY *k);
Pkey generate_sm2();
Pkey generate_rsa(unsigned bits);
// An SM2 key pair from its private scalar (big-endian, 32 bytes).
Pkey sm2_from_scalar(const unsigned char scalar[32]);
// The public part: SM2 right-aligned in 64-byte fields, RSA modulus
// right-aligned in 256 bytes and the exponent in 4 bytes, both big-endian.
bool sm2_public_blob(EVP_PKEY *k, ECCPUBLICKEYBLOB &blob);
bool rsa_public_blob(EVP_PKEY *k, RSAPUBLICKEYBLOB &blob);
// From a blob; null when the blob is not a valid key.
Pkey sm2_from_blob(const ECCPUBLICKEYBLOB &blob);
Pkey rsa_from_blob(const RSAPUBLICKEYBLOB &blob);

// SM2 signature of the 32-byte value e = SM3(Z || M).
bool sm2_sign(EVP_PKEY *k, const unsigned char *e, size_t len, ECCSIGNATUREBLOB &sig);
// SM2 decryption of C1 || C3 || C2 as given in the blob (cipher length n).
bool sm2_decrypt(EVP_PKEY *k, const ECCCIPHERBLOB *blob, Bytes &plain);
bool sm2_encrypt(EVP_PKEY *k, const unsigned char *in, size_t len, Bytes &blob);
// PKCS #1 v1.5 type 1 signature over the bytes as given.
bool rsa_sign(EVP_PKEY *k, const unsigned char *in, size_t len, Bytes &sig);
bool rsa_decrypt_pkcs1(EVP_PKEY *k, const unsigned char *in, size_t len, Bytes &out);
bool rsa_encrypt_pkcs1(EVP_PKEY *k, const unsigned char *in, size_t len, Bytes &out);
bool rsa_raw_private(EVP_PKEY *k, const unsigned char *in, size_t len, Bytes &out);
size_t rsa_size(EVP_PKEY *k);

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA) of GB/T 32918.
bool sm2_z(const ECCPUBLICKEYBLOB &pub, const unsigned char *id, size_t idlen, unsigned char z[32]);

// The libcrypto cipher of an SGD block-cipher id, and the key libcrypto is
// given. SM4 is itself; SM1 and SSF33 (not public) are stood in for by
// AES-128 in the same mode under the key SM3(name || key)[0..15], name
// "SM1" or "SSF33", so each has its own distinct results.
const EVP_CIPHER *block_cipher(ULONG alg);
bool cipher_key(ULONG alg, const unsigned char key[16], unsigned char out[16]);
bool is_cbc(ULONG alg);

bool random_bytes(unsigned char *out, size_t len);

}  // namespace skfsim
