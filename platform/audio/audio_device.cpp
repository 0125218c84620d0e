// The null and ALSA backends of the duplex audio device (audio_device.h).
//
// Threads: each running device owns one I/O thread "AudioIO"; start() and
// stop() are called from one control thread (the streamer's queue) and are
// not reentrant. The I/O thread's buffers are members sized once, so a
// period allocates nothing.
#include "audio_device.h"

#include <alsa/asoundlib.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "audio_wav.h"
#include "sys_log.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPeriod = std::chrono::nanoseconds(1000000000LL * kAudioPeriodFrames / kAudioRate);
constexpr uint32_t kPeriodBytes = kAudioPeriodFrames * kAudioBytesPerFrame;
constexpr float kToneAmplitude = 0.5f;  // -6 dBFS

// Keeps a loop at one period per period of real time, on absolute
// deadlines so that late wake-ups do not add up.
class Pacer {
public:
    void reset() {
        start_ = Clock::now();
        periods_ = 0;
    }
    void wait() {
        ++periods_;
        std::this_thread::sleep_until(start_ + periods_ * kPeriod);
    }

private:
    Clock::time_point start_;
    int64_t periods_ = 0;
};

// Base of both backends: the I/O thread and its stop flag.
class ThreadedDevice : public AudioDevice {
public:
    ~ThreadedDevice() override { stop(); }

    bool start(InputCallback input, RenderCallback render) override {
        stop();
        input_ = std::move(input);
        render_ = std::move(render);
        if (!openStreams()) return false;
        running_.store(true, std::memory_order_release);
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "AudioIO");
            run();
        });
        return true;
    }

    void stop() override {
        if (!thread_.joinable()) return;
        running_.store(false, std::memory_order_release);
        thread_.join();
        closeStreams();
    }

protected:
    virtual bool openStreams() = 0;
    virtual void closeStreams() = 0;
    virtual void run() = 0;
    bool running() const { return running_.load(std::memory_order_acquire); }

    InputCallback input_;
    RenderCallback render_;
    std::vector<float> in_ = std::vector<float>(kAudioPeriodFrames);
    std::vector<uint8_t> out_ = std::vector<uint8_t>(kPeriodBytes);

private:
    std::atomic<bool> running_{false};
    std::thread thread_;
};

class NullDevice : public ThreadedDevice {
public:
    NullDevice(const AudioDeviceConfig &config, std::vector<float> wav)
        : config_(config), wav_(std::move(wav)) {}
    ~NullDevice() override { stop(); }
    std::string name() const override { return "null"; }

protected:
    // The speaker's file is a test aid: one that cannot be made costs the
    // sound nothing (the microphone and the AAC go on), it is simply not kept.
    bool openStreams() override {
        if (!config_.sinkWav.empty() && !sink_.open(config_.sinkWav, kAudioRate))
            SysLog_Write("audio: cannot write the speaker file %s (%s): what the speaker plays is not kept",
                         config_.sinkWav.c_str(), std::strerror(errno));
        return true;
    }
    void closeStreams() override { sink_.close(); }

    void run() override {
        Pacer pacer;
        pacer.reset();
        while (running()) {
            fillMicrophone();
            input_(in_.data(), kAudioPeriodFrames);
            render_(out_.data(), kPeriodBytes);
            sink_.write(reinterpret_cast<const float *>(out_.data()), kAudioPeriodFrames);
            if (config_.realTime) pacer.wait();
        }
    }

private:
    void fillMicrophone() {
        for (uint32_t i = 0; i < kAudioPeriodFrames; ++i) {
            if (!wav_.empty()) {
                in_[i] = wav_[wavPos_];
                wavPos_ = (wavPos_ + 1) % wav_.size();
            } else if (config_.toneHz > 0) {
                in_[i] = kToneAmplitude * static_cast<float>(std::sin(phase_));
                phase_ += 2 * M_PI * config_.toneHz / kAudioRate;
                if (phase_ > 2 * M_PI) phase_ -= 2 * M_PI;
            } else {
                in_[i] = 0;
            }
        }
    }

    AudioDeviceConfig config_;
    std::vector<float> wav_;
    size_t wavPos_ = 0;
    double phase_ = 0;
    AudioWavWriter sink_;
};

