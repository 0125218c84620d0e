// Pixel-format conversion: camera layouts to planar 4:2:0 (I420), and the
// shrinking and cropping of frames. Plain routines over caller buffers, no
// state, no allocation, integer arithmetic only; any thread may call them.
//
// Frames are tightly packed, rows top to bottom unless a routine says
// bottom-up. I420 of W x H: Y plane W*H bytes, Cb plane (W/2)*(H/2) bytes at
// W*H, Cr plane of the same size at W*H + W*H/4.
//
// Every entry checks its arguments before touching a byte: a null pointer, a
// zero size, an odd size where the output is subsampled, or a rectangle or
// stride that does not fit returns COS_ERR_PARAM (2) and writes nothing.
// Success is COS_OK (0).
#pragma once

#include <cstdint>

// FourCC codes: the four characters in memory order, first in the low byte.
constexpr uint32_t YuvFourcc(char a, char b, char c, char d) {
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) | static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}

enum EN_YUV_FOURCC : uint32_t {
    EN_YUV_FOURCC_I420 = YuvFourcc('I', '4', '2', '0'),  // planar 4:2:0, Cb before Cr
    EN_YUV_FOURCC_IYUV = YuvFourcc('I', 'Y', 'U', 'V'),  // same as I420
    EN_YUV_FOURCC_YV12 = YuvFourcc('Y', 'V', '1', '2'),  // planar 4:2:0, Cr before Cb
    EN_YUV_FOURCC_YUY2 = YuvFourcc('Y', 'U', 'Y', '2'),  // packed Y0 Cb Y1 Cr
    EN_YUV_FOURCC_YUYV = YuvFourcc('Y', 'U', 'Y', 'V'),  // same as YUY2
    EN_YUV_FOURCC_YVYU = YuvFourcc('Y', 'V', 'Y', 'U'),  // packed Y0 Cr Y1 Cb
    EN_YUV_FOURCC_UYVY = YuvFourcc('U', 'Y', 'V', 'Y'),  // packed Cb Y0 Cr Y1
    EN_YUV_FOURCC_RGB2 = YuvFourcc('R', 'G', 'B', '2'),  // packed R, G, B
    EN_YUV_FOURCC_RGB3 = YuvFourcc('R', 'G', 'B', '3'),  // packed X, R, G, B (X not read)
};

// Variant argument of the RGB routines: this value selects the byte order
// named per routine, any other value the reversed order.
constexpr uint32_t YUV_RGB_VARIANT_RGB = 6;
// Variant of Yuv_RgbPlanesToYuv444 that names R as the first plane.
constexpr uint32_t YUV_RGB_PLANES_VARIANT_R_FIRST = 11;

// Packed 4:2:2 (2*W bytes a row) to I420. Chroma of each row pair is the mean
// of the two rows rounded down, (a + b) >> 1. W and H even.
uint32_t Yuv_Yuy2ToI420(const uint8_t *pucSrc, uint8_t *pucDst, uint32_t uiW, uint32_t uiH);  // Y0 Cb Y1 Cr
uint32_t Yuv_Yuy2ToI420Planes(const uint8_t *pucSrc, uint8_t *pucY, uint8_t *pucCb, uint8_t *pucCr, uint32_t uiW,
                              uint32_t uiH);
uint32_t Yuv_YvyuToI420(const uint8_t *pucSrc, uint8_t *pucDst, uint32_t uiW, uint32_t uiH);  // Y0 Cr Y1 Cb
uint32_t Yuv_UyvyToI420(const uint8_t *pucSrc, uint8_t *pucDst, uint32_t uiW, uint32_t uiH);  // Cb Y0 Cr Y1

// Packed Y, Cb, Cr bytes per pixel to I420: chroma the mean of each 2x2 block
// rounded down. W and H even.
uint32_t Yuv_Yuv444ToI420(const uint8_t *pucSrc, uint8_t *pucDst, uint32_t uiW, uint32_t uiH);

// RGB to 4:4:4 with the BT.601 studio-range coefficients; the first source
// row becomes the last output row (bottom-up) and chroma comes Cr before Cb.
// Packed 24-bit (variant 6: R, G, B; else B, G, R) to three W*H planes Y, Cr, Cb.
uint32_t Yuv_Rgb24ToYuv444Planes(const uint8_t *pucSrc, uint8_t *pucDst, uint32_t uiW, uint32_t uiH,
                                 uint32_t uiVariant);
