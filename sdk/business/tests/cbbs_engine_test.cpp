// The engine set-up over a table of fake steps: order, guarded and
// unguarded failures, the undo of a failed start in teardown order, the
// device-only step, the second start and the teardown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cbbs_test_util.h"
#include "cos_sys.h"
#include "tras.h"

namespace {

std::vector<std::string> g_calls;
uint32_t g_result[6];
const char *const kNames[] = {"A", "B", "C", "D", "E", "F"};

template <int N>
uint32_t FakeInit(const stru_CBBS_IDENTITY *id) {
    g_calls.push_back(std::string("init ") + kNames[N] + (N == 0 ? std::string(" ") + id->pucCompanyId : ""));
    return g_result[N];
}
template <int N>
uint32_t FakeDown() {
    g_calls.push_back(std::string("down ") + kNames[N]);
    return 0;
}

// A B C D E F: B unguarded, F only on the device side; teardown order
// B, F, C, A, D, E.
constexpr stru_CBBS_ENGINE_STEP kFakeSteps[] = {
    {"A", FakeInit<0>, EN_CBBS_STEP_GUARDED, FakeDown<0>, 3},
    {"B", FakeInit<1>, EN_CBBS_STEP_UNGUARDED, FakeDown<1>, 0},
    {"C", FakeInit<2>, EN_CBBS_STEP_GUARDED, FakeDown<2>, 2},
    {"D", FakeInit<3>, EN_CBBS_STEP_GUARDED, FakeDown<3>, 4},
    {"E", FakeInit<4>, EN_CBBS_STEP_GUARDED, FakeDown<4>, 5},
    {"F", FakeInit<5>, EN_CBBS_STEP_STREAMER, FakeDown<5>, 1},
};

class CbbsEngine : public CbbsBaseFixture {
protected:
    void SetUp() override {
        steps_ = kFakeSteps;
        count_ = sizeof(kFakeSteps) / sizeof(kFakeSteps[0]);
        CbbsBaseFixture::SetUp();
        g_calls.clear();
        for (uint32_t &r : g_result) r = 0;
    }
};

TEST_F(CbbsEngine, AGuardedFailureUndoesTheStepsDoneInTeardownOrderAndALaterStartSucceeds) {
    g_result[1] = 7;  // unguarded: ignored
    g_result[3] = 1;  // guarded: ends the set-up
    EXPECT_EQ(1u, Init());
    const std::vector<std::string> undo = {"init A C", "init B", "init C", "init D", "down B", "down C", "down A"};
    EXPECT_EQ(undo, g_calls);
    // The OS layer went again with the engine; its run log names the step.
    EXPECT_EQ(0u, Cos_SysIsInit());
    const auto log = CbbsRunLog(dir_.Sub("cache"));
    const int step = CbbsLogFind(log, "call fun:(D) err<1>");
    ASSERT_GE(step, 0);
    EXPECT_GT(CbbsLogFind(log, "call fun:(Cbbs_EngineSet) err<1>", step), step);
    EXPECT_EQ(-1, CbbsLogFind(log, "init succeeded"));
    EXPECT_EQ(1u, Cbbs_Start());  // not initialised
    EXPECT_EQ(1u, Cbbs_SysDestroy());

    g_calls.clear();
    g_result[3] = 0;
    EXPECT_EQ(0u, Init());
    const std::vector<std::string> all = {"init A C", "init B", "init C", "init D", "init E", "init F"};
    EXPECT_EQ(all, g_calls);
    // A second start changes nothing.
    g_calls.clear();
    EXPECT_EQ(0u, Init());
    EXPECT_TRUE(g_calls.empty());

    EXPECT_EQ(0u, Cbbs_SysDestroy());
    const std::vector<std::string> down = {"down B", "down F", "down C", "down A", "down D", "down E"};
    EXPECT_EQ(down, g_calls);
    EXPECT_EQ(0u, Cos_SysIsInit());
    const auto end = CbbsRunLog(dir_.Sub("cache"));
    const int entered = CbbsLogFind(end, "sdk destroy entered ");
    ASSERT_GE(entered, 0);
    EXPECT_GT(CbbsLogFind(end, "sdk destroy succeeded", entered), entered);
    EXPECT_GE(CbbsLogFind(end, "sdk already initialised"), 0);
    EXPECT_EQ(1u, Cbbs_SysDestroy());
}

TEST_F(CbbsEngine, TheDeviceOnlyStepIsSkippedOnTheViewerSideButTornDownWhateverTheSide) {
    g_result[5] = 1;  // would fail, but does not run on the viewer side
    EXPECT_EQ(0u, Init(1));
    const std::vector<std::string> all = {"init A C", "init B", "init C", "init D", "init E"};
    EXPECT_EQ(all, g_calls);
    g_calls.clear();
    EXPECT_EQ(0u, Cbbs_SysDestroy());
    EXPECT_EQ(6u, g_calls.size());

    g_calls.clear();
    EXPECT_EQ(1u, Init(0));  // on the device side it runs, guarded
    const std::vector<std::string> undo = {"init A C", "init B", "init C", "init D", "init E", "init F",
                                           "down B", "down C", "down A", "down D", "down E"};
    EXPECT_EQ(undo, g_calls);
}

TEST_F(CbbsEngine, AFailedOsStartRunsNoStep) {
    EXPECT_EQ(1u, Cbbs_SysInit(0, "", "", "C", "K", "A", "S"));
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(CbbsEngine, PreStartSettingsAreTakenWholeOrNotAtAllAndOnlyBeforeTheStart) {
    stru_TRAS_DEPLOY_CFG before{};
    Tras_GetDeployCfg(&before);
    stru_TRAS_DEPLOY_CFG deploy = before;
    deploy.usLookupPort = 4321;
    const std::string longKey(57, 'k');
    stru_CBBS_PRESTART_CFG cfg{};
    cfg.pstDeploy = &deploy;
    cfg.pucCfgFileKey = reinterpret_cast<const unsigned char *>(longKey.c_str());
    cfg.uiCfgFileKeyLen = static_cast<uint32_t>(longKey.size());
    EXPECT_EQ(2u, Cbbs_SetPreStartCfg(&cfg));  // a key too long: nothing taken
    stru_TRAS_DEPLOY_CFG now{};
    Tras_GetDeployCfg(&now);
    EXPECT_EQ(before.usLookupPort, now.usLookupPort);
    const std::string longBody(65, 'b');
    cfg.uiCfgFileKeyLen = 0;
    cfg.pucHttpBodyKey = longBody.c_str();
    EXPECT_EQ(2u, Cbbs_SetPreStartCfg(&cfg));
    EXPECT_EQ(2u, Cbbs_SetPreStartCfg(nullptr));
    cfg.pucHttpBodyKey = "";  // empty: left as it is
    EXPECT_EQ(0u, Cbbs_SetPreStartCfg(&cfg));
    Tras_GetDeployCfg(&now);
    EXPECT_EQ(4321, now.usLookupPort);
    ASSERT_EQ(0u, Init());
    EXPECT_EQ(1u, Cbbs_SetPreStartCfg(&cfg));  // while started
    EXPECT_EQ(0u, Cbbs_SysDestroy());
    Tras_SetDeployCfg(&before);
}

TEST(CbbsEngineTable, TheEngineRunsInItsFixedOrder) {
    uint32_t n = 0;
    const stru_CBBS_ENGINE_STEP *s = Cbbs_EngineSteps(&n);
    std::vector<std::string> names;
    for (uint32_t i = 0; i < n; ++i) names.emplace_back(s[i].pucName);
    const std::vector<std::string> want = {
        "Mefc_Mp4Muxer_Init", "Meau_AUC_Init", "Mefc_Mp4DeMuxer_Init", "Mefc_LCR_Init", "Cbbs_NtfInit",
        "Mecf_Init", "Cbbs_SetAuthInf", "Medt_Init", "Medt_Vraw_Init", "Medt_ShvR_Init",
        "Medt_VideoPlayCache_Init", "Medt_AudioPlayCache_Init", "Merd_Data_Init", "Tras_Httpclient_Init",
        "Tras_Init", "Mecf_Cmd_Init", "Mecf_RegSupportChangeFun", "Mecf_ParamSet_SDKVersion", "Mecs_Init"};
    EXPECT_EQ(want, names);
    // Guarded exactly as the set-up needs: the media caches and the record
    // writer may fail without ending it.
    for (uint32_t i = 0; i < n; ++i) {
        const std::string name = s[i].pucName;
        const bool unguarded = name.rfind("Medt_", 0) == 0 || name == "Merd_Data_Init" || name == "Cbbs_SetAuthInf" ||
                               name == "Mecf_RegSupportChangeFun" || name == "Mecf_ParamSet_SDKVersion";
        EXPECT_EQ(unguarded, s[i].uiGuard == EN_CBBS_STEP_UNGUARDED) << name;
    }
}

}  // namespace
