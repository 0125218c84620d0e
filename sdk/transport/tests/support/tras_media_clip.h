// Media for the stream packet tests and benchmark: an ffmpeg-made moving 640x480
// 25 fps H.264 (a key frame every second) and 48 kHz AAC (ADTS), made once
// per program in a temporary folder and split into frames here, plus the
// play caches a receiver fills and a reader of them.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "cos_test_file.h"
#include "cos_run_tool.h"
#include "cos_test_dir.h"
#include "medt_playcache.h"
#include "tests/medt_h264_split.h"

// A video frame (its units with their start codes too), or one ADTS frame
// (nalus holds it whole).
using TrasClipFrame = MedtFrame;

struct TrasClip {
    std::string h264Path;
    std::string aacPath;
    std::vector<TrasClipFrame> video;
    std::vector<TrasClipFrame> audio;
};

// ADTS frames by their 13-bit frame length.
inline std::vector<TrasClipFrame> TrasSplitAdts(const std::vector<uint8_t> &buf) {
    std::vector<TrasClipFrame> frames;
    size_t i = 0;
    while (i + 7 <= buf.size() && buf[i] == 0xFF && (buf[i + 1] & 0xF0) == 0xF0) {
        const size_t len = ((buf[i + 3] & 0x03u) << 11) | (buf[i + 4] << 3) | (buf[i + 5] >> 5);
        if (len < 7 || i + len > buf.size()) break;
        TrasClipFrame f;
        f.data.assign(buf.begin() + static_cast<long>(i), buf.begin() + static_cast<long>(i + len));
        f.nalus.push_back(f.data);
        frames.push_back(std::move(f));
        i += len;
    }
    return frames;
}

// The clip of `seconds` seconds, made once per program.
inline const TrasClip &TrasMediaClip(int seconds = 2) {
    static std::mutex mu;
    static CosTestDir dir;  // removed at program exit
    static std::vector<std::pair<int, TrasClip>> made;
    std::lock_guard<std::mutex> lock(mu);
    for (auto &m : made) {
        if (m.first == seconds) return m.second;
    }
    TrasClip c;
    const std::string s = std::to_string(seconds);
    c.h264Path = dir.Sub("clip" + s + ".h264");
    c.aacPath = dir.Sub("clip" + s + ".aac");
    CosRunTool("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x480:rate=25 -t " + s +
               " -c:v libx264 -profile:v baseline -pix_fmt yuv420p -g 25 -bf 0 -f h264 " + c.h264Path);
    CosRunTool("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -t " + s +
               " -c:a aac -b:a 192k -f adts " + c.aacPath);
    c.video = MedtSplitFrames(CosReadFile<std::vector<uint8_t>>(c.h264Path));
    c.audio = TrasSplitAdts(CosReadFile<std::vector<uint8_t>>(c.aacPath));
    made.emplace_back(seconds, std::move(c));
    return made.back().second;
}

// A frame read back from a play cache.
struct TrasPlayFrame {
    std::vector<uint8_t> data;
    uint32_t time1 = 0;  // day word
    uint32_t time2 = 0;  // timestamp
    uint32_t type = 0;   // video: 1 for an I-frame
};

// Every frame a play cache reader can read now.
inline std::vector<TrasPlayFrame> TrasReadPlayFrames(stru_MEDT_PLAY_READ_HANDLE *rd, bool video) {
    std::vector<TrasPlayFrame> out;
    for (;;) {
        uint8_t *p = nullptr;
        uint32_t len = 0, t1 = 0, t2 = 0, type = 0, fill = 0, err = 0;
        const int32_t r = video ? Medt_VPlay_ReadFrame(rd, &p, &len, &t1, &t2, &type, &fill, &err)
                                : Medt_APlay_ReadFrame(rd, &p, &len, &t1, &t2, &fill, &err);
        if (r < 0) {
            if (err == EN_MEDT_PLAY_DES_CHANGED) continue;
            return out;
        }
        if (len == 0 || p == nullptr) return out;
        out.push_back({std::vector<uint8_t>(p, p + len), t1, t2, type});
    }
}
