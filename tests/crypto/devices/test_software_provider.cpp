// The provider "KESTA SoftWare" and kesta_newrsaprivkeyattr. Keys are made
// by the openssl tool; every signature is checked and every ciphertext made
// by `openssl pkeyutl`.
#include <kesta/crypto.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <dlfcn.h>

#include <algorithm>
#include <map>

#include "provider_fixture.h"
#include "support/peer.h"

using kesta_test::Bytes;
using kesta_test::run;
using kesta_test::run_ok;

namespace {

// An RSA key made by openssl: its PEM files and its numbers.
struct PeerKey {
    std::string key_pem, pub_pem;
    std::map<std::string, Bytes> numbers;  // OSSL parameter name -> big-endian bytes
    int bits = 0;
};

PeerKey make_key(const std::string &name, int bits, int primes = 2)
{
    PeerKey k;
    std::string dir = kesta_test::temp_dir();
    k.key_pem = dir + "/" + name + ".pem";
    k.pub_pem = dir + "/" + name + ".pub.pem";
    run_ok({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:" + std::to_string(bits),
            "-pkeyopt", "rsa_keygen_primes:" + std::to_string(primes), "-out", k.key_pem});
    run_ok({"openssl", "pkey", "-in", k.key_pem, "-pubout", "-out", k.pub_pem});
    FILE *f = fopen(k.key_pem.c_str(), "r");
    EVP_PKEY *pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    for (const char *p : {"n", "e", "d", "rsa-factor1", "rsa-factor2", "rsa-factor3", "rsa-exponent1",
                          "rsa-exponent2", "rsa-exponent3", "rsa-coefficient1", "rsa-coefficient2"}) {
        BIGNUM *bn = nullptr;
        if (EVP_PKEY_get_bn_param(pkey, p, &bn) != 1) continue;
        Bytes b(size_t(BN_num_bytes(bn)));
        BN_bn2bin(bn, b.data());
        k.numbers[p] = b;
        BN_free(bn);
    }
    k.bits = EVP_PKEY_get_bits(pkey);
    EVP_PKEY_free(pkey);
    return k;
}

// The numbers of a key as the library's RSA private-key record in one form;
// the numbers are freed with the record.
class RsaRecord {
public:
    RsaRecord(const PeerKey &k, int form) : key_{form, nullptr}
    {
        auto big = [&](const char *name) {
            const Bytes &b = k.numbers.at(name);
            kesta_biginteger *v = kesta_biginteger_newunsigneddata(b.data(), int32_t(b.size()));
            owned_.push_back(v);
            return v;
        };
        if (form == KESTA_RSA_PRIVATE_PLAIN) {
            plain_ = {big("n"), big("d"), big("e")};
            key_.key = &plain_;
        } else if (form == KESTA_RSA_PRIVATE_CRT) {
            crt_ = {big("n"), big("d"), big("rsa-factor1"), big("rsa-factor2"), big("rsa-exponent1"),
                    big("rsa-exponent2"), big("rsa-coefficient1"), big("e")};
            key_.key = &crt_;
        } else {
            r_ = big("rsa-factor3"), d_ = big("rsa-exponent3"), t_ = big("rsa-coefficient2");
            multi_ = {big("n"), big("rsa-factor1"), big("rsa-factor2"), big("rsa-exponent1"), big("rsa-exponent2"),
                      big("rsa-coefficient1"), 3, &r_, &d_, &t_, big("e")};
            key_.key = &multi_;
        }
    }
    ~RsaRecord()
    {
        for (auto *v : owned_) kesta_biginteger_free(v);
    }
    const kesta_crypto_rsa_private_key *get() const { return &key_; }

private:
    kesta_crypto_rsa_private_key key_;
    kesta_crypto_rsa_plain_key plain_{};
    kesta_crypto_rsa_crt_key crt_{};
    kesta_crypto_rsa_multiprime_key multi_{};
    kesta_biginteger *r_ = nullptr, *d_ = nullptr, *t_ = nullptr;
    std::vector<kesta_biginteger *> owned_;
};

// An open key of the software provider for a key record.
struct SoftKey {
    kesta_privkey_attr *attr = nullptr;
    KESTA_PKI_KEYPAIR key = nullptr;
    explicit SoftKey(const kesta_crypto_rsa_private_key *rsa)
    {
        attr = kesta_softwareprivkeyattr_new(rsa);
        key = attr ? kesta_crypto_privkey_new(attr, nullptr) : nullptr;
    }
    ~SoftKey()
    {
        kesta_crypto_privkey_free(key);
        kesta_crypto_privkey_attr_free(attr);
    }
};

Bytes digest_of(const char *name, const Bytes &data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, EVP_get_digestbyname(name), nullptr);
    return Bytes(out, out + n);
}

