/*
 * kesta_crypto: the crypto engine (hashes, HMAC, ciphers, key derivation, key
 * wrap, random generator, public-key arithmetic) and, above it, devices,
 * certificates and messages.
 */
#ifndef KESTA_CRYPTO_H
#define KESTA_CRYPTO_H

#include <kesta/util.h>

#ifdef __cplusplus
extern "C" {
#endif

/* === Algorithm numbering === */

/* === Hashes and HMAC === */

/* === Block and stream ciphers === */

/* Cipher method table: one constant table per algorithm, shared by the whole
 * process and named by its address. An entry the algorithm lacks is NULL. */
typedef struct kesta_cipher_method {
    /* A key object (kesta_malloc memory) with the key schedule, or NULL for a
     * null key, a key length the algorithm does not take, or no memory. */
    void *(*new_key)(const unsigned char *key, int32_t key_length);
    /* Wipes and releases a key object of this table; NULL is ignored. */
    void (*free_key)(void *key);
    /* The cipher number (KESTA_CIPHER_NUMBER_*); odd numbers are stream ciphers. */
    int32_t (*cipher_number)(void);
    /* Block ciphers: the whole blocks of length bytes, one after the other;
     * trailing bytes short of a block are left alone; in may equal out;
     * length <= 0 does nothing. The stream cipher: exactly length bytes of
     * keystream XORed in, continuing the key object's stream. Always 1. */
    int (*encrypt)(void *key, const unsigned char *in, int32_t length, unsigned char *out);
    int (*decrypt)(void *key, const unsigned char *in, int32_t length, unsigned char *out);
    /* Block length in bits; NULL for the stream cipher. */
    int32_t (*block_bits)(const void *key);
    /* 1 weak key, 0 not, -1 for NULL. NULL entry for AES, RC2 and SM4. */
    int (*is_weak)(const void *key);
    /* RC2 only: effective key bits 1-1024 (the key is expanded again). 1 or 0. */
    int (*set_effective_bits)(void *key, int32_t bits);
    /* Two further parameters; no built-in table has them. */
    int (*set_param5)(void *key, int32_t value);
    int (*set_param6)(void *key, int32_t value);
} kesta_cipher_method;

/* Cipher numbers. */
#define KESTA_CIPHER_NUMBER_DES  2
#define KESTA_CIPHER_NUMBER_RC4  3
#define KESTA_CIPHER_NUMBER_3DES 4  /* EDE; 16-byte (K1 K2 K1) or 24-byte keys */
#define KESTA_CIPHER_NUMBER_RC2  6
#define KESTA_CIPHER_NUMBER_AES  8
#define KESTA_CIPHER_NUMBER_SM4  14

KESTA_EXPORT const kesta_cipher_method *kesta_crypto_des_function(void);
KESTA_EXPORT const kesta_cipher_method *kesta_crypto_arc4_function(void);
KESTA_EXPORT const kesta_cipher_method *kesta_crypto_3des_function(void);
KESTA_EXPORT const kesta_cipher_method *kesta_crypto_rc2_function(void);
KESTA_EXPORT const kesta_cipher_method *kesta_crypto_aes_function(void);
KESTA_EXPORT const kesta_cipher_method *kesta_crypto_sms4_function(void);

/* Sets odd parity in every byte of a DES key of 8, 16 or 24 bytes, in place
 * (a NULL key changes nothing). 0 for any other length. */
KESTA_EXPORT int kesta_crypto_des_normkey(unsigned char *key, int32_t length);

/* === Cipher context and cipher stream === */

/* One message through a cipher method table in one direction: mode, padding
 * and the bytes that do not yet fill a block. Used by one thread at a time. */
typedef struct kesta_cipher_ctx kesta_cipher_ctx;

#define KESTA_CIPHER_MODE_ECB 1
#define KESTA_CIPHER_MODE_CBC 2
#define KESTA_CIPHER_MODE_OFB 4
#define KESTA_CIPHER_MODE_CTR 5

#define KESTA_CIPHER_PAD_NONE  1
#define KESTA_CIPHER_PAD_BLOCK 2 /* PKCS #7: each pad byte holds the pad length */

/* Parameter ids of kesta_crypto_setparam and what value points to. */
#define KESTA_CIPHER_PARAM_IV             1 /* block-length bytes (CBC, OFB) */
#define KESTA_CIPHER_PARAM_COUNTER        3 /* int32_t counter width in bits (1 to 8 x block
                                               length), then the initial counter block (CTR) */
