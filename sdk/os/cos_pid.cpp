// Module registry, message manager thread "COS_PID_MGR" and ferry thread
// "FerryThread". Contract and lock rules: see cos_pid.h.
//
// Slot states: 0 free, 1 registered, 2 changing (a registration or an
// unregistration owns the slot). Only the owner of state 2 writes the slot's
// name and creates its mutex; readers act only on state 1 and re-check it
// under the slot mutex.
//
// Dispatch queues: the queue pointer is published atomically, and every send
// counts itself in while it pushes. A stop detaches the pointer and waits for
// the senders in flight. The queue itself belongs to a run record held by
// the stop and by the consumer thread; whichever lets go last frees what is
// left and deletes the queue, so a consumer that outlives the thread
// deletion's wait (a handler stuck at the stop) still pops from a live queue.
#include "cos_pid.h"

#include <atomic>
#include <cstring>
#include <new>
#include <thread>

#include "cos_log.h"
#include "cos_mem.h"
#include "cos_str.h"
#include "cos_thread.h"

namespace {

constexpr uint32_t kSlotFree = 0;
constexpr uint32_t kSlotRegistered = 1;
constexpr uint32_t kSlotChanging = 2;
constexpr const char *kPidNullName = "PID_NULL";

struct stru_COS_PID_SLOT {
    std::atomic<uint32_t> uiState{kSlotFree};
    std::atomic<uint32_t> uiMutexMade{0};  // the mutex lives from the first registration on
    stru_COS_MUTEX stMutex;
    std::atomic<PFUN_COS_PIDSEND> pfunSend{nullptr};
    std::atomic<PFUN_COS_PIDMSGPROC> pfunMsgProc{nullptr};
    std::atomic<PFUN_COS_PIDFILTER> pfunFilter{nullptr};
    std::atomic<PFUN_COS_PIDDRUN> pfunDRun{nullptr};
    std::atomic<PFUN_COS_CUSFREE> pfunCusFree{nullptr};
    std::atomic<char *> pucName{nullptr};
};

stru_COS_PID_SLOT g_astPidSlot[COS_PID_MAX];

// The slot of a registered id with its mutex held, else NULL.
stru_COS_PID_SLOT *PidSlotLock(uint32_t uiPid) {
    if (uiPid >= COS_PID_MAX) return nullptr;
    stru_COS_PID_SLOT *pstSlot = &g_astPidSlot[uiPid];
    if (pstSlot->uiState.load(std::memory_order_acquire) != kSlotRegistered) return nullptr;
    Cos_MutexLock(&pstSlot->stMutex);
    if (pstSlot->uiState.load(std::memory_order_acquire) != kSlotRegistered) {
        Cos_MutexUnLock(&pstSlot->stMutex);
        return nullptr;
    }
    return pstSlot;
}

// Slot functions set by Cos_PidSet*Fun: stored under the slot mutex.
template <class F>
uint32_t PidSetFun(uint32_t uiPid, std::atomic<F> stru_COS_PID_SLOT::*pField, F pfun) {
    if (uiPid >= COS_PID_MAX) return COS_ERR_PARAM;
    stru_COS_PID_SLOT *pstSlot = PidSlotLock(uiPid);
    if (pstSlot == nullptr) return COS_ERR_PID_NOT_REG;
    (pstSlot->*pField).store(pfun);
    Cos_MutexUnLock(&pstSlot->stMutex);
    return COS_OK;
}

// Handlers read under the slot mutex.
template <class F>
F PidGetLocked(uint32_t uiPid, std::atomic<F> stru_COS_PID_SLOT::*pField) {
    stru_COS_PID_SLOT *pstSlot = PidSlotLock(uiPid);
    if (pstSlot == nullptr) return nullptr;
    F pfun = (pstSlot->*pField).load();
    Cos_MutexUnLock(&pstSlot->stMutex);
    return pfun;
}

// Hooks read without the mutex (atomic, so never torn).
template <class F>
F PidGetPlain(uint32_t uiPid, std::atomic<F> stru_COS_PID_SLOT::*pField) {
    if (uiPid >= COS_PID_MAX) return nullptr;
    const stru_COS_PID_SLOT *pstSlot = &g_astPidSlot[uiPid];
    if (pstSlot->uiState.load(std::memory_order_acquire) != kSlotRegistered) return nullptr;
    return (pstSlot->*pField).load();
}

// The slot's name copied into a COS_PID_NAME_BUF buffer; under the slot mutex.
const char *PidNameCopyLocked(const stru_COS_PID_SLOT *pstSlot, char *pucBuf) {
    const char *pucName = pstSlot->pucName.load();
    if (pucName == nullptr) return kPidNullName;
    size_t len = strnlen(pucName, COS_PID_NAME_BUF - 1);
    memcpy(pucBuf, pucName, len);
    pucBuf[len] = '\0';
    return pucBuf;
}

void PidSlotClear(stru_COS_PID_SLOT *pstSlot) {
    pstSlot->pfunSend.store(nullptr);
    pstSlot->pfunMsgProc.store(nullptr);
    pstSlot->pfunFilter.store(nullptr);
    pstSlot->pfunDRun.store(nullptr);
    pstSlot->pfunCusFree.store(nullptr);
}

// One run of a consumer thread over its queue: one reference for the
// starter/stopper, one for the consumer.
struct DispatchRun {
    COS_QUEUE hQueue = nullptr;
    std::atomic<uint32_t> uiRefs{0};
};

// Drops one reference; the last one frees the messages left in the queue
// (nobody sends or pops any more) and deletes it.
void DispatchRunRelease(DispatchRun *pstRun) {
    if (pstRun->uiRefs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    Cos_QueueWake(pstRun->hQueue, 1);  // so that the pops below end at the empty queue
    void *pvMsg;
    while ((pvMsg = Cos_QueuePop(pstRun->hQueue)) != nullptr) Cos_MsgFree(static_cast<stru_COS_MSG *>(pvMsg));
    Cos_QueueDelete(pstRun->hQueue);
    pstRun->~DispatchRun();
    COS_FREE(pstRun);
}

// One dispatch queue with its consumer thread (manager or ferry).
struct CosDispatchQueue {
    std::atomic<COS_QUEUE> hQueue{nullptr};
    std::atomic<uint32_t> uiSenders{0};
    COS_THREAD hThread = nullptr;
    DispatchRun *pstRun = nullptr;  // start and stop thread only
};

uint32_t DispatchPush(CosDispatchQueue *pstDq, stru_COS_MSG *pstMsg) {
    pstDq->uiSenders.fetch_add(1);
    COS_QUEUE hQueue = pstDq->hQueue.load();
    uint32_t uiRet = hQueue != nullptr ? Cos_QueuePush(hQueue, pstMsg) : COS_ERR;
    pstDq->uiSenders.fetch_sub(1);
    return uiRet;
}

// Takes the queue out of service and lets go of the stop's reference to it.
void DispatchClose(CosDispatchQueue *pstDq) {
    pstDq->hQueue.store(nullptr);
    while (pstDq->uiSenders.load() != 0) std::this_thread::yield();
    if (pstDq->pstRun == nullptr) return;
    DispatchRunRelease(pstDq->pstRun);
    pstDq->pstRun = nullptr;
}

// Stops the consumer: messages queued before still run; then closes the queue.
void DispatchStop(CosDispatchQueue *pstDq) {
    if (pstDq->pstRun != nullptr) Cos_QueueWake(pstDq->pstRun->hQueue, 1);
    if (pstDq->hThread != nullptr) {
        Cos_ThreadDelete(pstDq->hThread);
        pstDq->hThread = nullptr;
    }
    DispatchClose(pstDq);
}

// Publishes the queue and starts its consumer, which gets the run record; on
// failure the queue is closed again (and deleted, 3 when the record cannot be
// made).
uint32_t DispatchStartThread(CosDispatchQueue *pstDq, COS_QUEUE hQueue, const char *pucName,
                             PFUN_COS_THREADPROC pfunProc) {
    void *pvMem = COS_MALLOCCLR(sizeof(DispatchRun));
    if (pvMem == nullptr) {
        Cos_QueueDelete(hQueue);
        return COS_ERR_MEM;
    }
    auto *pstRun = new (pvMem) DispatchRun{};
    pstRun->hQueue = hQueue;
    pstRun->uiRefs.store(2);
    pstDq->pstRun = pstRun;
    pstDq->hQueue.store(hQueue);
    uint32_t uiRet = Cos_ThreadCreate(pucName, EN_COS_THREAD_PRIO_NORMAL, COS_THREAD_STACK_DEFAULT, pfunProc, pstRun,
                                      nullptr, &pstDq->hThread);
    if (uiRet != COS_OK) {
        pstDq->hThread = nullptr;
        pstRun->uiRefs.store(1);  // no consumer ever held it
        DispatchClose(pstDq);
    }
    return uiRet;
}

// Logs a handler that ran longer than COS_MSG_SLOW_MS (manager and ferry).
// pucDst: the destination's name, or NULL to look it up.
void MsgLogSlow(const char *pucFunc, uint32_t uiLine, const stru_COS_MSG *pstMsg, uint32_t uiStart,
                const char *pucDst) {
    uint32_t uiUsed = Cos_GetTickCount() - uiStart;
    if (uiUsed <= COS_MSG_SLOW_MS) return;
    char aucDst[COS_PID_NAME_BUF];
    char aucSrc[COS_PID_NAME_BUF];
    if (pucDst == nullptr) pucDst = Cos_PidCopyName(pstMsg->uiDstPid, aucDst);
    Cos_LogPrintf(pucFunc, uiLine, pucDst, EN_COS_LOG_LVL_WARN,
                  "msg-proc:0x%x-%d used %d ms from %s(%d)", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pstMsg)),
                  static_cast<int>(pstMsg->uiMsgId), static_cast<int>(uiUsed),
                  Cos_PidCopyName(pstMsg->uiSrcPid, aucSrc), static_cast<int>(pstMsg->uiSrcSubId));
}

