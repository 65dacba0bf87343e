// Public-key arithmetic beside libcrypto: RSA private and public operations,
// ECDSA P-256, P-384, P-521 and SM2 verification, scalar multiplication on
// P-256 and SM2.
// Every libcrypto object (key, context, group, point) is made once, outside
// the timed loops; the table at the end gives libcrypto's time over ours.
#include <benchmark/benchmark.h>

#include <kesta/crypto.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "bench_ratio.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // EC_POINT_mul is the scalar-multiplication peer

namespace {

using Bytes = std::vector<unsigned char>;

// Reads one big-number parameter of a libcrypto key by name as big-endian octets, exactly
// BN_num_bytes long, and makes our unsigned big integer of them; BN_clear_free wipes libcrypto's
// copy, since d and the factors are private.
kesta_biginteger *bn_param(EVP_PKEY *pkey, const char *name) {
    BIGNUM *b = nullptr;
    EVP_PKEY_get_bn_param(pkey, name, &b);
    Bytes out(BN_num_bytes(b));
    BN_bn2bin(b, out.data());
    BN_clear_free(b);
    return kesta_biginteger_newunsigneddata(out.data(), static_cast<int32_t>(out.size()));
}

// One RSA key on both sides: libcrypto's key, our CRT private key built from its numbers, and our
// public key with a raw (unpadded) encryption context; k is the modulus length in octets.
struct Rsa {
    EVP_PKEY *pkey;
    kesta_crypto_rsa_crt_key crt;
    kesta_crypto_rsa_private_key priv;
    kesta_crypto_rsakey *pub;
    kesta_crypto_rsactx *raw;
    size_t k;
};

// Each key size is generated once, on first call, and kept for the program's life. Key generation
// therefore falls outside every timed loop, and the ours and libcrypto runs of one size use the
// same key. The map holds unique_ptr, so the returned reference stays valid as entries are added.
Rsa &rsa(int bits) {
    static std::map<int, std::unique_ptr<Rsa>> keys;
    auto &slot = keys[bits];
    if (slot) return *slot;
    slot = std::make_unique<Rsa>();
    Rsa &r = *slot;
    r.pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
    // The eight numbers are taken from libcrypto's generated key in the order the CRT key's
    // members are initialised: modulus, private exponent, both factors, both CRT exponents,
    // coefficient, public exponent.
    r.crt = {bn_param(r.pkey, OSSL_PKEY_PARAM_RSA_N),         bn_param(r.pkey, OSSL_PKEY_PARAM_RSA_D),
             bn_param(r.pkey, OSSL_PKEY_PARAM_RSA_FACTOR1),   bn_param(r.pkey, OSSL_PKEY_PARAM_RSA_FACTOR2),
             bn_param(r.pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1), bn_param(r.pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2),
             bn_param(r.pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1), bn_param(r.pkey, OSSL_PKEY_PARAM_RSA_E)};
    r.priv = {KESTA_RSA_PRIVATE_CRT, &r.crt};
    r.pub = kesta_crypto_rsakey_new(r.crt.n, r.crt.e);
    r.raw = kesta_crypto_rsactx_new(r.pub, KESTA_RSACTX_ENCRYPT_RAW, nullptr);
    // For 2048 bits k is 256 octets, for 3072 it is 384; every input and output buffer has this
    // length.
    r.k = static_cast<size_t>(bits / 8);
    return r;
}

// Builds a fixed input of k octets in which octet i is the low eight bits of i*31+7 (octet 1 is
// 38). Octet 0 is then zeroed, so the block, read as a big-endian number, is below any k-octet
// modulus with its top bit set. The raw operations need that.
Bytes block(size_t k) {
    Bytes b(k);
    for (size_t i = 0; i < k; ++i) b[i] = static_cast<unsigned char>(i * 31 + 7);
    b[0] = 0;
    return b;
}

void rsa_private_kesta(benchmark::State &st, int bits) {
    Rsa &r = rsa(bits);
    Bytes in = block(r.k), out(r.k);
    for (auto _ : st) benchmark::DoNotOptimize(RsaPrivateOperation(&r.priv, in.data(), out.data()));
}
/* The raw RSA operation of libcrypto: private (decrypt) or public (encrypt). */
void rsa_raw_libcrypto(benchmark::State &st, int bits, bool private_op) {
    Rsa &r = rsa(bits);
    Bytes in = block(r.k), out(r.k);
    // The context is made and set up once, outside the loop, so that only EVP_PKEY_decrypt or
    // EVP_PKEY_encrypt is timed.
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(r.pkey, nullptr);
    if (private_op)
        EVP_PKEY_decrypt_init(c);
    else
        EVP_PKEY_encrypt_init(c);
    // Without RSA_NO_PADDING libcrypto would pad or check padding, and its work would no longer
    // match our raw operation.
    EVP_PKEY_CTX_set_rsa_padding(c, RSA_NO_PADDING);
    for (auto _ : st) {
        // len is reset every round because the call writes the output length back through it.
        size_t len = out.size();
        benchmark::DoNotOptimize(private_op ? EVP_PKEY_decrypt(c, out.data(), &len, in.data(), in.size())
                                            : EVP_PKEY_encrypt(c, out.data(), &len, in.data(), in.size()));
    }
    EVP_PKEY_CTX_free(c);
}
void rsa_public_kesta(benchmark::State &st, int bits) {
    Rsa &r = rsa(bits);
    Bytes in = block(r.k), out(r.k);
    for (auto _ : st) {
        int32_t len = static_cast<int32_t>(out.size());
        benchmark::DoNotOptimize(kesta_crypto_rsa_encrypt(r.raw, in.data(), static_cast<int32_t>(in.size()), out.data(), &len));
    }
}
// One key pair per curve holds libcrypto's key, our domain and public key, and a digest with
// libcrypto's signature of it for verification. For the multiplication runs it also holds the
// scalar in both libraries, libcrypto's group and the public point.
struct Ec {
    EVP_PKEY *pkey;
    const kesta_ecc_domainparameters *domain;
    kesta_ecc_pubkey *pub;
    Bytes digest, sig;
    kesta_biginteger *scalar;
    EC_GROUP *group;
    EC_POINT *point;
    BIGNUM *ossl_scalar;
};

// The curves: our domain name, libcrypto's group name and NID, and the
// digest length signed on it (SHA-256, SHA-384, SHA-512).
struct Curve {
    const char *ours, *peer;
    int nid;
    size_t digest;
};
// Looks up a curve by our name; an unknown name aborts the program.
const Curve &curve(const std::string &name) {
    static const Curve curves[] = {{"P-256", "prime256v1", NID_X9_62_prime256v1, 32},
                                   {"P-384", "secp384r1", NID_secp384r1, 48},
                                   {"P-521", "secp521r1", NID_secp521r1, 64},
                                   {"SM2", "SM2", NID_sm2, 32}};
    for (const Curve &c : curves)
        if (name == c.ours) return c;
    std::abort();
}

// Like rsa(), builds each curve's material once and keeps it, so signing and decoding stay outside
// the timed loops.
Ec &ec(const char *name) {
    static std::map<std::string, std::unique_ptr<Ec>> keys;
    auto &slot = keys[name];
    if (slot) return *slot;
    slot = std::make_unique<Ec>();
    Ec &e = *slot;
    const Curve &cv = curve(name);
    const bool sm2 = cv.nid == NID_sm2;
    e.pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, sm2 ? "SM2" : "EC", cv.peer);
    e.domain = kesta_ecc_newdomainparameters(cv.ours);
    // 133 octets hold the largest uncompressed point used here, P-521's: 1 + 2 × 66.
    Bytes pub(133);
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(e.pkey, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size(), &len);
    pub.resize(len);
    e.pub = kesta_ecc_newpubkeyfromocts(e.domain, pub.data(), static_cast<int32_t>(len));
    e.digest = block(cv.digest);
    e.digest[0] = 0x5a;
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(e.pkey, nullptr);
    EVP_PKEY_sign_init(c);
    // The first call, with a null buffer, gives the maximum signature length. The second writes
    // the signature, and the resize keeps its actual length, which varies from one ECDSA signature
    // to the next.
    EVP_PKEY_sign(c, nullptr, &len, e.digest.data(), e.digest.size());
    e.sig.resize(len);
    EVP_PKEY_sign(c, e.sig.data(), &len, e.digest.data(), e.digest.size());
    e.sig.resize(len);
    EVP_PKEY_CTX_free(c);
    // The scalar has 32 octets on every curve, with a first octet of 0x3c; on P-256 and SM2, the
    // curves with multiplication runs, that is their full width.
    Bytes k = block(32);
    k[0] = 0x3c;
    e.scalar = kesta_biginteger_newunsigneddata(k.data(), 32);
    e.ossl_scalar = BN_bin2bn(k.data(), 32, nullptr);
    e.group = EC_GROUP_new_by_curve_name(cv.nid);
    e.point = EC_POINT_new(e.group);
    // libcrypto's point is decoded from the same octets as our public key, so both sides multiply
    // the same point.
    EC_POINT_oct2point(e.group, e.point, pub.data(), pub.size(), nullptr);
    return e;
}

