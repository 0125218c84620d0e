// libFuzzer entry for the readers of the older configuration layouts (the
// 3.00/3.20 JSON files and the 2.00 tag texts). Built only by clang (the
// GCC flavours run the fixed-seed mutation test over the same entry), e.g.:
//
//   CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DSANITIZE=asan \
//     && ninja -C build/fuzz mecf_import_fuzz
//   build/fuzz/sdk/config/mecf_import_fuzz -max_total_time=600 corpus/
//     (seed the corpus with the texts of sdk/config/tests/legacy)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cos_sys.h"
#include "fuzz/mecf_import_fuzz.h"
#include "mecf_int.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The store runs without its thread on a scratch work path.
    static std::string work = "/tmp/mecf_import_fuzz_work";
    Cos_SysInit(work.c_str(), work.c_str());
    Mecf_SetThreadless(true);
    Mecf_Init(EN_MECF_SERVICE_TYPE_STREAMER, "COMPANY", "APP", nullptr);
    // The exit ends what this start began, so the leak check sees a clean end.
    atexit([] {
        Mecf_Destroy();
        Cos_SysDeInit();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (Mecf_Import_FuzzOne(data, size) < 0) abort();  // a field left out of its bounds
    return 0;
}
