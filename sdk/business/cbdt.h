// Detection (Cbdt, module 7 "PID_CBDT"): when the streamer looks for alarms
// and what an alarm sets off.
//
// The module keeps a list of detection plug-ins, one per alarm source (a
// camera's motion, a sensor), each three callbacks (start, detect, stop)
// under the key alarm id << 32 | alarm type. Its thread "PID_CBDT" runs the
// started plug-ins' detect callbacks every 100 ms (500 ms while none
// detects); every 20th pass is a status pass that holds the clock against
// each plug-in's schedule copies and arms, starts or stops it. A detection
// while armed asks the recording service (module 4) for an alarm recording
// (at most every 2 s per source) and, at most every 180 s per source, reports
// the alarm to the object interface (module 3) and sends the push and e-mail
// notices. The schedules come from the alarm-record settings (camera
// plug-ins) and the sensor settings (sensor plug-ins); the sensor settings'
// set flag arms every plug-in.
//
// Run control: Cbdt_Init / Cbdt_Destroy by the object interface; start and
// stop only by the base's direct-run messages 1000 and 1001 (module 0).
//
// Threads and locks: one module mutex guards the plug-in list, every plug-in
// record and the set-flag copy. The thread holds it for each status pass and
// each walk over the list (plug-in callbacks run under it); the change
// listeners hold it while they rewrite the copies, never while they read the
// settings stores. Plug-ins may therefore be added and removed while the
// thread runs. Recording requests and alarm notices are sent after the walk,
// outside the mutex. The push and e-mail posts (up to 15 s each) run on the
// notice worker "CbdtNotice" with a small bounded queue, so a slow message
// server never holds up detection or recording requests.
#pragma once

#include <cstdint>

#include "cos_list.h"

inline constexpr const char *CBDT_LOGSTR = "PID_CBDT";

constexpr uint32_t CBDT_PID = 7;
constexpr uint32_t CBDT_PID_SA = 3;    // object interface
constexpr uint32_t CBDT_PID_CBRD = 4;  // recording service

// Alarm types: 1 camera motion; 1 and 5 are camera based.
constexpr uint32_t CBDT_ALARMTYPE_MOTION = 1;
constexpr uint32_t CBDT_ALARMTYPE_CAMERA5 = 5;

// Support ids (config types as module ids).
constexpr uint32_t CBDT_SUPPORT_SENSOR = 7;        // "B_SENSOR": starts detection
constexpr uint32_t CBDT_SUPPORT_ALARMRECORD = 33;  // "B_ALARMRECORD": motion plug-ins
constexpr uint32_t CBDT_SUPPORT_SHORTVIDEO = 20;   // "B_SHORTRECORD"

constexpr uint32_t CBDT_SCHEDULE_MAX = 16;
constexpr uint32_t CBDT_NAME_LEN = 128;
constexpr uint32_t CBDT_STATUS_EVERY = 20;       // passes between status passes
constexpr uint32_t CBDT_PACE_ACTIVE_MS = 100;
constexpr uint32_t CBDT_PACE_IDLE_MS = 500;
constexpr uint32_t CBDT_START_TRIES = 5;
constexpr int64_t CBDT_RECORD_GATE_S = 2;
constexpr int64_t CBDT_NOTICE_GATE_S = 180;
constexpr uint32_t CBDT_PRERECORD_S = 2;
constexpr uint32_t CBDT_SUMMARY_EVERY = 3000;    // detect calls between summary lines

// Plug-in callbacks. Start: 0 when the source was started and the handle
// set. Detect: 1 = alarm, the status holding the measured value (preset 0).
using PFUN_CBDT_PLUG_START = uint32_t (*)(uint32_t uiAlarmId, void **phPlug);
using PFUN_CBDT_PLUG_DETECT = uint32_t (*)(void *hPlug, uint32_t uiAlarmId, uint32_t uiThreshold,
                                           uint32_t *puiStatus);
