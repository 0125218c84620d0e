// The short-video module: registration, start and stop, the thread and its
// per-camera tasks. The thread owns the tasks and the parameters; running
// and the open marks are atomics because start, stop and tests read them
// from other threads. Start and stop take one lock so a second start cannot
// make a second thread that would drop the first one's open files.
#include "cbsv.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "cbsv_cfg.h"
#include "cos_file.h"
#include "cos_log.h"
#include "cos_pid.h"
#include "cos_platform.h"
#include "mecf.h"
#include "medt.h"
#include "medt_shv.h"
#include "memd.h"
#include "merd_data.h"

namespace {

// Each of the three folder levels (shortvideo, day, camera) is created with this mode.
constexpr uint16_t CBSV_DIR_MODE = EN_COS_FILE_PERM_USR;  // 0700
// Pause after each frame saved in interval mode, so one interval save holds the thread at least
// half a second.
constexpr uint32_t CBSV_INTERVAL_PAUSE_MS = 500;
// Pause after each burst frame; a burst saves only one frame per pass, so the spacing between
// burst frames is set mainly by the pass pause and the burst step.
constexpr uint32_t CBSV_BURST_PAUSE_MS = 10;
constexpr uint32_t CBSV_PASS_PAUSE_MS = 200;
constexpr uint32_t CBSV_IDLE_PAUSE_MS = 1000;
// Attempts at the day picture, each failed one followed by a 10 ms pause, so a missing picture
// costs the thread roughly 100 ms of sleeping plus the calls.
constexpr uint32_t CBSV_JPG_TRIES = 10;
// The alive line is logged at most once per hour of now, and only on passes with counter 1.
constexpr int64_t CBSV_ALIVE_SECONDS = 3600;

// State of one open camera: its cache reader, its file writer, the motion-check counters, the
// burst schedule and the day, number and path of the file being written. It lives in apstTasks and
// is freed only by TaskClose or by TaskOpen's failure path.
struct stru_CBSV_TASK {
    uint32_t uiCamId = 0;
    uint32_t uiStreamId = 0;
    // Burst frames still to save; 0 means no burst is running.
    uint8_t ucBurstLeft = 0;
    uint8_t ucQuietChecks = 0;
    uint8_t ucActiveChecks = 0;
    // Ticks added to uiNextBurstTick after each burst frame.
    uint16_t usBurstStep = 0;
    uint16_t usCheckInterval = 0;
    // Tick at which the next burst frame is due; it is advanced by the step rather than reset to
    // the current tick, so a late frame makes the following one due at once.
    uint32_t uiNextBurstTick = 0;
    // Epoch seconds of the last motion check or interval save; 0 on a new task, so the first pass
    // checks or saves at once.
    int64_t llLastTime = 0;
    uint32_t uiWriter = 0;
    stru_MEDT_SHV_HANDLE *pstReader = nullptr;
    // Stamp given to the next written frame; it advances by CBSV_STAMP_STEP only when a write
    // succeeds.
    uint32_t uiFrameStamp = 0;
    stru_COS_SYSTIME stDay{};
    uint32_t uiFileNum = 0;
    // Counts every frame request, including ones that fail before or during the cache read.
    uint32_t uiSaveTries = 0;
    char aucPath[CBSV_PATH_LEN] = {};
};

// One instance, g_stCbsvMgr; the passes own everything but uiRunning and aucOpen.
struct stru_CBSV_MGR {
    std::atomic<uint32_t> uiRunning{0};
    COS_THREAD hThread = nullptr;
    // Parameters: written and read by the passes only.
    uint32_t uiEnable = 0;
    uint32_t uiRecordMode = 0;
    uint32_t uiDuration = 0;
    uint32_t uiCamCount = 0;
    // Set when a camera's task is appended to apstTasks and cleared when it is closed, so a pass
    // never opens a second task for the same camera.
    std::array<std::atomic<uint8_t>, CBSV_CAM_MAX> aucOpen{};
    // Open tasks in opening order (at most one per camera).
    std::array<stru_CBSV_TASK *, CBSV_CAM_MAX> apstTasks{};
    // Number of valid entries at the front of apstTasks.
    uint32_t uiTaskCount = 0;
    // Epoch seconds of the last alive log line.
    int64_t llAliveTime = 0;
    // Cleared by Cbsv_Init and each start, so the tree is finished once before the first writer of
    // a run opens.
    bool bTreeFinished = false;  // files a killed run left were finished
};

stru_CBSV_MGR g_stCbsvMgr;
std::mutex g_ctlMutex;  // start and stop

// Sleep and tick come from the OS layer's function slots, not from system calls.
void Pause(uint32_t ms) { Cos_CallSlot(Cos_GetThreadFuns().pfunSleep, ms); }
uint32_t Tick() { return Cos_CallSlot(Cos_GetTimeFuns().pfunTickCount); }

// Converts into a local copy first, so *pstDay keeps its old value when the conversion fails.
bool LocalDay(int64_t now, stru_COS_SYSTIME *pstDay) {
    stru_COS_SYSTIME st{};
    if (Cos_CallSlot(Cos_GetTimeFuns().pfunLocalTime, now, &st) != COS_OK) return false;
    *pstDay = st;
    return true;
}

// The caller's buffer must hold CBSV_PATH_LEN bytes; truncation is not checked here.
void DayFolder(const stru_COS_SYSTIME *d, char *out) {
    snprintf(out, CBSV_PATH_LEN, "%s/shortvideo/%04u%02u%02u", Cos_GetCachePath(), d->usYear, d->usMonth, d->usDay);
}

// On truncation the output is emptied rather than left as a cut path, e.g. a cache path of about
// 240 characters plus "/shortvideo/YYYYMMDD/0" no longer fits 256 bytes.
void CamFolder(const stru_COS_SYSTIME *d, int32_t cam, char *out) {
    if (snprintf(out, CBSV_PATH_LEN, "%s/shortvideo/%04u%02u%02u/%d", Cos_GetCachePath(), d->usYear, d->usMonth,
                 d->usDay, cam) >= static_cast<int>(CBSV_PATH_LEN))
        out[0] = '\0';  // a cache path this long cannot hold the tree
}

// Creates the levels in order root, day, camera, stopping at the first one that fails.
bool MakeFolders(const stru_COS_SYSTIME *d, int32_t cam) {
    char path[CBSV_PATH_LEN];
    snprintf(path, sizeof(path), "%s/shortvideo", Cos_GetCachePath());
    if (Cos_DirMake(path, CBSV_DIR_MODE) != COS_OK) return false;
    DayFolder(d, path);
    if (Cos_DirMake(path, CBSV_DIR_MODE) != COS_OK) return false;
    CamFolder(d, cam, path);
    return Cos_DirMake(path, CBSV_DIR_MODE) == COS_OK;
}

// The video description comes from the reader when one exists, else it stays zeroed; a writer
// handle of 0 means failure here and "no writer" everywhere else.
uint32_t OpenWriter(stru_CBSV_TASK *t) {
    struct_MEDT_AV_DES des{};
    if (t->pstReader != nullptr) Medt_Shv_GetFrameInf(t->pstReader, &des.stVideoDes);
    t->uiWriter = Merd_Data_OpenWriter(&des);
    if (t->uiWriter == 0) {
        COS_LOG_ERR(CBSV_LOGSTR, "Cbsv open writer fail");
        return COS_ERR;
    }
    return COS_OK;
}

// Zeroing the handle makes a second call, e.g. from TaskClose after a day change, do nothing.
void CloseWriter(stru_CBSV_TASK *t) {
    if (t->uiWriter != 0) Merd_Data_CloseWriter(t->uiWriter);
    t->uiWriter = 0;
}

// A reader that exists is reused, so SaveVideoFrame can call this before every frame and a reader
// destroyed after a read failure is made again on the next request.
bool MakeReader(stru_CBSV_TASK *t) {
    if (t->pstReader != nullptr) return true;
    t->pstReader = Medt_Shv_CreateRHandle(static_cast<int32_t>(t->uiCamId), static_cast<int32_t>(t->uiStreamId));
    if (t->pstReader == nullptr) COS_LOG_ERR(CBSV_LOGSTR, "Cbsv create video handle fail");
    return t->pstReader != nullptr;
}

// The day picture of the task's camera and day, made when missing. The
// provider's bytes are only ours until this thread asks again, so they are
// saved at once.
uint32_t GetOneJpg(stru_CBSV_TASK *t) {
    const int32_t cam = static_cast<int32_t>(t->uiCamId);
    if (!MakeFolders(&t->stDay, cam)) return COS_ERR;
    char dir[CBSV_PATH_LEN], path[CBSV_PATH_LEN + 8];
    CamFolder(&t->stDay, cam, dir);
    snprintf(path, sizeof(path), "%s/1.jpg", dir);
    // One picture per camera and day: an existing one is never replaced.
    if (Cos_FileIsExist(path)) return COS_OK;
    for (uint32_t n = 0; n < CBSV_JPG_TRIES; n++) {
        uint8_t *jpg = nullptr;
        uint32_t len = 0;
        if (Medt_GetOneJpg(cam, 0, 2, &jpg, &len) == COS_OK && jpg != nullptr && len > 0) {
            if (Cos_FileSave(path, jpg, len) == COS_OK) {
                COS_LOG_INFO(CBSV_LOGSTR, "Cbsv save jpg, cam:%d", cam);
            } else {
                COS_LOG_ERR(CBSV_LOGSTR, "Cbsv save jpg fail, cam:%d", cam);
            }
            // Once the provider returns bytes the attempt ends with success even if the save
            // failed, so a failed save is not retried.
            return COS_OK;
        }
        Pause(10);
    }
    COS_LOG_ERR(CBSV_LOGSTR, "Cbsv get jpg fail, cam:%d", cam);
    return COS_ERR;
}

// The caller must already have removed t from apstTasks and cleared its open mark; the pointer is
// invalid afterwards.
uint32_t TaskClose(stru_CBSV_TASK *t) {
    if (t == nullptr) return COS_ERR_PARAM;
    COS_LOG_INFO(CBSV_LOGSTR, "Cbsv task close,cam:%d,stream:%d", static_cast<int>(t->uiCamId),
                 static_cast<int>(t->uiStreamId));
    if (t->pstReader != nullptr) Medt_Shv_DestroyReadHandle(t->pstReader);
    t->pstReader = nullptr;
    CloseWriter(t);
    delete t;
    return COS_OK;
}

// Builds a task in order reader, day, file name, start stamp, writer, picture; the first failing
// step frees everything built so far and returns null, and the pass retries the camera next time.
stru_CBSV_TASK *TaskOpen(uint32_t cam, int64_t now) {
    auto *t = new (std::nothrow) stru_CBSV_TASK();
    if (t == nullptr) {
        COS_LOG_CALLERR(CBSV_LOGSTR, "COS_MALLOCCLR", COS_ERR_MEM);
        return nullptr;
    }
    t->uiCamId = cam;
    uint32_t stream = 0;
    // When stream selection fails the stream stays 0.
    if (Memd_SelectStreamID(cam, nullptr, &stream) == COS_OK) t->uiStreamId = stream;
    auto fail = [&](const char *why) -> stru_CBSV_TASK * {
        if (why != nullptr) COS_LOG_ERR(CBSV_LOGSTR, "%s", why);
        if (t->pstReader != nullptr) Medt_Shv_DestroyReadHandle(t->pstReader);
        CloseWriter(t);
        delete t;
        return nullptr;
    };
    if (!MakeReader(t)) return fail(nullptr);
    if (!LocalDay(now, &t->stDay)) return fail("Cbsv get local day fail");
    if (Cbsv_GetFileName(&t->stDay, static_cast<int32_t>(cam), &t->uiFileNum, t->aucPath) != COS_OK)
        return fail("Cbsv get file name fail");
    // A new file continues after the previous number's file, so stamps keep rising across the
    // files of one day, e.g. opening 3.data reads 2.data's last stamp; when that file is missing
    // or set aside the stamp stays 0.
    if (t->uiFileNum > 1) Cbsv_GetLastTimeStamp(&t->stDay, static_cast<int32_t>(cam), t->uiFileNum - 1, &t->uiFrameStamp);
    if (OpenWriter(t) != COS_OK) return fail(nullptr);
    // A missing picture does not stop the task from opening.
    GetOneJpg(t);
    COS_LOG_INFO(CBSV_LOGSTR, "Cbsv task open,cam:%d,stream:%d ", static_cast<int>(cam),
                 static_cast<int>(t->uiStreamId));
    return t;
}

// Saves up to count frames; 1 when the cache read fails (the reader is then
// made again at the next step).
uint32_t SaveVideoFrame(stru_CBSV_TASK *t, uint32_t count, uint32_t pauseMs) {
    const int cam = static_cast<int>(t->uiCamId), stream = static_cast<int>(t->uiStreamId);
    for (uint32_t n = 0; n < count; n++) {
        // Counted before the reader check, so requests that fail also raise the count.
        t->uiSaveTries++;
        if (!MakeReader(t)) return COS_ERR;
        uint8_t *data = nullptr;
        uint32_t len = 0, stamp = 0, type = 0, changed = 0;
        if (Medt_Shv_GetOneFrame(t->pstReader, &data, &len, &stamp, &type, &changed) != COS_OK) {
            COS_LOG_ERR(CBSV_LOGSTR, "cbsv read video frame fail,cam:%d,stream:%d", cam, stream);
            Medt_Shv_DestroyReadHandle(t->pstReader);
            t->pstReader = nullptr;
            return COS_ERR;
        }
        // A format change resets the writer to the new description, consumes the frame without
        // writing it and ends the call, so the remaining count is dropped.
        if (changed != 0) {
            struct_MEDT_AV_DES des{};
            Medt_Shv_GetFrameInf(t->pstReader, &des.stVideoDes);
            if (t->uiWriter != 0) Merd_Data_ResetWriter(t->uiWriter, &des);
            Medt_Shv_SetFrameUsed(t->pstReader);
            return COS_OK;
        }
        // No frame available: the call ends without marking anything used.
        if (len == 0 || data == nullptr) {
            COS_LOG_WARN(CBSV_LOGSTR, "cbsv video read none frame,cam:%d,stream:%d", cam, stream);
            return COS_OK;
        }
        // Assumes an open writer, which TaskProc ensures before any save.
        if (Merd_Data_WriteFileByWholeFrame(t->uiWriter, t->aucPath, 1, data, len, type, t->uiFrameStamp, 0) < 0) {
            COS_LOG_ERR(CBSV_LOGSTR, "cbsv write video frame error,cam:%d,fileid:%u", cam, t->uiFileNum);
        } else {
            t->uiFrameStamp += CBSV_STAMP_STEP;
        }
        // The frame is released whether or not the write succeeded.
        Medt_Shv_SetFrameUsed(t->pstReader);
        Pause(pauseMs);
    }
    return COS_OK;
}

// Replaces any burst in progress; the first frame is due at once because the next tick is the
// current one.
void StartBurst(stru_CBSV_TASK *t, uint8_t frames, uint16_t step) {
    t->ucBurstLeft = frames;
    t->usBurstStep = step;
    t->uiNextBurstTick = Tick();
}

// Checks the detector every usCheckInterval seconds. A result below 6 counts as quiet, and 11
// quiet checks in a row save one frame; 6 to 35 saves one frame, 36 to 100 starts a 10-frame burst
// 200 ticks apart, and above 100 only counts as active. After five active checks in a row the
// sixth multiplies the interval by 1.5, kept within 2 to 10, e.g. 2, 3, 4, 6, 9, then 13 cut to
// 10; a quiet check sets it back to 2.
void TaskMotionProc(stru_CBSV_TASK *t, int64_t now) {
    if (now - t->llLastTime >= t->usCheckInterval) {
        const uint32_t r = Memd_GetDetectResult(t->uiCamId, t->uiStreamId, nullptr);
        if (r < 6) {
            t->ucActiveChecks = 0;
            if (++t->ucQuietChecks >= 11) {
                t->ucQuietChecks = 0;
                StartBurst(t, 1, 0);
            }
            t->usCheckInterval = 2;
        } else {
            if (r >= 36 && r <= 100) StartBurst(t, 10, 200);
            else if (r <= 35) StartBurst(t, 1, 0);
            if (t->ucActiveChecks >= 5) {
                t->ucActiveChecks = 0;
                uint32_t iv = t->usCheckInterval * 3u / 2u;
                if (iv >= 11) iv = 10;
                // The interval starts at 0, so the first growth lifts it to 2.
                if (iv <= 1) iv = 2;
                t->usCheckInterval = static_cast<uint16_t>(iv);
            }
            t->ucActiveChecks++;
            t->ucQuietChecks = 0;
        }
        t->llLastTime = now;
    }
    // Saves at most one burst frame per call, i.e. per pass.
    if (t->ucBurstLeft > 0 && Cos_TickAfterEq(Tick(), t->uiNextBurstTick)) {
        SaveVideoFrame(t, 1, CBSV_BURST_PAUSE_MS);
        t->ucBurstLeft--;
        t->uiNextBurstTick += t->usBurstStep;
    }
}

// dayCheck is the pass counter: only pass 1 of every six compares the day.
uint32_t TaskProc(stru_CBSV_TASK *t, uint32_t dayCheck, int64_t now) {
    if (t == nullptr) return COS_ERR_PARAM;
    stru_CBSV_MGR &m = g_stCbsvMgr;
    stru_COS_SYSTIME day{};
    if (dayCheck == 1 && LocalDay(now, &day) && (day.usMonth != t->stDay.usMonth || day.usDay != t->stDay.usDay ||
                                                 day.usYear != t->stDay.usYear)) {
        // On a new local day the task moves to a new file in the new day's folder, its stamps
        // restart at 0 and a day picture is taken; the writer is reopened below on the same pass.
        COS_LOG_INFO(CBSV_LOGSTR,
                     "Cbsv task turn to new day,cam:%d,stream:%d,oldday:%04u%02u%02u,newday:%04u%02u%02u",
                     static_cast<int>(t->uiCamId), static_cast<int>(t->uiStreamId), t->stDay.usYear,
                     t->stDay.usMonth, t->stDay.usDay, day.usYear, day.usMonth, day.usDay);
        // The old day's file is finished before anything is written to the new one.
        CloseWriter(t);
        t->stDay = day;
        if (Cbsv_GetFileName(&t->stDay, static_cast<int32_t>(t->uiCamId), &t->uiFileNum, t->aucPath) != COS_OK) {
            COS_LOG_ERR(CBSV_LOGSTR, "Cbsv get file name fail");
            return COS_ERR;
        }
        t->uiFrameStamp = 0;
        GetOneJpg(t);
    }
    // A writer closed by a day change or whose open failed is retried on each pass, as long as a
    // reader and a file path exist.
    if (t->uiWriter == 0) {
        if (!MakeReader(t)) return COS_ERR;
        // An empty path means no usable file name was made.
        if (t->aucPath[0] == '\0') return COS_ERR;
        if (OpenWriter(t) != COS_OK) return COS_ERR;
    }
    if (m.uiRecordMode == EN_CBSV_MODE_MOTION) {
        TaskMotionProc(t, now);
    } else if (m.uiRecordMode == EN_CBSV_MODE_INTERVAL) {
        // Interval mode saves one frame every uiDuration seconds, e.g. with 20 the first pass
        // saves and then every pass at least 20 seconds later; other modes keep the writer open
        // but save nothing.
        if (now - t->llLastTime >= static_cast<int64_t>(m.uiDuration)) {
            SaveVideoFrame(t, 1, CBSV_INTERVAL_PAUSE_MS);
            t->llLastTime = now;
        }
    }
    return COS_OK;
}

// Linear search over the open tasks only.
stru_CBSV_TASK *FindTask(uint32_t cam) {
    stru_CBSV_MGR &m = g_stCbsvMgr;
    for (uint32_t n = 0; n < m.uiTaskCount; n++)
        if (m.apstTasks[n]->uiCamId == cam) return m.apstTasks[n];
    return nullptr;
}

uint32_t TaskMgrProc(void *) {
    // The counter runs 1, 2, ... 6, 1 (i % 6 + 1); the loop ends once uiRunning is cleared, after
    // the pass in progress.
    for (uint32_t i = 1; g_stCbsvMgr.uiRunning.load(); i = i % CBSV_PARA_PASSES + 1) Cbsv_TaskMgrPass(i, Cos_Time());
    return COS_OK;
}

}  // namespace

