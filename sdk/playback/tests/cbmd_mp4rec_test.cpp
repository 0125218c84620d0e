// Local MP4 recording of a played stream: frames written by the test into
// the transport's caches of a live player's channel (as the receive side
// does) go into MP4 files that ffprobe and ffmpeg accept; single files,
// slices with a file limit, and refused requests.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cbmd_player.h"
#include "cbmd_player_int.h"
#include "cbmd_stream_fixture.h"
#include "cos_run_tool.h"
#include "cos_test_dir.h"
#include "medt_playcache.h"
#include "mefc_mp4muxer.h"
#include "tras_media_clip.h"

namespace {

[[maybe_unused]] ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new CbmdOsEnv);

constexpr uint32_t kChannel = 7;
constexpr uint32_t kSec = 1700000000;

bool Exists(const std::string &p) {
    struct stat st{};
    return stat(p.c_str(), &st) == 0;
}

class CbmdMp4Rec : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        CbmdMsgLog::Get().Clear();
        ASSERT_EQ(0u, Cos_PidRegister(COS_PID_SA, "PID_SA", nullptr, &CbmdMsgLog::OnMsg));
        ASSERT_EQ(0u, Medt_VideoPlayCache_Init());
        ASSERT_EQ(0u, Medt_AudioPlayCache_Init());
        ASSERT_EQ(0u, Mefc_Mp4Muxer_Init());
        Cbmd_Player_SetManualMode(1);
        ASSERT_EQ(0u, Cbmd_Player_Init());
        vc_ = Medt_VPlay_CreateWriteHandle(MEDT_PLAY_OWNER_TRANS, kChannel, 0, MEDT_VIDEO_H264_NALU, 480, 640);
        ac_ = Medt_APlay_CreateWriteHandle(MEDT_PLAY_OWNER_TRANS, kChannel, 0, MEDT_AUDIO_AAC, 48000, 1, 16);
        ASSERT_NE(nullptr, vc_);
        ASSERT_NE(nullptr, ac_);
        stru_CBMD_PLAYER *p = Cbmd_Player_Alloc();
        id_ = p->uiPlayerId.load();
        p->ucPlayerType.store(EN_CBMD_PLAYER_TYPE_LIVE);
        p->uiChannelId.store(kChannel);
        p->ucPlayerFsm.store(EN_CBMD_PLAYER_FSM_RUNNING);
        Cbmd_Player_Release(p);
    }
    void TearDown() override {
        Cbmd_Player_StopStream(id_);
        EXPECT_EQ(0u, Cbmd_Player_Destory());
        Cbmd_Player_SetManualMode(0);
        Medt_VPlay_deleteWriteHandle(vc_);
        Medt_APlay_deleteWriteHandle(ac_);
        Mefc_Mp4Muxer_Destory();
        Medt_VideoPlayCache_Destroyed();
        Medt_AudioPlayCache_Destroyed();
        Cos_PidUnRegister(COS_PID_SA);
    }
    // Video frame i of the clip at 40 ms steps from ms0 (wrapping the clip),
    // with the audio frames due by then; passes between.
    void Feed(uint32_t ms0, uint32_t n, uint32_t *videoFed, uint32_t *audioFed) {
        const TrasClip &c = TrasMediaClip(2);
        uint32_t err = 0;
        for (uint32_t i = 0; i < n; ++i) {
            const TrasClipFrame &f = c.video[i % c.video.size()];
            const uint32_t ms = ms0 + i * 40;
            ASSERT_LT(0, Medt_VPlay_WriteFrame(vc_, f.data.data(), static_cast<uint32_t>(f.data.size()),
                                               f.idr ? 1 : 0, kSec, ms, vseq_++, &err));
            ++*videoFed;
            // ~21.3 ms per AAC frame at 48 kHz: two frames per video frame.
            for (int k = 0; k < 2; ++k) {
                const TrasClipFrame &a = c.audio[aidx_++ % c.audio.size()];
                ASSERT_LT(0, Medt_APlay_WriteFrame(ac_, a.data.data(), static_cast<uint32_t>(a.data.size()), kSec,
                                                   ms + static_cast<uint32_t>(k) * 20, 0, &err));
                ++*audioFed;
            }
            if (i % 4 == 3) Passes(2);
        }
        Passes(4);
    }
    void Passes(int n) {
        for (int i = 0; i < n; ++i) Cbmd_Player_TaskPass(++tick_);
    }
    static uint32_t Count(const std::string &path, const char *stream) {
        const CosToolResult r = CosRunTool("ffprobe -v error -count_frames -select_streams " + std::string(stream) +
                                           " -show_entries stream=nb_read_frames -of csv=p=0 " + path);
        return r.status == 0 && !r.out.empty() ? static_cast<uint32_t>(std::stoul(r.out)) : 0;
    }

    CosTestDir dir_;
    stru_MEDT_PLAY_CACHE *vc_ = nullptr;
    stru_MEDT_PLAY_CACHE *ac_ = nullptr;
    uint32_t id_ = 0;
    uint32_t tick_ = 0;
    uint32_t vseq_ = 0;
    uint32_t aidx_ = 0;
    CosLogCapture log_;
};

