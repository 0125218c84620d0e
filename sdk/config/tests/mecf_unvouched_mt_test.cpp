// Records of peers known only from their own word (made-up peers of a
// flood among them) used on other threads: the server's answers for such a
// peer while the flood pushes removed records off the dirty list, and a
// keeper vouching for a peer whose slot tests keep coming.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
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

// Runs `a` and `b` on two threads released together, `rounds` times; the
// test's thread runs `setup` before each round and `check(round)` after it.
// The workers spin for the release, so both are running when it comes.
void RaceRounds(uint32_t rounds, const std::function<void()> &setup, const std::function<void()> &a,
                const std::function<void()> &b, const std::function<void(uint32_t)> &check) {
    std::atomic<uint32_t> released{0};
    std::atomic<uint32_t> finished{0};
    std::atomic<bool> stop{false};
    auto worker = [&](const std::function<void()> &fn) {
        for (uint32_t seen = 0;; ++seen) {
            while (released.load() == seen && !stop.load()) std::this_thread::yield();
            if (stop.load()) return;
            fn();
            finished.fetch_add(1);
        }
    };
    std::vector<std::thread> workers;
    CosJoinGuard joined([&] { stop.store(true); }, workers);
    workers.emplace_back(worker, std::cref(a));
    workers.emplace_back(worker, std::cref(b));
    for (uint32_t i = 0; i < rounds; ++i) {
        setup();
        if (::testing::Test::HasFatalFailure()) return;
        finished.store(0);
        released.fetch_add(1);
        while (finished.load() < 2) std::this_thread::yield();
        check(i);
        if (::testing::Test::HasFatalFailure()) return;
    }
    stop.store(true);
    for (std::thread &t : workers) t.join();
}

// The peer's record is there, vouched for and kept, and (a viewer) in the
// attention list.
void ExpectKept(uint64_t key, uint32_t round) {
    MecfLockGuard lock;
    const stru_MECF_KEYID_INF *p = Mecf_MemKeyIdGet(key);
    ASSERT_NE(p, nullptr) << "round " << round;
    ASSERT_EQ(p->uiKept, 1u) << "round " << round;
    ASSERT_EQ(p->uiUnvouched, 0u) << "round " << round;
    ASSERT_EQ(p->uiVisitor, 0u) << "round " << round;
    ASSERT_NE(Mecf_ListFind<stru_MECF_ATTENTION>(&g_stMecfMgr.stAttentionList,
                                                 [&](stru_MECF_ATTENTION *a) { return a->ullKeyId == key; }),
              nullptr)
        << "round " << round;
}

// Each of 3,000 rounds: the peer forgotten and `setup` run, then `other`
// and a keeper's Mecf_AddKeyId(key) released together; the keeper's add,
// reported done, leaves the peer kept.
void RaceAKeeper(uint64_t key, const std::function<void()> &setup, const std::function<void()> &other) {
    uint32_t rc = COS_OK;
    RaceRounds(
        Rounds(3000),
        [&] {
            Mecf_RmvMemKeyId(key);
            Mecf_MemAttentionRmv(key);
            Mecf_MemDirtyRmvProc(&g_stMecfMgr);
            setup();
        },
        other, [&] { rc = Mecf_AddKeyId(key, EN_MECF_SERVICE_TYPE_VIEWER); },
        [&](uint32_t round) {
            ASSERT_EQ(rc, COS_OK) << "round " << round;
            ExpectKept(key, round);
        });
}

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

// The cap on made-up peers drops the oldest for a newcomer; a keeper
// vouching for that oldest one at the same moment keeps it.
TEST_F(MecfUnvouchedMt, ANewMadeUpPeerNeverDropsAPeerAKeeperVouchesForMeanwhile) {
    Mecf_RecorderEnable(false);
    constexpr uint64_t kTarget = 930000;
    constexpr uint64_t kOthers = 930001;  // then the rest of the cap
    uint64_t newcomer = 940000;
    RaceAKeeper(
        kTarget,
        [&] {
            for (uint64_t k = kOthers; k < kOthers + MECF_KEYID_UNVOUCHED_MAX; ++k) Mecf_RmvMemKeyId(k);
            Mecf_RmvMemKeyId(newcomer++);
            // The target first: the oldest of a full cap.
            ASSERT_EQ(Mecf_AddUnvouchedKeyId(kTarget, EN_MECF_SERVICE_TYPE_VIEWER), COS_OK);
            for (uint64_t k = kOthers; k < kOthers + MECF_KEYID_UNVOUCHED_MAX - 1; ++k) {
                ASSERT_EQ(Mecf_AddUnvouchedKeyId(k, EN_MECF_SERVICE_TYPE_VIEWER), COS_OK);
            }
        },
        [&] { Mecf_AddUnvouchedKeyId(newcomer, EN_MECF_SERVICE_TYPE_VIEWER); });
}

// A visit ending while a keeper adds the same peer: the keeper's add,
// reported done, leaves the peer kept with its attention entry.
TEST_F(MecfUnvouchedMt, AVisitEndingWhileAKeeperAddsThePeerLeavesItKept) {
    Mecf_RecorderEnable(false);
    constexpr uint64_t kPeer = 950000;
    RaceAKeeper(
        kPeer, [&] { ASSERT_EQ(Mecf_AddVisitorKeyId(kPeer, EN_MECF_SERVICE_TYPE_VIEWER), COS_OK); },
        [&] { Mecf_RmvVisitorKeyId(kPeer); });
}

// The attention list's trim forgetting a long-silent peer while a keeper
// adds it again: the keeper's add, renewing the entry, either comes first
// (and the trim skips the peer) or after (and makes it anew).
TEST_F(MecfUnvouchedMt, AnAttentionTrimWhileAKeeperAddsThePeerLeavesItKept) {
    Mecf_RecorderEnable(false);
    constexpr uint64_t kPeer = 960000;
    constexpr uint64_t kOther = 960001;
    constexpr uint32_t kInterval = 100;
    const int64_t now = MecfFakeClock::Now();
    ASSERT_EQ(Mecf_SetAttentionInfo(1, kInterval), COS_OK);
    RaceAKeeper(
        kPeer,
        [&] {
            ASSERT_EQ(Mecf_AddKeyId(kPeer, EN_MECF_SERVICE_TYPE_VIEWER), COS_OK);
            // Silent longest, past the interval: the trim's choice.
            {
                MecfLockGuard lock;
                Mecf_ListFind<stru_MECF_ATTENTION>(&g_stMecfMgr.stAttentionList, [&](stru_MECF_ATTENTION *a) {
                    return a->ullKeyId == kPeer;
                })->uiLastOnline = static_cast<uint32_t>(now - 1000);
            }
            ASSERT_EQ(Mecf_MemAttentionAdd(kOther, static_cast<uint32_t>(now - 500), 1), COS_OK);
        },
        [&] { Mecf_MemAttentionCheck(&g_stMecfMgr, now + kInterval / 2); });
}

}  // namespace
