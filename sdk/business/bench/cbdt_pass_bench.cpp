// One detection pass over one camera (the plug-in pass under the module
// mutex: the motion detector's detect call, the counters and the alarm
// gates) against a bare Memd_Process call, both on the same 640x480
// pictures written into camera 0's raw cache before each call (outside the
// timing). Before the run, a plug-in pass is checked to start the detector.
#include <benchmark/benchmark.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "cbdt_int.h"
#include "cos_bench_ratio.h"
#include "cos_mem.h"
#include "cos_thread.h"
#include "medt.h"
#include "medt_types.h"
#include "medt_vraw.h"
#include "memd.h"

namespace {

constexpr uint32_t kW = 640, kH = 480, kBox = 128;

struct Camera {
    stru_MEDT_VRAW *raw = nullptr;
    std::vector<uint8_t> pics[2];
    uint32_t stamp = 1000;
    uint32_t n = 0;
    // A still picture and one with a box, in turn, 100 ms apart.
    void Write() {
        const std::vector<uint8_t> &p = pics[n++ % 2];
        stamp += 100;
        Medt_VRaw_WriteData(raw, p.data(), static_cast<uint32_t>(p.size()), stamp);
    }
};
Camera g_cam;

stru_CBDT_PLUG MotionPlug() {
    stru_CBDT_PLUG p{};
    p.uiAlarmType = CBDT_ALARMTYPE_MOTION;
    p.uiAlarmId = 0;
    p.uiState = EN_CBDT_PLUG_RUN;
    p.uiAlarmCount = 1;  // armed: detections go through the gates
    p.uiThreshold = 5;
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
        benchmark::DoNotOptimize(Memd_Process(inst, 0, 5, &value));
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
    for (int i = 0; i < 2; ++i) {
        std::vector<uint8_t> &p = g_cam.pics[i];
        p.assign(size_t{kW} * kH * 3 / 2, 128);
        std::memset(p.data(), 100, size_t{kW} * kH);
        if (i == 1) {
            for (uint32_t r = 48; r < 48 + kBox; ++r) std::memset(&p[size_t{r} * kW + 200], 130, kBox);
        }
    }
    g_cam.Write();
    return true;
}

// A pass starts the detector on the camera and counts its detect call.
bool Check() {
    if (!Setup()) return false;
    stru_CBDT_PLUG plug = MotionPlug();
    stru_CBDT_ACTION a{};
    const uint32_t active = Pass(&plug, &a);
    const bool ok = plug.uiStarted == 1 && plug.uiDetectCount == 1 && active == 1;
    StopPlug(&plug);
    return ok && plug.uiStarted == 0;
}

}  // namespace

int main(int argc, char **argv) {
    return CosBenchRatioMain(argc, argv, {{"BM_CbdtPluginPass", "BM_MemdProcessBare", 1.05, CosBenchGoal::kTimeAtMost}},
                             &Check);
}