struct {
    CosDispatchQueue stDq;
    stru_COS_MUTEX stMutex;
    std::atomic<uint32_t> uiMutexMade{0};
} g_stPidMgr;

struct {
    CosDispatchQueue stDq;
    std::atomic<PFUN_COS_FERRY_START> pfunStart{nullptr};
    std::atomic<PFUN_COS_FERRY_DISPATCH> pfunDispatch{nullptr};
    std::atomic<PFUN_COS_FERRY_END> pfunEnd{nullptr};
} g_stFerry;

}  // namespace

// ---- Registry -------------------------------------------------------------

uint32_t Cos_PidRegister(uint32_t uiPid, const char *pucName, PFUN_COS_PIDDRUN pfunDRun,
                         PFUN_COS_PIDMSGPROC pfunMsgProc) {
    COS_CHECK_PTR(COS_LOGSTR, pucName);
    if (uiPid >= COS_PID_MAX) return COS_ERR_PARAM;
    stru_COS_PID_SLOT *pstSlot = &g_astPidSlot[uiPid];
    uint32_t uiExpect = kSlotFree;
    if (!pstSlot->uiState.compare_exchange_strong(uiExpect, kSlotChanging)) {
        COS_LOG_ERR(COS_LOGSTR, "pid:%u already registered, %s refused", uiPid, pucName);
        return COS_ERR;
    }
    if (pstSlot->uiMutexMade.load() == 0) {
        uint32_t uiRet = Cos_MutexCreate(&pstSlot->stMutex);
        if (uiRet != COS_OK) {
            COS_LOG_CALLERR(COS_LOGSTR, "Cos_MutexCreate", uiRet);
            pstSlot->uiState.store(kSlotFree, std::memory_order_release);
            return COS_ERR;
        }
        pstSlot->uiMutexMade.store(1);
    }
    char *pucCopy = Cos_StrDup(pucName);
    if (pucCopy == nullptr) {
        pstSlot->uiState.store(kSlotFree, std::memory_order_release);
        return COS_ERR_MEM;
    }
    {
        CosLockGuard stGuard(&pstSlot->stMutex);
        PidSlotClear(pstSlot);
        pstSlot->pfunDRun.store(pfunDRun);
        pstSlot->pfunMsgProc.store(pfunMsgProc);
        pstSlot->pucName.store(pucCopy);
    }
    pstSlot->uiState.store(kSlotRegistered, std::memory_order_release);
    return COS_OK;
}

