// Peers and their cap, services and their ids, channels and their ids, and
// the pools of the base.
#include <gtest/gtest.h>

#include <string>

#include "cos_log_capture.h"
#include "tras_stream.h"
#include "tras_test_base.h"

namespace {

using TrasRecords = TrasManualBase;

// Peers from FillPeers get CIDs from 1000 up, apart from the small CIDs (1, 5, 9) the tests create
// on their own.
constexpr uint64_t kFirstCid = 1000;

// A failed ASSERT here only returns from this helper; created must be 1 each time, since every CID
// is new.
void FillPeers(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        stru_TRAS_PEER *p = nullptr;
        uint32_t created = 0;
        ASSERT_EQ(0u, TrasPeerInfo_FindAndCreate(kFirstCid + i, &p, &created));
        ASSERT_EQ(1u, created);
    }
}

TEST_F(TrasRecords, PeerLookupFindsCreatesAndResetsHeartbeat) {
    stru_TRAS_PEER *p = nullptr;
    uint32_t created = 0;
    ASSERT_EQ(0u, TrasPeerInfo_FindAndCreate(5, &p, &created));
    EXPECT_EQ(1u, created);
    // The second lookup of CID 5 finds the same peer, creates nothing and resets its heartbeat
    // interval from 2 to 15.
    p->uiHbInterval.store(2);
    stru_TRAS_PEER *again = nullptr;
    ASSERT_EQ(0u, TrasPeerInfo_FindAndCreate(5, &again, &created));
    EXPECT_EQ(0u, created);
    EXPECT_EQ(p, again);
    EXPECT_EQ(15u, p->uiHbInterval.load());
    EXPECT_EQ(1u, base_->uiPeerCount.load());
    // A peer marked removed is hidden from Find, and FindAndCreate refuses a null out pointer with
    // 2.
    p->ucRemoved.store(1);  // removed peers are invisible
    EXPECT_EQ(nullptr, TrasPeerInfo_Find(5));
    EXPECT_EQ(2u, TrasPeerInfo_FindAndCreate(5, nullptr, &created));
}

// What makes the longest-idle peer (the first one) unfit for eviction.
struct CapCase {
    // Shown by SCOPED_TRACE so a failing case is named.
    const char *name;
    // Applied to the longest-idle peer just before the extra peer is asked for.
    void (*mark)(stru_TRAS_PEER *);
    bool firstEvicted;
};

// Only its address is used, as a best slot; step 756 clears it again.
stru_TRAS_SLOT g_slot{};

// A removed peer goes even with a subscription time set; a best slot, tunnel state 2, a
// subscription time or a pending subscription request each keep the first peer.
const CapCase kCapCases[] = {
    {"idle", [](stru_TRAS_PEER *) {}, true},
    {"removed", [](stru_TRAS_PEER *p) { p->ucRemoved.store(1); p->tSubTime.store(5); }, true},
    {"best slot", [](stru_TRAS_PEER *p) { p->pstBestSlot.store(&g_slot); }, false},
    {"tunnel", [](stru_TRAS_PEER *p) { p->ucTunnelState.store(2); }, false},
    {"subscribed", [](stru_TRAS_PEER *p) { p->tSubTime.store(5); }, false},
    {"subscription due", [](stru_TRAS_PEER *p) { p->ucSubReq.store(1); }, false},
};

TEST_F(TrasRecords, PeerCapEvictsTheLongestIdleFreePeer) {
    for (const CapCase &c : kCapCases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh base, so the evictions of one case do not carry into the
        // next.
        Make(EN_TRAS_BASE_STREAMER);
        FillPeers(TRAS_PEER_MAX);
        // Every peer but the first was looked up later; all are idle long
        // enough to be evicted.
        Advance(10);
        // After this the first peer has been idle 50 s and the others 40 s, so the first is the
        // longest idle.
        for (uint32_t i = 1; i < TRAS_PEER_MAX; ++i) TrasPeerInfo_Find(kFirstCid + i);
        Advance(40);
        stru_TRAS_PEER *first = nullptr;
        {
            CosLockGuard lock(&base_->hPeerMutex);
            // The list head is the first peer FillPeers made, read under the peer mutex the base
            // guards the list with.
            first = static_cast<stru_TRAS_PEER *>(base_->stPeerList.pstHead->pvData);
        }
        c.mark(first);
        stru_TRAS_PEER *p = nullptr;
        uint32_t created = 0;
        // Creation succeeds in every case and the count stays at TRAS_PEER_MAX, so exactly one
        // peer made room.
        ASSERT_EQ(0u, TrasPeerInfo_FindAndCreate(1, &p, &created));
        EXPECT_EQ(TRAS_PEER_MAX, base_->stPeerList.uiCount);
        const bool firstGone = TrasPeerInfo_Find(kFirstCid) == nullptr;
        EXPECT_EQ(c.firstEvicted, firstGone);
        if (!c.firstEvicted) {
            EXPECT_EQ(nullptr, TrasPeerInfo_Find(kFirstCid + 1));  // the next idle one went
        }
        if (!firstGone) first->pstBestSlot.store(nullptr);  // the base must not close a test slot
    }
}

