// The SDK base (Cbbs): the SDK's start and stop as a whole, the run control
// of the business modules, the configuration notices to the object
// interface and the own device's description.
//
// Start: Cbbs_SetPreStartCfg (optional) -> Cbbs_SysInit (OS layer, then the
// engine modules in one fixed order) -> Cbbs_Start at login (the peer command
// module and every business module the store's support list marks
// supported, each by a direct-run start message from module 0) ->
// Cbbs_Stop at logout -> Cbbs_SysDestroy (engine teardown, then the OS
// layer). Cbbs_Start and Cbbs_Stop never touch the transport; the account
// module starts and stops it around them.
//
// Threads: SysInit, Start, Stop and SysDestroy run on their caller's thread
// (one thread: the application's main thread). The support listener runs on
// the store's threads; the base keeps its support list and its two flags
// under one recursive mutex, held across the direct-run it triggers, so a
// module never gets two starts or two stops in a row. The change and error
// listeners run on the thread that changed the store; they keep no state.
// Getters and device accessors run on their caller's thread.
//
// Information records: each holds the pointers of its layout and, after
// them, its own text space; the pointers that a getter fills point into the
// record itself (copied under the store's lock), so a record stays valid
// whatever the store does later. A record is therefore not copied by value.
#pragma once

#include <cstdint>

#include "mecf.h"
#include "tras.h"

// Module text of the base's log lines.
inline constexpr const char *CBBS_LOGSTR = "PID_BASE";

// Module ids the base talks to.
constexpr uint32_t CBBS_PID_BASE = 0;          // the base sends as module 0 (registers none)
constexpr uint32_t CBBS_PID_SA = 3;            // the object interface, "PID_SA"
constexpr uint32_t CBBS_PID_CBRD = 4;          // recording service, "PID_CBRD"
constexpr uint32_t CBBS_PID_CBCD = 6;          // peer command module (device side)
constexpr uint32_t CBBS_PID_CBDT = 7;          // detection
constexpr uint32_t CBBS_PID_CBSV = 20;         // short video
constexpr uint32_t CBBS_PID_VIEWER_CMD = 26;   // viewer side's command module (none registers it)

// Direct-run control messages (source module 0, both sub-ids 0, no values).
constexpr uint32_t CBBS_MSG_MODULE_START = 1000;
constexpr uint32_t CBBS_MSG_MODULE_STOP = 1001;

// The base's messages to the object interface (module 0 -> 3).
enum EN_CBBS_SAMSG : uint32_t {
    EN_CBBS_SAMSG_CFGCHANGE = 1,  // configuration change
    EN_CBBS_SAMSG_CFGERR = 2,     // configuration error
    EN_CBBS_SAMSG_UNBINDRSP = 3,  // result of the clean bind
};

// Keys of those messages.
enum EN_CBBS_SAMSG_KEY : uint32_t {
    EN_CBBS_SAMSG_KEY_KEYID = 0,    // u64 key id; only when it is not -1 (messages 1, 2)
    EN_CBBS_SAMSG_KEY_NTYTYPE = 1,  // u32 EN_CBBS_NTY_TYPE (messages 1, 2)
    EN_CBBS_SAMSG_KEY_PID = 2,      // u32 business module id; notice type 6 only (messages 1, 2)
    EN_CBBS_SAMSG_KEY_CODE = 3,     // u32 SDK error code (message 2), unbind result (message 3)
    EN_CBBS_SAMSG_KEY_VALUE = 4,    // u32 change value; notice type 8 only (message 1)
};

// Notice types of messages 1 and 2.
enum EN_CBBS_NTY_TYPE : uint32_t {
    EN_CBBS_NTY_TYPE_AUTH = 0,
    EN_CBBS_NTY_TYPE_ABILITY = 1,
    EN_CBBS_NTY_TYPE_DEVINFO = 2,
    EN_CBBS_NTY_TYPE_SERVICE = 3,
    EN_CBBS_NTY_TYPE_SYMBOL = 4,
    EN_CBBS_NTY_TYPE_CFGBREADY = 5,
    EN_CBBS_NTY_TYPE_BUSINESS = 6,
    EN_CBBS_NTY_TYPE_SUPPORT = 7,
    EN_CBBS_NTY_TYPE_CHARGE = 8,
};

// Fixed texts.
inline constexpr const char *CBBS_SDK_VERSION = "3.3.1";
inline constexpr const char *CBBS_SDK_PRODUCT = "QUELMO SDK";
inline constexpr const char *CBBS_BUILD_TIME = "Nov 30 2016 13:58:08";

constexpr uint32_t CBBS_CAM_MAX = 8;

