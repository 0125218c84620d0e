// A live stream on its real threads: the send passes on one, the receiver on
// another (a full play cache holding the message until room is made), and a
// player reading the play caches and watching the receiver's marks and byte
// count on a third, as the flow thread does. Every frame arrives once, in
// order. TRAS_LIVE_MT_REPEAT repeats the run (try it under load).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "cos_join_guard.h"
#include "tras_media_loop.h"
#include "tras_media_rx_fixture.h"

namespace {

using LiveThreads = TrasMediaRxFixture;

TEST_F(LiveThreads, SendReceiveAndPlayOnTheirOwnThreads) {
    const TrasClip &clip = TrasMediaClip(4);
    ASSERT_EQ(clip.video.size(), 100u);
    const char *env = std::getenv("TRAS_LIVE_MT_REPEAT");
    const int repeat = env ? std::max(1, std::atoi(env)) : 2;
    for (int round = 0; round < repeat; ++round) {
        SCOPED_TRACE(round);
        Close();
        Open(2, 1);
        TrasTcpPair pair(0, true);
        ASSERT_TRUE(pair.ok());
        std::atomic<bool> received{false};
        std::thread receiver([&] {
            TrasReceiveLive(pair.reader(), &rx_, [] { std::this_thread::yield(); });
            received.store(true);
        });
        std::vector<TrasPlayFrame> video, audio;
        uint8_t marks = 0;
        std::thread player([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (std::chrono::steady_clock::now() < deadline) {
                const bool last = received.load();
                for (auto &f : Video()) video.push_back(std::move(f));
                for (auto &f : Audio()) audio.push_back(std::move(f));
                marks |= rx_.ucNeedIFrame.load(std::memory_order_acquire);
                if (last) break;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        // The receiver ends at the end of its input; the player has a deadline.
        CosJoinGuard joined([&] { shutdown(pair.writer(), SHUT_WR); }, receiver, player);
        size_t audioWritten = 0;
        {
            TrasLiveSource src(clip);
            ASSERT_TRUE(src.ok());
            stru_TRAS_LIVE_TX live = src.Tx();
            TrasSendLiveFrames(src, &live, pair, clip.video.size());
            audioWritten = src.AudioWritten();
            receiver.join();
            player.join();
            EXPECT_EQ(rx_.ullRecvBytes.load(), live.ullSentBytes - (live.stTx.usVideoSeq + live.stTx.usAudioSeq) *
                                                                        (TRAS_MEDIA_LEN_ORIGIN + 1));
        }
        EXPECT_EQ(marks, 0);
        ASSERT_EQ(video.size(), clip.video.size());
        for (size_t i = 0; i < video.size(); ++i) EXPECT_EQ(video[i].data, clip.video[i].data) << i;
        ASSERT_EQ(audio.size(), audioWritten);
    }
}

}  // namespace
