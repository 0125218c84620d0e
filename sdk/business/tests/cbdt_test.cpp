// Detection: the status pass over the clock and the schedule copies, the
// plug-in pass with its gates, run control and the plug-in list, the
// pre-record switches and the sensor setters. The passes are called on the
// test's thread with the test's clock, or run on "PID_CBDT" step by step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cbdt_test_util.h"
#include "cbsv_cfg.h"
#include "cos_log_capture.h"

namespace {

constexpr uint64_t kOwn = MECF_KEYID_OWNER;

using CbdtStatus = CbdtFixture;

// The Monday-first bit order shows in the cases: 2026-03-30 is a Monday and needs bit 0 (0x01),
// the 29th is the Sunday of the change to summer time and needs bit 6 (0x40), and the 28th is a
// Saturday on bit 5 (0x20).
TEST_F(CbdtStatus, WindowsOpenStrictlyOnTheirDaysAcrossADstChange) {
    struct Case {
        const char *name;
        int64_t now;
        stru_CBBS_SCHEDULE_INF sch;
        bool open;
        // The threshold the plug-in is given while open, and 0 while closed; the cases expect
        // level 0 or 1 to give 5, level 2 to give 35 and level 3 to give 75, while 4 and 100 pass
        // through unchanged.
        uint32_t threshold;
    };
    // A window is open only strictly between start and stop. 12:00:01 is second 43201, inside
    // 43200..43202. 12:00:00 is second 43200, which is closed as either start or stop. Midnight is
    // second 0, closed even with start 0. A start later than stop, as 79200..3600, is never open.
    const Case cases[] = {
        {"monday is bit 0", CbdtLocal(2026, 3, 30, 12, 0, 0), {1, 0x01, 0, 86400, 0}, true, 5},
        {"monday outside sunday's bit", CbdtLocal(2026, 3, 30, 12, 0, 0), {1, 0x40, 0, 86400, 1}, false, 0},
        {"sunday is bit 6 (summer time)", CbdtLocal(2026, 3, 29, 12, 0, 0), {1, 0x40, 0, 86400, 1}, true, 5},
        {"sunday before the change", CbdtLocal(2026, 3, 29, 1, 30, 0), {1, 0x40, 3600, 7200, 2}, true, 35},
        {"saturday is bit 5", CbdtLocal(2026, 3, 28, 23, 59, 59), {1, 0x20, 0, 86400, 3}, true, 75},
        {"second 0 is closed", CbdtLocal(2026, 3, 30, 0, 0, 0), {1, 0x7F, 0, 86400, 0}, false, 0},
        {"start equal to stop", CbdtLocal(2026, 3, 30, 12, 0, 0), {1, 0x7F, 43200, 43200, 0}, false, 0},
        {"at the start second", CbdtLocal(2026, 3, 30, 12, 0, 0), {1, 0x7F, 43200, 43300, 0}, false, 0},
        {"at the stop second", CbdtLocal(2026, 3, 30, 12, 0, 0), {1, 0x7F, 43100, 43200, 0}, false, 0},
        {"one second inside", CbdtLocal(2026, 3, 30, 12, 0, 1), {1, 0x7F, 43200, 43202, 4}, true, 4},
        {"a threshold as level", CbdtLocal(2026, 3, 30, 12, 0, 0), {1, 0x7F, 0, 86400, 100}, true, 100},
        {"overnight never opens", CbdtLocal(2026, 3, 30, 23, 30, 0), {1, 0x7F, 79200, 3600, 0}, false, 0},
        {"disabled", CbdtLocal(2026, 3, 30, 12, 0, 0), {0, 0x7F, 0, 86400, 0}, false, 0},
    };
    // Armed once for every case; each case clears the plug-ins and the sink first, so its counts
    // and view come only from its own pass.
    SetFlag(1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Cbdt_DelAllCusPlug();
        CbdtSink::Get().Clear();
        Schedules(0, {c.sch});
        AddFake(0);
        g_cbdtNow = c.now;
        // Captures only what is logged while it lives, so each case checks just its own pass.
        CosLogCapture log;
        Cbdt_ProcessMsg();
        const stru_CBDT_PLUG_VIEW v = View(0);
        EXPECT_EQ(c.open ? 1u : 0u, v.uiState);
        EXPECT_EQ(c.open ? 1u : 0u, v.uiAlarmCount);
        EXPECT_EQ(c.threshold, v.uiThreshold);
        EXPECT_EQ(c.open, log.Has("[0 1] Strat Motion In Time"));
        // The status line to module 3 is sent once, on the pass that opens the window.
        EXPECT_EQ(c.open ? 1u : 0u, CbdtSink::Get().Count("3:3 0=1 1=0 9=1"));
    }
}

TEST_F(CbdtStatus, ChangesAreReportedOnTheSecondPassWithTheLevelMapped) {
    SetFlag(1);
    // Two schedules, the second one disabled; both are reported, with key 5 as the schedule's
    // index and key 8 as the mapped level.
    Schedules(0, {{1, 0x7F, 100, 200, 75}, {0, 0x01, 300, 400, 40}});
    AddFake(0);
    // The first pass after the plug-in is added reports nothing to module 3; the schedule lines
    // come only on the second pass.
    Cbdt_ProcessMsg();
    EXPECT_EQ(0u, CbdtSink::Get().Count("3:1 "));
    Cbdt_ProcessMsg();
    const auto lines = CbdtSink::Get().Lines();
    ASSERT_EQ(2u, CbdtSink::Get().Count("3:1 "));
    EXPECT_EQ(1u, CbdtSink::Get().Count("3:1 0=1 1=0 5=0 6=100 7=200 8=3 2=1 4=127"));
    EXPECT_EQ(1u, CbdtSink::Get().Count("3:1 0=1 1=0 5=1 6=300 7=400 8=2 2=0 4=1"));
    // A refresh copies only what differs and reports it once more.
    Schedules(0, {{1, 0x7F, 100, 200, 75}, {0, 0x01, 300, 400, 20}});
    // Copies the changed second schedule, level 40 to 20, into detection; only that one is
    // reported again, so the total goes from 2 to 3 and its level reads 1.
    Cbdt_Check_MotionTime(Cbdt_GetMgr());
    Cbdt_ProcessMsg();
    Cbdt_ProcessMsg();
    EXPECT_EQ(3u, CbdtSink::Get().Count("3:1 "));
    EXPECT_EQ(1u, CbdtSink::Get().Count("3:1 0=1 1=0 5=1 6=300 7=400 8=1 2=0 4=1"));

    struct Level {
        uint32_t type, value, want;
    };
    // Type 1 maps a value above 50 to 3, 36..50 to 2, and 4..35 to 1; 3, 2 and 1 map to themselves
    // and 0 maps to 1. Type 2 passes the value through, so 75 stays 75 and 0 stays 0.
    const Level levels[] = {{1, 75, 3}, {1, 51, 3}, {1, 50, 2}, {1, 40, 2}, {1, 36, 2}, {1, 35, 1}, {1, 20, 1},
                            {1, 4, 1},  {1, 3, 3},  {1, 2, 2},  {1, 1, 1},  {1, 0, 1},  {2, 75, 75}, {2, 0, 0}};
    for (const Level &l : levels) EXPECT_EQ(l.want, Cbdt_ReportLevel(l.type, l.value)) << l.type << "/" << l.value;
}

TEST_F(CbdtStatus, TheSetFlagOffDisarmsAndStops) {
    SetFlag(1);
    Schedules(0, {kCbdtAllWeek});
    AddFake(0);
    Cbdt_ProcessMsg();
    // The plug-in is started on the loop pass, not on the status pass.
    Cbdt_LoopPass();  // started
    EXPECT_EQ(1, g_cbdtFakes[0].starts.load());
    CbdtSink::Get().Clear();
    SetFlag(0);
    CosLogCapture log;
    // Disarming sets the state to 2 at once, but the plug-in is stopped only on the next loop
    // pass, as the stop count shows.
    Cbdt_ProcessMsg();
    EXPECT_EQ(1u, CbdtSink::Get().Count("3:3 0=1 1=0 9=2"));
    EXPECT_TRUE(log.Has("[0 1] Alarm Record Stop But Detect Not Stop"));
    EXPECT_TRUE(log.Has("[0 1] Stop From Detect"));
    EXPECT_EQ(2u, View(0).uiState);
    Cbdt_LoopPass();
    EXPECT_EQ(1, g_cbdtFakes[0].stops.load());
    EXPECT_EQ(0u, View(0).uiStarted);

    // Armed again, then the window closes: "Detect Stop".
    SetFlag(1);
    Cbdt_ProcessMsg();
    EXPECT_EQ(1u, View(0).uiState);
    CbdtSink::Get().Clear();
    // An empty list closes the window while the flag is still on; the log line is matched exactly
    // as it is written.
    Schedules(0, {});
    Cbdt_Check_MotionTime(Cbdt_GetMgr());
    CosLogCapture log2;
    Cbdt_ProcessMsg();
    EXPECT_TRUE(log2.Has("[0 1] Alarm Record Stop But Detsct Not Stop"));
    EXPECT_TRUE(log2.Has("[0 1] Detect Stop"));
    EXPECT_EQ(1u, CbdtSink::Get().Count("3:3 0=1 1=0 9=2"));
    EXPECT_EQ(2u, View(0).uiState);
}

TEST_F(CbdtStatus, TheShortVideoDriveRunsMotionWithoutAlarms) {
    // The short-video drive needs this support entry, the cloud flag and cloud record mode 2. With
    // all three it starts detection even though the flag is off and the only schedule is disabled.
    Support("B_SHORTRECORD", CBDT_SUPPORT_SHORTVIDEO, 1);
    ASSERT_EQ(0u, Cbsv_Cfg_SetCloudFlag(kOwn, 1));
    ASSERT_EQ(0u, Cbsv_Cfg_SetRecordMode(kOwn, 2));
    SetFlag(0);
    Schedules(0, {{0, 0x7F, 0, 86400, 0}});
    AddFake(0);
    g_cbdtFakes[0].detectRet = 1;
    g_cbdtFakes[0].value = 50;
    CosLogCapture log;
    Cbdt_ProcessMsg();
    EXPECT_TRUE(log.Has("[0 1] Detect Start Frome Short Video"));
    EXPECT_EQ(1u, View(0).uiState);
    // Each loop pass runs the plug-in once, so three detects; the detections make no record
    // request (module 4) and no alarm to module 3 (id 2).
    for (int i = 0; i < 3; ++i) Cbdt_LoopPass();
    EXPECT_EQ(3, g_cbdtFakes[0].detects.load());
    EXPECT_EQ(0u, CbdtSink::Get().Count("4:"));
    EXPECT_EQ(0u, CbdtSink::Get().Count("3:2 "));
    // The drive keeps it running when its window closes with the flag off.
    Cbdt_ProcessMsg();
    EXPECT_EQ(1u, View(0).uiState);
    // Without cloud record mode 2 the drive is off: no window, detection stops.
    ASSERT_EQ(0u, Cbsv_Cfg_SetRecordMode(kOwn, 1));
    Cbdt_ProcessMsg();
    EXPECT_EQ(2u, View(0).uiState);
}

using CbdtPass = CbdtFixture;

TEST_F(CbdtPass, RequestsEvery2sAndNoticesEvery180sAndAtOnceAfterAClockSetBack) {
    SetFlag(1);
    Schedules(0, {kCbdtAllWeek});
    AddFake(0);
    Cbdt_ProcessMsg();
    g_cbdtFakes[0].detectRet = 1;
    g_cbdtFakes[0].value = 42;
    const int64_t t0 = g_cbdtNow.load();
    struct Step {
        int64_t at;
        size_t records, notices;  // totals after the pass
    };
    // Records need 2 s since the last one, and notices 180 s. At 0 both go out, then a record at
    // 2, at 179 and at 181, and a notice at 180. At 100 the clock is behind the last send time, so
    // a record and a notice go at once; the next record follows at 102.
    const Step steps[] = {{0, 1, 1},   {1, 1, 1},   {2, 2, 1},   {3, 2, 1},   {179, 3, 1},
                          {180, 3, 2}, {181, 4, 2}, {100, 5, 3}, {101, 5, 3}, {102, 6, 3}};
    for (const Step &s : steps) {
        g_cbdtNow = t0 + s.at;
        Cbdt_LoopPass();
        EXPECT_EQ(s.records, CbdtSink::Get().Count("4:0 0=1 1=0 2=0 3=42")) << s.at;
        EXPECT_EQ(s.notices, CbdtSink::Get().Count("3:2 0=1 1=0 10=42")) << s.at;
    }
    // kCbdtAllWeek has level 0, which is passed to the plug-in as threshold 5.
    EXPECT_EQ(5u, View(0).uiThreshold);
    EXPECT_EQ(5u, g_cbdtFakes[0].lastThreshold.load());
}

TEST_F(CbdtPass, DetectionsOutsideAnArmedWindowAreNotAlarms) {
    SetFlag(0);
    Schedules(0, {kCbdtAllWeek});
    AddFake(0);
    // The flag is off and the short-video drive is not supported, so an open window alone does not
    // start the plug-in and makes no record request.
    Cbdt_ProcessMsg();  // open but not armed: the plug-in does not run
    g_cbdtFakes[0].detectRet = 1;
    Cbdt_LoopPass();
    EXPECT_EQ(0, g_cbdtFakes[0].starts.load());
    EXPECT_EQ(0u, CbdtSink::Get().Count("4:"));
}

TEST_F(CbdtPass, FiveFailedStartsLeaveThePlugInIdleUntilARestart) {
    Support("B_SENSOR", CBDT_SUPPORT_SENSOR, 1);
    SetFlag(1);
    Schedules(0, {kCbdtAllWeek});
    // Manual mode with Cbdt_Start, so that Cbdt_RunPasses drives the passes on the module's
    // thread; every start of the fake fails with 3.
    Cbdt_SetManual(1);
    ASSERT_EQ(0u, Cbdt_Start());
    AddFake(0);
    g_cbdtFakes[0].startRet = 3;
    ASSERT_EQ(0u, Cbdt_RunPasses(30));  // the status pass is the 20th
    // Start is retried on the passes until five failures; after that the plug-in stays idle with
    // no pre-record, so the microphone is never switched on.
    EXPECT_EQ(5, g_cbdtFakes[0].starts.load());
    EXPECT_EQ(5u, View(0).uiStartFailCount);
    EXPECT_EQ(0u, View(0).uiStarted);
    EXPECT_EQ(0u, CbdtSink::Get().mic.load());
    ASSERT_EQ(0u, Cbdt_Stop());
    // Stop removes every plug-in, so the restart needs a new AddFake. The fixture does not reset
    // the counters, so a successful start makes the count 6.
    EXPECT_EQ(0u, Cbdt_GetPlugKeys(nullptr, 0));
    ASSERT_EQ(0u, Cbdt_Start());
    AddFake(0);
    g_cbdtFakes[0].startRet = 0;
    ASSERT_EQ(0u, Cbdt_RunPasses(20));
    EXPECT_EQ(6, g_cbdtFakes[0].starts.load());
    EXPECT_EQ(1u, View(0).uiStarted);
    ASSERT_EQ(0u, Cbdt_Stop());
    EXPECT_EQ(1, g_cbdtFakes[0].stops.load());
}

using CbdtRun = CbdtFixture;

TEST_F(CbdtRun, MotionPlugInsFollowTheAlarmRecordSupportAndTheCameraCount) {
    ASSERT_EQ(0u, Mecf_ParamSet_CamCount(2));
    struct Case {
        uint64_t alarmRecord;
        uint32_t plugs;
    };
    // With alarm-record support off, Start adds no motion plug-ins. With it on, there is one per
    // camera (two cameras here), listed in camera order.
    for (const Case c : {Case{0, 0}, Case{1, 2}}) {
        Support("B_ALARMRECORD", CBDT_SUPPORT_ALARMRECORD, c.alarmRecord);
        ASSERT_EQ(0u, Cbdt_Start());
        uint64_t keys[4] = {};
        EXPECT_EQ(c.plugs, Cbdt_GetPlugKeys(keys, 4));
        if (c.plugs == 2) {
            EXPECT_EQ(Cbdt_PlugKey(0, 1), keys[0]);
            EXPECT_EQ(Cbdt_PlugKey(1, 1), keys[1]);
        }
        CosLogCapture log;
        // A second Start returns 0 and only logs; likewise a second Stop, after which no plug-in
        // is left.
        EXPECT_EQ(0u, Cbdt_Start());
        EXPECT_TRUE(log.Has("CBDT has been started "));
        EXPECT_EQ(0u, Cbdt_Stop());
        EXPECT_EQ(0u, Cbdt_GetPlugKeys(nullptr, 0));
        EXPECT_EQ(0u, Cbdt_Stop());
        EXPECT_TRUE(log.Has("CBDT has been stoped "));
    }
}

// The thread's creation fails: no plug-in is left behind for the next start.
uint32_t FailCreate(stru_COS_THREAD *, uint32_t, uint32_t) { return 1; }

TEST_F(CbdtRun, AFailedThreadCreationLeavesNoStalePlugIns) {
    ASSERT_EQ(0u, Mecf_ParamSet_CamCount(1));
    Support("B_ALARMRECORD", CBDT_SUPPORT_ALARMRECORD, 1);
    CosLogCapture log;
    {
        // The thread creation hook is replaced only inside the braces, so Start fails there and
        // succeeds after them.
        CosSlot create(Cos_GetThreadFuns().pfunThreadCreate, &FailCreate);
        EXPECT_EQ(1u, Cbdt_Start());
    }
    EXPECT_TRUE(log.Has("Thread Create"));
    // After the failed start no plug-in is left, so the next Start adds its single plug-in afresh
    // and never reports "plug has existed".
    EXPECT_EQ(0u, Cbdt_GetPlugKeys(nullptr, 0));
    EXPECT_EQ(0u, Cbdt_Start());
    EXPECT_FALSE(log.Has("plug has existed"));
    EXPECT_EQ(1u, Cbdt_GetPlugKeys(nullptr, 0));
    EXPECT_EQ(0u, Cbdt_Stop());
}

TEST_F(CbdtRun, DirectRunMessagesReportTheirResult) {
    struct Case {
        uint32_t src, id, want;
    };
    // From source 0, id 1000 starts and id 1001 stops, both giving 0; another source or an unknown
    // id gives 1.
    for (const Case c : {Case{0, 1000, 0}, Case{0, 1001, 0}, Case{5, 1000, 1}, Case{0, 1002, 1}}) {
        stru_COS_MSG *msg = Cos_MsgAlloc(c.src, CBDT_PID, 0, 0, c.id);
        EXPECT_EQ(c.want, Cos_MsgDRun(msg, nullptr)) << c.src << "/" << c.id;
    }
    {
        CosSlot create(Cos_GetThreadFuns().pfunThreadCreate, &FailCreate);
        // A start whose thread cannot be created reports 1 through the direct run.
        EXPECT_EQ(1u, Cos_MsgDRun(Cos_MsgAlloc(0, CBDT_PID, 0, 0, 1000), nullptr));
    }
    // A null message gives 2.
    EXPECT_EQ(2u, Cbdt_OnRecvDRunMsg(nullptr, nullptr));
    stru_COS_MSG *queued = Cos_MsgAlloc(3, CBDT_PID, 0, 0, 1);
    // The message is refused, so the test frees it itself.
    EXPECT_EQ(1u, Cbdt_OnRecvMsg(queued));  // the module takes no queued messages
    Cos_MsgFree(queued);
}

TEST_F(CbdtRun, PlugInsAreAddedOnceAndRemovedWithTheirPreRecord) {
    SetFlag(1);
    Schedules(0, {kCbdtAllWeek});
    Schedules(1, {kCbdtAllWeek});
    AddFake(0);
    CosLogCapture log;
    // A second add with the same key logs "plug has existed" yet still returns 0, as AddFake
    // asserts; the count of keys stays 3.
    AddFake(0);
    EXPECT_TRUE(log.Has("plug has existed"));
    AddFake(1);
    AddFake(3, 7);  // a sensor: no pre-record
    EXPECT_EQ(3u, Cbdt_GetPlugKeys(nullptr, 0));
    Cbdt_ProcessMsg();
    Cbdt_LoopPass();
    // Each motion plug-in switches its camera's stream 0 to 2. The microphone is shared by the two
    // cameras and reads 2 here, the same as the users counted.
    EXPECT_EQ(2u, CbdtSink::Get().Video(0, 0));
    EXPECT_EQ(2u, CbdtSink::Get().Video(1, 0));
    EXPECT_EQ(2u, CbdtSink::Get().mic.load());
    EXPECT_EQ(2u, Cbdt_GetMicUsers());
    // One camera gone: its stream off, the microphone still on for the other.
    EXPECT_EQ(0u, Cbdt_DelCusPlug(Cbdt_PlugKey(0, 1)));
    EXPECT_EQ(1, g_cbdtFakes[0].stops.load());
    EXPECT_EQ(0u, CbdtSink::Get().Video(0, 0));
    EXPECT_EQ(2u, CbdtSink::Get().mic.load());
    // Detection stopped as a whole: everything off.
    EXPECT_EQ(0u, Cbdt_DelAllCusPlug());
    EXPECT_EQ(0u, CbdtSink::Get().Video(1, 0));
    EXPECT_EQ(0u, CbdtSink::Get().mic.load());
    EXPECT_EQ(0u, Cbdt_GetMicUsers());
    EXPECT_EQ(0u, Cbdt_GetPlugKeys(nullptr, 0));
}

TEST_F(CbdtRun, WithdrawnSupportStopsDetectionAndItsPreRecord) {
    Support("B_SENSOR", CBDT_SUPPORT_SENSOR, 1);
    SetFlag(1);
    Schedules(0, {kCbdtAllWeek});
    Schedules(1, {kCbdtAllWeek});
    Cbdt_SetManual(1);
    ASSERT_EQ(0u, Cbdt_Start());
    AddFake(0);
    AddFake(1);
    ASSERT_EQ(0u, Cbdt_RunPasses(20));
    EXPECT_EQ(2u, CbdtSink::Get().mic.load());
    // The base's stop (support of "B_SENSOR" withdrawn) is the direct-run 1001.
    EXPECT_EQ(0u, Cos_MsgDRun(Cos_MsgAlloc(0, CBDT_PID, 0, 0, 1001), nullptr));
    EXPECT_EQ(0u, CbdtSink::Get().Video(0, 0));
    EXPECT_EQ(0u, CbdtSink::Get().Video(1, 0));
    EXPECT_EQ(0u, CbdtSink::Get().mic.load());
}

TEST_F(CbdtRun, SensorSettersRefuseWhatTheStoreCannotKeep) {
    Support("B_SENSOR", CBDT_SUPPORT_SENSOR, 1);
    // The alarm count setter refuses 9 with 1. The name setter refuses, with 2, a name of 64
    // characters, index 8 and a null name.
    ASSERT_EQ(0u, Cbdt_Ability_SetAlarmCount(2));
    EXPECT_EQ(1u, Cbdt_Ability_SetAlarmCount(9));
    EXPECT_EQ(0u, Cbdt_Prop_SetName(1, std::string(63, 'n').c_str()));
    EXPECT_EQ(2u, Cbdt_Prop_SetName(1, std::string(64, 'n').c_str()));
    EXPECT_EQ(2u, Cbdt_Prop_SetName(8, "x"));
    EXPECT_EQ(2u, Cbdt_Prop_SetName(0, nullptr));
    // A buffer of CBDT_SENSOR_NAME_LEN holds the 63 characters kept above and their terminator.
    char name[CBDT_SENSOR_NAME_LEN] = {};
    ASSERT_EQ(0u, Cbdt_SCfg_GetName(kOwn, 1, name));
    EXPECT_EQ(std::string(63, 'n'), name);
    EXPECT_EQ(0u, Cbdt_Prop_SetType(1, 4));
    EXPECT_EQ(1u, Cbdt_Prop_SetType(8, 4));

    // A sensor plug-in takes the name; a rename is reported once, to module 3.
    AddFake(1, 4);
    ASSERT_EQ(0u, Cbdt_Prop_SetName(1, "door \"1\""));
    Cbdt_Check_SensorTime(Cbdt_GetMgr());
    Cbdt_Check_SensorTime(Cbdt_GetMgr());
    EXPECT_EQ(1u, CbdtSink::Get().Count("3:0 0=4 1=1 3=door \"1\""));
}

}  // namespace
