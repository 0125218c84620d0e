// Store start and stop, the counters, the three listeners and their
// dispatchers, and the change routing: which change goes to the peers, to
// the info server, or becomes info-server queries and handshakes.
//
// Start and stop run on the SDK's start-up thread (the business core's
// engine set-up), never concurrently with each other. Init makes the
// folders, the mutex, the own record and the thread "PID_MECF"; a failed
// step undoes every earlier one, so a later Init starts clean. Destroy
// marks the store stopping, waits until the loop has left (it writes the
// pending blocks and frees the peer records on its way out), then frees the
// remaining lists once.
//
// Listeners are atomic pointers and are always called with the store's
// mutex released; routing holds the mutex only while it reads a record.
#include <cstring>

#include "cos_file.h"
#include "cos_log.h"
#include "cos_md5.h"
#include "cos_mem.h"
#include "cos_msg.h"
#include "cos_platform.h"
#include "cos_str.h"
#include "mecf_int.h"
#include "mecf_sync_int.h"

namespace {

// Thread name passed to Cos_ThreadCreate when Init starts the manager loop.
constexpr const char *kThreadName = "PID_MECF";
constexpr uint32_t kThreadStack = 0x10000;  // the design's 64 KiB
// Destroy polls the loop's exit this often and logs a slow exit this often.
constexpr uint32_t kExitPollMs = 10;
// With 10 ms polls, `waited` reaches multiples of 3000 exactly, so a slow exit is warned at 3000
// ms, 6000 ms and so on. There is no timeout.
constexpr uint32_t kExitLogMs = 3000;

constexpr uint32_t kCmdPush = 1;     // method of a peer command
constexpr uint32_t kBusNeedOwn = 12; // push to every peer and upload

// When true before Init, no loop thread is made and hThread stays null. Destroy then writes the
// pending changes itself.
std::atomic<bool> g_threadless{false};
// Raised before the thread is created and cleared by MgrThread when the loop returns. Destroy
// cannot mistake a loop that has not started yet for one that has already left.
std::atomic<bool> g_loopRunning{false};

// Joins the three parts into one zero-filled allocation that the caller frees with COS_FREE; a
// null part counts as empty. For example, "A", "B" and null give "AB", with three bytes allocated.
// If all three parts are empty, the result is null.
char *StrcatAlloc(const char *a, const char *b, const char *c) {
    const char *parts[] = {a != nullptr ? a : "", b != nullptr ? b : "", c != nullptr ? c : ""};
    size_t len = 0;
    for (const char *p : parts) len += strlen(p);
    if (len == 0) {
        COS_LOG_ERR(MECF_LOGSTR, "App Key ID Err");
        return nullptr;
    }
    // The zero fill makes the buffer an empty string, so the strcat calls below can append from
    // its start. The extra byte holds the terminator.
    auto *out = static_cast<char *>(COS_MALLOCCLR(len + 1));
    if (out == nullptr) {
        COS_LOG_CALLERR(MECF_LOGSTR, "COS_MALLOCCLR", COS_ERR_MEM);
        return nullptr;
    }
    for (const char *p : parts) strcat(out, p);
    return out;
}

// "%x" per byte, no zero padding.
void DigestHex(const char *text, char out[MECF_DIGEST_DIR_LEN]) {
    unsigned char digest[COS_MD5_DIGEST_LEN];
    // The MD5 of the whole identity string: company, app and third part joined.
    Cos_Md5Digest(reinterpret_cast<const unsigned char *>(text), static_cast<int32_t>(strlen(text)), digest);
    size_t pos = 0;
    out[0] = '\0';
    // Each byte is written with no padding, so the text length varies: 0x0a gives "a" and 0xff
    // gives "ff". Sixteen bytes therefore give 16 to 32 characters. `pos` advances by what each
    // call wrote, and the bound shrinks by the same amount.
    for (unsigned char b : digest) {
        pos += static_cast<size_t>(Cos_Vsnprintf(out + pos, MECF_DIGEST_DIR_LEN - pos, "%x", b));
    }
}

// "conf" under the work path, made owner-only when missing; NULL on failure.
char *ConfPath() {
    const char *work = Cos_GetWorkPath();
    if (work == nullptr || work[0] == '\0') {
        COS_LOG_ERR(MECF_LOGSTR, "Can't Get Work Path");
        return nullptr;
    }
    const size_t n = strlen(work);
    // Only one separator is added: "/data/" and "/data" both give "/data/conf". Indexing `n - 1`
    // is reached only after the empty path was rejected above.
    char *path = Cos_VsPrintfAlloc(work[n - 1] == '/' ? "%s%s" : "%s/%s", work, "conf");
    if (path == nullptr) return nullptr;
    if (Cos_DirMake(path, EN_COS_FILE_PERM_USR) != COS_OK) {
        COS_LOG_ERR(MECF_LOGSTR, "Make Dir %s ", path);
        COS_FREE(path);
        return nullptr;
    }
    return path;
}

// Job lists belong to the query, upload and command layers. Their records
// are plain allocations holding their node; while an HTTP client is
// registered a job may still be referenced by its callbacks, so it is left
// rather than freed under them.
void FreeJobList(stru_COS_LIST *pstList, const char *pucName) {
    // An empty list needs neither freeing nor a reset.
    if (pstList->uiCount == 0) return;
    // The header is zeroed without freeing the nodes, so the list reads as empty at the next Init
    // while the jobs remain with the HTTP client.
    if (Mecf_ExtHttpRegistered()) {
        COS_LOG_WARN(MECF_LOGSTR, "Leave %u %s Jobs To The Http Client", pstList->uiCount, pucName);
        *pstList = stru_COS_LIST{};
        return;
    }
    while (void *p = Cos_list_NodeTakeHead(pstList)) COS_FREE(p);
}

// Everything Init made except the thread; run by a failed Init and by Destroy.
void Teardown(stru_MECF_MGR *m) {
    // Cleared first, before any record or list below is freed, and before the mutex is deleted.
    m->uiInitFlag.store(0, std::memory_order_release);
    {
        std::lock_guard<std::recursive_mutex> files(Mecf_FileLock());  // no record freed under a hold
        MecfLockGuard lock;
        // Frees both the dirty list and the key-id list of peer records, with each record's
        // support and charge lists.
        Mecf_MemRmvAllPeer(m);
        Mecf_MemFreeAttention(m);
        FreeJobList(&m->stSyncEngList, "SYNC_ENG");
        FreeJobList(&m->stSyncBusList, "SYNC_BUS");
        // No HTTP request refers to a command job: always freed here.
        while (void *p = Cos_list_NodeTakeHead(&m->stCmdList)) COS_FREE(p);
        FreeJobList(&m->stQueryList, "QUERY");
        // Only the own record's lists are freed; the record itself is part of the manager.
        Mecf_MemFreeRecordLists(&m->stOwnerInf);
    }
    // Deleted only after the guard's scope has closed, so no hold of the mutex is still open here.
    Cos_MutexDelete(&m->stMutex);
    COS_FREE(m->pucCfgPath);
    COS_FREE(m->pucIdentity);
    m->pucCfgPath = nullptr;
    // The pointers are nulled so that a failed later Init, or a second Teardown, does not free
    // them again.
    m->pucIdentity = nullptr;
    // Cleared so that a later threadless Init leaves Destroy on the flush path.
    m->hThread = nullptr;
}

// Entry of the "PID_MECF" thread. However Mecf_mgr returns, the running flag that Destroy polls is
// cleared after it.
uint32_t MgrThread(void *pvArg) {
    const uint32_t rc = Mecf_mgr(pvArg);
    g_loopRunning.store(false, std::memory_order_release);
    return rc;
}

}  // namespace

