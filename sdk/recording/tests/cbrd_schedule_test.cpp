// Schedules under Europe/Berlin on both sides of the 2024 clock changes:
// inclusive bounds, the week bit of the local day (Sunday bit 6), a window
// whose stop is before its start, the notices of changed and removed
// schedules, and alarm thresholds sent as levels. Hits are observed in
// storage mode 1, where a timing task announces its start as message 1.
#include <gtest/gtest.h>

#include "cbrd_test_util.h"

namespace {

using cbrdseed::Window;

constexpr uint32_t kSunday = 1u << 6;
constexpr uint32_t kMonday = 1u << 0;

TEST_F(CbrdTest, ScheduleHitsAcrossClockChanges) {
    ASSERT_EQ(Mecf_ParamSet_StorageMode(1), 0u);
    cbrdseed::SetTiming(0, {});
    Load();
    struct Case {
        int64_t when;
        stru_CBBS_SCHEDULE_INF s;
        bool hit;
    } cases[] = {
        // 2024-03-31 (Sunday): 02:00 -> 03:00.
        {MerdLocal(2024, 3, 31, 3, 0, 0), Window(10800, 10810, kSunday), true},
        {MerdLocal(2024, 3, 31, 3, 0, 10), Window(10800, 10810, kSunday), true},
        {MerdLocal(2024, 3, 31, 3, 0, 11), Window(10800, 10810, kSunday), false},
        {MerdLocal(2024, 3, 31, 1, 59, 59), Window(7199, 7199, kSunday), true},
        {MerdLocal(2024, 3, 31, 3, 0, 0), Window(10800, 10810, kMonday), false},
        {MerdLocal(2024, 4, 1, 0, 0, 0), Window(0, 0, kMonday), true},
        {MerdLocal(2024, 3, 30, 23, 59, 59), Window(86399, 86399, 1u << 5), true},
        // 2024-10-27 (Sunday): 03:00 -> 02:00; both 02:30 are second 9000.
        {1729989000, Window(9000, 9000, kSunday), true},  // 00:30Z, 02:30 summer time
        {1729992600, Window(9000, 9000, kSunday), true},  // 01:30Z, 02:30 winter time
        {MerdLocal(2024, 10, 27, 3, 30, 0), Window(9000, 9000, kSunday), false},
        // Stop before start never hits.
        {MerdLocal(2024, 10, 27, 23, 0, 0), Window(80000, 1000), false},
        {MerdLocal(2024, 10, 27, 0, 10, 0), Window(80000, 1000), false},
        // Disabled: only an enable slot equal to 1 counts.
        {MerdLocal(2024, 10, 27, 12, 0, 0), stru_CBBS_SCHEDULE_INF{0x100000001ull, 0x7F, 0, 86399, 0}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.when << " " << c.s.uiStartTime << "-" << c.s.uiStopTime << " week "
                                        << c.s.uiWeekFlag);
        cbrdseed::SetTiming(0, {c.s});
        cbrdseed::FireTiming(MECF_KEYID_OWNER);
        {
            stru_CBRD_CHANNEL_NODE *t = Task(EN_CBRD_RECORD_TYPE_TIMING, 0);
            ASSERT_NE(t, nullptr);
            CosLockGuard lock(&base->stMutex);
            t->uiState = EN_CBRD_TASK_NEW;
        }
        CbrdSa::Take();
        MerdNow() = c.when;
        ASSERT_EQ(Cbrd_MgrCheckChannel(base), 0u);
        std::vector<std::string> lines = CbrdSa::Take();
        EXPECT_EQ(!lines.empty() && lines[0] == "1 0=1 1=0 8=1", c.hit);
    }
}

TEST_F(CbrdTest, ScheduleChangeNotices) {
    std::vector<stru_CBBS_SCHEDULE_INF> five;
    for (uint32_t i = 0; i < 5; i++) five.push_back(Window(i * 100, i * 100 + 50, 0x7F, i));
    cbrdseed::SetTiming(0, five);
    Load();
    EXPECT_EQ(CbrdSa::Take().size(), 5u);
    // Unchanged: nothing; one field changed: that index.
    cbrdseed::FireTiming(MECF_KEYID_OWNER);
    EXPECT_TRUE(CbrdSa::Take().empty());
    five[1].uiInterval = 9;
    cbrdseed::SetTiming(0, five);
    cbrdseed::FireTiming(MECF_KEYID_OWNER);
    EXPECT_EQ(CbrdSa::Take(), (std::vector<std::string>{"0 0=1 1=0 2=1 3=1 4=127 5=100 6=150 7=9"}));
    // Another key id is not the own device. The table is cut in the store
    // without a save, so that only the calls below announce it.
    ASSERT_EQ(Cbrd_Cfg_Lock(), 0u);
    Cbrd_Cfg_GetKeyIdInf(MECF_KEYID_OWNER)->astCamInf[0].uiCount = 3;
    Cbrd_Cfg_UnLock();
    cbrdseed::FireTiming(42);
    EXPECT_TRUE(CbrdSa::Take().empty());
    cbrdseed::FireTiming(MECF_KEYID_OWNER);
    EXPECT_EQ(CbrdSa::Take(), (std::vector<std::string>{"0 0=1 1=0 2=3 3=0 4=0 5=0 6=0 7=0",
                                                        "0 0=1 1=0 2=4 3=0 4=0 5=0 6=0 7=0"}));
    EXPECT_EQ(Task(EN_CBRD_RECORD_TYPE_TIMING, 0)->uiScheduleCount, 3u);
    // One index told again from the task's copy.
    EXPECT_EQ(Cbrd_LocalNtyScheduleChange(Task(EN_CBRD_RECORD_TYPE_TIMING, 0), 1), 0u);
    EXPECT_EQ(CbrdSa::Take(), (std::vector<std::string>{"0 0=1 1=0 2=1 3=1 4=127 5=100 6=150 7=9"}));
    EXPECT_EQ(Cbrd_LocalNtyScheduleChange(nullptr, 1), 2u);
    // A failed read keeps the copy.
    cbrdseed::SetTimingFail();
    cbrdseed::SetTiming(0, {});
    cbrdseed::FireTiming(MECF_KEYID_OWNER);
    EXPECT_TRUE(CbrdSa::Take().empty());
    EXPECT_TRUE(log_.Has("call fun:(Cbrd_Cfg_GetSchedules) err<1>"));
    EXPECT_EQ(Task(EN_CBRD_RECORD_TYPE_TIMING, 0)->uiScheduleCount, 3u);
}

TEST_F(CbrdTest, AlarmThresholdLevels) {
    const uint32_t table[][2] = {{80, 3}, {51, 3}, {50, 2}, {40, 2}, {36, 2}, {35, 1},
                                 {20, 1}, {4, 1},  {3, 3},  {2, 2},  {1, 1},  {0, 1}};
    for (const auto &row : table) EXPECT_EQ(Cbrd_ThresholdLevel(row[0]), row[1]) << row[0];
    cbrdseed::SetAlarmFlags(1, 0);
    cbrdseed::SetAlarm(0, {Window(0, 86399, 0x7F, 80), Window(0, 86399, 0x7F, 40)});
    ASSERT_EQ(Cbrd_MgrNtyAlarm(base, 0, 0, 3, 30), 0u);
    EXPECT_EQ(CbrdSa::Take(), (std::vector<std::string>{"0 0=2 1=0 2=0 3=1 4=127 5=0 6=86399 7=3",
                                                        "0 0=2 1=0 2=1 3=1 4=127 5=0 6=86399 7=2"}));
    // The alarm listener re-reads the flags and the schedules.
    cbrdseed::SetAlarmFlags(0, 0);
    cbrdseed::SetAlarm(0, {Window(0, 86399, 0x7F, 20)});
    cbrdseed::FireAlarm(MECF_KEYID_OWNER);
    EXPECT_EQ(CbrdSa::Take(), (std::vector<std::string>{"0 0=2 1=0 2=1 3=0 4=0 5=0 6=0 7=1",
                                                        "0 0=2 1=0 2=0 3=1 4=127 5=0 6=86399 7=1"}));
    EXPECT_EQ(Cbrd_GetAlarmMode(), 0u);
}

}  // namespace
