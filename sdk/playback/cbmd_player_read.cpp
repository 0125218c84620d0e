// The frame reads of every player and the live supply behind the live and
// DC players: the newest frames of the play cache, skipping ahead when the
// consumer fell behind; the DC requests the streamer uses; the source's
// pause and resume by player type.
//
// Reads run on the consumer's thread (the object interface's 20 ms
// talk-back pull) and hold a reference on the player for their whole work
// (cbmd_player_int.h), so the close cannot free the tracks under them. One
// consumer per player: a track's reader and pending-frame fields belong to
// it. A frame handed out points into the play cache and stays valid until
// the next read of that medium or the player's stop. Nothing here allocates.
#include "cbmd_player_int.h"
#include "cos_log.h"
#include "cos_types.h"
#include "medt_playcache.h"
#include "tras_stream.h"

namespace {

constexpr const char *kCtrlLog = "CBMD_PLAYER_CTRL_LOG_ID";
constexpr uint8_t kVideo = 1;
constexpr uint8_t kAudio = 2;
constexpr uint32_t kMaxSkipReads = 4096;     // frames passed over in one read at most
constexpr uint32_t kLagJumpMs = 3600000;     // this far behind the newest key frame: always skip
constexpr uint32_t kLagKeepMs = 1000;        // this close: never skip for the lag
constexpr uint32_t kLagLevel1Ms = 5000;      // delay level 1 skips beyond this lag ...
constexpr uint32_t kKeepLevel1Ms = 2000;     // ... to this far before the newest key frame
constexpr uint32_t kLagLevel2Ms = 10000;
constexpr uint32_t kKeepLevel2Ms = 4000;
constexpr uint32_t kFillSkipPct = 76;        // a cache this full is drained ...
constexpr uint32_t kFillStopPct = 30;        // ... down to below this

enum class Catch { None, ToKey, ByFill };

// A time pair as one signed millisecond count (an instant).
int64_t PairMs(uint32_t uiMs, uint32_t uiSec) { return static_cast<int64_t>(uiSec) * 1000 + uiMs; }

bool IsLiveSupply(uint8_t ucType) { return ucType == EN_CBMD_PLAYER_TYPE_LIVE || ucType == EN_CBMD_PLAYER_TYPE_DC; }

// Reads and drops one frame of a medium that is left out, so that its
// cache keeps draining while the other medium plays.
void DropOne(stru_CBMD_PLAYER *p, stru_CBMD_PLAYER_TRAK *t) {
    uint8_t *f = nullptr;
    uint32_t l = 0, ms = 0, s = 0, key = 0, fill = 0;
    Cbmd_Player_GetOnFrame(p, t, &f, &l, &ms, &s, &key, &fill);
}

// The decision made under the pool's atomics: pause or resume the source
// after the request bytes moved (never with a lock held: the transport
// calls back into the pool under its own lock).
void ApplyPause(stru_CBMD_PLAYER *p) {
    uint8_t ucFlag = p->ucPauseFlag.load();
    if (ucFlag == 3) {
        if (!p->ucPauseFlag.compare_exchange_strong(ucFlag, 0)) return;
        uint8_t ucUser = 3;
        if (p->ucAutoPause.compare_exchange_strong(ucUser, 0)) Cbmd_Player_ResumeSource(p);
    } else if (ucFlag == 1) {
        uint8_t ucNobody = 0;
        const bool bPause = p->ucAutoPause.compare_exchange_strong(ucNobody, 3);
        p->ucPauseFlag.compare_exchange_strong(ucFlag, 2);
        if (bPause) Cbmd_Player_PauseSource(p);
    }
}

}  // namespace

// ------------------------------------------------------------------ reads

