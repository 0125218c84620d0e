// Run control of the business modules: direct-run starts and stops from
// module 0 as the support listener, the start and the stop meet, with a
// failing message allocation leaving the flags as they were.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cbbs_test_util.h"
#include "cos_msg.h"
#include "cos_pid.h"

namespace {

std::vector<std::string> g_runs;

uint32_t OnDRun(stru_COS_MSG *msg, uint64_t *) {
    g_runs.push_back(std::to_string(msg->uiDstPid) + ":" + std::to_string(msg->uiMsgId) + " from " +
                     std::to_string(msg->uiSrcPid));
    return 0;
}

bool g_failAlloc = false;
stru_COS_MSG *FailingAlloc(uint32_t src, uint32_t dst, uint32_t ssub, uint32_t dsub, uint32_t id) {
    return g_failAlloc ? nullptr : Cos_MsgAlloc(src, dst, ssub, dsub, id);
}

class CbbsRun : public CbbsBaseFixture {
protected:
    void SetUp() override {
        CbbsBaseFixture::SetUp();
        ASSERT_EQ(0u, Init());
        for (uint32_t pid : {4u, 6u, 7u, 20u, 26u}) ASSERT_EQ(0u, Cos_PidRegister(pid, "fake", &OnDRun, nullptr));
        g_runs.clear();
        g_failAlloc = false;
    }
    void TearDown() override {
        for (uint32_t pid : {4u, 6u, 7u, 20u, 26u}) Cos_PidUnRegister(pid);
        CbbsBaseFixture::TearDown();
    }
    // Runs "s PID 0|1", "login", "logout" in turn; the direct-runs of the
    // business modules (not the command module's) that they gave.
    std::vector<std::string> Play(const std::string &script) {
        g_runs.clear();
        std::istringstream in(script);
        std::string op;
        while (in >> op) {
            if (op == "s") {
                uint32_t pid = 0;
                int on = 0;
                in >> pid >> on;
                EXPECT_EQ(0u, Cbbs_SupportOnChangeFun(pid, on != 0 ? 1 : 0));
            } else if (op == "login") {
                EXPECT_EQ(0u, Cbbs_Start());
            } else if (op == "logout") {
                EXPECT_EQ(0u, Cbbs_Stop());
            }
        }
        std::vector<std::string> out;
        for (const std::string &r : g_runs) {
            if (r.rfind("6:", 0) != 0) out.push_back(r);
        }
        return out;
    }
};

TEST_F(CbbsRun, BusinessModulesRunExactlyWhileStartedAndSupported) {
    const struct {
        const char *script;
        std::vector<std::string> runs;
    } cases[] = {
        {"s 4 1 login", {"4:1000 from 0"}},                               // supported before: starts at login
        {"login s 7 1 s 7 1", {"7:1000 from 0"}},                         // twice supported: one start
        {"login s 20 1 s 20 0", {"20:1000 from 0", "20:1001 from 0"}},    // unsupported while started: one stop
        {"s 7 0 login s 7 0 logout", {}},                                 // never supported: nothing
        {"s 4 1 s 7 1 s 7 0 login logout", {"4:1000 from 0", "4:1001 from 0"}},  // stops only supported and started
        {"s 20 1 login s 20 0 s 20 1 logout login", {"20:1000 from 0", "20:1001 from 0", "20:1000 from 0",
                                                     "20:1001 from 0", "20:1000 from 0"}},
    };
    for (const auto &c : cases) {
        // Each row on a fresh base.
        Cbbs_Stop();
        Cbbs_SysDestroy();
        ASSERT_EQ(0u, Init());
        for (uint32_t pid : {4u, 6u, 7u, 20u, 26u}) Cos_PidRegister(pid, "fake", &OnDRun, nullptr);
        EXPECT_EQ(c.runs, Play(c.script)) << c.script;
    }
}

TEST_F(CbbsRun, TheCommandModuleRunsWithTheBaseAndASecondStartSendsNothing) {
    EXPECT_EQ(0u, Cbbs_Start());
    EXPECT_EQ(0u, Cbbs_Start());
    EXPECT_EQ(0u, Cbbs_Stop());
    EXPECT_EQ(0u, Cbbs_Stop());
    const std::vector<std::string> want = {"6:1000 from 0", "6:1001 from 0"};
    EXPECT_EQ(want, g_runs);
    const auto log = RunLog();
    EXPECT_GE(CbbsLogFind(log, "Module already Start "), 0);
    EXPECT_GE(CbbsLogFind(log, "Module Not Start "), 0);
    EXPECT_GE(CbbsLogFind(log, "Cbbs direct run  taskid{6] uiMsg[1000]"), 0);
}

TEST_F(CbbsRun, TheViewerSideRunsModule26) {
    Cbbs_SysDestroy();
    ASSERT_EQ(0u, Init(1));
    for (uint32_t pid : {4u, 6u, 7u, 20u, 26u}) Cos_PidRegister(pid, "fake", &OnDRun, nullptr);
    EXPECT_EQ(0u, Cbbs_Start());
    EXPECT_EQ(0u, Cbbs_Stop());
    const std::vector<std::string> want = {"26:1000 from 0", "26:1001 from 0"};
    EXPECT_EQ(want, g_runs);
}

TEST_F(CbbsRun, AFailedMessageAllocationLeavesTheFlagsAsTheyWere) {
    Cbbs_SetMsgAlloc(&FailingAlloc);
    EXPECT_EQ(0u, Cbbs_SupportOnChangeFun(4, 1));
    g_failAlloc = true;
    EXPECT_EQ(0u, Cbbs_Start());
    g_failAlloc = false;
    EXPECT_TRUE(g_runs.empty());
    // 4 was never told: its next report starts it, once.
    EXPECT_EQ(0u, Cbbs_SupportOnChangeFun(4, 1));
    EXPECT_EQ(0u, Cbbs_SupportOnChangeFun(4, 1));
    EXPECT_EQ((std::vector<std::string>{"4:1000 from 0"}), g_runs);
    // A stop that did not go out leaves it running: the logout stops it.
    g_runs.clear();
    g_failAlloc = true;
    EXPECT_EQ(0u, Cbbs_SupportOnChangeFun(4, 0));
    g_failAlloc = false;
    EXPECT_TRUE(g_runs.empty());
    EXPECT_EQ(0u, Cbbs_Stop());
    EXPECT_EQ((std::vector<std::string>{"6:1001 from 0", "4:1001 from 0"}), g_runs);
    EXPECT_GE(CbbsLogFind(RunLog(), "malloc err"), 0);
}

TEST_F(CbbsRun, NotInitialisedTheListenerAnswers1) {
    Cbbs_SysDestroy();
    EXPECT_EQ(1u, Cbbs_SupportOnChangeFun(4, 1));
    EXPECT_EQ(1u, Cbbs_Start());
    EXPECT_EQ(0u, Cbbs_Stop());
}

}  // namespace
