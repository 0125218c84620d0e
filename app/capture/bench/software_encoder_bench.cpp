// The live encoder's tick at 1280x720 with the live settings of the default
// quality level (x264 encode plus the access unit) beside a bare libx264
// opened with the same x264_param_t and fed the same prepared testsrc2
// frames; the frame preparation on arrival (conversion,
// brightness, date-time text, logo); and the time from a frame's arrival to
// its access unit leaving a real tick at 15 fps.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "../tests/encoder_test_util.h"
#include "cos_bench_ratio.h"
#include "software_encoder.h"
#include "video_manager.h"
#include "yuv_convert.h"

using namespace enctest;

namespace {

constexpr int32_t kW = 1280, kH = 720;

// The live encoder's settings at 1280x720 and the default quality level
// (bit rate, frame rate, key-frame interval, quality), as the video manager
// gives them.
const EncoderInfo &Live() {
    static const EncoderInfo info = [] {
        EncoderInfo i;
        i.setResolution(4);
        return i;
    }();
    return info;
}
const int32_t kFps = Live().framerate, kBitrate = Live().bitrate, kKeyint = Live().keyInterval,
              kQuality = Live().maxQuanlity;
constexpr int kFrames = 30;

const std::vector<Bytes> &Frames(const char *fmt) {
    static std::vector<Bytes> i420, yuyv;
    auto &set = strcmp(fmt, "yuv420p") == 0 ? i420 : yuyv;
    if (set.empty()) {
        TestsrcFrames src(kW, kH, fmt, kFrames);
        Bytes f;
        while (src.next(f)) set.push_back(f);
    }
    return set;
}

// Counts what the encoder sends, keeping the units for the check.
class CountSink : public EncoderFrameSink {
public:
    void sendVideoStream(const uint8_t *buf, uint32_t len, uint32_t, bool, int32_t, int32_t) override {
        ++units;
        if (keep) kept.insert(kept.end(), buf, buf + len);
    }
    void sendYUVVideoStream(const uint8_t *, uint32_t, uint32_t, int32_t, int32_t) override {}
    int units = 0;
    bool keep = false;
    Bytes kept;
};

std::unique_ptr<SoftwareEncoder> MakeEncoder(CountSink *sink) {
    auto enc = SoftwareEncoder::initWithWidth({sink, nullptr, nullptr, true}, kW, kH, kQuality, kBitrate, kFps, kKeyint);
    enc->start();
    enc->EncodeAndSend();  // the start is done
    return enc;
}

void Feed(SoftwareEncoder *enc, const Bytes &f) {
    enc->recvOutputSampleBuffer({f.data(), kW, kH, kW, EN_YUV_FOURCC_I420});
}

struct Bare {
    x264_param_t param;
    x264_t *h = nullptr;
    x264_picture_t pic;
    int64_t pts = 0;
    Bare() {
        SwEnc_FillParam(&param, kW, kH, kFps, kBitrate, kKeyint, kQuality);
        h = x264_encoder_open(&param);
        x264_picture_alloc(&pic, X264_CSP_I420, kW, kH);
    }
    ~Bare() {
        x264_picture_clean(&pic);
        if (h != nullptr) x264_encoder_close(h);
    }
    // Encodes one frame; appends the slices, and the parameter sets in front
    // of an IDR slice, to `out` when given.
    void encode(const Bytes &f, Bytes *out) {
        memcpy(pic.img.plane[0], f.data(), kW * kH);
        memcpy(pic.img.plane[1], f.data() + kW * kH, kW * kH / 4);
        memcpy(pic.img.plane[2], f.data() + kW * kH * 5 / 4, kW * kH / 4);
        pic.i_type = pts == 0 ? X264_TYPE_IDR : X264_TYPE_AUTO;
        pic.i_pts = pts++;
        x264_nal_t *nals;
        int count = 0;
        x264_picture_t outPic;
        x264_encoder_encode(h, &nals, &count, &pic, &outPic);
        if (out == nullptr) return;
        bool idr = false;
        for (int k = 0; k < count; ++k) idr = idr || nals[k].i_type == 5;
        for (int k = 0; k < count; ++k) {
            const int t = nals[k].i_type;
            if (t == 1 || t == 5 || (idr && (t == 7 || t == 8))) {
                if (nals[k].p_payload[2] == 1) out->push_back(0);
                out->insert(out->end(), nals[k].p_payload, nals[k].p_payload + nals[k].i_payload);
            }
        }
    }
};

void BM_SoftwareEncodeTick(benchmark::State &state) {
    const auto &frames = Frames("yuv420p");
    CountSink sink;
    auto enc = MakeEncoder(&sink);
    size_t i = 0;
    for (auto _ : state) {
        Feed(enc.get(), frames[i++ % frames.size()]);
        // The tick as the timer runs it, on the queue's own thread.
        double secs = 0;
        enc->runOnQueue([&] {
            const auto t0 = std::chrono::steady_clock::now();
            enc->EncodeAndSend();
            secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        });
        state.SetIterationTime(secs);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    if (sink.units != static_cast<int>(state.iterations())) state.SkipWithError("a tick sent no unit");
}

void BM_BareX264Encode(benchmark::State &state) {
    const auto &frames = Frames("yuv420p");
    Bare bare;
    size_t i = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        bare.encode(frames[i++ % frames.size()], nullptr);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Frame arrival: YUYV to I420 (argument 0), then also brightness, date-time
// text and logo (argument 1).
void BM_PrepareFrame(benchmark::State &state) {
    const auto &frames = Frames("yuyv422");
    TestWatermark wm;
    EncoderWatermark *service = state.range(0) != 0 ? &wm : nullptr;
    auto enc = SoftwareEncoder::initWithWidth({nullptr, service, nullptr, true}, kW, kH, kQuality, kBitrate, kFps,
                                              kKeyint);
    enc->setUseBrightness(true);
    size_t i = 0;
    for (auto _ : state) {
        const Bytes &f = frames[i++ % frames.size()];
        enc->recvOutputSampleBuffer({f.data(), kW, kH, kW * 2, EN_YUV_FOURCC_YUY2});
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// A frame's arrival to its access unit leaving the tick, on the real 15 fps
// timer. Camera and tick are not in step, so each frame arrives at another
// point of the tick period (spread evenly over it): on average half a period
// of waiting plus the tick itself.
void BM_ArrivalToUnit(benchmark::State &state) {
    const auto &frames = Frames("yuyv422");
    RecordingSink sink;
    sink.keepRawData(false);
    auto enc = SoftwareEncoder::initWithWidth({&sink, nullptr, nullptr, false}, kW, kH, kQuality, kBitrate, kFps,
                                              kKeyint);
    enc->start();
    enc->timerRunning();
    const auto period = std::chrono::microseconds(1000000 / kFps);
    size_t i = 0;
    for (auto _ : state) {
        // Right after a unit left, the next tick is one period away.
        std::this_thread::sleep_for(period * static_cast<int>(i * 7 % 15) / 15);
        const size_t want = sink.unitCount() + 1;
        const Bytes &f = frames[i++ % frames.size()];
        const auto t0 = std::chrono::steady_clock::now();
        enc->recvOutputSampleBuffer({f.data(), kW, kH, kW * 2, EN_YUV_FOURCC_YUY2});
        if (!sink.waitUntil([&] { return sink.unitsLocked().size() >= want; })) state.SkipWithError("no unit");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    enc->stop();
}

// The tick runs on the encoder's queue thread: both sides time their own
// work (the hop to the queue and the frame's arrival are not counted).
BENCHMARK(BM_SoftwareEncodeTick)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_BareX264Encode)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_PrepareFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArrivalToUnit)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(45);

// The encoder's units carry exactly the bare encoder's slices and parameter
// sets, byte for byte.
bool Check() {
    const auto &frames = Frames("yuv420p");
    if (frames.size() != kFrames) return false;
    CountSink sink;
    sink.keep = true;
    auto enc = MakeEncoder(&sink);
    Bare bare;
    Bytes want;
    for (const auto &f : frames) {
        Feed(enc.get(), f);
        enc->EncodeAndSend();
        bare.encode(f, &want);
    }
    printf("1280x720 at the live settings: %d kbit/s, %d fps, a key frame every %d; %d units, %s the bare encoder's\n",
           kBitrate, kFps, kKeyint, sink.units, sink.kept == want ? "byte for byte" : "NOT");
    return sink.units == kFrames && sink.kept == want;
}

}  // namespace

int main(int argc, char **argv) {
    return CosBenchRatioMain(argc, argv, {{"BM_SoftwareEncodeTick/manual_time", "BM_BareX264Encode/manual_time", 0.95}}, Check);
}
