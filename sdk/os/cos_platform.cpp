// Platform tables for Linux and the process-wide settings.
//
// The Cios_ functions below are this platform's entries in the mutex,
// thread, time and string tables; LoadCos fills all six tables. Settings are
// atomics (flag, ability level, current paths); the kept path texts are
// guarded by a mutex.
#include "cos_platform.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>

#include "cos_log.h"
#include "cos_mem.h"
#include "cos_str.h"
#include "cos_thread.h"

namespace {

// ---- mutex table ----

uint32_t MutexCreate(stru_COS_MUTEX *m) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(&m->stMutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return rc == 0 ? COS_OK : COS_ERR;
}
uint32_t Cios_MutexDelete(stru_COS_MUTEX *m) { return pthread_mutex_destroy(&m->stMutex) == 0 ? COS_OK : COS_ERR; }
uint32_t Cios_MutexLock(stru_COS_MUTEX *m) { return pthread_mutex_lock(&m->stMutex) == 0 ? COS_OK : COS_ERR; }
uint32_t Cios_MutexUnLock(stru_COS_MUTEX *m) { return pthread_mutex_unlock(&m->stMutex) == 0 ? COS_OK : COS_ERR; }

uint32_t InitMonotonicCond(pthread_cond_t *c) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    int rc = pthread_cond_init(c, &attr);
    pthread_condattr_destroy(&attr);
    return rc == 0 ? COS_OK : COS_ERR;
}

timespec MonotonicDeadline(uint32_t ms) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

uint32_t SemCreate(stru_COS_SEM *s) {
    s->iCount = 0;
    s->uiWakeups = 0;
    if (MutexCreate(&s->stMutex) != COS_OK) return COS_ERR;
    if (InitMonotonicCond(&s->stCond.stCond) != COS_OK) {
        Cios_MutexDelete(&s->stMutex);
        return COS_ERR;
    }
    return COS_OK;
}
uint32_t SemDelete(stru_COS_SEM *s) {
    pthread_cond_destroy(&s->stCond.stCond);
    return Cios_MutexDelete(&s->stMutex);
}
// A waiter that finds no count blocks until a post hands it a wake-up; the
// wake-up counter makes spurious returns of the condition harmless.
uint32_t SemWait(stru_COS_SEM *s) {
    pthread_mutex_lock(&s->stMutex.stMutex);
    if (s->iCount-- <= 0) {
        while (s->uiWakeups == 0) pthread_cond_wait(&s->stCond.stCond, &s->stMutex.stMutex);
        --s->uiWakeups;
    }
    pthread_mutex_unlock(&s->stMutex.stMutex);
    return COS_OK;
}
uint32_t SemPost(stru_COS_SEM *s) {
    pthread_mutex_lock(&s->stMutex.stMutex);
    if (s->iCount++ < 0) {
        ++s->uiWakeups;
        pthread_cond_signal(&s->stCond.stCond);
    }
    pthread_mutex_unlock(&s->stMutex.stMutex);
    return COS_OK;
}

uint32_t CondCreate(stru_COS_COND *c) {
    if (MutexCreate(&c->stMutex) != COS_OK) return COS_ERR;
    if (InitMonotonicCond(&c->stCond) != COS_OK) {
        Cios_MutexDelete(&c->stMutex);
        return COS_ERR;
    }
    return COS_OK;
}
uint32_t CondDelete(stru_COS_COND *c) {
    pthread_cond_destroy(&c->stCond);
    return Cios_MutexDelete(&c->stMutex);
}
uint32_t CondWait(stru_COS_COND *c) {
    pthread_mutex_lock(&c->stMutex.stMutex);
    pthread_cond_wait(&c->stCond, &c->stMutex.stMutex);
    pthread_mutex_unlock(&c->stMutex.stMutex);
    return COS_OK;
}
uint32_t CondTimedWait(stru_COS_COND *c, uint32_t ms) {
    if (ms == 0) return COS_OK;
    timespec deadline = MonotonicDeadline(ms);
    pthread_mutex_lock(&c->stMutex.stMutex);
    pthread_cond_timedwait(&c->stCond, &c->stMutex.stMutex, &deadline);
    pthread_mutex_unlock(&c->stMutex.stMutex);
    return COS_OK;
}
uint32_t CondSignal(stru_COS_COND *c) {
    pthread_mutex_lock(&c->stMutex.stMutex);
    pthread_cond_signal(&c->stCond);
    pthread_mutex_unlock(&c->stMutex.stMutex);
    return COS_OK;
}
uint32_t CondBroadcast(stru_COS_COND *c) {
    pthread_mutex_lock(&c->stMutex.stMutex);
    pthread_cond_broadcast(&c->stCond);
    pthread_mutex_unlock(&c->stMutex.stMutex);
    return COS_OK;
}
uint32_t Cios_Null() { return COS_OK; }

// ---- thread table ----

constexpr int kPrioTable[] = {30, 40, 45, 50, 60};
// Sanitizer builds raise every stack to this floor (0 in normal builds).
constexpr uint32_t kStackFloor = COS_THREAD_STACK_FLOOR;
constexpr uint32_t kPrioCount = sizeof(kPrioTable) / sizeof(kPrioTable[0]);

