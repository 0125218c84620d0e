// The store as a module: start and stop on a base path, the queue of
// record messages and the thread "[MERD MGR]" that carries them out and
// steps the channels, the session requests and the public queueing calls.
//
// Locks: the start lock serialises Merd_Start, Merd_Stop and the lazy start
// of Merd_SessionStart. The API lock guards the published manager record,
// its started flag and the count of callers using it; it is held only for
// a few instructions, so a callback on the manager thread may take it while
// Merd_Stop waits. The manager mutex guards the message lists and the
// session counter. Merd_Stop clears the started flag first (new requests
// fail), waits for the loop's own signal that every channel is closed,
// fails the callers still waiting for a message and frees the record only
// when no caller uses it any more.
#include <atomic>
#include <cstring>
#include <mutex>

#include "cos_log.h"
#include "cos_mem.h"
#include "cos_platform.h"
#include "mecf.h"
#include "merd_cfg.h"
#include "merd_cfg_int.h"
#include "merd_mgr.h"

namespace {

constexpr const char *kThreadName = "[MERD MGR]";
// Stack size in bytes passed to Cos_ThreadCreate for the manager loop.
constexpr uint32_t kThreadStack = 0x10000;      // bytes
constexpr uint32_t kLoopTimeoutMs = 1000;       // work-mode wait limit
constexpr uint32_t kBusySleepMs = 10;           // channels had work in the pass
// Wait limit for Cos_WorkModuleWait when the last pass reported no channel work; it is ten times
// the busy value, so an idle store wakes less often.
constexpr uint32_t kIdleSleepMs = 100;
constexpr uint32_t kPollMs = 5;                 // waiting callers and Merd_Stop look again this often
// Sign ids above this are refused by Merd_CheckParam, Merd_AddDescribe and SendProperty.
// Merd_DelTimeEx does not check the sign id, which lets Merd_DelTime pass UINT32_MAX.
constexpr uint32_t kSignMax = 0x7FFFFFFE;
constexpr uint32_t kPreRecordMax = 60;          // seconds
constexpr uint32_t kIconModeMax = 2;
// Merd_CheckParam accepts 0 or any value from this upward: a duration of 5 fails, 0 and 10 pass.
constexpr uint32_t kDurationMin = 10;           // seconds; 0 means no limit
// A camera reporting more streams than this fails Merd_CheckChannelInfo for every stream, stream 0
// included.
constexpr uint32_t kStreamMax = 2;

// Held for the whole of a start or stop, including Merd_Stop's waits for the loop and for the last
// callers.
std::mutex g_startLock;
std::mutex g_apiLock;
stru_MERD_MGR *g_pstMgr = nullptr;    // API lock
uint32_t g_uiUsers = 0;               // API lock
// Set by MgrProc on entry and cleared before g_bLoopDone is raised. While it is 0 no thread counts
// as the manager thread, including the short window between Cos_ThreadCreate and the loop's first
// store.
std::atomic<uint32_t> g_uiMgrTid{0};  // kernel id of the running loop
// Raised last by MgrProc, after the channels are closed. Merd_Stop spins on it, and SendAndWait
// uses it, together with a cleared run flag, to give up. StartLocked clears it before creating the
// thread, so a value left over from an earlier stop is never mistaken for the new loop's end.
std::atomic<bool> g_bLoopDone{false};
// While true the loop skips Merd_MgrPass entirely. No messages run and no channel steps, but the
// thread keeps waiting and callers can still queue.
std::atomic<bool> g_bHold{false};
int32_t g_iBaseLock = -1;             // start lock: the base's lock file while the store runs on it
std::atomic<bool> g_bReadOpen{false}; // start lock: the tree is open for reading only

constexpr const char *kLockName = "record.lock";

// Gives atomic access to the plain uiRun field, which both the loop and the control calls read and
// write. A value of 1 means the loop should keep running; Merd_Stop swaps it to 0.
std::atomic_ref<uint32_t> RunFlag(stru_MERD_MGR *mgr) { return std::atomic_ref<uint32_t>(mgr->uiRun); }

bool OnManagerThread() {
    const uint32_t tid = g_uiMgrTid.load();
    return tid != 0 && tid == Cos_ThreadSelf();
}

// The started manager record for the length of a call, or none.
class MgrUse {
public:
    // Takes the record only while uiStarted is set, so once Merd_Stop clears the flag every new
    // caller gets none. The user count it adds keeps Merd_Stop from freeing the record during the
    // call.
    MgrUse() {
        std::lock_guard<std::mutex> lock(g_apiLock);
        if (g_pstMgr != nullptr && g_pstMgr->uiStarted) {
            mgr_ = g_pstMgr;
            g_uiUsers++;
        }
    }
    // Only a use that actually took the record gives its count back.
    ~MgrUse() {
        if (mgr_ == nullptr) return;
        std::lock_guard<std::mutex> lock(g_apiLock);
        g_uiUsers--;
    }
    MgrUse(const MgrUse &) = delete;
    MgrUse &operator=(const MgrUse &) = delete;
    stru_MERD_MGR *get() const { return mgr_; }

private:
    stru_MERD_MGR *mgr_ = nullptr;
};

// Clears the whole buffer, then copies at most MERD_MSG_TEXT_LEN - 1 bytes, so aucText always ends
// in a zero. A null name leaves it empty.
void CopyName(char *out, const char *name) {
    memset(out, 0, MERD_MSG_TEXT_LEN);
    if (name != nullptr) memcpy(out, name, strnlen(name, MERD_MSG_TEXT_LEN - 1));
}

// Capped at 256, so logging a name never reads further. A null name has length 0.
uint32_t NameLen(const char *name) { return name != nullptr ? static_cast<uint32_t>(strnlen(name, 256)) : 0; }

// A free message, cleared, or NULL (logged) when 15 are waiting.
stru_MERD_MSG *MsgGetFree(stru_MERD_MGR *mgr) {
    // The loop only marks a finished message NONE. Here, under the same mutex, finished messages
    // move back to the free list first, so the limit check that follows counts only messages still
    // waiting.
    CosLockGuard lock(&mgr->stMutex);
    stru_COS_LIST_ITER it{};
    for (auto *m = static_cast<stru_MERD_MSG *>(Cos_ListLoopHead(&mgr->stBusyMsgs, &it)); m != nullptr;
         m = static_cast<stru_MERD_MSG *>(Cos_ListLoopNext(&mgr->stBusyMsgs, &it))) {
        if (m->uiType != EN_MERD_MSG_NONE) continue;
        Cos_ListLoopRmv(&mgr->stBusyMsgs, &it);
        Cos_List_NodeAddTail(&mgr->stFreeMsgs, &m->stNode);
    }
    if (mgr->stBusyMsgs.uiCount >= MERD_MSG_BUSY_MAX) {
        COS_LOG_WARN(MERD_LOGSTR, "Too Many Busy Msg :%u ", mgr->stBusyMsgs.uiCount);
        return nullptr;
    }
    // Reuses a recycled message when one exists and allocates only when the free list is empty.
    auto *m = static_cast<stru_MERD_MSG *>(Cos_list_NodeTakeHead(&mgr->stFreeMsgs));
    if (m == nullptr) m = static_cast<stru_MERD_MSG *>(COS_MALLOCCLR(sizeof(stru_MERD_MSG)));
    if (m == nullptr) return nullptr;
    *m = stru_MERD_MSG{};
    Cos_list_NodeInit(&m->stNode, m);
    return m;
}

void MsgQueue(stru_MERD_MGR *mgr, stru_MERD_MSG *m) {
    CosLockGuard lock(&mgr->stMutex);
    // Appending at the tail keeps arrival order, and NextMsg always takes the oldest unfinished
    // entry.
    Cos_List_NodeAddTail(&mgr->stBusyMsgs, &m->stNode);
}

// Queues a message built by fill; false (with the sender's warning) when no
// message is free.
template <class Fill>
bool Send(stru_MERD_MGR *mgr, const char *failText, uint32_t cam, uint32_t stream, Fill fill) {
    // fill runs after the message is taken and before it is queued, so the loop never sees a
    // half-built message. failText receives cam and stream as its format arguments.
    stru_MERD_MSG *m = MsgGetFree(mgr);
    if (m == nullptr) {
        COS_LOG_WARN(MERD_LOGSTR, failText, cam, stream);
        return false;
    }
    fill(m);
    MsgQueue(mgr, m);
    return true;
}

// Written under the manager mutex, the same lock SendAndWait polls under, so the caller sees
// result, failure flag and uiDone together.
void FinishWait(stru_MERD_MGR *mgr, stru_MERD_MSG_WAIT *wait, bool failed, uint64_t result) {
    CosLockGuard lock(&mgr->stMutex);
    wait->ullResult = result;
    wait->uiFailed = failed ? 1 : 0;
    wait->uiDone = 1;
}

// Runs a message of a waiting caller on the manager thread: at once when the
// caller is that thread, else queued and waited for.
template <class Fill>
bool SendAndWait(stru_MERD_MGR *mgr, const char *failText, uint32_t cam, Fill fill, uint64_t *result) {
    // The wait record lives on this caller's stack, and the message only points to it. A caller on
    // the manager thread must not poll here, because the loop it waits for is itself;
    // Merd_DelOldFile and Merd_Compatible320 check OnManagerThread before coming here.
    stru_MERD_MSG_WAIT wait{};
    stru_MERD_MSG *msg = nullptr;
    if (!Send(mgr, failText, cam, 0, [&](stru_MERD_MSG *m) {
            fill(m);
            // This pointer is how FinishWait and FailWaiters reach the waiting caller.
            m->pstWait = &wait;
            msg = m;
        }))
        return false;
    // The wait ends when FinishWait or FailWaiters marks it done, or when the run flag is 0 and
    // the loop has finished.
    for (;;) {
        {
            CosLockGuard lock(&mgr->stMutex);
            if (wait.uiDone) break;
            // Queued after the loop ended: nothing will run it.
            if (RunFlag(mgr).load() == 0 && g_bLoopDone.load()) {
                // Marking it NONE lets MsgGetFree recycle it, and NextMsg passes over it.
                msg->uiType = EN_MERD_MSG_NONE;
                wait.uiFailed = 1;
                break;
            }
        }
        Cos_Sleep(kPollMs);
    }
    *result = wait.ullResult;
    return wait.uiFailed == 0;
}

// Runs the whole reclaim in one call rather than day by day. freed starts at 0, so a root path
// error reports nothing freed.
uint32_t RunDelOld(uint64_t need, uint64_t *freed) {
    char root[MERD_PATH_LEN];
    *freed = 0;
    if (Merd_GetRootCheckPath(root) != COS_OK) {
        COS_LOG_ERR(MERD_LOGSTR, "Get Root Path Err");
        return COS_ERR;
    }
    return Merd_CfgRootDelOld(root, need, freed);
}

// The space reclaim of the message being carried out (manager thread).
stru_MERD_RECLAIM g_stReclaim{};

// One day of the queued space reclaim: false while days remain, so the
// message stays first in the queue and the channels step in between.
bool ReclaimStep(stru_MERD_MGR *mgr, stru_MERD_MSG *m) {
    // The first call for a message opens the reclaim; later passes go straight to the next step.
    if (!g_stReclaim.uiOpen) {
        char root[MERD_PATH_LEN];
        if (Merd_GetRootCheckPath(root) != COS_OK) {
            COS_LOG_ERR(MERD_LOGSTR, "Get Root Path Err");
            // Failures are reported as success with 0 bytes, or with whatever the open call
            // managed to free.
            FinishWait(mgr, m->pstWait, false, 0);
            return true;
        }
        if (Merd_CfgReclaimOpen(root, m->ullNeedBytes, &g_stReclaim) != COS_OK || !g_stReclaim.uiOpen) {
            FinishWait(mgr, m->pstWait, false, g_stReclaim.ullFreed);
            return true;
        }
    }
    // COS_OK means days remain. Returning false leaves the type set, so NextMsg returns this
    // message first on the next pass, and Merd_MgrPass stops so the channels get stepped in
    // between.
    if (Merd_CfgReclaimStep(&g_stReclaim) == COS_OK) return false;
    // Once the last day is done, the reclaim is closed and the total in ullFreed goes to the
    // waiting caller.
    Merd_CfgReclaimClose(&g_stReclaim);
    FinishWait(mgr, m->pstWait, false, g_stReclaim.ullFreed);
    return true;
}

// Carries out a message; false when it is not finished yet (space reclaim).
bool MsgRecvProcess(stru_MERD_MGR *mgr, stru_MERD_MSG *m) {
    // Suppressed while a reclaim is open, so a reclaim spanning many passes logs its type only on
    // its first step.
    if (!g_stReclaim.uiOpen) COS_LOG_INFO(MERD_LOGSTR, "[MSG:%p] Type:%u", static_cast<void *>(m), m->uiType);
    switch (m->uiType) {
    case EN_MERD_MSG_SESSION_START:
        Merd_SsMgrSessionSetStart(mgr, m);
        break;
    case EN_MERD_MSG_SESSION_STOP:
        Merd_SsMgrSessionSetStop(mgr, m->uiSessionId);
        break;
    case EN_MERD_MSG_DEL_TIME: {
        // The callback receives the caller's user value and 1 on failure, 0 on success.
        const uint32_t ret = Merd_CfgDelTime(m->uiCamId, m->uiSignId, m->ullDelFrom, m->ullDelTo);
        if (m->pfunCallback != nullptr)
            reinterpret_cast<PFUN_MERD_DELTIME>(m->pfunCallback)(m->uiDelUserValue, ret != COS_OK ? 1 : 0);
        break;
    }
    case EN_MERD_MSG_DEL_EID:
        // No result goes back; the caller only learned that the message was queued.
        Merd_CfgEventDelEid(m->uiCamId, m->ullEventId, m->ullDataPos);
        break;
    case EN_MERD_MSG_ADD_DESCRIBE:
        Merd_SsMgrSessionAddDescribe(mgr, m);
        break;
    case EN_MERD_MSG_SET_PROPERTY: {
        // Builds a full event record from the message fields, with uiValid set and uiEnd holding
        // the end marker.
        stru_MERD_EVENT rec{};
        rec.ullEventId = m->ullEventId;
        rec.ullPos = m->ullDataPos;
        rec.uiKind = m->uiKind;
        rec.uiSignId = m->uiSignId;
        rec.uiValid = 1;
        rec.uiProperty = m->uiProperty;
        rec.uiDuration = m->uiDuration;
        memcpy(rec.aucName, m->aucText, sizeof(rec.aucName));
        rec.uiEnd = MERD_CFG_END;
        Merd_CfgEventSet(m->uiCamId, &rec);
        break;
    }
    case EN_MERD_MSG_DEL_OLD:
        // This is the only case that can return false.
        return ReclaimStep(mgr, m);
    case EN_MERD_MSG_COMPATIBLE: {
        const uint32_t ret = Merd_CfgCompatible320(m->pucOldDir, m->pucOldName, m->uiCamId, m->uiStreamId,
                                                   m->uiSignId, m->uiStartTime, m->uiDuration);
        // The waiting caller learns success or failure only; the result stays 0.
        FinishWait(mgr, m->pstWait, ret != COS_OK, 0);
        break;
    }
    default:
        COS_LOG_ERR(MERD_LOGSTR, "[MSG:%p] Type:Err", static_cast<void *>(m));
        break;
    }
    return true;
}

// The oldest busy message not yet done, or NULL.
stru_MERD_MSG *NextMsg(stru_MERD_MGR *mgr) {
    // Entries already marked NONE but not yet recycled are skipped, so they never run twice.
    // Because the oldest unfinished entry comes back, an unfinished reclaim stays ahead of later
    // messages.
    CosLockGuard lock(&mgr->stMutex);
    stru_COS_LIST_ITER it{};
    for (auto *m = static_cast<stru_MERD_MSG *>(Cos_ListLoopHead(&mgr->stBusyMsgs, &it)); m != nullptr;
         m = static_cast<stru_MERD_MSG *>(Cos_ListLoopNext(&mgr->stBusyMsgs, &it)))
        if (m->uiType != EN_MERD_MSG_NONE) return m;
    return nullptr;
}

// Fails the waiting callers whose messages no loop will run.
void FailWaiters(stru_MERD_MGR *mgr) {
    // Called by Merd_Stop once the loop has ended. Only messages with a waiting caller are
    // touched; messages without one stay unrun.
    CosLockGuard lock(&mgr->stMutex);
    stru_COS_LIST_ITER it{};
    for (auto *m = static_cast<stru_MERD_MSG *>(Cos_ListLoopHead(&mgr->stBusyMsgs, &it)); m != nullptr;
         m = static_cast<stru_MERD_MSG *>(Cos_ListLoopNext(&mgr->stBusyMsgs, &it))) {
        if (m->uiType == EN_MERD_MSG_NONE || m->pstWait == nullptr) continue;
        // Both flags are set under the mutex the waiter polls under, so it returns failed.
        m->pstWait->uiFailed = 1;
        m->pstWait->uiDone = 1;
        m->uiType = EN_MERD_MSG_NONE;
    }
}

// Records its thread id first, so calls made from this thread (callbacks included) can tell they
// are on it. The loop does one pass per turn until the run flag drops. Afterwards it closes any
// reclaim in progress and every channel, clears its id and raises g_bLoopDone last, which is what
// Merd_Stop waits for.
uint32_t MgrProc(void *arg) {
    auto *mgr = static_cast<stru_MERD_MGR *>(arg);
    g_uiMgrTid.store(Cos_ThreadSelf());
    while (RunFlag(mgr).load()) {
        // When held, busy counts as 0, so the idle wait is used.
        const uint32_t busy = g_bHold.load() ? 0 : Merd_MgrPass(mgr);
        Cos_WorkModuleWait(0, kLoopTimeoutMs, busy > 0 ? kBusySleepMs : kIdleSleepMs);
    }
    Merd_CfgReclaimClose(&g_stReclaim);
    Merd_MgrCloseChannel(mgr);
    // The id is cleared before the done flag, so once Merd_Stop sees done, OnManagerThread is
    // false everywhere.
    g_uiMgrTid.store(0);
    g_bLoopDone.store(true);
    return 0;
}

// A missing root is normal on a first run. Otherwise it removes stale temporary files, handles the
// chunk root and loads the tree. A load error is only logged, and the start goes on.
void MgrLoad() {
    char root[MERD_PATH_LEN];
    if (Merd_GetRootCheckPath(root) != COS_OK) {
        COS_LOG_INFO(MERD_LOGSTR, "Root Path Not Exist! Maybe The First Run");
        return;
    }
    Merd_CfgRmvStaleTmp(root);
    Merd_CfgChunkRoot(root);
    const uint32_t ret = Merd_CfgLoadRoot(root);
    if (ret != COS_OK) COS_LOG_CALLERR(MERD_LOGSTR, "Merd_CfgLoadRoot", ret);
}

// Undoes a start that failed after the record was made.
void Undo(stru_MERD_MGR *mgr) {
    // Undoes the start in reverse order: base lock, manager setup, memory, base path, then the
    // record itself. Merd_Stop ends with this too.
    if (g_iBaseLock >= 0) Cos_FileLockGive(g_iBaseLock);
    g_iBaseLock = -1;
    Merd_MgrTearDown(mgr);
    Merd_MemDeInit();
    Merd_SetBasePath(nullptr);
    COS_FREE(mgr);
}

uint32_t StartLocked(const char *path) {
    // The caller holds the start lock. A read-only open blocks a writer start. An already
    // published record with the right magic counts as success, so repeated starts are harmless; a
    // wrong magic is an error.
    if (g_bReadOpen.load()) {
        COS_LOG_ERR(MERD_LOGSTR, "Module Open For Reading");
        return COS_ERR;
    }
    {
        std::lock_guard<std::mutex> lock(g_apiLock);
        if (g_pstMgr != nullptr) {
            if (g_pstMgr->uiMagic == MERD_MGR_MAGIC) {
                COS_LOG_INFO(MERD_LOGSTR, "Module Already Start");
                return COS_OK;
            }
            COS_LOG_ERR(MERD_LOGSTR, "Module Start But Magic %u != %u ", g_pstMgr->uiMagic, MERD_MGR_MAGIC);
            return COS_ERR;
        }
    }
    // The length is checked before anything is allocated, so a long path fails with no side
    // effects. len + 1 bytes are copied later; for example, a length of MERD_PATH_LEN - 1 still
    // leaves room for the zero.
    const size_t len = strlen(path);
    if (len >= MERD_PATH_LEN) {
        COS_LOG_ERR(MERD_LOGSTR, "Path Len Err %d", static_cast<int>(len));
        return COS_ERR;
    }
    auto *mgr = static_cast<stru_MERD_MGR *>(COS_MALLOCCLR(sizeof(stru_MERD_MGR)));
    if (mgr == nullptr) {
        COS_LOG_CALLERR(MERD_LOGSTR, "Merd_MgrInit", COS_ERR);
        return COS_ERR;
    }
    // Before setup succeeds, only the allocation needs freeing; from here on, Undo handles the
    // cleanup.
    if (Merd_MgrSetUp(mgr) != COS_OK) {
        COS_FREE(mgr);
        COS_LOG_CALLERR(MERD_LOGSTR, "Merd_MgrInit", COS_ERR);
        return COS_ERR;
    }
    if (Merd_SetBasePath(path) != COS_OK || Merd_MemInit() != COS_OK) {
        COS_LOG_CALLERR(MERD_LOGSTR, "Merd_MemInit", COS_ERR);
        Undo(mgr);
        return COS_ERR;
    }
    // A missing base directory is created with user-only permissions.
    if (!Cos_DirIsExist(path) && Cos_DirMake(path, EN_COS_FILE_PERM_USR) != COS_OK) {
        COS_LOG_CALLERR(MERD_LOGSTR, "Cos_DirMake", COS_ERR);
        Undo(mgr);
        return COS_ERR;
    }
    // One writer per base: a second process would repair and close the
    // files a live recorder is writing.
    char lockPath[MERD_PATH_LEN];
    // If the lock path cannot be formatted, this counts as a plain error without trying the lock.
    const uint32_t taken = Merd_PathFormat(lockPath, "%s/%s", path, kLockName)
                               ? Cos_FileLockTake(lockPath, &g_iBaseLock)
                               : COS_ERR;
    if (taken != COS_OK) {
        if (taken == COS_FILE_LOCK_BUSY) COS_LOG_ERR(MERD_LOGSTR, "Base %s Is Used By Another Recorder", path);
        else COS_LOG_CALLERR(MERD_LOGSTR, "Cos_FileLockTake", taken);
        Undo(mgr);
        // A held lock returns MERD_START_BUSY, so callers can tell "another recorder" apart from
        // other failures.
        return taken == COS_FILE_LOCK_BUSY ? MERD_START_BUSY : COS_ERR;
    }
    memcpy(mgr->aucBasePath, path, len + 1);
    // The run flag is set before the thread exists, so the loop's first check passes.
    RunFlag(mgr).store(1);
    MgrLoad();
    // Cleared before the thread starts, so a done flag left by an earlier stop cannot end a new
    // wait early.
    g_bLoopDone.store(false);
    COS_THREAD thread = nullptr;
    if (Cos_ThreadCreate(kThreadName, EN_COS_THREAD_PRIO_NORMAL, kThreadStack, &MgrProc, mgr, nullptr, &thread) !=
        COS_OK) {
        // The flag is dropped before Undo tears the record down.
        RunFlag(mgr).store(0);
        COS_LOG_ERR(MERD_LOGSTR, "[MERD MGR] Create failed");
        COS_LOG_CALLERR(MERD_LOGSTR, "Merd_MgrStart", COS_ERR);
        Undo(mgr);
        return COS_ERR;
    }
    mgr->hThread = thread;
    {
        // Published only after the thread exists, so MgrUse never finds a half-made record. The
        // loop may already be running passes over an empty queue before this.
        std::lock_guard<std::mutex> lock(g_apiLock);
        mgr->uiStarted = 1;
        g_pstMgr = mgr;
    }
    COS_LOG_INFO(MERD_LOGSTR, "Module Start");
    return COS_OK;
}

// A null name has length 0 and passes. Names of MERD_MSG_TEXT_LEN bytes or more are refused rather
// than cut short by CopyName.
uint32_t CheckName(const char *name) { return NameLen(name) < MERD_MSG_TEXT_LEN ? COS_OK : COS_ERR; }

}  // namespace

