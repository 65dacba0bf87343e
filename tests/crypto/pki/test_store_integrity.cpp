// What the certificate layer keeps on disk, as several processes, other
// users and crashes see it: machine files every user reads, concurrent saves
// that lose nothing, saves killed at random moments, damaged files kept
// aside. Files are checked with the openssl and sqlite3 tools.
//
// The kill loops run KESTA_KILL_ROUNDS rounds each and the concurrent adds
// KESTA_STORE_ADDS per process (a few by default; scripts/kill-loops runs
// them with many).
#include <kesta/device.h>
#include <kesta/platform.h>

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>

#include "cert_test.h"
#include "support/needs_root.h"
#include "support/processes.h"

using namespace cert_test;
namespace fs = std::filesystem;
using kesta_test::in_child;
using kesta_test::setting;

namespace {

using Store = Owned<KESTA_PKI_CERT_STORE, kesta_cert_store_close>;
void close_book(KESTA_PKI_ADDRESSBOOK *book) { KestaAddressBookClose(book); }
using Book = Owned<KESTA_PKI_ADDRESSBOOK, close_book>;
void free_group(KESTA_PKI_ADDRESSBOOK_GROUP *group) { KestaAddressBookFreeGroup(group); }
using Group = Owned<KESTA_PKI_ADDRESSBOOK_GROUP, free_group>;

const Bytes &cert_der(int which)
{
    static std::vector<Bytes> certs;
    while (int(certs.size()) <= which)
        certs.push_back(openssl_cert("-algorithm EC -pkeyopt ec_paramgen_curve:P-256",
                                     "/CN=Integrity " + std::to_string(certs.size())));
    return certs[size_t(which)];
}

std::string root() { return std::getenv("KESTA_ROOT"); }
std::string common(const std::string &name) { return root() + "/common/" + name; }
std::string user(const std::string &name) { return root() + "/user/" + name; }

unsigned mode_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFF;  // permission bits only
}

// Waits for the children, each of which exits with its count of failures.
void expect_clean_exits(const std::vector<pid_t> &children)
{
    for (pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "failures: " << WEXITSTATUS(status);
    }
}

// The names in the folder that hold "~tmp." (temporary files of saves).
std::vector<std::string> temporaries(const std::string &dir)
{
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(dir))
        if (e.path().filename().string().find("~tmp.") != std::string::npos) out.push_back(e.path().string());
    return out;
}

std::vector<std::string> damaged_copies(const std::string &path)
{
    std::vector<std::string> out;
    const std::string prefix = fs::path(path).filename().string() + ".damaged-";
    for (const auto &e : fs::directory_iterator(fs::path(path).parent_path()))
        if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().string());
    return out;
}

int32_t root_count()
{
    KESTA_PKI_CERT **certs = nullptr;
    int32_t count = -1;
    if (KestaPKIEnvGetAllRootCerts(&certs, &count) != 1) return -1;
    for (int32_t i = 0; i < count; ++i) KestaPKICertFreeCert(certs[i]);
    KestaPKICryptoFreeMemory(certs);
    return count;
}

int32_t machine_my_count()
{
    kesta_sysstore_cert *certs = nullptr;
    int32_t count = 0;
    if (kesta_sysstore_read(KESTA_SYSSTORE_MACHINE, &certs, &count) != 1) return -1;
    kesta_sysstore_certs_free(certs, count);
    return count;
}

kesta_sysstore_cert machine_entry(const Bytes &der, const char *name)
{
    kesta_sysstore_cert c{};
    c.der = const_cast<unsigned char *>(der.data());
    c.der_length = int32_t(der.size());
    c.friendly_name = const_cast<char *>(name);
    c.container_name = const_cast<char *>("container");
    c.provider_name = const_cast<char *>("Provider");
    c.provider_type = 1;
    c.key_spec = 2;
    return c;
}

}  // namespace

