// Short-video settings, the block "B_SHORTRECORD" (config type 20, files
// "bus_shortvideo.db" and ".bak", log text "CBSV_CFG"): whether short videos
// go to cloud storage, the capture's record mode and its duration. Made by
// the short-video service's init, freed by its teardown; read on each pass
// by the short-video capture and detection's status pass (no listener).
//
// Every entry may be called from any thread; getters copy under the store's
// lock. Results as the timing-record settings (cbrd_cfg.h).
#pragma once

#include <cstdint>

#include "cbcfg.h"
#include "cos_list.h"
#include "itrd_json.h"

inline constexpr const char *CBSV_CFG_LOGSTR = "CBSV_CFG";
constexpr uint32_t CBSV_CFG_TYPE = 20;  // config type of "B_SHORTRECORD"

struct stru_CBSV_CFG {
    stru_CBCFG_HEAD stHead;
    uint32_t uiCloudFlag;   // "cloud_flag", default 0
    uint32_t uiRecordMode;  // "record_mode", default 0
    uint32_t uiDuration;    // "duration", default 0
    stru_COS_LIST_NODE stNode;  // key-id or dirty list (peers' configurations)
};

// ---- the store ----
uint32_t Cbsv_Cfg_Init();
uint32_t Cbsv_Cfg_Destory();
uint32_t Cbsv_Cfg_Lock();
uint32_t Cbsv_Cfg_UnLock();
uint32_t Cbsv_Cfg_IsInit();
uint32_t Cbsv_Cfg_GetCfgType();

uint32_t Cbsv_Cfg_DlFun(uint64_t ullKeyId, uint32_t uiFlag, uint32_t uiSrc, const char *pucBuf);
uint32_t Cbsv_Cfg_UlFun(uint64_t ullKeyId, uint32_t uiType, uint32_t uiSize, char *pucBuf);
uint32_t Cbsv_Cfg_DelFun(uint64_t ullKeyId);

// The caller holds the store's lock (Cbsv_Cfg_Lock) while it uses the record.
stru_CBSV_CFG *Cbsv_Cfg_GetKeyIdInf(uint64_t ullKeyId);
uint32_t Cbsv_Cfg_Save(uint64_t ullKeyId, stru_CBSV_CFG *pstInf);
uint32_t Cbsv_Cfg_Load(stru_CBSV_CFG *pstInf);
uint32_t Cbsv_Cfg_Load_320(stru_CBSV_CFG *pstInf);
uint32_t Cbsv_Cfg_ParseBuf(stru_CBSV_CFG *pstInf, const char *pucBuf, uint32_t uiFromFile);
uint32_t Cbsv_Cfg_ParseJson(stru_CBSV_CFG *pstInf, const ITRD_JSON *hRoot, uint32_t uiFromFile, uint32_t uiPeer);
uint32_t Cbsv_Cfg_Parse320Buf(stru_CBSV_CFG *pstInf, const char *pucBuf);
uint32_t Cbsv_Cfg_Parse320CfgJson(stru_CBSV_CFG *pstInf, const ITRD_JSON *hRoot);
uint32_t Cbsv_Cfg_RmvKeyIdInf(uint64_t ullKeyId);
uint32_t Cbsv_Cfg_FreeDirty();
uint32_t Cbsv_Cfg_GetCfgSign(uint64_t ullKeyId, uint32_t *puiSign);
uint32_t Cbsv_Cfg_GetCloudSupportInf(uint64_t ullKeyId, int32_t *piCloudFlag, const char **ppucExpireDate);

uint32_t Cbsv_Build_Buf(const stru_CBSV_CFG *pstInf, uint32_t bSign, uint32_t bMember, uint32_t uiSize, char *pucBuf);
char *Cbsv_Build_BufMalloc(const stru_CBSV_CFG *pstInf, uint32_t bSign);
uint32_t Cbsv_Build_SignBuf(const stru_CBSV_CFG *pstInf, uint32_t uiSize, char *pucBuf);

// ---- values (the getters log nothing on success) ----
uint32_t Cbsv_Cfg_GetCloudFlag(uint64_t ullKeyId, uint32_t *puiFlag);
uint32_t Cbsv_Cfg_SetCloudFlag(uint64_t ullKeyId, uint32_t uiFlag);
uint32_t Cbsv_Cfg_GetRecordMode(uint64_t ullKeyId, uint32_t *puiFlag);
uint32_t Cbsv_Cfg_SetRecordMode(uint64_t ullKeyId, uint32_t uiFlag);
uint32_t Cbsv_Cfg_GetDuration(uint64_t ullKeyId, uint32_t *puiDuration);
uint32_t Cbsv_Cfg_SetDuration(uint64_t ullKeyId, uint32_t uiDuration);
// Record mode and duration together.
uint32_t Cbsv_Cfg_GetShortVideoInfo(uint64_t ullKeyId, uint32_t *puiRecordMode, uint32_t *puiDuration);
// Both values under one lock hold, one save and one report: the result is
// the report's (10 when the block is not supported; both values are stored
// and saved all the same), never a half change.
uint32_t Cbsv_Cfg_SetShortVideoInfo(uint64_t ullKeyId, uint32_t uiRecordMode, uint32_t uiDuration);
