// Cloud upload of recorded alarm events (see cbrd_cloud.h).
#include "cbrd_cloud.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "cbdt_cfg.h"
#include "cbrd.h"
#include "cbrd_int.h"
#include "cos_file.h"
#include "cos_log.h"
#include "cos_platform.h"
#include "itrd_json.h"
#include "mecf.h"
#include "medt_vstream.h"
#include "mefc_lcr.h"

namespace {

// Pauses of the manager's passes (work-mode wait: sleep, time-out), in ms.
constexpr uint32_t kIdleSleepMs = 200;     // no node and no short-video task
constexpr uint32_t kIdleTimeoutMs = 6000;
constexpr uint32_t kWaitingSleepMs = 30;   // a file node waits for its sends
constexpr uint32_t kWaitingTimeoutMs = 900;
constexpr uint32_t kBusySleepMs = 10;      // nodes at work
constexpr uint32_t kBusyTimeoutMs = 300;

// State of the one cloud manager, g_mgr. Cbrd_CloudMgrStart sets cid and fileMode before it raises
// running, and CloudMgrProc loops while running is nonzero. Notices and the file scan add nodes
// under mu. The manager pass removes nodes flagged bDestroy, and Cbrd_CloudMgrStop takes the whole
// list once the thread is deleted.
struct CloudMgr {
    std::atomic<uint32_t> running{0};
    // Read fresh by each start; the stop clears the CID under mu, where a
    // notice reads it together with running.
    std::atomic<uint64_t> cid{0};
    // Set by the start when Cbrd_GetLocalRecordMode() returns 2 and cleared by the stop. While it
    // is false, the pass runs neither the day-file scan nor the short-video directory init.
    std::atomic<bool> fileMode{false};
    // Stays false while the support list neither lists the cloud bus nor reports cloud support.
    // The pass then tries Cbrd_CloudFileInit again on each round until one of the two is known.
    bool initDone = false;
    bool svInitDone = false;
    COS_THREAD thread = nullptr;
    std::mutex mu;                              // node list
    std::vector<stru_CBRD_CLOUD_NODE *> nodes;  // under mu
};
CloudMgr g_mgr;

// Live nodes by id, for the slice-events callback (ids are never reused).
std::mutex g_liveMu;
// Maps a node's id to its node. The slicer gets the id, not the node's address, as its user value.
// A callback that arrives after Cbrd_CloudNodeDetach finds nothing and returns without touching
// freed memory.
std::map<uint64_t, stru_CBRD_CLOUD_NODE *> g_live;
// Starts at 1, so an ullId of 0 means "no id yet" in Cbrd_CloudNodeAttach.
std::atomic<uint64_t> g_nextId{1};

// Time of the last failed task open, shared by all nodes. Cbrd_CloudFileProc opens no file within
// 10 s after it.
std::atomic<int64_t> g_lastOpenFail{0};
// Limits the "waiting for send" log to one line per 1800 s, counted across all cameras together.
std::atomic<int64_t> g_lastWaitLog{0};
// Counts empty reads across all nodes; every 300th one logs a warning (the 300th, 600th, ...).
std::atomic<uint32_t> g_emptyReads{0};

void LocalTime(int64_t t, stru_COS_SYSTIME *out) {
    *out = {};
    Cos_TimetoSysTime(&t, out);
}

// Epoch seconds of a date's local midnight, with the daylight-saving flag
// that holds at that instant (a plain conversion would be an hour off in summer).
int64_t LocalMidnight(const stru_COS_SYSTIME &day) {
    stru_COS_SYSTIME mid = day;
    mid.usHour = mid.usMinute = mid.usSecond = 0;
    // The first conversion takes the date as standard time. It is converted back only to learn
    // whether that instant falls in daylight-saving time.
    mid.usDst = 0;
    int64_t t = 0;
    Cos_SysTimetoTime(&mid, &t);
    stru_COS_SYSTIME back{};
    Cos_TimetoSysTime(&t, &back);
    // When midnight lies in daylight-saving time, converting again with the flag set gives the
    // instant whose local reading is 00:00:00 on that date.
    if (back.usDst != 0) {
        mid.usDst = 1;
        Cos_SysTimetoTime(&mid, &t);
    }
    return t;
}

// Compares only year, month and day and ignores the time fields. A task's stFileDate and a node's
// stDay match when both come from the same day file.
bool SameDay(const stru_COS_SYSTIME &a, const stru_COS_SYSTIME &b) {
    return a.usYear == b.usYear && a.usMonth == b.usMonth && a.usDay == b.usDay;
}

uint32_t DestroyFileNode(stru_CBRD_CLOUD_NODE *n) {
    // Detached first: Cbrd_CloudSendCallback looks the node up under g_liveMu and then can no
    // longer reach it while the reader, the slicer and the tasks are torn down.
    Cbrd_CloudNodeDetach(n);
    if (n->uiReader != 0) Mefc_LCR_CloseFile(n->uiReader);
    if (n->hStream != nullptr) Cbrd_StreamClose(n->hStream);
    // Records of unclosed tasks stay uploading: the next start repairs them
    // and uploads them anew, so an interrupted upload is finished.
    std::vector<stru_CBRD_CLOUD_TASK *> tasks;
    {
        std::lock_guard<std::recursive_mutex> lock(n->stTaskMutex);
        // The list is taken out under the task mutex and freed outside it. A slice callback that
        // held the node has finished, because detaching waited for g_liveMu.
        tasks.swap(n->vTasks);
    }
    for (auto *t : tasks) {
        // Goes through Cbrd_CloudFreeEvent: an event whose picture is still being sent is only
        // marked, and the last picture end frees it.
        if (t->hEvent != nullptr) Cbrd_CloudFreeEvent(t->hEvent);
        delete t;
    }
    delete n;
    return 0;
}

bool SupportListed33(bool *pbSupport) {
    // Returns whether the support list has an entry for CBRD_CLOUD_BUS, read under the Mecf lock.
    // It writes the module's cloud support to *pbSupport separately, outside that lock.
    Mecf_Lock();
    const stru_MECF_SUPPORT *s = Mecf_GetPidSupportInf(CBRD_CLOUD_BUS);
    const bool listed = s != nullptr;
    Mecf_UnLock();
    *pbSupport = Mecf_ModuleIsSupportCloud(CBRD_CLOUD_BUS) != 0;
    return listed;
}

// The camera's node that is not on its way out.
stru_CBRD_CLOUD_NODE *FindNodeLocked(uint32_t cam) {
    // A node flagged bDestroy stays in the list until the manager pass erases it. Skipping it here
    // lets a notice or a rescan make the camera a fresh node meanwhile.
    for (auto *n : g_mgr.nodes)
        if (n->uiCam == cam && !n->bDestroy.load()) return n;
    return nullptr;
}

// Cameras whose records became pending again, with the earliest day file
// (local midnight) among them: the manager hands them to the cameras' nodes.
std::mutex g_rescanMu;
// One entry per camera, holding the smallest local midnight asked for. HandOutRescans empties the
// whole map on each pass.
std::map<uint32_t, int64_t> g_rescan;  // under g_rescanMu

void AskRescan(uint32_t cam, const stru_COS_SYSTIME &day) {
    const int64_t mid = LocalMidnight(day);
    std::lock_guard<std::mutex> lock(g_rescanMu);
    // Keeps the earlier day. For one camera, asking for midnights 1000, then 500, then 1500 leaves
    // 500, so the node rereads from the oldest day whose records went pending.
    auto [it, added] = g_rescan.emplace(cam, mid);
    if (!added && mid < it->second) it->second = mid;
}

// A post whose end decides a record's state: what to make of the record
// when the service took the post. Owned by the post; freed by its end.
struct RecordPost {
    stru_COS_SYSTIME stDay{};
    uint32_t uiCam = 0;
    uint32_t uiOffset = 0;
    char aucEid[CBRD_CLOUD_EID_LEN + 1] = {};
    // The state written into the record when the service takes the post. Cbrd_CloudTaskClose and
    // failed nodes use DONE; a repair that uploads again uses PENDING.
    uint8_t ucStateOnTaken = EN_CBRD_CLOUD_EVENT_DONE;
};

// Runs on the client's channel thread (or its stopping thread). A post given
// up leaves the record uploading: the next start deletes the event and, when
// young enough, uploads it anew.
void OnRecordPostEnd(void *pvArg, uint32_t uiAccepted) {
    // Owned here from the start, so each return path frees the post exactly once per post end.
    std::unique_ptr<RecordPost> p(static_cast<RecordPost *>(pvArg));
    if (uiAccepted == 0) {
        COS_LOG_WARN(CBRD_LOGSTR, "CBRD[Cloud] post not taken, record left uploading,cam:%u,eid:%s", p->uiCam,
                     p->aucEid);
        return;
    }
    // Only a record that really went back to pending (EndUpload returned 0) asks for a rescan. A
    // DONE record needs no further reading.
    if (Cbrd_Cloud_EndUpload(&p->stDay, p->uiCam, p->uiOffset, p->aucEid, p->ucStateOnTaken) == 0 &&
        p->ucStateOnTaken == EN_CBRD_CLOUD_EVENT_PENDING) {
        AskRescan(p->uiCam, p->stDay);
    }
}

// Built before the post is queued, so the end callback has its own copy of day, camera, offset and
// eid. A null eid becomes an empty string, and a longer one is cut at CBRD_CLOUD_EID_LEN and
// terminated.
std::unique_ptr<RecordPost> NewRecordPost(const stru_COS_SYSTIME &day, uint32_t cam, uint32_t offset, const char *eid,
                                          uint8_t stateOnTaken) {
    auto p = std::make_unique<RecordPost>();
    p->stDay = day;
    p->uiCam = cam;
    p->uiOffset = offset;
    std::snprintf(p->aucEid, sizeof(p->aucEid), "%s", eid != nullptr ? eid : "");
    p->ucStateOnTaken = stateOnTaken;
    return p;
}

// The record's cloud event deleted; the record becomes stateOnTaken once the
// deletion is taken.
void DeleteRecordEvent(const stru_COS_SYSTIME &day, uint32_t cam, uint32_t offset, const char *eid,
                       uint8_t stateOnTaken) {
    auto p = NewRecordPost(day, cam, offset, eid, stateOnTaken);
    // Ownership passes to the post only when Mecs_DelEventEx returns 0. Otherwise the unique_ptr
    // frees the post here, and the record's state stays as it was.
    if (Mecs_DelEventEx(p->aucEid, &OnRecordPostEnd, p.get()) == 0) {
        p.release();  // the post's end frees it
    } else {
        COS_LOG_ERR(CBRD_LOGSTR, "CBRD[Cloud] delete not queued, record left uploading,cam:%u,eid:%s", cam, eid);
    }
}

}  // namespace

