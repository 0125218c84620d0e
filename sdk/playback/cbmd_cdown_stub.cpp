// Stand-ins for the cloud download's parts that are not here yet (list
// groups, playback). Each keeps its final signature: life-cycle calls
// succeed, steps do no work, requests are refused (never reported as done).
#include "cbmd_cdown_int.h"
#include "cos_types.h"

uint32_t Cbmd_CDown_PlayInit() { return COS_OK; }
uint32_t Cbmd_CDown_PlayDestory() { return COS_OK; }
uint32_t Cbmd_CDown_PlayBlockProcess() { return 0; }
uint32_t Cbmd_CDown_PlayUnBlockProcess(uint32_t) { return 0; }
uint32_t Cbmd_CDown_PlayStart(const char *, uint64_t, uint32_t, const char *, uint32_t, PFUN_CBMD_CDOWN_STATE) {
    return 0;  // no play task
}
