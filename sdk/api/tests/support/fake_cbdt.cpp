// Stand-in of the detection module.
#include "api_fakes.h"

using ApiFake::Arg;
using ApiFake::Record;

uint32_t Cbdt_Init() { return Record(__func__, {}); }
uint32_t Cbdt_Destroy() { return Record(__func__, {}); }
uint32_t Cbdt_Start() { return Record(__func__, {}); }
uint32_t Cbdt_Stop() { return Record(__func__, {}); }
// Records the call first. Only when that result is 0, the output pointer is non-null and the test
// set alarmSchedules in CurrentOuts is that struct copied into *p.
uint32_t Cbdt_MCfg_GetSchedules(uint64_t k, uint32_t c, stru_CBDT_ALARMRECORDINFO *p) {
    uint32_t ret = Record(__func__, {Arg(k), Arg(c), Arg(static_cast<const void *>(p))});
    const stru_CBDT_ALARMRECORDINFO *set = ApiFake::CurrentOuts().alarmSchedules;
    if (ret == 0 && p != nullptr && set != nullptr) *p = *set;
    return ret;
}
