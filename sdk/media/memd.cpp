// Per-camera motion detection instance, stream choice and the detection
// status table.
//
// An instance owns one newest-picture read handle on its camera's raw video
// cache (reached through the slots of Memd_GetRawFuns) and one algorithm
// instance; Memd_Stop frees both and the record. One thread (the detection
// thread) drives an instance. The status table is process-wide: relaxed
// atomic words written by the detection thread, read by any thread.
#include "memd.h"

#include "cos_log.h"
#include "cos_mem.h"
#include "cos_platform.h"
#include "medt_types.h"

struct stru_MEMD_INST {
    uint32_t uiCamera;
    uint32_t uiStream;
    void *hRead;                 // raw-cache read handle, mode 2, or NULL
    stru_MEMD_ALG *pstAlg;       // or NULL
    uint32_t uiNoDataCnt;
    uint32_t uiRawType;          // raw picture of the chosen stream
    uint32_t uiWidth;
    uint32_t uiHeight;
    unsigned char *pucFrame;     // the frame last read
};

namespace {

constexpr uint32_t kNearWidth = 640;        // the width detection and short video work best on
constexpr uint32_t kNearWidthWindow = 192;  // widths farther off are never chosen
constexpr uint32_t kTwoStreams = 2;
constexpr uint32_t kNoDataLogEvery = 100;   // empty polls between two "no data" lines

struct stru_MEMD_STATUS {
    std::atomic<uint32_t> uiMark;
    std::atomic<uint32_t> uiCount;
    std::atomic<uint32_t> uiValue;
};

stru_MEMD_STATUS g_astMemdStatus[MEMD_MAX_CAMERAS][MEMD_MAX_STREAMS];
stru_MEMD_RAW_FUNS g_stMemdRawFuns;

bool MemdStatusInRange(uint32_t uiCamera, uint32_t uiStream) {
    return uiCamera < MEMD_MAX_CAMERAS && uiStream < MEMD_MAX_STREAMS;
}

void MemdStatusWrite(uint32_t uiCamera, uint32_t uiStream, uint32_t uiMark, uint32_t uiValue) {
    if (!MemdStatusInRange(uiCamera, uiStream)) {
        return;
    }
    stru_MEMD_STATUS &st = g_astMemdStatus[uiCamera][uiStream];
    st.uiMark.store(uiMark, std::memory_order_relaxed);
    st.uiValue.store(uiValue, std::memory_order_relaxed);
    st.uiCount.fetch_add(1, std::memory_order_relaxed);
}

uint32_t MemdRawGetInfo(uint32_t uiCamera, uint32_t uiStream, stru_MEMD_RAW_INFO *pstInfo) {
    auto fn = g_stMemdRawFuns.pfunGetInfo.load(std::memory_order_relaxed);
    return fn != nullptr ? fn(uiCamera, uiStream, pstInfo) : COS_ERR;
}

void MemdRawDeleteHandle(void *hRead) {
    auto fn = g_stMemdRawFuns.pfunDeleteReadHandle.load(std::memory_order_relaxed);
    if (fn != nullptr && hRead != nullptr) {
        fn(hRead);
    }
}

void MemdRawSetFrameUsed(void *hRead) {
    auto fn = g_stMemdRawFuns.pfunSetFrameUsed.load(std::memory_order_relaxed);
    if (fn != nullptr) {
        fn(hRead);
    }
}

uint32_t MemdCamStreamCount(uint32_t uiCamera) {
    auto fn = g_stMemdRawFuns.pfunCamStreamCount.load(std::memory_order_relaxed);
    uint32_t count = 1;
    if (fn == nullptr || fn(MEMD_OWN_KEYID, uiCamera, &count) != COS_OK) {
        return 1;
    }
    return count;
}

uint32_t MemdWidthDistance(uint32_t uiWidth) {
    return uiWidth > kNearWidth ? uiWidth - kNearWidth : kNearWidth - uiWidth;
}

// (Re)starts the algorithm for the instance's picture size. A failure leaves
// the instance without an algorithm; the next picture tries again.
void MemdRestartAlg(stru_MEMD_INST *pstInst) {
    if (pstInst->pstAlg != nullptr) {
        Memd_AlgStop(pstInst->pstAlg);
    }
    pstInst->pstAlg = Memd_AlgStart(pstInst->uiWidth, pstInst->uiHeight);
}

bool MemdAlgMatches(const stru_MEMD_INST *pstInst) {
    return pstInst->pstAlg != nullptr && pstInst->pstAlg->uiWidth == pstInst->uiWidth &&
           pstInst->pstAlg->uiHeight == pstInst->uiHeight;
}

}  // namespace

