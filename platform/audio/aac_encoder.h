// AAC-LC encoding of 44.1 kHz mono float audio through libavcodec's "aac"
// encoder, one 1024-sample frame in, raw AAC packets (no ADTS) out; and the
// sample-rate conversion of talk-back audio through libswresample.
//
// Contract: one object per thread of use; open() sets it up, close() (or
// the destructor) releases everything. encode() reuses one frame and one
// packet, so in steady state it makes no allocation of its own (libavcodec
// may allocate a packet's data inside).
#pragma once

#include <cstdint>
#include <string>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

constexpr uint32_t kAacFrameSamples = 1024;
constexpr uint32_t kAacBitRate = 64000;  // bits per second: speech and room sound, mono

class AacEncoder {
public:
    AacEncoder() = default;
    AacEncoder(const AacEncoder &) = delete;
    AacEncoder &operator=(const AacEncoder &) = delete;
    ~AacEncoder() { close(); }

    bool open(uint32_t bitRate, std::string *why);
    void close();
    bool isOpen() const { return ctx_ != nullptr; }
    // Largest packet the encoder makes, in bytes.
    uint32_t maxPacketSize() const;

    // Feeds one frame of kAacFrameSamples samples. Returns false on an
    // encoder failure.
    bool send(const float *samples);
    // Takes the next packet ready: its size (0 when none is ready), copied
    // into out; -1 on a failure or a packet larger than cap.
    int receive(uint8_t *out, uint32_t cap);

private:
    AVCodecContext *ctx_ = nullptr;
    AVFrame *frame_ = nullptr;
    AVPacket *packet_ = nullptr;
    int64_t pts_ = 0;
};

// 16-bit PCM at 8 kHz to float at 44.1 kHz, both mono.
class TalkbackResampler {
public:
    TalkbackResampler() = default;
    TalkbackResampler(const TalkbackResampler &) = delete;
    TalkbackResampler &operator=(const TalkbackResampler &) = delete;
    ~TalkbackResampler() { close(); }

    bool open(std::string *why);
    void close();
    bool isOpen() const { return swr_ != nullptr; }
    // Converts n input samples into at most cap output samples; returns the
    // samples written, or -1.
    int convert(const int16_t *in, int n, float *out, int cap);

private:
    SwrContext *swr_ = nullptr;
};
