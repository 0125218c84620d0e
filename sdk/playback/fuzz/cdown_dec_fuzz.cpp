// libFuzzer entry for the downloaded-packet decoder, the slice index parser
// and the block-map reader. Not part of the regular build with GCC (the
// tests run a fixed-seed mutation loop over the same entry instead); built
// by sdk_fuzzer where clang offers libFuzzer. Seed it with a few slices of
// cloud_slice_gen.py cut into length-prefixed packets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "cos_sys.h"
#include "fuzz/cbmd_cdown_dec_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The SDK's start needs its folders to exist.
    static const bool ready = [] {
        std::error_code ec;
        std::filesystem::create_directories("/tmp/cdown_dec_fuzz/work", ec);
        std::filesystem::create_directories("/tmp/cdown_dec_fuzz/cache", ec);
        if (Cos_SysInit("/tmp/cdown_dec_fuzz/work", "/tmp/cdown_dec_fuzz/cache") != 0) return false;
        // The exit ends what the runs began, so the leak check sees a clean end.
        atexit([] {
            Cbmd_CDown_DecFuzzEnd();
            Cos_SysDeInit();
        });
        return true;
    }();
    if (ready) Cbmd_CDown_DecFuzzOne(data, size);
    return 0;
}
