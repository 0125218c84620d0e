// The pieces both stream caches share: the reader side of the node hand-off
// (holds, positions), the writer side of a node list (append, release from
// the head, side lists) and the time-stamp state, plus the local day base.
// The hand-off rules are in medt_int.h. Writer functions run under the
// calling channel's writer mutex; reader functions take no lock. Nothing
// here includes a cache's own header: every cache file builds on this one.
#include <new>

#include "cos_log.h"
#include "cos_mem.h"
#include "cos_thread.h"
#include "medt.h"
#include "medt_int.h"

namespace {
constexpr uint32_t kSecsPerDay = 86400;

inline uint32_t SecsOfDay(const stru_COS_SYSTIME &st) {
    return st.usHour * 3600u + st.usMinute * 60u + st.usSecond;
}
}  // namespace

void Medt_GetLocalDayBase(uint32_t *puiDayBase, uint32_t *puiSeconds) {
    int64_t llNow = Cos_Time();
    stru_COS_SYSTIME stNow{};
    if (Cos_TimetoSysTime(&llNow, &stNow) != COS_OK) return;
    uint32_t uiSecs = SecsOfDay(stNow);
    // now - seconds-of-day misses local midnight by the DST shift on the days
    // the offset changes; look at the local time of the guess and correct it.
    int64_t llBase = llNow - uiSecs;
    for (int i = 0; i < 2; i++) {
        stru_COS_SYSTIME stGuess{};
        if (Cos_TimetoSysTime(&llBase, &stGuess) != COS_OK) break;
        uint32_t uiGuessSecs = SecsOfDay(stGuess);
        if (uiGuessSecs == 0) break;
        if (stGuess.usDay == stNow.usDay) {
            llBase -= uiGuessSecs;
        } else {
            llBase += kSecsPerDay - uiGuessSecs;
        }
    }
    if (puiDayBase != nullptr) *puiDayBase = static_cast<uint32_t>(llBase);
    if (puiSeconds != nullptr) *puiSeconds = uiSecs;
}

// ------------------------------------------------------------ reader side
stru_MEDT_NODE *Medt_HoldRef(std::atomic<stru_MEDT_NODE *> &ref, uint32_t uiReadIdx) {
    for (;;) {
        stru_MEDT_NODE *pstNode = ref.load(std::memory_order_seq_cst);
        if (pstNode == nullptr) return nullptr;
        Medf_Node_SetUsedFlag(pstNode, uiReadIdx);
        if (ref.load(std::memory_order_seq_cst) == pstNode) return pstNode;
        Medf_Node_ClearUsedFlag(pstNode, uiReadIdx);
    }
}

bool Medt_HoldStands(std::atomic<stru_MEDT_NODE *> &cur, stru_MEDT_NODE *pstNode, uint32_t uiReadIdx) {
    cur.store(pstNode, std::memory_order_seq_cst);
    if (pstNode->aucUsed[uiReadIdx].load(std::memory_order_seq_cst) != 0) return true;
    cur.store(nullptr, std::memory_order_seq_cst);
    return false;
}

EN_MEDT_STEP Medt_Pos_Step(std::atomic<stru_MEDT_NODE *> &cur, std::atomic<stru_MEDT_NODE *> &last,
                           stru_MEDT_NODELIST *pstList, uint32_t uiReadIdx) {
    stru_MEDT_NODE *pstCur = cur.load();
    // The tail first: a node that is not the tail any more has its next set.
    // The tail itself is waited at even when its next is set: the writer
    // links a frame before it publishes the new tail, and a reader that went
    // on would stand past the tail, take the end of that frame for a cut
    // and jump back to the last key frame, sending it again.
    stru_MEDT_NODE *pstTail = pstList->pstTail.load();
    if (pstTail == pstCur) {
        last.store(pstCur);
        cur.store(nullptr);
        return EN_MEDT_STEP_WAIT;
    }
    stru_MEDT_NODE *pstNext = Medt_HoldRef(pstCur->pstNext, uiReadIdx);
    if (pstNext == nullptr) return EN_MEDT_STEP_CUT;
    cur.store(pstNext, std::memory_order_release);
    Medt_Let(pstCur, uiReadIdx);
    return EN_MEDT_STEP_MOVED;
}