using PFUN_CBDT_PLUG_STOP = uint32_t (*)(void *hPlug, uint32_t uiAlarmId);

// Plug-in states.
enum EN_CBDT_PLUG_STATE : uint32_t {
    EN_CBDT_PLUG_IDLE = 0,
    EN_CBDT_PLUG_RUN = 1,
    EN_CBDT_PLUG_STOP = 2,
};

struct stru_CBDT_PLUG_SCHEDULE {
    uint64_t enable;
    uint32_t uiLevel;      // level 0..3 or a threshold of 4 or more
    uint32_t uiWeekFlag;   // bit 0 Monday .. bit 6 Sunday
    uint32_t uiStartTime;  // seconds of the day
    uint32_t uiStopTime;
    uint32_t uiChanged;    // changes not yet reported
};

struct stru_CBDT_PLUG {
    uint64_t uiStarted;
    uint32_t uiDetectCount;
    uint32_t uiThreshold;
    uint32_t uiState;  // EN_CBDT_PLUG_STATE
    uint32_t uiAlarmCount;
    uint32_t uiStartFailCount;
    void *hPlug;
    PFUN_CBDT_PLUG_START pfunStart;
    PFUN_CBDT_PLUG_DETECT pfunDetect;
    PFUN_CBDT_PLUG_STOP pfunStop;
    char aucName[CBDT_NAME_LEN];
    uint32_t uiScheduleCount;
    stru_CBDT_PLUG_SCHEDULE astSchedule[CBDT_SCHEDULE_MAX];
    uint32_t uiAlarmType;
    uint32_t uiAlarmId;
    int64_t llLastNotice;
    int64_t llLastRecord;
    stru_COS_LIST_NODE stNode;
};

inline constexpr uint64_t Cbdt_PlugKey(uint32_t uiAlarmId, uint32_t uiAlarmType) {
    return (static_cast<uint64_t>(uiAlarmId) << 32) | uiAlarmType;
}

// ---- module ----
uint32_t Cbdt_Init();
uint32_t Cbdt_Destroy();
uint32_t Cbdt_Start();
uint32_t Cbdt_Stop();

// ---- plug-ins (any thread) ----
// 0 added, or already there ("plug has existed", nothing changes); 1 no memory.
uint32_t Cbdt_AddCusPlug(uint64_t ullKey, PFUN_CBDT_PLUG_START pfunStart, PFUN_CBDT_PLUG_DETECT pfunDetect,
                         PFUN_CBDT_PLUG_STOP pfunStop);
// Removes (stopping a started one, its pre-record off); 0.
uint32_t Cbdt_DelCusPlug(uint64_t ullKey);
uint32_t Cbdt_DelAllCusPlug();
// One motion plug-in per camera while the alarm-record business is supported.
uint32_t Cbdt_AddMotionPlugs();
uint32_t Cbdt_GetMotionCamCount(uint32_t *puiCount);
uint32_t Cbdt_ProcessMsgNow();

// ---- setters of the own sensor settings ----
uint32_t Cbdt_Ability_SetAlarmCount(uint32_t uiCount);
// Names of 64 bytes or more are refused (2), as the sensor store keeps 63.
uint32_t Cbdt_Prop_SetName(uint32_t uiIndex, const char *pucName);
// 1 for an alarm id of 8 or more.
uint32_t Cbdt_Prop_SetType(uint32_t uiAlarmId, uint32_t uiType);

