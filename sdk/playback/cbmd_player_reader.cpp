// Memory readers: one play-cache read handle (video or audio) behind one set
// of calls, so that the tracks read both media the same way.
//
// A reader belongs to one track and is used by one thread at a time (the
// track's consumer, or the player thread at the close); the play caches take
// their own reader lock where they need it. A reader is a small plain
// allocation, freed by Cbmd_Player_ReaderFree.
#include <cstdlib>

#include "cbmd_player_int.h"
#include "cos_log.h"
#include "cos_mem.h"
#include "cos_types.h"
#include "medt_playcache.h"

namespace {

constexpr uint8_t kVideo = 1;
constexpr uint8_t kAudio = 2;

// The reader's handle of its kind, or NULL with the design's log lines.
stru_MEDT_PLAY_READ_HANDLE *HandleOf(const stru_CBMD_PLAYER_READER *r) {
    if (r == nullptr) {
        COS_LOG_ERR(CBMD_READER_LOGSTR, "pstCbmtFrmReader is null");
        return nullptr;
    }
    stru_MEDT_PLAY_READ_HANDLE *h = r->ucAVType == kVideo ? r->hVReader : r->ucAVType == kAudio ? r->hAReader : nullptr;
    if (h == nullptr && (r->ucAVType == kVideo || r->ucAVType == kAudio)) {
        COS_LOG_ERR(CBMD_READER_LOGSTR, "hVReader is null");
    }
    return h;
}

bool KnownKind(const stru_CBMD_PLAYER_READER *r) { return r->ucAVType == kVideo || r->ucAVType == kAudio; }

}  // namespace

stru_CBMD_PLAYER_READER *Cbmd_Player_MemReaderAlloc(uint32_t uiOwnerKind, uint32_t uiUserId, uint8_t ucAVType,
                                                    uint8_t ucEx) {
    auto *r = static_cast<stru_CBMD_PLAYER_READER *>(COS_MALLOCCLR(sizeof(stru_CBMD_PLAYER_READER)));
    if (r == nullptr) {
        COS_LOG_ERR(CBMD_READER_LOGSTR, "malloc fail");
        return nullptr;
    }
    r->ucAVType = ucAVType;
    if (ucAVType == kVideo) {
        r->hVReader = Medt_VPlay_CreatReadHandle(uiOwnerKind, uiUserId);
    } else if (ucAVType == kAudio) {
        r->hAReader = ucEx != 0 ? Medt_APlay_CreatReadHandleEx(uiOwnerKind, uiUserId)
                                : Medt_APlay_CreatReadHandle(uiOwnerKind, uiUserId);
    }
    if (KnownKind(r) && r->hVReader == nullptr && r->hAReader == nullptr) {
        COS_LOG_ERR(CBMD_READER_LOGSTR, "CreatReadHandle");
        COS_FREE(r);
        return nullptr;
    }
    COS_LOG_INFO(CBMD_READER_LOGSTR, "reader[%p] alloc", static_cast<void *>(r));
    return r;
}

int32_t Cbmd_Player_ReadFrame(stru_CBMD_PLAYER_READER *pstReader, uint8_t **ppucFrame, uint32_t *puiLen,
                              uint32_t *puiTS, uint32_t *puiTSB, uint32_t *puiKey, uint32_t *puiFill,
                              uint32_t *puiErr) {
    if (puiErr != nullptr) *puiErr = EN_MEDT_PLAY_OK;
    stru_MEDT_PLAY_READ_HANDLE *h = HandleOf(pstReader);
    if (h == nullptr) return -1;
    uint32_t uiErr = EN_MEDT_PLAY_OK;
    uint32_t uiType = 0;
    int32_t iRet = 0;
    // Time word 1 is the seconds part, word 2 the milliseconds part.
    if (pstReader->ucAVType == kVideo) {
        iRet = Medt_VPlay_ReadFrame(h, ppucFrame, puiLen, puiTSB, puiTS, &uiType, puiFill, &uiErr);
        if (puiKey != nullptr) *puiKey = uiType == MEDT_PLAY_FRAME_I ? 1 : 0;
    } else {
        iRet = Medt_APlay_ReadFrame(h, ppucFrame, puiLen, puiTSB, puiTS, puiFill, &uiErr);
        if (puiKey != nullptr) *puiKey = 1;
    }
    if (puiErr != nullptr) *puiErr = uiErr;
    return iRet;
}