void Cbrd_CloudEndPair(uint32_t uiStartTime, uint32_t uiStartStamp, uint32_t uiDuration, uint32_t *puiEndTime,
                       uint32_t *puiEndStamp) {
    // Treats the stamp as milliseconds within the day that uiStartTime names, and sums in 64 bits
    // so that duration*1000 cannot overflow. For example, stamp 86,390,000 plus 20 s gives
    // 86,410,000; that reaches a full day, so the end is the next day (time + 86400) at stamp
    // 10,000.
    const uint64_t sum = static_cast<uint64_t>(uiStartStamp) + static_cast<uint64_t>(uiDuration) * 1000u;
    if (sum >= 86400000u) {
        *puiEndTime = uiStartTime + 86400u;
        *puiEndStamp = static_cast<uint32_t>(sum - 86400000u);
    } else {
        *puiEndTime = uiStartTime;
        *puiEndStamp = static_cast<uint32_t>(sum);
    }
}

void Cbrd_CloudAddGap(stru_CBRD_CLOUD_TASK *t, uint32_t uiStamp) {
    // Adds the milliseconds between consecutive packet stamps to uiRecDuration; the first stamp
    // (uiLastStamp 0) is only remembered. For example, 1000 then 1040 adds 40. A stamp lower than
    // the last, such as after crossing midnight, adds a fixed 40.
    if (t->uiLastStamp != 0) t->uiRecDuration += uiStamp >= t->uiLastStamp ? uiStamp - t->uiLastStamp : 40u;
    t->uiLastStamp = uiStamp;
}

uint32_t Cbrd_CloudGetEventType(uint32_t uiType) {
    // Event types 1, 2 and 8 pass through unchanged; any other type, 4 for instance, is sent as
    // 1024.
    return uiType == 1 || uiType == 2 || uiType == 8 ? uiType : 1024u;
}

uint32_t Cbrd_CloudGetMediaParam(uint32_t uiType, uint8_t *pucKind) {
    // Writes a media kind only for known types, and pucKind may be null. An unknown type logs a
    // warning, returns 2 and leaves *pucKind untouched.
    switch (uiType) {
    case 1: case 8: if (pucKind) *pucKind = 1; return 0;
    case 2: case 16: if (pucKind) *pucKind = 0; return 0;
    case 4: if (pucKind) *pucKind = 2; return 0;
    default: COS_LOG_WARN(CBRD_LOGSTR, "Param:%d!", uiType); return 2;
    }
}

char *Cbrd_CloudEventInfoText(const stru_CBRD_CLOUD_TASK *t, bool bUpdate) {
    // Builds the event's JSON text. The creation form carries eid, cid, creation time, type, store
    // type, file name and camera; the update form carries status 1, the duration in seconds and
    // the size. The caller frees the text with iTrd_Json_Free, and null means any step failed.
    ITRD_JSON *o = iTrd_Json_CreateObject();
    if (o == nullptr) {
        COS_LOG_ERR(CBRD_LOGSTR, "call fun:(%s) err<%d>", "iTrd_Json_CreateObject", 0);
        return nullptr;
    }
    const char *eid = Mecs_EventGetEid(t->hEvent);
    bool ok = true;
    // After the first failure, each later value is deleted instead of added, so nothing leaks and
    // only that first failure is logged.
    auto add = [&](const char *key, ITRD_JSON *v, const char *logKey) {
        if (!ok) { if (v) iTrd_Json_Delete(v); return; }
        if (v == nullptr || iTrd_Json_AddItemToObject(o, key, v) != 0) {
            COS_LOG_ERR(CBRD_LOGSTR, "failed to add item: %s", logKey);
            ok = false;
        }
    };
    add("eid", iTrd_Json_CreateString(eid != nullptr ? eid : ""), "eid");
    // Sent as a double, which holds a CID exactly only up to 2^53.
    add("cid", iTrd_Json_CreateNumber(static_cast<double>(t->ullCid)), "cid");
    add("service", iTrd_Json_CreateNumber(0), "service");
    if (!bUpdate) {
        char ct[32];
        // Fourteen digits, year first, then month, day, hour, minute and second, each zero-padded.
        std::snprintf(ct, sizeof(ct), "%04u%02u%02u%02u%02u%02u", t->stCreateTime.usYear, t->stCreateTime.usMonth,
                      t->stCreateTime.usDay, t->stCreateTime.usHour, t->stCreateTime.usMinute,
                      t->stCreateTime.usSecond);
        add("create_time", iTrd_Json_CreateString(ct), "create_time");
        add("type", iTrd_Json_CreateNumber(t->uiType), "type");
        add("store_type", iTrd_Json_CreateNumber(Mecs_EventGetStoreType(t->hEvent)), "store_type");
        add("status", iTrd_Json_CreateNumber(0), "status");
        add("time_lapse", iTrd_Json_CreateNumber(0), "time_lapse");
        const char *fn = Mecs_EventGetFileName(t->hEvent);
        add("extension_uri", iTrd_Json_CreateString(fn != nullptr ? fn : ""), "extension_uri");
        ITRD_JSON *ext = iTrd_Json_CreateObject();
        if (ext == nullptr) {
            if (ok) COS_LOG_ERR(CBRD_LOGSTR, "failed to create object(extension)");
            ok = false;
        } else {
            // A failed camid add clears ok, so the next add deletes ext together with its contents
            // instead of attaching it.
            if (iTrd_Json_AddItemToObject(ext, "camid", iTrd_Json_CreateNumber(t->uiCam)) != 0) ok = false;
            add("extension", ext, "extension");
        }
    } else {
        add("status", iTrd_Json_CreateNumber(1), "status");
        // Whole seconds: 12,345 ms of accumulated gaps sends 12.
        add("time_lapse", iTrd_Json_CreateNumber(t->uiRecDuration / 1000u), "duration");
        // Multiplied as a double so that large slice counts cannot wrap: 1,048,576 bytes times
        // 5000 slices is beyond the range of uint32_t.
        add("size", iTrd_Json_CreateNumber(static_cast<double>(t->uiSliceSize) * t->uiSliceCount), "size");
    }
    // The object is deleted in every case; the printed text is a separate allocation that outlives
    // it.
    char *text = ok ? iTrd_Json_Print(o) : nullptr;
    if (ok && text == nullptr) COS_LOG_ERR(CBRD_LOGSTR, "failed to print");
    iTrd_Json_Delete(o);
    return text;
}

