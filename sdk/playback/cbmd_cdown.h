// The cloud download hub (event lists, data slices, thumbnails, the download
// cache) of module 11, its shared helpers and its cache management.
//
// Results: 0 success, 1 failure, 2 bad argument, unless a line says else.
// Every step function returns units of work: 0 idle, 1 per small step, 100
// for a step that blocked or finished a task.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "cos_inet.h"

// ------------------------------------------------------------------ hub
// Makes the hub mutex and its parts: 0.
uint32_t Cbmd_CDown_Init();
// Stops the blocking thread and frees the parts: 0.
uint32_t Cbmd_CDown_Destory();
// The hub mutex (recursive), shared by the parts that need one lock: 0, or
// 1 before the first init.
uint32_t Cbmd_CDown_Lock();
uint32_t Cbmd_CDown_UnLock();
// Starts the block thread unless it runs: 0 when running or started, else
// the thread-creation result.
uint32_t Cbmd_CDown_CreateBlockThread();
// One blocking pass over the parts (the block thread).
uint32_t Cbmd_CDown_BlockProcess();
// One non-blocking pass over the parts (the player thread, with its tick).
uint32_t Cbmd_CDown_UnBlockProcess(uint32_t uiTick);
// The block thread's body.
uint32_t Cbmd_CDown_BlockThread(void *pvArg);
// The block thread's next wait after a pass of uiWork units: updates the
// idle level (1..10) and gives the wait's time-out and sleep in ms.
void Cbmd_CDown_BlockWait(uint32_t uiWork, uint32_t *puiIdle, uint32_t *puiTimeOutMs, uint32_t *puiSleepMs);
// 1 while the block thread runs (for tests and the media module's status).
uint32_t Cbmd_CDown_BlockThreadRuns();

// Entry operations: each passes its arguments on and returns the result of
// the part's operation; all but the list searches start the block thread.
uint32_t Cbmd_CDown_SearchFileList(uint64_t llidPeerCid, uint32_t uiFileType, int32_t iCamId, uint32_t uiPageIndex,
                                   uint32_t uiPageSize, const char *pucDay, uint32_t uiStatus,
                                   uint64_t *plluReqId);
uint32_t Cbmd_CDown_SearchListGroup(uint64_t llidPeerCid, uint32_t uiFileType, int32_t iCamId, uint32_t uiNumPerDay,
                                    uint32_t uiStatus, uint64_t *plluReqId);
uint32_t Cbmd_CDown_DelOneDay(uint64_t llidPeerCid, uint32_t uiFileType, const char *pucDay, uint64_t *plluReqId);
uint32_t Cbmd_CDown_GetFileIcon(uint64_t llidPeerCid, const char *pucEid, uint8_t ucVersion, uint64_t *plluReqId);
uint32_t Cbmd_CDown_DelAllCache(uint64_t llidPeerCid, uint64_t *plluReqId);
uint32_t Cbmd_CDown_CancleDelCache(uint64_t lluReqId);
uint32_t Cbmd_CDown_GetCacheSize(uint64_t llidPeerCid, uint64_t *plluReqId);

// One cloud event to delete, filled by the caller and copied whole (callers
// pass a packed array of these).
struct stru_CBMD_DEL_EID {
    uint32_t uiFileType;
    char aucCreateTime[16];  // only the first 8 digits (the day) are used
    char aucEid[64];         // NUL-terminated
    uint8_t ucVersion;       // as held in the event record: version digit + 47
};
uint32_t Cbmd_CDown_DelEid(uint64_t llidPeerCid, const stru_CBMD_DEL_EID *pstDelEid, uint32_t uiDelNum,
                           uint64_t *plluReqId);

// State reports of a cloud-download play task to its player: (player
// handle's CID, player handle, state, code).
using PFUN_CBMD_CDOWN_STATE = void (*)(uint64_t llidCid, uint32_t uiMangeId, uint32_t uiState, uint32_t uiCode);
// A cloud stream played through this module: the play task id, 0 when it
// is refused.
uint32_t Cbmd_CDown_StartPlay(const char *pucEid, uint64_t llidPeerCid, uint32_t uiMangeId, const char *pucDay,
                              uint32_t uiFileType, PFUN_CBMD_CDOWN_STATE pfunState);

