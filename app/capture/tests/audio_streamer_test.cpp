// AudioStreamer end to end over the null and ALSA devices: AAC read back by
// ffprobe/ffmpeg and checked for its tone, talk-back of ffmpeg-made G.711
// played into the WAV sink, the ADTS header, the state table and refused
// talk-back.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "audio_streamer.h"
#include "capture_log.h"
#include "cos_run_tool.h"
#include "cos_test_dir.h"

namespace {

using namespace std::chrono_literals;

// Collects the streamer's log lines (one capture at a time).
class LogLines {
public:
    LogLines() {
        Current() = this;
        CaptureLog_SetSink(&Sink);
    }
    ~LogLines() {
        CaptureLog_SetSink(nullptr);
        Current() = nullptr;
    }
    size_t Count(int level, const std::string &text) {
        std::lock_guard<std::mutex> lock(mu_);
        size_t n = 0;
        for (const auto &[l, t] : lines_) n += (l == level && t.find(text) != std::string::npos);
        return n;
    }
    std::vector<std::string> Texts() {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<std::string> out;
        for (const auto &line : lines_) out.push_back(line.second);
        return out;
    }

private:
    static LogLines *&Current() {
        static LogLines *current = nullptr;
        return current;
    }
    static void Sink(int level, const char *text) {
        if (LogLines *c = Current()) {
            std::lock_guard<std::mutex> lock(c->mu_);
            c->lines_.emplace_back(level, text);
        }
    }
    std::mutex mu_;
    std::vector<std::pair<int, std::string>> lines_;
};

// Keeps every ADTS frame and wakes a waiter at a frame count.
class FrameSink : public AudioStreamSink {
public:
    void sendAudioStream(const uint8_t *buf, int32_t bufLen, uint32_t timeStamp, int32_t micId) override {
        std::lock_guard<std::mutex> lock(mu_);
        bytes_.insert(bytes_.end(), buf, buf + bufLen);
        stamps_.push_back(timeStamp);
        mics_.push_back(micId);
        wake_.notify_all();
    }
    bool WaitFrames(size_t n, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mu_);
        return wake_.wait_for(lock, limit, [&] { return stamps_.size() >= n; });
    }
    std::vector<uint8_t> Bytes() {
        std::lock_guard<std::mutex> lock(mu_);
        return bytes_;
    }
    std::vector<uint32_t> Stamps() {
        std::lock_guard<std::mutex> lock(mu_);
        return stamps_;
    }
    size_t Frames() {
        std::lock_guard<std::mutex> lock(mu_);
        return stamps_.size();
    }

private:
    std::mutex mu_;
    std::condition_variable wake_;
    std::vector<uint8_t> bytes_;
    std::vector<uint32_t> stamps_;
    std::vector<int32_t> mics_;
};

