// Eight callers take events and URIs while "PID_MECS" prefetches and purges
// (items live one second), then a stop: every taken item is whole and freed
// by its taker, and nothing is left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "mecs_fixture.h"

TEST_F(MecsStore, CallersTakeItemsWhileTheThreadPrefetchesAndPurges) {
    mecs_fake::SetExpire(301);  // one second of life: purges happen during the run
    ASSERT_EQ(Mecs_ResStart(), COS_OK);
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> taken{0};
    std::vector<std::thread> callers;
    for (uint32_t t = 0; t < 8; ++t) {
        callers.emplace_back([&, t] {
            while (!stop.load()) {
                if (stru_MECS_EVENT *e = Mecs_ResAllocEvent(1 + t % 2)) {
                    EXPECT_EQ(std::string(Mecs_ResGetFileName(e)), "/p/" + std::string(Mecs_ResGetEid(e)) + ".jpg");
                    Mecs_FreeEvent(e);
                    taken.fetch_add(1);
                }
                if (stru_MECS_URI *u = Mecs_UriAlloc(t % 2, 1)) {
                    EXPECT_EQ(std::string(Mecs_UriGetFileName(u)), "/b/" + std::string(Mecs_UriGetFid(u)) + ".mp4");
                    Mecs_UriFree(u);
                    taken.fetch_add(1);
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop.store(true);
    for (auto &c : callers) c.join();
    EXPECT_GT(taken.load(), 0u);
    EXPECT_EQ(Mecs_ResStop(), COS_OK);
    EXPECT_EQ(Mecs_ResAllocEvent(1), nullptr);
}
