// Certificate stores: names, store files (checked with the openssl tool and
// built by hand where a file must break a rule), the "my" store and its
// view of the system store, atomic saves.
#include <kesta/device.h>
#include <kesta/platform.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <cstring>
#include <filesystem>

#include "cert_test.h"

using namespace cert_test;

namespace {

using Store = Owned<KESTA_PKI_CERT_STORE, kesta_cert_store_close>;

void free_attr(kesta_privkey_attr *attr) { kesta_crypto_privkey_attr_free(attr); }
using Attr = Owned<kesta_privkey_attr, free_attr>;

const Bytes &cert_der(int which)
{
    static std::vector<Bytes> certs;
    while (int(certs.size()) <= which)
        certs.push_back(openssl_cert("-algorithm EC -pkeyopt ec_paramgen_curve:P-256",
                                     "/CN=Store test " + std::to_string(certs.size())));
    return certs[size_t(which)];
}

std::string user_store_file(const std::string &name)
{
    return std::string(std::getenv("KESTA_ROOT")) + "/user/certs/" + name;
}

// A private-key attribute as the providers make them.
Attr make_attr(const char *provider, const char *location, const char *key_name, uint32_t flags, int32_t key_spec)
{
    auto *attr = static_cast<kesta_privkey_attr *>(KESTA_MALLOC(sizeof(kesta_privkey_attr)));
    *attr = kesta_privkey_attr{};
    attr->provider = kesta_ustring_newutf8(provider, -1);
    attr->location = location ? KESTA_STRDUP(location) : nullptr;
    attr->key_name = key_name ? KESTA_STRDUP(key_name) : nullptr;
    attr->flags = flags;
    attr->key_spec = key_spec;
    kesta_atomic_set(&attr->references, 1);
    return Attr(attr);
}

// An RSA public-key record for a kind-1 attribute: modulus n, exponent e.
kesta_rsa_pubkey_record *rsa_record(const Bytes &n, const Bytes &e, int32_t bits)
{
    auto *r = static_cast<kesta_rsa_pubkey_record *>(KESTA_MALLOC(sizeof(kesta_rsa_pubkey_record) + n.size() + e.size()));
    r->bits = bits;
    r->exponent_length = int32_t(e.size());
    std::memcpy(KESTA_RSA_PUBKEY_MODULUS(r), n.data(), n.size());
    std::memcpy(KESTA_RSA_PUBKEY_EXPONENT(r), e.data(), e.size());
    return r;
}

Attr attr_of(const KESTA_PKI_CERT *cert)
{
    void *attr = nullptr;
    return Attr(kesta_cert_getattribute(cert, 1, &attr) == 1 ? static_cast<kesta_privkey_attr *>(attr) : nullptr);
}

std::string text_attr(const KESTA_PKI_CERT *cert, int32_t type)
{
    void *value = nullptr;
    if (kesta_cert_getattribute(cert, type, &value) != 1) return "<none>";
    std::string text = static_cast<const char *>(value);
    kesta_free(value);
    return text;
}

Bytes der_of_store_cert(const KESTA_PKI_CERT_STORE *store, int32_t index)
{
    Cert cert(kesta_cert_store_getcert(store, index));
    Blob der(cert ? kesta_cert_encode(cert.get()) : nullptr);
    return der ? Bytes(der->data, der->data + der->length) : Bytes{};
}

// DER by hand, for files the library's own encoder would not write.
Bytes tlv(unsigned char tag, const Bytes &content)
{
    Bytes out{tag};
    const size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<unsigned char>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes integer(unsigned char v) { return tlv(0x02, {v}); }
Bytes utf8_string(const std::string &s) { return tlv(0x0C, Bytes(s.begin(), s.end())); }
Bytes record(unsigned char type, const Bytes &value) { return tlv(0x30, cat({integer(type), value})); }

}  // namespace

TEST(CertStore, NamesAndKinds)
{
    struct Case {
        int32_t kind;
        const char *name;
        bool opens;
    } cases[] = {
        {0, "people", true}, {1, "people", true}, {2, nullptr, true}, {2, "anything", true},
        {0, "trust", false}, {0, "Trust", false}, {1, "TRUST", false}, {0, nullptr, false},
        {3, "people", false}, {-1, "people", false}, {0, "../escape", false}, {0, "a/b", false},
        {0, "..", false}, {0, ".", false}, {0, "", false}, {0, "sp ace", false},
    };
    for (const Case &c : cases) {
        Store store(kesta_cert_store_open(c.kind, c.name));
        EXPECT_EQ(store != nullptr, c.opens) << c.kind << " " << (c.name ? c.name : "<null>");
    }
    const std::string longest(1024, 'a'), too_long(1025, 'a');
    EXPECT_NE(Store(kesta_cert_store_open(0, longest.c_str())), nullptr);
    EXPECT_EQ(Store(kesta_cert_store_open(0, too_long.c_str())), nullptr);

    Store memory(kesta_cert_store_open(2, nullptr));
    ASSERT_TRUE(memory);
    EXPECT_EQ(memory->origin, 3);
    EXPECT_EQ(memory->name, nullptr);
    Cert cert = cert_from(cert_der(0));
    EXPECT_EQ(kesta_cert_store_addcert(memory.get(), cert.get()), 1);
    EXPECT_EQ(kesta_cert_store_save(memory.get()), 0);
}

// Certificates with every stored attribute kind survive a save and a new
// open in order; the file is one DER value the openssl tool reads, holding
// the certificates as they were.
TEST(CertStore, SaveAndReopenKeepOrderAndAttributes)
{
    Cert a = cert_from(cert_der(0)), b = cert_from(cert_der(1));
    ASSERT_TRUE(a && b);
    const char *texts[] = {"Friendly", "Entry", "Org \xE4\xB8\xAD", "Dept", "a@example.org"};
    for (int32_t type = 22; type <= 26; ++type)
        ASSERT_EQ(kesta_cert_setattribute(a.get(), type, const_cast<char *>(texts[type - 22])), 1);
    Attr by_name = make_attr("PKCS#11", "/usr/lib/softhsm/libsofthsm2.so", "0a1b2c", 0x20, 2);
    ASSERT_EQ(kesta_cert_setattribute(a.get(), 1, by_name.get()), 1);
    Attr by_key = make_attr("PKCS#11", "/usr/lib/softhsm/libsofthsm2.so", nullptr, 0x10001, -1);
    by_key->key_record = rsa_record({0xC1, 0x02, 0x03, 0x05}, {0x01, 0x00, 0x01}, 32);
    ASSERT_EQ(kesta_cert_setattribute(b.get(), 1, by_key.get()), 1);

    {
        Store store(kesta_cert_store_open(0, "people"));
        ASSERT_TRUE(store);
        EXPECT_EQ(kesta_cert_store_getcertcount(store.get()), 0);
        EXPECT_EQ(kesta_cert_store_addcert(store.get(), a.get()), 1);
        EXPECT_EQ(kesta_cert_store_addcert(store.get(), b.get()), 1);
        EXPECT_EQ(kesta_cert_store_addcert(store.get(), b.get()), 1);  // a second copy is kept
        EXPECT_EQ(kesta_cert_store_save(store.get()), 1);
    }
    const std::string file = user_store_file("people");
    std::string parsed = kesta_test::run_ok({"openssl", "asn1parse", "-inform", "DER", "-in", file});
    EXPECT_NE(parsed.find("SEQUENCE"), std::string::npos);

    Store store(kesta_cert_store_open(0, "people"));
    ASSERT_EQ(kesta_cert_store_getcertcount(store.get()), 3);
    EXPECT_EQ(der_of_store_cert(store.get(), 0), cert_der(0));
    EXPECT_EQ(der_of_store_cert(store.get(), 1), cert_der(1));
    EXPECT_EQ(der_of_store_cert(store.get(), 2), cert_der(1));
    EXPECT_EQ(kesta_cert_store_getcert(store.get(), 3), nullptr);
    EXPECT_EQ(kesta_cert_store_getcert(store.get(), -1), nullptr);

    Cert first(kesta_cert_store_getcert(store.get(), 0));
    for (int32_t type = 22; type <= 26; ++type) EXPECT_EQ(text_attr(first.get(), type), texts[type - 22]);
    Attr attr = attr_of(first.get());
    ASSERT_TRUE(attr);
    EXPECT_EQ(utf8(attr->provider), "PKCS#11");
    EXPECT_STREQ(attr->location, "/usr/lib/softhsm/libsofthsm2.so");
    EXPECT_STREQ(attr->key_name, "0a1b2c");
    EXPECT_EQ(attr->flags, 0x20u);
    EXPECT_EQ(attr->key_spec, 2);

    Cert second(kesta_cert_store_getcert(store.get(), 1));
    attr = attr_of(second.get());
    ASSERT_TRUE(attr && attr->key_record);
    EXPECT_EQ(attr->key_spec, -1);  // no key type was stored
    EXPECT_EQ(attr->flags, 0x10001u);
    auto *rec = static_cast<const kesta_rsa_pubkey_record *>(attr->key_record);
    EXPECT_EQ(rec->bits, 32);
    EXPECT_EQ(to_hex(Bytes(KESTA_RSA_PUBKEY_MODULUS(rec), KESTA_RSA_PUBKEY_MODULUS(rec) + 4)), "c1020305");
    EXPECT_EQ(to_hex(Bytes(KESTA_RSA_PUBKEY_EXPONENT(rec), KESTA_RSA_PUBKEY_EXPONENT(rec) + 3)), "010001");

    // delete removes the first equal certificate only
    EXPECT_EQ(kesta_cert_store_delete(store.get(), b.get()), 1);
    EXPECT_EQ(kesta_cert_store_getcertcount(store.get()), 2);
    EXPECT_EQ(der_of_store_cert(store.get(), 1), cert_der(1));
    Cert absent = cert_from(cert_der(2));
    EXPECT_EQ(kesta_cert_store_delete(store.get(), absent.get()), 0);
}

// Records that break the format's rules are dropped one by one; the
// certificate and the other records stay.
TEST(CertStore, FileRecordsAreReadOneByOne)
{
    const Bytes cert = cert_der(0);
    const Bytes by_name_without_id = tlv(0x30, cat({utf8_string("P"), integer(0)}));
    const Bytes by_key_without_id = tlv(0x30, cat({utf8_string("PKCS#11"), utf8_string("/m.so"), integer(1)}));
    struct Case {
        const char *what;
        Bytes records;
        std::string friendly;  // attribute 22 afterwards
        bool has_key;          // attribute 1 afterwards
    } cases[] = {
        {"unknown type 27 dropped", cat({record(27, utf8_string("x")), record(22, utf8_string("kept"))}), "kept", false},
        {"first of two 22 wins", cat({record(22, utf8_string("one")), record(22, utf8_string("two"))}), "one", false},
        {"22 not a UTF8String", cat({record(22, integer(5)), record(23, utf8_string("e"))}), "<none>", false},
        {"kind 0 without key id dropped", record(1, by_name_without_id), "<none>", false},
        {"kind 1 without key id kept", record(1, by_key_without_id), "<none>", true},
    };
    for (const Case &c : cases) {
        const Bytes entry = tlv(0x30, cat({cert, tlv(0x30, c.records)}));
        ASSERT_EQ(kesta_folder_make((std::string(std::getenv("KESTA_ROOT")) + "/user/certs").c_str()), 1);
        kesta_test::write_file(user_store_file("handmade"), tlv(0x30, entry));
        Store store(kesta_cert_store_open(0, "handmade"));
        ASSERT_EQ(kesta_cert_store_getcertcount(store.get()), 1) << c.what;
        Cert loaded(kesta_cert_store_getcert(store.get(), 0));
        EXPECT_EQ(text_attr(loaded.get(), 22), c.friendly) << c.what;
        EXPECT_EQ(attr_of(loaded.get()) != nullptr, c.has_key) << c.what;
    }
    // a file that is not a store reads as an empty store
    kesta_test::write_file(user_store_file("handmade"), Bytes{0x04, 0x02, 0x00});
    Store store(kesta_cert_store_open(0, "handmade"));
    ASSERT_TRUE(store);
    EXPECT_EQ(kesta_cert_store_getcertcount(store.get()), 0);
}

TEST(CertStore, ViewsAreReadOnly)
{
    Cert cert = cert_from(cert_der(0));
    for (const char *name : {"others", "ca", "root"}) {
        Store store(kesta_cert_store_open(0, name));
        ASSERT_TRUE(store) << name;
        EXPECT_EQ(kesta_cert_store_addcert(store.get(), cert.get()), 0) << name;
        EXPECT_EQ(kesta_cert_store_delete(store.get(), cert.get()), 0) << name;
        EXPECT_EQ(kesta_cert_store_save(store.get()), 0) << name;
    }
}

// "ca" and "root" show the trust environment's intermediate and root CAs,
// each certificate once and named by its CA, for either kind; "CA" and
// "Root" are ordinary store files.
TEST(CertStore, TrustEnvironmentViews)
{
    ASSERT_EQ(KestaPKIEnvLoad(nullptr, 0), 1);  // an empty environment
    for (int32_t kind : {0, 1}) {
        for (const char *name : {"ca", "root"}) {
            Store store(kesta_cert_store_open(kind, name));
            ASSERT_TRUE(store) << name;
            EXPECT_EQ(kesta_cert_store_getcertcount(store.get()), 0) << name;
        }
    }
    Cert root = cert_from(cert_der(0)), ca1 = cert_from(cert_der(1)), ca2 = cert_from(cert_der(2));
    ASSERT_EQ(KestaPKIEnvAddRootCert("Root One", root.get()), 1);
    ASSERT_EQ(KestaPKIEnvAddCACert("CA One", ca1.get()), 1);
    ASSERT_EQ(KestaPKIEnvAddCACert("CA Two", ca2.get()), 1);
    ASSERT_EQ(KestaPKIEnvAddCACert("CA One again", ca1.get()), 1);  // one certificate under two names

    struct Case {
        int32_t kind;
        const char *name;
        std::vector<std::pair<int, const char *>> expected;  // certificate, CA name
    } cases[] = {
        {0, "root", {{0, "Root One"}}},
        {1, "root", {{0, "Root One"}}},
        {0, "ca", {{1, "CA One"}, {2, "CA Two"}}},
        {1, "ca", {{1, "CA One"}, {2, "CA Two"}}},
        {0, "CA", {}},
        {0, "Root", {}},
    };
    for (const Case &c : cases) {
        Store store(kesta_cert_store_open(c.kind, c.name));
        ASSERT_EQ(kesta_cert_store_getcertcount(store.get()), int32_t(c.expected.size())) << c.kind << c.name;
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(der_of_store_cert(store.get(), int32_t(i)), cert_der(c.expected[i].first)) << c.name << i;
            Cert cert(kesta_cert_store_getcert(store.get(), int32_t(i)));
            EXPECT_EQ(text_attr(cert.get(), KESTA_PKI_CERT_ATTR_ENTRY_NAME), c.expected[i].second) << c.name << i;
        }
    }
    ASSERT_EQ(KestaPKIEnvLoad(nullptr, 0), 1);
}