// With every peer idle only 10 s none can be evicted and creation fails with 1; 30 s later (40 s
// idle) a peer is evicted and it succeeds.
TEST_F(TrasRecords, PeerCapKeepsPeersLookedUpRecently) {
    FillPeers(TRAS_PEER_MAX);
    Advance(10);
    stru_TRAS_PEER *p = nullptr;
    uint32_t created = 0;
    EXPECT_EQ(1u, TrasPeerInfo_FindAndCreate(1, &p, &created));
    Advance(30);
    EXPECT_EQ(0u, TrasPeerInfo_FindAndCreate(1, &p, &created));
}

TEST_F(TrasRecords, PeerCapRefusesWhenNoPeerIsFree) {
    FillPeers(TRAS_PEER_MAX);
    {
        CosLockGuard lock(&base_->hPeerMutex);
        stru_COS_LIST_ITER it{};
        for (auto *p = static_cast<stru_TRAS_PEER *>(Cos_ListLoopHead(&base_->stPeerList, &it)); p != nullptr;
             p = static_cast<stru_TRAS_PEER *>(Cos_ListLoopNext(&base_->stPeerList, &it))) {
            // A pending subscription request keeps each peer, so no peer is fit for eviction.
            p->ucSubReq.store(1);
        }
    }
    CosLogCapture log;
    stru_TRAS_PEER *p = nullptr;
    uint32_t created = 0;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(1u, TrasPeerInfo_FindAndCreate(1 + i, &p, &created));
    EXPECT_LE(log.Count("Peer list full"), 1u);  // at most once a minute
    // None of the five refused requests evicted or added a peer.
    EXPECT_EQ(TRAS_PEER_MAX, base_->uiPeerCount.load());
}

// Custom ids start at 16 and climb to 4095 (index 4079 is 16+4079); the next wraps to 15, then 16
// follows again because each service is destroyed before the next is made.
TEST_F(TrasRecords, ServiceIdsFixedThenCustomWrappingTo15) {
    for (const auto &[name, id] : {std::pair{"BRISEL_RTSP", 1u}, {"BRISEL_AUDIO", 2u}, {"BRISEL_COMMAND", 3u}}) {
        stru_TRAS_SERVICE *s = nullptr;
        ASSERT_EQ(0u, TrasServiceInfo_Create(name, "3.0.0", &s));
        EXPECT_EQ(id, s->uiServiceId);
        TrasServiceInfo_Destroy(s);
    }
    // The built-in MONITOR service has id 11, and id 12 also exists from the base's start.
    EXPECT_EQ(11u, TrasServiceInfo_FindByName("MONITOR")->uiServiceId);
    EXPECT_EQ(12u, TrasServiceInfo_FindById(12)->uiServiceId);
    EXPECT_STREQ("3.0.0", TrasServiceInfo_FindByName("DUPLEXCHANNEL")->acVersion);
    std::vector<uint32_t> ids;
    for (int i = 0; i < 4082; ++i) {
        stru_TRAS_SERVICE *s = nullptr;
        ASSERT_EQ(0u, TrasServiceInfo_Create(("custom" + std::to_string(i)).c_str(), "1", &s));
        ids.push_back(s->uiServiceId);
        TrasServiceInfo_Destroy(s);
    }
    EXPECT_EQ(16u, ids[0]);
    EXPECT_EQ(4095u, ids[4079]);
    EXPECT_EQ(15u, ids[4080]);  // after 4080 others
    EXPECT_EQ(16u, ids[4081]);
}

