// What every benchmark program here shares: runs are named
// "<row>/<column>/<ours|libcrypto>", each is repeated (7 times unless the
// command line says otherwise) and, after the usual console lines, a table
// gives per row and column libcrypto's median time over ours: the
// throughput ratio ours / libcrypto, above 1 when ours is faster. The times
// are CPU times, so that on a shared machine the time the program waited
// for a processor counts on neither side.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace kesta_bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // `after` prints what a program adds below the table (may be empty).
    RatioReporter(OutputOptions options, std::function<void(std::FILE *)> after)
        : ConsoleReporter(options), after_(std::move(after))
    {
    }

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            const bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
            if (r.error_occurred || !(median || single)) continue;
            // Runs timed by the program itself (manual or real time) compare
            // those times; their names lose the suffixes the library adds.
            std::string name = r.run_name.str();
            for (const char *suffix : {"/iterations:", "/manual_time", "/real_time"}) {
                const size_t at = name.find(suffix);
                if (at != std::string::npos) name.erase(at);
            }
            const bool wall = !r.run_name.time_type.empty();
            const size_t side = name.rfind('/');
            const size_t column = side == std::string::npos ? side : name.rfind('/', side - 1);
            if (column == std::string::npos) continue;
            const std::string row_name = name.substr(0, column);
            const std::string column_name = name.substr(column + 1, side - column - 1);
            remember(rows_, row_name);
            remember(columns_, column_name);
            Cell &cell = cells_[row_name][column_name];
            (name.compare(side + 1, std::string::npos, "ours") == 0 ? cell.ours : cell.peer) =
                wall ? r.GetAdjustedRealTime() : r.GetAdjustedCPUTime();
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const char *caps = std::getenv("OPENSSL_ia32cap");
        std::FILE *out = stdout;
        std::fflush(out);
        std::fprintf(out, "\nours / libcrypto, medians (OPENSSL_ia32cap=%s); above 1: ours is faster\n",
                     caps ? caps : "unset");
        size_t width = 10;
        for (const auto &row : rows_) width = std::max(width, row.size());
        std::fprintf(out, "%-*s", int(width), "");
        for (const auto &column : columns_) std::fprintf(out, " %10s", column.c_str());
        std::fprintf(out, "\n");
        for (const auto &row : rows_) {
            std::fprintf(out, "%-*s", int(width), row.c_str());
            for (const auto &column : columns_) {
                const Cell &c = cells_[row][column];
                if (c.ours > 0 && c.peer > 0)
                    std::fprintf(out, " %10.2f", c.peer / c.ours);
                else
                    std::fprintf(out, " %10s", "-");
            }
            std::fprintf(out, "\n");
        }
        if (after_) after_(out);
        std::fflush(out);
    }

private:
    struct Cell {
        double ours = 0, peer = 0;
    };
    static void remember(std::vector<std::string> &list, const std::string &s)
    {
        if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
    }
    std::function<void(std::FILE *)> after_;
    std::vector<std::string> rows_, columns_;
    std::map<std::string, std::map<std::string, Cell>> cells_;
};

// Runs what is registered with the reporter above. Seven repetitions of at
// least 0.05 s each, interleaved at random, and aggregates only, unless the
// command line says otherwise (its flags come later and win). `after` prints below the table.
inline int run_with_ratio_table(int argc, char **argv, std::function<void(std::FILE *)> after = {})
{
    std::vector<char *> args{argv[0]};
    static char repetitions[] = "--benchmark_repetitions=7";
    static char min_time[] = "--benchmark_min_time=0.05";
    static char aggregates[] = "--benchmark_report_aggregates_only=true";
    // Repetitions of all runs in random order, so that a slow spell of a
    // shared machine falls on both sides alike.
    static char interleaving[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.end(), {repetitions, min_time, aggregates, interleaving});
    args.insert(args.end(), argv + 1, argv + argc);
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    // Colour only on a terminal, as the library's own console reporter does.
    RatioReporter reporter(isatty(fileno(stdout)) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                  : benchmark::ConsoleReporter::OO_Tabular,
                           std::move(after));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace kesta_bench
