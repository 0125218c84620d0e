// The preview's redraw: a 1280x720 packed 4:2:2 frame converted and scaled
// to a 640x360 preview, beside libyuv (YUY2ToARGB then a bilinear
// ARGBScale) on the same frames. The redraw runs on the main queue, so it
// must stay well under a frame period.
#include <libyuv.h>

#include <cstdio>
#include <vector>

#include "cos_bench_ratio.h"
#include "preview_convert.h"

namespace {

constexpr int kW = 1280, kH = 720, kPw = 640, kPh = 360;

std::vector<uint8_t> Frame() {
    std::vector<uint8_t> f(static_cast<size_t>(kW) * kH * 2);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            uint8_t *p = &f[(static_cast<size_t>(y) * kW + x) * 2];
            p[0] = static_cast<uint8_t>(16 + (x + y) % 220);
            p[1] = static_cast<uint8_t>((x & 1) ? 128 + (y % 100) : 128 - (x % 100));
        }
    return f;
}

void BM_PreviewFrame(benchmark::State &state) {
    const auto frame = Frame();
    std::vector<uint32_t> out(static_cast<size_t>(kPw) * kPh);
    for (auto _ : state) {
        Window_YuyvToXrgbFill(frame.data(), kW, kH, out.data(), kPw, kPh, kPw);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_PreviewFrame);

void BM_LibyuvPreviewFrame(benchmark::State &state) {
    const auto frame = Frame();
    std::vector<uint8_t> argb(static_cast<size_t>(kW) * kH * 4);
    std::vector<uint8_t> out(static_cast<size_t>(kPw) * kPh * 4);
    for (auto _ : state) {
        libyuv::YUY2ToARGB(frame.data(), kW * 2, argb.data(), kW * 4, kW, kH);
        libyuv::ARGBScale(argb.data(), kW * 4, kW, kH, out.data(), kPw * 4, kPw, kPh, libyuv::kFilterBilinear);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_LibyuvPreviewFrame);

// Ours and libyuv agree on a flat picture (a fast wrong answer fails).
bool Check() {
    std::vector<uint8_t> flat(static_cast<size_t>(kW) * kH * 2);
    for (size_t i = 0; i < flat.size(); i += 4) {
        flat[i] = 120;
        flat[i + 1] = 90;
        flat[i + 2] = 120;
        flat[i + 3] = 170;
    }
    std::vector<uint32_t> ours(static_cast<size_t>(kPw) * kPh);
    std::vector<uint8_t> argb(static_cast<size_t>(kW) * kH * 4), ref(static_cast<size_t>(kPw) * kPh * 4);
    Window_YuyvToXrgbFill(flat.data(), kW, kH, ours.data(), kPw, kPh, kPw);
    libyuv::YUY2ToARGB(flat.data(), kW * 2, argb.data(), kW * 4, kW, kH);
    libyuv::ARGBScale(argb.data(), kW * 4, kW, kH, ref.data(), kPw * 4, kPw, kPh, libyuv::kFilterBilinear);
    for (size_t i = 0; i < ours.size(); i += 997) {
        for (int c = 0; c < 3; ++c) {
            const int a = static_cast<int>((ours[i] >> (8 * c)) & 255), b = ref[i * 4 + c];
            if (a - b > 3 || b - a > 3) {
                fprintf(stderr, "pixel %zu channel %d: %d vs %d\n", i, c, a, b);
                return false;
            }
        }
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    return CosBenchRatioMain(argc, argv, {{"BM_PreviewFrame", "BM_LibyuvPreviewFrame", 2.0, CosBenchGoal::kTimeAtMost}},
                             Check);
}
