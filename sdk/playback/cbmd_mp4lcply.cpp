// Local MP4 playback: a pool of 32 play records, each reading a file on
// disk through the local record reader and writing its frames into the
// player's own play caches, one step per pass of the player thread.
#include <array>
#include <cstring>
#include <mutex>

#include "cbmd_player_int.h"
#include "cos_log.h"
#include "cos_mem.h"
#include "cos_types.h"
#include "medt_playcache.h"
#include "mefc_lcr.h"
#include "mefc_mp4demuxer.h"
#include "tras_stream.h"

namespace {

// Log tag used on every error and info line of the local MP4 play pool.
constexpr const char *LOGSTR = "PID_CBMD_PLAYER_MP4LCPLY";
constexpr uint32_t kSlots = 32;
constexpr uint32_t kMaxWork = 50;  // ten frames of five units each
constexpr uint32_t kFileMp4 = 1;

}  // namespace

// One local play of a file; a record stays in its slot for the life of the pool and is reused
// after being freed.
struct stru_CBMD_MP4LCPLY {
    uint8_t ucUsed;  // 0 free, 1 opened (not reported yet), 2 running
    std::atomic<uint8_t> ucPause;
    uint8_t ucFrameType;  // 1 video, 2 audio
    uint8_t ucEnd;
    uint32_t uiPlayerId;
    // Set by ReadOne; a non-zero uiFrameLen marks a frame still waiting to be written, and zero
    // means the next pass reads a new one.
    uint8_t *pucFrame;
    uint32_t uiFrameLen;
    uint16_t usVideoCnt;
    uint16_t usAudioCnt;
    uint32_t uiTSB;
    uint32_t uiTS;
    // Start of the frame's data inside pucFrame, as given by the reader.
    uint32_t uiFrameOffset;
    uint8_t ucKeyFrame;
    // Raised by Cbmd_Player_Mp4LCPlySeek with uiSeekTS and uiSeekTSB, cleared by Process once the
    // seek is handled.
    std::atomic<uint8_t> ucSeek;
    uint32_t uiSeekTS;
    uint32_t uiSeekTSB;
    // 0 when no file is open, including after a read or write failure in Process.
    uint32_t hReader;
    uint32_t uiFileKind;
    stru_MEDT_PLAY_CACHE *hVideoWrite;
    stru_MEDT_PLAY_CACHE *hAudioWrite;
};

