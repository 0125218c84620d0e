// Cost of drawing the default watermark (date and time, scale 3) into a
// 1280x720 luma plane against copying that plane once. Before the run, a
// drawn plane is checked once to carry a mark that covers part of it only.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "cos_bench_ratio.h"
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

bool CheckMark() {
    stru_MEWM_INST *wm = Mewm_Init();
    std::vector<unsigned char> y(size_t{kW} * kH, 128);
    const bool drawn = wm != nullptr && Mewm_GetUsrPatternString(wm, y.data(), kW, kH) == 0;
    Mewm_Destroy(wm);
    const size_t changed = static_cast<size_t>(std::count_if(y.begin(), y.end(), [](unsigned char v) { return v != 128; }));
    return drawn && changed > 0 && changed < y.size() / 4;
}

}  // namespace

int main(int argc, char **argv) { return CosBenchRatioMain(argc, argv, {}, &CheckMark); }
