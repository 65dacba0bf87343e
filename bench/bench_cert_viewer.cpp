// The certificate viewer's rows beside libcrypto's text of a certificate:
// building every row of a typical certificate of 1.5 KB, and of the same
// certificate with a signature value of 256 KiB (the field builders over a
// parsed certificate, with the English resource module's texts), against
// X509_print_ex of the same parsed certificate to a memory BIO. The table at
// the end gives libcrypto's time over ours.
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

// DER length octets of n.
void put_length(Bytes &out, size_t n)
{
    if (n < 0x80) {
        out.push_back((unsigned char)n);
        return;
    }
    Bytes digits;
    for (; n; n >>= 8) digits.insert(digits.begin(), (unsigned char)(n & 0xFF));
    out.push_back((unsigned char)(0x80 | digits.size()));
    out.insert(out.end(), digits.begin(), digits.end());
}

// Where the element at `at` ends (short and long lengths).
size_t element_end(const Bytes &der, size_t at)
{
    size_t n = der[at + 1], head = 2;
    if (n & 0x80) {
        const size_t octets = n & 0x7F;
        n = 0;
        for (size_t i = 0; i < octets; ++i) n = (n << 8) | der[at + 2 + i];
        head += octets;
    }
    return at + head + n;
}

// The sample certificate with a signature value of 256 KiB (bytes 00 01 ..
// FF 00 ..): the hostile size of a value the viewer shows whole.
const Bytes &large_signature_certificate()
{
    static const Bytes der = [] {
        const Bytes &sample = certificate();
        const size_t body = 2 + ((sample[1] & 0x80) ? (sample[1] & 0x7F) : 0);  // inside the outer SEQUENCE
        const size_t tbs_end = element_end(sample, body);
        const size_t alg_end = element_end(sample, tbs_end);
        Bytes content(sample.begin() + long(body), sample.begin() + long(alg_end));
        Bytes bits(256 * 1024 + 1);
        for (size_t i = 1; i < bits.size(); ++i) bits[i] = (unsigned char)(i - 1);
        content.push_back(0x03);
        put_length(content, bits.size());
        content.insert(content.end(), bits.begin(), bits.end());
        Bytes out{0x30};
        put_length(out, content.size());
        out.insert(out.end(), content.begin(), content.end());
        return out;
    }();
    return der;
}

void BM_Rows_kesta(benchmark::State &state, const Bytes &(*source)())
{
    const Bytes &der = source();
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
BENCHMARK_CAPTURE(BM_Rows_kesta, typical, certificate)->Name("Cert1473/all rows/ours");
BENCHMARK_CAPTURE(BM_Rows_kesta, large, large_signature_certificate)->Name("Signature256K/all rows/ours");

void BM_Print_libcrypto(benchmark::State &state, const Bytes &(*source)())
{
    const Bytes &der = source();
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
BENCHMARK_CAPTURE(BM_Print_libcrypto, typical, certificate)->Name("Cert1473/all rows/libcrypto");
BENCHMARK_CAPTURE(BM_Print_libcrypto, large, large_signature_certificate)->Name("Signature256K/all rows/libcrypto");

}  // namespace

int main(int argc, char **argv)
{
    if (!kesta::ui::LoadResourceModule(KESTA_UI_RES_DIR "/kesta_crypto_ui_res_1033.rcc")) {
        std::fprintf(stderr, "cannot load the English resource module\n");
        return 1;
    }
    return kesta_bench::run_with_ratio_table(argc, argv);
}
