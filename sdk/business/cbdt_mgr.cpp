// Detection module: run control, the plug-in list, the thread and its
// passes, the settings listeners and the sensor setters.
//
// Every plug-in record is read and written under the module mutex. The
// settings stores are read before it is taken (a listener reads, then locks
// and copies), so a half-copied window is never seen and no store lock is
// ever taken inside it. Recording requests and notices leave after the walk.
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cbdt_cfg.h"
#include "cbdt_int.h"
#include "cbsv_cfg.h"
#include "cos_log.h"
#include "cos_mem.h"
#include "cos_msg.h"
#include "cos_pid.h"
#include "medt_astream.h"
#include "medt_vstream.h"
#include "mecf.h"
#include "memd.h"

namespace {

// Key of the device's own settings. The listeners react to changes for this key alone, and every
// schedule read uses it.
constexpr uint64_t kOwn = MECF_KEYID_OWNER;
// Stack size given to Cos_ThreadCreate for the detection thread: 0x10000 bytes, which is 65536.
constexpr uint32_t kStack = 0x10000;
constexpr uint32_t kWaitTimeoutMs = 400;
constexpr uint32_t kDaySeconds = 86400;
// The short-video record mode that keeps camera detection running outside its schedules; it is
// compared in ShortVideoDrive.
constexpr uint32_t kShortVideoCloudMode = 2;
// Upper bound on how long Cbdt_RunPasses waits for its passes to finish: 60000 ms.
constexpr uint32_t kStepWaitMs = 60000;

stru_CBDT_MGR g_mgr{};
std::atomic<uint32_t> g_init{0};
// Cbdt_Start and Cbdt_Stop both hold this mutex, so a start and a stop never overlap.
std::mutex g_runMutex;        // one start or stop at a time
// Raised by each Cbdt_PreRecordOn for a camera type and lowered by each Cbdt_PreRecordOff.
// Microphone 0's pre-record is switched off only when it reaches 0.
uint32_t g_micUsers = 0;      // started camera plug-ins; under the module mutex
// Reset by Cbdt_Start and raised once per loop pass. Every CBDT_STATUS_EVERY-th value also runs
// the status pass.
std::atomic<uint32_t> g_passCount{0};

// Manual stepping. The condition is never destroyed: a program that exits
// without stopping the module must not destroy it under the module's thread.
std::mutex g_stepMutex;
std::condition_variable &g_stepCv = *new std::condition_variable;
std::atomic<uint32_t> g_manual{0};
// Counts of passes requested and passes finished. In manual mode the thread runs one pass while
// g_stepReq is greater than g_stepDone, and Cbdt_RunPasses waits for g_stepDone to reach its
// target.
uint64_t g_stepReq = 0;   // under g_stepMutex
uint64_t g_stepDone = 0;  // under g_stepMutex

// Motion and CAMERA5 plug-ins read the alarm-record store by camera index. Every other type is
// treated as a sensor and reads the sensor store, including its name.
bool IsCamera(uint32_t uiType) { return uiType == CBDT_ALARMTYPE_MOTION || uiType == CBDT_ALARMTYPE_CAMERA5; }
int I(uint32_t v) { return static_cast<int>(v); }

// The caller must hold the module mutex. Nodes are not removed inside a walk: Cbdt_DelCusPlug
// searches again after each removal.
template <class F>
void ForEachPlug(F fn) {
    stru_COS_LIST_ITER it{};
    for (auto *p = static_cast<stru_CBDT_PLUG *>(Cos_ListLoopHead(&g_mgr.stPlugList, &it)); p != nullptr;
         p = static_cast<stru_CBDT_PLUG *>(Cos_ListLoopNext(&g_mgr.stPlugList, &it))) {
        fn(p);
    }
}

// Walks the whole list but keeps the first plug-in whose key matches.
stru_CBDT_PLUG *FindPlug(uint64_t ullKey) {
    stru_CBDT_PLUG *found = nullptr;
    ForEachPlug([&](stru_CBDT_PLUG *p) {
        if (found == nullptr && Cbdt_PlugKey(p->uiAlarmId, p->uiAlarmType) == ullKey) found = p;
    });
    return found;
}

// The stream a camera plug-in's recording request names: the motion
// detector's own; any other plug-in's handle is not a detector instance.
uint32_t PlugStream(const stru_CBDT_PLUG *p) {
    uint32_t stream = 0;
    if (p->pfunDetect == &Cbdt_MotionDetect && p->hPlug != nullptr) {
        Memd_GetStreamID(static_cast<stru_MEMD_INST *>(p->hPlug), &stream);
    } else {
        Memd_SelectStreamID(p->uiAlarmId, nullptr, &stream);
    }
    return stream;
}

// Stops a started plug-in (the caller holds the mutex).
void StopPlug(stru_CBDT_PLUG *p) {
    // A plug-in that was never started does nothing here, so Cbdt_PreRecordOff runs only for
    // plug-ins whose start called Cbdt_PreRecordOn. This keeps g_micUsers balanced.
    if (p->uiStarted == 0) return;
    if (p->pfunStop != nullptr) p->pfunStop(p->hPlug, p->uiAlarmId);
    p->uiStarted = 0;
    // Cleared so that a later start gets the full CBDT_START_TRIES attempts again.
    p->uiStartFailCount = 0;
    p->hPlug = nullptr;
    Cbdt_PreRecordOff(p->uiAlarmType, p->uiAlarmId);
}

// ---- schedule copies ----
struct ReadSchedules {
    // ok stays 0 when the store read fails. Both the fill and the refresh then leave the plug-in
    // unchanged.
    uint32_t ok = 0;
    uint32_t count = 0;
    stru_CBBS_SCHEDULE_INF list[CBDT_SCHEDULE_MAX]{};
    char name[CBDT_NAME_LEN]{};
};

ReadSchedules ReadFor(uint32_t uiType, uint32_t uiAlarmId) {
    ReadSchedules r;
    if (IsCamera(uiType)) {
        stru_CBDT_ALARMRECORDINFO inf{};
        if (Cbdt_MCfg_GetSchedules(kOwn, uiAlarmId, &inf) != COS_OK) return r;
        // The count is capped at CBDT_SCHEDULE_MAX, so the memcpy never writes past list.
        r.count = inf.uiCount < CBDT_SCHEDULE_MAX ? inf.uiCount : CBDT_SCHEDULE_MAX;
        std::memcpy(r.list, inf.astSchedules, sizeof(stru_CBBS_SCHEDULE_INF) * r.count);
    } else {
        stru_CBDT_SENSORINFO inf{};
        if (Cbdt_SCfg_GetSchedules(kOwn, uiAlarmId, &inf) != COS_OK) return r;
        r.count = inf.uiCount < CBDT_SCHEDULE_MAX ? inf.uiCount : CBDT_SCHEDULE_MAX;
        std::memcpy(r.list, inf.astSchedules, sizeof(stru_CBBS_SCHEDULE_INF) * r.count);
        std::snprintf(r.name, sizeof(r.name), "%s", inf.aucName);
    }
    r.ok = 1;
    return r;
}

// First fill: every schedule counts as changed once.
void FillPlug(stru_CBDT_PLUG *p, const ReadSchedules &r) {
    if (r.ok == 0) return;
    p->uiScheduleCount = r.count;
    for (uint32_t i = 0; i < r.count; ++i) {
        stru_CBDT_PLUG_SCHEDULE &s = p->astSchedule[i];
        s.enable = r.list[i].bEnable;
        s.uiWeekFlag = r.list[i].uiWeekFlag;
        s.uiStartTime = r.list[i].uiStartTime;
        s.uiStopTime = r.list[i].uiStopTime;
        s.uiLevel = r.list[i].uiInterval;
        // A new record is zero-filled, so this moves the counter from 0 to 1. The status pass then
        // moves it to 2, and on the next status pass reports the schedule and sets it back to 0.
        s.uiChanged += 1;
    }
    if (!IsCamera(p->uiAlarmType)) std::snprintf(p->aucName, sizeof(p->aucName), "%s", r.name);
}

// Refresh: only what differs is copied and counted.
void RefreshPlug(stru_CBDT_PLUG *p, const ReadSchedules &r) {
    // When the count shrinks, entries past the new count stay in the array, but nothing reads them
    // because every loop is bounded by uiScheduleCount.
    if (p->uiScheduleCount != r.count) p->uiScheduleCount = r.count;
    for (uint32_t i = 0; i < r.count; ++i) {
        stru_CBDT_PLUG_SCHEDULE &s = p->astSchedule[i];
        const stru_CBBS_SCHEDULE_INF &n = r.list[i];
        if (s.enable != n.bEnable || s.uiWeekFlag != n.uiWeekFlag || s.uiStartTime != n.uiStartTime ||
            s.uiStopTime != n.uiStopTime || s.uiLevel != n.uiInterval) {
            s.enable = n.bEnable;
            s.uiWeekFlag = n.uiWeekFlag;
            s.uiStartTime = n.uiStartTime;
            s.uiStopTime = n.uiStopTime;
            s.uiLevel = n.uiInterval;
            s.uiChanged += 1;
        }
    }
}

// Reads every listed plug-in's settings of one kind outside the mutex, then
// copies them in under it.
void RefreshKind(bool bCamera) {
    struct Item {
        uint32_t type, id;
        ReadSchedules r;
    };
    // The keys are snapshotted under the mutex and the stores are read with the mutex released, so
    // no store lock is taken while the module mutex is held.
    std::vector<Item> items;
    {
        std::lock_guard<std::recursive_mutex> lock(Cbdt_Mutex());
        ForEachPlug([&](stru_CBDT_PLUG *p) {
            if (IsCamera(p->uiAlarmType) == bCamera) items.push_back({p->uiAlarmType, p->uiAlarmId, {}});
        });
    }
    for (Item &it : items) it.r = ReadFor(it.type, it.id);
    struct NameChange {
        uint32_t type, id;
        char name[CBDT_NAME_LEN];
    };
    std::vector<NameChange> names;
    {
        std::lock_guard<std::recursive_mutex> lock(Cbdt_Mutex());
        for (const Item &it : items) {
            // Each plug-in is found again by key because it may have been deleted or re-added
            // between the two locked sections. A missing plug-in, or a failed read, is skipped.
            stru_CBDT_PLUG *p = FindPlug(Cbdt_PlugKey(it.id, it.type));
            if (p == nullptr || it.r.ok == 0) continue;
            RefreshPlug(p, it.r);
            if (!bCamera && std::strcmp(p->aucName, it.r.name) != 0) {
                std::snprintf(p->aucName, sizeof(p->aucName), "%s", it.r.name);
                NameChange n{it.type, it.id, {}};
                std::snprintf(n.name, sizeof(n.name), "%s", it.r.name);
                names.push_back(n);
            }
        }
    }
    // Name notices go out only after the mutex is released, one for each sensor whose stored name
    // differed.
    for (const NameChange &n : names) Cbdt_NtySensorNameChange(n.type, n.id, n.name);
}

// True only when the short-video module is supported, its cloud flag is nonzero and its record
// mode equals kShortVideoCloudMode. Any failed read gives false.
bool ShortVideoDrive() {
    if (Mecf_ModuleIsSupport(CBDT_SUPPORT_SHORTVIDEO) == 0) return false;
    uint32_t cloud = 0, mode = 0;
    if (Cbsv_Cfg_GetCloudFlag(kOwn, &cloud) != COS_OK || cloud == 0) return false;
    return Cbsv_Cfg_GetRecordMode(kOwn, &mode) == COS_OK && mode == kShortVideoCloudMode;
}

// Sensitivity level -> threshold: 0, 1 -> 5; 2 -> 35; 3 -> 75; else itself.
uint32_t LevelToThreshold(uint32_t uiLevel) {
    switch (uiLevel) {
    case 0:
    case 1:
        return 5;
    case 2:
        return 35;
    case 3:
        return 75;
    default:
        // Levels above 3 pass through unchanged as a raw threshold; a level of 50 becomes a
        // threshold of 50.
        return uiLevel;
    }
}

// Notifying under g_stepMutex means a waiter cannot miss the wake between checking its predicate
// and going to sleep.
void StepWake() {
    std::lock_guard<std::mutex> lock(g_stepMutex);
    g_stepCv.notify_all();
}

}  // namespace

