// The session-backed live encoder, its ticks driven by the test: ten seconds
// of camera frames through the H.264 session come out as NAL lists that,
// joined, decode clean; key frames carry SPS, PPS, then the IDR slice; a
// resolution change brings the new session's parameter sets; raw output,
// the software fallback and the unused BGRA time text.
#include <gtest/gtest.h>

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cstdlib>

#include "cos_log_capture.h"
#include "cos_run_tool.h"
#include "cos_test_dir.h"
#include "encoder_test_util.h"
#include "hardware_encoder.h"
#include "yuv_convert.h"

using namespace enctest;

namespace {

// Records each NAL list as it came (count, types) besides the joined unit.
class NalSink : public RecordingSink {
public:
    struct List {
        std::vector<int> types;
        std::vector<uint32_t> lens;
        bool key;
        bool startCodes;
    };
    void sendH264NalData(uint8_t *const *nal, const uint32_t *len, uint64_t num, uint32_t ts, bool key, int32_t camera,
                         int32_t stream) override {
        List l{{}, {}, key, true};
        for (uint64_t i = 0; i < num; ++i) {
            l.types.push_back(len[i] > 4 ? nal[i][4] & 0x1F : -1);
            l.lens.push_back(len[i]);
            l.startCodes = l.startCodes && len[i] > 4 && nal[i][0] == 0 && nal[i][1] == 0 && nal[i][2] == 0 && nal[i][3] == 1;
        }
        {
            std::lock_guard<std::mutex> g(mu_);
            lists_.push_back(l);
        }
        RecordingSink::sendH264NalData(nal, len, num, ts, key, camera, stream);
    }
    std::vector<List> lists() {
        std::lock_guard<std::mutex> g(mu_);
        return lists_;
    }

private:
    std::mutex mu_;
    std::vector<List> lists_;
};

struct Rig {
    NalSink sink;
    StepClock clock;
    TestWatermark wm;
    std::unique_ptr<Encoder> enc;
    HardwareEncoder *hw = nullptr;

    Rig(int32_t w, int32_t h, int32_t bitrate = 512) {
        enc = HardwareEncoder_Create({&sink, &wm, &clock, true}, w, h, 90, bitrate, 15, 30);
        hw = dynamic_cast<HardwareEncoder *>(enc.get());
    }
    void feed(const Bytes &f, int32_t w, int32_t h) { enc->recvOutputSampleBuffer({f.data(), w, h, 2 * w, EN_YUV_FOURCC_YUY2}); }
    // One camera frame, one tick, its output handed on.
    void step(const Bytes &f, int32_t w, int32_t h) {
        feed(f, w, h);
        hw->EncodeAndSend();
        hw->completeFrames();
    }
};

TEST(HardwareEncoder, TenSecondsDecodeCleanAndKeyFramesCarryTheirParameterSets) {
    constexpr int kFrames = 150;  // 10 s at 15 frames per second
    Rig rig(640, 480);
    ASSERT_NE(rig.hw, nullptr);
    rig.enc->start();
    rig.hw->EncodeAndSend();  // the start is done
    TestsrcFrames src(640, 480, "yuyv422", kFrames);
    Bytes f;
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_TRUE(src.next(f));
        rig.step(f, 640, 480);
        if (i == 70) rig.enc->forceEncodeIDRFrame();
    }
    const auto lists = rig.sink.lists();
    ASSERT_EQ(lists.size(), static_cast<size_t>(kFrames));
    int keys = 0;
    for (size_t i = 0; i < lists.size(); ++i) {
        const auto &l = lists[i];
        SCOPED_TRACE(i);
        EXPECT_TRUE(l.startCodes);
        EXPECT_LE(l.types.size(), kHwEncMaxSentNals);
        const bool idr = std::count(l.types.begin(), l.types.end(), 5) > 0;
        EXPECT_EQ(l.key, idr);
        if (l.key) {
            ++keys;
            ASSERT_GE(l.types.size(), 3u);
            EXPECT_EQ(l.types[0], 7);
            EXPECT_EQ(l.types[1], 8);
            EXPECT_EQ(l.types[2], 5);
            EXPECT_EQ(l.types.size(), 3u);  // one slice + 2
        } else {
            EXPECT_EQ(l.types, std::vector<int>{1});
        }
    }
    // The first frame, the forced one (frame 72: the request lands on the
    // next tick), and every 30 frames from the last.
    EXPECT_TRUE(lists[0].key);
    EXPECT_TRUE(lists[71].key);
    EXPECT_GE(keys, 5);
    const auto units = rig.sink.units();
    for (size_t i = 1; i < units.size(); ++i) EXPECT_GT(units[i].ts, units[i - 1].ts);
    CosTestDir dir;
    const std::string path = dir.Sub("live.h264");
    WriteFile(path, units);
    CosToolResult dec = CosRunTool("ffmpeg -v error -f h264 -i " + path + " -f null -", {.withErr = true});
    EXPECT_EQ(dec.status, 0);
    EXPECT_EQ(dec.out, "");
    CosToolResult n = CosRunTool(
        "ffprobe -v error -count_frames -show_entries stream=nb_read_frames,width,height -of csv=p=0 " + path,
        {.withErr = true});
    EXPECT_EQ(n.out, "640,480,150");
}

