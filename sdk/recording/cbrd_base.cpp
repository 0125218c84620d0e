// The recording module's core: its record (one per process, made by
// Cbrd_Init, freed by Cbrd_Destroy), start and stop, the two module entries,
// the root path, the cached configuration flags, the application-storage
// setters and the recording names the local record reader resolves.
//
// Threads: init, destroy, start, stop and the direct-run control messages
// run on the business core's thread; the message entry on "COS_PID_MGR";
// the name callbacks on the transport's threads; the flag getters anywhere.
// The flag caches are atomics: a change is logged by the one caller whose
// exchange saw it. The record pointer itself is atomic so a late reader sees
// either the record or NULL; it is freed only after the module stopped.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "cbrd_int.h"
#include "cos_file.h"
#include "cos_log.h"
#include "cos_mem.h"
#include "cos_pid.h"
#include "cos_platform.h"
#include "cos_str.h"
#include "mecf.h"
#include "mefc_lcr.h"
#include "merd_cfg.h"

namespace {

// Null before Cbrd_Init and after Cbrd_Destroy. Entries load it once and then work on that local
// copy.
std::atomic<stru_CBRD_BASE *> g_pstCbrdBase{nullptr};

// Reloads the global rather than using the caller's local copy, and returns ret from the calling
// function when it is null.
#define CBRD_CHECK_BASE(ret)                                                                               \
    do {                                                                                                   \
        if (g_pstCbrdBase.load() == nullptr) {                                                             \
            COS_LOG_ERR("cos", "inparam err (%s) == %s", "(_VOID *)(g_pstCbrdBase)", "COS_NULL");          \
            return ret;                                                                                    \
        }                                                                                                  \
    } while (0)

// The reader's event-information callback returns nothing; the duration the
// parse gives is for the module's own callers.
void EventInfForReader(const char *pucName, stru_CBRD_EVENT_INF *pstInf) { (void)Cbrd_GetEventInf(pucName, pstInf); }

// The four numbers of a recording name and where its name part starts; only
// names of the reader's grammar are parsed.
struct NameFields {
    uint64_t ullEventId = 0;
    uint64_t ullPos = 0;
    uint32_t uiDuration = 0;
    uint32_t uiCamId = 0;
    // partLen runs from this point to the last '.'. For example, "12-0-1500-3-cam.event" gives the
    // part "cam" with length 3.
    const char *pucPart = nullptr;  // name part, ends at ".event"
    size_t partLen = 0;
};

// Reads one decimal field that must end in '-' and leaves p just past the '-'. The check keeps v ×
// 10 + d ≤ max. For example, with max UINT32_MAX, "4294967296-" fails on the last digit because
// 429496729 > (4294967295 − 6) / 10 = 428949... wait, that quotient is 429496728, and 429496729 >
// 429496728. On failure *out is untouched and p may stop mid-field.
bool Number(const char *&p, uint64_t max, uint64_t *out) {
    if (*p < '0' || *p > '9') return false;
    uint64_t v = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        const uint64_t d = static_cast<uint64_t>(*p - '0');
        if (v > (max - d) / 10) return false;
        v = v * 10 + d;
    }
    if (*p != '-') return false;
    p++;
    *out = v;
    return true;
}

// Runs only on names Mefc_LCR_NameValid accepts, and reads four '-'-terminated numbers. Duration
// and camera are bounded by UINT32_MAX, so the casts below cannot truncate. For example,
// "12-0-1500-3-12.event" gives event 12, position 0, 1500 ms and camera 3.
bool ParseName(const char *pucName, NameFields *f) {
    if (!Mefc_LCR_NameValid(pucName)) return false;
    const char *p = pucName;
    uint64_t dur = 0, cam = 0;
    if (!Number(p, UINT64_MAX, &f->ullEventId) || !Number(p, UINT64_MAX, &f->ullPos) ||
        !Number(p, UINT32_MAX, &dur) || !Number(p, UINT32_MAX, &cam))
        return false;
    f->uiDuration = static_cast<uint32_t>(dur);
    f->uiCamId = static_cast<uint32_t>(cam);
    f->pucPart = p;
    f->partLen = static_cast<size_t>(strrchr(p, '.') - p);
    return true;
}

