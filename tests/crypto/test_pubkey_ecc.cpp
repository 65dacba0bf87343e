// EC curves, points, public keys, ECDSA and SM2 verification, checked against
// openssl (tool and libcrypto), the NIST SigVer vectors and GM/T 0003.5.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <regex>
#include <sstream>

#include "pubkey_test_util.h"

using namespace pktest;
using kesta_test::from_hex;
using kesta_test::to_hex;

namespace {

using PT = Owned<kesta_ecc_point, kesta_ecc_freepoint>;
using KEY = Owned<kesta_ecc_pubkey, kesta_ecc_freepubkey>;

const kesta_ecc_domainparameters *curve(const char *name) {
    const kesta_ecc_domainparameters *d = kesta_ecc_newdomainparameters(name);
    EXPECT_NE(d, nullptr) << name;
    return d;
}

// Our name and openssl's name for the curves openssl knows.
const std::vector<std::pair<const char *, const char *>> kOpensslCurves = {
    {"secp224k1", "secp224k1"}, {"secp224r1", "secp224r1"}, {"secp192k1", "secp192k1"},
    {"secp192r1", "prime192v1"}, {"secp256r1", "prime256v1"}, {"secp256k1", "secp256k1"},
    {"secp384r1", "secp384r1"}, {"secp521r1", "secp521r1"}, {"secp160r1", "secp160r1"},
    {"secp160r2", "secp160r2"}, {"SM2", "SM2"},
};

std::string point_hex(const kesta_ecc_domainparameters *d, const kesta_ecc_point *p) {
    int32_t len = 0;
    if (kesta_ecc_encode_point(d->bits, p, nullptr, &len) != 1) return "?";
    Bytes out(len);
    if (kesta_ecc_encode_point(d->bits, p, out.data(), &len) != 1) return "?";
    return to_hex(out);
}

// A fresh key from libcrypto: private scalar and encoded public point.
struct PeerKey {
    EVP_PKEY *pkey = nullptr;
    BN d;
    Bytes pub;
    ~PeerKey() { EVP_PKEY_free(pkey); }
};

std::unique_ptr<PeerKey> peer_key(const char *ossl_name) {
    auto k = std::make_unique<PeerKey>();
    k->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, strcmp(ossl_name, "SM2") == 0 ? "SM2" : "EC",
                                ossl_name);
    if (!k->pkey) return nullptr;
    BIGNUM *priv = nullptr;
    EVP_PKEY_get_bn_param(k->pkey, OSSL_PKEY_PARAM_PRIV_KEY, &priv);
    Bytes pb(BN_num_bytes(priv));
    BN_bn2bin(priv, pb.data());
    BN_clear_free(priv);
    k->d = bn_bytes(pb);
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(k->pkey, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &len);
    k->pub.resize(len);
    EVP_PKEY_get_octet_string_param(k->pkey, OSSL_PKEY_PARAM_PUB_KEY, k->pub.data(), len, &len);
    return k;
}

}  // namespace

TEST(EcCurves, ConstantsEqualOpensslExplicitParameters) {
    for (auto [ours, theirs] : kOpensslCurves) {
        std::string text =
            kesta_test::run_ok({"openssl", "ecparam", "-name", theirs, "-param_enc", "explicit", "-text", "-noout"});
        std::map<std::string, std::string> v;
        std::string cur;
        std::istringstream in(text);
        std::string line;
        std::regex head(R"(^(Prime|A|B|Generator \(uncompressed\)|Order|Cofactor):\s*(.*)$)");
        std::smatch m;
        while (std::getline(in, line)) {
            if (std::regex_match(line, m, head)) {
                cur = m[1];
                v[cur] = m[2];
            } else if (!cur.empty() && line.rfind("    ", 0) == 0) {
                v[cur] += line;
            } else {
                cur.clear();
            }
        }
        auto clean = [](std::string s) {
            auto sp = s.find(" (");  // small values are written "5 (0x5)"
            if (sp != std::string::npos) s = s.substr(0, sp);
            std::string o;
            for (char c : s)
                if (isxdigit(static_cast<unsigned char>(c))) o += c;
            return norm_hex(o);
        };
        const kesta_ecc_domainparameters *d = curve(ours);
        ASSERT_NE(d, nullptr);
        SCOPED_TRACE(ours);
        EXPECT_EQ(hex_of(d->p), clean(v["Prime"]));
        EXPECT_EQ(hex_of(d->a), clean(v["A"]));
        EXPECT_EQ(hex_of(d->b), clean(v["B"]));
        EXPECT_EQ(hex_of(d->n), clean(v["Order"]));
        EXPECT_EQ(hex_of(d->h), clean(v["Cofactor"]));
        EXPECT_EQ(norm_hex(point_hex(d, d->G)), clean(v["Generator (uncompressed)"]));
        EXPECT_EQ(kesta_biginteger_getbitcount(d->p), d->bits);
    }
    // WAPI is unknown to openssl: its generator lies on its curve and has order n.
    const kesta_ecc_domainparameters *w = curve("wapi");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(kesta_ecc_point_oncurve(w, w->G), 1);
    PT nG(kesta_ecc_point_mul(w, w->G, w->n));
    ASSERT_TRUE(nG);
    EXPECT_TRUE(kesta_ecc_point_isinfinity(nG.get()));
}

