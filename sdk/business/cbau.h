// The account module (Cbau, module 15 "cbau_manage"): the login and logout
// of the SDK, what the object interface hears of the own device's and the
// peers' authentication, and (user-system flag 1) a user account of the
// service with its list of peer devices.
//
// Login: Cbau_Start -> Cbbs_Start (business modules) -> Cbau_StartTras
// (server-link, auther, registered-CID and peer callbacks, the device's
// user, Tras_Start). Logout: Cbau_Stop -> Cbbs_Stop -> Tras_Stop. A failed
// Tras_Start undoes the start, so the next login starts cleanly.
//
// Threads and locks: the transport callbacks run on "TrasEventCBThread",
// Start and Stop on their caller's thread (one at a time), the timer tick
// on "COS_PID_MGR", reply handlers on "HttpClientThread". One recursive
// mutex (Cbau_Lock) guards the whole record and the peer list; it is taken
// for reads and changes and released before a report is sent, a request is
// made or the transport or the store is called, so reports still leave on
// the callback's thread in order. The byte flags other threads read
// without it (ucStart, ucAutherOk, ucServerConn, ucLogoutStep) are atomics.
// The mutex lives with the process, so a late callback after
// Cbau_Destroy finds the module uninitialised and does nothing.
//
// Peer records are allocated zeroed and never freed before Cbau_Destroy; a
// record with uiUsed 0 is free for reuse. Pointers the find functions hand
// out stay meaningful only while the caller holds Cbau_Lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "cos_list.h"
#include "cos_msg.h"
#include "cos_qtimer.h"
#include "cos_thread.h"

inline constexpr const char *CBAU_LOGSTR = "PID_CBAU";

constexpr uint32_t CBAU_PID = 15;            // "cbau_manage"
constexpr uint32_t CBAU_PID_SA = 3;          // the object interface
constexpr uint32_t CBAU_MSG_TIMER = 1000;    // the module timer's message id
constexpr uint32_t CBAU_TIMER_MS = 1000;
constexpr uint32_t CBAU_PEER_MAX = 200;      // peer records an add accepts
constexpr uint32_t CBAU_BINDCHECK_FIRST = 120;
constexpr uint32_t CBAU_LOGOUT_WAIT_MS = 50;  // logout wait: 20 x 50 ms
constexpr uint32_t CBAU_LOGOUT_WAIT_TRIES = 20;
constexpr uint8_t CBAU_LOGOUT_DONE = 3;

// Own-device steps (message 0).
enum EN_CBAU_DEV_STEP : uint32_t {
    EN_CBAU_DEV_STEP_INIT = 0,
    EN_CBAU_DEV_STEP_AUTHERD = 3,
    EN_CBAU_DEV_STEP_CONNSERVER = 4,
    EN_CBAU_DEV_STEP_ONLINE = 5,
    EN_CBAU_DEV_STEP_FAIL = 10,
};
// Peer steps (message 5).
enum EN_CBAU_PEER_STEP : uint32_t {
    EN_CBAU_PEER_STEP_INIT = 0,
    EN_CBAU_PEER_STEP_AUTHERD = 1,
    EN_CBAU_PEER_STEP_ONLINE = 2,
    EN_CBAU_PEER_STEP_CANUSE = 3,
    EN_CBAU_PEER_STEP_FAIL = 10,
};
// User-system login steps (message 10).
enum EN_CBAU_USR_STEP : uint32_t {
    EN_CBAU_USR_STEP_INIT = 0,
    EN_CBAU_USR_STEP_READCFG = 1,
    EN_CBAU_USR_STEP_STARTLOGIN = 2,
    EN_CBAU_USR_STEP_SUCCESS = 4,
    EN_CBAU_USR_STEP_LOGINERR = 10,
};
const char *Cbau_GetDevStepStr(uint32_t uiStep);
const char *Cbau_GetPeerStepStr(uint32_t uiStep);
const char *Cbau_GetUsrStepStr(uint32_t uiStep);

