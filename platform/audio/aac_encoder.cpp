// libavcodec / libswresample behind AacEncoder and TalkbackResampler.
#include "aac_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <cstring>

#include "audio_device.h"

namespace {
std::string AvError(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof(buf));
    return buf;
}
}  // namespace

// Calls close() first, so reopening releases the previous encoder. Every failure path also calls
// close(), which leaves isOpen() false and *why holding the reason.
bool AacEncoder::open(uint32_t bitRate, std::string *why) {
    close();
    // The encoder's statistics lines at close are not errors; errors still
    // print.
    av_log_set_level(AV_LOG_ERROR);
    const AVCodec *codec = avcodec_find_encoder_by_name("aac");
    if (codec == nullptr) {
        *why = "libavcodec has no \"aac\" encoder";
        return false;
    }
    // All three are allocated before one check, so close() frees whichever of them did succeed.
    ctx_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (ctx_ == nullptr || frame_ == nullptr || packet_ == nullptr) {
        *why = "out of memory";
        close();
        return false;
    }
    // Planar float in mono means data[0] holds every sample of a frame, which the single memcpy in
    // send() relies on.
    ctx_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    ctx_->sample_rate = kAudioRate;
    av_channel_layout_default(&ctx_->ch_layout, 1);
    ctx_->bit_rate = bitRate;
    ctx_->profile = FF_PROFILE_AAC_LOW;
    // A time base of one sample makes pts a sample count, so each frame advances it by 1024.
    ctx_->time_base = AVRational{1, static_cast<int>(kAudioRate)};
    int err = avcodec_open2(ctx_, codec, nullptr);
    if (err < 0) {
        *why = "cannot open the AAC encoder: " + AvError(err);
        close();
        return false;
    }
    // The frame's format, size, rate and layout must match the opened context; av_frame_get_buffer
    // then allocates data[0] for 1024 floats.
    frame_->format = AV_SAMPLE_FMT_FLTP;
    frame_->nb_samples = kAacFrameSamples;
    frame_->sample_rate = kAudioRate;
    av_channel_layout_copy(&frame_->ch_layout, &ctx_->ch_layout);
    if ((err = av_frame_get_buffer(frame_, 0)) < 0) {
        *why = "cannot allocate the AAC input frame: " + AvError(err);
        close();
        return false;
    }
    pts_ = 0;
    return true;
}

void AacEncoder::close() {
    avcodec_free_context(&ctx_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
}

// 6144 / 8 = 768 bytes per channel, so 768 for mono; before open() it counts one channel.
uint32_t AacEncoder::maxPacketSize() const {
    // The AAC bit reservoir bounds a channel's frame at 6144 bits.
    return 6144 / 8 * (ctx_ ? ctx_->ch_layout.nb_channels : 1);
}

bool AacEncoder::send(const float *samples) {
    // av_frame_make_writable gives the frame a buffer of its own when the encoder still references
    // the previous one. samples must hold kAacFrameSamples floats.
    if (ctx_ == nullptr || av_frame_make_writable(frame_) < 0) return false;
    memcpy(frame_->data[0], samples, kAacFrameSamples * sizeof(float));
    frame_->pts = pts_;
    pts_ += kAacFrameSamples;
    int err = avcodec_send_frame(ctx_, frame_);
    // EAGAIN, which libavcodec returns when packets must be received before more input, is also
    // reported as true.
    return err >= 0 || err == AVERROR(EAGAIN);
}

int AacEncoder::receive(uint8_t *out, uint32_t cap) {
    if (ctx_ == nullptr) return -1;
    int err = avcodec_receive_packet(ctx_, packet_);
    // EAGAIN (more input needed) and EOF (encoder drained) both give 0, which ends a caller's
    // receive loop.
    if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return 0;
    if (err < 0) return -1;
    int size = packet_->size;
    // A packet larger than cap is unreferenced and dropped, so packet_ is clean for the next call;
    // a cap of maxPacketSize() avoids this.
    if (size < 0 || static_cast<uint32_t>(size) > cap) {
        av_packet_unref(packet_);
        return -1;
    }
    memcpy(out, packet_->data, size);
    av_packet_unref(packet_);
    return size;
}

bool TalkbackResampler::open(std::string *why) {
    close();
    AVChannelLayout mono;
    av_channel_layout_default(&mono, 1);
    // The output comes first (mono float at 44.1 kHz), then the input (mono 16-bit at 8 kHz). That
    // is 5.5125 outputs per input, so 160 input samples give about 882.
    int err = swr_alloc_set_opts2(&swr_, &mono, AV_SAMPLE_FMT_FLT, kAudioRate, &mono, AV_SAMPLE_FMT_S16, 8000, 0,
                                  nullptr);
    if (err >= 0) err = swr_init(swr_);
    if (err < 0) {
        *why = "cannot set up the talk-back resampler: " + AvError(err);
        close();
        return false;
    }
    return true;
}

void TalkbackResampler::close() { swr_free(&swr_); }

int TalkbackResampler::convert(const int16_t *in, int n, float *out, int cap) {
    if (swr_ == nullptr) return -1;
    const uint8_t *src[1] = {reinterpret_cast<const uint8_t *>(in)};
    uint8_t *dst[1] = {reinterpret_cast<uint8_t *>(out)};
    // libswresample may hold samples back between calls, so the count returned can differ from n ×
    // 5.5125; a negative libswresample error is passed through.
    return swr_convert(swr_, dst, cap, src, n);
}
