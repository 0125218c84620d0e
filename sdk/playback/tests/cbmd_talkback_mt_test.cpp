// Talk-back under concurrency. End to end: a consumer thread pulls the
// current DC player every 20 ms, as the object interface does, while the
// tras_tool viewer closes its push channel and opens a new one in a loop
// (the transport's event thread opens and stops players, the player thread
// closes them, the consumer reads across both). In the pool alone: a
// consumer reads and a second thread asks for the description and ids of
// players that a control thread starts, feeds and stops while a third
// thread runs the passes that close them (each close after the design's 21
// passes). Cycles: CBMD_TALKBACK_CYCLES (default 4 end to end, 10 in the
// pool; the long form by hand sets it higher).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdlib>
#include <thread>

#include "cbmd_player_int.h"
#include "cbmd_talkback_fixture.h"
#include "cos_join_guard.h"

namespace {

[[maybe_unused]] ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new CbmdOsEnv);

int Cycles(int fallback) {
    const char *e = std::getenv("CBMD_TALKBACK_CYCLES");
    return e != nullptr && std::atoi(e) > 0 ? std::atoi(e) : fallback;
}

TEST_F(CbmdTalkback, PullsWhileTheViewerClosesAndReopensItsPush) {
    std::string h264, aac;
    ASSERT_NO_FATAL_FAILURE(TrasMakeSources(dir_, 2, &h264, &aac));
    ASSERT_NO_FATAL_FAILURE(ConnectViewer());
    ASSERT_EQ(0, JsonInt(viewer_->Cmd("feed " + h264 + " " + aac), "ret"));

    std::atomic<uint32_t> current{0};
    std::atomic<bool> run{true};
    std::atomic<uint32_t> frames{0};
    std::thread consumer([&] {
        while (run.load()) {
            uint8_t *f = nullptr;
            uint32_t len = 0;
            uint32_t ts = 0;
            if (Cbmd_Player_GetAudioRaw(current.load(), &f, &len, &ts, nullptr) == 0 && len != 0) {
                // The frame is ours until the next read: touch every byte.
                uint32_t sum = 0;
                for (uint32_t i = 0; i < len; ++i) sum += f[i];
                frames.fetch_add(sum != UINT32_MAX ? 1 : 0);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    CosJoinGuard joined([&] { run.store(false); }, consumer);
    const int cycles = Cycles(4);
    std::vector<uint32_t> players;
    for (int c = 0; c < cycles; ++c) {
        SCOPED_TRACE(c);
        const std::string vch = PushMic();
        ASSERT_NE("", vch);
        CbmdMsg opened;
        ASSERT_TRUE(CbmdMsgLog::Get().WaitNth(EN_CBMD_SAMSG_DCSTATUS, static_cast<size_t>(c) + 1, &opened));
        const uint32_t player = Cbmd_HandleOfMsgValue(opened.player);
        players.push_back(player);
        const uint32_t before = frames.load();
        current.store(player);
        ASSERT_TRUE(WaitUntil([&] { return frames.load() >= before + 5; }));
        ASSERT_EQ(0, JsonInt(viewer_->Cmd("close " + s_ + " " + vch), "ret"));
        ASSERT_TRUE(CbmdMsgLog::Get().WaitFor([&](const std::vector<CbmdMsg> &all) {
            for (const CbmdMsg &m : all) {
                if (m.id == EN_CBMD_SAMSG_PLAYERSTATUS && m.status == 4 && Cbmd_HandleOfMsgValue(m.player) == player) {
                    return true;
                }
            }
            return false;
        }));
        // The consumer keeps pulling the stopped player while it closes.
    }
    uint32_t ch = 0;
    uint64_t cid = 0;
    for (uint32_t p : players) ASSERT_TRUE(WaitUntil([&] { return Cbmd_Player_GetDCId(p, &ch, &cid) != 0; }));
    run.store(false);
    consumer.join();
    viewer_->Cmd("destroy");
}

class CbmdPoolMt : public ::testing::Test {
protected:

    void SetUp() override {
        ASSERT_EQ(0u, Medt_AudioPlayCache_Init());
        Cbmd_Player_SetManualMode(1);
        ASSERT_EQ(0u, Cbmd_Player_Init());
    }
    void TearDown() override {
        Cbmd_Player_Destory();
        Cbmd_Player_SetManualMode(0);
        Medt_AudioPlayCache_Destroyed();
    }
};

TEST_F(CbmdPoolMt, ReadsRaceTheCloseOfStoppedPlayers) {
    std::atomic<uint32_t> current{0};
    std::atomic<bool> run{true};
    std::atomic<uint32_t> bad{0};
    std::atomic<uint32_t> reads{0};
    // One consumer reads (a player has one); the other asks what the
    // object interface asks beside it.
    std::thread a([&] {
        while (run.load()) {
            uint8_t *f = nullptr;
            uint32_t len = 0;
            if (Cbmd_Player_GetAudioRaw(current.load(), &f, &len, nullptr, nullptr) == 0 && len != 0) {
                // Used at once, as the object interface's delegate does: a
                // frame is not kept across its player's stop.
                uint8_t copy[160];
                std::memcpy(copy, f, std::min<uint32_t>(len, sizeof(copy)));
                for (uint32_t i = 1; i < len && i < sizeof(copy); ++i) {
                    bad.fetch_add(copy[i] != static_cast<uint8_t>(copy[0] + i) ? 1 : 0);
                }
                reads.fetch_add(1);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    std::thread b([&] {
        while (run.load()) {
            const uint32_t id = current.load();
            struct_MEDT_AV_DES des{};
            Cbmd_Player_GetMediaDes(id, &des);
            uint32_t ch = 0;
            uint64_t cid = 0;
            Cbmd_Player_GetDCId(id, &ch, &cid);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    std::thread passes([&] {
        while (run.load()) {
            if (Cbmd_Player_TaskPass(0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    CosJoinGuard joined([&] { run.store(false); }, a, b, passes);
    const int cycles = Cycles(10);
    for (int c = 0; c < cycles; ++c) {
        const uint32_t id = Cbmd_Player_Req_StartDC(static_cast<uint32_t>(1000 + c), 2002, nullptr);
        ASSERT_NE(0u, id);
        stru_MEDT_PLAY_CACHE *cache =
            Medt_APlay_CreateWriteHandle(MEDT_PLAY_OWNER_PLAYER, id, 0, MEDT_AUDIO_G711A, 8000, 1, 16);
        ASSERT_NE(nullptr, cache);
        stru_CBMD_PLAYER *p = Cbmd_Player_FindById(id);
        ASSERT_NE(nullptr, p);
        p->stAVDes.stAudioDes.uiAudioType = MEDT_AUDIO_G711A;
        ASSERT_EQ(0u, Cbmd_Player_CreateAVTrak(p, id, MEDT_PLAY_OWNER_PLAYER));
        p->ucPlayerFsm.store(EN_CBMD_PLAYER_FSM_RUNNING, std::memory_order_release);
        Cbmd_Player_Release(p);
        current.store(id);
        for (uint32_t i = 0; i < 40; ++i) {
            uint8_t d[160];
            for (uint32_t k = 0; k < sizeof(d); ++k) d[k] = static_cast<uint8_t>(i + k);
            uint32_t err = 0;
            Medt_APlay_WriteFrame(cache, d, sizeof(d), 0, i * 20, i, &err);
            if (i % 8 == 0) std::this_thread::yield();
        }
        ASSERT_EQ(0u, Cbmd_Player_StopStream(id));
        uint32_t ch = 0;
        uint64_t cid = 0;
        ASSERT_TRUE(WaitUntil([&] { return Cbmd_Player_GetDCId(id, &ch, &cid) != 0; }));
        Medt_APlay_deleteWriteHandle(cache);
    }
    run.store(false);
    a.join();
    b.join();
    passes.join();
    EXPECT_EQ(0u, bad.load());
    EXPECT_GT(reads.load(), 0u);
}

}  // namespace
