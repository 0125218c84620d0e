// Threads against the account module: the transport's callbacks on one
// thread, logins and logouts on another, and the peer-record functions on a
// third, over one record and one peer list.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cbau.h"
#include "cbau_test_util.h"
#include "tras.h"

namespace {

// Runs the transport in manual mode as a streamer base before the account module starts with flag
// 0, so Cbau_Start in the test has a transport to start.
class CbauRace : public CbauFixture {
protected:
    void SetUp() override {
        CbauFixture::SetUp();
        ASSERT_EQ(0u, Tras_SetManualMode(1));
        ASSERT_EQ(0u, Tras_Init(EN_TRAS_BASE_STREAMER));
        ASSERT_EQ(0u, Cbau_Init(0));
    }
    void TearDown() override {
        // Undoes SetUp in reverse order: the module stops while the transport still exists, and
        // manual mode is cleared only after the transport is destroyed.
        Cbau_Stop();
        Tras_Destroy();
        Tras_SetManualMode(0);
        CbauFixture::TearDown();
    }
};

TEST_F(CbauRace, CallbacksLoginsAndPeerRecordsShareTheRecord) {
    CbauSaRecorder sa;
    // Records for cids 1 to 4; even cids get status 11 and odd ones status 2, each with its cid as
    // request id (cid 3: status 2, request id 3).
    for (uint64_t cid = 1; cid <= 4; ++cid) CbauNewPeer(cid, cid % 2 == 0 ? 11 : 2, 0, static_cast<uint32_t>(cid));
    std::atomic<bool> done{false};
    std::atomic<uint32_t> events{0};
    std::thread transport([&] {
        constexpr uint8_t kAuther[] = {10, 11, 12, 100};
        constexpr uint8_t kServer[] = {2, 3, 8, 20, 23};
        constexpr uint32_t kSub[] = {1, 2, 3, 16, 17, 19, 20};
        for (uint32_t i = 0; i < 3000; ++i) {
            Cbau_SelfDevAutherStatus(kAuther[i % 4], i);
            Cbau_MediaServerStatus(kServer[i % 5]);
            // Cids run 1 to 6, so 5 and 6 start without a record; with 6 cids against 7
            // sub-states, every pairing comes round once in 42 rounds.
            Cbau_PeerListProcSubStatus(1 + i % 6, kSub[i % 7]);
            events.fetch_add(1);
        }
        done = true;
    });
    std::thread records([&] {
        uint32_t req = 100;
        // Each round takes a free record under the lock, then looks it up by request id and cid;
        // when req reaches a multiple of 16, such as 112, the list is reset.
        while (!done) {
            if (stru_CBAU_CID_INF *p = Cbau_GetFreePeerNode()) {
                Cbau_Lock();
                p->llCid = 1 + req % 6;
                p->uiCidStatus = 11;
                p->uiReqId = ++req;
                p->ucAddReport = 1;
                Cbau_UnLock();
            }
            Cbau_Lock();
            if (stru_CBAU_CID_INF *p = Cbau_FindPeerCidByReqId(req)) p->uiReqId = 0;
            if (stru_CBAU_CID_INF *p = Cbau_FindPeerCidFromListByCid(1 + req % 6)) p->uiChildStatus = 0;
            Cbau_UnLock();
            if (req % 16 == 0) Cbau_ResetPeerCidList();
            else ++req;
        }
    });
    uint32_t logins = 0;
    // Login and logout alternate on the main thread until the transport thread is done, and each
    // call must return 0 while the other threads run.
    while (!done) {
        EXPECT_EQ(0u, Cbau_Start());
        EXPECT_EQ(0u, Cbau_Stop());
        ++logins;
    }
    transport.join();
    records.join();
    EXPECT_EQ(3000u, events.load());
    EXPECT_GT(logins, 0u);
    EXPECT_GT(sa.Count(), 0u);
}

}  // namespace
