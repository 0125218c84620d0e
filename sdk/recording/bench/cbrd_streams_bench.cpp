// Recording cost per stream: BM_RecordingStreams records 1, 4 and 8 cameras
// of a 4 Mbit/s 25 fps H.264-sized stream (19 kB frames, a 44 kB key frame
// each second) through the recording module's timing sessions into the
// store on tmpfs: the frames go into the live caches and the store's
// manager is stepped on the benchmark thread. BM_FwriteStreams writes the
// same frames with fwrite to one FILE* per stream. An iteration is one
// second of stream on every camera; its time is the process CPU time per
// stream (manual time), so the printed ratios are our CPU per stream over
// fwrite's (target at most 2.0, and flat from 1 to 8 cameras).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "cbrd_bus_seed.h"
#include "cbrd_int.h"
#include "cos_bench_ratio.h"
#include "cos_mem.h"
#include "cos_platform.h"
#include "cos_slot.h"
#include "mecf.h"
#include "medt.h"
#include "medt_hook.h"
#include "medt_vstream.h"
#include "merd_data.h"
#include "merd_mgr.h"

namespace {

// Each iteration writes kFps frames per camera with the stream clock t stepping 40 ms, so 25 × 40
// = 1000 ms, which is one second of stream per iteration.
constexpr uint32_t kFps = 25;
constexpr uint32_t kFrameBytes = 19000;
constexpr uint32_t kKeyBytes = 44000;
// Env configures this many cameras with one stream each, so the benchmark arguments 1, 4 and 8
// must stay at or below it.
constexpr uint32_t kMaxCams = 8;

// Clock in whole seconds that the recording module reads through Env's clock slot;
// BM_RecordingStreams moves it forward with the stream time instead of wall time.
std::atomic<int64_t> g_now{1717408800};
int64_t Now() { return g_now.load(); }

uint8_t g_jpeg[] = {0xFF, 0xD8, 0xFF, 0xD9};
// Ignores its inputs and hands back the same static 4-byte buffer with result 0, so nothing is
// allocated and no encoder runs while recording.
int32_t Jpeg(int32_t, int32_t, uint32_t, uint8_t **out, uint32_t *len) {
    *out = g_jpeg;
    *len = sizeof(g_jpeg);
    return 0;
}

// Fills len bytes with 0x55 and then overwrites the first five; only byte 4 differs between key
// and other frames. len must be at least 5.
std::vector<uint8_t> Frame(uint32_t len, bool key) {
    std::vector<uint8_t> f(len, 0x55);
    f[0] = f[1] = f[2] = 0;
    f[3] = 1;
    f[4] = key ? 0x65 : 0x41;
    return f;
}

// Process CPU time covers every thread in the process, so work the modules do off the benchmark
// thread is counted too. For example, tv_sec 3 and tv_nsec 250000000 give 3.25.
double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// mkdtemp rewrites the XXXXXX in a writable NUL-terminated copy; if it fails, the function returns
// "/tmp" instead.
std::string TmpDir(const char *name) {
    std::string t = std::string("/dev/shm/") + name + "_XXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) != nullptr ? std::string(buf.data()) : std::string("/tmp");
}

// The module init order matters: memory, work module, media, store data, JPEG hook, work path,
// then the configuration with 8 cameras of one stream each.
struct Env {
    Env() {
        Cos_MemInit();
        WorkModuleInit();
        Medt_Init();
        Merd_Data_Init();
        Medt_Set_JpegFun(&Jpeg);
        work = TmpDir("cbrd_bench_work");
        Cos_SetWorkPath(work.c_str());
        Mecf_Init(0, "COMPANY", "APP", nullptr);
        Mecf_ParamSet_CamCount(kMaxCams);
        for (uint32_t c = 0; c < kMaxCams; c++) Mecf_ParamSet_CamStreamCount(c, 1);
        Mecf_ParamSet_StorageMode(2);
    }
    std::string work;
    CosSlot<int64_t (*)()> clock{Cos_GetTimeFuns().pfunTime, &Now};
};
// Built on the first call and kept for the process. Only BM_RecordingStreams calls it, so the
// fwrite side runs without any module initialised.
Env &E() {
    static Env env;
    return env;
}

// Built once and shared by every camera and iteration, so building frames is never timed.
const std::vector<uint8_t> &Key() {
    static const std::vector<uint8_t> f = Frame(kKeyBytes, true);
    return f;
}
const std::vector<uint8_t> &Inter() {
    static const std::vector<uint8_t> f = Frame(kFrameBytes, false);
    return f;
}

void BM_RecordingStreams(benchmark::State &state) {
    E();
    const auto cams = static_cast<uint32_t>(state.range(0));
    const std::string base = TmpDir("cbrd_bench");
    std::vector<stru_MEDT_VWRITE_CHANNEL *> v(cams);
    for (uint32_t c = 0; c < cams; c++) {
        v[c] = Medt_VStream_OpenWriteChannel(c, 0, MEDT_VIDEO_H264);
        Medt_VStream_SetParameter(v[c], 1280, 720, MEDT_VIDEO_H264);
    }
    cbrdseed::Start();
    for (uint32_t c = 0; c < cams; c++) cbrdseed::SetTiming(c, {cbrdseed::AllDay()});
    // Both holds are taken before Cbrd_Init and Cbrd_Start and released only after Cbrd_Destroy,
    // so the store's manager advances only through the Merd_MgrPass calls in the loop.
    Merd_MgrHold(true);
    Cbrd_MgrHold(true);
    Cbrd_Init();
    Cbrd_Prop_SetRecordPath(base.c_str());
    if (Cbrd_Start() != 0) {
        state.SkipWithError("recording start");
        return;
    }
    stru_CBRD_BASE *rec = Cbrd_GetMgr();
    // Loading channels, refreshing tasks and checking channels here lets the all-day timing
    // sessions exist before the first timed frame.
    Cbrd_MgrLoadChannel(rec);
    Cbrd_MgrRefreshAllTasks(rec);
    Cbrd_MgrCheckChannel(rec);
    stru_MERD_MGR *mgr = Merd_MgrGet();
    uint32_t t = 0;
    const int64_t start = g_now.load();
    for (auto _ : state) {
        const double cpu = CpuSeconds();
        for (uint32_t i = 0; i < kFps; i++, t += 40) {
            // t counts milliseconds across all iterations. For example, t = 960 still gives start
            // + 0, and t = 1000 gives start + 1.
            g_now = start + t / 1000;
            for (uint32_t c = 0; c < cams; c++) {
                // Frame 0 of each second is the 44 kB key frame and is flagged as key; the other
                // 24 are 19 kB.
                const std::vector<uint8_t> &f = i == 0 ? Key() : Inter();
                Medt_VStream_WriteBitStream(v[c], MEDT_SRC_APP, const_cast<uint8_t *>(f.data()),
                                           static_cast<uint32_t>(f.size()), t, i == 0);
            }
            // Steps the manager until it reports no work, but at most 50 times per frame time, so
            // a manager that always reports work cannot stall the loop.
            for (int k = 0; k < 50 && Merd_MgrPass(mgr) > 0; k++) {
            }
        }
        // Dividing by the camera count gives CPU per stream. For example, 40 ms over 8 cameras is
        // 5 ms, so flat values across 1, 4 and 8 mean cost grows linearly with the number of
        // streams.
        state.SetIterationTime((CpuSeconds() - cpu) / cams);
    }
    // The recording module is destroyed before the holds are released, and the write channels are
    // closed only after that.
    Cbrd_Destroy();
    Merd_MgrHold(false);
    Cbrd_MgrHold(false);
    for (uint32_t c = 0; c < cams; c++) Medt_VStream_CloseWriteChannel(v[c]);
    const std::string rm = "rm -rf " + base;
    if (system(rm.c_str()) != 0) state.SkipWithError("cleanup");
}
BENCHMARK(BM_RecordingStreams)->Arg(1)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);

