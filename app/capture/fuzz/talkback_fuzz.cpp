// libFuzzer entry of the talk-back input: each input is the law byte and
// one buffer a viewer sent. Built only by clang (CI runs the fixed-seed
// mutation test talkback_fuzz_test over the same entry instead):
//
//   CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DSANITIZE=asan \
//     && ninja -C build/fuzz talkback_fuzz
//   build/fuzz/app/capture/talkback_fuzz -max_total_time=300 CORPUS/ app/capture/fuzz/talkback_seeds/
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "capture_log.h"
#include "fuzz/talkback_fuzz.h"

namespace {
void Drop(int, const char *) {}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    CaptureLog_SetSink(&Drop);  // the streamer's lines are not what is fuzzed
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (Audio_Talkback_FuzzOne(data, size) < 0) abort();
    return 0;
}