TEST_F(TrasRecords, ChannelIdsSkipThoseThePeerStillUses) {
    stru_TRAS_PEER *peer = nullptr;
    uint32_t created = 0;
    ASSERT_EQ(0u, TrasPeerInfo_FindAndCreate(9, &peer, &created));
    stru_TRAS_SERVICE *svc = TrasServiceInfo_FindByName("MONITOR");
    stru_TRAS_CHANNEL *a = nullptr;
    stru_TRAS_CHANNEL *b = nullptr;
    stru_TRAS_CHANNEL *c = nullptr;
    // With the sequence at 4094 the next id is 4095.
    base_->uiChannelIdSeq = 4094;
    ASSERT_EQ(0u, TrasChannel_Create(svc, peer, &a));
    EXPECT_EQ(4095u, a->uiChannelId);
    ASSERT_EQ(0u, TrasChannel_Create(svc, peer, &b));
    EXPECT_EQ(0u, b->uiChannelId);  // wraps above 4095 to 0
    base_->uiChannelIdSeq = 4094;   // the counter comes round again
    ASSERT_EQ(0u, TrasChannel_Create(svc, peer, &c));
    // The counter gives 4095, then 0, both held by a and b, so the search moves on to 1.
    EXPECT_EQ(1u, c->uiChannelId);  // 4095 and 0 are still in use
    EXPECT_EQ(b, TrasChannel_FindById(peer, 0));
    EXPECT_EQ(11u, c->uiServiceId);
    EXPECT_EQ(9u, c->llidPeerCid);
    EXPECT_EQ(3, base_->usChannelCount.load());
    // Lookup by service finds nothing while the peer's tunnel state is 0 and finds a once it is 2.
    EXPECT_EQ(nullptr, TrasChannel_FindByService(peer, 11, 0));  // tunnel not up
    peer->ucTunnelState.store(2);
    EXPECT_EQ(a, TrasChannel_FindByService(peer, 11, 0));
    // The tunnel state goes back to 0 before the peer is destroyed.
    peer->ucTunnelState.store(0);
    ASSERT_EQ(0u, TrasPeerInfo_Destroy(peer));  // channels go back to the pool
    EXPECT_EQ(0, base_->usChannelCount.load());
    EXPECT_EQ(0u, base_->uiPeerCount.load());
}

TEST_F(TrasRecords, PoolsRefillInBatchesAndHandOutZeroedRecords) {
    EXPECT_EQ(8u, [&] {
        uint32_t n = 0;
        for (stru_TRAS_SOCKBUF *b = base_->pstSockBufPool; b; b = b->pstNext) ++n;
        return n;
    }());  // 10 made, the server's two buffers taken
    stru_TRAS_STREAM *s = TrasBase_PopStream();
    ASSERT_NE(nullptr, s);
    // The stream pool's free list holds 4 after one pop.
    EXPECT_EQ(4u, base_->stStreamPool.stFree.uiCount);
    // The dirtied state must not survive the pool: the next pop hands out a record whose state is
    // 0.
    s->enState.store(7);
    EXPECT_EQ(1u, base_->uiStreamCount.load());
    TrasBase_PushStream(s);
    EXPECT_EQ(0u, base_->uiStreamCount.load());
    s = TrasBase_PopStream();
    EXPECT_EQ(0, s->enState.load());
    TrasBase_PushStream(s);
    // A null channel is refused with 1.
    EXPECT_EQ(1u, TrasBase_PushChannel(nullptr));
    stru_TRAS_FILEHANDLE *h = TrasBase_PopFileHandle();
    h->ucReading = 1;
    TrasBase_PushFileHandle(h);
    // Pushing a file handle clears its reading flag.
    EXPECT_EQ(0, h->ucReading);
    // A socket-buffer pool refills 10 at a time when it would run dry.
    stru_TRAS_SOCKBUF *pool = Tras_Malloc_SockBuf(1);
    // Popping the only buffer would empty the pool, so 10 are added first; 11 less the one popped
    // leaves 10.
    stru_TRAS_SOCKBUF *one = TrasBase_PopSockBuf(&pool);
    ASSERT_NE(nullptr, one);
    uint32_t n = 0;
    for (stru_TRAS_SOCKBUF *b = pool; b; b = b->pstNext) ++n;
    EXPECT_EQ(10u, n);
    one->usLen = 9;
    one->pstNext = Tras_Malloc_SockBuf(2);
    // The pushed buffer brings its two chained buffers with it: 10 + 1 + 2 = 13, each with its
    // length reset to 0.
    TrasBase_PushSockBuf(&pool, one);
    n = 0;
    for (stru_TRAS_SOCKBUF *b = pool; b; b = b->pstNext) {
        EXPECT_EQ(0, b->usLen);
        ++n;
    }
    EXPECT_EQ(13u, n);
    // Frees the whole chain and clears the head pointer.
    TrasBase_FreeSockBuf(&pool);
    EXPECT_EQ(nullptr, pool);
}

}  // namespace