// `openssl pkeyutl -verify` of a signature over `input` (a digest, or with no
// digest option the bare value) with the given options.
bool openssl_verifies(const PeerKey &k, const Bytes &input, const Bytes &signature,
                      const std::vector<std::string> &options)
{
    std::string dir = kesta_test::temp_dir();
    kesta_test::write_file(dir + "/in.bin", input);
    kesta_test::write_file(dir + "/sig.bin", signature);
    std::vector<std::string> argv = {"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", k.pub_pem,
                                     "-in", dir + "/in.bin", "-sigfile", dir + "/sig.bin"};
    for (const auto &o : options) argv.insert(argv.end(), {"-pkeyopt", o});
    std::string out;
    return run(argv, &out) == 0;
}

Bytes openssl_encrypt(const PeerKey &k, const Bytes &plain, const std::vector<std::string> &options)
{
    std::string dir = kesta_test::temp_dir();
    kesta_test::write_file(dir + "/plain.bin", plain);
    std::vector<std::string> argv = {"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", k.pub_pem,
                                     "-in", dir + "/plain.bin", "-out", dir + "/cipher.bin"};
    for (const auto &o : options) argv.insert(argv.end(), {"-pkeyopt", o});
    run_ok(argv);
    return kesta_test::read_file(dir + "/cipher.bin");
}

Bytes sign(KESTA_PKI_KEYPAIR key, int32_t id, const void *param, const Bytes &data)
{
    Bytes out(1024);
    int32_t n = int32_t(out.size());
    if (kesta_crypto_privkey_sign(key, id, param, data.data(), int32_t(data.size()), out.data(), &n) != 1) return {};
    out.resize(size_t(n));
    return out;
}

const PeerKey &key1024()
{
    static PeerKey k = make_key("k1024", 1024);
    return k;
}

}  // namespace

// Every signature id of the provider over the same data: the PKCS #1 v1.5
// ids with and without DigestInfo, id 13 (MD5 then SHA-1), and PSS with the
// coded record {MGF1 selector 3, salt 32, hash code 1280}.
// The key import of the software device behind PFX import is the
// library's own: only the attribute maker of the interface is exported.
TEST(SoftwareProvider, OnlyTheInterfaceIsExported)
{
    EXPECT_NE(dlsym(RTLD_DEFAULT, "kesta_newrsaprivkeyattr"), nullptr);
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "kesta_softdevice_importkeyattr"), nullptr);
}

TEST(SoftwareProvider, SignaturesVerifyWithOpenssl)
{
    const PeerKey &k = key1024();
    RsaRecord rsa(k, KESTA_RSA_PRIVATE_CRT);
    SoftKey soft(rsa.get());
    ASSERT_NE(soft.key, nullptr);
    Bytes data(300);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
    const struct {
        int32_t id;
        const char *md;
        bool info;
    } ids[] = {{1, "MD5", true},      {2, "MD5", false},     {3, "SHA1", true},    {4, "SHA1", false},
               {5, "SHA224", true},   {6, "SHA224", false},  {7, "SHA256", true},  {8, "SHA256", false},
               {9, "SHA384", true},   {10, "SHA384", false}, {11, "SHA512", true}, {12, "SHA512", false}};
    for (const auto &c : ids) {
        Bytes sig = sign(soft.key, c.id, nullptr, data);
        ASSERT_EQ(sig.size(), 128u) << c.id;
        std::vector<std::string> opts = {"rsa_padding_mode:pkcs1"};
        if (c.info) opts.push_back(std::string("digest:") + c.md);
        EXPECT_TRUE(openssl_verifies(k, digest_of(c.md, data), sig, opts)) << c.id;
    }
    Bytes md5sha1 = digest_of("MD5", data), sha1 = digest_of("SHA1", data);
    md5sha1.insert(md5sha1.end(), sha1.begin(), sha1.end());
    EXPECT_TRUE(openssl_verifies(k, md5sha1, sign(soft.key, 13, nullptr, data), {"rsa_padding_mode:pkcs1"}));

    kesta_pki_pss_param pss{3, 32, 1280};
    Bytes sig = sign(soft.key, 18, &pss, data);
    EXPECT_TRUE(openssl_verifies(k, digest_of("SHA256", data), sig,
                                 {"rsa_padding_mode:pss", "rsa_pss_saltlen:32", "rsa_mgf1_md:sha256",
                                  "digest:sha256"}));
    kesta_pki_pss_param pss1{1, 20, 768};
    sig = sign(soft.key, 16, &pss1, data);
    EXPECT_TRUE(openssl_verifies(k, digest_of("SHA1", data), sig,
                                 {"rsa_padding_mode:pss", "rsa_pss_saltlen:20", "rsa_mgf1_md:sha1", "digest:sha1"}));
    EXPECT_TRUE(sign(soft.key, 18, nullptr, data).empty());  // PSS needs its record
    for (int32_t id : {14, 15, 21, 26, 0})
        EXPECT_TRUE(sign(soft.key, id, nullptr, data).empty()) << id;
}

