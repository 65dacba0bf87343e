// Streamed enveloped messages beside libcrypto's CMS: AES-128-CBC and
// AES-256-CBC (one column each) EnvelopedData to one RSA recipient over a large content (256 MiB, or
// KESTA_BENCH_MIB), encrypted from a repeating pattern and decrypted from a
// file in 64 KiB pieces, against CMS_encrypt with CMS_STREAM written by
// i2d_CMS_bio_stream and d2i_CMS_bio + CMS_decrypt over the same file. Below
// the table: the peak memory each side adds while it runs one message (a
// child process per side, its resident-set growth). Key and certificate
// are made with libcrypto; the temporary folder is removed at the end.
#include <kesta/cert.h>
#include <kesta/crypto.h>
#include <kesta/device.h>
#include <kesta/msg.h>

#include "bench_keys.h"
#include "bench_ratio.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
// The piece size of both the encrypt input (one pattern copy per update) and the decrypt reads
// from the message file.
constexpr size_t kPiece = 64 * 1024;

// State shared by every benchmark and by the memory table: one recipient key and certificate, the
// content size and the pattern.
struct Setup {
    std::string dir;
    // Content length in bytes; KESTA_BENCH_MIB counts MiB, so 4 gives 4 << 20 = 4,194,304, and a
    // value atoi reads as 0 gives empty content.
    int64_t size = 0;
    KESTA_PKI_CERT *cert = nullptr; // with its key pair attached
    X509 *x509 = nullptr;
    EVP_PKEY *pkey = nullptr;
    Bytes pattern;
};

Setup &setup()
{
    // Built once, on the first call; run() calls make_message before its timed loop, so key
    // generation and import never fall inside a measurement.
    static Setup s = [] {
        Setup s;
        const char *mib = std::getenv("KESTA_BENCH_MIB");
        s.size = int64_t(mib ? std::atoi(mib) : 256) << 20;
        char tmpl[] = "/tmp/kesta-bench-env-XXXXXX";
        s.dir = mkdtemp(tmpl);
        s.pkey = EVP_RSA_gen(2048);
        s.x509 = kesta_bench::self_signed(s.pkey, "bench", "keyEncipherment");
        s.cert = kesta_bench::our_cert(s.x509);
        KESTA_PKI_KEYPAIR kp = kesta_bench::import_key(s.pkey, "bench", 1);
        // Any failure here aborts, since no benchmark can run without a recipient that has its key
        // pair attached.
        if (!s.cert || !kp || kesta_cert_setattribute(s.cert, KESTA_PKI_CERT_ATTR_KEYPAIR, kp) != 1) std::abort();
        KestaPKICryptoFreeKeypair(kp);
        s.pattern.resize(kPiece);
        // The same 64 KiB every run, fed over and over as the content.
        for (size_t i = 0; i < kPiece; ++i) s.pattern[i] = static_cast<unsigned char>(i * 131 + 7);
        return s;
    }();
    return s;
}

// The content cipher of a column: ours and libcrypto's.
struct Cipher {
    const char *name;
    int32_t ours;
    const EVP_CIPHER *(*libcrypto)();
};
// Each entry is one column; main registers four benchmarks per entry.
constexpr Cipher kCiphers[] = {{"aes128", KESTA_PKI_CMS_ENC_AES128_CBC, EVP_aes_128_cbc},
                               {"aes256", KESTA_PKI_CMS_ENC_AES256_CBC, EVP_aes_256_cbc}};

// The file of a streamed message of ours with this cipher.
std::string message_file(const Cipher &c) { return setup().dir + "/" + c.name + ".ber"; }

// Ours, streamed; every output piece goes to sink (may be empty).
bool ours_encrypt(const Cipher &c, const std::function<void(const unsigned char *, int32_t)> &sink)
{
    Setup &s = setup();
    KESTA_PKI_ENVELOPEDDATA h = KestaPKIMsgNewEnvelopedData(1);
    unsigned char *out = nullptr;
    int32_t n = 0;
    // Recipient, then cipher, then init, in that order; init can already hand back output, which
    // reaches sink ahead of the content pieces.
    bool ok = KestaPKIMsgEnvelopedDataAddCert(h, s.cert, 0) == 1 &&
              KestaPKIMsgEnvelopedDataSetEncAlgorithm(h, c.ours) == 1 &&
              KestaPKIMsgEnvelopedDataEncryptInit(h, &out, &n) == 1;
    if (ok) sink(out, n);
    KestaPKICryptoFreeMemory(out);
    // The last piece is shorter when the size is not a multiple of 64 KiB: 100,000 bytes go in as
    // 65,536 then 34,464.
    for (int64_t done = 0; ok && done < s.size; done += int64_t(kPiece)) {
        const int32_t len = int32_t(std::min<int64_t>(int64_t(kPiece), s.size - done));
        ok = KestaPKIMsgEnvelopedDataEncryptUpdate(h, s.pattern.data(), len, &out, &n) == 1;
        if (ok) sink(out, n);
        KestaPKICryptoFreeMemory(out);
    }
    // Runs only if every update succeeded, and flushes what is left, such as the padded last CBC
    // block.
    ok = ok && KestaPKIMsgEnvelopedDataEncryptFinal(h, &out, &n) == 1;
    if (ok) sink(out, n);
    KestaPKICryptoFreeMemory(out);
    KestaPKIMsgFreeEnvelopedData(h);
    return ok;
}

