// Pooled allocator with memory owners, and the plain allocator.
//
// Fast path: each thread keeps, per cached set, up to kCacheMax free units
// (cleared, marked free, still counted in use by their pools). An allocation
// takes from that cache and a free gives back to it, touching no lock; the
// cache is refilled with kCacheBatch units, or gives kCacheBatch back, under
// the set's mutex. A thread's cache is handed back when the thread ends, at
// Cos_MemDeInit (for every thread still alive: no thread may allocate then),
// and before a pool count is read. Units are reused most recently freed
// first within a thread.
//
// Locks, in this order: the cache registry lock, the memory mutex (owner
// tree, extra sets, preferred-set changes), a set's mutex (free list, pools,
// pool use counts), an owner's mutex (its system-block list). Owner usage is
// kept in per-thread counters of the owner (atomics); a unit header's check
// word and owner are read and written atomically, since an owner's deletion
// walks every pool under the set mutex while other threads take and return
// units from their caches. Units are cleared when they come back, so an
// allocation needs no clearing.
#include "cos_mem.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "cos_log.h"

namespace {

constexpr uint32_t kGlobalSeas = 5;
constexpr uint32_t kSeaUnit[kGlobalSeas] = {32, 64, 128, 256, 512};
constexpr uint32_t kSeaMinPools[kGlobalSeas] = {30, 60, 1, 1, 1};
constexpr uint32_t kPriorSpan = 32;        // a preferred set serves [unit - 32, unit]
constexpr uint32_t kPriorMinGrowLimit = 9;  // shared sets grow their minimum only while small
constexpr uint32_t kMaxPooled = 512;
// Units moved between a thread's cache and its set under one lock; the cache
// holds at most two batches, so a thread keeps at most 32 free units of a set.
constexpr uint32_t kCacheBatch = 16;
constexpr uint32_t kCacheMax = 2 * kCacheBatch;

struct MemState {
    bool init = false;
    stru_COS_MUTEX mutex;
    stru_COS_MEM_SEA seas[kGlobalSeas];
    stru_COS_LIST extraSeas;
    stru_COS_LIST rootOwners;
    uint32_t nextCacheIdx = kGlobalSeas;  // under the memory mutex
};
MemState g_mem;

// ---- unit headers ----

uint32_t LoadMagic(stru_COS_MEM_HEAD *h) { return std::atomic_ref<uint32_t>(h->uiMagic).load(std::memory_order_acquire); }
void StoreMagic(stru_COS_MEM_HEAD *h, uint32_t v) {
    std::atomic_ref<uint32_t>(h->uiMagic).store(v, std::memory_order_release);
}
stru_COS_MEM_OWNER *LoadOwner(stru_COS_MEM_HEAD *h) {
    return std::atomic_ref<stru_COS_MEM_OWNER *>(h->pstOwner).load(std::memory_order_relaxed);
}
void StoreOwner(stru_COS_MEM_HEAD *h, stru_COS_MEM_OWNER *o) {
    std::atomic_ref<stru_COS_MEM_OWNER *>(h->pstOwner).store(o, std::memory_order_relaxed);
}

unsigned Addr(const void *p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

// Rounds up to a multiple of 8; false when that would wrap.
bool RoundUp8(size_t len, size_t *out) {
    if (len > SIZE_MAX - 7) return false;
    *out = (len + 7) & ~size_t{7};
    return true;
}

stru_COS_MEM_HEAD *HeadOf(void *data) { return static_cast<stru_COS_MEM_HEAD *>(data) - 1; }

size_t UnitStride(const stru_COS_MEM_SEA *sea) { return sizeof(stru_COS_MEM_HEAD) + sea->uiUnitSize; }

stru_COS_MEM_HEAD *UnitAt(const stru_COS_MEM_POOL *pool, uint32_t i) {
    return reinterpret_cast<stru_COS_MEM_HEAD *>(pool->pucMem + i * UnitStride(pool->pstSea));
}

// ---- sets (callers hold the set mutex unless said otherwise) ----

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
        stru_COS_MEM_HEAD *head = UnitAt(pool, i);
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

// The pool has no unit in use.
void SeaRmvPool(stru_COS_MEM_SEA *sea, stru_COS_MEM_POOL *pool) {
    for (uint32_t i = 0; i < pool->uiUnitNum; ++i) Cos_list_NodeRmv(&sea->stFreeList, &UnitAt(pool, i)->stNode);
    Cos_list_NodeRmv(&sea->stPoolList, &pool->stNode);
    free(pool->pucMem);
    free(pool);
    COS_LOG_INFO(COS_LOGSTR, "MemSea :0x%x rmv one pool ,unitsize:%u,poolnum:%u", Addr(sea), sea->uiUnitSize,
                 sea->stPoolList.uiCount);
}

// Takes a free unit and counts it in use by its pool; NULL when no pool can
// be added.
stru_COS_MEM_HEAD *SeaTake(stru_COS_MEM_SEA *sea) {
    if (sea->stFreeList.uiCount == 0 && !SeaAddPool(sea)) return nullptr;
    auto *head = static_cast<stru_COS_MEM_HEAD *>(Cos_list_NodeRmvHead(&sea->stFreeList));
    if (head->uiMagic != COS_MEM_MAGIC_FREE)
        COS_LOG_ERR(COS_LOGSTR, "invalid magic num %d owner:%p", static_cast<int>(head->uiMagic),
                    static_cast<void *>(head->pstOwner));
    if (++head->pstPool->uiUsed > head->pstPool->uiUnitNum)
        COS_LOG_ERR(COS_LOGSTR, "pstPool :0x%x has malloc too many times", Addr(head->pstPool));
    return head;
}

// Gives back a unit that is already cleared and marked free; releases its
// pool when that was the pool's last unit in use and the set holds more
// pools than its minimum. True when the pool was released.
bool SeaGive(stru_COS_MEM_SEA *sea, stru_COS_MEM_HEAD *head) {
    stru_COS_MEM_POOL *pool = head->pstPool;
    if (pool->uiUsed == 0) {
        COS_LOG_ERR(COS_LOGSTR, "pstPool :0x%x has released too many times", Addr(pool));
        return false;
    }
    --pool->uiUsed;
    Cos_list_NodeInit(&head->stNode, head);
    Cos_List_NodeAddTail(&sea->stFreeList, &head->stNode);
    if (pool->uiUsed != 0 || sea->stPoolList.uiCount <= sea->uiMinPools) return false;
    SeaRmvPool(sea, pool);
    return true;
}

// Clears a unit in use and marks it free (no lock needed: the caller holds
// the only reference).
void UnitClear(stru_COS_MEM_HEAD *head) {
    memset(head->pvData, 0, head->uiLen);
    StoreOwner(head, nullptr);
    StoreMagic(head, COS_MEM_MAGIC_FREE);
}

bool SeaInit(stru_COS_MEM_SEA *sea, uint32_t unit, uint32_t minPools, uint32_t cacheIdx) {
    sea->uiUnitSize = (unit + 7) & ~7u;
    sea->uiMinPools = minPools;
    sea->uiCacheIdx = cacheIdx;
    sea->stFreeList = stru_COS_LIST{};
    sea->stPoolList = stru_COS_LIST{};
    Cos_list_NodeInit(&sea->stNode, sea);
    const uint32_t uiRet = Cos_MutexCreate(&sea->stMutex);
    if (uiRet != COS_OK) {
        COS_LOG_CALLERR(COS_LOGSTR, "Cos_MutexCreate", uiRet);
        return false;
    }
    bool bAdded = false;
    {
        CosLockGuard lock(&sea->stMutex);
        bAdded = SeaAddPool(sea);
    }
    // A set that failed leaves nothing to release.
    if (!bAdded) Cos_MutexDelete(&sea->stMutex);
    return bAdded;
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

// ---- per-thread caches ----

struct SeaCache {
    uint32_t count;
    stru_COS_MEM_HEAD *units[kCacheMax];  // free units, most recently freed last
};

struct ThreadCache {
    SeaCache seas[COS_MEM_CACHE_SEAS];
    uint32_t stripe;  // this thread's usage counter in every owner
    ThreadCache *next;
    ThreadCache *prev;
};

std::mutex g_cacheLock;           // the registry of live caches
ThreadCache *g_caches = nullptr;  // under g_cacheLock
std::atomic<uint32_t> g_nextStripe{0};

thread_local ThreadCache *t_cache = nullptr;
thread_local bool t_cacheGone = false;  // the thread is ending: no cache any more

// Hands n units of one set back under its mutex.
void CacheFlush(stru_COS_MEM_HEAD *const *units, uint32_t n) {
    if (n == 0) return;
    stru_COS_MEM_SEA *sea = units[0]->pstPool->pstSea;
    CosLockGuard lock(&sea->stMutex);
    for (uint32_t i = 0; i < n; ++i) SeaGive(sea, units[i]);
}

void CacheFlushAll(ThreadCache *c) {
    for (SeaCache &sc : c->seas) {
        CacheFlush(sc.units, sc.count);
        sc.count = 0;
    }
}

// Hands the ending thread's cache back and forgets it.
struct CacheGuard {
    bool armed = false;
    ~CacheGuard() {
        ThreadCache *c = t_cache;
        t_cache = nullptr;
        t_cacheGone = true;
        if (c == nullptr) return;
        {
            std::lock_guard<std::mutex> lock(g_cacheLock);
            CacheFlushAll(c);
            if (c->prev) c->prev->next = c->next;
            else g_caches = c->next;
            if (c->next) c->next->prev = c->prev;
        }
        free(c);
    }
};
thread_local CacheGuard t_guard;

ThreadCache *NewCache() {
    if (t_cacheGone) return nullptr;
    auto *c = static_cast<ThreadCache *>(calloc(1, sizeof(ThreadCache)));
    if (c == nullptr) return nullptr;
    c->stripe = g_nextStripe.fetch_add(1, std::memory_order_relaxed) % COS_MEM_OWNER_STRIPES;
    {
        std::lock_guard<std::mutex> lock(g_cacheLock);
        c->next = g_caches;
        if (g_caches) g_caches->prev = c;
        g_caches = c;
    }
    t_guard.armed = true;  // makes the thread run the guard at its end
    t_cache = c;
    return c;
}

ThreadCache *MyCache() {
    ThreadCache *c = t_cache;
    return c != nullptr ? c : NewCache();
}

// A free unit of the set, counted in use by its pool; NULL when memory is
// exhausted.
stru_COS_MEM_HEAD *CacheTake(stru_COS_MEM_SEA *sea) {
    ThreadCache *c = sea->uiCacheIdx < COS_MEM_CACHE_SEAS ? MyCache() : nullptr;
    if (c == nullptr) {
        CosLockGuard lock(&sea->stMutex);
        return SeaTake(sea);
    }
    SeaCache &sc = c->seas[sea->uiCacheIdx];
    if (sc.count == 0) {
        CosLockGuard lock(&sea->stMutex);
        while (sc.count < kCacheBatch) {
            stru_COS_MEM_HEAD *head = SeaTake(sea);
            if (head == nullptr) break;
            sc.units[sc.count++] = head;
        }
        if (sc.count == 0) return nullptr;
        // Taken in list order; served from the end, so the oldest first.
        for (uint32_t i = 0; i < sc.count / 2; ++i) std::swap(sc.units[i], sc.units[sc.count - 1 - i]);
    }
    return sc.units[--sc.count];
}

// Keeps a cleared free unit in the thread's cache, handing the oldest batch
// back when the cache is full.
void CacheGive(stru_COS_MEM_SEA *sea, stru_COS_MEM_HEAD *head) {
    ThreadCache *c = sea->uiCacheIdx < COS_MEM_CACHE_SEAS ? MyCache() : nullptr;
    if (c == nullptr) {
        CosLockGuard lock(&sea->stMutex);
        SeaGive(sea, head);
        return;
    }
    SeaCache &sc = c->seas[sea->uiCacheIdx];
    if (sc.count == kCacheMax) {
        CacheFlush(sc.units, kCacheBatch);
        memmove(sc.units, sc.units + kCacheBatch, sizeof(sc.units[0]) * (kCacheMax - kCacheBatch));
        sc.count = kCacheMax - kCacheBatch;
    }
    sc.units[sc.count++] = head;
}

// ---- owners ----

uint32_t MyStripe() {
    ThreadCache *c = MyCache();
    return c != nullptr ? c->stripe : 0;
}

int64_t OwnerSum(const stru_COS_MEM_OWNER *owner) {
    int64_t sum = 0;
    for (const stru_COS_MEM_USAGE &u : owner->astUsed) sum += u.llUsed.load(std::memory_order_relaxed);
    return sum;
}

void OwnerCharge(stru_COS_MEM_OWNER *owner, uint32_t len) {
    const int64_t mine = owner->astUsed[MyStripe()].llUsed.fetch_add(len, std::memory_order_relaxed) + len;
    // Over the limit means some counter holds more than its share; only then
    // is the sum read, so threads do not read each other's lines on every
    // allocation.
    if (mine <= static_cast<int64_t>(owner->uiLimit / COS_MEM_OWNER_STRIPES)) return;
    const int64_t used = OwnerSum(owner);
    if (used > static_cast<int64_t>(owner->uiLimit))
        COS_LOG_FILTER(COS_LOGSTR, EN_COS_LOG_LVL_WARNFILTER, "[%s]pstMemOwner:0x%x has used too many size: %d",
                       owner->aucName, Addr(owner), static_cast<int>(used));
}

void OwnerUncharge(stru_COS_MEM_OWNER *owner, uint32_t len) {
    owner->astUsed[MyStripe()].llUsed.fetch_sub(len, std::memory_order_relaxed);
}

void *SeaPop(stru_COS_MEM_SEA *sea, stru_COS_MEM_OWNER *owner) {
    stru_COS_MEM_HEAD *head = CacheTake(sea);
    if (head == nullptr) return nullptr;
    StoreOwner(head, owner);
    StoreMagic(head, COS_MEM_MAGIC_USED);
    if (owner) OwnerCharge(owner, head->uiLen);
    return head->pvData;
}

void FreeSysBlock(stru_COS_MEM_HEAD *head) {
    StoreMagic(head, COS_MEM_MAGIC_FREE);
    free(head);
}

// Every pooled unit still charged to the owner goes back to its set: the
// owner pointer of each unit header in use says whose it is.
void OwnerReleaseUnits(stru_COS_MEM_OWNER *owner, stru_COS_MEM_SEA *sea) {
    CosLockGuard lock(&sea->stMutex);
    stru_COS_LIST_ITER it{};
    for (auto *pool = static_cast<stru_COS_MEM_POOL *>(Cos_ListLoopHead(&sea->stPoolList, &it)); pool != nullptr;
         pool = static_cast<stru_COS_MEM_POOL *>(Cos_ListLoopNext(&sea->stPoolList, &it))) {
        // Releasing the pool's last unit may free the pool (the walk allows
        // removing the current pool): stop looking at it then.
        for (uint32_t i = 0; i < pool->uiUnitNum; ++i) {
            stru_COS_MEM_HEAD *head = UnitAt(pool, i);
            if (LoadMagic(head) != COS_MEM_MAGIC_USED || LoadOwner(head) != owner) continue;
            UnitClear(head);
            if (SeaGive(sea, head)) break;
        }
    }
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
    g_mem.nextCacheIdx = kGlobalSeas;
    const uint32_t uiRet = Cos_MutexCreate(&g_mem.mutex);
    if (uiRet != COS_OK) {
        COS_LOG_CALLERR(COS_LOGSTR, "Cos_MutexCreate", uiRet);
        return COS_ERR;
    }
    for (uint32_t i = 0; i < kGlobalSeas; ++i) {
        if (SeaInit(&g_mem.seas[i], kSeaUnit[i], kSeaMinPools[i], i)) continue;
        while (i-- > 0) SeaRelease(&g_mem.seas[i]);
        Cos_MutexDelete(&g_mem.mutex);
        return COS_ERR;
    }
    g_mem.init = true;
    return COS_OK;
}

void Cos_MemDeInit() {
    if (!g_mem.init) return;
    {
        std::lock_guard<std::mutex> lock(g_cacheLock);
        for (ThreadCache *c = g_caches; c != nullptr; c = c->next) CacheFlushAll(c);
    }
    while (g_mem.rootOwners.uiCount > 0) {
        auto *owner = static_cast<stru_COS_MEM_OWNER *>(g_mem.rootOwners.pstHead->pvData);
        Cos_MemOwnerDel(owner);
    }
    while (g_mem.extraSeas.uiCount > 0) {
        auto *sea = static_cast<stru_COS_MEM_SEA *>(Cos_list_NodeRmvHead(&g_mem.extraSeas));
        SeaRelease(sea);
        delete sea;
    }
    for (auto &sea : g_mem.seas) SeaRelease(&sea);
    Cos_MutexDelete(&g_mem.mutex);
    g_mem.init = false;
}

COS_MEM_OWNER Cos_MemOwnerCreate(COS_MEM_OWNER hParent, const char *pucPidName, uint32_t uiLimit) {
    COS_CHECK_PTR_NULL(COS_LOGSTR, pucPidName);
    // Made with the system allocator: its usage counters need cache-line
    // alignment, which pool units do not give.
    auto *owner = new (std::nothrow) stru_COS_MEM_OWNER{};
    if (owner == nullptr) return nullptr;
    owner->uiLimit = uiLimit;
    owner->pstParent = hParent;
    size_t n = strnlen(pucPidName, COS_MEM_OWNER_NAME_LEN - 1);
    memcpy(owner->aucName, pucPidName, n);
    owner->aucName[n] = '\0';
    const uint32_t uiRet = Cos_MutexCreate(&owner->stMutex);
    if (uiRet != COS_OK) {
        COS_LOG_CALLERR(COS_LOGSTR, "Cos_MutexCreate", uiRet);
        delete owner;
        return nullptr;
    }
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
        }
        if (head == nullptr) break;
        FreeSysBlock(head);
    }
    for (auto &sea : g_mem.seas) OwnerReleaseUnits(hOwner, &sea);
    {
        CosLockGuard lock(&g_mem.mutex);
        stru_COS_LIST_ITER it;
        for (auto *sea = static_cast<stru_COS_MEM_SEA *>(Cos_ListLoopHead(&g_mem.extraSeas, &it)); sea;
             sea = static_cast<stru_COS_MEM_SEA *>(Cos_ListLoopNext(&g_mem.extraSeas, &it)))
            OwnerReleaseUnits(hOwner, sea);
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
    delete hOwner;
}

void Cos_MemOwnerSetPriorSea(COS_MEM_OWNER hOwner, uint32_t uiUnitSize, uint32_t uiMinPools) {
    COS_CHECK_PTR_VOID(COS_LOGSTR, hOwner);
    CosLockGuard lock(&g_mem.mutex);
    stru_COS_MEM_SEA *sea = FindSea(uiUnitSize);
    if (sea != nullptr) {
        CosLockGuard seaLock(&sea->stMutex);
        if (sea->uiMinPools <= kPriorMinGrowLimit) sea->uiMinPools += uiMinPools;
    } else {
        // Made with the system allocator, for its cache-line alignment.
        sea = new (std::nothrow) stru_COS_MEM_SEA{};
        if (sea == nullptr) {
            COS_LOG_CALLERR(COS_LOGSTR, "Cos_MemAlloc", 0);
            return;
        }
        const uint32_t cacheIdx = g_mem.nextCacheIdx < COS_MEM_CACHE_SEAS ? g_mem.nextCacheIdx++ : COS_MEM_CACHE_SEAS;
        if (!SeaInit(sea, uiUnitSize, uiMinPools, cacheIdx)) {
            delete sea;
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
    if (hOwner) {
        CosLockGuard lock(&hOwner->stMutex);
        Cos_List_NodeAddTail(&hOwner->stBlockList, &head->stNode);
    }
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
    const uint32_t magic = LoadMagic(head);
    if (magic != COS_MEM_MAGIC_USED) {
        COS_LOG_WARN(COS_LOGSTR, "invalid magic num %d", static_cast<int>(magic));
        return;
    }
    stru_COS_MEM_OWNER *owner = LoadOwner(head);
    if (head->pstPool == nullptr) {
        if (owner) {
            CosLockGuard lock(&owner->stMutex);
            Cos_list_NodeRmv(&owner->stBlockList, &head->stNode);
        }
        FreeSysBlock(head);
        return;
    }
    if (owner) OwnerUncharge(owner, head->uiLen);
    UnitClear(head);
    CacheGive(head->pstPool->pstSea, head);
}

uint32_t Cos_MemGetSeaPoolCount(uint32_t uiSeaIndex) {
    if (uiSeaIndex >= kGlobalSeas || !g_mem.init) return 0;
    stru_COS_MEM_SEA &sea = g_mem.seas[uiSeaIndex];
    if (ThreadCache *c = t_cache) {
        SeaCache &sc = c->seas[sea.uiCacheIdx];
        CacheFlush(sc.units, sc.count);
        sc.count = 0;
    }
    CosLockGuard lock(&sea.stMutex);
    return sea.stPoolList.uiCount;
}

uint32_t Cos_MemOwnerGetUsed(COS_MEM_OWNER hOwner) {
    if (hOwner == nullptr) return 0;
    return static_cast<uint32_t>(OwnerSum(hOwner));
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
