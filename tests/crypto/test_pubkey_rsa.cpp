// RSA verification, encryption and the private-key operation, checked against
// the NIST SigVer files and the openssl tool.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <thread>

#include "pubkey_test_util.h"

using namespace pktest;
using kesta_test::from_hex;
using kesta_test::read_file;
using kesta_test::run_ok;
using kesta_test::to_hex;
using kesta_test::write_file;

namespace {

using RSAKEY = Owned<kesta_crypto_rsakey, kesta_crypto_rsakey_free>;
using CTX = Owned<kesta_crypto_rsactx, kesta_crypto_rsactx_free>;

// Reads one named RSA parameter out of the libcrypto key as big-endian bytes and rebuilds it
// through bn_bytes. A parameter the key lacks gives a null BN. The BIGNUM is released with
// BN_clear_free, so libcrypto's copy of a secret value is wiped before it is freed.
BN bn_param(EVP_PKEY *pkey, const char *name) {
    BIGNUM *b = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, name, &b) != 1) return nullptr;
    Bytes out(BN_num_bytes(b));
    BN_bn2bin(b, out.data());
    BN_clear_free(b);
    return bn_bytes(out);
}

// A key made by the openssl tool, its PEM file and its numbers.
struct ToolKey {
    std::string pem;
    EVP_PKEY *pkey = nullptr;
    // Each value is read by bn_param from pkey after generation: n and e, then d, the two primes,
    // their CRT exponents and the coefficient qinv.
    BN n, e, d, p, q, dp, dq, qinv;
    std::vector<BN> r, rd, rt;  // further primes of a multi-prime key
    int bits = 0;
    // The key owns pkey. Cached keys live in a static map, so pkey is freed only when the process
    // exits.
    ~ToolKey() { EVP_PKEY_free(pkey); }
};

// Returns a key cached per (bits, primes) pair. Each size is therefore generated by the tool once
// per process, and later tests reuse the same PEM file and numbers. The returned pointer stays
// valid because the map holds the key through a unique_ptr.
ToolKey *tool_key(int bits, int primes) {
    static std::map<std::pair<int, int>, std::unique_ptr<ToolKey>> keys;
    // operator[] creates an empty slot on the first request. A non-null slot means the key was
    // already generated.
    auto &slot = keys[{bits, primes}];
    if (slot) return slot.get();
    slot = std::make_unique<ToolKey>();
    ToolKey &k = *slot;
    k.bits = bits;
    // The file name carries both bits and primes, so (2048, 3) gives rsa2048_3.pem and two cached
    // keys never share a file.
    k.pem = kesta_test::temp_dir() + "/rsa" + std::to_string(bits) + "_" + std::to_string(primes) + ".pem";
    run_ok({"openssl", "genpkey", "-quiet", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:" + std::to_string(bits),
            "-pkeyopt", "rsa_keygen_primes:" + std::to_string(primes), "-out", k.pem});
    BIO *bio = BIO_new_file(k.pem.c_str(), "r");
    k.pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    k.n = bn_param(k.pkey, OSSL_PKEY_PARAM_RSA_N);
    k.e = bn_param(k.pkey, OSSL_PKEY_PARAM_RSA_E);
    k.d = bn_param(k.pkey, OSSL_PKEY_PARAM_RSA_D);
    k.p = bn_param(k.pkey, OSSL_PKEY_PARAM_RSA_FACTOR1);
    k.q = bn_param(k.pkey, OSSL_PKEY_PARAM_RSA_FACTOR2);
    k.dp = bn_param(k.pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1);
    k.dq = bn_param(k.pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2);
    k.qinv = bn_param(k.pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    // Each table has only two names, so the loop below handles at most 4 primes. For a 3-prime key
    // it runs once and reads FACTOR3, EXPONENT3 and COEFFICIENT2 into r, rd and rt.
    const char *factors[] = {OSSL_PKEY_PARAM_RSA_FACTOR3, OSSL_PKEY_PARAM_RSA_FACTOR4};
    const char *exps[] = {OSSL_PKEY_PARAM_RSA_EXPONENT3, OSSL_PKEY_PARAM_RSA_EXPONENT4};
    const char *coefs[] = {OSSL_PKEY_PARAM_RSA_COEFFICIENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT3};
    for (int i = 0; i < primes - 2; ++i) {
        k.r.push_back(bn_param(k.pkey, factors[i]));
        k.rd.push_back(bn_param(k.pkey, exps[i]));
        k.rt.push_back(bn_param(k.pkey, coefs[i]));
    }
    return &k;
}

// Narrows a byte count to the int32_t lengths that the kesta calls take.
int32_t ilen(const Bytes &b) { return static_cast<int32_t>(b.size()); }

// Feeds msg through init, two updates and final. It returns -1 when the context cannot be built or
// fed, kept apart from the 0 and 1 that final gives. A case expecting 0 therefore does not pass on
// a setup failure.
int verify_stream(kesta_crypto_rsakey *key, int32_t type, const void *params, const Bytes &msg, const Bytes &sig) {
    CTX ctx(kesta_crypto_rsactx_new(key, type, params));
    if (!ctx || kesta_crypto_rsa_verify_init(ctx.get()) != 1) return -1;
    // two updates, so the chain sees the data in pieces
    size_t half = msg.size() / 2;
    if (kesta_crypto_rsa_verify_update(ctx.get(), msg.data(), static_cast<int32_t>(half)) != 1 ||
        kesta_crypto_rsa_verify_update(ctx.get(), msg.data() + half, static_cast<int32_t>(msg.size() - half)) != 1)
        return -1;
    return kesta_crypto_rsa_verify_final(ctx.get(), sig.data(), ilen(sig));
}

// PKCS #1 v1.5 DigestInfo type and PSS type of a SHA name of the vector files.
int32_t pkcs1_type(const std::string &sha) {
    // at throws on a name outside the table, so an unknown SHAAlg in a vector file stops the run
    // instead of choosing a type.
    static const std::map<std::string, int32_t> t = {{"SHA1", 3}, {"SHA224", 5}, {"SHA256", 7}, {"SHA384", 9}, {"SHA512", 11}};
    return t.at(sha);
}
// Steps by one per hash where the PKCS #1 types step by two. SHA1 gives 3, so 16 + 0 = 16; SHA256
// gives 7, so 16 + 2 = 18; SHA512 gives 20.
int32_t pss_type(const std::string &sha) { return 16 + (pkcs1_type(sha) - 3) / 2; }
// Uses the same step index as pss_type, with 256 per step: SHA1 gives 768, SHA256 gives 768 + 512
// = 1280 and SHA512 gives 1792.
int32_t hash_code(const std::string &sha) { return 768 + 256 * ((pkcs1_type(sha) - 3) / 2); }

}  // namespace

