// Live sending from the real stream caches: send passes over a loopback TCP
// pair with small buffers (short and would-block writes), then a table of
// writers that cut, block and fail; a remainder that does not add up, a
// description change holding its packet, and a slot switch restarting video
// at a key frame. What arrives is put back together by the receiver.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "cos_log_capture.h"
#include "tras_media_live.h"
#include "tras_media_rx_fixture.h"
#include "tras_tcp_pair.h"

namespace {

using Bytes = std::vector<uint8_t>;

class LiveSend : public TrasMediaRxFixture {
protected:
    void Start(TrasLiveSource &src) {
        live_ = src.Tx();
        live_.uiChannelId = 5;
        live_.uiPeerChannelId = 0x0102;
    }
    // Every whole message of the stream into the receiver; the packets'
    // flags are kept in order.
    void FeedStream(Bytes *stream) {
        for (const Bytes &m : TrasTakeMessages(stream)) {
            sent_.push_back(m);
            const int32_t r = Feed(m);
            if (!lossy_) {
                ASSERT_EQ(r, 0) << "packet " << sent_.size() - 1;
            }
        }
    }
    // Passes until nothing is left to start or in flight; pump runs after
    // every pass (the peer reading). Returns the passes made.
    size_t Run(PFUN_TRAS_MEDIA_WRITE write, void *ctx, const std::function<void()> &pump) {
        size_t passes = 0;
        for (int idle = 0; idle < 3 && passes < 100000; ++passes) {
            const int32_t r = TrasStream_LiveSendPass(&live_, write, ctx);
            EXPECT_GE(r, 0);
            pump();
            const bool busy = r > 0 || !TrasStream_LiveSendFinished(&live_) || live_.ucBlocked;
            idle = busy ? 0 : idle + 1;
            if (live_.ucBlocked) ++blocked_;
            if (!TrasStream_LiveSendFinished(&live_)) ++partial_;
        }
        return passes;
    }
    // The frames read back are the clip's, in order, with none repeated.
    void ExpectClipFrames(const TrasClip &clip, const std::vector<TrasPlayFrame> &got, size_t *skipped) {
        size_t k = 0;
        *skipped = 0;
        for (const TrasPlayFrame &f : got) {
            while (k < clip.video.size() && clip.video[k].data != f.data) {
                ++k;
                ++*skipped;
            }
            ASSERT_LT(k, clip.video.size()) << "a frame that was never sent";
            ++k;
        }
    }

