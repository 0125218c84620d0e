// libFuzzer entry for the cloud event lists' reply reader: each input is one
// deciphered reply to the event-list query, read into a day in memory on
// the fuzzer's thread. Built only by clang; the GCC flavours run the
// fixed-seed mutation test instead:
//
//   CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DSANITIZE=asan \
//     && ninja -C build/fuzz cbmd_cdown_list_fuzz
//   build/fuzz/sdk/playback/cbmd_cdown_list_fuzz -max_total_time=600 corpus/
#include <cstddef>
#include <cstdint>

#include "fuzz/cbmd_cdown_list_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Cbmd_CDown_List_FuzzOne(data, size);
    return 0;
}