TEST(RsaVerify, NistPkcs1SigVerVectors) {
    // The record count is pinned to 450, so a truncated or misparsed file fails before any
    // signature is checked.
    auto records = read_rsp(kesta_test::vectors_dir() + "/asymmetric/RSA/FIPS_186-2/SigVer15_186-3.rsp", "Result");
    ASSERT_EQ(records.size(), 450u);
    for (const Record &r : records) {
        // Every record carries its own modulus and exponent, so a fresh public key is built per
        // record.
        RSAKEY key(kesta_crypto_rsakey_new(bn_hex(r.fields.at("n")).get(), bn_hex(r.fields.at("e")).get()));
        ASSERT_TRUE(key);
        int got = verify_stream(key.get(), pkcs1_type(r.fields.at("SHAAlg")), nullptr, from_hex(r.fields.at("Msg")),
                                from_hex(r.fields.at("S")));
        // A Result beginning with P expects 1 and any other expects 0. The Result and the message
        // hex are printed on a mismatch.
        EXPECT_EQ(got, r.fields.at("Result")[0] == 'P' ? 1 : 0) << r.fields.at("Result") << " " << r.fields.at("Msg");
    }
}

TEST(RsaVerify, NistPssSigVerVectors) {
    auto records = read_rsp(kesta_test::vectors_dir() + "/asymmetric/RSA/FIPS_186-2/SigVerPSS_186-3.rsp", "Result");
    ASSERT_EQ(records.size(), 450u);
    for (const Record &r : records) {
        RSAKEY key(kesta_crypto_rsakey_new(bn_hex(r.fields.at("n")).get(), bn_hex(r.fields.at("e")).get()));
        ASSERT_TRUE(key);
        const std::string sha = r.fields.at("SHAAlg");
        // A record without SaltVal and one whose SaltVal is "00" both give salt length 0.
        // Otherwise the length is half the number of hex digits.
        std::string salt = r.fields.count("SaltVal") ? r.fields.at("SaltVal") : "";
        if (salt == "00") salt.clear();
        // The first field uses the same index as pss_type (1 for SHA1, 3 for SHA256). The third is
        // hash_code of the same name, so all three agree with the type passed to verify_stream.
        kesta_pki_pss_param pss{1 + (pkcs1_type(sha) - 3) / 2, static_cast<int32_t>(salt.size() / 2), hash_code(sha)};
        int got = verify_stream(key.get(), pss_type(sha), &pss, from_hex(r.fields.at("Msg")), from_hex(r.fields.at("S")));
        EXPECT_EQ(got, r.fields.at("Result")[0] == 'P' ? 1 : 0) << r.fields.at("Result") << " " << r.fields.at("Msg");
    }
}

// Signatures made by the openssl tool: PKCS #1 v1.5 over each hash, PSS with
// several salt lengths, both through the stream and through verifyex.
TEST(RsaVerify, OpensslToolSignatures) {
    // A 2048-bit key makes every encoded message 256 bytes, which the "max" salt length below
    // relies on.
    ToolKey *k = tool_key(2048, 2);
    RSAKEY key(kesta_crypto_rsakey_new(k->n.get(), k->e.get()));
    ASSERT_TRUE(key);
    std::string dir = kesta_test::temp_dir();
    // 300 bytes, so verify_stream splits the message 150 + 150.
    Bytes msg(300, 'm');
    write_file(dir + "/msg", msg);
    for (const std::string sha : {"SHA1", "SHA224", "SHA256", "SHA384", "SHA512"}) {
        // Maps a vector-file name to the tool's digest flag: SHA1 becomes -sha1 and SHA384 becomes
        // -sha384.
        std::string md = "-" + std::string(sha == "SHA1" ? "sha1" : "sha" + sha.substr(3));
        run_ok({"openssl", "dgst", md, "-sign", k->pem, "-out", dir + "/sig", dir + "/msg"});
        Bytes sig = read_file(dir + "/sig");
        EXPECT_EQ(verify_stream(key.get(), pkcs1_type(sha), nullptr, msg, sig), 1) << sha;
        EXPECT_EQ(verify_stream(key.get(), pkcs1_type(sha) + 1, nullptr, msg, sig), 0) << sha;  // bare digest
        Bytes other = msg;
        // Flipping one bit changes the digest, so the unchanged signature must now be refused.
        other[0] ^= 1;
        EXPECT_EQ(verify_stream(key.get(), pkcs1_type(sha), nullptr, other, sig), 0) << sha;
        for (const char *saltlen : {"0", "20", "32", "max"}) {
            run_ok({"openssl", "dgst", md, "-sign", k->pem, "-sigopt", "rsa_padding_mode:pss", "-sigopt",
                    std::string("rsa_pss_saltlen:") + saltlen, "-out", dir + "/pss", dir + "/msg"});
            Bytes pss_sig = read_file(dir + "/pss");
            Bytes h = digest(sha.c_str(), msg);
            // For "max" the tool uses the largest salt that fits, emLen - hLen - 2 with emLen 256.
            // That is 256 - 32 - 2 = 222 for SHA256 and 256 - 64 - 2 = 190 for SHA512. Numeric
            // settings are used as given.
            int32_t slen = strcmp(saltlen, "max") == 0 ? 256 - ilen(h) - 2 : atoi(saltlen);
            kesta_pki_pss_param pss{1 + (pkcs1_type(sha) - 3) / 2, slen, hash_code(sha)};
            EXPECT_EQ(verify_stream(key.get(), pss_type(sha), &pss, msg, pss_sig), 1) << sha << " " << saltlen;
            // verifyex takes the precomputed hash h rather than the message, with the same PSS
            // parameters as the stream.
            CTX ex(kesta_crypto_rsactx_new(key.get(), KESTA_RSACTX_VERIFY_PSS_HASH, &pss));
            EXPECT_EQ(kesta_crypto_rsa_verifyex(ex.get(), h.data(), ilen(h), pss_sig.data(), ilen(pss_sig)), 1);
            // One more than the length the signer used. The stream must then refuse, so the salt
            // length is checked exactly, not as an upper bound.
            pss.salt_length += 1;
            EXPECT_EQ(verify_stream(key.get(), pss_type(sha), &pss, msg, pss_sig), 0) << sha << " " << saltlen;
        }
    }
    // MD5 || SHA-1 bare (type 13) and a DigestInfo payload through verifyex
    Bytes both = digest("MD5", msg), sha1 = digest("SHA1", msg);
    // The MD5 digest followed by the SHA-1 digest, 16 + 20 = 36 bytes.
    both.insert(both.end(), sha1.begin(), sha1.end());
    write_file(dir + "/both", both);
    // pkeyutl -sign without a digest option pads the 36 input bytes directly with PKCS #1 v1.5,
    // with no DigestInfo around them.
    run_ok({"openssl", "pkeyutl", "-sign", "-inkey", k->pem, "-in", dir + "/both", "-out", dir + "/sig13"});
    EXPECT_EQ(verify_stream(key.get(), 13, nullptr, msg, read_file(dir + "/sig13")), 1);
    // The PAYLOAD context compares the content recovered from the block with the bytes handed to
    // verifyex, so the 36 bytes are passed unchanged.
    CTX ex(kesta_crypto_rsactx_new(key.get(), KESTA_RSACTX_VERIFY_PKCS1_PAYLOAD, nullptr));
    Bytes sig13 = read_file(dir + "/sig13");
    EXPECT_EQ(kesta_crypto_rsa_verifyex(ex.get(), both.data(), ilen(both), sig13.data(), ilen(sig13)), 1);
    // The 35 remaining bytes no longer equal the 36 in the block, so a matching prefix is not
    // enough.
    both.pop_back();
    EXPECT_EQ(kesta_crypto_rsa_verifyex(ex.get(), both.data(), ilen(both), sig13.data(), ilen(sig13)), 0);
}

