// Pieces shared by the files of the configuration store (never included from
// another folder): the atomic views of fields the store's thread reads
// without the mutex, the manager loop's step, the threadless start that
// tests and the store tool use, the neighbour-call wrappers and the call
// recorder.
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

// Clears the manager's lists and counters (before Init makes anything).
void Mecf_MgrReset(stru_MECF_MGR *pstMgr);
// The own record (-1) filled with its defaults and in use.
void Mecf_MgrOwnerDefaults(stru_MECF_MGR *pstMgr, uint32_t uiServiceType);

// Tests and the tool run the store without its thread (Init starts none,
// steps are driven by the caller); set before Init.
void Mecf_SetThreadless(bool on);
// 1 while the store's thread is inside its loop.
uint32_t Mecf_LoopRunning();

// Need bits of a change of the key id (record of that version class) from
// that source.
uint32_t Mecf_SyncNeedBits(uint64_t ullKeyId, uint32_t uiClass, uint32_t uiSrc);

// ---- neighbour operations (empty field: 1, or nothing) ----
bool Mecf_ExtHttpRegistered();
uint32_t Mecf_Ext_SetUpdateState(uint64_t ullCid, uint32_t uiBits);

// ---- support entries as a support list would make them (tests, tool) ----
// Finds the entry of that name in the key id's support list (appending one
// when missing), sets its support and received flags and, unless 0, its
// module id.
uint32_t Mecf_SupportPut(uint64_t ullKeyId, const char *pucName, uint32_t uiModuleId, uint64_t ullSupport,
                         uint32_t uiReceived);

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