namespace {

// Slots are filled from the front and never emptied, so a walk stops at the
// first empty one. Own lock: the pool works without the module being up.
std::mutex g_mtxPool;
std::array<stru_CBMD_MP4LCPLY *, kSlots> g_apstPly{};

// Every local play report uses UINT64_MAX as the first argument and the record's player id.
void Report(const stru_CBMD_MP4LCPLY *r, uint32_t uiState, uint32_t uiCode) {
    Cbmd_Player_OnChannelState(UINT64_MAX, r->uiPlayerId, uiState, uiCode);
}

// A name ending ".mp4" opens directly; otherwise the reader's media type decides: type 1 opens as
// a plain file, and any other type leaves h at 0 and fails. For "a.mp4" (len 5) the compare starts
// at ".mp4"; "mp4" (len 3) takes the media-type path.
uint32_t OpenReader(stru_CBMD_MP4LCPLY *r, const char *pucName) {
    const size_t len = std::strlen(pucName);
    uint32_t h = 0;
    if (len >= 4 && std::strcmp(pucName + len - 4, ".mp4") == 0) {
        h = Mefc_LCR_OpenMp4File(pucName);
    } else {
        uint32_t uiValue = 0;
        const uint32_t uiType = Mefc_LCR_GetMediaType(pucName, &uiValue);
        if (uiType == 1) {
            h = Mefc_LCR_OpenFile(pucName);
        } else if (uiType == 2) {
            // Private record files do not play here: a reader opened for
            // one is closed again so nothing is left behind.
            const uint32_t hp = Mefc_LCR_OpenPrivateFileByName(uiValue, 0, pucName);
            if (hp != 0) Mefc_LCR_CloseFile(hp);
        }
    }
    if (h == 0) {
        COS_LOG_ERR(LOGSTR, "open  pucFileName = %s fail", pucName);
        return COS_ERR;
    }
    r->hReader = h;
    r->uiFileKind = kFileMp4;
    return COS_OK;
}

// On any failure, handles already opened stay in the record; Alloc then calls Free, which closes
// them.
uint32_t PlySet(stru_CBMD_MP4LCPLY *r, uint32_t uiPlayerId, const char *pucName) {
    if (OpenReader(r, pucName) != COS_OK) {
        COS_LOG_ERR(LOGSTR, "open pucFileName = %s fail", pucName);
        return COS_ERR;
    }
    uint32_t uiAType = 0, uiDepth = 0, uiRate = 0, uiChannels = 0, uiVType = 0, uiW = 0, uiH = 0;
    uint32_t uiSps = 0, uiPps = 0;
    std::array<uint8_t, 1024> aucParam{};
    if (Mefc_LCR_GetDes(r->hReader, &uiAType, &uiDepth, &uiRate, &uiChannels, &uiVType, &uiW, &uiH, aucParam.data(),
                        &uiSps, &uiPps) != COS_OK) {
        COS_LOG_ERR(LOGSTR, "Mefc_LCR_GetDes fail pucFileName = %s", pucName);
        COS_LOG_ERR(LOGSTR, "open pucFileName = %s fail", pucName);
        return COS_ERR;
    }
    // A write cache is made only for a medium the file has; with none, WriteOne drops that
    // medium's frames.
    if (uiVType != 0) {
        r->hVideoWrite = Medt_VPlay_CreateWriteHandle(MEDT_PLAY_OWNER_PLAYER, uiPlayerId, MEDT_PLAY_STREAM_TYPE_RECORD,
                                                      uiVType, uiH, uiW);
        if (r->hVideoWrite == nullptr) {
            COS_LOG_ERR(LOGSTR, "Medt_VPlay_CreateWriteHandle fail pucFileName = %s", pucName);
            return COS_ERR;
        }
    }
    if (uiAType != 0) {
        // Audio caches are always created with 16-bit depth; a null result here is not checked, so
        // audio frames are then dropped.
        r->hAudioWrite = Medt_APlay_CreateWriteHandle(MEDT_PLAY_OWNER_PLAYER, uiPlayerId, MEDT_PLAY_STREAM_TYPE_RECORD,
                                                      uiAType, uiRate, uiChannels, 16);
    }
    r->ucPause.store(0);
    r->ucEnd = 0;
    r->pucFrame = nullptr;
    r->uiFrameLen = 0;
    r->usVideoCnt = 0;
    r->usAudioCnt = 0;
    r->ucSeek.store(0);
    r->uiPlayerId = uiPlayerId;
    return COS_OK;
}

// Each handle is zeroed after closing, so a second call does nothing.
void CloseAll(stru_CBMD_MP4LCPLY *r) {
    if (r->hReader != 0) Mefc_LCR_CloseFile(r->hReader);
    r->hReader = 0;
    if (r->hVideoWrite != nullptr) Medt_VPlay_deleteWriteHandle(r->hVideoWrite);
    r->hVideoWrite = nullptr;
    if (r->hAudioWrite != nullptr) Medt_APlay_deleteWriteHandle(r->hAudioWrite);
    r->hAudioWrite = nullptr;
}

// 0 a frame is pending, 1 end of file, 2 failure.
uint32_t ReadOne(stru_CBMD_MP4LCPLY *r) {
    uint32_t uiPieces = 0, uiKind = 0, uiMs = 0, uiOffset = 0, uiKey = 0;
    std::array<uint32_t, MEFC_MP4DMX_MAX_PIECES> auiLen{};
    uint8_t *pucFrame = nullptr;
    if (Mefc_LCR_ReadFrame(r->hReader, &pucFrame, &uiPieces, auiLen.data(), &uiKind, &uiMs, &uiOffset, &uiKey) !=
        COS_OK) {
        return 2;
    }
    if (uiPieces == 0) return 1;
    uint64_t ullLen = 0;
    for (uint32_t i = 0; i < uiPieces && i < MEFC_MP4DMX_MAX_PIECES; ++i) ullLen += auiLen[i];
    if (ullLen == 0 || ullLen > UINT32_MAX) return 2;
    r->pucFrame = pucFrame;
    r->uiFrameLen = static_cast<uint32_t>(ullLen);
    r->uiFrameOffset = uiOffset;
    r->ucFrameType = static_cast<uint8_t>(uiKind);
    r->uiTS = uiMs;
    r->uiTSB = 0;
    r->ucKeyFrame = uiKey != 0 ? 1 : 0;
    if (uiKind == 1) {
        ++r->usVideoCnt;
    } else {
        ++r->usAudioCnt;
    }
    return 0;
}

// 1 written or dropped, 0 the cache is full for now, -1 failure.
int32_t WriteOne(stru_CBMD_MP4LCPLY *r) {
    const uint8_t *pucData = r->pucFrame + r->uiFrameOffset;
    uint32_t uiErr = 0;
    uint32_t uiMax = 0;
    int32_t iRet = 0;
    if (r->ucFrameType == 1 && r->hVideoWrite != nullptr) {
        iRet = Medt_VPlay_WriteFrame(r->hVideoWrite, pucData, r->uiFrameLen, r->ucKeyFrame, r->uiTSB, r->uiTS,
                                     r->usVideoCnt, &uiErr);
        if (iRet == 0 && Medt_VPlay_GetMaxFrameLen(r->hVideoWrite, &uiMax) == COS_OK && uiMax != 0 &&
            r->uiFrameLen > uiMax) {
            iRet = -1;
        }
    } else if (r->ucFrameType == 2 && r->hAudioWrite != nullptr) {
        iRet = Medt_APlay_WriteFrame(r->hAudioWrite, pucData, r->uiFrameLen, 0, r->uiTS, r->usAudioCnt, &uiErr);
        if (iRet == 0 && Medt_APlay_GetMaxFrameLen(r->hAudioWrite, &uiMax) == COS_OK && uiMax != 0 &&
            r->uiFrameLen > uiMax) {
            iRet = -1;
        }
    } else {
        iRet = 1;  // no cache for this medium: dropped
    }
    if (iRet < 0) {
        COS_LOG_ERR(LOGSTR, "mp4lcply[%p] write fail uiFrameLen[%u] uiMax[%u] uiErr[%u]", static_cast<void *>(r),
                    r->uiFrameLen, uiMax, uiErr);
        return -1;
    }
    if (iRet == 0) return 0;
    r->uiFrameLen = 0;
    return 1;
}

}  // namespace

