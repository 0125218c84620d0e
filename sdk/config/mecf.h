// Configuration store (Mecf): the typed configuration of the own device
// (key id -1) and of every peer (key id = its CID), kept in memory as one
// record per key id, with the manager that owns the records, the lists of
// jobs and the store's thread "PID_MECF".
//
// Contract. g_stMecfMgr is the one manager of the process. Its key-id,
// dirty and attention lists, the records' support and charge lists and the
// manager's counters change only under the store's recursive mutex
// (Mecf_Lock / Mecf_UnLock). The started flag is atomic; fields that the
// store's thread reads without the mutex (the own dev_regist, a record's
// online status and refresh times) are read and written through
// std::atomic_ref. Peer records are handed out as plain pointers, usable
// while the mutex is held. A removed record waits on the dirty list and is
// freed only under the file lock (by its age, or early for made-up peers'
// records beyond a bound), so code that uses a record with the mutex
// released holds the file lock for that use (MecfRecordHold, or the load's
// and the writers' own hold); other code finds a record again by key id.
// Listeners and business hooks are never called with the mutex held.
#pragma once

#include <atomic>
#include <cstdint>

#include "cos_list.h"
#include "cos_msg.h"
#include "cos_thread.h"
#include "cos_types.h"
#include "itrd_json.h"

// Module text of the store's log lines.
inline constexpr const char *MECF_LOGSTR = "PID_MECF";

// Key id of the own device's record (all bits set); 0 is never valid.
constexpr uint64_t MECF_KEYID_OWNER = UINT64_MAX;
constexpr uint32_t MECF_MAGIC = 0x12345678;

// Field widths that every block file and peer command relies on.
constexpr uint32_t MECF_TEXT_LEN = 64;
constexpr uint32_t MECF_ADDR_LEN = 256;
constexpr uint32_t MECF_DIGEST_DIR_LEN = 40;
constexpr uint32_t MECF_CAM_MAX = 8;
// At most this many peer records; a further add is refused.
constexpr uint32_t MECF_KEYID_MAX = 256;
// Records of peers known only from their own word (a direct connection's
// slot test): kept apart from MECF_KEYID_MAX, in memory only, oldest
// dropped first.
constexpr uint32_t MECF_KEYID_UNVOUCHED_MAX = 32;
// Highest attention maximum count Mecf_SetAttentionInfo accepts.
constexpr uint32_t MECF_ATTENTION_MAX = 256;
// A removed record is freed once its dirty age passes this many dirty passes.
constexpr uint32_t MECF_DIRTY_AGE_MAX = 100;
// Removed records nobody vouched for wait on the dirty list at most this many
// at a time, the oldest freed first: a flood of made-up peers cannot hold
// memory for the dirty age.
constexpr uint32_t MECF_DIRTY_UNVOUCHED_MAX = 4 * MECF_KEYID_UNVOUCHED_MAX;
// Starting value of every sign of the own record.
constexpr uint32_t MECF_OWNER_SIGN_START = 100;

enum EN_MECF_SERVICE_TYPE : uint32_t {
    EN_MECF_SERVICE_TYPE_STREAMER = 0,
    EN_MECF_SERVICE_TYPE_VIEWER = 1,
};

enum EN_MECF_SYNC_SRC : uint32_t {
    EN_MECF_SYNC_SRC_UI = 0,
    EN_MECF_SYNC_SRC_CMD = 1,
    EN_MECF_SYNC_SRC_SERVER = 2,
};

// Change types: 0 to 7 name engine blocks; the rest have no name.
enum EN_MECF_CFG_TYPE : uint32_t {
    EN_MECF_CFG_TYPE_AUTH = 0,
    EN_MECF_CFG_TYPE_CAMINFO = 1,
    EN_MECF_CFG_TYPE_MICINFO = 2,
    EN_MECF_CFG_TYPE_STORAGE = 3,
    EN_MECF_CFG_TYPE_WLAN = 4,
    EN_MECF_CFG_TYPE_DEVINFO = 5,
    EN_MECF_CFG_TYPE_SERVICE = 6,
    EN_MECF_CFG_TYPE_SUPPORT = 7,
    EN_MECF_CFG_TYPE_OWNER = 8,     // owner identity
    EN_MECF_CFG_TYPE_BREADY = 9,    // business configuration ready
    EN_MECF_CFG_TYPE_CHARGE = 10,   // paid-service package
    EN_MECF_CFG_TYPE_BUS = 100,     // business unit
    EN_MECF_CFG_TYPE_OTHER = 101,   // what Mecf_CfgTypeCheck makes of the rest
};
// Engine-status table rows: change types 0 to 8.
constexpr uint32_t MECF_ENG_STATUS_NUM = 9;

enum EN_MECF_CFG_KIND : uint32_t {
    EN_MECF_CFG_KIND_BUS = 0,
    EN_MECF_CFG_KIND_ENG = 1,
};

enum EN_MECF_ONLINE_STATUS : uint32_t {
    EN_MECF_ONLINE_STATUS_OFFLINE = 0,
    EN_MECF_ONLINE_STATUS_ONLINE = 1,
};

// What a configuration change still needs (bits).
enum EN_MECF_SYNC_NEED : uint32_t {
    EN_MECF_SYNC_NEED_NOTE = 1,
    EN_MECF_SYNC_NEED_PUSH_PEER = 2,
    EN_MECF_SYNC_NEED_PUSH_ALL = 4,
    EN_MECF_SYNC_NEED_UPLOAD = 8,
};

enum EN_MECF_VERSION_CLASS : uint32_t {
    EN_MECF_VERSION_CLASS_UNKNOWN = 0,  // no version text stored yet
    EN_MECF_VERSION_CLASS_1 = 1,        // below 3.0.0
    EN_MECF_VERSION_CLASS_2 = 2,        // 3.0.0 to 3.0.4
    EN_MECF_VERSION_CLASS_3 = 3,        // 3.0.5 to 3.2.99
    EN_MECF_VERSION_CLASS_4 = 4,        // 3.3.0 on: kept in step by peer commands
};

enum EN_MECF_TASK_STATE : uint32_t {
    EN_MECF_TASK_STATE_IDLE = 0,
    EN_MECF_TASK_STATE_NEED = 1,
    EN_MECF_TASK_STATE_BUSY = 2,
    EN_MECF_TASK_STATE_DONE = 3,
    EN_MECF_TASK_STATE_FAILED = 4,
    EN_MECF_TASK_STATE_OVER = 5,
};

// Info-server query kinds.
enum EN_MECF_QUERY_TYPE : uint32_t {
    EN_MECF_QUERY_TYPE_BUSSUPPORT = 0,
    EN_MECF_QUERY_TYPE_SRVSUPPORT = 1,
    EN_MECF_QUERY_TYPE_ABILITY = 2,
    EN_MECF_QUERY_TYPE_DEVINFO = 3,
    EN_MECF_QUERY_TYPE_SERVICE = 4,
    EN_MECF_QUERY_TYPE_BUSINESS = 5,
    EN_MECF_QUERY_TYPE_NUM = 6,
};

// Index of a record's files in the dirty-counter arrays.
enum EN_MECF_FILE : uint32_t {
    EN_MECF_FILE_CERT = 0,
    EN_MECF_FILE_ABILITY = 1,
    EN_MECF_FILE_DEVINF = 2,
    EN_MECF_FILE_SERVICE = 3,
    EN_MECF_FILE_TSINF = 4,
    EN_MECF_FILE_ENGSTATUS = 5,
    EN_MECF_FILE_BUSSTATUS = 6,
    EN_MECF_FILE_ASSIST = 7,
    EN_MECF_FILE_NUM = 8,
};

// Results the store adds to the common ones.
constexpr uint32_t MECF_ERR_REFRESH_HOLD = 5;  // a refresh within 300 s of the last one
constexpr uint32_t MECF_ERR_NO_CHARGE = 8;     // no paid-service package of that id
constexpr uint32_t MECF_ERR_NOT_SUPPORT = 10;  // the key id does not support the module or service

// Length of the path buffers Mecf_GetPath and Mecf_GetKeyIdPath fill.
constexpr uint32_t MECF_PATH_LEN = 256;

// ---- callbacks ----
using PFUN_MECF_CFG_CHANGE = void (*)(uint64_t ullKeyId, uint32_t uiType, uint32_t uiValue);
using PFUN_MECF_CFG_ERR = void (*)(uint64_t ullKeyId, uint32_t uiType, uint32_t uiModuleId, uint32_t uiCode);
using PFUN_MECF_SUPPORT_CHANGE = void (*)(uint32_t uiModuleId, uint64_t ullSupport);
// Business module hooks: download a received block (0 taken), write the
// module's members into the buffer (type 0 content, 1 sign only; returns
// the length), drop what the module keeps for a removed key id.
using PFUN_MECF_CFG_DL = uint32_t (*)(uint64_t ullKeyId, uint32_t uiFlag, uint32_t uiSrc, const char *pucText);
using PFUN_MECF_CFG_UL = uint32_t (*)(uint64_t ullKeyId, uint32_t uiType, uint32_t uiBufSize, char *pucBuf);
using PFUN_MECF_CFG_DEL = uint32_t (*)(uint64_t ullKeyId);

// Operations of the transport and the cloud-storage client that the store
// calls. The store lies below them, so each owner fills its fields at its
// start (Mecf_SetExtFuncs) and clears them at its stop (Mecf_ClearExtFuncs);
// an empty field answers 1 ("transport not made") or does nothing, and an
// empty HTTP post calls the failed callback with 11 and answers 1.
using PFUN_MECF_HTTP_RECV = void (*)(const unsigned char *pucData, uint32_t uiLen, void *pvUser);
using PFUN_MECF_HTTP_FINISHED = void (*)(void *pvUser);
using PFUN_MECF_HTTP_FAILED = void (*)(void *pvUser, uint32_t uiCode);
// Configuration-channel receive: peer CID, data after the channel head,
// its length, the transport's peer record.
using PFUN_MECF_CFG_CHANNEL = void (*)(uint64_t ullPeerCid, const unsigned char *pucData, int32_t iLen,
                                       void *pvPeer);
