// The preview's picture conversion: a packed 4:2:2 camera frame (Y0 Cb Y1
// Cr) scaled to the preview area with aspect fill (the frame covers the
// area, centred, its overflow cut) into 32-bit xRGB words (0x00RRGGBB, the
// layout of a cairo RGB24 surface). BT.601 limited range, the capture's own
// rule. Nearest sampling: the preview is at most the frame's size, and one
// pass over the output keeps a redraw well under a frame period.
#pragma once

#include <cstdint>

// False (nothing written) for a size below 2x1 or 1x1, an odd source
// width, or a destination stride below its width.
bool Window_YuyvToXrgbFill(const uint8_t *src, int32_t srcWidth, int32_t srcHeight, uint32_t *dst,
                           int32_t dstWidth, int32_t dstHeight, int32_t dstStrideWords);
