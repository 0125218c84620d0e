// The business modules' C functions that the object interface calls. The
// SDK base (Cbbs), the account module (Cbau), the command module (Cbcd) and
// the settings stores come from their own headers; detection's run control
// (Cbdt) and the recording module (Cbrd) are declared here with their own
// names and signatures, for the files of this folder only, until the object
// interface links them. Results follow the SDK convention (0 success, 1 failure, 2 bad
// parameter).
#pragma once

#include <cstdint>

#include "cbau.h"
#include "cbbs.h"
#include "cbcd.h"
#include "cbdt_cfg.h"
#include "cbrd_cfg.h"

// ---- detection ----
uint32_t Cbdt_Init();
uint32_t Cbdt_Destroy();
uint32_t Cbdt_Start();
uint32_t Cbdt_Stop();

// ---- recording ----
uint32_t Cbrd_Init();
uint32_t Cbrd_Destroy();
uint32_t Cbrd_Start();
uint32_t Cbrd_Stop();
