// Inside the player pool (module 11): the player record, its tracks, the
// memory readers over the play caches and the audio/video sync record, and
// the functions the pool's files share. Included only by sdk/playback and
// its tests.
//
// Records and threads. A player record is written by the thread that starts
// it (before its handle is handed out), by the transport's event thread
// (state reports), by the consumer's thread (reads) and by the player thread
// (the stop count and the close). Every byte two of them write is atomic
// (state, stop count, pause, seek and wipe bytes, a track's status); the
// track pointers are published with release once the track is whole.
//
// Closing. Every entry that touches a record holds a reference on it
// (Cbmd_Player_FindById ... Cbmd_Player_Release) for the whole of its work;
// the close marks the record closing and waits until no reference is held
// before it frees the tracks, so a consumer still inside a read when the 21
// passes are over finishes first instead of reading freed tracks.
#pragma once

#include <atomic>
#include <cstdint>

#include "cbmd_cdown.h"
#include "cbmd_player.h"
#include "medt_types.h"

struct stru_MEDT_PLAY_READ_HANDLE;

constexpr const char *CBMD_PLAYER_LOGSTR = "PID_CBMD_PLAYER";
constexpr const char *CBMD_READER_LOGSTR = "PID_CBMD_PLAYER_READER";
constexpr const char *CBMD_PSYNC_LOGSTR = "PID_CBMD_PSYNC";

constexpr uint32_t CBMD_PLAYER_SLOTS = 32;
constexpr uint32_t CBMD_PLAYER_STOP_PASSES = 21;  // passes a stopped player is kept before its close

enum EN_CBMD_PLAYER_TYPE : uint8_t {
    EN_CBMD_PLAYER_TYPE_LIVE = 1,
    EN_CBMD_PLAYER_TYPE_RECORD = 2,
    EN_CBMD_PLAYER_TYPE_CLOUD = 3,     // through the cloud media transfer
    EN_CBMD_PLAYER_TYPE_LOCALMP4 = 4,
    EN_CBMD_PLAYER_TYPE_DC = 5,        // a push channel a viewer opened towards this device
    EN_CBMD_PLAYER_TYPE_CDOWN = 6,     // through the cloud download
    EN_CBMD_PLAYER_TYPE_UNSET = 99,
};

enum EN_CBMD_PLAYER_FSM : uint8_t {
    EN_CBMD_PLAYER_FSM_FREE = 0,
    EN_CBMD_PLAYER_FSM_CREATED = 1,
    EN_CBMD_PLAYER_FSM_RUNNING = 2,
    EN_CBMD_PLAYER_FSM_ENDED = 3,      // the source ended; buffered frames still go out
    EN_CBMD_PLAYER_FSM_STOPPING = 50,  // '2': no more frames, the owner must stop it
    EN_CBMD_PLAYER_FSM_CLOSE = 51,     // '3': the player thread closes it
};

enum EN_CBMD_PLAYER_SEEK : uint8_t {
    EN_CBMD_PLAYER_SEEK_NONE = 0,
    EN_CBMD_PLAYER_SEEK_REQ = 1,
    EN_CBMD_PLAYER_SEEK_INCACHE = 2,
    EN_CBMD_PLAYER_SEEK_AUDIO = 3,
    EN_CBMD_PLAYER_SEEK_SOURCE = 101,
    EN_CBMD_PLAYER_SEEK_WAIT = 102,
};

// Track status.
constexpr uint8_t CBMD_TRAK_NORMAL = 1;
constexpr uint8_t CBMD_TRAK_NODATA = 64;
constexpr uint8_t CBMD_TRAK_FAILED = 65;

// The source's end when its data ran out.
constexpr uint32_t CBMD_PLAYER_ERR_NODATA = 17;

// A memory reader: one play-cache read handle behind one set of calls.
struct stru_CBMD_PLAYER_READER {
    uint8_t ucAVType;  // 1 video, 2 audio; any other: no handle
    stru_MEDT_PLAY_READ_HANDLE *hVReader;
    stru_MEDT_PLAY_READ_HANDLE *hAReader;
};

struct stru_CBMD_PLAYER_TRAK {
    uint8_t ucNeedIFrame;
    uint8_t ucBeWakeUp;
    std::atomic<uint8_t> ucTrakStatus;  // also written by the source's reports
    uint8_t ucDesChange;
    uint32_t uiRetry;
    uint32_t uiNeedPCT;
    uint8_t *pucFrame;
    uint32_t uiFrameLen;
    uint32_t uiPlayTS;
    uint32_t uiReadCount;
    stru_CBMD_PLAYER_READER *pstCbmtFrmReader;
    uint32_t uiTS;   // milliseconds part of the pending frame
    uint32_t uiTSB;  // seconds part
    // The live supply's last answer of the cache's newest key frame, and
    // the key frames ahead when it was asked: asked again only when the
    // reader passes a key frame or a new one was written.
    int32_t iKeyAhead;  // -1: not asked yet
    uint32_t uiKeyTS;
    uint32_t uiKeyTSB;
};

