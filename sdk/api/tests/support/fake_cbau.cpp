// Stand-in of the account module.
#include "api_fakes.h"

using ApiFake::Arg;
using ApiFake::Record;

uint32_t Cbau_Init(uint8_t f) { return Record(__func__, {Arg(f)}); }
uint32_t Cbau_Destroy() { return Record(__func__, {}); }
uint32_t Cbau_Start() { return Record(__func__, {}); }
uint32_t Cbau_Stop() { return Record(__func__, {}); }
uint32_t Cbau_SetLocalIp(const char *s) { return Record(__func__, {Arg(s)}); }
uint32_t Cbau_SetMaxSessionNum(uint32_t n) { return Record(__func__, {Arg(n)}); }
uint32_t Cbau_GetCurSessionNum(uint32_t *p) {
    uint32_t ret = Record(__func__, {Arg(static_cast<const void *>(p))});
    // The session count is written only when the set result is 0; after a set failure the caller's
    // value stays untouched.
    if (p != nullptr && ret == 0) *p = ApiFake::CurrentOuts().sessions;
    return ret;
}
