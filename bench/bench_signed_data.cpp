// SignedData beside libcrypto's CMS, the same work on both sides in this
// one program, on keys and certificates made here with libcrypto.
//
// Small messages, in this process (CPU time): a 1 KiB message signed in one
// call, attached, SHA-256, the signer's certificate carried, for an
// RSA-2048 and an EC P-256 key. Ours: a new SignedData object, the signer's
// certificate (its key pair bound to it), the signature number, Sign, free;
// libcrypto: CMS_sign and i2d_CMS_ContentInfo. Row "sign-1KiB" with the
// signed attributes content type, message digest and signing time on both
// sides (CMS_NOSMIMECAP); row "sign-1KiB-noattr" without signed attributes
// (CMS_NOATTR).
//
// Large messages, streamed over a file (256 MiB unless KESTA_BENCH_MIB says
// otherwise; RSA-2048): our streamed signing (SignInit/Update/Final in
// 64 KiB pieces, the message written to /dev/null) beside CMS_sign with
// CMS_STREAM written by i2d_CMS_bio_stream to /dev/null; our streamed
// verification (VerifyUpdate in 64 KiB pieces) beside d2i_CMS_bio and
// CMS_verify of the same message (signer certificate not validated); and
// the SHA-256 of the file alone on our software device, which bounds what
// signing can reach. Every streamed run is a child process of this program,
// so that its peak memory (ru_maxrss) is its own; their times are wall
// times, and below the table each run's throughput and peak memory. The
// temporary folder is removed at the end.
#include <kesta/cert.h>
#include <kesta/msg.h>

#include "bench_keys.h"
#include "bench_ratio.h"

#include <openssl/bio.h>
#include <openssl/cms.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
constexpr size_t kPiece = 64 * 1024;

// A signer on both sides: the libcrypto key and certificate, and our
// certificate handle with the same key imported and bound to it.
struct Signer {
    EVP_PKEY *key = nullptr;
    X509 *x509 = nullptr;
    KESTA_PKI_CERT *cert = nullptr;
    int32_t signature = 0;
};

Signer &signer(const std::string &which)
{
    static std::map<std::string, Signer> signers;
    Signer &s = signers[which];
    if (s.cert) return s;
    const bool rsa = which == "rsa2048";
    s.key = rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
    s.x509 = kesta_bench::self_signed(s.key, "Bench Signer", "critical,digitalSignature");
    s.cert = kesta_bench::our_cert(s.x509);
    s.signature = rsa ? KESTA_PKI_SIGNALG_SHA256_RSA : KESTA_PKI_SIGNALG_SHA256_ECDSA;
    KESTA_PKI_KEYPAIR kp = kesta_bench::import_key(s.key, "bench-signer-" + which);
    if (!s.cert || !kp || KestaPKICertSetCertKeyPair(s.cert, kp) != 1) std::abort();
    KestaPKICryptoFreeKeypair(kp);
    return s;
}

const Bytes &small_message()
{
    static Bytes m(1024, 0x6D);
    return m;
}

// One SignedData of `data` in one call with our library; empty on failure.
Bytes sign_ours(const Signer &s, const Bytes &data, bool attributes)
{
    KESTA_PKI_MSG_SIGNEDDATA sd = KestaPKIMsgNewSignedData(1);
    unsigned char *bytes = nullptr;
    int32_t length = 0;
    Bytes out;
    if (KestaPKIMsgSignedDataSetSignCert(sd, s.cert, nullptr) == 1 &&
        KestaPKIMsgSignedDataSetIntegerAttribute(sd, 3, 0, s.signature) == 1 &&
        (!attributes || KestaPKIMsgSignedDataSetIntegerAttribute(sd, 4, 0, 1) == 1) &&
        KestaPKIMsgSignedDataSign(sd, data.data(), int32_t(data.size()), &bytes, &length) == 1)
        out.assign(bytes, bytes + length);
    KestaPKICryptoFreeMemory(bytes);
    KestaPKIMsgFreeSignedData(sd);
    return out;
}

Bytes sign_libcrypto(const Signer &s, const Bytes &data, bool attributes)
{
    BIO *in = BIO_new_mem_buf(data.data(), int(data.size()));
    CMS_ContentInfo *cms =
        CMS_sign(s.x509, s.key, nullptr, in, CMS_BINARY | (attributes ? CMS_NOSMIMECAP : CMS_NOATTR));
    unsigned char *der = nullptr;
    const int length = cms ? i2d_CMS_ContentInfo(cms, &der) : 0;
    Bytes out;
    if (length > 0) out.assign(der, der + length);
    OPENSSL_free(der);
    CMS_ContentInfo_free(cms);
    BIO_free(in);
    return out;
}

