// Talk-back end to end over loopback: this program is the streamer (the
// transport with all its threads, the media module and the player pool),
// registered with the local P2P test server; a tras_tool viewer subscribes,
// reaches it over a local slot, feeds an ffmpeg-made clip into its live
// caches and pushes its microphone to the streamer on a DC channel. The
// push reaches the DC player (message 5), its audio frames come out of
// Cbmd_Player_GetAudioRaw byte for byte and in order, and the viewer's
// close ends the player (message 0, status 4) and frees its slot.
#include <gtest/gtest.h>

#include "cbmd_talkback_fixture.h"
#include "cos_run_tool.h"

namespace {

[[maybe_unused]] ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new CbmdOsEnv);

TEST_F(CbmdTalkback, ViewerAudioComesOutOfThePlayerAndItsCloseFreesTheSlot) {
    std::string h264, aac;
    ASSERT_NO_FATAL_FAILURE(TrasMakeSources(dir_, 4, &h264, &aac));
    const std::vector<TrasClipFrame> fed = TrasSplitAdts(CosReadFile<std::vector<uint8_t>>(aac));
    ASSERT_GT(fed.size(), 100u);

    ASSERT_NO_FATAL_FAILURE(ConnectViewer());
    ToolProc &viewer = *viewer_;
    const std::string &s = s_;
    const uint64_t vcid = vcid_;

    // The viewer's microphone pushed to the streamer: the DC player opens.
    ASSERT_EQ(0, JsonInt(viewer.Cmd("feed " + h264 + " " + aac), "ret"));
    const std::string vch = PushMic();
    ASSERT_NE("", vch);
    ASSERT_TRUE(viewer.WaitFor(TrasStreamState(s, vch, 2, 0), 20000));
    CbmdMsg opened;
    ASSERT_TRUE(CbmdMsgLog::Get().WaitNth(EN_CBMD_SAMSG_DCSTATUS, 1, &opened));
    EXPECT_EQ(2u, opened.status);
    EXPECT_EQ(0u, opened.code);
    EXPECT_EQ(vcid, opened.cid);
    const uint32_t player = Cbmd_HandleOfMsgValue(opened.player);
    ASSERT_NE(0u, player);
    uint32_t sch = 0;
    uint64_t cid = 0;
    ASSERT_EQ(0u, Cbmd_Player_GetDCId(player, &sch, &cid));
    EXPECT_EQ(vcid, cid);

    // The frames as the consumer pulls them, until 120 came.
    std::vector<std::vector<uint8_t>> got;
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (;;) {
                uint8_t *f = nullptr;
                uint32_t len = 0;
                if (Cbmd_Player_GetAudioRaw(player, &f, &len, nullptr, nullptr) != 0 || len == 0) break;
                got.emplace_back(f, f + len);
            }
            return got.size() >= 120;
        },
        30000));
    struct_MEDT_AV_DES des{};
    ASSERT_EQ(0u, Cbmd_Player_GetMediaDes(player, &des));
    EXPECT_EQ(48000u, des.stAudioDes.uiSampleRate);
    EXPECT_EQ(1u, des.stAudioDes.uiChannel);
    EXPECT_EQ(0u, des.stVideoDes.uiVideoType);  // audio only

    // Byte for byte, one after the other through the looping clip.
    size_t at = fed.size();
    for (size_t k = 0; k < fed.size() && at == fed.size(); ++k) {
        if (fed[k].data == got[0]) at = k;
    }
    ASSERT_LT(at, fed.size()) << "first frame not in the clip";
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(fed[(at + i) % fed.size()].data, got[i]) << "frame " << i << " of " << got.size();
    }

    // The viewer closes: status 4 for the player, whose slot frees itself.
    ASSERT_EQ(0, JsonInt(viewer.Cmd("close " + s + " " + vch), "ret"));
    CbmdMsg closed;
    ASSERT_TRUE(CbmdMsgLog::Get().WaitFor([&](const std::vector<CbmdMsg> &all) {
        for (const CbmdMsg &m : all) {
            if (m.id == EN_CBMD_SAMSG_PLAYERSTATUS && m.status == 4) {
                closed = m;
                return true;
            }
        }
        return false;
    }));
    EXPECT_EQ(player, Cbmd_HandleOfMsgValue(closed.player));
    EXPECT_EQ(1u, CbmdMsgLog::Get().CountOf(EN_CBMD_SAMSG_DCSTATUS));
    ASSERT_TRUE(WaitUntil([&] { return Cbmd_Player_GetDCId(player, &sch, &cid) != 0; }));
    EXPECT_TRUE(log_.Has("taskid[" + std::to_string(player) + "] not found"));
    viewer.Cmd("destroy");
}

}  // namespace
