// Short-video capture end to end through cbrd_tool: the media caches fed
// from an ffmpeg-made 640x480 H.264 file, short video on in the interval
// mode (2 s) under the tool's clock, passes stepped by the tool. The day
// folder's "1.data" and "1.jpg" are read back with the store's checker,
// ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cbrd_tool_util.h"
#include "medt_h264_split.h"
#include "medt_test_util.h"
#include "merd_test_util.h"

namespace {

TEST(CbsvTool, IntervalModeFilesOnFreshBase) {
    CosTestDir dir;
    const std::string base = dir.Sub("base");
    const std::string h264 = MedtH264File(640, 480, 250);
    const std::string jpeg = dir.Sub("pic.jpg");
    ASSERT_EQ(CosRunTool("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240 -frames:v 1 " + jpeg + " 2>&1").out, "");
    std::vector<std::string> script = {"feed " + h264 + " " + MerdAacFile(), "shortvideo 1 2"};
    constexpr int kPasses = 6;
    for (int i = 0; i < kPasses; ++i) {
        script.push_back("run 2000");
        script.push_back("svpass 1");
    }
    const CbrdToolRun run = CbrdTool(dir, base, "--manual 1 --jpeg " + jpeg, script);
    ASSERT_EQ(run.status, 0);
    ASSERT_EQ(run.answers.size(), script.size() + 1);
    for (const std::string &a : run.answers) EXPECT_EQ(CbrdJsonInt(a, "ret"), 0) << a;
    EXPECT_EQ(CbrdJsonInt(run.answers.back(), "stamp"), kPasses * 40);

    const std::string day = base + "/shortvideo/20240603/0";
    const std::string data = day + "/1.data", jpg = day + "/1.jpg";
    EXPECT_EQ(CosRunTool("ls " + day).out, "1.data\n1.jpg");
    EXPECT_EQ(CosRunTool("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + jpg).out, "mjpeg");
    const CosToolResult pic = CosRunTool("ffmpeg -nostdin -v error -i " + jpg + " -f null -", {.withErr = true});
    EXPECT_EQ(pic.status, 0);
    EXPECT_EQ(pic.out, "");

    const std::string video = dir.Sub("v.h264"), frames = dir.Sub("frames.json");
    const CosToolResult chk = CosRunTool(CosPython() + " " + MERD_TESTS_DIR + "/merd_data_check.py " + data +
                                             " --video " + video + " --frames " + frames,
                                         {.withErr = true});
    ASSERT_EQ(chk.status, 0) << chk.out;
    EXPECT_EQ(chk.out, "ok video=" + std::to_string(kPasses) + " audio=0 entries=0 changes=0");
    const CosToolResult dec = CosRunTool("ffmpeg -nostdin -v error -f h264 -i " + video + " -f null -",
                                         {.withErr = true});
    EXPECT_EQ(dec.status, 0);
    EXPECT_EQ(dec.out, "");
    // Key frames 40 ms apart from 0, each one of the fed file's key frames.
    std::string stamps;
    for (int i = 0; i < kPasses; ++i) stamps += (i ? "," : "") + std::to_string(i * 40);
    EXPECT_EQ(CosRunTool("jq -sc '[.[].stamp]' " + frames).out, "[" + stamps + "]");
    EXPECT_EQ(CosRunTool("jq -sc '[.[].key] | unique' " + frames).out, "[1]");
    const std::string keys = dir.Sub("keys");
    ASSERT_EQ(CosRunTool("mkdir -p " + keys).status, 0);
    int n = 0;
    for (const MedtFrame &f : MedtSplitFrames(CosReadFile<std::vector<uint8_t>>(h264)))
        if (f.idr) CosWriteFile(keys + "/" + std::to_string(n++), std::string(f.data.begin(), f.data.end()));
    const std::string fed = CosRunTool("md5sum " + keys + "/* | cut -d' ' -f1").out;
    for (const std::string &md5 : CbrdLines(CosRunTool("jq -r .md5 " + frames).out))
        EXPECT_NE(fed.find(md5), std::string::npos) << md5;
}

}  // namespace