// Packed 32-bit (variant 6: X, R, G, B; else B, G, R, X) to three planes Y, Cr, Cb.
uint32_t Yuv_Rgb32ToYuv444Planes(const uint8_t *pucSrc, uint8_t *pucDst, uint32_t uiW, uint32_t uiH,
                                 uint32_t uiVariant);
// Packed 24-bit (as above) to packed Y, Cr, Cb bytes per pixel.
uint32_t Yuv_Rgb24ToYuv444(const uint8_t *pucSrc, uint8_t *pucDst, uint32_t uiW, uint32_t uiH, uint32_t uiVariant);
// Packed 32-bit (variant 6: R, G, B, A; else B, G, R, A) to packed Y, Cr, Cb.
// With bBlend each colour first becomes (c*A + 255*(255 - A)) / 255: the
// pixel laid over white.
uint32_t Yuv_Rgba32ToYuv444(const uint8_t *pucSrc, uint8_t *pucDst, uint32_t uiW, uint32_t uiH, uint32_t uiVariant,
                            bool bBlend);

// In place: the two full chroma planes after the Y plane become quarter
// planes directly after it (2x2 means rounded down); the planes keep their
// order. W and H even.
uint32_t Yuv_Yuv444PlanesTo420(uint8_t *pucFrame, uint32_t uiW, uint32_t uiH);

// I420 W x H to I420 (W/2) x (H/2), each sample the mean of a 2x2 block
// rounded down. The destination may be the source (every output byte lies at
// or before the bytes it is made from). W and H multiples of 4, so that the
// result is itself a whole I420 frame.
uint32_t Yuv_I420HalfScale(const uint8_t *pucSrc, uint8_t *pucDst, uint32_t uiW, uint32_t uiH);

// Copies the rectangle (x, y, row length x rows) out of each of three planes
// of stride x source height bytes into three packed planes of row length x
// rows. The rectangle must lie inside the planes and the stride cover a row.
uint32_t Yuv_CropPlanes(const uint8_t *pucSrc, uint16_t usSrcHeight, uint16_t usSrcStride, uint8_t *pucDst,
                        uint16_t usRows, uint16_t usRowLen, uint16_t usX, uint16_t usY);
// Copies a rectangle of a packed 24-bit frame of source width x source height.
uint32_t Yuv_CropRgb24(const uint8_t *pucSrc, uint16_t usSrcHeight, uint16_t usSrcWidth, uint8_t *pucDst,
                       uint16_t usRows, uint16_t usWidth, uint16_t usX, uint16_t usY);

// Copies W*H bytes and then two planes of W*H/4 bytes each, in their own order.
uint32_t Yuv_I420PlanesCopy(const uint8_t *pucSrc, uint8_t *pucDst, uint32_t uiW, uint32_t uiH);

// Stores 0 into the caller's 64-bit handle slot (the first argument is not read).
void Yuv_ClearHandle(void *pvUnused, uint64_t *pullHandle);

// In place: three planes R, G, B (variant 11: R first; else B first) become
// three planes Y, Cb, Cr of the same buffer (3*W*H bytes).
uint32_t Yuv_RgbPlanesToYuv444(uint8_t *pucFrame, uint32_t uiW, uint32_t uiH, uint32_t uiVariant);

// Dispatchers by FourCC to I420: the frame to use, or null for a null source,
// an unknown code or refused sizes. I420 and IYUV: Yuv_ConvertToI420 returns
// the source itself, Yuv_ConvertToI420Copy copies it to the destination.
// RGB2 and RGB3 need a destination of 3*W*H bytes (the 4:4:4 step) and give
// I420 (Cb before Cr); YV12 has its chroma planes swapped into I420 order.
uint8_t *Yuv_ConvertToI420(uint32_t uiW, uint32_t uiH, uint32_t uiFourcc, uint8_t *pucSrc, uint8_t *pucDst);
uint8_t *Yuv_ConvertToI420Copy(uint32_t uiW, uint32_t uiH, uint32_t uiFourcc, uint8_t *pucSrc, uint8_t *pucDst);
