// Platform function tables and process-wide settings.
//
// The portable layer never calls the system directly: each group of system
// services is a table of function slots filled by the loaders (LoadCos), and
// each Cos_ wrapper calls its slot, answering its failure value when the slot
// is empty. Slots are atomic function pointers so that a test can swap one
// while SDK threads run (see tests/support/cos_slot.h); loads are relaxed.
//
// The tables of files (Cos_GetFileFuns, cos_file.h) and sockets
// (Cos_GetInetFuns, cos_inet.h) are declared with their modules.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdarg>
#include <ctime>

#include "cos_types.h"

struct stru_COS_MUTEX;
struct stru_COS_SEM;
struct stru_COS_COND;
struct stru_COS_SYSTIME;

// Mutex table: 15 slots.
struct stru_COS_MUTEX_FUNS {
    std::atomic<uint32_t (*)(stru_COS_MUTEX *)> pfunMutexCreate;   // 0 recursive
    std::atomic<uint32_t (*)(stru_COS_MUTEX *)> pfunMutexDelete;   // 1
    std::atomic<uint32_t (*)(stru_COS_MUTEX *)> pfunMutexLock;     // 2
    std::atomic<uint32_t (*)(stru_COS_MUTEX *)> pfunMutexUnLock;   // 3
    std::atomic<uint32_t (*)(stru_COS_SEM *)> pfunSemCreate;       // 4
    std::atomic<uint32_t (*)(stru_COS_SEM *)> pfunSemDelete;       // 5
    std::atomic<uint32_t (*)(stru_COS_SEM *)> pfunSemWait;         // 6
    std::atomic<uint32_t (*)(stru_COS_SEM *)> pfunSemPost;         // 7
    std::atomic<uint32_t (*)(stru_COS_COND *)> pfunCondCreate;     // 8
    std::atomic<uint32_t (*)(stru_COS_COND *)> pfunCondDelete;     // 9
    std::atomic<uint32_t (*)(stru_COS_COND *)> pfunCondWait;       // 10
    std::atomic<uint32_t (*)(stru_COS_COND *, uint32_t)> pfunCondTimedWait;  // 11 ms
    std::atomic<uint32_t (*)(stru_COS_COND *)> pfunCondSignal;     // 12
    std::atomic<uint32_t (*)(stru_COS_COND *)> pfunCondBroadcast;  // 13
    std::atomic<uint32_t (*)()> pfunNull;                          // 14 does nothing
};

struct stru_COS_THREAD;
// Platform thread creation: (record, priority index, stack bytes) -> 0 or error.
// The platform starts Cos_ThreadProc(record) on a detached thread.
using PFUN_COS_SYS_THREAD_CREATE = uint32_t (*)(stru_COS_THREAD *, uint32_t, uint32_t);

// Thread table: 4 slots.
struct stru_COS_THREAD_FUNS {
    std::atomic<PFUN_COS_SYS_THREAD_CREATE> pfunThreadCreate;   // 0
    std::atomic<uint32_t (*)(stru_COS_THREAD *)> pfunThreadRelease;  // 1 detach
    std::atomic<uint32_t (*)(uint32_t)> pfunSleep;               // 2 ms
    std::atomic<uint32_t (*)()> pfunThreadSelf;                  // 3 kernel tid
};

// Time table: 4 slots.
struct stru_COS_TIME_FUNS {
    std::atomic<int64_t (*)()> pfunTime;                                      // 0 seconds since 1970
    std::atomic<uint32_t (*)(int64_t, stru_COS_SYSTIME *)> pfunLocalTime;     // 1
    std::atomic<uint32_t (*)()> pfunTickCount;                                // 2 ms, monotonic
    std::atomic<uint32_t (*)(const stru_COS_SYSTIME *, int64_t *)> pfunMkTime;  // 3
};

// String table: 1 slot (nothing reads it; printing goes through Cos_Vsnprintf).
struct stru_COS_STRING_FUNS {
    std::atomic<int (*)(char *, size_t, const char *, va_list)> pfunVsnprintf;
};

// Calls one slot of a table; an empty slot answers 1 (COS_ERR).
template <class F, class... Args>
uint32_t Cos_CallSlot(std::atomic<F> &slot, Args... args) {
    F fn = slot.load(std::memory_order_relaxed);
    return fn ? fn(args...) : COS_ERR;
}

stru_COS_MUTEX_FUNS &Cos_GetMutexFuns();
stru_COS_THREAD_FUNS &Cos_GetThreadFuns();
stru_COS_TIME_FUNS &Cos_GetTimeFuns();
stru_COS_STRING_FUNS &Cos_GetStringFuns();

// Loaders: fill each table with this platform's functions. 0, or 1 when the
// table cannot be reached.
uint32_t LoadMutexSys();
uint32_t LoadFileSys();
uint32_t LoadThreadSys();
uint32_t LoadTimeSys();
uint32_t LoadInetSys();
uint32_t LoadStringSys();
// Loads all six tables in order; 0 when all loaded, else 1.
uint32_t LoadCos();
// Does nothing; nothing calls it.
uint32_t Cos_PlatformNull();

// Process settings.
enum EN_COS_DEVICE_ABILITY : uint32_t {
    EN_COS_DEVICE_ABILITY_LOW = 0,
    EN_COS_DEVICE_ABILITY_MID = 1,
    EN_COS_DEVICE_ABILITY_HIGH = 2,
};

// The current paths (NULL when not set). The text a getter returns stays
// valid for the whole process: a later set never frees it.
const char *Cos_GetWorkPath();
const char *Cos_GetCachePath();
// Internal setters used by the OS start-up (and by tests before it runs):
// the path is copied and normalised (back-slashes become slashes, one
// trailing slash removed) and kept for the process (one copy per distinct
// text). NULL clears it. 0, 1 when it cannot be copied.
uint32_t Cos_SetWorkPath(const char *pucPath);
uint32_t Cos_SetCachePath(const char *pucPath);
void Cos_SetDebugPrint(uintptr_t flag);
uintptr_t Cos_GetDebugPrint();
void Cos_SetDeviceAbility(uint32_t level);
uint32_t Cos_GetDeviceAbility();
