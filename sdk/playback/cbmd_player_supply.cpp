// The frame supply of played recordings (record file, cloud, local MP4,
// cloud download): buffering waits while the play caches fill, pacing
// through the audio/video sync, pause and resume of the source by the
// caches' fill level, the end of the stream, and seeking inside the caches
// or by asking the source.
//
// Runs on the consumer's thread with a reference on the player held by the
// read (cbmd_player_int.h); only the start time is changed under the pool
// lock. Nothing here allocates.
//
// Time pairs (ms part, seconds part) compare and subtract as instants
// (seconds x 1000 + ms, in 64 bits), so a pair normalised below one day and
// one whose ms part ran past midnight order the same way.
#include "cbmd_player_int.h"
#include "cos_log.h"
#include "cos_types.h"
#include "medt_playcache.h"
#include "tras_stream.h"

namespace {

constexpr uint8_t kVideo = 1;
constexpr uint8_t kAudio = 2;
constexpr uint32_t kMaxRetry = 5;           // empty reads counted; the wait grows to 25 %
constexpr uint32_t kAutoPausePct = 60;      // above this fill the source is paused ...
constexpr uint32_t kAutoResumePct = 19;     // ... and resumed at or below this
constexpr int64_t kSeekNearMs = 3000;       // a target this close needs no seek
constexpr int64_t kSeekKeyNearMs = 3001;    // the other medium's last key frame this close serves it
constexpr int64_t kDayMs = 86400000;
constexpr uint32_t kMaxSeekReads = 100000;  // key frames passed in one seek at most (a bound, never met)
constexpr uint32_t kSeekTrakEmpty = 2;      // Cbmd_Player_SeekTrak found no key frame to stop at

int64_t PairMs(uint32_t uiMs, uint32_t uiSec) { return static_cast<int64_t>(uiSec) * 1000 + uiMs; }

// Play time of a frame against the player's start (ms since it).
uint32_t PlayTimeOf(const stru_CBMD_PLAYER *p, uint32_t uiMs, uint32_t uiSec) {
    int64_t llMs = static_cast<int64_t>(uiMs) - static_cast<int64_t>(p->uiStartTS);
    if (llMs < -kDayMs) llMs = -kDayMs;
    if (llMs > kDayMs) llMs = kDayMs;
    const int64_t llSec = static_cast<int64_t>(uiSec) - static_cast<int64_t>(p->uiStartTSB);
    return static_cast<uint32_t>(llSec * 1000 + llMs);
}

}  // namespace

int64_t Cbmd_Player_TimeDiffB(uint32_t uiMsA, uint32_t uiSecA, uint32_t uiMsB, uint32_t uiSecB) {
    return PairMs(uiMsA, uiSecA) - PairMs(uiMsB, uiSecB);
}

void Cbmd_Player_SetTrakPlayTS(stru_CBMD_PLAYER *pstPlayer, stru_CBMD_PLAYER_TRAK *pstTrak) {
    stru_CBMD_PLAYER *p = pstPlayer;
    stru_CBMD_PLAYER_TRAK *t = pstTrak;
    Cbmd_Player_PoolLock();
    if (t->uiReadCount == 0) {
        if (p->uiStartTSB == 0 || PairMs(p->uiStartTS, p->uiStartTSB) > PairMs(t->uiTS, t->uiTSB)) {
            p->uiStartTS = t->uiTS;
            p->uiStartTSB = t->uiTSB;
        }
        t->uiPlayTS = 0;
    } else {
        t->uiPlayTS = PlayTimeOf(p, t->uiTS, t->uiTSB);
    }
    Cbmd_Player_PoolUnLock();
}

