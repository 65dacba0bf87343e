// The provider "MSCAPI" over the CryptoAPI stand-in and its software test
// CSP. Keys are made by openssl and put into the test CSP's containers;
// signatures are checked and ciphertexts made with `openssl pkeyutl`.
#include <kesta/crypto.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <filesystem>

#include "capi_fixture.h"
#include "provider_fixture.h"
#include "support/peer.h"

using kesta_test::Bytes;
using kesta_test::run;
using kesta_test::run_ok;
using namespace providertest;
using capitest::register_csp;

namespace {

const char *kBase = "Microsoft Base Cryptographic Provider v1.0";
const char *kAes = "Microsoft Enhanced RSA and AES Cryptographic Provider";
const char *kEnhanced = "Microsoft Enhanced Cryptographic Provider v1.0";
const char *kDss = "Microsoft Base DSS Cryptographic Provider";
const char *kCard = "Test Card CSP";

// A key made by openssl, with its public half in PEM.
struct PeerKey {
    std::string key_pem, pub_pem;
};

PeerKey make_key(const std::string &name, const std::vector<std::string> &genpkey)
{
    std::string dir = kesta_test::temp_dir();
    PeerKey k{dir + "/" + name + ".pem", dir + "/" + name + ".pub.pem"};
    std::vector<std::string> argv = {"openssl", "genpkey"};
    argv.insert(argv.end(), genpkey.begin(), genpkey.end());
    argv.insert(argv.end(), {"-out", k.key_pem});
    run_ok(argv);
    run_ok({"openssl", "pkey", "-in", k.key_pem, "-pubout", "-out", k.pub_pem});
    return k;
}

const PeerKey &rsa_key()
{
    static PeerKey k = make_key("rsa", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"});
    return k;
}

// Puts a key into a container of a CSP (machine 1: the machine's key sets).
void store(const PeerKey &k, const char *csp, const std::string &container, int spec, bool machine = false,
           const char *pin = nullptr)
{
    capitest::store_key(k.key_pem, csp, container, spec, machine, pin);
}

bool verifies(const PeerKey &k, const Bytes &input, const Bytes &sig, const std::vector<std::string> &options)
{
    std::string dir = kesta_test::temp_dir();
    kesta_test::write_file(dir + "/in.bin", input);
    kesta_test::write_file(dir + "/sig.bin", sig);
    std::vector<std::string> argv = {"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", k.pub_pem,
                                     "-in", dir + "/in.bin", "-sigfile", dir + "/sig.bin"};
    for (const auto &o : options) argv.insert(argv.end(), {"-pkeyopt", o});
    std::string out;
    return run(argv, &out) == 0;
}

Bytes digest_of(const char *name, const Bytes &data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, EVP_get_digestbyname(name), nullptr);
    return Bytes(out, out + n);
}

// An open "MSCAPI" key of a container.
struct CapiKey {
    kesta_privkey_attr *attr = nullptr;
    KESTA_PKI_KEYPAIR key = nullptr;
    CapiKey(const char *csp, const char *container, int spec, const char *password = nullptr, uint32_t flags = 0)
    {
        attr = make_attr("MSCAPI", csp, container, nullptr, spec, flags);
        key = kesta_crypto_privkey_new(attr, password);
    }
    ~CapiKey()
    {
        kesta_crypto_privkey_free(key);
        kesta_crypto_privkey_attr_free(attr);
    }
};

Bytes sign(KESTA_PKI_KEYPAIR key, int32_t id, const Bytes &data)
{
    Bytes out(512);
    int32_t n = int32_t(out.size());
    if (kesta_crypto_privkey_sign(key, id, nullptr, data.data(), int32_t(data.size()), out.data(), &n) != 1) return {};
    out.resize(size_t(n));
    return out;
}

class Mscapi : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(kesta_privkey_list_init(), 1);
        register_csp(kBase, 1);
        register_csp(kAes, 24);
        register_csp(kEnhanced, 1);
        register_csp(kDss, 3);
        register_csp(kCard, 1);
    }
    const Bytes data_ = Bytes(200, 0x61);
};

}  // namespace

