// The low-light filter on 1280x720 luma planes, beside libavfilter's
// "lutyuv" mapping the same frame with the same table in the same program.
//
// BM_BrightAdjOn: the mapping pass, the correction on with the table built
// for the dark frame (its measuring is held off, so every iteration maps).
// BM_BrightAdjOff: a bright frame, measured every frame, left unchanged.
// BM_LutYuv: a lutyuv graph (buffer -> lutyuv -> buffersink) whose luma
// expression gives the filter's table, chroma passed through.
// Target: frames per second of BM_BrightAdjOn at least those of BM_LutYuv.
// The check first makes sure that both give the same luma plane.
#define __STDC_CONSTANT_MACROS
extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
}
#include <benchmark/benchmark.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cos_bench_ratio.h"
#include "yuv_brightadj.h"

namespace {

constexpr int kW = 1280, kH = 720;
constexpr uint8_t kDark = 40, kBright = 123;   // texture levels; grid means 32 and 115

// A luma plane with some texture around the given level.
std::vector<uint8_t> Plane(uint8_t level) {
    std::vector<uint8_t> p(size_t{kW} * kH);
    for (int y = 0; y < kH; y++)
        for (int x = 0; x < kW; x++) p[static_cast<size_t>(y) * kW + x] = static_cast<uint8_t>(level - 8 + ((x * 7 + y * 3) & 15));
    return p;
}

stru_YUV_BRIGHTADJ *g_on = nullptr;
stru_YUV_BRIGHTADJ *g_off = nullptr;
std::vector<uint8_t> g_darkWork, g_bright;

struct LutGraph {
    AVFilterGraph *graph = nullptr;
    AVFilterContext *src = nullptr;
    AVFilterContext *sink = nullptr;
    AVFrame *in = nullptr;
    AVFrame *out = nullptr;
} g_lut;

// The filter's table as a lutyuv expression: the rising part, then the
// compressed part, from the same step, start and knee.
std::string LutExpr(uint32_t mean) {
    const uint32_t step = 96 / mean, start = 96 % mean;
    uint32_t n = 0;
    while (start + n * step < 192) n++;
    const uint32_t f = start + n * step;
    char buf[256];
    snprintf(buf, sizeof buf, "if(lt(val\\,%u)\\,%u+val*%u\\,%u+trunc((val-%u+1)*%u/%u))", n, start, step, f, n,
             255 - f, 256 - n);
    return buf;
}

bool MakeLutGraph(uint32_t mean) {
    g_lut.graph = avfilter_graph_alloc();
    g_lut.graph->nb_threads = 1;   // one thread, as the filter runs on the encoder queue
    char args[128];
    snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=1/25:pixel_aspect=1/1", kW, kH,
             AV_PIX_FMT_YUVJ420P);
    if (avfilter_graph_create_filter(&g_lut.src, avfilter_get_by_name("buffer"), "in", args, nullptr, g_lut.graph) <
            0 ||
        avfilter_graph_create_filter(&g_lut.sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr,
                                     g_lut.graph) < 0) {
        return false;
    }
    AVFilterInOut *outputs = avfilter_inout_alloc();
    AVFilterInOut *inputs = avfilter_inout_alloc();
    outputs->name = av_strdup("in");
    outputs->filter_ctx = g_lut.src;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = g_lut.sink;
    const std::string desc = "lutyuv=y=" + LutExpr(mean) + ":u=val:v=val";
    int ret = avfilter_graph_parse_ptr(g_lut.graph, desc.c_str(), &inputs, &outputs, nullptr);
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);
    if (ret < 0 || avfilter_graph_config(g_lut.graph, nullptr) < 0) return false;
    g_lut.in = av_frame_alloc();
    g_lut.out = av_frame_alloc();
    g_lut.in->format = AV_PIX_FMT_YUVJ420P;
    g_lut.in->width = kW;
    g_lut.in->height = kH;
    if (av_frame_get_buffer(g_lut.in, 0) < 0) return false;
    const std::vector<uint8_t> dark = Plane(kDark);   // the frame before the filter mapped it
    for (int y = 0; y < kH; y++) memcpy(g_lut.in->data[0] + y * g_lut.in->linesize[0], &dark[static_cast<size_t>(y) * kW], kW);
    for (int p = 1; p <= 2; p++)
        for (int y = 0; y < kH / 2; y++) memset(g_lut.in->data[p] + y * g_lut.in->linesize[p], 128, kW / 2);
    return true;
}

// One frame through the graph; the output stays in g_lut.out until the next.
bool LutOne(int64_t pts) {
    av_frame_unref(g_lut.out);
    g_lut.in->pts = pts;
    if (av_buffersrc_add_frame_flags(g_lut.src, g_lut.in, AV_BUFFERSRC_FLAG_KEEP_REF) < 0) return false;
    return av_buffersink_get_frame(g_lut.sink, g_lut.out) >= 0;
}

void BM_BrightAdjOn(benchmark::State &state) {
    for (auto _ : state) {
        Yuv_BrightAdjFrame(g_on, g_darkWork.data(), kW, kH, kW);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_BrightAdjOff(benchmark::State &state) {
    for (auto _ : state) {
        Yuv_BrightAdjFrame(g_off, g_bright.data(), kW, kH, kW);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_LutYuv(benchmark::State &state) {
    int64_t pts = 0;
    for (auto _ : state) {
        if (!LutOne(pts++)) {
            state.SkipWithError("lutyuv failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_BrightAdjOn);
BENCHMARK(BM_BrightAdjOff);
BENCHMARK(BM_LutYuv);

}  // namespace

int main(int argc, char **argv) {
    const std::vector<uint8_t> dark = Plane(kDark);
    g_on = Yuv_BrightAdjCreate(0);
    g_off = Yuv_BrightAdjCreate(0);
    g_darkWork = dark;
    g_bright = Plane(kBright);
    // The first frame switches the correction on and builds the table for
    // the frame's mean; lutyuv gets the same table.
    if (g_on == nullptr || g_off == nullptr || Yuv_BrightAdjFrame(g_on, g_darkWork.data(), kW, kH, kW) != 0 ||
        g_on->uiAdjOn != 1 || !MakeLutGraph(static_cast<uint32_t>(g_on->uiLastMean))) {
        fprintf(stderr, "set-up failed\n");
        return 1;
    }
    auto check = [&] {
        if (!LutOne(0)) return false;
        for (int y = 0; y < kH; y++) {
            if (memcmp(g_lut.out->data[0] + y * g_lut.out->linesize[0], &g_darkWork[static_cast<size_t>(y) * kW],
                       kW) != 0) {
                return false;
            }
        }
        // From here on every frame is mapped, none measured.
        g_on->uiPeriod = INT_MAX;
        g_on->uiFrameCnt = 0;
        return true;
    };
    int rc = CosBenchRatioMain(argc, argv, {{"BM_BrightAdjOn", "BM_LutYuv", 1.0}}, check);
    av_frame_free(&g_lut.in);
    av_frame_free(&g_lut.out);
    avfilter_graph_free(&g_lut.graph);
    Yuv_BrightAdjDestroy(g_on);
    Yuv_BrightAdjDestroy(g_off);
    return rc;
}
