// The recording manager: the "[CBRD MGR]" thread and the record tasks.
//
// The thread loads one timing task per camera, refreshes the tasks'
// schedule copies, then makes a pass every 200 ms (Cbrd_MgrPass): the
// viewers' file operations, every 10th pass the timing check, every 3000th
// the housekeeping. Alarms arrive on "COS_PID_MGR" (Cbrd_MgrNtyAlarm),
// custom starts and stops on their caller's thread, schedule changes on the
// settings stores' threads.
//
// Locking (see cbrd_int.h): the module lock covers the channel list and
// every task field; the store is called outside it, through the store gate.
// Tasks live until Cbrd_Destroy. A task's decision is taken and claimed
// under the lock (an alarm's start time is set before its session starts),
// so two threads never start the same recording twice.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "cbrd_int.h"
#include "cos_log.h"
#include "cos_platform.h"
#include "mecf.h"

namespace {

// When set, Cbrd_MgrProc sleeps 10 ms per loop and skips its pass, but it still leaves the loop
// once bMgrRunning clears. Only Cbrd_MgrHold writes it.
std::atomic<bool> g_hold{false};

using Task = stru_CBRD_CHANNEL_NODE;

// Task() value-initialises the node, so state, session id, generation, counters and schedules all
// start at zero. Allocation failure returns nullptr rather than throwing. The list node's owner is
// the task itself, which is why list iteration can cast straight back to Task. The caller appends
// it under the module lock.
Task *NewTask(uint32_t kind, int32_t cam, int32_t stream) {
    Task *t = new (std::nothrow) Task();
    if (t == nullptr) return nullptr;
    t->uiKind = kind;
    t->iCamId = cam;
    t->iStreamId = stream;
    Cos_list_NodeInit(&t->stNode, t);
    return t;
}

// Under the module lock.
Task *Find(stru_CBRD_BASE *base, uint32_t kind, int32_t cam, int32_t stream) {
    // Linear scan that returns the first task matching kind, camera and stream, or nullptr. Each
    // adder in this file calls it under the same lock before appending, so none of them appends a
    // second task for a key that already has one.
    stru_COS_LIST_ITER it{};
    for (auto *t = static_cast<Task *>(Cos_ListLoopHead(&base->stChannelList, &it)); t != nullptr;
         t = static_cast<Task *>(Cos_ListLoopNext(&base->stChannelList, &it))) {
        if (t->uiKind == kind && t->iCamId == cam && t->iStreamId == stream) return t;
    }
    return nullptr;
}

// The tasks of one kind (all kinds for 0), under the module lock; tasks are
// never freed while the module runs, so the pointers stay valid.
std::vector<Task *> Tasks(stru_CBRD_BASE *base, uint32_t kind) {
    // Copies the pointers under the lock and releases it. Callers then work on each task outside
    // the lock, re-taking it for every field they read or write.
    std::vector<Task *> out;
    CosLockGuard lock(&base->stMutex);
    stru_COS_LIST_ITER it{};
    for (auto *t = static_cast<Task *>(Cos_ListLoopHead(&base->stChannelList, &it)); t != nullptr;
         t = static_cast<Task *>(Cos_ListLoopNext(&base->stChannelList, &it))) {
        if (kind == 0 || t->uiKind == kind) out.push_back(t);
    }
    return out;
}

// now is Cos_Time cut to 32 bits. weekBit has one bit set for the current weekday. second counts
// seconds since local midnight.
struct LocalNow {
    uint32_t now = 0;
    uint32_t weekBit = 0;
    uint32_t second = 0;
    stru_COS_SYSTIME st{};
};

LocalNow Now() {
    LocalNow n;
    const int64_t t = Cos_Time();
    n.now = static_cast<uint32_t>(t);
    // If the conversion fails, weekBit and second stay 0. A week flag ANDed with 0 is 0, so
    // Cbrd_ScheduleHit reports no hit for that check.
    if (Cos_TimetoSysTime(&t, &n.st) != COS_OK) return n;
    // The weekday is rotated by six. usWday 1 gives (1+6)%7 = 0, bit 0x01, and usWday 0 gives 6,
    // bit 0x40.
    n.weekBit = 1u << ((n.st.usWday + 6) % 7);
    // For example, 13:05:07 gives 13*3600 + 5*60 + 7 = 47107.
    n.second = n.st.usHour * 3600u + n.st.usMinute * 60u + n.st.usSecond;
    return n;
}

// Adds a 600 s describe slice to the running timing recording.
uint64_t AddSlice(int32_t cam, int32_t stream, const LocalNow &n) {
    // The text has the shape yyyymmdd_hhmmss. snprintf truncates rather than overruns if a field
    // prints wider.
    char text[32];  // 15 characters for any real date
    snprintf(text, sizeof(text), "%4d%02d%02d_%02d%02d%02d", n.st.usYear, n.st.usMonth, n.st.usDay, n.st.usHour,
             n.st.usMinute, n.st.usSecond);
    // The returned id is the event id that callers log as EID.
    return Merd_AddDescribe(static_cast<uint32_t>(cam), static_cast<uint32_t>(stream), 0, CBRD_SLICE_SEC,
                            EN_CBRD_RECORD_TYPE_TIMING, CBRD_ICON_MODE, 0, text);
}

// Compares the five fields ApplySchedules tracks. A difference in any one of them produces a
// notice for that index.
bool SameSchedule(const stru_CBBS_SCHEDULE_INF &a, const stru_CBBS_SCHEDULE_INF &b) {
    return a.bEnable == b.bEnable && a.uiWeekFlag == b.uiWeekFlag && a.uiStartTime == b.uiStartTime &&
           a.uiStopTime == b.uiStopTime && a.uiInterval == b.uiInterval;
}

// Applies a read schedule table to the task and posts one notice per changed
// index (outside the lock).
void ApplySchedules(Task *task, uint32_t count, const stru_CBBS_SCHEDULE_INF *read) {
    stru_CBRD_BASE *base = CbrdBase();
    if (base == nullptr) return;
    // Clamping keeps both read[i] and astSchedules[i] inside the array. The caller's table must
    // still hold at least count entries.
    if (count > CBBS_SCHEDULE_MAX) count = CBBS_SCHEDULE_MAX;
    struct Notice {
        uint32_t index;
        stru_CBBS_SCHEDULE_INF s;
    };
    std::vector<Notice> notices;
    uint32_t kind = 0;
    int32_t cam = 0;
    {
        CosLockGuard lock(&base->stMutex);
        kind = task->uiKind;
        cam = task->iCamId;
        // Entries past the new count are zeroed and announced as cleared. For example, shrinking
        // from 4 to 2 schedules posts notices for indexes 2 and 3.
        for (uint32_t i = count; i < task->uiScheduleCount; i++) {
            task->astSchedules[i] = stru_CBBS_SCHEDULE_INF{};
            notices.push_back({i, task->astSchedules[i]});
        }
        // Only indexes whose content differs are stored and announced, so re-reading an unchanged
        // table posts nothing.
        for (uint32_t i = 0; i < count; i++) {
            if (SameSchedule(task->astSchedules[i], read[i])) continue;
            task->astSchedules[i] = read[i];
            notices.push_back({i, read[i]});
        }
        task->uiScheduleCount = count;
    }
    // Kind and camera were copied under the lock, so posting here needs no task access. Cleared
    // indexes go out first, then changed ones.
    for (const Notice &n : notices) CbrdNtySchedule(kind, cam, n.index, n.s);
}

// Starts a store session for a task through the gate; 0 when refused.
uint32_t StartSession(stru_CBRD_BASE *base, Task *task, int32_t cam, int32_t stream, uint32_t sign, uint32_t pre,
                      uint32_t duration) {
    // When the gate refuses, the store is never called and the result is 0. The task goes in as
    // user data, so Cbrd_StatusCb later receives this same pointer. That works because tasks are
    // not freed while the module runs.
    if (!CbrdGateEnter(base)) return 0;
    const uint32_t sid = Merd_SessionStart(static_cast<uint32_t>(cam), static_cast<uint32_t>(stream), sign, pre,
                                           duration, CBRD_ICON_MODE, nullptr, task, &Cbrd_StatusCb);
    CbrdGateLeave(base);
    return sid;
}

void RefreshAlarmTasks(stru_CBRD_BASE *base) {
    // Re-reads the schedule table of every alarm task from the alarm store.
    for (Task *t : Tasks(base, EN_CBRD_RECORD_TYPE_ALARM)) Cbrd_MgrRefreshTask(t);
}

// One timing task's step of the channel check.
void CheckTiming(stru_CBRD_BASE *base, Task *task, const LocalNow &n, uint32_t mode, bool pathChanged) {
    int32_t cam = 0, stream = 0;
    uint32_t state = 0, sid = 0, slice = 0, retry = 0, gen = 0;
    bool hit = false;
    {
        // Every decision below is taken on this snapshot, including the generation, while the
        // store and message calls run unlocked.
        CosLockGuard lock(&base->stMutex);
        hit = Cbrd_ScheduleHit(task, n.weekBit, n.second) != 0;
        cam = task->iCamId;
        stream = task->iStreamId;
        state = task->uiState;
        sid = task->uiSessionId;
        slice = task->uiStartTime;
        retry = task->uiRetryTime;
        gen = task->uiGen;
    }
    // Writes back only if uiGen still equals the snapshot value. Cbrd_MgrLoadChannel bumps the
    // generation when it resets a timing task, so writes from a check that began before the reset
    // are dropped.
    auto store = [&](auto &&fn) {
        CosLockGuard lock(&base->stMutex);
        if (task->uiGen == gen) fn();
    };
    // In any mode other than 2, no store session is opened. The task state only tracks the
    // schedule, and the local status message carries 1 on entry and 2 on exit.
    if (mode != 2) {
        // The application records: it is told when to start and stop.
        if (hit && state != EN_CBRD_TASK_RUNNING) {
            store([&] {
                task->uiState = EN_CBRD_TASK_RUNNING;
                task->uiStartTime = n.now;
            });
            Cbrd_MsgNtyLocalStatus(EN_CBRD_RECORD_TYPE_TIMING, static_cast<uint32_t>(cam), 1);
        } else if (!hit && state == EN_CBRD_TASK_RUNNING) {
            store([&] { task->uiState = EN_CBRD_TASK_STOPPED; });
            Cbrd_MsgNtyLocalStatus(EN_CBRD_RECORD_TYPE_TIMING, static_cast<uint32_t>(cam), 2);
        }
        return;
    }
    if (hit && state == EN_CBRD_TASK_RUNNING && !pathChanged) {
        // The slice clock restarts at each slice. With a slice begun at 1000 and a 600 s slice,
        // the check returns up to 1599 and adds the next slice at 1600 or later.
        if (n.now < slice + CBRD_SLICE_SEC) return;
        const uint64_t eid = AddSlice(cam, stream, n);
        COS_LOG_INFO(CBRD_LOGSTR, "CBRD_TASK[TIMING SLICE] [EID:%" PRIu64 "] Cam:%d Stream:%d [Now:Start %u %u]", eid,
                     cam, stream, n.now, slice);
        store([&] { task->uiStartTime = n.now; });
        return;
    }
    if (hit) {
        // Retry throttle after a refused start. The subtraction is unsigned, and uiRetryTime is 0
        // after a reset, so the first attempt passes once now exceeds CBRD_RETRY_SEC. A path
        // change skips the throttle.
        if (state != EN_CBRD_TASK_RUNNING && !pathChanged && n.now - retry <= CBRD_RETRY_SEC) return;
        if (pathChanged) COS_LOG_INFO(CBRD_LOGSTR, "CBRD_TASK[LONG] Cam:%d Stream:%d Path Changed", cam, stream);
        const uint32_t newSid = StartSession(base, task, cam, stream, 0, 0, 0);
        // A refused start records the retry time. A success stores the new session and starts the
        // slice clock at now.
        store([&] {
            if (newSid == 0) {
                task->uiRetryTime = n.now;
                // A session lost with the old root is not kept as running.
                if (task->uiState == EN_CBRD_TASK_RUNNING) task->uiState = EN_CBRD_TASK_STOPPED;
                return;
            }
            task->uiSessionId = newSid;
            task->uiState = EN_CBRD_TASK_RUNNING;
            task->uiStartTime = n.now;
        });
        if (newSid == 0) return;
        COS_LOG_INFO(CBRD_LOGSTR, "CBRD_TASK[LONG] Start [SessionId:%u] Cam:%d Stream:%d Session:%u Status[%d]",
                     newSid, cam, stream, newSid, 1);
        // The new session gets its first describe slice at once. The slice branch above then
        // extends it every CBRD_SLICE_SEC.
        const uint64_t eid = AddSlice(cam, stream, n);
        COS_LOG_INFO(CBRD_LOGSTR, "CBRD_TASK[TIMING] Task Start [EID:%" PRIu64 "] Cam:%d Stream:%d", eid, cam, stream);
        return;
    }
    // Outside every schedule window, a running session is stopped through the store unlocked and
    // then marked stopped.
    if (state == EN_CBRD_TASK_RUNNING) {
        COS_LOG_INFO(CBRD_LOGSTR, "CBRD_TASK[LONG] Task Stop [SessionId:%u] Cam:%d Stream:%d Session:%u", sid, cam,
                     stream, sid);
        Merd_SessionStop(sid);
        store([&] { task->uiState = EN_CBRD_TASK_STOPPED; });
    }
}

}  // namespace

