// The business modules' C functions that the object interface calls. The
// SDK base (Cbbs), the account module (Cbau), the command module (Cbcd) and
// the timing-record settings come from their own headers; detection (Cbdt)
// and the recording module (Cbrd) are declared here with their own names
// and signatures, for the files of this folder only, until the object
// interface links them. Results follow the SDK convention (0 success, 1 failure, 2 bad
// parameter).
#pragma once

#include <cstdint>

#include "cbau.h"
#include "cbbs.h"
#include "cbcd.h"
#include "cbrd_cfg.h"

struct stru_CBDT_ALARMRECORDINFO;

// ---- detection ----
uint32_t Cbdt_Init();
uint32_t Cbdt_Destroy();
uint32_t Cbdt_Start();
uint32_t Cbdt_Stop();
uint32_t Cbdt_MCfg_GetSchedules(uint64_t llidKeyId, uint32_t uiCamIndex, stru_CBDT_ALARMRECORDINFO *pstInfo);

// ---- recording ----
uint32_t Cbrd_Init();
uint32_t Cbrd_Destroy();
uint32_t Cbrd_Start();
uint32_t Cbrd_Stop();
