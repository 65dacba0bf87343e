// PFX import beside libcrypto on files made here with libcrypto (an EC
// P-256 or an RSA-2048 key and its self-signed certificate, 2,048
// iterations; one column each): reading a
// file until its key is usable (KestaPKICertLoadPFX, which also puts the key
// into the software device, and closing the store, against d2i_PKCS12 and
// PKCS12_parse). Rows: triple DES for key and certificates with a SHA-1 MAC,
// and libcrypto's current default, PBES2 with AES-256 and a SHA-256 MAC. The
// table at the end gives libcrypto's time over ours.
#include <benchmark/benchmark.h>

#include <kesta/cert.h>

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "bench_keys.h"
#include "bench_ratio.h"

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

const char kPassword[] = "bench password";

struct Identity {
    EVP_PKEY *key;
    X509 *cert;
};

Identity make_identity(EVP_PKEY *key) { return {key, kesta_bench::self_signed(key, "Bench")}; }

const Identity &identity(bool rsa)
{
    static Identity ec = make_identity(EVP_EC_gen("P-256")), rsa_id = make_identity(EVP_RSA_gen(2048));
    return rsa ? rsa_id : ec;
}

Bytes pfx(bool rsa, int key_nid, int cert_nid, const EVP_MD *mac)
{
    const Identity &id = identity(rsa);
    PKCS12 *p12 = PKCS12_create(kPassword, nullptr, id.key, id.cert, nullptr, key_nid, cert_nid, 2048, -1, 0);
    PKCS12_set_mac(p12, kPassword, -1, nullptr, 0, 2048, mac);
    unsigned char *der = nullptr;
    int n = i2d_PKCS12(p12, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    PKCS12_free(p12);
    return out;
}

const Bytes &legacy(bool rsa)
{
    static Bytes ec = pfx(false, NID_pbe_WithSHA1And3_Key_TripleDES_CBC, NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                          EVP_sha1());
    static Bytes r = pfx(true, NID_pbe_WithSHA1And3_Key_TripleDES_CBC, NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                         EVP_sha1());
    return rsa ? r : ec;
}

const Bytes &current(bool rsa)
{
    static Bytes ec = pfx(false, NID_aes_256_cbc, NID_aes_256_cbc, EVP_sha256());
    static Bytes r = pfx(true, NID_aes_256_cbc, NID_aes_256_cbc, EVP_sha256());
    return rsa ? r : ec;
}

void load_ours(benchmark::State &state, const Bytes &file)
{
    for (auto _ : state) {
        KESTA_PKI_CERT_STORE *store = KestaPKICertLoadPFX(file.data(), int32_t(file.size()), kPassword);
        if (!store) state.SkipWithError("not loaded");
        KestaPKICertCloseStore(store);
    }
}

void load_libcrypto(benchmark::State &state, const Bytes &file)
{
    for (auto _ : state) {
        const unsigned char *p = file.data();
        PKCS12 *p12 = d2i_PKCS12(nullptr, &p, long(file.size()));
        EVP_PKEY *key = nullptr;
        X509 *cert = nullptr;
        if (PKCS12_parse(p12, kPassword, &key, &cert, nullptr) != 1) state.SkipWithError("not parsed");
        EVP_PKEY_free(key);
        X509_free(cert);
        PKCS12_free(p12);
    }
}

void BM_Legacy_ours(benchmark::State &state, bool rsa) { load_ours(state, legacy(rsa)); }
void BM_Legacy_libcrypto(benchmark::State &state, bool rsa) { load_libcrypto(state, legacy(rsa)); }
void BM_Current_ours(benchmark::State &state, bool rsa) { load_ours(state, current(rsa)); }
void BM_Current_libcrypto(benchmark::State &state, bool rsa) { load_libcrypto(state, current(rsa)); }

}  // namespace

int main(int argc, char **argv)
{
    for (bool rsa : {false, true}) {
        const std::string column = rsa ? "/RSA-2048" : "/P-256";
        benchmark::RegisterBenchmark(("PFX-3DES-SHA1" + column + "/ours").c_str(), BM_Legacy_ours, rsa);
        benchmark::RegisterBenchmark(("PFX-3DES-SHA1" + column + "/libcrypto").c_str(), BM_Legacy_libcrypto, rsa);
        benchmark::RegisterBenchmark(("PFX-AES256-SHA256" + column + "/ours").c_str(), BM_Current_ours, rsa);
        benchmark::RegisterBenchmark(("PFX-AES256-SHA256" + column + "/libcrypto").c_str(), BM_Current_libcrypto,
                                     rsa);
    }
    return kesta_bench::run_with_ratio_table(argc, argv);
}
