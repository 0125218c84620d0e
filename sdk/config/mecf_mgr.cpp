// The store's manager: the one g_stMecfMgr, its mutex, the loop of the
// store's thread "PID_MECF" (one step at a time, so tests can drive it), the
// re-query timers and the two rate-limited refresh requests.
//
// Loop. Steps count from 1 over both phases. Before registration (own
// dev_regist not 1) a step flushes files every 10th step and sleeps 1 s;
// after it, a step runs the jobs on their multiples and sleeps 100 ms. The
// loop reads the started flag and dev_regist atomically without the mutex;
// each job takes the mutex for its own walks. When the store is stopped the
// loop leaves after the current step and frees the peer records.
//
// Time: calendar seconds from Cos_Time (tests replace the slot); a stored
// time later than now (the clock was set back) counts as due, so timers and
// refreshes never stall for as long as the clock went back.
#include <cstring>

#include "cos_log.h"
#include "cos_str.h"
#include "mecf_int.h"

stru_MECF_MGR g_stMecfMgr;

namespace {

// Pass spacing in steps of the registered phase.
constexpr uint32_t kFlushEverySteps = 10;        // and in the unregistered phase
constexpr uint32_t kJobEverySteps = 10;          // queries, uploads, peer commands
constexpr uint32_t kTimerEverySteps = 30;        // re-query timers
constexpr uint32_t kDirtyEverySteps = 50;        // release of removed records
constexpr uint32_t kAttentionEverySteps = 30000; // attention check, about 50 minutes
constexpr uint32_t kStateLogEverySteps = 10000;
constexpr uint32_t kAuthLogEverySteps = 60;      // unregistered phase

// A refresh of the same key id within this many seconds is refused (5).
constexpr int64_t kRefreshHoldS = 300;
constexpr uint32_t kRefreshRefused = MECF_ERR_REFRESH_HOLD;

// Re-query intervals, seconds.
constexpr int64_t kSrvSupportS = 28800;
constexpr int64_t kBusSupportS = 14400;
constexpr int64_t kDevInfoS = 21600;
constexpr int64_t kAbilityS = 28800;
constexpr int64_t kBusinessS = 28800;
constexpr int64_t kServiceS = 28800;

struct TimerRow {
    uint32_t uiKind;
    uint32_t stru_MECF_TSINF::*pTime;
    int64_t llInterval;
};
constexpr TimerRow kSupportTimers[] = {
    {EN_MECF_QUERY_TYPE_SRVSUPPORT, &stru_MECF_TSINF::l_srvspt, kSrvSupportS},
    {EN_MECF_QUERY_TYPE_BUSSUPPORT, &stru_MECF_TSINF::l_spt, kBusSupportS},
};
// Further blocks of peers of version class 1 to 3 (class 4 is kept in step
// by peer commands, class 0 is not known yet).
constexpr TimerRow kPeerTimers[] = {
    {EN_MECF_QUERY_TYPE_DEVINFO, &stru_MECF_TSINF::l_dev, kDevInfoS},
    {EN_MECF_QUERY_TYPE_ABILITY, &stru_MECF_TSINF::l_abi, kAbilityS},
    {EN_MECF_QUERY_TYPE_BUSINESS, &stru_MECF_TSINF::l_bus, kBusinessS},
    {EN_MECF_QUERY_TYPE_SERVICE, &stru_MECF_TSINF::l_srv, kServiceS},
};

// Due when never queried, when the interval has passed, or when the stored
// time lies after now.
bool TimerDue(uint32_t stored, int64_t now, int64_t interval) {
    return stored == 0 || now < stored || now > stored + interval;
}

// Caller holds the mutex (the query marks take only the same mutex).
void RunTimers(stru_MECF_KEYID_INF *pstInf, const TimerRow *rows, size_t n, int64_t now) {
    for (size_t i = 0; i < n; ++i) {
        uint32_t &stored = pstInf->stTsInf.*(rows[i].pTime);
        if (!TimerDue(stored, now, rows[i].llInterval)) continue;
        stored = static_cast<uint32_t>(now);
        Mecf_NtyQuery(pstInf->ullKeyId, rows[i].uiKind);
    }
}

// The 300-second rule over one refresh time: claims the refresh (stores now)
// and answers 0, or answers 5 while 0 <= now - last < 300.
uint32_t ClaimRefresh(uint64_t &field, int64_t now) {
    std::atomic_ref<uint64_t> last(field);
    uint64_t seen = last.load(std::memory_order_acquire);
    for (;;) {
        const auto seen64 = static_cast<int64_t>(seen);
        if (seen != 0 && now >= seen64 && now - seen64 < kRefreshHoldS) return kRefreshRefused;
        if (last.compare_exchange_weak(seen, static_cast<uint64_t>(now), std::memory_order_acq_rel)) return COS_OK;
    }
}

// Sleeps a step's length in slices, so a stop is seen within one slice.
constexpr uint32_t kSleepSliceMs = 100;
void SleepStep(uint32_t ms) {
    while (ms > 0 && Mecf_IsStarted()) {
        const uint32_t slice = ms < kSleepSliceMs ? ms : kSleepSliceMs;
        Cos_Sleep(slice);
        ms -= slice;
    }
}

// The loop's state line; the fields are read under the mutex, as setters
// change them on other threads.
void LogOwnState(const char *pucFormat) {
    MecfLockGuard lock;
    const stru_MECF_CERTIFICATE &c = g_stMecfMgr.stOwnerInf.stCertificate;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    Cos_LogPrintf("Mecf_mgr", __LINE__, MECF_LOGSTR, EN_COS_LOG_LVL_INFO, pucFormat,
                  static_cast<unsigned long long>(c.cid), c.plat_version, c.auth_status);
#pragma GCC diagnostic pop
}

}  // namespace