// The views list each certificate once, in the order the environment or the
// system store first gives it: a table of inputs with repeats, the last one
// many certificates each given twice.
TEST(CertStore, ViewsListEachCertificateOnce)
{
    struct Case {
        const char *what;
        std::vector<int> added;     // certificates, in the order given to the environment
        std::vector<int> expected;  // what "ca" lists
    };
    std::vector<int> many, many_once;
    for (int i = 0; i < 40; ++i) many_once.push_back(i);
    for (int i = 0; i < 40; ++i) many.insert(many.end(), {i, (i * 7) % 40});
    const Case cases[] = {
        {"no repeat", {3, 1, 2}, {3, 1, 2}},
        {"a repeat later", {1, 2, 1, 3, 2}, {1, 2, 3}},
        {"one certificate only", {4, 4, 4}, {4}},
        {"forty, each twice", many, {}},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(KestaPKIEnvLoad(nullptr, 0), 1);
        for (size_t i = 0; i < c.added.size(); ++i) {
            Cert cert = cert_from(cert_der(c.added[i]));
            ASSERT_EQ(KestaPKIEnvAddCACert(("CA " + std::to_string(i)).c_str(), cert.get()), 1) << c.what;
        }
        std::vector<int> expected = c.expected.empty() ? many_once : c.expected;
        if (c.expected.empty()) {  // first sightings, in order
            expected.clear();
            for (int n : c.added)
                if (std::find(expected.begin(), expected.end(), n) == expected.end()) expected.push_back(n);
        }
        Store store(kesta_cert_store_open(0, "ca"));
        ASSERT_TRUE(store) << c.what;
        ASSERT_EQ(kesta_cert_store_getcertcount(store.get()), int32_t(expected.size())) << c.what;
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(der_of_store_cert(store.get(), int32_t(i)), cert_der(expected[i])) << c.what << " " << i;
    }
    ASSERT_EQ(KestaPKIEnvLoad(nullptr, 0), 1);

    // "my": a certificate both in the file and in the system store is listed
    // once, with the file's entry; the system store's others once each.
    const int file_cert = 40, system_certs[] = {41, 42};
    Cert in_file = cert_from(cert_der(file_cert));
    Attr device = make_attr("KESTACryptoDevice", "12#SN1", "label", 0, 2);
    ASSERT_EQ(kesta_cert_setattribute(in_file.get(), 1, device.get()), 1);
    int32_t before = 0;
    {
        Store my(kesta_cert_store_open(0, "my"));
        before = kesta_cert_store_getcertcount(my.get());
        ASSERT_EQ(kesta_cert_store_addcert(my.get(), in_file.get()), 1);
        ASSERT_EQ(kesta_cert_store_save(my.get()), 1);
    }
    for (int n : {file_cert, system_certs[0], system_certs[1]}) {
        kesta_sysstore_cert e{};
        e.der = const_cast<unsigned char *>(cert_der(n).data());
        e.der_length = int32_t(cert_der(n).size());
        e.container_name = const_cast<char *>("12#SN1#enc#E");
        e.provider_name = const_cast<char *>("KESTA CRYPTO RSA Cryptographic Provider");
        e.provider_type = 1;
        e.key_spec = 1;
        ASSERT_EQ(kesta_sysstore_put(KESTA_SYSSTORE_USER, &e), 1);
    }
    Store my(kesta_cert_store_open(0, "my"));
    ASSERT_EQ(kesta_cert_store_getcertcount(my.get()), before + 3);
    std::map<Bytes, int> seen;
    for (int32_t i = 0; i < kesta_cert_store_getcertcount(my.get()); ++i) {
        ++seen[der_of_store_cert(my.get(), i)];
        if (der_of_store_cert(my.get(), i) == cert_der(file_cert)) {
            Cert listed(kesta_cert_store_getcert(my.get(), i));
            EXPECT_EQ(utf8(attr_of(listed.get())->provider), "KESTACryptoDevice");
        }
    }
    for (int n : {file_cert, system_certs[0], system_certs[1]}) {
        EXPECT_EQ(seen[cert_der(n)], 1) << n;
        kesta_sysstore_delete(KESTA_SYSSTORE_USER, cert_der(n).data(), int32_t(cert_der(n).size()));
    }
    EXPECT_EQ(kesta_cert_store_delete(my.get(), in_file.get()), 1);
    EXPECT_EQ(kesta_cert_store_save(my.get()), 1);
}

