// Local record reader speed on tmpfs: BM_LcrReadPrivateFrame opens a
// recording by name (read mode 1) and reassembles every frame of a 40 MiB
// record data file through Mefc_LCR_ReadPrivateFrame; BM_LibavReadFrameTs
// reads the same H.264 frames from an MPEG-TS file with libavformat's
// av_read_frame. Items are frames. The printed ratio is ours / libavformat
// in time per pass over the same frames (medians; target at most 1.0).
//
// Set-up: the ffmpeg CLI encodes 20 s of 720p test pattern; its access
// units, repeated with running times, are written once through the record
// data writer into the data file of a one-event recording tree (made with
// the store's event-file functions under a fixed clock) and once through
// libavformat's MPEG-TS muxer. Before the run our reader must give every
// frame with its bytes, and av_read_frame every frame (the TS muxer may add
// delimiter units, so only counts compare). libavformat is loaded at run time (dlopen):
// the baseline is skipped when it is missing.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#if __has_include(<libavformat/avformat.h>)
#include "cos_bench_libav.h"
#define LCR_BENCH_HAVE_LIBAV 1
#endif

#include "cos_bench_ratio.h"
#include "cos_mem.h"
#include "cos_platform.h"
#include "cos_slot.h"
#include "cos_test_file.h"
#include "mecf.h"
#include "mefc_lcr.h"
#include "merd.h"
#include "merd_cfg.h"
#include "merd_data.h"
#include "merd_mgr.h"
#include "../../media/tests/mp4_test_util.h"
#include "../tests/merd_name_util.h"

namespace {

using mp4test::Bytes;

constexpr uint32_t kFileBytes = 40u << 20;   // one full data file
constexpr uint32_t kFrameMs = 40;            // 25 frames a second
constexpr uint32_t kRoom = 64;               // header room before each piece
constexpr uint32_t kCam = 0;

std::atomic<int64_t> g_now{0};
int64_t Now() { return g_now.load(); }

struct Input {
    std::string dir;
    std::vector<Bytes> frames;   // access units, Annex B, in file order
    std::vector<uint8_t> keys;
    std::string name;            // the recording name of the event
    std::string ts;              // the MPEG-TS file
    uint64_t bytes = 0;
    bool ok = false;
};

// One frame through the data writer in pieces of at most a packet payload.
bool WriteFrame(uint32_t w, const char *path, const Bytes &au, bool key, uint32_t low, uint32_t high) {
    const uint32_t count = static_cast<uint32_t>((au.size() + MERD_DATA_PIECE_MAX - 1) / MERD_DATA_PIECE_MAX);
    std::vector<uint8_t> store(count * (kRoom + MERD_DATA_PIECE_MAX + 1));
    std::vector<stru_MEDT_AVFRAME> pieces(count);
    for (uint32_t i = 0; i < count; i++) {
        const size_t len = std::min<size_t>(MERD_DATA_PIECE_MAX, au.size() - i * MERD_DATA_PIECE_MAX);
        uint8_t *at = store.data() + i * (kRoom + MERD_DATA_PIECE_MAX + 1) + kRoom;
        memcpy(at, au.data() + i * MERD_DATA_PIECE_MAX, len);
        pieces[i].ucStartCode = pieces[i].ucNalFlag = i == 0;
        pieces[i].usLen = static_cast<uint16_t>(len);
        pieces[i].pucData = at;
        pieces[i].pstNext = i + 1 < count ? &pieces[i + 1] : nullptr;
    }
    int32_t off = 0;
    uint32_t l = 0, h = 0;
    return Merd_Data_WriteFrame(w, path, 1, pieces.data(), count, key ? MEDT_FRAME_TYPE_I : 0, low, high, &off, &l,
                                &h) >= 0;
}

bool IsKey(const Bytes &au) {
    for (size_t i = 0; i + 3 < au.size(); i++)
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1F) == 5) return true;
    return false;
}

