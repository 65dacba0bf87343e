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

/* One numbering names every algorithm that crosses the device interface, the
 * driver contract and the software device. Every identifier is a signed
 * 32-bit integer; the values pass unchanged from the application to a driver. */

/* Hash ids (also the hash selectors of the PSS, OAEP, SM2 and KDF parameters). */
#define KESTA_PKI_HASH_MD5    0x1000 /* digest 16 */
#define KESTA_PKI_HASH_SHA1   0x2000 /* digest 20 */
#define KESTA_PKI_HASH_SHA224 0x3000 /* digest 28 */
#define KESTA_PKI_HASH_SHA256 0x4000 /* digest 32 */
#define KESTA_PKI_HASH_SHA384 0x5000 /* digest 48 */
#define KESTA_PKI_HASH_SHA512 0x6000 /* digest 64 */
#define KESTA_PKI_HASH_SM3    0x7000 /* digest 32 */

/* Hash codes: the second form of the PSS and OAEP records taken by the
 * library's own encoders and the private-key providers. SM3 has none. */
#define KESTA_PKI_HASHCODE_MD5    512
#define KESTA_PKI_HASHCODE_SHA1   768
#define KESTA_PKI_HASHCODE_SHA224 1024
#define KESTA_PKI_HASHCODE_SHA256 1280
#define KESTA_PKI_HASHCODE_SHA384 1536
#define KESTA_PKI_HASHCODE_SHA512 1792

/* MGF1 selectors: the mask-generation hash of PSS and OAEP. */
#define KESTA_PKI_MGF1_SHA1   1
#define KESTA_PKI_MGF1_SHA224 2
#define KESTA_PKI_MGF1_SHA256 3
#define KESTA_PKI_MGF1_SHA384 4
#define KESTA_PKI_MGF1_SHA512 5

/* MAC ids. The SSL 3.0 MACs (RFC 6101 section 5.2.3.1 with the caller's data
 * in place of the record fields): inner = H(key, pad 0x36, data),
 * MAC = H(key, pad 0x5C, inner), with 48 pad bytes for MD5 and 40 for SHA-1. */
#define KESTA_PKI_MAC_HMAC_MD5    0x20000
#define KESTA_PKI_MAC_HMAC_SHA1   0x40000
#define KESTA_PKI_MAC_HMAC_SHA224 0x60000
#define KESTA_PKI_MAC_HMAC_SHA256 0x80000
#define KESTA_PKI_MAC_HMAC_SHA384 0xA0000
#define KESTA_PKI_MAC_HMAC_SHA512 0xC0000
#define KESTA_PKI_MAC_SSL3_MD5    0xE0000
#define KESTA_PKI_MAC_HMAC_SM3    0x100000
#define KESTA_PKI_MAC_SSL3_SHA1   0x120000

/* Cipher ids: algorithm number n shifted left by 22; every mode is its own id.
 * Creation parameter: none for ECB and RC4, the IV for CBC, a
 * kesta_pki_ctr_param for CTR, the effective key bits (int32_t) for RC2-ECB
 * and the effective key bits followed by the 8-byte IV for RC2-CBC. SSF33 and
 * SM1 exist only on tokens. */
#define KESTA_PKI_CIPHER_DES_ECB      0x400000
#define KESTA_PKI_CIPHER_DES_CBC      0x800000
#define KESTA_PKI_CIPHER_3DES_ECB     0xC00000
#define KESTA_PKI_CIPHER_3DES_CBC     0x1000000
#define KESTA_PKI_CIPHER_3DES_CTR     0x1400000
#define KESTA_PKI_CIPHER_RC4          0x1800000
#define KESTA_PKI_CIPHER_RC2_ECB      0x1C00000
#define KESTA_PKI_CIPHER_RC2_CBC      0x2000000
#define KESTA_PKI_CIPHER_AES_ECB      0x2400000
#define KESTA_PKI_CIPHER_AES_CBC      0x2800000
#define KESTA_PKI_CIPHER_AES_CTR      0x2C00000
#define KESTA_PKI_CIPHER_SSF33_ECB    0x3000000
#define KESTA_PKI_CIPHER_SSF33_CBC    0x3400000
#define KESTA_PKI_CIPHER_SSF33_CTR    0x3800000
#define KESTA_PKI_CIPHER_SM1_ECB      0x3C00000
#define KESTA_PKI_CIPHER_SM1_CBC      0x4000000
#define KESTA_PKI_CIPHER_SM1_CTR      0x4400000
#define KESTA_PKI_CIPHER_SM4_ECB      0x4800000
#define KESTA_PKI_CIPHER_SM4_CBC      0x4C00000
#define KESTA_PKI_CIPHER_SM4_CTR      0x5000000
/* Not a cipher id: known only to the certificate layer's encrypted key-pair
 * envelope, which runs SM1-ECB in its own way. */