// Code the failed callback gets when no HTTP client is there.
constexpr uint32_t MECF_HTTP_NOT_RUNNING = 11;

struct stru_MECF_EXT_FUNCS {
    std::atomic<uint32_t (*)(const char *pucHost, uint16_t usPort, const char *pucUrl, const unsigned char *pucBody,
                             uint32_t uiBodyLen, PFUN_MECF_HTTP_RECV pfunRecv, PFUN_MECF_HTTP_FINISHED pfunFinished,
                             PFUN_MECF_HTTP_FAILED pfunFailed, void *pvUser, uint32_t *puiHandle)>
        Tras_Httpclient_SendAsyncPostRequest;
    std::atomic<uint32_t (*)(unsigned char *pucBuf, uint32_t uiLen)> Tras_Http_DecrBuffer;
    std::atomic<uint32_t (*)(uint64_t ullKeyId)> Tras_SetGetInfServAddr;
    std::atomic<uint32_t (*)(uint64_t ullKeyId, uint32_t *puiState)> Tras_GetInfServAddrState;
    std::atomic<uint32_t (*)(uint64_t ullCid, uint32_t uiUpdateBits)> Tras_SetUpdateState;
    std::atomic<uint32_t (*)(uint64_t ullPeerCid, const unsigned char *pucData, uint32_t *puiLen, uint64_t ullFlags)>
        Tras_SendCfgChannelData;
    std::atomic<uint32_t (*)(PFUN_MECF_CFG_CHANNEL pfunRecv)> Tras_SetCfgChannelCallback;
    std::atomic<uint32_t (*)()> Tras_SetGetMsgServAddr;
    std::atomic<uint32_t (*)()> Tras_SetDevBaseInfChgFlag;
    std::atomic<uint32_t (*)(const char *pucUser, const char *pucPwd)> Tras_SetUsrInfo;
    std::atomic<uint32_t (*)()> Mecs_SetUpdateSecret;
};

// Copies the table's non-NULL fields; works in any state of the store.
uint32_t Mecf_SetExtFuncs(const stru_MECF_EXT_FUNCS *pstFuncs);
// Clears the fields that the table names (its non-NULL ones).
uint32_t Mecf_ClearExtFuncs(const stru_MECF_EXT_FUNCS *pstFuncs);

// ---- record blocks ----
struct stru_MECF_CERTIFICATE {
    uint64_t cid;
    uint32_t version_class;   // EN_MECF_VERSION_CLASS
    uint32_t service;         // EN_MECF_SERVICE_TYPE
    uint32_t os_type;
    uint32_t auth_change_flag;
    uint32_t auth_status;
    uint32_t auth_time;
    uint32_t dev_regist;
    uint32_t auth_type;
    uint32_t auth_region;
    uint32_t request_region;
    uint32_t sign;
    char cpass[MECF_TEXT_LEN];
    char symbol[MECF_TEXT_LEN];
    char company_id[MECF_TEXT_LEN];   // memory only
    char company_key[MECF_TEXT_LEN];  // memory only
    char app_id[MECF_TEXT_LEN];
    char plat_version[MECF_TEXT_LEN]; // "%u.%u.%u"
    char user[MECF_TEXT_LEN];
    char user_pwd[MECF_TEXT_LEN];
    char auth_serv[MECF_ADDR_LEN];
    char comm_serv[MECF_ADDR_LEN];
    char info_serv[MECF_ADDR_LEN];
    char user_serv[MECF_ADDR_LEN];
    char push_serv[MECF_ADDR_LEN];
    char cloud_serv[MECF_ADDR_LEN];
};

struct stru_MECF_CAM_INF {
    uint32_t stream_count;
    uint32_t stream_type;
    uint32_t yuv_mode;
    uint32_t ptzmove_mode;
    uint32_t torch_mode;
    uint32_t rotate_mode;
    uint32_t definition;
    char name[MECF_TEXT_LEN];
};

struct stru_MECF_ABILITY {
    uint32_t cam_count;  // at most MECF_CAM_MAX
    uint32_t cam_sign;
    stru_MECF_CAM_INF astCam[MECF_CAM_MAX];
    uint32_t mic_count;
    uint32_t mic_sign;
    uint32_t storage_mode;
    uint32_t storage_sign;
    uint32_t wlan_type;
    uint32_t wlan_sign;
};

struct stru_MECF_DEVINF {
    uint32_t sign;
    uint32_t language;
    char app_version[MECF_TEXT_LEN];
    char os_version[MECF_TEXT_LEN];
    char name[MECF_TEXT_LEN];
    char deviceid[MECF_TEXT_LEN];
    char bind_mid[MECF_TEXT_LEN];
    char country_id[MECF_TEXT_LEN];
    char area_id[MECF_TEXT_LEN];
    char region_id[MECF_TEXT_LEN];
    char city_id[MECF_TEXT_LEN];
    char county_id[MECF_TEXT_LEN];
    char isp_id[MECF_TEXT_LEN];
    char ip[MECF_TEXT_LEN];
};

// Support flag: the service is in the record's service list; user flag:
// the user switched it on.
struct stru_MECF_SERVICE_FLAG {
    uint32_t uiSupport;
    uint32_t uiUser;
};

struct stru_MECF_SERVICE {
    uint32_t sign;
    stru_MECF_SERVICE_FLAG stCloud;
    stru_MECF_SERVICE_FLAG stCloudView;
    stru_MECF_SERVICE_FLAG stPush;
    char push_token[MECF_ADDR_LEN];
    stru_MECF_SERVICE_FLAG stEmail;
    char email[MECF_ADDR_LEN];
    stru_MECF_SERVICE_FLAG stMessage;
    char mobile[MECF_TEXT_LEN];
};

struct stru_MECF_ASSISTINF {
    uint32_t cfgbready;     // the key id's business configuration has been received
    stru_COS_LIST stChargeList;  // stru_MECF_CHARGE
};

struct stru_MECF_TSINF {
    char s_spt[MECF_TEXT_LEN];
    char s_dev[MECF_TEXT_LEN];
    char s_abi[MECF_TEXT_LEN];
    char s_srv[MECF_TEXT_LEN];
    char s_bus[MECF_TEXT_LEN];
    uint32_t l_spt;     // last BUS-SUPPORT query
    uint32_t l_srvspt;  // last SERVICE-SUPPORT query
    uint32_t l_dev;
    uint32_t l_abi;
    uint32_t l_srv;
    uint32_t l_bus;
    uint32_t m_dev;
};

struct stru_MECF_ENG_STATUS {
    uint32_t uiNeed;     // EN_MECF_SYNC_NEED bits
    uint32_t uiContent;  // content bits
};

// One record. A peer's record is allocated zeroed together with its node.
struct stru_MECF_KEYID_INF {
    // header
    uint32_t uiMagic;
    uint64_t ullKeyId;
    uint32_t uiOnlineStatus;      // EN_MECF_ONLINE_STATUS; atomic_ref
    uint32_t uiInUse;
    uint32_t uiUnvouched;  // 1: nobody vouched for the peer; never written, never authenticated
    uint32_t uiVisitor;    // 1: made for a visit the transport saw (Mecf_AddVisitorKeyId)
    uint32_t uiKept;       // 1: a keeper vouched for it (Mecf_AddKeyId); a visit's end leaves it
    uint32_t uiDirtyAge;
    uint32_t uiSupportParseCnt;
    uint32_t uiBReadyNotified;
    uint32_t uiUserChangeCnt;
    uint32_t uiVersionChangeCnt;
    uint32_t uiVersionNtyPending;
    uint32_t uiVersionNtyCnt;
    uint32_t uiVersionNtySentCnt;
    uint32_t uiBaseInfChanged;
    uint64_t ullLastSupportRefresh;  // seconds; atomic_ref
    uint64_t ullLastCfgRefresh;      // seconds; atomic_ref
    stru_MECF_KEYID_INF *pstSelf;
    // blocks
    stru_MECF_CERTIFICATE stCertificate;
    stru_MECF_ABILITY stAbility;
    stru_MECF_DEVINF stDevInf;
    stru_MECF_SERVICE stService;
    stru_MECF_ASSISTINF stAssistInf;
    stru_MECF_TSINF stTsInf;
    uint32_t auiDirty[EN_MECF_FILE_NUM];
    uint32_t auiPrevDirty[EN_MECF_FILE_NUM];
    stru_MECF_ENG_STATUS astEngStatus[MECF_ENG_STATUS_NUM];
    stru_COS_LIST stSupportList;  // stru_MECF_SUPPORT
    stru_COS_LIST_NODE stNode;
};

struct stru_MECF_SUPPORT_ITEM {
    struct {
        uint32_t uiPresent;
        int32_t iFlag;
        char expire_date[MECF_TEXT_LEN];
    } stCloud;
    struct {
        uint32_t uiPresent;
        int32_t iFlag;
        uint32_t uiDays;
        uint32_t uiCount;
        char expire_date[MECF_TEXT_LEN];
    } stCloudView;
    struct {
        uint32_t uiPresent;
        uint32_t uiInterval;
    } stPush;
    struct {
        uint32_t uiPresent;
        uint32_t uiInterval;
    } stEmail;
    struct {
        uint32_t uiPresent;
        int32_t iFlag;
        uint32_t uiInterval;
        char expire_date[MECF_TEXT_LEN];
    } stMessage;
};

// One business unit of a record's support list.
struct stru_MECF_SUPPORT {
    uint32_t uiModuleId;      // 0: not registered locally
    uint64_t ullSupport;      // 1: supported
    uint32_t uiNeed;          // EN_MECF_SYNC_NEED bits
    uint32_t uiSupportGen;
    uint32_t uiReceived;
    PFUN_MECF_CFG_DL pfunCfgDl;
    PFUN_MECF_CFG_UL pfunCfgUl;
    PFUN_MECF_CFG_DEL pfunCfgDel;
    char aucName[MECF_TEXT_LEN];
    stru_MECF_SUPPORT_ITEM stItem;
    stru_COS_LIST_NODE stNode;
};

// One paid-service package of the B_CHARGE list.
struct stru_MECF_CHARGE {
    uint32_t uiInUse;
    uint32_t package_id;
    int32_t flag;
    uint32_t generation;
    uint32_t status;
    char expire_date[MECF_TEXT_LEN];
    char mid[MECF_TEXT_LEN];
    char pay_platform[MECF_TEXT_LEN];
    stru_COS_LIST_NODE stNode;
};

