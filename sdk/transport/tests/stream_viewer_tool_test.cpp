// Two tras_tool processes through the P2P test server: the viewer role
// subscribes to the streamer, reaches it over a local slot, opens a live
// stream of the streamer's fed caches and writes its play-cache frames with
// "out"; the files read back in ffprobe and decode clean. A recording
// played to the viewer ends with state 9, codes 16 (video) then 17 (audio).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "cos_run_tool.h"
#include "cos_test_dir.h"
#include "tras_media_check.h"
#include "tras_tool_pair.h"

namespace {

TEST(StreamViewerTool, ViewerWritesTheLiveStreamAndSeesARecordingEnd) {
    CosTestDir dir;
    std::string h264, aac;
    ASSERT_NO_FATAL_FAILURE(TrasMakeSources(dir, 4, &h264, &aac));
    const std::string root = dir.Sub("rec");
    ASSERT_EQ(0, CosRunTool("mkdir -p " + root + "/record").status);
    ASSERT_EQ(0, CosRunTool("ffmpeg -loglevel error -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                            "sine=frequency=440:sample_rate=48000 -t 2 -c:v libx264 -profile:v baseline -g 25 "
                            "-pix_fmt yuv420p -c:a aac -ac 1 " + root + "/record/9.mp4").status);

    TrasToolPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.Start(dir));
    ToolProc &streamer = *pair.streamer;
    ToolProc &viewer = *pair.viewer;
    const std::string &s = pair.s;
    const std::string &v = pair.v;

    ASSERT_EQ(0, JsonInt(streamer.Cmd("feed " + h264 + " " + aac), "ret"));
    const std::string out = dir.Sub("out");
    ASSERT_EQ(0, CosRunTool("mkdir -p " + out).status);
    ASSERT_EQ(0, JsonInt(viewer.Cmd("out " + out), "ret"));
    std::string vch, sch;
    ASSERT_NO_FATAL_FAILURE(pair.OpenLive(&vch, &sch));
    std::this_thread::sleep_for(std::chrono::seconds(4));
    ASSERT_EQ(0, JsonInt(viewer.Cmd("close " + s + " " + vch), "ret"));
    ASSERT_TRUE(viewer.WaitFor(TrasStreamState(s, vch, 4, 5)));
    ASSERT_TRUE(streamer.WaitFor(TrasStreamState(v, sch, 4, 0)));

    // The recording: played to its end, both halves reported complete.
    ASSERT_EQ(0, JsonInt(streamer.Cmd("recroot " + root), "ret"));
    streamer.Forget();
    const std::string file = viewer.Cmd("file " + s + " 9-0-2000-0-clip.event");
    ASSERT_EQ(0, JsonInt(file, "ret"));
    const std::string fch = std::to_string(JsonInt(file, "channel"));
    const std::string freq = streamer.WaitLine("{\"event\":\"stream\",\"cid\":\"" + v + "\",\"channel\":");
    ASSERT_EQ(0, JsonInt(streamer.Cmd("accept " + v + " " + std::to_string(JsonInt(freq, "channel")) + " 1"), "ret"))
        << freq;
    EXPECT_TRUE(viewer.WaitFor(TrasStreamState(s, fch, 9, 16)));
    EXPECT_TRUE(viewer.WaitFor(TrasStreamState(s, fch, 9, 17)));
    viewer.Cmd("destroy");
    streamer.Cmd("destroy");

    const std::string vfile = out + "/" + vch + ".h264";
    const std::string afile = out + "/" + vch + ".aac";
    TrasExpectLiveFiles(vfile, afile);
    const int frames = TrasVideoFrames(vfile);
    EXPECT_GE(frames, 50);
}

}  // namespace