// Root saves the trust environment, a machine store, the machine's "MY"
// store and a user store under a umask that would hide them; a process of
// another user (uid 65534) then reads the machine's three from the files,
// and not the user's.
TEST(StoreIntegrity, MachineFilesAreReadByEveryUser)
{
    KESTA_TEST_NEEDS_ROOT("create the machine's files and drop to another user");
    ASSERT_EQ(chmod(root().c_str(), 0755), 0);  // the test's own root folder must let the other user in
    const mode_t old_umask = umask(077);
    // Reading first, as root, makes the folders and the empty trust file.
    EXPECT_EQ(root_count(), 0);
    EXPECT_EQ(mode_of(common("")), 0755u);
    EXPECT_EQ(mode_of(common("certs")), 0755u);
    EXPECT_EQ(mode_of(common("certs/trust")), 0644u);

    Cert ca = cert_from(cert_der(0)), shared = cert_from(cert_der(1)), mine = cert_from(cert_der(2));
    ASSERT_EQ(KestaPKIEnvAddRootCert("Integrity root", ca.get()), 1);
    ASSERT_EQ(KestaPKIEnvSave(nullptr), 1);
    {
        Store store(kesta_cert_store_open(1, "shared"));
        ASSERT_EQ(KestaPKICertAddStoreCert(store.get(), shared.get()), 1);
        Store own(kesta_cert_store_open(0, "private"));
        ASSERT_EQ(KestaPKICertAddStoreCert(own.get(), mine.get()), 1);
    }
    kesta_sysstore_cert entry = machine_entry(cert_der(1), "shared");
    ASSERT_EQ(kesta_sysstore_put(KESTA_SYSSTORE_MACHINE, &entry), 1);
    umask(old_umask);

    EXPECT_EQ(mode_of(common("certs/trust")), 0644u);
    EXPECT_EQ(mode_of(common("certs/shared")), 0644u);
    EXPECT_EQ(mode_of(common(KESTA_SYSSTORE_FILE)), 0644u);
    EXPECT_EQ(mode_of(user("")), 0700u);
    EXPECT_EQ(mode_of(user("certs")), 0700u);
    EXPECT_EQ(mode_of(user("certs/private")), 0600u);

    const int status = in_child([&] {
        const gid_t nogroup = 65534;
        if (setgroups(1, &nogroup) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            return 10;
        if (KestaPKIEnvLoad(nullptr, 0) != 1 || root_count() != 0) return 11;  // forget what root had in memory
        if (KestaPKIEnvLoadDefaultEnv() != 1) return 12;
        if (root_count() != 1) return 13;
        Store store(kesta_cert_store_open(1, "shared"));
        if (kesta_cert_store_getcertcount(store.get()) != 1) return 14;
        if (machine_my_count() != 1) return 15;
        Store own(kesta_cert_store_open(0, "private"));  // the user folder is root's, not this user's
        if (kesta_cert_store_getcertcount(own.get()) != 0) return 16;
        if (KestaPKIEnvAddRootCert("other", shared.get()) != -8) return 17;  // still not an administrator
        return 0;
    });
    EXPECT_EQ(status, 0);
}

// Two processes that add certificates to the same store through their own
// handles (KESTA_STORE_ADDS each, 100 in scripts/kill-loops) end with all of
// them in the file; a deletion by a third handle opened before removes only
// its own certificate.
TEST(StoreIntegrity, ConcurrentAddsLoseNothing)
{
    const int adds = setting("KESTA_STORE_ADDS", 25);
    Cert seed = cert_from(cert_der(5));
    {
        Store store(kesta_cert_store_open(0, "busy"));
        ASSERT_EQ(KestaPKICertAddStoreCert(store.get(), seed.get()), 1);
    }
    Store early(kesta_cert_store_open(0, "busy"));  // a snapshot holding only the seed
    std::vector<pid_t> children;
    for (int which : {3, 4}) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            Cert cert = cert_from(cert_der(which));
            Store store(kesta_cert_store_open(0, "busy"));
            int failures = 0;
            for (int i = 0; i < adds; ++i) failures += KestaPKICertAddStoreCert(store.get(), cert.get()) == 1 ? 0 : 1;
            _exit(failures);
        }
        children.push_back(child);
    }
    expect_clean_exits(children);
    ASSERT_EQ(KestaPKICertDeleteStoreCert(early.get(), seed.get()), 1);

    // Count by the file itself: one SEQUENCE per entry, each certificate's DER inside.
    Bytes file = kesta_test::read_file(user("certs/busy"));
    auto occurrences = [&](const Bytes &der) {
        int n = 0;
        for (auto at = file.begin(); (at = std::search(at, file.end(), der.begin(), der.end())) != file.end(); ++at) ++n;
        return n;
    };
    EXPECT_EQ(occurrences(cert_der(3)), adds);
    EXPECT_EQ(occurrences(cert_der(4)), adds);
    EXPECT_EQ(occurrences(cert_der(5)), 0);
    std::string out;
    EXPECT_EQ(kesta_test::run({"openssl", "asn1parse", "-inform", "DER", "-in", user("certs/busy")}, &out), 0);
    Store reread(kesta_cert_store_open(0, "busy"));
    EXPECT_EQ(kesta_cert_store_getcertcount(reread.get()), 2 * adds);
}

