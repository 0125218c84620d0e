// Setters of both detection stores and SetMotionInfo (which reads both
// stores, one lock at a time) on four threads, with listeners that read the
// stores back: no lock order inversion, and the final state is whole.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cbcfg_test_util.h"
#include "cbdt_cfg.h"

namespace {

// Key id of the owner, used for every store call in this test.
constexpr uint64_t kOwn = MECF_KEYID_OWNER;
constexpr int kRounds = 40;

// Counted from four threads through the listeners, so it has to be atomic; the test only needs it
// above zero at the end.
std::atomic<int> g_reads{0};
// Listeners read the other store too, as detection's does.
uint32_t ReadSensor(uint64_t key, uint32_t) {
    uint32_t v = 0;
    if (Cbdt_SCfg_GetSensorIsSetFlag(key, &v) == 0) g_reads.fetch_add(1);
    return 0;
}
uint32_t ReadMotion(uint64_t key, uint32_t) {
    uint32_t v = 0;
    if (Cbdt_MCfg_GetMotionSetStatus(key, &v) == 0) g_reads.fetch_add(1);
    return 0;
}

class CbdtCfgMt : public CbcfgFixture {
protected:
    // Both stores start empty on each test, and TearDown destroys them in the same order.
    void SetUp() override {
        CbcfgFixture::SetUp();
        ASSERT_EQ(0u, Cbdt_MCfg_Init());
        ASSERT_EQ(0u, Cbdt_SCfg_Init());
    }
    void TearDown() override {
        Cbdt_MCfg_Destory();
        Cbdt_SCfg_Destory();
        CbcfgFixture::TearDown();
    }
};

TEST_F(CbdtCfgMt, BothStoresChangeTogetherWithoutHoldingBothLocks) {
    // Two cameras make 0 and 1 valid camera indexes for the motion writers below.
    ASSERT_EQ(0u, Mecf_ParamSet_CamCount(2));
    // Cross-registration: each store's listener reads the other store, so every change crosses
    // from one lock to the other.
    ASSERT_EQ(0u, Cbdt_MCfg_ListenChange(&ReadSensor));
    ASSERT_EQ(0u, Cbdt_SCfg_ListenChange(&ReadMotion));
    Cbdt_SCfg_SetSensorCount(kOwn, 2);
    std::vector<std::thread> threads;
    for (uint32_t cam = 0; cam < 2; ++cam) {
        threads.emplace_back([cam] {
            for (int i = 0; i < kRounds; ++i) {
                // The first member alternates 0 and 1 and the third changes each round, so every
                // call is a real change.
                const stru_CBBS_SCHEDULE_INF s = {static_cast<uint64_t>(i % 2), 127, static_cast<uint32_t>(i), 3600, 2};
                Cbdt_MCfg_SetMotionInfo(kOwn, cam, 1, &s);
            }
        });
    }
    threads.emplace_back([] {
        for (int i = 0; i < kRounds; ++i) {
            const stru_CBBS_SCHEDULE_INF s = {1, 127, static_cast<uint32_t>(i), 3600, 0};
            Cbdt_SCfg_SetSensorsInfo(kOwn, 2, static_cast<uint32_t>(i % 2), ("s" + std::to_string(i)).c_str(), 1, &s);
        }
    });
    threads.emplace_back([] {
        for (int i = 0; i < kRounds; ++i) {
            // This thread is the only writer of the duration, so its last value, 30 + 39 = 69,
            // must be the final one however the threads interleave.
            Cbdt_MCfg_SetDuration(kOwn, 30 + static_cast<uint32_t>(i));
            Cbdt_SCfg_SetNoticeFlag(kOwn, static_cast<uint32_t>(i % 2));
        }
    });
    for (std::thread &t : threads) t.join();
    // Zero here would mean no listener ever reached the other store while the writers ran.
    EXPECT_GT(g_reads.load(), 0);
    uint32_t flag = 0, dur = 0;
    EXPECT_EQ(0u, Cbdt_SCfg_GetSensorSetFlag(kOwn, &flag));
    EXPECT_EQ(1u, flag);
    EXPECT_EQ(0u, Cbdt_MCfg_GetDuration(kOwn, &dur));
    EXPECT_EQ(30u + kRounds - 1, dur);
    // The saved file must hold the same final duration as memory, written as the string "69".
    const std::string m = CbcfgDecipher(Db("bus_motion"));
    EXPECT_TRUE(CbcfgJqOk(m, ".max_time == \"" + std::to_string(30 + kRounds - 1) + "\"")) << m;
    EXPECT_TRUE(CbcfgJqOk(CbcfgDecipher(Db("bus_sensor")), ".sensors_setflag == \"1\""));
}

}  // namespace
