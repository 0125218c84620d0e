// MP4 writer and reader against libavformat in the same program:
// BM_Mp4MuxWrite muxes a 720p H.264 stream with AAC (made by the ffmpeg CLI
// at start) to a file on tmpfs, BM_Mp4MuxWrite_Libav writes the same packets
// with libavformat's mp4 muxer; BM_Mp4DemuxRead reads every frame of an
// ffmpeg-made file, BM_Mp4DemuxRead_Libav does the same with av_read_frame.
// Frames per second are the items. The ratio printer compares the "bytes"
// rate, so each benchmark reports its frame count there as well: the
// printed ratio is ours / libavformat in frames per second (target: at least
// 1.0, i.e. time per frame at most that of the baseline).
//
// libavformat is loaded at run time (dlopen), so the program builds and links
// without it; the baselines are skipped when it is missing.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#if __has_include(<libavformat/avformat.h>)
extern "C" {
#include <libavformat/avformat.h>
}
#define MP4_BENCH_HAVE_LIBAV 1
#endif

#include "cos_bench_ratio.h"
#include "cos_test_file.h"
#include "../tests/mp4_test_util.h"
#include "mefc_mp4demuxer.h"
#include "mefc_mp4muxer.h"

namespace {

using mp4test::Bytes;

const std::string kDir = "/dev/shm/mp4_bench";
const std::string kH264 = kDir + "/in.h264";
const std::string kAac = kDir + "/in.aac";
const std::string kFile = kDir + "/ff.mp4";
const std::string kOut = kDir + "/out.mp4";

struct Input {
    std::vector<Bytes> video;   // access units, Annex B
    std::vector<Bytes> audio;   // ADTS frames
    bool ok = false;
};

const Input &GetInput() {
    static Input in = [] {
        Input r;
        std::string cmd = "mkdir -p " + kDir +
                          " && ffmpeg -v error -y -f lavfi -i testsrc=d=10:s=1280x720:r=25 -c:v libx264 "
                          "-profile:v baseline -pix_fmt yuv420p -g 50 -f h264 " + kH264 +
                          " && ffmpeg -v error -y -f lavfi -i sine=d=10 -c:a aac -f adts " + kAac +
                          " && ffmpeg -v error -y -f lavfi -i testsrc=d=10:s=1280x720:r=25 -f lavfi -i sine=d=10 "
                          "-c:v libx264 -profile:v baseline -pix_fmt yuv420p -c:a aac " + kFile;
        if (std::system(cmd.c_str()) != 0) return r;
        for (const auto &au : mp4test::GroupAccessUnits(mp4test::SplitAnnexB(CosReadFile<mp4test::Bytes>(kH264)))) {
            r.video.push_back(mp4test::JoinAnnexB(au));
        }
        r.audio = mp4test::SplitAdts(CosReadFile<mp4test::Bytes>(kAac));
        r.ok = !r.video.empty() && !r.audio.empty();
        return r;
    }();
    return in;
}

// Audio frame i goes behind video frame v (40 ms apart, 44.1 kHz), as in
// mp4test::MuxStreams.
bool AudioDue(size_t i, size_t v) { return i * 1024 * 1000 / 44100 <= v * 40 + 40; }

void BM_Mp4MuxWrite(benchmark::State &state) {
    const Input &in = GetInput();
    if (!in.ok) {
        state.SkipWithError("no input (ffmpeg CLI missing?)");
        return;
    }
    Mefc_Mp4Muxer_Init();
    for (auto _ : state) {
        if (mp4test::MuxStreams(kOut, 1280, 720, in.video, in.audio) <= 0) state.SkipWithError("mux failed");
    }
    Mefc_Mp4Muxer_Destory();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (in.video.size() + in.audio.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (in.video.size() + in.audio.size())));
}
BENCHMARK(BM_Mp4MuxWrite)->Unit(benchmark::kMillisecond);