void Cos_PidUnRegister(uint32_t uiPid) {
    if (uiPid >= COS_PID_MAX) return;
    stru_COS_PID_SLOT *pstSlot = &g_astPidSlot[uiPid];
    uint32_t uiExpect = kSlotRegistered;
    if (!pstSlot->uiState.compare_exchange_strong(uiExpect, kSlotChanging)) return;
    char *pucName;
    {
        CosLockGuard stGuard(&pstSlot->stMutex);
        PidSlotClear(pstSlot);
        pucName = pstSlot->pucName.exchange(nullptr);
    }
    COS_FREE(pucName);
    pstSlot->uiState.store(kSlotFree, std::memory_order_release);
}

const char *Cos_PidGetName(uint32_t uiPid) {
    if (uiPid >= COS_PID_MAX) return nullptr;
    const char *pucName = g_astPidSlot[uiPid].pucName.load();
    return pucName != nullptr ? pucName : kPidNullName;
}

const char *Cos_PidCopyName(uint32_t uiPid, char *pucBuf) {
    stru_COS_PID_SLOT *pstSlot = PidSlotLock(uiPid);
    if (pstSlot == nullptr) return kPidNullName;
    const char *pucName = PidNameCopyLocked(pstSlot, pucBuf);
    Cos_MutexUnLock(&pstSlot->stMutex);
    return pucName;
}