// ---- module ----

uint32_t Cbsv_Init() {
    // Both message handlers are registered with the module number.
    const uint32_t ret = Cos_PidRegister(CBSV_PID, CBSV_LOGSTR, &Cbsv_OnDRun, &Cbsv_OnRecvMsg);
    if (ret != COS_OK) {
        COS_LOG_CALLERR(CBSV_LOGSTR, "Cos_PidRegister", ret);
        return COS_ERR;
    }
    Cbsv_Cfg_Init();
    // Makes the first pass after init finish the tree again.
    g_stCbsvMgr.bTreeFinished = false;
    COS_LOG_INFO(CBSV_LOGSTR, "CBSV Init OK!");
    return COS_OK;
}

uint32_t Cbsv_Destroy() {
    Cbsv_TaskMgrStop();
    Cbsv_CloseAllTasks();  // tasks of passes run without the thread
    Cos_PidUnRegister(CBSV_PID);
    Cbsv_Cfg_Destory();
    return COS_OK;
}

uint32_t Cbsv_ProcCbbsMsg(stru_COS_MSG *pstMsg) {
    if (pstMsg == nullptr) return COS_ERR_PARAM;
    // Only ids 1000 (start) and 1001 (stop) are known; any other returns an error.
    if (pstMsg->uiMsgId == CBSV_MSG_START) return Cbsv_Start();
    if (pstMsg->uiMsgId == CBSV_MSG_STOP) return Cbsv_TaskMgrStop();
    return COS_ERR;
}

