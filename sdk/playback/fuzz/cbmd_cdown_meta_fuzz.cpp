// libFuzzer entry for the readers of event details, file-URL replies, the
// ".inf" cache files and picture reply heads. Built only by clang (the GCC
// flavours run the fixed-seed mutation test over the same entries):
//
//   CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DSANITIZE=asan \
//     && ninja -C build/fuzz cbmd_cdown_meta_fuzz
//   build/fuzz/sdk/playback/cbmd_cdown_meta_fuzz -max_total_time=300 CORPUS/ sdk/playback/fuzz/cbmd_cdown_meta_seeds/
//
// The run log is formatted but not written (a line or more per input).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cos_log.h"
#include "cos_sys.h"
#include "fuzz/cbmd_cdown_meta_fuzz.h"

namespace {
void Drop(const char *, uint32_t) {}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    Cos_SysInit("/tmp/cbmd_cdown_meta_fuzz", "/tmp/cbmd_cdown_meta_fuzz");
    Cos_LogFlush();
    Cos_LogAddCbOutPut(COS_LOG_MASK_DEFAULT, nullptr, nullptr, &Drop);
    atexit(&Cos_SysDeInit);  // the leak check sees a clean end
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (Cbmd_CDown_Eid_FuzzOne(data, size) == -3) abort();
    if (Cbmd_CDown_IconHead_FuzzOne(data, size < 2048 ? size : 2048) < 0) abort();
    return 0;
}
