// Cost of a log line: Cos_LogPrintf into a run log in a temporary folder,
// beside a baseline doing the same work by hand (snprintf of the same head
// and message, fwrite into a FILE* with a 4 KiB buffer under one mutex, the
// file restarted at 1 MiB), on 1 and 8 threads; and a DBG line, which no
// output takes. Prints lines per second of the logger over the baseline on 8
// threads (medians of the repetitions) against the target; before the run,
// checks once that a logged line reads as expected.
#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>

#include "cos_bench_ratio.h"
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

std::string g_seen;
void Capture(const char *line, uint32_t len) { g_seen.assign(line, len); }

// One line through the logger must read as the baseline writes it.
bool CheckLine() {
    if (Cos_LogAddCbOutPut(EN_COS_LOG_LVL_INFO, nullptr, nullptr, &Capture) != 0) return false;
    Cos_LogPrintf("CheckLine", 7, "bench", EN_COS_LOG_LVL_INFO, kMsg, 7u, 1234567890123ULL, 1400);
    Cos_LogRmvCbOutPut(&Capture);
    const std::string tail = "bench INFO: [CheckLine:7] frame 7 sent to peer 1234567890123, 1400 bytes\n";
    return g_seen.size() > tail.size() && g_seen.compare(g_seen.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

int main(int argc, char **argv) {
    g_dir = (std::filesystem::temp_directory_path() / "cos_log_bench_XXXXXX").string();
    if (mkdtemp(g_dir.data()) == nullptr) return 1;
    Cos_SetCachePath(g_dir.c_str());
    if (Cos_LogInit() != 0) return 1;
    g_base.path = g_dir + "/baseline.log";
    g_base.Open();
    const int ret = CosBenchRatioMain(
        argc, argv, {{"BM_LogPrintf/real_time/threads:8", "BM_Baseline/real_time/threads:8", 1.0}}, &CheckLine);
    Cos_LogDeInit();
    fclose(g_base.fp);
    std::filesystem::remove_all(g_dir);
    return ret;
}
