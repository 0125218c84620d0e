// cbrd_tool end to end on a fresh base: an all-day schedule and 30 s of
// 640x480 frame time make one timing session with its first slice, which
// merd_select lists after the tool stopped, and the session read back by
// name through the local record reader decodes cleanly with every fed frame.
#include <gtest/gtest.h>

#include "cbrd_tool_util.h"
#include "medt_test_util.h"
#include "merd_test_util.h"

namespace {

TEST(CbrdTool, TimingSessionOnFreshBase) {
    CosTestDir dir;
    const std::string base = dir.Sub("base");
    const std::string h264 = MedtH264File(640, 480, 250);
    const std::string out = dir.Sub("out.h264");
    CbrdToolRun run = CbrdTool(dir, base, "--manual 1",
                               {"feed " + h264 + " " + MerdAacFile(), "schedule 0 all-day", "pass 1", "run 30000",
                                "schedule 0 none", "pass 10", "run 1000", "select 0 0", "select 0 1 describe",
                                "notices"});
    ASSERT_EQ(run.status, 0);
    ASSERT_EQ(run.answers.size(), 11u);
    EXPECT_EQ(CbrdJsonInt(run.answers[4], "fed"), 750);
    ASSERT_EQ(CbrdJsonItems(run.answers[8]), 1);
    ASSERT_EQ(CbrdJsonItems(run.answers[9]), 1);
    EXPECT_NE(run.answers[10].find("\"1 0=1 1=0 8=1\",\"0 0=1 1=0 2=0 3=0 4=0 5=0 6=0 7=0\",\"1 0=1 1=0 8=2\""),
              std::string::npos)
        << run.answers[10];
    const std::string name = CbrdJsonStr(run.answers[8], "name", 0);
    const std::string eid = CbrdJsonStr(run.answers[8], "eid", 0);
    const std::string slice = CbrdJsonStr(run.answers[9], "eid", 0);

    const std::string log = CosRunTool("cat " + base + "/log/*.log").out;
    EXPECT_NE(log.find("CBRD_TASK[LONG] Start"), std::string::npos);
    EXPECT_NE(log.find("CBRD_TASK[TIMING] Task Start"), std::string::npos);

    // The store of merd_select sees the session (sign 0) and the slice (sign 1).
    std::vector<std::string> events = CbrdSelect(base, "eventex 0 0 0 2000000000 0 0 -1 0");
    ASSERT_FALSE(events.empty());
    EXPECT_NE(events[0].find("\"eid\":\"" + eid + "\""), std::string::npos) << events[0];
    std::vector<std::string> describes = CbrdSelect(base, "describeex 0 0 0 2000000000 0 0 -1 1");
    ASSERT_FALSE(describes.empty());
    EXPECT_NE(describes[0].find("\"eid\":\"" + slice + "\""), std::string::npos) << describes[0];

    // Read by name in a second run on the same base.
    CbrdToolRun read = CbrdTool(dir, base, "--manual 1", {"read " + name + " " + out});
    ASSERT_EQ(read.status, 0);
    ASSERT_EQ(read.answers.size(), 2u);
    EXPECT_EQ(CbrdJsonInt(read.answers[1], "ret"), 0) << read.answers[1];
    EXPECT_EQ(CbrdJsonInt(read.answers[1], "video"), 750);
    const CosToolResult ff = CosRunTool("ffmpeg -nostdin -v error -f h264 -i " + out + " -f null -", {.withErr = true});
    EXPECT_EQ(ff.status, 0);
    EXPECT_EQ(ff.out, "");
}

}  // namespace
