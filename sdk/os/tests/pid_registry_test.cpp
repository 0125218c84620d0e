// Module registry and direct run: slot life, names, setters' results, and
// the direct-run handler called in the sender's thread.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "cos_log_capture.h"
#include "cos_pid.h"
#include "cos_slot.h"
#include "cos_thread.h"

namespace {

// The one id most tests use; TearDown unregisters it after each test.
constexpr uint32_t kPid = 20;

class PidRegistry : public ::testing::Test {
protected:
    void TearDown() override { Cos_PidUnRegister(kPid); }
};

// Trivial handlers whose addresses the getters must hand back.
uint32_t NoMsg(stru_COS_MSG *) { return 0; }
uint32_t NoSend(stru_COS_MSG *) { return 0; }

TEST_F(PidRegistry, NamesOfFreeRegisteredAndBadIds) {
    // 64 is out of range and gives nullptr. A free slot in range gives "PID_NULL".
    EXPECT_EQ(nullptr, Cos_PidGetName(64));
    EXPECT_STREQ("PID_NULL", Cos_PidGetName(kPid));
    ASSERT_EQ(0u, Cos_PidRegister(kPid, "PID_CBSV", nullptr, &NoMsg));
    EXPECT_STREQ("PID_CBSV", Cos_PidGetName(kPid));
    char buf[COS_PID_NAME_BUF];
    EXPECT_STREQ("PID_CBSV", Cos_PidCopyName(kPid, buf));
    EXPECT_STREQ("PID_NULL", Cos_PidCopyName(64, buf));  // never NULL for a log line
    Cos_PidUnRegister(kPid);
    EXPECT_STREQ("PID_NULL", Cos_PidGetName(kPid));
    // Unregistering also clears the message handler.
    EXPECT_EQ(nullptr, Cos_PidGetMsgFun(kPid));
}

TEST_F(PidRegistry, RegisterRefusals) {
    CosLogCapture log;
    // An out-of-range id and a null name both give 2.
    EXPECT_EQ(2u, Cos_PidRegister(64, "x", nullptr, nullptr));
    EXPECT_EQ(2u, Cos_PidRegister(kPid, nullptr, nullptr, nullptr));
    EXPECT_TRUE(log.Has("inparam err ((_VOID *)(pucName)) == COS_NULL"));
    ASSERT_EQ(0u, Cos_PidRegister(kPid, "first", nullptr, &NoMsg));
    // A second registration of a taken id gives 1 and leaves the first name and handler in place.
    EXPECT_EQ(1u, Cos_PidRegister(kPid, "second", nullptr, nullptr));
    EXPECT_TRUE(log.Has("already registered"));
    EXPECT_STREQ("first", Cos_PidGetName(kPid));
    EXPECT_EQ(&NoMsg, Cos_PidGetMsgFun(kPid));
}

TEST_F(PidRegistry, SlotMutexFailureLeavesTheSlotFree) {
    // Another id whose mutex has never been made: a mutex lives from its
    // first registration on, so each repeat of the test takes the next id.
    static uint32_t s_fresh = COS_PID_MAX - 1;
    // s_fresh is static, so under repeated runs each repeat takes the next lower id. It stops
    // before kPid + 1, which SlowDirectRunLoggedAbove100Ms uses.
    if (s_fresh <= kPid + 1) GTEST_SKIP() << "no fresh id left for another repeat";
    const uint32_t kFresh = s_fresh--;
    {
        // The mutex create stub fails with 1. The registration must then fail and leave the slot
        // unregistered.
        CosSlot fail(Cos_GetMutexFuns().pfunMutexCreate, +[](stru_COS_MUTEX *) -> uint32_t { return 1; });
        EXPECT_EQ(1u, Cos_PidRegister(kFresh, "nomutex", nullptr, nullptr));
    }
    EXPECT_STREQ("PID_NULL", Cos_PidGetName(kFresh));
    // The same id registers normally once mutex creation works again.
    EXPECT_EQ(0u, Cos_PidRegister(kFresh, "mutex", nullptr, nullptr));
    Cos_PidUnRegister(kFresh);
}

TEST_F(PidRegistry, SettersAndGetters) {
    // 70 is out of range and gives 2. A free slot in range gives 4 from every setter.
    EXPECT_EQ(2u, Cos_PidSetSendFun(70, &NoSend));
    EXPECT_EQ(4u, Cos_PidSetSendFun(kPid, &NoSend));
    EXPECT_EQ(4u, Cos_PidSetFilterFun(kPid, &NoSend));
    EXPECT_EQ(4u, Cos_PidSetCusFreeFun(kPid, nullptr));
    ASSERT_EQ(0u, Cos_PidRegister(kPid, "m", nullptr, &NoMsg));
    EXPECT_EQ(0u, Cos_PidSetSendFun(kPid, &NoSend));
    EXPECT_EQ(0u, Cos_PidSetFilterFun(kPid, &NoSend));
    EXPECT_EQ(&NoSend, Cos_PidGetSendFun(kPid));
    EXPECT_EQ(&NoSend, Cos_PidGetFilterFun(kPid));
    EXPECT_EQ(nullptr, Cos_PidGetSendFun(70));
    EXPECT_EQ(nullptr, Cos_PidGetDRunFun(kPid));
    EXPECT_EQ(0u, Cos_PidLock(kPid));
    EXPECT_EQ(0u, Cos_PidUnLock(kPid));
    // Unregistration clears everything; a new registration starts clean.
    Cos_PidUnRegister(kPid);
    EXPECT_EQ(nullptr, Cos_PidGetSendFun(kPid));
    // Locking an unregistered id fails with 1.
    EXPECT_EQ(1u, Cos_PidLock(kPid));
    ASSERT_EQ(0u, Cos_PidRegister(kPid, "m", nullptr, nullptr));
    EXPECT_EQ(nullptr, Cos_PidGetSendFun(kPid));
    EXPECT_EQ(nullptr, Cos_PidGetFilterFun(kPid));
    EXPECT_EQ(nullptr, Cos_PidGetMsgFun(kPid));
}

// ---- Direct run -----------------------------------------------------------

std::atomic<uint32_t> g_tick{1000};
// g_tick starts at 1000. DRunHandler moves it by g_drunAdvance, so the measured run time is
// exactly that amount.
uint32_t FakeTick() { return g_tick.load(); }
uint32_t g_drunAdvance = 0;
pthread_t g_drunThread;

uint32_t DRunHandler(stru_COS_MSG *msg, uint64_t *out) {
    g_drunThread = pthread_self();
    g_tick += g_drunAdvance;
    uint32_t v = 0;
    Cos_MsgGetUI(msg, 1, &v);
    // 2^32 + v sets a bit above 32, so the test sees all 64 bits pass through. For v = 5 the
    // result is 0x100000005.
    if (out != nullptr) *out = 0x100000000ull + v;
    // 7 shows that Cos_MsgDRun returns the handler's own result.
    return 7;
}

TEST_F(PidRegistry, DirectRunCallsTheHandlerInTheCallersThread) {
    ASSERT_EQ(0u, Cos_PidRegister(kPid, "drun", &DRunHandler, nullptr));
    CosSlot tick(Cos_GetTimeFuns().pfunTickCount, &FakeTick);
    g_drunAdvance = 0;
    stru_COS_MSG *msg = Cos_MsgAlloc(0, kPid, 0, 0, 1000);
    Cos_MsgAddUI(msg, 1, 5);
    uint64_t out = 0;
    EXPECT_EQ(7u, Cos_MsgDRun(msg, &out));
    EXPECT_EQ(0x100000005ull, out);
    // The handler ran on the test's own thread, not on a manager thread.
    EXPECT_TRUE(pthread_equal(pthread_self(), g_drunThread));
    // A NULL out slot is passed through untouched.
    EXPECT_EQ(7u, Cos_MsgDRun(Cos_MsgAlloc(0, kPid, 0, 0, 1001), nullptr));
}

TEST_F(PidRegistry, DirectRunWithoutHandlerGives2AndFrees) {
    ASSERT_EQ(0u, Cos_PidRegister(kPid, "nodrun", nullptr, &NoMsg));
    stru_COS_MSG *msg = Cos_MsgAlloc(0, kPid, 0, 0, 1000);
    Cos_MsgAddStr(msg, 1, "freed with the message");  // LeakSanitizer watches it
    // No direct-run handler gives 2, and the message is freed.
    EXPECT_EQ(2u, Cos_MsgDRun(msg, nullptr));
    EXPECT_EQ(2u, Cos_MsgDRun(Cos_MsgAlloc(0, 64, 0, 0, 1), nullptr));  // bad id: no handler either
}

TEST_F(PidRegistry, SlowDirectRunLoggedAbove100Ms) {
    ASSERT_EQ(0u, Cos_PidRegister(kPid, "PID_SLOW", &DRunHandler, nullptr));
    ASSERT_EQ(0u, Cos_PidRegister(kPid + 1, "PID_SRC", nullptr, nullptr));
    CosSlot tick(Cos_GetTimeFuns().pfunTickCount, &FakeTick);
    CosLogCapture log;
    // 100 ticks logs nothing; 101 logs one WARN line.
    g_drunAdvance = 100;
    // The expected log line echoes the 4 and 6 passed here, next to the source name.
    Cos_MsgDRun(Cos_MsgAlloc(kPid + 1, kPid, 4, 6, 1001), nullptr);
    EXPECT_EQ(0u, log.Count("msg-Drun"));
    g_drunAdvance = 101;
    stru_COS_MSG *msg = Cos_MsgAlloc(kPid + 1, kPid, 4, 6, 1001);
    // The address is printed in decimal to match the log line.
    std::string addr = std::to_string(reinterpret_cast<intptr_t>(msg));
    Cos_MsgDRun(msg, nullptr);
    EXPECT_EQ(1u, log.Count("PID_SLOW WARN: [Cos_PidMgrDRunMsg:"));
    EXPECT_EQ(1u, log.Count("(6) msg-Drun:" + addr + "-1001 used 101 ms from PID_SRC(4)"));
    // TearDown only unregisters kPid, so the source id is released here.
    Cos_PidUnRegister(kPid + 1);
}

}  // namespace
