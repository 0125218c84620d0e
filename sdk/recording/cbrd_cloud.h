// Cloud upload of recorded alarm events: the manager thread "Cbrd_CloudMgr",
// its camera nodes and their upload tasks, the event-information JSON.
//
// Locks: one manager mutex guards the node list (notices append, the
// manager walks) and the stop's clearing of the run's CID, which a notice
// reads with the running flag; one mutex per node guards its task list (the
// walk, the status step and the slice-events callback on "MecsChan").
// Neither is held across a Mecs_* call. Each task keeps the CID of the run
// that made its event, so texts built after a stop still carry it. The
// slicer is handed a node id, not the node: a late callback after the node
// is freed finds no node and answers "no array".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cbrd_cloud_event_file.h"
#include "cbrd_cloud_slice.h"
#include "cos_thread.h"
#include "mecs.h"

constexpr uint32_t CBRD_CLOUD_BUS = 33;
constexpr uint32_t CBRD_CLOUD_TIME_NONE = 0xFFFFFFFFu;

enum EN_CBRD_CLOUD_NODE_TYPE : uint32_t { EN_CBRD_CLOUD_NODE_FILE = 0, EN_CBRD_CLOUD_NODE_REAL = 1 };
enum EN_CBRD_CLOUD_TASK_STATE : uint32_t {
    EN_CBRD_CLOUD_TASK_WAIT = 0,
    EN_CBRD_CLOUD_TASK_RUN = 1,
    EN_CBRD_CLOUD_TASK_STOP = 3,
};

struct stru_CBRD_CLOUD_TASK {
    uint32_t uiCam = 0;
    uint32_t uiStream = 0;
    uint32_t uiState = EN_CBRD_CLOUD_TASK_RUN;
    stru_COS_SYSTIME stCreateTime{};  // local time of the event (JSON)
    stru_COS_SYSTIME stFileDate{};    // date of the day file holding the record
    uint32_t uiOffset = 0;            // record offset in that day file
    uint32_t uiStartPos = 0;
    uint32_t uiEndPos = 0;
    uint32_t uiStartTime = 0, uiStartStamp = 0;
    uint32_t uiEndTime = 0, uiEndStamp = 0;
    uint32_t uiSliceCount = 0;
    MECS_EVENT hEvent = nullptr;
    uint32_t uiType = 0;
    uint32_t uiDuration = 0;
    uint32_t uiSliceSize = 0;
    uint32_t uiLastStamp = 0;
    uint32_t uiRecDuration = 0;       // ms
    // CID of the run that made the event: its texts carry it even when a
    // late slice report builds them after the stop.
    uint64_t ullCid = 0;
};

struct stru_CBRD_CLOUD_NODE {
    uint64_t ullId = 0;               // the slicer's user value
    uint32_t uiCam = 0;
    uint32_t uiStream = 0;
    uint32_t uiType = EN_CBRD_CLOUD_NODE_FILE;
    int64_t llLastActive = 0;
    // Set by the manager thread when the node is done; a notice then makes
    // a new node rather than leave its event to one about to go.
    std::atomic<bool> bDestroy{false};
    // A notice's record reached the node's day file: the node reads the
    // file again before it may go.
    std::atomic<bool> bNewRecord{false};
    // A record of the camera became pending again behind the node's
    // position (a repair's deletion was taken): the node reads its day
    // files again from the oldest.
    std::atomic<bool> bRescan{false};
    CBRD_STREAM hStream = nullptr;
    std::recursive_mutex stTaskMutex;
    bool bNeedNext = true;
    bool bFirstPacket = false;
    uint32_t uiReader = 0;
    stru_COS_SYSTIME stDay{};
    uint32_t uiDayPos = 0;
    uint32_t uiPendTime = CBRD_CLOUD_TIME_NONE, uiPendStamp = 0;
    stru_CBRD_CLOUD_EVENT stPend{};
    bool bTimeRead = false;
    uint32_t uiPktTime = 0, uiPktStamp = 0, uiPktIFrame = 0;
    std::vector<stru_CBRD_CLOUD_TASK *> vTasks;  // under stTaskMutex
    // Real-time node: live readers, packetisers, first frame sent.
    stru_MEDT_VREAD_HANDLE *hVideo = nullptr;
    stru_MEDT_AREAD_HANDLE *hAudio = nullptr;
    stru_MERD_PKT_TASK *pstVPkt = nullptr;
    stru_MERD_PKT_TASK *pstAPkt = nullptr;
    uint8_t ucReadKind = 0;
    bool bFirstSent = false;
    // The run its notice passed the check of: its tasks' events belong to it.
    uint64_t ullCid = 0;
};