// ---- the motion detector as a plug-in ----
uint32_t Cbdt_MotionStart(uint32_t uiAlarmId, void **phPlug) {
    stru_MEMD_INST *inst = nullptr;
    const uint32_t ret = Memd_Start(uiAlarmId, &inst);
    *phPlug = inst;
    return ret;
}
uint32_t Cbdt_MotionDetect(void *hPlug, uint32_t uiAlarmId, uint32_t uiThreshold, uint32_t *puiStatus) {
    return Memd_Process(static_cast<stru_MEMD_INST *>(hPlug), uiAlarmId, uiThreshold, puiStatus);
}
uint32_t Cbdt_MotionStop(void *hPlug, uint32_t) { return Memd_Stop(static_cast<stru_MEMD_INST *>(hPlug)); }

// A function-local static is built on first use, so the mutex already exists for any caller that
// reaches it before the module is initialised.
std::recursive_mutex &Cbdt_Mutex() {
    static std::recursive_mutex mutex;
    return mutex;
}
stru_CBDT_MGR *Cbdt_GetMgr() { return &g_mgr; }

// ---- module ----
uint32_t Cbdt_Init() {
    // Plug-ins left from an earlier run are freed and the sensor flag is cleared before the stores
    // start. Failures of the store setup and of the registration are only logged; Init still
    // returns COS_OK.
    Cbdt_DelAllCusPlug();
    {
        std::lock_guard<std::recursive_mutex> lock(Cbdt_Mutex());
        g_mgr.uiSensorSetFlag = 0;
    }
    const uint32_t mcfg = Cbdt_MCfg_Init();
    if (mcfg != COS_OK) COS_LOG_CALLERR(CBDT_LOGSTR, "Cbdt_MCfg_Init", mcfg);
    const uint32_t scfg = Cbdt_SCfg_Init();
    if (scfg != COS_OK) COS_LOG_CALLERR(CBDT_LOGSTR, "Cbdt_SCfg_Init", scfg);
    const uint32_t reg = Cos_PidRegister(CBDT_PID, CBDT_LOGSTR, &Cbdt_OnRecvDRunMsg, &Cbdt_OnRecvMsg);
    if (reg != COS_OK) COS_LOG_CALLERR(CBDT_LOGSTR, "Cos_PidRegister", reg);
    g_init.store(1);
    COS_LOG_INFO(CBDT_LOGSTR, "init ok");
    return COS_OK;
}