#define KESTA_CIPHER_PARAM_EFFECTIVE_BITS 4 /* int32_t > 0 (RC2) */
#define KESTA_CIPHER_PARAM_5              5 /* int32_t > 0, the table's set_param5 */
#define KESTA_CIPHER_PARAM_6              6 /* int32_t > 0, the table's set_param6 */

/* A context owning a new key object, or NULL (null table or key, key length
 * <= 0, mode outside 1-5, incomplete table, padding other than 1 or 2 for
 * ECB or CBC, block length above 256 bits). Mode 3 is accepted but cannot run.
 * A stream cipher ignores mode and padding. */
KESTA_EXPORT kesta_cipher_ctx *kesta_crypto_newcontext(const kesta_cipher_method *method,
                                                       const unsigned char *key, int32_t key_length,
                                                       int32_t mode, int32_t padding, int encrypt);
/* Wipes and releases the context and its key; NULL is ignored. */
KESTA_EXPORT void kesta_crypto_freecontext(kesta_cipher_ctx *ctx);
/* The cipher number; -1 for NULL. */
KESTA_EXPORT int32_t kesta_crypto_getalgo(const kesta_cipher_ctx *ctx);
/* Block length in bits (1 for a stream cipher); -1 for NULL. */
KESTA_EXPORT int32_t kesta_crypto_getblocklen(const kesta_cipher_ctx *ctx);
/* Bytes waiting for a whole block; -1 for NULL. */
KESTA_EXPORT int32_t kesta_crypto_getremdatalength(const kesta_cipher_ctx *ctx);
/* 1 when the table calls the key weak; 0 otherwise or for NULL. */
KESTA_EXPORT int kesta_crypto_isweakkey(const kesta_cipher_ctx *ctx);
/* Sets a parameter before the first update (or after final). 1 or 0. */
KESTA_EXPORT int kesta_crypto_setparam(kesta_cipher_ctx *ctx, int32_t id, const void *value);
/* Transforms what the mode allows; *out_length is out's capacity on entry and
 * the bytes written on return. A capacity that is too small gives 0 with the
 * needed length stored and the context unchanged. A NULL out stores the
 * capacity a call may need and gives 1. in and out must not overlap. */
KESTA_EXPORT int kesta_crypto_update(kesta_cipher_ctx *ctx, const unsigned char *in, int32_t length,
                                     unsigned char *out, int32_t *out_length);
/* Finishes the message (padding, last block, the counter or feedback tail);
 * the same output rules. A NULL out stores 2 x block length (0 for a stream cipher). */
KESTA_EXPORT int kesta_crypto_final(kesta_cipher_ctx *ctx, unsigned char *out, int32_t *out_length);

/* Cipher error codes of the cipher filter stream. */
#define KESTA_ERR_CIPHER_NO_DECRYPT   0x11000 /* "no decrypt context" */
#define KESTA_ERR_CIPHER_NO_ENCRYPT   0x11001 /* "no encrypt context" */
#define KESTA_ERR_CIPHER_READ_ENCRYPT 0x11002 /* "try decrypt in encrypt context" */
#define KESTA_ERR_CIPHER_WRITE_DECRYPT 0x11003 /* "try encrypt in decrypt context" */
#define KESTA_ERR_CIPHER_DECRYPT      0x11004 /* "decrypt fail" */
#define KESTA_ERR_CIPHER_ENCRYPT      0x11005 /* "encrypt fail" */

/* Cipher filter (type KESTA_STREAM_TYPE_CIPHER): bytes written through it are
 * encrypted with enc into the stream below, bytes read through it are read
 * from the stream below and decrypted with dec. The stream owns both contexts
 * (either may be NULL, not both; on failure they stay the caller's) and
 * serves one direction: the first write or
 * KESTA_CTRL_CIPHER_END_ENCRYPT fixes encryption, the first read or
 * KESTA_CTRL_CIPHER_END_DECRYPT decryption. Failures of the filter are recorded
 * in ctx, which must then stay valid as long as the stream (NULL: none). */
KESTA_EXPORT kesta_stream *kesta_stream_new_cipher(kesta_cipher_ctx *enc, kesta_cipher_ctx *dec,
                                                   kesta_err_ctx *ctx);

/* === Key derivation === */

/* === Key wrap === */

/* === Random generator === */

/* === Public-key arithmetic === */

/* --- RSA public key and context --- */

/* Modulus and public exponent (owned) with a reference count starting at 1. */
typedef struct kesta_crypto_rsakey {
    kesta_biginteger *n;
    kesta_biginteger *e;
    volatile int32_t references;
} kesta_crypto_rsakey;

typedef struct kesta_crypto_rsactx kesta_crypto_rsactx;

