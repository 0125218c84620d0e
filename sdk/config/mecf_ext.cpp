// The neighbour table: the operations of the transport and the cloud-storage
// client that the store calls, filled by their owners at their start and
// cleared at their stop. Each field is an atomic pointer read at the moment
// of the call, so an owner may come and go in any state of the store; an
// empty field answers as a transport that is not made.
#include "cos_log.h"
#include "mecf_int.h"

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

uint32_t Mecf_Ext_SetUpdateSecret() { return Cos_CallSlot(g_ext.Mecs_SetUpdateSecret); }

uint32_t Mecf_Ext_SetGetMsgServAddr() { return Cos_CallSlot(g_ext.Tras_SetGetMsgServAddr); }