// "my" holds only certificates with a private key, shows the system store's
// certificates that carry key-provider information, and never copies those
// into its file. "My" is an ordinary store.
TEST(CertStore, MyStoreAndSystemView)
{
    Cert plain = cert_from(cert_der(0));
    Cert in_file = cert_from(cert_der(1));
    Attr device = make_attr("KESTACryptoDevice", "12#SN1", "label", 0, 2);
    ASSERT_EQ(kesta_cert_setattribute(in_file.get(), 1, device.get()), 1);

    // the system store lists cert 2 with key information, cert 3 without, and cert 1 too
    auto put = [](const Bytes &der, const char *container) {
        kesta_sysstore_cert c{};
        c.der = const_cast<unsigned char *>(der.data());
        c.der_length = int32_t(der.size());
        c.container_name = const_cast<char *>(container);
        c.provider_name = const_cast<char *>(container ? "KESTA CRYPTO RSA Cryptographic Provider" : nullptr);
        c.provider_type = 1;
        c.flags = 0x20;  // machine key set
        c.key_spec = 1;
        return kesta_sysstore_put(KESTA_SYSSTORE_USER, &c);
    };
    ASSERT_EQ(put(cert_der(2), "12#SN1#enc#E"), 1);
    ASSERT_EQ(put(cert_der(3), nullptr), 1);
    ASSERT_EQ(put(cert_der(1), "12#SN1#label#S"), 1);

    {
        Store my(kesta_cert_store_open(0, "my"));
        ASSERT_TRUE(my);
        EXPECT_EQ(kesta_cert_store_addcert(my.get(), plain.get()), 0);
        EXPECT_EQ(kesta_cert_store_addcert(my.get(), in_file.get()), 1);
        EXPECT_EQ(kesta_cert_store_save(my.get()), 1);
    }
    Store my(kesta_cert_store_open(0, "my"));
    ASSERT_EQ(kesta_cert_store_getcertcount(my.get()), 2);
    // the file's certificate keeps its own attribute
    EXPECT_EQ(der_of_store_cert(my.get(), 0), cert_der(1));
    Cert first(kesta_cert_store_getcert(my.get(), 0));
    EXPECT_EQ(utf8(attr_of(first.get())->provider), "KESTACryptoDevice");
    // the system store's certificate with key information
    EXPECT_EQ(der_of_store_cert(my.get(), 1), cert_der(2));
    Cert second(kesta_cert_store_getcert(my.get(), 1));
    Attr attr = attr_of(second.get());
    ASSERT_TRUE(attr);
    EXPECT_EQ(utf8(attr->provider), "MSCAPI");
    EXPECT_STREQ(attr->location, "KESTA CRYPTO RSA Cryptographic Provider");
    EXPECT_STREQ(attr->key_name, "12#SN1#enc#E");
    EXPECT_EQ(attr->key_spec, 1);
    EXPECT_EQ(attr->flags, 0x10u);

    // saving writes the file's certificate only
    EXPECT_EQ(kesta_cert_store_save(my.get()), 1);
    std::string parsed = kesta_test::run_ok({"openssl", "asn1parse", "-inform", "DER", "-in", user_store_file("my")});
    EXPECT_EQ(parsed.find("MSCAPI"), std::string::npos);
    EXPECT_NE(parsed.find("KESTACryptoDevice"), std::string::npos);

    Store other(kesta_cert_store_open(0, "My"));
    EXPECT_EQ(kesta_cert_store_getcertcount(other.get()), 0);
    EXPECT_EQ(kesta_cert_store_addcert(other.get(), plain.get()), 1);
}

