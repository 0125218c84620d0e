// The node's task list under concurrent use: the manager's status steps and
// appends, slice-events callbacks from another thread closing tasks, and a
// detach while callbacks still come (late callbacks answer "no array").
// The manager's thread pauses through the work-mode wait: a suspended SDK
// holds it.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "cbrd_cloud.h"
#include "cbrd_int.h"
#include "cos_log_capture.h"
#include "cos_platform.h"
#include "cos_slot.h"
#include "itrd_json.h"

namespace {

// Sleeps and timed condition waits of the cloud manager's thread.
std::atomic<uint32_t> g_mgrSleeps{0};
std::atomic<uint32_t> g_mgrWaits{0};
std::atomic<uint32_t (*)(uint32_t)> g_realSleep{nullptr};
std::atomic<uint32_t (*)(stru_COS_COND *, uint32_t)> g_realTimedWait{nullptr};

bool OnManagerThread() {
    char name[16] = {};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    return std::strcmp(name, "Cbrd_CloudMgr") == 0;
}
uint32_t CountSleep(uint32_t ms) {
    if (OnManagerThread()) g_mgrSleeps++;
    return g_realSleep.load()(ms);
}
uint32_t CountTimedWait(stru_COS_COND *c, uint32_t ms) {
    if (OnManagerThread()) g_mgrWaits++;
    return g_realTimedWait.load()(c, ms);
}

template <class F>
bool WaitFor(F pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(CbrdCloudMt, ManagerWaitsWhileTheWorkModeSuspends) {
    g_mgrSleeps = 0;
    g_mgrWaits = 0;
    // Set before the slots change: other threads go through them at once.
    g_realSleep = Cos_GetThreadFuns().pfunSleep.load();
    g_realTimedWait = Cos_GetMutexFuns().pfunCondTimedWait.load();
    CosSlot sleep(Cos_GetThreadFuns().pfunSleep, &CountSleep);
    CosSlot wait(Cos_GetMutexFuns().pfunCondTimedWait, &CountTimedWait);
    WorkModuleInit();
    ASSERT_EQ(0u, Cos_WorkModuleSetMode(EN_COS_WORK_MODE_SUSPEND));
    ASSERT_EQ(0u, Cbrd_CloudMgrStart());
    // Suspended: the thread waits on the work condition round after round
    // and never sleeps out a pause of its own.
    EXPECT_TRUE(WaitFor([] { return g_mgrWaits.load() >= 3; }));
    EXPECT_EQ(0u, g_mgrSleeps.load());
    // Back to normal: its passes run again, paced by plain pauses.
    ASSERT_EQ(0u, Cos_WorkModuleSetMode(EN_COS_WORK_MODE_NORMAL));
    EXPECT_TRUE(WaitFor([] { return g_mgrSleeps.load() >= 2; }));
    EXPECT_EQ(0u, Cbrd_CloudMgrStop());
}

TEST(CbrdCloudMt, StatusAppendAndCallbacksWithDetach) {
    CosLogCapture log;
    auto *node = new stru_CBRD_CLOUD_NODE();
    Cbrd_CloudNodeAttach(node);
    void *user = reinterpret_cast<void *>(static_cast<uintptr_t>(node->ullId));
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> detachedAnswers{0};
    // Callbacks close tasks whose end lies before the slice end; tasks here
    // have no cloud event and no record, so closing them only frees them.
    std::thread chan([&] {
        for (uint32_t i = 0; !stop.load(); ++i) {
            stru_MECS_SLICE_TIME t{1000, 0, 1000 + i % 50, 999};
            ITRD_JSON *arr = nullptr;
            const uint32_t r = Cbrd_CloudSendCallback(user, &t, &arr);
            if (r == 0) iTrd_Json_Delete(arr);
            else detachedAnswers.fetch_add(1);
        }
    });
    for (uint32_t i = 0; i < 2000; ++i) {
        auto *t = new stru_CBRD_CLOUD_TASK();
        t->uiStartTime = 1000 + i % 40;
        Cbrd_CloudEndPair(t->uiStartTime, 0, 2, &t->uiEndTime, &t->uiEndStamp);
        {
            std::lock_guard<std::recursive_mutex> lock(node->stTaskMutex);
            node->vTasks.push_back(t);
        }
        Cbrd_CloudProcTaskStatus(node, 1000 + i % 45, 40 * (i % 25), i);
        Cbrd_CloudTaskIsAllStop(node);
    }
    Cbrd_CloudNodeDetach(node);
    while (detachedAnswers.load() < 10) std::this_thread::yield();
    stop.store(true);
    chan.join();
    for (auto *t : node->vTasks) delete t;
    delete node;
}

}  // namespace
