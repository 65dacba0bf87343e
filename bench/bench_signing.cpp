// Signing and verification contexts of the device layer on the software
// device (RSA-2048 with SHA-256, signature 4; ECDSA P-256 with SHA-256,
// signature 18) against libcrypto's EVP_DigestSign and EVP_DigestVerify on
// the same keys, over a 1 KiB message: hashing, encoding and the private- or
// public-key operation, context creation included on both sides.
#include <kesta/crypto.h>
#include <kesta/device.h>

#include "bench_keys.h"
#include "bench_ratio.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Holds one algorithm's keys on both sides: ours is the software-device key pair imported from
// peer, pub is its public half for the verify runs, and number is the signature algorithm passed
// to both the sign and the verify contexts.
struct Key {
    KESTA_PKI_KEYPAIR ours = nullptr;
    KESTA_PKI_PUBLICKEY pub = nullptr;
    EVP_PKEY *peer = nullptr;
    int32_t number = 0;
    Bytes signature;  // ours, for the verification runs
};

const Bytes &message()
{
    // Built on the first call and shared by every run, so both sides hash the same 1,024 bytes of
    // 0x6D.
    static Bytes m(1024, 0x6D);
    return m;
}

// A libcrypto key imported into the software device.
Key &key(const std::string &which)
{
    // Each name's entry is built once and then cached. std::map keeps references valid as other
    // names are added, so the Key& returned to a benchmark stays usable.
    static std::map<std::string, Key> keys;
    Key &k = keys[which];
    // A non-null ours marks an entry that is already built.
    if (k.ours) return k;
    const bool rsa = which == "rsa2048";
    // Any name other than "rsa2048" gets a P-256 key.
    k.peer = rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
    k.number = rsa ? KESTA_PKI_SIGNALG_SHA256_RSA : KESTA_PKI_SIGNALG_SHA256_ECDSA;
    k.ours = kesta_bench::import_key(k.peer, "bench-" + which);
    k.pub = KestaPKICryptoGetPublicKeyFromKeypair(k.ours);
    unsigned char *sig = nullptr;
    int32_t length = 0;
    // One signature is made here by our side, outside any timing, and both verify runs check it,
    // so libcrypto's run also shows that it accepts our encoding. If signing fails, the signature
    // stays empty and every verification run reports an error.
    KESTA_PKI_SIGN sign = KestaPKICryptoNewSign(k.ours, k.number, nullptr);
    KestaPKICryptoSignUpdate(sign, message().data(), int32_t(message().size()));
    if (KestaPKICryptoSignFinal(sign, &sig, &length) == 1) k.signature.assign(sig, sig + length);
    KestaPKICryptoFreeMemory(sig);
    KestaPKICryptoFreeSign(sign);
    return k;
}

void sign_ours(benchmark::State &st, std::string which)
{
    Key &k = key(which);
    for (auto _ : st) {
        KESTA_PKI_SIGN sign = KestaPKICryptoNewSign(k.ours, k.number, nullptr);
        unsigned char *sig = nullptr;
        int32_t length = 0;
        // The || chain stops at the first failure, so update and final are never called on a null
        // context.
        if (!sign || KestaPKICryptoSignUpdate(sign, message().data(), int32_t(message().size())) != 1 ||
            KestaPKICryptoSignFinal(sign, &sig, &length) != 1)
            st.SkipWithError("signing failed");
        KestaPKICryptoFreeMemory(sig);
        KestaPKICryptoFreeSign(sign);
    }
}

void sign_libcrypto(benchmark::State &st, std::string which)
{
    Key &k = key(which);
    // 600 bytes covers both an RSA-2048 signature (256 bytes) and a DER ECDSA P-256 one (at most
    // 72). length is reset on each iteration because EVP_DigestSignFinal overwrites it with the
    // size it wrote.
    Bytes sig(600);
    for (auto _ : st) {
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        size_t length = sig.size();
        if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, k.peer) != 1 ||
            EVP_DigestSignUpdate(ctx, message().data(), message().size()) != 1 ||
            EVP_DigestSignFinal(ctx, sig.data(), &length) != 1)
            st.SkipWithError("EVP_DigestSign failed");
        EVP_MD_CTX_free(ctx);
    }
}

void verify_ours(benchmark::State &st, std::string which)
{
    Key &k = key(which);
    for (auto _ : st) {
        KESTA_PKI_VERIFY verify = KestaPKICryptoNewVerify(k.pub, k.number, nullptr);
        if (!verify || KestaPKICryptoVerifyUpdate(verify, message().data(), int32_t(message().size())) != 1 ||
            KestaPKICryptoVerifyFinal(verify, k.signature.data(), int32_t(k.signature.size())) != 1)
            st.SkipWithError("verification failed");
        KestaPKICryptoFreeVerify(verify);
    }
}

void verify_libcrypto(benchmark::State &st, std::string which)
{
    Key &k = key(which);
    for (auto _ : st) {
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        if (EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, k.peer) != 1 ||
            EVP_DigestVerifyUpdate(ctx, message().data(), message().size()) != 1 ||
            EVP_DigestVerifyFinal(ctx, k.signature.data(), k.signature.size()) != 1)
            st.SkipWithError("EVP_DigestVerify failed");
        EVP_MD_CTX_free(ctx);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    // Each key gets four rows named "<key>/<op>/<side>". The name is copied into the std::string
    // handed to every function.
    for (const char *which : {"rsa2048", "p256"}) {
        const std::string row = which;
        benchmark::RegisterBenchmark((row + "/sign/ours").c_str(), sign_ours, row);
        benchmark::RegisterBenchmark((row + "/sign/libcrypto").c_str(), sign_libcrypto, row);
        benchmark::RegisterBenchmark((row + "/verify/ours").c_str(), verify_ours, row);
        benchmark::RegisterBenchmark((row + "/verify/libcrypto").c_str(), verify_libcrypto, row);
    }
    return kesta_bench::run_with_ratio_table(argc, argv);
}
