// Real-time cloud recording (storage mode 1): a node per camera reads the
// live caches through read handles of its own, packetises the frames and
// feeds them through its slicer; its tasks start at the first key frame and
// stop once their duration has passed.
//
// Threads: the node step runs on "Cbrd_CloudMgr"; the slice-events callback
// on "MecsChan". Every walk of the task list holds the node mutex.
#include <atomic>
#include <cstdint>
#include <vector>

#include "cbrd.h"
#include "cbrd_cloud.h"
#include "cbrd_int.h"
#include "cos_log.h"
#include "cos_thread.h"
#include "itrd_json.h"
#include "medt.h"
#include "medt_astream.h"
#include "medt_vstream.h"
#include "merd_data.h"

namespace {

// 51 tries 40 ms apart wait about 2 s for a first frame.
constexpr uint32_t kFirstFrameTries = 51;
constexpr uint32_t kFirstFrameSleepMs = 40;
constexpr uint32_t kAudioOldMs = 200;       // audio older than the first video frame by more is dropped
// Caps the video frames, each with its audio, handled in one call of Cbrd_CloudRtimeProc.
constexpr uint32_t kFramesPerStep = 5;
constexpr uint32_t kAvDiffWarnMs = 2000;
constexpr uint32_t kSnapshotKind = 2;

// Set on one thread and read in the slice callback on another, hence atomic. It is called only
// when that callback closes tasks, before the first is closed.
std::atomic<void (*)()> g_lateCloseHook{nullptr};

// Frame means pieces are held and must be released. None means nothing was there. Error means the
// handle failed and was remade.
enum class Read { Frame, None, Error };

struct Frame {
    stru_MEDT_AVFRAME *pstPieces = nullptr;
    uint32_t uiCnt = 0;
    uint32_t uiTime = 0;
    uint32_t uiStamp = 0;
    uint32_t bKey = 0;
    // Used to order audio against video and tasks against slices.
    uint64_t Instant() const { return Cbrd_CloudInstant(uiTime, uiStamp); }
};

// A handle that answers 1 is closed or bad: it is made again for the next read.
Read ReadVideo(stru_CBRD_CLOUD_NODE *n, Frame *f) {
    if (n->hVideo == nullptr) {
        n->hVideo = Medt_VStream_CreateReadHandle(static_cast<int32_t>(n->uiCam), static_cast<int32_t>(n->uiStream),
                                                  n->ucReadKind);
        if (n->hVideo == nullptr) return Read::Error;
    }
    uint32_t type = 0;
    *f = {};
    if (Medt_VStream_ReadFrame(n->hVideo, &f->pstPieces, &f->uiCnt, &f->uiTime, &f->uiStamp, &type) != 0) {
        Medt_VStream_DeleteReadHandle(n->hVideo);
        n->hVideo = Medt_VStream_CreateReadHandle(static_cast<int32_t>(n->uiCam), static_cast<int32_t>(n->uiStream),
                                                  n->ucReadKind);
        return Read::Error;
    }
    if (f->uiCnt == 0 || f->pstPieces == nullptr) return Read::None;
    f->bKey = type == MEDT_FRAME_TYPE_I ? 1 : 0;
    return Read::Frame;
}

Read ReadAudio(stru_CBRD_CLOUD_NODE *n, Frame *f) {
    *f = {};
    // A node without an audio handle reads None, never Error, so video goes on alone.
    if (n->hAudio == nullptr) return Read::None;
    if (Medt_AStream_ReadFrame(n->hAudio, &f->pstPieces, &f->uiCnt, &f->uiTime, &f->uiStamp) != 0) {
        Medt_AStream_DeleteReadHandle(n->hAudio);
        n->hAudio = Medt_AStream_CreateReadHandle(0, n->ucReadKind);
        return Read::Error;
    }
    if (f->uiCnt == 0 || f->pstPieces == nullptr) return Read::None;
    return Read::Frame;
}

void ReleaseVideo(stru_CBRD_CLOUD_NODE *n) {
    if (n->hVideo != nullptr) Medt_VStream_SetFrameUsed(n->hVideo);
}
void ReleaseAudio(stru_CBRD_CLOUD_NODE *n) {
    if (n->hAudio != nullptr) Medt_AStream_SetFrameUsed(n->hAudio);
}

// Packetises and feeds the frame through the node's stream. Its slicer later reports slices to
// Cbrd_CloudSendCallbackRt.
void SendVideo(stru_CBRD_CLOUD_NODE *n, const Frame &f) {
    Cbrd_StreamSendVFrame(n->hStream, n->pstVPkt, f.pstPieces, f.uiCnt, f.uiTime, f.uiStamp, f.bKey);
}
void SendAudio(stru_CBRD_CLOUD_NODE *n, const Frame &f) {
    // pstAPkt exists only if an audio handle existed when the node was made.
    if (n->pstAPkt != nullptr) Cbrd_StreamSendAFrame(n->hStream, n->pstAPkt, f.pstPieces, f.uiCnt, f.uiTime, f.uiStamp);
}

// Gives logs and the slice JSON an empty string in place of a null eid.
const char *Eid(const stru_CBRD_CLOUD_TASK *t) {
    const char *eid = Mecs_EventGetEid(t->hEvent);
    return eid != nullptr ? eid : "";
}

// Stopped tasks whose closing slice cannot come (the slicer could not end a
// slice): closed here with their update.
void CloseStoppedNow(stru_CBRD_CLOUD_NODE *n) {
    // The swap empties the node's list under the lock, so a slice callback finds no task to
    // report. The tasks are then updated and closed outside the lock.
    std::vector<stru_CBRD_CLOUD_TASK *> tasks;
    {
        std::lock_guard<std::recursive_mutex> lock(n->stTaskMutex);
        tasks.swap(n->vTasks);
    }
    for (auto *t : tasks) {
        Cbrd_CloudUpdateEventInfo(t);
        Cbrd_CloudTaskCloseRt(t);
    }
}

}  // namespace

