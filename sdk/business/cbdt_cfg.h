// Detection's two settings stores.
//
// Alarm-record settings, the block "B_ALARMRECORD" (config type 33, files
// "bus_motion.db" and ".bak", log text "CBDT_MCFG"): cloud and alarm-record
// flags, automatic deletion, days to keep, the alarm record duration and per
// camera up to 16 weekly intervals in which motion detection is armed (each
// interval's fifth value is the sensitivity). Two listener slots.
//
// Sensor settings, the block "B_SENSOR" (config type 7, files
// "bus_sensor.db" and ".bak", log text "CBDT_SCFG"): the set flag that arms
// alarms once any detection was set up, the notice flag and up to 8 sensors
// (type, name, 16 intervals). One listener slot.
//
// Both are owned by detection's init; every entry may be called from any
// thread. Results as the timing-record settings (cbrd_cfg.h). An entry that
// reads both stores takes one store's lock at a time, never both.
#pragma once

#include <cstdint>

#include "cbcfg.h"
#include "cos_list.h"
#include "itrd_json.h"

inline constexpr const char *CBDT_MCFG_LOGSTR = "CBDT_MCFG";
inline constexpr const char *CBDT_SCFG_LOGSTR = "CBDT_SCFG";
constexpr uint32_t CBDT_MCFG_TYPE = 33;  // config type of "B_ALARMRECORD"
constexpr uint32_t CBDT_SCFG_TYPE = 7;   // config type of "B_SENSOR"

constexpr uint32_t CBDT_SENSOR_MAX = 8;
constexpr uint32_t CBDT_SENSOR_NAME_LEN = 64;  // with its end mark: 63 bytes of text at most

// Defaults of a fresh alarm-record configuration.
constexpr uint32_t CBDT_MCFG_CLOUD_DEFAULT = 1;
constexpr uint32_t CBDT_MCFG_RECORD_DEFAULT = 1;
constexpr uint32_t CBDT_MCFG_AUTODEL_DEFAULT = 1;
constexpr uint32_t CBDT_MCFG_DELDAYS_DEFAULT = 0;
constexpr uint32_t CBDT_MCFG_DURATION_DEFAULT = 30;

struct stru_CBDT_MCFG {
    stru_CBCFG_HEAD stHead;
    uint32_t uiCloudFlag;                                  // "cloud_flag"
    uint32_t uiRecordFlag;                                 // "alarmrecord_flag"
    uint32_t uiAutoDel;                                    // "auto_del"
    uint32_t uiDelDays;                                    // "del_days"
    uint32_t uiMaxTime;                                    // "max_time"
    stru_CBBS_SCHEDULE_TABLE astCamInf[CBBS_CFG_CAM_MAX];  // "infos"
    stru_COS_LIST_NODE stNode;
};

// A camera's table handed to callers.
struct stru_CBDT_ALARMRECORDINFO {
    int32_t iCamIndex;
    uint32_t uiCount;
    stru_CBBS_SCHEDULE_INF astSchedules[CBBS_SCHEDULE_MAX];
};

struct stru_CBDT_SENSOR {
    uint32_t uiCount;                    // intervals, "count"
    uint32_t uiType;                     // "type"
    char aucName[CBDT_SENSOR_NAME_LEN];  // "name", always terminated
    stru_CBBS_SCHEDULE_INF astSchedules[CBBS_SCHEDULE_MAX];
};

struct stru_CBDT_SCFG {
    stru_CBCFG_HEAD stHead;
    uint32_t uiSetFlag;                            // "sensors_setflag", default 0
    uint32_t uiNoticeFlag;                         // "noticecb_flag", default 1
    uint32_t uiCount;                              // "count", 0 to 8
    stru_CBDT_SENSOR astSensors[CBDT_SENSOR_MAX];  // "sensors"
    stru_COS_LIST_NODE stNode;
};