#define KESTA_PKI_CIPHER_SM1_ECB_LUMO 0x5400000

/* Counter record of the CTR ids: the counter width in bits (1 to 8 x block
 * size) and a counter area whose first block-size bytes are the initial
 * counter block. */
typedef struct kesta_pki_ctr_param {
    int32_t counter_bits;
    unsigned char counter[256];
} kesta_pki_ctr_param;

/* Signature numbers. */
#define KESTA_PKI_SIGNALG_MD5_RSA              1
#define KESTA_PKI_SIGNALG_SHA1_RSA             2
#define KESTA_PKI_SIGNALG_SHA224_RSA           3
#define KESTA_PKI_SIGNALG_SHA256_RSA           4
#define KESTA_PKI_SIGNALG_SHA384_RSA           5
#define KESTA_PKI_SIGNALG_SHA512_RSA           6
#define KESTA_PKI_SIGNALG_MD5_RSA_RAWHASH      7
#define KESTA_PKI_SIGNALG_SHA1_RSA_RAWHASH     8
#define KESTA_PKI_SIGNALG_SHA224_RSA_RAWHASH   9
#define KESTA_PKI_SIGNALG_SHA256_RSA_RAWHASH   10
#define KESTA_PKI_SIGNALG_SHA384_RSA_RAWHASH   11
#define KESTA_PKI_SIGNALG_SHA512_RSA_RAWHASH   12
#define KESTA_PKI_SIGNALG_SHA1_DSA             13
#define KESTA_PKI_SIGNALG_SHA224_DSA           14
#define KESTA_PKI_SIGNALG_SHA256_DSA           15
#define KESTA_PKI_SIGNALG_SHA1_ECDSA           16
#define KESTA_PKI_SIGNALG_SHA224_ECDSA         17
#define KESTA_PKI_SIGNALG_SHA256_ECDSA         18
#define KESTA_PKI_SIGNALG_SHA384_ECDSA         19
#define KESTA_PKI_SIGNALG_SHA512_ECDSA         20
#define KESTA_PKI_SIGNALG_MD5SHA1_RSA          21
#define KESTA_PKI_SIGNALG_RSA_PSS              22
#define KESTA_PKI_SIGNALG_SM3_ECDSA            23
#define KESTA_PKI_SIGNALG_SM3_RSA_RAWHASH      24
#define KESTA_PKI_SIGNALG_SM3_SM2              25
#define KESTA_PKI_SIGNALG_SHA1_SM2             26
#define KESTA_PKI_SIGNALG_SHA224_SM2           27
#define KESTA_PKI_SIGNALG_SHA256_SM2           28
#define KESTA_PKI_SIGNALG_SHA384_SM2           29
#define KESTA_PKI_SIGNALG_SHA512_SM2           30
#define KESTA_PKI_SIGNALG_SM3_RSA              31
#define KESTA_PKI_SIGNALG_RSA_RAWDATA          32 /* one-shot operations only */
#define KESTA_PKI_SIGNALG_SM3_SM2_NOZ          33

/* Device signature ids: what DeviceSign and DeviceVerify are asked to do. */
#define KESTA_PKI_DEVSIGN_RSA_PKCS1 256
#define KESTA_PKI_DEVSIGN_RSA_PSS   512
#define KESTA_PKI_DEVSIGN_RSA_RAW   768
#define KESTA_PKI_DEVSIGN_DSA       1024
#define KESTA_PKI_DEVSIGN_ECDSA     2048
#define KESTA_PKI_DEVSIGN_SM2       4096

/* PSS record (parameter of signature 22). In its coded form, which the
 * library's own PSS encoder and the private-key providers take, `hash` holds
 * the hash code instead of the hash id. */
typedef struct kesta_pki_pss_param {
    int32_t mgf1;        /* MGF1 selector 1-5 */
    int32_t salt_length; /* bytes, 0 or more */
    int32_t hash;        /* hash id 0x1000-0x6000 */
} kesta_pki_pss_param;

/* SM2 signature parameter (signatures 25-30 and 33): the user id and its
 * length in bits (0 to 65535; a NULL user id requires 0). Without a parameter
 * the default user id of GM/T 0009-2012 ("1234567812345678", 128 bits). */