uint32_t Merd_MgrPass(stru_MERD_MGR *pstMgr) {
    // Messages queued during the pass wait for the next one, so a flood of
    // requests cannot starve the channels.
    uint32_t budget;
    {
        CosLockGuard lock(&pstMgr->stMutex);
        // The budget is the busy list length at the start, finished entries included. It caps the
        // messages this pass runs; a null from NextMsg ends the pass early.
        budget = pstMgr->stBusyMsgs.uiCount;
    }
    for (; budget > 0; budget--) {
        stru_MERD_MSG *m = NextMsg(pstMgr);
        if (m == nullptr) break;
        // An unfinished reclaim stops the pass with its type still set, and it resumes on the next
        // pass.
        if (!MsgRecvProcess(pstMgr, m)) break;
        CosLockGuard lock(&pstMgr->stMutex);
        // Marked NONE under the mutex; MsgGetFree later moves it to the free list. For waiting
        // types, FinishWait has already released the caller.
        m->uiType = EN_MERD_MSG_NONE;
    }
    // The channel work count decides the busy or idle wait in MgrProc.
    return Merd_MgrProcChannels(pstMgr);
}

// Holding only skips passes. The thread keeps running and queueing still works, so messages pile
// up until MsgGetFree refuses more.
void Merd_MgrHold(bool bHold) { g_bHold.store(bHold); }