// The key-provider information of a certificate: UTF-16 names become the
// CSP name and container; the machine key set becomes flag 0x10.
TEST_F(Mscapi, KeyProvInfoToAttribute)
{
    char16_t container[] = u"c\u00e9rt-1", csp[] = u"Microsoft Base Cryptographic Provider v1.0";
    kesta_crypt_key_prov_info info{container, csp, 1, KESTA_CRYPT_MACHINE_KEYSET, 0, nullptr, 2};
    kesta_privkey_attr *attr = kesta_mskeyprovinfo2privkeyattr(&info);
    ASSERT_NE(attr, nullptr);
    char *provider = nullptr;
    int32_t n = 0;
    ASSERT_EQ(kesta_ustring_toutf8(attr->provider, &provider, &n), 1);
    EXPECT_STREQ(provider, "MSCAPI");
    kesta_free(provider);
    EXPECT_STREQ(attr->location, kBase);
    EXPECT_STREQ(attr->key_name, "c\xc3\xa9rt-1");
    EXPECT_EQ(attr->key_spec, 2);
    EXPECT_EQ(attr->flags, 0x10u);
    EXPECT_EQ(attr->references, 1);
    EXPECT_EQ(kesta_crypto_privkey_attr_needpwd(attr), 0);
    kesta_crypto_privkey_attr_free(attr);
    info.flags = 0x40;  // other flags are not carried
    attr = kesta_mskeyprovinfo2privkeyattr(&info);
    ASSERT_NE(attr, nullptr);
    EXPECT_EQ(attr->flags, 0u);
    kesta_crypto_privkey_attr_free(attr);
    info.container_name = nullptr;
    EXPECT_EQ(kesta_mskeyprovinfo2privkeyattr(&info), nullptr);
    EXPECT_EQ(kesta_mskeyprovinfo2privkeyattr(nullptr), nullptr);
}

// Every RSA id the provider accepts, in the Enhanced RSA and AES CSP; id 2
// and the other even ids sign the bare digest, id 13 MD5 then SHA-1.
TEST_F(Mscapi, RsaSignaturesVerifyWithOpenssl)
{
    store(rsa_key(), kAes, "signer", 2);
    CapiKey k(kAes, "signer", 2);
    ASSERT_NE(k.key, nullptr);
    EXPECT_EQ(IsMscapiPrivKey(k.key), 1);
    const struct {
        int32_t id;
        const char *md;
        bool info;
    } ids[] = {{1, "MD5", true},     {2, "MD5", false},    {3, "SHA1", true},    {4, "SHA1", false},
               {7, "SHA256", true},  {8, "SHA256", false}, {9, "SHA384", true},  {10, "SHA384", false},
               {11, "SHA512", true}, {12, "SHA512", false}};
    for (const auto &c : ids) {
        Bytes sig = sign(k.key, c.id, data_);
        ASSERT_EQ(sig.size(), 128u) << c.id;
        std::vector<std::string> opts = {"rsa_padding_mode:pkcs1"};
        if (c.info) opts.push_back(std::string("digest:") + c.md);
        EXPECT_TRUE(verifies(rsa_key(), digest_of(c.md, data_), sig, opts)) << c.id;
    }
    Bytes both = digest_of("MD5", data_), sha1 = digest_of("SHA1", data_);
    both.insert(both.end(), sha1.begin(), sha1.end());
    EXPECT_TRUE(verifies(rsa_key(), both, sign(k.key, 13, data_), {"rsa_padding_mode:pkcs1"}));
    for (int32_t id : {5, 6, 14, 15, 16, 20, 26}) EXPECT_TRUE(sign(k.key, id, data_).empty()) << id;

    // The hash call takes a digest of the id's length only.
    Bytes hash = digest_of("SHA256", data_), out(128);
    int32_t n = 128;
    ASSERT_EQ(kesta_crypto_privkey_sign_hash(k.key, 7, nullptr, hash.data(), 32, out.data(), &n), 1);
    EXPECT_TRUE(verifies(rsa_key(), hash, out, {"rsa_padding_mode:pkcs1", "digest:sha256"}));
    EXPECT_EQ(kesta_crypto_privkey_sign_hash(k.key, 7, nullptr, hash.data(), 20, out.data(), &n), 0);
}