// Callbacks of the cloud media transfer (the older cloud stream): status
// (CID, always -1; user value; state; code) and media (user value, kind 1
// video access unit / 2 audio frame, bytes, length, key flag, time stamp;
// nonzero stops the current read).
using PFUN_CBMT_STATUS = void (*)(uint64_t llidCid, uint32_t uiUserValue, uint32_t uiState, uint32_t uiCode);
using PFUN_CBMT_MEDIA = uint32_t (*)(uint32_t uiUserValue, uint32_t uiKind, const uint8_t *pucData, uint32_t uiLen,
                                     uint32_t bKey, uint32_t uiTimeStamp);
// A cloud stream through the cloud media transfer: 0 with the road id; 1
// or 2 when refused.
uint32_t Cbmd_CDown_CloudRequest(const char *pucEid, uint64_t llidPeerCid, uint32_t uiUserValue, const char *pucDay,
                                 PFUN_CBMT_STATUS pfunStatus, PFUN_CBMT_MEDIA pfunMedia, uint32_t *puiRoadId);

// ------------------------------------------------------------ event lists
// One cloud event as held in the day lists, their cache files, result
// arrays and messages (100 bytes, little-endian).
#pragma pack(push, 1)
struct stru_CBMD_CLOUD_FILEINFO_REC {
    char aucEid[64];          // NUL-terminated
    char aucCreateTime[16];   // "YYYYMMDDhhmmss"
    uint32_t uiDuration;      // "time_lapse"
    uint32_t uiFileType;
    int32_t iCameraId;
    uint32_t uiFileSize;
    uint8_t ucVersion;        // code of the last version character + 47
    uint8_t ucStatus;         // low byte of the event's status (1 ready)
    uint8_t ucIsDel;          // 1 deleted locally
    uint8_t ucReserved;
};
#pragma pack(pop)
static_assert(sizeof(stru_CBMD_CLOUD_FILEINFO_REC) == 100, "event record layout");

// A finished list request: (peer CID, request id, record count, record
// array or NULL, status); the array (malloc'd) passes to the callee.
using PFUN_CBMD_FILELIST_RETURN = void (*)(uint64_t llidPeerCid, uint64_t lluReqId, uint32_t uiCount,
                                          stru_CBMD_CLOUD_FILEINFO_REC *pstRecords, uint32_t uiStatus);
constexpr uint64_t CBMD_CDOWN_LIST_REQID_BASE = 115500000;
// Service status of a list reply to the request status: 0 100, 100 105,
// 101 109, else 108.
uint32_t Cbmd_CDown_MapListStatus(uint32_t uiServiceStatus);
// 0 with the Host, name and headers of an event's thumbnail (texts cut to
// the given sizes); 1 when not found, out of date or not initialised.
uint32_t Cbmd_CDown_FindIconInfoByEid(uint64_t llidPeerCid, const char *pucEid, char *pucHost, uint32_t uiHostLen,
                                      char *pucName, uint32_t uiNameLen, char *pucHeaders, uint32_t uiHeadersLen);
// Marks an event, or a whole day, deleted in memory and in the list file;
// pending requests of that day end with status 108. 0; 1 when not
// initialised or for a bad argument.
uint32_t Cbmd_CDown_DelEidLocal(uint64_t llidPeerCid, uint32_t uiFileType, const char *pucDay, const char *pucEid);
uint32_t Cbmd_CDown_DelOneDayLocal(uint64_t llidPeerCid, uint32_t uiFileType, const char *pucDay);
uint32_t Cbmd_CDown_FileListBlockProcess();

// One day of a list group's result (message 16 carries 31 of these, day 0
// today); the records are malloc'd and owned by the array's receiver.
struct stru_CBMD_LIST_GROUP_DAY {
    stru_CBMD_CLOUD_FILEINFO_REC *pucRecords;
    uint32_t uiRecordNum;
    char aucDayText[9];
};
constexpr uint32_t CBMD_CDOWN_GROUP_DAYS = 31;
void Cbmd_CDown_FileListOnReturn(uint64_t llidPeerCid, uint64_t lluReqId, uint32_t uiCount,
                                 stru_CBMD_CLOUD_FILEINFO_REC *pstRecords, uint32_t uiStatus);