// Messages from module 15 to module 3.
enum EN_CBAU_SAMSG : uint32_t {
    EN_CBAU_SAMSG_SELFDEVAUTHERSTATUS = 0,
    EN_CBAU_SAMSG_PEERDEVAUTHERSTATUS = 5,
    EN_CBAU_SAMSG_USRLOGSTEPSTATUS = 10,
    EN_CBAU_SAMSG_REGISTVERIFYCODE = 100,
    EN_CBAU_SAMSG_SERVICEVERIFYCODE = 101,
    EN_CBAU_SAMSG_USRREGISTSTATUS = 102,
    EN_CBAU_SAMSG_LOGINSTATUS = 103,
    EN_CBAU_SAMSG_USRLOGOUTSTATUS = 104,
    EN_CBAU_SAMSG_USRBINDSTATUS = 106,
    EN_CBAU_SAMSG_USRFINDPASSWDSTATUS = 107,
    EN_CBAU_SAMSG_USRRESETPASSWDSTATUS = 108,
    EN_CBAU_SAMSG_USRGETTASKPOINTSTATUS = 109,
    EN_CBAU_SAMSG_USRADDCIDSTATUS = 110,
    EN_CBAU_SAMSG_USRUPDATECIDSTATUS = 111,
    EN_CBAU_SAMSG_USRDELETECIDSTATUS = 112,
    EN_CBAU_SAMSG_USRSYNCCIDLISTSTATUS = 113,
    EN_CBAU_SAMSG_USRBINDCIDREMOVESTATUS = 114,
    EN_CBAU_SAMSG_SENDTESTEMAISTATUS = 115,
    EN_CBAU_SAMSG_TRANSFERSTATUS = 116,
    EN_CBAU_SAMSG_SETUSRINF = 117,
    EN_CBAU_SAMSG_BINZELCID = 118,
    EN_CBAU_SAMSG_UNBINZELCID = 119,
    EN_CBAU_SAMSG_SYNTOTALPOINT = 121,
    EN_CBAU_SAMSG_GETCIDBINDACCOUNTINF = 122,
    EN_CBAU_SAMSG_USRNORIGHTCIDREMOVESTATUS = 123,
};
// Keys of those messages.
enum EN_CBAU_SAMSG_KEY : uint32_t {
    EN_CBAU_KEY_DEVSTEP = 0,
    EN_CBAU_KEY_PEERSTEP = 1,
    EN_CBAU_KEY_USRSTEP = 2,
    EN_CBAU_KEY_CODE = 3,         // SDK result code
    EN_CBAU_KEY_CID = 4,          // 64-bit
    EN_CBAU_KEY_REQID = 5,        // the caller's request id
    EN_CBAU_KEY_VERIFYCODE = 6,   // text
    EN_CBAU_KEY_TASKPOINT = 7,
    EN_CBAU_KEY_TOTALPOINT = 8,   // 64-bit in message 121
    EN_CBAU_KEY_VALUE = 10,
    EN_CBAU_KEY_MID = 11,         // text
    EN_CBAU_KEY_ACCOUNT = 12,     // text
    EN_CBAU_KEY_MOBILE = 13,      // text
    EN_CBAU_KEY_FREQUENCY = 14,
};

// Result codes reported by the callbacks for a local entry's pending add.
constexpr uint32_t CBAU_ERR_PEER_OFFLINE = 2100;
constexpr uint32_t CBAU_ERR_PEER_PASSWD = 2101;

// List status (uiCidStatus) and sub-status (uiChildStatus) of a peer record.
enum EN_CBAU_CID_STATUS : uint32_t {
    EN_CBAU_CID_STATUS_SYNCED = 0,
    EN_CBAU_CID_STATUS_UPDATING = 1,
    EN_CBAU_CID_STATUS_ADDING = 2,
    EN_CBAU_CID_STATUS_DELETING = 3,
    EN_CBAU_CID_STATUS_LOCALADD = 11,
    EN_CBAU_CID_STATUS_LOCALREACH = 12,
    EN_CBAU_CID_STATUS_REMOVE = 13,
};
enum EN_CBAU_CHILD_STATUS : uint32_t {
    EN_CBAU_CHILD_WAIT = 0,
    EN_CBAU_CHILD_REACHABLE = 1,
    EN_CBAU_CHILD_ADDSENT = 2,
    EN_CBAU_CHILD_ADDED = 3,
    EN_CBAU_CHILD_OFFLINE = 4,
    EN_CBAU_CHILD_BADPASSWD = 5,
    EN_CBAU_CHILD_DELSENT = 6,
    EN_CBAU_CHILD_GONE = 7,
    EN_CBAU_CHILD_REMOVE = 13,
};

constexpr uint32_t CBAU_TEXT_128 = 128;
constexpr uint32_t CBAU_TEXT_64 = 64;
constexpr uint32_t CBAU_TEXT_32 = 32;

