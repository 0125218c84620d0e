// What decoding a downloaded cloud slice costs: the packets of slices that
// the test servers' generator cut from an ffmpeg-made clip (320x240 H.264
// at 1.5 Mbit/s with AAC), decoded by Cbmd_CDown_DecPkt into a player's play
// caches (readers make room once a pass), beside a plain memcpy of the same
// payload bytes around a ring of the play cache's size in the same program.
// Payload MB/s, ours over memcpy, target at least 0.5: the decoder adds a
// head parse, a sequence check and one reservation per frame to the copy.
// Before the run, the decoded frames of one pass are checked against the
// generator's source frames.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "cbmd_cdown_int.h"
#include "cos_bench_ratio.h"
#include "cos_run_tool.h"
#include "cos_sys.h"
#include "cos_test_file.h"
#include "medt_playcache.h"
#include "medt_types.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kPlayer = 0xBE7C0001;

struct Clip {
    std::vector<Bytes> packets;  // every media packet of the slices, in order
    std::vector<std::pair<uint32_t, uint32_t>> payloads;  // per packet: offset and length of its frame bytes
    uint64_t payloadBytes = 0;
    std::string video;  // the source video frames back to back
};

uint32_t Be16(const uint8_t *p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }
uint32_t Be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

bool MakeClip(Clip *c) {
    char tmpl[] = "/tmp/cdown_dec_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    const std::string dir = tmpl;
    const std::string clip = dir + "/clip.mp4";
    bool ok = CosRunTool("ffmpeg -v error -y -f lavfi -i testsrc2=d=8:s=320x240:r=25 -f lavfi -i sine=d=8:r=16000 "
                         "-c:v libx264 -preset veryfast -b:v 1500k -pix_fmt yuv420p -g 25 -c:a aac -shortest " +
                         clip + " 2>&1")
                  .status == 0 &&
              CosRunTool("python3 " CLOUD_SLICE_GEN " --clip " + clip + " --out " + dir + "/out 2>&1").status == 0;
    const std::string list = CosRunTool("jq -r '.slices[] | \"\\(.file) \\(.indexpos)\"' " + dir + "/out/event.json").out;
    size_t at = 0;
    while (ok && at < list.size()) {
        const size_t nl = list.find('\n', at);
        const std::string line = list.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? list.size() : nl + 1;
        const size_t sp = line.find(' ');
        if (sp == std::string::npos) return false;
        const std::string s = CosReadFile(dir + "/out/" + line.substr(0, sp));
        const uint32_t end = static_cast<uint32_t>(std::stoul(line.substr(sp + 1)));
        for (uint32_t p = 0; p + 8 <= end;) {
            const auto *u = reinterpret_cast<const uint8_t *>(s.data()) + p;
            const uint32_t n = Be16(u + 2) + 4;
            const uint32_t head = 8 + ((u[5] & 0x80) ? 4 : 0) + ((u[4] & 0x40) ? 0 : 12);
            c->packets.emplace_back(u, u + n);
            c->payloads.emplace_back(head, n - head);
            c->payloadBytes += n - head;
            p += n;
        }
    }
    c->video = CosReadFile(dir + "/out/event.video");
    CosRunTool("rm -rf " + dir);
    return ok && !c->packets.empty();
}

Clip *g_clip = nullptr;

