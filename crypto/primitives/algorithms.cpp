// Lookups that go with the algorithm numbering: cipher block sizes and ECB
// bases, hash ids to tables, codes and DigestInfo prefixes, and what each
// signature number stands for.
#include <kesta/crypto.h>

#include <iterator>

namespace {

// Cipher ids are n << 22 for n = 1..20; the row of n gives its block size,
// its ECB base's n (0 for none) and its mode.
struct CipherRow {
    int32_t block;
    int32_t base;
    int32_t mode;
};
constexpr CipherRow kCiphers[21] = {
    {-1, 0, 0},                                          // 0: no cipher
    {8, 0, 1},   {8, 1, 2},   {8, 0, 1},   {8, 3, 2},     // DES ECB, CBC; 3DES ECB, CBC
    {8, 3, 5},   {1, 0, 0},   {8, 0, 1},   {8, 0, 2},     // 3DES CTR; RC4; RC2 ECB, CBC
    {16, 0, 1},  {16, 9, 2},  {16, 9, 5},                 // AES
    {16, 0, 1},  {16, 12, 2}, {16, 12, 5},                // SSF33
    {16, 0, 1},  {16, 15, 2}, {16, 15, 5},                // SM1
    {16, 0, 1},  {16, 18, 2}, {16, 18, 5},                // SM4
};

const CipherRow *cipher_row(int32_t id)
{
    if (id <= 0 || (id & ((1 << 22) - 1)) != 0) return nullptr;
    int32_t n = id >> 22;
    return n >= 1 && n <= 20 ? &kCiphers[n] : nullptr;
}

// Hash ids 0x1000..0x7000 by their top nibble - 1.
struct HashRow {
    const kesta_hash_method *(*table)();
    int32_t code;  // -1: none
    const unsigned char *prefix;
    int32_t prefix_length;
};

constexpr unsigned char kMd5Prefix[] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                        0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
constexpr unsigned char kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                         0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
// SHA-2 prefixes differ only in the three length bytes and the OID's last arc.
#define KESTA_SHA2_PREFIX(total, arc, digest)                                            \
    {0x30, total, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, arc, \
     0x05, 0x00, 0x04, digest}
constexpr unsigned char kSha224Prefix[] = KESTA_SHA2_PREFIX(0x2D, 0x04, 0x1C);
constexpr unsigned char kSha256Prefix[] = KESTA_SHA2_PREFIX(0x31, 0x01, 0x20);
constexpr unsigned char kSha384Prefix[] = KESTA_SHA2_PREFIX(0x41, 0x02, 0x30);
constexpr unsigned char kSha512Prefix[] = KESTA_SHA2_PREFIX(0x51, 0x03, 0x40);
#undef KESTA_SHA2_PREFIX
constexpr unsigned char kSm3Prefix[] = {0x30, 0x30, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x81, 0x1C,
                                        0xCF, 0x55, 0x01, 0x83, 0x11, 0x05, 0x00, 0x04, 0x20};

#define KESTA_HASH_ROW(fn, code, prefix) {fn, code, prefix, int32_t(sizeof prefix)}
const HashRow kHashes[7] = {
    KESTA_HASH_ROW(kesta_crypto_md5_function, KESTA_PKI_HASHCODE_MD5, kMd5Prefix),
    KESTA_HASH_ROW(kesta_crypto_sha1_function, KESTA_PKI_HASHCODE_SHA1, kSha1Prefix),
    KESTA_HASH_ROW(kesta_crypto_sha224_function, KESTA_PKI_HASHCODE_SHA224, kSha224Prefix),
    KESTA_HASH_ROW(kesta_crypto_sha256_function, KESTA_PKI_HASHCODE_SHA256, kSha256Prefix),
    KESTA_HASH_ROW(kesta_crypto_sha384_function, KESTA_PKI_HASHCODE_SHA384, kSha384Prefix),
    KESTA_HASH_ROW(kesta_crypto_sha512_function, KESTA_PKI_HASHCODE_SHA512, kSha512Prefix),
    KESTA_HASH_ROW(kesta_crypto_sm3_function, -1, kSm3Prefix),
};
#undef KESTA_HASH_ROW

const HashRow *hash_row(int32_t id)
{
    if (id < KESTA_PKI_HASH_MD5 || id > KESTA_PKI_HASH_SM3 || (id & 0xFFF) != 0) return nullptr;
    return &kHashes[(id >> 12) - 1];
}

// Signature numbers 1..33. Digest length and provider id of signature 22
// follow its PSS record and are filled in at lookup.
constexpr int32_t RSA = KESTA_PKI_KEY_RSA, DSA = KESTA_PKI_KEY_DSA, EC = KESTA_PKI_KEY_EC;
constexpr int32_t DI = KESTA_PKI_ENCODING_DIGESTINFO, BARE = KESTA_PKI_ENCODING_BARE,
                  NONE = KESTA_PKI_ENCODING_NONE;
constexpr int32_t MD5 = KESTA_PKI_HASH_MD5, SHA1 = KESTA_PKI_HASH_SHA1,
                  SHA224 = KESTA_PKI_HASH_SHA224, SHA256 = KESTA_PKI_HASH_SHA256,
                  SHA384 = KESTA_PKI_HASH_SHA384, SHA512 = KESTA_PKI_HASH_SHA512,
                  SM3 = KESTA_PKI_HASH_SM3;
constexpr int32_t PKCS1 = KESTA_PKI_DEVSIGN_RSA_PKCS1, RAW = KESTA_PKI_DEVSIGN_RSA_RAW,
                  DSAS = KESTA_PKI_DEVSIGN_DSA, ECDSA = KESTA_PKI_DEVSIGN_ECDSA,
                  SM2 = KESTA_PKI_DEVSIGN_SM2;

// key type, hash, second hash, encoding, device id, fallback, digest length, provider id, Z
constexpr kesta_pki_signalg_info kSignatures[33] = {
    {RSA, MD5, 0, DI, PKCS1, RAW, 16, 1, 0},
    {RSA, SHA1, 0, DI, PKCS1, RAW, 20, 3, 0},
    {RSA, SHA224, 0, DI, PKCS1, RAW, 28, 5, 0},
    {RSA, SHA256, 0, DI, PKCS1, RAW, 32, 7, 0},
    {RSA, SHA384, 0, DI, PKCS1, RAW, 48, 9, 0},
    {RSA, SHA512, 0, DI, PKCS1, RAW, 64, 11, 0},
    {RSA, MD5, 0, BARE, PKCS1, RAW, 16, 2, 0},
    {RSA, SHA1, 0, BARE, PKCS1, RAW, 20, 4, 0},
    {RSA, SHA224, 0, BARE, PKCS1, RAW, 28, 6, 0},
    {RSA, SHA256, 0, BARE, PKCS1, RAW, 32, 8, 0},
    {RSA, SHA384, 0, BARE, PKCS1, RAW, 48, 10, 0},
    {RSA, SHA512, 0, BARE, PKCS1, RAW, 64, 12, 0},
    {DSA, SHA1, 0, NONE, DSAS, 0, 20, 14, 0},
    {DSA, SHA224, 0, NONE, DSAS, 0, 28, 21, 0},
    {DSA, SHA256, 0, NONE, DSAS, 0, 32, 22, 0},
    {EC, SHA1, 0, NONE, ECDSA, 0, 20, 15, 0},
    {EC, SHA224, 0, NONE, ECDSA, 0, 28, 23, 0},
    {EC, SHA256, 0, NONE, ECDSA, 0, 32, 24, 0},
    {EC, SHA384, 0, NONE, ECDSA, 0, 48, 25, 0},
    {EC, SHA512, 0, NONE, ECDSA, 0, 64, 26, 0},
    {RSA, MD5, SHA1, BARE, PKCS1, RAW, 36, 13, 0},
    {RSA, 0, 0, KESTA_PKI_ENCODING_PSS, KESTA_PKI_DEVSIGN_RSA_PSS, RAW, 0, -1, 0},
    {EC, SM3, 0, NONE, ECDSA, 0, 32, -1, 0},
    {RSA, SM3, 0, BARE, PKCS1, RAW, 32, -1, 0},
    {EC, SM3, 0, NONE, SM2, 0, 32, -1, 1},
    {EC, SHA1, 0, NONE, SM2, 0, 20, -1, 1},
    {EC, SHA224, 0, NONE, SM2, 0, 28, -1, 1},
    {EC, SHA256, 0, NONE, SM2, 0, 32, -1, 1},
    {EC, SHA384, 0, NONE, SM2, 0, 48, -1, 1},
    {EC, SHA512, 0, NONE, SM2, 0, 64, -1, 1},
    {RSA, SM3, 0, DI, PKCS1, RAW, 32, -1, 0},
    {RSA, 0, 0, KESTA_PKI_ENCODING_RAWDATA, PKCS1, RAW, 0, -1, 0},
    {EC, SM3, 0, NONE, SM2, 0, 32, -1, 0},
};

}  // namespace