// Member information.
struct stru_CBAU_USR_INF {
    uint32_t uiMarried;
    uint32_t uiSex;
    char aucAddress[128];
    char aucBirthday[32];
    char aucCity[128];
    char aucCountry[32];
    char aucMid[128];
    char aucNickname[128];
    char aucProvice[64];
};

// A peer entry passed in and out of the account operations.
struct stru_CBAU_PEER_INF {
    uint64_t llCid;
    char aucUsr[128];
    char aucPasswd[64];
    uint32_t uiInSysFlag;
};

// One peer device of the account.
struct stru_CBAU_CID_INF {
    uint32_t uiUsed;
    uint32_t uiSyncMark;
    uint32_t uiReqId;
    uint32_t uiCidStatus;    // EN_CBAU_CID_STATUS
    uint32_t uiChildStatus;  // EN_CBAU_CHILD_STATUS
    uint32_t uiInSysFlag;
    uint32_t uiBindReqId;
    uint8_t ucAddReport;
    uint8_t ucUpdateReport;
    uint8_t ucOpType;     // 1 add, 2 update
    uint8_t ucDelReason;  // 0 user, 1 bound to another account, 2 no right
    uint64_t llCid;
    char aucUsr[128];
    char aucPasswd[64];
    stru_COS_LIST_NODE stNode;
};

// The module record (one, global). Fields from uiMemPwdFlag to aucUserAddr
// are the account part, cleared as a whole when the account changes.
struct stru_CBAU_MGR {
    std::atomic<uint8_t> ucInit{0};
    std::atomic<uint8_t> ucStart{0};
    std::atomic<uint8_t> ucAutherOk{0};
    std::atomic<uint8_t> ucServerConn{0};
    uint8_t ucReportNow = 0;
    uint8_t ucAutherReported = 0;
    uint8_t ucSessionStep = 0;
    uint8_t ucSyncStep = 0;
    uint8_t ucLoginReportLate = 0;
    uint8_t ucSubscribe = 0;
    uint8_t ucBindCheckCnt = 0;
    uint8_t ucRefreshStep = 0;
    uint8_t ucQueryAccStep = 0;
    uint8_t ucSaveFlag = 0;
    std::atomic<uint8_t> ucLogoutStep{0};
    uint8_t ucRegetAddrStep = 0;
    uint32_t ucSessionCnt = 0;
    uint32_t ucSyncCnt = 0;
    uint32_t ucRefreshCnt = 0;
    uint32_t ucQueryAccCnt = 0;
    uint32_t ucRegetAddrCnt = 0;
    uint8_t ucUsrSystemFlag = 0;
    uint8_t ucRegistQueryCnt = 0;
    uint8_t ucRegistStep = 0;
    uint8_t ucFreshStep = 0;
    uint8_t ucNodeChgCnt = 0;
    uint8_t ucNodeProcCnt = 0;
    uint8_t ucRegistTotalCnt = 0;
    uint32_t ucSyncRetry = 0;
    uint32_t ucSessionRetry = 0;
    uint32_t ucRefreshRetry = 0;
    uint32_t ucQueryAccRetry = 0;
    uint8_t ucServerFirst = 0;
    uint32_t uiRegistReqId = 0;
    uint32_t uiFreshReqId = 0;
    uint32_t uiLastFreshTime = 0;
    uint32_t uiLateLoginReqId = 0;
    uint32_t uiPeerCount = 0;
    COS_TIMER hTimer = nullptr;
    // ---- account part ----
    uint32_t uiMemPwdFlag = 0;
    uint32_t uiBAutoLogin = 0;
    uint32_t uiType = 0;
    uint32_t uiRegistFlag = 0;
    uint32_t uiLoginFlag = 0;
    uint32_t uiTotalPoint = 0;
    uint32_t uiAdvertFlag = 0;
    char aucAccount[128] = {};
    char aucPasswd[64] = {};
    char aucSessionId[64] = {};
    char aucSessionOut[64] = {};
    char aucAutherStamp[64] = {};
    char aucCidListStamp[64] = {};
    char aucAccountStamp[64] = {};
    char aucMid[64] = {};
    char aucMidOut[64] = {};
    char aucMobile[32] = {};
    char aucShareUrl[512] = {};
    stru_CBAU_USR_INF stUsrInf = {};
    uint32_t uiAuthRegion = 0;
    uint32_t uiReqRegion = 0;
    char aucUserAddr[256] = {};
    // ---- end of the account part ----
    stru_COS_LIST stPeerList = {};
    uint32_t uiTimerCnt = 0;  // ticks run while authenticated
};