uint32_t Cbmd_Player_Mp4LCPlyInit() {
    // Records are made clean when taken; the destroy emptied the slots.
    return COS_OK;
}

// The walk stops at the first null slot, since slots fill from the front. Records still in use are
// closed first, then every record is deleted.
uint32_t Cbmd_Player_Mp4LCPlyDestroy() {
    std::lock_guard<std::mutex> lock(g_mtxPool);
    for (stru_CBMD_MP4LCPLY *&r : g_apstPly) {
        if (r == nullptr) break;
        if (r->ucUsed != 0) CloseAll(r);
        delete r;
        r = nullptr;
    }
    return COS_OK;
}

// Takes the first record whose ucUsed is 0, creating records lazily in null slots; with all 32 in
// use it returns null. Setting ucUsed to 1 under the lock reserves the record, so PlySet can open
// the file outside the lock.
stru_CBMD_MP4LCPLY *Cbmd_Player_Mp4LCPlyAlloc(uint32_t uiPlayerId, const char *pucFileName) {
    if (pucFileName == nullptr) return nullptr;
    stru_CBMD_MP4LCPLY *r = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mtxPool);
        for (stru_CBMD_MP4LCPLY *&slot : g_apstPly) {
            if (slot == nullptr) slot = new stru_CBMD_MP4LCPLY{};
            if (slot->ucUsed == 0) {
                r = slot;
                break;
            }
        }
        if (r == nullptr) {
            COS_LOG_ERR(LOGSTR, "create mp4lcply err");
            return nullptr;
        }
        // Reused records start over clean.
        r->~stru_CBMD_MP4LCPLY();
        new (r) stru_CBMD_MP4LCPLY{};
        r->ucUsed = 1;
    }
    if (PlySet(r, uiPlayerId, pucFileName) != COS_OK) {
        Cbmd_Player_Mp4LCPlyFree(r);
        return nullptr;
    }
    COS_LOG_INFO(LOGSTR, "mp4lcply[%p] create", static_cast<void *>(r));
    return r;
}