// An MP4 clip carries its event id again as the name part.
bool IsMp4(const NameFields &f) {
    // 20 digits is the length of UINT64_MAX. Leading zeros are accepted, so both "12" and "012"
    // match event id 12.
    if (f.partLen == 0 || f.partLen > 20) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < f.partLen; i++) {
        const char c = f.pucPart[i];
        if (c < '0' || c > '9') return false;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    return v == f.ullEventId;
}

// Reads the own device's value and updates the cache; a change while
// started is logged once.
uint32_t Refresh(std::atomic<uint32_t> &cache, uint32_t (*get)(uint64_t, uint32_t *), const char *pucText) {
    uint32_t v = 0;
    if (get(MECF_KEYID_OWNER, &v) != COS_OK) v = 0;
    stru_CBRD_BASE *base = g_pstCbrdBase.load();
    if (base == nullptr) return v;
    const uint32_t old = cache.exchange(v);
    if (base->bStarted.load() && old != v)
        COS_LOG_INFO(CBRD_LOGSTR, "%s Change From %u To %u", pucText, old, v);
    return v;
}

// The gate always closes first. Then the chosen steps run in the order manager, cloud, store;
// failures are logged and not returned.
void StopSteps(stru_CBRD_BASE *base, bool mgr, bool cloud, bool store) {
    CbrdGateSet(base, false);
    if (mgr) {
        const uint32_t ret = Cbrd_MgrStop(base);
        if (ret != COS_OK) COS_LOG_CALLERR(CBRD_LOGSTR, "Cbrd_MgrStop", ret);
    }
    if (cloud) {
        const uint32_t ret = Cbrd_CloudMgrStop();
        if (ret != COS_OK) COS_LOG_CALLERR(CBRD_LOGSTR, "Cbrd_CloudMgrStop", ret);
    }
    if (store) {
        const uint32_t ret = Merd_Stop();
        if (ret != COS_OK) COS_LOG_CALLERR(CBRD_LOGSTR, "Merd_Stop", ret);
    }
}

}  // namespace

stru_CBRD_BASE *CbrdBase() { return g_pstCbrdBase.load(); }

// Returns true while holding the shared lock, and the caller must then call CbrdGateLeave. When
// the gate is closed, the lock is released and false is returned.
bool CbrdGateEnter(stru_CBRD_BASE *pstBase) {
    pstBase->stGate.lock_shared();
    if (pstBase->bGateOpen) return true;
    pstBase->stGate.unlock_shared();
    return false;
}
void CbrdGateLeave(stru_CBRD_BASE *pstBase) { pstBase->stGate.unlock_shared(); }
// The exclusive lock waits for every caller inside the gate to leave, so once this returns, no
// entry is still working under the old state.
void CbrdGateSet(stru_CBRD_BASE *pstBase, bool bOpen) {
    std::unique_lock<std::shared_mutex> lock(pstBase->stGate);
    pstBase->bGateOpen = bOpen;
}

// Copies the whole CBRD_PATH_LEN buffer under the mutex, so pucOut must hold at least that many
// bytes.
void CbrdCopyPath(stru_CBRD_BASE *pstBase, char *pucOut) {
    CosLockGuard lock(&pstBase->stMutex);
    memcpy(pucOut, pstBase->aucRootPath, CBRD_PATH_LEN);
}

// ---- life ----

uint32_t Cbrd_Init() {
    // A repeated init is a no-op that succeeds and keeps the existing record.
    if (g_pstCbrdBase.load() != nullptr) {
        COS_LOG_WARN(CBRD_LOGSTR, "Module Already Init!");
        return COS_OK;
    }
    stru_CBRD_BASE *base = new (std::nothrow) stru_CBRD_BASE();
    if (base == nullptr) {
        COS_LOG_CALLERR(CBRD_LOGSTR, "COS_MALLOCCLR", COS_ERR_MEM);
        return COS_ERR;
    }
    if (Cos_MutexCreate(&base->stMutex) != COS_OK) {
        COS_LOG_ERR(CBRD_LOGSTR, "Create Mutex Err");
        delete base;
        return COS_ERR;
    }
    // The record is published before the module entries and reader callbacks are registered, so
    // none of them can run and see null.
    g_pstCbrdBase.store(base);
    Cos_PidRegister(CBRD_PID, CBRD_LOGSTR, &Cbrd_OnRecvDRunMsg, &Cbrd_OnRecvMsg);
    Mefc_LCR_SetEventInfFunc(&EventInfForReader);
    Mefc_LCR_SetFullPathFunc(&Cbrd_GetMp4Inf);
    Mefc_LCR_SetMediaTypeFunc(&Cbrd_GetMediaType);
    Cbrd_Cfg_Init();
    return COS_OK;
}