// The streaming calls: a length query before the signature digests the data
// once; the hash calls take the caller's digest of the id's length only.
TEST(SoftwareProvider, StreamingAndHash)
{
    const PeerKey &k = key1024();
    RsaRecord rsa(k, KESTA_RSA_PRIVATE_CRT);
    SoftKey soft(rsa.get());
    Bytes data = {'a', 'b', 'c', 'd', 'e'};
    int32_t n = 0;
    ASSERT_EQ(kesta_crypto_privkey_sign(soft.key, 7, nullptr, data.data(), 5, nullptr, &n), 1);
    EXPECT_EQ(n, 8192);
    ASSERT_EQ(kesta_crypto_privkey_sign_init(soft.key, 7), 1);
    ASSERT_EQ(kesta_crypto_privkey_sign_update(soft.key, data.data(), 2), 1);
    ASSERT_EQ(kesta_crypto_privkey_sign_update(soft.key, data.data() + 2, 3), 1);
    ASSERT_EQ(kesta_crypto_privkey_sign_final(soft.key, nullptr, nullptr, &n), 1);
    EXPECT_EQ(n, 16384);
    Bytes sig(128);
    n = 127;
    EXPECT_EQ(kesta_crypto_privkey_sign_final(soft.key, nullptr, sig.data(), &n), 0);  // short buffer
    n = 128;
    ASSERT_EQ(kesta_crypto_privkey_sign_final(soft.key, nullptr, sig.data(), &n), 1);
    EXPECT_TRUE(openssl_verifies(k, digest_of("SHA256", data), sig, {"rsa_padding_mode:pkcs1", "digest:sha256"}));
    // Updates after a final start a new digest.
    ASSERT_EQ(kesta_crypto_privkey_sign_update(soft.key, data.data(), 1), 1);
    n = 128;
    ASSERT_EQ(kesta_crypto_privkey_sign_final(soft.key, nullptr, sig.data(), &n), 1);
    EXPECT_TRUE(openssl_verifies(k, digest_of("SHA256", Bytes{'a'}), sig, {"rsa_padding_mode:pkcs1", "digest:sha256"}));

    Bytes hash = digest_of("SHA384", data);
    n = 128;
    ASSERT_EQ(kesta_crypto_privkey_sign_hash(soft.key, 9, nullptr, hash.data(), 48, sig.data(), &n), 1);
    EXPECT_TRUE(openssl_verifies(k, hash, sig, {"rsa_padding_mode:pkcs1", "digest:sha384"}));
    n = 128;
    EXPECT_EQ(kesta_crypto_privkey_sign_hash(soft.key, 9, nullptr, hash.data(), 47, sig.data(), &n), 0);
    EXPECT_EQ(kesta_crypto_privkey_sign_hash(soft.key, 14, nullptr, hash.data(), 20, sig.data(), &n), 0);
    n = 0;
    EXPECT_EQ(kesta_crypto_privkey_sign_hash(soft.key, 9, nullptr, hash.data(), 48, sig.data(), &n), 0);
    ASSERT_EQ(kesta_crypto_privkey_sign_hash(soft.key, 9, nullptr, hash.data(), 48, nullptr, &n), 1);
    EXPECT_EQ(n, 16384);
}

