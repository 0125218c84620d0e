// Pixel-format conversion (see yuv_convert.h). No state: every routine works
// only on the buffers it is given.
//
// The packed 4:2:2 routines run on every camera frame; their row-pair loop
// has a vector form (AVX2 where the processor has it, else SSE2) that gives
// exactly the bytes of the plain loop, which handles the tail of each row.
#include "yuv_convert.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// YUV_X86 gates the vector forms and HasAvx2; without it only the plain loops are compiled, and
// they give the same bytes.
#define YUV_X86 1
#endif

#include "cos_log.h"
#include "cos_types.h"

namespace {

// Tag given to every COS_LOG_ERR and COS_CHECK_PTR call in this file.
constexpr const char *kLog = "PID_APP";

// Byte positions of one packed 4:2:2 group of four bytes.
struct PackedOrder {
    // Each field is an offset 0..3 inside one four-byte group covering two pixels; PackedToPlanes
    // also reads them to pick the vector form: y0 == 1 means luma in the odd bytes, and cb < cr
    // means Cb is the first chroma of the group.
    uint32_t y0, cb, y1, cr;
};
constexpr PackedOrder kYuyv{0, 1, 2, 3};
constexpr PackedOrder kYvyu{0, 3, 2, 1};
// UYVY is the only order here with y0 == 1, so it is the only one that takes the odd-luma vector
// form.
constexpr PackedOrder kUyvy{1, 0, 3, 2};

// Each side must be 1..65535, which keeps w*h below 2^32; with even set both sides must also be
// even, tested at once through the low bit of w | h (3x4 gives 7, odd, refused).
bool SizesOk(uint32_t w, uint32_t h, bool even) {
    if (w == 0 || h == 0 || w > 0xFFFF || h > 0xFFFF) return false;
    return !even || ((w | h) & 1) == 0;
}

// The do/while(0) makes the macro one statement; on failure it logs and returns COS_ERR_PARAM from
// the calling function, so it only fits functions that return a status.
#define YUV_CHECK_SIZES(w, h, even)                                           \
    do {                                                                      \
        if (!SizesOk((w), (h), (even))) {                                     \
            COS_LOG_ERR(kLog, "refused size %ux%u", (unsigned)(w), (unsigned)(h)); \
            return COS_ERR_PARAM;                                             \
        }                                                                     \
    } while (0)

// One row pair, plain form, from group g0 on.
void PackedRowPair(const uint8_t *r0, const uint8_t *r1, uint8_t *y0, uint8_t *y1, uint8_t *cb, uint8_t *cr,
                   uint32_t g0, uint32_t groups, const PackedOrder &o) {
    // Group g gives two luma bytes per row at 2g and one Cb and one Cr at g, so w pixels fill w
    // luma bytes and w/2 chroma bytes; g0 lets the caller resume after the groups the vector forms
    // already did.
    for (uint32_t g = g0; g < groups; ++g) {
        const uint8_t *a = r0 + 4 * g;
        const uint8_t *b = r1 + 4 * g;
        y0[2 * g] = a[o.y0];
        y0[2 * g + 1] = a[o.y1];
        y1[2 * g] = b[o.y0];
        y1[2 * g + 1] = b[o.y1];
        // Two bytes sum to at most 510, so the shift always gives 0..255; e.g. 100 and 201 give
        // 301 >> 1 = 150, rounded down.
        cb[g] = static_cast<uint8_t>((a[o.cb] + b[o.cb]) >> 1);
        cr[g] = static_cast<uint8_t>((a[o.cr] + b[o.cr]) >> 1);
    }
}

#ifdef YUV_X86
// Luma in the even bytes (YUYV, YVYU) or the odd bytes (UYVY); the two chroma
// samples in the other bytes, first chroma of the group first. Returns the
// groups done; the caller finishes the rest with the plain loop.
template <bool kLumaOdd>
uint32_t PackedRowPairSse2(const uint8_t *r0, const uint8_t *r1, uint8_t *y0, uint8_t *y1, uint8_t *c0, uint8_t *c1,
                           uint32_t groups) {
    // Mask that keeps the low byte of each 16-bit lane, which is the even source byte; shifting a
    // lane right by 8 leaves the odd byte.
    const __m128i lo = _mm_set1_epi16(0x00FF);
    uint32_t g = 0;
    // The loop stops before any step would read past the last group, so a row of fewer than 8
    // groups returns 0 and is left wholly to the plain loop.
    for (; g + 8 <= groups; g += 8) {  // 32 source bytes per row
        const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(r0 + 4 * g));
        const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(r0 + 4 * g + 16));
        const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(r1 + 4 * g));
        const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(r1 + 4 * g + 16));
        __m128i ya0, ya1, yb0, yb1, ca0, ca1, cb0, cb1;
        // kLumaOdd is a template constant, so this branch is fixed when the template is
        // instantiated.
        if (kLumaOdd) {
            ya0 = _mm_srli_epi16(a0, 8), ya1 = _mm_srli_epi16(a1, 8);
            yb0 = _mm_srli_epi16(b0, 8), yb1 = _mm_srli_epi16(b1, 8);
            ca0 = _mm_and_si128(a0, lo), ca1 = _mm_and_si128(a1, lo);
            cb0 = _mm_and_si128(b0, lo), cb1 = _mm_and_si128(b1, lo);
        } else {
            ya0 = _mm_and_si128(a0, lo), ya1 = _mm_and_si128(a1, lo);
            yb0 = _mm_and_si128(b0, lo), yb1 = _mm_and_si128(b1, lo);
            ca0 = _mm_srli_epi16(a0, 8), ca1 = _mm_srli_epi16(a1, 8);
            cb0 = _mm_srli_epi16(b0, 8), cb1 = _mm_srli_epi16(b1, 8);
        }
        // The lanes hold only 0..255, so packus narrows without saturating: 16 luma bytes, the 8
        // groups times two pixels.
        _mm_storeu_si128(reinterpret_cast<__m128i *>(y0 + 2 * g), _mm_packus_epi16(ya0, ya1));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(y1 + 2 * g), _mm_packus_epi16(yb0, yb1));
        // (a + b) >> 1 in 16-bit lanes: exact, no rounding bit.
        const __m128i m0 = _mm_srli_epi16(_mm_add_epi16(ca0, cb0), 1);
        const __m128i m1 = _mm_srli_epi16(_mm_add_epi16(ca1, cb1), 1);
        const __m128i m = _mm_packus_epi16(m0, m1);  // c0 c1 c0 c1 ... for 8 groups
        // Even bytes of m are the first chroma of each group and odd bytes the second; masking and
        // shifting split them, and packus puts eight firsts then eight seconds.
        const __m128i first = _mm_and_si128(m, lo);
        const __m128i second = _mm_srli_epi16(m, 8);
        const __m128i both = _mm_packus_epi16(first, second);  // 8 first, then 8 second
        // Each plane gets 8 bytes a step: the low half of both to c0, the high half shifted down
        // by 8 bytes to c1.
        _mm_storel_epi64(reinterpret_cast<__m128i *>(c0 + g), both);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(c1 + g), _mm_srli_si128(both, 8));
    }
    // Count of whole groups done, always a multiple of 8.
    return g;
}

