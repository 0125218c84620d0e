// Cost of one computed motion-detection frame against a plain sum of
// absolute differences over the same samples (every second column of the
// upper half) and the same background.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "memd.h"

namespace {

std::vector<uint8_t> Noise(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (auto &b : v) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 16);
    }
    return v;
}

void BM_MemdAlgProcess(benchmark::State &state) {
    const uint32_t w = static_cast<uint32_t>(state.range(0));
    const uint32_t h = static_cast<uint32_t>(state.range(1));
    stru_MEMD_ALG *alg = Memd_AlgStart(w, h);
    const std::vector<uint8_t> frame = Noise(size_t{w} * h, 1);
    const std::vector<uint8_t> bg = Noise(alg->uiBgSize, 2);
    std::copy(bg.begin(), bg.end(), alg->pucBackground);
    alg->ucState = EN_MEMD_ALG_READY;
    uint32_t value = 0;
    for (auto _ : state) {
        alg->uiFrameCnt = 3;  // a computed frame that is not a blend frame
        Memd_AlgProcess(alg, frame.data(), &value);
        benchmark::DoNotOptimize(value);
    }
    Memd_AlgStop(alg);
}

void BM_MemdPlainSad(benchmark::State &state) {
    const uint32_t w = static_cast<uint32_t>(state.range(0));
    const uint32_t h = static_cast<uint32_t>(state.range(1));
    const std::vector<uint8_t> frame = Noise(size_t{w} * h, 1);
    const std::vector<uint8_t> bg = Noise(size_t{w} * h / 4, 2);
    for (auto _ : state) {
        uint32_t sad = 0;
        for (uint32_t r = 0; r < h / 2; ++r) {
            const uint8_t *p = frame.data() + size_t{r} * w;
            const uint8_t *b = bg.data() + size_t{r} * (w / 2);
            for (uint32_t c = 0; c < w / 2; ++c) sad += static_cast<uint32_t>(std::abs(p[2 * c] - b[c]));
        }
        benchmark::DoNotOptimize(sad);
    }
}

BENCHMARK(BM_MemdAlgProcess)->Args({640, 480})->Args({1280, 720});
BENCHMARK(BM_MemdPlainSad)->Args({640, 480})->Args({1280, 720});

}  // namespace

BENCHMARK_MAIN();