// ---- information records ----
struct stru_CBBS_NTY_AUTHINF {
    uint64_t llidCid;
    uint32_t uiOsType;
    const char *pucSdkVersion;
    const char *pucAppId;
    const char *pucUserName;
    const char *pucPassword;
    // Text space of the pointers above (filled by Cbbs_GetAuthInf).
    char acSdkVersion[MECF_TEXT_LEN];
    char acAppId[MECF_TEXT_LEN];
    char acUserName[MECF_TEXT_LEN];
    char acPassword[MECF_TEXT_LEN];
};

struct stru_CBBS_NTY_CAMINF {
    uint32_t uiStreamCount;
    uint32_t uiStreamType;
    uint32_t uiYUV420Mode;
    uint32_t uiPtzMove;
    uint32_t uiTorch;
    uint32_t uiRotate;
    uint32_t uiDefinition;
    const char *pucCamName;
    char acCamName[MECF_TEXT_LEN];
};

struct stru_CBBS_NTY_ABICAMINF {
    uint32_t uiCamCount;
    stru_CBBS_NTY_CAMINF stInf[CBBS_CAM_MAX];
};

struct stru_CBBS_NTY_ABIMICINF {
    uint32_t uiMicCount;
};

struct stru_CBBS_NTY_ABISTORAGEINF {
    uint32_t uiStorageMode;
};

struct stru_CBBS_NTY_ABIWLANINF {
    uint32_t uiWlanMode;
};

struct stru_CBBS_NTY_DEVICEINF {
    uint32_t uiLanguage;
    const char *pucAppVersion;
    const char *pucOsVersion;
    const char *pucDeviceName;
    const char *pucDeviceID;
    char acAppVersion[MECF_TEXT_LEN];
    char acOsVersion[MECF_TEXT_LEN];
    char acDeviceName[MECF_TEXT_LEN];
    char acDeviceID[MECF_TEXT_LEN];
};

struct stru_CBBS_NTY_SERVICE_CLOUD {
    uint32_t uiSupport;
    uint32_t uiFlag;
};

struct stru_CBBS_NTY_SERVICE_PUSH {
    uint32_t uiSupport;
    uint32_t uiFlag;
    const char *pucToken;
    char acToken[MECF_ADDR_LEN];
};

struct stru_CBBS_NTY_SERVICE_EMAIL {
    uint32_t uiSupport;
    uint32_t uiFlag;
    const char *pucEmail;
    char acEmail[MECF_ADDR_LEN];
};

struct stru_CBBS_NTY_SERVICE_MESSAGE {
    uint32_t uiSupport;
    uint32_t uiFlag;
    const char *pucMobile;
    char acMobile[MECF_TEXT_LEN];
};

struct stru_CBBS_NTY_SERVICE {
    stru_CBBS_NTY_SERVICE_CLOUD stCloud;
    stru_CBBS_NTY_SERVICE_PUSH stPush;
    stru_CBBS_NTY_SERVICE_EMAIL stEmail;
    stru_CBBS_NTY_SERVICE_MESSAGE stMessage;
};

// ---- settings taken before the start ----
// Each field NULL (or an empty text, or a key length of 0) leaves that
// setting as it is; none is ever logged.
struct stru_CBBS_PRESTART_CFG {
    const unsigned char *pucCfgFileKey;   // configuration-file key, at most COS_CFGFILE_KEY_MAX bytes
    uint32_t uiCfgFileKeyLen;
    const stru_TRAS_DEPLOY_CFG *pstDeploy;  // lookup, auth and LAN settings of the transport
    const char *pucHttpBodyKey;           // HTTP body key, 1 to TRAS_HTTP_BODY_KEY_MAX bytes
    const char *pucCaFile;                // extra CA file (PEM) for TLS connections
    const char *pucCloudSecretWord;       // default word of the cloud storage secret
};
// 0 taken; 1 while the SDK is initialised; 2 NULL or a key of a bad length
// (nothing taken).
uint32_t Cbbs_SetPreStartCfg(const stru_CBBS_PRESTART_CFG *pstCfg);

// ---- start and stop ----
// 0 started (also: already started, nothing changed); 1 failure, with the
// steps done undone.
uint32_t Cbbs_SysInit(uint32_t uiServiceType, const char *pucWorkPath, const char *pucCachePath,
                      const char *pucCompanyId, const char *pucCompanyKey, const char *pucAppId,
                      const char *pucSymbol);
uint32_t Cbbs_EngineSet(const char *pucCompanyId, const char *pucCompanyKey, const char *pucAppId,
                        const char *pucSymbol);