uint32_t Cbdt_Destroy() {
    // A destroy while running stops first: the thread must not outlive the stores.
    if (g_mgr.uiRunFlag.load() == 1) Cbdt_Stop();
    Cos_PidUnRegister(CBDT_PID);
    // Each store is destroyed only when it reports itself initialised, so Destroy is harmless
    // after a failed or repeated Init.
    if (Cbdt_MCfg_IsInit() != 0) Cbdt_MCfg_Destory();
    if (Cbdt_SCfg_IsInit() != 0) Cbdt_SCfg_Destory();
    g_init.store(0);
    COS_LOG_INFO(CBDT_LOGSTR, "destroy ok");
    return COS_OK;
}

uint32_t Cbdt_OnRecvDRunMsg(stru_COS_MSG *pstMsg, uint64_t *) {
    COS_CHECK_PTR(COS_LOGSTR, pstMsg);
    // Only messages from source pid 0 are accepted. Message 1000 starts the module and 1001 stops
    // it.
    if (pstMsg->uiSrcPid != 0) {
        COS_LOG_ERR(CBDT_LOGSTR, "CBDT Unknow Src %u ", pstMsg->uiSrcPid);
        return COS_ERR;
    }
    // The start's or stop's own result goes back: a failed start is not success.
    if (pstMsg->uiMsgId == 1001) return Cbdt_Stop();
    if (pstMsg->uiMsgId == 1000) return Cbdt_Start();
    COS_LOG_ERR(CBDT_LOGSTR, "CBDT Unknow CBAU Msg %u ", pstMsg->uiMsgId);
    return COS_ERR;
}

// No ordinary message is handled here; each one is logged and refused.
uint32_t Cbdt_OnRecvMsg(stru_COS_MSG *pstMsg) {
    COS_CHECK_PTR(COS_LOGSTR, pstMsg);
    COS_LOG_ERR(CBDT_LOGSTR, "CBDT Unknow Src %u ", pstMsg->uiSrcPid);
    return COS_ERR;
}

