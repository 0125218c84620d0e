// The application's log bridge, called per frame by capture code: one
// formatted line through Kiv_Streamer::logWithLogLevel beside the same line
// written with a direct Cos_LogPrintf, both into the same running log (its
// rotating run-log files in a temporary folder).
//
// BM_LogBridge / BM_CosLogPrintf: one line per iteration (target: time at
// most 1.3 times the direct call's). The check before measuring makes sure
// both lines reach the log with the same text.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "api_fakes.h"
#include "cos_bench_ratio.h"
#include "cos_log.h"
#include "kiv_streamer.h"

namespace {

Kiv_Streamer *g_streamer = nullptr;

void BM_LogBridge(benchmark::State &state) {
    uint64_t pts = 0;
    int frame = 0;
    for (auto _ : state) {
        g_streamer->logWithLogLevel(1, "encoded frame[%d] size[%d] pts[%llu] key[%d]", frame, 4096 + frame % 512,
                                    static_cast<unsigned long long>(pts), frame % 30 == 0);
        ++frame;
        pts += 33;
    }
}

void BM_CosLogPrintf(benchmark::State &state) {
    uint64_t pts = 0;
    int frame = 0;
    for (auto _ : state) {
        Cos_LogPrintf("-[Kiv_Streamer logWithLogLevel:LogFormat:]", __LINE__, "PID_APP", EN_COS_LOG_LVL_INFO,
                      "encoded frame[%d] size[%d] pts[%llu] key[%d]", frame, 4096 + frame % 512,
                      static_cast<unsigned long long>(pts), frame % 30 == 0);
        ++frame;
        pts += 33;
    }
}

BENCHMARK(BM_LogBridge);
BENCHMARK(BM_CosLogPrintf);

std::string g_lastLine;
void Capture(const char *line, uint32_t len) { g_lastLine.assign(line, len); }

}  // namespace

int main(int argc, char **argv) {
    std::string dir = (std::filesystem::temp_directory_path() / "api_log_bridge_bench_XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) return 1;
    g_streamer = Kiv_Streamer::defaultStreamer();
    g_streamer->initStreamerWithWorkPath((dir + "/work").c_str(), (dir + "/cache").c_str(), "1.0");
    if (g_streamer->setLoginInfoWithCompanyID("id", "key", "app", nullptr) != 0) {
        fprintf(stderr, "SDK start failed\n");
        return 1;
    }
    auto check = [] {
        Cos_LogAddCbOutPut(COS_LOG_MASK_DEFAULT, nullptr, nullptr, &Capture);
        g_streamer->logWithLogLevel(1, "check %d %s", 7, "x");
        std::string bridged = g_lastLine.substr(g_lastLine.find(' ', g_lastLine.find(')')));
        Cos_LogPrintf("-[Kiv_Streamer logWithLogLevel:LogFormat:]", 0, "PID_APP", EN_COS_LOG_LVL_INFO, "check %d %s", 7,
                      "x");
        std::string direct = g_lastLine.substr(g_lastLine.find(' ', g_lastLine.find(')')));
        Cos_LogRmvCbOutPut(&Capture);
        // Same module, level, function and message; only the line number differs.
        auto strip = [](std::string s) { return s.substr(0, s.rfind(':')) + s.substr(s.rfind(']')); };
        return bridged.find("check 7 x") != std::string::npos && strip(bridged) == strip(direct);
    };
    int rc = CosBenchRatioMain(argc, argv,
                               {{"BM_LogBridge", "BM_CosLogPrintf", 1.3, CosBenchGoal::kTimeAtMost}}, check);
    Kiv_Streamer::destroy();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return rc;
}
