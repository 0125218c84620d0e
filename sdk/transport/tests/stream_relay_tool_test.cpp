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
#include "tras_media_check.h"
#include "tras_tool_pair.h"

namespace {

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
    std::string h264, aac;
    ASSERT_NO_FATAL_FAILURE(TrasMakeSources(dir, 4, &h264, &aac));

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
    const int relayed = TrasVideoFrames(vfile);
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

    TrasExpectLiveFiles(vfile, afile);
    // The stream went on over the local slot for a second or two: at most a
    // GOP of it lost in the move.
    EXPECT_GE(TrasVideoFrames(vfile), relayed + 25);
}

}  // namespace