typedef struct kesta_pki_sm2_param {
    const unsigned char *user_id;
    int32_t user_id_bits;
} kesta_pki_sm2_param;

/* Public-key encryption ids. */
#define KESTA_PKI_ENC_RSA_PKCS1   16
#define KESTA_PKI_ENC_RSA_OAEP    32
#define KESTA_PKI_ENC_RSA_RAW     48
#define KESTA_PKI_ENC_SM2         64 /* parameter: pointer to a hash id; default SM3 */
#define KESTA_PKI_ENC_EC_DEVICE   80 /* tokens only */

/* OAEP record. In its coded form `hash` holds the hash code. A NULL label
 * requires length 0. */
typedef struct kesta_pki_oaep_param {
    int32_t hash;                /* hash id 0x1000-0x6000 */
    int32_t mgf1;                /* MGF1 selector 1-5 */
    const unsigned char *label;
    int32_t label_length;
} kesta_pki_oaep_param;

/* Key types. 1, 17 and 33 form the RSA family, 4, 20 and 36 the EC family. */
#define KESTA_PKI_KEY_RSA      1
#define KESTA_PKI_KEY_DSA      2
#define KESTA_PKI_KEY_DH       3
#define KESTA_PKI_KEY_EC       4
#define KESTA_PKI_KEY_RSA_OAEP 17
#define KESTA_PKI_KEY_EC_DH    20
#define KESTA_PKI_KEY_RSA_PSS  33
#define KESTA_PKI_KEY_EC_MQV   36

/* Curve ids (the first word of an EC key blob). */
#define KESTA_PKI_CURVE_P192 1
#define KESTA_PKI_CURVE_P224 2
#define KESTA_PKI_CURVE_P256 3
#define KESTA_PKI_CURVE_P384 4
#define KESTA_PKI_CURVE_P521 5
#define KESTA_PKI_CURVE_WAPI 6
#define KESTA_PKI_CURVE_SM2  7
/* Coordinate (and private-key) byte length of a curve id; -1 for another number. */
KESTA_EXPORT int32_t kesta_ecccurve_getbytelength(int32_t curve);
/* Dotted named-curve OID of a curve id (static text); NULL for "WAPI", which
 * has none, and for another number. */
KESTA_EXPORT const char *kesta_ecccurve_getoid(int32_t curve);
/* The curve id of a curve name of the EC arithmetic ("secp256r1", "WAPI",
 * "SM2", ...); -1 for a curve without an id. */
KESTA_EXPORT int32_t kesta_ecccurve_fromname(const char *name);
/* The EC arithmetic's name of a curve id (static text); NULL for another number. */
KESTA_EXPORT const char *kesta_ecccurve_getname(int32_t curve);

/* Key-agreement ids. */
#define KESTA_PKI_AGREE_DH      0x10000000 /* peer value ^ own exponent mod p */
#define KESTA_PKI_AGREE_DH2     0x20000000 /* tokens only */
#define KESTA_PKI_AGREE_EC      0x30000000 /* tokens only */
#define KESTA_PKI_AGREE_EC2     0x40000000 /* tokens only */
#define KESTA_PKI_AGREE_SM2     0x50000000 /* parameter record starts with a hash id */

/* Parameter record of the SM2 key exchange (GM/T 0003.3): the hash of the Z
 * values and of the key derivation, both identities (a NULL identity
 * requires length 0), which side this is, and whether the shared point U
 * comes back. The device sets point (KestaPKICryptoAllocMemory memory:
 * 0x04, xU, yU, then zero bytes; the caller frees it) and point_length
 * (2c + 1) when return_point is nonzero. */
typedef struct kesta_pki_sm2_agree_param {
    int32_t hash;                 /* hash id 0x1000-0x7000 */
    const unsigned char *own_id;
    int32_t own_id_bits;          /* 0 or more */
    const unsigned char *peer_id;
    int32_t peer_id_bits;
    int32_t initiator;            /* nonzero: this side is A */
    int32_t return_point;
    unsigned char *point;         /* out */
    int32_t point_length;         /* out */
} kesta_pki_sm2_agree_param;

/* KDF ids; each takes a hash id. */
#define KESTA_PKI_KDF_PBKDF1  1
#define KESTA_PKI_KDF_PBKDF2  2
#define KESTA_PKI_KDF_PKCS12  3
#define KESTA_PKI_KDF_X942    4
#define KESTA_PKI_KDF_COUNTER 5 /* X9.63: H(shared value || counter from 1 || shared info) */

