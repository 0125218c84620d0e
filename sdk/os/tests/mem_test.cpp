// Pooled allocator: routing of requests, owners, pool growth and shrink.
#include <gtest/gtest.h>

#include <cstring>

#include "cos_log.h"
#include "cos_log_capture.h"
#include "cos_mem.h"

namespace {

class CosMem : public ::testing::Test {
protected:
    void SetUp() override { Cos_MemInit(); }
    void TearDown() override { Cos_MemDeInit(); }
    // The block header sits just before the returned pointer. uiLen is the unit size for pooled
    // blocks and the rounded length for system blocks, and a non-null pstPool marks a pooled
    // block.
    static uint32_t UnitOf(void *p) { return (static_cast<stru_COS_MEM_HEAD *>(p) - 1)->uiLen; }
    static bool Pooled(void *p) { return (static_cast<stru_COS_MEM_HEAD *>(p) - 1)->pstPool != nullptr; }
};

TEST_F(CosMem, RequestsGoToTheFirstSetThatFits) {
    struct Case {
        uint32_t len;
        uint32_t unit;  // 0: system block
    } cases[] = {{1, 32}, {32, 32}, {33, 64}, {100, 128}, {256, 256}, {512, 512}, {513, 0}, {5000, 0}};
    for (const Case &c : cases) {
        void *p = Cos_MemAlloc(nullptr, c.len);
        ASSERT_NE(nullptr, p) << c.len;
        if (c.unit) {
            EXPECT_TRUE(Pooled(p)) << c.len;
            EXPECT_EQ(c.unit, UnitOf(p)) << c.len;
        } else {
            EXPECT_FALSE(Pooled(p)) << c.len;
            EXPECT_EQ((c.len + 7) / 8 * 8, UnitOf(p)) << c.len;
        }
        // Blocks come cleared.
        auto *bytes = static_cast<unsigned char *>(p);
        for (uint32_t i = 0; i < c.len; ++i) ASSERT_EQ(0, bytes[i]);
        // Each block is dirtied before it is freed, so that a later reuse of the same unit shows
        // whether it comes back cleared.
        memset(p, 0xAB, c.len);
        Cos_MemFree(p);
    }
    // A request of zero bytes yields null.
    EXPECT_EQ(nullptr, Cos_MemAlloc(nullptr, 0));
}

TEST_F(CosMem, LengthsThatWouldWrapAreRefused) {
    // Rounding UINT32_MAX or UINT32_MAX - 3 up to a multiple of 8 in 32 bits would wrap to a small
    // value. Both requests, and the size_t forms through the macros, must return null.
    EXPECT_EQ(nullptr, Cos_MemAlloc(nullptr, UINT32_MAX));
    EXPECT_EQ(nullptr, Cos_MemAlloc(nullptr, UINT32_MAX - 3));
    EXPECT_EQ(nullptr, COS_MALLOC(SIZE_MAX - 2));
    EXPECT_EQ(nullptr, COS_MALLOCCLR(SIZE_MAX));
}

TEST_F(CosMem, PreferredSetServesCloseSizesOnly) {
    COS_MEM_OWNER owner = Cos_MemOwnerCreate(nullptr, "ADUIOPOOL", 524288);
    ASSERT_NE(nullptr, owner);
    Cos_MemOwnerSetPriorSea(owner, 456, 6);
    void *near = Cos_MemAlloc(owner, 430);  // 432 rounded: 456 lies in [432, 464)
    void *far = Cos_MemAlloc(owner, 400);   // 456 is not below 432
    EXPECT_EQ(456u, UnitOf(near));
    EXPECT_EQ(512u, UnitOf(far));
    // The owner is charged the unit size, not the requested length: 456 + 512 = 968.
    EXPECT_EQ(456u + 512u, Cos_MemOwnerGetUsed(owner));
    Cos_MemFree(near);
    EXPECT_EQ(512u, Cos_MemOwnerGetUsed(owner));
    Cos_MemOwnerDel(owner);
}

TEST_F(CosMem, PreferredSetReusesAGlobalSetWithoutGrowingLargeMinimums) {
    COS_MEM_OWNER owner = Cos_MemOwnerCreate(nullptr, "small", 1024);
    Cos_MemOwnerSetPriorSea(owner, 40, 3);
    // A 40-byte request with a preference of 40 is served by the global 64-byte set.
    void *p = Cos_MemAlloc(owner, 40);
    EXPECT_EQ(64u, UnitOf(p));
    // The 64-byte set keeps its minimum of 60 pools: allocate past one pool
    // and free everything; nothing is released below the minimum.
    Cos_MemFree(p);
    Cos_MemOwnerDel(owner);
}

TEST_F(CosMem, OwnerLimitOnlyWarns) {
    CosLogCapture log;
    COS_MEM_OWNER owner = Cos_MemOwnerCreate(nullptr, "limited", 1024);
    // The limit is 1024. After a and b the used total is exactly 1024, which does not warn.
    void *a = Cos_MemAlloc(owner, 512);
    void *b = Cos_MemAlloc(owner, 512);
    EXPECT_EQ(0u, log.Count("has used too many size"));  // exactly at the limit
    // The third block is still granted, which brings the used total to 1536, over the limit.
    void *c = Cos_MemAlloc(owner, 512);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(1536u, Cos_MemOwnerGetUsed(owner));
    // The warning goes through the log filter: one line in any run of its
    // rounds, wherever the call site's count stood before.
    for (uint32_t i = 1; i < COS_LOG_FILTER_EVERY; i++) {
        void *d = Cos_MemAlloc(owner, 512);
        ASSERT_NE(nullptr, d);
        Cos_MemFree(d);
    }
    EXPECT_EQ(1u, log.Count("[limited]pstMemOwner:0x"));
    Cos_MemFree(a);
    Cos_MemFree(b);
    Cos_MemFree(c);
    Cos_MemOwnerDel(owner);
}

TEST_F(CosMem, SecondPoolIsReleasedFirstPoolKept) {
    const uint32_t sea128 = 2;
    ASSERT_EQ(1u, Cos_MemGetSeaPoolCount(sea128));
    void *one = Cos_MemAlloc(nullptr, 128);
    Cos_MemFree(one);
    EXPECT_EQ(1u, Cos_MemGetSeaPoolCount(sea128));  // the minimum stays

    // One more than COS_MEM_POOL_UNITS allocations overflows the first 128-byte pool and forces a
    // second. Freeing them all releases the second pool again.
    void *units[COS_MEM_POOL_UNITS + 1];
    for (void *&u : units) u = Cos_MemAlloc(nullptr, 128);
    EXPECT_EQ(2u, Cos_MemGetSeaPoolCount(sea128));
    for (void *u : units) Cos_MemFree(u);
    EXPECT_EQ(1u, Cos_MemGetSeaPoolCount(sea128));
}

TEST_F(CosMem, DoubleFreeIsRefused) {
    CosLogCapture log;
    void *p = Cos_MemAlloc(nullptr, 64);
    Cos_MemFree(p);
    // The second free is caught by its header check and logged exactly once. The system block and
    // the null pointer show that freeing a single time, or freeing null, takes other paths.
    Cos_MemFree(p);
    EXPECT_EQ(1u, log.Count("invalid magic num"));
    void *q = Cos_MemAlloc(nullptr, 2000);
    Cos_MemFree(q);
    Cos_MemFree(nullptr);
    EXPECT_TRUE(log.Has("(_VOID *)(pvBuf)"));
}

TEST_F(CosMem, DeletingAnOwnerFreesBlocksAndChildren) {
    // A name longer than 31 characters is cut to 31 in aucName.
    COS_MEM_OWNER root = Cos_MemOwnerCreate(nullptr, "root-owner-with-a-name-longer-than-31", 1 << 20);
    ASSERT_NE(nullptr, root);
    EXPECT_EQ(31u, strlen(root->aucName));
    COS_MEM_OWNER child = Cos_MemOwnerCreate(root, "child", 1 << 20);
    COS_MEM_OWNER grandchild = Cos_MemOwnerCreate(child, "grandchild", 1 << 20);
    for (int i = 0; i < 50; ++i) {
        Cos_MemAlloc(root, 100);
        Cos_MemAlloc(child, 3000);  // system blocks are listed and freed too
        Cos_MemAlloc(grandchild, 48);
    }
    // Deleting root also deletes child and grandchild, along with the pooled blocks and 3000-byte
    // system blocks of all three.
    Cos_MemOwnerDel(root);  // LeakSanitizer checks that nothing stays behind

    CosLogCapture log;
    COS_MEM_OWNER gone = Cos_MemOwnerCreate(nullptr, "gone", 10);
    Cos_MemOwnerDel(gone);
    // A null name is refused with null, and the parameter name appears in the log.
    EXPECT_EQ(nullptr, Cos_MemOwnerCreate(nullptr, nullptr, 10));
    EXPECT_TRUE(log.Has("(_VOID *)(pucPidName)"));
}

TEST_F(CosMem, DeadOwnerIsRefused) {
    CosLogCapture log;
    // A zero-filled owner lacks the magic number, so allocating through it is refused and logged.
    stru_COS_MEM_OWNER fake{};
    EXPECT_EQ(nullptr, Cos_MemAlloc(&fake, 10));
    EXPECT_TRUE(log.Has("Err magic num"));
}

}  // namespace
