// The microphone's encode path (queue, libavcodec, ADTS header) against a
// bare libavcodec send/receive loop with the same encoder settings, both fed
// the same two seconds of sound (a gliding tone over noise, made by ffmpeg),
// one 1024-sample frame an iteration in turn.
//
// The check encodes the whole sound both ways from fresh encoders: the
// path's packets must carry exactly the bare encoder's payloads, in order,
// each behind a 7-byte ADTS header that says MPEG-4 AAC-LC, 44.1 kHz, mono,
// no CRC and the packet's own length.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "audio_streamer.h"
#include "cos_bench_ratio.h"
#include "cos_run_tool.h"

namespace {

using Packet = std::vector<uint8_t>;

const std::vector<std::vector<float>> &Frames() {
    static const std::vector<std::vector<float>> frames = [] {
        // ffmpeg writes two seconds of mono 44.1 kHz float samples to stdout. The 2 * 44100 =
        // 88200 samples make 86 whole 1024-sample frames, and the loop below drops the last 136.
        const std::string pcm = CosRunTool(
                                    "ffmpeg -v error -f lavfi -i "
                                    "'aevalsrc=0.4*sin(2*PI*(200+300*t)*t)+0.05*(random(0)-0.5):s=44100:d=2' "
                                    "-f f32le -ac 1 -",
                                    {.raw = true})
                                    .out;
        std::vector<std::vector<float>> out;
        const size_t bytes = kAacFrameSamples * sizeof(float);
        for (size_t at = 0; at + bytes <= pcm.size(); at += bytes) {
            std::vector<float> f(kAacFrameSamples);
            std::memcpy(f.data(), pcm.data() + at, bytes);
            out.push_back(std::move(f));
        }
        return out;
    }();
    return frames;
}

class KeepSink : public AudioStreamSink {
public:
    // Packets are copied only when keep is set, so the timed loop does not allocate; DoNotOptimize
    // keeps the call from being optimised away either way.
    void sendAudioStream(const uint8_t *buf, int32_t bufLen, uint32_t, int32_t) override {
        benchmark::DoNotOptimize(buf);
        if (keep) packets.emplace_back(buf, buf + bufLen);
    }
    bool keep = false;
    std::vector<Packet> packets;
};

// Timestamps play no part in the benchmarks or the check, so the tick is a constant.
uint32_t ZeroTick() { return 0; }

struct Bare {
    AVCodecContext *ctx = nullptr;
    AVFrame *f = nullptr;
    AVPacket *pkt = nullptr;
    int64_t pts = 0;
    // Configured like the path's encoder: mono planar float, 44.1 kHz, kAacBitRate, AAC-LC. With
    // one channel the whole frame lives in data[0].
    Bare() {
        const AVCodec *codec = avcodec_find_encoder_by_name("aac");
        ctx = avcodec_alloc_context3(codec);
        ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
        ctx->sample_rate = 44100;
        av_channel_layout_default(&ctx->ch_layout, 1);
        ctx->bit_rate = kAacBitRate;
        ctx->profile = FF_PROFILE_AAC_LOW;
        ctx->time_base = AVRational{1, 44100};
        avcodec_open2(ctx, codec, nullptr);
        f = av_frame_alloc();
        f->format = AV_SAMPLE_FMT_FLTP;
        f->nb_samples = kAacFrameSamples;
        av_channel_layout_copy(&f->ch_layout, &ctx->ch_layout);
        av_frame_get_buffer(f, 0);
        pkt = av_packet_alloc();
    }
    ~Bare() {
        av_packet_free(&pkt);
        av_frame_free(&f);
        avcodec_free_context(&ctx);
    }
    void encode(const std::vector<float> &frame, std::vector<Packet> *out) {
        // The encoder may still hold a reference to the frame's buffer, so the frame is made
        // writable before each copy. pts steps by 1024 in the 1/44100 time base.
        av_frame_make_writable(f);
        memcpy(f->data[0], frame.data(), kAacFrameSamples * sizeof(float));
        f->pts = pts;
        pts += kAacFrameSamples;
        avcodec_send_frame(ctx, f);
        // One frame may yield no packet yet or several; all ready packets are drained.
        while (avcodec_receive_packet(ctx, pkt) == 0) {
            benchmark::DoNotOptimize(pkt->data);
            if (out != nullptr) out->emplace_back(pkt->data, pkt->data + pkt->size);
            av_packet_unref(pkt);
        }
    }
};

void BM_AacPacket(benchmark::State &state) {
    auto path = std::make_unique<AudioAacPath>();
    std::string why;
    if (!path->open(&why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    KeepSink sink;
    const auto &frames = Frames();
    size_t i = 0;
    for (auto _ : state) {
        // One frame is queued and encoded per iteration, so the queue never holds more than one
        // frame and the time covers copy, encode and header.
        path->queuePcm(frames[i++ % frames.size()].data(), kAacFrameSamples);
        path->encodePending(&sink, ZeroTick);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_AvcodecAac(benchmark::State &state) {
    Bare bare;
    const auto &frames = Frames();
    size_t i = 0;
    for (auto _ : state) bare.encode(frames[i++ % frames.size()], nullptr);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_AacPacket);
BENCHMARK(BM_AvcodecAac);

// An ADTS header for MPEG-4 AAC-LC, 44.1 kHz (index 4), one channel, no CRC,
// whose length field is the packet's length.
bool AdtsHolds(const Packet &p) {
    if (p.size() < 7) return false;
    // The 13-bit length comes from the low 2 bits of byte 3, all of byte 4 and the top 3 bits of
    // byte 5. For a 371-byte packet, 0x40, 0x2E and 0x7F give (0<<11) | (46<<3) | 3 = 371.
    const uint32_t length = (uint32_t{p[3]} & 3) << 11 | uint32_t{p[4]} << 3 | p[5] >> 5;
    // Mask 0xF6 checks the sync nibble, the MPEG-4 ID and a zero layer; bit 0 set means no CRC.
    // Profile field 1 is LC, rate index 4 is 44.1 kHz and channel configuration 1 is mono.
    return p[0] == 0xFF && (p[1] & 0xF6) == 0xF0 && (p[1] & 1) == 1 && (p[2] >> 6) == 1 && ((p[2] >> 2) & 15) == 4 &&
           ((p[2] & 1) << 2 | p[3] >> 6) == 1 && length == p.size();
}

bool CheckOutputs() {
    const auto &frames = Frames();
    // 86 frames are expected; fewer than 80 means ffmpeg failed or produced too little.
    if (frames.size() < 80) {
        fprintf(stderr, "no sound from ffmpeg\n");
        return false;
    }
    auto path = std::make_unique<AudioAacPath>();
    std::string why;
    if (!path->open(&why)) return false;
    KeepSink sink;
    sink.keep = true;
    Bare bare;
    std::vector<Packet> want;
    for (const auto &f : frames) {
        path->queuePcm(f.data(), kAacFrameSamples);
        if (path->encodePending(&sink, ZeroTick) < 0) return false;
        bare.encode(f, &want);
    }
    // A count mismatch fails at once and skips the per-packet comparison. Otherwise each path
    // packet, with its header stripped, must equal the bare packet at the same index.
    size_t bad = sink.packets.size() == want.size() ? 0 : 1;
    for (size_t i = 0; bad == 0 && i < want.size(); ++i) {
        const Packet &p = sink.packets[i];
        bad += !AdtsHolds(p) || Packet(p.begin() + 7, p.end()) != want[i];
    }
    printf("%zu frames: %zu packets from the path, %zu from the bare encoder; %zu differ\n", frames.size(),
           sink.packets.size(), want.size(), bad);
    // Neither encoder is flushed, so packets still held at the end are missing from both alike. No
    // packets at all fails the check.
    return bad == 0 && !want.empty();
}

}  // namespace

int main(int argc, char **argv) {
    return CosBenchRatioMain(argc, argv, {{"BM_AacPacket", "BM_AvcodecAac", 1.1, CosBenchGoal::kTimeAtMost}},
                             &CheckOutputs);
}
