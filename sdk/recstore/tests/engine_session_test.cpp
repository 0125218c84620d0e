// The recording engine over the real stream caches: ffmpeg-made H.264 (a
// key frame each second) and AAC written in with the OS clock replaced,
// sessions and describes started through the session functions, the channel
// step driven on the test thread. The event file is read back by the python
// reader, the data by ffmpeg and ffprobe.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "merd_engine_util.h"

namespace {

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
    EXPECT_EQ(CosReadFile<std::vector<uint8_t>>(icon).size(), sizeof(g_jpeg));
}

// Sessions joining a recording channel, and describes.
TEST_F(EngineTest, JoinsAndDescribes) {
    RunTo(2000);
    const uint32_t alarm = Start(0, 0, 2);
    RunTo(30000);
    // Pre-record 10 into the running channel: the first index entry at or
    // after 10 s back.
    const int64_t req = MerdNow().load();
    const uint32_t pre10 = Start(10, 0);
    RunTo(31000);
    stru_MERD_EVENT rec{};
    ASSERT_TRUE(FindRecord("20240603", uint64_t(req) << 32 | pre10, 1, &rec));
    EXPECT_GE(TsMs(rec.ullTs), req * 1000 - 10000);
    EXPECT_LE(TsMs(rec.ullTs), req * 1000 - 10000 + 2100);
    EXPECT_GE(static_cast<int32_t>(rec.uiDataOffset), 0);
    // A pre-record 0 session joining the running alarm session: the newest key frame.
    const int64_t req0 = MerdNow().load();
    const uint32_t zero = Start(0, 0);
    RunTo(32000);
    ASSERT_TRUE(FindRecord("20240603", uint64_t(req0) << 32 | zero, 1, &rec));
    EXPECT_LE(TsMs(rec.ullTs), req0 * 1000 + 1000);
    EXPECT_GE(TsMs(rec.ullTs), req0 * 1000 - 3000);
    // Right after a block end, a pre-record reaches into the previous file.
    Channel()->stChannelMedia.uiNeedBlock = 1;
    RunTo(33000);
    const int64_t reqB = MerdNow().load();
    const uint32_t afterBlock = Start(5, 0);
    RunTo(34000);
    ASSERT_TRUE(FindRecord("20240603", uint64_t(reqB) << 32 | afterBlock, 1, &rec));
    EXPECT_LT(static_cast<int32_t>(rec.uiDataOffset), 0);
    EXPECT_EQ(rec.ullPos, uint64_t(20240603) << 32 | 1);
    // Block points: the running sessions go on in file 1.
    ASSERT_FALSE(g_calls.empty());
    const uint64_t alarmEid = g_calls[0].inf.ullEventId;
    EXPECT_EQ(static_cast<uint32_t>(alarmEid), alarm);
    ASSERT_TRUE(FindRecord("20240603", alarmEid, 2, &rec));
    EXPECT_EQ(rec.ullPos, uint64_t(20240603) << 32 | 1);
    // A describe on the recording channel gives one describe record named by
    // the local time; one for a camera without channel is refused.
    EXPECT_EQ(Describe(0, 7), 0u);
    EXPECT_EQ(Describe(3, 7), 1u);
    RunTo(35000);
    std::vector<uint8_t> f = CosReadFile<std::vector<uint8_t>>(Day(0, "20240603") + "/1.event");
    uint32_t describes = 0;
    for (size_t off = 16; off + 96 <= f.size(); off += 96) {
        stru_MERD_EVENT e;
        memcpy(&e, f.data() + off, 96);
        if (e.uiKind != EN_MERD_EVENT_DESCRIBE) continue;
        describes++;
        EXPECT_STREQ(e.aucName, "20240603_120034");
        EXPECT_EQ(e.uiDuration, 7u);
    }
    EXPECT_EQ(describes, 1u);
    EXPECT_EQ(Merd_SsMgrGetSessionCount(&mgr_, 0, 0), 4u);
    EXPECT_EQ(Merd_SsMgrSessionSetStop(&mgr_, 9999), 1u);
}

