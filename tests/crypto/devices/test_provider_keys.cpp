// Keys opened through the provider list: attributes of every kind, providers
// loaded from libraries the machine hive lists (and the ones refused), the
// counts of built-in and loaded providers, the routing of every signing and
// decryption call, the device route, and two threads at once.
#include <kesta/crypto.h>

#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "provider_fixture.h"
#include "sim/test_provider/test_provider.h"
#include "support/peer.h"

using namespace providertest;
using kesta_test::Bytes;

namespace {

// The state of the test provider library at path, through the test's own
// reference to it (which keeps it mapped across the library's unloads).
class ProviderLibrary {
public:
    explicit ProviderLibrary(const std::string &path) : path_(path)
    {
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        auto get = handle_ ? reinterpret_cast<test_provider_state *(*)()>(dlsym(handle_, "test_provider_state_get"))
                           : nullptr;
        state_ = get ? get() : nullptr;
        if (state_) *state_ = test_provider_state{};
    }
    ~ProviderLibrary()
    {
        if (handle_) dlclose(handle_);
    }
    test_provider_state *operator->() const { return state_; }
    bool ok() const { return state_ != nullptr; }

private:
    std::string path_;
    void *handle_ = nullptr;
    test_provider_state *state_ = nullptr;
};

bool mapped(const std::string &path)
{
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}

struct Attr {
    kesta_privkey_attr *a;
    explicit Attr(kesta_privkey_attr *attr) : a(attr) {}
    ~Attr() { kesta_crypto_privkey_attr_free(a); }
    operator kesta_privkey_attr *() const { return a; }
};

class ProviderKeys : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(kesta_privkey_list_init(), 1);
        for (const char *v : {"full", "signonly", "halftrio", "nofree"}) list_library(v, provider_path(v));
    }
};

}  // namespace

// Kinds 4-15, a kind 0 without key name and kinds 1 and 2 without key record
// are refused before any provider is asked; kind 3 reaches the provider with
// its record and flag word unchanged.
TEST_F(ProviderKeys, AttributeKinds)
{
    ProviderLibrary lib(provider_path("full"));
    ASSERT_TRUE(lib.ok());
    const std::string path = provider_path("full");
    int record = 7;
    for (uint32_t kind = 4; kind <= 15; ++kind) {
        Attr a(make_attr(path.c_str(), "loc", "name", &record, 2, kind));
        EXPECT_EQ(kesta_crypto_privkey_new(a, nullptr), nullptr) << kind;
    }
    Attr no_name(make_attr(path.c_str(), "loc", nullptr, nullptr, 2, 0));
    Attr no_record1(make_attr(path.c_str(), "loc", "name", nullptr, 2, 1));
    Attr no_record2(make_attr(path.c_str(), "loc", "name", nullptr, 2, 2));
    Attr no_provider(make_attr(nullptr, "loc", "name", nullptr, 2, 0));
    for (kesta_privkey_attr *a : {no_name.a, no_record1.a, no_record2.a, no_provider.a})
        EXPECT_EQ(kesta_crypto_privkey_new(a, nullptr), nullptr);
    EXPECT_EQ(kesta_crypto_privkey_new(nullptr, nullptr), nullptr);
    EXPECT_EQ(lib->gethandle_calls, 0);

    // The key record of a kind-3 attribute stays the caller's.
    Attr opaque(make_attr(path.c_str(), "here", nullptr, &record, 5, 0x4003));
    KESTA_PKI_KEYPAIR key = kesta_crypto_privkey_new(opaque, nullptr);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->kind, KESTA_PKI_KEYPAIR_PROVIDER);
    EXPECT_EQ(lib->key_record, &record);
    EXPECT_EQ(lib->flags, 0x4003u);
    EXPECT_EQ(lib->key_spec, 5);
    EXPECT_STREQ(lib->location, "here");
    kesta_crypto_privkey_free(key);
}

