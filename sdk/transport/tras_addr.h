// Device authentication's address side: the auth-address lookup, its
// fallback, the public-address and region lookup, and the re-query
// requests and states of the service's server addresses.
#pragma once

#include <cstdint>

// The lookup server by region (language 1 or country "CN": the first host
// name, else the second), resolved; host text (TRAS_HOST_LEN bytes), port,
// IPv6 flag. 1 when none is set or it does not resolve.
uint32_t TrasAddr_GetAuthAddrServer(char *pucHost, uint16_t *pusPort, uint32_t uiLanguage, uint32_t *puiIpv6);
// The lookup path with the own CID, company id, app id and the auth address
// that failed ("failip" glued to the app id). 1 when it does not fit.
uint32_t TrasAddr_BuildQueryPath(char *pucBuf, uint32_t uiSize);
// Reads "serv=" kind "&info=" address and the four characters "\r\n"
// lines; kind "0" becomes the own auth address (checked first). 0 when at
// least one line was read.
uint32_t TrasAddr_ParseServAddrRsp(const char *pucRsp);
// The auth server by region, resolved, the addresses taken in turn, stored
// with its port as the own auth address. 0 on success.
uint32_t TrasAddr_FallbackAuthAddr(uint32_t uiLanguage);

// Server-address re-query requests and states (CID -1: the own device).
uint32_t Tras_SetGetAuthServAddr();
uint32_t Tras_SetGetInfServAddr(uint64_t llidCid);
uint32_t Tras_SetGetCloudServAddr(uint64_t llidCid);
uint32_t Tras_SetGetMsgServAddr();
uint32_t Tras_GetInfServAddrState(uint64_t llidCid, uint32_t *puiState);
uint32_t Tras_GetMsgServAddrState(uint32_t *puiState);
uint32_t Tras_GetCloudServAddrState(uint64_t llidCid, uint32_t *puiState);