TEST(EcCurves, NamesAndAliases) {
    const kesta_ecc_domainparameters *p256 = curve("secp256r1");
    for (const char *alias : {"P-256", "p-256", "1.2.840.10045.3.1.7", "SECP256R1"})
        EXPECT_EQ(kesta_ecc_newdomainparameters(alias), p256) << alias;
    for (const char *bad : {"P-256 ", "P256", "1.2.840.10045.3.1.7.1", "", "secp256r2"})
        EXPECT_EQ(kesta_ecc_newdomainparameters(bad), nullptr) << bad;
    EXPECT_EQ(kesta_ecc_newdomainparameters(nullptr), nullptr);
    EXPECT_EQ(kesta_ecc_newdomainparameters("1.2.156.10197.1.301"), curve("SM2"));
    EXPECT_EQ(kesta_ecc_newdomainparameters("sm2"), curve("SM2"));
    EXPECT_EQ(kesta_ecc_newdomainparameters("wapi"), curve("WAPI"));
    EXPECT_EQ(kesta_ecc_domainparameters_getbits(curve("P-521")), 521);
    EXPECT_EQ(kesta_ecc_domainparameters_getbits(nullptr), -1);
    char *name = kesta_ecc_domainparameters_getname(curve("p-384"));
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "secp384r1");
    kesta_free(name);
    EXPECT_NE(curve("secp256r1")->fixed_base, nullptr);
    EXPECT_NE(curve("SM2")->fixed_base, nullptr);
    EXPECT_EQ(curve("secp384r1")->fixed_base, nullptr);
}

// d * G, by the constant-time and the public method, equals libcrypto's public key.
TEST(EcPoints, ScalarMultiplicationMatchesLibcryptoKeys) {
    for (auto [ours, theirs] : kOpensslCurves) {
        SCOPED_TRACE(ours);
        const kesta_ecc_domainparameters *d = curve(ours);
        for (int i = 0; i < 2; ++i) {
            auto k = peer_key(theirs);
            ASSERT_TRUE(k);
            PT ct(kesta_ecc_point_mul(d, d->G, k->d.get()));
            PT pub(kesta_ecc_point_mul_public(d, d->G, k->d.get()));
            ASSERT_TRUE(ct && pub);
            EXPECT_EQ(point_hex(d, ct.get()), to_hex(k->pub));
            EXPECT_EQ(point_hex(d, pub.get()), to_hex(k->pub));
            KEY key(kesta_ecc_newpubkeyfromocts(d, k->pub.data(), static_cast<int32_t>(k->pub.size())));
            EXPECT_TRUE(key);
        }
    }
}

