// Fixture of the cloud manager's live and short-video tests: the real
// cloud-storage client against the local HTTP service and TLS upload server
// (support for businesses 33 and 20), the stream caches under a replaced
// clock in Europe/Berlin fed with ffmpeg-made 640x480 H.264 and ADTS AAC, a
// stub JPEG hook, and readers of what the services logged and stored.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cbrd_bus_seed.h"
#include "cbrd_cloud.h"
#include "cbrd_tool_util.h"
#include "cos_inetmgr.h"
#include "cos_log_capture.h"
#include "cos_platform.h"
#include "cos_run_tool.h"
#include "cos_slot.h"
#include "cos_test_dir.h"
#include "itrd_ssl.h"
#include "mecf.h"
#include "mecf_int.h"
#include "mecs.h"
#include "mecs_int.h"
#include "merd_test_util.h"
#include "merd_tree_util.h"
#include "mp4_test_util.h"
#include "tras_http.h"
#include "tras_services.h"
#include "tras_test_store.h"

namespace cbrdcloud {

// 640x480 H.264 with a key frame a second; the noise makes 30 s fill a few slices.
inline const std::string &NoisyH264() {
    // Function-local statics make ffmpeg run at most once per process, and every test reads the
    // same file; call_once makes a concurrent first caller wait until it is written.
    static CosTestDir dir;  // removed at program exit
    static std::string path;
    static std::once_flag once;
    std::call_once(once, [] {
        path = dir.Sub("noisy.h264");
        // At 25 fps, 250 frames last 10 s; -g 25 with -keyint_min 25 and -sc_threshold 0 puts a
        // key frame on every 25th frame, one per second. With -bf 0 there are no B-frames, so
        // decode order equals display order. -f h264 writes a raw Annex B stream.
        CosToolResult r = CosRunTool("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x480:rate=25 -vf "
                                     "noise=alls=3:allf=t -frames:v 250 -c:v libx264 -preset ultrafast "
                                     "-profile:v baseline -pix_fmt yuv420p -g 25 -keyint_min 25 -sc_threshold 0 "
                                     "-bf 0 -f h264 " + path,
                                     {.withErr = true});
        // A failure is recorded with the tool's stderr, but the path is still returned; SetUp's
        // check that frames_ is not empty then stops the test.
        EXPECT_EQ(r.status, 0) << r.out;
    });
    return path;
}

// Holds only the JPEG start and end markers, the smallest byte run that still has a JPEG's ends.
inline uint8_t g_jpeg[] = {0xFF, 0xD8, 0xFF, 0xD9};
// Ignores the size arguments and points out at the static array rather than an allocation, so
// every picture the hook yields is the same four bytes.
inline int32_t Jpeg(int32_t, int32_t, uint32_t, uint8_t **out, uint32_t *len) {
    *out = g_jpeg;
    *len = sizeof(g_jpeg);
    return 0;
}

}  // namespace cbrdcloud

class CbrdCloudLive : public ::testing::Test {
protected:
    // Given both to the services and to the HTTP client's body key, so request bodies are keyed
    // the same on both sides.
    static constexpr const char *kKey = "cloudkey84";

