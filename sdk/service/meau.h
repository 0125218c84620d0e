// The account and device service client: request ids, reusable request
// nodes, the common steps of a JSON POST request to the auth, user-system
// or info server, the receipt, deciphering and hand-over of replies,
// failures and cancels, the server-address splitters, and the maps from
// server, link, subscription, HTTP and request results to SDK codes.
//
// No thread of its own: requests run on their callers' threads, replies on
// "HttpClientThread". Handlers are called with no lock of this client held.
#pragma once

#include <cstdint>

#include "itrd_json.h"

inline constexpr const char *MEAU_LOGSTR = "PID_MEAU";

// Reply handler: (request id, deciphered reply text or NULL on failure,
// length, user data) -> result; the result callback gets it (or the mapped
// HTTP failure) for requests that have one.
using PFUN_MEAU_RSP = uint32_t (*)(uint32_t uiReqId, const char *pucBody, uint32_t uiLen, void *pvUserData);
using PFUN_MEAU_RESULT = void (*)(uint32_t uiReqId, uint32_t uiErrCode, void *pvUserData);

enum EN_MEAU_SERVER : uint32_t {
    EN_MEAU_SERVER_AUTH = 0,
    EN_MEAU_SERVER_USER = 1,
    EN_MEAU_SERVER_INFO = 2,
    EN_MEAU_SERVER_MSG = 3,  // the push address; missing: 2 without a log
};

constexpr uint32_t MEAU_HOST_LEN = 128;
constexpr uint32_t MEAU_URL_LEN = 255;
constexpr uint32_t MEAU_RET_NO_ADDR = 13;      // a server address is missing
constexpr uint32_t MEAU_REPLY_MAX = 4u << 20;  // a longer reply fails

uint32_t Meau_AUC_Init();
uint32_t Meau_AUC_Destroy();
uint32_t Meau_GetOneEventId();
uint32_t Meau_CancelUsrNode(uint32_t uiReqId);
uint32_t Meau_GetUsrNodeHttpErr(uint32_t uiReqId, uint32_t *puiStatus);

// HTTP callbacks of every request; the user value is the request id.
void Meau_RcvHttpRespose(const uint8_t *pucData, uint32_t uiLen, void *pvUser);
void Meau_UsrFinishRecvHttpResPose(void *pvUser);
void Meau_UsrFailRcvHttpRespose(void *pvUser, uint32_t uiStatus);

// Server addresses: 0 with host (MEAU_HOST_LEN bytes) and port (preset by
// the caller, 80 in every request).
uint32_t Meau_GetAutherServAddr(char *pucHost, uint16_t *pusPort);
uint32_t Meau_GetUsrSystemAddr(char *pucHost, uint16_t *pusPort);
uint32_t Meau_GetInfSystemAddr(uint64_t llidKeyId, char *pucHost, uint16_t *pusPort);

// The common POST of a request: finds the server, takes a node, prints the
// body (taken over and deleted here) and hands it to the HTTP client.
// pucLogText replaces the body in the log where the body holds a secret
// (NULL: the body with its secrets starred). 0 handed over; 2 bad parameter;
// 3 no node or the body did not print; 13 the server's address is missing.
uint32_t Meau_PostRequest(uint32_t uiReqType, uint32_t uiReqId, EN_MEAU_SERVER enServer, uint64_t llidKeyId,
                          const char *pucPath, ITRD_JSON *pstBody, const char *pucLogText, PFUN_MEAU_RSP pfunRsp,
                          PFUN_MEAU_RESULT pfunResult, void *pvUserData);

// Test tools watch the requests: pfunSent gets each request (its id and
// path) on the sending thread just before it goes to the HTTP client,
// pfunDone each request once its handler and result callback have returned,
// or once it was cancelled. NULL watches nothing. Set before requests flow.
typedef void (*PFUN_MEAU_WATCH)(uint32_t uiReqId, const char *pucPath);
void Meau_SetRequestWatch(PFUN_MEAU_WATCH pfunSent, PFUN_MEAU_WATCH pfunDone);

// Code maps.
uint32_t Meau_ServerCodeToErrCode(uint32_t uiCode);
uint32_t Meau_ServerStateToErrCode(uint32_t uiState);
uint32_t Meau_SubStateToErrCode(uint32_t uiState);
uint32_t Meau_HttpErrToErrCode(uint32_t uiStatus);
uint32_t Meau_RetToErrCode(uint32_t uiRet);