// ------------------------------------------------------------ thumbnails
constexpr uint64_t CBMD_CDOWN_ICON_REQID_BASE = 117000000;
constexpr uint32_t CBMD_CDOWN_ICON_MAX = 1024000;  // largest picture taken (and cached)
constexpr uint32_t CBMD_CDOWN_ICON_MIN = 100;      // a smaller cache file is not used
// Request statuses of a thumbnail (message 3, key 25).
enum EN_CBMD_ICON_STATUS : uint32_t {
    EN_CBMD_ICON_STATUS_NEW = 0,
    EN_CBMD_ICON_STATUS_QUERY = 1,      // picture-URL query sent
    EN_CBMD_ICON_STATUS_READY = 2,      // GET request built
    EN_CBMD_ICON_STATUS_HEAD = 4,       // GET sent, reading the head
    EN_CBMD_ICON_STATUS_BODY = 5,       // reading the picture
    EN_CBMD_ICON_STATUS_OK = 100,
    EN_CBMD_ICON_STATUS_NOCFG = 101,    // no cloud URL, service type, hash or server address
    EN_CBMD_ICON_STATUS_SENDERR = 102,  // query, resolving, connect, TLS or send failed
    EN_CBMD_ICON_STATUS_RECVERR = 103,  // the query or reading the picture failed
    EN_CBMD_ICON_STATUS_NOMEM = 104,
    EN_CBMD_ICON_STATUS_HTTPERR = 107,  // HTTP status not 2xx, or no usable Content-Length
    EN_CBMD_ICON_STATUS_NOCLOUD = 110,
};
// Number of picture connections open now (for tests and status).
uint32_t Cbmd_CDown_FileIconOpenConns();

// The port of the cloud storage (pictures, slices): 443 unless set; 0
// restores 443. Nothing on the wire names it.
constexpr uint16_t CBMD_CDOWN_STORAGE_PORT = 443;
void Cbmd_CDown_SetStoragePort(uint16_t usPort);
uint16_t Cbmd_CDown_GetStoragePort();

// 1 when the text can name a cache file: 1 to 127 of [A-Za-z0-9_.-], not
// starting with a dot.
uint32_t Cbmd_CDown_IsSafeName(const char *pucName);

// ------------------------------------------- event information and tokens
// One stored file of a cloud event. The first 452 bytes are also the entry
// of the event's ".inf" cache file (little-endian); the rest lives in
// memory only: entries loaded from the cache have no texts and no tick.
constexpr uint32_t CBMD_EID_FILE_SAVE_LEN = 452;
constexpr uint32_t CBMD_EID_FID_LEN = 128;    // at most 127 characters
constexpr uint32_t CBMD_EID_NAME_LEN = 256;   // at most 255 characters
struct stru_CBMD_EID_FILE {
    int32_t iIndex;
    int32_t iIndexPos;     // "extension"."indexpos"
    int32_t iIndexSize;    // "extension"."indexsize"
    int32_t iStoreType;
    int32_t iStartPosition;
    int32_t iEndPosition;  // 0 in the reply: indexpos + indexsize
    int32_t iStartStamp;
    int32_t iStartTime;
    int32_t iEndStamp;
    int32_t iEndTime;
    int32_t iVideoType;
    int32_t iVideoWidth;
    int32_t iVideoHeight;
    int32_t iAudioType;
    int32_t iSampleRate;
    int32_t iChannel;
    int32_t iAudioDepth;
    char aucFid[CBMD_EID_FID_LEN];
    char aucName[CBMD_EID_NAME_LEN];  // "url"."name"
    // In memory only.
    uint32_t uiRecvTick;  // ms tick at which the access texts came
    char *pucHeaders;     // malloc'd, or NULL
    char *pucHost;        // malloc'd, or NULL
};
static_assert(offsetof(stru_CBMD_EID_FILE, uiRecvTick) == CBMD_EID_FILE_SAVE_LEN, "cache entry layout");

