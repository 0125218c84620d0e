// Stream calls from two threads while the flow, receive and send passes run
// on threads of their own and the peer keeps sending control messages: the
// thread sanitizer flavour checks the hand-offs (atomics published with
// release, read handles and play caches moved under the channel lock).
// TRAS_STREAM_MT_MS sets the length (the long form: 30000).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cos_mem.h"
#include "medt.h"
#include "medt_astream.h"
#include "medt_playcache.h"
#include "medt_vstream.h"
#include "tras_stream.h"
#include "tras_tunnel_fixture.h"

namespace {

// Counts state reports. It is atomic because the worker threads run the passes while the main
// thread reads the total at the end; the stream arguments are not looked at.
std::atomic<uint32_t> g_reports{0};
void OnState(uint64_t, uint32_t, uint32_t, uint32_t) { g_reports.fetch_add(1); }

// SetUp brings up memory, the media module and both play caches before it opens any write channel,
// then opens the write channels and sets the state callback. TearDown stops the tunnel first and
// then takes the media modules and memory down in the reverse of that order.
class StreamApiMt : public TrasTunnelFixture {
protected:
    void SetUp() override {
        TrasTunnelFixture::SetUp();
        ASSERT_EQ(Cos_MemInit(), 0u);
        ASSERT_EQ(Medt_Init(), 0u);
        ASSERT_EQ(Medt_VideoPlayCache_Init(), 0u);
        ASSERT_EQ(Medt_AudioPlayCache_Init(), 0u);
        // Camera 0 gets two video sources, streams 0 and 1, so the (n + t) % 2 argument of the
        // caller threads, which is always 0 or 1, names a source that exists.
        for (int32_t stream = 0; stream < 2; ++stream) {
            vch_[stream] = Medt_VStream_OpenWriteChannel(0, stream, MEDT_VIDEO_H264);
            ASSERT_EQ(Medt_VStream_SetParameter(vch_[stream], 640, 480, MEDT_VIDEO_H264), 0u);
        }
        ach_ = Medt_AStream_OpenWriteChannel(0, MEDT_AUDIO_AAC);
        ASSERT_EQ(Medt_AStream_SetParameter(ach_, 48000, 1, 16, MEDT_AUDIO_AAC), 0u);
        ASSERT_EQ(TrasStream_SetStateCallback(&OnState), 0u);
    }
    void TearDown() override {
        TrasTunnelFixture::TearDown();
        Medt_VideoPlayCache_Destroyed();
        Medt_AudioPlayCache_Destroyed();
        Medt_Destroy();
        Cos_MemDeInit();
    }
    // One pass of each kind, in the fixed order receive, flow, events, send. It is used only on
    // the main thread, before the worker threads start and after they are joined.
    void Cycle() {
        Recv();
        Flow();
        TrasTunnel_ProcessEvent(base_);
        Send(1);
    }
    // The peer sends `msg` on this side's channel `ch` with sequence number `seq`. The ids field
    // names camera 0, stream 0 and microphone 0.
    void Ctrl(TrasTestPeer &peer, uint32_t ch, const std::string &msg, int seq) {
        peer.Ok("{\"op\":\"ctrl\",\"svc\":11,\"ch\":" + TrasNum(ch) + ",\"msg\":\"" + msg +
                "\",\"seq\":" + std::to_string(seq) + ",\"ids\":\"cameraid=0&streamid=0&micid=0&\"}");
    }
    // A failed lookup gives 0, so 0 means "no such channel" as well as type 0. The last check of
    // the test relies on this.
    uint32_t ChannelType(uint32_t ch) {
        uint32_t type = 0;
        return TrasStream_GetChannelType(kPeerCid, ch, &type) == 0 ? type : 0;
    }