// ---- thread ----

uint32_t Cbrd_MgrStart(stru_CBRD_BASE *pstBase) {
    COS_CHECK_PTR(CBRD_LOGSTR, pstBase);
    uint32_t v = 0;
    // Each flag falls back to 0 when its getter fails. v is reused for all four reads.
    pstBase->uiStorageMode.store(Mecf_ParamGet_StorageMode(MECF_KEYID_OWNER, &v) == COS_OK ? v : 0);
    pstBase->uiCloudFlag.store(Mecf_ParamGet_ServiceCloudFlag(MECF_KEYID_OWNER, &v) == COS_OK ? v : 0);
    pstBase->uiAlarmRecordFlag.store(Cbdt_MCfg_GetRecordFlag(MECF_KEYID_OWNER, &v) == COS_OK ? v : 0);
    pstBase->uiAlarmCloudFlag.store(Cbdt_MCfg_GetCloudFlag(MECF_KEYID_OWNER, &v) == COS_OK ? v : 0);
    COS_LOG_INFO(CBRD_LOGSTR, "StorageMode:%u Cloud Flag:%u AlarmRecordFlag:%u CloudFlag:%u",
                 pstBase->uiStorageMode.load(), pstBase->uiCloudFlag.load(), pstBase->uiAlarmRecordFlag.load(),
                 pstBase->uiAlarmCloudFlag.load());
    // Registered once per module life: the alarm store takes two listeners
    // only, and each listener checks that the manager runs.
    if (!pstBase->bListening) {
        Cbrd_Cfg_ListenChange(&Cbrd_MgrOnTimingCfgChange);
        Cbdt_MCfg_ListenChange(&Cbrd_MgrOnAlarmCfgChange);
        pstBase->bListening = true;
    }
    // Set before the thread exists so the loop's first test sees it. It is cleared again if
    // creation fails.
    pstBase->bMgrRunning.store(1);
    if (Cos_ThreadCreate("[CBRD MGR]", EN_COS_THREAD_PRIO_NORMAL, COS_THREAD_STACK_DEFAULT, &Cbrd_MgrProc, pstBase,
                         nullptr, &pstBase->hMgrThread) != COS_OK) {
        pstBase->bMgrRunning.store(0);
        pstBase->hMgrThread = nullptr;
        COS_LOG_ERR(CBRD_LOGSTR, "[CBRD MGR] Create failed");
        return COS_ERR;
    }
    return COS_OK;
}

