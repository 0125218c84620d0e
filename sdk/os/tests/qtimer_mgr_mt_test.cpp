// The process timers with their thread "COS_TIMER" and the message manager:
// create limit, start refusals, a repeating timer end to end with the tick
// and the timer thread's sleep driven by the test, and starts, stops and
// deletes racing expiries from several threads.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cos_log_capture.h"
#include "cos_pid.h"
#include "cos_qtimer.h"
#include "cos_slot.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kOwner = 15;
constexpr uint32_t kFlushMsg = 7777;
constexpr auto kWait = 30s;

std::atomic<uint32_t> g_tick{0};
uint32_t FakeTick() { return g_tick.load(); }
uint32_t (*g_realSleep)(uint32_t) = nullptr;

bool OnTimerThread() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return std::string(name) == "COS_TIMER";
}

// The timer thread's pacing sleep, parked until the test grants one pass.
struct Stepper {
    std::mutex mu;
    std::condition_variable cv;
    bool parked = false;
    uint64_t arrivals = 0;
    uint64_t permits = 0;
    bool released = false;  // teardown: every sleep returns at once
};
Stepper g_step;

uint32_t SteppedSleep(uint32_t ms) {
    if (!OnTimerThread()) return g_realSleep(ms);
    std::unique_lock<std::mutex> lock(g_step.mu);
    ++g_step.arrivals;
    g_step.parked = true;
    g_step.cv.notify_all();
    g_step.cv.wait(lock, [] { return g_step.released || g_step.permits > 0; });
    g_step.parked = false;
    if (g_step.permits > 0) --g_step.permits;
    return 0;
}

bool WaitParked() {
    std::unique_lock<std::mutex> lock(g_step.mu);
    return g_step.cv.wait_for(lock, kWait, [] { return g_step.parked; });
}

// One pass of the timer thread: one check, then back to its sleep.
bool StepOnce() {
    std::unique_lock<std::mutex> lock(g_step.mu);
    if (!g_step.cv.wait_for(lock, kWait, [] { return g_step.parked; })) return false;
    uint64_t before = g_step.arrivals;
    ++g_step.permits;
    g_step.cv.notify_all();
    return g_step.cv.wait_for(lock, kWait, [&] { return g_step.arrivals > before && g_step.parked; });
}

void ReleaseStepper() {
    std::lock_guard<std::mutex> lock(g_step.mu);
    g_step.released = true;
    g_step.cv.notify_all();
}

// Module 15's handler: expiries with the tick they were handled at, and a
// flush message that tells the test the queue before it is done.
struct Owner {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<uint32_t, uint32_t>> expiries;  // (msg id, tick)
    uint64_t flushes = 0;
    std::atomic<uint64_t> count{0};
};
Owner g_owner;

uint32_t OwnerHandler(stru_COS_MSG *msg) {
    if (msg->uiSrcPid == COS_PID_TIMER) g_owner.count++;
    std::lock_guard<std::mutex> lock(g_owner.mu);
    if (msg->uiMsgId == kFlushMsg) ++g_owner.flushes;
    else if (msg->uiSrcPid == COS_PID_TIMER) g_owner.expiries.emplace_back(msg->uiMsgId, g_tick.load());
    g_owner.cv.notify_all();
    return 0;
}

bool Flush() {
    uint64_t before;
    {
        std::lock_guard<std::mutex> lock(g_owner.mu);
        before = g_owner.flushes;
    }
    if (Cos_MsgSend(Cos_MsgAlloc(0, kOwner, 0, 0, kFlushMsg)) != 0) return false;
    std::unique_lock<std::mutex> lock(g_owner.mu);
    return g_owner.cv.wait_for(lock, kWait, [&] { return g_owner.flushes > before; });
}

class TimerMgr : public ::testing::Test {
protected:
    void SetUp() override {
        WorkModuleInit();
        {
            std::lock_guard<std::mutex> lock(g_owner.mu);
            g_owner.expiries.clear();
            g_owner.flushes = 0;
        }
        g_owner.count = 0;
        ASSERT_EQ(0u, Cos_PidMgrStart());
        ASSERT_EQ(0u, Cos_PidRegister(kOwner, "cbau_manage", nullptr, &OwnerHandler));
        ASSERT_EQ(0u, Cos_PidRegister(0, "PID_BASE", nullptr, nullptr));
    }
    void TearDown() override {
        Cos_TimerDeInit();
        Cos_PidMgrStop();
        Cos_PidUnRegister(kOwner);
        Cos_PidUnRegister(0);
    }
};