stru_MEMD_RAW_FUNS &Memd_GetRawFuns() { return g_stMemdRawFuns; }

uint32_t Memd_SelectStreamID(uint32_t uiCamera, uint32_t *puiRawType, uint32_t *puiStream) {
    COS_CHECK_PTR(MEMD_LOGSTR, puiStream);
    uint32_t chosen = 0;
    if (Cos_GetDeviceAbility() != EN_COS_DEVICE_ABILITY_LOW && MemdCamStreamCount(uiCamera) == kTwoStreams) {
        uint32_t best = kNearWidthWindow + 1;
        for (uint32_t stream = 0; stream < kTwoStreams; ++stream) {
            stru_MEMD_RAW_INFO info{};
            if (MemdRawGetInfo(uiCamera, stream, &info) != COS_OK) {
                continue;
            }
            if (puiRawType != nullptr) {
                *puiRawType = info.uiRawType;
            }
            const uint32_t distance = MemdWidthDistance(info.uiWidth);
            if (distance < best) {  // strictly nearer: on a tie the earlier stream stays
                best = distance;
                chosen = stream;
                COS_LOG_INFO(MEMD_LOGSTR, "Cam:%d Stream:%d  Width:%d", static_cast<int>(uiCamera),
                             static_cast<int>(stream), static_cast<int>(info.uiWidth));
            }
        }
    }
    *puiStream = chosen;
    return COS_OK;
}

uint32_t Memd_CreateVideoInst(stru_MEMD_INST *pstHandle) {
    COS_CHECK_PTR(COS_LOGSTR, pstHandle);
    uint32_t rawType = 0;
    Memd_SelectStreamID(pstHandle->uiCamera, &rawType, &pstHandle->uiStream);
    auto create = g_stMemdRawFuns.pfunCreatRHandle.load(std::memory_order_relaxed);
    void *hRead = create != nullptr ? create(pstHandle->uiCamera, pstHandle->uiStream, MEMD_RAW_READ_NEWEST) : nullptr;
    if (hRead == nullptr) {
        COS_LOG_ERR(MEMD_LOGSTR, "Medt_Video_CreateReadInst ERROR");
        return COS_ERR;
    }
    stru_MEMD_RAW_INFO info{};
    MemdRawGetInfo(pstHandle->uiCamera, pstHandle->uiStream, &info);
    if (info.uiRawType < MEDT_RAW_MIN || info.uiRawType > MEDT_RAW_MAX) {
        MemdRawDeleteHandle(hRead);
        COS_LOG_ERR(MEMD_LOGSTR, "No Raw Data: %d", static_cast<int>(info.uiRawType));
        return COS_ERR;
    }
    pstHandle->hRead = hRead;
    pstHandle->uiRawType = info.uiRawType;
    pstHandle->uiWidth = info.uiWidth;
    pstHandle->uiHeight = info.uiHeight;
    return COS_OK;
}

uint32_t Memd_Start(uint32_t uiCamera, stru_MEMD_INST **ppstInst) {
    if (ppstInst == nullptr) {
        COS_LOG_ERR(MEMD_LOGSTR, "Cam:%d", static_cast<int>(uiCamera));
        return COS_ERR_PARAM;
    }
    auto *pstInst = static_cast<stru_MEMD_INST *>(COS_MALLOCCLR(sizeof(stru_MEMD_INST)));
    if (pstInst == nullptr) {
        COS_LOG_ERR(MEMD_LOGSTR, "NO MEM : %d", static_cast<int>(sizeof(stru_MEMD_INST)));
        return COS_ERR_MEM;
    }
    pstInst->uiCamera = uiCamera;
    const uint32_t ret = Memd_CreateVideoInst(pstInst);
    if (ret != COS_OK) {
        COS_FREE(pstInst);
        COS_LOG_ERR(MEMD_LOGSTR, "Dev %d Can't Creat Video Module!", static_cast<int>(uiCamera));
        return ret;
    }
    pstInst->pstAlg = Memd_AlgStart(pstInst->uiWidth, pstInst->uiHeight);
    if (pstInst->pstAlg == nullptr) {
        COS_LOG_ERR(MEMD_LOGSTR, "Dev %d Can't Open Motion Module!", static_cast<int>(uiCamera));
        MemdRawDeleteHandle(pstInst->hRead);
        COS_FREE(pstInst);
        return COS_ERR;
    }
    MemdStatusWrite(uiCamera, pstInst->uiStream, MEMD_STATUS_MARK, 0);
    *ppstInst = pstInst;
    return COS_OK;
}

