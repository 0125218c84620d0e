// On-demand encoding: 640x480 I420 frames through EncoderCreator's encode
// (software kind) beside a bare libx264 opened with the identical
// x264_param_t on the same frames; the live encoders' tick-to-send latency,
// session path beside software path, on the same frames; and the CPU of one
// live and one on-demand encoder at 720p, each at 15 fps.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "../tests/encoder_test_util.h"
#include "../tests/on_demand_fakes.h"
#include "cos_bench_ratio.h"
#include "encoder_creator.h"
#include "hardware_encoder.h"
#include "software_encoder.h"
#include "yuv_convert.h"

using enctest::TestsrcFrames;
using odtest::Bytes;

namespace {

// Twenty-nine frames keep Check below thirty encode calls, so the creator's forced IDR on every
// thirtieth call never fires and its output can match the bare encoder's byte for byte.
constexpr int32_t kW = 640, kH = 480, kFrames = 29;

// Builds each frame set once and keeps it for the process. Width 640 picks slots 0 and 1, and any
// other width picks slots 2 and 3. "yuv420p" takes the even slot and any other format the odd one,
// so 1280x720 "yuyv422" lands in slot 3.
const std::vector<Bytes> &Frames(int w, int h, const char *fmt) {
    static std::vector<Bytes> sets[4];
    const int idx = (w == kW ? 0 : 2) + (strcmp(fmt, "yuv420p") == 0 ? 0 : 1);
    auto &set = sets[idx];
    if (set.empty()) {
        TestsrcFrames src(w, h, fmt, kFrames);
        Bytes f;
        while (src.next(f)) set.push_back(f);
    }
    return set;
}

// A plain libx264 encoder set up as the on-demand software encoder is set up, used as the
// reference for both speed and output bytes.
struct Bare {
    x264_param_t param;
    x264_t *h = nullptr;
    x264_picture_t pic;
    int64_t pts = 0;
    Bare() {
        // The rates the fake live encoder reports.
        OnDemand_FillX264Param(&param, kW, kH, OnDemandRates{512, 30, 15});
        h = x264_encoder_open(&param);
        x264_picture_alloc(&pic, X264_CSP_I420, kW, kH);
    }
    ~Bare() {
        x264_picture_clean(&pic);
        if (h != nullptr) x264_encoder_close(h);
    }
    void encode(const Bytes &f, Bytes *out) {
        memcpy(pic.img.plane[0], f.data(), kW * kH);
        // Copies U and V in one call of kW * kH / 2 bytes, which relies on the picture's chroma
        // planes lying back to back, as the on-demand encoder's copy does.
        memcpy(pic.img.plane[1], f.data() + kW * kH, kW * kH / 2);
        // The first frame is forced to an IDR picture, matching the request flag of 1 that the
        // creator gets on its first call.
        pic.i_type = pts == 0 ? X264_TYPE_IDR : X264_TYPE_AUTO;
        pic.i_pts = pts++;
        x264_nal_t *nals;
        int count = 0;
        x264_picture_t outPic;
        x264_encoder_encode(h, &nals, &count, &pic, &outPic);
        // With no output buffer only the encode is done, so the benchmark times x264 without
        // assembling any units.
        if (out == nullptr) return;
        bool idr = false;
        // The whole frame is scanned for an IDR slice (type 5) first, because the parameter sets
        // (types 7 and 8) are kept only in front of an IDR slice. Every other NAL type is dropped.
        for (int k = 0; k < count; ++k) idr = idr || nals[k].i_type == 5;
        for (int k = 0; k < count; ++k) {
            const int t = nals[k].i_type;
            if (t == 1 || t == 5 || (idr && (t == 7 || t == 8))) {
                // A three-byte start code (00 00 01) gets one zero byte in front, so every NAL is
                // written with a four-byte start code.
                if (nals[k].p_payload[2] == 1) out->push_back(0);
                out->insert(out->end(), nals[k].p_payload, nals[k].p_payload + nals[k].i_payload);
            }
        }
    }
};

void BM_OnDemandEncode(benchmark::State &state) {
    const auto &frames = Frames(kW, kH, "yuv420p");
    odtest::FakeOwner owner;
    EncoderCreator c(OnDemandKind::kSoftware, &owner, nullptr);
    const uint64_t h = c.createEncoderWithWidth(kW, kH);
    size_t i = 0;
    for (auto _ : state) {
        // Asks for an IDR picture only on the first call.
        uint8_t flag = i == 0 ? 1 : 0;
        uint8_t *out = nullptr;
        uint64_t len = 0;
        // A return of 1 means a unit was produced. Any other value marks the run as failed.
        if (c.encodeOneFrameWithHandle(h, &flag, frames[i % frames.size()].data(), i, &out, &len) != 1) {
            state.SkipWithError("no frame");
        }
        ++i;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_BareX264OnDemand(benchmark::State &state) {
    const auto &frames = Frames(kW, kH, "yuv420p");
    Bare bare;
    size_t i = 0;
    // Feeds the same frame sequence in the same order as BM_OnDemandEncode, with no unit assembly.
    for (auto _ : state) bare.encode(frames[i++ % frames.size()], nullptr);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Tick to send: from the tick's start to the encoded frame reaching the
// sink, ticks driven by hand. Argument 0 software, 1 session.
void BM_LiveTickToSend(benchmark::State &state) {
    const auto &frames = Frames(kW, kH, "yuyv422");
    enctest::RecordingSink sink;
    // The last field is true here, as in the other benches whose ticks are driven by hand. The
    // 720p bench passes false and runs on the encoder's own timer.
    const SoftwareEncoderPorts ports{&sink, nullptr, nullptr, true};
    std::unique_ptr<Encoder> enc;
    std::function<void()> tick;
    if (state.range(0) == 0) {
        // Quality 90, 512 kbit/s, 15 fps and key interval 30, the same rates the on-demand side
        // uses.
        auto sw = SoftwareEncoder::initWithWidth(ports, kW, kH, 90, 512, 15, 30);
        SoftwareEncoder *p = sw.get();
        tick = [p] { p->EncodeAndSend(); };
        enc = std::move(sw);
    } else {
        auto hw = HardwareEncoder::initWithWidth(ports, kW, kH, 90, 512, 15, 30);
        HardwareEncoder *p = hw.get();
        tick = [p] { p->EncodeAndSend(); };
        enc = std::move(hw);
    }
    enc->start();
    // One tick before timing starts, so the work that follows start is not counted in the first
    // iteration.
    tick();
    size_t i = 0;
    for (auto _ : state) {
        const Bytes &f = frames[i++ % frames.size()];
        // YUYV takes two bytes per pixel, so a row is kW * 2 bytes long.
        enc->recvOutputSampleBuffer({f.data(), kW, kH, kW * 2, EN_YUV_FOURCC_YUY2});
        // The target count is read before the tick, so the wait ends on the unit this tick
        // produces and not on an earlier one.
        const size_t want = sink.unitCount() + 1;
        // The clock starts after the frame is handed over, so only the tick and the delivery to
        // the sink are measured.
        const auto t0 = std::chrono::steady_clock::now();
        tick();
        if (!sink.waitUntil([&] { return sink.unitsLocked().size() >= want; })) state.SkipWithError("no unit");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
}

double CpuSeconds() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    // Sums user and system time for the whole process, every thread included. For example, 1.5 s
    // user and 0.25 s system give 1.75.
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// One live encoder (argument 0 software, 1 session) on its real 15 fps
// timer and one on-demand software encoder fed 15 frames a second, at
// 720p, for three seconds: the process's CPU in cores.
void BM_LivePlusOnDemand720p(benchmark::State &state) {
    constexpr int32_t W = 1280, H = 720;
    const auto &yuyv = Frames(W, H, "yuyv422");
    const auto &i420 = Frames(W, H, "yuv420p");
    enctest::RecordingSink sink;
    sink.keepRawData(false);
    const SoftwareEncoderPorts ports{&sink, nullptr, nullptr, false};
    for (auto _ : state) {
        std::unique_ptr<Encoder> live = state.range(0) == 0
                                            ? std::unique_ptr<Encoder>(SoftwareEncoder::initWithWidth(ports, W, H, 90, 1024, 15, 30))
                                            : std::unique_ptr<Encoder>(HardwareEncoder::initWithWidth(ports, W, H, 90, 1024, 15, 30));
        odtest::FakeOwner owner;
        // Gives the fake owner's live encoder the 1024 kbit/s that the live encoder here runs at.
        owner.live.bitrate = 1024;
        EncoderCreator c(OnDemandKind::kSoftware, &owner, nullptr);
        const uint64_t h = c.createEncoderWithWidth(W, H);
        live->start();
        const double cpu0 = CpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        // 1000000 / 15 gives 66666 µs per frame.
        const auto period = std::chrono::microseconds(1000000 / 15);
        // Forty-five frames at 15 fps make about three seconds.
        for (int i = 0; i < 45; ++i) {
            const Bytes &f = yuyv[i % yuyv.size()];
            live->recvOutputSampleBuffer({f.data(), W, H, W * 2, EN_YUV_FOURCC_YUY2});
            uint8_t flag = i == 0;
            uint8_t *out = nullptr;
            uint64_t len = 0;
            c.encodeOneFrameWithHandle(h, &flag, i420[i % i420.size()].data(), i, &out, &len);
            // Sleeps to an absolute deadline measured from t0, so the time spent encoding does not
            // push later frames back.
            std::this_thread::sleep_until(t0 + period * (i + 1));
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // CPU seconds divided by wall seconds. For example, 1.2 s of CPU over 3.0 s is 0.4 cores.
        state.counters["cpu_cores"] = (CpuSeconds() - cpu0) / wall;
        live->stop();
    }
}

BENCHMARK(BM_OnDemandEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareX264OnDemand)->Unit(benchmark::kMillisecond);
// A fixed 60 iterations of manual time, each one a single tick.
BENCHMARK(BM_LiveTickToSend)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(60);
// One iteration, since each iteration already runs for three seconds.
BENCHMARK(BM_LivePlusOnDemand720p)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1);

// The creator's units carry exactly the bare encoder's, byte for byte (no
// 30th call in the run).
bool Check() {
    const auto &frames = Frames(kW, kH, "yuv420p");
    if (frames.size() != kFrames) return false;
    odtest::FakeOwner owner;
    EncoderCreator c(OnDemandKind::kSoftware, &owner, nullptr);
    const uint64_t h = c.createEncoderWithWidth(kW, kH);
    Bare bare;
    Bytes got, want;
    for (size_t i = 0; i < frames.size(); ++i) {
        uint8_t flag = i == 0 ? 1 : 0;
        uint8_t *out = nullptr;
        uint64_t len = 0;
        if (c.encodeOneFrameWithHandle(h, &flag, frames[i].data(), i, &out, &len) != 1) return false;
        // The output pointer refers to the encoder's own buffer, which the next call rebuilds, so
        // each unit is copied out before the next call.
        got.insert(got.end(), out, out + len);
        bare.encode(frames[i], &want);
    }
    return got == want;
}

}  // namespace

int main(int argc, char **argv) {
    // Pairs BM_OnDemandEncode with BM_BareX264OnDemand at the figure 0.95 and runs Check.
    return CosBenchRatioMain(argc, argv, {{"BM_OnDemandEncode", "BM_BareX264OnDemand", 0.95}}, Check);
}
