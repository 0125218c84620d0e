// Cost of caching one 1280x720 I420 picture in a raw cache that a
// newest-picture reader holds from, against a plain memcpy of the same
// picture into a preallocated buffer (target: at most 1.2 times the copy,
// medians of the repetitions). Before the run, the picture a reader gets is
// checked once to be the one written.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "cos_bench_ratio.h"
#include "cos_mem.h"
#include "medt.h"
#include "medt_hook.h"
#include "medt_vraw.h"

namespace {

constexpr uint32_t kW = 1280;
constexpr uint32_t kH = 720;
constexpr uint32_t kSize = kW * kH * 3 / 2;

void Start() {
    Cos_MemInit();
    Medt_Init();
}
void Stop() {
    Medt_Destroy();
    Medt_Hook_Reset();
    Cos_MemDeInit();
}

void BM_VRawWrite(benchmark::State &state) {
    Start();
    stru_MEDT_VRAW *raw = Medt_VRaw_OpenWriteHandle(0, 0, kW, kH, MEDT_RAW_YUV);
    stru_MEDT_VRAW_RHANDLE *reader = Medt_VRaw_CreatRHandle(0, 0, MEDT_VRAW_READ_NEWEST);
    std::vector<uint8_t> pic(kSize, 0x80);
    uint32_t stamp = 0;
    uint8_t *held = nullptr;
    uint32_t ts = 0;
    uint32_t changed = 0;
    for (auto _ : state) {
        stamp += 100;
        Medt_VRaw_WriteData(raw, pic.data(), kSize, stamp);
        // The reader holds a picture across the next write, as a detector
        // working on the newest picture does.
        Medt_VRaw_SetFrameUsed(reader);
        Medt_VRaw_ReadOneData(reader, &held, &ts, &changed);
        benchmark::DoNotOptimize(held);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
    Medt_VRaw_DeleteReadHandle(reader);
    Medt_VRaw_CloseWriteHandle(raw);
    Stop();
}

void BM_VRawMemcpy(benchmark::State &state) {
    std::vector<uint8_t> pic(kSize, 0x80);
    std::vector<uint8_t> dst(kSize);
    for (auto _ : state) {
        pic[0]++;
        memcpy(dst.data(), pic.data(), kSize);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}

BENCHMARK(BM_VRawWrite);
BENCHMARK(BM_VRawMemcpy);

bool CheckPicture() {
    Start();
    stru_MEDT_VRAW *raw = Medt_VRaw_OpenWriteHandle(0, 0, kW, kH, MEDT_RAW_YUV);
    stru_MEDT_VRAW_RHANDLE *reader = Medt_VRaw_CreatRHandle(0, 0, MEDT_VRAW_READ_NEWEST);
    std::vector<uint8_t> pic(kSize);
    for (size_t i = 0; i < pic.size(); ++i) pic[i] = static_cast<uint8_t>(i * 7 + i / 1280);
    uint8_t *held = nullptr;
    uint32_t ts = 0, changed = 0;
    bool ok = raw != nullptr && reader != nullptr && Medt_VRaw_WriteData(raw, pic.data(), kSize, 100) == 0 &&
              Medt_VRaw_ReadOneData(reader, &held, &ts, &changed) == 0 && held != nullptr &&
              memcmp(held, pic.data(), kSize) == 0;
    if (reader) {
        Medt_VRaw_SetFrameUsed(reader);
        Medt_VRaw_DeleteReadHandle(reader);
    }
    if (raw) Medt_VRaw_CloseWriteHandle(raw);
    Stop();
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    return CosBenchRatioMain(argc, argv, {{"BM_VRawWrite", "BM_VRawMemcpy", 1.2, CosBenchGoal::kTimeAtMost}},
                             &CheckPicture);
}
