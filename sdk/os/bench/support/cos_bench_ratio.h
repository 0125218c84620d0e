// Runs the registered benchmarks and, after them, prints the throughput
// ratio of each of our benchmarks to its baseline in the same program,
// beside the target the ratio should meet. Throughput is bytes per second
// (state.SetBytesProcessed); with repetitions, the median of each side.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

struct CosBenchPair {
    const char *ours;
    const char *baseline;
    double target;  // ours / baseline should be at least this
};

class CosBenchRatioReporter : public benchmark::ConsoleReporter {
public:
    explicit CosBenchRatioReporter(std::vector<CosBenchPair> pairs) : pairs_(std::move(pairs)) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &run : runs) {
            const auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end() && run.run_type == Run::RT_Iteration) {
                rates_[run.benchmark_name()].push_back(it->second.value);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const auto &p : pairs_) {
            const auto a = rates_.find(p.ours);
            const auto b = rates_.find(p.baseline);
            if (a == rates_.end() || b == rates_.end() || Median(b->second) <= 0) continue;
            const double ratio = Median(a->second) / Median(b->second);
            printf("ratio %s / %s = %.2f (target >= %.2f) %s\n", p.ours, p.baseline, ratio, p.target,
                   ratio >= p.target ? "met" : "MISSED");
        }
    }

private:
    static double Median(std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }

    std::vector<CosBenchPair> pairs_;
    std::map<std::string, std::vector<double>> rates_;
};

inline int CosBenchRatioMain(int argc, char **argv, std::vector<CosBenchPair> pairs) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    CosBenchRatioReporter reporter(std::move(pairs));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
