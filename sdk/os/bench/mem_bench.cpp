// Cos_MemAlloc/Cos_MemFree pairs against calloc/free of the same sizes, on 1
// and 4 threads: 32..512 bytes through the global sets, and 1536 bytes
// through an owner's preferred set (the video frame pool's node size).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>

#include "cos_mem.h"

namespace {

constexpr std::array<uint32_t, 5> kSizes = {32, 64, 128, 256, 512};
COS_MEM_OWNER g_owner = nullptr;

void Setup(const benchmark::State &) {
    Cos_MemInit();
    g_owner = Cos_MemOwnerCreate(nullptr, "BENCHPOOL", 1u << 30);
    Cos_MemOwnerSetPriorSea(g_owner, 1536, 15);
}
void Teardown(const benchmark::State &) {
    Cos_MemOwnerDel(g_owner);
    Cos_MemDeInit();
}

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

}  // namespace

BENCHMARK(BM_CosMemSmall)->Setup(Setup)->Teardown(Teardown)->Threads(1)->Threads(4);
BENCHMARK(BM_CallocSmall)->Threads(1)->Threads(4);
BENCHMARK(BM_CosMemPreferred1536)->Setup(Setup)->Teardown(Teardown)->Threads(1)->Threads(4);
BENCHMARK(BM_Calloc1536)->Threads(1)->Threads(4);
BENCHMARK_MAIN();
