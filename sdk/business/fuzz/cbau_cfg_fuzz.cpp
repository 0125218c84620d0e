// libFuzzer entry of the account files' readers ("cbau.cfg", "cbau.tmp"),
// over a threadless store with the run log formatted but not written.
// Built only by clang (CI runs the fixed-seed mutation test over the same
// entry instead):
//
//   CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DSANITIZE=asan \
//     && ninja -C build/fuzz cbau_cfg_fuzz
//   build/fuzz/sdk/business/cbau_cfg_fuzz -max_total_time=300 CORPUS/ sdk/business/fuzz/cbau_seeds/
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cbau.h"
#include "cos_log.h"
#include "cos_sys.h"
#include "fuzz/cbau_fuzz.h"
#include "mecf.h"

namespace {
void Drop(const char *, uint32_t) {}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    Cos_SysInit("/tmp/cbau_cfg_fuzz_work", "/tmp/cbau_cfg_fuzz_work");
    // Every line is still formatted (a field read past its end shows), but
    // none reaches the console or the run-log files.
    Cos_LogFlush();
    Cos_LogAddCbOutPut(COS_LOG_MASK_DEFAULT, nullptr, nullptr, &Drop);
    Mecf_SetThreadless(true);
    Mecf_Init(EN_MECF_SERVICE_TYPE_VIEWER, "COMPANY", "APP", nullptr);
    Cbau_Init(0);
    // The exit ends what this start began, so the leak check sees a clean end.
    atexit([] {
        Cbau_Destroy();
        Mecf_Destroy();
        Cos_SysDeInit();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (Cbau_Cfg_FuzzOne(data, size) < 0) abort();
    return 0;
}
