// Motion detection algorithm: compares a luma plane with a slowly blended
// background and turns the share of fully changed block groups into a value
// from 0 to 100.
//
// Owns its record and three buffers (background, cell map, block map), all
// allocated at start and freed at stop; nothing is allocated per frame. One
// thread at a time drives an instance; there is no lock.
//
// The area watched is the upper half of the picture (rows 0 to h/2 - 1),
// every second column: the background holds exactly that, and the factor 218
// and every threshold that callers apply to the value (the alarm levels and
// the short-video bursts) are calibrated on it. A change confined to the lower
// half therefore reads as no motion; that is intended (a camera framed with
// desk or floor below, half the work per frame) and changing it would change
// what every stored sensitivity setting means.
#include <algorithm>

#include "cos_log.h"
#include "cos_mem.h"
#include "memd.h"

namespace {

constexpr uint32_t kComputeEvery = 3;        // frames between two computed values
constexpr uint32_t kBlendEvery = 8;          // frames between two background blends
constexpr uint32_t kBlendsToReady = 9;       // update count at which the background is ready
constexpr uint32_t kMaxBgUpdates = 1000;     // the update count stays here
constexpr int32_t kBlockThreshold = 16;      // mean sample difference of a changed block
constexpr uint8_t kBlockOn = 127;
constexpr uint32_t kGroupFull = 126;         // a group's mean cell above this: all 16 blocks changed
constexpr uint32_t kValueFactor = 218;       // 100 at about 46 % of the groups
constexpr uint32_t kValueMax = 100;
constexpr uint32_t kLearningValue = 1;

// Buffers are sized from width x height as the record describes them; at
// least one byte each, so that a tiny picture still has buffers.
uint32_t MemdBufLen(uint64_t area, uint32_t div) { return static_cast<uint32_t>(std::max<uint64_t>(area / div, 1)); }

bool MemdAlgValid(const stru_MEMD_ALG *pstAlg) {
    return pstAlg != nullptr && pstAlg->pucBackground != nullptr && pstAlg->pucCellMap != nullptr &&
           pstAlg->pucBlockMap != nullptr;
}

void MemdAlgFree(stru_MEMD_ALG *pstAlg) {
    COS_FREE(pstAlg->pucBackground);
    COS_FREE(pstAlg->pucCellMap);
    COS_FREE(pstAlg->pucBlockMap);
    COS_FREE(pstAlg);
}

// Block map: each block compares 2 rows x 2 samples (every second column) of
// the plane with the matching 2 x 2 background samples.
void MemdBuildBlockMap(const stru_MEMD_ALG *a, const unsigned char *pucLuma) {
    const uint32_t w = a->uiWidth;
    const uint32_t bgStride = w / 2;
    const uint32_t rows = a->uiHeight / 4;
    const uint32_t cols = w / 4;
    for (uint32_t i = 0; i < rows; ++i) {
        const unsigned char *p0 = pucLuma + static_cast<size_t>(2 * i) * w;
        const unsigned char *p1 = p0 + w;
        const unsigned char *b0 = a->pucBackground + static_cast<size_t>(2 * i) * bgStride;
        const unsigned char *b1 = b0 + bgStride;
        unsigned char *out = a->pucBlockMap + static_cast<size_t>(i) * cols;
        for (uint32_t j = 0; j < cols; ++j) {
            const int32_t g = (p0[4 * j] + p0[4 * j + 2] + p1[4 * j] + p1[4 * j + 2]) -
                              (b0[2 * j] + b0[2 * j + 1] + b1[2 * j] + b1[2 * j + 1]);
            const int32_t t = g >> 2;  // arithmetic: rounds down
            const int32_t mag = g >= 0 ? t : -t;
            out[j] = mag > kBlockThreshold ? kBlockOn : 0;
        }
    }
}

// Cell map: each cell is the mean of a 2 x 2 group of blocks (0, 31, 63, 95
// or 127).
void MemdReduce2x2(const unsigned char *src, uint32_t srcCols, unsigned char *dst, uint32_t rows,
                       uint32_t cols) {
    for (uint32_t i = 0; i < rows; ++i) {
        const unsigned char *s0 = src + static_cast<size_t>(2 * i) * srcCols;
        const unsigned char *s1 = s0 + srcCols;
        unsigned char *out = dst + static_cast<size_t>(i) * cols;
        for (uint32_t j = 0; j < cols; ++j) {
            out[j] = static_cast<unsigned char>((s0[2 * j] + s0[2 * j + 1] + s1[2 * j] + s1[2 * j + 1]) >> 2);
        }
    }
}

// Groups of 2 x 2 cells in which all sixteen blocks changed.
uint32_t MemdCountFullGroups(const unsigned char *cells, uint32_t cellCols, uint32_t rows, uint32_t cols) {
    uint32_t k = 0;
    for (uint32_t i = 0; i < rows; ++i) {
        const unsigned char *c0 = cells + static_cast<size_t>(2 * i) * cellCols;
        const unsigned char *c1 = c0 + cellCols;
        for (uint32_t j = 0; j < cols; ++j) {
            const uint32_t sum = c0[2 * j] + c0[2 * j + 1] + c1[2 * j] + c1[2 * j + 1];
            k += (sum >> 2) > kGroupFull ? 1 : 0;
        }
    }
    return k;
}

uint32_t MemdComputeValue(const stru_MEMD_ALG *a, const unsigned char *pucLuma) {
    const uint32_t w = a->uiWidth;
    const uint32_t h = a->uiHeight;
    const uint32_t groupRows = h / 16;
    const uint32_t groupCols = w / 16;
    if (groupRows == 0 || groupCols == 0) {
        return 0;
    }
    MemdBuildBlockMap(a, pucLuma);
    MemdReduce2x2(a->pucBlockMap, w / 4, a->pucCellMap, h / 8, w / 8);
    const uint32_t k = MemdCountFullGroups(a->pucCellMap, w / 8, groupRows, groupCols);
    // Unsigned and in this order: the calibration of the callers' levels.
    return std::min(k * kValueFactor / groupRows / groupCols, kValueMax);
}

// Rewrites each background sample b from the plane sample p that it stands
// for (row r, column 2c, upper half only) as b = f(p, b).
template <class F>
void MemdUpdateBackground(stru_MEMD_ALG *a, const unsigned char *pucLuma, F f) {
    const uint32_t w = a->uiWidth;
    const uint32_t bgStride = w / 2;
    for (uint32_t r = 0; r < a->uiHeight / 2; ++r) {
        const unsigned char *p = pucLuma + static_cast<size_t>(r) * w;
        unsigned char *b = a->pucBackground + static_cast<size_t>(r) * bgStride;
        for (uint32_t c = 0; c < bgStride; ++c) {
            b[c] = f(p[2 * c], b[c]);
        }
    }
}

// b = (2p + 6b + 8) / 8, saturating at 255 (a white sample over a white
// background stays white instead of wrapping to 0).
void MemdBlend(stru_MEMD_ALG *a, const unsigned char *pucLuma) {
    MemdUpdateBackground(a, pucLuma, [](unsigned char p, unsigned char b) {
        const uint32_t s = 2u * p + 6u * b + 8u;
        return s > 2047 ? static_cast<unsigned char>(255) : static_cast<unsigned char>(s >> 3);
    });
}

void MemdTakeBackground(stru_MEMD_ALG *a, const unsigned char *pucLuma) {
    MemdUpdateBackground(a, pucLuma, [](unsigned char p, unsigned char) { return p; });
}

}  // namespace

