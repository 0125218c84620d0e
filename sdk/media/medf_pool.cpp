// Frame pools. See medf_pool.h for the contract: pools are unlocked and used
// under their channel's writer mutex; the two owners live from Medf_Init to
// Medf_Destroy, and deleting an owner frees every node still charged to it.
#include "medf_pool.h"

#include <atomic>
#include <new>

#include "cos_log.h"

namespace {

// Keeps one video and one audio memory owner for the library and builds frame pools on them, each
// pool a FIFO free list of fixed-size nodes allocated from its owner in batches. Medf_Init must
// run before a pool is created, since a pool needs a non-null owner. Pop and TakeChain hand out
// nodes reset to a fresh state and stamped with the pool's magic; Push returns them with the magic
// cleared, which is how a second push is caught. Clear and Destroy free only nodes on the free
// list.
std::atomic<COS_MEM_OWNER> g_hVideoOwner{nullptr};
std::atomic<COS_MEM_OWNER> g_hAudioOwner{nullptr};

inline const char *PoolName(const stru_MEDF_POOL *pstPool) {
    return pstPool->ucMagic == MEDT_VNODE_MAGIC ? "vpool" : "Apool";
}

// Any magic other than the video one selects the audio owner, so the choice rests on the magic
// given at creation.
inline COS_MEM_OWNER PoolOwner(const stru_MEDF_POOL *pstPool) {
    return pstPool->ucMagic == MEDT_VNODE_MAGIC ? g_hVideoOwner.load() : g_hAudioOwner.load();
}

// A pool is valid only while its self-link points at itself; Medf_Pool_Destroy clears that link
// before freeing the block.
inline bool PoolValid(const stru_MEDF_POOL *pstPool) {
    return pstPool != nullptr && pstPool->pstSelf == pstPool;
}

inline uint8_t *NodePayload(stru_MEDT_NODE *pstNode, uint8_t ucMagic) {
    if (ucMagic == MEDT_VNODE_MAGIC) return static_cast<stru_MEDT_VNODE *>(pstNode)->aucData;
    return static_cast<stru_MEDT_ANODE *>(pstNode)->aucData;
}

stru_MEDF_POOL *PoolCreate(uint16_t usGrowCnt, uint8_t ucMagic, uint32_t uiNodeSize, COS_MEM_OWNER hOwner) {
    // A null owner means Medf_Init has not run or Medf_Destroy already ran, so no pool can be made
    // then.
    if (hOwner == nullptr) return nullptr;
    auto *pstPool = static_cast<stru_MEDF_POOL *>(Cos_MemAlloc(hOwner, sizeof(stru_MEDF_POOL)));
    if (pstPool == nullptr) return nullptr;
    *pstPool = stru_MEDF_POOL{};
    // A grow count of zero stays zero: such a pool never grows, so every pop on it returns null
    // and a Reserve of any nonzero count fails.
    pstPool->usGrowCnt = usGrowCnt > MEDF_POOL_GROW_MAX ? MEDF_POOL_GROW_MAX : usGrowCnt;
    pstPool->usHeadRoom = MEDT_NODE_HEADROOM;
    pstPool->ucMagic = ucMagic;
    pstPool->uiNodeSize = uiNodeSize;
    pstPool->pstSelf = pstPool;
    COS_LOG_INFO(MEDF_LOGSTR, ucMagic == MEDT_VNODE_MAGIC ? "creat vpool %p " : "creat Apool %p ",
                 static_cast<void *>(pstPool));
    return pstPool;
}

// Appends a node to the free list; the node's magic is cleared.
void FreeListAdd(stru_MEDF_POOL *pstPool, stru_MEDT_NODE *pstNode) {
    // A zero magic marks the node as free; Medf_Pool_PushNode refuses a node whose magic is
    // already zero.
    pstNode->ucMagic.store(0, std::memory_order_relaxed);
    pstNode->usSeq = 0;
    pstNode->stFrame.usLen = 0;
    pstNode->pstFirst = nullptr;
    pstNode->pstNext.store(nullptr, std::memory_order_relaxed);
    // Nodes go in at the tail and come out at the head, so the node freed longest ago is reused
    // first.
    if (pstPool->pstFreeTail == nullptr) {
        pstPool->pstFreeHead = pstNode;
    } else {
        pstPool->pstFreeTail->pstNext.store(pstNode, std::memory_order_relaxed);
    }
    pstPool->pstFreeTail = pstNode;
    pstPool->uiFreeCnt++;
}

stru_MEDT_NODE *FreeListTake(stru_MEDF_POOL *pstPool) {
    stru_MEDT_NODE *pstNode = pstPool->pstFreeHead;
    if (pstNode == nullptr) return nullptr;
    pstPool->pstFreeHead = pstNode->pstNext.load(std::memory_order_relaxed);
    if (pstPool->pstFreeHead == nullptr) pstPool->pstFreeTail = nullptr;
    pstPool->uiFreeCnt--;
    return pstNode;
}

void PoolGrow(stru_MEDF_POOL *pstPool) {
    COS_MEM_OWNER hOwner = PoolOwner(pstPool);
    // Allocation stops at the first failure, so one grow can add fewer than usGrowCnt nodes or
    // none; uiTotal counts only those added.
    for (uint32_t i = 0; i < pstPool->usGrowCnt; i++) {
        auto *pstNode = static_cast<stru_MEDT_NODE *>(Cos_MemAlloc(hOwner, pstPool->uiNodeSize));
        if (pstNode == nullptr) break;
        // The block is raw memory: construct the atomics before first use.
        new (pstNode) stru_MEDT_NODE{};
        pstNode->ucMagic.store(pstPool->ucMagic, std::memory_order_relaxed);
        // FreeListAdd leaves pucData alone, so it keeps pointing into the node's own payload while
        // the node sits free.
        pstNode->stFrame.pucData = NodePayload(pstNode, pstPool->ucMagic);
        FreeListAdd(pstPool, pstNode);
        pstPool->uiTotal++;
    }
    COS_LOG_INFO(MEDF_LOGSTR, pstPool->ucMagic == MEDT_VNODE_MAGIC ? "increase  vpool %p total size %u "
                                                                    : "increase  Apool %p total size %u ",
                 static_cast<void *>(pstPool), pstPool->uiTotal);
}

}  // namespace

