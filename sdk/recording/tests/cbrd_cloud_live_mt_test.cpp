// Stops of the cloud manager while "MecsChan" sends and confirms slices and
// calls the slice-events callbacks: during a real-time upload (waiting for
// the first frame, uploading, waiting for the last slice's report) with the
// manager thread running, and during each short-video task state. Late
// callbacks must find nothing freed (ThreadSanitizer, LeakSanitizer), and an
// update a late callback posts still names the device of the run.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "cbrd_cloud_ready.h"
#include "cbrd_cloud_util.h"
#include "merd_data.h"

namespace {

namespace fs = std::filesystem;

class CbrdCloudLiveMt : public CbrdCloudLive {};

// Armed: the first callback that ends tasks waits, after it let go of the
// node, until the test's stop has returned.
std::atomic<bool> g_armed{false};
std::atomic<bool> g_inLateClose{false};
std::atomic<bool> g_stopped{false};
void HoldLateClose() {
    if (!g_armed.exchange(false)) return;
    g_inLateClose.store(true);
    CbrdWaitFor([] { return g_stopped.load(); });
}

class CbrdCloudLateMt : public CbrdCloudAlarmLive {
protected:
    void TearDown() override {
        g_armed.store(false);
        g_stopped.store(true);  // a held callback goes on
        Cbrd_CloudSetLateCloseHook(nullptr);
        CbrdCloudAlarmLive::TearDown();
    }
};

// The report of an alarm's last slice, handled while the manager stops:
// its update goes out after the stop and must carry the run's CID (4242),
// or the cloud never completes the event.
TEST_F(CbrdCloudLateMt, LateSliceReportUpdatesWithTheRunsCid) {
    OpenChannels(false);
    Cbrd_CloudMgrHold(true);
    ASSERT_EQ(Cbrd_CloudMgrStart(), 0u);
    ASSERT_TRUE(CbrdCloudEventReady(2));
    ASSERT_EQ(Cbrd_CloudEventNtyEx(0, 0, 2, 2), 0u);
    ASSERT_TRUE(CbrdWaitFor([&] { return !Bodies("/upload/v3/eventinfo").empty(); }));
    g_inLateClose.store(false);
    g_stopped.store(false);
    g_armed.store(true);
    Cbrd_CloudSetLateCloseHook(&HoldLateClose);
    // Frames past the 2 s alarm's end: the slice that ends there is sent,
    // and its report ends the task.
    uint32_t nodes = 0;
    for (uint32_t t = 0; t <= 4000 && !g_inLateClose.load(); t += 40) {
        WriteVideo(t);
        Cbrd_CloudMgrPass(&nodes);
    }
    const bool held = CbrdWaitFor([] { return g_inLateClose.load(); });
    EXPECT_EQ(Cbrd_CloudMgrStop(), 0u);
    g_stopped.store(true);
    ASSERT_TRUE(held) << "no slice report ended the task";
    ASSERT_TRUE(CbrdWaitFor([&] { return !Bodies("/update/v3/eventinfo").empty(); }));
    const std::string up = Bodies("/upload/v3/eventinfo")[0];
    const std::string upd = Bodies("/update/v3/eventinfo")[0];
    EXPECT_EQ(CbrdJq(upd, ".eid"), CbrdJq(up, ".eid"));
    EXPECT_EQ(CbrdJq(upd, "[.cid, .status]"), "[4242,1]");
}

TEST_F(CbrdCloudLiveMt, StopDuringRealTimeUpload) {
    ASSERT_EQ(Mecf_ParamSet_StorageMode(1), 0u);
    cbrdseed::Start();
    cbrdseed::SetAlarmFlags(1, 1);
    OpenChannels(true);
    uint32_t t = 0;
    // Frames fed per round: none (first frame searched), some, past the
    // 2 s alarm's end (its last slice in flight or reported).
    for (uint32_t frames : {0u, 20u, 60u, 90u}) {
        SCOPED_TRACE(frames);
        ASSERT_EQ(Cbrd_CloudMgrStart(), 0u);
        ASSERT_EQ(Cbrd_CloudEventNtyEx(0, 0, 2, 2), 0u);
        for (uint32_t i = 0; i < frames; i++, t += 40) {
            WriteAudioTo(t);
            WriteVideo(t);
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
        }
        if (frames == 90) {
            // Wait for the report of the last slice, racing the stop with the next one.
            CbrdWaitFor([&] { return !Bodies("/update/v3/eventinfo").empty(); }, 20000);
        }
        ASSERT_EQ(Cbrd_CloudMgrStop(), 0u);
    }
    cbrdseed::Stop();
}

TEST_F(CbrdCloudLiveMt, StopDuringEachShortVideoState) {
    Cbrd_CloudMgrHold(true);
    ASSERT_EQ(Cbrd_CloudMgrStart(), 0u);
    MerdNow() = MerdLocal(2024, 10, 23, 9, 0, 0);
    const struct {
        uint32_t state;
        int day;
    } rows[] = {{EN_CBRD_SVIDEO_IDLE, 10}, {EN_CBRD_SVIDEO_START, 11}, {EN_CBRD_SVIDEO_UPLOAD, 12},
                {EN_CBRD_SVIDEO_SENT, 13}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.state);
        char day[16];
        std::snprintf(day, sizeof(day), "202410%02d", r.day);
        const std::string camDir = dir_.path() + "/shortvideo/" + day + "/0";
        fs::create_directories(camDir);
        // Five files of noisy 640x480 frames: more than one slice.
        uint32_t stamp = 0;
        for (uint32_t num = 1; num <= 5; num++) {
            const struct_MEDT_AV_DES des = MerdDes(640, 480, false);
            const uint32_t w = Merd_Data_OpenWriter(&des);
            ASSERT_NE(w, 0u);
            const std::string path = camDir + "/" + std::to_string(num) + ".data";
            for (uint32_t i = 0; i < 25; i++, stamp += 40) {
                const MedtFrame &f = frames_[(num * 25 + i) % frames_.size()];
                ASSERT_GE(Merd_Data_WriteFileByWholeFrame(w, path.c_str(), 1, f.data.data(),
                                                          static_cast<uint32_t>(f.data.size()), f.idr ? 1 : 0, stamp, 0),
                          0);
            }
            ASSERT_EQ(Merd_Data_CloseWriter(w), 0);
        }
        Cbrd_Cloud_SVideoSetNextDay(MerdLocal(2024, 10, r.day));
        const int64_t idleUntil = MerdNow();
        ASSERT_TRUE(CbrdWaitFor([&] {
            if (r.state == EN_CBRD_SVIDEO_IDLE) MerdNow() = idleUntil;  // a start an hour late is a day late
            Cbrd_Cloud_SVideoProc();
            stru_CBRD_SVIDEO_TASK *t = Cbrd_Cloud_SVideoCurrent();
            if (t == nullptr) return false;
            const uint32_t s = t->uiState.load();
            // In the upload: once a slice is on its way.
            if (r.state == EN_CBRD_SVIDEO_UPLOAD)
                return s == r.state && t->hStream != nullptr && Cbrd_StreamNeedWaitSend(t->hStream) != 0;
            return s >= r.state;
        }));
        ASSERT_EQ(Cbrd_CloudMgrStop(), 0u);  // frees the task while its slices go on
        EXPECT_TRUE(fs::exists(camDir + "/1.data")) << "kept for the next start";
        ASSERT_EQ(Cbrd_CloudMgrStart(), 0u);
    }
}

}  // namespace