uint32_t Mecf_Lock() { return Cos_MutexLock(&g_stMecfMgr.stMutex); }
uint32_t Mecf_UnLock() { return Cos_MutexUnLock(&g_stMecfMgr.stMutex); }
stru_MECF_MGR *Mecf_GetMgr() { return Mecf_IsStarted() ? &g_stMecfMgr : nullptr; }

uint32_t Mecf_OwnServiceType() {
    MecfLockGuard lock;
    return g_stMecfMgr.stOwnerInf.stCertificate.service;
}

uint32_t Mecf_MgrStep(uint32_t uiStep) {
    stru_MECF_MGR *pstMgr = &g_stMecfMgr;
    if ((uiStep - 1) % kFlushEverySteps == 0) Mecf_SyncFileProc(pstMgr);
    if (Mecf_AtomicGet(pstMgr->stOwnerInf.stCertificate.dev_regist) != 1) {
        if (uiStep % kAuthLogEverySteps == 0) LogOwnState("[%llu] [%s] Auth Fobiden[%u]");
        SleepStep(MECF_STEP_UNREG_MS);
        return Mecf_LoopShouldRun() ? 0 : 1;
    }
    if (!pstMgr->uiPeersLoaded) {
        pstMgr->uiPeersLoaded = 1;
        Mecf_MemAttentionToPeerList();
    }
    if (uiStep % kJobEverySteps == 0) {
        Mecf_QueryProc(pstMgr);
        Mecf_SyncEngProc(pstMgr);
        Mecf_SyncBusProc(pstMgr);
    }
    if (uiStep % kTimerEverySteps == 0) Mecf_TimerProc(pstMgr);
    if (uiStep % kJobEverySteps == 0) Mecf_CmdProc(pstMgr);
    if (uiStep % kDirtyEverySteps == 0) Mecf_MemDirtyRmvProc(pstMgr);
    if ((uiStep + 1) % kAttentionEverySteps == 0) Mecf_MemAttentionCheck(pstMgr, 0);
    if (uiStep % kStateLogEverySteps == 0) LogOwnState("[%llu] [%s] [%u]");
    SleepStep(MECF_STEP_REG_MS);
    return Mecf_LoopShouldRun() ? 0 : 1;
}