// Stops the module if needed, unregisters, and clears the reader callbacks. Then it nulls the
// pointer before freeing channels, file operations, the mutex and the record, so later loads see
// null rather than freed memory.
uint32_t Cbrd_Destroy() {
    stru_CBRD_BASE *base = g_pstCbrdBase.load();
    if (base == nullptr) {
        COS_LOG_WARN(CBRD_LOGSTR, "Module Not Init!");
        return COS_OK;
    }
    if (base->bStarted.load()) Cbrd_Stop();
    Cos_PidUnRegister(CBRD_PID);
    Mefc_LCR_SetEventInfFunc(nullptr);
    Mefc_LCR_SetFullPathFunc(nullptr);
    Mefc_LCR_SetMediaTypeFunc(nullptr);
    g_pstCbrdBase.store(nullptr);
    Cbrd_MgrFreeChannels(base);
    CbrdFreeFileOps(base);
    Cos_MutexDelete(&base->stMutex);
    delete base;
    Cbrd_Cfg_Destory();
    return COS_OK;
}

// Each failing step is logged; the steps done are undone in reverse order,
// so a failed start leaves the module stopped and the store not running.
uint32_t Cbrd_Start() {
    stru_CBRD_BASE *base = g_pstCbrdBase.load();
    CBRD_CHECK_BASE(COS_ERR_PARAM);
    if (base->bStarted.load()) {
        COS_LOG_INFO(CBRD_LOGSTR, "Module Already Start!");
        return COS_OK;
    }
    // Fills the root path from the cache path only when it is still empty.
    uint32_t ret = Cbrd_GetPath();
    if (ret != COS_OK) {
        COS_LOG_CALLERR(CBRD_LOGSTR, "Cbrd_GetPath", ret);
        return COS_ERR;
    }
    char path[CBRD_PATH_LEN];
    CbrdCopyPath(base, path);
    if ((ret = Merd_Start(path)) != COS_OK) {
        COS_LOG_CALLERR(CBRD_LOGSTR, "Merd_Start", ret);
        return COS_ERR;
    }
    // The gate opens before the manager starts, and each failure path below closes it again
    // through StopSteps.
    CbrdGateSet(base, true);
    if ((ret = Cbrd_MgrStart(base)) != COS_OK) {
        COS_LOG_CALLERR(CBRD_LOGSTR, "Cbrd_MgrStart", ret);
        StopSteps(base, false, false, true);
        return COS_ERR;
    }
    if ((ret = Cbrd_CloudMgrStart()) != COS_OK) {
        COS_LOG_CALLERR(CBRD_LOGSTR, "Cbrd_CloudMgrStart", ret);
        StopSteps(base, true, false, true);
        return COS_ERR;
    }
    // Set only after every step succeeds, so Cbrd_GetMgr and the flag getters treat the module as
    // stopped for the whole of the start.
    base->bStarted.store(1);
    COS_LOG_INFO(CBRD_LOGSTR, "Start!");
    return COS_OK;
}

// The manager stops before the store, so that no session start meets a
// stopped store (which would start it again on the cache path).
uint32_t Cbrd_Stop() {
    stru_CBRD_BASE *base = g_pstCbrdBase.load();
    CBRD_CHECK_BASE(COS_ERR_PARAM);
    if (!base->bStarted.load()) {
        COS_LOG_INFO(CBRD_LOGSTR, "Module Not Start!");
        return COS_OK;
    }
    // Cleared before any step, so getters see the module as stopped at once. Each later step runs
    // even if an earlier one failed, and result reports whether any failed.
    base->bStarted.store(0);
    CbrdGateSet(base, false);
    uint32_t result = COS_OK;
    uint32_t ret = Cbrd_MgrStop(base);
    if (ret != COS_OK) {
        COS_LOG_CALLERR(CBRD_LOGSTR, "Cbrd_MgrStop", ret);
        result = COS_ERR;
    }
    if ((ret = Cbrd_CloudMgrStop()) != COS_OK) {
        COS_LOG_CALLERR(CBRD_LOGSTR, "Cbrd_CloudMgrStop", ret);
        result = COS_ERR;
    }
    if ((ret = Merd_Stop()) != COS_OK) {
        COS_LOG_CALLERR(CBRD_LOGSTR, "Merd_Stop", ret);
        result = COS_ERR;
    }
    COS_LOG_INFO(CBRD_LOGSTR, "Stop!");
    return result;
}