/* Parameter records of the KDF ids; pointers are borrowed. */
typedef struct kesta_pki_pbkdf_param { /* ids 1 and 2 */
    int32_t hash;
    const unsigned char *salt;
    int32_t salt_length;
    int32_t iterations;
} kesta_pki_pbkdf_param;
typedef struct kesta_pki_pkcs12_kdf_param { /* id 3; the secret is the UTF-8 password */
    int32_t hash;
    int32_t flags;       /* KESTA_PKCS12_KDF_ALLOW_SURROGATES, _TRUNCATE_32 */
    int32_t diversifier; /* KESTA_PKCS12_KDF_KEY, _IV, _MAC */
    const unsigned char *salt;
    int32_t salt_length;
    int32_t iterations;
} kesta_pki_pkcs12_kdf_param;
typedef struct kesta_pki_x942_kdf_param { /* id 4; the secret is ZZ */
    int32_t hash;
    const char *key_wrap_oid; /* dotted text */
    const unsigned char *party_a_info; /* may be NULL */
    int32_t party_a_length;
} kesta_pki_x942_kdf_param;
typedef struct kesta_pki_counter_kdf_param { /* id 5 */
    int32_t hash;
    const unsigned char *shared_info; /* NULL only with length 0 */
    int32_t shared_info_length;
} kesta_pki_counter_kdf_param;

/* Support operations (fourth argument of the support query). */
#define KESTA_PKI_OP_ENCRYPT           1
#define KESTA_PKI_OP_DECRYPT           2
#define KESTA_PKI_OP_HASH              3
#define KESTA_PKI_OP_MAC               4
#define KESTA_PKI_OP_SIGN              5
#define KESTA_PKI_OP_VERIFY            6
#define KESTA_PKI_OP_GENKEY            7
#define KESTA_PKI_OP_AGREE             8
#define KESTA_PKI_OP_IMPORTKEY_ENCRYPT 9
#define KESTA_PKI_OP_IMPORTKEY_DECRYPT 10

/* The parameter of the support query for operations 9 and 10: how the key is
 * wrapped, and the new cipher's parameter (NULL when the query is about the
 * ECB base of a mode the library emulates). */
typedef struct kesta_pki_unwrap_param {
    int32_t encryption_id;          /* KESTA_PKI_ENC_* */
    const void *encryption_param;
    const void *cipher_param;
} kesta_pki_unwrap_param;

/* Lookups that go with the numbering (pure functions). */

/* Block size of a cipher id (1 for RC4); -1 for a value that is no cipher id. */
KESTA_EXPORT int32_t kesta_crypto_cipher_blocksize(int32_t cipher_id);
/* For the CBC and CTR ids of DES, 3DES, AES, SSF33, SM1 and SM4: the id of the
 * same algorithm in ECB mode, and the mode (2 CBC, 5 CTR) through mode when
 * it is not NULL. -1 for every other value (ECB ids, RC2, RC4, unknown). */
KESTA_EXPORT int32_t kesta_crypto_cipher_ecbbase(int32_t cipher_id, int32_t *mode);

/* The hash code of a hash id 0x1000-0x6000; -1 for any other value. */
KESTA_EXPORT int32_t kesta_crypto_hash_code(int32_t hash_id);
/* The method table of a hash id 0x1000-0x7000, or NULL. */
KESTA_EXPORT const struct kesta_hash_method *kesta_crypto_hash_method_byid(int32_t hash_id);
/* The method table of an MGF1 selector 1-5, or NULL. */
KESTA_EXPORT const struct kesta_hash_method *kesta_crypto_mgf1_method(int32_t selector);
/* The DER DigestInfo prefix put before a digest for a hash id 0x1000-0x7000
 * (the SM3 one carries the OID 1.2.156.10197.1.401): *prefix points to
 * constant bytes, *length is their count. 1, or 0 for another id. */
KESTA_EXPORT int kesta_crypto_digestinfo_prefix(int32_t hash_id, const unsigned char **prefix,
                                                int32_t *length);

/* Encoding put around the digest before a device sees it. */
#define KESTA_PKI_ENCODING_NONE       0 /* the digest as it is (DSA, ECDSA, SM2) */
#define KESTA_PKI_ENCODING_DIGESTINFO 1
#define KESTA_PKI_ENCODING_BARE       2 /* bare digest for RSA PKCS #1 v1.5 */
#define KESTA_PKI_ENCODING_PSS        3
#define KESTA_PKI_ENCODING_RAWDATA    4 /* the caller's bytes, no hash */

