// Queue timer driven directly: the test owns the tick and calls the check;
// expiries reach module 15 through a send hook that records them in the
// checking thread, so every case is deterministic.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <vector>

#include "cos_log_capture.h"
#include "cos_pid.h"
#include "cos_qtimer.h"
#include "cos_slot.h"

namespace {

constexpr uint32_t kOwner = 15;
constexpr uint32_t kWrap = 4294967200u;  // the last multiple of 100 below 2^32

std::atomic<uint32_t> g_tick{0};
uint32_t FakeTick() { return g_tick.load(); }

struct Expiry {
    uint32_t src, dst, msgId, tick;
};
std::vector<Expiry> g_expiries;
std::function<void(uint32_t msgId)> g_onExpiry;  // runs while the check has its mutex released

uint32_t RecordExpiry(stru_COS_MSG *msg) {
    g_expiries.push_back({msg->uiSrcPid, msg->uiDstPid, msg->uiMsgId, g_tick.load()});
    uint32_t id = msg->uiMsgId;
    Cos_MsgFree(msg);  // a send hook that returns 0 owns the message
    if (g_onExpiry) g_onExpiry(id);
    return 0;
}

class QTimer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0u, Cos_PidRegister(kOwner, "cbau_manage", nullptr, nullptr));
        ASSERT_EQ(0u, Cos_PidSetSendFun(kOwner, &RecordExpiry));
        ASSERT_EQ(0u, Cos_QTimerCreate(&qt_, 10));
        g_expiries.clear();
        g_onExpiry = nullptr;
        g_tick = 10000;
    }
    void TearDown() override {
        Cos_QTimerDelete(&qt_);
        Cos_PidUnRegister(kOwner);
        g_onExpiry = nullptr;
    }
    // Sets the tick and runs one check; returns the number of new expiries.
    size_t CheckAt(uint32_t tick) {
        size_t before = g_expiries.size();
        g_tick = tick;
        EXPECT_EQ(0u, Cos_QTimerCheck(&qt_));
        return g_expiries.size() - before;
    }
    std::vector<uint32_t> ActiveDues() {
        std::vector<uint32_t> dues;
        for (stru_COS_LIST_NODE *n = qt_.stActiveList.pstHead; n; n = n->pstNext)
            dues.push_back(static_cast<stru_COS_QTIMER_NODE *>(n->pvData)->uiDueTick);
        return dues;
    }
    uint32_t State(COS_TIMER t) {
        uint32_t s = 99;
        EXPECT_EQ(0u, Cos_QTimerTmrGetState(&qt_, t, &s));
        return s;
    }
    CosSlot<uint32_t (*)()> tick_{Cos_GetTimeFuns().pfunTickCount, &FakeTick};
    stru_COS_QTIMER qt_{};
};

TEST_F(QTimer, TickRounding) {
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 0},     {1, 100},   {99, 100},  {100, 100},
                                                   {199, 100}, {250, 200}, {12345, 12300}};
    for (auto [tick, want] : cases) EXPECT_EQ(want, Cos_QTimerRoundTick(tick)) << tick;
}

// Length rounding: the timer fires at the rounded length after its start
// step, not a step earlier.
TEST_F(QTimer, LengthRoundingTable) {
    const std::pair<uint32_t, uint32_t> cases[] = {{50, 100}, {99, 100}, {100, 100}, {250, 200}, {1050, 1000}};
    for (auto [len, want] : cases) {
        SCOPED_TRACE(len);
        g_tick = 10000;
        COS_TIMER t = Cos_QTimerTmrCreate(&qt_, kOwner, 0);
        ASSERT_NE(nullptr, t);
        ASSERT_EQ(0u, Cos_QTimerTmrStart(&qt_, t, 7, len));
        EXPECT_EQ(want, t->uiLen);
        EXPECT_EQ(0u, CheckAt(10000 + want - 1));
        EXPECT_EQ(1u, CheckAt(10000 + want));
        EXPECT_EQ(uint32_t{EN_COS_TIMER_STATE_IDLE}, State(t));
        EXPECT_EQ(0u, Cos_QTimerTmrDelete(&qt_, t));
    }
    COS_TIMER t = Cos_QTimerTmrCreate(&qt_, kOwner, 0);
    EXPECT_EQ(1u, Cos_QTimerTmrStart(&qt_, t, 7, 0));
    EXPECT_EQ(uint32_t{EN_COS_TIMER_STATE_IDLE}, State(t));
}

TEST_F(QTimer, SameStepSameLengthShareOneNode) {
    COS_TIMER a = Cos_QTimerTmrCreate(&qt_, kOwner, 0);
    COS_TIMER b = Cos_QTimerTmrCreate(&qt_, kOwner, 0);
    g_tick = 10010;
    ASSERT_EQ(0u, Cos_QTimerTmrStart(&qt_, a, 1, 500));
    g_tick = 10090;
    ASSERT_EQ(0u, Cos_QTimerTmrStart(&qt_, b, 2, 500));
    EXPECT_EQ(a->pstTNode, b->pstTNode);
    EXPECT_EQ(std::vector<uint32_t>{10500}, ActiveDues());
    EXPECT_EQ(2u, Cos_QTimerGetRunNum(&qt_));
    ASSERT_EQ(0u, Cos_QTimerTmrStop(&qt_, a));
    EXPECT_EQ(std::vector<uint32_t>{10500}, ActiveDues());
    EXPECT_EQ(1u, CheckAt(10500));
    EXPECT_EQ(2u, g_expiries.back().msgId);
    EXPECT_TRUE(ActiveDues().empty());
    EXPECT_EQ(qt_.uiNodeNum, qt_.stFreeNodeList.uiCount);
}

