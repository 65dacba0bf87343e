// Signing with a key pair. For a device key pair the library hashes the data
// itself, wraps the digest as the scheme requires and hands the device a
// device signature id it says it supports; when a token offers only raw RSA
// the library builds the PKCS #1 v1.5 or PSS block. A token that answers "not
// logged in" gets one log-in and one more try. Key pairs of key providers
// sign through the provider's own functions.
#include "keypairs.h"
#include "login.h"
#include "signatures.h"
#include "sm2_z.h"

#include <cstring>
#include <vector>

struct kesta_pki_sign {
    KESTA_PKI_KEYPAIR keypair;  // one reference
    int32_t number;
    int32_t bits;               // 0 for provider key pairs
    int32_t has_pss;
    kesta_pki_pss_param pss;    // signature 22: the caller's record
    kesta::devices::SignatureDigest digest;  // empty for provider key pairs
};

namespace kesta::devices {

namespace {

const kesta_device_functions &fn(KESTA_PKI_KEYPAIR keypair) { return keypair->device->driver->fn; }

bool may_sign(KESTA_PKI_KEYPAIR keypair)
{
    return keypair && (keypair->permitted & KESTA_PKI_KEYOP_SIGN) != 0;
}

bool supports(KESTA_PKI_KEYPAIR keypair, int32_t id, int32_t bits, const void *param)
{
    return IsAlgorithmSupported(keypair->device, id, bits, KESTA_PKI_OP_SIGN, param);
}

// The support questions before a device key pair signs: 1 when the device
// signs the number with some device signature id, 0 when it cannot (wrong
// key type, unsupported scheme, bad SM2 identity). For signature 22 the
// question about raw RSA carries the PSS record when creating a context and
// nothing for a one-shot signature.
bool device_can_sign(KESTA_PKI_KEYPAIR keypair, const kesta_pki_signalg_info &info, int32_t bits, const void *param,
                     bool one_shot)
{
    if (!KeyTypeFits(info, KestaPKICryptoGetKeypairAlgorithm(keypair))) return false;
    switch (info.devsign) {
    case KESTA_PKI_DEVSIGN_RSA_PKCS1:
        return supports(keypair, KESTA_PKI_DEVSIGN_RSA_PKCS1, bits, nullptr) ||
               supports(keypair, KESTA_PKI_DEVSIGN_RSA_RAW, bits, nullptr);
    case KESTA_PKI_DEVSIGN_RSA_PSS:
        return param && (supports(keypair, KESTA_PKI_DEVSIGN_RSA_PSS, bits, param) ||
                         supports(keypair, KESTA_PKI_DEVSIGN_RSA_RAW, bits, one_shot ? nullptr : param));
    case KESTA_PKI_DEVSIGN_DSA:
    case KESTA_PKI_DEVSIGN_ECDSA:
        return supports(keypair, info.devsign, bits, param);
    case KESTA_PKI_DEVSIGN_SM2:
        return Sm2Identity(param) && supports(keypair, KESTA_PKI_DEVSIGN_SM2, bits, nullptr);
    default:
        return false;
    }
}

// The public-key blob of a device key pair, through its driver.
std::vector<unsigned char> public_key_blob(KESTA_PKI_KEYPAIR keypair)
{
    const kesta_device_functions &f = fn(keypair);
    if (!f.DeviceGetPublicKeyFromKeypair || !f.DeviceExportPublicKey) return {};
    kesta_drv_publickey *key = f.DeviceGetPublicKeyFromKeypair(keypair->keypair);
    if (!key) return {};
    std::vector<unsigned char> blob;
    int32_t length = 0;
    if (f.DeviceExportPublicKey(key, nullptr, 0, &length) == KESTA_PKI_OK && length > 0) {
        blob.resize(size_t(length));
        if (f.DeviceExportPublicKey(key, blob.data(), length, &length) != KESTA_PKI_OK || length < 0 ||
            size_t(length) > blob.size())
            blob.clear();
        else
            blob.resize(size_t(length));
    }
    if (f.DeviceFreePublicKey) f.DeviceFreePublicKey(key);
    return blob;
}

// Hashes the SM2 Z value of the key pair's public key first: true, or false
// when Z cannot be computed.
bool hash_sm2_z(KESTA_PKI_KEYPAIR keypair, const kesta_pki_signalg_info &info, const kesta_pki_sm2_param *identity,
                SignatureDigest *digest)
{
    std::vector<unsigned char> blob = public_key_blob(keypair);
    unsigned char *z = nullptr;
    int32_t z_length = 0;
    if (blob.empty() ||
        Sm2ZOfBlob(info.hash_id, blob.data(), int32_t(blob.size()), identity, &z, &z_length) != KESTA_PKI_OK)
        return false;
    int32_t rc = UpdateSignatureDigest(digest, z, z_length);
    KestaPKICryptoFreeMemory(z);
    return rc == KESTA_PKI_OK;
}

// DeviceSign twice (length, then signature), each after one log-in when the
// token answers -8. The signature in library memory.
int32_t SignWithKeypair(KESTA_PKI_KEYPAIR keypair, int32_t length, int32_t id, const void *param,
                        const unsigned char *data, unsigned char **signature, int32_t *signature_length)
{
    auto sign = fn(keypair).DeviceSign;
    int32_t needed = 0;
    int32_t rc = RetryAfterLogin(keypair->device, KESTA_PKI_PROMPT_SIGN, [&] {
        return sign(keypair->keypair, id, param, data, length, nullptr, 0, &needed);
    });
    if (rc != KESTA_PKI_OK) return rc;
    if (needed <= 0) return KESTA_PKI_FAIL;
    auto *buffer = static_cast<unsigned char *>(KestaPKICryptoAllocMemory(needed));
    if (!buffer) return KESTA_PKI_E_NO_MEMORY;
    int32_t written = 0;
    rc = RetryAfterLogin(keypair->device, KESTA_PKI_PROMPT_SIGN, [&] {
        written = needed;
        return sign(keypair->keypair, id, param, data, length, buffer, needed, &written);
    });
    if (rc == KESTA_PKI_OK && (written < 0 || written > needed)) rc = KESTA_PKI_FAIL;
    if (rc != KESTA_PKI_OK) {
        KestaPKICryptoFreeMemory(buffer);
        *signature = nullptr;
        return rc;
    }
    *signature = buffer;
    *signature_length = written;
    return KESTA_PKI_OK;
}

// What a device signature needs besides the digest.
struct DeviceRequest {
    KESTA_PKI_KEYPAIR keypair;
    const kesta_pki_signalg_info &info;
    int32_t number;
    int32_t bits;
    const void *param;               // for 256, 768, 1024, 2048: the one-shot caller's, else NULL
    const kesta_pki_pss_param *pss;  // signature 22
};

// Signs a digest (or for 32 the caller's bytes) on the device as the number
// requires.
int32_t sign_on_device(const DeviceRequest &r, const unsigned char *digest, int32_t length, unsigned char **signature,
                       int32_t *signature_length)
{
    if (!fn(r.keypair).DeviceSign) return KESTA_PKI_E_NO_ENTRY_POINT;
    const int32_t k = (r.bits + 7) / 8;
    switch (r.info.devsign) {
    case KESTA_PKI_DEVSIGN_RSA_PKCS1: {
        std::vector<unsigned char> payload(digest, digest + length);
        if (r.info.encoding == KESTA_PKI_ENCODING_DIGESTINFO) {
            payload = BuildDigestInfo(digest, length, r.number);
            if (payload.empty()) return KESTA_PKI_FAIL;
        }
        if (supports(r.keypair, KESTA_PKI_DEVSIGN_RSA_PKCS1, r.bits, nullptr))
            return SignWithKeypair(r.keypair, int32_t(payload.size()), KESTA_PKI_DEVSIGN_RSA_PKCS1, r.param,
                                   payload.data(), signature, signature_length);
        if (!supports(r.keypair, KESTA_PKI_DEVSIGN_RSA_RAW, r.bits, nullptr) || k <= 0) return KESTA_PKI_FAIL;
        std::vector<unsigned char> block(static_cast<size_t>(k));
        if (!PadPkcs1Type1(block.data(), k, int32_t(payload.size()), payload.data())) return KESTA_PKI_FAIL;
        return SignWithKeypair(r.keypair, k, KESTA_PKI_DEVSIGN_RSA_RAW, r.param, block.data(), signature,
                               signature_length);
    }
    case KESTA_PKI_DEVSIGN_RSA_PSS: {
        if (supports(r.keypair, KESTA_PKI_DEVSIGN_RSA_PSS, r.bits, r.pss))
            return SignWithKeypair(r.keypair, length, KESTA_PKI_DEVSIGN_RSA_PSS, r.pss, digest, signature,
                                   signature_length);
        kesta_pki_pss_param coded{};
        if (!PssRecordToCoded(&coded, r.pss) || k <= 0) return KESTA_PKI_FAIL;
        std::vector<unsigned char> block(static_cast<size_t>(k));
        if (!EncodeEmsaPss(block.data(), length, &coded, kesta_crypto_hash_method_byid(r.pss->hash), digest,
                           r.bits - 1))
            return KESTA_PKI_FAIL;
        return SignWithKeypair(r.keypair, k, KESTA_PKI_DEVSIGN_RSA_RAW, nullptr, block.data(), signature,
                               signature_length);
    }
    case KESTA_PKI_DEVSIGN_DSA:
        if (!supports(r.keypair, KESTA_PKI_DEVSIGN_DSA, r.bits, r.param)) return KESTA_PKI_FAIL;
        return SignWithKeypair(r.keypair, length, KESTA_PKI_DEVSIGN_DSA, r.param, digest, signature,
                               signature_length);
    case KESTA_PKI_DEVSIGN_ECDSA:
        return SignWithKeypair(r.keypair, length, KESTA_PKI_DEVSIGN_ECDSA, r.param, digest, signature,
                               signature_length);
    case KESTA_PKI_DEVSIGN_SM2:
        return SignWithKeypair(r.keypair, length, KESTA_PKI_DEVSIGN_SM2, nullptr, digest, signature,
                               signature_length);
    default:
        return KESTA_PKI_FAIL;
    }
}

// A provider's two-call signature (length, then signature) in library memory.
template <class Call>
int32_t provider_signature(Call call, unsigned char **signature, int32_t *signature_length)
{
    int32_t needed = 0;
    if (call(nullptr, &needed) != KESTA_PKI_OK || needed <= 0) return KESTA_PKI_FAIL;
    auto *buffer = static_cast<unsigned char *>(KestaPKICryptoAllocMemory(needed));
    if (!buffer) return KESTA_PKI_E_NO_MEMORY;
    int32_t written = needed;
    if (call(buffer, &written) != KESTA_PKI_OK || written < 0 || written > needed) {
        KestaPKICryptoFreeMemory(buffer);
        return KESTA_PKI_FAIL;
    }
    *signature = buffer;
    *signature_length = written;
    return KESTA_PKI_OK;
}

void free_sign(KESTA_PKI_SIGN sign)
{
    EndSignatureDigest(&sign->digest);
    KestaPKICryptoFreeKeypair(sign->keypair);
    kesta_free(sign);
}

KESTA_PKI_SIGN new_sign(KESTA_PKI_KEYPAIR keypair, int32_t number, int32_t bits, const void *parameter)
{
    auto *sign = static_cast<KESTA_PKI_SIGN>(KESTA_MALLOC(sizeof(kesta_pki_sign)));
    if (!sign) return nullptr;
    *sign = kesta_pki_sign{};
    sign->keypair = KestaPKICryptoDupKeypair(keypair);
    sign->number = number;
    sign->bits = bits;
    if (number == KESTA_PKI_SIGNALG_RSA_PSS) {
        sign->has_pss = 1;
        sign->pss = *static_cast<const kesta_pki_pss_param *>(parameter);
    }
    return sign;
}

}  // namespace

}  // namespace kesta::devices

