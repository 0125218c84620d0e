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
// The media description of a player's source: 0 (nothing filled before the
// source is known), 1 before init, without des or for an unknown handle.
uint32_t Cbmd_Player_GetMediaDes(uint32_t uiPlayerId, struct_MEDT_AV_DES *pstDes);