// Bit 5 asks for a password: none refuses, one reaches getHandle as the third
// word of the parameter record. needpwd reads the same bit.
TEST_F(ProviderKeys, Password)
{
    ProviderLibrary lib(provider_path("full"));
    Attr a(make_attr(provider_path("full").c_str(), "loc", "0A1B", nullptr, 1, 0x20));
    EXPECT_EQ(kesta_crypto_privkey_attr_needpwd(a), 1);
    EXPECT_EQ(kesta_crypto_privkey_attr_needpwd(nullptr), 0);
    EXPECT_EQ(kesta_crypto_privkey_new(a, nullptr), nullptr);
    EXPECT_EQ(lib->gethandle_calls, 0);
    KESTA_PKI_KEYPAIR key = kesta_crypto_privkey_new(a, "1234");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(lib->password_given, 1);
    EXPECT_STREQ(lib->password, "1234");
    EXPECT_STREQ(lib->key_name, "0A1B");
    kesta_crypto_privkey_free(key);

    Attr open(make_attr(provider_path("full").c_str(), "loc", "0A1B", nullptr, 1, 0));
    EXPECT_EQ(kesta_crypto_privkey_attr_needpwd(open), 0);
    key = kesta_crypto_privkey_new(open, nullptr);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(lib->password_given, 0);
    kesta_crypto_privkey_free(key);
}

// A loaded provider: init whenever its count is 1 (its first and second
// key), one record for two keys,
// end and unloading after the last; a failed getHandle leaves nothing behind,
// and the next attribute loads it afresh.
TEST_F(ProviderKeys, LoadedProviderLifecycle)
{
    // A copy the test does not hold, so that its unloading shows.
    std::string copy = kesta_test::temp_dir() + "/provider_copy.so";
    std::filesystem::copy_file(provider_path("full"), copy, std::filesystem::copy_options::overwrite_existing);
    chmod(copy.c_str(), 0755);
    list_library("copy", copy);
    Attr a(make_attr(copy.c_str(), "loc", "01", nullptr, 2, 0));
    Attr failing(make_attr(copy.c_str(), "fail", "01", nullptr, 2, 0));

    EXPECT_EQ(kesta_crypto_privkey_new(failing, nullptr), nullptr);
    EXPECT_FALSE(mapped(copy));
    KESTA_PKI_KEYPAIR k1 = kesta_crypto_privkey_new(a, nullptr);
    KESTA_PKI_KEYPAIR k2 = kesta_crypto_privkey_new(a, nullptr);
    ASSERT_NE(k1, nullptr);
    ASSERT_NE(k2, nullptr);
    EXPECT_EQ(provider_of(k1), provider_of(k2));
    EXPECT_EQ(provider_of(k1)->references, 2);
    EXPECT_EQ(provider_of(k1)->builtin, 0);
    EXPECT_TRUE(mapped(copy));
    {
        ProviderLibrary lib(copy);  // the same mapping: its state is the library's
        ASSERT_TRUE(lib.ok());
    }
    kesta_crypto_privkey_free(k1);
    EXPECT_TRUE(mapped(copy));
    kesta_crypto_privkey_free(k2);
    EXPECT_FALSE(mapped(copy));

    // Calls counted through the test's own reference.
    ProviderLibrary lib(provider_path("full"));
    Attr b(make_attr(provider_path("full").c_str(), "loc", "01", nullptr, 2, 0));
    k1 = kesta_crypto_privkey_new(b, nullptr);
    EXPECT_EQ(lib->init_calls, 1);
    k2 = kesta_crypto_privkey_new(b, nullptr);
    EXPECT_EQ(lib->init_calls, 2);
    kesta_crypto_privkey_free(k1);
    EXPECT_EQ(lib->end_calls, 0);
    kesta_crypto_privkey_free(k2);
    EXPECT_EQ(lib->end_calls, 1);
    EXPECT_EQ(lib->freehandle_calls, 2);
    EXPECT_EQ(lib->open_handles, 0);
    k1 = kesta_crypto_privkey_new(b, nullptr);
    EXPECT_EQ(lib->init_calls, 3);
    kesta_crypto_privkey_free(k1);
}

