// Our ciphers and libcrypto's (EVP) side by side: every cipher in ECB and CBC
// (RC4 as the stream it is), encryption of 16 bytes, 1 KiB and 1 MiB per
// call through a prepared context. After the runs a table gives
// ours / libcrypto for each pair (above 1: ours is faster).
//
// Run as it is and with OPENSSL_ia32cap=0 for libcrypto's portable code.
#include <kesta/crypto.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

struct Cipher {
    const char *label;
    const kesta_cipher_method *(*table)();
    int key_length;
    const char *evp_ecb, *evp_cbc;  // evp_cbc null for a stream cipher
};

const Cipher kCiphers[] = {
    {"AES-128", kesta_crypto_aes_function, 16, "AES-128-ECB", "AES-128-CBC"},
    {"AES-192", kesta_crypto_aes_function, 24, "AES-192-ECB", "AES-192-CBC"},
    {"AES-256", kesta_crypto_aes_function, 32, "AES-256-ECB", "AES-256-CBC"},
    {"DES", kesta_crypto_des_function, 8, "DES-ECB", "DES-CBC"},
    {"3DES", kesta_crypto_3des_function, 24, "DES-EDE3-ECB", "DES-EDE3-CBC"},
    {"RC2-128", kesta_crypto_rc2_function, 16, "RC2-ECB", "RC2-CBC"},
    {"SM4", kesta_crypto_sms4_function, 16, "SM4-ECB", "SM4-CBC"},
    {"RC4", kesta_crypto_arc4_function, 16, "RC4", nullptr},
};

const int kSizes[] = {16, 1024, 1 << 20};

std::vector<unsigned char> bytes(size_t n, unsigned char seed)
{
    std::vector<unsigned char> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = (unsigned char)(seed + i * 31);
    return b;
}

void run_ours(benchmark::State &state, const Cipher &c, bool cbc, int size)
{
    auto key = bytes(size_t(c.key_length), 1), iv = bytes(32, 2), in = bytes(size_t(size), 3);
    std::vector<unsigned char> out(size_t(size) + 64);
    const kesta_cipher_method *m = c.table();
    kesta_cipher_ctx *ctx = kesta_crypto_newcontext(m, key.data(), c.key_length,
                                                    cbc ? KESTA_CIPHER_MODE_CBC : KESTA_CIPHER_MODE_ECB,
                                                    KESTA_CIPHER_PAD_NONE, 1);
    if (cbc) kesta_crypto_setparam(ctx, KESTA_CIPHER_PARAM_IV, iv.data());
    for (auto _ : state) {
        int32_t n = int32_t(out.size());
        if (!kesta_crypto_update(ctx, in.data(), size, out.data(), &n)) state.SkipWithError("update");
        benchmark::DoNotOptimize(out.data());
    }
    kesta_crypto_freecontext(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}

void run_libcrypto(benchmark::State &state, const Cipher &c, bool cbc, int size)
{
    auto key = bytes(size_t(c.key_length), 1), iv = bytes(32, 2), in = bytes(size_t(size), 3);
    std::vector<unsigned char> out(size_t(size) + 64);
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, cbc ? c.evp_cbc : c.evp_ecb, nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!cipher || !EVP_EncryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr) ||
        !EVP_CIPHER_CTX_set_key_length(ctx, c.key_length) ||
        !EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), iv.data())) {
        state.SkipWithError("libcrypto refused the cipher");
    } else {
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        for (auto _ : state) {
            int n = 0;
            EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), size);
            benchmark::DoNotOptimize(out.data());
        }
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}

// Keeps bytes per second of every run for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end() && !r.error_occurred) speed[r.benchmark_name()] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> speed;
};

std::string name(const Cipher &c, const char *mode, int size, const char *who)
{
    return std::string(c.label) + "/" + mode + "/" + std::to_string(size) + "/" + who;
}

}  // namespace

int main(int argc, char **argv)
{
    OSSL_PROVIDER *base = OSSL_PROVIDER_load(nullptr, "default");
    OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");  // DES, RC2, RC4
    for (const Cipher &c : kCiphers)
        for (bool cbc : {false, true}) {
            if (cbc && !c.evp_cbc) continue;
            const char *mode = !c.evp_cbc ? "stream" : cbc ? "CBC" : "ECB";
            for (int size : kSizes) {
                benchmark::RegisterBenchmark(name(c, mode, size, "ours").c_str(),
                                             [&c, cbc, size](benchmark::State &s) { run_ours(s, c, cbc, size); });
                benchmark::RegisterBenchmark(name(c, mode, size, "libcrypto").c_str(),
                                             [&c, cbc, size](benchmark::State &s) { run_libcrypto(s, c, cbc, size); });
            }
        }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const char *cap = std::getenv("OPENSSL_ia32cap");
    std::printf("\nours / libcrypto (OPENSSL_ia32cap=%s), bytes per second; above 1: ours is faster\n",
                cap ? cap : "unset");
    std::printf("%-10s %-7s %10s %10s %10s\n", "cipher", "mode", "16 B", "1 KiB", "1 MiB");
    for (const Cipher &c : kCiphers)
        for (bool cbc : {false, true}) {
            if (cbc && !c.evp_cbc) continue;
            const char *mode = !c.evp_cbc ? "stream" : cbc ? "CBC" : "ECB";
            std::printf("%-10s %-7s", c.label, mode);
            for (int size : kSizes) {
                double ours = reporter.speed[name(c, mode, size, "ours")];
                double theirs = reporter.speed[name(c, mode, size, "libcrypto")];
                if (ours > 0 && theirs > 0)
                    std::printf(" %10.2f", ours / theirs);
                else
                    std::printf(" %10s", "-");
            }
            std::printf("\n");
        }
    benchmark::Shutdown();
    OSSL_PROVIDER_unload(legacy);
    OSSL_PROVIDER_unload(base);
    return 0;
}
