// The SM2 user digest Z (GM/T 0003.2): the hash of the identity's bit
// length, the identity, the curve's a, b and base point and the public point,
// which SM2 signatures and the SM2 key exchange put before their data.
#pragma once

#include "devices.h"

namespace kesta::devices {

// 1 when the identity record can be hashed: a bit length of 0 to 65535 and
// bytes present unless the length is 0.
bool Sm2IdentityValid(const kesta_pki_sm2_param *identity);

// Z of an EC "_PUBKEY_" blob (curve ids 1-7) and an identity: 1 with a new
// digest (KestaPKICryptoAllocMemory) in *digest, -1 for a bad identity,
// missing outputs or a hash id without a hash object, 0 for a blob that is
// not an EC point of a known curve or a failing hash.
int32_t Sm2ZOfBlob(int32_t hash_id, const unsigned char *blob, int32_t blob_length,
                   const kesta_pki_sm2_param *identity, unsigned char **digest, int32_t *digest_length);

}  // namespace kesta::devices
