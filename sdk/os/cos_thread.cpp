// Threads, locks, queues, time and the work-mode wait over the platform
// tables.
//
// Thread records: created by Cos_ThreadCreate, freed by Cos_ThreadDelete once
// the procedure has ended; when deletion gives up after 3000 ms the record is
// marked abandoned and the thread body frees it when the procedure returns.
// Queues: items sit in a reused ring of pointers under a plain producers'
// lock, so a push allocates nothing once the ring has grown to the largest
// backlog; a pop moves a batch of items out under that lock and serves it
// under the consumers' lock alone, so producers and the consumer meet once
// per batch. The count (pushed minus popped) and the stop flag are atomics.
// A consumer that finds nothing says it will sleep (under the producers'
// lock) and waits on the queue's condition; a push wakes it only when one
// sleeps, after releasing the lock. Any number of producers; one consumer
// (several are served in turn). A consumer woken with stop drains the queue
// before it sees NULL.
#include "cos_thread.h"

#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cos_log.h"
#include "cos_mem.h"
#include "cos_str.h"

namespace {

constexpr uint32_t kDeleteStepMs = 20;
constexpr uint32_t kDeleteWaitMs = 3000;   // give up on a procedure after this
constexpr uint32_t kDeleteWarnMs = 200;    // slower exits are logged
constexpr uint32_t kAbandonGraceMs = 300;
constexpr uint32_t kQueueRingFirst = 64;  // ring slots at the first push; doubled when full

}  // namespace

// ---- mutexes, semaphores, conditions ----

uint32_t Cos_MutexCreate(stru_COS_MUTEX *pstMutex) {
    if (pstMutex == nullptr) return COS_ERR;
    return Cos_CallSlot(Cos_GetMutexFuns().pfunMutexCreate, pstMutex);
}
uint32_t Cos_MutexDelete(stru_COS_MUTEX *pstMutex) {
    if (pstMutex == nullptr) return COS_OK;
    return Cos_CallSlot(Cos_GetMutexFuns().pfunMutexDelete, pstMutex);
}
uint32_t Cos_MutexLock(stru_COS_MUTEX *pstMutex) {
    if (pstMutex == nullptr) return COS_ERR;
    return Cos_CallSlot(Cos_GetMutexFuns().pfunMutexLock, pstMutex);
}
uint32_t Cos_MutexUnLock(stru_COS_MUTEX *pstMutex) {
    if (pstMutex == nullptr) return COS_ERR;
    return Cos_CallSlot(Cos_GetMutexFuns().pfunMutexUnLock, pstMutex);
}

uint32_t Cos_SemCreate(stru_COS_SEM *phOutSem) {
    COS_CHECK_PTR(COS_LOGSTR, phOutSem);
    return Cos_CallSlot(Cos_GetMutexFuns().pfunSemCreate, phOutSem);
}
uint32_t Cos_SemDelete(stru_COS_SEM *pstSem) {
    if (pstSem == nullptr) return COS_OK;
    return Cos_CallSlot(Cos_GetMutexFuns().pfunSemDelete, pstSem);
}
uint32_t Cos_SemWait(stru_COS_SEM *pstSem) {
    if (pstSem == nullptr) return COS_ERR;
    return Cos_CallSlot(Cos_GetMutexFuns().pfunSemWait, pstSem);
}
uint32_t Cos_SemPost(stru_COS_SEM *pstSem) {
    if (pstSem == nullptr) return COS_ERR;
    return Cos_CallSlot(Cos_GetMutexFuns().pfunSemPost, pstSem);
}

uint32_t Cos_CondCreate(stru_COS_COND *pstCond) {
    return pstCond ? Cos_CallSlot(Cos_GetMutexFuns().pfunCondCreate, pstCond) : COS_ERR;
}
uint32_t Cos_CondDelete(stru_COS_COND *pstCond) {
    return pstCond ? Cos_CallSlot(Cos_GetMutexFuns().pfunCondDelete, pstCond) : COS_ERR;
}
uint32_t Cos_CondWait(stru_COS_COND *pstCond) {
    return pstCond ? Cos_CallSlot(Cos_GetMutexFuns().pfunCondWait, pstCond) : COS_ERR;
}
uint32_t Cos_CondTimedWait(stru_COS_COND *pstCond, uint32_t uiMs) {
    return pstCond ? Cos_CallSlot(Cos_GetMutexFuns().pfunCondTimedWait, pstCond, uiMs) : COS_ERR;
}
uint32_t Cos_CondSignal(stru_COS_COND *pstCond) {
    return pstCond ? Cos_CallSlot(Cos_GetMutexFuns().pfunCondSignal, pstCond) : COS_ERR;
}
uint32_t Cos_CondBroadcast(stru_COS_COND *pstCond) {
    return pstCond ? Cos_CallSlot(Cos_GetMutexFuns().pfunCondBroadcast, pstCond) : COS_ERR;
}

