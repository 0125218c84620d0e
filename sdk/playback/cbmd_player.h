// The player pool (module 11): players turn a media source (a viewer's live
// or record-file channel, a push channel a viewer opens towards this device,
// a cloud or local MP4 recording) into frames for one consumer. Player
// handles: a slot index below 32 plus 32 times the slot's generation; 0 is
// none. The pool borrows the media module's mutex (Cbmd_Lock).
#pragma once

#include <cstdint>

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
