// Producers on several threads against one serial queue and a stop in the
// middle: every accepted job runs once, in each producer's order, nothing
// refused runs; timers started and cancelled meanwhile stay consistent.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "dispatch_queue.h"

namespace {

using namespace std::chrono_literals;
constexpr int kProducers = 4;
constexpr int kMinEach = 2000;   // accepted per producer before the stop

TEST(DispatchQueueMt, ProducersAndStop) {
    for (int round = 0; round < 3; ++round) {
        DispatchQueue q("mt");
        std::vector<std::vector<int>> ran(kProducers);   // touched on the queue only
        std::vector<int> accepted(kProducers, 0);
        std::atomic<int> ready{0};
        std::atomic<int> timerFires{0};
        std::vector<std::thread> threads;
        for (int p = 0; p < kProducers; ++p) {
            threads.emplace_back([&, p] {
                int n = 0;
                bool counted = false;
                for (;; ++n) {
                    if (p == 0 && n % 64 == 0) {
                        DispatchTimer t = q.startTimer(0ms, 1ms, [&] { timerFires.fetch_add(1); });
                        if (n % 128 == 0) t.cancel();
                    }
                    bool ok = (n % 100 == 99) ? q.sync([&ran, p, n] { ran[p].push_back(n); })
                                              : q.async([&ran, p, n] { ran[p].push_back(n); });
                    if (!ok) break;
                    if (!counted && n + 1 >= kMinEach) {
                        counted = true;
                        ready.fetch_add(1);
                    }
                }
                accepted[p] = n;
                EXPECT_FALSE(q.async([] {}));   // refused stays refused
            });
        }
        while (ready.load() < kProducers) std::this_thread::yield();
        q.stopAndDrain();
        for (auto &t : threads) t.join();
        EXPECT_EQ(0u, q.pendingTimers());
        for (int p = 0; p < kProducers; ++p) {
            ASSERT_EQ(static_cast<size_t>(accepted[p]), ran[p].size()) << "producer " << p;
            for (int i = 0; i < accepted[p]; ++i) ASSERT_EQ(i, ran[p][i]) << "producer " << p;
        }
    }
}

}  // namespace