// Same steps as the SSE2 form on 256-bit registers, 16 groups a step; the target attribute
// compiles AVX2 for this function alone, so callers must test HasAvx2 before calling it.
template <bool kLumaOdd>
__attribute__((target("avx2"))) uint32_t PackedRowPairAvx2(const uint8_t *r0, const uint8_t *r1, uint8_t *y0,
                                                            uint8_t *y1, uint8_t *c0, uint8_t *c1, uint32_t groups) {
    const __m256i lo = _mm256_set1_epi16(0x00FF);
    uint32_t g = 0;
    for (; g + 16 <= groups; g += 16) {  // 64 source bytes per row
        const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(r0 + 4 * g));
        const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(r0 + 4 * g + 32));
        const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(r1 + 4 * g));
        const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(r1 + 4 * g + 32));
        __m256i ya0, ya1, yb0, yb1, ca0, ca1, cb0, cb1;
        if (kLumaOdd) {
            ya0 = _mm256_srli_epi16(a0, 8), ya1 = _mm256_srli_epi16(a1, 8);
            yb0 = _mm256_srli_epi16(b0, 8), yb1 = _mm256_srli_epi16(b1, 8);
            ca0 = _mm256_and_si256(a0, lo), ca1 = _mm256_and_si256(a1, lo);
            cb0 = _mm256_and_si256(b0, lo), cb1 = _mm256_and_si256(b1, lo);
        } else {
            ya0 = _mm256_and_si256(a0, lo), ya1 = _mm256_and_si256(a1, lo);
            yb0 = _mm256_and_si256(b0, lo), yb1 = _mm256_and_si256(b1, lo);
            ca0 = _mm256_srli_epi16(a0, 8), ca1 = _mm256_srli_epi16(a1, 8);
            cb0 = _mm256_srli_epi16(b0, 8), cb1 = _mm256_srli_epi16(b1, 8);
        }
        // packus works per 128-bit lane: the permute puts the quarters back in order.
        const __m256i ya = _mm256_permute4x64_epi64(_mm256_packus_epi16(ya0, ya1), 0xD8);
        // 0xD8 selects 64-bit quarters 0, 2, 1, 3: packus leaves first-input lane 0, second-input
        // lane 0, first lane 1, second lane 1, and this reorders them to first then second.
        const __m256i yb = _mm256_permute4x64_epi64(_mm256_packus_epi16(yb0, yb1), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(y0 + 2 * g), ya);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(y1 + 2 * g), yb);
        const __m256i m0 = _mm256_srli_epi16(_mm256_add_epi16(ca0, cb0), 1);
        const __m256i m1 = _mm256_srli_epi16(_mm256_add_epi16(ca1, cb1), 1);
        // After this permute m holds the 16 groups' chroma pairs in source order; the next packus
        // and permute give 16 first chroma in the low half and 16 second in the high half.
        const __m256i m = _mm256_permute4x64_epi64(_mm256_packus_epi16(m0, m1), 0xD8);  // c0 c1 ... 16 groups
        const __m256i first = _mm256_and_si256(m, lo);
        const __m256i second = _mm256_srli_epi16(m, 8);
        const __m256i both = _mm256_permute4x64_epi64(_mm256_packus_epi16(first, second), 0xD8);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(c0 + g), _mm256_castsi256_si128(both));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(c1 + g), _mm256_extracti128_si256(both, 1));
    }
    // A multiple of 16; fewer than 16 groups gives 0.
    return g;
}

