// Cloud-storage upload connections: one TLS connection to the host of a
// prefetched upload URI carrying one HTTP PUT per slice, and the JSON posts
// that accompany uploads. Everything runs on "MecsChan" except
// Mecs_ConnShutDownAll, which the stopping thread calls to break blocked
// handshakes, reads and writes.
#pragma once

#include <cstdint>

#include "mecs_int.h"

struct stru_MECS_CONN;

// Mecs_ConnStart's answer while the URI's host is in its back-off after
// failed connects (1 s doubling to 60 s, reset by a good connect): nothing
// was tried.
constexpr uint32_t MECS_CONN_HELD = 3;

stru_MECS_CONN *Mecs_ConnOpen(uint32_t uiCam, uint32_t uiType, uint32_t uiContentLen);
uint32_t Mecs_ConnStart(stru_MECS_CONN *pstCSConn);
// Data of the current PUT's body; the first call of a slice sends the head.
// After the last body byte the final status is read: only 2xx is success.
uint32_t Mecs_ConnSend(stru_MECS_CONN *pstCSConn, const uint8_t *pucData, uint32_t uiLen, uint32_t bStopOnFail);
uint32_t Mecs_ConnStop(stru_MECS_CONN *pstCSConn);
uint32_t Mecs_ConnSocketClose(stru_MECS_CONN *pstCSConn);
uint32_t Mecs_ConnClose(stru_MECS_CONN *pstCSConn);
const char *Mecs_ConnGetFid(stru_MECS_CONN *pstCSConn);
const char *Mecs_ConnGetFName(stru_MECS_CONN *pstCSConn);
const char *Mecs_ConnGetUri(stru_MECS_CONN *pstCSConn);
uint32_t Mecs_ConnGetStoreType(stru_MECS_CONN *pstCSConn);
uint32_t Mecs_ConnSendExt(stru_MECS_URI *pstURI, const uint8_t *pucData, uint32_t uiLen);

// Stop side: from now on no transport opens, and every open one is shut
// down both ways (no TLS close notification from this thread).
void Mecs_ConnShutDownAll();
// Opening allowed again (at the channel's start).
void Mecs_ConnAllowOpen();
// Send and receive time-out of upload sockets in seconds (also bounds the
// connect and the handshake); 0 restores the default of 30 s.
void Mecs_ConnSetTimeOutS(uint32_t uiSeconds);

uint32_t Mecs_ConnSendSliceInfo(uint32_t uiHandle, const char *pucJson, uint8_t *pucErr);
int32_t Mecs_ConnSendEventInfo(uint32_t uiHandle, const char *pucJson, uint8_t *pucErr);
int32_t Mecs_ConnUpdateEventInfo(uint32_t uiHandle, const char *pucJson, uint8_t *pucErr);
int32_t Mecs_ConnDelEventInfo(uint32_t uiHandle, const char *pucJson, uint8_t *pucErr);