uint32_t Cbrd_IsStarted() {
    stru_CBRD_BASE *base = g_pstCbrdBase.load();
    return base != nullptr && base->bStarted.load() ? 1 : 0;
}

stru_CBRD_BASE *Cbrd_GetMgr() {
    stru_CBRD_BASE *base = g_pstCbrdBase.load();
    CBRD_CHECK_BASE(nullptr);
    return base->bStarted.load() ? base : nullptr;
}

// ---- module entries ----

uint32_t Cbrd_OnRecvDRunMsg(stru_COS_MSG *pstMsg, uint64_t *pxxlOut) {
    CBRD_CHECK_BASE(COS_ERR_PARAM);
    COS_CHECK_PTR(CBRD_LOGSTR, pstMsg);
    if (pstMsg->uiSrcPid == CBRD_PID_BASE) {
        if (pstMsg->uiMsgId == CBRD_MSG_START) Cbrd_Start();
        else if (pstMsg->uiMsgId == CBRD_MSG_STOP) Cbrd_Stop();
        else COS_LOG_ERR(CBRD_LOGSTR, "[CBRD DRUN MSG] Unknow CBAU Msg %u ", pstMsg->uiMsgId);
        return COS_OK;
    }
    if (pstMsg->uiSrcPid == CBRD_PID_CBMD) {
        if (pxxlOut == nullptr) return COS_ERR_PARAM;
        // A 256-byte buffer that is not freed here on success; its address goes out through
        // pxxlOut. On failure it is freed and the output is set to 0.
        char *pucName = static_cast<char *>(COS_MALLOCCLR(CBRD_PATH_LEN));
        COS_CHECK_PTR(CBRD_LOGSTR, pucName);
        const char *file = nullptr;
        // The result is not checked, so file may stay null; Cbrd_GetIconPath then asks the store
        // with zeroed information.
        Cos_MsgGetStr(pstMsg, 0, &file);
        if (Cbrd_GetIconPath(file, pucName) == COS_OK) {
            *pxxlOut = reinterpret_cast<uintptr_t>(pucName);
            return COS_OK;
        }
        free(pucName);
        *pxxlOut = 0;
        return COS_ERR;
    }
    COS_LOG_ERR(CBRD_LOGSTR, "[CBRD DRUN MSG] Unknow Src %u ", pstMsg->uiSrcPid);
    return COS_ERR;
}

uint32_t Cbrd_OnRecvMsg(stru_COS_MSG *pstMsg) {
    stru_CBRD_BASE *base = g_pstCbrdBase.load();
    if (base == nullptr || pstMsg == nullptr) return COS_ERR_PARAM;
    // A viewer's request is answered even while stopped (refused at once).
    if (pstMsg->uiSrcPid == CBRD_PID_CBCD) return Cbrd_MgrProcCbcdMsg(base, pstMsg);
    if (!base->bStarted.load()) {
        COS_LOG_WARN(CBRD_LOGSTR, "[CBRD MSG] Module Not Start ");
        return COS_OK;
    }
    if (pstMsg->uiSrcPid == CBRD_PID_CBDT) {
        uint32_t cam = 0, stream = 0;
        // Missing camera or stream keys fall back to 0. The alarm always uses the maximum
        // pre-record time and duration.
        if (Cos_MsgGetUI(pstMsg, 1, &cam) != COS_OK) cam = 0;
        if (Cos_MsgGetUI(pstMsg, 2, &stream) != COS_OK) stream = 0;
        return Cbrd_MgrNtyAlarm(base, cam, stream, CBRD_ALARM_PRE_MAX, CBRD_ALARM_DURATION_MAX);
    }
    COS_LOG_ERR(CBRD_LOGSTR, "[CBRD MSG] Unknow Src %u ", pstMsg->uiSrcPid);
    return COS_ERR;
}

// ---- root path ----