bool HasAvx2() {
    // A function-local static, so the CPU query runs on the first call only and C++11 makes that
    // initialisation thread-safe; later calls read the cached flag.
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

// Works in row pairs: both source rows give two Y rows, and their averaged chroma one row of each
// quarter plane; h must be even because each step reads rows row and row + 1, which the callers'
// size checks ensure.
void PackedToPlanes(const uint8_t *src, uint8_t *py, uint8_t *pcb, uint8_t *pcr, uint32_t w, uint32_t h,
                    const PackedOrder &o) {
    // One four-byte group per two pixels; w is even, so no pixel is left over. For w = 640: 320
    // groups, 1280 source bytes a row, chroma rows of 320 bytes.
    const uint32_t groups = w >> 1;
    const size_t srcRow = static_cast<size_t>(w) * 2;
    for (uint32_t row = 0; row < h; row += 2) {
        const uint8_t *r0 = src + row * srcRow;
        const uint8_t *r1 = r0 + srcRow;
        uint8_t *y0 = py + static_cast<size_t>(row) * w;
        uint8_t *y1 = y0 + w;
        // One chroma row serves each row pair, hence row / 2.
        uint8_t *cb = pcb + static_cast<size_t>(row / 2) * groups;
        uint8_t *cr = pcr + static_cast<size_t>(row / 2) * groups;
        uint32_t done = 0;
#ifdef YUV_X86
        // Vector forms write the first chroma of each group to c0; YVYU has Cr first.
        uint8_t *c0 = o.cb < o.cr ? cb : cr;
        uint8_t *c1 = o.cb < o.cr ? cr : cb;
        const bool lumaOdd = o.y0 == 1;
        if (HasAvx2()) {
            done = lumaOdd ? PackedRowPairAvx2<true>(r0, r1, y0, y1, c0, c1, groups)
                           : PackedRowPairAvx2<false>(r0, r1, y0, y1, c0, c1, groups);
        }
        // After AVX2 fewer than 16 groups remain, so SSE2 takes at most one eight-group step;
        // without AVX2 it does every eight-group step. All six pointers are moved past the groups
        // already done, and the count it returns is added to done.
        if (done + 8 <= groups) {
            const uint32_t off = done;
            done += lumaOdd ? PackedRowPairSse2<true>(r0 + 4 * off, r1 + 4 * off, y0 + 2 * off, y1 + 2 * off,
                                                      c0 + off, c1 + off, groups - off)
                            : PackedRowPairSse2<false>(r0 + 4 * off, r1 + 4 * off, y0 + 2 * off, y1 + 2 * off,
                                                       c0 + off, c1 + off, groups - off);
        }
#endif
        // Finishes groups done..groups; with no vector form done is 0 and this does the whole row.
        // It writes cb and cr through PackedOrder, so it needs no c0/c1 swap.
        PackedRowPair(r0, r1, y0, y1, cb, cr, done, groups, o);
    }
}

// dst is one I420 buffer of w*h*3/2 bytes; for 4x2 that is Y 8 bytes at 0, Cb 2 bytes at 8, Cr 2
// bytes at 10.
uint32_t PackedToI420(const uint8_t *src, uint8_t *dst, uint32_t w, uint32_t h, const PackedOrder &o) {
    COS_CHECK_PTR(kLog, src);
    COS_CHECK_PTR(kLog, dst);
    YUV_CHECK_SIZES(w, h, true);
    const size_t ySize = static_cast<size_t>(w) * h;
    PackedToPlanes(src, dst, dst + ySize, dst + ySize + ySize / 4, w, h, o);
    return COS_OK;
}

// BT.601 studio range; >> on a negative value is an arithmetic shift.
inline uint8_t LumaOf(int r, int g, int b) { return static_cast<uint8_t>(std::min(255, ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16)); }
// For white luma is (220*255 + 128) >> 8 = 219, plus 16 = 235, and both chroma coefficient sums
// are 0, giving 128; black gives luma 16. For inputs 0..255 Cr runs from 16 (cyan) to 240 (red).
inline uint8_t CrOf(int r, int g, int b) { return static_cast<uint8_t>(std::clamp(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128, 0, 255)); }
inline uint8_t CbOf(int r, int g, int b) { return static_cast<uint8_t>(std::clamp(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128, 0, 255)); }

// Where R, G and B sit in one packed source pixel.
struct RgbOrder {
    // a is read only when blending; bytes is the source pixel stride, 3 or 4.
    uint32_t r, g, b, a, bytes;
};

// Any variant other than YUV_RGB_VARIANT_RGB selects B, G, R; an unknown value is not refused.
RgbOrder Rgb24Order(uint32_t variant) { return variant == YUV_RGB_VARIANT_RGB ? RgbOrder{0, 1, 2, 0, 3} : RgbOrder{2, 1, 0, 0, 3}; }
// The RGB order skips byte 0; the other order names the fourth byte as a, though the 32-bit planar
// callers pass blend false and never read it.
RgbOrder Rgb32Order(uint32_t variant) { return variant == YUV_RGB_VARIANT_RGB ? RgbOrder{1, 2, 3, 0, 4} : RgbOrder{2, 1, 0, 3, 4}; }
RgbOrder Rgba32Order(uint32_t variant) { return variant == YUV_RGB_VARIANT_RGB ? RgbOrder{0, 1, 2, 3, 4} : RgbOrder{2, 1, 0, 3, 4}; }

// Packed RGB to 4:4:4, bottom-up, Cr before Cb: planar (three W*H planes) or
// packed (three bytes a pixel).
uint32_t RgbToYuv444(const uint8_t *src, uint8_t *dst, uint32_t w, uint32_t h, const RgbOrder &o, bool planar,
                     bool blend) {
    COS_CHECK_PTR(kLog, src);
    COS_CHECK_PTR(kLog, dst);
    YUV_CHECK_SIZES(w, h, false);
    const size_t plane = static_cast<size_t>(w) * h;
    // Source row row lands on output row h - 1 - row: with h = 3, rows 0, 1, 2 go to 2, 1, 0.
    for (uint32_t row = 0; row < h; ++row) {
        const uint8_t *s = src + static_cast<size_t>(row) * w * o.bytes;
        const size_t outRow = static_cast<size_t>(h - 1 - row) * w;
        for (uint32_t x = 0; x < w; ++x, s += o.bytes) {
            int r = s[o.r], g = s[o.g], b = s[o.b];
            if (blend) {
                const int a = s[o.a];
                // Alpha 0 gives 255 (white) for any colour, alpha 255 keeps the colour, and colour
                // 0 with alpha 128 gives 255*127/255 = 127; the division rounds down.
                r = (r * a + 255 * (255 - a)) / 255;
                g = (g * a + 255 * (255 - a)) / 255;
                b = (b * a + 255 * (255 - a)) / 255;
            }
            // k is the pixel's index in the flipped output; planar writes it at k in each of three
            // W*H planes, packed writes three bytes from 3k.
            const size_t k = outRow + x;
            if (planar) {
                dst[k] = LumaOf(r, g, b);
                dst[plane + k] = CrOf(r, g, b);
                dst[2 * plane + k] = CbOf(r, g, b);
            } else {
                dst[3 * k] = LumaOf(r, g, b);
                dst[3 * k + 1] = CrOf(r, g, b);
                dst[3 * k + 2] = CbOf(r, g, b);
            }
        }
    }
    return COS_OK;
}

// Quarter plane of 2x2 means, (a + b + c + d) >> 2, from a plane of stride
// srcStride; dst may alias src when each output lies before its inputs.
// In place, each vector step reads its 2 x 32 bytes before writing its 16,
// which lie at or before them; no later step reads what it wrote.
void QuarterPlane(const uint8_t *src, size_t srcStride, uint8_t *dst, uint32_t outW, uint32_t outH) {
    // Output row y comes from source rows 2y and 2y + 1; only their first 2*outW bytes are read,
    // so srcStride may exceed that.
    for (uint32_t y = 0; y < outH; ++y) {
        const uint8_t *a = src + 2 * y * srcStride;
        const uint8_t *b = a + srcStride;
        uint8_t *d = dst + static_cast<size_t>(y) * outW;
        uint32_t x = 0;
#ifdef YUV_X86
        // The vector loop makes 16 outputs from 32 bytes of each source row; the plain loop then
        // does the last outW % 16.
        const __m128i lo = _mm_set1_epi16(0x00FF);
        for (; x + 16 <= outW; x += 16) {
            const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + 2 * x));
            const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + 2 * x + 16));
            const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + 2 * x));
            const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + 2 * x + 16));
            // Sums of each 2x2 block in 16-bit lanes, then >> 2.
            const __m128i s0 = _mm_add_epi16(_mm_add_epi16(_mm_and_si128(a0, lo), _mm_srli_epi16(a0, 8)),
                                             _mm_add_epi16(_mm_and_si128(b0, lo), _mm_srli_epi16(b0, 8)));
            const __m128i s1 = _mm_add_epi16(_mm_add_epi16(_mm_and_si128(a1, lo), _mm_srli_epi16(a1, 8)),
                                             _mm_add_epi16(_mm_and_si128(b1, lo), _mm_srli_epi16(b1, 8)));
            // Each sum is at most 4*255 = 1020, which fits a 16-bit lane, and after >> 2 lies in
            // 0..255, so packus never saturates; e.g. 10 + 11 + 12 + 13 = 46 gives 11.
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d + x),
                             _mm_packus_epi16(_mm_srli_epi16(s0, 2), _mm_srli_epi16(s1, 2)));
        }
