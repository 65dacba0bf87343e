// One registry read (kesta_reg_readdword of a key's value, as the device
// layer and the programs do) in a hive of 100 keys beside the same read in
// a hive of 32,000 keys. After the first reading of a hive a read should
// cost about the same in both; the line under the results gives the ratio.
// The "first" runs read a hive whose file changed before every read, so
// they show the cost of one parse. No peer: nothing else reads .reg files.
//
//   build/bench/bench/bench_registry --benchmark_repetitions=5
#include <kesta/platform.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>

namespace {

std::string g_root;

std::string hive_path() { return g_root + "/HKLM.reg"; }

// A hive of `keys` device-like keys, each with a few values, in regedit's form.
void write_hive(int keys)
{
    std::string text = "Windows Registry Editor Version 5.00\r\n\r\n";
    char block[256];
    for (int i = 0; i < keys; ++i) {
        std::snprintf(block, sizeof block,
                      "[HKEY_LOCAL_MACHINE\\Software\\KESTA\\PKI\\Devices\\Token%05d]\r\n"
                      "\"DriverPath\"=\"/usr/lib/kesta/token%05d.so\"\r\n\"Type\"=dword:%08x\r\n"
                      "\"Class\"=hex:01,02,03,04\r\n\r\n",
                      i, i, unsigned(i));
        text += block;
    }
    std::ofstream(hive_path(), std::ios::binary | std::ios::trunc) << text;
}

const char *key_of(int keys)
{
    static std::map<int, std::string> names;
    char name[64];
    std::snprintf(name, sizeof name, "Software\\KESTA\\PKI\\Devices\\Token%05d", keys / 2);
    return names.emplace(keys, name).first->second.c_str();
}

void read_once(benchmark::State &st)
{
    const int keys = int(st.range(0));
    write_hive(keys);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // older than a file-time tick
    const char *key = key_of(keys);
    if (kesta_reg_readdword(KESTA_HKEY_LOCAL_MACHINE, key, "Type", 0) != uint32_t(keys / 2)) {
        st.SkipWithError("wrong value");
        return;
    }
    for (auto _ : st) benchmark::DoNotOptimize(kesta_reg_readdword(KESTA_HKEY_LOCAL_MACHINE, key, "Type", 0));
    st.SetLabel(std::to_string(keys) + " keys");
}

void read_first(benchmark::State &st)
{
    const int keys = int(st.range(0));
    write_hive(keys);
    const char *key = key_of(keys);
    const timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    for (auto _ : st) {
        st.PauseTiming();
        utimensat(AT_FDCWD, hive_path().c_str(), now, 0);  // a changed file: parsed again
        st.ResumeTiming();
        benchmark::DoNotOptimize(kesta_reg_readdword(KESTA_HKEY_LOCAL_MACHINE, key, "Type", 0));
    }
    st.SetLabel(std::to_string(keys) + " keys");
}

BENCHMARK(read_once)->Name("registry_read/after_first")->Arg(100)->Arg(32000);
BENCHMARK(read_first)->Name("registry_read/first")->Arg(100)->Arg(32000)->Unit(benchmark::kMillisecond);

// Keeps the median of each run to print the 32,000 / 100 ratio at the end.
class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs)
            if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median")
                times_[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedCPUTime();
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const double small = times_["registry_read/after_first/100"], large = times_["registry_read/after_first/32000"];
        if (small > 0) std::printf("\none read at 32,000 keys / at 100 keys, after the first: %.2f\n", large / small);
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char **argv)
{
    char folder[] = "/tmp/kesta-bench-registry-XXXXXX";
    if (!mkdtemp(folder)) return 1;
    g_root = folder;
    setenv("KESTA_ROOT", folder, 1);
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    unlink(hive_path().c_str());
    unlink((hive_path() + "~lock").c_str());
    rmdir(folder);
    return 0;
}
