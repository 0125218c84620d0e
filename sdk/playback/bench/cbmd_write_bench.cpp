// What the media module's write wrapper costs per frame: access units of
// 1400 bytes to 60 KB (a key frame every 25) written through
// Cbmd_VStream_WriteBitStream, beside the same frames written straight
// through Medt_VStream_WriteBitStream in the same program, into a channel
// with a 1 s pre-record window and no reader, both into the same cache.
// Frames per second, ours over the straight call, target at least 0.98: the
// wrapper adds no lock and no allocation. Before the run, a frame written through the wrapper is read
// back once.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "cbmd.h"
#include "cos_bench_ratio.h"
#include "cos_mem.h"
#include "medt.h"
#include "medt_types.h"
#include "medt_vstream.h"

namespace {

constexpr uint32_t kSizes[] = {1400, 4096, 12000, 30000, 61440};  // bytes per access unit
constexpr uint32_t kGop = 25;

// One access unit: a start code, a slice header byte (IDR or not) and a
// body without zero bytes, so no start code appears inside.
std::vector<uint8_t> Unit(uint32_t len, bool key) {
    std::vector<uint8_t> f(len, 0x5A);
    const uint8_t head[] = {0, 0, 0, 1, static_cast<uint8_t>(key ? 0x65 : 0x41)};
    std::memcpy(f.data(), head, sizeof(head));
    return f;
}

struct Frames {
    std::vector<std::vector<uint8_t>> units;
    std::vector<uint8_t> keys;
    Frames() {
        for (uint32_t i = 0; i < kGop * 2; ++i) {
            units.push_back(Unit(kSizes[i % (sizeof(kSizes) / sizeof(kSizes[0]))], i % kGop == 0));
            keys.push_back(i % kGop == 0 ? 1 : 0);
        }
    }
};

struct CacheScope {
    CacheScope() {
        Cos_MemInit();
        Medt_Init();
        Medt_VStream_SetPreRecord(0, 0, 1);
        ch = Medt_VStream_OpenWriteChannel(0, 0, MEDT_VIDEO_H264);
        Medt_VStream_SetParameter(ch, 640, 480, MEDT_VIDEO_H264);
    }
    ~CacheScope() {
        Medt_VStream_CloseWriteChannel(ch);
        Medt_Destroy();
        Cos_MemDeInit();
    }
    stru_MEDT_VWRITE_CHANNEL *ch = nullptr;
};

// One cache and one frame set for both sides, kept for the program, so
// that both write into the same warmed pools; the stamp goes on across runs.
CacheScope *g_scope = nullptr;
Frames *g_frames = nullptr;
uint32_t g_stamp = 0;

template <bool kWrapper>
void Run(benchmark::State &state) {
    CacheScope &scope = *g_scope;
    Frames &frames = *g_frames;
    uint32_t i = 0;
    uint32_t &stamp = g_stamp;
    for (auto _ : state) {
        std::vector<uint8_t> &f = frames.units[i];
        const uint32_t len = static_cast<uint32_t>(f.size());
        const uint32_t ret = kWrapper ? Cbmd_VStream_WriteBitStream(scope.ch, f.data(), len, stamp, frames.keys[i])
                                      : Medt_VStream_WriteBitStream(scope.ch, MEDT_SRC_APP, f.data(), len, stamp,
                                                                    frames.keys[i]);
        benchmark::DoNotOptimize(ret);
        stamp += 40;
        i = i + 1 == frames.units.size() ? 0 : i + 1;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_CbmdWriteBitStream(benchmark::State &state) { Run<true>(state); }
void BM_MedtWriteBitStream(benchmark::State &state) { Run<false>(state); }
BENCHMARK(BM_MedtWriteBitStream);
BENCHMARK(BM_CbmdWriteBitStream);

bool CheckWrapper() {
    CacheScope scope;
    stru_MEDT_VREAD_HANDLE *rd = Medt_VStream_CreateReadHandle(0, 0, MEDT_VREAD_TYPE_LIVE);
    std::vector<uint8_t> f = Unit(61440, true);
    bool ok = rd != nullptr &&
              Cbmd_VStream_WriteBitStream(scope.ch, f.data(), static_cast<uint32_t>(f.size()), 40, 1) == 0;
    stru_MEDT_AVFRAME *piece = nullptr;
    uint32_t n = 0, day = 0, stampOut = 0, type = 0;
    ok = ok && Medt_VStream_ReadFrame(rd, &piece, &n, &day, &stampOut, &type) == 0 && n > 0 && type == 1;
    std::vector<uint8_t> got;
    for (; ok && piece != nullptr; piece = piece->pstNext) got.insert(got.end(), piece->pucData, piece->pucData + piece->usLen);
    if (rd != nullptr) {
        Medt_VStream_SetFrameUsed(rd);
        Medt_VStream_DeleteReadHandle(rd);
    }
    return ok && got == f;
}

}  // namespace

int main(int argc, char **argv) {
    return CosBenchRatioMain(argc, argv, {{"BM_CbmdWriteBitStream", "BM_MedtWriteBitStream", 0.98}}, [] {
        const bool ok = CheckWrapper();
        g_scope = new CacheScope;  // the process ends with it
        g_frames = new Frames;
        return ok;
    });
}
