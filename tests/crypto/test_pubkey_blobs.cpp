// Key blobs, their PKCS #1 DER forms and the DER form of EC signatures, with
// keys, numbers and signatures made by libcrypto and the openssl tool.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "pubkey_test_util.h"

using namespace pktest;
using kesta_test::from_hex;
using kesta_test::read_file;
using kesta_test::run;
using kesta_test::run_ok;
using kesta_test::temp_dir;
using kesta_test::to_hex;
using kesta_test::write_file;

namespace {

using Buf = Owned<unsigned char, kesta_free>;

Bytes take(unsigned char *p, int32_t n) {
    Buf owned(p);
    return Bytes(p, p + n);
}

Bytes peer_bn(EVP_PKEY *pkey, const char *name) {
    BIGNUM *b = nullptr;
    EVP_PKEY_get_bn_param(pkey, name, &b);
    Bytes out(BN_num_bytes(b));
    BN_bn2bin(b, out.data());
    BN_clear_free(b);
    return out;
}

int32_t ilen(const Bytes &b) { return static_cast<int32_t>(b.size()); }

Bytes rsa_pub_blob(const Bytes &n, const Bytes &e) {
    unsigned char *blob = nullptr;
    int32_t len = 0;
    EXPECT_EQ(KestaPKICryptoEncodeRSAPubKey(n.data(), ilen(n), e.data(), ilen(e), &blob, &len), 1);
    return blob ? take(blob, len) : Bytes();
}

const char *const kRsaParams[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                                  OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                                  OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                                  OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};

// The eight numbers of an RSA key as libcrypto reads them from PKCS #1 DER.
std::vector<Bytes> peer_rsa_numbers(const Bytes &pkcs1_der) {
    const unsigned char *p = pkcs1_der.data();
    EVP_PKEY *pkey = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(pkcs1_der.size()));
    std::vector<Bytes> v;
    if (!pkey) return v;
    for (const char *nm : kRsaParams) v.push_back(peer_bn(pkey, nm));
    EVP_PKEY_free(pkey);
    return v;
}

Bytes rsa_pair_blob(const std::vector<Bytes> &v) {
    unsigned char *blob = nullptr;
    int32_t len = 0;
    EXPECT_EQ(KestaPKICryptoEncodeRSAKeyPair(v[0].data(), ilen(v[0]), v[1].data(), ilen(v[1]), v[2].data(), ilen(v[2]),
                                             v[3].data(), ilen(v[3]), v[4].data(), ilen(v[4]), v[5].data(), ilen(v[5]),
                                             v[6].data(), ilen(v[6]), v[7].data(), ilen(v[7]), &blob, &len),
              1);
    return blob ? take(blob, len) : Bytes();
}

// One conversion between a blob and DER: its result code and, on success, its output.
using Convert = int (*)(const unsigned char *, int32_t, unsigned char **, int32_t *);
struct Converted {
    int rc;
    Bytes out;
};
Converted convert(Convert f, const Bytes &in) {
    unsigned char *out = nullptr;
    int32_t len = 0;
    int rc = f(in.data(), ilen(in), &out, &len);
    return {rc, rc == 1 ? take(out, len) : Bytes()};
}

}  // namespace

