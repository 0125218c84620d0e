// The player pool without a transport: the pool's handles and stops driven
// pass by pass, the state reports of every source kind from one table, the
// memory readers and the live supply over play caches the test writes, and
// the audio/video sync under a stepped clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cbmd_player.h"
#include "cbmd_player_int.h"
#include "cbmd_stream_fixture.h"
#include "cos_slot.h"
#include "medt_playcache.h"

namespace {

[[maybe_unused]] ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new CbmdOsEnv);

constexpr uint64_t kCid = 2002;

class CbmdPlayer : public ::testing::Test {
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
        for (stru_MEDT_PLAY_CACHE *c : vcaches_) Medt_VPlay_deleteWriteHandle(c);
        for (stru_MEDT_PLAY_CACHE *c : acaches_) Medt_APlay_deleteWriteHandle(c);
        Medt_VideoPlayCache_Destroyed();
        Medt_AudioPlayCache_Destroyed();
        Cos_PidUnRegister(COS_PID_SA);
    }

    // A player of that type and channel, in state 1; its handle.
    static uint32_t Make(uint8_t type, uint32_t channel) {
        stru_CBMD_PLAYER *p = Cbmd_Player_Alloc();
        if (p == nullptr) return 0;
        p->ucPlayerType.store(type);
        p->llidPeerCid.store(kCid);
        p->uiChannelId.store(channel);
        const uint32_t id = p->uiPlayerId.load();
        Cbmd_Player_Release(p);
        return id;
    }
    static uint8_t Fsm(uint32_t id) {
        stru_CBMD_PLAYER *p = Cbmd_Player_FindById(id);
        if (p == nullptr) return 0xFF;
        const uint8_t f = p->ucPlayerFsm.load();
        Cbmd_Player_Release(p);
        return f;
    }
    // The player's own audio play cache (owner kind 1, user id = handle),
    // with an audio track over it; the player running as a DC player.
    stru_MEDT_PLAY_CACHE *AudioPlayer(uint32_t *pid) {
        *pid = Make(EN_CBMD_PLAYER_TYPE_DC, 0);
        stru_MEDT_PLAY_CACHE *c = Medt_APlay_CreateWriteHandle(MEDT_PLAY_OWNER_PLAYER, *pid, 0, MEDT_AUDIO_G711A, 8000, 1, 16);
        acaches_.push_back(c);
        stru_CBMD_PLAYER *p = Cbmd_Player_FindById(*pid);
        p->stAVDes.stAudioDes.uiAudioType = MEDT_AUDIO_G711A;
        EXPECT_EQ(0u, Cbmd_Player_CreateAVTrak(p, *pid, MEDT_PLAY_OWNER_PLAYER));
        p->ucPlayerFsm.store(EN_CBMD_PLAYER_FSM_RUNNING);
        Cbmd_Player_Release(p);
        return c;
    }

    std::vector<stru_MEDT_PLAY_CACHE *> vcaches_;
    std::vector<stru_MEDT_PLAY_CACHE *> acaches_;
    CosLogCapture log_;
};

std::vector<uint8_t> Frame(uint32_t i, uint32_t len = 160) {
    std::vector<uint8_t> f(len);
    for (uint32_t k = 0; k < len; ++k) f[k] = static_cast<uint8_t>(i * 7 + k);
    return f;
}

