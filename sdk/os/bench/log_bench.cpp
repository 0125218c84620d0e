// Cost of a log line: Cos_LogPrintf into a run log in a temporary folder,
// beside a baseline doing the same work by hand (snprintf of the same head
// and message, fwrite into a FILE* with a 4 KiB buffer under one mutex, the
// file restarted at 1 MiB), on 1 and 8 threads; and a DBG line, which no
// output takes. Prints lines per second of the logger over the baseline.
#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "cos_log.h"
#include "cos_platform.h"

namespace {

constexpr const char *kMsg = " frame %u sent to peer %llu, %d bytes";
constexpr size_t kBaselineBuf = 4096;
constexpr long kBaselineLimit = 1048576;

std::string g_dir;

struct Baseline {
    std::mutex mu;
    FILE *fp = nullptr;
    char buf[kBaselineBuf];
    long written = 0;
    std::string path;

    void Open() {
        fp = fopen(path.c_str(), "w");
        setvbuf(fp, buf, _IOFBF, sizeof(buf));
        written = 0;
    }
    void Line(uint32_t i) {
        char line[2048];
        time_t now = time(nullptr);
        tm t{};
        localtime_r(&now, &t);
        int n = snprintf(line, sizeof(line), "%02d-%02d %02d:%02d:%02d(%d) %s %s: [%s:%d]", t.tm_mon + 1, t.tm_mday,
                         t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(syscall(SYS_gettid)), "bench", "INFO",
                         __FUNCTION__, __LINE__);
        n += snprintf(line + n, sizeof(line) - n, kMsg, i, 1234567890123ULL, 1400);
        line[n++] = '\n';
        std::lock_guard<std::mutex> lock(mu);
        fwrite(line, 1, n, fp);
        written += n;
        if (written >= kBaselineLimit) {
            fclose(fp);
            Open();
        }
    }
};
Baseline g_base;

void BM_LogPrintf(benchmark::State &state) {
    uint32_t i = 0;
    for (auto _ : state) Cos_LogPrintf(__FUNCTION__, __LINE__, "bench", EN_COS_LOG_LVL_INFO, kMsg, ++i, 1234567890123ULL, 1400);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogPrintf)->Threads(1)->Threads(8)->UseRealTime();

void BM_Baseline(benchmark::State &state) {
    uint32_t i = 0;
    for (auto _ : state) g_base.Line(++i);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Baseline)->Threads(1)->Threads(8)->UseRealTime();

void BM_LogDebugLine(benchmark::State &state) {
    uint32_t i = 0;
    for (auto _ : state) Cos_LogPrintf(__FUNCTION__, __LINE__, "bench", EN_COS_LOG_LVL_DBG, kMsg, ++i, 1234567890123ULL, 1400);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogDebugLine)->Threads(1)->Threads(8)->UseRealTime();

// Keeps lines per second by run name to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end()) rates_[r.benchmark_name()] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios() const {
        for (const char *threads : {"threads:1", "threads:8"}) {
            const std::string suffix = std::string("/real_time/") + threads;
            auto log = rates_.find("BM_LogPrintf" + suffix);
            auto base = rates_.find("BM_Baseline" + suffix);
            if (log == rates_.end() || base == rates_.end() || base->second == 0) continue;
            printf("logger / baseline lines per second (%s): %.2f (target >= 0.75)\n", threads,
                   log->second / base->second);
        }
    }

private:
    std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    g_dir = (std::filesystem::temp_directory_path() / "cos_log_bench_XXXXXX").string();
    if (mkdtemp(g_dir.data()) == nullptr) return 1;
    Cos_SetCachePath(g_dir.c_str());
    if (Cos_LogInit() != 0) return 1;
    g_base.path = g_dir + "/baseline.log";
    g_base.Open();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    Cos_LogDeInit();
    fclose(g_base.fp);
    std::filesystem::remove_all(g_dir);
    benchmark::Shutdown();
    return 0;
}
