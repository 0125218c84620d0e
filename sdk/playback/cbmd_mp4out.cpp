// MP4 output of a player: instead of going to a consumer, the frames of the
// player's own tracks go into one MP4 file in time order; the player stops
// itself once the file is finished, and the owner learns the outcome from
// one status message.
#include <cstdint>

#include "cbmd.h"
#include "cbmd_player_int.h"
#include "cos_log.h"
#include "cos_msg.h"
#include "cos_pid.h"
#include "mefc_mp4muxer.h"

namespace {

constexpr uint32_t kMaxFrames = 50;  // frames written per pass
constexpr uint8_t kVideo = 1;
constexpr uint8_t kAudio = 2;

// Output statuses.
constexpr uint32_t kNoVideo = 1;  // no video track, or the file could not be opened
constexpr uint32_t kFailed = 2;   // a read or a write failed, or the source ended with an error
constexpr uint32_t kDesChange = 3;
constexpr uint32_t kComplete = 4;

uint32_t Finish(stru_CBMD_PLAYER *p, uint32_t uiStatus) {
    Cbmd_Player_SndMp4OutPutMsg(p, uiStatus);
    p->uiStopCount.store(1);
    return 1;
}

// Gives a track a pending frame when it has none and the source has one.
uint32_t Fill(stru_CBMD_PLAYER *p, stru_CBMD_PLAYER_TRAK *t, uint8_t ucAVFlag) {
    if (t == nullptr || t->uiFrameLen != 0) return COS_OK;
    uint32_t uiKey = 0;
    uint32_t uiFill = 0;
    if (Cbmd_Player_GetOnFrame(p, t, &t->pucFrame, &t->uiFrameLen, &t->uiTS, &t->uiTSB, &uiKey, &uiFill) < 0) {
        t->uiFrameLen = 0;
        return COS_ERR;
    }
    Cbmd_Player_CheckLeftData(p, uiFill, ucAVFlag);
    return COS_OK;
}

bool Pending(const stru_CBMD_PLAYER_TRAK *t) { return t != nullptr && t->uiFrameLen != 0; }

uint32_t OpenMuxer(stru_CBMD_PLAYER *p) {
    const struct_MEDT_AV_DES &d = p->stAVDes;
    p->hMp4Output = Mefc_Mp4Muxer_OpenFile(p->aucMp4OutFile, static_cast<uint16_t>(d.stVideoDes.uiWidth),
                                          static_cast<uint16_t>(d.stVideoDes.uiHeight));
    if (p->hMp4Output == 0) return COS_ERR;
    if (d.stAudioDes.uiAudioType != 0) Mefc_Mp4Muxer_SetAudioType(p->hMp4Output, d.stAudioDes.uiAudioType);
    return COS_OK;
}

}  // namespace

uint32_t Cbmd_Player_SndMp4OutPutMsg(stru_CBMD_PLAYER *pstPlayer, uint32_t uiStatus) {
    stru_CBMD_PLAYER *p = pstPlayer;
    if (p->hMp4Output != 0) Mefc_Mp4Muxer_CloseFile(p->hMp4Output, 0);  // rate 0: the muxer works it out
    p->hMp4Output = 0;
    stru_COS_MSG *msg = Cos_MsgAlloc(CBMD_PID, COS_PID_SA, 0, 0, EN_CBMD_SAMSG_MP4OUTPUT);
    if (msg == nullptr) {
        COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "output[%p] msg malloc fail", static_cast<void *>(p));
        return COS_ERR;
    }
    Cos_MsgAddHandle(msg, EN_CBMD_SAMSG_KEY_PLAYER,
                     reinterpret_cast<void *>(static_cast<uintptr_t>(p->uiPlayerId.load())));
    Cos_MsgAddUI(msg, EN_CBMD_SAMSG_KEY_STATUS, uiStatus);
    Cos_MsgSend(msg);
    return COS_OK;
}

uint32_t Cbmd_Player_Mp4OutputStep(stru_CBMD_PLAYER *pstPlayer) {
    stru_CBMD_PLAYER *p = pstPlayer;
    const uint8_t ucFsm = p->ucPlayerFsm.load();
    if (ucFsm == EN_CBMD_PLAYER_FSM_CREATED) return 1;
    if (ucFsm != EN_CBMD_PLAYER_FSM_RUNNING && ucFsm != EN_CBMD_PLAYER_FSM_ENDED) return 0;
    stru_CBMD_PLAYER_TRAK *v = p->pstVTrak.load(std::memory_order_acquire);
    stru_CBMD_PLAYER_TRAK *a = p->pstATrak.load(std::memory_order_acquire);
    if (v == nullptr) {
        COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "have no vtrak");
        return Finish(p, kNoVideo);
    }
    uint32_t uiWork = 0;
    for (uint32_t i = 0; i < kMaxFrames; ++i) {
        if (Fill(p, v, kVideo) != COS_OK || Fill(p, a, kAudio) != COS_OK) {
            COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "read err");
            return Finish(p, kFailed);
        }
        const bool bV = Pending(v);
        const bool bA = Pending(a);
        if (!bV && !bA) {
            if (v->ucTrakStatus.load() >= CBMD_TRAK_NODATA && p->ucPlayerFsm.load() == EN_CBMD_PLAYER_FSM_ENDED) {
                COS_LOG_INFO(CBMD_PLAYER_LOGSTR, "have no data");
                return Finish(p, p->uiErrCode.load() == CBMD_PLAYER_ERR_NODATA ? kComplete : kFailed);
            }
            break;
        }
        if (p->hMp4Output != 0) {
            if ((bV && v->ucDesChange != 0) || (bA && a->ucDesChange != 0)) {
                COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "des change");
                return Finish(p, kDesChange);
            }
        } else if (OpenMuxer(p) != COS_OK) {
            COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "open fail");
            return Finish(p, kNoVideo);
        }
        // The earlier frame goes first, so the file's tracks interleave by
        // time; video when the audio's pair is not earlier.
        const bool bWriteVideo =
            bV && (!bA || Cbmd_Player_TimeDiffB(a->uiTS, a->uiTSB, v->uiTS, v->uiTSB) >= 0);
        stru_CBMD_PLAYER_TRAK *t = bWriteVideo ? v : a;
        const int32_t iRet = bWriteVideo ? Mefc_Mp4Muxer_VideoWrite(p->hMp4Output, t->pucFrame, t->uiFrameLen, t->uiTS)
                                         : Mefc_Mp4Muxer_AudioWrite(p->hMp4Output, t->pucFrame, t->uiFrameLen, t->uiTS);
        t->uiFrameLen = 0;
        t->ucDesChange = 0;
        ++uiWork;
        if (iRet < 0) {
            // A file the muxer could not write is not complete.
            COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "player[%p] write fail iRet[%d]", static_cast<void *>(p),
                        static_cast<int>(iRet));
            return Finish(p, kFailed);
        }
    }
    return uiWork;
}
