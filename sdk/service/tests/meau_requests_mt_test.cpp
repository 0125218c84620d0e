// 200 account requests in flight, replies in random pieces, cancels from a
// second thread: every handler runs exactly once, or never after a cancel
// that succeeded.
#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "cos_join_guard.h"
#include "meau.h"
#include "tras_test_store.h"
#include "tras_http_fixture.h"

namespace {

constexpr int kRequests = 200;

struct Request {
    uint32_t id = 0;
    std::atomic<int> calls{0};
    std::atomic<int> nullBodies{0};
    std::atomic<int> cancelled{0};  // 1 when a cancel returned 0
};

uint32_t OnRsp(uint32_t, const char *body, uint32_t, void *user) {
    auto *r = static_cast<Request *>(user);
    if (body == nullptr) r->nullBodies++;
    r->calls++;
    return 0;
}

// Whatever a test's body reached, its end follows the engine's teardown
// order: HTTP client, account client, store.
class MeauRequestsMt : public TrasHttpFixture {
protected:
    void TearDown() override {
        Tras_Httpclient_Destroy();
        Meau_AUC_Destroy();
        TrasTestStore_Stop();
        TrasHttpFixture::TearDown();
    }
};

TEST_F(MeauRequestsMt, HandlersRunOnceOrNeverAfterACancel) {
    TrasTestStore_Reset();
    TrasTestStore_SetAuthAddr(MECF_KEYID_OWNER, "127.0.0.1:" + std::to_string(Port()));
    ASSERT_EQ(0u, Meau_AUC_Init());
    static std::array<Request, kRequests> reqs;
    for (auto &r : reqs) {
        r.id = 0;
        r.calls = 0;
        r.nullBodies = 0;
        r.cancelled = 0;
    }
    std::atomic<int> issued{0};
    std::thread canceller([&] {
        for (int i = 0; i < kRequests; i += 3) {
            while (issued.load() <= i) std::this_thread::yield();
            if (Meau_CancelUsrNode(reqs[i].id) == 0) reqs[i].cancelled = 1;
        }
    });
    CosJoinGuard joined([&] { issued.store(kRequests); }, canceller);
    for (int i = 0; i < kRequests; ++i) {
        reqs[i].id = Meau_GetOneEventId();
        ITRD_JSON *body = iTrd_Json_CreateObject();
        iTrd_Json_AddItemToObject(body, "n", iTrd_Json_CreateNumber(i));
        ASSERT_EQ(0u, Meau_PostRequest(5, reqs[i].id, EN_MEAU_SERVER_AUTH, MECF_KEYID_OWNER, "/rand", body, nullptr,
                                       OnRsp, nullptr, &reqs[i]));
        issued.store(i + 1);
    }
    canceller.join();
    ASSERT_TRUE(WaitFor(
        [&] {
            for (auto &r : reqs) {
                if (!r.cancelled && r.calls.load() == 0) return false;
            }
            return true;
        },
        60000));
    Cos_Sleep(300);
    int cancelled = 0;
    for (auto &r : reqs) {
        if (r.cancelled) {
            ++cancelled;
            EXPECT_EQ(0, r.calls.load()) << r.id;
        } else {
            EXPECT_EQ(1, r.calls.load()) << r.id;
            EXPECT_EQ(0, r.nullBodies.load()) << r.id;
        }
    }
    EXPECT_GT(cancelled, 0);
    Tras_Httpclient_Destroy();  // the engine's teardown order: no reply arrives after this
    Meau_AUC_Destroy();
}

// A handler that is still running when the client is destroyed.
std::atomic<int> g_slowInside{0};
uint32_t OnSlowRsp(uint32_t id, const char *body, uint32_t len, void *user) {
    g_slowInside++;
    Cos_Sleep(150);
    return OnRsp(id, body, len, user);
}

// The engine's teardown ends the account client before the HTTP client:
// replies still arrive and are cut off while the nodes go away.
TEST_F(MeauRequestsMt, DestroyWhileRepliesArrive) {
    TrasTestStore_Reset();
    TrasTestStore_SetAuthAddr(MECF_KEYID_OWNER, "127.0.0.1:" + std::to_string(Port()));
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(0u, Meau_AUC_Init());
        static std::array<Request, 40> reqs;
        for (auto &r : reqs) {
            r.calls = 0;
            r.id = Meau_GetOneEventId();
            ITRD_JSON *body = iTrd_Json_CreateObject();
            ASSERT_EQ(0u, Meau_PostRequest(5, r.id, EN_MEAU_SERVER_AUTH, MECF_KEYID_OWNER, "/rand", body, nullptr,
                                           OnSlowRsp, nullptr, &r));
        }
        // A handler runs, other replies are arriving.
        g_slowInside = 0;
        ASSERT_TRUE(WaitFor([&] { return g_slowInside.load() > 0; }));
        EXPECT_EQ(0u, Meau_AUC_Destroy());
        int after = 0;
        for (auto &r : reqs) after += r.calls.load();
        Cos_Sleep(400);
        int later = 0;
        for (auto &r : reqs) {
            later += r.calls.load();
            EXPECT_LE(r.calls.load(), 1) << r.id;
        }
        EXPECT_EQ(after, later);  // no handler runs once the client is gone
    }
}

}  // namespace
