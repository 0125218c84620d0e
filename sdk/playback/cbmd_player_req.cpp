// The viewer's player requests (live and recorded streams of a peer, cloud
// recordings, local MP4 files), the cloud transfer's frame callback, the
// queries and the stream controls (live stream change and delay, leaving a
// medium out, sync type, pause, resume, seek).
//
// Requests and controls run on the consumer's thread. A start request holds
// its reference on the new record until the handle is handed out; a failure
// after the allocation frees the slot at once. Control calls only write
// single bytes (atomics) that the next read acts on, except the seek target,
// which is set before its status byte makes it visible.
#include <cstring>

#include "cbmd_player_int.h"
#include "cos_log.h"
#include "cos_mem.h"
#include "cos_types.h"
#include "medt_playcache.h"
#include "mefc_mp4demuxer.h"
#include "tras_stream.h"

namespace {

// Media kinds as the AV types and flags of these calls carry them: 1 is video, 2 is audio; any
// other value is refused or ignored by the call that receives it.
constexpr uint8_t kVideo = 1;
constexpr uint8_t kAudio = 2;
constexpr size_t kMaxPathLen = 255;  // aucMp4OutFile holds the path and its terminator
// One day in milliseconds and in seconds; the relative seek uses both to move whole days from the
// millisecond word into the seconds word.
constexpr uint64_t kDayMs = 86400000;
constexpr uint64_t kDaySec = 86400;

// Writes a result code only when the caller passed a place for it. The codes are set per request:
// 0 started, 1 already running, 2 channel or transfer failed, 3 or 4 for allocation or input
// failures as each start chooses.
void SetRet(uint32_t *puiRet, uint32_t uiRet) {
    if (puiRet != nullptr) *puiRet = uiRet;
}

// Cbmd_Player_IsInit answering 0 counts as not initialised; every request and control then returns
// at once, and no result code is written.
bool NotInit() {
    if (Cbmd_Player_IsInit() != 0) return false;
    COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "not init");
    return true;
}

// The handle of a started request: its reference goes.
uint32_t Started(stru_CBMD_PLAYER *p, uint32_t *puiRet) {
    // The id is read before the reference is dropped, because p is not touched after
    // Cbmd_Player_Release. From then on the caller holds only the id, and *puiRet is 0.
    SetRet(puiRet, 0);
    const uint32_t uiId = p->uiPlayerId.load();
    Cbmd_Player_Release(p);
    return uiId;
}

// strnlen reads at most 256 bytes, so a 255-character path passes and a longer one is refused
// without scanning the rest. NULL counts as not too long, so a caller that needs a path checks for
// NULL itself.
bool PathTooLong(const char *pucPath) { return pucPath != nullptr && strnlen(pucPath, kMaxPathLen + 1) > kMaxPathLen; }

// A control's player: with a reference, or NULL (1 to the caller).
stru_CBMD_PLAYER *ControlPlayer(uint32_t uiPlayerId) {
    // NULL covers both "not initialised" and "no player with this id". A non-NULL result carries a
    // reference that each control drops on every path before it returns.
    if (NotInit()) return nullptr;
    return Cbmd_Player_FindById(uiPlayerId);
}

// Live players are refused by wipe, add, and sync-type changes, and are the only ones that accept
// a stream change.
bool IsLive(const stru_CBMD_PLAYER *p) { return p->ucPlayerType.load() == EN_CBMD_PLAYER_TYPE_LIVE; }

