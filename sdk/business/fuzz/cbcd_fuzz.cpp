// libFuzzer entry for the peer command receive path: each input is one
// command block received from peer 77, handled on the fuzzer's thread with
// the store up (one camera, two streams) and answers dropped. Built only by
// clang; the GCC flavours run the fixed-seed mutation test instead:
//
//   CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DSANITIZE=asan \
//     && ninja -C build/fuzz cbcd_fuzz
//   build/fuzz/sdk/business/cbcd_fuzz -max_total_time=600 corpus/
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cbcd.h"
#include "cos_sys.h"
#include "fuzz/cbcd_fuzz.h"
#include "mecf.h"

namespace {
uint32_t Drop(uint64_t, const uint8_t *, uint32_t *, uint64_t) { return 0; }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static std::string work = "/tmp/cbcd_fuzz_work";
    Cos_SysInit(work.c_str(), work.c_str());
    Mecf_SetThreadless(true);
    Mecf_Init(EN_MECF_SERVICE_TYPE_STREAMER, "COMPANY", "APP", nullptr);
    Mecf_ParamSet_CamCount(1);
    Mecf_ParamSet_CamStreamCount(0, 2);
    Cbcd_SetRspSender(&Drop);
    Cbcd_Init();
    Cbcd_Start();
    // The exit ends what this start began, so the leak check sees a clean end.
    atexit([] {
        Cbcd_Stop();
        Cbcd_Destroy();
        Mecf_Destroy();
        Cos_SysDeInit();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Cbcd_FuzzOne(data, size);
    return 0;
}