// Takes effect only at the next Init, the only reader.
void Mecf_SetThreadless(bool on) { g_threadless.store(on); }

uint32_t Mecf_Init(uint32_t uiServiceType, const char *pucCompanyId, const char *pucAppId, const char *pucThird) {
    if (uiServiceType != EN_MECF_SERVICE_TYPE_STREAMER && uiServiceType != EN_MECF_SERVICE_TYPE_VIEWER) {
        COS_LOG_ERR(MECF_LOGSTR, "Unknow Service Type:%d", static_cast<int>(uiServiceType));
        return COS_ERR;
    }
    // A second Init returns OK without using its arguments, so the identity of the first Init
    // stays.
    if (Mecf_IsStarted()) return COS_OK;
    stru_MECF_MGR *m = &g_stMecfMgr;
    Mecf_MgrReset(m);
    m->pucCfgPath = ConfPath();
    if (m->pucCfgPath == nullptr) {
        // Nothing has been allocated yet, so there is nothing to undo.
        MECF_LOG_INPARAM("(_VOID *)(g_stMecfMgr.pucCfgPath)");
        return COS_ERR_PARAM;
    }
    m->pucIdentity = StrcatAlloc(pucCompanyId, pucAppId, pucThird);
    if (m->pucIdentity == nullptr) {
        COS_LOG_CALLERR(MECF_LOGSTR, "Mecf_StrcatAlloc", COS_ERR);
        COS_FREE(m->pucCfgPath);
        m->pucCfgPath = nullptr;
        return COS_ERR;
    }
    // The digest of the identity is written into aucDigestDir before anything else can fail.
    DigestHex(m->pucIdentity, m->aucDigestDir);
    // On failure, the two strings allocated above are freed and nulled; the flag has not been
    // raised yet.
    if (Cos_MutexCreate(&m->stMutex) != COS_OK) {
        COS_LOG_CALLERR(MECF_LOGSTR, "Cos_MutexCreate", COS_ERR);
        COS_FREE(m->pucCfgPath);
        COS_FREE(m->pucIdentity);
        m->pucCfgPath = m->pucIdentity = nullptr;
        return COS_ERR;
    }
    Mecf_MgrOwnerDefaults(m, uiServiceType);
    // From here on the flag is set, so any later failure must go through Teardown, which clears it
    // again.
    m->uiInitFlag.store(MECF_STATE_RUNNING, std::memory_order_release);
    Mecf_Load(MECF_KEYID_OWNER, uiServiceType);
    {
        MecfLockGuard lock;
        // Set after the owner load, so the service type given to Init replaces any value the load
        // wrote. pstSelf points at the record itself, as it does for peer records.
        m->stOwnerInf.stCertificate.service = uiServiceType;
        m->stOwnerInf.pstSelf = &m->stOwnerInf;
    }
    // Only a streamer sets the attention defaults and loads the attention list; a viewer starts
    // with an empty one.
    if (uiServiceType == EN_MECF_SERVICE_TYPE_STREAMER) {
        {
            MecfLockGuard lock;
            m->uiAttentionMaxCount = MECF_ATTENTION_DEFAULT_MAX;
            m->uiAttentionOffLineInterval = MECF_ATTENTION_DEFAULT_OFFLINE_S;
        }
        Mecf_LoadAttention();
    }
    if (!g_threadless.load()) {
        g_loopRunning.store(true, std::memory_order_release);
        if (Cos_ThreadCreate(kThreadName, EN_COS_THREAD_PRIO_NORMAL, kThreadStack, &MgrThread, nullptr, nullptr,
                             &m->hThread) != COS_OK) {
            g_loopRunning.store(false, std::memory_order_release);
            COS_LOG_ERR(MECF_LOGSTR, "Thread Create Failed");
            // Undoes everything, including the flag, the mutex and both strings.
            Teardown(m);
            return COS_ERR;
        }
    }
    COS_LOG_INFO(MECF_LOGSTR, "Mecf Init Ok. CID:%llu SDK VERSION:%s SERVICE:%s",
                 static_cast<unsigned long long>(m->stOwnerInf.stCertificate.cid),
                 m->stOwnerInf.stCertificate.plat_version, Mecf_ServiceTypeName(uiServiceType));
    return COS_OK;
}