uint32_t Cbrd_GetPath() {
    stru_CBRD_BASE *base = g_pstCbrdBase.load();
    CBRD_CHECK_BASE(COS_ERR_PARAM);
    CosLockGuard lock(&base->stMutex);
    const char *cache = Cos_GetCachePath();
    // A path that is already set is kept. With no cache path, the root stays empty and the call
    // still returns COS_OK.
    if (base->aucRootPath[0] == '\0' && cache != nullptr) snprintf(base->aucRootPath, CBRD_PATH_LEN, "%s", cache);
    return COS_OK;
}

const char *Cbrd_MgrGetPath() {
    stru_CBRD_BASE *base = g_pstCbrdBase.load();
    CBRD_CHECK_BASE(nullptr);
    return base->aucRootPath;
}

uint32_t Cbrd_CheckPath(const char *pucPath) {
    if (pucPath == nullptr) {
        COS_LOG_ERR(CBRD_LOGSTR, "No Input Path");
        return COS_ERR;
    }
    if (Cos_DirIsExist(pucPath) != 1) {
        COS_LOG_ERR(CBRD_LOGSTR, "Path(%s) is Not Exist", pucPath);
        return COS_ERR;
    }
    return COS_OK;
}

// A change while started restarts the store on the new root with the gate
// closed, so the manager's next session starts on the new root.
uint32_t Cbrd_Prop_SetRecordPath(const char *pucPath) {
    stru_CBRD_BASE *base = g_pstCbrdBase.load();
    CBRD_CHECK_BASE(COS_ERR_PARAM);
    COS_CHECK_PTR(CBRD_LOGSTR, pucPath);
    char *copy = Cos_StrReplaceAlloc(pucPath, "\\", "/");
    if (copy == nullptr) {
        COS_LOG_ERR(CBRD_LOGSTR, "[CBRD PARAM SET] Path:%s ERR", pucPath);
        return COS_ERR_MEM;
    }
    size_t len = strlen(copy);
    if (len > 1 && copy[len - 1] == '/') copy[--len] = '\0';
    uint32_t ret = COS_OK;
    if (len >= CBRD_PATH_LEN) {
        COS_LOG_ERR(CBRD_LOGSTR, "[CBRD PARAM SET] Path:%s ERR", copy);
        free(copy);
        return COS_ERR;
    }
    if ((ret = Cbrd_CheckPath(copy)) != COS_OK) {
        COS_LOG_CALLERR(CBRD_LOGSTR, "Cbrd_CheckPath", ret);
        free(copy);
        return COS_ERR;
    }
    char old[CBRD_PATH_LEN];
    CbrdCopyPath(base, old);
    COS_LOG_INFO(CBRD_LOGSTR, "Set Path! Old(%s)  New:%s", old, copy);
    uint32_t result = COS_OK;
    // While stopped, the path is stored as given. While started, an identical path changes
    // nothing.
    if (!base->bStarted.load()) {
        CosLockGuard lock(&base->stMutex);
        snprintf(base->aucRootPath, CBRD_PATH_LEN, "%s", copy);
    } else if (strcmp(old, copy) != 0) {
        CbrdGateSet(base, false);
        Merd_Stop();
        if ((ret = Merd_Start(copy)) != COS_OK) {
            COS_LOG_CALLERR(CBRD_LOGSTR, "Merd_Start", ret);
            // The old root stays in force: the store goes back to it.
            Merd_Start(old);
            result = COS_ERR;
        } else {
            CosLockGuard lock(&base->stMutex);
            snprintf(base->aucRootPath, CBRD_PATH_LEN, "%s", copy);
            // Counts successful root changes made while started.
            base->uiPathChanged.fetch_add(1);
        }
        // Reopens the gate only if the module is still started.
        CbrdGateSet(base, base->bStarted.load() != 0);
    }
    free(copy);
    return result;
}

// A read failure, or a count of 9 or more, gives 0.
uint32_t Cbrd_GetCamCount() {
    uint32_t n = 0;
    if (Mecf_ParamGet_CamCount(MECF_KEYID_OWNER, &n) != COS_OK) return 0;
    return n >= 9 ? 0 : n;
}

// ---- application storage ----

namespace {
template <class F>
uint32_t SetCb(std::atomic<F> stru_CBRD_BASE::*field, F cb, const char *text) {
    stru_CBRD_BASE *base = g_pstCbrdBase.load();
    CBRD_CHECK_BASE(COS_ERR_PARAM);
    if (cb == nullptr) {
        COS_LOG_WARN(CBRD_LOGSTR, "[MGR SET CB] Err %d", 1);
        return COS_ERR;
    }
    (base->*field).store(cb);
    COS_LOG_INFO(CBRD_LOGSTR, "[MGR SET CB] %s", text);
    return COS_OK;
}
}  // namespace