void Cbmd_Player_CheckLeftData(stru_CBMD_PLAYER *pstPlayer, uint32_t uiFill, uint8_t ucAVFlag) {
    stru_CBMD_PLAYER *p = pstPlayer;
    if (uiFill > kAutoPausePct) {
        uint8_t ucNobody = 0;
        if (p->ucAutoPause.compare_exchange_strong(ucNobody, ucAVFlag)) {
            Cbmd_Player_PauseSource(p);
            COS_LOG_INFO(CBMD_PLAYER_LOGSTR, "player[%p] auto pause ucAVFlag[%d]", static_cast<void *>(p), ucAVFlag);
        }
    } else if (uiFill <= kAutoResumePct) {
        // Only the medium that paused the source lifts it; a user pause
        // (3) never matches a medium.
        uint8_t ucMine = ucAVFlag;
        if (p->ucAutoPause.compare_exchange_strong(ucMine, 0)) {
            Cbmd_Player_ResumeSource(p);
            COS_LOG_INFO(CBMD_PLAYER_LOGSTR, "player[%p] auto Resume ucAVFlag[%d]", static_cast<void *>(p), ucAVFlag);
        }
    }
}

// ------------------------------------------------------------------ seek

int32_t Cbmd_Player_IsSeekFromCache(stru_CBMD_PLAYER *pstPlayer, stru_CBMD_PLAYER_TRAK *pstTrak,
                                    stru_CBMD_PLAYER_TRAK *pstOther) {
    stru_CBMD_PLAYER *p = pstPlayer;
    stru_CBMD_PLAYER_TRAK *t = pstTrak;
    stru_CBMD_PLAYER_TRAK *o = pstOther;
    void *pv = static_cast<void *>(p);
    const uint32_t sms = p->uiSeekTS;
    const uint32_t ssec = p->uiSeekTSB;
    const int64_t target = PairMs(sms, ssec);
    const int64_t dNow = PairMs(t->uiTS, t->uiTSB) - target;
    if (dNow >= kSeekNearMs) {
        COS_LOG_INFO(CBMD_PLAYER_LOGSTR, "player[%p] not need find in cache; now time[%u][%u], seek time[%u][%u]", pv,
                     t->uiTS, t->uiTSB, sms, ssec);
        p->ucSeekStatus.store(EN_CBMD_PLAYER_SEEK_SOURCE);
        return 0;
    }
    if (dNow > -kSeekNearMs) {
        COS_LOG_INFO(CBMD_PLAYER_LOGSTR, "player[%p] not need seek; now time[%u][%u], seek time[%u][%u]", pv, t->uiTS,
                     t->uiTSB, sms, ssec);
        p->ucSeekStatus.store(EN_CBMD_PLAYER_SEEK_NONE);
        return 0;
    }
    uint32_t kms = 0, ksec = 0;
    if (Cbmd_Player_GetLastIFrameTS(t->pstCbmtFrmReader, &kms, &ksec) < 0) return -1;
    if (PairMs(kms, ksec) <= PairMs(t->uiTS, t->uiTSB)) {
        COS_LOG_INFO(CBMD_PLAYER_LOGSTR, "player[%p] have no data in cache; cache data time[%u][%u], now time[%u][%u]",
                     pv, kms, ksec, t->uiTS, t->uiTSB);
        p->ucSeekStatus.store(EN_CBMD_PLAYER_SEEK_SOURCE);
        return 0;
    }
    if (PairMs(kms, ksec) - target <= -kSeekNearMs) {
        COS_LOG_INFO(CBMD_PLAYER_LOGSTR, "player[%p] have no data in cache; cache data time[%u][%u], seek time[%u][%u]",
                     pv, kms, ksec, sms, ssec);
        p->ucSeekStatus.store(EN_CBMD_PLAYER_SEEK_SOURCE);
        return 0;
    }
    if (o == nullptr) return 1;
    uint32_t oms = 0, osec = 0;
    if (Cbmd_Player_GetLastIFrameTS(o->pstCbmtFrmReader, &oms, &osec) < 0) return -1;
    if (PairMs(oms, osec) <= PairMs(o->uiTS, o->uiTSB)) {
        COS_LOG_INFO(CBMD_PLAYER_LOGSTR, "player[%p] have no data in cache; cache data time[%u][%u], now time[%u][%u]",
                     pv, oms, osec, o->uiTS, o->uiTSB);
        p->ucSeekStatus.store(EN_CBMD_PLAYER_SEEK_SOURCE);
        return 0;
    }
    if (PairMs(oms, osec) - target > -kSeekKeyNearMs) return 1;
    COS_LOG_INFO(CBMD_PLAYER_LOGSTR, "player[%p] not need seek; cache data time[%u][%u], seek time[%u][%u]", pv, oms,
                 osec, sms, ssec);
    p->ucSeekStatus.store(EN_CBMD_PLAYER_SEEK_NONE);
    return 0;
}

