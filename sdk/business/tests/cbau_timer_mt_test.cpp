// Ticks on one thread (as on the module's message manager), timer replies
// on another (as on "HttpClientThread") and peer sub-state callbacks on a
// third (as on "TrasEventCBThread"), over one record and one peer list.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "cbau.h"
#include "cbau_test_util.h"
#include "tras.h"

namespace {

// Fixture for the race test. It brings up the transport in manual mode as a viewer and the account
// module with flag 1, then marks the device authenticated.
class CbauTimerRace : public CbauFixture {
protected:
    void SetUp() override {
        CbauFixture::SetUp();
        ASSERT_EQ(0u, Tras_SetManualMode(1));
        ASSERT_EQ(0u, Tras_Init(EN_TRAS_BASE_VIEWER));
        ASSERT_EQ(0u, Cbau_Init(1));
        // The timer test shows that ticks count only after this status. Without it, uiTimerCnt
        // would stay 0 and the final expectation would fail.
        Cbau_SelfDevAutherStatus(12, 0);
    }
    void TearDown() override {
        Cbau_Stop();
        Tras_Destroy();
        Tras_SetManualMode(0);
        CbauFixture::TearDown();
    }
};

TEST_F(CbauTimerRace, TicksRepliesAndPeerCallbacksShareTheRecord) {
    CbauSaRecorder sa;
    // Twenty peers: even CIDs get status 2, odd ones 11, all with child status 1. The callbacks
    // below target 1 + i % 20, so they reach each of them in turn.
    for (uint64_t cid = 1; cid <= 20; ++cid) CbauNewPeer(cid, cid % 2 == 0 ? 2 : 11, 1);
    std::atomic<bool> done{false};
    std::thread replies([&] {
        const std::string list = R"({"code":1000,"ts":"t","data":[{"cid":"3","cuser":"u","cpasswd":"p"},)"
                                 R"({"cid":"40","cuser":"u","cpasswd":"p"}]})";
        // The five bodies cover a session answer, code 1004, unparsable text, no body and a
        // two-entry list. Slot 3 is never read, because case 3 calls the address reply with a code
        // instead. 1500 calls make 300 rounds of the five.
        const char *bodies[] = {R"({"code":1000,"ts":"T","data":{"mid":"M"}})", R"({"code":1004})", "{{", nullptr,
                                list.c_str()};
        for (uint32_t i = 0; i < 1500; ++i) {
            const char *b = bodies[i % 5];
            switch (i % 5) {
                case 0: Cbau_ProcAutherSessionRsp(i, b, 0, nullptr); break;
                case 1: Cbau_ProcRefreshUsrRsp(i, b, 0, nullptr); break;
                case 2: Cbau_ProcQueryAccountInfRsp(i, b, 0, nullptr); break;
                case 3: Cbau_ProcrRegetUsrAddrRsp(i, i % 3, nullptr); break;
                default: Cbau_ProcSyncCidlistRsp(i, b, 0, nullptr); break;
            }
        }
        done.store(true);
    });
    std::thread peers([&] {
        uint32_t i = 0;
        // Sub-status callbacks keep coming until the reply thread finishes, cycling states 0 to 7.
        while (!done.load()) {
            Cbau_PeerListProcSubStatus(1 + i % 20, i % 8);
            ++i;
        }
    });
    uint32_t n = 0;
    // Ticks go on until the replies are done and at least 200 ticks have run. Every 50th tick also
    // applies a sync result, so that path races too.
    while (!done.load() || n < 200) {
        Cbau_Proc_TimerMsg();
        if (n % 50 == 0) Cbau_ProcCidListSyncResult(n % 2);
        ++n;
    }
    replies.join();
    peers.join();
    // No reply's outcome is checked. The test passes when all threads finish and the counter
    // reached the 200 the loop guarantees.
    EXPECT_GE(Cbau_GetMgr()->uiTimerCnt, 200u);
}

}  // namespace