// Builds the cloud part of a player on a zeroed allocation. Cbmd_CDown_CloudRequest writes the
// road id into c->uiRoadId and receives the player id, so delivered frames find their player
// through Cbmd_Player_CloudDeliverAV. On a refused request, the allocation is freed and NULL is
// returned.
stru_CBMD_PLAYER_CLOUDPLY *CloudPlyCreate(uint64_t llidPeerCid, const char *pucEid, const char *pucDay,
                                          uint32_t uiPlayerId) {
    auto *c = static_cast<stru_CBMD_PLAYER_CLOUDPLY *>(COS_MALLOCCLR(sizeof(stru_CBMD_PLAYER_CLOUDPLY)));
    if (c == nullptr) return nullptr;
    if (Cbmd_CDown_CloudRequest(pucEid, llidPeerCid, uiPlayerId, pucDay, Cbmd_Player_OnChannelState,
                                Cbmd_Player_CloudDeliverAV, &c->uiRoadId) != COS_OK) {
        COS_FREE(c);
        return nullptr;
    }
    // Per-medium frame counters that Cbmd_Player_CloudDeliverAV hands to the caches,
    // post-incremented on each written frame.
    c->usVideoSeq = 0;
    c->usAudioSeq = 0;
    return c;
}

}  // namespace

// ----------------------------------------------------------------- requests

uint32_t Cbmd_Player_Req_StartLiveStream(uint64_t llidPeerCid, int32_t iMicId, int32_t iCameraId, int32_t iStreamId,
                                         uint32_t *puiRet) {
    if (NotInit()) return 0;
    // A live player already open for the same peer, mic, camera, and stream is not opened twice.
    // The lookup reference is dropped, code 1 is set, and handle 0 is returned.
    if (stru_CBMD_PLAYER *old = Cbmd_Player_FindLive(llidPeerCid, iMicId, iCameraId, iStreamId)) {
        COS_LOG_INFO(CBMD_PLAYER_LOGSTR, "player have start");
        Cbmd_Player_Release(old);
        SetRet(puiRet, 1);
        return 0;
    }
    stru_CBMD_PLAYER *p = Cbmd_Player_Alloc();
    if (p == nullptr) {
        SetRet(puiRet, 3);
        return 0;
    }
    // The stream identity is stored before the channel is created, so a discarded player is
    // released with its fields already set.
    p->ucPlayerType.store(EN_CBMD_PLAYER_TYPE_LIVE);
    p->llidPeerCid.store(llidPeerCid);
    p->iMicId.store(iMicId);
    p->iCameraId.store(iCameraId);
    p->iStreamId.store(iStreamId);
    uint32_t uiChannel = 0;
    // A zero channel id counts as a failure just like a non-OK status. Cbmd_Player_Discard then
    // frees the slot, and code 2 is returned.
    if (TrasStream_CreateLiveChannel(llidPeerCid, iMicId, iCameraId, iStreamId, &uiChannel) != COS_OK ||
        uiChannel == 0) {
        Cbmd_Player_Discard(p);
        SetRet(puiRet, 2);
        return 0;
    }
    p->uiChannelId.store(uiChannel);
    COS_LOG_INFO(CBMD_PLAYER_LOGSTR,
                 "player[%p] live stream create llidPeerCid[%llu], iMicId[%d], iCameraId[%d], iStreamId[%d]",
                 static_cast<void *>(p), static_cast<unsigned long long>(llidPeerCid), iMicId, iCameraId, iStreamId);
    return Started(p, puiRet);
}

uint32_t Cbmd_Player_Req_StartRecordStream(uint64_t llidPeerCid, const char *pucFileName, uint32_t *puiRet) {
    // Here an allocation failure sets code 4, where the other starts use 3.
    if (NotInit()) return 0;
    stru_CBMD_PLAYER *p = Cbmd_Player_Alloc();
    if (p == nullptr) {
        SetRet(puiRet, 4);
        return 0;
    }
    p->ucPlayerType.store(EN_CBMD_PLAYER_TYPE_RECORD);
    p->llidPeerCid.store(llidPeerCid);
    uint32_t uiChannel = 0;
    // A NULL file name is only caught after allocation, so that slot is discarded too. The log
    // prints an empty string in place of NULL.
    if (pucFileName == nullptr || TrasStream_CreateFileChannel(llidPeerCid, pucFileName, &uiChannel) != COS_OK ||
        uiChannel == 0) {
        COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "create channel fail llidPeerCid[%llu] pucFileName[%s]",
                    static_cast<unsigned long long>(llidPeerCid), pucFileName != nullptr ? pucFileName : "");
        Cbmd_Player_Discard(p);
        SetRet(puiRet, 2);
        return 0;
    }
    p->uiChannelId.store(uiChannel);
    return Started(p, puiRet);
}

