// The neighbour table: the operations of the transport and the cloud-storage
// client that the store calls, filled by their owners at their start and
// cleared at their stop. Each field is an atomic pointer read at the moment
// of the call, so an owner may come and go in any state of the store; an
// empty field answers as a transport that is not made.
#include "cos_log.h"
#include "mecf_int.h"
#include "mecf_sync_int.h"

namespace {

stru_MECF_EXT_FUNCS g_ext;

// Applies fn(field of the store's table, field of the given table) to every field.
template <class Fn>
void EachField(const stru_MECF_EXT_FUNCS &src, Fn fn) {
    fn(g_ext.Tras_Httpclient_SendAsyncPostRequest, src.Tras_Httpclient_SendAsyncPostRequest);
    fn(g_ext.Tras_Http_DecrBuffer, src.Tras_Http_DecrBuffer);
    fn(g_ext.Tras_SetGetInfServAddr, src.Tras_SetGetInfServAddr);
    fn(g_ext.Tras_GetInfServAddrState, src.Tras_GetInfServAddrState);
    fn(g_ext.Tras_SetUpdateState, src.Tras_SetUpdateState);
    fn(g_ext.Tras_SendCfgChannelData, src.Tras_SendCfgChannelData);
    fn(g_ext.Tras_SetCfgChannelCallback, src.Tras_SetCfgChannelCallback);
    fn(g_ext.Tras_SetGetMsgServAddr, src.Tras_SetGetMsgServAddr);
    fn(g_ext.Tras_SetDevBaseInfChgFlag, src.Tras_SetDevBaseInfChgFlag);
    fn(g_ext.Tras_SetUsrInfo, src.Tras_SetUsrInfo);
    fn(g_ext.Mecs_SetUpdateSecret, src.Mecs_SetUpdateSecret);
}

}  // namespace

uint32_t Mecf_SetExtFuncs(const stru_MECF_EXT_FUNCS *pstFuncs) {
    COS_CHECK_PTR(COS_LOGSTR, pstFuncs);
    EachField(*pstFuncs, [](auto &dst, const auto &src) {
        if (auto f = src.load()) dst.store(f);
    });
    return COS_OK;
}

uint32_t Mecf_ClearExtFuncs(const stru_MECF_EXT_FUNCS *pstFuncs) {
    COS_CHECK_PTR(COS_LOGSTR, pstFuncs);
    EachField(*pstFuncs, [](auto &dst, const auto &src) {
        if (src.load() != nullptr) dst.store(nullptr);
    });
    return COS_OK;
}

bool Mecf_ExtHttpRegistered() { return g_ext.Tras_Httpclient_SendAsyncPostRequest.load() != nullptr; }

uint32_t Mecf_Ext_SetUpdateState(uint64_t ullCid, uint32_t uiBits) {
    return Cos_CallSlot(g_ext.Tras_SetUpdateState, ullCid, uiBits);
}

uint32_t Mecf_Ext_SetDevBaseInfChgFlag() { return Cos_CallSlot(g_ext.Tras_SetDevBaseInfChgFlag); }

uint32_t Mecf_Ext_SetUsrInfo(const char *pucUser, const char *pucPwd) {
    return Cos_CallSlot(g_ext.Tras_SetUsrInfo, pucUser, pucPwd);
}

uint32_t Mecf_Ext_SetUpdateSecret() {
    if (Mecf_NoticeDeferSecret()) return COS_OK;
    return Cos_CallSlot(g_ext.Mecs_SetUpdateSecret);
}

uint32_t Mecf_Ext_SetGetMsgServAddr() { return Cos_CallSlot(g_ext.Tras_SetGetMsgServAddr); }

uint32_t Mecf_Ext_HttpPost(const char *pucHost, uint16_t usPort, const char *pucUrl, const char *pucBody,
                           uint32_t uiBodyLen, PFUN_MECF_HTTP_RECV pfunRecv, PFUN_MECF_HTTP_FINISHED pfunFinished,
                           PFUN_MECF_HTTP_FAILED pfunFailed, void *pvUser) {
    auto post = g_ext.Tras_Httpclient_SendAsyncPostRequest.load();
    if (post == nullptr) {
        if (pfunFailed != nullptr) pfunFailed(pvUser, MECF_HTTP_NOT_RUNNING);
        return COS_ERR;
    }
    uint32_t handle = 0;  // requests are never cancelled: not kept
    return post(pucHost, usPort, pucUrl, reinterpret_cast<const unsigned char *>(pucBody), uiBodyLen, pfunRecv,
                pfunFinished, pfunFailed, pvUser, &handle);
}

uint32_t Mecf_Ext_HttpDecr(unsigned char *pucBuf, uint32_t uiLen) {
    return Cos_CallSlot(g_ext.Tras_Http_DecrBuffer, pucBuf, uiLen);
}

uint32_t Mecf_Ext_SetGetInfServAddr(uint64_t ullKeyId) { return Cos_CallSlot(g_ext.Tras_SetGetInfServAddr, ullKeyId); }

bool Mecf_Ext_InfServAddrReady(uint64_t ullKeyId) {
    // The state the transport gives while no lookup is pending or running.
    constexpr uint32_t kAddrReady = 4;
    uint32_t state = 0;
    if (Cos_CallSlot(g_ext.Tras_GetInfServAddrState, ullKeyId, &state) != COS_OK) return false;
    return state == kAddrReady || state == 0;
}

uint32_t Mecf_Ext_SendCfgChannelData(uint64_t ullPeerCid, const char *pucText, uint32_t uiLen) {
    // The transport's force flag stays 0: a command waits for a usable link.
    return Cos_CallSlot(g_ext.Tras_SendCfgChannelData, ullPeerCid, reinterpret_cast<const unsigned char *>(pucText),
                        &uiLen, uint64_t{0});
}

uint32_t Mecf_Ext_SetCfgChannelCallback(PFUN_MECF_CFG_CHANNEL pfunRecv) {
    return Cos_CallSlot(g_ext.Tras_SetCfgChannelCallback, pfunRecv);
}
