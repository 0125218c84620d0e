// Module messages end to end: four producer threads send messages with three
// values (u32, text, u64) to one registered module; the manager thread runs
// its handler and writes the "has proced" INFO line into the run log in a
// temporary folder, as in production. Baseline in the same program: a
// std::mutex + std::condition_variable + std::deque hand-off of a heap record
// with the same three values to one consumer thread, which formats one
// comparable INFO line with snprintf into a buffered FILE*. Each iteration
// sends kPerProducer messages from each producer and waits until all are
// handled. Reports messages per second, the enqueue-to-handler latency
// (median and 99th percentile) and the throughput ratio (target >= 0.5).
// Every handled message is checked to carry the values it was sent with; a
// wrong one fails the program.
#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cos_log.h"
#include "cos_pid.h"
#include "cos_platform.h"
#include "cos_thread.h"

namespace {

constexpr int kProducers = 4;
constexpr uint32_t kPerProducer = 5000;
constexpr uint32_t kBenchPid = 40;
constexpr uint32_t kSrcPid = 41;
constexpr uint32_t kMsgId = 300;
constexpr const char *kText = "camera 0 stream 1 describe accepted";

uint64_t NowNs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Latencies and the handled count, written by the one consumer thread.
struct Sink {
    std::atomic<uint64_t> handled{0};
    std::vector<uint64_t> latencyNs;
    void Note(uint64_t sentNs) {
        latencyNs.push_back(NowNs() - sentNs);
        handled.fetch_add(1, std::memory_order_release);
    }
    void WaitFor(uint64_t n) const {
        while (handled.load(std::memory_order_acquire) < n) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
};

void Report(benchmark::State &state, Sink &sink, uint64_t total) {
    sink.WaitFor(total);
    state.SetItemsProcessed(static_cast<int64_t>(total));
    std::vector<uint64_t> &v = sink.latencyNs;
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    state.counters["p50_us"] = static_cast<double>(v[v.size() / 2]) / 1000.0;
    state.counters["p99_us"] = static_cast<double>(v[v.size() * 99 / 100]) / 1000.0;
}

// Runs one iteration: each producer sends kPerProducer messages; then waits
// until the consumer has handled them all.
template <class Send>
void RunIteration(Sink &sink, uint64_t &total, Send send) {
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([p, &send] {
            for (uint32_t i = 0; i < kPerProducer; ++i) send(static_cast<uint32_t>(p) * kPerProducer + i);
        });
    }
    for (auto &t : producers) t.join();
    total += uint64_t{kProducers} * kPerProducer;
    sink.WaitFor(total);
}

// ---- Module messages ------------------------------------------------------

Sink g_msgSink;
std::atomic<uint64_t> g_badMsgs{0};

uint32_t BenchHandler(stru_COS_MSG *msg) {
    uint32_t seq = 0;
    const char *text = nullptr;
    uint64_t sentNs = 0;
    Cos_MsgGetUI(msg, 1, &seq);
    Cos_MsgGetStr(msg, 2, &text);
    Cos_MsgGetXXLSize(msg, 3, &sentNs);
    // Each message must arrive with its values: a fast wrong hand-off fails.
    if (text == nullptr || strcmp(text, kText) != 0 || seq >= kProducers * kPerProducer || sentNs == 0)
        g_badMsgs.fetch_add(1, std::memory_order_relaxed);
    g_msgSink.Note(sentNs);
    return 0;
}

void BM_ModuleMessages(benchmark::State &state) {
    g_msgSink.handled = 0;
    g_msgSink.latencyNs.clear();
    g_msgSink.latencyNs.reserve(1 << 22);
    uint64_t total = 0;
    for (auto _ : state) {
        RunIteration(g_msgSink, total, [](uint32_t seq) {
            stru_COS_MSG *msg = Cos_MsgAlloc(kSrcPid, kBenchPid, 0, 0, kMsgId);
            Cos_MsgAddUI(msg, 1, seq);
            Cos_MsgAddStr(msg, 2, kText);
            Cos_MsgAddXXLSize(msg, 3, NowNs());
            Cos_MsgSend(msg);
        });
    }
    Report(state, g_msgSink, total);
}
BENCHMARK(BM_ModuleMessages)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- Baseline -------------------------------------------------------------

struct Rec {
    uint32_t seq;
    char *text;
    uint64_t sentNs;
};

struct Baseline {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Rec *> q;
    bool stop = false;
    FILE *fp = nullptr;
    char buf[4096];
    std::thread consumer;
    Sink sink;