void small(benchmark::State &st, const std::string &which, bool attributes, bool ours)
{
    const Signer &s = signer(which);
    for (auto _ : st) {
        Bytes message = ours ? sign_ours(s, small_message(), attributes) : sign_libcrypto(s, small_message(), attributes);
        if (message.empty()) st.SkipWithError("signing failed");
        benchmark::DoNotOptimize(message.data());
    }
}

// The streamed runs' files, made on first use.
struct Files {
    std::string dir, data, message;
    size_t mib = 256;
};

Files *g_files = nullptr;  // once made

Files &files()
{
    static Files f = [] {
        Files f;
        if (const char *m = std::getenv("KESTA_BENCH_MIB")) f.mib = size_t(std::atoi(m));
        char tmpl[] = "/tmp/kesta-bench-sd-XXXXXX";
        f.dir = mkdtemp(tmpl);
        f.data = f.dir + "/data.bin";
        f.message = f.dir + "/ours.p7s";
        std::ofstream out(f.data, std::ios::binary);
        Bytes block(kPiece);
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i * 131 + 7);
        for (size_t i = 0; i < f.mib * 16; ++i) out.write(reinterpret_cast<const char *>(block.data()), kPiece);
        return f;
    }();
    g_files = &f;
    return f;
}

// Our streamed signing of the file; 0 on success. The message goes to
// `output` (/dev/null in the timed runs, so that the disk is not timed).
int stream_sign_ours(const std::string &output)
{
    KESTA_PKI_MSG_SIGNEDDATA sd = KestaPKIMsgNewSignedData(1);
    const Signer &s = signer("rsa2048");
    if (KestaPKIMsgSignedDataSetSignCert(sd, s.cert, nullptr) != 1 ||
        KestaPKIMsgSignedDataSetIntegerAttribute(sd, 3, 0, s.signature) != 1)
        return 1;
    std::ifstream in(files().data, std::ios::binary);
    std::ofstream out(output, std::ios::binary);
    Bytes piece(kPiece);
    unsigned char *bytes = nullptr;
    int32_t length = 0;
    if (KestaPKIMsgSignedDataSignInit(sd, &bytes, &length) != 1) return 1;
    out.write(reinterpret_cast<char *>(bytes), length);
    KestaPKICryptoFreeMemory(bytes);
    while (in.read(reinterpret_cast<char *>(piece.data()), std::streamsize(piece.size())) || in.gcount() > 0) {
        if (KestaPKIMsgSignedDataSignUpdate(sd, piece.data(), int32_t(in.gcount()), &bytes, &length) != 1) return 1;
        out.write(reinterpret_cast<char *>(bytes), length);
        KestaPKICryptoFreeMemory(bytes);
    }
    if (KestaPKIMsgSignedDataSignFinal(sd, &bytes, &length) != 1) return 1;
    out.write(reinterpret_cast<char *>(bytes), length);
    KestaPKICryptoFreeMemory(bytes);
    KestaPKIMsgFreeSignedData(sd);
    return 0;
}

int stream_sign_libcrypto()
{
    const Signer &s = signer("rsa2048");
    const int flags = CMS_BINARY | CMS_STREAM;
    BIO *in = BIO_new_file(files().data.c_str(), "rb");
    BIO *out = BIO_new_file("/dev/null", "wb");
    CMS_ContentInfo *cms = CMS_sign(s.x509, s.key, nullptr, in, flags);
    const int rc = cms && i2d_CMS_bio_stream(out, cms, in, flags) == 1 ? 0 : 1;
    CMS_ContentInfo_free(cms);
    BIO_free(out);
    BIO_free(in);
    return rc;
}

int stream_verify_ours()
{
    KESTA_PKI_MSG_SIGNEDDATA sd = KestaPKIMsgNewSignedData(0);
    if (KestaPKIMsgSignedDataVerifyInit(sd) != 1) return 1;
    std::ifstream in(files().message, std::ios::binary);
    Bytes piece(kPiece);
    unsigned char *bytes = nullptr;
    int32_t length = 0;
    while (in.read(reinterpret_cast<char *>(piece.data()), std::streamsize(piece.size())) || in.gcount() > 0) {
        if (KestaPKIMsgSignedDataVerifyUpdate(sd, piece.data(), int32_t(in.gcount()), &bytes, &length) != 1) return 1;
        KestaPKICryptoFreeMemory(bytes);
    }
    int rc = KestaPKIMsgSignedDataVerifyFinal(sd) == 1 ? 0 : 1;
    KestaPKIMsgFreeSignedData(sd);
    return rc;
}

int stream_verify_libcrypto()
{
    BIO *in = BIO_new_file(files().message.c_str(), "rb");
    BIO *out = BIO_new_file("/dev/null", "wb");
    CMS_ContentInfo *cms = d2i_CMS_bio(in, nullptr);
    const int rc =
        cms && CMS_verify(cms, nullptr, nullptr, nullptr, out, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) == 1 ? 0 : 1;
    CMS_ContentInfo_free(cms);
    BIO_free(out);
    BIO_free(in);
    return rc;
}

