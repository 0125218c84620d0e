// Calendar time, the tick, the work-mode wait and the process settings.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "cos_join_guard.h"
#include "cos_platform.h"
#include "cos_slot.h"
#include "cos_thread.h"
#include "cos_run_tool.h"

namespace {

class CosTime : public ::testing::Test {
protected:
    // Pins the zone for every test in the suite so local time and DST come out the same on any
    // machine; tzset makes the C library read TZ again.
    void SetUp() override {
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
    }
};

// 2026-03-29 01:30 UTC is the hour of the spring change in Berlin; the
// October change is 2026-10-25 01:00 UTC.
TEST_F(CosTime, LocalTimeRoundTripsAcrossDaylightSaving) {
    // Stamps before, inside and after each change, so both the skipped spring hour and the
    // repeated autumn hour are converted.
    const int64_t stamps[] = {1774745400 - 3600, 1774745400, 1774748999, 1774749000 + 3600,
                              1792890000 - 60,   1792890000, 1792893600};
    for (int64_t t : stamps) {
        stru_COS_SYSTIME st{};
        ASSERT_EQ(0u, Cos_TimetoSysTime(&t, &st));
        char mine[64];
        snprintf(mine, sizeof(mine), "%04u-%02u-%02u %02u:%02u:%02u %u %u", st.usYear, st.usMonth, st.usDay, st.usHour,
                 st.usMinute, st.usSecond, st.usWday, st.usDst);
        // The date tool in the same zone gives the time, the weekday, and 1 when the zone
        // abbreviation is CEST, else 0.
        std::string expected = CosRunTool("TZ=Europe/Berlin date -d @" + std::to_string(t) +
                                          " '+%Y-%m-%d %H:%M:%S %w' && "
                                          "TZ=Europe/Berlin date -d @" +
                                          std::to_string(t) + " +%Z | grep -q CEST && echo 1 || echo 0")
                                   .out;
        // date prints two lines: the time and the DST flag.
        auto nl = expected.find('\n');
        ASSERT_NE(std::string::npos, nl);
        // Joins date's two lines with a space to match the snprintf layout.
        EXPECT_EQ(expected.substr(0, nl) + " " + expected.substr(nl + 1), mine) << t;
        int64_t back = 0;
        ASSERT_EQ(0u, Cos_SysTimetoTime(&st, &back));
        // The stamp must come back unchanged, including in the repeated autumn hour, where only
        // usDst tells its two instances apart.
        EXPECT_EQ(t, back);
    }
}

TEST_F(CosTime, YearsBefore1970CountAs1970) {
    stru_COS_SYSTIME a{1960, 6, 1, 0, 12, 0, 0, 1};
    stru_COS_SYSTIME b = a;
    b.usYear = 1970;
    int64_t ta = 0, tb = 1;
    ASSERT_EQ(0u, Cos_SysTimetoTime(&a, &ta));
    ASSERT_EQ(0u, Cos_SysTimetoTime(&b, &tb));
    // ta starts at 0 and tb at 1, so equal results show both calls wrote a value.
    EXPECT_EQ(tb, ta);
    // A null on either side returns 2.
    EXPECT_EQ(2u, Cos_SysTimetoTime(nullptr, &ta));
    EXPECT_EQ(2u, Cos_SysTimetoTime(&a, nullptr));
    EXPECT_EQ(2u, Cos_TimetoSysTime(nullptr, &a));
}

std::atomic<uint32_t> g_fakeTick{0};
uint32_t FakeTick() { return g_fakeTick.load(); }

TEST(CosTick, DifferencesSurviveTheWrap) {
    CosSlot slot(Cos_GetTimeFuns().pfunTickCount, &FakeTick);
    // 0xFFFFFF00 then 0x100: unsigned subtraction gives 0x100 + 0x100 = 0x200 across the wrap, and
    // TickAfterEq must order them the same way.
    g_fakeTick = 0xFFFFFF00u;
    uint32_t before = Cos_GetTickCount();
    g_fakeTick = 0x00000100u;
    uint32_t after = Cos_GetTickCount();
    EXPECT_EQ(0x200u, after - before);
    EXPECT_TRUE(Cos_TickAfterEq(after, before));
    EXPECT_FALSE(Cos_TickAfterEq(before, after));
}

TEST(CosTick, EmptySlotsAnswerTheirFailureValue) {
    CosSlot tick(Cos_GetTimeFuns().pfunTickCount, static_cast<uint32_t (*)()>(nullptr));
    CosSlot now(Cos_GetTimeFuns().pfunTime, static_cast<int64_t (*)()>(nullptr));
    CosSlot sleep(Cos_GetThreadFuns().pfunSleep, static_cast<uint32_t (*)(uint32_t)>(nullptr));
    CosSlot lock(Cos_GetMutexFuns().pfunMutexLock, static_cast<uint32_t (*)(stru_COS_MUTEX *)>(nullptr));
    // With each slot emptied the wrappers return a failure value instead of calling through null:
    // 0 for tick and time, 1 for sleep and lock.
    EXPECT_EQ(0u, Cos_GetTickCount());
    EXPECT_EQ(0, Cos_Time());
    EXPECT_EQ(1u, Cos_Sleep(1));
    stru_COS_MUTEX m;
    EXPECT_EQ(1u, Cos_MutexLock(&m));
}

std::atomic<uint32_t> g_slept{0};
uint32_t RecordSleep(uint32_t ms) {
    g_slept = ms;
    return 0;
}

TEST(CosWorkMode, WaitSleepsTheGivenTime) {
    CosSlot slot(Cos_GetThreadFuns().pfunSleep, &RecordSleep);
    // Deinit first so the first wait runs in the state before init: with a period of 50 it sleeps
    // 100 ms; after init a period of 0 sleeps 10 ms and 50 sleeps 50.
    Cos_WorkModuleDeInit();
    EXPECT_EQ(10u, Cos_WorkModuleWait(1, 1000, 50));
    EXPECT_EQ(100u, g_slept.load());  // before init
    WorkModuleInit();
    EXPECT_EQ(10u, Cos_WorkModuleWait(1, 1000, 0));
    EXPECT_EQ(10u, g_slept.load());
    EXPECT_EQ(10u, Cos_WorkModuleWait(1, 1000, 50));
    EXPECT_EQ(50u, g_slept.load());
}

TEST(CosCond, TimedWaitEndsAtTheDeadline) {
    stru_COS_COND c;
    ASSERT_EQ(0u, Cos_CondCreate(&c));
    timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    // Nobody signals, so the wait ends by timeout and still returns 0; at least 25 ms must pass
    // for the 30 ms asked.
    EXPECT_EQ(0u, Cos_CondTimedWait(&c, 30));
    clock_gettime(CLOCK_MONOTONIC, &b);
    double ms = (b.tv_sec - a.tv_sec) * 1000.0 + (b.tv_nsec - a.tv_nsec) / 1e6;
    EXPECT_GE(ms, 25.0);
    // A 0 ms wait returns at once with 0.
    EXPECT_EQ(0u, Cos_CondTimedWait(&c, 0));
    Cos_CondDelete(&c);
    // A null condition is refused with 1.
    EXPECT_EQ(1u, Cos_CondSignal(nullptr));
}

TEST(CosSettings, PathsAreNormalised) {
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {{"C:\\data\\work\\", "C:/data/work"}, {"/tmp/cache//", "/tmp/cache/"}, {"/tmp/x", "/tmp/x"}};
    for (const auto &c : cases) {
        ASSERT_EQ(0u, Cos_SetWorkPath(c.in));
        EXPECT_STREQ(c.out, Cos_GetWorkPath());
    }
    // Setting null clears the path, and the getter then returns null.
    Cos_SetWorkPath(nullptr);
    EXPECT_EQ(nullptr, Cos_GetWorkPath());
    EXPECT_EQ(0u, LoadCos());
}

// A path handed out stays readable while another thread sets the paths over
// and over (the sets used to free the text a getter had returned).
TEST(CosSettings, HandedOutPathsOutliveLaterSets) {
    ASSERT_EQ(0u, Cos_SetCachePath("/tmp/cache-a"));
    // held must stay readable and unchanged while the setter swaps and clears the path.
    const char *held = Cos_GetCachePath();
    std::atomic<bool> stop{false};
    std::thread setter([&stop] {
        for (int i = 0; !stop.load(); ++i) Cos_SetCachePath(i % 2 ? "/tmp/cache-b" : nullptr);
    });
    // An ASSERT below returns early and would skip the join at the end, and a joinable std::thread
    // ends the program when destroyed, so the guard gets both the stop and the thread.
    CosJoinGuard joined([&] { stop = true; }, setter);
    for (int i = 0; i < 20000; ++i) {
        const char *now = Cos_GetCachePath();
        if (now != nullptr) {
            // Any non-null path read must be one of the set texts, all starting with '/'.
            EXPECT_EQ('/', now[0]);
        }
        ASSERT_STREQ("/tmp/cache-a", held);
    }
    stop = true;
    setter.join();
    ASSERT_EQ(0u, Cos_SetCachePath("/tmp/cache-a"));
    // Setting the same text again hands back the pointer first returned.
    EXPECT_EQ(held, Cos_GetCachePath());  // one kept copy per text
    Cos_SetCachePath(nullptr);
}

}  // namespace