uint32_t Cbrd_MgrStop(stru_CBRD_BASE *pstBase) {
    COS_CHECK_PTR(CBRD_LOGSTR, pstBase);
    // Cleared first so the loop in Cbrd_MgrProc ends. The registered listeners stay in place but
    // return early while this is 0.
    pstBase->bMgrRunning.store(0);
    if (pstBase->hMgrThread == nullptr) return COS_OK;
    const uint32_t ret = Cos_ThreadDelete(pstBase->hMgrThread);
    pstBase->hMgrThread = nullptr;
    return ret;
}

void Cbrd_MgrHold(bool bHold) { g_hold.store(bHold); }

uint32_t Cbrd_MgrProc(void *pvBase) {
    auto *base = static_cast<stru_CBRD_BASE *>(pvBase);
    bool loaded = false;
    // loaded is local to each thread run, so every start reloads channels, the path-based load and
    // all schedules before the first pass. The counter starts at 0, so the first pass runs the
    // check and the housekeeping too.
    for (uint32_t n = 0; base->bMgrRunning.load();) {
        if (g_hold.load()) {
            Cos_Sleep(10);
            continue;
        }
        if (!loaded) {
            Cbrd_MgrLoadChannel(base);
            char path[CBRD_PATH_LEN];
            CbrdCopyPath(base, path);
            Cbrd_CompLoad(path);
            Cbrd_MgrRefreshAllTasks(base);
            loaded = true;
        }
        Cbrd_MgrPass(base, n++);
    }
    return 0;
}