// ---- senders (cbdt_nty.cpp) ----
// Messages to module 3 (source 7, sub-ids 0).
enum EN_CBDT_SAMSG : uint32_t {
    EN_CBDT_SAMSG_SENSORNAMECHANGE = 0,
    EN_CBDT_SAMSG_SENSORDETECTSCHEDULES = 1,
    EN_CBDT_SAMSG_DETECTRET = 2,
    EN_CBDT_SAMSG_DETECTSTATUS = 3,
};
// Keys of the messages to modules 3 and 4.
enum EN_CBDT_MSGKEY : uint32_t {
    EN_CBDT_KEY_ALARMTYPE = 0,  // module 4: record type, always 1
    EN_CBDT_KEY_ALARMID = 1,
    EN_CBDT_KEY_ENABLE = 2,     // module 4: stream
    EN_CBDT_KEY_NAME = 3,       // module 4: measured value
    EN_CBDT_KEY_WEEKFLAG = 4,
    EN_CBDT_KEY_SEQ = 5,
    EN_CBDT_KEY_STARTTIME = 6,
    EN_CBDT_KEY_STOPTIME = 7,
    EN_CBDT_KEY_THRESHOLD = 8,
    EN_CBDT_KEY_STATUS = 9,
    EN_CBDT_KEY_RESULT = 10,
};
constexpr uint32_t CBDT_MSG_RECORD = 0;       // to module 4: alarm recording request
constexpr uint32_t CBDT_STATUS_ARMED = 1;
constexpr uint32_t CBDT_STATUS_DISARMED = 2;
constexpr uint32_t CBDT_NOTICE_PUSH = 1;      // notice types
constexpr uint32_t CBDT_NOTICE_EMAIL = 6;
constexpr uint32_t CBDT_PARAM_MAX = 511;      // characters of a parameter list
constexpr uint32_t CBDT_EMAIL_BODY_MAX = 639;
constexpr uint32_t CBDT_RET_OFF = 11;         // a notice service or the set flag is off

uint32_t Cbdt_NtySensorNameChange(uint32_t uiAlarmType, uint32_t uiAlarmId, const char *pucName);
uint32_t Cbdt_NtySensorDetectSchedules(uint32_t uiAlarmType, uint32_t uiAlarmId, uint32_t uiSeq,
                                       uint32_t uiStartTime, uint32_t uiStopTime, uint32_t uiThreshold,
                                       uint32_t uiEnable, uint32_t uiWeekFlag);
uint32_t Cbdt_NtyDetectRet(uint32_t uiAlarmId, uint32_t uiAlarmType, uint32_t uiStatus);
uint32_t Cbdt_NtyDetectStatus(uint32_t uiAlarmType, uint32_t uiAlarmId, uint32_t uiStatus);
uint32_t Cbdt_NtyRecordStart(uint32_t uiAlarmId, uint32_t uiStreamId, uint32_t uiStatus);
uint32_t Cbdt_NtyMDetectRet(uint32_t uiAlarmId, uint32_t uiAlarmType, uint32_t uiStatus);
uint32_t Cbdt_PushMotionNotice(uint32_t uiAlarmId, uint32_t uiAlarmType, uint32_t uiStatus);
uint32_t Cbdt_PushMotionAlert(const char *pucCamName, const char *pucDevName, const char *pucTime,
                              uint32_t uiAlarmId);
uint32_t Cbdt_PushMotionMail(const char *pucCamName, const char *pucDevName, const char *pucTime,
                             uint32_t uiAlarmId);
// The JSON array of five strings (names carried unchanged, escaped as JSON
// needs); 2 for a NULL buffer, 1 when it does not fit.
uint32_t Cbdt_BuildPushParamList(const char *pucDevName, const char *pucCamName, const char *pucTime,
                                 uint32_t uiAlarmId, char *pucOutBuf, uint32_t uiBufSize);
// Synchronous: 0 sent; 2 (list over 511, no body), 11 (off), 1 or the
// transport's code.
uint32_t Cbdt_SendPush(uint32_t uiType, const char *pucParam);
uint32_t Cbdt_SendEmail(uint32_t uiType, const char *pucParam);
uint32_t Cbdt_MsgNtyCloud(uint32_t uiAlarmId, uint32_t uiAlarmType, uint32_t uiStatus);
uint32_t Cbdt_MsgMotionPush(uint32_t uiAlarmId, uint32_t uiAlarmType, uint32_t uiStatus);
uint32_t Cbdt_GetTimeStr(char *pucBuf, uint32_t uiSize);
