// The media adapter's encoder table under concurrency: writers on four
// threads send through entries that other threads create and close at the
// same time. Each entry's SDK context is freed right after its close
// returns, so a send that ran after the close would touch freed memory
// (caught by the check below and by AddressSanitizer); ThreadSanitizer
// watches the table.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "sa_streamer_media.h"

namespace {

constexpr int kWriters = 4;
constexpr int kHandles = 3;
constexpr int kRounds = 1500;   // create/close rounds per handle

struct Context {
    std::atomic<uint32_t> magic{0x5A5A5A5A};
    std::atomic<uint64_t> sends{0};
};
std::atomic<uint64_t> g_stale{0};
std::atomic<uint64_t> g_total{0};

void Check(void *pvCtx) {
    auto *ctx = static_cast<Context *>(pvCtx);
    if (ctx->magic.load(std::memory_order_relaxed) != 0x5A5A5A5A) g_stale.fetch_add(1);
    ctx->sends.fetch_add(1, std::memory_order_relaxed);
    g_total.fetch_add(1, std::memory_order_relaxed);
}
void SendBits(void *ctx, uint8_t *, uint32_t, uint32_t, uint32_t) { Check(ctx); }
void SendNalu(void *ctx, uint8_t **, uint32_t *, uint32_t, uint32_t, uint32_t) { Check(ctx); }

// Encoder handles are fixed addresses; the delegate hands out the one the
// creating thread asks for.
std::array<int, kHandles> g_handles{};
thread_local int t_want = 0;

class Encoder : public Sa_Streamer_Media_H264Encoder_Delegate {
public:
    void *onVideoEncoderCreateWithWidth(uint64_t, uint64_t) override { return &g_handles[t_want]; }
    int32_t onVideoEncoderCloseWithHandle(void *) override { return 0; }
};

TEST(MediaAdapterMt, BindUnbindAndWritesAtOnce) {
    Sa_Streamer_Media &media = Sa_Streamer_Media::defaultModule();
    Encoder enc;
    media.setH264EncoderDelegate(&enc);
    g_stale.store(0);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> writes{0};

    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; w++) {
        writers.emplace_back([&, w] {
            uint8_t bytes[8] = {0, 0, 0, 1, 0x65, 1, 2, 3};
            uint8_t *nals[1] = {bytes};
            uint32_t lens[1] = {8};
            for (uint64_t i = 0; !stop.load(std::memory_order_relaxed); i++) {
                void *h = &g_handles[(i + w) % kHandles];
                if (i % 2 == 0) {
                    EXPECT_EQ(0u, media.asynWriteVideoData(bytes, sizeof bytes, i, i % 30 == 0, h));
                } else {
                    EXPECT_EQ(0u, media.asynWriteH264NalData(nals, lens, 1, i, false, h));
                }
                writes.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    // One creating and closing thread per handle, as one encode task each.
    uint64_t delivered = 0;
    std::vector<std::thread> tasks;
    std::atomic<uint64_t> sum{0};
    for (int k = 0; k < kHandles; k++) {
        tasks.emplace_back([&, k] {
            t_want = k;
            for (int r = 0; r < kRounds; r++) {
                auto *ctx = new Context;
                void *h = Cbsa_OnVideoEncoderCreate(21100, 64, 48, &SendBits, &SendNalu, ctx);
                EXPECT_EQ(&g_handles[k], h);
                std::this_thread::yield();
                EXPECT_EQ(0, Cbsa_OnVideoEncoderClose(h));
                sum.fetch_add(ctx->sends.load());
                ctx->magic.store(0);
                delete ctx;
            }
        });
    }
    for (auto &t : tasks) t.join();
    stop.store(true);
    for (auto &t : writers) t.join();
    delivered = sum.load();
    media.setH264EncoderDelegate(nullptr);

    EXPECT_EQ(0u, g_stale.load());
    EXPECT_GT(writes.load(), 0u);
    EXPECT_GT(delivered, 0u);   // the writes met live entries too
    // Nothing is left bound: a write now goes nowhere.
    const uint64_t total = g_total.load();
    for (int k = 0; k < kHandles; k++) {
        uint8_t b[4] = {0, 0, 0, 1};
        EXPECT_EQ(0u, media.asynWriteVideoData(b, sizeof b, 1, true, &g_handles[k]));
    }
    EXPECT_EQ(total, g_total.load());
}

}  // namespace
