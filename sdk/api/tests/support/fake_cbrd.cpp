// Stand-in of the recording module.
#include "api_fakes.h"

using ApiFake::Arg;
using ApiFake::Record;

uint32_t Cbrd_Init() { return Record(__func__, {}); }
uint32_t Cbrd_Destroy() { return Record(__func__, {}); }
uint32_t Cbrd_Start() { return Record(__func__, {}); }
uint32_t Cbrd_Stop() { return Record(__func__, {}); }
// Records the call first. Only when that result is 0, the output pointer is non-null and the test
// set timeSchedules in CurrentOuts is that struct copied into *p.
uint32_t Cbrd_Cfg_GetSchedules(uint64_t k, uint32_t c, stru_CBRD_TIMERECORDINFO *p) {
    uint32_t ret = Record(__func__, {Arg(k), Arg(c), Arg(static_cast<const void *>(p))});
    const stru_CBRD_TIMERECORDINFO *set = ApiFake::CurrentOuts().timeSchedules;
    if (ret == 0 && p != nullptr && set != nullptr) *p = *set;
    return ret;
}
