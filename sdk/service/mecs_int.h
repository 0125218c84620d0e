// Cloud-storage client, shared inside the module: pooled items, the
// resource manager's operations the connections and the channel use, and
// the step functions tests drive.
//
// Items (URIs, events) come from the plain allocator: a caller may still
// hold one after the resource manager stopped. Texts are owned by their
// record.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "cos_list.h"
#include "mecs.h"

inline constexpr const char *MECS_LOGSTR = "PID_MECS";

constexpr uint32_t MECS_FILE_NAME_LEN = 128;   // file name with its NUL
constexpr uint32_t MECS_ID_LEN = 32;           // "fid" and "eid" with their NUL
constexpr uint32_t MECS_URI_MAX = 2047;        // longest upload URI taken from a reply
constexpr uint32_t MECS_HOST_MAX = 1023;       // longest host of a URL
constexpr uint32_t MECS_HASH_LEN = 33;         // 32 hexadecimal digits and NUL
constexpr int64_t MECS_EXPIRE_MAX_S = 30 * 24 * 3600;  // longest "expire" believed: 30 days

enum EN_MECS_RES_STATE : uint8_t {
    EN_MECS_RES_START = 0,
    EN_MECS_RES_ASK_ADDR = 1,
    EN_MECS_RES_WAIT_ADDR = 2,
    EN_MECS_RES_PARSE_ADDR = 3,
    EN_MECS_RES_READY = 4,
};

struct stru_MECS_URI {
    uint32_t uiType;
    uint32_t uiStoreType;
    char *pucUri;
    char acFileName[MECS_FILE_NAME_LEN];
    char acFid[MECS_ID_LEN];
    int64_t tExpireMono;  // monotonic seconds after which it is not handed out
    stru_COS_LIST_NODE stNode;
};

struct stru_MECS_EVENT {
    char acEid[MECS_ID_LEN];
    stru_MECS_URI *pstUri;
    stru_COS_LIST_NODE stNode;
};

// ---- resource manager ----
uint32_t Mecs_ResStart();
uint32_t Mecs_ResStop();
uint32_t Mecs_ResIsStarted();
void Mecs_ResMarkSecretUpdate();
uint8_t Mecs_ResGetState();
stru_MECS_EVENT *Mecs_ResAllocEvent(uint32_t uiEventType);
stru_MECS_URI *Mecs_UriAlloc(uint32_t uiCam, uint32_t uiType);
uint32_t Mecs_UriFree(stru_MECS_URI *pstURI);
const char *Mecs_UriGetFid(stru_MECS_URI *pstURI);
const char *Mecs_UriGetFileName(stru_MECS_URI *pstURI);
const char *Mecs_UriGetKey(stru_MECS_URI *pstURI);
uint32_t Mecs_UriGetStoreType(stru_MECS_URI *pstURI);
const char *Mecs_ResGetEid(stru_MECS_EVENT *hEvent);
const char *Mecs_ResGetFileName(stru_MECS_EVENT *hEvent);
stru_MECS_URI *Mecs_GetEventExtUri(stru_MECS_EVENT *hEvent);
uint32_t Mecs_ResGetStoreType(stru_MECS_EVENT *hEvent);

// 0, 1 (bad URL) or 2 (NULL argument). Host and path are new texts the
// caller frees with free().
uint32_t Mecs_GetURIHost(const char *pucURL, char **ppucOutHost, uint16_t *pusOutPort, char **ppucOutSubUri);
uint32_t Mecs_URI_GetHost(stru_MECS_URI *pstConnUri, char **ppucOutHost, uint16_t *pusOutPort,
                          char **ppucOutSubUri);
uint32_t Mecs_URI_GetFile(const char *pucUri, char *pucOutFile);
uint32_t Mecs_ResponseOK(const char *pucJson);
int32_t Mecs_ResponseStatus(const char *pucJson);
uint32_t Mecs_ResCheckNetErr(uint8_t ucErr);
uint32_t Mecs_GenSecret(char *pucHash);

// The same with another synchronous handle (the channel's own).
uint32_t Mecs_ResPostWith(uint32_t uiHandle, const char *pucFormat, const char *pucBody, bool bNeedReady,
                          char **ppucRsp, uint8_t *pucErr);
// Monotonic seconds and milliseconds of the module (from the OS tick).
int64_t Mecs_MonoSec();
uint64_t Mecs_MonoMs();
// Own CID and service type as read at the resource manager's start (or now).
uint64_t Mecs_OwnCid();
uint32_t Mecs_GetReserveResourceNum();
uint32_t Mecs_GetReserveChanNum();
uint32_t Mecs_GetMaxBufSize();
uint32_t Mecs_GetChanTaskMaxNum();

// The text of a reply or URI for the log: every query text after a "?"
// written "***".
std::string Mecs_RedactUris(const char *pucText);

// Steps for tests: one pass of the thread, one network pass, and the pools'
// item counts (-1 when the pool does not exist).
void Mecs_ResProcPass();
uint32_t Mecs_ResProcNet();
uint32_t Mecs_ResNetIntervalMs();
int32_t Mecs_ResEventPoolCount(uint32_t uiType);
int32_t Mecs_ResUriPoolCount(uint32_t uiCam, uint32_t uiType);
// Runs the thread's passes only from the test (no thread is made).
void Mecs_ResSetThreadless(bool bOn);
