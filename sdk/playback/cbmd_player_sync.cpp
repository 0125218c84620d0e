// Audio/video sync of played recordings: decides for each frame the supply
// is about to hand out whether it is due now. Each medium is paced against
// the OS layer's millisecond tick from a base it fixes itself and, by the
// sync type, compared with or led by the other medium.
//
// A record belongs to one player and is used on its consumer's thread only
// (reads and the control calls that change it). All time arithmetic is
// unsigned 32-bit, so the tick and the play times may wrap.
#include "cbmd_player_int.h"
#include "cos_log.h"
#include "cos_mem.h"
#include "cos_thread.h"
#include "cos_types.h"

namespace {

constexpr uint8_t kVideo = 1;
constexpr uint8_t kAudio = 2;
constexpr uint32_t kDueAheadMs = 80;       // a frame at most this far ahead is due at once
constexpr uint32_t kJumpMs = 5001;         // this far ahead: the time stamps jumped, start a new base
constexpr uint32_t kLateMs = 501;          // this far late (or ahead of the other medium): new base
constexpr uint32_t kBehindLeaderMs = 500;  // a follower further behind its leader is held (3)
constexpr uint32_t kFollowAheadMs = 99;    // a follower further ahead of its leader waits (1)

void ClearBase(stru_CBMD_PSYNC_SIDE *s) { s->uiBaseTick = 0; }

int32_t Due(stru_CBMD_PSYNC_SIDE *s, uint32_t t) {
    s->uiLastTS = t;
    return 0;
}

// A medium paced by the clock, compared with the other one when o is given.
int32_t ClockPaced(stru_CBMD_PSYNC_SIDE *s, const stru_CBMD_PSYNC_SIDE *o, uint32_t t) {
    if (o != nullptr && s->uiLastTS != CBMD_PSYNC_NONE && o->uiLastTS != CBMD_PSYNC_NONE &&
        s->uiLastTS > o->uiLastTS && s->uiLastTS - o->uiLastTS >= kLateMs) {
        ClearBase(s);
        return 2;
    }
    const uint32_t now = Cos_GetTickCount();
    if (s->uiBaseTick == 0) {
        s->uiBaseTick = now;
        s->uiBaseTS = t;
    }
    const uint32_t elapsed = now - s->uiBaseTick;
    const uint32_t advance = t - s->uiBaseTS;
    if (advance > elapsed) {
        const uint32_t ahead = advance - elapsed;
        if (ahead >= kJumpMs) {
            ClearBase(s);
            return 1;
        }
        return ahead > kDueAheadMs ? 1 : Due(s, t);
    }
    if (elapsed - advance >= kLateMs) ClearBase(s);
    return Due(s, t);
}

// A medium that follows its leader o.
int32_t Follow(stru_CBMD_PSYNC_SIDE *s, const stru_CBMD_PSYNC_SIDE *o, uint32_t t) {
    if (o->uiLastTS == CBMD_PSYNC_NONE) return 2;
    if (o->uiLastTS > t) return o->uiLastTS - t > kBehindLeaderMs ? 3 : Due(s, t);
    return t - o->uiLastTS > kFollowAheadMs ? 1 : Due(s, t);
}

stru_CBMD_PSYNC_SIDE *SideOf(stru_CBMD_PLAYER_PSYNC *p, uint8_t ucAVType) {
    return ucAVType == kVideo ? &p->stVideo : &p->stAudio;
}

}  // namespace

stru_CBMD_PLAYER_PSYNC *Cbmd_Player_AVSyncAlloc() {
    auto *p = static_cast<stru_CBMD_PLAYER_PSYNC *>(COS_MALLOCCLR(sizeof(stru_CBMD_PLAYER_PSYNC)));
    if (p == nullptr) return nullptr;
    p->stVideo.uiLastTS = CBMD_PSYNC_NONE;
    p->stAudio.uiLastTS = CBMD_PSYNC_NONE;
    COS_LOG_INFO(CBMD_PSYNC_LOGSTR, "PCtask[%p] create", static_cast<void *>(p));
    return p;
}

uint32_t Cbmd_Player_AVSyncFree(stru_CBMD_PLAYER_PSYNC *pstSync) {
    if (pstSync == nullptr) {
        COS_LOG_ERR(CBMD_PSYNC_LOGSTR, "inparm");
        return COS_ERR;
    }
    COS_LOG_INFO(CBMD_PSYNC_LOGSTR, "PCtask[%p] free", static_cast<void *>(pstSync));
    COS_FREE(pstSync);
    return COS_OK;
}

uint32_t Cbmd_Player_SetAVSyncType(stru_CBMD_PLAYER_PSYNC *pstSync, uint8_t ucSyncType) {
    if (pstSync == nullptr) {
        COS_LOG_ERR(CBMD_PSYNC_LOGSTR, "inparm");
        return COS_ERR;
    }
    pstSync->ucSyncType = ucSyncType;
    return COS_OK;
}

uint32_t Cbmd_Player_AVSyncPause(stru_CBMD_PLAYER_PSYNC *pstSync, uint8_t ucAVType) {
    if (pstSync == nullptr) {
        COS_LOG_ERR(CBMD_PSYNC_LOGSTR, "inparm");
        return COS_ERR;
    }
    if (ucAVType != kVideo && ucAVType != kAudio) {
        COS_LOG_ERR(CBMD_PSYNC_LOGSTR, "ucAVType[%d] != 1or2", ucAVType);
        return COS_ERR;
    }
    ClearBase(SideOf(pstSync, ucAVType));
    return COS_OK;
}

uint32_t Cbmd_Player_AVStreamReSync(stru_CBMD_PLAYER_PSYNC *pstSync, uint8_t ucAVType) {
    const uint32_t uiRet = Cbmd_Player_AVSyncPause(pstSync, ucAVType);
    if (uiRet == COS_OK) SideOf(pstSync, ucAVType)->uiLastTS = CBMD_PSYNC_NONE;
    return uiRet;
}

int32_t Cbmd_Player_AVSync(stru_CBMD_PLAYER_PSYNC *pstSync, uint8_t ucAVType, uint32_t uiPlayTS) {
    if (pstSync == nullptr) {
        COS_LOG_ERR(CBMD_PSYNC_LOGSTR, "inparm");
        return -1;
    }
    const uint8_t ucType = pstSync->ucSyncType;
    if (ucType > 3) return 0;  // no pacing
    if (ucAVType != kVideo && ucAVType != kAudio) return -1;
    const bool bVideo = ucAVType == kVideo;
    stru_CBMD_PSYNC_SIDE *s = SideOf(pstSync, ucAVType);
    stru_CBMD_PSYNC_SIDE *o = SideOf(pstSync, bVideo ? kAudio : kVideo);
    switch (ucType) {
    case 0: return ClockPaced(s, o, uiPlayTS);
    case 1: return ClockPaced(s, nullptr, uiPlayTS);
    case 2: return bVideo ? ClockPaced(s, nullptr, uiPlayTS) : Follow(s, o, uiPlayTS);
    default: return bVideo ? Follow(s, o, uiPlayTS) : ClockPaced(s, nullptr, uiPlayTS);
    }
}
