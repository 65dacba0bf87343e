// Secret-independence of the PKCS #1 v1.5 and OAEP decoding of decrypted
// blocks, checked by valgrind's memcheck: the block is marked undefined, so a
// branch or a memory address that depends on its bytes (where the separator
// is, whether the padding is right) is reported as a use of an uninitialised
// value and the run fails. Valid and invalid blocks of every kind go through
// the decoders. A control run of a decoder that stops at the separator must
// be reported, which shows the check sees such uses.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "crypto/devices/software/softdevice.h"

// The OAEP decoder calls the hash layer, which this program does not link:
// a stand-in "hash" and "MGF1" with no branch or address that depends on
// their input (what matters here is the decoder's own code).
namespace {
const char stand_in = 0;
constexpr int32_t kHashLength = 20;
}  // namespace

extern "C" {
const kesta_hash_method *kesta_crypto_hash_method_byid(int32_t)
{
    return reinterpret_cast<const kesta_hash_method *>(&stand_in);
}
const kesta_hash_method *kesta_crypto_mgf1_method(int32_t) { return kesta_crypto_hash_method_byid(0); }
int kesta_crypto_hash(const kesta_hash_method *, const unsigned char *data, int32_t length, unsigned char *out,
                      int32_t *out_length)
{
    for (int32_t i = 0; i < kHashLength; ++i)
        out[i] = static_cast<unsigned char>(i * 37 + length) ^ (length ? data[i % length] : 0);
    *out_length = kHashLength;
    return 1;
}
int kesta_crypto_mgf1(const kesta_hash_method *, const unsigned char *seed, int32_t seed_length, unsigned char *out,
                      int32_t out_length)
{
    for (int32_t i = 0; i < out_length; ++i)
        out[i] = static_cast<unsigned char>((i * 131 + 17) ^ seed[i % seed_length] ^ seed[(i * 7) % seed_length]);
    return 1;
}
}

namespace {

constexpr int32_t kBlock = 256;

std::vector<unsigned char> block(unsigned char first, unsigned char second, int32_t separator)
{
    std::vector<unsigned char> b(kBlock);
    for (int32_t i = 0; i < kBlock; ++i) b[size_t(i)] = static_cast<unsigned char>(0x11 + i % 200);
    b[0] = first;
    b[1] = second;
    if (separator > 0) b[size_t(separator)] = 0;
    return b;
}

const unsigned char kLabel[] = {'L'};
const kesta_pki_oaep_param kOaep{KESTA_PKI_HASH_SHA1, 1, kLabel, 1};

// An OAEP block of the stand-in functions around DB = lHash || zeros || 01 || message,
// with change() applied to DB first.
template <class Change>
std::vector<unsigned char> oaep_block(int32_t message_length, Change change)
{
    const int32_t db_length = kBlock - kHashLength - 1;
    std::vector<unsigned char> db(size_t(db_length), 0), seed(kHashLength), mask(static_cast<size_t>(db_length));
    int32_t ignored = 0;
    kesta_crypto_hash(nullptr, kLabel, 1, db.data(), &ignored);
    db[size_t(db_length - message_length - 1)] = 0x01;
    for (int32_t i = 0; i < message_length; ++i) db[size_t(db_length - message_length + i)] = static_cast<unsigned char>(0x40 + i);
    change(db);
    for (int32_t i = 0; i < kHashLength; ++i) seed[size_t(i)] = static_cast<unsigned char>(0xA5 ^ (i * 11));
    kesta_crypto_mgf1(nullptr, seed.data(), kHashLength, mask.data(), db_length);
    for (int32_t i = 0; i < db_length; ++i) db[size_t(i)] ^= mask[size_t(i)];
    kesta_crypto_mgf1(nullptr, db.data(), db_length, mask.data(), kHashLength);
    std::vector<unsigned char> em(1, 0x00);
    for (int32_t i = 0; i < kHashLength; ++i) em.push_back(seed[size_t(i)] ^ mask[size_t(i)]);
    em.insert(em.end(), db.begin(), db.end());
    return em;
}

int32_t oaep_decode(unsigned char *b, int32_t k)
{
    std::vector<unsigned char> out(static_cast<size_t>(k));
    return kesta::softdevice::OaepDecode(b, &kOaep, k, out.data());
}

// A decoder that exits at the first fault and the separator: memcheck must see it.
int32_t leaky_decode(unsigned char *b, int32_t k)
{
    if (b[0] != 0 || b[1] != 2) return -1;
    for (int32_t i = 2; i < k; ++i)
        if (b[i] == 0) return i < 10 ? -1 : k - i - 1;
    return -1;
}

template <class Decode>
unsigned errors_of(Decode decode, std::vector<unsigned char> b)
{
    const unsigned before = VALGRIND_COUNT_ERRORS;
    VALGRIND_MAKE_MEM_UNDEFINED(b.data(), b.size());
    int32_t length = decode(b.data(), kBlock);
    VALGRIND_MAKE_MEM_DEFINED(&length, sizeof length);
    VALGRIND_MAKE_MEM_DEFINED(b.data(), b.size());
    return VALGRIND_COUNT_ERRORS - before;
}

}  // namespace

