// Stand-ins for the parts of module 11 that are not here yet: the cloud
// download hub, the cloud media transfer, and the sources' entry points
// that the player pool calls. Each keeps its final signature and answers as its part
// does with nothing to work on: the lifecycle calls succeed, the steps do
// no work, a recorded source has no description and no frame yet.
#include "cbmd_cdown.h"
#include "cbmd_player_int.h"
#include "cbmt.h"
#include "cos_types.h"

uint32_t Cbmt_CloudViewer_Init() { return 0; }
uint32_t Cbmt_CloudViewer_Destory() { return 0; }

uint32_t Cbmd_Player_CloudGetDes(stru_CBMD_PLAYER *, struct_MEDT_AV_DES *) { return COS_ERR; }

uint32_t Cbmt_Cloud_Pause(uint32_t) { return COS_ERR; }
uint32_t Cbmt_Cloud_Resume(uint32_t) { return COS_ERR; }
uint32_t Cbmt_Cloud_SetPlayTime(uint32_t, uint32_t) { return COS_ERR; }
uint32_t Cbmt_Cloud_StopStream(uint32_t, uint32_t) { return COS_OK; }
