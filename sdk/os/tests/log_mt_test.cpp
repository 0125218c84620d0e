// The logger under many threads: whole lines, none lost, and a log that is
// started and ended while other threads keep logging.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cos_log.h"
#include "cos_platform.h"
#include "cos_test_dir.h"

namespace {

constexpr int kThreads = 8;
constexpr int kLinesEach = 600;  // all of it fits the first run-log file

std::atomic<int> g_cbLines{0};
void CountLine(const char *line, uint32_t len) {
    if (len > 0 && line[len - 1] == '\n') g_cbLines.fetch_add(1, std::memory_order_relaxed);
}

TEST(LogMt, ConcurrentLinesStayWhole) {
    CosTestDir dir;
    ASSERT_EQ(0u, Cos_SetCachePath(dir.path().c_str()));
    ASSERT_EQ(0u, Cos_LogInit());
    g_cbLines = 0;
    ASSERT_EQ(0u, Cos_LogAddCbOutPut(COS_LOG_MASK_DEFAULT, nullptr, nullptr, &CountLine));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLinesEach; ++i) {
                COS_LOG_INFO("mt", " <t%d i%d %s>", t, i, std::string(50 + (i % 7) * 10, 'a' + t).c_str());
                COS_LOG_DBG("mt", " debug");
                COS_LOG_FILTER("mt", EN_COS_LOG_LVL_ERRFILTER, " filtered");
            }
        });
    for (auto &th : threads) th.join();
    Cos_LogDeInit();
    Cos_SetCachePath(nullptr);

    std::ifstream f(dir.Sub("log/qox_run_0.log"));
    std::map<int, int> next;  // per thread, the next line number expected
    int filtered = 0;
    std::string line;
    while (std::getline(f, line)) {
        if (line.find(" filtered") != std::string::npos) {
            ++filtered;
            continue;
        }
        int t = -1, i = -1;
        const auto open = line.find(" <t");
        ASSERT_NE(std::string::npos, open) << line;
        ASSERT_EQ(2, sscanf(line.c_str() + open, " <t%d i%d", &t, &i)) << line;
        EXPECT_EQ(next[t]++, i);  // in order per thread, none lost
        EXPECT_EQ('>', line.back());
        EXPECT_EQ(std::string::npos, line.find("debug"));
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(kLinesEach, next[t]);
    // The filter's counter belongs to the call site and lives on across
    // repeats of this test: count the passes from where the last run left it.
    static int s_callsBefore = 0;
    const int total = kThreads * kLinesEach;
    const int every = static_cast<int>(COS_LOG_FILTER_EVERY);
    const int passesUpTo = (s_callsBefore + total + every - 1) / every;  // calls 0, 35, 70, ... pass
    EXPECT_EQ(passesUpTo - (s_callsBefore + every - 1) / every, filtered);
    s_callsBefore += total;
    EXPECT_EQ(total + filtered, g_cbLines.load());
}

TEST(LogMt, StartAndEndWhileOthersLog) {
    CosTestDir dir;
    ASSERT_EQ(0u, Cos_SetCachePath(dir.path().c_str()));
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&stop] {
            while (!stop.load()) COS_LOG_WARN("mt", " busy");
        });
    for (int round = 0; round < 50; ++round) {
        EXPECT_EQ(0u, Cos_LogInit());
        Cos_LogAddCbOutPut(COS_LOG_MASK_DEFAULT, nullptr, nullptr, &CountLine);
        std::this_thread::yield();
        Cos_LogRmvCbOutPut(&CountLine);
        EXPECT_EQ(0u, Cos_LogDeInit());
    }
    stop = true;
    for (auto &th : threads) th.join();
    EXPECT_EQ(1u, Cos_LogPrintf("f", 1, "mt", EN_COS_LOG_LVL_ERR, "after"));
    Cos_SetCachePath(nullptr);
}

}  // namespace
