// Stop and start racing talk-back on another thread, and the record flag
// flipping while the microphone encodes: clean under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "audio_streamer.h"

namespace {

class CountingSink : public AudioStreamSink {
public:
    void sendAudioStream(const uint8_t *, int32_t bufLen, uint32_t, int32_t) override {
        frames.fetch_add(1);
        EXPECT_GT(bufLen, 7);
    }
    std::atomic<int> frames{0};
};

TEST(AudioStreamerMt, StopRacingTalkbackAndRecordFlags) {
    AudioDeviceConfig cfg;
    cfg.device = "null";
    cfg.toneHz = 440;
    cfg.realTime = false;  // periods back to back: more interleavings per second
    CountingSink sink;
    AudioStreamer s(cfg);
    s.setSink(&sink);
    std::atomic<bool> done{false};
    std::thread talker([&] {
        std::vector<uint8_t> g711(320, 0x55);
        while (!done.load()) s.recvG711AudioBuffer(g711.data(), static_cast<uint32_t>(g711.size()));
    });
    std::thread flags([&] {
        // Paced, so the queue holds a few flag jobs, not millions.
        while (!done.load()) {
            s.startRecord();
            s.stopRecord();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (int i = 0; i < 20; ++i) {
        s.start();
        s.startRecord();
        s.flush();
        std::this_thread::yield();
        s.stop();
    }
    done.store(true);
    talker.join();
    flags.join();
    EXPECT_EQ(2, s.audioStatus());
}

}  // namespace