uint32_t Cos_PidSetSendFun(uint32_t uiPid, PFUN_COS_PIDSEND pfunSend) {
    return PidSetFun(uiPid, &stru_COS_PID_SLOT::pfunSend, pfunSend);
}

uint32_t Cos_PidSetFilterFun(uint32_t uiPid, PFUN_COS_PIDFILTER pfunFilter) {
    return PidSetFun(uiPid, &stru_COS_PID_SLOT::pfunFilter, pfunFilter);
}

uint32_t Cos_PidSetCusFreeFun(uint32_t uiPid, PFUN_COS_CUSFREE pfunCusFree) {
    return PidSetFun(uiPid, &stru_COS_PID_SLOT::pfunCusFree, pfunCusFree);
}

PFUN_COS_PIDMSGPROC Cos_PidGetMsgFun(uint32_t uiPid) { return PidGetLocked(uiPid, &stru_COS_PID_SLOT::pfunMsgProc); }

PFUN_COS_PIDDRUN Cos_PidGetDRunFun(uint32_t uiPid) { return PidGetLocked(uiPid, &stru_COS_PID_SLOT::pfunDRun); }

PFUN_COS_PIDSEND Cos_PidGetSendFun(uint32_t uiPid) { return PidGetPlain(uiPid, &stru_COS_PID_SLOT::pfunSend); }

PFUN_COS_PIDFILTER Cos_PidGetFilterFun(uint32_t uiPid) {
    return PidGetPlain(uiPid, &stru_COS_PID_SLOT::pfunFilter);
}