uint32_t Cbmd_Player_SeekTrak(stru_CBMD_PLAYER_TRAK *pstTrak, stru_CBMD_PLAYER *pstPlayer) {
    stru_CBMD_PLAYER_TRAK *t = pstTrak;
    stru_CBMD_PLAYER *p = pstPlayer;
    void *pv = static_cast<void *>(t);
    t->uiFrameLen = 0;
    const int64_t target = PairMs(p->uiSeekTS, p->uiSeekTSB);
    uint8_t *f = nullptr;
    uint32_t len = 0, ms = 0, sec = 0;
    for (uint32_t i = 0; i < kMaxSeekReads; ++i) {
        uint32_t l = 0, m = 0, s = 0, fill = 0, err = EN_MEDT_PLAY_OK;
        uint8_t *ff = nullptr;
        const int32_t iRet = Cbmd_Player_ReadNextIFrame(t->pstCbmtFrmReader, &ff, &l, &m, &s, &fill, &err);
        if (iRet < 0) {
            COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "trak[%p] iRet[%d]", pv, iRet);
            return COS_ERR;
        }
        if (err == EN_MEDT_PLAY_DES_CHANGED) t->ucDesChange = 1;
        if (l == 0) break;  // no later key frame: the last one read is used
        f = ff;
        len = l;
        ms = m;
        sec = s;
        COS_LOG_INFO(CBMD_PLAYER_LOGSTR, "trak[%p] [%u][%u][%u][%u]", pv, m, s, p->uiSeekTS, p->uiSeekTSB);
        if (PairMs(m, s) >= target || iRet == 0) break;
    }
    if (len == 0) {
        // The cache named a later key frame the reader cannot reach (yet):
        // the writer is still at it, or the frames went on past the target.
        COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "trak[%p] read next i frame err", pv);
        t->ucNeedIFrame = 1;
        return kSeekTrakEmpty;
    }
    t->pucFrame = f;
    t->uiFrameLen = len;
    t->uiTS = ms;
    t->uiTSB = sec;
    t->ucNeedIFrame = 0;
    Cbmd_Player_PoolLock();
    t->uiPlayTS = PlayTimeOf(p, ms, sec);
    Cbmd_Player_PoolUnLock();
    // The other medium aligns to the frame found.
    p->uiSeekTS = ms;
    p->uiSeekTSB = sec;
    t->uiRetry = 0;
    return COS_OK;
}

uint32_t Cbmd_Player_SendSeekMsg(stru_CBMD_PLAYER *pstPlayer) {
    stru_CBMD_PLAYER *p = pstPlayer;
    const uint8_t ucType = p->ucPlayerType.load();
    COS_LOG_INFO(CBMD_PLAYER_LOGSTR, "player[%p] send seek msg,ucPlayerType[%d]", static_cast<void *>(p), ucType);
    uint32_t uiRet = COS_ERR;
    switch (ucType) {
    case EN_CBMD_PLAYER_TYPE_RECORD:
        uiRet = TrasStream_SetPlayTime(p->llidPeerCid.load(), p->uiChannelId.load(), p->uiSeekTSB, p->uiSeekTS);
        break;
    case EN_CBMD_PLAYER_TYPE_CLOUD:
        if (p->pstCloudPly != nullptr) uiRet = Cbmt_Cloud_SetPlayTime(p->pstCloudPly->uiRoadId, p->uiSeekTS);
        break;
    case EN_CBMD_PLAYER_TYPE_LOCALMP4:
        if (p->pstMp4LCPly != nullptr) uiRet = Cbmd_Player_Mp4LCPlySeek(p->pstMp4LCPly, p->uiSeekTS, p->uiSeekTSB);
        break;
    case EN_CBMD_PLAYER_TYPE_CDOWN: uiRet = Cbmd_CDown_PlaySeek(p->uiCDownPlayId, p->uiSeekTS, p->uiSeekTSB); break;
    default: break;
    }
    p->ucSeekStatus.store(uiRet == COS_OK ? EN_CBMD_PLAYER_SEEK_WAIT : EN_CBMD_PLAYER_SEEK_NONE);
    return uiRet;
}