uint32_t Cbbs_SetAuthInf(const char *pucCompanyId, const char *pucCompanyKey, const char *pucAppId,
                         const char *pucSymbol);
// 0; 1 not initialised.
uint32_t Cbbs_SysDestroy();
// 0 (also already started); 1 not initialised.
uint32_t Cbbs_Start();
uint32_t Cbbs_Stop();
// 0; 1 no memory for the message.
uint32_t Cbbs_NtyModuleRun(uint32_t uiPid, uint32_t bStart);
// The support listener (module id, support flag): 0; 1 not initialised;
// 2 no memory. Cbbs_SupportListen is its form registered with the store.
uint32_t Cbbs_SupportOnChangeFun(uint32_t uiPid, uint64_t ullSupport);
void Cbbs_SupportListen(uint32_t uiPid, uint64_t ullSupport);
uint32_t Cbbs_RegSupportChangeFun();

// ---- identity entries ----
const char *Cbbs_GetVersion();
const char *Cbbs_GetBuildTime();
void *Cbbs_SetDebugMode(uint32_t uiFlag);
uint32_t Cbbs_SysSetDeviceAbility(uint32_t uiLevel);
// 0; 1 failure or a code above 4 (out 0); 2 NULL out.
uint32_t Cbbs_GetSdkVersion(uint64_t ullKeyId, uint32_t *penVersion);

// ---- clean bind ----
uint32_t Cbbs_CleanBBind();
uint32_t Cbbs_OnUnBindRsp(uint32_t uiReqId, const char *pucBody, uint32_t uiLen, void *pvUserData);
uint32_t Cbbs_ProcUnBindRsp(uint32_t uiReqId, uint32_t uiResult);

// ---- store forwarders ----
uint32_t Cbbs_BusBHaveCloud(uint64_t ullKeyId);
uint32_t Cbbs_BusBHaveCloudView(uint64_t ullKeyId);
uint32_t Cbbs_BusBHavePush(uint64_t ullKeyId);
uint32_t Cbbs_BusBHaveEmail(uint64_t ullKeyId);
uint32_t Cbbs_BusBHaveMessage(uint64_t ullKeyId);
uint32_t Cbbs_GetDeviceBBind(uint64_t ullKeyId, uint64_t *pbBind, uint64_t *pbSelf, const char **ppucBindMid);
uint32_t Cbbs_SetBCharge(uint64_t ullKeyId, uint32_t uiPackageId, int32_t iFlag, const char *pucExpireDate,
                         const char *pucMid, const char *pucPayPlatform);
uint32_t Cbbs_GetChargeById(uint64_t ullKeyId, uint32_t uiPackageId, stru_MECF_CHARGE_INF *pstInfo);
stru_COS_LIST *Cbbs_GetBCharge(uint64_t ullKeyId);
uint32_t Cbbs_FreeBChargeList(stru_COS_LIST *pstList);
uint32_t Cbbs_RefreshSupport(uint64_t ullKeyId);
uint32_t Cbbs_RefreshCfg(uint64_t ullKeyId);
uint32_t Cbbs_SetAttentionInfo(uint32_t uiMaxCount, uint32_t uiOffLineInterval);

// ---- configuration notices ----
uint32_t Cbbs_NtfInit();
uint32_t Cbbs_NtfDestroy();
// The change and error listeners: the send's result; 1 a change type
// outside the table (change listener only) or a business notice without
// module id; 2 no message. The Listen forms are the ones registered with
// the store (PFUN_MECF_CFG_CHANGE, PFUN_MECF_CFG_ERR).
uint32_t Cbbs_NtySendMsg(uint64_t ullKeyId, uint32_t uiType, uint32_t uiValue);
uint32_t Cbbs_NtyCfgErr(uint64_t ullKeyId, uint32_t uiType, uint32_t uiValue, uint32_t uiErrNo);
void Cbbs_NtySendMsgListen(uint64_t ullKeyId, uint32_t uiType, uint32_t uiValue);
void Cbbs_NtyCfgErrListen(uint64_t ullKeyId, uint32_t uiType, uint32_t uiValue, uint32_t uiErrNo);
uint32_t Cbbs_EngineTypeToNtyType(uint64_t ullKeyId, uint32_t uiType, uint32_t *puiNtyType);
uint32_t Cbbs_Cfg2SystemCode(uint32_t uiErrNo);

