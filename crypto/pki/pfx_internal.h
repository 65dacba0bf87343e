/* What PFX reading and writing share: the object identifiers, the password
 * encodings of the PKCS #12 key derivation, the password-based ciphers of
 * bags and encrypted contents, and the MAC over the authenticated safe. */
#ifndef KESTA_PKI_PFX_INTERNAL_H
#define KESTA_PKI_PFX_INTERNAL_H

#include <kesta/cert.h>
#include <kesta/device.h>

#include <memory>

#include "primitives/asn1_value.h"

namespace kesta::pfx {

using kesta::crypto::Asn1Value;

inline constexpr char kIdData[] = "1.2.840.113549.1.7.1";
inline constexpr char kIdEncryptedData[] = "1.2.840.113549.1.7.6";
inline constexpr char kIdEnvelopedData[] = "1.2.840.113549.1.7.3";
inline constexpr char kKeyBag[] = "1.2.840.113549.1.12.10.1.1";
inline constexpr char kShroudedKeyBag[] = "1.2.840.113549.1.12.10.1.2";
inline constexpr char kCertBag[] = "1.2.840.113549.1.12.10.1.3";
inline constexpr char kSafeContentsBag[] = "1.2.840.113549.1.12.10.1.6";
inline constexpr char kX509Certificate[] = "1.2.840.113549.1.9.22.1";
inline constexpr char kLocalKeyId[] = "1.2.840.113549.1.9.21";
inline constexpr char kFriendlyName[] = "1.2.840.113549.1.9.20";
inline constexpr char kRsaEncryption[] = "1.2.840.113549.1.1.1";
inline constexpr char kIdDsa[] = "1.2.840.10040.4.1";
inline constexpr char kIdEcPublicKey[] = "1.2.840.10045.2.1";
inline constexpr char kIdEcDh[] = "1.3.132.1.12";
inline constexpr char kIdEcMqv[] = "1.3.132.1.13";
inline constexpr char kSha1[] = "1.3.14.3.2.26";
inline constexpr char kPbeSha3Des[] = "1.2.840.113549.1.12.1.3";
inline constexpr char kPbeSha40Rc2[] = "1.2.840.113549.1.12.1.6";

/* Secret bytes in kesta_malloc memory, wiped when released. */
struct BlobRelease {
    void operator()(kesta_data_blob *blob) const { kesta_data_blob_free(blob); }
};
using Secret = std::unique_ptr<kesta_data_blob, BlobRelease>;

/* The dotted text of an OID (borrowed), "" for none. */
const char *oid_of(const kesta_asn1_oid *oid);
/* The dotted algorithm of an identifier, "" for none. */
const char *algorithm_of(const kesta_x509algoid *id);
/* A copy of an OCTET STRING's octets, or NULL. */
Secret octets(kesta_asn1_octetstring *value);

/* The password as the key derivations take it: Unicode for the PKCS #12
 * derivation (NULL: no password at all) and its UTF-8 bytes for PBKDF2. */
struct Password {
    const kesta_ustring *unicode = nullptr;
    const unsigned char *utf8 = nullptr;
    int32_t utf8_length = 0;
};

/* The most iterations a MAC or password-based cipher of a file may ask for.
 * Tools write 2,048 to 600,000; a count near 2^31 would keep one import busy
 * for tens of minutes, so a file asking more is refused as damaged. */
inline constexpr int32_t kMaxIterations = 1000000;

/* The password encodings of the PKCS #12 derivation, in the order a MAC is
 * tried: zero-terminated UTF-16 with the code units checked, the same cut to
 * 32 units without the terminator, then without the check. */
inline constexpr int32_t kPasswordModes[] = {0, KESTA_PKCS12_KDF_TRUNCATE_32, KESTA_PKCS12_KDF_ALLOW_SURROGATES};

/* PKCS #12 derivation with SHA-1 (purpose KESTA_PKCS12_KDF_*). */
bool derive(const Password &password, int32_t mode, int32_t purpose, const unsigned char *salt, int32_t salt_length,
            int32_t iterations, unsigned char *out, int32_t length);

/* The PKCS #12 MAC of data with the digest algorithm's hash (its dotted OID)
 * into out, whose capacity *out_length gives and which then holds the digest
 * length; false for another algorithm or a failure. */
bool mac(const char *digest_oid, const Password &password, int32_t mode, const unsigned char *salt,
         int32_t salt_length, int32_t iterations, const unsigned char *data, int32_t length, unsigned char *out,
         int32_t *out_length);

/* Encrypts with one of the PKCS #12 password-based ciphers (pbe_oid), PKCS #5
 * padding; NULL on failure. */
Secret pbe_encrypt(const char *pbe_oid, const Password &password, const unsigned char *salt, int32_t salt_length,
                   int32_t iterations, const unsigned char *data, int32_t length);
/* Decrypts with the password-based cipher an identifier names: the PKCS #12
 * ciphers with the password mode, and PBES2 (PBKDF2 with HMAC, AES or triple
 * DES in CBC mode) with the UTF-8 password. NULL for another algorithm or a
 * failure (bad parameters, padding). */
Secret pbe_decrypt(kesta_x509algoid *algorithm, const Password &password, int32_t mode, const unsigned char *data,
                   int32_t length);

/* Takes the key pair that a PFX import put into the software device (the
 * key record of its "KESTACryptoDevice" attribute) out of the device and
 * releases it. */
void release_key(kesta_privkey_attr *attr);

}  // namespace kesta::pfx

#endif
