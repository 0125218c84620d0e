// libFuzzer entry for the channel parser: each input is one channel message
// (head and body) from a peer whose tunnel is up, parsed as the receive
// thread would; every 64 inputs the channel state machines and events run,
// so channels the inputs open are also closed and freed. Built only by
// clang (the GCC flavours run the fixed-seed mutation test of
// channel_test.cpp instead).
//
//   CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DSANITIZE=asan \
//     && ninja -C build/fuzz tras_channel_fuzz
//   build/fuzz/sdk/transport/tras_channel_fuzz -max_total_time=600 corpus/
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "cos_sys.h"
#include "tras.h"
#include "tras_int.h"

namespace {

constexpr uint64_t kPeerCid = 2002;
stru_TRAS_PEER *g_peer = nullptr;
uint32_t g_inputs = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static const char *work = "/tmp/tras_channel_fuzz_work";
    Cos_SysInit(work, work);
    Tras_SetManualMode(1);
    if (Tras_Init(EN_TRAS_BASE_STREAMER) != 0) abort();
    uint32_t created = 0;
    if (TrasPeerInfo_FindAndCreate(kPeerCid, &g_peer, &created) != 0) abort();
    g_peer->ucTunnelState.store(EN_TRAS_PEER_STATE_PROC);
    uint32_t svc = 0;
    Tras_RegisterServiceChannel("ECHO", "1.0", nullptr, nullptr, &svc);
    // The exit ends what this start began, so the leak check sees a clean end.
    atexit([] {
        Tras_Destroy();
        Tras_SetManualMode(0);
        Cos_SysDeInit();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<uint8_t> exact(data, data + size);  // exactly the input: an overread is caught
    const int32_t r = TrasChannel_ParseMsg(g_peer, exact.empty() ? nullptr : exact.data(),
                                           static_cast<uint32_t>(exact.size()));
    if (r != 0 && r != 1 && r != -1 && r != TRAS_CHANNEL_PARSE_DROP) abort();
    if (++g_inputs % 64 == 0) {
        stru_TRAS_BASE *base = TrasBase_Get();
        {
            CosLockGuard lock(&base->hPeerMutex);
            TrasTunnel_ProcessChannelState(base, g_peer, Tras_GetMonoSec());
        }
        TrasTunnel_ProcessEvent(base);
    }
    return 0;
}