// Float samples of a file decoded by ffmpeg (mono, 44.1 kHz).
std::vector<float> Decode(const std::string &path, const std::string &dir) {
    const std::string raw = dir + "/decoded.f32";
    auto r = CosRunTool("ffmpeg -v error -y -i " + path + " -f f32le -ac 1 -ar 44100 " + raw, {.withErr = true});
    EXPECT_EQ(0, r.status) << r.out;
    std::string bytes = CosReadFile(raw);
    std::vector<float> out(bytes.size() / 4);
    memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

double Power(const std::vector<float> &s, size_t from, size_t n, double hz) {
    const double w = 2 * M_PI * hz / 44100.0;
    const double coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = from; i < from + n && i < s.size(); ++i) {
        double s0 = s[i] + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

// The strongest frequency of a Goertzel sweep over [lo, hi] in 1 Hz steps.
double DominantHz(const std::vector<float> &s, double lo, double hi, size_t from, size_t n) {
    double best = lo, bestPower = -1;
    for (double hz = lo; hz <= hi; hz += 1) {
        double p = Power(s, from, n, hz);
        if (p > bestPower) {
            bestPower = p;
            best = hz;
        }
    }
    return best;
}

// A sweep of the whole audible band first, to tell a tone from noise.
double DominantInBand(const std::vector<float> &s, size_t from, size_t n) {
    double coarse = 100, bestPower = -1;
    for (double hz = 100; hz <= 8000; hz += 20) {
        double p = Power(s, from, n, hz);
        if (p > bestPower) {
            bestPower = p;
            coarse = hz;
        }
    }
    return DominantHz(s, coarse - 20, coarse + 20, from, n);
}

TEST(AudioStreamer, AdtsHeaderOfA300BytePacket) {
    auto path = std::make_unique<AudioAacPath>();
    path->initADTS();
    path->setAACHeaderLength(300 + 7);
    const uint8_t expected[7] = {0xFF, 0xF1, 0x50, 0x40, 0x26, 0x7F, 0xFC};
    EXPECT_EQ(0, memcmp(expected, path->adts(), 7));
    path->initADTS();
    const uint8_t fixed[7] = {0xFF, 0xF1, 0x50, 0x40, 0x00, 0x1F, 0xFC};
    EXPECT_EQ(0, memcmp(fixed, path->adts(), 7));
}

TEST(AudioStreamer, StateTable) {
    LogLines log;
    AudioDeviceConfig null;
    null.device = "null";
    {
        AudioStreamer s(null);
        s.stop();  // fresh: nothing to stop
        EXPECT_EQ(1u, log.Count(2, "try stop Audio play but audiostatus is not running[0]"));
        s.startRecord();  // before start: no effect
        s.flush();
        EXPECT_FALSE(s.isRecording());

        s.start();
        s.flush();
        EXPECT_EQ(1, s.audioStatus());
        EXPECT_EQ(1u, log.Count(1, "Audio Start"));
        s.start();  // a second start restarts: stop, then start
        s.flush();
        EXPECT_EQ(1, s.audioStatus());
        EXPECT_EQ(2u, log.Count(1, "Audio Start"));
        EXPECT_EQ(1u, log.Count(1, "Audio Stop"));
        s.startRecord();
        s.flush();
        EXPECT_TRUE(s.isRecording());

        s.stop();
        EXPECT_EQ(2, s.audioStatus());
        EXPECT_EQ(2u, log.Count(1, "Audio Stop"));
        EXPECT_TRUE(s.isRecording());  // survives a stop
        s.stop();  // stopped: logged with its state, nothing changes
        EXPECT_EQ(1u, log.Count(2, "try stop Audio play but audiostatus is not running[2]"));
        s.handleBeginInterruption();
        s.flush();
        EXPECT_EQ(2u, log.Count(2, "try stop Audio play but audiostatus is not running[2]"));
    }
    EXPECT_EQ(1u, log.Count(1, "AudioStreamer dealloc invoked!!"));

    // A named ALSA PCM that does not exist: the silent microphone instead.
    AudioDeviceConfig missing;
    missing.device = "no-such-pcm";
    {
        AudioStreamer named(missing);
        named.start();
        named.flush();
        EXPECT_EQ(1, named.audioStatus());
    }
    // A speaker file that cannot be made: the audio runs without it.
    AudioDeviceConfig unkept;
    unkept.device = "null";
    unkept.sinkWav = "/nonexistent/speaker.wav";
    {
        AudioStreamer kept(unkept);
        kept.start();
        kept.flush();
        EXPECT_EQ(1, kept.audioStatus());
    }
    // A device that cannot start at all (its microphone file is unreadable):
    // the start fails, the state stays.
    AudioDeviceConfig broken;
    broken.device = "null";
    broken.inputWav = "/nonexistent/mic.wav";
    AudioStreamer s(broken);
    s.start();
    s.flush();
    EXPECT_EQ(0, s.audioStatus());
    EXPECT_EQ(1u, log.Count(3, "AudioComponentInstanceNew error"));

    int32_t profile = 0, sample = 0, channel = 0;
    s.getAudioParamWithProfileLevel(&profile, &sample, &channel);
    EXPECT_EQ(1, profile);
    EXPECT_EQ(44100, sample);
    EXPECT_EQ(1, channel);
    const AudioClassDescription *d = s.getAudioClassDescriptionWithType(AudioFourCC("aac "), AudioFourCC("aac "));
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(AudioFourCC("aenc"), d->mType);
    EXPECT_GE(log.Count(1, "type[aenc] subtype[aac ] smanu[aac ]"), 1u);
    EXPECT_EQ(nullptr, s.getAudioClassDescriptionWithType(AudioFourCC("aac "), AudioFourCC("none")));
}

// 10 s of a 1 kHz microphone tone: AAC-LC, 44.1 kHz, mono, clean, 1 kHz.
TEST(AudioStreamer, ToneMicrophoneBecomesCleanAac) {
    CosTestDir dir;
    AudioDeviceConfig tone;
    tone.device = "null";
    tone.toneHz = 1000;
    FrameSink sink;
    AudioStreamer s(tone);
    s.setSink(&sink);
    s.start();
    s.flush();
    ASSERT_EQ(1, s.audioStatus());
    s.startRecord();
    // 44100 / 1024 frames a second: 431 frames are 10 s.
    ASSERT_TRUE(sink.WaitFrames(431, 120s));
    s.stop();
    const std::string aac = dir.Sub("out.aac");
    CosWriteFile(aac, sink.Bytes());

    auto probe = CosRunTool("ffprobe -v error -show_entries stream=codec_name,profile,sample_rate,channels "
                            "-of default=nw=1 " + aac);
    EXPECT_NE(std::string::npos, probe.out.find("codec_name=aac")) << probe.out;
    EXPECT_NE(std::string::npos, probe.out.find("profile=LC")) << probe.out;
    EXPECT_NE(std::string::npos, probe.out.find("sample_rate=44100")) << probe.out;
    EXPECT_NE(std::string::npos, probe.out.find("channels=1")) << probe.out;
    EXPECT_EQ("", CosRunTool("ffmpeg -v error -i " + aac + " -f null -", {.withErr = true}).out);

    std::vector<float> pcm = Decode(aac, dir.path());
    ASSERT_GE(pcm.size(), 9u * 44100);
    EXPECT_NEAR(1000, DominantInBand(pcm, 44100, 4 * 44100), 10);
    // Stamps are the tick's milliseconds, in order.
    auto stamps = sink.Stamps();
    for (size_t i = 1; i < stamps.size(); ++i) EXPECT_LE(stamps[i - 1], stamps[i]);
}

TEST(AudioStreamer, SilentMicrophoneStaysBelowMinus60dBFS) {
    CosTestDir dir;
    AudioDeviceConfig silent;
    silent.device = "null";
    FrameSink sink;
    AudioStreamer s(silent);
    s.setSink(&sink);
    s.start();
    s.flush();
    s.startRecord();
    ASSERT_TRUE(sink.WaitFrames(50, 120s));
    s.stop();
    CosWriteFile(dir.Sub("silent.aac"), sink.Bytes());
    std::vector<float> pcm = Decode(dir.Sub("silent.aac"), dir.path());
    ASSERT_FALSE(pcm.empty());
    float peak = 0;
    for (float v : pcm) peak = std::max(peak, std::fabs(v));
    EXPECT_LT(peak, 0.001f);  // -60 dBFS
}

// ffmpeg-made 440 Hz G.711 in 160-byte pieces (20 ms at 8 kHz) plays into
// the WAV sink: about 2 s at 44.1 kHz, 440 Hz, for both laws.
TEST(AudioStreamer, TalkbackOfBothLawsPlaysItsTone) {
    CosTestDir dir;
    struct Law {
        const char *format;
        int32_t type;
    } laws[] = {{"mulaw", 40202}, {"alaw", 40201}};
    for (const auto &law : laws) {
        const std::string g711 = dir.Sub(std::string(law.format) + ".raw");
        ASSERT_EQ(0, CosRunTool("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=8000:duration=2 "
                                "-f " + std::string(law.format) + " -ar 8000 " + g711).status);
        std::string bytes = CosReadFile(g711);
        ASSERT_EQ(16000u, bytes.size());

        AudioDeviceConfig sinkCfg;
        sinkCfg.device = "null";
        sinkCfg.sinkWav = dir.Sub(std::string(law.format) + ".wav");
        AudioStreamer s(sinkCfg);
        s.setTalkbackAudioType(law.type);
        s.start();
        s.flush();
        ASSERT_EQ(1, s.audioStatus());
        // The playback ring holds seconds: the pieces go in at once and the
        // speaker drains them in real time.
        for (size_t off = 0; off < bytes.size(); off += 160)
            s.recvG711AudioBuffer(reinterpret_cast<const uint8_t *>(bytes.data()) + off, 160);
        const auto limit = std::chrono::steady_clock::now() + 60s;
        while (s.playbackBytes() > 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(20ms);
        ASSERT_EQ(0, s.playbackBytes());
        s.stop();

        std::vector<float> pcm = Decode(sinkCfg.sinkWav, dir.path());
        size_t first = 0, last = 0;
        for (size_t i = 0; i < pcm.size(); ++i)
            if (std::fabs(pcm[i]) > 0.01f) {
                if (first == 0) first = i;
                last = i;
            }
        const double seconds = (last - first) / 44100.0;
        EXPECT_NEAR(2.0, seconds, 0.1) << law.format;
        EXPECT_NEAR(440, DominantInBand(pcm, first, 44100), 10) << law.format;
    }
}

// With the device interrupted the streamer still runs, so the test alone
// drives the playback ring.
TEST(AudioStreamer, TalkbackSizesAndTheRenderCallback) {
    LogLines log;
    AudioDeviceConfig null;
    null.device = "null";
    AudioStreamer s(null);
    s.start();
    s.flush();
    s.handleBeginInterruption();
    s.flush();
    ASSERT_EQ(1u, log.Count(1, "handleBeginInterruption succ"));

    std::vector<uint8_t> g711(200000, 0x2A);
    // 20 ms: about 882 samples, the first piece less the resampler's delay,
    // every later one 882 or so.
    s.recvG711AudioBuffer(g711.data(), 160);
    const int32_t firstPiece = s.playbackBytes();
    EXPECT_NEAR(3528, firstPiece, 400);
    s.recvG711AudioBuffer(g711.data(), 160);
    EXPECT_NEAR(3528, s.playbackBytes() - firstPiece, 8);

    // Asked for more than is held: all of it, then silence, then empty.
    const int32_t held = s.playbackBytes();
    std::vector<uint8_t> out(held + 1048, 0xEE);
    s.renderCallback(out.data(), static_cast<uint32_t>(out.size()));
    EXPECT_EQ(0, s.playbackBytes());
    for (size_t i = held; i < out.size(); ++i) ASSERT_EQ(0, out[i]) << i;
    EXPECT_NE(std::vector<uint8_t>(held, 0), std::vector<uint8_t>(out.begin(), out.begin() + held));

    s.recvG711AudioBuffer(g711.data(), 20000);  // 2.5 s, converted in pieces
    EXPECT_NEAR(20000 * 44100.0 / 8000 * 4, s.playbackBytes(), 2000);
    const int32_t before = s.playbackBytes();
    // Refused whole: one byte too many, and 200 KB in one piece (what a peer
    // not using the SDK could put in one frame; the SDK's viewer sends 320).
    for (uint32_t size : {65537u, 200000u}) {
        s.recvG711AudioBuffer(g711.data(), size);
        EXPECT_EQ(before, s.playbackBytes()) << size;
        EXPECT_EQ(1u, log.Count(2, "talk-back buffer of " + std::to_string(size) + " bytes refused")) << size;
    }
    s.recvG711AudioBuffer(g711.data(), 65536);  // the largest taken
    EXPECT_GT(s.playbackBytes(), before);

    s.handleEndInterruption();
    s.stop();
    const int32_t after = s.playbackBytes();
    s.recvG711AudioBuffer(g711.data(), 160);  // stopped: dropped
    EXPECT_EQ(after, s.playbackBytes());
}

// ALSA's "null" PCM (it never blocks): the backend paces itself, logs its
// start and stop, and encodes about real time's worth of frames.
TEST(AudioStreamer, AlsaBackendOnTheNullPcm) {
    LogLines log;
    AudioDeviceConfig alsa;
    alsa.device = "alsa:null";
    FrameSink sink;
    AudioStreamer s(alsa);
    s.setSink(&sink);
    const auto t0 = std::chrono::steady_clock::now();
    s.start();
    s.flush();
    ASSERT_EQ(1, s.audioStatus());
    s.startRecord();
    ASSERT_TRUE(sink.WaitFrames(215, 120s));  // 5 s of frames
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    s.stop();
    EXPECT_GE(elapsed, 4.5);  // paced, not spinning
    EXPECT_EQ(1u, log.Count(1, "Audio Start"));
    EXPECT_EQ(1u, log.Count(1, "Audio Stop"));
}

}  // namespace