TEST(EcPoints, EdgeCasesOfTheGroupLaw) {
    for (const char *name : {"secp256r1", "SM2", "secp160r1", "secp224k1", "WAPI", "secp521r1"}) {
        SCOPED_TRACE(name);
        const kesta_ecc_domainparameters *d = curve(name);
        BN zero(kesta_biginteger_new(0)), one(kesta_biginteger_new(1));
        BN nm1(kesta_biginteger_sub(d->n, one.get()));
        BN nm2(kesta_biginteger_sub(nm1.get(), one.get()));
        BN np1(kesta_biginteger_add(d->n, one.get()));
        PT negG(kesta_ecc_newpoint(d->G->x, BN(kesta_biginteger_sub(d->p, d->G->y)).get()));
        for (auto mul : {kesta_ecc_point_mul, kesta_ecc_point_mul_public}) {
            PT r0(mul(d, d->G, zero.get()));
            ASSERT_TRUE(r0);
            EXPECT_TRUE(kesta_ecc_point_isinfinity(r0.get()));
            PT rn(mul(d, d->G, d->n));
            ASSERT_TRUE(rn);
            EXPECT_TRUE(kesta_ecc_point_isinfinity(rn.get()));
            PT r1(mul(d, d->G, one.get()));
            EXPECT_EQ(point_hex(d, r1.get()), point_hex(d, d->G));
            PT rnp1(mul(d, d->G, np1.get()));
            EXPECT_EQ(point_hex(d, rnp1.get()), point_hex(d, d->G));
            PT rm1(mul(d, d->G, nm1.get()));
            EXPECT_EQ(point_hex(d, rm1.get()), point_hex(d, negG.get()));
            // (n - 2) G + G = -G; 2G = G + G
            PT rm2(mul(d, d->G, nm2.get()));
            PT sum(kesta_ecc_point_add(d, rm2.get(), d->G));
            EXPECT_EQ(point_hex(d, sum.get()), point_hex(d, negG.get()));
        }
        // a scalar away from the ends: the co-Z ladder against the public method
        BN k = bn_hex("5d2a3c48b1f09e7764a1");
        PT ct(kesta_ecc_point_mul(d, negG.get(), k.get())), pub(kesta_ecc_point_mul_public(d, negG.get(), k.get()));
        EXPECT_EQ(point_hex(d, ct.get()), point_hex(d, pub.get()));
        PT inf(kesta_ecc_point_add(d, d->G, negG.get()));
        ASSERT_TRUE(inf);
        EXPECT_TRUE(kesta_ecc_point_isinfinity(inf.get()));
        PT twice(kesta_ecc_point_add(d, d->G, d->G));
        PT dbl(kesta_ecc_point_double(d, d->G));
        EXPECT_EQ(point_hex(d, twice.get()), point_hex(d, dbl.get()));
        PT infG(kesta_ecc_newinfinitypoint());
        PT g2(kesta_ecc_point_add(d, infG.get(), d->G));
        EXPECT_EQ(point_hex(d, g2.get()), point_hex(d, d->G));
        EXPECT_EQ(kesta_ecc_point_oncurve(d, infG.get()), 1);
        EXPECT_EQ(kesta_ecc_point_oncurve(d, negG.get()), 1);
    }
}

TEST(EcPoints, FixedBaseTableAgreesWithTheLadder) {
    for (const char *name : {"secp256r1", "SM2"}) {
        const kesta_ecc_domainparameters *d = curve(name);
        // entry m is 16^m G
        for (int m : {0, 1, 2, 63}) {
            BN k = bn_hex("1" + std::string(m, '0'));  // 16^m
            PT ref(kesta_ecc_point_mul(d, d->G, k.get()));
            EXPECT_EQ(point_hex(d, d->fixed_base[m]), point_hex(d, ref.get())) << name << " " << m;
        }
        BN one(kesta_biginteger_new(1));
        BN nm1(kesta_biginteger_sub(d->n, one.get()));
        std::vector<BN> ks;
        for (int64_t v : {1, 15, 16, 17}) ks.emplace_back(kesta_biginteger_new(v));
        ks.push_back(bn_hex("1" + std::string(63, '0')));  // 2^252
        ks.emplace_back(kesta_biginteger_dup(nm1.get()));
        for (auto &k : ks) {
            PT a(kesta_ecc_point_mul_public(d, d->G, k.get()));
            PT b(kesta_ecc_point_mul(d, d->G, k.get()));
            ASSERT_TRUE(a && b);
            EXPECT_EQ(point_hex(d, a.get()), point_hex(d, b.get())) << name << " " << hex_of(k.get());
        }
    }
}

