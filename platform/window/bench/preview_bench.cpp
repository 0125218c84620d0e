// The preview's redraw: a 1280x720 packed 4:2:2 camera frame (ffmpeg's
// testsrc2, which has edges, text and gradients) point-sampled into a
// 640x360 preview, beside libyuv making the same picture: YUY2ToARGB over
// the sampled rows, then ARGBScale with point sampling (kFilterNone) to the
// sampled columns. libyuv has no converter that samples columns, so its
// side converts every pixel of the rows it needs. The redraw runs on the
// main queue, so it must stay well under a frame period.
//
// The check compares the two pictures pixel by pixel: the two BT.601
// fixed-point rules round differently by at most kMaxDiff a channel; a
// sampling off by one pixel or row, or a wrong colour rule, differs by far
// more on the picture's edges and text.
#include <libyuv.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cos_bench_ratio.h"
#include "cos_run_tool.h"
#include "preview_convert.h"

namespace {

constexpr int kW = 1280, kH = 720, kPw = 640, kPh = 360;
constexpr int kMaxDiff = 2;           // a channel's rounding difference of the two rules
constexpr double kMaxMeanDiff = 0.6;  // averaged over every channel of the picture

const std::string &Frame() {
    static const std::string frame =
        CosRunTool("ffmpeg -v error -f lavfi -i testsrc2=size=1280x720 -frames:v 1 -pix_fmt yuyv422 -f rawvideo -",
                   {.raw = true})
            .out;
    return frame;
}
const uint8_t *FrameBytes() { return reinterpret_cast<const uint8_t *>(Frame().data()); }

void Ours(std::vector<uint32_t> &out) { Window_YuyvToXrgbFill(FrameBytes(), kW, kH, out.data(), kPw, kPh, kPw); }

// The preview samples rows 1, 3, 5 ... and the second pixel of each pair.
void Libyuv(std::vector<uint8_t> &rows, std::vector<uint8_t> &out) {
    libyuv::YUY2ToARGB(FrameBytes() + kW * 2, kW * 2 * 2, rows.data(), kW * 4, kW, kPh);
    libyuv::ARGBScale(rows.data(), kW * 4, kW, kPh, out.data(), kPw * 4, kPw, kPh, libyuv::kFilterNone);
}

void BM_PreviewFrame(benchmark::State &state) {
    std::vector<uint32_t> out(static_cast<size_t>(kPw) * kPh);
    for (auto _ : state) {
        Ours(out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_PreviewFrame);

void BM_LibyuvPreviewFrame(benchmark::State &state) {
    std::vector<uint8_t> rows(static_cast<size_t>(kW) * kPh * 4);
    std::vector<uint8_t> out(static_cast<size_t>(kPw) * kPh * 4);
    for (auto _ : state) {
        Libyuv(rows, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_LibyuvPreviewFrame);

bool Check() {
    if (Frame().size() != static_cast<size_t>(kW) * kH * 2) {
        fprintf(stderr, "no testsrc2 frame from ffmpeg\n");
        return false;
    }
    std::vector<uint32_t> ours(static_cast<size_t>(kPw) * kPh);
    std::vector<uint8_t> rows(static_cast<size_t>(kW) * kPh * 4), ref(static_cast<size_t>(kPw) * kPh * 4);
    Ours(ours);
    Libyuv(rows, ref);
    int worst = 0;
    double sum = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
        for (int c = 0; c < 3; ++c) {
            const int d = std::abs(static_cast<int>((ours[i] >> (8 * c)) & 255) - ref[i * 4 + c]);
            worst = std::max(worst, d);
            sum += d;
        }
    }
    const double mean = sum / (ours.size() * 3.0);
    printf("ours against libyuv: largest channel difference %d (at most %d), mean %.3f (at most %.1f)\n", worst,
           kMaxDiff, mean, kMaxMeanDiff);
    return worst <= kMaxDiff && mean <= kMaxMeanDiff;
}

}  // namespace

int main(int argc, char **argv) {
    return CosBenchRatioMain(argc, argv, {{"BM_PreviewFrame", "BM_LibyuvPreviewFrame", 2.0, CosBenchGoal::kTimeAtMost}},
                             Check);
}