// One side of the sync record.
struct stru_CBMD_PSYNC_SIDE {
    uint32_t uiLastTS;    // play time of the last frame declared due; all ones: none
    uint32_t uiBaseTS;    // play time at the base
    uint32_t uiBaseTick;  // tick at the base; 0: no base
};

struct stru_CBMD_PLAYER_PSYNC {
    uint8_t ucSyncType;  // 0 both paced and compared, 1 each alone, 2 audio follows video, 3 video follows audio
    stru_CBMD_PSYNC_SIDE stVideo;
    stru_CBMD_PSYNC_SIDE stAudio;
};

constexpr uint32_t CBMD_PSYNC_NONE = UINT32_MAX;

struct stru_MEDT_PLAY_CACHE;

// A cloud media transfer player's side of the transfer: the play caches it
// fills from the transfer's frame callback.
struct stru_CBMD_PLAYER_CLOUDPLY {
    uint32_t uiRoadId;
    uint16_t usVideoSeq;
    uint16_t usAudioSeq;
    std::atomic<stru_MEDT_PLAY_CACHE *> hVideoWriter;
    std::atomic<stru_MEDT_PLAY_CACHE *> hAudioWrite;
};

struct stru_CBMD_MP4LCPLY;
struct stru_CBMD_MP4REC;

struct stru_CBMD_PLAYER {
    std::atomic<uint32_t> uiPlayerId;
    std::atomic<uint8_t> ucPlayerFsm;
    std::atomic<uint8_t> ucPlayerType;
    std::atomic<uint8_t> ucLiveDelay;
    std::atomic<uint8_t> ucPauseFlag;
    std::atomic<uint8_t> ucAutoPause;
    std::atomic<uint8_t> ucSeekStatus;
    std::atomic<uint8_t> ucAudioWipe;
    std::atomic<uint8_t> ucVideoWipe;
    uint8_t ucMp4Output;
    std::atomic<uint32_t> uiStopCount;
    char aucMp4OutFile[256];
    std::atomic<int32_t> iMicId;
    std::atomic<int32_t> iCameraId;
    std::atomic<int32_t> iStreamId;
    std::atomic<uint32_t> uiErrCode;
    std::atomic<uint32_t> uiChannelId;
    std::atomic<uint64_t> llidPeerCid;
    uint32_t uiSeekTS;
    uint32_t uiSeekTSB;
    uint32_t uiStartTS;   // under the pool lock
    uint32_t uiStartTSB;
    std::atomic<stru_CBMD_PLAYER_TRAK *> pstVTrak;
    std::atomic<stru_CBMD_PLAYER_TRAK *> pstATrak;
    stru_CBMD_PLAYER_PSYNC *pstAVSync;
    stru_CBMD_MP4LCPLY *pstMp4LCPly;
    stru_CBMD_MP4REC *pstMp4Rec;
    uint32_t uiCDownPlayId;
    uint32_t hMp4Output;
    stru_CBMD_PLAYER_CLOUDPLY *pstCloudPly;
    struct_MEDT_AV_DES stAVDes;
    // Closing guard: references held by the entries working on the record,
    // and the mark the close sets before it waits for them to go.
    std::atomic<uint32_t> uiRefs;
    std::atomic<uint8_t> ucClosing;
};

// ------------------------------------------------------------------ pool
// Test hooks: with manual mode on, no player thread is started and the
// tests drive the passes themselves.
void Cbmd_Player_SetManualMode(uint32_t uiOn);
// One pass of the player thread over the slots (the cloud download's step
// first): the units of work done.
uint32_t Cbmd_Player_TaskPass(uint32_t uiTick);

