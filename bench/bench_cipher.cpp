// Our ciphers and libcrypto's side by side: every block cipher in ECB and
// CBC, AES and SM4 in counter mode, each direction, RC4 as the stream it
// is; 16 bytes, 1 KiB and 1 MiB per call through a context prepared before
// the runs on both sides (libcrypto's cipher fetched once). The table at the
// end gives ours / libcrypto per cipher, mode, direction and size.
// Run as it is and with OPENSSL_ia32cap=0 for libcrypto's portable code.
#include "bench_ratio.h"

#include <kesta/crypto.h>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct Cipher {
    const char *label;
    const kesta_cipher_method *(*table)();
    int key_length;
    const char *evp;  // libcrypto's name without the mode, or the stream's name
    bool ctr;         // libcrypto has it in counter mode
};

const Cipher kCiphers[] = {
    {"AES-128", kesta_crypto_aes_function, 16, "AES-128", true},
    {"AES-192", kesta_crypto_aes_function, 24, "AES-192", true},
    {"AES-256", kesta_crypto_aes_function, 32, "AES-256", true},
    {"DES", kesta_crypto_des_function, 8, "DES", false},
    {"3DES", kesta_crypto_3des_function, 24, "DES-EDE3", false},
    {"RC2-128", kesta_crypto_rc2_function, 16, "RC2", false},
    {"SM4", kesta_crypto_sms4_function, 16, "SM4", true},
    {"RC4", kesta_crypto_arc4_function, 16, nullptr, false},
};

struct Mode {
    const char *name;
    int32_t ours;
};

const Mode kEcb{"ECB", KESTA_CIPHER_MODE_ECB}, kCbc{"CBC", KESTA_CIPHER_MODE_CBC},
    kCtr{"CTR", KESTA_CIPHER_MODE_CTR};

const int kSizes[] = {16, 1024, 1 << 20};

std::string size_label(int n)
{
    return n >= (1 << 20) ? std::to_string(n >> 20) + " MiB" : n >= 1024 ? std::to_string(n >> 10) + " KiB"
                                                                         : std::to_string(n) + " B";
}

std::vector<unsigned char> bytes(size_t n, unsigned char seed)
{
    std::vector<unsigned char> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = (unsigned char)(seed + i * 31);
    return b;
}

// One run: cipher, mode (null for the stream cipher), direction, size.
struct Run {
    const Cipher *cipher;
    const Mode *mode;
    bool encrypt;
    int size;
    EVP_CIPHER *evp;  // fetched once, before the runs
};

void run_ours(benchmark::State &state, Run r)
{
    const Cipher &c = *r.cipher;
    auto key = bytes(size_t(c.key_length), 1), iv = bytes(32, 2), in = bytes(size_t(r.size), 3);
    std::vector<unsigned char> out(size_t(r.size) + 64);
    kesta_cipher_ctx *ctx = kesta_crypto_newcontext(c.table(), key.data(), c.key_length,
                                                    r.mode ? r.mode->ours : KESTA_CIPHER_MODE_ECB,
                                                    KESTA_CIPHER_PAD_NONE, r.encrypt);
    if (r.mode == &kCbc) kesta_crypto_setparam(ctx, KESTA_CIPHER_PARAM_IV, iv.data());
    if (r.mode == &kCtr) {
        std::vector<unsigned char> param(4 + 16);
        const int32_t width = 128;
        std::memcpy(param.data(), &width, 4);
        std::memcpy(param.data() + 4, iv.data(), 16);
        kesta_crypto_setparam(ctx, KESTA_CIPHER_PARAM_COUNTER, param.data());
    }
    for (auto _ : state) {
        int32_t n = int32_t(out.size());
        if (!kesta_crypto_update(ctx, in.data(), r.size, out.data(), &n)) state.SkipWithError("update");
        benchmark::DoNotOptimize(out.data());
    }
    kesta_crypto_freecontext(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * r.size);
}

void run_libcrypto(benchmark::State &state, Run r)
{
    const Cipher &c = *r.cipher;
    auto key = bytes(size_t(c.key_length), 1), iv = bytes(32, 2), in = bytes(size_t(r.size), 3);
    std::vector<unsigned char> out(size_t(r.size) + 64);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!EVP_CipherInit_ex(ctx, r.evp, nullptr, nullptr, nullptr, r.encrypt) ||
        !EVP_CIPHER_CTX_set_key_length(ctx, c.key_length) ||
        !EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), iv.data(), -1)) {
        state.SkipWithError("libcrypto refused the cipher");
    } else {
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        for (auto _ : state) {
            int n = 0;
            EVP_CipherUpdate(ctx, out.data(), &n, in.data(), r.size);
            benchmark::DoNotOptimize(out.data());
        }
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * r.size);
}

}  // namespace

int main(int argc, char **argv)
{
    OSSL_PROVIDER *base = OSSL_PROVIDER_load(nullptr, "default");
    OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");  // DES, RC2, RC4
    std::vector<EVP_CIPHER *> fetched;
    auto add = [&](const Cipher &c, const Mode *mode, bool encrypt) {
        const std::string evp_name = mode ? std::string(c.evp) + "-" + mode->name : "RC4";
        EVP_CIPHER *evp = EVP_CIPHER_fetch(nullptr, evp_name.c_str(), nullptr);
        fetched.push_back(evp);
        const std::string row = std::string(c.label) + " " + (mode ? mode->name : "stream") +
                                (mode ? (encrypt ? " enc" : " dec") : "");
        for (int size : kSizes) {
            const std::string name = row + "/" + size_label(size);
            Run r{&c, mode, encrypt, size, evp};
            benchmark::RegisterBenchmark((name + "/ours").c_str(), run_ours, r);
            if (evp) benchmark::RegisterBenchmark((name + "/libcrypto").c_str(), run_libcrypto, r);
        }
    };
    for (const Cipher &c : kCiphers) {
        if (!c.evp) {
            add(c, nullptr, true);
            continue;
        }
        for (const Mode *mode : {&kEcb, &kCbc})
            for (bool encrypt : {true, false}) add(c, mode, encrypt);
        if (c.ctr) add(c, &kCtr, true);  // decryption is the same operation
    }
    const int result = kesta_bench::run_with_ratio_table(argc, argv);
    for (EVP_CIPHER *evp : fetched) EVP_CIPHER_free(evp);
    OSSL_PROVIDER_unload(legacy);
    OSSL_PROVIDER_unload(base);
    return result;
}
