// Mono WAV files for the null audio device: a reader for the microphone
// stand-in (16-bit PCM or 32-bit float, any rate is refused but 44.1 kHz)
// and a writer of 32-bit float samples for the speaker stand-in.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Reads the whole file as float samples. False (with *why) for a file that
// is not a mono 44.1 kHz PCM16 or float32 WAV, or whose chunks run past its
// end.
bool AudioWav_Read(const std::string &path, std::vector<float> *samples, std::string *why);

// Most sample bytes one WAV file takes: its RIFF size (the samples and 36
// header bytes) is a 32-bit count, so this much is about 6.7 hours at
// 44.1 kHz mono float.
constexpr uint64_t kAudioWavMaxDataBytes = (UINT32_MAX - 36) / 4 * 4;

// A mono 32-bit float WAV written as it goes. After every write the header's
// sizes say what the file holds, so the file is whole at any moment (a
// reader may follow it, a killed writer leaves a good file). Once the next
// samples would pass maxDataBytes nothing more is written: one system-log
// line, and the file stays whole.
class AudioWavWriter {
public:
    ~AudioWavWriter() { close(); }
    // False (errno set) when the file cannot be made.
    bool open(const std::string &path, uint32_t rate, uint64_t maxDataBytes = kAudioWavMaxDataBytes);
    void write(const float *samples, uint32_t count);
    void close();

private:
    void putSizes();

    FILE *fp_ = nullptr;
    std::string path_;
    uint32_t rate_ = 1;
    uint64_t bytes_ = 0;
    uint64_t maxBytes_ = 0;
    bool full_ = false;
};
