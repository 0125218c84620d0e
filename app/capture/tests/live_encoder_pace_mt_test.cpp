// The live encoder's pace: frames go out as they arrive, never faster than
// the frame rate, the newest one taken. The encoder runs on its own queue
// with its wakes on real timers; the pace's clock is the test's, so each
// arrival has the time the test gives it.
#include <gtest/gtest.h>

#include <chrono>

#include "encoder_test_util.h"
#include "software_encoder.h"
#include "yuv_convert.h"

using namespace enctest;

namespace {

constexpr int32_t kW = 64, kH = 48;
constexpr auto kPeriod = std::chrono::nanoseconds(1000000000LL / 15);
constexpr auto kStart = std::chrono::seconds(100);

// The raw stream only (no codec work): every tick sends the frame it took,
// an I420 frame whose luma tells which arrival it was.
struct Paced {
    RecordingSink sink;
    PaceClock clock;
    std::unique_ptr<SoftwareEncoder> enc =
        SoftwareEncoder::initWithWidth({&sink, nullptr, &clock, false}, kW, kH, 90, 256, 15, 30);
    Paced() {
        enc->startGetRawVideo();
        EXPECT_TRUE(enc->timerRunning());
    }
    ~Paced() { enc->stopGetRawVideo(); }
    // Frame number n arrives at time t.
    void arrive(uint8_t n, std::chrono::nanoseconds t) {
        clock.at(kStart + t);
        Bytes f(static_cast<size_t>(kW) * kH * 3 / 2, n);
        enc->recvOutputSampleBuffer({f.data(), kW, kH, kW, EN_YUV_FOURCC_I420});
    }
    // Waits until n frames went out; then which arrivals they were.
    std::vector<uint8_t> sentAfter(size_t n) {
        EXPECT_TRUE(sink.waitUntil([&] { return sink.rawLensLocked().size() >= n; }));
        enc->timerRunning();  // the ticks the arrivals queued have run
        std::vector<uint8_t> v;
        for (const auto &r : sink.raws()) v.push_back(r.data.empty() ? 0 : r.data[0]);
        return v;
    }
};

// A camera at the frame rate whose frames come early or late, by less than
// 15/16 of a period from the latest to the earliest: every frame goes out
// on its arrival, none waits.
TEST(LiveEncoderPaceMt, FramesAtTheRateGoOutOnArrivalThroughJitter) {
    Paced p;
    const int jitterMs[] = {0, 45, -5, 30, -10, 0, 40, -12};
    for (uint8_t i = 0; i < 8; ++i) {
        p.arrive(i + 1, kPeriod * i + std::chrono::milliseconds(jitterMs[i]));
        EXPECT_EQ(i + 1u, p.sentAfter(i + 1).size());
    }
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}), p.sentAfter(8));
    EXPECT_EQ(8u, p.enc->pacedTicks());
    EXPECT_EQ(0u, p.enc->wokenTicks());
}

// After a frame came later than the slack allows, the next early one waits
// once (for the wake), the one after is left to its successor, and from
// then on frames go out on arrival again: a late frame does not keep the
// ones after it waiting.
TEST(LiveEncoderPaceMt, ALateFrameCostsOneWaitAndOneFrameThenNone) {
    Paced p;
    const auto late = std::chrono::milliseconds(75);
    const auto slack = kPeriod - kPeriod / 16;  // how early a frame may go
    p.arrive(1, {});
    ASSERT_EQ(1u, p.sentAfter(1).size());
    p.arrive(2, kPeriod + late);
    ASSERT_EQ(2u, p.sentAfter(2).size());
    p.arrive(3, kPeriod * 2);              // early for the pace: held
    EXPECT_EQ(2u, p.sentAfter(2).size());
    p.clock.at(kStart + kPeriod * 2 + late - slack);  // the wake's moment
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), p.sentAfter(3));
    p.arrive(4, kPeriod * 3);              // early again, right after a wait: left
    EXPECT_EQ(3u, p.sentAfter(3).size());
    for (uint8_t i = 5; i <= 8; ++i) {
        p.arrive(i, kPeriod * (i - 1));
        p.enc->timerRunning();  // each frame's tick runs before the next arrives
    }
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 5, 6, 7, 8}), p.sentAfter(7));
    EXPECT_EQ(1u, p.enc->wokenTicks());
}

// A camera four times as fast as the frame rate: never more frames than
// the rate allows (one more at the edge of the span), each one the newest
// of its moment; a frame held when the camera stops goes out late, not
// never.
TEST(LiveEncoderPaceMt, AFasterCameraIsHeldToTheRateAndTheLastFrameStillGoes) {
    Paced p;
    constexpr int kPeriods = 30;
    uint8_t n = 0;
    for (int q = 0; q < kPeriods * 4; ++q) {
        p.arrive(static_cast<uint8_t>(++n), kPeriod * q / 4);
        p.enc->timerRunning();
    }
    const std::vector<uint8_t> sent = p.sentAfter(1);
    EXPECT_LE(sent.size(), kPeriods + 1u);
    EXPECT_GE(sent.size(), kPeriods - 2u);
    for (size_t i = 1; i < sent.size(); ++i) EXPECT_LT(sent[i - 1], sent[i]) << i;
    // The camera stops with its last frame held: the late wake sends it once
    // its time has come.
    p.clock.at(kStart + kPeriod * (kPeriods + 2));
    EXPECT_TRUE(p.sink.waitUntil([&] {
        const auto &raws = p.sink.rawsLocked();
        return !raws.empty() && !raws.back().data.empty() && raws.back().data[0] == n;
    }));
}

}  // namespace
