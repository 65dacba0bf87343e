// Path validation with CRL checks beside libcrypto's X509_verify_cert: a
// chain of four certificates (root, two CAs, end entity) made by the
// openssl tool, and one CRL per CA, for EC P-256 and RSA-2048 keys, and
// for RSA-2048 once more with 10,000 entries in the end entity's CRL. Both
// sides build the path from the same certificates every time. Columns:
// "verify+CRLs" runs the lower layer (a path builder over the anchor and
// the two CAs, the validator, each certificate against its issuer's CRL:
// the CRL signature through the validator, the entry lookup through the
// CRL object) beside X509_verify_cert with X509_V_FLAG_CRL_CHECK |
// CRL_CHECK_ALL on a store holding the parsed CRLs; "cold" is the whole job
// an application asks of the verification object (a fresh object filled
// with the anchor, the two CAs and the three CRLs as PEM, then one
// verification with the whole chain checked) beside libcrypto reading the
// same CRLs into a fresh store and verifying; "new-certs" is cold with the
// four certificates also read anew from PEM on both sides, so that nothing
// a certificate object remembers from an earlier run helps; "warm"
// verifies again with one kept object beside one kept store. Below the
// table: the heap a fresh object and a fresh store hold after a
// verification, counted block by block (this program routes malloc and
// free through a counter of live bytes, so that freed blocks glibc keeps in
// its caches count on neither side).
#include <kesta/cert.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <atomic>
#include <malloc.h>
#include <iterator>
#include <string>
#include <vector>

#include "bench_ratio.h"

// Live heap bytes of the process: each block counts with its usable size
// from allocation to release.
std::atomic<long> g_live{0};

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);

static void *counted(void *p)
{
    if (p) g_live.fetch_add(long(malloc_usable_size(p)), std::memory_order_relaxed);
    return p;
}
void *malloc(size_t n) { return counted(__libc_malloc(n)); }
void *calloc(size_t n, size_t size) { return counted(__libc_calloc(n, size)); }
void *memalign(size_t alignment, size_t n) { return counted(__libc_memalign(alignment, n)); }
void *aligned_alloc(size_t alignment, size_t n) { return counted(__libc_memalign(alignment, n)); }
int posix_memalign(void **out, size_t alignment, size_t n)
{
    void *p = counted(__libc_memalign(alignment, n));
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
void free(void *p)
{
    if (p) g_live.fetch_sub(long(malloc_usable_size(p)), std::memory_order_relaxed);
    __libc_free(p);
}
void *realloc(void *p, size_t n)
{
    const long before = p ? long(malloc_usable_size(p)) : 0;
    void *q = __libc_realloc(p, n);
    if (q || n == 0) g_live.fetch_add((q ? long(malloc_usable_size(q)) : 0) - before, std::memory_order_relaxed);
    return q;
}
}