    void SetUp() override {
        // Set first so that the cache, the store and the services all start at the same instant as
        // start_.
        MerdNow() = MerdLocal(2024, 6, 3, 12, 0, 0);
        ASSERT_EQ(Cos_SetCachePath(dir_.path().c_str()), 0u);
        // Derived fixtures fill script_ and extra_ before calling this SetUp; a port of 0 means
        // the services did not come up.
        svc_ = std::make_unique<TrasServices>(kKey, dir_.path(), script_, dir_.Sub("up"), extra_);
        ASSERT_GT(svc_->httpPort, 0);
        TrasTestStore_Reset();
        TrasTestStore_SetCid(4242, "");
        TrasTestStore_SetUser(MECF_KEYID_OWNER, "alice", "pw1");
        // Points the client's cloud route at the local HTTP service on whatever port it took.
        TrasTestStore_SetText(MECF_KEYID_OWNER, "cloud_serv",
                              "http://127.0.0.1:" + std::to_string(svc_->httpPort) + "/cloud");
        ASSERT_EQ(Mecf_ServiceSupportPut(MECF_KEYID_OWNER, EN_MECF_SRV_CONTENT_CLOUD), 0u);
        ASSERT_EQ(Mecf_ParamSet_ServiceCloudFlag(MECF_KEYID_OWNER, 1), 0u);
        // Businesses 33 and 20 are turned on here and in the support items below, each with
        // stCloud.uiPresent = 1.
        ASSERT_EQ(Mecf_SupportPut(MECF_KEYID_OWNER, "B_ALARMRECORD", 33, 1, 0), 0u);
        ASSERT_EQ(Mecf_SupportPut(MECF_KEYID_OWNER, "B_SHORTRECORD", 20, 1, 0), 0u);
        stru_MECF_SUPPORT_ITEM item{};
        item.stCloud.uiPresent = 1;
        ASSERT_EQ(Mecf_SupportItemPut(MECF_KEYID_OWNER, 33, item), 0u);
        ASSERT_EQ(Mecf_SupportItemPut(MECF_KEYID_OWNER, 20, item), 0u);
        // Lets the client verify the TLS upload server's certificate.
        iTrd_Ssl_SetCaFile(svc_->caFile.c_str());
        ASSERT_EQ(Tras_Httpclient_SetBodyKey(kKey), 0u);
        ASSERT_EQ(Tras_Httpclient_Init("cbrd_test", "1.0"), 0u);
        ASSERT_EQ(Cos_InetMgrInit(), 0u);
        ASSERT_EQ(Mecs_Init(), 0u);
        ASSERT_EQ(Mecs_ResStart(), 0u);
        ASSERT_EQ(Cos_MemInit(), 0u);
        ASSERT_EQ(Medt_Init(), 0u);
        // Clears earlier hooks before the JPEG hook is installed, so no hook from another test
        // survives.
        Medt_Hook_Reset();
        Medt_Set_JpegFun(&cbrdcloud::Jpeg);
        ASSERT_EQ(Merd_Data_Init(), 0u);
        frames_ = MedtSplitFrames(CosReadFile<std::vector<uint8_t>>(cbrdcloud::NoisyH264()));
        aac_ = mp4test::SplitAdts(CosReadFile<std::vector<uint8_t>>(MerdAacFile()));
        ASSERT_FALSE(frames_.empty());
        ASSERT_FALSE(aac_.empty());
    }
    // The log is filtered to the manager, slice and error lines and printed only when the test
    // failed. Teardown then runs roughly in reverse of SetUp: the manager stops before the
    // channels close and before the stores under it are destroyed.
    void TearDown() override {
        if (HasFailure())
            for (const std::string &l : log_.Lines())
                if (l.find("CBRD") != std::string::npos || l.find("sliceinfo") != std::string::npos ||
                    l.find("ERR") != std::string::npos)
                    std::printf("%s\n", l.c_str());
        Cbrd_CloudMgrStop();
        Cbrd_CloudMgrHold(false);
        CloseChannels();
        Merd_Data_Destory();
        Medt_Destroy();
        Medt_Hook_Reset();
        Cos_MemDeInit();
        Mecs_Destroy();
        Mecs_ResStop();
        Tras_Httpclient_Destroy();
        Cos_InetMgrDeInit();
        TrasTestStore_Stop();
        iTrd_Ssl_SetCaFile(nullptr);
        svc_.reset();
        Cos_SetCachePath(nullptr);
    }

    // Because these are ASSERTs inside a void helper, a failure returns only from the helper;
    // callers must check HasFatalFailure themselves.
    void OpenChannels(bool audio, uint32_t w = 640, uint32_t h = 480) {
        vch_ = Medt_VStream_OpenWriteChannel(0, 0, MEDT_VIDEO_H264);
        ASSERT_NE(vch_, nullptr);
        ASSERT_EQ(Medt_VStream_SetParameter(vch_, w, h, MEDT_VIDEO_H264), 0u);
        if (audio) {
            ach_ = Medt_AStream_OpenWriteChannel(0, MEDT_AUDIO_AAC);
            ASSERT_NE(ach_, nullptr);
            ASSERT_EQ(Medt_AStream_SetParameter(ach_, 44100, 1, 16, MEDT_AUDIO_AAC), 0u);
        }
    }
    // Nulls both pointers so that TearDown can call this again after a test has already closed the
    // channels.
    void CloseChannels() {
        if (vch_ != nullptr) Medt_VStream_CloseWriteChannel(vch_);
        if (ach_ != nullptr) Medt_AStream_CloseWriteChannel(ach_);
        vch_ = nullptr;
        ach_ = nullptr;
    }
    // Audio (23 ms apart) up to the time, then the video frame at it (ms
    // since start_, which the clock follows).
    void WriteAudioTo(uint32_t t) {
        // Writes every frame whose time is at or before t, stepping 23 ms per frame and cycling
        // through aac_. From at_ = 0, t = 100 writes frames at 0, 23, 46, 69 and 92 and leaves at_
        // at 115. Without an audio channel nothing is written and at_ stays put.
        for (; ach_ != nullptr && at_ <= t; at_ += 23) {
            auto &a = aac_[(at_ / 23) % aac_.size()];
            Medt_AStream_WriteBitStream(ach_, a.data(), static_cast<uint32_t>(a.size()), at_);
        }
    }
    // The frame is the one of the time, or the given one.
    void WriteVideo(uint32_t t, int index = -1) {
        // The clock moves in whole seconds, so t = 1999 still gives start_ + 1.
        MerdNow() = start_ + t / 1000;
        // At 40 ms per frame, with 250 frames, t = 10040 gives (251 % 250) = frame 1.
        const MedtFrame &f = frames_[index >= 0 ? index : (t / 40) % frames_.size()];
        ASSERT_EQ(Medt_VStream_WriteBitStream(vch_, MEDT_SRC_APP, const_cast<uint8_t *>(f.data.data()),
                                              static_cast<uint32_t>(f.data.size()), t, f.idr ? 1 : 0),
                  0u);
    }