// 32 players at once, the 33rd refused; a stopped player keeps its slot for
// 21 passes, answers reads with failure meanwhile, is closed by the next
// pass, and its slot comes back under the old handle plus 32; the old handle
// finds nothing.
TEST_F(CbmdPlayer, PoolHandlesStopsAndReuse) {
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < CBMD_PLAYER_SLOTS; ++i) {
        uint32_t ret = 9;
        const uint32_t id = Cbmd_Player_Req_StartDC(100 + i, kCid, &ret);
        ASSERT_EQ(0u, ret);
        ASSERT_EQ(i, id % CBMD_PLAYER_SLOTS);
        ASSERT_GE(id, CBMD_PLAYER_SLOTS);
        ids.push_back(id);
    }
    uint32_t ret = 9;
    EXPECT_EQ(0u, Cbmd_Player_Req_StartDC(200, kCid, &ret));
    EXPECT_EQ(3u, ret);
    EXPECT_TRUE(log_.Has("too many node"));

    uint32_t ch = 0;
    uint64_t cid = 0;
    ASSERT_EQ(0u, Cbmd_Player_GetDCId(ids[5], &ch, &cid));
    EXPECT_EQ(105u, ch);
    EXPECT_EQ(kCid, cid);
    ASSERT_EQ(0u, Cbmd_Player_StopStream(ids[5]));
    EXPECT_TRUE(log_.Has("stop stream player["));
    for (int pass = 1; pass <= static_cast<int>(CBMD_PLAYER_STOP_PASSES); ++pass) {
        Cbmd_Player_TaskPass(0);
        uint8_t *f = nullptr;
        uint32_t len = 7;
        EXPECT_EQ(1u, Cbmd_Player_GetAudioRaw(ids[5], &f, &len, nullptr, nullptr)) << pass;
        EXPECT_EQ(0u, len);
        ASSERT_EQ(0u, Cbmd_Player_Req_StartDC(200, kCid, nullptr)) << pass;
    }
    EXPECT_EQ(EN_CBMD_PLAYER_FSM_CLOSE, Fsm(ids[5]));
    EXPECT_EQ(1u, Cbmd_Player_TaskPass(0));  // the close
    const uint32_t again = Cbmd_Player_Req_StartDC(205, kCid, &ret);
    EXPECT_EQ(ids[5] + CBMD_PLAYER_SLOTS, again);
    log_.Clear();
    EXPECT_EQ(1u, Cbmd_Player_GetDCId(ids[5], &ch, &cid));
    EXPECT_TRUE(log_.Has("taskid[" + std::to_string(ids[5]) + "] not found"));
    EXPECT_EQ(1u, Cbmd_Player_StopStream(ids[5]));
    ASSERT_EQ(0u, Cbmd_Player_GetDCId(again, &ch, &cid));
    EXPECT_EQ(205u, ch);
    // Not a DC player: no ids.
    stru_CBMD_PLAYER *p = Cbmd_Player_FindById(ids[6]);
    p->ucPlayerType.store(EN_CBMD_PLAYER_TYPE_LIVE);
    Cbmd_Player_Release(p);
    EXPECT_EQ(1u, Cbmd_Player_GetDCId(ids[6], &ch, &cid));
    EXPECT_TRUE(log_.Has("is not a DC"));
}