bool Merd_MgrIsStarted() {
    std::lock_guard<std::mutex> lock(g_apiLock);
    return g_pstMgr != nullptr && g_pstMgr->uiStarted;
}

// True for a read-only open as well as a started writer.
bool Merd_IsReadable() { return g_bReadOpen.load() || Merd_MgrIsStarted(); }

// Opens a base for reading only: it sets the base path and memory but creates no manager, no
// thread and no lock file. It is refused while a writer or another read open exists, and the
// directory must already exist.
uint32_t Merd_StartRead(const char *pucPath) {
    COS_CHECK_PTR(MERD_LOGSTR, pucPath);
    std::lock_guard<std::mutex> startLock(g_startLock);
    {
        std::lock_guard<std::mutex> lock(g_apiLock);
        if (g_pstMgr != nullptr || g_bReadOpen.load()) {
            COS_LOG_ERR(MERD_LOGSTR, "Module Already Start");
            return COS_ERR;
        }
    }
    if (!Cos_DirIsExist(pucPath) || Merd_SetBasePath(pucPath) != COS_OK) {
        COS_LOG_ERR(MERD_LOGSTR, "Base %s Not Readable", pucPath);
        return COS_ERR;
    }
    if (Merd_MemInit() != COS_OK) {
        Merd_SetBasePath(nullptr);
        COS_LOG_CALLERR(MERD_LOGSTR, "Merd_MemInit", COS_ERR);
        return COS_ERR;
    }
    g_bReadOpen.store(true);
    COS_LOG_INFO(MERD_LOGSTR, "Module Open For Reading %s", pucPath);
    return COS_OK;
}