    std::vector<std::string> Bodies(const std::string &route) const {
        std::vector<std::string> out;
        for (const std::string &l : svc_->HttpLog())
            if (l.find(route) != std::string::npos && l.find("\"body\"") != std::string::npos)
                out.push_back(CbrdJq(l, ".body | fromjson"));
        return out;
    }
    std::vector<std::string> HttpLines(const std::string &route) const {
        std::vector<std::string> out;
        for (const std::string &l : svc_->HttpLog())
            if (l.find(route) != std::string::npos) out.push_back(l);
        return out;
    }
    // The PUTs of slices (pictures go up as PUTs too): those of slice size.
    std::vector<std::string> Puts(uint32_t sliceSize = 1228800) const {
        std::vector<std::string> out;
        std::ifstream f(dir_.Sub("up") + "/upload.jsonl");
        for (std::string l; std::getline(f, l);)
            if (l.find("\"PUT\"") != std::string::npos && CbrdJq(l, ".len") == std::to_string(sliceSize))
                out.push_back(l);
        return out;
    }
    std::vector<std::string> PicturePuts(uint32_t sliceSize = 1228800) const {
        std::vector<std::string> out;
        std::ifstream f(dir_.Sub("up") + "/upload.jsonl");
        for (std::string l; std::getline(f, l);)
            if (l.find("\"PUT\"") != std::string::npos && CbrdJq(l, ".len") != std::to_string(sliceSize))
                out.push_back(l);
        return out;
    }
    std::string StoredPath(const std::string &put) const {
        std::string name = CbrdJq(put, ".file");
        // .file comes back quoted from jq, so the first and last characters are dropped: "\"a/b\""
        // becomes a/b under up/store.
        return dir_.Sub("up") + "/store/" + name.substr(1, name.size() - 2);
    }

    CosTestDir dir_;
    CosLogCapture log_;
    MerdZone zone_{"Europe/Berlin"};
    // Points the platform time function at MerdFakeTime, so the code under test follows MerdNow().
    CosSlot<int64_t (*)()> clock_{Cos_GetTimeFuns().pfunTime, &MerdFakeTime};
    std::string script_;
    std::vector<std::string> extra_;  // more run_local_services.py arguments
    std::unique_ptr<TrasServices> svc_;
    std::vector<MedtFrame> frames_;
    std::vector<std::vector<uint8_t>> aac_;
    stru_MEDT_VWRITE_CHANNEL *vch_ = nullptr;
    stru_MEDT_AWRITE_CHANNEL *ach_ = nullptr;
    // Must match the time set at the start of SetUp, so that WriteVideo's clock starts there.
    int64_t start_ = MerdLocal(2024, 6, 3, 12, 0, 0);
    // The timestamp in ms of the next audio frame WriteAudioTo will write.
    uint32_t at_ = 0;
};

// The live fixture with a recording storage mode and the alarm businesses
// seeded on: an alarm notice starts a real-time upload.
class CbrdCloudAlarmLive : public CbrdCloudLive {
protected:
    void SetUp() override {
        CbrdCloudLive::SetUp();
        // Stops here after a fatal base failure, so nothing is seeded onto a half-built fixture.
        if (HasFatalFailure()) return;
        ASSERT_EQ(Mecf_ParamSet_StorageMode(1), 0u);
        cbrdseed::Start();
        cbrdseed::SetAlarmFlags(1, 1);
    }
    void TearDown() override {
        // The base teardown stops the cloud manager before the seeder it was reading from is
        // stopped.
        CbrdCloudLive::TearDown();
        cbrdseed::Stop();
    }
};
