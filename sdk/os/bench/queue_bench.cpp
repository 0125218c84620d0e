// Queue push/pop through stru_COS_QUEUE against a std::mutex +
// std::condition_variable + std::deque queue, 1:1 and 4:1 producers to one
// consumer. Prints ours / baseline time per item (medians of the
// repetitions) against the targets; before the run, checks once that every
// item arrives exactly once and in each producer's order.
#include <benchmark/benchmark.h>

#include <atomic>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "cos_bench_ratio.h"
#include "cos_thread.h"

namespace {

// 200000 divides evenly by 1 and by 4, so each producer pushes 200000 or 50000 items and every
// iteration moves exactly kItems.
constexpr int kItems = 200000;

class StdQueue {
public:
    void Push(void *p) {
        {
            std::lock_guard<std::mutex> l(mu_);
            q_.push_back(p);
        }
        cv_.notify_one();
    }
    // Pop blocks until an item arrives or Stop is called; after Stop it keeps returning queued
    // items until the deque is empty.
    void *Pop() {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [this] { return !q_.empty() || stop_; });
        // An empty deque here means stop_ was set, so nullptr ends the consumer only after every
        // pushed item was taken.
        if (q_.empty()) return nullptr;
        void *p = q_.front();
        q_.pop_front();
        return p;
    }
    void Stop() {
        {
            std::lock_guard<std::mutex> l(mu_);
            stop_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<void *> q_;
    bool stop_ = false;
};

template <class PushFn, class PopFn, class StopFn>
void Exchange(int producers, PushFn push, PopFn pop, StopFn stop) {
    // Every push carries the address of this one static, which is never null, so a null pop can
    // only mean the stop.
    static int token;
    std::thread consumer([&] {
        while (pop()) {
        }
    });
    std::vector<std::thread> ps;
    for (int p = 0; p < producers; ++p)
        ps.emplace_back([&] {
            for (int i = 0; i < kItems / producers; ++i) push(&token);
        });
    for (auto &t : ps) t.join();
    // Stop runs only after all producers have joined, so no push can land after the consumer is
    // told to finish.
    stop();
    consumer.join();
}

void BM_CosQueue(benchmark::State &state) {
    const int producers = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // The queue is created and deleted inside the timed loop, so both costs count in each
        // iteration.
        COS_QUEUE q = Cos_QueueCreate(1);
        Exchange(
            producers, [q](void *p) { Cos_QueuePush(q, p); }, [q] { return Cos_QueuePop(q); },
            [q] { Cos_QueueWake(q, 1); });
        Cos_QueueDelete(q);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_StdQueue(benchmark::State &state) {
    const int producers = static_cast<int>(state.range(0));
    for (auto _ : state) {
        StdQueue q;
        Exchange(
            producers, [&q](void *p) { q.Push(p); }, [&q] { return q.Pop(); }, [&q] { q.Stop(); });
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

// Four producers push numbered items; the consumer must see each once and
// every producer's items in order.
bool CheckQueue() {
    constexpr int kProducers = 4;
    constexpr int kEach = 20000;
    // Each item has its own address, and the consumer recovers producer and index from the offset:
    // &items[2][5] is offset 40005, giving producer 40005 / 20000 = 2 and index 40005 % 20000 = 5.
    static int items[kProducers][kEach];
    COS_QUEUE q = Cos_QueueCreate(1);
    std::vector<int> next(kProducers, 0);
    std::atomic<int> left{kProducers};
    bool ok = true;
    std::thread consumer([&] {
        while (void *p = Cos_QueuePop(q)) {
            const auto off = static_cast<int *>(p) - &items[0][0];
            const int producer = static_cast<int>(off / kEach);
            const int index = static_cast<int>(off % kEach);
            // next is touched only by the consumer thread; an index out of step shows an item
            // lost, repeated or reordered within its producer.
            if (index != next[producer]++) ok = false;
        }
    });
    std::vector<std::thread> ps;
    for (int p = 0; p < kProducers; ++p)
        ps.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) Cos_QueuePush(q, &items[p][i]);
            // Only the last producer to finish (fetch_sub returns 1) wakes the consumer, so no
            // producer's items are left behind the stop.
            if (left.fetch_sub(1) == 1) Cos_QueueWake(q, 1);
        });
    for (auto &t : ps) t.join();
    consumer.join();
    for (int n : next) ok = ok && n == kEach;
    // After the wake the queue must be empty and still give nullptr.
    ok = ok && Cos_QueueGetCount(q) == 0 && Cos_QueuePop(q) == nullptr;
    Cos_QueueDelete(q);
    return ok;
}

}  // namespace

BENCHMARK(BM_CosQueue)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdQueue)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    // Names carry /real_time because of UseRealTime; each target is time per iteration at most 1.2
    // times the baseline.
    return CosBenchRatioMain(argc, argv,
                             {{"BM_CosQueue/1/real_time", "BM_StdQueue/1/real_time", 1.2, CosBenchGoal::kTimeAtMost},
                              {"BM_CosQueue/4/real_time", "BM_StdQueue/4/real_time", 1.2, CosBenchGoal::kTimeAtMost}},
                             &CheckQueue);
}