int32_t Cbmd_Player_ReadNextIFrame(stru_CBMD_PLAYER_READER *pstReader, uint8_t **ppucFrame, uint32_t *puiLen,
                                   uint32_t *puiTS, uint32_t *puiTSB, uint32_t *puiFill, uint32_t *puiErr) {
    if (puiErr != nullptr) *puiErr = EN_MEDT_PLAY_OK;
    if (HandleOf(pstReader) == nullptr) return -1;
    uint32_t uiErr = EN_MEDT_PLAY_OK;
    uint32_t uiKey = 0;
    int32_t iRet = 0;
    for (;;) {
        iRet = Cbmd_Player_ReadFrame(pstReader, ppucFrame, puiLen, puiTS, puiTSB, &uiKey, puiFill, &uiErr);
        // A description change is passed on and the read repeated.
        if (iRet < 0 && uiErr == EN_MEDT_PLAY_DES_CHANGED) {
            if (puiErr != nullptr) *puiErr = uiErr;
            continue;
        }
        if (iRet < 0 || *puiLen == 0 || uiKey != 0) break;
    }
    if (iRet < 0 && puiErr != nullptr) *puiErr = uiErr;
    return iRet;
}

int32_t Cbmd_Player_GetLastIFrameTS(stru_CBMD_PLAYER_READER *pstReader, uint32_t *puiTS, uint32_t *puiTSB) {
    if (pstReader != nullptr && !KnownKind(pstReader)) return 0;
    stru_MEDT_PLAY_READ_HANDLE *h = HandleOf(pstReader);
    if (h == nullptr) return -1;
    const uint32_t uiRet = pstReader->ucAVType == kVideo ? Medt_VPlay_GetLastIFrameTS(h, puiTSB, puiTS)
                                                         : Medt_APlay_GetLastIFrameTS(h, puiTSB, puiTS);
    // The cache answers 0 found, 1 none (or overwritten), 2 bad arguments.
    if (uiRet == COS_OK) return 1;
    return uiRet == COS_ERR ? 0 : -1;
}

int32_t Cbmd_Player_GetDataPCT(stru_CBMD_PLAYER_READER *pstReader) {
    stru_MEDT_PLAY_READ_HANDLE *h = HandleOf(pstReader);
    if (h == nullptr) return -1;
    uint32_t uiPct = 0;
    const uint32_t uiRet =
        pstReader->ucAVType == kVideo ? Medt_VPlay_GetDataPCT(h, &uiPct) : Medt_APlay_GetDataPCT(h, &uiPct);
    return uiRet == COS_OK ? static_cast<int32_t>(uiPct) : -1;
}

uint32_t Cbmd_Player_ResetReader(stru_CBMD_PLAYER_READER *pstReader) {
    stru_MEDT_PLAY_READ_HANDLE *h = HandleOf(pstReader);
    if (h == nullptr) return COS_ERR;
    return pstReader->ucAVType == kVideo ? Medt_VPlay_ResetReadHandle(h) : Medt_APlay_ResetReadHandle(h);
}

uint32_t Cbmd_Player_ReaderFree(stru_CBMD_PLAYER_READER *pstReader) {
    if (pstReader == nullptr) {
        COS_LOG_ERR(CBMD_READER_LOGSTR, "pstCbmtFrmReader is null");
        return COS_ERR;
    }
    stru_MEDT_PLAY_READ_HANDLE *h = HandleOf(pstReader);
    // A reader without its handle is freed all the same (and reported), so
    // that no caller leaks it.
    uint32_t uiRet = COS_ERR;
    if (h != nullptr) {
        uiRet = pstReader->ucAVType == kVideo ? Medt_VPlay_DeleteReadHandle(h) : Medt_APlay_DeleteReadHandle(h);
    }
    COS_LOG_INFO(CBMD_READER_LOGSTR, "reader[%p] free  %d", static_cast<void *>(pstReader),
                 static_cast<int>(sizeof(stru_CBMD_PLAYER_READER)));
    COS_FREE(pstReader);
    return uiRet;
}

uint32_t Cbmd_Player_GetReaderDes(stru_CBMD_PLAYER_READER *pstVReader, stru_CBMD_PLAYER_READER *pstAReader,
                                  struct_MEDT_AV_DES *pstDes) {
    if (pstDes == nullptr) return COS_OK;
    if (pstVReader != nullptr && pstVReader->hVReader != nullptr) Medt_VPlay_GetVideoDes(pstVReader->hVReader, pstDes);
    if (pstAReader != nullptr && pstAReader->hAReader != nullptr) Medt_APlay_GetAudioDes(pstAReader->hAReader, pstDes);
    return COS_OK;
}

uint32_t Cbmd_Player_GetUnreadCnt(stru_CBMD_PLAYER_READER *pstVReader, uint32_t *puiCount) {
    uint32_t uiCount = 0;
    if (pstVReader != nullptr && pstVReader->hVReader != nullptr) uiCount = Medt_VPlay_GetUnreadCnt(pstVReader->hVReader);
    if (puiCount != nullptr) *puiCount = uiCount;
    return uiCount == 0 ? COS_ERR : COS_OK;
}
