// Threads, recursive mutexes, semaphores, conditions, the FIFO queue,
// calendar time, the millisecond tick and the work-mode wait.
//
// Every call reaches the system through the mutex, thread and time tables of
// cos_platform.h. Mutexes are recursive throughout. Condition and tick waits
// use the monotonic clock; calendar time uses the wall clock.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "cos_platform.h"
#include "cos_types.h"

struct stru_COS_MUTEX {
    pthread_mutex_t stMutex;
};

struct stru_COS_COND {
    pthread_cond_t stCond;
    stru_COS_MUTEX stMutex;
};

struct stru_COS_SEM {
    int32_t iCount;  // negative: number of waiting threads
    stru_COS_COND stCond;
    stru_COS_MUTEX stMutex;
    uint32_t uiWakeups;  // posts not yet taken by a waiter; stops spurious returns
};

uint32_t Cos_MutexCreate(stru_COS_MUTEX *pstMutex);
uint32_t Cos_MutexDelete(stru_COS_MUTEX *pstMutex);
uint32_t Cos_MutexLock(stru_COS_MUTEX *pstMutex);
uint32_t Cos_MutexUnLock(stru_COS_MUTEX *pstMutex);

uint32_t Cos_SemCreate(stru_COS_SEM *phOutSem);
uint32_t Cos_SemDelete(stru_COS_SEM *pstSem);
uint32_t Cos_SemWait(stru_COS_SEM *pstSem);
uint32_t Cos_SemPost(stru_COS_SEM *pstSem);

uint32_t Cos_CondCreate(stru_COS_COND *pstCond);
uint32_t Cos_CondDelete(stru_COS_COND *pstCond);
uint32_t Cos_CondWait(stru_COS_COND *pstCond);
// Waits at most uiMs milliseconds (0: returns at once) on a monotonic deadline.
uint32_t Cos_CondTimedWait(stru_COS_COND *pstCond, uint32_t uiMs);
uint32_t Cos_CondSignal(stru_COS_COND *pstCond);
uint32_t Cos_CondBroadcast(stru_COS_COND *pstCond);

// RAII guard over a Cos mutex, for C++ bodies.
class CosLockGuard {
public:
    explicit CosLockGuard(stru_COS_MUTEX *m) : m_(m) { Cos_MutexLock(m_); }
    ~CosLockGuard() { Cos_MutexUnLock(m_); }
    CosLockGuard(const CosLockGuard &) = delete;
    CosLockGuard &operator=(const CosLockGuard &) = delete;

private:
    stru_COS_MUTEX *m_;
};

// Threads.
enum EN_COS_THREAD_PRIO : uint32_t {
    EN_COS_THREAD_PRIO_LOWEST = 0,  // round-robin 30
    EN_COS_THREAD_PRIO_LOW = 1,     // 40
    EN_COS_THREAD_PRIO_NORMAL = 2,  // 45, used by every SDK thread
    EN_COS_THREAD_PRIO_HIGH = 3,    // 50
    EN_COS_THREAD_PRIO_HIGHEST = 4, // 60
};

constexpr uint32_t COS_THREAD_MAGIC = 0xA5ABACAD;
constexpr uint32_t COS_THREAD_STACK_DEFAULT = 64 * 1024;  // every SDK thread

using PFUN_COS_THREADPROC = uint32_t (*)(void *pvArg);
using PFUN_COS_THREADSTOP = void (*)();

struct stru_COS_THREAD {
    uint32_t uiMagic;
    char *pucName;
    uint32_t uiDone;            // guarded by stMutex
    pthread_t hSysThread;
    uint32_t uiHasSysThread;    // guarded by stMutex
    stru_COS_MUTEX stMutex;
    PFUN_COS_THREADPROC pfunProc;
    void *pvArg;
    PFUN_COS_THREADSTOP pfunStop;
    uint32_t uiAbandoned;       // guarded by stMutex: the body frees the record
};
using COS_THREAD = stru_COS_THREAD *;

uint32_t Cos_ThreadCreate(const char *pucName, uint32_t uiPrio, uint32_t uiStackSize,
                          PFUN_COS_THREADPROC pfunProc, void *pvArg, PFUN_COS_THREADSTOP pfunStop,
                          COS_THREAD *phOutThread);
