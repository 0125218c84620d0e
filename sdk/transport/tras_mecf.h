// The configuration store's operations the transport calls, with the
// store's own signatures, and the store's neighbour table through which the
// store (a lower layer) reaches transport operations.
//
// The store's library provides the definitions; until it is linked, the
// transport's test support provides an in-memory stand-in with the same
// names. When the store's public header exists, this file includes it
// instead of declaring anything.
#pragma once

#include <atomic>
#include <cstdint>

#include "tras.h"
#include "tras_http.h"

constexpr uint64_t MECF_OWN_KEYID = UINT64_MAX;  // key id of the own device

// Own identity and account.
uint64_t Mecf_ParamGet_Cid();
char *Mecf_ParamGet_CPass();
uint32_t Mecf_ParamSet_Cid(uint64_t llidCid, const char *pucCPass);
char *Mecf_ParamGet_Symbol();
uint32_t Mecf_ParamSet_Symbol(const char *pucsymbol);
char *Mecf_ParamGet_CompanyId();
char *Mecf_ParamGet_CompanyKey();
char *Mecf_ParamGet_AppId();
char *Mecf_ParamGet_SDKVersion(uint64_t llidKeyId);
uint32_t Mecf_ParamSet_SDKVersion(uint64_t llidKeyId, const char *pucVersion);
uint32_t Mecf_GetServiceType(uint32_t *puiType);
uint32_t Mecf_ParamGet_RegistFlag(uint32_t *puiFlag);
uint32_t Mecf_ParamSet_RegistFlag(uint32_t uiFlag);
uint32_t Mecf_ParamSet_OsType(uint64_t llidKeyId, uint32_t uiOsType);
uint32_t Mecf_GetDeviceInfoTs(uint32_t *puiTs);
uint32_t Mecf_ParamGet_User(uint64_t llidKeyId, char **ppucUser, char **ppucPwd);
uint32_t Mecf_GetAuthStatus(uint64_t llidKeyId, uint32_t *penStatus, uint32_t *puiAuthTime);
uint32_t Mecf_SetAuthStatus(uint64_t llidKeyId, uint32_t uiStatus, uint32_t uiAuthTime);

// Region and language.
char *Mecf_ParamGet_CountryId(uint64_t llidKeyId);
char *Mecf_ParamGet_ISPId(uint64_t llidKeyId);
uint32_t Mecf_ParamGet_Region(uint64_t llidKeyId, uint32_t *puiAuthRegion, uint32_t *puiRequestRegion);
uint32_t Mecf_ParamSet_Region(uint64_t llidKeyId, uint32_t uiAuthRegion, uint32_t uiRequestRegion);
uint32_t Mecf_ParamSet_CountryId(uint64_t llidKeyId, const char *pucText);
uint32_t Mecf_ParamSet_AreaId(uint64_t llidKeyId, const char *pucText);
uint32_t Mecf_ParamSet_RegionId(uint64_t llidKeyId, const char *pucText);
uint32_t Mecf_ParamSet_CityId(uint64_t llidKeyId, const char *pucText);
uint32_t Mecf_ParamSet_CountyId(uint64_t llidKeyId, const char *pucText);
uint32_t Mecf_ParamSet_ISPId(uint64_t llidKeyId, const char *pucText);
uint32_t Mecf_ParamSet_DeviceIP(uint64_t llidKeyId, const char *pucText);
uint32_t Mecf_ParamGet_Language(uint64_t llidKeyId, uint32_t *puiLanguane);

// Server addresses.
char *Mecf_ParamGet_PushAddr(uint64_t llidKeyId);
char *Mecf_ParamGet_AuthAddr(uint64_t llidKeyId);
char *Mecf_ParamGet_UserAddr(uint64_t llidKeyId);
char *Mecf_ParamGet_InfoAddr(uint64_t llidKeyId);
char *Mecf_ParamGet_CloudAddr(uint64_t llidKeyId);
char *Mecf_ParamGet_CommAddr(uint64_t llidKeyId);
uint32_t Mecf_ParamSet_AuthAddr(uint64_t llidKeyId, const char *pucAddr);
uint32_t Mecf_ParamSet_UserAddr(uint64_t llidKeyId, const char *pucAddr);
uint32_t Mecf_ParamSet_InfoAddr(uint64_t llidKeyId, const char *pucAddr);
uint32_t Mecf_ParamSet_PushAddr(uint64_t llidKeyId, const char *pucAddr);
uint32_t Mecf_ParamSet_CloudAddr(uint64_t llidKeyId, const char *pucAddr);
uint32_t Mecf_ParamSet_CommAddr(uint64_t llidKeyId, const char *pucAddr);

// Peers.
uint32_t Mecf_AddKeyId(uint64_t llidKeyId, uint32_t uiServiceType);

// Neighbour table: one atomic pointer per operation the store calls upward,
// named after the operation, with exactly its signature. Owners fill their
// fields at init and clear them at destroy.
struct stru_MECF_EXT_FUNCS {
    std::atomic<uint32_t (*)(uint64_t, uint32_t)> pfunTras_SetUpdateState;
    std::atomic<uint32_t (*)()> pfunTras_SetDevBaseInfChgFlag;
    std::atomic<uint32_t (*)(const char *, const char *)> pfunTras_SetUsrInfo;
    std::atomic<uint32_t (*)(const char *, uint16_t, const char *, const uint8_t *, uint32_t, PFUN_TRAS_HTTP_RECV,
                             PFUN_TRAS_HTTP_FINISHED, PFUN_TRAS_HTTP_FAILED, void *, uint32_t *)>
        pfunTras_Httpclient_SendAsyncPostRequest;
    std::atomic<uint32_t (*)(uint8_t *, uint32_t)> pfunTras_Http_DecrBuffer;
    std::atomic<uint32_t (*)(uint64_t)> pfunTras_SetGetInfServAddr;
    std::atomic<uint32_t (*)(uint64_t, uint32_t *)> pfunTras_GetInfServAddrState;
    std::atomic<uint32_t (*)()> pfunTras_SetGetMsgServAddr;
};
// Copies the table's non-NULL fields into the store's table.
uint32_t Mecf_SetExtFuncs(const stru_MECF_EXT_FUNCS *pstFuncs);
// Clears the store's fields that the table names (non-NULL).
uint32_t Mecf_ClearExtFuncs(const stru_MECF_EXT_FUNCS *pstFuncs);
