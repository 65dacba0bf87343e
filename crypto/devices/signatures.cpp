// Encodings, lookups and the running digest that signing and verification
// share.
#include "signatures.h"

#include "hash_ids.h"
#include "sm2_z.h"

#include <cstring>

namespace kesta::devices {

namespace {

const unsigned char kDefaultSm2Id[] = "1234567812345678";
const kesta_pki_sm2_param kDefaultSm2Identity{kDefaultSm2Id, 128};

}  // namespace

int PadPkcs1Type1(unsigned char *block, int32_t k, int32_t length, const unsigned char *data)
{
    return EncodeEmsaPkcs1(block, k, data, length);
}

std::vector<unsigned char> BuildDigestInfo(const unsigned char *digest, int32_t length, int32_t number)
{
    kesta_pki_signalg_info info{};
    const unsigned char *prefix = nullptr;
    int32_t prefix_length = 0;
    if (!kesta_crypto_signalg_info(number, nullptr, &info) || info.encoding != KESTA_PKI_ENCODING_DIGESTINFO ||
        !digest || length != HashLengthFromId(info.hash_id) ||
        !kesta_crypto_digestinfo_prefix(info.hash_id, &prefix, &prefix_length))
        return {};
    std::vector<unsigned char> out(prefix, prefix + prefix_length);
    out.insert(out.end(), digest, digest + length);
    return out;
}

int32_t ProviderSignatureId(int32_t number, const void *parameter)
{
    kesta_pki_signalg_info info{};
    if (!kesta_crypto_signalg_info(number, static_cast<const kesta_pki_pss_param *>(parameter), &info)) return -1;
    return info.provider_id;
}

int PssRecordToCoded(kesta_pki_pss_param *coded, const kesta_pki_pss_param *record)
{
    if (!coded || !record || record->salt_length < 0 || !kesta_crypto_mgf1_method(record->mgf1)) return 0;
    int32_t code = kesta_crypto_hash_code(record->hash);
    if (code < 0) return 0;
    *coded = {record->mgf1, record->salt_length, code};
    return 1;
}

int CheckDigestLength(int32_t number, const void *parameter, int32_t length)
{
    kesta_pki_signalg_info info{};
    if (number == KESTA_PKI_SIGNALG_RSA_RAWDATA ||
        !kesta_crypto_signalg_info(number, static_cast<const kesta_pki_pss_param *>(parameter), &info))
        return 0;
    return length == info.digest_length ? 1 : 0;
}

bool KeyTypeFits(const kesta_pki_signalg_info &info, int32_t key_type)
{
    if (info.encoding == KESTA_PKI_ENCODING_PSS)
        return key_type == KESTA_PKI_KEY_RSA || key_type == KESTA_PKI_KEY_RSA_PSS;
    return key_type == info.key_type;
}

const kesta_pki_sm2_param *Sm2Identity(const void *parameter)
{
    auto *identity = parameter ? static_cast<const kesta_pki_sm2_param *>(parameter) : &kDefaultSm2Identity;
    return Sm2IdentityValid(identity) ? identity : nullptr;
}

bool BeginSignatureDigest(SignatureDigest *digest, const kesta_pki_signalg_info &info)
{
    *digest = {};
    const kesta_hash_method *method = HashMethodFromId(info.hash_id);
    if (!method) return false;
    digest->hash = kesta_crypto_hash_new(method);
    if (info.second_hash_id) digest->second = kesta_crypto_hash_new(HashMethodFromId(info.second_hash_id));
    if (digest->hash && (digest->second || !info.second_hash_id)) return true;
    EndSignatureDigest(digest);
    return false;
}

int32_t UpdateSignatureDigest(SignatureDigest *digest, const unsigned char *data, int32_t length)
{
    if (kesta_crypto_hash_update(digest->hash, data, length) != 1) return KESTA_PKI_FAIL;
    if (digest->second && kesta_crypto_hash_update(digest->second, data, length) != 1) return KESTA_PKI_FAIL;
    return KESTA_PKI_OK;
}

int32_t FinishSignatureDigest(SignatureDigest *digest, unsigned char *out, int32_t *length)
{
    int32_t first = kesta_crypto_hash_gethashlength(digest->hash);
    int32_t second = digest->second ? kesta_crypto_hash_gethashlength(digest->second) : 0;
    if (first <= 0 || second < 0 || first + second > kMaxSignatureDigest) return KESTA_PKI_FAIL;
    if (kesta_crypto_hash_final(digest->hash, out) != 1) return KESTA_PKI_FAIL;
    if (digest->second && kesta_crypto_hash_final(digest->second, out + first) != 1) return KESTA_PKI_FAIL;
    *length = first + second;
    return KESTA_PKI_OK;
}

void EndSignatureDigest(SignatureDigest *digest)
{
    kesta_crypto_hash_free(digest->hash);
    kesta_crypto_hash_free(digest->second);
    *digest = {};
}

}  // namespace kesta::devices