std::atomic<bool> g_prioFallbackLogged{false};

int StartThread(stru_COS_THREAD *rec, uint32_t stack, int prio, bool explicitSched) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, stack);
    if (explicitSched) {
        pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
        pthread_attr_setschedpolicy(&attr, SCHED_RR);
        sched_param sp{};
        sp.sched_priority = prio;
        pthread_attr_setschedparam(&attr, &sp);
    }
    int rc = pthread_create(&rec->hSysThread, &attr, &Cos_ThreadProc, rec);
    pthread_attr_destroy(&attr);
    return rc;
}

// Detached thread with the round-robin priority of the index; where that
// priority is not permitted (no CAP_SYS_NICE) the thread inherits the
// creator's policy instead, logged once per process.
uint32_t ThreadCreate(stru_COS_THREAD *rec, uint32_t prio, uint32_t stack) {
    if (prio >= kPrioCount) return COS_ERR_PARAM;
    // The first local-time conversion reads the zone files with a deep stack;
    // do it here rather than on a 64 KiB SDK thread.
    static std::once_flag tzOnce;
    std::call_once(tzOnce, [] { tzset(); });
    uint32_t size = stack ? stack : COS_THREAD_STACK_DEFAULT;
    if (size < kStackFloor) size = kStackFloor;
    if (size < PTHREAD_STACK_MIN) size = PTHREAD_STACK_MIN;
    int rc = StartThread(rec, size, kPrioTable[prio], true);
    if (rc == EPERM || rc == EINVAL) {
        if (!g_prioFallbackLogged.exchange(true))
            COS_LOG_WARN(COS_LOGSTR, "round-robin priority refused (%d), threads use the inherited policy", rc);
        rc = StartThread(rec, size, 0, false);
    }
    if (rc != 0) {
        COS_LOG_ERR(COS_LOGSTR, "pthread_create err:%d", rc);
        return COS_ERR;
    }
    return COS_OK;
}
// Threads are created detached: releasing one is already done.
uint32_t Cios_ThreadRelease(stru_COS_THREAD *) { return COS_OK; }
uint32_t SleepMs(uint32_t ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    return COS_OK;
}
uint32_t Cios_ThreadSelf() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

// ---- time table ----

int64_t Cios_Time() { return static_cast<int64_t>(time(nullptr)); }
uint32_t LocalTime(int64_t t, stru_COS_SYSTIME *out) {
    time_t tt = static_cast<time_t>(t);
    tm v{};
    if (localtime_r(&tt, &v) == nullptr) return COS_ERR;
    out->usYear = static_cast<uint16_t>(v.tm_year + 1900);
    out->usMonth = static_cast<uint16_t>(v.tm_mon + 1);
    out->usDay = static_cast<uint16_t>(v.tm_mday);
    out->usWday = static_cast<uint16_t>(v.tm_wday);
    out->usHour = static_cast<uint16_t>(v.tm_hour);
    out->usMinute = static_cast<uint16_t>(v.tm_min);
    out->usSecond = static_cast<uint16_t>(v.tm_sec);
    out->usDst = static_cast<uint16_t>(v.tm_isdst > 0 ? 1 : 0);
    return COS_OK;
}
uint32_t TickCount() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}
uint32_t MkTime(const stru_COS_SYSTIME *in, int64_t *out) {
    tm v{};
    v.tm_year = (in->usYear < 1970 ? 1970 : in->usYear) - 1900;
    v.tm_mon = in->usMonth - 1;
    v.tm_mday = in->usDay;
    v.tm_hour = in->usHour;
    v.tm_min = in->usMinute;
    v.tm_sec = in->usSecond;
    v.tm_isdst = in->usDst;
    time_t t = mktime(&v);
    if (t == static_cast<time_t>(-1)) return COS_ERR;
    *out = static_cast<int64_t>(t);
    return COS_OK;
}

// ---- process settings ----

std::atomic<uintptr_t> g_debugPrint{0};
std::atomic<uint32_t> g_deviceAbility{EN_COS_DEVICE_ABILITY_LOW};
// Every path text ever set is kept for the life of the process (one copy per
// distinct text; the paths are set at start and cleared at teardown), so a
// pointer a getter handed out never dangles, whatever a later set does.
std::mutex g_pathMutex;
std::set<std::string> g_pathTexts;  // guarded by g_pathMutex; nodes never move
std::atomic<const char *> g_workPath{nullptr};
std::atomic<const char *> g_cachePath{nullptr};

uint32_t SetPath(std::atomic<const char *> &slot, const char *path) {
    if (path == nullptr) {
        slot.store(nullptr, std::memory_order_release);
        return COS_OK;
    }
    char *copy = Cos_StrReplaceAlloc(path, "\\", "/");
    if (copy == nullptr) return COS_ERR;
    size_t len = strlen(copy);
    if (len > 0 && copy[len - 1] == '/') copy[len - 1] = '\0';
    std::lock_guard<std::mutex> lock(g_pathMutex);
    const char *kept = g_pathTexts.emplace(copy).first->c_str();
    free(copy);
    slot.store(kept, std::memory_order_release);
    return COS_OK;
}

}  // namespace

