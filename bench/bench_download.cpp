// A 256 MiB download from a local HTTP server (tests/platform/http_peer.py
// on 127.0.0.1): Downloader, with its progress messages handled by a window
// as the updater handles them, beside `curl -s -o` of the same file, in one
// run. Wall-clock times (the peer is another process); the "libcrypto"
// column of the table is curl here.
#include "bench_ratio.h"

#include <kesta/downloader.h>
#include <kesta/msglayer.h>

#include "support/local_server.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>

#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// Declared here for posix_spawnp, which hands the benchmark's own environment on to curl.
extern char **environ;

namespace {

// 256 << 20 = 268,435,456 bytes, the size main writes to big.bin and the count both sides report
// as processed per iteration.
constexpr size_t kSize = size_t(256) << 20;
// Both are set in main before any benchmark runs: the mkdtemp folder that the server serves from
// and the downloads land in, and the URL of big.bin there.
std::string g_folder, g_url;

void ours(benchmark::State &state)
{
    const std::string target = g_folder + "/ours.bin";
    // Each char becomes one char16_t of the same value, which matches for the ASCII URL and /tmp
    // path built here.
    const std::u16string url(g_url.begin(), g_url.end()), path(target.begin(), target.end());
    QObject owner;
    int end = 0;
    // The callback keeps only the low 16 bits of the word parameter as the download's code and
    // sets end on finished, failed or stopped; progress codes leave it at zero.
    kesta::msg::Handle window = kesta::msg::create_window(&owner, [&](uint32_t, uintptr_t w, intptr_t) -> intptr_t {
        uint16_t code = uint16_t(w & 0xffff);
        if (code == DOWNLOAD_MSG_FINISHED || code == DOWNLOAD_MSG_FAILED || code == DOWNLOAD_MSG_STOPPED) end = code;
        return 0;
    });
    for (auto _ : state) {
        end = 0;
        // Each iteration starts a fresh download to the same target; a false return means no task,
        // so the run stops instead of waiting for messages that never come.
        if (!StartDownloadFile(url.c_str(), path.c_str(), window, 1125)) {
            state.SkipWithError("no task");
            break;
        }
        while (!end) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        // A failed or stopped download ends the run with an error, so its time is not reported as
        // a transfer.
        if (end != DOWNLOAD_MSG_FINISHED) {
            state.SkipWithError("the download failed");
            break;
        }
    }
    // One window serves every iteration and is released only after the loop.
    kesta::msg::release_window(window);
    state.SetBytesProcessed(int64_t(state.iterations() * kSize));
}

void curl_peer(benchmark::State &state)
{
    const std::string target = g_folder + "/curl.bin";
    for (auto _ : state) {
        // -f makes curl exit nonzero on an HTTP error status and -s silences it; the copy goes to
        // curl.bin beside ours.bin.
        const char *argv[] = {"curl", "-s", "-f", "-o", target.c_str(), g_url.c_str(), nullptr};
        pid_t pid = -1;
        int status = -1;
        // A failed spawn, a wait that does not return this child, or any nonzero status ends the
        // run as a failure.
        if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char **>(argv), environ) != 0 ||
            waitpid(pid, &status, 0) != pid || status != 0) {
            state.SkipWithError("curl failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kSize));
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // mkdtemp rewrites the six X's in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/kesta-bench-download-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    g_folder = pattern;
    std::string source = g_folder + "/big.bin";
    // The shell fills big.bin with random bytes; if the command fails, main returns 1 before any
    // server starts.
    std::string make = "head -c " + std::to_string(kSize) + " /dev/urandom > " + source;
    if (std::system(make.c_str()) != 0) return 1;
    int rc = 1;
    {
        // The block ends the server object's life before the folder is removed below.
        kesta_test::LocalServer server({"/usr/bin/python3", KESTA_SOURCE_DIR "/tests/platform/http_peer.py", g_folder},
                                       "PORT ", "PORT ");
        // If the server does not start, nothing is registered and main returns 1 after cleanup.
        if (server.started()) {
            // A fixed ETag spares the server hashing the file for every request.
            g_url = "http://127.0.0.1:" + std::to_string(server.port()) + "/dl/big.bin?etag=%22b%22";
            // Real time, since much of the work runs in the server process and, for curl, in a
            // child process.
            benchmark::RegisterBenchmark("http/256MiB/ours", ours)->UseRealTime()->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark("http/256MiB/libcrypto", curl_peer)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
            rc = kesta_bench::run_with_ratio_table(argc, argv, [](std::FILE *out) {
                std::fprintf(out, "(the peer is `curl -s -o` of the same URL; above 1: Downloader is faster)\n");
            });
        }
    }
    // Removes the source and both downloads; a failed removal turns the result into 1 even when
    // the benchmarks succeeded.
    std::string clean = "rm -rf " + g_folder;
    return std::system(clean.c_str()) == 0 ? rc : 1;
}