TEST(EcPoints, PublicKeyValidationAndCoding) {
    const kesta_ecc_domainparameters *d = curve("secp256r1");
    KEY good(kesta_ecc_newpubkey(d, d->G));
    ASSERT_TRUE(good);
    EXPECT_EQ(kesta_ecc_getdomainparametersfrompubkey(good.get()), d);
    PT back(kesta_ecc_getpubkeypoint(good.get()));
    EXPECT_EQ(point_hex(d, back.get()), point_hex(d, d->G));
    BN one(kesta_biginteger_new(1));
    BN py1(kesta_biginteger_add(BN(kesta_biginteger_sub(d->p, d->G->y)).get(), one.get()));
    PT off(kesta_ecc_newpoint(d->G->x, py1.get()));
    EXPECT_FALSE(KEY(kesta_ecc_newpubkey(d, off.get())));
    PT xp(kesta_ecc_newpoint(d->p, d->G->y));
    EXPECT_FALSE(KEY(kesta_ecc_newpubkey(d, xp.get())));
    BN negx(kesta_biginteger_neg(d->G->x));
    PT neg(kesta_ecc_newpoint(negx.get(), d->G->y));
    EXPECT_FALSE(KEY(kesta_ecc_newpubkey(d, neg.get())));
    PT inf(kesta_ecc_newinfinitypoint());
    EXPECT_FALSE(KEY(kesta_ecc_newpubkey(d, inf.get())));
    EXPECT_EQ(kesta_ecc_newpoint(d->G->x, nullptr), nullptr);
    // many distinct keys pass through the bounded cache and stay valid
    for (int i = 2; i < 300; ++i) {
        BN k(kesta_biginteger_new(i));
        PT p(kesta_ecc_point_mul_public(d, d->G, k.get()));
        ASSERT_TRUE(KEY(kesta_ecc_newpubkey(d, p.get()))) << i;
    }
    EXPECT_TRUE(KEY(kesta_ecc_newpubkey(d, d->G)));

    // uncompressed coding
    int32_t len = 0;
    EXPECT_EQ(kesta_ecc_encode_point(256, d->G, nullptr, &len), 1);
    EXPECT_EQ(len, 65);
    Bytes buf(65);
    len = 64;
    EXPECT_EQ(kesta_ecc_encode_point(256, d->G, buf.data(), &len), -100);
    EXPECT_EQ(len, 65);
    len = 65;
    ASSERT_EQ(kesta_ecc_encode_point(256, d->G, buf.data(), &len), 1);
    EXPECT_TRUE(KEY(kesta_ecc_newpubkeyfromocts(d, buf.data(), 65)));
    Bytes longer = buf;
    longer.push_back(0);
    EXPECT_FALSE(KEY(kesta_ecc_newpubkeyfromocts(d, longer.data(), 66)));
    EXPECT_FALSE(KEY(kesta_ecc_newpubkeyfromocts(d, buf.data(), 64)));
    Bytes comp(buf.begin(), buf.begin() + 33);
    comp[0] = 0x02;
    EXPECT_FALSE(KEY(kesta_ecc_newpubkeyfromocts(d, comp.data(), 33)));
    comp[0] = 0x03;
    EXPECT_FALSE(KEY(kesta_ecc_newpubkeyfromocts(d, comp.data(), 33)));
    len = 1;
    ASSERT_EQ(kesta_ecc_encode_point(256, inf.get(), buf.data(), &len), 1);
    EXPECT_EQ(len, 1);
    EXPECT_EQ(buf[0], 0);
    EXPECT_FALSE(KEY(kesta_ecc_newpubkeyfromocts(d, buf.data(), 1)));
    const kesta_ecc_domainparameters *p521 = curve("secp521r1");
    EXPECT_EQ(kesta_ecc_encode_point(521, p521->G, nullptr, &len), 1);
    EXPECT_EQ(len, 133);
}

// The NIST CAVS SigVer file: every P-curve record gives the expected result.
TEST(Ecdsa, NistSigVerVectors) {
    auto records = read_rsp(kesta_test::vectors_dir() + "/asymmetric/ECDSA/FIPS_186-3/SigVer.rsp", "Result");
    int checked = 0;
    std::regex sect(R"(\[(P-\d+),SHA-(\d+)\])");
    for (const Record &r : records) {
        std::smatch m;
        if (!std::regex_match(r.section, m, sect)) continue;
        const kesta_ecc_domainparameters *d = curve(m[1].str().c_str());
        std::string sha = "SHA" + m[2].str();
        if (sha == "SHA1") sha = "SHA1";
        Bytes h = digest(sha.c_str(), from_hex(r.fields.at("Msg")));
        BN qx = bn_hex(r.fields.at("Qx")), qy = bn_hex(r.fields.at("Qy"));
        PT q(kesta_ecc_newpoint(qx.get(), qy.get()));
        KEY key(kesta_ecc_newpubkey(d, q.get()));
        bool expect = r.fields.at("Result")[0] == 'P';
        int got = 0;
        if (key) {
            BN R = bn_hex(r.fields.at("R")), S = bn_hex(r.fields.at("S"));
            got = kesta_ecc_ecdsa_verifyhash(key.get(), h.data(), static_cast<int32_t>(h.size()), R.get(), S.get());
        }
        EXPECT_EQ(got == 1, expect) << r.section << " " << r.fields.at("Result") << " Qx=" << r.fields.at("Qx");
        ++checked;
    }
    EXPECT_EQ(checked, 375);
}

