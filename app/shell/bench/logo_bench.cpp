// The logo blend runs on every frame on the capture queue: the 720p logo
// blended into 1280x720 I420 frames, beside a plain copy of the same
// rectangle of Y, U and V rows. BM_LogoBlendPartial (not in the ratio) shows
// the worst case, a logo whose every pixel is partly transparent.
#include <cstring>
#include <string>
#include <vector>

#include "cos_bench_ratio.h"
#include "logo_watermark.h"

namespace {

constexpr int kW = 1280, kH = 720;

const LogoWaterMark &Logo720() {
    static LogoWaterMark logo = [] {
        LogoWaterMark l;
        Logo_LoadPng(std::string(SHELL_LOGO_DIR) + "/logo_watermark_en_720.png", &l, nullptr);
        return l;
    }();
    return logo;
}

const LogoWaterMark &PartialLogo() {
    static LogoWaterMark logo = [] {
        const LogoWaterMark &base = Logo720();
        std::vector<uint8_t> rgba = base.rgba;
        for (size_t p = 3; p < rgba.size(); p += 4) rgba[p] = static_cast<uint8_t>(1 + p % 253);
        LogoWaterMark l;
        Logo_FromRgba(rgba.data(), base.width, base.heigt, &l, nullptr);
        return l;
    }();
    return logo;
}

std::vector<uint8_t> Frame() {
    std::vector<uint8_t> f(kW * kH * 3 / 2);
    for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(i * 7);
    return f;
}

void Blend(benchmark::State &state, const LogoWaterMark &logo) {
    std::vector<uint8_t> f = Frame();
    uint8_t *y = f.data();
    for (auto _ : state) {
        Logo_Blend(logo, y, y + kW * kH, y + kW * kH * 5 / 4, kW, kH);
        benchmark::ClobberMemory();
    }
}

void BM_LogoBlend(benchmark::State &state) { Blend(state, Logo720()); }
BENCHMARK(BM_LogoBlend);

void BM_LogoBlendPartial(benchmark::State &state) { Blend(state, PartialLogo()); }
BENCHMARK(BM_LogoBlendPartial);

// The same rectangle copied row by row from the logo's planes.
void BM_LogoRectCopy(benchmark::State &state) {
    const LogoWaterMark &logo = Logo720();
    const int w = logo.width, h = logo.heigt, t = kH - 12 - h;
    std::vector<uint8_t> f = Frame();
    uint8_t *Y = f.data(), *U = Y + kW * kH, *V = U + kW * kH / 4;
    const uint8_t *ly = logo.yuv420.data(), *lu = ly + w * h, *lv = lu + w * h / 4;
    for (auto _ : state) {
        for (int i = 0; i < h; ++i) std::memcpy(Y + (t + i) * kW + 12, ly + i * w, w);
        for (int i = 0; i < h / 2; ++i) {
            std::memcpy(U + (t / 2 + i) * (kW / 2) + 6, lu + i * (w / 2), w / 2);
            std::memcpy(V + (t / 2 + i) * (kW / 2) + 6, lv + i * (w / 2), w / 2);
        }
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LogoRectCopy);

bool CheckLogo() { return Logo720().width == 144 && Logo720().heigt == 48 && PartialLogo().width == 144; }

}  // namespace

int main(int argc, char **argv) {
    return CosBenchRatioMain(argc, argv, {{"BM_LogoBlend", "BM_LogoRectCopy", 4.0, CosBenchGoal::kTimeAtMost}},
                             &CheckLogo);
}
