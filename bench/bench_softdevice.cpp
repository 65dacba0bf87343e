// The software device beside libcrypto: raw RSA-2048, ECDSA P-256 and SM2
// signing of a 32-byte digest through DeviceSign against EVP_PKEY_sign, and
// SM2 encryption and decryption of 64 bytes (SM3) against EVP_PKEY_encrypt
// and EVP_PKEY_decrypt, on the same keys.
#include <kesta/crypto.h>
#include <kesta/device.h>

#include "devices/devices.h"

#include "bench_ratio.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The software device's driver function table, called directly so that our timed work is the
// device call alone, without the public API's key and context objects.
const kesta_device_functions &fn() { return KestaPKICryptoGetPseudoDevice()->driver->fn; }

// ours is the driver-level key pair the software device made, and peer is the same key rebuilt in
// libcrypto. id is the DeviceSign algorithm, and input holds the bytes both sides sign.
struct Key {
    kesta_drv_keypair *ours = nullptr;
    EVP_PKEY *peer = nullptr;
    int32_t id = 0;
    Bytes input;
};

// Makes two calls: the first, with a null buffer, only reports the length, and the second fills a
// buffer of that size.
Bytes export_keypair(kesta_drv_keypair *kp)
{
    int32_t length = 0;
    fn().DeviceExportKeypair(kp, nullptr, 0, &length);
    Bytes blob(static_cast<size_t>(length));
    fn().DeviceExportKeypair(kp, blob.data(), length, &length);
    return blob;
}

// One key pair per algorithm, made by the software device and handed to libcrypto too.
Key &key(const std::string &which)
{
    static std::map<std::string, Key> keys;
    Key &k = keys[which];
    if (k.ours) return k;
    if (which == "rsa2048") {
        // The RSA key reaches libcrypto as the exported blob, converted to DER by
        // KestaPKICryptoRSAPrivKeyToDER and then decoded with d2i_PrivateKey.
        fn().DeviceGenerateKeypair(nullptr, 1, 2048, nullptr, 2, "bench-rsa", &k.ours);
        Bytes blob = export_keypair(k.ours);
        unsigned char *der = nullptr;
        int32_t length = 0;
        KestaPKICryptoRSAPrivKeyToDER(blob.data(), int32_t(blob.size()), &der, &length);
        const unsigned char *p = der;
        k.peer = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, length);
        kesta_free(der);
        k.id = KESTA_PKI_DEVSIGN_RSA_RAW;
        // Raw RSA needs an input below the modulus. A 2048-bit modulus has its top bit set, so its
        // first byte is at least 0x80, and 256 bytes starting with 0x01 (0x015A5A…) are always
        // smaller.
        k.input.assign(256, 0x5A);
        k.input[0] = 0x01;
        return k;
    }
    bool sm2 = which == "sm2";
    kesta_pki_ec_genparam param{sm2 ? 7 : 3, 0};
    fn().DeviceGenerateKeypair(nullptr, 4, 256, &param, 2, sm2 ? "bench-sm2" : "bench-p256", &k.ours);
    Bytes blob = export_keypair(k.ours);
    // The EC blob is read by position: the private scalar is its last 32 bytes, and the
    // uncompressed public point (65 bytes: 0x04 followed by two 32-byte coordinates) starts at
    // offset 20.
    BIGNUM *d = BN_bin2bn(blob.data() + blob.size() - 32, 32, nullptr);
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, sm2 ? "SM2" : "P-256", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, blob.data() + 20, 65);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d);
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    // The SM2 key is built under libcrypto's "SM2" key type rather than "EC", so EVP_PKEY_sign and
    // EVP_PKEY_encrypt use SM2's algorithms on it.
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, sm2 ? "SM2" : "EC", nullptr);
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &k.peer, EVP_PKEY_KEYPAIR, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(d);
    k.id = sm2 ? KESTA_PKI_DEVSIGN_SM2 : KESTA_PKI_DEVSIGN_ECDSA;
    // The 32 bytes stand in for a digest, and both sides sign them as given, with no hashing.
    k.input.assign(32, 0xA5);
    return k;
}

void sign_ours(benchmark::State &st, std::string which)
{
    Key &k = key(which);
    // The buffer is allocated once, outside the loop, and DoNotOptimize keeps the signature's
    // writes from being dropped.
    Bytes sig(600);
    for (auto _ : st) {
        int32_t length = 0;
        int32_t rc = fn().DeviceSign(k.ours, k.id, nullptr, k.input.data(), int32_t(k.input.size()), sig.data(),
                                     int32_t(sig.size()), &length);
        if (rc != 1) st.SkipWithError("DeviceSign failed");
        benchmark::DoNotOptimize(sig.data());
    }
}

