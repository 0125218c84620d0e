// The low-light filter: its tables against the worked examples and against
// an independent python model, the on/off decisions as a sequence table, the
// measuring period, the refused inputs, and a dark and a bright ffmpeg clip
// through the assistor, read back by ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api_fakes.h"
#include "cos_run_tool.h"
#include "cos_test_dir.h"
#include "cos_test_file.h"
#include "sa_streamer_adapters.h"
#include "yuv_brightadj.h"

namespace {

constexpr uint32_t kW = 160, kH = 96;   // 5 x 3 grid points

struct StateDeleter {
    void operator()(stru_YUV_BRIGHTADJ *p) const { Yuv_BrightAdjDestroy(p); }
};
using State = std::unique_ptr<stru_YUV_BRIGHTADJ, StateDeleter>;

State Make(int32_t flag) {
    State s(Yuv_BrightAdjCreate(flag));
    EXPECT_NE(nullptr, s);
    return s;
}

// The table the filter builds for a mean: a uniform frame of that mean on a
// state that then rebuilds (64..74 only hold a correction already on).
std::array<uint8_t, 256> TableFor(uint32_t mean) {
    State s = Make(0);
    if (mean >= 64) {
        s->uiAdjOn = 1;
        s->uiLastMean = static_cast<int32_t>(mean) - 1;
    }
    std::vector<uint8_t> plane(kW * kH, static_cast<uint8_t>(mean));
    EXPECT_EQ(0u, Yuv_BrightAdjFrame(s.get(), plane.data(), kW, kH, kW));
    EXPECT_EQ(1, s->uiAdjOn) << mean;
    EXPECT_EQ(static_cast<int32_t>(mean), s->uiLastMean);
    std::array<uint8_t, 256> lut{};
    std::copy(std::begin(s->aucLut), std::end(s->aucLut), lut.begin());
    EXPECT_EQ(std::vector<uint8_t>(plane.size(), lut[mean]), plane);
    return lut;
}

TEST(BrightAdj, CreateAndDestroy) {
    State every = Make(0), period = Make(1);
    EXPECT_EQ(0, every->uiAdjOn);
    EXPECT_EQ(255, every->uiLastMean);
    EXPECT_EQ(0, every->uiPeriod);
    EXPECT_EQ(-1, every->uiFrameCnt);
    EXPECT_EQ(8, period->uiPeriod);
    EXPECT_EQ(7, period->uiFrameCnt);
    EXPECT_EQ(0u, Yuv_BrightAdjDestroy(nullptr));
}

TEST(BrightAdj, WorkedExampleTables) {
    std::array<uint8_t, 256> t32 = TableFor(32), t50 = TableFor(50), t64 = TableFor(64);
    for (int i = 0; i <= 63; i++) EXPECT_EQ(3 * i, t32[i]) << i;
    EXPECT_EQ(192, t32[64]);
    EXPECT_EQ(255, t32[255]);
    for (int i = 0; i <= 145; i++) EXPECT_EQ(46 + i, t50[i]) << i;
    EXPECT_EQ(192, t50[146]);
    EXPECT_EQ(255, t50[255]);
    EXPECT_TRUE(std::is_sorted(t50.begin() + 146, t50.end()));
    for (int i = 0; i <= 159; i++) EXPECT_EQ(32 + i, t64[i]) << i;
}

TEST(BrightAdj, TablesMatchThePythonModelForEveryDarkMean) {
    CosToolResult model = CosRunTool(CosPython() + " " + CosTestSourceDir() + "/brightadj_model.py");
    ASSERT_EQ(0, model.status) << model.out;
    std::string ours;
    for (uint32_t m = 1; m <= 74; m++) {
        std::array<uint8_t, 256> t = TableFor(m);
        ours += std::to_string(m) + ":" + CosHex(t.data(), t.size()) + (m < 74 ? "\n" : "");
    }
    EXPECT_EQ(model.out, ours);
}

// One frame after another on one state (measured every frame): the frame's
// mean, then whether the correction is on and which mean its table is for,
// and whether the frame was mapped.
struct Step {
    uint8_t mean;
    int32_t on;
    int32_t tableMean;
};

TEST(BrightAdj, HysteresisSequences) {
    const std::map<std::string, std::vector<Step>> cases = {
        {"dark keeps its table two below",
         {{40, 1, 40}, {39, 1, 40}, {38, 1, 40}, {41, 1, 41}, {37, 1, 37}}},
        {"band holds within four above",
         {{63, 1, 63}, {66, 1, 66}, {70, 1, 70}, {65, 0, 70}, {66, 0, 70}}},
        {"dark again from the band", {{63, 1, 63}, {66, 1, 66}, {70, 1, 70}, {63, 1, 63}}},
        {"band never switches on", {{64, 0, 255}, {70, 0, 255}, {40, 1, 40}, {75, 0, 40}, {74, 0, 40}}},
        {"bright and black switch off", {{40, 1, 40}, {80, 0, 40}, {40, 1, 40}, {0, 0, 40}}},
    };
    for (const auto &[name, steps] : cases) {
        State s = Make(0);
        for (size_t i = 0; i < steps.size(); i++) {
            const Step &st = steps[i];
            std::vector<uint8_t> plane(kW * kH, st.mean);
            ASSERT_EQ(0u, Yuv_BrightAdjFrame(s.get(), plane.data(), kW, kH, kW));
            EXPECT_EQ(st.on, s->uiAdjOn) << name << " step " << i;
            EXPECT_EQ(st.tableMean, s->uiLastMean) << name << " step " << i;
            const uint8_t want = st.on == 1 ? TableFor(static_cast<uint32_t>(st.tableMean))[st.mean] : st.mean;
            EXPECT_EQ(std::vector<uint8_t>(plane.size(), want), plane) << name << " step " << i;
        }
    }
}

TEST(BrightAdj, PeriodOfEightMeasuresFramesOneNineSeventeen) {
    State s = Make(1);
    const std::array<uint8_t, 256> t40 = TableFor(40);
    // Frame 1 dark, 2-9 bright, 10-17 dark: only 1, 9 and 17 decide.
    for (int frame = 1; frame <= 18; frame++) {
        const uint8_t mean = (frame >= 2 && frame <= 9) ? 80 : 40;
        const bool on = frame < 9 || frame >= 17;
        std::vector<uint8_t> plane(kW * kH, mean);
        ASSERT_EQ(0u, Yuv_BrightAdjFrame(s.get(), plane.data(), kW, kH, kW));
        EXPECT_EQ(on ? 1 : 0, s->uiAdjOn) << frame;
        EXPECT_EQ(on ? t40[mean] : mean, plane[0]) << frame;
        const bool measured = frame == 1 || frame == 9 || frame == 17;
        if (measured) {
            EXPECT_EQ(0, s->uiFrameCnt) << frame;
        }
    }
}

TEST(BrightAdj, GridPointsAloneSetTheMeanAndTheStrideIsHonoured) {
    // A bright picture whose grid points are dark is corrected; the bytes
    // past the width in each row are not touched.
    constexpr uint32_t kStride = kW + 8;
    std::vector<uint8_t> plane(kStride * kH, 200);
    for (uint32_t r = 0; r < kH; r += 32)
        for (uint32_t c = 0; c < kW; c += 32) plane[r * kStride + c] = 32;
    State s = Make(0);
    ASSERT_EQ(0u, Yuv_BrightAdjFrame(s.get(), plane.data(), kW, kH, kStride));
    EXPECT_EQ(32, s->uiLastMean);
    const std::array<uint8_t, 256> t32 = TableFor(32);
    EXPECT_EQ(t32[32], plane[0]);
    EXPECT_EQ(t32[200], plane[1]);
    EXPECT_EQ(200, plane[kW]);
    EXPECT_EQ(200, plane[kStride * (kH - 1) + kW + 7]);
    EXPECT_EQ(t32[200], plane[kStride * (kH - 1) + kW - 1]);
}

TEST(BrightAdj, RefusedAndEmptyInputs) {
    std::vector<uint8_t> plane(kW * kH, 40);
    const std::vector<uint8_t> before = plane;
    EXPECT_EQ(1u, Yuv_BrightAdjFrame(nullptr, plane.data(), kW, kH, kW));
    State s = Make(0);
    EXPECT_EQ(1u, Yuv_BrightAdjFrame(s.get(), nullptr, kW, kH, kW));
    EXPECT_EQ(1u, Yuv_BrightAdjFrame(s.get(), plane.data(), kW, kH, kW - 1));
    EXPECT_EQ(0u, Yuv_BrightAdjFrame(s.get(), plane.data(), 0, kH, 0));
    EXPECT_EQ(0u, Yuv_BrightAdjFrame(s.get(), plane.data(), kW, 0, kW));
    EXPECT_EQ(0u, Yuv_BrightAdjFrame(s.get(), nullptr, 0, 0, 0));
    EXPECT_EQ(before, plane);
    EXPECT_EQ(0, s->uiAdjOn);
    EXPECT_EQ(255, s->uiLastMean);
}

// ffmpeg-made clips through the assistor (stride = width), read back by
// ffmpeg: the luma plane as a gray PNG and the chroma planes by md5sum.
class BrightAdjClip : public ::testing::Test {
protected:
    static constexpr uint32_t kCW = 1280, kCH = 720, kFrames = 3;
    static constexpr size_t kFrame = kCW * kCH * 3 / 2;

