// Alarm and custom recordings: detection messages (7 -> 4) under the
// replaced clock, the re-trigger rule, the parameter limits, closed alarms,
// the application-storage mode, and the status callback's counting of
// overlapping alarm events; a custom recording's start and stop notices.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "cbrd_cloud_event_file.h"
#include "cbrd_test_util.h"
#include "cos_test_file.h"

namespace {

uint32_t Alarm(uint32_t cam, uint32_t stream = 0) {
    stru_COS_MSG *msg = Cos_MsgAlloc(CBRD_PID_CBDT, CBRD_PID, 0, 0, 0);
    Cos_MsgAddUI(msg, 0, 1);
    Cos_MsgAddUI(msg, 1, cam);
    Cos_MsgAddUI(msg, 2, stream);
    Cos_MsgAddUI(msg, 3, 1);
    const uint32_t ret = Cbrd_OnRecvMsg(msg);
    Cos_MsgFree(msg);
    return ret;
}

stru_CBRD_EVENT_INF Event(uint64_t eid, uint32_t sign) {
    stru_CBRD_EVENT_INF e{};
    e.ullEventId = eid;
    e.ullDataPos = uint64_t(19877) << 32 | 3;
    e.ullStartTs = uint64_t(1717365600) << 32 | 43200000;
    e.uiSignId = sign;
    e.uiStartTime = 1717408800;
    return e;
}

const char *kAlarmStart = "CBRD_TASK[ALARM] [SessionId:";
// The cloud recorder's log lines of its two notices (real time: no event name).
const char *kRealTimeNotice = "CBRD cloud event nty, cam:";
const char *kRecordedNotice = "CBRD cloud event nty, cam:0 , stream:0, duration:30 ,eid:";

// The records of the day files under the cache path's "cloudv3".
std::vector<stru_CBRD_CLOUD_EVENT> DayRecords(const std::string &cache) {
    std::vector<stru_CBRD_CLOUD_EVENT> out;
    std::error_code ec;
    for (const auto &f : std::filesystem::directory_iterator(cache + "/cloudv3", ec)) {
        const auto bytes = CosReadFile<std::vector<uint8_t>>(f.path().string());
        for (size_t at = 0; at + sizeof(stru_CBRD_CLOUD_EVENT) <= bytes.size(); at += sizeof(stru_CBRD_CLOUD_EVENT)) {
            stru_CBRD_CLOUD_EVENT e{};
            std::memcpy(&e, bytes.data() + at, sizeof(e));
            out.push_back(e);
        }
    }
    return out;
}

TEST_F(CbrdTest, AlarmRetriggerRule) {
    cbrdseed::SetAlarmFlags(1, 0);
    struct Step {
        int64_t at;        // seconds after the first alarm
        size_t sessions;   // alarm sessions started so far
    } steps[] = {{0, 1}, {10, 1}, {25, 1}, {26, 2}, {30, 2}, {51, 2}, {52, 3}};
    for (const Step &s : steps) {
        SCOPED_TRACE(s.at);
        MerdNow() = start_ + s.at;
        EXPECT_EQ(Alarm(0), 0u);
        EXPECT_EQ(log_.Count(kAlarmStart), s.sessions);
    }
    EXPECT_EQ(log_.Count("First Start"), 1u);
    EXPECT_FALSE(log_.Has("[SessionId:0]"));
    // Another camera has its own task.
    EXPECT_EQ(Alarm(1), 0u);
    EXPECT_EQ(log_.Count("First Start"), 2u);
}

TEST_F(CbrdTest, AlarmLimitsModesAndClosed) {
    cbrdseed::SetAlarmFlags(1, 0);
    EXPECT_EQ(Cbrd_MgrNtyAlarm(base, 0, 0, 4, 30), 2u);
    EXPECT_EQ(Cbrd_MgrNtyAlarm(base, 0, 0, 3, 31), 2u);
    EXPECT_TRUE(log_.Has("CBRD_TASK[ALARM] Param:PreTime:4 Duration:30"));
    cbrdseed::SetAlarmFlags(0, 0);
    EXPECT_EQ(Alarm(0), 0u);
    EXPECT_TRUE(log_.Has("CBRD_TASK[ALARM] is closed"));
    EXPECT_FALSE(log_.Has(kAlarmStart));
    // Application storage with the cloud bit: handed to cloud recording only.
    ASSERT_EQ(Mecf_ParamSet_StorageMode(1), 0u);
    CbrdCloudNoticesOnly(base_);
    cbrdseed::SetAlarmFlags(0, 1);
    cbrdseed::FireAlarm(MECF_KEYID_OWNER);
    EXPECT_EQ(Alarm(2, 1), 0u);
    EXPECT_EQ(log_.Count(kRealTimeNotice), 1u);
    EXPECT_TRUE(log_.Has(std::string(kRealTimeNotice) + "2 , stream:1, duration:30 ,type:2 "));
    EXPECT_FALSE(log_.Has(kAlarmStart));
    // Kept as designed: the cloud bit alone in storage mode 2 records locally.
    ASSERT_EQ(Mecf_ParamSet_StorageMode(2), 0u);
    EXPECT_EQ(Alarm(2, 1), 0u);
    EXPECT_EQ(log_.Count(kAlarmStart), 1u);
    EXPECT_EQ(log_.Count(kRealTimeNotice), 1u);
}

TEST_F(CbrdTest, StoppedModuleDropsAlarms) {
    cbrdseed::SetAlarmFlags(1, 0);
    ASSERT_EQ(Cbrd_Stop(), 0u);
    EXPECT_EQ(Alarm(0), 0u);
    EXPECT_TRUE(log_.Has("[CBRD MSG] Module Not Start "));
    EXPECT_FALSE(log_.Has(kAlarmStart));
}

TEST_F(CbrdTest, StatusCountsOverlappingAlarms) {
    CbrdCloudNoticesOnly(base_);
    cbrdseed::SetAlarmFlags(1, 1);
    cbrdseed::FireAlarm(MECF_KEYID_OWNER);
    ASSERT_EQ(Alarm(0), 0u);
    stru_CBRD_CHANNEL_NODE *task = Task(EN_CBRD_RECORD_TYPE_ALARM, 0);
    ASSERT_NE(task, nullptr);
    CbrdSa::Take();
    struct Call {
        uint32_t status;
        uint64_t eid;
        std::vector<std::string> lines;
    } calls[] = {
        {2, 5, {}},                   // a stop with nothing started: warned, count stays 0
        {1, 0, {}},                   // an empty record (no pre-record point): not counted
        {1, 5, {"1 0=2 1=0 8=1"}},
        {1, 6, {"1 0=2 1=0 8=1"}},
        {2, 0, {}},                   // the empty record's stop: ignored alike
        {2, 5, {}},                   // another alarm recording still runs
        {2, 6, {"1 0=2 1=0 8=2"}},
        {3, 6, {}},                   // other statuses: nothing
    };
    for (const Call &c : calls) {
        SCOPED_TRACE(testing::Message() << c.status << "/" << c.eid);
        stru_CBRD_EVENT_INF e = Event(c.eid, EN_CBRD_RECORD_TYPE_ALARM);
        Cbrd_StatusCb(c.status, 0, &e, task);
        EXPECT_EQ(CbrdSa::Take(), c.lines);
    }
    EXPECT_TRUE(log_.Has("[Nty SA] [Cam:0] Type:0x2 enStatus:2 0"));
    EXPECT_EQ(task->iTriggerCount, 0);
    // Each counted start is noted for the cloud: its log line and its day-file record.
    EXPECT_EQ(log_.Count(kRecordedNotice), 2u);
    const std::vector<stru_CBRD_CLOUD_EVENT> recs = DayRecords(base_);
    ASSERT_EQ(recs.size(), 2u);
    const stru_CBRD_CLOUD_EVENT &last = recs.back();
    EXPECT_EQ(std::string(last.aucName, strnlen(last.aucName, sizeof(last.aucName))), "6-85371064942595-0-0-.event");
    EXPECT_EQ(last.ullEventTime, 1717408800u);
    EXPECT_EQ(last.uiStartTime, 1717365600u);
    EXPECT_EQ(last.uiStartStamp, 43200000u);
    EXPECT_EQ(last.uiDuration, 30u);
    EXPECT_EQ(last.ucType, 2u);
    EXPECT_EQ(last.ucState, 0u);
    // NULL arguments are refused.
    stru_CBRD_EVENT_INF e = Event(7, 2);
    Cbrd_StatusCb(1, 0, nullptr, task);
    Cbrd_StatusCb(1, 0, &e, nullptr);
    EXPECT_TRUE(CbrdSa::Take().empty());
}

TEST_F(CbrdTest, CustomRecordingNotices) {
    EXPECT_EQ(Cbrd_StopCustomRecord(0, 0), 1u);
    ASSERT_EQ(Cbrd_StartCustomRecord(0, 0), 0u);
    EXPECT_TRUE(log_.Has("CBRD_TASK[CUSTOMER] [SessionId:"));
    Feed(4000);
    EXPECT_EQ(CbrdSa::Take(), (std::vector<std::string>{"1 0=8 1=0 8=1"}));
    ASSERT_EQ(Cbrd_StopCustomRecord(0, 0), 0u);
    Feed(6000);
    EXPECT_EQ(CbrdSa::Take(), (std::vector<std::string>{"1 0=8 1=0 8=2"}));
    std::vector<stru_CBRD_EVENT_INF> events = Select(false, EN_CBRD_RECORD_TYPE_CUSTOM);
    ASSERT_EQ(events.size(), 1u);
    // Short-video notices never go out.
    EXPECT_EQ(Cbrd_MsgNtyLocalStatus(EN_CBRD_RECORD_TYPE_SHORT, 0, 1), 0u);
    EXPECT_TRUE(CbrdSa::Take().empty());
}

}  // namespace
