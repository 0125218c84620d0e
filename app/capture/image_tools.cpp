// Word-sample dumps and the RGB downscaler (image_tools.h).
#include "image_tools.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The dump files are a developer's aid: written byte by byte through a
// stdio buffer.
template <typename PerRow>
void Dump(const char *path, int32_t height, PerRow row) {
    // Nothing is written and no file is created for a null path or a height of 0 or less;
    // otherwise the callback writes each row in turn and the file is closed after the last one.
    if (path == nullptr || height <= 0) return;
    FILE *fp = fopen(path, "wb");
    if (fp == nullptr) return;
    for (int32_t y = 0; y < height; ++y) row(fp, y);
    fclose(fp);
}

// Only the low byte of the word is written: 300 (0x012C) comes out as 44, and -1 as 255.
void Put(FILE *fp, int16_t word) { fputc(static_cast<uint8_t>(word & 0xFF), fp); }

}  // namespace

void Yuv_DumpGreyWords(const int16_t *psSamples, const char *pucPath, int32_t iWidth, int32_t iHeight) {
    if (psSamples == nullptr || iWidth <= 0) return;
    Dump(pucPath, iHeight, [&](FILE *fp, int32_t y) {
        // Grey samples are one word a pixel, so a row is iWidth words; the size_t product keeps
        // large offsets from overflowing int.
        const int16_t *row = psSamples + static_cast<size_t>(y) * iWidth;
        for (int32_t x = 0; x < iWidth; ++x) {
            Put(fp, row[x]);
            fputc(128, fp);
            fputc(128, fp);
        }
    });
}

void Yuv_DumpYuv444Words(const int16_t *psSamples, const char *pucPath, int32_t iWidth, int32_t iHeight) {
    if (psSamples == nullptr || iWidth <= 0) return;
    Dump(pucPath, iHeight, [&](FILE *fp, int32_t y) {
        const int16_t *row = psSamples + static_cast<size_t>(y) * iWidth * 3;
        for (int32_t i = 0; i < iWidth * 3; ++i) Put(fp, row[i]);
    });
}

void Yuv_DumpYuyvWords(const int16_t *psSamples, const char *pucPath, int32_t iWidth, int32_t iHeight) {
    if (psSamples == nullptr || iWidth <= 1) return;
    // An odd width loses its last pixel: a width of 5 gives 2 pairs, so each row is 8 words and
    // the fifth pixel is neither written nor stepped over.
    const int32_t pairs = iWidth / 2;
    Dump(pucPath, iHeight, [&](FILE *fp, int32_t y) {
        const int16_t *row = psSamples + static_cast<size_t>(y) * pairs * 4;
        for (int32_t i = 0; i < pairs * 4; ++i) Put(fp, row[i]);
    });
}

uint32_t Rgb_ScaleDown(const uint8_t *pucSrc, int32_t iSrcHeight, uint16_t usSrcWidth, uint8_t *pucDst,
                       uint16_t usDstHeight, uint16_t usDstWidth) {
    // Error 1 is checked first, so a call where both sides are too small returns 1.
    if (pucSrc == nullptr || iSrcHeight < 2 || usSrcWidth < 2) return 1;
    if (pucDst == nullptr || usDstHeight < 2 || usDstWidth < 2) return 2;
    const int64_t sh = iSrcHeight, sw = usSrcWidth, dh = usDstHeight, dw = usDstWidth;
    // At equal sizes the copy is exact, with no resampling.
    if (sh == dh && sw == dw) {
        memcpy(pucDst, pucSrc, static_cast<size_t>(sh * sw * 3));
        return 0;
    }

    // Box reduction: the mean of factor x factor source pixels.
    int shift = 0;
    // The largest factor is chosen that leaves the intermediate at least the target size. Example:
    // 1920x1080 to 200x100 gives 800 < 1080 and 1600 < 1920, so shift 3 and a 240x135
    // intermediate.
    if (dh * 8 < sh && dw * 8 < sw) shift = 3;
    else if (dh * 4 < sh && dw * 4 < sw) shift = 2;
    else if (dh * 2 < sh && dw * 2 < sw) shift = 1;
    const uint8_t *work = pucSrc;
    int64_t h = sh, w = sw;
    uint8_t *box = nullptr;
    // When this allocation fails, box stays null and the bilinear pass reads the source directly,
    // so the result is still produced, just without the averaging.
    if (shift > 0) box = static_cast<uint8_t *>(malloc(static_cast<size_t>(sh * sw * 3)));
    if (box != nullptr) {
        const int f = 1 << shift;
        h = sh >> shift;
        w = sw >> shift;
        for (int64_t y = 0; y < h; ++y)
            for (int64_t x = 0; x < w; ++x)
                for (int ch = 0; ch < 3; ++ch) {
                    uint32_t sum = 0;
                    for (int by = 0; by < f; ++by)
                        for (int bx = 0; bx < f; ++bx) sum += pucSrc[((y * f + by) * sw + x * f + bx) * 3 + ch];
                    // The shift divides by f * f and truncates; for shift 2, sixteen samples
                    // summing to 2047 give 127.
                    box[(y * w + x) * 3 + ch] = static_cast<uint8_t>(sum >> (2 * shift));
                }
        work = box;
    }

    // Bilinear in 16.16 fixed point, in 64 bits: (w - 1) * 65536 passes 32
    // bits for the widest rows.
    const int64_t stepX = ((w - 1) << 16) / (dw - 1);
    // With these steps, output index dh - 1 lands on source row h - 1 (up to truncation). h stays
    // at least 2 after the box step, because dh * f < sh makes sh >> shift no smaller than dh.
    const int64_t stepY = ((h - 1) << 16) / (dh - 1);
    for (int64_t i = 0; i < dh; ++i) {
        int64_t y = i * stepY;
        if (y > (h - 1) << 16) y = (h - 1) << 16;
        int64_t y0 = y >> 16, y1 = y0 + 1;
        // Only the last row reaches here: y0 = h - 1 has no row below it, so the pair moves to h -
        // 2 and h - 1 with fy = 65536, and the output takes row h - 1 in full.
        if (y1 >= h) {
            y0 = h - 2;
            y1 = h - 1;
        }
        // The two weights always sum to 65536, so each blend stays within 0..255.
        const int64_t fy = y - (y0 << 16), gy = (y1 << 16) - y;
        for (int64_t j = 0; j < dw; ++j) {
            int64_t x = j * stepX;
            if (x > (w - 1) << 16) x = (w - 1) << 16;
            int64_t x0 = x >> 16, x1 = x0 + 1;
            if (x1 >= w) {
                x0 = w - 2;
                x1 = w - 1;
            }
            const int64_t fx = x - (x0 << 16), gx = (x1 << 16) - x;
            for (int ch = 0; ch < 3; ++ch) {
                auto at = [&](int64_t yy, int64_t xx) { return static_cast<int64_t>(work[(yy * w + xx) * 3 + ch]); };
                const int64_t top = (at(y0, x0) * gx + at(y0, x1) * fx) >> 16;
                const int64_t bottom = (at(y1, x0) * gx + at(y1, x1) * fx) >> 16;
                pucDst[(i * dw + j) * 3 + ch] = static_cast<uint8_t>((top * gy + bottom * fy) >> 16);
            }
        }
    }
    // box is null when no reduction ran, and free ignores a null pointer.
    free(box);
    return 0;
}
