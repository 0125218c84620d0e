// Cost of one computed motion-detection frame against a plain sum of
// absolute differences over the same samples (every second column of the
// upper half) and the same background. Before the run, a frame equal to the
// background is checked once to score near 0 and a changed one high.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "cos_bench_ratio.h"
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

// Value of one computed frame against a background built from `frame`
// itself (every second column and row) with `delta` added.
uint32_t Score(const std::vector<uint8_t> &frame, uint32_t w, uint32_t h, int delta) {
    stru_MEMD_ALG *alg = Memd_AlgStart(w, h);
    for (uint32_t r = 0; r < h / 2; ++r)
        for (uint32_t c = 0; c < w / 2; ++c)
            alg->pucBackground[size_t{r} * (w / 2) + c] =
                static_cast<uint8_t>(std::clamp(frame[size_t{2 * r} * w + 2 * c] + delta, 0, 255));
    alg->ucState = EN_MEMD_ALG_READY;
    alg->uiFrameCnt = 3;
    uint32_t value = 0;
    Memd_AlgProcess(alg, frame.data(), &value);
    Memd_AlgStop(alg);
    return value;
}

bool CheckScores() {
    constexpr uint32_t w = 640, h = 480;
    std::vector<uint8_t> frame(size_t{w} * h);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(64 + (i % 97));
    const uint32_t same = Score(frame, w, h, 0);
    const uint32_t moved = Score(frame, w, h, 90);
    printf("motion value: same background %u, changed %u\n", same, moved);
    return same <= 5 && moved >= 50;
}

}  // namespace

int main(int argc, char **argv) { return CosBenchRatioMain(argc, argv, {}, &CheckScores); }