void Medt_Pos_LetAll(std::atomic<stru_MEDT_NODE *> &cur, std::atomic<stru_MEDT_NODE *> &last, uint32_t uiReadIdx) {
    stru_MEDT_NODE *pstCur = cur.exchange(nullptr);
    stru_MEDT_NODE *pstLast = last.exchange(nullptr);
    if (pstCur != nullptr) Medt_Let(pstCur, uiReadIdx);
    if (pstLast != nullptr && pstLast != pstCur) Medt_Let(pstLast, uiReadIdx);
}

void Medt_Pos_LetLook(std::atomic<stru_MEDT_NODE *> &cur, std::atomic<stru_MEDT_NODE *> &last,
                      stru_MEDT_NODE *pstNode, uint32_t uiReadIdx) {
    if (pstNode != nullptr && pstNode != cur.load() && pstNode != last.load()) Medt_Let(pstNode, uiReadIdx);
}

bool Medt_Pos_PeekTail(stru_MEDT_NODELIST *pstList, std::atomic<stru_MEDT_NODE *> &cur,
                       std::atomic<stru_MEDT_NODE *> &last, uint32_t uiReadIdx, uint32_t *puiStamp, uint32_t *puiDay) {
    stru_MEDT_NODE *pstTail = Medt_HoldRef(pstList->pstTail, uiReadIdx);
    if (pstTail == nullptr) return false;
    *puiStamp = pstTail->uiTimeStamp;
    *puiDay = pstTail->uiDayBase;
    Medt_Pos_LetLook(cur, last, pstTail, uiReadIdx);
    return true;
}

bool Medt_FrameWalk(stru_MEDT_NODE *pstFirst, uint32_t *puiCnt, stru_MEDT_NODE **ppstLast) {
    stru_MEDT_NODE *pstLast = pstFirst;
    uint32_t uiCnt = 1;
    while (uiCnt < pstFirst->usNodeLeft) {
        stru_MEDT_NODE *pstNext = pstLast->pstNext.load();
        if (pstNext == nullptr) return false;
        pstLast = pstNext;
        uiCnt++;
    }
    *puiCnt = uiCnt;
    *ppstLast = pstLast;
    return true;
}

void Medt_ResetHolds(stru_MEDT_NODE *pstNode, PFUN_MEDT_OWNS pfunOwns) {
    if (pstNode == nullptr) return;
    for (uint32_t i = 0; i < MEDT_MAX_READERS; i++) {
        if (pstNode->aucUsed[i].load() == 0) continue;
        if (pfunOwns(i, pstNode)) continue;
        // A reader may have set its hold and be about to stand on the node:
        // clear, then look at its position again (both sequentially
        // consistent, against the reader's position store and re-check of its
        // hold in Medt_HoldStands). Standing there by now: the hold stays.
        pstNode->aucUsed[i].store(0, std::memory_order_seq_cst);
        if (pfunOwns(i, pstNode)) pstNode->aucUsed[i].store(1, std::memory_order_seq_cst);
    }
}

// ------------------------------------------------------------ writer side
void Medt_List_Init(stru_MEDT_NODELIST *pstList, stru_MEDF_POOL *pstPool) {
    pstList->pstPool = pstPool;
    pstList->uiNodeCnt = 0;
    pstList->pstHead.store(nullptr);
    pstList->pstTail.store(nullptr);
    pstList->pstStart.store(nullptr);
    pstList->pstMark.store(nullptr);
    pstList->stTwoList = stru_COS_LIST{};
    pstList->uiTwoUsed = 0;
}

void Medt_List_Append(stru_MEDT_NODELIST *pstList, stru_MEDT_NODE *pstFirst, stru_MEDT_NODE *pstLast,
                      uint32_t uiCnt) {
    // Publication needs release order only: the nodes were filled before.
    stru_MEDT_NODE *pstTail = pstList->pstTail.load(std::memory_order_relaxed);
    if (pstTail == nullptr) {
        pstList->pstHead.store(pstFirst, std::memory_order_release);
    } else {
        pstTail->pstNext.store(pstFirst, std::memory_order_release);
    }
    pstList->pstTail.store(pstLast, std::memory_order_release);
    pstList->uiNodeCnt += uiCnt;
}

