// The module under its real threads ("[CBRD MGR]", "[MERD MGR]") while one
// thread stops and starts it, one sends alarms and custom starts, one
// changes schedules and flags, and one calls the status callback: nothing
// races (run under ThreadSanitizer), nothing hangs, and the module ends
// stopped with one timing task per camera.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cbrd_test_util.h"

namespace {

using cbrdseed::AllDay;
using cbrdseed::Window;

TEST_F(CbrdTest, StopStartUnderFourThreads) {
    cbrdseed::SetTiming(0, {AllDay()});
    cbrdseed::SetAlarmFlags(1, 0);
    ASSERT_EQ(Cbrd_MgrNtyAlarm(base, 0, 0, 3, 30), 0u);
    stru_CBRD_CHANNEL_NODE *alarmTask = Task(EN_CBRD_RECORD_TYPE_ALARM, 0);
    ASSERT_NE(alarmTask, nullptr);
    Merd_MgrHold(false);
    Cbrd_MgrHold(false);
    std::atomic<bool> done{false};

    std::thread control([&] {
        for (int i = 0; i < 6; i++) {
            EXPECT_EQ(Cbrd_Stop(), 0u);
            EXPECT_EQ(Cbrd_Start(), 0u);
        }
        done = true;
    });
    std::thread alarms([&] {
        for (uint32_t i = 0; !done; i++) {
            MerdNow() = start_ + 30 * i;
            stru_COS_MSG *msg = Cos_MsgAlloc(CBRD_PID_CBDT, CBRD_PID, 0, 0, 0);
            Cos_MsgAddUI(msg, 1, i % 2);
            Cbrd_OnRecvMsg(msg);
            Cos_MsgFree(msg);
            Cbrd_StartCustomRecord(1, 0);
            Cbrd_StopCustomRecord(1, 0);
            std::this_thread::yield();
        }
    });
    std::thread settings([&] {
        for (uint32_t i = 0; !done; i++) {
            cbrdseed::SetTiming(0, {Window(0, 86399 - i % 7)});
            cbrdseed::SetAlarm(0, {Window(0, 100, 0x7F, i % 90)});
            cbrdseed::SetAlarmFlags(1, i % 2);
            cbrdseed::FireTiming(MECF_KEYID_OWNER);
            cbrdseed::FireAlarm(MECF_KEYID_OWNER);
            Cbrd_GetLocalRecordMode();
            std::this_thread::yield();
        }
    });
    std::thread status([&] {
        for (uint64_t i = 1; !done; i++) {
            stru_CBRD_EVENT_INF e{};
            e.ullEventId = i;
            e.uiSignId = EN_CBRD_RECORD_TYPE_ALARM;
            Cbrd_StatusCb(i % 2 ? 1 : 2, 0, &e, alarmTask);
            std::this_thread::yield();
        }
    });
    control.join();
    alarms.join();
    settings.join();
    status.join();
    ASSERT_EQ(Cbrd_Stop(), 0u);
    EXPECT_EQ(Cbrd_IsStarted(), 0u);
    CosLockGuard lock(&base->stMutex);
    uint32_t timing = 0;
    stru_COS_LIST_ITER it{};
    for (auto *t = static_cast<stru_CBRD_CHANNEL_NODE *>(Cos_ListLoopHead(&base->stChannelList, &it)); t;
         t = static_cast<stru_CBRD_CHANNEL_NODE *>(Cos_ListLoopNext(&base->stChannelList, &it)))
        timing += t->uiKind == EN_CBRD_RECORD_TYPE_TIMING;
    EXPECT_EQ(timing, 3u);
    EXPECT_GE(alarmTask->iTriggerCount, 0);
}

}  // namespace