uint32_t Merd_StopRead() {
    std::lock_guard<std::mutex> startLock(g_startLock);
    // The swap makes a second stop, or a stop with nothing open, return COS_OK without tearing
    // anything down.
    if (!g_bReadOpen.exchange(false)) return COS_OK;
    Merd_MemDeInit();
    Merd_SetBasePath(nullptr);
    return COS_OK;
}

// Unlike MgrUse, this returns the record even when uiStarted is 0 and adds no user count.
stru_MERD_MGR *Merd_MgrGet() {
    std::lock_guard<std::mutex> lock(g_apiLock);
    return g_pstMgr;
}

uint32_t Merd_Start(const char *pucPath) {
    COS_CHECK_PTR(MERD_LOGSTR, pucPath);
    std::lock_guard<std::mutex> lock(g_startLock);
    return StartLocked(pucPath);
}

uint32_t Merd_Stop() {
    // On the manager thread this call would wait for its own loop to end, so it is refused.
    if (OnManagerThread()) {
        COS_LOG_ERR(MERD_LOGSTR, "Module Stop Refused On Its Own Thread ");
        return COS_ERR;
    }
    std::lock_guard<std::mutex> startLock(g_startLock);
    stru_MERD_MGR *mgr;
    {
        std::lock_guard<std::mutex> lock(g_apiLock);
        mgr = g_pstMgr;
        if (mgr == nullptr) {
            COS_LOG_INFO(MERD_LOGSTR, "Module Not Start");
            return COS_OK;
        }
        if (mgr->uiMagic != MERD_MGR_MAGIC) {
            COS_LOG_ERR(MERD_LOGSTR, "Module Start But Magic %u != %u ", mgr->uiMagic, MERD_MGR_MAGIC);
            return COS_ERR;
        }
        // Clearing this under the API lock makes every later MgrUse come back empty.
        mgr->uiStarted = 0;
    }
    // The swap returns the old flag. If it was already 0, no loop is waited for.
    if (RunFlag(mgr).exchange(0) != 0) {
        // The loop closes every channel on its way out; wait for that
        // however long it takes, then let the thread record go.
        while (!g_bLoopDone.load()) Cos_Sleep(kPollMs);
        Cos_ThreadDelete(static_cast<COS_THREAD>(mgr->hThread));
    } else {
        COS_LOG_INFO(MERD_LOGSTR, "Module Already Stoped ");
    }
    // With the loop gone, callers still polling in SendAndWait are released as failed.
    FailWaiters(mgr);
    // Waits for every MgrUse holder to finish. The record is unpublished in the same locked step
    // that sees the count at 0.
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(g_apiLock);
            if (g_uiUsers == 0) {
                g_pstMgr = nullptr;
                break;
            }
        }
        Cos_Sleep(kPollMs);
    }
    COS_LOG_INFO(MERD_LOGSTR, "Module Stop");
    // No caller holds the record by now, so Undo can free it.
    Undo(mgr);
    return COS_OK;
}