uint32_t Cbmd_Player_GetAV(uint32_t uiPlayerId, uint8_t ucAVFlag, uint8_t ucEndMsg, uint8_t **ppucFrame,
                           uint32_t *puiLen, uint32_t *puiTimeStamp, uint32_t *puiTS, uint32_t *puiTSB,
                           uint32_t *puiPercent, uint8_t *pucDesChange) {
    if (Cbmd_Player_IsInit() == 0) {
        COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "not init");
        return COS_ERR;
    }
    if (ppucFrame == nullptr || puiLen == nullptr) {
        COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "task[%p] inparm", static_cast<void *>(nullptr));
        return COS_ERR;
    }
    stru_CBMD_PLAYER *p = Cbmd_Player_FindById(uiPlayerId);
    if (p == nullptr) return COS_ERR;
    *puiLen = 0;
    if (puiPercent != nullptr) *puiPercent = 0;
    uint32_t uiRet = COS_OK;
    const uint8_t ucFsm = p->ucPlayerFsm.load(std::memory_order_acquire);
    const uint8_t ucType = p->ucPlayerType.load();
    uint32_t uiMs = 0;
    uint32_t uiSec = 0;
    uint32_t uiTime = 0;
    if (ucFsm < EN_CBMD_PLAYER_FSM_RUNNING) {
        // The source is not open yet.
    } else if (ucAVFlag == kVideo && ucFsm >= EN_CBMD_PLAYER_FSM_STOPPING) {
        COS_LOG_FILTER(CBMD_PLAYER_LOGSTR, EN_COS_LOG_LVL_ERR, "task[%p] wait stop, ucPlayerFsm[%d]",
                       static_cast<void *>(p), ucFsm);
        uiRet = COS_ERR;
    } else if (ucAVFlag == kAudio && ucFsm >= EN_CBMD_PLAYER_FSM_CLOSE) {
        COS_LOG_FILTER(CBMD_PLAYER_LOGSTR, EN_COS_LOG_LVL_ERR, "task[%p] have stop", static_cast<void *>(p));
        uiRet = COS_ERR;
    } else if (p->ucPauseFlag.load() != 0) {
        ApplyPause(p);
    } else if (IsLiveSupply(ucType)) {
        // A DC player has no sync record either: its video is live too.
        uiRet = Cbmd_Player_GetAliveAV(p, ucAVFlag, ppucFrame, puiLen, &uiMs, &uiSec, pucDesChange);
        uiTime = uiMs;
    } else {
        // Played recordings: the medium left out keeps draining one frame a
        // read of the other; a video left out (or just taken back) resumes
        // at a key frame.
        stru_CBMD_PLAYER_TRAK *v = p->pstVTrak.load(std::memory_order_acquire);
        stru_CBMD_PLAYER_TRAK *a = p->pstATrak.load(std::memory_order_acquire);
        if (ucAVFlag == kVideo) {
            const uint8_t ucWipe = p->ucAudioWipe.load();
            if (ucWipe == 1 && a != nullptr) DropOne(p, a);
            if (ucWipe == 2) p->ucAudioWipe.store(0);
        } else {
            const uint8_t ucWipe = p->ucVideoWipe.load();
            if (v != nullptr && ucWipe != 0) {
                v->ucNeedIFrame = 1;
                if (ucWipe == 1) DropOne(p, v);
                if (ucWipe == 2) p->ucVideoWipe.store(0);
            }
        }
        uiRet = Cbmd_Player_GetRecordAV(p, ucAVFlag, ppucFrame, puiLen, &uiMs, &uiSec, &uiTime, puiPercent,
                                        pucDesChange);
    }
    if (uiRet != COS_OK) {
        *puiLen = 0;
        uint8_t ucNow = p->ucPlayerFsm.load();
        if (ucEndMsg != 0 && ucNow < EN_CBMD_PLAYER_FSM_STOPPING &&
            p->ucPlayerFsm.compare_exchange_strong(ucNow, EN_CBMD_PLAYER_FSM_STOPPING)) {
            Cbmd_Player_SndMsg(p, EN_TRAS_STREAM_STATE_CLOSE, 1);
        }
    } else if (*puiLen != 0) {
        if (puiTimeStamp != nullptr) *puiTimeStamp = uiTime;
        if (puiTS != nullptr) *puiTS = uiMs;
        if (puiTSB != nullptr) *puiTSB = uiSec;
    }
    Cbmd_Player_Release(p);
    return uiRet;
}

uint32_t Cbmd_Player_GetVideoRawNoMsg(uint32_t uiPlayerId, uint8_t **ppucFrame, uint32_t *puiLen,
                                      uint32_t *puiTimeStamp, uint32_t *puiPercent, uint8_t *pucDesChange) {
    return Cbmd_Player_GetAV(uiPlayerId, kVideo, 0, ppucFrame, puiLen, puiTimeStamp, nullptr, nullptr, puiPercent,
                             pucDesChange);
}

uint32_t Cbmd_Player_GetVideoRaw0(uint32_t uiPlayerId, uint8_t **ppucFrame, uint32_t *puiLen, uint32_t *puiTimeStamp,
                                  uint32_t *puiPercent, uint8_t *pucDesChange) {
    return Cbmd_Player_GetAV(uiPlayerId, kVideo, 1, ppucFrame, puiLen, puiTimeStamp, nullptr, nullptr, puiPercent,
                             pucDesChange);
}