uint32_t Mecf_Destroy() {
    stru_MECF_MGR *m = &g_stMecfMgr;
    if (!Mecf_IsStarted()) {
        COS_LOG_INFO(MECF_LOGSTR, "Mecf Not Init.");
        return COS_OK;
    }
    // The loop reads this state to leave; Mecf_IsStarted is checked only before the store.
    m->uiInitFlag.store(MECF_STATE_STOPPING, std::memory_order_release);
    COS_LOG_INFO(MECF_LOGSTR, "Thread Stop");
    // A null handle means Init ran threadless, so no loop exists to write the pending blocks.
    if (m->hThread == nullptr) {
        Mecf_SyncFileFlushDirty();  // no loop: pending changes written here
    } else {
        // Teardown runs only after the loop has cleared the running flag. If it freed the lists
        // earlier, they would be freed while the loop was still in them.
        Cos_ThreadDelete(m->hThread);
        // The loop leaves within one step; the lists are freed only after it
        // has, however long a pass takes.
        for (uint32_t waited = 0; g_loopRunning.load(std::memory_order_acquire); waited += kExitPollMs) {
            if (waited != 0 && waited % kExitLogMs == 0) COS_LOG_WARN(MECF_LOGSTR, "Wait Mgr Exit %u ms", waited);
            Cos_Sleep(kExitPollMs);
        }
    }
    COS_LOG_INFO(MECF_LOGSTR, "Free Mem");
    Teardown(m);
    return COS_OK;
}

// Wraps around skipping zero: after 0xFFFFFFFF the next id is 1. Zero is returned only when the
// store is not started.
uint32_t Mecf_NewMsgId() {
    if (!Mecf_IsStarted()) return 0;
    MecfLockGuard lock;
    if (++g_stMecfMgr.uiMsgId == 0) ++g_stMecfMgr.uiMsgId;
    return g_stMecfMgr.uiMsgId;
}