uint32_t Medf_Init() {
    // The audio owner is stored before the video one, so a non-null video owner means an earlier
    // Medf_Init finished; the call then does nothing.
    if (g_hVideoOwner.load() != nullptr) return COS_OK;
    COS_MEM_OWNER hAudio = Cos_MemOwnerCreate(nullptr, "ADUIOPOOL", MEDF_AUDIO_OWNER_LIMIT);
    if (hAudio == nullptr) return COS_ERR;
    Cos_MemOwnerSetPriorSea(hAudio, sizeof(stru_MEDT_ANODE), MEDF_APOOL_MIN_POOLS);
    COS_MEM_OWNER hVideo = Cos_MemOwnerCreate(nullptr, "VIDEOPOOL", MEDF_VIDEO_OWNER_LIMIT);
    // The audio owner is deleted so a later Medf_Init starts from nothing.
    if (hVideo == nullptr) {
        Cos_MemOwnerDel(hAudio);
        return COS_ERR;
    }
    Cos_MemOwnerSetPriorSea(hVideo, sizeof(stru_MEDT_VNODE), MEDF_VPOOL_MIN_POOLS);
    g_hAudioOwner.store(hAudio);
    g_hVideoOwner.store(hVideo);
    return COS_OK;
}

void Medf_Destroy() {
    // Exchanging to null first makes a second Medf_Destroy delete nothing and makes later pool
    // creation return null.
    COS_MEM_OWNER hVideo = g_hVideoOwner.exchange(nullptr);
    COS_MEM_OWNER hAudio = g_hAudioOwner.exchange(nullptr);
    if (hVideo != nullptr) Cos_MemOwnerDel(hVideo);
    if (hAudio != nullptr) Cos_MemOwnerDel(hAudio);
}

COS_MEM_OWNER Medf_GetVideoOwner() { return g_hVideoOwner.load(); }
COS_MEM_OWNER Medf_GetAudioOwner() { return g_hAudioOwner.load(); }

stru_MEDF_POOL *Medf_VPool_Create(uint16_t usGrowCnt) {
    return PoolCreate(usGrowCnt, MEDT_VNODE_MAGIC, sizeof(stru_MEDT_VNODE), g_hVideoOwner.load());
}

stru_MEDF_POOL *Medf_APool_Create(uint16_t usGrowCnt) {
    return PoolCreate(usGrowCnt, MEDT_ANODE_MAGIC, sizeof(stru_MEDT_ANODE), g_hAudioOwner.load());
}