// The copy of a package handed to callers.
struct stru_MECF_CHARGE_INF {
    int32_t flag;
    uint32_t package_id;
    uint32_t status;
    char expire_date[MECF_TEXT_LEN];
    char mid[MECF_TEXT_LEN];
    char pay_platform[MECF_TEXT_LEN];
    stru_COS_LIST_NODE stNode;
};

// One attention entry.
struct stru_MECF_ATTENTION {
    uint64_t ullKeyId;
    uint32_t uiLastOnline;     // seconds
    uint32_t uiLastSrvQuery;   // seconds: last SERVICE query made by the check
    stru_COS_LIST_NODE stNode;
};

// The store's manager.
struct stru_MECF_MGR {
    std::atomic<uint32_t> uiInitFlag;
    uint32_t uiMsgId;
    uint32_t uiSupportGen;
    uint32_t uiAttentionDirty;
    uint32_t uiAttentionMaxCount;
    uint32_t uiAttentionOffLineInterval;  // seconds
    char *pucCfgPath;
    char *pucIdentity;
    char aucDigestDir[MECF_DIGEST_DIR_LEN];
    COS_THREAD hThread;
    stru_COS_MUTEX stMutex;
    std::atomic<PFUN_MECF_CFG_CHANGE> pfunCfgChange;
    std::atomic<PFUN_MECF_CFG_ERR> pfunCfgErr;
    std::atomic<PFUN_MECF_SUPPORT_CHANGE> pfunSupportChange;
    stru_MECF_KEYID_INF stOwnerInf;
    stru_COS_LIST stAttentionList;
    stru_COS_LIST stKeyIdList;
    stru_COS_LIST stDirtyList;
    stru_COS_LIST stSyncEngList;
    stru_COS_LIST stSyncBusList;
    stru_COS_LIST stCmdList;
    stru_COS_LIST stQueryList;
    // Loop state, touched only by the store's thread (or a test driving steps).
    uint32_t uiPeersLoaded;
};

extern stru_MECF_MGR g_stMecfMgr;

// ---- start, stop and counters ----
// Service type 0 streamer / 1 viewer; the three identity texts (NULL counts
// as empty) name the digest folder of the configuration.
uint32_t Mecf_Init(uint32_t uiServiceType, const char *pucCompanyId, const char *pucAppId, const char *pucThird);
uint32_t Mecf_Destroy();
// Tests and tools of this and the layers above run the store without its
// thread (Init starts none; steps, if any, are driven by the caller); set
// before Init.
void Mecf_SetThreadless(bool on);
uint32_t Mecf_NewMsgId();
uint32_t Mecf_NewSupportGen();

// ---- listeners and dispatchers ----
uint32_t Mecf_RegCfgChangeFun(PFUN_MECF_CFG_CHANGE pfunFun);
uint32_t Mecf_RegCfgErrFun(PFUN_MECF_CFG_ERR pfunFun);
uint32_t Mecf_RegSupportChangeFun(PFUN_MECF_SUPPORT_CHANGE pfunFun);
uint32_t Mecf_CfgChangeFun(uint64_t ullKeyId, uint32_t uiType);
uint32_t Mecf_CfgChargeChange(uint64_t ullKeyId, uint32_t uiPackageId);
uint32_t Mecf_CfgBusChangeFun(uint64_t ullKeyId, uint32_t uiModuleId);
uint32_t Mecf_CfgErrFun(uint64_t ullKeyId, uint32_t uiCode);
uint32_t Mecf_EngCfgErrFun(uint64_t ullKeyId, uint32_t uiType, uint32_t uiCode);
uint32_t Mecf_BusCfgErrFun(uint64_t ullKeyId, uint32_t uiModuleId, uint32_t uiCode);
uint32_t Mecf_SupportChangeFun(uint32_t uiModuleId, uint64_t ullSupport);

// ---- change routing ----
uint32_t Mecf_NtySync(uint64_t ullKeyId, uint32_t uiType, uint32_t uiContent, uint32_t uiSrc);
uint32_t Mecf_NtyUpdate(uint64_t ullKeyId, uint32_t uiModuleId, uint32_t uiSrc);
uint32_t Mecf_NtyServerCfgChanged(uint64_t ullKeyId, uint32_t uiMask);
uint32_t Mecf_Nty_BusStatus(stru_MECF_KEYID_INF *pstInf, stru_MECF_SUPPORT *pstSupport, uint32_t uiNeed,
                            uint32_t uiModuleId);
uint32_t Mecf_Nty_EngStatus(stru_MECF_KEYID_INF *pstInf, uint32_t uiType, uint32_t uiNeed);
uint32_t Mecf_NtyPushDevInf();
uint32_t Mecf_SetOnlineStatus(uint64_t ullKeyId, uint32_t uiStatus);
// The store handles no messages: logs and answers 0.
uint32_t Mecf_OnRecvMsg(stru_COS_MSG *pstMsg);

// ---- business modules: hooks, files, readiness ----
uint32_t Mecf_RegCfgFun(uint32_t uiModuleId, const char *pucName, PFUN_MECF_CFG_DL pfunDl, PFUN_MECF_CFG_UL pfunUl,
                        PFUN_MECF_CFG_DEL pfunDel);
uint32_t Mecf_PeerSetRegCfgFun(stru_COS_LIST *pstPeerSupportList);
uint32_t Mecf_SaveBusCfg(uint64_t ullKeyId, const char *pucFile, const char *pucText, uint32_t uiLen);
// The length of the text copied; 0 when nothing was loaded; above the size
// (nothing copied) when the text does not fit with room for its end mark.
uint32_t Mecf_LoadBusCfg(uint64_t ullKeyId, const char *pucFile, uint32_t uiSize, char *pucBuf);
uint32_t Mecf_DelBusCfg(uint64_t ullKeyId, const char *pucFile);
uint32_t Mecf_LoadBus320Cfg(uint64_t ullKeyId, const char *pucFile, uint32_t uiSize, char *pucBuf);
uint32_t Mecf_CheckBusBReady(stru_MECF_KEYID_INF *pstInf, uint64_t ullKeyId);
// The key id's "sys" (kind 1) or "bus" folder, made owner-only where missing.
uint32_t Mecf_GetPath(uint64_t ullKeyId, uint32_t uiKind, char *pucPath);
uint32_t Mecf_GetKeyIdPath(uint64_t ullKeyId, char *pucPath);

// ---- certificate parameters ----
// Setters answer 0 (also when the value was already stored), 1 refused,
// 2 bad argument or no record; text getters point into the record (valid
// while it lives) or are NULL. Own setters act on the own record (-1).
uint32_t Mecf_ParamSet_Cid(uint64_t ullCid, const char *pucCPass);
uint64_t Mecf_ParamGet_Cid();
const char *Mecf_ParamGet_CPass();
uint32_t Mecf_ParamSet_Symbol(const char *pucsymbol);
const char *Mecf_ParamGet_Symbol();
// 3 withdraws the registration (CID, symbol, auth state cleared).
uint32_t Mecf_ParamSet_RegistFlag(uint32_t uiFlag);
uint32_t Mecf_ParamGet_RegistFlag(uint32_t *puiFlag);
uint32_t Mecf_ParamSet_CompanyId(const char *pucCompanyId);
const char *Mecf_ParamGet_CompanyId();
uint32_t Mecf_ParamSet_CompanyKey(const char *pucCompanyKey);
const char *Mecf_ParamGet_CompanyKey();
uint32_t Mecf_ParamSet_AppId(const char *pucAppId);
const char *Mecf_ParamGet_AppId();
uint32_t Mecf_ParamSet_SDKVersion(uint64_t ullKeyId, const char *pucVersion);
const char *Mecf_ParamGet_SDKVersion(uint64_t ullKeyId);
uint32_t Mecf_ParamSet_User(const char *pusUser, const char *pucPwd);
uint32_t Mecf_ParamSet_PeerUser(uint64_t ullKeyId, const char *pusUser, const char *pucPwd);
uint32_t Mecf_ParamGet_User(uint64_t ullKeyId, const char **pusUser, const char **pucPwd);
uint32_t Mecf_ParamSet_AuthChangeFlag(uint32_t uiFlag);
uint32_t Mecf_ParamGet_AuthChangeFlag(uint32_t *puiFlag);
uint32_t Mecf_ParamSet_OsType(uint64_t ullKeyId, uint32_t uiOsType);
uint32_t Mecf_ParamSet200_OsType(uint64_t ullKeyId, uint32_t uiOsType);
uint32_t Mecf_ParamGet_OsType(uint64_t ullKeyId, uint32_t *puiOsType);
uint32_t Mecf_ParamSet_Region(uint64_t ullKeyId, uint32_t uiAuthRegion, uint32_t uiRequestRegion);
uint32_t Mecf_ParamGet_Region(uint64_t ullKeyId, uint32_t *puiAuthRegion, uint32_t *puiRequestRegion);
uint32_t Mecf_ParamGet_SDKType(uint64_t ullKeyId, uint32_t *puiServiceType);
uint32_t Mecf_ParamSet_CloudAddr(uint64_t ullKeyId, const char *pucAddr);
uint32_t Mecf_ParamSet_AuthAddr(uint64_t ullKeyId, const char *pucAddr);
uint32_t Mecf_ParamSet_CommAddr(uint64_t ullKeyId, const char *pucAddr);
uint32_t Mecf_ParamSet_InfoAddr(uint64_t ullKeyId, const char *pucAddr);
uint32_t Mecf_ParamSet_UserAddr(uint64_t ullKeyId, const char *pucAddr);
uint32_t Mecf_ParamSet_PushAddr(uint64_t ullKeyId, const char *pucAddr);
const char *Mecf_ParamGet_CloudAddr(uint64_t ullKeyId);
const char *Mecf_ParamGet_AuthAddr(uint64_t ullKeyId);
const char *Mecf_ParamGet_CommAddr(uint64_t ullKeyId);
const char *Mecf_ParamGet_InfoAddr(uint64_t ullKeyId);
const char *Mecf_ParamGet_UserAddr(uint64_t ullKeyId);
const char *Mecf_ParamGet_PushAddr(uint64_t ullKeyId);
// The sign of a change type 0 to 8 as "%u" (at least 11 bytes); 1 above 8.
uint32_t Mecf_ParamGet_Sign(uint64_t ullKeyId, uint32_t uiType, char *pucSign);