// Video is required and returns 1 on failure. Audio is optional, and its handle is left null with
// a warning. Returns 2 for null out pointers.
uint32_t Cbrd_CloudCreateAvHandle(uint32_t uiCam, uint32_t uiStream, uint8_t ucKind, stru_MEDT_VREAD_HANDLE **ppstVideo,
                                  stru_MEDT_AREAD_HANDLE **ppstAudio) {
    if (ppstVideo == nullptr || ppstAudio == nullptr) return 2;
    *ppstVideo = Medt_VStream_CreateReadHandle(static_cast<int32_t>(uiCam), static_cast<int32_t>(uiStream), ucKind);
    if (*ppstVideo == nullptr) {
        COS_LOG_ERR(CBRD_LOGSTR, "call fun:(%s) err<%d>", "Medt_VStream_CreateReadHandle", 0);
        return 1;
    }
    *ppstAudio = Medt_AStream_CreateReadHandle(0, ucKind);
    if (*ppstAudio == nullptr)
        COS_LOG_WARN(CBRD_LOGSTR, "CBRD[Cloud] open AudioHandle fail, may has no audio record device");
    COS_LOG_INFO(CBRD_LOGSTR, "CBRD[Cloud] Cam:%d Stream:%d Create VideoHandle:%p AudioHandle:%p ", uiCam, uiStream,
                 static_cast<void *>(*ppstVideo), static_cast<void *>(*ppstAudio));
    return 0;
}

uint32_t Cbrd_CloudDelAvHandle(stru_MEDT_VREAD_HANDLE *pstVideo, stru_MEDT_AREAD_HANDLE *pstAudio) {
    if (pstVideo != nullptr) Medt_VStream_DeleteReadHandle(pstVideo);
    if (pstAudio != nullptr) Medt_AStream_DeleteReadHandle(pstAudio);
    COS_LOG_INFO(CBRD_LOGSTR, "CBRD[Cloud] del Instance VideoHandle:%p AudioHandle:%p ", static_cast<void *>(pstVideo),
                 static_cast<void *>(pstAudio));
    return 0;
}