namespace {
// Loaders fill empty slots only, so a slot a test has replaced stays
// replaced when the OS start-up loads the tables.
template <class F>
void Put(std::atomic<F> &slot, std::type_identity_t<F> fn) {
    F expected = nullptr;
    slot.compare_exchange_strong(expected, fn);
}

void FillMutexFuns(stru_COS_MUTEX_FUNS &f) {
    Put(f.pfunMutexCreate, &MutexCreate);
    Put(f.pfunMutexDelete, &Cios_MutexDelete);
    Put(f.pfunMutexLock, &Cios_MutexLock);
    Put(f.pfunMutexUnLock, &Cios_MutexUnLock);
    Put(f.pfunSemCreate, &SemCreate);
    Put(f.pfunSemDelete, &SemDelete);
    Put(f.pfunSemWait, &SemWait);
    Put(f.pfunSemPost, &SemPost);
    Put(f.pfunCondCreate, &CondCreate);
    Put(f.pfunCondDelete, &CondDelete);
    Put(f.pfunCondWait, &CondWait);
    Put(f.pfunCondTimedWait, &CondTimedWait);
    Put(f.pfunCondSignal, &CondSignal);
    Put(f.pfunCondBroadcast, &CondBroadcast);
    Put(f.pfunNull, &Cios_Null);
}
}  // namespace

namespace {
void FillThreadFuns(stru_COS_THREAD_FUNS &f) {
    Put(f.pfunThreadCreate, &ThreadCreate);
    Put(f.pfunThreadRelease, &Cios_ThreadRelease);
    Put(f.pfunSleep, &SleepMs);
    Put(f.pfunThreadSelf, &Cios_ThreadSelf);
}
}  // namespace

namespace {
void FillTimeFuns(stru_COS_TIME_FUNS &f) {
    Put(f.pfunTime, &Cios_Time);
    Put(f.pfunLocalTime, &LocalTime);
    Put(f.pfunTickCount, &TickCount);
    Put(f.pfunMkTime, &MkTime);
}
}  // namespace

// Each table is filled with this platform's functions on first use, so
// modules and tests find working slots before the OS start-up runs LoadCos.
stru_COS_MUTEX_FUNS &Cos_GetMutexFuns() {
    static stru_COS_MUTEX_FUNS funs{};
    static const bool filled = (FillMutexFuns(funs), true);
    (void)filled;
    return funs;
}
stru_COS_THREAD_FUNS &Cos_GetThreadFuns() {
    static stru_COS_THREAD_FUNS funs{};
    static const bool filled = (FillThreadFuns(funs), true);
    (void)filled;
    return funs;
}
stru_COS_TIME_FUNS &Cos_GetTimeFuns() {
    static stru_COS_TIME_FUNS funs{};
    static const bool filled = (FillTimeFuns(funs), true);
    (void)filled;
    return funs;
}
stru_COS_STRING_FUNS &Cos_GetStringFuns() {
    static stru_COS_STRING_FUNS funs{};
    static const bool filled = (Put(funs.pfunVsnprintf, &vsnprintf), true);
    (void)filled;
    return funs;
}

uint32_t LoadMutexSys() {
    FillMutexFuns(Cos_GetMutexFuns());
    return COS_OK;
}
uint32_t LoadThreadSys() {
    FillThreadFuns(Cos_GetThreadFuns());
    return COS_OK;
}
uint32_t LoadTimeSys() {
    FillTimeFuns(Cos_GetTimeFuns());
    return COS_OK;
}
uint32_t LoadStringSys() {
    Put(Cos_GetStringFuns().pfunVsnprintf, &vsnprintf);
    return COS_OK;
}

uint32_t LoadCos() {
    uint32_t (*const loaders[])() = {&LoadMutexSys, &LoadFileSys, &LoadThreadSys,
                                     &LoadTimeSys,  &LoadInetSys, &LoadStringSys};
    for (auto load : loaders)
        if (load() != COS_OK) return COS_ERR;
    return COS_OK;
}

uint32_t Cos_PlatformNull() { return COS_OK; }

// The file and socket tables live with their modules; load them before
// main() as well so that every module finds working slots.
namespace {
[[maybe_unused]] const uint32_t g_loaded = LoadCos();
}

const char *Cos_GetWorkPath() { return g_workPath.load(std::memory_order_acquire); }
const char *Cos_GetCachePath() { return g_cachePath.load(std::memory_order_acquire); }
uint32_t Cos_SetWorkPath(const char *pucPath) { return SetPath(g_workPath, pucPath); }
uint32_t Cos_SetCachePath(const char *pucPath) { return SetPath(g_cachePath, pucPath); }
void Cos_SetDebugPrint(uintptr_t flag) { g_debugPrint.store(flag); }
uintptr_t Cos_GetDebugPrint() { return g_debugPrint.load(); }
void Cos_SetDeviceAbility(uint32_t level) { g_deviceAbility.store(level); }
uint32_t Cos_GetDeviceAbility() { return g_deviceAbility.load(); }