uint32_t Mecf_mgr(void * /*pvArg*/) {
    if (!Mecf_IsStarted()) {
        MECF_LOG_INPARAM("(_VOID *)(pstMgr)");
        return COS_ERR_PARAM;
    }
    // The step counter is a u32 and wraps; step 0 is skipped so the
    // "minus 1" flush rule keeps its spacing.
    uint32_t step = 1;
    while (Mecf_MgrStep(step) == 0) {
        if (++step == 0) step = 1;
    }
    // Changes since the last pass are written before the peers go. The
    // store still answers while it stops: a change made after the flush is
    // seen in the hold that frees the records, and written first (a few
    // passes at most, should changes keep coming). Destroy deletes the
    // mutex only after the loop has left; records are freed under the
    // file lock, never under a hold.
    constexpr int kStopFlushPasses = 3;
    for (int pass = 1;; ++pass) {
        Mecf_SyncFileFlushDirty();
        std::lock_guard<std::recursive_mutex> files(Mecf_FileLock());
        MecfLockGuard lock;
        if (pass < kStopFlushPasses && Mecf_SyncAnyDueLocked(&g_stMecfMgr)) continue;
        Mecf_MemRmvAllPeer(&g_stMecfMgr);
        break;
    }
    COS_LOG_INFO(MECF_LOGSTR, "Mecf Mgr End ");
    return COS_OK;
}

uint32_t Mecf_TimerProc(stru_MECF_MGR *pstMgr) {
    COS_CHECK_PTR(COS_LOGSTR, pstMgr);
    Mecf_RecordCall("Mecf_TimerProc");
    const int64_t now = Cos_Time();
    Mecf_TimerOwnerQuery(pstMgr, now);
    Mecf_TimerPeerList(pstMgr, now);
    return COS_OK;
}

uint32_t Mecf_TimerOwnerQuery(stru_MECF_MGR *pstMgr, int64_t llNow) {
    COS_CHECK_PTR(COS_LOGSTR, pstMgr);
    MecfLockGuard lock;
    RunTimers(&pstMgr->stOwnerInf, kSupportTimers, std::size(kSupportTimers), llNow);
    return COS_OK;
}

uint32_t Mecf_TimerPeerList(stru_MECF_MGR *pstMgr, int64_t llNow) {
    COS_CHECK_PTR(COS_LOGSTR, pstMgr);
    MecfLockGuard lock;
    Mecf_ListEach<stru_MECF_KEYID_INF>(&pstMgr->stKeyIdList, [&](stru_MECF_KEYID_INF *p) {
        if (p->uiInUse) Mecf_TimerPeerQuery(p, llNow);
    });
    return COS_OK;
}

uint32_t Mecf_TimerPeerQuery(stru_MECF_KEYID_INF *pstInf, int64_t llNow) {
    COS_CHECK_PTR(COS_LOGSTR, pstInf);
    MecfLockGuard lock;
    RunTimers(pstInf, kSupportTimers, std::size(kSupportTimers), llNow);
    const uint32_t cls = pstInf->stCertificate.version_class;
    if (cls >= EN_MECF_VERSION_CLASS_1 && cls <= EN_MECF_VERSION_CLASS_3) {
        RunTimers(pstInf, kPeerTimers, std::size(kPeerTimers), llNow);
    }
    return COS_OK;
}

namespace {

// Looks the record up and logs the refresh line; NULL when it is missing.
stru_MECF_KEYID_INF *RefreshRecord(uint64_t ullKeyId, const char *pucWhat, uint64_t stru_MECF_KEYID_INF::*pLast,
                                   int64_t now) {
    stru_MECF_KEYID_INF *pstInf = Mecf_MemKeyIdGet(ullKeyId);
    if (pstInf == nullptr) {
        MECF_LOG_INPARAM("(_VOID *)(pstInf)");
        return nullptr;
    }
    COS_LOG_INFO(MECF_LOGSTR, "[%llu] Refresh %s LastTs:%u Now:%u  [%s]", static_cast<unsigned long long>(ullKeyId),
                 pucWhat, static_cast<uint32_t>(Mecf_AtomicGet64(pstInf->*pLast)), static_cast<uint32_t>(now),
                 Mecf_OnlineStatusName(Mecf_AtomicGet(pstInf->uiOnlineStatus)));
    return pstInf;
}

}  // namespace