PFUN_COS_CUSFREE Cos_PidGetCusFreeFun(uint32_t uiPid) {
    return PidGetPlain(uiPid, &stru_COS_PID_SLOT::pfunCusFree);
}

uint32_t Cos_PidLock(uint32_t uiPid) {
    // The mutex stays held: PidSlotLock leaves it locked for the caller.
    return PidSlotLock(uiPid) != nullptr ? COS_OK : COS_ERR;
}

uint32_t Cos_PidUnLock(uint32_t uiPid) {
    if (uiPid >= COS_PID_MAX || g_astPidSlot[uiPid].uiMutexMade.load() == 0) return COS_ERR;
    return Cos_MutexUnLock(&g_astPidSlot[uiPid].stMutex);
}

// ---- Message manager ------------------------------------------------------

namespace {

void Cos_PidMgrProcMsg(stru_COS_MSG *pstMsg) {
    // Handler and the name for the log lines under one take of the slot mutex.
    char aucDst[COS_PID_NAME_BUF];
    const char *pucDst = nullptr;
    PFUN_COS_PIDMSGPROC pfunProc = nullptr;
    if (stru_COS_PID_SLOT *pstSlot = PidSlotLock(pstMsg->uiDstPid)) {
        pfunProc = pstSlot->pfunMsgProc.load();
        pucDst = PidNameCopyLocked(pstSlot, aucDst);
        Cos_MutexUnLock(&pstSlot->stMutex);
    }
    if (pfunProc == nullptr) return;
    uint32_t uiStart = Cos_GetTickCount();
    pfunProc(pstMsg);
    MsgLogSlow(__FUNCTION__, __LINE__, pstMsg, uiStart, pucDst);
    if (pstMsg->uiSrcPid == COS_PID_TIMER) return;
    char aucSrc[COS_PID_NAME_BUF];
    Cos_LogPrintf(__FUNCTION__, __LINE__, pucDst, EN_COS_LOG_LVL_INFO,
                  "msg-proc:0x%x-%d has proced  from %s", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pstMsg)),
                  static_cast<int>(pstMsg->uiMsgId), Cos_PidCopyName(pstMsg->uiSrcPid, aucSrc));
}

uint32_t Cos_PidMgrProc(void *pvArg) {
    auto *pstRun = static_cast<DispatchRun *>(pvArg);
    COS_QUEUE hQueue = pstRun->hQueue;
    COS_LOG_INFO(COS_LOGSTR, "pidmgr start OK");
    void *pvMsg;
    while ((pvMsg = Cos_QueuePop(hQueue)) != nullptr) {
        auto *pstMsg = static_cast<stru_COS_MSG *>(pvMsg);
        Cos_PidMgrProcMsg(pstMsg);
        Cos_MsgFree(pstMsg);
    }
    COS_LOG_INFO(COS_LOGSTR, "pidmgr over");
    DispatchRunRelease(pstRun);
    return COS_OK;
}

}  // namespace

uint32_t Cos_PidMgrStart() {
    if (g_stPidMgr.stDq.hQueue.load() != nullptr) {
        COS_LOG_WARN(COS_LOGSTR, "have init");
        return COS_ERR;
    }
    uint32_t uiRet = Cos_MutexCreate(&g_stPidMgr.stMutex);
    if (uiRet != COS_OK) {
        COS_LOG_CALLERR(COS_LOGSTR, "Cos_MutexCreate", uiRet);
        return COS_ERR;
    }
    g_stPidMgr.uiMutexMade.store(1);
    COS_QUEUE hQueue = Cos_QueueCreate(1);
    if (hQueue == nullptr) {
        COS_LOG_CALLERR(COS_LOGSTR, "Cos_QueueCreate", COS_ERR);
        g_stPidMgr.uiMutexMade.store(0);
        Cos_MutexDelete(&g_stPidMgr.stMutex);
        return COS_ERR;
    }
    COS_LOG_INFO(COS_LOGSTR, "Cos_PidMgrStart g_stPidMgr.hPidMgrQueue is : %x",
                 static_cast<uint32_t>(reinterpret_cast<uintptr_t>(hQueue)));
    uiRet = DispatchStartThread(&g_stPidMgr.stDq, hQueue, "COS_PID_MGR", Cos_PidMgrProc);
    if (uiRet != COS_OK) {
        COS_LOG_CALLERR(COS_LOGSTR, "Cos_ThreadCreate", uiRet);
        g_stPidMgr.uiMutexMade.store(0);
        Cos_MutexDelete(&g_stPidMgr.stMutex);
        return COS_ERR;
    }
    return COS_OK;
}