// Ids that are negative as int32, i.e. 0x80000000 and above, are refused. With a camera count of
// 4, ids 0 to 3 pass and 4 fails; the same rule applies to streams against the camera's stream
// count.
uint32_t Merd_CheckChannelInfo(uint32_t uiCamId, uint32_t uiStreamId) {
    uint32_t cams = 0;
    if (Mecf_ParamGet_CamCount(MECF_KEYID_OWNER, &cams) != COS_OK || cams > MERD_CAM_MAX ||
        static_cast<int32_t>(uiCamId) < 0 || uiCamId >= cams) {
        COS_LOG_ERR(MERD_LOGSTR, "Cam:%d Count:%d ", static_cast<int>(uiCamId), static_cast<int>(cams));
        return COS_ERR;
    }
    uint32_t streams = 0;
    if (Mecf_ParamGet_CamStreamCount(MECF_KEYID_OWNER, uiCamId, &streams) != COS_OK || streams > kStreamMax ||
        static_cast<int32_t>(uiStreamId) < 0 || uiStreamId >= streams) {
        COS_LOG_ERR(MERD_LOGSTR, "Stream:%d Count:%d ", static_cast<int>(uiStreamId), static_cast<int>(streams));
        return COS_ERR;
    }
    return COS_OK;
}

