// What the files of the configuration store share (never included from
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
#include <mutex>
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

// Manager states: stopped, running, stopping (the loop leaves and flushes
// what is pending while the store still answers).
constexpr uint32_t MECF_STATE_RUNNING = 1;
constexpr uint32_t MECF_STATE_STOPPING = 2;
// Serialises loading a record, writing or removing a key id's files and
// freeing a removed record, so a record used under it is never freed;
// taken before the store's mutex, never after it.
std::recursive_mutex &Mecf_FileLock();

// What a load marks on the record it finds or makes, in the same hold of
// the store's mutex (so no removal decided on the unmarked record can come
// between): Kept, a keeper vouched for it (a viewer also gets its attention
// entry); Visitor, a visit made it (only a record this load makes); Listed,
// made only while the attention list still names the peer.
enum class MecfMark : uint8_t { None, Kept, Visitor, Listed };
uint32_t Mecf_LoadMarked(uint64_t ullKeyId, uint32_t uiServiceType, MecfMark mark);
// bFilledLater: a record made here is not in use (found by no getter or
// writer) until Mecf_MemKeyIdFilled, so nothing written to it meanwhile is
// overwritten by its files.
stru_MECF_KEYID_INF *Mecf_MemKeyIdAddMarked(uint64_t ullKeyId, uint32_t uiServiceType, uint32_t *puiExist,
                                            MecfMark mark, bool bFilledLater);
// Under the mutex: a file the dirty flush writes is waiting to be.
bool Mecf_SyncAnyDueLocked(stru_MECF_MGR *pstMgr);
// Under the mutex: true while the record is the key id's listed one.
bool Mecf_MemKeyIdIsListed(uint64_t ullKeyId, const stru_MECF_KEYID_INF *pstInf);
// The record in use once filled, if it is still the key id's listed one.
void Mecf_MemKeyIdFilled(uint64_t ullKeyId, stru_MECF_KEYID_INF *pstInf);

inline bool Mecf_IsStarted() { return g_stMecfMgr.uiInitFlag.load(std::memory_order_acquire) != 0; }
inline bool Mecf_LoopShouldRun() {
    return g_stMecfMgr.uiInitFlag.load(std::memory_order_acquire) == MECF_STATE_RUNNING;
}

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

// 1 while the store's thread is inside its loop.
uint32_t Mecf_LoopRunning();

// Need bits of a change of the key id (record of that version class) from
// that source.
uint32_t Mecf_SyncNeedBits(uint64_t ullKeyId, uint32_t uiClass, uint32_t uiSrc);

// ---- neighbour operations (empty field: 1, or nothing) ----
bool Mecf_ExtHttpRegistered();
uint32_t Mecf_Ext_SetUpdateState(uint64_t ullCid, uint32_t uiBits);
uint32_t Mecf_Ext_SetDevBaseInfChgFlag();
uint32_t Mecf_Ext_SetUsrInfo(const char *pucUser, const char *pucPwd);
uint32_t Mecf_Ext_SetUpdateSecret();
uint32_t Mecf_Ext_SetGetMsgServAddr();
uint32_t Mecf_Ext_SendCfgChannelData(uint64_t ullPeerCid, const char *pucText, uint32_t uiLen);
uint32_t Mecf_Ext_SetCfgChannelCallback(PFUN_MECF_CFG_CHANNEL pfunRecv);

// ---- parameter accessors ----
// The record of a key id with the store's mutex held for the scope (NULL
// and the "(_VOID *)(pstInf)" line when there is none). Announcements are
// made after the scope, with the mutex released.
class MecfRecordLock {
public:
    explicit MecfRecordLock(uint64_t ullKeyId) : locked_(Mecf_IsStarted()) {
        if (locked_) Mecf_Lock();
        p_ = Mecf_MemKeyIdGet(ullKeyId);
        if (p_ == nullptr) MECF_LOG_INPARAM("(_VOID *)(pstInf)");
    }
    ~MecfRecordLock() {
        if (locked_) Mecf_UnLock();
    }
    MecfRecordLock(const MecfRecordLock &) = delete;
    MecfRecordLock &operator=(const MecfRecordLock &) = delete;
    explicit operator bool() const { return p_ != nullptr; }
    stru_MECF_KEYID_INF *operator->() const { return p_; }
    stru_MECF_KEYID_INF *get() const { return p_; }

private:
    bool locked_;
    stru_MECF_KEYID_INF *p_ = nullptr;
};