// The start both cloud streams share: the event id and the MP4 path
// checked (a path that does not fit is refused, not cut: the file would land
// elsewhere), a player taken with its type, peer and MP4 output set. NULL,
// with *puiRet set where a code is given, when any of it fails.
static stru_CBMD_PLAYER *CloudPlayerNew(uint8_t ucType, uint64_t llidPeerCid, const char *pucEid, uint8_t ucMp4Output,
                                        const char *pucMp4Path, uint32_t *puiRet) {
    // The event id is required by both cloud transfers; without it, code 4 is set and nothing is
    // allocated.
    if (pucEid == nullptr) {
        COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "inparm pucEid");
        SetRet(puiRet, 4);
        return nullptr;
    }
    // A path that is too long returns NULL without writing *puiRet, so the caller's code is left
    // as it was.
    if (PathTooLong(pucMp4Path)) {
        COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "inparm pucMp4Path");
        return nullptr;
    }
    stru_CBMD_PLAYER *p = Cbmd_Player_Alloc();
    if (p == nullptr) {
        SetRet(puiRet, 3);
        return nullptr;
    }
    // The length check above guarantees that the whole path fits in the 255 bytes copied.
    if (pucMp4Path != nullptr) std::strncpy(p->aucMp4OutFile, pucMp4Path, kMaxPathLen);
    p->ucPlayerType.store(ucType);
    p->llidPeerCid.store(llidPeerCid);
    p->ucMp4Output = ucMp4Output;
    return p;
}

// The player is allocated first because the cloud request needs its id. If the transfer refuses,
// the player is discarded with code 2.
uint32_t Cbmd_Player_Req_StartCloudStream(uint64_t llidPeerCid, const char *pucEid, const char *pucDay,
                                          uint8_t ucMp4Output, const char *pucMp4Path, uint32_t *puiRet) {
    if (NotInit()) return 0;
    stru_CBMD_PLAYER *p =
        CloudPlayerNew(EN_CBMD_PLAYER_TYPE_CLOUD, llidPeerCid, pucEid, ucMp4Output, pucMp4Path, puiRet);
    if (p == nullptr) return 0;
    p->pstCloudPly = CloudPlyCreate(llidPeerCid, pucEid, pucDay, p->uiPlayerId.load());
    if (p->pstCloudPly == nullptr) {
        Cbmd_Player_Discard(p);
        SetRet(puiRet, 2);
        return 0;
    }
    COS_LOG_INFO(CBMD_PLAYER_LOGSTR, "player[%p] cloud stream create llidPeerCid[%llu] pucEid[%s]",
                 static_cast<void *>(p), static_cast<unsigned long long>(llidPeerCid), pucEid);
    return Started(p, puiRet);
}

