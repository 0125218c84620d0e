// The null device's microphone and speaker, and the WAV files behind them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "audio_device.h"
#include "audio_wav.h"
#include "cos_run_tool.h"
#include "cos_test_dir.h"
#include "sys_log_capture.h"

namespace {

using namespace std::chrono_literals;

TEST(AudioDevice, NullDeviceLoopsItsWavAndWritesWhatIsRendered) {
    CosTestDir dir;
    const std::string in = dir.Sub("in.wav");
    ASSERT_EQ(0, CosRunTool("ffmpeg -v error -y -f lavfi -i sine=frequency=500:sample_rate=44100:duration=0.1 "
                            "-ac 1 -c:a pcm_s16le " + in).status);
    AudioDeviceConfig cfg;
    cfg.device = "null";
    cfg.inputWav = in;
    cfg.sinkWav = dir.Sub("out.wav");
    cfg.realTime = false;
    std::string why;
    auto dev = AudioDevice::Open(cfg, &why);
    ASSERT_NE(nullptr, dev) << why;
    EXPECT_EQ("null", dev->name());
    std::atomic<int> periods{0};
    std::atomic<float> peak{0};
    ASSERT_TRUE(dev->start(
        [&](const float *s, uint32_t n) {
            EXPECT_EQ(kAudioPeriodFrames, n);
            for (uint32_t i = 0; i < n; ++i) peak.store(std::max(peak.load(), std::fabs(s[i])));
        },
        [&](uint8_t *out, uint32_t bytes) {
            EXPECT_EQ(kAudioPeriodFrames * 4, bytes);
            auto *f = reinterpret_cast<float *>(out);
            for (uint32_t i = 0; i < bytes / 4; ++i) f[i] = 0.25f;
            periods.fetch_add(1);
        }));
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (periods.load() < 20 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    dev->stop();
    const int ran = periods.load();
    EXPECT_GE(ran, 20);
    EXPECT_NEAR(0.125, peak.load(), 0.01);  // ffmpeg's sine (amplitude 1/8) came through

    std::vector<float> back;
    ASSERT_TRUE(AudioWav_Read(cfg.sinkWav, &back, &why)) << why;
    EXPECT_EQ(static_cast<size_t>(ran) * kAudioPeriodFrames, back.size());
    EXPECT_FLOAT_EQ(0.25f, back.front());
    auto probe = CosRunTool("ffprobe -v error -show_entries stream=sample_rate,channels -of csv=p=0 " + cfg.sinkWav);
    EXPECT_EQ("44100,1", probe.out);
}

TEST(AudioDevice, RefusedFilesAndDevices) {
    CosTestDir dir;
    std::string why;
    std::vector<float> s;
    CosWriteFile(dir.Sub("junk.wav"), std::string("RIFF\x10\0\0\0WAVEdata\xff\xff\xff\x7f", 20));
    EXPECT_FALSE(AudioWav_Read(dir.Sub("junk.wav"), &s, &why));
    EXPECT_NE(std::string::npos, why.find("past the end")) << why;
    ASSERT_EQ(0, CosRunTool("ffmpeg -v error -y -f lavfi -i sine=sample_rate=8000:duration=0.1 " + dir.Sub("8k.wav"))
                     .status);
    EXPECT_FALSE(AudioWav_Read(dir.Sub("8k.wav"), &s, &why));
    EXPECT_FALSE(AudioWav_Read(dir.Sub("none.wav"), &s, &why));

    // A device that cannot be opened: one line, and the silent microphone.
    SysLogCapture log;
    AudioDeviceConfig cfg;
    cfg.device = "no-such-pcm";
    auto named = AudioDevice::Open(cfg, &why);
    ASSERT_NE(nullptr, named);
    EXPECT_EQ("null", named->name());
    EXPECT_EQ(1u, log.Lines().size());
    EXPECT_EQ(1u, log.Count("audio: cannot open ALSA PCM \"no-such-pcm\": "));
    EXPECT_EQ(1u, log.Count("using the silent null device"));
    cfg.device = "auto";  // no sound card here: falls back to the null device
    auto dev = AudioDevice::Open(cfg, &why);
    ASSERT_NE(nullptr, dev);
    cfg.device = "null";
    cfg.inputWav = dir.Sub("none.wav");
    EXPECT_EQ(nullptr, AudioDevice::Open(cfg, &why));
}

}  // namespace