TEST(HardwareEncoder, ResolutionChangeBringsTheNewSessionsParameterSets) {
    Rig rig(640, 480);
    ASSERT_NE(rig.hw, nullptr);
    rig.enc->start();
    rig.hw->EncodeAndSend();
    TestsrcFrames small(640, 480, "yuyv422", 10);
    TestsrcFrames large(1280, 720, "yuyv422", 10);
    Bytes f;
    while (small.next(f)) rig.step(f, 640, 480);
    const size_t before = rig.sink.units().size();
    ASSERT_EQ(before, 10u);
    rig.enc->changeResolutionWithWidth(1280, 720, 15, 1024, 30, 90);
    EXPECT_EQ(rig.enc->getWidth(), 1280);
    while (large.next(f)) rig.step(f, 1280, 720);
    const auto units = rig.sink.units();
    ASSERT_EQ(units.size(), 20u);
    EXPECT_TRUE(units[before].key);
    CosTestDir dir;
    const std::string after = dir.Sub("after.h264");
    WriteFile(after, units, before);
    CosToolResult size =
        CosRunTool("ffprobe -v error -show_entries stream=width,height -of csv=p=0 " + after, {.withErr = true});
    EXPECT_EQ(size.out, "1280,720");
    const std::string all = dir.Sub("all.h264");
    WriteFile(all, units);
    CosToolResult dec = CosRunTool("ffmpeg -v error -f h264 -i " + all + " -f null -", {.withErr = true});
    EXPECT_EQ(dec.out, "");
    CosToolResult sizes = CosRunTool(
        "ffprobe -v error -show_frames -show_entries frame=width,height -of csv=p=0 " + all + " | uniq -c",
        {.withErr = true});
    EXPECT_NE(sizes.out.find("10 640,480"), std::string::npos) << sizes.out;
    EXPECT_NE(sizes.out.find("10 1280,720"), std::string::npos) << sizes.out;
}

// Raw output comes from the tick's own buffer; a key-frame request made
// while the encoded stream is off waits for the next submitted frame.
TEST(HardwareEncoder, RawOutputAndAPendingKeyFrameRequest) {
    Rig rig(320, 240);
    ASSERT_NE(rig.hw, nullptr);
    rig.sink.keepRawData(true);
    rig.enc->startGetRawVideo();
    TestsrcFrames src(320, 240, "yuyv422", 40);
    Bytes f;
    for (int i = 0; i < 35; ++i) {
        ASSERT_TRUE(src.next(f));
        rig.step(f, 320, 240);
    }
    EXPECT_EQ(rig.sink.rawCount(), 35u);
    EXPECT_EQ(rig.sink.unitCount(), 0u);
    Bytes cur;
    int32_t w = 0, h = 0;
    ASSERT_TRUE(rig.enc->GetOneFrameToDetectWithFrameData(cur, &w, &h));
    EXPECT_EQ(rig.sink.raws().back().data, cur);
    rig.enc->start();
    rig.hw->EncodeAndSend();
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(src.next(f));
        rig.step(f, 320, 240);
    }
    const auto lists = rig.sink.lists();
    ASSERT_EQ(lists.size(), 5u);
    EXPECT_TRUE(lists[0].key);
    EXPECT_FALSE(lists[1].key);
    EXPECT_TRUE(rig.hw->timerRunning());
}

TEST(HardwareEncoder, WithoutASessionTheSoftwareEncoderTakesOver) {
    CosLogCapture logs;
    RecordingSink sink;
    // A bit rate of 0 is no property the session takes.
    auto enc = HardwareEncoder_Create({&sink, nullptr, nullptr, true}, 320, 240, 90, 0, 15, 30);
    ASSERT_NE(enc, nullptr);
    EXPECT_EQ(dynamic_cast<HardwareEncoder *>(enc.get()), nullptr);
    EXPECT_NE(dynamic_cast<SoftwareEncoder *>(enc.get()), nullptr);
    EXPECT_TRUE(logs.Has("the software encoder takes the stream"));
    EXPECT_EQ(HardwareEncoder_Create({}, 321, 240, 90, 512, 15, 30), nullptr);
}

// The time text in white, only in its band: 25 px of Liberation Serif at
// 450 from the bottom of a 480-row picture, so rows 30 down to about 6.
TEST(HardwareEncoder, AddWaterDrawsWhiteTextInItsBandOnly) {
    setenv("TZ", "UTC", 1);
    constexpr int W = 640, H = 480;
    std::vector<uint8_t> bgra(static_cast<size_t>(W) * H * 4, 0);
    for (size_t i = 3; i < bgra.size(); i += 4) bgra[i] = 255;  // opaque black
    HardwareEncoder::addWater(bgra.data(), W, H, W * 4);
    int white = 0, top = H, bottom = -1, right = -1;
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const uint8_t *p = &bgra[(static_cast<size_t>(y) * W + x) * 4];
            if (p[0] > 200 && p[1] > 200 && p[2] > 200) {
                ++white;
                top = std::min(top, y);
                bottom = std::max(bottom, y);
                right = std::max(right, x);
                EXPECT_EQ(p[0], p[2]);  // grey: no colour fringes
            }
        }
    }
    EXPECT_GT(white, 200);
    const int baseline = H - 450;
    EXPECT_GE(top, baseline - 25);
    EXPECT_LE(bottom, baseline + 8);  // descenders
    EXPECT_LT(right, 5 + 25 * 19);     // 19 characters
    // Nothing outside a bad call's picture.
    HardwareEncoder::addWater(nullptr, W, H, W * 4);
    HardwareEncoder::addWater(bgra.data(), W, H, W);
    // Cairo and fontconfig keep their font caches for the process: let go
    // of them so that the leak check sees only ours.
    cairo_debug_reset_static_data();
    FcFini();
}

}  // namespace
