// The recording engine with the cache writer on another thread: the channel
// steps run on the test thread while frames arrive; a session records a
// decodable stream, and with every write failing the channel stops after
// 100 failures, reports the sessions stopped and records again afterwards.
#include <gtest/gtest.h>

#include <thread>

#include "merd_engine_util.h"

namespace {

std::atomic<bool> g_fail{false};
uint32_t (*g_real)(COS_FILE, const void *, uint32_t *) = nullptr;
uint32_t MaybeFailingWrite(COS_FILE h, const void *b, uint32_t *len) {
    if (g_fail.load()) {
        *len = 0;
        return COS_ERR;
    }
    return g_real(h, b, len);
}

class EngineFeedTest : public EngineTest {
protected:
    // Frames from `from` to `to` ms on a thread of their own while the test
    // thread steps the channels; the steps go on until `until` holds. The
    // channel takes up a started session, and makes its reader from the
    // newest frame on, before the frames come: a busy machine could
    // otherwise run the whole feed before the first step.
    template <class Until>
    void Feed(uint32_t from, uint32_t to, Until until) {
        for (int i = 0; i < 100 && !Channel()->stChannelMedia.uiReadMade; i++) Merd_MgrProcChannels(&mgr_);
        ASSERT_TRUE(Channel()->stChannelMedia.uiReadMade);
        std::atomic<bool> done{false};
        std::thread writer([&] {
            for (uint32_t t = from; t < to; t += 40) WriteTick(t);
            done = true;
        });
        for (int idle = 0; idle < 200 && !until();) {
            if (Merd_MgrProcChannels(&mgr_) > 0) idle = 0;
            else if (done.load()) idle++;
            else std::this_thread::yield();
        }
        writer.join();
    }
};

TEST_F(EngineFeedTest, SessionsRecordWhileFramesArrive) {
    g_real = Cos_GetFileFuns().pfunFileWrite.load();
    CosSlot write(Cos_GetFileFuns().pfunFileWrite, &MaybeFailingWrite);
    CosSlot sleep(Cos_GetThreadFuns().pfunSleep, +[](uint32_t) -> uint32_t { return 0; });
    Start(0, 0);
    Feed(0, 8000, [] { return false; });
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].status, 1u);
    // Every write fails: the channel stops and says so.
    g_fail = true;
    Feed(8000, 16000, [] { return g_calls.size() >= 2; });
    g_fail = false;
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[1].status, 2u);
    Start(0, 0);
    Feed(16000, 24000, [] { return g_calls.size() >= 3; });
    ASSERT_EQ(g_calls.size(), 3u);
    EXPECT_EQ(g_calls[2].status, 1u);
    Merd_MgrCloseChannel(&mgr_);
    const std::string data = Day(0, "20240603") + "/0.data";
    // Its end could not be written while writes failed; the start-up repair finishes it.
    uint32_t low = 0, high = 0;
    ASSERT_EQ(Merd_Data_RepairFile(data.c_str(), &low, &high), 0u);
    const std::string h264 = Path("feed.h264");
    CosToolResult chk = MerdCheckFile(data, "--video " + h264);
    ASSERT_EQ(chk.status, 0) << chk.out;
    CosToolResult v = CosRunTool("ffmpeg -v error -f h264 -i " + h264 + " -f null - 2>&1");
    EXPECT_EQ(v.out, "");
}

}  // namespace