// A folder in the place of the "my" store file (where registrations of
// every token go) is kept aside by the next save, which then writes the
// file; before, every save of "my" failed for good.
TEST(CertStore, AFolderInPlaceOfTheMyFileIsKeptAside)
{
    const std::string file = user_store_file("my");
    std::filesystem::remove_all(file);
    ASSERT_TRUE(std::filesystem::create_directories(file));
    kesta_test::write_file(file + "/inside", std::string("kept"));
    Cert cert = cert_from(cert_der(5));
    Attr device = make_attr("KESTACryptoDevice", "12#SN5", "label", 0, 2);
    ASSERT_EQ(kesta_cert_setattribute(cert.get(), 1, device.get()), 1);
    {
        Store my(kesta_cert_store_open(0, "my"));
        ASSERT_TRUE(my);
        ASSERT_EQ(kesta_cert_store_addcert(my.get(), cert.get()), 1);
        EXPECT_EQ(kesta_cert_store_save(my.get()), 1);
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
    std::string parsed = kesta_test::run_ok({"openssl", "asn1parse", "-inform", "DER", "-in", file});
    EXPECT_NE(parsed.find("KESTACryptoDevice"), std::string::npos);
    std::vector<std::string> kept;
    for (const auto &e : std::filesystem::directory_iterator(std::filesystem::path(file).parent_path()))
        if (e.path().filename().string().rfind("my.damaged-", 0) == 0) kept.push_back(e.path().string());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kesta_test::read_text(kept[0] + "/inside"), "kept");
    Store again(kesta_cert_store_open(0, "my"));
    EXPECT_EQ(der_of_store_cert(again.get(), 0), cert_der(5));
    std::filesystem::remove_all(file);
    std::filesystem::remove_all(kept[0]);
}

