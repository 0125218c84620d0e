// Peers, pools, services and channels churned from 8 threads while the
// base's four threads run; after warm-up, pops and pushes allocate nothing.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tras.h"
#include "tras_base.h"
#include "tras_stream.h"
#include "tras_test_base.h"
#include "tras_int.h"

namespace {

// Eight workers each run kRounds rounds, and each round creates and destroys one peer of its own,
// so every worker's peers are distinct.
constexpr int kThreads = 8;
constexpr int kRounds = 1250;  // 10,000 peer creations and destructions in all

using TrasChurnMt = TrasStoreTest;

// The base runs with its threads started, so the workers' peer, channel and pool calls race with
// the base's own passes over the same lists.
TEST_F(TrasChurnMt, PeersPoolsServicesAndChannelsFromManyThreads) {
    TrasTestStore_Reset();
    ASSERT_EQ(0u, Tras_Init(EN_TRAS_BASE_VIEWER));
    stru_TRAS_BASE *base = TrasBase_Get();
    Tras_Start();
    stru_TRAS_SERVICE *monitor = TrasServiceInfo_FindByName("MONITOR");
    ASSERT_NE(nullptr, monitor);
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([t, monitor] {
            for (int i = 0; i < kRounds; ++i) {
                // Worker t's CIDs are t*1000000+i, and i stays below 1250, so ranges never
                // overlap: worker 3, round 7 is 3000007. The subscription CID adds 500000 and so
                // clashes neither with a peer CID nor with another worker's.
                const uint64_t cid = static_cast<uint64_t>(t) * 1000000 + static_cast<uint64_t>(i);
                stru_TRAS_PEER *peer = nullptr;
                uint32_t created = 0;
                ASSERT_EQ(0u, TrasPeerInfo_FindAndCreate(cid, &peer, &created));
                stru_TRAS_CHANNEL *ch = nullptr;
                ASSERT_EQ(0u, TrasChannel_Create(monitor, peer, &ch));
                EXPECT_EQ(ch, TrasChannel_FindById(peer, ch->uiChannelId));
                // Each record goes straight back to its pool, so the pools see concurrent pops and
                // pushes but never run dry.
                stru_TRAS_STREAM *st = TrasBase_PopStream();
                stru_TRAS_FILEHANDLE *fh = TrasBase_PopFileHandle();
                stru_TRAS_SLOT *slot = TrasBase_PopSlot();
                ASSERT_TRUE(st && fh && slot);
                TrasBase_PushStream(st);
                TrasBase_PushFileHandle(fh);
                TrasBase_PushSlot(slot);
                const uint8_t secret[16] = {static_cast<uint8_t>(i)};
                Tras_SetSubInfo(cid + 500000, secret, 0);
                // Every 50th round, 25 times per worker, a service named after the worker is made
                // and destroyed, so workers never share a name.
                if (i % 50 == 0) {
                    stru_TRAS_SERVICE *svc = nullptr;
                    ASSERT_EQ(0u, TrasServiceInfo_Create(("svc" + std::to_string(t)).c_str(), "1", &svc));
                    TrasServiceInfo_Destroy(svc);
                }
                uint32_t n = 0;
                Tras_GetCurrentSessionCount(&n);
                // Destroying the peer also returns its channel to the pool, which is why the
                // channel count can reach zero once all workers join.
                ASSERT_EQ(0u, TrasPeerInfo_Destroy(peer));
                Tras_RmvSubInfo(cid + 500000);
            }
        });
    }
    for (auto &w : workers) w.join();
    // Zero counts show every channel and stream the workers took was handed back.
    EXPECT_EQ(0, base->usChannelCount.load());
    EXPECT_EQ(0u, base->uiStreamCount.load());

    // Warm pools: a steady pop and push allocates nothing.
    const uint64_t before = TrasBase_PoolAllocCount();
    // A thousand pop and push rounds after the churn; the pools were filled by then, so the
    // allocation counter must not move.
    for (int i = 0; i < 1000; ++i) {
        stru_TRAS_CHANNEL *ch = TrasBase_PopChannel();
        stru_TRAS_STREAM *st = TrasBase_PopStream();
        stru_TRAS_SOCKBUF *buf = TrasBase_TakeSockBuf(base);
        ASSERT_TRUE(ch && st && buf);
        TrasBase_PushChannel(ch);
        TrasBase_PushStream(st);
        TrasBase_GiveSockBuf(base, buf);
    }
    EXPECT_EQ(before, TrasBase_PoolAllocCount());
    ASSERT_EQ(0u, Tras_Destroy());
}

}  // namespace
