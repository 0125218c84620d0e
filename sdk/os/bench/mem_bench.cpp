// Cos_MemAlloc/Cos_MemFree pairs against calloc/free of the same sizes, on 1
// and 4 threads: 32..512 bytes through the global sets, and 1536 bytes
// through an owner's preferred set (the video frame pool's node size).
// Prints ours / baseline time per pair (medians of the repetitions) against
// the targets; before the run, checks once that blocks come cleared, from
// the right unit size, and that the owner's usage returns to 0.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "cos_bench_ratio.h"
#include "cos_mem.h"

namespace {

constexpr std::array<uint32_t, 5> kSizes = {32, 64, 128, 256, 512};
COS_MEM_OWNER g_owner = nullptr;

void Start() {
    Cos_MemInit();
    g_owner = Cos_MemOwnerCreate(nullptr, "BENCHPOOL", 1u << 30);
    Cos_MemOwnerSetPriorSea(g_owner, 1536, 15);
}
void Stop() {
    Cos_MemOwnerDel(g_owner);
    Cos_MemDeInit();
}
void Setup(const benchmark::State &) { Start(); }
void Teardown(const benchmark::State &) { Stop(); }

void BM_CosMemSmall(benchmark::State &state) {
    size_t i = 0;
    for (auto _ : state) {
        void *p = Cos_MemAlloc(g_owner, kSizes[i++ % kSizes.size()]);
        benchmark::DoNotOptimize(p);
        Cos_MemFree(p);
    }
}
void BM_CallocSmall(benchmark::State &state) {
    size_t i = 0;
    for (auto _ : state) {
        void *p = calloc(1, kSizes[i++ % kSizes.size()]);
        benchmark::DoNotOptimize(p);
        free(p);
    }
}
void BM_CosMemPreferred1536(benchmark::State &state) {
    for (auto _ : state) {
        void *p = Cos_MemAlloc(g_owner, 1536);
        benchmark::DoNotOptimize(p);
        Cos_MemFree(p);
    }
}
void BM_Calloc1536(benchmark::State &state) {
    for (auto _ : state) {
        void *p = calloc(1, 1536);
        benchmark::DoNotOptimize(p);
        free(p);
    }
}

uint32_t UnitOf(void *p) { return (static_cast<stru_COS_MEM_HEAD *>(p) - 1)->uiLen; }

// Blocks are cleared (also after a dirty free), come from the expected unit,
// and the owner's usage follows.
bool CheckMem() {
    Start();
    bool ok = true;
    for (int round = 0; round < 2; ++round) {
        for (uint32_t len : {32u, 64u, 128u, 256u, 512u, 1536u}) {
            auto *p = static_cast<unsigned char *>(Cos_MemAlloc(g_owner, len));
            ok = ok && p != nullptr && UnitOf(p) == len && Cos_MemOwnerGetUsed(g_owner) == len;
            for (uint32_t i = 0; ok && i < len; ++i) ok = p[i] == 0;
            if (p) memset(p, 0xA5, len);
            Cos_MemFree(p);
            ok = ok && Cos_MemOwnerGetUsed(g_owner) == 0;
        }
    }
    Stop();
    return ok;
}

}  // namespace

BENCHMARK(BM_CosMemSmall)->Setup(Setup)->Teardown(Teardown)->Threads(1)->Threads(4);
BENCHMARK(BM_CallocSmall)->Threads(1)->Threads(4);
BENCHMARK(BM_CosMemPreferred1536)->Setup(Setup)->Teardown(Teardown)->Threads(1)->Threads(4);
BENCHMARK(BM_Calloc1536)->Threads(1)->Threads(4);

int main(int argc, char **argv) {
    constexpr auto kTime = CosBenchGoal::kTimeAtMost;
    return CosBenchRatioMain(argc, argv,
                             {{"BM_CosMemSmall/threads:1", "BM_CallocSmall/threads:1", 1.0, kTime},
                              {"BM_CosMemSmall/threads:4", "BM_CallocSmall/threads:4", 1.5, kTime},
                              {"BM_CosMemPreferred1536/threads:1", "BM_Calloc1536/threads:1", 1.0, kTime},
                              {"BM_CosMemPreferred1536/threads:4", "BM_Calloc1536/threads:4", 1.5, kTime}},
                             &CheckMem);
}
