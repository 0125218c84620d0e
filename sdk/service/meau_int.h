// Shared inside the service module only.
#pragma once

#include <cstdint>

// Bytes allocated for the reply of the request (0 when no node serves it);
// lets tests see the reply buffer's growth.
uint32_t Meau_NodeBufCap(uint32_t uiReqId);

#include "meau.h"

// The log description of a request type ("unknow msg" for others).
const char *Meau_ReqTypeDesc(uint32_t uiReqType);

// A plain GET of a request type to host:port (the auth-address lookup):
// takes a node, sends, 0; 3 when no node could be had.
uint32_t Meau_GetRequest(uint32_t uiReqType, uint32_t uiReqId, const char *pucHost, uint16_t usPort,
                         const char *pucUrl, PFUN_MEAU_RSP pfunRsp, PFUN_MEAU_RESULT pfunResult, void *pvUserData);
