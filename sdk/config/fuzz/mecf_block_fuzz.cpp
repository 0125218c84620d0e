// libFuzzer entry for the configuration block parsers (certificate, ability,
// service, engine and business status, peer-command content) and the
// builders run over what they parsed. Not part of the regular build (the
// test suite runs a fixed-seed mutation loop over the same entry instead).
// Build where clang offers libFuzzer, e.g.:
//
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined \
//     -Isdk/config -Isdk/os sdk/config/fuzz/mecf_block_fuzz.cpp \
//     build/asan/sdk/config/libconfig.a build/asan/sdk/os/libcos.a \
//     -lssl -lcrypto -lcjson -lresolv -lpthread -o mecf_block_fuzz
//   ./mecf_block_fuzz corpus/   (seed it with a few block texts)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cos_sys.h"
#include "mecf_int.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The store runs without its thread on a scratch work path.
    static std::string work = "/tmp/mecf_block_fuzz_work";
    Cos_SysInit(work.c_str(), work.c_str());
    Mecf_SetThreadless(true);
    Mecf_Init(EN_MECF_SERVICE_TYPE_STREAMER, "COMPANY", "APP", nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (Mecf_Block_FuzzOne(data, size) < 0) abort();  // a built text that does not read back
    return 0;
}