extern "C" {

KESTA_EXPORT int32_t kesta_crypto_cipher_blocksize(int32_t cipher_id)
{
    const CipherRow *row = cipher_row(cipher_id);
    return row ? row->block : -1;
}

KESTA_EXPORT int32_t kesta_crypto_cipher_ecbbase(int32_t cipher_id, int32_t *mode)
{
    const CipherRow *row = cipher_row(cipher_id);
    // RC2-CBC has a mode but no ECB base: the library cannot chain it itself.
    if (!row || row->base == 0) return -1;
    if (mode) *mode = row->mode;
    return row->base << 22;
}

KESTA_EXPORT int32_t kesta_crypto_hash_code(int32_t hash_id)
{
    const HashRow *row = hash_row(hash_id);
    return row ? row->code : -1;
}

KESTA_EXPORT const kesta_hash_method *kesta_crypto_hash_method_byid(int32_t hash_id)
{
    const HashRow *row = hash_row(hash_id);
    return row ? row->table() : nullptr;
}

KESTA_EXPORT const kesta_hash_method *kesta_crypto_mgf1_method(int32_t selector)
{
    // Selectors 1-5 name SHA-1 .. SHA-512, whose hash ids are 0x2000 .. 0x6000.
    if (selector < KESTA_PKI_MGF1_SHA1 || selector > KESTA_PKI_MGF1_SHA512) return nullptr;
    return kesta_crypto_hash_method_byid((selector + 1) << 12);
}

KESTA_EXPORT int kesta_crypto_digestinfo_prefix(int32_t hash_id, const unsigned char **prefix,
                                                int32_t *length)
{
    const HashRow *row = hash_row(hash_id);
    if (!row || !prefix || !length) return 0;
    *prefix = row->prefix;
    *length = row->prefix_length;
    return 1;
}

KESTA_EXPORT int kesta_crypto_signalg_info(int32_t signalg, const kesta_pki_pss_param *pss,
                                           kesta_pki_signalg_info *info)
{
    if (!info || signalg < 1 || signalg > int32_t(std::size(kSignatures))) return 0;
    kesta_pki_signalg_info result = kSignatures[signalg - 1];
    if (signalg == KESTA_PKI_SIGNALG_RSA_PSS) {
        // The PSS record's hash picks the hash, its length and the provider id
        // (SHA-1 .. SHA-512 -> 16 .. 20; MD5 has none).
        if (!pss || pss->hash < KESTA_PKI_HASH_MD5 || pss->hash > KESTA_PKI_HASH_SHA512) return 0;
        const kesta_hash_method *table = kesta_crypto_hash_method_byid(pss->hash);
        if (!table) return 0;
        result.hash_id = pss->hash;
        result.digest_length = table->digest_length;
        result.provider_id = pss->hash == KESTA_PKI_HASH_MD5 ? -1 : 14 + (pss->hash >> 12);
    }
    *info = result;
    return 1;
}

}  // extern "C"