uint32_t Cbmd_Player_GetVideoRaw(uint32_t uiPlayerId, uint8_t **ppucFrame, uint32_t *puiLen, uint32_t *puiTimeStamp,
                                 uint32_t *puiPercent) {
    return Cbmd_Player_GetVideoRaw0(uiPlayerId, ppucFrame, puiLen, puiTimeStamp, puiPercent, nullptr);
}

uint32_t Cbmd_Player_GetVideoRawEx(uint32_t uiPlayerId, uint8_t **ppucFrame, uint32_t *puiLen, uint32_t *puiTimeStamp,
                                   uint32_t *puiPercent, uint8_t *pucDesChange) {
    return Cbmd_Player_GetVideoRaw0(uiPlayerId, ppucFrame, puiLen, puiTimeStamp, puiPercent, pucDesChange);
}

uint32_t Cbmd_Player_GetAudioRaw0(uint32_t uiPlayerId, uint8_t **ppucFrame, uint32_t *puiLen, uint32_t *puiTimeStamp,
                                  uint32_t *puiPercent, uint8_t *pucDesChange) {
    return Cbmd_Player_GetAV(uiPlayerId, kAudio, 0, ppucFrame, puiLen, puiTimeStamp, nullptr, nullptr, puiPercent,
                             pucDesChange);
}

// ------------------------------------------------------------ frame supply

int32_t Cbmd_Player_GetOnFrame(stru_CBMD_PLAYER *pstPlayer, stru_CBMD_PLAYER_TRAK *pstTrak, uint8_t **ppucFrame,
                               uint32_t *puiLen, uint32_t *puiTS, uint32_t *puiTSB, uint32_t *puiKey,
                               uint32_t *puiFill) {
    *puiLen = 0;
    for (uint32_t i = 0; i < kMaxSkipReads; ++i) {
        uint32_t uiErr = EN_MEDT_PLAY_OK;
        const int32_t iRet =
            Cbmd_Player_ReadFrame(pstTrak->pstCbmtFrmReader, ppucFrame, puiLen, puiTS, puiTSB, puiKey, puiFill, &uiErr);
        if (iRet < 0) {
            if (uiErr != EN_MEDT_PLAY_DES_CHANGED) return iRet;
            COS_LOG_INFO(CBMD_PLAYER_LOGSTR, "des change");
            pstTrak->ucDesChange = 1;
            continue;
        }
        if (*puiLen == 0) {
            if (iRet == 0) return 0;
            COS_LOG_INFO(kCtrlLog, "player[%p] iRet[%d],not a i frame", static_cast<void *>(pstPlayer), iRet);
            continue;
        }
        if (pstTrak->ucNeedIFrame != 0 && *puiKey == 0) continue;  // dropped until a key frame
        pstTrak->ucNeedIFrame = 0;
        return iRet;
    }
    *puiLen = 0;
    return 0;
}

