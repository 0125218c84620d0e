// Serial queue: order and thread name, drain on stop, sync, timers on an
// absolute grid and their cancel handle.
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "dispatch_queue.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kEventLimit = 30s;   // generous bound for any awaited event

std::string CurrentThreadName() {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
}

TEST(DispatchQueue, RunsJobsInOrderOnOneNamedThread) {
    DispatchQueue q("dispatch_streamer_callback");
    EXPECT_EQ("dispatch_streamer_callback", q.name());
    EXPECT_FALSE(q.isCurrent());
    std::vector<int> seen;
    std::vector<std::thread::id> ids;
    std::string name;
    bool current = true;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(q.async([&, i] {
            seen.push_back(i);
            ids.push_back(std::this_thread::get_id());
            current = current && q.isCurrent();
            if (i == 0) name = CurrentThreadName();
        }));
    }
    ASSERT_TRUE(q.sync([] {}));
    std::vector<int> want(1000);
    for (int i = 0; i < 1000; ++i) want[i] = i;
    EXPECT_EQ(want, seen);
    EXPECT_EQ(1000, std::count(ids.begin(), ids.end(), ids.front()));
    EXPECT_NE(std::this_thread::get_id(), ids.front());
    EXPECT_TRUE(current);
    EXPECT_EQ("dispatch_stream", name);   // the 15 characters Linux keeps
}

TEST(DispatchQueue, StopRunsWhatWasQueuedAndRefusesLaterWork) {
    DispatchQueue q("drain");
    std::vector<int> ran;
    // The first job holds the queue until the stop is visible to it (its own
    // async is refused), so the later jobs are still queued when the stop
    // begins and are run by the drain.
    ASSERT_TRUE(q.async([&] {
        auto limit = Clock::now() + kEventLimit;
        while (q.async([] {}) && Clock::now() < limit) std::this_thread::yield();
        ran.push_back(-1);
    }));
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(q.async([&ran, i] { ran.push_back(i); }));
    q.stopAndDrain();
    ASSERT_EQ(101u, ran.size());
    EXPECT_EQ(-1, ran.front());
    EXPECT_EQ(99, ran.back());
    EXPECT_TRUE(std::is_sorted(ran.begin(), ran.end()));

    bool late = false;
    EXPECT_FALSE(q.async([&] { late = true; }));
    EXPECT_FALSE(q.sync([&] { late = true; }));
    DispatchTimer t = q.startTimer(0ms, 1ms, [&] { late = true; });
    EXPECT_FALSE(t.active());
    q.stopAndDrain();   // a second stop is harmless
    EXPECT_FALSE(late);
}

TEST(DispatchQueue, SyncWaitsForTheJobAndRunsInPlaceOnItsOwnThread) {
    DispatchQueue q("sync");
    std::vector<int> order;
    ASSERT_TRUE(q.async([&] { order.push_back(1); }));
    ASSERT_TRUE(q.sync([&] {
        order.push_back(2);
        // Waiting on itself would never return: run in place.
        EXPECT_TRUE(q.sync([&] { order.push_back(3); }));
        order.push_back(4);
    }));
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), order);
}

TEST(DispatchQueue, StopFromOwnJobEndsTheQueueAfterTheDrain) {
    std::vector<int> ran;
    {
        DispatchQueue q("selfstop");
        // The first job stops the queue only once the second is queued: a
        // job posted after the stop is refused.
        std::promise<void> queued;
        std::shared_future<void> second = queued.get_future().share();
        ASSERT_TRUE(q.async([&, second] {
            second.wait();
            q.stopAndDrain();
            ran.push_back(1);
        }));
        const bool posted = q.async([&] { ran.push_back(2); });
        queued.set_value();
        ASSERT_TRUE(posted);
    }   // the destructor joins
    EXPECT_EQ((std::vector<int>{1, 2}), ran);
}

// Waits until pred() holds, under the lock, with a generous limit.
template <class Pred>
bool WaitFor(std::mutex &mu, std::condition_variable &cv, Pred pred) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, kEventLimit, pred);
}