uint32_t Medf_VPool_SetHeadRoom(stru_MEDF_POOL *pstPool, uint16_t usHeadRoom) {
    // Headroom can only be set at or below MEDT_NODE_HEADROOM; the value reaches a node when it is
    // next taken, through ResetTaken.
    if (!PoolValid(pstPool) || usHeadRoom > MEDT_NODE_HEADROOM) return COS_ERR;
    pstPool->usHeadRoom = usHeadRoom;
    return COS_OK;
}

uint32_t Medf_APool_SetHeadRoom(stru_MEDF_POOL *pstPool, uint16_t usHeadRoom) {
    // Shares the video function, which checks validity but not the pool's magic.
    return Medf_VPool_SetHeadRoom(pstPool, usHeadRoom);
}

namespace {

// A node taken off the free list, made clean as a fresh one.
inline void ResetTaken(stru_MEDF_POOL *pstPool, stru_MEDT_NODE *pstNode) {
    pstNode->ucFrameFlag = 0;
    pstNode->usNodeLeft = 0;
    pstNode->uiFrameLen = 0;
    pstNode->ucParamIdx = 0;
    pstNode->usPacketStart = 0;
    pstNode->pstFirst = nullptr;
    pstNode->pstNext.store(nullptr, std::memory_order_relaxed);
    // The hold bytes are left alone: they are the readers'. A hold on a free
    // node is a reader's take in progress (it set its hold, then re-reads the
    // reference it came from); when this node is published at that reference
    // again, the take succeeds and its hold must still be there.
    stru_MEDT_AVFRAME &stFrame = pstNode->stFrame;
    stFrame.ucStartCode = 0;
    stFrame.ucNalFlag = 0;
    stFrame.ucParamChg.store(0, std::memory_order_relaxed);
    stFrame.ucPacketFlag = 0;
    stFrame.uiNalSize = 0;
    stFrame.usLen = 0;
    stFrame.pucData = NodePayload(pstNode, pstPool->ucMagic);
    stFrame.pstNext = nullptr;
    pstNode->usHeadRoom = pstPool->usHeadRoom;
    // Restoring the pool's magic marks the node as in use, so a later push is accepted.
    pstNode->ucMagic.store(pstPool->ucMagic, std::memory_order_relaxed);
}

}  // namespace

stru_MEDT_NODE *Medf_Pool_PopNode(stru_MEDF_POOL *pstPool) {
    if (!PoolValid(pstPool)) return nullptr;
    // The pool grows only when its free list is empty; if that grow adds nothing, the take finds
    // no node and null is returned.
    if (pstPool->pstFreeHead == nullptr) PoolGrow(pstPool);
    stru_MEDT_NODE *pstNode = FreeListTake(pstPool);
    if (pstNode == nullptr) return nullptr;
    ResetTaken(pstPool, pstNode);
    return pstNode;
}

uint32_t Medf_Pool_Reserve(stru_MEDF_POOL *pstPool, uint32_t uiCnt) {
    if (!PoolValid(pstPool)) return COS_ERR;
    // Grow as single pops would: a batch each time the free nodes run out.
    while (pstPool->uiFreeCnt < uiCnt) {
        uint32_t uiBefore = pstPool->uiFreeCnt;
        PoolGrow(pstPool);
        if (pstPool->uiFreeCnt == uiBefore) return COS_ERR;
    }
    return COS_OK;
}

stru_MEDT_NODE *Medf_Pool_TakeChain(stru_MEDF_POOL *pstPool, uint32_t uiCnt, stru_MEDT_NODE **ppstLast) {
    if (uiCnt == 0 || ppstLast == nullptr || Medf_Pool_Reserve(pstPool, uiCnt) != COS_OK) return nullptr;
    stru_MEDT_NODE *pstFirst = pstPool->pstFreeHead;
    stru_MEDT_NODE *pstNode = pstFirst;
    // The free list's own links already chain the taken nodes; ResetTaken nulls each link and
    // every node but the last gets it back. Example: uiCnt 3 over free A, B, C, D returns A, sets
    // *ppstLast to C with a null link, and leaves D as head.
    for (uint32_t i = 0;; i++) {
        stru_MEDT_NODE *pstNext = pstNode->pstNext.load(std::memory_order_relaxed);
        ResetTaken(pstPool, pstNode);
        if (i + 1 == uiCnt) {
            pstPool->pstFreeHead = pstNext;
            if (pstNext == nullptr) pstPool->pstFreeTail = nullptr;
            break;
        }
        pstNode->pstNext.store(pstNext, std::memory_order_relaxed);
        pstNode = pstNext;
    }
    pstPool->uiFreeCnt -= uiCnt;
    // The free list is oldest first, so its head is cold: start fetching the
    // node the next frame takes.
    if (pstPool->pstFreeHead != nullptr) __builtin_prefetch(pstPool->pstFreeHead, 1);
    *ppstLast = pstNode;
    return pstFirst;
}

