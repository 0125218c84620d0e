// The node's task list under concurrent use: the manager's status steps and
// appends, slice-events callbacks from another thread closing tasks, and a
// detach while callbacks still come (late callbacks answer "no array").
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "cbrd_cloud.h"
#include "cos_log_capture.h"
#include "itrd_json.h"

namespace {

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