#endif
        for (; x < outW; ++x) {
            // Same rounding down as the vector form, so both give equal bytes.
            d[x] = static_cast<uint8_t>((a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1]) >> 2);
        }
    }
}

}  // namespace

uint32_t Yuv_Yuy2ToI420(const uint8_t *pucSrc, uint8_t *pucDst, uint32_t uiW, uint32_t uiH) {
    return PackedToI420(pucSrc, pucDst, uiW, uiH, kYuyv);
}

// Same conversion as Yuv_Yuy2ToI420 but into three caller planes, each checked for null; the Cb
// and Cr planes have rows of w/2 bytes.
uint32_t Yuv_Yuy2ToI420Planes(const uint8_t *pucSrc, uint8_t *pucY, uint8_t *pucCb, uint8_t *pucCr, uint32_t uiW,
                              uint32_t uiH) {
    COS_CHECK_PTR(kLog, pucSrc);
    COS_CHECK_PTR(kLog, pucY);
    COS_CHECK_PTR(kLog, pucCb);
    COS_CHECK_PTR(kLog, pucCr);
    YUV_CHECK_SIZES(uiW, uiH, true);
    PackedToPlanes(pucSrc, pucY, pucCb, pucCr, uiW, uiH, kYuyv);
    return COS_OK;
}

