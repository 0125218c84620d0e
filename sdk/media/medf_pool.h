// Frame pools: the fixed-size nodes of the video and audio stream caches.
//
// Medf_Init makes the two memory owners ("ADUIOPOOL", "VIDEOPOOL") that all
// nodes are charged to. Each write channel owns one pool; a pool keeps its free
// nodes on a list linked through the nodes' next pointers and grows in batches
// of its grow count. A pool has no lock: its channel's writer mutex guards
// every pop, push and clear. Hold bytes (one per reader index) are atomics and
// may be set and cleared from any thread; the pool never clears them (a hold
// on a free node is a reader's take in progress).
#pragma once

#include <atomic>
#include <cstdint>

#include "cos_mem.h"
#include "medt_types.h"

constexpr uint16_t MEDF_POOL_GROW_MAX = 100;
constexpr uint32_t MEDF_VPOOL_MIN_POOLS = 15;
constexpr uint32_t MEDF_APOOL_MIN_POOLS = 6;
constexpr uint32_t MEDF_VIDEO_OWNER_LIMIT = 0x400000;
constexpr uint32_t MEDF_AUDIO_OWNER_LIMIT = 0x80000;
inline constexpr const char *MEDF_LOGSTR = "MEDF_POOL";

struct stru_MEDF_POOL {
    uint16_t usGrowCnt;
    uint16_t usHeadRoom;
    uint32_t uiTotal;             // nodes made and not yet given back to the owner
    stru_MEDF_POOL *pstSelf;
    stru_MEDT_NODE *pstFreeHead;
    stru_MEDT_NODE *pstFreeTail;
    uint8_t ucMagic;              // '$' video, '%' audio
    uint32_t uiNodeSize;
    uint32_t uiFreeCnt;
};

uint32_t Medf_Init();
void Medf_Destroy();
COS_MEM_OWNER Medf_GetVideoOwner();
COS_MEM_OWNER Medf_GetAudioOwner();

stru_MEDF_POOL *Medf_VPool_Create(uint16_t usGrowCnt);
stru_MEDF_POOL *Medf_APool_Create(uint16_t usGrowCnt);
uint32_t Medf_VPool_SetHeadRoom(stru_MEDF_POOL *pstPool, uint16_t usHeadRoom);
uint32_t Medf_APool_SetHeadRoom(stru_MEDF_POOL *pstPool, uint16_t usHeadRoom);
stru_MEDT_VNODE *Medf_VPool_PopNode(stru_MEDF_POOL *pstPool);
stru_MEDT_ANODE *Medf_APool_PopNode(stru_MEDF_POOL *pstPool);
uint32_t Medf_VPool_PushNode(stru_MEDF_POOL *pstPool, stru_MEDT_NODE *pstNode);
uint32_t Medf_APool_PushNode(stru_MEDF_POOL *pstPool, stru_MEDT_NODE *pstNode);
uint32_t Medf_VPool_Clear(stru_MEDF_POOL *pstPool, uint32_t uiKeep);
uint32_t Medf_APool_Clear(stru_MEDF_POOL *pstPool);
uint32_t Medf_VPool_Destroy(stru_MEDF_POOL *pstPool);
uint32_t Medf_APool_Destroy(stru_MEDF_POOL *pstPool);

// Kind-neutral forms used by code shared between the two caches.
stru_MEDT_NODE *Medf_Pool_PopNode(stru_MEDF_POOL *pstPool);
// Grows the pool until at least uiCnt nodes are free, so that many pops
// cannot fail; 1 when the memory owner refuses.
uint32_t Medf_Pool_Reserve(stru_MEDF_POOL *pstPool, uint32_t uiCnt);
// uiCnt clean nodes linked through their next pointers (the last one's next
// NULL), or NULL and nothing taken when the pool cannot grow to give them all.
stru_MEDT_NODE *Medf_Pool_TakeChain(stru_MEDF_POOL *pstPool, uint32_t uiCnt, stru_MEDT_NODE **ppstLast);
uint32_t Medf_Pool_PushNode(stru_MEDF_POOL *pstPool, stru_MEDT_NODE *pstNode);
uint32_t Medf_Pool_Clear(stru_MEDF_POOL *pstPool, uint32_t uiKeep);
uint32_t Medf_Pool_Destroy(stru_MEDF_POOL *pstPool);

// Hold bytes, inline because every reader step sets one and clears one. Set
// is sequentially consistent: a reader's hold and the writer's re-check of it
// after unlinking a node form the hand-off. Clear needs no store-load order: a
// writer that still sees the hold only keeps the node a little longer.
inline void Medf_Node_SetUsedFlag(stru_MEDT_NODE *pstNode, uint32_t uiReadIdx) {
    if (pstNode == nullptr || uiReadIdx >= MEDT_MAX_READERS) return;
    pstNode->aucUsed[uiReadIdx].store(1, std::memory_order_seq_cst);
}
inline void Medf_Node_ClearUsedFlag(stru_MEDT_NODE *pstNode, uint32_t uiReadIdx) {
    if (pstNode == nullptr || uiReadIdx >= MEDT_MAX_READERS) return;
    pstNode->aucUsed[uiReadIdx].store(0, std::memory_order_release);
}
// 1 + the lowest reader index holding the node, 0 when nobody holds it.
inline uint32_t Medf_Node_GetUsedFlag(stru_MEDT_NODE *pstNode) {
    if (pstNode == nullptr) return 0;
    // Unheld is the common answer: one pass without a branch per byte.
    uint32_t uiAny = 0;
    for (auto &ucUsed : pstNode->aucUsed) uiAny |= ucUsed.load(std::memory_order_seq_cst);
    if (uiAny == 0) return 0;
    for (uint32_t i = 0; i < MEDT_MAX_READERS; i++) {
        if (pstNode->aucUsed[i].load(std::memory_order_seq_cst) != 0) return i + 1;
    }
    return 0;
}