// Writes the same shared frames in the same order and measures time the same way, so the ratio
// compares the recording path against plain buffered writes.
void BM_FwriteStreams(benchmark::State &state) {
    const auto cams = static_cast<uint32_t>(state.range(0));
    const std::string dir = TmpDir("cbrd_fwrite");
    std::vector<FILE *> files(cams);
    for (uint32_t c = 0; c < cams; c++) files[c] = fopen((dir + "/" + std::to_string(c)).c_str(), "wb");
    for (auto _ : state) {
        const double cpu = CpuSeconds();
        for (uint32_t i = 0; i < kFps; i++) {
            for (uint32_t c = 0; c < cams; c++) {
                const std::vector<uint8_t> &f = i == 0 ? Key() : Inter();
                fwrite(f.data(), 1, f.size(), files[c]);
            }
        }
        state.SetIterationTime((CpuSeconds() - cpu) / cams);
    }
    for (FILE *f : files) fclose(f);
    const std::string rm = "rm -rf " + dir;
    if (system(rm.c_str()) != 0) state.SkipWithError("cleanup");
}
BENCHMARK(BM_FwriteStreams)->Arg(1)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Each pair divides the recording time by the fwrite time for the same camera count and must be at
// most 2.0.
int main(int argc, char **argv) {
    return CosBenchRatioMain(argc, argv,
                             {{"BM_RecordingStreams/1/manual_time", "BM_FwriteStreams/1/manual_time", 2.0,
                               CosBenchGoal::kTimeAtMost},
                              {"BM_RecordingStreams/4/manual_time", "BM_FwriteStreams/4/manual_time", 2.0,
                               CosBenchGoal::kTimeAtMost},
                              {"BM_RecordingStreams/8/manual_time", "BM_FwriteStreams/8/manual_time", 2.0,
                               CosBenchGoal::kTimeAtMost}});
}