void verify_kesta(benchmark::State &st, const char *name) {
    Ec &e = ec(name);
    // SM2 signatures go to SM2 verification; every other curve here uses ECDSA.
    const bool sm2 = std::string(name) == "SM2";
    for (auto _ : st) {
        const int32_t n = static_cast<int32_t>(e.digest.size()), m = static_cast<int32_t>(e.sig.size());
        int ok = sm2 ? kesta_ecc_sm2_verifyhashex(e.pub, e.digest.data(), n, e.sig.data(), m)
                     : kesta_ecc_ecdsa_verifyhashex(e.pub, e.digest.data(), n, e.sig.data(), m);
        // A refused signature marks the run as failed, so a rejection path is never reported as a
        // verification time.
        if (ok != 1) st.SkipWithError("signature refused");
    }
}
void verify_libcrypto(benchmark::State &st, const char *name) {
    Ec &e = ec(name);
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(e.pkey, nullptr);
    EVP_PKEY_verify_init(c);
    for (auto _ : st)
        if (EVP_PKEY_verify(c, e.sig.data(), e.sig.size(), e.digest.data(), e.digest.size()) != 1) st.SkipWithError("refused");
    EVP_PKEY_CTX_free(c);
}

// k * Q for a key point Q (secret scalar: constant time on our side) and k * G.
void mul_kesta(benchmark::State &st, const char *name, bool generator, bool secret) {
    Ec &e = ec(name);
    // k * G uses our domain's generator, k * Q our public key's point.
    const kesta_ecc_point *p = generator ? e.domain->G : e.pub->point;
    for (auto _ : st) {
        // Our result point is freed each round, so its allocation and release are part of our
        // timed work.
        kesta_ecc_point *r = secret ? kesta_ecc_point_mul(e.domain, p, e.scalar) : kesta_ecc_point_mul_public(e.domain, p, e.scalar);
        kesta_ecc_freepoint(r);
    }
}
void mul_libcrypto(benchmark::State &st, const char *name, bool generator) {
    Ec &e = ec(name);
    // The result point and BN_CTX are made once and reused, so libcrypto's loop times EC_POINT_mul
    // alone.
    EC_POINT *r = EC_POINT_new(e.group);
    BN_CTX *bctx = BN_CTX_new();
    for (auto _ : st) {
        // EC_POINT_mul computes n*G + m*P; giving only n yields k * G, giving only P and m yields
        // k * Q.
        if (generator)
            EC_POINT_mul(e.group, r, e.ossl_scalar, nullptr, nullptr, bctx);
        else
            EC_POINT_mul(e.group, r, nullptr, e.point, e.ossl_scalar, bctx);
    }
    BN_CTX_free(bctx);
    EC_POINT_free(r);
}