uint32_t Cos_ThreadDelete(COS_THREAD hThread);
uint32_t Cos_ThreadFree(COS_THREAD hThread);
uint32_t Cos_Sleep(uint32_t uiMs);
// Kernel thread id of the caller (matches ps -T and the log lines).
uint32_t Cos_ThreadSelf();
// Body of every SDK thread; the platform's create slot starts it.
void *Cos_ThreadProc(void *pvRecord);

// Queues.
constexpr uint32_t COS_QUEUE_MAGIC = 0xA5A55AAB;
constexpr uint32_t COS_QUEUE_BATCH = 64;  // items a pop takes from the ring at once

// Items live in a ring of pointers that grows by doubling and is reused, so
// a push allocates nothing once the ring is large enough. Producers and the
// consumer each have a plain lock and a cache line of their own: a push
// stores its item under stLock; a pop moves up to COS_QUEUE_BATCH items at
// once into its batch under stLock and then serves them under stPopLock
// alone. The count is the difference of two atomics (pushed minus popped),
// so reading it takes no lock.
struct stru_COS_QUEUE {
    std::atomic<uint32_t> uiStop;  // set by a wake with stop, never cleared
    uint32_t uiWithSem;            // 1: pops block on an empty queue
    uint32_t uiMagic;
    // Producers' side, under stLock.
    alignas(64) std::mutex stLock;
    std::condition_variable stWake;
    uint32_t uiSleepers;           // consumers waiting on stWake
    uint32_t uiCap;                // ring slots, a power of two (0 before the first push)
    uint32_t uiHead;               // slot of the oldest item
    uint32_t uiLen;                // items in the ring
    void **ppvRing;
    std::atomic<uint32_t> uiPushed;
    // Consumers' side, under stPopLock (taken before stLock, never after).
    alignas(64) std::mutex stPopLock;
    uint32_t uiBatchPos;
    uint32_t uiBatchLen;
    std::atomic<uint32_t> uiPopped;
    void *apvBatch[COS_QUEUE_BATCH];
};
using COS_QUEUE = stru_COS_QUEUE *;

COS_QUEUE Cos_QueueCreate(uint32_t uiWithSem);
void Cos_QueueDelete(COS_QUEUE hQueue);
uint32_t Cos_QueuePush(COS_QUEUE hQueue, void *pvItem);
// Oldest item, or NULL: at once when the queue has no semaphore or was woken
// with stop and is empty; otherwise blocks until a push or a wake.
void *Cos_QueuePop(COS_QUEUE hQueue);
uint32_t Cos_QueueWake(COS_QUEUE hQueue, uint32_t uiStop);
uint32_t Cos_QueueGetCount(COS_QUEUE hQueue);

// Time.
struct stru_COS_SYSTIME {
    uint16_t usYear;
    uint16_t usMonth;    // 1..12
    uint16_t usDay;      // 1..31
    uint16_t usWday;     // 0 Sunday
    uint16_t usHour;
    uint16_t usMinute;
    uint16_t usSecond;   // 0..60
    uint16_t usDst;      // daylight-saving flag from the local-time conversion
};

int64_t Cos_Time();
uint32_t Cos_GetSysTime(stru_COS_SYSTIME *pstTime);
// Millisecond tick from the monotonic clock, unsigned 32-bit: it wraps, so
// elapsed times are unsigned differences of two readings.
uint32_t Cos_GetTickCount();
// True when tick a is at or after tick b (wrap-safe).
inline bool Cos_TickAfterEq(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) >= 0; }
uint32_t Cos_SysTimetoTime(const stru_COS_SYSTIME *ptmTime, int64_t *pcTime);
uint32_t Cos_TimetoSysTime(const int64_t *pcTime, stru_COS_SYSTIME *ptmTime);

// Work-mode wait.
enum EN_COS_WORK_MODE : uint32_t {
    EN_COS_WORK_MODE_NORMAL = 10,
    EN_COS_WORK_MODE_TIMEWAIT = 11,
    EN_COS_WORK_MODE_SUSPEND = 12,
};

uint32_t WorkModuleInit();
uint32_t Cos_WorkModuleWait(uint32_t uiSuspendable, uint32_t uiTimeOutMs, uint32_t uiSleepMs);
uint32_t Cos_WorkModuleSetMode(uint32_t uiMode);
// The mode now (EN_COS_WORK_MODE_NORMAL before the module starts).
uint32_t Cos_WorkModuleGetMode();
uint32_t Cos_WorkModuleDeInit();
