// The certificate viewer's rows beside libcrypto's text of a certificate:
// building every row of a typical certificate of 1.5 KB (the field builders
// over a parsed certificate, with the English resource module's texts)
// against X509_print_ex of the same parsed certificate to a memory BIO. The
// table at the end gives libcrypto's time over ours.
#include <benchmark/benchmark.h>

#include "field_builders.h"
#include "resources.h"

#include <kesta/cert.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "bench_ratio.h"
#include "bench_sample_cert.h"

#include <cstdio>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

const Bytes &certificate() { return kesta_bench::sample_certificate(); }

void BM_Rows_kesta(benchmark::State &state)
{
    const Bytes &der = certificate();
    KESTA_PKI_CERT *cert = kesta_cert_new(der.data(), int32_t(der.size()), nullptr);
    if (!cert || !kesta::ui::HaveResourceModule()) state.SkipWithError("no certificate or resource module");
    size_t characters = 0;
    for (auto _ : state) {
        kesta::ui::CertFieldRows rows = kesta::ui::BuildCertFieldRows(cert);
        for (const auto &row : rows) characters += row.detail.size();
        benchmark::DoNotOptimize(rows.data());
    }
    state.counters["detail chars/run"] = double(characters) / double(state.iterations() ? state.iterations() : 1);
    kesta_cert_free(cert);
}
BENCHMARK(BM_Rows_kesta)->Name("Cert1473/all rows/ours");

void BM_Print_libcrypto(benchmark::State &state)
{
    const Bytes &der = certificate();
    const unsigned char *p = der.data();
    X509 *x = d2i_X509(nullptr, &p, long(der.size()));
    if (!x) state.SkipWithError("refused");
    for (auto _ : state) {
        BIO *bio = BIO_new(BIO_s_mem());
        if (X509_print_ex(bio, x, XN_FLAG_COMPAT, X509_FLAG_COMPAT) != 1) state.SkipWithError("print failed");
        char *text = nullptr;
        benchmark::DoNotOptimize(BIO_get_mem_data(bio, &text));
        BIO_free(bio);
    }
    X509_free(x);
}
BENCHMARK(BM_Print_libcrypto)->Name("Cert1473/all rows/libcrypto");

}  // namespace

int main(int argc, char **argv)
{
    if (!kesta::ui::LoadResourceModule(KESTA_UI_RES_DIR "/kesta_crypto_ui_res_1033.rcc")) {
        std::fprintf(stderr, "cannot load the English resource module\n");
        return 1;
    }
    return kesta_bench::run_with_ratio_table(argc, argv);
}
