// The certificate layer beside libcrypto: parsing and freeing a typical
// certificate of 1.5 KB (kesta_cert_new + kesta_cert_free against d2i_X509 +
// X509_free) and comparing two equal distinguished names (kesta_cert_dn_equals
// against X509_NAME_cmp). The table at the end gives libcrypto's time over ours.
#include <benchmark/benchmark.h>

#include <kesta/cert.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "bench_ratio.h"
#include "bench_sample_cert.h"

#include <cstdio>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The shared sample certificate from bench_sample_cert.h; both sides parse the same bytes.
const Bytes &certificate() { return kesta_bench::sample_certificate(); }

// Each iteration parses and frees one certificate, and the byte counter reports DER bytes parsed
// per second.
void BM_ParseFree_kesta(benchmark::State &state)
{
    const Bytes &der = certificate();
    for (auto _ : state) {
        KESTA_PKI_CERT *cert = kesta_cert_new(der.data(), int32_t(der.size()), nullptr);
        if (!cert) state.SkipWithError("refused");
        kesta_cert_free(cert);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(der.size()));
}
BENCHMARK(BM_ParseFree_kesta)->Name("Cert1473/parse+free/ours");

void BM_ParseFree_libcrypto(benchmark::State &state)
{
    const Bytes &der = certificate();
    for (auto _ : state) {
        // Reset every iteration, as d2i_X509 advances it past the certificate.
        const unsigned char *p = der.data();
        X509 *x = d2i_X509(nullptr, &p, long(der.size()));
        if (!x) state.SkipWithError("refused");
        X509_free(x);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(der.size()));
}
BENCHMARK(BM_ParseFree_libcrypto)->Name("Cert1473/parse+free/libcrypto");

// The subject names of two certificates parsed apart: equal, not the same object.
void BM_NameEquals_kesta(benchmark::State &state)
{
    const Bytes &der = certificate();
    KESTA_PKI_CERT *a = kesta_cert_new(der.data(), int32_t(der.size()), nullptr);
    KESTA_PKI_CERT *b = kesta_cert_new(der.data(), int32_t(der.size()), nullptr);
    // The subjects are fetched before the loop, so only the comparison is timed; they are freed
    // with kesta_cert_dn_free before their certificates.
    kesta_cert_dn *x = kesta_cert_getsubject(a), *y = kesta_cert_getsubject(b);
    for (auto _ : state) {
        int equal = kesta_cert_dn_equals(x, y);
        benchmark::DoNotOptimize(equal);
        // kesta_cert_dn_equals gives nonzero for equal names, whereas X509_NAME_cmp below gives 0.
        if (!equal) state.SkipWithError("differ");
    }
    kesta_cert_dn_free(x);
    kesta_cert_dn_free(y);
    kesta_cert_free(a);
    kesta_cert_free(b);
}
BENCHMARK(BM_NameEquals_kesta)->Name("Subject/equals/ours");

void BM_NameEquals_libcrypto(benchmark::State &state)
{
    const Bytes &der = certificate();
    const unsigned char *p = der.data();
    X509 *a = d2i_X509(nullptr, &p, long(der.size()));
    // The pointer moved past the first certificate, so it is reset before parsing the second.
    p = der.data();
    X509 *b = d2i_X509(nullptr, &p, long(der.size()));
    // These pointers belong to a and b and are not freed on their own; X509_free releases them.
    const X509_NAME *x = X509_get_subject_name(a), *y = X509_get_subject_name(b);
    for (auto _ : state) {
        int order = X509_NAME_cmp(x, y);
        benchmark::DoNotOptimize(order);
        if (order != 0) state.SkipWithError("differ");
    }
    X509_free(a);
    X509_free(b);
}
BENCHMARK(BM_NameEquals_libcrypto)->Name("Subject/equals/libcrypto");

} // namespace

// Runs the four registered benchmarks through run_with_ratio_table.
int main(int argc, char **argv) { return kesta_bench::run_with_ratio_table(argc, argv); }