// The record of a key id for use with the store's mutex released. Removed
// records are freed only under the file lock (the dirty pass and the trim of
// made-up peers' records), which this holds for the scope: the record may
// leave the key-id list meanwhile but stays in memory. Taken before the
// store's mutex, never with it held. Given a record, it holds nothing: the
// caller keeps that one valid.
class MecfRecordHold {
public:
    explicit MecfRecordHold(uint64_t ullKeyId) : MecfRecordHold(nullptr, ullKeyId) {}
    MecfRecordHold(stru_MECF_KEYID_INF *pstGiven, uint64_t ullKeyId) : p_(pstGiven) {
        if (p_ != nullptr) return;
        files_ = std::unique_lock<std::recursive_mutex>(Mecf_FileLock());
        MecfLockGuard lock;
        p_ = Mecf_MemKeyIdGet(ullKeyId);
    }
    MecfRecordHold(MecfRecordHold &&) = default;
    MecfRecordHold &operator=(MecfRecordHold &&) = delete;
    explicit operator bool() const { return p_ != nullptr; }
    stru_MECF_KEYID_INF *operator->() const { return p_; }
    stru_MECF_KEYID_INF *get() const { return p_; }

private:
    std::unique_lock<std::recursive_mutex> files_;
    stru_MECF_KEYID_INF *p_;
};

// Which records a rule applies to.
enum class MecfScope : uint8_t { None, Own, Any };
// The block signs a change can raise.
enum class MecfSign : uint8_t { None, Cert, Cam, Mic, Storage, Wlan, DevInf, Service };

// What a change of one value raises and announces.
struct stru_MECF_RULE {
    uint32_t uiFile;      // EN_MECF_FILE of the dirty counter
    uint32_t uiDirty;     // raise of that counter
    MecfSign enSign;
    MecfScope enSignScope;
    MecfScope enSyncScope;  // Mecf_NtySync(key id, type, content, UI)
    uint32_t uiSyncType;
    uint32_t uiContent;
    MecfScope enChangeScope;  // Mecf_CfgChangeFun(key id, type)
    uint32_t uiChangeType;
};

// Announcements decided under the mutex, made after it is released.
struct stru_MECF_ANNOUNCE {
    uint64_t ullKeyId = 0;
    bool bSync = false;
    uint32_t uiSyncType = 0;
    uint32_t uiContent = 0;
    bool bChange = false;
    uint32_t uiChangeType = 0;
    void Run() const;
};

// Raises the record's sign and dirty counter by the rule (mutex held) and
// returns what is to be announced.
stru_MECF_ANNOUNCE Mecf_ParamRaise(stru_MECF_KEYID_INF *pstInf, const stru_MECF_RULE &stRule);

// How a numeric setter's two log texts take their arguments: the value
// alone, after the key id, or after the camera index.
enum class MecfLogArgs : uint8_t { Plain, Key, Index };
struct stru_MECF_NUM_TEXT {
    const char *pucChange;  // (..., old, new)
    const char *pucSame;    // (..., value)
    MecfLogArgs enArgs;
};

void Mecf_ParamLogNum(const char *pucFn, const stru_MECF_NUM_TEXT &stText, bool bSame, uint64_t ullKeyId,
                      uint32_t uiIndex, uint32_t uiOld, uint32_t uiNew);

// The numeric setter of the family: compare, log, store, raise, announce.
// check(record) runs under the mutex before the comparison; a result other
// than 0 refuses the call with that result.
template <class Field, class Check>
uint32_t Mecf_ParamSetNumIf(const char *pucFn, uint64_t ullKeyId, uint32_t uiIndex, Field field, uint32_t uiValue,
                            const stru_MECF_RULE &stRule, const stru_MECF_NUM_TEXT &stText, Check check) {
    stru_MECF_ANNOUNCE a;
    {
        MecfRecordLock r(ullKeyId);
        if (!r) return COS_ERR_PARAM;
        if (const uint32_t rc = check(r.get()); rc != COS_OK) return rc;
        uint32_t &f = field(r.get());
        const uint32_t old = f;
        if (old == uiValue) {
            Mecf_ParamLogNum(pucFn, stText, true, ullKeyId, uiIndex, uiValue, uiValue);
            return COS_OK;
        }
        Mecf_ParamLogNum(pucFn, stText, false, ullKeyId, uiIndex, old, uiValue);
        f = uiValue;
        a = Mecf_ParamRaise(r.get(), stRule);
    }
    a.Run();
    return COS_OK;
}