uint32_t Cbdt_Start() {
    std::lock_guard<std::mutex> run(g_runMutex);
    if (g_mgr.uiRunFlag.load() == 1) {
        COS_LOG_WARN(CBDT_LOGSTR, "CBDT has been started ");
        return COS_OK;
    }
    // The run flag is set before the thread exists, so the thread's loop condition sees 1 from its
    // first check. The motion plug-ins and the notice worker are also ready before any pass runs.
    g_mgr.uiRunFlag.store(1);
    g_passCount.store(0);
    Cbdt_AddMotionPlugs();
    Cbdt_NoticeStart();
    COS_THREAD h = nullptr;
    const uint32_t ret =
        Cos_ThreadCreate(CBDT_LOGSTR, EN_COS_THREAD_PRIO_NORMAL, kStack, &Cbdt_TaskMgrProc, nullptr, nullptr, &h);
    if (ret != COS_OK || h == nullptr) {
        COS_LOG_ERR(CBDT_LOGSTR, "Thread Create");
        g_mgr.uiRunFlag.store(0);
        Cbdt_NoticeStop();
        // Stale plug-ins would make the next start find them all "existed".
        Cbdt_DelAllCusPlug();
        return COS_ERR;
    }
    g_mgr.hThread = h;
    COS_LOG_INFO(CBDT_LOGSTR, "Start ok!");
    return COS_OK;
}

uint32_t Cbdt_Stop() {
    std::lock_guard<std::mutex> run(g_runMutex);
    if (g_mgr.uiRunFlag.load() != 1) {
        COS_LOG_WARN(CBDT_LOGSTR, "CBDT has been stoped ");
        return COS_OK;
    }
    g_mgr.uiRunFlag.store(0);
    // The flag is cleared before the wake, so a thread blocked in a manual-step wait sees it,
    // leaves its loop and is not stuck.
    StepWake();
    // The thread is deleted before the plug-ins are freed and the notice worker stops.
    const uint32_t ret = Cos_ThreadDelete(g_mgr.hThread);
    g_mgr.hThread = nullptr;
    COS_LOG_INFO(CBDT_LOGSTR, "Stop ok");
    Cbdt_DelAllCusPlug();
    Cbdt_NoticeStop();
    return ret;
}

// ---- plug-ins ----
uint32_t Cbdt_AddCusPlug(uint64_t ullKey, PFUN_CBDT_PLUG_START pfunStart, PFUN_CBDT_PLUG_DETECT pfunDetect,
                         PFUN_CBDT_PLUG_STOP pfunStop) {
    // Key layout: the alarm id sits in the high 32 bits and the type in the low 32 bits. For
    // example, 0x0000000300000001 gives id 3 and type 1.
    const auto id = static_cast<uint32_t>(ullKey >> 32);
    const auto type = static_cast<uint32_t>(ullKey & 0xFFFFFFFFu);
    COS_LOG_INFO(CBDT_LOGSTR, "enter [%d %d] [%p %p %p]", I(id), I(type), reinterpret_cast<void *>(pfunStart),
                 reinterpret_cast<void *>(pfunDetect), reinterpret_cast<void *>(pfunStop));
    {
        std::lock_guard<std::recursive_mutex> lock(Cbdt_Mutex());
        // This first check avoids reading the settings stores for a plug-in that is already
        // listed.
        if (FindPlug(ullKey) != nullptr) {
            COS_LOG_WARN(CBDT_LOGSTR, "plug has existed");
            return COS_OK;
        }
    }
    // The record is zero-filled, so its state, counters, change marks and last-record and
    // last-notice times all start at 0.
    auto *p = static_cast<stru_CBDT_PLUG *>(COS_MALLOCCLR(sizeof(stru_CBDT_PLUG)));
    if (p == nullptr) {
        COS_LOG_CALLERR(CBDT_LOGSTR, "COS_MALLOCCLR", 0);
        return COS_ERR;
    }
    p->uiAlarmId = id;
    p->uiAlarmType = type;
    p->uiStarted = 0;
    p->pfunStart = pfunStart;
    p->pfunDetect = pfunDetect;
    p->pfunStop = pfunStop;
    const ReadSchedules r = ReadFor(type, id);  // outside the mutex
    FillPlug(p, r);
    std::lock_guard<std::recursive_mutex> lock(Cbdt_Mutex());
    if (FindPlug(ullKey) != nullptr) {  // a racing add won
        COS_FREE(p);
        COS_LOG_WARN(CBDT_LOGSTR, "plug has existed");
        return COS_OK;
    }
    Cos_list_NodeInit(&p->stNode, p);
    Cos_List_NodeAddTail(&g_mgr.stPlugList, &p->stNode);
    return COS_OK;
}

uint32_t Cbdt_DelCusPlug(uint64_t ullKey) {
    COS_LOG_INFO(CBDT_LOGSTR, "[%d %d] ", I(static_cast<uint32_t>(ullKey >> 32)),
                 I(static_cast<uint32_t>(ullKey & 0xFFFFFFFFu)));
    std::lock_guard<std::recursive_mutex> lock(Cbdt_Mutex());
    // Repeats until no match is left, so duplicate keys are removed too. Each plug-in is stopped,
    // which releases its pre-record, before it is freed.
    while (stru_CBDT_PLUG *p = FindPlug(ullKey)) {
        Cos_list_NodeRmv(&g_mgr.stPlugList, &p->stNode);
        StopPlug(p);
        COS_FREE(p);
    }
    return COS_OK;
}

uint32_t Cbdt_DelAllCusPlug() {
    std::lock_guard<std::recursive_mutex> lock(Cbdt_Mutex());
    // Takes the head until the list is empty, stopping and freeing each plug-in.
    while (auto *p = static_cast<stru_CBDT_PLUG *>(Cos_list_NodeTakeHead(&g_mgr.stPlugList))) {
        StopPlug(p);
        COS_FREE(p);
    }
    return COS_OK;
}

uint32_t Cbdt_GetMotionCamCount(uint32_t *puiCount) {
    COS_CHECK_PTR(COS_LOGSTR, puiCount);
    // When alarm recording is unsupported, or the camera count read fails, *puiCount is not
    // written, so callers preset it; Cbdt_AddMotionPlugs presets 0.
    if (Mecf_ModuleIsSupport(CBDT_SUPPORT_ALARMRECORD) != 0) Mecf_ParamGet_CamCount(kOwn, puiCount);
    return COS_OK;
}