// Blocks built by hand and opened with the raw private operation of libcrypto.
TEST(RsaVerify, Pkcs1BlockIsComparedWhole) {
    // A 1024-bit key, so every block built below is exactly 128 bytes.
    ToolKey *k = tool_key(1024, 2);
    RSAKEY key(kesta_crypto_rsakey_new(k->n.get(), k->e.get()));
    // Signs em with no padding, so em is the raw input to libcrypto's private operation and must
    // be exactly 128 bytes.
    auto sign_raw = [&](const Bytes &em) {
        EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(k->pkey, nullptr);
        EVP_PKEY_sign_init(c);
        EVP_PKEY_CTX_set_rsa_padding(c, RSA_NO_PADDING);
        Bytes sig(128);
        size_t len = 128;
        EXPECT_EQ(EVP_PKEY_sign(c, sig.data(), &len, em.data(), em.size()), 1);
        EVP_PKEY_CTX_free(c);
        return sig;
    };
    Bytes msg{'h', 'i'};
    Bytes h = digest("SHA256", msg);
    Bytes null_prefix = from_hex("3031300d060960864801650304020105000420");
    Bytes absent_prefix = from_hex("302f300b06096086480165030402010420");
    // Lays out 00 01, ff bytes of 0xff, a 00 separator, then t. Callers pass ff = 128 - 3 -
    // t.size() to reach 128 bytes. For example, the 19-byte prefix plus the 32-byte digest gives
    // 51 bytes and 74 FF bytes.
    auto block = [&](const Bytes &t, size_t ff) {
        Bytes em{0x00, 0x01};
        em.insert(em.end(), ff, 0xff);
        em.push_back(0x00);
        em.insert(em.end(), t.begin(), t.end());
        return em;
    };
    auto info = [&](const Bytes &prefix, const Bytes &tail) {
        Bytes t = prefix;
        t.insert(t.end(), tail.begin(), tail.end());
        return t;
    };
    Bytes t_null = info(null_prefix, h), t_absent = info(absent_prefix, h);
    // Type 7 accepts the block built with null_prefix and also, on the next check, the one built
    // with the 17-byte absent_prefix (76 FF bytes).
    EXPECT_EQ(verify_stream(key.get(), 7, nullptr, msg, sign_raw(block(t_null, 128 - 3 - t_null.size()))), 1);
    EXPECT_EQ(verify_stream(key.get(), 7, nullptr, msg, sign_raw(block(t_absent, 128 - 3 - t_absent.size()))), 1);
    // trailing garbage after the DigestInfo, a short FF run with the gap filled by zeros
    Bytes t_extra = t_null;
    // One zero byte after the digest, with the FF run one shorter so the block stays 128 bytes. It
    // is refused because the block is compared whole.
    t_extra.push_back(0);
    EXPECT_EQ(verify_stream(key.get(), 7, nullptr, msg, sign_raw(block(t_extra, 128 - 3 - t_extra.size()))), 0);
    // 128 - 3 - 8 - 51 = 66 zero bytes come before t_null. With only 8 FF bytes the block is still
    // 2 + 8 + 1 + 66 + 51 = 128 bytes.
    Bytes padded = Bytes(128 - 3 - 8 - t_null.size(), 0);
    padded.insert(padded.end(), t_null.begin(), t_null.end());
    EXPECT_EQ(verify_stream(key.get(), 7, nullptr, msg, sign_raw(block(padded, 8))), 0);
    // bare digest one byte too long
    Bytes h_long = h;
    h_long.insert(h_long.begin(), 0);
    // Type 8 takes the 32-byte digest alone after the separator, behind 93 FF bytes.
    EXPECT_EQ(verify_stream(key.get(), 8, nullptr, msg, sign_raw(block(h, 128 - 3 - h.size()))), 1);
    // 33 bytes whose leading zero leaves the number unchanged, still refused because the digest
    // field has the wrong length.
    EXPECT_EQ(verify_stream(key.get(), 8, nullptr, msg, sign_raw(block(h_long, 128 - 3 - h_long.size()))), 0);
    // MD5 needs its NULL parameters
    Bytes m5 = digest("MD5", msg);
    Bytes md5_absent = info(from_hex("301e300a06082a864886f70d02050410"), m5);
    Bytes md5_null = info(from_hex("3020300c06082a864886f70d020505000410"), m5);
    // Type 1 accepts the md5_null layout and refuses md5_absent. Type 7 above took both layouts of
    // its own prefix.
    EXPECT_EQ(verify_stream(key.get(), 1, nullptr, msg, sign_raw(block(md5_null, 128 - 3 - md5_null.size()))), 1);
    EXPECT_EQ(verify_stream(key.get(), 1, nullptr, msg, sign_raw(block(md5_absent, 128 - 3 - md5_absent.size()))), 0);
    // signatures 0, n and above n
    Bytes zero(128, 0), n(128), big(129, 0xff);
    // Writes n into exactly 128 bytes, in the order the key bytes are treated as big-endian in
    // this file.
    kesta_biginteger_unsigned_tonbuf(k->n.get(), n.data(), 128);
    for (const Bytes &s : {zero, n, big}) EXPECT_EQ(verify_stream(key.get(), 7, nullptr, msg, s), 0);
}