TEST(KeyBlobs, RsaPublicKeyLayoutAndRoundTrip) {
    EVP_PKEY *pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
    Bytes n = peer_bn(pkey, OSSL_PKEY_PARAM_RSA_N), e = peer_bn(pkey, OSSL_PKEY_PARAM_RSA_E);
    EVP_PKEY_free(pkey);
    Bytes blob = rsa_pub_blob(n, e);
    ASSERT_EQ(blob.size(), 155u);
    EXPECT_EQ(to_hex(Bytes(blob.begin(), blob.begin() + 20)), to_hex(Bytes{'_', 'P', 'U', 'B', 'K', 'E', 'Y', '_'}) + "000000010000008b00000080");
    EXPECT_EQ(to_hex(Bytes(blob.end() - 7, blob.end())), "00000003010001");
    // leading zero bytes change nothing
    Bytes n0 = n, e0 = e;
    n0.insert(n0.begin(), 0);
    e0.insert(e0.begin(), 2, 0);
    EXPECT_EQ(rsa_pub_blob(n0, e0), blob);

    unsigned char *on = nullptr, *oe = nullptr;
    int32_t nl = 0, el = 0;
    ASSERT_EQ(KestaPKICryptoDecodeRSAPubKey(blob.data(), ilen(blob), &on, &nl, &oe, &el), 1);
    EXPECT_EQ(take(on, nl), n);
    EXPECT_EQ(take(oe, el), e);
    // types 17 and 33 read the same; a wrong rest length or a cut blob does not
    for (unsigned char type : {17, 33, 2}) {
        Bytes t = blob;
        t[11] = type;
        int rc = KestaPKICryptoDecodeRSAPubKey(t.data(), ilen(t), &on, &nl, &oe, &el);
        EXPECT_EQ(rc, type == 2 ? 0 : 1);
        if (rc == 1) {
            kesta_free(on);
            kesta_free(oe);
        }
    }
    Bytes bad = blob;
    bad[15] += 1;
    EXPECT_EQ(KestaPKICryptoDecodeRSAPubKey(bad.data(), ilen(bad), &on, &nl, &oe, &el), 0);
    for (size_t cut : {1u, 4u, 100u, 130u}) {
        Bytes shorter(blob.begin(), blob.end() - cut);
        EXPECT_EQ(KestaPKICryptoDecodeRSAPubKey(shorter.data(), ilen(shorter), &on, &nl, &oe, &el), 0) << cut;
    }
    Bytes huge = blob;
    huge[16] = 0x7f;  // nLen far beyond the blob
    EXPECT_EQ(KestaPKICryptoDecodeRSAPubKey(huge.data(), ilen(huge), &on, &nl, &oe, &el), 0);
    // 511-bit moduli are refused, 512-bit ones taken
    Bytes n511(64, 0xff), n512(64, 0xff);
    n511[0] = 0x7f;
    unsigned char *b = nullptr;
    int32_t bl = 0;
    EXPECT_EQ(KestaPKICryptoEncodeRSAPubKey(n511.data(), 64, e.data(), ilen(e), &b, &bl), 0);
    ASSERT_EQ(KestaPKICryptoEncodeRSAPubKey(n512.data(), 64, e.data(), ilen(e), &b, &bl), 1);
    kesta_free(b);
    EXPECT_EQ(KestaPKICryptoEncodeRSAPubKey(nullptr, 64, e.data(), ilen(e), &b, &bl), -1);
    EXPECT_EQ(KestaPKICryptoEncodeRSAPubKey(n512.data(), 64, n512.data(), 64, &b, &bl), 0);  // e must be below n
}

TEST(KeyBlobs, RsaKeyPairRoundTrip) {
    EVP_PKEY *pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
    std::vector<Bytes> v;
    size_t total = 0;
    for (const char *nm : kRsaParams) {
        v.push_back(peer_bn(pkey, nm));
        total += v.back().size();
    }
    EVP_PKEY_free(pkey);
    Bytes b = rsa_pair_blob(v);
    EXPECT_EQ(b.size(), 48 + total);
    unsigned char *o[8] = {};
    int32_t l[8] = {};
    ASSERT_EQ(KestaPKICryptoDecodeRSAKeyPair(b.data(), ilen(b), &o[0], &l[0], &o[1], &l[1], &o[2], &l[2], &o[3], &l[3],
                                             &o[4], &l[4], &o[5], &l[5], &o[6], &l[6], &o[7], &l[7]),
              1);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(take(o[i], l[i]), v[i]) << i;
    Bytes bad = b;
    bad[bad.size() - 1] = 0;  // qInv now differs; still a valid shape
    bad.pop_back();           // but a byte short of its stated length
    EXPECT_EQ(KestaPKICryptoDecodeRSAKeyPair(bad.data(), ilen(bad), &o[0], &l[0], &o[1], &l[1], &o[2], &l[2], &o[3], &l[3],
                                             &o[4], &l[4], &o[5], &l[5], &o[6], &l[6], &o[7], &l[7]),
              0);
}

