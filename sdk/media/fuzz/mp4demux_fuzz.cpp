// libFuzzer entry for the MP4 reader's box reader and sample walk. Not part
// of the regular build (the test suite runs a fixed-seed mutation loop over
// the same entry instead). Build where clang offers libFuzzer, e.g.:
//
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined \
//     -Isdk/media -Isdk/os sdk/media/fuzz/mp4demux_fuzz.cpp \
//     build-asan/sdk/media/libmedia.a build-asan/sdk/os/libcos.a \
//     -lssl -lcrypto -lcjson -lresolv -lpthread -o mp4demux_fuzz
//   ./mp4demux_fuzz corpus/   (seed it with a few small MP4 files)
#include <cstddef>
#include <cstdint>

#include "fuzz/mefc_mp4demuxer_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Mefc_Mp4DeMuxer_FuzzOne(data, size);
    return 0;
}
