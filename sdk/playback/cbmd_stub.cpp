// Stand-ins for the parts of module 11 that are not here yet: the player
// pool, the cloud download hub, the cloud media transfer and the file
// transfer. Each keeps its final signature and answers as its part does with
// nothing to work on: the lifecycle calls succeed, no player exists.
#include "cbmd_cdown.h"
#include "cbmd_file.h"
#include "cbmd_player.h"
#include "cbmt.h"

uint32_t Cbmd_Player_Init() { return 0; }
uint32_t Cbmd_Player_Destory() { return 0; }
void Cbmd_Player_OnChannelState(uint64_t, uint32_t, uint32_t, uint32_t) {}

uint32_t Cbmd_Player_Req_StartDC(uint32_t, uint64_t, uint32_t *puiRet) {
    if (puiRet != nullptr) *puiRet = 3;  // no free slot
    return 0;
}

uint32_t Cbmd_Player_GetDCId(uint32_t, uint32_t *, uint64_t *) { return 1; }
uint32_t Cbmd_Player_StopStream(uint32_t) { return 1; }

uint32_t Cbmd_CDown_Init() { return 0; }
uint32_t Cbmd_CDown_Destory() { return 0; }
uint32_t Cbmt_CloudViewer_Init() { return 0; }
uint32_t Cbmt_CloudViewer_Destory() { return 0; }
uint32_t Cbmd_File_Init() { return 0; }
uint32_t Cbmd_File_Destory() { return 0; }
