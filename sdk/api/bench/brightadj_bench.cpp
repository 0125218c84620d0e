// The low-light filter on a 1280x720 luma plane (ffmpeg's testsrc2 taken
// down to a dark room's level), beside libavfilter's "lut" mapping the same
// plane with the same table in the same program. Both sides do the same
// work: the luma plane only (the lut runs on a grey frame), in place (the
// frame goes in writable and comes back as the same buffer), no picture
// allocated per frame.
//
// BM_BrightAdjOn: the mapping pass, the correction on with the table built
// for the dark frame (its measuring is held off, so every iteration maps).
// BM_BrightAdjOff: a bright frame, measured every frame, left unchanged.
// BM_Lut: the lut graph (buffer -> lut -> buffersink) whose expression gives
// the filter's table.
// Target: frames per second of BM_BrightAdjOn at least those of BM_Lut.
// The check first maps the dark frame both ways and compares the planes
// byte for byte.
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
#include "cos_run_tool.h"
#include "yuv_brightadj.h"

namespace {

constexpr int kW = 1280, kH = 720;

// testsrc2's luma scaled by the factor: 0.25 a dark room, 1 a lit one.
std::vector<uint8_t> Plane(double level) {
    const std::string y =
        CosRunTool("ffmpeg -v error -f lavfi -i testsrc2=size=1280x720 -frames:v 1 -vf 'lutyuv=y=val*" +
                       std::to_string(level) + "' -pix_fmt gray -f rawvideo -",
                   {.raw = true})
            .out;
    return std::vector<uint8_t>(y.begin(), y.end());
}

stru_YUV_BRIGHTADJ *g_on = nullptr;
stru_YUV_BRIGHTADJ *g_off = nullptr;
std::vector<uint8_t> g_dark, g_darkWork, g_bright;

struct LutGraph {
    AVFilterGraph *graph = nullptr;
    AVFilterContext *src = nullptr;
    AVFilterContext *sink = nullptr;
    AVFrame *frame = nullptr;  // the plane that goes round: in, mapped in place, out
} g_lut;

// The filter's table as a lut expression: the rising part, then the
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
    g_lut.graph->nb_threads = 1;  // one thread, as the filter runs on the encoder queue
    char args[128];
    snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=1/25:pixel_aspect=1/1", kW, kH,
             AV_PIX_FMT_GRAY8);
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
    const std::string desc = "lut=c0=" + LutExpr(mean);
    int ret = avfilter_graph_parse_ptr(g_lut.graph, desc.c_str(), &inputs, &outputs, nullptr);
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);
    if (ret < 0 || avfilter_graph_config(g_lut.graph, nullptr) < 0) return false;
    g_lut.frame = av_frame_alloc();
    g_lut.frame->format = AV_PIX_FMT_GRAY8;
    g_lut.frame->width = kW;
    g_lut.frame->height = kH;
    if (av_frame_get_buffer(g_lut.frame, 0) < 0) return false;
    for (int y = 0; y < kH; y++) {
        memcpy(g_lut.frame->data[0] + y * g_lut.frame->linesize[0], &g_dark[static_cast<size_t>(y) * kW], kW);
    }
    return true;
}

// One frame through the graph: handed over writable, mapped in place, taken
// back into the same frame. False when it failed or did not come back as
// the same buffer.
bool LutOne(int64_t pts) {
    const uint8_t *before = g_lut.frame->data[0];
    g_lut.frame->pts = pts;
    if (av_buffersrc_add_frame_flags(g_lut.src, g_lut.frame, 0) < 0) return false;
    return av_buffersink_get_frame(g_lut.sink, g_lut.frame) >= 0 && g_lut.frame->data[0] == before;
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

void BM_Lut(benchmark::State &state) {
    int64_t pts = 0;
    for (auto _ : state) {
        if (!LutOne(pts++)) {
            CosBenchMismatch(state, "the lut did not map the frame in place");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_BrightAdjOn);
BENCHMARK(BM_BrightAdjOff);
BENCHMARK(BM_Lut);

}  // namespace

int main(int argc, char **argv) {
    g_dark = Plane(0.25);
    g_bright = Plane(1.0);
    if (g_dark.size() != static_cast<size_t>(kW) * kH || g_bright.size() != g_dark.size()) {
        fprintf(stderr, "no testsrc2 planes from ffmpeg\n");
        return 1;
    }
    g_on = Yuv_BrightAdjCreate(0);
    g_off = Yuv_BrightAdjCreate(0);
    g_darkWork = g_dark;
    // The first frame switches the correction on and builds the table for
    // the frame's mean; the lut gets the same table.
    if (g_on == nullptr || g_off == nullptr || Yuv_BrightAdjFrame(g_on, g_darkWork.data(), kW, kH, kW) != 0 ||
        g_on->uiAdjOn != 1 || !MakeLutGraph(static_cast<uint32_t>(g_on->uiLastMean))) {
        fprintf(stderr, "set-up failed\n");
        return 1;
    }
    auto check = [&] {
        if (!LutOne(0)) return false;
        size_t differ = 0, changed = 0;
        for (int y = 0; y < kH; y++) {
            const uint8_t *lut = g_lut.frame->data[0] + y * g_lut.frame->linesize[0];
            for (int x = 0; x < kW; x++) {
                const size_t i = static_cast<size_t>(y) * kW + x;
                differ += lut[x] != g_darkWork[i];
                changed += g_darkWork[i] != g_dark[i];
            }
        }
        printf("dark frame (mean %d): %zu luma bytes mapped, %zu differ from the lut's\n", g_on->uiLastMean, changed,
               differ);
        // From here on every frame is mapped, none measured.
        g_on->uiPeriod = INT_MAX;
        g_on->uiFrameCnt = 0;
        return differ == 0 && changed > 0;
    };
    int rc = CosBenchRatioMain(argc, argv, {{"BM_BrightAdjOn", "BM_Lut", 1.0}}, check);
    av_frame_free(&g_lut.frame);
    avfilter_graph_free(&g_lut.graph);
    Yuv_BrightAdjDestroy(g_on);
    Yuv_BrightAdjDestroy(g_off);
    return rc;
}
