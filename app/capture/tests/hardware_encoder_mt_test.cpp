// The session-backed live encoder on its real tick timer: frames arriving
// on one thread, copies taken on another, the resolution changed on a
// third, while the session hands its output on from its own thread.
#include <gtest/gtest.h>

#include <algorithm>

#include "cos_run_tool.h"
#include "cos_test_dir.h"
#include "encoder_test_util.h"
#include "hardware_encoder.h"
#include "yuv_convert.h"

using namespace enctest;

namespace {

Bytes Grey(int32_t w, int32_t h, uint8_t y) {
    Bytes f(static_cast<size_t>(w) * h * 2);
    for (size_t i = 0; i < f.size(); i += 2) {
        f[i] = static_cast<uint8_t>(y + i % 7);
        f[i + 1] = 128;
    }
    return f;
}

// Once the change returns no unit of the old session comes any more, and
// the new size starts with an IDR picture with the new parameter sets.
TEST(HardwareEncoderMt, ResolutionChangeWhileFramesFlow) {
    CosTestDir dir;
    RecordingSink sink;
    sink.keepRawData(false);
    StepClock clock;
    TestWatermark wm;
    auto enc = HardwareEncoder::initWithWidth({&sink, &wm, &clock, false}, 1280, 720, 90, 512, 15, 30);
    ASSERT_NE(nullptr, enc);
    enc->start();
    enc->startGetRawVideo();
    ASSERT_TRUE(enc->timerRunning());

    FrameTraffic traffic(*enc, Grey(640, 480, 90), {nullptr, 640, 480, 1280, EN_YUV_FOURCC_YUY2});

    EXPECT_TRUE(sink.waitUntil([&] { return sink.rawLensLocked().size() >= 3 && sink.unitsLocked().size() >= 3; }));
    enc->forceEncodeIDRFrame();
    enc->AdjustEncoderParamFramerate(15, 768, 20, 90);
    enc->changeResolutionWithWidth(640, 480, 15, 256, 30, 90);
    const size_t unitMark = sink.unitCount();
    const size_t rawMark = sink.rawCount();
    EXPECT_TRUE(sink.waitUntil([&] {
        return sink.rawLensLocked().size() >= rawMark + 5 && sink.unitsLocked().size() >= unitMark + 5;
    }));
    traffic.stop();
    enc->stop();
    enc->stopGetRawVideo();
    EXPECT_FALSE(enc->timerRunning());
    EXPECT_EQ(0, traffic.badCopies());

    const auto units = sink.units();
    ASSERT_GT(units.size(), unitMark);
    EXPECT_TRUE(units[unitMark].key);
    EXPECT_EQ((std::vector<int>{7, 8, 5}), NalTypes(units[unitMark].data));
    const std::string dump = dir.Sub("after.264");
    WriteFile(dump, units, unitMark);
    EXPECT_EQ("640,480", CosRunTool("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of "
                                    "csv=p=0 " + dump).out);
    EXPECT_EQ("", CosRunTool("ffmpeg -v error -i " + dump + " -f null -", {.withErr = true}).out);
    const std::string all = dir.Sub("all.264");
    WriteFile(all, units);
    EXPECT_EQ("", CosRunTool("ffmpeg -v error -i " + all + " -f null -", {.withErr = true}).out);
}

}  // namespace
