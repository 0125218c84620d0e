// See preview_convert.h. Column offsets are computed once per call, so the
// inner loop is a table look-up and the colour arithmetic.
#include "preview_convert.h"

#include <algorithm>
#include <vector>

namespace {

inline uint8_t Clamp(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

inline uint32_t Xrgb(int32_t y, int32_t u, int32_t v) {
    const int32_t c = 298 * (y - 16) + 128;
    const int32_t d = u - 128;
    const int32_t e = v - 128;
    return (static_cast<uint32_t>(Clamp((c + 409 * e) >> 8)) << 16) |
           (static_cast<uint32_t>(Clamp((c - 100 * d - 208 * e) >> 8)) << 8) |
           static_cast<uint32_t>(Clamp((c + 516 * d) >> 8));
}

}  // namespace

bool Window_YuyvToXrgbFill(const uint8_t *src, int32_t srcWidth, int32_t srcHeight, uint32_t *dst,
                           int32_t dstWidth, int32_t dstHeight, int32_t dstStrideWords) {
    if (src == nullptr || dst == nullptr || srcWidth < 2 || srcHeight < 1 || (srcWidth & 1) != 0 ||
        dstWidth < 1 || dstHeight < 1 || dstStrideWords < dstWidth)
        return false;
    // Aspect fill: the part of the source with the destination's shape.
    int64_t cropW = srcWidth, cropH = srcHeight;
    if (static_cast<int64_t>(srcWidth) * dstHeight > static_cast<int64_t>(srcHeight) * dstWidth)
        cropW = std::max<int64_t>(1, static_cast<int64_t>(srcHeight) * dstWidth / dstHeight);
    else
        cropH = std::max<int64_t>(1, static_cast<int64_t>(srcWidth) * dstHeight / dstWidth);
    const int64_t x0 = (srcWidth - cropW) / 2;
    const int64_t y0 = (srcHeight - cropH) / 2;

    // Per output column: the byte offset of its pixel's pair and whether it
    // is the pair's second luma.
    std::vector<uint32_t> col(static_cast<size_t>(dstWidth));
    for (int32_t dx = 0; dx < dstWidth; ++dx) {
        const int64_t sx = x0 + (2 * dx + 1) * cropW / (2 * static_cast<int64_t>(dstWidth));
        col[static_cast<size_t>(dx)] = static_cast<uint32_t>(((sx & ~int64_t{1}) * 2) | (sx & 1));
    }
    const size_t srcStride = static_cast<size_t>(srcWidth) * 2;
    for (int32_t dy = 0; dy < dstHeight; ++dy) {
        const int64_t sy = y0 + (2 * dy + 1) * cropH / (2 * static_cast<int64_t>(dstHeight));
        const uint8_t *row = src + static_cast<size_t>(sy) * srcStride;
        uint32_t *out = dst + static_cast<size_t>(dy) * static_cast<size_t>(dstStrideWords);
        for (int32_t dx = 0; dx < dstWidth; ++dx) {
            const uint32_t c = col[static_cast<size_t>(dx)];
            const uint8_t *pair = row + (c & ~1u);
            out[dx] = Xrgb(pair[(c & 1u) * 2], pair[1], pair[3]);
        }
    }
    return true;
}
