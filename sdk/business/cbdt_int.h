// Detection's inside: the manager record, the passes and the notice worker,
// reachable for the tests and the harness.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "cbdt.h"
#include "cos_msg.h"
#include "cos_thread.h"

struct stru_CBDT_MGR {
    std::atomic<uint64_t> uiRunFlag;
    COS_THREAD hThread;
    uint32_t uiSensorSetFlag;  // under the module mutex
    stru_COS_LIST stPlugList;  // under the module mutex
};

// The module mutex (recursive: a callback may add or remove plug-ins).
std::recursive_mutex &Cbdt_Mutex();
stru_CBDT_MGR *Cbdt_GetMgr();

// The motion detector as a plug-in: Memd_Start, Memd_Process (its camera
// argument unused) and Memd_Stop (one argument) behind the callback types.
uint32_t Cbdt_MotionStart(uint32_t uiAlarmId, void **phPlug);
uint32_t Cbdt_MotionDetect(void *hPlug, uint32_t uiAlarmId, uint32_t uiThreshold, uint32_t *puiStatus);
uint32_t Cbdt_MotionStop(void *hPlug, uint32_t uiAlarmId);

// Thread body; the passes it runs.
uint32_t Cbdt_TaskMgrProc(void *pvArg);
uint32_t Cbdt_ProcessMsg();
// One plug-in's pass; the caller holds the module mutex. What it asks to
// send comes back in the action record and is sent by Cbdt_SendActions
// after the mutex is left.
struct stru_CBDT_ACTION {
    uint32_t uiAlarmId;
    uint32_t uiAlarmType;
    uint32_t uiStatus;
    uint32_t uiStream;
    uint8_t bRecord;
    uint8_t bNotice;
};
uint32_t Cbdt_TaskProcess(stru_CBDT_PLUG *pstPlug, uint32_t *puiActive, stru_CBDT_ACTION *pstAction);
void Cbdt_SendActions(const stru_CBDT_ACTION *pstAction);
// One loop pass (status pass every 20th): 1 when a plug-in detected.
uint32_t Cbdt_LoopPass();

uint32_t Cbdt_Check_MotionTime(stru_CBDT_MGR *pstMgr);
uint32_t Cbdt_Check_SensorTime(stru_CBDT_MGR *pstMgr);
uint32_t Cbdt_MCfgChanged(uint64_t ullKeyId, uint32_t uiValue);
uint32_t Cbdt_SCfgChanged(uint64_t ullKeyId, uint32_t uiValue);
uint32_t Cbdt_OnRecvDRunMsg(stru_COS_MSG *pstMsg, uint64_t *pxxlOut);
uint32_t Cbdt_OnRecvMsg(stru_COS_MSG *pstMsg);
uint32_t Cbdt_PreRecordOn(uint32_t uiAlarmType, uint32_t uiAlarmId);
uint32_t Cbdt_PreRecordOff(uint32_t uiAlarmType, uint32_t uiAlarmId);
// Sensitivity level -> threshold: 0, 1 -> 5; 2 -> 35; 3 -> 75; else itself.
uint32_t Cbdt_LevelToThreshold(uint32_t uiLevel);
// Level reported in a schedule report for alarm type 1.
uint32_t Cbdt_ReportLevel(uint32_t uiAlarmType, uint32_t uiValue);
// Now: epoch seconds, seconds of the day (preset kept above 86400), week bit.
void Cbdt_GetNowInf(int64_t *pllNow, uint32_t *puiSecond, uint32_t *puiWeekBit);

// Manual stepping (the harness, the tests): while on, the thread runs a
// loop pass only when asked and never sleeps. Cbdt_RunPasses asks for n and
// waits until they ran on "PID_CBDT" (1 when the module does not run).
void Cbdt_SetManual(uint32_t bManual);
uint32_t Cbdt_RunPasses(uint32_t uiCount);
// Pass counter of the running thread.
uint32_t Cbdt_GetPassCount();

// One plug-in's state copied out under the mutex (1 when absent).
struct stru_CBDT_PLUG_VIEW {
    uint32_t uiState, uiStarted, uiDetectCount, uiThreshold, uiAlarmCount, uiStartFailCount;
};
uint32_t Cbdt_GetPlugView(uint64_t ullKey, stru_CBDT_PLUG_VIEW *pstView);
// Keys in list order (returns the count, fills at most uiMax).
uint32_t Cbdt_GetPlugKeys(uint64_t *pullKeys, uint32_t uiMax);
// The stream caches' pre-record switches, as replaceable slots (tests put
// recorders there); they start as the media module's own.
struct stru_CBDT_PRERECORD_FUNS {
    std::atomic<uint32_t (*)(int32_t, int32_t, uint32_t)> pfunVideo;  // camera, stream, seconds
    std::atomic<uint32_t (*)(int32_t, uint32_t)> pfunAudio;           // microphone, seconds
};
stru_CBDT_PRERECORD_FUNS &Cbdt_GetPreRecordFuns();
// Started camera plug-ins holding microphone 0's pre-record.
uint32_t Cbdt_GetMicUsers();

// ---- notice worker (cbdt_nty.cpp) ----
constexpr uint32_t CBDT_NOTICE_QUEUE_MAX = 8;
uint32_t Cbdt_NoticeStart();
void Cbdt_NoticeStop();
// Queues one post (push or e-mail with its parameter list); the oldest is
// dropped with a log line when the queue is full. 1 when the worker is down
// (the post then runs on the caller's thread).
uint32_t Cbdt_NoticeQueue(uint32_t uiType, const char *pucParam);
// Waits until the queue is empty and no post runs (tests), at most uiMs.
uint32_t Cbdt_NoticeDrain(uint32_t uiMs);
uint32_t Cbdt_NoticeDropped();
void Cbdt_NtyReset();  // last-notice time of Cbdt_MsgMotionPush back to 0
