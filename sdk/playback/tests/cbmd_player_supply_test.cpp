// The viewer's player interface without a transport: start-request results,
// seek targets, the live catch-up and the recorded supply (buffering waits,
// the end of the stream, seeking inside the caches, pause by fill level,
// leaving a medium out) over play caches the test writes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cbmd_player.h"
#include "cbmd_player_int.h"
#include "cbmd_stream_fixture.h"
#include "medt_playcache.h"

namespace {

[[maybe_unused]] ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new CbmdOsEnv);

constexpr uint64_t kCid = 3003;
constexpr uint32_t kDayMs = 86400000;
constexpr uint32_t kBaseSec = 1700006400;  // a midnight
constexpr uint32_t kStepMs = 100;          // frame spacing
constexpr uint32_t kGop = 10;              // a key frame every second
constexpr uint32_t kLen = 200;

// A frame's time pair: ms part below one day, whole days in the seconds part.
struct Pair {
    uint32_t ms;
    uint32_t sec;
};
Pair At(uint32_t ms0, uint32_t i) {
    const uint64_t ms = static_cast<uint64_t>(ms0) + static_cast<uint64_t>(i) * kStepMs;
    return {static_cast<uint32_t>(ms % kDayMs), kBaseSec + static_cast<uint32_t>(ms / kDayMs) * 86400};
}

std::vector<uint8_t> Payload(uint32_t i) {
    std::vector<uint8_t> f(kLen, static_cast<uint8_t>(i));
    std::memcpy(f.data(), &i, sizeof(i));
    return f;
}
uint32_t IndexOf(const uint8_t *f) {
    uint32_t i = 0;
    std::memcpy(&i, f, sizeof(i));
    return i;
}

class CbmdSupply : public ::testing::Test {
protected:
    void SetUp() override {
        CbmdMsgLog::Get().Clear();
        ASSERT_EQ(0u, Cos_PidRegister(COS_PID_SA, "PID_SA", nullptr, &CbmdMsgLog::OnMsg));
        ASSERT_EQ(0u, Medt_VideoPlayCache_Init());
        ASSERT_EQ(0u, Medt_AudioPlayCache_Init());
        Cbmd_Player_SetManualMode(1);
        ASSERT_EQ(0u, Cbmd_Player_Init());
    }
    void TearDown() override {
        EXPECT_EQ(0u, Cbmd_Player_Destory());
        Cbmd_Player_SetManualMode(0);
        for (stru_MEDT_PLAY_CACHE *c : v_) Medt_VPlay_deleteWriteHandle(c);
        for (stru_MEDT_PLAY_CACHE *c : a_) Medt_APlay_deleteWriteHandle(c);
        Medt_VideoPlayCache_Destroyed();
        Medt_AudioPlayCache_Destroyed();
        Cos_PidUnRegister(COS_PID_SA);
    }