// ---- ability parameters ----
constexpr uint32_t MECF_STREAM_MAX = 2;
constexpr uint32_t MECF_MIC_MAX = 1;
uint32_t Mecf_ParamSet_CamCount(uint32_t uiCount);
uint32_t Mecf_ParamSet200_CamCount(uint64_t ullKeyId, uint32_t uiCount);
uint32_t Mecf_ParamGet_CamCount(uint64_t ullKeyId, uint32_t *puiCount);
uint32_t Mecf_ParamSet_CamName(uint64_t ullKeyId, uint32_t uiIndex, const char *pucCamName);
uint32_t Mecf_ParamSet200_CamName(uint64_t ullKeyId, uint32_t uiIndex, const char *pucCamName);
const char *Mecf_ParamGet_CamName(uint64_t ullKeyId, uint32_t uiIndex);
uint32_t Mecf_ParamSet_CamStreamCount(uint32_t uiIndex, uint32_t uiCount);
uint32_t Mecf_ParamSet200_CamStreamCount(uint64_t ullKeyId, uint32_t uiIndex, uint32_t uiCount);
// Also the motion detection's seam (key id, camera, out count).
uint32_t Mecf_ParamGet_CamStreamCount(uint64_t ullKeyId, uint32_t uiIndex, uint32_t *puiCount);
uint32_t Mecf_ParamSet_CamDefinition(uint32_t uiIndex, uint32_t uiDefinition);
uint32_t Mecf_ParamGet_CamDefinition(uint64_t ullKeyId, uint32_t uiIndex, uint32_t *puiDefinition);
uint32_t Mecf_ParamSet_CamProperty(uint32_t uiIndex, uint32_t uiPtzMove, uint32_t uiTorch, uint32_t uiRotate,
                                   uint32_t uiStreamType, uint32_t uiYUV420Mode);
uint32_t Mecf_ParamSet_CamPtzMove(uint32_t uiIndex, uint32_t uiMode);
uint32_t Mecf_ParamSet_CamTorchMode(uint32_t uiIndex, uint32_t uiMode);
uint32_t Mecf_ParamSet_CamRotateMode(uint32_t uiIndex, uint32_t uiMode);
uint32_t Mecf_ParamSet_CamStreamType(uint32_t uiIndex, uint32_t uiType);
uint32_t Mecf_ParamSet_CamYUV420Mode(uint32_t uiIndex, uint32_t uiMode);
uint32_t Mecf_ParamGet_CamProperty(uint64_t ullKeyId, uint32_t uiIndex, uint32_t *puiPtzMove, uint32_t *puiTotch,
                                   uint32_t *puiRotate, uint32_t *puiStreamType, uint32_t *puiYUV420Mode);
uint32_t Mecf_ParamSet_MicCount(uint32_t uiCount);
uint32_t Mecf_ParamGet_MicCount(uint64_t ullKeyId, uint32_t *puiCount);
uint32_t Mecf_ParamSet_StorageMode(uint32_t uiMode);
uint32_t Mecf_ParamGet_StorageMode(uint64_t ullKeyId, uint32_t *puiMode);
// 1 when the own device keeps local recordings (storage mode not 1).
uint32_t Mecf_ParamBStorage();
uint32_t Mecf_ParamSet_WLANMode(uint32_t uiMode);
uint32_t Mecf_ParamGet_WLANMode(uint64_t ullKeyId, uint32_t *puiMode);

// ---- device-information parameters ----
// Own-by-check setters take a key id but refuse any but -1 with 1 before
// any other check. A device name and a non-empty bind mid must be shorter
// than MECF_TEXT_LEN (else 2); the empty bind mid clears it.
uint32_t Mecf_ParamSet_OsVersion(uint64_t ullKeyId, const char *pucVersion);
const char *Mecf_ParamGet_OsVersion(uint64_t ullKeyId);
uint32_t Mecf_ParamSet_AppVersion(uint64_t ullKeyId, const char *pucVersion);
const char *Mecf_ParamGet_AppVersion(uint64_t ullKeyId);
uint32_t Mecf_ParamSet_DevName(uint64_t ullKeyId, const char *pucDevName);
uint32_t Mecf_ParamSet200_DevName(uint64_t ullKeyId, const char *pucDevName);
const char *Mecf_ParamGet_DevName(uint64_t ullKeyId);
uint32_t Mecf_ParamSet_BindMid(uint64_t ullKeyId, const char *pucBindMid);
const char *Mecf_ParamGet_BindMid(uint64_t ullKeyId);
uint32_t Mecf_ParamSet_DeviceId(uint64_t ullKeyId, const char *pucDevId);
const char *Mecf_ParamGet_DeviceId(uint64_t ullKeyId);
uint32_t Mecf_ParamSet_Language(uint64_t ullKeyId, uint32_t uiLanguage);
uint32_t Mecf_ParamGet_Language(uint64_t ullKeyId, uint32_t *puiLanguane);
uint32_t Mecf_ParamSet_CountryId(uint64_t ullKeyId, const char *pucCountryId);
const char *Mecf_ParamGet_CountryId(uint64_t ullKeyId);
uint32_t Mecf_ParamSet_AreaId(uint64_t ullKeyId, const char *pucAreaId);
const char *Mecf_ParamGet_AreaId(uint64_t ullKeyId);
uint32_t Mecf_ParamSet_RegionId(uint64_t ullKeyId, const char *pucRegiodId);
const char *Mecf_ParamGet_RegionId(uint64_t ullKeyId);
uint32_t Mecf_ParamSet_CityId(uint64_t ullKeyId, const char *pucCityId);
const char *Mecf_ParamGet_CityId(uint64_t ullKeyId);
uint32_t Mecf_ParamSet_CountyId(uint64_t ullKeyId, const char *pucCountyId);
const char *Mecf_ParamGet_CountyId(uint64_t ullKeyId);
uint32_t Mecf_ParamSet_ISPId(uint64_t ullKeyId, const char *pucISPId);
const char *Mecf_ParamGet_ISPId(uint64_t ullKeyId);
uint32_t Mecf_ParamSet_DeviceIP(uint64_t ullKeyId, const char *pucDevIp);
const char *Mecf_ParamGet_DeviceIP(uint64_t ullKeyId);

// ---- service parameters ----
// Flag and text getters of S_CLOUD, S_PUSH, S_EMAIL and S_MESSAGE answer
// only for a service in the record's service list (10, or NULL, otherwise);
// the support getters always answer. Only the S_CLOUD flag setter and the
// quiet e-mail setters test support.
uint32_t Mecf_ParamSet_ServiceCloudFlag(uint64_t ullKeyId, uint32_t uiFlag);
uint32_t Mecf_ParamGet_ServiceCloudFlag(uint64_t ullKeyId, uint32_t *puiFlag);
uint32_t Mecf_ParamGet_ServiceCloudSupport(uint64_t ullKeyId, uint32_t *puiSupport);
uint32_t Mecf_ParamGet_ServiceCloudViewSupport(uint64_t ullKeyId, uint32_t *puiSupport);
uint32_t Mecf_ParamSet_ServicePushFlag(uint64_t ullKeyId, uint32_t uiFlag);
uint32_t Mecf_ParamSet200_ServicePushFlag(uint64_t ullKeyId, uint32_t uiFlag);
uint32_t Mecf_ParamGet_ServicePushFlag(uint64_t ullKeyId, uint32_t *puiFlag);
uint32_t Mecf_ParamSet_ServicePushToken(uint64_t ullKeyId, const char *pucToken);
const char *Mecf_ParamGet_ServicePushToken(uint64_t ullKeyId);
uint32_t Mecf_ParamGet_ServicePushSupport(uint64_t ullKeyId, uint32_t *puiSupport);
uint32_t Mecf_ParamSet_ServiceEmailFlag(uint64_t ullKeyId, uint32_t uiFlag);
uint32_t Mecf_ParamSet200_ServiceEmailFlag(uint64_t ullKeyId, uint32_t uiFlag);
uint32_t Mecf_ParamGet_ServiceEmailFlag(uint64_t ullKeyId, uint32_t *puiFlag);
uint32_t Mecf_ParamSet_ServiceEmailAddr(uint64_t ullKeyId, const char *pucEmail);
uint32_t Mecf_ParamSet200_ServiceEmailAddr(uint64_t ullKeyId, const char *pucEmail);
const char *Mecf_ParamGet_ServiceEmailAddr(uint64_t ullKeyId);
uint32_t Mecf_ParamGet_ServiceEmailSupport(uint64_t ullKeyId, uint32_t *puiSupport);
uint32_t Mecf_ParamSet_ServiceMessageFlag(uint64_t ullKeyId, uint32_t uiFlag);
uint32_t Mecf_ParamGet_ServiceMessageFlag(uint64_t ullKeyId, uint32_t *puiFlag);
uint32_t Mecf_ParamSet_ServiceMessageMobile(uint64_t ullKeyId, const char *pucMobile);
const char *Mecf_ParamGet_ServiceMessageMobile(uint64_t ullKeyId);
uint32_t Mecf_ParamGet_ServiceMessageSupport(uint64_t ullKeyId, uint32_t *puiSupport);

// ---- support, charge and status queries ----
// Support of a business unit (its module id) in the own record's support
// list: its support flag, 0 when not listed.
uint64_t Mecf_ModuleIsSupport(uint32_t uiModuleId);
// 1 when the unit's S_CLOUD (S_CLOUD_VIEW) item is on, else 0. The Inf
// forms look at a key id's list; out values may be NULL; the date pointer
// points into the support entry.
uint32_t Mecf_ModuleIsSupportCloud(uint32_t uiModuleId);
uint32_t Mecf_ModuleSupportCloudInf(uint64_t ullKeyId, uint32_t uiModuleId, int32_t *piFlag,
                                    const char **ppucExpireDate);
