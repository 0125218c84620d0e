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
    // ffmpeg makes 0.1 s of a 500 Hz tone (4410 16-bit samples), which the null microphone loops.
    ASSERT_EQ(0, CosRunTool("ffmpeg -v error -y -f lavfi -i sine=frequency=500:sample_rate=44100:duration=0.1 "
                            "-ac 1 -c:a pcm_s16le " + in).status);
    AudioDeviceConfig cfg;
    cfg.device = "null";
    cfg.inputWav = in;
    cfg.sinkWav = dir.Sub("out.wav");
    // Unpaced, the I/O thread runs periods as fast as it can, so twenty periods take far less than
    // real time.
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
            // Only the I/O thread stores peak, so the load and store need not be one atomic step;
            // the test thread reads it after stop().
            for (uint32_t i = 0; i < n; ++i) peak.store(std::max(peak.load(), std::fabs(s[i])));
        },
        [&](uint8_t *out, uint32_t bytes) {
            EXPECT_EQ(kAudioPeriodFrames * 4, bytes);
            auto *f = reinterpret_cast<float *>(out);
            for (uint32_t i = 0; i < bytes / 4; ++i) f[i] = 0.25f;
            periods.fetch_add(1);
        }));
    // The 60 s deadline keeps a stalled device from hanging the test.
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (periods.load() < 20 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    dev->stop();
    // No callback runs after stop() returns, so ran is final and matches what reached the speaker
    // file.
    const int ran = periods.load();
    EXPECT_GE(ran, 20);
    EXPECT_NEAR(0.125, peak.load(), 0.01);  // ffmpeg's sine (amplitude 1/8) came through

    std::vector<float> back;
    ASSERT_TRUE(AudioWav_Read(cfg.sinkWav, &back, &why)) << why;
    // Each period renders 1024 frames into the sink, so the file holds ran × 1024 samples, all
    // 0.25.
    EXPECT_EQ(static_cast<size_t>(ran) * kAudioPeriodFrames, back.size());
    EXPECT_FLOAT_EQ(0.25f, back.front());
    // ffprobe checks the written header independently of AudioWav_Read.
    auto probe = CosRunTool("ffprobe -v error -show_entries stream=sample_rate,channels -of csv=p=0 " + cfg.sinkWav);
    EXPECT_EQ("44100,1", probe.out);
}

TEST(AudioDevice, RefusedFilesAndDevices) {
    CosTestDir dir;
    std::string why;
    std::vector<float> s;
    // A RIFF/WAVE header with a data chunk whose length exceeds the 20 bytes written, so the
    // reader's bounds check refuses it.
    CosWriteFile(dir.Sub("junk.wav"), std::string("RIFF\x10\0\0\0WAVEdata\xff\xff\xff\x7f", 20));
    EXPECT_FALSE(AudioWav_Read(dir.Sub("junk.wav"), &s, &why));
    EXPECT_NE(std::string::npos, why.find("past the end")) << why;
    // ffmpeg writes this tone at 8 kHz, which the reader refuses because only 44.1 kHz is read.
    ASSERT_EQ(0, CosRunTool("ffmpeg -v error -y -f lavfi -i sine=sample_rate=8000:duration=0.1 " + dir.Sub("8k.wav"))
                     .status);
    EXPECT_FALSE(AudioWav_Read(dir.Sub("8k.wav"), &s, &why));
    // A file that does not exist fails at fopen.
    EXPECT_FALSE(AudioWav_Read(dir.Sub("none.wav"), &s, &why));

    // A device that cannot be opened: one line, and the silent microphone.
    SysLogCapture log;
    AudioDeviceConfig cfg;
    // The PCM cannot be opened, so Open falls back to the null device. ALSA's own complaints are
    // silenced, leaving Open's single line.
    cfg.device = "no-such-pcm";
    auto named = AudioDevice::Open(cfg, &why);
    ASSERT_NE(nullptr, named);
    EXPECT_EQ("null", named->name());
    // Only one line appears: the "using the null device" line is written only when the
    // configuration itself names "null".
    EXPECT_EQ(1u, log.Lines().size());
    EXPECT_EQ(1u, log.Count("audio: cannot open ALSA PCM \"no-such-pcm\": "));
    EXPECT_EQ(1u, log.Count("using the silent null device"));
    cfg.device = "auto";  // no sound card here: falls back to the null device
    // Open gives a device whether or not a sound card is present, since a failed ALSA probe falls
    // back to null.
    auto dev = AudioDevice::Open(cfg, &why);
    ASSERT_NE(nullptr, dev);
    cfg.device = "null";
    cfg.inputWav = dir.Sub("none.wav");
    // An unreadable microphone WAV is the case where Open returns nullptr.
    EXPECT_EQ(nullptr, AudioDevice::Open(cfg, &why));
}