// A free record, its handle the slot's next one, state 1; NULL when all 32
// are busy ("too many node"). Held by a reference: Cbmd_Player_Release.
stru_CBMD_PLAYER *Cbmd_Player_Alloc();
// The player of a handle with a reference taken, or NULL ("not found").
stru_CBMD_PLAYER *Cbmd_Player_FindById(uint32_t uiPlayerId);
// The first player in use with that peer and channel, with a reference
// taken, or NULL (quietly).
stru_CBMD_PLAYER *Cbmd_Player_FindByChannel(uint64_t llidPeerCid, uint32_t uiChannelId);
// The live player of those four values, with a reference taken, or NULL.
stru_CBMD_PLAYER *Cbmd_Player_FindLive(uint64_t llidPeerCid, int32_t iMicId, int32_t iCameraId, int32_t iStreamId);
void Cbmd_Player_Release(stru_CBMD_PLAYER *pstPlayer);
// 1: a unit of work; 0 for NULL.
uint32_t Cbmd_Player_Close(stru_CBMD_PLAYER *pstPlayer);
uint32_t Cbmd_Player_IsInit();
// A record whose start failed after Cbmd_Player_Alloc: the caller's
// reference goes and the slot is free again.
void Cbmd_Player_Discard(stru_CBMD_PLAYER *pstPlayer);
// The pool lock (the players' start times, the pause requests).
void Cbmd_Player_PoolLock();
void Cbmd_Player_PoolUnLock();

uint32_t Cbmd_Player_OnCreateOK(stru_CBMD_PLAYER *pstPlayer);
void Cbmd_Player_OnErr(stru_CBMD_PLAYER *pstPlayer, uint32_t uiCode);
void Cbmd_Player_OnDataMsg(stru_CBMD_PLAYER *pstPlayer, uint32_t uiCode);
void Cbmd_Player_OnSeekMsg(stru_CBMD_PLAYER *pstPlayer, uint32_t uiCode);
uint32_t Cbmd_Player_SndMsg(stru_CBMD_PLAYER *pstPlayer, uint32_t uiStatus, uint32_t uiCode);
uint32_t Cbmd_Player_SndDCMsg(stru_CBMD_PLAYER *pstPlayer, uint32_t uiStatus, uint32_t uiCode);
// Kind 0: the transport's caches of channel id; kind 1: the player's own.
uint32_t Cbmd_Player_CreateAVTrak(stru_CBMD_PLAYER *pstPlayer, uint32_t uiId, uint32_t uiKind);
// des NULL: the player's stAVDes.
uint32_t Cbmd_Player_GetTrakDes(stru_CBMD_PLAYER *pstPlayer, struct_MEDT_AV_DES *pstDes);

// ------------------------------------------------------------ frame supply
// One frame of a track: the reader's key-frame count, or negative.
int32_t Cbmd_Player_GetOnFrame(stru_CBMD_PLAYER *pstPlayer, stru_CBMD_PLAYER_TRAK *pstTrak, uint8_t **ppucFrame,
                               uint32_t *puiLen, uint32_t *puiTS, uint32_t *puiTSB, uint32_t *puiKey,
                               uint32_t *puiFill);
// The live supply (live and DC players): 0 with or without a frame, 1 on failure.
uint32_t Cbmd_Player_GetAliveAV(stru_CBMD_PLAYER *pstPlayer, uint8_t ucAVFlag, uint8_t **ppucFrame, uint32_t *puiLen,
                                uint32_t *puiTS, uint32_t *puiTSB, uint8_t *pucDesChange);
// The recorded supply (its own part): 0 with or without a frame, 1 on failure.
uint32_t Cbmd_Player_GetRecordAV(stru_CBMD_PLAYER *pstPlayer, uint8_t ucAVFlag, uint8_t **ppucFrame, uint32_t *puiLen,
                                 uint32_t *puiTS, uint32_t *puiTSB, uint32_t *puiPlayTS, uint32_t *puiPercent,
                                 uint8_t *pucDesChange);
// The body of every frame read (ucAVFlag 1 video, 2 audio): the time
// output as the public reads give it, and the frame's time pair (ms part,
// seconds part). ucEndMsg: a failed video read of a running player ends its
// stream (status 4, code 1). The viewer tool reads through it for the pair.
uint32_t Cbmd_Player_GetAV(uint32_t uiPlayerId, uint8_t ucAVFlag, uint8_t ucEndMsg, uint8_t **ppucFrame,
                           uint32_t *puiLen, uint32_t *puiTimeStamp, uint32_t *puiTS, uint32_t *puiTSB,
                           uint32_t *puiPercent, uint8_t *pucDesChange);
