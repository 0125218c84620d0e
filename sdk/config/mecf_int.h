// Pieces shared by the files of the configuration store (never included from
// another folder): the atomic views of fields the store's thread reads
// without the mutex, the manager loop's step, the call recorder, and the
// bring-up that tests and the store tool use in place of the full start.
//
// The call recorder is off unless a test or the tool switches it on; it
// keeps at most kRecorderMax calls under a mutex of its own, so it may be
// used from any thread, with or without the store's mutex held.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "cos_log.h"
#include "mecf.h"

// ---- fields shared with the store's thread ----
inline uint32_t Mecf_AtomicGet(uint32_t &field) {
    return std::atomic_ref<uint32_t>(field).load(std::memory_order_acquire);
}
inline void Mecf_AtomicSet(uint32_t &field, uint32_t value) {
    std::atomic_ref<uint32_t>(field).store(value, std::memory_order_release);
}
inline uint64_t Mecf_AtomicGet64(uint64_t &field) {
    return std::atomic_ref<uint64_t>(field).load(std::memory_order_acquire);
}

inline bool Mecf_IsStarted() { return g_stMecfMgr.uiInitFlag.load(std::memory_order_acquire) != 0; }

// Logs the missing manager the way every public function does.
#define MECF_CHECK_MGR_RET(ret)                                                                \
    do {                                                                                       \
        if (!Mecf_IsStarted()) {                                                               \
            MECF_LOG_INPARAM("(_VOID *)(pstMgr)");                                             \
            return ret;                                                                        \
        }                                                                                      \
    } while (0)

// "inparam err" line for a missing object named by its expression.
#define MECF_LOG_INPARAM(expr) COS_LOG_ERR(COS_LOGSTR, "inparam err (%s) == %s", (expr), "COS_NULL")

// The store's recursive mutex for a C++ scope.
class MecfLockGuard {
public:
    MecfLockGuard() { Mecf_Lock(); }
    ~MecfLockGuard() { Mecf_UnLock(); }
    MecfLockGuard(const MecfLockGuard &) = delete;
    MecfLockGuard &operator=(const MecfLockGuard &) = delete;
};

// First record of the list that satisfies the predicate (caller holds the
// lock that guards the list).
template <class T, class Pred>
T *Mecf_ListFind(stru_COS_LIST *pstList, Pred pred) {
    stru_COS_LIST_ITER it;
    for (auto *p = static_cast<T *>(Cos_ListLoopHead(pstList, &it)); p != nullptr;
         p = static_cast<T *>(Cos_ListLoopNext(pstList, &it))) {
        if (pred(p)) return p;
    }
    return nullptr;
}

// Calls fn for every record; fn may unlink and free the record it is given.
template <class T, class Fn>
void Mecf_ListEach(stru_COS_LIST *pstList, Fn fn) {
    stru_COS_LIST_ITER it;
    for (auto *p = static_cast<T *>(Cos_ListLoopHead(pstList, &it)); p != nullptr;
         p = static_cast<T *>(Cos_ListLoopNext(pstList, &it))) {
        fn(p);
    }
}

// Attention limits of a STREAMER store: one peer kept, dropped after ten
// days off line.
constexpr uint32_t MECF_ATTENTION_DEFAULT_MAX = 1;
constexpr uint32_t MECF_ATTENTION_DEFAULT_OFFLINE_S = 864000;

// ---- manager loop ----
// Step lengths of the two phases.
constexpr uint32_t MECF_STEP_UNREG_MS = 1000;
constexpr uint32_t MECF_STEP_REG_MS = 100;

// One step of the manager loop (the first step is 1), sleep included.
// Returns 0 to go on, 1 once the store is stopped.
uint32_t Mecf_MgrStep(uint32_t uiStep);

// The store's service type (the own record's).
uint32_t Mecf_OwnServiceType();

// Frees a record's support and charge entries (the record stays).
void Mecf_MemFreeRecordLists(stru_MECF_KEYID_INF *pstInf);
// Frees every entry of the attention list.
void Mecf_MemFreeAttention(stru_MECF_MGR *pstMgr);

// ---- bring-up without files and thread (tests and the tool) ----
// Clears the lists, creates the mutex, fills the own record with its
// defaults and marks the store started. 0, or 1 when the mutex fails.
uint32_t Mecf_BringUp(uint32_t uiServiceType);
// Marks the store stopped and frees every record, entry and the mutex.
void Mecf_BringDown();

// ---- call recorder ----
constexpr size_t kRecorderMax = 100000;  // calls kept between two takes

struct stru_MECF_CALL {
    std::string fn;
    std::vector<std::string> args;
};

void Mecf_RecorderEnable(bool on);
void Mecf_RecordCall(const char *pucFn, std::initializer_list<std::string> args = {});
// Every call since the last take, in order.
std::vector<stru_MECF_CALL> Mecf_RecorderTake();
std::string Mecf_KeyIdText(uint64_t ullKeyId);
