// WAV reading and writing for the null audio device (audio_wav.h).
#include "audio_wav.h"

#include <algorithm>
#include <cstring>

#include "sys_log.h"

namespace {

// p[3] is widened before its shift, so the top byte does not shift into the sign bit of an int.
uint32_t Le32(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t Le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void Put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
// 12 bytes of RIFF header, 24 of fmt chunk and 8 of data chunk header make 44.
constexpr uint32_t kHeaderBytes = 44;
// The RIFF size field holds 36 plus the data bytes, so that sum must fit 32 bits. The limit must
// also be whole 4-byte samples.
static_assert(kHeaderBytes - 8 + kAudioWavMaxDataBytes <= UINT32_MAX && kAudioWavMaxDataBytes % 4 == 0,
              "the RIFF size stays a 32-bit count of whole samples");

}  // namespace

// The whole file is read into memory. The walk stops at the first data chunk, so a fmt chunk
// placed after it leaves channels at 0 and the file is refused.
bool AudioWav_Read(const std::string &path, std::vector<float> *samples, std::string *why) {
    FILE *fp = fopen(path.c_str(), "rb");
    if (fp == nullptr) {
        *why = "cannot open " + path;
        return false;
    }
    std::vector<uint8_t> data;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) data.insert(data.end(), buf, buf + n);
    fclose(fp);
    if (data.size() < 12 || memcmp(data.data(), "RIFF", 4) != 0 || memcmp(data.data() + 8, "WAVE", 4) != 0) {
        *why = path + " is not a WAV file";
        return false;
    }
    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    size_t pos = 12;
    while (pos + 8 <= data.size()) {
        const uint8_t *chunk = data.data() + pos;
        uint32_t len = Le32(chunk + 4);
        // The loop condition guarantees pos + 8 <= size, so this subtraction cannot wrap.
        if (len > data.size() - pos - 8) {
            *why = path + ": a chunk runs past the end of the file";
            return false;
        }
        if (memcmp(chunk, "fmt ", 4) == 0 && len >= 16) {
            format = Le16(chunk + 8);
            channels = Le16(chunk + 10);
            rate = Le32(chunk + 12);
            // Bits per sample sits 14 bytes into the fmt body, at chunk + 22.
            bits = Le16(chunk + 22);
        } else if (memcmp(chunk, "data", 4) == 0) {
            if (channels != 1 || rate != 44100 ||
                !((format == kFormatPcm && bits == 16) || (format == kFormatFloat && bits == 32))) {
                *why = path + ": only mono 44.1 kHz 16-bit PCM or 32-bit float is read";
                return false;
            }
            const uint8_t *p = chunk + 8;
            samples->clear();
            if (format == kFormatPcm) {
                // A trailing odd byte is ignored. Dividing by 32768 maps, for example, 16384 to
                // 0.5 and -32768 to -1.
                for (uint32_t i = 0; i + 2 <= len; i += 2)
                    samples->push_back(static_cast<int16_t>(Le16(p + i)) / 32768.0f);
            } else {
                for (uint32_t i = 0; i + 4 <= len; i += 4) {
                    uint32_t u = Le32(p + i);
                    float f;
                    memcpy(&f, &u, 4);
                    samples->push_back(f);
                }
            }
            if (samples->empty()) {
                *why = path + " holds no samples";
                return false;
            }
            return true;
        }
        // Chunks are padded to an even length: a 3-byte chunk advances pos by 8 + 3 + 1 = 12.
        pos += 8 + len + (len & 1);
    }
    *why = path + " has no data chunk";
    return false;
}

bool AudioWavWriter::open(const std::string &path, uint32_t rate, uint64_t maxDataBytes) {
    close();
    fp_ = fopen(path.c_str(), "wb");
    if (fp_ == nullptr) return false;
    // Both size fields start at zero and putSizes() fills them in. The byte rate is rate × 4
    // (176400 at 44.1 kHz) and the block is 4 bytes of one 32-bit channel.
    uint8_t h[kHeaderBytes] = {};
    memcpy(h, "RIFF", 4);
    memcpy(h + 8, "WAVEfmt ", 8);
    Put32(h + 16, 16);
    Put16(h + 20, kFormatFloat);
    Put16(h + 22, 1);
    Put32(h + 24, rate);
    Put32(h + 28, rate * 4);
    Put16(h + 32, 4);
    Put16(h + 34, 32);
    memcpy(h + 36, "data", 4);
    path_ = path;
    rate_ = rate;
    bytes_ = 0;
    // A caller's larger limit is capped at the 32-bit RIFF limit.
    maxBytes_ = std::min(maxDataBytes, kAudioWavMaxDataBytes);
    full_ = false;
    fwrite(h, 1, sizeof(h), fp_);
    putSizes();
    return true;
}

void AudioWavWriter::write(const float *samples, uint32_t count) {
    if (fp_ == nullptr || full_) return;
    // The whole write is checked before any byte goes out, so a write that would pass the limit
    // writes nothing rather than part of itself.
    if (bytes_ + uint64_t{count} * 4 > maxBytes_) {
        full_ = true;
        SysLog_Write("audio: the speaker file %s is full (%llu bytes of samples, %llu s): no more is written",
                     path_.c_str(), static_cast<unsigned long long>(bytes_),
                     static_cast<unsigned long long>(bytes_ / 4 / rate_));
        return;
    }
    // bytes_ grows by what fwrite actually wrote, so the header never counts samples that are not
    // in the file.
    bytes_ += fwrite(samples, 4, count, fp_) * 4;
    putSizes();
}

void AudioWavWriter::putSizes() {
    uint8_t v[4];
    // The RIFF size at offset 4 is 36 plus the data bytes; the data chunk's size is at offset 40.
    Put32(v, static_cast<uint32_t>(kHeaderBytes - 8 + bytes_));
    fseek(fp_, 4, SEEK_SET);
    fwrite(v, 1, 4, fp_);
    Put32(v, static_cast<uint32_t>(bytes_));
    fseek(fp_, 40, SEEK_SET);
    fwrite(v, 1, 4, fp_);
    // Seeking back to the end puts the next samples after the last ones. The flush lets a reader
    // see the updated header while the file is open.
    fseek(fp_, 0, SEEK_END);
    fflush(fp_);
}

void AudioWavWriter::close() {
    // The sizes are already current after each write, so closing rewrites nothing.
    if (fp_ == nullptr) return;
    fclose(fp_);
    fp_ = nullptr;
}