// A save killed at any moment leaves the old file or the new one, never a
// broken one.
TEST(CertStore, KilledSaveLeavesAWholeFile)
{
    Cert cert = cert_from(cert_der(0));
    {
        Store store(kesta_cert_store_open(0, "crash"));
        ASSERT_EQ(kesta_cert_store_addcert(store.get(), cert.get()), 1);
        ASSERT_EQ(kesta_cert_store_save(store.get()), 1);
    }
    for (int round = 0; round < 5; ++round) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            KESTA_PKI_CERT_STORE *store = kesta_cert_store_open(0, "crash");
            for (;;) {  // ever larger stores, saved until killed
                kesta_cert_store_addcert(store, cert.get());
                kesta_cert_store_save(store);
            }
        }
        usleep(useconds_t(20000 + 15000 * round));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        Bytes file = kesta_test::read_file(user_store_file("crash"));
        ASSERT_FALSE(file.empty());
        std::string out;
        EXPECT_EQ(kesta_test::run({"openssl", "asn1parse", "-inform", "DER", "-in", user_store_file("crash")}, &out), 0)
            << "round " << round;
        Store store(kesta_cert_store_open(0, "crash"));
        EXPECT_GE(kesta_cert_store_getcertcount(store.get()), 1) << "round " << round;
    }
}

