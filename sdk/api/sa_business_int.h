// The business modules' C functions that the object interface calls: the
// SDK base (Cbbs), the account module (Cbau), the command module (Cbcd),
// detection (Cbdt) and the recording module (Cbrd). Declared here, with
// the modules' own names and signatures, for the files of this folder only;
// the modules define them. Results follow the SDK convention (0 success,
// 1 failure, 2 bad parameter).
//
// The records that the information getters fill belong to the modules and
// are only passed through here, so they are declared, not defined.
#pragma once

#include <cstdint>

struct stru_CBBS_NTY_AUTHINF;
struct stru_CBBS_NTY_ABICAMINF;
struct stru_CBBS_NTY_ABIMICINF;
struct stru_CBBS_NTY_ABISTORAGEINF;
struct stru_CBBS_NTY_ABIWLANINF;
struct stru_CBBS_NTY_DEVICEINF;
struct stru_CBBS_NTY_SERVICE;
struct stru_CBRD_TIMERECORDINFO;
struct stru_CBDT_ALARMRECORDINFO;
struct stru_MECF_CHARGE_INF;
struct stru_CBBS_PRESTART_CFG;

// ---- SDK base ----
uint32_t Cbbs_SysInit(uint32_t uiServiceType, const char *pucWorkPath, const char *pucCachePath,
                      const char *pucCompanyId, const char *pucCompanyKey, const char *pucAppId,
                      const char *pucSymbol);
uint32_t Cbbs_SysDestroy();
// Settings taken before the start: 0 taken; 1 while the SDK runs; 2 a NULL
// record or a key of a bad length (nothing taken).
uint32_t Cbbs_SetPreStartCfg(const stru_CBBS_PRESTART_CFG *pstCfg);
const char *Cbbs_GetVersion();
void *Cbbs_SetDebugMode(uint32_t uiFlag);
const char *Cbbs_GetSymbol();
// The value-added-service entry of the package id: 0 found; 8 none; 2 NULL.
uint32_t Cbbs_GetChargeById(uint64_t ullKeyId, uint32_t uiPackageId, stru_MECF_CHARGE_INF *pstInfo);

uint32_t Cbbs_GetAuthInf(uint64_t ullKeyId, stru_CBBS_NTY_AUTHINF *pstInf);
uint32_t Cbbs_GetAbiCamInf(uint64_t ullKeyId, stru_CBBS_NTY_ABICAMINF *pstInf);
uint32_t Cbbs_GetAbiMicInf(uint64_t ullKeyId, stru_CBBS_NTY_ABIMICINF *pstInf);
uint32_t Cbbs_GetAbiStorageInf(uint64_t ullKeyId, stru_CBBS_NTY_ABISTORAGEINF *pstInf);
uint32_t Cbbs_GetAbiWlanInf(uint64_t ullKeyId, stru_CBBS_NTY_ABIWLANINF *pstInf);
uint32_t Cbbs_GetDeviceInf(uint64_t ullKeyId, stru_CBBS_NTY_DEVICEINF *pstInf);
uint32_t Cbbs_GetService(uint64_t ullKeyId, stru_CBBS_NTY_SERVICE *pstInf);

uint32_t Cbbs_Device_SetAppVersion(const char *pucVersion);
uint32_t Cbbs_Device_SetName(const char *pucName);
uint32_t Cbbs_Device_GetName(const char **ppucName);
uint32_t Cbbs_Device_GetCid(uint64_t *pllidKeyId);
uint32_t Cbbs_Device_SetOsVersion(const char *pucOsVersion);
uint32_t Cbbs_Device_SetLanguage(uint32_t uiLanguage);
uint32_t Cbbs_Device_SetUser(const char *pucUser, const char *pucPwd);
uint32_t Cbbs_Device_GetUser(const char **ppucUser, const char **ppucPwd);
uint32_t Cbbs_Device_SetCameraCount(uint32_t uiCount);
uint32_t Cbbs_Device_SetStreamCount(uint32_t uiCamIndex, uint32_t uiCount);
uint32_t Cbbs_Device_SetMicCount(uint32_t uiCount);
uint32_t Cbbs_Device_SetCamName(uint32_t uiCamIndex, const char *pucName);
uint32_t Cbbs_Device_GetCamName(uint32_t uiCamIndex, const char **ppucName);
uint32_t Cbbs_Device_SetPtzMove(uint32_t uiCamIndex, uint32_t uiFlags);
uint32_t Cbbs_Device_SetRotateMode(uint32_t uiCamIndex, uint32_t uiFlag);
uint32_t Cbbs_Device_SetDefinition(uint32_t uiCamIndex, uint32_t uiDefinition);
uint32_t Cbbs_Device_SetTorchMode(uint32_t uiCamIndex, uint32_t uiFlag);
uint32_t Cbbs_Device_SetStorageMode(uint32_t uiMode);

// ---- account module ----
uint32_t Cbau_Init(uint8_t ucUsrSystemFlag);
uint32_t Cbau_Destroy();
uint32_t Cbau_Start();
uint32_t Cbau_Stop();
uint32_t Cbau_SetLocalIp(const char *pucLocalIp);
uint32_t Cbau_SetMaxSessionNum(int32_t iMaxNum);
uint32_t Cbau_GetCurSessionNum(int32_t *piCurNum);

// ---- command module ----
// Custom data of a viewer's extra channel, called on the transport's thread
// with a buffer valid only during the call.
using PFUN_CBCD_ONRECVCUSTOMDATA = uint32_t (*)(uint64_t llidPeerCid, const uint8_t *pucData, uint32_t uiLength);
uint32_t Cbcd_Init();
uint32_t Cbcd_Destroy();
uint32_t Cbcd_Start();
uint32_t Cbcd_Stop();
void Cbcd_SetFunOnRecvCustomData(PFUN_CBCD_ONRECVCUSTOMDATA pfunOnRecvCustomData);
uint32_t Cbcd_SendCustomData(uint64_t llidPeerCid, const uint8_t *pucData, uint32_t uiLen);
uint32_t Cbcd_SubmitLocalTime(uint64_t llidPeerCid, uint64_t xxlMsgID, int32_t iSyncFlag, int32_t iTimeZone,
                              const char *pucTime);
uint32_t Cbcd_SubmitResult(uint64_t llidPeerCid, uint64_t xxlMsgID, uint32_t uiReqType, int32_t iResultCode);

// ---- detection ----
uint32_t Cbdt_Init();
uint32_t Cbdt_Destroy();
uint32_t Cbdt_Start();
uint32_t Cbdt_Stop();
uint32_t Cbdt_MCfg_GetSchedules(uint64_t llidKeyId, uint32_t uiCamIndex, stru_CBDT_ALARMRECORDINFO *pstInfo);

// ---- recording ----
uint32_t Cbrd_Init();
uint32_t Cbrd_Destroy();
uint32_t Cbrd_Start();
uint32_t Cbrd_Stop();
uint32_t Cbrd_Cfg_GetSchedules(uint64_t llidKeyId, uint32_t uiCamIndex, stru_CBRD_TIMERECORDINFO *pstInfo);