namespace {

stru_MEDT_TWOCACHE *TakeTwoCache(stru_MEDT_NODELIST *pstList) {
    // Every record in use: no walk, a new one.
    if (pstList->uiTwoUsed < pstList->stTwoList.uiCount) {
        stru_COS_LIST_ITER stIter{};
        for (auto *pstTwo = static_cast<stru_MEDT_TWOCACHE *>(Cos_ListLoopHead(&pstList->stTwoList, &stIter));
             pstTwo != nullptr;
             pstTwo = static_cast<stru_MEDT_TWOCACHE *>(Cos_ListLoopNext(&pstList->stTwoList, &stIter))) {
            if (pstTwo->ucUsed == 0) return pstTwo;
        }
    }
    auto *pstTwo = static_cast<stru_MEDT_TWOCACHE *>(COS_MALLOCCLR(sizeof(stru_MEDT_TWOCACHE)));
    if (pstTwo == nullptr) return nullptr;
    Cos_list_NodeInit(&pstTwo->stNode, pstTwo);
    Cos_List_NodeAddHead(&pstList->stTwoList, &pstTwo->stNode);
    return pstTwo;
}

void ParkChain(stru_MEDT_NODELIST *pstList, stru_MEDT_NODE *pstChain) {
    stru_MEDT_TWOCACHE *pstTwo = TakeTwoCache(pstList);
    if (pstTwo == nullptr) {
        COS_LOG_ERR(MEDT_LOGSTR, "no side list for held node %p", static_cast<void *>(pstChain));
        return;
    }
    pstTwo->ucUsed = 1;
    pstList->uiTwoUsed++;
    pstTwo->usPassCnt = 0;
    pstTwo->pstChain = pstChain;
}

// Only the writer stores references, so a load and a store will do.
void ClearRefs(stru_MEDT_NODELIST *pstList, stru_MEDT_NODE *pstNode) {
    if (pstList->pstStart.load(std::memory_order_relaxed) == pstNode) pstList->pstStart.store(nullptr);
    if (pstList->pstMark.load(std::memory_order_relaxed) == pstNode) pstList->pstMark.store(nullptr);
}

// Nodes first..last, last included (last's next is not followed).
template <class Fn>
void ForRange(stru_MEDT_NODE *pstFirst, stru_MEDT_NODE *pstLast, Fn fn) {
    for (stru_MEDT_NODE *pstNode = pstFirst;;) {
        stru_MEDT_NODE *pstFollow = pstNode == pstLast ? nullptr : pstNode->pstNext.load(std::memory_order_relaxed);
        fn(pstNode);
        if (pstFollow == nullptr) return;
        pstNode = pstFollow;
    }
}

// A reader took its hold on pstHeld before the writer unlinked it. From a
// frame's first node a reader reads the rest of the frame under that one
// hold, and a walker goes on node by node: so pstHeld and every node after it
// stay together, parked as one side list, through the end of the last frame
// among them. When the unlinked nodes stop inside a frame, that frame's
// remaining nodes (now at the head of the main list) are taken along.
void KeepHeld(stru_MEDT_NODELIST *pstList, stru_MEDT_NODE *pstHeld, stru_MEDT_NODE *pstLast) {
    stru_MEDT_NODE *pstHead = pstList->pstHead.load(std::memory_order_relaxed);
    if (pstLast->usNodeLeft >= 2 && pstHead != nullptr && pstLast->pstNext.load(std::memory_order_relaxed) == pstHead) {
        stru_MEDT_NODE *pstEnd = pstHead;
        uint32_t uiCnt = 1;
        for (stru_MEDT_NODE *pstNext; pstEnd->usNodeLeft >= 2 &&
                                      (pstNext = pstEnd->pstNext.load(std::memory_order_relaxed)) != nullptr;
             uiCnt++) {
            pstEnd = pstNext;
        }
        stru_MEDT_NODE *pstAfter = pstEnd->pstNext.load(std::memory_order_relaxed);
        pstList->pstHead.store(pstAfter, std::memory_order_seq_cst);
        if (pstAfter == nullptr) pstList->pstTail.store(nullptr, std::memory_order_seq_cst);
        pstList->uiNodeCnt = pstList->uiNodeCnt > uiCnt ? pstList->uiNodeCnt - uiCnt : 0;
        ForRange(pstHead, pstEnd, [&](stru_MEDT_NODE *pstNode) { ClearRefs(pstList, pstNode); });
        pstLast = pstEnd;
    }
    pstLast->pstNext.store(nullptr, std::memory_order_seq_cst);
    ParkChain(pstList, pstHeld);
}

}  // namespace