// The openssl tool signs on every curve it knows; a SHA-512 digest is longer
// than every order, so the bit-exact truncation is exercised (161-bit orders too).
TEST(Ecdsa, OpensslToolSignaturesOnEveryCurve) {
    std::string dir = kesta_test::temp_dir();
    std::string msg = "abc";
    kesta_test::write_file(dir + "/msg", msg);
    for (auto [ours, theirs] : kOpensslCurves) {
        if (strcmp(ours, "SM2") == 0) continue;
        SCOPED_TRACE(ours);
        const kesta_ecc_domainparameters *d = curve(ours);
        std::string pem = dir + "/" + ours + ".pem", der = dir + "/" + ours + ".pub";
        kesta_test::run_ok({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", std::string("ec_paramgen_curve:") + theirs,
                            "-out", pem});
        kesta_test::run_ok({"openssl", "pkey", "-in", pem, "-pubout", "-outform", "DER", "-out", der});
        Bytes spki = kesta_test::read_file(der);
        const size_t plen = 2 * ((d->bits + 7) / 8) + 1;  // the point ends the SubjectPublicKeyInfo
        Bytes pub(spki.end() - static_cast<long>(plen), spki.end());
        KEY key(kesta_ecc_newpubkeyfromocts(d, pub.data(), static_cast<int32_t>(pub.size())));
        ASSERT_TRUE(key);
        for (const char *md : {"SHA1", "SHA512"}) {
            std::string opt = strcmp(md, "SHA1") == 0 ? "-sha1" : "-sha512";
            kesta_test::run_ok({"openssl", "dgst", opt, "-sign", pem, "-out", dir + "/sig", dir + "/msg"});
            Bytes sig = kesta_test::read_file(dir + "/sig");
            Bytes h = digest(md, Bytes(msg.begin(), msg.end()));
            int32_t hl = static_cast<int32_t>(h.size()), sl = static_cast<int32_t>(sig.size());
            EXPECT_EQ(kesta_ecc_ecdsa_verifyhashex(key.get(), h.data(), hl, sig.data(), sl), 1) << md;
            Bytes bad = h;
            bad[0] ^= 0x80;  // the leading bits always count
            EXPECT_EQ(kesta_ecc_ecdsa_verifyhashex(key.get(), bad.data(), hl, sig.data(), sl), 0) << md;
            Bytes extra = sig;
            extra.push_back(0);  // nothing may follow the DER signature
            EXPECT_EQ(kesta_ecc_ecdsa_verifyhashex(key.get(), h.data(), hl, extra.data(), sl + 1), 0);
            EXPECT_EQ(kesta_ecc_ecdsa_verifyhashex(key.get(), h.data(), hl, sig.data(), 0), 0);
        }
    }
}

TEST(Ecdsa, RangeChecksOnRAndS) {
    const kesta_ecc_domainparameters *d = curve("secp256r1");
    auto k = peer_key("prime256v1");
    KEY key(kesta_ecc_newpubkeyfromocts(d, k->pub.data(), static_cast<int32_t>(k->pub.size())));
    Bytes h = digest("SHA256", Bytes{'x'});
    BN zero(kesta_biginteger_new(0)), one(kesta_biginteger_new(1));
    BN big(kesta_biginteger_add(d->n, one.get()));
    BN neg(kesta_biginteger_new(-5));
    const kesta_biginteger *bad[] = {zero.get(), d->n, big.get(), neg.get()};
    for (const kesta_biginteger *v : bad) {
        EXPECT_EQ(kesta_ecc_ecdsa_verifyhash(key.get(), h.data(), 32, v, one.get()), 0);
        EXPECT_EQ(kesta_ecc_ecdsa_verifyhash(key.get(), h.data(), 32, one.get(), v), 0);
        EXPECT_EQ(kesta_ecc_sm2_verifyhash(key.get(), h.data(), 32, v, one.get()), 0);
    }
    // a negative INTEGER in the DER form
    Bytes der = from_hex("3006020180020101");
    EXPECT_EQ(kesta_ecc_ecdsa_verifyhashex(key.get(), h.data(), 32, der.data(), 8), 0);
}

namespace {

// e = SM3(Z || M), Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA)
Bytes sm2_e(const kesta_ecc_domainparameters *d, const Bytes &pub, const std::string &id, const Bytes &msg) {
    Bytes z;
    uint16_t bits = static_cast<uint16_t>(id.size() * 8);
    z.push_back(static_cast<unsigned char>(bits >> 8));
    z.push_back(static_cast<unsigned char>(bits));
    z.insert(z.end(), id.begin(), id.end());
    for (const kesta_biginteger *v : {d->a, d->b, d->G->x, d->G->y}) {
        Bytes b(32);
        kesta_biginteger_unsigned_tonbuf(v, b.data(), 32);
        z.insert(z.end(), b.begin(), b.end());
    }
    z.insert(z.end(), pub.begin() + 1, pub.end());
    Bytes zh = digest("SM3", z);
    zh.insert(zh.end(), msg.begin(), msg.end());
    return digest("SM3", zh);
}

}  // namespace