stru_CBRD_CLOUD_NODE *Cbrd_CloudCreateRealNode(uint32_t uiCam, uint32_t uiStream, int64_t /*llTime*/,
                                               uint32_t uiType) {
    struct_MEDT_VIDEO_DES des{};
    if (Medt_VStream_GetStreamInfo(static_cast<int32_t>(uiCam), static_cast<int32_t>(uiStream), &des) != COS_OK) {
        COS_LOG_ERR(CBRD_LOGSTR, "call fun:(%s) err<%d>", "Medt_VStream_GetStreamInfo", 1);
        return nullptr;
    }
    auto *n = new (std::nothrow) stru_CBRD_CLOUD_NODE();
    if (n == nullptr) {
        COS_LOG_ERR(CBRD_LOGSTR, "call fun:(%s) err<%d>", "COS_MALLOCCLR", 0);
        return nullptr;
    }
    n->uiCam = uiCam;
    n->uiStream = uiStream;
    n->uiType = EN_CBRD_CLOUD_NODE_REAL;
    // Reachable by its id before the slicer exists; no slice can come yet.
    Cbrd_CloudNodeAttach(n);
    // The callback context is the node's id, not its pointer. A late slice therefore finds the
    // node through Cbrd_CloudWithLiveNode, or finds it gone after detach.
    n->hStream = Cbrd_StreamOpen(CBRD_CLOUD_BUS, uiCam, des.uiWidth, des.uiHeight, &Cbrd_CloudSendCallbackRt,
                                 reinterpret_cast<void *>(static_cast<uintptr_t>(n->ullId)));
    if (n->hStream == nullptr) {
        // Each failure undoes the earlier steps in reverse order.
        Cbrd_CloudNodeDetach(n);
        delete n;
        return nullptr;
    }
    // The read kind must be known before the handles are made with it.
    Cbrd_CloudGetMediaParam(uiType, &n->ucReadKind);
    if (Cbrd_CloudCreateAvHandle(uiCam, uiStream, n->ucReadKind, &n->hVideo, &n->hAudio) != 0) {
        COS_LOG_ERR(CBRD_LOGSTR, "CBRD[Cloud] create AVhandle fail");
        Cbrd_CloudNodeDetach(n);
        Cbrd_StreamClose(n->hStream);
        delete n;
        return nullptr;
    }
    Cbrd_StreamSetParaEx(n->hStream, n->hVideo, n->hAudio);
    n->pstVPkt = Merd_Data_StartPacket(1);
    if (n->hAudio != nullptr) n->pstAPkt = Merd_Data_StartPacket(2);
    n->bFirstSent = false;
    COS_LOG_INFO(CBRD_LOGSTR, "CBRD[Cloud] create realtime node,cam:%d stream:%d ", uiCam, uiStream);
    return n;
}

// Detaches first, then stops the packets, the handles and the stream. Remaining tasks are closed
// without an event update, unlike in CloseStoppedNow.
uint32_t Cbrd_CloudDestroyRealNode(stru_CBRD_CLOUD_NODE *n) {
    if (n == nullptr) return 2;
    // Late slice callbacks find no node from here on.
    Cbrd_CloudNodeDetach(n);
    if (n->pstVPkt != nullptr) Merd_Data_StopPacket(n->pstVPkt);
    if (n->pstAPkt != nullptr) Merd_Data_StopPacket(n->pstAPkt);
    if (n->hVideo != nullptr || n->hAudio != nullptr) Cbrd_CloudDelAvHandle(n->hVideo, n->hAudio);
    if (n->hStream != nullptr) Cbrd_StreamClose(n->hStream);
    std::vector<stru_CBRD_CLOUD_TASK *> tasks;
    {
        std::lock_guard<std::recursive_mutex> lock(n->stTaskMutex);
        tasks.swap(n->vTasks);
    }
    for (auto *t : tasks) Cbrd_CloudTaskCloseRt(t);
    delete n;
    return 0;
}

// A missing snapshot is only logged, and the call still returns 0.
uint32_t Cbrd_CloudTaskSendJpgRt(MECS_EVENT hEvent, uint32_t uiCam, uint32_t uiStream) {
    uint8_t *jpg = nullptr;
    uint32_t len = 0;
    if (Medt_GetOneJpg(static_cast<int32_t>(uiCam), static_cast<int32_t>(uiStream), kSnapshotKind, &jpg, &len) != 0 ||
        jpg == nullptr || len == 0) {
        COS_LOG_WARN(CBRD_LOGSTR, "CBRD[Cloud] get icon fail");
        return 0;
    }
    Cbrd_CloudSendPicture(CBRD_CLOUD_BUS, hEvent, jpg, len);
    return 0;
}