// ---- life cycle (after the OS layer is up) ----
// 0; a second call does nothing.
uint32_t Cbau_Init(uint8_t ucUsrSystemFlag);
uint32_t Cbau_Destroy();
// Login: 0 (also when already started) or the failure of the transport's
// start (the start then undone).
uint32_t Cbau_Start();
// Logout: 0.
uint32_t Cbau_Stop();
uint32_t Cbau_StartTras();
// Module 15's message handler: 1 for NULL, else 0.
uint32_t Cbau_Manage_RecvMsg(stru_COS_MSG *pstMsg);

// ---- transport callbacks ("TrasEventCBThread") ----
void Cbau_SelfDevAutherStatus(uint8_t ucState, uint32_t uiCode);
void Cbau_MediaServerStatus(uint8_t ucState);
void Cbau_RecvCidInfo(uint64_t llCid, const uint8_t *pucInfo);
void Cbau_PeerListProcSubStatus(uint64_t llCid, uint32_t uiSubState);
void Cbau_PeerPubStatus(uint64_t llCid, uint32_t uiState);
void Cbau_PeerUpdateEvent(uint64_t llCid, uint32_t uiBits);

// ---- the record and the peer records ----
stru_CBAU_MGR *Cbau_GetMgr();
void Cbau_Lock();
void Cbau_UnLock();
void Cbau_SetSaveFlag(stru_CBAU_MGR *pstMgr);
// Under the lock: the in-use record of the CID, or NULL.
stru_CBAU_CID_INF *Cbau_FindPeerCidFromListByCid(uint64_t llCid);
// Under the lock: the first in-use record with that (non-zero) pending
// request id, or NULL; a freed record never matches.
stru_CBAU_CID_INF *Cbau_FindPeerCidByReqId(uint32_t uiReqId);
// The first free record made ready for a new owner (its status kept), or NULL.
stru_CBAU_CID_INF *Cbau_GetFreePeerNode();
// Appends a record (allocated zeroed with COS_MALLOCCLR; the module frees it
// at Cbau_Destroy). 0; 2 NULL.
uint32_t Cbau_AddPeerNode(stru_CBAU_CID_INF *pstCidInf);
uint32_t Cbau_ResetPeerCidList();
// Reads a business file of the own device whole, whatever its length:
// 0 with a NUL-terminated text (free()d by the caller) and its length;
// 1 no file (nothing allocated); 3 no memory.
uint32_t Cbau_LoadBusText(const char *pucFile, char **ppucText, uint32_t *puiLen);

// ---- account file and operations, timer (user-system flag 1) ----
// Called without Cbau_Lock held; each takes it for the record itself.
//
// Account file: "cbau.cfg" and "cbau.tmp" in the own "bus" folder,
// enciphered by the store. At most CBAU_PEER_MAX peer records are taken
// from files; further entries are skipped with one log line.
uint32_t Cbau_LoadCfg(uint32_t uiFullFlag);
uint32_t Cbau_LoadCidTmpCfg();
// 0; 1 when the text does not parse (only its length is logged).
uint32_t Cbau_ParseCfg(const char *pucText, uint32_t uiLen, uint32_t uiFullFlag);
uint32_t Cbau_ParseCidTmpCfg(const char *pucText);
// Writes "cbau.cfg" when forced or when the save flag is set; also
// "cbau.tmp" (written, or deleted without local entries) while no session
// id is stored. 0.
uint32_t Cbau_SaveCfg(stru_CBAU_MGR *pstMgr, uint32_t uiForce);
uint32_t Cbau_SaveCidTmpCfg(stru_CBAU_MGR *pstMgr);
uint32_t Cbau_Proc_TimerMsg();

