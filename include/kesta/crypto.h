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

#ifdef __cplusplus
}
#endif

#endif /* KESTA_CRYPTO_H */
