// What the built-in key providers share: the table of provider signature
// ids, the streaming digest between signInit and signFinal, the DigestInfo
// encoder and the RSA public-key record.
#include "providers.h"

#include <kesta/platform.h>

#include <cstring>
#include <string>
#include <vector>

namespace kesta::providers {

namespace {

constexpr int32_t kMd5 = KESTA_PKI_HASH_MD5, kSha1 = KESTA_PKI_HASH_SHA1, kSha224 = KESTA_PKI_HASH_SHA224,
                  kSha256 = KESTA_PKI_HASH_SHA256, kSha384 = KESTA_PKI_HASH_SHA384, kSha512 = KESTA_PKI_HASH_SHA512;

// Ids 1-26 in order.
constexpr SignatureId kIds[] = {
    {16, kMd5, 1, true},      // 1  RSA, DigestInfo, MD5
    {16, kMd5, 7, false},     // 2  RSA, bare MD5
    {20, kSha1, 2, true},     // 3
    {20, kSha1, 8, false},    // 4
    {28, kSha224, 3, true},   // 5
    {28, kSha224, 9, false},  // 6
    {32, kSha256, 4, true},   // 7
    {32, kSha256, 10, false}, // 8
    {48, kSha384, 5, true},   // 9
    {48, kSha384, 11, false}, // 10
    {64, kSha512, 6, true},   // 11
    {64, kSha512, 12, false}, // 12
    {36, 0, 21, false},       // 13 RSA, MD5 digest then SHA-1 digest
    {20, kSha1, 13, false},   // 14 DSA SHA-1
    {20, kSha1, 16, false},   // 15 ECDSA SHA-1
    {20, kSha1, -1, false},   // 16 RSA-PSS SHA-1
    {28, kSha224, -1, false}, // 17
    {32, kSha256, -1, false}, // 18
    {48, kSha384, -1, false}, // 19
    {64, kSha512, -1, false}, // 20
    {28, kSha224, 14, false}, // 21 DSA SHA-224
    {32, kSha256, 15, false}, // 22 DSA SHA-256
    {28, kSha224, 17, false}, // 23 ECDSA SHA-224
    {32, kSha256, 18, false}, // 24
    {48, kSha384, 19, false}, // 25
    {64, kSha512, 20, false}, // 26
};

// A digest filter of the hash on top of below; NULL on failure (below is then freed).
kesta_stream *push_digest(int32_t hash_id, kesta_stream *below)
{
    kesta_stream *filter = below ? kesta_stream_new_md(kesta_crypto_hash_method_byid(hash_id), nullptr) : nullptr;
    if (!filter || !kesta_stream_push(filter, below)) {
        if (filter) kesta_stream_free(filter);
        if (below) kesta_stream_freeall(below);
        return nullptr;
    }
    return filter;
}

// Finishes a digest filter into out and restarts it for the next signature.
bool finish_filter(kesta_stream *filter, unsigned char *out)
{
    return kesta_stream_ctrl(filter, KESTA_CTRL_MD_FINAL, out, nullptr) == 1 &&
           kesta_stream_ctrl(filter, KESTA_CTRL_MD_RESET, nullptr, nullptr) == 1;
}

}  // namespace

const SignatureId *LookUpSignatureId(int32_t id)
{
    if (id < 1 || id > int32_t(std::size(kIds))) return nullptr;
    return &kIds[id - 1];
}

int DigestStart(ProviderDigest &digest, int32_t id)
{
    DigestFree(digest);
    const SignatureId *row = LookUpSignatureId(id);
    if (!row) return 0;
    kesta_stream *sink = kesta_stream_new_null(nullptr);
    // Id 13: MD5 on top of SHA-1, so that one write feeds both.
    digest.stream = row->hash_id ? push_digest(row->hash_id, sink)
                                 : push_digest(kMd5, push_digest(kSha1, sink));
    if (!digest.stream) return 0;
    digest.length = row->digest_length;
    return 1;
}

int DigestUpdate(ProviderDigest &digest, const unsigned char *data, int32_t length)
{
    if (!digest.stream || length < 0) return 0;
    if (length == 0) return 1;
    if (!data) return 0;
    digest.done = 0;
    return kesta_stream_writen(digest.stream, data, length) ? 1 : 0;
}

int DigestTake(ProviderDigest &digest)
{
    if (!digest.stream) return 0;
    if (digest.done) return 1;
    bool ok = finish_filter(digest.stream, digest.digest);
    if (ok && digest.length == 36) ok = finish_filter(kesta_stream_next(digest.stream), digest.digest + 16);
    if (!ok) return 0;
    digest.done = 1;
    return 1;
}

void DigestFree(ProviderDigest &digest)
{
    if (digest.stream) kesta_stream_freeall(digest.stream);
    digest.stream = nullptr;
    digest.done = 0;
    digest.length = 0;
    std::memset(digest.digest, 0, sizeof digest.digest);
}

kesta_data_blob *DigestInfoEncode(int32_t id, const unsigned char *digest, int32_t length)
{
    const SignatureId *row = LookUpSignatureId(id);
    const unsigned char *prefix = nullptr;
    int32_t prefix_length = 0;
    if (!row || !row->digest_info || !digest || length != row->digest_length ||
        !kesta_crypto_digestinfo_prefix(row->hash_id, &prefix, &prefix_length))
        return nullptr;
    unsigned char der[19 + 64];
    std::memcpy(der, prefix, size_t(prefix_length));
    std::memcpy(der + prefix_length, digest, size_t(length));
    return kesta_data_blob_new(der, prefix_length + length);
}

bool IsListedLibrary(const char *hive_key, const char *path)
{
    if (!hive_key || !path || path[0] != '/') return false;
    kesta_regkey *key = nullptr;
    if (kesta_reg_openkey(KESTA_HKEY_LOCAL_MACHINE, hive_key, 0, &key) != KESTA_REG_OK) return false;
    bool listed = false;
    char *name = nullptr;
    int type = 0;
    for (int32_t i = 0; !listed && kesta_reg_enumvalue(key, i, &name, &type) == KESTA_REG_OK; ++i) {
        int32_t length = 0;
        if (type == KESTA_REG_SZ && kesta_reg_queryvalue(key, name, &type, nullptr, 0, &length) == KESTA_REG_OK &&
            length > 0) {
            std::vector<unsigned char> data(size_t(length) + 1, 0);
            if (kesta_reg_queryvalue(key, name, &type, data.data(), length, &length) == KESTA_REG_OK)
                listed = std::strcmp(reinterpret_cast<const char *>(data.data()), path) == 0;
        }
        kesta_free(name);
        name = nullptr;
    }
    kesta_reg_closekey(key);
    return listed;
}

kesta_rsa_pubkey_record *NewRsaPubkeyRecord(const unsigned char *modulus, int32_t modulus_length,
                                            const unsigned char *exponent, int32_t exponent_length)
{
    while (modulus_length > 0 && modulus && *modulus == 0) ++modulus, --modulus_length;
    while (exponent_length > 0 && exponent && *exponent == 0) ++exponent, --exponent_length;
    if (!modulus || !exponent || modulus_length <= 0 || exponent_length <= 0) return nullptr;
    int32_t bits = 8 * (modulus_length - 1);
    for (unsigned top = modulus[0]; top; top >>= 1) ++bits;
    auto *record = static_cast<kesta_rsa_pubkey_record *>(
        KESTA_MALLOC(sizeof(kesta_rsa_pubkey_record) + size_t(modulus_length) + size_t(exponent_length)));
    if (!record) return nullptr;
    record->bits = bits;
    record->exponent_length = exponent_length;
    std::memcpy(KESTA_RSA_PUBKEY_MODULUS(record), modulus, size_t(modulus_length));
    std::memcpy(KESTA_RSA_PUBKEY_EXPONENT(record), exponent, size_t(exponent_length));
    return record;
}

}  // namespace kesta::providers