    // A running player of that type over caches of its own (video, audio);
    // recordings unpaced unless asked (sync type 4), so the test needs no clock.
    uint32_t Player(uint8_t type, bool video, bool audio, uint8_t sync = 4) {
        stru_CBMD_PLAYER *p = Cbmd_Player_Alloc();
        const uint32_t id = p->uiPlayerId.load();
        p->ucPlayerType.store(type);
        p->llidPeerCid.store(kCid);
        if (video) {
            vc_ = Medt_VPlay_CreateWriteHandle(MEDT_PLAY_OWNER_PLAYER, id, MEDT_PLAY_STREAM_TYPE_RECORD,
                                               MEDT_VIDEO_H264_NALU, 480, 640);
            v_.push_back(vc_);
            p->stAVDes.stVideoDes.uiVideoType = MEDT_VIDEO_H264_NALU;
        }
        if (audio) {
            ac_ = Medt_APlay_CreateWriteHandle(MEDT_PLAY_OWNER_PLAYER, id, MEDT_PLAY_STREAM_TYPE_RECORD, MEDT_AUDIO_AAC,
                                               16000, 1, 16);
            a_.push_back(ac_);
            p->stAVDes.stAudioDes.uiAudioType = MEDT_AUDIO_AAC;
        }
        EXPECT_EQ(0u, Cbmd_Player_CreateAVTrak(p, id, MEDT_PLAY_OWNER_PLAYER));
        if (type != EN_CBMD_PLAYER_TYPE_LIVE) {
            p->pstAVSync = Cbmd_Player_AVSyncAlloc();
            Cbmd_Player_SetAVSyncType(p->pstAVSync, sync);
        }
        p->ucPlayerFsm.store(EN_CBMD_PLAYER_FSM_RUNNING);
        Cbmd_Player_Release(p);
        return id;
    }
    // Frames [from, to) of both media (where present), a key frame each kGop.
    void Write(uint32_t ms0, uint32_t from, uint32_t to) {
        for (uint32_t i = from; i < to; ++i) {
            const Pair t = At(ms0, i);
            const std::vector<uint8_t> f = Payload(i);
            uint32_t err = 0;
            if (vc_ != nullptr) {
                ASSERT_EQ(static_cast<int32_t>(kLen), Medt_VPlay_WriteFrame(vc_, f.data(), kLen, i % kGop == 0 ? 1 : 0,
                                                                            t.sec, t.ms, i, &err));
            }
            if (ac_ != nullptr) {
                ASSERT_EQ(static_cast<int32_t>(kLen), Medt_APlay_WriteFrame(ac_, f.data(), kLen, t.sec, t.ms, i, &err));
            }
        }
    }
    // The index of the next frame handed out, -1 for none, -2 on failure.
    static int Next(uint32_t id, uint8_t av, uint32_t *ms = nullptr, uint32_t *sec = nullptr) {
        uint8_t *f = nullptr;
        uint32_t len = 0, t = 0;
        if (Cbmd_Player_GetAV(id, av, 1, &f, &len, &t, ms, sec, nullptr, nullptr) != 0) return -2;
        return len == 0 ? -1 : static_cast<int>(IndexOf(f));
    }
    static stru_CBMD_PLAYER *Rec(uint32_t id) {
        stru_CBMD_PLAYER *p = Cbmd_Player_FindById(id);
        Cbmd_Player_Release(p);  // the test's own player: it stays while the test looks
        return p;
    }

    stru_MEDT_PLAY_CACHE *vc_ = nullptr;
    stru_MEDT_PLAY_CACHE *ac_ = nullptr;
    std::vector<stru_MEDT_PLAY_CACHE *> v_;
    std::vector<stru_MEDT_PLAY_CACHE *> a_;
    CosLogCapture log_;
};

// Start requests report why nothing started; a failed start leaves no slot.
TEST_F(CbmdSupply, StartRequestResults) {
    const std::string longPath(256, 'p');
    const uint32_t untouched = 77;
    struct Row {
        const char *what;
        std::function<uint32_t(uint32_t *)> call;
        uint32_t ret;
    };
    // One live player of (cid, 1, 0, 0) already plays.
    stru_CBMD_PLAYER *live = Cbmd_Player_Alloc();
    live->ucPlayerType.store(EN_CBMD_PLAYER_TYPE_LIVE);
    live->llidPeerCid.store(kCid);
    live->iMicId.store(1);
    live->iCameraId.store(0);
    live->iStreamId.store(0);
    Cbmd_Player_Release(live);
    const Row rows[] = {
        {"duplicate live", [](uint32_t *r) { return Cbmd_Player_Req_StartLiveStream(kCid, 1, 0, 0, r); }, 1},
        {"live, no channel", [](uint32_t *r) { return Cbmd_Player_Req_StartLiveStream(kCid, 1, 0, 1, r); }, 2},
        {"record, no channel", [](uint32_t *r) { return Cbmd_Player_Req_StartRecordStream(kCid, "x.event", r); }, 2},
        {"cloud, no eid", [](uint32_t *r) { return Cbmd_Player_Req_StartCloudStream(kCid, nullptr, "d", 0, nullptr, r); }, 4},
        {"cloud, transfer refused",
         [](uint32_t *r) { return Cbmd_Player_Req_StartCloudPlay(kCid, 1, "20261213", "eid", 'a', r); }, 2},
        {"cloud download refused",
         [](uint32_t *r) { return Cbmd_Player_Req_StartCloudPlay(kCid, 1, "20261213", "eid", 'b', r); }, 2},
        {"cloud, unknown version",
         [](uint32_t *r) { return Cbmd_Player_Req_StartCloudPlay(kCid, 1, "20261213", "eid", 'c', r); }, 3},
        {"mp4 out, 256-character path",
         [&](uint32_t *r) { return Cbmd_Player_Req_StartCloudMp4Out(kCid, 1, "d", "eid", 'b', longPath.c_str(), r); },
         untouched},
        {"mp4 out, no path",
         [](uint32_t *r) { return Cbmd_Player_Req_StartCloudMp4Out(kCid, 1, "d", "eid", 'b', nullptr, r); }, untouched},
        {"local mp4, no name", [](uint32_t *r) { return Cbmd_Player_Req_StartLocalMp4(nullptr, r); }, 4},
        {"local mp4, not opened", [](uint32_t *r) { return Cbmd_Player_Req_StartLocalMp4("/no/such.mp4", r); }, 2},
    };
    for (const Row &r : rows) {
        uint32_t ret = untouched;
        EXPECT_EQ(0u, r.call(&ret)) << r.what;
        EXPECT_EQ(r.ret, ret) << r.what;
    }
    EXPECT_TRUE(log_.Has("player have start"));

    // The pool full: live says 3, record 4; the failed starts above took
    // no slot (31 more fit besides the live one).
    for (uint32_t i = 1; i < CBMD_PLAYER_SLOTS; ++i) ASSERT_NE(0u, Cbmd_Player_Req_StartDC(100 + i, kCid, nullptr)) << i;
    uint32_t ret = untouched;
    EXPECT_EQ(0u, Cbmd_Player_Req_StartLiveStream(kCid, 2, 0, 0, &ret));
    EXPECT_EQ(3u, ret);
    EXPECT_EQ(0u, Cbmd_Player_Req_StartRecordStream(kCid, "x.event", &ret));
    EXPECT_EQ(4u, ret);
    EXPECT_EQ(0u, Cbmd_Player_Req_StartCloudPlay(kCid, 1, "d", "eid", 'b', &ret));
    EXPECT_EQ(3u, ret);
}

