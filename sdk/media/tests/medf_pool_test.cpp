// Frame pools and the hook table: growth, double returns, shrinking, hold
// bytes, header room, and setters that keep a hook when given NULL.
#include <gtest/gtest.h>

#include "cos_log_capture.h"
#include "medf_pool.h"
#include "medt_test_util.h"

namespace {

// Each test starts after Cos_MemInit, Medt_Init and a hook reset, and ends with Medt_Destroy, a
// hook reset and Cos_MemDeInit, so no pool or hook outlives a test.
class MedfPoolTest : public MedtFixture {};

TEST_F(MedfPoolTest, GrowCountZeroNeverGrows) {
    // With a grow count of 0, a pop finds no free node and adds none, so it gives null and uiTotal
    // stays 0.
    stru_MEDF_POOL *pool = Medf_VPool_Create(0);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(Medf_VPool_PopNode(pool), nullptr);
    EXPECT_EQ(pool->uiTotal, 0u);
    EXPECT_EQ(Medf_VPool_Destroy(pool), 0u);
}

TEST_F(MedfPoolTest, NodesComeReadyAndGoBackOnce) {
    CosLogCapture logs;
    stru_MEDF_POOL *pool = Medf_VPool_Create(500);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->usGrowCnt, 100);
    stru_MEDT_VNODE *node = Medf_VPool_PopNode(pool);
    ASSERT_NE(node, nullptr);
    // The pool starts empty. The first pop adds one grow count of 100 nodes and logs that it did.
    EXPECT_TRUE(logs.Has("increase  vpool"));
    EXPECT_EQ(pool->uiTotal, 100u);
    // A fresh node carries the video magic and the default head room. Its frame data points at its
    // own buffer, and it holds nothing.
    EXPECT_EQ(node->ucMagic.load(), MEDT_VNODE_MAGIC);
    EXPECT_EQ(node->usHeadRoom, MEDT_NODE_HEADROOM);
    EXPECT_EQ(node->stFrame.pucData, node->aucData);
    EXPECT_EQ(Medf_Node_GetUsedFlag(node), 0u);
    uint32_t freeBefore = pool->uiFreeCnt;
    EXPECT_EQ(Medf_VPool_PushNode(pool, node), 0u);
    EXPECT_EQ(pool->uiFreeCnt, freeBefore + 1);
    // A second push of the same node returns 1 and leaves the free count alone, so one node can't
    // be listed as free twice.
    EXPECT_EQ(Medf_VPool_PushNode(pool, node), 1u);  // already free
    EXPECT_EQ(pool->uiFreeCnt, freeBefore + 1);
    // An audio node is not a video pool's.
    stru_MEDF_POOL *apool = Medf_APool_Create(2);
    stru_MEDT_ANODE *anode = Medf_APool_PopNode(apool);
    ASSERT_NE(anode, nullptr);
    EXPECT_EQ(anode->ucMagic.load(), MEDT_ANODE_MAGIC);
    // A node with the audio magic is refused by the video pool. Its own pool takes it back with 0.
    EXPECT_EQ(Medf_VPool_PushNode(pool, anode), 1u);
    EXPECT_EQ(Medf_APool_PushNode(apool, anode), 0u);
    EXPECT_EQ(Medf_APool_Destroy(apool), 0u);
    EXPECT_EQ(Medf_VPool_Destroy(pool), 0u);
}

TEST_F(MedfPoolTest, ShrinkingClearKeepsTheGrowCount) {
    stru_MEDF_POOL *pool = Medf_VPool_Create(10);
    std::vector<stru_MEDT_VNODE *> taken;
    for (int i = 0; i < 25; i++) taken.push_back(Medf_VPool_PopNode(pool));
    // With a grow count of 10, 25 pops need three growths: 30 nodes, 5 of them free.
    EXPECT_EQ(pool->uiTotal, 30u);
    // Five free nodes, an excess of twenty: the free list empties and stays valid.
    EXPECT_EQ(Medf_VPool_Clear(pool, 1), 0u);
    EXPECT_EQ(pool->uiTotal, 25u);
    EXPECT_EQ(pool->pstFreeHead, nullptr);
    EXPECT_EQ(pool->pstFreeTail, nullptr);
    for (auto *n : taken) Medf_VPool_PushNode(pool, n);
    // With all 25 back, 25 nodes are free. Flag 1 shrinks the pool to one grow count, 10 nodes,
    // all free.
    EXPECT_EQ(Medf_VPool_Clear(pool, 1), 0u);
    EXPECT_EQ(pool->uiTotal, 10u);
    EXPECT_EQ(pool->uiFreeCnt, 10u);
    EXPECT_NE(Medf_VPool_PopNode(pool), nullptr);
    // Flag 0 drops every free node, leaving only the one popped just above.
    EXPECT_EQ(Medf_VPool_Clear(pool, 0), 0u);
    EXPECT_EQ(pool->uiTotal, 1u);
    Medf_VPool_Destroy(pool);
}

TEST_F(MedfPoolTest, HoldBytesAndHeadRoom) {
    stru_MEDF_POOL *pool = Medf_VPool_Create(1);
    stru_MEDT_VNODE *node = Medf_VPool_PopNode(pool);
    Medf_Node_SetUsedFlag(node, 9);
    Medf_Node_SetUsedFlag(node, 3);
    Medf_Node_SetUsedFlag(node, 32);  // ignored
    Medf_Node_SetUsedFlag(nullptr, 1);
    EXPECT_EQ(Medf_Node_GetUsedFlag(node), 4u);
    Medf_Node_ClearUsedFlag(node, 3);
    EXPECT_EQ(Medf_Node_GetUsedFlag(node), 10u);
    Medf_Node_ClearUsedFlag(node, 9);
    EXPECT_EQ(Medf_Node_GetUsedFlag(node), 0u);
    EXPECT_EQ(Medf_VPool_SetHeadRoom(pool, 37), 1u);
    EXPECT_EQ(Medf_VPool_SetHeadRoom(nullptr, 10), 1u);
    EXPECT_EQ(Medf_VPool_SetHeadRoom(pool, 20), 0u);
    // Pushed back and popped again, the node takes the new head room of 20.
    Medf_VPool_PushNode(pool, node);
    EXPECT_EQ(Medf_VPool_PopNode(pool)->usHeadRoom, 20);
    Medf_VPool_Destroy(pool);
}

TEST_F(MedfPoolTest, OwnersCarryTheNodes) {
    EXPECT_NE(Medf_GetVideoOwner(), nullptr);
    EXPECT_NE(Medf_GetAudioOwner(), nullptr);
    EXPECT_EQ(std::string(Medf_GetVideoOwner()->aucName), "VIDEOPOOL");
    EXPECT_EQ(std::string(Medf_GetAudioOwner()->aucName), "ADUIOPOOL");
}

uint32_t FirstNeedI(void *) { return 1; }

TEST_F(MedfPoolTest, HookSettersKeepTheOldHookOnNull) {
    Medt_Set_NeedIFrameFun(&FirstNeedI);
    // A null hook is ignored, so FirstNeedI stays in the table.
    Medt_Set_NeedIFrameFun(nullptr);
    EXPECT_EQ(Medt_Get_FunTable()->pfunNeedIFrame.load(), &FirstNeedI);
    Medt_Set_EncodeFlag(5);
    EXPECT_EQ(Medt_Get_FunTable()->iEncodeFlag.load(), 5);
    EXPECT_FALSE(Medt_Hook_EncoderReady());
}

}  // namespace
