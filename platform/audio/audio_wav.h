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

class AudioWavWriter {
public:
    ~AudioWavWriter() { close(); }
    bool open(const std::string &path, uint32_t rate);
    void write(const float *samples, uint32_t count);
    // Fills in the sizes; the file is whole only after this.
    void close();

private:
    FILE *fp_ = nullptr;
    uint32_t bytes_ = 0;
};
