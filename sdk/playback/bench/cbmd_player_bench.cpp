// What the player reads cost per frame. The talk-back pull: 160-byte frames (20 ms of G.711)
// read through Cbmd_Player_GetAudioRaw from a running DC player's filled
// play cache, beside the bare play-cache read loop over the same frames in a
// cache of its own. Reads per second, ours over the bare loop, target at
// least 0.8: the pull adds a checked handle, a reference and the live
// supply's decisions, no lock and no allocation.
//
// Before the benchmarks, two figures for the closing note: the p99 time
// from a frame written into the DC player's cache to its read by a pull
// every 20 ms, and the CPU the idle player thread takes over 5 s.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cbmd_player.h"
#include "cbmd_player_int.h"
#include "cos_bench_ratio.h"
#include "cos_sys.h"
#include "medt_playcache.h"

namespace {

constexpr uint32_t kFrameLen = 160;
constexpr uint32_t kFill = 1000;  // frames per refill: under half the audio ring, no catch-up

using Clock = std::chrono::steady_clock;

struct Frames {
    uint8_t data[kFrameLen];
    Frames() {
        for (uint32_t i = 0; i < kFrameLen; ++i) data[i] = static_cast<uint8_t>(i * 3);
    }
};
const Frames g_frames;

// Writes a refill; the time words 1 ms apart keep the reader within the
// live supply's "no catch-up" lag.
void Fill(stru_MEDT_PLAY_CACHE *c, uint32_t *puiTs) {
    for (uint32_t i = 0; i < kFill; ++i) {
        uint32_t err = 0;
        Medt_APlay_WriteFrame(c, g_frames.data, kFrameLen, 0, (*puiTs)++, 0, &err);
    }
}

// A running DC player over a play cache of its own.
struct DCPlayer {
    uint32_t id = 0;
    stru_MEDT_PLAY_CACHE *cache = nullptr;
    DCPlayer() {
        id = Cbmd_Player_Req_StartDC(7, 2002, nullptr);
        cache = Medt_APlay_CreateWriteHandle(MEDT_PLAY_OWNER_PLAYER, id, 0, MEDT_AUDIO_G711A, 8000, 1, 16);
        stru_CBMD_PLAYER *p = Cbmd_Player_FindById(id);
        p->stAVDes.stAudioDes.uiAudioType = MEDT_AUDIO_G711A;
        Cbmd_Player_CreateAVTrak(p, id, MEDT_PLAY_OWNER_PLAYER);
        p->ucPlayerFsm.store(EN_CBMD_PLAYER_FSM_RUNNING);
        Cbmd_Player_Release(p);
    }
    ~DCPlayer() {
        Cbmd_Player_StopStream(id);
        for (uint32_t i = 0; i <= CBMD_PLAYER_STOP_PASSES; ++i) Cbmd_Player_TaskPass(0);
        Medt_APlay_deleteWriteHandle(cache);
    }
};

void BM_PlayerAudioPull(benchmark::State &state) {
    DCPlayer pl;
    uint32_t ts = 0;
    Fill(pl.cache, &ts);
    for (auto _ : state) {
        uint8_t *f = nullptr;
        uint32_t len = 0;
        Cbmd_Player_GetAudioRaw(pl.id, &f, &len, nullptr, nullptr);
        if (len == 0) {
            state.PauseTiming();
            Fill(pl.cache, &ts);
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(f);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_PlayCacheRead(benchmark::State &state) {
    stru_MEDT_PLAY_CACHE *c = Medt_APlay_CreateWriteHandle(MEDT_PLAY_OWNER_PLAYER, 1, 0, MEDT_AUDIO_G711A, 8000, 1, 16);
    stru_MEDT_PLAY_READ_HANDLE *r = Medt_APlay_CreatReadHandle(MEDT_PLAY_OWNER_PLAYER, 1);
    uint32_t ts = 0;
    Fill(c, &ts);
    for (auto _ : state) {
        uint8_t *f = nullptr;
        uint32_t len = 0, t1 = 0, t2 = 0, fill = 0, err = 0;
        Medt_APlay_ReadFrame(r, &f, &len, &t1, &t2, &fill, &err);
        if (len == 0) {
            state.PauseTiming();
            Fill(c, &ts);
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(f);
    }
    state.SetItemsProcessed(state.iterations());
    Medt_APlay_DeleteReadHandle(r);
    Medt_APlay_deleteWriteHandle(c);
}

// The viewer's video read: 1000-byte frames, a key frame each 25, 40 ms
// apart, read through Cbmd_Player_GetVideoRaw from a live player's full
// play cache with the catch-up off (delay level 3: the lag of a refill stays
// far below an hour and the fill level never skips), beside the bare
// play-cache read loop over the same frames.
constexpr uint32_t kVLen = 1000;
constexpr uint32_t kVFill = 1000;  // a refill: about a quarter of the record ring

struct VFrames {
    uint8_t data[kVLen];
    VFrames() {
        for (uint32_t i = 0; i < kVLen; ++i) data[i] = static_cast<uint8_t>(i * 5);
    }
};
const VFrames g_vframes;

void VFillCache(stru_MEDT_PLAY_CACHE *c, uint32_t *puiN) {
    for (uint32_t i = 0; i < kVFill; ++i, ++*puiN) {
        uint32_t err = 0;
        Medt_VPlay_WriteFrame(c, g_vframes.data, kVLen, *puiN % 25 == 0 ? 1 : 0, 1700000000, *puiN * 40, *puiN, &err);
    }
}

struct LivePlayer {
    uint32_t id = 0;
    stru_MEDT_PLAY_CACHE *cache = nullptr;
    LivePlayer() {
        stru_CBMD_PLAYER *p = Cbmd_Player_Alloc();
        id = p->uiPlayerId.load();
        p->ucPlayerType.store(EN_CBMD_PLAYER_TYPE_LIVE);
        cache = Medt_VPlay_CreateWriteHandle(MEDT_PLAY_OWNER_PLAYER, id, MEDT_PLAY_STREAM_TYPE_RECORD,
                                             MEDT_VIDEO_H264_NALU, 480, 640);
        p->stAVDes.stVideoDes.uiVideoType = MEDT_VIDEO_H264_NALU;
        Cbmd_Player_CreateAVTrak(p, id, MEDT_PLAY_OWNER_PLAYER);
        p->ucLiveDelay.store(3);
        p->ucPlayerFsm.store(EN_CBMD_PLAYER_FSM_RUNNING);
        Cbmd_Player_Release(p);
    }
    ~LivePlayer() {
        Cbmd_Player_StopStream(id);
        for (uint32_t i = 0; i <= CBMD_PLAYER_STOP_PASSES; ++i) Cbmd_Player_TaskPass(0);
        Medt_VPlay_deleteWriteHandle(cache);
    }
};

void BM_PlayerVideoRead(benchmark::State &state) {
    LivePlayer pl;
    uint32_t n = 0;
    VFillCache(pl.cache, &n);
    for (auto _ : state) {
        uint8_t *f = nullptr;
        uint32_t len = 0;
        Cbmd_Player_GetVideoRaw(pl.id, &f, &len, nullptr, nullptr);
        if (len == 0) {
            state.PauseTiming();
            VFillCache(pl.cache, &n);
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(f);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_VideoCacheRead(benchmark::State &state) {
    stru_MEDT_PLAY_CACHE *c = Medt_VPlay_CreateWriteHandle(MEDT_PLAY_OWNER_PLAYER, 2, MEDT_PLAY_STREAM_TYPE_RECORD,
                                                           MEDT_VIDEO_H264_NALU, 480, 640);
    stru_MEDT_PLAY_READ_HANDLE *r = Medt_VPlay_CreatReadHandle(MEDT_PLAY_OWNER_PLAYER, 2);
    uint32_t n = 0;
    VFillCache(c, &n);
    for (auto _ : state) {
        uint8_t *f = nullptr;
        uint32_t len = 0, t1 = 0, t2 = 0, type = 0, fill = 0, err = 0;
        Medt_VPlay_ReadFrame(r, &f, &len, &t1, &t2, &type, &fill, &err);
        if (len == 0) {
            state.PauseTiming();
            VFillCache(c, &n);
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(f);
    }
    state.SetItemsProcessed(state.iterations());
    Medt_VPlay_DeleteReadHandle(r);
    Medt_VPlay_deleteWriteHandle(c);
}

BENCHMARK(BM_PlayerAudioPull);
BENCHMARK(BM_PlayCacheRead);
BENCHMARK(BM_PlayerVideoRead);
BENCHMARK(BM_VideoCacheRead);

// p99 of write-to-pull: a writer stamps each frame with its write time every
// 20 ms, a consumer pulls every 20 ms (at most one frame a pull).
void Latency() {
    DCPlayer pl;
    std::atomic<bool> run{true};
    std::thread writer([&] {
        auto next = Clock::now();
        uint32_t ms = 0;
        while (run.load()) {
            uint8_t d[kFrameLen] = {};
            const int64_t now = Clock::now().time_since_epoch().count();
            std::memcpy(d, &now, sizeof(now));
            uint32_t err = 0;
            Medt_APlay_WriteFrame(pl.cache, d, kFrameLen, 0, ms, 0, &err);
            ms += 20;
            next += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(next);
        }
    });
    std::vector<double> lat;
    auto next = Clock::now() + std::chrono::milliseconds(7);
    while (lat.size() < 250) {
        std::this_thread::sleep_until(next);
        next += std::chrono::milliseconds(20);
        uint8_t *f = nullptr;
        uint32_t len = 0;
        if (Cbmd_Player_GetAudioRaw(pl.id, &f, &len, nullptr, nullptr) != 0 || len < 8) continue;
        int64_t stamp = 0;
        std::memcpy(&stamp, f, sizeof(stamp));
        lat.push_back(static_cast<double>(Clock::now().time_since_epoch().count() - stamp) / 1e6);
    }
    run.store(false);
    writer.join();
    std::sort(lat.begin(), lat.end());
    std::printf("write-to-pull latency over %zu frames: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", lat.size(),
                lat[lat.size() / 2], lat[lat.size() * 99 / 100], lat.back());
}

std::set<std::string> Tasks() {
    std::set<std::string> out;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] != '.') out.insert(e->d_name);
        }
        closedir(d);
    }
    return out;
}

long CpuTicks(const std::string &tid) {
    std::ifstream in("/proc/self/task/" + tid + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = s.rfind(')');
    if (close == std::string::npos) return -1;
    std::vector<std::string> f;
    size_t at = close + 2;
    while (at < s.size()) {
        const size_t sp = s.find(' ', at);
        f.push_back(s.substr(at, sp - at));
        if (sp == std::string::npos) break;
        at = sp + 1;
    }
    return f.size() > 12 ? std::stol(f[11]) + std::stol(f[12]) : -1;  // utime + stime
}

// The player thread is the task that appears when the pool starts.
void IdleCpu() {
    Cbmd_Player_Destory();
    Cbmd_Player_SetManualMode(0);
    const std::set<std::string> before = Tasks();
    Cbmd_Player_Init();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string tid;
    for (const std::string &t : Tasks()) {
        if (before.count(t) == 0) tid = t;
    }
    if (tid.empty()) return;
    const long t0 = CpuTicks(tid);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const long t1 = CpuTicks(tid);
    std::printf("idle player thread: %ld clock ticks in 5 s (%.3f %% of a core)\n", t1 - t0,
                100.0 * static_cast<double>(t1 - t0) / static_cast<double>(sysconf(_SC_CLK_TCK)) / 5.0);
    Cbmd_Player_Destory();
    Cbmd_Player_SetManualMode(1);
    Cbmd_Player_Init();
}

}  // namespace

int main(int argc, char **argv) {
    char work[] = "/tmp/cbmd_player_bench_XXXXXX";
    if (mkdtemp(work) == nullptr) return 1;
    const std::string cache = std::string(work) + "/cache";
    if (Cos_SysInit(work, cache.c_str()) != 0) return 1;
    Medt_AudioPlayCache_Init();
    Medt_VideoPlayCache_Init();
    Cbmd_Player_SetManualMode(1);
    Cbmd_Player_Init();
    IdleCpu();
    Latency();
    // The pull hands out the frames written, whole.
    auto check = [] {
        DCPlayer pl;
        uint32_t ts = 0;
        Fill(pl.cache, &ts);
        uint8_t *f = nullptr;
        uint32_t len = 0;
        return Cbmd_Player_GetAudioRaw(pl.id, &f, &len, nullptr, nullptr) == 0 && len == kFrameLen &&
               std::memcmp(f, g_frames.data, kFrameLen) == 0;
    };
    const int rc = CosBenchRatioMain(
        argc, argv, {{"BM_PlayerAudioPull", "BM_PlayCacheRead", 0.8}, {"BM_PlayerVideoRead", "BM_VideoCacheRead", 0.8}},
        check);
    Cbmd_Player_Destory();
    Medt_AudioPlayCache_Destroyed();
    Medt_VideoPlayCache_Destroyed();
    Cos_SysDeInit();
    return rc;
}
