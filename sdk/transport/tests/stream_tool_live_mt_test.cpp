// The live path across two tras_tool processes, each with all its threads
// (send, receive, flow, event, the feed and the play-cache writer): a
// streamer fed from an ffmpeg-made pair streams to a viewer through the P2P
// test server, twice in a row, while the viewer's writer reads its play
// caches. Under the thread sanitizer the tools are instrumented and a race
// ends them, so every command must still answer and both must destroy clean.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "cos_run_tool.h"
#include "cos_test_dir.h"
#include "tras_media_check.h"
#include "tras_tool_pair.h"

namespace {

TEST(StreamToolLiveMt, TwoProcessLiveRunsStayCleanAndDeliverFrames) {
    CosTestDir dir;
    const std::string h264 = dir.Sub("src.h264");
    const std::string aac = dir.Sub("src.aac");
    ASSERT_EQ(0, CosRunTool("ffmpeg -loglevel error -f lavfi -i testsrc=size=320x240:rate=25 -t 2 -c:v libx264 "
                            "-profile:v baseline -g 25 -pix_fmt yuv420p -f h264 " + h264).status);
    ASSERT_EQ(0, CosRunTool("ffmpeg -loglevel error -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 -c:a aac "
                            "-ac 1 -f adts " + aac).status);
    TrasToolPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.Start(dir));
    ASSERT_EQ(0, JsonInt(pair.streamer->Cmd("feed " + h264 + " " + aac), "ret"));
    const std::string out = dir.Sub("out");
    ASSERT_EQ(0, CosRunTool("mkdir -p " + out).status);
    ASSERT_EQ(0, JsonInt(pair.viewer->Cmd("out " + out), "ret"));
    for (int round = 0; round < 2; ++round) {
        std::string vch, sch;
        ASSERT_NO_FATAL_FAILURE(pair.OpenLive(&vch, &sch));
        std::this_thread::sleep_for(std::chrono::seconds(2));
        ASSERT_EQ(0, JsonInt(pair.viewer->Cmd("close " + pair.s + " " + vch), "ret"));
        ASSERT_TRUE(pair.viewer->WaitFor(TrasStreamState(pair.s, vch, 4, 5)));
        ASSERT_TRUE(pair.streamer->WaitFor(TrasStreamState(pair.v, sch, 4, 0)));
        pair.streamer->Forget();
        EXPECT_GT(TrasVideoFrames(out + "/" + vch + ".h264"), 10);
    }
    EXPECT_EQ(0, JsonInt(pair.viewer->Cmd("destroy"), "ret"));
    EXPECT_EQ(0, JsonInt(pair.streamer->Cmd("destroy"), "ret"));
}

}  // namespace
