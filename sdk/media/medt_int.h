// Internal pieces shared by the video and audio stream caches: the node list
// of a write channel (main list, references, side lists) and the lock-free
// hand-off between its one writer and its readers, and the time-stamp state.
//
// Hand-off rules. Only the writer links and unlinks nodes, always under the
// channel's writer mutex. It fills a node completely before publishing it
// (release stores: previous tail's next, then tail). A reader takes a node it
// does not hold yet only through Medt_HoldRef: it sets its hold byte and
// re-reads the reference (both sequentially consistent), retrying when it
// changed. The writer, after making nodes unreachable (unlinked from the
// head, references cleared), re-reads their holds; from the first node where
// a hold appeared it parks them all on a side list, through the end of that
// stretch's last frame, because a reader holding a frame's first node reads
// the rest of the frame under that one hold. It never returns a held node,
// or a node after a held one in the same frame, to the pool. Pool memory is
// given back to the owner only when no reader of the channel can be inside a
// call.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>

#include "cos_list.h"
#include "cos_mem.h"
#include "medf_pool.h"
#include "medt_types.h"

// A side list: whole frames moved off the main list's head while a reader
// still held them, or single nodes that were held when released. The chain
// is linked through the nodes' next pointers and ends with NULL. Records are
// kept for reuse; new ones go to the front and the front-most free one is
// reused, so records in use gather at the front and a walk that has seen
// every record in use (counted in uiTwoUsed) can stop there.
struct stru_MEDT_TWOCACHE {
    uint8_t ucUsed;
    uint16_t usPassCnt;
    stru_MEDT_NODE *pstChain;
    stru_COS_LIST_NODE stNode;
};

// Padding that keeps fields on different cache lines.
constexpr size_t MEDT_LINE_PAD = 64;

// The writer changes the head and count for every node it releases, while
// every reader step loads the tail: they sit on separate cache lines, and
// the list is padded off the writer's other per-frame fields around it.
struct stru_MEDT_NODELIST {
    char acPadBefore[MEDT_LINE_PAD];
    stru_MEDF_POOL *pstPool;
    uint32_t uiNodeCnt;                        // writer only
    std::atomic<stru_MEDT_NODE *> pstHead{nullptr};
    stru_COS_LIST stTwoList;                   // stru_MEDT_TWOCACHE, writer only
    uint32_t uiTwoUsed = 0;                    // records of stTwoList in use, writer only
    char acPadMid[MEDT_LINE_PAD];
    std::atomic<stru_MEDT_NODE *> pstTail{nullptr};
    std::atomic<stru_MEDT_NODE *> pstStart{nullptr};  // where pre-record readers begin
    std::atomic<stru_MEDT_NODE *> pstMark{nullptr};   // video: newest I-frame; audio: periodic mark
    char acPadAfter[MEDT_LINE_PAD];
};

// How a cache runs its side-list pass.
using PFUN_MEDT_FORCE_RESET = void (*)(stru_MEDT_NODE *pstNode);
struct stru_MEDT_TWOCFG {
    uint32_t uiForceAbove;      // a list waiting more passes than this has its holds forced off
    uint32_t uiMaxReturns;      // nodes returned per list per pass, 0 = no limit
    PFUN_MEDT_FORCE_RESET pfunForce;
    bool bVideo;                // selects the log texts
};

// Reader side.
stru_MEDT_NODE *Medt_HoldRef(std::atomic<stru_MEDT_NODE *> &ref, uint32_t uiReadIdx);
inline void Medt_Let(stru_MEDT_NODE *pstNode, uint32_t uiReadIdx) { Medf_Node_ClearUsedFlag(pstNode, uiReadIdx); }
// Stands a position on a node taken through a list reference (head, tail,
// newest I-frame, start), then checks its hold is still there. The forced
// release of a side list clears the holds of readers not standing on the
// node; between a reader's hold and its position store it would not see the
// reader there. False: the hold was forced off, the position is empty again
// and the caller lets go and resynchronises as after any lost position.
// Nodes taken through a held node's next pointer need no check: the forced
// release only touches the first node of a side list, which that held node
// precedes.
bool Medt_HoldStands(std::atomic<stru_MEDT_NODE *> &cur, stru_MEDT_NODE *pstNode, uint32_t uiReadIdx);
// Sequence distance modulo 65536.
inline uint16_t Medt_SeqDist(uint16_t usFrom, uint16_t usTo) { return static_cast<uint16_t>(usTo - usFrom); }

