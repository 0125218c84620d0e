// A recording's consumer reading both media while another thread pauses,
// resumes, seeks and changes the live delay, and a writer fills the play
// caches: reads never fail (a seek the caches cannot serve after all goes
// to the source instead of ending the stream), nothing races.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "cbmd_player.h"
#include "cbmd_player_int.h"
#include "cbmd_stream_fixture.h"
#include "medt_playcache.h"

namespace {

[[maybe_unused]] ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new CbmdOsEnv);

TEST(CbmdPlayerCtrlMt, ControlsFromAnotherThreadWhileTheConsumerReads) {
    ASSERT_EQ(0u, Medt_VideoPlayCache_Init());
    ASSERT_EQ(0u, Medt_AudioPlayCache_Init());
    // Manual mode is switched on before Init and off again only after Destory, so the final stop
    // is completed by the explicit Cbmd_Player_TaskPass calls below.
    Cbmd_Player_SetManualMode(1);
    ASSERT_EQ(0u, Cbmd_Player_Init());
    // The player is built by hand. Its caches are keyed by the PLAYER owner, the player's own id
    // and the record stream type, so that Cbmd_Player_CreateAVTrak can attach to them. The media
    // types must be set before that call.
    stru_CBMD_PLAYER *p = Cbmd_Player_Alloc();
    const uint32_t id = p->uiPlayerId.load();
    p->ucPlayerType.store(EN_CBMD_PLAYER_TYPE_RECORD);
    stru_MEDT_PLAY_CACHE *vc = Medt_VPlay_CreateWriteHandle(MEDT_PLAY_OWNER_PLAYER, id, MEDT_PLAY_STREAM_TYPE_RECORD,
                                                            MEDT_VIDEO_H264_NALU, 480, 640);
    stru_MEDT_PLAY_CACHE *ac = Medt_APlay_CreateWriteHandle(MEDT_PLAY_OWNER_PLAYER, id, MEDT_PLAY_STREAM_TYPE_RECORD,
                                                            MEDT_AUDIO_AAC, 16000, 1, 16);
    p->stAVDes.stVideoDes.uiVideoType = MEDT_VIDEO_H264_NALU;
    p->stAVDes.stAudioDes.uiAudioType = MEDT_AUDIO_AAC;
    ASSERT_EQ(0u, Cbmd_Player_CreateAVTrak(p, id, MEDT_PLAY_OWNER_PLAYER));
    p->pstAVSync = Cbmd_Player_AVSyncAlloc();
    Cbmd_Player_SetAVSyncType(p->pstAVSync, 4);  // unpaced: the test runs as fast as it can
    // RUNNING is stored only after the tracks and the sync exist, so the reader never finds a
    // running player without them.
    p->ucPlayerFsm.store(EN_CBMD_PLAYER_FSM_RUNNING);
    Cbmd_Player_Release(p);

    constexpr uint32_t kFrames = 3000;
    std::atomic<bool> done{false};
    // Writes 3000 frames at 40 ms steps from 1000 ms, with a key frame every 25th. A write that
    // returns 0 is retried after a yield until it fits or done is set.
    std::thread writer([&] {
        uint8_t buf[300] = {};
        for (uint32_t i = 0; i < kFrames && !done.load(); ++i) {
            std::memcpy(buf, &i, sizeof(i));
            uint32_t err = 0;
            const uint32_t ms = 1000 + i * 40;
            while (Medt_VPlay_WriteFrame(vc, buf, sizeof(buf), i % 25 == 0 ? 1 : 0, 1700000000, ms, i, &err) == 0 &&
                   !done.load()) {
                std::this_thread::yield();
            }
            while (Medt_APlay_WriteFrame(ac, buf, 100, 1700000000, ms, i, &err) == 0 && !done.load()) {
                std::this_thread::yield();
            }
        }
    });
    // Each round pauses and resumes. Every 7th round seeks relative (n 14 gives 1820 ms), and
    // every 11th seeks absolute (n 11 gives 1440 ms). The live delay cycles through levels 0 to 3.
    std::thread control([&] {
        for (uint32_t n = 0; !done.load(); ++n) {
            EXPECT_EQ(0u, Cbmd_Player_PauseStream(id));
            EXPECT_EQ(0u, Cbmd_Player_ResumeStream(id));
            if (n % 7 == 0) {
                EXPECT_EQ(0u, Cbmd_Player_SeekStream(id, (n * 130) % 100000));
            }
            if (n % 11 == 0) {
                EXPECT_EQ(0u, Cbmd_Player_SeekStreamEx(id, 1000 + (n * 40) % 100000, 1700000000));
            }
            EXPECT_EQ(0u, Cbmd_Player_SetLiveVideoDelay(id, static_cast<uint8_t>(n % 4)));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    uint32_t got = 0;
    bool failed = false;
    // The main thread reads for two seconds. Empty reads are allowed; any nonzero return counts as
    // a failure.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end) {
        uint8_t *f = nullptr;
        uint32_t len = 0, t = 0;
        if (Cbmd_Player_GetVideoRaw(id, &f, &len, &t, nullptr) != 0) {
            failed = true;
            break;
        }
        if (len != 0) ++got;
        if (Cbmd_Player_GetAudioRaw(id, &f, &len, &t, nullptr) != 0) {
            failed = true;
            break;
        }
    }
    // Setting done also ends the writer's retry loops, so both joins return.
    done.store(true);
    writer.join();
    control.join();
    EXPECT_FALSE(failed);
    EXPECT_GT(got, 0u);
    ASSERT_EQ(0u, Cbmd_Player_StopStream(id));
    // The loop runs CBMD_PLAYER_STOP_PASSES + 2 passes between the stop and Destory.
    for (uint32_t i = 0; i <= CBMD_PLAYER_STOP_PASSES + 1; ++i) Cbmd_Player_TaskPass(0);
    EXPECT_EQ(0u, Cbmd_Player_Destory());
    Cbmd_Player_SetManualMode(0);
    // The write handles are deleted after the player is destroyed and before the cache modules
    // themselves.
    Medt_VPlay_deleteWriteHandle(vc);
    Medt_APlay_deleteWriteHandle(ac);
    Medt_VideoPlayCache_Destroyed();
    Medt_AudioPlayCache_Destroyed();
}

}  // namespace
