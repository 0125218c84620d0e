// The JPEG snapshot context: the SDK's picture requests (full size, half size,
// thumbnail) encoded from the live encoder's latest I420 frame at quality 80.
//
// One context serves every SDK thread. Its two buffer sets (640x480 and
// 1280x720) name the sizes; the work and JPEG buffers of a set are the
// calling thread's own, made on that thread's first snapshot of the set and
// freed when the thread ends. So calls on several threads never share a
// buffer, and a returned picture stays valid until the same thread's next
// snapshot of that size (the media hook's promise).
//
// Contexts come from a small table that is never freed: a context pointer
// stays safe to pass after Jpeg_SnapCtxDestroy, and every call with a
// destroyed (or foreign) context returns an error. The owner destroys the
// context only after the SDK stopped asking for pictures.
#pragma once

#include <cstdint>

// Quality and tag of every snapshot.
constexpr uint32_t JPEG_SNAP_QUALITY = 80;
inline constexpr const char *JPEG_SNAP_TAG = "823456789";
// A thumbnail is halved until it is at most this size.
constexpr uint32_t JPEG_SNAP_THUMB_MAX_W = 160;
constexpr uint32_t JPEG_SNAP_THUMB_MAX_H = 120;

struct stru_JPEG_SNAP_SET {
    int32_t iWidth;      // 640 or 1280
    int32_t iHeight;     // 480 or 720
    uint32_t uiBufSize;  // width * height * 3 / 2: the work and JPEG buffers of each thread
};

struct stru_JPEG_SNAP_CTX;

// A new context, or null when none is free.
stru_JPEG_SNAP_CTX *Jpeg_SnapCtxCreate();
// Ends the context: later calls with it fail. Null or an ended context is ignored.
void Jpeg_SnapCtxDestroy(stru_JPEG_SNAP_CTX *pstCtx);
// The set for a frame width (640 or 1280), else null; also null for an ended context.
const stru_JPEG_SNAP_SET *Jpeg_SnapCtxGetSet(stru_JPEG_SNAP_CTX *pstCtx, uint32_t uiWidth);

// Encode the I420 frame of the given size, which must be 640x480 or 1280x720:
// full size, half size, or the thumbnail (160x120 from 640x480, 160x90 from
// 1280x720). On COS_OK *ppucJpeg points at the calling thread's JPEG buffer
// of the set and *puiLen is the picture's length. COS_ERR_PARAM for a null
// pointer, an ended context or another size; JPEG_ERR_FULL when the picture
// does not fit the buffer; COS_ERR_MEM when the thread's buffers could not
// be made. The out parameters are set only on success.
uint32_t Jpeg_SnapEncodeFull(stru_JPEG_SNAP_CTX *pstCtx, const uint8_t *pucFrame, uint32_t *puiLen,
                             uint8_t **ppucJpeg, uint32_t uiWidth, uint32_t uiHeight);
uint32_t Jpeg_SnapEncodeHalf(stru_JPEG_SNAP_CTX *pstCtx, const uint8_t *pucFrame, uint32_t *puiLen,
                             uint8_t **ppucJpeg, uint32_t uiWidth, uint32_t uiHeight);
uint32_t Jpeg_SnapEncodeThumb(stru_JPEG_SNAP_CTX *pstCtx, const uint8_t *pucFrame, uint32_t *puiLen,
                              uint8_t **ppucJpeg, uint32_t uiWidth, uint32_t uiHeight);
