// Stand-in of the command module: keeps the custom-data callback so that a
// test can play the transport.
#include "api_fakes.h"

using ApiFake::Arg;
using ApiFake::Record;

// Each entry point hands back Record's result for its own function name and arguments.
uint32_t Cbcd_Init() { return Record(__func__, {}); }
uint32_t Cbcd_Destroy() { return Record(__func__, {}); }
uint32_t Cbcd_Start() { return Record(__func__, {}); }
uint32_t Cbcd_Stop() { return Record(__func__, {}); }
// Records the callback's address and also stores it with StoreCustomDataFun, so the test side can
// later call the callback in place of the transport.
void Cbcd_SetFunOnRecvCustomData(PFUN_CBCD_ONRECVCUSTOMDATA f) {
    Record(__func__, {Arg(reinterpret_cast<const void *>(f))});
    ApiFake::StoreCustomDataFun(f);
}
uint32_t Cbcd_SendCustomData(uint64_t c, const uint8_t *d, uint32_t n) {
    return Record(__func__, {Arg(c), Arg(static_cast<const void *>(d)), Arg(n)});
}
uint32_t Cbcd_SubmitLocalTime(uint64_t c, uint64_t m, int32_t s, int32_t z, const char *t) {
    return Record(__func__, {Arg(c), Arg(m), Arg(s), Arg(z), Arg(t)});
}
uint32_t Cbcd_SubmitResult(uint64_t c, uint64_t m, uint32_t t, int32_t r) {
    return Record(__func__, {Arg(c), Arg(m), Arg(t), Arg(r)});
}