// Key sizes at the edges: a 512-bit key holds the MD5 DigestInfo (34 + 11
// bytes) but not SHA-512's (83); a 1,025-bit key's PSS block starts with a
// zero byte. Forms 1, 2 and 3 of one key give the same signature.
TEST(SoftwareProvider, KeySizesAndForms)
{
    PeerKey small = make_key("k512", 512);
    RsaRecord small_rsa(small, KESTA_RSA_PRIVATE_CRT);
    SoftKey s(small_rsa.get());
    Bytes data = {1, 2, 3};
    Bytes sig = sign(s.key, 1, nullptr, data);
    EXPECT_TRUE(openssl_verifies(small, digest_of("MD5", data), sig, {"rsa_padding_mode:pkcs1", "digest:md5"}));
    EXPECT_TRUE(sign(s.key, 11, nullptr, data).empty());

    PeerKey odd = make_key("k1025", 1025);
    ASSERT_EQ(odd.bits, 1025);
    RsaRecord odd_rsa(odd, KESTA_RSA_PRIVATE_CRT);
    SoftKey o(odd_rsa.get());
    kesta_pki_pss_param pss{3, 32, 1280};
    sig = sign(o.key, 18, &pss, data);
    ASSERT_EQ(sig.size(), 129u);
    EXPECT_TRUE(openssl_verifies(odd, digest_of("SHA256", data), sig,
                                 {"rsa_padding_mode:pss", "rsa_pss_saltlen:32", "rsa_mgf1_md:sha256",
                                  "digest:sha256"}));
    std::string dir = kesta_test::temp_dir();
    kesta_test::write_file(dir + "/sig.bin", sig);
    run_ok({"openssl", "pkeyutl", "-verifyrecover", "-pubin", "-inkey", odd.pub_pem, "-in", dir + "/sig.bin",
            "-out", dir + "/block.bin", "-pkeyopt", "rsa_padding_mode:none"});
    Bytes block = kesta_test::read_file(dir + "/block.bin");
    ASSERT_EQ(block.size(), 129u);
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(block.back(), 0xBC);

    PeerKey three = make_key("k3p", 1024, 3);
    ASSERT_TRUE(three.numbers.count("rsa-factor3"));
    RsaRecord plain3(three, KESTA_RSA_PRIVATE_PLAIN), multi(three, KESTA_RSA_PRIVATE_MULTIPRIME);
    SoftKey a(plain3.get()), b(multi.get());
    Bytes sa = sign(a.key, 7, nullptr, data), sb = sign(b.key, 7, nullptr, data);
    EXPECT_EQ(sa, sb);
    EXPECT_TRUE(openssl_verifies(three, digest_of("SHA256", data), sb, {"rsa_padding_mode:pkcs1", "digest:sha256"}));
    RsaRecord plain2(key1024(), KESTA_RSA_PRIVATE_PLAIN), crt2(key1024(), KESTA_RSA_PRIVATE_CRT);
    SoftKey c(plain2.get()), d(crt2.get());
    EXPECT_EQ(sign(c.key, 3, nullptr, data), sign(d.key, 3, nullptr, data));
}

