// The local record reader, by name: MP4 clips (through the MP4 demuxer),
// an outside reader that playback registers, and private readers of the
// store's recordings. A private reader follows one event across its record data files (read mode 0 to
// its stop, 1 to the end of the recordings, 2 live) and hands out packets
// or reassembled frames.
//
// Threads: any; one thread per reader id. Ids come from a checked-handle
// table of 32 slots (slot + 32 x the slot's use count); the table's lock
// covers opening, finding and closing. Each reader slot keeps one frame buffer across its uses.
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
// Writes the full path of a recording name's MP4 clip (256 bytes); 0 done.
using PFUN_MEFC_LCR_FULLPATH = uint32_t (*)(const char *pucName, char *pucPath);
// 0 bad name; 1 an MP4 clip; 2 private record data (*puiValue: the camera).
using PFUN_MEFC_LCR_MEDIATYPE = uint32_t (*)(const char *pucName, uint32_t *puiValue);
// The outside reader (playback's): handle 0 is a failure.
using PFUN_MEFC_LCR_OPEN = uint64_t (*)(const char *pucName);
using PFUN_MEFC_LCR_CLOSE = void (*)(uint64_t ullHandle);
using PFUN_MEFC_LCR_GETFRAME = uint32_t (*)(uint64_t ullHandle, uint8_t **ppucFrame, uint32_t *puiLen,
                                            uint32_t *puiKind, uint32_t *puiTime, uint32_t *puiKey);
using PFUN_MEFC_LCR_GETDES = uint32_t (*)(uint64_t ullHandle, uint32_t *puiAudioType, uint32_t *puiAudioDepth,
                                          uint32_t *puiSampleRate, uint32_t *puiChannels, uint32_t *puiVideoType,
                                          uint32_t *puiWidth, uint32_t *puiHeight, uint8_t *pucParamSet,
                                          uint32_t *puiSpsLen, uint32_t *puiPpsLen);
using PFUN_MEFC_LCR_SEEK = uint32_t (*)(uint64_t ullHandle, uint32_t uiTime);

uint32_t Mefc_LCR_Init();
uint32_t Mefc_LCR_Destory();
uint32_t Mefc_LCR_SetEventInfFunc(PFUN_MEFC_LCR_EVENTINF pfunGetEventInf);
uint32_t Mefc_LCR_SetFullPathFunc(PFUN_MEFC_LCR_FULLPATH pfunFullPath);
uint32_t Mefc_LCR_SetMediaTypeFunc(PFUN_MEFC_LCR_MEDIATYPE pfunMediaType);
// 0; 2 when one of the first four is NULL. NULLs for all unregister.
uint32_t Mefc_LCR_SetExFun(PFUN_MEFC_LCR_OPEN pfunOpen, PFUN_MEFC_LCR_CLOSE pfunClose, PFUN_MEFC_LCR_GETFRAME pfunGetFrame,
                           PFUN_MEFC_LCR_GETDES pfunGetDes, PFUN_MEFC_LCR_SEEK pfunSeek);
// 1 with an outside reader registered; else the media-type callback's answer.
uint32_t Mefc_LCR_GetMediaType(const char *pucName, uint32_t *puiValue);
// The outside reader when registered, else an MP4 clip: a recording name
// resolved by the full-path callback to a file under the record root.
uint32_t Mefc_LCR_OpenFile(const char *pucName);
// An MP4 file at a path the application chose (its own local playback).
uint32_t Mefc_LCR_OpenMp4File(const char *pucPath);
// 0 with the frame's pieces back to back from *ppucFrame + *puiDataOffset
// (0 pieces at the end); 1 failure. puiPieceLen holds MEFC_MP4DMX_MAX_PIECES.
uint32_t Mefc_LCR_ReadFrame(uint32_t uiId, uint8_t **ppucFrame, uint32_t *puiPieceNum, uint32_t *puiPieceLen,
                            uint32_t *puiKind, uint32_t *puiTime, uint32_t *puiDataOffset, uint32_t *puiKey);
uint32_t Mefc_LCR_GetDes(uint32_t uiId, uint32_t *puiAudioType, uint32_t *puiAudioDepth, uint32_t *puiSampleRate,
                         uint32_t *puiChannels, uint32_t *puiVideoType, uint32_t *puiWidth, uint32_t *puiHeight,
                         uint8_t *pucParamSet, uint32_t *puiSpsLen, uint32_t *puiPpsLen);
// MP4 and outside readers: to the time low word (ms); private readers in
// read modes 0 and 1: to the record time (high, low), across their files.
uint32_t Mefc_LCR_Seek(uint32_t uiId, uint32_t uiTimeBase, uint32_t uiSeekTime);
uint32_t Mefc_LCR_SetCyclePlay(uint32_t uiId, uint32_t uiFlag);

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