// Same rule as the message id: never zero once started, so zero marks a stopped store.
uint32_t Mecf_NewSupportGen() {
    if (!Mecf_IsStarted()) return 0;
    MecfLockGuard lock;
    if (++g_stMecfMgr.uiSupportGen == 0) ++g_stMecfMgr.uiSupportGen;
    return g_stMecfMgr.uiSupportGen;
}

// ---- listeners and dispatchers ----

uint32_t Mecf_RegCfgChangeFun(PFUN_MECF_CFG_CHANGE pfunFun) {
    // No started check, so a listener can be registered before Init. Registering null silences it,
    // because dispatch skips a null pointer.
    g_stMecfMgr.pfunCfgChange.store(pfunFun);
    return COS_OK;
}

uint32_t Mecf_RegCfgErrFun(PFUN_MECF_CFG_ERR pfunFun) {
    g_stMecfMgr.pfunCfgErr.store(pfunFun);
    return COS_OK;
}

uint32_t Mecf_RegSupportChangeFun(PFUN_MECF_SUPPORT_CHANGE pfunFun) {
    // Unlike the two functions above, this one needs a started store.
    MECF_CHECK_MGR_RET(COS_ERR_PARAM);
    g_stMecfMgr.pfunSupportChange.store(pfunFun);
    return COS_OK;
}

namespace {
// Mecf_NoticeDeferChange may take the change instead of the listener. In that case, and when no
// listener is set, the result is still COS_OK.
uint32_t Change(uint64_t ullKeyId, uint32_t uiType, uint32_t uiValue) {
    MECF_CHECK_MGR_RET(COS_ERR_PARAM);
    if (Mecf_NoticeDeferChange(ullKeyId, uiType, uiValue)) return COS_OK;
    if (PFUN_MECF_CFG_CHANGE f = g_stMecfMgr.pfunCfgChange.load()) f(ullKeyId, uiType, uiValue);
    return COS_OK;
}
// Type and module are 0 for plain errors. Only the wrappers below choose them.
uint32_t Err(uint64_t ullKeyId, uint32_t uiType, uint32_t uiModuleId, uint32_t uiCode) {
    MECF_CHECK_MGR_RET(COS_ERR_PARAM);
    if (PFUN_MECF_CFG_ERR f = g_stMecfMgr.pfunCfgErr.load()) f(ullKeyId, uiType, uiModuleId, uiCode);
    return COS_OK;
}
}  // namespace

// The value handed to the listener is 0 for a plain change, the package id for a charge change and
// the module id for a bus change.
uint32_t Mecf_CfgChangeFun(uint64_t ullKeyId, uint32_t uiType) { return Change(ullKeyId, uiType, 0); }
uint32_t Mecf_CfgChargeChange(uint64_t ullKeyId, uint32_t uiPackageId) {
    return Change(ullKeyId, EN_MECF_CFG_TYPE_CHARGE, uiPackageId);
}
uint32_t Mecf_CfgBusChangeFun(uint64_t ullKeyId, uint32_t uiModuleId) {
    return Change(ullKeyId, EN_MECF_CFG_TYPE_BUS, uiModuleId);
}
uint32_t Mecf_CfgErrFun(uint64_t ullKeyId, uint32_t uiCode) { return Err(ullKeyId, 0, 0, uiCode); }
uint32_t Mecf_EngCfgErrFun(uint64_t ullKeyId, uint32_t uiType, uint32_t uiCode) {
    return Err(ullKeyId, uiType, 0, uiCode);
}
uint32_t Mecf_BusCfgErrFun(uint64_t ullKeyId, uint32_t uiModuleId, uint32_t uiCode) {
    return Err(ullKeyId, EN_MECF_CFG_TYPE_BUS, uiModuleId, uiCode);
}

uint32_t Mecf_SupportChangeFun(uint32_t uiModuleId, uint64_t ullSupport) {
    MECF_CHECK_MGR_RET(COS_ERR_PARAM);
    if (PFUN_MECF_SUPPORT_CHANGE f = g_stMecfMgr.pfunSupportChange.load()) {
        f(uiModuleId, ullSupport);
    } else {
        COS_LOG_INFO(MECF_LOGSTR, "SUPPORT-INF PID:%u [%s] But Nobody Listen", uiModuleId,
                     Mecf_SupportName(ullSupport));
    }
    return COS_OK;
}

// ---- change routing ----