// Local midnight into a DST change day and an ordinary day: the caches move
// to the new day base at their next re-base (every 2,000 frames), which
// begins a new data file in the new day's directory; the old day's last file
// spans its frames, and a 30 s session across the change stops after 30 s of
// frame time.
TEST_F(EngineTest, MidnightStartsNewDayFile) {
    struct Night {
        int y, m, d;
        const char *oldDay, *newDay;
    };
    for (Night day : {Night{2024, 3, 30, "20240330", "20240331"}, Night{2024, 10, 26, "20241026", "20241027"},
                      Night{2024, 6, 5, "20240605", "20240606"}}) {
        RestartAt(MerdLocal(day.y, day.m, day.d, 23, 58, 20));
        g_calls.clear();
        RunTo(2000);
        Start(0, 0);  // keeps the channel recording through the night
        RunTo(150000);
        Start(0, 30);
        RunTo(200000);
        ASSERT_EQ(g_calls.size(), 3u) << day.newDay;
        const stru_CBRD_EVENT_INF &inf = g_calls[2].inf;
        EXPECT_EQ(g_calls[2].status, 2u);
        EXPECT_GE(TsMs(inf.ullStopTs) - TsMs(inf.ullStartTs), 30000) << day.newDay;
        EXPECT_LT(TsMs(inf.ullStopTs) - TsMs(inf.ullStartTs), 30100) << day.newDay;
        EXPECT_NE(inf.ullStopTs >> 32, inf.ullStartTs >> 32) << day.newDay;
        EXPECT_TRUE(Cos_FileIsExist((Day(0, day.newDay) + "/0.data").c_str())) << day.newDay;
        stru_MERD_DATE_ENTRY last{};
        ASSERT_EQ(Merd_CfgDateGetLastInfo(Day(0, day.oldDay).c_str(), &last), 0u);
        const std::string oldData = Day(0, day.oldDay) + "/" + std::to_string(last.uiFileNum) + ".data";
        uint32_t low = 0, high = 0;
        ASSERT_EQ(Merd_GetFileLastTime(oldData.c_str(), &low, &high), 0u);
        EXPECT_GE(last.uiStopTime, high + low / 1000) << day.oldDay;
        EXPECT_EQ(MerdCheckFile(oldData).status, 0);
    }
}

// A session that starts at the very frame where the day changes, while the
// only other session is ending: the new day's frames and both records go to
// the new day's first file; the old day's last file ends at midnight.
TEST_F(EngineTest, SessionStartingAtMidnightOpensTheNewDayFile) {
    RestartAt(MerdLocal(2024, 6, 5, 23, 58, 20));
    RunTo(2000);
    const uint32_t first = Start(0, 0);
    // The caches move to the new day base with the frame of 163 s.
    RunTo(163000);
    const uint32_t oldHigh = Channel()->uiLastHigh;
    stru_COS_LIST_ITER it{};
    auto *a = static_cast<stru_MERD_SESSION *>(Cos_ListLoopHead(&Channel()->stSessions, &it));
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->uiSessionId, first);
    const uint64_t firstEid = a->ullEventId;
    a->uiState = 3;  // its stop is due with the next frame
    const int64_t req = MerdNow().load();
    const uint32_t second = Start(0, 0);
    RunTo(163040);
    ASSERT_NE(Channel()->uiLastHigh, oldHigh) << "the day did not change with this frame";
    RunTo(170000);
    stru_MERD_EVENT rec{};
    EXPECT_FALSE(FindRecord("20240605", uint64_t(req) << 32 | second, 1, &rec));
    ASSERT_TRUE(FindRecord("20240606", uint64_t(req) << 32 | second, 1, &rec));
    EXPECT_EQ(rec.ullPos, uint64_t(20240606) << 32);
    const stru_MERD_EVENT secondStart = rec;
    // The ending session goes on into the new file and stops there.
    ASSERT_TRUE(FindRecord("20240606", firstEid, 0, &rec));
    EXPECT_TRUE(Cos_FileIsExist((Day(0, "20240606") + "/0.data").c_str()));
    // The old day's last file holds only frames of the old day.
    stru_MERD_DATE_ENTRY last{};
    ASSERT_EQ(Merd_CfgDateGetLastInfo(Day(0, "20240605").c_str(), &last), 0u);
    const std::string oldData = Day(0, "20240605") + "/" + std::to_string(last.uiFileNum) + ".data";
    uint32_t low = 0, high = 0;
    ASSERT_EQ(Merd_GetFileLastTime(oldData.c_str(), &low, &high), 0u);
    EXPECT_EQ(high, oldHigh);
    // Its start offset leads playback to its start frame (in the old day).
    Merd_MgrCloseChannel(&mgr_);
    EXPECT_TRUE(StartsAtItsFrame(secondStart));
}