uint32_t Cbrd_CloudMgrStart();
uint32_t Cbrd_CloudMgrStop();
uint32_t Cbrd_CloudEventNty(uint32_t uiCamId, uint32_t uiStreamId, const char *pucName, uint32_t uiDuration,
                            uint32_t uiCreateTime, uint32_t uiTsHigh, uint32_t uiTsLow, uint32_t uiType);
uint32_t Cbrd_CloudEventNtyEx(uint32_t uiCamId, uint32_t uiStreamId, uint32_t uiDuration, uint32_t uiType);
// Tests: a held manager thread runs no passes; the test runs them.
void Cbrd_CloudMgrHold(bool bHold);
// Tests: run by a real-time node's slice-events callback once it has let go
// of the node and before it posts the updates of the tasks the slice ended,
// so that a test can stop the manager in between. nullptr: none.
void Cbrd_CloudSetLateCloseHook(void (*pfunHook)());
// One walk of the node list: the sum of the node steps; *puiNodes the nodes met.
int32_t Cbrd_CloudMgrPass(uint32_t *puiNodes);
uint32_t Cbrd_CloudUploadEventInfo(stru_CBRD_CLOUD_TASK *pstTask);
uint32_t Cbrd_CloudUpdateEventInfo(stru_CBRD_CLOUD_TASK *pstTask);
// The JSON texts (tests): upload when bUpdate is false.
char *Cbrd_CloudEventInfoText(const stru_CBRD_CLOUD_TASK *pstTask, bool bUpdate);
uint32_t Cbrd_CloudGetEventType(uint32_t uiType);
uint32_t Cbrd_CloudGetMediaParam(uint32_t uiType, uint8_t *pucKind);
// End pair = start + duration with the day rule (stamp >= 86,400,000 moves a day).
void Cbrd_CloudEndPair(uint32_t uiStartTime, uint32_t uiStartStamp, uint32_t uiDuration, uint32_t *puiEndTime,
                       uint32_t *puiEndStamp);
// Pairs as instants in ms.
inline uint64_t Cbrd_CloudInstant(uint32_t uiTime, uint32_t uiStamp) {
    return static_cast<uint64_t>(uiTime) * 1000u + uiStamp;
}
void Cbrd_CloudAddGap(stru_CBRD_CLOUD_TASK *pstTask, uint32_t uiStamp);
uint32_t Cbrd_CloudTaskIsAllStop(stru_CBRD_CLOUD_NODE *pstNode);
uint32_t Cbrd_CloudTaskStopAll(stru_CBRD_CLOUD_NODE *pstNode, uint32_t uiEndPos);
uint32_t Cbrd_CloudProcTaskStatus(stru_CBRD_CLOUD_NODE *pstNode, uint32_t uiTime, uint32_t uiStamp, uint32_t uiPos);
uint32_t Cbrd_CloudFileInit();
stru_CBRD_CLOUD_NODE *Cbrd_CloudCreateFileNode(uint32_t uiCam, uint32_t uiStream, int64_t llTime);
// Makes the node reachable by its slice-events callback (its id is the
// slicer's user value) / unreachable; the node creation and destruction call them.
void Cbrd_CloudNodeAttach(stru_CBRD_CLOUD_NODE *pstNode);
void Cbrd_CloudNodeDetach(stru_CBRD_CLOUD_NODE *pstNode);
uint32_t Cbrd_CloudDestroyNode(stru_CBRD_CLOUD_NODE *pstNode);
int32_t Cbrd_CloudNodeProc(stru_CBRD_CLOUD_NODE *pstNode);
int32_t Cbrd_CloudFileProc(stru_CBRD_CLOUD_NODE *pstNode);
uint32_t Cbrd_CloudReadNextEvent(stru_CBRD_CLOUD_NODE *pstNode);
stru_CBRD_CLOUD_TASK *Cbrd_CloudTaskOpen(uint32_t uiCam, uint32_t uiStream, uint32_t uiDuration, uint32_t uiType,
                                         int64_t llEventTime, uint32_t uiStartTime, uint32_t uiStartStamp,
                                         uint32_t uiStartPos, uint32_t uiSliceSize);
