// Short-video reader: hands the short-video task one encoded frame per call,
// either the video stream cache's key-frame copy (type-2 video read handle)
// or the newest raw picture encoded on the spot through the application's
// encoder hooks (newest-picture raw read handle, an encoder per handle).
//
// Threads and locks: a handle is used by one caller thread at a time; the
// module lock guards the handle list. Each handle has a mutex and a
// condition: the encoder's output callbacks (on the encoder's thread) copy
// into the handle's buffer under the mutex and signal; a caller waiting for
// asynchronous output wakes on output, on destroy, or after 500 ms. Destroy
// marks the handle closing, waits until no call is inside, then deletes the
// read handles and closes the encoder; output arriving after that is
// dropped. Records are kept per camera and stream and reused; output
// buffers and records are freed by Medt_ShvR_Destroy.
#pragma once

#include <cstdint>

#include "medt_types.h"

inline constexpr const char *MEDT_SHV_LOGSTR = "SHVIDEO";

struct stru_MEDT_SHV_HANDLE;

uint32_t Medt_ShvR_Init();
uint32_t Medt_ShvR_Destroy();

stru_MEDT_SHV_HANDLE *Medt_Shv_CreateRHandle(int32_t iCamera, int32_t iStream);
uint32_t Medt_Shv_DestroyReadHandle(stru_MEDT_SHV_HANDLE *pstHandle);
uint32_t Medt_Shv_GetFrameInf(stru_MEDT_SHV_HANDLE *pstHandle, struct_MEDT_VIDEO_DES *pstDes);
// 0 with a frame or none (length 0); 1 for a bad handle, an encoder error or
// a handle destroyed during the call. The frame stays valid until the next
// call or Medt_Shv_SetFrameUsed.
uint32_t Medt_Shv_GetOneFrame(stru_MEDT_SHV_HANDLE *pstHandle, uint8_t **ppucData, uint32_t *puiLen,
                              uint32_t *puiStamp, uint32_t *puiFrameType, uint32_t *puiChanged);
uint32_t Medt_Shv_SetFrameUsed(stru_MEDT_SHV_HANDLE *pstHandle);

// The encoder's output callbacks; the context is the handle.
void Medt_Shv_AsycSendBitStream(void *pvCtx, uint8_t *pucData, uint32_t uiLen, uint32_t uiStamp,
                                uint32_t uiFrameType);
void Medt_Shv_AsycSendNalu(void *pvCtx, uint8_t **ppucNal, uint32_t *puiNalLen, uint32_t uiNalCnt, uint32_t uiStamp,
                           uint32_t uiFrameType);
