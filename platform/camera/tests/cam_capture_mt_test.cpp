// The hand-off under a slow taker: the camera keeps its pace, late frames
// are dropped rather than queued, the preview tap reads beside it, and a
// stop from another thread ends delivery for good. Prints the delivered and
// dropped frames and the capture-to-taker p99 latency.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include "cam_capture.h"
#include "camera.h"
#include "cos_join_guard.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kSlowTaker = 150ms;  // a slow encoder: about two camera periods a frame

TEST(CamCaptureMt, SlowTakerDropsLateFramesWithoutSlowingCapture) {
    CamSystemConfig sys;
    DispatchQueue q("avDataoutput");
    std::mutex mu;
    std::condition_variable cv;
    std::vector<uint64_t> seqs;
    std::vector<uint32_t> latencies;
    std::atomic<bool> stopped{false};
    std::atomic<int> afterStop{0};
    CamCapture cap(Cam_MakeDevice(sys, Cam_ListDevices(sys, "synthetic", nullptr)[0]), q, [&](const CamFrame &f) {
        if (stopped.load()) afterStop.fetch_add(1);
        const uint32_t lat = Cam_MonotonicMs() - f.captureMs;
        std::this_thread::sleep_for(kSlowTaker);
        std::lock_guard<std::mutex> g(mu);
        seqs.push_back(f.sequence);
        latencies.push_back(lat);
        cv.notify_all();
    });
    cap.setPreviewEnabled(true);
    std::string why;
    ASSERT_EQ(0, cap.open(&why));
    ASSERT_EQ(0, cap.startRunning(&why));

    std::atomic<bool> done{false};
    std::atomic<int> previews{0};
    std::thread viewer([&] {
        std::vector<uint8_t> bytes;
        int32_t w = 0, h = 0;
        while (!done.load()) {
            if (cap.takePreview(&bytes, &w, &h)) {
                EXPECT_EQ(static_cast<size_t>(w) * h * 2, bytes.size());
                previews.fetch_add(1);
            }
            std::this_thread::sleep_for(5ms);
        }
    });
    CosJoinGuard joined([&] { done.store(true); }, viewer);

    const auto t0 = std::chrono::steady_clock::now();
    {
        std::unique_lock<std::mutex> l(mu);
        ASSERT_TRUE(cv.wait_for(l, 60s, [&] { return seqs.size() >= 12; }));
    }
    std::thread stopper([&] {
        cap.stopRunning();
        stopped.store(true);
    });
    stopper.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    done.store(true);
    viewer.join();

    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(0, afterStop.load());
    EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
    // The camera kept its pace: its frame numbers ran ahead of the taker.
    EXPECT_GT(seqs.back() + 1, seqs.size() * 3 / 2);
    EXPECT_GT(cap.dropped(), 0u);
    EXPECT_GT(previews.load(), 0);
    std::vector<uint32_t> sorted = latencies;
    std::sort(sorted.begin(), sorted.end());
    const uint32_t p99 = sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
    // A frame waits at most for the taker's current frame to finish.
    EXPECT_LT(p99, 1000u);
    printf("delivered %llu dropped %llu in %.1f s (camera frame %llu); capture-to-taker p99 %u ms\n",
           static_cast<unsigned long long>(cap.delivered()), static_cast<unsigned long long>(cap.dropped()), secs,
           static_cast<unsigned long long>(seqs.back()), p99);
}

}  // namespace