/* What a signature number stands for. */
typedef struct kesta_pki_signalg_info {
    int32_t key_type;       /* KESTA_PKI_KEY_RSA, _DSA or _EC */
    int32_t hash_id;        /* hash computed by the streaming operations; 0 for none */
    int32_t second_hash_id; /* signature 21: SHA-1, whose digest follows MD5's; else 0 */
    int32_t encoding;       /* KESTA_PKI_ENCODING_* */
    int32_t devsign;        /* device signature id asked for first */
    int32_t devsign_fallback; /* 768 when the library may encode itself for raw RSA, else 0 */
    int32_t digest_length;  /* what the one-shot operations require; 0 for signature 32 */
    int32_t provider_id;    /* provider signature id, -1 for none */
    int32_t uses_z;         /* 1 when an SM2 Z value is hashed before the data */
} kesta_pki_signalg_info;

/* Fills info for a signature number 1-33. Signature 22 needs its PSS record
 * (its hash id 0x1000-0x6000 selects the hash, length and provider id).
 * 1, or 0 for an unknown number or a missing or bad PSS record. */
KESTA_EXPORT int kesta_crypto_signalg_info(int32_t signalg, const kesta_pki_pss_param *pss,
                                           kesta_pki_signalg_info *info);

/* === Hashes and HMAC === */

/* Method tables (constant, shared by the process, never freed). Callers name a
 * hash by the address of its table. Hash numbers: MD5 3, SHA-1 4, SHA-224 5,
 * SHA-256 6, SHA-384 7, SHA-512 8, SM3 9. */
KESTA_EXPORT const kesta_hash_method *kesta_crypto_md5_function(void);
KESTA_EXPORT const kesta_hash_method *kesta_crypto_sha1_function(void);
KESTA_EXPORT const kesta_hash_method *kesta_crypto_sha224_function(void);
KESTA_EXPORT const kesta_hash_method *kesta_crypto_sha256_function(void);
KESTA_EXPORT const kesta_hash_method *kesta_crypto_sha384_function(void);
KESTA_EXPORT const kesta_hash_method *kesta_crypto_sha512_function(void);
KESTA_EXPORT const kesta_hash_method *kesta_crypto_sm3_function(void);

/* A hash or HMAC handle: a digest (or HMAC) filter over a null sink. A handle
 * is used by one thread at a time. */
typedef struct kesta_crypto_hash_handle kesta_crypto_hash_handle;

/* NULL for a NULL table or no memory. */
KESTA_EXPORT kesta_crypto_hash_handle *kesta_crypto_hash_new(const kesta_hash_method *table);
/* length 0 succeeds without reading data (which may be NULL); a negative
 * length or NULL data with a positive length fails. */
KESTA_EXPORT int kesta_crypto_hash_update(kesta_crypto_hash_handle *handle, const unsigned char *data,
                                          int32_t length);
/* Writes the digest; out must hold kesta_crypto_hash_gethashlength bytes. */
KESTA_EXPORT int kesta_crypto_hash_final(kesta_crypto_hash_handle *handle, unsigned char *out);
/* Digest and block length of the handle's table; -1 for NULL. */
KESTA_EXPORT int32_t kesta_crypto_hash_gethashlength(const kesta_crypto_hash_handle *handle);
KESTA_EXPORT int32_t kesta_crypto_hash_getblocklength(const kesta_crypto_hash_handle *handle);
/* Returns a hash handle to its freshly created state (same table, same
 * address); on failure the handle is left as it was. An HMAC handle is
 * refused (0): a fresh digest chain would silently drop its key. */
KESTA_EXPORT int kesta_crypto_hash_reset(kesta_crypto_hash_handle *handle);
/* A copy with the running state; both continue independently. Works for hash
 * and HMAC handles. NULL on failure. */
KESTA_EXPORT kesta_crypto_hash_handle *kesta_crypto_hash_dup(const kesta_crypto_hash_handle *handle);
/* NULL is ignored. */
KESTA_EXPORT void kesta_crypto_hash_free(kesta_crypto_hash_handle *handle);

/* HMAC (RFC 2104) over the table's hash. key_length 0 is the empty key (key
 * may then be NULL); a negative length or a NULL key with a positive length
 * gives NULL. The key is copied. */
KESTA_EXPORT kesta_crypto_hash_handle *kesta_crypto_hmac_new(const kesta_hash_method *table,
                                                             const unsigned char *key,
                                                             int32_t key_length);
/* The same operations as kesta_crypto_hash_update, _gethashlength and _free. */
KESTA_EXPORT int kesta_crypto_hmac_update(kesta_crypto_hash_handle *handle, const unsigned char *data,
                                          int32_t length);
