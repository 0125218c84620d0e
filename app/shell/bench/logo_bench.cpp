// The logo blend runs on every frame on the capture queue: the 720p logo
// blended into a 1280x720 I420 frame (ffmpeg's testsrc2), beside the
// blend's rule written sample by sample (luma (logoY * a + Y * (255 - a)) /
// 255, each chroma sample blended four times, once per alpha of its 2x2
// block, every division truncating) on the same frame and logo.
// BM_LogoBlendPartial shows the worst case, a logo whose every pixel is
// partly transparent; BM_LogoRectCopy the floor, a plain copy of the same
// rectangle of Y, U and V rows (the blend's first target: at most four
// times the copy).
//
// The check blends both logos into the frame both ways and compares the
// frames byte for byte.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cos_bench_ratio.h"
#include "cos_run_tool.h"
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

const std::vector<uint8_t> &Frame() {
    static const std::vector<uint8_t> frame = [] {
        const std::string f =
            CosRunTool("ffmpeg -v error -f lavfi -i testsrc2=size=1280x720 -frames:v 1 -pix_fmt yuv420p -f rawvideo -",
                       {.raw = true})
                .out;
        return std::vector<uint8_t>(f.begin(), f.end());
    }();
    return frame;
}

// The rule, sample by sample, from the logo's RGBA alpha and its planes.
void PlainBlend(const LogoWaterMark &logo, uint8_t *Y, uint8_t *U, uint8_t *V) {
    const int w = logo.width, h = logo.heigt, t = kH - kLogoMarginPx - h;
    const uint8_t *ly = logo.yuv420.data(), *lu = ly + w * h, *lv = lu + w * h / 4;
    const auto alpha = [&](int x, int y) { return uint32_t{logo.rgba[(static_cast<size_t>(y) * w + x) * 4 + 3]}; };
    for (int r = 0; r < h; ++r) {
        uint8_t *dst = Y + static_cast<size_t>(t + r) * kW + kLogoMarginPx;
        for (int x = 0; x < w; ++x) {
            const uint32_t a = alpha(x, r);
            dst[x] = static_cast<uint8_t>((ly[r * w + x] * a + dst[x] * (255 - a)) / 255);
        }
    }
    for (int r = 0; r < h / 2; ++r) {
        const size_t row = static_cast<size_t>(t / 2 + r) * (kW / 2) + kLogoMarginPx / 2;
        for (int x = 0; x < w / 2; ++x) {
            uint32_t cu = U[row + x], cv = V[row + x];
            for (const auto &[dx, dy] : {std::pair{0, 0}, {1, 0}, {0, 1}, {1, 1}}) {
                const uint32_t a = alpha(2 * x + dx, 2 * r + dy);
                cu = (lu[r * (w / 2) + x] * a + cu * (255 - a)) / 255;
                cv = (lv[r * (w / 2) + x] * a + cv * (255 - a)) / 255;
            }
            U[row + x] = static_cast<uint8_t>(cu);
            V[row + x] = static_cast<uint8_t>(cv);
        }
    }
}

void Ours(const LogoWaterMark &logo, uint8_t *y) { Logo_Blend(logo, y, y + kW * kH, y + kW * kH * 5 / 4, kW, kH); }
void Plain(const LogoWaterMark &logo, uint8_t *y) { PlainBlend(logo, y, y + kW * kH, y + kW * kH * 5 / 4); }

// Blends again and again into one frame: the work of a blend does not
// depend on what is under the logo.
template <class Blend>
void Run(benchmark::State &state, const LogoWaterMark &logo, Blend blend) {
    std::vector<uint8_t> f = Frame();
    for (auto _ : state) {
        blend(logo, f.data());
        benchmark::ClobberMemory();
    }
}

void BM_LogoBlend(benchmark::State &state) { Run(state, Logo720(), Ours); }
BENCHMARK(BM_LogoBlend);

void BM_LogoBlendPlain(benchmark::State &state) { Run(state, Logo720(), Plain); }
BENCHMARK(BM_LogoBlendPlain);

void BM_LogoBlendPartial(benchmark::State &state) { Run(state, PartialLogo(), Ours); }
BENCHMARK(BM_LogoBlendPartial);

void BM_LogoBlendPartialPlain(benchmark::State &state) { Run(state, PartialLogo(), Plain); }
BENCHMARK(BM_LogoBlendPartialPlain);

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

bool CheckBlend() {
    if (Frame().size() != static_cast<size_t>(kW) * kH * 3 / 2 || Logo720().width != 144 || Logo720().heigt != 48) {
        fprintf(stderr, "no testsrc2 frame or no 720p logo\n");
        return false;
    }
    for (const LogoWaterMark *logo : {&Logo720(), &PartialLogo()}) {
        std::vector<uint8_t> ours = Frame(), plain = Frame();
        Ours(*logo, ours.data());
        Plain(*logo, plain.data());
        size_t differ = 0, changed = 0;
        for (size_t i = 0; i < ours.size(); ++i) {
            differ += ours[i] != plain[i];
            changed += ours[i] != Frame()[i];
        }
        printf("%s logo: %zu bytes of the frame blended, %zu differ from the plain rule\n",
               logo == &Logo720() ? "720p" : "partly transparent", changed, differ);
        if (differ != 0 || changed == 0) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    return CosBenchRatioMain(argc, argv,
                             {{"BM_LogoBlend", "BM_LogoRectCopy", 4.0, CosBenchGoal::kTimeAtMost},
                              {"BM_LogoBlend", "BM_LogoBlendPlain", 0.5, CosBenchGoal::kTimeAtMost},
                              {"BM_LogoBlendPartial", "BM_LogoBlendPartialPlain", 1.0, CosBenchGoal::kTimeAtMost}},
                             &CheckBlend);
}
