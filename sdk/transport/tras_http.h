// The SDK's HTTP/1.1 client: one process-wide client with the thread
// "HttpClientThread" that drives every request over non-blocking TCP.
// Asynchronous requests report through callbacks on that thread;
// synchronous ones block their caller in 200 ms steps. POST bodies are
// enciphered piecewise under the body key; synchronous POST answers are
// deciphered, asynchronous ones reach their callers as sent (they decipher
// with Tras_Http_DecrBuffer).
//
// Plain HTTP over TCP only. Hosts are dotted IPv4 texts, or go through the
// host-name cache when the transport's network is IPv6.
#pragma once

#include <cstdint>

// Callbacks of an asynchronous request; all run on "HttpClientThread".
using PFUN_TRAS_HTTP_RECV = void (*)(const uint8_t *pucData, uint32_t uiLen, void *pvUser);
using PFUN_TRAS_HTTP_FINISHED = void (*)(void *pvUser);
using PFUN_TRAS_HTTP_FAILED = void (*)(void *pvUser, uint32_t uiStatus);

enum EN_TRAS_HTTP_SLOT_STATUS : uint8_t {
    EN_TRAS_HTTP_IDLE = 0,
    EN_TRAS_HTTP_CONNECTING = 1,
    EN_TRAS_HTTP_CONNECTED = 2,
    EN_TRAS_HTTP_FINISHED = 3,
    EN_TRAS_HTTP_PARSE_ERR = 4,      // the response did not parse, or the client was destroyed
    EN_TRAS_HTTP_CANCELLED = 5,
    EN_TRAS_HTTP_TIMEOUT = 6,        // after connecting
    EN_TRAS_HTTP_SERVER_ERR = 7,     // status code 300 or more
    EN_TRAS_HTTP_CONNECT_ERR = 8,
    EN_TRAS_HTTP_CONNECT_TIMEOUT = 9,
    EN_TRAS_HTTP_RECV_ERR = 10,      // receive error or connection closed early
    EN_TRAS_HTTP_NOT_RUN = 11,       // client not running, URL NULL or too long, or called on the client's thread
    EN_TRAS_HTTP_NO_SLOT = 12,
};

constexpr uint32_t TRAS_HTTP_BODY_KEY_MAX = 64;  // bytes of a body key
constexpr uint32_t TRAS_HTTP_URL_MAX = 3000;     // longest URL a request takes

// The body key; before Tras_Httpclient_Init (1 while the client exists, 2
// for NULL or a key not of 1 to 64 bytes). Never logged.
uint32_t Tras_Httpclient_SetBodyKey(const char *pucKey);

uint32_t Tras_Httpclient_Init(const char *pucUaName, const char *pucUaVersion);
uint32_t Tras_Httpclient_Destroy();
uint32_t Tras_HttpCreateSyncHandleID();

uint32_t Tras_Httpclient_SendAsyncGetRequest(const char *pucHost, uint16_t usPort, const char *pucUrl,
                                             PFUN_TRAS_HTTP_RECV pfunRecv, PFUN_TRAS_HTTP_FINISHED pfunFinished,
                                             PFUN_TRAS_HTTP_FAILED pfunFailed, void *pvUser, uint32_t *puiHandle);
uint32_t Tras_Httpclient_SendAsyncPostRequest(const char *pucHost, uint16_t usPort, const char *pucUrl,
                                              const uint8_t *pucBody, uint32_t uiBodyLen,
                                              PFUN_TRAS_HTTP_RECV pfunRecv, PFUN_TRAS_HTTP_FINISHED pfunFinished,
                                              PFUN_TRAS_HTTP_FAILED pfunFailed, void *pvUser, uint32_t *puiHandle);
// 0 with a new zero-terminated body the caller frees with free(); 1 with the
// final status in *pucStatus (0 when the answer finished without a body).
uint32_t Tras_Httpclient_SendSyncGetRequest(uint32_t uiHandleId, const char *pucHost, uint16_t usPort,
                                            const char *pucHostName, const char *pucUrl, uint32_t uiTimeoutS,
                                            char **ppucRsp, uint32_t *puiRspLen, uint8_t *pucStatus);
uint32_t Tras_Httpclient_SendSyncPostRequest(uint32_t uiHandleId, const char *pucHost, uint16_t usPort,
                                             const char *pucUrl, const uint8_t *pucBody, uint32_t uiBodyLen,
                                             uint32_t uiTimeoutS, char **ppucRsp, uint32_t *puiRspLen,
                                             uint8_t *pucStatus);
uint32_t Tras_Httpclient_CancelAsyncRequest(uint32_t uiHandleId);
// Gives the request with that handle its own timeout in seconds (from its
// connect start); 0 when found, 1 otherwise.
uint32_t Tras_Httpclient_SetRequestTimeout(uint32_t uiHandleId, uint32_t uiTimeoutS);
uint32_t Tras_Httpclient_CancelSyncRequest(uint32_t uiHandleId);
// Deciphers in place: 0; 1 without a buffer or client, or for a length that
// is not a multiple of 8 (buffer untouched).
uint32_t Tras_Http_DecrBuffer(uint8_t *pucBuf, uint32_t uiLen);

// The text to log for a request or answer body: lengths and the text with
// the values of secret keys written "***" (passwords, keys, session ids,
// verify codes, signed URIs). The caller frees the text with free().
char *Tras_HttpRedactAlloc(const char *pucText, uint32_t uiLen);
