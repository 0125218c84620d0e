// Test fixtures of the MP4 writer and reader tests: both tables set up for
// each test, and (for the stream tests) an ffmpeg-made 640x480 baseline
// H.264 stream (25 fps, a key frame every 25) with a 44.1 kHz stereo ADTS
// AAC stream, made once per test program in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include "cos_test_dir.h"
#include "mp4_test_util.h"

namespace mp4test {

class Mp4Test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0u, Mefc_Mp4Muxer_Init());
        ASSERT_EQ(0u, Mefc_Mp4DeMuxer_Init());
    }
    void TearDown() override {
        Mefc_Mp4DeMuxer_Destory();
        Mefc_Mp4Muxer_Destory();
    }
};

class Mp4StreamTest : public Mp4Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new CosTestDir();
        std::string v = dir_->Sub("in.h264"), a = dir_->Sub("in.aac");
        const int rc1 =
            CosRunTool(
                "ffmpeg -v error -y -f lavfi -i testsrc=d=3:s=640x480:r=25 -c:v libx264 -profile:v baseline "
                "-g 25 -pix_fmt yuv420p -f h264 " +
                v + " 2>&1")
                .status;
        const int rc2 =
            CosRunTool("ffmpeg -v error -y -f lavfi -i sine=d=3:r=44100 -ac 2 -c:a aac -f adts " + a + " 2>&1").status;
        ASSERT_EQ(0, rc1);
        ASSERT_EQ(0, rc2);
        video_ = GroupAccessUnits(SplitAnnexB(CosReadFile<Bytes>(v)));
        audio_ = SplitAdts(CosReadFile<Bytes>(a));
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        ASSERT_FALSE(video_.empty());
        ASSERT_FALSE(audio_.empty());
        Mp4Test::SetUp();
    }

    // Muxes the video stream with the given ADTS frames; the file's path.
    static std::string MuxInput(const std::string &name, const std::vector<Bytes> &audio) {
        std::string out = dir_->Sub(name);
        std::vector<Bytes> frames;
        for (const auto &au : video_) frames.push_back(JoinAnnexB(au));
        EXPECT_GT(MuxStreams(out, 640, 480, frames, audio), 0);
        return out;
    }

    // The audio description a reader gives.
    static void ExpectAudioDes(uint32_t id, uint32_t type, uint32_t rate, uint32_t channels) {
        uint32_t t = 0, profile = 0, r = 0, c = 0;
        EXPECT_EQ(1, Mefc_Mp4DeMuxer_GetAudioDes(id, &t, &profile, &r, &c));
        EXPECT_EQ(type, t);
        EXPECT_EQ(rate, r);
        EXPECT_EQ(channels, c);
        EXPECT_EQ(type == 40100 ? 1u : 3u, profile);  // AAC LC, or the G.711 mark
    }

    inline static CosTestDir *dir_ = nullptr;
    inline static std::vector<std::vector<Bytes>> video_;  // access units as NAL units
    inline static std::vector<Bytes> audio_;               // ADTS frames
};

}  // namespace mp4test