// Administrators in two processes change the trust environment and save it
// after each change: every root either of them added is in the file, and a
// CA that one of them deleted stays deleted.
TEST(StoreIntegrity, ConcurrentTrustSavesLoseNothing)
{
    KESTA_TEST_NEEDS_ROOT("make changes as an administrator");
    const std::string file = kesta_test::temp_dir() + "/trust-shared";
    Cert cert = cert_from(cert_der(10));
    ASSERT_EQ(KestaPKIEnvLoad(nullptr, 0), 1);
    ASSERT_EQ(KestaPKIEnvAddCACert("doomed", cert.get()), 1);
    ASSERT_EQ(KestaPKIEnvAddTSA("stamp", "http://127.0.0.1/tsa", 0x4000, nullptr, nullptr), 1);
    ASSERT_EQ(KestaPKIEnvSave(file.c_str()), 1);
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (KestaPKIEnvLoadFromFile(file.c_str()) != 1) _exit(100);
            int failures = 0;
            if (p == 0) failures += KestaPKIEnvDeleteCA("doomed") == 1 ? 0 : 1;
            else failures += KestaPKIEnvAddAcceptableHashAlgorithm(0x4000) == 1 ? 0 : 1;
            for (int i = 0; i < 20; ++i) {
                failures += KestaPKIEnvAddRootCert(("p" + std::to_string(p) + "-" + std::to_string(i)).c_str(),
                                                   cert.get()) == 1 ? 0 : 1;
                failures += KestaPKIEnvSave(file.c_str()) == 1 ? 0 : 1;
            }
            _exit(failures);
        }
        children.push_back(child);
    }
    expect_clean_exits(children);
    EXPECT_EQ(kesta_test::run_ok({"sqlite3", file, "select count(*) from ca where isroot=1 and name like 'p_-%'"}),
              "40\n");
    EXPECT_EQ(kesta_test::run_ok({"sqlite3", file, "select count(*) from ca where name='doomed'"}), "0\n");
    EXPECT_EQ(kesta_test::run_ok({"sqlite3", file, "select name from tsa"}), "stamp\n");
    EXPECT_EQ(kesta_test::run_ok({"sqlite3", file, "select algoId from algo"}), std::to_string(0x4000) + "\n");
    ASSERT_EQ(KestaPKIEnvLoadFromFile(file.c_str()), 1);
    EXPECT_EQ(root_count(), 40);
}

// A store file, a trust file and an address book that cannot be decoded:
// the store opens empty and the next save keeps the old file aside; the
// trust file likewise; the address book refuses to open and is left alone.
TEST(StoreIntegrity, DamagedFilesAreKeptAside)
{
    Cert cert = cert_from(cert_der(6));
    const std::string garbage = "\x30\x84not a certificate store";
    ASSERT_EQ(kesta_folder_make(user("certs").c_str()), 1);
    kesta_test::write_file(user("certs/broken"), garbage);
    {
        Store store(kesta_cert_store_open(0, "broken"));
        EXPECT_EQ(kesta_cert_store_getcertcount(store.get()), 0);
        ASSERT_EQ(KestaPKICertAddStoreCert(store.get(), cert.get()), 1);
    }
    auto kept = damaged_copies(user("certs/broken"));
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kesta_test::read_text(kept[0]), garbage);
    EXPECT_EQ(kesta_test::run({"openssl", "asn1parse", "-inform", "DER", "-in", user("certs/broken")}), 0);
    {
        Store store(kesta_cert_store_open(0, "broken"));
        EXPECT_EQ(kesta_cert_store_getcertcount(store.get()), 1);
        ASSERT_EQ(KestaPKICertAddStoreCert(store.get(), cert.get()), 1);  // a sound file is not kept aside
    }
    EXPECT_EQ(damaged_copies(user("certs/broken")).size(), 1u);

    const std::string trust = kesta_test::temp_dir() + "/trust-broken";
    kesta_test::write_file(trust, std::string(4096, 'x'));
    ASSERT_EQ(KestaPKIEnvLoad(nullptr, 0), 1);
    EXPECT_EQ(KestaPKIEnvLoadFromFile(trust.c_str()), 0);
    EXPECT_EQ(KestaPKIEnvSave(trust.c_str()), 1);
    kept = damaged_copies(trust);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kesta_test::read_text(kept[0]), std::string(4096, 'x'));
    EXPECT_EQ(kesta_test::run_ok({"sqlite3", trust, "select count(*) from ca"}), "0\n");

    const std::string book = kesta_test::temp_dir() + "/book-broken";
    kesta_test::write_file(book, std::string(2048, 'y'));
    EXPECT_EQ(KestaAddressBookOpen(book.c_str()), nullptr);
    EXPECT_EQ(kesta_test::read_text(book), std::string(2048, 'y'));
}

