// Stream caches and frame pools against plain baselines, all as bytes per
// second (the ratio and its target are printed at the end):
// - BM_VStreamWrite: the frames of a 720p ffmpeg-made stream written into a
//   channel with 0, 1 or 8 readers walking and holding nodes, beside
//   BM_RingMemcpy (the same bytes copied into a preallocated ring); time at
//   most twice the copy's = throughput at least 0.5.
// - BM_MedfPopPush beside glibc malloc/free of 1536 bytes; time at most half.
// - BM_VReadNodeWalk: 8 threads walking the nodes behind one writer, beside
//   the same readers following a mutex-guarded deque of frame pointers with a
//   cursor each; time per node at most half.
// - BM_AStreamWrite: AAC-sized frames with 0 and 4 readers beside the ring
//   copy; time at most twice.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cos_bench_ratio.h"
#include "cos_mem.h"
#include "medf_pool.h"
#include "medt.h"
#include "medt_astream.h"
#include "medt_vstream.h"

namespace {

struct Frame {
    std::vector<uint8_t> data;
    bool idr = false;
};

// Frames of a 720p baseline stream made once by ffmpeg (split at slices whose
// first_mb_in_slice is 0 and at parameter sets after a slice).
const std::vector<Frame> &Frames720p() {
    static std::vector<Frame> frames = [] {
        char dir[] = "/tmp/medt_bench_XXXXXX";
        std::vector<Frame> out;
        if (mkdtemp(dir) == nullptr) return out;
        std::string path = std::string(dir) + "/s.h264";
        std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=1280x720:rate=25 -frames:v 50 -c:v libx264 "
                          "-profile:v baseline -pix_fmt yuv420p -g 25 -f h264 " + path;
        if (system(cmd.c_str()) != 0) {
            rmdir(dir);
            return out;
        }
        std::ifstream f(path, std::ios::binary);
        std::vector<uint8_t> buf((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        remove(path.c_str());
        rmdir(dir);
        bool haveSlice = false;
        size_t i = 0, start = SIZE_MAX;
        auto flush = [&](size_t end) {
            if (start == SIZE_MAX || end <= start) return;
            uint8_t type = buf[start] & 0x1F;
            bool slice = type == 1 || type == 5;
            if (out.empty() || (haveSlice && (!slice || (buf[start + 1] & 0x80)))) {
                out.emplace_back();
                haveSlice = false;
            }
            out.back().data.insert(out.back().data.end(), {0, 0, 0, 1});
            out.back().data.insert(out.back().data.end(), buf.begin() + static_cast<long>(start),
                                   buf.begin() + static_cast<long>(end));
            out.back().idr |= type == 5;
            haveSlice |= slice;
        };
        while (i + 3 <= buf.size()) {
            if (buf[i] == 0 && buf[i + 1] == 0 && buf[i + 2] == 1) {
                size_t end = i;
                while (end > 0 && start != SIZE_MAX && end > start && buf[end - 1] == 0) end--;
                flush(end);
                i += 3;
                start = i;
            } else {
                i++;
            }
        }
        flush(buf.size());
        return out;
    }();
    return frames;
}

uint64_t TotalBytes(const std::vector<Frame> &frames) {
    uint64_t n = 0;
    for (auto &f : frames) n += f.data.size();
    return n;
}

struct CacheScope {
    CacheScope() {
        Cos_MemInit();
        Medt_Init();
    }
    ~CacheScope() {
        Medt_Destroy();
        Cos_MemDeInit();
    }
};

void WriteAll(stru_MEDT_VWRITE_CHANNEL *ch, const std::vector<Frame> &frames, uint32_t *stamp) {
    for (auto &f : frames) {
        Medt_VStream_WriteBitStream(ch, MEDT_SRC_APP, const_cast<uint8_t *>(f.data.data()),
                                    static_cast<uint32_t>(f.data.size()), *stamp += 40, f.idr ? 1 : 0);
    }
}

// Reader threads walking nodes of camera 0 stream 0 until stopped. Idle
// readers yield (pure walking speed) or, as the transport's paced send thread
// does, sleep a little (write cost with readers beside it).
struct Walkers {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    std::atomic<uint64_t> nodes{0};
    bool paced = false;
    void Start(int n) {
        for (int i = 0; i < n; i++) {
            stru_MEDT_VREAD_HANDLE *h = Medt_VStream_CreateReadHandle(0, 0, 0);
            threads.emplace_back([this, h] {
                uint64_t sink = 0, got = 0;
                while (!stop.load(std::memory_order_relaxed)) {
                    stru_MEDT_VNODE *node = Medt_Vread_GetOneNode(h);
                    if (node == nullptr) {
                        if (paced) {
                            std::this_thread::sleep_for(std::chrono::microseconds(200));
                        } else {
                            std::this_thread::yield();
                        }
                        continue;
                    }
                    sink += node->stFrame.pucData[0];
                    Medt_Vread_SetNodeUsedFlag(h);
                    got++;
                }
                nodes += got;
                benchmark::DoNotOptimize(sink);
                Medt_VStream_DeleteReadHandle(h);
            });
        }
    }
    void Stop() {
        stop.store(true);
        for (auto &t : threads) t.join();
        threads.clear();
    }
};

void BM_VStreamWrite(benchmark::State &state) {
    const auto &frames = Frames720p();
    CacheScope scope;
    Medt_VStream_SetPreRecord(0, 0, 4);
    stru_MEDT_VWRITE_CHANNEL *ch = Medt_VStream_OpenWriteChannel(0, 0, MEDT_VIDEO_H264);
    Medt_VStream_SetParameter(ch, 1280, 720, MEDT_VIDEO_H264);
    Walkers walkers;
    walkers.paced = true;
    walkers.Start(static_cast<int>(state.range(0)));
    uint32_t stamp = 0;
    for (auto _ : state) WriteAll(ch, frames, &stamp);
    walkers.Stop();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes(frames)));
}
BENCHMARK(BM_VStreamWrite)->Arg(0)->Arg(1)->Arg(8)->UseRealTime();

void BM_RingMemcpy(benchmark::State &state) {
    const auto &frames = Frames720p();
    std::vector<uint8_t> ring(8 << 20);
    size_t pos = 0;
    for (auto _ : state) {
        for (auto &f : frames) {
            if (pos + f.data.size() > ring.size()) pos = 0;
            memcpy(ring.data() + pos, f.data.data(), f.data.size());
            pos += f.data.size();
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes(frames)));
}
BENCHMARK(BM_RingMemcpy);

void BM_MedfPopPush(benchmark::State &state) {
    CacheScope scope;
    stru_MEDF_POOL *pool = Medf_VPool_Create(100);
    for (auto _ : state) {
        stru_MEDT_VNODE *node = Medf_VPool_PopNode(pool);
        benchmark::DoNotOptimize(node);
        Medf_VPool_PushNode(pool, node);
    }
    Medf_VPool_Destroy(pool);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1536);
}
BENCHMARK(BM_MedfPopPush);