uint32_t Mecf_RefreshSupport(uint64_t ullKeyId) {
    const int64_t now = Cos_Time();
    {
        MecfLockGuard lock;  // the record is used only while the mutex is held
        stru_MECF_KEYID_INF *pstInf =
            RefreshRecord(ullKeyId, "Support", &stru_MECF_KEYID_INF::ullLastSupportRefresh, now);
        if (pstInf == nullptr) return COS_ERR_PARAM;
        if (ClaimRefresh(pstInf->ullLastSupportRefresh, now) != COS_OK) return kRefreshRefused;
    }
    Mecf_NtyQuery(ullKeyId, EN_MECF_QUERY_TYPE_BUSSUPPORT);
    Mecf_NtyQuery(ullKeyId, EN_MECF_QUERY_TYPE_SRVSUPPORT);
    return COS_OK;
}

uint32_t Mecf_RefreshCfg(uint64_t ullKeyId) {
    if (ullKeyId == MECF_KEYID_OWNER) {
        COS_LOG_INFO(MECF_LOGSTR, "Onwer Cfg Not Need Refresh");
        return COS_OK;
    }
    const int64_t now = Cos_Time();
    uint32_t cls;
    bool online;
    {
        MecfLockGuard lock;
        stru_MECF_KEYID_INF *pstInf = RefreshRecord(ullKeyId, "Cfg", &stru_MECF_KEYID_INF::ullLastCfgRefresh, now);
        if (pstInf == nullptr) return COS_ERR_PARAM;
        if (ClaimRefresh(pstInf->ullLastCfgRefresh, now) != COS_OK) return kRefreshRefused;
        cls = pstInf->stCertificate.version_class;
        online = Mecf_AtomicGet(pstInf->uiOnlineStatus) == EN_MECF_ONLINE_STATUS_ONLINE;
    }
    if (cls >= EN_MECF_VERSION_CLASS_4 && online) {
        Mecf_Cmd_HandShakeCfg(ullKeyId);
        return COS_OK;
    }
    Mecf_NtyQuery(ullKeyId, EN_MECF_QUERY_TYPE_ABILITY);
    Mecf_NtyQuery(ullKeyId, EN_MECF_QUERY_TYPE_DEVINFO);
    Mecf_NtyQuery(ullKeyId, EN_MECF_QUERY_TYPE_SERVICE);
    if (cls == EN_MECF_VERSION_CLASS_UNKNOWN && online) Mecf_Cmd_HandShakeCfg(ullKeyId);
    Mecf_NtyQuery(ullKeyId, EN_MECF_QUERY_TYPE_BUSINESS);
    return COS_OK;
}

// ---- manager state ----

void Mecf_MgrReset(stru_MECF_MGR *m) {
    for (stru_COS_LIST *l : {&m->stAttentionList, &m->stKeyIdList, &m->stDirtyList, &m->stSyncEngList,
                             &m->stSyncBusList, &m->stCmdList, &m->stQueryList}) {
        *l = stru_COS_LIST{};
    }
    m->uiMsgId = 0;
    m->uiSupportGen = 0;
    m->uiAttentionDirty = 0;
    m->uiAttentionMaxCount = 0;
    m->uiAttentionOffLineInterval = 0;
    m->uiPeersLoaded = 0;
    m->hThread = nullptr;
}

void Mecf_MgrOwnerDefaults(stru_MECF_MGR *m, uint32_t uiServiceType) {
    std::memset(static_cast<void *>(&m->stOwnerInf), 0, sizeof(m->stOwnerInf));
    m->stOwnerInf.ullKeyId = MECF_KEYID_OWNER;
    m->stOwnerInf.pstSelf = &m->stOwnerInf;
    Mecf_MemKeyIdInit(&m->stOwnerInf, uiServiceType);
    m->stOwnerInf.uiInUse = 1;
}