// Handles are closed before ucUsed is cleared under the lock, so Alloc cannot hand out a record
// that is still closing. The record itself is kept for reuse.
uint32_t Cbmd_Player_Mp4LCPlyFree(stru_CBMD_MP4LCPLY *pstPly) {
    if (pstPly == nullptr) {
        COS_LOG_ERR(LOGSTR, "mp4lcply[%p]", static_cast<void *>(pstPly));
        return COS_ERR;
    }
    CloseAll(pstPly);
    COS_LOG_INFO(LOGSTR, "mp4lcply[%p] free", static_cast<void *>(pstPly));
    std::lock_guard<std::mutex> lock(g_mtxPool);
    pstPly->ucUsed = 0;
    return COS_OK;
}

// Reads the description from the open reader each time. The depth is forced to 16 to match the
// audio cache made in PlySet.
uint32_t Cbmd_Player_Mp4LCPlyGetDes(stru_CBMD_MP4LCPLY *pstPly, struct_MEDT_AV_DES *pstDes) {
    if (pstPly == nullptr || pstDes == nullptr) {
        COS_LOG_ERR(LOGSTR, "mp4lcply is null");
        return COS_ERR;
    }
    uint32_t uiDepth = 0, uiSps = 0, uiPps = 0;
    std::array<uint8_t, 1024> aucParam{};
    if (pstPly->hReader == 0 ||
        Mefc_LCR_GetDes(pstPly->hReader, &pstDes->stAudioDes.uiAudioType, &uiDepth, &pstDes->stAudioDes.uiSampleRate,
                        &pstDes->stAudioDes.uiChannel, &pstDes->stVideoDes.uiVideoType, &pstDes->stVideoDes.uiWidth,
                        &pstDes->stVideoDes.uiHeight, aucParam.data(), &uiSps, &uiPps) != COS_OK) {
        COS_LOG_ERR(LOGSTR, "Mefc_LCR_GetDes fail");
        return COS_ERR;
    }
    pstDes->stAudioDes.uiDepth = 16;
    return COS_OK;
}

// Only one seek can be pending: a second call before Process handles the first fails. The targets
// are written before the release store, and Process reads them only after its acquire load.
uint32_t Cbmd_Player_Mp4LCPlySeek(stru_CBMD_MP4LCPLY *pstPly, uint32_t uiMs, uint32_t uiSec) {
    if (pstPly == nullptr || pstPly->ucSeek.load() != 0) return COS_ERR;
    pstPly->uiSeekTS = uiMs;
    pstPly->uiSeekTSB = uiSec;
    pstPly->ucSeek.store(1, std::memory_order_release);
    return COS_OK;
}

// Pausing only stops reading and writing; Process still handles a pending seek while paused.
uint32_t Cbmd_Player_Mp4LCPlyPause(stru_CBMD_MP4LCPLY *pstPly) {
    if (pstPly == nullptr) return COS_ERR;
    pstPly->ucPause.store(1);
    return COS_OK;
}

