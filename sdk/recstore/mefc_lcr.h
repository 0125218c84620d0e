// The local record reader for recordings of the store, by name: a private
// reader follows one event across its record data files (read mode 0 to
// its stop, 1 to the end of the recordings, 2 live) and hands out packets
// or reassembled frames.
//
// Threads: any; one thread per reader id. Ids come from a checked-handle
// table of 32 slots (slot + 32 x the slot's use count); the table's lock
// covers opening, finding and closing. Each reader owns its frame buffer.
// Names are accepted only in the recording-name grammar
// "%llu-%llu-%u-%u-%s.event" (decimal numbers, a name part of at most 24
// characters, at most 255 characters, no '/' or ".."); file paths are built
// from the numbers the event-info callback gives, never from the text.
#pragma once

#include <cstdint>

#include "medt_types.h"
#include "merd.h"

constexpr uint32_t MEFC_LCR_READER_MAX = 32;
constexpr uint32_t MEFC_LCR_PKT_BUF = 1536;          // one packet record
constexpr uint32_t MEFC_LCR_FRAME_MAX = 1024000;      // longest frame a reader reassembles
constexpr uint32_t MEFC_LCR_PKT_PER_CALL = 1000;      // packets one frame read may look at

// Fills event id, data position, camera and name from a recording name.
using PFUN_MEFC_LCR_EVENTINF = void (*)(const char *pucName, stru_CBRD_EVENT_INF *pstInf);

uint32_t Mefc_LCR_Init();
uint32_t Mefc_LCR_Destory();
uint32_t Mefc_LCR_SetEventInfFunc(PFUN_MEFC_LCR_EVENTINF pfunGetEventInf);
// True for a name of the recording-name grammar.
bool Mefc_LCR_NameValid(const char *pucName);

// Read mode 0: the event to its stop; 1: to the end of the recordings; 2: live.
uint32_t Mefc_LCR_OpenPrivateFileByName(uint32_t uiCamId, uint32_t uiReadMode, const char *pucName);
uint32_t Mefc_LCR_CloseFile(uint32_t uiId);
// As Merd_ReadOnePackect: bytes of the packet; 0 nothing now; -1 error; -2 end.
int32_t Mefc_LCR_ReadPrivatePackect(uint32_t uiId, uint8_t *pucBuf, uint16_t usBufSize, uint32_t *puiKind,
                                    uint32_t *puiHeadLen, uint32_t *puiPosition, uint32_t *puiNalStart);
uint32_t Mefc_LCR_GetPrivatePacketInfo(uint32_t uiId, uint32_t *puiFrameLen, uint32_t *puiTimeHigh,
                                       uint32_t *puiTimeLow, uint32_t *puiFrameType, uint32_t *puiDesChanged);
// Frame length with the frame in *ppucFrame (valid until the next call);
// 0 nothing yet; -1 error; -2 end.
int32_t Mefc_LCR_ReadPrivateFrame(uint32_t uiId, uint8_t **ppucFrame, uint32_t *puiLen, uint32_t *puiFrameType,
                                  uint32_t *puiTimeLow, uint32_t *puiTimeHigh, uint32_t *puiKind,
                                  uint32_t *puiDesChanged);
uint32_t Mefc_LCR_GetPrivateDes(uint32_t uiId, struct_MEDT_AV_DES *pstDes);