static uint32_t SendInfo(stru_CBRD_CLOUD_TASK *t, bool update) {
    // Returns 2 for a null task and 1 when no JSON text could be built. Otherwise it returns 0
    // once the text has been handed to Mecs; the result of that Mecs call does not change the
    // return value.
    if (t == nullptr) return 2;
    char *text = Cbrd_CloudEventInfoText(t, update);
    // A failed JSON is a failure, not a silent success.
    if (text == nullptr) return 1;
    if (update) {
        COS_LOG_INFO(CBRD_LOGSTR, "CBRD_TASK[Cloud] update event info: %s", text);
        Mecs_UpdateEvent(text, static_cast<uint32_t>(std::strlen(text)));
    } else {
        COS_LOG_INFO(CBRD_LOGSTR, "CBRD_TASK[Cloud] upload event info: %s", text);
        Mecs_UploadEvent(text, static_cast<uint32_t>(std::strlen(text)));
    }
    iTrd_Json_Free(text);
    return 0;
}
uint32_t Cbrd_CloudUploadEventInfo(stru_CBRD_CLOUD_TASK *t) { return SendInfo(t, false); }
uint32_t Cbrd_CloudUpdateEventInfo(stru_CBRD_CLOUD_TASK *t) { return SendInfo(t, true); }

// ---- tasks ----

uint32_t Cbrd_CloudTaskIsAllStop(stru_CBRD_CLOUD_NODE *n) {
    // Returns 1 for an empty list as well. Cbrd_CloudFileProc tests emptiness on its own when it
    // decides whether a node may go.
    std::lock_guard<std::recursive_mutex> lock(n->stTaskMutex);
    for (auto *t : n->vTasks)
        if (t->uiState != EN_CBRD_CLOUD_TASK_STOP) return 0;
    return 1;
}

// Every running task gets the same end position, the slicer's current send length. Tasks that were
// already stopped keep the position they stopped at.
uint32_t Cbrd_CloudTaskStopAll(stru_CBRD_CLOUD_NODE *n, uint32_t uiEndPos) {
    std::lock_guard<std::recursive_mutex> lock(n->stTaskMutex);
    for (auto *t : n->vTasks) {
        if (t->uiState == EN_CBRD_CLOUD_TASK_STOP) continue;
        t->uiState = EN_CBRD_CLOUD_TASK_STOP;
        t->uiEndPos = uiEndPos;
    }
    return 0;
}

// Called at each video frame start. A task whose end instant lies before this frame's instant
// stops at uiPos; a task ending exactly at this instant keeps running. Tasks still running add the
// gap since their last frame.
uint32_t Cbrd_CloudProcTaskStatus(stru_CBRD_CLOUD_NODE *n, uint32_t uiTime, uint32_t uiStamp, uint32_t uiPos) {
    std::lock_guard<std::recursive_mutex> lock(n->stTaskMutex);
    const uint64_t now = Cbrd_CloudInstant(uiTime, uiStamp);
    for (auto *t : n->vTasks) {
        if (t->uiState == EN_CBRD_CLOUD_TASK_STOP) continue;
        if (Cbrd_CloudInstant(t->uiEndTime, t->uiEndStamp) < now) {
            t->uiState = EN_CBRD_CLOUD_TASK_STOP;
            t->uiEndPos = uiPos;
            continue;
        }
        Cbrd_CloudAddGap(t, uiStamp);
    }
    return 0;
}

stru_CBRD_CLOUD_TASK *Cbrd_CloudTaskOpen(uint32_t uiCam, uint32_t uiStream, uint32_t uiDuration, uint32_t uiType,
                                         int64_t llEventTime, uint32_t uiStartTime, uint32_t uiStartStamp,
                                         uint32_t uiStartPos, uint32_t uiSliceSize) {
    auto *t = new (std::nothrow) stru_CBRD_CLOUD_TASK();
    if (t == nullptr) {
        COS_LOG_ERR(CBRD_LOGSTR, "inparam err (%s) == %s", "(_VOID *)(pstCloudTask)", "COS_NULL");
        return nullptr;
    }
    // Allocated with the mapped event type, the same value stored in uiType below. If the
    // allocation fails, the task is deleted and null is returned.
    t->hEvent = Mecs_AllocEvent(CBRD_CLOUD_BUS, Cbrd_CloudGetEventType(uiType));
    if (t->hEvent == nullptr) {
        COS_LOG_ERR(CBRD_LOGSTR, "CBRD[Cloud] alloc event fail");
        delete t;
        return nullptr;
    }
    t->uiCam = uiCam;
    t->uiStream = uiStream;
    t->uiState = EN_CBRD_CLOUD_TASK_RUN;
    t->ullCid = Cbrd_CloudGetCid();  // the manager thread opens file tasks within its run
    LocalTime(llEventTime, &t->stCreateTime);
    t->uiStartPos = uiStartPos;
    t->uiStartTime = uiStartTime;
    t->uiStartStamp = uiStartStamp;
    // The end instant comes from the start instant plus the event's duration, with the day wrap of
    // Cbrd_CloudEndPair.
    Cbrd_CloudEndPair(uiStartTime, uiStartStamp, uiDuration, &t->uiEndTime, &t->uiEndStamp);
    t->uiType = Cbrd_CloudGetEventType(uiType);
    t->uiDuration = uiDuration;
    t->uiSliceSize = uiSliceSize;
    const stru_COS_SYSTIME &c = t->stCreateTime;
    COS_LOG_INFO(CBRD_LOGSTR,
                 "CBRD[Cloud] open task,cam:%d,stream:%d,dura:%u,type:%u,createtime:%04hu%02hu%02hu_%02hu%02hu%02hu,"
                 "eid:%s,starttime:%u,startstamp:%u,endstamp:%u",
                 uiCam, uiStream, uiDuration, t->uiType, c.usYear, c.usMonth, c.usDay, c.usHour, c.usMinute,
                 c.usSecond, Mecs_EventGetEid(t->hEvent), uiStartTime, uiStartStamp, t->uiEndStamp);
    return t;
}

uint32_t Cbrd_CloudTaskClose(stru_CBRD_CLOUD_TASK *t) {
    // Returns 0 even when no update could be built or queued: the task and its event are freed in
    // every case, so the caller must drop t. When the update is queued, its post marks the record
    // DONE once the service takes it.
    if (t == nullptr) return 2;
    const stru_COS_SYSTIME &c = t->stCreateTime;
    COS_LOG_INFO(CBRD_LOGSTR, "CBRD[Cloud] close task,cam:%d.stream:%d,createtime:%04hu%02hu%02hu_%02hu%02hu%02hu,eid:%s",
                 t->uiCam, t->uiStream, c.usYear, c.usMonth, c.usDay, c.usHour, c.usMinute, c.usSecond,
                 Mecs_EventGetEid(t->hEvent));
    char *text = Cbrd_CloudEventInfoText(t, true);
    if (text == nullptr) {
        // No update sent: the record stays uploading and is uploaded again next run.
        COS_LOG_ERR(CBRD_LOGSTR, "CBRD[Cloud] update info failed, record left for the next run");
    } else {
        COS_LOG_INFO(CBRD_LOGSTR, "CBRD_TASK[Cloud] update event info: %s", text);
        // The day file the record lives in (its notice day), not the event's date.
        auto end = NewRecordPost(t->stFileDate, t->uiCam, t->uiOffset, Mecs_EventGetEid(t->hEvent),
                                 EN_CBRD_CLOUD_EVENT_DONE);
        if (Mecs_UpdateEventEx(text, static_cast<uint32_t>(std::strlen(text)), &OnRecordPostEnd, end.get()) == 0) {
            end.release();  // the post's end frees it
        } else {
            COS_LOG_ERR(CBRD_LOGSTR, "CBRD[Cloud] update not queued, record left for the next run");
        }
        iTrd_Json_Free(text);
    }
    Cbrd_CloudFreeEvent(t->hEvent);
    delete t;
    return 0;
}

uint32_t Cbrd_CloudTaskSendJpg(MECS_EVENT hEvent, const char *pucName) {
    char path[CBRD_PATH_LEN] = {};
    // Returns 1 only when no icon path exists for the name. A load failure logs the problem,
    // returns 0 and sends no picture.
    if (Cbrd_GetIconPath(pucName, path) != COS_OK) {
        COS_LOG_ERR(CBRD_LOGSTR, "CBRD[Cloud] get icon path fail,%s", pucName);
        return 1;
    }
    unsigned char *buf = nullptr;
    uint32_t len = 0;
    if (Cos_FileLoad(path, &buf, &len) != COS_OK || buf == nullptr) {
        COS_LOG_ERR(CBRD_LOGSTR, "CBRD[Cloud] load icon fail,%s", path);
        return 0;
    }
    Cbrd_CloudSendPicture(CBRD_CLOUD_BUS, hEvent, buf, len);
    free(buf);
    return 0;
}

