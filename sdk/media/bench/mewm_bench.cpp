// Cost of drawing the default watermark (date and time, scale 3) into a
// 1280x720 luma plane against copying that plane once.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "mewm.h"

namespace {

constexpr uint32_t kW = 1280;
constexpr uint32_t kH = 720;

void BM_WatermarkDraw(benchmark::State &state) {
    stru_MEWM_INST *wm = Mewm_Init();
    std::vector<unsigned char> y(size_t{kW} * kH, 128);
    for (auto _ : state) {
        Mewm_GetUsrPatternString(wm, y.data(), kW, kH);
        benchmark::ClobberMemory();
    }
    Mewm_Destroy(wm);
}

void BM_WatermarkMemcpy(benchmark::State &state) {
    std::vector<unsigned char> src(size_t{kW} * kH, 128), dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_WatermarkDraw);
BENCHMARK(BM_WatermarkMemcpy);

}  // namespace

BENCHMARK_MAIN();