// The task starts waiting, and Cbrd_CloudProcTaskStatusRt starts it at the next key frame. The
// snapshot is sent at open time, before any video.
stru_CBRD_CLOUD_TASK *Cbrd_CloudTaskOpenRt(uint32_t uiCam, uint32_t uiStream, uint32_t uiDuration, uint32_t uiType,
                                           uint32_t uiSliceSize) {
    auto *t = new (std::nothrow) stru_CBRD_CLOUD_TASK();
    if (t == nullptr) {
        COS_LOG_ERR(CBRD_LOGSTR, "inparam err (%s) == %s", "(_VOID *)(pstCloudTask)", "COS_NULL");
        return nullptr;
    }
    // Live alarms always take an alarm event.
    t->hEvent = Mecs_AllocEvent(CBRD_CLOUD_BUS, 2);
    if (t->hEvent == nullptr) {
        COS_LOG_ERR(CBRD_LOGSTR, "CBRD[Cloud] alloc event fail");
        delete t;
        return nullptr;
    }
    t->uiCam = uiCam;
    t->uiStream = uiStream;
    t->uiState = EN_CBRD_CLOUD_TASK_WAIT;
    t->uiDuration = uiDuration;
    t->uiSliceSize = uiSliceSize;
    t->uiType = Cbrd_CloudGetEventType(uiType);
    const int64_t now = Cos_Time();
    Cos_TimetoSysTime(&now, &t->stCreateTime);
    const stru_COS_SYSTIME &c = t->stCreateTime;
    COS_LOG_INFO(CBRD_LOGSTR,
                 "CBRD[Cloud] open task,cam:%d,stream:%d,dura:%u,type:%u,createtime:%04hu%02hu%02hu_%02hu%02hu%02hu,"
                 "eid:%s,",
                 uiCam, uiStream, uiDuration, t->uiType, c.usYear, c.usMonth, c.usDay, c.usHour, c.usMinute,
                 c.usSecond, Eid(t));
    Cbrd_CloudTaskSendJpgRt(t->hEvent, uiCam, uiStream);
    return t;
}

// Frees the event, then the task. The caller must already have removed it from the node's list.
uint32_t Cbrd_CloudTaskCloseRt(stru_CBRD_CLOUD_TASK *t) {
    if (t == nullptr) return 2;
    const stru_COS_SYSTIME &c = t->stCreateTime;
    COS_LOG_INFO(CBRD_LOGSTR, "CBRD[Cloud] close task,cam:%d.stream:%d,createtime:%04hu%02hu%02hu_%02hu%02hu%02hu,eid:%s",
                 t->uiCam, t->uiStream, c.usYear, c.usMonth, c.usDay, c.usHour, c.usMinute, c.usSecond, Eid(t));
    Cbrd_CloudFreeEvent(t->hEvent);
    delete t;
    return 0;
}

// One task per event type: a second request of the same type returns 0 without a new task. The
// check and the insertion are separate lock scopes, with the task opened between them.
uint32_t Cbrd_CloudAddRtimeTask(stru_CBRD_CLOUD_NODE *n, uint32_t uiDuration, uint32_t uiType) {
    if (n == nullptr) return 1;
    {
        std::lock_guard<std::recursive_mutex> lock(n->stTaskMutex);
        for (auto *t : n->vTasks)
            if (t->uiType == Cbrd_CloudGetEventType(uiType)) return 0;
    }
    stru_CBRD_CLOUD_TASK *t =
        Cbrd_CloudTaskOpenRt(n->uiCam, n->uiStream, uiDuration, uiType, Cbrd_StreamGetSliceSize(n->hStream));
    if (t == nullptr) {
        COS_LOG_ERR(CBRD_LOGSTR, "CBRD cloud open task failed,cam:%d,stream:%d", n->uiCam, n->uiStream);
        return 1;
    }
    t->ullCid = n->ullCid;
    {
        std::lock_guard<std::recursive_mutex> lock(n->stTaskMutex);
        n->vTasks.push_back(t);
    }
    // Called once the task is in the list, so slices can already find it.
    Cbrd_CloudUploadEventInfo(t);
    return 0;
}

