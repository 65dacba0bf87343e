// CspTokenDev: RSA-1024 signing, verification, encryption and decryption on
// the token, the SSF33 and SM1 ECB ciphers, random numbers, and generation
// and import of key pairs and public keys.
#include "csp_driver.h"

#include <cstring>
#include <ctime>
#include <string.h>
#include <memory>

using namespace csp;

namespace {

// The vendor's RSA mode for a signature id, 0 for an id the token does not
// know; false when the data does not fit the mode.
struct Mode {
    // The HS_RSA_* value handed to the token, or 0 for an unknown id; callers test it before fits,
    // so an unknown id gives KESTA_PKI_E_NOT_SUPPORTED rather than KESTA_PKI_FAIL.
    uint32_t mode;
    bool fits;
};

// PKCS1 accepts up to kPkcs1MaxData bytes, and RAW needs exactly kRsaBytes, one whole block. For
// example, RAW with 20 bytes yields {HS_RSA_RAW, false}, which DeviceSign turns into
// KESTA_PKI_FAIL.
Mode signature_mode(int32_t algorithm, int32_t length)
{
    if (algorithm == KESTA_PKI_DEVSIGN_RSA_PKCS1) return {HS_RSA_PKCS1, length <= kPkcs1MaxData};
    if (algorithm == KESTA_PKI_DEVSIGN_RSA_RAW) return {HS_RSA_RAW, length == kRsaBytes};
    return {0, false};
}

// The same length rules as signature_mode, keyed on the encryption ids; DevicePrivateKeyDecrypt
// maps its ids itself and does not use this.
Mode encryption_mode(int32_t algorithm, int32_t length)
{
    if (algorithm == KESTA_PKI_ENC_RSA_PKCS1) return {HS_RSA_PKCS1, length <= kPkcs1MaxData};
    if (algorithm == KESTA_PKI_ENC_RSA_RAW) return {HS_RSA_RAW, length == kRsaBytes};
    return {0, false};
}

// A container named by the local time, for key pairs written without a label.
std::string MakeTimestampContainerName(int32_t keySpec)
{
    // The name is fourteen digits of local time followed by SIGN for key spec 2 and ENC for any
    // other value, so two calls in the same second with the same spec produce the same name.
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    // 32 bytes hold the fourteen digits and the terminator.
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &local);
    return std::string(text) + (keySpec == 2 ? "SIGN" : "ENC");
}

// Creates the container unless it exists: 1 created, 0 existed, or the
// vendor's failure.
struct Container {
    uint32_t result;
    bool created;
};
Container create_container(kesta_drv_device *d, const std::string &name)
{
    // Passing the result through observe lets a removed token or a lost login clear the cached
    // login state.
    uint32_t rv = observe(d, HSCreateContainer(d->card, name.c_str()));
    if (rv == HS_OK) return {HS_OK, true};
    // An existing container counts as success with created false, so the caller reuses it and
    // undo_container leaves it in place.
    if (rv == HS_E_CONTAINER_EXISTS) return {HS_OK, false};
    return {rv, false};
}

// Removes a container this call created when the call fails after all.
void undo_container(kesta_drv_device *d, const std::string &name, bool created)
{
    // Only a container created by this call is deleted, so keys already on the token survive a
    // failed generation or import; the result of the delete is ignored.
    if (created) observe(d, HSDelContainer(d->card, name.c_str()));
}

// Holds a block allocated by the KESTA DER converters and frees it on every way out of the scope,
// including early returns and exceptions.
struct KestaMemory {
    unsigned char *p = nullptr;
    int32_t n = 0;
    ~KestaMemory() { KestaPKICryptoFreeMemory(p); }  // the allocator wipes the block
};

}  // namespace

extern "C" {

// Answers from a fixed list without asking the token; only the device pointer is checked.
int32_t DeviceIsSupportedAlgorithm(kesta_drv_device *device, int32_t algorithm)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    switch (algorithm) {
    case KESTA_PKI_KEY_RSA:
    case KESTA_PKI_ENC_RSA_PKCS1:
    case KESTA_PKI_ENC_RSA_RAW:
    case KESTA_PKI_DEVSIGN_RSA_PKCS1:
    case KESTA_PKI_DEVSIGN_RSA_RAW:
    case KESTA_PKI_CIPHER_SSF33_ECB:
    case KESTA_PKI_CIPHER_SM1_ECB:
        return 1;
    default:
        return 0;
    }
}