/* Context types. 1-12 and 27, 28: PKCS #1 v1.5 verification of a streamed
 * message (odd: DigestInfo payload, even: bare digest) with MD5, SHA-1,
 * SHA-224, SHA-256, SHA-384, SHA-512 (pairs 1/2 .. 11/12) and SM3 (27/28);
 * 13: MD5 || SHA-1 bare; 16-20: PSS with SHA-1 .. SHA-512. */
#define KESTA_RSACTX_PKCS1_MD5_DIGESTINFO 1
#define KESTA_RSACTX_PKCS1_MD5_SHA1      13
#define KESTA_RSACTX_PSS_SHA1            16
#define KESTA_RSACTX_PSS_SHA512          20
#define KESTA_RSACTX_PKCS1_SM3_DIGESTINFO 27
#define KESTA_RSACTX_PKCS1_SM3           28
#define KESTA_RSACTX_ENCRYPT_PKCS1       0x1000
#define KESTA_RSACTX_ENCRYPT_OAEP        0x2000
#define KESTA_RSACTX_ENCRYPT_RAW         0x3000
#define KESTA_RSACTX_VERIFY_PKCS1_PAYLOAD 0x10000
#define KESTA_RSACTX_VERIFY_PSS_HASH     0x20000

/* NULL unless both are positive and n > e. The numbers are copied. */
KESTA_EXPORT kesta_crypto_rsakey *kesta_crypto_rsakey_new(const kesta_biginteger *n,
                                                          const kesta_biginteger *e);
/* Drops one reference. */
KESTA_EXPORT void kesta_crypto_rsakey_free(kesta_crypto_rsakey *key);
/* params: the coded kesta_pki_pss_param (hash code in `hash`) for types 16-20
 * and 0x20000, the coded kesta_pki_oaep_param for 0x2000, ignored otherwise;
 * NULL for the defaults (SHA-1 everywhere, salt length 20, no label). */
KESTA_EXPORT kesta_crypto_rsactx *kesta_crypto_rsactx_new(kesta_crypto_rsakey *key, int32_t type,
                                                          const void *params);
KESTA_EXPORT void kesta_crypto_rsactx_free(kesta_crypto_rsactx *ctx);
KESTA_EXPORT int kesta_crypto_rsactx_sethashoid(kesta_crypto_rsactx *ctx, int flag);
KESTA_EXPORT int kesta_crypto_rsa_verify_init(kesta_crypto_rsactx *ctx);
KESTA_EXPORT int kesta_crypto_rsa_verify_update(kesta_crypto_rsactx *ctx, const unsigned char *data,
                                                int32_t length);
KESTA_EXPORT int kesta_crypto_rsa_verify_final(kesta_crypto_rsactx *ctx,
                                               const unsigned char *signature, int32_t length);
KESTA_EXPORT int kesta_crypto_rsa_verifyex(kesta_crypto_rsactx *ctx, const unsigned char *data,
                                           int32_t data_length, const unsigned char *signature,
                                           int32_t signature_length);
/* Writes k bytes (k = byte length of n); a NULL out stores k in *length. */
KESTA_EXPORT int kesta_crypto_rsa_encrypt(kesta_crypto_rsactx *ctx, const unsigned char *data,
                                          int32_t length, unsigned char *out, int32_t *out_length);
/* buffer[i] ^= other[i] for i below length. */
KESTA_EXPORT void XorBytes(unsigned char *buffer, int32_t length, const unsigned char *other);

/* --- RSA private key --- */

/* Every form may carry the public exponent e (NULL when unknown): with it the
 * private operation is blinded with r^e and its result checked with one
 * public operation. */
typedef struct kesta_crypto_rsa_plain_key {
    kesta_biginteger *n, *d, *e;
} kesta_crypto_rsa_plain_key;

typedef struct kesta_crypto_rsa_crt_key {
    kesta_biginteger *n, *d, *p, *q, *dp, *dq, *qinv, *e;
} kesta_crypto_rsa_crt_key;

/* Primes r1 = p, r2 = q, and u - 2 further primes r[i] with exponents d[i]
 * and CRT coefficients t[i] (RFC 8017 section 3.2). */
typedef struct kesta_crypto_rsa_multiprime_key {
    kesta_biginteger *n, *p, *q, *dp, *dq, *qinv;
    int32_t u;
    kesta_biginteger **r, **d, **t;
    kesta_biginteger *e;
} kesta_crypto_rsa_multiprime_key;

#define KESTA_RSA_PRIVATE_PLAIN      1
#define KESTA_RSA_PRIVATE_CRT        2
#define KESTA_RSA_PRIVATE_MULTIPRIME 3