// The worked example of GM/T 0003.5 on the recommended curve.
TEST(Sm2, StandardExample) {
    const kesta_ecc_domainparameters *d = curve("SM2");
    BN dA = bn_hex("3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8");
    PT pA(kesta_ecc_point_mul(d, d->G, dA.get()));
    EXPECT_EQ(norm_hex(point_hex(d, pA.get())),
              norm_hex("0409F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020"
                       "CCEA490CE26775A52DC6EA718CC1AA600AED05FBF35E084A6632F6072DA9AD13"));
    KEY key(kesta_ecc_newpubkey(d, pA.get()));
    ASSERT_TRUE(key);
    Bytes pub = from_hex(point_hex(d, pA.get()));
    std::string msg = "message digest";
    Bytes e = sm2_e(d, pub, "1234567812345678", Bytes(msg.begin(), msg.end()));
    EXPECT_EQ(norm_hex(to_hex(e)), norm_hex("F0B43E94BA45ACCAACE692ED534382EB17E6AB5A19CE7B31F4486FDFC0D28640"));
    BN r = bn_hex("F5A03B0648D2C4630EEAC513E1BB81A15944DA3827D5B74143AC7EACEEE720B3");
    BN s = bn_hex("B1B6AA29DF212FD8763182BC0D421CA1BB9038FD1F7F42D4840B69C485BBC1AA");
    EXPECT_EQ(kesta_ecc_sm2_verifyhash(key.get(), e.data(), 32, r.get(), s.get()), 1);
    e[31] ^= 1;
    EXPECT_EQ(kesta_ecc_sm2_verifyhash(key.get(), e.data(), 32, r.get(), s.get()), 0);
    // r + s = n gives t = 0
    BN s2(kesta_biginteger_sub(d->n, r.get()));
    EXPECT_EQ(kesta_ecc_sm2_verifyhash(key.get(), e.data(), 32, r.get(), s2.get()), 0);
}

// The openssl tool signs with the identifier 1234567812345678 (its default is empty).
TEST(Sm2, OpensslToolSignatures) {
    std::string dir = kesta_test::temp_dir();
    kesta_test::run_ok({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:SM2",
                        "-out", dir + "/sm2.pem"});
    std::string pubtext = kesta_test::run_ok({"openssl", "pkey", "-in", dir + "/sm2.pem", "-pubout",
                                              "-outform", "DER", "-out", dir + "/sm2pub.der"});
    Bytes spki = kesta_test::read_file(dir + "/sm2pub.der");
    Bytes pub(spki.end() - 65, spki.end());
    const kesta_ecc_domainparameters *d = curve("SM2");
    KEY key(kesta_ecc_newpubkeyfromocts(d, pub.data(), 65));
    ASSERT_TRUE(key);
    for (std::string msg : {std::string("abc"), std::string(), std::string(1000, 'q')}) {
        kesta_test::write_file(dir + "/msg", msg);
        kesta_test::run_ok({"openssl", "pkeyutl", "-sign", "-inkey", dir + "/sm2.pem", "-rawin", "-digest", "sm3",
                            "-pkeyopt", "distid:1234567812345678", "-in", dir + "/msg", "-out", dir + "/sig"});
        Bytes sig = kesta_test::read_file(dir + "/sig");
        Bytes e = sm2_e(d, pub, "1234567812345678", Bytes(msg.begin(), msg.end()));
        EXPECT_EQ(kesta_ecc_sm2_verifyhashex(key.get(), e.data(), 32, sig.data(), static_cast<int32_t>(sig.size())), 1);
        Bytes e0 = sm2_e(d, pub, "", Bytes(msg.begin(), msg.end()));
        EXPECT_EQ(kesta_ecc_sm2_verifyhashex(key.get(), e0.data(), 32, sig.data(), static_cast<int32_t>(sig.size())), 0);
    }
}

namespace {

// k * P by libcrypto as the uncompressed encoding ("00" for the point at infinity).
std::string peer_mul(EC_GROUP *group, const std::string &point_hex_in, const kesta_biginteger *k) {
    BIGNUM *kb = nullptr;
    BN_hex2bn(&kb, hex_of(k).c_str());
    Bytes in = from_hex(point_hex_in);
    EC_POINT *pt = EC_POINT_new(group), *r = EC_POINT_new(group);
    EC_POINT_oct2point(group, pt, in.data(), in.size(), nullptr);
    const BIGNUM *ks[] = {kb};
    const EC_POINT *ps[] = {pt};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    EC_POINTs_mul(group, r, nullptr, 1, ps, ks, nullptr);
#pragma GCC diagnostic pop
    std::string out = "00";
    if (!EC_POINT_is_at_infinity(group, r)) {
        Bytes enc(133);
        size_t len = EC_POINT_point2oct(group, r, POINT_CONVERSION_UNCOMPRESSED, enc.data(), enc.size(), nullptr);
        enc.resize(len);
        out = to_hex(enc);
    }
    EC_POINT_free(pt);
    EC_POINT_free(r);
    BN_free(kb);
    return out;
}

}  // namespace