namespace {

// Nodes first..last were just unlinked from the head of the main list (one
// sequentially consistent store of the head; last's next is the new head, or
// NULL). References to them are cleared, then their holds looked at again: the
// unheld ones before the first held node go back to the pool; from the first
// held node on they stay together on a side list, through the end of the frame
// the last of them belongs to. A hold that appeared after the writer's own
// look (a reader took the head just before the unlink) thereby keeps all that
// reader may read under it, not that one node alone.
void ReleaseUnlinked(stru_MEDT_NODELIST *pstList, stru_MEDT_NODE *pstFirst, stru_MEDT_NODE *pstLast) {
    for (stru_MEDT_NODE *pstNode = pstFirst;;) {
        // The references first: a reader that takes a node through one
        // re-reads it after setting its hold, so the holds seen next are all
        // the holds the node can get.
        ClearRefs(pstList, pstNode);
        if (Medf_Node_GetUsedFlag(pstNode) != 0) {
            ForRange(pstNode, pstLast, [&](stru_MEDT_NODE *pstKept) { ClearRefs(pstList, pstKept); });
            KeepHeld(pstList, pstNode, pstLast);
            return;
        }
        stru_MEDT_NODE *pstFollow = pstNode == pstLast ? nullptr : pstNode->pstNext.load(std::memory_order_relaxed);
        Medf_Pool_PushNode(pstList->pstPool, pstNode);
        if (pstFollow == nullptr) return;
        pstNode = pstFollow;
    }
}

}  // namespace

void Medt_List_ReleaseRun(stru_MEDT_NODELIST *pstList, stru_MEDT_NODE *pstLast, uint32_t uiCnt) {
    stru_MEDT_NODE *pstFirst = pstList->pstHead.load(std::memory_order_relaxed);
    stru_MEDT_NODE *pstNext = pstLast->pstNext.load(std::memory_order_relaxed);
    pstList->pstHead.store(pstNext, std::memory_order_seq_cst);
    if (pstNext == nullptr) pstList->pstTail.store(nullptr, std::memory_order_seq_cst);
    pstList->uiNodeCnt = pstList->uiNodeCnt > uiCnt ? pstList->uiNodeCnt - uiCnt : 0;
    ReleaseUnlinked(pstList, pstFirst, pstLast);
}

uint32_t Medt_List_MoveToSide(stru_MEDT_NODELIST *pstList, stru_MEDT_NODE *pstLast, uint32_t uiCnt) {
    stru_MEDT_NODE *pstFirst = pstList->pstHead.load(std::memory_order_relaxed);
    if (pstFirst == nullptr || pstLast == nullptr) return COS_ERR;
    stru_MEDT_TWOCACHE *pstTwo = TakeTwoCache(pstList);
    if (pstTwo == nullptr) return COS_ERR;
    stru_MEDT_NODE *pstNext = pstLast->pstNext.load(std::memory_order_relaxed);
    pstList->pstHead.store(pstNext, std::memory_order_seq_cst);
    if (pstNext == nullptr) pstList->pstTail.store(nullptr, std::memory_order_seq_cst);
    pstLast->pstNext.store(nullptr, std::memory_order_seq_cst);
    for (stru_MEDT_NODE *pstNode = pstFirst; pstNode != nullptr;
         pstNode = pstNode->pstNext.load(std::memory_order_relaxed)) {
        ClearRefs(pstList, pstNode);
    }
    pstList->uiNodeCnt = pstList->uiNodeCnt > uiCnt ? pstList->uiNodeCnt - uiCnt : 0;
    pstTwo->ucUsed = 1;
    pstList->uiTwoUsed++;
    pstTwo->usPassCnt = 0;
    pstTwo->pstChain = pstFirst;
    return COS_OK;
}