// ---- threads ----

uint32_t Cos_ThreadFree(COS_THREAD hThread) {
    if (hThread == nullptr) return COS_ERR_PARAM;
    if (hThread->uiMagic != COS_THREAD_MAGIC) return COS_ERR;
    hThread->uiMagic = 0;
    Cos_MutexDelete(&hThread->stMutex);
    free(hThread->pucName);
    free(hThread);
    return COS_OK;
}

uint32_t Cos_ThreadCreate(const char *pucName, uint32_t uiPrio, uint32_t uiStackSize,
                          PFUN_COS_THREADPROC pfunProc, void *pvArg, PFUN_COS_THREADSTOP pfunStop,
                          COS_THREAD *phOutThread) {
    COS_CHECK_PTR(COS_LOGSTR, phOutThread);
    COS_CHECK_PTR(COS_LOGSTR, pfunProc);

    auto *rec = static_cast<stru_COS_THREAD *>(COS_MALLOCCLR(sizeof(stru_COS_THREAD)));
    if (rec == nullptr) return COS_ERR;
    if (Cos_MutexCreate(&rec->stMutex) != COS_OK) {
        free(rec);
        return COS_ERR;
    }
    rec->uiMagic = COS_THREAD_MAGIC;
    if (pucName != nullptr) {
        rec->pucName = Cos_StrDup(pucName);
    } else {
        char buf[32];
        Cos_Vsnprintf(buf, sizeof(buf), "%X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(rec)));
        rec->pucName = Cos_StrDup(buf);
    }
    if (rec->pucName == nullptr) {
        Cos_ThreadFree(rec);
        return COS_ERR;
    }

    uint32_t ret;
    {
        CosLockGuard lock(&rec->stMutex);
        rec->pfunProc = pfunProc;
        rec->pvArg = pvArg;
        rec->pfunStop = pfunStop;
        ret = Cos_CallSlot(Cos_GetThreadFuns().pfunThreadCreate, rec, uiPrio, uiStackSize);
        if (ret == COS_OK) rec->uiHasSysThread = 1;
    }
    const unsigned addr = static_cast<unsigned>(reinterpret_cast<uintptr_t>(rec));
    if (ret != COS_OK) {
        COS_LOG_ERR(COS_LOGSTR, "thread[%s]:0x%x create err", rec->pucName, addr);
        Cos_ThreadFree(rec);
        return COS_ERR;
    }
    COS_LOG_INFO(COS_LOGSTR, "thread[%s]:0x%x create OK", rec->pucName, addr);
    *phOutThread = rec;
    return COS_OK;
}

void *Cos_ThreadProc(void *pvRecord) {
    auto *rec = static_cast<stru_COS_THREAD *>(pvRecord);
    if (rec == nullptr || rec->uiMagic != COS_THREAD_MAGIC) return reinterpret_cast<void *>(uintptr_t{2});
    // The kernel keeps 15 characters of a thread name; the record keeps all.
    char comm[16];
    Cos_Vsnprintf(comm, sizeof(comm), "%s", rec->pucName);
    prctl(PR_SET_NAME, comm, 0, 0, 0);

    const unsigned addr = static_cast<unsigned>(reinterpret_cast<uintptr_t>(rec));
    COS_LOG_INFO(COS_LOGSTR, "thread[%s]:0x%x , threadid:%u start ok", rec->pucName, addr, Cos_ThreadSelf());
    PFUN_COS_THREADPROC proc;
    void *arg;
    {
        CosLockGuard lock(&rec->stMutex);
        proc = rec->pfunProc;
        arg = rec->pvArg;
    }
    uint32_t result = proc ? proc(arg) : COS_ERR;
    // Logged before the done flag: once the flag is set the deleter may free
    // the record.
    COS_LOG_INFO(COS_LOGSTR, "thread[%s]:0x%x, threadid:%u proc complete", rec->pucName, addr, Cos_ThreadSelf());
    bool abandoned;
    {
        CosLockGuard lock(&rec->stMutex);
        rec->uiDone = 1;
        abandoned = rec->uiAbandoned != 0;
    }
    if (abandoned) Cos_ThreadFree(rec);
    return reinterpret_cast<void *>(uintptr_t{result});
}

uint32_t Cos_ThreadDelete(COS_THREAD hThread) {
    COS_CHECK_PTR(COS_LOGSTR, hThread);
    if (hThread->uiMagic != COS_THREAD_MAGIC) return COS_ERR_PARAM;
    PFUN_COS_THREADSTOP stop;
    uint32_t hasThread;
    {
        CosLockGuard lock(&hThread->stMutex);
        stop = hThread->pfunStop;
        hasThread = hThread->uiHasSysThread;
    }
    if (!hasThread) return COS_ERR;
    if (stop) stop();

    // Once the record is abandoned the thread body may free it at any time:
    // from then on only these copies are used.
    char name[64];
    Cos_Vsnprintf(name, sizeof(name), "%s", hThread->pucName);
    const unsigned addr = static_cast<unsigned>(reinterpret_cast<uintptr_t>(hThread));

    uint32_t waited = 0;
    bool done = false;
    for (;;) {
        {
            CosLockGuard lock(&hThread->stMutex);
            done = hThread->uiDone != 0;
            if (!done && waited >= kDeleteWaitMs) {
                hThread->uiAbandoned = 1;
                Cos_CallSlot(Cos_GetThreadFuns().pfunThreadRelease, hThread);
            }
        }
        if (done || waited >= kDeleteWaitMs) break;
        Cos_Sleep(kDeleteStepMs);
        waited += kDeleteStepMs;
    }
    if (waited > kDeleteWarnMs || !done)
        COS_LOG_WARN(COS_LOGSTR, "thread:%s exit need time %d", name, static_cast<int>(waited));
    if (!done) {
        COS_LOG_INFO(COS_LOGSTR, "thread[%s]:0x%x delete ok", name, addr);
        Cos_Sleep(kAbandonGraceMs);
        return COS_OK;  // the thread body frees the record when it ends
    }
    COS_LOG_INFO(COS_LOGSTR, "thread[%s]:0x%x delete ok", name, addr);
    Cos_ThreadFree(hThread);
    return COS_OK;
}

uint32_t Cos_Sleep(uint32_t uiMs) { return Cos_CallSlot(Cos_GetThreadFuns().pfunSleep, uiMs); }

uint32_t Cos_ThreadSelf() {
    auto fn = Cos_GetThreadFuns().pfunThreadSelf.load(std::memory_order_relaxed);
    return fn ? fn() : 0;
}

// ---- queues ----

namespace {
bool QueueValid(COS_QUEUE q) { return q != nullptr && q->uiMagic == COS_QUEUE_MAGIC; }
unsigned Addr(const void *p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }
// Doubles the ring (caller holds the producers' lock), keeping the items in
// order from slot 0.
bool RingGrow(COS_QUEUE q) {
    const uint32_t cap = q->uiCap ? q->uiCap * 2 : kQueueRingFirst;
    if (cap < q->uiCap) return false;
    auto *ring = static_cast<void **>(COS_MALLOC(sizeof(void *) * cap));
    if (ring == nullptr) return false;
    for (uint32_t i = 0; i < q->uiLen; ++i) ring[i] = q->ppvRing[(q->uiHead + i) & (q->uiCap - 1)];
    free(q->ppvRing);
    q->ppvRing = ring;
    q->uiCap = cap;
    q->uiHead = 0;
    return true;
}
}  // namespace

COS_QUEUE Cos_QueueCreate(uint32_t uiWithSem) {
    auto *q = new (std::nothrow) stru_COS_QUEUE{};
    if (q == nullptr) return nullptr;
    q->uiWithSem = uiWithSem;
    q->uiMagic = COS_QUEUE_MAGIC;
    return q;
}

void Cos_QueueDelete(COS_QUEUE hQueue) {
    COS_CHECK_PTR_VOID(COS_LOGSTR, hQueue);
    if (hQueue->uiMagic != COS_QUEUE_MAGIC) {
        COS_LOG_ERR(COS_LOGSTR, "invalid queue %x", Addr(hQueue));
        return;
    }
    // Queued items are the owner's (it empties the queue first); only the
    // ring is ours.
    hQueue->uiMagic = 0;
    free(hQueue->ppvRing);
    delete hQueue;
}

uint32_t Cos_QueuePush(COS_QUEUE hQueue, void *pvItem) {
    if (!QueueValid(hQueue)) {
        COS_LOG_ERR(COS_LOGSTR, "invalid queue %x", Addr(hQueue));
        return COS_ERR;
    }
    bool wake;
    {
        std::lock_guard<std::mutex> lock(hQueue->stLock);
        if (hQueue->uiLen == hQueue->uiCap && !RingGrow(hQueue)) return COS_ERR_MEM;
        hQueue->ppvRing[(hQueue->uiHead + hQueue->uiLen) & (hQueue->uiCap - 1)] = pvItem;
        ++hQueue->uiLen;
        hQueue->uiPushed.store(hQueue->uiPushed.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        wake = hQueue->uiSleepers != 0;
    }
    // Only a consumer that said it sleeps is woken: a busy one finds the
    // item on its next take without a system call.
    if (wake) hQueue->stWake.notify_one();
    return COS_OK;
}

void *Cos_QueuePop(COS_QUEUE hQueue) {
    if (!QueueValid(hQueue)) {
        COS_LOG_FILTER(COS_LOGSTR, EN_COS_LOG_LVL_ERRFILTER, "invalid queue %x", Addr(hQueue));
        return nullptr;
    }
    std::lock_guard<std::mutex> popLock(hQueue->stPopLock);
    for (;;) {
        if (hQueue->uiBatchPos < hQueue->uiBatchLen) {
            void *item = hQueue->apvBatch[hQueue->uiBatchPos++];
            hQueue->uiPopped.store(hQueue->uiPopped.load(std::memory_order_relaxed) + 1, std::memory_order_release);
            return item;
        }
        std::unique_lock<std::mutex> lock(hQueue->stLock);
        if (hQueue->uiLen != 0) {
            const uint32_t n = hQueue->uiLen < COS_QUEUE_BATCH ? hQueue->uiLen : COS_QUEUE_BATCH;
            for (uint32_t i = 0; i < n; ++i)
                hQueue->apvBatch[i] = hQueue->ppvRing[(hQueue->uiHead + i) & (hQueue->uiCap - 1)];
            hQueue->uiHead = (hQueue->uiHead + n) & (hQueue->uiCap - 1);
            hQueue->uiLen -= n;
            hQueue->uiBatchPos = 0;
            hQueue->uiBatchLen = n;
            continue;
        }
        if (hQueue->uiStop.load(std::memory_order_relaxed) != 0 || hQueue->uiWithSem != 1) return nullptr;
        // The ring was seen empty under the lock and the wait releases it
        // atomically: a later push sees the sleeper and wakes it.
        ++hQueue->uiSleepers;
        hQueue->stWake.wait(lock);
        --hQueue->uiSleepers;
    }
}

uint32_t Cos_QueueWake(COS_QUEUE hQueue, uint32_t uiStop) {
    if (!QueueValid(hQueue)) {
        COS_LOG_ERR(COS_LOGSTR, "invalid queue %x", Addr(hQueue));
        return COS_ERR;
    }
    {
        // Taken so that a consumer between its check and its wait cannot
        // miss the flag.
        std::lock_guard<std::mutex> lock(hQueue->stLock);
        if (uiStop) hQueue->uiStop.store(1, std::memory_order_relaxed);
    }
    if (hQueue->uiWithSem == 1) hQueue->stWake.notify_all();
    return COS_OK;
}

uint32_t Cos_QueueGetCount(COS_QUEUE hQueue) {
    if (!QueueValid(hQueue)) {
        COS_LOG_ERR(COS_LOGSTR, "invalid queue %x", Addr(hQueue));
        return 0;
    }
    // Popped first: an item popped after this read was pushed before the
    // next one, so the difference never goes below 0.
    const uint32_t popped = hQueue->uiPopped.load(std::memory_order_acquire);
    return hQueue->uiPushed.load(std::memory_order_acquire) - popped;
}

// ---- time ----

int64_t Cos_Time() {
    auto fn = Cos_GetTimeFuns().pfunTime.load(std::memory_order_relaxed);
    return fn ? fn() : 0;
}

uint32_t Cos_GetSysTime(stru_COS_SYSTIME *pstTime) {
    COS_CHECK_PTR(COS_LOGSTR, pstTime);
    return Cos_CallSlot(Cos_GetTimeFuns().pfunLocalTime, Cos_Time(), pstTime);
}

uint32_t Cos_GetTickCount() {
    auto fn = Cos_GetTimeFuns().pfunTickCount.load(std::memory_order_relaxed);
    return fn ? fn() : 0;
}

uint32_t Cos_SysTimetoTime(const stru_COS_SYSTIME *ptmTime, int64_t *pcTime) {
    COS_CHECK_PTR(COS_LOGSTR, ptmTime);
    COS_CHECK_PTR(COS_LOGSTR, pcTime);
    return Cos_CallSlot(Cos_GetTimeFuns().pfunMkTime, ptmTime, pcTime);
}

uint32_t Cos_TimetoSysTime(const int64_t *pcTime, stru_COS_SYSTIME *ptmTime) {
    COS_CHECK_PTR(COS_LOGSTR, ptmTime);
    COS_CHECK_PTR(COS_LOGSTR, pcTime);
    return Cos_CallSlot(Cos_GetTimeFuns().pfunLocalTime, *pcTime, ptmTime);
}

// ---- work mode ----

namespace {
std::atomic<bool> g_workInit{false};
std::atomic<uint32_t> g_workMode{EN_COS_WORK_MODE_NORMAL};
stru_COS_COND g_workCond;
constexpr uint32_t kUninitSleepMs = 100;
constexpr uint32_t kMinSleepMs = 10;
}  // namespace

uint32_t WorkModuleInit() {
    if (g_workInit.load()) return COS_OK;
    const uint32_t uiRet = Cos_CondCreate(&g_workCond);
    if (uiRet != COS_OK) {
        COS_LOG_CALLERR(COS_LOGSTR, "Cos_CondCreate", uiRet);
        return COS_ERR;
    }
    g_workMode.store(EN_COS_WORK_MODE_NORMAL);
    g_workInit.store(true);
    return COS_OK;
}

uint32_t Cos_WorkModuleWait(uint32_t uiSuspendable, uint32_t uiTimeOutMs, uint32_t uiSleepMs) {
    if (!g_workInit.load()) {
        Cos_Sleep(kUninitSleepMs);
        return g_workMode.load();
    }
    if (uiSleepMs == 0) uiSleepMs = kMinSleepMs;
    const uint32_t mode = g_workMode.load();
    switch (mode) {
    case EN_COS_WORK_MODE_TIMEWAIT:
        Cos_CondTimedWait(&g_workCond, uiTimeOutMs ? uiTimeOutMs : 100 * uiSleepMs);
        break;
    case EN_COS_WORK_MODE_SUSPEND:
        if (uiSuspendable != 1) {
            Cos_Sleep(uiSleepMs);
            break;
        }
        // Predicate loop with each round bounded by the sleep time. The wait
        // slot takes the condition's mutex itself (and mutexes are recursive,
        // so holding it here would keep it held through the wait): the mode
        // test and the start of the wait cannot be one step, and a broadcast
        // between them would be lost. The bound turns that into at most one
        // sleep period; a broadcast that finds the thread waiting ends the
        // round at once, and a spurious wake-up no longer ends the wait.
        while (g_workInit.load() && g_workMode.load() == EN_COS_WORK_MODE_SUSPEND) {
            Cos_CondTimedWait(&g_workCond, uiSleepMs);
        }
        break;
    default:
        Cos_Sleep(uiSleepMs);
        break;
    }
    return g_workMode.load();
}

uint32_t Cos_WorkModuleGetMode() { return g_workMode.load(); }

uint32_t Cos_WorkModuleSetMode(uint32_t uiMode) {
    if (!g_workInit.load()) return COS_ERR;
    uint32_t old = g_workMode.exchange(uiMode);
    if (old == EN_COS_WORK_MODE_SUSPEND && uiMode != EN_COS_WORK_MODE_SUSPEND) Cos_CondBroadcast(&g_workCond);
    return COS_OK;
}

uint32_t Cos_WorkModuleDeInit() {
    if (!g_workInit.exchange(false)) return COS_OK;
    Cos_CondDelete(&g_workCond);
    return COS_OK;
}
