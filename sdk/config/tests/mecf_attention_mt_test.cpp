// Peers and attention entries added and removed from two threads while a
// third runs the attention check, the timer pass and the dirty pass.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "mecf_test_util.h"

namespace {

// Rounds per thread; MECF_MT_ROUNDS makes a longer run by hand.
uint32_t Rounds() {
    const char *env = getenv("MECF_MT_ROUNDS");
    return env != nullptr ? static_cast<uint32_t>(strtoul(env, nullptr, 10)) : 2000;
}

TEST_F(MecfStoreTest, AddsAndRemovalsWhileChecksRun) {
    ASSERT_EQ(Mecf_SetAttentionInfo(4, 100), COS_OK);
    Mecf_RecorderEnable(false);  // keep memory flat over long runs
    const uint32_t rounds = Rounds();
    std::atomic<bool> done{false};
    auto churn = [&](uint64_t base) {
        for (uint32_t i = 0; i < rounds; ++i) {
            const uint64_t k = base + i % 16;
            Mecf_AddKeyId(k, EN_MECF_SERVICE_TYPE_VIEWER);
            {
                // The dirty pass runs here far faster than the store's 5 s,
                // so a record is used only under the mutex.
                MecfLockGuard lock;
                if (stru_MECF_KEYID_INF *p = Mecf_MemKeyIdGet(k)) Mecf_AtomicSet(p->uiOnlineStatus, i % 2);
            }
            Mecf_MemAttentionAdd(k + 1, static_cast<uint32_t>(MecfFakeClock::Now()) - i % 300, 0);
            if (i % 3 == 0) Mecf_RmvKeyId(k);
            if (i % 5 == 0) Mecf_MemAttentionRmv(k + 1);
            if (i % 7 == 0) Mecf_RefreshSupport(k);
        }
    };
    std::thread checker([&] {
        while (!done.load()) {
            Mecf_MemAttentionCheck(&g_stMecfMgr, MecfFakeClock::Now() + 20000);
            Mecf_TimerProc(&g_stMecfMgr);
            Mecf_MemDirtyRmvProc(&g_stMecfMgr);
            Mecf_MemAttentionCount();
        }
    });
    std::thread a(churn, 1000);
    std::thread b(churn, 1008);  // overlaps a's key ids on purpose
    a.join();
    b.join();
    done.store(true);
    checker.join();
    EXPECT_LE(Mecf_MemKeyIdCount(), 32u);
}

}  // namespace