// A signature's length query and the signature digest the data once; an
// update after them starts again.
TEST_F(Mscapi, StreamingFinalTwice)
{
    store(rsa_key(), kAes, "stream", 1);
    CapiKey k(kAes, "stream", 1);
    ASSERT_NE(k.key, nullptr);
    ASSERT_EQ(kesta_crypto_privkey_sign_init(k.key, 3), 1);
    ASSERT_EQ(kesta_crypto_privkey_sign_update(k.key, data_.data(), 100), 1);
    ASSERT_EQ(kesta_crypto_privkey_sign_update(k.key, data_.data() + 100, 100), 1);
    int32_t n = 0;
    ASSERT_EQ(kesta_crypto_privkey_sign_final(k.key, nullptr, nullptr, &n), 1);
    EXPECT_EQ(n, 128);
    Bytes sig(size_t(n), 0);
    ASSERT_EQ(kesta_crypto_privkey_sign_final(k.key, nullptr, sig.data(), &n), 1);
    EXPECT_TRUE(verifies(rsa_key(), digest_of("SHA1", data_), sig, {"rsa_padding_mode:pkcs1", "digest:sha1"}));
    Bytes more = {'x'};
    ASSERT_EQ(kesta_crypto_privkey_sign_update(k.key, more.data(), 1), 1);
    n = 128;
    ASSERT_EQ(kesta_crypto_privkey_sign_final(k.key, nullptr, sig.data(), &n), 1);
    EXPECT_TRUE(verifies(rsa_key(), digest_of("SHA1", more), sig, {"rsa_padding_mode:pkcs1", "digest:sha1"}));
    n = 127;
    EXPECT_EQ(kesta_crypto_privkey_sign_final(k.key, nullptr, sig.data(), &n), 0);
}

// A key of the Base CSP that the Enhanced RSA and AES CSP also holds is used
// there, so it signs with SHA-256; one the stronger CSPs lack stays in the
// Base CSP, which cannot.
TEST_F(Mscapi, BaseToEnhancedMove)
{
    store(rsa_key(), kBase, "shared", 2);
    store(rsa_key(), kAes, "shared", 2);
    PeerKey other = make_key("other", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"});
    store(rsa_key(), kBase, "alone", 2);
    store(other, kAes, "alone", 2);  // a different key under the same name is no match

    CapiKey moved(kBase, "shared", 2);
    ASSERT_NE(moved.key, nullptr);
    Bytes sig = sign(moved.key, 7, data_);
    EXPECT_TRUE(verifies(rsa_key(), digest_of("SHA256", data_), sig, {"rsa_padding_mode:pkcs1", "digest:sha256"}));
    sig = sign(moved.key, 8, data_);
    EXPECT_TRUE(verifies(rsa_key(), digest_of("SHA256", data_), sig, {"rsa_padding_mode:pkcs1"}));

    CapiKey stays(kBase, "alone", 2);
    ASSERT_NE(stays.key, nullptr);
    EXPECT_TRUE(sign(stays.key, 7, data_).empty());
    sig = sign(stays.key, 3, data_);
    EXPECT_TRUE(verifies(rsa_key(), digest_of("SHA1", data_), sig, {"rsa_padding_mode:pkcs1", "digest:sha1"}));

    CapiKey unknown("No Such CSP", "shared", 2);
    EXPECT_EQ(unknown.key, nullptr);
    CapiKey wrong_spec(kBase, "shared", 1);
    EXPECT_EQ(wrong_spec.key, nullptr);
    CapiKey machine(kBase, "shared", 2, nullptr, 0x10);  // not in the machine's key sets
    EXPECT_EQ(machine.key, nullptr);
    store(rsa_key(), kBase, "shared", 2, true);
    CapiKey machine_now(kBase, "shared", 2, nullptr, 0x10);
    EXPECT_NE(machine_now.key, nullptr);
}

// DSA (id 14): a length query answers 64; the signature is the DER of a
// Dss-Sig-Value made from CryptoAPI's 40 little-endian bytes.
TEST_F(Mscapi, DsaSignature)
{
    std::string dir = kesta_test::temp_dir();
    run_ok({"openssl", "genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt", "dsa_paramgen_bits:1024", "-pkeyopt",
            "dsa_paramgen_q_bits:160", "-out", dir + "/dsaparam.pem"});
    PeerKey dsa = make_key("dsa", {"-paramfile", dir + "/dsaparam.pem"});
    store(dsa, kDss, "dss", 2);
    CapiKey k(kDss, "dss", 2);
    ASSERT_NE(k.key, nullptr);
    ASSERT_EQ(kesta_crypto_privkey_sign_init(k.key, 14), 1);
    ASSERT_EQ(kesta_crypto_privkey_sign_update(k.key, data_.data(), int32_t(data_.size())), 1);
    int32_t n = 0;
    ASSERT_EQ(kesta_crypto_privkey_sign_final(k.key, nullptr, nullptr, &n), 1);
    EXPECT_EQ(n, 64);
    Bytes sig(64);
    n = 39;
    EXPECT_EQ(kesta_crypto_privkey_sign_final(k.key, nullptr, sig.data(), &n), 0);
    n = 64;
    ASSERT_EQ(kesta_crypto_privkey_sign_final(k.key, nullptr, sig.data(), &n), 1);
    EXPECT_LT(n, 64);
    sig.resize(size_t(n));
    EXPECT_EQ(sig[0], 0x30);
    EXPECT_TRUE(verifies(dsa, digest_of("SHA1", data_), sig, {}));
    EXPECT_TRUE(sign(k.key, 3, data_).empty());  // RSA ids need an RSA CSP
}

// A password goes to CSPs other than the system's software ones; a wrong
// PIN there refuses the key.
TEST_F(Mscapi, Password)
{
    store(rsa_key(), kCard, "card", 2, false, "1234");
    CapiKey wrong(kCard, "card", 2, "9999");
    EXPECT_EQ(wrong.key, nullptr);
    CapiKey right(kCard, "card", 2, "1234");
    ASSERT_NE(right.key, nullptr);
    Bytes sig = sign(right.key, 4, data_);
    EXPECT_TRUE(verifies(rsa_key(), digest_of("SHA1", data_), sig, {"rsa_padding_mode:pkcs1"}));
    CapiKey none(kCard, "card", 2);
    ASSERT_NE(none.key, nullptr);
    EXPECT_TRUE(sign(none.key, 4, data_).empty());  // the card refuses without its PIN
    // The test CSP refuses any PIN for a "Microsoft" CSP, so this key opening
    // shows the password was not passed.
    store(rsa_key(), kEnhanced, "soft", 2);
    CapiKey soft(kEnhanced, "soft", 2, "1234");
    EXPECT_NE(soft.key, nullptr);
}

// PKCS #1 v1.5 decryption of openssl's ciphertext; OAEP is refused; buffers.
TEST_F(Mscapi, Decrypt)
{
    store(rsa_key(), kEnhanced, "exchange", 1);
    CapiKey k(kEnhanced, "exchange", 1);
    ASSERT_NE(k.key, nullptr);
    Bytes message = {'s', 'e', 's', 's', 'i', 'o', 'n'};
    std::string dir = kesta_test::temp_dir();
    kesta_test::write_file(dir + "/m.bin", message);
    run_ok({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", rsa_key().pub_pem, "-in", dir + "/m.bin", "-out",
            dir + "/c.bin", "-pkeyopt", "rsa_padding_mode:pkcs1"});
    Bytes c = kesta_test::read_file(dir + "/c.bin"), out(128);
    int32_t n = 0;
    ASSERT_EQ(kesta_crypto_privkey_decrypt(k.key, 0x1000, nullptr, c.data(), 128, nullptr, &n), 1);
    EXPECT_EQ(n, 128);
    n = 6;
    EXPECT_EQ(kesta_crypto_privkey_decrypt(k.key, 0x1000, nullptr, c.data(), 128, out.data(), &n), 0);
    EXPECT_EQ(n, 7);
    n = 128;
    ASSERT_EQ(kesta_crypto_privkey_decrypt(k.key, 0x1000, nullptr, c.data(), 128, out.data(), &n), 1);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), message);
    n = 128;
    EXPECT_EQ(kesta_crypto_privkey_decrypt(k.key, 0x2000, nullptr, c.data(), 128, out.data(), &n), 0);
}