// k * G (the comb, secret and public) and k * Q (the ladder and wNAF) for
// scalars at the ends of the range, with long runs of zeros or ones, and
// whose signed 4-bit digits are all at their extremes, against libcrypto.
TEST(EcPoints, EdgeScalarsMatchLibcrypto) {
    const std::vector<std::string> fixed = {
        "0", "1", "2", "7", "8", "9", "F", "10", "11", "88", "FF",
        "8000000000000000000000000000000000000000000000000000000000000000",
        "8000000000000000000000000000000000000000000000000000000000000001",
        "1000000000000000000000000000000000000000000000000000000000000000",
        "100000000000000000000000000000000",
        "10000000000000000000000000000000000000000000000000000000000000001",  // > 2^256
        "4000000000000000000000000000000000000000000000000000000000000001",
        "8888888888888888888888888888888888888888888888888888888888888888",
        "7777777777777777777777777777777777777777777777777777777777777777",
        "F000000000000000000000000000000000000000000000000000000000000000",
        "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
        "0000000000000000FFFFFFFFFFFFFFFF0000000000000000FFFFFFFFFFFFFFFF",
    };
    for (auto [ours, nid] : {std::pair{"secp256r1", NID_X9_62_prime256v1}, std::pair{"SM2", NID_sm2},
                             std::pair{"secp256k1", NID_secp256k1}}) {
        SCOPED_TRACE(ours);
        const kesta_ecc_domainparameters *d = curve(ours);
        EC_GROUP *group = EC_GROUP_new_by_curve_name(nid);
        ASSERT_NE(group, nullptr);
        std::vector<BN> ks;
        for (const auto &h : fixed) ks.push_back(bn_hex(h));
        BN one(kesta_biginteger_new(1));
        for (int delta : {-3, -2, -1, 0, 1}) {  // n - 3 .. n + 1
            BN v(kesta_biginteger_new(delta < 0 ? -delta : delta));
            ks.emplace_back(delta < 0 ? kesta_biginteger_sub(d->n, v.get()) : kesta_biginteger_add(d->n, v.get()));
        }
        BN half(kesta_biginteger_div_2(d->n));
        ks.emplace_back(kesta_biginteger_dup(half.get()));
        ks.emplace_back(kesta_biginteger_add(half.get(), one.get()));
        auto k = peer_key(nid == NID_sm2 ? "SM2" : OBJ_nid2sn(nid));
        ASSERT_TRUE(k);
        BN qx(kesta_biginteger_newunsigneddata(k->pub.data() + 1, 32));
        BN qy(kesta_biginteger_newunsigneddata(k->pub.data() + 33, 32));
        PT q(kesta_ecc_newpoint(qx.get(), qy.get()));
        for (const kesta_ecc_point *base : {static_cast<const kesta_ecc_point *>(d->G), static_cast<const kesta_ecc_point *>(q.get())}) {
            const std::string base_hex = point_hex(d, base);
            for (const BN &s : ks) {
                ASSERT_TRUE(s);
                const std::string expect = peer_mul(group, base_hex, s.get());
                for (auto mul : {kesta_ecc_point_mul, kesta_ecc_point_mul_public}) {
                    PT r(mul(d, base, s.get()));
                    ASSERT_TRUE(r);
                    EXPECT_EQ(point_hex(d, r.get()), expect) << "k=" << hex_of(s.get()) << (base == d->G ? " G" : " Q");
                }
            }
        }
        EC_GROUP_free(group);
    }
}