// The recording tree with one event and its 40 MiB data file.
bool MakeRecording(Input &in, const std::vector<Bytes> &source) {
    const std::string base = in.dir + "/base";
    if (Cos_SetCachePath(in.dir.c_str()) != 0 || Cos_SetWorkPath(in.dir.c_str()) != 0 || Cos_MemInit() != 0 ||
        Merd_Data_Init() != 0 || Mecf_Init(0, "COMPANY", "APP", nullptr) != 0 || Mecf_ParamSet_CamCount(1) != 0 ||
        Mecf_ParamSet_CamStreamCount(kCam, 2) != 0)
        return false;
    Merd_MgrHold(true);  // no manager pass: the set-up is the only writer
    if (Merd_Start(base.c_str()) != 0) return false;
    struct tm lt{};
    const time_t t0 = static_cast<time_t>(g_now.load());
    localtime_r(&t0, &lt);
    lt.tm_hour = lt.tm_min = lt.tm_sec = 0;
    lt.tm_isdst = -1;
    const uint32_t dayBase = static_cast<uint32_t>(mktime(&lt));
    const uint32_t startMs = static_cast<uint32_t>((t0 - dayBase) * 1000);
    const uint64_t eid = uint64_t(t0) << 32 | 1;
    char data[MERD_PATH_LEN] = {};
    stru_MERD_EVENT rec{};
    rec.uiStartFlag = 1;
    rec.uiKind = EN_MERD_EVENT_DEFAULT;
    rec.uiTime = static_cast<uint32_t>(t0);
    rec.ullTs = uint64_t(dayBase) << 32 | startMs;
    rec.uiValid = 1;
    if (Merd_CfgEventAdd(kCam, 0, &rec, 1, data) != 0) return false;
    const uint64_t pos = rec.ullPos;
    rec.ullEventId = eid;
    rec.uiKind = EN_MERD_EVENT_SESSION;
    rec.uiSignId = 2;
    if (Merd_CfgEventAdd(kCam, 0, &rec, 0, nullptr) != 0) return false;
    struct_MEDT_AV_DES des{};
    des.stVideoDes = {MEDT_VIDEO_H264, 1280, 720};
    const uint32_t w = Merd_Data_OpenWriter(&des);
    if (w == 0) return false;
    bool ok = true;
    for (size_t i = 0; ok && in.bytes < kFileBytes; i++) {
        const Bytes &au = source[i % source.size()];
        const bool key = IsKey(au);
        ok = WriteFrame(w, data, au, key, startMs + static_cast<uint32_t>(i) * kFrameMs, dayBase);
        in.frames.push_back(au);
        in.keys.push_back(key);
        in.bytes += au.size();
    }
    ok = Merd_Data_CloseWriter(w) >= 0 && ok;
    in.name = MerdRecordingName(eid, pos, "bench");
    return ok && Mefc_LCR_Init() == 0 && Mefc_LCR_SetEventInfFunc(&MerdNameEventInf) == 0;
}

const Input &GetInput() {
    static Input in = [] {
        Input r;
        char tmpl[] = "/dev/shm/lcr_bench_XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return r;
        r.dir = tmpl;
        const std::string h264 = r.dir + "/in.h264";
        const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=d=20:s=1280x720:r=25 -c:v libx264 "
                                "-preset veryfast -profile:v baseline -pix_fmt yuv420p -g 50 -b:v 6M -f h264 " + h264;
        if (std::system(cmd.c_str()) != 0) return r;
        std::vector<Bytes> source;
        for (const auto &au : mp4test::GroupAccessUnits(mp4test::SplitAnnexB(CosReadFile<Bytes>(h264))))
            source.push_back(mp4test::JoinAnnexB(au));
        r.ok = !source.empty() && IsKey(source[0]) && MakeRecording(r, source);
        return r;
    }();
    return in;
}

// One pass of our reader: the frame count, or -1 on a failure.
int64_t LcrPass(const Input &in, std::vector<Bytes> *keep) {
    const uint32_t r = Mefc_LCR_OpenPrivateFileByName(kCam, 1, in.name.c_str());
    if (r == 0) return -1;
    int64_t frames = 0;
    int32_t n = 0;
    for (;;) {
        uint8_t *frame = nullptr;
        uint32_t len = 0, type = 0, low = 0, high = 0, kind = 0, changed = 0;
        n = Mefc_LCR_ReadPrivateFrame(r, &frame, &len, &type, &low, &high, &kind, &changed);
        if (n <= 0) break;
        frames++;
        if (keep != nullptr) keep->emplace_back(frame, frame + len);
    }
    Mefc_LCR_CloseFile(r);
    return n == -2 ? frames : -1;
}

void BM_LcrReadPrivateFrame(benchmark::State &state) {
    const Input &in = GetInput();
    if (!in.ok) {
        state.SkipWithError("no input (ffmpeg CLI missing?)");
        return;
    }
    int64_t frames = 0;
    for (auto _ : state) {
        const int64_t n = LcrPass(in, nullptr);
        if (n < 0) {
            state.SkipWithError("read failed");
            break;
        }
        frames += n;
    }
    state.SetItemsProcessed(frames);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.bytes));
}
BENCHMARK(BM_LcrReadPrivateFrame)->Unit(benchmark::kMillisecond);

#ifdef LCR_BENCH_HAVE_LIBAV
using Libav = CosBenchLibav;
const Libav &GetLibav() { return CosBenchGetLibav(); }