KESTA_EXPORT int32_t kesta_crypto_hmac_gethmaclength(const kesta_crypto_hash_handle *handle);
KESTA_EXPORT void kesta_crypto_hmac_free(kesta_crypto_hash_handle *handle);
/* Writes the MAC (the digest length of the table). */
KESTA_EXPORT int kesta_crypto_hmac_final(kesta_crypto_hash_handle *handle, unsigned char *out);

/* One-shot digest. Refused (0): NULL table, length < 0, NULL out_length, NULL
 * data with length != 0. A NULL out asks for the length: it is stored at
 * out_length and 1 is returned. A capacity (*out_length) below the digest
 * length gives 0 and leaves *out_length unchanged. Otherwise *out_length
 * becomes the digest length and the digest is written. */
KESTA_EXPORT int kesta_crypto_hash(const kesta_hash_method *table, const unsigned char *data,
                                   int32_t length, unsigned char *out, int32_t *out_length);
KESTA_EXPORT int kesta_crypto_md5(const unsigned char *data, int32_t length, unsigned char *out,
                                  int32_t *out_length);
KESTA_EXPORT int kesta_crypto_sha1(const unsigned char *data, int32_t length, unsigned char *out,
                                   int32_t *out_length);
KESTA_EXPORT int kesta_crypto_sha224(const unsigned char *data, int32_t length, unsigned char *out,
                                     int32_t *out_length);
KESTA_EXPORT int kesta_crypto_sha256(const unsigned char *data, int32_t length, unsigned char *out,
                                     int32_t *out_length);
KESTA_EXPORT int kesta_crypto_sha384(const unsigned char *data, int32_t length, unsigned char *out,
                                     int32_t *out_length);
KESTA_EXPORT int kesta_crypto_sha512(const unsigned char *data, int32_t length, unsigned char *out,
                                     int32_t *out_length);
KESTA_EXPORT int kesta_crypto_sm3(const unsigned char *data, int32_t length, unsigned char *out,
                                  int32_t *out_length);
/* One-shot HMAC with the same length rule; also refuses key_length < 0 and a
 * NULL key with key_length != 0. */
KESTA_EXPORT int kesta_crypto_hmac(const kesta_hash_method *table, const unsigned char *key,
                                   int32_t key_length, const unsigned char *data, int32_t data_length,
                                   unsigned char *out, int32_t *out_length);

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
 * KESTA_CTRL_CIPHER_END_DECRYPT decryption. ctx receives only the failures of
 * the creation; each later failure goes to the error context of the stream
 * call that failed (kesta_stream_write, kesta_stream_read, kesta_stream_ctrl). */
KESTA_EXPORT kesta_stream *kesta_stream_new_cipher(kesta_cipher_ctx *enc, kesta_cipher_ctx *dec,
                                                   kesta_err_ctx *ctx);

/* === Key derivation === */

/* Key derivation and mask generation over a hash method table. 1 for success,
 * 0 for failure (bad argument, no memory, failed digest); after a failure out
 * may hold part of the output. Lengths are byte counts. */

/* PBKDF1 (RFC 8018 section 5.1): key_length at most the digest length; salt
 * non-empty; iterations > 0. */
KESTA_EXPORT int kesta_crypto_pbkdf1(const kesta_hash_method *table, const unsigned char *password,
                                     int32_t password_length, const unsigned char *salt,
                                     int32_t salt_length, int32_t iterations, int32_t key_length,
                                     unsigned char *out);
/* PBKDF2 with HMAC over the table (RFC 8018 section 5.2); salt non-empty. */
KESTA_EXPORT int kesta_crypto_pbkdf2_hmac(const kesta_hash_method *table,
                                          const unsigned char *password, int32_t password_length,
                                          const unsigned char *salt, int32_t salt_length,
                                          int32_t iterations, int32_t key_length,
                                          unsigned char *out);

/* PKCS #12 purposes (the diversifier byte, RFC 7292 appendix B.3). */
#define KESTA_PKCS12_KDF_KEY 1
#define KESTA_PKCS12_KDF_IV  2
#define KESTA_PKCS12_KDF_MAC 3
/* PKCS #12 flags. */
#define KESTA_PKCS12_KDF_ALLOW_SURROGATES 1 /* UTF-16 surrogate code units allowed */
#define KESTA_PKCS12_KDF_TRUNCATE_32      2 /* 32 or more code units: the first 32, no terminator */
/* PKCS #12 key derivation (RFC 7292 appendix B.2). A NULL password is no
 * password at all; an empty one is the two-byte BMPString terminator. */
