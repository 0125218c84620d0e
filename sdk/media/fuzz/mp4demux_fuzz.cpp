// libFuzzer entry for the MP4 reader's box reader and sample walk. Built
// only by clang (CI runs the fixed-seed mutation test mp4demux_fuzz_test
// over the same entry instead):
//
//   CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DSANITIZE=asan \
//     && ninja -C build/fuzz mp4demux_fuzz
//   build/fuzz/sdk/media/mp4demux_fuzz -max_total_time=300 CORPUS/ sdk/media/fuzz/mp4_seeds/
#include <cstddef>
#include <cstdint>

#include "fuzz/mefc_mp4demuxer_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Mefc_Mp4DeMuxer_FuzzOne(data, size);
    return 0;
}
