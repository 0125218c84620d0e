// MP4 writer and reader against libavformat in the same program:
// BM_Mp4MuxWrite muxes a 60 s 1080p H.264 stream with AAC (made by the
// ffmpeg CLI at start) to a file on tmpfs, BM_Mp4MuxWrite_Libav writes the
// same packets with libavformat's mp4 muxer (time stamps rescaled to the
// stream time bases the muxer chose, every result checked); BM_Mp4DemuxRead
// reads every frame of an ffmpeg-made file of the same length and size,
// BM_Mp4DemuxRead_Libav does the same with av_read_frame. Items are frames,
// bytes are the frame bytes handled. The printed ratio is ours / libavformat
// in time per pass over the file (medians of the repetitions; target: at
// most 1.0). Before the run, the frame counts of both writers' files and
// both readers are checked once to agree.
//
// libavformat is loaded at run time (dlopen), so the program builds and links
// without it; the baselines are skipped when it is missing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#if __has_include(<libavformat/avformat.h>)
#include "cos_bench_libav.h"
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
const std::string kLibavOut = kDir + "/libav.mp4";
constexpr uint16_t kWidth = 1920;
constexpr uint16_t kHeight = 1080;

struct Input {
    std::vector<Bytes> video;   // access units, Annex B
    std::vector<Bytes> audio;   // ADTS frames
    uint64_t bytes = 0;         // of all frames
    bool ok = false;
};

const Input &GetInput() {
    static Input in = [] {
        Input r;
        std::string cmd = "mkdir -p " + kDir +
                          " && ffmpeg -v error -y -f lavfi -i testsrc=d=60:s=1920x1080:r=25 -c:v libx264 "
                          "-preset veryfast -profile:v baseline -pix_fmt yuv420p -g 50 -f h264 " + kH264 +
                          " && ffmpeg -v error -y -f lavfi -i sine=d=60 -c:a aac -f adts " + kAac +
                          " && ffmpeg -v error -y -f lavfi -i testsrc=d=60:s=1920x1080:r=25 -f lavfi -i sine=d=60 "
                          "-c:v libx264 -preset veryfast -profile:v baseline -pix_fmt yuv420p -g 50 -c:a aac " + kFile;
        if (std::system(cmd.c_str()) != 0) return r;
        for (const auto &au : mp4test::GroupAccessUnits(mp4test::SplitAnnexB(CosReadFile<mp4test::Bytes>(kH264)))) {
            r.video.push_back(mp4test::JoinAnnexB(au));
            r.bytes += r.video.back().size();
        }
        r.audio = mp4test::SplitAdts(CosReadFile<mp4test::Bytes>(kAac));
        for (const Bytes &a : r.audio) r.bytes += a.size();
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
        if (mp4test::MuxStreams(kOut, kWidth, kHeight, in.video, in.audio) <= 0) {
            state.SkipWithError("mux failed");
            break;
        }
    }
    Mefc_Mp4Muxer_Destory();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (in.video.size() + in.audio.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.bytes));
}
BENCHMARK(BM_Mp4MuxWrite)->Unit(benchmark::kMillisecond);

// Frames and bytes of one pass of our reader over a file; false when the
// file cannot be opened.
bool DemuxPass(const std::string &path, Bytes *buf, uint64_t *frames, uint64_t *bytes) {
    uint32_t size = 0;
    uint32_t id = Mefc_Mp4DeMuxer_OpenFile(path.c_str(), &size);
    if (id == 0) return false;
    if (buf->size() < size) buf->resize(size);
    uint32_t num, lens[MEFC_MP4DMX_MAX_PIECES], ts, off;
    uint8_t kind, key;
    while (Mefc_Mp4DeMuxer_ReadFrame(id, buf->data(), &num, lens, &kind, &ts, &off, &key) == 1) {
        ++*frames;
        for (uint32_t i = 0; i < num && i < MEFC_MP4DMX_MAX_PIECES; ++i) *bytes += lens[i];
    }
    Mefc_Mp4DeMuxer_CloseFile(id);
    return true;
}

void BM_Mp4DemuxRead(benchmark::State &state) {
    if (!GetInput().ok) {
        state.SkipWithError("no input (ffmpeg CLI missing?)");
        return;
    }
    Mefc_Mp4DeMuxer_Init();
    Bytes buf;
    uint64_t frames = 0, bytes = 0;
    for (auto _ : state) {
        if (!DemuxPass(kFile, &buf, &frames, &bytes)) {
            state.SkipWithError("open failed");
            break;
        }
    }
    Mefc_Mp4DeMuxer_Destory();
    state.SetItemsProcessed(static_cast<int64_t>(frames));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Mp4DemuxRead)->Unit(benchmark::kMillisecond);

