// The software live encoder on its real tick timer, with frames arriving on
// one thread, copies taken on another and the resolution changed on a third.
#include <gtest/gtest.h>

#include <algorithm>

#include "cos_run_tool.h"
#include "cos_test_dir.h"
#include "encoder_test_util.h"
#include "software_encoder.h"
#include "yuv_convert.h"

using namespace enctest;

namespace {

Bytes Grey(int32_t w, int32_t h, uint8_t y) {
    Bytes f(static_cast<size_t>(w) * h * 2);
    for (size_t i = 0; i < f.size(); i += 2) {
        f[i] = y;
        f[i + 1] = 128;
    }
    return f;
}

// The timer ticks on its own: each new frame goes out once, raw and encoded.
TEST(SoftwareEncoderMt, TimerSendsEachNewFrame) {
    RecordingSink sink;
    StepClock clock;
    auto enc = SoftwareEncoder::initWithWidth({&sink, nullptr, &clock, false}, 640, 480, 90, 256, 15, 30);
    ASSERT_NE(nullptr, enc);
    enc->start();
    enc->startGetRawVideo();
    ASSERT_TRUE(enc->timerRunning());  // also: the start is done before the first frame
    const Bytes f = Grey(640, 480, 80);
    for (size_t n = 1; n <= 3; ++n) {
        enc->recvOutputSampleBuffer({f.data(), 640, 480, 1280, EN_YUV_FOURCC_YUY2});
        ASSERT_TRUE(sink.waitUntil([&] { return sink.unitsLocked().size() >= n && sink.rawLensLocked().size() >= n; }));
    }
    // A new frame rate reopens the codec and restarts the tick at the new
    // period: frames keep flowing, the next one an IDR picture.
    enc->AdjustEncoderParamFramerate(30, 256, 30, 90);
    ASSERT_TRUE(enc->timerRunning());
    enc->recvOutputSampleBuffer({f.data(), 640, 480, 1280, EN_YUV_FOURCC_YUY2});
    ASSERT_TRUE(sink.waitUntil([&] { return sink.unitsLocked().size() >= 4; }));
    EXPECT_EQ(30, enc->getFramerate());
    const auto units = sink.units();
    EXPECT_TRUE(units[0].key);
    EXPECT_EQ((std::vector<int>{7, 8, 5}), NalTypes(units[0].data));
    EXPECT_FALSE(units[1].key);
    EXPECT_TRUE(units[3].key);
    enc->stop();
    enc->stopGetRawVideo();
    EXPECT_FALSE(enc->timerRunning());
}

// A resolution change from another thread while frames flow: once it
// returns, every frame sent has the new size and the stream restarts with
// an IDR picture of the new size; copies are always whole frames.
TEST(SoftwareEncoderMt, ResolutionChangeWhileFramesFlowSendsNoOldSize) {
    CosTestDir dir;
    RecordingSink sink;
    sink.keepRawData(false);
    StepClock clock;
    TestWatermark wm;
    auto enc = SoftwareEncoder::initWithWidth({&sink, &wm, &clock, false}, 1280, 720, 90, 512, 15, 30);
    ASSERT_NE(nullptr, enc);
    enc->setUseBrightness(true);
    enc->start();
    enc->startGetRawVideo();
    ASSERT_TRUE(enc->timerRunning());

    FrameTraffic traffic(*enc, Grey(640, 480, 90), {nullptr, 640, 480, 1280, EN_YUV_FOURCC_YUY2});

    EXPECT_TRUE(sink.waitUntil([&] { return sink.rawLensLocked().size() >= 3 && sink.unitsLocked().size() >= 3; }));
    enc->changeResolutionWithWidth(640, 480, 15, 256, 30, 90);
    const size_t rawMark = sink.rawCount();
    const size_t unitMark = sink.unitCount();
    EXPECT_TRUE(sink.waitUntil([&] {
        return sink.rawLensLocked().size() >= rawMark + 5 && sink.unitsLocked().size() >= unitMark + 5;
    }));
    traffic.stop();
    enc->stop();
    enc->stopGetRawVideo();
    EXPECT_FALSE(enc->timerRunning());

    EXPECT_EQ(0, traffic.badCopies());
    const auto lens = sink.rawLens();
    // Old size, then new size only; a tick may already have sent a new one
    // before the mark was read.
    const size_t firstNew = std::find(lens.begin(), lens.end(), 460800u) - lens.begin();
    EXPECT_LE(firstNew, rawMark);
    EXPECT_GE(firstNew, 3u);
    for (size_t i = 0; i < lens.size(); ++i) EXPECT_EQ(i < firstNew ? 1382400u : 460800u, lens[i]) << i;
    const auto units = sink.units();
    // The first unit of the new size is the first IDR after the old ones.
    size_t firstIdr = 1;
    while (firstIdr < units.size() && !units[firstIdr].key) ++firstIdr;
    ASSERT_LE(firstIdr, unitMark);
    const std::string dump = dir.Sub("after.264");
    WriteFile(dump, units, firstIdr);
    EXPECT_EQ("640,480", CosRunTool("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of "
                                    "csv=p=0 " + dump).out);
    EXPECT_EQ("", CosRunTool("ffmpeg -v error -i " + dump + " -f null -", {.withErr = true}).out);
}

}  // namespace