// A library named by an attribute loads only from an absolute path that the
// machine hive lists, from a file nobody but root or the user can change;
// its entries must include getHandle and freeHandle and the sign trio whole.
TEST_F(ProviderKeys, LibrariesRefused)
{
    std::string dir = kesta_test::temp_dir();
    std::string unlisted = dir + "/unlisted.so", writable = dir + "/writable.so";
    std::filesystem::copy_file(provider_path("full"), unlisted, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(provider_path("full"), writable, std::filesystem::copy_options::overwrite_existing);
    chmod(unlisted.c_str(), 0755);
    chmod(writable.c_str(), 0775);
    list_library("writable", writable);
    list_library("bare", "kesta_test_provider_full.so");
    const std::string cases[] = {unlisted, writable, "kesta_test_provider_full.so", provider_path("halftrio"),
                                 provider_path("nofree"), dir + "/missing.so"};
    for (const std::string &name : cases) {
        Attr a(make_attr(name.c_str(), "loc", "01", nullptr, 2, 0));
        EXPECT_EQ(kesta_crypto_privkey_new(a, nullptr), nullptr) << name;
        EXPECT_FALSE(mapped(name)) << name;
    }
    // Only sign, no trio: accepted.
    Attr a(make_attr(provider_path("signonly").c_str(), "loc", "01", nullptr, 2, 0));
    KESTA_PKI_KEYPAIR key = kesta_crypto_privkey_new(a, nullptr);
    EXPECT_NE(key, nullptr);
    kesta_crypto_privkey_free(key);
}

// Each call reaches its entry; isSupport guards sign, sign_init and decrypt
// but not sign_hash; without sign the trio serves, and a length query is
// answered with 8192 without asking the provider.
TEST_F(ProviderKeys, Routing)
{
    ProviderLibrary lib(provider_path("full"));
    Attr a(make_attr(provider_path("full").c_str(), "loc", "01", nullptr, 2, 0));
    KESTA_PKI_KEYPAIR key = kesta_crypto_privkey_new(a, nullptr);
    ASSERT_NE(key, nullptr);
    Bytes data(10, 0x41), out(100);
    int32_t n = 0;
    ASSERT_EQ(kesta_crypto_privkey_sign(key, 7, nullptr, data.data(), 10, nullptr, &n), 1);
    EXPECT_EQ(n, 8192);
    EXPECT_EQ(lib->signinit_calls + lib->signfinal_calls, 0);
    n = 100;
    ASSERT_EQ(kesta_crypto_privkey_sign(key, 7, nullptr, data.data(), 10, out.data(), &n), 1);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), Bytes({'F', 7, 10}));
    EXPECT_EQ(kesta_crypto_privkey_sign(key, 7, nullptr, data.data(), 10, out.data(), nullptr), 0);

    lib->unsupported_id = 9;
    n = 100;
    EXPECT_EQ(kesta_crypto_privkey_sign(key, 9, nullptr, data.data(), 10, out.data(), &n), 0);
    EXPECT_EQ(kesta_crypto_privkey_sign_init(key, 9), 0);
    EXPECT_EQ(kesta_crypto_privkey_decrypt(key, 9, nullptr, data.data(), 10, out.data(), &n), 0);
    n = 100;
    ASSERT_EQ(kesta_crypto_privkey_sign_hash(key, 9, nullptr, data.data(), 10, out.data(), &n), 1);
    EXPECT_EQ(out[0], 'H');

    ASSERT_EQ(kesta_crypto_privkey_sign_init(key, 3), 1);
    ASSERT_EQ(kesta_crypto_privkey_sign_update(key, data.data(), 4), 1);
    ASSERT_EQ(kesta_crypto_privkey_sign_update(key, data.data(), 5), 1);
    n = 100;
    ASSERT_EQ(kesta_crypto_privkey_sign_final(key, nullptr, out.data(), &n), 1);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), Bytes({'F', 3, 9}));

    Bytes cipher = {1, 2, 3};
    n = 100;
    ASSERT_EQ(kesta_crypto_privkey_decrypt(key, 0x1000, nullptr, cipher.data(), 3, out.data(), &n), 1);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), Bytes({3, 2, 1}));

    kesta_rsa_pubkey_record *record = nullptr;
    ASSERT_EQ(kesta_crypto_privkey_getpubkey(key, &record), 1);
    EXPECT_EQ(record->bits, 9);
    EXPECT_EQ(KESTA_RSA_PUBKEY_EXPONENT(record)[0], 3);
    kesta_free(record);
    EXPECT_EQ(kesta_crypto_privkey_getpubkey(key, nullptr), 0);
    EXPECT_EQ(IsMscapiPrivKey(key), 0);
    kesta_crypto_privkey_free(key);

    ProviderLibrary only(provider_path("signonly"));
    Attr s(make_attr(provider_path("signonly").c_str(), "loc", "01", nullptr, 2, 0));
    key = kesta_crypto_privkey_new(s, nullptr);
    ASSERT_NE(key, nullptr);
    n = 100;
    ASSERT_EQ(kesta_crypto_privkey_sign(key, 4, nullptr, data.data(), 10, out.data(), &n), 1);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), Bytes({'S', 4, 10}));
    EXPECT_EQ(kesta_crypto_privkey_sign_init(key, 4), 0);
    EXPECT_EQ(kesta_crypto_privkey_sign_final(key, nullptr, out.data(), &n), 0);
    EXPECT_EQ(kesta_crypto_privkey_sign_hash(key, 4, nullptr, data.data(), 10, out.data(), &n), 0);
    EXPECT_EQ(kesta_crypto_privkey_getpubkey(key, &record), 0);
    kesta_crypto_privkey_free(key);
}