uint32_t Cbsv_OnDRun(stru_COS_MSG *pstMsg, uint64_t *pxxlOut) {
    (void)pxxlOut;
    if (pstMsg == nullptr) return COS_ERR_PARAM;
    // Only messages from module 0 are handled; pxxlOut is not used.
    if (pstMsg->uiSrcPid != CBSV_PID_BASE) return COS_ERR;
    const uint32_t ret = Cbsv_ProcCbbsMsg(pstMsg);
    if (ret != COS_OK) COS_LOG_ERR(CBSV_LOGSTR, "failed to Cbsv_ProcCbbsMsg");
    return ret;
}

uint32_t Cbsv_OnRecvMsg(stru_COS_MSG *pstMsg) {
    if (pstMsg == nullptr) return COS_ERR_PARAM;
    if (pstMsg->uiSrcPid == CBSV_PID_BASE) return Cbsv_ProcCbbsMsg(pstMsg);
    COS_LOG_INFO(CBSV_LOGSTR, "invalid msg src pid: %u", pstMsg->uiSrcPid);
    return COS_ERR;
}

uint32_t Cbsv_Start() {
    uint32_t mode = 0;
    // Without storage mode 2, or when the mode cannot be read, nothing starts and success is still
    // returned.
    if (Mecf_ParamGet_StorageMode(MECF_KEYID_OWNER, &mode) != COS_OK || mode != 2) {
        COS_LOG_INFO(CBSV_LOGSTR, "no disk mem");
        return COS_OK;
    }
    char root[CBSV_PATH_LEN];
    snprintf(root, sizeof(root), "%s/shortvideo", Cos_GetCachePath());
    Cos_DirMake(root, CBSV_DIR_MODE);
    // A failed thread start is only logged there; Cbsv_Start still returns success.
    Cbsv_TaskMgrStart();
    return COS_OK;
}

