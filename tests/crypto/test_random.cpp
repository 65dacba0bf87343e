// The random generator, made deterministic through its seed seam and
// followed step by step by a model built on libcrypto (SHA-256, AES-256-CTR)
// and the openssl tool. All tests share the one process-wide generator, so
// every draw goes through the model. This program runs its own copy of the
// generator, built with the seam; the library's copy has none.
#include "support/peer.h"

#include <kesta/crypto.h>

#include "primitives/random_seam.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace kesta_test;

namespace {

// The seam: deterministic seed blocks, each remembered for the model.
struct SeedLog {
    std::mutex mutex;
    std::vector<Bytes> seeds;
    std::vector<int> with_pid;
    uint32_t x = 12345;
};
SeedLog g_log;

int fake_source(unsigned char *buffer, int32_t length, int with_pid)
{
    std::lock_guard<std::mutex> lock(g_log.mutex);
    for (int32_t i = 0; i < length; ++i) {
        g_log.x ^= g_log.x << 13;
        g_log.x ^= g_log.x >> 17;
        g_log.x ^= g_log.x << 5;
        buffer[i] = uint8_t(g_log.x);
    }
    g_log.seeds.emplace_back(buffer, buffer + length);
    g_log.with_pid.push_back(with_pid);
    return 1;
}

// Installed before main, so that the very first seeding uses it.
const bool g_installed = (kesta_crypto_prng_set_seed_source(fake_source), true);

size_t seed_count()
{
    std::lock_guard<std::mutex> lock(g_log.mutex);
    return g_log.seeds.size();
}

Bytes sha256(const Bytes &data)
{
    Bytes out(32);
    SHA256(data.data(), data.size(), out.data());
    return out;
}

Bytes aes256_ctr(const Bytes &key, const Bytes &iv, size_t n)
{
    Bytes zeros(n), out(n + 16);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key.data(), iv.data());
    EVP_EncryptUpdate(ctx, out.data(), &len, zeros.data(), int(n));
    EVP_CIPHER_CTX_free(ctx);
    out.resize(n);
    return out;
}

// What the generator should do, written from its description.
struct Model {
    Bytes key = Bytes(32, 0), counter = Bytes(16, 0);
    int requests = 0;
    int64_t total = 0;
    size_t seeds_used = 0;

    void add(uint64_t n)
    {
        for (int i = 0; i < 16 && n; ++i) {
            n += counter[i];
            counter[i] = uint8_t(n);
            n >>= 8;
        }
    }
    void reseed(const Bytes &data)
    {
        Bytes in = key;
        in.insert(in.end(), data.begin(), data.end());
        key = sha256(sha256(in));
        add(1);
        requests = 0;
        total = 0;
    }
    void generate(unsigned char *buf, size_t n)
    {
        Bytes ks = aes256_ctr(key, counter, n);
        for (size_t i = 0; i < n; ++i) buf[i] ^= ks[i];
        add((n + 15) / 16);
        total += int64_t(n);
    }
    void getrand(Bytes &buf)
    {
        const size_t chunk = 1 << 20;
        for (size_t pos = 0; pos < buf.size(); pos += chunk) {
            generate(buf.data() + pos, std::min(chunk, buf.size() - pos));
            Bytes k = key;
            generate(k.data(), 32);
            key = k;
        }
        if (++requests < 16 && total < 4096) return;
        // An automatic reseed: the next seed block the seam handed out.
        std::lock_guard<std::mutex> lock(g_log.mutex);
        EXPECT_LT(seeds_used, g_log.seeds.size()) << "no reseed happened";
        if (seeds_used >= g_log.seeds.size()) return;
        EXPECT_EQ(g_log.seeds[seeds_used].size(), 128u);
        EXPECT_EQ(g_log.with_pid[seeds_used], 0);
        reseed(g_log.seeds[seeds_used++]);
    }
};

Model g_model;
Bytes g_first_key;
std::once_flag g_model_once;

void start()
{
    ASSERT_EQ(kesta_crypto_prng_init(), 1);
    std::call_once(g_model_once, [] {
        std::lock_guard<std::mutex> lock(g_log.mutex);
        ASSERT_EQ(g_log.seeds.size(), 1u);
        EXPECT_EQ(g_log.seeds[0].size(), 256u);
        EXPECT_EQ(g_log.with_pid[0], 1);
        g_model.reseed(g_log.seeds[0]);
        g_model.seeds_used = 1;
        g_first_key = g_model.key;
    });
}

// One request of n bytes into a buffer holding `fill`, ours against the model.
void draw(size_t n, unsigned char fill = 0)
{
    start();
    Bytes ours(n, fill), expect(n, fill);
    ASSERT_EQ(kesta_crypto_prng_getrand(ours.data(), int32_t(n)), 1);
    g_model.getrand(expect);
    ASSERT_EQ(to_hex(ours), to_hex(expect)) << n << " bytes";
}

