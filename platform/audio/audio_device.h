// Duplex audio device of the application: the microphone and the speaker as
// one device at 44.1 kHz, mono, 32-bit float, run by one I/O thread.
//
// Contract.
//  - start() takes the two callbacks and starts the I/O thread; each period
//    the thread first hands the captured frames to the input callback, then
//    asks the render callback to fill the speaker's buffer (n bytes of
//    float samples). Both run on the I/O thread, one at a time; they must
//    not block for long and the device allocates nothing around them.
//  - stop() ends the I/O thread and joins it; no callback runs after it
//    returns. start() after stop() runs the same device again.
//  - Backends: ALSA (a named PCM, "default" for "auto"), and the null
//    backend used when no sound card opens: a thread paced on absolute
//    steady-clock deadlines whose microphone gives silence, a sine tone or a
//    WAV file (looped), and whose speaker consumes the rendered buffers in
//    real time, optionally writing them to a WAV file (a test aid: a file
//    that cannot be made gives one system-log line and the device runs
//    without it; it stops growing at the WAV size limit). The ALSA backend is
//    paced the same way where a PCM returns faster than real time (ALSA's
//    "null" PCM does).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

constexpr uint32_t kAudioRate = 44100;          // Hz, both directions
constexpr uint32_t kAudioPeriodFrames = 1024;   // frames per I/O period (one AAC frame)
constexpr uint32_t kAudioBytesPerFrame = 4;     // mono float32

struct AudioDeviceConfig {
    std::string device = "auto";  // "auto", "null", an ALSA PCM name, or "alsa:" and a name ("alsa:null")
    double toneHz = 0;            // null microphone: a sine tone at -6 dBFS (0: silence)
    std::string inputWav;         // null microphone: a mono WAV file, looped (wins over the tone)
    std::string sinkWav;          // null speaker: write what is rendered to this 44.1 kHz float WAV
    bool realTime = true;         // null backend: pace periods in real time (tests may run unpaced)
};

class AudioDevice {
public:
    using InputCallback = std::function<void(const float *samples, uint32_t frames)>;
    using RenderCallback = std::function<void(uint8_t *out, uint32_t bytes)>;

    virtual ~AudioDevice() = default;
    // False when the device cannot start (the reason goes to the system log).
    virtual bool start(InputCallback input, RenderCallback render) = 0;
    virtual void stop() = 0;
    // "alsa:<pcm>" or "null".
    virtual std::string name() const = 0;

    // The device the configuration names. "auto" opens ALSA's default PCM,
    // a name that PCM; either falls back to the null backend with a silent
    // microphone (one system-log line) when it cannot be opened. nullptr
    // (with *why) only for an unreadable microphone WAV file.
    static std::unique_ptr<AudioDevice> Open(const AudioDeviceConfig &config, std::string *why);
};