int main()
{
    if (!RUNNING_ON_VALGRIND) {
        std::fprintf(stderr, "run this under valgrind\n");
        return 1;
    }
    const std::vector<std::vector<unsigned char>> blocks = {
        block(0, 2, 10),          // eight filler bytes, the longest message
        block(0, 2, 200),         // a short message
        block(0, 2, kBlock - 1),  // an empty message
        block(0, 2, 9),           // seven filler bytes
        block(0, 2, 2),           // no filler
        block(0, 2, 0),           // no separator
        block(0, 1, 100),         // type 1
        block(1, 2, 100),         // first byte not zero
    };
    unsigned leaks = 0;
    for (const auto &b : blocks) leaks += errors_of(kesta::softdevice::Pkcs1Type2Decode, b);
    auto same = [](std::vector<unsigned char> &) {};
    const std::vector<std::vector<unsigned char>> oaep_blocks = {
        oaep_block(40, same),
        oaep_block(0, same),
        oaep_block(kBlock - 2 * kHashLength - 2, same),                        // the longest message
        oaep_block(40, [](std::vector<unsigned char> &db) { db[3] ^= 1; }),   // another label
        oaep_block(40, [](std::vector<unsigned char> &db) { db[60] = 5; }),   // garbage before 01
        oaep_block(40, [](std::vector<unsigned char> &db) { db[db.size() - 41] = 0; }),  // no 01
    };
    int32_t answers[6] = {};
    for (size_t i = 0; i < oaep_blocks.size(); ++i) {
        leaks += errors_of(oaep_decode, oaep_blocks[i]);
        std::vector<unsigned char> b = oaep_blocks[i];
        answers[i] = oaep_decode(b.data(), kBlock);
    }
    std::vector<unsigned char> not_zero = oaep_blocks[0];
    not_zero[0] = 1;
    leaks += errors_of(oaep_decode, not_zero);
    // The stand-ins are consistent: the decoder takes the good blocks and refuses the bad ones.
    if (answers[0] != 40 || answers[1] != 0 || answers[2] != kBlock - 2 * kHashLength - 2 || answers[3] != -1 ||
        answers[4] != -1 || answers[5] != -1) {
        std::fprintf(stderr, "OAEP answers %d %d %d %d %d %d\n", answers[0], answers[1], answers[2], answers[3],
                     answers[4], answers[5]);
        return 1;
    }
    unsigned control = errors_of(leaky_decode, blocks[1]);
    std::printf("secret-dependent uses: decoder %u, control %u\n", leaks, control);
    return leaks == 0 && control > 0 ? 0 : 1;
}
