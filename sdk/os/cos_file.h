// Files and directories. (The file table's slots and the Cos_File*/Cos_Dir*
// functions are added with the file module.)
#pragma once

#include <atomic>
#include <cstdint>

struct stru_COS_FILE_FUNS {
    std::atomic<void *> pvReserved;
};
stru_COS_FILE_FUNS &Cos_GetFileFuns();
