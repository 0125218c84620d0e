// libFuzzer entry for the HTTP client's answer path: parser, body
// collection, body cipher and log redaction over one server answer. Built
// only by clang (the GCC flavours run the fixed-seed mutation test over the
// same entry instead). Input: a piece-length byte, a flags byte (bit 0
// asynchronous, bit 1 the server closes), then the answer's bytes.
//
//   CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DSANITIZE=asan \
//     && ninja -C build/fuzz tras_http_fuzz
//   build/fuzz/sdk/transport/tras_http_fuzz -max_total_time=600 corpus/
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cos_sys.h"
#include "tras_int.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static const char *work = "/tmp/tras_http_fuzz_work";
    Cos_SysInit(work, work);
    Tras_Httpclient_SetBodyKey("fuzzkey123");
    Tras_Httpclient_Init("FUZZ", "1.0");
    // The exit ends what this start began, so the leak check sees a clean end.
    atexit([] {
        Tras_Httpclient_Destroy();
        Cos_SysDeInit();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (Tras_Http_FuzzOne(data, size) < -1) abort();  // an answer without its terminator
    return 0;
}