// The slicer's report for one slice. Under g_liveMu, each task whose instants overlap the slice,
// ends included, gets its next index and an entry. For example, a task from 10 to 20 overlaps a
// slice from 15 to 25; because it ends before 25, it is also taken out and closed. A task from 10
// to 30 stays open.
uint32_t Cbrd_CloudSendCallback(void *pvNode, const stru_MECS_SLICE_TIME *pstTimes, ITRD_JSON **ppstOut) {
    if (pstTimes == nullptr || ppstOut == nullptr) return 2;
    const uint64_t id = reinterpret_cast<uintptr_t>(pvNode);
    const uint64_t sStart = Cbrd_CloudInstant(pstTimes->uiStartTime, pstTimes->uiStartStamp);
    const uint64_t sEnd = Cbrd_CloudInstant(pstTimes->uiEndTime, pstTimes->uiEndStamp);
    std::vector<std::pair<stru_CBRD_CLOUD_TASK *, bool>> closing;
    ITRD_JSON *arr = nullptr;
    {
        std::lock_guard<std::mutex> live(g_liveMu);
        auto it = g_live.find(id);
        // Returns 1 before any array is made, so the caller receives nothing for a node that is
        // gone.
        if (it == g_live.end()) return 1;  // detached: the node is gone
        arr = iTrd_Json_CreateArray();
        if (arr == nullptr) {
            COS_LOG_ERR(CBRD_LOGSTR, "call fun:(%s) err<%d>", "iTrd_Json_CreateArray", 0);
            return 1;
        }
        stru_CBRD_CLOUD_NODE *n = it->second;
        // The task mutex is taken while g_liveMu is held, so DestroyFileNode cannot free the node
        // before this loop ends: its detach waits for g_liveMu.
        std::lock_guard<std::recursive_mutex> lock(n->stTaskMutex);
        for (auto tIt = n->vTasks.begin(); tIt != n->vTasks.end();) {
            stru_CBRD_CLOUD_TASK *t = *tIt;
            const uint64_t tStart = Cbrd_CloudInstant(t->uiStartTime, t->uiStartStamp);
            const uint64_t tEnd = Cbrd_CloudInstant(t->uiEndTime, t->uiEndStamp);
            if (tStart <= sEnd && tEnd >= sStart) {
                t->uiSliceCount++;
                ITRD_JSON *o = iTrd_Json_CreateObject();
                if (o == nullptr) {
                    COS_LOG_ERR(CBRD_LOGSTR, "failed to create object");
                } else {
                    const char *eid = Mecs_EventGetEid(t->hEvent);
                    iTrd_Json_AddItemToObject(o, "eid", iTrd_Json_CreateString(eid != nullptr ? eid : ""));
                    iTrd_Json_AddItemToObject(o, "index", iTrd_Json_CreateNumber(t->uiSliceCount));
                    iTrd_Json_AddItemToObject(o, "start_position", iTrd_Json_CreateNumber(t->uiStartPos));
                    iTrd_Json_AddItemToObject(o, "end_position", iTrd_Json_CreateNumber(t->uiEndPos));
                    if (iTrd_Json_AddItemToArray(arr, o) != 0) COS_LOG_ERR(CBRD_LOGSTR, "failed to add item to array");
                }
                // Only the first slice carries the task's start offset; later slices begin at
                // position 0.
                t->uiStartPos = 0;
            }
            if (tEnd < sEnd || t->uiState == EN_CBRD_CLOUD_TASK_STOP) {
                closing.emplace_back(t, t->uiState == EN_CBRD_CLOUD_TASK_STOP);
                tIt = n->vTasks.erase(tIt);
            } else {
                ++tIt;
            }
        }
    }
    // Closed after both locks are released, because closing queues an update through the client
    // and frees the event.
    for (auto &[t, stopped] : closing) {
        if (!stopped) COS_LOG_WARN(CBRD_LOGSTR, "CBRD[cloud] task have not stopped before close,eid:%s",
                                   Mecs_EventGetEid(t->hEvent));
        Cbrd_CloudTaskClose(t);
    }
    *ppstOut = arr;
    return 0;
}

// ---- file nodes ----

void Cbrd_CloudNodeAttach(stru_CBRD_CLOUD_NODE *n) {
    std::lock_guard<std::mutex> lock(g_liveMu);
    // Gives an id only to a node that has none. Cbrd_CloudCreateFileNode has already set one, so
    // the slicer's user value and the map key match.
    if (n->ullId == 0) n->ullId = g_nextId.fetch_add(1);
    g_live[n->ullId] = n;
}

void Cbrd_CloudNodeDetach(stru_CBRD_CLOUD_NODE *n) {
    std::lock_guard<std::mutex> lock(g_liveMu);
    g_live.erase(n->ullId);
}

// Events whose picture the channel still holds: freed by the last picture's
// end when their owner let them go before.
namespace {
struct PicRef {
    // Pictures of this event still in flight. bReleased records that the owner freed the event
    // while some were pending.
    uint32_t uiPending = 0;
    bool bReleased = false;
};
std::mutex g_picMu;
std::map<MECS_EVENT, PicRef> g_pics;

// End of one picture send. An event unknown here returns at once. When the last pending picture
// ends, the entry goes, and the event is freed only if its owner already let it go.
void PictureDone(void *pvEvent) {
    auto ev = static_cast<MECS_EVENT>(pvEvent);
    bool release = false;
    {
        std::lock_guard<std::mutex> lock(g_picMu);
        auto it = g_pics.find(ev);
        if (it == g_pics.end() || --it->second.uiPending != 0) return;
        release = it->second.bReleased;
        g_pics.erase(it);
    }
    if (release) Mecs_FreeEvent(ev);
}
}  // namespace

uint32_t Cbrd_CloudSendPicture(uint32_t uiBusId, MECS_EVENT hEvent, const uint8_t *pucBuf, uint32_t uiLen) {
    if (hEvent == nullptr || pucBuf == nullptr) return 2;
    {
        std::lock_guard<std::mutex> lock(g_picMu);
        // Counted before the send, so an end that runs before Mecs_SendEx returns already finds
        // the count.
        g_pics[hEvent].uiPending++;
    }
    const uint32_t ret = Mecs_SendEx(uiBusId, hEvent, pucBuf, uiLen, &PictureDone, hEvent);
    if (ret != 0) PictureDone(hEvent);  // not queued: no end will come
    return ret;
}

void Cbrd_CloudFreeEvent(MECS_EVENT hEvent) {
    // With pictures pending, the event is only marked and PictureDone frees it later; otherwise it
    // is freed now.
    if (hEvent == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(g_picMu);
        auto it = g_pics.find(hEvent);
        if (it != g_pics.end()) {
            it->second.bReleased = true;
            return;
        }
    }
    Mecs_FreeEvent(hEvent);
}

// Runs fun with g_liveMu held, so the node cannot be detached and freed while fun runs. Because
// std::mutex is not recursive, fun must not attach or detach a node, or it deadlocks.
bool Cbrd_CloudWithLiveNode(void *pvUser, const std::function<void(stru_CBRD_CLOUD_NODE *)> &fun) {
    const uint64_t id = reinterpret_cast<uintptr_t>(pvUser);
    std::lock_guard<std::mutex> live(g_liveMu);
    auto it = g_live.find(id);
    if (it == g_live.end()) return false;
    fun(it->second);
    return true;
}

// Returns 0 from the stop until the next start reads the CID again.
uint64_t Cbrd_CloudGetCid() { return g_mgr.cid.load(); }

int64_t Cbrd_CloudLocalMidnight(const stru_COS_SYSTIME &stDay) { return LocalMidnight(stDay); }

stru_CBRD_CLOUD_NODE *Cbrd_CloudCreateFileNode(uint32_t uiCam, uint32_t uiStream, int64_t llTime) {
    struct_MEDT_VIDEO_DES des{};
    // The stream's width and height size the slicer. Without stream info, no node is made.
    if (Medt_VStream_GetStreamInfo(static_cast<int32_t>(uiCam), static_cast<int32_t>(uiStream), &des) != COS_OK) {
        COS_LOG_ERR(CBRD_LOGSTR, "call fun:(%s) err<%d>", "Medt_VStream_GetStreamInfo", 1);
        return nullptr;
    }
    auto *n = new (std::nothrow) stru_CBRD_CLOUD_NODE();
    if (n == nullptr) {
        COS_LOG_ERR(CBRD_LOGSTR, "call fun:(%s) err<%d>", "COS_MALLOCCLR", 0);
        return nullptr;
    }
    // The id is set before the slicer opens, so the user value passed to Cbrd_StreamOpen is
    // already the node's final key.
    n->ullId = g_nextId.fetch_add(1);
    n->hStream = Cbrd_StreamOpen(CBRD_CLOUD_BUS, uiCam, des.uiWidth, des.uiHeight, &Cbrd_CloudSendCallback,
                                 reinterpret_cast<void *>(static_cast<uintptr_t>(n->ullId)));
    if (n->hStream == nullptr) {
        delete n;
        return nullptr;
    }
    n->uiCam = uiCam;
    n->uiStream = uiStream;
    n->uiType = EN_CBRD_CLOUD_NODE_FILE;
    n->llLastActive = Cos_Time();
    LocalTime(llTime, &n->stDay);
    // Attached last, once every field is set, so a slice callback can reach only a complete node.
    Cbrd_CloudNodeAttach(n);
    return n;
}

