// libFuzzer entry for the configuration block parsers (certificate, ability,
// service, engine and business status, peer-command content) and the
// builders run over what they parsed. Built only by clang (the GCC
// flavours run the fixed-seed mutation test over the same entry instead).
// A clang build makes the target mecf_block_fuzz; for coverage of the
// libraries too, configure with the libraries instrumented, e.g.:
//
//   CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DSANITIZE=asan \
//     && ninja -C build/fuzz mecf_block_fuzz
//   build/fuzz/sdk/config/mecf_block_fuzz -max_total_time=300 CORPUS/ sdk/config/fuzz/mecf_block_seeds/
//
// The run log is formatted but not written: the parsers log a line or more
// per text, and writing them out (to the console above all) cost more than
// the parse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cos_log.h"
#include "cos_sys.h"
#include "fuzz/mecf_block_fuzz.h"
#include "mecf_int.h"

namespace {
void Drop(const char *, uint32_t) {}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The store runs without its thread on a scratch work path.
    static std::string work = "/tmp/mecf_block_fuzz_work";
    Cos_SysInit(work.c_str(), work.c_str());
    Cos_LogFlush();
    Cos_LogAddCbOutPut(COS_LOG_MASK_DEFAULT, nullptr, nullptr, &Drop);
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
    if (Mecf_Block_FuzzOne(data, size) < 0) abort();  // a built text that does not read back
    return 0;
}
