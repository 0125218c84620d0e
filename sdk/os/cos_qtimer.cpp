// Queue timer and the timer manager thread "COS_TIMER". Contract: see
// cos_qtimer.h.
//
// Lock: the queue timer's recursive mutex guards its lists, counts and timer
// records; it is never held while a message is sent. The manager's run and
// init flags are atomics; its semaphore wakes the thread for a start or the
// stop.
//
// Expiry, in three steps: (1) under the mutex every due timer leaves its
// node, becomes idle and is copied (owner, message id); a repeating one is
// marked for re-arming; (2) the messages are sent with the mutex released;
// (3) under the mutex a marked timer that is still idle and still marked is
// started again from the tick of this moment. Create, start, stop and delete
// clear the mark, so a timer touched in between is left as its caller left it.
#include "cos_qtimer.h"

#include <atomic>

#include "cos_log.h"
#include "cos_mem.h"
#include "cos_msg.h"
#include "cos_pid.h"

namespace {

// Due tick a is later than due tick b (wrap-safe).
bool TickAfter(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

// Rounds a length down to a whole number of COS_TIMER_STEP_MS steps, with one step as the minimum.
// A length of 2.5 steps becomes 2 steps, and any length under one step becomes one step. A length
// that is already a whole number of steps stays as it is, so rounding twice does no harm.
uint32_t RoundLen(uint32_t uiLen) {
    return uiLen < COS_TIMER_STEP_MS ? COS_TIMER_STEP_MS : uiLen - uiLen % COS_TIMER_STEP_MS;
}

// A handle is one of this queue timer's records.
bool QTimerTmrValid(const stru_COS_QTIMER *pstQTimer, const stru_COS_QTIMER_TMR *pstTmr) {
    // Accepts only the first uiTmrNum records of the array. The spare record allocated after them
    // is never valid.
    if (pstQTimer->pstTmrs == nullptr || pstTmr < pstQTimer->pstTmrs ||
        pstTmr >= pstQTimer->pstTmrs + pstQTimer->uiTmrNum) {
        return false;
    }
    // The offset test rejects a pointer into the middle of a record. The pstSelf test rejects a
    // record that Cos_QTimerCreate never initialised.
    auto uiOff = reinterpret_cast<uintptr_t>(pstTmr) - reinterpret_cast<uintptr_t>(pstQTimer->pstTmrs);
    return uiOff % sizeof(stru_COS_QTIMER_TMR) == 0 && pstTmr->pstSelf == pstTmr;
}

// Takes a running timer out of its node; a node left empty goes back to the
// free list. Under the mutex.
void QTimerTmrUnlink(stru_COS_QTIMER *pstQTimer, stru_COS_QTIMER_TMR *pstTmr) {
    // Precondition: the timer is running, so pstTNode is not null. No node in the active list is
    // ever left without timers.
    stru_COS_QTIMER_NODE *pstTNode = pstTmr->pstTNode;
    Cos_list_NodeRmv(&pstTNode->stTmrList, &pstTmr->stNode);
    if (pstTNode->stTmrList.uiCount == 0) {
        Cos_list_NodeRmv(&pstQTimer->stActiveList, &pstTNode->stNode);
        Cos_List_NodeAddTail(&pstQTimer->stFreeNodeList, &pstTNode->stNode);
    }
    pstTmr->pstTNode = nullptr;
    pstTmr->uiState = EN_COS_TIMER_STATE_IDLE;
    pstQTimer->uiRunNum--;
}

// Owner and message id are copied out so the messages can be sent after the mutex is released,
// even if the timer is stopped, deleted or reused meanwhile.
struct stru_COS_QTIMER_FIRED {
    stru_COS_QTIMER_TMR *pstTmr;
    uint32_t uiOwnerPid;
    uint32_t uiMsgId;
};

// Step (1) of an expiry: collects the due timers into a new array (count in
// *puiNum); NULL when none is due or memory is exhausted (*puiNum then tells).
stru_COS_QTIMER_FIRED *QTimerTakeDue(stru_COS_QTIMER *pstQTimer, uint32_t uiNow, uint32_t *puiNum) {
    // The mutex is recursive, so taking it again while Cos_QTimerCheck already holds it is
    // allowed.
    CosLockGuard stGuard(&pstQTimer->stMutex);
    *puiNum = 0;
    // The active list is sorted by due tick, so counting stops at the first node that is not yet
    // due. A node is due when its due tick is at or before uiNow.
    for (stru_COS_LIST_NODE *n = pstQTimer->stActiveList.pstHead; n != nullptr; n = n->pstNext) {
        auto *pstTNode = static_cast<stru_COS_QTIMER_NODE *>(n->pvData);
        if (TickAfter(pstTNode->uiDueTick, uiNow)) break;
        *puiNum += pstTNode->stTmrList.uiCount;
    }
    // Returns null with *puiNum at 0 when nothing is due. The caller can tell this apart from an
    // allocation failure, where *puiNum stays non-zero.
    if (*puiNum == 0) return nullptr;
    auto *pstFired = static_cast<stru_COS_QTIMER_FIRED *>(COS_MALLOC(*puiNum * sizeof(stru_COS_QTIMER_FIRED)));
    // On allocation failure no timer has been removed yet, so the due timers stay in their nodes
    // and the next check finds them again.
    if (pstFired == nullptr) return nullptr;
    uint32_t uiCount = 0;
    stru_COS_LIST_NODE *n;
    // Always reads the head again, because emptying a node removes that node from the active list.
    // The lock is held from the count onward, so uiCount ends equal to *puiNum.
    while ((n = pstQTimer->stActiveList.pstHead) != nullptr) {
        auto *pstTNode = static_cast<stru_COS_QTIMER_NODE *>(n->pvData);
        if (TickAfter(pstTNode->uiDueTick, uiNow)) break;
        // The last timer taken out also returns the node to the free list.
        while (pstTNode->stTmrList.pstHead != nullptr) {
            auto *pstTmr = static_cast<stru_COS_QTIMER_TMR *>(pstTNode->stTmrList.pstHead->pvData);
            QTimerTmrUnlink(pstQTimer, pstTmr);
            pstTmr->uiRearm = pstTmr->uiRepeat == 1 ? 1 : 0;
            pstFired[uiCount++] = {pstTmr, pstTmr->uiOwnerPid, pstTmr->uiMsgId};
        }
    }
    return pstFired;
}

// Single manager instance. uiInit gates every Cos_Timer call through TimerQ. uiRun tells the
// manager thread to keep looping. stSem wakes the thread when it blocks with no running timer.
struct {
    std::atomic<uint32_t> uiInit{0};
    std::atomic<uint32_t> uiRun{0};
    COS_THREAD hThread = nullptr;
    stru_COS_SEM stSem;
    stru_COS_QTIMER stQTimer;
} g_stTimerMgr;

}  // namespace

// A tick of 0 stays 0. Any other tick is rounded like a length. Start ticks and check times
// therefore sit on the step grid, so timers with equal due ticks share one node.
uint32_t Cos_QTimerRoundTick(uint32_t uiTick) {
    if (uiTick == 0) return 0;
    return RoundLen(uiTick);
}

// Allocates one node per timer plus a spare. Each active node holds at least one running timer, so
// a free node exists whenever an idle timer is inserted.
uint32_t Cos_QTimerCreate(stru_COS_QTIMER *pstQTimer, uint32_t uiTmrNum) {
    COS_CHECK_PTR(COS_LOGSTR, pstQTimer);
    if (uiTmrNum > COS_QTIMER_MAX_TMRS) {
        COS_LOG_ERR(COS_LOGSTR, "QTimerCreate exceed max num");
        return COS_ERR;
    }
    *pstQTimer = stru_COS_QTIMER{};
    pstQTimer->uiTmrNum = uiTmrNum;
    pstQTimer->uiNodeNum = uiTmrNum + 1;
    pstQTimer->pstNodes =
        static_cast<stru_COS_QTIMER_NODE *>(COS_MALLOCCLR(pstQTimer->uiNodeNum * sizeof(stru_COS_QTIMER_NODE)));
    pstQTimer->pstTmrs =
        static_cast<stru_COS_QTIMER_TMR *>(COS_MALLOCCLR((uiTmrNum + 1) * sizeof(stru_COS_QTIMER_TMR)));
    uint32_t uiRet = COS_OK;
    // On failure both arrays are freed and the struct is zeroed, so a later Cos_QTimerDelete sees
    // pstNodes null and does nothing.
    if (pstQTimer->pstNodes == nullptr || pstQTimer->pstTmrs == nullptr) {
        uiRet = COS_ERR_MEM;
    } else if (Cos_MutexCreate(&pstQTimer->stMutex) != COS_OK) {
        uiRet = COS_ERR;
    }
    if (uiRet != COS_OK) {
        COS_FREE(pstQTimer->pstNodes);
        COS_FREE(pstQTimer->pstTmrs);
        *pstQTimer = stru_COS_QTIMER{};
        return uiRet;
    }
    for (uint32_t i = 0; i < uiTmrNum; i++) {
        stru_COS_QTIMER_TMR *pstTmr = &pstQTimer->pstTmrs[i];
        pstTmr->pstSelf = pstTmr;
        Cos_list_NodeInit(&pstTmr->stNode, pstTmr);
        Cos_List_NodeAddTail(&pstQTimer->stFreeTmrList, &pstTmr->stNode);
    }
    for (uint32_t i = 0; i < pstQTimer->uiNodeNum; i++) {
        stru_COS_QTIMER_NODE *pstTNode = &pstQTimer->pstNodes[i];
        Cos_list_NodeInit(&pstTNode->stNode, pstTNode);
        Cos_List_NodeAddTail(&pstQTimer->stFreeNodeList, &pstTNode->stNode);
    }
    return COS_OK;
}

// A null pstNodes means the queue timer was never created or is already deleted, so deleting twice
// is harmless. Handles given out earlier must not be used afterward.
void Cos_QTimerDelete(stru_COS_QTIMER *pstQTimer) {
    COS_CHECK_PTR_VOID(COS_LOGSTR, pstQTimer);
    if (pstQTimer->pstNodes == nullptr) return;
    COS_FREE(pstQTimer->pstNodes);
    COS_FREE(pstQTimer->pstTmrs);
    Cos_MutexDelete(&pstQTimer->stMutex);
    *pstQTimer = stru_COS_QTIMER{};
}

// Takes the first free record. The timer starts idle and with no re-arm pending.
COS_TIMER Cos_QTimerTmrCreate(stru_COS_QTIMER *pstQTimer, uint32_t uiOwnerPid, uint32_t uiRepeat) {
    COS_CHECK_PTR_NULL(COS_LOGSTR, pstQTimer);
    CosLockGuard stGuard(&pstQTimer->stMutex);
    if (pstQTimer->stFreeTmrList.pstHead == nullptr) return nullptr;  // all in use: no log line
    auto *pstTmr = static_cast<stru_COS_QTIMER_TMR *>(Cos_list_NodeRmvHead(&pstQTimer->stFreeTmrList));
    pstTmr->uiOwnerPid = uiOwnerPid;
    pstTmr->uiRepeat = uiRepeat;
    pstTmr->uiState = EN_COS_TIMER_STATE_IDLE;
    pstTmr->pstTNode = nullptr;
    pstTmr->uiRearm = 0;
    pstQTimer->uiUsedNum++;
    return pstTmr;
}

// A handle that is not a record answers COS_ERR_PARAM; a record that is already free answers
// COS_ERR. A running timer is unlinked before the record goes back to the free list.
uint32_t Cos_QTimerTmrDelete(stru_COS_QTIMER *pstQTimer, COS_TIMER hTimer) {
    COS_CHECK_PTR(COS_LOGSTR, pstQTimer);
    COS_CHECK_PTR(COS_LOGSTR, hTimer);
    CosLockGuard stGuard(&pstQTimer->stMutex);
    if (!QTimerTmrValid(pstQTimer, hTimer)) return COS_ERR_PARAM;
    if (hTimer->uiState == EN_COS_TIMER_STATE_FREE) return COS_ERR;
    if (hTimer->pstTNode != nullptr) QTimerTmrUnlink(pstQTimer, hTimer);
    Cos_List_NodeAddTail(&pstQTimer->stFreeTmrList, &hTimer->stNode);
    hTimer->uiState = EN_COS_TIMER_STATE_FREE;
    hTimer->uiRearm = 0;
    pstQTimer->uiUsedNum--;
    return COS_OK;
}

uint32_t Cos_QTimerTmrGetState(stru_COS_QTIMER *pstQTimer, COS_TIMER hTimer, uint32_t *uiState) {
    COS_CHECK_PTR(COS_LOGSTR, pstQTimer);
    COS_CHECK_PTR(COS_LOGSTR, hTimer);
    COS_CHECK_PTR(COS_LOGSTR, uiState);
    CosLockGuard stGuard(&pstQTimer->stMutex);
    if (!QTimerTmrValid(pstQTimer, hTimer)) return COS_ERR_PARAM;
    *uiState = hTimer->uiState;
    return COS_OK;
}

// Only an idle timer can start; a running one must be stopped first. The due tick is the rounded
// start tick plus the rounded length. Because the start tick is rounded down, expiry can come less
// than one step before the full length has passed.
uint32_t Cos_QTimerTmrStart(stru_COS_QTIMER *pstQTimer, COS_TIMER hTimer, uint32_t uiMsgId, uint32_t uiLen) {
    if (pstQTimer == nullptr || uiLen == 0) return COS_ERR;
    COS_CHECK_PTR(COS_LOGSTR, hTimer);
    if (uiLen > COS_TIMER_MAX_LEN) {
        COS_LOG_ERR(COS_LOGSTR, "time length %u too long", uiLen);
        return COS_ERR;
    }
    CosLockGuard stGuard(&pstQTimer->stMutex);
    if (!QTimerTmrValid(pstQTimer, hTimer)) return COS_ERR_PARAM;
    if (hTimer->uiState != EN_COS_TIMER_STATE_IDLE) {
        COS_LOG_WARN(COS_LOGSTR, "timer no idle");
        return COS_ERR;
    }
    hTimer->uiMsgId = uiMsgId;
    hTimer->uiLen = RoundLen(uiLen);
    hTimer->uiStartTick = Cos_QTimerRoundTick(Cos_GetTickCount());
    hTimer->uiRearm = 0;
    return Cos_QTimerTmrInsert(pstQTimer, hTimer);
}

// Clears the mark before the state test, so stopping a timer that is idle between the send and
// re-arm steps still cancels its re-arm. That case then answers COS_ERR.
uint32_t Cos_QTimerTmrStop(stru_COS_QTIMER *pstQTimer, COS_TIMER hTimer) {
    COS_CHECK_PTR(COS_LOGSTR, pstQTimer);
    COS_CHECK_PTR(COS_LOGSTR, hTimer);
    CosLockGuard stGuard(&pstQTimer->stMutex);
    if (!QTimerTmrValid(pstQTimer, hTimer)) return COS_ERR_PARAM;
    hTimer->uiRearm = 0;  // a stop also cancels a re-arm pending in a check
    if (hTimer->uiState != EN_COS_TIMER_STATE_RUNNING) return COS_ERR;
    QTimerTmrUnlink(pstQTimer, hTimer);
    return COS_OK;
}

// Expects uiStartTick and uiLen to be set already, and the timer not to be on any list. The handle
// and state are not checked here. Example: due at tick 10 with nodes due at 8 and 12 gives a new
// node inserted before 12. A node due at 10 would be joined instead.
uint32_t Cos_QTimerTmrInsert(stru_COS_QTIMER *pstQTimer, COS_TIMER hTimer) {
    COS_CHECK_PTR(COS_LOGSTR, pstQTimer);
    COS_CHECK_PTR(COS_LOGSTR, hTimer);
    CosLockGuard stGuard(&pstQTimer->stMutex);
    uint32_t uiDue = hTimer->uiStartTick + hTimer->uiLen;
    stru_COS_QTIMER_NODE *pstCurTNode = nullptr;
    stru_COS_LIST_NODE *pstLater = nullptr;  // first node due after uiDue
    for (stru_COS_LIST_NODE *n = pstQTimer->stActiveList.pstHead; n != nullptr; n = n->pstNext) {
        auto *pstTNode = static_cast<stru_COS_QTIMER_NODE *>(n->pvData);
        if (pstTNode->uiDueTick == uiDue) {
            pstCurTNode = pstTNode;
            break;
        }
        if (TickAfter(pstTNode->uiDueTick, uiDue)) {
            pstLater = n;
            break;
        }
    }
    if (pstCurTNode == nullptr) {
        if (pstQTimer->stFreeNodeList.pstHead == nullptr) {
            COS_LOG_ERR(COS_LOGSTR, "timermgr has no resource:no stFreeQNodeList");
            return COS_ERR;
        }
        pstCurTNode = static_cast<stru_COS_QTIMER_NODE *>(Cos_list_NodeRmvHead(&pstQTimer->stFreeNodeList));
        pstCurTNode->uiDueTick = uiDue;
        if (pstLater != nullptr) {
            Cos_List_NodeInsertPre(&pstQTimer->stActiveList, pstLater, &pstCurTNode->stNode);
        } else {
            Cos_List_NodeAddTail(&pstQTimer->stActiveList, &pstCurTNode->stNode);
        }
    }
    Cos_List_NodeAddTail(&pstCurTNode->stTmrList, &hTimer->stNode);
    hTimer->pstTNode = pstCurTNode;
    hTimer->uiState = EN_COS_TIMER_STATE_RUNNING;
    pstQTimer->uiRunNum++;
    return COS_OK;
}

// uiPrevTick records the tick of this check; nothing in this file reads it.
uint32_t Cos_QTimerCheck(stru_COS_QTIMER *pstQTimer) {
    COS_CHECK_PTR(COS_LOGSTR, pstQTimer);
    uint32_t uiNow = Cos_QTimerRoundTick(Cos_GetTickCount());
    uint32_t uiNum = 0;
    stru_COS_QTIMER_FIRED *pstFired;
    {
        CosLockGuard stGuard(&pstQTimer->stMutex);
        pstQTimer->uiPrevTick = uiNow;
        pstFired = QTimerTakeDue(pstQTimer, uiNow, &uiNum);
    }
    // A null result with a non-zero count means the array could not be allocated. The due timers
    // stay linked for the next check.
    if (pstFired == nullptr) return uiNum == 0 ? COS_OK : COS_ERR_MEM;
    // The result of each send is ignored. A lost message drops that expiry, but a repeating timer
    // is still re-armed below.
    for (uint32_t i = 0; i < uiNum; i++) Cos_QTimerOutNtf(pstFired[i].uiOwnerPid, pstFired[i].uiMsgId);
    {
        CosLockGuard stGuard(&pstQTimer->stMutex);
        uint32_t uiRestart = Cos_QTimerRoundTick(Cos_GetTickCount());
        for (uint32_t i = 0; i < uiNum; i++) {
            stru_COS_QTIMER_TMR *pstTmr = pstFired[i].pstTmr;
            // Skips a timer whose mark was cleared by create, start, stop or delete. Also skips
            // one that is no longer idle, because it was started again or freed.
            if (pstTmr->uiRearm != 1 || pstTmr->uiState != EN_COS_TIMER_STATE_IDLE) continue;
            pstTmr->uiRearm = 0;
            pstTmr->uiStartTick = uiRestart;
            Cos_QTimerTmrInsert(pstQTimer, pstTmr);
        }
    }
    COS_FREE(pstFired);
    return COS_OK;
}

// Sends a message without payload from COS_PID_TIMER to the owner, carrying the timer's message
// id.
uint32_t Cos_QTimerOutNtf(uint32_t uiOwnerPid, uint32_t uiMsgId) {
    stru_COS_MSG *pstMsg = Cos_MsgAlloc(COS_PID_TIMER, uiOwnerPid, 0, 0, uiMsgId);
    if (pstMsg == nullptr) return COS_ERR;
    Cos_MsgSend(pstMsg);
    return COS_OK;
}

// Answers 0 for a null queue timer.
uint32_t Cos_QTimerGetRunNum(stru_COS_QTIMER *pstQTimer) {
    COS_CHECK_PTR_RET(COS_LOGSTR, pstQTimer, 0);
    CosLockGuard stGuard(&pstQTimer->stMutex);
    return pstQTimer->uiRunNum;
}

uint32_t Cos_QTimerGetUsedNum(stru_COS_QTIMER *pstQTimer) {
    COS_CHECK_PTR_RET(COS_LOGSTR, pstQTimer, 0);
    CosLockGuard stGuard(&pstQTimer->stMutex);
    return pstQTimer->uiUsedNum;
}

// ---- Timer manager --------------------------------------------------------

namespace {

// Rechecks uiRun after each wait and after the semaphore, so a stop posted during either wait ends
// the loop. Each Cos_TimerStart posts once, so starts that pile up while the thread is busy only
// cause extra passes with nothing due.
uint32_t Cos_TimerMgrProc(void *) {
    COS_LOG_INFO(COS_LOGSTR, "timer mgr start proc OK");
    for (;;) {
        Cos_WorkModuleWait(1, COS_TIMER_WAIT_TIMEOUT_MS, COS_TIMER_CHECK_MS);
        if (g_stTimerMgr.uiRun.load() == 0) break;
        if (g_stTimerMgr.uiInit.load() == 0 || Cos_QTimerGetRunNum(&g_stTimerMgr.stQTimer) == 0) {
            Cos_SemWait(&g_stTimerMgr.stSem);
            if (g_stTimerMgr.uiRun.load() == 0) break;
        }
        if (Cos_QTimerCheck(&g_stTimerMgr.stQTimer) != COS_OK) COS_LOG_ERR(COS_LOGSTR, "queue timer process");
    }
    COS_LOG_INFO(COS_LOGSTR, "timer mgr stop proc OK");
    return COS_OK;
}

// uiRun is set before the thread starts so the thread does not leave its loop on its first test.
// Each failure undoes the steps done before it.
uint32_t Cos_TimerMgrStartProc() {
    COS_LOG_INFO(COS_LOGSTR, "timer mgr start proc");
    g_stTimerMgr.uiRun.store(1);
    if (Cos_SemCreate(&g_stTimerMgr.stSem) != COS_OK) {
        g_stTimerMgr.uiRun.store(0);
        COS_LOG_INFO(COS_LOGSTR, "Sem Create");
        return COS_ERR;
    }
    if (Cos_ThreadCreate("COS_TIMER", EN_COS_THREAD_PRIO_NORMAL, COS_THREAD_STACK_DEFAULT, Cos_TimerMgrProc, nullptr,
                         nullptr, &g_stTimerMgr.hThread) != COS_OK) {
        g_stTimerMgr.uiRun.store(0);
        g_stTimerMgr.hThread = nullptr;
        Cos_SemDelete(&g_stTimerMgr.stSem);
        COS_LOG_ERR(COS_LOGSTR, "Thread Create");
        return COS_ERR;
    }
    return COS_OK;
}

// The post wakes a thread blocked in Cos_SemWait so it can see uiRun at 0.
void Cos_TimerMgrStopProc() {
    COS_LOG_INFO(COS_LOGSTR, "timer mgr stop proc");
    g_stTimerMgr.uiRun.store(0);
    Cos_SemPost(&g_stTimerMgr.stSem);
    Cos_ThreadDelete(g_stTimerMgr.hThread);
    g_stTimerMgr.hThread = nullptr;
    Cos_SemDelete(&g_stTimerMgr.stSem);
}

// Null before Cos_TimerInit and after Cos_TimerDeInit, so every public call then answers an error
// or 0.
stru_COS_QTIMER *TimerQ() { return g_stTimerMgr.uiInit.load() != 0 ? &g_stTimerMgr.stQTimer : nullptr; }

}  // namespace

// A second call only logs and answers COS_OK. uiInit is set before the thread starts so its first
// pass can check the queue timer. A failure undoes the steps in reverse order.
uint32_t Cos_TimerInit() {
    if (g_stTimerMgr.uiInit.load() != 0) {
        COS_LOG_WARN(COS_LOGSTR, "Timer has Inited ago");
        return COS_OK;
    }
    if (Cos_QTimerCreate(&g_stTimerMgr.stQTimer, COS_TIMER_NUM) != COS_OK) {
        COS_LOG_ERR(COS_LOGSTR, "TimerInit Create queue timer");
        return COS_ERR;
    }
    Cos_PidRegister(COS_PID_TIMER, "PID_TIMER", nullptr, nullptr);
    g_stTimerMgr.uiInit.store(1);
    if (Cos_TimerMgrStartProc() != COS_OK) {
        COS_LOG_ERR(COS_LOGSTR, "TimerInit Cos_TimerProcStart");
        g_stTimerMgr.uiInit.store(0);
        Cos_PidUnRegister(COS_PID_TIMER);
        Cos_QTimerDelete(&g_stTimerMgr.stQTimer);
        return COS_ERR;
    }
    return COS_OK;
}

// The manager thread is stopped before the queue timer is deleted.
uint32_t Cos_TimerDeInit() {
    if (g_stTimerMgr.uiInit.load() == 0) return COS_ERR;
    Cos_TimerMgrStopProc();
    Cos_PidUnRegister(COS_PID_TIMER);
    g_stTimerMgr.uiInit.store(0);
    Cos_QTimerDelete(&g_stTimerMgr.stQTimer);
    return COS_OK;
}

COS_TIMER Cos_TimerCreate(uint32_t uiOwnerPid, uint32_t uiRepeat) {
    stru_COS_QTIMER *pstQTimer = TimerQ();
    return pstQTimer != nullptr ? Cos_QTimerTmrCreate(pstQTimer, uiOwnerPid, uiRepeat) : nullptr;
}

uint32_t Cos_TimerDelete(COS_TIMER hTimer) {
    stru_COS_QTIMER *pstQTimer = TimerQ();
    return pstQTimer != nullptr ? Cos_QTimerTmrDelete(pstQTimer, hTimer) : COS_ERR;
}

// Rejects a zero length with a log line. The post wakes the manager if it was blocked with no
// running timer.
uint32_t Cos_TimerStart(COS_TIMER hTimer, uint32_t uiMsgId, uint32_t uiLen) {
    stru_COS_QTIMER *pstQTimer = TimerQ();
    if (pstQTimer == nullptr) return COS_ERR;
    if (uiLen == 0) {
        COS_LOG_ERR(COS_LOGSTR, "time length is 0");
        return COS_ERR;
    }
    if (Cos_QTimerTmrStart(pstQTimer, hTimer, uiMsgId, RoundLen(uiLen)) != COS_OK) {
        COS_LOG_ERR(COS_LOGSTR, "QTimerTmrStart");
        return COS_ERR;
    }
    Cos_SemPost(&g_stTimerMgr.stSem);
    return COS_OK;
}

// Only an invalid handle is an error. Stopping a timer that is not running answers COS_OK.
uint32_t Cos_TimerStop(COS_TIMER hTimer) {
    stru_COS_QTIMER *pstQTimer = TimerQ();
    if (pstQTimer == nullptr) return COS_ERR;
    if (Cos_QTimerTmrStop(pstQTimer, hTimer) == COS_ERR_PARAM) {
        COS_LOG_ERR(COS_LOGSTR, "Cos_QTimerTmrStop");
        return COS_ERR;
    }
    return COS_OK;
}

// Answers 0 for a null or invalid handle and when the timer module is not initialised.
uint32_t Cos_TimerIsRunning(COS_TIMER hTimer) {
    stru_COS_QTIMER *pstQTimer = TimerQ();
    uint32_t uiState = EN_COS_TIMER_STATE_FREE;
    if (pstQTimer == nullptr || hTimer == nullptr || Cos_QTimerTmrGetState(pstQTimer, hTimer, &uiState) != COS_OK) {
        return 0;
    }
    return uiState == EN_COS_TIMER_STATE_RUNNING ? 1 : 0;
}

// Answers 0 when the timer module is not initialised.
uint32_t Cos_TimerGetRunNum() {
    stru_COS_QTIMER *pstQTimer = TimerQ();
    return pstQTimer != nullptr ? Cos_QTimerGetRunNum(pstQTimer) : 0;
}

uint32_t Cos_TimerGetUsedNum() {
    stru_COS_QTIMER *pstQTimer = TimerQ();
    return pstQTimer != nullptr ? Cos_QTimerGetUsedNum(pstQTimer) : 0;
}