// Task states (both kinds).
enum EN_CBMD_EID_STATE : uint8_t {
    EN_CBMD_EID_STATE_FREE = 0,
    EN_CBMD_EID_STATE_SENT = 1,
    EN_CBMD_EID_STATE_READY = 2,
    EN_CBMD_EID_STATE_FAIL = 100,    // HTTP failure, reply too long or unusable
    EN_CBMD_EID_STATE_SVC102 = 101,  // event details: the service answered 102
    EN_CBMD_EID_STATE_NOFILE = 102,  // event details: no files listed
};
constexpr uint32_t CBMD_EID_TASK_NUM = 32;
constexpr uint32_t CBMD_FILE_TOKEN_TASK_NUM = 128;
constexpr uint32_t CBMD_EID_RECV_MAX = 163840;
constexpr uint32_t CBMD_FILE_TOKEN_RECV_MAX = 2048;
// An entry's access texts are used while at most this old (ms), then a
// file token is asked for again.
constexpr uint32_t CBMD_CDOWN_TOKEN_AGE_MS = 36000000;

// The state is written by the HTTP callbacks (under the module's lock, only
// while it is 1) and read by the task's user without a lock: entries and
// texts are the user's once it is no longer 1.
struct stru_CBMD_EID_INF {
    std::atomic<uint8_t> ucEidState;
    uint32_t uiUserId;
    stru_CBMD_EID_FILE *pstFiles;  // malloc'd array
    uint32_t uiFileNum;
    char aucEid[64];
    char aucDay[16];       // passed on from the play request
    uint32_t uiFileType;   // passed on from the play request
    uint32_t uiHttpHandle;
    uint8_t aucRecvBuf[CBMD_EID_RECV_MAX + 1];
    uint32_t uiRecvLen;
    uint64_t llidPeerCid;
};
struct stru_CBMD_FILE_TOKEN {
    std::atomic<uint8_t> ucEidState;
    uint32_t uiUserId;
    uint32_t uiHttpHandle;
    uint8_t aucRecvBuf[CBMD_FILE_TOKEN_RECV_MAX + 1];
    uint32_t uiRecvLen;
    char *pucHeaders;  // malloc'd
    char *pucHost;     // malloc'd
    uint64_t llidPeerCid;
};

// The event's file list: from its cache file (state 2 at once) or asked of
// the service (state 1); NULL when refused.
stru_CBMD_EID_INF *Cbmd_CDown_GetEidInfo(const char *pucEid, const char *pucDay, uint32_t uiFileType,
                                         uint64_t llidPeerCid);
// The access texts of one file (state 1), or NULL.
stru_CBMD_FILE_TOKEN *Cbmd_CDown_GetFileToken(const char *pucFid, uint64_t llidPeerCid);
// Free a task (its entries or texts with it): 0; 2 for a record that is no
// task of the tables.
uint32_t Cbmd_CDown_EidInfoFree(stru_CBMD_EID_INF *pstTask);
uint32_t Cbmd_CDown_FileTokenFree(stru_CBMD_FILE_TOKEN *pstTask);
// The task of a user id while it waits for its reply (state 1), else NULL.
stru_CBMD_EID_INF *Cbmd_CDown_EidInfFind(uint32_t uiUserId);
stru_CBMD_FILE_TOKEN *Cbmd_CDown_FileInfFind(uint32_t uiUserId);
// Frees every task of both tables and the records themselves.
uint32_t Cbmd_CDown_EidInfFreeAll();
uint32_t Cbmd_CDown_EidInfTableInit();
// 0 when the event's cache file filled the task (entries, count); 1 when
// there is none or it was damaged (then removed).
uint32_t Cbmd_CDown_LoadEidInfoFromeCache(stru_CBMD_EID_INF *pstTask);
// 1 when the entry's access texts are present and at most 10 h old.
uint32_t Cbmd_CDown_EidFileTokenValid(const stru_CBMD_EID_FILE *pstFile, uint32_t uiNowTick);
// Moves a ready token task's texts into the entry (stamped with the tick)
// and frees the task: 0; 1 when the task is not ready (it stays).
uint32_t Cbmd_CDown_EidFileTakeToken(stru_CBMD_EID_FILE *pstFile, stru_CBMD_FILE_TOKEN *pstTask, uint32_t uiNowTick);

