// Byte sink, byte source and file wrappers of the MP4 writer and reader (see
// mefc_mp4box.h). Every file access goes through the OS layer's Cos_File*
// functions (mefc_mp4file.cpp). No state of its own.
#include "mefc_mp4box.h"

#include "cos_log.h"
#include "cos_mem.h"

// ------------------------------------------------------------ slot table
uint32_t MefcMp4_TableInit(stru_MEFC_MP4_TABLE *pstTable) {
    // A second init only logs and returns 0, leaving the existing table and its records as they
    // are.
    if (pstTable->stHandles.ucInit) {
        COS_LOG_INFO(MEFC_MP4_LOGSTR, "have init");
        return 0;
    }
    // Builds a table of MEFC_MP4_SLOTS records of uiRecLen bytes each; pfunFree is what the
    // destroy later calls on each record.
    if (Cos_HandleTableInit(&pstTable->stHandles, MEFC_MP4_SLOTS, pstTable->uiRecLen, pstTable->pfunFree) != 0) {
        COS_LOG_ERR(MEFC_MP4_LOGSTR, "%s", pstTable->pstText->pucLockFail);
        return 1;
    }
    COS_LOG_INFO(MEFC_MP4_LOGSTR, "%s", pstTable->pstText->pucInitOk);
    return 0;
}

uint32_t MefcMp4_TableDestroy(stru_MEFC_MP4_TABLE *pstTable) {
    // Any nonzero result from the OS layer is reported as "not init".
    if (Cos_HandleTableDestroy(&pstTable->stHandles) != 0) {
        COS_LOG_ERR(MEFC_MP4_LOGSTR, "not init");
        return 1;
    }
    COS_LOG_INFO(MEFC_MP4_LOGSTR, "%s", pstTable->pstText->pucDestroyOk);
    return 0;
}

void *MefcMp4_TableTake(stru_MEFC_MP4_TABLE *pstTable, void (*pfunReset)(void *pvRec), uint32_t *puiId) {
    void *pvRec = nullptr;
    // Only EN_COS_HANDLE_OK yields a record; every result code not listed here is logged as "not
    // init" and gives NULL.
    switch (Cos_HandleTake(&pstTable->stHandles, pfunReset, puiId, &pvRec)) {
        case EN_COS_HANDLE_OK:
            return pvRec;
        case EN_COS_HANDLE_NO_MEMORY:
            COS_LOG_ERR(MEFC_MP4_LOGSTR, "malloc fail");
            return nullptr;
        case EN_COS_HANDLE_FULL:
            COS_LOG_ERR(MEFC_MP4_LOGSTR, "%s", pstTable->pstText->pucFull);
            return nullptr;
        default:
            COS_LOG_ERR(MEFC_MP4_LOGSTR, "not init");
            return nullptr;
    }
}

void *MefcMp4_TableFind(stru_MEFC_MP4_TABLE *pstTable, uint32_t uiId) {
    // A miss is logged through Cos_LogPrintf, which names the table's own function text and prints
    // the NULL record with the id.
    void *pvRec = Cos_HandleFind(&pstTable->stHandles, uiId);
    if (pvRec == nullptr) {
        Cos_LogPrintf(pstTable->pstText->pucFindFunc, __LINE__, MEFC_MP4_LOGSTR, EN_COS_LOG_LVL_ERR,
                      pstTable->pstText->pucNotFound, pvRec, uiId);
    }
    return pvRec;
}

void MefcMp4_TableRelease(stru_MEFC_MP4_TABLE *pstTable, uint32_t uiId) {
    Cos_HandleRelease(&pstTable->stHandles, uiId);
}

// ------------------------------------------------------------------ sink
void MefcMp4_SinkInitMem(stru_MEFC_MP4_SINK *pstSink, uint8_t *pucBuf, uint64_t ullCap) {
    *pstSink = stru_MEFC_MP4_SINK{};
    pstSink->pucBuf = pucBuf;
    pstSink->ullCap = ullCap;
}