// Store names cannot reach the lock or temporary files of other stores:
// "x.lock" is a store of its own, and a name with '~' is refused.
TEST(StoreIntegrity, LockFilesCannotBeStores)
{
    Cert a = cert_from(cert_der(7)), b = cert_from(cert_der(8));
    Store x(kesta_cert_store_open(0, "x")), x_lock(kesta_cert_store_open(0, "x.lock"));
    ASSERT_EQ(KestaPKICertAddStoreCert(x.get(), a.get()), 1);
    ASSERT_EQ(KestaPKICertAddStoreCert(x_lock.get(), b.get()), 1);
    ASSERT_EQ(KestaPKICertAddStoreCert(x.get(), b.get()), 1);
    Store x_again(kesta_cert_store_open(0, "x")), lock_again(kesta_cert_store_open(0, "x.lock"));
    EXPECT_EQ(kesta_cert_store_getcertcount(x_again.get()), 2);
    EXPECT_EQ(kesta_cert_store_getcertcount(lock_again.get()), 1);
    EXPECT_EQ(kesta_cert_store_open(0, "x~lock"), nullptr);
    EXPECT_EQ(kesta_cert_store_open(0, "x~tmp.abcdef"), nullptr);
}

// Saves of a store, the trust environment (to the machine's file), the
// address book, the machine's "MY" store and a hive, each killed at a random
// moment, leave every file readable with the old or the new content; the
// next save leaves no temporary file behind.
TEST(StoreIntegrity, KilledSavesLeaveWholeFiles)
{
    std::mt19937 random(std::random_device{}());
    Cert cert = cert_from(cert_der(9));
    const int n = setting("KESTA_KILL_ROUNDS", 6);
    {
        Store store(kesta_cert_store_open(1, "killed"));
        ASSERT_EQ(KestaPKICertAddStoreCert(store.get(), cert.get()), 1);
    }
    Book book(KestaAddressBookOpenStore(0));
    ASSERT_NE(book, nullptr);
    book.reset();
    kesta_sysstore_cert entry = machine_entry(cert_der(9), "first");
    ASSERT_EQ(kesta_sysstore_put(KESTA_SYSSTORE_MACHINE, &entry), 1);
    const int32_t my_entries = machine_my_count();
    kesta_regkey *hive_key = nullptr;
    ASSERT_EQ(kesta_reg_openkey(KESTA_HKEY_CURRENT_USER, "Software\\Integrity", 1, &hive_key), KESTA_REG_OK);
    const unsigned char seed[4] = {1, 2, 3, 4};
    ASSERT_EQ(kesta_reg_setvalue(hive_key, "seed", KESTA_REG_BINARY, seed, 4), KESTA_REG_OK);
    kesta_reg_closekey(hive_key);
    int last_roots = 0, last_groups = 0;

    for (int round = 0; round < n; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(kesta_test::kill_during(random, 30000, [&] {
            Store store(kesta_cert_store_open(1, "killed"));
            for (;;) KestaPKICertAddStoreCert(store.get(), cert.get());
        }));
        Store store(kesta_cert_store_open(1, "killed"));
        const int32_t certs = kesta_cert_store_getcertcount(store.get());
        EXPECT_GE(certs, 1);
        EXPECT_EQ(kesta_test::run({"openssl", "asn1parse", "-inform", "DER", "-in", common("certs/killed")}), 0);

        ASSERT_TRUE(kesta_test::kill_during(random, 30000, [&] {
            for (int i = last_roots;; ++i) {
                KestaPKIEnvAddRootCert(("root " + std::to_string(i)).c_str(), cert.get());
                KestaPKIEnvSave(nullptr);
            }
        }));
        ASSERT_EQ(KestaPKIEnvLoadDefaultEnv(), 1);
        const int32_t roots = root_count();
        EXPECT_GE(roots, last_roots);
        last_roots = roots;
        EXPECT_EQ(kesta_test::run_ok({"sqlite3", common("certs/trust"), "pragma integrity_check"}), "ok\n");

        ASSERT_TRUE(kesta_test::kill_during(random, 30000, [&] {
            Book b(KestaAddressBookOpenStore(0));
            for (int i = 0;; ++i) Group(KestaAddressBookCreateGroup(b.get(), ("g" + std::to_string(i)).c_str(), "d"));
        }));
        Book again(KestaAddressBookOpenStore(0));
        ASSERT_NE(again, nullptr);
        const int32_t groups = KestaAddressBookGetBaseGroupCount(again.get());
        EXPECT_GE(groups, last_groups);
        last_groups = groups;
        again.reset();
        EXPECT_EQ(kesta_test::run_ok({"sqlite3", user("certs/others"), "pragma integrity_check"}), "ok\n");

        ASSERT_TRUE(kesta_test::kill_during(random, 30000, [&] {
            for (uint32_t i = 0;; ++i) {
                kesta_sysstore_cert c = machine_entry(cert_der(9), i % 2 ? "odd" : "even");
                kesta_sysstore_put(KESTA_SYSSTORE_MACHINE, &c);
            }
        }));
        EXPECT_EQ(machine_my_count(), my_entries);

        ASSERT_TRUE(kesta_test::kill_during(random, 30000, [&] {
            kesta_regkey *key = nullptr;
            if (kesta_reg_openkey(KESTA_HKEY_CURRENT_USER, "Software\\Integrity", 1, &key) != KESTA_REG_OK) return;
            for (uint32_t i = 0;; ++i) {
                unsigned char v[4] = {uint8_t(i), uint8_t(i >> 8), uint8_t(i >> 16), uint8_t(i >> 24)};
                kesta_reg_setvalue(key, ("v" + std::to_string(i % 50)).c_str(), KESTA_REG_DWORD, v, 4);
            }
        }));
        kesta_regkey *key = nullptr;
        ASSERT_EQ(kesta_reg_openkey(KESTA_HKEY_CURRENT_USER, "Software\\Integrity", 0, &key), KESTA_REG_OK);
        unsigned char value[4] = {};
        int32_t length = 0;
        EXPECT_EQ(kesta_reg_queryvalue(key, "seed", nullptr, value, 4, &length), KESTA_REG_OK);
        EXPECT_EQ(Bytes(value, value + 4), Bytes(seed, seed + 4));
        kesta_reg_closekey(key);
    }
    // The next save of each file removes what killed saves left.
    {
        Store store(kesta_cert_store_open(1, "killed"));
        ASSERT_EQ(KestaPKICertAddStoreCert(store.get(), cert.get()), 1);
        ASSERT_EQ(KestaPKIEnvSave(nullptr), 1);
        kesta_regkey *key = nullptr;
        ASSERT_EQ(kesta_reg_openkey(KESTA_HKEY_CURRENT_USER, "Software\\Integrity", 1, &key), KESTA_REG_OK);
        // Opening an existing key writes nothing; a value does.
        EXPECT_EQ(kesta_reg_setvalue(key, "seed", KESTA_REG_BINARY, seed, 4), KESTA_REG_OK);
        kesta_reg_closekey(key);
    }
    EXPECT_EQ(temporaries(common("certs")), std::vector<std::string>{});
    EXPECT_EQ(temporaries(root()), std::vector<std::string>{});
    // The "MY" store as a second user would read it: read-only, no recovery by writing.
    EXPECT_EQ(kesta_test::run_ok({"sqlite3", "-readonly", common(KESTA_SYSSTORE_FILE),
                                  "select count(*) from certificates where friendly_name in ('odd','even','first')"}),
              "1\n");
}