namespace {

std::string g_dir;

void sh(const std::string &command)
{
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// libcrypto's object of one PEM text (PEM_read_bio_X509, _X509_CRL).
template <class T>
T *read_pem(const std::string &pem, T *(*read)(BIO *, T **, pem_password_cb *, void *))
{
    BIO *bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    T *object = read(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return object;
}

// Makes root, ca1, ca2, ee and the CRLs of root, ca1, ca2 in dir (PEM);
// ca2's CRL lists `extra` further serial numbers.
void make_chain(const std::string &dir, const std::string &keyopts, int extra = 0)
{
    sh("mkdir -p " + dir);
    const std::string ca = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                           "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n";
    std::ofstream(dir + "/ca.ext") << "[ext]\n" << ca;
    std::ofstream(dir + "/ee.ext") << "[ext]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                      "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n";
    std::ofstream(dir + "/req.cnf") << "[req]\ndistinguished_name=dn\n[dn]\n[ext]\n"
                                       "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                                       "subjectKeyIdentifier=hash\n";
    const char *names[] = {"root", "ca1", "ca2", "ee"};
    for (const char *n : names) sh("openssl genpkey " + keyopts + " -out " + dir + "/" + n + ".key");
    sh("openssl req -new -x509 -key " + dir + "/root.key -subj /O=Bench/CN=root -days 30 -config " + dir +
       "/req.cnf -extensions ext -out " + dir + "/root.pem");
    for (int k = 1; k < 4; ++k) {
        std::string n = names[k], issuer = names[k - 1];
        sh("openssl req -new -key " + dir + "/" + n + ".key -subj /O=Bench/CN=" + n + " -out " + dir + "/" + n +
           ".csr");
        sh("openssl x509 -req -in " + dir + "/" + n + ".csr -CA " + dir + "/" + issuer + ".pem -CAkey " + dir +
           "/" + issuer + ".key -set_serial " + std::to_string(100 + k) + " -days 30 -extfile " + dir + "/" +
           (k == 3 ? "ee" : "ca") + ".ext -extensions ext -out " + dir + "/" + n + ".pem");
    }
    for (int k = 0; k < 3; ++k) {
        std::string n = names[k];
        sh("mkdir -p " + dir + "/" + n + "db");
        std::ofstream(dir + "/" + n + "db/index.txt");
        std::ofstream(dir + "/" + n + "db/crlnumber") << "01\n";
        std::ofstream(dir + "/" + n + "db/ca.cnf")
            << "[ca]\ndefault_ca=d\n[d]\ndatabase=" << dir << "/" << n << "db/index.txt\ncrlnumber=" << dir << "/"
            << n << "db/crlnumber\ncertificate=" << dir << "/" << n << ".pem\nprivate_key=" << dir << "/" << n
            << ".key\ndefault_md=sha256\ndefault_crl_days=30\n";
        // a few revoked certificates of other serial numbers in every CRL
        for (int r = 0; r < 3; ++r) {
            std::string victim = dir + "/" + n + "db/v" + std::to_string(r);
            sh("openssl genpkey " + keyopts + " -out " + victim + ".key && openssl req -new -key " + victim +
               ".key -subj /CN=v -out " + victim + ".csr && openssl x509 -req -in " + victim + ".csr -CA " + dir +
               "/" + n + ".pem -CAkey " + dir + "/" + n + ".key -set_serial " + std::to_string(500 + r) +
               " -days 30 -out " + victim + ".pem && openssl ca -batch -config " + dir + "/" + n +
               "db/ca.cnf -revoke " + victim + ".pem -crl_reason keyCompromise");
        }
        if (k == 2 && extra > 0) {
            // Revoked entries written straight into the CA's database.
            std::ofstream index(dir + "/" + n + "db/index.txt", std::ios::app);
            for (int r = 0; r < extra; ++r) {
                char line[128];
                std::snprintf(line, sizeof line, "R\t301231000000Z\t250101000000Z,keyCompromise\t%08X\tunknown\t/CN=r%d\n",
                              0x10000 + r, r);
                index << line;
            }
        }
        sh("openssl ca -batch -config " + dir + "/" + n + "db/ca.cnf -gencrl -out " + dir + "/" + n + ".crl");
    }
}

struct Fixture {
    // ours
    KESTA_PKI_CERT *certs[4] = {};   // root, ca1, ca2, ee
    KESTA_PKI_CRL *crls[3] = {};     // of root, ca1, ca2
    kesta_certpath *path = nullptr;  // root; ee, ca2, ca1
    kesta_certpath *signers[3] = {}; // each CA alone as the anchor of its CRL
    kesta_time *when = nullptr;
    // libcrypto
    X509 *x509[4] = {};
    X509_CRL *x509_crls[3] = {};
    std::string cert_pems[4], crl_pems[3];
    X509_STORE *store = nullptr;
    STACK_OF(X509) *untrusted = nullptr;
    time_t epoch = 0;

    explicit Fixture(const std::string &dir)
    {
        const char *names[] = {"root", "ca1", "ca2", "ee"};
        for (int k = 0; k < 4; ++k) {
            std::string pem = slurp(dir + "/" + names[k] + ".pem");
            cert_pems[k] = pem;
            certs[k] = kesta_cert_new(reinterpret_cast<const unsigned char *>(pem.data()), int32_t(pem.size()),
                                      nullptr);
            x509[k] = read_pem(pem, PEM_read_bio_X509);
        }
        for (int k = 0; k < 3; ++k) {
            std::string pem = slurp(dir + "/" + names[k] + ".crl");
            crl_pems[k] = pem;
            crls[k] = kesta_crl_new(reinterpret_cast<const unsigned char *>(pem.data()), int32_t(pem.size()),
                                    nullptr);
            x509_crls[k] = read_pem(pem, PEM_read_bio_X509_CRL);
            signers[k] = kesta_certpath_new(certs[k], nullptr, 0);
        }
        KESTA_PKI_CERT *below[] = {certs[3], certs[2], certs[1]};
        path = kesta_certpath_new(certs[0], below, 3);
        epoch = std::time(nullptr) + 60;
        struct tm utc;
        gmtime_r(&epoch, &utc);
        when = kesta_time_newutctime(utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                                     utc.tm_sec, 0);
        store = X509_STORE_new();
        X509_STORE_add_cert(store, x509[0]);
        for (X509_CRL *crl : x509_crls) X509_STORE_add_crl(store, crl);
        X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
        untrusted = sk_X509_new_null();
        sk_X509_push(untrusted, x509[1]);
        sk_X509_push(untrusted, x509[2]);
        if (!ours() || !theirs() || !object() || !theirs_fresh() || !warm_object() || !object_new_certs() ||
            !theirs_new_certs()) {
            std::fprintf(stderr, "the chain in %s does not validate\n", dir.c_str());
            std::exit(1);
        }
    }

    bool ours() const
    {
        kesta_certpathbuider *b = kesta_certpathbuider_new(const_cast<KESTA_PKI_CERT **>(certs), 1);
        kesta_certpathbuider_addcacert(b, certs[1]);
        kesta_certpathbuider_addcacert(b, certs[2]);
        kesta_certpaths *paths = kesta_certpathbuider_getcertpath(b, certs[3]);
        kesta_certpath *built = kesta_certpaths_get(paths, 0);
        kesta_certpathvalidator *v = kesta_certpathvalidator_new();
        kesta_certpathvalidator_setchecktime(v, when);
        bool ok = kesta_certpathvalidator_verify(v, built) == 1;
        kesta_certpathvalidator_free(v);
        kesta_certpath_free(built);
        kesta_certpaths_free(paths);
        kesta_certpathbuider_free(b);
        // Each certificate against its issuer's CRL: the issuer was just
        // validated, so it anchors the CRL's signature check.
        for (int k = 1; ok && k < 4; ++k) {
            kesta_certpathvalidator *c = kesta_certpathvalidator_new();
            kesta_certpathvalidator_setchecktime(c, when);
            ok = kesta_certpathvalidator_verifycrl(c, signers[k - 1], crls[k - 1]) == 1 &&
                 kesta_crl_verifycert(crls[k - 1], nullptr, certs[k], nullptr, nullptr, nullptr) ==
                     KESTA_CRL_NOT_REVOKED;
            kesta_certpathvalidator_free(c);
        }
        return ok;
    }

    // A verification object filled with the anchor, the CAs and the CRLs.
    KESTA_PKI_CERT_VERIFIER *filled(KESTA_PKI_CERT *const *chain) const
    {
        KESTA_PKI_CERT_VERIFIER *v = KestaPKICertNewVerify();
        KestaPKICertVerifyAddRootCert(v, chain[0]);
        KestaPKICertVerifyAddCACert(v, chain[1]);
        KestaPKICertVerifyAddCACert(v, chain[2]);
        for (const std::string &pem : crl_pems)
            KestaPKICertVerifyAddCRL(v, reinterpret_cast<const unsigned char *>(pem.data()), int32_t(pem.size()));
        KestaPKICertVerifySetOption(v, KESTA_PKI_VERIFIER_CHECK_REVOCATION | KESTA_PKI_VERIFIER_WHOLE_CHAIN);
        return v;
    }

    bool verify_with(KESTA_PKI_CERT_VERIFIER *v, KESTA_PKI_CERT *target) const
    {
        int32_t status = 0;
        KESTA_PKI_REVOKED_CERT *record = nullptr;
        bool ok = KestaPKICertVerify(v, target, &status, &record) == 1 && status == KESTA_PKI_CERT_STATUS_GOOD;
        KestaPKICertFreeRevokedCert(record);
        return ok;
    }

    // A fresh verification object, filled, checking the whole chain.
    bool object() const
    {
        KESTA_PKI_CERT_VERIFIER *v = filled(certs);
        bool ok = verify_with(v, certs[3]);
        KestaPKICertFreeVerify(v);
        return ok;
    }

    // The same with the certificates read anew.
    bool object_new_certs() const
    {
        KESTA_PKI_CERT *chain[4];
        for (int k = 0; k < 4; ++k)
            chain[k] = kesta_cert_new(reinterpret_cast<const unsigned char *>(cert_pems[k].data()),
                                      int32_t(cert_pems[k].size()), nullptr);
        KESTA_PKI_CERT_VERIFIER *v = filled(chain);
        bool ok = verify_with(v, chain[3]);
        KestaPKICertFreeVerify(v);
        for (KESTA_PKI_CERT *c : chain) kesta_cert_free(c);
        return ok;
    }

    // The kept object, made on first use.
    bool warm_object()
    {
        if (!warm) warm = filled(certs);
        return verify_with(warm, certs[3]);
    }
    KESTA_PKI_CERT_VERIFIER *warm = nullptr;

    // A store with the anchor and the CRLs read from PEM.
    X509_STORE *fresh_store(X509 *anchor) const
    {
        X509_STORE *fresh = X509_STORE_new();
        X509_STORE_add_cert(fresh, anchor);
        for (const std::string &pem : crl_pems) {
            X509_CRL *crl = read_pem(pem, PEM_read_bio_X509_CRL);
            X509_STORE_add_crl(fresh, crl);
            X509_CRL_free(crl);
        }
        X509_STORE_set_flags(fresh, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
        return fresh;
    }

    // One X509_verify_cert of target over the store and the untrusted CAs
    // at the chain's time.
    bool verify_in(X509_STORE *in, X509 *target, STACK_OF(X509) *cas) const
    {
        X509_STORE_CTX *ctx = X509_STORE_CTX_new();
        X509_STORE_CTX_init(ctx, in, target, cas);
        X509_STORE_CTX_set_time(ctx, 0, epoch);
        bool ok = X509_verify_cert(ctx) == 1;
        X509_STORE_CTX_free(ctx);
        return ok;
    }

    // The same for libcrypto: the CRLs read into a fresh store.
    bool theirs_fresh() const
    {
        X509_STORE *fresh = fresh_store(x509[0]);
        bool ok = verify_in(fresh, x509[3], untrusted);
        X509_STORE_free(fresh);
        return ok;
    }

    // And with the certificates read anew.
    bool theirs_new_certs() const
    {
        X509 *chain[4];
        for (int k = 0; k < 4; ++k) chain[k] = read_pem(cert_pems[k], PEM_read_bio_X509);
        X509_STORE *fresh = fresh_store(chain[0]);
        STACK_OF(X509) *cas = sk_X509_new_null();
        sk_X509_push(cas, chain[1]);
        sk_X509_push(cas, chain[2]);
        bool ok = verify_in(fresh, chain[3], cas);
        sk_X509_free(cas);
        X509_STORE_free(fresh);
        for (X509 *c : chain) X509_free(c);
        return ok;
    }

    bool theirs() const { return verify_in(store, x509[3], untrusted); }
};

Fixture *g_ec = nullptr, *g_rsa = nullptr, *g_big = nullptr;

void BM_Ours(benchmark::State &state, Fixture **f)
{
    for (auto _ : state) benchmark::DoNotOptimize((*f)->ours());
}

void BM_Libcrypto(benchmark::State &state, Fixture **f)
{
    for (auto _ : state) benchmark::DoNotOptimize((*f)->theirs());
}

void BM_Object(benchmark::State &state, Fixture **f)
{
    for (auto _ : state) benchmark::DoNotOptimize((*f)->object());
}

void BM_LibcryptoFresh(benchmark::State &state, Fixture **f)
{
    for (auto _ : state) benchmark::DoNotOptimize((*f)->theirs_fresh());
}

void BM_ObjectNewCerts(benchmark::State &state, Fixture **f)
{
    for (auto _ : state) benchmark::DoNotOptimize((*f)->object_new_certs());
}

void BM_LibcryptoNewCerts(benchmark::State &state, Fixture **f)
{
    for (auto _ : state) benchmark::DoNotOptimize((*f)->theirs_new_certs());
}

void BM_Warm(benchmark::State &state, Fixture **f)
{
    for (auto _ : state) benchmark::DoNotOptimize((*f)->warm_object());
}

long heap_bytes() { return g_live.load(std::memory_order_relaxed); }

// The heap a kept object (ours) or a kept store with its parsed CRLs
// (libcrypto) holds after one verification.
void print_heap(std::FILE *out)
{
    std::fprintf(out, "\nheap held after one verification (KiB)   ours  libcrypto  ours/libcrypto\n");
    const char *names[] = {"Chain4-P256", "Chain4-RSA2048", "Chain4-RSA2048-CRL10k"};
    Fixture *fixtures[] = {g_ec, g_rsa, g_big};
    for (int i = 0; i < 3; ++i) {
        Fixture *f = fixtures[i];
        long before = heap_bytes();
        KESTA_PKI_CERT_VERIFIER *v = f->filled(f->certs);
        f->verify_with(v, f->certs[3]);
        const long ours = heap_bytes() - before;
        before = heap_bytes();
        X509_STORE *store = f->fresh_store(f->x509[0]);
        f->verify_in(store, f->x509[3], f->untrusted);
        const long theirs = heap_bytes() - before;
        std::fprintf(out, "%-40s %6ld %10ld %15.2f\n", names[i], ours / 1024, theirs / 1024,
                     theirs > 0 ? double(ours) / double(theirs) : 0.0);
        X509_STORE_free(store);
        KestaPKICertFreeVerify(v);
    }
}

} // namespace

int main(int argc, char **argv)
{
    char dir[] = "/tmp/kesta-bench-certpath-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    g_dir = dir;
    make_chain(g_dir + "/ec", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
    make_chain(g_dir + "/rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
    make_chain(g_dir + "/big", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", 10000);
    g_ec = new Fixture(g_dir + "/ec");
    g_rsa = new Fixture(g_dir + "/rsa");
    g_big = new Fixture(g_dir + "/big");
    struct Row {
        const char *name;
        Fixture **fixture;
    } rows[] = {{"Chain4-P256", &g_ec}, {"Chain4-RSA2048", &g_rsa}, {"Chain4-RSA2048-CRL10k", &g_big}};
    for (const Row &r : rows) {
        const std::string row = r.name;
        benchmark::RegisterBenchmark((row + "/verify+CRLs/ours").c_str(), BM_Ours, r.fixture);
        benchmark::RegisterBenchmark((row + "/verify+CRLs/libcrypto").c_str(), BM_Libcrypto, r.fixture);
        benchmark::RegisterBenchmark((row + "/cold/ours").c_str(), BM_Object, r.fixture);
        benchmark::RegisterBenchmark((row + "/cold/libcrypto").c_str(), BM_LibcryptoFresh, r.fixture);
        benchmark::RegisterBenchmark((row + "/new-certs/ours").c_str(), BM_ObjectNewCerts, r.fixture);
        benchmark::RegisterBenchmark((row + "/new-certs/libcrypto").c_str(), BM_LibcryptoNewCerts, r.fixture);
        benchmark::RegisterBenchmark((row + "/warm/ours").c_str(), BM_Warm, r.fixture);
        benchmark::RegisterBenchmark((row + "/warm/libcrypto").c_str(), BM_Libcrypto, r.fixture);
    }
    int rc = kesta_bench::run_with_ratio_table(argc, argv, print_heap);
    sh("rm -rf " + g_dir);
    return rc;
}
