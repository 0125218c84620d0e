// The store's loop thread while other threads call in: space reclaim from
// one thread (it waits for the loop, which takes one day per pass), session
// starts, stops, describes and deletions from another, frames written at
// the loop's pace by the test. Run under load by the thread sanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "merd_store_util.h"

namespace {

TEST_F(StoreTest, ReclaimAndRequestsWhileRecording) {
    ASSERT_EQ(Merd_Start(base_.c_str()), 0u);
    for (int d = 20; d < 30; d++) {
        File(0, MerdLocal(2024, 5, d, 8, 0), MerdLocal(2024, 5, d, 9, 0), {});
        File(1, MerdLocal(2024, 5, d, 10, 0), MerdLocal(2024, 5, d, 11, 0), {{7, 1, 1, 2, d == 25 ? 1u : 0u}});
    }
    ASSERT_NE(Merd_SessionStart(0, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr), 0u);
    Merd_MgrHold(false);
    std::atomic<bool> done{false};
    std::atomic<uint64_t> freed{0};
    std::thread reclaim([&] {
        // A full message queue refuses a call at once (the requests below
        // can fill it while a loaded machine holds the loop back): ask
        // again until something was freed.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (int i = 0; i < 4 || (freed.load() == 0 && std::chrono::steady_clock::now() < end); i++) {
            freed += Merd_DelOldFile(30000);
            if (freed.load() == 0) Cos_Sleep(10);
        }
    });
    std::thread requests([&] {
        while (!done.load()) {
            const uint32_t id = Merd_SessionStart(0, 0, 2, 0, 0, 0, nullptr, nullptr, nullptr);
            Merd_AddDescribe(0, 0, 0, 600, 1, 2, 0, "slice");
            if (id != 0) Merd_SessionStop(id);
            Merd_DelTimeEx(1, 2, MerdLocal(2024, 5, 20), MerdLocal(2024, 5, 21), 0, nullptr);
            Cos_Sleep(3);
        }
    });
    for (uint32_t t = 0; t < 8000; t += 40) {
        WriteTick(t);
        Cos_Sleep(4);
    }
    reclaim.join();
    done = true;
    requests.join();
    ASSERT_EQ(Merd_Stop(), 0u);
    EXPECT_GT(freed.load(), 0u);
    EXPECT_FALSE(Cos_DirIsExist(Day(0, "20240520").c_str()));
    EXPECT_TRUE(Cos_DirIsExist(Day(1, "20240525").c_str()));
    EXPECT_EQ(MerdCheckFile(Day(0, "20240603") + "/0.data").status, 0);
    CosToolResult tree = MerdTree("decode", root_);
    EXPECT_EQ(tree.status, 0) << tree.out;
}

}  // namespace