uint32_t Cbmd_Player_GetAliveAV(stru_CBMD_PLAYER *pstPlayer, uint8_t ucAVFlag, uint8_t **ppucFrame, uint32_t *puiLen,
                                uint32_t *puiTS, uint32_t *puiTSB, uint8_t *pucDesChange) {
    stru_CBMD_PLAYER *p = pstPlayer;
    stru_CBMD_PLAYER_TRAK *t = (ucAVFlag == kVideo ? p->pstVTrak : p->pstATrak).load(std::memory_order_acquire);
    *puiLen = 0;
    if (t == nullptr) {
        COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "task[%p] ucAVFlag[%d]", static_cast<void *>(p), ucAVFlag);
        return COS_ERR;
    }
    uint8_t *f = nullptr;
    uint32_t l = 0, ms = 0, s = 0, key = 0, fill = 0;
    const int32_t iAhead = Cbmd_Player_GetOnFrame(p, t, &f, &l, &ms, &s, &key, &fill);
    if (iAhead < 0) return COS_ERR;
    if (l == 0) return COS_OK;

    // Catch up when key frames follow and this one is far behind the
    // newest, or when the cache is filling up; with nothing after this
    // frame there is nothing to catch up to.
    Catch mode = Catch::None;
    int64_t llTarget = 0;
    const uint8_t ucDelay = p->ucLiveDelay.load();
    if (iAhead > 0) {
        // The newest key frame is the same as at the last read unless this
        // frame is a key frame (the count ahead dropped) or one was written
        // since (it rose).
        if (key != 0 || iAhead != t->iKeyAhead) {
            if (Cbmd_Player_GetLastIFrameTS(t->pstCbmtFrmReader, &t->uiKeyTS, &t->uiKeyTSB) <= 0) {
                COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "task[%p] avflag %u reader err", static_cast<void *>(p), ucAVFlag);
                t->iKeyAhead = -1;
                return COS_ERR;
            }
            t->iKeyAhead = iAhead;
        }
        const uint32_t lms = t->uiKeyTS;
        const uint32_t ls = t->uiKeyTSB;
        llTarget = PairMs(lms, ls);
        // Both parts count: a lag across midnight (ms part wrapping) or a
        // current frame newer than the last key frame is no reason to skip.
        const int64_t lag = llTarget - PairMs(ms, s);
        if (lag > kLagJumpMs) {
            mode = Catch::ToKey;
        } else if (lag > kLagKeepMs) {
            if (ucDelay == 0) {
                mode = Catch::ToKey;
            } else if (ucDelay == 1 && lag > kLagLevel1Ms) {
                mode = Catch::ToKey;
                llTarget -= kKeepLevel1Ms;
            } else if (ucDelay == 2 && lag > kLagLevel2Ms) {
                mode = Catch::ToKey;
                llTarget -= kKeepLevel2Ms;
            }
        }
        if (mode == Catch::None && fill >= kFillSkipPct && ucDelay != 3) mode = Catch::ByFill;
    }
    if (mode != Catch::None) {
        t->iKeyAhead = -1;  // the reader moves over key frames: ask afresh next time
        for (int32_t i = 0; i <= iAhead && PairMs(ms, s) < llTarget; ++i) {
            uint32_t uiErr = EN_MEDT_PLAY_OK;
            uint32_t l2 = 0;
            const int32_t iRet = Cbmd_Player_ReadNextIFrame(t->pstCbmtFrmReader, &f, &l2, &ms, &s, &fill, &uiErr);
            if (iRet < 0) return COS_ERR;
            if (uiErr == EN_MEDT_PLAY_DES_CHANGED) t->ucDesChange = 1;
            if (l2 == 0) {
                // The read let the frame before go back to the cache: no
                // frame this time, the next one handed out is a key frame.
                t->ucNeedIFrame = 1;
                return COS_OK;
            }
            l = l2;
            if (mode == Catch::ByFill && fill < kFillStopPct) break;
        }
    }
    if (pucDesChange != nullptr) *pucDesChange = t->ucDesChange;
    t->ucDesChange = 0;
    *ppucFrame = f;
    *puiLen = l;
    if (puiTS != nullptr) *puiTS = ms;
    if (puiTSB != nullptr) *puiTSB = s;
    return COS_OK;
}

uint32_t Cbmd_Player_PauseSource(stru_CBMD_PLAYER *pstPlayer) {
    stru_CBMD_PLAYER *p = pstPlayer;
    switch (p->ucPlayerType.load()) {
    case EN_CBMD_PLAYER_TYPE_LIVE:
    case EN_CBMD_PLAYER_TYPE_RECORD: return TrasStream_PauseChannel(p->llidPeerCid.load(), p->uiChannelId.load());
    case EN_CBMD_PLAYER_TYPE_CLOUD:
        return p->pstCloudPly != nullptr ? Cbmt_Cloud_Pause(p->pstCloudPly->uiRoadId) : COS_ERR;
    case EN_CBMD_PLAYER_TYPE_LOCALMP4:
        return p->pstMp4LCPly != nullptr ? Cbmd_Player_Mp4LCPlyPause(p->pstMp4LCPly) : COS_ERR;
    case EN_CBMD_PLAYER_TYPE_CDOWN: return Cbmd_CDown_PlayPause(p->uiCDownPlayId);
    default: return COS_ERR;
    }
}