void Cbrd_MgrPass(stru_CBRD_BASE *pstBase, uint32_t uiPass) {
    Cos_WorkModuleWait(1, 1000, CBRD_PASS_MS);
    Cbrd_MgrFileOperation(pstBase);
    // Both tests use the pass counter. Pass 0, including the pass after the counter wraps, runs
    // the file operations, the timing check and the housekeeping together.
    if (uiPass % CBRD_CHECK_PASSES == 0) Cbrd_MgrCheckChannel(pstBase);
    if (uiPass % CBRD_HOUSE_PASSES == 0) {
        Cbrd_MgrDelNDayFile();
        Cbrd_MgrCheckDisk();
    }
}

// A restart reuses each camera's timing task (reset to new) and appends only
// the missing ones, so a camera never has two timing sessions.
uint32_t Cbrd_MgrLoadChannel(stru_CBRD_BASE *pstBase) {
    COS_CHECK_PTR(CBRD_LOGSTR, pstBase);
    // The camera count is read before the lock is taken. Timing tasks always use stream 0.
    const uint32_t count = Cbrd_GetCamCount();
    CosLockGuard lock(&pstBase->stMutex);
    for (uint32_t cam = 0; cam < count; cam++) {
        Task *t = Find(pstBase, EN_CBRD_RECORD_TYPE_TIMING, static_cast<int32_t>(cam), 0);
        if (t != nullptr) {
            // The schedule table is kept, while state, session and retry time are reset. The
            // generation bump voids writes from checks that snapshotted the old task.
            t->uiState = EN_CBRD_TASK_NEW;
            t->uiSessionId = 0;
            t->uiRetryTime = 0;
            t->uiGen++;
            continue;
        }
        Task *pstChannelNode = NewTask(EN_CBRD_RECORD_TYPE_TIMING, static_cast<int32_t>(cam), 0);
        COS_CHECK_PTR(CBRD_LOGSTR, pstChannelNode);
        Cos_List_NodeAddTail(&pstBase->stChannelList, &pstChannelNode->stNode);
    }
    return COS_OK;
}