// Operations with a request: each takes the caller's request id and reports
// its outcome with it (module 15 -> 3) exactly once; 1012 when not allowed.
// Reply handlers (PFUN_MEAU_RSP) run on "HttpClientThread" and return 0.
uint32_t Cbau_UsrGetRegstVerifycode(const char *pucMobile, uint32_t uiReqId);
uint32_t Cbau_UsrGetServiceVerifycode(const char *pucMobile, uint32_t uiReqId);
uint32_t Cbau_UsrRegstByEmail(const char *pucAccount, const char *pucPasswd, uint32_t uiReqId);
// 1 when the mobile account is already registered (reported 1107).
uint32_t Cbau_UsrRegstByMobile(const char *pucMobile, const char *pucPasswd, const char *pucVerifyCode,
                               uint32_t uiReqId);
uint32_t Cbau_UsrLoginByEmail(const char *pucAccount, const char *pucPasswd, uint32_t uiReqId);
uint32_t Cbau_UsrLoginByMobile(const char *pucMobile, const char *pucPasswd, uint32_t uiReqId);
uint32_t Cbau_UsrLoginByVerifycode(const char *pucMobile, const char *pucVerifyCode, uint32_t uiReqId);
uint32_t Cbau_UsrLoginByThirdSymBol(const char *pucSymbol, const char *pucAccount, const char *pucPasswd,
                                    uint32_t uiReqId);
// The send's result (a failed send is reported at once with 0).
uint32_t Cbau_UsrLogout(uint32_t uiReqId);
uint32_t Cbau_UsrBindMobile(const char *pucMobile, const char *pucVerifyCode, uint32_t uiReqId);
uint32_t Cbau_UsrBindEmail(const char *pucEmail, const char *pucVerifyCode, uint32_t uiReqId);
uint32_t Cbau_UsrFindPassWdByEmail(const char *pucEmail, uint32_t uiReqId);
uint32_t Cbau_UsrRestPassWdByPhone(const char *pucMobile, const char *pucNewPasswd, const char *pucVerifyCode,
                                   uint32_t uiReqId);
uint32_t Cbau_UsrGetOneTaskPoint(uint32_t uiTaskId, uint32_t uiReqId);
// The subscription's result; 1 when no record can be had (no report).
uint32_t Cbau_UsrAddPeerCid(uint32_t uiReqId, const stru_CBAU_PEER_INF *pstPeer);
uint32_t Cbau_UsrUpdatePeerCid(uint32_t uiReqId, const stru_CBAU_PEER_INF *pstPeer);
uint32_t Cbau_UsrDeletePeerCid(uint64_t llCid, uint32_t uiReqId);
uint32_t Cbau_UsrFreshPeerCidlist(uint32_t uiReqId);
uint32_t Cbau_SendTestEmail(const char *pucEmail, const char *const *ppucParams, uint32_t uiCount,
                            uint32_t uiReqId);
uint32_t Cbau_TransferBusiness(uint64_t llFromCid, uint64_t llToCid, uint32_t uiReqId);
// The send's result; 0 without a change (no request, no report).
uint32_t Cbau_SetUsrInf(uint32_t uiReqId, const stru_CBAU_USR_INF *pstInf);
uint32_t Cbau_BindZelCid(uint64_t llCid, uint32_t uiReqId);
uint32_t Cbau_UnBindZelCid(uint64_t llCid, uint32_t uiReqId);
uint32_t Cbau_SynTotalPoint(uint32_t uiReqId);
uint32_t Cbau_GetCidBindAccountInf(const char *pucMid, uint32_t uiReqId);