int32_t DeviceGenerateRandom(kesta_drv_device *device, int32_t length, unsigned char *buffer)
{
    // A null device, a null buffer and a non-positive length all give KESTA_PKI_E_NULL_HANDLE; no
    // login is needed.
    if (!device || !buffer || length <= 0) return KESTA_PKI_E_NULL_HANDLE;
    if (!device->card) return KESTA_PKI_FAIL;
    return observe(device, HSGenRandom(device->card, uint32_t(length), buffer)) == HS_OK ? KESTA_PKI_OK
                                                                                        : KESTA_PKI_FAIL;
}

// The unnamed parameter is unused. A call with a null signature buffer is a size query: it reports
// kRsaBytes before data, login and algorithm are checked, so a caller can size its buffer without
// logging in.
int32_t DeviceSign(kesta_drv_keypair *keypair, int32_t deviceSignatureId, const void *, const unsigned char *data,
                   int32_t dataLength, unsigned char *signature, int32_t capacity, int32_t *signatureLength)
{
    if (!keypair) return KESTA_PKI_E_NULL_HANDLE;
    kesta_drv_device *d = keypair->device;
    if (!d || !keypair->label || !d->card || !signatureLength) return KESTA_PKI_FAIL;
    if (!signature) {
        *signatureLength = kRsaBytes;
        return KESTA_PKI_OK;
    }
    if (!data || dataLength <= 0) return KESTA_PKI_FAIL;
    // The login check reads the cached state, which observe clears when the token reports removal,
    // an invalid handle or a missing login.
    if (user_gate(d) != KESTA_PKI_OK) return KESTA_PKI_E_NOT_LOGGED_IN;
    // The buffer is checked before the algorithm, so an unknown id with a small buffer reports
    // KESTA_PKI_E_BUFFER_TOO_SMALL and kRsaBytes.
    if (capacity < kRsaBytes) {
        *signatureLength = kRsaBytes;
        return KESTA_PKI_E_BUFFER_TOO_SMALL;
    }
    Mode m = signature_mode(deviceSignatureId, dataLength);
    if (!m.mode) return KESTA_PKI_E_NOT_SUPPORTED;
    if (!m.fits) return KESTA_PKI_FAIL;
    // n goes in as the capacity and comes back as the length the token wrote.
    uint32_t n = uint32_t(capacity);
    uint32_t rv = observe(d, HSRSASign(d->card, keypair->label->c_str(), uint32_t(keypair->usage), m.mode, data,
                                       uint32_t(dataLength), signature, &n));
    // token_result keeps a missing login distinct so the caller can log in and retry; every other
    // token error becomes KESTA_PKI_FAIL.
    if (rv != HS_OK) return token_result(rv);
    if (!answer_fits(n, uint32_t(capacity))) return KESTA_PKI_FAIL;
    *signatureLength = int32_t(n);
    return KESTA_PKI_OK;
}

// The token applies the public key to the signature and returns the recovered block. The check
// passes only if that block is exactly dataLength bytes and equal to data, and every failure,
// including token errors, gives KESTA_PKI_FAIL. No login is checked.
int32_t DeviceVerify(kesta_drv_publickey *publicKey, int32_t deviceSignatureId, const void *,
                     const unsigned char *data, int32_t dataLength, const unsigned char *signature,
                     int32_t signatureLength)
{
    if (!publicKey) return KESTA_PKI_E_NULL_HANDLE;
    kesta_drv_device *d = publicKey->device;
    if (!d || !publicKey->container || !d->card) return KESTA_PKI_FAIL;
    if (!data || dataLength <= 0 || !signature || signatureLength <= 0) return KESTA_PKI_FAIL;
    Mode m = signature_mode(deviceSignatureId, dataLength);
    if (!m.mode) return KESTA_PKI_E_NOT_SUPPORTED;
    if (!m.fits || signatureLength != kRsaBytes) return KESTA_PKI_FAIL;
    // One modulus block is the largest output the token can recover from a kRsaBytes signature.
    unsigned char block[kRsaBytes];
    uint32_t n = sizeof block;
    uint32_t rv = observe(d, HSRSAVerify(d->card, publicKey->container->c_str(), uint32_t(publicKey->key_spec),
                                         m.mode, signature, kRsaBytes, block, &n));
    bool same = rv == HS_OK && answer_fits(n, sizeof block) && n == uint32_t(dataLength) &&
                std::memcmp(block, data, n) == 0;
    return same ? KESTA_PKI_OK : KESTA_PKI_FAIL;
}