TEST(KeyBlobs, EcBlobsAndSizes) {
    struct Case {
        int32_t id;
        size_t c, pub, pair;
    } cases[] = {{1, 24, 69, 93}, {3, 32, 85, 117}, {5, 66, 153, 219}, {7, 32, 85, 117}};
    for (const Case &t : cases) {
        Bytes x(t.c, 0x11), y(t.c, 0x22), d(t.c, 0x33);
        unsigned char *blob = nullptr;
        int32_t len = 0;
        ASSERT_EQ(KestaPKICryptoEncodeECCPubKey(t.id, x.data(), ilen(x), y.data(), ilen(y), &blob, &len), 1);
        Bytes pub = take(blob, len);
        EXPECT_EQ(pub.size(), t.pub);
        ASSERT_EQ(KestaPKICryptoEncodeECCKeyPair(t.id, x.data(), ilen(x), y.data(), ilen(y), d.data(), ilen(d), &blob, &len), 1);
        Bytes pair = take(blob, len);
        EXPECT_EQ(pair.size(), t.pair);
        int32_t curve = 0, xl, yl, dl;
        unsigned char *ox, *oy, *od;
        ASSERT_EQ(KestaPKICryptoDecodeECCPubKey(pub.data(), ilen(pub), &curve, &ox, &xl, &oy, &yl), 1);
        EXPECT_EQ(curve, t.id);
        EXPECT_EQ(take(ox, xl), x);
        EXPECT_EQ(take(oy, yl), y);
        ASSERT_EQ(KestaPKICryptoDecodeECCKeyPair(pair.data(), ilen(pair), &curve, &ox, &xl, &oy, &yl, &od, &dl), 1);
        take(ox, xl);
        take(oy, yl);
        EXPECT_EQ(take(od, dl), d);
        for (unsigned char prefix : {0x02, 0x03}) {
            Bytes comp = pub;
            comp[20] = prefix;
            EXPECT_EQ(KestaPKICryptoDecodeECCPubKey(comp.data(), ilen(comp), &curve, &ox, &xl, &oy, &yl), 0);
        }
        EXPECT_EQ(KestaPKICryptoDecodeECCPubKey(pair.data(), ilen(pair), &curve, &ox, &xl, &oy, &yl), 0);  // magic
        Bytes shortx(t.c - 1, 0x11);
        EXPECT_EQ(KestaPKICryptoEncodeECCPubKey(t.id, shortx.data(), ilen(shortx), y.data(), ilen(y), &blob, &len), 0);
    }
    Bytes x(32);
    unsigned char *blob = nullptr;
    int32_t len = 0;
    EXPECT_EQ(KestaPKICryptoEncodeECCPubKey(8, x.data(), 32, x.data(), 32, &blob, &len), -1);
}