// Pauses (or resumes) the source by the fill level of a recording's cache.
void Cbmd_Player_CheckLeftData(stru_CBMD_PLAYER *pstPlayer, uint32_t uiFill, uint8_t ucAVFlag);
// The pending frame's play time; the first frame of a track may move the
// player's start time earlier.
void Cbmd_Player_SetTrakPlayTS(stru_CBMD_PLAYER *pstPlayer, stru_CBMD_PLAYER_TRAK *pstTrak);
// Seeking: 0 (also while still seeking), 1 on failure.
uint32_t Cbmd_Player_SeekStep(stru_CBMD_PLAYER *pstPlayer, stru_CBMD_PLAYER_TRAK *pstTrak,
                              stru_CBMD_PLAYER_TRAK *pstOther, uint8_t ucAVFlag);
// 1 the target is served from the caches; 0 not (the seek status tells
// whether the source must seek); -1 on failure.
int32_t Cbmd_Player_IsSeekFromCache(stru_CBMD_PLAYER *pstPlayer, stru_CBMD_PLAYER_TRAK *pstTrak,
                                    stru_CBMD_PLAYER_TRAK *pstOther);
// Moves a track to the first key frame at or after the seek target: 0, 1
// on a read failure, 2 when the reader meets no key frame.
uint32_t Cbmd_Player_SeekTrak(stru_CBMD_PLAYER_TRAK *pstTrak, stru_CBMD_PLAYER *pstPlayer);
uint32_t Cbmd_Player_SendSeekMsg(stru_CBMD_PLAYER *pstPlayer);
// a - b of two time pairs (ms part, seconds part) in ms, as instants.
int64_t Cbmd_Player_TimeDiffB(uint32_t uiMsA, uint32_t uiSecA, uint32_t uiMsB, uint32_t uiSecB);
// Pause and resume of the source by type: 0, or 1 when the type has none.
uint32_t Cbmd_Player_PauseSource(stru_CBMD_PLAYER *pstPlayer);
uint32_t Cbmd_Player_ResumeSource(stru_CBMD_PLAYER *pstPlayer);

// ------------------------------ steps and entries of the players' sources
// (cloud download, local MP4 play and record, cloud media transfer)
uint32_t Cbmd_CDown_UnBlockProcess(uint32_t uiTick);
uint32_t Cbmd_Player_Mp4RecStep(stru_CBMD_PLAYER *pstPlayer);
uint32_t Cbmd_Player_Mp4LCPlyStep(stru_CBMD_PLAYER *pstPlayer);
// MP4 output of a player's own tracks (ucMp4Output): units of work.
uint32_t Cbmd_Player_Mp4OutputStep(stru_CBMD_PLAYER *pstPlayer);
// Closes the output's muxer and tells the owner the outcome (message 18).
uint32_t Cbmd_Player_SndMp4OutPutMsg(stru_CBMD_PLAYER *pstPlayer, uint32_t uiStatus);
uint32_t Cbmd_Player_Mp4LCPlyFree(stru_CBMD_MP4LCPLY *pstPly);
uint32_t Cbmd_Player_StopLCMp4Rec(stru_CBMD_PLAYER *pstPlayer);
uint32_t Cbmd_CDown_PlayStop(uint32_t uiPlayId);
uint32_t Cbmd_Player_CloudPlyFree(stru_CBMD_PLAYER_CLOUDPLY *pstCloudPly);
// The sources' pause, resume, seek and stop entries (cloud media transfer,
// cloud download, local MP4 play).
uint32_t Cbmd_CDown_PlayPause(uint32_t uiPlayId);
uint32_t Cbmd_CDown_PlayResume(uint32_t uiPlayId);
uint32_t Cbmd_CDown_PlaySeek(uint32_t uiPlayId, uint32_t uiMs, uint32_t uiSec);
uint32_t Cbmt_Cloud_Pause(uint32_t uiRoadId);
uint32_t Cbmt_Cloud_Resume(uint32_t uiRoadId);
uint32_t Cbmt_Cloud_SetPlayTime(uint32_t uiRoadId, uint32_t uiMs);
uint32_t Cbmt_Cloud_StopStream(uint32_t uiRoadId, uint32_t uiReason);
stru_CBMD_MP4LCPLY *Cbmd_Player_Mp4LCPlyAlloc(uint32_t uiPlayerId, const char *pucFileName);
uint32_t Cbmd_Player_Mp4LCPlySeek(stru_CBMD_MP4LCPLY *pstPly, uint32_t uiMs, uint32_t uiSec);
uint32_t Cbmd_Player_Mp4LCPlyPause(stru_CBMD_MP4LCPLY *pstPly);
uint32_t Cbmd_Player_Mp4LCPlyResume(stru_CBMD_MP4LCPLY *pstPly);
// The media descriptions of the recorded sources: 0 with *pstDes filled.
uint32_t Cbmd_Player_CloudGetDes(stru_CBMD_PLAYER *pstPlayer, struct_MEDT_AV_DES *pstDes);
uint32_t Cbmd_Player_Mp4LCPlyGetDes(stru_CBMD_MP4LCPLY *pstPly, struct_MEDT_AV_DES *pstDes);
uint32_t Cbmd_CDown_GetAVDes(uint32_t uiPlayId, struct_MEDT_AV_DES *pstDes);