// The key of a certificate: through its own private-key attribute, else
// through an equal certificate of the user's "my" store (which lends its key
// and nothing else), else none.
TEST(CertStore, PrivateKeyLookup)
{
    KESTA_PKI_DEVICE soft = KestaPKICryptoGetPseudoDevice();
    ASSERT_NE(soft, nullptr);
    KESTA_PKI_KEYPAIR generated = nullptr;
    ASSERT_EQ(KestaPKICryptoGenerateKeypair(soft, 1, 1024, nullptr, 2, "store-lookup", &generated), 1);

    Cert with_attr = cert_from(cert_der(0));
    Attr device = make_attr("KESTACryptoDevice", "0#NoSN", "store-lookup", 0, 2);
    ASSERT_EQ(kesta_cert_setattribute(with_attr.get(), 1, device.get()), 1);
    KESTA_PKI_KEYPAIR key = kesta_cert_getprivkey(with_attr.get(), nullptr);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(KestaPKICryptoGetKeypairType(key), 2);
    KestaPKICryptoFreeKeypair(key);

    Cert bare = cert_from(cert_der(0));
    EXPECT_EQ(kesta_cert_getprivkey(bare.get(), nullptr), nullptr);  // not in "my" yet

    // a key pair attached to a certificate stays in memory: the file holds
    // the certificate alone, which reads back without attributes
    Cert with_keypair = cert_from(cert_der(1));
    ASSERT_EQ(kesta_cert_setattribute(with_keypair.get(), 28, generated), 1);
    {
        Store store(kesta_cert_store_open(0, "keypairs"));
        ASSERT_EQ(kesta_cert_store_addcert(store.get(), with_keypair.get()), 1);
        ASSERT_EQ(kesta_cert_store_save(store.get()), 1);
    }
    Store reread(kesta_cert_store_open(0, "keypairs"));
    ASSERT_EQ(kesta_cert_store_getcertcount(reread.get()), 1);
    Cert back(kesta_cert_store_getcert(reread.get(), 0));
    EXPECT_EQ(kesta_cert_getattribute(back.get(), 28, nullptr), 0);
    with_keypair.reset();
    {
        Store my(kesta_cert_store_open(0, "my"));
        ASSERT_EQ(kesta_cert_store_addcert(my.get(), with_attr.get()), 1);
        ASSERT_EQ(kesta_cert_store_save(my.get()), 1);
    }
    key = kesta_cert_getprivkey(bare.get(), nullptr);
    EXPECT_NE(key, nullptr);
    KestaPKICryptoFreeKeypair(key);
    // only the key comes back: the store certificate's attributes stay in the store
    EXPECT_EQ(kesta_cert_getattribute(bare.get(), 1, nullptr), 0);
    EXPECT_EQ(kesta_cert_getattribute(bare.get(), 28, nullptr), 0);
    Cert other = cert_from(cert_der(1));
    EXPECT_EQ(kesta_cert_getprivkey(other.get(), nullptr), nullptr);

    KestaPKICryptoDeleteKeypair(generated);
    KestaPKICryptoFreeKeypair(generated);
}