void BM_Malloc1536(benchmark::State &state) {
    for (auto _ : state) {
        void *p = malloc(1536);
        benchmark::DoNotOptimize(p);
        free(p);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1536);
}
BENCHMARK(BM_Malloc1536);

constexpr int kWalkers = 8;

// Time per node seen by the readers: bytes processed counts node payloads.
void BM_VReadNodeWalk(benchmark::State &state) {
    const auto &frames = Frames720p();
    CacheScope scope;
    stru_MEDT_VWRITE_CHANNEL *ch = Medt_VStream_OpenWriteChannel(0, 0, MEDT_VIDEO_H264);
    Medt_VStream_SetParameter(ch, 1280, 720, MEDT_VIDEO_H264);
    Walkers walkers;
    walkers.Start(kWalkers);
    uint32_t stamp = 0;
    for (auto _ : state) WriteAll(ch, frames, &stamp);
    walkers.Stop();
    state.SetBytesProcessed(static_cast<int64_t>(walkers.nodes.load()) * 1400);
}
BENCHMARK(BM_VReadNodeWalk)->UseRealTime();

void BM_DequeWalk(benchmark::State &state) {
    const auto &frames = Frames720p();
    std::mutex mu;
    std::deque<const Frame *> queue;
    uint64_t base = 0;  // index of queue.front()
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> seen{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWalkers; i++) {
        threads.emplace_back([&] {
            uint64_t cursor = 0, sink = 0, got = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                const Frame *f = nullptr;
                {
                    std::lock_guard<std::mutex> lock(mu);
                    if (cursor < base) cursor = base;
                    if (cursor - base < queue.size()) f = queue[cursor - base];
                }
                if (f == nullptr) {
                    std::this_thread::yield();
                    continue;
                }
                sink += f->data[0];
                cursor++;
                got += (f->data.size() + 1399) / 1400;
            }
            seen += got;
            benchmark::DoNotOptimize(sink);
        });
    }
    for (auto _ : state) {
        for (auto &f : frames) {
            std::lock_guard<std::mutex> lock(mu);
            queue.push_back(&f);
            if (queue.size() > 64) {
                queue.pop_front();
                base++;
            }
        }
    }
    stop.store(true);
    for (auto &t : threads) t.join();
    state.SetBytesProcessed(static_cast<int64_t>(seen.load()) * 1400);
}
BENCHMARK(BM_DequeWalk)->UseRealTime();