template <class Field>
uint32_t Mecf_ParamSetNum(const char *pucFn, uint64_t ullKeyId, uint32_t uiIndex, Field field, uint32_t uiValue,
                          const stru_MECF_RULE &stRule, const stru_MECF_NUM_TEXT &stText) {
    return Mecf_ParamSetNumIf(pucFn, ullKeyId, uiIndex, field, uiValue, stRule, stText,
                              [](stru_MECF_KEYID_INF *) { return uint32_t{COS_OK}; });
}

// Copies a text cut to the field (size less one) and tells whether the
// stored text already equals the text as it would be stored.
bool Mecf_TextSame(const char *pucField, uint32_t uiSize, const char *pucValue);
void Mecf_TextCopy(char *pucField, uint32_t uiSize, const char *pucValue);

// How a text setter's two log texts take their arguments (the change text
// old and new, the same text the value), with or without the key id
// first; a secret text is logged as "***".
struct stru_MECF_STR_TEXT {
    const char *pucChange;
    const char *pucSame;
    bool bKey;
    bool bSecret;
};

void Mecf_ParamLogText(const char *pucFn, const stru_MECF_STR_TEXT &stText, bool bSame, uint64_t ullKeyId,
                       const char *pucOld, const char *pucNew);

// The text setter of the family: record, NULL text (logged with its
// expression), check(record), then compare with the text as it would be
// stored, log, copy cut to the field, raise, announce.
template <class Field, class Check>
uint32_t Mecf_ParamSetText(const char *pucFn, uint64_t ullKeyId, Field field, const char *pucValue,
                           const char *pucExpr, const stru_MECF_RULE &stRule, const stru_MECF_STR_TEXT &stText,
                           Check check) {
    stru_MECF_ANNOUNCE a;
    {
        MecfRecordLock r(ullKeyId);
        if (!r) return COS_ERR_PARAM;
        if (pucValue == nullptr) {
            MECF_LOG_INPARAM(pucExpr);
            return COS_ERR_PARAM;
        }
        if (const uint32_t rc = check(r.get()); rc != COS_OK) return rc;
        auto &f = field(r.get());  // char[N]
        const uint32_t size = static_cast<uint32_t>(sizeof(f));
        if (Mecf_TextSame(f, size, pucValue)) {
            Mecf_ParamLogText(pucFn, stText, true, ullKeyId, pucValue, pucValue);
            return COS_OK;
        }
        Mecf_ParamLogText(pucFn, stText, false, ullKeyId, f, pucValue);
        Mecf_TextCopy(f, size, pucValue);
        a = Mecf_ParamRaise(r.get(), stRule);
    }
    a.Run();
    return COS_OK;
}

// The numeric getter of the family: the record first, then the out
// pointer, then the caller's own check of its index (true: refused, logged).
template <class Pick, class IndexBad>
uint32_t Mecf_ParamGetNum(uint64_t ullKeyId, uint32_t *puiOut, const char *pucExpr, Pick pick, IndexBad indexBad) {
    MecfRecordLock r(ullKeyId);
    if (!r) return COS_ERR_PARAM;
    if (puiOut == nullptr) {
        MECF_LOG_INPARAM(pucExpr);
        return COS_ERR_PARAM;
    }
    if (indexBad()) return COS_ERR_PARAM;
    *puiOut = pick(r.get());
    return COS_OK;
}


// ---- support entries as a support list would make them (tests, tool) ----
// Finds the entry of that name in the key id's support list (appending one
// when missing), sets its support and received flags and, unless 0, its
// module id.
uint32_t Mecf_SupportPut(uint64_t ullKeyId, const char *pucName, uint32_t uiModuleId, uint64_t ullSupport,
                         uint32_t uiReceived);

// Service support flags as a service list sets them (tests, tool): the
// services whose SERVICE content bit is in the mask get support 1, the
// others 0.
uint32_t Mecf_ServiceSupportPut(uint64_t ullKeyId, uint32_t uiMask);
// The service items of the key id's support entry of that module as a
// support list fills them (tests, tool); 2 without record or entry.
uint32_t Mecf_SupportItemPut(uint64_t ullKeyId, uint32_t uiModuleId, const stru_MECF_SUPPORT_ITEM &stItem);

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