// The relative seek keeps the ms part below one day, in 64 bits; a seek
// already pending is not replaced; the absolute seek is taken when none is.
TEST_F(CbmdSupply, SeekTargets) {
    struct Row {
        uint32_t startMs, startSec, playTime, ms, sec;
    };
    const Row rows[] = {
        {1000, 1700000000, 90000000, 3601000, 1700086400},
        {1000, 1700000000, 5000, 6000, 1700000000},
        {86399000, 1700000000, UINT32_MAX, static_cast<uint32_t>((86399000ull + UINT32_MAX) % kDayMs),
         static_cast<uint32_t>(1700000000ull + (86399000ull + UINT32_MAX) / kDayMs * 86400)},
        {1000, 0, 5000, 6000, 0},  // no seconds part yet
    };
    const uint32_t id = Player(EN_CBMD_PLAYER_TYPE_RECORD, true, false);
    stru_CBMD_PLAYER *p = Rec(id);
    for (const Row &r : rows) {
        p->uiStartTS = r.startMs;
        p->uiStartTSB = r.startSec;
        p->ucSeekStatus.store(0);
        ASSERT_EQ(0u, Cbmd_Player_SeekStream(id, r.playTime));
        EXPECT_EQ(r.ms, p->uiSeekTS) << r.playTime;
        EXPECT_EQ(r.sec, p->uiSeekTSB) << r.playTime;
        EXPECT_EQ(EN_CBMD_PLAYER_SEEK_REQ, p->ucSeekStatus.load());
    }
    ASSERT_EQ(0u, Cbmd_Player_SeekStream(id, 1));
    EXPECT_TRUE(log_.Has("have seek"));
    EXPECT_EQ(rows[3].ms, p->uiSeekTS);
    p->ucSeekStatus.store(0);
    ASSERT_EQ(0u, Cbmd_Player_SeekStreamEx(id, 42, 1700000000));
    EXPECT_EQ(42u, p->uiSeekTS);
    EXPECT_EQ(EN_CBMD_PLAYER_SEEK_REQ, p->ucSeekStatus.load());
}

// The relative seek normalised and sent to the source: the transport's
// run-log line carries the pair in its argument order (seconds, then ms).
TEST_F(CbmdSupply, RelativeSeekReachesTheSourceNormalised) {
    const uint32_t id = Player(EN_CBMD_PLAYER_TYPE_RECORD, true, false);
    const std::vector<uint8_t> f = Payload(0);
    uint32_t err = 0;
    ASSERT_GT(Medt_VPlay_WriteFrame(vc_, f.data(), kLen, 1, 1700000000, 1000, 0, &err), 0);
    EXPECT_EQ(0, Next(id, 1));
    ASSERT_EQ(0u, Cbmd_Player_SeekStream(id, 90000000));
    EXPECT_EQ(-1, Next(id, 1));
    EXPECT_TRUE(log_.Has("Time is 1700086400, MS is 3601000")) << "no SetPlayTime line";
}

