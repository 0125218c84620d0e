// libFuzzer entry for the JPEG decoder: each input is one file's bytes.
// Built only by clang (the GCC flavours run the fixed-seed mutation test
// jpeg_decoder_test over the same entry instead), e.g.:
//
//   CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DSANITIZE=asan \
//     && ninja -C build/fuzz jpeg_dec_fuzz
//   build/fuzz/app/capture/jpeg_dec_fuzz -max_total_time=300 CORPUS/ app/capture/fuzz/jpeg_seeds/
//     (4:2:0, 4:2:2, 4:4:0, 4:4:4, grey, progressive, restart markers, and
//     ffmpeg's refused 4:2:2 of luma 2x2: each form reaches its own paths)
#include <cstddef>
#include <cstdint>

#include "fuzz/jpeg_dec_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Jpeg_FuzzOne(data, size);
    return 0;
}
