// Viewers' stream channels through the real transport: the test peer asks
// for live streams, the media module accepts them, counts the viewers and
// reports the collect flags, key-frame requests and open and close states
// as messages; held requests come back as checked handles; push channels
// of this side open and close; the module goes while channels are open.
#include <gtest/gtest.h>

#include <string>

#include "cbmd_player.h"
#include "cbmd_stream_fixture.h"
#include "tras_media_check.h"

namespace {

[[maybe_unused]] ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new CbmdOsEnv);

bool WaitLog(const CosLogCapture &log, const std::string &text) {
    for (int i = 0; i < 2000 && !log.Has(text); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return log.Has(text);
}

TEST_F(CbmdStreamTest, AViewerIsAcceptedCountedAndLetGoInOrder) {
    CosTestDir out;
    CbmdViewer &v = Connect(2002);
    v.peer.Ok("{\"op\":\"media_start\",\"kind\":2,\"out\":\"" + out.path() + "\"}");
    const int ch = AskLive(v);
    ASSERT_GE(ch, 0);
    const CbmdMsg open = Connect6(1);
    EXPECT_EQ(1u, open.count);
    EXPECT_EQ(1u, open.code);
    EXPECT_EQ(2002u, open.cid);
    EXPECT_TRUE(log_.Has("AcceptState is 1"));
    // The viewer's reader found no key frame in the empty cache and asked.
    CbmdMsg key;
    ASSERT_TRUE(CbmdMsgLog::Get().WaitNth(EN_CBMD_SAMSG_KEYFRAME, 1, &key));
    EXPECT_EQ(static_cast<void *>(vch_), key.handle);

    StartFeed();  // as the encoder starts on the collect flag
    const std::string got = v.peer.Cmd("{\"op\":\"media_read\",\"seconds\":3}");
    Close(v, ch);
    const CbmdMsg closed = Connect6(2);
    EXPECT_EQ(0u, closed.count);
    EXPECT_EQ(0u, closed.code);
    EXPECT_EQ(2002u, closed.cid);
    ASSERT_TRUE(CbmdMsgLog::Get().WaitNth(EN_CBMD_SAMSG_VIDEOCOLLECT, 2));
    ASSERT_TRUE(CbmdMsgLog::Get().WaitNth(EN_CBMD_SAMSG_AUDIOCOLLECT, 2));
    v.peer.Cmd("{\"op\":\"media_stop\"}");
    StopFeed();

    const auto seq = CbmdMsgLog::Get().Of({EN_CBMD_SAMSG_VIDEOCOLLECT, EN_CBMD_SAMSG_CONNECTSTATUS});
    ASSERT_EQ(4u, seq.size());
    EXPECT_EQ(EN_CBMD_SAMSG_VIDEOCOLLECT, seq[0].id);
    EXPECT_EQ(1u, seq[0].flag);
    EXPECT_EQ(EN_CBMD_SAMSG_CONNECTSTATUS, seq[1].id);
    EXPECT_EQ(EN_CBMD_SAMSG_CONNECTSTATUS, seq[2].id);
    EXPECT_EQ(EN_CBMD_SAMSG_VIDEOCOLLECT, seq[3].id);
    EXPECT_EQ(0u, seq[3].flag);
    EXPECT_EQ(static_cast<void *>(vch_), seq[0].handle);
    EXPECT_EQ(static_cast<void *>(vch_), seq[3].handle);
    const auto audio = CbmdMsgLog::Get().Of({EN_CBMD_SAMSG_AUDIOCOLLECT});
    ASSERT_EQ(2u, audio.size());
    EXPECT_EQ(1u, audio[0].flag);
    EXPECT_EQ(0u, audio[1].flag);
    EXPECT_EQ(static_cast<void *>(ach_), audio[1].handle);

    const std::string h264 = out.path() + "/live.h264";
    EXPECT_EQ("h264,640,480", CosRunTool("ffprobe -v error -select_streams v:0 -show_entries "
                                         "stream=codec_name,width,height -of csv=p=0 " + h264).out);
    EXPECT_GT(TrasVideoFrames(h264), 25) << got;
    TrasExpectDecodesClean(h264);
}

TEST_F(CbmdStreamTest, TwoViewersCountUpAndDown) {
    CbmdViewer &a = Connect(2002);
    CbmdViewer &b = Connect(2003);
    const int chA = AskLive(a);
    EXPECT_EQ(1u, Connect6(1).count);
    const int chB = AskLive(b);
    const CbmdMsg second = Connect6(2);
    EXPECT_EQ(2u, second.count);
    EXPECT_EQ(2003u, second.cid);
    Close(a, chA);
    const CbmdMsg third = Connect6(3);
    EXPECT_EQ(1u, third.count);
    EXPECT_EQ(0u, third.code);
    EXPECT_EQ(2002u, third.cid);
    Close(b, chB);
    const CbmdMsg fourth = Connect6(4);
    EXPECT_EQ(0u, fourth.count);
    EXPECT_EQ(2003u, fourth.cid);
}

// Requests held for the application come as message 9 with a checked
// handle. A channel reported opened with a failure code is not counted, so
// its close leaves the count at 0 (not wrapped); a handle kept after its
// record went, and after the record was taken again, answers nothing.
TEST_F(CbmdStreamTest, HeldRequestsAndStaleHandles) {
    ASSERT_EQ(0u, Cbmd_SetLiveRequestNty(1));
    CbmdViewer &v = Connect(2002);
    const int ch1 = AskLive(v);
    CbmdMsg req;
    ASSERT_TRUE(CbmdMsgLog::Get().WaitNth(EN_CBMD_SAMSG_CHANNELREQUEST, 1, &req));
    EXPECT_EQ(2002u, req.cid);
    const CBMD_CHANNEL_HANDLE h1 = Cbmd_HandleOfMsgValue(req.handle);
    ASSERT_NE(0u, h1);
    EXPECT_FALSE(log_.Has("AcceptState"));

    // As the transport reports an open that failed, then the close.
    Cbmd_OnStreamState(2002, static_cast<uint32_t>(ch1), 2, 7);
    const CbmdMsg failedOpen = Connect6(1);
    EXPECT_EQ(0u, failedOpen.count);
    EXPECT_EQ(1u, failedOpen.code);
    Cbmd_OnStreamState(2002, static_cast<uint32_t>(ch1), 4, 7);
    const CbmdMsg failedClose = Connect6(2);
    EXPECT_EQ(0u, failedClose.count);
    EXPECT_EQ(0u, failedClose.code);
    EXPECT_EQ(1u, Cbmd_AcceptLiveRequest(h1, 1));

    const int ch2 = AskLive(v);
    ASSERT_TRUE(CbmdMsgLog::Get().WaitNth(EN_CBMD_SAMSG_CHANNELREQUEST, 2, &req));
    const CBMD_CHANNEL_HANDLE h2 = Cbmd_HandleOfMsgValue(req.handle);
    ASSERT_NE(0u, h2);
    EXPECT_NE(h1, h2);
    EXPECT_EQ(1u, Cbmd_AcceptLiveRequest(h1, 1));
    EXPECT_EQ(1u, Cbmd_AcceptLiveRequest(0, 1));
    EXPECT_EQ(1u, Cbmd_Psh_StopPushStream(h1));
    EXPECT_FALSE(log_.Has("AcceptState"));
    EXPECT_EQ(0u, Cbmd_AcceptLiveRequest(h2, 1));
    EXPECT_TRUE(log_.Has("ChannelID is " + std::to_string(ch2) + ", AcceptState is 1"));
    const CbmdMsg open = Connect6(3);
    EXPECT_EQ(1u, open.count);
    EXPECT_EQ(1u, open.code);
    Close(v, ch2);
    EXPECT_EQ(0u, Connect6(4).count);
}

TEST_F(CbmdStreamTest, PauseAndResumeChangeNoCount) {
    CbmdViewer &v = Connect(2002);
    const int ch = AskLive(v);
    EXPECT_EQ(1u, Connect6(1).count);
    Ctrl(v, ch, "\"msg\":\"pause_req\",\"seq\":3");
    ASSERT_TRUE(WaitLog(log_, "STREAM_STATE_PAUSED"));
    Ctrl(v, ch, "\"msg\":\"restart_req\",\"seq\":4");
    ASSERT_TRUE(WaitLog(log_, "STREAM_STATE_RESTART"));
    Close(v, ch);
    const CbmdMsg closed = Connect6(2);
    EXPECT_EQ(0u, closed.count);
    EXPECT_EQ(0u, closed.code);
    EXPECT_EQ(2u, CbmdMsgLog::Get().CountOf(EN_CBMD_SAMSG_CONNECTSTATUS));
}

// With both notice flags off every request is accepted at once: a viewer's
// push (DC) channel, with a DC player made for it, and a recording. With
// the DC notice on, a DC request is held and reported as message 8 with its
// player; a handle that names no player answers nothing.
TEST_F(CbmdStreamTest, OtherChannelKindsAreAcceptedAtOnce) {
    CbmdViewer &v = Connect(2002);
    const std::string push = "\"msg\":\"push_req\",\"des\":\"describe_audio:a_type=40201;a_sample=8000;a_depth=16;a_channel=1;\\r\\n\"";
    const int dc = Ask(v, 12, "DUPLEXCHANNEL", push);
    ASSERT_GE(dc, 0);
    EXPECT_TRUE(WaitLog(log_, "ChannelID is " + std::to_string(dc) + ", AcceptState is 1"));
    EXPECT_TRUE(log_.Has("DClive stream create uiChannelId[" + std::to_string(dc) + "]"));
    const int file = Ask(v, 11, "MONITOR", "\"msg\":\"file_req\",\"name\":\"1-2-3-0-none.event\"");
    ASSERT_GE(file, 0);
    EXPECT_TRUE(WaitLog(log_, "ChannelID is " + std::to_string(file) + ", AcceptState is 1"));

    ASSERT_EQ(0u, Cbmd_SetDCRequestNty(1));
    const int held = Ask(v, 12, "DUPLEXCHANNEL", push);
    ASSERT_GE(held, 0);
    CbmdMsg open;
    ASSERT_TRUE(CbmdMsgLog::Get().WaitNth(EN_CBMD_SAMSG_CHANNELOPEN, 1, &open));
    EXPECT_EQ(2002u, open.cid);
    uint32_t ch = 0;
    uint64_t cid = 0;
    ASSERT_EQ(0u, Cbmd_Player_GetDCId(Cbmd_HandleOfMsgValue(open.player), &ch, &cid));
    EXPECT_EQ(static_cast<uint32_t>(held), ch);
    EXPECT_EQ(2002u, cid);
    EXPECT_FALSE(log_.Has("ChannelID is " + std::to_string(held) + ", AcceptState"));
    EXPECT_EQ(1u, Cbmd_AcceptDCRequest(31, 1));  // no such player: a failure, not an answer
}

// Push channels of this side, one answered by the viewer; then the module goes with a push channel and a
// viewer's live channel open, and the transport's later reports find it gone.
TEST_F(CbmdStreamTest, PushChannelsAndADestroyWithChannelsOpen) {
    CbmdViewer &v = Connect(2002);
    EXPECT_EQ(0u, Cbmd_Psh_StartPushStream(9999, 0, 0, 0));  // no such peer
    const CBMD_CHANNEL_HANDLE h = Cbmd_Psh_StartPushStream(2002, 0, 0, 0);
    ASSERT_NE(0u, h);
    EXPECT_TRUE(log_.Has("start push stream"));
    EXPECT_FALSE(v.peer.Read(1).empty());  // the channel's create request
    EXPECT_EQ(0u, Cbmd_Psh_StopPushStream(h));
    EXPECT_EQ(1u, Cbmd_Psh_StopPushStream(h));
    EXPECT_EQ(1u, Cbmd_AcceptLiveRequest(h, 1));

    // The viewer answers the next one: message 1 names the record.
    const CBMD_CHANNEL_HANDLE h2 = Cbmd_Psh_StartPushStream(2002, 0, 0, 0);
    ASSERT_NE(0u, h2);
    int pushCh = -1;
    for (int i = 0; i < 8 && pushCh < 0; ++i) {
        for (const TrasPeerMsg &m : v.peer.Read(1)) {
            if (m.bytes.size() >= 10 && m.bytes[4] == 0x00 && m.bytes[5] == 0x01) pushCh = m.bytes[8] << 8 | m.bytes[9];
        }
    }
    ASSERT_GE(pushCh, 0);
    v.peer.Ok("{\"op\":\"chan_rsp\",\"svc\":12,\"ch\":" + std::to_string(pushCh) +
              ",\"status\":0,\"rsvc\":12,\"rch\":40}");
    v.peer.Cmd("{\"op\":\"ctrl_read\",\"count\":1}");  // the push description
    v.peer.Ok("{\"op\":\"ctrl\",\"svc\":12,\"ch\":" + std::to_string(pushCh) + ",\"msg\":\"push_rsp\",\"seq\":1}");
    CbmdMsg opened;
    ASSERT_TRUE(CbmdMsgLog::Get().WaitNth(EN_CBMD_SAMSG_CHANNELSTATUS, 1, &opened));
    EXPECT_EQ(h2, Cbmd_HandleOfMsgValue(opened.handle));
    EXPECT_EQ(0u, opened.code);
    const int ch = AskLive(v);
    EXPECT_EQ(1u, Connect6(1).count);
    EXPECT_EQ(0u, Cbmd_Init());  // already: nothing happens
    EXPECT_EQ(0u, Cbmd_Destroy());
    EXPECT_EQ(0u, Cbmd_Destroy());
    EXPECT_EQ(1u, Cbmd_Psh_StopPushStream(h2));
    EXPECT_EQ(1u, Cbmd_Lock());
    EXPECT_EQ(1u, Cbmd_UnLock());
    EXPECT_EQ(1u, Cbmd_SetLiveRequestNty(1));
    Close(v, ch);
    ASSERT_TRUE(WaitLog(log_, "EN_TRAS_STREAM_STATE_CLOSE"));
    EXPECT_EQ(1u, CbmdMsgLog::Get().CountOf(EN_CBMD_SAMSG_CONNECTSTATUS));

    // Back again: the next viewer counts from 0.
    ASSERT_EQ(0u, Cbmd_Init());
    EXPECT_EQ(0u, Cbmd_Lock());
    EXPECT_EQ(0u, Cbmd_UnLock());
    const int ch2 = AskLive(v);
    EXPECT_EQ(1u, Connect6(2).count);
    Close(v, ch2);
    EXPECT_EQ(0u, Connect6(3).count);
}

}  // namespace
