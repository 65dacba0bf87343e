// Password-based cryptography of PFX files: the PKCS #12 key derivation
// with its password encodings, the MAC over the authenticated safe, the
// PKCS #12 password-based ciphers (RFC 7292 appendix C) and, for files of
// current producers, PBES2 (RFC 8018 section 6.2).
#include "pfx_internal.h"

#include <cstring>

namespace kesta::pfx {

namespace {

// A cipher of the PKCS #12 table; a NULL method is recognised but refused
// (the RC4 forms: no stream cipher is set up for bags).
struct Pkcs12Pbe {
    const char *oid;
    const kesta_cipher_method *(*method)();
    int32_t key_bytes;
    int32_t rc2_bits;  // 0: not RC2
};

constexpr Pkcs12Pbe kPkcs12Pbes[] = {
    {"1.2.840.113549.1.12.1.1", nullptr, 16, 0},
    {"1.2.840.113549.1.12.1.2", nullptr, 5, 0},
    {kPbeSha3Des, kesta_crypto_3des_function, 24, 0},
    {"1.2.840.113549.1.12.1.4", kesta_crypto_3des_function, 16, 0},
    {"1.2.840.113549.1.12.1.5", kesta_crypto_rc2_function, 16, 128},
    {kPbeSha40Rc2, kesta_crypto_rc2_function, 5, 40},
};

// The encryption schemes of PBES2 read here: the IV is the parameter.
struct Pbes2Cipher {
    const char *oid;
    const kesta_cipher_method *(*method)();
    int32_t key_bytes;
};

constexpr Pbes2Cipher kPbes2Ciphers[] = {
    {"2.16.840.1.101.3.4.1.2", kesta_crypto_aes_function, 16},
    {"2.16.840.1.101.3.4.1.22", kesta_crypto_aes_function, 24},
    {"2.16.840.1.101.3.4.1.42", kesta_crypto_aes_function, 32},
    {"1.2.840.113549.3.7", kesta_crypto_3des_function, 24},
};

constexpr char kPbes2[] = "1.2.840.113549.1.5.13";
constexpr char kPbkdf2[] = "1.2.840.113549.1.5.12";

struct HashOid {
    const char *oid;
    int32_t hash_id;
};

// MAC digests and the HMAC pseudo-random functions of PBKDF2.
constexpr HashOid kDigests[] = {
    {"1.2.840.113549.2.5", KESTA_PKI_HASH_MD5},        {kSha1, KESTA_PKI_HASH_SHA1},
    {"2.16.840.1.101.3.4.2.4", KESTA_PKI_HASH_SHA224}, {"2.16.840.1.101.3.4.2.1", KESTA_PKI_HASH_SHA256},
    {"2.16.840.1.101.3.4.2.2", KESTA_PKI_HASH_SHA384}, {"2.16.840.1.101.3.4.2.3", KESTA_PKI_HASH_SHA512},
};
constexpr HashOid kHmacPrfs[] = {
    {"1.2.840.113549.2.7", KESTA_PKI_HASH_SHA1},   {"1.2.840.113549.2.8", KESTA_PKI_HASH_SHA224},
    {"1.2.840.113549.2.9", KESTA_PKI_HASH_SHA256}, {"1.2.840.113549.2.10", KESTA_PKI_HASH_SHA384},
    {"1.2.840.113549.2.11", KESTA_PKI_HASH_SHA512},
};

template <class Row, size_t N>
const Row *find(const Row (&rows)[N], const char *oid)
{
    for (const Row &row : rows)
        if (!std::strcmp(row.oid, oid)) return &row;
    return nullptr;
}

template <size_t N>
const kesta_hash_method *hash_of(const HashOid (&rows)[N], const char *oid)
{
    const HashOid *row = find(rows, oid);
    return row ? kesta_crypto_hash_method_byid(row->hash_id) : nullptr;
}

// Wiped scratch bytes on the stack.
struct Scratch {
    unsigned char bytes[64] = {};
    ~Scratch() { kesta_cleanse(bytes, sizeof bytes); }
};

Secret make_secret(int32_t length)
{
    Secret secret(kesta_data_blob_new(nullptr, 0));
    if (!secret || length < 0) return nullptr;
    auto *data = static_cast<unsigned char *>(KESTA_MALLOC(size_t(length) + 1));
    if (!data) return nullptr;
    kesta_free(secret->data);
    secret->data = data;
    secret->length = length;
    return secret;
}

bool pkcs12_derive(const kesta_hash_method *table, const Password &password, int32_t mode, int32_t purpose,
                   const unsigned char *salt, int32_t salt_length, int32_t iterations, unsigned char *out,
                   int32_t length)
{
    return table && kesta_crypto_pkcs12_kdf(table, password.unicode, purpose, salt, salt_length, iterations, mode,
                                            length, out) == 1;
}

// One message through a block cipher in CBC mode with PKCS #5 padding.
Secret run_cbc(const kesta_cipher_method *method, const unsigned char *key, int32_t key_length,
               const unsigned char *iv, int32_t iv_length, int32_t rc2_bits, bool encrypt, const unsigned char *data,
               int32_t length)
{
    if (!method || length < 0 || (!encrypt && length == 0)) return nullptr;
    kesta_cipher_ctx *ctx =
        kesta_crypto_newcontext(method, key, key_length, KESTA_CIPHER_MODE_CBC, KESTA_CIPHER_PAD_BLOCK, encrypt ? 1 : 0);
    struct CtxRelease {
        kesta_cipher_ctx *ctx;
        ~CtxRelease() { kesta_crypto_freecontext(ctx); }
    } owner{ctx};
    if (!ctx || kesta_crypto_getblocklen(ctx) / 8 != iv_length ||
        (rc2_bits && kesta_crypto_setparam(ctx, KESTA_CIPHER_PARAM_EFFECTIVE_BITS, &rc2_bits) != 1) ||
        kesta_crypto_setparam(ctx, KESTA_CIPHER_PARAM_IV, iv) != 1)
        return nullptr;
    if (length > INT32_MAX - 2 * iv_length) return nullptr;
    Secret out = make_secret(length + 2 * iv_length);
    if (!out) return nullptr;
    int32_t first = out->length;
    if (kesta_crypto_update(ctx, data, length, out->data, &first) != 1) return nullptr;
    int32_t last = out->length - first;
    if (kesta_crypto_final(ctx, out->data + first, &last) != 1) return nullptr;
    out->length = first + last;
    return out;
}

// The pkcs-12PbeParams of an identifier: salt and an iteration count
// between 1 and kMaxIterations.
Secret pbe_params(kesta_x509algoid *algorithm, int32_t *iterations)
{
    kesta_asn1_any *param = kesta_x509algoid_getparam(algorithm);
    void *decoded = nullptr;
    if (!param || kesta_asn1_any_toobject(param, KESTA_ASN1_TYPE_PKCS12PBEPARAMS, &decoded, nullptr) != 1)
        return nullptr;
    Asn1Value params(KESTA_ASN1_TYPE_PKCS12PBEPARAMS, decoded);
    auto *p = params.as<kesta_pkcs5pbeparam>();
    if (kesta_asn1_integer_getlong(kesta_pkcs12pbeparams_getitercount(p), iterations) != 1 || *iterations < 1 ||
        *iterations > kMaxIterations)
        return nullptr;
    return octets(kesta_pkcs12pbeparams_getsalt(p));
}

Secret pkcs12_crypt(const Pkcs12Pbe &pbe, bool encrypt, const Password &password, int32_t mode,
                    const unsigned char *salt, int32_t salt_length, int32_t iterations, const unsigned char *data,
                    int32_t length)
{
    if (!pbe.method) return nullptr;
    const kesta_hash_method *sha1 = kesta_crypto_sha1_function();
    Scratch key, iv;
    constexpr int32_t iv_length = 8;  // triple DES and RC2 have 64-bit blocks
    if (!pkcs12_derive(sha1, password, mode, KESTA_PKCS12_KDF_KEY, salt, salt_length, iterations, key.bytes,
                       pbe.key_bytes) ||
        !pkcs12_derive(sha1, password, mode, KESTA_PKCS12_KDF_IV, salt, salt_length, iterations, iv.bytes, iv_length))
        return nullptr;
    return run_cbc(pbe.method(), key.bytes, pbe.key_bytes, iv.bytes, iv_length, pbe.rc2_bits, encrypt, data, length);
}

// PBES2 with PBKDF2 over an HMAC and a CBC cipher whose parameter is the IV.
Secret pbes2_decrypt(kesta_x509algoid *algorithm, const Password &password, const unsigned char *data,
                     int32_t length)
{
    kesta_asn1_any *param = kesta_x509algoid_getparam(algorithm);
    void *decoded = nullptr;
    if (!param || kesta_asn1_any_toobject(param, KESTA_ASN1_TYPE_PKCS5PBES2PARAMS, &decoded, nullptr) != 1)
        return nullptr;
    Asn1Value params(KESTA_ASN1_TYPE_PKCS5PBES2PARAMS, decoded);
    kesta_x509algoid *kdf = kesta_pkcs5pbes2params_getkeyderivfunc(params.as<kesta_pkcs5pbes2params>());
    kesta_x509algoid *scheme = kesta_pkcs5pbes2params_getencscheme(params.as<kesta_pkcs5pbes2params>());
    const Pbes2Cipher *cipher = scheme ? find(kPbes2Ciphers, algorithm_of(scheme)) : nullptr;
    if (!kdf || !cipher || std::strcmp(algorithm_of(kdf), kPbkdf2) != 0) return nullptr;

    decoded = nullptr;
    param = kesta_x509algoid_getparam(kdf);
    if (!param || kesta_asn1_any_toobject(param, KESTA_ASN1_TYPE_PKCS5PBKDF2PARAMS, &decoded, nullptr) != 1)
        return nullptr;
    Asn1Value pbkdf2(KESTA_ASN1_TYPE_PKCS5PBKDF2PARAMS, decoded);
    auto *p = pbkdf2.as<kesta_pkcs5pbkdf2params>();
    kesta_pkcs5pbkdf2paramssalt *salt_choice = kesta_pkcs5pbkdf2params_getsalt(p);
    Secret salt = kesta_pkcs5pbkdf2paramssalt_gettype(salt_choice) == 0
                      ? octets(kesta_pkcs5pbkdf2paramssalt_getvalue(salt_choice))
                      : nullptr;
    int32_t iterations = 0, key_length = cipher->key_bytes;
    if (!salt || kesta_asn1_integer_getlong(kesta_pkcs5pbkdf2params_getitercount(p), &iterations) != 1 ||
        iterations < 1 || iterations > kMaxIterations)
        return nullptr;
    if (kesta_pkcs5pbkdf2params_haskeylen(p) &&
        (kesta_asn1_integer_getlong(kesta_pkcs5pbkdf2params_getkeylen(p), &key_length) != 1 ||
         key_length != cipher->key_bytes))
        return nullptr;
    kesta_x509algoid *prf = kesta_pkcs5pbkdf2params_getprf(p);
    const kesta_hash_method *hash = prf ? hash_of(kHmacPrfs, algorithm_of(prf)) : kesta_crypto_sha1_function();

    void *iv_value = nullptr;
    param = kesta_x509algoid_getparam(scheme);
    if (!hash || !param || kesta_asn1_any_toobject(param, KESTA_ASN1_TYPE_OCTETSTRING, &iv_value, nullptr) != 1)
        return nullptr;
    Asn1Value iv_string(KESTA_ASN1_TYPE_OCTETSTRING, iv_value);
    Secret iv = octets(iv_string.as<kesta_asn1_octetstring>());
    Scratch key;
    if (!iv || kesta_crypto_pbkdf2_hmac(hash, password.utf8, password.utf8_length, salt->data, salt->length,
                                        iterations, key_length, key.bytes) != 1)
        return nullptr;
    return run_cbc(cipher->method(), key.bytes, key_length, iv->data, iv->length, 0, false, data, length);
}

}  // namespace

const char *oid_of(const kesta_asn1_oid *oid)
{
    const char *text = oid ? kesta_asn1_oid_getstring(oid) : nullptr;
    return text ? text : "";
}

const char *algorithm_of(const kesta_x509algoid *id) { return id ? oid_of(kesta_x509algoid_getalgo(id)) : ""; }

Secret octets(kesta_asn1_octetstring *value) { return Secret(value ? kesta_asn1_octetstring_getblob(value) : nullptr); }

bool derive(const Password &password, int32_t mode, int32_t purpose, const unsigned char *salt, int32_t salt_length,
            int32_t iterations, unsigned char *out, int32_t length)
{
    return pkcs12_derive(kesta_crypto_sha1_function(), password, mode, purpose, salt, salt_length, iterations, out,
                         length);
}

bool mac(const char *digest_oid, const Password &password, int32_t mode, const unsigned char *salt,
         int32_t salt_length, int32_t iterations, const unsigned char *data, int32_t length, unsigned char *out,
         int32_t *out_length)
{
    const kesta_hash_method *table = hash_of(kDigests, digest_oid);
    if (!table) return false;
    Scratch key;
    const int32_t key_length = table->digest_length;
    return pkcs12_derive(table, password, mode, KESTA_PKCS12_KDF_MAC, salt, salt_length, iterations, key.bytes,
                         key_length) &&
           kesta_crypto_hmac(table, key.bytes, key_length, data, length, out, out_length) == 1;
}

Secret pbe_encrypt(const char *pbe_oid, const Password &password, const unsigned char *salt, int32_t salt_length,
                   int32_t iterations, const unsigned char *data, int32_t length)
{
    const Pkcs12Pbe *pbe = find(kPkcs12Pbes, pbe_oid);
    return pbe ? pkcs12_crypt(*pbe, true, password, 0, salt, salt_length, iterations, data, length) : nullptr;
}

Secret pbe_decrypt(kesta_x509algoid *algorithm, const Password &password, int32_t mode, const unsigned char *data,
                   int32_t length)
{
    const char *oid = algorithm_of(algorithm);
    if (!std::strcmp(oid, kPbes2)) return pbes2_decrypt(algorithm, password, data, length);
    const Pkcs12Pbe *pbe = find(kPkcs12Pbes, oid);
    int32_t iterations = 0;
    Secret salt = pbe ? pbe_params(algorithm, &iterations) : nullptr;
    if (!salt) return nullptr;
    return pkcs12_crypt(*pbe, false, password, mode, salt->data, salt->length, iterations, data, length);
}

}  // namespace kesta::pfx