void BM_Mp4DemuxRead(benchmark::State &state) {
    if (!GetInput().ok) {
        state.SkipWithError("no input (ffmpeg CLI missing?)");
        return;
    }
    Mefc_Mp4DeMuxer_Init();
    Bytes buf;
    uint64_t frames = 0;
    for (auto _ : state) {
        uint32_t size = 0;
        uint32_t id = Mefc_Mp4DeMuxer_OpenFile(kFile.c_str(), &size);
        if (buf.size() < size) buf.resize(size);
        uint32_t num, lens[MEFC_MP4DMX_MAX_PIECES], ts, off;
        uint8_t kind, key;
        while (Mefc_Mp4DeMuxer_ReadFrame(id, buf.data(), &num, lens, &kind, &ts, &off, &key) == 1) {
            frames++;
        }
        Mefc_Mp4DeMuxer_CloseFile(id);
    }
    Mefc_Mp4DeMuxer_Destory();
    state.SetItemsProcessed(static_cast<int64_t>(frames));
    state.SetBytesProcessed(static_cast<int64_t>(frames));
}
BENCHMARK(BM_Mp4DemuxRead)->Unit(benchmark::kMillisecond);

#ifdef MP4_BENCH_HAVE_LIBAV
// The libavformat calls, loaded at run time.
struct Libav {
    decltype(&avformat_alloc_output_context2) allocOutput;
    decltype(&avformat_new_stream) newStream;
    decltype(&avio_open) ioOpen;
    decltype(&avio_closep) ioClose;
    decltype(&avformat_write_header) writeHeader;
    decltype(&av_write_frame) writeFrame;
    decltype(&av_write_trailer) writeTrailer;
    decltype(&avformat_free_context) freeContext;
    decltype(&avformat_open_input) openInput;
    decltype(&avformat_close_input) closeInput;
    decltype(&av_read_frame) readFrame;
    decltype(&av_packet_alloc) packetAlloc;
    decltype(&av_packet_free) packetFree;
    decltype(&av_packet_unref) packetUnref;
    decltype(&av_malloc) malloc;
    decltype(&av_log_set_level) logLevel;
    bool ok = false;
};