// Moves each running task past its end instant to stopped, recording uiPos. A waiting task becomes
// running when bStart is set, with its end computed from the duration. A task started by this
// frame is checked against its end only from the next frame.
uint32_t Cbrd_CloudProcTaskStatusRt(stru_CBRD_CLOUD_NODE *n, uint32_t uiTime, uint32_t uiStamp, uint32_t uiPos,
                                    uint32_t bStart, bool bCount) {
    std::lock_guard<std::recursive_mutex> lock(n->stTaskMutex);
    const uint64_t now = Cbrd_CloudInstant(uiTime, uiStamp);
    for (auto *t : n->vTasks) {
        if (t->uiState == EN_CBRD_CLOUD_TASK_RUN) {
            // Strictly less: a frame exactly at the end instant keeps the task running.
            if (Cbrd_CloudInstant(t->uiEndTime, t->uiEndStamp) < now) {
                COS_LOG_INFO(CBRD_LOGSTR, "CBRD[cloud] task turn to stop,eid:%s", Eid(t));
                t->uiState = EN_CBRD_CLOUD_TASK_STOP;
                t->uiEndPos = uiPos;
            }
            if (bCount) Cbrd_CloudAddGap(t, uiStamp);
        } else if (t->uiState == EN_CBRD_CLOUD_TASK_WAIT && bStart != 0) {
            t->uiState = EN_CBRD_CLOUD_TASK_RUN;
            t->uiStartTime = uiTime;
            t->uiStartStamp = uiStamp;
            Cbrd_CloudEndPair(uiTime, uiStamp, t->uiDuration, &t->uiEndTime, &t->uiEndStamp);
            t->uiStartPos = uiPos;
            COS_LOG_INFO(CBRD_LOGSTR, "CBRD[cloud] task turn to start,eid:%s,startstamp:%u,endstamp:%u", Eid(t),
                         uiStamp, t->uiEndStamp);
        }
    }
    return 0;
}

// Without audio, takes the first video frame within 51 tries, key or not, and starts waiting tasks
// with it. With audio, it waits for both streams but needs only the video. Returns 2 for a node
// without video handle or packet, and 1 when no video comes.
uint32_t Cbrd_CloudSendFirstFrame(stru_CBRD_CLOUD_NODE *n) {
    if (n == nullptr || n->hVideo == nullptr || n->pstVPkt == nullptr) return 2;
    Frame v, a;
    if (n->hAudio == nullptr) {
        COS_LOG_INFO(CBRD_LOGSTR, "don't need to find start frame");
        for (uint32_t i = 0; i < kFirstFrameTries; i++) {
            if (ReadVideo(n, &v) == Read::Frame) {
                Cbrd_CloudProcTaskStatusRt(n, v.uiTime, v.uiStamp, 0, 1);
                SendVideo(n, v);
                ReleaseVideo(n);
                return 0;
            }
            Cos_Sleep(kFirstFrameSleepMs);
        }
        COS_LOG_ERR(CBRD_LOGSTR, "CBRD[cloud] can not find first frame");
        return 1;
    }
    bool vHeld = false, aHeld = false;
    for (uint32_t i = 0; i < kFirstFrameTries && !(vHeld && aHeld); i++) {
        if (!vHeld) vHeld = ReadVideo(n, &v) == Read::Frame;
        if (!aHeld) aHeld = ReadAudio(n, &a) == Read::Frame;
        if (vHeld && aHeld) break;
        Cos_Sleep(kFirstFrameSleepMs);
    }
    if (!vHeld) {
        // A held audio frame is released before giving up.
        if (aHeld) ReleaseAudio(n);
        COS_LOG_INFO(CBRD_LOGSTR, "CBRD[cloud] can not find first frame");
        return 1;
    }
    // A silent microphone does not cost the alarm its video.
    if (!aHeld) COS_LOG_WARN(CBRD_LOGSTR, "CBRD[cloud] no audio frame, video first");
    // Audio from before the picture is of no use to the event.
    for (uint32_t empty = 0;;) {
        // With video at instant 1000, audio at 700 fails because 700 + 200 < 1000 and is dropped,
        // while audio at 850 is kept. The loop also stops after two reads yield no frame.
        if (aHeld && a.Instant() + kAudioOldMs >= v.Instant()) break;
        if (aHeld) {
            ReleaseAudio(n);
            aHeld = false;
        }
        if (ReadAudio(n, &a) == Read::Frame) {
            aHeld = true;
            continue;
        }
        if (++empty >= 2) break;
    }
    COS_LOG_INFO(CBRD_LOGSTR, "CBRD[cloud] first frame stamp video:%u,audio :%u", v.uiStamp, aHeld ? a.uiStamp : 0u);
    // bStart is 1 even for a non-key frame, so the first frame starts every waiting task at
    // position 0.
    Cbrd_CloudProcTaskStatusRt(n, v.uiTime, v.uiStamp, 0, 1);
    SendVideo(n, v);
    ReleaseVideo(n);
    if (aHeld) {
        SendAudio(n, a);
        ReleaseAudio(n);
    }
    return 0;
}