uint32_t Cbrd_CloudDestroyNode(stru_CBRD_CLOUD_NODE *n) {
    if (n == nullptr) return 2;
    // Returns 2 for null; file nodes and real-time nodes each go through their own teardown, and
    // an unknown type returns 1 without freeing anything.
    if (n->uiType == EN_CBRD_CLOUD_NODE_FILE) return DestroyFileNode(n);
    if (n->uiType == EN_CBRD_CLOUD_NODE_REAL) return Cbrd_CloudDestroyRealNode(n);
    COS_LOG_ERR(CBRD_LOGSTR, "CBRD[Cloud] unknown cloud type:%u", n->uiType);
    return 1;
}

int32_t Cbrd_CloudNodeProc(stru_CBRD_CLOUD_NODE *n) {
    if (n->uiType == EN_CBRD_CLOUD_NODE_FILE) return Cbrd_CloudFileProc(n);
    if (n->uiType == EN_CBRD_CLOUD_NODE_REAL) return Cbrd_CloudRtimeProc(n);
    COS_LOG_ERR(CBRD_LOGSTR, "CBRD[Cloud] unknown cloud type:%u", n->uiType);
    return -1;
}

uint32_t Cbrd_CloudReadNextEvent(stru_CBRD_CLOUD_NODE *n) {
    // Cleared as it is read, so each request from HandOutRescans restarts the cursor once.
    if (n->bRescan.exchange(false)) {
        // Records behind the position became pending: read from the oldest day again.
        Cbrd_Cloud_ResetEventTime(&n->stDay, n->uiCam);
        n->uiDayPos = 0;
    }
    // Reads at most 64 day files per call. A finished old day file is deleted and the loop moves
    // on, which bounds the work when many old files are empty.
    for (uint32_t guard = 0; guard < 64; guard++) {
        // Read through a copy, so a failed read leaves the node's cursor where it was.
        uint32_t pos = n->uiDayPos;
        stru_CBRD_CLOUD_EVENT e{};
        if (Cbrd_Cloud_GetEvent(&n->stDay, n->uiCam, &pos, &e) == 0) {
            n->uiDayPos = pos;
            n->stPend = e;
            n->uiPendTime = e.uiStartTime;
            n->uiPendStamp = e.uiStartStamp;
            n->bNeedNext = false;
            return 0;
        }
        stru_COS_SYSTIME today{};
        LocalTime(Cos_Time(), &today);
        // Compares month and day only. Today's file is kept open for new records instead of being
        // deleted when it has none left to read.
        if (n->stDay.usMonth == today.usMonth && n->stDay.usDay == today.usDay) {
            n->uiPendTime = CBRD_CLOUD_TIME_NONE;
            return 0;
        }
        COS_LOG_INFO(CBRD_LOGSTR, "CBRD[Cloud] event file proc over,%02d-%02d", n->stDay.usMonth, n->stDay.usDay);
        // Records still uploading (tasks running, updates or repairs not yet
        // taken by the service) keep their file: they end in it.
        bool busy = Cbrd_Cloud_HasUploading(&n->stDay, n->uiCam) != 0;
        {
            std::lock_guard<std::recursive_mutex> lock(n->stTaskMutex);
            for (auto *t : n->vTasks)
                if (SameDay(t->stFileDate, n->stDay)) busy = true;
        }
        // A busy day file is kept, and the node reads nothing more from it this call. No record is
        // pending, so the node may idle and go.
        if (busy) {
            n->uiPendTime = CBRD_CLOUD_TIME_NONE;
            return 0;
        }
        // Nothing in the file is uploading anymore. It is deleted, and Cbrd_Cloud_ResetEventTime
        // sets stDay again before the next round reads from position 0.
        Cbrd_Cloud_DelEventFile(&n->stDay, n->uiCam);
        Cbrd_Cloud_ResetEventTime(&n->stDay, n->uiCam);
        n->uiDayPos = 0;
    }
    n->uiPendTime = CBRD_CLOUD_TIME_NONE;
    return 0;
}

static void CloseReader(stru_CBRD_CLOUD_NODE *n) {
    if (n->uiReader != 0) Mefc_LCR_CloseFile(n->uiReader);
    n->uiReader = 0;
    // Cleared so that the next opened file reads its packet info before the first packet is used.
    n->bTimeRead = false;
}

// The slicer refused (a closed task, a client failure, a slice it could not
// end): nothing more goes through it. Each of the node's events is reported
// failed (its cloud event deleted; its record done once the deletion is
// taken) and the node goes; a new node with a new slicer takes the camera's
// records this one had not opened yet, and its next events.
static void FailNode(stru_CBRD_CLOUD_NODE *n) {
    // Taken out under the task mutex. The slice callback then finds no tasks for this node, and
    // each event is closed here exactly once.
    CloseReader(n);
    std::vector<stru_CBRD_CLOUD_TASK *> tasks;
    {
        std::lock_guard<std::recursive_mutex> lock(n->stTaskMutex);
        tasks.swap(n->vTasks);
    }
    for (auto *t : tasks) {
        const char *eid = Mecs_EventGetEid(t->hEvent);
        COS_LOG_ERR(CBRD_LOGSTR, "CBRD[Cloud] upload failed,cam:%u,eid:%s", n->uiCam, eid != nullptr ? eid : "");
        DeleteRecordEvent(t->stFileDate, t->uiCam, t->uiOffset, eid, EN_CBRD_CLOUD_EVENT_DONE);
        Cbrd_CloudFreeEvent(t->hEvent);
        delete t;
    }
    n->uiPendTime = CBRD_CLOUD_TIME_NONE;
    {
        std::lock_guard<std::mutex> lock(g_mgr.mu);
        // Flagged under g_mgr.mu, the mutex under which notices call FindNodeLocked. A notice
        // either sees this node before the flag or makes a new one after it.
        n->bDestroy.store(true);
    }
    // Records this node had not opened yet get a new node at once.
    AskRescan(n->uiCam, n->stDay);
}