void Cos_PidMgrStop() {
    if (g_stPidMgr.uiMutexMade.load() == 0) return;
    DispatchStop(&g_stPidMgr.stDq);
    g_stPidMgr.uiMutexMade.store(0);
    Cos_MutexDelete(&g_stPidMgr.stMutex);
}

uint32_t Cos_PidMgrSendMsg(stru_COS_MSG *pstMsg) {
    COS_CHECK_PTR(COS_LOGSTR, pstMsg);
    PFUN_COS_PIDSEND pfunSend = Cos_PidGetSendFun(pstMsg->uiDstPid);
    if (pfunSend != nullptr) return pfunSend(pstMsg);
    return DispatchPush(&g_stPidMgr.stDq, pstMsg);
}

uint32_t Cos_PidMgrDRunMsg(stru_COS_MSG *pstMsg, uint64_t *pxxlOut) {
    if (pstMsg == nullptr || pstMsg->uiMagic != COS_MSG_MAGIC) return COS_ERR;
    PFUN_COS_PIDDRUN pfunDRun = Cos_PidGetDRunFun(pstMsg->uiDstPid);
    uint32_t uiRet = COS_ERR_PARAM;
    if (pfunDRun != nullptr) {
        uint32_t uiStart = Cos_GetTickCount();
        uiRet = pfunDRun(pstMsg, pxxlOut);
        uint32_t uiUsed = Cos_GetTickCount() - uiStart;
        if (uiUsed > COS_MSG_SLOW_MS) {
            char aucDst[COS_PID_NAME_BUF];
            char aucSrc[COS_PID_NAME_BUF];
            COS_LOG_WARN(Cos_PidCopyName(pstMsg->uiDstPid, aucDst), "(%d) msg-Drun:%ld-%d used %d ms from %s(%d)",
                         static_cast<int>(pstMsg->uiDstSubId), static_cast<long>(reinterpret_cast<intptr_t>(pstMsg)),
                         static_cast<int>(pstMsg->uiMsgId), static_cast<int>(uiUsed),
                         Cos_PidCopyName(pstMsg->uiSrcPid, aucSrc), static_cast<int>(pstMsg->uiSrcSubId));
        }
    }
    Cos_MsgFree(pstMsg);
    return uiRet;
}

uint32_t Cos_PidMgrLock() {
    if (g_stPidMgr.uiMutexMade.load() == 0) return COS_ERR;
    return Cos_MutexLock(&g_stPidMgr.stMutex);
}

uint32_t Cos_PidMgrUnLock() {
    if (g_stPidMgr.uiMutexMade.load() == 0) return COS_ERR;
    return Cos_MutexUnLock(&g_stPidMgr.stMutex);
}

// ---- Ferry ----------------------------------------------------------------

