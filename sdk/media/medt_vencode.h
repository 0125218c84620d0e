// SDK encode tasks: one thread "Encode" per camera and stream that walks the
// raw video cache picture by picture, encodes through the application's
// encoder hooks and writes the result into the video stream cache as source
// type 10, so that a pre-record reader receives the buffered past.
//
// Threads and hand-off: other threads talk to a task only through its queue
// (start, stop, end; popped by the task thread without blocking) and its
// force-I-frame flag (atomic). The task thread alone owns the encoder, the
// raw read handle and the picture description. Encoded output, whether
// written by the task thread or delivered later by the application's
// encoder on its own thread, enters the channel through the channel's
// writer mutex, and output after a stop meets the channel's source check.
//
// Lifetime: the video stream cache makes a task the first time a pre-record
// reader needs one and deletes it at its teardown; Medt_VEncode_DeletTask
// ends the thread (joined), closes the encoder and frees the record. When
// the thread does not end in time (an encoder stuck in its hook) the task
// stops writing into the channel (its encoder's later output included) and
// the thread, once out of the hook, closes the encoder and frees the record
// itself; Medt_Destroy waits for such threads (Medt_VEncode_WaitThreadsEnd)
// before it tears down the raw cache they read.
#pragma once

#include <cstdint>

#include "medt_hook.h"
#include "medt_vstream.h"

inline constexpr const char *MEDT_VENCODE_LOGSTR = "Encode_task";

struct stru_MEDT_VENCODE_TASK;

stru_MEDT_VENCODE_TASK *Medt_VEncode_CreatTask(int32_t iCamera, int32_t iStream,
                                               stru_MEDT_VWRITE_CHANNEL *pstChannel);
// Start is posted only for the task's own channel. Each call ignores a task
// without its magic or not running: 0 posted or set, 1 otherwise.
uint32_t Medt_VEncode_Start(stru_MEDT_VENCODE_TASK *pstTask, stru_MEDT_VWRITE_CHANNEL *pstChannel);
uint32_t Medt_VEncode_Stop(stru_MEDT_VENCODE_TASK *pstTask);
uint32_t Medt_VEncode_ForceIFrame(stru_MEDT_VENCODE_TASK *pstTask);
uint32_t Medt_VEncode_DeletTask(stru_MEDT_VENCODE_TASK *pstTask);
// Waits, at most uiMaxMs, until every encode thread has ended, the thread of
// a deleted task that was given up on included (it still reads its raw read
// handle and picture, and frees the task); returns how many still run. The
// teardown calls it before the raw cache goes.
uint32_t Medt_VEncode_WaitThreadsEnd(uint32_t uiMaxMs);

// Output callbacks given to the application's encoder; the context is the
// task (valid until the encoder is closed). Output after the task was
// deleted is dropped.
void Medt_VEncode_AsycSendBitStream(void *pvCtx, uint8_t *pucData, uint32_t uiLen, uint32_t uiStamp,
                                    uint32_t uiFrameType);
void Medt_VEncode_AsycSendNalu(void *pvCtx, uint8_t **ppucNal, uint32_t *puiNalLen, uint32_t uiNalCnt,
                               uint32_t uiStamp, uint32_t uiFrameType);

// Closes an encoder (when given) through the close hook, then makes one for
// the description through the create hook: the new handle, or NULL.
void *Medt_VEncode_Remake(void *hOld, const struct_MEDT_VIDEO_DES &stDes, PFUN_MEDT_ENC_BITOUT pfunBitOut,
                          PFUN_MEDT_ENC_NALOUT pfunNalOut, void *pvCtx);
void Medt_VEncode_Close(void *hEncoder);
