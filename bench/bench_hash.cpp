// Hashes and HMAC-SHA-256: our one-shots against libcrypto's EVP one-shots
// on the same input, in one run. At the end a table gives, per algorithm and
// size, our throughput as a multiple of libcrypto's (above 1: we are faster).
// Run once as is and once with OPENSSL_ia32cap=0 (libcrypto's portable code);
// on a busy machine add --benchmark_repetitions=5: the table then uses medians.
#include <kesta/crypto.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

struct Algo {
    const char *name;
    const kesta_hash_method *(*ours)();
    const EVP_MD *(*peer)();
};

const Algo kAlgos[] = {
    {"MD5", kesta_crypto_md5_function, EVP_md5},          {"SHA1", kesta_crypto_sha1_function, EVP_sha1},
    {"SHA224", kesta_crypto_sha224_function, EVP_sha224}, {"SHA256", kesta_crypto_sha256_function, EVP_sha256},
    {"SHA384", kesta_crypto_sha384_function, EVP_sha384}, {"SHA512", kesta_crypto_sha512_function, EVP_sha512},
    {"SM3", kesta_crypto_sm3_function, EVP_sm3},
};

const int64_t kSizes[] = {16, 1024, 1 << 20};

const std::vector<unsigned char> &input()
{
    static std::vector<unsigned char> data = [] {
        std::vector<unsigned char> d(size_t(1) << 20);
        for (size_t i = 0; i < d.size(); ++i) d[i] = uint8_t(i * 131 + 7);
        return d;
    }();
    return data;
}

const unsigned char kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

void finish(benchmark::State &state)
{
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void ours_hash(benchmark::State &state, const Algo *a)
{
    const auto &data = input();
    unsigned char out[64];
    for (auto _ : state) {
        int32_t n = sizeof out;
        if (!kesta_crypto_hash(a->ours(), data.data(), int32_t(state.range(0)), out, &n))
            state.SkipWithError("hash failed");
        benchmark::DoNotOptimize(out);
    }
    finish(state);
}

void peer_hash(benchmark::State &state, const Algo *a)
{
    const auto &data = input();
    unsigned char out[EVP_MAX_MD_SIZE];
    for (auto _ : state) {
        unsigned int n = 0;
        if (!EVP_Digest(data.data(), size_t(state.range(0)), out, &n, a->peer(), nullptr))
            state.SkipWithError("EVP_Digest failed");
        benchmark::DoNotOptimize(out);
    }
    finish(state);
}

void ours_hmac(benchmark::State &state)
{
    const auto &data = input();
    unsigned char out[64];
    for (auto _ : state) {
        int32_t n = sizeof out;
        if (!kesta_crypto_hmac(kesta_crypto_sha256_function(), kKey, sizeof kKey, data.data(),
                               int32_t(state.range(0)), out, &n))
            state.SkipWithError("hmac failed");
        benchmark::DoNotOptimize(out);
    }
    finish(state);
}

void peer_hmac(benchmark::State &state)
{
    const auto &data = input();
    unsigned char out[EVP_MAX_MD_SIZE];
    for (auto _ : state) {
        unsigned int n = 0;
        if (!HMAC(EVP_sha256(), kKey, sizeof kKey, data.data(), size_t(state.range(0)), out, &n))
            state.SkipWithError("HMAC failed");
        benchmark::DoNotOptimize(out);
    }
    finish(state);
}

// Benchmark names are "<algorithm>/<ours|libcrypto>/<size>".
void register_all()
{
    for (const Algo &a : kAlgos) {
        for (int64_t size : kSizes) {
            benchmark::RegisterBenchmark((std::string(a.name) + "/ours").c_str(), ours_hash, &a)->Arg(size);
            benchmark::RegisterBenchmark((std::string(a.name) + "/libcrypto").c_str(), peer_hash, &a)->Arg(size);
        }
    }
    for (int64_t size : kSizes) {
        benchmark::RegisterBenchmark("HMAC-SHA256/ours", ours_hmac)->Arg(size);
        benchmark::RegisterBenchmark("HMAC-SHA256/libcrypto", peer_hmac)->Arg(size);
    }
}

// Prints the usual console lines and keeps the times for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    using ConsoleReporter::ConsoleReporter;

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            // With repetitions only the median counts; otherwise the single run.
            bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.error_occurred || (r.run_type != Run::RT_Iteration && !median)) continue;
            if (r.run_type == Run::RT_Iteration && r.repetitions > 1) continue;
            std::string name = r.run_name.str();  // algo/side/size
            size_t a = name.find('/'), b = name.find('/', a + 1);
            if (a == std::string::npos || b == std::string::npos) continue;
            Cell &cell = cells_[name.substr(0, a)][std::stol(name.substr(b + 1))];
            (name.compare(a + 1, b - a - 1, "ours") == 0 ? cell.ours : cell.peer) = r.GetAdjustedRealTime();
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const char *caps = std::getenv("OPENSSL_ia32cap");
        std::ostream &out = GetOutputStream();
        out << "\nThroughput ratio ours / libcrypto (OPENSSL_ia32cap=" << (caps ? caps : "unset")
            << "); above 1 means ours is faster\n";
        print(out, "%-12s %10s %10s %10s\n", "algorithm", "16 B", "1 KiB", "1 MiB");
        for (const Algo &a : kAlgos) print_row(out, a.name);
        print_row(out, "HMAC-SHA256");
        out.flush();
    }

private:
    struct Cell {
        double ours = 0, peer = 0;
    };
    template <class... T> static void print(std::ostream &out, const char *format, T... values)
    {
        char line[128];
        std::snprintf(line, sizeof line, format, values...);
        out << line;
    }
    void print_row(std::ostream &out, const std::string &algo)
    {
        print(out, "%-12s", algo.c_str());
        for (int64_t size : kSizes) {
            const Cell &c = cells_[algo][long(size)];
            if (c.ours > 0 && c.peer > 0)
                print(out, " %10.2f", c.peer / c.ours);
            else
                print(out, " %10s", "-");
        }
        out << "\n";
    }
    std::map<std::string, std::map<long, Cell>> cells_;
};

}  // namespace

int main(int argc, char **argv)
{
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Colour only on a terminal, as the library's own console reporter does.
    RatioReporter reporter(isatty(fileno(stdout)) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                  : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
