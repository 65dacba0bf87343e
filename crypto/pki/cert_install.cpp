// Installing certificates on a token: the certificates of a key pair the
// token holds, and an encryption key pair that a certification authority
// delivers encrypted to the token's signature key (four delivery forms),
// imported in the clear or, for tokens that unwrap deliveries themselves,
// repackaged as an "SCAENCKP" blob. Also the encoding of such a delivery.
#include "cert_internal.h"

#include <kesta/crypto.h>
#include <kesta/device.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "devices/keypairs.h"
#include "devices/login.h"
#include "devices/public_keys.h"

namespace {

using kesta::cert::Asn1Value;
using kesta::cert::Owned;

// These wrappers adapt the three KestaPKICrypto free calls to the deleter parameter of Owned. As a
// result, every handle held through the aliases below is released when its owner goes out of
// scope, including on each early return.
void free_keypair(kesta_pki_keypair *k) { KestaPKICryptoFreeKeypair(k); }
void free_publickey(kesta_pki_publickey *k) { KestaPKICryptoFreePublicKey(k); }
void free_cipher(kesta_pki_cipher *c) { KestaPKICryptoFreeCipher(c); }
using Keypair = Owned<kesta_pki_keypair, free_keypair>;
using PublicKey = Owned<kesta_pki_publickey, free_publickey>;
using Cipher = Owned<kesta_pki_cipher, free_cipher>;
using Blob = Owned<kesta_data_blob, kesta_data_blob_free>;

// The public entry points return these codes when no key pair on the token matches the encryption
// or the signature certificate. They are separate from KESTA_PKI_E_NOT_FOUND so a caller can tell
// which certificate had no key pair.
constexpr int32_t kNoEncKeypair = -23;
constexpr int32_t kNoSignKeypair = -24;
// build_envelope limits a whole SCAENCKP blob to this size, the 20-byte header included.
constexpr int32_t kMaxEnvelope = 8192;
// These values are written into the envelope's cipher field. kScaSm1 is used for the enveloped RSA
// and SM2 deliveries and for raw SM2 deliveries. kScaSsf33 is used only for raw RSA deliveries.
constexpr int32_t kScaSm1 = 0x03C00000;
constexpr int32_t kScaSsf33 = 0x03000000;
// With this mask, a certificate qualifies for key pair matching as long as its key usage allows at
// least one of encryption, signing or key agreement.
constexpr int32_t kAllUsages = KESTA_PKI_CERT_PURPOSE_ENCRYPT | KESTA_PKI_CERT_PURPOSE_SIGN |
                               KESTA_PKI_CERT_PURPOSE_KEYAGREEMENT;

// These OIDs name the symmetric algorithm of an enveloped delivery. oid_is compares them as dotted
// text when reading, and algorithm_id writes them when encoding. kSm2CurveOid is the curve
// parameter that every SM2 key in an envelope must carry.
const char *const kRsaSm1Oid = "1.3.6.1.4.1.32473.1.8.5";
const char *const kSm2Sm1Oid = "1.3.6.1.4.1.32473.1.8.4";
const char *const kSm2LumoOid = "1.3.6.1.4.1.32473.11.2.1";
const char *const kAes128CbcOid = "2.16.840.1.101.3.4.1.2";
const char *const kSm2CurveOid = "1.2.156.10197.1.301";

// Secret or built bytes, wiped when they go.
struct Bytes {
    // The only storage. Copying is deleted so that each secret lives in one vector and is cleansed
    // by one destructor. The move constructor leaves the source vector empty, so the source's
    // later wipe touches nothing.
    std::vector<unsigned char> b;
    Bytes() = default;
    Bytes(const unsigned char *p, size_t n) : b(p, p + n) {}
    Bytes(const Bytes &) = delete;
    Bytes &operator=(const Bytes &) = delete;
    Bytes(Bytes &&o) noexcept : b(std::move(o.b)) {}
    // Wiping the old content before adopting the new buffer keeps the replaced secret from
    // surviving in memory the vector is about to release.
    Bytes &operator=(Bytes &&o) noexcept
    {
        wipe();
        b = std::move(o.b);
        return *this;
    }
    ~Bytes() { wipe(); }
    // kesta_cleanse runs over the live bytes. The destructor and move assignment both call this.
    void wipe() { kesta_cleanse(b.data(), b.size()); }
    const unsigned char *data() const { return b.data(); }
    // The size is narrowed to int32_t because every KestaPKICrypto call here takes int32_t
    // lengths.
    int32_t size() const { return int32_t(b.size()); }
    void put(const unsigned char *p, size_t n) { b.insert(b.end(), p, p + n); }
    // Appends the word big-endian: 0x00000123 becomes the bytes 00 00 01 23. Every word in the
    // SCAENCKP header uses this byte order.
    void put_word(uint32_t v)
    {
        const unsigned char w[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        put(w, 4);
    }
};

// Memory handed out by the KestaPKICrypto interface (wiped when freed).
struct Mem {
    // p and n are filled through the out-parameters of KestaPKICrypto calls. The destructor hands
    // p back to KestaPKICryptoFreeMemory. Copying is deleted so each block is freed once.
    unsigned char *p = nullptr;
    int32_t n = 0;
    Mem() = default;
    Mem(const Mem &) = delete;
    Mem &operator=(const Mem &) = delete;
    ~Mem() { KestaPKICryptoFreeMemory(p); }
};

// Groups the algorithm codes into an RSA family and an EC family. Callers use this to check that a
// decrypting key pair can open a given delivery form.
bool rsa_form(int32_t a) { return a == KESTA_PKI_KEY_RSA || a == KESTA_PKI_KEY_RSA_OAEP || a == KESTA_PKI_KEY_RSA_PSS; }
bool ec_form(int32_t a) { return a == KESTA_PKI_KEY_EC || a == KESTA_PKI_KEY_EC_DH || a == KESTA_PKI_KEY_EC_MQV; }

// The certificate's public key for matching it with key pairs: the key usage
// must allow some use, and the attached key pair's key counts before the
// certificate's own.
PublicKey cert_public_key(KESTA_PKI_CERT *cert)
{
    // Returns an empty PublicKey when the certificate yields no usable key. Callers treat that as
    // "no match" or as a failure.
    return PublicKey(kesta_pki_cert_getusablepublickey(cert, kAllUsages, 0));
}

// The number of key pairs to search. A token that hides its key pairs until
// the user logs in is logged into (when it may prompt) and counted again.
int32_t keypair_count(KESTA_PKI_DEVICE device)
{
    // A negative count means the token cannot list its key pairs yet. Zero or more is used as is.
    int32_t count = KestaPKICryptoGetKeypairCount(device);
    if (count >= 0) return count;
    // No login is tried when the token does not require one or is flagged to show no UI. The
    // search set is then empty.
    if (!device->must_login || (device->flags & KESTA_PKI_DEVFLAG_NO_UI)) return 0;
    if (kesta::devices::LoginDevice(device, KESTA_PKI_PROMPT_LOGIN) != kesta::devices::kLoginOk) return 0;
    count = KestaPKICryptoGetKeypairCount(device);
    // If the count is still zero or negative after login, the result is 0, so the callers' loops
    // simply do not run.
    return count > 0 ? count : 0;
}

// The token's key pair of the certificate: 1, 0 (no usable public key) or -7.
int32_t find_cert_keypair(KESTA_PKI_DEVICE device, KESTA_PKI_CERT *cert, Keypair *out)
{
    // A certificate without a usable key gives KESTA_PKI_FAIL. That is distinct from
    // KESTA_PKI_E_NOT_FOUND, which install_for_own_keypair turns into its own missing code.
    PublicKey key = cert_public_key(cert);
    if (!key) return KESTA_PKI_FAIL;
    const int32_t count = keypair_count(device);
    // A linear scan over the key pair indices. A slot whose key pair or public key cannot be read
    // is skipped and does not end the search. The first pair whose public key compares equal wins,
    // and later pairs are not looked at.
    for (int32_t i = 0; i < count; ++i) {
        Keypair keypair(KestaPKICryptoGetKeypair(device, i));
        if (!keypair) continue;
        PublicKey own(KestaPKICryptoGetPublicKeyFromKeypair(keypair.get()));
        if (own && KestaPKICryptoPublicKeyEqual(own.get(), key.get()) == 1) {
            *out = std::move(keypair);
            return KESTA_PKI_OK;
        }
    }
    return KESTA_PKI_E_NOT_FOUND;
}

// True only when both public keys can be obtained and the comparison returns 1. The install path
// uses this to check that an imported pair belongs to the encryption certificate before writing
// the certificate for it.
bool cert_matches_keypair(KESTA_PKI_CERT *cert, KESTA_PKI_KEYPAIR keypair)
{
    PublicKey key = cert_public_key(cert);
    PublicKey own(KestaPKICryptoGetPublicKeyFromKeypair(keypair));
    return key && own && KestaPKICryptoPublicKeyEqual(own.get(), key.get()) == 1;
}

// Add is tried first. Update is used only when the driver lacks Add's entry point. Any other error
// from Add is returned unchanged.
int32_t write_cert_for_keypair(KESTA_PKI_KEYPAIR keypair, KESTA_PKI_CERT *cert)
{
    int32_t rc = KestaPKICryptoAddCertificate(keypair, cert);
    if (rc == KESTA_PKI_E_NO_ENTRY_POINT) rc = KestaPKICryptoUpdateCertificate(keypair, cert);
    return rc;
}

// Finds the certificate's key pair and writes the certificate for it.
int32_t install_for_own_keypair(KESTA_PKI_DEVICE device, KESTA_PKI_CERT *cert, int32_t missing)
{
    Keypair keypair;
    int32_t rc = find_cert_keypair(device, cert, &keypair);
    // NOT_FOUND is replaced by the caller's code (kNoEncKeypair or kNoSignKeypair) so the result
    // names the certificate whose key pair is missing. Other errors pass through.
    if (rc == KESTA_PKI_E_NOT_FOUND) return missing;
    if (rc != KESTA_PKI_OK) return rc;
    return write_cert_for_keypair(keypair.get(), cert);
}

bool export_public_blob(KESTA_PKI_PUBLICKEY key, Mem *blob)
{
    // More than 16 bytes are required because callers skip the blob's 16-byte header. A null key
    // gives false without any call to the interface.
    return key && KestaPKICryptoExportPublicKey(key, &blob->p, &blob->n) == KESTA_PKI_OK && blob->n > 16;
}

// --- Importing the delivered key pair ----------------------------------------

enum class Label { Random, Decrypting, ByDevice };

// A GUID-shaped text of 16 random bytes of the device's generator.
bool random_label(KESTA_PKI_DEVICE device, char (&label)[37])
{
    // The 16 bytes are printed as uppercase hex in 8-4-4-4-12 groups. That is 32 digits plus 4
    // hyphens, 36 characters, and the terminator fills the 37-byte array exactly.
    unsigned char r[16];
    // If the generator fails, no label is produced, and import_blob then imports nothing.
    if (KestaPKICryptoGenerateRandom(device, 16, r) != KESTA_PKI_OK) return false;
    std::snprintf(label, sizeof label,
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", r[0], r[1], r[2], r[3],
                  r[4], r[5], r[6], r[7], r[8], r[9], r[10], r[11], r[12], r[13], r[14], r[15]);
    return true;
}

// Imports a "_KEYPAIR" or SCAENCKP blob as an encryption key pair on the
// decrypting key pair's token, logging in once when the token asks.
Keypair import_blob(KESTA_PKI_KEYPAIR decrypting, const Bytes &blob, Label how)
{
    // Imports go only to the token of a device-held key pair. An empty blob is refused before any
    // device call.
    if (decrypting->kind != KESTA_PKI_KEYPAIR_DEVICE || blob.size() <= 0) return nullptr;
    KESTA_PKI_DEVICE device = decrypting->device;
    // Label values work as follows. Random uses a fresh GUID-shaped text, and Decrypting reuses
    // the decrypting pair's label. ByDevice becomes Decrypting on tokens that report they import
    // only encryption key pairs, and Random on all other tokens.
    if (how == Label::ByDevice)
        how = KestaPKICryptoIsImportOnlyEncryptKeyPair(device) ? Label::Decrypting : Label::Random;
    char random[37];
    char *own = nullptr;
    const char *label = nullptr;
    if (how == Label::Decrypting) {
        // The interface allocates the label. own is freed after the import on every path; it stays
        // null when a random label is used.
        if (KestaPKICryptoGetKeypairLabel(decrypting, &own) != KESTA_PKI_OK) return nullptr;
        label = own;
    } else if (random_label(device, random)) {
        label = random;
    }
    KESTA_PKI_KEYPAIR imported = nullptr;
    // The import's return code is not checked. A failed import leaves imported null, which the
    // caller sees as an empty Keypair.
    if (label)
        KestaPKICryptoImportKeypair(device, blob.data(), blob.size(), KESTA_PKI_USAGE_ENCRYPTION, label, &imported);
    KestaPKICryptoFreeMemory(own);
    return Keypair(imported);
}

// The whole output of a cipher object over the data.
bool run_cipher(KESTA_PKI_CIPHER cipher, int32_t padding, const unsigned char *data, int32_t length, Bytes *out)
{
    // a receives the Update output and b the Final output. Mem frees both on every return.
    Mem a, b;
    // Any failing step returns false and leaves out untouched. The full result is Update's bytes
    // followed by Final's, since the cipher can hold back trailing bytes until Final.
    if (!cipher || KestaPKICryptoCipherSetPadding(cipher, padding) != KESTA_PKI_OK ||
        KestaPKICryptoCipherUpdate(cipher, data, length, &a.p, &a.n) != KESTA_PKI_OK ||
        KestaPKICryptoCipherFinal(cipher, &b.p, &b.n) != KESTA_PKI_OK)
        return false;
    Bytes whole;
    whole.put(a.p, size_t(a.n));
    whole.put(b.p, size_t(b.n));
    *out = std::move(whole);
    return true;
}

// Decrypts with padding removal on the device or, when it has no such
// cipher, in software.
bool decrypt_symmetric(KESTA_PKI_DEVICE device, int32_t cipher_id, const unsigned char *key, int32_t key_length,
                       const unsigned char *iv, const unsigned char *data, int32_t length, Bytes *out)
{
    // With a null device the software cipher from KestaPKICryptoGetCipherHandle is used directly,
    // as for kinds 1 and 2 and enveloped RSA. With a device, the token's cipher is tried first and
    // the software one only when no token cipher is returned.
    Cipher cipher(device ? KestaPKICryptoNewCipher(device, 0, cipher_id, key, key_length, iv) : nullptr);
    if (!cipher) cipher.reset(KestaPKICryptoGetCipherHandle(0, cipher_id, key, key_length, iv));
    // PKCS #7 padding is removed on both paths. A malformed pad makes Final fail, so the whole
    // decryption returns false.
    return run_cipher(cipher.get(), KESTA_PKI_PADDING_PKCS7, data, length, out);
}

// Decrypts an RSA block with the key pair's private key (PKCS #1 v1.5).
bool rsa_decrypt(KESTA_PKI_KEYPAIR keypair, const unsigned char *block, int32_t length, Bytes *out)
{
    Mem plain;
    if (KestaPKICryptoPrivateKeyDecrypt(keypair, KESTA_PKI_ENC_RSA_PKCS1, nullptr, block, length, &plain.p,
                                        &plain.n) != KESTA_PKI_OK)
        return false;
    *out = Bytes(plain.p, size_t(plain.n));
    return true;
}

// Imports an RSAPrivateKey DER as a "_KEYPAIR" blob.
Keypair import_rsa_der(KESTA_PKI_KEYPAIR decrypting, const Bytes &der, Label how)
{
    Mem blob;
    // This conversion reports success with 1, not KESTA_PKI_OK. The resulting blob is copied into
    // Bytes before the import.
    if (KestaPKICryptoRSAPrivKeyFromDER(der.data(), der.size(), &blob.p, &blob.n) != 1) return nullptr;
    return import_blob(decrypting, Bytes(blob.p, size_t(blob.n)), how);
}

// The modulus length of an RSA-form decrypting key pair; 0 for another form.
int32_t modulus_bytes(KESTA_PKI_KEYPAIR keypair)
{
    // Any other algorithm gives 0. Every caller reads 0 as "this pair cannot open an RSA
    // delivery".
    if (!rsa_form(KestaPKICryptoGetKeypairAlgorithm(keypair))) return 0;
    const int32_t bits = KestaPKICryptoGetKeypairBits(keypair);
    // Rounds bits up to whole bytes: 2048 bits gives 256 and 1025 gives 129. A bit count of zero
    // or less gives 0.
    return bits > 0 ? (bits + 7) / 8 : 0;
}

// Kind 1: the RSA block of a 3DES key (a first byte 3, then 24 key bytes),
// then the 3DES-CBC encrypted RSAPrivateKey.
Keypair import_rsa_3des(KESTA_PKI_KEYPAIR decrypting, const unsigned char *data, int32_t length)
{
    // Layout: data[0, d) is the RSA block and data[d, length) is the 3DES ciphertext.
    const int32_t d = modulus_bytes(decrypting);
    Bytes session, der;
    // At least one ciphertext byte must follow the block. With a 2048-bit pair, d is 256 and
    // length must be 257 or more.
    if (d <= 0 || length <= d || !rsa_decrypt(decrypting, data, d, &session)) return nullptr;
    // The decrypted block must be exactly 25 bytes with the marker 3 first. The 24 bytes after the
    // marker are the key.
    if (session.size() != 25 || session.b[0] != 3) return nullptr;
    // A null device selects the software cipher. The IV is the fixed delivery IV for 3DES.
    if (!decrypt_symmetric(nullptr, KESTA_PKI_CIPHER_3DES_CBC, session.data() + 1, 24, KESTA_PKI_DELIVERY_IV_3DES,
                           data + d, length - d, &der))
        return nullptr;
    return import_rsa_der(decrypting, der, Label::Random);
}

// Kind 2: four decimal digits giving the ciphertext length e, the AES-128-CBC
// encrypted RSAPrivateKey, then the RSA block of the AES key. The length is
// read strictly and the parts must fill the data exactly.
Keypair import_rsa_aes(KESTA_PKI_KEYPAIR decrypting, const unsigned char *data, int32_t length)
{
    // Layout: 4 ASCII digits, then e ciphertext bytes, then the d-byte RSA block. Checking length
    // > d + 4 before the loop guarantees the four digit bytes exist.
    const int32_t d = modulus_bytes(decrypting);
    if (d <= 0 || length <= d + 4) return nullptr;
    int32_t e = 0;
    // "0640" gives e = 640. A non-digit anywhere rejects the delivery, and e can be at most 9999.
    for (int i = 0; i < 4; ++i) {
        if (data[i] < '0' || data[i] > '9') return nullptr;
        e = e * 10 + (data[i] - '0');
    }
    // The sum is taken in 64 bits. With d = 256 and e = 640, length must be exactly 900; a single
    // extra or missing byte rejects the delivery.
    if (e <= 0 || int64_t(4) + e + d != length) return nullptr;
    Bytes session, der;
    // The RSA block sits after the ciphertext, at offset 4 + e. Its plaintext must be a 16-byte
    // key.
    if (!rsa_decrypt(decrypting, data + 4 + e, d, &session) || session.size() != 16) return nullptr;
    if (!decrypt_symmetric(nullptr, KESTA_PKI_CIPHER_AES_CBC, session.data(), 16, KESTA_PKI_DELIVERY_IV_AES, data + 4,
                           e, &der))
        return nullptr;
    return import_rsa_der(decrypting, der, Label::Random);
}

// --- The SCAENCKP envelope ------------------------------------------------------

struct Envelope {
    uint32_t key_type;                  // 1 RSA, 4 SM2
    const unsigned char *public_key;    // the decrypting pair's "_PUBKEY_" blob after its 16-byte header
    int32_t public_key_length;
    // The caller chooses kScaSm1 or kScaSsf33 for this field.
    uint32_t cipher_id;
    // The session key as delivered, still wrapped: an RSA block, or an SM2 ciphertext in device
    // order.
    const unsigned char *session_key;
    int32_t session_key_length;
    const unsigned char *sm2_public_key; // SM2 only: 0x04 X Y of the delivered pair (65 bytes)
    // The private key, still encrypted under the session key. All pointers here are borrowed, and
    // the buffers only need to outlive build_envelope, which copies them.
    const unsigned char *private_key;
    int32_t private_key_length;
};

// The blob, or false when its fields would exceed the envelope's 8,192 bytes.
bool build_envelope(const Envelope &e, Bytes *out)
{
    if (e.public_key_length < 0 || e.session_key_length < 0 || e.private_key_length < 0) return false;
    // The blob is laid out as follows. The 20-byte header is the 8-byte magic plus three words:
    // version 1, key type, and remaining length. Then come the public key, the cipher and
    // session-length words (8 bytes), the session key, a 65-byte point for EC only, a length word
    // (4 bytes) and the private key. Example, RSA with lengths 260, 256 and 1200:
    // 20+260+8+256+4+1200 = 1748.
    const int64_t total = int64_t(20) + e.public_key_length + 8 + e.session_key_length +
                          (e.key_type == KESTA_PKI_KEY_EC ? 65 : 0) + 4 + e.private_key_length;
    // The total is computed in 64 bits, so large lengths cannot wrap past the 8192-byte limit.
    if (total > kMaxEnvelope) return false;
    Bytes blob;
    blob.b.reserve(size_t(total));
    blob.put(reinterpret_cast<const unsigned char *>("SCAENCKP"), 8);
    blob.put_word(1);
    blob.put_word(e.key_type);
    // The third word counts the bytes after the header: 1728 in the example above.
    blob.put_word(uint32_t(total - 20));
    blob.put(e.public_key, size_t(e.public_key_length));
    blob.put_word(e.cipher_id);
    blob.put_word(uint32_t(e.session_key_length));
    blob.put(e.session_key, size_t(e.session_key_length));
    // The point is written only when key_type equals KESTA_PKI_KEY_EC. That matches the 65 bytes
    // counted in total.
    if (e.key_type == KESTA_PKI_KEY_EC) blob.put(e.sm2_public_key, 65);
    blob.put_word(uint32_t(e.private_key_length));
    blob.put(e.private_key, size_t(e.private_key_length));
    *out = std::move(blob);
    return true;
}

// Repackages a delivery for a token that unwraps it itself.
Keypair import_envelope(KESTA_PKI_KEYPAIR decrypting, Envelope e, Label how)
{
    // Envelope is passed by value so the public key fields can be filled here. Callers pass
    // nullptr and 0 for them.
    PublicKey own(KestaPKICryptoGetPublicKeyFromKeypair(decrypting));
    Mem blob;
    Bytes envelope;
    if (!export_public_blob(own.get(), &blob)) return nullptr;
    // The public key points into blob, which lives until the function returns. build_envelope
    // copies it out before then.
    e.public_key = blob.p + 16;
    e.public_key_length = blob.n - 16;
    if (!build_envelope(e, &envelope)) return nullptr;
    return import_blob(decrypting, envelope, how);
}

// An INTEGER that is positive and below 2^256 as 32 bytes.
bool coordinate(const kesta_asn1_integer *v, unsigned char out[32])
{
    // Up to 33 bytes are allowed because DER prefixes a zero byte when the top bit is set. A
    // 256-bit value with its top bit set encodes as 33 bytes starting with 00.
    const int32_t n = v ? kesta_asn1_integer_getlength(v) : -1;
    if (n <= 0 || n > 33) return false;
    unsigned char buffer[33];
    if (!kesta_asn1_integer_get(v, buffer)) return false;
    // A set top bit in the first byte means a negative INTEGER, which is rejected.
    if (buffer[0] & 0x80) return false;
    int32_t skip = 0;
    while (skip < n && buffer[skip] == 0) ++skip;
    if (skip == n || n - skip > 32) return false;
    std::memset(out, 0, 32);
    // The value is right-aligned with zero fill. A 31-byte value lands in out[1, 32) and out[0]
    // stays 0.
    std::memcpy(out + 32 - (n - skip), buffer + skip, size_t(n - skip));
    return true;
}

// SM2Cipher to the device layer's 0x04 X Y C2 C3.
bool sm2_cipher_bytes(const kesta_sm2cipher *c, Bytes *out)
{
    unsigned char x[32], y[32];
    kesta_asn1_octetstring *hash = kesta_sm2cipher_gethash(c);
    kesta_asn1_octetstring *text = kesta_sm2cipher_getciphertext(c);
    // Both coordinates must fit in 32 bytes and the hash must be exactly 32 bytes.
    if (!coordinate(kesta_sm2cipher_getx(c), x) || !coordinate(kesta_sm2cipher_gety(c), y) || !hash || !text ||
        kesta_asn1_octetstring_getlength(hash) != 32)
        return false;
    const int32_t n = kesta_asn1_octetstring_getlength(text);
    if (n < 0) return false;
    Bytes bytes;
    // The output is point, ciphertext, then hash. A 16-byte ciphertext gives 65 + 16 + 32 = 113
    // bytes.
    bytes.b.resize(size_t(65 + n + 32));
    bytes.b[0] = 0x04;
    std::memcpy(&bytes.b[1], x, 32);
    std::memcpy(&bytes.b[33], y, 32);
    // An empty ciphertext skips its copy, and the hash then starts at offset 65.
    if ((n > 0 && !kesta_asn1_octetstring_getall(text, &bytes.b[65])) ||
        !kesta_asn1_octetstring_getall(hash, &bytes.b[size_t(65 + n)]))
        return false;
    *out = std::move(bytes);
    return true;
}

Bytes octets(kesta_asn1_octetstring *v)
{
    // A missing, empty or unreadable value gives empty Bytes. Callers treat size 0 as failure.
    const int32_t n = v ? kesta_asn1_octetstring_getlength(v) : -1;
    Bytes out;
    if (n <= 0) return out;
    out.b.resize(size_t(n));
    if (!kesta_asn1_octetstring_getall(v, out.b.data())) out.b.clear();
    return out;
}

// The octets of a BIT STRING without unused bits.
Bytes bits(kesta_asn1_bitstring *v)
{
    int32_t unused = -1;
    const int32_t n = v ? kesta_asn1_bitstring_getlength(v) : -1;
    Bytes out;
    // Any nonzero unused-bit count is rejected, since the content is used as whole octets.
    if (n <= 0 || !kesta_asn1_bitstring_getunusedbits(v, &unused) || unused != 0) return out;
    out.b.resize(size_t(n));
    if (!kesta_asn1_bitstring_getall(v, out.b.data())) out.b.clear();
    return out;
}

bool oid_is(const kesta_x509algoid *algorithm, const char *oid)
{
    // A null algorithm or a missing OID text never matches.
    const char *text = algorithm ? kesta_asn1_oid_getstring(kesta_x509algoid_getalgo(algorithm)) : nullptr;
    return text && std::strcmp(text, oid) == 0;
}

// --- Kind 3: the enveloped key pair ------------------------------------------------

// Whether the envelope was made for the decrypting pair's public key.
bool envelope_names_key(const kesta_x509subjpubkeyinfo *spki, KESTA_PKI_KEYPAIR decrypting, bool rsa)
{
    // Compares the envelope's SubjectPublicKeyInfo with the decrypting pair's public key. A
    // delivery made for a different key is refused before any private-key operation.
    kesta_x509algoid *algorithm = spki ? kesta_x509subjpubkeyinfo_getalgo(spki) : nullptr;
    Bytes key = bits(spki ? kesta_x509subjpubkeyinfo_getpubkey(spki) : nullptr);
    PublicKey own(KestaPKICryptoGetPublicKeyFromKeypair(decrypting));
    Mem blob;
    if (!algorithm || key.size() == 0 || !export_public_blob(own.get(), &blob)) return false;
    if (rsa) {
        // Only the listed RSA algorithm OIDs are accepted. The BIT STRING must then equal the DER
        // of the pair's RSA public key byte for byte, with equal length checked first.
        if (!oid_is(algorithm, "1.2.840.113549.1.1.1") && !oid_is(algorithm, "1.2.840.113549.1.1.10") &&
            !oid_is(algorithm, "1.2.840.113549.1.1.7"))
            return false;
        Mem der;
        return KestaPKICryptoRSAPubKeyToDER(blob.p, blob.n, &der.p, &der.n) == 1 && der.n == key.size() &&
               std::memcmp(der.p, key.data(), size_t(der.n)) == 0;
    }
    // For EC, the algorithm must be one of the listed OIDs and its parameter must be the SM2 curve
    // OID.
    if (!oid_is(algorithm, "1.2.840.10045.2.1") && !oid_is(algorithm, "1.3.132.1.12") &&
        !oid_is(algorithm, "1.3.132.1.13"))
        return false;
    kesta_asn1_any *param = kesta_x509algoid_getparam(algorithm);
    void *curve_oid = nullptr;
    if (!param || !kesta_asn1_any_toobject(param, KESTA_ASN1_TYPE_OID, &curve_oid, nullptr)) return false;
    Asn1Value curve_owner(KESTA_ASN1_TYPE_OID, curve_oid);
    const char *curve_text = kesta_asn1_oid_getstring(static_cast<kesta_asn1_oid *>(curve_oid));
    if (!curve_text || std::strcmp(curve_text, kSm2CurveOid) != 0) return false;
    int32_t curve = 0, x_length = 0, y_length = 0;
    Mem x, y;
    // The key must be a 65-byte uncompressed point (0x04, X, Y). Its X and Y must equal the pair's
    // 32-byte coordinates; DecodeECCPubKey reports success with 1.
    if (KestaPKICryptoDecodeECCPubKey(blob.p, blob.n, &curve, &x.p, &x_length, &y.p, &y_length) != 1 ||
        curve != KESTA_PKI_CURVE_SM2 || x_length != 32 || y_length != 32 || key.size() != 65 || key.b[0] != 0x04)
        return false;
    return std::memcmp(&key.b[1], x.p, 32) == 0 && std::memcmp(&key.b[33], y.p, 32) == 0;
}

Keypair import_rsa_envelope(KESTA_PKI_KEYPAIR decrypting, const kesta_rsaenvelopedkeypair *rsa)
{
    kesta_x509algoid *algorithm = kesta_rsaenvelopedkeypair_getsymalgid(rsa);
    // Both the wrapped session key and the sealed private key must be non-empty before any
    // algorithm check.
    Bytes session = octets(kesta_rsaenvelopedkeypair_getsymencryptedkey(rsa));
    Bytes sealed = octets(kesta_rsaenvelopedkeypair_getrsaencryptedprivatekey(rsa));
    if (session.size() == 0 || sealed.size() == 0) return nullptr;
    // For RSA-SM1 nothing is decrypted here. The decrypting pair must be a signature pair, and
    // both still-wrapped parts go into an SCAENCKP blob that the token opens.
    if (oid_is(algorithm, kRsaSm1Oid)) {
        if (KestaPKICryptoGetKeypairType(decrypting) != KESTA_PKI_USAGE_SIGNATURE) return nullptr;
        return import_envelope(decrypting,
                               {KESTA_PKI_KEY_RSA, nullptr, 0, kScaSm1, session.data(), session.size(), nullptr,
                                sealed.data(), sealed.size()},
                               Label::ByDevice);
    }
    const char *aes[] = {"2.16.840.1.101.3.4.1.2", "2.16.840.1.101.3.4.1.22", "2.16.840.1.101.3.4.1.42"};
    int32_t key_length = 0;
    // The three OIDs map to key lengths 16, 24 and 32 as i runs 0, 1, 2. Any other algorithm
    // leaves key_length at 0 and is rejected.
    for (int i = 0; i < 3; ++i)
        if (oid_is(algorithm, aes[i])) key_length = 16 + 8 * i;
    if (!key_length) return nullptr;
    kesta_asn1_any *param = kesta_x509algoid_getparam(algorithm);
    void *iv_value = nullptr;
    // The IV is the algorithm parameter and must be an OCTET STRING of exactly 16 bytes.
    if (!param || !kesta_asn1_any_toobject(param, KESTA_ASN1_TYPE_OCTETSTRING, &iv_value, nullptr)) return nullptr;
    Asn1Value iv_owner(KESTA_ASN1_TYPE_OCTETSTRING, iv_value);
    Bytes iv = octets(static_cast<kesta_asn1_octetstring *>(iv_value));
    Bytes key, der;
    // The decrypted session key must have exactly the length its OID implies. For example, the
    // second OID requires 24 bytes.
    if (iv.size() != 16 || !rsa_decrypt(decrypting, session.data(), session.size(), &key) ||
        key.size() != key_length ||
        !decrypt_symmetric(nullptr, KESTA_PKI_CIPHER_AES_CBC, key.data(), key.size(), iv.data(), sealed.data(),
                           sealed.size(), &der))
        return nullptr;
    return import_rsa_der(decrypting, der, Label::ByDevice);
}

Keypair import_sm2_envelope(KESTA_PKI_KEYPAIR decrypting, const kesta_sm2envelopedkey *sm2)
{
    // SM2 envelopes are only repackaged for the token, and only onto a signature key pair.
    if (KestaPKICryptoGetKeypairType(decrypting) != KESTA_PKI_USAGE_SIGNATURE) return nullptr;
    kesta_x509algoid *algorithm = kesta_sm2envelopedkey_getsymalgid(sm2);
    const bool lumo = oid_is(algorithm, kSm2LumoOid);
    if (!lumo && !oid_is(algorithm, kSm2Sm1Oid)) return nullptr;
    // The OID must agree with the token. The Lumo OID is accepted only on tokens that support Lumo
    // SM2 import, and the other OID only on tokens that do not.
    if ((KestaPKICryptoIsSupportLumoSM2Import(decrypting->device) != 0) != lumo) return nullptr;
    Bytes session, public_key = bits(kesta_sm2envelopedkey_getsm2publickey(sm2));
    Bytes sealed = bits(kesta_sm2envelopedkey_getsm2encryptedprivatekey(sm2));
    const kesta_sm2cipher *cipher = kesta_sm2envelopedkey_getsymencryptedkey(sm2);
    // The session key is rewritten into device order by sm2_cipher_bytes. The delivered public key
    // must be exactly 65 bytes, and the sealed key must be non-empty.
    if (!cipher || !sm2_cipher_bytes(cipher, &session) || public_key.size() != 65 || sealed.size() == 0)
        return nullptr;
    return import_envelope(decrypting,
                           {KESTA_PKI_KEY_EC, nullptr, 0, kScaSm1, session.data(), session.size(), public_key.data(),
                            sealed.data(), sealed.size()},
                           Label::Decrypting);
}

Keypair import_enveloped(KESTA_PKI_KEYPAIR decrypting, const kesta_envelopedkeypair *envelope)
{
    const kesta_innerenvelopedkeypair *inner = kesta_envelopedkeypair_getenvkeypair(envelope);
    // Choice 1 is the RSA form and 2 the SM2 form. Any other choice is rejected, as is a
    // decrypting pair whose algorithm family does not match the choice.
    const int32_t choice = kesta_innerenvelopedkeypair_gettype(inner);
    const int32_t algorithm = KestaPKICryptoGetKeypairAlgorithm(decrypting);
    const bool rsa = choice == 1;
    if ((rsa && !rsa_form(algorithm)) || (choice == 2 && !ec_form(algorithm)) || (choice != 1 && choice != 2))
        return nullptr;
    // The check that the envelope names this pair comes before any unwrapping.
    if (!envelope_names_key(kesta_envelopedkeypair_getsignpubkey(envelope), decrypting, rsa)) return nullptr;
    return rsa ? import_rsa_envelope(decrypting, kesta_innerenvelopedkeypair_getrsa(inner))
               : import_sm2_envelope(decrypting, kesta_innerenvelopedkeypair_getsm2(inner));
}

// --- Kind 4: the raw envelope ---------------------------------------------------------

Keypair import_raw_rsa(KESTA_PKI_KEYPAIR decrypting, const unsigned char *data, int32_t length)
{
    // Layout: the first d bytes are the RSA block, and everything after is the encrypted private
    // key.
    const int32_t d = modulus_bytes(decrypting);
    if (d <= 0 || length <= d) return nullptr;
    // Tokens that import only encryption key pairs receive both parts unopened, in an envelope
    // marked kScaSsf33.
    if (KestaPKICryptoIsImportOnlyEncryptKeyPair(decrypting->device))
        return import_envelope(decrypting,
                               {KESTA_PKI_KEY_RSA, nullptr, 0, kScaSsf33, data, d, nullptr, data + d, length - d},
                               Label::ByDevice);
    Bytes key, der;
    // Otherwise the session key is decrypted with RSA, then the private key with SSF33-ECB, on the
    // token if it offers that cipher and in software if not. ECB takes no IV.
    if (!rsa_decrypt(decrypting, data, d, &key) ||
        !decrypt_symmetric(decrypting->device, KESTA_PKI_CIPHER_SSF33_ECB, key.data(), key.size(), nullptr, data + d,
                           length - d, &der))
        return nullptr;
    return import_rsa_der(decrypting, der, Label::ByDevice);
}

// The SM2 session key decrypted on the token, with the key-pair-import text
// shown in place of the decryption prompt.
bool sm2_token_decrypt(KESTA_PKI_KEYPAIR decrypting, const Bytes &block, Bytes *out)
{
    KESTA_PKI_DEVICE device = decrypting->device;
    // The driver function is called directly, not through a generic decrypt call, so the prompt
    // slot can be swapped around it.
    auto run = device->driver->fn.DevicePrivateKeyDecrypt;
    // Without the driver entry or SM2-256 decryption support, this returns false with the prompts
    // untouched.
    if (!run || !kesta::devices::IsAlgorithmSupported(device, KESTA_PKI_ENC_SM2, 256, KESTA_PKI_OP_DECRYPT, nullptr))
        return false;
    const int slot = 7;  // where the handle keeps the decryption prompt
    // The original prompt is kept and restored after both calls whatever they return. The
    // substitute string is freed at that point.
    char *saved = device->prompts[slot];
    device->prompts[slot] = kesta::devices::DialogString(KESTA_PKI_PROMPT_IMPORT_KEYPAIR);
    // drivers take the SM2 hash as a parameter and refuse a decryption without one
    const int32_t sm3 = KESTA_PKI_HASH_SM3;
    int32_t needed = 0;
    // The first call passes no output buffer, only to learn the needed size. RetryAfterLogin
    // repeats the call after a login when the token demands one.
    int32_t rc = kesta::devices::RetryAfterLogin(device, KESTA_PKI_PROMPT_PRIVKEY_DECRYPT, [&] {
        return run(decrypting->keypair, KESTA_PKI_ENC_SM2, &sm3, block.data(), block.size(), nullptr, 0, &needed);
    });
    Bytes plain;
    // The second call runs only if the first succeeded and reported a positive size.
    if (rc == KESTA_PKI_OK && needed > 0) {
        plain.b.resize(size_t(needed));
        rc = kesta::devices::RetryAfterLogin(device, KESTA_PKI_PROMPT_PRIVKEY_DECRYPT, [&] {
            return run(decrypting->keypair, KESTA_PKI_ENC_SM2, &sm3, block.data(), block.size(), plain.b.data(),
                       needed, &needed);
        });
    }
    kesta_free(device->prompts[slot]);
    device->prompts[slot] = saved;
    // The reported length must fit the buffer. The result is then trimmed to it.
    if (rc != KESTA_PKI_OK || needed <= 0 || needed > plain.size()) return false;
    plain.b.resize(size_t(needed));
    *out = std::move(plain);
    return true;
}

Keypair import_raw_sm2(KESTA_PKI_KEYPAIR decrypting, KESTA_PKI_CERT *enc_cert, const unsigned char *data,
                       int32_t length)
{
    // The encryption certificate's key must be an SM2 point with 32-byte coordinates. That point
    // becomes the public half of the imported pair.
    PublicKey key = cert_public_key(enc_cert);
    Mem blob, x, y;
    int32_t curve = 0, x_length = 0, y_length = 0;
    // More than 112 bytes are required, so some sealed private key follows the session key
    // ciphertext.
    if (!export_public_blob(key.get(), &blob) ||
        KestaPKICryptoDecodeECCPubKey(blob.p, blob.n, &curve, &x.p, &x_length, &y.p, &y_length) != 1 ||
        curve != KESTA_PKI_CURVE_SM2 || x_length != 32 || y_length != 32 || length <= 112)
        return nullptr;
    Bytes block;
    // A 0x04 byte followed by the first 112 bytes of data forms the 113-byte session key
    // ciphertext in device order.
    block.b.push_back(0x04);
    block.put(data, 112);
    // Tokens that support Lumo SM2 import receive the ciphertext, the certificate's point and the
    // sealed part unopened.
    if (KestaPKICryptoIsSupportLumoSM2Import(decrypting->device)) {
        unsigned char point[65] = {0x04};
        std::memcpy(point + 1, x.p, 32);
        std::memcpy(point + 33, y.p, 32);
        return import_envelope(decrypting,
                               {KESTA_PKI_KEY_EC, nullptr, 0, kScaSm1, block.data(), block.size(), point, data + 112,
                                length - 112},
                               Label::ByDevice);
    }
    // The software path needs a device-held pair whose type has the encryption usage bit.
    if (decrypting->kind != KESTA_PKI_KEYPAIR_DEVICE ||
        !(KestaPKICryptoGetKeypairType(decrypting) & KESTA_PKI_USAGE_ENCRYPTION))
        return nullptr;
    Bytes session, plain;
    if (!sm2_token_decrypt(decrypting, block, &session) ||
        !decrypt_symmetric(decrypting->device, KESTA_PKI_CIPHER_SM1_ECB, session.data(), session.size(), nullptr,
                           data + 112, length - 112, &plain) ||
        (plain.size() != 32 && plain.size() != 36))
        return nullptr;
    Mem keypair_blob;
    // The certificate's X and Y and the decrypted scalar are encoded as one key pair blob. The
    // encoding reports success with 1.
    if (KestaPKICryptoEncodeECCKeyPair(KESTA_PKI_CURVE_SM2, x.p, 32, y.p, 32, plain.data() + plain.size() - 32, 32,
                                       &keypair_blob.p, &keypair_blob.n) != 1)
        return nullptr;
    return import_blob(decrypting, Bytes(keypair_blob.p, size_t(keypair_blob.n)), Label::ByDevice);
}

Keypair import_raw(KESTA_PKI_KEYPAIR decrypting, KESTA_PKI_CERT *enc_cert, const unsigned char *data, int32_t length)
{
    int32_t cert_algorithm = 0;
    if (KestaPKICertGetCertIntegerAttribute(enc_cert, KESTA_PKI_CERT_ATTR_PUBKEY_ALGORITHM, &cert_algorithm) != 1)
        return nullptr;
    // RSA certificates here are plain RSA or RSA-OAEP, while rsa_form also accepts RSA-PSS pairs.
    // A PSS certificate is therefore rejected on this path.
    const bool cert_rsa = cert_algorithm == KESTA_PKI_KEY_RSA || cert_algorithm == KESTA_PKI_KEY_RSA_OAEP;
    const bool cert_ec = cert_algorithm == KESTA_PKI_KEY_EC || cert_algorithm == KESTA_PKI_KEY_EC_DH ||
                         cert_algorithm == KESTA_PKI_KEY_EC_MQV;
    // The decrypting pair's family picks the branch. The certificate must then be of the matching
    // family, or nothing is imported.
    if (rsa_form(KestaPKICryptoGetKeypairAlgorithm(decrypting))) {
        return cert_rsa ? import_raw_rsa(decrypting, data, length) : nullptr;
    }
    return cert_ec ? import_raw_sm2(decrypting, enc_cert, data, length) : nullptr;
}

// One attempt with one decrypting key pair.
Keypair import_delivery(int32_t kind, KESTA_PKI_KEYPAIR decrypting, const kesta_envelopedkeypair *envelope,
                        KESTA_PKI_CERT *enc_cert, const unsigned char *data, int32_t length)
{
    // Each branch returns an empty Keypair on any failure, so the caller can move on to the next
    // candidate pair. The default branch serves kind 4 (raw) and any other kind not named above.
    switch (kind) {
    case KESTA_PKI_INSTALL_RSA_3DES: return import_rsa_3des(decrypting, data, length);
    case KESTA_PKI_INSTALL_RSA_AES: return import_rsa_aes(decrypting, data, length);
    case KESTA_PKI_INSTALL_ENVELOPED: return import_enveloped(decrypting, envelope);
    default: return import_raw(decrypting, enc_cert, data, length);
    }
}


// --- Encoding a delivery ------------------------------------------------------------

kesta_x509algoid *algorithm_id(const char *oid, const unsigned char *iv)
{
    // With an IV, the identifier carries it as a 16-byte OCTET STRING parameter. Without one, the
    // identifier has no parameter.
    Asn1Value name(KESTA_ASN1_TYPE_OID, kesta_asn1_oid_new(oid));
    if (!name.as()) return nullptr;
    kesta_x509algoid *id = nullptr;
    if (iv) {
        Asn1Value param(KESTA_ASN1_TYPE_OCTETSTRING, kesta_asn1_octetstring_new(iv, 16));
        if (param.as()) id = kesta_x509algoid_new(name.as<kesta_asn1_oid>(),
                                                   KESTA_ASN1_TYPE_OCTETSTRING, param.as());
    } else {
        id = kesta_x509algoid_new_without_param(name.as<kesta_asn1_oid>());
    }
    return id;
}

// Encrypts on the device with padding as asked; SM1 in either form is SM1-ECB.
bool encrypt_symmetric(KESTA_PKI_DEVICE device, int32_t cipher_id, const unsigned char *key, const unsigned char *iv,
                       bool pad, const unsigned char *data, int32_t length, Bytes *out)
{
    // The key length is fixed at 16 for every cipher used here. With pad false the data must
    // already be whole blocks; the 32-byte SM2 scalar is two 16-byte blocks.
    Cipher cipher(KestaPKICryptoNewCipher(device, 1, cipher_id, key, 16, iv));
    return run_cipher(cipher.get(), pad ? KESTA_PKI_PADDING_PKCS7 : KESTA_PKI_PADDING_NONE, data, length, out);
}

// The recipient's SubjectPublicKeyInfo as a value.
kesta_x509subjpubkeyinfo *recipient_spki(KESTA_PKI_PUBLICKEY recipient)
{
    Mem der;
    void *value = nullptr;
    // The recipient's SPKI comes out of the interface as DER and is decoded into a value for the
    // envelope.
    if (KestaPKICryptoGetSubjectPublicKeyInfoEncode(recipient, &der.p, &der.n) != KESTA_PKI_OK ||
        !kesta::cert::decode_exact(der.p, der.n, KESTA_ASN1_TYPE_X509SUBJPUBKEYINFO, &value))
        return nullptr;
    return static_cast<kesta_x509subjpubkeyinfo *>(value);
}

kesta_innerenvelopedkeypair *rsa_envelope(KESTA_PKI_DEVICE device, int32_t cipher, KESTA_PKI_PUBLICKEY recipient,
                                          KESTA_PKI_KEYPAIR keypair)
{
    Bytes random;
    random.b.resize(32);
    // Of the 32 random bytes, the first 16 are the session key and the last 16 the IV. The IV is
    // used only for AES.
    if (KestaPKICryptoGenerateRandom(device, 32, random.b.data()) != KESTA_PKI_OK) return nullptr;
    const unsigned char *key = random.data(), *iv = random.data() + 16;
    const bool aes = cipher == KESTA_PKI_CIPHER_AES_CBC;
    // The AES OID carries the IV as its parameter. The RSA-SM1 OID is written without a parameter.
    Asn1Value algorithm(KESTA_ASN1_TYPE_X509ALGOID, algorithm_id(aes ? kAes128CbcOid : kRsaSm1Oid, aes ? iv : nullptr));
    Mem wrapped, public_blob, public_der, pair_blob;
    // The 16-byte session key is wrapped with the recipient's RSA key under PKCS #1 v1.5.
    if (!algorithm.as() ||
        KestaPKICryptoPublicKeyEncrypt(recipient, KESTA_PKI_ENC_RSA_PKCS1, nullptr, key, 16, &wrapped.p,
                                       &wrapped.n) != KESTA_PKI_OK)
        return nullptr;
    PublicKey own(KestaPKICryptoGetPublicKeyFromKeypair(keypair));
    void *rsa_public = nullptr;
    // The pair's public key goes into the envelope as an RSAPublicKey value, obtained by
    // exporting, converting to DER and decoding.
    if (!export_public_blob(own.get(), &public_blob) ||
        KestaPKICryptoRSAPubKeyToDER(public_blob.p, public_blob.n, &public_der.p, &public_der.n) != 1 ||
        !kesta::cert::decode_exact(public_der.p, public_der.n, KESTA_ASN1_TYPE_RSAPUBKEY, &rsa_public))
        return nullptr;
    Asn1Value public_value(KESTA_ASN1_TYPE_RSAPUBKEY, rsa_public);
    Mem private_der;
    Bytes sealed;
    // The private key is exported, converted to RSAPrivateKey DER and encrypted with PKCS #7
    // padding. That is AES-CBC with the IV, or SM1-ECB without one for any other cipher value.
    if (KestaPKICryptoExportKeypair(keypair, &pair_blob.p, &pair_blob.n) != KESTA_PKI_OK ||
        KestaPKICryptoRSAPrivKeyToDER(pair_blob.p, pair_blob.n, &private_der.p, &private_der.n) != 1 ||
        !encrypt_symmetric(device, aes ? cipher : KESTA_PKI_CIPHER_SM1_ECB, key, aes ? iv : nullptr, true,
                           private_der.p, private_der.n, &sealed))
        return nullptr;
    Asn1Value wrapped_key(KESTA_ASN1_TYPE_OCTETSTRING, kesta_asn1_octetstring_new(wrapped.p, wrapped.n));
    Asn1Value sealed_key(KESTA_ASN1_TYPE_OCTETSTRING, kesta_asn1_octetstring_new(sealed.data(), sealed.size()));
    if (!wrapped_key.as() || !sealed_key.as()) return nullptr;
    // The four parts are combined into the RSA form of the inner envelope. The caller adds the
    // recipient's SPKI around it.
    Asn1Value rsa(KESTA_ASN1_TYPE_RSAENVELOPEDKEYPAIR,
                  kesta_rsaenvelopedkeypair_new(algorithm.as<kesta_x509algoid>(),
                                                wrapped_key.as<kesta_asn1_octetstring>(),
                                                public_value.as<kesta_rsapubkey>(),
                                                sealed_key.as<kesta_asn1_octetstring>()));
    if (!rsa.as()) return nullptr;
    kesta_innerenvelopedkeypair *inner =
        kesta_innerenvelopedkeypair_newrsa(rsa.as<kesta_rsaenvelopedkeypair>());
    return inner;
}

// An SM2 ciphertext 0x04 X Y C H as SM2Cipher.
kesta_sm2cipher *sm2_cipher_of(const Mem &c)
{
    // More than 97 bytes means a 65-byte point, a 32-byte hash and at least one ciphertext byte.
    // For 113 bytes, the 16 text bytes start at offset 65 and the hash is the last 32.
    if (c.n <= 97 || c.p[0] != 0x04) return nullptr;
    // a zero byte in front keeps the coordinates positive
    unsigned char unsigned_x[33] = {0}, unsigned_y[33] = {0};
    std::memcpy(unsigned_x + 1, c.p + 1, 32);
    std::memcpy(unsigned_y + 1, c.p + 33, 32);
    Asn1Value x(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_integer_new(unsigned_x, 33));
    Asn1Value y(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_integer_new(unsigned_y, 33));
    Asn1Value hash(KESTA_ASN1_TYPE_OCTETSTRING, kesta_asn1_octetstring_new(c.p + c.n - 32, 32));
    Asn1Value text(KESTA_ASN1_TYPE_OCTETSTRING, kesta_asn1_octetstring_new(c.p + 65, c.n - 97));
    if (!x.as() || !y.as() || !hash.as() || !text.as()) return nullptr;
    kesta_sm2cipher *cipher = kesta_sm2cipher_new(
        x.as<kesta_asn1_integer>(), y.as<kesta_asn1_integer>(),
        hash.as<kesta_asn1_octetstring>(), text.as<kesta_asn1_octetstring>());
    return cipher;
}

kesta_innerenvelopedkeypair *sm2_envelope(KESTA_PKI_DEVICE device, int32_t cipher, KESTA_PKI_PUBLICKEY recipient,
                                          KESTA_PKI_KEYPAIR keypair, const kesta_x509subjpubkeyinfo *spki)
{
    // SM1_ECB_LUMO selects the Lumo OID and the prefixed, padded plaintext. SM1_ECB selects the
    // other OID and an unpadded scalar.
    const bool lumo = cipher == KESTA_PKI_CIPHER_SM1_ECB_LUMO;
    Asn1Value algorithm(KESTA_ASN1_TYPE_X509ALGOID, algorithm_id(lumo ? kSm2LumoOid : kSm2Sm1Oid, nullptr));
    PublicKey own(KestaPKICryptoGetPublicKeyFromKeypair(keypair));
    Mem public_blob, x, y, wrapped, pair_blob;
    int32_t curve = 0, x_length = 0, y_length = 0;
    // The pair's public key must be SM2 with 32-byte coordinates. It goes into the envelope as the
    // 65-byte point built below.
    if (!algorithm.as() || !export_public_blob(own.get(), &public_blob) ||
        KestaPKICryptoDecodeECCPubKey(public_blob.p, public_blob.n, &curve, &x.p, &x_length, &y.p, &y_length) != 1 ||
        curve != KESTA_PKI_CURVE_SM2 || x_length != 32 || y_length != 32)
        return nullptr;
    unsigned char point[65] = {0x04};
    std::memcpy(point + 1, x.p, 32);
    std::memcpy(point + 33, y.p, 32);
    Bytes key;
    key.b.resize(16);
    // A fresh 16-byte SM1 key is wrapped for the recipient with SM2. The pair export must be
    // longer than 116 bytes so the fixed read below stays inside it.
    if (KestaPKICryptoGenerateRandom(device, 16, key.b.data()) != KESTA_PKI_OK ||
        KestaPKICryptoPublicKeyEncrypt(recipient, KESTA_PKI_ENC_SM2, nullptr, key.data(), 16, &wrapped.p,
                                       &wrapped.n) != KESTA_PKI_OK ||
        KestaPKICryptoExportKeypair(keypair, &pair_blob.p, &pair_blob.n) != KESTA_PKI_OK || pair_blob.n <= 116)
        return nullptr;
    Bytes plain, sealed;
    if (lumo) {
        const unsigned char prefix[4] = {0x00, 0x01, 0x00, 0x00};  // 256, little-endian
        plain.put(prefix, 4);
    }
    // The scalar is read as 32 bytes at offset 85 of the export, ending at byte 117, which the
    // size check above guarantees exists.
    plain.put(pair_blob.p + 85, 32);
    // With Lumo, the 36-byte plaintext is padded; without it, the 32-byte plaintext is sealed as
    // exactly two blocks.
    if (!encrypt_symmetric(device, KESTA_PKI_CIPHER_SM1_ECB, key.data(), nullptr, lumo, plain.data(), plain.size(),
                           &sealed))
        return nullptr;
    // The wrapped key is rewritten from device order into an SM2Cipher value.
    Asn1Value encrypted_key(KESTA_ASN1_TYPE_SM2CIPHER, sm2_cipher_of(wrapped));
    Asn1Value public_bits(KESTA_ASN1_TYPE_BITSTRING, kesta_asn1_bitstring_new(0, point, 65));
    Asn1Value sealed_bits(KESTA_ASN1_TYPE_BITSTRING, kesta_asn1_bitstring_new(0, sealed.data(), sealed.size()));
    if (!encrypted_key.as() || !public_bits.as() || !sealed_bits.as()) return nullptr;
    Asn1Value sm2(KESTA_ASN1_TYPE_SM2ENVELOPEDKEY,
                  kesta_sm2envelopedkey_new(algorithm.as<kesta_x509algoid>(),
                                            encrypted_key.as<kesta_sm2cipher>(),
                                            public_bits.as<kesta_asn1_bitstring>(),
                                            sealed_bits.as<kesta_asn1_bitstring>()));
    if (!sm2.as()) return nullptr;
    // the recipient must be an SM2 key for the envelope to open
    kesta_x509algoid *spki_algorithm = kesta_x509subjpubkeyinfo_getalgo(spki);
    kesta_asn1_any *param = spki_algorithm ? kesta_x509algoid_getparam(spki_algorithm) : nullptr;
    void *curve_oid = nullptr;
    if (!param || !kesta_asn1_any_toobject(param, KESTA_ASN1_TYPE_OID, &curve_oid, nullptr)) return nullptr;
    Asn1Value curve_owner(KESTA_ASN1_TYPE_OID, curve_oid);
    const char *curve_text = kesta_asn1_oid_getstring(static_cast<kesta_asn1_oid *>(curve_oid));
    if (!curve_text || std::strcmp(curve_text, kSm2CurveOid) != 0) return nullptr;
    kesta_innerenvelopedkeypair *inner =
        kesta_innerenvelopedkeypair_newsm2(sm2.as<kesta_sm2envelopedkey>());
    return inner;
}

}  // namespace

extern "C" {

KESTA_EXPORT int32_t KestaPKICryptoEncodeEncryptKeyPair(KESTA_PKI_DEVICE device, int32_t format, int32_t cipher,
                                                        KESTA_PKI_PUBLICKEY recipientPublicKey,
                                                        KESTA_PKI_KEYPAIR keypair, unsigned char **out,
                                                        int32_t *outLength)
{
    // Null handles give NULL_HANDLE and null outputs give ARGUMENT. After that, the outputs are
    // cleared so every later failure leaves nullptr and 0.
    if (!device || !recipientPublicKey || !keypair) return KESTA_PKI_E_NULL_HANDLE;
    if (!out || !outLength) return KESTA_PKI_E_ARGUMENT;
    *out = nullptr;
    *outLength = 0;
    // -1 selects SM1-ECB as the default cipher.
    if (cipher == -1) cipher = KESTA_PKI_CIPHER_SM1_ECB;
    // Only the enveloped format is encoded, and only with AES-CBC, SM1-ECB or SM1-ECB-LUMO.
    if (format != KESTA_PKI_ENCKP_FORMAT_ENVELOPED ||
        (cipher != KESTA_PKI_CIPHER_AES_CBC && cipher != KESTA_PKI_CIPHER_SM1_ECB &&
         cipher != KESTA_PKI_CIPHER_SM1_ECB_LUMO))
        return KESTA_PKI_E_NOT_SUPPORTED;
    const int32_t algorithm = KestaPKICryptoGetPublicKeyAlgorithm(recipientPublicKey);
    // The recipient and the pair must share one algorithm, which must be RSA or EC. EC cannot be
    // combined with AES.
    if (algorithm < 0 || algorithm != KestaPKICryptoGetKeypairAlgorithm(keypair)) return KESTA_PKI_FAIL;
    if (algorithm != KESTA_PKI_KEY_RSA && algorithm != KESTA_PKI_KEY_EC) return KESTA_PKI_FAIL;
    if (algorithm == KESTA_PKI_KEY_EC && cipher == KESTA_PKI_CIPHER_AES_CBC) return KESTA_PKI_E_NOT_SUPPORTED;

    // The SPKI is decoded once. It is used both for the curve check in sm2_envelope and as the
    // outer field naming the recipient. For RSA, either SM1 cipher gives the RSA-SM1 form.
    Asn1Value spki(KESTA_ASN1_TYPE_X509SUBJPUBKEYINFO, recipient_spki(recipientPublicKey));
    if (!spki.as()) return KESTA_PKI_FAIL;
    Asn1Value inner(KESTA_ASN1_TYPE_INNERENVELOPEDKEYPAIR,
                    algorithm == KESTA_PKI_KEY_RSA
                        ? rsa_envelope(device, cipher, recipientPublicKey, keypair)
                        : sm2_envelope(device, cipher, recipientPublicKey, keypair,
                                       spki.as<kesta_x509subjpubkeyinfo>()));
    if (!inner.as()) return KESTA_PKI_FAIL;
    Asn1Value envelope(KESTA_ASN1_TYPE_ENVELOPEDKEYPAIR,
                       kesta_envelopedkeypair_new(spki.as<kesta_x509subjpubkeyinfo>(),
                                                  inner.as<kesta_innerenvelopedkeypair>()));
    if (!envelope.as()) return KESTA_PKI_FAIL;
    // The DER encoding is copied into memory from the interface's allocator, which the caller
    // receives through out and outLength.
    Blob der(kesta_asn1_mem_encode(KESTA_ASN1_TYPE_ENVELOPEDKEYPAIR, envelope.as()));
    if (!der) return KESTA_PKI_FAIL;
    auto *copy = static_cast<unsigned char *>(KestaPKICryptoAllocMemory(int32_t(der->length)));
    if (!copy) return KESTA_PKI_FAIL;
    std::memcpy(copy, der->data, der->length);
    *out = copy;
    *outLength = int32_t(der->length);
    return KESTA_PKI_OK;
}


KESTA_EXPORT int32_t KestaPKICryptoInstallCertificate(KESTA_PKI_DEVICE device, int32_t kind, const unsigned char *data,
                                                      int32_t dataLength, KESTA_PKI_CERT *encCert,
                                                      KESTA_PKI_CERT *signCert)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    // Kind must lie in the install range and at least one certificate must be given.
    if (kind < KESTA_PKI_INSTALL_CERT_ONLY || kind > KESTA_PKI_INSTALL_RAW || (!encCert && !signCert))
        return KESTA_PKI_E_ARGUMENT;
    // The encryption certificate is written first. If it fails, the signature certificate is not
    // attempted.
    if (kind == KESTA_PKI_INSTALL_CERT_ONLY) {
        if (encCert) {
            int32_t rc = install_for_own_keypair(device, encCert, kNoEncKeypair);
            if (rc != KESTA_PKI_OK) return rc;
        }
        return signCert ? install_for_own_keypair(device, signCert, kNoSignKeypair) : KESTA_PKI_OK;
    }
    // Every delivery kind needs data and an encryption certificate. The signature certificate is
    // optional.
    if (!data || dataLength < 0 || !encCert) return KESTA_PKI_E_ARGUMENT;

    void *decoded = nullptr;
    // Only kind 3 data is decoded, and it must decode as an EnvelopedKeyPair. For other kinds,
    // envelope stays null and the raw bytes are passed on.
    if (kind == KESTA_PKI_INSTALL_ENVELOPED &&
        !kesta::cert::decode_exact(data, dataLength, KESTA_ASN1_TYPE_ENVELOPEDKEYPAIR, &decoded))
        return KESTA_PKI_FAIL;
    Asn1Value envelope_owner(KESTA_ASN1_TYPE_ENVELOPEDKEYPAIR, decoded);
    const auto *envelope = static_cast<const kesta_envelopedkeypair *>(decoded);

    Keypair decrypting, imported;
    // With a signature certificate, its key pair is the only decrypting pair tried, and a missing
    // pair gives kNoSignKeypair.
    if (signCert) {
        int32_t rc = find_cert_keypair(device, signCert, &decrypting);
        if (rc == KESTA_PKI_E_NOT_FOUND) return kNoSignKeypair;
        if (rc != KESTA_PKI_OK) return rc;
        imported = import_delivery(kind, decrypting.get(), envelope, encCert, data, dataLength);
    } else {
        const int32_t count = keypair_count(device);
        // Without one, each key pair on the token is tried in index order, and the loop stops at
        // the first import that succeeds.
        for (int32_t i = 0; i < count && !imported; ++i) {
            Keypair candidate(KestaPKICryptoGetKeypair(device, i));
            if (candidate) imported = import_delivery(kind, candidate.get(), envelope, encCert, data, dataLength);
        }
    }
    if (!imported) return KESTA_PKI_FAIL;

    // a key pair that cannot be completed with its certificate is taken off
    // the token again instead of being left there unusable
    int32_t rc = cert_matches_keypair(encCert, imported.get()) ? write_cert_for_keypair(imported.get(), encCert)
                                                               : kNoEncKeypair;
    // A pair that does not match the encryption certificate, or whose certificate cannot be
    // written, is deleted from the token.
    if (rc != KESTA_PKI_OK) {
        KestaPKICryptoDeleteKeypair(imported.get());
        return rc;
    }
    // The signature certificate is written last, only after the encryption pair is complete. Its
    // failure is returned but the imported pair stays.
    return signCert ? write_cert_for_keypair(decrypting.get(), signCert) : KESTA_PKI_OK;
}

}  // extern "C"
