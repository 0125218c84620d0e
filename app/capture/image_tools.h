// Developer's aids of the codec set: raw dumps of pictures held in 16-bit
// sample arrays (the decoder's working form), and the downscaler of packed
// 24-bit pictures. No state; calls on different buffers may run on any
// threads.
#pragma once

#include <cstdint>

// Each writes the low byte of every word sample to the file (created or
// truncated) where the caller says; nothing for a height of 0 or less, a
// width of 0 or less, or a file that does not open.
//   grey:   per pixel the sample, then 128, 128 (packed Y Cb Cr)
//   yuv444: per pixel three samples (Y, Cb, Cr)
//   yuyv:   per pixel pair four samples (Y0, Cb, Y1, Cr); width / 2 pairs a row
void Yuv_DumpGreyWords(const int16_t *psSamples, const char *pucPath, int32_t iWidth, int32_t iHeight);
void Yuv_DumpYuv444Words(const int16_t *psSamples, const char *pucPath, int32_t iWidth, int32_t iHeight);
void Yuv_DumpYuyvWords(const int16_t *psSamples, const char *pucPath, int32_t iWidth, int32_t iHeight);

// Resizes a packed 24-bit picture (any channel order, stride width x 3) to
// the destination's size: a box reduction by 8, 4 or 2 where the target is
// that much smaller in both directions, then 16.16 bilinear resampling.
// Returns 0, 1 when the source is below 2 wide or high, 2 when the
// destination is (the destination is then untouched).
uint32_t Rgb_ScaleDown(const uint8_t *pucSrc, int32_t iSrcHeight, uint16_t usSrcWidth, uint8_t *pucDst,
                       uint16_t usDstHeight, uint16_t usDstWidth);
