// The recording module's record, its record tasks and the functions its
// files share (included by this folder and its tests only).
//
// Locks: one module lock (stMutex, recursive) guards the root path, the
// channel list, every task's fields and the file-operation list. It is
// never held across a Merd_* call: the store's stop and its waiting calls
// wait for "[MERD MGR]", which may be inside Cbrd_StatusCb waiting for this
// lock. So a task is read under the lock, the store is called outside it,
// and the result is stored under it again when the task's generation has not
// changed meanwhile.
//
// Store gate: every call that may start a store session goes through
// CbrdGateEnter/CbrdGateLeave. A stop or a root path change closes the gate
// (waiting for calls inside it) before it stops the store, so no session
// start can meet a stopped store (which the store would start again on the
// cache path).
//
// Tasks are allocated when first needed and freed only by Cbrd_Destroy, so a
// task pointer handed to the store as user data stays valid while the store
// can call back (the module stops the store before it frees them).
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>

#include "cbrd.h"
#include "cos_list.h"
#include "cos_thread.h"
#include "mecs.h"

constexpr uint32_t CBRD_SLICE_SEC = 600;         // timing describe slices
constexpr uint32_t CBRD_RETRY_SEC = 5;           // a failed timing start waits more than this
constexpr uint32_t CBRD_ALARM_PRE_MAX = 3;       // alarm pre-record, seconds
constexpr uint32_t CBRD_ALARM_DURATION_MAX = 30; // alarm duration, seconds
constexpr uint32_t CBRD_ALARM_LEFT_SEC = 5;      // a running alarm with this much left is not re-triggered
constexpr uint32_t CBRD_PASS_MS = 200;           // manager pause per pass
constexpr uint32_t CBRD_CHECK_PASSES = 10;       // channel check every 10 passes (~2 s)
constexpr uint32_t CBRD_HOUSE_PASSES = 3000;     // housekeeping every 3000 passes (~10 min)
constexpr uint32_t CBRD_ICON_MODE = 2;

enum EN_CBRD_TASK_STATE : uint32_t {
    EN_CBRD_TASK_NEW = 0,
    EN_CBRD_TASK_RUNNING = 1,
    EN_CBRD_TASK_STOPPED = 2,
};

// A record task (timing: one per camera; alarm: per camera and stream;
// custom: per camera and stream). All fields under the module lock.
struct stru_CBRD_CHANNEL_NODE {
    int32_t iCamId;
    int32_t iStreamId;
    int32_t iTriggerCount;       // alarm sessions started and not yet stopped
    uint32_t uiRetryTime;        // last failed timing start, epoch seconds
    uint32_t uiKind;             // EN_CBRD_RECORD_TYPE: 1, 2 or 8
    uint32_t uiAlarmMode;        // bit 0 local, bit 1 cloud
    uint32_t uiAlarmDuration;
    uint32_t uiScheduleCount;
    stru_CBBS_SCHEDULE_INF astSchedules[CBBS_SCHEDULE_MAX];
    uint32_t uiState;            // EN_CBRD_TASK_STATE
    uint32_t uiSessionId;
    uint32_t uiStartTime;        // timing: slice start; alarm: last alarm start
    uint32_t uiGen;              // raised when the task is reset
    stru_COS_LIST_NODE stNode;
};

struct stru_CBRD_BASE {
    std::atomic<uint64_t> bStarted{0};
    std::atomic<uint64_t> bMgrRunning{0};
    std::atomic<uint32_t> uiStorageMode{0};
    std::atomic<uint32_t> uiAlarmRecordFlag{0};
    std::atomic<uint32_t> uiAlarmCloudFlag{0};
    std::atomic<uint32_t> uiCloudFlag{0};
    std::atomic<uint32_t> uiPathChanged{0};
    std::atomic<uint32_t> uiDelSeq{0};
    COS_THREAD hMgrThread = nullptr;
    stru_COS_MUTEX stMutex{};
    char aucRootPath[CBRD_PATH_LEN] = {};
    stru_COS_LIST stChannelList{};
    stru_COS_LIST stFileOpList{};
    std::atomic<PFUN_CBRD_PRV_SELECT> pfunSelect{nullptr};
    std::atomic<PFUN_CBRD_PRV_DELTIME> pfunDelTime{nullptr};
    std::atomic<PFUN_CBRD_PRV_DELNAME> pfunDelName{nullptr};
    // Store gate (see above).
    std::shared_mutex stGate;
    bool bGateOpen = false;      // under stGate
    bool bListening = false;     // listeners registered (control thread only)
};

