// The business modules' C functions that the object interface calls. The
// SDK base (Cbbs), the account module (Cbau) and the timing-record settings
// come from their own headers; the command module (Cbcd), detection (Cbdt)
// and the recording module (Cbrd) are declared here with their own names
// and signatures, for the files of this folder only, until their headers
// exist. Results follow the SDK convention (0 success, 1 failure, 2 bad
// parameter).
#pragma once

#include <cstdint>

#include "cbau.h"
#include "cbbs.h"
#include "cbrd_cfg.h"

struct stru_CBDT_ALARMRECORDINFO;

// ---- command module ----
// Custom data of a viewer's extra channel, called on the transport's thread
// with a buffer valid only during the call.
using PFUN_CBCD_ONRECVCUSTOMDATA = uint32_t (*)(uint64_t llidPeerCid, const uint8_t *pucData, uint32_t uiLength);
uint32_t Cbcd_Init();
uint32_t Cbcd_Destroy();
uint32_t Cbcd_Start();
uint32_t Cbcd_Stop();
void Cbcd_SetFunOnRecvCustomData(PFUN_CBCD_ONRECVCUSTOMDATA pfunOnRecvCustomData);
uint32_t Cbcd_SendCustomData(uint64_t llidPeerCid, const uint8_t *pucData, uint32_t uiLen);
uint32_t Cbcd_SubmitLocalTime(uint64_t llidPeerCid, uint64_t xxlMsgID, int32_t iSyncFlag, int32_t iTimeZone,
                              const char *pucTime);
uint32_t Cbcd_SubmitResult(uint64_t llidPeerCid, uint64_t xxlMsgID, uint32_t uiReqType, int32_t iResultCode);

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
