// Checked-handle table: handles name a record only while it is the one they
// were given for; records are kept across reuse and freed by the destroy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <vector>

#include "cos_handle.h"

namespace {

struct Rec {
    uint32_t uiValue;
};

int g_freed = 0;
void FreeRec(void *p) {
    g_freed++;
    free(p);
}
void ResetRec(void *p) { static_cast<Rec *>(p)->uiValue = 0; }

class HandleTable : public ::testing::Test {
protected:
    void SetUp() override {
        g_freed = 0;
        t_ = {};
        ASSERT_EQ(0u, Cos_HandleTableInit(&t_, kSlots, sizeof(Rec), FreeRec));
    }
    void TearDown() override { Cos_HandleTableDestroy(&t_); }

    uint32_t Take(Rec **rec = nullptr) {
        uint32_t h = 0;
        void *p = nullptr;
        if (Cos_HandleTake(&t_, ResetRec, &h, &p) != EN_COS_HANDLE_OK) return 0;
        if (rec != nullptr) *rec = static_cast<Rec *>(p);
        return h;
    }

    static constexpr uint32_t kSlots = 4;
    stru_COS_HANDLE_TABLE t_{};
};

TEST_F(HandleTable, StaleHandleFindsNothingAfterReleaseAndReuse) {
    Rec *first = nullptr;
    const uint32_t h = Take(&first);
    ASSERT_NE(0u, h);
    first->uiValue = 7;
    EXPECT_EQ(first, Cos_HandleFind(&t_, h));
    EXPECT_EQ(0u, Cos_HandleRelease(&t_, h));
    EXPECT_EQ(nullptr, Cos_HandleFind(&t_, h));  // released
    EXPECT_EQ(1u, Cos_HandleRelease(&t_, h));    // a second release names nothing

    Rec *again = nullptr;
    const uint32_t h2 = Take(&again);
    EXPECT_EQ(first, again);        // the record is kept across reuse ...
    EXPECT_EQ(0u, again->uiValue);  // ... and reset for its new use
    EXPECT_NE(h, h2);
    EXPECT_EQ(h % kSlots, h2 % kSlots);
    EXPECT_EQ(nullptr, Cos_HandleFind(&t_, h));  // the old handle still finds nothing
    EXPECT_EQ(1u, Cos_HandleRelease(&t_, h));    // and cannot release the new owner
    EXPECT_EQ(again, Cos_HandleFind(&t_, h2));
}

TEST_F(HandleTable, HandlesAreNonZeroDistinctAndBoundedBySlots) {
    std::set<uint32_t> seen;
    std::vector<uint32_t> live;
    for (uint32_t i = 0; i < kSlots; i++) live.push_back(Take());
    uint32_t h = 0;
    void *p = nullptr;
    EXPECT_EQ(static_cast<uint32_t>(EN_COS_HANDLE_FULL), Cos_HandleTake(&t_, ResetRec, &h, &p));
    EXPECT_EQ(0u, h);  // out-parameters untouched on failure
    for (int round = 0; round < 50; round++) {
        for (uint32_t &x : live) {
            EXPECT_NE(0u, x);
            EXPECT_TRUE(seen.insert(x).second) << x;
            ASSERT_EQ(0u, Cos_HandleRelease(&t_, x));
            x = Take();
        }
    }
    for (uint32_t bogus : {0u, 1u, kSlots - 1, 0xFFFFFFFFu}) EXPECT_EQ(nullptr, Cos_HandleFind(&t_, bogus));
    Cos_HandleTableDestroy(&t_);
    EXPECT_EQ(static_cast<int>(kSlots), g_freed);  // records in use are freed too
    EXPECT_EQ(nullptr, Cos_HandleFind(&t_, live[0]));
}

TEST_F(HandleTable, BadArgumentsAndUninitTablesAreRefused) {
    stru_COS_HANDLE_TABLE other{};
    EXPECT_EQ(2u, Cos_HandleTableInit(&other, 0, sizeof(Rec), FreeRec));
    EXPECT_EQ(2u, Cos_HandleTableInit(&other, COS_HANDLE_SLOTS_MAX + 1, sizeof(Rec), FreeRec));
    EXPECT_EQ(2u, Cos_HandleTableInit(&other, 4, 0, FreeRec));
    EXPECT_EQ(2u, Cos_HandleTableInit(&other, 4, sizeof(Rec), nullptr));
    uint32_t h = 0;
    void *p = nullptr;
    EXPECT_EQ(1u, Cos_HandleTake(&other, ResetRec, &h, &p));
    EXPECT_EQ(nullptr, Cos_HandleFind(&other, kSlots));
    EXPECT_EQ(1u, Cos_HandleRelease(&other, kSlots));
    EXPECT_EQ(1u, Cos_HandleTableDestroy(&other));
    EXPECT_EQ(2u, Cos_HandleTake(&t_, ResetRec, nullptr, &p));
}

// After the largest handle a slot can have, the count starts again and the
// handle stays in the slot and non-zero.
TEST_F(HandleTable, ReuseCountWrapsInsideTheSlot) {
    const uint32_t h = Take();
    const uint32_t slot = h % kSlots;
    t_.astSlot[slot].uiReuse = (UINT32_MAX - slot) / kSlots;  // the largest count
    ASSERT_EQ(0u, Cos_HandleRelease(&t_, slot + kSlots * t_.astSlot[slot].uiReuse));
    const uint32_t wrapped = Take();
    EXPECT_EQ(slot + kSlots, wrapped);
    EXPECT_NE(nullptr, Cos_HandleFind(&t_, wrapped));
}

}  // namespace
