// Work-mode wait under a mode flipped from another thread in a tight loop:
// every suspended waiter returns within one sleep period of the last change
// away from SUSPEND, however the flips fall against its mode test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "cos_thread.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kWaiters = 4;
constexpr uint32_t kSleepMs = 20;
// Scheduling allowance on a loaded machine or under a sanitizer; a lost
// wake-up would block until the next broadcast, which the check never sends.
constexpr milliseconds kSlack{500};
// The test stops flipping after this long.
constexpr milliseconds kRunTime{3000};

struct Waiter {
    std::atomic<uint64_t> returns{0};
};

TEST(CosWorkMode, SuspendedWaitersReturnAfterEveryFlipBurst) {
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
            while (waiters[k].returns.load() == before[k] && Clock::now() - changed < milliseconds(kSleepMs) + kSlack) {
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