// A live reader 6 s behind the newest key frame: level 0 jumps to it, level
// 1 to 2 s before it, levels 2 and 3 stay; across midnight (the ms part
// wrapping) the lag is still 6 s.
TEST_F(CbmdSupply, LiveCatchUpByDelayLevel) {
    struct Row {
        uint8_t level;
        uint32_t ms0;
        int first;
    };
    const uint32_t kMidnight = kDayMs - 3000;  // 3 s before midnight
    const Row rows[] = {
        {0, 36000000, 60}, {1, 36000000, 40}, {2, 36000000, 0}, {3, 36000000, 0},
        {0, kMidnight, 60}, {1, kMidnight, 40}, {2, kMidnight, 0}, {3, kMidnight, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "level " << int(r.level) << " ms0 " << r.ms0);
        const uint32_t id = Player(EN_CBMD_PLAYER_TYPE_LIVE, true, false);
        ASSERT_EQ(0u, Cbmd_Player_SetLiveVideoDelay(id, r.level));
        Write(r.ms0, 0, 61);
        EXPECT_EQ(r.first, Next(id, 1));
        int last = r.first;
        for (int got = Next(id, 1); got >= 0; got = Next(id, 1)) {
            EXPECT_EQ(last + 1, got);
            last = got;
        }
        EXPECT_EQ(60, last);
        ASSERT_EQ(0u, Cbmd_Player_StopStream(id));
    }
}

// Empty reads of a recording wait for 1, 4, 9, 16, then 25 % fill; the
// other medium ending its wait wakes this one.
TEST_F(CbmdSupply, BufferingWaitsGrow) {
    const uint32_t id = Player(EN_CBMD_PLAYER_TYPE_RECORD, true, false);
    stru_CBMD_PLAYER_TRAK *v = Rec(id)->pstVTrak.load();
    const uint32_t want[] = {1, 4, 9, 16, 25, 25};
    for (uint32_t need : want) {
        v->ucBeWakeUp = 1;
        EXPECT_EQ(-1, Next(id, 1));
        EXPECT_EQ(need, v->uiNeedPCT);
    }
    uint8_t *f = nullptr;
    uint32_t len = 0, pct = 99;
    ASSERT_EQ(0u, Cbmd_Player_GetVideoRaw(id, &f, &len, nullptr, &pct));
    EXPECT_EQ(0u, len);
    EXPECT_EQ(0u, pct);  // an empty cache is 0 % of the wait
    EXPECT_TRUE(log_.Has("need cache PCT[25]"));
}

// The source reported the end of both media: buffered frames still go out,
// and (4, 17) goes out on the first empty video read, not before; the
// audio running dry alone ends nothing.
TEST_F(CbmdSupply, EndOfRecordingAfterLastVideoFrame) {
    const uint32_t id = Player(EN_CBMD_PLAYER_TYPE_RECORD, true, true);
    Write(1000, 0, 20);
    stru_CBMD_PLAYER *p = Rec(id);
    Cbmd_Player_OnDataMsg(p, 17);
    EXPECT_EQ(EN_CBMD_PLAYER_FSM_RUNNING, p->ucPlayerFsm.load());
    Cbmd_Player_OnDataMsg(p, 16);
    EXPECT_EQ(EN_CBMD_PLAYER_FSM_ENDED, p->ucPlayerFsm.load());
    for (int i = 0; i < 20; ++i) EXPECT_EQ(i, Next(id, 2));
    EXPECT_EQ(-1, Next(id, 2));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(i, Next(id, 1));
    EXPECT_EQ(0u, CbmdMsgLog::Get().CountOf(EN_CBMD_SAMSG_PLAYERSTATUS));
    EXPECT_EQ(-1, Next(id, 1));
    EXPECT_EQ(EN_CBMD_PLAYER_FSM_STOPPING, p->ucPlayerFsm.load());
    CbmdMsg m;
    ASSERT_TRUE(CbmdMsgLog::Get().WaitNth(EN_CBMD_SAMSG_PLAYERSTATUS, 1, &m));
    EXPECT_EQ(4u, m.status);
    EXPECT_EQ(17u, m.code);
    EXPECT_EQ(-2, Next(id, 1));  // stopping: reads fail until the owner stops it
}

