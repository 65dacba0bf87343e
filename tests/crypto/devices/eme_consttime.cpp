// Secret-independence of the PKCS #1 v1.5 decoding of decrypted blocks,
// checked by valgrind's memcheck: the block is marked undefined, so a branch
// or a memory address that depends on its bytes (where the separator is,
// whether the padding is right) is reported as a use of an uninitialised
// value and the run fails. Valid and invalid blocks of every kind go through
// the decoder. A control run of a decoder that stops at the separator must
// be reported, which shows the check sees such uses.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "crypto/devices/software/softdevice.h"

// The OAEP decoder in the same file needs the hash layer; it is not run here.
extern "C" {
const kesta_hash_method *kesta_crypto_hash_method_byid(int32_t) { return nullptr; }
const kesta_hash_method *kesta_crypto_mgf1_method(int32_t) { return nullptr; }
int kesta_crypto_hash(const kesta_hash_method *, const unsigned char *, int32_t, unsigned char *, int32_t *) { return 0; }
int kesta_crypto_mgf1(const kesta_hash_method *, const unsigned char *, int32_t, unsigned char *, int32_t) { return 0; }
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
    unsigned control = errors_of(leaky_decode, blocks[1]);
    std::printf("secret-dependent uses: decoder %u, control %u\n", leaks, control);
    return leaks == 0 && control > 0 ? 0 : 1;
}