uint32_t Cbmd_Player_Req_StartCloudStreamEx(uint64_t llidPeerCid, uint32_t uiFileType, const char *pucDay,
                                            const char *pucEid, uint8_t ucVersion, uint8_t ucMp4Output,
                                            const char *pucMp4Path, uint32_t *puiRet) {
    if (NotInit()) return 0;
    // Version 'a' takes the older cloud path, where uiFileType is not used. Version 'b' takes the
    // CDOWN path. Any other version sets code 3 before anything is allocated.
    if (ucVersion == 'a') {
        return Cbmd_Player_Req_StartCloudStream(llidPeerCid, pucEid, pucDay, ucMp4Output, pucMp4Path, puiRet);
    }
    if (ucVersion != 'b') {
        COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "ucVersion[%c] error, llidPeerCid[%llu], pucDay[%s], uiFileType[%u], pucEid[%s]",
                    ucVersion, static_cast<unsigned long long>(llidPeerCid), pucDay != nullptr ? pucDay : "",
                    uiFileType, pucEid != nullptr ? pucEid : "");
        SetRet(puiRet, 3);
        return 0;
    }
    stru_CBMD_PLAYER *p =
        CloudPlayerNew(EN_CBMD_PLAYER_TYPE_CDOWN, llidPeerCid, pucEid, ucMp4Output, pucMp4Path, puiRet);
    if (p == nullptr) return 0;
    const uint32_t uiId = p->uiPlayerId.load();
    // The returned play id of 0 means the transfer refused. Only the state callback is registered
    // on this path, with no frame callback.
    p->uiCDownPlayId = Cbmd_CDown_StartPlay(pucEid, llidPeerCid, uiId, pucDay, uiFileType, Cbmd_Player_OnChannelState);
    if (p->uiCDownPlayId == 0) {
        Cbmd_Player_Discard(p);
        SetRet(puiRet, 2);
        return 0;
    }
    COS_LOG_INFO(CBMD_PLAYER_LOGSTR, "uiUserId[%u],player[%p] cloud stream create llidPeerCid[%llu] pucEid[%s]", uiId,
                 static_cast<void *>(p), static_cast<unsigned long long>(llidPeerCid), pucEid);
    return Started(p, puiRet);
}

uint32_t Cbmd_Player_Req_StartCloudPlay(uint64_t llidPeerCid, uint32_t uiFileType, const char *pucDay,
                                        const char *pucEid, uint8_t ucVersion, uint32_t *puiRet) {
    // A plain cloud play: no MP4 output and no path.
    return Cbmd_Player_Req_StartCloudStreamEx(llidPeerCid, uiFileType, pucDay, pucEid, ucVersion, 0, nullptr, puiRet);
}

uint32_t Cbmd_Player_Req_StartCloudMp4Out(uint64_t llidPeerCid, uint32_t uiFileType, const char *pucDay,
                                          const char *pucEid, uint8_t ucVersion, const char *pucMp4Path,
                                          uint32_t *puiRet) {
    // The path is required here. A NULL or overlong path returns 0 before the init check and
    // without writing *puiRet.
    if (pucMp4Path == nullptr || PathTooLong(pucMp4Path)) return 0;
    return Cbmd_Player_Req_StartCloudStreamEx(llidPeerCid, uiFileType, pucDay, pucEid, ucVersion, 1, pucMp4Path,
                                              puiRet);
}

uint32_t Cbmd_Player_Req_StartLocalMp4(const char *pucFileName, uint32_t *puiRet) {
    if (NotInit()) return 0;
    // A NULL name sets code 4, an allocation failure 3, and a demuxer setup failure 2. No peer id
    // is stored for a local file.
    if (pucFileName == nullptr) {
        COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "inparm pucFileName");
        SetRet(puiRet, 4);
        return 0;
    }
    stru_CBMD_PLAYER *p = Cbmd_Player_Alloc();
    if (p == nullptr) {
        SetRet(puiRet, 3);
        return 0;
    }
    p->ucPlayerType.store(EN_CBMD_PLAYER_TYPE_LOCALMP4);
    p->pstMp4LCPly = Cbmd_Player_Mp4LCPlyAlloc(p->uiPlayerId.load(), pucFileName);
    if (p->pstMp4LCPly == nullptr) {
        Cbmd_Player_Discard(p);
        SetRet(puiRet, 2);
        return 0;
    }
    COS_LOG_INFO(CBMD_PLAYER_LOGSTR, "player[%p] mp4 create pucFileName[%s]", static_cast<void *>(p), pucFileName);
    return Started(p, puiRet);
}

