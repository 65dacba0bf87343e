// The trust environment with 10,000 CA certificates: loading its file,
// saving it, and finding a certificate by its subject's name. The peer side
// does the same work with SQLite and libcrypto directly: reading the rows
// and decoding each certificate, writing them with one prepared insert in a
// transaction, and X509_STORE's lookup by subject. Peak memory (maximum
// resident set) and the heap a loaded environment takes are printed below
// the table.
#include <benchmark/benchmark.h>

#include <kesta/cert.h>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sqlite3.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_ratio.h"

namespace {

constexpr int kCount = 10000;

struct Fixture {
    std::string folder;
    std::string file;  // the environment's file with kCount CAs
    std::vector<std::string> names;
    std::vector<std::vector<unsigned char>> ders;
    long model_kib = 0;  // heap one loaded environment takes
};

// Heap bytes in use, in KiB.
long heap_kib() { return long(mallinfo2().uordblks / 1024); }

// kCount self-signed P-256 certificates "CN=Bench CA <i>", made by libcrypto.
const Fixture &fixture()
{
    static Fixture fx = [] {
        Fixture f;
        char tmpl[] = "/tmp/kesta-bench-trust-XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        f.folder = tmpl;
        setenv("KESTA_ROOT", f.folder.c_str(), 1);
        f.file = f.folder + "/trust.db";
        EVP_PKEY *key = EVP_EC_gen("P-256");
        for (int i = 0; i < kCount; ++i) {
            X509 *x = X509_new();
            X509_set_version(x, 2);
            ASN1_INTEGER_set(X509_get_serialNumber(x), i + 1);
            X509_gmtime_adj(X509_getm_notBefore(x), 0);
            X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 365);
            X509_NAME *name = X509_get_subject_name(x);
            const std::string cn = "Bench CA " + std::to_string(i);
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(cn.c_str()),
                                       -1, -1, 0);
            X509_set_issuer_name(x, name);
            X509_set_pubkey(x, key);
            X509_sign(x, key, EVP_sha256());
            unsigned char *p = nullptr;
            const int n = i2d_X509(x, &p);
            f.ders.emplace_back(p, p + n);
            OPENSSL_free(p);
            X509_free(x);
            f.names.push_back(cn);
        }
        EVP_PKEY_free(key);
        KestaPKIEnvLoad(nullptr, 0);
        for (int i = 0; i < kCount; ++i) {
            KESTA_PKI_CERT *c = kesta_cert_new(f.ders[size_t(i)].data(), int32_t(f.ders[size_t(i)].size()), nullptr);
            if (!c || KestaPKIEnvAddCACert(f.names[size_t(i)].c_str(), c) != 1) std::abort();
            kesta_cert_free(c);
        }
        if (KestaPKIEnvSave(f.file.c_str()) != 1) std::abort();
        KestaPKIEnvLoad(nullptr, 0);
        const long before = heap_kib();
        if (KestaPKIEnvLoadFromFile(f.file.c_str()) != 1) std::abort();
        f.model_kib = heap_kib() - before;
        return f;
    }();
    return fx;
}

// The peer's load: every row read and its certificate decoded.
STACK_OF(X509) *peer_load(const std::string &file)
{
    sqlite3 *db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt *stmt = nullptr;
    sqlite3_prepare_v2(db, "select name, cert from ca", -1, &stmt, nullptr);
    STACK_OF(X509) *certs = sk_X509_new_null();
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const auto *p = static_cast<const unsigned char *>(sqlite3_column_blob(stmt, 1));
        sk_X509_push(certs, d2i_X509(nullptr, &p, sqlite3_column_bytes(stmt, 1)));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return certs;
}

void BM_Load_ours(benchmark::State &state)
{
    const Fixture &f = fixture();
    for (auto _ : state)
        if (KestaPKIEnvLoadFromFile(f.file.c_str()) != 1) state.SkipWithError("load failed");
}
BENCHMARK(BM_Load_ours)->Name("Trust10k/load/ours")->Unit(benchmark::kMillisecond);

void BM_Load_peer(benchmark::State &state)
{
    const Fixture &f = fixture();
    for (auto _ : state) sk_X509_pop_free(peer_load(f.file), X509_free);
}
BENCHMARK(BM_Load_peer)->Name("Trust10k/load/libcrypto")->Unit(benchmark::kMillisecond);

