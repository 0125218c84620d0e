// The gateway mapping's result arrives on the mapping thread, which the
// transport's destruction does not stop: results delivered without pause
// while the transport is destroyed, round after round, never write into a
// freed base (AddressSanitizer and ThreadSanitizer see it), and the destroy
// still succeeds: a result that came in after the base was cleared, and
// found none, is no holder it must wait for.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tras.h"
#include "tras_base.h"
#include "tras_int.h"
#include "tras_test_base.h"

namespace {

constexpr int kRounds = 40;

using TrasUpnpResultMt = TrasStoreTest;

TEST_F(TrasUpnpResultMt, ResultsDuringDestroyNeverTouchAFreedBase) {
    for (int r = 0; r < kRounds; ++r) {
        TrasTestStore_Reset();
        ASSERT_EQ(0u, Tras_Init(EN_TRAS_BASE_STREAMER));
        std::atomic<bool> stop{false};
        std::atomic<uint32_t> delivered{0};
        std::thread mapper([&] {
            while (!stop.load()) {
                TrasBase_OnUpnpResult(r % 2, "10.0.0.2", "203.0.113.7", 8600, 8600, 0);
                delivered.fetch_add(1);
            }
        });
        while (delivered.load() < 100) std::this_thread::yield();
        EXPECT_EQ(0u, Tras_Destroy());
        stop.store(true);
        mapper.join();
    }
}

}  // namespace
