// libFuzzer entry for the business settings parsers (timing record,
// short video, alarm record and sensor). Built only by clang (the GCC flavours
// run the fixed-seed mutation test over the same entries), e.g.:
//
//   CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DSANITIZE=asan \
//     && ninja -C build/fuzz
//     cbcfg_fuzz
//   build/fuzz/sdk/business/cbcfg_fuzz -max_total_time=600 corpus/
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/cbcfg_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (Cbrd_Cfg_FuzzOne(data, size) < 0 || Cbsv_Cfg_FuzzOne(data, size) < 0 || Cbdt_MCfg_FuzzOne(data, size) < 0 ||
        Cbdt_SCfg_FuzzOne(data, size) < 0) {
        abort();
    }
    return 0;
}
