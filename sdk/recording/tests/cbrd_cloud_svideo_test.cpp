// Short-video cloud upload over the real cloud-storage client and the local
// services, under a replaced clock in Europe/Berlin: a finished day with
// data files 1, 3 and 10 and "1.jpg" goes up after the drawn delay as one
// type-4 event (picture, frames in file order, event information) and its
// camera folder goes only once the last slice is confirmed; the 25-hour day
// of the clock change is taken only once it is over; a day with only the
// picture leaves no event; unconfirmed slices keep the folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "cbrd_cloud_util.h"
#include "merd_data.h"

namespace {

namespace fs = std::filesystem;

// Key frames only, each with its parameter sets: any run of them decodes.
const std::string &KeyFramesH264() {
    static CosTestDir dir;
    static std::string path;
    static std::once_flag once;
    std::call_once(once, [] {
        path = dir.Sub("keys.h264");
        const CosToolResult r = CosRunTool("ffmpeg -v error -y -f lavfi -i testsrc=size=640x480:rate=25 -frames:v 15 "
                                           "-c:v libx264 -preset ultrafast -profile:v baseline -pix_fmt yuv420p -g 1 "
                                           "-x264-params repeat-headers=1 -bf 0 -f h264 " + path,
                                           {.withErr = true});
        EXPECT_EQ(r.status, 0) << r.out;
    });
    return path;
}

class CbrdCloudSv : public CbrdCloudLive {
protected:
    void SetUp() override {
        CbrdCloudLive::SetUp();
        if (HasFatalFailure()) return;
        // Held: the test runs the steps; started: the own CID is read.
        Cbrd_CloudMgrHold(true);
        ASSERT_EQ(Cbrd_CloudMgrStart(), 0u);
        keys_ = MedtSplitFrames(CosReadFile<std::vector<uint8_t>>(KeyFramesH264()));
        ASSERT_EQ(keys_.size(), 15u);
        Cbrd_Cloud_SVideoSeed(7);
    }
    void TearDown() override {
        Cbrd_Cloud_SVideoDestroy();
        CbrdCloudLive::TearDown();
    }
    std::string CamDir(const std::string &day, uint32_t cam) const {
        return dir_.path() + "/shortvideo/" + day + "/" + std::to_string(cam);
    }
    // Data files as the short-video capture writes them (whole frames, 40 ms
    // apart, time 0), five key frames each, and the day picture; the video
    // bytes in ascending file number.
    std::string MakeDay(const std::string &day, uint32_t cam, const std::vector<uint32_t> &nums, bool picture = true) {
        const std::string dir = CamDir(day, cam);
        fs::create_directories(dir);
        std::map<uint32_t, std::string> byNum;
        uint32_t stamp = 0, k = 0;
        for (uint32_t num : nums) {
            const struct_MEDT_AV_DES des = MerdDes(640, 480, false);
            const uint32_t w = Merd_Data_OpenWriter(&des);
            EXPECT_NE(w, 0u);
            const std::string path = dir + "/" + std::to_string(num) + ".data";
            for (int i = 0; i < 5; i++, k++, stamp += 40) {
                const MedtFrame &f = keys_[k % keys_.size()];
                EXPECT_EQ(Merd_Data_WriteFileByWholeFrame(w, path.c_str(), 1, f.data.data(),
                                                          static_cast<uint32_t>(f.data.size()), 1, stamp, 0) >= 0,
                          true);
                byNum[num].append(f.data.begin(), f.data.end());
            }
            EXPECT_EQ(Merd_Data_CloseWriter(w), 0);
        }
        if (picture) {
            const CosToolResult r = CosRunTool("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120 -frames:v 1 -f "
                                               "image2 -c:v mjpeg " + dir + "/1.jpg", {.withErr = true});
            EXPECT_EQ(r.status, 0) << r.out;
        }
        std::string video;
        for (const auto &[num, bytes] : byNum) video += bytes;
        return video;
    }
    uint32_t State() {
        stru_CBRD_SVIDEO_TASK *t = Cbrd_Cloud_SVideoCurrent();
        return t != nullptr ? t->uiState.load() : 99;
    }
    // Steps the upload until its task is closed; the camera folder must stay
    // while any slice is unconfirmed.
    void RunToClose(const std::string &camDir) {
        ASSERT_TRUE(CbrdWaitFor([&] {
            stru_CBRD_SVIDEO_TASK *t = Cbrd_Cloud_SVideoCurrent();
            if (t == nullptr) return true;
            if (t->hStream != nullptr && Cbrd_StreamNeedWaitSend(t->hStream) != 0) {
                EXPECT_TRUE(fs::exists(camDir)) << "removed before its slices were confirmed";
            }
            Cbrd_Cloud_SVideoProc();
            return false;
        }));
    }
    std::vector<MedtFrame> keys_;
};

TEST_F(CbrdCloudSv, FinishedDayGoesUpAfterTheDrawnDelay) {
    MerdNow() = MerdLocal(2024, 10, 27, 8, 0, 0);
    const std::string video = MakeDay("20241026", 0, {10, 1, 3});
    // Not data files: never sent, never deleted on their own.
    std::ofstream(CamDir("20241026", 0) + "/notes.data") << "x";
    std::ofstream(CamDir("20241026", 0) + "/2.data.bak") << "x";
    Cbrd_Cloud_SVideoSetNextDay(MerdLocal(2024, 10, 26));
    ASSERT_EQ(Cbrd_Cloud_SVideoProc(), 0u);
    stru_CBRD_SVIDEO_TASK *t = Cbrd_Cloud_SVideoCurrent();
    ASSERT_NE(t, nullptr);
    std::mt19937 rng(7);
    const int64_t delay = 3600 + static_cast<int64_t>(rng() % 18000);
    EXPECT_EQ(t->llStartTime, MerdNow() + delay);
    Cbrd_Cloud_SVideoProc();
    MerdNow() = t->llStartTime - 1;
    Cbrd_Cloud_SVideoProc();
    EXPECT_EQ(State(), EN_CBRD_SVIDEO_IDLE);
    MerdNow() = t->llStartTime;
    Cbrd_Cloud_SVideoProc();
    EXPECT_EQ(State(), EN_CBRD_SVIDEO_START);
    Cbrd_Cloud_SVideoProc();
    EXPECT_EQ(State(), EN_CBRD_SVIDEO_UPLOAD);
    const std::string eid = Mecs_EventGetEid(t->hEvent);
    RunToClose(CamDir("20241026", 0));
    EXPECT_FALSE(fs::exists(CamDir("20241026", 0)));

    // The picture, as stored by the upload server.
    const auto pics = PicturePuts();
    ASSERT_EQ(pics.size(), 1u);
    const CosToolResult pic = CosRunTool("ffmpeg -v error -f jpeg_pipe -i " + StoredPath(pics[0]) + " -f null - 2>&1");
    EXPECT_EQ(pic.status, 0);
    EXPECT_EQ(pic.out, "");
    // The frames of 1, 3 and 10 in that order.
    const auto puts = Puts();
    ASSERT_GE(puts.size(), 1u);
    std::string files;
    for (const std::string &p : puts) files += " " + StoredPath(p);
    const std::string back = dir_.Sub("back.h264");
    const CosToolResult chk = CosRunTool(CosPython() + " " + CosTestSourceDir() +
                                         "/cbrd_slice_check.py --size 1228800 --video " + back + files + " 2>&1");
    ASSERT_EQ(chk.status, 0) << chk.out;
    const std::string got = CosReadFile<std::string>(back);
    EXPECT_EQ(got.size(), video.size());
    EXPECT_TRUE(got == video) << "the frames of 1, 3 and 10 in that order";
    const CosToolResult dec = CosRunTool("ffmpeg -v error -f h264 -i " + back + " -f null - 2>&1");
    EXPECT_EQ(dec.status, 0);
    EXPECT_EQ(dec.out, "");
    const auto infos = Bodies("/upload/v3/fileinfo");
    ASSERT_EQ(infos.size(), puts.size());
    EXPECT_EQ(CbrdJq(infos[0], "[.extension.starttime, .extension.endtime, .extension.endstamp, .event_list]"),
              "[0,0,560,[{\"eid\":\"" + eid + "\",\"index\":1,\"start_position\":0,\"end_position\":0}]]");
    const auto events = Bodies("/upload/v3/eventinfo");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(CbrdJq(events[0], "keys_unsorted"),
              "[\"eid\",\"cid\",\"service\",\"create_time\",\"type\",\"store_type\",\"status\",\"time_lapse\","
              "\"extension_uri\",\"extension\",\"size\"]");
    EXPECT_EQ(CbrdJq(events[0], "[.eid, .cid, .create_time, .type, .status, .time_lapse, .extension.camid, .size]"),
              "[\"" + eid + "\",4242,\"20241026000000\",4,1,0,0," + std::to_string(puts.size() * 1228800) + "]");

    // The 25-hour day of the clock change: not taken at 23:30, which is
    // more than 86,400 s after its midnight, only once it is over.
    MakeDay("20241027", 1, {2});
    MerdNow() = MerdLocal(2024, 10, 27, 23, 30, 0);
    Cbrd_Cloud_SVideoProc();  // the 26th: nothing left, its folder goes
    EXPECT_FALSE(fs::exists(dir_.path() + "/shortvideo/20241026"));
    EXPECT_EQ(Cbrd_Cloud_SVideoNextDay(), MerdLocal(2024, 10, 27));
    Cbrd_Cloud_SVideoProc();
    EXPECT_EQ(Cbrd_Cloud_SVideoCurrent(), nullptr);
    MerdNow() = MerdLocal(2024, 10, 28);
    EXPECT_EQ(MerdNow() - MerdLocal(2024, 10, 27), 90000);
    Cbrd_Cloud_SVideoProc();
    EXPECT_EQ(Cbrd_Cloud_SVideoCurrent(), nullptr);
    MerdNow() = MerdNow() + 1;
    Cbrd_Cloud_SVideoProc();
    t = Cbrd_Cloud_SVideoCurrent();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->uiCam, 1u);
    EXPECT_GE(t->llStartTime, MerdNow() + 3600) << "ended 1 s ago: a delay is drawn";
}

