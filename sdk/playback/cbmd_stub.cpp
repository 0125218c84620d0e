// Stand-ins for the parts of module 11 that are not here yet: the cloud
// download hub and the sources' entry points
// that the player pool calls. Each keeps its final signature and answers as its part
// does with nothing to work on: the lifecycle calls succeed, the steps do
// no work, a recorded source has no description and no frame yet.
#include "cbmd_cdown.h"
#include "cbmd_player_int.h"
#include "cbmt.h"
#include "cos_types.h"

uint32_t Cbmd_CDown_PlayStop(uint32_t) { return 0; }
uint32_t Cbmd_CDown_GetAVDes(uint32_t, struct_MEDT_AV_DES *) { return COS_ERR; }

uint32_t Cbmd_CDown_PlayPause(uint32_t) { return COS_ERR; }
uint32_t Cbmd_CDown_PlayResume(uint32_t) { return COS_ERR; }
uint32_t Cbmd_CDown_PlaySeek(uint32_t, uint32_t, uint32_t) { return COS_ERR; }
