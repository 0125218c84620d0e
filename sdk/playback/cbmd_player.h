// The player pool (module 11): players turn a media source (a viewer's live
// or record-file channel, a push channel a viewer opens towards this device,
// a cloud or local MP4 recording) into frames for one consumer. Player
// handles: a slot index below 32 plus 32 times the slot's generation; 0 is
// none. A handle kept after its player was closed finds nothing.
#pragma once

#include <cstdint>

#include "medt_types.h"

// Clears the pool and starts the player thread "Cbmd_Player_Task": 0.
uint32_t Cbmd_Player_Init();
// Stops the thread and closes every player: 0.
uint32_t Cbmd_Player_Destory();
// The one state callback of every player source: a transport stream state
// of (peer CID, channel id), or with the CID all ones, of the player whose
// handle is the second value.
void Cbmd_Player_OnChannelState(uint64_t llidCid, uint32_t uiChannelId, uint32_t uiState, uint32_t uiCode);
// A player for the push channel a viewer opened towards this device: its
// handle, or 0 (*puiRet, when given: 3 no free slot).
uint32_t Cbmd_Player_Req_StartDC(uint32_t uiChannelId, uint64_t llidPeerCid, uint32_t *puiRet);
// A DC player's channel id and peer CID: 0, or 1 when the handle names no DC
// player.
uint32_t Cbmd_Player_GetDCId(uint32_t uiPlayerId, uint32_t *puiChannelId, uint64_t *pllidPeerCid);
// Stops a player's stream (its record is closed later by the thread): 0, or
// 1 when the handle names no player.
uint32_t Cbmd_Player_StopStream(uint32_t uiPlayerId);
// The next audio frame of a player (the talk-back pull; one consumer thread
// per player reads its frames), in place: it stays
// valid until the next audio read of that player or its stop. 0 with *puiLen
// 0 when no frame is ready yet; 1 for a stopped, closed or unknown player or
// a read failure (the consumer then stops reading and stops the player).
// ppucFrame and puiLen are required; the time stamp (milliseconds) and the
// buffering percent are optional.
uint32_t Cbmd_Player_GetAudioRaw(uint32_t uiPlayerId, uint8_t **ppucFrame, uint32_t *puiLen, uint32_t *puiTimeStamp,
                                 uint32_t *puiPercent);
// The same with the description-change flag (set when the play cache's
// audio description changed since the last frame handed out).
uint32_t Cbmd_Player_GetAudioRawEx(uint32_t uiPlayerId, uint8_t **ppucFrame, uint32_t *puiLen, uint32_t *puiTimeStamp,
                                   uint32_t *puiPercent, uint8_t *pucDesChange);
// The viewer's players. Start requests return the new player's handle, or
// 0 when none was started; *puiRet (optional) tells why: 0 started, 1 the
// same live stream already plays (the existing player is not returned), 2
// the source could not be started, 3 or 4 (see each request) no free slot
// or a missing argument. Before init: 0, *puiRet untouched.
// Live stream: 3 no free slot.
uint32_t Cbmd_Player_Req_StartLiveStream(uint64_t llidPeerCid, int32_t iMicId, int32_t iCameraId, int32_t iStreamId,
                                         uint32_t *puiRet);
// A recording of the peer by name: 4 no free slot.
uint32_t Cbmd_Player_Req_StartRecordStream(uint64_t llidPeerCid, const char *pucFileName, uint32_t *puiRet);
// A cloud recording through the cloud media transfer; with ucMp4Output
// set its frames go to the MP4 file pucMp4Path (at most 255 characters)
// instead of to reads: 3 no free slot, 4 no event id.
uint32_t Cbmd_Player_Req_StartCloudStream(uint64_t llidPeerCid, const char *pucEid, const char *pucDay,
                                          uint8_t ucMp4Output, const char *pucMp4Path, uint32_t *puiRet);
// ucVersion 'a': as Cbmd_Player_Req_StartCloudStream; 'b': through the
// cloud download. 3 no free slot or another version, 4 no event id.
uint32_t Cbmd_Player_Req_StartCloudStreamEx(uint64_t llidPeerCid, uint32_t uiFileType, const char *pucDay,
                                            const char *pucEid, uint8_t ucVersion, uint8_t ucMp4Output,
                                            const char *pucMp4Path, uint32_t *puiRet);
uint32_t Cbmd_Player_Req_StartCloudPlay(uint64_t llidPeerCid, uint32_t uiFileType, const char *pucDay,
                                        const char *pucEid, uint8_t ucVersion, uint32_t *puiRet);
// A path missing or longer than 255 characters: 0, *puiRet untouched.
uint32_t Cbmd_Player_Req_StartCloudMp4Out(uint64_t llidPeerCid, uint32_t uiFileType, const char *pucDay,
                                          const char *pucEid, uint8_t ucVersion, const char *pucMp4Path,
                                          uint32_t *puiRet);
