// libFuzzer entry for the receive path of the peer configuration commands:
// each input is one received text from a known, authenticated peer of a
// started store (own CID 1001, peer 77). Built only by clang (the GCC
// flavours run the fixed-seed mutation test over the same entry instead).
// A clang build makes the target mecf_cmd_fuzz, e.g.:
//
//   CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DSANITIZE=asan \
//     && ninja -C build/fuzz mecf_cmd_fuzz
//   build/fuzz/sdk/config/mecf_cmd_fuzz -max_total_time=600 corpus/
//     (seed the corpus with a few command texts)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cos_sys.h"
#include "fuzz/mecf_cmd_fuzz.h"
#include "mecf_int.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The store runs without its thread on a scratch work path.
    static std::string work = "/tmp/mecf_cmd_fuzz_work";
    Cos_SysInit(work.c_str(), work.c_str());
    Mecf_SetThreadless(true);
    Mecf_Init(EN_MECF_SERVICE_TYPE_STREAMER, "COMPANY", "APP", nullptr);
    Mecf_ParamSet_Cid(1001, "cp");
    Mecf_AddKeyId(MECF_CMD_FUZZ_PEER, EN_MECF_SERVICE_TYPE_VIEWER);
    Mecf_SetAuthStatus(MECF_CMD_FUZZ_PEER, 1, 0);
    // The exit ends what this start began, so the leak check sees a clean end.
    atexit([] {
        Mecf_Destroy();
        Cos_SysDeInit();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Mecf_Cmd_FuzzOne(data, size);
    return 0;
}
