// Cloud-storage client: the public operations the recording service calls
// to take prefetched cloud events and upload URIs, keep the storage secret
// current and hand uploads to the channel.
//
// Threads: the resource manager "PID_MECS" starts on the first event or
// secret request and runs until Mecs_Destroy. Every operation may be called
// from any thread. Events handed out belong to the caller, who frees them
// with Mecs_FreeEvent.
#pragma once

#include <cstdint>

#include "itrd_json.h"

struct stru_MECS_EVENT;
struct stru_MECS_CHAN_TASK;
using MECS_EVENT = stru_MECS_EVENT *;
using MECS_TASK = stru_MECS_CHAN_TASK *;

// Slice times given to the event-list callback.
struct stru_MECS_SLICE_TIME {
    uint32_t uiStartTime;
    uint32_t uiStartStamp;
    uint32_t uiEndTime;
    uint32_t uiEndStamp;
};
// 0 when *ppstOutArray holds the slice's event list (the caller takes it).
using PFUN_MECS_GET_EVENTLIST = uint32_t (*)(void *pvArg, const stru_MECS_SLICE_TIME *pstTimes,
                                             ITRD_JSON **ppstOutArray);
using PFUN_MECS_EXT_DONE = void (*)(void *pvArg);
// The end of a queued event post (an update or a deletion): accepted 1 when
// the service took it, 0 when it was given up (its tries used up, or the
// client stopped with it still queued). Called exactly once for every post
// that was queued (result 0), on the channel thread or the stopping thread.
using PFUN_MECS_POST_DONE = void (*)(void *pvArg, uint32_t uiAccepted);

// The default word of the storage secret (a setting; the design's value by
// default; NULL restores it). Set before the first secret request.
void Mecs_SetDefaultSecretWord(const char *pucWord);

uint32_t Mecs_Init();
uint32_t Mecs_Destroy();
uint32_t Mecs_IsCloudSupport(uint32_t uiModuleId);

MECS_TASK Mecs_TaskOpen(uint32_t uiModuleId, uint32_t uiCam, uint32_t uiType, uint32_t uiSliceSize,
                        PFUN_MECS_GET_EVENTLIST pfunGetEventList, void *pvArg);
uint32_t Mecs_TaskCloseAsync(MECS_TASK hTask);
uint32_t Mecs_TaskAddBuf(MECS_TASK hTask, uint32_t uiKind, const uint8_t *pucData, uint32_t uiLen);
uint32_t Mecs_TaskFillData(MECS_TASK hTask, uint32_t uiLen);
uint32_t Mecs_TaskIsBusy(MECS_TASK hTask);
uint32_t Mecs_TaskSendSliceInfo(MECS_TASK hTask, ITRD_JSON *pstSliceInfo);
uint32_t Mecs_UploadEvent(const char *pucEventInfo, uint32_t uiLen);
uint32_t Mecs_UpdateEvent(const char *pucEventInfo, uint32_t uiLen);
uint32_t Mecs_DelEvent(const char *pucCloudEid);
// The same, telling the caller how the post ended (PFUN_MECS_POST_DONE).
uint32_t Mecs_UpdateEventEx(const char *pucEventInfo, uint32_t uiLen, PFUN_MECS_POST_DONE pfunDone, void *pvArg);
uint32_t Mecs_DelEventEx(const char *pucCloudEid, PFUN_MECS_POST_DONE pfunDone, void *pvArg);
uint32_t Mecs_SendExtUri(uint32_t uiModuleId, MECS_EVENT hEvent, const uint8_t *pucBuf, uint32_t uiLen);
uint32_t Mecs_SendEx(uint32_t uiModuleId, MECS_EVENT hEvent, const uint8_t *pucBuf, uint32_t uiLen,
                     PFUN_MECS_EXT_DONE pfunDone, void *pvArg);

MECS_EVENT Mecs_AllocEvent(uint32_t uiModuleId, uint32_t uiEventType);
uint32_t Mecs_FreeEvent(MECS_EVENT hEvent);
const char *Mecs_EventGetEid(MECS_EVENT hEvent);
const char *Mecs_EventGetFileName(MECS_EVENT hEvent);
uint32_t Mecs_EventGetStoreType(MECS_EVENT hEvent);
uint32_t Mecs_SetUpdateSecret();