TEST_F(TimerMgr, NineHundredTimersThenNull) {
    ASSERT_EQ(0u, Cos_TimerInit());
    std::vector<COS_TIMER> timers;
    for (uint32_t i = 0; i < COS_TIMER_NUM; ++i) {
        COS_TIMER t = Cos_TimerCreate(kOwner, 0);
        ASSERT_NE(nullptr, t) << i;
        timers.push_back(t);
    }
    CosLogCapture log;
    EXPECT_EQ(nullptr, Cos_TimerCreate(kOwner, 0));
    EXPECT_EQ(0u, log.Count("[Cos_"));  // refused without a log line
    EXPECT_EQ(900u, Cos_TimerGetUsedNum());
    for (COS_TIMER t : timers) EXPECT_EQ(0u, Cos_TimerDelete(t));
    EXPECT_EQ(0u, Cos_TimerGetUsedNum());
}

TEST_F(TimerMgr, StartRefusalsAndLifecycle) {
    CosLogCapture log;
    EXPECT_EQ(nullptr, Cos_TimerCreate(kOwner, 0));  // not initialised
    EXPECT_EQ(1u, Cos_TimerDeInit());
    ASSERT_EQ(0u, Cos_TimerInit());
    EXPECT_EQ(0u, Cos_TimerInit());
    EXPECT_TRUE(log.Has("Timer has Inited ago"));
    EXPECT_STREQ("PID_TIMER", Cos_PidGetName(COS_PID_TIMER));
    COS_TIMER t = Cos_TimerCreate(kOwner, 1);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(1u, Cos_TimerStart(t, 1, 0));
    EXPECT_TRUE(log.Has("time length is 0"));
    EXPECT_EQ(0u, Cos_TimerIsRunning(t));
    EXPECT_EQ(0u, Cos_TimerStop(t));  // not running: still 0
    ASSERT_EQ(0u, Cos_TimerStart(t, 1, 60000));
    EXPECT_EQ(1u, Cos_TimerIsRunning(t));
    EXPECT_EQ(1u, Cos_TimerStart(t, 1, 60000));
    EXPECT_TRUE(log.Has("timer no idle"));
    EXPECT_TRUE(log.Has("QTimerTmrStart"));
    EXPECT_EQ(1u, Cos_TimerGetRunNum());
    EXPECT_EQ(0u, Cos_TimerStop(t));
    EXPECT_EQ(0u, Cos_TimerIsRunning(t));
    EXPECT_EQ(0u, Cos_TimerDelete(t));
    EXPECT_EQ(0u, Cos_TimerDeInit());
    EXPECT_STREQ("PID_NULL", Cos_PidGetName(COS_PID_TIMER));
    EXPECT_EQ(1u, Cos_TimerStart(t, 1, 100));
    EXPECT_EQ(1u, Cos_TimerStop(t));
}

// End to end: a repeating 1000 ms timer of module 15 across the wrap. Each
// pass of "COS_TIMER" is granted by the test after it has set the tick.
TEST_F(TimerMgr, RepeatingTimerEndToEndAcrossTheWrap) {
    constexpr uint32_t kWrap = 4294967200u;
    CosSlot tick(Cos_GetTimeFuns().pfunTickCount, &FakeTick);
    g_realSleep = Cos_GetThreadFuns().pfunSleep.load();
    {
        std::lock_guard<std::mutex> lock(g_step.mu);
        g_step.parked = false;
        g_step.arrivals = g_step.permits = 0;
        g_step.released = false;
    }
    CosSlot sleep(Cos_GetThreadFuns().pfunSleep, &SteppedSleep);
    g_tick = kWrap - 3000;
    ASSERT_EQ(0u, Cos_TimerInit());
    ASSERT_TRUE(WaitParked());
    CosLogCapture log;
    COS_TIMER t = Cos_TimerCreate(kOwner, 1);
    COS_TIMER keeper = Cos_TimerCreate(kOwner, 0);  // keeps the thread checking after the delete
    ASSERT_EQ(0u, Cos_TimerStart(t, 1000, 1000));
    ASSERT_EQ(0u, Cos_TimerStart(keeper, 1, 3000000));
    uint32_t now = kWrap - 3000;
    size_t got = 0;
    for (int step = 0; step < 240 && got < 10; ++step) {
        g_tick = (now += 50);
        ASSERT_TRUE(StepOnce());
        ASSERT_TRUE(Flush());
        std::lock_guard<std::mutex> lock(g_owner.mu);
        got = g_owner.expiries.size();
    }
    ASSERT_EQ(10u, got);
    EXPECT_EQ(0u, Cos_TimerDelete(t));
    for (int step = 0; step < 40; ++step) {
        g_tick = (now += 50);
        ASSERT_TRUE(StepOnce());
    }
    ASSERT_TRUE(Flush());
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    {
        std::lock_guard<std::mutex> lock(g_owner.mu);
        seen = g_owner.expiries;
    }
    ASSERT_EQ(10u, seen.size());  // nothing after the delete
    uint32_t prev = kWrap - 3000;
    for (auto [msgId, at] : seen) {
        EXPECT_EQ(1000u, msgId);
        EXPECT_GE(at - prev, 1000u);
        EXPECT_LE(at - prev, 1100u);  // one step long across the wrap at most
        prev = at;
    }
    EXPECT_LT(seen.back().second, 10000u);  // the last ones came after the wrap
    EXPECT_EQ(0u, log.Count("has proced  from PID_TIMER"));
    EXPECT_LE(1u, log.Count("has proced  from PID_BASE"));  // the flushes
    ReleaseStepper();
    Cos_TimerDelete(keeper);
    Cos_TimerDeInit();
}

