// Low-light brightness adjustment: measure, decide, build the table, map.
#include "yuv_brightadj.h"

#include <cstddef>

#include "cos_mem.h"
#include "cos_types.h"

namespace {

constexpr uint32_t kGrid = 32;            // one luma byte in 32x32 is measured
constexpr int32_t kMeasurePeriod = 8;     // frames between two measurements with the flag set
constexpr int32_t kNoTable = 255;         // uiLastMean before the first table
constexpr uint32_t kDarkBelow = 64;       // a mean of 1..63 switches the correction on
constexpr uint32_t kBrightFrom = 75;      // a mean of 75 or more switches it off
constexpr int32_t kHoldAbove = 4;         // 64..74 holds it while at most this far above the table's mean
constexpr int32_t kKeepBelow = 2;         // a mean this far below the table's mean reuses the table
constexpr uint32_t kLift = 96;            // the darkest input is lifted by 96 / mean per step
constexpr uint32_t kKnee = 192;           // the rising part stops below this output

uint32_t GridMean(const uint8_t *pucLuma, uint32_t uiWidth, uint32_t uiHeight, uint32_t uiStride) {
    uint64_t ullSum = 0;
    uint32_t uiPoints = 0;
    for (uint32_t r = 0; r < uiHeight; r += kGrid) {
        const uint8_t *pucRow = pucLuma + static_cast<size_t>(r) * uiStride;
        for (uint32_t c = 0; c < uiWidth; c += kGrid) {
            ullSum += pucRow[c];
            uiPoints++;
        }
    }
    return static_cast<uint32_t>(ullSum / uiPoints);
}

// Lifts the shadows by a step of 96 / mean from 96 mod mean up to the knee,
// then spreads the rest of the inputs over knee..255.
void BuildTable(uint8_t (&aucLut)[256], uint32_t uiMean) {
    const uint32_t uiStep = kLift / uiMean;
    uint32_t uiValue = kLift % uiMean;
    uint32_t n = 0;
    for (; uiValue < kKnee; uiValue += uiStep) aucLut[n++] = static_cast<uint8_t>(uiValue);
    const uint32_t f = uiValue;   // the first value that reached the knee, at most 239
    for (uint32_t j = 0; n + j < 256; j++) {
        aucLut[n + j] = static_cast<uint8_t>(f + ((j + 1) * (255 - f)) / (256 - n));
    }
}

void MapPlane(const uint8_t (&aucLut)[256], uint8_t *pucLuma, uint32_t uiWidth, uint32_t uiHeight,
              uint32_t uiStride) {
    for (uint32_t r = 0; r < uiHeight; r++) {
        uint8_t *p = pucLuma + static_cast<size_t>(r) * uiStride;
        uint8_t *const pEnd = p + uiWidth;
        // Four independent lookups per pass keep the loads in flight.
        for (; p + 4 <= pEnd; p += 4) {
            const uint8_t a = aucLut[p[0]], b = aucLut[p[1]], c = aucLut[p[2]], d = aucLut[p[3]];
            p[0] = a;
            p[1] = b;
            p[2] = c;
            p[3] = d;
        }
        for (; p < pEnd; p++) *p = aucLut[*p];
    }
}

}  // namespace

stru_YUV_BRIGHTADJ *Yuv_BrightAdjCreate(int32_t iFlag) {
    auto *pstAdj = static_cast<stru_YUV_BRIGHTADJ *>(COS_MALLOCCLR(sizeof(stru_YUV_BRIGHTADJ)));
    if (pstAdj == nullptr) return nullptr;
    pstAdj->uiAdjOn = 0;
    pstAdj->uiLastMean = kNoTable;
    pstAdj->uiPeriod = iFlag != 0 ? kMeasurePeriod : 0;
    pstAdj->uiFrameCnt = iFlag != 0 ? kMeasurePeriod - 1 : -1;
    return pstAdj;
}

uint32_t Yuv_BrightAdjDestroy(stru_YUV_BRIGHTADJ *pstAdj) {
    COS_FREE(pstAdj);
    return COS_OK;
}

uint32_t Yuv_BrightAdjFrame(stru_YUV_BRIGHTADJ *pstAdj, uint8_t *pucLuma, uint32_t uiWidth, uint32_t uiHeight,
                            uint32_t uiStride) {
    if (pstAdj == nullptr) return COS_ERR;
    // A missing plane or rows that overlap would be read or mapped twice.
    if (uiWidth != 0 && uiHeight != 0 && (pucLuma == nullptr || uiStride < uiWidth)) return COS_ERR;
    pstAdj->uiFrameCnt++;
    if (static_cast<uint32_t>(pstAdj->uiFrameCnt) >= static_cast<uint32_t>(pstAdj->uiPeriod)) {
        if (uiWidth == 0 || uiHeight == 0) return COS_OK;
        const uint32_t uiMean = GridMean(pucLuma, uiWidth, uiHeight, uiStride);
        pstAdj->uiFrameCnt = 0;
        if (uiMean == 0 || uiMean >= kBrightFrom) {
            pstAdj->uiAdjOn = 0;
            return COS_OK;
        }
        const int32_t iMean = static_cast<int32_t>(uiMean);
        if (uiMean >= kDarkBelow &&
            (pstAdj->uiAdjOn != 1 || iMean < pstAdj->uiLastMean || iMean > pstAdj->uiLastMean + kHoldAbove)) {
            pstAdj->uiAdjOn = 0;
            return COS_OK;
        }
        pstAdj->uiAdjOn = 1;
        const int32_t iBelow = pstAdj->uiLastMean - iMean;
        if (iBelow < 0 || iBelow > kKeepBelow) {
            BuildTable(pstAdj->aucLut, uiMean);
            pstAdj->uiLastMean = iMean;
        }
    }
    if (pstAdj->uiAdjOn == 1) MapPlane(pstAdj->aucLut, pucLuma, uiWidth, uiHeight, uiStride);
    return COS_OK;
}