    void SetUp() override {
        ApiFake::Reset();
        ASSERT_EQ(0u, Sa_Streamer_Assistor::defaultModule().initModule());
    }
    void TearDown() override {
        Sa_Streamer_Assistor::defaultModule().destroyModule();
        ApiFake::Reset();
    }
    std::string Make(const std::string &name, const std::string &filter) {
        std::string path = dir_.Sub(name + ".yuv");
        CosToolResult r = CosRunTool("ffmpeg -v error -y -f lavfi -i testsrc=size=1280x720:rate=25 " + filter +
                                         " -frames:v " + std::to_string(kFrames) +
                                         " -f rawvideo -pix_fmt yuv420p " + path,
                                     {.withErr = true});
        EXPECT_EQ(0, r.status) << r.out;
        return path;
    }
    // Every frame's luma through the assistor, into a new file.
    std::string Adjust(const std::string &in, const std::string &name) {
        std::vector<uint8_t> all = CosReadFile<std::vector<uint8_t>>(in);
        EXPECT_EQ(kFrame * kFrames, all.size());
        for (size_t off = 0; off + kFrame <= all.size(); off += kFrame)
            EXPECT_EQ(0u, Sa_Streamer_Assistor::defaultModule().brightnessAdjustWithYUVData(all.data() + off, kCW, kCH));
        std::string out = dir_.Sub(name + ".yuv");
        CosWriteFile(out, all);
        return out;
    }
    // One plane of the clip as ffmpeg reads it: "y" as PNG, "u" or "v" raw.
    std::string Plane(const std::string &yuv, const std::string &plane, const std::string &ext) {
        std::string out = dir_.Sub(yuv.substr(yuv.rfind('/') + 1) + "." + plane + "." + ext);
        std::string fmt = ext == "png" ? "-frames:v 1 -update 1 " : "-f rawvideo ";
        CosToolResult r = CosRunTool("ffmpeg -v error -y -f rawvideo -pix_fmt yuv420p -s 1280x720 -i " + yuv +
                                         " -vf extractplanes=" + plane + " -pix_fmt gray " + fmt + out,
                                     {.withErr = true});
        EXPECT_EQ(0, r.status) << r.out;
        return out;
    }
    std::string Md5(const std::string &path) {
        std::string s = CosRunTool("md5sum " + path).out;
        return s.substr(0, s.find(' '));
    }
    CosTestDir dir_;
};

TEST_F(BrightAdjClip, DarkClipIsLiftedByTheTableAndChromaStays) {
    const std::string dark = Make("dark", "-vf eq=brightness=-0.4");
    const std::string out = Adjust(dark, "dark_out");
    // The first frame's luma, back from a PNG that ffmpeg wrote.
    const std::string png = Plane(out, "y", "png");
    const std::string back = dir_.Sub("back.gray");
    ASSERT_EQ(0, CosRunTool("ffmpeg -v error -y -i " + png + " -f rawvideo -pix_fmt gray " + back).status);
    std::vector<uint8_t> got = CosReadFile<std::vector<uint8_t>>(back);
    std::vector<uint8_t> in = CosReadFile<std::vector<uint8_t>>(dark);
    ASSERT_EQ(size_t{kCW} * kCH, got.size());
    uint64_t sum = 0, points = 0;
    for (uint32_t r = 0; r < kCH; r += 32)
        for (uint32_t c = 0; c < kCW; c += 32, points++) sum += in[r * kCW + c];
    const uint32_t mean = static_cast<uint32_t>(sum / points);
    ASSERT_GE(mean, 1u);
    ASSERT_LE(mean, 63u);
    const std::array<uint8_t, 256> t = TableFor(mean);
    size_t lifted = 0;
    for (size_t i = 0; i < got.size(); i += 997) {
        ASSERT_EQ(t[in[i]], got[i]) << i;
        lifted += got[i] > in[i];
    }
    EXPECT_GT(lifted, 0u);
    for (const char *p : {"u", "v"}) EXPECT_EQ(Md5(Plane(dark, p, "raw")), Md5(Plane(out, p, "raw"))) << p;
}

TEST_F(BrightAdjClip, BrightClipComesBackUnchanged) {
    const std::string bright = Make("bright", "");
    EXPECT_EQ(Md5(bright), Md5(Adjust(bright, "bright_out")));
}

}  // namespace