// The module record, NULL when not initialised.
stru_CBRD_BASE *CbrdBase();
// Enter the store gate: false when closed (nothing to leave).
bool CbrdGateEnter(stru_CBRD_BASE *pstBase);
void CbrdGateLeave(stru_CBRD_BASE *pstBase);
void CbrdGateSet(stru_CBRD_BASE *pstBase, bool bOpen);
// Copies the root path under the module lock.
void CbrdCopyPath(stru_CBRD_BASE *pstBase, char *pucOut);

// ---- manager (cbrd_mgr.cpp) ----
uint32_t Cbrd_MgrStart(stru_CBRD_BASE *pstBase);
uint32_t Cbrd_MgrStop(stru_CBRD_BASE *pstBase);
uint32_t Cbrd_MgrProc(void *pvBase);
// One pass: the pause, the file operations, every 10th pass the channel
// check, every 3000th the housekeeping. The thread and tests call it.
void Cbrd_MgrPass(stru_CBRD_BASE *pstBase, uint32_t uiPass);
// Test hook: while held the thread makes no passes and loads nothing.
void Cbrd_MgrHold(bool bHold);
uint32_t Cbrd_MgrLoadChannel(stru_CBRD_BASE *pstBase);
uint32_t Cbrd_MgrCheckChannel(stru_CBRD_BASE *pstBase);
uint32_t Cbrd_MgrRefreshAllTasks(stru_CBRD_BASE *pstBase);
uint32_t Cbrd_MgrRefreshTask(stru_CBRD_CHANNEL_NODE *pstTask);
uint32_t Cbrd_MgrCheckTimingRdCfg(stru_CBRD_CHANNEL_NODE *pstTask);
uint32_t Cbrd_MgrCheckAlarmRdCfg(stru_CBRD_CHANNEL_NODE *pstTask);
uint32_t Cbrd_MgrOnTimingCfgChange(uint64_t ullKeyId, uint32_t uiValue);
uint32_t Cbrd_MgrOnAlarmCfgChange(uint64_t ullKeyId, uint32_t uiValue);
uint32_t Cbrd_ScheduleHit(const stru_CBRD_CHANNEL_NODE *pstTask, uint32_t uiWeekBit, uint32_t uiSecond);
uint32_t Cbrd_GetAlarmMode();
uint32_t Cbrd_MgrNtyAlarm(stru_CBRD_BASE *pstBase, uint32_t uiCamId, uint32_t uiStreamId, uint32_t uiPreRecord,
                          uint32_t uiDuration);
uint32_t Cbrd_MgrCustomStart(stru_CBRD_BASE *pstBase, uint32_t uiCamId, uint32_t uiStreamId);
uint32_t Cbrd_MgrCustomStop(stru_CBRD_BASE *pstBase, uint32_t uiCamId, uint32_t uiStreamId);
// Frees every task (destroy only: the store is stopped).
void Cbrd_MgrFreeChannels(stru_CBRD_BASE *pstBase);

// ---- notices (cbrd_nty.cpp) ----
uint32_t Cbrd_LocalNtyScheduleChange(const stru_CBRD_CHANNEL_NODE *pstTask, uint32_t uiIndex);
// The same from copied values (the caller holds no lock).
uint32_t CbrdNtySchedule(uint32_t uiKind, int32_t iCamId, uint32_t uiIndex, const stru_CBBS_SCHEDULE_INF &stSchedule);
uint32_t Cbrd_ThresholdLevel(uint32_t uiThreshold);

// ---- viewers' file operations (cbrd_file.cpp) ----
constexpr uint32_t CBRD_RSP_FAILED = 30005;

// A viewer's list or delete request, queued on stFileOpList until answered.
struct stru_CBRD_FILE_OPERATION {
    uint32_t uiOperation;        // 0 delete, 1 select
    uint32_t uiSelectKind;       // 1 events, 2 describes, 0 nothing
    uint32_t uiDelState;         // 0 new, 1 waiting for the store, 2 done
    uint32_t uiDelSeq;
    uint32_t uiExpected;         // per-camera deletions queued
    uint32_t uiDone;             // per-camera deletions reported done (under the module lock)
    uint32_t uiFailed;           // a done callback reported failure (under the module lock)
    uint32_t uiRecordType;
    uint64_t ullPeerCid;
    int32_t iCamId;
    uint32_t uiPageIndex;
    uint32_t uiPageSize;
    uint32_t uiRspType;
    char aucFileName[CBRD_NAME_LEN];
    char aucMsgId[CBRD_NAME_LEN];
    stru_COS_SYSTIME stStartTime;
    stru_COS_SYSTIME stEndTime;
    stru_COS_LIST_NODE stNode;
};