// Runs are named operation/variant/<ours|libcrypto>; a libcrypto run is
// registered once beside each of our variants it is compared with.
void register_all() {
    using benchmark::RegisterBenchmark;
    // Names come out as, for example, "rsa_private/2048/ours": row rsa_private, column 2048.
    for (int bits : {2048, 3072}) {
        const std::string size = std::to_string(bits);
        RegisterBenchmark(("rsa_private/" + size + "/ours").c_str(), rsa_private_kesta, bits);
        RegisterBenchmark(("rsa_private/" + size + "/libcrypto").c_str(), rsa_raw_libcrypto, bits, true);
        RegisterBenchmark(("rsa_public/" + size + "/ours").c_str(), rsa_public_kesta, bits);
        RegisterBenchmark(("rsa_public/" + size + "/libcrypto").c_str(), rsa_raw_libcrypto, bits, false);
    }
    for (const char *curve : {"P-384", "P-521"}) {
        // P-384 and P-521 get verification only; multiplication runs exist for P-256 and SM2.
        const std::string c = std::string(curve) == "P-384" ? "p384" : "p521";
        RegisterBenchmark((c + "_verify/-/ours").c_str(), verify_kesta, curve);
        RegisterBenchmark((c + "_verify/-/libcrypto").c_str(), verify_libcrypto, curve);
    }
    for (const char *curve : {"P-256", "SM2"}) {
        const std::string c = std::string(curve) == "SM2" ? "sm2" : "p256";
        RegisterBenchmark((c + "_verify/-/ours").c_str(), verify_kesta, curve);
        RegisterBenchmark((c + "_verify/-/libcrypto").c_str(), verify_libcrypto, curve);
        for (bool generator : {false, true}) {
            const std::string op = c + (generator ? "_mul_G" : "_mul_point");
            // The libcrypto multiplication is registered under both /consttime and /public with
            // identical arguments, so each column has its own peer; the two libcrypto runs do the
            // same work.
            for (bool secret : {true, false}) {
                const std::string variant = secret ? "/consttime" : "/public";
                RegisterBenchmark((op + variant + "/ours").c_str(), mul_kesta, curve, generator, secret);
                RegisterBenchmark((op + variant + "/libcrypto").c_str(), mul_libcrypto, curve, generator);
            }
        }
    }
}

}  // namespace

// Registration must come before run_with_ratio_table, which initialises the library and runs what
// is registered.
int main(int argc, char **argv) {
    register_all();
    return kesta_bench::run_with_ratio_table(argc, argv);
}
