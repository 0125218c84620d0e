// The account client's request operations of device authentication and the
// route queries, with their reply handlers. Every operation takes the
// request id first; results as Meau_PostRequest (0, 2, 3, 13).
#pragma once

#include <cstdint>

#include "meau.h"

enum EN_MEAU_REQ_TYPE : uint32_t {
    EN_MEAU_REQ_AUTH_ADDR = 0,
    EN_MEAU_REQ_DEV_REGIST = 21,
    EN_MEAU_REQ_DEV_UPDATE = 22,
    EN_MEAU_REQ_DEV_QUERY = 23,
    EN_MEAU_REQ_DEV_BATCH_QUERY = 26,
    EN_MEAU_REQ_USRSYS_ROUTE = 28,
    EN_MEAU_REQ_SERVICE_ROUTE = 29,
    EN_MEAU_REQ_INIT_STATUS = 30,
};

uint32_t Meau_AUC_SelfDevRegist(uint32_t uiReqId, const char *pucCid, const char *pucCPass, PFUN_MEAU_RSP pfunRsp,
                                void *pvUserData);
uint32_t Meau_AUC_SelfDevUpdate(uint32_t uiReqId, PFUN_MEAU_RSP pfunRsp, void *pvUserData);
// Sends "cid" when a CID text is given, else "symbol".
uint32_t Meau_AUC_SelfDevQuery(uint32_t uiReqId, const char *pucSymbol, const char *pucCid, PFUN_MEAU_RSP pfunRsp,
                               void *pvUserData);
uint32_t Meau_AUC_PeerDevQuery(uint32_t uiReqId, const uint64_t *pllidCids, uint32_t uiCount, PFUN_MEAU_RSP pfunRsp,
                               void *pvUserData);
// CID all bits set: the own device. Flags: 0x01 info, 0x04 push, 0x08
// cloud, 0x10 comm.
uint32_t Meau_AUC_QueryServiceRouteInf(uint32_t uiReqId, uint64_t llidCid, uint32_t uiFlags,
                                       PFUN_MEAU_RESULT pfunResult, void *pvUserData);
uint32_t Meau_AUC_QueryUsrSysTermRouteInf(uint32_t uiReqId, const char *pucLoginId, PFUN_MEAU_RESULT pfunResult,
                                          void *pvUserData);
uint32_t Meau_AUC_QueryRegistStatus(uint32_t uiReqId, uint64_t llidCid, const char *pucTs, PFUN_MEAU_RSP pfunRsp,
                                    void *pvUserData);
// The auth-address lookup: a plain GET to the lookup server; 1 when no
// lookup server is known.
uint32_t Meau_AUC_QueryAuthAddr(uint32_t uiReqId, PFUN_MEAU_RESULT pfunResult);

uint32_t Meau_ProcAuthAddrRsp(uint32_t uiReqId, const char *pucBody, uint32_t uiLen, void *pvUserData);
uint32_t Meau_ProcUsrSysRouteRsp(uint32_t uiReqId, const char *pucBody, uint32_t uiLen, void *pvUserData);
uint32_t Meau_ProcServiceRouteRsp(uint32_t uiReqId, const char *pucBody, uint32_t uiLen, void *pvUserData);
