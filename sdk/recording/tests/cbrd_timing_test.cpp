// Timing recordings end to end on the real store: an all-day schedule opens
// a session (sign 0) with its first describe slice (sign 1), a slice follows
// after 600 s, removing the schedule stops it; the store's status reaches
// the object interface as message 1, schedule changes as message 0; the
// recording read back by name through the local record reader holds the
// fed frames. Storage mode 1 announces instead of recording.
#include <gtest/gtest.h>

#include "cbrd_test_util.h"
#include "cos_test_file.h"
#include "mefc_lcr.h"

namespace {

using cbrdseed::AllDay;

TEST_F(CbrdTest, AllDayScheduleRecordsAndSlices) {
    cbrdseed::SetTiming(0, {AllDay()});
    Load();
    EXPECT_EQ(CbrdSa::Take(), (std::vector<std::string>{"0 0=1 1=0 2=0 3=1 4=127 5=0 6=86399 7=0"}));
    ASSERT_EQ(Cbrd_MgrCheckChannel(base), 0u);
    EXPECT_TRUE(log_.Has("CBRD_TASK[LONG] Start [SessionId:"));
    EXPECT_TRUE(log_.Has("CBRD_TASK[TIMING] Task Start [EID:"));
    Feed(30000);
    EXPECT_EQ(CbrdSa::Take(), (std::vector<std::string>{"1 0=1 1=0 8=1"}));
    // A check within 600 s adds nothing; one at 600 s adds a slice.
    ASSERT_EQ(Cbrd_MgrCheckChannel(base), 0u);
    EXPECT_FALSE(log_.Has("CBRD_TASK[TIMING SLICE]"));
    {
        // The slice began 600 s ago (frame time is not fed for 10 minutes).
        stru_CBRD_CHANNEL_NODE *t = Task(EN_CBRD_RECORD_TYPE_TIMING, 0);
        ASSERT_NE(t, nullptr);
        CosLockGuard lock(&base->stMutex);
        t->uiStartTime -= CBRD_SLICE_SEC;
    }
    ASSERT_EQ(Cbrd_MgrCheckChannel(base), 0u);
    EXPECT_TRUE(log_.Has("CBRD_TASK[TIMING SLICE]"));
    Feed(32000);
    // The schedule goes: its index is reported cleared and the session stops.
    cbrdseed::SetTiming(0, {});
    cbrdseed::FireTiming(MECF_KEYID_OWNER);
    EXPECT_EQ(CbrdSa::Take(), (std::vector<std::string>{"0 0=1 1=0 2=0 3=0 4=0 5=0 6=0 7=0"}));
    ASSERT_EQ(Cbrd_MgrCheckChannel(base), 0u);
    EXPECT_TRUE(log_.Has("CBRD_TASK[LONG] Task Stop"));
    Feed(34000);
    EXPECT_EQ(CbrdSa::Take(), (std::vector<std::string>{"1 0=1 1=0 8=2"}));

    std::vector<stru_CBRD_EVENT_INF> sessions = Select(false, 0);
    ASSERT_EQ(sessions.size(), 1u);
    std::vector<stru_CBRD_EVENT_INF> slices = Select(true, 1);
    ASSERT_EQ(slices.size(), 2u);
    EXPECT_EQ(std::string(slices[0].aucName), "20240603_120000");
    EXPECT_EQ(slices[0].uiStartTime, sessions[0].uiStartTime);
    // The session read back by name: every fed video frame.
    char name[CBRD_NAME_LEN];
    ASSERT_EQ(Cbrd_EventInfToName(&sessions[0], name, sizeof(name)), 0u);
    uint32_t cam = 9;
    EXPECT_EQ(Mefc_LCR_GetMediaType(name, &cam), 2u);
    EXPECT_EQ(cam, 0u);
    ASSERT_EQ(Mefc_LCR_Init(), 0u);
    const uint32_t reader = Mefc_LCR_OpenPrivateFileByName(0, 0, name);
    ASSERT_NE(reader, 0u);
    uint32_t video = 0;
    std::string h264;
    for (int guard = 0; guard < 100000; guard++) {
        uint8_t *frame = nullptr;
        uint32_t len = 0, type = 0, low = 0, high = 0, kind = 0, changed = 0;
        const int32_t r = Mefc_LCR_ReadPrivateFrame(reader, &frame, &len, &type, &low, &high, &kind, &changed);
        if (r < 0) break;
        if (r > 0 && kind == 1) {
            video++;
            h264.append(reinterpret_cast<const char *>(frame), len);
        }
    }
    Mefc_LCR_CloseFile(reader);
    Mefc_LCR_Destory();
    // Every frame fed while the session ran (the stop came at 32 s).
    EXPECT_EQ(video, 800u);
    const std::string file = dir_.Sub("read.h264");
    CosWriteFile(file, h264);
    const CosToolResult ff = CosRunTool("ffmpeg -nostdin -v error -f h264 -i " + file + " -f null -", {.withErr = true});
    EXPECT_EQ(ff.status, 0);
    EXPECT_EQ(ff.out, "");
}

TEST_F(CbrdTest, StorageModeOneAnnouncesOnly) {
    ASSERT_EQ(Mecf_ParamSet_StorageMode(1), 0u);
    cbrdseed::SetTiming(1, {AllDay()});
    Load();
    CbrdSa::Take();
    ASSERT_EQ(Cbrd_MgrCheckChannel(base), 0u);
    EXPECT_TRUE(log_.Has("StorageMode Change From 2 To 1"));
    ASSERT_EQ(Cbrd_MgrCheckChannel(base), 0u);
    EXPECT_EQ(log_.Count("StorageMode Change From"), 1u);
    cbrdseed::SetTiming(1, {});
    cbrdseed::FireTiming(MECF_KEYID_OWNER);
    ASSERT_EQ(Cbrd_MgrCheckChannel(base), 0u);
    EXPECT_EQ(CbrdSa::Take(), (std::vector<std::string>{"1 0=1 1=1 8=1", "0 0=1 1=1 2=0 3=0 4=0 5=0 6=0 7=0",
                                                        "1 0=1 1=1 8=2"}));
    EXPECT_FALSE(log_.Has("CBRD_TASK[LONG] Start"));
    EXPECT_TRUE(Select(false, 0).empty());
}

// A restart keeps one timing task per camera.
TEST_F(CbrdTest, RestartReusesTimingTasks) {
    Load();
    ASSERT_EQ(Cbrd_Stop(), 0u);
    ASSERT_EQ(Cbrd_Start(), 0u);
    base = Cbrd_GetMgr();
    Load();
    CosLockGuard lock(&base->stMutex);
    EXPECT_EQ(base->stChannelList.uiCount, 3u);
}

}  // namespace

