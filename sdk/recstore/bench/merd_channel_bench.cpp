// Channel step speed: 8 channels of a 25 fps H.264-sized stream (20 kB
// frames, 60 kB key frames each second: 1280x720 at about 4 Mbit/s) plus AAC
// through the channel steps into record data files on tmpfs, the JPEG hook
// stubbed, beside the same frames written by Merd_Data_WriteFrame alone
// (target: at least 0.8 of that writer floor in frames per second). The
// cache writes of each second of stream are left out of the timing.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "cos_mem.h"
#include "cos_platform.h"
#include "medt.h"
#include "medt_astream.h"
#include "medt_hook.h"
#include "medt_vstream.h"
#include "merd_cfg.h"
#include "merd_data.h"
#include "merd_mgr.h"

namespace {

// Each iteration feeds one second of stream into every channel, so 8 channels at 25 fps count 200
// video frames per iteration.
constexpr int kChannels = 8;
constexpr uint32_t kFrameBytes = 20000;
constexpr uint32_t kKeyBytes = 60000;
constexpr uint32_t kAudioBytes = 371;
constexpr uint32_t kFps = 25;

uint8_t g_jpeg[] = {0xFF, 0xD8, 0xFF, 0xD9};
// JPEG hook: hands back the same static four-byte buffer on every call and returns 0, so image
// requests cost no encoding in the timed steps.
int32_t Jpeg(int32_t, int32_t, uint32_t, uint8_t **out, uint32_t *len) {
    *out = g_jpeg;
    *len = sizeof(g_jpeg);
    return 0;
}
// Session status callback that ignores every event; it is only passed as each session's
// pfunCallback.
void Status(uint32_t, uint32_t, stru_CBRD_EVENT_INF *, void *) {}

// A frame of `len` bytes filled with 0x55 behind a five-byte prefix whose last byte differs
// between key and other frames; `len` must be at least 5.
std::vector<uint8_t> Frame(uint32_t len, bool key) {
    std::vector<uint8_t> f(len, 0x55);
    f[0] = f[1] = f[2] = 0;
    f[3] = 1;
    f[4] = key ? 0x65 : 0x41;
    return f;
}

// Shared set-up: a temp directory on /dev/shm (or /tmp when mkdtemp fails), the memory, media and
// data layers initialised, and the JPEG hook installed.
struct Env {
    std::string dir;
    Env() {
        char tmpl[] = "/dev/shm/merd_chbench_XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        Cos_MemInit();
        Medt_Init();
        Merd_Data_Init();
        Medt_Set_JpegFun(&Jpeg);
    }
};
// Function-local static, so the set-up runs once, on the first benchmark that calls E(), and both
// benchmarks share it.
Env &E() {
    static Env env;
    return env;
}

void BM_ChannelStep(benchmark::State &state) {
    Env &e = E();
    const std::string base = e.dir + "/steps" + std::to_string(state.iterations());
    std::string cmd = "mkdir -p " + base;
    // When the directory cannot be made, the benchmark returns before its loop and runs no
    // iteration.
    if (system(cmd.c_str()) != 0) return;
    Merd_SetBasePath(base.c_str());
    stru_MERD_MGR mgr{};
    // The manager is set up before any session is started on it.
    Merd_MgrSetUp(&mgr);
    stru_MEDT_VWRITE_CHANNEL *v[kChannels];
    for (int c = 0; c < kChannels; c++) {
        v[c] = Medt_VStream_OpenWriteChannel(c, 0, 10100);
        Medt_VStream_SetParameter(v[c], 1280, 720, 10100);
    }
    stru_MEDT_AWRITE_CHANNEL *a = Medt_AStream_OpenWriteChannel(0, 40100);
    Medt_AStream_SetParameter(a, 44100, 1, 16, 40100);
    for (int c = 0; c < kChannels; c++) {
        stru_MERD_MSG msg{};
        msg.uiType = EN_MERD_MSG_SESSION_START;
        msg.uiKind = EN_MERD_KIND_EVENT;
        msg.uiCamId = static_cast<uint32_t>(c);
        msg.uiSessionId = Merd_MgrNewSessionId(&mgr);
        // Event id: current time in the upper 32 bits and the session id in the lower 32, so the
        // eight sessions get distinct ids even within one second.
        msg.ullEventId = uint64_t(Cos_Time()) << 32 | msg.uiSessionId;
        msg.pfunCallback = reinterpret_cast<void *>(&Status);
        Merd_SsMgrSessionSetStart(&mgr, &msg);
    }
    Merd_MgrProcChannels(&mgr);  // read handles made: the caches keep frames
    std::vector<uint8_t> key = Frame(kKeyBytes, true), inter = Frame(kFrameBytes, false), aac(kAudioBytes, 0x21);
    aac[0] = 0xFF;
    aac[1] = 0xF1;
    uint32_t t = 0, at = 0;
    int64_t frames = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // t advances 40 ms per frame, 1000 ms per iteration, and carries over between iterations;
        // frame i == 0 of each second is the key frame.
        for (uint32_t i = 0; i < kFps; i++, t += 40) {
            for (int c = 0; c < kChannels; c++) {
                std::vector<uint8_t> &f = i == 0 ? key : inter;
                Medt_VStream_WriteBitStream(v[c], MEDT_SRC_APP, f.data(), static_cast<uint32_t>(f.size()), t, i == 0);
            }
            // Audio runs on its own 23 ms clock up to the video time: at t=0 one packet at 0; at
            // t=40 one at 23; at t=80 two, at 46 and 69; `at` is then 92.
            for (; at <= t; at += 23) Medt_AStream_WriteBitStream(a, aac.data(), kAudioBytes, at);
        }
        state.ResumeTiming();
        // Calls the step until it reports no more work (0 or less), so the timed part covers
        // moving the whole second from the caches into the data files.
        while (Merd_MgrProcChannels(&mgr) > 0) {
        }
        // Only video frames are counted; kIsRate divides the total by the measured real time,
        // giving the video_fps set against the writer floor.
        frames += kChannels * kFps;
    }
    // The manager is closed and torn down before the stream write channels it read from are
    // closed.
    Merd_MgrCloseChannel(&mgr);
    Merd_MgrTearDown(&mgr);
    for (int c = 0; c < kChannels; c++) Medt_VStream_CloseWriteChannel(v[c]);
    Medt_AStream_CloseWriteChannel(a);
    state.counters["video_fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    cmd = "rm -rf " + base;
    if (system(cmd.c_str()) != 0) return;
}
BENCHMARK(BM_ChannelStep)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same frames, cut into cache-sized pieces, straight into 8 writers.
void BM_WriterFloor(benchmark::State &state) {
    Env &e = E();
    // Owns the bytes and a chain of 1400-byte pieces over them: 60000 bytes give (60000+1399)/1400
    // = 43 pieces, the last 1200 bytes; 20000 give 15, the last 400; 371 gives one.
    struct Pieces {
        std::vector<uint8_t> bytes;
        std::unique_ptr<stru_MEDT_AVFRAME[]> p;
        uint32_t n;
        // `bytes` is moved in before the piece pointers are taken, so pucData points into the
        // member's own storage.
        explicit Pieces(std::vector<uint8_t> b) : bytes(std::move(b)) {
            n = static_cast<uint32_t>((bytes.size() + 1399) / 1400);
            p.reset(new stru_MEDT_AVFRAME[n]{});
            for (uint32_t i = 0; i < n; i++) {
                // Only the first piece of a frame carries the start-code and NAL flags.
                p[i].ucStartCode = p[i].ucNalFlag = i == 0;
                p[i].usLen = static_cast<uint16_t>(std::min<size_t>(1400, bytes.size() - i * 1400));
                p[i].pucData = bytes.data() + i * 1400;
                p[i].pstNext = i + 1 < n ? &p[i + 1] : nullptr;
            }
        }
    };
    Pieces key(Frame(kKeyBytes, true)), inter(Frame(kFrameBytes, false)), aac(std::vector<uint8_t>(kAudioBytes, 0x21));
    // Descriptor with the same video and audio parameters the channel benchmark sets on its write
    // channels.
    struct_MEDT_AV_DES des{{10100, 1280, 720}, {40100, 44100, 1, 16}};
    uint32_t w[kChannels];
    std::string path[kChannels];
    // Counts runs across calls, so every run writes files under names that no earlier run used.
    static int run = 0;
    run++;
    for (int c = 0; c < kChannels; c++) {
        w[c] = Merd_Data_OpenWriter(&des);
        path[c] = e.dir + "/floor" + std::to_string(run) + "_" + std::to_string(c) + ".data";
    }
    uint32_t t = 0, at = 0;
    int64_t frames = 0;
    for (auto _ : state) {
        for (uint32_t i = 0; i < kFps; i++, t += 40) {
            for (int c = 0; c < kChannels; c++) {
                Pieces &f = i == 0 ? key : inter;
                int32_t off;
                uint32_t l, h;
                // Video goes as type 1, the key flag set on the first frame of each second; the
                // returned offset and times are discarded.
                Merd_Data_WriteFrame(w[c], path[c].c_str(), 1, f.p.get(), f.n, i == 0, t, 1700000000, &off, &l, &h);
                // Each of the 8 files also gets the audio packets (type 2) due up to this frame,
                // at the same 23 ms steps the channel benchmark uses.
                for (uint32_t x = at; x <= t; x += 23)
                    Merd_Data_WriteFrame(w[c], path[c].c_str(), 2, aac.p.get(), aac.n, 1, x, 1700000000, &off, &l, &h);
            }
            // Only moves `at` past t, to the value the per-channel loops reached, so the next
            // frame's audio starts after the last packet written.
            for (; at <= t; at += 23) {
            }
        }
        // Counted exactly as in BM_ChannelStep, so the two video_fps counters compare directly.
        frames += kChannels * kFps;
    }
    for (int c = 0; c < kChannels; c++) {
        Merd_Data_CloseWriter(w[c]);
        unlink(path[c].c_str());
    }
    state.counters["video_fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WriterFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
