// What the info-server exchange shares between its files (never included
// from another folder): the query job and the two upload jobs, the answer
// buffer they fill on the HTTP client's thread, the neighbour calls of the
// exchange, the answer parsers and the deferral of change notices while a
// block is applied under the store's mutex.
//
// Jobs live in the manager's lists (stQueryList, stSyncEngList,
// stSyncBusList); their states, counters and back-offs change under the
// store's mutex. Only the store's thread removes jobs, and only while no
// request of theirs is out, so a job stays valid for its callbacks. The
// answer buffer is filled and freed without the mutex: one request of a job
// (item) is out at a time.
#pragma once

#include <cstdint>
#include <string>

#include "mecf_int.h"

// ---- answer buffer ----
constexpr uint32_t MECF_QUERY_RECV_MAX = 8192;  // a query answer must stay below this
constexpr uint32_t MECF_SYNC_RECV_MAX = 4000;   // an upload acknowledgement must stay below this

struct stru_MECF_RECV_BUF {
    char *pucBuf;        // allocated on the first piece
    uint32_t uiLen;      // bytes received
    uint32_t uiOverlong; // a piece was dropped: the answer is never parsed
};
// Appends a piece; a piece that would bring the length to the limit or
// beyond marks the answer overlong. False when the piece was not kept.
bool Mecf_RecvAppend(stru_MECF_RECV_BUF *pstRecv, const unsigned char *pucData, uint32_t uiLen, uint32_t uiMax);
void Mecf_RecvFree(stru_MECF_RECV_BUF *pstRecv);
// The answer deciphered in place and terminated; false (buffer freed) when
// missing, overlong or undecipherable. *pbUnusable tells a missing or
// overlong answer from one that does not decipher.
bool Mecf_RecvOpen(stru_MECF_RECV_BUF *pstRecv, uint32_t uiMax, bool *pbUnusable);

// ---- query jobs ----
struct stru_MECF_QUERY;
struct stru_MECF_QUERY_ITEM {
    uint32_t uiState;     // EN_MECF_TASK_STATE
    uint32_t uiKind;      // EN_MECF_QUERY_TYPE
    uint32_t uiLastCode;  // "code" of the last failed answer
    stru_MECF_RECV_BUF stRecv;
    stru_MECF_QUERY *pFather;
};

struct stru_MECF_QUERY {
    uint64_t ullKeyId;
    uint32_t uiTick;         // passes since the last reset
    uint32_t uiBackoff;      // the job's items start only while the back-off is below the tick
    uint32_t uiAuthWait;     // passes that found the authentication not passed
    uint32_t uiIdlePasses;   // consecutive passes with all items IDLE
    stru_MECF_QUERY_ITEM astItem[EN_MECF_QUERY_TYPE_NUM];
    stru_COS_LIST_NODE stNode;
};

// ---- upload jobs ----
// What both kinds of upload keep about their request.
struct stru_MECF_SYNC_CORE {
    uint32_t uiState;     // EN_MECF_TASK_STATE 0 to 4
    uint32_t uiInFlight;  // uploads out (0 or 1)
    uint32_t uiLastCode;  // "code" of the last refused answer
    uint32_t uiAttempt;   // number of the upload out, or of the last one
    uint32_t uiSettled;   // number of the last upload whose outcome was taken
    uint32_t uiBackoff;   // passes between retries after a transport failure
    uint32_t uiWait;      // passes still to wait before the next try
    stru_MECF_RECV_BUF stRecv;
};

struct stru_MECF_SYNC_ENG {
    uint64_t ullKeyId;
    uint32_t uiType;     // EN_MECF_CFG_TYPE 1 to 6
    uint32_t uiContent;  // content bits gathered so far
    stru_MECF_SYNC_CORE stCore;
    stru_COS_LIST_NODE stNode;
};

struct stru_MECF_SYNC_BUS {
    uint64_t ullKeyId;
    uint32_t uiModuleId;
    PFUN_MECF_CFG_DL pfunCfgDl;
    PFUN_MECF_CFG_UL pfunCfgUl;
    stru_MECF_SYNC_CORE stCore;
    stru_COS_LIST_NODE stNode;
};

// Retry spacing of an upload after a transport failure or an unusable
// answer: 5 passes, doubling, at most 300 (about five minutes).
constexpr uint32_t MECF_SYNC_BACKOFF_FIRST = 5;
constexpr uint32_t MECF_SYNC_BACKOFF_MAX = 300;