typedef struct kesta_crypto_rsa_private_key {
    int32_t form; /* KESTA_RSA_PRIVATE_* */
    void *key;    /* the form's record */
} kesta_crypto_rsa_private_key;

/* out = in^d mod n, both k bytes. Constant time in the key, blinded, and
 * checked against the public key when e is known. 1 or 0. */
KESTA_EXPORT int RsaPrivateOperation(const kesta_crypto_rsa_private_key *key,
                                     const unsigned char *in, unsigned char *out);
/* EMSA-PSS-ENCODE (RFC 8017 9.1.1) for emBits with the coded PSS record. */
KESTA_EXPORT int EncodeEmsaPss(unsigned char *out, int32_t hash_length,
                               const kesta_pki_pss_param *params,
                               const kesta_hash_method *hash, const unsigned char *mhash,
                               int32_t em_bits);
/* The EMSA-PKCS1-v1_5 block 00 01 FF.. 00 data in k bytes; 0 when length > k - 11. */
KESTA_EXPORT int EncodeEmsaPkcs1(unsigned char *out, int32_t k, const unsigned char *data,
                                 int32_t length);

/* --- Elliptic curves --- */

/* Affine point; both members NULL is the point at infinity. */
typedef struct kesta_ecc_point {
    kesta_biginteger *x;
    kesta_biginteger *y;
} kesta_ecc_point;

/* Records of the process-wide curve table: shared, immutable, never released. */
typedef struct kesta_ecc_domainparameters {
    int32_t valid;
    char *name;
    int32_t bits; /* field size */
    kesta_biginteger *p, *a, *b;
    kesta_ecc_point *G;
    kesta_biginteger *n, *h;
    kesta_ecc_point **fixed_base; /* 16^m * G for m below ceil(bits / 4), or NULL */
} kesta_ecc_domainparameters;

typedef struct kesta_ecc_pubkey {
    const kesta_ecc_domainparameters *domain; /* borrowed */
    kesta_ecc_point *point;                   /* owned */
} kesta_ecc_pubkey;

/* By name (case-insensitive), OID or NIST alias ("P-256"); NULL when unknown. */
KESTA_EXPORT const kesta_ecc_domainparameters *kesta_ecc_newdomainparameters(const char *name);
KESTA_EXPORT void kesta_ecc_freedomainparameters(const kesta_ecc_domainparameters *domain);
KESTA_EXPORT char *kesta_ecc_domainparameters_getname(const kesta_ecc_domainparameters *domain);
KESTA_EXPORT int32_t kesta_ecc_domainparameters_getbits(const kesta_ecc_domainparameters *domain);
KESTA_EXPORT kesta_ecc_point *kesta_ecc_newpoint(const kesta_biginteger *x, const kesta_biginteger *y);
KESTA_EXPORT void kesta_ecc_freepoint(kesta_ecc_point *point);
KESTA_EXPORT kesta_ecc_pubkey *kesta_ecc_newpubkey(const kesta_ecc_domainparameters *domain,
                                                   const kesta_ecc_point *point);
KESTA_EXPORT kesta_ecc_pubkey *kesta_ecc_newpubkeyfromocts(const kesta_ecc_domainparameters *domain,
                                                           const unsigned char *octets,
                                                           int32_t length);
KESTA_EXPORT void kesta_ecc_freepubkey(kesta_ecc_pubkey *pubkey);
KESTA_EXPORT const kesta_ecc_domainparameters *
kesta_ecc_getdomainparametersfrompubkey(const kesta_ecc_pubkey *pubkey);
KESTA_EXPORT kesta_ecc_point *kesta_ecc_getpubkeypoint(const kesta_ecc_pubkey *pubkey);
/* Uncompressed SEC 1 form; 1, 0, or -100 when the buffer is too small. */
KESTA_EXPORT int kesta_ecc_encode_point(int32_t bits, const kesta_ecc_point *point,
                                        unsigned char *out, int32_t *length);

/* Group operations; every result is a new point, NULL on failure. */
KESTA_EXPORT kesta_ecc_point *kesta_ecc_point_add(const kesta_ecc_domainparameters *domain,
                                                  const kesta_ecc_point *p, const kesta_ecc_point *q);
KESTA_EXPORT kesta_ecc_point *kesta_ecc_point_double(const kesta_ecc_domainparameters *domain,
                                                     const kesta_ecc_point *p);
/* k * P for k >= 0 in time independent of k (for secret scalars). */
KESTA_EXPORT kesta_ecc_point *kesta_ecc_point_mul(const kesta_ecc_domainparameters *domain,
                                                  const kesta_ecc_point *p, const kesta_biginteger *k);
