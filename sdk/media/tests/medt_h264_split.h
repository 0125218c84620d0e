// H.264 elementary streams split for tests: NAL units and access units of
// an Annex-B buffer (header-only; the media and transport tests share it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// NAL units of an Annex-B buffer, without their start codes.
inline std::vector<std::vector<uint8_t>> MedtSplitNals(const std::vector<uint8_t> &buf) {
    std::vector<std::vector<uint8_t>> nals;
    size_t start = SIZE_MAX;
    size_t i = 0;
    while (i + 3 <= buf.size()) {
        if (buf[i] == 0 && buf[i + 1] == 0 && buf[i + 2] == 1) {
            if (start != SIZE_MAX) {
                size_t end = i;
                while (end > start && buf[end - 1] == 0) end--;  // trailing zero of a 4-byte code
                nals.emplace_back(buf.begin() + static_cast<long>(start), buf.begin() + static_cast<long>(end));
            }
            i += 3;
            start = i;
            continue;
        }
        i++;
    }
    if (start != SIZE_MAX && start < buf.size()) nals.emplace_back(buf.begin() + static_cast<long>(start), buf.end());
    return nals;
}

struct MedtFrame {
    std::vector<uint8_t> data;                 // Annex-B with 4-byte start codes
    std::vector<std::vector<uint8_t>> nalus;   // the same units one by one, each with its start code
    bool idr = false;
};

// Access units: a new frame starts at a parameter set, SEI or delimiter that
// follows a slice, or at a slice whose first_mb_in_slice is 0.
inline std::vector<MedtFrame> MedtSplitFrames(const std::vector<uint8_t> &buf) {
    std::vector<MedtFrame> frames;
    bool haveSlice = false;
    for (const auto &nal : MedtSplitNals(buf)) {
        if (nal.empty()) continue;
        uint8_t type = nal[0] & 0x1F;
        bool slice = type == 1 || type == 5;
        bool newFrame = frames.empty() || (haveSlice && (!slice || (nal.size() > 1 && (nal[1] & 0x80))));
        if (newFrame) {
            frames.emplace_back();
            haveSlice = false;
        }
        MedtFrame &f = frames.back();
        static const uint8_t sc[4] = {0, 0, 0, 1};
        f.data.insert(f.data.end(), sc, sc + 4);
        f.data.insert(f.data.end(), nal.begin(), nal.end());
        f.nalus.emplace_back(sc, sc + 4);
        f.nalus.back().insert(f.nalus.back().end(), nal.begin(), nal.end());
        if (type == 5) f.idr = true;
        if (slice) haveSlice = true;
    }
    return frames;
}

