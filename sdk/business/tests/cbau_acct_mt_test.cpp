// Account operations on one thread while reply handlers run on another (as
// on "HttpClientThread") and the account file is written on a third, over
// one record and one peer list.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "cbau.h"
#include "cbau_test_util.h"
#include "tras.h"

namespace {

// Each test brings up Tras in manual mode and Cbau with flag 1. It then marks the device
// authenticated, so the peer-list operations are not refused.
class CbauAcctRace : public CbauFixture {
protected:
    void SetUp() override {
        CbauFixture::SetUp();
        ASSERT_EQ(0u, Tras_SetManualMode(1));
        ASSERT_EQ(0u, Tras_Init(EN_TRAS_BASE_VIEWER));
        ASSERT_EQ(0u, Cbau_Init(1));
        Cbau_SelfDevAutherStatus(12, 0);
    }
    // Stops Cbau before Tras goes, the reverse of SetUp.
    void TearDown() override {
        Cbau_Stop();
        Tras_Destroy();
        Tras_SetManualMode(0);
        CbauFixture::TearDown();
    }
};

// Three threads share one record: the reply handlers, a loop that saves and loads the file, and
// the operations on the test thread.
TEST_F(CbauAcctRace, OperationsAndRepliesShareTheRecord) {
    CbauSaRecorder sa;
    std::atomic<bool> done{false};
    std::thread replies([&] {
        const char *bodies[] = {
            R"({"code":1000,"data":{"session_id":"S","mid":"M","route":{"user_url":"127.0.0.1:1"}}})",
            R"({"code":1000,"ts":"T"})", R"({"code":2204})", R"({"code":2208})", "{}", "{{", nullptr};
        // There are 7 bodies against 5 handlers. Since 7 and 5 share no factor, every 35 calls
        // pair each body with each handler once, the nullptr body included.
        for (uint32_t i = 0; i < 1500; ++i) {
            const char *b = bodies[i % 7];
            const uint32_t id = 1 + i % 40;
            switch (i % 5) {
                case 0: Cbau_ProcUsrLoginOperation(id, b, 0, nullptr); break;
                case 1: Cbau_ProcAddPeerCidRsp(id, b, 0, nullptr); break;
                case 2: Cbau_ProcUpdatePeerCidRsp(id, b, 0, nullptr); break;
                case 3: Cbau_ProcDeltePeerCidRsp(id, b, 0, nullptr); break;
                default: Cbau_ProcTaskPointRsp(id, b, 0, nullptr); break;
            }
        }
        done.store(true);
    });
    // Writes and reads the account file against both other threads until the reply thread is done.
    std::thread saver([&] {
        while (!done.load()) {
            Cbau_SaveCfg(Cbau_GetMgr(), 1);
            Cbau_LoadCfg(0);
        }
    });
    uint32_t n = 0;
    // Keeps going after the replies end until at least 200 operations have run, so the loop does
    // work even when the reply thread finishes first.
    while (!done.load() || n < 200) {
        stru_CBAU_PEER_INF peer{};
        peer.llCid = 1 + n % 30;
        std::snprintf(peer.aucUsr, sizeof(peer.aucUsr), "u%u", n % 3);
        std::snprintf(peer.aucPasswd, sizeof(peer.aucPasswd), "p");
        const uint32_t id = 1 + n % 40;
        switch (n % 6) {
            case 0: Cbau_UsrAddPeerCid(id, &peer); break;
            case 1: Cbau_UsrUpdatePeerCid(id, &peer); break;
            case 2: Cbau_UsrDeletePeerCid(peer.llCid, id); break;
            case 3: Cbau_UsrLoginByEmail("a@x", "pw", id); break;
            case 4: {
                stru_CBAU_PEER_INF *list = nullptr;
                uint32_t count = 0;
                Cbau_GetPeerCidlist(&list, &count);
                // The copied list is the caller's to free.
                if (list != nullptr) COS_FREE(list);
                break;
            }
            default: {
                const char *sid = nullptr;
                Cbau_GetUsrSessionId(&sid);
                Cbau_UsrFreshPeerCidlist(id);
                break;
            }
        }
        ++n;
    }
    replies.join();
    saver.join();
    // The only end checks are that the peer count stayed within its cap and that at least one
    // report was recorded; otherwise the run passes by finishing.
    EXPECT_LE(Cbau_GetMgr()->uiPeerCount, CBAU_PEER_MAX);
    EXPECT_GT(sa.Count(), 0u);
}

}  // namespace
