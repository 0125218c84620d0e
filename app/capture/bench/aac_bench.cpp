// The microphone's encode path (queue, libavcodec, ADTS header) against a
// bare libavcodec send/receive loop with the same encoder settings.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "audio_streamer.h"
#include "cos_bench_ratio.h"

namespace {

std::vector<float> ToneFrame() {
    std::vector<float> f(kAacFrameSamples);
    for (uint32_t i = 0; i < kAacFrameSamples; ++i) f[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 1000 * i / 44100.0));
    return f;
}

class NullSink : public AudioStreamSink {
public:
    void sendAudioStream(const uint8_t *buf, int32_t bufLen, uint32_t, int32_t) override {
        benchmark::DoNotOptimize(buf);
        bytes += bufLen;
    }
    int64_t bytes = 0;
};

uint32_t ZeroTick() { return 0; }

void BM_AacPacket(benchmark::State &state) {
    auto path = std::make_unique<AudioAacPath>();
    std::string why;
    if (!path->open(&why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    NullSink sink;
    const std::vector<float> frame = ToneFrame();
    for (auto _ : state) {
        path->queuePcm(frame.data(), kAacFrameSamples);
        path->encodePending(&sink, ZeroTick);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_AvcodecAac(benchmark::State &state) {
    const AVCodec *codec = avcodec_find_encoder_by_name("aac");
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    ctx->sample_rate = 44100;
    av_channel_layout_default(&ctx->ch_layout, 1);
    ctx->bit_rate = kAacBitRate;
    ctx->profile = FF_PROFILE_AAC_LOW;
    ctx->time_base = AVRational{1, 44100};
    avcodec_open2(ctx, codec, nullptr);
    AVFrame *f = av_frame_alloc();
    f->format = AV_SAMPLE_FMT_FLTP;
    f->nb_samples = kAacFrameSamples;
    av_channel_layout_copy(&f->ch_layout, &ctx->ch_layout);
    av_frame_get_buffer(f, 0);
    AVPacket *pkt = av_packet_alloc();
    const std::vector<float> frame = ToneFrame();
    int64_t pts = 0;
    for (auto _ : state) {
        av_frame_make_writable(f);
        memcpy(f->data[0], frame.data(), kAacFrameSamples * sizeof(float));
        f->pts = pts;
        pts += kAacFrameSamples;
        avcodec_send_frame(ctx, f);
        while (avcodec_receive_packet(ctx, pkt) == 0) {
            benchmark::DoNotOptimize(pkt->data);
            av_packet_unref(pkt);
        }
    }
    state.SetItemsProcessed(state.iterations());
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&ctx);
}

BENCHMARK(BM_AacPacket);
BENCHMARK(BM_AvcodecAac);

// The path must give ADTS frames: check one second's worth once.
bool CheckOutputs() {
    auto path = std::make_unique<AudioAacPath>();
    std::string why;
    if (!path->open(&why)) return false;
    NullSink sink;
    const std::vector<float> frame = ToneFrame();
    int packets = 0;
    for (int i = 0; i < 44; ++i) {
        path->queuePcm(frame.data(), kAacFrameSamples);
        int n = path->encodePending(&sink, ZeroTick);
        if (n < 0) return false;
        packets += n;
    }
    return packets >= 40 && path->adts()[0] == 0xFF && path->adts()[1] == 0xF1;
}

}  // namespace

int main(int argc, char **argv) {
    return CosBenchRatioMain(argc, argv, {{"BM_AacPacket", "BM_AvcodecAac", 1.1, CosBenchGoal::kTimeAtMost}},
                             &CheckOutputs);
}
