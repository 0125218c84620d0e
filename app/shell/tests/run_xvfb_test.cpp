// The run command as a desktop user meets it (CTest runs this program under
// xvfb-run; without a display the test skips): the streamer opens its GTK
// window, view.sh pairs from "pairing.png" and writes video and audio that
// ffprobe reads, and the code on the screen (a screenshot of the root
// window read by zbarimg) is the text of "pairing.png".
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "app_proc.h"
#include "cos_run_tool.h"
#include "cos_test_dir.h"

namespace {

constexpr int kOnlineMs = 180000;  // services, login and allocation on a busy machine (sanitizers)

TEST(RunOnADisplay, ViewShPairsFromTheFileAndTheScreenShowsTheSameCode) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display (CTest runs this under xvfb-run)";
    CosTestDir dir;
    const std::string config = dir.Sub("home/.config/camstreamer");
    ASSERT_EQ(0, CosRunTool("mkdir -p " + config).status);
    std::ofstream(config + "/settings.json")
        << "{\"camera\": \"synthetic\", \"audio\": \"null\", \"services\": {" << AppLocalServices() << "}}";
    const std::string args = " --profile " + dir.path() + " --build-dir " + BUILD_ROOT;
    AppProc run(std::string("bash ") + SCRIPTS_DIR + "/run.sh" + args);
    ASSERT_TRUE(run.waitFor("run: streaming as CID ", kOnlineMs)) << run.output();
    EXPECT_NE(std::string::npos, run.output().find("app: display opened: GTK window")) << run.output();

    CosToolResult view = CosRunTool(std::string("bash ") + SCRIPTS_DIR + "/view.sh 5" + args, {.withErr = true});
    EXPECT_EQ(0, view.status) << view.out;
    EXPECT_EQ("h264", CosRunTool("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 " +
                                 dir.Sub("view/video.h264")).out);
    EXPECT_EQ("aac", CosRunTool("ffprobe -v error -select_streams a:0 -show_entries stream=codec_name -of csv=p=0 " +
                                dir.Sub("view/audio.aac")).out);

    const std::string code = CosRunTool("zbarimg --raw -q " + config + "/pairing.png").out;
    ASSERT_EQ(0u, code.rfind("cid=", 0)) << code;
    // The window is painted some time after it is mapped: shots until the
    // screen shows a code, within a limit.
    std::string seen;
    const std::string shot = dir.Sub("screen.png");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (seen.empty() && std::chrono::steady_clock::now() < until) {
        if (CosRunTool("import -window root " + shot).status == 0) seen = CosRunTool("zbarimg --raw -q " + shot).out;
        if (seen.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_EQ(code, seen);

    run.signal(SIGINT);
    EXPECT_EQ(0, run.wait(kOnlineMs)) << run.output();
}

}  // namespace