TEST_F(QTimer, StartingARunningTimerKeepsItsSchedule) {
    COS_TIMER t = Cos_QTimerTmrCreate(&qt_, kOwner, 0);
    ASSERT_EQ(0u, Cos_QTimerTmrStart(&qt_, t, 1, 300));
    CosLogCapture log;
    g_tick = 10200;
    EXPECT_EQ(1u, Cos_QTimerTmrStart(&qt_, t, 2, 1000));
    EXPECT_TRUE(log.Has("timer no idle"));
    EXPECT_EQ(1u, CheckAt(10300));
    EXPECT_EQ(1u, g_expiries.back().msgId);
}

TEST_F(QTimer, DeletedRunningTimerSendsNothing) {
    COS_TIMER t = Cos_QTimerTmrCreate(&qt_, kOwner, 1);
    ASSERT_EQ(0u, Cos_QTimerTmrStart(&qt_, t, 1, 300));
    EXPECT_EQ(1u, Cos_QTimerGetUsedNum(&qt_));
    EXPECT_EQ(0u, Cos_QTimerTmrDelete(&qt_, t));
    EXPECT_EQ(0u, Cos_QTimerGetUsedNum(&qt_));
    EXPECT_EQ(0u, Cos_QTimerGetRunNum(&qt_));
    EXPECT_EQ(0u, CheckAt(20000));
    EXPECT_EQ(1u, Cos_QTimerTmrDelete(&qt_, t));  // already free
    EXPECT_EQ(10u, qt_.stFreeTmrList.uiCount);
}

TEST_F(QTimer, CreateLimits) {
    CosLogCapture log;
    stru_COS_QTIMER big{};
    EXPECT_EQ(1u, Cos_QTimerCreate(&big, 1001));
    EXPECT_TRUE(log.Has("QTimerCreate exceed max num"));
    ASSERT_EQ(0u, Cos_QTimerCreate(&big, 1000));
    Cos_QTimerDelete(&big);
    for (int i = 0; i < 10; ++i) ASSERT_NE(nullptr, Cos_QTimerTmrCreate(&qt_, kOwner, 0));
    EXPECT_EQ(nullptr, Cos_QTimerTmrCreate(&qt_, kOwner, 0));
    // A handle that is not one of this queue timer's records is refused.
    stru_COS_QTIMER_TMR stray{};
    stray.pstSelf = &stray;
    EXPECT_EQ(2u, Cos_QTimerTmrStop(&qt_, &stray));
}

// Due ticks on both sides of the 32-bit wrap stay in order; nothing fires at
// the wrap itself.
TEST_F(QTimer, ScheduleKeptAcrossTheWrap) {
    g_tick = kWrap - 400;
    COS_TIMER a = Cos_QTimerTmrCreate(&qt_, kOwner, 0);
    COS_TIMER b = Cos_QTimerTmrCreate(&qt_, kOwner, 0);
    COS_TIMER c = Cos_QTimerTmrCreate(&qt_, kOwner, 0);
    ASSERT_EQ(0u, Cos_QTimerTmrStart(&qt_, a, 1, 1000));  // due 504 after the wrap
    ASSERT_EQ(0u, Cos_QTimerTmrStart(&qt_, b, 2, 300));   // due kWrap - 100
    ASSERT_EQ(0u, Cos_QTimerTmrStart(&qt_, c, 3, 200));   // due kWrap - 200
    EXPECT_EQ((std::vector<uint32_t>{kWrap - 200, kWrap - 100, 504}), ActiveDues());
    EXPECT_EQ(1u, CheckAt(kWrap - 150));
    EXPECT_EQ(1u, CheckAt(kWrap - 100));
    EXPECT_EQ(0u, CheckAt(kWrap));
    EXPECT_EQ(0u, CheckAt(4));    // wrapped: rounds to 100
    EXPECT_EQ(0u, CheckAt(504));  // rounds to 500, still before 504
    EXPECT_EQ(1u, CheckAt(600));
    EXPECT_EQ((std::vector<uint32_t>{3, 2, 1}),
              (std::vector<uint32_t>{g_expiries[0].msgId, g_expiries[1].msgId, g_expiries[2].msgId}));
}

