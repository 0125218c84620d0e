// One detection pass over one camera (the plug-in pass under the module
// mutex: the motion detector's detect call, the counters and the alarm
// gates) against a bare Memd_Process call, both on the same sequence of
// 640x480 pictures (ffmpeg's testsrc2 at two frames a second, panning: one
// picture held while the detector learns, the clip moving, its last picture
// held),
// written into camera 0's raw cache before each call (outside the timing).
//
// The check runs the whole sequence through a fresh plug-in and a fresh
// bare detector and compares what they detect, frame by frame: the same
// frames found moving, with the same motion values. The sequence must give
// both moving and still frames.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "cbdt_int.h"
#include "cos_bench_ratio.h"
#include "cos_mem.h"
#include "cos_run_tool.h"
#include "cos_thread.h"
#include "medt.h"
#include "medt_types.h"
#include "medt_vraw.h"
#include "memd.h"

namespace {

constexpr uint32_t kW = 640, kH = 480, kThreshold = 5;

// Which picture each frame shows: one held still while the detector learns
// its background and a while after, then the clip moving a picture a frame,
// then its last picture held still again.
std::vector<size_t> Sequence(size_t pictures) {
    std::vector<size_t> seq(90, 0);
    for (int round = 0; round < 3; ++round)
        for (size_t p = 1; p < pictures; ++p) seq.push_back(p);
    seq.insert(seq.end(), 90, pictures - 1);
    return seq;
}

struct Camera {
    stru_MEDT_VRAW *raw = nullptr;
    std::vector<std::vector<uint8_t>> pics;
    std::vector<size_t> seq;
    uint32_t stamp = 1000;
    size_t n = 0;
    // The next frame of the sequence, 100 ms after the last.
    void Write() {
        const std::vector<uint8_t> &p = pics[seq[n++ % seq.size()]];
        stamp += 100;
        Medt_VRaw_WriteData(raw, p.data(), static_cast<uint32_t>(p.size()), stamp);
    }
    size_t Frames() const { return seq.size(); }
};
Camera g_cam;

stru_CBDT_PLUG MotionPlug() {
    stru_CBDT_PLUG p{};
    p.uiAlarmType = CBDT_ALARMTYPE_MOTION;
    p.uiAlarmId = 0;
    p.uiState = EN_CBDT_PLUG_RUN;
    p.uiAlarmCount = 1;  // armed: detections go through the gates
    p.uiThreshold = kThreshold;
    p.pfunStart = &Cbdt_MotionStart;
    p.pfunDetect = &Cbdt_MotionDetect;
    p.pfunStop = &Cbdt_MotionStop;
    return p;
}

uint32_t Pass(stru_CBDT_PLUG *p, stru_CBDT_ACTION *a) {
    uint32_t active = 0;
    std::lock_guard<std::recursive_mutex> lock(Cbdt_Mutex());
    Cbdt_TaskProcess(p, &active, a);
    return active;
}

void StopPlug(stru_CBDT_PLUG *p) {
    p->uiState = EN_CBDT_PLUG_STOP;
    stru_CBDT_ACTION a{};
    Pass(p, &a);
}

void BM_CbdtPluginPass(benchmark::State &state) {
    stru_CBDT_PLUG plug = MotionPlug();
    stru_CBDT_ACTION a{};
    Pass(&plug, &a);  // starts the detector
    for (auto _ : state) {
        state.PauseTiming();
        g_cam.Write();
        state.ResumeTiming();
        stru_CBDT_ACTION act{};
        benchmark::DoNotOptimize(Pass(&plug, &act));
        benchmark::DoNotOptimize(act);
    }
    StopPlug(&plug);
}

void BM_MemdProcessBare(benchmark::State &state) {
    stru_MEMD_INST *inst = nullptr;
    Memd_Start(0, &inst);
    for (auto _ : state) {
        state.PauseTiming();
        g_cam.Write();
        state.ResumeTiming();
        uint32_t value = 0;
        benchmark::DoNotOptimize(Memd_Process(inst, 0, kThreshold, &value));
        benchmark::DoNotOptimize(value);
    }
    Memd_Stop(inst);
}

BENCHMARK(BM_CbdtPluginPass);
BENCHMARK(BM_MemdProcessBare);

bool Setup() {
    if (Cos_MemInit() != 0) return false;
    WorkModuleInit();
    if (Medt_Init() != 0) return false;
    g_cam.raw = Medt_VRaw_OpenWriteHandle(0, 0, kW, kH, MEDT_RAW_YUV);
    if (g_cam.raw == nullptr) return false;
    const std::string all = CosRunTool(
                                "ffmpeg -v error -f lavfi -i testsrc2=size=640x480:rate=2,scroll=h=0.04 -frames:v 12 "
                                "-pix_fmt yuv420p -f rawvideo -",
                                {.raw = true})
                                .out;
    const size_t size = size_t{kW} * kH * 3 / 2;
    for (size_t at = 0; at + size <= all.size(); at += size) g_cam.pics.emplace_back(all.begin() + at, all.begin() + at + size);
    if (g_cam.pics.size() != 12) return false;
    g_cam.seq = Sequence(g_cam.pics.size());
    g_cam.Write();
    return true;
}

// What a detector made of one frame: nothing, or motion with its value.
using Seen = std::vector<int64_t>;

// The sequence once through a fresh plug-in, then through a fresh bare
// detector: the same frames moving, with the same values.
bool Check() {
    if (!Setup()) return false;
    const size_t frames = g_cam.Frames();
    Seen plugged, bare;
    stru_CBDT_PLUG plug = MotionPlug();
    g_cam.n = 0;
    for (size_t i = 0; i < frames; ++i) {
        g_cam.Write();
        stru_CBDT_ACTION a{};
        Pass(&plug, &a);
        plugged.push_back(a.uiAlarmType == CBDT_ALARMTYPE_MOTION ? int64_t{a.uiStatus} : int64_t{-1});
    }
    const bool started = plug.uiStarted == 1 && plug.uiDetectCount == frames;
    StopPlug(&plug);
    stru_MEMD_INST *inst = nullptr;
    g_cam.n = 0;
    for (size_t i = 0; i < frames; ++i) {
        g_cam.Write();
        // Started where the plug-in pass starts it: after the first picture.
        if (i == 0 && Memd_Start(0, &inst) != 0) return false;
        uint32_t value = 0;
        bare.push_back(Memd_Process(inst, 0, kThreshold, &value) == 1 ? int64_t{value} : int64_t{-1});
    }
    Memd_Stop(inst);
    size_t moving = 0, differ = 0;
    for (size_t i = 0; i < frames; ++i) {
        moving += bare[i] >= 0;
        differ += plugged[i] != bare[i];
    }
    printf("%zu frames: %zu moving by the bare detector; %zu frames where the plug-in pass saw otherwise\n", frames,
           moving, differ);
    g_cam.n = 0;
    return started && plug.uiStarted == 0 && differ == 0 && moving > 0 && moving < frames;
}

}  // namespace

int main(int argc, char **argv) {
    return CosBenchRatioMain(argc, argv, {{"BM_CbdtPluginPass", "BM_MemdProcessBare", 1.05, CosBenchGoal::kTimeAtMost}},
                             &Check);
}