// Only the picture: the event opened for it is deleted, no information is
// sent, the folder goes. A day over two days ago starts at once.
TEST_F(CbrdCloudSv, PictureOnlyLeavesNoEvent) {
    MerdNow() = MerdLocal(2024, 10, 23, 9, 0, 0);
    MakeDay("20241020", 2, {});
    Cbrd_Cloud_SVideoSetNextDay(MerdLocal(2024, 10, 20));
    Cbrd_Cloud_SVideoProc();
    stru_CBRD_SVIDEO_TASK *t = Cbrd_Cloud_SVideoCurrent();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->llStartTime, MerdNow());
    Cbrd_Cloud_SVideoProc();  // idle -> start
    Cbrd_Cloud_SVideoProc();  // start: event, picture
    ASSERT_NE(t->hEvent, nullptr);
    const std::string eid = Mecs_EventGetEid(t->hEvent);
    RunToClose(CamDir("20241020", 2));
    EXPECT_FALSE(fs::exists(CamDir("20241020", 2)));
    EXPECT_TRUE(CbrdWaitFor([&] {
        for (const std::string &l : HttpLines("/delete/v3/event"))
            if (l.find(eid) != std::string::npos) return true;
        return false;
    }));
    EXPECT_TRUE(Bodies("/upload/v3/eventinfo").empty());
    EXPECT_TRUE(log_.Has("CBRD[SVideo] no duration"));
}