int hash_ours()
{
    std::ifstream in(files().data, std::ios::binary);
    KESTA_PKI_HASH hash = KestaPKICryptoGetHashHandle(KESTA_PKI_HASH_SHA256);
    Bytes piece(kPiece);
    while (in.read(reinterpret_cast<char *>(piece.data()), std::streamsize(piece.size())) || in.gcount() > 0)
        KestaPKICryptoHashUpdate(hash, piece.data(), int32_t(in.gcount()));
    unsigned char *digest = nullptr;
    int32_t length = 0;
    int rc = KestaPKICryptoHashFinal(hash, &digest, &length) == 1 ? 0 : 1;
    KestaPKICryptoFreeMemory(digest);
    KestaPKICryptoFreeHash(hash);
    return rc;
}

// Runs work in a child; 0 on success, with its peak resident memory.
int in_child(const std::function<int()> &work, long *peak_kib = nullptr)
{
    pid_t pid = fork();
    if (pid == 0) _exit(work());
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    if (peak_kib) *peak_kib = usage.ru_maxrss;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

std::map<std::string, std::pair<double, long>> results;  // run: seconds, peak KiB

void streamed(benchmark::State &st, const std::string &name, const std::function<int()> &work)
{
    Files &f = files();
    signer("rsa2048");  // made and warmed by main, before the children
    // The message the verification runs read, made once.
    static bool made = in_child([] { return stream_sign_ours(files().message); }) == 0;
    if (!made) st.SkipWithError("no message to verify");
    for (auto _ : st) {
        auto start = std::chrono::steady_clock::now();
        long peak = 0;
        if (in_child(work, &peak) != 0) st.SkipWithError((name + " failed").c_str());
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        st.SetIterationTime(seconds);
        results[name] = {seconds, peak};
    }
    st.counters["MiB/s"] = double(f.mib) / results[name].first;
    st.counters["peak_MiB"] = double(results[name].second) / 1024.0;
}

}  // namespace

int main(int argc, char **argv)
{
    // Both sides start warm: a first signature with each key sets up what
    // either library does once per process (tables of the curve, the device
    // layer), which no run should pay for alone.
    for (const char *which : {"rsa2048", "p256"}) {
        if (sign_ours(signer(which), small_message(), true).empty() ||
            sign_libcrypto(signer(which), small_message(), true).empty())
            return 1;
    }
    for (const char *which : {"rsa2048", "p256"}) {
        for (bool attributes : {true, false}) {
            const std::string row = std::string(attributes ? "sign-1KiB" : "sign-1KiB-noattr") + "/" + which;
            for (bool ours : {true, false})
                benchmark::RegisterBenchmark((row + (ours ? "/ours" : "/libcrypto")).c_str(), small, which,
                                             attributes, ours);
        }
    }
    const size_t mib = [] {
        const char *m = std::getenv("KESTA_BENCH_MIB");
        return m ? size_t(std::atoi(m)) : size_t(256);
    }();
    const std::string column = "/" + std::to_string(mib) + "MiB";
    auto reg = [](const std::string &name, std::function<int()> work) {
        benchmark::RegisterBenchmark(name.c_str(), [name, work](benchmark::State &st) { streamed(st, name, work); })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    };
    reg("sign" + column + "/ours", [] { return stream_sign_ours("/dev/null"); });
    reg("sign" + column + "/libcrypto", stream_sign_libcrypto);
    reg("verify" + column + "/ours", stream_verify_ours);
    reg("verify" + column + "/libcrypto", stream_verify_libcrypto);
    reg("sha256-alone" + column + "/ours", hash_ours);
    const int rc = kesta_bench::run_with_ratio_table(argc, argv, [mib](std::FILE *out) {
        if (results.empty()) return;
        std::fprintf(out, "\nrun                         MiB/s   peak MiB\n");
        for (auto &[name, r] : results)
            std::fprintf(out, "%-26s %7.1f %9.1f\n", name.c_str(), double(mib) / r.first, double(r.second) / 1024.0);
        auto find = [](const char *prefix) {
            for (auto &[name, r] : results)
                if (name.rfind(prefix, 0) == 0 && name.find("/ours") != std::string::npos) return r.first;
            return 0.0;
        };
        double hash = find("sha256-alone"), sign = find("sign/"), verify = find("verify");
        if (hash > 0)
            std::fprintf(out, "streamed signing / hash alone: %.2fx, streamed verification / hash alone: %.2fx\n",
                         sign / hash, verify / hash);
    });
    if (g_files) std::filesystem::remove_all(g_files->dir);
    return rc;
}
