// Threads against the base: information records read while another thread
// renames the device, and support changes from the store's side while the
// base starts and stops.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cbbs_test_util.h"
#include "cos_msg.h"
#include "cos_pid.h"
#include "mecf.h"

namespace {

// StoreUp switches the store to run without its own thread before initialising it; StoreDown
// destroys it first and only then clears that switch.
uint32_t StoreUp(const stru_CBBS_IDENTITY *id) {
    Mecf_SetThreadless(true);
    return Mecf_Init(id->uiServiceType, id->pucCompanyId, id->pucAppId, nullptr);
}
uint32_t StoreDown() {
    Mecf_Destroy();
    Mecf_SetThreadless(false);
    return 0;
}
// A single guarded step with StoreDown as its undo; count_ in SetUp must equal this array's
// length.
constexpr stru_CBBS_ENGINE_STEP kStoreSteps[] = {{"Mecf_Init", StoreUp, EN_CBBS_STEP_GUARDED, StoreDown, 0}};

class CbbsRace : public CbbsBaseFixture {
protected:
    void SetUp() override {
        // These must be set before the base SetUp, which hands them to Cbbs_SetEngineSteps.
        steps_ = kStoreSteps;
        count_ = 1;
        CbbsBaseFixture::SetUp();
        ASSERT_EQ(0u, Init());
    }
};

TEST_F(CbbsRace, RecordsReadWhileTheNameChangesHoldWholeNames) {
    const std::string a = "Garden";
    // Being 63 characters, b differs in length from a, so a torn read that mixes the two matches
    // neither.
    const std::string b(63, 'y');
    std::atomic<bool> done{false};
    std::thread setter([&] {
        for (int i = 0; i < 2000; ++i) Cbbs_Device_SetName((i % 2) != 0 ? a.c_str() : b.c_str());
        done = true;
    });
    int reads = 0;
    // reads == 0 keeps reading until at least one record was fetched, even if the setter finished
    // first.
    while (!done || reads == 0) {
        stru_CBBS_NTY_DEVICEINF dev{};
        if (Cbbs_GetDeviceInf(MECF_KEYID_OWNER, &dev) == 0) {
            const std::string name = dev.pucDeviceName;
            EXPECT_TRUE(name.empty() || name == a || name == b) << name;
            ++reads;
        }
    }
    setter.join();
    EXPECT_GT(reads, 0);
}

std::mutex g_mu;
// The message ids each destination pid received, kept under g_mu.
std::map<uint32_t, std::vector<uint32_t>> g_runs;
uint32_t OnDRun(stru_COS_MSG *msg, uint64_t *) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_runs[msg->uiDstPid].push_back(msg->uiMsgId);
    return 0;
}

TEST_F(CbbsRace, StartsAndStopsAlternateWhateverTheThreads) {
    for (uint32_t pid : {4u, 6u, 7u, 20u}) Cos_PidRegister(pid, "fake", &OnDRun, nullptr);
    std::atomic<bool> done{false};
    std::thread store([&] {
        // i % 3 picks 4, 7, 20 in turn, and (i / 3) % 2 flips support every three calls: i = 0..2
        // turn all three on, i = 3..5 off.
        for (int i = 0; i < 3000; ++i) Cbbs_SupportOnChangeFun(i % 3 == 0 ? 4 : i % 3 == 1 ? 7 : 20, (i / 3) % 2);
        done = true;
    });
    while (!done) {
        Cbbs_Start();
        Cbbs_Stop();
    }
    store.join();
    // A last stop, so every started module has been sent its stop before the check.
    Cbbs_Stop();
    for (uint32_t pid : {4u, 6u, 7u, 20u}) Cos_PidUnRegister(pid);
    std::lock_guard<std::mutex> lock(g_mu);
    for (const auto &[pid, ids] : g_runs) {
        for (size_t i = 0; i < ids.size(); ++i) {
            // Each module's ids must alternate 1000, 1001, starting with 1000; an even count means
            // it ended stopped.
            ASSERT_EQ(i % 2 == 0 ? 1000u : 1001u, ids[i]) << "module " << pid << " message " << i;
        }
        EXPECT_EQ(0u, ids.size() % 2) << "module " << pid << " left running";
    }
    // g_runs is global and outlives this test.
    g_runs.clear();
}

}  // namespace