// A reader's position: the node it stands on and the tail it waits at.
enum EN_MEDT_STEP : uint32_t {
    EN_MEDT_STEP_MOVED = 0,     // now standing on the successor
    EN_MEDT_STEP_WAIT = 1,      // the node was the tail: now waiting at it
    EN_MEDT_STEP_CUT = 2,       // the node was cut off into a side list; nothing changed
};
EN_MEDT_STEP Medt_Pos_Step(std::atomic<stru_MEDT_NODE *> &cur, std::atomic<stru_MEDT_NODE *> &last,
                           stru_MEDT_NODELIST *pstList, uint32_t uiReadIdx);
void Medt_Pos_LetAll(std::atomic<stru_MEDT_NODE *> &cur, std::atomic<stru_MEDT_NODE *> &last, uint32_t uiReadIdx);
// Lets go of a node taken for a look unless the position stands or waits on it.
void Medt_Pos_LetLook(std::atomic<stru_MEDT_NODE *> &cur, std::atomic<stru_MEDT_NODE *> &last,
                      stru_MEDT_NODE *pstNode, uint32_t uiReadIdx);
// Stamp and day base of the tail, looked at under a hold. False without a tail.
bool Medt_Pos_PeekTail(stru_MEDT_NODELIST *pstList, std::atomic<stru_MEDT_NODE *> &cur,
                       std::atomic<stru_MEDT_NODE *> &last, uint32_t uiReadIdx, uint32_t *puiStamp, uint32_t *puiDay);
// Walks the frame whose first node is held: its node count and last node.
// False when the frame's chain ends early.
bool Medt_FrameWalk(stru_MEDT_NODE *pstFirst, uint32_t *puiCnt, stru_MEDT_NODE **ppstLast);
// Clears the holds on a node of every reader index except those whose
// position (looked up through pfunOwn) stands or waits on it; 1 + index of
// each kept hold is reported through pfunKept.
using PFUN_MEDT_OWNS = bool (*)(uint32_t uiReadIdx, stru_MEDT_NODE *pstNode);
void Medt_ResetHolds(stru_MEDT_NODE *pstNode, PFUN_MEDT_OWNS pfunOwns);

// Writer side (caller holds the channel's writer mutex).
void Medt_List_Init(stru_MEDT_NODELIST *pstList, stru_MEDF_POOL *pstPool);
// Links a filled chain (first..last, last's next NULL) behind the tail.
void Medt_List_Append(stru_MEDT_NODELIST *pstList, stru_MEDT_NODE *pstFirst, stru_MEDT_NODE *pstLast,
                      uint32_t uiCnt);
// Unlinks head..pstLast (uiCnt nodes, each seen unheld) with one store of
// the head and releases them together: a run of heads costs one ordering
// store instead of one per node. The nodes' holds are looked at again after
// the unlink: unheld ones before the first held node go back to the pool;
// from the first held node on they stay together on a side list, through the
// end of the last frame among them (a reader holding a frame's first node
// reads the rest under that one hold).
void Medt_List_ReleaseRun(stru_MEDT_NODELIST *pstList, stru_MEDT_NODE *pstLast, uint32_t uiCnt);
// Heads a writer has decided to release, released together when it stops.
struct stru_MEDT_HEADRUN {
    stru_MEDT_NODELIST *pstList;
    stru_MEDT_NODE *pstNext;                   // the head as it will be
    stru_MEDT_NODE *pstLast = nullptr;
    uint32_t uiCnt = 0;
    explicit stru_MEDT_HEADRUN(stru_MEDT_NODELIST *pstL)
        : pstList(pstL), pstNext(pstL->pstHead.load(std::memory_order_relaxed)) {}
    ~stru_MEDT_HEADRUN() {
        Flush();
        // The next pass starts by looking at the head's holds: a cold line.
        if (pstNext != nullptr) __builtin_prefetch(pstNext);
    }
    uint32_t NodeCnt() const { return pstList->uiNodeCnt > uiCnt ? pstList->uiNodeCnt - uiCnt : 0; }
    void Add() {
        pstLast = pstNext;
        uiCnt++;
        pstNext = pstNext->pstNext.load(std::memory_order_relaxed);
    }
    void Flush() {
        if (uiCnt != 0) Medt_List_ReleaseRun(pstList, pstLast, uiCnt);
        uiCnt = 0;
        pstNext = pstList->pstHead.load(std::memory_order_relaxed);
    }
};
// Moves head..pstLast to a side list. 0, or 1 when no record could be had.
uint32_t Medt_List_MoveToSide(stru_MEDT_NODELIST *pstList, stru_MEDT_NODE *pstLast, uint32_t uiCnt);
// Every main-list node released (unheld ones to the pool, held ones parked).
void Medt_List_ReleaseAll(stru_MEDT_NODELIST *pstList);
// One pass over the side lists; returns the number of lists in use.
uint32_t Medt_List_TwoCachePass(stru_MEDT_NODELIST *pstList, const stru_MEDT_TWOCFG &stCfg);
// Side lists returned to the pool without looking at holds, records freed.
// Only when no reader of the channel exists.
void Medt_List_FreeSide(stru_MEDT_NODELIST *pstList);
uint32_t Medt_List_SideCount(stru_MEDT_NODELIST *pstList);