void MefcMp4_SinkInitFile(stru_MEFC_MP4_SINK *pstSink, void *hFile, uint8_t *pucCache, uint32_t uiCacheCap) {
    *pstSink = stru_MEFC_MP4_SINK{};
    pstSink->hFile = hFile;
    // A cache is used only when both the buffer and a nonzero capacity are given; otherwise both
    // are cleared and every put goes straight to the file.
    pstSink->pucCache = uiCacheCap > 0 ? pucCache : nullptr;
    pstSink->uiCacheCap = pucCache != nullptr ? uiCacheCap : 0;
}

uint32_t MefcMp4_SinkFlush(stru_MEFC_MP4_SINK *pstSink) {
    // Writes only while no failure is recorded. The cache length is reset even when the write
    // fails, so those bytes are dropped and the sticky error reports it.
    if (pstSink->uiErr == MEFC_SINK_OK && pstSink->uiCacheLen > 0) {
        if (MefcMp4_FileWrite(pstSink->hFile, pstSink->pucCache, pstSink->uiCacheLen) != 0) {
            pstSink->uiErr = MEFC_SINK_ERR_WRITE;
        }
        pstSink->uiCacheLen = 0;
    }
    return pstSink->uiErr == MEFC_SINK_OK ? 0 : 1;
}

// File form: small puts gather in the cache, large ones go straight out.
static void SinkPutFile(stru_MEFC_MP4_SINK *pstSink, const void *pvData, uint32_t uiLen) {
    if (pstSink->pucCache != nullptr) {
        // A put larger than the room left flushes first; if that flush fails, this put is dropped.
        // Example: capacity 4096 holding 4000 bytes, put 200: 200 > 96, so it flushes and the
        // cache restarts at 0.
        if (uiLen > pstSink->uiCacheCap - pstSink->uiCacheLen && MefcMp4_SinkFlush(pstSink) != 0) return;
        // Only puts smaller than the whole cache are gathered. After the flush above, a 200-byte
        // put is cached, while a 5000-byte put is written directly.
        if (uiLen < pstSink->uiCacheCap) {
            memcpy(pstSink->pucCache + pstSink->uiCacheLen, pvData, uiLen);
            pstSink->uiCacheLen += uiLen;
            return;
        }
    }
    if (MefcMp4_FileWrite(pstSink->hFile, pvData, uiLen) != 0) pstSink->uiErr = MEFC_SINK_ERR_WRITE;
}

void MefcMp4_SinkPut(stru_MEFC_MP4_SINK *pstSink, const void *pvData, uint32_t uiLen) {
    // Zero-length puts and failed sinks change nothing, so ullPos stops at the point of the first
    // failure.
    if (pstSink->uiErr != MEFC_SINK_OK || uiLen == 0) return;
    if (pstSink->hFile != nullptr) {
        SinkPutFile(pstSink, pvData, uiLen);
        if (pstSink->uiErr != MEFC_SINK_OK) return;
    } else if (pstSink->pucBuf != nullptr) {
        // In memory form the bytes must fit within ullCap. With no buffer, neither branch runs and
        // only the count advances; this is how a box is sized before it is built.
        if (pstSink->ullPos + uiLen > pstSink->ullCap) {
            pstSink->uiErr = MEFC_SINK_ERR_FULL;
            return;
        }
        // NULL data zero-fills the buffer; MefcMp4_SinkZero relies on this.
        if (pvData != nullptr) {
            memcpy(pstSink->pucBuf + pstSink->ullPos, pvData, uiLen);
        } else {
            memset(pstSink->pucBuf + pstSink->ullPos, 0, uiLen);
        }
    }
    pstSink->ullPos += uiLen;
}

void MefcMp4_SinkZero(stru_MEFC_MP4_SINK *pstSink, uint32_t uiLen) {
    static constexpr uint8_t aucZero[64] = {};
    if (pstSink->hFile == nullptr) {
        MefcMp4_SinkPut(pstSink, nullptr, uiLen);  // memory form clears in place
        return;
    }
    // The file form has no in-place clear, so zeros go out from a 64-byte block: 150 bytes become
    // 64, 64 and 22.
    while (uiLen > 0) {
        uint32_t uiStep = uiLen < sizeof(aucZero) ? uiLen : static_cast<uint32_t>(sizeof(aucZero));
        MefcMp4_SinkPut(pstSink, aucZero, uiStep);
        uiLen -= uiStep;
    }
}