bool ours_decrypt(const Cipher &c)
{
    Setup &s = setup();
    KESTA_PKI_ENVELOPEDDATA h = KestaPKIMsgNewEnvelopedData(0);
    // The same certificate as for encryption, carrying the key pair attached in setup().
    bool ok = KestaPKIMsgEnvelopedDataAddCert(h, s.cert, 0) == 1 && KestaPKIMsgEnvelopedDataDecryptInit(h) == 1;
    FILE *f = std::fopen(message_file(c).c_str(), "rb");
    Bytes buffer(kPiece);
    int64_t plain = 0;
    // A file that did not open skips the loop; plain stays 0, so the result is false unless the
    // content size is 0 and the final call succeeds.
    while (ok && f) {
        const size_t got = std::fread(buffer.data(), 1, kPiece, f);
        if (got == 0) break;
        unsigned char *out = nullptr;
        int32_t n = 0;
        ok = KestaPKIMsgEnvelopedDataDecryptUpdate(h, buffer.data(), int32_t(got), &out, &n) == 1;
        // Only the count of plaintext bytes is kept; the data itself is freed.
        plain += n;
        KestaPKICryptoFreeMemory(out);
    }
    if (f) std::fclose(f);
    // The count must equal the encrypted size exactly, so a lost or truncated piece fails the
    // round.
    ok = ok && KestaPKIMsgEnvelopedDataDecryptFinal(h) == 1 && plain == s.size;
    KestaPKIMsgFreeEnvelopedData(h);
    return ok;
}

// A source BIO of size pattern bytes.
struct PatternSource {
    // Bytes still to produce; both the read and the EOF control go by it.
    int64_t left;
};
// Hands out the start of the pattern, at most one pattern length per call, until left runs out:
// asked for 100 KiB with 3 MiB left, it gives 65,536 bytes.
int pattern_read(BIO *b, char *out, size_t len, size_t *read)
{
    auto *src = static_cast<PatternSource *>(BIO_get_data(b));
    const Bytes &pattern = setup().pattern;
    size_t n = size_t(std::min<int64_t>(int64_t(std::min(len, pattern.size())), src->left));
    std::memcpy(out, pattern.data(), n);
    src->left -= int64_t(n);
    *read = n;
    // Returning 0 with no bytes once left is 0 is how this source signals its end to BIO_read_ex.
    return n > 0 ? 1 : 0;
}
long pattern_ctrl(BIO *b, int cmd, long, void *)
{
    // BIO_eof asks through this control; every command but EOF and flush is answered with 0.
    if (cmd == BIO_CTRL_EOF) return static_cast<PatternSource *>(BIO_get_data(b))->left == 0;
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

bool libcrypto_encrypt(const Cipher &c)
{
    Setup &s = setup();
    // One method per process, made on the first call; BIO_get_new_index gives it a type number of
    // its own.
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pattern");
        BIO_meth_set_read_ex(m, pattern_read);
        BIO_meth_set_ctrl(m, pattern_ctrl);
        return m;
    }();
    // A fresh source of the full size per call, living on this frame, which outlives the BIO that
    // points at it.
    PatternSource source{s.size};
    BIO *in = BIO_new(method);
    BIO_set_data(in, &source);
    BIO_set_init(in, 1);
    // Output goes to a null BIO, so only encryption and encoding are measured.
    BIO *out = BIO_new(BIO_s_null());
    STACK_OF(X509) *certs = sk_X509_new_null();
    sk_X509_push(certs, s.x509);
    // With CMS_STREAM, CMS_encrypt only sets up the structure; the content is read from in and
    // encrypted while i2d_CMS_bio_stream writes.
    const unsigned flags = CMS_BINARY | CMS_STREAM;
    CMS_ContentInfo *cms = CMS_encrypt(certs, in, c.libcrypto(), flags);
    // source.left == 0 also requires that the whole content was read.
    const bool ok = cms && i2d_CMS_bio_stream(out, cms, in, int(flags)) == 1 && source.left == 0;
    CMS_ContentInfo_free(cms);
    sk_X509_free(certs);
    BIO_free(in);
    BIO_free(out);
    return ok;
}