// A signature is exactly as long as the modulus (RFC 8017, 8.2.2 step 1):
// the same number with a zero byte more, or with its leading zero byte
// dropped, is refused, as libcrypto refuses it.
TEST(RsaVerify, SignatureOfAnotherLengthThanTheModulus) {
    // sign uses EVP_DigestSign with SHA-256 and the key's default padding, giving 128-byte PKCS #1
    // v1.5 signatures.
    ToolKey *k = tool_key(1024, 2);
    RSAKEY key(kesta_crypto_rsakey_new(k->n.get(), k->e.get()));
    ASSERT_TRUE(key);
    auto sign = [&](const Bytes &msg) {
        EVP_MD_CTX *c = EVP_MD_CTX_new();
        Bytes sig(128);
        size_t len = sig.size();
        EXPECT_EQ(EVP_DigestSignInit(c, nullptr, EVP_sha256(), nullptr, k->pkey), 1);
        EXPECT_EQ(EVP_DigestSign(c, sig.data(), &len, msg.data(), msg.size()), 1);
        EVP_MD_CTX_free(c);
        return sig;
    };
    // libcrypto's result is folded to 1 or 0, since EVP_DigestVerify can also return negative
    // values. This lets it be compared with the kesta results.
    auto peer_verify = [&](const Bytes &msg, const Bytes &sig) {
        EVP_MD_CTX *c = EVP_MD_CTX_new();
        EVP_DigestVerifyInit(c, nullptr, EVP_sha256(), nullptr, k->pkey);
        int r = EVP_DigestVerify(c, sig.data(), sig.size(), msg.data(), msg.size());
        EVP_MD_CTX_free(c);
        return r == 1 ? 1 : 0;
    };
    // a message whose signature starts with a zero byte (about one in 256)
    Bytes msg, sig;
    // The first two message bytes count up. About one signature in 256 begins with a zero byte, so
    // 10000 tries almost surely find one. The ASSERT below stops the test if none is found.
    for (uint32_t i = 0; i < 10000; ++i) {
        msg = Bytes{static_cast<unsigned char>(i), static_cast<unsigned char>(i >> 8), 'x'};
        sig = sign(msg);
        if (sig[0] == 0) break;
    }
    ASSERT_EQ(sig[0], 0);
    // longer is 129 bytes and shorter is 127 bytes. Both encode the same integer as sig, because
    // the dropped byte was zero.
    Bytes longer = sig, shorter(sig.begin() + 1, sig.end());
    longer.insert(longer.begin(), 0);
    const struct {
        const Bytes *sig;
        int valid;
    } cases[] = {{&sig, 1}, {&longer, 0}, {&shorter, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sig->size());
        EXPECT_EQ(peer_verify(msg, *c.sig), c.valid);
        EXPECT_EQ(verify_stream(key.get(), 7, nullptr, msg, *c.sig), c.valid);
        CTX ex(kesta_crypto_rsactx_new(key.get(), KESTA_RSACTX_VERIFY_PKCS1_PAYLOAD, nullptr));
        // The same 19-byte prefix as null_prefix in the block test, followed by the 32-byte
        // SHA-256 digest, for the context's whole-payload comparison.
        Bytes payload = from_hex("3031300d060960864801650304020105000420");
        Bytes h = digest("SHA256", msg);
        payload.insert(payload.end(), h.begin(), h.end());
        EXPECT_EQ(kesta_crypto_rsa_verifyex(ex.get(), payload.data(), ilen(payload), c.sig->data(), ilen(*c.sig)),
                  c.valid);
    }
}

TEST(RsaContext, TypesAndRecords) {
    ToolKey *k = tool_key(1024, 2);
    RSAKEY key(kesta_crypto_rsakey_new(k->n.get(), k->e.get()));
    EXPECT_EQ(kesta_crypto_rsakey_new(k->e.get(), k->n.get()), nullptr);  // n must exceed e
    BN zero(kesta_biginteger_new(0));
    // A zero exponent is refused when the key is made.
    EXPECT_EQ(kesta_crypto_rsakey_new(k->n.get(), zero.get()), nullptr);
    CTX c4(kesta_crypto_rsactx_new(key.get(), 4, nullptr));
    // A type-4 context takes hash OID setting 1, while a type-13 context refuses 1 and takes only
    // 0.
    EXPECT_EQ(kesta_crypto_rsactx_sethashoid(c4.get(), 1), 1);
    CTX c13(kesta_crypto_rsactx_new(key.get(), 13, nullptr));
    EXPECT_EQ(kesta_crypto_rsactx_sethashoid(c13.get(), 1), 0);
    EXPECT_EQ(kesta_crypto_rsactx_sethashoid(c13.get(), 0), 1);
    // Pairs the first field used for SHA256 (3) with hash_code of SHA1 (768), so it matches no
    // single hash name.
    kesta_pki_pss_param wrong{3, 32, 768};
    // Type 18, which pss_type gives for SHA256, refuses parameters that disagree with it. The
    // PSS_HASH type below accepts them.
    EXPECT_EQ(kesta_crypto_rsactx_new(key.get(), 18, &wrong), nullptr);
    CTX any(kesta_crypto_rsactx_new(key.get(), KESTA_RSACTX_VERIFY_PSS_HASH, &wrong));
    EXPECT_TRUE(any);
    // A null label pointer with a length of 3 is refused when the context is created.
    kesta_pki_oaep_param bad_label{768, 1, nullptr, 3};
    EXPECT_EQ(kesta_crypto_rsactx_new(key.get(), KESTA_RSACTX_ENCRYPT_OAEP, &bad_label), nullptr);
    EXPECT_EQ(kesta_crypto_rsactx_new(nullptr, 7, nullptr), nullptr);
    CTX enc(kesta_crypto_rsactx_new(key.get(), KESTA_RSACTX_ENCRYPT_PKCS1, nullptr));
    // A context made for encryption refuses verify_init and verify_update with 0.
    EXPECT_EQ(kesta_crypto_rsa_verify_init(enc.get()), 0);
    unsigned char b = 0;
    EXPECT_EQ(kesta_crypto_rsa_verify_update(enc.get(), &b, 1), 0);
    CTX c7(kesta_crypto_rsactx_new(key.get(), 7, nullptr));
    ASSERT_EQ(kesta_crypto_rsa_verify_init(c7.get()), 1);
    // Null data is accepted only with length 0. Null with length 1 and a negative length are both
    // refused.
    EXPECT_EQ(kesta_crypto_rsa_verify_update(c7.get(), nullptr, 0), 1);
    EXPECT_EQ(kesta_crypto_rsa_verify_update(c7.get(), nullptr, 1), 0);
    EXPECT_EQ(kesta_crypto_rsa_verify_update(c7.get(), &b, -1), 0);
    key.reset();  // the contexts keep their references
    // c4 still works after the caller's key handle has been released.
    EXPECT_EQ(kesta_crypto_rsactx_sethashoid(c4.get(), 0), 1);
}