// Every source kind's reports from one table: the state reached, the stop
// started or not, and the status messages 0 (and 5 for DC players) in order.
TEST_F(CbmdPlayer, StateReportsByTypeFromATable) {
    struct Row {
        const char *what;
        uint8_t type;
        bool open;  // brought to state 2 first (2/0)
        uint32_t state, code;
        uint8_t fsm;
        bool stopping;
        int status;  // message 0's status, -1 none
        uint32_t msgCode;
        uint32_t errCode;
    };
    const Row rows[] = {
        {"DC closes", EN_CBMD_PLAYER_TYPE_DC, true, 4, 5, 50, true, 4, 5, 0},
        {"live closes", EN_CBMD_PLAYER_TYPE_LIVE, true, 4, 5, 50, false, 4, 5, 0},
        {"live file error", EN_CBMD_PLAYER_TYPE_LIVE, true, 9, 18, 50, false, 4, 18, 0},
        {"record closes", EN_CBMD_PLAYER_TYPE_RECORD, true, 4, 5, 3, false, -1, 0, 5},
        {"record file error", EN_CBMD_PLAYER_TYPE_RECORD, true, 9, 18, 3, false, -1, 0, 18},
        {"record no video", EN_CBMD_PLAYER_TYPE_RECORD, true, 9, 16, 3, false, -1, 0, 17},
        {"record no audio", EN_CBMD_PLAYER_TYPE_RECORD, true, 9, 17, 3, false, -1, 0, 17},
        {"record other file code", EN_CBMD_PLAYER_TYPE_RECORD, true, 9, 3, 2, false, -1, 0, 0},
        {"record seek answer unasked", EN_CBMD_PLAYER_TYPE_RECORD, true, 5, 0, 2, false, -1, 0, 0},
        {"live resumes", EN_CBMD_PLAYER_TYPE_LIVE, true, 8, 0, 2, false, 8, 0, 0},
        {"live paused", EN_CBMD_PLAYER_TYPE_LIVE, true, 3, 0, 2, false, 3, 0, 0},
        {"DC resumes: stops", EN_CBMD_PLAYER_TYPE_DC, true, 8, 0, 50, true, 8, 0, 0},
        {"live opens with a code", EN_CBMD_PLAYER_TYPE_LIVE, false, 2, 7, 1, false, 2, 7, 0},
        {"cloud closes before open", EN_CBMD_PLAYER_TYPE_CDOWN, false, 4, 2, 50, false, 4, 2, 0},
        {"local MP4 opens without its file", EN_CBMD_PLAYER_TYPE_LOCALMP4, false, 2, 0, 50, false, 4, 16, 0},
    };
    struct Want {
        uint32_t id, status, code;
    };
    std::vector<Want> want;
    uint32_t dcOpens = 0;
    uint32_t channel = 300;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        const uint32_t ch = ++channel;
        const uint32_t id = Make(r.type, ch);
        ASSERT_NE(0u, id);
        // Sources that report by handle use the CID all ones.
        const bool byHandle = r.type == EN_CBMD_PLAYER_TYPE_CDOWN || r.type == EN_CBMD_PLAYER_TYPE_LOCALMP4;
        const uint64_t cid = byHandle ? UINT64_MAX : kCid;
        const uint32_t key = byHandle ? id : ch;
        if (r.open) {
            Cbmd_Player_OnChannelState(cid, key, 2, 0);
            ASSERT_EQ(EN_CBMD_PLAYER_FSM_RUNNING, Fsm(id));
            want.push_back({id, 2, 0});
            dcOpens += r.type == EN_CBMD_PLAYER_TYPE_DC;
        }
        Cbmd_Player_OnChannelState(cid, key, r.state, r.code);
        if (r.status >= 0) want.push_back({id, static_cast<uint32_t>(r.status), r.msgCode});
        stru_CBMD_PLAYER *p = Cbmd_Player_FindById(id);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(r.stopping, p->uiStopCount.load() != 0);
        if (r.stopping) Cbmd_Player_TaskPass(0);  // the stop count moves the state to 50
        EXPECT_EQ(r.fsm, p->ucPlayerFsm.load());
        EXPECT_EQ(r.errCode, p->uiErrCode.load());
        const bool synced = (r.type == EN_CBMD_PLAYER_TYPE_RECORD && r.open) || r.type == EN_CBMD_PLAYER_TYPE_LOCALMP4;
        EXPECT_EQ(synced, p->pstAVSync != nullptr);
        Cbmd_Player_Release(p);
        // A stopping player gave its channel up and hears nothing more.
        if (r.stopping) {
            log_.Clear();
            Cbmd_Player_OnChannelState(cid, ch, 8, 0);
            EXPECT_TRUE(log_.Has("can't find this player"));
            Cbmd_Player_OnChannelState(UINT64_MAX, id, 8, 0);
            EXPECT_TRUE(log_.Has("ucPlayerFsm[50]"));
        }
    }
    Cbmd_Player_OnChannelState(kCid, 999, 2, 0);
    EXPECT_TRUE(log_.Has("can't find this player llidCid[2002], uiChannelID[999], uiState[2]"));

    // Every message 0 in order, the last one marking the end of the table.
    ASSERT_TRUE(CbmdMsgLog::Get().WaitFor([&](const std::vector<CbmdMsg> &all) {
        size_t n = 0;
        for (const CbmdMsg &m : all) n += m.id == EN_CBMD_SAMSG_PLAYERSTATUS;
        return n >= want.size();
    }));
    const auto got = CbmdMsgLog::Get().Of({EN_CBMD_SAMSG_PLAYERSTATUS});
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(want[i].id, Cbmd_HandleOfMsgValue(got[i].player)) << i;
        EXPECT_EQ(want[i].status, got[i].status) << i;
        EXPECT_EQ(want[i].code, got[i].code) << i;
    }
    // Each DC open also goes out as message 5 with the peer's CID.
    const auto dc = CbmdMsgLog::Get().Of({EN_CBMD_SAMSG_DCSTATUS});
    EXPECT_EQ(dcOpens, dc.size());
    for (const CbmdMsg &m : dc) {
        EXPECT_EQ(kCid, m.cid);
        EXPECT_EQ(2u, m.status);
        EXPECT_EQ(0u, m.code);
    }
}

