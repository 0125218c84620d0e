// The message bridge to the object interface: a C-side sender's message to
// module 3 goes Cos_MsgSend -> ferry queue -> "FerryThread" ->
// Cbsa_OnRecvMsg -> Sa_Streamer_Msg -> delegate, which reads its two values
// by key. Baseline in the same program: a std::mutex +
// std::condition_variable queue carrying the same payload (a heap record
// with a u32 and a u64) from the sending thread to one consumer thread.
//
// BM_FerryToDelegate / BM_PlainQueue: kBatch messages per iteration, sent
// from the benchmark thread, the iteration ends when all were handled;
// messages per second (target: at least 0.5 of the baseline).
// BM_FerryToDelegateLatency / BM_PlainQueueLatency: one message per
// iteration, which ends when its handler ran: the median iteration time is
// the median enqueue-to-handler latency (target: at most 2 times the
// baseline's). Each handled message must carry the values it was sent
// with; a wrong one fails the program.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "api_fakes.h"
#include "cos_bench_ratio.h"
#include "cos_msg.h"
#include "sa_streamer_msg.h"
#include "sa_streamer_senv.h"

namespace {

constexpr uint32_t kSender = 40;
constexpr uint32_t kMsgId = 110;
constexpr uint32_t kKeySeq = 1, kKeyWide = 2;
constexpr uint64_t kWideBase = 0x100000000ULL;
constexpr uint64_t kBatch = 1000;

// What a handler saw: the count, and whether every payload was right.
struct Seen {
    std::atomic<uint64_t> handled{0};
    std::atomic<bool> wrong{false};
    void Note(uint32_t seq, uint64_t wide) {
        if (wide != kWideBase + seq) wrong.store(true, std::memory_order_relaxed);
        handled.fetch_add(1, std::memory_order_release);
    }
    void WaitFor(uint64_t n) const {
        while (handled.load(std::memory_order_acquire) < n) std::this_thread::yield();
    }
};

class Delegate : public Sa_Streamer_Senv_Delegate {
public:
    uint32_t onRecvMsg(Sa_Streamer_Msg &msg) override {
        seen.Note(msg.getUIWithTag(kKeySeq), msg.getXXLSizeWithTag(kKeyWide));
        return 0;
    }
    Seen seen;
};
Delegate g_delegate;

bool SendToFerry(uint32_t seq) {
    stru_COS_MSG *msg = Cos_MsgAlloc(kSender, 3, 0, 0, kMsgId);
    if (msg == nullptr) return false;
    Cos_MsgAddUI(msg, kKeySeq, seq);
    Cos_MsgAddXXLSize(msg, kKeyWide, kWideBase + seq);
    return Cos_MsgSend(msg) == 0;
}

// The baseline queue and its consumer thread.
struct Payload {
    uint32_t seq;
    uint64_t wide;
};
class PlainQueue {
public:
    PlainQueue() : consumer_([this] { Run(); }) {}
    ~PlainQueue() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
        }
        cv_.notify_one();
        consumer_.join();
    }
    void Push(uint32_t seq) {
        auto *p = new Payload{seq, kWideBase + seq};
        {
            std::lock_guard<std::mutex> lock(mu_);
            q_.push_back(p);
        }
        cv_.notify_one();
    }
    Seen seen;

private:
    void Run() {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            cv_.wait(lock, [&] { return stop_ || !q_.empty(); });
            if (q_.empty()) return;
            Payload *p = q_.front();
            q_.pop_front();
            lock.unlock();
            seen.Note(p->seq, p->wide);
            delete p;
            lock.lock();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Payload *> q_;
    bool stop_ = false;
    std::thread consumer_;
};

void BM_FerryToDelegate(benchmark::State &state) {
    uint64_t total = g_delegate.seen.handled.load();
    for (auto _ : state) {
        for (uint64_t i = 0; i < kBatch; ++i)
            if (!SendToFerry(static_cast<uint32_t>(i))) state.SkipWithError("send failed");
        total += kBatch;
        g_delegate.seen.WaitFor(total);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

void BM_PlainQueue(benchmark::State &state) {
    PlainQueue q;
    uint64_t total = 0;
    for (auto _ : state) {
        for (uint64_t i = 0; i < kBatch; ++i) q.Push(static_cast<uint32_t>(i));
        total += kBatch;
        q.seen.WaitFor(total);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
    if (q.seen.wrong.load()) state.SkipWithError("wrong payload");
}

void BM_FerryToDelegateLatency(benchmark::State &state) {
    uint64_t total = g_delegate.seen.handled.load();
    uint32_t seq = 0;
    for (auto _ : state) {
        if (!SendToFerry(seq++)) state.SkipWithError("send failed");
        g_delegate.seen.WaitFor(++total);
    }
}

void BM_PlainQueueLatency(benchmark::State &state) {
    PlainQueue q;
    uint64_t total = 0;
    uint32_t seq = 0;
    for (auto _ : state) {
        q.Push(seq++);
        q.seen.WaitFor(++total);
    }
    if (q.seen.wrong.load()) state.SkipWithError("wrong payload");
}

BENCHMARK(BM_FerryToDelegate)->UseRealTime();
BENCHMARK(BM_PlainQueue)->UseRealTime();
BENCHMARK(BM_FerryToDelegateLatency)->UseRealTime();
BENCHMARK(BM_PlainQueueLatency)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    std::string dir = (std::filesystem::temp_directory_path() / "api_ferry_bench_XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) return 1;
    Sa_Streamer_Senv &senv = Sa_Streamer_Senv::defaultSenv();
    senv.setDelegate(&g_delegate);
    if (senv.initModuleWithWorkPath((dir + "/work").c_str(), (dir + "/cache").c_str(), "id", "key", "app", nullptr) !=
        0) {
        fprintf(stderr, "SDK start failed\n");
        return 1;
    }
    // A few messages through the whole path, checked, before measuring.
    auto check = [] {
        for (uint32_t i = 0; i < 100; ++i)
            if (!SendToFerry(i)) return false;
        g_delegate.seen.WaitFor(100);
        return !g_delegate.seen.wrong.load();
    };
    int rc = CosBenchRatioMain(argc, argv,
                               {{"BM_FerryToDelegate/real_time", "BM_PlainQueue/real_time", 0.5},
                                {"BM_FerryToDelegateLatency/real_time", "BM_PlainQueueLatency/real_time", 2.0,
                                 CosBenchGoal::kTimeAtMost}},
                               check);
    if (g_delegate.seen.wrong.load()) rc = 1;
    senv.destroyModule();
    senv.setDelegate(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return rc;
}