uint32_t Merd_CheckParam(uint32_t uiCamId, uint32_t uiStreamId, uint32_t uiSignId, uint32_t uiPreRecord,
                         uint32_t uiDuration, uint32_t uiIconMode) {
    // Examples: a pre-record of 61 fails, an icon mode of 3 fails, and a duration of 5 fails while
    // 0 passes. The channel check comes last.
    if (static_cast<int32_t>(uiCamId) < 0 || static_cast<int32_t>(uiStreamId) < 0 || uiPreRecord > kPreRecordMax ||
        uiIconMode > kIconModeMax || uiSignId > kSignMax || (uiDuration != 0 && uiDuration < kDurationMin)) {
        COS_LOG_ERR(MERD_LOGSTR, "Cam:%d Stream:%d PreTime:%u duration:%u Icon:%u Sign:%u",
                    static_cast<int>(uiCamId), static_cast<int>(uiStreamId), uiPreRecord, uiDuration, uiIconMode,
                    uiSignId);
        return COS_ERR;
    }
    return Merd_CheckChannelInfo(uiCamId, uiStreamId);
}

// Returns the new session id, or 0 on any failure. If no manager record exists, the store is first
// started lazily on the cache path.
uint32_t Merd_SessionStart(uint32_t uiCamId, uint32_t uiStreamId, uint32_t uiSignId, uint32_t uiPreRecord,
                           uint32_t uiDuration, uint32_t uiIconMode, uint64_t *pullEventId, void *pvUserData,
                           PFUN_MERD_SESSION_STATUS pfunStatus) {
    bool absent;
    {
        std::lock_guard<std::mutex> lock(g_apiLock);
        absent = g_pstMgr == nullptr;
    }
    // Absence is read under the API lock and the start lock is taken afterwards. If another thread
    // started the store in between, StartLocked sees the published record and returns COS_OK.
    if (absent) {
        const char *cache = Cos_GetCachePath();
        if (cache == nullptr || cache[0] == '\0') {
            COS_LOG_ERR(MERD_LOGSTR, "No Record Path");
            return 0;
        }
        std::lock_guard<std::mutex> lock(g_startLock);
        if (StartLocked(cache) != COS_OK) return 0;
    }
    // Merd_Stop may run between the start and this point, in which case the use comes back empty.
    MgrUse use;
    stru_MERD_MGR *mgr = use.get();
    if (mgr == nullptr) {
        COS_LOG_ERR(MERD_LOGSTR, "Module Not Start ");
        return 0;
    }
    if (Merd_CheckParam(uiCamId, uiStreamId, uiSignId, uiPreRecord, uiDuration, uiIconMode) != COS_OK) return 0;
    const uint32_t alive = Merd_SsMgrGetSessionCount(mgr, uiCamId, uiStreamId);
    if (alive >= MERD_SESSION_MAX) {
        COS_LOG_WARN(MERD_LOGSTR, " Cam:%d Stream:%d Have Too Many Alive Session :%u ", static_cast<int>(uiCamId),
                     static_cast<int>(uiStreamId), alive);
        return 0;
    }
    // The time is read once, before the message is built.
    const int64_t now = Cos_Time();
    uint32_t session = 0;
    uint64_t eid = 0;
    if (!Send(mgr, "[MSG SEND SESSION START] Cant Get Free Msg", uiCamId, uiStreamId, [&](stru_MERD_MSG *m) {
            // The id is drawn inside fill, so a failed Send consumes none. Event id = time << 32 |
            // session: with time 100 and session 7 it is 429496729607.
            session = Merd_MgrNewSessionId(mgr);
            eid = uint64_t(static_cast<uint32_t>(now)) << 32 | session;
            m->uiType = EN_MERD_MSG_SESSION_START;
            m->uiKind = EN_MERD_KIND_EVENT;
            m->uiCamId = uiCamId;
            m->uiStreamId = uiStreamId;
            m->uiPreRecord = uiPreRecord;
            m->uiDuration = uiDuration;
            m->uiIconMode = uiIconMode;
            m->uiSignId = uiSignId;
            m->uiSessionId = session;
            m->ullEventId = eid;
            m->pfunCallback = reinterpret_cast<void *>(pfunStatus);
            m->pvUserData = pvUserData;
        }))
        return 0;
    // The event id is written only when the message was queued.
    if (pullEventId != nullptr) *pullEventId = eid;
    COS_LOG_INFO(MERD_LOGSTR, "[MSG SEND SESSION START] Cam:%d Stream:%d Session:%u ", static_cast<int>(uiCamId),
                 static_cast<int>(uiStreamId), session);
    return session;
}

