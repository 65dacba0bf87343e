// SHA-224 and SHA-256 (FIPS 180-4). Both share the context, buffering,
// padding and compression; only the initial value and the output length
// differ. The SHA extensions compress where the processor has them; the
// portable compression is the fallback.
#include <kesta/crypto.h>

#include "hash_impl.h"
#include "sha_ni.h"

namespace kesta::hash {
namespace {

struct Sigma {
    using Word = uint32_t;
    static constexpr int rounds = 64;
    static constexpr const Word *K = sha256_k;
    static KESTA_HASH_INLINE Word load(const unsigned char *p) { return load_be32(p); }
    static KESTA_HASH_INLINE Word S0(Word x) { return rotr32(x, 2) ^ rotr32(x, 13) ^ rotr32(x, 22); }
    static KESTA_HASH_INLINE Word S1(Word x) { return rotr32(x, 6) ^ rotr32(x, 11) ^ rotr32(x, 25); }
    static KESTA_HASH_INLINE Word s0(Word x) { return rotr32(x, 7) ^ rotr32(x, 18) ^ (x >> 3); }
    static KESTA_HASH_INLINE Word s1(Word x) { return rotr32(x, 17) ^ rotr32(x, 19) ^ (x >> 10); }
};

void sha256_compress(uint32_t *state, const unsigned char *data, size_t blocks)
{
#if KESTA_X86_ACCEL
    if (cpu::has_sha()) return shani::sha256_compress(state, data, blocks);
#endif
    sha2_compress<Sigma>(state, data, blocks);
}

struct Sha256Base {
    using Context = Ctx32<8>;
    using Length = Be64Length;
    static constexpr int block = 64;
    static constexpr bool big_endian = true;
    static constexpr auto compress = sha256_compress;
};

struct Sha256 : Sha256Base {
    static constexpr int digest = 32, number = 6;
    static constexpr uint32_t iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
};

// Seven of the eight words are output.
struct Sha224 : Sha256Base {
    static constexpr int digest = 28, number = 5;
    static constexpr uint32_t iv[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                                       0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};
};

}  // namespace
}  // namespace kesta::hash

KESTA_HASH_TABLE_GETTER(kesta_crypto_sha256_function, Sha256)
KESTA_HASH_TABLE_GETTER(kesta_crypto_sha224_function, Sha224)