// One step of the node. When all tasks are stopped, the node is marked for destruction only once
// the list is empty, so tasks awaiting their closing slice keep it alive. Otherwise it sends the
// first frames once, then up to five video frames, each followed by its audio.
int32_t Cbrd_CloudRtimeProc(stru_CBRD_CLOUD_NODE *n) {
    if (Cbrd_CloudTaskIsAllStop(n) != 0) {
        std::lock_guard<std::recursive_mutex> lock(n->stTaskMutex);
        if (n->vTasks.empty()) n->bDestroy = true;
        return 0;
    }
    if (!n->bFirstSent) {
        const uint32_t ret = Cbrd_CloudSendFirstFrame(n);
        if (ret != 0) {
            COS_LOG_ERR(CBRD_LOGSTR, "find first frame fail, stop all task");
            // Their events were announced: deleted, so none stays open for ever.
            std::lock_guard<std::recursive_mutex> lock(n->stTaskMutex);
            // The tasks stay in the list. Cbrd_CloudDestroyRealNode closes them later.
            for (auto *t : n->vTasks) Mecs_DelEvent(Eid(t));
            n->bDestroy = true;
            return static_cast<int32_t>(ret);
        }
        n->bFirstSent = true;
    }
    for (uint32_t i = 0; i < kFramesPerStep && Cbrd_CloudTaskIsAllStop(n) == 0; i++) {
        Frame v;
        const Read rv = ReadVideo(n, &v);
        if (rv == Read::Error) {
            COS_LOG_ERR(CBRD_LOGSTR, "read video frame err");
            // The handle was remade by ReadVideo, so the next step reads again.
            return 0;
        }
        if (rv == Read::None) break;
        Cbrd_CloudProcTaskStatusRt(n, v.uiTime, v.uiStamp, 0, v.bKey);
        // The frame that stopped every task is not sent. The slice is ended at its time instead.
        if (Cbrd_CloudTaskIsAllStop(n) != 0) Cbrd_StreamSetSliceEndTime(n->hStream, v.uiTime, v.uiStamp);
        else SendVideo(n, v);
        ReleaseVideo(n);
        uint32_t lastAudio = 0;
        while (n->hAudio != nullptr && Cbrd_CloudTaskIsAllStop(n) == 0) {
            Frame a;
            const Read ra = ReadAudio(n, &a);
            if (ra == Read::Error) {
                COS_LOG_ERR(CBRD_LOGSTR, "read audio frame err");
                break;
            }
            if (ra == Read::None) break;
            Cbrd_CloudProcTaskStatusRt(n, a.uiTime, a.uiStamp, 0, 0, false);
            // The slice ends at the frame that ended the tasks: past their
            // end, so that its report closes them.
            if (Cbrd_CloudTaskIsAllStop(n) != 0) Cbrd_StreamSetSliceEndTime(n->hStream, a.uiTime, a.uiStamp);
            else SendAudio(n, a);
            ReleaseAudio(n);
            lastAudio = a.uiStamp;
            // Audio is read up to and including the first frame later than the video frame.
            if (a.Instant() > v.Instant()) break;
        }
        // Compares raw stamps. lastAudio stays 0 when no audio was read.
        if (lastAudio > v.uiStamp + kAvDiffWarnMs)
            COS_LOG_WARN(CBRD_LOGSTR, "CBRD[cloud] timestamp diff exceed,video:%u,audio:%u", v.uiStamp, lastAudio);
    }
    if (Cbrd_CloudTaskIsAllStop(n) != 0) {
        const bool open = Cbrd_StreamSliceSendlen(n->hStream) != 0;
        // ended is true only when a slice held data and its final send succeeded. Only then will a
        // slice report close the tasks.
        const bool ended = Cbrd_StreamSendLastData(n->hStream) == 0 && open;
        Cbrd_CloudDelAvHandle(n->hVideo, n->hAudio);
        // Nulled so the deleted handles are never used again. Later steps return early because all
        // tasks are stopped.
        n->hVideo = nullptr;
        n->hAudio = nullptr;
        // No slice will report the tasks: they are closed now.
        if (!ended) CloseStoppedNow(n);
    }
    return 0;
}