uint32_t Mecf_ModuleIsSupportCloudView(uint32_t uiModuleId, uint32_t *puiViewDays, uint32_t *puiViewCount);
uint32_t Mecf_ModuleSupportCloudViewInf(uint64_t ullKeyId, uint32_t uiModuleId, uint32_t *puiViewDays,
                                        uint32_t *puiViewCount, int32_t *piFlag, const char **ppucExpireDate);
// 1 when any business unit of the key id has the service on, else 0.
uint32_t Mecf_BusBHaveCloud(uint64_t ullKeyId);
uint32_t Mecf_BusBHaveCloudView(uint64_t ullKeyId);
uint32_t Mecf_BusBHavePush(uint64_t ullKeyId);
uint32_t Mecf_BusBHaveEmail(uint64_t ullKeyId);
uint32_t Mecf_BusBHaveMessage(uint64_t ullKeyId);
// Paid-service packages: a package of status 2 keeps it. NULL texts leave
// mid and platform as they are; a NULL or empty date clears it.
uint32_t Mecf_SetBCharge(uint64_t ullKeyId, uint32_t uiPackageId, uint32_t uiStatus, int32_t iFlag,
                         const char *pucExpireDate, const char *pucMid, const char *pucPayPlatform);
// 0 copied, MECF_ERR_NO_CHARGE without such a package in use, 2 no record.
uint32_t Mecf_GetChargeById(uint64_t ullKeyId, uint32_t uiPackageId, stru_MECF_CHARGE_INF *pstInfo);
// A new list of copies (stru_MECF_CHARGE_INF) of the packages in use, in
// list order; NULL when there is none. Freed with Mecf_FreeBChargeList.
stru_COS_LIST *Mecf_GetBCharge(uint64_t ullKeyId);
uint32_t Mecf_FreeBChargeList(stru_COS_LIST *pstList);
uint32_t Mecf_SetAuthStatus(uint64_t ullKeyId, uint32_t uiStatus, uint32_t uiAuthTime);
uint32_t Mecf_GetAuthStatus(uint64_t ullKeyId, uint32_t *penStatus, uint32_t *puiAuthTime);
// The service type given to Mecf_Init; a record's; a record's version
// class (0 to 4); the own device-information time (seconds).
uint32_t Mecf_GetServiceType(uint32_t *penType);
uint32_t Mecf_GetServiceTypeByKey(uint64_t ullKeyId, uint32_t *penType);
uint32_t Mecf_GetSdkVersion(uint64_t ullKeyId, uint32_t *penVersion);
uint32_t Mecf_GetDeviceInfoTs(uint32_t *puiTs);
// Own bound flag (0 or 1); count 0 no peer bound, 1 all bound peers share
// one mid, 2 two different mids.
uint32_t Mecf_CheckBind(uint64_t *pbBind, uint32_t *puiCount);
// The key id's bind mid (pointer into its record); bound when it is not
// empty, self when it equals the own record's.
uint32_t Mecf_GetDeviceBBind(uint64_t ullKeyId, uint64_t *pbBind, uint64_t *pbSelf, const char **ppucBindMid);
// The transport fetches the message server address again (before a notice).
uint32_t Mecf_SetGetMsgServAddr();

// ---- manager ----
uint32_t Mecf_Lock();
uint32_t Mecf_UnLock();
stru_MECF_MGR *Mecf_GetMgr();

// ---- names ----
const char *Mecf_ServiceTypeName(uint32_t uiType);
const char *Mecf_SyncSrcName(uint32_t uiSrc);
const char *Mecf_CfgTypeName(uint32_t uiType);
const char *Mecf_CfgKindName(uint32_t uiKind);
const char *Mecf_OnlineStatusName(uint32_t uiStatus);
const char *Mecf_SupportName(uint64_t ullSupport);
const char *Mecf_QueryTypeName(uint32_t uiKind);
uint32_t Mecf_CfgTypeCheck(uint32_t uiType);
// Version class of a "%u.%u.%u" text; an empty or unreadable text is class 1.
uint32_t Mecf_ParseVersionClass(const char *pucVersion, uint32_t *puiClass);

// ---- support lookups ----
stru_MECF_SUPPORT *Mecf_GetPidSupportInf(uint32_t uiModuleId);
stru_MECF_SUPPORT *Mecf_KeyIdGetPidSupportInf(stru_MECF_KEYID_INF *pstInf, uint32_t uiModuleId);
uint32_t Mecf_GetPidByName(const char *pucName, uint32_t *puiModuleId);

// ---- key-id memory ----
uint32_t Mecf_MemKeyIdInit(stru_MECF_KEYID_INF *pstInf, uint32_t uiServiceType);
stru_MECF_KEYID_INF *Mecf_MemKeyIdGet(uint64_t ullKeyId);
uint32_t Mecf_MemKeyIdIsExist(uint64_t ullKeyId);
stru_MECF_KEYID_INF *Mecf_MemKeyIdGetByNodeInf(void *ptrNode);
uint32_t Mecf_MemKeyIdCount();
// Removed records still held on the dirty list.
uint32_t Mecf_MemDirtyCount();
// The record a load fills: the key id's own, or a new one (a memory-only
// record of a peer nobody vouched for gives way to it).
stru_MECF_KEYID_INF *Mecf_MemKeyIdAdd(uint64_t ullKeyId, uint32_t uiServiceType, uint32_t *puiExist);
uint32_t Mecf_MemKeyIdRmv(uint64_t ullKeyId);
uint32_t Mecf_MemKeyIdRmvBus(uint64_t ullKeyId);
uint32_t Mecf_MemDirtyRmvProc(stru_MECF_MGR *pstMgr);
uint32_t Mecf_MemRmvPeerList(stru_COS_LIST *pstList);
uint32_t Mecf_MemRmvAllPeer(stru_MECF_MGR *pstMgr);
// A peer the server introduced or the user added: its record is made or
// loaded, persisted and may be authenticated. A record made unvouched
// before is made anew as a vouched one.
uint32_t Mecf_AddKeyId(uint64_t ullKeyId, uint32_t uiServiceType);
// A peer known only from its own word: a memory-only record that is never
// authenticated (its pushes to the own settings are refused) and never
// written; at most MECF_KEYID_UNVOUCHED_MAX, the oldest dropped for a new
// one. A known record (or one with files, added before) is left as it is.
uint32_t Mecf_AddUnvouchedKeyId(uint64_t ullKeyId, uint32_t uiServiceType);
// 1 when the record exists and nobody vouched for it.
uint32_t Mecf_KeyIdIsUnvouched(uint64_t ullKeyId);
// A peer the server vouched for as it visits this device (a viewer's connect
// command, its slot test): as Mecf_AddKeyId, but a record this call makes is
// a visitor record, which Mecf_RmvVisitorKeyId drops once the visit is over.
// A record that exists stays as it is; a later Mecf_AddKeyId keeps it.
uint32_t Mecf_AddVisitorKeyId(uint64_t ullKeyId, uint32_t uiServiceType);
// The visit of that peer is over: its record, when it is a visitor record or
// unvouched, leaves memory (its files stay) with its attention entry; any
// other record stays. 0 when one was dropped, 1 otherwise.
uint32_t Mecf_RmvVisitorKeyId(uint64_t ullKeyId);
uint32_t Mecf_RmvKeyId(uint64_t ullKeyId);
uint32_t Mecf_RmvMemKeyId(uint64_t ullKeyId);

// ---- attention list ----
uint32_t Mecf_MemAttentionAdd(uint64_t ullKeyId, uint32_t uiLastOnline, uint32_t uiFromFile);
uint32_t Mecf_MemAttentionRmv(uint64_t ullKeyId);
uint32_t Mecf_MemAttentionCount();
uint32_t Mecf_MemAttentionCheck(stru_MECF_MGR *pstMgr, int64_t llNow);
uint32_t Mecf_MemAttentionToPeerList();
uint32_t Mecf_SetAttentionInfo(uint32_t uiMaxCount, uint32_t uiOffLineInterval);

// ---- manager thread and periodic jobs ----
uint32_t Mecf_mgr(void *pvArg);
uint32_t Mecf_TimerProc(stru_MECF_MGR *pstMgr);
uint32_t Mecf_TimerOwnerQuery(stru_MECF_MGR *pstMgr, int64_t llNow);
uint32_t Mecf_TimerPeerList(stru_MECF_MGR *pstMgr, int64_t llNow);
uint32_t Mecf_TimerPeerQuery(stru_MECF_KEYID_INF *pstInf, int64_t llNow);
uint32_t Mecf_RefreshSupport(uint64_t ullKeyId);
uint32_t Mecf_RefreshCfg(uint64_t ullKeyId);

// ---- status ----
uint32_t Mecf_GetOnlineStatus(uint64_t ullKeyId);