// DER signatures of libcrypto split into r and s, which verify and code back identically.
TEST(KeyBlobs, EcSignatureDerForm) {
    EVP_PKEY *pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "prime256v1");
    Bytes pub(65);
    size_t publen = 0;
    EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), 65, &publen);
    const kesta_ecc_domainparameters *d = kesta_ecc_newdomainparameters("P-256");
    Owned<kesta_ecc_pubkey, kesta_ecc_freepubkey> key(kesta_ecc_newpubkeyfromocts(d, pub.data(), 65));
    ASSERT_TRUE(key);
    for (int i = 0; i < 8; ++i) {  // some r or s will have its top bit set
        Bytes h = digest("SHA256", Bytes{static_cast<unsigned char>(i)});
        EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(pkey, nullptr);
        EVP_PKEY_sign_init(c);
        Bytes sig(80);
        size_t sl = sig.size();
        ASSERT_EQ(EVP_PKEY_sign(c, sig.data(), &sl, h.data(), h.size()), 1);
        EVP_PKEY_CTX_free(c);
        sig.resize(sl);
        unsigned char *r, *s;
        int32_t rl, sl2;
        ASSERT_EQ(KestaPKICryptoDecodeECCSignature(sig.data(), ilen(sig), &r, &rl, &s, &sl2), 1);
        Bytes rb = take(r, rl), sb = take(s, sl2);
        EXPECT_LE(rb.size(), 32u);
        BN R = bn_bytes(rb), S = bn_bytes(sb);
        EXPECT_EQ(kesta_ecc_ecdsa_verifyhash(key.get(), h.data(), 32, R.get(), S.get()), 1);
        unsigned char *der = nullptr;
        int32_t derlen = 0;
        ASSERT_EQ(KestaPKICryptoEncodeECCSignature(rb.data(), ilen(rb), sb.data(), ilen(sb), &der, &derlen), 1);
        EXPECT_EQ(take(der, derlen), sig);
        Bytes extra = sig;
        extra.push_back(0);
        EXPECT_EQ(KestaPKICryptoDecodeECCSignature(extra.data(), ilen(extra), &r, &rl, &s, &sl2), 0);
    }
    EVP_PKEY_free(pkey);
    Bytes neg = from_hex("3006020180020101");
    unsigned char *r, *s;
    int32_t rl, sl;
    EXPECT_EQ(KestaPKICryptoDecodeECCSignature(neg.data(), ilen(neg), &r, &rl, &s, &sl), 0);
    EXPECT_EQ(KestaPKICryptoDecodeECCSignature(nullptr, 8, &r, &rl, &s, &sl), 0);
    unsigned char one = 1;
    unsigned char *der;
    int32_t derlen;
    EXPECT_EQ(KestaPKICryptoEncodeECCSignature(&one, 0, &one, 1, &der, &derlen), 0);
    EXPECT_EQ(KestaPKICryptoEncodeECCSignature(&one, -1, &one, 1, &der, &derlen), -1);
}

// r and s of an ECDSA signature lie in [1, n - 1] (SEC 1, X9.62): a value
// with a zero or negative number is no signature and is refused, so that
// whatever the decoder hands back the encoder takes again. libcrypto's
// d2i_ECDSA_SIG gives the numbers to expect of a value that is taken.
TEST(KeyBlobs, EcSignatureDecodeTakesOnlyPositiveNumbers) {
    const std::string dir = temp_dir();
    run_ok({"openssl", "ecparam", "-genkey", "-name", "prime256v1", "-noout", "-out", dir + "/k.pem"});
    write_file(dir + "/m", "message");
    run_ok({"openssl", "dgst", "-sha256", "-sign", dir + "/k.pem", "-out", dir + "/m.sig", dir + "/m"});
    const struct {
        const char *what;
        Bytes der;
        bool taken;
    } cases[] = {
        {"r = 0", from_hex("3006020100020101"), false},
        {"s = 0", from_hex("3006020101020100"), false},
        {"r = s = 0", from_hex("3006020100020100"), false},
        {"s = -1", from_hex("30060201010201ff"), false},
        {"r = s = 1", from_hex("3006020101020101"), true},
        {"r = 0x80, with its sign octet", from_hex("300702020080020101"), true},
        {"openssl dgst -sign", read_file(dir + "/m.sig"), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        unsigned char *r = nullptr, *s = nullptr;
        int32_t rl = -1, sl = -1;
        const int rc = KestaPKICryptoDecodeECCSignature(c.der.data(), ilen(c.der), &r, &rl, &s, &sl);
        if (!c.taken) {
            EXPECT_EQ(rc, 0);
            continue;
        }
        ASSERT_EQ(rc, 1);
        const Bytes got[2] = {take(r, rl), take(s, sl)};
        const unsigned char *p = c.der.data();
        ECDSA_SIG *peer = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(c.der.size()));
        ASSERT_NE(peer, nullptr);
        const BIGNUM *want[2];
        ECDSA_SIG_get0(peer, &want[0], &want[1]);
        for (int i = 0; i < 2; ++i) {
            Bytes bn(BN_num_bytes(want[i]));
            BN_bn2bin(want[i], bn.data());
            EXPECT_EQ(got[i], bn) << i;
        }
        ECDSA_SIG_free(peer);
        unsigned char *der = nullptr;
        int32_t derlen = 0;
        ASSERT_EQ(KestaPKICryptoEncodeECCSignature(got[0].data(), ilen(got[0]), got[1].data(), ilen(got[1]), &der,
                                                   &derlen),
                  1);
        EXPECT_EQ(take(der, derlen), c.der);
    }
}

