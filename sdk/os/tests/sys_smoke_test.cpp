// The OS start-up smoke program run as its own process: folders, threads,
// the run log, teardown down to the main thread, and a refused timer thread.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "cos_run_tool.h"
#include "cos_test_dir.h"

namespace {

#ifndef COS_SMOKE_PATH
#define COS_SMOKE_PATH "cos_smoke"
#endif

uint32_t ModeOf(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0xFFFFFFFF;
}

TEST(SysSmoke, StartsRunsAndEndsWithTheMainThreadOnly) {
    CosTestDir dir;
    const std::string work = dir.Sub("work"), cache = dir.Sub("cache");
    const auto r = CosRunTool(std::string(COS_SMOKE_PATH) + " " + work + " " + cache);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("init: 0\n"), std::string::npos) << r.out;
    const size_t threads = r.out.find("threads:");
    ASSERT_NE(threads, std::string::npos) << r.out;
    const std::string line = r.out.substr(threads, r.out.find('\n', threads) - threads);
    for (const char *name : {" COS_TIMER", " COS_PID_MGR", " Cos_InetMgr"}) {
        EXPECT_NE(line.find(name), std::string::npos) << line;
    }
    EXPECT_NE(r.out.find("threads after deinit: cos_smoke"), std::string::npos) << r.out;
    EXPECT_EQ(ModeOf(work), 0700u);
    EXPECT_EQ(ModeOf(cache), 0700u);
    std::ifstream log(cache + "/log/qox_run_0.log");
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find("Cos init ok"), std::string::npos);
}

TEST(SysSmoke, RefusedTimerThreadFailsTheStartCleanly) {
    CosTestDir dir;
    const auto r = CosRunTool(std::string(COS_SMOKE_PATH) + " " + dir.Sub("work") + " " + dir.Sub("cache") +
                              " COS_TIMER");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("init Frmwk_timer fail!\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("init: 1\n"), std::string::npos) << r.out;
    const size_t after = r.out.find("threads after failure:");
    ASSERT_NE(after, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(after), "threads after failure: cos_smoke");
}

// A program that exits with the runtime still started ends: what the
// runtime's threads wait on is not destroyed under them. One core, where the
// exit and the waiting thread cannot run side by side, is where it hung.
TEST(SysSmoke, ExitWithoutTeardownEndsOnOneCore) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(0, sched_getaffinity(0, sizeof(set), &set));
    int cpu = 0;
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &set)) ++cpu;
    CosTestDir dir;
    // A hang is killed at the limit (status 137); the limit is for a busy machine.
    const auto r = CosRunTool("timeout -s KILL 120 taskset -c " + std::to_string(cpu) + " " + COS_SMOKE_PATH + " " +
                              dir.Sub("work") + " " + dir.Sub("cache") + " --exit-running");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("threads: cos_smoke"), std::string::npos) << r.out;
}

}  // namespace