TEST(DispatchTimer, FiresOnAnAbsoluteGridAndStopsAtCancel) {
    constexpr auto kInterval = 20ms;
    constexpr auto kBusy = 5ms;   // each fire's own work: a relative timer would drift by it
    double seconds = 2.0;
    if (const char *env = std::getenv("DISPATCH_TIMER_SECONDS")) seconds = std::atof(env);
    const size_t wanted = static_cast<size_t>(seconds * 1000 / 20);

    DispatchQueue q("timer");
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Clock::time_point> stamps;
    Clock::time_point start = Clock::now();
    DispatchTimer t = q.startTimer(kInterval, kInterval, [&] {
        Clock::time_point now = Clock::now();
        while (Clock::now() < now + kBusy) {
        }
        std::lock_guard<std::mutex> lock(mu);
        stamps.push_back(now);
        cv.notify_all();
    });
    ASSERT_TRUE(t.active());
    EXPECT_EQ(1u, q.pendingTimers());
    ASSERT_TRUE(WaitFor(mu, cv, [&] { return stamps.size() >= wanted; }));
    t.cancel();
    Clock::time_point cancelled = Clock::now();
    EXPECT_FALSE(t.active());
    EXPECT_EQ(0u, q.pendingTimers());
    ASSERT_TRUE(q.sync([] {}));

    std::lock_guard<std::mutex> lock(mu);
    // No fire after cancel returned: a fire in progress was waited out.
    EXPECT_LE(stamps.back(), cancelled);
    // A relative timer would start each period after the 5 ms of work, so
    // no two fires would come closer than 25 ms; on the grid most periods
    // are 20 ms, and a late fire (a busy machine) is followed by a shorter
    // one, never by a drift.
    size_t onGrid = 0;
    for (size_t i = 1; i < stamps.size(); ++i)
        if (stamps[i] - stamps[i - 1] < kInterval + kBusy / 2) onGrid++;
    EXPECT_GE(onGrid * 2, stamps.size()) << onGrid << " of " << stamps.size() << " periods on the grid";
    std::vector<double> late;
    for (auto s : stamps) {
        auto since = s - start;
        late.push_back(std::chrono::duration<double, std::milli>(since % kInterval).count());
    }
    size_t quarter = late.size() / 4;
    auto median = [](std::vector<double> v) {
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    };
    double first = median({late.begin(), late.begin() + quarter});
    double last = median({late.end() - quarter, late.end()});
    double span = std::chrono::duration<double>(stamps.back() - stamps.front()).count();
    std::printf("%zu fires over %.2f s, median lateness %.3f ms first quarter, %.3f ms last\n", stamps.size(),
                span, first, last);
}

TEST(DispatchTimer, OneShotCancelFromHandlerAndDroppedHandle) {
    DispatchQueue q("timers");
    std::mutex mu;
    std::condition_variable cv;
    int once = 0, selfCancel = 0, dropped = 0;
    auto bump = [&](int &n) {
        std::lock_guard<std::mutex> lock(mu);
        ++n;
        cv.notify_all();
    };

    DispatchTimer single = q.startTimer(1ms, 0ms, [&] { bump(once); });
    DispatchTimer self;
    ASSERT_TRUE(q.sync([&] {
        self = q.startTimer(0ms, 1ms, [&] {
            bump(selfCancel);
            self.cancel();   // from its own handler
        });
    }));
    DispatchTimer drop = q.startTimer(0ms, 1ms, [&] { bump(dropped); });
    ASSERT_TRUE(WaitFor(mu, cv, [&] { return once == 1 && selfCancel == 1 && dropped >= 3; }));
    drop = DispatchTimer();   // dropping the handle cancels
    ASSERT_TRUE(q.sync([] {}));
    EXPECT_EQ(0u, q.pendingTimers());
    EXPECT_FALSE(single.active());
    EXPECT_FALSE(self.active());

    // A marker job queued after the cancels: nothing fired in between.
    int before = dropped;
    ASSERT_TRUE(q.sync([] {}));
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(1, once);
    EXPECT_EQ(1, selfCancel);
    EXPECT_EQ(before, dropped);
}

}  // namespace
