// OS start-up and teardown in this process: folders, threads and paths, a
// second start, bad paths, teardown without a start, one failure injected
// at each step (its text printed, nothing left running), and the instance
// registry.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../tools/cos_smoke_support.h"
#include "cos_file.h"
#include "cos_log.h"
#include "cos_log_capture.h"
#include "cos_platform.h"
#include "cos_sys.h"
#include "cos_test_dir.h"

namespace {

// The step number that FailOneStep answers 1 for; the failure table expects that answer to fail
// Cos_SysInit at exactly that step, while every other step gets 0 and runs normally.
uint32_t g_failStep = 0;
uint32_t FailOneStep(uint32_t uiStep) { return uiStep == g_failStep ? 1 : 0; }

std::string g_refusedThread;
// Fails no step itself: at the MEM step it arms the thread refusal for g_refusedThread, so the
// step that later creates that thread meets the refusal and fails on its own.
uint32_t RefuseThreadHook(uint32_t uiStep) {
    if (uiStep == EN_COS_SYS_STEP_MEM) CosSmokeThreadRefusal::Install(g_refusedThread);
    return 0;
}

// Run-log files cannot be opened.
uint32_t (*g_realOpen)(const char *, uint32_t, COS_FILE *) = nullptr;
// Any name containing "qox_run" gets 1; every other open goes to the function saved in g_realOpen.
uint32_t RefuseRunLogOpen(const char *pucName, uint32_t uiFlag, COS_FILE *phFile) {
    if (pucName != nullptr && strstr(pucName, "qox_run") != nullptr) return 1;
    return g_realOpen(pucName, uiFlag, phFile);
}
uint32_t RefuseLogHook(uint32_t uiStep) {
    // Swapped in at the MEM step, before the LOG step opens its files; the old function is kept in
    // g_realOpen so StartCapturing and TearDown can put it back.
    if (uiStep == EN_COS_SYS_STEP_MEM) g_realOpen = Cos_GetFileFuns().pfunFileOpen.exchange(&RefuseRunLogOpen);
    return 0;
}

uint32_t ModeOf(const std::string &path) {
    struct stat st {};
    // Only the permission bits; 0xFFFFFFFF when stat fails, so a missing folder never matches an
    // expected mode such as 0700.
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0xFFFFFFFF;
}

bool Exists(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// dir_ is a fresh temporary folder per test; work_ and cache_ are only names inside it, not yet
// created, so tests can check what the start makes.
class SysInitTest : public ::testing::Test {
protected:
    void SetUp() override {
        work_ = dir_.Sub("work");
        cache_ = dir_.Sub("cache");
    }
    void TearDown() override {
        // Tears down whatever a test left running first, so the thread check at the end sees the
        // SDK threads stopped, then undoes every injection so the next test starts with the real
        // platform.
        Cos_SysDeInit();
        Cos_SysSetStepHook(nullptr);
        CosSmokeThreadRefusal::Remove();
        // Only RefuseLogHook sets g_realOpen; restoring it a second time here covers a test that
        // failed before StartCapturing undid it.
        if (g_realOpen != nullptr) Cos_GetFileFuns().pfunFileOpen.store(g_realOpen);
        g_realOpen = nullptr;
        EXPECT_TRUE(CosSmokeThreadsGone(CosSmokeSdkThreads()));
    }

    // Starts with the hook and hands back what the start printed.
    std::string StartCapturing(PFUN_COS_SYS_STEP_HOOK hook, uint32_t *ret) {
        Cos_SysSetStepHook(hook);
        // Step failures are printed to standard output, so the whole start runs inside the capture
        // and its text comes back for an exact comparison.
        testing::internal::CaptureStdout();
        *ret = Cos_SysInit(work_.c_str(), cache_.c_str());
        const std::string out = testing::internal::GetCapturedStdout();
        // Injections are removed right after the start, so the checks and the next case run
        // against the real functions.
        Cos_SysSetStepHook(nullptr);
        CosSmokeThreadRefusal::Remove();
        if (g_realOpen != nullptr) Cos_GetFileFuns().pfunFileOpen.store(g_realOpen);
        g_realOpen = nullptr;
        return out;
    }

    // Nothing of a failed start is left: no flag, no paths, no threads.
    void ExpectNothingLeft() {
        // Checked after every failed start or teardown: the log too must be down, not just the
        // flag, paths and threads.
        EXPECT_EQ(Cos_SysIsInit(), 0u);
        EXPECT_EQ(Cos_GetWorkPath(), nullptr);
        EXPECT_EQ(Cos_GetCachePath(), nullptr);
        EXPECT_TRUE(CosSmokeThreadsGone(CosSmokeSdkThreads()));
        EXPECT_EQ(Cos_LogIsInit(), 0u);
    }

    CosTestDir dir_;
    std::string work_;
    std::string cache_;
};

TEST_F(SysInitTest, StartMakesPrivateFoldersThreadsAndTheRunLog) {
    // The trailing slash on the cache path checks that the stored path drops it.
    ASSERT_EQ(Cos_SysInit(work_.c_str(), (cache_ + "/").c_str()), 0u);
    EXPECT_EQ(Cos_SysIsInit(), 1u);
    EXPECT_EQ(ModeOf(work_), 0700u);
    EXPECT_EQ(ModeOf(cache_), 0700u);
    EXPECT_STREQ(Cos_GetWorkPath(), work_.c_str());
    EXPECT_STREQ(Cos_GetCachePath(), cache_.c_str());  // trailing slash removed
    EXPECT_EQ(Cos_GetDeviceAbility(), 1u);
    EXPECT_EQ(Cos_GetDebugPrint(), 0u);
    // Each SDK thread is checked by its own name, so a failure names the missing thread.
    for (const auto &name : CosSmokeSdkThreads()) EXPECT_TRUE(CosSmokeThreadsRunning({name})) << name;

    Cos_SysDeInit();
    EXPECT_EQ(Cos_SysIsInit(), 0u);
    EXPECT_EQ(Cos_GetWorkPath(), nullptr);
    EXPECT_TRUE(CosSmokeThreadsGone(CosSmokeSdkThreads()));
    // The run log lives in the cache folder's log subfolder, so it can still be read after
    // teardown.
    const std::string runLog = CosReadFile(cache_ + "/log/qox_run_0.log");
    EXPECT_NE(runLog.find("Cos init ok"), std::string::npos);
    EXPECT_EQ(runLog.find(" ERR: "), std::string::npos) << runLog;  // a clean start and teardown

    // A start after a teardown works again.
    ASSERT_EQ(Cos_SysInit(work_.c_str(), cache_.c_str()), 0u);
}

TEST_F(SysInitTest, ExistingFoldersKeepTheirMode) {
    // Created beforehand as 0755, the folder keeps that mode; only folders the start makes itself
    // get 0700.
    ASSERT_EQ(mkdir(work_.c_str(), 0755), 0);
    ASSERT_EQ(Cos_SysInit(work_.c_str(), cache_.c_str()), 0u);
    EXPECT_EQ(ModeOf(work_), 0755u);
}

TEST_F(SysInitTest, SecondStartKeepsTheFirstPaths) {
    ASSERT_EQ(Cos_SysInit(work_.c_str(), cache_.c_str()), 0u);
    // Made after the first start, so a log is already running and the capture adds only its
    // callback output.
    CosLogCapture log;
    const std::string other = dir_.Sub("other");
    // A second start still answers 0 but logs "Cos reinited", keeps the first paths and never
    // creates the other folder.
    EXPECT_EQ(Cos_SysInit(other.c_str(), other.c_str()), 0u);
    EXPECT_TRUE(log.Has("Cos reinited"));
    EXPECT_STREQ(Cos_GetWorkPath(), work_.c_str());
    EXPECT_FALSE(Exists(other));
}

TEST_F(SysInitTest, MissingPathsStartNothing) {
    const std::string empty;
    const struct {
        const char *work;
        const char *cache;
    } cases[] = {{work_.c_str(), ""}, {"", cache_.c_str()}, {nullptr, cache_.c_str()}, {work_.c_str(), nullptr}};
    for (const auto &c : cases) {
        // Each empty or null path answers 2 and leaves nothing, and neither folder is created by
        // any case.
        EXPECT_EQ(Cos_SysInit(c.work, c.cache), 2u);
        ExpectNothingLeft();
    }
    EXPECT_FALSE(Exists(work_));
    EXPECT_FALSE(Exists(cache_));
}

TEST_F(SysInitTest, TeardownWithoutStartOrTwiceDoesNothing) {
    // Without a start and a second time after a teardown, Cos_SysDeInit must leave the same
    // nothing behind.
    Cos_SysDeInit();
    ExpectNothingLeft();
    ASSERT_EQ(Cos_SysInit(work_.c_str(), cache_.c_str()), 0u);
    Cos_SysDeInit();
    Cos_SysDeInit();
    ExpectNothingLeft();
}

// One failure at each step: its text, result 1 (3 for the paths), nothing
// left behind, and a clean start afterwards.
TEST_F(SysInitTest, EachStepFailureIsPrintedAndUndone) {
    const struct {
        uint32_t step;
        const char *text;
        uint32_t ret;
    } cases[] = {
        {EN_COS_SYS_STEP_TABLES, "init LoadCos fail!\r\n", 1},
        {EN_COS_SYS_STEP_MEM, "init Mem fail!\r\n", 1},
        {EN_COS_SYS_STEP_PATHS, "", 3},
        {EN_COS_SYS_STEP_LOG, "init log fail!\r\n", 1},
        {EN_COS_SYS_STEP_INET, "init socket fail!\r\n", 1},
        {EN_COS_SYS_STEP_FRMWK, "init Frmwk fail!\r\n", 1},
        {EN_COS_SYS_STEP_INSTANCE, "init Frmwk_instance fail!\r\n", 1},
        {EN_COS_SYS_STEP_TIMER, "init Frmwk_timer fail!\r\n", 1},
        {EN_COS_SYS_STEP_PIDMGR, "init Frmwk_pidmgr fail!\r\n", 1},
        {EN_COS_SYS_STEP_CFGFILE, "init CfgFile fail!\r\n", 1},
        {EN_COS_SYS_STEP_WORKMODE, "init WorkModuleInit fail!\r\n", 1},
    };
    for (const auto &c : cases) {
        // Tags each failure with the step number, since one loop runs all eleven cases; the PATHS
        // step prints nothing and answers 3.
        SCOPED_TRACE(c.step);
        g_failStep = c.step;
        uint32_t ret = 0;
        const std::string out = StartCapturing(&FailOneStep, &ret);
        EXPECT_EQ(ret, c.ret);
        EXPECT_EQ(out, c.text);
        ExpectNothingLeft();
    }
    // A normal start after all the failures shows each one was fully undone.
    ASSERT_EQ(Cos_SysInit(work_.c_str(), cache_.c_str()), 0u);
}

// Real failures of the steps' own work: a thread the platform refuses, run
// logs that cannot be opened.
TEST_F(SysInitTest, RefusedThreadsAndLogFilesFailTheirSteps) {
    const struct {
        const char *thread;
        const char *text;
    } cases[] = {
        {"Cos_InetMgr", "init socket fail!\r\n"},
        {"COS_TIMER", "init Frmwk_timer fail!\r\n"},
        {"COS_PID_MGR", "init Frmwk_pidmgr fail!\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.thread);
        g_refusedThread = c.thread;
        uint32_t ret = 0;
        const std::string out = StartCapturing(&RefuseThreadHook, &ret);
        EXPECT_EQ(ret, 1u);
        // Searched for rather than compared whole, as the refused thread can make other text print
        // too.
        EXPECT_NE(out.find(c.text), std::string::npos) << out;
        ExpectNothingLeft();
    }
    uint32_t ret = 0;
    // The run-log refusal is checked once after the thread cases, with the same nothing-left rule.
    const std::string out = StartCapturing(&RefuseLogHook, &ret);
    EXPECT_EQ(ret, 1u);
    EXPECT_NE(out.find("init log fail!\r\n"), std::string::npos) << out;
    ExpectNothingLeft();
}

std::vector<uint32_t> g_announced;
// Records every id the registered listener is told about, in order.
void Listener(uint32_t uiInstId) { g_announced.push_back(uiInstId); }

TEST_F(SysInitTest, InstanceRegistryAnnouncesIds) {
    // Before a start no id is given out, so 0 means none.
    EXPECT_EQ(Cos_InstanceAlloc(), 0u);  // not started
    ASSERT_EQ(Cos_SysInit(work_.c_str(), cache_.c_str()), 0u);
    g_announced.clear();
    // Ids come in steps of four from 4; registering announces the ids already in use (4 and 8) at
    // once, and later ones (12) as they are made.
    EXPECT_EQ(Cos_InstanceAlloc(), 4u);
    EXPECT_EQ(Cos_InstanceAlloc(), 8u);
    COS_INSTANCE_REG reg = Cos_InstanceHandleReg(&Listener);
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(g_announced, (std::vector<uint32_t>{4, 8}));
    EXPECT_EQ(Cos_InstanceAlloc(), 12u);
    EXPECT_EQ(g_announced, (std::vector<uint32_t>{4, 8, 12}));
    EXPECT_EQ(Cos_InstanceFree(8), 0u);
    // The second free of the same id answers 1, and ids are not reused: after 8 is freed the next
    // one is 16.
    EXPECT_EQ(Cos_InstanceFree(8), 1u);
    EXPECT_EQ(Cos_InstanceHandleUnReg(reg), 0u);
    EXPECT_EQ(Cos_InstanceAlloc(), 16u);
    // After unregistering, 16 is not announced, so the count stays at three.
    EXPECT_EQ(g_announced.size(), 3u);
    CosLogCapture log;
    // A null registration answers 2 and logs the parameter check text.
    EXPECT_EQ(Cos_InstanceHandleUnReg(nullptr), 2u);
    EXPECT_TRUE(log.Has("inparam err ((_VOID *)(phInstReg)) == COS_NULL"));
    // Records left at teardown are freed by it (checked by the leak checker).
    ASSERT_NE(Cos_InstanceHandleReg(&Listener), nullptr);
}

}  // namespace
