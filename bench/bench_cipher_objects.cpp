// Cipher objects of the device layer beside libcrypto: AES-128-CBC with
// PKCS #7 padding over 16 KiB through a cipher object on the software device
// (new object, one update, final, free) against an EVP context doing the same
// (new context, init, update, final, free).
#include <kesta/crypto.h>
#include <kesta/device.h>

#include "bench_ratio.h"

#include <openssl/evp.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

constexpr int32_t kAesCbc = KESTA_PKI_CIPHER_AES_CBC;
constexpr int kSize = 16 * 1024;
const unsigned char kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const unsigned char kIv[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// The input of a run: the plaintext, or its ciphertext for decryption.
Bytes input(bool decrypt)
{
    Bytes plain(kSize, 0x5a);
    if (!decrypt) return plain;
    Bytes cipher(kSize + 16);
    int n = 0, m = 0;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kKey, kIv);
    EVP_EncryptUpdate(ctx, cipher.data(), &n, plain.data(), kSize);
    EVP_EncryptFinal_ex(ctx, cipher.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    cipher.resize(size_t(n + m));
    return cipher;
}

void ours(benchmark::State &st, bool decrypt)
{
    KESTA_PKI_DEVICE soft = KestaPKICryptoGetPseudoDevice();
    const Bytes in = input(decrypt);
    for (auto _ : st) {
        KESTA_PKI_CIPHER c = KestaPKICryptoNewCipher(soft, decrypt ? 0 : 1, kAesCbc, kKey, 16, kIv);
        KestaPKICryptoCipherSetPadding(c, 2);
        unsigned char *out = nullptr, *last = nullptr;
        int32_t n = 0, m = 0;
        int ok = KestaPKICryptoCipherUpdate(c, in.data(), int32_t(in.size()), &out, &n) == 1 &&
                 KestaPKICryptoCipherFinal(c, &last, &m) == 1;
        benchmark::DoNotOptimize(out);
        KestaPKICryptoFreeMemory(out);
        KestaPKICryptoFreeMemory(last);
        KestaPKICryptoFreeCipher(c);
        if (!ok) st.SkipWithError("cipher object failed");
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * kSize);
}

void libcrypto(benchmark::State &st, bool decrypt)
{
    const Bytes in = input(decrypt);
    Bytes out(in.size() + 16);
    for (auto _ : st) {
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        int n = 0, m = 0;
        int ok = EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kKey, kIv, decrypt ? 0 : 1) == 1 &&
                 EVP_CipherUpdate(ctx, out.data(), &n, in.data(), int(in.size())) == 1 &&
                 EVP_CipherFinal_ex(ctx, out.data() + n, &m) == 1;
        benchmark::DoNotOptimize(out.data());
        EVP_CIPHER_CTX_free(ctx);
        if (!ok) st.SkipWithError("EVP failed");
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * kSize);
}

}  // namespace

int main(int argc, char **argv)
{
    for (bool decrypt : {false, true}) {
        const std::string name = std::string("aes128_cbc_object/") + (decrypt ? "decrypt_16KiB/" : "encrypt_16KiB/");
        benchmark::RegisterBenchmark((name + "ours").c_str(), ours, decrypt);
        benchmark::RegisterBenchmark((name + "libcrypto").c_str(), libcrypto, decrypt);
    }
    return kesta_bench::run_with_ratio_table(argc, argv);
}