#ifdef MP4_BENCH_HAVE_LIBAV
using Libav = CosBenchLibav;
const Libav &GetLibav() { return CosBenchGetLibav(); }

void SetExtradata(const Libav &av, AVCodecParameters *par, const uint8_t *data, size_t len) {
    par->extradata = static_cast<uint8_t *>(av.malloc(len + AV_INPUT_BUFFER_PADDING_SIZE));
    memset(par->extradata, 0, len + AV_INPUT_BUFFER_PADDING_SIZE);
    memcpy(par->extradata, data, len);
    par->extradata_size = static_cast<int>(len);
}

// v in time base `from`, in time base `to`, rounded to nearest.
int64_t Rescale(int64_t v, AVRational from, AVRational to) {
    const __int128 num = static_cast<__int128>(v) * from.num * to.den;
    const __int128 den = static_cast<__int128>(from.den) * to.num;
    return static_cast<int64_t>((num + den / 2) / den);
}

bool IsKey(const Bytes &au) {
    for (size_t i = 0; i + 3 < au.size(); i++)
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1F) == 5) return true;
    return false;
}

// The whole input through libavformat's mp4 muxer; false on any failed call.
// Packets carry milliseconds (video) and samples (audio), rescaled to the
// time bases the muxer set in its header.
bool LibavMux(const Libav &av, const Input &in, const std::string &path, const uint8_t *sps, size_t spsLen,
              const uint8_t *asc, AVPacket *pkt) {
    AVFormatContext *ctx = nullptr;
    if (av.allocOutput(&ctx, nullptr, "mp4", path.c_str()) < 0 || ctx == nullptr) return false;
    bool ok = false;
    AVStream *vs = av.newStream(ctx, nullptr);
    AVStream *as = av.newStream(ctx, nullptr);
    if (vs != nullptr && as != nullptr) {
        const AVRational msBase{1, 1000}, sampleBase{1, 44100};
        vs->time_base = msBase;
        vs->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        vs->codecpar->codec_id = AV_CODEC_ID_H264;
        vs->codecpar->width = kWidth;
        vs->codecpar->height = kHeight;
        SetExtradata(av, vs->codecpar, sps, spsLen);
        as->time_base = sampleBase;
        as->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
        as->codecpar->codec_id = AV_CODEC_ID_AAC;
        as->codecpar->sample_rate = 44100;
        as->codecpar->ch_layout.nb_channels = 1;
        as->codecpar->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
        SetExtradata(av, as->codecpar, asc, 2);
        ok = av.ioOpen(&ctx->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 && av.writeHeader(ctx, nullptr) >= 0;
        size_t ai = 0;
        for (size_t v = 0; ok && v < in.video.size(); v++) {
            const Bytes &f = in.video[v];
            pkt->data = const_cast<uint8_t *>(f.data());
            pkt->size = static_cast<int>(f.size());
            pkt->stream_index = 0;
            pkt->pts = pkt->dts = Rescale(static_cast<int64_t>(v * 40), msBase, vs->time_base);
            pkt->duration = Rescale(40, msBase, vs->time_base);
            pkt->flags = IsKey(f) ? AV_PKT_FLAG_KEY : 0;
            ok = av.writeFrame(ctx, pkt) >= 0;
            bool last = v + 1 == in.video.size();
            for (; ok && ai < in.audio.size() && (last || AudioDue(ai, v)); ai++) {
                const Bytes &a = in.audio[ai];
                size_t head = (a[1] & 1) ? 7 : 9;
                pkt->data = const_cast<uint8_t *>(a.data() + head);
                pkt->size = static_cast<int>(a.size() - head);
                pkt->stream_index = 1;
                pkt->pts = pkt->dts = Rescale(static_cast<int64_t>(ai * 1024), sampleBase, as->time_base);
                pkt->duration = Rescale(1024, sampleBase, as->time_base);
                pkt->flags = AV_PKT_FLAG_KEY;
                ok = av.writeFrame(ctx, pkt) >= 0;
            }
        }
        ok = ok && av.writeTrailer(ctx) >= 0;
        if (ctx->pb != nullptr) av.ioClose(&ctx->pb);
    }
    av.freeContext(ctx);
    return ok;
}

// Parameter sets of the first key frame (Annex B, the bytes before its IDR
// unit) and the AAC config from the first ADTS header.
size_t ParamSetLen(const Bytes &first) {
    for (size_t i = 0; i + 4 < first.size(); i++) {
        if (first[i] == 0 && first[i + 1] == 0 && first[i + 2] == 1 && (first[i + 3] & 0x1F) == 5)
            return i > 0 && first[i - 1] == 0 ? i - 1 : i;
    }
    return 0;
}
void AudioConfig(const Bytes &adts, uint8_t asc[2]) {
    const uint8_t *h = adts.data();
    asc[0] = static_cast<uint8_t>(((h[2] >> 6) + 1) << 3 | ((h[2] >> 2) & 0xF) >> 1);
    asc[1] = static_cast<uint8_t>((((h[2] >> 2) & 1) << 7) | (((h[2] & 1) << 2 | h[3] >> 6) << 3));
}

void BM_Mp4MuxWrite_Libav(benchmark::State &state) {
    const Input &in = GetInput();
    const Libav &av = GetLibav();
    if (!in.ok || !av.ok) {
        state.SkipWithError("no input or no libavformat");
        return;
    }
    const Bytes &first = in.video[0];
    const size_t idr = ParamSetLen(first);
    uint8_t asc[2];
    AudioConfig(in.audio[0], asc);
    AVPacket *pkt = av.packetAlloc();
    for (auto _ : state) {
        if (!LibavMux(av, in, kLibavOut, first.data(), idr, asc, pkt)) {
            state.SkipWithError("libavformat mux failed");
            break;
        }
    }
    pkt->data = nullptr;
    pkt->size = 0;
    av.packetFree(&pkt);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (in.video.size() + in.audio.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.bytes));
}
BENCHMARK(BM_Mp4MuxWrite_Libav)->Unit(benchmark::kMillisecond);

