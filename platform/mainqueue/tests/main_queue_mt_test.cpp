// The main queue under concurrent posters: jobs and notices from four
// threads reach the running loop's thread, each thread's order kept; timers
// made and cancelled from other threads while the loop runs.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "main_queue.h"
#include "notice_center.h"

using namespace std::chrono_literals;

namespace {

constexpr int kThreads = 4;
constexpr int kPosts = 2000;

TEST(MainQueueMt, PostsFromFourThreadsKeepEachThreadsOrder) {
    MainQueue q;
    NoticeCenter center(q);
    std::thread loop([&] { q.run(); });

    // Touched only on the loop's thread.
    std::vector<int> next(kThreads, 0);
    int outOfOrder = 0, offThread = 0, notices = 0;
    NoticeObserver obs = center.addObserver("tick", [&](const Notice &n) {
        ++notices;
        if (!q.isCurrent()) ++offThread;
        (void)n;
    });

    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPosts; ++i) {
                q.async([&, t, i] {
                    if (!q.isCurrent()) ++offThread;
                    if (next[t] != i) ++outOfOrder;
                    next[t] = i + 1;
                });
                if (i % 100 == 0) center.post("tick");
                if (i % 500 == 0) {
                    // A timer made and dropped on this thread while the loop runs.
                    MainTimer tm = q.startTimer(1h, 1h, [] {});
                }
            }
        });
    }
    for (auto &p : posters) p.join();
    q.quit();  // runs after every job above
    loop.join();

    EXPECT_EQ(0, outOfOrder);
    EXPECT_EQ(0, offThread);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(kPosts, next[t]);
    EXPECT_EQ(kThreads * kPosts / 100, notices);
    EXPECT_EQ(0u, q.pendingTimers());
}

TEST(MainQueueMt, DelayedJobFromAnotherThreadWakesTheLoop) {
    MainQueue q;
    std::thread loop([&] { q.run(); });
    std::atomic<bool> fired{false};
    // The loop sleeps with no deadline; the new timer must wake it.
    std::thread poster([&] {
        q.after(1ms, [&] {
            fired = true;
            q.quit();
        });
    });
    poster.join();
    loop.join();  // returns only once the delayed job ran
    EXPECT_TRUE(fired.load());
}

}  // namespace