namespace {

// What routing reads of a record, copied under the mutex.
struct RecordView {
    // Holds copies of the record's fields, so routing can use them after the mutex is released and
    // the record may have been freed.
    uint32_t uiClass = 0;
    char aucVersion[MECF_TEXT_LEN] = {};
};

// False for an unknown key id and for a peer record not yet in use, since Mecf_MemKeyIdGet returns
// null for both. The last byte is set to zero so the copied version is always terminated.
bool ViewRecord(uint64_t ullKeyId, RecordView *v) {
    MecfLockGuard lock;
    stru_MECF_KEYID_INF *p = Mecf_MemKeyIdGet(ullKeyId);
    if (p == nullptr) return false;
    v->uiClass = p->stCertificate.version_class;
    memcpy(v->aucVersion, p->stCertificate.plat_version, MECF_TEXT_LEN);
    v->aucVersion[MECF_TEXT_LEN - 1] = '\0';
    return true;
}

unsigned long long Ull(uint64_t v) { return static_cast<unsigned long long>(v); }

}  // namespace

// For the own record, a server source gives note and push-all, and any other source adds upload.
// For a peer, any source but the UI gives only note. A UI change gives note and upload for classes
// 1 to 3, note and push-peer for class 4, and note, push-peer and upload for any other class.
uint32_t Mecf_SyncNeedBits(uint64_t ullKeyId, uint32_t uiClass, uint32_t uiSrc) {
    if (ullKeyId == MECF_KEYID_OWNER) {
        return uiSrc == EN_MECF_SYNC_SRC_SERVER ? EN_MECF_SYNC_NEED_NOTE | EN_MECF_SYNC_NEED_PUSH_ALL
                                                : EN_MECF_SYNC_NEED_NOTE | EN_MECF_SYNC_NEED_PUSH_ALL |
                                                      EN_MECF_SYNC_NEED_UPLOAD;
    }
    if (uiSrc != EN_MECF_SYNC_SRC_UI) return EN_MECF_SYNC_NEED_NOTE;
    switch (uiClass) {
    case EN_MECF_VERSION_CLASS_1:
    case EN_MECF_VERSION_CLASS_2:
    case EN_MECF_VERSION_CLASS_3:
        return EN_MECF_SYNC_NEED_NOTE | EN_MECF_SYNC_NEED_UPLOAD;
    case EN_MECF_VERSION_CLASS_4:
        return EN_MECF_SYNC_NEED_NOTE | EN_MECF_SYNC_NEED_PUSH_PEER;
    default:
        return EN_MECF_SYNC_NEED_NOTE | EN_MECF_SYNC_NEED_PUSH_PEER | EN_MECF_SYNC_NEED_UPLOAD;
    }
}

uint32_t Mecf_NtySync(uint64_t ullKeyId, uint32_t uiType, uint32_t uiContent, uint32_t uiSrc) {
    RecordView v;
    if (!ViewRecord(ullKeyId, &v)) {
        MECF_LOG_INPARAM("(_VOID *)(pstInf)");
        return COS_ERR_PARAM;
    }
    const uint32_t need = Mecf_SyncNeedBits(ullKeyId, v.uiClass, uiSrc);
    const char *typeName = Mecf_CfgTypeName(uiType);
    // The extra line for class 1 is logged as info; unknown classes and those above 4 are logged
    // as a warning.
    if (ullKeyId != MECF_KEYID_OWNER && uiSrc == EN_MECF_SYNC_SRC_UI) {
        if (v.uiClass == EN_MECF_VERSION_CLASS_1) {
            COS_LOG_INFO(MECF_LOGSTR, "%llu [%s] Cfg Changed [%s]", Ull(ullKeyId), v.aucVersion, typeName);
        } else if (v.uiClass == EN_MECF_VERSION_CLASS_UNKNOWN || v.uiClass > EN_MECF_VERSION_CLASS_4) {
            COS_LOG_WARN(MECF_LOGSTR, "%llu [%s] Cfg Changed [%s]", Ull(ullKeyId), v.aucVersion, typeName);
        }
    }
    COS_LOG_INFO(MECF_LOGSTR, "%llu [%s] Cfg Changed [%s] From %s", Ull(ullKeyId), v.aucVersion, typeName,
                 Mecf_SyncSrcName(uiSrc));
    // Either push bit queues one push command for the engine type.
    if (need & (EN_MECF_SYNC_NEED_PUSH_PEER | EN_MECF_SYNC_NEED_PUSH_ALL)) {
        Mecf_CmdAdd(ullKeyId, kCmdPush, EN_MECF_CFG_KIND_ENG, uiType, 0, 0);
    }
    if (need & EN_MECF_SYNC_NEED_UPLOAD) {
        MecfLockGuard lock;  // the record is handed over only while the mutex is held
        // The record is looked up again because it may have been removed since the view. If it is
        // gone, no upload is queued and COS_OK is still returned.
        if (stru_MECF_KEYID_INF *p = Mecf_MemKeyIdGet(ullKeyId)) Mecf_SyncAdd(p, ullKeyId, uiType, uiContent, need);
    }
    return COS_OK;
}