// The memory reader over the caches: time words 1 and 2 come out as the
// seconds and the milliseconds part; the last key frame's time and the
// three answers of its query; a video reader's key-frame search over
// non-key frames only drains them; a reader of no kind is freed and
// reported; the unread count answers 1 for none.
TEST_F(CbmdPlayer, MemoryReadersOverThePlayCaches) {
    constexpr uint32_t kUser = 77;
    stru_MEDT_PLAY_CACHE *v = Medt_VPlay_CreateWriteHandle(MEDT_PLAY_OWNER_PLAYER, kUser, 0, MEDT_VIDEO_H264_NALU, 480, 640);
    ASSERT_NE(nullptr, v);
    vcaches_.push_back(v);
    stru_CBMD_PLAYER_READER *r = Cbmd_Player_MemReaderAlloc(MEDT_PLAY_OWNER_PLAYER, kUser, 1, 0);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(nullptr, Cbmd_Player_MemReaderAlloc(MEDT_PLAY_OWNER_PLAYER, kUser + 1, 2, 0));
    EXPECT_TRUE(log_.Has("CreatReadHandle"));
    uint32_t ms = 0, sec = 0, cnt = 9;
    EXPECT_EQ(0, Cbmd_Player_GetLastIFrameTS(r, &ms, &sec));
    EXPECT_EQ(-1, Cbmd_Player_GetLastIFrameTS(nullptr, &ms, &sec));
    EXPECT_EQ(1u, Cbmd_Player_GetUnreadCnt(r, &cnt));
    EXPECT_EQ(0u, cnt);

    uint32_t err = 0;
    const std::vector<uint8_t> key = Frame(1, 3000);
    ASSERT_GT(Medt_VPlay_WriteFrame(v, key.data(), 3000, 1, 1700000000, 40, 1, &err), 0);
    EXPECT_EQ(1, Cbmd_Player_GetLastIFrameTS(r, &ms, &sec));
    EXPECT_EQ(40u, ms);
    EXPECT_EQ(1700000000u, sec);
    EXPECT_EQ(0u, Cbmd_Player_GetUnreadCnt(r, &cnt));
    EXPECT_EQ(1u, cnt);
    uint8_t *f = nullptr;
    uint32_t len = 0, isKey = 0, fill = 0;
    ASSERT_GE(Cbmd_Player_ReadFrame(r, &f, &len, &ms, &sec, &isKey, &fill, &err), 0);
    ASSERT_EQ(3000u, len);
    EXPECT_EQ(key, std::vector<uint8_t>(f, f + len));
    EXPECT_EQ(40u, ms);
    EXPECT_EQ(1700000000u, sec);
    EXPECT_EQ(1u, isKey);
    EXPECT_EQ(1000u, err);
    for (uint32_t i = 2; i < 6; ++i) {
        const std::vector<uint8_t> d = Frame(i, 1000);
        ASSERT_GT(Medt_VPlay_WriteFrame(v, d.data(), 1000, 0, 1700000000, 40 * i, i, &err), 0);
    }
    EXPECT_GT(Cbmd_Player_GetDataPCT(r), -1);
    EXPECT_EQ(0, Cbmd_Player_ReadNextIFrame(r, &f, &len, &ms, &sec, &fill, &err));
    EXPECT_EQ(0u, len);
    EXPECT_EQ(1u, Cbmd_Player_GetUnreadCnt(r, &cnt));
    EXPECT_EQ(0u, Cbmd_Player_ResetReader(r));
    EXPECT_EQ(1u, Cbmd_Player_ResetReader(nullptr));
    EXPECT_EQ(-1, Cbmd_Player_GetDataPCT(nullptr));

    struct_MEDT_AV_DES des{};
    EXPECT_EQ(0u, Cbmd_Player_GetReaderDes(r, nullptr, &des));
    EXPECT_EQ(640u, des.stVideoDes.uiWidth);
    EXPECT_EQ(480u, des.stVideoDes.uiHeight);
    EXPECT_EQ(0u, Cbmd_Player_ReaderFree(r));

    stru_CBMD_PLAYER_READER *none = Cbmd_Player_MemReaderAlloc(MEDT_PLAY_OWNER_PLAYER, kUser, 3, 0);
    ASSERT_NE(nullptr, none);
    EXPECT_EQ(0, Cbmd_Player_GetLastIFrameTS(none, &ms, &sec));
    EXPECT_EQ(-1, Cbmd_Player_ReadFrame(none, &f, &len, &ms, &sec, &isKey, &fill, &err));
    EXPECT_EQ(1u, Cbmd_Player_ReaderFree(none));  // freed all the same (the sanitizer sees no leak)
    EXPECT_EQ(1u, Cbmd_Player_ReaderFree(nullptr));
    EXPECT_TRUE(log_.Has("pstCbmtFrmReader is null"));
}