void Cbrd_MgrFreeChannels(stru_CBRD_BASE *pstBase) {
    // Pops and deletes until the list is empty. Any pointer taken from Tasks() or held by the
    // store is left dangling, so this must not run while the manager thread, a listener or a
    // session can still use a task.
    CosLockGuard lock(&pstBase->stMutex);
    while (auto *t = static_cast<Task *>(Cos_list_NodeTakeHead(&pstBase->stChannelList))) delete t;
}

uint32_t Cbrd_MgrCheckChannel(stru_CBRD_BASE *pstBase) {
    COS_CHECK_PTR(CBRD_LOGSTR, pstBase);
    // exchange reads and clears in one step, so a path change is consumed by exactly one check.
    const bool pathChanged = pstBase->uiPathChanged.exchange(0) != 0;
    const LocalNow n = Now();
    const uint32_t mode = Cbrd_GetLocalRecordMode();
    for (Task *t : Tasks(pstBase, EN_CBRD_RECORD_TYPE_TIMING)) CheckTiming(pstBase, t, n, mode, pathChanged);
    return COS_OK;
}

// ---- schedules ----

uint32_t Cbrd_ScheduleHit(const stru_CBRD_CHANNEL_NODE *pstTask, uint32_t uiWeekBit, uint32_t uiSecond) {
    if (pstTask == nullptr) return 0;
    // Clamps the count so a count larger than the array cannot index past it.
    const uint32_t count = pstTask->uiScheduleCount < CBBS_SCHEDULE_MAX ? pstTask->uiScheduleCount : CBBS_SCHEDULE_MAX;
    for (uint32_t i = 0; i < count; i++) {
        const stru_CBBS_SCHEDULE_INF &s = pstTask->astSchedules[i];
        // Both ends are inclusive: start 3600 and stop 7200 match every second from 3600 to 7200.
        // A window whose start is greater than its stop matches no second.
        if (s.bEnable == 1 && (s.uiWeekFlag & uiWeekBit) != 0 && s.uiStartTime <= uiSecond && uiSecond <= s.uiStopTime)
            return 1;
    }
    return 0;
}

