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
#include "tras_services.h"
#include "tras_tool_proc.h"

namespace {

bool PollFor(ToolProc &tool, const std::string &cmd, const std::string &text) {
    for (int i = 0; i < 200; ++i) {
        if (tool.Cmd(cmd).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string RegCid(ToolProc &tool) {
    for (int i = 0; i < 200; ++i) {
        const std::string s = tool.Cmd("server");
        if (s.find("EN_TRAS_SERVER_STATE_ALLOCTED") != std::string::npos && s.find("\"cid\":\"0\"") == std::string::npos) {
            const size_t at = s.find("\"cid\":\"") + 7;
            return s.substr(at, s.find('"', at) - at);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
}

std::string State(const std::string &cid, const std::string &channel, int st, int code) {
    return "{\"event\":\"stream\",\"cid\":\"" + cid + "\",\"channel\":" + channel + ",\"state\":" + std::to_string(st) +
           ",\"code\":" + std::to_string(code) + "}";
}

TEST(StreamViewerTool, ViewerWritesTheLiveStreamAndSeesARecordingEnd) {
    CosTestDir dir;
    const std::string h264 = dir.Sub("src.h264");
    const std::string aac = dir.Sub("src.aac");
    ASSERT_EQ(0, CosRunTool("ffmpeg -loglevel error -f lavfi -i testsrc=size=640x480:rate=25 -t 4 -c:v libx264 "
                            "-profile:v baseline -g 25 -pix_fmt yuv420p -f h264 " + h264).status);
    ASSERT_EQ(0, CosRunTool("ffmpeg -loglevel error -f lavfi -i sine=frequency=440:sample_rate=48000 -t 4 -c:a aac "
                            "-ac 1 -f adts " + aac).status);
    const std::string root = dir.Sub("rec");
    ASSERT_EQ(0, CosRunTool("mkdir -p " + root + "/record").status);
    ASSERT_EQ(0, CosRunTool("ffmpeg -loglevel error -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                            "sine=frequency=440:sample_rate=48000 -t 2 -c:v libx264 -profile:v baseline -g 25 "
                            "-pix_fmt yuv420p -c:a aac -ac 1 " + root + "/record/9.mp4").status);

    TrasServices svc("k", dir.path());
    ASSERT_NE(0, svc.p2pPort);
    const std::string comm = "127.0.0.1:" + std::to_string(svc.p2pPort);
    ToolProc streamer({"--role", "streamer", "--work", dir.Sub("sw"), "--cache", dir.Sub("sc"), "--authed", "1",
                       "--comm-addr", comm});
    ToolProc viewer({"--role", "viewer", "--work", dir.Sub("vw"), "--cache", dir.Sub("vc"), "--authed", "1",
                     "--comm-addr", comm});
    for (ToolProc *t : {&streamer, &viewer}) {
        ASSERT_NE("", t->Cmd("init"));
        t->Cmd("localip 127.0.0.1");
        t->Cmd("start");
    }
    const std::string s = RegCid(streamer);
    const std::string v = RegCid(viewer);
    ASSERT_NE("", s);
    ASSERT_NE("", v);
    auto published = [&] {
        for (const std::string &l : svc.P2pLog()) {
            if (l.find("\"msg\": \"publication\", \"kind\": 2") != std::string::npos &&
                l.find("\"from\": " + s + "}") != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    for (int i = 0; i < 200 && !published(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(published());
    viewer.Cmd("peerauth " + s);
    ASSERT_EQ("{\"cmd\":\"sub\",\"ret\":0}", viewer.Cmd("sub " + s + " secret 0"));
    ASSERT_TRUE(PollFor(viewer, "tunnel " + s, "\"bestType\":1"));
    ASSERT_TRUE(PollFor(streamer, "tunnel " + v, "EN_TRAS_PEER_STATE_PROC\",\"bestType\":"));

    ASSERT_EQ(0, JsonInt(streamer.Cmd("feed " + h264 + " " + aac), "ret"));
    const std::string out = dir.Sub("out");
    ASSERT_EQ(0, CosRunTool("mkdir -p " + out).status);
    ASSERT_EQ(0, JsonInt(viewer.Cmd("out " + out), "ret"));
    const std::string live = viewer.Cmd("live " + s + " 0 0 0");
    ASSERT_EQ(0, JsonInt(live, "ret"));
    const std::string vch = std::to_string(JsonInt(live, "channel"));
    const std::string req = streamer.WaitLine("{\"event\":\"stream\",\"cid\":\"" + v + "\"");
    const std::string sch = std::to_string(JsonInt(req, "channel"));
    ASSERT_EQ(0, JsonInt(streamer.Cmd("accept " + v + " " + sch + " 1"), "ret"));
    ASSERT_TRUE(viewer.WaitFor(State(s, vch, 2, 0)));
    std::this_thread::sleep_for(std::chrono::seconds(4));
    ASSERT_EQ(0, JsonInt(viewer.Cmd("close " + s + " " + vch), "ret"));
    ASSERT_TRUE(viewer.WaitFor(State(s, vch, 4, 5)));
    ASSERT_TRUE(streamer.WaitFor(State(v, sch, 4, 0)));

    // The recording: played to its end, both halves reported complete.
    ASSERT_EQ(0, JsonInt(streamer.Cmd("recroot " + root), "ret"));
    streamer.Forget();
    const std::string file = viewer.Cmd("file " + s + " 9-0-2000-0-clip.event");
    ASSERT_EQ(0, JsonInt(file, "ret"));
    const std::string fch = std::to_string(JsonInt(file, "channel"));
    const std::string freq = streamer.WaitLine("{\"event\":\"stream\",\"cid\":\"" + v + "\",\"channel\":");
    ASSERT_EQ(0, JsonInt(streamer.Cmd("accept " + v + " " + std::to_string(JsonInt(freq, "channel")) + " 1"), "ret"))
        << freq;
    EXPECT_TRUE(viewer.WaitFor(State(s, fch, 9, 16)));
    EXPECT_TRUE(viewer.WaitFor(State(s, fch, 9, 17)));
    viewer.Cmd("destroy");
    streamer.Cmd("destroy");

    const std::string vfile = out + "/" + vch + ".h264";
    const std::string afile = out + "/" + vch + ".aac";
    EXPECT_EQ("h264,640,480", CosRunTool("ffprobe -v error -select_streams v:0 -show_entries "
                                         "stream=codec_name,width,height -of csv=p=0 " + vfile).out);
    EXPECT_EQ("aac,48000", CosRunTool("ffprobe -v error -select_streams a:0 -show_entries "
                                      "stream=codec_name,sample_rate -of csv=p=0 " + afile).out);
    const CosToolResult dec = CosRunTool("ffmpeg -v error -i " + vfile + " -f null -", {.withErr = true});
    EXPECT_EQ(0, dec.status);
    EXPECT_EQ("", dec.out);
    const int frames = std::atoi(CosRunTool("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                            "stream=nb_read_frames -of csv=p=0 " + vfile).out.c_str());
    EXPECT_GE(frames, 50);
}

}  // namespace