// ---- files, queries, uploads and peer commands (store passes) ----
uint32_t Mecf_Load(uint64_t ullKeyId, uint32_t uiServiceType);
uint32_t Mecf_SyncEngRmvKeyIdFile(uint64_t ullKeyId);
uint32_t Mecf_SyncFileProc(stru_MECF_MGR *pstMgr);
uint32_t Mecf_NtyQuery(uint64_t ullKeyId, uint32_t uiKind);
// The body of an alarm push notice ({"type","param_list","token_list"}) with
// the push tokens of the peers; the parameter text is a JSON value of at
// most 511 characters. Freed with iTrd_Json_Free; NULL when no peer has a
// valid token or the body cannot be made.
char *Mecf_Build_PushInfMalloc(uint32_t uiType, const char *pucParam);
uint32_t Mecf_QueryProc(stru_MECF_MGR *pstMgr);
// 1 while a query or an upload to the info server is out (tests and tools
// that drive the passes wait for it), else 0.
uint32_t Mecf_InfoServerBusy();
uint32_t Mecf_SyncEngProc(stru_MECF_MGR *pstMgr);
uint32_t Mecf_SyncBusProc(stru_MECF_MGR *pstMgr);
uint32_t Mecf_LoadAttention();
// Older configuration layouts of a key id: presence, import into the
// record, removal (3.20 removal takes the 3.00 files first).
// 3.20 ("conf/<digest>/<key id>") and 3.00 ("conf/<key id>"): present when
// their "common.db" exists; 2.00: "quelmostreamer.db" in the work path.
uint32_t Mecf_320CfgIsExist(uint64_t ullKeyId);
uint32_t Mecf_300CfgIsExist(uint64_t ullKeyId);
uint32_t Mecf_200CfgIsExist();
// 0 imported; 1 a file failed or the record's service type is unknown (2.00:
// also a peer or a viewer); 2 store not started (2.00: no work path).
uint32_t Mecf_Load320Cfg(uint64_t ullKeyId, stru_MECF_KEYID_INF *pstInf);
uint32_t Mecf_Load300Cfg(uint64_t ullKeyId, stru_MECF_KEYID_INF *pstInf);
uint32_t Mecf_Load200Cfg(uint64_t ullKeyId, stru_MECF_KEYID_INF *pstInf);
uint32_t Mecf_Rmv200Cfg(uint64_t ullKeyId);
uint32_t Mecf_Rmv300Cfg(uint64_t ullKeyId);
uint32_t Mecf_Rmv320Cfg(uint64_t ullKeyId);
// File pairs of a 3.00/3.20 key-id folder (".db", else ".tmp"): 0 or 1
// after the error listener (105 common, 106 ability, 107 extra; code 2
// not loaded, 4 no JSON). The ability and extra errors name key id -1.
uint32_t Mecf_Load300CommonCfg(uint64_t ullKeyId, const char *pucDir, stru_MECF_KEYID_INF *pstInfo);
uint32_t Mecf_Load300AbilityCfg(const char *pucDir, stru_MECF_KEYID_INF *pstInfo);
uint32_t Mecf_Load300Extra(const char *pucDir, stru_MECF_KEYID_INF *pstInfo);
// One deciphered file: 0, 1 no JSON, 2 NULL text. "cams" and "mics" of the
// common file are read for peers only.
uint32_t Mecf_Parse300CommonCfg(uint64_t ullKeyId, const char *pucBuf, stru_MECF_KEYID_INF *pstInfo);
uint32_t Mecf_Parse300AbilityCfg(const char *pucBuf, stru_MECF_KEYID_INF *pstInfo);
uint32_t Mecf_Parse300ExtraCfg(const char *pucBuf, stru_MECF_KEYID_INF *pstInfo);
// Object readers: 2 when the object is missing; a missing member keeps the
// field, except the "count" of "cams"/"mics" and the upload flags (0).
uint32_t Mecf_Parse_300Device(const ITRD_JSON *hRoot, stru_MECF_KEYID_INF *pstInfo);
uint32_t Mecf_Parse_300UploadStatus(uint64_t ullKeyId, const ITRD_JSON *hRoot, stru_MECF_KEYID_INF *pstInfo);
uint32_t Mecf_Parse_300LocalExtra(const ITRD_JSON *hRoot, stru_MECF_KEYID_INF *pstInfo);
uint32_t Mecf_Parse_300Cams(const ITRD_JSON *hRoot, stru_MECF_KEYID_INF *pstInfo);
uint32_t Mecf_Parse_300Mics(const ITRD_JSON *hRoot, stru_MECF_KEYID_INF *pstInfo);
uint32_t Mecf_Parse_300B_COMMON(const ITRD_JSON *hRoot, stru_MECF_KEYID_INF *pstInfo);
uint32_t Mecf_Parse_300B_WLAN(const ITRD_JSON *hRoot, stru_MECF_KEYID_INF *pstInfo);
// Complete the set; no file reader calls them.
uint32_t Mecf_Parse_300Support(const ITRD_JSON *hRoot, stru_MECF_KEYID_INF *pstInfo);
uint32_t Mecf_Parse_300Global(const ITRD_JSON *hRoot, stru_MECF_KEYID_INF *pstInfo);
// 2.00 files of a folder: 0, or the load's result (the streamer file after
// the error listener with 108 and code 2). The import never reads the
// camera file. The tag parses always answer 0 (2 for a NULL argument).
uint32_t Mecf_Load200StreamerFile(const char *pucDir, stru_MECF_KEYID_INF *pstInfo);
uint32_t Mecf_Load200CameraFile(const char *pucDir, stru_MECF_KEYID_INF *pstInfo);
uint32_t Mecf_Parse200Streamer(const char *pucText, stru_MECF_KEYID_INF *pstInfo);
uint32_t Mecf_Parse200Camera(const char *pucText, stru_MECF_KEYID_INF *pstInfo);
uint32_t Mecf_RmvOldCfg(uint64_t ullKeyId);
uint32_t Mecf_RmvOwnerOldCfg();
// Flush pass of the store's thread, and the same pass without its wait for
// an unchanged counter (every file whose counter is not 0, written now).
uint32_t Mecf_SyncFileKeyIdCheck(stru_MECF_KEYID_INF *pstInf);
uint32_t Mecf_SyncFileAttentionCheck(stru_MECF_MGR *pstMgr);
uint32_t Mecf_SyncFileFlushDirty();
// Space-freeing flush by save level (0 high, 1 normal, 2 and above low).
uint32_t Mecf_SyncFileFlush(uint32_t uiLevel);
uint32_t Mecf_SyncFileFlushKeyId(uint64_t ullKeyId, uint32_t uiLevel, const char *pucPath);
uint32_t Mecf_SyncFileFlushBakFile(const char *pucPath);

// ---- peer configuration commands and their jobs ----
// Commands are compact JSON texts below MECF_CMD_BUF_LEN characters on the
// transport's configuration channel. A received command is handled on the
// transport's receive thread; jobs go out in Mecf_CmdProc passes on the
// store's thread, with the store's mutex released while a job sends.
constexpr uint32_t MECF_CMD_BUF_LEN = 4000;
// The sign a business GET compares.
constexpr uint32_t MECF_CMD_SIGN_LEN = 64;
// Retry interval ceiling, in passes.
constexpr uint32_t MECF_CMD_INTERVAL_MAX = 1000;
// Seconds a push to one peer waits for its answer before it goes again.
constexpr uint32_t MECF_CMD_PUSH_WAIT_S = 120;

enum EN_MECF_CMD_METHOD : uint32_t {
    EN_MECF_CMD_METHOD_PUSH = 1,
    EN_MECF_CMD_METHOD_PUSH_RSP = 2,
    EN_MECF_CMD_METHOD_GET = 4,
    EN_MECF_CMD_METHOD_GET_RSP = 5,
};

enum EN_MECF_CMD_RT : uint32_t {
    EN_MECF_CMD_RT_OK = 0,
    EN_MECF_CMD_RT_CONTENT = 1,
    EN_MECF_CMD_RT_NOT_SUPPORT = 3,
    EN_MECF_CMD_RT_FAILED = 7,
};

// Config-error notice codes of the jobs.
constexpr uint32_t MECF_CMD_ERR_TIMEOUT = 5;
constexpr uint32_t MECF_CMD_ERR_NOT_SUPPORT = 6;
constexpr uint32_t MECF_CMD_ERR_FAILED = 7;

// One received command as parsed.
struct stru_MECF_CMD_INF {
    uint64_t ullKeyId;     // "CID"
    uint32_t uiMethod;     // "MD"
    uint32_t uiMsgId;      // "ID"
    uint32_t uiModuleId;   // "PID", 0 when absent
    uint32_t uiCfgType;    // "UT", 0 when absent
    uint32_t uiRspType;    // "RT"
    char aucHs[MECF_CMD_BUF_LEN];  // "HS"
};

// One queued command (the manager's command list).
struct stru_MECF_CMD {
    uint64_t ullKeyId;   // peer, or -1: a push of the own configuration to every peer
    uint32_t uiMethod;
    uint32_t uiKind;     // EN_MECF_CFG_KIND
    uint32_t uiContent;  // module id (BUS) or EN_MECF_CFG_TYPE (ENG)
    uint32_t uiMsgId;
    uint32_t uiRspType;
    uint32_t uiState;    // EN_MECF_TASK_STATE
    uint32_t uiSending;  // 1 while its send step runs without the mutex
    uint32_t uiStartTime;
    PFUN_MECF_CFG_DL pfunCfgDl;
    PFUN_MECF_CFG_UL pfunCfgUl;
    uint32_t uiTick;
    uint32_t uiInterval;
    stru_COS_LIST_NODE stNode;
};

const char *Mecf_CmdMethodName(uint32_t uiMethod);
// Registers Mecf_Cmd_Recv with the configuration channel (once); the
// transport's result.
uint32_t Mecf_Cmd_Init();
uint32_t Mecf_Cmd_Destroy();
// The configuration channel's receive callback.
void Mecf_Cmd_Recv(uint64_t ullPeerCid, const unsigned char *pucData, int32_t iLen, void *pvPeer);
// 0 sent, 1 not sent.
uint32_t Mecf_Cmd_Send(uint64_t ullPeerCid, const char *pucText);
// Builders into a buffer of MECF_CMD_BUF_LEN: 0, 1 the text would not fit
// (or the content is no JSON object), 2 a NULL argument.
uint32_t Mecf_CmdBuildBusPush(uint64_t ullCid, uint32_t uiModuleId, uint32_t uiMsgId, const char *pucMembers,
                              char *pucOut);
uint32_t Mecf_CmdBuildEngPush(uint64_t ullCid, uint32_t uiCfgType, uint32_t uiMethod, uint32_t uiMsgId,
                              const char *pucBlock, char *pucOut);
// PUSH-RSP of the parsed command's ids (its "CID" is the answering device's).
uint32_t Mecf_CmdBuildPushRes(const stru_MECF_CMD_INF *pstInf, char *pucOut);
uint32_t Mecf_CmdBuildBusGet(uint32_t uiModuleId, uint32_t uiMsgId, const char *pucSign, char *pucOut);
uint32_t Mecf_CmdBuildEngGet(uint32_t uiCfgType, uint32_t uiMsgId, const char *pucSign, char *pucOut);
uint32_t Mecf_CmdBuildBusGetRes(const stru_MECF_CMD_INF *pstInf, uint32_t uiRspType, const char *pucMembers,
                                char *pucOut);
uint32_t Mecf_CmdBuildEngGetRsp(uint64_t ullCid, uint32_t uiCfgType, uint32_t uiMethod, uint32_t uiMsgId,
                                uint32_t uiRspType, const char *pucBlock, char *pucOut);
