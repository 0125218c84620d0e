// The recording service's watermark operations, as the object interface
// calls them: one-line forwarders to the media library's watermark (mewm.h),
// with the same arguments, results, threading and ownership.
#pragma once

#include <cstdint>

#include "mewm.h"

// Mewm_Init: time year-month-day at the top left, kind 0, no user text shown.
stru_MEWM_INST *Cbrd_WaterMark_Create();
// Mewm_SetTimePosition: the object interface passes no prefix and kind 0.
uint32_t Cbrd_WaterMark_SetPosition(stru_MEWM_INST *pstInst, const char *pucPrefix, uint8_t ucKind, uint8_t ucPos);
uint32_t Cbrd_WaterMark_SetTimePattern(stru_MEWM_INST *pstInst, const char *pucPattern, uint8_t ucPos);
uint32_t Cbrd_WaterMark_SetUsrText(stru_MEWM_INST *pstInst, const char *pucText, uint8_t ucPos);
// Mewm_GetUsrPatternString: draws into the luma plane (stride = width).
uint32_t Cbrd_WaterMark_Add(stru_MEWM_INST *pstInst, unsigned char *pucLuma, uint32_t uiWidth, uint32_t uiHeight);
uint32_t Cbrd_WaterMark_Destroy(stru_MEWM_INST *pstInst);
