// A slow encoder behind the video manager: frames it is too late for are
// dropped at the capture's newest-frame slot, so delivery keeps the
// camera's pace and a frame waits at most for the one being prepared; the
// main queue's synchronous step on "avDataoutput" (the resolution change)
// runs while frames flow, with quality, brightness and focus changes from
// other threads. Prints delivered and dropped frames and the
// capture-to-encoder p99 latency.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "cos_join_guard.h"
#include "video_manager_test_util.h"

namespace {

using namespace vmtest;
constexpr auto kSlowPrepare = 150ms;  // per frame, on the capture queue

// Reads the capture-time code of each prepared frame and takes its time.
class SlowWatermark : public EncoderWatermark {
public:
    void brightnessAdjustWithYUVData(uint8_t *, int32_t, int32_t) override {}
    void addWaterMark(uint8_t *y, int32_t w, int32_t h) override {
        if (w == 640 && h == 480) {
            const uint32_t code = Cam_ReadCode(y, w, 0, 0);
            const uint32_t now = Cam_MonotonicMs();
            std::lock_guard<std::mutex> g(mu);
            if (now - code < 10000) {
                codes.push_back(code);
                latencies.push_back(now - code);
            }
        }
        std::this_thread::sleep_for(kSlowPrepare);
    }
    void addLogoWaterMarkWithYBuf(uint8_t *, uint8_t *, uint8_t *, int32_t, int32_t) override {}

    std::mutex mu;
    std::vector<uint32_t> codes, latencies;
};

TEST(VideoManagerMt, SlowEncoderDropsLateFramesAndTheSyncStepRunsWhileFramesFlow) {
    SlowWatermark watermark;
    enctest::RecordingSink sink;
    MainThread main;
    VideoManagerConfig cfg;
    cfg.camera = "synthetic";
    VideoManagerPorts ports;
    ports.encoder.watermark = &watermark;
    ports.encoder.sink = &sink;
    Manager vm(main, cfg, ports);
    main.run([&] {
        vm->start();
        vm->getEncoder()->start();
    });
    ASSERT_TRUE(vm.waitFrames(12));

    uint32_t p99 = 0;
    size_t delivered = 0, dropped = 0;
    {
        std::lock_guard<std::mutex> g(watermark.mu);
        ASSERT_GE(watermark.codes.size(), 10u);
        delivered = watermark.codes.size();
        const double span = watermark.codes.back() - watermark.codes.front();
        const size_t camera = static_cast<size_t>(span * kCamFramesPerSecond / 1000.0 + 1.5);
        dropped = camera > delivered ? camera - delivered : 0;
        std::vector<uint32_t> sorted = watermark.latencies;
        std::sort(sorted.begin(), sorted.end());
        p99 = sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
        EXPECT_TRUE(std::is_sorted(watermark.codes.begin(), watermark.codes.end()));
    }
    EXPECT_GT(dropped, delivered / 2);  // the camera ran at its pace, about two frames per preparation
    EXPECT_LT(p99, 1000u);
    printf("delivered %zu dropped %zu; capture-to-encoder p99 %u ms with a %lld ms encoder\n", delivered, dropped, p99,
           static_cast<long long>(kSlowPrepare.count()));

    // The synchronous step while frames flow, beside calls from other threads.
    std::atomic<bool> done{false};
    std::thread others([&] {
        for (int i = 0; !done.load(); ++i) {
            vm->changeVideoQualityLevel(i % 3);
            vm->brightnessAdjust(i % 2 == 0);
            vm->setFocusWithX(i * 37 % 700, i * 11 % 500);
            (void)vm->bitrateWithCamera(0, 0);
            (void)vm->resolutionWithCamera(0, 0);
            std::this_thread::sleep_for(20ms);
        }
    });
    CosJoinGuard joined([&] { done.store(true); }, others);
    for (int i = 0; i < 6; ++i) {
        vm->changeResolution(i % 2 == 0 ? 4 : 1);
        main.run([] {});
        EXPECT_EQ(i % 2 == 0 ? 1280 : 640, vm->getEncoder()->getWidth());
        ASSERT_TRUE(vm.waitFrames(2));
    }
    done.store(true);
    others.join();
    main.run([&] { vm->stop(); });
}

}  // namespace
