// The SM2 user digest Z over an EC public key.
#include "sm2_z.h"

#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

namespace kesta::devices {

namespace {

constexpr int32_t kBlobHeader = 16;       // magic, key type, rest length
constexpr int32_t kPointOffset = 20;      // after the curve id: 0x04 X Y
constexpr int32_t kMaxIdentityBits = 65535;

// Curve ids 1-7 of EC key blobs name these curves.
const kesta_ecc_domainparameters *curve_of_id(uint32_t id)
{
    static const char *const kNames[] = {"secp192r1", "secp224r1", "secp256r1", "secp384r1",
                                         "secp521r1", "WAPI",      "SM2"};
    if (id < 1 || id > std::size(kNames)) return nullptr;
    return kesta_ecc_newdomainparameters(kNames[id - 1]);
}

uint32_t read_u32(const unsigned char *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

struct HashFree {
    void operator()(kesta_pki_hash *h) const { KestaPKICryptoFreeHash(h); }
};

// ENTL || ID || a || b || Gx || Gy || X || Y, or nothing for a blob that is
// not an uncompressed point of a known curve.
std::vector<unsigned char> z_input(const unsigned char *blob, int32_t blob_length,
                                   const kesta_pki_sm2_param &identity)
{
    if (!blob || blob_length <= kPointOffset) return {};
    const kesta_ecc_domainparameters *curve = curve_of_id(read_u32(blob + kBlobHeader));
    if (!curve) return {};
    int32_t c = (kesta_ecc_domainparameters_getbits(curve) + 7) / 8;
    if (blob_length != 2 * c + 21 || blob[kPointOffset] != 0x04) return {};
    size_t id_bytes = size_t(identity.user_id_bits + 7) / 8;
    std::vector<unsigned char> in(2 + id_bytes + 6 * size_t(c));
    in[0] = static_cast<unsigned char>(identity.user_id_bits >> 8);
    in[1] = static_cast<unsigned char>(identity.user_id_bits);
    if (id_bytes) std::memcpy(&in[2], identity.user_id, id_bytes);
    unsigned char *out = &in[2 + id_bytes];
    for (const kesta_biginteger *number : {curve->a, curve->b, curve->G->x, curve->G->y}) {
        if (kesta_biginteger_unsigned_tonbuf(number, out, c) != 1) return {};
        out += c;
    }
    std::memcpy(out, blob + kPointOffset + 1, 2 * size_t(c));
    return in;
}

}  // namespace

bool Sm2IdentityValid(const kesta_pki_sm2_param *identity)
{
    return identity && identity->user_id_bits >= 0 && identity->user_id_bits <= kMaxIdentityBits &&
           (identity->user_id || identity->user_id_bits == 0);
}

int32_t Sm2ZOfBlob(int32_t hash_id, const unsigned char *blob, int32_t blob_length,
                   const kesta_pki_sm2_param *identity, unsigned char **digest, int32_t *digest_length)
{
    if (!Sm2IdentityValid(identity) || !digest || !digest_length) return KESTA_PKI_E_ARGUMENT;
    std::unique_ptr<kesta_pki_hash, HashFree> hash(KestaPKICryptoGetHashHandle(hash_id));
    if (!hash) return KESTA_PKI_E_ARGUMENT;
    std::vector<unsigned char> in = z_input(blob, blob_length, *identity);
    if (in.empty()) return KESTA_PKI_FAIL;
    unsigned char *z = nullptr;
    int32_t z_length = 0;
    if (KestaPKICryptoHashUpdate(hash.get(), in.data(), int32_t(in.size())) != KESTA_PKI_OK ||
        KestaPKICryptoHashFinal(hash.get(), &z, &z_length) != KESTA_PKI_OK)
        return KESTA_PKI_FAIL;
    *digest = z;
    *digest_length = z_length;
    return KESTA_PKI_OK;
}

}  // namespace kesta::devices