// One sensor handed out.
struct stru_CBDT_SENSORINFO {
    uint32_t uiIndex;
    uint32_t uiType;
    char aucName[128];
    uint32_t uiCount;
    stru_CBBS_SCHEDULE_INF astSchedules[CBBS_SCHEDULE_MAX];
};

// All sensors handed out.
struct stru_CBDT_STREAMERINFO {
    uint32_t uiCount;
    stru_CBDT_SENSORINFO astSensors[CBDT_SENSOR_MAX];
};

// ---- alarm-record store ----
uint32_t Cbdt_MCfg_Init();
uint32_t Cbdt_MCfg_Destory();
// Two slots. A function already registered answers 0 and takes no slot; a
// third distinct one is refused ("Listen Change Failed"), 1.
uint32_t Cbdt_MCfg_ListenChange(PFUN_CBCFG_LISTEN_CHANGE pfunListen);
uint32_t Cbdt_MCfg_Lock();
uint32_t Cbdt_MCfg_UnLock();
uint32_t Cbdt_MCfg_IsInit();
uint32_t Cbdt_MCfg_GetCfgType();

uint32_t Cbdt_MCfg_DlFun(uint64_t ullKeyId, uint32_t uiFlag, uint32_t uiSrc, const char *pucBuf);
uint32_t Cbdt_MCfg_UlFun(uint64_t ullKeyId, uint32_t uiType, uint32_t uiSize, char *pucBuf);
uint32_t Cbdt_MCfg_DelFun(uint64_t ullKeyId);

stru_CBDT_MCFG *Cbdt_MCfg_GetKeyIdInf(uint64_t ullKeyId);
uint32_t Cbdt_MCfg_Save(uint64_t ullKeyId, stru_CBDT_MCFG *pstInf);
uint32_t Cbdt_MCfg_Load(stru_CBDT_MCFG *pstInf);
uint32_t Cbdt_MCfg_Load_320(stru_CBDT_MCFG *pstInf);
uint32_t Cbdt_MCfg_ParseBuf(stru_CBDT_MCFG *pstInf, const char *pucBuf, uint32_t uiFromFile);
uint32_t Cbdt_MCfg_ParseJson(stru_CBDT_MCFG *pstInf, const ITRD_JSON *hRoot, uint32_t uiFromFile, uint32_t uiPeer);
uint32_t Cbdt_MCfg_Parse320Buf(stru_CBDT_MCFG *pstInf, const char *pucBuf);
uint32_t Cbdt_MCfg_Parse320CommonJson(stru_CBDT_MCFG *pstInf, const ITRD_JSON *hRoot);
uint32_t Cbdt_MCfg_Parse320CfgJson(stru_CBDT_MCFG *pstInf, const ITRD_JSON *hRoot);
uint32_t Cbdt_MCfg_RmvKeyIdInf(uint64_t ullKeyId);
uint32_t Cbdt_MCfg_FreeDirty();
uint32_t Cbdt_MCfg_GetCfgSign(uint64_t ullKeyId, uint32_t *puiSign);
uint32_t Cbdt_MCfg_GetCloudSupportInf(uint64_t ullKeyId, int32_t *piCloudFlag, const char **ppucExpireDate);

uint32_t Cbdt_MBuild_Buf(const stru_CBDT_MCFG *pstInf, uint32_t bSign, uint32_t bMember, uint32_t uiSize, char *pucBuf);
char *Cbdt_MBuild_BufMalloc(const stru_CBDT_MCFG *pstInf, uint32_t bSign);
uint32_t Cbdt_MBuild_SignBuf(const stru_CBDT_MCFG *pstInf, uint32_t uiSize, char *pucBuf);

