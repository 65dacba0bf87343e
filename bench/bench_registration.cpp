// The token watcher's registration of a detection's certificates in the
// system "my" store and the library's "my" store, at 64 and 256
// certificates (one batch, as a detection registers a token's
// certificates), beside the peer's least work for the same certificates:
// libcrypto decoding each one and writing them all to one file. The growth
// from 64 to 256 of each side is the ratio of the rows' times (4 when
// linear). Between rounds the certificates are unregistered, untimed.
//
//   build/release/bench/bench_registration
#include "device.h"
#include "registration.h"

#include <benchmark/benchmark.h>

#include <kesta/cert.h>
#include <kesta/device.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_made_certs.h"
#include "bench_ratio.h"

namespace {

using Der = std::vector<unsigned char>;

std::string g_folder;

const std::vector<Der> &certificates(int count) { return kesta_bench::made_certificates("Registered", count); }

// The token watcher's certificates as a detection makes them: each with the
// private-key attribute of a token key pair and the key-provider
// information of the maker's provider.
std::vector<std::unique_ptr<Certificate>> token_certificates(int count)
{
    const std::vector<Der> &ders = certificates(count);
    std::vector<std::unique_ptr<Certificate>> out;
    std::u16string provider = u"KESTA CRYPTO RSA Cryptographic Provider";
    for (int i = 0; i < count; ++i) {
        KESTA_PKI_CERT *cert = kesta_cert_new(ders[size_t(i)].data(), int32_t(ders[size_t(i)].size()), nullptr);
        auto *attr = static_cast<kesta_privkey_attr *>(KESTA_MALLOC(sizeof(kesta_privkey_attr)));
        *attr = kesta_privkey_attr{};
        attr->provider = kesta_ustring_newutf8(KESTA_PRIVKEY_PROVIDER_DEVICE, -1);
        attr->location = KESTA_STRDUP("7#B1");
        attr->key_name = KESTA_STRDUP(("kp" + std::to_string(i)).c_str());
        attr->key_spec = 2;
        kesta_atomic_set(&attr->references, 1);
        if (!cert || kesta_cert_setattribute(cert, KESTA_PKI_CERT_ATTR_PRIVKEY_INFO, attr) != 1) std::abort();
        kesta_crypto_privkey_attr_free(attr);
        std::string container8 = "7#B1#kp" + std::to_string(i) + "#S";
        std::u16string container(container8.begin(), container8.end());
        kesta_crypt_key_prov_info info{container.data(), provider.data(), 1, 0, 0, nullptr, 2};
        out.push_back(std::make_unique<Certificate>(nullptr, cert, &info));
        kesta_cert_free(cert);
    }
    return out;
}

int32_t my_store_count()
{
    KESTA_PKI_CERT_STORE *store = KestaPKICertOpenStore(KESTA_CERT_STORE_USER, "my");
    const int32_t n = KestaPKICertGetStoreCertCount(store);
    KestaPKICertCloseStore(store);
    return n;
}

void BM_Register_ours(benchmark::State &state, int count)
{
    std::vector<std::unique_ptr<Certificate>> certs = token_certificates(count);
    for (auto _ : state) {
        {
            RegistrationBatch batch;  // one detection
            for (auto &c : certs) c->reg(&batch);
        }
        state.PauseTiming();
        if (my_store_count() != count) state.SkipWithError("not every certificate was registered");
        {
            RegistrationBatch batch;
            for (auto &c : certs) c->unreg(&batch);
        }
        if (my_store_count() != 0) state.SkipWithError("not every certificate was unregistered");
        state.ResumeTiming();
    }
}

void BM_Register_peer(benchmark::State &state, int count)
{
    const std::vector<Der> &ders = certificates(count);
    const std::string file = g_folder + "/peer.pem";
    for (auto _ : state) {
        std::FILE *out = std::fopen(file.c_str(), "w");
        for (int i = 0; i < count; ++i) {
            const unsigned char *p = ders[size_t(i)].data();
            X509 *x = d2i_X509(nullptr, &p, long(ders[size_t(i)].size()));
            if (!x || PEM_write_X509(out, x) != 1) state.SkipWithError("libcrypto refused a certificate");
            X509_free(x);
        }
        std::fclose(out);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    char folder[] = "/tmp/kesta-bench-reg-XXXXXX";
    if (!mkdtemp(folder)) return 1;
    g_folder = folder;
    setenv("KESTA_ROOT", folder, 1);
    for (int count : {64, 256}) {
        const std::string row = "Register/" + std::to_string(count);
        benchmark::RegisterBenchmark((row + "/ours").c_str(), BM_Register_ours, count)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((row + "/libcrypto").c_str(), BM_Register_peer, count)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    const int rc = kesta_bench::run_with_ratio_table(argc, argv, [](std::FILE *out) {
        std::fprintf(out, "\nWall time (the stores are files and a database). Growth from 64 to 256 certificates is "
                          "the ratio of the rows' times (4 when linear).\n");
    });
    std::filesystem::remove_all(folder);
    return rc;
}