using namespace kesta::devices;

extern "C" {

KESTA_EXPORT KESTA_PKI_SIGN KestaPKICryptoNewSign(KESTA_PKI_KEYPAIR keypair, int32_t signatureNumber,
                                                  const void *parameter)
{
    if (!may_sign(keypair)) return nullptr;
    if (signatureNumber == KESTA_PKI_SIGNALG_RSA_PSS && !parameter) return nullptr;
    if (keypair->kind != KESTA_PKI_KEYPAIR_DEVICE) {
        int32_t id = ProviderSignatureId(signatureNumber, parameter);
        if (id < 0 || kesta_crypto_privkey_sign_init(keypair, id) != KESTA_PKI_OK) return nullptr;
        return new_sign(keypair, signatureNumber, 0, parameter);
    }
    kesta_pki_signalg_info info{};
    if (signatureNumber == KESTA_PKI_SIGNALG_RSA_RAWDATA ||
        !kesta_crypto_signalg_info(signatureNumber, static_cast<const kesta_pki_pss_param *>(parameter), &info))
        return nullptr;
    int32_t bits = KestaPKICryptoGetKeypairBits(keypair);
    if (!device_can_sign(keypair, info, bits, parameter, false) || !fn(keypair).DeviceSign)
        return nullptr;
    KESTA_PKI_SIGN sign = new_sign(keypair, signatureNumber, bits, parameter);
    if (!sign) return nullptr;
    if (!BeginSignatureDigest(&sign->digest, info) ||
        (info.uses_z && !hash_sm2_z(keypair, info, Sm2Identity(parameter), &sign->digest))) {
        free_sign(sign);
        return nullptr;
    }
    return sign;
}

KESTA_EXPORT int32_t KestaPKICryptoSignUpdate(KESTA_PKI_SIGN sign, const unsigned char *data, int32_t length)
{
    if (!sign) return KESTA_PKI_E_NULL_HANDLE;
    if (length < 0) return KESTA_PKI_E_ARGUMENT;
    if (length == 0) return KESTA_PKI_OK;
    if (!data) return KESTA_PKI_E_ARGUMENT;
    if (sign->keypair->kind != KESTA_PKI_KEYPAIR_DEVICE)
        return kesta_crypto_privkey_sign_update(sign->keypair, data, length) == KESTA_PKI_OK ? KESTA_PKI_OK
                                                                                             : KESTA_PKI_FAIL;
    return UpdateSignatureDigest(&sign->digest, data, length);
}

KESTA_EXPORT int32_t KestaPKICryptoSignFinal(KESTA_PKI_SIGN sign, unsigned char **signature, int32_t *length)
{
    if (!sign) return KESTA_PKI_E_NULL_HANDLE;
    if (!signature || !length) return KESTA_PKI_E_ARGUMENT;
    *signature = nullptr;
    const kesta_pki_pss_param *pss = sign->has_pss ? &sign->pss : nullptr;
    if (sign->keypair->kind != KESTA_PKI_KEYPAIR_DEVICE) {
        kesta_pki_pss_param coded{};
        if (pss && !PssRecordToCoded(&coded, pss)) return KESTA_PKI_FAIL;
        return provider_signature(
            [&](unsigned char *out, int32_t *n) {
                return kesta_crypto_privkey_sign_final(sign->keypair, pss ? &coded : nullptr, out, n);
            },
            signature, length);
    }
    kesta_pki_signalg_info info{};
    unsigned char digest[kMaxSignatureDigest];
    int32_t digest_length = 0;
    if (!kesta_crypto_signalg_info(sign->number, pss, &info) ||
        FinishSignatureDigest(&sign->digest, digest, &digest_length) != KESTA_PKI_OK)
        return KESTA_PKI_FAIL;
    DeviceRequest request{sign->keypair, info, sign->number, sign->bits, nullptr, pss};
    return sign_on_device(request, digest, digest_length, signature, length);
}

KESTA_EXPORT int32_t KestaPKICryptoFreeSign(KESTA_PKI_SIGN sign)
{
    if (sign) free_sign(sign);
    return KESTA_PKI_OK;
}

KESTA_EXPORT int32_t KestaPKICryptoSignHash(KESTA_PKI_KEYPAIR keypair, int32_t signatureNumber, const void *parameter,
                                            const unsigned char *digest, int32_t digestLength,
                                            unsigned char **signature, int32_t *length)
{
    if (!keypair) return KESTA_PKI_E_NULL_HANDLE;
    if (!signature || !length || digestLength < 0 || (!digest && digestLength != 0)) return KESTA_PKI_E_ARGUMENT;
    *signature = nullptr;
    if (!may_sign(keypair)) return KESTA_PKI_E_NULL_HANDLE;
    const bool pss = signatureNumber == KESTA_PKI_SIGNALG_RSA_PSS;
    if (keypair->kind != KESTA_PKI_KEYPAIR_DEVICE) {
        int32_t id = ProviderSignatureId(signatureNumber, parameter);
        kesta_pki_pss_param coded{};
        if (id < 0 || (pss && !PssRecordToCoded(&coded, static_cast<const kesta_pki_pss_param *>(parameter))))
            return KESTA_PKI_FAIL;
        const void *provider_param = pss ? &coded : parameter;
        return provider_signature(
            [&](unsigned char *out, int32_t *n) {
                return kesta_crypto_privkey_sign_hash(keypair, id, provider_param, digest, digestLength, out, n);
            },
            signature, length);
    }
    kesta_pki_signalg_info info{};
    if (!kesta_crypto_signalg_info(signatureNumber, static_cast<const kesta_pki_pss_param *>(parameter), &info))
        return KESTA_PKI_FAIL;
    int32_t bits = KestaPKICryptoGetKeypairBits(keypair);
    if (!device_can_sign(keypair, info, bits, parameter, true)) return KESTA_PKI_FAIL;
    if (!fn(keypair).DeviceSign) return KESTA_PKI_E_NO_ENTRY_POINT;
    if (signatureNumber == KESTA_PKI_SIGNALG_RSA_RAWDATA ? (bits + 7) / 8 < digestLength + 11
                                                         : !CheckDigestLength(signatureNumber, parameter, digestLength))
        return KESTA_PKI_FAIL;
    DeviceRequest request{keypair, info, signatureNumber, bits, pss ? nullptr : parameter,
                          static_cast<const kesta_pki_pss_param *>(parameter)};
    if (!pss && info.devsign == KESTA_PKI_DEVSIGN_SM2) request.param = nullptr;
    return sign_on_device(request, digest, digestLength, signature, length);
}

}  // extern "C"
