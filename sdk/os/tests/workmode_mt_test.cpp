// Work-mode wait under a mode flipped from another thread in a tight loop:
// every suspended waiter returns after the last change away from SUSPEND,
// however the flips fall against its mode test, and each of its waits is
// bounded by one sleep period.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "cos_platform.h"
#include "cos_slot.h"
#include "cos_thread.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kWaiters = 4;
constexpr uint32_t kSleepMs = 20;
// A lost wake-up would block until the next broadcast, which the check
// never sends: a waiter not back by then is blocked for good. The bound of
// one sleep period is checked on the waits themselves, since a loaded
// machine or a sanitizer can hold a runnable thread back for longer.
constexpr milliseconds kStuck{10000};
// The test stops flipping after this long.
constexpr milliseconds kRunTime{3000};

struct Waiter {
    std::atomic<uint64_t> returns{0};
};

// The longest timed wait asked of the platform, and the threads that waited.
std::atomic<uint32_t> g_longestWaitMs{0};
std::atomic<int> g_waitingThreads{0};
uint32_t (*g_realTimedWait)(stru_COS_COND *, uint32_t) = nullptr;
uint32_t MeasuredTimedWait(stru_COS_COND *c, uint32_t ms) {
    thread_local bool counted = false;
    if (!counted) {
        counted = true;
        g_waitingThreads++;
    }
    uint32_t seen = g_longestWaitMs.load();
    while (ms > seen && !g_longestWaitMs.compare_exchange_weak(seen, ms)) {
    }
    return g_realTimedWait(c, ms);
}

TEST(CosWorkMode, SuspendedWaitersReturnAfterEveryFlipBurst) {
    g_longestWaitMs = 0;
    g_waitingThreads = 0;
    g_realTimedWait = Cos_GetMutexFuns().pfunCondTimedWait.load();
    CosSlot measured(Cos_GetMutexFuns().pfunCondTimedWait, &MeasuredTimedWait);
    WorkModuleInit();
    ASSERT_EQ(0u, Cos_WorkModuleSetMode(EN_COS_WORK_MODE_NORMAL));
    std::atomic<bool> stop{false};
    std::vector<Waiter> waiters(kWaiters);
    std::vector<std::thread> threads;
    for (Waiter &w : waiters) {
        threads.emplace_back([&w, &stop] {
            while (!stop.load()) {
                Cos_WorkModuleWait(1, 1000, kSleepMs);
                w.returns.fetch_add(1);
            }
        });
    }

    // Every waiter rests in SUSPEND once, whatever the machine's load.
    Cos_WorkModuleSetMode(EN_COS_WORK_MODE_SUSPEND);
    const Clock::time_point suspended = Clock::now();
    while (g_waitingThreads.load() < kWaiters && Clock::now() - suspended < kStuck) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    EXPECT_EQ(g_waitingThreads.load(), kWaiters);
    Cos_WorkModuleSetMode(EN_COS_WORK_MODE_NORMAL);

    std::mt19937 rng(16);
    std::uniform_int_distribution<int> flips(50, 5000);
    milliseconds worst{0};
    int rounds = 0;
    bool allReturned = true;
    const Clock::time_point end = Clock::now() + kRunTime;
    while (allReturned && Clock::now() < end) {
        // A burst of flips, sometimes resting in SUSPEND so that waiters get
        // into the wait, and ending away from SUSPEND.
        for (int i = flips(rng); i > 0; --i) {
            Cos_WorkModuleSetMode(EN_COS_WORK_MODE_SUSPEND);
            if (i % 997 == 0) std::this_thread::sleep_for(milliseconds(2));
            Cos_WorkModuleSetMode(EN_COS_WORK_MODE_NORMAL);
        }
        const Clock::time_point changed = Clock::now();
        std::vector<uint64_t> before;
        for (Waiter &w : waiters) before.push_back(w.returns.load());
        for (int k = 0; k < kWaiters; ++k) {
            while (waiters[k].returns.load() == before[k] && Clock::now() - changed < kStuck) {
                std::this_thread::sleep_for(milliseconds(1));
            }
            if (waiters[k].returns.load() == before[k]) {
                ADD_FAILURE() << "waiter " << k << " still waits in round " << rounds;
                allReturned = false;
            }
        }
        worst = std::max(worst, std::chrono::duration_cast<milliseconds>(Clock::now() - changed));
        ++rounds;
    }
    stop = true;
    // A lost wake-up leaves a waiter blocked: one more broadcast frees it.
    Cos_WorkModuleSetMode(EN_COS_WORK_MODE_SUSPEND);
    Cos_WorkModuleSetMode(EN_COS_WORK_MODE_NORMAL);
    for (std::thread &t : threads) t.join();
    EXPECT_LE(g_longestWaitMs.load(), kSleepMs);
    RecordProperty("rounds", rounds);
    RecordProperty("worst_return_ms", static_cast<int>(worst.count()));
    std::printf("%d flip bursts, slowest return %lld ms after the last change (sleep %u ms)\n", rounds,
                static_cast<long long>(worst.count()), kSleepMs);
}

// A thread resting in SUSPEND stays there until the mode leaves it, then
// returns at once, not a (here very long) sleep period later.
TEST(CosWorkMode, SuspendedWaiterStaysUntilTheModeChanges) {
    WorkModuleInit();
    ASSERT_EQ(0u, Cos_WorkModuleSetMode(EN_COS_WORK_MODE_SUSPEND));
    std::atomic<bool> returned{false};
    std::atomic<uint32_t> mode{0};
    constexpr uint32_t kLongSleepMs = 60000;
    std::thread waiter([&] {
        mode = Cos_WorkModuleWait(1, 1000, kLongSleepMs);
        returned = true;
    });
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_FALSE(returned.load());
    // Setting SUSPEND again is no change: the wait goes on.
    Cos_WorkModuleSetMode(EN_COS_WORK_MODE_SUSPEND);
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(returned.load());
    const Clock::time_point changed = Clock::now();
    Cos_WorkModuleSetMode(EN_COS_WORK_MODE_TIMEWAIT);
    while (!returned.load() && Clock::now() - changed < milliseconds(10000)) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    waiter.join();
    EXPECT_LT(Clock::now() - changed, milliseconds(5000));
    EXPECT_EQ(mode.load(), static_cast<uint32_t>(EN_COS_WORK_MODE_TIMEWAIT));
    Cos_WorkModuleSetMode(EN_COS_WORK_MODE_NORMAL);
}

}  // namespace