void BM_Save_ours(benchmark::State &state)
{
    const Fixture &f = fixture();
    KestaPKIEnvLoadFromFile(f.file.c_str());
    const std::string out = f.folder + "/saved.db";
    for (auto _ : state)
        if (KestaPKIEnvSave(out.c_str()) != 1) state.SkipWithError("save failed");
}
BENCHMARK(BM_Save_ours)->Name("Trust10k/save/ours")->Unit(benchmark::kMillisecond);

void BM_Save_peer(benchmark::State &state)
{
    const Fixture &f = fixture();
    const std::string out = f.folder + "/peer.db";
    for (auto _ : state) {
        unlink(out.c_str());
        sqlite3 *db = nullptr;
        sqlite3_open_v2(out.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        sqlite3_exec(db,
                     "create table ca(id integer primary key autoincrement,name text not null unique,cert blob not "
                     "null,isroot integer not null);begin",
                     nullptr, nullptr, nullptr);
        sqlite3_stmt *stmt = nullptr;
        sqlite3_prepare_v2(db, "insert into ca values(null,?,?,0)", -1, &stmt, nullptr);
        for (int i = 0; i < kCount; ++i) {
            sqlite3_bind_text(stmt, 1, f.names[size_t(i)].c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_blob(stmt, 2, f.ders[size_t(i)].data(), int(f.ders[size_t(i)].size()), SQLITE_STATIC);
            sqlite3_step(stmt);
            sqlite3_reset(stmt);
        }
        sqlite3_finalize(stmt);
        sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
}
BENCHMARK(BM_Save_peer)->Name("Trust10k/save/libcrypto")->Unit(benchmark::kMillisecond);

void BM_Lookup_ours(benchmark::State &state)
{
    const Fixture &f = fixture();
    // Loaded (the other runs load and save in between) and every CA looked
    // up once before the timing, as the peer's store is filled with every
    // certificate decoded before its timing.
    if (KestaPKIEnvLoadFromFile(f.file.c_str()) != 1) state.SkipWithError("not loaded");
    for (const std::string &name : f.names) kesta_cert_free(KestaPKIEnvGetCACert(name.c_str()));
    size_t i = 0;
    for (auto _ : state) {
        KESTA_PKI_CERT *c = KestaPKIEnvGetCACert(f.names[(i += 7919) % kCount].c_str());
        if (!c) state.SkipWithError("not found");
        kesta_cert_free(c);
    }
}
BENCHMARK(BM_Lookup_ours)->Name("Trust10k/lookup/ours");

void BM_Lookup_peer(benchmark::State &state)
{
    const Fixture &f = fixture();
    // X509_STORE checks each added certificate against all before it, so
    // the store is filled once for every run.
    static X509_STORE *store = [&] {
        X509_STORE *s = X509_STORE_new();
        STACK_OF(X509) *certs = peer_load(f.file);
        for (int i = 0; i < sk_X509_num(certs); ++i) X509_STORE_add_cert(s, sk_X509_value(certs, i));
        sk_X509_pop_free(certs, X509_free);
        return s;
    }();
    X509_STORE_CTX *ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, nullptr, nullptr);
    std::vector<X509_NAME *> subjects;
    for (int i = 0; i < kCount; ++i) {
        X509_NAME *n = X509_NAME_new();
        X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char *>(f.names[size_t(i)].c_str()), -1, -1, 0);
        subjects.push_back(n);
    }
    size_t i = 0;
    for (auto _ : state) {
        X509_OBJECT *o = X509_STORE_CTX_get_obj_by_subject(ctx, X509_LU_X509, subjects[(i += 7919) % kCount]);
        if (!o) state.SkipWithError("not found");
        X509_OBJECT_free(o);
    }
    for (X509_NAME *n : subjects) X509_NAME_free(n);
    X509_STORE_CTX_free(ctx);
}
BENCHMARK(BM_Lookup_peer)->Name("Trust10k/lookup/libcrypto");

}  // namespace

int main(int argc, char **argv)
{
    const int rc = kesta_bench::run_with_ratio_table(argc, argv, [](std::FILE *out) {
        const Fixture &f = fixture();
        struct rusage usage {};
        getrusage(RUSAGE_SELF, &usage);
        std::fprintf(out, "\n%d certificates; file %ld KiB; one loaded environment: %ld KiB of heap; peak resident set of the run %ld KiB\n",
                     kCount, long(std::filesystem::file_size(f.file) / 1024), f.model_kib, usage.ru_maxrss);
    });
    std::filesystem::remove_all(fixture().folder);
    return rc;
}