uint32_t Mecf_NtyUpdate(uint64_t ullKeyId, uint32_t uiModuleId, uint32_t uiSrc) {
    // For the own record, the support entry must exist and hold exactly 1; any other value returns
    // MECF_ERR_NOT_SUPPORT with nothing queued.
    if (ullKeyId == MECF_KEYID_OWNER) {
        MECF_CHECK_MGR_RET(COS_ERR_PARAM);
        {
            MecfLockGuard lock;
            stru_MECF_SUPPORT *entry = Mecf_GetPidSupportInf(uiModuleId);
            if (entry == nullptr || entry->ullSupport != 1) {
                COS_LOG_INFO(MECF_LOGSTR, "[%llu] Module:%d Not Support[%p]", Ull(ullKeyId),
                             static_cast<int>(uiModuleId), static_cast<void *>(entry));
                return MECF_ERR_NOT_SUPPORT;
            }
            // In the hold that found the module supported: an upload queued
            // (and its need bit kept in the files) only while it is.
            Mecf_CmdAdd(MECF_KEYID_OWNER, kCmdPush, EN_MECF_CFG_KIND_BUS, uiModuleId, 0, 0);
            // A change that came from the server is pushed to peers but not uploaded back to it.
            if (uiSrc != EN_MECF_SYNC_SRC_SERVER) {
                Mecf_SyncBusAdd(&g_stMecfMgr.stOwnerInf, MECF_KEYID_OWNER, uiModuleId, kBusNeedOwn, entry);
            }
        }
        return COS_OK;
    }
    RecordView v;
    if (!ViewRecord(ullKeyId, &v)) {
        MECF_LOG_INPARAM("(_VOID *)(pstInf)");
        return COS_ERR_PARAM;
    }
    // Server-sourced changes to a peer are only logged.
    if (uiSrc == EN_MECF_SYNC_SRC_SERVER) {
        COS_LOG_INFO(MECF_LOGSTR, "%llu [%s] Cfg Don't Need Update [%u]", Ull(ullKeyId), v.aucVersion, uiModuleId);
        return COS_OK;
    }
    // Class 1 to 3 gives upload only, class 4 gives push only, and any other class gives both.
    // Unlike Mecf_SyncNeedBits, these bits never include note.
    uint32_t need = 0;
    bool push = false;
    switch (v.uiClass) {
    case EN_MECF_VERSION_CLASS_1:
        COS_LOG_INFO(MECF_LOGSTR, "%llu [%s] Cfg Changed [%u]", Ull(ullKeyId), v.aucVersion, uiModuleId);
        need = EN_MECF_SYNC_NEED_UPLOAD;
        break;
    case EN_MECF_VERSION_CLASS_2:
    case EN_MECF_VERSION_CLASS_3:
        need = EN_MECF_SYNC_NEED_UPLOAD;
        break;
    case EN_MECF_VERSION_CLASS_4:
        push = true;
        break;
    default:
        COS_LOG_WARN(MECF_LOGSTR, "%llu [%s] Cfg Changed [%u]", Ull(ullKeyId), v.aucVersion, uiModuleId);
        push = true;
        need = EN_MECF_SYNC_NEED_PUSH_PEER | EN_MECF_SYNC_NEED_UPLOAD;
        break;
    }
    // The push is queued before the upload, outside the mutex.
    if (push) Mecf_CmdAdd(ullKeyId, kCmdPush, EN_MECF_CFG_KIND_BUS, uiModuleId, 0, 0);
    if (need != 0) {
        MecfLockGuard lock;
        if (stru_MECF_KEYID_INF *p = Mecf_MemKeyIdGet(ullKeyId)) {
            // The own record's support entry for the module is passed along; it may be null when
            // the module is not listed.
            Mecf_SyncBusAdd(p, ullKeyId, uiModuleId, need, Mecf_GetPidSupportInf(uiModuleId));
        }
    }
    return COS_OK;
}

namespace {
// A mask matches a row when any bit is shared, and every matching row queues its kinds, up to two
// per row.
struct MaskRow {
    uint32_t uiMask;
    uint32_t auiKinds[2];
    uint32_t uiKindCount;
};
constexpr MaskRow kMaskQueries[] = {
    {0x015, {EN_MECF_QUERY_TYPE_DEVINFO}, 1},
    {0x022, {EN_MECF_QUERY_TYPE_ABILITY}, 1},
    {0x048, {EN_MECF_QUERY_TYPE_BUSSUPPORT, EN_MECF_QUERY_TYPE_SRVSUPPORT}, 2},
    {0x108, {EN_MECF_QUERY_TYPE_BUSSUPPORT}, 1},
    {0x08C, {EN_MECF_QUERY_TYPE_SERVICE}, 1},
    {0x204, {EN_MECF_QUERY_TYPE_BUSINESS}, 1},
};
}  // namespace