uint32_t Cbmd_Player_CloudPlyFree(stru_CBMD_PLAYER_CLOUDPLY *pstCloudPly) {
    if (pstCloudPly == nullptr) return COS_ERR;
    // The road is stopped before the writers are deleted. Each writer is taken out with exchange,
    // so it is deleted at most once and the field reads NULL afterwards; a NULL writer is skipped.
    Cbmt_Cloud_StopStream(pstCloudPly->uiRoadId, 3);
    if (stru_MEDT_PLAY_CACHE *w = pstCloudPly->hVideoWriter.exchange(nullptr)) Medt_VPlay_deleteWriteHandle(w);
    if (stru_MEDT_PLAY_CACHE *w = pstCloudPly->hAudioWrite.exchange(nullptr)) Medt_APlay_deleteWriteHandle(w);
    COS_FREE(pstCloudPly);
    return COS_OK;
}

uint32_t Cbmd_Player_CloudDeliverAV(uint32_t uiPlayerId, uint32_t uiAVType, const uint8_t *pucFrame, uint32_t uiLen,
                                    uint32_t uiKeyFrame, uint32_t uiRtpTime) {
    // Frames find their player by id. An id with no player returns COS_ERR; otherwise the
    // reference taken here is released at the end on every branch.
    stru_CBMD_PLAYER *p = Cbmd_Player_FindById(uiPlayerId);
    if (p == nullptr) return COS_ERR;
    // The transfer hands RTP times: H.264 runs a 90 kHz clock, audio one of
    // its sample rate; the caches take milliseconds.
    const uint32_t uiRate = uiAVType == kVideo ? 90000u
                            : p->stAVDes.stAudioDes.uiSampleRate != 0 ? p->stAVDes.stAudioDes.uiSampleRate
                                                                      : 8000u;
    // The product is formed in 64 bits because uiRtpTime times 1000 can pass 2^32. For video,
    // 180000 * 1000 / 90000 = 2000 ms. For audio at 16000 Hz, 32000 gives 2000 ms. Without an
    // audio description, the rate falls back to 8000.
    const auto uiTimeMs = static_cast<uint32_t>(uint64_t{uiRtpTime} * 1000 / uiRate);
    void *pv = static_cast<void *>(p);
    stru_CBMD_PLAYER_CLOUDPLY *c = p->pstCloudPly;
    uint32_t uiRet = COS_OK;
    uint32_t uiErr = 0;
    // Without its cloud part, the player cannot write, and the call returns COS_ERR.
    if (c == nullptr) {
        COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "player[%p] pstCloudPly", pv);
        uiRet = COS_ERR;
    } else if (uiAVType == kVideo) {
        stru_MEDT_PLAY_CACHE *w = c->hVideoWriter.load();
        if (w == nullptr) {
            COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "player[%p] hVideoWriter", pv);
            uiRet = COS_ERR;
        } else {
            // A nonzero key flag becomes MEDT_PLAY_FRAME_I, and anything else becomes 0. The
            // cache's error word is collected but not looked at.
            Medt_VPlay_WriteFrame(w, pucFrame, uiLen, uiKeyFrame != 0 ? MEDT_PLAY_FRAME_I : 0, 0, uiTimeMs,
                                  c->usVideoSeq++, &uiErr);
        }
    } else if (uiAVType == kAudio) {
        // A missing audio writer, like an unknown AV type below, is only logged; the call still
        // returns COS_OK, unlike the video branch.
        stru_MEDT_PLAY_CACHE *w = c->hAudioWrite.load();
        if (w == nullptr) {
            COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "player[%p] hAudioWrite", pv);
        } else {
            Medt_APlay_WriteFrame(w, pucFrame, uiLen, 0, uiTimeMs, c->usAudioSeq++, &uiErr);
        }
    } else {
        COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "player[%p] not know av type", pv);
    }
    Cbmd_Player_Release(p);
    return uiRet;
}

// ------------------------------------------------------------------ queries

