// g2g_tool: the two ends of the glass-to-glass bench
// (app/shell/bench/glass_to_glass.py) that the standard tools do not give.
//
//   g2g_tool source W H SECONDS
//       The synthetic camera's picture at its frame rate, packed YUYV, to
//       standard output for SECONDS: each frame drawn as the camera draws it,
//       its capture-time code taken just before it is written, frames paced
//       on absolute deadlines as the camera paces them. The standard tools'
//       side of the bench encodes this.
//   g2g_tool decode FILE
//       Decodes an Annex B H.264 file one access unit at a time on one
//       thread, the units' sizes read one a line from standard input, and
//       prints one line per picture: its capture-time code and the time the
//       decoder took for that unit in microseconds ("code us"). A unit that
//       gives no picture prints "- us".
//
// Exit 0, 1 on a failure (said on standard error), 2 on a usage error.
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "camera.h"

namespace {

int Usage() {
    std::fprintf(stderr, "usage: g2g_tool source W H SECONDS | g2g_tool decode FILE\n");
    return 2;
}

bool WriteAll(const uint8_t *p, size_t n) {
    while (n > 0) {
        const size_t w = std::fwrite(p, 1, n, stdout);
        if (w == 0) return false;
        p += w;
        n -= w;
    }
    return std::fflush(stdout) == 0;
}

int Source(int32_t w, int32_t h, int32_t seconds) {
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::microseconds(1000000 / kCamFramesPerSecond);
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    auto next = Clock::now();
    CamBuffer b;
    for (uint64_t n = 0; Clock::now() < end; ++n) {
        Cam_DrawTestPicture(b, w, h, n, Cam_MonotonicMs());
        if (!WriteAll(b.bytes.data(), b.bytes.size())) return errno == EPIPE ? 0 : 1;
        next += period;
        const auto now = Clock::now();
        if (next < now) next = now;  // as the camera: a stall is not made up for in a burst
        std::this_thread::sleep_until(next);
    }
    return 0;
}

int Decode(const char *path) {
    std::FILE *f = std::fopen(path, "rb");
    if (f == nullptr) {
        std::fprintf(stderr, "g2g_tool: cannot open %s\n", path);
        return 1;
    }
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext *ctx = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    int rc = 1;
    if (ctx == nullptr || pkt == nullptr || frame == nullptr) {
        std::fprintf(stderr, "g2g_tool: no H.264 decoder\n");
    } else {
        ctx->thread_count = 1;
        ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
        if (avcodec_open2(ctx, codec, nullptr) != 0) {
            std::fprintf(stderr, "g2g_tool: the decoder does not open\n");
        } else {
            rc = 0;
            std::vector<uint8_t> unit;
            unsigned long size = 0;
            while (rc == 0 && std::scanf("%lu", &size) == 1) {
                unit.assign(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
                if (size == 0 || std::fread(unit.data(), 1, size, f) != size) {
                    std::fprintf(stderr, "g2g_tool: the file ends before a unit of %lu bytes\n", size);
                    rc = 1;
                    break;
                }
                pkt->data = unit.data();
                pkt->size = static_cast<int>(size);
                const auto t0 = std::chrono::steady_clock::now();
                int got = avcodec_send_packet(ctx, pkt) == 0 && avcodec_receive_frame(ctx, frame) == 0;
                const auto us =
                    std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
                if (got && frame->width > kCamCodeLeft + kCamCodeBits * kCamCodeBlock &&
                    frame->height > kCamCodeTop + kCamCodeBlock) {
                    std::printf("%u %lld\n", Cam_ReadCode(frame->data[0], frame->linesize[0], 0, 0),
                                static_cast<long long>(us.count()));
                } else {
                    std::printf("- %lld\n", static_cast<long long>(us.count()));
                }
                if (got) av_frame_unref(frame);
            }
        }
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    std::fclose(f);
    return rc;
}

}  // namespace

int main(int argc, char **argv) {
    std::signal(SIGPIPE, SIG_IGN);  // a reader that ends early is an ordinary end
    if (argc == 5 && std::strcmp(argv[1], "source") == 0) {
        const int32_t w = std::atoi(argv[2]), h = std::atoi(argv[3]), s = std::atoi(argv[4]);
        if (w <= 0 || h <= 0 || w % 2 != 0 || s <= 0) return Usage();
        return Source(w, h, s);
    }
    if (argc == 3 && std::strcmp(argv[1], "decode") == 0) return Decode(argv[2]);
    return Usage();
}