// The speaker's file is a test aid: one that cannot be made leaves one
// line and the device runs on without it.
TEST(AudioDevice, AnUnwritableSpeakerFileLeavesTheDeviceRunning) {
    SysLogCapture log;
    AudioDeviceConfig cfg;
    cfg.device = "null";
    // The folder does not exist, so fopen fails with ENOENT and the logged line carries its
    // strerror text.
    cfg.sinkWav = "/nonexistent-folder/speaker.wav";
    cfg.realTime = false;
    std::string why;
    auto dev = AudioDevice::Open(cfg, &why);
    ASSERT_NE(nullptr, dev) << why;
    std::atomic<int> in{0}, out{0};
    ASSERT_TRUE(dev->start([&](const float *, uint32_t) { in.fetch_add(1); },
                           [&](uint8_t *buf, uint32_t bytes) {
                               std::fill(buf, buf + bytes, 0);
                               out.fetch_add(1);
                           }));
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (out.load() < 5 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    dev->stop();
    EXPECT_GE(in.load(), 5);
    EXPECT_GE(out.load(), 5);
    // Only the one line from openStreams mentions the speaker; the writer never opened, so no
    // "full" line follows.
    EXPECT_EQ(1u, log.Count("speaker"));
    EXPECT_EQ(1u, log.Count("audio: cannot write the speaker file /nonexistent-folder/speaker.wav (No such file or "
                            "directory): what the speaker plays is not kept"));
}

// The writer's file is whole while it grows (its header counts what is
// there), and it stops, with one line, before its size would pass the
// limit (the RIFF size's 4 GiB; a small one here).
TEST(AudioDevice, SpeakerFileIsWholeWhileWrittenAndStopsAtItsLimit) {
    CosTestDir dir;
    const std::string path = dir.Sub("speaker.wav");
    constexpr uint32_t kPeriod = 1024;
    // 10 × 4096 + 100 = 41060 bytes, room for ten whole periods but not eleven.
    constexpr uint64_t kLimit = 10 * kPeriod * 4 + 100;  // ten periods and a part of one
    SysLogCapture log;
    std::string why;
    std::vector<float> back;
    std::vector<float> period(kPeriod);
    {
        AudioWavWriter w;
        ASSERT_TRUE(w.open(path, 44100, kLimit));
        for (int i = 0; i < 3; ++i) {
            std::fill(period.begin(), period.end(), 0.1f * static_cast<float>(i + 1));
            w.write(period.data(), kPeriod);
        }
        // The file reads as whole while still open because putSizes() updated the header after
        // each write.
        ASSERT_TRUE(AudioWav_Read(path, &back, &why)) << why;  // still open
        EXPECT_EQ(3u * kPeriod, back.size());
        EXPECT_FLOAT_EQ(0.3f, back.back());
        // duration_ts is 3 × 1024 = 3072 samples.
        EXPECT_EQ("44100,1,3072", CosRunTool("ffprobe -v error -show_entries stream=sample_rate,channels,duration_ts "
                                             "-of csv=p=0 " + path).out);
        // Seven more writes reach ten periods (40960 bytes). The eighth would reach 45056, which
        // exceeds 41060, so it sets full and logs once; the rest return silently. 40960 / 4 /
        // 44100 rounds down to 0 s.
        for (int i = 0; i < 20; ++i) w.write(period.data(), kPeriod);
        EXPECT_EQ(1u, log.Lines().size());
        EXPECT_EQ(1u, log.Count("audio: the speaker file " + path + " is full (40960 bytes of samples, 0 s): no more "
                                "is written"));
    }
    ASSERT_TRUE(AudioWav_Read(path, &back, &why)) << why;
    EXPECT_EQ(10u * kPeriod, back.size());
    // 44 header bytes plus 40960 sample bytes make 41004, so nothing was written past the limit.
    EXPECT_EQ(std::to_string(44 + 10 * kPeriod * 4), CosRunTool("stat -c %s " + path).out);
    EXPECT_EQ("44100,1,10240", CosRunTool("ffprobe -v error -show_entries stream=sample_rate,channels,duration_ts "
                                          "-of csv=p=0 " + path).out);
}

}  // namespace