uint32_t Cbmd_Player_GetVideoFrmNum(uint32_t uiPlayerId, uint32_t *puiCount) {
    stru_CBMD_PLAYER *p = ControlPlayer(uiPlayerId);
    if (p == nullptr) return COS_ERR;
    uint32_t uiRet = COS_ERR;
    // The acquire load makes a track published with a release store visible with its fields set.
    stru_CBMD_PLAYER_TRAK *v = p->pstVTrak.load(std::memory_order_acquire);
    if (v == nullptr) {
        COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "not create ok");
    } else {
        uint32_t uiCount = 0;
        // Cbmd_Player_GetUnreadCnt answers COS_ERR both for an empty cache and for a missing video
        // handle, with the count 0 in either case.
        uiRet = Cbmd_Player_GetUnreadCnt(v->pstCbmtFrmReader, &uiCount);
        if (puiCount != nullptr) *puiCount = uiCount;
    }
    Cbmd_Player_Release(p);
    return uiRet;
}

uint32_t Cbmd_Player_GetMp4TotalTime(const char *pucFileName, uint32_t *puiTotalMs) {
    if (pucFileName == nullptr || puiTotalMs == nullptr) return COS_ERR;
    // This needs neither initialisation nor a player. Any negative demuxer result becomes COS_ERR.
    return Mefc_Mp4DeMuxer_GetTotalTime(pucFileName, puiTotalMs) < 0 ? COS_ERR : COS_OK;
}

// ----------------------------------------------------------------- controls

uint32_t Cbmd_Player_ChangeLiveStream(uint32_t uiPlayerId, int32_t iMicId, int32_t iCameraId, int32_t iStreamId) {
    stru_CBMD_PLAYER *p = ControlPlayer(uiPlayerId);
    if (p == nullptr) return COS_ERR;
    uint32_t uiRet = COS_ERR;
    if (!IsLive(p)) {
        COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "player[%p] not support change", static_cast<void *>(p));
    } else {
        // The change is passed to the transfer on the player's peer and channel, and the call
        // reports COS_OK once the change is passed on.
        TrasStream_ChangeLiveStream(p->llidPeerCid.load(), p->uiChannelId.load(), iMicId, iCameraId, iStreamId);
        COS_LOG_INFO(CBMD_PLAYER_LOGSTR, "player[%p] change stream iMicId[%d], iCameraId[%d], iStreamId[%d]",
                     static_cast<void *>(p), iMicId, iCameraId, iStreamId);
        uiRet = COS_OK;
    }
    Cbmd_Player_Release(p);
    return uiRet;
}

uint32_t Cbmd_Player_SetLiveVideoDelay(uint32_t uiPlayerId, uint8_t ucLevel) {
    stru_CBMD_PLAYER *p = ControlPlayer(uiPlayerId);
    if (p == nullptr) return COS_ERR;
    // The level is stored even for a player that is not live; that case only draws a warning.
    if (!IsLive(p)) COS_LOG_WARN(CBMD_PLAYER_LOGSTR, "this player is not alive");
    p->ucLiveDelay.store(ucLevel);
    Cbmd_Player_Release(p);
    return COS_OK;
}

uint32_t Cbmd_Player_WipeStream(uint32_t uiPlayerId, uint8_t ucAVFlag) {
    stru_CBMD_PLAYER *p = ControlPlayer(uiPlayerId);
    if (p == nullptr) return COS_ERR;
    void *pv = static_cast<void *>(p);
    uint32_t uiRet = COS_ERR;
    // A wipe is refused when the player is live, when either medium is already wiped (value 1), or
    // when either track is missing. A flag other than 1 or 2 falls through with COS_ERR and
    // nothing changed.
    if (IsLive(p)) {
        COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "player[%p] is alive, can't wipe you kan use Cbmd_Player_ChangeLiveStream", pv);
    } else if (p->ucAudioWipe.load() == 1) {
        COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "player[%p] have wipe audio", pv);
    } else if (p->ucVideoWipe.load() == 1) {
        COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "player[%p] have wipe video", pv);
    } else if (p->pstVTrak.load() == nullptr) {
        COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "player[%p] have no video,can't wipe", pv);
    } else if (p->pstATrak.load() == nullptr) {
        COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "player[%p] have no audio,can't wipe", pv);
    } else if (ucAVFlag == kVideo || ucAVFlag == kAudio) {
        (ucAVFlag == kVideo ? p->ucVideoWipe : p->ucAudioWipe).store(1);
        Cbmd_Player_SetAVSyncType(p->pstAVSync, 1);  // the other medium on its own clock
        COS_LOG_INFO(CBMD_PLAYER_LOGSTR, "player[%p] wipe stream ucAVFlag[%d]", pv, ucAVFlag);
        uiRet = COS_OK;
    }
    Cbmd_Player_Release(p);
    return uiRet;
}

