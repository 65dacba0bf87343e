// DER decoding: our codec against libcrypto's d2i functions on the same
// bytes, in one run. Inputs are made at start by the openssl tool: a CRL of
// 10,000 revoked entries (most with a reason code, as CAs issue them) and a
// typical end-entity certificate of about 1.5 KB. Each timed loop decodes and
// frees one value. At the end two tables: decode speed as a multiple of
// libcrypto's (above 1: we are faster), and the heap each side holds for one
// decoded value (glibc mallinfo2, in-use bytes including mmapped blocks).
#include <kesta/asn1.h>

#include <benchmark/benchmark.h>
#include <openssl/x509.h>

#include "bench_ratio.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <malloc.h>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using Bytes = std::vector<unsigned char>;

// Scratch folder made by main. make_crl and make_certificate write into it, and main removes it
// once both inputs are read.
std::string g_dir;

void run(const std::string &command)
{
    // Output is discarded. A nonzero exit throws, which main catches to print the message and
    // return 1.
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("command failed: " + command);
}

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

Bytes read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    // The whole file as bytes; a file that cannot be opened gives an empty vector.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A CA, its database with `entries` revoked certificates, and the CRL that
// `openssl ca -gencrl` issues from it (DER).
Bytes make_crl(int entries)
{
    const std::string d = g_dir;
    // A self-signed RSA-2048 CA whose key signs the CRL.
    run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/ca.key -out " + d +
        "/ca.pem -days 3650 -subj '/C=DE/O=Bench Trust Services/CN=Bench Issuing CA 1'");
    write_file(d + "/ca.cnf", "[ca]\ndefault_ca = bench\n[bench]\ndir = " + d +
                                  "\ndatabase = $dir/index.txt\ncrlnumber = $dir/crlnumber\n"
                                  "certificate = $dir/ca.pem\nprivate_key = $dir/ca.key\n"
                                  "default_md = sha256\ndefault_crl_days = 7\ncrl_extensions = ext\n"
                                  "[ext]\nauthorityKeyIdentifier = keyid:always\n");
    write_file(d + "/crlnumber", "1000\n");
    // The null fourth slot leaves every fourth entry without a reason, so 7,500 of 10,000 entries
    // carry one.
    static const char *const kReasons[] = {"keyCompromise", "superseded", "cessationOfOperation", nullptr};
    std::string index;
    // Fixed seed for the xorshift steps below, so the serial numbers are the same on every run.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < entries; ++i) {
        char serial[33];
        for (int k = 0; k < 16; ++k) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            // Writes two hex digits per byte into the 33-char buffer. The first byte is 0x10 + x %
            // 0x60, within 0x10..0x6F, so the serial never starts with a zero byte and stays
            // positive.
            std::snprintf(serial + 2 * k, 3, "%02X", unsigned(k == 0 ? 0x10 + x % 0x60 : x & 0xFF));
        }
        char revoked[64];
        // Revocation time varies with i: day 1 + i % 28, hour i % 24, minute i % 60, second (i /
        // 60) % 60.
        std::snprintf(revoked, sizeof revoked, "2401%02d%02d%02d%02dZ", 1 + i % 28, i % 24, i % 60, (i / 60) % 60);
        std::string when = revoked;
        if (const char *reason = kReasons[i % 4]) when += std::string(",") + reason;
        // One tab-separated line of the openssl ca database per entry: status R, expiry,
        // revocation time with optional reason, serial, file name unknown, subject.
        index += "R\t300101000000Z\t" + when + "\t" + serial + "\tunknown\t/CN=user" + std::to_string(i) + "\n";
    }
    write_file(d + "/index.txt", index);
    // openssl ca issues the CRL as PEM from the index; the next step converts it to DER.
    run("openssl ca -batch -gencrl -config " + d + "/ca.cnf -out " + d + "/crl.pem");
    run("openssl crl -in " + d + "/crl.pem -outform DER -out " + d + "/crl.der");
    return read_file(d + "/crl.der");
}

// An end-entity certificate with the extensions a public CA puts in.
Bytes make_certificate()
{
    const std::string d = g_dir;
    // Written as DER directly with -outform DER, so no conversion step is needed.
    run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/ee.key -out " + d +
        "/ee.der -outform DER -days 397 -subj '/C=DE/ST=Berlin/L=Berlin/O=Example Shop GmbH"
        "/OU=Web Services/CN=www.example-shop.de'"
        " -addext 'subjectAltName=DNS:www.example-shop.de,DNS:example-shop.de,DNS:shop.example-shop.de,"
        "DNS:checkout.example-shop.de,DNS:static.example-shop.de,DNS:api.example-shop.de'"
        " -addext 'keyUsage=critical,digitalSignature,keyEncipherment'"
        " -addext 'extendedKeyUsage=serverAuth,clientAuth'"
        " -addext 'basicConstraints=critical,CA:FALSE'"
        " -addext 'certificatePolicies=2.23.140.1.2.2,1.3.6.1.4.1.44947.1.1.1'"
        " -addext 'crlDistributionPoints=URI:http://crl.bench-trust.example/issuing-ca-1.crl'"
        " -addext 'authorityInfoAccess=OCSP;URI:http://ocsp.bench-trust.example,"
        "caIssuers;URI:http://pki.bench-trust.example/issuing-ca-1.crt'");
    return read_file(d + "/ee.der");
}