// Decryption of openssl's PKCS #1 v1.5 and OAEP ciphertexts; the padding
// rules at their edges; buffers.
TEST(SoftwareProvider, DecryptsOpensslCiphertexts)
{
    const PeerKey &k = key1024();
    RsaRecord rsa(k, KESTA_RSA_PRIVATE_CRT);
    SoftKey soft(rsa.get());
    Bytes message = {'s', 'e', 'c', 'r', 'e', 't', ' ', 'k', 'e', 'y'};
    auto decrypt = [&](int32_t id, const void *param, const Bytes &c) {
        Bytes out(256);
        int32_t n = int32_t(out.size());
        if (kesta_crypto_privkey_decrypt(soft.key, id, param, c.data(), int32_t(c.size()), out.data(), &n) != 1)
            return Bytes{};
        out.resize(size_t(n));
        return out;
    };
    Bytes c = openssl_encrypt(k, message, {"rsa_padding_mode:pkcs1"});
    EXPECT_EQ(decrypt(0x1000, nullptr, c), message);
    c = openssl_encrypt(k, message, {"rsa_padding_mode:oaep"});  // SHA-1, MGF1-SHA-1, no label
    EXPECT_EQ(decrypt(0x2000, nullptr, c), message);
    EXPECT_TRUE(decrypt(0x1000, nullptr, c).empty());
    c = openssl_encrypt(k, message, {"rsa_padding_mode:oaep", "rsa_oaep_md:sha256", "rsa_mgf1_md:sha256",
                                     "rsa_oaep_label:6c6162656c"});
    const unsigned char label[] = {'l', 'a', 'b', 'e', 'l'}, other[] = {'l', 'a', 'b', 'e', 'x'};
    kesta_pki_oaep_param oaep{1280, 3, label, 5}, wrong{1280, 3, other, 5};
    EXPECT_EQ(decrypt(0x2000, &oaep, c), message);
    EXPECT_TRUE(decrypt(0x2000, &wrong, c).empty());
    EXPECT_TRUE(decrypt(0x2000, nullptr, c).empty());

    // Lengths and buffers.
    int32_t n = 0;
    ASSERT_EQ(kesta_crypto_privkey_decrypt(soft.key, 0x2000, &oaep, c.data(), 128, nullptr, &n), 1);
    EXPECT_EQ(n, 128);
    Bytes out(9);
    n = 9;
    EXPECT_EQ(kesta_crypto_privkey_decrypt(soft.key, 0x2000, &oaep, c.data(), 128, out.data(), &n), 0);
    EXPECT_EQ(n, 10);  // the needed length
    n = 256;
    Bytes wide(256);
    EXPECT_EQ(kesta_crypto_privkey_decrypt(soft.key, 0x2000, &oaep, c.data(), 127, wide.data(), &n), 0);
    EXPECT_EQ(kesta_crypto_privkey_decrypt(soft.key, 0x3000, &oaep, c.data(), 128, wide.data(), &n), 0);

    // Blocks made by hand and encrypted raw: 7 padding bytes are too few, 8 do.
    for (int pad : {7, 8}) {
        Bytes em(128, 0);
        em[1] = 2;
        for (int i = 0; i < pad; ++i) em[2 + size_t(i)] = 0x5A;
        for (size_t i = size_t(2 + pad + 1); i < em.size(); ++i) em[i] = 0x33;
        Bytes raw = openssl_encrypt(k, em, {"rsa_padding_mode:none"});
        Bytes got = decrypt(0x1000, nullptr, raw);
        if (pad == 7)
            EXPECT_TRUE(got.empty());
        else
            EXPECT_EQ(got, Bytes(size_t(128 - 11), 0x33));
    }
}