void Medt_List_ReleaseAll(stru_MEDT_NODELIST *pstList) {
    // One unlink for the whole list, then one look at the holds: unheld nodes
    // up to the first held one go back to the pool, the rest stays together
    // (a reader stands there and may walk on).
    stru_MEDT_NODE *pstFirst = pstList->pstHead.load(std::memory_order_relaxed);
    stru_MEDT_NODE *pstLast = pstList->pstTail.load(std::memory_order_relaxed);
    pstList->uiNodeCnt = 0;
    if (pstFirst == nullptr || pstLast == nullptr) return;
    pstList->pstHead.store(nullptr, std::memory_order_seq_cst);
    pstList->pstTail.store(nullptr, std::memory_order_seq_cst);
    ReleaseUnlinked(pstList, pstFirst, pstLast);
}

uint32_t Medt_List_TwoCachePass(stru_MEDT_NODELIST *pstList, const stru_MEDT_TWOCFG &stCfg) {
    // Records past the last one in use are all free: the walk stops there.
    uint32_t uiToVisit = pstList->uiTwoUsed;
    if (uiToVisit == 0) return 0;
    uint32_t uiLists = pstList->stTwoList.uiCount;
    uint32_t uiInUse = 0;
    stru_COS_LIST_ITER stIter{};
    for (auto *pstTwo = static_cast<stru_MEDT_TWOCACHE *>(Cos_ListLoopHead(&pstList->stTwoList, &stIter));
         pstTwo != nullptr; pstTwo = static_cast<stru_MEDT_TWOCACHE *>(Cos_ListLoopNext(&pstList->stTwoList, &stIter))) {
        if (pstTwo->ucUsed == 0) continue;
        uint32_t uiBefore = pstTwo->usPassCnt++;
        if (uiBefore > stCfg.uiForceAbove && pstTwo->pstChain != nullptr) {
            if (stCfg.bVideo) {
                COS_LOG_INFO(MEDT_LOGSTR, "two cache read time too long  cnt %u data node %p", uiLists,
                             static_cast<void *>(pstTwo->pstChain));
            } else {
                COS_LOG_WARN(MEDT_LOGSTR, "audio two cache read time too long %u ", uiLists);
            }
            if (stCfg.pfunForce != nullptr) stCfg.pfunForce(pstTwo->pstChain);
            pstTwo->usPassCnt = 0;
        }
        uint32_t uiReturned = 0;
        while (pstTwo->pstChain != nullptr && Medf_Node_GetUsedFlag(pstTwo->pstChain) == 0) {
            if (stCfg.uiMaxReturns != 0 && uiReturned >= stCfg.uiMaxReturns) {
                COS_LOG_ERR(MEDT_LOGSTR, "audio sub cache may err %p ", static_cast<void *>(pstTwo));
                break;
            }
            stru_MEDT_NODE *pstNode = pstTwo->pstChain;
            pstTwo->pstChain = pstNode->pstNext.load(std::memory_order_relaxed);
            Medf_Pool_PushNode(pstList->pstPool, pstNode);
            pstTwo->usPassCnt = 0;
            uiReturned++;
        }
        if (pstTwo->pstChain == nullptr) {
            pstTwo->ucUsed = 0;
            pstList->uiTwoUsed--;
        } else {
            uiInUse++;
        }
        if (--uiToVisit == 0) break;
    }
    return uiInUse;
}

void Medt_List_FreeSide(stru_MEDT_NODELIST *pstList) {
    while (auto *pstTwo = static_cast<stru_MEDT_TWOCACHE *>(Cos_list_NodeTakeHead(&pstList->stTwoList))) {
        while (pstTwo->pstChain != nullptr) {
            stru_MEDT_NODE *pstNode = pstTwo->pstChain;
            pstTwo->pstChain = pstNode->pstNext.load(std::memory_order_relaxed);
            Medf_Pool_PushNode(pstList->pstPool, pstNode);
        }
        COS_FREE(pstTwo);
    }
    pstList->uiTwoUsed = 0;
}