struct Input {
    const char *name;
    int32_t type;
    Bytes der;
    // Adapters to libcrypto's d2i and free functions with the types erased, so both inputs share
    // one benchmark body.
    void *(*peer_decode)(const unsigned char **p, long n);
    void (*peer_free)(void *v);
};

// Filled in main before register_all, which keeps pointers to its elements; adding an element
// after that could move them.
std::vector<Input> g_inputs;

void ours_decode(benchmark::State &state, const Input *in)
{
    for (auto _ : state) {
        void *v = nullptr;
        // Success means the decoder reports having consumed the whole DER, with its return value
        // equal to the input size.
        if (kesta_asn1_mem_decode(in->der.data(), int32_t(in->der.size()), in->type, &v) != int32_t(in->der.size()))
            state.SkipWithError("decode failed");
        kesta_asn1_value_free(in->type, v);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in->der.size()));
}

void peer_decode(benchmark::State &state, const Input *in)
{
    for (auto _ : state) {
        // Reset every iteration, because d2i functions advance the pointer past what they read.
        const unsigned char *p = in->der.data();
        void *v = in->peer_decode(&p, long(in->der.size()));
        if (!v) state.SkipWithError("d2i failed");
        in->peer_free(v);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in->der.size()));
}

size_t heap_in_use()
{
    struct mallinfo2 m = mallinfo2();
    // In-use bytes of the arena plus those in mmapped blocks, so a large allocation served by mmap
    // still counts.
    return m.uordblks + m.hblkhd;
}

// Heap held by one decoded value: in use while it lives, minus before.
template <typename Decode, typename Free>
size_t held_by(Decode decode, Free release)
{
    malloc_trim(0);
    size_t before = heap_in_use();
    void *v = decode();
    size_t during = heap_in_use();
    release(v);
    // Zero when decoding failed or the heap did not grow, which also keeps the unsigned
    // subtraction from wrapping; for example, 52,000 before and 61,000 during gives 9,000.
    return v && during > before ? during - before : 0;
}

// Benchmark names are "<input>/decode+free/<ours|libcrypto>".
void register_all()
{
    for (const Input &in : g_inputs) {
        const std::string row = std::string(in.name) + "/decode+free";
        benchmark::RegisterBenchmark((row + "/ours").c_str(), ours_decode, &in);
        benchmark::RegisterBenchmark((row + "/libcrypto").c_str(), peer_decode, &in);
    }
}

// The table below the speed ratios: heap held by one decoded value.
void print_heap_table(std::FILE *out)
{
    std::fprintf(out, "\nHeap held by one decoded value (bytes; x DER = held / DER size)\n");
    std::fprintf(out, "%-10s %9s %11s %7s %11s %7s %12s\n", "input", "DER", "ours", "x DER", "libcrypto", "x DER",
                 "ours/libcr.");
    for (const Input &in : g_inputs) {
        size_t ours = held_by(
            [&] {
                void *v = nullptr;
                kesta_asn1_mem_decode(in.der.data(), int32_t(in.der.size()), in.type, &v);
                return v;
            },
            [&](void *v) { kesta_asn1_value_free(in.type, v); });
        size_t peer = held_by(
            [&] {
                const unsigned char *p = in.der.data();
                return in.peer_decode(&p, long(in.der.size()));
            },
            in.peer_free);
        // Each x DER column is held bytes over DER size: 30,000 held for 10,000 DER bytes prints
        // 3.0. The last column prints 0 when libcrypto's figure is 0.
        double der = double(in.der.size());
        std::fprintf(out, "%-10s %9zu %11zu %7.1f %11zu %7.1f %12.2f\n", in.name, in.der.size(), ours, ours / der,
                     peer, peer / der, peer ? double(ours) / double(peer) : 0.0);
    }
}

// Wrappers giving d2i_X509_CRL, d2i_X509 and their free functions the void* shape that Input
// stores.
void *d2i_crl(const unsigned char **p, long n) { return d2i_X509_CRL(nullptr, p, n); }
void free_crl(void *v) { X509_CRL_free(static_cast<X509_CRL *>(v)); }
void *d2i_cert(const unsigned char **p, long n) { return d2i_X509(nullptr, p, n); }
void free_cert(void *v) { X509_free(static_cast<X509 *>(v)); }

}  // namespace

int main(int argc, char **argv)
{
    char dir[] = "/tmp/bench_asn1.XXXXXX";
    if (!mkdtemp(dir)) return 1;
    g_dir = dir;
    try {
        g_inputs.push_back({"CRL10000", KESTA_ASN1_TYPE_X509CRL, make_crl(10000), d2i_crl, free_crl});
        g_inputs.push_back({"Cert", KESTA_ASN1_TYPE_X509PUBKEYCERT, make_certificate(), d2i_cert, free_cert});
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    // The DER is held in memory by now, so the folder and the openssl files can go.
    run("rm -rf " + g_dir);
    // Index 0 is the CRL and index 1 the certificate, in the order they were pushed above.
    std::printf("inputs: CRL10000 %zu bytes, Cert %zu bytes\n", g_inputs[0].der.size(), g_inputs[1].der.size());
    register_all();
    // print_heap_table goes to run_with_ratio_table as its extra printer.
    return kesta_bench::run_with_ratio_table(argc, argv, print_heap_table);
}