// After the clock has passed midnight but before the caches move the frames
// to the new day base, a session's records go to the data file its frames
// are written to, in the frames' day; the new day begins with the frames'.
TEST_F(EngineTest, RecordsFollowTheFramesDayNotTheClock) {
    RestartAt(MerdLocal(2024, 6, 5, 23, 58, 20));
    RunTo(2000);
    Start(0, 0);  // keeps the channel recording
    RunTo(110000);  // 00:00:10 by the clock
    const uint32_t oldHigh = Channel()->uiLastHigh;
    const int64_t req = MerdNow().load();
    const uint32_t id = Start(0, 0);
    RunTo(120000);
    ASSERT_EQ(Merd_SsMgrSessionSetStop(&mgr_, id), 0u);
    RunTo(125000);
    ASSERT_EQ(Channel()->uiLastHigh, oldHigh) << "the frames moved to the new day already";
    EXPECT_FALSE(Cos_DirIsExist(Day(0, "20240606").c_str()));
    Merd_MgrCloseChannel(&mgr_);
    const uint64_t eid = uint64_t(req) << 32 | id;
    stru_MERD_EVENT start{}, stop{};
    ASSERT_TRUE(FindRecord("20240605", eid, 1, &start));
    ASSERT_TRUE(FindRecord("20240605", eid, 0, &stop));
    EXPECT_EQ(stop.ullPos, start.ullPos);
    EXPECT_EQ(start.ullTs >> 32, oldHigh);
    EXPECT_TRUE(StartsAtItsFrame(start));
}

// A session that starts in the step whose block point opens the next data
// file: its start record lies in the new file, so its pre-record offset is
// one that file's playback resolves (negative: into the file just ended).
TEST_F(EngineTest, SessionStartingAtABlockPointOffsetsIntoItsOwnFile) {
    RunTo(2000);
    Start(0, 0);  // keeps the channel recording
    RunTo(20000);
    const int64_t req = MerdNow().load();
    const uint32_t id = Start(5, 0);
    Channel()->stChannelMedia.uiNeedBlock = 1;  // the current file is full
    RunTo(25000);
    Merd_MgrCloseChannel(&mgr_);
    stru_MERD_EVENT rec{};
    ASSERT_TRUE(FindRecord("20240603", uint64_t(req) << 32 | id, 1, &rec));
    EXPECT_EQ(rec.ullPos, uint64_t(20240603) << 32 | 1);
    EXPECT_LT(static_cast<int32_t>(rec.uiDataOffset), 0);
    EXPECT_GE(TsMs(rec.ullTs), req * 1000 - 5000);
    EXPECT_LT(TsMs(rec.ullTs), req * 1000);
    EXPECT_TRUE(StartsAtItsFrame(rec));
}

// Sessions whose first frame is the channel's first frame - two started
// together on an idle channel, or both restarted after a time jump - start
// at that frame, in the data file it opens.
TEST_F(EngineTest, SessionsStartingTogetherStartAtTheChannelsFirstFrame) {
    RunTo(2000);
    const uint64_t req = uint64_t(MerdNow().load()) << 32;
    const uint64_t first[] = {req | Start(0, 0), req | Start(5, 30)};
    RunTo(8000);
    t_ += 61000;
    at_ += 61000;
    RunTo(t_ + 8000);
    Merd_MgrCloseChannel(&mgr_);
    std::vector<stru_CBRD_EVENT_INF> starts;
    for (const Callback &c : g_calls)
        if (c.status == 1) starts.push_back(c.inf);
    ASSERT_EQ(starts.size(), 4u);
    for (size_t i = 0; i < starts.size(); i++) {
        SCOPED_TRACE(i);
        if (i < 2) {
            EXPECT_EQ(starts[i].ullEventId, first[i]);
        }
        ASSERT_NE(starts[i].ullEventId, 0u);
        stru_MERD_EVENT rec{};
        ASSERT_TRUE(FindRecord("20240603", starts[i].ullEventId, 1, &rec));
        EXPECT_EQ(rec.ullPos, uint64_t(20240603) << 32 | (i < 2 ? 0 : 1));
        EXPECT_EQ(rec.ullTs, starts[i & ~size_t(1)].ullStartTs);
        EXPECT_TRUE(StartsAtItsFrame(rec));
    }
    // The restarted 30 s session counts its time from the jump on.
    for (const Callback &c : g_calls) {
        if (c.status == 2 && c.inf.ullStopTs != 0) {
            EXPECT_LT(TsMs(c.inf.ullStopTs) - TsMs(c.inf.ullStartTs), 30000);
        }
    }
}