uint32_t Cbdt_MCfg_GetAutoDelFlag(uint64_t ullKeyId, uint32_t *puiFlag);
uint32_t Cbdt_MCfg_SetAutoDelFlag(uint64_t ullKeyId, uint32_t uiFlag);
uint32_t Cbdt_MCfg_GetDelNDayFlag(uint64_t ullKeyId, uint32_t *puiFlag);
uint32_t Cbdt_MCfg_SetDelNDayFlag(uint64_t ullKeyId, uint32_t uiFlag);
uint32_t Cbdt_MCfg_GetRecordFlag(uint64_t ullKeyId, uint32_t *puiFlag);
uint32_t Cbdt_MCfg_SetRecordFlag(uint64_t ullKeyId, uint32_t uiFlag);
uint32_t Cbdt_MCfg_GetCloudFlag(uint64_t ullKeyId, uint32_t *puiFlag);
uint32_t Cbdt_MCfg_SetCloudFlag(uint64_t ullKeyId, uint32_t uiFlag);
uint32_t Cbdt_MCfg_GetDuration(uint64_t ullKeyId, uint32_t *puiDuration);
uint32_t Cbdt_MCfg_SetDuration(uint64_t ullKeyId, uint32_t uiDuration);
// A camera's intervals (the getter logs enabled ones, GetMotionInfo all).
uint32_t Cbdt_MCfg_GetSchedules(uint64_t ullKeyId, uint32_t uiCamIndex, stru_CBDT_ALARMRECORDINFO *pstMotionInfo);
uint32_t Cbdt_MCfg_GetMotionInfo(uint64_t ullKeyId, uint32_t uiCamIndex, stru_CBDT_ALARMRECORDINFO *pstMotionInfo);
uint32_t Cbdt_MCfg_SetSchedules(uint64_t ullKeyId, uint32_t uiCamIndex, uint32_t uiCount,
                                const stru_CBBS_SCHEDULE_INF *pstschedules);
// SetSchedules that also raises the sensor set flag the first time an
// interval is enabled: count 17 or more 2, a bad camera index 1 (both
// checked before anything changes); the flag is raised only once the
// table was stored.
uint32_t Cbdt_MCfg_SetMotionInfo(uint64_t ullKeyId, uint32_t uiCamIndex, uint32_t uiCount,
                                 const stru_CBBS_SCHEDULE_INF *pstschedules);
// 1 when any camera below the camera count has an enabled interval.
uint32_t Cbdt_MCfg_GetMotionSetStatus(uint64_t ullKeyId, uint32_t *puiStatus);

// ---- sensor store ----
uint32_t Cbdt_SCfg_Init();
uint32_t Cbdt_SCfg_Destory();
uint32_t Cbdt_SCfg_ListenChange(PFUN_CBCFG_LISTEN_CHANGE pfunListen);
uint32_t Cbdt_SCfg_Lock();
uint32_t Cbdt_SCfg_UnLock();
uint32_t Cbdt_SCfg_IsInit();
uint32_t Cbdt_SCfg_GetCfgType();

uint32_t Cbdt_SCfg_DlFun(uint64_t ullKeyId, uint32_t uiFlag, uint32_t uiSrc, const char *pucBuf);
uint32_t Cbdt_SCfg_UlFun(uint64_t ullKeyId, uint32_t uiType, uint32_t uiSize, char *pucBuf);
uint32_t Cbdt_SCfg_DelFun(uint64_t ullKeyId);

stru_CBDT_SCFG *Cbdt_SCfg_GetKeyIdInf(uint64_t ullKeyId);
uint32_t Cbdt_SCfg_Save(uint64_t ullKeyId, stru_CBDT_SCFG *pstInf);
uint32_t Cbdt_SCfg_Load(stru_CBDT_SCFG *pstInf);
uint32_t Cbdt_SCfg_Load_320(stru_CBDT_SCFG *pstInf);
uint32_t Cbdt_SCfg_ParseBuf(stru_CBDT_SCFG *pstInf, const char *pucBuf, uint32_t uiFromFile);
uint32_t Cbdt_SCfg_ParseJson(stru_CBDT_SCFG *pstInf, const ITRD_JSON *hRoot, uint32_t uiFromFile, uint32_t uiPeer);
uint32_t Cbdt_SCfg_Parse320Buf(stru_CBDT_SCFG *pstInf, const char *pucBuf);
uint32_t Cbdt_SCfg_Parse320CommonJson(stru_CBDT_SCFG *pstInf, const ITRD_JSON *hRoot);
uint32_t Cbdt_SCfg_Parse320CfgJson(stru_CBDT_SCFG *pstInf, const ITRD_JSON *hRoot);
uint32_t Cbdt_SCfg_RmvKeyIdInf(uint64_t ullKeyId);
uint32_t Cbdt_SCfg_FreeDirty();
uint32_t Cbdt_SCfg_GetCfgSign(uint64_t ullKeyId, uint32_t *puiSign);
uint32_t Cbdt_SCfg_GetCloudSupportInf(uint64_t ullKeyId, int32_t *piCloudFlag, const char **ppucExpireDate);

