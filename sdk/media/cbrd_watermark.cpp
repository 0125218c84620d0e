// Forwarders from the recording service's watermark names to the media
// library's watermark; no state of their own.
#include "cbrd_watermark.h"

// Each function passes its arguments straight to the matching Mewm_ call and returns that call's
// result unchanged, keeping no state between calls, so the instance from Cbrd_WaterMark_Create is
// what every later call works on.
stru_MEWM_INST *Cbrd_WaterMark_Create() { return Mewm_Init(); }

uint32_t Cbrd_WaterMark_SetPosition(stru_MEWM_INST *pstInst, const char *pucPrefix, uint8_t ucKind, uint8_t ucPos) {
    return Mewm_SetTimePosition(pstInst, pucPrefix, ucKind, ucPos);
}

uint32_t Cbrd_WaterMark_SetTimePattern(stru_MEWM_INST *pstInst, const char *pucPattern, uint8_t ucPos) {
    return Mewm_SetTimePattern(pstInst, pucPattern, ucPos);
}

uint32_t Cbrd_WaterMark_SetUsrText(stru_MEWM_INST *pstInst, const char *pucText, uint8_t ucPos) {
    return Mewm_SetUsrText(pstInst, pucText, ucPos);
}

// Adding a watermark maps to Mewm_GetUsrPatternString, not to a call named for adding.
uint32_t Cbrd_WaterMark_Add(stru_MEWM_INST *pstInst, unsigned char *pucLuma, uint32_t uiWidth, uint32_t uiHeight) {
    return Mewm_GetUsrPatternString(pstInst, pucLuma, uiWidth, uiHeight);
}

uint32_t Cbrd_WaterMark_Destroy(stru_MEWM_INST *pstInst) { return Mewm_Destroy(pstInst); }