// ---- getters (key id -1: own device) ----
// 0; 1 a store getter failed or a count is out of range; 2 NULL record or
// a NULL text from the store.
uint32_t Cbbs_GetAuthInf(uint64_t ullKeyId, stru_CBBS_NTY_AUTHINF *pstInf);
uint32_t Cbbs_GetAbiCamInf(uint64_t ullKeyId, stru_CBBS_NTY_ABICAMINF *pstInf);
uint32_t Cbbs_GetAbiMicInf(uint64_t ullKeyId, stru_CBBS_NTY_ABIMICINF *pstInf);
uint32_t Cbbs_GetAbiStorageInf(uint64_t ullKeyId, stru_CBBS_NTY_ABISTORAGEINF *pstInf);
uint32_t Cbbs_GetAbiWlanInf(uint64_t ullKeyId, stru_CBBS_NTY_ABIWLANINF *pstInf);
uint32_t Cbbs_GetDeviceInf(uint64_t ullKeyId, stru_CBBS_NTY_DEVICEINF *pstInf);
// Each service is filled on its own (an unsupported one: support 0, flag
// 0, empty text); 1 only when a read failed otherwise.
uint32_t Cbbs_GetService(uint64_t ullKeyId, stru_CBBS_NTY_SERVICE *pstInf);
uint32_t Cbbs_GetServiceCloud(uint64_t ullKeyId, stru_CBBS_NTY_SERVICE_CLOUD *pstInf);
uint32_t Cbbs_GetServicePush(uint64_t ullKeyId, stru_CBBS_NTY_SERVICE_PUSH *pstInf);
uint32_t Cbbs_GetServiceEmail(uint64_t ullKeyId, stru_CBBS_NTY_SERVICE_EMAIL *pstInf);
uint32_t Cbbs_GetServiceMessage(uint64_t ullKeyId, stru_CBBS_NTY_SERVICE_MESSAGE *pstInf);
const char *Cbbs_GetSymbol();

// ---- device accessors (own device) ----
uint32_t Cbbs_Device_SetOsType(uint32_t uiOsType);
uint32_t Cbbs_Device_SetAppVersion(const char *pucVersion);
uint32_t Cbbs_Device_SetName(const char *pucName);
uint32_t Cbbs_Device_SetUser(const char *pucUser, const char *pucPwd);
uint32_t Cbbs_Device_GetUser(const char **ppucUser, const char **ppucPwd);
uint32_t Cbbs_Device_SetCamName(uint32_t uiCamIndex, const char *pucName);
uint32_t Cbbs_Device_GetCamName(uint32_t uiCamIndex, const char **ppucName);
uint32_t Cbbs_Device_SetOsVersion(const char *pucOsVersion);
uint32_t Cbbs_Device_SetLanguage(uint32_t uiLanguage);
uint32_t Cbbs_Device_SetToken(const char *pucToken);
uint32_t Cbbs_Device_SetCameraCount(uint32_t uiCount);
uint32_t Cbbs_Device_SetStreamCount(uint32_t uiCamIndex, uint32_t uiCount);
uint32_t Cbbs_Device_SetMicCount(uint32_t uiCount);
uint32_t Cbbs_Device_SetDefinition(uint32_t uiCamIndex, uint32_t uiDefinition);
uint32_t Cbbs_Device_GetDefinition(uint32_t uiCamIndex, uint32_t *puiDefinition);
uint32_t Cbbs_Device_SetPtzMove(uint32_t uiCamIndex, uint32_t uiFlags);
uint32_t Cbbs_Device_SetTorchMode(uint32_t uiCamIndex, uint32_t uiFlag);
uint32_t Cbbs_Device_SetStreamType(uint32_t uiCamIndex, uint32_t uiType);
uint32_t Cbbs_Device_SetRotateMode(uint32_t uiCamIndex, uint32_t uiFlag);
uint32_t Cbbs_Device_SetStorageMode(uint32_t uiMode);
uint32_t Cbbs_Device_SetWlanMode(uint32_t uiMode);
uint32_t Cbbs_Device_GetWlanMode(uint32_t *puiMode);
uint32_t Cbbs_Device_GetCid(uint64_t *pllidKeyId);
uint32_t Cbbs_Device_GetName(const char **ppucName);
const char *Cbbs_Device_GetUserAddr();
const char *Cbbs_Device_GetInfoAddr();
uint32_t Cbbs_Device_GetAppVersion(const char **ppucVersion);
uint32_t Cbbs_Device_SetPushFlag(uint32_t uiFlag);
uint32_t Cbbs_Device_GetPushFlag(uint32_t *puiFlag);
uint32_t Cbbs_Device_SetEmailFlag(uint32_t uiFlag);
uint32_t Cbbs_Device_GetEmailFlag(uint32_t *puiFlag);
uint32_t Cbbs_Device_GetRegion(uint32_t *puiAuthRegion, uint32_t *puiRequestRegion);
