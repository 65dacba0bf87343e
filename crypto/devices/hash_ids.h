// The two lookups from a hash id (0x1000 MD5 ... 0x7000 SM3) that the device
// layer, the software device and the certificate layer share.
#pragma once

#include <kesta/crypto.h>

namespace kesta::devices {

// The software hash method of a hash id, or NULL for any other value.
inline const kesta_hash_method *HashMethodFromId(int32_t hash_id)
{
    return kesta_crypto_hash_method_byid(hash_id);
}

// The digest length of a hash id, or -1.
inline int32_t HashLengthFromId(int32_t hash_id)
{
    const kesta_hash_method *method = HashMethodFromId(hash_id);
    return method ? method->digest_length : -1;
}

}  // namespace kesta::devices