// The public key from the container's PUBLICKEYBLOB is openssl's; a key
// generated in a new container is usable at once.
TEST_F(Mscapi, ExportAndGenerate)
{
    store(rsa_key(), kAes, "export", 1);
    CapiKey k(kAes, "export", 1);
    ASSERT_NE(k.key, nullptr);
    kesta_rsa_pubkey_record *record = nullptr;
    ASSERT_EQ(kesta_crypto_privkey_getpubkey(k.key, &record), 1);
    FILE *f = fopen(rsa_key().pub_pem.c_str(), "r");
    EVP_PKEY *pub = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
    fclose(f);
    BIGNUM *n = nullptr, *e = nullptr;
    EVP_PKEY_get_bn_param(pub, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(pub, OSSL_PKEY_PARAM_RSA_E, &e);
    Bytes modulus(size_t(BN_num_bytes(n))), exponent(size_t(BN_num_bytes(e)));
    BN_bn2bin(n, modulus.data());
    BN_bn2bin(e, exponent.data());
    EXPECT_EQ(record->bits, 1024);
    EXPECT_EQ(Bytes(KESTA_RSA_PUBKEY_MODULUS(record), KESTA_RSA_PUBKEY_MODULUS(record) + 128), modulus);
    EXPECT_EQ(record->exponent_length, 3);
    EXPECT_EQ(Bytes(KESTA_RSA_PUBKEY_EXPONENT(record), KESTA_RSA_PUBKEY_EXPONENT(record) + 3), exponent);
    kesta_free(record);
    BN_free(n);
    BN_free(e);
    EVP_PKEY_free(pub);

    kesta_privkey_attr *attr = make_attr("MSCAPI", kAes, "generated", nullptr, 2, 0);
    EXPECT_EQ(kesta_crypto_privkey_gen(attr, nullptr, KESTA_PKI_KEY_DSA, 1024, nullptr), nullptr);  // not in an RSA CSP
    EXPECT_EQ(kesta_crypto_privkey_gen(attr, nullptr, KESTA_PKI_KEY_RSA, 70000, nullptr), nullptr);
    KESTA_PKI_KEYPAIR gen = kesta_crypto_privkey_gen(attr, nullptr, KESTA_PKI_KEY_RSA, 1024, nullptr);
    ASSERT_NE(gen, nullptr);
    EXPECT_EQ(kesta_crypto_privkey_gen(attr, nullptr, KESTA_PKI_KEY_RSA, 1024, nullptr), nullptr);  // exists now
    std::string folder = test_csp_folder(std::getenv("KESTA_ROOT"), false, kAes, "generated");
    PeerKey made{folder + "/2.pem", kesta_test::temp_dir() + "/generated.pub.pem"};
    run_ok({"openssl", "pkey", "-in", made.key_pem, "-pubout", "-out", made.pub_pem});
    Bytes sig = sign(gen, 7, data_);
    EXPECT_TRUE(verifies(made, digest_of("SHA256", data_), sig, {"rsa_padding_mode:pkcs1", "digest:sha256"}));
    kesta_crypto_privkey_free(gen);
    kesta_crypto_privkey_attr_free(attr);
}

// The stand-in itself: a CSP answers only under its registered type, an
// unregistered name or a module path that is not a module gives nothing.
TEST_F(Mscapi, StandInDispatch)
{
    uint32_t type = 0;
    ASSERT_EQ(kesta_capi_provider_type("microsoft base dss cryptographic provider", &type), 1);  // without case
    EXPECT_EQ(type, 3u);
    EXPECT_EQ(kesta_capi_provider_type("No Such CSP", &type), 0);
    store(rsa_key(), kEnhanced, "dispatch", 1);
    KESTA_HCRYPTPROV prov = nullptr;
    EXPECT_EQ(kesta_capi_acquire_context(&prov, "dispatch", kEnhanced, 24, 0), 0);
    ASSERT_EQ(kesta_capi_acquire_context(&prov, "dispatch", kEnhanced, 1, 0), 1);
    KESTA_HCRYPTKEY key = nullptr;
    EXPECT_EQ(kesta_capi_get_user_key(prov, 2, &key), 0);  // no signature key in the container
    ASSERT_EQ(kesta_capi_get_user_key(prov, 1, &key), 1);
    uint32_t n = 0;
    ASSERT_EQ(kesta_capi_export_key(key, nullptr, KESTA_PUBLICKEYBLOB, 0, nullptr, &n), 1);
    EXPECT_EQ(n, 20u + 128u);
    Bytes blob(n);
    ASSERT_EQ(kesta_capi_export_key(key, nullptr, KESTA_PUBLICKEYBLOB, 0, blob.data(), &n), 1);
    EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 12), kesta_test::from_hex("0602000000a4000052534131"));
    EXPECT_EQ(kesta_capi_destroy_key(key), 1);
    EXPECT_EQ(kesta_capi_release_context(prov, 0), 1);

    register_csp("Not A Module", 1);
    std::string path = std::string(KESTA_CAPI_PROVIDERS_KEY) + "\\Not A Module";
    kesta_regkey *k = nullptr;
    ASSERT_EQ(kesta_reg_openkey(KESTA_HKEY_LOCAL_MACHINE, path.c_str(), 0, &k), KESTA_REG_OK);
    const char *bad = "/etc/hostname";
    kesta_reg_setvalue(k, "Image Path", KESTA_REG_SZ, reinterpret_cast<const unsigned char *>(bad), 14);
    kesta_reg_closekey(k);
    EXPECT_EQ(kesta_capi_acquire_context(&prov, "dispatch", "Not A Module", 1, 0), 0);
}
