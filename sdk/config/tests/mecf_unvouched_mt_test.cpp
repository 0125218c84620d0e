// Records of peers known only from their own word (made-up peers of a
// flood among them) used on other threads: the server's answers for such a
// peer while the flood pushes removed records off the dirty list, and a
// keeper vouching for a peer whose slot tests keep coming.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "cos_join_guard.h"
#include "mecf_sync_int.h"
#include "mecf_test_util.h"

namespace {

// Rounds of the test's own thread; MECF_MT_ROUNDS makes a longer run by hand.
uint32_t Rounds(uint32_t uiCi) {
    const char *env = getenv("MECF_MT_ROUNDS");
    return env != nullptr ? static_cast<uint32_t>(strtoul(env, nullptr, 10)) : uiCi;
}

// A support answer of the server listing `units` businesses.
std::string SupportAnswer(uint32_t units) {
    std::string list;
    for (uint32_t i = 0; i < units; ++i) list += (i ? "," : "") + ("\"B_UNIT" + std::to_string(i) + "\":{}");
    return R"({"code":1000,"ts":"s1","data":{"business":{)" + list + "}}}";
}

using MecfUnvouchedMt = MecfStoreTest;

// Every record the answers use can be freed by the flood's trim or the dirty
// pass (run here far faster than the store's), so any use after the record
// is freed shows under the address sanitizer.
TEST_F(MecfUnvouchedMt, AnswersForAMadeUpPeerWhileMadeUpPeersFlood) {
    Mecf_RecorderEnable(false);  // keep memory flat over long runs
    constexpr uint64_t kPeer = 900000;
    const std::string support = SupportAnswer(400);
    const char *business = R"({"code":1000,"ts":"b1","data":{"business":{"B_UNIT1":{"enable":"1"},"B_UNIT2":{}}}})";
    std::atomic<bool> done{false};
    std::atomic<uint64_t> made{0};
    std::thread flood([&] {
        for (uint64_t cid = 1000000; !done.load(); ++cid) {
            if (Mecf_AddUnvouchedKeyId(cid, EN_MECF_SERVICE_TYPE_VIEWER) == COS_OK) made.fetch_add(1);
        }
    });
    CosJoinGuard joined([&] { done.store(true); }, flood);
    std::thread dirty([&] {
        while (!done.load()) Mecf_MemDirtyRmvProc(&g_stMecfMgr);
    });
    joined.Add(dirty);
    const uint32_t rounds = Rounds(300);
    for (uint32_t i = 0; i < rounds; ++i) {
        ASSERT_EQ(Mecf_AddUnvouchedKeyId(kPeer, EN_MECF_SERVICE_TYPE_VIEWER), COS_OK);
        // Each may find the record gone already: only its memory matters here.
        Mecf_ParseQueryRsp(kPeer, EN_MECF_QUERY_TYPE_BUSSUPPORT, support.c_str(), nullptr);
        Mecf_ParseQueryRsp(kPeer, EN_MECF_QUERY_TYPE_BUSINESS, business, nullptr);
        Mecf_SyncFileKeyIdEngServiceInf(kPeer);
        Mecf_SyncFileKeyIdEngTsInf(kPeer);
    }
    done.store(true);
    flood.join();
    dirty.join();
    EXPECT_GT(made.load(), MECF_DIRTY_UNVOUCHED_MAX);
    // The flood's removed records stay bounded.
    Mecf_MemDirtyRmvProc(&g_stMecfMgr);
    EXPECT_LE(Mecf_MemDirtyCount(), MECF_DIRTY_UNVOUCHED_MAX);
}

// A keeper's or the server's add racing the peer's own slot tests:
// whatever order they take, the add ends with the peer vouched for and
// marked as that add's (kept, or a visitor whose visit can end), so its
// state can be set and its record outlives a flood of made-up peers.
TEST_F(MecfUnvouchedMt, APeerVouchedForWhileItsSlotTestsComeEndsVouched) {
    Mecf_RecorderEnable(false);
    constexpr uint64_t kPeer = 910000;
    std::atomic<bool> done{false};
    std::thread tests([&] {
        while (!done.load()) Mecf_AddUnvouchedKeyId(kPeer, EN_MECF_SERVICE_TYPE_VIEWER);
    });
    CosJoinGuard joined([&] { done.store(true); }, tests);
    const uint32_t rounds = Rounds(3000);
    for (const bool visitor : {false, true}) {
        for (uint32_t i = 0; i < rounds; ++i) {
            Mecf_RmvMemKeyId(kPeer);  // back to a stranger (none there is fine)
            ASSERT_EQ(Mecf_AddUnvouchedKeyId(kPeer, EN_MECF_SERVICE_TYPE_VIEWER), COS_OK);
            ASSERT_EQ(visitor ? Mecf_AddVisitorKeyId(kPeer, EN_MECF_SERVICE_TYPE_VIEWER)
                              : Mecf_AddKeyId(kPeer, EN_MECF_SERVICE_TYPE_VIEWER),
                      COS_OK);
            ASSERT_EQ(Mecf_KeyIdIsUnvouched(kPeer), 0u) << "visitor " << visitor << " round " << i;
            {
                MecfLockGuard lock;
                const stru_MECF_KEYID_INF *p = Mecf_MemKeyIdGet(kPeer);
                ASSERT_NE(p, nullptr) << "visitor " << visitor << " round " << i;
                ASSERT_EQ(visitor ? p->uiVisitor : p->uiKept, 1u) << "visitor " << visitor << " round " << i;
            }
            ASSERT_EQ(Mecf_SetAuthStatus(kPeer, 1, 0), COS_OK) << "visitor " << visitor << " round " << i;
            Mecf_MemDirtyRmvProc(&g_stMecfMgr);  // the removed records age out
        }
    }
}

}  // namespace