// Time-stamp state of a write channel.
struct stru_MEDT_TSTATE {
    uint32_t uiWait;            // re-base wait flag (encode-task sources)
    uint32_t uiCurStamp;        // ms since local midnight
    uint32_t uiDayBase;         // epoch seconds of that midnight
    uint32_t uiLastStamp;       // producer's last stamp
    uint32_t uiFrameCnt;        // frames since the last re-base
    int32_t iCorrect;           // ms still to drift towards the wall clock
};
// Steps the stamp by the producer's gap with the drift correction; returns
// the gap (uiBackGap when the stamp went backwards).
uint32_t Medt_Ts_Step(stru_MEDT_TSTATE *pstTs, uint32_t uiStamp, uint32_t uiBackGap);
// First stamp of a writer: the stamp starts from the local wall clock.
void Medt_Ts_Start(stru_MEDT_TSTATE *pstTs, uint32_t uiStamp);
// Periodic re-base: a new local day restarts the stamp from the wall clock;
// otherwise the drift correction towards the wall clock is renewed.
void Medt_Ts_Rebase(stru_MEDT_TSTATE *pstTs, uint32_t uiStamp);
// Correction towards the wall clock for a re-base at seconds-of-day uiSecs.
int32_t Medt_Ts_Correction(const stru_MEDT_TSTATE *pstTs, uint32_t uiSecs);

// Creates the mutexes of a module's init in order. When one cannot be made,
// those made before it are deleted again, the failed call is logged under
// pcMod and false returned: the init then fails and leaves nothing behind.
bool Medt_CreateMutexes(const char *pcMod, std::initializer_list<stru_COS_MUTEX *> lstMutex);

// Reader records of a cache, taken with the cache's reader lock held: an
// unused record is reused with its reader index; otherwise a new one gets the
// next index (below uiMax) and is published in the index table. Records are
// never freed before the cache's teardown, so lock-free lookups by index stay
// valid. pfunInitNew prepares a new record's own fields.
template <class Handle, class Table, class InitNew>
Handle *Medt_TakeReaderRecord(stru_COS_LIST *pstList, uint32_t *puiNextIdx, uint32_t uiMax, Table &apstHandles,
                              InitNew pfunInitNew) {
    stru_COS_LIST_ITER stIter{};
    for (auto *pstHandle = static_cast<Handle *>(Cos_ListLoopHead(pstList, &stIter)); pstHandle != nullptr;
         pstHandle = static_cast<Handle *>(Cos_ListLoopNext(pstList, &stIter))) {
        if (pstHandle->ucUsed.load() == 0) return pstHandle;
    }
    if (*puiNextIdx >= uiMax) return nullptr;
    void *pvMem = COS_MALLOCCLR(sizeof(Handle));
    if (pvMem == nullptr) return nullptr;
    auto *pstHandle = new (pvMem) Handle{};
    pstHandle->uiReadIdx = (*puiNextIdx)++;
    pstHandle->pstSelf = pstHandle;
    pfunInitNew(pstHandle);
    Cos_list_NodeInit(&pstHandle->stNode, pstHandle);
    Cos_List_NodeAddTail(pstList, &pstHandle->stNode);
    apstHandles[pstHandle->uiReadIdx].store(pstHandle);
    return pstHandle;
}
