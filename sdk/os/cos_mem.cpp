// Pooled allocator with memory owners, and the plain allocator.
//
// Locks: each pool set's mutex guards its free list and pools; each owner's
// mutex guards its block list and usage (taken inside a set mutex, never the
// other way round); the memory mutex guards the root-owner list, child lists
// and the extra sets. Units are cleared when they come back, so a pooled
// allocation needs no clearing.
#include "cos_mem.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "cos_log.h"

namespace {

constexpr uint32_t kGlobalSeas = 5;
constexpr uint32_t kSeaUnit[kGlobalSeas] = {32, 64, 128, 256, 512};
constexpr uint32_t kSeaMinPools[kGlobalSeas] = {30, 60, 1, 1, 1};
constexpr uint32_t kPriorSpan = 32;        // a preferred set serves [unit - 32, unit]
constexpr uint32_t kPriorMinGrowLimit = 9;  // shared sets grow their minimum only while small
constexpr uint32_t kMaxPooled = 512;

struct MemState {
    bool init = false;
    stru_COS_MUTEX mutex;
    stru_COS_MEM_SEA seas[kGlobalSeas];
    stru_COS_LIST extraSeas;
    stru_COS_LIST rootOwners;
};
MemState g_mem;

unsigned Addr(const void *p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

// Rounds up to a multiple of 8; false when that would wrap.
bool RoundUp8(size_t len, size_t *out) {
    if (len > SIZE_MAX - 7) return false;
    *out = (len + 7) & ~size_t{7};
    return true;
}

stru_COS_MEM_HEAD *HeadOf(void *data) { return static_cast<stru_COS_MEM_HEAD *>(data) - 1; }

size_t UnitStride(const stru_COS_MEM_SEA *sea) { return sizeof(stru_COS_MEM_HEAD) + sea->uiUnitSize; }

// Caller holds the set mutex.
bool SeaAddPool(stru_COS_MEM_SEA *sea) {
    auto *pool = static_cast<stru_COS_MEM_POOL *>(calloc(1, sizeof(stru_COS_MEM_POOL)));
    auto *mem = static_cast<unsigned char *>(calloc(COS_MEM_POOL_UNITS, UnitStride(sea)));
    if (pool == nullptr || mem == nullptr) {
        free(pool);
        free(mem);
        COS_LOG_ERR(COS_LOGSTR, "MemSea :0x%x add pool fail", Addr(sea));
        return false;
    }
    pool->uiUnitNum = COS_MEM_POOL_UNITS;
    pool->pucMem = mem;
    pool->pstSea = sea;
    for (uint32_t i = 0; i < COS_MEM_POOL_UNITS; ++i) {
        auto *head = reinterpret_cast<stru_COS_MEM_HEAD *>(mem + i * UnitStride(sea));
        head->uiMagic = COS_MEM_MAGIC_FREE;
        head->uiLen = sea->uiUnitSize;
        head->pstPool = pool;
        head->pvData = head + 1;
        Cos_list_NodeInit(&head->stNode, head);
        Cos_List_NodeAddTail(&sea->stFreeList, &head->stNode);
    }
    Cos_list_NodeInit(&pool->stNode, pool);
    Cos_List_NodeAddTail(&sea->stPoolList, &pool->stNode);
    COS_LOG_INFO(COS_LOGSTR, "MemSea :0x%x add one pool ,unitsize:%u,poolnum:%u", Addr(sea), sea->uiUnitSize,
                 sea->stPoolList.uiCount);
    return true;
}

// Caller holds the set mutex; the pool has no unit in use.
void SeaRmvPool(stru_COS_MEM_SEA *sea, stru_COS_MEM_POOL *pool) {
    for (uint32_t i = 0; i < pool->uiUnitNum; ++i) {
        auto *head = reinterpret_cast<stru_COS_MEM_HEAD *>(pool->pucMem + i * UnitStride(sea));
        Cos_list_NodeRmv(&sea->stFreeList, &head->stNode);
    }
    Cos_list_NodeRmv(&sea->stPoolList, &pool->stNode);
    free(pool->pucMem);
    free(pool);
    COS_LOG_INFO(COS_LOGSTR, "MemSea :0x%x rmv one pool ,unitsize:%u,poolnum:%u", Addr(sea), sea->uiUnitSize,
                 sea->stPoolList.uiCount);
}

bool SeaInit(stru_COS_MEM_SEA *sea, uint32_t unit, uint32_t minPools) {
    memset(sea, 0, sizeof(*sea));
    sea->uiUnitSize = (unit + 7) & ~7u;
    sea->uiMinPools = minPools;
    Cos_list_NodeInit(&sea->stNode, sea);
    if (Cos_MutexCreate(&sea->stMutex) != COS_OK) return false;
    CosLockGuard lock(&sea->stMutex);
    return SeaAddPool(sea);
}

void SeaRelease(stru_COS_MEM_SEA *sea) {
    {
        CosLockGuard lock(&sea->stMutex);
        while (sea->stPoolList.uiCount > 0) {
            auto *pool = static_cast<stru_COS_MEM_POOL *>(Cos_list_NodeRmvHead(&sea->stPoolList));
            free(pool->pucMem);
            free(pool);
        }
        sea->stFreeList = stru_COS_LIST{};
    }
    Cos_MutexDelete(&sea->stMutex);
}

void OwnerCharge(stru_COS_MEM_OWNER *owner, stru_COS_MEM_HEAD *head, bool counted) {
    uint32_t used = 0;
    {
        CosLockGuard lock(&owner->stMutex);
        if (counted) used = owner->uiUsed += head->uiLen;
        Cos_List_NodeAddTail(&owner->stBlockList, &head->stNode);
    }
    if (counted && used > owner->uiLimit)
        COS_LOG_FILTER(COS_LOGSTR, EN_COS_LOG_LVL_WARNFILTER, "[%s]pstMemOwner:0x%x has used too many size: %d",
                       owner->aucName, Addr(owner), static_cast<int>(used));
}

void OwnerUncharge(stru_COS_MEM_OWNER *owner, stru_COS_MEM_HEAD *head, bool counted) {
    CosLockGuard lock(&owner->stMutex);
    if (counted) owner->uiUsed -= head->uiLen;
    Cos_list_NodeRmv(&owner->stBlockList, &head->stNode);
}

void *SeaPop(stru_COS_MEM_SEA *sea, stru_COS_MEM_OWNER *owner) {
    CosLockGuard lock(&sea->stMutex);
    if (sea->stFreeList.uiCount == 0 && !SeaAddPool(sea)) return nullptr;
    auto *head = static_cast<stru_COS_MEM_HEAD *>(Cos_list_NodeRmvHead(&sea->stFreeList));
    if (head->uiMagic != COS_MEM_MAGIC_FREE)
        COS_LOG_ERR(COS_LOGSTR, "invalid magic num %d owner:%p", static_cast<int>(head->uiMagic),
                    static_cast<void *>(head->pstOwner));
    head->uiMagic = COS_MEM_MAGIC_USED;
    head->pstOwner = owner;
    if (++head->pstPool->uiUsed > head->pstPool->uiUnitNum)
        COS_LOG_ERR(COS_LOGSTR, "pstPool :0x%x has malloc too many times", Addr(head->pstPool));
    if (owner) OwnerCharge(owner, head, true);
    return head->pvData;
}

// Returns a pooled unit; detach: remove it from its owner's list as well
// (false when the owner's deletion has already taken it out).
void SeaPush(stru_COS_MEM_HEAD *head, bool detach) {
    stru_COS_MEM_POOL *pool = head->pstPool;
    stru_COS_MEM_SEA *sea = pool->pstSea;
    CosLockGuard lock(&sea->stMutex);
    if (pool->uiUsed == 0) {
        COS_LOG_ERR(COS_LOGSTR, "pstPool :0x%x has released too many times", Addr(pool));
        return;
    }
    if (head->pstOwner && detach) OwnerUncharge(head->pstOwner, head, true);
    --pool->uiUsed;
    memset(head->pvData, 0, head->uiLen);
    head->uiMagic = COS_MEM_MAGIC_FREE;
    head->pstOwner = nullptr;
    Cos_list_NodeInit(&head->stNode, head);
    Cos_List_NodeAddTail(&sea->stFreeList, &head->stNode);
    if (pool->uiUsed == 0 && sea->stPoolList.uiCount > sea->uiMinPools) SeaRmvPool(sea, pool);
}

void ReleaseBlock(stru_COS_MEM_HEAD *head, bool detach) {
    if (head->pstPool != nullptr) {
        SeaPush(head, detach);
        return;
    }
    head->uiMagic = COS_MEM_MAGIC_FREE;
    if (head->pstOwner && detach) OwnerUncharge(head->pstOwner, head, false);
    free(head);
}

stru_COS_MEM_SEA *FindSea(uint32_t unit) {
    stru_COS_LIST_ITER it;
    for (auto *sea = static_cast<stru_COS_MEM_SEA *>(Cos_ListLoopHead(&g_mem.extraSeas, &it)); sea;
         sea = static_cast<stru_COS_MEM_SEA *>(Cos_ListLoopNext(&g_mem.extraSeas, &it)))
        if (sea->uiUnitSize >= unit && sea->uiUnitSize < unit + kPriorSpan) return sea;
    for (auto &sea : g_mem.seas)
        if (sea.uiUnitSize >= unit && sea.uiUnitSize < unit + kPriorSpan) return &sea;
    return nullptr;
}

bool OwnerLive(stru_COS_MEM_OWNER *owner) { return owner->uiMagic.load() == COS_MEM_MAGIC_USED; }

}  // namespace

uint32_t Cos_MemInit() {
    if (g_mem.init) return COS_OK;
    g_mem.extraSeas = stru_COS_LIST{};
    g_mem.rootOwners = stru_COS_LIST{};
    Cos_MutexCreate(&g_mem.mutex);
    for (uint32_t i = 0; i < kGlobalSeas; ++i) SeaInit(&g_mem.seas[i], kSeaUnit[i], kSeaMinPools[i]);
    g_mem.init = true;
    return COS_OK;
}

void Cos_MemDeInit() {
    if (!g_mem.init) return;
    while (g_mem.rootOwners.uiCount > 0) {
        auto *owner = static_cast<stru_COS_MEM_OWNER *>(g_mem.rootOwners.pstHead->pvData);
        Cos_MemOwnerDel(owner);
    }
    while (g_mem.extraSeas.uiCount > 0) {
        auto *sea = static_cast<stru_COS_MEM_SEA *>(Cos_list_NodeRmvHead(&g_mem.extraSeas));
        SeaRelease(sea);
        Cos_MemFree(sea);
    }
    for (auto &sea : g_mem.seas) SeaRelease(&sea);
    Cos_MutexDelete(&g_mem.mutex);
    g_mem.init = false;
}

COS_MEM_OWNER Cos_MemOwnerCreate(COS_MEM_OWNER hParent, const char *pucPidName, uint32_t uiLimit) {
    COS_CHECK_PTR_NULL(COS_LOGSTR, pucPidName);
    void *mem = Cos_MemAlloc(nullptr, sizeof(stru_COS_MEM_OWNER));
    if (mem == nullptr) return nullptr;
    auto *owner = new (mem) stru_COS_MEM_OWNER{};
    owner->uiLimit = uiLimit;
    owner->pstParent = hParent;
    size_t n = strnlen(pucPidName, COS_MEM_OWNER_NAME_LEN - 1);
    memcpy(owner->aucName, pucPidName, n);
    owner->aucName[n] = '\0';
    Cos_MutexCreate(&owner->stMutex);
    Cos_list_NodeInit(&owner->stNode, owner);
    owner->uiMagic.store(COS_MEM_MAGIC_USED);
    CosLockGuard lock(&g_mem.mutex);
    Cos_List_NodeAddTail(hParent ? &hParent->stChildList : &g_mem.rootOwners, &owner->stNode);
    return owner;
}

void Cos_MemOwnerDel(COS_MEM_OWNER hOwner) {
    COS_CHECK_PTR_VOID(COS_LOGSTR, hOwner);
    uint32_t expected = COS_MEM_MAGIC_USED;
    if (!hOwner->uiMagic.compare_exchange_strong(expected, COS_MEM_MAGIC_FREE)) {
        COS_LOG_WARN(COS_LOGSTR, "Err magic num");
        return;
    }
    for (;;) {
        stru_COS_MEM_HEAD *head;
        {
            CosLockGuard lock(&hOwner->stMutex);
            head = static_cast<stru_COS_MEM_HEAD *>(hOwner->stBlockList.uiCount ? Cos_list_NodeRmvHead(&hOwner->stBlockList)
                                                                                 : nullptr);
            if (head && head->pstPool) hOwner->uiUsed -= head->uiLen;
        }
        if (head == nullptr) break;
        ReleaseBlock(head, false);
    }
    for (;;) {
        stru_COS_MEM_OWNER *child;
        {
            CosLockGuard lock(&g_mem.mutex);
            child = static_cast<stru_COS_MEM_OWNER *>(hOwner->stChildList.uiCount ? Cos_list_NodeRmvHead(&hOwner->stChildList)
                                                                                   : nullptr);
            if (child) child->pstParent = nullptr;
        }
        if (child == nullptr) break;
        Cos_MemOwnerDel(child);
    }
    {
        CosLockGuard lock(&g_mem.mutex);
        if (hOwner->stNode.pstList == &g_mem.rootOwners) Cos_list_NodeRmv(&g_mem.rootOwners, &hOwner->stNode);
    }
    Cos_MutexDelete(&hOwner->stMutex);
    hOwner->~stru_COS_MEM_OWNER();
    Cos_MemFree(hOwner);
}

void Cos_MemOwnerSetPriorSea(COS_MEM_OWNER hOwner, uint32_t uiUnitSize, uint32_t uiMinPools) {
    COS_CHECK_PTR_VOID(COS_LOGSTR, hOwner);
    CosLockGuard lock(&g_mem.mutex);
    stru_COS_MEM_SEA *sea = FindSea(uiUnitSize);
    if (sea != nullptr) {
        CosLockGuard seaLock(&sea->stMutex);
        if (sea->uiMinPools <= kPriorMinGrowLimit) sea->uiMinPools += uiMinPools;
    } else {
        sea = static_cast<stru_COS_MEM_SEA *>(Cos_MemAlloc(nullptr, sizeof(stru_COS_MEM_SEA)));
        if (sea == nullptr) {
            COS_LOG_CALLERR(COS_LOGSTR, "Cos_MemAlloc", 0);
            return;
        }
        if (!SeaInit(sea, uiUnitSize, uiMinPools)) {
            Cos_MemFree(sea);
            return;
        }
        Cos_List_NodeAddTail(&g_mem.extraSeas, &sea->stNode);
    }
    hOwner->pstPriorSea.store(sea);
}

void *Cos_MemSysAlloc(COS_MEM_OWNER hOwner, uint32_t uiLen) {
    auto *head = static_cast<stru_COS_MEM_HEAD *>(calloc(1, sizeof(stru_COS_MEM_HEAD) + uiLen));
    if (head == nullptr) {
        COS_LOG_WARN(COS_LOGSTR, "malloc err ");
        return nullptr;
    }
    head->uiMagic = COS_MEM_MAGIC_USED;
    head->uiLen = uiLen;
    head->pstOwner = hOwner;
    head->pstPool = nullptr;
    head->pvData = head + 1;
    Cos_list_NodeInit(&head->stNode, head);
    if (hOwner) OwnerCharge(hOwner, head, false);
    return head->pvData;
}

void *Cos_MemAlloc(COS_MEM_OWNER hOwner, uint32_t uiLen) {
    if (uiLen == 0) return nullptr;
    if (hOwner != nullptr && !OwnerLive(hOwner)) {
        COS_LOG_WARN(COS_LOGSTR, "Err magic num");
        return nullptr;
    }
    size_t rounded;
    if (!RoundUp8(uiLen, &rounded) || rounded > UINT32_MAX - sizeof(stru_COS_MEM_HEAD)) return nullptr;
    const uint32_t len = static_cast<uint32_t>(rounded);
    if (!g_mem.init) {
        COS_LOG_FILTER(COS_LOGSTR, EN_COS_LOG_LVL_ERRFILTER, "mem not init");
        return nullptr;
    }
    if (hOwner) {
        stru_COS_MEM_SEA *prior = hOwner->pstPriorSea.load();
        if (prior && prior->uiUnitSize >= len && prior->uiUnitSize < len + kPriorSpan) return SeaPop(prior, hOwner);
    }
    if (len <= kMaxPooled) {
        for (auto &sea : g_mem.seas)
            if (sea.uiUnitSize >= len) return SeaPop(&sea, hOwner);
    }
    return Cos_MemSysAlloc(hOwner, len);
}

void Cos_MemFree(void *pvBuf) {
    COS_CHECK_PTR_VOID(COS_LOGSTR, pvBuf);
    stru_COS_MEM_HEAD *head = HeadOf(pvBuf);
    if (head->uiMagic != COS_MEM_MAGIC_USED) {
        COS_LOG_WARN(COS_LOGSTR, "invalid magic num %d", static_cast<int>(head->uiMagic));
        return;
    }
    ReleaseBlock(head, true);
}

uint32_t Cos_MemGetSeaPoolCount(uint32_t uiSeaIndex) {
    if (uiSeaIndex >= kGlobalSeas || !g_mem.init) return 0;
    CosLockGuard lock(&g_mem.seas[uiSeaIndex].stMutex);
    return g_mem.seas[uiSeaIndex].stPoolList.uiCount;
}

uint32_t Cos_MemOwnerGetUsed(COS_MEM_OWNER hOwner) {
    if (hOwner == nullptr) return 0;
    CosLockGuard lock(&hOwner->stMutex);
    return hOwner->uiUsed;
}

void *Cos_Malloc(size_t len) {
    size_t rounded;
    if (!RoundUp8(len, &rounded)) return nullptr;
    return malloc(rounded ? rounded : 8);
}

void *Cos_MallocClr(size_t len) {
    size_t rounded;
    if (!RoundUp8(len, &rounded)) return nullptr;
    return calloc(1, rounded ? rounded : 8);
}