// Starts, stops and deletes from several threads while expiries fire; at
// the end each thread leaves its timers in a known state and the counts in
// use and running must match exactly.
uint32_t FastSleep(uint32_t ms) { return g_realSleep(OnTimerThread() ? 1 : ms); }

TEST_F(TimerMgr, StartStopDeleteRacingExpiries) {
    constexpr int kThreads = 4;
    constexpr int kTimersEach = 30;
    constexpr int kOpsEach = 3000;
    constexpr uint32_t kTickEnd = 1000 + 20000;  // about 100 passes of the longest length
    CosSlot tick(Cos_GetTimeFuns().pfunTickCount, &FakeTick);
    g_realSleep = Cos_GetThreadFuns().pfunSleep.load();
    CosSlot sleep(Cos_GetThreadFuns().pfunSleep, &FastSleep);
    g_tick = 1000;
    ASSERT_EQ(0u, Cos_TimerInit());

    std::atomic<bool> driving{true};
    std::thread driver([&] {
        while (driving.load()) {
            g_tick += 25;
            std::this_thread::sleep_for(200us);
        }
    });
    std::atomic<int> failures{0};
    auto worker = [&](int id) {
        std::mt19937 rng(id * 7919 + 1);
        std::vector<COS_TIMER> mine(kTimersEach);
        for (int i = 0; i < kTimersEach; ++i) {
            mine[i] = Cos_TimerCreate(kOwner, i % 2);
            if (mine[i] == nullptr) failures++;
        }
        // Ops go on until the clock has run through many timer lengths.
        for (int op = 0; op < kOpsEach || g_tick.load() < kTickEnd; ++op) {
            if (op % 16 == 0) std::this_thread::yield();
            int i = static_cast<int>(rng() % kTimersEach);
            switch (rng() % 4) {
                case 0:
                case 1: Cos_TimerStart(mine[i], static_cast<uint32_t>(id * 100 + i), 100 + rng() % 300); break;
                case 2:
                    if (Cos_TimerStop(mine[i]) != 0) failures++;
                    break;
                case 3:
                    if (Cos_TimerDelete(mine[i]) != 0) failures++;
                    mine[i] = Cos_TimerCreate(kOwner, i % 2);
                    if (mine[i] == nullptr) failures++;
                    break;
            }
        }
        // Final states: a third deleted, a third stopped, a third running long.
        for (int i = 0; i < kTimersEach; ++i) {
            if (i % 3 == 0) {
                if (Cos_TimerDelete(mine[i]) != 0) failures++;
            } else {
                if (Cos_TimerStop(mine[i]) != 0) failures++;
                if (i % 3 == 2 && Cos_TimerStart(mine[i], 1, 100000000) != 0) failures++;
            }
        }
    };
    std::vector<std::thread> workers;
    for (int w = 0; w < kThreads; ++w) workers.emplace_back(worker, w);
    for (auto &w : workers) w.join();
    // Let expiry passes run on while the final states stand.
    std::this_thread::sleep_for(50ms);
    driving = false;
    driver.join();

    EXPECT_EQ(0, failures.load());
    EXPECT_LT(0u, g_owner.count.load());  // expiries really raced the operations
    constexpr uint32_t kDeleted = kThreads * ((kTimersEach + 2) / 3);
    constexpr uint32_t kRunning = kThreads * (kTimersEach / 3);
    EXPECT_EQ(uint32_t{kThreads * kTimersEach} - kDeleted, Cos_TimerGetUsedNum());
    EXPECT_EQ(kRunning, Cos_TimerGetRunNum());
    Cos_TimerDeInit();
}

}  // namespace
