// Threads, semaphores, conditions and queues.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cos_log.h"
#include "cos_log_capture.h"
#include "cos_mem.h"
#include "cos_slot.h"
#include "cos_thread.h"

namespace {

// Counts its run in the atomic it is given and returns at once.
uint32_t ReturnAtOnce(void *arg) {
    static_cast<std::atomic<int> *>(arg)->fetch_add(1);
    return 0;
}

TEST(CosThread, CreateRunsNamedThreadAndDeleteWaits) {
    std::atomic<int> runs{0};
    COS_THREAD th = nullptr;
    // The name is longer than the 15 characters a Linux thread name holds; only success of the
    // create is checked.
    ASSERT_EQ(0u, Cos_ThreadCreate("cos_test_thread_long_name", EN_COS_THREAD_PRIO_NORMAL,
                                   COS_THREAD_STACK_DEFAULT, &ReturnAtOnce, &runs, nullptr, &th));
    ASSERT_NE(nullptr, th);
    // Delete returns only after the procedure has run, so runs is 1 without further waiting.
    EXPECT_EQ(0u, Cos_ThreadDelete(th));
    EXPECT_EQ(1, runs.load());
}

TEST(CosThread, ArgumentChecks) {
    COS_THREAD th = nullptr;
    CosLogCapture log;
    // Return code 2 marks a null argument, and the log names the null parameter by its expression.
    EXPECT_EQ(2u, Cos_ThreadCreate("x", 2, 0, nullptr, nullptr, nullptr, &th));
    EXPECT_TRUE(log.Has("(_VOID *)(pfunProc)"));
    EXPECT_EQ(2u, Cos_ThreadCreate("x", 2, 0, &ReturnAtOnce, nullptr, nullptr, nullptr));
    EXPECT_TRUE(log.Has("(_VOID *)(phOutThread)"));
    EXPECT_EQ(2u, Cos_ThreadDelete(nullptr));
    EXPECT_TRUE(log.Has("(_VOID *)(hThread)"));
}

TEST(CosThread, PriorityIndexAboveFourIsRefused) {
    std::atomic<int> runs{0};
    COS_THREAD th = nullptr;
    CosLogCapture log;
    // Index 5 fails with 1, leaves the handle null and logs the create error with the thread's
    // name.
    EXPECT_EQ(1u, Cos_ThreadCreate("prio5", 5, 0, &ReturnAtOnce, &runs, nullptr, &th));
    EXPECT_EQ(nullptr, th);
    EXPECT_TRUE(log.Has("thread[prio5]:0x"));
    EXPECT_TRUE(log.Has("create err"));
}

// Platform create that fails every call, so the record set up before it must be freed and the
// handle left null.
uint32_t FailCreate(stru_COS_THREAD *, uint32_t, uint32_t) { return 1; }

TEST(CosThread, FailingCreateSlotFreesTheRecord) {
    CosSlot slot(Cos_GetThreadFuns().pfunThreadCreate, &FailCreate);
    CosLogCapture log;
    COS_THREAD th = nullptr;
    EXPECT_EQ(1u, Cos_ThreadCreate("nothread", 2, 0, &ReturnAtOnce, nullptr, nullptr, &th));
    EXPECT_EQ(nullptr, th);
    EXPECT_TRUE(log.Has("thread[nothread]:0x"));
    EXPECT_TRUE(log.Has("create err"));
}

// Deletion waits in 20 ms steps through the sleep slot; a fake sleep counts
// the steps instead of waiting, and releases the procedure after a given
// number of them.
struct DeleteCase {
    const char *name;
    int releaseAfterSleeps;  // -1: the procedure never ends during the wait
    const char *warning;     // expected "exit need time" text, or nullptr
};

// Globals because the sleep slot and the procedure get no test context; each case resets them
// first.
std::atomic<int> g_sleeps{0};
std::atomic<int> g_releaseAt{-1};
std::atomic<bool> g_release{false};
std::atomic<stru_COS_THREAD *> g_thread{nullptr};

// Polls the record's done flag under its mutex every 1 ms.
void WaitUntilDone(stru_COS_THREAD *th) {
    for (;;) {
        Cos_MutexLock(&th->stMutex);
        bool done = th->uiDone != 0;
        Cos_MutexUnLock(&th->stMutex);
        if (done) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Replaces each 20 ms delete step; on step n == g_releaseAt it frees the procedure and blocks
// until it is done, so the deleter finds it finished after exactly n steps: 10 steps is 200 ms
// with no warning, 11 steps is 220 ms and warns.
uint32_t CountingSleep(uint32_t) {
    int n = g_sleeps.fetch_add(1) + 1;
    if (n == g_releaseAt.load()) {
        g_release.store(true);
        // Let the procedure finish before the deleter looks again.
        WaitUntilDone(g_thread.load());
    }
    return 0;
}

uint32_t WaitForRelease(void *) {
    while (!g_release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
}

class CosThreadDelete : public ::testing::TestWithParam<DeleteCase> {};

TEST_P(CosThreadDelete, WaitsAndWarns) {
    const DeleteCase &c = GetParam();
    g_sleeps = 0;
    // Only the fast case starts released, so its procedure returns at once.
    g_release = c.releaseAfterSleeps == 0;
    g_releaseAt = c.releaseAfterSleeps;
    COS_THREAD th = nullptr;
    ASSERT_EQ(0u, Cos_ThreadCreate(c.name, 2, 0, &WaitForRelease, nullptr, nullptr, &th));
    // Published before the delete so CountingSleep can wait on this record.
    g_thread = th;
    if (c.releaseAfterSleeps == 0) {
        // Returns at once: wait until it has, so the deleter finds it done.
        WaitUntilDone(th);
    }
    CosLogCapture log;
    {
        // The sleep slot is replaced only around the delete.
        CosSlot slot(Cos_GetThreadFuns().pfunSleep, &CountingSleep);
        EXPECT_EQ(0u, Cos_ThreadDelete(th));
    }
    if (c.warning) EXPECT_EQ(1u, log.Count(c.warning)) << c.name;
    else EXPECT_EQ(0u, log.Count("exit need time")) << c.name;
    EXPECT_EQ(1u, log.Count("delete ok"));
    // In the never case the delete gave up after 150 steps, 3000 ms, and returned with the thread
    // still blocked; releasing it and waiting for its log line keeps it from running past this
    // test.
    if (c.releaseAfterSleeps < 0) {
        // Abandoned: the thread frees its own record once released.
        g_release = true;
        for (int i = 0; i < 2000 && log.Count("proc complete") == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CosThreadDelete,
                         ::testing::Values(DeleteCase{"fast", 0, nullptr},
                                           DeleteCase{"within200", 10, nullptr},
                                           DeleteCase{"slow220", 11, "exit need time 220"},
                                           DeleteCase{"never", -1, "exit need time 3000"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(CosQueue, PopWithoutSemaphoreReturnsAtOnce) {
    COS_QUEUE q = Cos_QueueCreate(0);
    ASSERT_NE(nullptr, q);
    // A queue made with 0 has no semaphore: pop on empty returns null instead of blocking.
    EXPECT_EQ(nullptr, Cos_QueuePop(q));
    int a = 1;
    EXPECT_EQ(0u, Cos_QueuePush(q, &a));
    EXPECT_EQ(1u, Cos_QueueGetCount(q));
    EXPECT_EQ(&a, Cos_QueuePop(q));
    EXPECT_EQ(0u, Cos_QueueGetCount(q));
    Cos_QueueDelete(q);
}

TEST(CosQueue, WakeWithStopDrainsBeforeNull) {
    for (uint32_t withSem : {0u, 1u}) {
        COS_QUEUE q = Cos_QueueCreate(withSem);
        int items[3];
        for (int &i : items) ASSERT_EQ(0u, Cos_QueuePush(q, &i));
        // After a wake with 1, pops still return the three items in push order, then null.
        EXPECT_EQ(0u, Cos_QueueWake(q, 1));
        for (int &i : items) EXPECT_EQ(&i, Cos_QueuePop(q));
        EXPECT_EQ(nullptr, Cos_QueuePop(q));  // does not block
        Cos_QueueDelete(q);
    }
}

TEST(CosQueue, InvalidQueueIsRefused) {
    CosLogCapture log;
    // A zeroed queue that was never created; each call must refuse it.
    stru_COS_QUEUE fake{};
    int a;
    EXPECT_EQ(1u, Cos_QueuePush(&fake, &a));
    // Pop logs through the log filter: one line in a whole round of it.
    for (uint32_t i = 0; i < COS_LOG_FILTER_EVERY; i++) EXPECT_EQ(nullptr, Cos_QueuePop(&fake));
    EXPECT_EQ(1u, Cos_QueueWake(&fake, 0));
    EXPECT_EQ(0u, Cos_QueueGetCount(&fake));
    EXPECT_GE(log.Count("invalid queue"), 4u);
}

}  // namespace