uint32_t Yuv_YvyuToI420(const uint8_t *pucSrc, uint8_t *pucDst, uint32_t uiW, uint32_t uiH) {
    return PackedToI420(pucSrc, pucDst, uiW, uiH, kYvyu);
}

uint32_t Yuv_UyvyToI420(const uint8_t *pucSrc, uint8_t *pucDst, uint32_t uiW, uint32_t uiH) {
    return PackedToI420(pucSrc, pucDst, uiW, uiH, kUyvy);
}

// The source has w*3 bytes a row, Y, Cb, Cr per pixel; the first loop takes every third byte into
// Y, the second averages each 2x2 block's Cb and Cr.
uint32_t Yuv_Yuv444ToI420(const uint8_t *pucSrc, uint8_t *pucDst, uint32_t uiW, uint32_t uiH) {
    COS_CHECK_PTR(kLog, pucSrc);
    COS_CHECK_PTR(kLog, pucDst);
    YUV_CHECK_SIZES(uiW, uiH, true);
    const size_t ySize = static_cast<size_t>(uiW) * uiH;
    uint8_t *cb = pucDst + ySize;
    uint8_t *cr = cb + ySize / 4;
    const size_t row = static_cast<size_t>(uiW) * 3;
    for (uint32_t y = 0; y < uiH; ++y) {
        const uint8_t *s = pucSrc + y * row;
        uint8_t *d = pucDst + static_cast<size_t>(y) * uiW;
        for (uint32_t x = 0; x < uiW; ++x) d[x] = s[3 * x];
    }
    for (uint32_t y = 0; y < uiH / 2; ++y) {
        const uint8_t *a = pucSrc + 2 * y * row;
        const uint8_t *b = a + row;
        for (uint32_t x = 0; x < uiW / 2; ++x) {
            // i is the byte offset of pixel 2x: Cb of pixels 2x and 2x + 1 sit at i + 1 and i + 4,
            // Cr at i + 2 and i + 5. For x = 1, Cb is read at bytes 7 and 10.
            const size_t i = 6 * static_cast<size_t>(x);
            const size_t k = static_cast<size_t>(y) * (uiW / 2) + x;
            cb[k] = static_cast<uint8_t>((a[i + 1] + a[i + 4] + b[i + 1] + b[i + 4]) >> 2);
            cr[k] = static_cast<uint8_t>((a[i + 2] + a[i + 5] + b[i + 2] + b[i + 5]) >> 2);
        }
    }
    return COS_OK;
}