// This is a public-key operation, so it has no login check. A null out buffer is a size query
// answered with kRsaBytes.
int32_t DevicePublicKeyEncrypt(kesta_drv_publickey *publicKey, int32_t algorithm, const void *,
                               const unsigned char *in, int32_t inLength, unsigned char *out, int32_t capacity,
                               int32_t *outLength)
{
    if (!publicKey) return KESTA_PKI_E_NULL_HANDLE;
    kesta_drv_device *d = publicKey->device;
    if (!d || !publicKey->container || !d->card || !outLength) return KESTA_PKI_FAIL;
    if (!out) {
        *outLength = kRsaBytes;
        return KESTA_PKI_OK;
    }
    if (!in || inLength <= 0) return KESTA_PKI_FAIL;
    if (capacity < kRsaBytes) {
        *outLength = kRsaBytes;
        return KESTA_PKI_E_BUFFER_TOO_SMALL;
    }
    Mode m = encryption_mode(algorithm, inLength);
    if (!m.mode) return KESTA_PKI_E_NOT_SUPPORTED;
    if (!m.fits) return KESTA_PKI_FAIL;
    uint32_t n = uint32_t(capacity);
    uint32_t rv = observe(d, HSRSAEncrypt(d->card, publicKey->container->c_str(), uint32_t(publicKey->key_spec),
                                          m.mode, in, uint32_t(inLength), out, &n));
    // Unlike signing, every token error here, including a missing login, becomes KESTA_PKI_FAIL.
    if (rv != HS_OK || !answer_fits(n, uint32_t(capacity))) return KESTA_PKI_FAIL;
    *outLength = int32_t(n);
    return KESTA_PKI_OK;
}

int32_t DevicePrivateKeyDecrypt(kesta_drv_keypair *keypair, int32_t algorithm, const void *, const unsigned char *in,
                                int32_t inLength, unsigned char *out, int32_t capacity, int32_t *outLength)
{
    if (!keypair) return KESTA_PKI_E_NULL_HANDLE;
    kesta_drv_device *d = keypair->device;
    if (!d || !keypair->label || !d->card || !outLength) return KESTA_PKI_FAIL;
    if (!out) {
        *outLength = kRsaBytes;
        return KESTA_PKI_OK;
    }
    if (!in || inLength <= 0) return KESTA_PKI_FAIL;
    if (user_gate(d) != KESTA_PKI_OK) return KESTA_PKI_E_NOT_LOGGED_IN;
    if (inLength < kRsaBytes) {
        *outLength = kRsaBytes;
        return KESTA_PKI_E_BUFFER_TOO_SMALL;
    }
    // The ids are mapped here without the length rules of encryption_mode, because the input is
    // ciphertext rather than plaintext.
    uint32_t mode = algorithm == KESTA_PKI_ENC_RSA_PKCS1 ? HS_RSA_PKCS1
                    : algorithm == KESTA_PKI_ENC_RSA_RAW ? HS_RSA_RAW
                                                         : 0;
    if (!mode) return KESTA_PKI_E_NOT_SUPPORTED;
    // A negative capacity is passed as 0 so that the token reports the size it needs through
    // HS_E_BUFFER_TOO_SMALL.
    uint32_t n = capacity > 0 ? uint32_t(capacity) : 0;
    uint32_t rv = observe(d, HSRSADecrypt(d->card, keypair->label->c_str(), uint32_t(keypair->usage), mode, in,
                                          uint32_t(inLength), out, &n));
    // The size the token asked for is handed back, so the caller can retry with a big enough
    // buffer.
    if (rv == HS_E_BUFFER_TOO_SMALL) {
        *outLength = int32_t(n);
        return KESTA_PKI_E_BUFFER_TOO_SMALL;
    }
    if (rv != HS_OK) return token_result(rv);
    if (!answer_fits(n, capacity > 0 ? uint32_t(capacity) : 0)) return KESTA_PKI_FAIL;
    *outLength = int32_t(n);
    return KESTA_PKI_OK;
}