int32_t Cbrd_CloudFileProc(stru_CBRD_CLOUD_NODE *n) {
    // Returns -1 when the node waits or idles and 0 when it did work or changed state.
    // CloudMgrProc uses the nonzero sum of a pass to choose its waiting pause.
    const int64_t now = Cos_Time();
    if (Cbrd_StreamIsBroken(n->hStream) != 0) {
        FailNode(n);
        return 0;
    }
    // Nothing is read while the slicer still has data to send; at most one log line per 1800 s
    // reports it.
    if (Cbrd_StreamNeedWaitSend(n->hStream) != 0) {
        if (now - g_lastWaitLog.load() >= 1800) {
            g_lastWaitLog.store(now);
            COS_LOG_INFO(CBRD_LOGSTR, "CBRD[Cloud] cam:%u waiting for send", n->uiCam);
        }
        return -1;
    }
    if (n->bNeedNext) Cbrd_CloudReadNextEvent(n);
    if (n->uiPendTime != CBRD_CLOUD_TIME_NONE) {
        n->llLastActive = now;
    } else if (Cbrd_CloudTaskIsAllStop(n) != 0) {
        bool empty;
        {
            std::lock_guard<std::recursive_mutex> lock(n->stTaskMutex);
            empty = n->vTasks.empty();
        }
        // The node goes only after more than 5 s with no pending event and no task, for example
        // when it was last active at 100 and now is 106. A notice that set bNewRecord meanwhile
        // keeps it for one more round and clears the flag.
        if (empty && now - n->llLastActive > 5) {
            // Decided under the list's mutex, against a notice that found
            // this node after this pass read the day file.
            std::lock_guard<std::mutex> lock(g_mgr.mu);
            if (!n->bNewRecord.exchange(false)) n->bDestroy.store(true);
        }
        // An open reader with tasks still listed keeps reading, so stopped tasks can reach the end
        // of their slice.
        if (n->uiReader == 0 || empty) return -1;
    }
    char name[CBRD_CLOUD_NAME_LEN + 1] = {};
    // Copied into a buffer one byte longer, because the record's name field is not terminated when
    // it is full.
    std::memcpy(name, n->stPend.aucName, CBRD_CLOUD_NAME_LEN);
    if (n->uiReader == 0) {
        if (n->uiPendTime == CBRD_CLOUD_TIME_NONE) return -1;
        if (now - g_lastOpenFail.load() < 10) return -1;
        n->uiReader = Mefc_LCR_OpenPrivateFileByName(n->uiCam, 2, name);
        if (n->uiReader == 0) {
            COS_LOG_ERR(CBRD_LOGSTR, "CBRD[Cloud] open file fail,Eid:%s", name);
            // A file that cannot be opened is skipped, and the node moves on to the next event.
            n->bNeedNext = true;
            return 0;
        }
        n->bFirstPacket = true;
        n->bTimeRead = false;
        COS_LOG_INFO(CBRD_LOGSTR, "CBRD[Cloud] open file ok,hFile:0x%x,Eid:%s", n->uiReader, name);
    }
    uint8_t buf[1536];
    for (;;) {
        uint32_t kind = 0, head = 0, pos = 0, nal = 0;
        // Reads at most 1504 bytes into the 1536-byte buffer. A negative result ends the file (-1
        // is logged as a failure), 0 means no packet for now, and a positive result is the
        // packet's length.
        const int32_t got = Mefc_LCR_ReadPrivatePackect(n->uiReader, buf, 1504, &kind, &head, &pos, &nal);
        if (got < 0) {
            if (got == -1) COS_LOG_ERR(CBRD_LOGSTR, "CBRD[Cloud] read packet failed,cam:%d, hFile:0x%x", n->uiCam, n->uiReader);
            else COS_LOG_INFO(CBRD_LOGSTR, "CBRD[Cloud] read file end,cam:%d, hFile:0x%x", n->uiCam, n->uiReader);
            // Every task ends at what the slicer has sent so far, and the slicer's remaining data
            // is flushed before the reader closes.
            Cbrd_CloudTaskStopAll(n, Cbrd_StreamSliceSendlen(n->hStream));
            Cbrd_StreamSendLastData(n->hStream);
            CloseReader(n);
            // A pending event read during this file keeps its place: the next pass opens its file,
            // named by stPend.
            if (n->bFirstPacket || n->uiPendTime == CBRD_CLOUD_TIME_NONE) n->bNeedNext = true;
            COS_LOG_INFO(CBRD_LOGSTR, "CBRD[Cloud] next event:%s ", name);
            return 0;
        }
        if (got == 0) {
            if (g_emptyReads.fetch_add(1) % 300 == 299)
                COS_LOG_WARN(CBRD_LOGSTR, "CBRD[Cloud] read none packet cam:%d, hFile:0x%x", n->uiCam, n->uiReader);
            return -1;
        }
        // Positions 0 and 1 are taken as a frame's first packet; packet info is read there, or
        // when a reopened file has none yet.
        const bool frameStart = pos == 0 || pos == 1;
        if (frameStart || !n->bTimeRead) {
            uint32_t frameLen = 0, type = 0, desCh = 0;
            if (Mefc_LCR_GetPrivatePacketInfo(n->uiReader, &frameLen, &n->uiPktTime, &n->uiPktStamp, &type, &desCh) ==
                COS_OK) {
                n->bTimeRead = true;
                n->uiPktIFrame = type == MEDT_FRAME_TYPE_I ? 1 : 0;
                // A change of stream description after the first packet ends the current slice and
                // sets the slicer up again from the reader.
                if (desCh != 0 && !n->bFirstPacket) {
                    Cbrd_StreamSendLastData(n->hStream);
                    Cbrd_StreamSetPara(n->hStream, n->uiReader);
                    COS_LOG_INFO(CBRD_LOGSTR, "CBRD[Cloud] av des change,cam:%d", n->uiCam);
                }
            }
        }
        const bool vStart = kind == 1 && frameStart;
        const bool vIFrame = vStart && n->uiPktIFrame != 0;
        const uint64_t pkt = Cbrd_CloudInstant(n->uiPktTime, n->uiPktStamp);
        const uint64_t pend = Cbrd_CloudInstant(n->uiPendTime, n->uiPendStamp);
        if (n->bFirstPacket) {
            // The file's first packet must be a video I-frame at exactly the pending event's
            // instant; any other start drops the file and moves on to the next event.
            if (!vIFrame || pkt != pend || n->uiPendTime == CBRD_CLOUD_TIME_NONE) {
                COS_LOG_ERR(CBRD_LOGSTR,
                            "CBRD[Cloud] event data err,eid:%s Packet[%u %u] LocalPara[%u %u] Avflag[%u] "
                            "PacketIdex[%u] Iframe[%u]",
                            name, n->uiPktTime, n->uiPktStamp, n->uiPendTime, n->uiPendStamp, kind, vStart ? 1u : 0u,
                            n->uiPktIFrame);
                CloseReader(n);
                n->bNeedNext = true;
                return 0;
            }
            Cbrd_StreamSetPara(n->hStream, n->uiReader);
            n->bFirstPacket = false;
        }
        if (vIFrame && n->uiPendTime != CBRD_CLOUD_TIME_NONE && pkt >= pend) {
            // Starts at position 0 when this packet will not fit into the current slice, because a
            // new slice begins with it. Otherwise it starts at the slicer's current send length.
            const uint32_t startPos = Cbrd_StreamSliceLenExceed(n->hStream, static_cast<uint32_t>(got)) != 0
                                          ? 0
                                          : Cbrd_StreamSliceSendlen(n->hStream);
            stru_CBRD_CLOUD_TASK *t = Cbrd_CloudTaskOpen(n->uiCam, n->uiStream, n->stPend.uiDuration, n->stPend.ucType,
                                                         static_cast<int64_t>(n->stPend.ullEventTime), n->uiPendTime,
                                                         n->uiPendStamp, startPos,
                                                         Cbrd_StreamGetSliceSize(n->hStream));
            if (t == nullptr) {
                COS_LOG_ERR(CBRD_LOGSTR, "CBRD[Cloud] open task fail");
                CloseReader(n);
                // Marks the time of the failure, so no file on any node is opened for the next 10
                // s.
                g_lastOpenFail.store(now);
                return 0;
            }
            // The record just read ends at uiDayPos, so its offset is one record length before it.
            // A cursor left at three record lengths gives an offset of two.
            t->uiOffset = n->uiDayPos - CBRD_CLOUD_EVENT_LEN;
            t->stFileDate = n->stDay;
            {
                std::lock_guard<std::recursive_mutex> lock(n->stTaskMutex);
                n->vTasks.push_back(t);
            }
            // The record carries the eid and is marked uploading before the creation info is sent.
            // An interrupted run can then repair it and delete its cloud event.
            Cbrd_Cloud_SetEvent(&n->stDay, n->uiCam, t->uiOffset, Mecs_EventGetEid(t->hEvent));
            // When the creation info cannot be built, every task on the node stops at this task's
            // start, so no slices are reported for an event that was never announced.
            if (Cbrd_CloudUploadEventInfo(t) != 0) Cbrd_CloudTaskStopAll(n, startPos);
            Cbrd_CloudTaskSendJpg(t->hEvent, name);
            n->uiPendTime = CBRD_CLOUD_TIME_NONE;
            n->bNeedNext = true;
        }
        if (vStart) {
            // Task ends are checked only at video frame starts. Once all tasks have stopped and no
            // further event is pending, the slice is flushed and the file closed.
            Cbrd_CloudProcTaskStatus(n, n->uiPktTime, n->uiPktStamp, Cbrd_StreamSliceSendlen(n->hStream));
            if (Cbrd_CloudTaskIsAllStop(n) != 0) {
                if (n->bNeedNext) Cbrd_CloudReadNextEvent(n);
                if (n->uiPendTime == CBRD_CLOUD_TIME_NONE) {
                    COS_LOG_INFO(CBRD_LOGSTR, "CBRD[Cloud] all task stop,cam:%d", n->uiCam);
                    Cbrd_StreamSendLastData(n->hStream);
                    CloseReader(n);
                    return 0;
                }
            }
        }
        // A packet that would overflow the slice first ends the current slice, so the packet
        // starts the next one.
        if (Cbrd_StreamSliceLenExceed(n->hStream, static_cast<uint32_t>(got)) != 0) Cbrd_StreamSendLastData(n->hStream);
        if (Cbrd_StreamSendPacket(n->hStream, buf, static_cast<uint32_t>(got), n->uiPktTime, n->uiPktStamp,
                                  vIFrame ? 1 : 0) != 0) {
            COS_LOG_ERR(CBRD_LOGSTR, "CBRD[Cloud] send packet fail,cam:%d,stream:%d", n->uiCam, n->uiStream);
            FailNode(n);
            return 0;
        }
        // Positions 0 and 3 end this call after the send; other positions keep reading packets of
        // the same frame.
        if (pos == 0 || pos == 3) return 0;
    }
}

uint32_t Cbrd_CloudRepairDayFile(const stru_COS_SYSTIME *pstDay, uint32_t uiCam) {
    if (pstDay == nullptr) return 2;
    std::vector<stru_CBRD_CLOUD_REPAIR> repairs;
    // Collects the records to repair. Their deletions are queued below, and each record is set to
    // PENDING when it will be uploaded again, or to DONE otherwise, once its deletion is taken.
    Cbrd_Cloud_RecoverEventFile(pstDay, uiCam, &repairs);
    // Queued outside the day files' mutex: the deletions' ends take it.
    for (const stru_CBRD_CLOUD_REPAIR &r : repairs) {
        DeleteRecordEvent(*pstDay, uiCam, r.uiOffset, r.aucEid,
                          r.bUploadAgain ? EN_CBRD_CLOUD_EVENT_PENDING : EN_CBRD_CLOUD_EVENT_DONE);
    }
    return 0;
}

