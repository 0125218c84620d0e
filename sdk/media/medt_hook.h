// The media hook table: the only way the media caches reach the application
// (first/last reader notices, key-frame requests, encoders, JPEG snapshots).
// The playback module fills it at its start. Every pointer and the encode
// flag are atomics, so setters and callers on any thread need no lock; a
// setter given NULL keeps the hook stored before.
#pragma once

#include <atomic>
#include <cstdint>

// Read-state hook: (channel or raw cache, used 1 first reader / 0 last left,
// kind 1 video or raw cache, 2 audio).
using PFUN_MEDT_READSTATE_NTY = uint32_t (*)(void *hHandle, uint32_t uiUsed, uint32_t uiKind);
using PFUN_MEDT_NEED_IFRAME = uint32_t (*)(void *hChannel);
using PFUN_MEDT_NTY_VALUE = uint32_t (*)(void *hHandle, uint32_t uiValue);
// Encoder output callbacks given at create.
using PFUN_MEDT_ENC_BITOUT = void (*)(void *pvCtx, uint8_t *pucData, uint32_t uiLen, uint32_t uiStamp,
                                      uint32_t uiFrameType);
using PFUN_MEDT_ENC_NALOUT = void (*)(void *pvCtx, uint8_t **ppucNal, uint32_t *puiNalLen, uint32_t uiNalCnt,
                                      uint32_t uiStamp, uint32_t uiFrameType);
using PFUN_MEDT_ENCODER_CREATE = void *(*)(uint32_t uiRawType, uint32_t uiWidth, uint32_t uiHeight,
                                           PFUN_MEDT_ENC_BITOUT pfunBitOut, PFUN_MEDT_ENC_NALOUT pfunNalOut,
                                           void *pvCtx);
// Encode-frame hook result: 2 = accepted, output comes later through the
// output callbacks (out parameters stay empty); any other positive value =
// the frame is in the out parameters now; 0 = no frame; negative = failure.
using PFUN_MEDT_ENCODE_FRAME = int32_t (*)(void *hEncoder, uint32_t *puiIFrame, uint8_t *pucYuv, uint32_t uiStamp,
                                           uint8_t **ppucOut, uint32_t *puiOutLen);
using PFUN_MEDT_ENCODER_CLOSE = int32_t (*)(void *hEncoder);
// JPEG hook: the bytes stay the provider's until the same thread's next call.
using PFUN_MEDT_JPEG = int32_t (*)(int32_t iCamera, int32_t iStream, uint32_t uiFlag, uint8_t **ppucJpeg,
                                   uint32_t *puiLen);

// Frame hooks: a frame was committed to a live stream cache (video or
// audio), or to a play cache, so that the thread that sends or reads such
// frames looks at once rather than at the end of its pause. Called on the
// writer's thread after the cache's locks are released; they must return
// at once and may be called after their module stopped.
using PFUN_MEDT_FRAME_NTY = void (*)();

constexpr int32_t MEDT_ENCODE_ASYNC = 2;

struct stru_MEDT_FUNCS {
    std::atomic<int32_t> iEncodeFlag{0};
    std::atomic<PFUN_MEDT_READSTATE_NTY> pfunReadStateNty{nullptr};
    std::atomic<PFUN_MEDT_NEED_IFRAME> pfunNeedIFrame{nullptr};
    std::atomic<PFUN_MEDT_NTY_VALUE> pfunNtyValue{nullptr};
    std::atomic<PFUN_MEDT_ENCODER_CREATE> pfunEncoderCreate{nullptr};
    std::atomic<PFUN_MEDT_ENCODE_FRAME> pfunEncodeFrame{nullptr};
    std::atomic<PFUN_MEDT_ENCODER_CLOSE> pfunEncoderClose{nullptr};
    std::atomic<PFUN_MEDT_JPEG> pfunJpeg{nullptr};
    std::atomic<PFUN_MEDT_FRAME_NTY> pfunStreamFrameNty{nullptr};
    std::atomic<PFUN_MEDT_FRAME_NTY> pfunPlayFrameNty{nullptr};
};

stru_MEDT_FUNCS *Medt_Get_FunTable();
void Medt_Set_ReadStateNtyFun(PFUN_MEDT_READSTATE_NTY pfun);
void Medt_Set_NeedIFrameFun(PFUN_MEDT_NEED_IFRAME pfun);
void Medt_Set_NtyValueFun(PFUN_MEDT_NTY_VALUE pfun);
void Medt_Set_VideoEncoderFun(PFUN_MEDT_ENCODER_CREATE pfun);
void Medt_Set_VideoEncodeFrameFun(PFUN_MEDT_ENCODE_FRAME pfun);
void Medt_Set_VideoEncoderCloseFun(PFUN_MEDT_ENCODER_CLOSE pfun);
void Medt_Set_JpegFun(PFUN_MEDT_JPEG pfun);
void Medt_Set_EncodeFlag(int32_t iFlag);
void Medt_Set_StreamFrameNtyFun(PFUN_MEDT_FRAME_NTY pfun);
void Medt_Set_PlayFrameNtyFun(PFUN_MEDT_FRAME_NTY pfun);

// Hook callers used by the caches: each does nothing when the hook is unset.
// 1 when the hook is set and was called.
uint32_t Medt_Hook_ReadState(void *hHandle, uint32_t uiUsed, uint32_t uiKind);
uint32_t Medt_Hook_NeedIFrame(void *hChannel);
bool Medt_Hook_HasNeedIFrame();
// True when encode tasks may be used: an encoder-create hook and flag 0.
bool Medt_Hook_EncoderReady();
void Medt_Hook_StreamFrame();
void Medt_Hook_PlayFrame();
// Test support: forget every hook and reset the flag.
void Medt_Hook_Reset();
