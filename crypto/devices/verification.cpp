// Verification with a public-key handle. The library computes the digest;
// the check runs on the device that holds the key when it offers the scheme
// and DeviceVerify, and otherwise on a copy of the key on the software
// device. A result is 1 only for a valid signature.
#include "hash_ids.h"
#include "public_keys.h"
#include "signatures.h"

#include <vector>

struct kesta_pki_verify {
    KESTA_PKI_PUBLICKEY key;       // one reference
    KESTA_PKI_PUBLICKEY software;  // the key on the software device when the check runs there, owned
    int32_t use_software;
    int32_t number;
    int32_t bits;                  // of the key, -1 when its driver cannot tell
    int32_t has_pss;
    kesta_pki_pss_param pss;       // signature 22: the caller's record
    kesta::devices::SignatureDigest digest;
};

namespace kesta::devices {

namespace {

bool token_verifies(KESTA_PKI_PUBLICKEY key) { return key->device->driver->fn.DeviceVerify != nullptr; }

// The device signature id a number is checked with and the parameter its
// support question carries; 0 for a number that is never verified (32 in
// streaming, unknown numbers) or a key of the wrong type.
struct Scheme {
    int32_t id;
    const void *question;
};

Scheme scheme_of(const kesta_pki_signalg_info &info, int32_t key_type, const void *param)
{
    if (!KeyTypeFits(info, key_type)) return {0, nullptr};
    switch (info.devsign) {
    case KESTA_PKI_DEVSIGN_RSA_PKCS1: return {KESTA_PKI_DEVSIGN_RSA_PKCS1, nullptr};
    case KESTA_PKI_DEVSIGN_RSA_PSS:
    case KESTA_PKI_DEVSIGN_DSA:
    case KESTA_PKI_DEVSIGN_ECDSA: return {info.devsign, param};
    case KESTA_PKI_DEVSIGN_SM2: return {KESTA_PKI_DEVSIGN_SM2, nullptr};
    default: return {0, nullptr};
    }
}

// Whether the device of the key offers the scheme (for RSA PKCS #1 v1.5
// either the device's own padding or raw RSA).
bool device_offers(KESTA_PKI_PUBLICKEY key, const Scheme &scheme, int32_t bits)
{
    KESTA_PKI_DEVICE device = PublicKeyOperationDevice(key);
    if (scheme.id == KESTA_PKI_DEVSIGN_RSA_PKCS1) return RsaDeviceId(device, bits, KESTA_PKI_OP_VERIFY) != 0;
    return IsAlgorithmSupported(device, scheme.id, bits, KESTA_PKI_OP_VERIFY, scheme.question);
}

// Whether a check must run on a copy of the key on the software device: the
// device of the key lacks the scheme or its driver (the token's, even for a
// key that lives on the software device) lacks DeviceVerify. The copy is made
// only then; a check that needs one it cannot have fails.
bool needs_software_copy(KESTA_PKI_PUBLICKEY key, const Scheme &scheme, int32_t bits)
{
    return !token_verifies(key) || !device_offers(key, scheme, bits);
}

// The check of a digest on the checking device: DeviceVerify with the
// device signature id of the number; 1 only for a valid signature.
int32_t check(KESTA_PKI_PUBLICKEY verifier, const kesta_pki_signalg_info &info, int32_t number, int32_t bits,
              const kesta_pki_pss_param *pss, const unsigned char *digest, int32_t length,
              const unsigned char *signature, int32_t signature_length)
{
    auto verify = PublicKeyFunctions(verifier).DeviceVerify;
    if (!verify) return KESTA_PKI_E_NO_ENTRY_POINT;
    int32_t id = info.devsign;
    const void *param = nullptr;
    std::vector<unsigned char> payload;
    if (id == KESTA_PKI_DEVSIGN_RSA_PKCS1) {
        id = RsaDeviceId(PublicKeyOperationDevice(verifier), bits, KESTA_PKI_OP_VERIFY);
        if (!id || !Pkcs1Payload(info, number, digest, length, &payload)) return KESTA_PKI_FAIL;
        if (id == KESTA_PKI_DEVSIGN_RSA_RAW &&
            (payload = Pkcs1Block(payload, (KestaPKICryptoGetPublicKeyBits(verifier) + 7) / 8)).empty())
            return KESTA_PKI_FAIL;
        digest = payload.data();
        length = int32_t(payload.size());
    } else if (id == KESTA_PKI_DEVSIGN_RSA_PSS) {
        param = pss;
    }
    int32_t rc = verify(verifier->key, id, param, digest, length, signature, signature_length);
    // Only 1 means valid; any other success-like answer of a driver is not.
    return rc > KESTA_PKI_OK ? KESTA_PKI_FAIL : rc;
}

void free_verify(KESTA_PKI_VERIFY v)
{
    EndSignatureDigest(&v->digest);
    KestaPKICryptoFreePublicKey(v->software);
    KestaPKICryptoFreePublicKey(v->key);
    kesta_free(v);
}

}  // namespace

}  // namespace kesta::devices

using namespace kesta::devices;

