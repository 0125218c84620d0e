// Start and stop with the store's thread running: peers added and removed
// from a second thread while the loop runs its passes, twenty times over.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cos_log_capture.h"
#include "cos_platform.h"
#include "cos_smoke_support.h"
#include "cos_test_dir.h"
#include "mecf_doubles.h"

namespace {

constexpr int kCycles = 20;

TEST(MecfLifeMt, InitDestroyCyclesWithThreadAndPeers) {
    CosTestDir dir;
    CosLogCapture log;
    Cos_SetWorkPath(dir.path().c_str());
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        ASSERT_EQ(Mecf_Init(cycle % 2, "COMPANY", "APP", nullptr), COS_OK);
        mecf_doubles::Install();
        ASSERT_EQ(mecf_doubles::RegisterModule(4, "B_TIMERECORD", ""), COS_OK);
        std::atomic<bool> stop{false};
        std::thread churn([&] {
            for (uint64_t k = 1; !stop.load(); k = k % 40 + 1) {
                Mecf_AddKeyId(k, EN_MECF_SERVICE_TYPE_VIEWER);
                Mecf_SetOnlineStatus(k, static_cast<uint32_t>(k % 2));
                Mecf_NtySync(k, EN_MECF_CFG_TYPE_DEVINFO, 8, EN_MECF_SYNC_SRC_UI);
                if (k % 3 == 0) Mecf_RmvKeyId(k);
                if (k % 7 == 0) Mecf_ParamSet_Cid(k, "pw");
            }
        });
        // The loop reads dev_regist at every step.
        Mecf_ParamSet_RegistFlag(cycle % 3 == 0 ? 0 : 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        stop.store(true);
        churn.join();
        ASSERT_EQ(Mecf_Destroy(), COS_OK);
        mecf_doubles::Remove();
        mecf_doubles::ResetModules();
        EXPECT_EQ(Mecf_LoopRunning(), 0u);
    }
    EXPECT_TRUE(CosSmokeThreadsGone({"PID_MECF"}));
    Cos_SetWorkPath(nullptr);
}

}  // namespace