stru_MEDT_VNODE *Medf_VPool_PopNode(stru_MEDF_POOL *pstPool) {
    if (!PoolValid(pstPool) || pstPool->ucMagic != MEDT_VNODE_MAGIC) return nullptr;
    return static_cast<stru_MEDT_VNODE *>(Medf_Pool_PopNode(pstPool));
}

stru_MEDT_ANODE *Medf_APool_PopNode(stru_MEDF_POOL *pstPool) {
    if (!PoolValid(pstPool) || pstPool->ucMagic != MEDT_ANODE_MAGIC) return nullptr;
    return static_cast<stru_MEDT_ANODE *>(Medf_Pool_PopNode(pstPool));
}

uint32_t Medf_Pool_PushNode(stru_MEDF_POOL *pstPool, stru_MEDT_NODE *pstNode) {
    if (pstNode == nullptr) return COS_ERR;
    uint8_t ucMagic = pstNode->ucMagic.load(std::memory_order_relaxed);
    if (ucMagic != MEDT_VNODE_MAGIC && ucMagic != MEDT_ANODE_MAGIC) return COS_ERR;  // already free
    // With no valid pool to return to, the node's memory is freed directly and the call still
    // reports an error.
    if (!PoolValid(pstPool)) {
        pstNode->ucMagic.store(0, std::memory_order_relaxed);
        Cos_MemFree(pstNode);
        return COS_ERR;
    }
    // A node of the other kind is refused and left untouched, still marked in use.
    if (ucMagic != pstPool->ucMagic) return COS_ERR;
    FreeListAdd(pstPool, pstNode);
    return COS_OK;
}

uint32_t Medf_VPool_PushNode(stru_MEDF_POOL *pstPool, stru_MEDT_NODE *pstNode) {
    return Medf_Pool_PushNode(pstPool, pstNode);
}

uint32_t Medf_APool_PushNode(stru_MEDF_POOL *pstPool, stru_MEDT_NODE *pstNode) {
    return Medf_Pool_PushNode(pstPool, pstNode);
}

uint32_t Medf_Pool_Clear(stru_MEDF_POOL *pstPool, uint32_t uiKeep) {
    if (!PoolValid(pstPool)) return COS_ERR;
    // A zero uiKeep frees every free node; any other value frees until uiTotal, which also counts
    // nodes in use, is down to usGrowCnt. Example: 40 total, 35 free, usGrowCnt 10 frees 30,
    // leaving 10 total with 5 free.
    while (pstPool->pstFreeHead != nullptr && (uiKeep == 0 || pstPool->uiTotal > pstPool->usGrowCnt)) {
        stru_MEDT_NODE *pstNode = FreeListTake(pstPool);
        Cos_MemFree(pstNode);
        pstPool->uiTotal--;
    }
    COS_LOG_INFO("STR_CACHE", pstPool->ucMagic == MEDT_VNODE_MAGIC ? "clear  vpool %p free node size %u "
                                                                  : "clear  Apool %p free node size %u ",
                 static_cast<void *>(pstPool), pstPool->uiTotal);
    return COS_OK;
}

uint32_t Medf_VPool_Clear(stru_MEDF_POOL *pstPool, uint32_t uiKeep) { return Medf_Pool_Clear(pstPool, uiKeep); }
// The audio clear always passes 0, so it frees every free node.
uint32_t Medf_APool_Clear(stru_MEDF_POOL *pstPool) { return Medf_Pool_Clear(pstPool, 0); }

uint32_t Medf_Pool_Destroy(stru_MEDF_POOL *pstPool) {
    if (!PoolValid(pstPool)) return COS_ERR;
    // Only nodes on the free list are freed here; nodes still handed out stay charged to the
    // owner.
    Medf_Pool_Clear(pstPool, 0);
    pstPool->pstSelf = nullptr;
    Cos_MemFree(pstPool);
    return COS_OK;
}

uint32_t Medf_VPool_Destroy(stru_MEDF_POOL *pstPool) { return Medf_Pool_Destroy(pstPool); }
uint32_t Medf_APool_Destroy(stru_MEDF_POOL *pstPool) { return Medf_Pool_Destroy(pstPool); }