uint32_t Cbmd_Player_AddStream(uint32_t uiPlayerId, uint8_t ucAVFlag) {
    stru_CBMD_PLAYER *p = ControlPlayer(uiPlayerId);
    if (p == nullptr) return COS_ERR;
    void *pv = static_cast<void *>(p);
    uint32_t uiRet = COS_OK;
    if (IsLive(p)) {
        COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "player[%p] is alive, can't add, you kan use Cbmd_Player_ChangeLiveStream", pv);
        uiRet = COS_ERR;
    } else if (ucAVFlag == kVideo && p->ucVideoWipe.load() != 1) {
        COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "player[%p] not wipe video", pv);
        uiRet = COS_ERR;
    } else if (ucAVFlag == kAudio && p->ucAudioWipe.load() != 1) {
        COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "player[%p] not wipe audio", pv);
        uiRet = COS_ERR;
    } else {
        // The value 2 marks a medium added back. A flag other than 1 or 2 reaches this branch too:
        // it changes no wipe byte but still resets the sync type to 0 and returns COS_OK.
        if (ucAVFlag == kVideo || ucAVFlag == kAudio) (ucAVFlag == kVideo ? p->ucVideoWipe : p->ucAudioWipe).store(2);
        Cbmd_Player_SetAVSyncType(p->pstAVSync, 0);
    }
    Cbmd_Player_Release(p);
    return uiRet;
}

uint32_t Cbmd_Player_SetStreamSyncType(uint32_t uiPlayerId, uint8_t ucSyncType) {
    stru_CBMD_PLAYER *p = ControlPlayer(uiPlayerId);
    if (p == nullptr) return COS_ERR;
    uint32_t uiRet = COS_ERR;
    if (IsLive(p)) {
        COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "player[%p] is live, no sync", static_cast<void *>(p));
    } else {
        COS_LOG_INFO(CBMD_PLAYER_LOGSTR, "player[%p] set ucSyncType[%d]", static_cast<void *>(p), ucSyncType);
        // The sync layer's answer is returned as the call's result.
        uiRet = Cbmd_Player_SetAVSyncType(p->pstAVSync, ucSyncType);
    }
    Cbmd_Player_Release(p);
    return uiRet;
}

uint32_t Cbmd_Player_PauseStream(uint32_t uiPlayerId) {
    stru_CBMD_PLAYER *p = ControlPlayer(uiPlayerId);
    if (p == nullptr) return COS_ERR;
    uint8_t ucNone = 0;
    // The compare-exchange moves the flag from 0 to 1 only. A flag already at 1, or at 3 while a
    // resume is pending, is left alone and logged as paused.
    if (p->ucPauseFlag.compare_exchange_strong(ucNone, 1)) {
        COS_LOG_INFO(CBMD_PLAYER_LOGSTR, "task[%p] pause", static_cast<void *>(p));
    } else {
        COS_LOG_INFO(CBMD_PLAYER_LOGSTR, "have pause");
    }
    Cbmd_Player_Release(p);
    return COS_OK;
}

