// SkfTokenDev: hashing, symmetric ciphers (also on an imported session
// key), signing and decryption with the token's private keys.
#include "skf_driver.h"

using namespace skfdrv;

namespace skfdrv {

// Table that pairs each library cipher id with its SKF algorithm identifier and marks whether the
// mode is CBC, which decides whether a 16-byte IV must be supplied. Both lookups below scan it
// linearly and return the first match.
constexpr CipherMap kCiphers[] = {
    {KESTA_PKI_CIPHER_SSF33_ECB, SGD_SSF33_ECB, false}, {KESTA_PKI_CIPHER_SSF33_CBC, SGD_SSF33_CBC, true},
    {KESTA_PKI_CIPHER_SM1_ECB, SGD_SM1_ECB, false},     {KESTA_PKI_CIPHER_SM1_CBC, SGD_SM1_CBC, true},
    {KESTA_PKI_CIPHER_SM4_ECB, SGD_SM4_ECB, false},     {KESTA_PKI_CIPHER_SM4_CBC, SGD_SM4_CBC, true},
};

// Returns the table entry for a library cipher id, or nullptr for an id not in the table, which
// callers treat as an unsupported algorithm.
const CipherMap *map_cipher(int32_t id)
{
    for (const auto &c : kCiphers)
        if (c.id == id) return &c;
    return nullptr;
}

// Reverse lookup by SKF identifier. It yields nullptr when no entry uses that identifier.
const CipherMap *map_skf_cipher(ULONG skf_id)
{
    for (const auto &c : kCiphers)
        if (c.skf == skf_id) return &c;
    return nullptr;
}

// The cipher id of an envelope (an ECB cipher) as its SKF identifier; 0 for another id.
ULONG envelope_cipher(uint32_t id)
{
    if (id == KESTA_PKI_CIPHER_SM1_ECB) return SGD_SM1_ECB;
    if (id == KESTA_PKI_CIPHER_SSF33_ECB) return SGD_SSF33_ECB;
    if (id == KESTA_PKI_CIPHER_SM4_ECB) return SGD_SM4_ECB;
    return 0;
}

// Rearranges an SM2 ciphertext laid out as 0x04 || X(32) || Y(32) || C2 || HASH(32) into an
// ECCCIPHERBLOB. The caller must have checked that length is at least 97 and must supply a zeroed
// blob. X and Y go into the last 32 bytes of their 64-byte fields, so the leading bytes stay zero.
void sm2_layout(const unsigned char *in, int32_t length, unsigned char *blob)
{
    auto *b = reinterpret_cast<ECCCIPHERBLOB *>(blob);
    std::memcpy(b->XCoordinate + 32, in + 1, 32);
    std::memcpy(b->YCoordinate + 32, in + 33, 32);
    // The hash is taken from the end of the input, so C2 is whatever lies between offset 65 and
    // the final 32 bytes. For example, length 113 gives a 16-byte C2.
    std::memcpy(b->HASH, in + length - 32, 32);
    // The 97 bytes subtracted are the marker byte, the two coordinates and the hash.
    ULONG cipher_length = ULONG(length - 97);
    // memcpy is used instead of assignment so that the write works whatever the alignment of the
    // blob buffer.
    std::memcpy(&b->CipherLen, &cipher_length, sizeof cipher_length);
    std::memcpy(blob + ECCCIPHERBLOB_HEADER_LEN, in + 65, cipher_length);
}

// Ends the pending operation with the matching Final call, then releases the key handle and the
// record. Any bytes Final returns are discarded, and its return code is ignored.
void close_cipher(kesta_drv_cipher *c)
{
    unsigned char scratch[64];
    ULONG size = sizeof scratch;
    if (c->encrypt) {
        skf.SKF_EncryptFinal(c->key, scratch, &size);
    } else {
        skf.SKF_DecryptFinal(c->key, scratch, &size);
    }
    // Final may hand back plaintext or ciphertext, so the scratch buffer is wiped before the stack
    // frame is reused.
    kesta_cleanse(scratch, sizeof scratch);
    skf.SKF_CloseHandle(c->key);
    kesta_free(c);
}

}  // namespace skfdrv