uint32_t Medt_List_SideCount(stru_MEDT_NODELIST *pstList) {
    uint32_t uiCnt = 0;
    stru_COS_LIST_ITER stIter{};
    for (auto *pstTwo = static_cast<stru_MEDT_TWOCACHE *>(Cos_ListLoopHead(&pstList->stTwoList, &stIter));
         pstTwo != nullptr; pstTwo = static_cast<stru_MEDT_TWOCACHE *>(Cos_ListLoopNext(&pstList->stTwoList, &stIter))) {
        if (pstTwo->ucUsed != 0) uiCnt++;
    }
    return uiCnt;
}

// ------------------------------------------------------------ time stamps
uint32_t Medt_Ts_Step(stru_MEDT_TSTATE *pstTs, uint32_t uiStamp, uint32_t uiBackGap) {
    pstTs->uiFrameCnt++;
    uint32_t uiGap = uiStamp >= pstTs->uiLastStamp ? uiStamp - pstTs->uiLastStamp : uiBackGap;
    pstTs->uiCurStamp += uiGap;
    int32_t iHalf = static_cast<int32_t>(uiGap / 2);
    int64_t llCorrect = pstTs->iCorrect;
    if (llCorrect >= static_cast<int64_t>(uiGap)) {
        pstTs->uiCurStamp += iHalf;
        pstTs->iCorrect -= iHalf;
    } else if (static_cast<int64_t>(uiGap) + llCorrect < 0) {
        pstTs->uiCurStamp -= iHalf;
        pstTs->iCorrect += iHalf;
    }
    return uiGap;
}

void Medt_Ts_Start(stru_MEDT_TSTATE *pstTs, uint32_t uiStamp) {
    uint32_t uiDay = 0;
    uint32_t uiSecs = 0;
    Medt_GetLocalDayBase(&uiDay, &uiSecs);
    pstTs->uiCurStamp = uiSecs * 1000 + uiStamp % 1000;
    pstTs->uiDayBase = uiDay;
    pstTs->iCorrect = 0;
    pstTs->uiFrameCnt = 0;
    pstTs->uiLastStamp = uiStamp;
}

void Medt_Ts_Rebase(stru_MEDT_TSTATE *pstTs, uint32_t uiStamp) {
    pstTs->uiFrameCnt = 0;
    uint32_t uiDay = 0;
    uint32_t uiSecs = 0;
    Medt_GetLocalDayBase(&uiDay, &uiSecs);
    if (pstTs->uiDayBase < uiDay) {
        pstTs->uiDayBase = uiDay;
        pstTs->uiCurStamp = uiSecs * 1000 + uiStamp % 1000;
        pstTs->iCorrect = 0;
    } else {
        pstTs->iCorrect = Medt_Ts_Correction(pstTs, uiSecs);
    }
}

int32_t Medt_Ts_Correction(const stru_MEDT_TSTATE *pstTs, uint32_t uiSecs) {
    int64_t llDiff = static_cast<int64_t>(uiSecs) - static_cast<int64_t>(pstTs->uiCurStamp / 1000);
    if (llDiff > 1 || llDiff < -1) return static_cast<int32_t>(llDiff * 1000);
    return 0;
}

// ------------------------------------------------------------ module start
bool Medt_CreateMutexes(const char *pcMod, std::initializer_list<stru_COS_MUTEX *> lstMutex) {
    auto *ppstMade = lstMutex.begin();
    for (; ppstMade != lstMutex.end(); ++ppstMade) {
        const uint32_t uiRet = Cos_MutexCreate(*ppstMade);
        if (uiRet != COS_OK) {
            COS_LOG_CALLERR(pcMod, "Cos_MutexCreate", uiRet);
            for (auto *ppstUndo = lstMutex.begin(); ppstUndo != ppstMade; ++ppstUndo) Cos_MutexDelete(*ppstUndo);
            return false;
        }
    }
    return true;
}
