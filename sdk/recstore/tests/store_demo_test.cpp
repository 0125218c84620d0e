// The demo program: the store started on a fresh cache path, one session of
// 20 s recorded (fed as fast as the store keeps up) and the store stopped.
// Its run log holds the module's lines and both callbacks; every data file
// it left is finished, its video decodes, and together they hold every
// video frame fed.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "merd_test_util.h"

namespace {

TEST(StoreDemo, RecordsOneSessionAndStops) {
    CosTestDir dir;
    CosToolResult run = CosRunTool(std::string(MERD_DEMO_PATH) + " " + dir.path() + " --fast 2>&1");
    ASSERT_EQ(run.status, 0) << run.out;
    const std::string log = CosRunTool("cat " + dir.path() + "/log/* 2>&1").out;
    for (const char *line : {"Module Start", "[MSG SEND SESSION START] Cam:0 Stream:0 Session:1 ",
                             "demo callback status:1", "demo callback status:2", "Module Stop"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    const std::string files = CosRunTool("find " + dir.path() + "/record -name '*.data' | sort").out;
    ASSERT_FALSE(files.empty());
    size_t count = 0;
    uint32_t video = 0;
    std::istringstream lines(files);
    for (std::string f; std::getline(lines, f); count++) {
        const std::string h264 = dir.Sub("v.h264");
        CosToolResult chk = MerdCheckFile(f, "--video " + h264);
        EXPECT_EQ(chk.status, 0) << f << " " << chk.out;
        uint32_t n = 0;
        if (sscanf(chk.out.c_str(), "ok video=%u", &n) == 1) video += n;
        CosToolResult dec = CosRunTool("ffmpeg -v error -i " + h264 + " -f null - 2>&1");
        EXPECT_EQ(dec.status, 0) << dec.out;
        EXPECT_TRUE(dec.out.empty()) << dec.out;
    }
    EXPECT_GE(count, 1u);
    uint32_t fed = 0;
    ASSERT_EQ(sscanf(run.out.c_str(), "fed %u", &fed), 1) << run.out;
    EXPECT_EQ(video, fed);
    EXPECT_EQ(fed, 500u);
}

}  // namespace