// A repeating 1000 ms timer owned by module 15, driven in 50 ms checks across
// the wrap: one message from module 2 per period; deleted, it stops at once.
TEST_F(QTimer, RepeatingTimerTenPeriodsAcrossTheWrap) {
    g_tick = kWrap - 4000;
    COS_TIMER t = Cos_QTimerTmrCreate(&qt_, kOwner, 1);
    ASSERT_EQ(0u, Cos_QTimerTmrStart(&qt_, t, 1000, 1000));
    uint32_t tick = kWrap - 4000;
    for (int step = 0; step < 230 && g_expiries.size() < 10; ++step) CheckAt(tick += 50);
    ASSERT_EQ(10u, g_expiries.size());
    uint32_t prev = kWrap - 4000;
    for (const Expiry &e : g_expiries) {
        EXPECT_EQ(2u, e.src);
        EXPECT_EQ(kOwner, e.dst);
        EXPECT_EQ(1000u, e.msgId);
        uint32_t gap = e.tick - prev;  // unsigned difference: right across the wrap
        // 1000 ms; the period that spans the wrap may run one step long,
        // since 2^32 is not a multiple of the 100 ms step.
        EXPECT_GE(gap, 1000u);
        EXPECT_LE(gap, 1100u);
        prev = e.tick;
    }
    EXPECT_LT(g_expiries.front().tick, kWrap);
    EXPECT_LT(g_expiries.back().tick, 10000u);  // past the wrap
    EXPECT_EQ(0u, Cos_QTimerTmrDelete(&qt_, t));
    for (int step = 0; step < 60; ++step) EXPECT_EQ(0u, CheckAt(tick += 50));
}

// What a module does while its timer's expiry is being sent decides what
// the check does afterwards: nothing is re-armed behind its back.
struct RaceCase {
    const char *name;
    uint32_t repeat;
    int action;  // 0 none, 1 stop, 2 delete, 3 restart with 500 ms
    uint32_t wantState, wantRun, wantUsed;
    uint32_t wantNextDue;  // 0: none
};

TEST_F(QTimer, ChangesDuringTheExpiryAreKept) {
    const RaceCase cases[] = {
        {"repeating, untouched", 1, 0, EN_COS_TIMER_STATE_RUNNING, 1, 1, 12000},
        {"repeating, stopped", 1, 1, EN_COS_TIMER_STATE_IDLE, 0, 1, 0},
        {"repeating, deleted", 1, 2, EN_COS_TIMER_STATE_FREE, 0, 0, 0},
        {"repeating, restarted", 1, 3, EN_COS_TIMER_STATE_RUNNING, 1, 1, 11500},
        {"one-shot, untouched", 0, 0, EN_COS_TIMER_STATE_IDLE, 0, 1, 0},
        {"one-shot, restarted", 0, 3, EN_COS_TIMER_STATE_RUNNING, 1, 1, 11500},
    };
    for (const RaceCase &c : cases) {
        SCOPED_TRACE(c.name);
        g_tick = 10000;
        COS_TIMER t = Cos_QTimerTmrCreate(&qt_, kOwner, c.repeat);
        ASSERT_EQ(0u, Cos_QTimerTmrStart(&qt_, t, 5, 1000));
        g_onExpiry = [&](uint32_t) {
            if (c.action == 1) {
                EXPECT_EQ(1u, Cos_QTimerTmrStop(&qt_, t));  // already idle: 1
            } else if (c.action == 2) {
                EXPECT_EQ(0u, Cos_QTimerTmrDelete(&qt_, t));
            } else if (c.action == 3) {
                EXPECT_EQ(0u, Cos_QTimerTmrStart(&qt_, t, 5, 500));
            }
        };
        EXPECT_EQ(1u, CheckAt(11000));
        g_onExpiry = nullptr;
        uint32_t state = 99;
        Cos_QTimerTmrGetState(&qt_, t, &state);
        EXPECT_EQ(c.wantState, state);
        EXPECT_EQ(c.wantRun, Cos_QTimerGetRunNum(&qt_));
        EXPECT_EQ(c.wantUsed, Cos_QTimerGetUsedNum(&qt_));
        std::vector<uint32_t> want;
        if (c.wantNextDue != 0) want.push_back(c.wantNextDue);
        EXPECT_EQ(want, ActiveDues());
        if (c.action != 2) Cos_QTimerTmrDelete(&qt_, t);
        EXPECT_EQ(0u, Cos_QTimerGetUsedNum(&qt_));
        EXPECT_EQ(qt_.uiNodeNum, qt_.stFreeNodeList.uiCount);
    }
}

TEST_F(QTimer, NullArgumentsLogged) {
    CosLogCapture log;
    uint32_t state;
    COS_TIMER t = Cos_QTimerTmrCreate(&qt_, kOwner, 0);
    EXPECT_EQ(2u, Cos_QTimerTmrGetState(&qt_, nullptr, &state));
    EXPECT_EQ(2u, Cos_QTimerTmrGetState(&qt_, t, nullptr));
    EXPECT_EQ(2u, Cos_QTimerTmrStop(nullptr, t));
    EXPECT_EQ(2u, Cos_QTimerTmrDelete(&qt_, nullptr));
    Cos_QTimerDelete(nullptr);
    for (const char *name : {"hTimer", "uiState", "pstQTimer"})
        EXPECT_TRUE(log.Has(std::string("inparam err ((_VOID *)(") + name + ")) == COS_NULL")) << name;
}

}  // namespace
