// One writer of 720p-sized frames through a video play cache to 1 and 3
// reader threads that read each frame in place, against a std::mutex-guarded
// std::deque<std::vector<uint8_t>> per reader that copies the same frames in
// and out. Both sides hold back the writer at about the same number of frames
// (the play cache's ring for 1280-wide video). Throughput is frame bytes per
// second of wall time; the ratio and its target are printed at the end
// (time per frame at most half the baseline's = throughput at least twice,
// medians of the repetitions). Before the run, frames read back are checked
// once against those written.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "cos_bench_ratio.h"
#include "medt_playcache.h"

namespace {

constexpr uint32_t kFrameBytes = 1280 * 720 / 16;  // a compressed 720p frame, about 56 KiB
constexpr size_t kMaxQueued = MEDT_PLAYMEM_SIZE_MID / (kFrameBytes + MEDT_PLAY_HEAD_LEN);
constexpr uint32_t kKeyEvery = 30;

// Reader thread body: polls tryRead (true when it took a frame) until the
// writer's final count of frames has been read.
template <class F>
void ReadUntilDone(const std::atomic<uint64_t> &written, F &&tryRead) {
    uint64_t got = 0;
    for (;;) {
        if (tryRead())
            ++got;
        else if (got >= written.load(std::memory_order_acquire))
            return;
        else
            std::this_thread::yield();
    }
}

void BM_VPlayWriteRead(benchmark::State &state) {
    const int readers = static_cast<int>(state.range(0));
    Medt_VideoPlayCache_Init();
    stru_MEDT_PLAY_CACHE *c = Medt_VPlay_CreateWriteHandle(MEDT_PLAY_OWNER_PLAYER, 77, 0, MEDT_VIDEO_H264, 720, 1280);
    std::vector<stru_MEDT_PLAY_READ_HANDLE *> handles;
    for (int i = 0; i < readers; ++i) handles.push_back(Medt_VPlay_CreatReadHandle(MEDT_PLAY_OWNER_PLAYER, 77));
    std::atomic<uint64_t> written{UINT64_MAX};
    std::vector<std::thread> threads;
    for (int i = 0; i < readers; ++i) {
        threads.emplace_back([&, i] {
            uint64_t sink = 0;
            ReadUntilDone(written, [&] {
                uint8_t *data = nullptr;
                uint32_t len = 0, t1 = 0, t2 = 0, type = 0, fill = 0, err = 0;
                Medt_VPlay_ReadFrame(handles[i], &data, &len, &t1, &t2, &type, &fill, &err);
                if (len != 0) sink += data[0] + data[len - 1];  // read in place
                return len != 0;
            });
            benchmark::DoNotOptimize(sink);
        });
    }
    std::vector<uint8_t> frame(kFrameBytes, 0x42);
    uint32_t seq = 0;
    for (auto _ : state) {
        ++seq;
        uint32_t err = 0;
        while (Medt_VPlay_WriteFrame(c, frame.data(), kFrameBytes, seq % kKeyEvery == 1 ? 1 : 0, 0, seq, seq, &err) <=
               0)
            std::this_thread::yield();
    }
    written.store(seq, std::memory_order_release);
    for (auto &t : threads) t.join();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrameBytes);
    for (auto *rd : handles) Medt_VPlay_DeleteReadHandle(rd);
    Medt_VPlay_deleteWriteHandle(c);
    Medt_VideoPlayCache_Destroyed();
}

struct CopyQueue {
    std::mutex mu;
    std::deque<std::vector<uint8_t>> q;
};

void BM_DequeWriteRead(benchmark::State &state) {
    const int readers = static_cast<int>(state.range(0));
    std::vector<CopyQueue> queues(static_cast<size_t>(readers));
    std::atomic<uint64_t> written{UINT64_MAX};
    std::vector<std::thread> threads;
    for (int i = 0; i < readers; ++i) {
        threads.emplace_back([&, i] {
            std::vector<uint8_t> out(kFrameBytes);
            uint64_t sink = 0;
            ReadUntilDone(written, [&] {
                std::vector<uint8_t> v;
                {
                    std::lock_guard<std::mutex> lock(queues[i].mu);
                    if (queues[i].q.empty()) return false;
                    v = std::move(queues[i].q.front());
                    queues[i].q.pop_front();
                }
                std::memcpy(out.data(), v.data(), v.size());  // copied out
                sink += out[0] + out[v.size() - 1];
                return true;
            });
            benchmark::DoNotOptimize(sink);
        });
    }
    std::vector<uint8_t> frame(kFrameBytes, 0x42);
    uint64_t n = 0;
    for (auto _ : state) {
        ++n;
        for (auto &cq : queues) {
            std::vector<uint8_t> copy(frame);  // copied in
            for (;;) {
                {
                    std::lock_guard<std::mutex> lock(cq.mu);
                    if (cq.q.size() < kMaxQueued) {
                        cq.q.push_back(std::move(copy));
                        break;
                    }
                }
                std::this_thread::yield();
            }
        }
    }
    written.store(n, std::memory_order_release);
    for (auto &t : threads) t.join();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrameBytes);
}

BENCHMARK(BM_VPlayWriteRead)->Arg(1)->Arg(3)->UseRealTime();
BENCHMARK(BM_DequeWriteRead)->Arg(1)->Arg(3)->UseRealTime();

// Three different frames through the cache to one reader, read back in order
// and byte for byte.
bool CheckFrames() {
    Medt_VideoPlayCache_Init();
    stru_MEDT_PLAY_CACHE *c = Medt_VPlay_CreateWriteHandle(MEDT_PLAY_OWNER_PLAYER, 78, 0, MEDT_VIDEO_H264, 720, 1280);
    stru_MEDT_PLAY_READ_HANDLE *rd = Medt_VPlay_CreatReadHandle(MEDT_PLAY_OWNER_PLAYER, 78);
    bool ok = c != nullptr && rd != nullptr;
    std::vector<std::vector<uint8_t>> frames;
    for (uint32_t i = 0; ok && i < 3; ++i) {
        frames.emplace_back(kFrameBytes - i * 100, static_cast<uint8_t>(0x30 + i));
        uint32_t err = 0;
        ok = Medt_VPlay_WriteFrame(c, frames.back().data(), static_cast<uint32_t>(frames.back().size()), i == 0 ? 1 : 0,
                                   0, i + 1, i + 1, &err) > 0;
    }
    for (uint32_t i = 0; ok && i < frames.size(); ++i) {
        uint8_t *data = nullptr;
        uint32_t len = 0, t1 = 0, t2 = 0, type = 0, fill = 0, err = 0;
        Medt_VPlay_ReadFrame(rd, &data, &len, &t1, &t2, &type, &fill, &err);
        ok = len == frames[i].size() && data != nullptr && memcmp(data, frames[i].data(), len) == 0;
    }
    if (rd) Medt_VPlay_DeleteReadHandle(rd);
    if (c) Medt_VPlay_deleteWriteHandle(c);
    Medt_VideoPlayCache_Destroyed();
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    return CosBenchRatioMain(argc, argv,
                             {{"BM_VPlayWriteRead/1/real_time", "BM_DequeWriteRead/1/real_time", 2.0},
                              {"BM_VPlayWriteRead/3/real_time", "BM_DequeWriteRead/3/real_time", 2.0}},
                             &CheckFrames);
}
