// The recording engine over the real stream caches: ffmpeg-made H.264 (a
// key frame each second) and AAC written in with the OS clock replaced,
// sessions and describes started through the session functions, the channel
// step driven on the test thread. The event file is read back by the python
// reader, the data by ffmpeg and ffprobe.
#include <gtest/gtest.h>

#include "merd_mgr.h"
#include "merd_tree_util.h"

namespace {

struct Callback {
    uint32_t status;
    stru_CBRD_EVENT_INF inf;
};
std::vector<Callback> g_calls;
void OnStatus(uint32_t status, uint32_t, stru_CBRD_EVENT_INF *inf, void *) { g_calls.push_back({status, *inf}); }

uint8_t g_jpeg[] = {0xFF, 0xD8, 0xFF, 0xD9};
int32_t Jpeg(int32_t, int32_t, uint32_t, uint8_t **out, uint32_t *len) {
    *out = g_jpeg;
    *len = sizeof(g_jpeg);
    return 0;
}

class EngineTest : public MerdTreeFixture {
protected:
    void SetUp() override {
        MerdTreeFixture::SetUp();
        ASSERT_EQ(Merd_MgrSetUp(&mgr_), 0u);
        g_calls.clear();
        Medt_Set_JpegFun(&Jpeg);
        frames_ = MedtSplitFrames(MedtReadFile(MedtH264File(320, 240, 250)));
        aac_ = mp4test::SplitAdts(mp4test::ReadFile(MerdAacFile()));
        vch_ = Medt_VStream_OpenWriteChannel(0, 0, MEDT_VIDEO_H264);
        ASSERT_NE(vch_, nullptr);
        ASSERT_EQ(Medt_VStream_SetParameter(vch_, 320, 240, MEDT_VIDEO_H264), 0u);
        ach_ = Medt_AStream_OpenWriteChannel(0, MEDT_AUDIO_AAC);
        ASSERT_EQ(Medt_AStream_SetParameter(ach_, 44100, 1, 16, MEDT_AUDIO_AAC), 0u);
        Medt_VStream_SetPreRecord(0, 0, 10);
        Medt_AStream_SetPreRecord(0, 10);
        start_ = MerdLocal(2024, 6, 3, 12, 0, 0);
        MerdNow() = start_;
    }
    void TearDown() override {
        Merd_MgrCloseChannel(&mgr_);
        Merd_MgrTearDown(&mgr_);
        Medt_VStream_CloseWriteChannel(vch_);
        Medt_AStream_CloseWriteChannel(ach_);
        MerdTreeFixture::TearDown();
    }
    // Writes frames up to the time (ms since the start) and runs the steps.
    void RunTo(uint32_t ms) {
        for (; t_ + 40 <= ms; t_ += 40) {
            MerdNow() = start_ + t_ / 1000;
            const MedtFrame &f = frames_[(t_ / 40) % frames_.size()];
            ASSERT_EQ(Medt_VStream_WriteBitStream(vch_, MEDT_SRC_APP, const_cast<uint8_t *>(f.data.data()),
                                                  static_cast<uint32_t>(f.data.size()), t_, f.idr ? 1 : 0),
                      0u);
            for (; at_ <= t_; at_ += 23) {
                auto &a = aac_[(at_ / 23) % aac_.size()];
                Medt_AStream_WriteBitStream(ach_, a.data(), static_cast<uint32_t>(a.size()), at_);
            }
            for (int i = 0; i < 20 && Merd_MgrProcChannels(&mgr_) > 0; i++) {
            }
        }
    }
    uint32_t Start(uint32_t pre, uint32_t duration, uint32_t sign = 0) {
        stru_MERD_MSG msg{};
        msg.uiType = EN_MERD_MSG_SESSION_START;
        msg.uiKind = EN_MERD_KIND_EVENT;
        msg.uiPreRecord = pre;
        msg.uiDuration = duration;
        msg.uiSignId = sign;
        msg.uiSessionId = Merd_MgrNewSessionId(&mgr_);
        msg.ullEventId = uint64_t(MerdNow().load()) << 32 | msg.uiSessionId;
        msg.pfunCallback = reinterpret_cast<void *>(&OnStatus);
        EXPECT_EQ(Merd_SsMgrSessionSetStart(&mgr_, &msg), 0u);
        return msg.uiSessionId;
    }
    stru_MERD_MGR mgr_{};
    std::vector<MedtFrame> frames_;
    std::vector<std::vector<uint8_t>> aac_;
    stru_MEDT_VWRITE_CHANNEL *vch_ = nullptr;
    stru_MEDT_AWRITE_CHANNEL *ach_ = nullptr;
    int64_t start_ = 0;
    uint32_t t_ = 0;
    uint32_t at_ = 0;
};

TEST_F(EngineTest, OneSessionWithPreRecordAndDuration) {
    RunTo(12000);
    const uint32_t id = Start(5, 30);
    const int64_t request = MerdNow().load();
    RunTo(70000);
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0].status, 1u);
    EXPECT_EQ(g_calls[1].status, 2u);
    const stru_CBRD_EVENT_INF &inf = g_calls[1].inf;
    EXPECT_EQ(inf.ullEventId, uint64_t(request) << 32 | id);
    EXPECT_EQ(inf.ullDataPos, uint64_t(20240603) << 32);
    EXPECT_EQ(g_calls[0].inf.ullStartTs, inf.ullStartTs);
    const int64_t startMs = MerdInstant(uint32_t(inf.ullStartTs >> 32), uint32_t(inf.ullStartTs));
    const int64_t stopMs = MerdInstant(uint32_t(inf.ullStopTs >> 32), uint32_t(inf.ullStopTs));
    // The first key frame at or after the request less 5 s; 30 s of frame time.
    EXPECT_GE(startMs, request * 1000 - 5000);
    EXPECT_LT(startMs, request * 1000 - 4000);
    EXPECT_GE(stopMs - startMs, 30000);
    EXPECT_LT(stopMs - startMs, 30100);
    CosToolResult dec = MerdTree("decode", root_);
    ASSERT_EQ(dec.status, 0) << dec.out;
    const std::string eid = std::to_string(inf.ullEventId);
    EXPECT_NE(dec.out.find("event 0 20240603 0 "), std::string::npos) << dec.out;
    EXPECT_NE(dec.out.find("[(0, 1, 0, "), std::string::npos) << dec.out;
    EXPECT_NE(dec.out.find("(" + eid + ", 1, 1, "), std::string::npos) << dec.out;
    EXPECT_NE(dec.out.find("(" + eid + ", 0, 1, "), std::string::npos) << dec.out;
    EXPECT_NE(dec.out.find("), (0, 0, 0, "), std::string::npos) << dec.out;
    // The data decodes.
    const std::string data = Day(0, "20240603") + "/0.data";
    const std::string h264 = Path("rec.h264");
    const std::string aac = Path("rec.aac");
    CosToolResult chk = MerdCheckFile(data, "--video " + h264 + " --audio " + aac);
    ASSERT_EQ(chk.status, 0) << chk.out;
    CosToolResult v = CosRunTool("ffmpeg -v error -f h264 -i " + h264 + " -f null - 2>&1");
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "");
    CosToolResult a = CosRunTool("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + aac + " 2>&1");
    EXPECT_EQ(a.out, "aac");
    // The icon of the event.
    char icon[MERD_PATH_LEN];
    ASSERT_EQ(Merd_GetIcon(&inf, icon), 0u);
    EXPECT_EQ(mp4test::ReadFile(icon).size(), sizeof(g_jpeg));
}

}  // namespace