extern "C" {

KESTA_EXPORT KESTA_PKI_VERIFY KestaPKICryptoNewVerify(KESTA_PKI_PUBLICKEY publicKey, int32_t signatureNumber,
                                                      const void *parameter)
{
    if (!publicKey) return nullptr;
    auto *v = static_cast<KESTA_PKI_VERIFY>(KESTA_MALLOC(sizeof(kesta_pki_verify)));
    if (!v) return nullptr;
    *v = kesta_pki_verify{};
    v->key = KestaPKICryptoDupPublicKey(publicKey);
    v->number = signatureNumber;
    v->bits = KestaPKICryptoGetPublicKeyBits(publicKey);
    const auto *pss = static_cast<const kesta_pki_pss_param *>(parameter);
    kesta_pki_signalg_info info{};
    bool ok = signatureNumber != KESTA_PKI_SIGNALG_RSA_RAWDATA && kesta_crypto_signalg_info(signatureNumber, pss, &info);
    Scheme scheme = ok ? scheme_of(info, KestaPKICryptoGetPublicKeyAlgorithm(publicKey), parameter) : Scheme{};
    ok = scheme.id && (info.devsign != KESTA_PKI_DEVSIGN_SM2 || Sm2Identity(parameter));
    if (ok && (v->use_software = needs_software_copy(publicKey, scheme, v->bits)))
        ok = (v->software = PublicKeyToPseudoDevice(publicKey)) != nullptr;
    ok = ok && BeginSignatureDigest(&v->digest, info);
    if (ok && info.uses_z) {
        unsigned char *z = nullptr;
        int32_t z_length = 0;
        ok = KestaPKIComputeSM2Z(v->use_software ? v->software : publicKey, info.hash_id, Sm2Identity(parameter), &z,
                                 &z_length) == KESTA_PKI_OK &&
             UpdateSignatureDigest(&v->digest, z, z_length) == KESTA_PKI_OK;
        KestaPKICryptoFreeMemory(z);
    }
    if (!ok) {
        free_verify(v);
        return nullptr;
    }
    if (signatureNumber == KESTA_PKI_SIGNALG_RSA_PSS) {
        v->has_pss = 1;
        v->pss = *pss;
    }
    return v;
}

KESTA_EXPORT int32_t KestaPKICryptoVerifyUpdate(KESTA_PKI_VERIFY verify, const unsigned char *data, int32_t length)
{
    if (!verify) return KESTA_PKI_E_NULL_HANDLE;
    if (length < 0) return KESTA_PKI_E_ARGUMENT;
    if (length == 0) return KESTA_PKI_OK;
    if (!data) return KESTA_PKI_E_ARGUMENT;
    return UpdateSignatureDigest(&verify->digest, data, length);
}

KESTA_EXPORT int32_t KestaPKICryptoVerifyFinal(KESTA_PKI_VERIFY verify, const unsigned char *signature,
                                               int32_t signatureLength)
{
    if (!verify) return KESTA_PKI_E_NULL_HANDLE;
    if (!signature || signatureLength < 1) return KESTA_PKI_E_ARGUMENT;
    const kesta_pki_pss_param *pss = verify->has_pss ? &verify->pss : nullptr;
    kesta_pki_signalg_info info{};
    unsigned char digest[kMaxSignatureDigest];
    int32_t length = 0;
    if (!kesta_crypto_signalg_info(verify->number, pss, &info) ||
        FinishSignatureDigest(&verify->digest, digest, &length) != KESTA_PKI_OK)
        return KESTA_PKI_FAIL;
    return check(verify->use_software ? verify->software : verify->key, info, verify->number, verify->bits, pss,
                 digest, length, signature, signatureLength);
}

KESTA_EXPORT int32_t KestaPKICryptoFreeVerify(KESTA_PKI_VERIFY verify)
{
    if (verify) free_verify(verify);
    return KESTA_PKI_OK;
}

KESTA_EXPORT int32_t KestaPKICryptoVerifyHash(KESTA_PKI_PUBLICKEY publicKey, int32_t signatureNumber,
                                              const void *parameter, const unsigned char *digest,
                                              int32_t digestLength, const unsigned char *signature,
                                              int32_t signatureLength)
{
    if (!publicKey) return KESTA_PKI_E_NULL_HANDLE;
    if (!digest || digestLength < 1 || !signature || signatureLength < 1) return KESTA_PKI_E_ARGUMENT;
    if (signatureNumber != KESTA_PKI_SIGNALG_RSA_RAWDATA && !CheckDigestLength(signatureNumber, parameter, digestLength))
        return KESTA_PKI_FAIL;
    kesta_pki_signalg_info info{};
    if (!kesta_crypto_signalg_info(signatureNumber, static_cast<const kesta_pki_pss_param *>(parameter), &info))
        return KESTA_PKI_FAIL;
    int32_t bits = KestaPKICryptoGetPublicKeyBits(publicKey);
    Scheme scheme = scheme_of(info, KestaPKICryptoGetPublicKeyAlgorithm(publicKey), parameter);
    if (!scheme.id) return KESTA_PKI_FAIL;
    const bool copy = needs_software_copy(publicKey, scheme, bits);
    KESTA_PKI_PUBLICKEY software = copy ? PublicKeyToPseudoDevice(publicKey) : nullptr;
    if (copy && !software) return KESTA_PKI_FAIL;
    int32_t rc = check(software ? software : publicKey, info, signatureNumber, bits,
                       static_cast<const kesta_pki_pss_param *>(parameter), digest, digestLength, signature,
                       signatureLength);
    KestaPKICryptoFreePublicKey(software);
    return rc;
}

}  // extern "C"