// kesta_newrsaprivkeyattr: a bare RSAPrivateKey and a PKCS #8 one with
// rsaEncryption go into the software device under a 40-digit label; bytes
// after either, and another algorithm, are refused.
TEST(SoftwareProvider, NewRsaPrivkeyAttr)
{
    const PeerKey &k = key1024();
    std::string dir = kesta_test::temp_dir();
    run_ok({"openssl", "rsa", "-in", k.key_pem, "-traditional", "-outform", "DER", "-out", dir + "/rsa.der"});
    run_ok({"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", k.key_pem, "-outform", "DER", "-out", dir + "/p8.der"});
    run_ok({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", dir + "/ec.pem"});
    run_ok({"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", dir + "/ec.pem", "-outform", "DER", "-out",
            dir + "/ec.der"});
    Bytes rsa_der = kesta_test::read_file(dir + "/rsa.der"), p8 = kesta_test::read_file(dir + "/p8.der");
    ASSERT_EQ(rsa_der[7], 0x02);  // RSAPrivateKey: version, then the modulus
    ASSERT_EQ(p8[7], 0x30);       // PrivateKeyInfo: version, then the algorithm
    for (const Bytes &der : {rsa_der, p8}) {
        kesta_privkey_attr *attr = kesta_newrsaprivkeyattr(der.data(), int32_t(der.size()));
        ASSERT_NE(attr, nullptr);
        char *provider = nullptr;
        int32_t length = 0;
        ASSERT_EQ(kesta_ustring_toutf8(attr->provider, &provider, &length), 1);
        EXPECT_STREQ(provider, "KESTACryptoDevice");
        kesta_free(provider);
        EXPECT_STREQ(attr->location, "0#NoSN");
        ASSERT_NE(attr->key_name, nullptr);
        EXPECT_EQ(std::strlen(attr->key_name), 40u);
        EXPECT_EQ(std::strspn(attr->key_name, "0123456789ABCDEF"), 40u);
        EXPECT_EQ(attr->key_spec, 1);
        EXPECT_EQ(attr->flags & 0xF, 0u);
        auto keypair = static_cast<KESTA_PKI_KEYPAIR>(attr->key_record);
        ASSERT_NE(keypair, nullptr);
        EXPECT_EQ(KestaPKICryptoGetKeypairBits(keypair), 1024);
        // The device route finds the same key pair again by its label.
        KESTA_PKI_KEYPAIR again = kesta_crypto_privkey_new(attr, nullptr);
        ASSERT_NE(again, nullptr);
        char *label = nullptr;
        ASSERT_EQ(KestaPKICryptoGetKeypairLabel(again, &label), 1);
        EXPECT_STREQ(label, attr->key_name);
        KestaPKICryptoFreeMemory(label);
        kesta_crypto_privkey_free(again);
        KestaPKICryptoDeleteKeypair(keypair);
        kesta_crypto_privkey_free(keypair);
        kesta_crypto_privkey_attr_free(attr);

        Bytes trailing = der;
        trailing.push_back(0);
        EXPECT_EQ(kesta_newrsaprivkeyattr(trailing.data(), int32_t(trailing.size())), nullptr);
    }
    Bytes ec = kesta_test::read_file(dir + "/ec.der");  // a PrivateKeyInfo of id-ecPublicKey
    const Bytes ec_oid = kesta_test::from_hex("06072a8648ce3d0201");
    ASSERT_NE(std::search(ec.begin(), ec.end(), ec_oid.begin(), ec_oid.end()), ec.end());
    EXPECT_EQ(kesta_newrsaprivkeyattr(ec.data(), int32_t(ec.size())), nullptr);
    EXPECT_EQ(kesta_newrsaprivkeyattr(rsa_der.data(), 0), nullptr);
    EXPECT_EQ(kesta_newrsaprivkeyattr(nullptr, 10), nullptr);
}

// A device key pair (kind 1) through the same calls: an RSA key of openssl's
// imported into the software device and reopened through its attribute
// signs and decrypts by the device layer; the ids without a device
// signature are refused and the buffers follow the -100 rule.
TEST(SoftwareProvider, DeviceKeyPairRoute)
{
    const PeerKey &k = key1024();
    std::string dir = kesta_test::temp_dir();
    run_ok({"openssl", "rsa", "-in", k.key_pem, "-traditional", "-outform", "DER", "-out", dir + "/route.der"});
    Bytes der = kesta_test::read_file(dir + "/route.der");
    kesta_privkey_attr *attr = kesta_newrsaprivkeyattr(der.data(), int32_t(der.size()));
    ASSERT_NE(attr, nullptr);
    KESTA_PKI_KEYPAIR key = kesta_crypto_privkey_new(attr, nullptr);
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(key->kind, KESTA_PKI_KEYPAIR_DEVICE);
    Bytes data(77, 0x42);

    int32_t n = 0;
    ASSERT_EQ(kesta_crypto_privkey_sign(key, 7, nullptr, data.data(), 77, nullptr, &n), 1);
    EXPECT_EQ(n, 8192);
    for (int32_t id : {3, 7, 11}) {
        const char *md = id == 3 ? "sha1" : id == 7 ? "sha256" : "sha512";
        Bytes sig = sign(key, id, nullptr, data);
        EXPECT_TRUE(openssl_verifies(k, digest_of(md, data), sig, {"rsa_padding_mode:pkcs1", std::string("digest:") + md}))
            << id;
    }
    Bytes sig = sign(key, 8, nullptr, data);  // bare SHA-256 digest
    EXPECT_TRUE(openssl_verifies(k, digest_of("SHA256", data), sig, {"rsa_padding_mode:pkcs1"}));
    kesta_pki_pss_param pss{3, 32, 1280};
    EXPECT_TRUE(sign(key, 18, &pss, data).empty());  // no device signature number
    Bytes small(127);
    n = 127;
    EXPECT_EQ(kesta_crypto_privkey_sign(key, 7, nullptr, data.data(), 77, small.data(), &n), -100);
    EXPECT_EQ(n, 127);
    n = 0;
    EXPECT_EQ(kesta_crypto_privkey_sign(key, 7, nullptr, data.data(), 77, small.data(), &n), -100);

    // Streaming: the key pair keeps the hash between the calls.
    ASSERT_EQ(kesta_crypto_privkey_sign_init(key, 9), 1);
    ASSERT_EQ(kesta_crypto_privkey_sign_update(key, data.data(), 50), 1);
    ASSERT_EQ(kesta_crypto_privkey_sign_update(key, data.data() + 50, 27), 1);
    ASSERT_EQ(kesta_crypto_privkey_sign_final(key, nullptr, nullptr, &n), 1);
    EXPECT_EQ(n, 8192);
    Bytes out(256);
    n = 256;
    ASSERT_EQ(kesta_crypto_privkey_sign_final(key, nullptr, out.data(), &n), 1);
    EXPECT_TRUE(openssl_verifies(k, digest_of("SHA384", data), Bytes(out.begin(), out.begin() + n),
                                 {"rsa_padding_mode:pkcs1", "digest:sha384"}));
    EXPECT_EQ(kesta_crypto_privkey_sign_final(key, nullptr, out.data(), &n), 0);  // the hash is gone
    EXPECT_EQ(kesta_crypto_privkey_sign_update(key, data.data(), 1), 0);
    EXPECT_EQ(kesta_crypto_privkey_sign_init(key, 13), 0);
    EXPECT_EQ(kesta_crypto_privkey_sign_init(key, 16), 0);
    ASSERT_EQ(kesta_crypto_privkey_sign_init(key, 7), 1);  // left open: released with the key

    Bytes hash = digest_of("SHA1", data);
    n = 256;
    ASSERT_EQ(kesta_crypto_privkey_sign_hash(key, 3, nullptr, hash.data(), 20, out.data(), &n), 1);
    EXPECT_TRUE(openssl_verifies(k, hash, Bytes(out.begin(), out.begin() + n), {"rsa_padding_mode:pkcs1", "digest:sha1"}));
    EXPECT_EQ(IsMscapiPrivKey(key), 0);

    // Decryption: PKCS #1 v1.5, and OAEP whose coded record names SHA-256.
    Bytes message = {'k', 'e', 'y'};
    Bytes c = openssl_encrypt(k, message, {"rsa_padding_mode:pkcs1"});
    n = 0;
    ASSERT_EQ(kesta_crypto_privkey_decrypt(key, 0x1000, nullptr, c.data(), 128, nullptr, &n), 1);
    EXPECT_EQ(n, 128 + 8192);
    Bytes plain(3);
    n = 2;
    EXPECT_EQ(kesta_crypto_privkey_decrypt(key, 0x1000, nullptr, c.data(), 128, plain.data(), &n), -100);
    EXPECT_EQ(n, 2);
    n = 3;
    ASSERT_EQ(kesta_crypto_privkey_decrypt(key, 0x1000, nullptr, c.data(), 128, plain.data(), &n), 1);
    EXPECT_EQ(plain, message);
    c = openssl_encrypt(k, message, {"rsa_padding_mode:oaep", "rsa_oaep_md:sha256", "rsa_mgf1_md:sha256"});
    kesta_pki_oaep_param oaep{1280, 3, nullptr, 0};
    n = 3;
    ASSERT_EQ(kesta_crypto_privkey_decrypt(key, 0x2000, &oaep, c.data(), 128, plain.data(), &n), 1);
    EXPECT_EQ(plain, message);
    n = 3;
    EXPECT_EQ(kesta_crypto_privkey_decrypt(key, 0x3000, &oaep, c.data(), 128, plain.data(), &n), 0);

    kesta_crypto_privkey_free(key);
    auto imported = static_cast<KESTA_PKI_KEYPAIR>(attr->key_record);
    KestaPKICryptoDeleteKeypair(imported);
    kesta_crypto_privkey_free(imported);
    kesta_crypto_privkey_attr_free(attr);
}
