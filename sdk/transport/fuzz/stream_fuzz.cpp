// libFuzzer entry for the stream control parser: each input is one control
// message (head and text) for a stream record hung on a channel, as the
// receive thread hands it over; the input's first byte picks the record's
// side (receiving or sending, live, DC or file) so every decoder path runs.
// Play caches the inputs make are deleted with the record. Built only by
// clang (the GCC flavours run the fixed-seed mutation test of
// stream_proto_test.cpp instead).
//
//   CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DSANITIZE=asan \
//     && ninja -C build/fuzz tras_stream_fuzz
//   build/fuzz/sdk/transport/tras_stream_fuzz -max_total_time=600 corpus/
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "cos_mem.h"
#include "medt.h"
#include "medt_playcache.h"
#include "tras_channel_int.h"
#include "tras_stream.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (Cos_MemInit() != 0 || Medt_Init() != 0 || Medt_VideoPlayCache_Init() != 0 ||
        Medt_AudioPlayCache_Init() != 0) {
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    auto *ch = static_cast<stru_TRAS_CHANNEL *>(calloc(1, sizeof(stru_TRAS_CHANNEL)));
    auto *st = static_cast<stru_TRAS_STREAM *>(calloc(1, sizeof(stru_TRAS_STREAM)));
    ch->uiChannelId = 1;
    st->pstChannel = ch;
    TrasStream_InitRecord(st);
    st->ucRecvOnly = data[0] & 1;
    st->ucType = static_cast<uint8_t>(1 + (data[0] >> 1) % 3);
    // The text lies at the end of its own allocation, so an overread shows.
    std::vector<uint8_t> msg(data + 1, data + size);
    TrasStream_ParseProtocal(st, msg.data(), static_cast<uint32_t>(msg.size()));
    if (st->stRx.pstVideo != nullptr) Medt_VPlay_deleteWriteHandle(st->stRx.pstVideo);
    if (st->stRx.pstAudio != nullptr) Medt_APlay_deleteWriteHandle(st->stRx.pstAudio);
    free(st);
    free(ch);
    return 0;
}
