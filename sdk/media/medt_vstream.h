// Video stream cache: one write channel per camera, stream and producer, with
// one writer thread each, and read handles that walk its nodes without
// copying and without locks (see medt_int.h for the hand-off rules).
//
// Locks: lock A guards the cache entries and channel open/close; lock B the
// read handles; each channel has a writer mutex, taken by every write, by the
// reset for a first reader, by close and by destroy, never by a walking
// reader. Order: A before B before a writer mutex. Channels and handle
// records live until Medt_VStreamCache_Destroy; a closed channel is reused by
// the next open, a deleted handle record by the next create.
#pragma once

#include <cstdint>

#include "medt_types.h"

struct stru_MEDT_VCACHE;
struct stru_MEDT_VWRITE_CHANNEL;
struct stru_MEDT_VREAD_HANDLE;

constexpr uint16_t MEDT_VREAD_MAX = 32;           // read handles of all video channels together
constexpr uint16_t MEDT_SRC_ENCODE_TASK = 10;     // producer: the SDK's encode task
constexpr uint16_t MEDT_SRC_APP = 11;             // producer: the application

uint32_t Medt_VStreamCache_Init();
uint32_t Medt_VStreamCache_Destroy();

// ---------------------------------------------------------------- writing
stru_MEDT_VWRITE_CHANNEL *Medt_VStream_OpenWriteChannel(int32_t iCamera, int32_t iStream, uint32_t uiVideoType);
uint32_t Medt_VStream_CloseWriteChannel(stru_MEDT_VWRITE_CHANNEL *pstChannel);
uint32_t Medt_VStream_SetParameter(stru_MEDT_VWRITE_CHANNEL *pstChannel, uint32_t uiWidth, uint32_t uiHeight,
                                   uint32_t uiVideoType);
uint32_t Medt_VStream_SetQuality(stru_MEDT_VWRITE_CHANNEL *pstChannel, uint32_t uiQuality);
uint32_t Medt_VStream_GetStreamInfo(int32_t iCamera, int32_t iStream, struct_MEDT_VIDEO_DES *pstDes);
uint32_t Medt_VStream_SetPreRecord(int32_t iCamera, int32_t iStream, uint32_t uiSeconds);
uint32_t Medt_VWrite_AddRawCache(int32_t iCamera, int32_t iStream, void *pvRawCache);
uint32_t Medt_VStream_WriteBitStream(stru_MEDT_VWRITE_CHANNEL *pstChannel, uint32_t uiSrcType, uint8_t *pucData,
                                     uint32_t uiLen, uint32_t uiTimeStamp, uint32_t uiFrameType);
uint32_t Medt_VStream_WriteNaluStream(stru_MEDT_VWRITE_CHANNEL *pstChannel, uint32_t uiSrcType, uint8_t **ppucNal,
                                      uint32_t *puiNalLen, uint32_t uiNalCnt, uint32_t uiTimeStamp,
                                      uint32_t uiFrameType);
uint32_t Medt_VStream_SetMaxReadNum(uint32_t uiCount);
// Splits an Annex-B frame at every 3- or 4-byte start code (at most 32
// units). The pointers and lengths exclude the start codes.
uint32_t Medt_VCache_SplitStream1(uint8_t *pucData, uint32_t uiLen, uint8_t **ppucNal, uint32_t *puiNalLen,
                                  uint32_t *puiNalCnt, uint32_t *puiTotal, uint32_t *puiNodeCnt);

// ---------------------------------------------------------------- reading
// Read types (the reader kind callers pass): where a reader begins.
constexpr uint32_t MEDT_VREAD_TYPE_PRERECORD = 0;  // the pre-record start (recorders)
constexpr uint32_t MEDT_VREAD_TYPE_LIVE = 1;       // the newest I-frame (live viewers)
constexpr uint32_t MEDT_VREAD_TYPE_KEYCOPY = 2;    // only the copy of the newest I-frame (snapshots)
stru_MEDT_VREAD_HANDLE *Medt_VStream_CreateReadHandle(int32_t iCamera, int32_t iStream, uint32_t uiReadType);
uint32_t Medt_VStream_DeleteReadHandle(stru_MEDT_VREAD_HANDLE *pstHandle);
stru_MEDT_VNODE *Medt_Vread_GetOneNode(stru_MEDT_VREAD_HANDLE *pstHandle);
void Medt_Vread_SetNodeUsedFlag(stru_MEDT_VREAD_HANDLE *pstHandle);
// 0 with a whole frame or with none (list NULL, count 0); 1 when the handle is
// bad or closed (its owner should delete it). Day base and stamp are optional
// (given together); the frame type is the high nibble of the frame flags.
uint32_t Medt_VStream_ReadFrame(stru_MEDT_VREAD_HANDLE *pstHandle, stru_MEDT_AVFRAME **ppstFrame,
                                uint32_t *puiPieceCnt, uint32_t *puiDayBase, uint32_t *puiStamp,
                                uint32_t *puiFrameType);
uint32_t Medt_VStream_SetFrameUsed(stru_MEDT_VREAD_HANDLE *pstHandle);
uint32_t Medt_VStream_SetReadHandle(stru_MEDT_VREAD_HANDLE *pstHandle);
uint32_t Medt_VStream_ReadStreamInfo(stru_MEDT_VREAD_HANDLE *pstHandle, struct_MEDT_VIDEO_DES *pstDes);
uint32_t Medt_VStream_AskIFrame(stru_MEDT_VWRITE_CHANNEL *pstChannel);
stru_MEDT_VCACHE *Medt_VStream_FindCache(int32_t iCamera, int32_t iStream);
void Medt_Vstream_ResetUsedFlag(stru_MEDT_NODE *pstNode);
uint32_t Medt_VStream_GetIFrameCopy(stru_MEDT_VREAD_HANDLE *pstHandle, uint8_t **ppucData, uint32_t *puiLen,
                                    uint32_t *puiStamp, uint32_t *puiFlag, uint32_t *puiChanged);
uint32_t Medt_VStream_SetIFrameCopyUsed(stru_MEDT_VREAD_HANDLE *pstHandle);
uint32_t Medt_VStream_GetTailDayBase(stru_MEDT_VREAD_HANDLE *pstHandle);
uint32_t Medt_VStream_GetReadDelay(stru_MEDT_VREAD_HANDLE *pstHandle, uint32_t *puiLag, uint32_t *puiBehind);
