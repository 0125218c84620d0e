// Live media over loopback: the hot path of a stream.
//
// BM_LiveStreamLoopback: frames of a 4 Mbit/s 640x480 H.264 clip and its
// 48 kHz AAC written into the real stream caches (1400-byte video nodes,
// 320-byte audio nodes) and sent by the live send pass over a loopback TCP
// pair; a receiver thread splits the byte stream into messages and puts the
// frames back together in play caches, reading each frame out as it is
// committed. Beside it BM_PlainTcpLoopback: a plain TCP pair carrying
// packets of the same sizes (one write per packet) to a reader thread. Both
// drive their loops as fast as they go. Throughput target: at least 0.7 of
// the plain pair.
//
// The /latency variants run the same transfers and report the mean time from
// a frame's cache write (plain pair: its first packet's write) to the frame
// committed and read from the play cache (plain pair: its last byte read),
// as their iteration time. Target: at most 2 times the plain pair.
//
// TRAS_BENCH_FRAMES sets the video frames per iteration (500: 20 s of video).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "cos_bench_ratio.h"
#include "cos_mem.h"
#include "medt.h"
#include "medt_playcache.h"
#include "tras_media_clip.h"
#include "tras_media_live.h"
#include "tras_media_loop.h"
#include "tras_stream_pkt.h"
#include "tras_tcp_pair.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kUser = 9;  // play caches' channel id

size_t FramesPerIteration() {
    const char *v = std::getenv("TRAS_BENCH_FRAMES");
    const size_t n = v ? std::strtoull(v, nullptr, 10) : 500;
    return n == 0 ? 1 : n;
}

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The 4 Mbit/s clip: its video made here, its audio the tests' clip.
const TrasClip &BenchClip() {
    static TrasClip clip = [] {
        static CosTestDir dir;
        TrasClip c;
        c.h264Path = dir.Sub("clip4m.h264");
        CosRunTool("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x480:rate=25 -t 4 -c:v libx264 -profile:v "
                   "baseline -pix_fmt yuv420p -g 25 -bf 0 -b:v 4M -maxrate 4M -bufsize 1M -f h264 " + c.h264Path);
        c.video = MedtSplitFrames(CosReadFile<std::vector<uint8_t>>(c.h264Path));
        c.audio = TrasMediaClip(4).audio;
        return c;
    }();
    return clip;
}

// The packets a live run sends, in order: sizes, and for each video frame
// the byte offset where it ends (its last packet's end).
struct Plan {
    std::vector<uint32_t> sizes;
    std::vector<size_t> firstPacket;  // per video frame: index of the first packet written after its cache write
    std::vector<uint64_t> frameEnd;   // per video frame: stream offset of its last byte
    uint64_t total = 0;
};

const Plan &LivePlan() {
    static Plan plan = [] {
        Plan p;
        const TrasClip &clip = BenchClip();
        TrasLiveSource src(clip);
        stru_TRAS_MEDIA_TX tx{11, 1, 2, 0, 0};
        for (size_t v = 0; v < FramesPerIteration(); ++v) {
            src.Write(v);
            p.firstPacket.push_back(p.sizes.size());
            src.Drain([&](stru_MEDT_NODE *n, uint8_t audio) {
                const uint32_t len = TrasStream_PutNodeHead(&tx, n, audio);
                p.sizes.push_back(len);
                p.total += len;
                if (!audio && (n->stFrame.ucPacketFlag & TRAS_MEDIA_FLAG_LAST)) p.frameEnd.push_back(p.total);
            });
        }
        return p;
    }();
    return plan;
}

struct Result {
    double seconds = 0;
    uint64_t bytes = 0;
    double meanLatencyNs = 0;
    bool ok = false;
};

Result LiveRun() {
    Result res;
    const TrasClip &clip = BenchClip();
    const size_t frames = FramesPerIteration();
    TrasTcpPair pair(0, true);
    if (!pair.ok()) return res;
    stru_MEDT_PLAY_CACHE *vc =
        Medt_VPlay_CreateWriteHandle(MEDT_PLAY_OWNER_TRANS, kUser, 0, MEDT_VIDEO_H264_NALU, 480, 640);
    stru_MEDT_PLAY_CACHE *ac = Medt_APlay_CreateWriteHandle(MEDT_PLAY_OWNER_TRANS, kUser, 0, MEDT_AUDIO_AAC, 48000, 1, 16);
    stru_MEDT_PLAY_READ_HANDLE *vr = Medt_VPlay_CreatReadHandle(MEDT_PLAY_OWNER_TRANS, kUser);
    stru_MEDT_PLAY_READ_HANDLE *ar = Medt_APlay_CreatReadHandle(MEDT_PLAY_OWNER_TRANS, kUser);
    static stru_TRAS_MEDIA_RX rx;
    TrasStream_InitMediaRx(&rx, 2, 1, kUser, 1, vc, ac);
    std::vector<int64_t> written(frames, 0);
    std::atomic<size_t> committed{0};
    double latencySum = 0;
    auto readOut = [&] {
        for (;;) {
            uint8_t *p = nullptr;
            uint32_t len = 0, t1 = 0, t2 = 0, type = 0, fill = 0, err = 0;
            if (Medt_VPlay_ReadFrame(vr, &p, &len, &t1, &t2, &type, &fill, &err) < 0 || len == 0) break;
            const size_t k = committed.load(std::memory_order_relaxed);
            if (k < frames) latencySum += static_cast<double>(NowNs() - written[k]);
            committed.store(k + 1, std::memory_order_release);
        }
        TrasReadPlayFrames(ar, false);
    };
    std::thread reader([&] { TrasReceiveLive(pair.reader(), &rx, readOut); });
    const auto start = Clock::now();
    uint64_t sentBefore = 0;
    {
        TrasLiveSource src(clip);
        stru_TRAS_LIVE_TX live = src.Tx();
        TrasSendLiveFrames(src, &live, pair, frames, [&](size_t v) { written[v] = NowNs(); });
        sentBefore = live.ullSentBytes;
        reader.join();
    }
    res.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    res.bytes = sentBefore;
    res.ok = committed.load() == frames;
    res.meanLatencyNs = frames ? latencySum / static_cast<double>(frames) : 0;
    TrasStream_ResetMediaRx(&rx);
    Medt_VPlay_DeleteReadHandle(vr);
    Medt_APlay_DeleteReadHandle(ar);
    Medt_VPlay_deleteWriteHandle(vc);
    Medt_APlay_deleteWriteHandle(ac);
    return res;
}