// Our ciphertexts open with `openssl pkeyutl -decrypt`.
// The raw public operation (m^e mod n) against libcrypto's BN_mod_exp, for
// odd moduli from one limb of the IFMA code to its largest size (2078 bits)
// and past it, an even modulus (general code), small and long exponents,
// and the bases 0, 1, n - 1 and a random one.
TEST(RsaEncrypt, RawPowerMatchesLibcryptoAcrossModulusSizes) {
    struct Case {
        int bits;
        bool odd;
    };
    // 2078 and 2079 bits sit on either side of the limit named in the comment above. 2048 appears
    // both odd and even.
    for (const Case c : {Case{64, true}, Case{521, true}, Case{1031, true}, Case{2048, true}, Case{2078, true},
                         Case{2079, true}, Case{3072, true}, Case{2048, false}}) {
        BIGNUM *n = BN_new(), *e = BN_new(), *x = BN_new(), *r = BN_new();
        BN_CTX *bctx = BN_CTX_new();
        // BN_RAND_TOP_ONE fixes the top bit, so n has exactly c.bits bits.
        ASSERT_EQ(BN_rand(n, c.bits, BN_RAND_TOP_ONE, c.odd ? BN_RAND_BOTTOM_ODD : BN_RAND_BOTTOM_ANY), 1);
        // Bit 1 is set in every case, so the odd moduli are 3 mod 4 and the even one is 2 mod 4
        // once bit 0 is cleared.
        BN_set_bit(n, 1);
        if (!c.odd) BN_clear_bit(n, 0);
        // For example, 2079 bits give 260 bytes and 521 bits give 66.
        const size_t len = static_cast<size_t>(c.bits + 7) / 8;
        // BN_bn2binpad left-pads with zeros, so every base, exponent and result has the modulus
        // length.
        auto bytes = [len](const BIGNUM *v) {
            Bytes b(len);
            BN_bn2binpad(v, b.data(), static_cast<int>(len));
            return b;
        };
        std::vector<Bytes> exponents;
        for (unsigned long small : {3UL, 65537UL}) {
            BN_set_word(e, small);
            exponents.push_back(bytes(e));
        }
        // bits - 1 bits with the top bit set lies below 2^(bits-1) <= n, so e < n as rsakey_new
        // requires.
        ASSERT_EQ(BN_rand(e, c.bits - 1, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD), 1);
        exponents.push_back(bytes(e));
        std::vector<Bytes> bases;
        BN_zero(x);
        bases.push_back(bytes(x));
        BN_one(x);
        bases.push_back(bytes(x));
        // n - 1 is the largest base below n. BN_rand_range then draws a value in [0, n).
        BN_sub(x, n, BN_value_one());
        bases.push_back(bytes(x));
        BN_rand_range(x, n);
        bases.push_back(bytes(x));
        // n is rebuilt from the same padded bytes, so kesta and libcrypto work on the same value.
        BN nn(bn_bytes(bytes(n)));
        for (const Bytes &eb : exponents) {
            BN ee(bn_bytes(eb));
            RSAKEY key(kesta_crypto_rsakey_new(nn.get(), ee.get()));
            ASSERT_TRUE(key);
            CTX ctx(kesta_crypto_rsactx_new(key.get(), KESTA_RSACTX_ENCRYPT_RAW, nullptr));
            // After the exponent list was built, e still holds the random exponent, so the current
            // one is reloaded before BN_mod_exp.
            BN_bin2bn(eb.data(), static_cast<int>(eb.size()), e);
            for (size_t i = 0; i < bases.size(); ++i) {
                Bytes out(len);
                // On input, the output capacity, set to the modulus length.
                int32_t out_len = static_cast<int32_t>(len);
                ASSERT_EQ(kesta_crypto_rsa_encrypt(ctx.get(), bases[i].data(), ilen(bases[i]), out.data(), &out_len), 1)
                    << c.bits << " base " << i;
                BN_bin2bn(bases[i].data(), static_cast<int>(len), x);
                ASSERT_EQ(BN_mod_exp(r, x, e, n, bctx), 1);
                // The results are compared as hex so a mismatch is readable. r is padded to len
                // like out.
                EXPECT_EQ(to_hex(out), to_hex(bytes(r))) << c.bits << (c.odd ? " odd" : " even") << " base " << i
                                                         << " exponent bits " << BN_num_bits(e);
            }
        }
        BN_CTX_free(bctx);
        BN_free(n), BN_free(e), BN_free(x), BN_free(r);
    }
}