    stru_TRAS_LIVE_TX live_{};
    std::vector<Bytes> sent_;
    bool lossy_ = false;  // losses expected: the receiver may refuse packets
    size_t blocked_ = 0;
    size_t partial_ = 0;
};

TEST_F(LiveSend, FramesOverLoopbackTcpWithSmallBuffersComeBackWhole) {
    const TrasClip &clip = TrasMediaClip();
    TrasLiveSource src(clip);
    ASSERT_TRUE(src.ok());
    TrasTcpPair pair(4096);
    ASSERT_TRUE(pair.ok());
    Start(src);
    Bytes stream;
    std::vector<TrasPlayFrame> gotV, gotA;
    for (size_t v = 0; v < clip.video.size(); ++v) {
        ASSERT_TRUE(src.Write(v));
        Run(&TrasTcpPair::Write, &pair, [&] {
            if (live_.ucBlocked) pair.Drain(&stream);  // the peer reads only when the sender is stuck
            FeedStream(&stream);
        });
        pair.Drain(&stream);
        FeedStream(&stream);
        for (auto &f : Video()) gotV.push_back(f);
        for (auto &f : Audio()) gotA.push_back(f);
    }
    EXPECT_GT(blocked_, 0u);
    EXPECT_GT(partial_, 0u);
    ASSERT_EQ(gotV.size(), clip.video.size());
    for (size_t i = 0; i < gotV.size(); ++i) EXPECT_EQ(gotV[i].data, clip.video[i].data) << i;
    ASSERT_EQ(gotA.size(), src.AudioWritten());
    for (size_t i = 0; i < gotA.size(); ++i) EXPECT_EQ(gotA[i].data, clip.audio[i].data) << i;
    EXPECT_EQ(live_.stTx.usVideoSeq + live_.stTx.usAudioSeq, sent_.size());
    uint64_t bytes = 0;
    for (const Bytes &m : sent_) bytes += m.size();
    EXPECT_EQ(live_.ullSentBytes, bytes);
    EXPECT_EQ(rx_.ucNeedIFrame.load(), 0);
}

// Writers that cut every write short, block every other call, or fail once:
// short and blocked writes lose nothing; a failed write drops its packet and
// video goes on from a key frame, so the receiver recovers at it.
TEST_F(LiveSend, ShortBlockedAndFailedWrites) {
    struct Writer {
        Bytes out;
        uint32_t calls = 0;
        uint32_t maxLen = UINT32_MAX;
        uint32_t blockEvery = 0;
        uint32_t failAt = 0;  // 1-based call that fails; 0 never
        static int32_t Write(void *ctx, const uint8_t *d, uint32_t n) {
            Writer *w = static_cast<Writer *>(ctx);
            ++w->calls;
            if (w->failAt != 0 && w->calls == w->failAt) return -1;
            if (w->blockEvery != 0 && w->calls % w->blockEvery == 0) return 0;
            n = std::min(n, w->maxLen);
            w->out.insert(w->out.end(), d, d + n);
            return static_cast<int32_t>(n);
        }
    };
    struct Case {
        const char *name;
        uint32_t maxLen, blockEvery, failAt;
        bool lossless;
    } cases[] = {
        {"seven bytes a write", 7, 0, 0, true},
        {"every other write blocks", UINT32_MAX, 2, 0, true},
        {"both", 100, 3, 0, true},
        {"a failure on a packet's first write", UINT32_MAX, 0, 40, false},
        {"a failure mid-packet", 333, 0, 150, false},
    };
    const TrasClip &clip = TrasMediaClip();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Close();
        Open(2, 1);
        sent_.clear();
        TrasLiveSource src(clip);
        ASSERT_TRUE(src.ok());
        Start(src);
        lossy_ = !c.lossless;
        if (lossy_) live_.hARead = nullptr;  // video only: the failure hits a video packet
        Writer w;
        w.maxLen = c.maxLen;
        w.blockEvery = c.blockEvery;
        w.failAt = c.failAt;
        std::vector<TrasPlayFrame> got;
        for (size_t v = 0; v < clip.video.size(); ++v) {
            ASSERT_TRUE(src.Write(v));
            Run(&Writer::Write, &w, [&] {
                // A failed write leaves a cut packet behind: the stream
                // picks up at the next message, as a new slot would.
                if (c.failAt != 0 && w.calls == c.failAt && !w.out.empty()) w.out.clear();
                FeedStream(&w.out);
            });
            for (auto &f : Video()) got.push_back(f);
        }
        size_t skipped = 0;
        ExpectClipFrames(clip, got, &skipped);
        if (c.lossless) {
            EXPECT_EQ(got.size(), clip.video.size());
        } else {
            EXPECT_GT(skipped, 0u);
            EXPECT_GT(got.size(), clip.video.size() / 2);
            // Video went on after the failure and the receiver recovered
            // at the next IDR.
            EXPECT_EQ(rx_.ucNeedIFrame.load(), 0);
            EXPECT_EQ(got.back().data, clip.video.back().data);
        }
    }
}

TEST_F(LiveSend, ARemainderThatDoesNotAddUpGivesTheNodeUp) {
    const TrasClip &clip = TrasMediaClip();
    TrasLiveSource src(clip);
    ASSERT_TRUE(src.ok());
    Start(src);
    ASSERT_TRUE(src.Write(0));
    struct Once {
        static int32_t Ten(void *, const uint8_t *, uint32_t n) { return static_cast<int32_t>(std::min(n, 10u)); }
    };
    live_.hARead = nullptr;  // video only
    EXPECT_EQ(TrasStream_LiveSendPass(&live_, &Once::Ten, nullptr), 0);
    ASSERT_NE(live_.stVideo.pstNode, nullptr);
    stru_MEDT_NODE *held = live_.stVideo.pstNode;
    live_.stVideo.uiLen += 3;  // the bookkeeping no longer matches the node
    CosLogCapture log;
    EXPECT_EQ(TrasStream_LiveSendPass(&live_, &Once::Ten, nullptr), 0);
    EXPECT_TRUE(log.Has("Send Remain Video Error. VRemainLen="));
    EXPECT_EQ(live_.stVideo.pstNode, nullptr);
    EXPECT_NE(Medt_Vread_GetOneNode(src.videoReader()), held);  // released: the handle moved on
}

