// What signing and verification share: the encodings put around a digest
// (DigestInfo, the PKCS #1 v1.5 type 1 block, the coded PSS record), the
// digest lengths and provider ids of the signature numbers, the key types
// each number takes, the SM2 identity, and the running digest of a
// signature (one hash, MD5 and SHA-1 side by side for signature 21, and the
// SM2 Z value hashed first).
#pragma once

#include "devices.h"

namespace kesta::devices {

// The EMSA-PKCS1-v1_5 block 00 01 FF..FF 00 data in k bytes: 1, or 0 when
// k < length + 11.
int PadPkcs1Type1(unsigned char *block, int32_t k, int32_t length, const unsigned char *data);

// The DigestInfo of a digest for signatures 1-6 and 31; empty for another
// number or a digest of the wrong length.
std::vector<unsigned char> BuildDigestInfo(const unsigned char *digest, int32_t length, int32_t number);

// The provider signature id of a number (for 22 by its PSS record), or -1.
int32_t ProviderSignatureId(int32_t number, const void *parameter);

// The coded form of a PSS record (hash code for hash id): 1, or 0 for a
// null record, a negative salt length, an MGF1 selector outside 1-5 or a hash
// without a hash code.
int PssRecordToCoded(kesta_pki_pss_param *coded, const kesta_pki_pss_param *record);

// 1 when length is the one-shot digest length of the number (for 22 the
// length of its PSS record's hash); 0 otherwise, also for 32 and unknown numbers.
int CheckDigestLength(int32_t number, const void *parameter, int32_t length);

// 1 when a key of this type may make or check signatures of the number:
// type 1 for the RSA numbers (and 32), 1 or 33 for PSS, 2 for DSA, 4 for
// ECDSA and SM2.
bool KeyTypeFits(const kesta_pki_signalg_info &info, int32_t key_type);

// The SM2 identity of signatures 25-30 and 33: the caller's, or the default
// user id of GM/T 0009 (the digits 1 to 8 twice, 128 bits); NULL when the
// caller's cannot be hashed.
const kesta_pki_sm2_param *Sm2Identity(const void *parameter);

// The running digest of a signature: the number's hash, or MD5 and SHA-1 of
// the same data for signature 21 (their digests concatenated, MD5 first).
struct SignatureDigest {
    kesta_crypto_hash_handle *hash;
    kesta_crypto_hash_handle *second;
};
inline constexpr int32_t kMaxSignatureDigest = 64;

// Starts the hashes of a number (22 by its PSS record, hash ids up to
// SHA-512): true, or false for a number without hashes (32) or no memory.
bool BeginSignatureDigest(SignatureDigest *digest, const kesta_pki_signalg_info &info);
// 1, or 0 when a hash fails.
int32_t UpdateSignatureDigest(SignatureDigest *digest, const unsigned char *data, int32_t length);
// Writes the digest (up to kMaxSignatureDigest bytes): 1, or 0.
int32_t FinishSignatureDigest(SignatureDigest *digest, unsigned char *out, int32_t *length);
void EndSignatureDigest(SignatureDigest *digest);

}  // namespace kesta::devices