// Posts the task's update and frees it; its record is marked done once the
// service has taken the update (until then it stays uploading, and a start
// after a kill repairs it).
uint32_t Cbrd_CloudTaskClose(stru_CBRD_CLOUD_TASK *pstTask);
// The repair of one day file at start: every uploading record's cloud event
// is deleted; once the deletion is taken the record is pending again (or done
// when too old to upload), and the camera's node reads it. 0, 1 when the file
// could not be read.
uint32_t Cbrd_CloudRepairDayFile(const stru_COS_SYSTIME *pstDay, uint32_t uiCam);
uint32_t Cbrd_CloudTaskSendJpg(MECS_EVENT hEvent, const char *pucName);
uint32_t Cbrd_CloudSendCallback(void *pvNode, const stru_MECS_SLICE_TIME *pstTimes, ITRD_JSON **ppstOut);
// The live node of a slicer's user value, locked against detach while the
// function runs; false when the node is gone.
bool Cbrd_CloudWithLiveNode(void *pvUser, const std::function<void(stru_CBRD_CLOUD_NODE *)> &fun);
uint64_t Cbrd_CloudGetCid();
// An event's picture goes up after the call returns, reading the event: the
// event is freed through Cbrd_CloudFreeEvent, which waits for its pictures.
uint32_t Cbrd_CloudSendPicture(uint32_t uiBusId, MECS_EVENT hEvent, const uint8_t *pucBuf, uint32_t uiLen);
void Cbrd_CloudFreeEvent(MECS_EVENT hEvent);

// ---- real-time nodes (storage mode 1: live caches straight to the cloud) ----
stru_CBRD_CLOUD_NODE *Cbrd_CloudCreateRealNode(uint32_t uiCam, uint32_t uiStream, int64_t llTime, uint32_t uiType);
uint32_t Cbrd_CloudDestroyRealNode(stru_CBRD_CLOUD_NODE *pstNode);
uint32_t Cbrd_CloudCreateAvHandle(uint32_t uiCam, uint32_t uiStream, uint8_t ucKind, stru_MEDT_VREAD_HANDLE **ppstVideo,
                                  stru_MEDT_AREAD_HANDLE **ppstAudio);
uint32_t Cbrd_CloudDelAvHandle(stru_MEDT_VREAD_HANDLE *pstVideo, stru_MEDT_AREAD_HANDLE *pstAudio);
uint32_t Cbrd_CloudAddRtimeTask(stru_CBRD_CLOUD_NODE *pstNode, uint32_t uiDuration, uint32_t uiType);
stru_CBRD_CLOUD_TASK *Cbrd_CloudTaskOpenRt(uint32_t uiCam, uint32_t uiStream, uint32_t uiDuration, uint32_t uiType,
                                           uint32_t uiSliceSize);
uint32_t Cbrd_CloudTaskCloseRt(stru_CBRD_CLOUD_TASK *pstTask);
uint32_t Cbrd_CloudTaskSendJpgRt(MECS_EVENT hEvent, uint32_t uiCam, uint32_t uiStream);
// Under the node mutex. bCount: the frame counts toward the recorded duration
// (video frames; audio only moves the states).
uint32_t Cbrd_CloudProcTaskStatusRt(stru_CBRD_CLOUD_NODE *pstNode, uint32_t uiTime, uint32_t uiStamp, uint32_t uiPos,
                                    uint32_t bStart, bool bCount = true);
uint32_t Cbrd_CloudSendFirstFrame(stru_CBRD_CLOUD_NODE *pstNode);
int32_t Cbrd_CloudRtimeProc(stru_CBRD_CLOUD_NODE *pstNode);
uint32_t Cbrd_CloudSendCallbackRt(void *pvNode, const stru_MECS_SLICE_TIME *pstTimes, ITRD_JSON **ppstOut);