uint32_t Cbdt_SBuild_Buf(const stru_CBDT_SCFG *pstInf, uint32_t bSign, uint32_t bMember, uint32_t uiSize, char *pucBuf);
char *Cbdt_SBuild_BufMalloc(const stru_CBDT_SCFG *pstInf, uint32_t bSign);
uint32_t Cbdt_SBuild_SignBuf(const stru_CBDT_SCFG *pstInf, uint32_t uiSize, char *pucBuf);

uint32_t Cbdt_SCfg_GetSensorSetFlag(uint64_t ullKeyId, uint32_t *puiFlag);
uint32_t Cbdt_SCfg_SetSensorSetFlag(uint64_t ullKeyId, uint32_t uiFlag);
uint32_t Cbdt_SCfg_GetNoticeFlag(uint64_t ullKeyId, uint32_t *puiFlag);
uint32_t Cbdt_SCfg_SetNoticeFlag(uint64_t ullKeyId, uint32_t uiFlag);
uint32_t Cbdt_SCfg_GetSensorCount(uint64_t ullKeyId, uint32_t *puiCount);
uint32_t Cbdt_SCfg_SetSensorCount(uint64_t ullKeyId, uint32_t uiCount);
uint32_t Cbdt_SCfg_GetSensorType(uint64_t ullKeyId, uint32_t uiIndex, uint32_t *puiType);
uint32_t Cbdt_SCfg_SetSensorType(uint64_t ullKeyId, uint32_t uiIndex, uint32_t uiType);
uint32_t Cbdt_SCfg_GetSchedules(uint64_t ullKeyId, uint32_t uiIndex, stru_CBDT_SENSORINFO *pstSensorInfo);
// Names of 64 bytes or more are refused (1, nothing stored); pucName may be
// NULL.
uint32_t Cbdt_SCfg_SetSchedules(uint64_t ullKeyId, uint32_t uiIndex, uint32_t uiType, const char *pucName,
                                uint32_t uiCount, const stru_CBBS_SCHEDULE_INF *pstschedules);
uint32_t Cbdt_SCfg_SetName(uint64_t ullKeyId, uint32_t uiIndex, const char *pucName);
// pucName: a buffer of 64 bytes.
uint32_t Cbdt_SCfg_GetName(uint64_t ullKeyId, uint32_t uiIndex, char *pucName);
// A count above 8 is refused (1, nothing copied).
uint32_t Cbdt_SCfg_GetSensors(uint64_t ullKeyId, stru_CBDT_STREAMERINFO *pstStreamerInfo);
uint32_t Cbdt_SCfg_GetSensorSetStatus(uint64_t ullKeyId, uint32_t *puiStatus);
// Bit value 1: motion set; bit value 2: a sensor set.
uint32_t Cbdt_SCfg_GetSensorIsSetFlag(uint64_t ullKeyId, uint32_t *puiIsSetFlag);
uint32_t Cbdt_SCfg_SetSensorsInfo(uint64_t ullKeyId, uint32_t uiType, uint32_t uiIndex, const char *pucName,
                                  uint32_t uiCount, const stru_CBBS_SCHEDULE_INF *pstschedules);
