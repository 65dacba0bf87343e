// Opening the store view "ca" over a trust environment of 1,000 and 4,000
// CA certificates (each one once, so the view lists them all), beside the
// peer's same work: libcrypto decoding the same certificates and adding
// them to an X509_STORE, which also refuses a certificate it holds already.
// The growth from 1,000 to 4,000 of each side is printed below the table
// (about 4 for work that grows linearly).
//
//   build/release/bench/bench_store_views
#include <benchmark/benchmark.h>

#include <kesta/cert.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_made_certs.h"
#include "bench_ratio.h"

namespace {

using Der = std::vector<unsigned char>;

const std::vector<Der> &certificates(int count) { return kesta_bench::made_certificates("View CA", count); }

// The trust environment in memory with the first count certificates as CAs.
void load_environment(int count)
{
    static int loaded = -1;
    if (loaded == count) return;
    const std::vector<Der> &ders = certificates(count);
    KestaPKIEnvLoad(nullptr, 0);
    for (int i = 0; i < count; ++i) {
        KESTA_PKI_CERT *c = kesta_cert_new(ders[size_t(i)].data(), int32_t(ders[size_t(i)].size()), nullptr);
        if (!c || KestaPKIEnvAddCACert(("View CA " + std::to_string(i)).c_str(), c) != 1) std::abort();
        kesta_cert_free(c);
    }
    loaded = count;
}

void BM_OpenCa_ours(benchmark::State &state, int count)
{
    load_environment(count);
    for (auto _ : state) {
        KESTA_PKI_CERT_STORE *store = kesta_cert_store_open(KESTA_CERT_STORE_USER, "ca");
        if (kesta_cert_store_getcertcount(store) != count) state.SkipWithError("the view does not list every CA");
        kesta_cert_store_close(store);
    }
}

void BM_OpenCa_peer(benchmark::State &state, int count)
{
    const std::vector<Der> &ders = certificates(count);
    for (auto _ : state) {
        X509_STORE *store = X509_STORE_new();
        for (int i = 0; i < count; ++i) {
            const unsigned char *p = ders[size_t(i)].data();
            X509 *x = d2i_X509(nullptr, &p, long(ders[size_t(i)].size()));
            if (!x || X509_STORE_add_cert(store, x) != 1) state.SkipWithError("libcrypto refused a CA");
            X509_free(x);
        }
        X509_STORE_free(store);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    char folder[] = "/tmp/kesta-bench-views-XXXXXX";
    if (!mkdtemp(folder)) return 1;
    setenv("KESTA_ROOT", folder, 1);
    for (int count : {1000, 4000}) {
        const std::string row = "OpenCa/" + std::to_string(count);
        benchmark::RegisterBenchmark((row + "/ours").c_str(), BM_OpenCa_ours, count)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((row + "/libcrypto").c_str(), BM_OpenCa_peer, count)->Unit(benchmark::kMillisecond);
    }
    const int rc = kesta_bench::run_with_ratio_table(argc, argv, [](std::FILE *out) {
        std::fprintf(out, "\nGrowth from 1,000 to 4,000 CAs is the ratio of the rows' times (4 when linear).\n");
    });
    std::filesystem::remove_all(folder);
    return rc;
}
