// The CRL object beside libcrypto on a CRL of 100,000 entries (half with a
// reasonCode), made here with libcrypto: reading it until it can answer a
// lookup (kesta_crl_new, whose serial index is sorted at construction,
// against d2i_X509_CRL and the first X509_CRL_get0_by_serial, which sorts
// libcrypto's entries), and answering for one certificate
// (kesta_crl_verifycert, which also checks the CRL's extensions and the
// certificate's scope, against X509_CRL_get0_by_serial with the
// certificate's serial). The table at the
// end gives libcrypto's time over ours.
#include <benchmark/benchmark.h>

#include <kesta/cert.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "bench_ratio.h"

#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

constexpr int kEntries = 100000;

EVP_PKEY *key()
{
    static EVP_PKEY *k = EVP_EC_gen("P-256");
    return k;
}

X509_NAME *issuer_name()
{
    X509_NAME *n = X509_NAME_new();
    X509_NAME_add_entry_by_txt(n, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>("Bench"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>("Bench CA"), -1, -1, 0);
    return n;
}

// Serial numbers 1000003 + 7 i, written in an order libcrypto must sort.
long serial_of(int i) { return 1000003L + 7L * ((i * 7919L) % kEntries); }

const Bytes &crl_der()
{
    static Bytes der = [] {
        X509_CRL *c = X509_CRL_new();
        X509_CRL_set_version(c, 1);
        X509_NAME *n = issuer_name();
        X509_CRL_set_issuer_name(c, n);
        X509_NAME_free(n);
        ASN1_TIME *t = ASN1_TIME_set(nullptr, 1767268800);
        X509_CRL_set1_lastUpdate(c, t);
        for (int i = 0; i < kEntries; ++i) {
            X509_REVOKED *r = X509_REVOKED_new();
            ASN1_INTEGER *s = ASN1_INTEGER_new();
            ASN1_INTEGER_set(s, serial_of(i));
            X509_REVOKED_set_serialNumber(r, s);
            ASN1_INTEGER_free(s);
            X509_REVOKED_set_revocationDate(r, t);
            if (i % 2) {
                ASN1_ENUMERATED *reason = ASN1_ENUMERATED_new();
                ASN1_ENUMERATED_set(reason, 1);
                X509_REVOKED_add1_ext_i2d(r, NID_crl_reason, reason, 0, 0);
                ASN1_ENUMERATED_free(reason);
            }
            X509_CRL_add0_revoked(c, r);
        }
        ASN1_TIME_free(t);
        X509_CRL_sign(c, key(), EVP_sha256());
        unsigned char *p = nullptr;
        int len = i2d_X509_CRL(c, &p);
        Bytes out(p, p + len);
        OPENSSL_free(p);
        X509_CRL_free(c);
        return out;
    }();
    return der;
}

// A certificate of the CRL's issuer with the serial.
Bytes cert_der(long serial)
{
    X509 *x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_NAME *n = issuer_name();
    X509_set_issuer_name(x, n);
    X509_set_subject_name(x, n);
    X509_NAME_free(n);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key());
    X509_sign(x, key(), EVP_sha256());
    unsigned char *p = nullptr;
    int len = i2d_X509(x, &p);
    Bytes out(p, p + len);
    OPENSSL_free(p);
    X509_free(x);
    return out;
}

// Serials to look up: listed ones spread over the list, and absent ones.
std::vector<long> probes()
{
    std::vector<long> v;
    for (int i = 0; i < 16; ++i) v.push_back(i % 2 ? serial_of(i * 6151) : serial_of(i * 6151) + 1);
    return v;
}

void BM_Read_ours(benchmark::State &state)
{
    const Bytes &der = crl_der();
    for (auto _ : state) {
        KESTA_PKI_CRL *crl = kesta_crl_new(der.data(), int32_t(der.size()), nullptr);
        if (!crl) state.SkipWithError("refused");
        kesta_crl_free(crl);
    }
}
BENCHMARK(BM_Read_ours)->Name("CRL100k/read/ours")->Unit(benchmark::kMillisecond);

void BM_Read_libcrypto(benchmark::State &state)
{
    const Bytes &der = crl_der();
    ASN1_INTEGER *serial = ASN1_INTEGER_new();
    ASN1_INTEGER_set(serial, serial_of(1));
    for (auto _ : state) {
        const unsigned char *p = der.data();
        X509_CRL *crl = d2i_X509_CRL(nullptr, &p, long(der.size()));
        if (!crl) state.SkipWithError("refused");
        X509_REVOKED *found = nullptr;
        X509_CRL_get0_by_serial(crl, &found, serial); // sorts the entries
        X509_CRL_free(crl);
    }
    ASN1_INTEGER_free(serial);
}
BENCHMARK(BM_Read_libcrypto)->Name("CRL100k/read/libcrypto")->Unit(benchmark::kMillisecond);

void BM_Lookup_ours(benchmark::State &state)
{
    const Bytes &der = crl_der();
    KESTA_PKI_CRL *crl = kesta_crl_new(der.data(), int32_t(der.size()), nullptr);
    std::vector<KESTA_PKI_CERT *> certs;
    for (long s : probes()) {
        Bytes c = cert_der(s);
        certs.push_back(kesta_cert_new(c.data(), int32_t(c.size()), nullptr));
    }
    size_t i = 0;
    for (auto _ : state) {
        int32_t reason = 0;
        int32_t code = kesta_crl_verifycert(crl, nullptr, certs[i++ % certs.size()], nullptr, &reason, nullptr);
        benchmark::DoNotOptimize(code);
        if (code != 0 && code != 1) state.SkipWithError("unexpected answer");
    }
    for (KESTA_PKI_CERT *c : certs) kesta_cert_free(c);
    kesta_crl_free(crl);
}
BENCHMARK(BM_Lookup_ours)->Name("CRL100k/lookup/ours");

void BM_Lookup_libcrypto(benchmark::State &state)
{
    const Bytes &der = crl_der();
    const unsigned char *p = der.data();
    X509_CRL *crl = d2i_X509_CRL(nullptr, &p, long(der.size()));
    std::vector<X509 *> certs;
    for (long s : probes()) {
        Bytes c = cert_der(s);
        const unsigned char *q = c.data();
        certs.push_back(d2i_X509(nullptr, &q, long(c.size())));
    }
    X509_REVOKED *first = nullptr;
    X509_CRL_get0_by_serial(crl, &first, X509_get0_serialNumber(certs[0])); // sorts, outside the timing
    size_t i = 0;
    for (auto _ : state) {
        X509_REVOKED *found = nullptr;
        int code = X509_CRL_get0_by_serial(crl, &found, X509_get0_serialNumber(certs[i++ % certs.size()]));
        benchmark::DoNotOptimize(code);
    }
    for (X509 *c : certs) X509_free(c);
    X509_CRL_free(crl);
}
BENCHMARK(BM_Lookup_libcrypto)->Name("CRL100k/lookup/libcrypto");

} // namespace

int main(int argc, char **argv) { return kesta_bench::run_with_ratio_table(argc, argv); }