// A local MP4 file: 3 no free slot, 4 no file name.
uint32_t Cbmd_Player_Req_StartLocalMp4(const char *pucFileName, uint32_t *puiRet);
// Cyclic play of a local MP4 player: the reader starts over at the end
// (flag 1) or stops there (0). 0, or 1 for no such player.
uint32_t Cbmd_Player_CyclePlayMp4(uint32_t uiPlayerId, uint32_t uiFlag);
// MP4 recording of what a live, record-file or DC player plays: one file
// (the path ends ".mp4"; written as ".tmp" until the stop), or slices of
// about ten minutes "PREFIX_YYYYMMDDhhmmss.mp4", at most iMp4FileNum.
// Reports in message 7. 0, or 1 when refused.
uint32_t Cbmd_Player_StartLocalRecord(uint32_t uiPlayerId, const char *pucPath);
uint32_t Cbmd_Player_StartLocalRecord2(uint32_t uiPlayerId, const char *pucPath, int32_t iMp4FileNum);
uint32_t Cbmd_Player_StopLocalRecord(uint32_t uiPlayerId);
// The cloud media transfer's frame callback (ucAVType 1 video, 2 audio),
// with the packet's RTP time (90 kHz video, sample-rate audio).
uint32_t Cbmd_Player_CloudDeliverAV(uint32_t uiPlayerId, uint32_t uiAVType, const uint8_t *pucFrame, uint32_t uiLen,
                                    uint32_t uiKeyFrame, uint32_t uiRtpTime);

// Video reads, in place like the audio reads: 0 with *puiLen 0 when no
// frame is ready yet. The time is the frame's milliseconds part for live
// players, the play time (ms since the first frame) for recordings.
// GetVideoRaw0 ends the stream on a read failure (status 4, code 1);
// NoMsg leaves that to the caller.
uint32_t Cbmd_Player_GetVideoRaw(uint32_t uiPlayerId, uint8_t **ppucFrame, uint32_t *puiLen, uint32_t *puiTimeStamp,
                                 uint32_t *puiPercent);
uint32_t Cbmd_Player_GetVideoRaw0(uint32_t uiPlayerId, uint8_t **ppucFrame, uint32_t *puiLen, uint32_t *puiTimeStamp,
                                  uint32_t *puiPercent, uint8_t *pucDesChange);
uint32_t Cbmd_Player_GetVideoRawEx(uint32_t uiPlayerId, uint8_t **ppucFrame, uint32_t *puiLen, uint32_t *puiTimeStamp,
                                   uint32_t *puiPercent, uint8_t *pucDesChange);
uint32_t Cbmd_Player_GetVideoRawNoMsg(uint32_t uiPlayerId, uint8_t **ppucFrame, uint32_t *puiLen,
                                      uint32_t *puiTimeStamp, uint32_t *puiPercent, uint8_t *pucDesChange);
uint32_t Cbmd_Player_GetAudioRaw0(uint32_t uiPlayerId, uint8_t **ppucFrame, uint32_t *puiLen, uint32_t *puiTimeStamp,
                                  uint32_t *puiPercent, uint8_t *pucDesChange);

// Unread video frames in the play cache: 0, or 1 when there are none (or no
// video track).
uint32_t Cbmd_Player_GetVideoFrmNum(uint32_t uiPlayerId, uint32_t *puiCount);
// An MP4 file's duration in ms: 0, 1 when it cannot be read.
uint32_t Cbmd_Player_GetMp4TotalTime(const char *pucFileName, uint32_t *puiTotalMs);

// Controls: 0, or 1 before init, for an unknown handle or when refused.
// Another live stream on the same channel (live players only).
uint32_t Cbmd_Player_ChangeLiveStream(uint32_t uiPlayerId, int32_t iMicId, int32_t iCameraId, int32_t iStreamId);
// Live catch-up level: 0 keeps the newest, 1 about 2 s, 2 about 4 s behind,
// 3 never skips for the fill level (only beyond an hour behind).
uint32_t Cbmd_Player_SetLiveVideoDelay(uint32_t uiPlayerId, uint8_t ucLevel);
// Leaves a recording's medium out (1 video, 2 audio) or takes it back.
uint32_t Cbmd_Player_WipeStream(uint32_t uiPlayerId, uint8_t ucAVFlag);
uint32_t Cbmd_Player_AddStream(uint32_t uiPlayerId, uint8_t ucAVFlag);
// A recording's pacing: 0 both media compared, 1 each on its own clock.
uint32_t Cbmd_Player_SetStreamSyncType(uint32_t uiPlayerId, uint8_t ucSyncType);
// Pause and resume take effect at the next read.
uint32_t Cbmd_Player_PauseStream(uint32_t uiPlayerId);
uint32_t Cbmd_Player_ResumeStream(uint32_t uiPlayerId);
// Seek a recording uiPlayTime ms after its first frame; Ex to a time pair
// (milliseconds part, seconds part). A seek still pending: ignored, 0.
uint32_t Cbmd_Player_SeekStream(uint32_t uiPlayerId, uint32_t uiPlayTime);
uint32_t Cbmd_Player_SeekStreamEx(uint32_t uiPlayerId, uint32_t uiPlayTS, uint32_t uiPlayTSB);

// The media description of a player's source: 0 (nothing filled before the
// source is known), 1 before init, without des or for an unknown handle.
uint32_t Cbmd_Player_GetMediaDes(uint32_t uiPlayerId, struct_MEDT_AV_DES *pstDes);
