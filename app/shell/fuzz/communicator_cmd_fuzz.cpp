// libFuzzer entry of the viewers' custom commands: each input is one
// custom-data buffer. The program links the whole SDK under the object
// interface (never started). Built only by clang (CI runs the fixed-seed
// mutation test communicator_cmd_fuzz_test over the same entry instead):
//
//   CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DSANITIZE=asan \
//     && ninja -C build/fuzz communicator_cmd_fuzz
//   build/fuzz/app/shell/communicator_cmd_fuzz -max_total_time=300 CORPUS/ app/shell/fuzz/communicator_cmd_seeds/
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/communicator_cmd_fuzz.h"
#include "sys_log.h"

namespace {
void Drop(const char *) {}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    SysLog_SetSink(&Drop);  // each line still formatted, none written
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (Communicator_Cmd_FuzzOne(data, size) < 0) abort();
    return 0;
}
