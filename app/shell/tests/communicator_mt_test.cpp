// Notices from several SDK threads reach the observers on the main queue's
// thread, one at a time and, per sending thread, in the order sent.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "api_fakes.h"
#include "kiv_streamer.h"
#include "main_queue.h"
#include "server_communicator.h"

namespace {

// The values sent encode the thread as t * 10000 + i, so kPerThread must stay below 10000 for v /
// 10000 and v % 10000 to split them back. These counts give 800 status notices and, at every 50th,
// 16 record starts.
constexpr int kThreads = 4;
constexpr int kPerThread = 200;

// Records on whatever thread calls it; seen and records are not locked, so the test's counts hold
// only if the calls come one at a time.
class Recorder : public ZelServerCommunicatorDelegate {
public:
    explicit Recorder(MainQueue &q) : q_(q) {}
    void updateServerStatus(int32_t s) override {
        // Set as soon as any call arrives on a thread other than the queue's.
        if (!q_.isCurrent()) offMain = true;
        seen.push_back(s);
    }
    void updateRecordStatus(int32_t) override { ++records; }
    std::vector<int32_t> seen;
    int records = 0;
    bool offMain = false;

private:
    MainQueue &q_;
};

TEST(CommunicatorMt, NoticesFromSdkThreadsReachObserversOnTheMainQueueInOrder) {
    MainQueue q;
    Kiv_Streamer streamer;
    CommunicatorConfig c;
    c.appFolder = "/nonexistent-never-made";
    c.mainQueue = &q;
    c.streamer = &streamer;
    ZelServerCommunicator comm(c);
    Recorder r(q);
    comm.addObserver(&r);
    // The queue runs on its own thread, which the test treats as the main thread, before any SDK
    // thread starts.
    std::thread mainThread([&] { q.run(); });

    std::vector<std::thread> sdk;
    for (int t = 0; t < kThreads; ++t)
        sdk.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Thread 2 at iteration 37 sends 20037, which is read back below as thread 2,
                // index 37.
                comm.onLoginResultWithLoginState(t * 10000 + i, 0, 0);
                // True at i = 0, 50, 100 and 150, so each thread starts four records.
                if (i % 50 == 0) comm.onRecordStart();
            }
        });
    // Every SDK thread is joined before quit(), and the counts below expect each notice posted
    // before the quit to have been delivered by the time run() returns.
    for (auto &th : sdk) th.join();
    q.quit();
    mainThread.join();

    EXPECT_FALSE(r.offMain);
    ASSERT_EQ(static_cast<size_t>(kThreads * kPerThread), r.seen.size());
    // Holds the index expected next for each thread and starts at 0. A skipped or reordered notice
    // from one thread breaks the equality, while notices from different threads may interleave
    // freely.
    std::map<int, int> next;
    for (int32_t v : r.seen) {
        EXPECT_EQ(next[v / 10000], v % 10000);
        next[v / 10000] = v % 10000 + 1;
    }
    // 4 threads times 200 notices, divided by 50, gives 16.
    EXPECT_EQ(kThreads * kPerThread / 50, r.records);
    EXPECT_EQ(1, comm.getRecordStatus());
    EXPECT_EQ(r.seen.back(), comm.getServerStatus());
}

}  // namespace