uint32_t Cbrd_MgrRefreshAllTasks(stru_CBRD_BASE *pstBase) {
    COS_CHECK_PTR(CBRD_LOGSTR, pstBase);
    for (Task *t : Tasks(pstBase, 0)) Cbrd_MgrRefreshTask(t);
    return COS_OK;
}

uint32_t Cbrd_MgrRefreshTask(stru_CBRD_CHANNEL_NODE *pstTask) {
    stru_CBRD_BASE *base = CbrdBase();
    if (pstTask == nullptr || base == nullptr) return COS_ERR_PARAM;
    uint32_t kind = 0;
    {
        CosLockGuard lock(&base->stMutex);
        // Only the kind is read under the lock. The store read in the dispatched call runs
        // unlocked. Custom tasks have no schedule and return COS_OK.
        kind = pstTask->uiKind;
    }
    if (kind == EN_CBRD_RECORD_TYPE_ALARM) return Cbrd_MgrCheckAlarmRdCfg(pstTask);
    if (kind == EN_CBRD_RECORD_TYPE_TIMING) return Cbrd_MgrCheckTimingRdCfg(pstTask);
    return COS_OK;
}

namespace {
template <class Info>
uint32_t CheckRdCfg(Task *task, uint32_t (*get)(uint64_t, uint32_t, Info *), const char *name) {
    stru_CBRD_BASE *base = CbrdBase();
    if (task == nullptr || base == nullptr) return COS_ERR_PARAM;
    int32_t cam = 0;
    {
        // The camera is copied under the lock because the getter is called without it. If the
        // getter fails, the task keeps its previous schedules.
        CosLockGuard lock(&base->stMutex);
        cam = task->iCamId;
    }
    Info info{};
    const uint32_t ret = get(MECF_KEYID_OWNER, static_cast<uint32_t>(cam), &info);
    if (ret != COS_OK) {
        COS_LOG_CALLERR(CBRD_LOGSTR, name, ret);
        return COS_ERR;
    }
    ApplySchedules(task, info.uiCount, info.astSchedules);
    return COS_OK;
}
}  // namespace

uint32_t Cbrd_MgrCheckTimingRdCfg(stru_CBRD_CHANNEL_NODE *pstTask) {
    return CheckRdCfg<stru_CBRD_TIMERECORDINFO>(pstTask, &Cbrd_Cfg_GetSchedules, "Cbrd_Cfg_GetSchedules");
}
uint32_t Cbrd_MgrCheckAlarmRdCfg(stru_CBRD_CHANNEL_NODE *pstTask) {
    return CheckRdCfg<stru_CBDT_ALARMRECORDINFO>(pstTask, &Cbdt_MCfg_GetSchedules, "Cbdt_MCfg_GetSchedules");
}

uint32_t Cbrd_MgrOnTimingCfgChange(uint64_t ullKeyId, uint32_t) {
    stru_CBRD_BASE *base = CbrdBase();
    // Changes for other keys, or while the manager is not running, are ignored. The second
    // argument is unused.
    if (base == nullptr || ullKeyId != MECF_KEYID_OWNER || !base->bMgrRunning.load()) return COS_OK;
    for (Task *t : Tasks(base, EN_CBRD_RECORD_TYPE_TIMING)) Cbrd_MgrCheckTimingRdCfg(t);
    return COS_OK;
}

