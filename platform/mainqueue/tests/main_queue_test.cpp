// The main queue and the notices on one thread: order, the stepped-tick
// timers (delays, repeats, folding, cancel, the tick's wrap), run and quit,
// the default context, and notice delivery by name.
#include <gtest/gtest.h>
#include <glib.h>

#include <atomic>
#include <string>
#include <vector>

#include "cos_platform.h"
#include "cos_slot.h"
#include "main_queue.h"
#include "notice_center.h"

using namespace std::chrono_literals;

namespace {

std::atomic<uint32_t> g_tick{0};
uint32_t FakeTick() { return g_tick.load(); }

class MainQueueTest : public ::testing::Test {
protected:
    void SetUp() override { g_tick = 1000; }
    CosSlot<uint32_t (*)()> tick_{Cos_GetTimeFuns().pfunTickCount, &FakeTick};
};

TEST_F(MainQueueTest, JobsRunInOrderOnlyWhenTheContextRuns) {
    MainQueue q;
    std::vector<int> seen;
    bool current = false;
    for (int i = 0; i < 5; ++i) q.async([&, i] { seen.push_back(i); });
    q.async([&] {
        current = q.isCurrent();
        q.async([&] { seen.push_back(99); });  // queued behind, in the same pass or the next
    });
    EXPECT_TRUE(seen.empty());
    EXPECT_FALSE(q.isCurrent());
    EXPECT_EQ(7u, q.runPending());
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 99}), seen);
    EXPECT_TRUE(current);
    EXPECT_EQ(0u, q.runPending());
}

TEST_F(MainQueueTest, DelayedJobWaitsForTheTick) {
    MainQueue q;
    int fired = 0;
    q.after(2000ms, [&] { ++fired; });
    EXPECT_EQ(1u, q.pendingTimers());
    g_tick += 1999;
    q.runPending();
    EXPECT_EQ(0, fired);
    g_tick += 1;
    q.runPending();
    EXPECT_EQ(1, fired);
    g_tick += 10000;
    q.runPending();
    EXPECT_EQ(1, fired);
    EXPECT_EQ(0u, q.pendingTimers());
}

TEST_F(MainQueueTest, RepeatingTimerKeepsItsGridAndFoldsMissedTicks) {
    MainQueue q;
    std::vector<uint32_t> at;
    MainTimer t = q.startTimer(3000ms, 3000ms, [&] { at.push_back(g_tick.load()); });
    EXPECT_TRUE(t.active());
    g_tick += 3000;  // first deadline
    q.runPending();
    g_tick += 3500;  // late: 6500 after start
    q.runPending();
    g_tick += 500;   // 7000: the 6000 tick was taken late, 9000 is next
    q.runPending();
    g_tick += 2000;  // 9000
    q.runPending();
    g_tick += 10000;  // 19000: 12000, 15000 and 18000 fold into one fire
    q.runPending();
    g_tick += 2999;  // 21999: 21000 is due
    q.runPending();
    EXPECT_EQ((std::vector<uint32_t>{4000, 7500, 10000, 20000, 22999}), at);
    t.cancel();
    EXPECT_FALSE(t.active());
    g_tick += 30000;
    q.runPending();
    EXPECT_EQ(5u, at.size());
    EXPECT_EQ(0u, q.pendingTimers());
}

TEST_F(MainQueueTest, TimerCancelledByHandlerOrHandleDrop) {
    MainQueue q;
    int selfStopped = 0, dropped = 0, once = 0;
    MainTimer self;
    self = q.startTimer(10ms, 10ms, [&] {
        ++selfStopped;
        self.cancel();
    });
    {
        MainTimer gone = q.startTimer(10ms, 10ms, [&] { ++dropped; });
    }
    MainTimer single = q.startTimer(10ms, 0ms, [&] { ++once; });
    for (int i = 0; i < 5; ++i) {
        g_tick += 10;
        q.runPending();
    }
    EXPECT_EQ(1, selfStopped);
    EXPECT_EQ(0, dropped);
    EXPECT_EQ(1, once);
    EXPECT_FALSE(single.active());
    EXPECT_EQ(0u, q.pendingTimers());
}

TEST_F(MainQueueTest, DeadlinesSurviveTheTickWrap) {
    g_tick = 0xFFFFFF00u;
    MainQueue q;
    int fired = 0;
    q.after(0x200ms, [&] { ++fired; });
    g_tick += 0x100;  // wrapped to 0
    q.runPending();
    EXPECT_EQ(0, fired);
    g_tick += 0x100;
    q.runPending();
    EXPECT_EQ(1, fired);
}

TEST_F(MainQueueTest, QuitEndsRunAfterWhatWasQueuedBefore) {
    MainQueue q;
    std::vector<int> seen;
    q.async([&] { seen.push_back(1); });
    q.quit();  // before run: still ends it
    q.async([&] { seen.push_back(2); });
    q.run();
    EXPECT_EQ((std::vector<int>{1}), seen);
    q.quit();
    q.run();  // runs again, the left job first
    EXPECT_EQ((std::vector<int>{1, 2}), seen);
}

TEST_F(MainQueueTest, MainQueueRunsOnTheDefaultContext) {
    MainQueue &m = MainQueue::main();
    EXPECT_EQ(g_main_context_default(), m.context());
    int ran = 0;
    m.async([&] { ++ran; });
    // Whoever iterates the default context (a toolkit's loop) runs the queue.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(1, ran);
}

TEST_F(MainQueueTest, NoticesReachObserversOfTheirNameOnTheQueue) {
    MainQueue q;
    NoticeCenter center(q);
    std::vector<std::string> seen;
    NoticeObserver a = center.addObserver(kNoticeNewCameraPlugin, [&](const Notice &n) {
        EXPECT_TRUE(q.isCurrent());
        seen.push_back("a:" + n.name);
    });
    NoticeObserver b = center.addObserver(kNoticeNewCameraPlugin, [&](const Notice &n) {
        seen.push_back("b:" + std::any_cast<std::string>(n.object));
    });
    NoticeObserver other = center.addObserver("other", [&](const Notice &) { seen.push_back("other"); });
    center.post(kNoticeNewCameraPlugin, std::string("video0"));
    EXPECT_TRUE(seen.empty());
    q.runPending();
    EXPECT_EQ((std::vector<std::string>{"a:newcameraplugin", "b:video0"}), seen);

    // An observer removed by an earlier one of the same delivery is not told.
    seen.clear();
    NoticeObserver first = center.addObserver("x", [&](const Notice &) {
        seen.push_back("first");
        other.remove();
    });
    NoticeObserver late = center.addObserver("x", [&](const Notice &) { seen.push_back("late"); });
    center.post("x");
    late = NoticeObserver();  // dropped before the delivery
    center.post("nobody");
    q.runPending();
    EXPECT_EQ((std::vector<std::string>{"first"}), seen);
    EXPECT_FALSE(other.active());
    center.post("other");
    q.runPending();
    EXPECT_EQ(1u, seen.size());
}

TEST_F(MainQueueTest, NoticeToADestroyedCentreGoesNowhere) {
    MainQueue q;
    int told = 0;
    NoticeObserver keep;
    {
        NoticeCenter center(q);
        keep = center.addObserver("n", [&](const Notice &) { ++told; });
        center.post("n");
    }
    q.runPending();
    EXPECT_EQ(0, told);
    keep.remove();  // its centre is gone: nothing to do
}

}  // namespace
