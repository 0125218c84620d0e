// Two tras_tool processes whose P2P server withholds their addresses and
// orders a relay: the live stream reaches the viewer through the tunnel
// relay; once the server hands out the addresses, the local slot that comes
// up takes the stream over at a key frame, and the viewer's files still read
// back in ffprobe and decode clean.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "cos_run_tool.h"
#include "cos_test_dir.h"
#include "tras_tool_pair.h"

namespace {

// Frames of a file that may still be written (its last frame cut short).
int VideoFrames(const std::string &file) {
    return std::atoi(CosRunTool("ffprobe -v quiet -count_frames -select_streams v:0 -show_entries "
                                "stream=nb_read_frames -of csv=p=0 " + file).out.c_str());
}

// Polls until the tool's tunnel to the peer rests on a slot of that type.
bool BestBecomes(ToolProc &tool, const std::string &cid, int type) {
    for (int i = 0; i < 200; ++i) {
        if (TrasBestType(tool, cid) == type) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST(StreamRelayTool, LiveStreamArrivesThroughTheRelayThenMovesToTheLocalSlot) {
    CosTestDir dir;
    const std::string h264 = dir.Sub("src.h264");
    const std::string aac = dir.Sub("src.aac");
    ASSERT_EQ(0, CosRunTool("ffmpeg -loglevel error -f lavfi -i testsrc=size=640x480:rate=25 -t 4 -c:v libx264 "
                            "-profile:v baseline -g 25 -pix_fmt yuv420p -f h264 " + h264).status);
    ASSERT_EQ(0, CosRunTool("ffmpeg -loglevel error -f lavfi -i sine=frequency=440:sample_rate=48000 -t 4 -c:a aac "
                            "-ac 1 -f adts " + aac).status);

    TrasToolPair pair;
    pair.relay = true;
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
    const std::string vfile = out + "/" + vch + ".h264";
    const std::string afile = out + "/" + vch + ".aac";

    // Over the relay only: no address was handed out, so no other slot.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(16, TrasBestType(viewer, s));
    EXPECT_EQ(16, TrasBestType(streamer, v));
    const int relayed = VideoFrames(vfile);
    EXPECT_GE(relayed, 25);

    // The addresses handed out: the viewer's local slot comes up and both
    // tunnels move to it (the streamer's side of it is the accepted slot).
    const std::string given = pair.svc->P2pControl("{\"cmd\": \"withhold\", \"on\": false}");
    ASSERT_NE(std::string::npos, given.find("\"sent\": 1")) << given;
    EXPECT_TRUE(BestBecomes(viewer, s, 1));
    EXPECT_TRUE(BestBecomes(streamer, v, 2));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(1, TrasBestType(viewer, s));
    EXPECT_EQ(2, TrasBestType(streamer, v));
    // A switch, not a loss: the relay slot is still up beside it.
    const std::string relaySlot = "\"state\":\"EN_TRAS_SLOT_STATE_PROC\",\"type\":16";
    EXPECT_NE(std::string::npos, viewer.Cmd("slots").find(relaySlot));
    EXPECT_NE(std::string::npos, streamer.Cmd("slots").find(relaySlot));

    ASSERT_EQ(0, JsonInt(viewer.Cmd("close " + s + " " + vch), "ret"));
    ASSERT_TRUE(viewer.WaitFor(TrasStreamState(s, vch, 4, 5)));
    ASSERT_TRUE(streamer.WaitFor(TrasStreamState(v, sch, 4, 0)));
    viewer.Cmd("destroy");
    streamer.Cmd("destroy");

    EXPECT_EQ("h264,640,480", CosRunTool("ffprobe -v error -select_streams v:0 -show_entries "
                                         "stream=codec_name,width,height -of csv=p=0 " + vfile).out);
    EXPECT_EQ("aac,48000", CosRunTool("ffprobe -v error -select_streams a:0 -show_entries "
                                      "stream=codec_name,sample_rate -of csv=p=0 " + afile).out);
    const CosToolResult dec = CosRunTool("ffmpeg -v error -i " + vfile + " -f null -", {.withErr = true});
    EXPECT_EQ(0, dec.status);
    EXPECT_EQ("", dec.out);
    // The stream went on over the local slot for a second or two: at most a
    // GOP of it lost in the move.
    EXPECT_GE(VideoFrames(vfile), relayed + 25);
}

}  // namespace
