// The media module torn down while its player thread runs pass after pass
// (its pauses skipped): each pass steps the cloud download's event lists
// under their mutex, so the thread must be gone before that mutex is. The
// thread sanitizer reports a destroy that races a pass. Rounds come from
// CBMD_TEARDOWN_ROUNDS (default 20).
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "cbmd.h"
#include "cos_platform.h"
#include "cos_slot.h"
#include "cos_sys.h"
#include "cos_test_dir.h"
#include "medt.h"
#include "tras.h"
#include "tras_base.h"
#include "tras_test_store.h"

namespace {

class OsEnv : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(0u, Cos_SysInit(dir_.Sub("work").c_str(), dir_.Sub("cache").c_str())); }
    void TearDown() override {
        TrasTestStore_Stop();
        Cos_SysDeInit();
    }

private:
    CosTestDir dir_;
};
[[maybe_unused]] ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new OsEnv);

int Rounds() {
    const char *v = std::getenv("CBMD_TEARDOWN_ROUNDS");
    return v != nullptr ? std::max(1, std::atoi(v)) : 20;
}

// The player thread's pauses: counted and skipped (a yield instead), so
// its passes follow each other at once; every other thread sleeps as usual.
std::atomic<uint32_t> g_passes{0};
std::atomic<uint32_t (*)(uint32_t)> g_realSleep{nullptr};
uint32_t PlayerNoPause(uint32_t ms) {
    char name[16] = {};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    if (std::strcmp(name, "Cbmd_Player_Tas") != 0) return g_realSleep.load()(ms);
    g_passes++;
    std::this_thread::yield();
    return 0;
}

bool WaitPasses(uint32_t from, uint32_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (g_passes.load() - from < n) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(CbmdTeardown, DestroyWhileThePlayerThreadStepsTheEventLists) {
    ASSERT_EQ(0u, Medt_Init());
    TrasTestStore_Reset();
    stru_TRAS_DEPLOY_CFG cfg;
    Tras_DefaultDeployCfg(&cfg);
    cfg.ucUpnpEnable = 0;
    cfg.usLanListenPort = 0;  // any port: the host's search port stays free
    Tras_SetDeployCfg(&cfg);
    ASSERT_EQ(0u, Tras_Init(EN_TRAS_BASE_STREAMER));
    g_realSleep = Cos_GetThreadFuns().pfunSleep.load();
    {
        CosSlot sleep(Cos_GetThreadFuns().pfunSleep, &PlayerNoPause);
        for (int r = 0; r < Rounds(); ++r) {
            SCOPED_TRACE(r);
            const uint32_t from = g_passes.load();
            ASSERT_EQ(0u, Cbmd_Init());
            // Destroyed mid-stride: a few passes in, the next one running.
            ASSERT_TRUE(WaitPasses(from, 3 + static_cast<uint32_t>(r % 5)));
            ASSERT_EQ(0u, Cbmd_Destroy());
            // No pass after the destroy: the thread is gone.
            const uint32_t after = g_passes.load();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            EXPECT_EQ(after, g_passes.load());
        }
    }
    Tras_Destroy();
    TrasTestStore_Stop();
    Medt_Destroy();
}

}  // namespace