uint32_t Cbmd_Player_SeekStep(stru_CBMD_PLAYER *pstPlayer, stru_CBMD_PLAYER_TRAK *pstTrak,
                              stru_CBMD_PLAYER_TRAK *pstOther, uint8_t ucAVFlag) {
    stru_CBMD_PLAYER *p = pstPlayer;
    const uint8_t ucStatus = p->ucSeekStatus.load();
    if (ucStatus == EN_CBMD_PLAYER_SEEK_REQ) {
        if (pstOther != nullptr && ucAVFlag != kVideo) return COS_OK;  // the video read decides
        Cbmd_Player_AVStreamReSync(p->pstAVSync, kVideo);
        Cbmd_Player_AVStreamReSync(p->pstAVSync, kAudio);
        const int32_t iFrom = Cbmd_Player_IsSeekFromCache(p, pstTrak, pstOther);
        if (iFrom < 0) return COS_ERR;
        if (iFrom == 0) {
            if (p->ucSeekStatus.load() == EN_CBMD_PLAYER_SEEK_SOURCE) Cbmd_Player_SendSeekMsg(p);
            return COS_OK;
        }
        p->ucSeekStatus.store(EN_CBMD_PLAYER_SEEK_INCACHE);
        if (ucAVFlag != kVideo && ucAVFlag != kAudio) return COS_OK;
        const uint32_t uiRet = Cbmd_Player_SeekTrak(pstTrak, p);
        if (uiRet == kSeekTrakEmpty) {
            // Not served by the cache after all: the source seeks instead
            // of the stream ending.
            p->ucSeekStatus.store(EN_CBMD_PLAYER_SEEK_SOURCE);
            Cbmd_Player_SendSeekMsg(p);
            return COS_OK;
        }
        if (uiRet != COS_OK) return COS_ERR;
        p->ucSeekStatus.store(ucAVFlag == kVideo && pstOther != nullptr ? EN_CBMD_PLAYER_SEEK_AUDIO
                                                                        : EN_CBMD_PLAYER_SEEK_NONE);
        return COS_OK;
    }
    if (ucStatus == EN_CBMD_PLAYER_SEEK_AUDIO && ucAVFlag == kAudio) {
        // Audio not yet written up to the video's key frame goes on from
        // where its reader stopped (every frame passed was earlier).
        const uint32_t uiRet = Cbmd_Player_SeekTrak(pstTrak, p);
        p->ucSeekStatus.store(EN_CBMD_PLAYER_SEEK_NONE);
        return uiRet == kSeekTrakEmpty ? COS_OK : uiRet;
    }
    return COS_OK;
}

// ---------------------------------------------------------- recorded supply