// The audio read of a running player hands out the cache's frames whole and
// in order, then "no frame yet"; a consumer far behind skips to the newest
// frame by its delay level; the description comes from the caches.
TEST_F(CbmdPlayer, AudioReadsAndTheLiveCatchUp) {
    struct Row {
        uint8_t delay;
        uint32_t spacingMs;  // between the frames written
        uint32_t firstOut;   // index of the first frame handed out
    };
    const Row rows[] = {
        {0, 20, 0},    // 1.98 s in the cache: behind by more than 1 s, skip to the newest
        {3, 20, 0},    // level 3 never skips for the lag
        {1, 20, 0},    // level 1 keeps up to 5 s
        {0, 5, 0},     // 0.5 s behind: kept
        {1, 100, 0},   // 9.9 s behind, level 1: skip to 2 s before the newest
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "delay " << int(r.delay) << " spacing " << r.spacingMs);
        uint32_t id = 0;
        stru_MEDT_PLAY_CACHE *c = AudioPlayer(&id);
        stru_CBMD_PLAYER *p = Cbmd_Player_FindById(id);
        p->ucLiveDelay.store(r.delay);
        Cbmd_Player_Release(p);
        constexpr uint32_t kFrames = 100;
        for (uint32_t i = 0; i < kFrames; ++i) {
            const std::vector<uint8_t> d = Frame(i);
            uint32_t err = 0;
            ASSERT_EQ(160, Medt_APlay_WriteFrame(c, d.data(), 160, 0, 1000 + i * r.spacingMs, i, &err));
        }
        const uint32_t lag = (kFrames - 1) * r.spacingMs;
        uint32_t expectFirst = 0;
        if (r.delay == 0 && lag > 1000) expectFirst = kFrames - 1;
        if (r.delay == 1 && lag > 5000) expectFirst = kFrames - 1 - 2000 / r.spacingMs;
        std::vector<uint32_t> got;
        for (;;) {
            uint8_t *f = nullptr;
            uint32_t len = 0, ts = 0, pct = 9;
            ASSERT_EQ(0u, Cbmd_Player_GetAudioRaw(id, &f, &len, &ts, &pct));
            if (len == 0) break;
            ASSERT_EQ(160u, len);
            const uint32_t i = (ts - 1000) / r.spacingMs;
            EXPECT_EQ(Frame(i), std::vector<uint8_t>(f, f + len));
            got.push_back(i);
        }
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(expectFirst, got.front());
        for (size_t k = 1; k < got.size(); ++k) EXPECT_EQ(got[k - 1] + 1, got[k]);
        EXPECT_EQ(kFrames - 1, got.back());

        struct_MEDT_AV_DES des{};
        EXPECT_EQ(0u, Cbmd_Player_GetMediaDes(id, &des));
        EXPECT_EQ(MEDT_AUDIO_G711A, des.stAudioDes.uiAudioType);
        EXPECT_EQ(8000u, des.stAudioDes.uiSampleRate);
        EXPECT_EQ(1u, Cbmd_Player_GetMediaDes(id, nullptr));
        Cbmd_Player_StopStream(id);
    }
    uint8_t *f = nullptr;
    EXPECT_EQ(1u, Cbmd_Player_GetAudioRaw(1, &f, nullptr, nullptr, nullptr));
    EXPECT_TRUE(log_.Has("inparm"));
}

// Pacing by the stepped tick: the first frame is due and fixes the base; a
// frame 200 ms ahead waits until 120 ms have passed; a jump of 6 s is
// refused once and then starts a new base; a frame more than 500 ms late is
// due and starts a new base; a following medium without a leader yet waits.
std::atomic<uint32_t> g_tick{1000};
uint32_t Tick() { return g_tick.load(); }

