// Packed 4:2:2 to I420 at 1280x720 beside libyuv's YUY2ToI420 on the same
// frames (the conversion runs on every camera frame), and the I420 halving
// of the snapshots on its own.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cstring>
#include <random>
#include <vector>

#include "cos_bench_ratio.h"
#include "yuv_convert.h"

namespace {

constexpr uint32_t kW = 1280, kH = 720;

const std::vector<uint8_t> &Frame() {
    // Random bytes from a fixed seed give every run the same frame and cover the whole range of
    // byte values.
    static const std::vector<uint8_t> f = [] {
        std::vector<uint8_t> v(static_cast<size_t>(kW) * kH * 2);
        std::mt19937 rng(5);
        for (auto &b : v) b = static_cast<uint8_t>(rng());
        return v;
    }();
    return f;
}

void BM_Yuy2ToI420(benchmark::State &state) {
    const auto &src = Frame();
    std::vector<uint8_t> dst(static_cast<size_t>(kW) * kH * 3 / 2);
    for (auto _ : state) {
        Yuv_Yuy2ToI420(src.data(), dst.data(), kW, kH);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.size()));
}

void BM_LibyuvYuy2ToI420(benchmark::State &state) {
    const auto &src = Frame();
    std::vector<uint8_t> dst(static_cast<size_t>(kW) * kH * 3 / 2);
    // I420 plane offsets. At 1280x720 the Y plane is 921600 bytes and U and V are 230400 bytes
    // each.
    uint8_t *y = dst.data(), *u = y + kW * kH, *v = u + kW * kH / 4;
    for (auto _ : state) {
        libyuv::YUY2ToI420(src.data(), kW * 2, y, kW, u, kW / 2, v, kW / 2, kW, kH);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.size()));
}

void BM_I420HalfScale(benchmark::State &state) {
    // The destination is a quarter of the source, since halving both sides quarters every plane.
    // For example, 1382400 bytes shrink to 345600.
    std::vector<uint8_t> src(static_cast<size_t>(kW) * kH * 3 / 2, 77), dst(src.size() / 4);
    for (auto _ : state) {
        Yuv_I420HalfScale(src.data(), dst.data(), kW, kH);
        benchmark::DoNotOptimize(dst.data());
    }
    // Counts source bytes, so the rate is in input bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.size()));
}

BENCHMARK(BM_Yuy2ToI420);
BENCHMARK(BM_LibyuvYuy2ToI420);
BENCHMARK(BM_I420HalfScale);

// Luma must equal libyuv's, chroma differ by the rounding bit at most.
bool Check() {
    const auto &src = Frame();
    std::vector<uint8_t> ours(static_cast<size_t>(kW) * kH * 3 / 2), ref(ours.size());
    uint8_t *y = ref.data(), *u = y + kW * kH, *v = u + kW * kH / 4;
    // A nonzero return from the conversion counts as failure.
    if (Yuv_Yuy2ToI420(src.data(), ours.data(), kW, kH) != 0) return false;
    libyuv::YUY2ToI420(src.data(), kW * 2, y, kW, u, kW / 2, v, kW / 2, kW, kH);
    if (memcmp(ours.data(), ref.data(), static_cast<size_t>(kW) * kH) != 0) return false;
    for (size_t i = static_cast<size_t>(kW) * kH; i < ours.size(); ++i) {
        // Both bytes are promoted to int, so a difference of -1 is rejected. Our chroma may be one
        // below libyuv's and never above it.
        if (ref[i] - ours[i] != 0 && ref[i] - ours[i] != 1) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    // Runs Check and pairs BM_Yuy2ToI420 with libyuv's conversion at the figure 1.25 under the
    // goal kTimeAtMost.
    return CosBenchRatioMain(argc, argv, {{"BM_Yuy2ToI420", "BM_LibyuvYuy2ToI420", 1.25, CosBenchGoal::kTimeAtMost}},
                             Check);
}
