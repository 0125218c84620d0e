// libFuzzer entry for the media packet receiver (tras_stream_pkt_fuzz.h).
// Built only by clang; the GCC flavours run the fixed-seed mutation tests of
// stream_pkt_test.cpp over the same code instead.
//
//   CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DSANITIZE=asan \
//     && ninja -C build/fuzz tras_stream_pkt_fuzz
//   build/fuzz/sdk/transport/tras_stream_pkt_fuzz -max_total_time=600 corpus/
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cos_mem.h"
#include "medt_playcache.h"
#include "fuzz/tras_stream_pkt_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (Cos_MemInit() != 0 || Medt_VideoPlayCache_Init() != 0 || Medt_AudioPlayCache_Init() != 0) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    TrasStream_Media_FuzzOne(data, size);
    return 0;
}
