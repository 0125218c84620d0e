// The media half under concurrency: a viewer toggling the collect flags in
// a loop (as the ferry thread delivers them) while capture starts, the live
// encoder runs with the communicator as its sink, watermark service and
// clock, and SDK threads ask for snapshots and encode on demand while the
// quality change sets the one-shot retune.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "communicator_test_util.h"
#include "software_encoder.h"
#include "yuv_convert.h"

namespace {

using commtest::Rig;
using Bytes = std::vector<uint8_t>;

TEST(CommunicatorMediaMt, CollectFlagsSnapshotsAndOnDemandEncodesRunTogether) {
    AudioDeviceConfig cfg;
    cfg.device = "null";
    cfg.toneHz = 1000;
    AudioStreamer audio(cfg);
    Rig r(&audio);
    r.comm->start();
    audio.start();
    SoftwareEncoderPorts ports = r.comm->encoderPorts();
    auto enc = SoftwareEncoder::initWithWidth(ports, 640, 480, 90, 500, 15, 30);
    ASSERT_TRUE(enc);
    Bytes frame(640 * 480 * 3 / 2, 90);

    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    // Capture: frames at about 60 per second; the encoder appears late.
    threads.emplace_back([&] {
        for (int i = 0; !done; ++i) {
            if (i == 5) {
                r.video.encoder = enc.get();
                r.comm->captureStarted();
            }
            frame[i % frame.size()] = static_cast<uint8_t>(i);
            enc->recvOutputSampleBuffer({frame.data(), 640, 480, 640, EN_YUV_FOURCC_I420});
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
    });
    // The viewer's flags.
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            r.comm->onVideoCollectFlagNotify(i % 2 == 0 ? 1 : 0, 0, 0);
            r.comm->onRawVideoCollectFlagNotify(i % 3 == 0 ? 1 : 0, 0, 0);
            r.comm->onAudioCollectFlagNotify(i % 2, 0);
            r.comm->onKeyFrameRequiredForCamera(0, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        r.comm->onVideoCollectFlagNotify(1, 0, 0);
    });
    // SDK threads asking for pictures.
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                uint8_t *pic = nullptr;
                uint64_t len = 0;
                r.comm->onGetJpegFrame(&pic, &len, (i + t) % 3, 0, 0);
                if (pic != nullptr) {
                    EXPECT_GT(len, 100u);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    // An on-demand encoder and the quality change's retune.
    std::atomic<int> retunes{0};
    threads.emplace_back([&] {
        void *h = r.comm->onVideoEncoderCreateWithWidth(320, 240);
        EXPECT_NE(nullptr, h);
        Bytes small(320 * 240 * 3 / 2, 60);
        for (int i = 0; i < 60; ++i) {
            bool key = i == 0;
            uint8_t *out = nullptr;
            uint64_t len = 0;
            EXPECT_EQ(1, r.comm->onVideoEncodeFrameWithHandle(h, &key, small.data(), 66 * i, &out, &len));
        }
        EXPECT_EQ(0, r.comm->onVideoEncoderCloseWithHandle(h));
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 30; ++i) {
            r.comm->setEncoderNeedAdjustParam();
            retunes++;
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    for (size_t i = 1; i < threads.size(); ++i) threads[i].join();
    done = true;
    threads[0].join();
    enc.reset();
    audio.stop();
    r.comm->stop();
    EXPECT_EQ(30, retunes.load());
}

}  // namespace
