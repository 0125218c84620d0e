// The per-frame write path of the media part: writeVideoData of 4 Mbit/s
// 25 fps frames on one thread and writeAudioData of AAC frames on another,
// into the real stream caches through the media adapter, beside calling
// the media module's write functions directly with the same frames and
// channels in the same program. The caches keep a pre-record time so they
// take every frame without a reader.
//
// BM_MediaWrite / BM_CbmdWriteDirect: time per frame (target: at most 1.1
// times the direct call's). The check first makes sure that a described
// stream takes a frame and an undescribed one refuses it.
#include <benchmark/benchmark.h>

#include <vector>

#include "api_fakes.h"
#include "cbmd.h"
#include "cos_bench_ratio.h"
#include "cos_mem.h"
#include "cos_platform.h"
#include "cos_thread.h"
#include "kiv_streamer_media.h"
#include "medt.h"
#include "medt_astream.h"
#include "medt_vstream.h"

namespace {

constexpr int kThreads = 2;                            // one video, one audio writer
constexpr size_t kVideoFrame = 4000000 / 8 / 25;       // 4 Mbit/s at 25 fps
constexpr size_t kAudioFrame = 372;                    // AAC, 128 kbit/s at 48 kHz
constexpr uint32_t kPreRecordSeconds = 3;

Kiv_Streamer_Media *g_part = nullptr;
stru_MEDT_VWRITE_CHANNEL *g_video = nullptr;
stru_MEDT_AWRITE_CHANNEL *g_audio = nullptr;
std::vector<uint8_t> g_videoBytes(kVideoFrame, 0x5a), g_audioBytes(kAudioFrame, 0x21);

void Prepare() {
    g_videoBytes[0] = g_videoBytes[1] = g_videoBytes[2] = 0;
    g_videoBytes[3] = 1;
    g_videoBytes[4] = 0x41;
    g_audioBytes[0] = 0xFF;
    g_audioBytes[1] = 0xF1;
}

void BM_MediaWrite(benchmark::State &state) {
    const bool video = state.thread_index() == 0;
    uint64_t stamp = 0;
    for (auto _ : state) {
        if (video) {
            g_part->writeVideoData(g_videoBytes.data(), g_videoBytes.size(), stamp, stamp % 1000 == 0, 0, 0);
            stamp += 40;
        } else {
            g_part->writeAudioData(g_audioBytes.data(), g_audioBytes.size(), stamp, 0);
            stamp += 21;
        }
    }
}

void BM_CbmdWriteDirect(benchmark::State &state) {
    const bool video = state.thread_index() == 0;
    uint64_t stamp = 0;
    for (auto _ : state) {
        if (video) {
            Cbmd_VStream_WriteBitStream(g_video, g_videoBytes.data(), static_cast<uint32_t>(g_videoBytes.size()),
                                        static_cast<uint32_t>(stamp), stamp % 1000 == 0 ? 1 : 2);
            stamp += 40;
        } else {
            Cbmd_AStream_WriteBitStream(g_audio, g_audioBytes.data(), static_cast<uint32_t>(g_audioBytes.size()),
                                        static_cast<uint32_t>(stamp));
            stamp += 21;
        }
    }
}

BENCHMARK(BM_MediaWrite)->Threads(kThreads)->UseRealTime();
BENCHMARK(BM_CbmdWriteDirect)->Threads(kThreads)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    Prepare();
    if (Cos_MemInit() != 0) return 1;
    WorkModuleInit();
    Cos_SetDeviceAbility(EN_COS_DEVICE_ABILITY_LOW);
    if (Medt_Init() != 0) return 1;
    int rc = 1;
    {
        Kiv_Streamer_Media part;
        g_part = &part;
        const stKIV_STREAMER_MEDIA_STREAMPROPERTY vga{1, 640, 480, 4000000, 25, 50, 80};
        const stKIV_STREAMER_MEDIA_AUDIOPROPERTY aac{1, 48000, 1, 16};
        if (part.setCameraStreamProperty(&vga, 0, 0) == 0 && part.setAudioProperty(&aac, 0) == 0) {
            // The same channels as the part's, for the direct calls.
            g_video = reinterpret_cast<stru_MEDT_VWRITE_CHANNEL *>(ApiFake::LastOpened().video);
            g_audio = reinterpret_cast<stru_MEDT_AWRITE_CHANNEL *>(ApiFake::LastOpened().audio);
            Medt_VStream_SetPreRecord(0, 0, kPreRecordSeconds);
            Medt_AStream_SetPreRecord(0, kPreRecordSeconds);
            auto check = [&] {
                return part.writeVideoData(g_videoBytes.data(), g_videoBytes.size(), 0, true, 0, 0) == 0 &&
                       part.writeAudioData(g_audioBytes.data(), g_audioBytes.size(), 0, 0) == 0 &&
                       part.writeVideoData(g_videoBytes.data(), g_videoBytes.size(), 0, true, 0, 1) == -1 &&
                       ApiFake::LastVideoFrameType() == 1;
            };
            rc = CosBenchRatioMain(argc, argv,
                                   {{"BM_MediaWrite/real_time/threads:2", "BM_CbmdWriteDirect/real_time/threads:2", 1.1,
                                     CosBenchGoal::kTimeAtMost}},
                                   check);
        }
        part.shutdown();
        g_part = nullptr;
    }
    Medt_Destroy();
    Cos_WorkModuleDeInit();
    Cos_MemDeInit();
    return rc;
}