// generateKeypair takes the parameter record, key type and bits; the checks
// of the attribute come first, and a provider without the entry fails.
TEST_F(ProviderKeys, Generate)
{
    ProviderLibrary lib(provider_path("full"));
    const std::string path = provider_path("full");
    Attr a(make_attr(path.c_str(), "loc", "0A", nullptr, 2, 0x20));
    Attr kind1(make_attr(path.c_str(), "loc", "0A", KESTA_MALLOC(8), 2, 1));
    Attr no_name(make_attr(path.c_str(), "loc", nullptr, nullptr, 2, 0));
    EXPECT_EQ(kesta_crypto_privkey_gen(a, "pin", 1, 0, nullptr), nullptr);
    EXPECT_EQ(kesta_crypto_privkey_gen(a, nullptr, 1, 1024, nullptr), nullptr);
    EXPECT_EQ(kesta_crypto_privkey_gen(kind1, "pin", 1, 1024, nullptr), nullptr);
    EXPECT_EQ(kesta_crypto_privkey_gen(no_name, "pin", 1, 1024, nullptr), nullptr);
    EXPECT_EQ(lib->generate_calls, 0);
    KESTA_PKI_KEYPAIR key = kesta_crypto_privkey_gen(a, "pin", 1, 2048, nullptr);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(lib->generate_calls, 1);
    EXPECT_EQ(lib->key_type, 1);
    EXPECT_EQ(lib->bits, 2048);
    EXPECT_STREQ(lib->password, "pin");
    EXPECT_EQ(lib->init_calls, 1);
    kesta_crypto_privkey_free(key);

    Attr s(make_attr(provider_path("signonly").c_str(), "loc", "0A", nullptr, 2, 0));
    EXPECT_EQ(kesta_crypto_privkey_gen(s, nullptr, 1, 1024, nullptr), nullptr);
    EXPECT_FALSE(mapped(provider_path("signonly")));
}

// Keys of a built-in provider add to its count and give it back; the list's
// own reference keeps it at 1 and it is never ended.
TEST_F(ProviderKeys, BuiltinCounts)
{
    kesta_biginteger *n = kesta_biginteger_new(3233), *d = kesta_biginteger_new(2753);
    kesta_crypto_rsa_plain_key plain{n, d, nullptr};
    kesta_crypto_rsa_private_key rsa{KESTA_RSA_PRIVATE_PLAIN, &plain};
    kesta_privkey_attr *attr = kesta_softwareprivkeyattr_new(&rsa);
    kesta_biginteger_free(n);
    kesta_biginteger_free(d);
    ASSERT_NE(attr, nullptr);
    KESTA_PKI_KEYPAIR k1 = kesta_crypto_privkey_new(attr, nullptr);
    KESTA_PKI_KEYPAIR k2 = kesta_crypto_privkey_new(attr, nullptr);
    ASSERT_NE(k1, nullptr);
    ASSERT_NE(k2, nullptr);
    kesta_key_provider *p = provider_of(k1);
    EXPECT_EQ(p, provider_of(k2));
    EXPECT_EQ(p->builtin, 1);
    EXPECT_EQ(p->references, 3);
    kesta_crypto_privkey_free(k1);
    kesta_crypto_privkey_free(k2);
    EXPECT_EQ(p->references, 1);
    kesta_crypto_privkey_attr_free(attr);
}