// ------------------------------------------------------- local MP4 play
// The pool of local MP4 play records: cleared by the player pool's init,
// every record closed and freed by its destroy.
uint32_t Cbmd_Player_Mp4LCPlyInit();
uint32_t Cbmd_Player_Mp4LCPlyDestroy();
// One step of a record: the open report, a pending seek, up to ten frames
// into the player's caches; the units of work.
uint32_t Cbmd_Player_Mp4LCPlyProcess(stru_CBMD_MP4LCPLY *pstPly);

// ------------------------------------------------- local MP4 recording
// iMp4FileNum -1: one file (the path ends ".mp4"); else slices named after
// the path, at most that many. 0, or 1 when refused.
uint32_t Cbmd_Player_StartLCMp4Rec(stru_CBMD_PLAYER *pstPlayer, int32_t iMp4FileNum, const char *pucPath);
// The close of a player: the recording closed and renamed at once.
uint32_t Cbmd_Player_Mp4RecClose(stru_CBMD_PLAYER *pstPlayer);

// ------------------------------------------------------------ memory reader
stru_CBMD_PLAYER_READER *Cbmd_Player_MemReaderAlloc(uint32_t uiOwnerKind, uint32_t uiUserId, uint8_t ucAVType,
                                                    uint8_t ucEx);
// Key frames ahead (audio: frames), 0 when no frame, negative on failure;
// *puiErr the cache's code, preset 1000 (1003 description changed).
int32_t Cbmd_Player_ReadFrame(stru_CBMD_PLAYER_READER *pstReader, uint8_t **ppucFrame, uint32_t *puiLen,
                              uint32_t *puiTS, uint32_t *puiTSB, uint32_t *puiKey, uint32_t *puiFill,
                              uint32_t *puiErr);
int32_t Cbmd_Player_ReadNextIFrame(stru_CBMD_PLAYER_READER *pstReader, uint8_t **ppucFrame, uint32_t *puiLen,
                                   uint32_t *puiTS, uint32_t *puiTSB, uint32_t *puiFill, uint32_t *puiErr);
// 1 found, 0 the cache cannot tell (or no handle kind), -1 missing reader or handle.
int32_t Cbmd_Player_GetLastIFrameTS(stru_CBMD_PLAYER_READER *pstReader, uint32_t *puiTS, uint32_t *puiTSB);
int32_t Cbmd_Player_GetDataPCT(stru_CBMD_PLAYER_READER *pstReader);
uint32_t Cbmd_Player_ResetReader(stru_CBMD_PLAYER_READER *pstReader);
// The delete's result; 1 when the handle is missing (the reader goes all the same).
uint32_t Cbmd_Player_ReaderFree(stru_CBMD_PLAYER_READER *pstReader);
uint32_t Cbmd_Player_GetReaderDes(stru_CBMD_PLAYER_READER *pstVReader, stru_CBMD_PLAYER_READER *pstAReader,
                                  struct_MEDT_AV_DES *pstDes);
// 1 when nothing is unread, else 0; the count in *puiCount.
uint32_t Cbmd_Player_GetUnreadCnt(stru_CBMD_PLAYER_READER *pstVReader, uint32_t *puiCount);

// ---------------------------------------------------------------- sync
stru_CBMD_PLAYER_PSYNC *Cbmd_Player_AVSyncAlloc();
uint32_t Cbmd_Player_AVSyncFree(stru_CBMD_PLAYER_PSYNC *pstSync);
uint32_t Cbmd_Player_SetAVSyncType(stru_CBMD_PLAYER_PSYNC *pstSync, uint8_t ucSyncType);
uint32_t Cbmd_Player_AVSyncPause(stru_CBMD_PLAYER_PSYNC *pstSync, uint8_t ucAVType);
uint32_t Cbmd_Player_AVStreamReSync(stru_CBMD_PLAYER_PSYNC *pstSync, uint8_t ucAVType);
// -1 bad argument, 0 due now, 1 too early, 2 no reference yet or too far
// ahead of the other medium, 3 a following medium too far behind.
int32_t Cbmd_Player_AVSync(stru_CBMD_PLAYER_PSYNC *pstSync, uint8_t ucAVType, uint32_t uiPlayTS);