stru_MEMD_ALG *Memd_AlgStart(uint32_t uiWidth, uint32_t uiHeight) {
    const uint64_t area = static_cast<uint64_t>(uiWidth) * uiHeight;
    if (area > UINT32_MAX) {
        // The record's sizes are 32-bit; a larger picture cannot be described.
        COS_LOG_ERR(MEMD_LOGSTR, "[%u X %u] too large", uiWidth, uiHeight);
        return nullptr;
    }
    auto *pstAlg = static_cast<stru_MEMD_ALG *>(COS_MALLOCCLR(sizeof(stru_MEMD_ALG)));
    if (pstAlg == nullptr) {
        return nullptr;
    }
    pstAlg->uiWidth = uiWidth;
    pstAlg->uiHeight = uiHeight;
    pstAlg->uiBgSize = static_cast<uint32_t>(area / 4);
    pstAlg->ucState = EN_MEMD_ALG_NEW;
    pstAlg->pucBackground = static_cast<unsigned char *>(COS_MALLOCCLR(MemdBufLen(area, 4)));
    pstAlg->pucCellMap = static_cast<unsigned char *>(COS_MALLOCCLR(MemdBufLen(area, 60)));
    pstAlg->pucBlockMap = static_cast<unsigned char *>(COS_MALLOCCLR(MemdBufLen(area, 12)));
    if (!MemdAlgValid(pstAlg)) {
        MemdAlgFree(pstAlg);
        return nullptr;
    }
    COS_LOG_INFO(MEMD_LOGSTR, "[%u X %u] :%u == %u", uiWidth, uiHeight, pstAlg->uiBgSize, pstAlg->uiBgSize);
    return pstAlg;
}

uint32_t Memd_AlgProcess(stru_MEMD_ALG *pstAlg, const unsigned char *pucLuma, uint32_t *puiValue) {
    if (puiValue != nullptr) {
        *puiValue = 0;
    }
    if (!MemdAlgValid(pstAlg) || pucLuma == nullptr || puiValue == nullptr) {
        return COS_ERR_PARAM;
    }
    const uint32_t n = pstAlg->uiFrameCnt++;
    pstAlg->uiLastValue = 0;
    const bool computeFrame = n % kComputeEvery == 0;
    const bool blendFrame = n % kBlendEvery == 0;
    if (!computeFrame && !blendFrame) {
        return COS_OK;
    }

    uint32_t value = kLearningValue;
    if (pstAlg->ucState == EN_MEMD_ALG_NEW) {
        pstAlg->ucState = EN_MEMD_ALG_FIRST;
    } else if (computeFrame && pstAlg->ucState == EN_MEMD_ALG_READY) {
        // Computed before a blend on the same frame, so the frame is compared
        // with the background it has not yet touched.
        value = MemdComputeValue(pstAlg, pucLuma);
        pstAlg->uiLastValue = value;
    }
    *puiValue = value;

    if (blendFrame && (pstAlg->ucState == EN_MEMD_ALG_LEARNING || pstAlg->ucState == EN_MEMD_ALG_READY)) {
        MemdBlend(pstAlg, pucLuma);
        if (pstAlg->uiBgUpdates >= kMaxBgUpdates || ++pstAlg->uiBgUpdates >= kBlendsToReady) {
            pstAlg->ucState = EN_MEMD_ALG_READY;
        }
        return COS_OK;
    }
    if (pstAlg->ucState == EN_MEMD_ALG_FIRST) {
        MemdTakeBackground(pstAlg, pucLuma);
        pstAlg->ucState = EN_MEMD_ALG_LEARNING;
        pstAlg->uiBgUpdates = 1;
    }
    return COS_OK;
}

uint32_t Memd_AlgStop(stru_MEMD_ALG *pstAlg) {
    if (!MemdAlgValid(pstAlg)) {
        return COS_ERR_PARAM;
    }
    MemdAlgFree(pstAlg);
    return COS_OK;
}