// Numbers long enough for every length form of DER: libcrypto's generic
// reader finds a SEQUENCE of the two INTEGERs r and s and writes it back as
// the very same octets.
TEST(KeyBlobs, EcSignatureLongLengthForms) {
    const struct {
        size_t r_length, s_length;
    } cases[] = {{126, 1}, {127, 1}, {255, 2}, {300, 200}, {65534, 1}, {65536, 3}, {70000, 70000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.r_length);
        const Bytes r(c.r_length, 0x5a), s(c.s_length, 0xa5);
        unsigned char *der = nullptr;
        int32_t derlen = 0;
        ASSERT_EQ(KestaPKICryptoEncodeECCSignature(r.data(), ilen(r), s.data(), ilen(s), &der, &derlen), 1);
        const Bytes ours = take(der, derlen);
        const unsigned char *p = ours.data();
        ASN1_SEQUENCE_ANY *seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(ours.size()));
        ASSERT_NE(seq, nullptr);
        EXPECT_EQ(p, ours.data() + ours.size());
        ASSERT_EQ(sk_ASN1_TYPE_num(seq), 2);
        const Bytes *want[] = {&r, &s};
        for (int i = 0; i < 2; ++i) {
            const ASN1_TYPE *t = sk_ASN1_TYPE_value(seq, i);
            ASSERT_EQ(ASN1_TYPE_get(t), V_ASN1_INTEGER);
            const ASN1_INTEGER *v = t->value.integer;
            EXPECT_EQ(Bytes(ASN1_STRING_get0_data(v), ASN1_STRING_get0_data(v) + ASN1_STRING_length(v)), *want[i]);
        }
        unsigned char *theirs = nullptr;
        int n = i2d_ASN1_SEQUENCE_ANY(seq, &theirs);
        ASSERT_GT(n, 0);
        EXPECT_EQ(Bytes(theirs, theirs + n), ours);
        OPENSSL_free(theirs);
        sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    }
}