// GET-RSP of the parsed GET's ids with the block as a quoted text in "CT"
// (a form nothing sends; peers read "CT" as an object).
uint32_t Mecf_CmdBuildEngGetRes(const stru_MECF_CMD_INF *pstInf, uint32_t uiRspType, const char *pucBlock,
                                char *pucOut);
// Parses and handles one received text: 0 handled, 1 refused, 2 bad argument.
uint32_t Mecf_CmdParseRecv(uint64_t ullPeerCid, const char *pucText, stru_MECF_CMD_INF *pstInf);
uint32_t Mecf_CmdAdd(uint64_t ullKeyId, uint32_t uiMethod, uint32_t uiKind, uint32_t uiContent, uint32_t uiRspType,
                     uint32_t uiMsgId);
uint32_t Mecf_CmdProc(stru_MECF_MGR *pstMgr);
uint32_t Mecf_CmdPushSetOver(uint64_t ullCid, uint32_t uiModuleId, uint32_t uiCfgType, uint32_t uiRspType,
                             uint32_t uiMsgId);
uint32_t Mecf_CmdEngGetParam(uint64_t ullKeyId, const stru_MECF_CMD *pstCmd, char *pucOut);
// A copy of the job with that message id; 1 when there is none.
uint32_t Mecf_CmdGetObjByMsg(uint32_t uiMsgId, stru_MECF_CMD *pstOut);
uint32_t Mecf_Cmd_HandShakeCfg(uint64_t ullKeyId);
uint32_t Mecf_Cmd_HandShake(uint64_t ullKeyId);
uint32_t Mecf_Cmd_HandShakeBus(uint64_t ullKeyId);
uint32_t Mecf_SyncAdd(stru_MECF_KEYID_INF *pstInf, uint64_t ullKeyId, uint32_t uiType, uint32_t uiContent,
                      uint32_t uiNeed);
uint32_t Mecf_SyncBusAdd(stru_MECF_KEYID_INF *pstInf, uint64_t ullKeyId, uint32_t uiModuleId, uint32_t uiNeed,
                         stru_MECF_SUPPORT *pstSupport);

// ---- configuration blocks: field readers, certificate, ability, status, service ----
// Block texts are compact JSON read and built through the JSON adapter.
// Field readers answer 0 done, 1 member unusable, 2 bad argument. Builders
// answer the length of the whole text (0: no text); the text is copied only
// when the destination is given and the length is below the size, otherwise
// the destination holds no usable text; a NULL destination measures.
// Parsers and builders take no lock of their own, except the walks over the
// support list (business status, service support request).
uint32_t Mecf_Parse_UI(const ITRD_JSON *hRoot, const char *pucCfgKeyStr, uint32_t *puiValue);
uint32_t Mecf_Parse_INT(const ITRD_JSON *hRoot, const char *pucCfgKeyStr, int32_t *piValue);
uint32_t Mecf_Parse_String(const ITRD_JSON *hRoot, const char *pucCfgKeyStr, char *pucStr, uint32_t uiSize);
// With the load or the peer flag the sign is read from "sign"; with neither it rises by 1.
uint32_t Mecf_Parse_Sign(const ITRD_JSON *hRoot, uint32_t *puiSign, uint32_t uiLoad, uint32_t uiPeer);

uint32_t Mecf_Parse_Certificate(const ITRD_JSON *hRoot, stru_MECF_KEYID_INF *pstInfo, uint32_t uiLoad,
                                uint32_t uiPeer);
uint32_t Mecf_Parse_CertificateBuf(const char *pucBuf, stru_MECF_KEYID_INF *pstInfo);
// The "CT" object of a peer command, engine types 0 to 6.
uint32_t Mecf_Parse_EngUnit(const ITRD_JSON *hRoot, uint32_t uiEngType, stru_MECF_KEYID_INF *pstInfo);
uint32_t Mecf_Build_Certificate(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSign, uint32_t uiSize,
                                char *pucBuf);
uint32_t Mecf_Build_CertificatePush(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSize, char *pucBuf);

uint32_t Mecf_Parse_AbiCam(const ITRD_JSON *hRoot, stru_MECF_KEYID_INF *pstInfo, uint32_t uiLoad, uint32_t uiPeer);
uint32_t Mecf_Parse_AbiMics(const ITRD_JSON *hRoot, stru_MECF_KEYID_INF *pstInfo, uint32_t uiLoad, uint32_t uiPeer);
uint32_t Mecf_Parse_AbiStorage(const ITRD_JSON *hRoot, stru_MECF_KEYID_INF *pstInfo, uint32_t uiLoad,
                               uint32_t uiPeer);
uint32_t Mecf_Parse_AbiWLAN(const ITRD_JSON *hRoot, stru_MECF_KEYID_INF *pstInfo, uint32_t uiLoad, uint32_t uiPeer);
uint32_t Mecf_Parse_Ability(const ITRD_JSON *hRoot, stru_MECF_KEYID_INF *pstInfo, uint32_t uiLoad);
uint32_t Mecf_Parse_AbilityBuf(const char *pucBuf, stru_MECF_KEYID_INF *pstInfo);
uint32_t Mecf_Parse_EngStatus(const ITRD_JSON *hRoot, stru_MECF_KEYID_INF *pstInfo);
uint32_t Mecf_Parse_EngStatusBuf(const char *pucBuf, stru_MECF_KEYID_INF *pstInfo);
uint32_t Mecf_Parse_BusStatusUnit(const ITRD_JSON *hItem, stru_MECF_KEYID_INF *pstInfo);
uint32_t Mecf_Parse_BusStatus(const ITRD_JSON *hRoot, stru_MECF_KEYID_INF *pstInfo);
uint32_t Mecf_Parse_BusStatusBuf(const char *pucBuf, stru_MECF_KEYID_INF *pstInfo);
uint32_t Mecf_Build_AbiCam(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSign, uint32_t uiSize,
                           char *pucBuf);
uint32_t Mecf_Build_AbiMic(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSign, uint32_t uiSize,
                           char *pucBuf);
uint32_t Mecf_Build_AbiStorage(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSign, uint32_t uiSize,
                               char *pucBuf);
uint32_t Mecf_Build_AbiWLAN(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSign, uint32_t uiSize,
                            char *pucBuf);
// Camera names only; a camera count outside 1 to 8 is written as 1 (the record keeps its count).
uint32_t Mecf_Build_AbiCamCmdBuf(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSize, char *pucBuf);
uint32_t Mecf_Build_Ability(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSign, uint32_t uiSize,
                            char *pucBuf);
uint32_t Mecf_Build_EngStatus(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSize, char *pucBuf);

// Service content bits (mask 31: all five).
enum EN_MECF_SRV_CONTENT : uint32_t {
    EN_MECF_SRV_CONTENT_CLOUD = 1,
    EN_MECF_SRV_CONTENT_PUSH = 2,
    EN_MECF_SRV_CONTENT_EMAIL = 4,
    EN_MECF_SRV_CONTENT_MESSAGE = 8,
    EN_MECF_SRV_CONTENT_CLOUDVIEW = 16,
    EN_MECF_SRV_CONTENT_ALL = 31,
};
uint32_t Mecf_Parse_Service(const ITRD_JSON *hRoot, stru_MECF_KEYID_INF *pstInfo, uint32_t uiLoad, uint32_t uiPeer);
uint32_t Mecf_Parse_ServiceBuf(const char *pucBuf, stru_MECF_KEYID_INF *pstInfo);
uint32_t Mecf_Parse_ServicePush(const ITRD_JSON *hItem, stru_MECF_KEYID_INF *pstInfo);
uint32_t Mecf_Parse_ServiceEmail(const ITRD_JSON *hItem, stru_MECF_KEYID_INF *pstInfo);
uint32_t Mecf_Parse_ServiceCloud(const ITRD_JSON *hItem, stru_MECF_KEYID_INF *pstInfo);
uint32_t Mecf_Parse_ServiceCloudView(const ITRD_JSON *hItem, stru_MECF_KEYID_INF *pstInfo);
uint32_t Mecf_Parse_ServiceMessage(const ITRD_JSON *hItem, stru_MECF_KEYID_INF *pstInfo);
uint32_t Mecf_Parse_SrvSupport(const ITRD_JSON *hRoot, stru_MECF_KEYID_INF *pstInfo);
uint32_t Mecf_Parse_ServiceName(stru_MECF_SERVICE *pstService, const char *pucName);
uint32_t Mecf_Build_ServiceCloud(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSize, char *pucBuf);
uint32_t Mecf_Build_ServiceCloudView(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSize,
                                     char *pucBuf);
uint32_t Mecf_Build_ServicePush(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSize, char *pucBuf);
uint32_t Mecf_Build_ServiceEmail(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSize, char *pucBuf);
uint32_t Mecf_Build_ServiceMessage(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSize, char *pucBuf);
uint32_t Mecf_Build_Service(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSign, uint32_t uiMask,
                            uint32_t uiSize, char *pucBuf);
uint32_t Mecf_Build_ServiceWithCid(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSign, uint32_t uiMask,
                                   uint32_t uiSize, char *pucBuf);
// The "service":[names] member of the SERVICE query; takes the store's mutex.
uint32_t Mecf_Build_SrvSupport(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSize, char *pucBuf);

// Adapter-built forms of the same blocks (text freed with iTrd_Json_Free;
// NULL when there is nothing to write). A member form is the object holding
// that one member. Nothing in the SDK calls them.
char *Mecf_Build_CertificateMalloc(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSign);
char *Mecf_Build_AbiCamMalloc(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSign);
char *Mecf_Build_AbiMicMalloc(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSign);
char *Mecf_Build_AbiStorageMalloc(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSign);
char *Mecf_Build_AbiWLANMalloc(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSign);
char *Mecf_Build_ServicePushMalloc(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId);
char *Mecf_Build_ServiceCloudMalloc(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId);
char *Mecf_Build_ServiceCloudViewMalloc(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId);
char *Mecf_Build_ServiceEmailMalloc(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId);
char *Mecf_Build_ServiceMessageMalloc(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId);
char *Mecf_Build_EngStatusMalloc(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId);
// Builder by engine type: 0 certificate for peers, 1 to 4 unsigned ability
// members, 5 device information (mask 8191), 6 service (signed, mask 31).
uint32_t Mecf_BuildEngPush(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiEngType, uint32_t uiSize,
                           char *pucBuf);

