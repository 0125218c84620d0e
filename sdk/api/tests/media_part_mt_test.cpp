// The media part under concurrent use: four writer threads (compressed,
// NAL, raw video and audio) into the real caches while the main thread
// changes the stream's size and a "ferry" thread lets talk-back viewers
// come and go and posts collect flags, with the 20 ms tick reading them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api_fakes.h"
#include "cos_mem.h"
#include "cos_platform.h"
#include "cos_slot.h"
#include "cos_thread.h"
#include "kiv_streamer_media.h"
#include "medt.h"
#include "medt_hook.h"
#include "medt_vstream.h"
#include "sa_streamer_media.h"
#include "sa_streamer_media_int.h"

namespace {

using namespace std::chrono_literals;

// Counting adds every collect-flag notice of any kind to flags, and every talk-back delivery whose
// first byte is 'a' to frames; both are atomic so callbacks can bump them from any thread while
// the main thread reads them after the joins.
class Counting : public Kiv_Streamer_Media_AV_Delegate, public Kiv_Streamer_Media_RevStream_Delegate {
public:
    void onVideoCollectFlagNotify(int32_t, uint64_t, uint64_t) override { flags++; }
    void onRawVideoCollectFlagNotify(int32_t, uint64_t, uint64_t) override { flags++; }
    void onAudioCollectFlagNotify(int32_t, uint64_t) override { flags++; }
    void onRevStreamDataToPlay(const uint8_t *data, uint64_t len, int32_t, uint64_t) override {
        // The length check keeps data[0] from being read on an empty delivery; only frames that
        // start with 'a', like g_talk, count.
        if (len != 0 && data[0] == 'a') frames++;
    }
    std::atomic<uint64_t> flags{0}, frames{0};
};

// The one four-byte frame ReadTalk hands out for every player; its leading 'a' is what
// Counting::onRevStreamDataToPlay looks for.
uint8_t g_talk[4] = {'a', 'a', 'c', 0};
// Ignores the player and leaves the stamp untouched, and always returns 0 with the same buffer, so
// every tick finds a frame for each playing viewer.
uint32_t ReadTalk(uint32_t, uint8_t **data, uint32_t *len, uint32_t *) {
    *data = g_talk;
    *len = sizeof g_talk;
    return 0;
}

TEST(MediaPartMt, WritersChangesAndViewersTogether) {
    ApiFake::Reset();
    ASSERT_EQ(Cos_MemInit(), 0u);
    WorkModuleInit();
    Cos_SetDeviceAbility(EN_COS_DEVICE_ABILITY_LOW);
    ASSERT_EQ(Medt_Init(), 0u);
    Medt_Hook_Reset();
    // Points the adapter's raw-audio read slot at ReadTalk; talk is declared outside the inner
    // scope, so it outlives the part.
    CosSlot talk(Sa_GetMediaFuns().pfunPlayerGetAudioRaw, &ReadTalk);
    {
        // The inner scope ends the part and its delegate before Medt_Destroy and the teardown
        // below run.
        Kiv_Streamer_Media part;
        Counting app;
        part.setMediaDelegate(&app);
        part.setRevStreamDelegate(&app);
        stKIV_STREAMER_MEDIA_STREAMPROPERTY vga{1, 640, 480, 4000000, 25, 50, 80};
        const stKIV_STREAMER_MEDIA_AUDIOPROPERTY aac{1, 48000, 1, 16};
        ASSERT_EQ(0, part.setCameraStreamProperty(&vga, 0, 0));
        ASSERT_EQ(0, part.setAudioProperty(&aac, 0));
        // The handles of the channels just opened; the ferry thread posts its compress-state
        // notices on their video, raw and audio members.
        const ApiFake::OpenedChannels opened = ApiFake::LastOpened();
        // A live reader on camera 0 stream 0, kept open through the run and deleted before
        // shutdown; its result is not checked.
        stru_MEDT_VREAD_HANDLE *reader = Medt_VStream_CreateReadHandle(0, 0, MEDT_VREAD_TYPE_LIVE);

        // One viewer stays throughout, so the tick keeps running while
        // others come and go.
        part.recvRevStreamNotify(32, 4999);
        // Status 2 starts the talk-back tick for player 32 (peer 4999), and this player never gets
        // status 4, so the tick runs for the whole loop.
        part.recvPlayerStatusNotify(32, 2);
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> written{0};
        std::vector<std::thread> threads;
        // Compressed writer: a 20000-byte frame behind a start code and NAL header 0x65, stamps 40
        // apart, key on i = 0, 25, 50 and so on; it never sleeps, and written counts only writes
        // that return 0.
        threads.emplace_back([&] {
            std::vector<uint8_t> f(20000, 0x11);
            f[0] = 0, f[1] = 0, f[2] = 0, f[3] = 1, f[4] = 0x65;
            for (uint32_t i = 0; !stop; ++i) written += part.writeVideoData(f.data(), f.size(), i * 40, i % 25 == 0, 0, 0) == 0;
        });
        // NAL writer: one 3000-byte 0x41 NAL per call, never key, with the same 40 spacing into
        // the same camera 0 stream 0.
        threads.emplace_back([&] {
            std::vector<uint8_t> n(3000, 0x22);
            n[0] = 0, n[1] = 0, n[2] = 0, n[3] = 1, n[4] = 0x41;
            uint8_t *nals[1] = {n.data()};
            uint32_t lens[1] = {static_cast<uint32_t>(n.size())};
            for (uint32_t i = 0; !stop; ++i) written += part.writeH264NalData(nals, lens, 1, i * 40, false, 0, 0) == 0;
        });
        threads.emplace_back([&] {
            // 640*480*3/2 = 460800 bytes, one VGA frame at 1.5 bytes per pixel; this size stays
            // the same while the main thread switches the stream to 1280x720.
            std::vector<uint8_t> yuv(640 * 480 * 3 / 2, 0x80);
            for (uint32_t i = 0; !stop; ++i) {
                written += part.writeRawVideoData(yuv.data(), yuv.size(), i * 40, 0, 0) == 0;
                std::this_thread::sleep_for(1ms);
            }
        });
        threads.emplace_back([&] {
            std::vector<uint8_t> a(300, 0x33);
            // Audio writer on mic 0: 300 bytes per frame, stamps 21 apart.
            for (uint32_t i = 0; !stop; ++i) written += part.writeAudioData(a.data(), a.size(), i * 21, 0) == 0;
        });
        // Each round cycles players 33, 34 and 35 with peers 5000 to 5002, lets the player play,
        // posts video state 1 on the compressed channel (odd i) or 0 on the raw one (even i), then
        // ends it with status 4 after 3 ms; e.g. i = 4 gives player 34, peer 5001, raw channel,
        // state 0.
        threads.emplace_back([&] {   // the ferry
            for (uint64_t i = 0; !stop; ++i) {
                const uint64_t player = 33 + (i % 3);
                part.recvRevStreamNotify(player, 5000 + (i % 3));
                part.recvPlayerStatusNotify(player, 2);
                part.recvVideoCompressStateUpdateNotify(i % 2 ? opened.video : opened.raw, static_cast<int32_t>(i % 2));
                part.recvAudioCompressStateUpdateNotify(opened.audio, 1);
                std::this_thread::sleep_for(3ms);
                part.recvPlayerStatusNotify(player, 4);
            }
        });
        // For 1.5 s the stream flips every 5 ms or so between VGA (even i) and 1280x720 (odd i),
        // and each change must return 0 while the writers run.
        const auto until = std::chrono::steady_clock::now() + 1500ms;
        for (uint64_t i = 0; std::chrono::steady_clock::now() < until; ++i) {
            stKIV_STREAMER_MEDIA_STREAMPROPERTY p = vga;
            if (i % 2) p.width = 1280, p.height = 720;
            EXPECT_EQ(0, part.changeCameraStreamProperty(&p, 0, 0));
            std::this_thread::sleep_for(5ms);
        }
        // Every thread is joined before the counters are read and before the part is shut down.
        stop = true;
        for (auto &t : threads) t.join();
        EXPECT_GT(written.load(), 0u);
        EXPECT_GT(app.flags.load(), 0u);
        EXPECT_GT(app.frames.load(), 0u);
        Medt_VStream_DeleteReadHandle(reader);
        part.shutdown();
    }
    // Teardown runs in the reverse of the setup order.
    Medt_Destroy();
    Medt_Hook_Reset();
    Cos_WorkModuleDeInit();
    Cos_MemDeInit();
    ApiFake::Reset();
}

}  // namespace
