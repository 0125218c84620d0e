// Detection under concurrency: settings listeners rewriting the schedule
// copies on two threads, a third adding and removing a plug-in, while
// "PID_CBDT" runs its passes; and detection going on at its pace while the
// notice worker waits on a message server that never answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <chrono>
#include <thread>
#include <vector>

#include "cbdt_notice_util.h"
#include "cos_join_guard.h"
#include "cos_log_capture.h"

namespace {

constexpr uint64_t kOwn = MECF_KEYID_OWNER;

using CbdtMt = CbdtFixture;

TEST_F(CbdtMt, ListenersAndPlugInChangesRaceTheDetectionThreadCleanly) {
    Support("B_SENSOR", CBDT_SUPPORT_SENSOR, 1);
    SetFlag(1);
    Schedules(0, {kCbdtAllWeek});
    Schedules(1, {kCbdtAllWeek});
    for (uint32_t i : {0u, 1u}) {
        g_cbdtFakes[i].detectRet = 1;
        g_cbdtFakes[i].value = 60;
    }
    Cbdt_SetManual(1);
    ASSERT_EQ(0u, Cbdt_Start());
    AddFake(0);
    AddFake(1);
    std::atomic<bool> stop{false};
    auto rewrite = [&](uint32_t cam) {
        for (uint32_t n = 0; n < 60; ++n) {
            const stru_CBBS_SCHEDULE_INF a{1, 0x7F, n, 86400 - n, n % 5};
            const stru_CBBS_SCHEDULE_INF b{n % 2, 0x7F, 0, 86400, 75};
            Cbdt_MCfg_SetSchedules(kOwn, cam, 2, std::vector<stru_CBBS_SCHEDULE_INF>{a, b}.data());
            if (cam == 0) Cbdt_SCfg_SetSensorSetFlag(kOwn, n % 3 == 0 ? 0 : 1);
        }
    };
    std::thread t0(rewrite, 0), t1(rewrite, 1);
    std::thread plugs([&] {
        while (!stop.load()) {
            Cbdt_DelCusPlug(Cbdt_PlugKey(5, 4));
            Cbdt_AddCusPlug(Cbdt_PlugKey(5, 4), &CbdtFakeStart, &CbdtFakeDetect, &CbdtFakeStop);
            stru_CBDT_PLUG_VIEW v{};
            Cbdt_GetPlugView(Cbdt_PlugKey(0, 1), &v);
        }
    });
    CosJoinGuard joined([&] { stop = true; }, t0, t1, plugs);
    uint32_t passes = 0;
    while (passes < 400) {
        ASSERT_EQ(0u, Cbdt_RunPasses(20));
        passes += 20;
        g_cbdtNow = g_cbdtNow.load() + 1;
    }
    t0.join();
    t1.join();
    stop = true;
    plugs.join();
    ASSERT_EQ(0u, Cbdt_RunPasses(40));  // two status passes after the last change
    // The copies end as the stores hold them: the last table of each camera.
    const stru_CBDT_PLUG_VIEW v = View(0);
    EXPECT_EQ(75u, v.uiThreshold);  // the second window (level 75) is open last
    EXPECT_GE(g_cbdtFakes[0].detects.load(), 1);
    EXPECT_EQ(0u, Cbdt_Stop());
    EXPECT_EQ(0u, CbdtSink::Get().mic.load());
}

// The message server takes the posts and never answers.
class CbdtSilent : public CbdtNoticeFixture {
protected:
    std::string Script() const override {
        return R"({"routes": {"/message/push/send": {"silent": true}, "/message/email/send": {"silent": true}}})";
    }
    static uint32_t Tick() { return tick_.load(); }
    static inline std::atomic<uint32_t> tick_{100000};
    CosSlot<uint32_t (*)()> tickSlot_{Cos_GetTimeFuns().pfunTickCount, &Tick};
};

// Times of the detect calls (the pass pace) while the worker is busy.
std::mutex g_timesMutex;
std::vector<std::chrono::steady_clock::time_point> g_times;
uint32_t TimedDetect(void *h, uint32_t id, uint32_t threshold, uint32_t *status) {
    {
        std::lock_guard<std::mutex> lock(g_timesMutex);
        g_times.push_back(std::chrono::steady_clock::now());
    }
    return CbdtFakeDetect(h, id, threshold, status);
}

template <class F>
bool WaitFor(F cond, int ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST_F(CbdtSilent, DetectionAndRecordingRequestsGoOnWhileTheNoticesWait) {
    Support("B_SENSOR", CBDT_SUPPORT_SENSOR, 1);
    SetFlag(1);
    Schedules(0, {kCbdtAllWeek});
    ASSERT_EQ(0u, Cbdt_Start());
    ASSERT_EQ(0u, Cbdt_AddCusPlug(Cbdt_PlugKey(0, 1), &CbdtFakeStart, &TimedDetect, &CbdtFakeStop));
    g_cbdtFakes[0].detectRet = 1;
    g_cbdtFakes[0].value = 42;
    // The first status pass (20th loop pass) arms it; the first detection
    // hands the push to the worker, which then hangs on the silent server.
    ASSERT_TRUE(WaitFor([&] { return Logged("/message/push/send").size() == 1; }));
    size_t from = 0;
    {
        std::lock_guard<std::mutex> lock(g_timesMutex);
        from = g_times.size();
    }
    const int before = g_cbdtFakes[0].detects.load();
    ASSERT_TRUE(WaitFor([&] { return g_cbdtFakes[0].detects.load() >= before + 20; }));
    {  // the pace while the post hangs: 100 ms a pass, its spread reported
        std::lock_guard<std::mutex> lock(g_timesMutex);
        std::vector<double> periods;
        for (size_t i = from + 1; i < g_times.size(); ++i) {
            periods.push_back(std::chrono::duration<double, std::milli>(g_times[i] - g_times[i - 1]).count());
        }
        std::sort(periods.begin(), periods.end());
        ASSERT_FALSE(periods.empty());
        const double median = periods[periods.size() / 2], worst = periods.back();
        std::printf("pass period with the notice worker busy: median %.1f ms, max %.1f ms over %zu passes\n", median,
                    worst, periods.size());
        RecordProperty("pass_period_median_ms", std::to_string(median));
        RecordProperty("pass_period_max_ms", std::to_string(worst));
        EXPECT_LT(median, 300.0);  // 100 ms, with room for a loaded machine
    }
    for (int i = 0; i < 3; ++i) {
        const size_t records = CbdtSink::Get().Count("4:0 ");
        g_cbdtNow = g_cbdtNow.load() + 2;
        ASSERT_TRUE(WaitFor([&] { return CbdtSink::Get().Count("4:0 ") > records; })) << i;
    }
    EXPECT_EQ(0u, Logged("/message/email/send").size());  // still waiting on the push
    // Five more notices (180 s apart) while the push hangs: 11 posts for a
    // queue of 8, the oldest dropped with a log line.
    CosLogCapture log;
    const uint32_t dropped = Cbdt_NoticeDropped();
    const size_t alarms = CbdtSink::Get().Count("3:2 ");
    for (size_t i = 1; i <= 5; ++i) {
        g_cbdtNow = g_cbdtNow.load() + 180;
        ASSERT_TRUE(WaitFor([&] { return CbdtSink::Get().Count("3:2 ") >= alarms + i; })) << i;
    }
    // The module-3 alarm goes out before its notices are queued: wait for
    // the drops themselves.
    ASSERT_TRUE(WaitFor([&] { return Cbdt_NoticeDropped() - dropped >= 3; }));
    EXPECT_EQ(3u, Cbdt_NoticeDropped() - dropped);
    EXPECT_EQ(3u, log.Count("oldest notice"));
    // The posts time out (15 s on the client's clock) one after the other:
    // the clock moves on once the server holds the next one.
    auto posts = [&] { return Logged("/message/push/send").size() + Logged("/message/email/send").size(); };
    for (size_t k = 2; k <= 9; ++k) {
        tick_ += 16000;
        ASSERT_TRUE(WaitFor([&] { return posts() >= k; })) << k;
    }
    tick_ += 16000;
    EXPECT_EQ(0u, Cbdt_NoticeDrain(20000));
    EXPECT_EQ(5u, Logged("/message/push/send").size());  // the first, then four of the five queued
    EXPECT_EQ(4u, Logged("/message/email/send").size());
    EXPECT_EQ(0u, Cbdt_Stop());
}

}  // namespace
