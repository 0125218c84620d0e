// The start and the seeks of a cloud media transfer's reading, on the
// player thread: after the description, the index is taken from the local
// data file when its blocks are cached and the first read is planned (local
// run or ranged GET); a seek moves the read to the index entry at or after
// the asked time, or is refused while no complete index is held.
#include <algorithm>
#include <cstring>

#include "cbmt_int.h"
#include "cos_file.h"
#include "cos_log.h"
#include "cos_mem.h"
#include "cos_types.h"

namespace {

constexpr uint8_t kCached = 0xFF;
constexpr uint8_t kDesStarted = 5;

bool Cached(const stru_CBMT_CLOUD_CTXT *c, uint64_t pos) {
    const uint64_t b = pos / CBMT_BLOCK;
    return c->pucDataFlag != nullptr && b < c->uiBlockCount && c->pucDataFlag[b] == kCached;
}

bool ReadExact(COS_FILE h, void *buf, uint32_t n) {
    uint32_t got = n;
    return Cos_FileRead(h, buf, &got) == COS_OK && got == n;
}

// The index from the local data file: 0 taken or not cached whole (read
// from the cloud later), 1 on a read error.
uint32_t LocalIndex(stru_CBMT_CLOUD_CTXT *c) {
    const uint64_t pos = c->uiIndexPos;
    if (pos == 0 || c->hFileData == nullptr || !Cached(c, pos) || !Cached(c, pos + 8)) return COS_OK;
    if (pos > INT32_MAX || Cos_FileSeek(c->hFileData, EN_COS_FILE_SEEK_SET, static_cast<int32_t>(pos)) != COS_OK) {
        COS_LOG_ERR(CBMT_LOGSTR, "ERROR read index error3");
        return COS_ERR;
    }
    uint8_t head[8];
    if (!ReadExact(c->hFileData, head, 4) || memcmp(head, "idex", 4) != 0) {
        COS_LOG_ERR(CBMT_LOGSTR, "ERROR read index error2");
        return COS_ERR;
    }
    const uint64_t total = static_cast<uint64_t>(c->uiFileNum) * c->uiFileSize;
    uint32_t n = 0;
    if (ReadExact(c->hFileData, head + 4, 4)) n = (uint32_t{head[4]} << 24) | (uint32_t{head[5]} << 16) | (uint32_t{head[6]} << 8) | head[7];
    if (n == 0 || n > CBMT_INDEX_MAX || total < static_cast<uint64_t>(n) * 8 + pos + 8) {
        COS_LOG_ERR(CBMT_LOGSTR, "ERROR read index error1");
        return COS_ERR;
    }
    const uint64_t last = pos + 8 + static_cast<uint64_t>(n) * 8 - 1;
    for (uint64_t p = pos; p / CBMT_BLOCK <= last / CBMT_BLOCK; p += CBMT_BLOCK) {
        if (!Cached(c, p)) return COS_OK;
    }
    COS_LOG_INFO(CBMT_LOGSTR, "INFO read index form local");
    COS_FREE(c->pstIndex);
    c->pstIndex = static_cast<stru_CBMT_CLOUD_INDEX *>(COS_MALLOC(static_cast<size_t>(n) * sizeof(stru_CBMT_CLOUD_INDEX)));
    if (c->pstIndex == nullptr) {
        COS_LOG_ERR(CBMT_LOGSTR, "index malloc error %d", static_cast<int>(n));
        return COS_ERR;
    }
    if (!ReadExact(c->hFileData, c->pstIndex, n * 8)) {
        COS_LOG_ERR(CBMT_LOGSTR, "ERROR read index error3");
        return COS_ERR;
    }
    c->uiIndexNum = Cbmt_Cloud_IndexConvert(c->pstIndex, n);
    c->ucIndexState.store(EN_CBMT_INDEX_DONE, std::memory_order_release);
    return COS_OK;
}

}  // namespace