bool LibavDemuxPass(const Libav &av, const std::string &path, AVPacket *pkt, uint64_t *frames, uint64_t *bytes) {
    AVFormatContext *ctx = nullptr;
    if (av.openInput(&ctx, path.c_str(), nullptr, nullptr) < 0) return false;
    while (av.readFrame(ctx, pkt) >= 0) {
        ++*frames;
        *bytes += static_cast<uint64_t>(pkt->size);
        av.packetUnref(pkt);
    }
    av.closeInput(&ctx);
    return true;
}

void BM_Mp4DemuxRead_Libav(benchmark::State &state) {
    const Libav &av = GetLibav();
    if (!GetInput().ok || !av.ok) {
        state.SkipWithError("no input or no libavformat");
        return;
    }
    AVPacket *pkt = av.packetAlloc();
    uint64_t frames = 0, bytes = 0;
    for (auto _ : state) {
        if (!LibavDemuxPass(av, kFile, pkt, &frames, &bytes)) {
            state.SkipWithError("libavformat open failed");
            break;
        }
    }
    av.packetFree(&pkt);
    state.SetItemsProcessed(static_cast<int64_t>(frames));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Mp4DemuxRead_Libav)->Unit(benchmark::kMillisecond);
#endif

// Our file holds every frame written, read back by our reader and (when
// present) by libavformat; the baseline's file too; both readers count the
// same frames in the ffmpeg-made file.
bool CheckOutputs() {
    const Input &in = GetInput();
    if (!in.ok) return false;
    const uint64_t written = in.video.size() + in.audio.size();
    Mefc_Mp4Muxer_Init();
    const bool muxed = mp4test::MuxStreams(kOut, kWidth, kHeight, in.video, in.audio) > 0;
    Mefc_Mp4Muxer_Destory();
    Mefc_Mp4DeMuxer_Init();
    Bytes buf;
    uint64_t ours = 0, oursBytes = 0, ffmpegFile = 0, ffmpegBytes = 0;
    bool ok = muxed && DemuxPass(kOut, &buf, &ours, &oursBytes) && ours == written &&
              DemuxPass(kFile, &buf, &ffmpegFile, &ffmpegBytes);
    Mefc_Mp4DeMuxer_Destory();
#ifdef MP4_BENCH_HAVE_LIBAV
    const Libav &av = GetLibav();
    if (ok && av.ok) {
        AVPacket *pkt = av.packetAlloc();
        uint8_t asc[2];
        AudioConfig(in.audio[0], asc);
        uint64_t n = 0, b = 0, base = 0, baseBytes = 0, ref = 0, refBytes = 0;
        ok = LibavDemuxPass(av, kOut, pkt, &n, &b) && n == written &&
             LibavMux(av, in, kLibavOut, in.video[0].data(), ParamSetLen(in.video[0]), asc, pkt) &&
             LibavDemuxPass(av, kLibavOut, pkt, &base, &baseBytes) && base == written &&
             LibavDemuxPass(av, kFile, pkt, &ref, &refBytes) && ref == ffmpegFile;
        pkt->data = nullptr;
        pkt->size = 0;
        av.packetFree(&pkt);
    }
#endif
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    constexpr auto kTime = CosBenchGoal::kTimeAtMost;
    return CosBenchRatioMain(argc, argv,
                             {{"BM_Mp4MuxWrite", "BM_Mp4MuxWrite_Libav", 1.0, kTime},
                              {"BM_Mp4DemuxRead", "BM_Mp4DemuxRead_Libav", 1.0, kTime}},
                             &CheckOutputs);
}
