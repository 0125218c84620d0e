// libFuzzer entry for the cloud media transfer's '$'/RTP analysis, H.264
// depacketiser and index reader. Built only by clang (the GCC flavours run
// the fixed-seed mutation test over the same entry instead):
//
//   CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DSANITIZE=asan && ninja -C build/fuzz cbmt_fuzz
//   build/fuzz/sdk/playback/cbmt_fuzz -max_total_time=600 corpus/
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/cbmt_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (Cbmt_Cloud_FuzzOne(data, size) < 0) abort();  // an index count outside its range was taken
    return 0;
}