// For example, mask 0x008 matches rows 0x048, 0x108 and 0x08C. It calls Mecf_NtyQuery for
// BUSSUPPORT, SRVSUPPORT, BUSSUPPORT again, and SERVICE. Mask 0 queries nothing.
uint32_t Mecf_NtyServerCfgChanged(uint64_t ullKeyId, uint32_t uiMask) {
    if (!Mecf_IsStarted()) {
        MECF_LOG_INPARAM("(_VOID *)(pstMgr)");
        return COS_ERR;
    }
    uint64_t target = ullKeyId;
    if (Mecf_OwnServiceType() == EN_MECF_SERVICE_TYPE_VIEWER) {
        RecordView v;
        // A viewer skips class 4 peers. An unknown or not-yet-used key id still gets its queries.
        if (ViewRecord(ullKeyId, &v) && v.uiClass == EN_MECF_VERSION_CLASS_4) {
            COS_LOG_INFO(MECF_LOGSTR, "Recv %llu Cfg Changed [%u] But Peer Viersion Is [%s] Not Need Query",
                         Ull(ullKeyId), uiMask, v.aucVersion);
            return COS_OK;
        }
    } else {
        uint64_t ownCid;
        {
            MecfLockGuard lock;
            ownCid = g_stMecfMgr.stOwnerInf.stCertificate.cid;
        }
        // On a streamer, a notice for the own cid is dropped. Any other key id records the mask
        // against the own cid, and the queries go to the own record.
        if (ullKeyId == ownCid) return COS_OK;
        Mecf_Ext_SetUpdateState(ownCid, uiMask);
        target = MECF_KEYID_OWNER;
    }
    COS_LOG_INFO(MECF_LOGSTR, "Recv %llu Cfg Changed [%u]", Ull(ullKeyId), uiMask);
    for (const MaskRow &row : kMaskQueries) {
        if ((uiMask & row.uiMask) == 0) continue;
        for (uint32_t i = 0; i < row.uiKindCount; ++i) Mecf_NtyQuery(target, row.auiKinds[i]);
    }
    return COS_OK;
}

uint32_t Mecf_Nty_BusStatus(stru_MECF_KEYID_INF *pstInf, stru_MECF_SUPPORT *pstSupport, uint32_t uiNeed,
                            uint32_t uiModuleId) {
    // Returns early on a null record or support entry.
    COS_CHECK_PTR(COS_LOGSTR, pstInf);
    COS_CHECK_PTR(COS_LOGSTR, pstSupport);
    MecfLockGuard lock;  // callers (the status parser) hold it already; recursive
    const uint64_t key = pstInf->ullKeyId;
    // The own record gets no command. Its support entry's need is replaced by the upload bit
    // alone, and only when upload is asked for.
    if (key == MECF_KEYID_OWNER) {
        if (uiNeed & EN_MECF_SYNC_NEED_UPLOAD) pstSupport->uiNeed = EN_MECF_SYNC_NEED_UPLOAD;
        return COS_OK;
    }
    if (uiNeed & (EN_MECF_SYNC_NEED_PUSH_PEER | EN_MECF_SYNC_NEED_PUSH_ALL)) {
        Mecf_CmdAdd(key, kCmdPush, EN_MECF_CFG_KIND_BUS, uiModuleId, 0, 0);
    }
    if (uiNeed & EN_MECF_SYNC_NEED_UPLOAD) Mecf_SyncBusAdd(pstInf, key, uiModuleId, uiNeed, pstSupport);
    return COS_OK;
}

uint32_t Mecf_Nty_EngStatus(stru_MECF_KEYID_INF *pstInf, uint32_t uiType, uint32_t uiNeed) {
    COS_CHECK_PTR(COS_LOGSTR, pstInf);
    // A need of zero returns before the mutex is taken.
    if (uiNeed == 0) return COS_OK;
    MecfLockGuard lock;
    const uint64_t key = pstInf->ullKeyId;
    // The own record is never pushed from here.
    if (key != MECF_KEYID_OWNER && (uiNeed & (EN_MECF_SYNC_NEED_PUSH_PEER | EN_MECF_SYNC_NEED_PUSH_ALL))) {
        Mecf_CmdAdd(key, kCmdPush, EN_MECF_CFG_KIND_ENG, uiType, 0, 0);
    }
    // Passes UINT32_MAX as the content, where Mecf_NtySync passes the caller's value.
    if (uiNeed & EN_MECF_SYNC_NEED_UPLOAD) Mecf_SyncAdd(pstInf, key, uiType, UINT32_MAX, uiNeed);
    return COS_OK;
}

