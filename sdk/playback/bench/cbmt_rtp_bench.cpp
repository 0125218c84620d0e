// What the cloud media transfer's '$'/RTP analysis and H.264 depacketiser
// cost: the media of a generated event (an ffmpeg clip of 640x480 through
// the test servers' event generator: single NAL units and FU-A fragments)
// analysed in 4,096-byte receives into Annex B access units, beside a plain
// memcpy of the same bytes in the same program. MB/s, ours over memcpy,
// target at least 0.5. Before the run, the depacketised units are checked
// to be the clip's frames (count and total).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cbmt_int.h"
#include "cos_bench_ratio.h"
#include "cos_run_tool.h"
#include "cos_test_file.h"

namespace {

std::string g_media;            // the '$' stream, up to the index
uint32_t g_frames = 0;
uint64_t g_units = 0;           // access units seen by the current run
std::vector<uint8_t> g_copy;

uint32_t Count(uint32_t, uint32_t kind, const uint8_t *, uint32_t, uint32_t, uint32_t) {
    if (kind == 1) ++g_units;
    return 0;
}

struct Ctx {
    std::unique_ptr<stru_CBMT_CLOUD_CTXT> c{new stru_CBMT_CLOUD_CTXT{}};
    Ctx() {
        c->pfunMedia = Count;
        c->ucReading = 1;
        Cbmt_Cloud_FrameReset(&c->stFrame);
    }
    ~Ctx() {
        free(c->stFrame.pucVideo);
        free(c->stFrame.pucAudio);
    }
};

// One pass over the stream: 0 when the analysis failed.
bool Pass(stru_CBMT_CLOUD_CTXT *c) {
    const auto *p = reinterpret_cast<const uint8_t *>(g_media.data());
    c->uiAnalysisLen = 0;
    for (size_t off = 0; off < g_media.size(); off += CBMT_RECV_PIECE) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(CBMT_RECV_PIECE, g_media.size() - off));
        if (Cbmt_Cloud_AnalysisRecv(c, p + off, n) < 0) return false;
    }
    return true;
}

void BM_CbmtRtpDepacketise(benchmark::State &state) {
    Ctx x;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Pass(x.c.get()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_media.size()));
}

void BM_CbmtMemcpy(benchmark::State &state) {
    for (auto _ : state) {
        for (size_t off = 0; off < g_media.size(); off += CBMT_RECV_PIECE) {
            const size_t n = std::min<size_t>(CBMT_RECV_PIECE, g_media.size() - off);
            memcpy(g_copy.data() + off, g_media.data() + off, n);
        }
        benchmark::DoNotOptimize(g_copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_media.size()));
}
BENCHMARK(BM_CbmtMemcpy);
BENCHMARK(BM_CbmtRtpDepacketise);

bool Prepare() {
    char tmpl[] = "/tmp/cbmt_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    const std::string dir = tmpl;
    const std::string clip = dir + "/clip.h264";
    if (CosRunTool("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x480:rate=25 -frames:v 100 -c:v libx264 -g 25 "
                   "-bf 0 -pix_fmt yuv420p -f h264 " + clip).status != 0)
        return false;
    const CosToolResult r = CosRunTool(CosPython() + " " + std::string(CBMT_GEN_PATH) + " --in " + clip + " --out " +
                                       dir + "/serve --eid ev1 --file-size 1048576");
    if (r.status != 0) return false;
    g_frames = static_cast<uint32_t>(std::stoul(r.out.substr(r.out.find("\"frames\": ") + 10)));
    const size_t mediaLen = std::stoul(r.out.substr(r.out.find("\"media_len\": ") + 13));
    g_media = CosReadFile(dir + "/serve/ev1.event").substr(0, mediaLen);
    CosRunTool("rm -rf " + dir);
    g_copy.resize(g_media.size());
    Ctx x;
    g_units = 0;
    return Pass(x.c.get()) && g_units == g_frames;
}

}  // namespace

int main(int argc, char **argv) {
    return CosBenchRatioMain(argc, argv, {{"BM_CbmtRtpDepacketise", "BM_CbmtMemcpy", 0.5}}, Prepare);
}
