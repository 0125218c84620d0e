#include "cos_file.h"
#include "cos_platform.h"

stru_COS_FILE_FUNS &Cos_GetFileFuns() {
    static stru_COS_FILE_FUNS funs{};
    return funs;
}

uint32_t LoadFileSys() { return 0; }