uint32_t Cbdt_AddMotionPlugs() {
    uint32_t count = 0;
    Cbdt_GetMotionCamCount(&count);
    // Adds one motion plug-in for each camera index from 0 to count-1. Indexes already listed are
    // skipped by Cbdt_AddCusPlug.
    for (uint32_t cam = 0; cam < count; ++cam) {
        Cbdt_AddCusPlug(Cbdt_PlugKey(cam, CBDT_ALARMTYPE_MOTION), &Cbdt_MotionStart, &Cbdt_MotionDetect,
                        &Cbdt_MotionStop);
    }
    return COS_OK;
}

uint32_t Cbdt_ProcessMsgNow() {
    // Runs the status pass at once on the caller's thread.
    Cbdt_ProcessMsg();
    return COS_OK;
}

// ---- time ----
void Cbdt_GetNowInf(int64_t *pllNow, uint32_t *puiSecond, uint32_t *puiWeekBit) {
    *pllNow = Cos_Time();
    stru_COS_SYSTIME t{};
    Cos_GetSysTime(&t);
    // For example, 01:02:03 gives 3723.
    const uint32_t sec = t.usHour * 3600u + t.usMinute * 60u + t.usSecond;
    // A value above kDaySeconds leaves the caller's preset in place.
    if (sec <= kDaySeconds) *puiSecond = sec;
    *puiWeekBit = 1u << ((t.usWday + 6u) % 7u);
}


// ---- status pass ----
uint32_t Cbdt_ProcessMsg() {
    // The time and the sensor-set flag are also taken once, before the walk, so every plug-in in
    // this pass is judged by the same values.
    const bool drive = ShortVideoDrive();  // settings reads: outside the mutex
    int64_t now = 0;
    uint32_t sec = 0, week = 0;
    Cbdt_GetNowInf(&now, &sec, &week);
    std::lock_guard<std::recursive_mutex> lock(Cbdt_Mutex());
    const uint32_t armed = g_mgr.uiSensorSetFlag;
    ForEachPlug([&](stru_CBDT_PLUG *p) {
        const int id = I(p->uiAlarmId), type = I(p->uiAlarmType);
        // Motion plug-ins stay running while short video drives detection, whatever their
        // schedules say.
        const bool keepRunning = drive && p->uiAlarmType == CBDT_ALARMTYPE_MOTION;
        bool window = false;
        for (uint32_t i = 0; i < p->uiScheduleCount && i < CBDT_SCHEDULE_MAX; ++i) {
            stru_CBDT_PLUG_SCHEDULE &s = p->astSchedule[i];
            // For example, a schedule refreshed once shows 1 here and becomes 2; on the next
            // status pass it is reported and set to 0. Two changes between passes already show 2
            // and are reported at once.
            if (s.uiChanged == 1) {
                s.uiChanged = 2;
            } else if (s.uiChanged != 0) {
                s.uiChanged = 0;
                Cbdt_NtySensorDetectSchedules(p->uiAlarmType, p->uiAlarmId, i, s.uiStartTime, s.uiStopTime,
                                              s.uiLevel, s.enable == 1 ? 1 : 0, s.uiWeekFlag);
            }
            // Disabled schedules never open a window. Under short-video drive one can still set a
            // stopped motion plug-in running.
            if (s.enable != 1) {
                if (keepRunning && p->uiState != EN_CBDT_PLUG_RUN) {
                    COS_LOG_INFO(CBDT_LOGSTR, "[%d %d] Detect Start Frome Short Video", id, type);
                    p->uiState = EN_CBDT_PLUG_RUN;
                }
                continue;
            }
            // Strictly inside: second 0 and start = stop never open.
            if ((s.uiWeekFlag & week) == 0 || !(s.uiStartTime < sec && sec < s.uiStopTime)) continue;
            // Only motion plug-ins take a threshold, and it comes from the level of the schedule
            // that is open now.
            if (p->uiAlarmType == CBDT_ALARMTYPE_MOTION) p->uiThreshold = LevelToThreshold(s.uiLevel);
            // The count rises on every armed status pass inside a window, so it is 1 only on the
            // first such pass.
            if (armed == 1) p->uiAlarmCount += 1;
            // Arming is the pass that raised the count to 1: a count left at 1
            // when the flag went off must disarm, not arm again.
            if (armed == 1 && p->uiAlarmCount == 1) {
                if (p->uiState == EN_CBDT_PLUG_RUN) {
                    COS_LOG_INFO(CBDT_LOGSTR, "[%d %d] Alarm Record Start ", id, type);
                } else {
                    p->uiState = EN_CBDT_PLUG_RUN;
                    COS_LOG_INFO(CBDT_LOGSTR, "[%d %d] Strat Motion In Time", id, type);
                }
                Cbdt_NtyDetectStatus(p->uiAlarmType, p->uiAlarmId, CBDT_STATUS_ARMED);
                window = true;
            } else if (armed != 1 && p->uiState == EN_CBDT_PLUG_RUN) {
                if (p->uiAlarmCount != 0) {
                    p->uiAlarmCount = 0;
                    Cbdt_NtyDetectStatus(p->uiAlarmType, p->uiAlarmId, CBDT_STATUS_DISARMED);
                    COS_LOG_INFO(CBDT_LOGSTR, "[%d %d] Alarm Record Stop But Detect Not Stop", id, type);
                }
                window = true;
                if (!keepRunning) {
                    COS_LOG_INFO(CBDT_LOGSTR, "[%d %d] Stop From Detect", id, type);
                    p->uiState = EN_CBDT_PLUG_STOP;
                }
            } else {
                window = true;
            }
        }
        // Reached only when no enabled schedule covers the current second, or the plug-in is not
        // running.
        if (window || p->uiState != EN_CBDT_PLUG_RUN) return;
        if (p->uiAlarmCount != 0) {
            p->uiAlarmCount = 0;
            Cbdt_NtyDetectStatus(p->uiAlarmType, p->uiAlarmId, CBDT_STATUS_DISARMED);
            COS_LOG_INFO(CBDT_LOGSTR, "[%d %d] Alarm Record Stop But Detsct Not Stop", id, type);
        }
        if (!keepRunning) {
            COS_LOG_INFO(CBDT_LOGSTR, "[%d %d] Detect Stop", id, type);
            p->uiState = EN_CBDT_PLUG_STOP;
        }
    });
    return COS_OK;
}