// SSF33 needs a 16-byte key. SM1 takes 16 or 32 bytes, but its key area length is always 32. Any
// other combination yields nullptr, which is also the fallback value given to guarded.
kesta_drv_cipher *DeviceNewCipher(kesta_drv_device *device, int32_t encrypt, int32_t cipherAlgorithm,
                                  const unsigned char *key, int32_t keyLength, const void *)
{
    return guarded<kesta_drv_cipher *>(nullptr, [&]() -> kesta_drv_cipher * {
        if (!device || !key || keyLength <= 0) return nullptr;
        uint32_t code = 0, area = 0;
        if (cipherAlgorithm == KESTA_PKI_CIPHER_SSF33_ECB && keyLength == 16) code = HS_ALG_SSF33, area = 16;
        if (cipherAlgorithm == KESTA_PKI_CIPHER_SM1_ECB && (keyLength == 16 || keyLength == 32))
            code = HS_ALG_SM1, area = 32;
        if (!code) return nullptr;
        // The cipher keeps its own copy of the key, and HS_KEYINFO points into that copy, so the
        // caller's key buffer may be freed once this returns.
        auto *c = new kesta_drv_cipher;
        std::memcpy(c->key_area, key, size_t(keyLength));
        c->key = HS_KEYINFO{code, 0, c->key_area, area, 0, 0};
        // Only encrypt == 1 encrypts; any other value decrypts.
        c->direction = encrypt == 1 ? HS_ENCRYPT : HS_DECRYPT;
        // The reference keeps the device record and its card alive until DeviceFreeCipher releases
        // it.
        c->device = retain(device);
        return c;
    });
}

// Each call runs one ECB pass over whole 16-byte blocks, with nothing carried between calls.
// outLength is set to capacity before validation and to inLength just before the token call.
int32_t DeviceCipherUpdate(kesta_drv_cipher *cipher, const unsigned char *in, int32_t inLength, unsigned char *out,
                           int32_t capacity, int32_t *outLength)
{
    if (!cipher) return KESTA_PKI_E_NULL_HANDLE;
    if (!outLength) return KESTA_PKI_E_ARGUMENT;
    *outLength = capacity;
    if (!cipher->device || !cipher->key.key) return KESTA_PKI_E_NULL_HANDLE;
    if (!in || inLength <= 0 || inLength % 16 || !out || capacity <= 0 || capacity < inLength)
        return KESTA_PKI_E_ARGUMENT;
    if (!cipher->device->card) return KESTA_PKI_E_NULL_HANDLE;
    *outLength = inLength;
    uint32_t rv = observe(cipher->device, HSSymSessionEcb(cipher->device->card, cipher->key, cipher->direction, in,
                                                          uint32_t(inLength), out));
    return rv == HS_OK ? KESTA_PKI_OK : KESTA_PKI_FAIL;
}

int32_t DeviceFreeCipher(kesta_drv_cipher *cipher)
{
    if (!cipher) return KESTA_PKI_E_NULL_HANDLE;
    // The key copy is wiped before the memory is returned.
    release(cipher->device);
    explicit_bzero(cipher->key_area, sizeof cipher->key_area);
    delete cipher;
    return KESTA_PKI_OK;
}

// Only RSA of kRsaBits is accepted, and usage 1 or 2 is also the key spec passed to HSGenRSA. The
// container is created first, then an existing key of that spec is refused, then the key is
// generated; a failure removes only a container this call created.
int32_t DeviceGenerateKeypair(kesta_drv_device *device, int32_t keyType, int32_t bits, const void *, int32_t usage,
                              const char *label, kesta_drv_keypair **out)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    return guarded(KESTA_PKI_FAIL, [&]() -> int32_t {
        if (keyType != KESTA_PKI_KEY_RSA || bits != kRsaBits || !out) return KESTA_PKI_FAIL;
        if (!device->card || (usage != 1 && usage != 2)) return KESTA_PKI_FAIL;
        if (user_gate(device) != KESTA_PKI_OK) return KESTA_PKI_E_NOT_LOGGED_IN;
        std::string name = label ? std::string(label) : MakeTimestampContainerName(usage);
        Container c = create_container(device, name);
        if (c.result != HS_OK) return token_result(c.result);
        if (!c.created) {
            // A key of this spec already there stays: generating never overwrites a key.
            uint32_t param = 0;
            if (observe(device, HSGetContainerParam(device->card, name.c_str(), &param)) != HS_OK)
                return KESTA_PKI_FAIL;
            // Usage 2 tests the signature-key bit of the container; usage 1 tests the exchange-key
            // bit.
            uint32_t key_bit = usage == 2 ? HS_CONTAINER_SIGNATURE_KEY : HS_CONTAINER_EXCHANGE_KEY;
            if (param & key_bit) return KESTA_PKI_E_EXISTS;
        }
        uint32_t rv = observe(device, HSGenRSA(device->card, name.c_str(), uint32_t(usage)));
        if (rv != HS_OK) {
            undo_container(device, name, c.created);
            return token_result(rv);
        }
        // The unique_ptr deletes the new handle if add_to_table throws, so the caller receives
        // either a recorded key pair or nothing.
        std::unique_ptr<kesta_drv_keypair> k(new_keypair(device, name, usage, 0));
        add_to_table(device, name, usage);
        *out = k.release();
        return KESTA_PKI_OK;
    });
}

