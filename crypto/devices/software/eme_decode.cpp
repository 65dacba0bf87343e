// EME-OAEP and EME-PKCS1-v1_5 decoding (RFC 8017) of a block that a raw RSA
// decryption gave. Every check runs over the whole block whatever the bytes
// hold, and all of them end in one failure result, so the time and the
// answer tell an attacker nothing beyond "invalid" (no padding oracle).
#include "softdevice.h"

#include <cstring>
#include <vector>

namespace kesta::softdevice {

namespace {

// All ones when a == b, else 0, without a branch.
unsigned char ct_eq(unsigned a, unsigned b)
{
    unsigned x = a ^ b;
    return static_cast<unsigned char>(((x | (0u - x)) >> 31) - 1u);
}

// All ones when a >= b (both below 2^31), else 0, without a branch.
unsigned char ct_ge(uint32_t a, uint32_t b) { return static_cast<unsigned char>(((a - b) >> 31) - 1u); }

// Moves the bytes from start on to the front of b, in one masked pass per
// power of two below length, so no address depends on start.
void shift_left_ct(unsigned char *b, uint32_t length, uint32_t start)
{
    for (uint32_t step = 1; step < length; step <<= 1) {
        unsigned char mask = static_cast<unsigned char>(ct_eq(start & step, 0) ^ 0xFF);
        for (uint32_t i = 0; i + step < length; ++i)
            b[i] = static_cast<unsigned char>((b[i + step] & mask) | (b[i] & ~mask));
    }
}

// All ones when good is 0xFF, else 0.
uint32_t word_mask(unsigned char good) { return uint32_t(0) - uint32_t(good & 1); }

// The one answer of a decoder: the length when good is 0xFF, else -1, chosen by mask.
int32_t answer(unsigned char good, uint32_t length)
{
    return int32_t(length & word_mask(good)) | int32_t(~word_mask(good));
}

}  // namespace

int32_t OaepDecode(const unsigned char *em, const kesta_pki_oaep_param *oaep, int32_t k, unsigned char *out)
{
    if (!em || !oaep || !out) return -1;
    if (oaep->hash < KESTA_PKI_HASH_MD5 || oaep->hash > KESTA_PKI_HASH_SHA512 || oaep->mgf1 < 1 || oaep->mgf1 > 5)
        return -1;
    if (!oaep->label && oaep->label_length != 0) return -1;
    const kesta_hash_method *hash = kesta_crypto_hash_method_byid(oaep->hash);
    const kesta_hash_method *mgf = kesta_crypto_mgf1_method(oaep->mgf1);
    unsigned char lhash[64];
    int32_t h_len = sizeof lhash;
    if (!hash || !mgf || kesta_crypto_hash(hash, oaep->label, oaep->label_length, lhash, &h_len) != 1) return -1;
    if (k < 2 * h_len + 2) return -1;
    const int32_t db_len = k - h_len - 1;
    std::vector<unsigned char> seed(static_cast<size_t>(h_len)), db(static_cast<size_t>(db_len));
    if (kesta_crypto_mgf1(mgf, em + 1 + h_len, db_len, seed.data(), h_len) != 1) return -1;
    for (int32_t i = 0; i < h_len; ++i) seed[size_t(i)] ^= em[1 + i];
    if (kesta_crypto_mgf1(mgf, seed.data(), h_len, db.data(), db_len) != 1) return -1;
    for (int32_t i = 0; i < db_len; ++i) db[size_t(i)] ^= em[1 + h_len + i];

    unsigned char good = ct_eq(em[0], 0);
    for (int32_t i = 0; i < h_len; ++i) good &= ct_eq(db[size_t(i)], lhash[i]);
    // The first byte after lHash that is not zero must be 0x01.
    unsigned char looking = 0xFF, invalid = 0;
    uint32_t one_index = 0;
    for (int32_t i = h_len; i < db_len; ++i) {
        unsigned char is_one = ct_eq(db[size_t(i)], 1), is_zero = ct_eq(db[size_t(i)], 0);
        uint32_t take = uint32_t(0) - uint32_t(looking & is_one & 1);
        one_index = (one_index & ~take) | (uint32_t(i) & take);
        invalid |= looking & static_cast<unsigned char>(~is_zero & ~is_one);
        looking &= static_cast<unsigned char>(~is_one);
    }
    good &= static_cast<unsigned char>(~looking & ~invalid);
    // The message goes to the front of DB and from there to out whatever
    // the checks said; a bad block leaves zeros.
    const uint32_t start = (one_index + 1) & word_mask(good);
    shift_left_ct(db.data(), uint32_t(db_len), start);
    for (int32_t i = 0; i < db_len; ++i) out[i] = static_cast<unsigned char>(db[size_t(i)] & word_mask(good));
    std::memset(db.data(), 0, db.size());
    std::memset(seed.data(), 0, seed.size());
    return answer(good, uint32_t(db_len) - start);
}

int32_t Pkcs1Type2Decode(unsigned char *block, int32_t k)
{
    if (!block || k < 11) return -1;
    unsigned char good = static_cast<unsigned char>(ct_eq(block[0], 0) & ct_eq(block[1], 2));
    // The first zero after 00 02 ends the filler, which must have 8 bytes or more.
    unsigned char looking = 0xFF;
    uint32_t zero_index = 0;
    for (int32_t i = 2; i < k; ++i) {
        unsigned char is_zero = ct_eq(block[i], 0);
        uint32_t take = uint32_t(0) - uint32_t(looking & is_zero & 1);
        zero_index = (zero_index & ~take) | (uint32_t(i) & take);
        looking &= static_cast<unsigned char>(~is_zero);
    }
    good &= static_cast<unsigned char>(~looking & ct_ge(zero_index, 2 + 8));
    // The message goes to the start of the block whatever the checks said.
    const uint32_t start = (zero_index + 1) & word_mask(good);
    shift_left_ct(block, uint32_t(k), start);
    return answer(good, uint32_t(k) - start);
}

}  // namespace kesta::softdevice