uint32_t Cbrd_AddPrvSelectFile(PFUN_CBRD_PRV_SELECT pfunCb) {
    return SetCb(&stru_CBRD_BASE::pfunSelect, pfunCb, "Select File Callback");
}
uint32_t Cbrd_AddPrvDeleteFileByTime(PFUN_CBRD_PRV_DELTIME pfunCb) {
    return SetCb(&stru_CBRD_BASE::pfunDelTime, pfunCb, "Del File Callback");
}
uint32_t Cbrd_AddPrvDeleteFileByName(PFUN_CBRD_PRV_DELNAME pfunCb) {
    return SetCb(&stru_CBRD_BASE::pfunDelName, pfunCb, "Del File Callback");
}

uint32_t Cbrd_StartCustomRecord(uint32_t uiCamId, uint32_t uiStreamId) {
    stru_CBRD_BASE *base = g_pstCbrdBase.load();
    CBRD_CHECK_BASE(COS_ERR_PARAM);
    return Cbrd_MgrCustomStart(base, uiCamId, uiStreamId);
}
uint32_t Cbrd_StopCustomRecord(uint32_t uiCamId, uint32_t uiStreamId) {
    stru_CBRD_BASE *base = g_pstCbrdBase.load();
    CBRD_CHECK_BASE(COS_ERR_PARAM);
    return Cbrd_MgrCustomStop(base, uiCamId, uiStreamId);
}

// ---- flags ----

uint32_t Cbrd_GetLocalRecordMode() {
    stru_CBRD_BASE *base = g_pstCbrdBase.load();
    // none only gives Refresh a reference when there is no record; Refresh returns before
    // exchanging it.
    static std::atomic<uint32_t> none{0};
    return Refresh(base != nullptr ? base->uiStorageMode : none, &Mecf_ParamGet_StorageMode, "StorageMode");
}
uint32_t Cbrd_GetAlarmRecordFlag() {
    stru_CBRD_BASE *base = g_pstCbrdBase.load();
    static std::atomic<uint32_t> none{0};
    return Refresh(base != nullptr ? base->uiAlarmRecordFlag : none, &Cbdt_MCfg_GetRecordFlag, "AlarmRecordFlag");
}
uint32_t Cbrd_GetCloudFlag() {
    stru_CBRD_BASE *base = g_pstCbrdBase.load();
    static std::atomic<uint32_t> none{0};
    return Refresh(base != nullptr ? base->uiCloudFlag : none, &Mecf_ParamGet_ServiceCloudFlag, "CloudFlag");
}
// Not refreshed from the configuration; it returns the cached value only while started, else 0.
uint32_t Cbrd_GetAlarmCloudFlag() {
    stru_CBRD_BASE *base = g_pstCbrdBase.load();
    return base != nullptr && base->bStarted.load() ? base->uiAlarmCloudFlag.load() : 0;
}
uint32_t Cbrd_NewDelSeq() {
    stru_CBRD_BASE *base = g_pstCbrdBase.load();
    if (base == nullptr || !base->bStarted.load()) return 0;
    // Returns the incremented value, so callers get a fresh number on each call; 0 means the
    // module is not started.
    return base->uiDelSeq.fetch_add(1) + 1;
}

// ---- recording names ----

uint32_t Cbrd_GetEventInf(const char *pucName, stru_CBRD_EVENT_INF *pstInf) {
    if (pucName == nullptr || pstInf == nullptr) {
        COS_LOG_ERR(CBRD_LOGSTR, "Param Err pucEventName:%p  pstEventInf:%p ", static_cast<const void *>(pucName),
                    static_cast<void *>(pstInf));
        return 0;
    }
    NameFields f;
    if (!ParseName(pucName, &f)) {
        COS_LOG_ERR(CBRD_LOGSTR, "pucEventName:%.255s Error ", pucName);
        return 0;
    }
    pstInf->ullEventId = f.ullEventId;
    pstInf->ullDataPos = f.ullPos;
    pstInf->uiCamId = f.uiCamId;
    memset(pstInf->aucName, 0, sizeof(pstInf->aucName));
    memcpy(pstInf->aucName, f.pucPart, f.partLen < sizeof(pstInf->aucName) ? f.partLen : sizeof(pstInf->aucName));
    return f.uiDuration;
}