// Fire-and-forget: COS_OK means the stop was queued, not that the session existed.
uint32_t Merd_SessionStop(uint32_t uiSessionId) {
    MgrUse use;
    if (use.get() == nullptr) {
        COS_LOG_ERR(MERD_LOGSTR, "Module Not Start SessionId:%u", uiSessionId);
        return COS_ERR;
    }
    COS_LOG_INFO(MERD_LOGSTR, "Stop Session:%u", uiSessionId);
    if (!Send(use.get(), "[MSG SEND SESSION STOP] Cant Get Free Msg", 0, 0, [&](stru_MERD_MSG *m) {
            m->uiType = EN_MERD_MSG_SESSION_STOP;
            m->uiKind = EN_MERD_KIND_EVENT;
            m->uiSessionId = uiSessionId;
        }))
        return COS_ERR;
    COS_LOG_INFO(MERD_LOGSTR, "[MSG SEND SESSION STOP] Session:%u Set Stop", uiSessionId);
    return COS_OK;
}

// Returns the new event id, or 0 on failure. A uiTime of 0 means "now"; that case is flagged in
// uiTimeTakenNow and also sets the id's high half.
uint64_t Merd_AddDescribe(uint32_t uiCamId, uint32_t uiStreamId, uint32_t uiTime, uint32_t uiDuration,
                          uint32_t uiSignId, uint32_t uiIconMode, uint32_t uiProperty, const char *pucName) {
    MgrUse use;
    if (use.get() == nullptr) {
        COS_LOG_ERR(MERD_LOGSTR, "Module Not Start ");
        return 0;
    }
    if (Merd_CheckChannelInfo(uiCamId, uiStreamId) != COS_OK) return 0;
    if (CheckName(pucName) != COS_OK || uiSignId > kSignMax) {
        COS_LOG_ERR(MERD_LOGSTR, "Cam:%u Stream:%u, pucDescribe:%.255s Len:%u Sign Id:%u Err", uiCamId,
                    uiStreamId, pucName != nullptr ? pucName : "", NameLen(pucName), uiSignId);
        return 0;
    }
    stru_MERD_MGR *mgr = use.get();
    uint64_t eid = 0;
    if (!Send(mgr, "Cam:%d Stream:%d Can't Get Free Msg", uiCamId, uiStreamId, [&](stru_MERD_MSG *m) {
            const uint32_t session = Merd_MgrNewSessionId(mgr);
            const uint32_t t = uiTime != 0 ? uiTime : static_cast<uint32_t>(Cos_Time());
            eid = uint64_t(t) << 32 | session;
            m->uiType = EN_MERD_MSG_ADD_DESCRIBE;
            m->uiKind = EN_MERD_KIND_DESCRIBE;
            m->uiCamId = uiCamId;
            m->uiStreamId = uiStreamId;
            m->uiTimeTakenNow = uiTime == 0 ? 1 : 0;
            m->uiDuration = uiDuration;
            m->uiIconMode = uiIconMode;
            m->uiSignId = uiSignId;
            m->uiProperty = uiProperty;
            CopyName(m->aucText, pucName);
            m->uiSessionId = session;
            m->ullEventId = eid;
        }))
        return 0;
    return eid;
}

namespace {

// Shared by both property calls. Only stream 0 is checked, and the error log shows the event id
// only for the describe kind.
uint32_t SendProperty(uint32_t kind, uint32_t cam, uint64_t eid, uint32_t sign, uint32_t property, uint32_t duration,
                      const char *name) {
    MgrUse use;
    if (use.get() == nullptr) {
        COS_LOG_ERR(MERD_LOGSTR, "Module Not Start ");
        return COS_ERR;
    }
    if (Merd_CheckChannelInfo(cam, 0) != COS_OK) return COS_ERR;
    if (CheckName(name) != COS_OK || sign > kSignMax) {
        if (kind == EN_MERD_KIND_EVENT)
            COS_LOG_ERR(MERD_LOGSTR, "Cam:%u, pucDescribe:%.255s Len:%u SignId:%u Err", cam, name != nullptr ? name : "",
                        NameLen(name), sign);
        else
            COS_LOG_ERR(MERD_LOGSTR, "Cam:%u EiD:%llx, pucDescribe:%.255s Len:%u SignId:%u Err", cam,
                        static_cast<unsigned long long>(eid), name != nullptr ? name : "", NameLen(name), sign);
        return COS_ERR;
    }
    return Send(use.get(), "Cam:%d Can't Get Free Msg", cam, 0,
                [&](stru_MERD_MSG *m) {
                    m->uiType = EN_MERD_MSG_SET_PROPERTY;
                    m->uiKind = kind;
                    m->uiCamId = cam;
                    m->ullEventId = eid;
                    m->uiSignId = sign;
                    m->uiProperty = property;
                    m->uiDuration = duration;
                    CopyName(m->aucText, name);
                })
               ? COS_OK
               : COS_ERR;
}

}  // namespace

uint32_t Merd_SetEventProperty(uint32_t uiCamId, uint64_t ullEventId, uint32_t uiSignId, uint32_t uiProperty,
                               const char *pucName) {
    // Event properties carry no duration.
    return SendProperty(EN_MERD_KIND_EVENT, uiCamId, ullEventId, uiSignId, uiProperty, 0, pucName);
}