void Cbrd_CloudSetLateCloseHook(void (*pfunHook)()) { g_lateCloseHook.store(pfunHook); }

// Runs for each slice. Every non-waiting task whose interval overlaps the slice gets its index
// raised and a JSON entry. Tasks ending before the slice's end are removed and closed after the
// lock is released. For example, task 10–20 with slice 15–25 gets an entry and closes, while slice
// 5–15 only adds an entry.
uint32_t Cbrd_CloudSendCallbackRt(void *pvNode, const stru_MECS_SLICE_TIME *pstTimes, ITRD_JSON **ppstOut) {
    if (pstTimes == nullptr || ppstOut == nullptr) return 2;
    const uint64_t sStart = Cbrd_CloudInstant(pstTimes->uiStartTime, pstTimes->uiStartStamp);
    const uint64_t sEnd = Cbrd_CloudInstant(pstTimes->uiEndTime, pstTimes->uiEndStamp);
    std::vector<stru_CBRD_CLOUD_TASK *> closing;
    ITRD_JSON *arr = nullptr;
    uint32_t ret = 0;
    const bool live = Cbrd_CloudWithLiveNode(pvNode, [&](stru_CBRD_CLOUD_NODE *n) {
        arr = iTrd_Json_CreateArray();
        if (arr == nullptr) {
            COS_LOG_ERR(CBRD_LOGSTR, "call fun:(%s) err<%d>", "iTrd_Json_CreateArray", 0);
            ret = 1;
            return;
        }
        std::lock_guard<std::recursive_mutex> lock(n->stTaskMutex);
        for (auto it = n->vTasks.begin(); it != n->vTasks.end();) {
            stru_CBRD_CLOUD_TASK *t = *it;
            // A task waiting for its key frame has no data in any slice yet.
            if (t->uiState == EN_CBRD_CLOUD_TASK_WAIT) {
                ++it;
                continue;
            }
            const uint64_t tStart = Cbrd_CloudInstant(t->uiStartTime, t->uiStartStamp);
            const uint64_t tEnd = Cbrd_CloudInstant(t->uiEndTime, t->uiEndStamp);
            if (tStart <= sEnd && tEnd >= sStart) {
                t->uiSliceCount++;
                ITRD_JSON *o = iTrd_Json_CreateObject();
                if (o == nullptr) {
                    COS_LOG_ERR(CBRD_LOGSTR, "failed to create object");
                } else {
                    const struct {
                        const char *key;
                        ITRD_JSON *val;
                    } items[] = {{"eid", iTrd_Json_CreateString(Eid(t))},
                                 {"index", iTrd_Json_CreateNumber(t->uiSliceCount)},
                                 {"start_position", iTrd_Json_CreateNumber(t->uiStartPos)},
                                 {"end_position", iTrd_Json_CreateNumber(t->uiEndPos)}};
                    for (const auto &i : items)
                        if (i.val == nullptr || iTrd_Json_AddItemToObject(o, i.key, i.val) != 0)
                            COS_LOG_ERR(CBRD_LOGSTR, "failed to add item: %s", i.key);
                    if (iTrd_Json_AddItemToArray(arr, o) != 0) COS_LOG_ERR(CBRD_LOGSTR, "failed to add item to array");
                }
                // start_position is reported only in a task's first slice entry, and is 0
                // afterwards.
                if (t->uiSliceCount > 1) t->uiStartPos = 0;
            }
            if (tEnd < sEnd) {
                closing.push_back(t);
                it = n->vTasks.erase(it);
            } else {
                ++it;
            }
        }
    });
    // The node was detached, so nothing is reported and no task is closed here.
    if (!live) return 1;  // detached: the node is gone
    if (auto hook = g_lateCloseHook.load(); hook != nullptr && !closing.empty()) hook();
    for (auto *t : closing) {
        if (t->uiState != EN_CBRD_CLOUD_TASK_STOP)
            COS_LOG_ERR(CBRD_LOGSTR, "CBRD[cloud] task have not stopped before close,eid:%s", Eid(t));
        // The update comes before the close, which frees the task's event.
        Cbrd_CloudUpdateEventInfo(t);
        Cbrd_CloudTaskCloseRt(t);
    }
    // Even when the array could not be made, tasks already removed are closed. *ppstOut is left
    // untouched.
    if (ret != 0) return ret;
    *ppstOut = arr;
    return 0;
}