// "KESTACryptoDevice": the key pair on the device of the location's type and
// serial number, found by label and usage; malformed locations are refused.
TEST_F(ProviderKeys, DeviceRoute)
{
    KESTA_PKI_DEVICE soft = KestaPKICryptoGetPseudoDevice();
    ASSERT_NE(soft, nullptr);
    KESTA_PKI_KEYPAIR generated = nullptr;
    ASSERT_EQ(KestaPKICryptoGenerateKeypair(soft, KESTA_PKI_KEY_RSA, 1024, nullptr, KESTA_PKI_USAGE_SIGNATURE,
                                            "route-test", &generated),
              KESTA_PKI_OK);
    Attr good(make_attr(KESTA_PRIVKEY_PROVIDER_DEVICE, "0#NoSN", "route-test", nullptr, 2, 0));
    KESTA_PKI_KEYPAIR key = kesta_crypto_privkey_new(good, nullptr);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->kind, KESTA_PKI_KEYPAIR_DEVICE);
    EXPECT_EQ(KestaPKICryptoGetKeypairType(key), KESTA_PKI_USAGE_SIGNATURE);
    EXPECT_EQ(IsMscapiPrivKey(key), 0);
    kesta_crypto_privkey_free(key);

    const struct {
        const char *location, *label;
        int32_t spec;
        uint32_t flags;
    } bad[] = {{"0#", "route-test", 2, 0},          {"0NoSN", "route-test", 2, 0},
               {"-1#NoSN", "route-test", 2, 0},     {"0#NoSN", "route-test", 3, 0},
               {"0#NoSN", "route-test", 1, 0},      {"0#NoSN", "other", 2, 0},
               {"0#NoSN", "route-test", 2, 0x20},   {nullptr, "route-test", 2, 0}};
    for (const auto &c : bad) {
        Attr a(make_attr(KESTA_PRIVKEY_PROVIDER_DEVICE, c.location, c.label, nullptr, c.spec, c.flags));
        EXPECT_EQ(kesta_crypto_privkey_new(a, nullptr), nullptr) << (c.location ? c.location : "null");
    }
    KestaPKICryptoDeleteKeypair(generated);
    KestaPKICryptoFreeKeypair(generated);
}

// Several threads open, use and free keys of a loaded and a built-in
// provider at once: counts stay exact, every handle is freed, and the
// loaded provider is ended each time its last key goes.
TEST_F(ProviderKeys, ThreadsAtOnce)
{
    ProviderLibrary lib(provider_path("full"));
    Attr loaded(make_attr(provider_path("full").c_str(), "loc", "01", nullptr, 2, 0));
    kesta_biginteger *n = kesta_biginteger_new(3233), *d = kesta_biginteger_new(2753);
    kesta_crypto_rsa_plain_key plain{n, d, nullptr};
    kesta_crypto_rsa_private_key rsa{KESTA_RSA_PRIVATE_PLAIN, &plain};
    Attr soft(kesta_softwareprivkeyattr_new(&rsa));
    kesta_biginteger_free(n);
    kesta_biginteger_free(d);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                KESTA_PKI_KEYPAIR a = kesta_crypto_privkey_new(loaded, nullptr);
                KESTA_PKI_KEYPAIR b = kesta_crypto_privkey_new(soft, nullptr);
                unsigned char out[16];
                int32_t len = sizeof out;
                if (!a || !b || kesta_crypto_privkey_sign(a, 3, nullptr, out, 4, out, &len) != 1) ++failures;
                kesta_crypto_privkey_free(b);
                kesta_crypto_privkey_free(a);
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(lib->open_handles, 0);
    EXPECT_EQ(lib->gethandle_calls, 800);
    EXPECT_GE(lib->end_calls, 1);
    EXPECT_GE(lib->init_calls, lib->end_calls);
    KESTA_PKI_KEYPAIR k = kesta_crypto_privkey_new(soft, nullptr);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(provider_of(k)->references, 2);
    kesta_crypto_privkey_free(k);
}