struct Player {
    Player() {
        Medt_VideoPlayCache_Init();
        Medt_AudioPlayCache_Init();
        Cbmd_Cdown_DecPackectInit();
        struct_MEDT_AV_DES d{};
        d.stVideoDes = {MEDT_VIDEO_H264_NALU, 320, 240};
        d.stAudioDes = {MEDT_AUDIO_AAC, 16000, 1, 16};
        dec = Cbmd_CDown_DecPktAlloc(kPlayer, &d);
        rv = Medt_VPlay_CreatReadHandle(MEDT_PLAY_OWNER_PLAYER, kPlayer);
        ra = Medt_APlay_CreatReadHandle(MEDT_PLAY_OWNER_PLAYER, kPlayer);
    }
    ~Player() {
        Medt_VPlay_DeleteReadHandle(rv);
        Medt_APlay_DeleteReadHandle(ra);
        Cbmd_CDown_DecPktFree(dec);
        Cbmd_Cdown_DecPackectDestroy();
        Medt_VideoPlayCache_Destroyed();
        Medt_AudioPlayCache_Destroyed();
    }
    // Takes what the caches hold; the video frames' bytes to *out when given.
    // In the timed runs the readers skip to the write position instead: the
    // player's reading is its own cost, not the decoder's.
    void Drain(std::string *out = nullptr) {
        if (out == nullptr) {
            Medt_VPlay_ResetReadHandle(rv);
            Medt_APlay_ResetReadHandle(ra);
            return;
        }
        uint8_t *f = nullptr;
        uint32_t len = 0, t1 = 0, t2 = 0, type = 0, fill = 0, err = 0;
        while (Medt_VPlay_ReadFrame(rv, &f, &len, &t1, &t2, &type, &fill, &err) >= 0 && len != 0) {
            out->append(reinterpret_cast<char *>(f), len);
        }
        while (Medt_APlay_ReadFrame(ra, &f, &len, &t1, &t2, &fill, &err) >= 0 && len != 0) {
        }
    }
    // One pass over the clip: false when a packet is refused.
    bool Pass(std::string *out = nullptr) {
        for (const Bytes &p : g_clip->packets) {
            int32_t r = Cbmd_CDown_DecPkt(dec, p.data(), static_cast<uint32_t>(p.size()));
            if (r == 0) {
                Drain(out);
                r = Cbmd_CDown_DecPkt(dec, p.data(), static_cast<uint32_t>(p.size()));
            }
            if (r <= 0) return false;
        }
        // The player reads on its own thread; here it catches up once a pass
        // (a pass is a quarter of the 4 MiB ring) or when the cache is full.
        Drain(out);
        return true;
    }
    stru_CBMD_CDOWN_DECPKT *dec = nullptr;
    stru_MEDT_PLAY_READ_HANDLE *rv = nullptr;
    stru_MEDT_PLAY_READ_HANDLE *ra = nullptr;
};

void BM_CloudPacketDecode(benchmark::State &state) {
    Player pl;
    for (auto _ : state) {
        if (!pl.Pass()) {
            state.SkipWithError("packet refused");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_clip->payloadBytes));
}

void BM_PayloadMemcpy(benchmark::State &state) {
    // A ring of the play cache's size, written on around it as the cache is.
    Bytes ring(MEDT_PLAYMEM_SIZE_BIG);
    size_t w = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < g_clip->packets.size(); ++i) {
            const auto [off, len] = g_clip->payloads[i];
            if (w + len > ring.size()) w = 0;
            std::memcpy(ring.data() + w, g_clip->packets[i].data() + off, len);
            w += len;
        }
        benchmark::DoNotOptimize(ring.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_clip->payloadBytes));
}

BENCHMARK(BM_PayloadMemcpy);
BENCHMARK(BM_CloudPacketDecode);

}  // namespace

int main(int argc, char **argv) {
    return CosBenchRatioMain(argc, argv, {{"BM_CloudPacketDecode", "BM_PayloadMemcpy", 0.5}}, [] {
        char tmpl[] = "/tmp/cdown_dec_bench_os_XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return false;
        const std::string os = tmpl;
        if (Cos_SysInit((os + "/work").c_str(), (os + "/cache").c_str()) != 0) return false;
        g_clip = new Clip;  // the process ends with it
        if (!MakeClip(g_clip)) return false;
        std::string got;
        bool ok;
        {
            Player pl;
            ok = pl.Pass(&got);
        }
        return ok && got == g_clip->video;
    });
}