// The caller's private-key blob is converted to DER by KESTA, imported into the container, and
// then freed by KestaMemory. Failures after container creation remove only a container this call
// created.
int32_t DeviceImportKeypair(kesta_drv_device *device, const unsigned char *blob, int32_t blobLength, int32_t usage,
                            const char *label, kesta_drv_keypair **out)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    return guarded(KESTA_PKI_FAIL, [&]() -> int32_t {
        if (!blob || blobLength <= 0 || (usage != 1 && usage != 2 && usage != 3) || !out) return KESTA_PKI_FAIL;
        // Usage 1 imports as the exchange key; usage 2 and 3 both import as the signature key.
        int32_t spec = usage == 1 ? 1 : 2;
        if (!device->card) return KESTA_PKI_FAIL;
        if (user_gate(device) != KESTA_PKI_OK) return KESTA_PKI_E_NOT_LOGGED_IN;
        std::string name = label ? std::string(label) : MakeTimestampContainerName(spec);
        Container c = create_container(device, name);
        if (c.result != HS_OK) return token_result(c.result);
        // The private key exists outside the token only for this call.
        KestaMemory der;
        if (KestaPKICryptoRSAPrivKeyToDER(blob, blobLength, &der.p, &der.n) != 1) {
            undo_container(device, name, c.created);
            return KESTA_PKI_FAIL;
        }
        uint32_t rv = observe(device, HSImportRSA(device->card, name.c_str(), uint32_t(spec), HS_IMPORT_PRIVATE,
                                                  der.p, uint32_t(der.n)));
        if (rv != HS_OK) {
            undo_container(device, name, c.created);
            return token_result(rv);
        }
        std::unique_ptr<kesta_drv_keypair> k(new_keypair(device, name, spec, 0));
        add_to_table(device, name, spec);
        *out = k.release();  // only a key pair that is on the token reaches the caller
        return KESTA_PKI_OK;
    });
}

// The handle keeps its own copy of the caller's blob in KESTA memory, with key spec 1, and the key
// is also written to a fresh timestamp-named container on the token. The handle is not added to
// the key-pair table.
int32_t DeviceImportPublicKey(kesta_drv_device *device, const unsigned char *blob, int32_t blobLength,
                              kesta_drv_publickey **out)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    return guarded(KESTA_PKI_FAIL, [&]() -> int32_t {
        if (!blob || blobLength <= 0 || !out) return KESTA_PKI_FAIL;
        if (!device->card) return KESTA_PKI_FAIL;
        if (user_gate(device) != KESTA_PKI_OK) return KESTA_PKI_E_NOT_LOGGED_IN;
        std::unique_ptr<kesta_drv_publickey> k(new kesta_drv_publickey);
        k->blob = static_cast<unsigned char *>(KestaPKICryptoAllocMemory(blobLength));
        if (!k->blob) throw EKeyException();
        std::memcpy(k->blob, blob, size_t(blobLength));
        k->blob_length = blobLength;
        k->key_spec = 1;
        KestaMemory der;
        if (KestaPKICryptoRSAPubKeyToDER(blob, blobLength, &der.p, &der.n) != 1) {
            KestaPKICryptoFreeMemory(k->blob);
            return KESTA_PKI_FAIL;
        }
        std::string name = MakeTimestampContainerName(1);
        // The container is created directly rather than through create_container, so a name
        // already in use is an error here instead of being reused.
        uint32_t rv = observe(device, HSCreateContainer(device->card, name.c_str()));
        if (rv == HS_OK) {
            rv = observe(device, HSImportRSA(device->card, name.c_str(), 1, HS_IMPORT_PUBLIC, der.p, uint32_t(der.n)));
            // true is passed because this call has just created the container.
            if (rv != HS_OK) undo_container(device, name, true);
        }
        if (rv != HS_OK) {
            KestaPKICryptoFreeMemory(k->blob);
            return token_result(rv);
        }
        *out = k.release();
        return KESTA_PKI_OK;
    });
}

}  // extern "C"