uint32_t Cbmd_Player_ResumeSource(stru_CBMD_PLAYER *pstPlayer) {
    stru_CBMD_PLAYER *p = pstPlayer;
    switch (p->ucPlayerType.load()) {
    case EN_CBMD_PLAYER_TYPE_LIVE:
    case EN_CBMD_PLAYER_TYPE_RECORD: return TrasStream_ResumeChannel(p->llidPeerCid.load(), p->uiChannelId.load());
    case EN_CBMD_PLAYER_TYPE_CLOUD:
        return p->pstCloudPly != nullptr ? Cbmt_Cloud_Resume(p->pstCloudPly->uiRoadId) : COS_ERR;
    case EN_CBMD_PLAYER_TYPE_LOCALMP4:
        return p->pstMp4LCPly != nullptr ? Cbmd_Player_Mp4LCPlyResume(p->pstMp4LCPly) : COS_ERR;
    case EN_CBMD_PLAYER_TYPE_CDOWN: return Cbmd_CDown_PlayResume(p->uiCDownPlayId);
    default: return COS_ERR;
    }
}

// ----------------------------------------------------------------- requests

uint32_t Cbmd_Player_Req_StartDC(uint32_t uiChannelId, uint64_t llidPeerCid, uint32_t *puiRet) {
    if (Cbmd_Player_IsInit() == 0) {
        COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "not init");
        return 0;
    }
    stru_CBMD_PLAYER *p = Cbmd_Player_Alloc();
    if (p == nullptr) {
        if (puiRet != nullptr) *puiRet = 3;  // no free slot
        return 0;
    }
    p->ucPlayerType.store(EN_CBMD_PLAYER_TYPE_DC);
    p->llidPeerCid.store(llidPeerCid);
    p->uiChannelId.store(uiChannelId);
    COS_LOG_INFO(CBMD_PLAYER_LOGSTR, "player[%p] DClive stream create uiChannelId[%u]", static_cast<void *>(p),
                 uiChannelId);
    if (puiRet != nullptr) *puiRet = 0;
    const uint32_t uiId = p->uiPlayerId.load();
    Cbmd_Player_Release(p);
    return uiId;
}

uint32_t Cbmd_Player_GetDCId(uint32_t uiPlayerId, uint32_t *puiChannelId, uint64_t *pllidPeerCid) {
    stru_CBMD_PLAYER *p = Cbmd_Player_FindById(uiPlayerId);
    if (p == nullptr) return COS_ERR;
    uint32_t uiRet = COS_OK;
    if (p->ucPlayerType.load() == EN_CBMD_PLAYER_TYPE_DC) {
        if (puiChannelId != nullptr) *puiChannelId = p->uiChannelId.load();
        if (pllidPeerCid != nullptr) *pllidPeerCid = p->llidPeerCid.load();
    } else {
        COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "player[%p] is not a DC", static_cast<void *>(p));
        uiRet = COS_ERR;
    }
    Cbmd_Player_Release(p);
    return uiRet;
}

uint32_t Cbmd_Player_GetMediaDes(uint32_t uiPlayerId, struct_MEDT_AV_DES *pstDes) {
    if (Cbmd_Player_IsInit() == 0) {
        COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "not init");
        return COS_ERR;
    }
    if (pstDes == nullptr) {
        COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "in parm");
        return COS_ERR;
    }
    stru_CBMD_PLAYER *p = Cbmd_Player_FindById(uiPlayerId);
    if (p == nullptr) return COS_ERR;
    switch (p->ucPlayerType.load()) {
    case EN_CBMD_PLAYER_TYPE_CLOUD: *pstDes = p->stAVDes; break;
    case EN_CBMD_PLAYER_TYPE_LIVE:
    case EN_CBMD_PLAYER_TYPE_RECORD:
    case EN_CBMD_PLAYER_TYPE_LOCALMP4:
    case EN_CBMD_PLAYER_TYPE_DC:
    case EN_CBMD_PLAYER_TYPE_CDOWN: Cbmd_Player_GetTrakDes(p, pstDes); break;
    default: break;
    }
    Cbmd_Player_Release(p);
    return COS_OK;
}

uint32_t Cbmd_Player_GetAudioRaw(uint32_t uiPlayerId, uint8_t **ppucFrame, uint32_t *puiLen, uint32_t *puiTimeStamp,
                                 uint32_t *puiPercent) {
    return Cbmd_Player_GetAudioRaw0(uiPlayerId, ppucFrame, puiLen, puiTimeStamp, puiPercent, nullptr);
}

uint32_t Cbmd_Player_GetAudioRawEx(uint32_t uiPlayerId, uint8_t **ppucFrame, uint32_t *puiLen, uint32_t *puiTimeStamp,
                                   uint32_t *puiPercent, uint8_t *pucDesChange) {
    return Cbmd_Player_GetAudioRaw0(uiPlayerId, ppucFrame, puiLen, puiTimeStamp, puiPercent, pucDesChange);
}