bool libcrypto_decrypt(const Cipher &c)
{
    Setup &s = setup();
    BIO *in = BIO_new_file(message_file(c).c_str(), "rb");
    BIO *out = BIO_new(BIO_s_null());
    // d2i_CMS_bio parses the entire message into memory before CMS_decrypt starts.
    CMS_ContentInfo *cms = d2i_CMS_bio(in, nullptr);
    // Key and certificate are given so the recipient can be matched; the plaintext goes to a null
    // BIO.
    const bool ok = cms && CMS_decrypt(cms, s.pkey, s.x509, nullptr, out, CMS_BINARY) == 1;
    CMS_ContentInfo_free(cms);
    BIO_free(in);
    BIO_free(out);
    return ok;
}

void make_message(const Cipher &c)
{
    // Remembers by cipher name which files exist, so each is written once per process though every
    // benchmark and the memory table call this.
    static std::map<std::string, bool> made;
    if (made.count(c.name)) return;
    FILE *f = std::fopen(message_file(c).c_str(), "wb");
    // Our encryptor writes the file both decrypt sides read, so ours and libcrypto decrypt the
    // same bytes.
    const bool ok = f && ours_encrypt(c, [&](const unsigned char *p, int32_t n) { std::fwrite(p, 1, size_t(n), f); });
    if (f) std::fclose(f);
    // A file that cannot be written or a failed encryption aborts, since the decrypt benchmarks
    // would have nothing to read.
    if (!ok) std::abort();
    made[c.name] = true;
}

using Once = bool (*)(const Cipher &);

void run(benchmark::State &st, Once once, const Cipher &c)
{
    // Before the timing loop, so writing the message file never counts in a measurement.
    make_message(c);
    for (auto _ : st)
        if (!once(c)) st.SkipWithError("failed");
    // Content bytes per iteration: 10 iterations of 256 MiB report 2,684,354,560 bytes.
    st.SetBytesProcessed(int64_t(st.iterations()) * setup().size);
}

bool ours_encrypt_discard(const Cipher &c)
{
    // The output is dropped with only its pointer kept alive, so ours, like libcrypto's null BIO,
    // writes nowhere.
    return ours_encrypt(c, [](const unsigned char *p, int32_t) { benchmark::DoNotOptimize(p); });
}

// The growth of the resident set while once() runs, in a child process (KiB).
long peak_growth(Once once, const Cipher &c)
{
    // The pipe carries one long from the child to the parent.
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        const bool ok = once(c);
        getrusage(RUSAGE_SELF, &after);
        // The ru_maxrss difference is the peak growth, in KiB as Linux counts it; a failed run
        // reports -1.
        long growth = ok ? after.ru_maxrss - before.ru_maxrss : -1;
        (void)!write(fds[1], &growth, sizeof growth);
        // _exit skips the exit handlers and static destructors the child inherited from the
        // parent.
        _exit(0);
    }
    // Stays -1 if nothing is read.
    long growth = -1;
    (void)!read(fds[0], &growth, sizeof growth);
    waitpid(pid, nullptr, 0);
    close(fds[0]);
    close(fds[1]);
    return growth;
}

} // namespace

int main(int argc, char **argv)
{
    struct Side {
        // A format whose %s takes the cipher name.
        const char *name;
        Once once;
    };
    const Side sides[] = {{"encrypt/%s/ours", ours_encrypt_discard}, {"encrypt/%s/libcrypto", libcrypto_encrypt},
                          {"decrypt/%s/ours", ours_decrypt},         {"decrypt/%s/libcrypto", libcrypto_decrypt}};
    for (const Cipher &c : kCiphers) {
        for (const Side &side : sides) {
            char name[64];
            std::snprintf(name, sizeof name, side.name, c.name);
            // c refers into kCiphers, which outlives every run; once is copied into the lambda.
            benchmark::RegisterBenchmark(name, [&c, once = side.once](benchmark::State &st) { run(st, once, c); })
                ->Unit(benchmark::kMillisecond);
        }
    }
    // Printed with the table; it covers only the first cipher, and each peak_growth runs one whole
    // message in its own child.
    const int rc = kesta_bench::run_with_ratio_table(argc, argv, [](std::FILE *out) {
        const Cipher &c = kCiphers[0];
        make_message(c);
        std::fprintf(out, "\npeak resident-set growth over one %lld MiB message (%s, KiB):\n",
                     static_cast<long long>(setup().size >> 20), c.name);
        std::fprintf(out, "  encrypt  ours %8ld  libcrypto %8ld\n", peak_growth(ours_encrypt_discard, c),
                     peak_growth(libcrypto_encrypt, c));
        std::fprintf(out, "  decrypt  ours %8ld  libcrypto %8ld\n", peak_growth(ours_decrypt, c),
                     peak_growth(libcrypto_decrypt, c));
    });
    // Removes the message files and the folder made in setup().
    std::filesystem::remove_all(setup().dir);
    return rc;
}