uint32_t Cbrd_CloudFileInit() {
    const char *cache = Cos_GetCachePath();
    const std::string base = cache != nullptr ? cache : ".";
    std::error_code ec;
    // Removes the cache's "cloud" directory on each init. The event directory itself is removed
    // only when the support list names the bus without cloud support.
    std::filesystem::remove_all(base + "/cloud", ec);
    const std::string dir = base + "/" + CBRD_CLOUD_DIR;
    bool support = false;
    const bool listed = SupportListed33(&support);
    // Only a loaded support list that names 33 without cloud removes pending uploads.
    if (listed && !support) std::filesystem::remove_all(dir, ec);
    if (!std::filesystem::is_directory(dir, ec)) {
        if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
            COS_LOG_ERR(CBRD_LOGSTR, "Create dir fail:%s", dir.c_str());
            return 1;
        }
        COS_LOG_INFO(CBRD_LOGSTR, "Create cloud event dir");
        // A directory that was just created holds no day files, so there is nothing to scan.
        return 0;
    }
    // Without cloud support, existing day files are kept but not scanned or repaired.
    if (!support) return 0;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) {
        COS_LOG_ERR(CBRD_LOGSTR, "CBRD cloud open event file dir failed, dir:%s", dir.c_str());
        return 1;
    }
    const int64_t now = Cos_Time();
    for (const auto &ent : it) {
        if (ent.is_directory(ec)) continue;
        const std::string path = ent.path().string();
        stru_COS_SYSTIME day{};
        uint32_t cam = 0;
        if (Cbrd_Cloud_GetFileInf(path.c_str(), &day, &cam) != 0) continue;
        stru_COS_SYSTIME mid = day;
        mid.usHour = mid.usMinute = mid.usSecond = 0;
        const int64_t midT = LocalMidnight(day);
        // Too old to upload from; one still holding uploading records is
        // kept until their cloud events are deleted.
        if (now - midT >= 172800 && Cbrd_Cloud_HasUploading(&day, cam) == 0) {
            std::filesystem::remove(path, ec);
            continue;
        }
        Cbrd_CloudRepairDayFile(&day, cam);
        {
            // The node's cursor belongs to the manager thread, which runs this scan.
            std::lock_guard<std::mutex> lock(g_mgr.mu);
            stru_CBRD_CLOUD_NODE *n = FindNodeLocked(cam);
            if (n != nullptr) {
                // A node that already exists moves back to this earlier day file and reads it from
                // the start; a later file is left for it to reach in order.
                if (midT < LocalMidnight(n->stDay)) {
                    n->stDay = mid;
                    n->uiDayPos = 0;
                }
                continue;
            }
        }
        stru_CBRD_CLOUD_NODE *n = Cbrd_CloudCreateFileNode(cam, 0, midT);
        if (n == nullptr) {
            COS_LOG_ERR(CBRD_LOGSTR, "CBRD Cloud  create cam node fail");
            // Stops the scan: remaining files stay on disk for the next init or rescan.
            break;
        }
        std::lock_guard<std::mutex> lock(g_mgr.mu);
        g_mgr.nodes.push_back(n);
    }
    return 0;
}

// ---- manager ----

// Records that became pending again reach their camera's node; a camera
// without one gets one at the earliest such day (manager thread).
static void HandOutRescans() {
    std::map<uint32_t, int64_t> rescan;
    {
        std::lock_guard<std::mutex> lock(g_rescanMu);
        // Swapped out, so AskRescan callers are blocked only for the swap while nodes are created
        // here.
        rescan.swap(g_rescan);
    }
    for (const auto &[cam, day] : rescan) {
        {
            std::lock_guard<std::mutex> lock(g_mgr.mu);
            if (stru_CBRD_CLOUD_NODE *n = FindNodeLocked(cam); n != nullptr) {
                n->bRescan.store(true);
                // The new-record flag keeps the node's idle check from destroying it before it has
                // reread the day files.
                n->bNewRecord.store(true);  // not to go before it has read them
                continue;
            }
        }
        stru_CBRD_CLOUD_NODE *n = Cbrd_CloudCreateFileNode(cam, 0, day);
        if (n == nullptr) {
            // The records stay pending in their file: the next start takes them.
            COS_LOG_ERR(CBRD_LOGSTR, "CBRD Cloud  create cam node fail");
            continue;
        }
        std::lock_guard<std::mutex> lock(g_mgr.mu);
        g_mgr.nodes.push_back(n);
    }
}

// One manager round: first-time init steps, rescans, then each node in a snapshot of the list.
// Flagged nodes are erased and destroyed; the others are processed. The count includes nodes
// destroyed in this round and one for a current short-video task.
int32_t Cbrd_CloudMgrPass(uint32_t *puiNodes) {
    if (g_mgr.fileMode.load() && !g_mgr.initDone) {
        bool support = false;
        const bool listed = SupportListed33(&support);
        // Waits until the support list either names the bus or reports cloud support; until then,
        // the scan is retried on each pass.
        if (listed || support) {
            const uint32_t ret = Cbrd_CloudFileInit();
            if (ret != 0) COS_LOG_ERR(CBRD_LOGSTR, "call fun:(%s) err<%d>", "Cbrd_CloudFileInit", ret);
            g_mgr.initDone = true;
        }
    }
    if (g_mgr.fileMode.load() && !g_mgr.svInitDone) {
        // Runs once per start, whatever it returns; a failure is only logged.
        const uint32_t ret = Cbrd_Cloud_SVideoDirInit();
        if (ret != 0) COS_LOG_ERR(CBRD_LOGSTR, "call fun:(%s) err<%d>", "Cbrd_Cloud_SVideoDirInit", ret);
        g_mgr.svInitDone = true;
    }
    HandOutRescans();
    std::vector<stru_CBRD_CLOUD_NODE *> nodes;
    {
        std::lock_guard<std::mutex> lock(g_mgr.mu);
        nodes = g_mgr.nodes;
    }
    int32_t sum = 0;
    for (auto *n : nodes) {
        // Only this thread removes nodes, so the copy stays valid.
        if (n->bDestroy) {
            {
                std::lock_guard<std::mutex> lock(g_mgr.mu);
                // Erased before teardown, so no notice can find the node while it is being
                // destroyed.
                g_mgr.nodes.erase(std::find(g_mgr.nodes.begin(), g_mgr.nodes.end(), n));
            }
            Cbrd_CloudDestroyNode(n);
            continue;
        }
        sum += Cbrd_CloudNodeProc(n);
    }
    Cbrd_Cloud_SVideoProc();
    // A short-video task keeps the pause short, as a node does.
    if (puiNodes != nullptr)
        *puiNodes = static_cast<uint32_t>(nodes.size()) + (Cbrd_Cloud_SVideoCurrent() != nullptr ? 1u : 0u);
    return sum;
}

// While set, the manager thread does no pass and only sleeps in 10 ms steps until it is cleared or
// the manager stops.
static std::atomic<bool> g_hold{false};
void Cbrd_CloudMgrHold(bool bHold) { g_hold.store(bHold); }