uint32_t Cbsv_Stop() { return Cbsv_TaskMgrStop(); }

uint32_t Cbsv_TaskMgrStart() {
    // The lock makes a second start see uiRunning and return, so it never creates a second thread.
    std::lock_guard<std::mutex> lock(g_ctlMutex);
    stru_CBSV_MGR &m = g_stCbsvMgr;
    if (m.uiRunning.load()) {
        COS_LOG_INFO(CBSV_LOGSTR, "Cbsv already running, start ignored");
        return COS_OK;
    }
    // Tasks left by passes driven without the thread are closed before the new thread owns the
    // tasks.
    Cbsv_CloseAllTasks();
    m.bTreeFinished = false;
    // Set before the thread exists, so its loop condition holds on its first check; cleared again
    // if creation fails.
    m.uiRunning.store(1);
    if (Cos_ThreadCreate("Cbsv[SHORTVIDEO]", EN_COS_THREAD_PRIO_NORMAL, COS_THREAD_STACK_DEFAULT, &TaskMgrProc, nullptr,
                         nullptr, &m.hThread) != COS_OK) {
        m.uiRunning.store(0);
        m.hThread = nullptr;
        COS_LOG_ERR(CBSV_LOGSTR, "Cbsv mgr thread start failed");
        return COS_ERR;
    }
    COS_LOG_INFO(CBSV_LOGSTR, "Cbsv start!");
    return COS_OK;
}