// A data file that cannot be read is skipped and kept: the others go up as
// the day's event and are removed, the unreadable one stays for the next start.
TEST_F(CbrdCloudSv, UnreadableFileIsSkippedAndKept) {
    MerdNow() = MerdLocal(2024, 10, 23, 9, 0, 0);
    MakeDay("20241019", 0, {1, 3});
    std::ofstream(CamDir("20241019", 0) + "/2.data") << "not a data file";
    Cbrd_Cloud_SVideoSetNextDay(MerdLocal(2024, 10, 19));
    ASSERT_TRUE(CbrdWaitFor([&] {
        Cbrd_Cloud_SVideoProc();
        return !Bodies("/upload/v3/eventinfo").empty() && Cbrd_Cloud_SVideoCurrent() == nullptr;
    }));
    EXPECT_EQ(CbrdJq(Bodies("/upload/v3/eventinfo")[0], "[.type, .status]"), "[4,1]");
    EXPECT_TRUE(fs::exists(CamDir("20241019", 0) + "/2.data"));
    EXPECT_FALSE(fs::exists(CamDir("20241019", 0) + "/1.data"));
    EXPECT_FALSE(fs::exists(CamDir("20241019", 0) + "/3.data"));
    // Not taken again in this run: the day moves on.
    for (int i = 0; i < 3; i++) Cbrd_Cloud_SVideoProc();
    EXPECT_EQ(Cbrd_Cloud_SVideoCurrent(), nullptr);
    EXPECT_GT(Cbrd_Cloud_SVideoNextDay(), MerdLocal(2024, 10, 19));
    EXPECT_TRUE(fs::exists(CamDir("20241019", 0) + "/2.data"));
}

