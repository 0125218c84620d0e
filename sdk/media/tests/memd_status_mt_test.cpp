// The detection status table read by one thread while another writes it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cos_join_guard.h"
#include "memd.h"

namespace {

TEST(MemdStatusMt, ReadersSeeWholeWordsAndAGrowingCount) {
    constexpr uint32_t kUpdates = 20000;
    ASSERT_EQ(0u, Memd_SetDetectResult(6, 0, MEMD_STATUS_MARK, 0));
    uint32_t first = 0;
    Memd_GetDetectResult(6, 0, &first);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (uint32_t i = 1; i <= kUpdates; ++i) Memd_SetDetectResult(6, 0, MEMD_STATUS_MARK, i % 101);
        done = true;
    });
    CosJoinGuard joined(nullptr, writer);  // it ends by itself
    uint32_t last = first;
    while (!done) {
        uint32_t count = 0;
        const uint32_t value = Memd_GetDetectResult(6, 0, &count);
        ASSERT_LE(value, 100u);
        ASSERT_GE(count - first, last - first);  // never goes back
        last = count;
    }
    writer.join();
    uint32_t count = 0;
    EXPECT_EQ(kUpdates % 101, Memd_GetDetectResult(6, 0, &count));
    EXPECT_EQ(first + kUpdates, count);
}

}  // namespace
