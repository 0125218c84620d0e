// Asynchronous encoder output through the media adapter: one frame handed
// to asynWriteVideoData, looked up in the encoder table and sent to the
// SDK's function, beside calling that send function directly. Four writer
// threads, each the output queue of its own encoder, as with four
// on-demand encoders at once.
//
// BM_AsyncEncoderWrite / BM_SendDirect: time per frame (target: at most
// 1.1 times the direct call's). The check first makes sure that a write
// reaches its own encoder's send function with the frame and stamp.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdio>

#include "cos_bench_ratio.h"
#include "sa_streamer_media.h"

namespace {

constexpr int kThreads = 4;

// One SDK context per encoder, each on its own cache line.
struct alignas(64) Context {
    std::atomic<uint64_t> frames{0};
    std::atomic<uint32_t> lastLen{0};
    std::atomic<uint32_t> lastStamp{0};
};
std::array<Context, kThreads> g_ctx;
std::array<int, kThreads> g_encoders{};

void SendBits(void *pvCtx, uint8_t *, uint32_t uiLen, uint32_t uiStamp, uint32_t) {
    auto *ctx = static_cast<Context *>(pvCtx);
    ctx->frames.fetch_add(1, std::memory_order_relaxed);
    ctx->lastLen.store(uiLen, std::memory_order_relaxed);
    ctx->lastStamp.store(uiStamp, std::memory_order_relaxed);
}
void SendNalu(void *, uint8_t **, uint32_t *, uint32_t, uint32_t, uint32_t) {}

uint8_t g_frame[1200] = {0, 0, 0, 1, 0x41};

void BM_AsyncEncoderWrite(benchmark::State &state) {
    Sa_Streamer_Media &media = Sa_Streamer_Media::defaultModule();
    void *encoder = &g_encoders[state.thread_index()];
    uint64_t stamp = 0;
    for (auto _ : state) {
        media.asynWriteVideoData(g_frame, sizeof g_frame, stamp, false, encoder);
        stamp += 33;
    }
}

void BM_SendDirect(benchmark::State &state) {
    Context *ctx = &g_ctx[state.thread_index()];
    uint64_t stamp = 0;
    for (auto _ : state) {
        SendBits(ctx, g_frame, sizeof g_frame, static_cast<uint32_t>(stamp), 2);
        benchmark::ClobberMemory();
        stamp += 33;
    }
}

BENCHMARK(BM_AsyncEncoderWrite)->Threads(kThreads)->UseRealTime();
BENCHMARK(BM_SendDirect)->Threads(kThreads)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    Sa_Streamer_Media &media = Sa_Streamer_Media::defaultModule();
    for (int i = 0; i < kThreads; i++) media.bindAVHandle(&g_encoders[i], &g_ctx[i], &SendBits, &SendNalu);
    auto check = [&] {
        media.asynWriteVideoData(g_frame, sizeof g_frame, (1ull << 32) + 7, true, &g_encoders[2]);
        return g_ctx[2].frames.load() == 1 && g_ctx[2].lastLen.load() == sizeof g_frame &&
               g_ctx[2].lastStamp.load() == 7 && g_ctx[1].frames.load() == 0;
    };
    int rc = CosBenchRatioMain(argc, argv,
                               {{"BM_AsyncEncoderWrite/real_time/threads:4", "BM_SendDirect/real_time/threads:4", 1.1, CosBenchGoal::kTimeAtMost}}, check);
    for (int i = 0; i < kThreads; i++) media.unbindAVHandle(&g_encoders[i]);
    return rc;
}