// Seeking a recording that has 30 s in its caches, from 15 s in: 2 s ahead
// is no seek, 10 s back asks the source, 10 s ahead is served from the
// caches at the key frame found, the audio aligning to it.
TEST_F(CbmdSupply, SeekInsideTheCachesOrAtTheSource) {
    const uint32_t kMs0 = 36000000;
    const uint32_t id = Player(EN_CBMD_PLAYER_TYPE_RECORD, true, true);
    Write(kMs0, 0, 300);
    for (int i = 0; i < 150; ++i) {
        ASSERT_EQ(i, Next(id, 1));
        ASSERT_EQ(i, Next(id, 2));
    }
    stru_CBMD_PLAYER *p = Rec(id);
    EXPECT_EQ(kMs0, p->uiStartTS);
    EXPECT_EQ(kBaseSec, p->uiStartTSB);
    // Current video frame 149 (14.9 s); targets relative to the start.
    ASSERT_EQ(0u, Cbmd_Player_SeekStream(id, 14900 + 2000));
    EXPECT_EQ(150, Next(id, 1));
    EXPECT_TRUE(log_.Has("not need seek; now time"));
    EXPECT_EQ(EN_CBMD_PLAYER_SEEK_NONE, p->ucSeekStatus.load());
    EXPECT_EQ(150, Next(id, 2));

    ASSERT_EQ(0u, Cbmd_Player_SeekStream(id, 5000));
    EXPECT_EQ(-1, Next(id, 2));  // the video read decides
    // No transport here: the source refuses, the seek is dropped and the
    // read goes on.
    EXPECT_EQ(151, Next(id, 1));
    EXPECT_TRUE(log_.Has("not need find in cache"));
    EXPECT_TRUE(log_.Has("send seek msg,ucPlayerType[2]"));
    EXPECT_EQ(EN_CBMD_PLAYER_SEEK_NONE, p->ucSeekStatus.load());
    EXPECT_EQ(151, Next(id, 2));

    ASSERT_EQ(0u, Cbmd_Player_SeekStream(id, 25050));
    EXPECT_EQ(-1, Next(id, 1));  // moved to a key frame; waits for the audio to align
    EXPECT_EQ(EN_CBMD_PLAYER_SEEK_AUDIO, p->ucSeekStatus.load());
    EXPECT_EQ(260, Next(id, 2));
    EXPECT_EQ(EN_CBMD_PLAYER_SEEK_NONE, p->ucSeekStatus.load());
    uint32_t ms = 0, sec = 0;
    EXPECT_EQ(260, Next(id, 1, &ms, &sec));  // the first key frame at or after 25.05 s
    EXPECT_EQ(At(kMs0, 260).ms, ms);
    EXPECT_EQ(kBaseSec, sec);
    EXPECT_EQ(261, Next(id, 1));
    EXPECT_EQ(261, Next(id, 2));
}

