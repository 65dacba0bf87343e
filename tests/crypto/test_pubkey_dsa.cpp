// DSA keys and verification against the NIST SigVer file and the openssl tool.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <regex>
#include <set>

#include "pubkey_test_util.h"

using namespace pktest;
using kesta_test::from_hex;
using kesta_test::read_file;
using kesta_test::run_ok;
using kesta_test::write_file;

namespace {

using DSAKEY = Owned<kesta_crypto_dsakey, kesta_crypto_dsakey_free>;
using CTX = Owned<kesta_crypto_dsactx, kesta_crypto_dsactx_free>;

const kesta_hash_method *method(const std::string &sha) {
    if (sha == "SHA-1" || sha == "SHA1") return kesta_crypto_sha1_function();
    if (sha == "SHA-224") return kesta_crypto_sha224_function();
    if (sha == "SHA-256" || sha == "SHA256") return kesta_crypto_sha256_function();
    if (sha == "SHA-384") return kesta_crypto_sha384_function();
    return kesta_crypto_sha512_function();
}

// DER SEQUENCE { INTEGER r, INTEGER s } for values given in hex.
Bytes der_pair(const std::string &r, const std::string &s) {
    auto integer = [](std::string hex) {
        if (hex.size() % 2) hex = "0" + hex;
        Bytes v = from_hex(hex);
        while (v.size() > 1 && v[0] == 0 && !(v[1] & 0x80)) v.erase(v.begin());
        if (v[0] & 0x80) v.insert(v.begin(), 0);
        Bytes out{0x02, static_cast<unsigned char>(v.size())};
        out.insert(out.end(), v.begin(), v.end());
        return out;
    };
    Bytes body = integer(r), sb = integer(s);
    body.insert(body.end(), sb.begin(), sb.end());
    Bytes out{0x30, static_cast<unsigned char>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace

TEST(Dsa, NistSigVerVectors) {
    auto records = read_rsp(kesta_test::vectors_dir() + "/asymmetric/DSA/FIPS_186-3/SigVer.rsp", "Result");
    ASSERT_EQ(records.size(), 300u);
    std::regex sect(R"(\[mod = L=\d+, N=\d+, (SHA-\d+)\])");
    // The key checks run on the first domain of each size (the primality tests
    // of a 3072-bit p dominate the run); the other records get the same kind of
    // record filled directly, so every signature is still checked.
    DSAKEY domain;
    std::string domain_id;
    std::set<std::string> sizes_checked;
    auto direct = [](const Record &r) {
        auto *k = static_cast<kesta_crypto_dsakey *>(kesta_malloc(sizeof(kesta_crypto_dsakey), __FILE__, __LINE__));
        *k = {bn_hex(r.fields.at("P")).release(), bn_hex(r.fields.at("Q")).release(),
              bn_hex(r.fields.at("G")).release(), nullptr, bn_hex(r.fields.at("Y")).release()};
        return k;
    };
    for (const Record &r : records) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(r.section, m, sect)) << r.section;
        const kesta_hash_method *hm = method(m[1]);
        std::string id = r.fields.at("P") + r.fields.at("Q") + r.fields.at("G");
        DSAKEY key;
        std::string size = r.section.substr(0, r.section.rfind(','));
        if (id != domain_id && sizes_checked.insert(size).second) {
            key.reset(kesta_crypto_dsakey_new(bn_hex(r.fields.at("P")).get(), bn_hex(r.fields.at("Q")).get(),
                                              bn_hex(r.fields.at("G")).get(), bn_hex(r.fields.at("Y")).get()));
            ASSERT_TRUE(key) << r.section;
            domain.reset(kesta_crypto_dsakey_dup(key.get()));
            domain_id = id;
        } else {
            if (id != domain_id) {
                domain.reset(direct(r));
                domain_id = id;
            }
            key.reset(kesta_crypto_dsakey_dup(domain.get()));
            kesta_biginteger_free(key->y);
            key->y = bn_hex(r.fields.at("Y")).release();
        }
        int got = 0;
        if (key) {
            CTX ctx(kesta_crypto_dsactx_new(key.get(), hm));
            EXPECT_TRUE(ctx) << r.section;
            Bytes msg = from_hex(r.fields.at("Msg"));
            Bytes sig = der_pair(r.fields.at("R"), r.fields.at("S"));
            if (ctx && kesta_crypto_dsa_verify_init(ctx.get()) == 1 &&
                kesta_crypto_dsa_verify_update(ctx.get(), msg.data(), static_cast<int32_t>(msg.size())) == 1)
                got = kesta_crypto_dsa_verify_final(ctx.get(), sig.data(), static_cast<int32_t>(sig.size()));
        }
        EXPECT_EQ(got, r.fields.at("Result")[0] == 'P' ? 1 : 0) << r.section << " " << r.fields.at("Result");
    }
}

TEST(Dsa, OpensslToolSignaturesAndKeyChecks) {
    // a 2048/256 key pair of the NIST file, written as PEM for the tool
    auto records = read_rsp(kesta_test::vectors_dir() + "/asymmetric/DSA/FIPS_186-3/SigVer.rsp", "Result");
    const Record *rec = nullptr;
    for (const Record &r : records)
        if (r.section.find("L=2048, N=256") != std::string::npos && r.fields.at("Result")[0] == 'P') {
            rec = &r;
            break;
        }
    ASSERT_NE(rec, nullptr);
    auto obn = [&](const char *f) {
        Bytes b = from_hex(rec->fields.at(f));
        return BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr);
    };
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    BIGNUM *P = obn("P"), *Q = obn("Q"), *G = obn("G"), *X = obn("X"), *Y = obn("Y");
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, P);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_Q, Q);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, G);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, X);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, Y);
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *fctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
    EVP_PKEY *made = nullptr;
    EVP_PKEY_fromdata_init(fctx);
    ASSERT_EQ(EVP_PKEY_fromdata(fctx, &made, EVP_PKEY_KEYPAIR, params), 1);
    std::string dir = kesta_test::temp_dir();
    BIO *out = BIO_new_file((dir + "/dsa.pem").c_str(), "w");
    PEM_write_bio_PrivateKey(out, made, nullptr, nullptr, 0, nullptr, nullptr);
    BIO_free(out);
    EVP_PKEY_free(made);
    EVP_PKEY_CTX_free(fctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    for (BIGNUM *b : {P, Q, G, X, Y}) BN_free(b);
    BN p = bn_hex(rec->fields.at("P")), q = bn_hex(rec->fields.at("Q")), g = bn_hex(rec->fields.at("G")),
       y = bn_hex(rec->fields.at("Y"));
    DSAKEY key(kesta_crypto_dsakey_new(p.get(), q.get(), g.get(), y.get()));
    ASSERT_TRUE(key);
    DSAKEY copy(kesta_crypto_dsakey_dup(key.get()));
    BN y2(kesta_crypto_dsakey_gety(copy.get()));
    EXPECT_EQ(kesta_biginteger_cmp(y2.get(), y.get()), 0);

    Bytes msg(100, 'd');
    write_file(dir + "/msg", msg);
    run_ok({"openssl", "dgst", "-sha256", "-sign", dir + "/dsa.pem", "-out", dir + "/sig", dir + "/msg"});
    Bytes sig = read_file(dir + "/sig");
    const int32_t sl = static_cast<int32_t>(sig.size());
    CTX ctx(kesta_crypto_dsactx_new(key.get(), kesta_crypto_sha256_function()));
    ASSERT_TRUE(ctx);
    ASSERT_EQ(kesta_crypto_dsa_verify_init(ctx.get()), 1);
    EXPECT_EQ(kesta_crypto_dsa_verify_update(ctx.get(), nullptr, 0), 1);
    EXPECT_EQ(kesta_crypto_dsa_verify_update(ctx.get(), msg.data(), -1), 0);
    ASSERT_EQ(kesta_crypto_dsa_verify_update(ctx.get(), msg.data(), 100), 1);
    EXPECT_EQ(kesta_crypto_dsa_verify_final(ctx.get(), sig.data(), sl), 1);
    Bytes h = digest("SHA256", msg);
    EXPECT_EQ(kesta_crypto_dsa_verifyhash(ctx.get(), h.data(), 32, sig.data(), sl), 1);
    Bytes extra = sig;
    extra.push_back(0);
    EXPECT_EQ(kesta_crypto_dsa_verifyhash(ctx.get(), h.data(), 32, extra.data(), sl + 1), 0);
    h[31] ^= 1;
    EXPECT_EQ(kesta_crypto_dsa_verifyhash(ctx.get(), h.data(), 32, sig.data(), sl), 0);
    // a hash method of 20 bytes cannot check a 32-byte hash
    CTX ctx1(kesta_crypto_dsactx_new(key.get(), kesta_crypto_sha1_function()));
    ASSERT_TRUE(ctx1);
    h[31] ^= 1;
    EXPECT_EQ(kesta_crypto_dsa_verifyhash(ctx1.get(), h.data(), 32, sig.data(), sl), 0);

    // key checks
    BN zero(kesta_biginteger_new(0)), one(kesta_biginteger_new(1));
    BN p1(kesta_biginteger_sub(p.get(), one.get()));
    EXPECT_FALSE(DSAKEY(kesta_crypto_dsakey_new(p.get(), q.get(), one.get(), y.get())));
    EXPECT_FALSE(DSAKEY(kesta_crypto_dsakey_new(p.get(), q.get(), zero.get(), y.get())));
    EXPECT_FALSE(DSAKEY(kesta_crypto_dsakey_new(p.get(), q.get(), g.get(), zero.get())));
    EXPECT_FALSE(DSAKEY(kesta_crypto_dsakey_new(p.get(), q.get(), g.get(), p.get())));
    EXPECT_FALSE(DSAKEY(kesta_crypto_dsakey_new(p.get(), q.get(), p1.get(), y.get())));  // order 2, not q
    // r = 0, r = q, s = q
    std::string qh = hex_of(q.get());
    for (auto [r, s] : std::vector<std::pair<std::string, std::string>>{{"00", "01"}, {qh, "01"}, {"01", qh}}) {
        Bytes bad = der_pair(r, s);
        EXPECT_EQ(kesta_crypto_dsa_verifyhash(ctx.get(), h.data(), 32, bad.data(), static_cast<int32_t>(bad.size())), 0);
    }
}