KESTA_EXPORT int kesta_crypto_pkcs12_kdf(const kesta_hash_method *table,
                                         const kesta_ustring *password, int32_t purpose,
                                         const unsigned char *salt, int32_t salt_length,
                                         int32_t iterations, int32_t flags, int32_t key_length,
                                         unsigned char *out);
/* MGF1 (RFC 8017 appendix B.2.1); out_length 0 succeeds at once. */
KESTA_EXPORT int kesta_crypto_mgf1(const kesta_hash_method *table, const unsigned char *seed,
                                   int32_t seed_length, unsigned char *out, int32_t out_length);
/* X9.42 key derivation of Diffie-Hellman key agreement (RFC 2631 section
 * 2.1.2): block i = H(ZZ || DER OtherInfo with counter i), ZZ the secret as
 * exactly secret_length big-endian bytes (0 when it does not fit);
 * algorithm_oid is the dotted key-wrap OID the key is for; partyAInfo is
 * present when party_a_length > 0; suppPubInfo is 8 * key_length, so
 * key_length * 8 must fit in 32 bits. */
KESTA_EXPORT int kesta_crypto_dh_kdf(const kesta_hash_method *table, const kesta_biginteger *secret,
                                    int32_t secret_length, const char *algorithm_oid,
                                    const unsigned char *party_a_info, int32_t party_a_length,
                                    int32_t key_length, unsigned char *out);

/* === Key wrap === */

/* Wraps key under kek. cipher_number and variant choose the method:
 * 4/0 Triple-DES CMS key wrap (RFC 3217; key 16 or 24 bytes, kek 16 or 24,
 * a 16-byte kek only with a 16-byte key; 40 bytes out), 4/other the
 * length-prefixed wrap with Triple DES, 6 the RC2 CMS key wrap (key 1-255
 * bytes, rc2_bits 1-1024), 8/0 the AES key wrap (RFC 3394; key a multiple of
 * 8, at least 16 bytes), 8/other the length-prefixed AES key wrap (key 8-255
 * bytes). *out_length is out's capacity on entry and the bytes written on
 * success; a NULL out stores the length needed and gives 1. 1 or 0. */
KESTA_EXPORT int kesta_crypto_keywrap(int32_t cipher_number, int32_t variant,
                                      const unsigned char *kek, int32_t kek_length, int32_t rc2_bits,
                                      const unsigned char *key, int32_t key_length,
                                      unsigned char *out, int32_t *out_length);
/* The inverse; 0 for a checksum, parity, length or integrity failure. */
KESTA_EXPORT int kesta_crypto_keyunwrap(int32_t cipher_number, int32_t variant,
                                        const unsigned char *kek, int32_t kek_length,
                                        int32_t rc2_bits, const unsigned char *wrapped,
                                        int32_t wrapped_length, unsigned char *out,
                                        int32_t *out_length);

/* === Random generator === */

/* The process-wide generator (AES-256 in counter mode, reseeded from the
 * time, the process id and getrandom). Creates and seeds it once; 1 when it
 * exists. Safe to call from several threads at once. */
KESTA_EXPORT int kesta_crypto_prng_init(void);
/* Mixes length bytes into the key. 0 without a generator, for NULL data or length <= 0. */
KESTA_EXPORT int kesta_crypto_prng_seed(const unsigned char *data, int32_t length);
/* Fills length bytes (the keystream is XORed into what the buffer holds).
 * 1, or 0 without a generator, for a NULL buffer, a negative length or a
 * failed reseed (the bytes are produced even then). */
KESTA_EXPORT int kesta_crypto_prng_getrand(unsigned char *buffer, int32_t length);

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
/* The EME-PKCS1-v1_5 block 00 02 PS 00 data in k bytes, PS being k - length - 3
 * random bytes that are never zero; 0 when length > k - 11 or no random
 * bytes could be had. */
KESTA_EXPORT int PadPkcs1Type2(unsigned char *out, int32_t k, const unsigned char *data, int32_t length);
/* The EME-OAEP block (RFC 8017 7.1.1) of k bytes with the coded OAEP record
 * (NULL: SHA-1, MGF1 with SHA-1, no label); 0 when length > k - 2 hLen - 2,
 * the record is not usable or no random bytes could be had. */
KESTA_EXPORT int EncodeEmeOaep(unsigned char *out, int32_t k, const kesta_pki_oaep_param *coded,
                               const unsigned char *data, int32_t length);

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

/* --- Key blobs ---
 * "_PUBKEY_" and "_KEYPAIR" blobs (big-endian 32-bit header words: magic,
 * key type, rest length) and the DER form of an EC signature. 1 success, 0
 * malformed input or no memory, -1 a missing argument. Buffers handed back
 * are kesta_malloc memory; numbers come back in minimal form. */
