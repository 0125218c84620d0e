// Audio stream cache: one write channel per microphone and audio type with
// one writer thread each; read handles walk its 456-byte nodes without
// copying and without locks, under the same hand-off rules as the video cache
// (medt_int.h). The cache also owns the re-base flag that the video writer
// raises so that audio stamps follow the video clock.
//
// Locks: lock A guards the microphone records and channel open/close, lock B
// the read handles, and each channel has a writer mutex taken by every write,
// the preparation for a first reader, close and destroy. Order: A, B, writer
// mutex. Records, channels and handle records live until
// Medt_AStreamCache_Destroy.
#pragma once

#include <cstdint>

#include "medt_types.h"

struct stru_MEDT_ACACHE_INFO;
struct stru_MEDT_AWRITE_CHANNEL;
struct stru_MEDT_AREAD_HANDLE;

constexpr uint16_t MEDT_AREAD_MAX = 32;           // read handles of all audio channels together
constexpr uint32_t MEDT_AFRAME_MAX = 8000;        // bytes per written frame

uint32_t Medt_AStreamCache_Init();
uint32_t Medt_AStreamCache_Destroy();
// Raises the re-base flag: the next audio frame re-bases its stamp.
void Medt_AStream_SetTimeReset();
uint32_t Medt_AStream_GetTimeReset();

stru_MEDT_AWRITE_CHANNEL *Medt_AStream_OpenWriteChannel(int32_t iMicId, uint32_t uiAudioType);
uint32_t Medt_AStream_CloseWriteChannel(stru_MEDT_AWRITE_CHANNEL *pstChannel);
uint32_t Medt_AStream_SetParameter(stru_MEDT_AWRITE_CHANNEL *pstChannel, uint32_t uiSampleRate, uint32_t uiChannel,
                                   uint32_t uiDepth, uint32_t uiAudioType);
uint32_t Medt_AStream_SetPreRecord(int32_t iMicId, uint32_t uiSeconds);
uint32_t Medt_AStream_SetMaxReadNum(uint32_t uiCount);
// 0 when cached; 1 for a bad channel or length, or when nobody reads and
// the microphone has no pre-record time.
uint32_t Medt_AStream_WriteBitStream(stru_MEDT_AWRITE_CHANNEL *pstChannel, uint8_t *pucData, uint32_t uiLen,
                                     uint32_t uiTimeStamp);
// Appends a one-node frame the caller filled (magic '%'), taken from
// Medt_AStream_GetNode of the same channel.
stru_MEDT_ANODE *Medt_AStream_GetNode(stru_MEDT_AWRITE_CHANNEL *pstChannel);
uint32_t Medt_AStream_WriteNode(stru_MEDT_AWRITE_CHANNEL *pstChannel, stru_MEDT_ANODE *pstNode);

// Mode MEDT_AREAD_MODE_NEWEST starts at the newest frame, any other at the
// start node.
constexpr uint32_t MEDT_AREAD_MODE_NEWEST = 1;
stru_MEDT_AREAD_HANDLE *Medt_AStream_CreateReadHandle(int32_t iMicId, uint32_t uiMode);
uint32_t Medt_AStream_DeleteReadHandle(stru_MEDT_AREAD_HANDLE *pstHandle);
stru_MEDT_ANODE *Medt_Aread_GetNewData(stru_MEDT_AREAD_HANDLE *pstHandle);
void Medt_Aread_SetNodeUsedFlag(stru_MEDT_AREAD_HANDLE *pstHandle);
// As Medt_VStream_ReadFrame, without a frame type.
uint32_t Medt_AStream_ReadFrame(stru_MEDT_AREAD_HANDLE *pstHandle, stru_MEDT_AVFRAME **ppstFrame,
                                uint32_t *puiPieceCnt, uint32_t *puiDayBase, uint32_t *puiStamp);
uint32_t Medt_AStream_SetFrameUsed(stru_MEDT_AREAD_HANDLE *pstHandle);
uint32_t Medt_AStream_ReadStreamInfo(stru_MEDT_AREAD_HANDLE *pstHandle, struct_MEDT_AUDIO_DES *pstDes);
uint32_t Medt_AStream_GetTailStamp(stru_MEDT_AREAD_HANDLE *pstHandle);
void Medt_Aread_ResetUsedFlag(stru_MEDT_NODE *pstNode);
