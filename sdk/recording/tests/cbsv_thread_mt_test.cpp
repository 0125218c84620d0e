// The short-video thread run for real: start and stop through the
// direct-run entry, a second start ignored (one thread by its kernel name),
// and start/stop from two threads at once with the thread writing files.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "cbsv.h"
#include "cbsv_cfg.h"
#include "merd_store_util.h"

namespace {

// Threads of this process whose kernel name is the capture thread's (cut to 15).
int CaptureThreads() {
    // Each entry under /proc/self/task is one thread of this process, and its "comm" file holds
    // the kernel's name for it. The result is -1 when that folder cannot be opened, so WaitThreads
    // then never matches and times out.
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr) return -1;
    for (dirent *e = readdir(d); e != nullptr; e = readdir(d)) {
        // Skips the "." and ".." entries.
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(f, name);
        if (name == "Cbsv[SHORTVIDEO") n++;
    }
    closedir(d);
    return n;
}

// The capture thread starts and ends on its own after the message returns, so the count is polled
// every 10 ms for up to 20 s instead of being read once.
bool WaitThreads(int want) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (CaptureThreads() != want) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The message is zeroed, then run straight through the module's direct-run handler on the calling
// thread, and the handler's result is returned.
uint32_t Post(uint32_t id, uint32_t src = CBSV_PID_BASE) {
    stru_COS_MSG msg{};
    msg.uiSrcPid = src;
    msg.uiDstPid = CBSV_PID;
    msg.uiMsgId = id;
    return Cbsv_OnDRun(&msg, nullptr);
}

}  // namespace

class CbsvThreadTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // The configuration store is brought up before Cbsv_Init, with two cameras and storage
        // mode 2. The short-video settings are written only after the module exists.
        ASSERT_EQ(Cos_SetWorkPath(dir_.Sub("conf").c_str()), 0u);
        ASSERT_EQ(Cos_DirMake(dir_.Sub("conf").c_str(), EN_COS_FILE_PERM_USR), 0u);
        ASSERT_EQ(Cos_DirMake(dir_.Sub("cache").c_str(), EN_COS_FILE_PERM_USR), 0u);
        ASSERT_EQ(Cos_SetCachePath(dir_.Sub("cache").c_str()), 0u);
        ASSERT_EQ(Mecf_Init(0, "COMPANY", "APP", nullptr), 0u);
        ASSERT_EQ(Mecf_ParamSet_CamCount(2), 0u);
        ASSERT_EQ(Mecf_ParamSet_StorageMode(2), 0u);
        ASSERT_EQ(Cbsv_Init(), 0u);
        Cbsv_Cfg_SetCloudFlag(MECF_KEYID_OWNER, 1);
        Cbsv_Cfg_SetShortVideoInfo(MECF_KEYID_OWNER, EN_CBSV_MODE_INTERVAL, 0);
        RunTo(2000);
    }
    void TearDown() override {
        // Teardown runs in the reverse order of SetUp: the module goes first, then the
        // configuration store, then the paths.
        Cbsv_Destroy();
        Mecf_Destroy();
        Cos_SetCachePath(nullptr);
        Cos_SetWorkPath(nullptr);
        EngineTest::TearDown();
    }
    CosLogCapture log_;
};

TEST_F(CbsvThreadTest, ASecondStartLeavesOneThreadAndStopEndsIt) {
    EXPECT_EQ(Post(CBSV_MSG_START), 0u);
    // The second start also answers 0. The wait and the recount that follow show that it still
    // leaves only one thread.
    EXPECT_EQ(Post(CBSV_MSG_START), 0u);
    EXPECT_TRUE(WaitThreads(1));
    EXPECT_EQ(CaptureThreads(), 1);
    EXPECT_EQ(Post(CBSV_MSG_STOP), 0u);
    EXPECT_TRUE(WaitThreads(0));
    EXPECT_EQ(Cbsv_IsRunning(), 0u);
    // Other sources and ids are refused.
    EXPECT_EQ(Post(CBSV_MSG_START, 7), 1u);
    EXPECT_EQ(Post(5), 1u);
    EXPECT_EQ(Cbsv_OnDRun(nullptr, nullptr), 2u);
    EXPECT_EQ(Cbsv_IsRunning(), 0u);
}

TEST_F(CbsvThreadTest, StorageModeOneStartsNothing) {
    // The mode is changed after Init. The start still answers 0 but runs nothing and logs the
    // reason.
    ASSERT_EQ(Mecf_ParamSet_StorageMode(1), 0u);
    EXPECT_EQ(Post(CBSV_MSG_START), 0u);
    EXPECT_EQ(Cbsv_IsRunning(), 0u);
    EXPECT_TRUE(log_.Has("no disk mem"));
}

TEST_F(CbsvThreadTest, StartAndStopFromTwoThreadsWhileWriting) {
    // Each pass starts the thread, leaves it 30 ms to write, then stops it. With two threads, each
    // one's start and stop interleave with the other's.
    auto loop = [] {
        for (int n = 0; n < 4; n++) {
            Post(CBSV_MSG_START);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            Post(CBSV_MSG_STOP);
        }
    };
    std::thread a(loop), b(loop);
    a.join();
    b.join();
    EXPECT_TRUE(WaitThreads(0));
    EXPECT_EQ(Cbsv_IsRunning(), 0u);
}