uint32_t Cbau_ProcRegstVerifycodeRsp(uint32_t uiReqId, const char *pucBody, uint32_t uiLen, void *pvUserData);
uint32_t Cbau_ProcServiceVerifycodeRsp(uint32_t uiReqId, const char *pucBody, uint32_t uiLen, void *pvUserData);
uint32_t Cbau_ProcUsrRegstRsp(uint32_t uiReqId, const char *pucBody, uint32_t uiLen, void *pvUserData);
uint32_t Cbau_ProcRegstStatusRsp(uint32_t uiReqId, const char *pucBody, uint32_t uiLen, void *pvUserData);
uint32_t Cbau_ProcUsrLoginOperation(uint32_t uiReqId, const char *pucBody, uint32_t uiLen, void *pvUserData);
uint32_t Cbau_ProcUsrLogoutRsp(uint32_t uiReqId, const char *pucBody, uint32_t uiLen, void *pvUserData);
uint32_t Cbau_ProcUsrBindRsp(uint32_t uiReqId, const char *pucBody, uint32_t uiLen, void *pvUserData);
uint32_t Cbau_ProcFindPassWdRsp(uint32_t uiReqId, const char *pucBody, uint32_t uiLen, void *pvUserData);
uint32_t Cbau_ProcRestPassWdRsp(uint32_t uiReqId, const char *pucBody, uint32_t uiLen, void *pvUserData);
uint32_t Cbau_ProcTaskPointRsp(uint32_t uiReqId, const char *pucBody, uint32_t uiLen, void *pvUserData);
uint32_t Cbau_ProcAddPeerCidRsp(uint32_t uiReqId, const char *pucBody, uint32_t uiLen, void *pvUserData);
uint32_t Cbau_ProcUpdatePeerCidRsp(uint32_t uiReqId, const char *pucBody, uint32_t uiLen, void *pvUserData);
uint32_t Cbau_ProcDeltePeerCidRsp(uint32_t uiReqId, const char *pucBody, uint32_t uiLen, void *pvUserData);
uint32_t Cbau_ProcSyncCidlistRsp(uint32_t uiReqId, const char *pucBody, uint32_t uiLen, void *pvUserData);
uint32_t Cbau_ProcAutherSessionRsp(uint32_t uiReqId, const char *pucBody, uint32_t uiLen, void *pvUserData);
uint32_t Cbau_ProcRefreshUsrRsp(uint32_t uiReqId, const char *pucBody, uint32_t uiLen, void *pvUserData);
uint32_t Cbau_ProcQueryAccountInfRsp(uint32_t uiReqId, const char *pucBody, uint32_t uiLen, void *pvUserData);
void Cbau_ProcrRegetUsrAddrRsp(uint32_t uiReqId, uint32_t uiResult, void *pvUserData);
// Applies a received list (0 the timer's sync, 1 the user's refresh).
uint32_t Cbau_ProcCidListSyncResult(uint32_t uiUsrFlag);
uint32_t Cbau_ProcSendTestEmailRsp(uint32_t uiReqId, const char *pucBody, uint32_t uiLen, void *pvUserData);
uint32_t Cbau_ProcTransferRsp(uint32_t uiReqId, const char *pucBody, uint32_t uiLen, void *pvUserData);
uint32_t Cbau_ProcSetUsrInfRsp(uint32_t uiReqId, const char *pucBody, uint32_t uiLen, void *pvUserData);
uint32_t Cbau_ProcBindZelCidRsp(uint32_t uiReqId, const char *pucBody, uint32_t uiLen, void *pvUserData);
uint32_t Cbau_ProcUnBindZelCidRsp(uint32_t uiReqId, const char *pucBody, uint32_t uiLen, void *pvUserData);
uint32_t Cbau_ProcSyncPointRsp(uint32_t uiReqId, const char *pucBody, uint32_t uiLen, void *pvUserData);
uint32_t Cbau_ProcGetAccountByMidRsp(uint32_t uiReqId, const char *pucBody, uint32_t uiLen, void *pvUserData);

// Local getters and setters (flag 0: 1). The text getters copy under the
// lock into the record's out buffers: they serve one calling thread (the
// object interface's), whose pointer stays valid until its next call.
uint32_t Cbau_SetMemoryUsrPasswdFlag(uint32_t uiFlag);
uint32_t Cbau_SetAutoLoginFlag(uint32_t uiFlag);
uint32_t Cbau_SetUsrSessionId(const char *pucSessionId);
// Account 128 bytes, password 64 (only when *puiMemPwdFlag is 1 on entry).
uint32_t Cbau_GetUsrLoginInf(char *pucAccount, char *pucPasswd, uint32_t *puiType, uint32_t *puiMemPwdFlag,
                             uint32_t *puiAutoLogin);
uint32_t Cbau_GetUsrInf(stru_CBAU_USR_INF *pstInf);
uint32_t Cbau_GetUsrSessionId(const char **ppucSessionId);
uint32_t Cbau_GetUsrMid(const char **ppucMid);
uint32_t Cbau_GetAdvertFlag(uint32_t *puiFlag);
uint32_t Cbau_GetUsrTotalPoint(uint32_t *puiPoint);
// A copy of the share URL (cut to the buffer).
uint32_t Cbau_GetShareUrl(char *pucUrl, uint32_t uiSize);
// An array (COS_FREE by the caller) of the listed peers, or NULL with 0.
uint32_t Cbau_GetPeerCidlist(stru_CBAU_PEER_INF **ppstList, uint32_t *puiCount);
uint32_t Cbau_GetCidBindFlag(uint64_t llCid, uint32_t *puiFlag);
uint32_t Cbau_GetRequestId(uint32_t *puiReqId);
uint32_t Cbau_CancelRequest(uint32_t uiReqId);
uint32_t Cbau_SetBussChgFlag(uint64_t llCid);

