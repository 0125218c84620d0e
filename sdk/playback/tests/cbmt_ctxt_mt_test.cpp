// The cloud media transfer's three threads: a block thread and a player
// thread run the steps while the test's thread requests the generated event,
// stops it while its media arrive, and requests it again, a few rounds.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cbmd_cdown_meta_fixture.h"
#include "cbmt.h"
#include "cbmt_int.h"
#include "cos_join_guard.h"
#include "cos_run_tool.h"
#include "cos_test_file.h"

namespace {

// The environment is registered during static initialization, so it is in place before any test in
// the binary runs.
[[maybe_unused]] ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new CDownOsEnv);

// These are atomic because the callbacks run on the block and player threads while the test's
// thread reads them.
std::atomic<uint32_t> g_frames{0};
std::atomic<uint32_t> g_ready{0};

void OnStatus(uint64_t, uint32_t, uint32_t st, uint32_t code) {
    if (st == 2 && code == 0) g_ready.fetch_add(1);
}
// Counts only deliveries of kind 1.
uint32_t OnMedia(uint32_t, uint32_t kind, const uint8_t *, uint32_t, uint32_t, uint32_t) {
    if (kind == 1) g_frames.fetch_add(1);
    return 0;
}

class CbmtCtxtMt : public cdown_meta::CDownMeta {};

TEST_F(CbmtCtxtMt, StopWhileReceivingFreesAndReusesTheContext) {
    const std::string clip = dir_.Sub("clip.h264");
    ASSERT_EQ(0, CosRunTool("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 100 -c:v "
                            "libx264 -g 25 -bf 0 -pix_fmt yuv420p -f h264 " + clip)
                     .status);
    ASSERT_EQ(0, CosRunTool(CosPython() + " " + CosTestSourceDir() +
                            "/../../transport/tests/servers/cbmt_event_gen.py --in " + clip + " --out " + Serve() +
                            " --eid ev1 --file-size 65536 --path /")
                     .status);
    Start(R"({"cloud":{"event_des":{"ev1":)" + CosReadFile(Serve() + "/ev1.json") + "}}}");
    ASSERT_EQ(0u, Cbmt_CloudViewer_Init());
    std::atomic<bool> run{true};
    // The thread sleeps 1 ms only when Cbmt_CloudVa_Block returns 0; otherwise it calls again at
    // once.
    std::thread block([&run] {
        while (run.load()) {
            if (Cbmt_CloudVa_Block() == 0) Cos_Sleep(1);
        }
    });
    CosJoinGuard joined([&run] { run.store(false); }, block);
    std::thread player([&run] {
        while (run.load()) {
            // The player step is given the current tick on every call.
            if (Cbmt_CloudVa_UnBlock(Cos_GetTickCount()) == 0) Cos_Sleep(1);
        }
    });
    joined.Add(player);
    // Polls for up to 20000 × 1 ms (about 20 s), then evaluates once more so the result reflects
    // the last state.
    auto waitFor = [](auto done) {
        for (int i = 0; i < 20000 && !done(); ++i) Cos_Sleep(1);
        return done();
    };
    uint32_t last = 0;
    for (int round = 0; round < 4; ++round) {
        const uint32_t before = g_frames.load();
        uint32_t road = 0;
        ASSERT_EQ(0u, Cbmt_Cloud_Request("ev1", cdown_meta::kPeer, 1, "20260101", OnStatus, OnMedia, &road));
        if (round > 0) {
            // A request made after a stopped round gets the previous road id plus one.
            EXPECT_EQ(last + 1, road);
        }
        last = road;
        // Paused and resumed, seeked, then stopped with media on their way.
        EXPECT_EQ(0u, Cbmt_Cloud_Pause(road));
        EXPECT_EQ(0u, Cbmt_Cloud_Resume(road));
        ASSERT_TRUE(waitFor([before] { return g_frames.load() > before; })) << round;
        Cbmt_Cloud_SetPlayTime(road, 1000);
        EXPECT_EQ(0u, Cbmt_Cloud_StopStream(road, 3));
        // The next round starts only after CheckRoadId reports 1 for the stopped road.
        ASSERT_TRUE(waitFor([road] { return Cbmt_Cloud_CheckRoadId(road) == 1; })) << round;
    }
    // Both threads are stopped and joined before Destory, so neither calls into the viewer while
    // it is torn down.
    run.store(false);
    block.join();
    player.join();
    EXPECT_EQ(0u, Cbmt_CloudViewer_Destory());
}

}  // namespace
