// Tasks freed while their HTTP replies arrive: event-information and
// file-token tasks freed at random moments of their queries, and the
// thumbnails destroyed while picture-URL replies come in and the player
// thread reads. Replies come in random pieces so the callbacks spread.
#include <random>
#include <thread>

#include "cbmd_cdown_meta_fixture.h"
#include "cos_join_guard.h"

namespace {

[[maybe_unused]] ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new CDownOsEnv);

using namespace cdown_meta;

constexpr const char *kPieces =
    R"({"routes":{"/c/query/v3/eventdetails":{"pieces":"random"},"/c/query/v3/fileurl":{"pieces":"random"},)"
    R"("/c/query/v3/pictureurl":{"pieces":"random"}}})";

TEST_F(CDownMeta, TasksFreedWhileTheirRepliesArrive) {
    Start(kPieces);
    std::thread tokens([] {
        std::mt19937 rnd(7);
        for (int i = 0; i < 60; ++i) {
            stru_CBMD_FILE_TOKEN *t = Cbmd_CDown_GetFileToken(("fid" + std::to_string(i)).c_str(), kPeer);
            if (t == nullptr) continue;
            Cos_Sleep(rnd() % 4);
            EXPECT_EQ(0u, Cbmd_CDown_FileTokenFree(t));
        }
    });
    std::mt19937 rnd(3);
    for (int i = 0; i < 60; ++i) {
        stru_CBMD_EID_INF *t = Cbmd_CDown_GetEidInfo(("m" + std::to_string(i)).c_str(), "", 0, kPeer);
        if (t == nullptr) continue;
        Cos_Sleep(rnd() % 4);
        EXPECT_EQ(0u, Cbmd_CDown_EidInfoFree(t));
    }
    tokens.join();
    // The tables still work after all that.
    stru_CBMD_EID_INF *t = Cbmd_CDown_GetEidInfo("last", "", 0, kPeer);
    ASSERT_NE(nullptr, t);
    for (int i = 0; i < 5000 && t->ucEidState.load() == EN_CBMD_EID_STATE_SENT; ++i) Cos_Sleep(2);
    EXPECT_EQ(EN_CBMD_EID_STATE_READY, t->ucEidState.load());
    EXPECT_EQ(0u, Cbmd_CDown_EidInfoFree(t));
}

TEST_F(CDownMeta, ThumbnailsDestroyedWhileRepliesArriveAndThePlayerReads) {
    for (const char *e : {"p1", "p2", "p3", "p4"}) MakeJpeg(e);
    Start(kPieces);
    std::atomic<bool> stop{false};
    std::thread player([&] {
        while (!stop.load()) {
            Cbmd_CDown_FileIconUnBlockProcess(Cos_GetTickCount());
            Cos_Sleep(1);
        }
    });
    CosJoinGuard joined([&] { stop.store(true); }, player);
    std::mt19937 rnd(5);
    for (int round = 0; round < 12; ++round) {
        ASSERT_EQ(0u, Cbmd_CDown_FileIconInit());
        for (const char *e : {"p1", "p2", "p3", "p4"}) Ask(e);
        const uint32_t passes = rnd() % 40;
        for (uint32_t i = 0; i < passes; ++i) {
            Cbmd_CDown_FileIconBlockProcess();
            Cos_Sleep(rnd() % 3);
        }
        EXPECT_EQ(0u, Cbmd_CDown_FileIconDestory());
        EXPECT_EQ(0u, Cbmd_CDown_FileIconOpenConns());
    }
    stop.store(true);
    player.join();
    // Removed cache files make the next round fetch again: nothing else
    // to check here beyond a clean run under the sanitizers.
    ASSERT_EQ(0u, Cbmd_CDown_FileIconInit());
}

}  // namespace
