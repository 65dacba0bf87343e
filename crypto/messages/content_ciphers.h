// The algorithms of enveloped messages: the content-encryption algorithms
// (the numbers the message interface takes, their object identifiers, the
// device layer's cipher ids and the key and IV sizes), the RC2 "version"
// coding of the effective key bits (RFC 2268 section 6), and the object
// identifiers of the message and of key transport.
#pragma once

#include <cstdint>

namespace kesta::msg {

inline constexpr char kEnvelopedDataOid[] = "1.2.840.113549.1.7.3";
inline constexpr char kRsaOid[] = "1.2.840.113549.1.1.1";
inline constexpr char kRsaOaepOid[] = "1.2.840.113549.1.1.7";
inline constexpr char kSm2EncryptionOid[] = "1.2.156.10197.1.301.3";

struct ContentCipher {
    int32_t number;      // 1-9, the number of KestaPKIMsgEnvelopedDataSetEncAlgorithm
    const char *oid;     // dotted text
    int32_t cipher_id;   // KESTA_PKI_CIPHER_*
    int32_t key_length;  // bytes; a decoded message must carry a key of this length (RC2: any)
    int32_t iv_length;   // bytes
    bool rc2;            // parameters are RC2-CBC-Parameter, not an OCTET STRING IV
};

// The row of a number or of a dotted OID, or nullptr.
const ContentCipher *content_cipher_by_number(int32_t number);
const ContentCipher *content_cipher_by_oid(const char *oid);

// RFC 2268 section 6: the version that encodes an effective key bit count
// (counts above 255 are written as they are), and the count a version
// stands for (versions above 255 are the count itself); -1 for a negative
// argument.
int32_t rc2_version_of_bits(int32_t bits);
int32_t rc2_bits_of_version(int32_t version);

// The effective key bits RC2 parameters without a version stand for.
inline constexpr int32_t kRc2DefaultBits = 32;

} // namespace kesta::msg