uint32_t Cbsv_TaskMgrStop() {
    std::lock_guard<std::mutex> lock(g_ctlMutex);
    stru_CBSV_MGR &m = g_stCbsvMgr;
    if (!m.uiRunning.load()) return COS_OK;
    // Cleared first so the loop stops; the tasks are closed only after the thread handle has been
    // deleted.
    m.uiRunning.store(0);
    if (m.hThread != nullptr) Cos_ThreadDelete(m.hThread);
    m.hThread = nullptr;
    Cbsv_CloseAllTasks();
    COS_LOG_INFO(CBSV_LOGSTR, "Cbsv[SHORTVIDEO] stop!");
    return COS_OK;
}

uint32_t Cbsv_IsRunning() { return g_stCbsvMgr.uiRunning.load(); }

// ---- passes ----

uint32_t Cbsv_GetRecordTaskPara() {
    stru_CBSV_MGR &m = g_stCbsvMgr;
    uint32_t mode = 0, dur = 0, enable = 0, cams = 0;
    // Each setting that cannot be read counts as 0.
    if (Cbsv_Cfg_GetRecordMode(MECF_KEYID_OWNER, &mode) != COS_OK) mode = 0;
    if (Cbsv_Cfg_GetDuration(MECF_KEYID_OWNER, &dur) != COS_OK) dur = 0;
    if (Cbsv_Cfg_GetCloudFlag(MECF_KEYID_OWNER, &enable) != COS_OK) enable = 0;
    if (Mecf_ParamGet_CamCount(MECF_KEYID_OWNER, &cams) != COS_OK) cams = 0;
    if (cams > CBSV_CAM_MAX) cams = CBSV_CAM_MAX;
    // Only a change of the enable flag is logged.
    if (enable != m.uiEnable)
        COS_LOG_INFO(CBSV_LOGSTR, "Cbsv para change, mode[%u],dur[%u],setflag[%u]", mode, dur, enable);
    // Enabled with no mode set falls back to interval mode every 20 seconds, e.g. enable 1, mode
    // 0, duration 5 becomes mode 1, duration 20.
    if (enable == 1 && mode == 0) {
        mode = EN_CBSV_MODE_INTERVAL;
        dur = CBSV_DEFAULT_DURATION;
    }
    m.uiEnable = enable;
    m.uiRecordMode = mode;
    m.uiDuration = dur;
    m.uiCamCount = cams;
    return COS_OK;
}

