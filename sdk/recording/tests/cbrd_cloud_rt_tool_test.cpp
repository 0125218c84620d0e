// Real-time cloud recording end to end: cbrd_tool in storage mode 1 (no
// recordings kept) with the cloud client started, its live caches fed with
// 640x480 H.264 and AAC, against run_local_services.py with its TLS upload
// server. One alarm gives one event upload and, after 30 s of frame time,
// one update whose size is whole slices (jq on the HTTP service's log); the
// event then plays back in the SDK's viewer frame for frame (its audio
// packets carry frame type 0 on this path).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cbrd_cloud_play_util.h"
#include "cbrd_tool_util.h"
#include "medt_test_util.h"
#include "merd_test_util.h"
#include "tras_child.h"
#include "tras_services.h"

namespace {

constexpr const char *kKey = "cloudkey84";
constexpr uint64_t kSlice = 1228800;  // a 640x480 slice
constexpr int kLongMs = 240000;       // uploads on a busy 2-core machine

class CbrdCloudRtTool : public ::testing::Test {
protected:
    void SetUp() override {
        svc_ = std::make_unique<TrasServices>(kKey, dir_.path(), "", dir_.Sub("up"));
        ASSERT_GT(svc_->httpPort, 0);
        ASSERT_FALSE(svc_->caFile.empty());
    }
    std::unique_ptr<TrasChild> Start() {
        auto c = std::make_unique<TrasChild>(
            std::vector<std::string>{CBRD_TOOL_PATH, "--work", dir_.Sub("work"), "--cache", dir_.Sub("base"),
                                     "--manual", "1", "--storage-mode", "1", "--cloud-addr",
                                     "http://127.0.0.1:" + std::to_string(svc_->httpPort) + "/cloud", "--ca-file",
                                     svc_->caFile, "--body-key", kKey},
            false);
        std::string ready;
        EXPECT_TRUE(c->ReadLine(ready, 30000));
        EXPECT_EQ(ready, "{\"cmd\":\"ready\",\"ret\":0}");
        return c;
    }
    static std::string Cmd(TrasChild &c, const std::string &line) {
        std::string answer;
        EXPECT_TRUE(c.WriteLine(line));
        EXPECT_TRUE(c.ReadLine(answer, 60000)) << line;
        EXPECT_EQ(CbrdJsonInt(answer, "ret"), 0) << line << " -> " << answer;
        return answer;
    }
    // Deciphered bodies of the HTTP service's posts to a route.
    std::vector<std::string> Bodies(const std::string &route) const {
        std::vector<std::string> out;
        for (const std::string &l : svc_->HttpLog())
            if (l.find(route) != std::string::npos && l.find("\"body\"") != std::string::npos)
                out.push_back(CbrdJq(l, ".body | fromjson"));
        return out;
    }

    CosTestDir dir_;
    std::unique_ptr<TrasServices> svc_;
};

TEST_F(CbrdCloudRtTool, OneAlarmUploadedFromTheLiveCaches) {
    // Noise makes large frames, so the 30 s span several slices.
    const std::string noisy = dir_.Sub("noisy.h264");
    ASSERT_EQ(CosRunTool("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x480:rate=25 -vf noise=alls=6:allf=t "
                         "-frames:v 250 -c:v libx264 -preset ultrafast -profile:v baseline -pix_fmt yuv420p "
                         "-g 25 -bf 0 -f h264 " + noisy, {.withErr = true}).out, "");
    auto tool = Start();
    Cmd(*tool, "feed " + noisy + " " + MerdAacFile());
    Cmd(*tool, "alarmflags 1 1");
    Cmd(*tool, "cloudready 2");
    Cmd(*tool, "run 2000");
    Cmd(*tool, "alarmnow 0");
    // Frame time in small steps at the pace of a camera, so the cloud
    // manager reads the caches as they fill (fed faster, a loaded machine
    // lets the feed run ahead of the node's first read and the event
    // starts late); the update follows the alarm's 30 s, the last slice's
    // file information follows the update.
    auto settled = [&] {
        size_t puts = 0;
        for (const std::string &l : CbrdLines(CosReadFile<std::string>(dir_.Sub("up") + "/upload.jsonl")))
            puts += l.find("\"PUT\"") != std::string::npos && l.find(".jpg") == std::string::npos ? 1 : 0;
        return puts > 0 && Bodies("/upload/v3/fileinfo").size() == puts;
    };
    auto due = std::chrono::steady_clock::now();
    ASSERT_TRUE(CbrdWaitFor([&] {
        std::this_thread::sleep_until(due += std::chrono::milliseconds(400));
        Cmd(*tool, "run 400");
        return Bodies("/update/v3/eventinfo").size() == 1 && settled();
    }, kLongMs));
    tool->WriteLine("quit");
    ASSERT_TRUE(tool->Close());
    EXPECT_EQ(tool->ExitCode(), 0);

    const auto ups = Bodies("/upload/v3/eventinfo");
    const auto upd = Bodies("/update/v3/eventinfo");
    ASSERT_EQ(ups.size(), 1u);
    ASSERT_EQ(upd.size(), 1u);
    EXPECT_EQ(CbrdJq(ups[0], "[.type, .status]"), "[2,0]");
    const std::string eid = CbrdJq(ups[0], ".eid");
    EXPECT_EQ(CbrdJq(upd[0], ".eid"), eid);
    EXPECT_NEAR(std::stoi(CbrdJq(upd[0], ".time_lapse")), 30, 1);
    // The size is whole slices: those whose event list names the eid.
    uint64_t slices = 0;
    for (const std::string &info : Bodies("/upload/v3/fileinfo"))
        if (CbrdJq(info, "[.event_list[].eid] | index(" + eid + ") != null") == "true") ++slices;
    EXPECT_GT(slices, 1u);
    EXPECT_EQ(std::stoull(CbrdJq(upd[0], ".size")), slices * kSlice);
    const std::string created = CbrdJq(ups[0], ".create_time");
    ASSERT_EQ(created.size(), 16u) << created;
    CbrdExpectPlaysBack(*svc_, kKey, dir_, Bodies("/upload/v3/fileinfo"), kSlice, CbrdJq(ups[0], ".cid"),
                        eid.substr(1, eid.size() - 2), created.substr(1, 8));
}

}  // namespace