uint32_t Yuv_Rgb24ToYuv444Planes(const uint8_t *pucSrc, uint8_t *pucDst, uint32_t uiW, uint32_t uiH,
                                 uint32_t uiVariant) {
    return RgbToYuv444(pucSrc, pucDst, uiW, uiH, Rgb24Order(uiVariant), true, false);
}

uint32_t Yuv_Rgb32ToYuv444Planes(const uint8_t *pucSrc, uint8_t *pucDst, uint32_t uiW, uint32_t uiH,
                                 uint32_t uiVariant) {
    return RgbToYuv444(pucSrc, pucDst, uiW, uiH, Rgb32Order(uiVariant), true, false);
}

uint32_t Yuv_Rgb24ToYuv444(const uint8_t *pucSrc, uint8_t *pucDst, uint32_t uiW, uint32_t uiH, uint32_t uiVariant) {
    return RgbToYuv444(pucSrc, pucDst, uiW, uiH, Rgb24Order(uiVariant), false, false);
}

uint32_t Yuv_Rgba32ToYuv444(const uint8_t *pucSrc, uint8_t *pucDst, uint32_t uiW, uint32_t uiH, uint32_t uiVariant,
                            bool bBlend) {
    return RgbToYuv444(pucSrc, pucDst, uiW, uiH, Rgba32Order(uiVariant), false, bBlend);
}

// The 3*W*H frame becomes W*H*3/2 bytes of output; bytes past that are left unchanged.
uint32_t Yuv_Yuv444PlanesTo420(uint8_t *pucFrame, uint32_t uiW, uint32_t uiH) {
    COS_CHECK_PTR(kLog, pucFrame);
    YUV_CHECK_SIZES(uiW, uiH, true);
    const size_t plane = static_cast<size_t>(uiW) * uiH;
    // Reads run ahead of writes in both planes, so in place is safe.
    QuarterPlane(pucFrame + plane, uiW, pucFrame + plane, uiW / 2, uiH / 2);
    // For 4x4 the plane is 16 bytes: the second chroma plane is read from 32..47 and written to
    // 20..23, below every byte it reads.
    QuarterPlane(pucFrame + 2 * plane, uiW, pucFrame + plane + plane / 4, uiW / 2, uiH / 2);
    return COS_OK;
}

uint32_t Yuv_I420HalfScale(const uint8_t *pucSrc, uint8_t *pucDst, uint32_t uiW, uint32_t uiH) {
    COS_CHECK_PTR(kLog, pucSrc);
    COS_CHECK_PTR(kLog, pucDst);
    // Multiples of 4 keep the W/2 x H/2 chroma planes even so they quarter exactly: 8x4 passes,
    // 6x4 is refused.
    if (!SizesOk(uiW, uiH, true) || (uiW & 3) != 0 || (uiH & 3) != 0) {
        COS_LOG_ERR(kLog, "refused size %ux%u", uiW, uiH);
        return COS_ERR_PARAM;
    }
    // For 8x8: source Y 64 bytes, Cb 16 at 64, Cr 16 at 80; output Y 16 bytes, Cb 4 at 16, Cr 4 at
    // 20.
    const size_t ySize = static_cast<size_t>(uiW) * uiH;
    const size_t outY = ySize / 4;
    QuarterPlane(pucSrc, uiW, pucDst, uiW / 2, uiH / 2);
    // Chroma planes have stride W/2 and give W/4 x H/4 outputs.
    QuarterPlane(pucSrc + ySize, uiW / 2, pucDst + outY, uiW / 4, uiH / 4);
    QuarterPlane(pucSrc + ySize + ySize / 4, uiW / 2, pucDst + outY + outY / 4, uiW / 4, uiH / 4);
    return COS_OK;
}