// ---- configuration blocks: device information, timestamps, attention ----
// Device-information items: bit (1 << index) of the content mask, 8191 all.
constexpr uint32_t MECF_DEVINF_MASK_ALL = 8191;
// One item as "key":"value" into a work buffer of this size; 0 past item 12.
constexpr uint32_t MECF_DEVINF_ITEM_BUF_LEN = 4096;
uint32_t Mecf_Build_DeviceInfoItem(stru_MECF_KEYID_INF *pstInfo, uint32_t uiIndex, char *pucBuf);
// File form; with "operator" and "cid" (uploads, the own record's
// commands); a peer's record in a command (language and name only).
uint32_t Mecf_Build_DeviceInfo(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSign, uint32_t uiMask,
                               uint32_t uiSize, char *pucBuf);
uint32_t Mecf_Build_DeviceInfoWithCid(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSign,
                                      uint32_t uiMask, uint32_t uiSize, char *pucBuf);
uint32_t Mecf_Build_DeviceInfoWithCmdSet(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSign,
                                         uint32_t uiMask, uint32_t uiSize, char *pucBuf);
// The own record's versions and device id only with the load flag, its
// location with it or while "country_id" is empty; without the command
// flag a missing "bind_mid" clears it (not in a viewer's own record).
uint32_t Mecf_Parse_DeviceInfo(const ITRD_JSON *hRoot, stru_MECF_KEYID_INF *pstInfo, uint32_t uiLoad, uint32_t uiPeer,
                               uint32_t uiCmd);
uint32_t Mecf_Parse_DeviceInfoBuf(const char *pucBuf, stru_MECF_KEYID_INF *pstInfo);
uint32_t Mecf_Build_TsInf(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSize, char *pucBuf);
uint32_t Mecf_Parse_TsInf(const ITRD_JSON *hRoot, stru_MECF_KEYID_INF *pstInfo);
uint32_t Mecf_Parse_TsInfBuf(const char *pucBuf, stru_MECF_KEYID_INF *pstInfo);
// The store's attention list (key ids only); takes the store's mutex.
uint32_t Mecf_Build_Attention(uint32_t uiSize, char *pucBuf);
// Enters the first 256 CIDs with the current time as their last on-line time.
uint32_t Mecf_Parse_AttentionBuf(const char *pucBuf);

// ---- configuration blocks: business support list and paid packages ----
// Every walk of a support or charge list takes the store's mutex; support
// and charge notices go out after it, with the mutex released.
uint32_t Mecf_Parse_Support(const char *pucBuf, stru_MECF_KEYID_INF *pstInfo);
uint32_t Mecf_Parse_SupportUnit(const ITRD_JSON *hMember, stru_MECF_KEYID_INF *pstInfo, uint32_t uiGen,
                                uint32_t *puiHasCharge);
uint32_t Mecf_Parse_SupportItem(const ITRD_JSON *hUnit, stru_MECF_SUPPORT_ITEM *pstItem);
uint32_t Mecf_Parse_SupportCloud(const ITRD_JSON *hItem, stru_MECF_SUPPORT_ITEM *pstItem);
uint32_t Mecf_Parse_SupportCloudView(const ITRD_JSON *hItem, stru_MECF_SUPPORT_ITEM *pstItem);
uint32_t Mecf_Parse_SupportMessage(const ITRD_JSON *hItem, stru_MECF_SUPPORT_ITEM *pstItem);
uint32_t Mecf_Flush_SupportUnit(stru_MECF_KEYID_INF *pstInfo, uint32_t uiGen);
uint32_t Mecf_Parse_SupportCharge(const ITRD_JSON *hArray, stru_MECF_KEYID_INF *pstInfo, uint32_t uiGen);
uint32_t Mecf_Parse_SupportChargeUnit(const ITRD_JSON *hItem, stru_MECF_KEYID_INF *pstInfo, uint32_t uiGen);
uint32_t Mecf_Flush_SupportCharge(stru_MECF_KEYID_INF *pstInfo, uint32_t uiGen);
uint32_t Mecf_SupportCharge_NoJsonClean(stru_MECF_KEYID_INF *pstInfo);
// Assist file: a package id listed twice is one package.
uint32_t Mecf_Parse_AssistInf(const ITRD_JSON *hRoot, stru_MECF_KEYID_INF *pstInfo);
uint32_t Mecf_Parse_AssistInfBuf(const char *pucBuf, stru_MECF_KEYID_INF *pstInfo);
uint32_t Mecf_Parse_AssistChargeInf(const ITRD_JSON *hArray, stru_MECF_KEYID_INF *pstInfo);
uint32_t Mecf_Parse_AssistChargeUnit(const ITRD_JSON *hItem, stru_MECF_KEYID_INF *pstInfo);
uint32_t Mecf_Build_AssistInf(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSize, char *pucBuf);
// The "business":[names] member of the BUSINESS query; takes the store's mutex.
uint32_t Mecf_Build_BusSupport(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSize, char *pucBuf);
// The own support file as received (key id -1 only).
uint32_t Mecf_Build_PushBusSupport(uint64_t ullKeyId, uint32_t uiSize, char *pucBuf);

// ---- block files ----
// 1 when the name exists in the directory; 1 when the key id's certificate
// file (".db" or ".bak") exists.
uint32_t Mecf_FileIsExist(const char *pucDir, const char *pucName);
uint32_t Mecf_CfgIsExist(uint64_t ullKeyId);
// One engine file of the key id's "sys" directory into the record: 0 loaded,
// 1 missing or unreadable. A ".db" that does not load or parse falls back to
// the ".bak"; the status files need their ".db".
uint32_t Mecf_LoadCertificate(uint64_t ullKeyId, const char *pucDir, stru_MECF_KEYID_INF *pstInfo);
uint32_t Mecf_LoadAbility(uint64_t ullKeyId, const char *pucDir, stru_MECF_KEYID_INF *pstInfo);
uint32_t Mecf_LoadDeviceInfo(uint64_t ullKeyId, const char *pucDir, stru_MECF_KEYID_INF *pstInfo);
uint32_t Mecf_LoadSupport(uint64_t ullKeyId, const char *pucDir, stru_MECF_KEYID_INF *pstInfo);
uint32_t Mecf_LoadService(uint64_t ullKeyId, const char *pucDir, stru_MECF_KEYID_INF *pstInfo);
uint32_t Mecf_LoadAssistInf(uint64_t ullKeyId, const char *pucDir, stru_MECF_KEYID_INF *pstInfo);
uint32_t Mecf_LoadTsInf(uint64_t ullKeyId, const char *pucDir, stru_MECF_KEYID_INF *pstInfo);
uint32_t Mecf_LoadEngStatus(uint64_t ullKeyId, const char *pucDir, stru_MECF_KEYID_INF *pstInfo);
uint32_t Mecf_LoadBusStatus(uint64_t ullKeyId, const char *pucDir, stru_MECF_KEYID_INF *pstInfo);
// Enciphers the text in place (room for 8 more bytes behind the length)
// and saves the ".db", then the ".bak" from the same bytes while the own
// device keeps local recordings. A failed save leaves the old copies.
uint32_t Mecf_SyncEngSaveFile(uint64_t ullKeyId, uint32_t uiLevel, const char *pucDir, const char *pucName,
                              unsigned char *pucText, uint32_t uiLen);
uint32_t Mecf_SyncEngRmvFile(const char *pucDir, const char *pucName);
// The support text as received.
uint32_t Mecf_SyncFileEngSupport(uint64_t ullKeyId, const char *pucText);
// Block writers: the file form built under the store's mutex, saved with it
// released. The key-id forms look the record up first (2 without one). An
// engine status with nothing pending removes its files.
uint32_t Mecf_SyncFileEngCertificate(stru_MECF_KEYID_INF *pstInf);
uint32_t Mecf_SyncFileEngAbility(stru_MECF_KEYID_INF *pstInf);
uint32_t Mecf_SyncFileEngDevInf(stru_MECF_KEYID_INF *pstInf);
uint32_t Mecf_SyncFileEngServiceInf(stru_MECF_KEYID_INF *pstInf);
uint32_t Mecf_SyncFileEngAssistInf(stru_MECF_KEYID_INF *pstInf);
uint32_t Mecf_SyncFileEngTsInf(stru_MECF_KEYID_INF *pstInf);
uint32_t Mecf_SyncFileEngStatus(stru_MECF_KEYID_INF *pstInf);
uint32_t Mecf_SyncFileKeyIdEngCertificate(uint64_t ullKeyId);
uint32_t Mecf_SyncFileKeyIdEngAbility(uint64_t ullKeyId);
uint32_t Mecf_SyncFileKeyIdEngDevInf(uint64_t ullKeyId);
uint32_t Mecf_SyncFileKeyIdEngServiceInf(uint64_t ullKeyId);
uint32_t Mecf_SyncFileKeyIdEngAssistInf(uint64_t ullKeyId);
uint32_t Mecf_SyncFileKeyIdEngTsInf(uint64_t ullKeyId);
uint32_t Mecf_SyncFileKeyIdEngStatus(uint64_t ullKeyId);
// The need bits of the record's units ({"B_TIMERECORD":8}); none pending
// removes the file.
uint32_t Mecf_SyncFileBusStatus(stru_MECF_KEYID_INF *pstInf);
// The own attention file; an empty list removes it.
uint32_t Mecf_SyncAttentionFile();
// Raises the dirty counter of the file holding the change type (0 to 6).
uint32_t Mecf_SyncFileSet(stru_MECF_KEYID_INF *pstInf, uint32_t uiType);
// Every block file of the key id into the record, in a fixed order; a
// missing block is asked of the info server (ability and device
// information for peers only). 0, 1 no path, 2 no record.
uint32_t Mecf_LoadCfg(uint64_t ullKeyId, stru_MECF_KEYID_INF *pstInfo);