// A session stopped before its first frame has no start record, so it gets
// no stop record either, and its channel run (which waited for a key frame)
// no default stop: it ends, reported stopped, and the next run's files hold
// the next session's records only.
TEST_F(EngineTest, SessionStoppedBeforeItsFirstFrameWritesNoStop) {
    RunTo(2000);
    const uint32_t early = Start(0, 0);
    const uint64_t earlyEid = uint64_t(MerdNow().load()) << 32 | early;
    Merd_MgrProcChannel(&mgr_, Channel());  // the channel starts and waits for its key frame
    ASSERT_EQ(Channel()->uiRunning, 1u);
    ASSERT_EQ(Merd_SsMgrSessionSetStop(&mgr_, early), 0u);
    RunTo(3000);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].status, 2u);
    EXPECT_EQ(Merd_SsMgrGetSessionCount(&mgr_, 0, 0), 0u);
    EXPECT_EQ(Channel()->uiRunning, 0u);
    const uint32_t later = Start(0, 0);
    RunTo(6000);
    ASSERT_EQ(Merd_SsMgrSessionSetStop(&mgr_, later), 0u);
    RunTo(7000);
    ASSERT_EQ(g_calls.size(), 3u);
    stru_MERD_EVENT rec{};
    EXPECT_FALSE(FindRecord("20240603", earlyEid, 0, &rec));
    EXPECT_TRUE(FindRecord("20240603", g_calls[1].inf.ullEventId, 0, &rec));
    const std::vector<uint8_t> f = CosReadFile<std::vector<uint8_t>>(Day(0, "20240603") + "/0.event");
    ASSERT_GE(f.size(), 16u + 96u);
    stru_MERD_EVENT first;
    memcpy(&first, f.data() + 16, 96);
    EXPECT_EQ(first.ullEventId, 0u);  // the run's default start comes first
    EXPECT_EQ(first.uiStartFlag, 1u);
}

// A 61 s gap: the running session is reported stopped and starts again as
// a new event; the stop by the requested number still works.
TEST_F(EngineTest, TimeJumpRestartsSessions) {
    RunTo(3000);
    const uint32_t id = Start(0, 0);
    RunTo(10000);
    ASSERT_EQ(g_calls.size(), 1u);
    const uint64_t first = g_calls[0].inf.ullEventId;
    t_ += 61000;
    at_ += 61000;
    RunTo(t_ + 5000);
    ASSERT_EQ(g_calls.size(), 3u);
    EXPECT_EQ(g_calls[1].status, 2u);
    EXPECT_EQ(g_calls[1].inf.ullEventId, first);
    EXPECT_EQ(g_calls[2].status, 1u);
    EXPECT_NE(g_calls[2].inf.ullEventId, first);
    EXPECT_EQ(Merd_SsMgrSessionSetStop(&mgr_, id), 0u);
    RunTo(t_ + 1000);
    ASSERT_EQ(g_calls.size(), 4u);
    EXPECT_EQ(g_calls[3].status, 2u);
    EXPECT_EQ(Channel()->uiRunning, 0u);
}