/* k * P for a public scalar: faster, and its time depends on k. */
KESTA_EXPORT kesta_ecc_point *kesta_ecc_point_mul_public(const kesta_ecc_domainparameters *domain,
                                                         const kesta_ecc_point *p,
                                                         const kesta_biginteger *k);
KESTA_EXPORT int kesta_ecc_point_isinfinity(const kesta_ecc_point *p);
KESTA_EXPORT kesta_ecc_point *kesta_ecc_point_dup(const kesta_ecc_point *p);
KESTA_EXPORT kesta_ecc_point *kesta_ecc_newinfinitypoint(void);
KESTA_EXPORT int kesta_ecc_point_oncurve(const kesta_ecc_domainparameters *domain,
                                         const kesta_ecc_point *p);

/* --- ECDSA and SM2 verification: 1 valid, 0 otherwise --- */

KESTA_EXPORT int kesta_ecc_ecdsa_verifyhash(const kesta_ecc_pubkey *pubkey, const unsigned char *hash,
                                            int32_t hash_length, const kesta_biginteger *r,
                                            const kesta_biginteger *s);
/* signature: DER SEQUENCE { INTEGER r, INTEGER s }, nothing after it. */
KESTA_EXPORT int kesta_ecc_ecdsa_verifyhashex(const kesta_ecc_pubkey *pubkey,
                                              const unsigned char *hash, int32_t hash_length,
                                              const unsigned char *signature,
                                              int32_t signature_length);
/* e: the SM2 digest of Z and the message. */
KESTA_EXPORT int kesta_ecc_sm2_verifyhash(const kesta_ecc_pubkey *pubkey, const unsigned char *e,
                                          int32_t e_length, const kesta_biginteger *r,
                                          const kesta_biginteger *s);
KESTA_EXPORT int kesta_ecc_sm2_verifyhashex(const kesta_ecc_pubkey *pubkey, const unsigned char *e,
                                            int32_t e_length, const unsigned char *signature,
                                            int32_t signature_length);

/* --- DSA verification --- */

typedef struct kesta_crypto_dsakey {
    kesta_biginteger *p, *q, *g;
    kesta_biginteger *x; /* optional private value */
    kesta_biginteger *y;
} kesta_crypto_dsakey;

typedef struct kesta_crypto_dsactx kesta_crypto_dsactx;

KESTA_EXPORT kesta_crypto_dsakey *kesta_crypto_dsakey_new(const kesta_biginteger *p,
                                                          const kesta_biginteger *q,
                                                          const kesta_biginteger *g,
                                                          const kesta_biginteger *y);
KESTA_EXPORT void kesta_crypto_dsakey_free(kesta_crypto_dsakey *key);
KESTA_EXPORT kesta_crypto_dsakey *kesta_crypto_dsakey_dup(const kesta_crypto_dsakey *key);
KESTA_EXPORT kesta_biginteger *kesta_crypto_dsakey_getp(const kesta_crypto_dsakey *key);
KESTA_EXPORT kesta_biginteger *kesta_crypto_dsakey_getq(const kesta_crypto_dsakey *key);
KESTA_EXPORT kesta_biginteger *kesta_crypto_dsakey_getg(const kesta_crypto_dsakey *key);
KESTA_EXPORT kesta_biginteger *kesta_crypto_dsakey_gety(const kesta_crypto_dsakey *key);
KESTA_EXPORT kesta_crypto_dsactx *kesta_crypto_dsactx_new(const kesta_crypto_dsakey *key,
                                                          const kesta_hash_method *hash);
KESTA_EXPORT void kesta_crypto_dsactx_free(kesta_crypto_dsactx *ctx);
KESTA_EXPORT int kesta_crypto_dsa_verify_init(kesta_crypto_dsactx *ctx);
KESTA_EXPORT int kesta_crypto_dsa_verify_update(kesta_crypto_dsactx *ctx, const unsigned char *data,
                                                int32_t length);
KESTA_EXPORT int kesta_crypto_dsa_verify_final(kesta_crypto_dsactx *ctx,
                                               const unsigned char *signature, int32_t length);
KESTA_EXPORT int kesta_crypto_dsa_verify_finalex(kesta_crypto_dsactx *ctx, const kesta_biginteger *r,
                                                 const kesta_biginteger *s);
KESTA_EXPORT int kesta_crypto_dsa_verifyhash(kesta_crypto_dsactx *ctx, const unsigned char *hash,
                                             int32_t hash_length, const unsigned char *signature,
                                             int32_t signature_length);

#ifdef __cplusplus
}
#endif

#endif /* KESTA_CRYPTO_H */