void MefcMp4_Sink8(stru_MEFC_MP4_SINK *pstSink, uint8_t v) { MefcMp4_SinkPut(pstSink, &v, 1); }

void MefcMp4_Sink16(stru_MEFC_MP4_SINK *pstSink, uint16_t v) {
    // High byte first (big-endian), as with the other width helpers.
    const uint8_t auc[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    MefcMp4_SinkPut(pstSink, auc, 2);
}

void MefcMp4_Sink24(stru_MEFC_MP4_SINK *pstSink, uint32_t v) {
    const uint8_t auc[3] = {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                            static_cast<uint8_t>(v)};
    MefcMp4_SinkPut(pstSink, auc, 3);
}

void MefcMp4_Sink32(stru_MEFC_MP4_SINK *pstSink, uint32_t v) {
    uint8_t auc[4];
    MefcMp4_PutBe32(auc, v);
    MefcMp4_SinkPut(pstSink, auc, 4);
}

// Puts the four characters without the terminating NUL.
void MefcMp4_SinkTag(stru_MEFC_MP4_SINK *pstSink, const char (&s)[5]) { MefcMp4_SinkPut(pstSink, s, 4); }

// Returns the position of the size field; the size starts as a zero placeholder.
uint64_t MefcMp4_BoxOpen(stru_MEFC_MP4_SINK *pstSink, const char (&type)[5]) {
    uint64_t ullStart = pstSink->ullPos;
    MefcMp4_Sink32(pstSink, 0);
    MefcMp4_SinkTag(pstSink, type);
    return ullStart;
}

void MefcMp4_BoxClose(stru_MEFC_MP4_SINK *pstSink, uint64_t ullStart) {
    if (pstSink->uiErr != MEFC_SINK_OK) return;
    // The size includes the 8-byte header: a box opened at 100 with ullPos 180 gets the size 80.
    uint64_t ullSize = pstSink->ullPos - ullStart;
    if (ullSize > UINT32_MAX) {
        pstSink->uiErr = MEFC_SINK_ERR_SIZE;
        return;
    }
    if (pstSink->hFile != nullptr) {
        // A written file box cannot be patched, so closing one fails the sink.
        pstSink->uiErr = MEFC_SINK_ERR_WRITE;  // file boxes are written whole
        return;
    }
    // The counting form has nothing to patch.
    if (pstSink->pucBuf != nullptr) MefcMp4_PutBe32(pstSink->pucBuf + ullStart, static_cast<uint32_t>(ullSize));
}

// ---------------------------------------------------------------- source
void MefcMp4_SrcInitMem(stru_MEFC_MP4_SRC *pstSrc, const uint8_t *pucMem, uint64_t ullSize) {
    *pstSrc = stru_MEFC_MP4_SRC{nullptr, pucMem, ullSize, 0};
}

uint32_t MefcMp4_SrcReadAt(stru_MEFC_MP4_SRC *pstSrc, uint64_t ullOff, void *pvBuf, uint32_t uiLen) {
    // The offset is tested before the length so the sum cannot overflow. With ullSize 100, offset
    // 90 and length 10 pass, while length 11 fails; offset 101 fails even with length 0.
    if (ullOff > pstSrc->ullSize || uiLen > pstSrc->ullSize - ullOff) return 1;
    if (uiLen == 0) return 0;
    if (pstSrc->hFile == nullptr) {
        // A memory source without an image fails instead of copying.
        if (pstSrc->pucMem == nullptr) return 1;
        memcpy(pvBuf, pstSrc->pucMem + ullOff, uiLen);
        return 0;
    }
    return MefcMp4_SrcReadFileAt(pstSrc, ullOff, pvBuf, uiLen);
}
