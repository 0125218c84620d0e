// Frame pools: the fixed-size nodes of the video and audio stream caches.
//
// Medf_Init makes the two memory owners ("ADUIOPOOL", "VIDEOPOOL") that all
// nodes are charged to. Each write channel owns one pool; a pool keeps its free
// nodes on a list linked through the nodes' next pointers and grows in batches
// of its grow count. A pool has no lock: its channel's writer mutex guards
// every pop, push and clear. Hold bytes (one per reader index) are atomics and
// may be set and cleared from any thread.
#pragma once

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
uint32_t Medf_Pool_PushNode(stru_MEDF_POOL *pstPool, stru_MEDT_NODE *pstNode);
uint32_t Medf_Pool_Clear(stru_MEDF_POOL *pstPool, uint32_t uiKeep);
uint32_t Medf_Pool_Destroy(stru_MEDF_POOL *pstPool);

// Hold bytes. Set and clear are sequentially consistent: a reader's hold and
// the writer's re-check of it after unlinking a node form the hand-off.
void Medf_Node_SetUsedFlag(stru_MEDT_NODE *pstNode, uint32_t uiReadIdx);
void Medf_Node_ClearUsedFlag(stru_MEDT_NODE *pstNode, uint32_t uiReadIdx);
// 1 + the lowest reader index holding the node, 0 when nobody holds it.
uint32_t Medf_Node_GetUsedFlag(stru_MEDT_NODE *pstNode);
