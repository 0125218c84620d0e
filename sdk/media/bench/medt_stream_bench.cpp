// Frame pools against glibc: a node popped from and pushed back to the video
// frame pool beside malloc/free of the same 1536 bytes; time at most half
// (throughput ratio at least 2.0, medians of the repetitions). Before the
// run, the pool is checked once to hand out distinct nodes.
//
// The stream caches' write and read paths are measured as a viewer feels
// them by vstream_publish_bench (per-frame publish time of a 1080p GOP).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "cos_bench_ratio.h"
#include "cos_mem.h"
#include "medf_pool.h"
#include "medt.h"

namespace {

struct CacheScope {
    CacheScope() {
        Cos_MemInit();
        Medt_Init();
    }
    ~CacheScope() {
        Medt_Destroy();
        Cos_MemDeInit();
    }
};

void BM_MedfPopPush(benchmark::State &state) {
    CacheScope scope;
    stru_MEDF_POOL *pool = Medf_VPool_Create(100);
    for (auto _ : state) {
        stru_MEDT_VNODE *node = Medf_VPool_PopNode(pool);
        benchmark::DoNotOptimize(node);
        Medf_VPool_PushNode(pool, node);
    }
    Medf_VPool_Destroy(pool);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1536);
}
BENCHMARK(BM_MedfPopPush);

void BM_Malloc1536(benchmark::State &state) {
    for (auto _ : state) {
        void *p = malloc(1536);
        benchmark::DoNotOptimize(p);
        free(p);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1536);
}
BENCHMARK(BM_Malloc1536);

bool CheckPool() {
    CacheScope scope;
    stru_MEDF_POOL *pool = Medf_VPool_Create(100);
    stru_MEDT_VNODE *a = Medf_VPool_PopNode(pool);
    stru_MEDT_VNODE *b = Medf_VPool_PopNode(pool);
    const bool ok = a != nullptr && b != nullptr && a != b;
    if (a) Medf_VPool_PushNode(pool, a);
    if (b) Medf_VPool_PushNode(pool, b);
    Medf_VPool_Destroy(pool);
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    return CosBenchRatioMain(argc, argv, {{"BM_MedfPopPush", "BM_Malloc1536", 2.0}}, &CheckPool);
}