// Slice information refused by the service: the slices stay unconfirmed,
// the task is not closed and a stop keeps the folder for the next start.
class CbrdCloudSvRefused : public CbrdCloudSv {
protected:
    void SetUp() override {
        const std::string script = dir_.Sub("script.json");
        std::ofstream(script) << R"({"routes": {"/cloud/upload/v3/fileinfo": {"status": 500}}})";
        script_ = script;
        CbrdCloudSv::SetUp();
    }
};

TEST_F(CbrdCloudSvRefused, UnconfirmedSlicesKeepTheFolder) {
    MerdNow() = MerdLocal(2024, 10, 23, 9, 0, 0);
    MakeDay("20241020", 0, {1});
    Cbrd_Cloud_SVideoSetNextDay(MerdLocal(2024, 10, 20));
    ASSERT_TRUE(CbrdWaitFor([&] {
        Cbrd_Cloud_SVideoProc();
        return State() == EN_CBRD_SVIDEO_DONE || State() == EN_CBRD_SVIDEO_SENT;
    }));
    ASSERT_TRUE(CbrdWaitFor([&] { return !Bodies("/upload/v3/fileinfo").empty(); }));
    for (int i = 0; i < 50; i++) {
        Cbrd_Cloud_SVideoProc();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(Cbrd_Cloud_SVideoCurrent(), nullptr);
    EXPECT_TRUE(Bodies("/upload/v3/eventinfo").empty());
    Cbrd_Cloud_SVideoDestroy();
    EXPECT_TRUE(fs::exists(CamDir("20241020", 0) + "/1.data"));
}

// The upload server answers every PUT head 403: nothing is stored, the day
// is not done and the camera folder stays for the next start.
class CbrdCloudSvForbidden : public CbrdCloudSv {
protected:
    void SetUp() override {
        const std::string script = dir_.Sub("upload_script.json");
        std::ofstream(script) << R"({"put": [], "put_default": {"head": 403}})";
        extra_ = {"--upload-script", script};
        CbrdCloudSv::SetUp();
    }
};

TEST_F(CbrdCloudSvForbidden, RefusedPutsKeepTheFolder) {
    MerdNow() = MerdLocal(2024, 10, 23, 9, 0, 0);
    MakeDay("20241020", 0, {1, 3});
    Cbrd_Cloud_SVideoSetNextDay(MerdLocal(2024, 10, 20));
    const auto refused = [&] {
        return std::atoi(CosRunTool("jq -s '[.[] | select(.method == \"PUT\" and .len == 0 and .complete == false)] "
                                    "| length' " + dir_.Sub("up") + "/upload.jsonl 2>/dev/null").out.c_str());
    };
    // The picture's and a slice's PUT both refused.
    ASSERT_TRUE(CbrdWaitFor([&] {
        Cbrd_Cloud_SVideoProc();
        return refused() >= 2;
    }));
    for (int i = 0; i < 50; i++) {
        Cbrd_Cloud_SVideoProc();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(Bodies("/upload/v3/fileinfo").empty());
    EXPECT_TRUE(Bodies("/upload/v3/eventinfo").empty());
    EXPECT_NE(Cbrd_Cloud_SVideoCurrent(), nullptr);
    Cbrd_Cloud_SVideoDestroy();
    EXPECT_TRUE(fs::exists(CamDir("20241020", 0) + "/1.data"));
    EXPECT_TRUE(fs::exists(CamDir("20241020", 0) + "/3.data"));
}

}  // namespace