// ---- transport shortcuts (each forwards and returns its result) ----
uint32_t Cbau_SetMaxSessionNum(uint32_t uiNum);
uint32_t Cbau_GetCurSessionNum(uint32_t *puiNum);
uint32_t Cbau_GetCurSessionCids(uint64_t *pllCids, uint32_t *puiCount);
uint32_t Cbau_StartLanSearch();
uint32_t Cbau_SetPeerLanSearchCallback(void (*pfunLanSearch)(uint64_t, const char *, uint8_t));
uint32_t Cbau_StopLanSearch();
uint32_t Cbau_IsPeerInLan(uint64_t llCid);
uint32_t Cbau_GetPeerSubState(uint64_t llCid, uint32_t *puiState);
uint8_t Cbau_GetPeerSlotType(uint64_t llCid);
uint32_t Cbau_SetLocalIp(const char *pucIp);

// ---- reports (module 15 -> 3): 1 no message, else the send's result ----
uint32_t Cbau_ReportSelfDevAutherStatus(uint32_t uiStep, uint32_t uiCode);
uint32_t Cbau_ReportPeerDevAutherStatus(uint64_t llCid, uint32_t uiStep, uint32_t uiCode);
uint32_t Cbau_ReportUsrLogStepStatus(uint32_t uiStep, uint32_t uiCode, uint32_t uiValue);
uint32_t Cbau_ReportRegistVerifyCode(uint32_t uiReqId, uint32_t uiCode, const char *pucVerifyCode);
uint32_t Cbau_ReportServiceVerifyCode(uint32_t uiReqId, uint32_t uiCode, const char *pucVerifyCode);
uint32_t Cbau_ReportUsrRegistStatus(uint32_t uiReqId, uint32_t uiCode);
uint32_t Cbau_ReportLoginStatus(uint32_t uiReqId, uint32_t uiCode);
uint32_t Cbau_ReportUsrLogoutStatus(uint32_t uiReqId, uint32_t uiCode);
uint32_t Cbau_ReportUsrBindStatus(uint32_t uiReqId, uint32_t uiCode);
uint32_t Cbau_ReportUsrFindPasswdStatus(uint32_t uiReqId, uint32_t uiCode);
uint32_t Cbau_ReportUsrResetPasswdStatus(uint32_t uiReqId, uint32_t uiCode);
uint32_t Cbau_ReportUsrGetTaskPointStatus(uint32_t uiReqId, uint32_t uiCode, uint32_t uiTaskPoint,
                                          uint32_t uiTotalPoint, uint32_t uiFrequency);
uint32_t Cbau_ReportUsrAddCidStatus(uint32_t uiReqId, uint32_t uiCode);
uint32_t Cbau_ReportUsrUpdateCidStatus(uint32_t uiReqId, uint32_t uiCode);
uint32_t Cbau_ReportUsrDeleteCidStatus(uint32_t uiReqId, uint32_t uiCode);
uint32_t Cbau_ReportUsrSyncCidListStatus(uint32_t uiReqId, uint32_t uiCode);
uint32_t Cbau_ReportUsrBindCidRemoveStatus(uint64_t llCid);
uint32_t Cbau_ReportSendTestEmaiStatus(uint32_t uiReqId, uint32_t uiCode);
uint32_t Cbau_ReportTransferStatus(uint32_t uiReqId, uint32_t uiCode);
uint32_t Cbau_ReportSetUsrInf(uint32_t uiReqId, uint32_t uiCode);
uint32_t Cbau_ReportBinZelCid(uint32_t uiReqId, uint32_t uiCode);
uint32_t Cbau_ReportUnBinZelCid(uint32_t uiReqId, uint32_t uiCode);
uint32_t Cbau_ReportSynTotalPoint(uint32_t uiReqId, uint32_t uiCode, uint64_t ullTotalPoint);
uint32_t Cbau_ReportGetCidBindAccountInf(uint32_t uiReqId, uint32_t uiCode, const char *pucAccount,
                                         const char *pucMobile);
uint32_t Cbau_ReportUsrNoRightCidRemoveStatus(uint64_t llCid);
