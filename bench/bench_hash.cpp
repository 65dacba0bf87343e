// Hashes and HMAC-SHA-256: our one-shots against libcrypto on the same
// input, in one run. libcrypto's digests and its HMAC are fetched once,
// before the runs, so its side pays no provider look-up per call; our
// one-shots build and free their handle on every call. The table at the end
// gives ours / libcrypto per algorithm and size.
// Run once as is and once with OPENSSL_ia32cap=0 (libcrypto's portable code).
#include "bench_ratio.h"

#include <kesta/crypto.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace {

// One group of rows per algorithm: ours returns our method table, and peer is the name libcrypto
// fetches.
struct Algo {
    const char *name;
    const kesta_hash_method *(*ours)();
    const char *peer;  // libcrypto's name
};

const Algo kAlgos[] = {
    {"MD5", kesta_crypto_md5_function, "MD5"},          {"SHA1", kesta_crypto_sha1_function, "SHA1"},
    {"SHA224", kesta_crypto_sha224_function, "SHA224"}, {"SHA256", kesta_crypto_sha256_function, "SHA256"},
    {"SHA384", kesta_crypto_sha384_function, "SHA384"}, {"SHA512", kesta_crypto_sha512_function, "SHA512"},
    {"SM3", kesta_crypto_sm3_function, "SM3"},
};

// 16 B, 1 KiB and 1 MiB; the largest equals input()'s length, so no size reads past its end.
const int64_t kSizes[] = {16, 1024, 1 << 20};

// 1048576 gives "1 MiB", 1024 "1 KiB", 16 "16 B"; the shifts drop remainders, so 1536 would show
// as "1 KiB".
std::string size_label(int64_t n)
{
    return n >= (1 << 20) ? std::to_string(n >> 20) + " MiB" : n >= 1024 ? std::to_string(n >> 10) + " KiB"
                                                                         : std::to_string(n) + " B";
}

const std::vector<unsigned char> &input()
{
    // Built on the first call, which comes before that benchmark's timed loop; later calls return
    // the same bytes.
    static std::vector<unsigned char> data = [] {
        std::vector<unsigned char> d(size_t(1) << 20);
        for (size_t i = 0; i < d.size(); ++i) d[i] = uint8_t(i * 131 + 7);
        return d;
    }();
    return data;
}

// One 32-byte key shared by both HMAC sides, so they compute the same MAC.
const unsigned char kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

void ours_hash(benchmark::State &state, const kesta_hash_method *table, int64_t size)
{
    const auto &data = input();
    // 64 bytes is the longest digest listed, SHA-512's.
    unsigned char out[64];
    for (auto _ : state) {
        // n goes in as the room in out, so it is set again on every iteration.
        int32_t n = sizeof out;
        if (!kesta_crypto_hash(table, data.data(), int32_t(size), out, &n)) state.SkipWithError("hash failed");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}

void peer_hash(benchmark::State &state, const EVP_MD *md, int64_t size)
{
    const auto &data = input();
    unsigned char out[EVP_MAX_MD_SIZE];
    for (auto _ : state) {
        unsigned int n = 0;
        // EVP_Digest gets the prefetched md and no engine, so no name look-up happens per call.
        if (!EVP_Digest(data.data(), size_t(size), out, &n, md, nullptr)) state.SkipWithError("EVP_Digest failed");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}

void ours_hmac(benchmark::State &state, int64_t size)
{
    const auto &data = input();
    unsigned char out[64];
    for (auto _ : state) {
        int32_t n = sizeof out;
        // Ours takes the SHA-256 method and the key on every call, so keying is measured on both
        // sides.
        if (!kesta_crypto_hmac(kesta_crypto_sha256_function(), kKey, sizeof kKey, data.data(), int32_t(size),
                               out, &n))
            state.SkipWithError("hmac failed");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}

// A MAC context prepared with the digest once; each call keys it afresh.
void peer_hmac(benchmark::State &state, EVP_MAC *mac, int64_t size)
{
    const auto &data = input();
    unsigned char out[EVP_MAX_MD_SIZE];
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
    // A writable array because the OSSL_PARAM constructor takes char *; the length 0 lets it
    // measure the string itself.
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (!ctx || !EVP_MAC_CTX_set_params(ctx, params)) {
        state.SkipWithError("libcrypto refused HMAC");
    } else {
        for (auto _ : state) {
            size_t n = 0;
            // Each EVP_MAC_init with the key re-keys the same context; the digest set above stays.
            if (!EVP_MAC_init(ctx, kKey, sizeof kKey, nullptr) || !EVP_MAC_update(ctx, data.data(), size_t(size)) ||
                !EVP_MAC_final(ctx, out, &n, sizeof out))
                state.SkipWithError("HMAC failed");
            benchmark::DoNotOptimize(out);
        }
    }
    EVP_MAC_CTX_free(ctx);
    // Set even when the run was skipped.
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<EVP_MD *> mds;
    for (const Algo &a : kAlgos) {
        // A fetch that fails, for instance for an algorithm this libcrypto lacks, leaves a null:
        // only our row is registered and EVP_MD_free later gets the null.
        EVP_MD *md = EVP_MD_fetch(nullptr, a.peer, nullptr);
        mds.push_back(md);
        for (int64_t size : kSizes) {
            const std::string row = std::string(a.name) + "/" + size_label(size);
            // a.ours() is called at registration, so each benchmark receives the table itself.
            benchmark::RegisterBenchmark((row + "/ours").c_str(), ours_hash, a.ours(), size);
            if (md) benchmark::RegisterBenchmark((row + "/libcrypto").c_str(), peer_hash, md, size);
        }
    }
    // A null fetch leaves the HMAC rows with ours alone.
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    for (int64_t size : kSizes) {
        const std::string row = "HMAC-SHA256/" + size_label(size);
        benchmark::RegisterBenchmark((row + "/ours").c_str(), ours_hmac, size);
        if (mac) benchmark::RegisterBenchmark((row + "/libcrypto").c_str(), peer_hmac, mac, size);
    }
    const int result = kesta_bench::run_with_ratio_table(argc, argv);
    // Freed only after every run is over, since the registered benchmarks hold these pointers.
    EVP_MAC_free(mac);
    for (EVP_MD *md : mds) EVP_MD_free(md);
    return result;
}