// The fill level pauses the source above 60 % and the medium that paused it
// resumes it at 19 % or less; a user pause is never lifted by the fill; the
// user's pause and resume act at the next read.
TEST_F(CbmdSupply, PauseByFillLevelAndByTheUser) {
    const uint32_t id = Player(EN_CBMD_PLAYER_TYPE_RECORD, true, true);
    stru_CBMD_PLAYER *p = Rec(id);
    struct Row {
        uint8_t before;
        uint32_t fill;
        uint8_t flag;
        uint8_t after;
    };
    const Row rows[] = {
        {0, 61, 1, 1}, {0, 60, 1, 0}, {0, 100, 2, 2}, {1, 61, 2, 1}, {1, 19, 2, 1},
        {1, 20, 1, 1}, {1, 19, 1, 0}, {2, 0, 2, 0},   {3, 0, 1, 3},  {3, 0, 2, 3},
    };
    for (const Row &r : rows) {
        p->ucAutoPause.store(r.before);
        Cbmd_Player_CheckLeftData(p, r.fill, r.flag);
        EXPECT_EQ(r.after, p->ucAutoPause.load()) << int(r.before) << " " << r.fill << " " << int(r.flag);
    }
    EXPECT_TRUE(log_.Has("auto pause ucAVFlag[1]"));
    EXPECT_TRUE(log_.Has("auto Resume ucAVFlag[1]"));

    Write(1000, 0, 5);
    p->ucAutoPause.store(0);
    ASSERT_EQ(0u, Cbmd_Player_ResumeStream(id));
    EXPECT_TRUE(log_.Has("not pause"));
    ASSERT_EQ(0u, Cbmd_Player_PauseStream(id));
    ASSERT_EQ(0u, Cbmd_Player_PauseStream(id));
    EXPECT_EQ(1u, log_.Count("have pause"));
    EXPECT_EQ(-1, Next(id, 1));  // the pause applies: nothing while paused
    EXPECT_EQ(2u, p->ucPauseFlag.load());
    EXPECT_EQ(3u, p->ucAutoPause.load());
    EXPECT_EQ(-1, Next(id, 1));
    ASSERT_EQ(0u, Cbmd_Player_ResumeStream(id));
    EXPECT_EQ(-1, Next(id, 1));  // the resume applies
    EXPECT_EQ(0u, p->ucPauseFlag.load());
    EXPECT_EQ(0u, p->ucAutoPause.load());
    EXPECT_EQ(0, Next(id, 1));
}

// While the video is left out every audio read drains the video cache; taken
// back, the video resumes at a key frame. Live players refuse both.
TEST_F(CbmdSupply, LeavingTheVideoOutAndTakingItBack) {
    const uint32_t id = Player(EN_CBMD_PLAYER_TYPE_RECORD, true, true);
    Write(1000, 0, 60);
    EXPECT_EQ(0, Next(id, 1));
    ASSERT_EQ(0u, Cbmd_Player_WipeStream(id, 1));
    ASSERT_EQ(0u, Cbmd_Player_SetStreamSyncType(id, 4));  // the wipe set 1; this test has no clock
    EXPECT_EQ(1u, Cbmd_Player_WipeStream(id, 2));
    EXPECT_TRUE(log_.Has("have wipe video"));
    uint32_t before = 0, after = 0;
    Cbmd_Player_GetVideoFrmNum(id, &before);
    EXPECT_EQ(0, Next(id, 2));
    EXPECT_EQ(1, Next(id, 2));
    Cbmd_Player_GetVideoFrmNum(id, &after);
    EXPECT_LT(after, before);
    EXPECT_EQ(1u, Cbmd_Player_AddStream(id, 2));
    ASSERT_EQ(0u, Cbmd_Player_AddStream(id, 1));
    ASSERT_EQ(0u, Cbmd_Player_SetStreamSyncType(id, 4));
    EXPECT_EQ(2, Next(id, 2));
    const int v = Next(id, 1);
    ASSERT_GE(v, 0);
    EXPECT_EQ(0, v % static_cast<int>(kGop));

    const uint32_t live = Player(EN_CBMD_PLAYER_TYPE_LIVE, true, true);
    EXPECT_EQ(1u, Cbmd_Player_WipeStream(live, 1));
    EXPECT_EQ(1u, Cbmd_Player_AddStream(live, 1));
    EXPECT_EQ(1u, Cbmd_Player_SetStreamSyncType(live, 1));
    EXPECT_EQ(1u, Cbmd_Player_ChangeLiveStream(id, 0, 0, 1));
}

// Before init every control and read refuses; requests give no handle.
TEST_F(CbmdSupply, RefusedBeforeInit) {
    ASSERT_EQ(0u, Cbmd_Player_Destory());
    uint8_t *f = nullptr;
    uint32_t len = 0, ret = 7;
    EXPECT_EQ(1u, Cbmd_Player_GetVideoRaw(33, &f, &len, nullptr, nullptr));
    EXPECT_EQ(1u, Cbmd_Player_SetLiveVideoDelay(33, 1));
    EXPECT_EQ(1u, Cbmd_Player_PauseStream(33));
    EXPECT_EQ(1u, Cbmd_Player_SeekStream(33, 1));
    EXPECT_EQ(0u, Cbmd_Player_Req_StartLiveStream(kCid, 0, 0, 0, &ret));
    EXPECT_EQ(7u, ret);
    ASSERT_EQ(0u, Cbmd_Player_Init());
}

}  // namespace
