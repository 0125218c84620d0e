// Cloud-storage channel: the thread "MecsChan" that streams upload tasks
// slice by slice, posts queued event information and uploads event
// pictures. Producers only queue; the thread sends, retries and frees.
#pragma once

#include <cstdint>

#include "mecs.h"

uint32_t Mecs_ChanStart();
uint32_t Mecs_ChanStop();
MECS_TASK Mecs_ChanTaskOpen(uint32_t uiCam, uint32_t uiType, uint32_t uiSliceSize,
                            PFUN_MECS_GET_EVENTLIST pfunGetEventList, void *pvArg);
uint32_t Mecs_ChanTaskCloseAsync(MECS_TASK hCSTask);
uint32_t Mecs_ChanTaskAddBuf(MECS_TASK hCSTask, uint32_t uiKind, const uint8_t *pucBuf, uint32_t uiLen);
uint32_t Mecs_ChanTaskFillData(MECS_TASK hCSTask, uint32_t uiLen);
uint32_t Mecs_ChanSendSliceInfo(MECS_TASK hCSTask, ITRD_JSON *pstSliceInfo);
// Slices closed and not yet confirmed (0 for NULL).
uint32_t Mecs_ChanTaskSliceCount(MECS_TASK hCSTask);
uint32_t Mecs_ChanUploadEvent(const char *pucEventInfo, uint32_t uiLen);
uint32_t Mecs_ChanUpdateEvent(const char *pucEventInfo, uint32_t uiLen);
uint32_t Mecs_ChanDelEvent(const char *pucCloudEid);
uint32_t Mecs_ChanUpdateEventEx(const char *pucEventInfo, uint32_t uiLen, PFUN_MECS_POST_DONE pfunDone, void *pvArg);
uint32_t Mecs_ChanDelEventEx(const char *pucCloudEid, PFUN_MECS_POST_DONE pfunDone, void *pvArg);
uint32_t Mecs_ChanSendExtUri(MECS_EVENT hEvent, const uint8_t *pucBuf, uint32_t uiLen);
uint32_t Mecs_ChanSendEx(MECS_EVENT hEvent, const uint8_t *pucBuf, uint32_t uiLen, PFUN_MECS_EXT_DONE pfunDone,
                         void *pvArg);
uint32_t Mecs_ChanGenTaskId(uint32_t uiType);