constexpr uint32_t kAacBytes = 371;  // a typical 44.1 kHz mono AAC frame

void BM_AStreamWrite(benchmark::State &state) {
    CacheScope scope;
    stru_MEDT_AWRITE_CHANNEL *ch = Medt_AStream_OpenWriteChannel(0, MEDT_AUDIO_AAC);
    Medt_AStream_SetPreRecord(0, 4);
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < state.range(0); i++) {
        stru_MEDT_AREAD_HANDLE *h = Medt_AStream_CreateReadHandle(0, 0);
        readers.emplace_back([&stop, h] {
            while (!stop.load(std::memory_order_relaxed)) {
                if (Medt_Aread_GetNewData(h) != nullptr) {
                    Medt_Aread_SetNodeUsedFlag(h);
                } else {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            }
            Medt_AStream_DeleteReadHandle(h);
        });
    }
    std::vector<uint8_t> frame(kAacBytes, 0x21);
    uint32_t stamp = 0;
    for (auto _ : state) Medt_AStream_WriteBitStream(ch, frame.data(), kAacBytes, stamp += 23);
    stop.store(true);
    for (auto &t : readers) t.join();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kAacBytes);
}
BENCHMARK(BM_AStreamWrite)->Arg(0)->Arg(4)->UseRealTime();

void BM_AacRingMemcpy(benchmark::State &state) {
    std::vector<uint8_t> ring(1 << 20);
    std::vector<uint8_t> frame(kAacBytes, 0x21);
    size_t pos = 0;
    for (auto _ : state) {
        if (pos + kAacBytes > ring.size()) pos = 0;
        memcpy(ring.data() + pos, frame.data(), kAacBytes);
        pos += kAacBytes;
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kAacBytes);
}
BENCHMARK(BM_AacRingMemcpy);

}  // namespace

int main(int argc, char **argv) {
    return CosBenchRatioMain(argc, argv,
                             {{"BM_VStreamWrite/0/real_time", "BM_RingMemcpy", 0.5},
                              {"BM_VStreamWrite/1/real_time", "BM_RingMemcpy", 0.5},
                              {"BM_VStreamWrite/8/real_time", "BM_RingMemcpy", 0.5},
                              {"BM_MedfPopPush", "BM_Malloc1536", 2.0},
                              {"BM_VReadNodeWalk/real_time", "BM_DequeWalk/real_time", 2.0},
                              {"BM_AStreamWrite/0/real_time", "BM_AacRingMemcpy", 0.5},
                              {"BM_AStreamWrite/4/real_time", "BM_AacRingMemcpy", 0.5}});
}
