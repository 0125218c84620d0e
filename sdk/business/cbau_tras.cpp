// The account module's transport shortcuts: each forwards to the transport
// and returns its result (any thread; the transport's own locks hold).
#include "cbau.h"
#include "tras.h"

uint32_t Cbau_SetMaxSessionNum(uint32_t uiNum) { return Tras_SetMaxSessionNum(uiNum); }
uint32_t Cbau_GetCurSessionNum(uint32_t *puiNum) { return Tras_GetCurrentSessionCount(puiNum); }
uint32_t Cbau_GetCurSessionCids(uint64_t *pllCids, uint32_t *puiCount) {
    return Tras_GetCurrentSessionCids(pllCids, puiCount);
}
uint32_t Cbau_StartLanSearch() { return Tras_StartLanSearch(); }
uint32_t Cbau_SetPeerLanSearchCallback(void (*pfunLanSearch)(uint64_t, const char *, uint8_t)) {
    return Tras_SetPeerLansearchCalback(pfunLanSearch);
}
uint32_t Cbau_StopLanSearch() { return Tras_StopLanSearch(); }
uint32_t Cbau_IsPeerInLan(uint64_t llCid) { return Tras_IsPeerInLan(llCid); }
uint32_t Cbau_GetPeerSubState(uint64_t llCid, uint32_t *puiState) { return Tras_GetPeerSubState(llCid, puiState); }
uint8_t Cbau_GetPeerSlotType(uint64_t llCid) { return static_cast<uint8_t>(Tras_GetPeerSlotType(llCid)); }
uint32_t Cbau_SetLocalIp(const char *pucIp) { return Tras_SetLocalIp(pucIp); }