// A node after a description change holds its packet: the pass reports the
// change and writes nothing until the caller has dealt with it.
TEST_F(LiveSend, ADescriptionChangeHoldsItsPacket) {
    const TrasClip &clip = TrasMediaClip();
    TrasLiveSource src(clip);
    ASSERT_TRUE(src.ok());
    Start(src);
    TrasTcpPair pair;
    ASSERT_TRUE(pair.ok());
    Bytes stream;
    auto pump = [&] {
        pair.Drain(&stream);
        FeedStream(&stream);
    };
    for (size_t v = 0; v < 5; ++v) ASSERT_TRUE(src.Write(v));
    Run(&TrasTcpPair::Write, &pair, pump);
    ASSERT_EQ(live_.ucSrcChange, 0);
    ASSERT_EQ(Medt_VStream_SetParameter(src.video(), 320, 240, MEDT_VIDEO_H264), 0u);
    ASSERT_TRUE(src.Write(25));  // the cache takes a key frame next
    live_.hARead = nullptr;
    const size_t before = sent_.size();
    EXPECT_EQ(TrasStream_LiveSendPass(&live_, &TrasTcpPair::Write, &pair), 0);
    pump();
    EXPECT_EQ(live_.ucSrcChange, 1);
    ASSERT_NE(live_.stVideo.pstNode, nullptr);
    EXPECT_EQ(sent_.size(), before);  // held
    live_.ucSrcChange = 0;  // the source change was answered
    Run(&TrasTcpPair::Write, &pair, pump);
    ASSERT_GT(sent_.size(), before);
    EXPECT_EQ(sent_[before][14] & (TRAS_MEDIA_FLAG_FOLLOW | TRAS_MEDIA_FLAG_TYPE), TRAS_MEDIA_NAL_IDR);
    const std::vector<TrasPlayFrame> v = Video();
    ASSERT_EQ(v.size(), 6u);
    EXPECT_EQ(v.back().data, clip.video[25].data);
}

// A slot switch drops the packets in flight and restarts video at the
// cache's last key frame.
TEST_F(LiveSend, ASlotSwitchRestartsVideoAtTheLastKeyFrame) {
    const TrasClip &clip = TrasMediaClip();
    TrasLiveSource src(clip);
    ASSERT_TRUE(src.ok());
    Start(src);
    for (size_t v = 0; v < 30; ++v) ASSERT_TRUE(src.Write(v));
    struct Cut {
        static int32_t Write(void *, const uint8_t *, uint32_t n) { return n > 50 ? 50 : static_cast<int32_t>(n); }
    };
    live_.hARead = nullptr;  // video only: the receiver starts clean on the new slot
    for (int i = 0; i < 20; ++i) TrasStream_LiveSendPass(&live_, &Cut::Write, nullptr);
    ASSERT_NE(live_.stVideo.pstNode, nullptr);
    TrasStream_LiveDropPending(&live_);
    EXPECT_EQ(TrasStream_LiveSendFinished(&live_), 1u);
    EXPECT_EQ(live_.ucJumpIFrame, 1);
    TrasTcpPair pair;
    ASSERT_TRUE(pair.ok());
    Bytes stream;
    Run(&TrasTcpPair::Write, &pair, [&] {
        pair.Drain(&stream);
        FeedStream(&stream);
    });
    EXPECT_EQ(live_.ucJumpIFrame, 0);
    const std::vector<TrasPlayFrame> v = Video();
    ASSERT_EQ(v.size(), 5u);  // frames 25 to 29
    EXPECT_EQ(v.front().data, clip.video[25].data);
    EXPECT_EQ(v.front().type, 1u);
}

}  // namespace