// ---- one plug-in's pass ----
uint32_t Cbdt_TaskProcess(stru_CBDT_PLUG *pstPlug, uint32_t *puiActive, stru_CBDT_ACTION *pstAction) {
    COS_CHECK_PTR(COS_LOGSTR, pstPlug);
    stru_CBDT_PLUG *p = pstPlug;
    const int id = I(p->uiAlarmId), type = I(p->uiAlarmType);
    // A start is tried only when the plug-in is in its run state, is not started yet and has
    // failed fewer than CBDT_START_TRIES times. Each failure uses one try, and only a successful
    // start clears the count.
    if (p->pfunStart != nullptr && p->uiStarted == 0 && p->uiState == EN_CBDT_PLUG_RUN &&
        p->uiStartFailCount < CBDT_START_TRIES) {
        COS_LOG_INFO(CBDT_LOGSTR, "[%d %d] Start ", id, type);
        void *h = nullptr;
        const uint32_t ret = p->pfunStart(p->uiAlarmId, &h);
        if (ret != COS_OK) {
            COS_LOG_ERR(CBDT_LOGSTR, "[%d %d]Can't Start", id, type);
            p->uiStartFailCount += 1;
            return ret;
        }
        p->hPlug = h;
        p->uiStarted = 1;
        p->uiStartFailCount = 0;
        Cbdt_PreRecordOn(p->uiAlarmType, p->uiAlarmId);
    }
    // A plug-in that is not started does no detection. The 1 or 0 returned here is not read by
    // Cbdt_LoopPass.
    if (p->uiStarted != 1) return p->uiState == EN_CBDT_PLUG_RUN ? 1 : 0;
    if (p->pfunDetect != nullptr) {
        uint32_t status = 0;
        const uint32_t ret = p->pfunDetect(p->hPlug, p->uiAlarmId, p->uiThreshold, &status);
        p->uiDetectCount += 1;
        // Only a motion plug-in that is armed (alarm count above 0) and whose detector returned 1
        // produces recording or notice actions.
        if (ret == 1 && p->uiAlarmCount != 0 && p->uiAlarmType == CBDT_ALARMTYPE_MOTION) {
            const int64_t now = Cos_Time();
            if (pstAction != nullptr) {
                pstAction->uiAlarmId = p->uiAlarmId;
                pstAction->uiAlarmType = p->uiAlarmType;
                pstAction->uiStatus = status;
            }
            // A clock set back, or a gap of at least CBDT_RECORD_GATE_S seconds since the last
            // record, asks for a new record. For example, a detection exactly CBDT_RECORD_GATE_S
            // seconds after the last one starts recording again.
            if (now < p->llLastRecord || now - p->llLastRecord >= CBDT_RECORD_GATE_S) {
                if (pstAction != nullptr) {
                    pstAction->uiStream = PlugStream(p);
                    pstAction->bRecord = 1;
                }
                p->llLastRecord = now;
            }
            // A clock set back sends a notice at once and restarts the gap from the new time.
            // Otherwise notices are spaced at least CBDT_NOTICE_GATE_S seconds apart.
            if (now < p->llLastNotice) {
                COS_LOG_WARN(CBDT_LOGSTR, "Maybe Modify Time [%lld > %lld]", static_cast<long long>(p->llLastNotice),
                             static_cast<long long>(now));
                if (pstAction != nullptr) pstAction->bNotice = 1;
                p->llLastNotice = now;
            } else if (now - p->llLastNotice >= CBDT_NOTICE_GATE_S) {
                if (pstAction != nullptr) pstAction->bNotice = 1;
                p->llLastNotice = now;
            }
        }
        if (p->uiDetectCount % CBDT_SUMMARY_EVERY == 0) {
            COS_LOG_INFO(CBDT_LOGSTR, "[%u %u]In Detect %u In Alarm[%u]", p->uiAlarmId, p->uiAlarmType,
                         p->uiDetectCount, p->uiAlarmCount);
        }
        // Set whenever a started plug-in ran its detector, whatever it found. The thread uses this
        // to choose the shorter pace.
        if (puiActive != nullptr) *puiActive = 1;
    }
    // Stopping comes after detection, so a plug-in switched to stop still runs one last detection
    // in this pass.
    if (p->pfunStop != nullptr && p->uiState == EN_CBDT_PLUG_STOP) {
        COS_LOG_INFO(CBDT_LOGSTR, "[%d %d] Stop ", id, type);
        StopPlug(p);
    }
    return COS_OK;
}

void Cbdt_SendActions(const stru_CBDT_ACTION *pstAction) {
    // The record request is sent before the notice.
    if (pstAction->bRecord != 0) Cbdt_NtyRecordStart(pstAction->uiAlarmId, pstAction->uiStream, pstAction->uiStatus);
    if (pstAction->bNotice != 0) Cbdt_NtyMDetectRet(pstAction->uiAlarmId, pstAction->uiAlarmType, pstAction->uiStatus);
}

