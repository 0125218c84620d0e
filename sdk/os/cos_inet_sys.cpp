#include "cos_inet.h"
#include "cos_platform.h"

stru_COS_INET_FUNS &Cos_GetInetFuns() {
    static stru_COS_INET_FUNS funs{};
    return funs;
}

uint32_t LoadInetSys() { return 0; }