// Opens one direction of an ALSA PCM as mono float at 44.1 kHz with
// periods of one AAC frame.
snd_pcm_t *OpenPcm(const std::string &pcm, snd_pcm_stream_t stream, std::string *why) {
    snd_pcm_t *h = nullptr;
    int err = snd_pcm_open(&h, pcm.c_str(), stream, 0);
    if (err < 0) {
        *why = "cannot open ALSA PCM \"" + pcm + "\": " + snd_strerror(err);
        return nullptr;
    }
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    unsigned rate = kAudioRate;
    snd_pcm_uframes_t period = kAudioPeriodFrames;
    snd_pcm_uframes_t buffer = 4 * kAudioPeriodFrames;
    if ((err = snd_pcm_hw_params_any(h, hw)) < 0 ||
        (err = snd_pcm_hw_params_set_access(h, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
        (err = snd_pcm_hw_params_set_format(h, hw, SND_PCM_FORMAT_FLOAT_LE)) < 0 ||
        (err = snd_pcm_hw_params_set_channels(h, hw, 1)) < 0 ||
        (err = snd_pcm_hw_params_set_rate_near(h, hw, &rate, nullptr)) < 0 ||
        (err = snd_pcm_hw_params_set_period_size_near(h, hw, &period, nullptr)) < 0 ||
        (err = snd_pcm_hw_params_set_buffer_size_near(h, hw, &buffer)) < 0 ||
        (err = snd_pcm_hw_params(h, hw)) < 0) {
        *why = "ALSA PCM \"" + pcm + "\" refuses mono float at 44.1 kHz: " + snd_strerror(err);
        snd_pcm_close(h);
        return nullptr;
    }
    if (rate != kAudioRate) {
        *why = "ALSA PCM \"" + pcm + "\" offers " + std::to_string(rate) + " Hz, not 44100";
        snd_pcm_close(h);
        return nullptr;
    }
    return h;
}

class AlsaDevice : public ThreadedDevice {
public:
    explicit AlsaDevice(std::string pcm) : pcm_(std::move(pcm)) {}
    ~AlsaDevice() override { stop(); }
    std::string name() const override { return "alsa:" + pcm_; }

    // Opens and closes both directions once, to tell at choice time whether
    // the PCM serves.
    bool probe(std::string *why) {
        if (!openBoth(why)) return false;
        closeStreams();
        return true;
    }

protected:
    bool openStreams() override {
        std::string why;
        if (openBoth(&why)) return true;
        SysLog_Write("audio: %s", why.c_str());
        return false;
    }

    void closeStreams() override {
        if (capture_) snd_pcm_close(capture_);
        if (playback_) snd_pcm_close(playback_);
        capture_ = playback_ = nullptr;
    }

    void run() override {
        Pacer pacer;
        pacer.reset();
        snd_pcm_start(capture_);
        while (running()) {
            snd_pcm_sframes_t n = snd_pcm_readi(capture_, in_.data(), kAudioPeriodFrames);
            if (n < 0) {
                snd_pcm_recover(capture_, static_cast<int>(n), 1);
                n = 0;
            }
            if (n > 0) input_(in_.data(), static_cast<uint32_t>(n));
            render_(out_.data(), kPeriodBytes);
            snd_pcm_sframes_t w = snd_pcm_writei(playback_, out_.data(), kAudioPeriodFrames);
            if (w < 0) snd_pcm_recover(playback_, static_cast<int>(w), 1);
            // A PCM that does not block (ALSA's "null") must not spin.
            pacer.wait();
        }
        snd_pcm_drop(capture_);
        snd_pcm_drop(playback_);
    }

private:
    bool openBoth(std::string *why) {
        capture_ = OpenPcm(pcm_, SND_PCM_STREAM_CAPTURE, why);
        if (capture_ == nullptr) return false;
        playback_ = OpenPcm(pcm_, SND_PCM_STREAM_PLAYBACK, why);
        if (playback_ == nullptr) {
            closeStreams();
            return false;
        }
        return true;
    }

    std::string pcm_;
    snd_pcm_t *capture_ = nullptr;
    snd_pcm_t *playback_ = nullptr;
};

// ALSA prints its own complaints to the standard error; the choice is
// logged once by Open instead.
void QuietAlsa(const char *, int, const char *, int, const char *, ...) {}

}  // namespace

std::unique_ptr<AudioDevice> AudioDevice::Open(const AudioDeviceConfig &config, std::string *why) {
    snd_lib_error_set_handler(QuietAlsa);
    if (config.device != "null") {
        // "alsa:NAME" names an ALSA PCM whose name is taken ("alsa:null").
        std::string pcm = config.device == "auto" ? "default" : config.device;
        if (pcm.rfind("alsa:", 0) == 0) pcm = pcm.substr(5);
        auto alsa = std::make_unique<AlsaDevice>(pcm);
        std::string reason;
        if (alsa->probe(&reason)) {
            SysLog_Write("audio: using ALSA PCM \"%s\"", pcm.c_str());
            return alsa;
        }
        // As with a camera that cannot be used: one line, and the silent
        // microphone, so that streaming goes on.
        if (config.device != "auto")
            SysLog_Write("audio: %s: using the silent null device", reason.c_str());
        else
            SysLog_Write("audio: no sound card (%s): using the silent null device", reason.c_str());
    }
    std::vector<float> wav;
    if (!config.inputWav.empty() && !AudioWav_Read(config.inputWav, &wav, why)) {
        SysLog_Write("audio: %s", why->c_str());
        return nullptr;
    }
    if (config.device == "null")
        SysLog_Write("audio: using the null device (%s microphone)",
                     !wav.empty() ? "WAV" : (config.toneHz > 0 ? "tone" : "silent"));
    return std::make_unique<NullDevice>(config, std::move(wav));
}