// The shipped library exports the generator's three functions and nothing
// else of it: no seam through which other code could make it deterministic.
TEST(Random, TheLibraryExportsOnlyTheThreeGeneratorFunctions)
{
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void *>(&kesta_crypto_aes_function), &info), 0);
    ASSERT_NE(info.dli_fname, nullptr);
    std::string symbols = run_ok({"nm", "-D", "--defined-only", info.dli_fname});
    std::istringstream lines(symbols);
    std::vector<std::string> generator;
    for (std::string line; std::getline(lines, line);) {
        std::string name = line.substr(line.rfind(' ') + 1);
        if (name.find("prng") != std::string::npos || name.find("seed") != std::string::npos)
            generator.push_back(name);
    }
    std::sort(generator.begin(), generator.end());
    EXPECT_EQ(generator, (std::vector<std::string>{"kesta_crypto_prng_getrand", "kesta_crypto_prng_init",
                                                   "kesta_crypto_prng_seed"}));
}

TEST(Random, NothingBeforeInitAndTheFirstUseCreatesOneGenerator)
{
    if (seed_count() != 0) GTEST_SKIP() << "the generator already exists in this process";
    unsigned char b[4] = {};
    EXPECT_EQ(kesta_crypto_prng_getrand(b, 0), 0);
    EXPECT_EQ(kesta_crypto_prng_getrand(b, 4), 0);
    EXPECT_EQ(kesta_crypto_prng_seed(b, 4), 0);
    // Many threads race for the first use: exactly one generator, one seeding.
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) threads.emplace_back([&] { ok += kesta_crypto_prng_init(); });
    for (auto &t : threads) t.join();
    EXPECT_EQ(ok.load(), 16);
    EXPECT_EQ(seed_count(), 1u);
    start();
    EXPECT_EQ(kesta_crypto_prng_getrand(b, 0), 1);
}

TEST(Random, OutputIsAes256CtrUnderTheDoubleSha256OfTheSeed)
{
    start();
    // The first key, derived with the openssl tool: SHA-256(SHA-256(32 zero
    // bytes || initial seed)).
    Bytes in(32, 0);
    {
        std::lock_guard<std::mutex> lock(g_log.mutex);
        in.insert(in.end(), g_log.seeds[0].begin(), g_log.seeds[0].end());
    }
    std::string d1 = run_ok({"openssl", "dgst", "-sha256", "-binary"}, std::string(in.begin(), in.end()));
    std::string key = run_ok({"openssl", "dgst", "-sha256", "-binary"}, d1);
    EXPECT_EQ(to_hex(Bytes(key.begin(), key.end())), to_hex(g_first_key));
    // The next request, whatever came before: `openssl enc -aes-256-ctr` over
    // zero bytes under the current key, from the current counter block (1 as a
    // little-endian number right after the first seeding).
    std::string stream = run_ok({"openssl", "enc", "-aes-256-ctr", "-K", to_hex(g_model.key), "-iv",
                                 to_hex(g_model.counter)},
                                std::string(100, '\0'));
    Bytes ours(100, 0), expect(100, 0);
    ASSERT_EQ(kesta_crypto_prng_getrand(ours.data(), 100), 1);
    EXPECT_EQ(to_hex(ours), to_hex(Bytes(stream.begin(), stream.end())));
    g_model.getrand(expect);
    EXPECT_EQ(ours, expect);
}

TEST(Random, RequestsRekeyAndTheKeystreamIsXoredIntoTheBuffer)
{
    // 17 bytes: one block and a one-byte tail, then the 32-byte rekey; the
    // next request must start from the new key and counter.
    draw(17);
    draw(17, 0xa5);
    draw(1);
    draw(32);
    draw(4064);  // with its rekey the total reaches 4,096: a reseed follows
}

TEST(Random, SixteenRequestsBringAReseed)
{
    start();
    size_t before = seed_count();
    for (int i = 0; i < 40; ++i) draw(5);
    EXPECT_GE(seed_count(), before + 2);
}

TEST(Random, ChunksOfAMebibyteRekeyOnTheWay)
{
    draw(1 << 20);
    draw((1 << 20) + 1);
}

// A forked child shares its parent's key and counter; its first request must
// reseed, or both processes hand out the same bytes.
TEST(Random, AForkedChildDrawsOtherBytesThanItsParent)
{
    start();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        unsigned char b[32] = {};
        const bool ok = kesta_crypto_prng_getrand(b, sizeof b) == 1 && write(fds[1], b, sizeof b) == 32;
        _exit(ok ? 0 : 1);
    }
    close(fds[1]);
    Bytes ours(32), expect(32), theirs(32);
    ASSERT_EQ(kesta_crypto_prng_getrand(ours.data(), 32), 1);
    g_model.getrand(expect);
    EXPECT_EQ(to_hex(ours), to_hex(expect));  // the parent goes on undisturbed
    ssize_t got = read(fds[0], theirs.data(), theirs.size());
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, 32);
    EXPECT_NE(to_hex(theirs), to_hex(ours));
}

TEST(Random, ExplicitSeedsAreMixedIntoTheKey)
{
    start();
    Bytes data = from_hex("000102030405060708090a0b0c0d0e0f");
    ASSERT_EQ(kesta_crypto_prng_seed(data.data(), int32_t(data.size())), 1);
    g_model.reseed(data);
    draw(48);
    EXPECT_EQ(kesta_crypto_prng_seed(nullptr, 4), 0);
    EXPECT_EQ(kesta_crypto_prng_seed(data.data(), 0), 0);
    draw(48);  // nothing changed by the refused calls
    unsigned char b[1];
    EXPECT_EQ(kesta_crypto_prng_getrand(nullptr, 4), 0);
    EXPECT_EQ(kesta_crypto_prng_getrand(b, -1), 0);
    draw(3);
}

}  // namespace
