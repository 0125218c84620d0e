// The server link's local-address setter, socket close and state names.
// The rest of the server link (connect, register, allocate, publish,
// heartbeat, relay) runs on the flow thread and comes with that layer.
//
// acLocalIp is guarded by the base's hAddrMutex; the flags it raises are
// atomics the flow thread reads on its next pass.
#include <cstring>

#include "cos_log.h"
#include "cos_str.h"
#include "tras_base.h"
#include "tras_int.h"

namespace {

struct StateName {
    uint32_t state;
    const char *name;
};
constexpr StateName kStateNames[] = {
    {EN_TRAS_SERVER_STATE_INIT, "EN_TRAS_SERVER_STATE_INIT"},
    {EN_TRAS_SERVER_STATE_STARTCONN, "EN_TRAS_SERVER_STATE_STARTCONN"},
    {EN_TRAS_SERVER_STATE_CONNECTING, "EN_TRAS_SERVER_STATE_CONNECTING"},
    {EN_TRAS_SERVER_STATE_CONNECTED, "EN_TRAS_SERVER_STATE_CONNECTED"},
    {EN_TRAS_SERVER_STATE_REGISTING, "EN_TRAS_SERVER_STATE_REGISTING"},
    {EN_TRAS_SERVER_STATE_REGISTED, "EN_TRAS_SERVER_STATE_REGISTED"},
    {EN_TRAS_SERVER_STATE_ALLOCING, "EN_TRAS_SERVER_STATE_ALLOCING"},
    {EN_TRAS_SERVER_STATE_ALLOCTED, "EN_TRAS_SERVER_STATE_ALLOCTED"},
    {EN_TRAS_SERVER_STATE_CONNERR, "EN_TRAS_SERVER_STATE_CONNERR"},
    {EN_TRAS_SERVER_STATE_REGISTERR, "EN_TRAS_SERVER_STATE_REGISTERR"},
    {EN_TRAS_SERVER_STATE_ALLOCERR, "EN_TRAS_SERVER_STATE_ALLOCERR"},
    {EN_TRAS_SERVER_STATE_INTERUPT, "EN_TRAS_SERVER_STATE_INTERUPT"},
    {EN_TRAS_SERVER_STATE_TIMEOUT, "EN_TRAS_SERVER_STATE_TIMEOUT"},
};

constexpr const char *kNoAddress = "0.0.0.0";

}  // namespace

const char *TrasServer_StateName(uint32_t uiState) {
    for (const StateName &s : kStateNames) {
        if (s.state == uiState) return s.name;
    }
    return "?";
}

uint32_t TrasServer_SetLocalIP(stru_TRAS_BASE *pstBase, const char *pucIp) {
    if (pstBase == nullptr) return COS_ERR;
    if (pucIp == nullptr) {
        COS_LOG_ERR(TRAS_LOGSTR, "SetLocalIP the pucIp is NULL");
        return COS_ERR;
    }
    {
        CosLockGuard lock(&pstBase->hAddrMutex);
        if (Cos_StrCmp(pstBase->acLocalIp, pucIp) == 0) {
            COS_LOG_INFO(TRAS_LOGSTR, "SetLocalIP is same as LocalIp, IP is %s.", pucIp);
            return COS_OK;
        }
        Cos_Vsnprintf(pstBase->acLocalIp, sizeof(pstBase->acLocalIp), "%s", pucIp);
    }
    if (Cos_StrCmp(pucIp, kNoAddress) != 0) {
        pstBase->ucNeedLanSearch.store(1, std::memory_order_release);
        pstBase->ucStopReq.store(0, std::memory_order_release);
        pstBase->ucRestartReq.store(1, std::memory_order_release);
    } else {
        pstBase->ucRestartReq.store(0, std::memory_order_release);
        pstBase->ucStopReq.store(1, std::memory_order_release);
    }
    COS_LOG_INFO(TRAS_LOGSTR, "Reset Local IP %s \n", pucIp);
    return COS_OK;
}

uint32_t TrasServer_CloseSockets(stru_TRAS_BASE *pstBase) {
    if (pstBase == nullptr) return COS_ERR;
    TrasBase_CloseSock(pstBase->iListenSock);
    pstBase->ucNeedListen.store(1, std::memory_order_release);
    TrasBase_CloseSock(pstBase->iLanSock);
    pstBase->ucLanListenState.store(1, std::memory_order_release);
    TrasBase_CloseSock(pstBase->iSrvSock);
    pstBase->ucSrvConnecting.store(0);
    pstBase->ucSrvConnected.store(2);
    return COS_OK;
}