// ---- neighbour calls of the exchange (empty field: 1; an empty POST
// calls the failed callback with 11 first) ----
uint32_t Mecf_Ext_HttpPost(const char *pucHost, uint16_t usPort, const char *pucUrl, const char *pucBody,
                           uint32_t uiBodyLen, PFUN_MECF_HTTP_RECV pfunRecv, PFUN_MECF_HTTP_FINISHED pfunFinished,
                           PFUN_MECF_HTTP_FAILED pfunFailed, void *pvUser);
uint32_t Mecf_Ext_HttpDecr(unsigned char *pucBuf, uint32_t uiLen);
uint32_t Mecf_Ext_SetGetInfServAddr(uint64_t ullKeyId);
// 1 when the key id's info-server address may be used (state 4, or 0).
bool Mecf_Ext_InfServAddrReady(uint64_t ullKeyId);

// ---- info-server address and answers ----
constexpr uint32_t MECF_HOST_LEN = 64;
uint32_t Mecf_InfoServerParse(const char *pucInfoSer, char *pucIpaddr, uint16_t *pusPort);
uint32_t Mecf_ParseQueryRsp(uint64_t ullKeyId, uint32_t uiKind, const char *pucBuf, uint32_t *puiCode);
uint32_t Mecf_ParseQuery(uint64_t ullKeyId, uint32_t uiKind, const ITRD_JSON *hData, const char *pucTs);
uint32_t Mecf_Parse_BusList(const ITRD_JSON *hData, stru_MECF_KEYID_INF *pstInf);
uint32_t Mecf_Parse_BusUnit(const ITRD_JSON *hUnit, stru_MECF_KEYID_INF *pstInf);
uint32_t Mecf_ParseSyncEngRsp(uint64_t ullKeyId, uint32_t uiType, const char *pucBuf, uint32_t *puiCode);
uint32_t Mecf_ParseSyncEng(uint64_t ullKeyId, uint32_t uiType, const char *pucTs);
uint32_t Mecf_ParseSyncBusRsp(uint64_t ullKeyId, const char *pucBuf, uint32_t *puiCode);
// The text with every "token" value written "***" (answer and upload texts
// in log lines); texts that are not JSON are not shown.
std::string Mecf_LogText(const char *pucText);
// The record's stamp slot a query kind sends and its answer fills (NULL
// for SERVICE-SUPPORT).
char *Mecf_QueryStampSlot(stru_MECF_TSINF &t, uint32_t uiKind);
// A text as a JSON string (quoted, escaped by the adapter).
std::string Mecf_JsonQuote(const char *pucText);

// The passes and the callbacks of the HTTP requests.
void Mecf_QueryRecv(const unsigned char *pucData, uint32_t uiLen, void *pvUser);
void Mecf_QueryFinished(void *pvUser);
void Mecf_QueryFailed(void *pvUser, uint32_t uiCode);
void Mecf_SyncEngRecv(const unsigned char *pucData, uint32_t uiLen, void *pvUser);
void Mecf_SyncEngFinished(void *pvUser);
void Mecf_SyncEngFailed(void *pvUser, uint32_t uiCode);
void Mecf_SyncBusRecv(const unsigned char *pucData, uint32_t uiLen, void *pvUser);
void Mecf_SyncBusFinished(void *pvUser);
void Mecf_SyncBusFailed(void *pvUser, uint32_t uiCode);
uint32_t Mecf_ClearStatusInf(uint64_t ullKeyId, uint32_t uiType);
uint32_t Mecf_ClearBusStatusInf(uint64_t ullKeyId, uint32_t uiModuleId);
// Transport bits after a successful engine upload (0 for other types).
uint32_t Mecf_SyncGetUpdate(uint32_t uiType);

// ---- change notices held back while a block is applied ----
// Within the scope, on this thread, change notices and the cloud-secret
// renewal are queued instead of made; they are made in order when the
// outermost scope ends. Blocks are applied under the store's mutex inside
// such a scope (the mutex released first), so listeners never run under it.
class MecfNoticeDefer {
public:
    MecfNoticeDefer();
    ~MecfNoticeDefer();
    MecfNoticeDefer(const MecfNoticeDefer &) = delete;
    MecfNoticeDefer &operator=(const MecfNoticeDefer &) = delete;
};
// True when a scope is open on this thread: the notice is queued.
bool Mecf_NoticeDeferChange(uint64_t ullKeyId, uint32_t uiType, uint32_t uiValue);
bool Mecf_NoticeDeferSecret();
