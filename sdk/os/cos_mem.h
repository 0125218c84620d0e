// Memory: the plain allocator (COS_MALLOC, COS_MALLOCCLR, freed with free())
// and the pooled allocator with memory owners (Cos_MemAlloc / Cos_MemFree).
//
// Pooled blocks up to 512 bytes come from pool sets of 40-unit pools (32, 64,
// 128, 256, 512 bytes, or an owner's preferred set); larger blocks come from
// the system behind the same header. Each thread keeps a small cache of free
// units per set, refilled and flushed in batches under the set's mutex; an
// owner's usage is a set of atomic counters, its system blocks a list under
// a mutex of its own, and its pooled blocks are found through the owner
// pointer of their headers. The memory mutex guards the owner tree and the
// list of extra sets.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "cos_list.h"
#include "cos_thread.h"

constexpr uint32_t COS_MEM_MAGIC_USED = 0xADA5A55D;
constexpr uint32_t COS_MEM_MAGIC_FREE = 0xDAAD5ADA;
constexpr uint32_t COS_MEM_POOL_UNITS = 40;
constexpr uint32_t COS_MEM_OWNER_NAME_LEN = 32;

struct stru_COS_MEM_POOL;
struct stru_COS_MEM_OWNER;

struct stru_COS_MEM_HEAD {
    uint32_t uiMagic;
    uint32_t uiLen;
    stru_COS_MEM_OWNER *pstOwner;
    stru_COS_MEM_POOL *pstPool;
    void *pvData;
    stru_COS_LIST_NODE stNode;
};

struct stru_COS_MEM_SEA;

struct stru_COS_MEM_POOL {
    uint32_t uiUsed;
    uint32_t uiUnitNum;
    unsigned char *pucMem;
    stru_COS_MEM_SEA *pstSea;
    stru_COS_LIST_NODE stNode;
};

// Aligned to a cache line so that the locks of neighbouring sets do not
// share one.
struct alignas(64) stru_COS_MEM_SEA {
    uint32_t uiUnitSize;
    uint32_t uiMinPools;
    uint32_t uiCacheIdx;        // slot in the per-thread caches; COS_MEM_CACHE_SEAS or above: none
    stru_COS_MUTEX stMutex;
    stru_COS_LIST stFreeList;
    stru_COS_LIST stPoolList;
    stru_COS_LIST_NODE stNode;  // in the extra-set list
};

// Sets with a per-thread cache of free units: the five global sets and the
// first extra ones (the frame pools' node sizes).
constexpr uint32_t COS_MEM_CACHE_SEAS = 8;
// An owner's pooled usage is kept in this many counters, one cache line
// each; a thread adds to and takes from its own, so threads sharing an
// owner do not contend on one line. The usage is their sum.
constexpr uint32_t COS_MEM_OWNER_STRIPES = 8;

struct alignas(64) stru_COS_MEM_USAGE {
    std::atomic<int64_t> llUsed;
};

struct stru_COS_MEM_OWNER {
    std::atomic<uint32_t> uiMagic;
    uint32_t uiLimit;
    stru_COS_MEM_OWNER *pstParent;
    std::atomic<stru_COS_MEM_SEA *> pstPriorSea;
    char aucName[COS_MEM_OWNER_NAME_LEN];
    stru_COS_LIST stBlockList;    // system blocks only, guarded by stMutex
    stru_COS_LIST stChildList;    // guarded by the memory mutex
    stru_COS_LIST_NODE stNode;
    stru_COS_MUTEX stMutex;
    stru_COS_MEM_USAGE astUsed[COS_MEM_OWNER_STRIPES];  // pooled bytes
};
using COS_MEM_OWNER = stru_COS_MEM_OWNER *;

uint32_t Cos_MemInit();
void Cos_MemDeInit();
COS_MEM_OWNER Cos_MemOwnerCreate(COS_MEM_OWNER hParent, const char *pucPidName, uint32_t uiLimit);
void Cos_MemOwnerDel(COS_MEM_OWNER hOwner);
void Cos_MemOwnerSetPriorSea(COS_MEM_OWNER hOwner, uint32_t uiUnitSize, uint32_t uiMinPools);
void *Cos_MemAlloc(COS_MEM_OWNER hOwner, uint32_t uiLen);
void Cos_MemFree(void *pvBuf);
void *Cos_MemSysAlloc(COS_MEM_OWNER hOwner, uint32_t uiLen);

// Introspection for tests and benchmarks: pools a global set holds now (set
// index 0..4; the caller's cached units of that set are handed back first,
// so a single thread sees exact counts), and an owner's usage.
uint32_t Cos_MemGetSeaPoolCount(uint32_t uiSeaIndex);
uint32_t Cos_MemOwnerGetUsed(COS_MEM_OWNER hOwner);

// Plain allocator: the length rounded up to a multiple of 8; NULL when the
// rounding would wrap. Released with free().
void *Cos_Malloc(size_t len);
void *Cos_MallocClr(size_t len);
#define COS_MALLOC(len) Cos_Malloc(len)
#define COS_MALLOCCLR(len) Cos_MallocClr(len)
#define COS_FREE(p) free(p)
