// The whole system on this machine, as a user runs it: the run command
// starts the local test services and the application (headless, the
// synthetic camera, the silent microphone) on a profile of its own; the
// view command watches the device's live stream for 10 s as a viewer
// through the services; the files it writes are read back with ffprobe and
// ffmpeg. Then Ctrl-C stops everything in order.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "app_proc.h"
#include "cos_run_tool.h"
#include "cos_test_dir.h"

namespace {

constexpr int kOnlineMs = 180000;  // services, login and allocation on a busy machine (sanitizers)
constexpr int kViewSeconds = 10;

TEST(AppEndToEnd, AViewerOnThisMachineReceivesTheLiveStream) {
    CosTestDir dir;
    const std::string config = dir.Sub("home/.config/camstreamer");
    ASSERT_EQ(0, CosRunTool("mkdir -p " + config).status);
    std::ofstream(config + "/settings.json")
        << "{\"camera\": \"synthetic\", \"audio\": \"null\", \"services\": {\"lan_listen_port\": " << AppFreeUdpPort()
        << ", \"lan_reply_port\": " << AppFreeUdpPort() << "}}";
    const std::string args = std::string(" --profile ") + dir.path() + " --build-dir " + BUILD_ROOT;
    AppProc run(std::string("bash ") + SCRIPTS_DIR + "/run.sh" + args);
    const std::string cid = AppStreamingCid(run, kOnlineMs);
    ASSERT_NE("", cid) << run.output();
    const std::string out = run.output();
    // "audio": "null" opens no sound device, and says so.
    EXPECT_NE(std::string::npos, out.find("audio: using the null device (silent microphone)")) << out;
    EXPECT_EQ(std::string::npos, out.find("ALSA")) << out;

    CosToolResult view = CosRunTool(std::string("bash ") + SCRIPTS_DIR + "/view.sh " + std::to_string(kViewSeconds) +
                                        args,
                                    {.withErr = true});
    EXPECT_EQ(0, view.status) << view.out;
    EXPECT_NE(std::string::npos, view.out.find("view: pairing code: cid=" + cid + "&username=")) << view.out;
    EXPECT_NE(std::string::npos, view.out.find("&password=***&flag=0")) << view.out;

    const std::string video = dir.Sub("view/video.h264"), audio = dir.Sub("view/audio.aac");
    EXPECT_EQ("h264,640,480", CosRunTool("ffprobe -v error -select_streams v:0 -show_entries "
                                         "stream=codec_name,width,height -of csv=p=0 " + video).out);
    EXPECT_EQ("", CosRunTool("ffmpeg -v error -i " + video + " -f null - 2>&1").out);
    // At most 15 frames a second for the time watched. How many come is
    // the machine's (a thread-sanitizer streamer beside CPU hogs encodes
    // about 3 a second), so the floor is what the motion check below
    // needs: the stream flows past its first second.
    const int frames = std::atoi(CosRunTool("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                            "stream=nb_read_frames -of csv=p=0 " + video).out.c_str());
    EXPECT_GE(frames, 16) << frames;
    EXPECT_LE(frames, 15 * kViewSeconds + 30) << frames;
    // The picture moves: two frames a second apart differ.
    const std::string sums = CosRunTool("ffmpeg -v error -i " + video +
                                        " -vf \"select=eq(n\\,0)+eq(n\\,15)\" -vsync 0 -f framemd5 - | "
                                        "grep -v '^#' | awk -F, '{print $6}'").out;
    std::istringstream lines(sums);
    std::string a, b;
    ASSERT_TRUE(std::getline(lines, a) && std::getline(lines, b)) << sums;
    EXPECT_NE(a, b);
    EXPECT_EQ("aac,LC,44100,1", CosRunTool("ffprobe -v error -select_streams a:0 -show_entries "
                                           "stream=codec_name,profile,sample_rate,channels -of csv=p=0 " + audio).out);

    run.signal(SIGINT);
    EXPECT_EQ(0, run.wait(kOnlineMs)) << run.output();
    const std::string &all = run.output();
    const size_t v = all.find("app: video stopped"), au = all.find("app: audio stopped"),
                 c = all.find("app: communicator stopped"), s = all.find("run: stopped");
    ASSERT_NE(std::string::npos, s) << all;
    EXPECT_LT(v, au);
    EXPECT_LT(au, c);
    EXPECT_LT(c, s);
    // Secrets stay off the console.
    const std::string pwd = CosRunTool("zbarimg --raw -q " + config + "/pairing.png | sed -n 's/.*password=\\([^&]*\\).*/\\1/p'").out;
    ASSERT_NE("", pwd);
    EXPECT_EQ(std::string::npos, all.find(pwd));
    EXPECT_EQ(std::string::npos, view.out.find(pwd));
}

}  // namespace
