// A console reporter that also keeps, per benchmark name, the time a ratio
// table should use: the median when --benchmark_repetitions is given, the
// single run otherwise. Programs derive from it and print their tables in
// Finalize.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class MedianReporter : public benchmark::ConsoleReporter {
public:
    using ConsoleReporter::ConsoleReporter;

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.error_occurred || (r.run_type != Run::RT_Iteration && !median)) continue;
            if (r.run_type == Run::RT_Iteration && r.repetitions > 1) continue;
            times_[r.run_name.str()] = r.GetAdjustedRealTime();
        }
    }

    // The kept time of a benchmark name ("input/side"), 0 when it did not run.
    double time_of(const std::string &name) const
    {
        auto it = times_.find(name);
        return it == times_.end() ? 0 : it->second;
    }

private:
    std::map<std::string, double> times_;
};