KESTA_EXPORT int KestaPKICryptoEncodeRSAPubKey(const unsigned char *n, int32_t n_length, const unsigned char *e,
                                               int32_t e_length, unsigned char **blob, int32_t *blob_length);
KESTA_EXPORT int KestaPKICryptoDecodeRSAPubKey(const unsigned char *blob, int32_t length, unsigned char **n,
                                               int32_t *n_length, unsigned char **e, int32_t *e_length);
KESTA_EXPORT int KestaPKICryptoEncodeRSAKeyPair(const unsigned char *n, int32_t n_length, const unsigned char *e,
                                                int32_t e_length, const unsigned char *d, int32_t d_length,
                                                const unsigned char *p, int32_t p_length, const unsigned char *q,
                                                int32_t q_length, const unsigned char *dp, int32_t dp_length,
                                                const unsigned char *dq, int32_t dq_length,
                                                const unsigned char *qinv, int32_t qinv_length,
                                                unsigned char **blob, int32_t *blob_length);
KESTA_EXPORT int KestaPKICryptoDecodeRSAKeyPair(const unsigned char *blob, int32_t length, unsigned char **n,
                                                int32_t *n_length, unsigned char **e, int32_t *e_length,
                                                unsigned char **d, int32_t *d_length, unsigned char **p,
                                                int32_t *p_length, unsigned char **q, int32_t *q_length,
                                                unsigned char **dp, int32_t *dp_length, unsigned char **dq,
                                                int32_t *dq_length, unsigned char **qinv, int32_t *qinv_length);
/* Curve ids 1-7 (KESTA_PKI_CURVE_*); coordinates and d of exactly the curve's byte length. */
KESTA_EXPORT int KestaPKICryptoEncodeECCPubKey(int32_t curve, const unsigned char *x, int32_t x_length,
                                               const unsigned char *y, int32_t y_length, unsigned char **blob,
                                               int32_t *blob_length);
KESTA_EXPORT int KestaPKICryptoDecodeECCPubKey(const unsigned char *blob, int32_t length, int32_t *curve,
                                               unsigned char **x, int32_t *x_length, unsigned char **y,
                                               int32_t *y_length);
KESTA_EXPORT int KestaPKICryptoEncodeECCKeyPair(int32_t curve, const unsigned char *x, int32_t x_length,
                                                const unsigned char *y, int32_t y_length, const unsigned char *d,
                                                int32_t d_length, unsigned char **blob, int32_t *blob_length);
KESTA_EXPORT int KestaPKICryptoDecodeECCKeyPair(const unsigned char *blob, int32_t length, int32_t *curve,
                                                unsigned char **x, int32_t *x_length, unsigned char **y,
                                                int32_t *y_length, unsigned char **d, int32_t *d_length);
KESTA_EXPORT int KestaPKICryptoEncodeECCSignature(const unsigned char *r, int32_t r_length, const unsigned char *s,
                                                  int32_t s_length, unsigned char **der, int32_t *der_length);
/* 0 (not -1) for missing arguments; the DER value must take up the whole input,
 * and r and s must be positive. */
KESTA_EXPORT int KestaPKICryptoDecodeECCSignature(const unsigned char *der, int32_t length, unsigned char **r,
                                                  int32_t *r_length, unsigned char **s, int32_t *s_length);
/* RSA blobs and PKCS #1 DER. ToDER: the public key (types 1, 17, 33) as
 * RSAPublicKey; the key pair (type 1 only) as a version-0 RSAPrivateKey with
 * its eight numbers in blob order. FromDER: one value read from the start of
 * der (bytes after it are ignored) to a type-1 blob in minimal form; every
 * number must be positive and a key with otherPrimeInfos is refused. */
KESTA_EXPORT int KestaPKICryptoRSAPubKeyToDER(const unsigned char *blob, int32_t length, unsigned char **der,
                                              int32_t *der_length);
KESTA_EXPORT int KestaPKICryptoRSAPubKeyFromDER(const unsigned char *der, int32_t length, unsigned char **blob,
                                                int32_t *blob_length);
KESTA_EXPORT int KestaPKICryptoRSAPrivKeyToDER(const unsigned char *blob, int32_t length, unsigned char **der,
                                               int32_t *der_length);
KESTA_EXPORT int KestaPKICryptoRSAPrivKeyFromDER(const unsigned char *der, int32_t length, unsigned char **blob,
                                                 int32_t *blob_length);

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