// ---- short videos (one cloud event of type 4 per camera and finished day) ----
constexpr uint32_t CBRD_SVIDEO_BUS = 20;
constexpr uint32_t CBRD_SVIDEO_EMPTY_READS = 300;  // then the file is given up for this run
enum EN_CBRD_SVIDEO_STATE : uint32_t {
    EN_CBRD_SVIDEO_IDLE = 0,
    EN_CBRD_SVIDEO_START = 1,
    EN_CBRD_SVIDEO_UPLOAD = 2,
    EN_CBRD_SVIDEO_SENT = 3,
    EN_CBRD_SVIDEO_DONE = 4,
};
struct stru_CBRD_SVIDEO_TASK {
    uint64_t ullId = 0;                  // the slicer's user value
    uint32_t uiCam = 0;
    std::atomic<uint32_t> uiState{EN_CBRD_SVIDEO_IDLE};
    CBRD_STREAM hStream = nullptr;
    int64_t llStartTime = 0;
    stru_COS_SYSTIME stDay{};
    std::atomic<uint32_t> uiSliceCount{0};
    MECS_EVENT hEvent = nullptr;
    uint32_t uiType = 4;
    uint32_t uiReader = 0;
    uint32_t uiFileNum = 0;
    uint32_t uiRecDuration = 0;          // ms, 40 a frame
    uint32_t uiEmptyReads = 0;
    uint32_t uiFrameStamp = 0;
    uint32_t bFrameIFrame = 0;
    bool bSkipped = false;               // a data file could not be read whole: it stays for the next start
    bool bBroken = false;                // the slicer failed: the whole day stays for the next start
    std::vector<std::string> vSent;      // data files sent to their end
};
uint32_t Cbrd_Cloud_SVideoDirInit();
uint32_t Cbrd_Cloud_SVideoProc();
stru_CBRD_SVIDEO_TASK *Cbrd_Cloud_SVideoTaskOpen(const stru_COS_SYSTIME *pstDay, uint32_t uiCam);
int64_t Cbrd_Cloud_SVideoGetStartTime(const stru_COS_SYSTIME *pstDay);
uint32_t Cbrd_Cloud_SVideoTaskProc(stru_CBRD_SVIDEO_TASK *pstTask);
uint32_t Cbrd_Cloud_SVideoTaskClose(stru_CBRD_SVIDEO_TASK *pstTask);
uint32_t Cbrd_Cloud_SVideoSendCallback(void *pvTask, const stru_MECS_SLICE_TIME *pstTimes, ITRD_JSON **ppstOut);
uint32_t Cbrd_Cloud_SVideoUploadInfo(stru_CBRD_SVIDEO_TASK *pstTask);
uint32_t Cbrd_Cloud_SVideoSendJpg(MECS_EVENT hEvent, const stru_COS_SYSTIME *pstDay, uint32_t uiCam);
uint32_t Cbrd_Cloud_SVideoGetDir(const stru_COS_SYSTIME *pstDay, uint32_t *puiCam);
uint32_t Cbrd_Cloud_SVideoFileCheck(const stru_COS_SYSTIME *pstDay, uint32_t uiCam);
uint32_t Cbrd_Cloud_SVideoGetFile(uint32_t uiCam, const stru_COS_SYSTIME *pstDay, char *pucPath, uint32_t *puiNum);
uint32_t Cbrd_Cloud_SVideoDelFile(const stru_COS_SYSTIME *pstDay, uint32_t uiCam);
uint32_t Cbrd_Cloud_SVideoDelDir(const stru_COS_SYSTIME *pstDay);
uint32_t Cbrd_Cloud_SVideoDestroy();
// Tests: the seed of the start delay's generator; the next day to upload
// (epoch seconds of a local midnight) and the current task.
void Cbrd_Cloud_SVideoSeed(uint32_t uiSeed);
int64_t Cbrd_Cloud_SVideoNextDay();
void Cbrd_Cloud_SVideoSetNextDay(int64_t llMidnight);
stru_CBRD_SVIDEO_TASK *Cbrd_Cloud_SVideoCurrent();
// Epoch seconds of a date's local midnight.
int64_t Cbrd_CloudLocalMidnight(const stru_COS_SYSTIME &stDay);