uint32_t Cbdt_LoopPass() {
    // Passes are numbered from 1, so the status pass runs on pass CBDT_STATUS_EVERY, then on pass
    // 2×CBDT_STATUS_EVERY, and so on.
    const uint32_t n = g_passCount.fetch_add(1) + 1;
    if (n % CBDT_STATUS_EVERY == 0) Cbdt_ProcessMsg();
    uint32_t active = 0;
    // Actions are collected under the mutex and sent only after it is released, so the recording
    // and notice calls never run inside the walk.
    std::vector<stru_CBDT_ACTION> actions;
    {
        std::lock_guard<std::recursive_mutex> lock(Cbdt_Mutex());
        ForEachPlug([&](stru_CBDT_PLUG *p) {
            stru_CBDT_ACTION a{};
            Cbdt_TaskProcess(p, &active, &a);
            if (a.bRecord != 0 || a.bNotice != 0) actions.push_back(a);
        });
    }
    for (const stru_CBDT_ACTION &a : actions) Cbdt_SendActions(&a);
    return active;
}

uint32_t Cbdt_GetPassCount() { return g_passCount.load(); }

// ---- thread ----
uint32_t Cbdt_TaskMgrProc(void *) {
    // The listeners are registered and both schedule kinds refreshed before the first pass. The
    // first refresh also loads the sensor-set flag, which covers any change made while the module
    // was stopped.
    Cbdt_MCfg_ListenChange(&Cbdt_MCfgChanged);
    Cbdt_SCfg_ListenChange(&Cbdt_SCfgChanged);
    Cbdt_Check_MotionTime(&g_mgr);
    Cbdt_Check_SensorTime(&g_mgr);
    while (g_mgr.uiRunFlag.load() == 1) {
        if (g_manual.load() != 0) {
            std::unique_lock<std::mutex> lock(g_stepMutex);
            g_stepCv.wait(lock, [] {
                return g_mgr.uiRunFlag.load() != 1 || g_manual.load() == 0 || g_stepReq > g_stepDone;
            });
            // A wake caused by manual mode being turned off, or by a stop, runs no pass; the loop
            // then continues in automatic mode or exits.
            if (g_mgr.uiRunFlag.load() != 1 || g_stepReq <= g_stepDone) continue;
            // The pass runs without g_stepMutex held, so Cbdt_RunPasses can still queue work while
            // it runs.
            lock.unlock();
            Cbdt_LoopPass();
            lock.lock();
            g_stepDone += 1;
            g_stepCv.notify_all();
            continue;
        }
        const uint32_t active = Cbdt_LoopPass();
        Cos_WorkModuleWait(1, kWaitTimeoutMs, active != 0 ? CBDT_PACE_ACTIVE_MS : CBDT_PACE_IDLE_MS);
    }
    // Clears the flag again on exit and wakes any caller waiting in Cbdt_RunPasses, so it sees the
    // stop instead of waiting out its limit.
    g_mgr.uiRunFlag.store(0);
    StepWake();
    return COS_OK;
}

void Cbdt_SetManual(uint32_t bManual) {
    // Any nonzero value counts as 1. The wake makes a thread waiting in manual mode check the new
    // value.
    g_manual.store(bManual != 0 ? 1 : 0);
    StepWake();
}

uint32_t Cbdt_RunPasses(uint32_t uiCount) {
    // Refused when the module is not running or not in manual mode.
    if (g_mgr.uiRunFlag.load() != 1 || g_manual.load() == 0) return COS_ERR;
    std::unique_lock<std::mutex> lock(g_stepMutex);
    // Requests add up. With 2 pending and uiCount 3, the target is 5 passes past the old done
    // count. A uiCount of 0 returns at once when nothing is pending.
    const uint64_t target = g_stepReq + uiCount;
    g_stepReq = target;
    g_stepCv.notify_all();
    const bool done = g_stepCv.wait_for(lock, std::chrono::milliseconds(kStepWaitMs), [&] {
        return g_stepDone >= target || g_mgr.uiRunFlag.load() != 1;
    });
    if (g_stepDone < target) {  // stopped or timed out: forget what was not run
        g_stepReq = g_stepDone;
        return COS_ERR;
    }
    return done ? COS_OK : COS_ERR;
}

// ---- listeners ----
uint32_t Cbdt_Check_MotionTime(stru_CBDT_MGR *pstMgr) {
    // Only the pointer is checked; the refresh works on the module's own list.
    COS_CHECK_PTR(COS_LOGSTR, pstMgr);
    COS_LOG_INFO(CBDT_LOGSTR, "Motion Time Changed");
    RefreshKind(true);
    return COS_OK;
}

uint32_t Cbdt_Check_SensorTime(stru_CBDT_MGR *pstMgr) {
    COS_CHECK_PTR(COS_LOGSTR, pstMgr);
    COS_LOG_INFO(CBDT_LOGSTR, "Sensor Time Changed");
    RefreshKind(false);
    uint32_t flag = 0;
    // The manager's flag changes only when the read succeeds; otherwise it keeps its old value.
    if (Cbdt_SCfg_GetSensorSetFlag(kOwn, &flag) == COS_OK) {
        std::lock_guard<std::recursive_mutex> lock(Cbdt_Mutex());
        pstMgr->uiSensorSetFlag = flag;
    }
    return COS_OK;
}

uint32_t Cbdt_MCfgChanged(uint64_t ullKeyId, uint32_t) {
    // Changes to other keys, and changes made while the module is stopped, are ignored.
    if (ullKeyId == kOwn && g_mgr.uiRunFlag.load() == 1) Cbdt_Check_MotionTime(&g_mgr);
    return COS_OK;
}

uint32_t Cbdt_SCfgChanged(uint64_t ullKeyId, uint32_t) {
    if (ullKeyId == kOwn && g_mgr.uiRunFlag.load() == 1) Cbdt_Check_SensorTime(&g_mgr);
    return COS_OK;
}