// A full disk while recording - its writes failing with ENOSPC, or only
// the data files' flushes - and then space again: the session learns once that frames
// are lost and once that recording goes on, and is never stopped; every
// data file ends whole (no byte its trailer counts that was not written),
// decodes, and is listed; the recording goes on in a new file that starts
// at a key frame.
TEST_F(EngineTest, FullDiskCutsBackAndRecordingGoesOn) {
    for (bool flushes : {false, true}) {
        SCOPED_TRACE(flushes ? "flushes" : "writes");
        RestartAt(MerdLocal(2024, 6, flushes ? 4 : 3, 12, 0, 0));
        g_calls.clear();
        MerdFullDisk disk(false, flushes ? ".data" : "/record/", flushes);
        RunTo(2000);
        const uint32_t id = Start(0, 0);
        RunTo(5000);
        disk.Fill();
        RunTo(9000);
        EXPECT_GT(disk.Refused(), 0u);
        disk.Free();
        RunTo(14000);
        ASSERT_EQ(Merd_SsMgrSessionSetStop(&mgr_, id), 0u);
        RunTo(15000);
        std::vector<uint32_t> statuses;
        for (const Callback &c : g_calls) statuses.push_back(c.status);
        EXPECT_EQ(statuses, (std::vector<uint32_t>{MERD_STATUS_STARTED, MERD_STATUS_NOT_RECORDING,
                                                   MERD_STATUS_RECORDING, MERD_STATUS_STOPPED}));
        const std::string dayName = flushes ? "20240604" : "20240603";
        const std::string day = Day(0, dayName);
        std::istringstream files(CosRunTool("ls " + day + " | grep '\\.data$' | sort -n").out);
        uint32_t count = 0;
        int64_t lastFrame = 0;
        for (std::string f; std::getline(files, f); count++) {
            SCOPED_TRACE(f);
            const std::string h264 = Path("v.h264");
            const std::string json = Path("frames.json");
            CosToolResult chk = MerdCheckFile(day + "/" + f, "--video " + h264 + " --frames " + json);
            ASSERT_EQ(chk.status, 0) << chk.out;
            CosToolResult v = CosRunTool("ffmpeg -v error -f h264 -i " + h264 + " -f null - 2>&1");
            EXPECT_EQ(v.out, "");
            // The first video frame of every file is a key frame.
            EXPECT_EQ(CosRunTool("grep -m1 '\"type\": 0' " + json + " | grep -c '\"key\": 1'").out, "1");
            uint32_t low = 0, high = 0;
            if (Merd_GetFileLastTime((day + "/" + f).c_str(), &low, &high) == 0)
                lastFrame = std::max(lastFrame, MerdInstant(high, low));
        }
        EXPECT_GE(count, 2u);
        // Recorded after the space came back.
        EXPECT_GE(lastFrame, (start_ + 13) * 1000);
        CosToolResult tree = MerdTree("killed", root_);
        EXPECT_EQ(tree.status, 0) << tree.out;
        // Every file the day lists exists, and no other.
        CosToolResult dec = MerdTree("decode", root_);
        ASSERT_EQ(dec.status, 0) << dec.out;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(dec.out, m, std::regex("day 0 " + dayName + " \\d+ files=\\[(.*)\\]")));
        std::string listed;
        const std::string entries = m[1];
        const std::regex num("\\((\\d+),");
        for (std::sregex_iterator it(entries.begin(), entries.end(), num), end; it != end; ++it)
            listed += (*it)[1].str() + ".data\n";
        EXPECT_EQ(CosRunTool("ls " + day + " | grep '\\.data$' | sort -n").out + "\n", listed);
        EXPECT_EQ(CosRunTool("ls " + day + " | grep '\\.event$' | sed 's/event$/data/' | sort -n").out + "\n", listed);
    }
}

// Write failures: after 100 in a row every session is reported stopped, the
// read handles are given back (the last video reader leaves) and a new
// session records again.
std::atomic<bool> g_failWrites{false};
uint32_t (*g_realWrite)(COS_FILE, const void *, uint32_t *) = nullptr;
uint32_t FailingWrite(COS_FILE h, const void *b, uint32_t *len) {
    if (g_failWrites.load()) {
        *len = 0;
        return COS_ERR;
    }
    return g_realWrite(h, b, len);
}
std::vector<uint32_t> g_readState;
uint32_t ReadState(void *, uint32_t used, uint32_t kind) {
    if (kind == 1) g_readState.push_back(used);
    return 0;
}