uint32_t Cbmd_Player_Mp4LCPlyResume(stru_CBMD_MP4LCPLY *pstPly) {
    if (pstPly == nullptr) return COS_ERR;
    pstPly->ucPause.store(0);
    return COS_OK;
}

// The first call after opening only reports OPEN and returns 1. Later calls handle any seek, then
// read and write frames until end of file, a full cache, or kMaxWork. Example: three frames
// written, then a full cache, returns 15.
uint32_t Cbmd_Player_Mp4LCPlyProcess(stru_CBMD_MP4LCPLY *pstPly) {
    stru_CBMD_MP4LCPLY *r = pstPly;
    if (r == nullptr) return 0;
    if (r->ucUsed == 1) {
        r->ucUsed = 2;
        Report(r, EN_TRAS_STREAM_STATE_OPEN, 0);
        return 1;
    }
    if (r->ucSeek.load(std::memory_order_acquire) != 0) {
        // A failed seek, or one asked for after the reader was closed, is reported with code 1 and
        // leaves the play position unchanged.
        if (r->hReader != 0 && Mefc_LCR_Seek(r->hReader, r->uiSeekTSB, r->uiSeekTS) == COS_OK) {
            r->ucEnd = 0;
            r->uiFrameLen = 0;  // the pending frame belongs to the old position
            Report(r, EN_TRAS_STREAM_STATE_SEEK, 0);
        } else {
            Report(r, EN_TRAS_STREAM_STATE_SEEK, 1);
        }
        // Cleared whether or not the seek worked, so Cbmd_Player_Mp4LCPlySeek accepts the next
        // request.
        r->ucSeek.store(0);
    }
    if (r->ucPause.load() != 0 || r->ucEnd != 0 || r->hReader == 0) return 0;
    uint32_t uiWork = 0;
    while (uiWork < kMaxWork) {
        if (r->uiFrameLen == 0) {
            const uint32_t uiRead = ReadOne(r);
            // At end of file, PLAYFILE is reported twice, with 16 and then 17. ucEnd then keeps
            // later passes at 0 until a successful seek clears it.
            if (uiRead == 1) {
                Report(r, EN_TRAS_STREAM_STATE_PLAYFILE, 16);
                Report(r, EN_TRAS_STREAM_STATE_PLAYFILE, 17);
                r->ucEnd = 1;
                return uiWork;
            }
            if (uiRead == 2) goto fail;
        }
        const int32_t iW = WriteOne(r);
        if (iW < 0) goto fail;
        if (iW == 0) return uiWork;
        uiWork += 5;
    }
    return uiWork;
// Only the reader is closed; the write caches stay until Free. hReader is 0 from here on, so later
// passes return 0 and cycle play fails.
fail:
    Mefc_LCR_CloseFile(r->hReader);
    r->hReader = 0;
    r->uiFrameLen = 0;
    Report(r, EN_TRAS_STREAM_STATE_CLOSE, 4);
    return uiWork;
}

// The player thread's step; the player must be non-null, and a player without a local play gets 0.
uint32_t Cbmd_Player_Mp4LCPlyStep(stru_CBMD_PLAYER *pstPlayer) {
    return Cbmd_Player_Mp4LCPlyProcess(pstPlayer->pstMp4LCPly);
}

// Holds a reference from FindById until Release. Returns COS_ERR when the player has no local play
// or its reader is closed, and otherwise the reader's own result.
uint32_t Cbmd_Player_CyclePlayMp4(uint32_t uiPlayerId, uint32_t uiFlag) {
    stru_CBMD_PLAYER *p = Cbmd_Player_FindById(uiPlayerId);
    if (p == nullptr) return COS_ERR;
    uint32_t uiRet = COS_ERR;
    if (p->pstMp4LCPly != nullptr && p->pstMp4LCPly->hReader != 0) {
        uiRet = Mefc_LCR_SetCyclePlay(p->pstMp4LCPly->hReader, uiFlag);
    }
    Cbmd_Player_Release(p);
    return uiRet;
}