const Libav &GetLibav() {
    static Libav l = [] {
        Libav r{};
        void *fmt = dlopen("libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR), RTLD_NOW);
        void *codec = dlopen("libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR), RTLD_NOW);
        void *util = dlopen("libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR), RTLD_NOW);
        if (!fmt || !codec || !util) return r;
        bool all = true;
        auto get = [&](void *lib, const char *name, auto &fn) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
            all = all && fn != nullptr;
        };
        get(fmt, "avformat_alloc_output_context2", r.allocOutput);
        get(fmt, "avformat_new_stream", r.newStream);
        get(fmt, "avio_open", r.ioOpen);
        get(fmt, "avio_closep", r.ioClose);
        get(fmt, "avformat_write_header", r.writeHeader);
        get(fmt, "av_write_frame", r.writeFrame);
        get(fmt, "av_write_trailer", r.writeTrailer);
        get(fmt, "avformat_free_context", r.freeContext);
        get(fmt, "avformat_open_input", r.openInput);
        get(fmt, "avformat_close_input", r.closeInput);
        get(fmt, "av_read_frame", r.readFrame);
        get(codec, "av_packet_alloc", r.packetAlloc);
        get(codec, "av_packet_free", r.packetFree);
        get(codec, "av_packet_unref", r.packetUnref);
        get(util, "av_malloc", r.malloc);
        get(util, "av_log_set_level", r.logLevel);
        r.ok = all;
        if (all) r.logLevel(AV_LOG_ERROR);
        return r;
    }();
    return l;
}

void SetExtradata(const Libav &av, AVCodecParameters *par, const uint8_t *data, size_t len) {
    par->extradata = static_cast<uint8_t *>(av.malloc(len + AV_INPUT_BUFFER_PADDING_SIZE));
    memset(par->extradata, 0, len + AV_INPUT_BUFFER_PADDING_SIZE);
    memcpy(par->extradata, data, len);
    par->extradata_size = static_cast<int>(len);
}

void BM_Mp4MuxWrite_Libav(benchmark::State &state) {
    const Input &in = GetInput();
    const Libav &av = GetLibav();
    if (!in.ok || !av.ok) {
        state.SkipWithError("no input or no libavformat");
        return;
    }
    // Parameter sets of the first key frame (Annex B) and the AAC config.
    const Bytes &first = in.video[0];
    size_t idr = 0;
    for (size_t i = 0; i + 4 < first.size(); i++) {
        if (first[i] == 0 && first[i + 1] == 0 && first[i + 2] == 1 && (first[i + 3] & 0x1F) == 5) {
            idr = i > 0 && first[i - 1] == 0 ? i - 1 : i;
            break;
        }
    }
    const uint8_t *h = in.audio[0].data();
    uint8_t asc[2] = {static_cast<uint8_t>(((h[2] >> 6) + 1) << 3 | ((h[2] >> 2) & 0xF) >> 1),
                      static_cast<uint8_t>((((h[2] >> 2) & 1) << 7) | (((h[2] & 1) << 2 | h[3] >> 6) << 3))};
    AVPacket *pkt = av.packetAlloc();
    for (auto _ : state) {
        AVFormatContext *ctx = nullptr;
        av.allocOutput(&ctx, nullptr, "mp4", kOut.c_str());
        AVStream *vs = av.newStream(ctx, nullptr);
        vs->time_base = AVRational{1, 1000};
        vs->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        vs->codecpar->codec_id = AV_CODEC_ID_H264;
        vs->codecpar->width = 1280;
        vs->codecpar->height = 720;
        SetExtradata(av, vs->codecpar, first.data(), idr);
        AVStream *as = av.newStream(ctx, nullptr);
        as->time_base = AVRational{1, 44100};
        as->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
        as->codecpar->codec_id = AV_CODEC_ID_AAC;
        as->codecpar->sample_rate = 44100;
        as->codecpar->ch_layout.nb_channels = 1;
        as->codecpar->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
        SetExtradata(av, as->codecpar, asc, 2);
        av.ioOpen(&ctx->pb, kOut.c_str(), AVIO_FLAG_WRITE);
        if (av.writeHeader(ctx, nullptr) < 0) {
            state.SkipWithError("libavformat header failed");
            break;
        }
        size_t ai = 0;
        for (size_t v = 0; v < in.video.size(); v++) {
            const Bytes &f = in.video[v];
            pkt->data = const_cast<uint8_t *>(f.data());
            pkt->size = static_cast<int>(f.size());
            pkt->stream_index = 0;
            pkt->pts = pkt->dts = static_cast<int64_t>(v * 40);
            pkt->duration = 40;
            pkt->flags = v % 50 == 0 ? AV_PKT_FLAG_KEY : 0;
            av.writeFrame(ctx, pkt);
            bool last = v + 1 == in.video.size();
            for (; ai < in.audio.size() && (last || AudioDue(ai, v)); ai++) {
                const Bytes &a = in.audio[ai];
                size_t head = (a[1] & 1) ? 7 : 9;
                pkt->data = const_cast<uint8_t *>(a.data() + head);
                pkt->size = static_cast<int>(a.size() - head);
                pkt->stream_index = 1;
                pkt->pts = pkt->dts = static_cast<int64_t>(ai * 1024);
                pkt->duration = 1024;
                pkt->flags = AV_PKT_FLAG_KEY;
                av.writeFrame(ctx, pkt);
            }
        }
        av.writeTrailer(ctx);
        av.ioClose(&ctx->pb);
        av.freeContext(ctx);
    }
    pkt->data = nullptr;
    pkt->size = 0;
    av.packetFree(&pkt);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (in.video.size() + in.audio.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (in.video.size() + in.audio.size())));
}
BENCHMARK(BM_Mp4MuxWrite_Libav)->Unit(benchmark::kMillisecond);

void BM_Mp4DemuxRead_Libav(benchmark::State &state) {
    const Libav &av = GetLibav();
    if (!GetInput().ok || !av.ok) {
        state.SkipWithError("no input or no libavformat");
        return;
    }
    AVPacket *pkt = av.packetAlloc();
    uint64_t frames = 0;
    for (auto _ : state) {
        AVFormatContext *ctx = nullptr;
        if (av.openInput(&ctx, kFile.c_str(), nullptr, nullptr) < 0) {
            state.SkipWithError("libavformat open failed");
            break;
        }
        while (av.readFrame(ctx, pkt) >= 0) {
            frames++;
            av.packetUnref(pkt);
        }
        av.closeInput(&ctx);
    }
    av.packetFree(&pkt);
    state.SetItemsProcessed(static_cast<int64_t>(frames));
    state.SetBytesProcessed(static_cast<int64_t>(frames));
}
BENCHMARK(BM_Mp4DemuxRead_Libav)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

int main(int argc, char **argv) {
    return CosBenchRatioMain(argc, argv,
                             {{"BM_Mp4MuxWrite", "BM_Mp4MuxWrite_Libav", 1.0},
                              {"BM_Mp4DemuxRead", "BM_Mp4DemuxRead_Libav", 1.0}});
}
