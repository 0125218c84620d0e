// The base with its four real threads: names, start and stop lines, the
// flow reached through the threads, and nothing left running after destroy.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <set>
#include <string>

#include "cos_log_capture.h"
#include "cos_thread.h"
#include "tras.h"
#include "tras_base.h"
#include "tras_test_base.h"

namespace {

// WaitFor polls in 10 ms steps for up to 5000 ms, so a condition gets about 500 checks plus one
// final check before it counts as failed.
constexpr uint32_t kWaitStepMs = 10;
constexpr uint32_t kWaitMaxMs = 5000;

// Collects the kernel name of each thread of this process from /proc/self/task/<tid>/comm. It
// skips the "." and ".." entries, uses a multiset so a name shared by two threads counts twice,
// and returns an empty set when the directory cannot be opened.
std::multiset<std::string> ThreadNames() {
    std::multiset<std::string> names;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr) return names;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string n;
        std::getline(f, n);
        names.insert(n);
    }
    closedir(d);
    return names;
}

template <class F>
bool WaitFor(F cond) {
    for (uint32_t waited = 0; waited < kWaitMaxMs; waited += kWaitStepMs) {
        if (cond()) return true;
        Cos_Sleep(kWaitStepMs);
    }
    // One last check after the final sleep, so a condition that became true during that sleep
    // still passes.
    return cond();
}

// Linux keeps at most 15 characters of a thread name, so the longer names show up cut to these
// forms.
const char *const kKernelNames[] = {"TrasFlowThread", "TrasEventCBThre", "TunnelRecvThrea", "TunnelSendThrea"};

using TrasThreads = TrasStoreTest;

TEST_F(TrasThreads, FourNamedThreadsRunAndStop) {
    TrasTestStore_Reset();
    CosLogCapture log;
    ASSERT_EQ(0u, Tras_Init(EN_TRAS_BASE_STREAMER));
    EXPECT_TRUE(log.Has("Tras Init the thread running success!"));
    // A thread names itself when it first runs, which a busy machine delays.
    EXPECT_TRUE(WaitFor([] {
        const auto now = ThreadNames();
        for (const char *n : kKernelNames) {
            if (now.count(n) != 1) return false;
        }
        return true;
    }));
    const auto names = ThreadNames();
    for (const char *n : kKernelNames) EXPECT_EQ(1u, names.count(n)) << n;

    // A second Init on a running base still returns 0, and the unchanged name set proves no thread
    // was started twice.
    ASSERT_EQ(0u, Tras_Init(EN_TRAS_BASE_STREAMER));
    EXPECT_TRUE(log.Has("Tras Init the thread is RUNNING, RunStatus is 1"));
    EXPECT_EQ(names, ThreadNames());

    stru_TRAS_BASE *base = TrasBase_Get();
    // The flow thread reports 1 while it waits for a start and 2 once started.
    ASSERT_TRUE(WaitFor([&] { return base->ucFlowState.load() == 1; }));
    Tras_Start();
    ASSERT_TRUE(WaitFor([&] { return base->ucFlowState.load() == 2; }));
    Tras_Stop();  // back to waiting for a start
    ASSERT_TRUE(WaitFor([&] { return base->ucFlowState.load() == 1; }));

    ASSERT_EQ(0u, Tras_Destroy());
    for (const char *line : {"Stop the Thread Flow success.", "Stop the Thread EventCB success.",
                             "Stop the Thread TunnelRecv success.", "Stop the Thread TunnelSend success."}) {
        EXPECT_TRUE(log.Has(line)) << line;
    }
    ASSERT_TRUE(WaitFor([] {
        const auto now = ThreadNames();
        for (const char *n : kKernelNames) {
            if (now.count(n) != 0) return false;
        }
        return true;
    }));
    // Destroy clears the global base, so a second Destroy has nothing to stop and returns 1.
    EXPECT_EQ(nullptr, TrasBase_Get());
    EXPECT_EQ(1u, Tras_Destroy());
}

}  // namespace