uint32_t Cbsv_CloseAllTasks() {
    stru_CBSV_MGR &m = g_stCbsvMgr;
    for (uint32_t n = 0; n < m.uiTaskCount; n++) {
        stru_CBSV_TASK *t = m.apstTasks[n];
        // The slot and the open mark are cleared before the task is freed; the id check keeps the
        // mark index inside the array.
        m.apstTasks[n] = nullptr;
        if (t->uiCamId < CBSV_CAM_MAX) m.aucOpen[t->uiCamId].store(0);
        TaskClose(t);
    }
    m.uiTaskCount = 0;
    return COS_OK;
}

uint32_t Cbsv_TaskMgrPass(uint32_t i, int64_t now) {
    stru_CBSV_MGR &m = g_stCbsvMgr;
    // Runs once per start and only while no task is open, so a repair never touches a file a
    // writer of this process holds.
    if (!m.bTreeFinished && m.uiTaskCount == 0) {
        Cbsv_FinishTree();
        m.bTreeFinished = true;
    }
    if (i == 1) {
        Cbsv_GetRecordTaskPara();
        if (now - m.llAliveTime > CBSV_ALIVE_SECONDS) {
            COS_LOG_INFO(CBSV_LOGSTR, "Cbsv alive");
            m.llAliveTime = now;
        }
    }
    // Disabled: every task is closed on each pass and the thread idles one second.
    if (m.uiEnable == 0) {
        Cbsv_CloseAllTasks();
        Pause(CBSV_IDLE_PAUSE_MS);
        return COS_OK;
    }
    // Opens a task for each camera below the count that has none; a failed open is retried next
    // pass. Tasks of cameras above a lowered count stay open and are still stepped.
    for (uint32_t cam = 0; cam < m.uiCamCount; cam++) {
        if (m.aucOpen[cam].load() != 0) continue;
        stru_CBSV_TASK *t = TaskOpen(cam, now);
        if (t == nullptr) continue;
        // At most one task per camera and at most CBSV_CAM_MAX cameras, so the index stays inside
        // apstTasks.
        m.apstTasks[m.uiTaskCount++] = t;
        m.aucOpen[cam].store(1);
    }
    for (uint32_t n = 0; n < m.uiTaskCount; n++) TaskProc(m.apstTasks[n], i, now);
    Pause(CBSV_PASS_PAUSE_MS);
    return COS_OK;
}

// Copies a snapshot of the task's fields, including the whole path buffer.
uint32_t Cbsv_GetTaskState(uint32_t uiCam, stru_CBSV_TASK_STATE *pstState) {
    if (pstState == nullptr) return COS_ERR_PARAM;
    const stru_CBSV_TASK *t = FindTask(uiCam);
    if (t == nullptr) return COS_ERR;
    pstState->uiFileNum = t->uiFileNum;
    pstState->uiFrameStamp = t->uiFrameStamp;
    pstState->uiCheckInterval = t->usCheckInterval;
    pstState->uiBurstLeft = t->ucBurstLeft;
    pstState->uiSaveTries = t->uiSaveTries;
    pstState->llLastTime = t->llLastTime;
    memcpy(pstState->aucPath, t->aucPath, CBSV_PATH_LEN);
    return COS_OK;
}
