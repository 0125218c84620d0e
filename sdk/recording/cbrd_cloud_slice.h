// Stream slicer of cloud uploads: cuts record packets into fixed-size slices
// of one upload task of the cloud-storage client. A slice is the packets,
// then the big-endian "idex" block of its key frames, then the client's
// filler; after it the slicer hands over the slice-information JSON.
//
// One slicer is used by one thread at a time (its owner's).
#pragma once

#include <cstdint>

#include "mecs.h"
#include "medt_types.h"

struct stru_CBRD_STREAM;
struct stru_MERD_PKT_TASK;
struct stru_MEDT_VREAD_HANDLE;
struct stru_MEDT_AREAD_HANDLE;
using CBRD_STREAM = stru_CBRD_STREAM *;

// Called by the client with the slice's pairs; see PFUN_MECS_GET_EVENTLIST.
using PFUN_CBRD_SLICE_EVENTS = PFUN_MECS_GET_EVENTLIST;

constexpr uint32_t CBRD_SLICE_MIN = 0x80000;
constexpr uint32_t CBRD_SLICE_ALIGN = 8192;
constexpr uint32_t CBRD_IDEX_HEAD = 8;
constexpr uint32_t CBRD_IDEX_ENTRY = 12;

// The slice size for a width and height; 0 when w x h x 4 does not fit 32 bits.
uint32_t Cbrd_StreamCalcSliceSize(uint32_t uiWidth, uint32_t uiHeight);

CBRD_STREAM Cbrd_StreamOpen(uint32_t uiBusId, uint32_t uiCam, uint32_t uiWidth, uint32_t uiHeight,
                            PFUN_CBRD_SLICE_EVENTS pfunEvents, void *pvUser);
uint32_t Cbrd_StreamClose(CBRD_STREAM hStream);
uint32_t Cbrd_StreamSetPara(CBRD_STREAM hStream, uint32_t uiReaderId);
uint32_t Cbrd_StreamSetParaSv(CBRD_STREAM hStream, uint32_t uiReaderId);
uint32_t Cbrd_StreamSetParaEx(CBRD_STREAM hStream, stru_MEDT_VREAD_HANDLE *hVideoHandle,
                              stru_MEDT_AREAD_HANDLE *hAudioHandle);
// Ready record packet; 1 when the task refuses it (or the slicer is broken).
uint32_t Cbrd_StreamSendPacket(CBRD_STREAM hStream, const uint8_t *pucPacket, uint32_t uiLen, uint32_t uiTime,
                               uint32_t uiStamp, uint32_t bKeyFrame);
uint32_t Cbrd_StreamSendVFrame(CBRD_STREAM hStream, stru_MERD_PKT_TASK *pstPktTask, stru_MEDT_AVFRAME *pstFrame,
                               uint32_t uiPieceCnt, uint32_t uiTime, uint32_t uiStamp, uint32_t bKeyFrame);
uint32_t Cbrd_StreamSendAFrame(CBRD_STREAM hStream, stru_MERD_PKT_TASK *pstPktTask, stru_MEDT_AVFRAME *pstFrame,
                               uint32_t uiPieceCnt, uint32_t uiTime, uint32_t uiStamp);
uint32_t Cbrd_StreamSendOnePacket(CBRD_STREAM hStream, const uint8_t *pucHead, uint32_t uiHeadLen,
                                  const uint8_t *pucBody, uint32_t uiBodyLen, uint32_t uiTime, uint32_t uiStamp);
uint32_t Cbrd_StreamSliceLenExceed(CBRD_STREAM hStream, uint32_t uiLen);
// Ends the slice: 0 (also for an empty slice, which is not closed); 1 when
// the slice could not be completed: the task is then unusable (its slice
// accounting is off) and every later send fails; the owner closes the
// slicer and starts over with a new one.
uint32_t Cbrd_StreamSendLastData(CBRD_STREAM hStream);
uint32_t Cbrd_StreamSetSliceEndTime(CBRD_STREAM hStream, uint32_t uiTime, uint32_t uiStamp);
uint32_t Cbrd_StreamSliceSendlen(CBRD_STREAM hStream);
uint32_t Cbrd_StreamGetSliceSize(CBRD_STREAM hStream);
uint32_t Cbrd_StreamGetSendLen(CBRD_STREAM hStream);
uint32_t Cbrd_StreamNeedWaitSend(CBRD_STREAM hStream);
// 1 after a failed slice end (see Cbrd_StreamSendLastData).
uint32_t Cbrd_StreamIsBroken(CBRD_STREAM hStream);
