// Cloud plays started and stopped in a loop while their slices arrive: the
// block step and the non-blocking step run on threads of their own, as the
// block thread and the player thread do, and the test's thread starts,
// pauses, seeks and stops tasks meanwhile. Every task must be freed and
// nothing may race (run under ThreadSanitizer).
#include <atomic>
#include <thread>

#include "cbmd_cdown_play_fixture.h"
#include "cos_join_guard.h"

namespace {

[[maybe_unused]] ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new CDownOsEnv);

using namespace cdown_play;

TEST_F(CDownPlay, PlaysStoppedInALoopWhileSlicesArrive) {
    StartPlay();
    std::atomic<bool> run{true};
    std::thread block([&] {
        while (run.load()) {
            if (Cbmd_CDown_PlayBlockProcess() == 0) Cos_Sleep(1);
        }
    });
    CosJoinGuard joined([&] { run.store(false); }, block);
    std::thread player([&] {
        while (run.load()) {
            Cbmd_CDown_PlayUnBlockProcess(Cos_GetTickCount());
            Cos_Sleep(1);
        }
    });
    joined.Add(player);
    std::vector<uint32_t> ids;
    for (int round = 0; round < 8; ++round) {
        const size_t before = Reports::Get().All().size();
        const uint32_t id = Play();
        ASSERT_NE(0u, id);
        ids.push_back(id);
        // Wait until it downloads (or at most 10 s), then disturb it.
        for (int i = 0; i < 5000 && Reports::Get().All().size() == before; ++i) Cos_Sleep(2);
        Cos_Sleep(static_cast<uint32_t>(5 * round));
        if (round % 3 == 1) Cbmd_CDown_PlayPause(id);
        if (round % 3 == 2) Cbmd_CDown_PlaySeek(id, ev_->slices[0].endstamp, ev_->slices[0].endtime);
        EXPECT_EQ(0u, Cbmd_CDown_PlayStop(id));
    }
    // Every stopped task is freed by the two steps.
    for (uint32_t id : ids) {
        for (int i = 0; i < 5000 && Cbmd_CDown_PlayCheck(id) == 0; ++i) Cos_Sleep(2);
        EXPECT_EQ(1u, Cbmd_CDown_PlayCheck(id)) << id;
    }
    run.store(false);
    block.join();
    player.join();
    EXPECT_TRUE(Reports::Get().Has({2, 0}));
}

}  // namespace