void sign_libcrypto(benchmark::State &st, std::string which)
{
    Key &k = key(which);
    // The context is created and set up once, outside the timing, so only EVP_PKEY_sign is
    // measured, just as only DeviceSign is on our side.
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(k.peer, nullptr);
    if (!ctx || EVP_PKEY_sign_init(ctx) != 1) st.SkipWithError("no libcrypto key");
    // Turns padding off so libcrypto does the same raw private-key operation as
    // KESTA_PKI_DEVSIGN_RSA_RAW on the same 256 bytes.
    if (which == "rsa2048") EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
    Bytes sig(600);
    for (auto _ : st) {
        size_t length = sig.size();
        if (EVP_PKEY_sign(ctx, sig.data(), &length, k.input.data(), k.input.size()) != 1)
            st.SkipWithError("EVP_PKEY_sign failed");
        benchmark::DoNotOptimize(sig.data());
    }
    EVP_PKEY_CTX_free(ctx);
}

// SM2 encryption (decrypt false) or decryption of a 64-byte message.
void sm2_ours(benchmark::State &st, bool decrypt)
{
    Key &k = key("sm2");
    kesta_drv_publickey *pub = fn().DeviceGetPublicKeyFromKeypair(k.ours);
    const int32_t sm3 = KESTA_PKI_HASH_SM3;
    // cipher leaves 97 bytes of room beyond the 64-byte message, and plain is as large as cipher.
    Bytes message(64, 0x33), cipher(64 + 97), plain(cipher.size());
    int32_t length = 0;
    // Encrypting once before the loop gives the decryption runs a ciphertext. Encryption runs then
    // overwrite it with a fresh one on each iteration.
    fn().DevicePublicKeyEncrypt(pub, KESTA_PKI_ENC_SM2, &sm3, message.data(), 64, cipher.data(),
                                int32_t(cipher.size()), &length);
    for (auto _ : st) {
        int32_t rc = decrypt ? fn().DevicePrivateKeyDecrypt(k.ours, KESTA_PKI_ENC_SM2, &sm3, cipher.data(),
                                                            int32_t(cipher.size()), plain.data(),
                                                            int32_t(plain.size()), &length)
                             : fn().DevicePublicKeyEncrypt(pub, KESTA_PKI_ENC_SM2, &sm3, message.data(), 64,
                                                           cipher.data(), int32_t(cipher.size()), &length);
        if (rc != 1) st.SkipWithError("SM2 operation failed");
    }
    fn().DeviceFreePublicKey(pub);
}

void sm2_libcrypto(benchmark::State &st, bool decrypt)
{
    Key &k = key("sm2");
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(k.peer, nullptr);
    Bytes message(64, 0x33), cipher(300), plain(300);
    size_t cipher_length = cipher.size();
    EVP_PKEY_encrypt_init(ctx);
    // As on our side, one ciphertext is made before the timing starts, and cipher_length records
    // its size for the decrypt calls.
    EVP_PKEY_encrypt(ctx, cipher.data(), &cipher_length, message.data(), message.size());
    // Re-initialising switches the context to decryption. Encryption runs keep the context as it
    // is and write into plain, so cipher stays intact.
    if (decrypt) EVP_PKEY_decrypt_init(ctx);
    for (auto _ : st) {
        size_t length = plain.size();
        int ok = decrypt ? EVP_PKEY_decrypt(ctx, plain.data(), &length, cipher.data(), cipher_length)
                         : EVP_PKEY_encrypt(ctx, plain.data(), &length, message.data(), message.size());
        if (ok != 1) st.SkipWithError("EVP SM2 operation failed");
    }
    EVP_PKEY_CTX_free(ctx);
}

}  // namespace

int main(int argc, char **argv)
{
    // Registers rows "sign/<alg>/<side>" for all three keys, then encrypt and decrypt rows for SM2
    // only.
    for (const char *which : {"rsa2048", "p256", "sm2"}) {
        benchmark::RegisterBenchmark((std::string("sign/") + which + "/ours").c_str(), sign_ours, which);
        benchmark::RegisterBenchmark((std::string("sign/") + which + "/libcrypto").c_str(), sign_libcrypto, which);
    }
    for (bool decrypt : {false, true}) {
        const std::string op = decrypt ? "sm2_decrypt/64/" : "sm2_encrypt/64/";
        benchmark::RegisterBenchmark((op + "ours").c_str(), sm2_ours, decrypt);
        benchmark::RegisterBenchmark((op + "libcrypto").c_str(), sm2_libcrypto, decrypt);
    }
    return kesta_bench::run_with_ratio_table(argc, argv);
}