Result PlainRun() {
    Result res;
    const Plan &plan = LivePlan();
    TrasTcpPair pair(0, true);
    if (!pair.ok()) return res;
    ::fcntl(pair.writer(), F_SETFL, ::fcntl(pair.writer(), F_GETFL) & ~O_NONBLOCK);
    const size_t frames = plan.frameEnd.size();
    std::vector<int64_t> written(frames, 0);
    double latencySum = 0;
    std::thread reader([&] {
        std::vector<uint8_t> buf(1 << 18);
        uint64_t total = 0;
        size_t k = 0;
        for (;;) {
            const ssize_t n = ::recv(pair.reader(), buf.data(), buf.size(), 0);
            if (n <= 0) break;
            total += static_cast<uint64_t>(n);
            for (; k < frames && plan.frameEnd[k] <= total; ++k) latencySum += static_cast<double>(NowNs() - written[k]);
        }
        res.bytes = total;
    });
    std::vector<uint8_t> packet(2048, 0x5A);
    const auto start = Clock::now();
    size_t frame = 0;
    for (size_t i = 0; i < plan.sizes.size(); ++i) {
        while (frame < frames && plan.firstPacket[frame] == i) written[frame++] = NowNs();
        if (::send(pair.writer(), packet.data(), plan.sizes[i], MSG_NOSIGNAL) != static_cast<ssize_t>(plan.sizes[i]))
            break;
    }
    ::shutdown(pair.writer(), SHUT_WR);
    reader.join();
    res.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    res.ok = res.bytes == plan.total;
    res.meanLatencyNs = frames ? latencySum / static_cast<double>(frames) : 0;
    return res;
}

template <Result (*Run)()>
void Throughput(benchmark::State &state) {
    uint64_t bytes = 0;
    for (auto _ : state) {
        const Result r = Run();
        if (!r.ok) {
            state.SkipWithError("transfer incomplete");
            return;
        }
        bytes += r.bytes;
        state.SetIterationTime(r.seconds);
        state.counters["latency_us"] = r.meanLatencyNs / 1000;
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

template <Result (*Run)()>
void Latency(benchmark::State &state) {
    for (auto _ : state) {
        const Result r = Run();
        if (!r.ok) {
            state.SkipWithError("transfer incomplete");
            return;
        }
        state.SetIterationTime(r.meanLatencyNs / 1e9);
    }
}

void BM_LiveStreamLoopback(benchmark::State &state) { Throughput<LiveRun>(state); }
void BM_PlainTcpLoopback(benchmark::State &state) { Throughput<PlainRun>(state); }
void BM_LiveStreamLatency(benchmark::State &state) { Latency<LiveRun>(state); }
void BM_PlainTcpLatency(benchmark::State &state) { Latency<PlainRun>(state); }

}  // namespace

BENCHMARK(BM_LiveStreamLoopback)->Iterations(3)->UseManualTime();
BENCHMARK(BM_PlainTcpLoopback)->Iterations(3)->UseManualTime();
BENCHMARK(BM_LiveStreamLatency)->Iterations(3)->UseManualTime();
BENCHMARK(BM_PlainTcpLatency)->Iterations(3)->UseManualTime();

int main(int argc, char **argv) {
    if (Cos_MemInit() != 0 || Medt_Init() != 0 || Medt_VideoPlayCache_Init() != 0 || Medt_AudioPlayCache_Init() != 0)
        return 1;
    // The check: a live run delivers every frame, and the plan saw them all.
    const auto check = [] { return LiveRun().ok && LivePlan().frameEnd.size() == FramesPerIteration(); };
    const int r = CosBenchRatioMain(
        argc, argv,
        {{"BM_LiveStreamLoopback/iterations:3/manual_time", "BM_PlainTcpLoopback/iterations:3/manual_time", 0.7},
         {"BM_LiveStreamLatency/iterations:3/manual_time", "BM_PlainTcpLatency/iterations:3/manual_time", 2.0,
          CosBenchGoal::kTimeAtMost}},
        check);
    Medt_VideoPlayCache_Destroyed();
    Medt_AudioPlayCache_Destroyed();
    Medt_Destroy();
    Cos_MemDeInit();
    return r;
}