TEST_F(EngineTest, WriteFailuresStopTheChannel) {
    g_realWrite = Cos_GetFileFuns().pfunFileWrite.load();
    CosSlot write(Cos_GetFileFuns().pfunFileWrite, &FailingWrite);
    CosSlot sleep(Cos_GetThreadFuns().pfunSleep, +[](uint32_t) -> uint32_t { return 0; });
    g_readState.clear();
    Medt_Set_ReadStateNtyFun(&ReadState);
    RunTo(2000);
    Start(0, 0);
    Start(0, 0, 2);
    RunTo(5000);
    ASSERT_EQ(g_calls.size(), 2u);
    g_failWrites = true;
    RunTo(15000);
    g_failWrites = false;
    ASSERT_EQ(g_calls.size(), 4u);
    EXPECT_EQ(g_calls[2].status, 2u);
    EXPECT_EQ(g_calls[3].status, 2u);
    ASSERT_FALSE(g_readState.empty());
    EXPECT_EQ(g_readState.back(), 0u);
    Start(0, 0);
    RunTo(20000);
    ASSERT_EQ(g_calls.size(), 5u);
    EXPECT_EQ(g_calls[4].status, 1u);
    Medt_Set_ReadStateNtyFun(nullptr);
}

}  // namespace

namespace {

class EngineBlockTest : public EngineTest {
protected:
    // A scripted frame of the length (one NAL unit, no start code inside).
    void Scripted(uint32_t t, uint32_t len, bool key) {
        std::vector<uint8_t> f(len, 0x55);
        f[0] = f[1] = f[2] = 0;
        f[3] = 1;
        f[4] = key ? 0x65 : 0x41;
        MerdNow() = start_ + t / 1000;
        ASSERT_EQ(Medt_VStream_WriteBitStream(vch_, MEDT_SRC_APP, f.data(), len, t, key ? 1 : 0), 0u);
        for (int i = 0; i < 20 && Merd_MgrProcChannels(&mgr_) > 0; i++) {
        }
    }
    uint32_t Size(const std::string &path) { return static_cast<uint32_t>(CosReadFile<std::vector<uint8_t>>(path).size()); }
};

// Past 40 MiB a new numbered file begins; while a 10 to 100 s session runs
// the file may grow toward 100 MiB.
TEST_F(EngineBlockTest, LargeFilesEndAtTheirLimits) {
    Medt_AStream_CloseWriteChannel(ach_);  // video only
    ach_ = nullptr;
    Start(0, 0);
    uint32_t t = 0;
    for (; t < 20000; t += 40) Scripted(t, 100000, t % 1000 == 0);
    const std::string day = Day(0, "20240603");
    const uint32_t first = Size(day + "/0.data");
    EXPECT_GT(first, MERD_BLOCK_BYTES);
    EXPECT_LT(first, MERD_BLOCK_BYTES + 2 * 100000 + 4096);
    EXPECT_EQ(MerdCheckFile(day + "/0.data").status, 0);
    std::vector<uint8_t> second = CosReadFile<std::vector<uint8_t>>(day + "/1.data");
    ASSERT_GT(second.size(), 4u);
    EXPECT_EQ(second[0], '$');
    EXPECT_EQ(second[1], 0x40);
    Start(0, 20);
    for (; t < 44000; t += 40) Scripted(t, 100000, t % 1000 == 0);
    const uint32_t grown = Size(day + "/1.data");
    EXPECT_GT(grown, MERD_BLOCK_BYTES + 4 * 1048576u);
    EXPECT_LT(grown, MERD_BLOCK_BYTES_SHORT);
    EXPECT_TRUE(Cos_FileIsExist((day + "/2.data").c_str()));
    Merd_MgrCloseChannel(&mgr_);
    for (const char *f : {"/0.data", "/1.data", "/2.data"}) {
        std::vector<uint8_t> b = CosReadFile<std::vector<uint8_t>>(day + f);
        ASSERT_GE(b.size(), 32u);
        EXPECT_EQ(b[b.size() - 32 + 1], 0xA0) << f;
    }
}

// A slow stream (a key frame each 2.1 s) ends its file at 4,095 index entries.
TEST_F(EngineBlockTest, SlowStreamEndsAtAFullIndex) {
    Medt_AStream_CloseWriteChannel(ach_);
    ach_ = nullptr;
    Start(0, 0);
    for (uint32_t i = 0; i < 4100; i++) Scripted(i * 2100, 200, true);
    Merd_MgrCloseChannel(&mgr_);
    CosToolResult chk = MerdCheckFile(Day(0, "20240603") + "/0.data");
    ASSERT_EQ(chk.status, 0) << chk.out;
    EXPECT_NE(chk.out.find("entries=4095"), std::string::npos) << chk.out;
}

}  // namespace
