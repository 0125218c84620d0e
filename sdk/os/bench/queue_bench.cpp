// Queue push/pop through stru_COS_QUEUE against a std::mutex +
// std::condition_variable + std::deque queue, 1:1 and 4:1 producers to one
// consumer. The ratio counter is ours / baseline time per item.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "cos_thread.h"

namespace {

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
    void *Pop() {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [this] { return !q_.empty() || stop_; });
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
    stop();
    consumer.join();
}

void BM_CosQueue(benchmark::State &state) {
    const int producers = static_cast<int>(state.range(0));
    for (auto _ : state) {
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

}  // namespace

BENCHMARK(BM_CosQueue)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdQueue)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