uint32_t Yuv_CropPlanes(const uint8_t *pucSrc, uint16_t usSrcHeight, uint16_t usSrcStride, uint8_t *pucDst,
                        uint16_t usRows, uint16_t usRowLen, uint16_t usX, uint16_t usY) {
    COS_CHECK_PTR(kLog, pucSrc);
    COS_CHECK_PTR(kLog, pucDst);
    // The sums are taken in 32 bits, so they cannot wrap: x = 60000 with length 10000 gives 70000,
    // refused for any 16-bit stride; zero rows or zero length are refused too.
    if (usRows == 0 || usRowLen == 0 || static_cast<uint32_t>(usX) + usRowLen > usSrcStride ||
        static_cast<uint32_t>(usY) + usRows > usSrcHeight) {
        COS_LOG_ERR(kLog, "refused crop %u+%u x %u+%u of %ux%u", usX, usRowLen, usY, usRows, usSrcStride, usSrcHeight);
        return COS_ERR_PARAM;
    }
    // The three source planes lie back to back, each stride * height bytes; the destination planes
    // each rowLen * rows bytes.
    const size_t srcPlane = static_cast<size_t>(usSrcStride) * usSrcHeight;
    const size_t dstPlane = static_cast<size_t>(usRowLen) * usRows;
    for (int p = 0; p < 3; ++p) {
        const uint8_t *s = pucSrc + p * srcPlane + static_cast<size_t>(usY) * usSrcStride + usX;
        uint8_t *d = pucDst + p * dstPlane;
        // One memcpy per row: destination rows are rowLen apart, source rows stride apart.
        for (uint32_t r = 0; r < usRows; ++r) memcpy(d + r * usRowLen, s + r * usSrcStride, usRowLen);
    }
    return COS_OK;
}

uint32_t Yuv_CropRgb24(const uint8_t *pucSrc, uint16_t usSrcHeight, uint16_t usSrcWidth, uint8_t *pucDst,
                       uint16_t usRows, uint16_t usWidth, uint16_t usX, uint16_t usY) {
    COS_CHECK_PTR(kLog, pucSrc);
    COS_CHECK_PTR(kLog, pucDst);
    if (usRows == 0 || usWidth == 0 || static_cast<uint32_t>(usX) + usWidth > usSrcWidth ||
        static_cast<uint32_t>(usY) + usRows > usSrcHeight) {
        COS_LOG_ERR(kLog, "refused crop %u+%u x %u+%u of %ux%u", usX, usWidth, usY, usRows, usSrcWidth, usSrcHeight);
        return COS_ERR_PARAM;
    }
    const size_t step = static_cast<size_t>(usSrcWidth) * 3;
    // Byte offset of the rectangle's corner; for width 640, x 10, y 2 it is (1280 + 10) * 3 =
    // 3870.
    const uint8_t *s = pucSrc + (static_cast<size_t>(usY) * usSrcWidth + usX) * 3;
    for (uint32_t r = 0; r < usRows; ++r) memcpy(pucDst + r * usWidth * 3u, s + r * step, usWidth * 3u);
    return COS_OK;
}

uint32_t Yuv_I420PlanesCopy(const uint8_t *pucSrc, uint8_t *pucDst, uint32_t uiW, uint32_t uiH) {
    COS_CHECK_PTR(kLog, pucSrc);
    COS_CHECK_PTR(kLog, pucDst);
    YUV_CHECK_SIZES(uiW, uiH, true);
    const size_t ySize = static_cast<size_t>(uiW) * uiH;
    // memmove copes with overlap; the length covers Y and both quarter planes, 12 bytes for 4x2.
    memmove(pucDst, pucSrc, ySize + ySize / 2);
    return COS_OK;
}

void Yuv_ClearHandle(void * /*pvUnused*/, uint64_t *pullHandle) {
    if (pullHandle != nullptr) *pullHandle = 0;
}

