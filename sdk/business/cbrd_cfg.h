// Timing-record settings, the block "B_TIMERECORD" (config type 4, files
// "bus_timing.db" and ".bak", log text "CBRD_CFG"): automatic deletion, days
// to keep, the record duration and per camera up to 16 weekly intervals of
// continuous recording. Made by the recording service's init, freed by its
// teardown; read by the recording service and the object interface, changed
// mostly by peers and the info server through the hooks.
//
// Every entry may be called from any thread; getters copy under the store's
// lock. Results: 0 done; 1 failure (not initialised, no configuration, bad
// camera index); 2 NULL argument; setters answer Mecf_NtyUpdate's result
// (10: the block is not supported; the value is stored and saved anyway).
#pragma once

#include <cstddef>
#include <cstdint>

#include "cbcfg.h"
#include "cos_list.h"
#include "itrd_json.h"

inline constexpr const char *CBRD_CFG_LOGSTR = "CBRD_CFG";
constexpr uint32_t CBRD_CFG_TYPE = 4;  // config type of "B_TIMERECORD"

// Defaults of a fresh configuration.
constexpr uint32_t CBRD_CFG_AUTODEL_DEFAULT = 1;
constexpr uint32_t CBRD_CFG_DELDAYS_DEFAULT = 0;
constexpr uint32_t CBRD_CFG_DURATION_DEFAULT = 600;

struct stru_CBRD_CFG {
    stru_CBCFG_HEAD stHead;
    uint32_t uiAutoDel;   // "auto_del"
    uint32_t uiDelDays;   // "del_days"
    uint32_t uiMaxTime;   // "max_time"
    stru_CBBS_SCHEDULE_TABLE astCamInf[CBBS_CFG_CAM_MAX];  // "infos"
    stru_COS_LIST_NODE stNode;  // key-id or dirty list (peers' configurations)
};

// A camera's table handed to callers.
struct stru_CBRD_TIMERECORDINFO {
    int32_t iCamIndex;
    uint32_t uiCount;
    stru_CBBS_SCHEDULE_INF astSchedules[CBBS_SCHEDULE_MAX];
};

// ---- the store ----
// 0 initialised (also when it already was); 1 the configuration store is not
// ready or the manager is damaged; 2 no memory.
uint32_t Cbrd_Cfg_Init();
// 0; 1 not initialised.
uint32_t Cbrd_Cfg_Destory();
// One slot: a new listener replaces the old one. 0 (also when not initialised).
uint32_t Cbrd_Cfg_ListenChange(PFUN_CBCFG_LISTEN_CHANGE pfunListen);
uint32_t Cbrd_Cfg_Lock();
uint32_t Cbrd_Cfg_UnLock();
uint32_t Cbrd_Cfg_IsInit();
uint32_t Cbrd_Cfg_GetCfgType();

// Hooks of the configuration store (PFUN_MECF_CFG_DL, _UL, _DEL).
uint32_t Cbrd_Cfg_DlFun(uint64_t ullKeyId, uint32_t uiFlag, uint32_t uiSrc, const char *pucBuf);
uint32_t Cbrd_Cfg_UlFun(uint64_t ullKeyId, uint32_t uiType, uint32_t uiSize, char *pucBuf);
uint32_t Cbrd_Cfg_DelFun(uint64_t ullKeyId);

// The key id's record; the caller holds the store's lock (Cbrd_Cfg_Lock)
// for as long as it uses it.
stru_CBRD_CFG *Cbrd_Cfg_GetKeyIdInf(uint64_t ullKeyId);
uint32_t Cbrd_Cfg_Save(uint64_t ullKeyId, stru_CBRD_CFG *pstInf);
uint32_t Cbrd_Cfg_Load(stru_CBRD_CFG *pstInf);
uint32_t Cbrd_Cfg_Load_320(stru_CBRD_CFG *pstInf);
uint32_t Cbrd_Cfg_ParseBuf(stru_CBRD_CFG *pstInf, const char *pucBuf, uint32_t uiFromFile);
uint32_t Cbrd_Cfg_ParseJson(stru_CBRD_CFG *pstInf, const ITRD_JSON *hRoot, uint32_t uiFromFile, uint32_t uiPeer);
uint32_t Cbrd_Cfg_Parse320Buf(stru_CBRD_CFG *pstInf, const char *pucBuf);
uint32_t Cbrd_Cfg_Parse320CommonJson(stru_CBRD_CFG *pstInf, const ITRD_JSON *hRoot);
uint32_t Cbrd_Cfg_Parse320CfgJson(stru_CBRD_CFG *pstInf, const ITRD_JSON *hRoot);
uint32_t Cbrd_Cfg_RmvKeyIdInf(uint64_t ullKeyId);
uint32_t Cbrd_Cfg_FreeDirty();
uint32_t Cbrd_Cfg_GetCfgSign(uint64_t ullKeyId, uint32_t *puiSign);
uint32_t Cbrd_Cfg_GetCloudSupportInf(uint64_t ullKeyId, int32_t *piCloudFlag, const char **ppucExpireDate);

// Builders: the compact text's full length (copied only when it is shorter
// than the size); the long form (freed with iTrd_Json_Free) or NULL; the sign.
uint32_t Cbrd_Build_Buf(const stru_CBRD_CFG *pstInf, uint32_t bSign, uint32_t bMember, uint32_t uiSize, char *pucBuf);
char *Cbrd_Build_BufMalloc(const stru_CBRD_CFG *pstInf, uint32_t bSign);
uint32_t Cbrd_Build_SignBuf(const stru_CBRD_CFG *pstInf, uint32_t uiSize, char *pucBuf);

// ---- values ----
uint32_t Cbrd_Cfg_GetAutoDelFlag(uint64_t ullKeyId, uint32_t *puiFlag);
uint32_t Cbrd_Cfg_SetAutoDelFlag(uint64_t ullKeyId, uint32_t uiFlag);
uint32_t Cbrd_Cfg_GetDelNDayFlag(uint64_t ullKeyId, uint32_t *puiFlag);
uint32_t Cbrd_Cfg_SetDelNDayFlag(uint64_t ullKeyId, uint32_t uiFlag);
uint32_t Cbrd_Cfg_GetDuration(uint64_t ullKeyId, uint32_t *puiDuration);
uint32_t Cbrd_Cfg_SetDuration(uint64_t ullKeyId, uint32_t uiDuration);
// A camera's intervals: index below 8 and the key id's camera count; at
// most 16 intervals. An unchanged table writes nothing and answers 0.
uint32_t Cbrd_Cfg_GetSchedules(uint64_t ullKeyId, uint32_t uiCamIndex, stru_CBRD_TIMERECORDINFO *pstTimeRecordInfo);
uint32_t Cbrd_Cfg_SetSchedules(uint64_t ullKeyId, uint32_t uiCamIndex, uint32_t uiCount,
                               const stru_CBBS_SCHEDULE_INF *pstschedules);