uint32_t Mecf_NtyPushDevInf() {
    // Queues a push of the own record's device information.
    Mecf_CmdAdd(MECF_KEYID_OWNER, kCmdPush, EN_MECF_CFG_KIND_ENG, EN_MECF_CFG_TYPE_DEVINFO, 0, 0);
    return COS_OK;
}

uint32_t Mecf_SetOnlineStatus(uint64_t ullKeyId, uint32_t uiStatus) {
    if (!Mecf_IsStarted()) {
        MECF_LOG_INPARAM("(_VOID *)(pstMgr)");
        return COS_ERR;
    }
    const uint32_t serviceType = Mecf_OwnServiceType();
    // The view is zero-filled, so copying one byte less than the field leaves the terminator in
    // place.
    RecordView v;
    {
        MecfLockGuard lock;
        stru_MECF_KEYID_INF *p = Mecf_MemKeyIdGet(ullKeyId);
        if (p == nullptr) {
            MECF_LOG_INPARAM("(_VOID *)(pstInf)");
            return COS_ERR_PARAM;
        }
        v.uiClass = p->stCertificate.version_class;
        memcpy(v.aucVersion, p->stCertificate.plat_version, MECF_TEXT_LEN - 1);
        COS_LOG_INFO(MECF_LOGSTR, "[%llu] [%s] %u %s", Ull(ullKeyId), v.aucVersion, v.uiClass,
                     Mecf_OnlineStatusName(uiStatus));
        // The status is stored before the attention entry is renewed, in the same hold.
        Mecf_AtomicSet(p->uiOnlineStatus, uiStatus);
        // In the same hold: an entry added after the peer's removal would
        // bring it back at the next start. A made-up peer stays in memory.
        if (ullKeyId != MECF_KEYID_OWNER && serviceType == EN_MECF_SERVICE_TYPE_STREAMER && p->uiUnvouched == 0) {
            Mecf_MemAttentionAdd(ullKeyId, static_cast<uint32_t>(Cos_Time()), 0);
        }
    }
    // The own record gets no queries or handshake.
    if (ullKeyId == MECF_KEYID_OWNER) return COS_OK;
    // Going offline only stores the status and renews the attention entry.
    if (uiStatus == EN_MECF_ONLINE_STATUS_ONLINE) {
        // Any class above 3 gets a handshake instead of queries.
        if (v.uiClass > EN_MECF_VERSION_CLASS_3) {
            Mecf_Cmd_HandShake(ullKeyId);
        } else {
            // Five queries are queued in this order for every class up to 3. Class 1 and above
            // then adds BUSINESS, and lower classes end with a handshake.
            for (uint32_t kind : {EN_MECF_QUERY_TYPE_ABILITY, EN_MECF_QUERY_TYPE_BUSSUPPORT,
                                  EN_MECF_QUERY_TYPE_SRVSUPPORT, EN_MECF_QUERY_TYPE_DEVINFO,
                                  EN_MECF_QUERY_TYPE_SERVICE}) {
                Mecf_NtyQuery(ullKeyId, kind);
            }
            if (v.uiClass >= EN_MECF_VERSION_CLASS_1) {
                Mecf_NtyQuery(ullKeyId, EN_MECF_QUERY_TYPE_BUSINESS);
            } else {
                Mecf_Cmd_HandShake(ullKeyId);
            }
        }
    }
    return COS_OK;
}

uint32_t Mecf_OnRecvMsg(void *pvMsg) {
    auto *pstMsg = static_cast<stru_COS_MSG *>(pvMsg);
    COS_CHECK_PTR(COS_LOGSTR, pstMsg);
    // Every message is logged on arrival, even before the started check.
    COS_LOG_INFO(MECF_LOGSTR, "Recv From %u Msg %u ", pstMsg->uiSrcPid, pstMsg->uiMsgId);
    MECF_CHECK_MGR_RET(COS_ERR_PARAM);
    // Any message that gets past the started check is logged as coming from an unknown source, and
    // COS_OK is returned.
    COS_LOG_ERR(MECF_LOGSTR, "Unknow Src %u ", pstMsg->uiSrcPid);
    return COS_OK;
}

// Reports 1 from thread creation until the loop returns, otherwise 0.
uint32_t Mecf_LoopRunning() { return g_loopRunning.load(std::memory_order_acquire) ? 1 : 0; }