TEST(RsaEncrypt, OpensslToolDecrypts) {
    ToolKey *k = tool_key(1024, 2);
    RSAKEY key(kesta_crypto_rsakey_new(k->n.get(), k->e.get()));
    std::string dir = kesta_test::temp_dir();
    // The first call, with a null output, only asks for the length. It is expected to give 128 and
    // return 1, even for data the second call refuses. The second call's result is returned, so
    // callers can expect 0 for refused input.
    auto encrypt = [&](int32_t type, const void *params, const Bytes &data, Bytes &out) {
        CTX ctx(kesta_crypto_rsactx_new(key.get(), type, params));
        int32_t len = 0;
        EXPECT_EQ(kesta_crypto_rsa_encrypt(ctx.get(), data.data(), ilen(data), nullptr, &len), 1);
        EXPECT_EQ(len, 128);
        out.assign(128, 0);
        return kesta_crypto_rsa_encrypt(ctx.get(), data.data(), ilen(data), out.data(), &len);
    };
    // Writes c to a file and runs pkeyutl -decrypt with each option passed after -pkeyopt, then
    // returns the decrypted file's bytes.
    auto decrypt = [&](const Bytes &c, const std::vector<std::string> &opts) {
        write_file(dir + "/c", c);
        std::vector<std::string> argv = {"openssl", "pkeyutl", "-decrypt", "-inkey", k->pem, "-in", dir + "/c",
                                         "-out", dir + "/p"};
        for (auto &o : opts) {
            argv.push_back("-pkeyopt");
            argv.push_back(o);
        }
        run_ok(argv);
        return read_file(dir + "/p");
    };
    Bytes c;
    // 117 = 128 - 11 is the most PKCS #1 v1.5 padding fits into a 128-byte modulus, so 118 is
    // refused.
    Bytes data117(117, 0x5a), data118(118, 0x5a);
    ASSERT_EQ(encrypt(KESTA_RSACTX_ENCRYPT_PKCS1, nullptr, data117, c), 1);
    EXPECT_EQ(decrypt(c, {}), data117);
    EXPECT_EQ(encrypt(KESTA_RSACTX_ENCRYPT_PKCS1, nullptr, data118, c), 0);
    Bytes small{'k', 'e', 'y'};
    ASSERT_EQ(encrypt(KESTA_RSACTX_ENCRYPT_PKCS1, nullptr, small, c), 1);
    EXPECT_EQ(decrypt(c, {}), small);

    // With the tool's default OAEP hash SHA-1, 128 - 2 * 20 - 2 = 86 bytes fit, so 87 is refused.
    Bytes data86(86, 1), data87(87, 1);
    ASSERT_EQ(encrypt(KESTA_RSACTX_ENCRYPT_OAEP, nullptr, data86, c), 1);
    EXPECT_EQ(decrypt(c, {"rsa_padding_mode:oaep"}), data86);
    EXPECT_EQ(encrypt(KESTA_RSACTX_ENCRYPT_OAEP, nullptr, data87, c), 0);
    const unsigned char label[] = {0xde, 0xad, 0xbe, 0xef};
    // With non-default parameters, the tool must be told the matching OAEP hash, the MGF1 hash and
    // the label in hex.
    kesta_pki_oaep_param oaep{1280, 5, label, 4};
    ASSERT_EQ(encrypt(KESTA_RSACTX_ENCRYPT_OAEP, &oaep, small, c), 1);
    EXPECT_EQ(decrypt(c, {"rsa_padding_mode:oaep", "rsa_oaep_md:sha256", "rsa_mgf1_md:sha512",
                          "rsa_oaep_label:deadbeef"}),
              small);

    // 128 bytes of 0x11 lie below n, because a 1024-bit n begins with a byte of at least 0x80.
    Bytes raw(128, 0x11);
    ASSERT_EQ(encrypt(KESTA_RSACTX_ENCRYPT_RAW, nullptr, raw, c), 1);
    EXPECT_EQ(decrypt(c, {"rsa_padding_mode:none"}), raw);
    Bytes n(128);
    kesta_biginteger_unsigned_tonbuf(k->n.get(), n.data(), 128);
    EXPECT_EQ(encrypt(KESTA_RSACTX_ENCRYPT_RAW, nullptr, n, c), 0);  // not below n
    // Raw encryption refuses an input shorter than the modulus; it takes exactly 128 bytes.
    EXPECT_EQ(encrypt(KESTA_RSACTX_ENCRYPT_RAW, nullptr, Bytes(127, 1), c), 0);
    CTX ctx(kesta_crypto_rsactx_new(key.get(), KESTA_RSACTX_ENCRYPT_RAW, nullptr));
    // A capacity of 127, one short of the 128-byte result, makes the call return 0.
    int32_t cap = 127;
    EXPECT_EQ(kesta_crypto_rsa_encrypt(ctx.get(), raw.data(), 128, c.data(), &cap), 0);
}

namespace {

// The three private-key forms of one tool key.
struct Forms {
    kesta_crypto_rsa_plain_key plain{};
    kesta_crypto_rsa_crt_key crt{};
    kesta_crypto_rsa_multiprime_key multi{};
    // multi points at r.data(), d.data() and t.data(). A copy of a Forms would still point into
    // the source's vectors, while a move keeps the buffers.
    std::vector<kesta_biginteger *> r, d, t;
};

// Fills all three forms from one tool key. Every pointer borrows from k's BNs, so k must outlive
// the Forms. with_e false passes a null e to each form.
Forms forms_of(ToolKey *k, bool with_e) {
    Forms f;
    kesta_biginteger *e = with_e ? k->e.get() : nullptr;
    f.plain = {k->n.get(), k->d.get(), e};
    f.crt = {k->n.get(), k->d.get(), k->p.get(), k->q.get(), k->dp.get(), k->dq.get(), k->qinv.get(), e};
    for (size_t i = 0; i < k->r.size(); ++i) {
        f.r.push_back(k->r[i].get());
        f.d.push_back(k->rd[i].get());
        f.t.push_back(k->rt[i].get());
    }
    // The prime count is 2 plus the extra primes, so a 3-prime key gives 3 with one entry in each
    // array.
    f.multi = {k->n.get(), k->p.get(), k->q.get(), k->dp.get(), k->dq.get(), k->qinv.get(),
               static_cast<int32_t>(2 + k->r.size()), f.r.data(), f.d.data(), f.t.data(), e};
    return f;
}

// libcrypto's decrypt with no padding is the raw private operation. The output is sized to the
// input, so the input must be modulus-length.
Bytes peer_raw_private(EVP_PKEY *pkey, const Bytes &in) {
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_decrypt_init(c);
    EVP_PKEY_CTX_set_rsa_padding(c, RSA_NO_PADDING);
    Bytes out(in.size());
    size_t len = out.size();
    EXPECT_EQ(EVP_PKEY_decrypt(c, out.data(), &len, in.data(), in.size()), 1);
    EVP_PKEY_CTX_free(c);
    return out;
}

}  // namespace