// Keys made by openssl genrsa: our DER of the blobs is byte for byte openssl's
// PKCS #1 DER (and openssl checks it), and openssl's DER gives back the blobs
// of the numbers libcrypto reads from it.
TEST(KeyBlobs, RsaDerFormsAgreeWithOpenssl) {
    const std::string dir = temp_dir();
    for (int bits : {512, 1024, 2047}) {
        SCOPED_TRACE(bits);
        const std::string key = dir + "/k" + std::to_string(bits);
        run_ok({"openssl", "genrsa", "-out", key + ".pem", std::to_string(bits)});
        run_ok({"openssl", "rsa", "-in", key + ".pem", "-outform", "DER", "-traditional", "-out", key + ".der"});
        run_ok({"openssl", "rsa", "-in", key + ".pem", "-RSAPublicKey_out", "-outform", "DER", "-out", key + ".pub"});
        const Bytes priv_der = read_file(key + ".der"), pub_der = read_file(key + ".pub");
        const std::vector<Bytes> v = peer_rsa_numbers(priv_der);
        ASSERT_EQ(v.size(), 8u);
        const Bytes pair = rsa_pair_blob(v), pub = rsa_pub_blob(v[0], v[1]);

        Converted c = convert(KestaPKICryptoRSAPrivKeyToDER, pair);
        ASSERT_EQ(c.rc, 1);
        EXPECT_EQ(to_hex(c.out), to_hex(priv_der));
        write_file(key + ".ours.der", c.out);
        EXPECT_EQ(run_ok({"openssl", "rsa", "-inform", "DER", "-in", key + ".ours.der", "-check", "-noout"}),
                  "RSA key ok\n");
        c = convert(KestaPKICryptoRSAPubKeyToDER, pub);
        ASSERT_EQ(c.rc, 1);
        EXPECT_EQ(to_hex(c.out), to_hex(pub_der));
        write_file(key + ".ours.pub", c.out);
        std::string text = run_ok({"openssl", "pkey", "-pubin", "-inform", "DER", "-in", key + ".ours.pub", "-noout",
                                   "-text"});
        EXPECT_NE(text.find("Public-Key: (" + std::to_string(bits) + " bit)"), std::string::npos) << text;

        c = convert(KestaPKICryptoRSAPrivKeyFromDER, priv_der);
        ASSERT_EQ(c.rc, 1);
        EXPECT_EQ(c.out, pair);
        c = convert(KestaPKICryptoRSAPubKeyFromDER, pub_der);
        ASSERT_EQ(c.rc, 1);
        EXPECT_EQ(c.out, pub);
        // Bytes after the DER value are not looked at.
        Bytes longer = pub_der;
        longer.insert(longer.end(), {0x05, 0x00});
        EXPECT_EQ(convert(KestaPKICryptoRSAPubKeyFromDER, longer).out, pub);
        longer = priv_der;
        longer.push_back(0xff);
        EXPECT_EQ(convert(KestaPKICryptoRSAPrivKeyFromDER, longer).out, pair);
    }
}

TEST(KeyBlobs, RsaDerFormsRefuseMalformedBlobs) {
    const std::string dir = temp_dir();
    run_ok({"openssl", "genrsa", "-out", dir + "/k.pem", "1024"});
    run_ok({"openssl", "rsa", "-in", dir + "/k.pem", "-outform", "DER", "-traditional", "-out", dir + "/k.der"});
    const std::vector<Bytes> v = peer_rsa_numbers(read_file(dir + "/k.der"));
    ASSERT_EQ(v.size(), 8u);
    const Bytes pair = rsa_pair_blob(v), pub = rsa_pub_blob(v[0], v[1]);
    const Bytes pub_der = convert(KestaPKICryptoRSAPubKeyToDER, pub).out;

    // The public-key forms 17 and 33 give the same RSAPublicKey; the key-pair
    // conversion takes type 1 only.
    for (unsigned char type : {17, 33}) {
        Bytes t = pub;
        t[11] = type;
        EXPECT_EQ(convert(KestaPKICryptoRSAPubKeyToDER, t).out, pub_der) << int(type);
        t = pair;
        t[11] = type;
        EXPECT_EQ(convert(KestaPKICryptoRSAPrivKeyToDER, t).rc, 0) << int(type);
    }
    struct Case {
        const char *what;
        Convert f;
        Bytes blob;
    };
    auto changed = [](Bytes b, size_t at, unsigned char value) {
        b[at] = value;
        return b;
    };
    const std::vector<Case> cases = {
        {"key pair as public key", KestaPKICryptoRSAPubKeyToDER, pair},
        {"public key as key pair", KestaPKICryptoRSAPrivKeyToDER, pub},
        {"EC type", KestaPKICryptoRSAPubKeyToDER, changed(pub, 11, 4)},
        {"rest one more", KestaPKICryptoRSAPubKeyToDER, changed(pub, 15, pub[15] + 1)},
        {"rest one less", KestaPKICryptoRSAPrivKeyToDER, changed(pair, 15, pair[15] - 1)},
        {"nLen beyond the blob", KestaPKICryptoRSAPubKeyToDER, changed(pub, 16, 0x7f)},
        {"nLen top bit", KestaPKICryptoRSAPrivKeyToDER, changed(pair, 16, 0x80)},
        {"nLen zero", KestaPKICryptoRSAPubKeyToDER, changed(changed(pub, 18, 0), 19, 0)},
        {"one byte cut", KestaPKICryptoRSAPrivKeyToDER, Bytes(pair.begin(), pair.end() - 1)},
        {"header only", KestaPKICryptoRSAPubKeyToDER, Bytes(pub.begin(), pub.begin() + 17)},
        {"sixteen bytes", KestaPKICryptoRSAPrivKeyToDER, Bytes(pair.begin(), pair.begin() + 16)},
    };
    for (const Case &c : cases) EXPECT_EQ(convert(c.f, c.blob).rc, 0) << c.what;

    unsigned char *out = nullptr;
    int32_t len = 0;
    EXPECT_EQ(KestaPKICryptoRSAPubKeyToDER(nullptr, 10, &out, &len), -1);
    EXPECT_EQ(KestaPKICryptoRSAPrivKeyToDER(pair.data(), 0, &out, &len), -1);
    EXPECT_EQ(KestaPKICryptoRSAPubKeyFromDER(pub_der.data(), ilen(pub_der), nullptr, &len), -1);
    EXPECT_EQ(KestaPKICryptoRSAPrivKeyFromDER(pub_der.data(), ilen(pub_der), &out, nullptr), -1);
}