uint32_t Cbmd_Player_GetRecordAV(stru_CBMD_PLAYER *pstPlayer, uint8_t ucAVFlag, uint8_t **ppucFrame, uint32_t *puiLen,
                                 uint32_t *puiTS, uint32_t *puiTSB, uint32_t *puiPlayTS, uint32_t *puiPercent,
                                 uint8_t *pucDesChange) {
    stru_CBMD_PLAYER *p = pstPlayer;
    void *pv = static_cast<void *>(p);
    *puiLen = 0;
    stru_CBMD_PLAYER_TRAK *t = nullptr;
    stru_CBMD_PLAYER_TRAK *o = nullptr;
    if (ucAVFlag == kVideo || ucAVFlag == kAudio) {
        t = (ucAVFlag == kVideo ? p->pstVTrak : p->pstATrak).load(std::memory_order_acquire);
        o = (ucAVFlag == kVideo ? p->pstATrak : p->pstVTrak).load(std::memory_order_acquire);
    }
    if (t == nullptr) {
        COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "task[%p] ucAVFlag[%d]", pv, ucAVFlag);
        return COS_ERR;
    }
    if (p->ucSeekStatus.load() != EN_CBMD_PLAYER_SEEK_NONE) {
        if (Cbmd_Player_SeekStep(p, t, o, ucAVFlag) != COS_OK) return COS_ERR;
        if (p->ucSeekStatus.load() != EN_CBMD_PLAYER_SEEK_NONE) return COS_OK;
    }
    if (t->uiNeedPCT != 0) {
        const int32_t iFill = Cbmd_Player_GetDataPCT(t->pstCbmtFrmReader);
        if (iFill < 0) return COS_ERR;
        const uint8_t ucStatus = t->ucTrakStatus.load();
        if (static_cast<uint32_t>(iFill) < t->uiNeedPCT && ucStatus < CBMD_TRAK_NODATA && t->ucBeWakeUp == 0) {
            if (puiPercent != nullptr) *puiPercent = static_cast<uint32_t>(iFill) * 100 / t->uiNeedPCT;
            return COS_OK;
        }
        COS_LOG_INFO(CBMD_PLAYER_LOGSTR, "player[%p] ucAVFlag[%d] have cache PCT[%u] ucTrakStatus[%d] ucBeWakeUp[%d]",
                     pv, ucAVFlag, static_cast<uint32_t>(iFill), ucStatus, t->ucBeWakeUp);
        t->uiNeedPCT = 0;
        if (o != nullptr) o->ucBeWakeUp = 1;
    }
    if (t->uiFrameLen == 0) {
        uint32_t uiKey = 0;
        uint32_t uiFill = 0;
        if (Cbmd_Player_GetOnFrame(p, t, &t->pucFrame, &t->uiFrameLen, &t->uiTS, &t->uiTSB, &uiKey, &uiFill) < 0) {
            t->uiFrameLen = 0;
            return COS_ERR;
        }
        Cbmd_Player_CheckLeftData(p, uiFill, ucAVFlag);
        if (t->uiFrameLen == 0) {
            if (ucAVFlag == kVideo && t->ucTrakStatus.load() >= CBMD_TRAK_NODATA) {
                // The source has ended and the video ran dry: the stream is over.
                uint8_t ucEnded = EN_CBMD_PLAYER_FSM_ENDED;
                if (p->ucPlayerFsm.compare_exchange_strong(ucEnded, EN_CBMD_PLAYER_FSM_STOPPING)) {
                    Cbmd_Player_SndMsg(p, EN_TRAS_STREAM_STATE_CLOSE, p->uiErrCode.load());
                    return COS_OK;
                }
            }
            // A buffering wait, growing 1, 4, 9, 16, 25 % with each empty read.
            t->ucBeWakeUp = 0;
            if (t->uiRetry < kMaxRetry) ++t->uiRetry;
            t->uiNeedPCT = t->uiRetry * t->uiRetry;
            Cbmd_Player_AVStreamReSync(p->pstAVSync, ucAVFlag);
            COS_LOG_INFO(CBMD_PLAYER_LOGSTR, "player[%p] ucAVFlag[%d] need cache PCT[%u]", pv, ucAVFlag, t->uiNeedPCT);
            return COS_OK;
        }
        Cbmd_Player_SetTrakPlayTS(p, t);
        ++t->uiReadCount;
    }
    const int32_t iSync = Cbmd_Player_AVSync(p->pstAVSync, ucAVFlag, t->uiPlayTS);
    if (iSync < 0) {
        COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "task[%p] ucAVFlag[%d] iRet[%d]", pv, ucAVFlag, iSync);
        return COS_ERR;
    }
    if (iSync > 0) return COS_OK;  // not due yet: the frame stays pending
    if (t->ucDesChange != 0) {
        COS_LOG_INFO(CBMD_PLAYER_LOGSTR, "task[%p] ucAVFlag[%d] uiPlayTS[%d] des change", pv, ucAVFlag,
                     static_cast<int>(t->uiPlayTS));
    }
    if (pucDesChange != nullptr) *pucDesChange = t->ucDesChange;
    t->ucDesChange = 0;
    *ppucFrame = t->pucFrame;
    *puiLen = t->uiFrameLen;
    if (puiTS != nullptr) *puiTS = t->uiTS;
    if (puiTSB != nullptr) *puiTSB = t->uiTSB;
    if (puiPlayTS != nullptr) *puiPlayTS = t->uiPlayTS;
    t->uiFrameLen = 0;
    return COS_OK;
}
