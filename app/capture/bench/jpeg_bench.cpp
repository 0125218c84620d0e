// The JPEG encoder on a 1280x720 I420 testsrc2 frame at quality 80 beside
// libjpeg-turbo's tjCompressFromYUV (4:2:0, quality 80) on the same frame.
// JSIMD_FORCENONE=1 in the environment gives the ratio to its plain C code.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "cos_bench_ratio.h"
#include "cos_run_tool.h"
#include "cos_test_file.h"
#include "jpeg_encoder.h"

namespace {

constexpr uint32_t kW = 1280, kH = 720, kQuality = 80;

const std::vector<uint8_t> &Frame() {
    static const std::vector<uint8_t> f = [] {
        // The process id keeps concurrent runs from sharing the file. The raw frame is read back
        // whole and the file removed.
        const std::string path = "/tmp/jpeg_bench_" + std::to_string(getpid()) + ".i420";
        CosRunTool("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1280x720 -frames:v 1 "
                   "-pix_fmt yuv420p -f rawvideo " + path);
        auto v = CosReadFile<std::vector<uint8_t>>(path);
        unlink(path.c_str());
        return v;
    }();
    return f;
}

void BM_JpegEncode(benchmark::State &state) {
    const auto &frame = Frame();
    // The output buffer's capacity is the input's size, 1280*720*3/2 = 1382400 bytes. len keeps
    // the last iteration's size for the counter.
    std::vector<uint8_t> in = frame, out(frame.size());
    uint32_t len = 0;
    for (auto _ : state) {
        Jpeg_EncodeImage(in.data(), out.data(), static_cast<uint32_t>(out.size()), kQuality, EN_JPEG_FMT_I420, kW, kH,
                         "823456789", &len);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = len;
}

void BM_TurboJpegEncode(benchmark::State &state) {
    const auto &frame = Frame();
    tjhandle tj = tjInitCompress();
    // tjBufSize gives the worst-case size, and TJFLAG_NOREALLOC makes libjpeg-turbo write into
    // this buffer instead of allocating.
    std::vector<uint8_t> out(tjBufSize(kW, kH, TJSAMP_420));
    unsigned long len = 0;
    for (auto _ : state) {
        unsigned char *p = out.data();
        // len is in-out for tjCompressFromYUV, so it is reset to the capacity on every iteration.
        len = out.size();
        tjCompressFromYUV(tj, frame.data(), kW, 1, kH, TJSAMP_420, &p, &len, kQuality, TJFLAG_NOREALLOC);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = static_cast<double>(len);
    tjDestroy(tj);
}

BENCHMARK(BM_JpegEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TurboJpegEncode)->Unit(benchmark::kMillisecond);

// Our picture, decoded by libjpeg-turbo, gives the frame's luma back.
bool Check() {
    const auto &frame = Frame();
    // A raw I420 frame is 1280*720 luma bytes plus two quarter-size chroma planes, 1382400 bytes
    // in all.
    if (frame.size() != static_cast<size_t>(kW) * kH * 3 / 2) return false;
    std::vector<uint8_t> in = frame, out(frame.size());
    uint32_t len = 0;
    if (Jpeg_EncodeImage(in.data(), out.data(), static_cast<uint32_t>(out.size()), kQuality, EN_JPEG_FMT_I420, kW, kH,
                         "823456789", &len) != 0) {
        return false;
    }
    tjhandle tj = tjInitDecompress();
    std::vector<uint8_t> back(frame.size());
    // The picture is decoded back to planar YUV with the same padding of 1. Only the first kW*kH
    // bytes, the Y plane, are compared.
    const int r = tjDecompressToYUV2(tj, out.data(), len, back.data(), kW, 1, kH, 0);
    tjDestroy(tj);
    if (r != 0) return false;
    double se = 0;
    for (size_t i = 0; i < static_cast<size_t>(kW) * kH; ++i) se += (frame[i] - back[i]) * (frame[i] - back[i]);
    // PSNR = 10*log10(255^2 * N / squared-error sum). The error is floored at 1 so identical
    // planes do not divide by zero, and passing needs 30 dB or more.
    const double psnr = 10 * std::log10(255.0 * 255.0 * kW * kH / std::max(se, 1.0));
    printf("luma PSNR of our picture decoded by libjpeg-turbo: %.2f dB, %u bytes\n", psnr, len);
    return psnr >= 30;
}

}  // namespace

int main(int argc, char **argv) {
    return CosBenchRatioMain(argc, argv, {{"BM_JpegEncode", "BM_TurboJpegEncode", 2.0, CosBenchGoal::kTimeAtMost}},
                             Check);
}