uint32_t Cbmd_Player_ResumeStream(uint32_t uiPlayerId) {
    stru_CBMD_PLAYER *p = ControlPlayer(uiPlayerId);
    if (p == nullptr) return COS_ERR;
    uint8_t ucFlag = p->ucPauseFlag.load();
    bool bResumed = false;
    while (ucFlag != 0 && !bResumed) bResumed = p->ucPauseFlag.compare_exchange_weak(ucFlag, 3);
    if (bResumed) {
        COS_LOG_INFO(CBMD_PLAYER_LOGSTR, "task[%p] Resume", static_cast<void *>(p));
    } else {
        COS_LOG_INFO(CBMD_PLAYER_LOGSTR, "not pause");
    }
    Cbmd_Player_Release(p);
    return COS_OK;
}

uint32_t Cbmd_Player_SeekStream(uint32_t uiPlayerId, uint32_t uiPlayTime) {
    stru_CBMD_PLAYER *p = ControlPlayer(uiPlayerId);
    if (p == nullptr) return COS_ERR;
    // Only one seek is taken at a time; while one is pending, the call returns COS_OK without
    // changing the target.
    if (p->ucSeekStatus.load() != EN_CBMD_PLAYER_SEEK_NONE) {
        COS_LOG_INFO(CBMD_PLAYER_LOGSTR, "have seek");
        Cbmd_Player_Release(p);
        return COS_OK;
    }
    // Both start words are read under the pool lock, so they come from the same start.
    Cbmd_Player_PoolLock();
    const uint32_t uiStartMs = p->uiStartTS;
    const uint32_t uiStartSec = p->uiStartTSB;
    Cbmd_Player_PoolUnLock();
    // In 64 bits: the sum may pass 2^32; whole days move into the seconds
    // part so the ms part stays below one day.
    const uint64_t t = static_cast<uint64_t>(uiStartMs) + uiPlayTime;
    // With start ms 86,000,000, play 1,000,000, and start seconds 0, t = 87,000,000 fits and stays
    // in the ms word. With start seconds 100, one day is carried: the ms word becomes 600,000 and
    // the seconds word 86,500.
    if (uiStartSec == 0 && t <= UINT32_MAX) {
        p->uiSeekTS = static_cast<uint32_t>(t);
        p->uiSeekTSB = 0;
    } else {
        const uint64_t days = t / kDayMs;
        p->uiSeekTS = static_cast<uint32_t>(t - days * kDayMs);
        p->uiSeekTSB = static_cast<uint32_t>(uiStartSec + days * kDaySec);
    }
    // The status is stored after both target words, so a reader that sees SEEK_REQ also sees the
    // target.
    p->ucSeekStatus.store(EN_CBMD_PLAYER_SEEK_REQ);
    COS_LOG_INFO(CBMD_PLAYER_LOGSTR, "task[%p] seek uiPlayTime[%u]", static_cast<void *>(p), uiPlayTime);
    Cbmd_Player_Release(p);
    return COS_OK;
}

uint32_t Cbmd_Player_SeekStreamEx(uint32_t uiPlayerId, uint32_t uiPlayTS, uint32_t uiPlayTSB) {
    stru_CBMD_PLAYER *p = ControlPlayer(uiPlayerId);
    if (p == nullptr) return COS_ERR;
    // Like the relative seek: taken when no seek is pending.
    if (p->ucSeekStatus.load() != EN_CBMD_PLAYER_SEEK_NONE) {
        COS_LOG_INFO(CBMD_PLAYER_LOGSTR, "have seek");
    } else {
        // The absolute target is taken as given, with no day carry between the two words.
        p->uiSeekTS = uiPlayTS;
        p->uiSeekTSB = uiPlayTSB;
        p->ucSeekStatus.store(EN_CBMD_PLAYER_SEEK_REQ);
        COS_LOG_INFO(CBMD_PLAYER_LOGSTR, "task[%p] seek uiPlayTS[%u], uiPlayTSB[%u]", static_cast<void *>(p), uiPlayTS,
                     uiPlayTSB);
    }
    Cbmd_Player_Release(p);
    return COS_OK;
}