namespace {

// A new ECCCIPHERBLOB (kesta_malloc, zeroed) of an SM2 ciphertext; NULL for
// a ciphertext shorter than 97 bytes or without an uncompressed C1.
unsigned char *Sm2CipherToBlob(const unsigned char *in, int32_t length, int32_t *blob_length)
{
    // Rejects a null input, anything shorter than the 97-byte fixed part, and a C1 that does not
    // start with the uncompressed-point marker 0x04.
    if (!in || length < 97 || in[0] != 0x04) return nullptr;
    auto *blob = static_cast<unsigned char *>(KESTA_MALLOC(size_t(length) + 68));
    if (!blob) return nullptr;
    // Zeroing is required because sm2_layout fills only the low halves of the 64-byte coordinate
    // fields.
    std::memset(blob, 0, size_t(length) + 68);
    sm2_layout(in, length, blob);
    *blob_length = length - 97 + int32_t(ECCCIPHERBLOB_HEADER_LEN);
    return blob;
}

// ---------------------------------------------------------------------------
// Ciphers

BLOCKCIPHERPARAM block_param(const CipherMap &c, const void *iv, ULONG padding)
{
    // The struct is zeroed so that an ECB cipher passes IVLen 0 and no leftover IV bytes.
    BLOCKCIPHERPARAM p;
    std::memset(&p, 0, sizeof p);
    if (c.cbc) {
        // For CBC, iv must point to at least 16 readable bytes. Callers check only that it is
        // non-null.
        std::memcpy(p.IV, iv, 16);
        p.IVLen = 16;
    }
    p.PaddingType = padding;
    return p;
}

ULONG init_cipher(HANDLE key, int32_t encrypt, const BLOCKCIPHERPARAM &p)
{
    // Selects the direction on the key handle. The handle must already hold a key that SetSymmKey
    // or ImportSessionKey produced.
    return encrypt ? skf.SKF_EncryptInit(key, p) : skf.SKF_DecryptInit(key, p);
}

// A cipher record on an initialised key; the caller holds the token lock.
kesta_drv_cipher *add_cipher(kesta_drv_device *d, HANDLE key, int32_t encrypt)
{
    // On any failure, nullptr is returned and the key handle stays open, so the caller must close
    // it.
    auto *c = alloc_zeroed<kesta_drv_cipher>();
    if (!c) return nullptr;
    c->device = d;
    c->key = key;
    c->encrypt = encrypt ? 1 : 0;
    // The device's cipher list is changed only under the device guard, separate from the token
    // lock the caller holds.
    Guard g(d);
    if (!append(d->ciphers, d->cipher_count, d->cipher_capacity, 64, c)) {
        kesta_free(c);
        return nullptr;
    }
    // Each recorded cipher holds one device reference. DeviceFreeCipher releases it through
    // DeviceFreeDevice.
    add_reference(d);
    return c;
}

// Session-key import into a cipher (the caller holds the token lock).
int32_t import_session_key(kesta_drv_keypair *k, int32_t algorithm, const void *param, const unsigned char *wrapped,
                           int32_t wrapped_length, ULONG skf_id, HANDLE *key)
{
    ULONG rc;
    if (algorithm == KESTA_PKI_ENC_RSA_PKCS1) {
        if (k->key_type != KESTA_PKI_KEY_RSA) return KESTA_PKI_FAIL;
        // For RSA PKCS#1, the wrapped key is passed to the container as it is, with no
        // reformatting.
        rc = skf.SKF_ImportSessionKey(k->container, skf_id, const_cast<unsigned char *>(wrapped), ULONG(wrapped_length),
                                      key);
    } else if (algorithm == KESTA_PKI_ENC_SM2) {
        // SM2 import is accepted only with SM3 as the hash parameter and an EC key.
        if (!param || *static_cast<const int32_t *>(param) != KESTA_PKI_HASH_SM3 || k->key_type != KESTA_PKI_KEY_EC)
            return KESTA_PKI_FAIL;
        int32_t blob_length = 0;
        unsigned char *blob = Sm2CipherToBlob(wrapped, wrapped_length, &blob_length);
        if (!blob) return KESTA_PKI_FAIL;
        rc = skf.SKF_ImportSessionKey(k->container, skf_id, blob, ULONG(blob_length), key);
        kesta_free(blob);
    } else {
        return KESTA_PKI_FAIL;
    }
    // Checked before SAR_OK so that a missing login is reported as its own error rather than as a
    // generic failure.
    if (not_logged_in(rc, true)) return KESTA_PKI_E_NOT_LOGGED_IN;
    return rc == SAR_OK ? KESTA_PKI_OK : KESTA_PKI_FAIL;
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Hashing

kesta_drv_hash *DeviceNewHash(kesta_drv_device *device, int32_t hashAlgorithm)
{
    // Only SM3 is accepted. Any other algorithm returns nullptr without touching the token.
    if (!device || hashAlgorithm != KESTA_PKI_HASH_SM3) return nullptr;
    if (!lock_token(device)) return nullptr;
    HANDLE h = nullptr;
    kesta_drv_hash *hash = nullptr;
    // The digest is set up with no public key or ID, so it is a plain SM3 hash with no SM2
    // preprocessing.
    if (skf.SKF_DigestInit(device->dev, SGD_SM3, nullptr, nullptr, 0, &h) == SAR_OK) {
        hash = alloc_zeroed<kesta_drv_hash>();
        if (hash) {
            hash->device = device;
            hash->handle = h;
            hash->algorithm = hashAlgorithm;
            Guard g(device);
            if (append(device->hashes, device->hash_count, device->hash_capacity, 64, hash)) {
                add_reference(device);
            } else {
                kesta_free(hash);
                hash = nullptr;
            }
        }
        // A digest handle left without a record, whether from a failed allocation or a failed
        // append, is closed here so it does not leak.
        if (!hash) skf.SKF_CloseHandle(h);
    }
    unlock_token(device);
    return hash;
}

int32_t DeviceHashUpdate(kesta_drv_hash *hash, const unsigned char *data, int32_t length)
{
    if (!hash) return KESTA_PKI_E_NULL_HANDLE;
    // A zero length is valid even with null data and makes no SKF call.
    if (length < 0 || (!data && length > 0)) return KESTA_PKI_E_ARGUMENT;
    for (int32_t done = 0; done < length;) {
        // Input is fed to the token in pieces of at most g_max_operation bytes. For example, with
        // a limit of 1024, a 2500-byte input goes through as 1024, 1024 and 452.
        int32_t piece = length - done < g_max_operation ? length - done : g_max_operation;
        if (skf.SKF_DigestUpdate(hash->handle, const_cast<unsigned char *>(data + done), ULONG(piece)) != SAR_OK)
            return KESTA_PKI_FAIL;
        done += piece;
    }
    return KESTA_PKI_OK;
}

int32_t DeviceHashFinal(kesta_drv_hash *hash, unsigned char *buffer, int32_t capacity, int32_t *length)
{
    if (!hash) return KESTA_PKI_E_NULL_HANDLE;
    if (!length) return KESTA_PKI_E_ARGUMENT;
    *length = 32;
    // A null buffer is a size query. It reports 32 and does not finish the digest, so the hash can
    // still be finalised later.
    if (!buffer) return KESTA_PKI_OK;
    if (capacity < 32) return KESTA_PKI_E_BUFFER_TOO_SMALL;
    ULONG size = ULONG(capacity);
    // An SM3 value has 32 bytes; any other answer is a failure.
    return skf.SKF_DigestFinal(hash->handle, buffer, &size) == SAR_OK && size == 32 ? KESTA_PKI_OK : KESTA_PKI_FAIL;
}

int32_t DeviceFreeHash(kesta_drv_hash *hash)
{
    if (!hash) return KESTA_PKI_OK;
    kesta_drv_device *d = hash->device;
    {
        Guard g(d);
        // The record is taken out of the device list before its handle is closed, so code walking
        // the list under the guard never sees a closed handle.
        remove_item(d->hashes, d->hash_count, hash);
    }
    skf.SKF_CloseHandle(hash->handle);
    kesta_free(hash);
    // Releases the reference taken in DeviceNewHash. This may be the call that frees the device.
    DeviceFreeDevice(d);
    return KESTA_PKI_OK;
}

// ---------------------------------------------------------------------------
// Ciphers

kesta_drv_cipher *DeviceNewCipher(kesta_drv_device *device, int32_t encrypt, int32_t cipherAlgorithm,
                                  const unsigned char *key, int32_t keyLength, const void *param)
{
    if (!device) return nullptr;
    const CipherMap *c = map_cipher(cipherAlgorithm);
    // Only 16-byte keys are accepted. CBC modes also need param, which is read as the 16-byte IV.
    if (!c || !key || keyLength != 16 || (c->cbc && !param)) return nullptr;
    if (DeviceLockDevice(device) != KESTA_PKI_OK) return nullptr;
    HANDLE h = nullptr;
    kesta_drv_cipher *cipher = nullptr;
    if (skf.SKF_SetSymmKey(device->dev, const_cast<unsigned char *>(key), c->skf, &h) == SAR_OK) {
        // Padding type 0 is passed. DeviceCipherUpdate relies on this by requiring that each piece
        // produce exactly as many bytes as it consumed.
        if (init_cipher(h, encrypt, block_param(*c, param, 0)) == SAR_OK) cipher = add_cipher(device, h, encrypt);
        if (!cipher) skf.SKF_CloseHandle(h);
    }
    unlock_token(device);
    return cipher;
}

int32_t DeviceCipherUpdate(kesta_drv_cipher *cipher, const unsigned char *in, int32_t inLength, unsigned char *out,
                           int32_t capacity, int32_t *outLength)
{
    if (!cipher) return KESTA_PKI_E_NULL_HANDLE;
    if (!outLength || inLength < 0) return KESTA_PKI_E_ARGUMENT;
    *outLength = inLength;
    if (inLength == 0) return !out || capacity >= 0 ? KESTA_PKI_OK : KESTA_PKI_E_ARGUMENT;
    if (!in) return KESTA_PKI_E_ARGUMENT;
    // A null out is a size query and does not run the cipher.
    if (!out) return KESTA_PKI_OK;
    if (capacity < inLength) return KESTA_PKI_E_BUFFER_TOO_SMALL;
    for (int32_t done = 0; done < inLength;) {
        int32_t piece = inLength - done < g_max_operation ? inLength - done : g_max_operation;
        // The space offered to each piece is the capacity still free from the current output
        // offset.
        ULONG produced = ULONG(capacity - done);
        auto *src = const_cast<unsigned char *>(in + done);
        ULONG rc = cipher->encrypt ? skf.SKF_EncryptUpdate(cipher->key, src, ULONG(piece), out + done, &produced)
                                   : skf.SKF_DecryptUpdate(cipher->key, src, ULONG(piece), out + done, &produced);
        // A short or long answer counts as failure. When a later piece fails, output already
        // written for earlier pieces remains in out.
        if (rc != SAR_OK || produced != ULONG(piece)) return KESTA_PKI_FAIL;
        done += piece;
    }
    return KESTA_PKI_OK;
}

int32_t DeviceFreeCipher(kesta_drv_cipher *cipher)
{
    if (!cipher) return KESTA_PKI_OK;
    kesta_drv_device *d = cipher->device;
    {
        Guard g(d);
        // As with hashes, the record is removed under the guard before close_cipher finalises and
        // frees it.
        remove_item(d->ciphers, d->cipher_count, cipher);
    }
    close_cipher(cipher);
    DeviceFreeDevice(d);
    return KESTA_PKI_OK;
}

int32_t DeviceImportKeyAndNewCipher(kesta_drv_keypair *keypair, int32_t decryptAlgorithm, const void *decryptParam,
                                    const unsigned char *wrappedKey, int32_t wrappedLength, int32_t encrypt,
                                    int32_t cipherAlgorithm, const void *cipherParam, kesta_drv_cipher **out)
{
    if (!keypair) return KESTA_PKI_E_NULL_HANDLE;
    if (!out) return KESTA_PKI_E_ARGUMENT;
    *out = nullptr;
    if (!wrappedKey || wrappedLength <= 0) return KESTA_PKI_E_ARGUMENT;
    const CipherMap *c = map_cipher(cipherAlgorithm);
    // The key pair must be an encryption key. The wrapped key's target algorithm must appear in
    // the cipher table, and a CBC cipher must come with an IV.
    if (keypair->usage != KESTA_PKI_USAGE_ENCRYPTION || (c && c->cbc && !cipherParam) || !c) return KESTA_PKI_FAIL;
    kesta_drv_device *d = keypair->device;
    if (DeviceLockDevice(d) != KESTA_PKI_OK) return KESTA_PKI_FAIL;
    HANDLE h = nullptr;
    // The imported key is created directly under the SKF identifier of the chosen cipher, so the
    // session key is never exposed to the host.
    int32_t rc = import_session_key(keypair, decryptAlgorithm, decryptParam, wrappedKey, wrappedLength, c->skf, &h);
    if (rc == KESTA_PKI_OK) {
        kesta_drv_cipher *cipher = nullptr;
        if (init_cipher(h, encrypt, block_param(*c, cipherParam, 0)) == SAR_OK) cipher = add_cipher(d, h, encrypt);
        if (cipher) {
            *out = cipher;
        } else {
            // The imported key handle is closed when initialisation or recording fails.
            skf.SKF_CloseHandle(h);
            rc = KESTA_PKI_FAIL;
        }
    }
    unlock_token(d);
    return rc;
}

// ---------------------------------------------------------------------------
// Signing and decryption

int32_t DeviceSign(kesta_drv_keypair *keypair, int32_t deviceSignatureId, const void *param,
                   const unsigned char *data, int32_t dataLength, unsigned char *signature, int32_t capacity,
                   int32_t *signatureLength)
{
    (void)param;
    if (!keypair) return KESTA_PKI_E_NULL_HANDLE;
    if (keypair->usage != KESTA_PKI_USAGE_SIGNATURE) return KESTA_PKI_FAIL;
    if (!signatureLength || dataLength < 0 || (!data && dataLength)) return KESTA_PKI_E_ARGUMENT;
    if (!signature) {
        // Size query: an RSA signature is the modulus length rounded up to whole bytes. For
        // example, 2048 bits gives 256 and 1023 bits gives 128.
        if (keypair->key_type == KESTA_PKI_KEY_RSA) *signatureLength = (keypair->bits + 7) / 8;
        // An EC key reports 80 bytes for the size query. The real DER length is written when
        // signing.
        if (keypair->key_type == KESTA_PKI_KEY_EC) *signatureLength = 80;
        return KESTA_PKI_OK;
    }
    if (capacity <= 0) return KESTA_PKI_E_ARGUMENT;
    if (keypair->key_type == KESTA_PKI_KEY_RSA) {
        if (deviceSignatureId != KESTA_PKI_DEVSIGN_RSA_PKCS1) return KESTA_PKI_FAIL;
        ULONG size = ULONG(capacity);
        // SKF_RSASignData receives data as supplied and produces a PKCS#1 signature of it.
        ULONG rc = skf.SKF_RSASignData(keypair->container, const_cast<unsigned char *>(data), ULONG(dataLength),
                                       signature, &size);
        if (not_logged_in(rc, true)) return KESTA_PKI_E_NOT_LOGGED_IN;
        // answer_fits rejects a reported size the caller's buffer cannot hold.
        if (rc != SAR_OK || !answer_fits(size, ULONG(capacity))) return KESTA_PKI_FAIL;
        *signatureLength = int32_t(size);
        return KESTA_PKI_OK;
    }
    if (keypair->key_type != KESTA_PKI_KEY_EC || deviceSignatureId != KESTA_PKI_DEVSIGN_SM2) return KESTA_PKI_FAIL;
    ECCSIGNATUREBLOB sig;
    std::memset(&sig, 0, sizeof sig);
    ULONG rc = skf.SKF_ECCSignData(keypair->container, const_cast<unsigned char *>(data), ULONG(dataLength), &sig);
    // The SM2 path compares directly with SAR_USER_NOT_LOGGED_IN, unlike the RSA path, which goes
    // through not_logged_in.
    if (rc == SAR_USER_NOT_LOGGED_IN) return KESTA_PKI_E_NOT_LOGGED_IN;
    if (rc != SAR_OK) return KESTA_PKI_FAIL;
    unsigned char *der = nullptr;
    int32_t der_length = 0;
    // r and s are the last 32 bytes of their 64-byte blob fields. They are encoded as a DER
    // signature whose memory must be released with KestaPKICryptoFreeMemory.
    if (KestaPKICryptoEncodeECCSignature(sig.r + 32, 32, sig.s + 32, 32, &der, &der_length) != 1 || !der) {
        KestaPKICryptoFreeMemory(der);
        return KESTA_PKI_FAIL;
    }
    // give copies the DER signature into the caller's buffer within capacity and sets
    // signatureLength. Its result is returned as it stands.
    int32_t result = give(der, der_length, signature, capacity, signatureLength);
    KestaPKICryptoFreeMemory(der);
    return result;
}

int32_t DevicePrivateKeyDecrypt(kesta_drv_keypair *keypair, int32_t algorithm, const void *param,
                                const unsigned char *in, int32_t inLength, unsigned char *out, int32_t capacity,
                                int32_t *outLength)
{
    if (!keypair) return KESTA_PKI_E_NULL_HANDLE;
    if (!in || inLength <= 0 || !outLength) return KESTA_PKI_E_ARGUMENT;
    // Size query: the input length is returned as an upper bound, because the plaintext is never
    // longer than the ciphertext for either algorithm.
    if (!out) {
        *outLength = inLength;
        return KESTA_PKI_OK;
    }
    if (capacity < 0) return KESTA_PKI_E_ARGUMENT;
    if (keypair->key_type == KESTA_PKI_KEY_EC) {
        if (algorithm != KESTA_PKI_ENC_SM2 || !param || *static_cast<const int32_t *>(param) != KESTA_PKI_HASH_SM3)
            return KESTA_PKI_FAIL;
        int32_t blob_length = 0;
        unsigned char *blob = Sm2CipherToBlob(in, inLength, &blob_length);
        if (!blob) return KESTA_PKI_FAIL;
        // The SM2 plaintext is the same length as C2, which is the input length minus the 97 fixed
        // bytes. For example, 113 input bytes give 16.
        ULONG size = ULONG(inLength - 97);
        auto *plain = static_cast<unsigned char *>(KESTA_MALLOC(size));
        int32_t result = KESTA_PKI_FAIL;
        if (plain) {
            // Encryption-usage keys pass selector 1 and any other usage passes 2. Unlike the RSA
            // path, signature keys are not rejected here.
            ULONG selector = keypair->usage == KESTA_PKI_USAGE_ENCRYPTION ? 1 : 2;
            ULONG rc = skf.SKF_PrvKeyDecrypt(keypair->container, selector, reinterpret_cast<ECCCIPHERBLOB *>(blob),
                                             plain, &size);
            if (rc == SAR_USER_NOT_LOGGED_IN) {
                result = KESTA_PKI_E_NOT_LOGGED_IN;
            } else if (rc == SAR_OK && size <= ULONG(inLength - 97)) {
                result = give(plain, int32_t(size), out, capacity, outLength);
            }
            // The whole plaintext buffer is wiped, not just the part reported as used.
            kesta_cleanse(plain, size_t(inLength - 97));
        }
        kesta_free(plain);
        kesta_free(blob);
        return result;
    }
    // RSA decryption is allowed only as raw decryption with an encryption-usage key.
    if (keypair->key_type != KESTA_PKI_KEY_RSA || algorithm != KESTA_PKI_ENC_RSA_RAW ||
        keypair->usage != KESTA_PKI_USAGE_ENCRYPTION)
        return KESTA_PKI_FAIL;
    // A 512-byte stack buffer holds the result of a raw decryption with up to a 4096-bit modulus.
    unsigned char plain[512];
    ULONG size = sizeof plain;
    ULONG rc = skf.SKF_RSADecrypt(keypair->container, const_cast<unsigned char *>(in), ULONG(inLength), plain, &size);
    int32_t result = KESTA_PKI_FAIL;
    if (not_logged_in(rc, true)) {
        result = KESTA_PKI_E_NOT_LOGGED_IN;
    } else if (rc == SAR_OK && size <= sizeof plain) {
        result = give(plain, int32_t(size), out, capacity, outLength);
    }
    // The whole stack buffer is wiped on every path after decryption, whatever the result.
    kesta_cleanse(plain, sizeof plain);
    return result;
}

}  // extern "C"