// ---- pre-record ----
stru_CBDT_PRERECORD_FUNS &Cbdt_GetPreRecordFuns() {
    // The slots start as the media module's setters. Each is an atomic, so a test can swap in a
    // recorder while passes run.
    static stru_CBDT_PRERECORD_FUNS funs{{&Medt_VStream_SetPreRecord}, {&Medt_AStream_SetPreRecord}};
    return funs;
}

uint32_t Cbdt_PreRecordOn(uint32_t uiAlarmType, uint32_t uiAlarmId) {
    if (!IsCamera(uiAlarmType)) return COS_OK;
    // Sensor types hold no stream pre-record. Only the camera's video stream and microphone 0 are
    // switched.
    uint32_t stream = 0;
    Memd_SelectStreamID(uiAlarmId, nullptr, &stream);
    stru_CBDT_PRERECORD_FUNS &f = Cbdt_GetPreRecordFuns();
    const uint32_t ret = Cos_CallSlot(f.pfunVideo, static_cast<int32_t>(uiAlarmId), static_cast<int32_t>(stream),
                                      CBDT_PRERECORD_S);
    std::lock_guard<std::recursive_mutex> lock(Cbdt_Mutex());
    // Microphone 0 is switched on again at every camera start, not only the first. The caller gets
    // the video result; the audio result is not checked.
    g_micUsers += 1;
    Cos_CallSlot(f.pfunAudio, 0, CBDT_PRERECORD_S);
    return ret;
}

uint32_t Cbdt_PreRecordOff(uint32_t uiAlarmType, uint32_t uiAlarmId) {
    if (!IsCamera(uiAlarmType)) return COS_OK;
    uint32_t stream = 0;
    Memd_SelectStreamID(uiAlarmId, nullptr, &stream);
    stru_CBDT_PRERECORD_FUNS &f = Cbdt_GetPreRecordFuns();
    // A duration of 0 seconds switches the camera's video pre-record off.
    const uint32_t ret =
        Cos_CallSlot(f.pfunVideo, static_cast<int32_t>(uiAlarmId), static_cast<int32_t>(stream), uint32_t{0});
    // Microphone 0 serves every camera: off only with the last one.
    std::lock_guard<std::recursive_mutex> lock(Cbdt_Mutex());
    // The count never goes below 0, even when more stops than starts arrive.
    if (g_micUsers > 0) g_micUsers -= 1;
    if (g_micUsers == 0) Cos_CallSlot(f.pfunAudio, 0, uint32_t{0});
    return ret;
}

uint32_t Cbdt_GetMicUsers() {
    std::lock_guard<std::recursive_mutex> lock(Cbdt_Mutex());
    return g_micUsers;
}

uint32_t Cbdt_GetPlugView(uint64_t ullKey, stru_CBDT_PLUG_VIEW *pstView) {
    COS_CHECK_PTR(COS_LOGSTR, pstView);
    std::lock_guard<std::recursive_mutex> lock(Cbdt_Mutex());
    const stru_CBDT_PLUG *p = FindPlug(ullKey);
    if (p == nullptr) return COS_ERR;
    *pstView = {p->uiState,        static_cast<uint32_t>(p->uiStarted), p->uiDetectCount, p->uiThreshold,
                p->uiAlarmCount, p->uiStartFailCount};
    return COS_OK;
}

uint32_t Cbdt_GetPlugKeys(uint64_t *pullKeys, uint32_t uiMax) {
    std::lock_guard<std::recursive_mutex> lock(Cbdt_Mutex());
    uint32_t n = 0;
    ForEachPlug([&](stru_CBDT_PLUG *p) {
        // The return value is the full count even when it exceeds uiMax. A null array just counts
        // the plug-ins.
        if (pullKeys != nullptr && n < uiMax) pullKeys[n] = Cbdt_PlugKey(p->uiAlarmId, p->uiAlarmType);
        ++n;
    });
    return n;
}

// ---- setters of the own sensor settings ----
uint32_t Cbdt_Ability_SetAlarmCount(uint32_t uiCount) {
    // Counts from 0 to CBDT_SENSOR_MAX inclusive are accepted.
    if (uiCount < CBDT_SENSOR_MAX + 1) {
        COS_LOG_INFO(CBDT_LOGSTR, " [%d] ", I(uiCount));
        return Cbdt_SCfg_SetSensorCount(kOwn, uiCount);
    }
    COS_LOG_ERR(CBDT_LOGSTR, " [%d] ", I(uiCount));
    return COS_ERR;
}

uint32_t Cbdt_Prop_SetName(uint32_t uiIndex, const char *pucName) {
    COS_CHECK_PTR(COS_LOGSTR, pucName);
    const size_t len = std::strlen(pucName);
    // The sensor store keeps 63 bytes of text; a longer name is refused here.
    if (uiIndex >= CBDT_SENSOR_MAX || len >= CBDT_SENSOR_NAME_LEN) {
        // The %.63s limits the log to 63 bytes of the refused name.
        COS_LOG_ERR(CBDT_LOGSTR, "Sensor %d NameSize:%d Name:%.63s ", I(uiIndex), static_cast<int>(len), pucName);
        return COS_ERR_PARAM;
    }
    return Cbdt_SCfg_SetName(kOwn, uiIndex, pucName);
}

uint32_t Cbdt_Prop_SetType(uint32_t uiAlarmId, uint32_t uiType) {
    COS_LOG_INFO(CBDT_LOGSTR, " uiAlarmId:%d uiType:%d ", I(uiAlarmId), I(uiType));
    // Only sensor ids below CBDT_SENSOR_MAX are passed on to the store.
    if (uiAlarmId < CBDT_SENSOR_MAX) return Cbdt_SCfg_SetSensorType(kOwn, uiAlarmId, uiType);
    COS_LOG_ERR(CBDT_LOGSTR, " [%d] ", I(uiAlarmId));
    return COS_ERR;
}