uint32_t Cbrd_MgrOnAlarmCfgChange(uint64_t ullKeyId, uint32_t) {
    stru_CBRD_BASE *base = CbrdBase();
    if (base == nullptr || ullKeyId != MECF_KEYID_OWNER || !base->bMgrRunning.load()) return COS_OK;
    uint32_t v = 0;
    // The flags are refreshed before the schedules, so the tasks are re-read under the new
    // settings.
    base->uiAlarmRecordFlag.store(Cbdt_MCfg_GetRecordFlag(MECF_KEYID_OWNER, &v) == COS_OK ? v : 0);
    base->uiAlarmCloudFlag.store(Cbdt_MCfg_GetCloudFlag(MECF_KEYID_OWNER, &v) == COS_OK ? v : 0);
    RefreshAlarmTasks(base);
    return COS_OK;
}

// ---- alarm and custom recordings ----

uint32_t Cbrd_GetAlarmMode() {
    uint32_t mode = 0;
    // Bit 1 means local alarm recording and bit 2 means cloud. For example, record flag 1, cloud
    // flag 1 and alarm cloud flag 0 give mode 1.
    if (Cbrd_GetAlarmRecordFlag() == 1) mode |= 1;
    if (Cbrd_GetCloudFlag() != 0 && Cbrd_GetAlarmCloudFlag() != 0) mode |= 2;
    return mode;
}

uint32_t Cbrd_MgrNtyAlarm(stru_CBRD_BASE *pstBase, uint32_t uiCamId, uint32_t uiStreamId, uint32_t uiPreRecord,
                          uint32_t uiDuration) {
    COS_CHECK_PTR(CBRD_LOGSTR, pstBase);
    const uint32_t mode = Cbrd_GetAlarmMode();
    // Limits are checked before the mode, so out-of-range values are refused even when alarms are
    // closed.
    if (uiPreRecord > CBRD_ALARM_PRE_MAX || uiDuration > CBRD_ALARM_DURATION_MAX) {
        COS_LOG_INFO(CBRD_LOGSTR, "CBRD_TASK[ALARM] Param:PreTime:%u Duration:%u", uiPreRecord, uiDuration);
        return COS_ERR_PARAM;
    }
    if (mode == 0) {
        COS_LOG_INFO(CBRD_LOGSTR, "CBRD_TASK[ALARM] is closed");
        return COS_OK;
    }
    // In local record mode 1, no session or task is created. Only the cloud is told, and only if
    // bit 2 is set.
    if (Cbrd_GetLocalRecordMode() == 1) {
        if (mode & 2) Cbrd_CloudEventNtyEx(uiCamId, uiStreamId, uiDuration, EN_CBRD_RECORD_TYPE_ALARM);
        return COS_OK;
    }
    const uint32_t now = static_cast<uint32_t>(Cos_Time());
    const auto cam = static_cast<int32_t>(uiCamId);
    const auto stream = static_cast<int32_t>(uiStreamId);
    Task *task = nullptr;
    bool created = false;
    uint32_t prevStart = 0;
    {
        CosLockGuard lock(&pstBase->stMutex);
        task = Find(pstBase, EN_CBRD_RECORD_TYPE_ALARM, cam, stream);
        if (task != nullptr) {
            // An alarm inside a running window is dropped while at least CBRD_ALARM_LEFT_SEC of it
            // remains. With start 1000 and duration 60, it is dropped while now +
            // CBRD_ALARM_LEFT_SEC <= 1060. The 64-bit sums cannot wrap.
            if (static_cast<uint64_t>(now) + CBRD_ALARM_LEFT_SEC <=
                static_cast<uint64_t>(task->uiStartTime) + uiDuration)
                return COS_OK;
            prevStart = task->uiStartTime;
        } else {
            task = NewTask(EN_CBRD_RECORD_TYPE_ALARM, cam, stream);
            if (task == nullptr) {
                COS_LOG_CALLERR(CBRD_LOGSTR, "COS_MALLOCCLR", COS_ERR_MEM);
                return COS_ERR;
            }
            Cos_List_NodeAddTail(&pstBase->stChannelList, &task->stNode);
            created = true;
        }
        // Claimed before the store is called: a concurrent alarm sees it.
        task->uiStartTime = now;
        task->uiAlarmMode = mode;
        task->uiAlarmDuration = uiDuration;
    }
    // A session id of 0 is only logged, and the call still returns COS_OK.
    const uint32_t sid = StartSession(pstBase, task, cam, stream, EN_CBRD_RECORD_TYPE_ALARM, uiPreRecord, uiDuration);
    if (created) {
        COS_LOG_INFO(CBRD_LOGSTR, "CBRD_TASK[ALARM] [SessionId:%u] Cam:%d Stream:%d First Start", sid, cam, stream);
        // A new alarm task has no schedules yet, so all alarm tasks are re-read to fill it.
        RefreshAlarmTasks(pstBase);
    } else {
        COS_LOG_INFO(CBRD_LOGSTR, "CBRD_TASK[ALARM] [SessionId:%u] Cam:%d Stream:%d [Now:Start %d:%d]", sid, cam,
                     stream, static_cast<int>(now), static_cast<int>(prevStart));
    }
    return COS_OK;
}