TEST(RsaPrivate, EveryFormMatchesLibcrypto) {
    for (int primes : {2, 3}) {
        ToolKey *k = tool_key(2048, primes);
        // in[0] stays 0, so the input is below n. The other bytes are i * 7 modulo 256.
        Bytes in(256, 0);
        for (size_t i = 1; i < in.size(); ++i) in[i] = static_cast<unsigned char>(i * 7);
        Bytes expect = peer_raw_private(k->pkey, in);
        for (bool with_e : {true, false}) {
            Forms f = forms_of(k, with_e);
            std::vector<kesta_crypto_rsa_private_key> keys = {{KESTA_RSA_PRIVATE_PLAIN, &f.plain}};
            // The plain form is checked for both prime counts. The CRT form is used only for
            // 2-prime keys and the multi-prime form only for 3-prime keys.
            if (primes == 2) keys.push_back({KESTA_RSA_PRIVATE_CRT, &f.crt});
            if (primes == 3) keys.push_back({KESTA_RSA_PRIVATE_MULTIPRIME, &f.multi});
            for (auto &key : keys) {
                Bytes out(256);
                ASSERT_EQ(RsaPrivateOperation(&key, in.data(), out.data()), 1) << primes << " " << key.form << " " << with_e;
                EXPECT_EQ(to_hex(out), to_hex(expect)) << primes << " " << key.form;
            }
        }
        // an input not below n is refused
        Bytes n(256);
        kesta_biginteger_unsigned_tonbuf(k->n.get(), n.data(), 256);
        Forms f = forms_of(k, true);
        kesta_crypto_rsa_private_key plain{KESTA_RSA_PRIVATE_PLAIN, &f.plain};
        Bytes out(256);
        // n itself is refused, since the input must be below n.
        EXPECT_EQ(RsaPrivateOperation(&plain, n.data(), out.data()), 0);
    }
}

// The prime-modulus exponentiation across key sizes (so across the limb
// counts of its fast path) and at the inputs where a CRT half is 0 or 1:
// 0, 1, p, q, n - 1 and a value of the full length.
TEST(RsaPrivate, CrtMatchesLibcryptoAcrossSizesAndEdgeInputs) {
    for (int bits : {512, 800, 1031, 2048, 2090, 3072, 4096}) {
        ToolKey *k = tool_key(bits, 2);
        // For example, 2090 bits give 262 bytes and 1031 bits give 129.
        const size_t len = static_cast<size_t>(bits + 7) / 8;
        auto bytes_of = [len](const kesta_biginteger *v) {
            Bytes b(len);
            kesta_biginteger_unsigned_tonbuf(v, b.data(), static_cast<int32_t>(len));
            return b;
        };
        BN one(kesta_biginteger_new(1));
        BN n_1(kesta_biginteger_sub(k->n.get(), one.get()));
        Bytes full(len, 0);
        // The leading zero byte keeps full below n while every other byte is filled.
        for (size_t i = 1; i < len; ++i) full[i] = static_cast<unsigned char>(0xA5 ^ (i * 29));
        // With p or q as input, that prime's CRT half becomes 0. An input of 0 makes both halves
        // 0, and 1 makes both 1.
        const Bytes inputs[] = {Bytes(len, 0), bytes_of(one.get()), bytes_of(k->p.get()), bytes_of(k->q.get()),
                                bytes_of(n_1.get()), full};
        Forms f = forms_of(k, true);
        kesta_crypto_rsa_private_key key{KESTA_RSA_PRIVATE_CRT, &f.crt};
        for (size_t i = 0; i < std::size(inputs); ++i) {
            Bytes out(len);
            ASSERT_EQ(RsaPrivateOperation(&key, inputs[i].data(), out.data()), 1) << bits << " input " << i;
            EXPECT_EQ(to_hex(out), to_hex(peer_raw_private(k->pkey, inputs[i]))) << bits << " input " << i;
        }
    }
}

// A CRT half computed with a damaged exponent must not be handed out.
TEST(RsaPrivate, FaultyCrtResultIsWithheld) {
    ToolKey *k = tool_key(2048, 2);
    for (bool with_e : {true, false}) {
        Forms f = forms_of(k, with_e);
        BN one(kesta_biginteger_new(1));
        // dp + 1 makes the p half wrong. The operation must then return 0 whether or not e is
        // supplied.
        BN bad_dp(kesta_biginteger_add(k->dp.get(), one.get()));
        f.crt.dp = bad_dp.get();
        kesta_crypto_rsa_private_key key{KESTA_RSA_PRIVATE_CRT, &f.crt};
        Bytes in(256, 0x42), out(256, 0);
        // The leading zero keeps the input below n, so a refusal comes from the damaged dp and not
        // from the range check.
        in[0] = 0;
        EXPECT_EQ(RsaPrivateOperation(&key, in.data(), out.data()), 0) << with_e;
    }
}

// Blinding values are carried from one operation to the next per key: many
// operations on two keys, from several threads at once and past the point
// where fresh values are drawn, all give libcrypto's results.
TEST(RsaPrivate, RepeatedUseFromSeveralThreadsMatchesLibcrypto) {
    // 1024 and 1025 bits, so the two keys differ in byte length (128 and 129).
    ToolKey *keys[] = {tool_key(1024, 2), tool_key(1025, 2)};
    constexpr int kThreads = 4, kOps = 24;
    std::vector<Bytes> inputs[2], expect[2];
    for (int key = 0; key < 2; ++key) {
        for (int i = 0; i < kThreads * kOps; ++i) {
            Bytes in(129, 0);
            // j starts at 2, which leaves two leading zero bytes. The 1024-bit key drops one,
            // giving 128 bytes; the 129-byte input keeps two, so both stay below n.
            for (size_t j = 2; j < in.size(); ++j) in[j] = static_cast<unsigned char>(i * 13 + j * 5 + key);
            if (key == 0) in.erase(in.begin());  // 128 bytes for the 1024-bit key
            // All expected results are computed on this thread before any worker starts. The
            // workers then only read inputs and expect.
            expect[key].push_back(peer_raw_private(keys[key]->pkey, in));
            inputs[key].push_back(std::move(in));
        }
    }
    // One counter per thread, so no two threads write the same element.
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread builds its own forms and alternates between the two keys on every
            // iteration.
            Forms f[2] = {forms_of(keys[0], true), forms_of(keys[1], true)};
            for (int i = 0; i < kOps; ++i) {
                for (int key = 0; key < 2; ++key) {
                    kesta_crypto_rsa_private_key k{KESTA_RSA_PRIVATE_CRT, &f[key].crt};
                    // Thread t uses entries t * kOps up to t * kOps + 23, so thread 2 uses 48 to
                    // 71.
                    const Bytes &in = inputs[key][static_cast<size_t>(t * kOps + i)];
                    Bytes out(in.size());
                    if (RsaPrivateOperation(&k, in.data(), out.data()) != 1 ||
                        out != expect[key][static_cast<size_t>(t * kOps + i)])
                        ++wrong[static_cast<size_t>(t)];
                }
            }
        });
    }
    for (auto &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[static_cast<size_t>(t)], 0) << "thread " << t;
}