namespace {

uint32_t Cos_FerryThreadFilterMsg(stru_COS_MSG *pstMsg) {
    PFUN_COS_FERRY_DISPATCH pfunDispatch = g_stFerry.pfunDispatch.load();
    if (pfunDispatch == nullptr) return Cos_FerryThreadDispatchMsg(pstMsg);
    uint32_t uiNoHandler = Cos_PidGetMsgFun(pstMsg->uiDstPid) == nullptr ? 1 : 0;
    pfunDispatch(uiNoHandler, pstMsg);
    return COS_OK;
}

uint32_t Cos_FerryThreadProc(void *pvArg) {
    auto *pstRun = static_cast<DispatchRun *>(pvArg);
    COS_QUEUE hQueue = pstRun->hQueue;
    Cos_LogPrintf(nullptr, __LINE__, COS_LOGSTR, EN_COS_LOG_LVL_DBG, "ferrythread start");  // short head: no function name
    PFUN_COS_FERRY_START pfunStart = g_stFerry.pfunStart.load();
    if (pfunStart != nullptr) pfunStart(0);
    void *pvMsg;
    while ((pvMsg = Cos_QueuePop(hQueue)) != nullptr) {
        auto *pstMsg = static_cast<stru_COS_MSG *>(pvMsg);
        uint32_t uiStart = Cos_GetTickCount();
        Cos_FerryThreadFilterMsg(pstMsg);
        MsgLogSlow(__FUNCTION__, __LINE__, pstMsg, uiStart, nullptr);
        Cos_MsgFree(pstMsg);
    }
    PFUN_COS_FERRY_END pfunEnd = g_stFerry.pfunEnd.load();
    if (pfunEnd != nullptr) pfunEnd(0);
    COS_LOG_INFO(COS_LOGSTR, "ferry thread over");
    DispatchRunRelease(pstRun);
    return COS_OK;
}

}  // namespace

uint32_t Cos_FerryThreadStart(PFUN_COS_FERRY_START pfunStart, PFUN_COS_FERRY_DISPATCH pfunDispatch,
                              PFUN_COS_FERRY_END pfunEnd) {
    if (g_stFerry.stDq.hQueue.load() != nullptr) {
        COS_LOG_WARN(COS_LOGSTR, "have init");
        return COS_ERR;
    }
    g_stFerry.pfunStart.store(pfunStart);
    g_stFerry.pfunDispatch.store(pfunDispatch);
    g_stFerry.pfunEnd.store(pfunEnd);
    COS_QUEUE hQueue = Cos_QueueCreate(1);
    if (hQueue == nullptr) {
        COS_LOG_ERR(COS_LOGSTR, "ferry queue err");
        return COS_ERR_QUEUE;
    }
    if (DispatchStartThread(&g_stFerry.stDq, hQueue, "FerryThread", Cos_FerryThreadProc) != COS_OK) {
        COS_LOG_ERR(COS_LOGSTR, "ferry ThreadCreate err");
        return COS_ERR;
    }
    return COS_OK;
}

uint32_t Cos_FerryThreadStop() {
    DispatchStop(&g_stFerry.stDq);
    g_stFerry.pfunStart.store(nullptr);
    g_stFerry.pfunDispatch.store(nullptr);
    g_stFerry.pfunEnd.store(nullptr);
    return COS_OK;
}

uint32_t Cos_FerryThreadSendMsg(stru_COS_MSG *pstMsg) {
    COS_CHECK_PTR(COS_LOGSTR, pstMsg);
    return DispatchPush(&g_stFerry.stDq, pstMsg);
}

uint32_t Cos_FerryThreadDispatchMsg(stru_COS_MSG *pstMsg) {
    COS_CHECK_PTR(COS_LOGSTR, pstMsg);
    PFUN_COS_PIDFILTER pfunFilter = Cos_PidGetFilterFun(pstMsg->uiDstPid);
    if (pfunFilter != nullptr) {
        COS_LOG_WARN(COS_LOGSTR, "ferry msg filter:%ld", static_cast<long>(reinterpret_cast<intptr_t>(pstMsg)));
        return pfunFilter(pstMsg);
    }
    PFUN_COS_PIDMSGPROC pfunProc = Cos_PidGetMsgFun(pstMsg->uiDstPid);
    if (pfunProc == nullptr) return COS_ERR;
    return pfunProc(pstMsg);
}