    stru_MEDT_VWRITE_CHANNEL *vch_[2] = {};
    stru_MEDT_AWRITE_CHANNEL *ach_ = nullptr;
};

TEST_F(StreamApiMt, CallsFromTwoThreadsDuringThePasses) {
    TrasTestPeer peer;
    DialogueToProc(peer);
    peer.Ok("{\"op\":\"chan_create\",\"svc\":11,\"ch\":5,\"name\":\"MONITOR\"}");
    RecvUntil([&] { return false; }, 1);
    Send();
    const auto rsp = peer.Read(1);
    ASSERT_EQ(1u, rsp.size());
    // This side's channel id is read big-endian from bytes 14 and 15 of the peer's create
    // response.
    const uint32_t ch = static_cast<uint32_t>(rsp[0].bytes[14] << 8 | rsp[0].bytes[15]);
    Cycle();
    Ctrl(peer, ch, "live_req", 0);
    // The live request is handled over several passes, so the loop runs up to 8 cycles until the
    // channel reports type 1.
    for (int i = 0; i < 8 && ChannelType(ch) != 1; ++i) Cycle();
    ASSERT_EQ(1u, ChannelType(ch));

    const char *env = std::getenv("TRAS_STREAM_MT_MS");
    // The default is 1500 ms. A value that atoi cannot read gives 0, and then the control loop
    // below sends nothing.
    const auto length = std::chrono::milliseconds(env != nullptr ? std::atoi(env) : 1500);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // This thread sleeps 2 ms between rounds. The receive thread below spins with no sleep, so the
    // two kinds of pass overlap often.
    threads.emplace_back([&] {  // flow, events and sends
        while (!stop.load()) {
            Flow();
            TrasTunnel_ProcessEvent(base_);
            Send(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    threads.emplace_back([&] {  // receives: the decoders
        while (!stop.load()) Recv();
    });
    for (int t = 0; t < 2; ++t) {
        // Both caller threads make the same calls on the same channel, and at any given n they ask
        // for different streams. The return values are ignored because only the hand-offs between
        // the threads are being exercised.
        threads.emplace_back([&, t] {
            uint32_t n = 0;
            while (!stop.load()) {
                ++n;
                TrasStream_AcceptChannel(kPeerCid, ch, 1);
                TrasStream_PauseChannel(kPeerCid, ch);
                TrasStream_ResumeChannel(kPeerCid, ch);
                TrasStream_SetPlayTime(kPeerCid, ch, n, n * 10);
                TrasStream_ChangeLiveStream(kPeerCid, ch, 0, 0, static_cast<int32_t>((n + t) % 2));
                int32_t cam = 0, stream = 0, mic = 0;
                TrasStream_GetLiveChannelInfo(kPeerCid, ch, 1, &cam, &stream, &mic);
                char name[32];
                uint32_t v = 0, a = 0;
                TrasStream_GetFileChannelInfo(kPeerCid, ch, 3, name, sizeof(name), &v, &a);
                ChannelType(ch);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    const auto end = std::chrono::steady_clock::now() + length;
    const char *msgs[] = {"pause_req", "restart_req", "getparam_req", "iframe_req", "seek_req"};
    for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
        // Five kinds of control message in turn, with sequence numbers from 1 upward, after the
        // live request's 0.
        Ctrl(peer, ch, msgs[i % 5], i + 1);
        // The peer reads what comes meanwhile, so the slot never backs up.
        peer.Cmd("{\"op\":\"ctrl_read\",\"count\":100000,\"timeout\":0.02}");
    }
    // The channel is destroyed while every thread is still running. The 100 ms sleep gives the
    // passes time to act on it before they are stopped.
    EXPECT_EQ(0u, TrasStream_DestroyChannel(kPeerCid, ch));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.store(true);
    for (std::thread &t : threads) t.join();
    // The close can take more than one pass to finish, so the loop runs up to 6 cycles until the
    // lookup fails.
    for (int i = 0; i < 6 && ChannelType(ch) != 0; ++i) Cycle();
    EXPECT_EQ(0u, ChannelType(ch));  // closed and freed
    EXPECT_GT(g_reports.load(), 0u);
}

}  // namespace
