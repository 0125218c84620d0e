// libFuzzer entry for the readers of event details, file-URL replies, the
// ".inf" cache files and picture reply heads. Built only by clang (the GCC
// flavours run the fixed-seed mutation test over the same entries):
//
//   CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DSANITIZE=asan \
//     && ninja -C build/fuzz cbmd_cdown_meta_fuzz
//   build/fuzz/sdk/playback/cbmd_cdown_meta_fuzz -max_total_time=600 corpus/
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cos_sys.h"
#include "fuzz/cbmd_cdown_meta_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    Cos_SysInit("/tmp/cbmd_cdown_meta_fuzz", "/tmp/cbmd_cdown_meta_fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (Cbmd_CDown_Eid_FuzzOne(data, size) == -3) abort();
    if (Cbmd_CDown_IconHead_FuzzOne(data, size < 2048 ? size : 2048) < 0) abort();
    return 0;
}