namespace {

// A root path change while recording restarts the store on the new root;
// the next check starts the timing session again there.
TEST_F(CbrdTest, PathChangeRestartsOnNewRoot) {
    cbrdseed::SetTiming(0, {cbrdseed::AllDay()});
    Load();
    CbrdSa::Take();
    ASSERT_EQ(Cbrd_MgrCheckChannel(base), 0u);
    Feed(3000);
    const std::string other = dir_.Sub("other");
    ASSERT_EQ(Cos_DirMake(other.c_str(), EN_COS_FILE_PERM_USR), 0u);
    ASSERT_EQ(Cbrd_Prop_SetRecordPath((other + "/").c_str()), 0u);
    EXPECT_STREQ(Merd_GetBasePath(), other.c_str());
    EXPECT_STREQ(Cbrd_MgrGetPath(), other.c_str());
    ASSERT_EQ(Cbrd_MgrCheckChannel(base), 0u);
    EXPECT_TRUE(log_.Has("CBRD_TASK[LONG] Cam:0 Stream:0 Path Changed"));
    EXPECT_EQ(log_.Count("CBRD_TASK[LONG] Start [SessionId:"), 2u);
    Feed(6000);
    EXPECT_EQ(CbrdSa::Take(), (std::vector<std::string>{"1 0=1 1=0 8=1", "1 0=1 1=0 8=2", "1 0=1 1=0 8=1"}));
    EXPECT_TRUE(Cos_DirIsExist((other + "/record/0").c_str()));
    // A refused path keeps the old one.
    EXPECT_EQ(Cbrd_Prop_SetRecordPath(dir_.Sub("missing").c_str()), 1u);
    EXPECT_STREQ(Merd_GetBasePath(), other.c_str());
}

}  // namespace

namespace {

// The media module asks for a recording's icon by name (direct-run from
// module 11); a recording deleted by name is gone from the selections.
TEST_F(CbrdTest, IconPathAndDeleteByName) {
    cbrdseed::SetTiming(0, {cbrdseed::AllDay()});
    Load();
    ASSERT_EQ(Cbrd_MgrCheckChannel(base), 0u);
    Feed(3000);
    cbrdseed::SetTiming(0, {});
    cbrdseed::FireTiming(MECF_KEYID_OWNER);
    ASSERT_EQ(Cbrd_MgrCheckChannel(base), 0u);
    Feed(5000);
    std::vector<stru_CBRD_EVENT_INF> events = Select(false, 0);
    ASSERT_EQ(events.size(), 1u);
    char name[CBRD_NAME_LEN];
    ASSERT_EQ(Cbrd_EventInfToName(&events[0], name, sizeof(name)), 0u);

    stru_COS_MSG *msg = Cos_MsgAlloc(CBRD_PID_CBMD, CBRD_PID, 0, 0, 0);
    Cos_MsgAddStr(msg, 0, name);
    uint64_t out = 0;
    ASSERT_EQ(Cbrd_OnRecvDRunMsg(msg, &out), 0u);
    char *icon = reinterpret_cast<char *>(static_cast<uintptr_t>(out));
    ASSERT_NE(icon, nullptr);
    EXPECT_NE(std::string(icon).find("/" + std::to_string(events[0].ullEventId) + ".jpg"), std::string::npos) << icon;
    EXPECT_EQ(Cos_FileIsExist(icon), 1u) << icon;
    free(icon);
    Cos_MsgAddStr(msg, 0, "12-34-5000-1-../x.event");
    EXPECT_EQ(Cbrd_OnRecvDRunMsg(msg, &out), 1u);
    EXPECT_EQ(out, 0u);
    Cos_MsgFree(msg);

    EXPECT_EQ(Cbrd_DelEventByName(0, "bad"), 2u);
    ASSERT_EQ(Cbrd_DelEventByName(0, name), 0u);
    Pass();
    EXPECT_TRUE(Select(false, 0).empty());
}

}  // namespace
