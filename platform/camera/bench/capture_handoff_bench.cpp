// The per-frame hand-off from a camera's capture thread to its taker:
// 1280x720 YUYV frames published into the newest-frame slot and taken by a
// consumer thread, beside a single-slot hand-off under a std::mutex and a
// std::condition_variable. Time per published frame, on the producer.
//
// Both producers fill the frame with the same copy, frame n from the n-th of
// kPictures test pictures (moving pictures with their capture-time code).
// Both consumers stand for the encoder's intake: once a millisecond they take
// the newest frame and extract its luma plane (read the whole frame, write a
// plane). The single slot must be read under its lock, so there the
// producer waits while the taker reads; the newest-frame slot's taker reads
// a buffer of its own and the producer never waits.
//
// Each taker then compares the plane it extracted (outside any lock) with
// the luma plane of the picture its frame number names, and checks that
// frame numbers only go up: a torn or stale frame fails the program, as
// does a run in which nothing came through (after its timed loop, a run
// offers its last frame until one was taken).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cam_frame_slot.h"
#include "camera.h"
#include "cos_bench_ratio.h"

namespace {

constexpr int32_t kW = 1280, kH = 720;
constexpr auto kTakerPeriod = std::chrono::milliseconds(1);

constexpr uint64_t kPictures = 4;

// The taker's work: the luma plane of a packed 4:2:2 frame.
void Luma(const uint8_t *yuyv, std::vector<uint8_t> &y) {
    for (size_t i = 0; i < y.size(); ++i) y[i] = yuyv[i * 2];
    benchmark::DoNotOptimize(y.data());
}

struct Picture {
    CamBuffer frame;
    std::vector<uint8_t> luma;
};

const Picture &Source(uint64_t n) {
    static const std::vector<Picture> pictures = [] {
        std::vector<Picture> p(kPictures);
        for (uint64_t i = 0; i < kPictures; ++i) {
            Cam_DrawTestPicture(p[i].frame, kW, kH, 3 + i * 7, 0x12345678u + static_cast<uint32_t>(i));
            p[i].luma.resize(static_cast<size_t>(kW) * kH);
            Luma(p[i].frame.bytes.data(), p[i].luma);
        }
        return p;
    }();
    return pictures[n % kPictures];
}

// What a taker saw: frames taken, and those whose plane or number was wrong.
struct Taken {
    std::atomic<uint64_t> frames{0};
    uint64_t wrong = 0;
    uint64_t last = 0;
    void Check(uint64_t seq, const std::vector<uint8_t> &y) {
        if ((frames.load() > 0 && seq <= last) || y != Source(seq).luma) ++wrong;
        last = seq;
        frames.fetch_add(1);
    }
    void Wrong() {
        ++wrong;
        frames.fetch_add(1);
    }
    // After the timed loop (a short run may end before the taker's first
    // period): the last frame offered again until one was taken, so that
    // every run checks what came through.
    template <class Offer>
    void AtLeastOne(Offer offer) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (frames.load() == 0 && std::chrono::steady_clock::now() < until) {
            offer();
            std::this_thread::sleep_for(kTakerPeriod);
        }
    }
};

void Report(benchmark::State &state, const Taken &t) {
    state.counters["taken"] = static_cast<double>(t.frames.load());
    if (t.frames.load() == 0 || t.wrong != 0) {
        CosBenchMismatch(state, std::to_string(t.wrong) + " of " + std::to_string(t.frames.load()) +
                                    " frames taken were torn, stale or out of order");
    }
}

void BM_CaptureHandOff(benchmark::State &state) {
    CamFrameSlot slot;
    Taken taken;
    std::atomic<bool> stop{false};  // beside the last frame's mark: a wrong slot may never hand that one out
    std::thread consumer([&] {
        std::vector<uint8_t> y(static_cast<size_t>(kW) * kH);
        auto next = std::chrono::steady_clock::now();
        for (;;) {
            std::this_thread::sleep_until(next += kTakerPeriod);
            slot.waitFresh();
            const CamBuffer *b = slot.take();
            if (stop.load() || b->sequence == UINT64_MAX) break;
            if (b->bytes.size() != Source(0).frame.bytes.size()) {
                taken.Wrong();  // not a frame at all
                continue;
            }
            Luma(b->bytes.data(), y);
            taken.Check(b->sequence, y);
        }
    });
    uint64_t n = 0;
    const auto fill = [&](uint64_t seq) {
        const CamBuffer &src = Source(seq).frame;
        CamBuffer &b = slot.back();
        b.bytes.resize(src.bytes.size());
        memcpy(b.bytes.data(), src.bytes.data(), src.bytes.size());
        b.width = kW;
        b.height = kH;
        b.stride = kW * 2;
        b.sequence = seq;
        slot.publish();
    };
    for (auto _ : state) fill(n++);
    taken.AtLeastOne([&] {
        if (!slot.fresh()) fill(n++);
    });
    stop.store(true);
    slot.back().sequence = UINT64_MAX;
    slot.publish();
    consumer.join();
    Report(state, taken);
}

void BM_MutexCondHandOff(benchmark::State &state) {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<uint8_t> slot(Source(0).frame.bytes.size());
    uint64_t slotSeq = 0;
    bool fresh = false, stop = false;
    Taken taken;
    std::thread consumer([&] {
        std::vector<uint8_t> y(static_cast<size_t>(kW) * kH);
        auto next = std::chrono::steady_clock::now();
        for (;;) {
            std::this_thread::sleep_until(next += kTakerPeriod);
            uint64_t seq = 0;
            {
                std::unique_lock<std::mutex> l(mu);
                cv.wait(l, [&] { return fresh || stop; });
                if (stop) break;
                Luma(slot.data(), y);
                seq = slotSeq;
                fresh = false;
            }
            taken.Check(seq, y);
        }
    });
    uint64_t n = 0;
    const auto fill = [&](uint64_t seq) {
        const CamBuffer &src = Source(seq).frame;
        {
            std::lock_guard<std::mutex> g(mu);
            memcpy(slot.data(), src.bytes.data(), src.bytes.size());
            slotSeq = seq;
            fresh = true;
        }
        cv.notify_one();
    };
    for (auto _ : state) fill(n++);
    taken.AtLeastOne([&] { fill(n++); });
    {
        std::lock_guard<std::mutex> g(mu);
        stop = true;
    }
    cv.notify_one();
    consumer.join();
    Report(state, taken);
}

BENCHMARK(BM_CaptureHandOff);
BENCHMARK(BM_MutexCondHandOff);

}  // namespace

int main(int argc, char **argv) {
    Source(0);  // the pictures drawn before any timing
    return CosBenchRatioMain(argc, argv,
                             {{"BM_CaptureHandOff", "BM_MutexCondHandOff", 1.0, CosBenchGoal::kTimeAtMost}});
}
