// Path validation with CRL checks beside libcrypto's X509_verify_cert: a
// chain of four certificates (root, two CAs, end entity) made by the
// openssl tool, and one CRL per CA, for EC P-256 and RSA-2048 keys. Ours
// validates the path and checks each certificate against its issuer's CRL
// (the CRL signature through the validator, the entry lookup through the
// CRL object); libcrypto runs X509_V_FLAG_CRL_CHECK | CRL_CHECK_ALL on the
// same parsed certificates and CRLs. The verification object runs the
// whole job an application asks of it (a fresh object filled with the
// anchor, the two CAs and the three CRLs as PEM, then one verification
// with the whole chain checked), beside libcrypto reading the same CRLs
// into a fresh store and verifying.
#include <kesta/cert.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_ratio.h"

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

// Makes root, ca1, ca2, ee and the CRLs of root, ca1, ca2 in dir (PEM).
void make_chain(const std::string &dir, const std::string &keyopts)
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
    std::string crl_pems[3];
    X509_STORE *store = nullptr;
    STACK_OF(X509) *untrusted = nullptr;
    time_t epoch = 0;

    explicit Fixture(const std::string &dir)
    {
        const char *names[] = {"root", "ca1", "ca2", "ee"};
        for (int k = 0; k < 4; ++k) {
            std::string pem = slurp(dir + "/" + names[k] + ".pem");
            certs[k] = kesta_cert_new(reinterpret_cast<const unsigned char *>(pem.data()), int32_t(pem.size()),
                                      nullptr);
            BIO *bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
            x509[k] = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
            BIO_free(bio);
        }
        for (int k = 0; k < 3; ++k) {
            std::string pem = slurp(dir + "/" + names[k] + ".crl");
            crl_pems[k] = pem;
            crls[k] = kesta_crl_new(reinterpret_cast<const unsigned char *>(pem.data()), int32_t(pem.size()),
                                    nullptr);
            BIO *bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
            x509_crls[k] = PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr);
            BIO_free(bio);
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
        if (!ours() || !theirs() || !object() || !theirs_fresh()) {
            std::fprintf(stderr, "the chain in %s does not validate\n", dir.c_str());
            std::exit(1);
        }
    }

    bool ours() const
    {
        kesta_certpathvalidator *v = kesta_certpathvalidator_new();
        kesta_certpathvalidator_setchecktime(v, when);
        bool ok = kesta_certpathvalidator_verify(v, path) == 1;
        kesta_certpathvalidator_free(v);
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

    // A fresh verification object, filled, checking the whole chain.
    bool object() const
    {
        KESTA_PKI_CERT_VERIFIER *v = KestaPKICertNewVerify();
        KestaPKICertVerifyAddRootCert(v, certs[0]);
        KestaPKICertVerifyAddCACert(v, certs[1]);
        KestaPKICertVerifyAddCACert(v, certs[2]);
        for (const std::string &pem : crl_pems)
            KestaPKICertVerifyAddCRL(v, reinterpret_cast<const unsigned char *>(pem.data()), int32_t(pem.size()));
        KestaPKICertVerifySetOption(v, KESTA_PKI_VERIFIER_CHECK_REVOCATION | KESTA_PKI_VERIFIER_WHOLE_CHAIN);
        int32_t status = 0;
        KESTA_PKI_REVOKED_CERT *record = nullptr;
        bool ok = KestaPKICertVerify(v, certs[3], &status, &record) == 1 && status == KESTA_PKI_CERT_STATUS_GOOD;
        KestaPKICertFreeRevokedCert(record);
        KestaPKICertFreeVerify(v);
        return ok;
    }

    // The same for libcrypto: the CRLs read into a fresh store.
    bool theirs_fresh() const
    {
        X509_STORE *fresh = X509_STORE_new();
        X509_STORE_add_cert(fresh, x509[0]);
        for (const std::string &pem : crl_pems) {
            BIO *bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
            X509_CRL *crl = PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr);
            BIO_free(bio);
            X509_STORE_add_crl(fresh, crl);
            X509_CRL_free(crl);
        }
        X509_STORE_set_flags(fresh, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
        X509_STORE_CTX *ctx = X509_STORE_CTX_new();
        X509_STORE_CTX_init(ctx, fresh, x509[3], untrusted);
        X509_STORE_CTX_set_time(ctx, 0, epoch);
        bool ok = X509_verify_cert(ctx) == 1;
        X509_STORE_CTX_free(ctx);
        X509_STORE_free(fresh);
        return ok;
    }

    bool theirs() const
    {
        X509_STORE_CTX *ctx = X509_STORE_CTX_new();
        X509_STORE_CTX_init(ctx, store, x509[3], untrusted);
        X509_STORE_CTX_set_time(ctx, 0, epoch);
        bool ok = X509_verify_cert(ctx) == 1;
        X509_STORE_CTX_free(ctx);
        return ok;
    }
};

Fixture *g_ec = nullptr, *g_rsa = nullptr;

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

} // namespace

int main(int argc, char **argv)
{
    char dir[] = "/tmp/kesta-bench-certpath-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    g_dir = dir;
    make_chain(g_dir + "/ec", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
    make_chain(g_dir + "/rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
    g_ec = new Fixture(g_dir + "/ec");
    g_rsa = new Fixture(g_dir + "/rsa");
    benchmark::RegisterBenchmark("Chain4-P256/verify+CRLs/ours", BM_Ours, &g_ec);
    benchmark::RegisterBenchmark("Chain4-P256/verify+CRLs/libcrypto", BM_Libcrypto, &g_ec);
    benchmark::RegisterBenchmark("Chain4-RSA2048/verify+CRLs/ours", BM_Ours, &g_rsa);
    benchmark::RegisterBenchmark("Chain4-RSA2048/verify+CRLs/libcrypto", BM_Libcrypto, &g_rsa);
    benchmark::RegisterBenchmark("Chain4-P256/verifier object/ours", BM_Object, &g_ec);
    benchmark::RegisterBenchmark("Chain4-P256/verifier object/libcrypto", BM_LibcryptoFresh, &g_ec);
    benchmark::RegisterBenchmark("Chain4-RSA2048/verifier object/ours", BM_Object, &g_rsa);
    benchmark::RegisterBenchmark("Chain4-RSA2048/verifier object/libcrypto", BM_LibcryptoFresh, &g_rsa);
    int rc = kesta_bench::run_with_ratio_table(argc, argv);
    sh("rm -rf " + g_dir);
    return rc;
}