static uint32_t CloudMgrProc(void *) {
    while (g_mgr.running.load() != 0) {
        if (g_hold.load()) {
            // Not the OS layer's sleep: tests that hold the thread replace it.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        uint32_t count = 0;
        const int32_t sum = Cbrd_CloudMgrPass(&count);
        // The work-mode wait, so that a suspended SDK holds this thread too.
        if (count == 0) {
            Cos_WorkModuleWait(1, kIdleTimeoutMs, kIdleSleepMs);
        } else if (sum != 0) {
            Cos_WorkModuleWait(1, kWaitingTimeoutMs, kWaitingSleepMs);
        } else {
            Cos_WorkModuleWait(1, kBusyTimeoutMs, kBusySleepMs);
        }
    }
    return 0;
}

uint32_t Cbrd_CloudMgrStart() {
    // Starting twice is a no-op while running. The CID and mode are stored before running is
    // raised, so the thread and notices read this run's values.
    if (g_mgr.running.load() != 0) return 0;
    g_mgr.cid.store(Mecf_ParamGet_Cid());
    g_mgr.fileMode.store(Cbrd_GetLocalRecordMode() == 2);
    g_mgr.initDone = false;
    g_mgr.svInitDone = false;
    g_mgr.running.store(1);
    if (Cos_ThreadCreate("Cbrd_CloudMgr", EN_COS_THREAD_PRIO_NORMAL, 64 * 1024, &CloudMgrProc, nullptr, nullptr,
                         &g_mgr.thread) != COS_OK) {
        // A thread that cannot be created leaves the manager stopped, so a later start tries
        // again.
        g_mgr.running.store(0);
        g_mgr.thread = nullptr;
        COS_LOG_ERR(CBRD_LOGSTR, "start failed");
        return 1;
    }
    COS_LOG_INFO(CBRD_LOGSTR, "CBRD[cloud] start ok");
    return 0;
}

uint32_t Cbrd_CloudMgrStop() {
    // The exchange lets only one concurrent stop proceed. Nodes are taken only after
    // Cos_ThreadDelete returns, then destroyed outside the mutex.
    if (g_mgr.running.exchange(0) == 0) return 0;
    if (g_mgr.thread != nullptr) Cos_ThreadDelete(g_mgr.thread);
    g_mgr.thread = nullptr;
    std::vector<stru_CBRD_CLOUD_NODE *> nodes;
    {
        std::lock_guard<std::mutex> lock(g_mgr.mu);
        nodes.swap(g_mgr.nodes);
    }
    for (auto *n : nodes) Cbrd_CloudDestroyNode(n);
    Cbrd_Cloud_SVideoDestroy();
    // What the start read belongs to that run: a stopped manager lends no
    // earlier account's CID to events made before its next start. Events of
    // this run keep theirs, so a late slice report still names the device.
    {
        std::lock_guard<std::mutex> lock(g_mgr.mu);
        g_mgr.cid.store(0);
    }
    g_mgr.fileMode.store(false);
    COS_LOG_INFO(CBRD_LOGSTR, "CBRD[cloud] stop");
    return 0;
}

uint32_t Cbrd_CloudEventNty(uint32_t uiCamId, uint32_t uiStreamId, const char *pucName, uint32_t uiDuration,
                            uint32_t uiCreateTime, uint32_t uiTsHigh, uint32_t uiTsLow, uint32_t uiType) {
    // Three gates return 0 without storing anything: the module's cloud flag, the owner's cloud
    // flag from the detection store, and the bus's cloud support. A null name returns 2 only after
    // them.
    if (Cbrd_GetCloudFlag() == 0) {
        COS_LOG_INFO(CBRD_LOGSTR, "Cloud not open");
        return 0;
    }
    uint32_t flag = 0;
    if (Cbdt_MCfg_GetCloudFlag(MECF_KEYID_OWNER, &flag) != COS_OK || flag == 0) {
        COS_LOG_INFO(CBRD_LOGSTR, "CBRD cloud flag not open");
        return 0;
    }
    if (Mecf_ModuleIsSupportCloud(CBRD_CLOUD_BUS) == 0) {
        COS_LOG_WARN(CBRD_LOGSTR, "CBRD Not Support");
        return 0;
    }
    if (pucName == nullptr) return 2;
    COS_LOG_INFO(CBRD_LOGSTR, "CBRD cloud event nty, cam:%d , stream:%d, duration:%d ,eid:%s,type:%u ", uiCamId,
                 uiStreamId, uiDuration, pucName, uiType);
    stru_CBRD_CLOUD_EVENT e{};
    // At most CBRD_CLOUD_NAME_LEN bytes are copied, with no terminator when the name fills the
    // field; readers copy it into a longer buffer.
    std::memcpy(e.aucName, pucName, std::min<size_t>(std::strlen(pucName), CBRD_CLOUD_NAME_LEN));
    e.ullEventTime = uiCreateTime;
    e.uiStartTime = uiTsHigh;
    e.uiStartStamp = uiTsLow;
    e.uiDuration = uiDuration;
    // Keeps only the low 8 bits of the type: 0x108 is stored as 8.
    e.ucType = static_cast<uint8_t>(uiType & 0xFF);
    e.ucState = EN_CBRD_CLOUD_EVENT_PENDING;
    if (Cbrd_Cloud_AddEvent(&e, uiCamId) != 0)
        COS_LOG_ERR(CBRD_LOGSTR, "CBRD cloud add event failed, cam:%d , stream:%d,eid:%s ", uiCamId, uiStreamId,
                    pucName);
    if (g_mgr.running.load() == 0) return 0;  // the next start finds the record
    {
        std::lock_guard<std::mutex> lock(g_mgr.mu);
        if (stru_CBRD_CLOUD_NODE *live = FindNodeLocked(uiCamId); live != nullptr) {
            // The live node reads the new record on its own; the flag only keeps it from going
            // idle first.
            live->bNewRecord.store(true);
            return 0;
        }
    }
    // Made outside the manager mutex: opening the slicer calls the client.
    stru_CBRD_CLOUD_NODE *n = Cbrd_CloudCreateFileNode(uiCamId, uiStreamId, Cos_Time());
    if (n == nullptr) {
        COS_LOG_ERR(CBRD_LOGSTR, "CBRD cloud create camnode failed, cam:%d , stream:%d", uiCamId, uiStreamId);
        return 1;
    }
    {
        std::lock_guard<std::mutex> lock(g_mgr.mu);
        // Checked again after the slicer opened: the first notice to list a node keeps it, and
        // this one is destroyed.
        if (FindNodeLocked(uiCamId) == nullptr) {
            g_mgr.nodes.push_back(n);
            return 0;
        }
    }
    Cbrd_CloudDestroyNode(n);  // another notice made this camera's node meanwhile
    return 0;
}

// Starts a real-time upload instead of storing a record. It passes the same three gates as
// Cbrd_CloudEventNty, and returns 0 when the manager is stopped or the camera already has a node.
uint32_t Cbrd_CloudEventNtyEx(uint32_t uiCamId, uint32_t uiStreamId, uint32_t uiDuration, uint32_t uiType) {
    if (Cbrd_GetCloudFlag() == 0) return 0;
    uint32_t flag = 0;
    if (Cbdt_MCfg_GetCloudFlag(MECF_KEYID_OWNER, &flag) != COS_OK || flag == 0) {
        COS_LOG_INFO(CBRD_LOGSTR, "CBRD cloud flag not open");
        return 0;
    }
    if (Mecf_ModuleIsSupportCloud(CBRD_CLOUD_BUS) == 0) {
        COS_LOG_WARN(CBRD_LOGSTR, "CBRD Not Support");
        return 0;
    }
    COS_LOG_INFO(CBRD_LOGSTR, "CBRD cloud event nty, cam:%d , stream:%d, duration:%d ,type:%u ", uiCamId, uiStreamId,
                 uiDuration, uiType);
    uint64_t cid = 0;
    {
        // The CID with the running flag, under the mutex the stop clears it
        // under: the event made below belongs to the run that was checked,
        // even when a stop ends that run meanwhile.
        std::lock_guard<std::mutex> lock(g_mgr.mu);
        if (g_mgr.running.load() == 0) return 0;
        if (FindNodeLocked(uiCamId) != nullptr) return 0;
        cid = g_mgr.cid.load();
    }
    // Made outside the manager mutex: the node opens readers, the slicer and
    // the first task's event through the client.
    stru_CBRD_CLOUD_NODE *n = Cbrd_CloudCreateRealNode(uiCamId, uiStreamId, Cos_Time(), uiType);
    if (n == nullptr) {
        COS_LOG_ERR(CBRD_LOGSTR, "CBRD cloud create camnode failed, cam:%d , stream:%d", uiCamId, uiStreamId);
        return 1;
    }
    // The node takes the CID read together with the running flag, not a fresh read that a stop
    // might already have cleared.
    n->ullCid = cid;
    // A task that cannot be added destroys the node; the notice still returns 0.
    if (Cbrd_CloudAddRtimeTask(n, uiDuration, uiType) != 0) {
        Cbrd_CloudDestroyNode(n);
        return 0;
    }
    bool stopped = false;
    {
        std::lock_guard<std::mutex> lock(g_mgr.mu);
        // A stop that began meanwhile takes the nodes listed before it, so
        // this one is listed only while the manager runs.
        stopped = g_mgr.running.load() == 0;
        if (!stopped && FindNodeLocked(uiCamId) == nullptr) {
            g_mgr.nodes.push_back(n);
            return 0;
        }
    }
    if (stopped) {  // it goes as the stop's own nodes went
        Cbrd_CloudDestroyNode(n);
        return 0;
    }
    // Another notice made this camera's node meanwhile: this one's event
    // was announced, so it is deleted rather than left open.
    {
        std::lock_guard<std::recursive_mutex> lock(n->stTaskMutex);
        // Each task's cloud event is deleted by eid before teardown, so no announced event of the
        // discarded node stays open.
        for (auto *t : n->vTasks) Mecs_DelEvent(Mecs_EventGetEid(t->hEvent));
    }
    Cbrd_CloudDestroyNode(n);
    return 0;
}
