// Runs the registered benchmarks and, after them, prints the ratio of each
// of our benchmarks to its baseline in the same program, beside the target
// the ratio should meet.
//
// A pair compares either throughput (bytes or items per second, ours over
// baseline, target "at least") or time per iteration (ours over baseline,
// target "at most"). Each side is the median of its repetitions; unless the
// command line says otherwise, every benchmark runs five repetitions. The
// load average is printed before and after the run, since a busy machine
// moves the figures. A check given to the main runs once before the
// benchmarks: a fast wrong answer fails the program. A benchmark that finds
// its own output wrong while it runs (CosBenchMismatch) fails it too.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

enum class CosBenchGoal {
    kThroughputAtLeast,  // ours / baseline per second, higher is better
    kTimeAtMost,         // ours / baseline per iteration, lower is better
};

struct CosBenchPair {
    const char *ours;
    const char *baseline;
    double target;
    CosBenchGoal goal = CosBenchGoal::kThroughputAtLeast;
};

constexpr int kCosBenchRepetitions = 5;

inline std::atomic<int> &CosBenchMismatches() {
    static std::atomic<int> n{0};
    return n;
}

// A wrong output met during a run: the run is reported as an error and the
// program fails.
inline void CosBenchMismatch(benchmark::State &state, const std::string &why) {
    fprintf(stderr, "output mismatch: %s\n", why.c_str());
    CosBenchMismatches().fetch_add(1);
    state.SkipWithError(why.c_str());
}

inline void CosBenchPrintLoad(const char *when) {
    double load[3] = {};
    if (getloadavg(load, 3) == 3) printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

class CosBenchRatioReporter : public benchmark::ConsoleReporter {
public:
    explicit CosBenchRatioReporter(std::vector<CosBenchPair> pairs) : pairs_(std::move(pairs)) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &run : runs) {
            if (run.error_occurred) continue;
            // Single runs, or only the median when the repetitions' own runs
            // are not reported (--benchmark_report_aggregates_only).
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type != Run::RT_Iteration && !median) continue;
            const std::string name = run.run_name.str();
            auto &times = median ? medianTimes_ : times_;
            auto &rates = median ? medianRates_ : rates_;
            if (run.iterations > 0) times[name].push_back(run.GetAdjustedRealTime());
            for (const char *key : {"bytes_per_second", "items_per_second"}) {
                const auto it = run.counters.find(key);
                if (it != run.counters.end()) {
                    rates[name].push_back(it->second.value);
                    break;
                }
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const auto &p : pairs_) {
            const bool time = p.goal == CosBenchGoal::kTimeAtMost;
            auto &runs = time ? times_ : rates_;
            auto &medians = time ? medianTimes_ : medianRates_;
            auto &table = runs.count(p.ours) && runs.count(p.baseline) ? runs : medians;
            const auto a = table.find(p.ours);
            const auto b = table.find(p.baseline);
            if (a == table.end() || b == table.end() || Median(b->second) <= 0) {
                printf("ratio %s / %s: not measured\n", p.ours, p.baseline);
                continue;
            }
            const double ratio = Median(a->second) / Median(b->second);
            const bool met = time ? ratio <= p.target : ratio >= p.target;
            missed_ = missed_ || !met;
            printf("ratio %s / %s (%s, medians) = %.2f (target %s %.2f) %s\n", p.ours, p.baseline,
                   time ? "time" : "throughput", ratio, time ? "<=" : ">=", p.target, met ? "met" : "MISSED");
        }
    }

    bool Missed() const { return missed_; }

    static double Median(std::vector<double> v) {
        if (v.empty()) return 0;
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }

private:
    std::vector<CosBenchPair> pairs_;
    std::map<std::string, std::vector<double>> rates_;
    std::map<std::string, std::vector<double>> times_;
    std::map<std::string, std::vector<double>> medianRates_;  // reported medians, one per name
    std::map<std::string, std::vector<double>> medianTimes_;
    bool missed_ = false;
};

// Five repetitions unless the command line names a count.
inline std::vector<char *> CosBenchArgs(int argc, char **argv) {
    static char reps[] = "--benchmark_repetitions=5";
    std::vector<char *> args(argv, argv + argc);
    bool given = false;
    for (int i = 1; i < argc; ++i) given = given || strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    if (!given) args.push_back(reps);
    args.push_back(nullptr);
    return args;
}

// check: runs once before the benchmarks; false fails the program.
// Returns 0, or 1 when the check or a target failed.
inline int CosBenchRatioMain(int argc, char **argv, std::vector<CosBenchPair> pairs,
                             const std::function<bool()> &check = nullptr) {
    std::vector<char *> args = CosBenchArgs(argc, argv);
    int n = static_cast<int>(args.size()) - 1;
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
    if (check && !check()) {
        fprintf(stderr, "output check failed: the benchmarked code gives a wrong answer\n");
        return 1;
    }
    CosBenchPrintLoad("before");
    CosBenchRatioReporter reporter(std::move(pairs));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    CosBenchPrintLoad("after");
    benchmark::Shutdown();
    if (CosBenchMismatches().load() != 0) {
        fprintf(stderr, "output check failed: %d run(s) gave a wrong answer\n", CosBenchMismatches().load());
        return 1;
    }
    return reporter.Missed() ? 1 : 0;
}