uint32_t Merd_SetDescribeProperty(uint32_t uiCamId, uint64_t ullEventId, uint32_t uiSignId, uint32_t uiProperty,
                                  uint32_t uiDuration, const char *pucName) {
    return SendProperty(EN_MERD_KIND_DESCRIBE, uiCamId, ullEventId, uiSignId, uiProperty, uiDuration, pucName);
}

uint32_t Merd_DelEvent(uint32_t uiCamId, const stru_CBRD_EVENT_INF *pstInf) {
    COS_CHECK_PTR(MERD_LOGSTR, pstInf);
    MgrUse use;
    if (use.get() == nullptr) {
        COS_LOG_ERR(MERD_LOGSTR, "Module Not Start ");
        return COS_ERR;
    }
    if (Merd_CheckChannelInfo(uiCamId, 0) != COS_OK) return COS_ERR;
    // An event id of 0 is refused before anything is queued.
    if (pstInf->ullEventId == 0) {
        COS_LOG_ERR(MERD_LOGSTR, "Cam:%u Eid:%llx Err", uiCamId, 0ULL);
        return COS_ERR;
    }
    return Send(use.get(), "Cam:%d Can't Get Free Msg", uiCamId, 0,
                [&](stru_MERD_MSG *m) {
                    m->uiType = EN_MERD_MSG_DEL_EID;
                    m->uiCamId = uiCamId;
                    m->ullEventId = pstInf->ullEventId;
                    m->ullDataPos = pstInf->ullDataPos;
                })
               ? COS_OK
               : COS_ERR;
}

uint32_t Merd_DelTime(uint32_t uiCamId, int64_t llStart, int64_t llStop) {
    // UINT32_MAX is passed as the sign id and no callback is set.
    return Merd_DelTimeEx(uiCamId, UINT32_MAX, llStart, llStop, 0, nullptr);
}

uint32_t Merd_DelTimeEx(uint32_t uiCamId, uint32_t uiSignId, int64_t llStart, int64_t llStop, uint32_t uiUserValue,
                        PFUN_MERD_DELTIME pfunDone) {
    MgrUse use;
    if (use.get() == nullptr) {
        COS_LOG_ERR(MERD_LOGSTR, "Module Not Start");
        return COS_ERR;
    }
    if (Merd_CheckChannelInfo(uiCamId, 0) != COS_OK) return COS_ERR;
    const int64_t now = Cos_Time();
    // The range is clamped: a negative start becomes 0, and a stop after now becomes now (stop
    // 5000 with now 1000 gives 1000). The log shows both as 32-bit values.
    if (llStart < 0) llStart = 0;
    if (llStop > now) llStop = now;
    COS_LOG_INFO(MERD_LOGSTR, "Cam:%u Del Event From:%u To:%u ", uiCamId, static_cast<uint32_t>(llStart),
                 static_cast<uint32_t>(llStop));
    return Send(use.get(), "Cam:%d Can't Get Free Msg", uiCamId, 0,
                [&](stru_MERD_MSG *m) {
                    m->uiType = EN_MERD_MSG_DEL_TIME;
                    m->uiCamId = uiCamId;
                    m->uiSignId = uiSignId;
                    m->ullDelFrom = static_cast<uint64_t>(llStart);
                    m->ullDelTo = static_cast<uint64_t>(llStop);
                    m->uiDelUserValue = uiUserValue;
                    m->pfunCallback = reinterpret_cast<void *>(pfunDone);
                })
               ? COS_OK
               : COS_ERR;
}

// Returns the bytes freed, or 0 when not started or when the request could not be queued or was
// failed. On the manager thread the whole reclaim runs at once; elsewhere it runs day by day in
// the loop while the caller waits.
uint64_t Merd_DelOldFile(uint64_t ullBytes) {
    MgrUse use;
    if (use.get() == nullptr) {
        COS_LOG_ERR(MERD_LOGSTR, "Module Not Start");
        return 0;
    }
    uint64_t freed = 0;
    if (OnManagerThread()) {
        RunDelOld(ullBytes, &freed);
        return freed;
    }
    if (!SendAndWait(
            use.get(), "Cam:%d Can't Get Free Msg", 0,
            [&](stru_MERD_MSG *m) {
                m->uiType = EN_MERD_MSG_DEL_OLD;
                m->ullNeedBytes = ullBytes;
            },
            &freed))
        return 0;
    return freed;
}

// The caller waits until the loop has run the message, because the message stores only the two
// string pointers, so the strings stay in use for that whole time. On the manager thread the
// conversion runs directly.
uint32_t Merd_Compatible320(const char *pucOldDir, const char *pucOldName, uint32_t uiCamId, uint32_t uiStreamId,
                            uint32_t uiSignId, uint32_t uiStartTime, uint32_t uiDuration) {
    COS_CHECK_PTR(MERD_LOGSTR, pucOldDir);
    COS_CHECK_PTR(MERD_LOGSTR, pucOldName);
    MgrUse use;
    if (use.get() == nullptr) {
        COS_LOG_ERR(MERD_LOGSTR, "Module Not Start");
        return COS_ERR;
    }
    if (OnManagerThread())
        return Merd_CfgCompatible320(pucOldDir, pucOldName, uiCamId, uiStreamId, uiSignId, uiStartTime, uiDuration);
    uint64_t unused = 0;
    return SendAndWait(
               use.get(), "Cam:%d Can't Get Free Msg", uiCamId,
               [&](stru_MERD_MSG *m) {
                   m->uiType = EN_MERD_MSG_COMPATIBLE;
                   m->uiCamId = uiCamId;
                   m->uiStreamId = uiStreamId;
                   m->uiSignId = uiSignId;
                   m->uiStartTime = uiStartTime;
                   m->uiDuration = uiDuration;
                   m->pucOldDir = pucOldDir;
                   m->pucOldName = pucOldName;
               },
               &unused)
               ? COS_OK
               : COS_ERR;
}