TEST(KeyBlobs, RsaFromDerTakesPositiveTwoPrimeKeysOnly) {
    // Any positive size is taken: n = 5, e = 3.
    Converted c = convert(KestaPKICryptoRSAPubKeyFromDER, from_hex("3006020105020103"));
    ASSERT_EQ(c.rc, 1);
    EXPECT_EQ(to_hex(c.out), to_hex(Bytes{'_', 'P', 'U', 'B', 'K', 'E', 'Y', '_'}) + "000000010000000a" +
                                 "0000000105" + "0000000103");
    // A padded positive INTEGER comes back in minimal form.
    c = convert(KestaPKICryptoRSAPubKeyFromDER, from_hex("30080203008001020103"));
    ASSERT_EQ(c.rc, 1);
    EXPECT_EQ(to_hex(Bytes(c.out.begin() + 16, c.out.end())), "000000028001" "0000000103");
    for (const char *bad : {"3006020100020103",  // zero modulus
                            "30060201fb020103",  // negative modulus
                            "3006020105020100",  // zero exponent
                            "300602010502",      // cut short
                            "3106020105020103",  // a SET
                            "0203010001"}) {
        EXPECT_EQ(convert(KestaPKICryptoRSAPubKeyFromDER, from_hex(bad)).rc, 0) << bad;
    }

    // A three-prime key (otherPrimeInfos) and a key with one number zero.
    const std::string dir = temp_dir();
    run_ok({"openssl", "genrsa", "-primes", "3", "-out", dir + "/k3.pem", "1024"});
    run_ok({"openssl", "rsa", "-in", dir + "/k3.pem", "-outform", "DER", "-traditional", "-out", dir + "/k3.der"});
    EXPECT_EQ(convert(KestaPKICryptoRSAPrivKeyFromDER, read_file(dir + "/k3.der")).rc, 0);
    const std::string small = "020105";  // every number 5
    std::string zero_coefficient = "301b020100";
    for (int i = 0; i < 7; ++i) zero_coefficient += small;
    zero_coefficient += "020100";
    EXPECT_EQ(convert(KestaPKICryptoRSAPrivKeyFromDER, from_hex(zero_coefficient)).rc, 0);
    std::string all_five = "301b020100";
    for (int i = 0; i < 8; ++i) all_five += small;
    c = convert(KestaPKICryptoRSAPrivKeyFromDER, from_hex(all_five));
    ASSERT_EQ(c.rc, 1);
    EXPECT_EQ(c.out.size(), 48u + 8u);
}
