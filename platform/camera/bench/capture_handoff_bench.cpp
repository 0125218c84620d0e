// The per-frame hand-off from a camera's capture thread to its taker:
// 1280x720 YUYV frames published into the newest-frame slot and taken by a
// consumer thread, beside a single-slot hand-off under a std::mutex and a
// std::condition_variable. Time per published frame, on the producer.
//
// Both producers fill the frame with the same copy. Both consumers stand
// for the encoder's intake: once a millisecond they take the newest frame
// and extract its luma plane (read the whole frame, write a plane). The
// single slot must be read under its lock, so there the producer waits
// while the taker reads; the newest-frame slot's taker reads a buffer of
// its own and the producer never waits.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "cam_frame_slot.h"
#include "camera.h"
#include "cos_bench_ratio.h"

namespace {

constexpr int32_t kW = 1280, kH = 720;
constexpr auto kTakerPeriod = std::chrono::milliseconds(1);

const CamBuffer &Source() {
    static CamBuffer b;
    if (b.bytes.empty()) Cam_DrawTestPicture(b, kW, kH, 3, 0x12345678u);
    return b;
}

// The taker's work: the luma plane of a packed 4:2:2 frame.
void Luma(const uint8_t *yuyv, std::vector<uint8_t> &y) {
    for (size_t i = 0; i < y.size(); ++i) y[i] = yuyv[i * 2];
    benchmark::DoNotOptimize(y.data());
}

void BM_CaptureHandOff(benchmark::State &state) {
    const CamBuffer &src = Source();
    CamFrameSlot slot;
    std::atomic<bool> stop{false};
    uint64_t taken = 0;
    std::thread consumer([&] {
        std::vector<uint8_t> y(static_cast<size_t>(kW) * kH);
        auto next = std::chrono::steady_clock::now();
        for (;;) {
            std::this_thread::sleep_until(next += kTakerPeriod);
            slot.waitFresh();
            const CamBuffer *b = slot.take();
            if (b->sequence == UINT64_MAX) break;
            Luma(b->bytes.data(), y);
            ++taken;
        }
    });
    uint64_t n = 0;
    for (auto _ : state) {
        CamBuffer &b = slot.back();
        b.bytes.resize(src.bytes.size());
        memcpy(b.bytes.data(), src.bytes.data(), src.bytes.size());
        b.width = kW;
        b.height = kH;
        b.stride = kW * 2;
        b.sequence = n++;
        slot.publish();
    }
    slot.back().sequence = UINT64_MAX;
    slot.publish();
    consumer.join();
    (void)stop;
    state.counters["taken"] = static_cast<double>(taken);
}

void BM_MutexCondHandOff(benchmark::State &state) {
    const CamBuffer &src = Source();
    std::mutex mu;
    std::condition_variable cv;
    std::vector<uint8_t> slot(src.bytes.size());
    bool fresh = false, stop = false;
    uint64_t taken = 0;
    std::thread consumer([&] {
        std::vector<uint8_t> y(static_cast<size_t>(kW) * kH);
        auto next = std::chrono::steady_clock::now();
        for (;;) {
            std::this_thread::sleep_until(next += kTakerPeriod);
            std::unique_lock<std::mutex> l(mu);
            cv.wait(l, [&] { return fresh || stop; });
            if (stop) break;
            Luma(slot.data(), y);
            fresh = false;
            ++taken;
        }
    });
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> g(mu);
            memcpy(slot.data(), src.bytes.data(), src.bytes.size());
            fresh = true;
        }
        cv.notify_one();
    }
    {
        std::lock_guard<std::mutex> g(mu);
        stop = true;
    }
    cv.notify_one();
    consumer.join();
    state.counters["taken"] = static_cast<double>(taken);
}

BENCHMARK(BM_CaptureHandOff);
BENCHMARK(BM_MutexCondHandOff);

}  // namespace

int main(int argc, char **argv) {
    return CosBenchRatioMain(argc, argv,
                             {{"BM_CaptureHandOff", "BM_MutexCondHandOff", 1.0, CosBenchGoal::kTimeAtMost}});
}
