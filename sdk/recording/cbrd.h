// The recording module (Cbrd, module 4 "PID_CBRD"): records the cameras'
// live streams into the recording store by schedule (timing), on alarm and
// on demand (custom), and tells the object interface (module 3) about
// schedule changes and record starts and stops.
//
// Life: Cbrd_Init -> Cbrd_Start (direct-run 1000 from module 0) <-> Cbrd_Stop
// (direct-run 1001) -> Cbrd_Destroy. Init, destroy, start and stop run on
// one control thread at a time (the business core's); every other entry may
// run on any thread. Results follow the SDK convention (0 success, 1
// failure, 2 bad parameter or not initialised).
#pragma once

#include <cstdint>

#include "cbdt_cfg.h"
#include "cbrd_cfg.h"
#include "cos_msg.h"
#include "merd.h"

inline constexpr const char *CBRD_LOGSTR = "PID_CBRD";

constexpr uint32_t CBRD_PID = 4;
constexpr uint32_t CBRD_PID_SA = 3;            // object interface
constexpr uint32_t CBRD_PID_BASE = 0;          // business core: start and stop
constexpr uint32_t CBRD_PID_CBCD = 6;          // command module: file operations
constexpr uint32_t CBRD_PID_CBDT = 7;          // detection: alarms
constexpr uint32_t CBRD_PID_CBMD = 11;         // media module: icon paths
constexpr uint32_t CBRD_MSG_START = 1000;
constexpr uint32_t CBRD_MSG_STOP = 1001;
constexpr uint32_t CBRD_PATH_LEN = 256;        // root path buffer (255 characters)
constexpr uint32_t CBRD_NAME_LEN = 256;        // recording file names

// Record types, also the sign of store sessions (timing sessions carry 0).
enum EN_CBRD_RECORD_TYPE : uint32_t {
    EN_CBRD_RECORD_TYPE_TIMING = 1,
    EN_CBRD_RECORD_TYPE_ALARM = 2,
    EN_CBRD_RECORD_TYPE_SHORT = 4,
    EN_CBRD_RECORD_TYPE_CUSTOM = 8,
    EN_CBRD_RECORD_TYPE_CLOUD = 16,
};

// Messages to the object interface (4 -> 3, sub-ids 0, every value u32).
enum EN_CBRD_SAMSG : uint32_t {
    EN_CBRD_SAMSG_SCHEDULECHANGE = 0,  // keys 0 type, 1 camera, 2 index, 3 enable, 4 week, 5 start, 6 stop, 7 threshold
    EN_CBRD_SAMSG_LOCALSTATUS = 1,     // keys 0 type, 1 camera, 8 status (1 started, 2 stopped)
};

// Application-storage callbacks (storage mode 1): select by time (type,
// camera, start, end in epoch seconds, out list), delete by time, delete by
// name; 0 on success.
using PFUN_CBRD_PRV_SELECT = uint32_t (*)(uint32_t uiType, uint32_t uiCamId, uint32_t uiStart, uint32_t uiEnd,
                                          void **ppvList);
using PFUN_CBRD_PRV_DELTIME = uint32_t (*)(uint32_t uiType, uint32_t uiCamId, uint32_t uiStart, uint32_t uiEnd);
using PFUN_CBRD_PRV_DELNAME = uint32_t (*)(const char *pucName);

// An entry of an application-storage list: the select callback hands back a
// stru_COS_LIST head whose items are these, head and items from malloc (the
// module frees them after its reply).
struct stru_CBRD_PRV_FILE_NODE {
    uint32_t uiSize;
    uint32_t uiDuration;
    uint64_t ullCreateTime;      // epoch seconds
    char aucIcon[8];             // icon kind, at most 7 characters
    char aucName[CBRD_NAME_LEN];
    stru_COS_LIST_NODE stNode;
};

struct stru_CBRD_BASE;

// ---- module ----
uint32_t Cbrd_Init();
uint32_t Cbrd_Destroy();
uint32_t Cbrd_Start();
uint32_t Cbrd_Stop();
uint32_t Cbrd_OnRecvDRunMsg(stru_COS_MSG *pstMsg, uint64_t *pxxlOut);
uint32_t Cbrd_OnRecvMsg(stru_COS_MSG *pstMsg);
uint32_t Cbrd_IsStarted();
// The module record while started, else NULL.
stru_CBRD_BASE *Cbrd_GetMgr();

// ---- root path ----
uint32_t Cbrd_GetPath();
// The root path text (valid while the module lives; changed only by
// Cbrd_Prop_SetRecordPath), NULL when not initialised.
const char *Cbrd_MgrGetPath();
uint32_t Cbrd_Prop_SetRecordPath(const char *pucPath);
uint32_t Cbrd_CheckPath(const char *pucPath);
uint32_t Cbrd_GetCamCount();

// ---- application storage, custom recordings ----
uint32_t Cbrd_AddPrvSelectFile(PFUN_CBRD_PRV_SELECT pfunCb);
uint32_t Cbrd_AddPrvDeleteFileByTime(PFUN_CBRD_PRV_DELTIME pfunCb);
uint32_t Cbrd_AddPrvDeleteFileByName(PFUN_CBRD_PRV_DELNAME pfunCb);
uint32_t Cbrd_StartCustomRecord(uint32_t uiCamId, uint32_t uiStreamId);
uint32_t Cbrd_StopCustomRecord(uint32_t uiCamId, uint32_t uiStreamId);

// ---- flags (own device) ----
uint32_t Cbrd_GetLocalRecordMode();
uint32_t Cbrd_GetAlarmRecordFlag();
uint32_t Cbrd_GetCloudFlag();
uint32_t Cbrd_GetAlarmCloudFlag();
uint32_t Cbrd_NewDelSeq();

// ---- recording names ----
// "%llu-%llu-%u-%u-%s.event": event id, data position, duration ms, camera,
// name (or the event id again for an MP4 clip). The duration, 0 on failure.
uint32_t Cbrd_GetEventInf(const char *pucName, stru_CBRD_EVENT_INF *pstInf);
uint32_t Cbrd_GetMp4Inf(const char *pucName, char *pucPath);
// 1 MP4 clip (*puiValue 0xFFFFFFFF); 2 store recording (*puiValue camera); 0 bad name.
uint32_t Cbrd_GetMediaType(const char *pucName, uint32_t *puiValue);
uint32_t Cbrd_GetIconPath(const char *pucName, char *pucPath);
uint32_t Cbrd_EventInfToName(const stru_CBRD_EVENT_INF *pstInf, char *pucBuf, uint32_t uiBufSize);
uint32_t Cbrd_DelEventByName(uint32_t uiIgnored, const char *pucName);

// ---- status notices ----
uint32_t Cbrd_MsgNtyLocalStatus(uint32_t uiType, uint32_t uiCamId, uint32_t uiStatus);
void Cbrd_StatusCb(uint32_t uiStatus, uint32_t uiIgnored, stru_CBRD_EVENT_INF *pstInf, void *pvUserData);
const char *Cbrd_GetStringByType(uint32_t uiType);