// The command-channel sender (Tras_SendCmdChannelData unless replaced).
using PFUN_CBRD_CMD_SEND = uint32_t (*)(uint64_t ullPeerCid, const uint8_t *pucData, uint32_t *puiLen,
                                        uint64_t ullFlags);
void CbrdSetCmdSend(PFUN_CBRD_CMD_SEND pfunSend);

uint32_t Cbrd_MgrFileOperation(stru_CBRD_BASE *pstBase);
uint32_t Cbrd_MgrProcCbcdMsg(stru_CBRD_BASE *pstBase, stru_COS_MSG *pstMsg);
uint32_t Cbrd_MgrAddFileOperationTask(stru_CBRD_FILE_OPERATION *pstOp);
uint32_t Cbrd_MgrFileSelect(stru_CBRD_BASE *pstBase, stru_CBRD_FILE_OPERATION *pstOp);
uint32_t Cbrd_MgrFileDelete(stru_CBRD_BASE *pstBase, stru_CBRD_FILE_OPERATION *pstOp, uint32_t uiIgnored,
                            uint32_t *puiKeep);
uint32_t Cbrd_DeleteFileByTime(uint32_t uiType, const stru_COS_SYSTIME *pstStart, const stru_COS_SYSTIME *pstEnd,
                               uint32_t uiSeq);
void Cbrd_DelByTimepFun(uint32_t uiSeq, uint32_t uiFailed);
uint32_t Cbrd_Rsp_ResultCode(uint64_t ullPeerCid, uint32_t uiRspType, const char *pucMsgId, uint32_t uiCode);
// Frees every queued operation (destroy only).
void CbrdFreeFileOps(stru_CBRD_BASE *pstBase);

// ---- housekeeping and the older layouts (cbrd_house.cpp) ----
// A clip of the older type/day layout, read from its name.
struct stru_CBRD_COMPAT_FILE {
    int32_t iCamId;
    int32_t iStreamId;
    uint64_t ullStartTime;       // epoch seconds (local date-time of the name)
    uint32_t uiDuration;         // ms, the MP4's total time
    char aucBaseName[CBRD_NAME_LEN];
};
uint32_t Cbrd_MgrDelNDayFile();
uint32_t Cbrd_MgrCheckDisk();
uint32_t Cbrd_DelBeforeTime(int64_t llTime);
// The N-day deletion at a given time (at most once per local day).
uint32_t CbrdDelNDayAt(int64_t llNow, uint32_t uiDays);
void CbrdDelNDayReset();
uint32_t Cbrd_CompLoad(const char *pucPath);
uint32_t Cbrd_Compatible20RdFile(const char *pucRoot);
uint32_t Cbrd_Compatible20FileName(const char *pucName, char *pucOut);
uint32_t Cbrd_DirMove(const char *pucSrc, const char *pucTypeDir);
uint32_t Cbrd_Compatible320RdFile(const char *pucRoot);
uint32_t Cbrd_Compatible320TypeFile(const char *pucRoot, uint32_t uiType);
uint32_t Cbrd_Compatible320DateFile(const char *pucDir, uint32_t uiType);
uint32_t Cbrd_CompatibleGetFileInfo(const char *pucDir, const char *pucName, stru_CBRD_COMPAT_FILE *pstOut);

// ---- the stream slicer's hand-over of slice information ----
// Mecs_TaskSendSliceInfo unless a test puts a refusing client in its place
// (the object is taken over only on 0).
struct stru_CBRD_STREAM_FUNS {
    std::atomic<uint32_t (*)(MECS_TASK, ITRD_JSON *)> pfunSendSliceInfo{&Mecs_TaskSendSliceInfo};
};
stru_CBRD_STREAM_FUNS &Cbrd_GetStreamFuns();

// ---- the cloud recorder (cbrd_cloud.cpp) ----
uint32_t Cbrd_CloudMgrStart();
uint32_t Cbrd_CloudMgrStop();
uint32_t Cbrd_CloudEventNty(uint32_t uiCamId, uint32_t uiStreamId, const char *pucName, uint32_t uiDuration,
                            uint32_t uiCreateTime, uint32_t uiTsHigh, uint32_t uiTsLow, uint32_t uiType);
uint32_t Cbrd_CloudEventNtyEx(uint32_t uiCamId, uint32_t uiStreamId, uint32_t uiDuration, uint32_t uiType);