uint32_t Yuv_RgbPlanesToYuv444(uint8_t *pucFrame, uint32_t uiW, uint32_t uiH, uint32_t uiVariant) {
    COS_CHECK_PTR(kLog, pucFrame);
    YUV_CHECK_SIZES(uiW, uiH, false);
    const size_t plane = static_cast<size_t>(uiW) * uiH;
    uint8_t *p0 = pucFrame;
    uint8_t *p1 = pucFrame + plane;
    uint8_t *p2 = pucFrame + 2 * plane;
    // Any other variant takes plane 0 as B and plane 2 as R.
    const bool rFirst = uiVariant == YUV_RGB_PLANES_VARIANT_R_FIRST;
    // Each pixel's three samples are read before its three are written.
    for (size_t k = 0; k < plane; ++k) {
        const int r = rFirst ? p0[k] : p2[k];
        const int g = p1[k];
        const int b = rFirst ? p2[k] : p0[k];
        // The output here is Y, Cb, Cr, unlike RgbToYuv444, which gives Cr before Cb.
        p0[k] = LumaOf(r, g, b);
        p1[k] = CbOf(r, g, b);
        p2[k] = CrOf(r, g, b);
    }
    return COS_OK;
}

namespace {

// Every failure returns nullptr, with no status code and, for the checks made here, no log.
uint8_t *ConvertToI420(uint32_t w, uint32_t h, uint32_t fourcc, uint8_t *src, uint8_t *dst, bool copy) {
    if (src == nullptr) return nullptr;
    // Only I420 or IYUV without copy can return src unchanged; every other case writes dst, so
    // only then may dst be null.
    const bool needDst = copy || (fourcc != EN_YUV_FOURCC_I420 && fourcc != EN_YUV_FOURCC_IYUV);
    if (needDst && dst == nullptr) return nullptr;
    // The I420, IYUV and YV12 paths call no checking routine, so sizes are tested here.
    if (!SizesOk(w, h, true)) return nullptr;
    const size_t ySize = static_cast<size_t>(w) * h;
    switch (fourcc) {
        case EN_YUV_FOURCC_I420:
        case EN_YUV_FOURCC_IYUV:
            if (!copy) return src;
            memmove(dst, src, ySize + ySize / 2);
            return dst;
        case EN_YUV_FOURCC_YV12: {
            // Cr comes first in the source; an I420 frame has Cb first.
            const size_t q = ySize / 4;
            // In place the Y plane is already where it belongs; only the two quarter planes swap,
            // byte by byte.
            if (dst == src) {
                std::swap_ranges(dst + ySize, dst + ySize + q, dst + ySize + q);
                return dst;
            }
            memmove(dst, src, ySize);
            memmove(dst + ySize, src + ySize + q, q);
            memmove(dst + ySize + q, src + ySize, q);
            return dst;
        }
        case EN_YUV_FOURCC_YUY2:
        case EN_YUV_FOURCC_YUYV:
            return Yuv_Yuy2ToI420(src, dst, w, h) == COS_OK ? dst : nullptr;
        case EN_YUV_FOURCC_YVYU:
            return Yuv_YvyuToI420(src, dst, w, h) == COS_OK ? dst : nullptr;
        case EN_YUV_FOURCC_UYVY:
            return Yuv_UyvyToI420(src, dst, w, h) == COS_OK ? dst : nullptr;
        case EN_YUV_FOURCC_RGB2:
        case EN_YUV_FOURCC_RGB3: {
            // Both RGB codes use the fixed variant, so RGB2 reads R, G, B and RGB3 X, R, G, B; the
            // 4:4:4 step is bottom-up, so the I420 frame returned is vertically flipped against
            // the source.
            const uint32_t r = fourcc == EN_YUV_FOURCC_RGB2 ? Yuv_Rgb24ToYuv444Planes(src, dst, w, h, YUV_RGB_VARIANT_RGB)
                                                             : Yuv_Rgb32ToYuv444Planes(src, dst, w, h, YUV_RGB_VARIANT_RGB);
            if (r != COS_OK || Yuv_Yuv444PlanesTo420(dst, w, h) != COS_OK) return nullptr;
            // The 4:4:4 step gives Cr first; an I420 frame has Cb first.
            std::swap_ranges(dst + ySize, dst + ySize + ySize / 4, dst + ySize + ySize / 4);
            return dst;
        }
        // An unknown code returns null without writing.
        default:
            return nullptr;
    }
}

}  // namespace

// Without copy, I420 or IYUV input is returned as src and pucDst may be null.
uint8_t *Yuv_ConvertToI420(uint32_t uiW, uint32_t uiH, uint32_t uiFourcc, uint8_t *pucSrc, uint8_t *pucDst) {
    return ConvertToI420(uiW, uiH, uiFourcc, pucSrc, pucDst, false);
}

// With copy, I420 or IYUV input is copied into pucDst, which must not be null.
uint8_t *Yuv_ConvertToI420Copy(uint32_t uiW, uint32_t uiH, uint32_t uiFourcc, uint8_t *pucSrc, uint8_t *pucDst) {
    return ConvertToI420(uiW, uiH, uiFourcc, pucSrc, pucDst, true);
}