// ------------------------------------------------------ common helpers
constexpr uint32_t CBMD_CDOWN_HASH_LEN = 33;     // 32 hex digits and the terminator
constexpr uint32_t CBMD_CDOWN_HOST_LEN = 129;    // host of at most 128 characters
constexpr uint32_t CBMD_CDOWN_TIMESTR_LEN = 16;  // 14 digits, terminator, spare
constexpr uint32_t CBMD_CDOWN_NOTE_PATH_LEN = 256;
constexpr uint32_t CBMD_CDOWN_NOTE_REC_LEN = 8 + CBMD_CDOWN_NOTE_PATH_LEN;
constexpr uint64_t CBMD_CDOWN_ALL_PEERS = UINT64_MAX;

// Kinds of cached files, one pair of note files each.
enum EN_CBMD_CDOWN_NOTE_TYPE : uint8_t {
    EN_CBMD_CDOWN_NOTE_DATA = 1,  // data caches and transfer temporaries
    EN_CBMD_CDOWN_NOTE_ICON = 2,  // thumbnails
    EN_CBMD_CDOWN_NOTE_LIST = 3,  // list caches, event information, saved slices
};

// 0 with the peer's request hash in pucHash (33 bytes); 1 when the user name
// or password is unusable.
uint32_t Cbmd_CDown_GetHash(uint64_t llidPeerCid, char *pucHash);
// Lower-case hex MD5 of user name then password: 0, 1 when either is unusable.
uint32_t Cbmd_CDown_MakeHash(char *pucHash, const char *pucUser, const char *pucPwd);
// The peer's cloud server URL once its address is known, else NULL.
const char *Cbmd_CDown_GetCloudUrl(uint64_t llidPeerCid);
// 0 with host (129 bytes) and port of the peer's cloud URL; 1 without one.
uint32_t Cbmd_CDown_GetServerAddr(uint64_t llidPeerCid, char *pucHost, uint16_t *pusPort);
// 0 with host and port of an "http://" URL; 1 for any other text or a host
// longer than 128 characters.
uint32_t Cbmd_CDown_ParseServerUrl(const char *pucUrl, char *pucHost, uint16_t *pusPort);
// 0 found or still pending (output untouched); 1 failed.
uint32_t Cbmd_CDown_GetCloudSerAddr(const char *pucHost, stru_COS_INET_ADDR *pstAddr);
// 1 found; 0 still pending; -1 failed.
int32_t Cbmd_CDown_GetCloudSerAddrEx(const char *pucHost, stru_COS_INET_ADDR *pstAddr);
// Local time texts "YYYYMMDDhhmmss" (16-byte buffers): 0, 1 for a bad text.
uint32_t Cbmd_CDown_TimeStrAddSec(const char *pucTime, int32_t iSec, char *pucOut);
uint32_t Cbmd_CDown_GetNowTimeStr(char *pucOut);
uint32_t Cbmd_CDown_GetNowTimeStrEx(char *pucOut);
uint32_t Cbmd_CDown_GetDaysAgoTimeStr(uint32_t uiDays, char *pucOut);
// Notes a cached file for deletion about a day later: 0, 1 when the note
// file cannot be opened. Only paths under the cache folder are ever deleted.
uint32_t Cbmd_CDown_AutoDel(uint8_t ucType, const char *pucPath);
// Deletes the files a note file lists (those under the cache folder): 0, 1
// when it cannot be opened.
uint32_t Cbmd_CDownDeleCache(const char *pucNotePath);

// ------------------------------------------------------ cache management
constexpr uint64_t CBMD_CDOWN_CACHE_REQID_BASE = 119800000;
uint32_t Cbmd_CDown_CacheInit();
uint32_t Cbmd_CDown_CacheDestory();
uint32_t Cbmd_CDown_DelAllCacheProcess(uint64_t llidPeerCid, uint64_t *plluReqId);
uint32_t Cbmd_CDown_GetCacheSizeProcess(uint64_t llidPeerCid, uint64_t *plluReqId);
uint32_t Cbmd_CDown_CancleDelCacheProcess(uint64_t lluReqId);
// The gates: 1 while a cache task holds the other steps back, else 0.
uint32_t Cbmd_CDown_CacheUnBlockProcess();
uint32_t Cbmd_CDown_CacheBlockProcess();