uint32_t Memd_Process(stru_MEMD_INST *pstInst, uint32_t uiCamera, uint32_t uiThreshold, uint32_t *puiValue) {
    (void)uiCamera;
    if (pstInst == nullptr) {
        return 0;
    }
    if (pstInst->hRead == nullptr) {
        // The video part could not be made or was lost: try again. A raw
        // cache reopened at another size must not meet the old algorithm,
        // whose plane would then be larger than the pictures.
        if (Memd_CreateVideoInst(pstInst) == COS_OK && pstInst->pstAlg != nullptr && !MemdAlgMatches(pstInst)) {
            Memd_AlgStop(pstInst->pstAlg);
            pstInst->pstAlg = nullptr;
        }
        return 0;
    }
    if (puiValue == nullptr) {
        return 0;
    }

    unsigned char *pucFrame = nullptr;
    uint32_t stamp = 0;
    uint32_t changed = 0;
    auto read = g_stMemdRawFuns.pfunReadOneData.load(std::memory_order_relaxed);
    if (read != nullptr) {
        read(pstInst->hRead, &pucFrame, &stamp, &changed);
    }
    if (changed != 0) {
        stru_MEMD_RAW_INFO info{};
        if (MemdRawGetInfo(pstInst->uiCamera, pstInst->uiStream, &info) == COS_OK) {
            pstInst->uiRawType = info.uiRawType;
            pstInst->uiWidth = info.uiWidth;
            pstInst->uiHeight = info.uiHeight;
        }
        COS_LOG_INFO(MEMD_LOGSTR, "Cfg Change To:[%u X %u]", pstInst->uiWidth, pstInst->uiHeight);
        MemdRestartAlg(pstInst);  // learning starts again
    }

    if (pucFrame == nullptr) {
        ++pstInst->uiNoDataCnt;
        if (pstInst->uiNoDataCnt % kNoDataLogEvery == kNoDataLogEvery - 1) {
            COS_LOG_INFO(MEMD_LOGSTR, "no data in detect %d", static_cast<int>(pstInst->uiNoDataCnt));
        }
        return 0;
    }
    pstInst->pucFrame = pucFrame;
    if (pstInst->pstAlg == nullptr) {
        MemdRestartAlg(pstInst);
    }
    uint32_t value = 0;
    Memd_AlgProcess(pstInst->pstAlg, pucFrame, &value);  // no algorithm: value stays 0
    MemdRawSetFrameUsed(pstInst->hRead);
    pstInst->pucFrame = nullptr;
    MemdStatusWrite(pstInst->uiCamera, pstInst->uiStream, MEMD_STATUS_MARK, value);
    pstInst->uiNoDataCnt = 0;
    if (value > uiThreshold) {
        *puiValue = value;
        return 1;
    }
    return 0;
}

uint32_t Memd_Stop(stru_MEMD_INST *pstInst) {
    if (pstInst == nullptr) {
        return COS_OK;
    }
    // Whatever parts the instance still has go with it: one that lost its
    // read handle or its algorithm is freed all the same.
    if (pstInst->pstAlg != nullptr) {
        Memd_AlgStop(pstInst->pstAlg);
    }
    MemdStatusWrite(pstInst->uiCamera, pstInst->uiStream, 0, 0);
    MemdRawDeleteHandle(pstInst->hRead);
    COS_FREE(pstInst);
    return COS_OK;
}

uint32_t Memd_GetStreamID(stru_MEMD_INST *pstInst, uint32_t *puiStream) {
    if (pstInst == nullptr || puiStream == nullptr) {
        return COS_ERR;
    }
    *puiStream = pstInst->uiStream;
    return COS_OK;
}

uint32_t Memd_GetDetectResult(uint32_t uiCamera, uint32_t uiStream, uint32_t *puiCount) {
    if (!MemdStatusInRange(uiCamera, uiStream)) {
        return 0;
    }
    const stru_MEMD_STATUS &st = g_astMemdStatus[uiCamera][uiStream];
    if (st.uiMark.load(std::memory_order_relaxed) != MEMD_STATUS_MARK) {
        return 0;
    }
    if (puiCount != nullptr) {
        *puiCount = st.uiCount.load(std::memory_order_relaxed);
    }
    return st.uiValue.load(std::memory_order_relaxed);
}

uint32_t Memd_SetDetectResult(uint32_t uiCamera, uint32_t uiStream, uint32_t uiMark, uint32_t uiValue) {
    if (!MemdStatusInRange(uiCamera, uiStream)) {
        return COS_ERR;
    }
    MemdStatusWrite(uiCamera, uiStream, uiMark, uiValue);
    return COS_OK;
}
