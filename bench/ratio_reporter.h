// A console reporter that, after the runs, compares the median real times of
// two benchmarks (each run with repetitions): `print` gets ours, theirs and
// their ratio in the benchmarks' time unit.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter(std::string ours, std::string theirs,
                  std::function<void(double, double, double)> print)
        : ours_(std::move(ours)), theirs_(std::move(theirs)), print_(std::move(print)) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median" &&
                !r.error_occurred)
                medians_[r.run_name.function_name] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        auto ours = medians_.find(ours_), theirs = medians_.find(theirs_);
        if (ours != medians_.end() && theirs != medians_.end() && theirs->second > 0)
            print_(ours->second, theirs->second, ours->second / theirs->second);
    }

private:
    std::string ours_, theirs_;
    std::function<void(double, double, double)> print_;
    std::map<std::string, double> medians_;
};
