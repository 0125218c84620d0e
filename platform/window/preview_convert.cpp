// See preview_convert.h. Column offsets are computed once per call, so the
// inner loop is a table look-up and the colour arithmetic.
#include "preview_convert.h"

#include <algorithm>
#include <vector>

namespace {

inline int32_t Clamp(int32_t v) { return std::min(255, std::max(0, v)); }

// The row loops are vectorised, and built twice: for AVX2 (eight pixels a
// step) and for the baseline; the first call picks one by the CPU. (No
// ifunc: a resolver runs before a sanitizer's runtime is up.)
#define PREVIEW_VECTORISED __attribute__((optimize("tree-vectorize")))
#define PREVIEW_BODY __attribute__((always_inline, optimize("tree-vectorize"))) inline

// BT.601 limited range in 8-bit fixed point.
PREVIEW_BODY void ConvertRowBody(const uint8_t *__restrict ys, const uint8_t *__restrict us,
                                 const uint8_t *__restrict vs, uint32_t *__restrict out, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        const int32_t c = 298 * (ys[i] - 16) + 128;
        const int32_t d = us[i] - 128;
        const int32_t e = vs[i] - 128;
        const int32_t r = Clamp((c + 409 * e) >> 8);
        const int32_t g = Clamp((c - 100 * d - 208 * e) >> 8);
        const int32_t b = Clamp((c + 516 * d) >> 8);
        out[i] = static_cast<uint32_t>((r << 16) | (g << 8) | b);
    }
}

// The common halving (1280 wide into 640): output pixel i is the second
// luma of source pair i, so the row is read at a fixed stride and the
// whole row vectorises.
PREVIEW_BODY void ConvertRowHalfBody(const uint8_t *__restrict pairs, uint32_t *__restrict out, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        const int32_t c = 298 * (pairs[4 * i + 2] - 16) + 128;
        const int32_t d = pairs[4 * i + 1] - 128;
        const int32_t e = pairs[4 * i + 3] - 128;
        const int32_t r = Clamp((c + 409 * e) >> 8);
        const int32_t g = Clamp((c - 100 * d - 208 * e) >> 8);
        const int32_t b = Clamp((c + 516 * d) >> 8);
        out[i] = static_cast<uint32_t>((r << 16) | (g << 8) | b);
    }
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) PREVIEW_VECTORISED void ConvertRowAvx2(const uint8_t *ys, const uint8_t *us,
                                                                      const uint8_t *vs, uint32_t *out, int32_t n) {
    ConvertRowBody(ys, us, vs, out, n);
}
__attribute__((target("avx2"))) PREVIEW_VECTORISED void ConvertRowHalfAvx2(const uint8_t *pairs, uint32_t *out,
                                                                          int32_t n) {
    ConvertRowHalfBody(pairs, out, n);
}
bool HasAvx2() {
    static const bool avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return avx2;
}
#endif

PREVIEW_VECTORISED void ConvertRow(const uint8_t *ys, const uint8_t *us, const uint8_t *vs, uint32_t *out, int32_t n) {
#if defined(__x86_64__) || defined(__i386__)
    if (HasAvx2()) return ConvertRowAvx2(ys, us, vs, out, n);
#endif
    ConvertRowBody(ys, us, vs, out, n);
}

PREVIEW_VECTORISED void ConvertRowHalf(const uint8_t *pairs, uint32_t *out, int32_t n) {
#if defined(__x86_64__) || defined(__i386__)
    if (HasAvx2()) return ConvertRowHalfAvx2(pairs, out, n);
#endif
    ConvertRowHalfBody(pairs, out, n);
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
    const bool half = cropW == 2 * static_cast<int64_t>(dstWidth) && (x0 & 1) == 0;
    // A row is gathered first (luma and chroma per output pixel), then
    // converted in a loop of plain arithmetic the compiler vectorises.
    std::vector<uint8_t> ys(static_cast<size_t>(dstWidth)), us(ys.size()), vs(ys.size());
    for (int32_t dy = 0; dy < dstHeight; ++dy) {
        const int64_t sy = y0 + (2 * dy + 1) * cropH / (2 * static_cast<int64_t>(dstHeight));
        const uint8_t *row = src + static_cast<size_t>(sy) * srcStride;
        uint32_t *out = dst + static_cast<size_t>(dy) * static_cast<size_t>(dstStrideWords);
        if (half) {
            ConvertRowHalf(row + x0 * 2, out, dstWidth);
            continue;
        }
        for (int32_t dx = 0; dx < dstWidth; ++dx) {
            const uint32_t c = col[static_cast<size_t>(dx)];
            const uint8_t *pair = row + (c & ~1u);
            ys[static_cast<size_t>(dx)] = pair[(c & 1u) * 2];
            us[static_cast<size_t>(dx)] = pair[1];
            vs[static_cast<size_t>(dx)] = pair[3];
        }
        ConvertRow(ys.data(), us.data(), vs.data(), out, dstWidth);
    }
    return true;
}