    void Push(Rec *r) {
        {
            std::lock_guard<std::mutex> lock(mu);
            q.push_back(r);
        }
        cv.notify_one();
    }
    void Handle(const Rec *r) {
        char line[2048];
        time_t now = time(nullptr);
        tm t{};
        localtime_r(&now, &t);
        int n = snprintf(line, sizeof(line), "%02d-%02d %02d:%02d:%02d(%d) %s %s: [%s:%d]", t.tm_mon + 1, t.tm_mday,
                         t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(syscall(SYS_gettid)), "PID_BENCH", "INFO",
                         "Handle", __LINE__);
        n += snprintf(line + n, sizeof(line) - n, "msg-proc:0x%x-%d has proced  from %s\n",
                      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(r)), static_cast<int>(kMsgId), "PID_SRC");
        fwrite(line, 1, static_cast<size_t>(n), fp);
        benchmark::DoNotOptimize(r->text);
        sink.Note(r->sentNs);
    }
    void Run() {
        for (;;) {
            Rec *r;
            {
                std::unique_lock<std::mutex> lock(mu);
                cv.wait(lock, [&] { return stop || !q.empty(); });
                if (q.empty()) return;
                r = q.front();
                q.pop_front();
            }
            Handle(r);
            free(r->text);
            delete r;
        }
    }
    void Start(const std::string &path) {
        fp = fopen(path.c_str(), "w");
        setvbuf(fp, buf, _IOFBF, sizeof(buf));
        consumer = std::thread([this] { Run(); });
    }
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mu);
            stop = true;
        }
        cv.notify_one();
        consumer.join();
        fclose(fp);
    }
};
Baseline g_base;

void BM_Baseline(benchmark::State &state) {
    g_base.sink.handled = 0;
    g_base.sink.latencyNs.clear();
    g_base.sink.latencyNs.reserve(1 << 22);
    uint64_t total = 0;
    for (auto _ : state) {
        RunIteration(g_base.sink, total, [](uint32_t seq) {
            g_base.Push(new Rec{seq, strdup(kText), NowNs()});
        });
    }
    Report(state, g_base.sink, total);
}
BENCHMARK(BM_Baseline)->UseRealTime()->Unit(benchmark::kMillisecond);

// Keeps messages per second of every repetition; the ratio uses medians.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end() && r.run_type == Run::RT_Iteration)
                rates_[r.run_name.function_name].push_back(it->second.value);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatio() {
        auto ours = rates_.find("BM_ModuleMessages");
        auto base = rates_.find("BM_Baseline");
        if (ours == rates_.end() || base == rates_.end()) return;
        double b = Median(base->second);
        if (b <= 0) return;
        double ratio = Median(ours->second) / b;
        printf("module messages / baseline messages per second: %.2f (target >= 0.50) %s\n", ratio,
               ratio >= 0.5 ? "met" : "MISSED");
    }

private:
    static double Median(std::vector<double> &v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
    std::map<std::string, std::vector<double>> rates_;
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::string dir = (std::filesystem::temp_directory_path() / "cos_msg_bench_XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) return 1;
    Cos_SetCachePath(dir.c_str());
    if (Cos_LogInit() != 0) return 1;
    WorkModuleInit();
    if (Cos_PidMgrStart() != 0) return 1;
    Cos_PidRegister(kSrcPid, "PID_SRC", nullptr, nullptr);
    Cos_PidRegister(kBenchPid, "PID_BENCH", nullptr, &BenchHandler);
    g_base.Start(dir + "/baseline.log");

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio();

    g_base.Stop();
    Cos_PidMgrStop();
    Cos_PidUnRegister(kBenchPid);
    Cos_PidUnRegister(kSrcPid);
    Cos_LogDeInit();
    std::filesystem::remove_all(dir);
    benchmark::Shutdown();
    if (g_badMsgs.load() != 0) {
        fprintf(stderr, "output check failed: %llu messages arrived with wrong values\n",
                static_cast<unsigned long long>(g_badMsgs.load()));
        return 1;
    }
    return 0;
}