TEST_F(CbmdPlayer, SyncTableUnderASteppedClock) {
    CosSlot tick(Cos_GetTimeFuns().pfunTickCount, &Tick);
    struct Step {
        uint8_t av;
        uint32_t advanceMs;  // the clock moves first
        uint32_t playTS;
        int32_t want;
    };
    struct Case {
        const char *what;
        uint8_t type;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"first frame due, 80 ms ahead due",
         0,
         {{1, 0, 0, 0}, {1, 0, 80, 0}, {1, 0, 81, 1}}},
        {"200 ms ahead waits 120 ms",
         1,
         {{1, 0, 0, 0}, {1, 0, 200, 1}, {1, 119, 200, 1}, {1, 1, 200, 0}}},
        {"a 6 s jump is refused once, then rebases",
         1,
         {{2, 0, 0, 0}, {2, 40, 40, 0}, {2, 0, 6040, 1}, {2, 0, 6040, 0}, {2, 40, 6080, 0}}},
        {"more than 500 ms late is due and rebases",
         1,
         {{1, 0, 0, 0}, {1, 1000, 40, 0}, {1, 0, 80, 0}, {1, 0, 200, 1}}},
        {"audio follows video: none yet, then due, then ahead",
         2,
         {{2, 0, 0, 2}, {1, 0, 0, 0}, {2, 0, 50, 0}, {2, 0, 200, 1}, {1, 1000, 1000, 0}, {2, 0, 300, 3}}},
        {"video runs 501 ms ahead of the audio",
         0,
         {{2, 0, 0, 0}, {1, 0, 0, 0}, {1, 600, 600, 0}, {1, 0, 640, 2}}},
        {"no pacing and bad media",
         7,
         {{1, 0, 99999, 0}, {3, 0, 0, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_tick.store(1000);
        stru_CBMD_PLAYER_PSYNC *s = Cbmd_Player_AVSyncAlloc();
        ASSERT_NE(nullptr, s);
        ASSERT_EQ(0u, Cbmd_Player_SetAVSyncType(s, c.type));
        int n = 0;
        for (const Step &st : c.steps) {
            g_tick.fetch_add(st.advanceMs);
            EXPECT_EQ(st.want, Cbmd_Player_AVSync(s, st.av, st.playTS)) << "step " << n++;
        }
        EXPECT_EQ(0u, Cbmd_Player_AVStreamReSync(s, 1));
        EXPECT_EQ(CBMD_PSYNC_NONE, s->stVideo.uiLastTS);
        EXPECT_EQ(0u, s->stVideo.uiBaseTick);
        EXPECT_EQ(1u, Cbmd_Player_AVSyncPause(s, 3));
        EXPECT_EQ(0u, Cbmd_Player_AVSyncFree(s));
    }
    stru_CBMD_PLAYER_PSYNC *s = Cbmd_Player_AVSyncAlloc();
    EXPECT_EQ(-1, Cbmd_Player_AVSync(s, 3, 0));
    Cbmd_Player_AVSyncFree(s);
    EXPECT_EQ(-1, Cbmd_Player_AVSync(nullptr, 1, 0));
    EXPECT_EQ(1u, Cbmd_Player_AVSyncFree(nullptr));
    EXPECT_EQ(1u, Cbmd_Player_SetAVSyncType(nullptr, 0));
}

// Before init and after destroy every entry refuses.
TEST_F(CbmdPlayer, RefusedWhenNotInitialised) {
    ASSERT_EQ(0u, Cbmd_Player_Destory());
    EXPECT_EQ(0u, Cbmd_Player_Destory());
    uint32_t ret = 9;
    EXPECT_EQ(0u, Cbmd_Player_Req_StartDC(5, kCid, &ret));
    EXPECT_EQ(9u, ret);
    EXPECT_EQ(1u, Cbmd_Player_StopStream(33));
    uint8_t *f = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(1u, Cbmd_Player_GetAudioRaw(33, &f, &len, nullptr, nullptr));
    struct_MEDT_AV_DES des{};
    EXPECT_EQ(1u, Cbmd_Player_GetMediaDes(33, &des));
    EXPECT_TRUE(log_.Has("not init"));
    ASSERT_EQ(0u, Cbmd_Player_Init());
    ASSERT_EQ(0u, Cbmd_Player_Init());
    EXPECT_TRUE(log_.Has("have init"));
}

}  // namespace