// Heap blocks freed while a private operation runs, scanned for the key's
// primes through the sanitizer's free hook (called before a block is
// released, so it can still be read).
#if defined(__SANITIZE_ADDRESS__)
// The allocator interface of the sanitizer runtime (GCC ships no header for it).
extern "C" size_t __sanitizer_get_allocated_size(const volatile void *block);
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*on_malloc)(const volatile void *, size_t),
                                                         void (*on_free)(const volatile void *));
struct ResidueScan {
    // on gates the scan. hits is atomic because frees on any thread may add to it.
    static inline std::atomic<bool> on{false};
    static inline std::vector<Bytes> *needles = nullptr;
    static inline std::atomic<int> hits{0};
    // Does nothing; it exists because the install call takes both hooks.
    static void on_malloc(const volatile void *, size_t) {}
    static void on_free(const volatile void *block)
    {
        if (!on || !block) return;
        // The hook gets only the pointer, so the block size comes from the allocator.
        const size_t size = __sanitizer_get_allocated_size(block);
        const auto *bytes = static_cast<const unsigned char *>(const_cast<const void *>(block));
        for (const Bytes &needle : *needles)
            if (size >= needle.size() && std::search(bytes, bytes + size, needle.begin(), needle.end()) != bytes + size)
                ++hits;
    }
};
#endif

// No freed heap block holds a piece of p or q after a private operation, in
// either byte order (GMP keeps little-endian limbs), on whichever path this
// machine takes (AVX-512 IFMA or GMP's powm).
TEST(RsaPrivate, PrimesLeaveNoResidueInFreedMemory) {
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the scan needs AddressSanitizer's free hook";
#else
    ToolKey *k = tool_key(2048, 2);
    std::vector<Bytes> needles;
    // Gives 12 needles: for each prime and each byte order, three 16-byte slices at offsets 8, 56
    // and 104. The last slice ends at 120, inside the 128 bytes.
    for (const kesta_biginteger *prime : {k->p.get(), k->q.get()}) {
        // Each prime of a 2048-bit key is written as 128 bytes.
        Bytes be(128);
        kesta_biginteger_unsigned_tonbuf(prime, be.data(), 128);
        const Bytes le(be.rbegin(), be.rend());
        for (const Bytes &form : {be, le})
            for (long at : {8, 56, 104}) needles.emplace_back(form.begin() + at, form.begin() + at + 16);
    }
    // The needle list is set before the hooks are installed, so on_free never reads a null list
    // once on is true.
    ResidueScan::needles = &needles;
    ASSERT_EQ(__sanitizer_install_malloc_and_free_hooks(ResidueScan::on_malloc, ResidueScan::on_free), 1);
    Forms f = forms_of(k, true);
    kesta_crypto_rsa_private_key key{KESTA_RSA_PRIVATE_CRT, &f.crt};
    Bytes in(256, 0x5A), out(256);
    in[0] = 0x01;
    // Scanning is on only around the three operations. The hooks stay installed afterwards but
    // return at once.
    ResidueScan::on = true;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(RsaPrivateOperation(&key, in.data(), out.data()), 1);
    ResidueScan::on = false;
    EXPECT_EQ(ResidueScan::hits.load(), 0);
#endif
}

TEST(RsaPrivate, EncodersVerifyWithOpenssl) {
    for (int bits : {1024, 1025}) {
        ToolKey *k = tool_key(bits, 2);
        // 1025 bits give 129 bytes.
        const size_t klen = static_cast<size_t>(bits + 7) / 8;
        Forms f = forms_of(k, true);
        kesta_crypto_rsa_private_key key{KESTA_RSA_PRIVATE_CRT, &f.crt};
        RSAKEY pub(kesta_crypto_rsakey_new(k->n.get(), k->e.get()));
        Bytes msg{'p', 's', 's'};
        Bytes h = digest("SHA256", msg);
        // Matches what pss_type and hash_code give for SHA256: first field 3, salt length 32, hash
        // code 1280. The context type used below is 18.
        kesta_pki_pss_param pss{3, 32, 1280};
        Bytes em(klen), sig(klen);
        // The encoded bit length is bits - 1. For 1025 bits that is 1024 bits, which fit in 128
        // bytes, so the 129-byte em must begin with a zero byte.
        ASSERT_EQ(EncodeEmsaPss(em.data(), 32, &pss, kesta_crypto_sha256_function(), h.data(), bits - 1), 1);
        if (bits == 1025) {
            EXPECT_EQ(em[0], 0);
        }
        ASSERT_EQ(RsaPrivateOperation(&key, em.data(), sig.data()), 1);
        CTX ctx(kesta_crypto_rsactx_new(pub.get(), 18, &pss));
        EXPECT_EQ(verify_stream(pub.get(), 18, &pss, msg, sig), 1);
        std::string dir = kesta_test::temp_dir();
        write_file(dir + "/m", msg);
        write_file(dir + "/s", sig);
        // The tool checks the PSS signature against the PEM key with a 32-byte salt.
        run_ok({"openssl", "dgst", "-sha256", "-prverify", k->pem, "-sigopt", "rsa_padding_mode:pss", "-sigopt",
                "rsa_pss_saltlen:32", "-signature", dir + "/s", dir + "/m"});
        // A salt as long as the whole key cannot fit beside the hash, so encoding is refused.
        kesta_pki_pss_param huge{3, static_cast<int32_t>(klen), 1280};
        EXPECT_EQ(EncodeEmsaPss(em.data(), 32, &huge, kesta_crypto_sha256_function(), h.data(), bits - 1), 0);

        // type-1 block
        Bytes info = from_hex("3031300d060960864801650304020105000420");
        info.insert(info.end(), h.begin(), h.end());
        ASSERT_EQ(EncodeEmsaPkcs1(em.data(), static_cast<int32_t>(klen), info.data(), ilen(info)), 1);
        ASSERT_EQ(RsaPrivateOperation(&key, em.data(), sig.data()), 1);
        write_file(dir + "/s", sig);
        run_ok({"openssl", "dgst", "-sha256", "-prverify", k->pem, "-signature", dir + "/s", dir + "/m"});
    }
    // 117 bytes into 128 leave exactly 8 FF bytes (2 + 8 + 1 + 117). 118 bytes would leave 7, so
    // that call is refused.
    Bytes block(128);
    Bytes d117(117, 1), d118(118, 1);
    EXPECT_EQ(EncodeEmsaPkcs1(block.data(), 128, d117.data(), 117), 1);
    EXPECT_EQ(to_hex(Bytes(block.begin(), block.begin() + 11)), "0001ffffffffffffffff00");
    EXPECT_EQ(EncodeEmsaPkcs1(block.data(), 128, d118.data(), 118), 0);
}