// A sum point whose x lies at or above n: x mod n is then x - n, which the
// verification must find although it compares x in projective form. The
// point (x, y) with x = n + small is made on the curve; with the public key Q
// and the scalars chosen so that u1 * G + u2 * Q = that point, the signature
// must verify (and libcrypto agrees for ECDSA).
TEST(Ecdsa, SumPointWithXAboveTheOrder) {
    for (auto [ours, nid] : {std::pair{"secp256r1", NID_X9_62_prime256v1}, std::pair{"SM2", NID_sm2}}) {
        SCOPED_TRACE(ours);
        const kesta_ecc_domainparameters *d = curve(ours);
        EC_GROUP *group = EC_GROUP_new_by_curve_name(nid);
        BN_CTX *ctx = BN_CTX_new();
        auto big = [](const kesta_biginteger *v) {
            BIGNUM *b = nullptr;
            BN_hex2bn(&b, hex_of(v).c_str());
            return b;
        };
        BIGNUM *p = big(d->p), *n = big(d->n), *a = big(d->a), *b = big(d->b);
        BIGNUM *x = BN_dup(n), *y = BN_new(), *rhs = BN_new();
        // the first x >= n with x^3 + a x + b a square
        for (;;) {
            BN_mod_sqr(rhs, x, p, ctx);
            BN_mod_add(rhs, rhs, a, p, ctx);
            BN_mod_mul(rhs, rhs, x, p, ctx);
            BN_mod_add(rhs, rhs, b, p, ctx);
            if (BN_mod_sqrt(y, rhs, p, ctx)) break;
            BN_add_word(x, 1);
        }
        ASSERT_LT(BN_cmp(x, p), 0);
        EC_POINT *X = EC_POINT_new(group);
        ASSERT_EQ(EC_POINT_set_affine_coordinates(group, X, x, y, ctx), 1);
        auto ours_of = [](const BIGNUM *v) {
            char *h = BN_bn2hex(v);
            BN out = bn_hex(h);
            OPENSSL_free(h);
            return out;
        };
        BIGNUM *xmodn = BN_new();
        BN_sub(xmodn, x, n);
        Bytes enc(65);
        BN rr = ours_of(xmodn), s;
        EC_POINT *Q = EC_POINT_new(group);
        Bytes e(32, 0);
        if (nid == NID_sm2) {
            // s = 1, e chosen, r = (e + x) mod n, t = r + s, Q = t^-1 (X - G)
            e[31] = 0x2a;
            BIGNUM *r = BN_new(), *tt = BN_new(), *ev = BN_bin2bn(e.data(), 32, nullptr);
            BN_mod_add(r, ev, x, n, ctx);
            BN_copy(tt, r);
            BN_add_word(tt, 1);
            BN_mod_inverse(tt, tt, n, ctx);
            EC_POINT *XG = EC_POINT_new(group);
            EC_POINT_copy(XG, EC_GROUP_get0_generator(group));
            EC_POINT_invert(group, XG, ctx);
            EC_POINT_add(group, XG, X, XG, ctx);
            EC_POINT_mul(group, Q, nullptr, XG, tt, ctx);
            rr = ours_of(r);
            s = BN(kesta_biginteger_new(1));
            BN_free(r);
            BN_free(tt);
            BN_free(ev);
            EC_POINT_free(XG);
        } else {
            // a zero digest makes u1 = 0; with s = r, u2 = 1 and the sum is Q = X
            EC_POINT_copy(Q, X);
            s = BN(kesta_biginteger_dup(rr.get()));
            ECDSA_SIG *sig = ECDSA_SIG_new();
            ECDSA_SIG_set0(sig, BN_dup(xmodn), BN_dup(xmodn));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
            EC_KEY *key = EC_KEY_new();
            EC_KEY_set_group(key, group);
            EC_KEY_set_public_key(key, Q);
            EXPECT_EQ(ECDSA_do_verify(e.data(), 32, sig, key), 1);
            EC_KEY_free(key);
#pragma GCC diagnostic pop
            ECDSA_SIG_free(sig);
        }
        size_t len = EC_POINT_point2oct(group, Q, POINT_CONVERSION_UNCOMPRESSED, enc.data(), 65, ctx);
        ASSERT_EQ(len, 65u);
        KEY key(kesta_ecc_newpubkeyfromocts(d, enc.data(), 65));
        ASSERT_TRUE(key);
        auto verify = nid == NID_sm2 ? kesta_ecc_sm2_verifyhash : kesta_ecc_ecdsa_verifyhash;
        EXPECT_EQ(verify(key.get(), e.data(), 32, rr.get(), s.get()), 1);
        BN one(kesta_biginteger_new(1));
        BN r1(kesta_biginteger_add(rr.get(), one.get()));
        BN s1(nid == NID_sm2 ? kesta_biginteger_dup(s.get()) : kesta_biginteger_add(s.get(), one.get()));
        EXPECT_EQ(verify(key.get(), e.data(), 32, r1.get(), nid == NID_sm2 ? s.get() : s1.get()), 0);
        for (BIGNUM *v : {p, n, a, b, x, y, rhs, xmodn}) BN_free(v);
        EC_POINT_free(X);
        EC_POINT_free(Q);
        EC_GROUP_free(group);
        BN_CTX_free(ctx);
    }
}
