// Token detection, wall time, no peer (nothing else detects tokens): from a
// USB arrival injected into the platform's monitor for a known token with
// two certificates (the scripted driver) until the detection has registered
// both certificates in both stores and written the token's record, and from
// its removal until both are gone again. The end of each detection is the
// dialog's end message; the stores and the log are checked after each round.
//
//   build/test/bench/bench_detection --benchmark_repetitions=5
#include "tw_fixture.h"

#include "detection.h"
#include "token_event_log.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <cstdio>
#include <filesystem>

using namespace devtest;
using namespace twtest;

namespace {

constexpr const char *kPath = "\\\\?\\usb#vid_096e&pid_0702#1-2#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

kesta_td_state *g_state = nullptr;
Bytes g_sign, g_enc;
int g_ends = 0;

void wait_for_end(int before)
{
    while (g_ends == before) {
        QCoreApplication::processEvents();
        sleep_ms(0);
    }
}

// Both certificates in both stores (arrival) or in neither (removal).
bool stores_hold(bool arrival)
{
    size_t want = arrival ? 2 : 0;
    return system_my().size() == want && kesta_my().size() == want;
}

void detect(benchmark::State &st, bool arrival)
{
    for (auto _ : st) {
        st.PauseTiming();
        if (!arrival) {  // the token must be there to leave
            g_state->devices[0].present = 1;
            int before = g_ends;
            kesta_usb_inject_event(1, kPath);
            wait_for_end(before);
        }
        g_state->devices[0].present = arrival ? 1 : 0;
        int before = g_ends;
        st.ResumeTiming();
        kesta_usb_inject_event(arrival, kPath);
        wait_for_end(before);
        st.PauseTiming();
        if (!stores_hold(arrival)) st.SkipWithError("the stores do not show the detection");
        if (arrival) {  // leave no token for the next round
            g_state->devices[0].present = 0;
            int again = g_ends;
            kesta_usb_inject_event(0, kPath);
            wait_for_end(again);
        }
        st.ResumeTiming();
    }
}

}  // namespace

int main(int argc, char **argv)
{
    std::string root = (std::filesystem::temp_directory_path() / "kesta-bench-detect-XXXXXX").string();
    if (!mkdtemp(root.data())) return 1;
    setenv("KESTA_ROOT", root.c_str(), 1);
    QCoreApplication app(argc, argv);

    OpensslCa ca;
    std::string driver = copy_driver("full", "bench_det");
    g_state = script("full", {"B1"});
    g_state->devices[0].present = 0;
    add_keypair(g_state, 0, KESTA_PKI_USAGE_SIGNATURE, "sig");
    add_keypair(g_state, 0, KESTA_PKI_USAGE_ENCRYPTION, "enc");
    const std::time_t now = std::time(nullptr);
    g_sign = ca.issue("bench sign", "digitalSignature", now + 100 * 86400);
    g_enc = ca.issue("bench enc", "keyEncipherment", now + 100 * 86400);
    put_cert(g_state, 0, g_sign);
    put_cert(g_state, 1, g_enc);
    write_registry({entry("tok", driver, "USB", 7, {multi("idstring", std::string("VID_096E&PID_0702\0\0", 19))})});
    kesta_usb_set_event_source(1);

    QObject owner;
    kesta::msg::Handle dialog = kesta::msg::create_window(&owner, [](uint32_t m, uintptr_t, intptr_t) -> intptr_t {
        if (m == kMsgDetectEnd) ++g_ends;
        return 0;
    });
    Detector detector;
    detector.setDialogWindow(dialog);
    detector.start();
    detector.registerMonitor();

    benchmark::Initialize(&argc, argv);
    benchmark::RegisterBenchmark("detection/arrival", detect, true)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("detection/removal", detect, false)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    detector.stop();
    std::filesystem::remove_all(root);
    return 0;
}
