// libFuzzer entry of the cloud event day files' readers ("cloudv3"), on a
// scratch cache path with the run log formatted but not written. Built
// only by clang (CI runs the fixed-seed mutation test over the same entry
// instead):
//
//   CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DSANITIZE=asan \
//     && ninja -C build/fuzz cbrd_cloud_fuzz
//   build/fuzz/sdk/recording/cbrd_cloud_fuzz -max_total_time=300 CORPUS/ sdk/recording/fuzz/cbrd_cloud_seeds/
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cos_log.h"
#include "cos_sys.h"
#include "fuzz/cbrd_cloud_fuzz.h"

namespace {
void Drop(const char *, uint32_t) {}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    Cos_SysInit("/tmp/cbrd_cloud_fuzz_work", "/tmp/cbrd_cloud_fuzz_work");
    Cos_LogFlush();
    Cos_LogAddCbOutPut(COS_LOG_MASK_DEFAULT, nullptr, nullptr, &Drop);
    atexit(&Cos_SysDeInit);  // the leak check sees a clean end
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (Cbrd_Cloud_FuzzOne(data, size) < 0) abort();
    return 0;
}