// The frames through libavformat's MPEG-TS muxer, 90 kHz time stamps.
bool LibavMuxTs(const Libav &av, const Input &in, const std::string &path) {
    AVFormatContext *ctx = nullptr;
    if (av.allocOutput(&ctx, nullptr, "mpegts", path.c_str()) < 0 || ctx == nullptr) return false;
    bool ok = false;
    AVStream *vs = av.newStream(ctx, nullptr);
    AVPacket *pkt = av.packetAlloc();
    if (vs != nullptr && pkt != nullptr) {
        vs->time_base = AVRational{1, 90000};
        vs->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        vs->codecpar->codec_id = AV_CODEC_ID_H264;
        vs->codecpar->width = 1280;
        vs->codecpar->height = 720;
        ok = av.ioOpen(&ctx->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 && av.writeHeader(ctx, nullptr) >= 0;
        const int64_t step = int64_t(kFrameMs) * vs->time_base.den / (1000 * vs->time_base.num);
        for (size_t i = 0; ok && i < in.frames.size(); i++) {
            pkt->data = const_cast<uint8_t *>(in.frames[i].data());
            pkt->size = static_cast<int>(in.frames[i].size());
            pkt->stream_index = 0;
            pkt->pts = pkt->dts = static_cast<int64_t>(i) * step;
            pkt->duration = step;
            pkt->flags = in.keys[i] ? AV_PKT_FLAG_KEY : 0;
            ok = av.writeFrame(ctx, pkt) >= 0;
        }
        ok = ok && av.writeTrailer(ctx) >= 0;
        if (ctx->pb != nullptr) av.ioClose(&ctx->pb);
        pkt->data = nullptr;
        pkt->size = 0;
    }
    av.packetFree(&pkt);
    av.freeContext(ctx);
    return ok;
}

// One pass of av_read_frame: the frame count, or -1 when the file does not open.
int64_t LibavPass(const Libav &av, const std::string &path, AVPacket *pkt, std::vector<Bytes> *keep) {
    AVFormatContext *ctx = nullptr;
    if (av.openInput(&ctx, path.c_str(), nullptr, nullptr) < 0) return -1;
    int64_t frames = 0;
    while (av.readFrame(ctx, pkt) >= 0) {
        frames++;
        if (keep != nullptr) keep->emplace_back(pkt->data, pkt->data + pkt->size);
        av.packetUnref(pkt);
    }
    av.closeInput(&ctx);
    return frames;
}

const std::string &TsFile() {
    static std::string path = [] {
        const Input &in = GetInput();
        const Libav &av = GetLibav();
        const std::string p = in.dir + "/same.ts";
        return in.ok && av.ok && LibavMuxTs(av, in, p) ? p : std::string();
    }();
    return path;
}

void BM_LibavReadFrameTs(benchmark::State &state) {
    const Libav &av = GetLibav();
    const std::string &ts = TsFile();
    if (ts.empty()) {
        state.SkipWithError("no input or no libavformat");
        return;
    }
    AVPacket *pkt = av.packetAlloc();
    int64_t frames = 0;
    for (auto _ : state) {
        const int64_t n = LibavPass(av, ts, pkt, nullptr);
        if (n < 0) {
            state.SkipWithError("open failed");
            break;
        }
        frames += n;
    }
    av.packetFree(&pkt);
    state.SetItemsProcessed(frames);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * GetInput().bytes));
}
BENCHMARK(BM_LibavReadFrameTs)->Unit(benchmark::kMillisecond);
#endif

// Both readers give every written frame with its bytes.
bool CheckOutputs() {
    const Input &in = GetInput();
    if (!in.ok) return false;
    std::vector<Bytes> ours;
    bool ok = LcrPass(in, &ours) == static_cast<int64_t>(in.frames.size()) && ours == in.frames;
    printf("data file: %zu frames, %llu bytes; our reader %s\n", in.frames.size(),
           static_cast<unsigned long long>(in.bytes), ok ? "matches" : "DIFFERS");
#ifdef LCR_BENCH_HAVE_LIBAV
    const Libav &av = GetLibav();
    if (ok && av.ok) {
        AVPacket *pkt = av.packetAlloc();
        std::vector<Bytes> theirs;
        ok = !TsFile().empty() && LibavPass(av, TsFile(), pkt, &theirs) == static_cast<int64_t>(in.frames.size());
        av.packetFree(&pkt);
        printf("MPEG-TS file: av_read_frame %s\n", ok ? "gives every frame" : "DIFFERS");
    }
#endif
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    CosSlot clock(Cos_GetTimeFuns().pfunTime, &Now);
    g_now = 1717408800;  // 2024-06-03 10:00 UTC
    const int rc = CosBenchRatioMain(argc, argv,
                                     {{"BM_LcrReadPrivateFrame", "BM_LibavReadFrameTs", 1.0, CosBenchGoal::kTimeAtMost}},
                                     &CheckOutputs);
    const Input &in = GetInput();
    if (!in.dir.empty()) std::system(("rm -rf " + in.dir).c_str());
    return rc;
}