uint32_t Cbmt_Cloud_StartSet(stru_CBMT_CLOUD_CTXT *c) {
    if (LocalIndex(c) != COS_OK) return COS_ERR;
    c->uiReadPos = 0;
    c->uiReadLen = 0;
    c->uiOffsetInFile = 0;
    c->uiFileIndex = 0;
    c->uiAnalysisLen = 0;
    const uint32_t uiCached = Cbmt_Cloud_CountBlocks(c, 0, 1);
    if (uiCached > 0 && Cos_FileSeek(c->hFileData, EN_COS_FILE_SEEK_SET, 0) == COS_OK) {
        c->uiReqLen = static_cast<uint32_t>(std::min<uint64_t>(c->uiReqCap, uint64_t{uiCached} * CBMT_BLOCK));
        c->uiLocalReading = 1;
        c->uiSkipCount = 0;
        c->uiReqPending.store(0, std::memory_order_release);
    } else {
        const uint32_t uiMissing = Cbmt_Cloud_CountBlocks(c, 0, 0);
        c->uiLocalReading = 0;
        c->uiDataHeadLen = 0;
        c->ucDataHeadState.store(1, std::memory_order_release);
        c->uiReqLen = static_cast<uint32_t>(
            std::min<uint64_t>(std::min<uint64_t>(c->uiReqCap, c->uiFileSize), uint64_t{uiMissing} * CBMT_BLOCK));
        c->uiReqPending.store(1, std::memory_order_release);
    }
    c->ucDesState.store(kDesStarted, std::memory_order_release);
    return COS_OK;
}

int32_t Cbmt_Cloud_SetPlayTimeProcess(stru_CBMT_CLOUD_CTXT *c) {
    const uint64_t total = static_cast<uint64_t>(c->uiFileNum) * c->uiFileSize;
    if (c->ucIndexState.load(std::memory_order_acquire) != EN_CBMT_INDEX_DONE || c->uiIndexNum == 0 ||
        c->uiFileSize == 0) {
        Cbmt_Cloud_Status(c, 5, 1);
        c->ucSeek.store(0, std::memory_order_release);
        COS_LOG_WARN(CBMT_LOGSTR, "WARN not have index %d", static_cast<int>(c->ucIndexState.load()));
        return -1;
    }
    const uint32_t want = c->uiSeekTime.load(std::memory_order_acquire);
    uint32_t i = 0;
    while (i + 1 < c->uiIndexNum && c->pstIndex[i].uiPlayTime < want) ++i;
    // One line for the entry taken: a line per entry would flood the log.
    COS_LOG_WARN(CBMT_LOGSTR, "playtime index %d %d %d %d", static_cast<int>(i), static_cast<int>(c->uiIndexNum),
                 static_cast<int>(c->pstIndex[i].uiPlayTime), static_cast<int>(c->pstIndex[i].uiPos));
    const uint32_t pos = c->pstIndex[i].uiPos;
    if (pos >= total) {  // an entry outside the event is no place to read from
        Cbmt_Cloud_Status(c, 5, 1);
        c->ucSeek.store(0, std::memory_order_release);
        return -1;
    }
    Cbmt_Cloud_FlushLocal(c);
    Cbmt_Cloud_CloseConn(&c->pstDataConn, &c->iDataSock);
    c->uiReadLen = 0;
    c->uiReadPos = pos;
    c->uiFileIndex = pos / c->uiFileSize;
    c->uiOffsetInFile = pos % c->uiFileSize;
    c->uiSkipCount = c->uiFileSize - c->uiOffsetInFile;
    Cbmt_Cloud_FrameReset(&c->stFrame);
    c->uiAnalysisLen = 0;
    c->ucReading = 1;
    c->uiReqPending.store(0, std::memory_order_release);
    c->uiLocalReading = 0;
    Cbmt_Cloud_Status(c, 5, 0);
    c->ucSeek.store(0, std::memory_order_release);
    return 1;
}