// One file: ".tmp" while recording, ".mp4" after the stop, with exactly the
// frames fed after the start; audio older than the first video frame left out.
TEST_F(CbmdMp4Rec, SingleFileHoldsTheFramesFed) {
    const std::string mp4 = dir_.Sub("x.mp4");
    ASSERT_EQ(0u, Cbmd_Player_StartLocalRecord(id_, mp4.c_str()));
    uint32_t err = 0;
    const TrasClip &c = TrasMediaClip(2);
    for (int k = 0; k < 3; ++k) {  // audio before any video: dropped
        ASSERT_LT(0, Medt_APlay_WriteFrame(ac_, c.audio[0].data.data(), static_cast<uint32_t>(c.audio[0].data.size()),
                                           kSec, 1000 + static_cast<uint32_t>(k) * 20, 0, &err));
    }
    uint32_t v = 0, a = 0;
    Feed(2000, 100, &v, &a);
    EXPECT_TRUE(Exists(dir_.Sub("x.tmp")));
    EXPECT_FALSE(Exists(mp4));
    ASSERT_EQ(0u, Cbmd_Player_StopLocalRecord(id_));
    EXPECT_FALSE(Exists(dir_.Sub("x.tmp")));
    ASSERT_TRUE(Exists(mp4));
    EXPECT_EQ(v, Count(mp4, "v"));
    EXPECT_EQ(a, Count(mp4, "a"));
    const CosToolResult dec = CosRunTool("ffmpeg -v error -i " + mp4 + " -f null - 2>&1");
    EXPECT_EQ(0, dec.status);
    EXPECT_EQ("", dec.out);
    EXPECT_EQ(0u, CbmdMsgLog::Get().CountOf(EN_CBMD_SAMSG_LOCALRECORD));
}

// Slices with a limit of two over more than twenty minutes of frame time:
// two files, status 2 then 3, then nothing.
TEST_F(CbmdMp4Rec, SlicesStopAtTheFileLimit) {
    const std::string prefix = dir_.Sub("cam");
    ASSERT_EQ(0u, Cbmd_Player_StartLocalRecord2(id_, prefix.c_str(), 2));
    uint32_t v = 0;
    // 25 fps would be 30000 frames; wide steps cover the time with fewer.
    const TrasClip &c = TrasMediaClip(2);
    uint32_t err = 0;
    for (uint32_t i = 0; i < 1250; ++i) {  // 1250 s: past twenty minutes
        const TrasClipFrame &f = c.video[i % c.video.size()];
        ASSERT_LT(0, Medt_VPlay_WriteFrame(vc_, f.data.data(), static_cast<uint32_t>(f.data.size()), f.idr ? 1 : 0,
                                           kSec, 1000 + i * 1000, vseq_++, &err)) << i << " " << err;
        ++v;
        Passes(1);
    }
    Passes(4);
    ASSERT_TRUE(CbmdMsgLog::Get().WaitNth(EN_CBMD_SAMSG_LOCALRECORD, 2));
    Passes(10);  // the limit reached: nothing more
    EXPECT_FALSE(CbmdMsgLog::Get().WaitNth(EN_CBMD_SAMSG_LOCALRECORD, 3, nullptr, 300));
    const std::vector<CbmdMsg> got = CbmdMsgLog::Get().Of({EN_CBMD_SAMSG_LOCALRECORD});
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(2u, got[0].status);
    EXPECT_EQ(3u, got[1].status);
    const CosToolResult ls = CosRunTool("ls " + dir_.path());
    int files = 0;
    for (size_t pos = 0; (pos = ls.out.find(".mp4", pos)) != std::string::npos; ++pos) ++files;
    EXPECT_EQ(2, files) << ls.out;
    const CosToolResult names = CosRunTool("ls " + dir_.path() + " | grep -E '^cam_[0-9]{14}(_[0-9]+)?\\.mp4$' | wc -l");
    EXPECT_EQ(2u, std::stoul(names.out));
    for (const std::string &f : {std::string("cam_*.mp4")}) {
        const CosToolResult pr = CosRunTool("for f in " + dir_.path() + "/" + f + "; do ffprobe -v error $f || exit 1; done");
        EXPECT_EQ(0, pr.status) << pr.out;
    }
}

// Refused: a path without ".mp4", a 2-character path, a cloud player.
TEST_F(CbmdMp4Rec, RefusedRequests) {
    EXPECT_NE(0u, Cbmd_Player_StartLocalRecord(id_, dir_.Sub("x.avi").c_str()));
    EXPECT_NE(0u, Cbmd_Player_StartLocalRecord(id_, "ab"));
    EXPECT_NE(0u, Cbmd_Player_StartLocalRecord(id_, nullptr));
    EXPECT_NE(0u, Cbmd_Player_StopLocalRecord(id_));  // nothing recording
    stru_CBMD_PLAYER *p = Cbmd_Player_Alloc();
    const uint32_t cloud = p->uiPlayerId.load();
    p->ucPlayerType.store(EN_CBMD_PLAYER_TYPE_CLOUD);
    Cbmd_Player_Release(p);
    EXPECT_NE(0u, Cbmd_Player_StartLocalRecord(cloud, dir_.Sub("c.mp4").c_str()));
    Cbmd_Player_StopStream(cloud);
    ASSERT_EQ(0u, Cbmd_Player_StartLocalRecord(id_, dir_.Sub("y.mp4").c_str()));
    EXPECT_NE(0u, Cbmd_Player_StartLocalRecord(id_, dir_.Sub("z.mp4").c_str()));  // one at a time
}

}  // namespace