uint32_t Cbrd_MgrCustomStart(stru_CBRD_BASE *pstBase, uint32_t uiCamId, uint32_t uiStreamId) {
    COS_CHECK_PTR(CBRD_LOGSTR, pstBase);
    const auto cam = static_cast<int32_t>(uiCamId);
    const auto stream = static_cast<int32_t>(uiStreamId);
    Task *task = nullptr;
    bool created = false;
    uint32_t gen = 0;
    {
        CosLockGuard lock(&pstBase->stMutex);
        task = Find(pstBase, EN_CBRD_RECORD_TYPE_CUSTOM, cam, stream);
        if (task == nullptr) {
            task = NewTask(EN_CBRD_RECORD_TYPE_CUSTOM, cam, stream);
            if (task == nullptr) {
                COS_LOG_CALLERR(CBRD_LOGSTR, "COS_MALLOCCLR", COS_ERR_MEM);
                return COS_ERR;
            }
            Cos_List_NodeAddTail(&pstBase->stChannelList, &task->stNode);
            created = true;
        }
        // Each start bumps the generation. When two starts overlap, only the one still current
        // when its session returns records its session id.
        gen = ++task->uiGen;
    }
    const uint32_t sid = StartSession(pstBase, task, cam, stream, EN_CBRD_RECORD_TYPE_CUSTOM, 0, 0);
    {
        CosLockGuard lock(&pstBase->stMutex);
        if (task->uiGen == gen) task->uiSessionId = sid;
    }
    // A first start reports COS_OK even if the store refused it. A later start reports COS_ERR on
    // session id 0.
    if (created) {
        COS_LOG_INFO(CBRD_LOGSTR, "CBRD_TASK[CUSTOMER] [SessionId:%u] Cam:%d Stream:%d First Start", sid, cam, stream);
        return COS_OK;
    }
    COS_LOG_INFO(CBRD_LOGSTR, "CBRD_TASK[CUSTOMER] [SessionId:%u] Cam:%d Stream:%d ", sid, cam, stream);
    return sid == 0 ? COS_ERR : COS_OK;
}

uint32_t Cbrd_MgrCustomStop(stru_CBRD_BASE *pstBase, uint32_t uiCamId, uint32_t uiStreamId) {
    COS_CHECK_PTR(CBRD_LOGSTR, pstBase);
    const auto cam = static_cast<int32_t>(uiCamId);
    const auto stream = static_cast<int32_t>(uiStreamId);
    uint32_t sid = 0;
    {
        CosLockGuard lock(&pstBase->stMutex);
        Task *task = Find(pstBase, EN_CBRD_RECORD_TYPE_CUSTOM, cam, stream);
        // The session id is 0 if the task never started, or if its latest recorded start was
        // refused. The stop returns the store's own result.
        if (task == nullptr) return COS_ERR;
        sid = task->uiSessionId;
    }
    if (sid == 0) {
        COS_LOG_WARN(CBRD_LOGSTR, "Cus Cam:%u Stream:%u Not Start ", uiCamId, uiStreamId);
        return COS_ERR;
    }
    COS_LOG_INFO(CBRD_LOGSTR, "CBRD_TASK[CUSTOMER] Task Stop Cam:%d Stream:%d Session:%u", cam, stream, sid);
    return Merd_SessionStop(sid);
}