uint32_t Cbrd_GetMp4Inf(const char *pucName, char *pucPath) {
    if (pucName == nullptr || pucPath == nullptr) {
        COS_LOG_ERR(CBRD_LOGSTR, "Param Err pucEventName:%p  pucFileName:%p ", static_cast<const void *>(pucName),
                    static_cast<void *>(pucPath));
        return COS_ERR;
    }
    NameFields f;
    if (!ParseName(pucName, &f)) {
        COS_LOG_ERR(CBRD_LOGSTR, "pucEventName:%.255s Error ", pucName);
        return COS_ERR;
    }
    // Event id 0 is refused, and only names that IsMp4 accepts reach the store.
    if (f.ullEventId == 0) {
        COS_LOG_ERR(CBRD_LOGSTR, "Param Err pucEventName:%p  ", static_cast<const void *>(pucName));
        return COS_ERR;
    }
    if (!IsMp4(f)) return COS_ERR;
    stru_CBRD_EVENT_INF inf{};
    inf.ullEventId = f.ullEventId;
    inf.ullDataPos = f.ullPos;
    inf.uiCamId = f.uiCamId;
    return Merd_GetMp4(&inf, pucPath);
}

uint32_t Cbrd_GetMediaType(const char *pucName, uint32_t *puiValue) {
    if (pucName == nullptr || puiValue == nullptr) {
        COS_LOG_ERR(CBRD_LOGSTR, "Param Err:%p  %p ", static_cast<const void *>(pucName),
                    static_cast<void *>(puiValue));
        return 0;
    }
    NameFields f;
    if (!ParseName(pucName, &f)) {
        COS_LOG_ERR(CBRD_LOGSTR, "pucEventName:%.255s Error ", pucName);
        return 0;
    }
    if (f.ullEventId == 0) {
        COS_LOG_ERR(CBRD_LOGSTR, "Param Err pucEventName:%p  ", static_cast<const void *>(pucName));
        return 0;
    }
    // The clip check wins over the camera field: "12-0-0-3-12.event" is type 1, while
    // "12-0-0-3-cam.event" is type 2 with camera 3.
    if (IsMp4(f)) {
        *puiValue = UINT32_MAX;
        return 1;
    }
    *puiValue = f.uiCamId;
    return 2;
}

uint32_t Cbrd_GetIconPath(const char *pucName, char *pucPath) {
    COS_CHECK_PTR(CBRD_LOGSTR, pucPath);
    stru_CBRD_EVENT_INF inf{};
    // A null name, or one that does not parse, leaves inf zeroed for the store.
    if (pucName != nullptr) Cbrd_GetEventInf(pucName, &inf);
    const uint32_t ret = Merd_GetIcon(&inf, pucPath);
    if (ret != COS_OK) {
        COS_LOG_CALLERR(CBRD_LOGSTR, "Merd_GetIcon", ret);
        return COS_ERR;
    }
    return COS_OK;
}

uint32_t Cbrd_EventInfToName(const stru_CBRD_EVENT_INF *pstInf, char *pucBuf, uint32_t uiBufSize) {
    if (pstInf == nullptr || pucBuf == nullptr || uiBufSize == 0) return COS_ERR_PARAM;
    // The duration comes from the two timestamps, not from a stored field. The name part is cut to
    // 24 characters, and snprintf cuts the whole name to uiBufSize.
    snprintf(pucBuf, uiBufSize, "%" PRIu64 "-%" PRIu64 "-%u-%u-%.24s.event", pstInf->ullEventId, pstInf->ullDataPos,
             Merd_RdTsDiff(pstInf->ullStartTs, pstInf->ullStopTs), pstInf->uiCamId, pstInf->aucName);
    return COS_OK;
}

// The first argument is ignored. The camera and event information parsed from the name go to the
// store's delete.
uint32_t Cbrd_DelEventByName(uint32_t, const char *pucName) {
    stru_CBRD_EVENT_INF inf{};
    if (pucName == nullptr || Cbrd_GetEventInf(pucName, &inf) == 0) {
        // A duration of 0 is valid; only a name that does not parse fails.
        NameFields f;
        if (pucName == nullptr || !ParseName(pucName, &f)) return COS_ERR_PARAM;
    }
    return Merd_DelEvent(inf.uiCamId, &inf);
}
